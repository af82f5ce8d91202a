// Playback and the bell under Wine, heard on the test command's sound server: what the client
// plays is recorded from the null sink's monitor and compared with libopus's own decoding.
#include <catch2/catch.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "AudioSignals.h"
#include "SoundServerRecorder.h"
#include "Bytes.h"
#include "TempFolder.h"

#include <sys/stat.h>

using namespace audiotest;

namespace {

// Skips by hand without a sound server; under the test command its absence fails.
bool NeedSoundServer() {
    if (SoundServerPresent()) return true;
    if (UnderTestCommand()) FAIL("the test command's sound server is not running");
    WARN("SKIPPED: no PULSE_SERVER");
    return false;
}

void WritePackets(const std::string& path, const std::vector<std::vector<uint8_t>>& packets) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& p : packets) {
        const uint32_t n = uint32_t(p.size());
        const char head[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
        out.write(head, 4);
        out.write(reinterpret_cast<const char*>(p.data()), std::streamsize(n));
    }
}

// Where the 10-ms chunk of `reference` (interleaved stereo) starting at frame `chunk` lies in
// `recording`, searched from frame `from` on: every sample of both channels within 2.
size_t FindChunk(const std::vector<int16_t>& recording, const std::vector<int16_t>& reference, size_t chunk,
                 size_t from) {
    const size_t n = 480 * 2, base = chunk * 2;
    for (size_t at = from * 2; at + n <= recording.size(); at += 2) {
        size_t k = 0;
        while (k < n && std::abs(recording[at + k] - reference[base + k]) <= 2) ++k;
        if (k == n) return at / 2;
    }
    return size_t(-1);
}

struct Match {
    size_t matched = 0;   // reference frames heard unchanged, in order
    size_t inserted = 0;  // frames of silence the device put in between
    size_t lost = 0;      // reference frames not heard
};

// Follows the reference through the recording frame by frame from its second chunk on (the
// device may soften a stream's start): frames must match within 2; a silent recorded frame is
// silence the device inserted; anything else re-finds the next reference chunk further on.
Match Follow(const std::vector<int16_t>& recording, const std::vector<int16_t>& reference) {
    Match m;
    const size_t frames = reference.size() / 2, recorded = recording.size() / 2;
    size_t r = 480, q = FindChunk(recording, reference, r, 0);
    if (q == size_t(-1)) {
        m.lost = frames;
        return m;
    }
    auto near = [](int a, int b) { return std::abs(a - b) <= 2; };
    while (r < frames && q < recorded) {
        if (near(recording[2 * q], reference[2 * r]) && near(recording[2 * q + 1], reference[2 * r + 1])) {
            ++m.matched, ++r, ++q;
        } else if (near(recording[2 * q], 0) && near(recording[2 * q + 1], 0)) {
            ++m.inserted, ++q;
        } else {
            size_t next = (r / 480 + 1) * 480, at = size_t(-1);
            for (; next + 480 <= frames; next += 480)
                if ((at = FindChunk(recording, reference, next, q)) != size_t(-1)) break;
            if (at == size_t(-1)) break;
            m.lost += next - r;
            r = next;
            q = at;
        }
    }
    m.lost += frames - r;
    return m;
}

}  // namespace

TEST_CASE("Opus blocks played under Wine reach the sound server as libopus decodes them") {
    if (!NeedSoundServer()) return;
    TempFolder folder("kvlc-audio");
    // A different tone per channel shows a swapped or mixed channel.
    const auto packets = OpusPackets(Tone(1.0, {440, 1000}));
    const auto reference = OpusDecodeAll(packets);
    WritePackets(folder.file("packets"), packets);
    int status = -1;
    bool began = false;
    const auto recording = RecordMonitor(
        folder.path,
        [&] {
            status = RunWine(
                {KVLC_AUDIO_PLAYER, "play", "Z:" + folder.file("packets"), "1", "Z:" + folder.file("result")},
                folder.file("player.log"));
        },
        &began);
    INFO("parec: " << ReadText(folder.file("parec.log")));
    REQUIRE(began);
    INFO(ReadText(folder.file("player.log")));
    REQUIRE(status == 0);
    CHECK(ReadText(folder.file("result")) == "init=1 played=" + std::to_string(packets.size()) + "\n");

    const Match m = Follow(recording, reference);
    INFO("matched " << m.matched << ", lost " << m.lost << ", silence inserted " << m.inserted << " frames");
    CHECK(m.matched >= reference.size() / 2 * 9 / 10);
    CHECK(m.lost <= reference.size() / 2 / 20);
}

