/*
 * Feeds hand-built sound PDUs to the channel's dispatcher and checks both what reaches an
 * in-memory backend and what is queued for sending. Each test makes a Fixture, which installs the
 * fake backend and clock, starts the channel and closes it again at the end. The wave tests
 * dispatch a formats PDU first, because a wave names its format by number in the agreed list. Time
 * is the global g_now, moved by the tests and by the backend's Play; it outlives a fixture, so a
 * test that needs a certain start must set it.
 */
#include <catch2/catch.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "../common/Bytes.h"
#include "../protocol/CaptureStream.h"
#include "devices/ChannelTunnel.h"
#include "devices/SoundOutput.h"
#include "protocol/XMorvoRequests.h"

namespace {

uint64_t g_now = 1000;

// Plays as the waveOut backend answers: the latency value given to Open; `playMs` is how long
// handing a chunk to the device takes.
struct FakeBackend : SoundBackend {
    // Refuses 8-bit PCM, which lets the formats test show that such a format is offered to the
    // server all the same.
    bool FormatSupported(const AudioFormat& f) override { return f.wFormatTag == 1 && f.wBitsPerSample == 16; }
    bool Open(const AudioFormat& f, int32_t value) override {
        opened.push_back(f);
        latency = value;
        return true;
    }
    uint32_t GetVolume() override { return volume; }
    bool SetVolume(uint32_t v) override {
        volume = v;
        return true;
    }
    // Copies the chunk, as the pointer is only lent for the call. Moving the clock in here makes
    // the playing time count in the second confirm: stamp 100 with playMs 5 gives 104.
    int32_t Play(const uint8_t* data, size_t n) override {
        played.emplace_back(data, data + n);
        g_now += playMs;
        return latency;
    }
    void Close() override {}
    std::vector<AudioFormat> opened;
    std::vector<std::vector<uint8_t>> played;
    uint32_t volume = 0xFFFFFFFF;
    int32_t latency = 0;
    uint64_t playMs = 0;
};

FakeBackend* g_backend = nullptr;

// Ownership passes to the caller; g_backend only borrows the object and must not be used once its
// owner has destroyed it.
uint32_t FakeEntry(std::unique_ptr<SoundBackend>* backend) {
    auto made = std::make_unique<FakeBackend>();
    g_backend = made.get();
    *backend = std::move(made);
    return 0;
}

// Writes an 18-byte wave format with no extra bytes. The byte rate is derived from the block size:
// 44100 * 4 = 176400 for 16-bit stereo.
Bytes Format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t align) {
    Bytes b;
    b.u16(tag).u16(channels).u32(rate).u32(rate * align).u16(align).u16(bits).u16(0);
    return b;
}

// The body is 20 fixed bytes plus 18 per format. `cut` drops bytes from the end while the format
// count stays as it was; the header's length is taken after the cut, so only the count is then
// wrong.
std::vector<uint8_t> FormatsPdu(const std::vector<Bytes>& formats, uint16_t version, size_t cut = 0) {
    Bytes body;
    body.u32(0).u32(0).u32(0).u16(0).u16(uint16_t(formats.size())).u8(0).u16(version).u8(0);
    for (const Bytes& f : formats) body.bytes.insert(body.bytes.end(), f.bytes.begin(), f.bytes.end());
    body.bytes.resize(body.bytes.size() - cut);
    Bytes pdu;
    pdu.u8(7).u8(0).u16(uint16_t(body.bytes.size()));
    pdu.bytes.insert(pdu.bytes.end(), body.bytes.begin(), body.bytes.end());
    return pdu.bytes;
}

// The length field covers the 12 bytes of wave fields and the audio but not the 4-byte header:
// 3540 for a chunk of 3528.
std::vector<uint8_t> Wave2(uint16_t stamp, uint16_t formatNo, uint8_t block, const std::vector<uint8_t>& data) {
    Bytes b;
    b.u8(13).u8(0).u16(uint16_t(12 + data.size())).u16(stamp).u16(formatNo).u8(block).zeros(3).u32(0);
    b.bytes.insert(b.bytes.end(), data.begin(), data.end());
    return b.bytes;
}

uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

uint32_t Dispatch(const std::vector<uint8_t>& bytes) {
    ChannelStream pdu(bytes.data(), bytes.size());
    return rdpsnd_dispatch_pdu(pdu);
}

struct Fixture {
    Fixture() {
        // Backend and clock go in before rdpsnd_start and are taken out only after rdpsnd_close,
        // so the channel runs on the fakes throughout.
        SetSoundBackendEntry(FakeEntry);
        SetSoundClockHooks({[] { return g_now; }, [] { return g_now; }, [] { return uint64_t(1000); }});
        REQUIRE(rdpsnd_start("") == 0);
        TunnelSoundClientIndex.store(4);
    }
    ~Fixture() {
        rdpsnd_close();
        SetSoundBackendEntry(nullptr);
        SetSoundClockHooks({});
    }
    // The sound PDUs sent, oldest first.
    std::vector<std::vector<uint8_t>> sent() {
        // Empties the queue, so a call returns just what was sent since the last one; the tests
        // call it bare to discard the formats reply. The first 6 payload bytes precede the sound
        // PDU and are skipped. Popped requests belong to the caller and are deleted here.
        std::vector<std::vector<uint8_t>> out;
        while (w.writer.queue()->count() > 0) {
            WQPClientRequest* r = nullptr;
            if (!w.writer.queue()->pop(r) || !r) continue;
            auto* a = dynamic_cast<XMorvoProxyGetRdpdrData*>(r);
            REQUIRE(a);
            CHECK(a->clientIndex == 4);
            out.emplace_back(a->payload.begin() + 6, a->payload.end());
            delete r;
        }
        return out;
    }
    // As a member it exists before the constructor's body and outlasts the destructor's, so the
    // queue is there for both start and close.
    CurrentWriter w;
};

}  // namespace

TEST_CASE("server formats: checked lengths, PCM always offered back, Quality Mode from version 6") {
    Fixture f;
    CHECK(Dispatch(std::vector<uint8_t>{7, 0, 29, 0, 0}) == 24);
    std::vector<uint8_t> shortBody = FormatsPdu({}, 6);
    // Without formats the PDU is 24 bytes; the padding brings it to 33 while its header still
    // gives a body of 20.
    shortBody.resize(4 + 29, 0);
    CHECK(Dispatch(shortBody) == 24);
    const Bytes pcm8 = Format(1, 1, 8000, 8, 1), adpcm = Format(2, 2, 22050, 4, 1024),
                pcm16 = Format(1, 2, 44100, 16, 4);
    // Three formats need 54 bytes and only 40 are left, so the count promises more than the body
    // holds.
    CHECK(Dispatch(FormatsPdu({pcm8, adpcm, pcm16}, 6, 54 - 40)) == 24);
    CHECK(f.sent().empty());

    REQUIRE(Dispatch(FormatsPdu({pcm8, adpcm, pcm16}, 5)) == 0);
    std::vector<std::vector<uint8_t>> sent = f.sent();
    REQUIRE(sent.size() == 1);
    // Client formats: the two PCM ones (the 8-bit one although the backend would not play it).
    CHECK(RdpsndClientFormats().size() == 2);
    CHECK(sent[0].size() == 4 + 20 + 36);
    // The length 0x38 is 56, the 20 fixed bytes and two formats of 18. The reply gives version 8
    // although the server sent 5.
    CHECK(ToHex(std::vector<uint8_t>(sent[0].begin(), sent[0].begin() + 24)) ==
          "07 00 38 00 03 00 00 00 FF FF FF FF 00 00 00 00 00 00 02 00 00 08 00 00");

    REQUIRE(Dispatch(FormatsPdu({pcm16}, 6)) == 0);
    sent = f.sent();
    REQUIRE(sent.size() == 2);
    CHECK(ToHex(sent[1]) == "0C 00 04 00 02 00 00 00");
}

