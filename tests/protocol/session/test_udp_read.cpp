/*
 * Exercises the datagram channel of a session, from splitting received bytes into packets to
 * playing audio blocks in sequence. The batch tests feed ReceiveDatagramBatch from a lambda, while
 * the peer tests run a real DTLS server on this machine. In the audio tests, bytes written to the
 * server's standard input reach the client socket, and the read thread sorts their blocks into a
 * WQPMap and hands them to its play hook. The TLS context, the g_udp ports and buffer size, the
 * counters and the UI hooks are shared by the whole process, so tests set them before use or
 * measure differences.
 */
#include <catch2/catch.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../foundation/LogCapture.h"
#include "../../foundation/network/NetTestPeers.h"
#include "foundation/network/ZelTls.h"
#include "foundation/network/ZelUdpSocket.h"
#include "foundation/util/Statistics.h"
#include "protocol/Morvobatch.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/WQPBatchSteps.h"
#include "protocol/session/WQPReceiveThreads.h"
#include "protocol/session/ZelDispatcher.h"

namespace {

// The length takes one byte, and 0xff there introduces a four-byte length instead, so the payload
// must stay below 255 bytes. Packet(5, "abc") gives the five bytes 05 03 61 62 63.
std::string Packet(uint8_t op, const std::string& payload) {
    return std::string(1, char(op)) + std::string(1, char(payload.size())) + payload;
}

// An audio block of the datagram channel: sub-operation 3, sequence number, audio bytes.
std::string Audio(int32_t sequence, const std::string& bytes) {
    std::string p(1, char(3));
    // The number goes out low byte first, and the unsigned copy keeps the shifts free of sign
    // extension. Sequence 300 (0x12c) becomes 2c 01 00 00.
    const uint32_t s = uint32_t(sequence);
    for (int i = 0; i < 4; ++i) p.push_back(char((s >> (8 * i)) & 0xff));
    return Packet(129, p + bytes);
}

// Adds the current value and the stored ones under the statistics lock, counting NAN entries as
// nothing. An unknown counter gives NAN, which a caller must turn into zero before subtracting; in
// a plain comparison it simply fails the check.
double CounterTotal(const char* name) {
    std::unique_lock<std::shared_mutex> guard(StatisticsLock());
    const CounterRecord* c = ClientStatistics().find(name);
    if (!c) return NAN;
    double total = std::isnan(c->current) ? 0 : c->current;
    for (double v : c->second)
        if (!std::isnan(v)) total += v;
    return total;
}

// The test root is the only trusted authority.
void TrustRoot(const TestCerts& certs) {
    // The order matters: OpenSSL takes these variables when the default trust paths are loaded, so
    // a context built earlier would keep its old authorities. The folder that does not exist keeps
    // the system's certificates out.
    ShutdownTlsContext();
    setenv("SSL_CERT_FILE", certs.rootCert.c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);
    InitTlsContext(nullptr);
}

// The client's datagram channel to a DTLS server that the test root makes trusted; the test
// sends through the server's standard input.
struct AudioChannel {
    // The trust root and the buffer size are set first, then the server starts because its port is
    // known only afterwards, and the socket comes last, when both ports are in the globals.
    AudioChannel() : certs(dir) {
        TrustRoot(certs);
        g_udpBufferSize = 64 * 1024;
        server.reset(new TlsServer(dir, certs.serverCert, certs.serverKey, "", {}, true));
        g_udpServerPort = static_cast<uint16_t>(server->port);
        g_udpLocalPort = static_cast<uint16_t>(FreePort(true));
        udp.reset(new ZelUdpSocket(SocketAddress("localhost", 5510), "127.0.0.1", 5));
        REQUIRE(udp->usable());
        REQUIRE(udp->sendDatagram("hello\n", 6) == 6);  // the server reads its input once it has a peer
    }
    // Client, server and context are taken down by hand in this order, because the members would
    // otherwise be destroyed only after this body had already shut the TLS context down.
    ~AudioChannel() {
        udp.reset();
        server.reset();
        ShutdownTlsContext();
    }
    // Declared before certs, which is built from it and so must also be destroyed before it.
    TempFolder dir;
    TestCerts certs;
    std::unique_ptr<TlsServer> server;
    std::unique_ptr<ZelUdpSocket> udp;
};

// Waits up to five seconds for `done`.
template <typename F>
bool WaitFor(F done) {
    // 100 rounds of 50 ms make the five seconds; the call after the loop still catches a condition
    // met during the last sleep. `done` runs many times, so it must be repeatable.
    for (int i = 0; i < 100; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

}  // namespace

TEST_CASE("a datagram batch holds the whole packets of what arrived, nothing is carried", "[udp]") {
    struct Case {
        const char* what;
        std::vector<std::string> records;  // one per read; the reads end after them
        std::vector<int> opcodes;          // empty: no batch
        uint32_t counted;                  // bytes reported to the counters
    };
    // The sizes are 5, 4 and 42 bytes. The case that drops a tail therefore counts 5 + 5 = 10
    // bytes although its batch holds just the 5-byte packet: the counter follows what was read,
    // not what was kept.
    const std::string a = Packet(5, "abc"), b = Packet(6, "de"), c = Packet(7, std::string(40, 'x'));
    const std::vector<Case> cases = {
        {"two packets in one record", {a + b}, {5, 6}, uint32_t(a.size() + b.size())},
        {"a packet completed by the next record", {c.substr(0, 10), c.substr(10)}, {7}, uint32_t(c.size())},
        {"a header cut inside the first record",
         {c.substr(0, 1), c.substr(1) + a},
         {7, 5},
         uint32_t(c.size() + a.size())},
        {"the bytes after the last whole packet are dropped", {a + c.substr(0, 5)}, {5}, uint32_t(a.size() + 5)},
        {"the channel ends before a whole packet", {c.substr(0, 10)}, {}, 10},
        {"the channel ends at once", {}, {}, 0},
        {"a broken packet stream", {std::string("\x05\xff\xff\xff\xff\xff", 6)}, {}, 6},
    };
    for (const Case& k : cases) {
        SECTION(k.what) {
            std::deque<std::string> records(k.records.begin(), k.records.end());
            uint32_t counted = 0;
            Morvobatch* batch = ReceiveDatagramBatch(
                [&](uint8_t* into, uint32_t room) -> int32_t {
                    if (records.empty()) return 0;
                    // A copy, since a reference to the front would dangle after the pop.
                    const std::string r = records.front();
                    records.pop_front();
                    REQUIRE(r.size() <= room);
                    memcpy(into, r.data(), r.size());
                    return int32_t(r.size());
                },
                [&](uint32_t n) { counted += n; });
            CHECK(counted == k.counted);
            if (k.opcodes.empty()) {
                CHECK(batch == nullptr);
            } else {
                // The caller owns the returned batch and has to destroy it; a null result leaves
                // nothing to free.
                REQUIRE(batch != nullptr);
                std::vector<int> ops;
                for (const MorvoPacket& p : batch->packets) ops.push_back(p.opcode);
                CHECK(ops == k.opcodes);
                DestroyBatch(batch);
            }
        }
    }
}

TEST_CASE("a datagram record filling the buffer without a whole packet ends the read", "[udp]") {
    int reads = 0;
    // After 0xff the length is 00 00 02 00, low byte first: 0x20000, or 131072 bytes. With its
    // 6-byte header the packet needs 131078 bytes, more than the buffer holds.
    const std::string header("\x07\xff\x00\x00\x02\x00", 6);  // a 128 KiB payload
    Morvobatch* batch = ReceiveDatagramBatch(
        [&](uint8_t* into, uint32_t room) -> int32_t {
            ++reads;
            // Turns a reader that would ask for more forever into a wrong count instead of a hang.
            if (reads > 4) return 0;
            if (reads == 1) {
                memcpy(into, header.data(), header.size());
                return int32_t(header.size());
            }
            memset(into, 'x', room);
            return int32_t(room);
        },
        nullptr);
    CHECK(batch == nullptr);
    // The first read brings the header and the second fills the remaining room; a third would have
    // no room to read into.
    CHECK(reads == 2);
}

TEST_CASE("the Read UDP thread reorders audio from a DTLS server and plays it", "[udp][peer]") {
    AudioChannel channel;
    ZelUdpSocket& udp = *channel.udp;
    TlsServer& server = *channel.server;
    const double before = CounterTotal("bytes received in map");
    // The counter may not exist yet, and NAN would spoil the difference taken below.
    const double mapBefore = std::isnan(before) ? 0 : before;
    WQPMap map;
    std::mutex playedLock;
    std::vector<std::string> played;
    // Static because the log hook's lambda captures nothing and so can reach only such variables.
    static std::mutex logLock;
    static std::vector<std::string> logged;
    DesktopUiHooks hooks;
    hooks.clientLog = [](const char* text) {
        std::lock_guard<std::mutex> g(logLock);
        logged.push_back(text);
    };
    SetDesktopUiHooks(hooks);
    {
        // The inner scope ends the thread before the map and `played` are used again without a
        // lock.
        WQPReadThreadUDP thread(&udp, &map, nullptr);
        thread.play = [&](const WQPAudioBlock& block, void*) {
            std::lock_guard<std::mutex> g(playedLock);
            played.emplace_back(reinterpret_cast<const char*>(block.bytes), block.length);
        };
        thread.start();
        // A stream message that belongs on the session socket goes to the session log.
        const std::string sent = Packet(129, std::string(1, '\x01')) + Audio(10, "ten") + Audio(12, "twelve") +
                                 Audio(11, "eleven");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The four packets have 3, 10, 13 and 13 bytes, 39 together, which is the exact growth
        // expected of the first counter below.
        server.process->writeStdin(sent);
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard<std::mutex> g(playedLock);
                if (!played.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        {
            std::lock_guard<std::mutex> g(playedLock);
            // Block 10 plays at once. Blocks 12 and 11 have to wait in the map, because nobody has
            // reported the end of block 10 yet.
            CHECK(played == std::vector<std::string>{"ten"});
        }
        CHECK(map.size() == 2);
        CHECK(map.playing());
        {
            std::lock_guard<std::mutex> g(logLock);
            CHECK(logged ==
                  std::vector<std::string>{"Shouldn't get here, opcode XCB_AUDIO_CREATE_STREAM sent via TCP "});
        }
        CHECK(CounterTotal("bytes received in map") - mapBefore == double(sent.size()));
        // No earlier value is subtracted here, so other tests may have added to the counter and
        // the check is a lower bound.
        CHECK(CounterTotal("bytes received in map - via UDP") >= double(sent.size()));

        const auto start = std::chrono::steady_clock::now();
        thread.stop();
        CHECK(thread.waitFinished(3000));
        // The server sends nothing more, so a quick end shows that the stop interrupts a waiting
        // read.
        CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(2));
        CHECK(udp.socket == 0);  // the stop closed the socket
    }
    // The completion of block 10 plays the rest in order.
    WQPMapPlaybackFinished(map, [&](const WQPAudioBlock& block, void*) {
        played.emplace_back(reinterpret_cast<const char*>(block.bytes), block.length);
    });
    // One completion call drains the map by sequence number: 11 comes before 12 although it
    // arrived later, and with nothing left the map no longer counts as playing.
    CHECK(played == std::vector<std::string>{"ten", "eleven", "twelve"});
    CHECK_FALSE(map.playing());
    // The hooks outlive this test, so the defaults are put back.
    SetDesktopUiHooks(DesktopUiHooks{});
}

TEST_CASE("the dispatcher keeps a verified datagram channel only", "[udp][peer]") {
    TempFolder dir;
    TestCerts certs(dir);
    TrustRoot(certs);
    struct Case {
        const char* what;
        std::string cert, key;
        bool kept;
    };
    // The two cases differ only in the certificate the server shows; the stranger's does not lead
    // to the trusted root, so the dispatcher must end up without a socket.
    for (const Case& k : {Case{"verified", certs.serverCert, certs.serverKey, true},
                          Case{"unverified", certs.strangerCert, certs.strangerKey, false}}) {
        SECTION(k.what) {
            TlsServer server(dir, k.cert, k.key, "", {}, true);
            g_udpServerPort = static_cast<uint16_t>(server.port);
            g_udpLocalPort = static_cast<uint16_t>(FreePort(true));
            ZelDispatcher dispatcher(nullptr, nullptr);
            dispatcher.connInfo = WQConnInfo("localhost", 5510);
            dispatcher.connectUdp();
            CHECK((dispatcher.udpSocket != nullptr) == k.kept);
            if (dispatcher.udpSocket) CHECK(dispatcher.udpSocket->usable());
            // Checked in both cases: the size is 4 MiB even when the channel was refused.
            CHECK(g_udpBufferSize.load() == 4096 * 1024);
        }
    }
    ShutdownTlsContext();
}

TEST_CASE("the Read UDP thread keeps the audio map within its bound whatever playback does", "[udp][peer]") {
    AudioChannel channel;
    LogCapture log;
    WQPMap map;
    std::mutex playedLock;
    std::vector<std::string> played;
    // Declared after the map and the list its hook writes to, so it is destroyed before them.
    WQPReadThreadUDP thread(channel.udp.get(), &map, nullptr);
    thread.play = [&](const WQPAudioBlock& block, void*) {
        std::lock_guard<std::mutex> g(playedLock);
        played.emplace_back(reinterpret_cast<const char*>(block.bytes), block.length);
    };
    // Hands out a copy made under the lock, so the checks never look at a list that is still
    // growing.
    auto playedCopy = [&] {
        std::lock_guard<std::mutex> g(playedLock);
        return played;
    };
    const int total = int(WQPMap::kMaxBlocks) + 30;
    auto send = [&](int from, int to) {
        std::string records;
        for (int s = from; s <= to; ++s) records += Audio(s, std::to_string(s));
        channel.server->process->writeStdin(records);
    };
    thread.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    SECTION("playback never reports back: the oldest blocks are dropped, once logged") {
        send(1, total);
        // Block 1 plays at once and its end is never reported, so blocks 2 to kMaxBlocks + 30
        // queue up, 29 more than fit. Blocks 2 to 30 are dropped and 31 becomes the oldest, which
        // is total - kMaxBlocks + 1.
        REQUIRE(WaitFor([&] {
            int32_t oldest = 0;
            WQPAudioBlock b;
            return map.smallest(&oldest, &b) && oldest == total - int(WQPMap::kMaxBlocks) + 1;
        }));
        CHECK(map.size() == WQPMap::kMaxBlocks);
        CHECK(playedCopy() == std::vector<std::string>{"1"});
        int lines = 0;
        for (const std::string& line : log.lines())
            lines += line.find("Audio map full (" + std::to_string(WQPMap::kMaxBlocks) + " blocks)") !=
                     std::string::npos;
        // 29 blocks were dropped, yet the message may appear just once.
        CHECK(lines == 1);
    }
    SECTION("completions on the notifier's side while blocks arrive: each block plays once") {
        // Completions are reported without pause, also while the map is empty, so they race with
        // the read thread over who starts the next block.
        std::atomic<bool> done{false};
        std::thread completions([&] {
            while (!done.load()) WQPMapPlaybackFinished(map, thread.play);
        });
        // One record per batch: the next is sent once the last one's blocks have played, so the
        // server never cuts a packet between two records.
        const int batches = 20;
        // A failure is kept in a flag and checked after the join: a REQUIRE in the loop would
        // throw past a joinable std::thread, which ends the process.
        bool all = true;
        for (int b = 0; b < batches && all; ++b) {
            send(b * 50 + 1, b * 50 + 50);
            all = WaitFor([&] { return playedCopy().size() >= size_t(b * 50 + 50); });
        }
        done.store(true);
        completions.join();
        const std::vector<std::string> got = playedCopy();
        CHECK(all);
        CHECK(got.size() == size_t(batches * 50));
        // A set drops duplicates, so equal sizes mean that none of the 20 * 50 = 1000 blocks
        // played twice.
        CHECK(std::set<std::string>(got.begin(), got.end()).size() == got.size());
        CHECK(map.empty());
    }
    thread.stop();
    // Both sections end here, waiting for the thread before the channel and the map go away.
    CHECK(thread.waitFinished(3000));
}
