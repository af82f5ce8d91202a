/*
 * Drives the audio input channel through a channel manager, with capture backends that need no
 * sound device. Messages go in by Fixture::message as the server would send them, and what the
 * channel writes is caught in a list that take() empties. FakeCapture stores the channel's
 * callback so that a test can deliver a packet itself, at a known moment; ThreadedCapture delivers
 * packets from its own thread, to test changes during capture. A conversation has an order:
 * formats first, then Open, and after that packets and format changes.
 */
#include <catch2/catch.hpp>

#include <cJSON.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "../common/Bytes.h"
#include "devices/AudioInput.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"

namespace {

// Captures nothing by itself; the test hands it packets.
struct FakeCapture : CaptureBackend {
    bool FormatSupported(const AudioFormat& f) override { return f.wFormatTag == 1 && f.wBitsPerSample == 16; }
    // As the waveIn backend: capture is always mono.
    uint32_t SetFormat(const AudioFormat& f, uint32_t frames) override {
        // Keeps the rate of the request and replaces the channel count and frame size; the test
        // passes this format along with its packet.
        selected = f;
        selected.nChannels = 1;
        selected.nBlockAlign = 2;
        framesPerPacket = frames;
        return 0;
    }
    uint32_t Open(AudioCaptured r, void* u) override {
        // Kept so that a test can call the channel's callback on its own thread and look at the
        // resulting writes as soon as the call returns.
        receive = r;
        user = u;
        ++opens;
        return 0;
    }
    uint32_t Close() override {
        receive = nullptr;
        return 0;
    }
    AudioFormat selected;
    uint32_t framesPerPacket = 0;
    AudioCaptured receive = nullptr;
    void* user = nullptr;
    int opens = 0;
};

// Not an owner: the unique_ptr given to the channel owns the backend, so this pointer is good for
// as long as that one is kept.
FakeCapture* g_capture = nullptr;

uint32_t FakeEntry(const std::string&, void*, std::unique_ptr<CaptureBackend>* backend) {
    auto made = std::make_unique<FakeCapture>();
    g_capture = made.get();
    *backend = std::move(made);
    return 0;
}

// Captures on a thread of its own from Open to Close, as the waveIn backend does: a packet of
// FramesPerPacket mono frames every millisecond, every byte the number of its Open (1, 2, ...).
// A packet recorded as Close begins is still delivered, as a device's last filled buffer is.
struct ThreadedCapture : CaptureBackend {
    // Destroying a std::thread that is still joinable ends the program, so the destructor stops it
    // first.
    ~ThreadedCapture() override { Close(); }
    bool FormatSupported(const AudioFormat& f) override {
        ++supportedCalls;
        return f.wFormatTag == 1 && f.wBitsPerSample == 16;
    }
    uint32_t SetFormat(const AudioFormat& f, uint32_t frames) override {
        selected = f;
        selected.nChannels = 1;
        selected.nBlockAlign = 2;
        framesPerPacket = frames;
        return 0;
    }
    uint32_t Open(AudioCaptured receive, void* user) override {
        stop = false;
        // The thread takes the number of its Open by value as the tag, but reads selected and
        // framesPerPacket from the object. SetFormat must therefore not run between Open and
        // Close.
        thread = std::thread([this, receive, user, tag = uint8_t(++opens)] {
            const std::vector<uint8_t> packet(2 * framesPerPacket, tag);
            while (!stop) {
                receive(selected, packet.data(), packet.size(), user);
                // Counted after the callback returns, so a counted packet has been through the
                // channel.
                ++packets;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        return 0;
    }
    uint32_t Close() override {
        // A second Close, or one without an Open, does nothing; the destructor relies on this.
        if (!thread.joinable()) return 0;
        const uint64_t seen = packets;
        // Waits for one more packet to go through before stopping, for at most 2000 sleeps of a
        // millisecond. The callback must be able to finish meanwhile: if the caller of Close held
        // a lock that the callback takes, the join below would wait for ever.
        for (int i = 0; i < 2000 && packets == seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = true;
        thread.join();
        return 0;
    }
    AudioFormat selected;
    uint32_t framesPerPacket = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> supportedCalls{0};
    int opens = 0;
};

ThreadedCapture* g_threaded = nullptr;

uint32_t ThreadedEntry(const std::string&, void*, std::unique_ptr<CaptureBackend>* backend) {
    auto made = std::make_unique<ThreadedCapture>();
    g_threaded = made.get();
    *backend = std::move(made);
    return 0;
}

// A manager over an AUDIO_INPUT channel whose writes are kept.
struct Fixture {
    explicit Fixture(const std::string& args = "audin;", const char* settings = "{}",
                     CaptureBackendEntry entry = FakeEntry)
        : manager(&plugin) {
        // Settings and registrations are global, so the settings of an earlier test are dropped
        // before these are loaded. The channel has to be installed before load looks for it by
        // name.
        SettingsResetForTest();
        SettingsStoreLoad(cJSON_Parse(settings));
        SetCaptureBackendEntry(entry);
        InstallAudioInputChannel();
        // Manager and plug-in refer to each other: the manager got the plug-in's address in the
        // initialiser above.
        plugin.manager = &manager;
        REQUIRE(manager.load(addin_argv_from_list(args)) == 0);
        REQUIRE(manager.init() == 0);
        REQUIRE(manager.channelNew(3, "AUDIO_INPUT") == 0);
        // Whole messages, before any fragmentation.
        manager.findChannel(3)->writeOp = [this](dvcman_channel&, uint32_t n, const uint8_t* bytes) {
            // With the threaded backend the channel writes from the capture thread while the test
            // reads the list.
            std::lock_guard<std::mutex> guard(sentLock);
            if (failWith) return failWith;
            sent.emplace_back(bytes, bytes + n);
            return 0u;
        };
    }
    ~Fixture() {
        // Takes the global registrations and settings back for the next test. The manager, with a
        // capture it may still run, is destroyed after this body and ahead of the other members.
        SetChannelAddinEntry("audin", "", AddinEntry{});
        SetChannelAddinEntry("audin", "winmm", AddinEntry{});
        SetCaptureBackendEntry(nullptr);
        SettingsResetForTest();
    }
    uint32_t message(const Bytes& b) {
        ChannelStream s(b.bytes.data(), b.bytes.size());
        return manager.receiveChannelData(3, s);
    }
    std::vector<std::vector<uint8_t>> take() {
        std::lock_guard<std::mutex> guard(sentLock);
        // Hands over the messages so far and leaves the list empty, so a check sees what was
        // written since the last take.
        return std::exchange(sent, {});
    }
    // Before the manager: a capture that runs until the manager goes still writes here.
    std::mutex sentLock;
    std::vector<std::vector<uint8_t>> sent;
    uint32_t failWith = 0;  // the error of every write while set (nothing is kept)
    // Declared before the manager, which holds its address and is therefore destroyed first.
    drdynvc_plugin plugin;
    dvcman manager;
};

Bytes Format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    Bytes b;
    // Bytes per frame, and at least 1: stereo at 16 bits gives 4, while one channel of 4 bits
    // would come to 0.
    const uint16_t align = uint16_t(channels * bits / 8 ? channels * bits / 8 : 1);
    b.u16(tag).u16(channels).u32(rate).u32(rate * align).u16(align).u16(bits).u16(0);
    return b;
}

Bytes Formats(const std::vector<Bytes>& formats) {
    Bytes b;
    // Message 2 has the count, a 4-byte field sent as zero, and then the records, so 9 bytes come
    // before the first one.
    b.u8(2).u32(uint32_t(formats.size())).u32(0);
    for (const Bytes& f : formats) b.bytes.insert(b.bytes.end(), f.bytes.begin(), f.bytes.end());
    return b;
}

}  // namespace

TEST_CASE("versions and format counts the channel refuses") {
    Fixture f;
    // Version 3 is taken without an error but gets no answer; 1 and 2 are both answered with
    // version 2.
    REQUIRE(f.message(Bytes().u8(1).u32(3)) == 0);
    CHECK(f.take().empty());
    for (uint32_t version : {1u, 2u}) {
        REQUIRE(f.message(Bytes().u8(1).u32(version)) == 0);
        CHECK(f.take() == std::vector<std::vector<uint8_t>>{{1, 2, 0, 0, 0}});
    }
    // The version field is cut to 2 of its 4 bytes.
    CHECK(f.message(Bytes().u8(1).u16(2)) == 13);
    // A count of 0 is refused although no record is missing, so the count itself is checked.
    CHECK(f.message(Bytes().u8(2).u32(0).u32(0)) == 13);
    CHECK(f.message(Bytes().u8(2).u32(1001).u32(0)) == 13);
    CHECK(f.message(Bytes().u8(9)) == 13);
    CHECK(f.take().empty());
}

TEST_CASE("formats are filtered by the arguments and answered with the accepted ones") {
    const Bytes pcm44 = Format(1, 2, 44100, 16), pcm22 = Format(1, 1, 22050, 16), alaw = Format(6, 1, 8000, 8);
    SECTION("no arguments: every PCM format") {
        Fixture f;
        REQUIRE(f.message(Formats({pcm44, alaw, pcm22})) == 0);
        auto sent = f.take();
        REQUIRE(sent.size() == 2);
        // A one-byte message 5 goes out ahead of the format list.
        CHECK(sent[0] == std::vector<uint8_t>{5});
        CHECK(sent[1][0] == 2);
        CHECK(sent[1][1] == 2);       // two formats
        CHECK(sent[1][5] == 9 + 36);  // the whole message
    }
    SECTION("rate 44100") {
        Fixture f("audin;rate:44100;");
        REQUIRE(f.message(Formats({pcm44, alaw, pcm22})) == 0);
        CHECK(f.take()[1][1] == 1);
    }
    SECTION("a bad argument makes no plug-in") {
        drdynvc_plugin plugin;
        // Builds a manager of its own, as the fixture requires load to succeed. The 70000 below is
        // more than a 16-bit channel count can hold.
        dvcman manager(&plugin);
        SetCaptureBackendEntry(FakeEntry);
        InstallAudioInputChannel();
        CHECK(manager.load(addin_argv_from_list("audin;channel:70000;")) == 20);
        CHECK(manager.pluginCount() == 0);
        SetChannelAddinEntry("audin", "", AddinEntry{});
    }
}

TEST_CASE("open starts capture in a format the device takes; packets leave as Incoming Data and Data") {
    Fixture f;
    REQUIRE(f.message(Formats({Format(1, 2, 44100, 16)})) == 0);
    f.take();
    // Open names the frames of a packet and the index of a format in the accepted list. The
    // channel answers with the Format Change for that index and then the Open Reply with result 0.
    REQUIRE(f.message(Bytes().u8(3).u32(882).u32(0)) == 0);
    CHECK(f.take() == std::vector<std::vector<uint8_t>>{{7, 0, 0, 0, 0}, {4, 0, 0, 0, 0}});
    // A stereo 44.1 kHz format is captured in mono at 44.1 kHz.
    CHECK(g_capture->selected.nChannels == 1);
    CHECK(g_capture->selected.nSamplesPerSec == 44100);
    CHECK(g_capture->framesPerPacket == 882);

    // 882 mono frames go through the encoder into stereo.
    std::vector<uint8_t> packet(1764);
    for (size_t i = 0; i < 882; ++i) {
        const int16_t v = int16_t(8000 * std::sin(i * 0.05));
        packet[2 * i] = uint8_t(v), packet[2 * i + 1] = uint8_t(uint16_t(v) >> 8);
    }
    REQUIRE(g_capture->receive(g_capture->selected, packet.data(), packet.size(), g_capture->user) == 0);
    auto sent = f.take();
    REQUIRE(sent.size() == 2);
    CHECK(sent[0] == std::vector<uint8_t>{5});
    // One byte for the message number and 4 bytes for each stereo frame.
    REQUIRE(sent[1].size() == 1 + 4 * 882);
    CHECK(sent[1][0] == 6);
    // Bytes 1 and 3 are the low bytes of the first frame's left and right samples, and byte 5
    // starts the second frame: each mono sample is doubled.
    CHECK((sent[1][1] == packet[0] && sent[1][3] == packet[0] && sent[1][5] == packet[2]));

    // One format was accepted, so index 1 is out of range and does not open the device again. A
    // change to the current index 0 is carried out all the same, which makes the second open.
    CHECK(f.message(Bytes().u8(7).u32(1)) == 13);
    REQUIRE(f.message(Bytes().u8(7).u32(0)) == 0);
    CHECK(f.take() == std::vector<std::vector<uint8_t>>{{7, 0, 0, 0, 0}});
    CHECK(g_capture->opens == 2);
    CHECK(f.message(Bytes().u8(3).u32(882).u32(5)) == 13);
}

TEST_CASE("a Format Change that cannot be sent is logged, on an Open and on a change") {
    // Static, so that the sink's lambda can reach it without a capture.
    static std::string logged;
    logged.clear();
    const LogSinkFn previous = LogSink.exchange(
        [](const char* text, int64_t length) { logged.append(text, size_t(length)); });
    struct Row {
        const char* what;
        Bytes message;
        uint32_t result;
    };
    // A change passes on the write's own error 5, while an Open turns it into 1359.
    for (const Row& row : {Row{"open", Bytes().u8(3).u32(882).u32(0), 1359}, Row{"change", Bytes().u8(7).u32(0), 5}}) {
        CAPTURE(row.what);
        logged.clear();
        Fixture f;
        REQUIRE(f.message(Formats({Format(1, 1, 44100, 16)})) == 0);
        // A change needs a capture in progress, so the Open is sent while writes still succeed.
        if (row.message.bytes[0] == 7) REQUIRE(f.message(Bytes().u8(3).u32(882).u32(0)) == 0);
        f.take();
        f.failWith = 5;
        CHECK(f.message(row.message) == row.result);
        CHECK(logged.find("audin_send_format_change_pdu failed!") != std::string::npos);
    }
    LogSink.store(previous);
}

TEST_CASE("the microphone opens unless DevicesAudioRecord turns recording off") {
    struct Row {
        const char* settings;
        bool opens;
    };
    // A missing value and an array leave recording on; the number 0, false and the text "0" turn
    // it off.
    for (const Row& row : {Row{"{}", true}, Row{R"({"DevicesAudioRecord": 1})", true},
                           Row{R"({"DevicesAudioRecord": [0]})", true}, Row{R"({"DevicesAudioRecord": 0})", false},
                           Row{R"({"DevicesAudioRecord": false})", false}, Row{R"({"DevicesAudioRecord": "0"})", false}}) {
        CAPTURE(row.settings);
        Fixture f("audin;", row.settings);
        REQUIRE(f.message(Formats({Format(1, 1, 44100, 16)})) == 0);
        f.take();
        if (row.opens) {
            CHECK(f.message(Bytes().u8(3).u32(882).u32(0)) == 0);
            CHECK(f.take() == std::vector<std::vector<uint8_t>>{{7, 0, 0, 0, 0}, {4, 0, 0, 0, 0}});
            CHECK(g_capture->opens == 1);
        } else {
            // Open fails without an Open Reply.
            CHECK(f.message(Bytes().u8(3).u32(882).u32(0)) == 1359);
            CHECK(f.take().empty());
            CHECK(g_capture->opens == 0);
        }
    }
}

TEST_CASE("capture in progress: the pass-through choice is made once, a format change waits for capture to stop") {
    Fixture f("audin;", "{}", ThreadedEntry);
    // Mono is captured as it is; stereo is captured in mono and encoded into 2 channels.
    REQUIRE(f.message(Formats({Format(1, 1, 44100, 16), Format(1, 2, 44100, 16)})) == 0);
    REQUIRE(f.message(Bytes().u8(3).u32(441).u32(0)) == 0);
    // 441 mono frames are 882 bytes, and encoded to stereo they are 1764. The message number adds
    // one.
    const size_t sizes[] = {1 + 882, 1 + 1764};   // a Data message of format 0 and of format 1
    // Entry 0 is a filler, and entry 1 is the Open above with format 0.
    std::vector<uint32_t> formatOfOpen = {0, 0};  // by the number of the Open (from 1)

    const auto waitFor = [](uint64_t packets) {
        for (int i = 0; i < 5000 && g_threaded->packets < packets; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        REQUIRE(g_threaded->packets >= packets);
    };
    waitFor(g_threaded->packets + 20);
    // Twenty packets in, the choice has been made; 200 more must bring no further question to the
    // backend.
    const uint64_t calls = g_threaded->supportedCalls;
    waitFor(g_threaded->packets + 200);
    CHECK(g_threaded->supportedCalls == calls);

    for (uint32_t next : {1u, 0u, 1u, 0u, 1u}) {
        REQUIRE(f.message(Bytes().u8(7).u32(next)) == 0);
        // The position in the vector is the number of the new Open: the first change makes Open 2,
        // in format 1.
        formatOfOpen.push_back(next);
        waitFor(g_threaded->packets + 5);
    }
    REQUIRE(f.manager.closeChannel(3) == 0);
    // The first Open and five changes are 6 opens; the filler makes the vector one longer.
    REQUIRE(g_threaded->opens == int(formatOfOpen.size()) - 1);

    // Each packet leaves in the format its capture was opened for, the last one before a change too.
    size_t data = 0;
    for (const std::vector<uint8_t>& m : f.take()) {
        if (m[0] != 6) continue;
        ++data;
        // The first payload byte still tells the Open: all bytes of a packet are equal, and
        // doubling to stereo keeps them so. A message of Open 3, for instance, must have 883
        // bytes, and one of Open 2 must have 1765.
        REQUIRE(m[1] < formatOfOpen.size());
        INFO("Data message " << data << " of Open " << int(m[1]));
        CHECK(m.size() == sizes[formatOfOpen[m[1]]]);
    }
    // The waits above ask for 20 + 200 + 5 * 5 = 245 packets, and each of the 6 closes lets one
    // more through, which makes 251.
    CHECK(data > 250);
}
