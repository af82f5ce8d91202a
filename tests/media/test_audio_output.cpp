// Playback's decoding and hand-over to the device, with a sink that keeps what it is given.
#include <catch2/catch.hpp>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "AudioSignals.h"
#include "media/AudioOutput.h"

namespace {

struct RecordingSink : AudioSink {
    bool opens = true;
    int openCalls = 0;
    std::vector<std::vector<uint8_t>> written;
    int outstanding = 0;  // blocks allocated and not yet written or discarded
    bool open() override {
        ++openCalls;
        return opens;
    }
    uint8_t* allocate(uint32_t capacity) override {
        ++outstanding;
        return new uint8_t[capacity];
    }
    void write(uint8_t* block, uint32_t length) override {
        --outstanding;
        written.emplace_back(block, block + length);
        delete[] block;
    }
    void discard(uint8_t* block) override {
        --outstanding;
        delete[] block;
    }
};

std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> out(bytes.size() / 2);
    memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

}  // namespace

TEST_CASE("Opus blocks play as libopus decodes them; damaged and empty ones are dropped") {
    const auto packets = audiotest::OpusPackets(audiotest::Tone(0.2, {440, 1000}));
    const auto reference = audiotest::OpusDecodeAll(packets);
    RecordingSink sink;
    AudioOutput output(sink);
    output.configure(0, 1);

    const uint8_t damaged[] = {0xFF, 0xFF, 0xFF};  // code 3 with a frame count over the limit
    std::vector<int16_t> played;
    for (size_t i = 0; i < packets.size(); ++i) {
        output.play(packets[i].data(), uint32_t(packets[i].size()));
        if (i == 3) {
            output.play(damaged, sizeof damaged);
            output.play(damaged, 0);
        }
    }
    REQUIRE(sink.written.size() == packets.size());
    for (const auto& block : sink.written) {
        CHECK(block.size() == 3840);  // 960 samples per channel, 20 ms
        const auto s = Samples(block);
        played.insert(played.end(), s.begin(), s.end());
    }
    CHECK(played == reference);
    CHECK(sink.outstanding == 0);
}

TEST_CASE("Raw blocks play as they are; nothing plays while the device cannot open") {
    RecordingSink sink;
    AudioOutput output(sink);
    output.configure(0, 0);
    const uint8_t pcm[] = {1, 2, 3, 4, 5, 6, 7, 8};
    output.play(pcm, sizeof pcm);
    REQUIRE(sink.written.size() == 1);
    CHECK(sink.written[0] == std::vector<uint8_t>(pcm, pcm + sizeof pcm));

    sink.opens = false;
    output.play(pcm, sizeof pcm);
    CHECK(sink.written.size() == 1);
    CHECK(sink.outstanding == 0);
}

TEST_CASE("A block clears bell-ready; a finished bell sets it") {
    RecordingSink sink;
    AudioOutput output(sink);
    CHECK(output.bellFlags() == 0x0E);
    CHECK(output.takeBellReady());
    CHECK_FALSE(output.takeBellReady());
    output.setBellReady();
    const uint8_t pcm[] = {0, 0, 0, 0};
    output.configure(1, 0);
    output.play(pcm, sizeof pcm);
    CHECK_FALSE(output.takeBellReady());
}

TEST_CASE("Reconfiguring while other threads play replaces the decoder safely") {
    // Without one lock over decoder and device a replaced decoder is used after it was freed
    // (the sanitizer build reports it); the old decoder must not leak either.
    const auto packets = audiotest::OpusPackets(audiotest::Tone(0.1, {440, 440}));
    RecordingSink sink;
    AudioOutput output(sink);
    output.configure(0, 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> players;
    for (int t = 0; t < 2; ++t)
        players.emplace_back([&] {
            while (!stop)
                for (const auto& p : packets) output.play(p.data(), uint32_t(p.size()));
        });
    for (int i = 0; i < 200; ++i) output.configure(0, 1);
    stop = true;
    for (auto& t : players) t.join();
    CHECK(sink.outstanding == 0);
    CHECK(!sink.written.empty());
}

TEST_CASE("Bell loop count and volume") {
    struct LoopCase {
        uint32_t duration, soundMs;
        int32_t flags;
        uint32_t loops;
    };
    const LoopCase loops[] = {
        {1000, 300, 0x0E, 4},  // repeated to cover the duration
        {1000, 300, 0x0C, 1},  // without the repeat bit once
        {900, 300, 0x02, 3},   // exact multiple
        {0, 300, 0x02, 1},     // at least once
        {1000, 0, 0x02, 1},    // a sound shorter than a millisecond
    };
    for (const auto& c : loops) {
        INFO(c.duration << " ms of a " << c.soundMs << " ms sound, flags " << c.flags);
        CHECK(BellLoopCount(c.duration, c.soundMs, c.flags) == c.loops);
    }

    struct VolumeCase {
        uint32_t volume, saved;
        bool stereo;
        uint32_t word;
    };
    const VolumeCase volumes[] = {
        {50, 0x0000FFFF, true, 0x7FFF7FFF},   // a silent right channel takes the left value
        {50, 0x8000FFFF, true, 0x40007FFF},   // each channel scaled
        {50, 0x8000FFFF, false, 0x00007FFF},  // mono: the left word only
        {100, 0xFFFFFFFF, true, 0xFFFFFFFF},
        {400, 0xFFFF8000, true, 0xFFFFFFFF},  // never above full scale
        {0, 0xFFFFFFFF, true, 0},
    };
    for (const auto& c : volumes) {
        INFO("volume " << c.volume << " saved " << std::hex << c.saved);
        CHECK(BellVolume(c.volume, c.saved, c.stereo) == c.word);
    }
}
