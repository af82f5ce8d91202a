#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include "protocol/MorvoPacket.h"
#include "protocol/session/WQPMap.h"

namespace {

struct Datagram {
    std::vector<std::string> payloads;
    std::vector<MorvoPacket> packets;
    void audio(int32_t sequence, const std::string& bytes, uint8_t sub = 3) {
        std::string p(1, char(sub));
        for (int i = 0; i < 4; ++i)
            p.push_back(char(uint32_t(sequence) >> (8 * i)));
        payloads.push_back(p + bytes);
    }
    void finish() {
        for (const std::string& p : payloads)
            packets.push_back(MorvoPacket{129, uint32_t(p.size()), reinterpret_cast<const uint8_t*>(p.data()), nullptr});
    }
};

}  // namespace

TEST_CASE("audio blocks are reordered and played once enough are buffered") {
    WQPMap map;
    std::vector<std::string> played;
    auto play = [&](const WQPAudioBlock& b, void*) { played.emplace_back(reinterpret_cast<const char*>(b.bytes), b.length); };
    std::vector<std::string> logged;
    auto log = [&](const char* t) { logged.push_back(t); };
    auto holder = std::make_shared<int>(0);
    Datagram d;
    d.audio(10, "ten");
    d.audio(12, "twelve");
    d.audio(11, "eleven");
    d.audio(7, "older");  // older than the oldest queued once 10 played: dropped
    d.audio(1, "x", 1);
    d.finish();
    for (size_t i = 0; i < d.packets.size(); ++i)
        WQPMapReceive(map, &d.packets[i], 1, holder, 3, play, log);
    CHECK(played == std::vector<std::string>{"ten"});
    CHECK(map.playing);
    CHECK(map.size() == 2);
    CHECK(logged == std::vector<std::string>{"Shouldn't get here, opcode XCB_AUDIO_CREATE_STREAM sent via TCP "});
    WQPMapPlaybackFinished(map, play);
    CHECK(played == std::vector<std::string>{"ten", "eleven", "twelve"});
    CHECK_FALSE(map.playing);
    CHECK(map.empty());
}

TEST_CASE("every audio block of one datagram batch reaches the map") {
    WQPMap map;
    std::vector<std::string> played;
    auto play = [&](const WQPAudioBlock& b, void*) { played.emplace_back(reinterpret_cast<const char*>(b.bytes), b.length); };
    Datagram d;
    d.audio(10, "ten");
    d.audio(12, "twelve");
    d.audio(11, "eleven");
    d.finish();
    WQPMapReceive(map, d.packets.data(), d.packets.size(), std::make_shared<int>(0), 3, play, nullptr);
    CHECK(played == std::vector<std::string>{"ten"});
    CHECK(map.size() == 2);
    CHECK(map.playing);
}

TEST_CASE("audio map insertion rules") {
    WQPMap map;
    WQPAudioBlock b;
    map.insert(5, b);
    map.insert(3, b);  // older than the oldest: dropped
    map.insert(5, b);  // repeated
    map.insert(8, b);
    CHECK(map.size() == 2);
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
    WQPMapReceive(map, &p, 1, nullptr, 1, [&](const WQPAudioBlock&, void*) { ++plays; }, nullptr);
    CHECK(map.empty());
    CHECK(plays == 0);
}
