// Test signals of the audio tests: tones, Opus packets made and decoded with libopus, and the
// measurements that find a signal in a recording. Portable.
#pragma once

#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace audiotest {

// Interleaved 16-bit samples of `channels` channels at 48 kHz: a tone per channel.
inline std::vector<int16_t> Tone(double seconds, std::vector<double> hz, double amplitude = 8000) {
    const size_t frames = size_t(seconds * 48000), channels = hz.size();
    std::vector<int16_t> out(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < channels; ++c)
            out[i * channels + c] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz[c] * double(i) / 48000)));
    return out;
}

// Opus packets of 20 ms (960 frames) of interleaved stereo samples.
inline std::vector<std::vector<uint8_t>> OpusPackets(const std::vector<int16_t>& stereo) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK) throw std::runtime_error("opus encoder");
    std::vector<std::vector<uint8_t>> packets;
    for (size_t at = 0; at + 960 * 2 <= stereo.size(); at += 960 * 2) {
        uint8_t packet[1500];
        const int n = opus_encode(encoder, stereo.data() + at, 960, packet, sizeof packet);
        if (n <= 0) throw std::runtime_error("opus encode");
        packets.emplace_back(packet, packet + n);
    }
    opus_encoder_destroy(encoder);
    return packets;
}

// What a fresh 48-kHz stereo decoder gives for the packets, in order (interleaved).
inline std::vector<int16_t> OpusDecodeAll(const std::vector<std::vector<uint8_t>>& packets) {
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    if (error != OPUS_OK) throw std::runtime_error("opus decoder");
    std::vector<int16_t> out;
    std::vector<int16_t> pcm(5760 * 2);
    for (const auto& p : packets) {
        const int n = opus_decode(decoder, p.data(), int(p.size()), pcm.data(), 5760, 0);
        if (n < 0) throw std::runtime_error("opus decode");
        out.insert(out.end(), pcm.begin(), pcm.begin() + n * 2);
    }
    opus_decoder_destroy(decoder);
    return out;
}

// The dominant frequency of one channel, from its zero crossings (for a clean tone).
inline double ToneFrequency(const std::vector<int16_t>& samples, size_t channels, size_t channel) {
    size_t crossings = 0, first = 0, last = 0;
    int16_t previous = 0;
    for (size_t i = channel; i < samples.size(); i += channels) {
        const int16_t s = samples[i];
        if (i >= channels && previous < 0 && s >= 0) {
            if (!crossings) first = i / channels;
            last = i / channels;
            ++crossings;
        }
        previous = s;
    }
    return crossings > 1 ? double(crossings - 1) * 48000 / double(last - first) : 0;
}

// The RMS of a range of one channel.
inline double Rms(const int16_t* samples, size_t frames, size_t channels, size_t channel = 0) {
    double sum = 0;
    for (size_t i = 0; i < frames; ++i)
        sum += double(samples[i * channels + channel]) * samples[i * channels + channel];
    return frames ? std::sqrt(sum / double(frames)) : 0;
}

// Index of the first frame whose left sample exceeds `threshold` in magnitude; npos when none.
inline size_t FirstLoud(const std::vector<int16_t>& stereo, int threshold, size_t from = 0) {
    for (size_t i = from; i < stereo.size() / 2; ++i)
        if (std::abs(stereo[2 * i]) > threshold) return i;
    return size_t(-1);
}

}  // namespace audiotest
