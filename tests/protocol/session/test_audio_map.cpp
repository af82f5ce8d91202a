/*
 * Checks the buffer that puts audio blocks back in sequence before playback. Each test packs
 * blocks into packets with Datagram, feeds them to WQPMapReceive with a buffering threshold, and
 * records or counts what the play callback is given. Once a block has gone to playback the map
 * counts as playing and keeps the rest until WQPMapPlaybackFinished hands them on in order. A
 * holder passed along with the packets lets a test see when the map lets go of a batch.
 */
#include <catch2/catch.hpp>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../foundation/LogCapture.h"
#include "protocol/MorvoPacket.h"
#include "protocol/session/WQPMap.h"

namespace {

// The packets point into the strings of payloads, so finish() may run only after the last audio():
// a growing vector moves its strings and would leave earlier pointers dangling. The Datagram must
// outlive each use of its packets.
struct Datagram {
    std::vector<std::string> payloads;
    std::vector<MorvoPacket> packets;
    // Writes sub as the first byte, the sequence number as four little-endian bytes, then the
    // data: audio(300, "x") gives 03 2c 01 00 00 78.
    void audio(int32_t sequence, const std::string& bytes, uint8_t sub = 3) {
        std::string p(1, char(sub));
        for (int i = 0; i < 4; ++i) p.push_back(char(uint32_t(sequence) >> (8 * i)));
        payloads.push_back(p + bytes);
    }
    void finish() {
        for (const std::string& p : payloads)
            packets.push_back(
                MorvoPacket{129, uint32_t(p.size()), reinterpret_cast<const uint8_t*>(p.data()), nullptr});
    }
};

}  // namespace

TEST_CASE("audio blocks are reordered and played once enough are buffered") {
    WQPMap map;
    std::vector<std::string> played;
    auto play = [&](const WQPAudioBlock& b, void*) {
        played.emplace_back(reinterpret_cast<const char*>(b.bytes), b.length);
    };
    std::vector<std::string> logged;
    auto log = [&](const char* t) { logged.push_back(t); };
    auto holder = std::make_shared<int>(0);
    Datagram d;
    // With a threshold of 3, blocks 10 and 12 only wait; 11 is the third and sends 10, the
    // smallest, to playback. Blocks 11 and 12 stay queued behind it.
    d.audio(10, "ten");
    d.audio(12, "twelve");
    d.audio(11, "eleven");
    d.audio(7, "older");  // older than the oldest queued once 10 played: dropped
    d.audio(1, "x", 1);
    d.finish();
    for (size_t i = 0; i < d.packets.size(); ++i) WQPMapReceive(map, &d.packets[i], 1, holder, 3, play, log);
    CHECK(played == std::vector<std::string>{"ten"});
    CHECK(map.playing());
    CHECK(map.size() == 2);
    CHECK(logged == std::vector<std::string>{"Shouldn't get here, opcode XCB_AUDIO_CREATE_STREAM sent via TCP "});
    // A single completion drains both waiting blocks, and with nothing left the map stops counting
    // as playing.
    WQPMapPlaybackFinished(map, play);
    CHECK(played == std::vector<std::string>{"ten", "eleven", "twelve"});
    CHECK_FALSE(map.playing());
    CHECK(map.empty());
}

TEST_CASE("every audio block of one datagram batch reaches the map") {
    WQPMap map;
    std::vector<std::string> played;
    auto play = [&](const WQPAudioBlock& b, void*) {
        played.emplace_back(reinterpret_cast<const char*>(b.bytes), b.length);
    };
    Datagram d;
    d.audio(10, "ten");
    d.audio(12, "twelve");
    d.audio(11, "eleven");
    d.finish();
    WQPMapReceive(map, d.packets.data(), d.packets.size(), std::make_shared<int>(0), 3, play, nullptr);
    CHECK(played == std::vector<std::string>{"ten"});
    CHECK(map.size() == 2);
    CHECK(map.playing());
}

TEST_CASE("audio map insertion rules") {
    WQPMap map;
    WQPAudioBlock b;
    map.insert(5, b);
    map.insert(3, b);  // older than the oldest: dropped
    map.insert(5, b);  // repeated
    map.insert(8, b);
    CHECK(map.size() == 2);
    // Zero is below the oldest block, 5, but is not dropped as 3 was: it clears 5 and 8 and
    // becomes the only block.
    map.insert(0, b);  // restarts the stream
    CHECK(map.size() == 1);
    int32_t s;
    REQUIRE(map.smallest(&s, &b));
    CHECK(s == 0);
    map.eraseUpTo(0);
    CHECK(map.empty());
}

TEST_CASE("short audio datagrams are skipped") {
    WQPMap map;
    std::string tiny("\x03\x01", 2);
    MorvoPacket p{129, 2, reinterpret_cast<const uint8_t*>(tiny.data()), nullptr};
    int plays = 0;
    // A threshold of 1 would let a single stored block start playback, so zero plays shows that
    // the two-byte payload, too short for its sequence number, was not stored.
    WQPMapReceive(
        map, &p, 1, nullptr, 1, [&](const WQPAudioBlock&, void*) { ++plays; }, nullptr);
    CHECK(map.empty());
    CHECK(plays == 0);
}

