/*
 * Converts audio between 16-bit PCM and the formats of a sound channel, and reads, writes and
 * prints the format records. An AudioCodec works in one direction, fixed at construction, and
 * Reset must accept a format before Decode or Encode does anything. Reset asks the FreeRDP codec
 * first; when that gives none, the MS ADPCM and IMA ADPCM routines here take over. Those routines
 * keep their predictor state on the stack of one call, so nothing carries over between calls, and
 * they append to the caller's vector without clearing it.
 */
#include "devices/AudioDsp.h"

#include <algorithm>
#include <cstdio>

#include "devices/FreeRdpBridge.h"

namespace {

// Quantizer step sizes, indexed by the running step index. Both coders clamp that index to 0 to 88
// after each sample, and the block decoder limits the index it reads from a header, so a lookup
// stays inside the 89 entries.
const int16_t kImaSteps[89] = {7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
                               25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
                               88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
                               307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
                               1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
                               3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
                               12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Change of the step index for each 4-bit code. Bit 3 is the sign and does not matter here, so the
// two halves are equal: small differences shrink the step by one entry, large ones raise it by up
// to 8.
const int8_t kImaIndex[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// Step multipliers in 256ths, indexed by the raw, unsigned nibble: 230 shrinks the step to about
// 0.9 of its size, 768 triples it.
const int16_t kMsAdaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
// Weights of the last and the last but one sample, also in 256ths. A block header picks one pair
// by number, so the two tables must stay in step.
const int16_t kMsCoeff1[7] = {256, 512, 0, 192, 240, 460, 392};
const int16_t kMsCoeff2[7] = {0, -256, 0, 64, 0, -208, -232};

// Saturates instead of wrapping, so an overshooting prediction gives a peak and not a jump to the
// opposite sign.
int16_t Clamp16(int32_t v) { return int16_t(std::min(32767, std::max(-32768, v))); }

// Appends the low byte first, whatever the byte order of the machine.
void Put16(std::vector<uint8_t>* pcm, int16_t v) {
    pcm->push_back(uint8_t(v));
    pcm->push_back(uint8_t(uint16_t(v) >> 8));
}

// The cast restores the sign: the bytes FE FF give 65534 and so -2. The caller must make sure that
// two bytes are there.
int16_t Le16(const uint8_t* p) { return int16_t(p[0] | p[1] << 8); }

// Decoder state of one IMA channel. The block header sets both fields, and each nibble then
// depends on all the nibbles before it in the block.
struct ImaChannel {
    int32_t predictor = 0;
    int32_t index = 0;
    // Rebuilds the difference as step/8 plus the parts of the step chosen by bits 0 to 2; bit 3
    // negates it. With index 0 (step 7), predictor 0 and nibble 6, the difference is 0 + 3 + 7 =
    // 10, so the sample is 10 and the index becomes 6. The nibble must be 0 to 15, as it indexes
    // kImaIndex.
    int16_t decode(uint8_t nibble) {
        const int32_t step = kImaSteps[index];
        int32_t diff = step >> 3;
        if (nibble & 1) diff += step >> 2;
        if (nibble & 2) diff += step >> 1;
        if (nibble & 4) diff += step;
        if (nibble & 8) diff = -diff;
        predictor = Clamp16(predictor + diff);
        index = std::min(88, std::max(0, index + kImaIndex[nibble]));
        return int16_t(predictor);
    }
};

// Decoder state of one MS ADPCM channel: sample1 is the newest output, sample2 the one before it.
struct MsChannel {
    int32_t coeff1 = 0, coeff2 = 0, delta = 0, sample1 = 0, sample2 = 0;
    int16_t decode(uint8_t nibble) {
        const int32_t signedNibble = nibble & 8 ? int32_t(nibble) - 16 : nibble;
        // The prediction floors (an arithmetic shift), as the format's reference coders do.
        const int32_t predicted = ((sample1 * coeff1 + sample2 * coeff2) >> 8) + signedNibble * delta;
        // With coefficients 256 and 0, sample1 100, delta 16 and nibble 4, the result is 100 + 4 *
        // 16 = 164, and delta then becomes 307 * 16 / 256 = 19.
        const int16_t sample = Clamp16(predicted);
        sample2 = sample1;
        sample1 = sample;
        // The floor of 16 keeps the step from shrinking to zero, after which no nibble could
        // change the prediction.
        delta = std::max(16, (kMsAdaptation[nibble] * delta) / 256);
        return sample;
    }
};

// Our own codecs, for the kinds the library's DSP does not serve. They append the 16-bit PCM of
// whole blocks (a short last block as far as it goes).
bool DecodeImaAdpcm(const AudioFormat& format, const uint8_t* data, size_t length, std::vector<uint8_t>* pcm) {
    const size_t channels = format.nChannels;
    const size_t block = format.nBlockAlign;
    // The size check also guarantees that the block loop advances, since a block of 0 bytes would
    // never end it.
    if ((channels != 1 && channels != 2) || block < 4 * channels) return false;
    // Every block starts afresh from its own header, so an error in one does not reach the next. A
    // tail too short for a header is ignored.
    for (size_t at = 0; at + 4 * channels <= length; at += block) {
        const size_t end = std::min(length, at + block);
        ImaChannel state[2];
        for (size_t c = 0; c < channels; ++c) {
            // Each channel's header has 4 bytes: the 16-bit predictor, the step index and one byte
            // that is not read. The predictor is itself the first sample of the block and is
            // output as such.
            state[c].predictor = Le16(data + at + 4 * c);
            state[c].index = std::min<int32_t>(88, data[at + 4 * c + 2]);
            Put16(pcm, int16_t(state[c].predictor));
        }
        size_t p = at + 4 * channels;
        if (channels == 1) {
            for (; p < end; ++p) {
                // The low nibble is the earlier sample, the reverse of the MS ADPCM order.
                Put16(pcm, state[0].decode(data[p] & 0x0F));
                Put16(pcm, state[0].decode(data[p] >> 4));
            }
            continue;
        }
        // Stereo: 4 bytes (8 samples) of the left channel, then 4 of the right.
        for (; p + 8 <= end; p += 8) {
            // The channels arrive in runs of 8 samples but PCM alternates them, so a whole group
            // is decoded before it is written out. Fewer than 8 bytes left in a block are dropped.
            int16_t samples[2][8];
            for (size_t c = 0; c < 2; ++c)
                for (size_t k = 0; k < 4; ++k) {
                    const uint8_t b = data[p + 4 * c + k];
                    samples[c][2 * k] = state[c].decode(b & 0x0F);
                    samples[c][2 * k + 1] = state[c].decode(b >> 4);
                }
            for (size_t k = 0; k < 8; ++k) {
                Put16(pcm, samples[0][k]);
                Put16(pcm, samples[1][k]);
            }
        }
    }
    return true;
}

bool DecodeMsAdpcm(const AudioFormat& format, const uint8_t* data, size_t length, std::vector<uint8_t>* pcm) {
    const size_t channels = format.nChannels;
    const size_t block = format.nBlockAlign;
    // Per channel: one byte for the coefficient pair, then 16 bits each for delta, sample1 and
    // sample2. Fields of the same kind stand together, so in stereo the deltas start at byte 2,
    // sample1 at 6, sample2 at 10 and the nibbles at 14.
    const size_t header = 7 * channels;
    if ((channels != 1 && channels != 2) || block < header) return false;
    for (size_t at = 0; at + header <= length; at += block) {
        const size_t end = std::min(length, at + block);
        MsChannel state[2];
        const uint8_t* h = data + at;
        for (size_t c = 0; c < channels; ++c) {
            // Limits the number from the stream to the 7 coefficient pairs.
            const uint8_t predictor = std::min<uint8_t>(6, h[c]);
            state[c].coeff1 = kMsCoeff1[predictor];
            state[c].coeff2 = kMsCoeff2[predictor];
            state[c].delta = Le16(h + channels + 2 * c);
            state[c].sample1 = Le16(h + 3 * channels + 2 * c);
            state[c].sample2 = Le16(h + 5 * channels + 2 * c);
        }
        // The two header samples are output too, the older one, sample2, first.
        for (size_t c = 0; c < channels; ++c) Put16(pcm, int16_t(state[c].sample2));
        for (size_t c = 0; c < channels; ++c) Put16(pcm, int16_t(state[c].sample1));
        for (size_t p = at + header; p < end; ++p) {
            Put16(pcm, state[0].decode(data[p] >> 4));
            // In mono, channels - 1 is 0 and both nibbles continue the same channel; in stereo the
            // high nibble is left and the low one right.
            Put16(pcm, state[channels - 1].decode(data[p] & 0x0F));
        }
    }
    return true;
}

// The encoder follows the decoder's arithmetic, so its predictor is the value the decoder will
// have, and rounding errors do not build up.
struct ImaEncoder {
    int32_t predictor = 0, index = 0;
    uint8_t encode(int16_t sample) {
        const int32_t step = kImaSteps[index];
        int32_t diff = sample - predictor;
        uint8_t nibble = 0;
        if (diff < 0) nibble = 8, diff = -diff;
        int32_t delta = step >> 3;
        // Takes the difference apart from the largest part down, while delta collects what the
        // decoder will add. For step 7 and a difference of 10, it takes 7 and then 3, giving
        // nibble 6 and delta 10.
        if (diff >= step) nibble |= 4, diff -= step, delta += step;
        if (diff >= step >> 1) nibble |= 2, diff -= step >> 1, delta += step >> 1;
        if (diff >= step >> 2) nibble |= 1, delta += step >> 2;
        predictor = std::min(32767, std::max(-32768, predictor + (nibble & 8 ? -delta : delta)));
        index = std::min(88, std::max(0, index + kImaIndex[nibble]));
        return nibble;
    }
};

// 16-bit frames of `channels` channels at the rate of `to`, nearest sample.
std::vector<int16_t> Resample(const std::vector<int16_t>& in, uint32_t channels, uint32_t fromRate, uint32_t toRate) {
    // An unknown rate of 0 leaves the samples as they are and avoids a division by zero below.
    if (fromRate == toRate || !fromRate || !toRate) return in;
    const size_t frames = in.size() / channels;
    const size_t outFrames = size_t(uint64_t(frames) * toRate / fromRate);
    std::vector<int16_t> out(outFrames * channels);
    for (size_t f = 0; f < outFrames; ++f) {
        // The division rounds down: from 22050 to 44100, output frame 3 takes input frame 1. With
        // no input frames, outFrames is 0 and the loop, with its frames - 1, does not run.
        const size_t src = std::min(frames - 1, size_t(uint64_t(f) * fromRate / toRate));
        for (uint32_t c = 0; c < channels; ++c) out[f * channels + c] = in[src * channels + c];
    }
    return out;
}

// 16-bit PCM of `from` as PCM of another channel count (1 or 2) or rate, or as IMA ADPCM blocks.
bool EncodeAudio(const AudioFormat& from, const uint8_t* data, size_t size, const AudioFormat& to,
                 std::vector<uint8_t>* out) {
    // Each refusal in this function comes before the first byte is appended, so false leaves the
    // output as it was.
    if (from.wFormatTag != kWaveFormatPcm || from.wBitsPerSample != 16 || !from.nChannels || !to.nChannels ||
        from.nChannels > 2 || to.nChannels > 2)
        return false;
    // An odd last byte is dropped here, and an incomplete stereo frame by the frame count below.
    std::vector<int16_t> samples(size / 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(data[2 * i] | data[2 * i + 1] << 8);
    // Channels: mono doubled to stereo, stereo averaged to mono.
    std::vector<int16_t> mixed;
    const size_t frames = samples.size() / from.nChannels;
    mixed.reserve(frames * to.nChannels);
    for (size_t f = 0; f < frames; ++f) {
        if (from.nChannels == to.nChannels) {
            for (uint32_t c = 0; c < to.nChannels; ++c) mixed.push_back(samples[f * from.nChannels + c]);
        } else if (to.nChannels == 2) {
            mixed.push_back(samples[f]);
            mixed.push_back(samples[f]);
        } else {
            // The sum is formed in 32 bits, as two loud samples would not fit in 16.
            mixed.push_back(int16_t((int32_t(samples[2 * f]) + samples[2 * f + 1]) / 2));
        }
    }
    // Runs after the channel mix, so the samples already have the target's channel count.
    mixed = Resample(mixed, to.nChannels, from.nSamplesPerSec, to.nSamplesPerSec);
    if (to.wFormatTag == kWaveFormatPcm && to.wBitsPerSample == 16) {
        for (int16_t s : mixed) out->push_back(uint8_t(s)), out->push_back(uint8_t(uint16_t(s) >> 8));
        return true;
    }
    if (to.wFormatTag != kWaveFormatDviAdpcm || to.nBlockAlign < 4 * to.nChannels) return false;
    // IMA ADPCM blocks: a header per channel, then 4-bit samples (stereo in 8-sample groups).
    const size_t channels = to.nChannels;
    // Frames in a block: two nibbles per byte after the headers, plus the one frame that the
    // headers hold. A mono block of 256 bytes gives 252 * 2 + 1 = 505.
    const size_t perBlock = (to.nBlockAlign - 4 * channels) * 2 / channels + 1;
    const size_t total = mixed.size() / channels;
    ImaEncoder enc[2];  // the step index carries over from block to block
    for (size_t start = 0; start < total; start += perBlock) {
        const size_t n = std::min(perBlock, total - start);
        for (size_t c = 0; c < channels; ++c) {
            // The header carries the exact sample, so any coding error built up in the last block
            // ends here. The index is written before the block's first nibble is coded, as the
            // decoder needs its starting value.
            enc[c].predictor = mixed[start * channels + c];
            out->push_back(uint8_t(enc[c].predictor));
            out->push_back(uint8_t(uint16_t(enc[c].predictor) >> 8));
            out->push_back(uint8_t(enc[c].index));
            out->push_back(0);
        }
        if (channels == 1) {
            for (size_t i = 1; i < n; i += 2) {
                const uint8_t lo = enc[0].encode(mixed[start + i]);
                // A missing second sample occurs only in a short last block, since perBlock is odd
                // in mono. The spare nibble is then 0.
                const uint8_t hi = i + 1 < n ? enc[0].encode(mixed[start + i + 1]) : 0;
                out->push_back(uint8_t(lo | hi << 4));
            }
        } else {
            for (size_t i = 1; i < n; i += 8)
                for (size_t c = 0; c < 2; ++c)
                    for (size_t k = 0; k < 8; k += 2) {
                        // Reads frame j of channel c. Past the end it gives silence, so a short
                        // last block is still filled to whole 8-sample groups, the only size the
                        // stereo decoder accepts.
                        auto at = [&](size_t j) { return j < n ? mixed[(start + j) * 2 + c] : int16_t(0); };
                        const uint8_t lo = enc[c].encode(at(i + k));
                        const uint8_t hi = enc[c].encode(at(i + k + 1));
                        out->push_back(uint8_t(lo | hi << 4));
                    }
        }
    }
    return true;
}

// The ADPCM conditions repeat the checks at the top of the two block decoders; change them
// together, or Reset accepts a format that Decode then refuses.
bool OwnDecoder(const AudioFormat& f) {
    if (f.wFormatTag == kWaveFormatPcm) return true;
    if (f.nChannels != 1 && f.nChannels != 2) return false;
    return (f.wFormatTag == kWaveFormatAdpcm && f.nBlockAlign >= 7 * f.nChannels) ||
           (f.wFormatTag == kWaveFormatDviAdpcm && f.nBlockAlign >= 4 * f.nChannels);
}

// Matches the target formats that EncodeAudio can produce. MS ADPCM is absent because it has only
// a decoder here.
bool OwnEncoder(const AudioFormat& f) {
    if (f.nChannels != 1 && f.nChannels != 2) return false;
    return (f.wFormatTag == kWaveFormatPcm && f.wBitsPerSample == 16) ||
           (f.wFormatTag == kWaveFormatDviAdpcm && f.nBlockAlign >= 4 * f.nChannels);
}

}  // namespace

bool ReadAudioFormat(WireReader& in, AudioFormat* format) {
    if (!in.ok()) return false;
    // The parser looks at the remaining bytes through a copy, so the caller's reader moves only by
    // the length of a record that was parsed.
    WireReader peek = in;
    size_t left = 0;
    const uint8_t* at = peek.rest(&left);
    const size_t used = at ? FreeRdpReadAudioFormat(at, left, format) : 0;
    return used && in.skip(used);
}

void WriteAudioFormat(ChannelStream& out, const AudioFormat& format) {
    std::vector<uint8_t> record;
    // A format that cannot be written adds nothing to the stream.
    if (FreeRdpWriteAudioFormat(format, &record)) out.bytes(record.data(), record.size());
}

const char* AudioFormatName(uint16_t tag) { return FreeRdpAudioFormatName(tag); }

// One line for the log. cbSize is the size of the extra data actually held, and snprintf cuts the
// text to the buffer.
std::string AudioFormatText(const AudioFormat& f) {
    char text[192];
    snprintf(text, sizeof text,
             "%s: wFormatTag 0x%04X, nChannels %u, nSamplesPerSec %u, nAvgBytesPerSec %u, nBlockAlign %u, "
             "wBitsPerSample %u, cbSize %zu",
             AudioFormatName(f.wFormatTag), unsigned(f.wFormatTag), unsigned(f.nChannels), unsigned(f.nSamplesPerSec),
             unsigned(f.nAvgBytesPerSec), unsigned(f.nBlockAlign), unsigned(f.wBitsPerSample), f.data.size());
    return text;
}

AudioCodec::AudioCodec(bool encoder) : encoder_(encoder) {}
AudioCodec::~AudioCodec() = default;

// May be called again to change the format; the former library codec is released first. After a
// false result, Decode and Encode refuse until a later Reset succeeds.
bool AudioCodec::Reset(const AudioFormat& format) {
    format_ = format;
    library_.reset();
    // 16-bit PCM in the sound channel is copied as it is.
    if (encoder_ || format.wFormatTag != kWaveFormatPcm) library_ = FreeRdpCodec::Create(format, encoder_);
    // The routines of this file count only when the library gave no codec, the same order of
    // preference as in Decode and Encode.
    ready_ = library_ || (encoder_ ? OwnEncoder(format) : OwnDecoder(format));
    return ready_;
}

bool AudioCodec::Decode(const uint8_t* data, size_t size, std::vector<uint8_t>* pcm) {
    if (!ready_ || encoder_) return false;
    // Run is given the format of the incoming data: here that is format_, while in Encode it is
    // the source.
    if (library_) return library_->Run(format_, data, size, pcm);
    switch (format_.wFormatTag) {
        case kWaveFormatPcm: pcm->insert(pcm->end(), data, data + size); return true;
        case kWaveFormatAdpcm: return DecodeMsAdpcm(format_, data, size, pcm);
        case kWaveFormatDviAdpcm: return DecodeImaAdpcm(format_, data, size, pcm);
        default: return false;
    }
}

// Here format_ is the target and source describes the PCM passed in, which may differ from call to
// call. The built-in path starts a new encoder each time, so the input is cut into blocks from its
// first frame and a remainder is not kept for the next call.
bool AudioCodec::Encode(const AudioFormat& source, const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
    if (!ready_ || !encoder_) return false;
    if (library_) return library_->Run(source, data, size, out);
    return EncodeAudio(source, data, size, format_, out);
}
