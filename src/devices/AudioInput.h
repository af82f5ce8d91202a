// The audio input channel: the dynamic-channel plug-in "audin" whose channel "AUDIO_INPUT" records
// the microphone for the session (version, formats, open, data). Capture runs in a backend
// ("winmm" on Windows); audio the device cannot capture in the negotiated format is converted or
// encoded here. Functions return Win32 error numbers.
// Portable. Server messages arrive on the thread that delivers dynamic-channel data; captured audio
// is encoded and sent on the backend's capture callback thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/AudioDsp.h"
#include "devices/DynamicChannels.h"

// Receives one captured packet in the capture format; 0 or an error.
using AudioCaptured = uint32_t (*)(const AudioFormat& format, const uint8_t* data, size_t size, void* user);

struct CaptureBackend {
    virtual ~CaptureBackend() = default;  // Free
    virtual bool FormatSupported(const AudioFormat& format) = 0;
    virtual uint32_t SetFormat(const AudioFormat& format, uint32_t framesPerPacket) = 0;
    virtual uint32_t Open(AudioCaptured receive, void* user) = 0;
    virtual uint32_t Close() = 0;
};

// The "winmm" subsystem of "audin": makes the backend for a device name. The backend records its
// capture errors in the plug-in's channel context (FreeRdpSetChannelError; null: none), which
// outlives it.
using CaptureBackendEntry = uint32_t (*)(const std::string& device, void* channelContext,
                                         std::unique_ptr<CaptureBackend>* backend);
void SetCaptureBackendEntry(CaptureBackendEntry entry);
// The waveIn backend on the system's default communication capture device (Win32): 4319 when
// the machine has no capture device.
uint32_t audin_wavein_entry(const std::string& device, void* channelContext, std::unique_ptr<CaptureBackend>* backend);

// The "audin" add-in entry (entry kind "DVCPluginEntry").
uint32_t audin_plugin_entry(DvcEntryPoints& points);
// Installs "audin" in the add-in table.
void InstallAudioInputChannel();