namespace {

// The sequence number a test block carries as its bytes.
int32_t SequenceOf(const WQPAudioBlock& block) {
    return std::stoi(std::string(reinterpret_cast<const char*>(block.bytes), block.length));
}

}  // namespace

TEST_CASE("a map that playback never empties keeps at most its bound and frees what it drops") {
    LogCapture log;
    WQPMap map;
    std::vector<int32_t> played;
    auto play = [&](const WQPAudioBlock& b, void*) { played.push_back(SequenceOf(b)); };
    const int32_t total = int32_t(WQPMap::kMaxBlocks) + 40;
    std::vector<std::weak_ptr<const void>> batches;  // one datagram batch per block
    Datagram d;
    for (int32_t s = 1; s <= total; ++s) d.audio(s, std::to_string(s));
    d.finish();
    for (int32_t s = 1; s <= total; ++s) {
        // The loop's own reference ends with each pass, so a batch whose weak pointer is still
        // live is one the map holds.
        auto holder = std::make_shared<int>(s);
        batches.push_back(holder);
        WQPMapReceive(map, &d.packets[size_t(s - 1)], 1, holder, 3, play, nullptr);
    }
    // Block 1 went to playback, which never reports back: the rest waits, within the bound.
    CHECK(played == std::vector<int32_t>{1});
    CHECK(map.playing());
    CHECK(map.size() == WQPMap::kMaxBlocks);
    int32_t oldest = 0;
    WQPAudioBlock block;
    REQUIRE(map.smallest(&oldest, &block));
    // Of the kMaxBlocks + 40 blocks, 1 was played and 2 to 40 were dropped from the old end, which
    // leaves 41 as the oldest and 40 batches expired.
    CHECK(oldest == total - int32_t(WQPMap::kMaxBlocks) + 1);
    block = WQPAudioBlock();
    int expired = 0;
    for (const auto& b : batches) expired += b.expired();
    CHECK(expired == total - int(WQPMap::kMaxBlocks));  // block 1's batch and the dropped ones
    int lines = 0;
    for (const std::string& line : log.lines()) lines += line.find("Audio map full") != std::string::npos;
    CHECK(lines == 1);  // one line for the run of drops

    // Once playback asks again, it gets every waiting block in order; a later overflow is logged again.
    WQPMapPlaybackFinished(map, play);
    CHECK(played.size() == WQPMap::kMaxBlocks + 1);
    CHECK(played.back() == total);
    CHECK_FALSE(map.playing());
    Datagram more;
    // Of these kMaxBlocks + 2 blocks the third starts playback and the first leaves the map;
    // kMaxBlocks + 1 remain to wait, one too many, so a new run of drops begins.
    for (int32_t s = total + 1; s <= total + int32_t(WQPMap::kMaxBlocks) + 2; ++s) more.audio(s, std::to_string(s));
    more.finish();
    for (const MorvoPacket& p : more.packets) WQPMapReceive(map, &p, 1, nullptr, 3, play, nullptr);
    lines = 0;
    for (const std::string& line : log.lines()) lines += line.find("Audio map full") != std::string::npos;
    CHECK(lines == 2);
}

TEST_CASE("a buffer size above the map's bound still starts playback") {
    WQPMap map;
    int plays = 0;
    Datagram d;
    for (int32_t s = 1; s <= int32_t(WQPMap::kMaxBlocks); ++s) d.audio(s, "x");
    d.finish();
    // The map cannot hold 100000 blocks, so a full map has to be enough to start playback, or the
    // stream would stay silent.
    WQPMapReceive(
        map, d.packets.data(), d.packets.size(), nullptr, 100000, [&](const WQPAudioBlock&, void*) { ++plays; },
        nullptr);
    CHECK(plays == 1);
    CHECK(map.playing());
}

TEST_CASE("each block is handed to playback once while completions run on another thread") {
    WQPMap map;
    std::mutex playedLock;
    std::vector<int32_t> played;
    auto play = [&](const WQPAudioBlock& b, void*) {
        std::lock_guard<std::mutex> g(playedLock);
        played.push_back(SequenceOf(b));
    };
    const int32_t total = 20000;
    Datagram d;
    for (int32_t s = 1; s <= total; ++s) d.audio(s, std::to_string(s));
    d.finish();
    std::atomic<bool> received{false};
    // The notifier's window: completions keep arriving while the datagram thread inserts.
    std::thread completions([&] {
        while (!received.load()) WQPMapPlaybackFinished(map, play);
    });
    for (size_t i = 0; i < d.packets.size(); ++i) WQPMapReceive(map, &d.packets[i], 1, nullptr, 2, play, nullptr);
    received.store(true);
    completions.join();
    // Blocks inserted after the other thread's last pass are still waiting; this call drains them.
    WQPMapPlaybackFinished(map, play);
    CHECK(map.empty());
    CHECK_FALSE(map.playing());
    // Equal sizes mean that no sequence number was handed over twice. How many of the 20000 were
    // played is left open, as the bound may drop some.
    const std::set<int32_t> distinct(played.begin(), played.end());
    CHECK(distinct.size() == played.size());
}
