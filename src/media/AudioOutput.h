// Playback of the session's audio stream: Opus decoding and the hand-over of PCM blocks to the
// output device, plus the arithmetic of the bell. Neutral header.
// Thread: `AudioOutput` is called from any thread (the real-time, datagram and notifier threads
// play, the GUI and notifier threads configure); one lock covers the decoder and the device, and
// the sink is called only under it. Failures are silent: a block that cannot be decoded or queued
// is dropped.
#pragma once

#include <cstdint>
#include <mutex>

struct OpusDecoder;

// Bytes of PCM one Opus packet can give at most: 5,760 samples per channel, 2 channels, 16 bits.
constexpr uint32_t kAudioOpusBlockBytes = 5760 * 2 * 2;

// Bell flag bits beyond "any non-zero value: the bell uses the audio device".
constexpr int32_t kBellRepeat = 0x2;  // loop the sound to cover the requested duration
constexpr int32_t kBellPitch = 0x4;   // apply the requested pitch
constexpr int32_t kBellVolume = 0x8;  // apply the requested volume

// The output device of the stream (48 kHz, 2 channels, 16 bits): waveOut in the program.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    // Opens the device unless it is open; false when it cannot be opened.
    virtual bool open() = 0;
    // A new block with room for `capacity` bytes of PCM; null when out of memory.
    virtual uint8_t* allocate(uint32_t capacity) = 0;
    // Queues the first `length` bytes of a block; the sink owns the block from here (it frees it
    // when played or when queuing fails).
    virtual void write(uint8_t* block, uint32_t length) = 0;
    // Frees a block that is not queued.
    virtual void discard(uint8_t* block) = 0;
};

class AudioOutput {
public:
    explicit AudioOutput(AudioSink& sink) : sink_(sink) {}
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // Stores the bell flags and the Opus flag; with the Opus flag set the decoder is replaced by a
    // new one (48 kHz, 2 channels; none when that fails, and Opus blocks are then dropped).
    void configure(int32_t bellFlags, int32_t opusFlag);
    // Plays one block: an Opus packet or raw PCM as the Opus flag says. Clears bell-ready.
    void play(const uint8_t* data, uint32_t length);

    int32_t bellFlags() const;
    void setBellFlags(int32_t flags);
    // True (and bell-ready cleared) when a bell may start.
    bool takeBellReady();
    void setBellReady();

    // The lock over device and decoder, for the device work of the bell (recursive).
    std::recursive_mutex& lock() { return lock_; }

private:
    AudioSink& sink_;
    mutable std::recursive_mutex lock_;
    OpusDecoder* decoder_ = nullptr;
    int32_t opusFlag_ = 1;
    int32_t bellFlags_ = 0x0E;
    bool bellReady_ = true;
    int16_t pcm_[kAudioOpusBlockBytes / 2];
};

// How many times the bell sound plays for a bell of `duration` ms: enough whole sounds to cover it
// with kBellRepeat, else once; at least once.
uint32_t BellLoopCount(uint32_t duration, uint32_t soundMs, int32_t bellFlags);
// The device volume word for a bell of `volume` percent from the saved word (left channel in the
// low 16 bits, right in the high ones): each channel scaled, at most 0xFFFF; on a stereo device a
// silent saved right channel takes the left value; on a mono device only the left word is set.
uint32_t BellVolume(uint32_t volume, uint32_t saved, bool stereo);
// The 16.16 playback-rate multiplier of a bell pitch in Hz.
inline uint32_t BellPitch(uint32_t pitch) { return pitch * 163; }
