/*
 * Takes each arriving audio block to the output device and works out the bell's loop count and
 * volume word. A block passes from play through an opened sink and a buffer from that sink, is
 * decoded when the Opus flag is set, and ends in the sink's write or discard. Flags, decoder and
 * the bell-ready mark share one recursive lock, which a caller may already hold through lock()
 * when it calls these methods.
 */
#include "media/AudioOutput.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstring>

AudioOutput::~AudioOutput() {
    if (decoder_) opus_decoder_destroy(decoder_);
}

void AudioOutput::configure(int32_t bellFlags, int32_t opusFlag) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    bellFlags_ = bellFlags;
    opusFlag_ = opusFlag;
    if (!opusFlag) return;
    if (decoder_) opus_decoder_destroy(decoder_);
    int error = 0;
    decoder_ = opus_decoder_create(48000, 2, &error);
    if (error != OPUS_OK && decoder_) {
        opus_decoder_destroy(decoder_);
        decoder_ = nullptr;
    }
}

void AudioOutput::play(const uint8_t* data, uint32_t length) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!sink_.open()) return;
    bellReady_ = false;
    if (length == 0) return;  // an empty packet would decode as a lost one
    const bool opus = opusFlag_ != 0;
    if (opus && !decoder_) return;
    uint8_t* block = sink_.allocate(opus ? kAudioOpusBlockBytes : length);
    if (!block) return;
    uint32_t bytes = length;
    if (opus) {
        // Decoded into aligned 16-bit samples: the block's bytes carry no alignment promise.
        const int samples = opus_decode(decoder_, data, int(std::min<uint32_t>(length, INT32_MAX)), pcm_, 5760, 0);
        if (samples <= 0) {
            sink_.discard(block);
            return;
        }
        // opus_decode counts samples per channel, and two 16-bit channels take 4 bytes for each: a
        // 20 ms packet gives 960 samples, so 3,840 bytes.
        bytes = uint32_t(samples) * 4;
        memcpy(block, pcm_, bytes);
    } else {
        memcpy(block, data, length);
    }
    sink_.write(block, bytes);
}

int32_t AudioOutput::bellFlags() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return bellFlags_;
}

void AudioOutput::setBellFlags(int32_t flags) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    bellFlags_ = flags;
}

bool AudioOutput::takeBellReady() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const bool ready = bellReady_;
    bellReady_ = false;
    return ready;
}

void AudioOutput::setBellReady() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    bellReady_ = true;
}

uint32_t BellLoopCount(uint32_t duration, uint32_t soundMs, int32_t bellFlags) {
    if (!(bellFlags & kBellRepeat) || soundMs == 0) return 1;
    // Rounds up to whole sounds: 1,000 ms with a 300 ms sound gives (1000 + 299) / 300 = 4. The
    // 64-bit sum cannot wrap when the duration is near the 32-bit limit.
    return std::max<uint32_t>(1, uint32_t((uint64_t(duration) + soundMs - 1) / soundMs));
}

uint32_t BellVolume(uint32_t volume, uint32_t saved, bool stereo) {
    auto scale = [volume](uint32_t word) {
        return uint32_t(std::min<uint64_t>(0xFFFF, uint64_t(volume) * word / 100));
    };
    const uint32_t left = scale(saved & 0xFFFF);
    if (!stereo) return left;
    const uint32_t savedRight = saved >> 16;
    // With volume 50 and a saved word of 0x00008000, left becomes 0x4000, the zero right channel
    // copies it, and the result is 0x40004000.
    const uint32_t right = savedRight ? scale(savedRight) : left;
    return left | (right << 16);
}
