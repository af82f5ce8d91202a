// The sound output channel of the tunnelled road: the server's audio PDUs (device type 12 of
// operation 118) are played through a playback backend, each wave confirmed at once and after
// playback, and audio that would make the local queue too long is dropped. Functions return Win32
// error numbers. Portable; everything runs on the "Real Time" thread except the backend's own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/AudioDsp.h"
#include "devices/ChannelStream.h"

// A playback backend (the waveOut one on Windows). Play returns the latency value given to Open
// (-1 from the channel), or 0 when nothing was played.
struct SoundBackend {
    virtual ~SoundBackend() = default;  // Free
    virtual bool FormatSupported(const AudioFormat& format) = 0;
    // A format the backend plays in place of `wanted`; false when it has none.
    virtual bool DefaultFormat(const AudioFormat& wanted, AudioFormat* format) { return false; }
    virtual bool Open(const AudioFormat& format, int32_t latency) = 0;
    virtual bool HasGetVolume() const { return true; }
    virtual uint32_t GetVolume() = 0;
    virtual bool SetVolume(uint32_t volume) = 0;
    virtual int32_t Play(const uint8_t* data, size_t length) = 0;
    virtual void Close() = 0;
};

// Makes the "winmm" backend into *backend; 0 or an error number.
using SoundBackendEntry = uint32_t (*)(std::unique_ptr<SoundBackend>* backend);
void SetSoundBackendEntry(SoundBackendEntry entry);

// The clocks of the channel: the system tick in milliseconds and the performance counter.
struct SoundClockHooks {
    uint64_t (*tickMs)() = nullptr;
    uint64_t (*counter)() = nullptr;
    uint64_t (*frequency)() = nullptr;
};
void SetSoundClockHooks(const SoundClockHooks& hooks);  // null members: the process's steady clock

uint32_t rdpsnd_start(const char* argument);
// One server PDU (the bytes from the stream's position).
uint32_t rdpsnd_dispatch_pdu(ChannelStream& pdu);
// The end of a sound period: the backend is closed and freed.
void rdpsnd_close();
// The client formats (tests and logs).
std::vector<AudioFormat> RdpsndClientFormats();
// Installs the channel on the tunnelled road.
void InstallSoundOutputChannel();
