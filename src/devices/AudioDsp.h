// The audio format record of the sound channels and the decoders of their compressed formats
// (MS ADPCM, IMA ADPCM) to 16-bit PCM. Portable; no state is shared.
#pragma once

#include <cstddef>
#include <cstdint>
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
// Whether two formats are the same on every field a player looks at.
bool SameAudioFormat(const AudioFormat& a, const AudioFormat& b);

// Appends the 16-bit PCM of whole blocks (a short last block as far as it goes); false for a
// format it does not decode (channels other than 1 and 2, a block too small for its header).
bool DecodeMsAdpcm(const AudioFormat& format, const uint8_t* data, size_t length, std::vector<uint8_t>* pcm);
bool DecodeImaAdpcm(const AudioFormat& format, const uint8_t* data, size_t length, std::vector<uint8_t>* pcm);
// Encodes 16-bit PCM of `from` into `to`: PCM of another channel count (1 or 2) or rate, or IMA
// ADPCM blocks; false for a conversion it does not make.
bool EncodeAudio(const AudioFormat& from, const uint8_t* data, size_t size, const AudioFormat& to,
                 std::vector<uint8_t>* out);