namespace {

// A RIFF WAVE file of 48-kHz stereo 16-bit samples.
std::string WaveFile(const std::vector<int16_t>& stereo) {
    const uint32_t data = uint32_t(stereo.size() * 2);
    Bytes b;
    b.text("RIFF").u32(36 + data).text("WAVE");
    b.text("fmt ").u32(16).u16(1).u16(2).u32(48000).u32(192000).u16(4).u16(16);
    b.text("data").u32(data);
    std::string out = b.str();
    out.append(reinterpret_cast<const char*>(stereo.data()), data);
    return out;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace

TEST_CASE("The bell plays the sound scheme's default sound through the device") {
    if (!NeedSoundServer()) return;
    const char* prefix = getenv("WINEPREFIX");
    REQUIRE(prefix);
    TempFolder folder("kvlc-bell");
    // 300 ms of a 1-kHz tone at half scale.
    const std::string wave = WaveFile(Tone(0.3, {1000, 1000}, 16000));
    const std::string bareName = "kvlc-test-bell.wav";
    const std::string media = std::string(prefix) + "/drive_c/windows/Media";
    mkdir(media.c_str(), 0755);
    WriteFile(media + "/" + bareName, wave);
    WriteFile(folder.file("bell.wav"), wave);
    WriteFile(folder.file("damaged.wav"), "RIFF\x04\x00\x00\x00WAVX");
    std::string fullPath = "Z:" + folder.file("bell.wav"), damaged = "Z:" + folder.file("damaged.wav");
    std::replace(fullPath.begin(), fullPath.end(), '/', '\\');
    std::replace(damaged.begin(), damaged.end(), '/', '\\');

    // Under Wine the device may replay the first few ms of a sound after its start and drop or
    // add silence around loops, more so on a loaded machine: the sounding time is checked against
    // once and four loops (the 1-s bell of a 300-ms sound), well short of a sixth.
    struct Case {
        const char* what;
        std::string sound;
        const char* settings;
        const char* init;
        double minMs, maxMs;  // how long it sounds (0: silent)
        double rms;           // its level
    };
    const double full = 16000 / std::sqrt(2.0);
    const Case cases[] = {
        {"bare name in Media, repeated, half volume", bareName, R"({"UseAudioDevice":14})", "init=1 played=1", 600,
         1650, full / 2},
        {"full path, once, half volume", fullPath, R"({"UseAudioDevice":12})", "init=1 played=1", 270, 400, full / 2},
        {"full path, repeated, volume left alone", fullPath, R"({"UseAudioDevice":2})", "init=1 played=1", 600, 1650,
         full},
        {"a damaged file turns the device bell off", damaged, R"({"UseAudioDevice":14})", "init=0 played=0", 0, 0, 0},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        int status = -1;
        bool began = false;
        const auto recording = RecordMonitor(
            folder.path,
            [&] {
                status = RunWine(
                    {KVLC_AUDIO_PLAYER, "bell", c.sound, c.settings, "400", "1000", "50", "Z:" + folder.file("result")},
                    folder.file("player.log"));
            },
            &began);
        INFO("parec: " << ReadText(folder.file("parec.log")));
        REQUIRE(began);
        INFO(ReadText(folder.file("player.log")));
        REQUIRE(status == 0);
        CHECK(ReadText(folder.file("result")) == std::string(c.init) + "\n");
        // Sounding time, level and pitch by 20-ms windows.
        size_t loud = 0;
        std::vector<double> levels, pitches;
        for (size_t w = 0; w + 960 <= recording.size() / 2; w += 960) {
            const double rms = Rms(recording.data() + w * 2, 960, 2);
            if (rms < 1000) continue;
            ++loud;
            levels.push_back(rms);
            pitches.push_back(ToneFrequency(
                std::vector<int16_t>(recording.begin() + long(w) * 2, recording.begin() + long(w + 960) * 2), 2, 1));
        }
        const double ms = double(loud) * 20;
        INFO("sounded " << ms << " ms");
        CHECK(ms >= c.minMs);
        CHECK(ms <= c.maxMs);
        if (c.maxMs == 0) continue;
        REQUIRE(loud > 0);
        // The level of the middle window: partial windows at the edges are softer, and the tail
        // still in Wine's buffer when the device reports the sound done plays at the volume
        // restored then.
        std::nth_element(levels.begin(), levels.begin() + long(levels.size() / 2), levels.end());
        CHECK(std::abs(levels[levels.size() / 2] - c.rms) < c.rms * 0.1);
        std::nth_element(pitches.begin(), pitches.begin() + long(pitches.size() / 2), pitches.end());
        CHECK(std::abs(pitches[pitches.size() / 2] - 1000) < 30);
    }
}

TEST_CASE("A bell that does not use the audio device beeps unless it is silent or has no length") {
    const char* prefix = getenv("WINEPREFIX");
    if (!prefix) {
        if (UnderTestCommand()) FAIL("the test command's Wine prefix is not set");
        WARN("SKIPPED: no WINEPREFIX");
        return;
    }
    TempFolder folder("kvlc-beep");
    struct Case {
        const char* what;
        const char* settings;
        const char *pitch, *duration, *volume;
        const char* result;
    };
    const Case cases[] = {
        {"no audio device setting", "{}", "440", "250", "50", "beep=440,250\n"},
        {"the setting as text 0", R"({"UseAudioDevice":"0"})", "880", "100", "100", "beep=880,100\n"},
        {"volume 0", "{}", "440", "250", "0", "beep=none\n"},
        {"duration 0", "{}", "440", "0", "50", "beep=none\n"},
        {"a bell on the audio device", R"({"UseAudioDevice":14})", "440", "250", "50", "beep=none\n"},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        const int status = RunWine(
            {KVLC_AUDIO_PLAYER, "beep", c.settings, c.pitch, c.duration, c.volume, "Z:" + folder.file("result")},
            folder.file("player.log"));
        INFO(ReadText(folder.file("player.log")));
        REQUIRE(status == 0);
        CHECK(ReadText(folder.file("result")) == c.result);
    }
}