TEST_CASE("waves: two confirms each, the queue limited to about two chunks") {
    Fixture f;
    REQUIRE(Dispatch(FormatsPdu({Format(1, 2, 44100, 16, 4)}, 5)) == 0);
    f.sent();
    // 20 ms of 44.1 kHz stereo 16-bit PCM, arriving 1 ms apart.
    const std::vector<uint8_t> chunk(3528, 1);
    // The first two chunks fill about 40 ms. The third comes at 2 ms, with some 38 ms still to
    // play, and is dropped, yet it is confirmed like the others.
    for (uint8_t block = 1; block <= 3; ++block) {
        REQUIRE(Dispatch(Wave2(100, 0, block, chunk)) == 0);
        ++g_now;
    }
    CHECK(g_backend->played.size() == 2);
    const std::vector<std::vector<uint8_t>> sent = f.sent();
    REQUIRE(sent.size() == 6);
    for (size_t i = 0; i < 6; ++i) {
        CHECK(sent[i][0] == 5);
        CHECK(sent[i][6] == uint8_t(1 + i / 2));
    }
    CHECK(ToHex(sent[0]) == "05 00 04 00 64 00 01 00");

    // Wave Info and the Wave that follows it: its first 4 bytes come from the Wave Info.
    g_now += 1000;
    // The clock has moved on a second, so the queue has run dry and this wave is not dropped. The
    // length counts 8 bytes of fields and all 8 of audio, though only 4 of those travel here.
    Bytes info;
    info.u8(2).u8(0).u16(8 + 8).u16(7).u16(0).u8(9).zeros(3).u8(0xA).u8(0xB).u8(0xC).u8(0xD);
    REQUIRE(Dispatch(info.bytes) == 0);
    // This PDU has no header of its own: the dispatcher must remember the Wave Info before it. The
    // four leading zeros are placeholders that 0xA to 0xD replace.
    REQUIRE(Dispatch({0, 0, 0, 0, 5, 6, 7, 8}) == 0);
    CHECK(g_backend->played.back() == std::vector<uint8_t>{0xA, 0xB, 0xC, 0xD, 5, 6, 7, 8});
    CHECK(Dispatch(Wave2(1, 5, 1, chunk)) == 13);
    CHECK(Dispatch({13, 0, 12, 0, 1}) == 24);
}

TEST_CASE("the second confirm's time stamp: the wave's, plus the time since it arrived, plus the latency -1") {
    struct Row {
        uint16_t stamp;
        uint64_t playMs;
        uint16_t confirmed;  // modulo 65535
    };
    // Sums past 65534 wrap by 65535, not 65536: 65534 + 3 - 1 = 65536 gives 1, and 65000 + 600 - 1
    // = 65599 gives 64. Going below zero, 0 - 1 gives 65534.
    for (const Row& row : {Row{100, 0, 99}, Row{100, 5, 104}, Row{0, 0, 65534}, Row{65534, 0, 65533},
                           Row{65534, 3, 1}, Row{65000, 600, 64}}) {
        CAPTURE(row.stamp, row.playMs);
        Fixture f;
        REQUIRE(Dispatch(FormatsPdu({Format(1, 2, 44100, 16, 4)}, 5)) == 0);
        f.sent();
        g_backend->playMs = row.playMs;
        REQUIRE(Dispatch(Wave2(row.stamp, 0, 7, std::vector<uint8_t>(3528, 1))) == 0);
        const std::vector<std::vector<uint8_t>> sent = f.sent();
        REQUIRE(sent.size() == 2);
        CHECK(U16(sent[0], 4) == row.stamp);
        CHECK(U16(sent[1], 4) == row.confirmed);
        CHECK((sent[0][6] == 7 && sent[1][6] == 7));
    }
    g_now = 1000;
}

