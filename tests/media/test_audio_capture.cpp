// The recorder's block cutting and sending, with a device that records nothing and a sender that
// keeps what it is given.
#include <catch2/catch.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AudioSignals.h"
#include "foundation/util/SettingsStore.h"
#include "media/AudioCapture.h"

namespace {

// The sender gets a bare pointer that is gone after the call, so each block is copied here with
// its stream id for later checks.
struct Sent {
    uint32_t streamId;
    std::vector<uint8_t> bytes;
};
std::vector<Sent> SentBlocks;
// Switches KeepBlock between accepting and refusing. It is global like SentBlocks, so a test sets
// both before it relies on them.
bool WriterPresent = true;

// Follows the sender's ownership contract: on success it frees the block and nulls the caller's
// pointer; on refusal it touches neither, so the block stays with the caller.
bool KeepBlock(uint32_t streamId, uint32_t length, uint8_t*& block) {
    if (!WriterPresent) return false;
    SentBlocks.push_back({streamId, std::vector<uint8_t>(block, block + length)});
    free(block);
    block = nullptr;
    return true;
}

// Reports success but never delivers a sample, so the tests decide through AddSamples exactly when
// and in what sizes samples arrive.
struct IdleDevice : AudioCaptureDevice {
    bool start(WQPRecordAudio&) override { return true; }
    bool stop() override { return true; }
};

// Gives null when the settings in force at this moment forbid recording, so the settings must be
// replaced before the call.
std::unique_ptr<WQPRecordAudio> Recorder(bool opus) {
    return WQPRecordAudio::Create(7, opus, std::make_unique<IdleDevice>(), &KeepBlock);
}

// The mono tone as the device would hand it over: buffers of 480 samples.
std::vector<int16_t> MonoTone(double seconds) { return audiotest::Tone(seconds, {440}); }

}  // namespace

TEST_CASE("Recorded samples leave in 20-ms blocks, raw or Opus-coded") {
    SettingsStoreReplaceJson("{}", 2);
    SentBlocks.clear();
    WriterPresent = true;
    const auto tone = MonoTone(0.5);  // 25 blocks

    SECTION("raw: two device buffers of 480 samples make one block of 1,920 bytes") {
        auto recorder = Recorder(false);
        REQUIRE(recorder);
        // 480 samples are 960 bytes, half a block, so nothing may leave yet.
        recorder->AddSamples(tone.data(), 480);
        CHECK(SentBlocks.empty());
        recorder->AddSamples(tone.data() + 480, 480);
        REQUIRE(SentBlocks.size() == 1);
        CHECK(SentBlocks[0].streamId == 7);
        REQUIRE(SentBlocks[0].bytes.size() == 1920);
        CHECK(memcmp(SentBlocks[0].bytes.data(), tone.data(), 1920) == 0);
        // An odd split keeps the remainder for the next block.
        recorder->AddSamples(tone.data() + 960, 1000);
        // The 1000 samples fill one block and leave 40; 40 + 920 = 960 completes the next. That
        // last block therefore starts at sample 1920 of the tone.
        recorder->AddSamples(tone.data() + 1960, 920);
        REQUIRE(SentBlocks.size() == 3);
        CHECK(memcmp(SentBlocks[2].bytes.data(), tone.data() + 1920, 1920) == 0);
    }

    SECTION("Opus: blocks decode with libopus to the recorded tone") {
        auto recorder = Recorder(true);
        // 24,000 samples make 50 calls, and every second one completes a block: 25 in all.
        for (size_t at = 0; at < tone.size(); at += 480) recorder->AddSamples(tone.data() + at, 480);
        REQUIRE(SentBlocks.size() == 25);
        int error = 0;
        OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
        // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last, so no valid
        // packet is refused for lack of room.
        std::vector<int16_t> decoded, pcm(5760);
        for (const auto& b : SentBlocks) {
            CHECK(b.bytes.size() <= 1500);
            const int n = opus_decode(decoder, b.bytes.data(), int(b.bytes.size()), pcm.data(), 5760, 0);
            REQUIRE(n == 960);
            decoded.insert(decoded.end(), pcm.begin(), pcm.begin() + n);
        }
        opus_decoder_destroy(decoder);
        // Past the coder's start-up the tone is there at its level.
        const std::vector<int16_t> steady(decoded.begin() + 4800, decoded.end());
        CHECK(std::abs(audiotest::ToneFrequency(steady, 1, 0) - 440) < 2);
        // A sine's RMS is its peak divided by the square root of 2: for 8000 about 5657, and the
        // coder may miss that by 400.
        CHECK(std::abs(audiotest::Rms(steady.data(), steady.size(), 1) - 8000 / std::sqrt(2.0)) < 400);
    }

    SECTION("without a request writer blocks are dropped, and sending resumes when it is back") {
        for (bool opus : {false, true}) {
            SentBlocks.clear();
            auto recorder = Recorder(opus);
            WriterPresent = false;
            // Two whole blocks, both refused, with no remainder. The 960 samples added later must
            // then give exactly one block; three would mean that refused blocks had been queued.
            recorder->AddSamples(tone.data(), 1920);
            CHECK(SentBlocks.empty());
            WriterPresent = true;
            recorder->AddSamples(tone.data() + 1920, 960);
            CHECK(SentBlocks.size() == 1);
        }
    }
}

TEST_CASE("DevicesAudioRecord decides whether a recorder is made") {
    struct Case {
        const char* settings;
        bool made;
    };
    const Case cases[] = {
        {"{}", true},
        {R"({"DevicesAudioRecord":1})", true},
        {R"({"DevicesAudioRecord":"1"})", true},
        {R"({"DevicesAudioRecord":0})", false},
        {R"({"DevicesAudioRecord":false})", false},
        {R"({"DevicesAudioRecord":"0"})", false},
        {R"({"DevicesAudioRecord":"abc"})", false},
    };
    for (const Case& c : cases) {
        INFO(c.settings);
        // The recorder is made after this, so each case is judged by its own settings and not by
        // those of the case before.
        SettingsStoreReplaceJson(c.settings, strlen(c.settings));
        CHECK(bool(Recorder(true)) == c.made);
    }
    // The last case forbids recording; empty settings are put back so that tests running later can
    // make a recorder.
    SettingsStoreReplaceJson("{}", 2);
}

TEST_CASE("A capture device is chosen by a part of its name") {
    const std::vector<std::string> names = {"Line In", "USB Headset Microphone", "Microphone Array"};
    struct Case {
        const char* part;
        int device;
    };
    const Case cases[] = {
        {"", -1},                 // empty: the default device
        {"Headset", 1},           // a part of a name
        {"Microphone", 1},        // the first that contains it
        {"microphone", -1},       // case as in the name
        {"Bluetooth", -1},        // no match: the default device
        {"Microphone Array", 2},  // the whole name
    };
    for (const Case& c : cases) {
        INFO(c.part);
        // The result is an index into names, with -1 for the default device. "Microphone" fits
        // both 1 and 2, and the lower index wins.
        CHECK(CaptureDeviceByPartialName(names, c.part) == c.device);
    }
}
