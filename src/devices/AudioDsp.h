// The audio format record of the sound channels and their codec contexts: decoding to 16-bit PCM
// and encoding 16-bit PCM. The record and, where it serves a kind, the codec are FreeRDP's (through
// FreeRdpBridge); MS ADPCM, IMA ADPCM and 16-bit PCM conversion are our own where it does not.
// Portable; a codec belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/ChannelStream.h"

constexpr uint16_t kWaveFormatPcm = 1, kWaveFormatAdpcm = 2, kWaveFormatAlaw = 6, kWaveFormatMulaw = 7,
                   kWaveFormatDviAdpcm = 0x11;

struct AudioFormat {
    uint16_t wFormatTag = 0;
    uint16_t nChannels = 0;
    uint32_t nSamplesPerSec = 0;
    uint32_t nAvgBytesPerSec = 0;
    uint16_t nBlockAlign = 0;
    uint16_t wBitsPerSample = 0;
    std::vector<uint8_t> data;  // cbSize extra bytes
};

// 18 bytes and cbSize extra bytes; false (nothing read) when they are not all there.
bool ReadAudioFormat(WireReader& in, AudioFormat* format);
void WriteAudioFormat(ChannelStream& out, const AudioFormat& format);
// "WAVE_FORMAT_PCM", "WAVE_FORMAT_ADPCM", ... ("WAVE_FORMAT_UNKNOWN" for others).
const char* AudioFormatName(uint16_t tag);
// The record for logs: its tag's name and every field.
std::string AudioFormatText(const AudioFormat& format);

class FreeRdpCodec;

// A decoder set to the format of its input, or an encoder set to the format of its output.
class AudioCodec {
public:
    explicit AudioCodec(bool encoder);
    ~AudioCodec();
    // False (and every later call fails) for a format neither the library nor our code serves.
    bool Reset(const AudioFormat& format);
    // Appends the 16-bit PCM of the bytes (whole blocks of ADPCM; a short last block as far as it
    // goes). Decoders only.
    bool Decode(const uint8_t* data, size_t size, std::vector<uint8_t>* pcm);
    // Appends the 16-bit PCM of `source` (1 or 2 channels) in the context's format. Encoders only.
    bool Encode(const AudioFormat& source, const uint8_t* data, size_t size, std::vector<uint8_t>* out);

private:
    bool encoder_;
    bool ready_ = false;
    AudioFormat format_;
    std::unique_ptr<FreeRdpCodec> library_;
};