TEST_CASE("queue timing: a chunk arriving as the queue runs dry is played, one still two chunks behind dropped") {
    // 20-ms chunks; each row gives the arrival times (ms after the first) and which were played.
    struct Row {
        const char* name;
        uint64_t start;
        std::vector<uint64_t> at;
        std::vector<bool> played;
    };
    // In "exactly dry" the first chunk ends at 20 as the second arrives; the third, at 21, finds
    // 19 ms left and plays, and the fourth, at 22, finds 38 ms and is dropped. In the wrap row the
    // start is 16 ms short of 2^32, so the chunk at 21 lands 5 ms past it.
    const Row rows[] = {
        {"1 ms apart", 1000, {0, 1, 2}, {true, true, false}},
        {"exactly dry", 1000, {0, 20, 21, 22}, {true, true, true, false}},
        {"1 ms after dry", 1000, {0, 21, 22, 23}, {true, true, true, false}},
        {"10 ms after dry", 1000, {0, 30, 31, 32}, {true, true, true, false}},
        {"11 ms after dry: timing starts again", 1000, {0, 31, 32, 33}, {true, true, true, false}},
        {"long after", 1000, {0, 5000, 5001, 5002}, {true, true, true, false}},
        {"late chunks in a row keep playing", 1000, {0, 25, 50, 75, 100}, {true, true, true, true, true}},
        {"the millisecond clock wraps", 0xFFFFFFF0, {0, 21, 22, 23}, {true, true, true, false}},
    };
    const std::vector<uint8_t> chunk(3528, 1);  // 20 ms of 44.1 kHz stereo 16-bit PCM
    for (const Row& row : rows) {
        // Catch2 runs the test case again for each section, so every row gets its own fixture and
        // an empty queue.
        SECTION(row.name) {
            Fixture f;
            REQUIRE(Dispatch(FormatsPdu({Format(1, 2, 44100, 16, 4)}, 5)) == 0);
            std::vector<bool> played;
            for (size_t i = 0; i < row.at.size(); ++i) {
                g_now = row.start + row.at[i];
                // Dispatch returns 0 for a dropped chunk too, so only the growth of the played
                // list tells the two apart.
                const size_t before = g_backend->played.size();
                REQUIRE(Dispatch(Wave2(uint16_t(i), 0, uint8_t(i), chunk)) == 0);
                played.push_back(g_backend->played.size() > before);
            }
            CHECK(played == row.played);
            // Played or dropped, every chunk is confirmed twice.
            CHECK(f.sent().size() == 1 + 2 * row.at.size());
        }
    }
    g_now = 1000;
}

TEST_CASE("volume, training and unknown PDUs") {
    Fixture f;
    REQUIRE(Dispatch({3, 0, 4, 0, 0x00, 0x40, 0x00, 0x80}) == 0);
    CHECK(g_backend->volume == 0x80004000);
    CHECK(Dispatch({3, 0, 4, 0, 1}) == 24);
    REQUIRE(Dispatch({6, 0, 4, 0, 0x34, 0x12, 0x00, 0x04}) == 0);
    CHECK(f.sent() == std::vector<std::vector<uint8_t>>{{6, 0, 4, 0, 0x34, 0x12, 0x00, 0x04}});
    // Nothing leaves while the connection is lost.
    ConnectionLost.store(true);
    // CHECK rather than REQUIRE: a failure here still reaches the next line, which resets a global
    // flag that would otherwise stay set for later tests.
    CHECK(Dispatch({6, 0, 4, 0, 0x34, 0x12, 0x00, 0x04}) == 0);
    ConnectionLost.store(false);
    CHECK(f.sent().empty());
    // An unknown type with a whole header is accepted and ignored; the two bytes after it do not
    // even make a header and are refused.
    CHECK(Dispatch({99, 0, 0, 0}) == 0);
    CHECK(Dispatch({1, 0}) == 24);
}
