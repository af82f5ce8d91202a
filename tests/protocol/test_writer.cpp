/*
 * Tests the request writer from its senders through the queue to the socket. Senders build
 * requests and push them; the write loop pops them, serialises them into a buffer and flushes it,
 * until a null request, the last request, a stop or an error ends it. Tests of the loop fill the
 * queue first and then run the loop on a thread, while tests of senders leave the loop out and
 * drain the queue by hand. The current writer, the sharing mode, the settings and the platform
 * hooks are global, so the cases that change them put them back.
 */
#include <catch2/catch.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../foundation/LogCapture.h"
#include "CaptureStream.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/SessionServices.h"
#include "foundation/util/ZelException.h"

namespace {

constexpr uint8_t M = 0x91;

// Records what the writer reports. It does not override writeConnectionFailed, so connection
// errors arrive through ioError as text.
struct Owner : WQPEventNotifierOwner {
    void ioError(const char* text) override { errors.push_back(text); }
    void inputPressed(int32_t code, int32_t, int32_t) override { pressed.push_back(code); }
    void inputReleased(int32_t code, int32_t, int32_t) override { released.push_back(code); }
    std::vector<std::string> errors;
    std::vector<int32_t> pressed, released;
};

// Fails every write after the first `okWrites`.
struct FailingStream : CaptureStream {
    // With the default of 0 the very first write fails.
    int okWrites = 0;
    using CaptureStream::write;
    void write(const void* b, uint32_t n) override {
        // Thrown as a pointer to a heap object, so whoever handles it last has to delete it, as
        // SessionOwner does further down.
        if (okWrites-- <= 0) throw new LibraryException(5, "host:5510", __FILE__, __LINE__);
        CaptureStream::write(b, n);
    }
};

std::string Serialise(WQPClientRequest& r) {
    CaptureStream c;
    ZelDataOutputStream out(&c);
    r.write(&out);
    return ToHex(c.bytes);
}

// Takes everything queued (the Write thread is not running) as hex, one entry per request.
std::vector<std::string> Drain(WQPRequestWriter& w) {
    std::vector<std::string> out;
    // The count is checked first because pop would wait on an empty queue. Draining has to come
    // before the queue is closed, since a closed queue refuses to give out what it still holds.
    while (w.queue()->count() > 0) {
        WQPClientRequest* r = nullptr;
        REQUIRE(w.queue()->pop(r));
        out.push_back(r ? Serialise(*r) : "null");
        delete r;
    }
    return out;
}

// Returns when the loop has ended. Something that ends it must already be queued, or the first
// write must fail; otherwise the join waits forever.
void RunLoop(WQPRequestWriter& w) {
    std::thread t([&] { w.writeLoop(nullptr, nullptr); });
    t.join();
}

// Makes a writer the current one, which the static senders look up, and clears it again when the
// scope ends, also when a REQUIRE throws. Declared after the writer, it is destroyed first, so no
// pointer to a dead writer remains.
struct AsCurrent {
    explicit AsCurrent(WQPRequestWriter* w) { WQPRequestWriter::setCurrent(w); }
    ~AsCurrent() { WQPRequestWriter::setCurrent(nullptr); }
};

}  // namespace

TEST_CASE("the Write thread packs requests into full buffers and flushes when idle", "[writer]") {
    CaptureStream socket;
    Owner owner;
    WQPRequestWriter w(&socket, &owner, M, 0);
    // 4 bytes of header, 4 of count and 32 of text. A 1400-byte buffer therefore takes exactly 35
    // requests.
    const std::string line(32, 'x');  // each request 40 bytes
    // Together with the two pushes below this makes 152 entries, which fits the ring of 200; more
    // than that would block here, as nothing pops yet.
    for (int i = 0; i < 150; ++i) w.push(new XMorvoClientLog(M, line.c_str()));
    w.push(new XMorvoReq(M, 16, 0x1F3));
    w.push(nullptr);
    RunLoop(w);
    // 150 * 40 + 8. Four full buffers carry 140 requests, and the last write holds the other 10
    // plus the short one: 408 bytes.
    REQUIRE(socket.bytes.size() == 6008);
    // 1400-byte writes while the queue held more, then the rest when it ran empty.
    CHECK(socket.writes == std::vector<uint32_t>{1400, 1400, 1400, 1400, 408});
    CHECK(socket.flushedAt == std::vector<size_t>{1400, 2800, 4200, 5600, 6008});
    CHECK(Hex("91 26 02 00 10 00 F3 01") == std::vector<uint8_t>(socket.bytes.end() - 8, socket.bytes.end()));
    CHECK(w.queue()->closed());
    CHECK(owner.errors.empty());
}

// Counts flushes for a thread that watches from outside.
struct WatchedStream : CaptureStream {
    // Atomic because the test thread polls it while the loop runs. It is raised after the base
    // class has recorded the flush; the plain vectors are read after the join.
    std::atomic<int> seen{0};
    void flush() override {
        CaptureStream::flush();
        ++seen;
    }
};

TEST_CASE("a request that finds the queue empty behind it is sent at once", "[writer]") {
    WatchedStream socket;
    WQPRequestWriter w(&socket, nullptr, M, 0);
    std::thread t([&] { w.writeLoop(nullptr, nullptr); });
    w.push(new WQPClientRequest(M, kMorvoPlainKeepAlive));
    // Waits up to five seconds for the flush. No null request is queued yet, so the flush cannot
    // come from the loop's ending.
    for (int i = 0; i < 500 && socket.seen == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CHECK(socket.seen == 1);  // the Write thread waits in the queue, its request already sent
    w.push(nullptr);
    t.join();
    REQUIRE_FALSE(socket.flushedAt.empty());
    CHECK(socket.flushedAt[0] == 4);
    CHECK(ToHex(socket.bytes) == "91 4F 01 00");
}

TEST_CASE("the last request of the session ends the Write thread after it is sent", "[writer]") {
    CaptureStream socket;
    WQPRequestWriter w(&socket, nullptr, M, 0);
    w.push(new XMorvoReq(M, 16, 1));
    // Ends the loop without a null request, so the one behind it stays in the queue and is freed
    // with the writer.
    w.push(new XMorvoReq(M, kMorvoReqLastRequest, 0));
    w.push(new XMorvoReq(M, 16, 2));
    RunLoop(w);
    CHECK(WQPLastRequestSent);
    // Both taken requests reach the socket although the queue was not empty; the third never.
    CHECK(ToHex(socket.bytes) == "91 26 02 00 10 00 01 00 91 26 02 00 02 00 00 00");
    CHECK(w.queue()->closed());
    CHECK_FALSE(w.push(new XMorvoReq(M, 16, 3)));  // refused and freed
    // Constructing a writer clears the global flag. Without that, a second connection would start
    // out looking finished.
    WQPRequestWriter next(&socket, nullptr, M, 0);
    CHECK_FALSE(WQPLastRequestSent);  // a new connection starts over
}

TEST_CASE("the closing plain requests are flushed and marked", "[writer]") {
    for (uint8_t minor : {kMorvoPlainEndSession, kMorvoPlainEndSession2}) {
        CaptureStream socket;
        WQPRequestWriter w(&socket, nullptr, M, 0);
        w.push(new WQPClientRequest(M, minor));
        // Keeps the queue from being empty behind the closing request. The flush at 4 bytes is
        // then due to that request and not to the loop running idle.
        w.push(new XMorvoReq(M, 16, 1));
        w.push(nullptr);
        CHECK_FALSE(w.flushed());
        RunLoop(w);
        CHECK(w.flushed());
        REQUIRE_FALSE(socket.flushedAt.empty());
        CHECK(socket.flushedAt[0] == 4);
        // 4 + 8 bytes: unlike the last request, these do not end the loop, and what follows them
        // is still sent.
        CHECK(socket.bytes.size() == 12);
    }
}

TEST_CASE("a write error ends the thread, closes the queue and reaches the owner", "[writer]") {
    SECTION("reported") {
        FailingStream socket;
        Owner owner;
        WQPRequestWriter w(&socket, &owner, M, 0);
        w.push(new WQPClientRequest(M, kMorvoPlainKeepAlive));
        // A second request, to show that the failure is reported once and the loop does not go on
        // to try again.
        w.push(new WQPClientRequest(M, kMorvoPlainKeepAlive));
        // No null request is needed here, as the error ends the loop.
        RunLoop(w);
        REQUIRE(owner.errors.size() == 1);
        CHECK(owner.errors[0] == "host:5510");
        CHECK(w.queue()->closed());
        CHECK_FALSE(w.push(new WQPClientRequest(M, kMorvoPlainKeepAlive)));
    }
    SECTION("handed to an owner that handles connection failures itself") {
        struct SessionOwner : Owner {
            // Receives the exception object itself and becomes its owner, hence the delete. An
            // owner that overrides this gets no ioError call for the same failure.
            void writeConnectionFailed(LibraryException* e) override {
                codes.push_back(e->code());
                delete e;
            }
            std::vector<int32_t> codes;
        };
        FailingStream socket;
        SessionOwner owner;
        WQPRequestWriter w(&socket, &owner, M, 0);
        w.push(new WQPClientRequest(M, kMorvoPlainKeepAlive));
        RunLoop(w);
        CHECK(owner.codes == std::vector<int32_t>{5});
        CHECK(owner.errors.empty());
        CHECK(w.queue()->closed());
    }
    SECTION("not reported while stopping") {
        FailingStream socket;
        Owner owner;
        WQPRequestWriter w(&socket, &owner, M, 0);
        w.push(new WQPClientRequest(M, kMorvoPlainKeepAlive));
        // The second argument is asked whether the thread is being stopped. With a yes the owner
        // hears nothing, but the queue is still closed, so producers cannot stay blocked on it.
        std::thread t([&] { w.writeLoop(nullptr, [] { return true; }); });
        t.join();
        CHECK(owner.errors.empty());
        CHECK(w.queue()->closed());
    }
}

TEST_CASE("a failure of the application while writing reaches the owner", "[writer]") {
    struct Refusing : WQPClientRequest {
        Refusing() : WQPClientRequest(M, 99) {}
        // Thrown by value, unlike the stream's exception, which is a pointer, so the loop has to
        // catch both forms. Nothing is written before the throw, and the request queued behind is
        // not sent either.
        void write(ZelDataOutputStream*) override { throw ZelException("cannot write", 0); }
    };
    CaptureStream socket;
    Owner owner;
    WQPRequestWriter w(&socket, &owner, M, 0);
    w.push(new Refusing);
    w.push(new WQPClientRequest(M, kMorvoPlainKeepAlive));
    RunLoop(w);
    CHECK(owner.errors == std::vector<std::string>{"cannot write"});
    CHECK(w.queue()->closed());
    CHECK(socket.bytes.empty());
}

TEST_CASE("a request too long for its header is dropped, the stream stays framed", "[writer]") {
    CaptureStream socket;
    WQPRequestWriter w(&socket, nullptr, M, 0);
    // The data alone takes 65536 units, one more than a 16-bit length can hold, even before the
    // fields are added.
    uint32_t n = 65536 * 4;
    uint8_t* big = static_cast<uint8_t*>(calloc(n, 1));
    // The sender takes the block over and sets the caller's pointer to null, although the request
    // is dropped later when the loop tries to write it. The keep-alive behind it still arrives
    // whole, so this error, unlike the others, does not end the loop.
    w.sendDeviceRedirectDataRaw(1, n, big);
    CHECK(big == nullptr);
    w.push(new WQPClientRequest(M, kMorvoPlainKeepAlive));
    w.push(nullptr);
    RunLoop(w);
    CHECK(ToHex(socket.bytes) == "91 4F 01 00");
}

// Button requests have a minor opcode per button: 18 + button when pressed, 23 + button when
// released. Button 5 pressed is 0x17, button 4 released is 0x1B.
TEST_CASE("mouse buttons fold wheel buttons and follow the desktop mode", "[writer]") {
    // Starts from an empty settings store, so that nothing loaded by another case decides how
    // wheel buttons are handled. Catch2 runs this setup again for each section, which gives every
    // section a fresh writer and owner.
    SettingsStoreReplace(nullptr);
    Owner owner;
    CaptureStream socket;
    WQPRequestWriter w(&socket, &owner, M, 0);
    AsCurrent current(&w);
    SharingMode = 0;

    SECTION("button 7 becomes a fold and button 5") {
        // 7 - 2 * 1 = 5: the fold count 1 goes out first, then the press of button 5. The owner is
        // told the original number.
        WQPRequestWriter::sendButtonPress(7, 1, 2);
        CHECK(Drain(w) == std::vector<std::string>{"91 26 02 00 0B 00 01 00", "91 17 02 00 01 00 02 00"});
        CHECK(owner.pressed == std::vector<int32_t>{7});
    }
    SECTION("button 9 becomes a fold and button 5") {
        // 9 - 2 * 2 = 5, so the fold count is 2.
        WQPRequestWriter::sendButtonPress(9, 3, 4);
        CHECK(Drain(w) == std::vector<std::string>{"91 26 02 00 0B 00 02 00", "91 17 02 00 03 00 04 00"});
    }
    SECTION("a wheel button still down is released before the next press") {
        WQPRequestWriter::sendButtonPress(4, 0, 0);
        // The release of button 4 goes out at the new position 7, 8, not at 0, 0 where it was
        // pressed.
        WQPRequestWriter::sendButtonPress(5, 7, 8);
        CHECK(Drain(w) == std::vector<std::string>{"91 16 02 00 00 00 00 00", "91 1B 02 00 07 00 08 00",
                                                   "91 17 02 00 07 00 08 00"});
        CHECK_FALSE(w.buttonMarked(4));
        CHECK(w.buttonMarked(5));
    }
    SECTION("release folds too") {
        // 6 - 2 = 4. No press came before, and the release is sent all the same.
        w.sendButtonRelease(6, 1, 1);
        CHECK(Drain(w) == std::vector<std::string>{"91 26 02 00 0B 00 01 00", "91 1B 02 00 01 00 01 00"});
        CHECK(owner.released == std::vector<int32_t>{6});
    }
    SECTION("mode 2 sends nothing but the owner still hears of it") {
        // The mode is checked for mouse moves, buttons and keys alike; a key is reported to the
        // owner by its scan code, here 30.
        SharingMode = 2;
        WQPRequestWriter::sendButtonPress(1, 0, 0);
        WQPRequestWriter::sendMouseMove(5, 5);
        w.sendKeyPress(30, 1, false);
        CHECK(Drain(w).empty());
        CHECK(owner.pressed == std::vector<int32_t>{1, 30});
        SharingMode = 0;
    }
    SECTION("a left button released behind our back is released before the move") {
        WQPRequestWriter::sendButtonPress(1, 10, 20);
        WQPRequestWriter::sendMouseMove(11, 21);
        WQPPlatformHooks platform;
        // Stands for a platform that sees the left button up while the writer still has it marked
        // as down.
        platform.leftButtonDown = [] { return false; };
        SetWQPPlatformHooks(platform);
        // The release is placed at the last position sent, 11, 21, and goes out ahead of the move
        // to 12, 22. In the other order the server would see a drag to the new position.
        WQPRequestWriter::sendMouseMove(12, 22);
        // Default hooks again, so that later moves in this or another case do not use the lambda
        // above.
        SetWQPPlatformHooks(WQPPlatformHooks());
        CHECK(Drain(w) == std::vector<std::string>{"91 13 02 00 0A 00 14 00", "91 09 02 00 0B 00 15 00",
                                                   "91 18 02 00 0B 00 15 00", "91 09 02 00 0C 00 16 00"});
        CHECK_FALSE(w.buttonMarked(1));
        // The release the input state sends later is not sent again; the next press and release are.
        w.sendButtonRelease(1, 12, 22);
        CHECK(Drain(w).empty());
        // Told once, by the real release; the one made up for the move did not reach the owner.
        CHECK(owner.released == std::vector<int32_t>{1});
        WQPRequestWriter::sendButtonPress(1, 13, 23);
        w.sendButtonRelease(1, 13, 23);
        CHECK(Drain(w) == std::vector<std::string>{"91 13 02 00 0D 00 17 00", "91 18 02 00 0D 00 17 00"});
    }
}

TEST_CASE("with MouseWheelHandling1 2 buttons 6 and 7 send no button request", "[writer]") {
    // Unfolded, their minor opcodes (24, 25 pressed; 29, 30 released) belong to other requests.
    const char* settings = "{\"MouseWheelHandling1\": 2}";
    REQUIRE(SettingsStoreReplaceJson(settings, strlen(settings)));
    Owner owner;
    // A null stream is enough here: requests are taken from the queue and nothing runs the write
    // loop.
    WQPRequestWriter w(nullptr, &owner, M, 0);
    AsCurrent current(&w);
    SharingMode = 0;
    struct Case {
        int button;
        std::vector<std::string> press, release;
    };
    // Buttons 6 and 7 send just the 0C request when pressed and nothing when released. Button 8
    // sends it too and is then folded by two steps to button 4, giving 18 + 4 = 0x16 for the press
    // and 23 + 4 = 0x1B for the release.
    const std::vector<Case> cases = {
        {6, {"91 26 02 00 0C 00 01 00"}, {}},
        {7, {"91 26 02 00 0C 00 01 00"}, {}},
        {8,
         {"91 26 02 00 0C 00 01 00", "91 26 02 00 0B 00 02 00", "91 16 02 00 01 00 02 00"},
         {"91 26 02 00 0B 00 02 00", "91 1B 02 00 01 00 02 00"}},
    };
    for (const Case& k : cases) {
        INFO("button " << k.button);
        WQPRequestWriter::sendButtonPress(k.button, 1, 2);
        CHECK(Drain(w) == k.press);
        w.sendButtonRelease(k.button, 1, 2);
        CHECK(Drain(w) == k.release);
    }
    // The owner hears of the buttons under their original numbers, also where no button request
    // was sent.
    CHECK(owner.pressed == std::vector<int32_t>{6, 7, 8});
    CHECK(owner.released == std::vector<int32_t>{6, 7, 8});
    SettingsStoreReplace(nullptr);
}

TEST_CASE("keys: SwapAltKeys exchanges the two Alt scan codes", "[writer]") {
    const char* swap = "{\"SwapAltKeys\": 1}";
    REQUIRE(SettingsStoreReplaceJson(swap, strlen(swap)));
    WQPRequestWriter w(nullptr, nullptr, M, 0);
    // Keys are still sent in mode 3. These senders are called on the writer itself, so no current
    // writer is set.
    SharingMode = 3;
    // 56 is 0x38 and 312 is 0x138. The press of 56 goes out as 0x138, the release of 312 as 0x38,
    // and 30, which is no Alt key, passes through unchanged.
    w.sendKeyPress(56, 2, true);
    w.sendKeyRelease(312);
    w.sendKeyRelease(30);
    CHECK(Drain(w) == std::vector<std::string>{"91 2B 03 00 38 01 01 00 02 00 00 00", "91 2C 02 00 38 00 00 00",
                                               "91 2C 02 00 1E 00 00 00"});
    SettingsStoreReplace(nullptr);
    SharingMode = 0;
}

TEST_CASE("paste and IME text travel in chunks of at most 65527 bytes", "[writer]") {
    WQPRequestWriter w(nullptr, nullptr, M, 0);
    AsCurrent current(&w);
    // A fixed seed gives the same bytes on every run. They have to be noise, because repetitive
    // data would be compressed and the chunk sizes below would no longer hold.
    std::mt19937 rng(7);
    std::vector<uint8_t> noise(65528);
    for (auto& b : noise) b = uint8_t(rng());
    // Empties the queue and notes the flags and size of each chunk for both kinds of request. A
    // size fits 16 bits because chunks stay below 65536 bytes.
    auto chunks = [&](std::vector<std::pair<uint8_t, uint16_t>>& seen) {
        while (w.queue()->count() > 0) {
            WQPClientRequest* r = nullptr;
            w.queue()->pop(r);
            if (auto* p = dynamic_cast<XMorvoPaste*>(r)) seen.push_back({p->flags, uint16_t(p->data.size())});
            if (auto* s = dynamic_cast<XMorvoIMEString*>(r))
                seen.push_back({uint8_t(s->lastChunk), uint16_t(s->text.size())});
            delete r;
        }
    };
    std::vector<std::pair<uint8_t, uint16_t>> seen;
    w.sendPaste(noise.data(), 65527, 1);  // incompressible: sent as it is
    chunks(seen);
    CHECK(seen == std::vector<std::pair<uint8_t, uint16_t>>{{1, 65527}});
    seen.clear();
    // One byte too many gives chunks of 65527 and 1. The low bit of the flags is set on the last
    // chunk alone, which tells the receiver that the data is complete.
    w.sendPaste(noise.data(), 65528, 1);
    chunks(seen);
    CHECK(seen == std::vector<std::pair<uint8_t, uint16_t>>{{0, 65527}, {1, 1}});
    seen.clear();
    // An empty paste queues nothing; the two chunks seen below both belong to the IME string.
    w.sendPaste(noise.data(), 0, 1);
    WQPRequestWriter::sendImeString(noise.data(), 65528, 65001);
    chunks(seen);
    CHECK(seen == std::vector<std::pair<uint8_t, uint16_t>>{{0, 65527}, {1, 1}});

    SECTION("compressible data is sent zstd-compressed, flagged in every chunk") {
        std::string text(100000, 'a');
        w.sendPaste(text.data(), uint32_t(text.size()), 2);
        // Raw, the 100000 bytes would need two chunks. Compression comes before splitting, so one
        // is enough.
        REQUIRE(w.queue()->count() == 1);
        WQPClientRequest* r = nullptr;
        w.queue()->pop(r);
        auto* p = dynamic_cast<XMorvoPaste*>(r);
        REQUIRE(p);
        // 1 for the last chunk plus 2 for compressed data.
        CHECK(p->flags == 3);
        CHECK(p->data.size() < 1000);
        delete r;
    }
}

TEST_CASE("error answers never wait for room in the write queue", "[writer]") {
    LogCapture log;
    WQPRequestWriter w(nullptr, nullptr, M, 0);
    const std::string quoted(100, 'q');
    w.sendError(117, 16, 0x0102, reinterpret_cast<const uint8_t*>(quoted.data()), uint32_t(quoted.size()));
    const std::vector<std::string> sent = Drain(w);
    REQUIRE(sent.size() == 1);
    // 80 bytes: the header, operation, code, 64 quoted bytes of the 100 and the sequence number.
    CHECK(sent[0].substr(0, 48) == "91 59 14 00 00 75 10 40 02 01 00 00 00 00 00 00 ");
    // Two digits and a space per byte, without a space after the last one.
    CHECK(sent[0].size() == 80 * 3 - 1);

    // A server that does not read: the ring is full and nothing drains it. Each error returns at
    // once (a producer that waited would hold the test until the queue closes below).
    for (int i = 0; i < WQPWriteQueue::kCapacity; ++i) w.push(new XMorvoReq(M, 16, uint16_t(i)));
    std::atomic<bool> returned{false};
    // On its own thread, so that a send that waits can be noticed from here and does not hang the
    // test.
    std::thread producer([&] {
        for (uint64_t n = 1; n <= 1000; ++n) w.sendError(117, 16, n, nullptr, 0);
        returned = true;
    });
    for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Noted before the close below, which would let a waiting producer finish and hide that it had
    // waited.
    const bool waited = !returned;
    if (waited) w.queue()->close();
    // Joined before the REQUIRE, because a failing REQUIRE throws, and destroying a thread that is
    // still joinable ends the program.
    producer.join();
    REQUIRE_FALSE(waited);
    CHECK(w.errorsDropped() == 1000);
    CHECK(w.queue()->count() == WQPWriteQueue::kCapacity);
    int warnings = 0;
    // Adds 1 for each log line that contains the text.
    for (const std::string& line : log.lines()) warnings += line.find("error answers") != std::string::npos;
    CHECK(warnings == 1);  // once, not per dropped answer

    // Room again: the next error is queued; a closed queue takes nothing and counts nothing.
    WQPClientRequest* first = nullptr;
    REQUIRE(w.queue()->pop(first));
    delete first;
    // The pop freed one place, so this error is stored and the ring is full again. The dropped
    // count checked at the end is still 1000, which shows that neither this one nor the one sent
    // after the close was counted.
    w.sendError(7, 1, 1001, nullptr, 0);
    CHECK(w.queue()->count() == WQPWriteQueue::kCapacity);
    w.queue()->close();
    w.sendError(7, 1, 1002, nullptr, 0);
    CHECK(w.errorsDropped() == 1000);
}

TEST_CASE("writer senders build the documented requests", "[writer]") {
    SettingsStoreReplace(nullptr);
    WQPRequestWriter w(nullptr, nullptr, M, 0);
    AsCurrent current(&w);
    SharingMode = 1;

    SECTION("keyboard files") {
        // A layout name that is not known falls back to "us.kbf". Each text has a count of 8, two
        // leading bytes ending in 1 or 2 and six characters, and the 1E request closes the
        // sequence.
        w.sendKeyboardFiles("unknown-layout", "de.kbf");
        CHECK(Drain(w) == std::vector<std::string>{"91 2F 04 00 00 00 08 00 00 01 75 73 2E 6B 62 66",
                                                   "91 2F 04 00 00 00 08 00 00 02 64 65 2E 6B 62 66", "91 1E 01 00"});
        // Null and empty names are left out, but the closing request is still sent.
        w.sendKeyboardFiles(nullptr, "");
        CHECK(Drain(w) == std::vector<std::string>{"91 1E 01 00"});
    }
    SECTION("desktop sync done carries the time taken, or all ones when it does not fit") {
        w.markDesktopSync(1000);
        w.sendDesktopSyncDone(5, 1250);
        // Measured from the same mark: 1250 - 1000 = 250 = 0xFA above, and here 0x100000000, one
        // more than 32 bits hold, which is sent as FF FF FF FF instead of wrapping to 0.
        w.sendDesktopSyncDone(6, 1000 + 0x100000000ull);
        CHECK(Drain(w) ==
              std::vector<std::string>{"91 26 03 00 14 00 05 00 FA 00 00 00", "91 26 03 00 14 00 06 00 FF FF FF FF"});
    }
    SECTION("input capabilities") {
        // With video on, the JSON has an "xv adaptors" list, empty here; with it off, the member
        // is missing altogether.
        XVideoOff = false;
        w.sendInputCapabilities();
        XVideoOff = true;
        w.sendInputCapabilities();
        XVideoOff = false;
        std::string a = "{\"delayed input\":true,\"xv adaptors\":[]}";
        std::string b = "{\"delayed input\":true}";
        std::vector<std::string> got = Drain(w);
        REQUIRE(got.size() == 2);
        // The expected bytes come from the request class itself, so this section checks the JSON
        // text, including member order, and leaves the layout to the request tests.
        XMorvoUpdateDevice ea(M, a), eb(M, b);
        CHECK(got[0] == Serialise(ea));
        CHECK(got[1] == Serialise(eb));
    }
    SECTION("frame extents") {
        // Goes out as a 32-bit property change with four values in the order of the arguments; 30
        // appears as 1E.
        WQPRequestWriter::sendFrameExtents(0x00400002, 1, 2, 30, 4);
        CHECK(Drain(w) == std::vector<std::string>{"91 41 0A 00 02 00 40 00 51 00 00 00 06 00 00 00 20 00 00 00 "
                                                   "04 00 00 00 01 00 00 00 02 00 00 00 1E 00 00 00 04 00 00 00"});
        // In mode 2 the sender queues nothing, as with mouse and keys.
        SharingMode = 2;
        WQPRequestWriter::sendFrameExtents(1, 1, 1, 1, 1);
        CHECK(Drain(w).empty());
    }
    SECTION("session requests") {
        w.sendOwnerReady();
        w.sendInactivityTerminate();
        w.sendInactivitySuspend();
        w.sendInactivityDialogClosed();
        w.sendShowDesktopBackdrop(1);
        w.sendDesktopMouseActions(0);
        w.sendTouchEventsToX(1);
        w.sendRequestCode13();
        WQPRequestWriter::sendWmSyncReply(0x4242);
        WQPRequestWriter::sendSwitchKeyboard(3);
        w.sendStartClients(9);
        // Without a host name the code 3 is replaced by 1 and no name follows.
        w.sendXdmcp(3, "");
        WQPRequestWriter::sendWmNotify(2, 7);
        // The answers are listed in the order of the calls, so moving a call means moving its
        // bytes.
        CHECK(Drain(w) == std::vector<std::string>{"91 51 01 00", "91 26 02 00 16 00 00 00", "91 26 02 00 17 00 00 00",
                                                   "91 26 02 00 18 00 00 00", "91 26 02 00 1B 00 01 00",
                                                   "91 26 02 00 1C 00 00 00", "91 26 02 00 1D 00 01 00",
                                                   "91 26 02 00 0D 00 00 00", "91 26 02 00 10 00 42 42",
                                                   "91 26 02 00 15 00 03 00", "91 24 02 00 09 00 00 00",
                                                   "91 1D 02 00 01 00 00 00", "91 32 03 00 02 00 00 00 07 00 00 00"});
    }
    SECTION("adopted blocks are taken from the caller") {
        uint8_t* block = static_cast<uint8_t*>(malloc(3));
        memcpy(block, "\x01\x02\x03", 3);
        // The sender takes the pointer by reference and clears it. The block now belongs to the
        // request, and a free here would release it twice.
        w.sendAudioStreamData(2, 3, block);
        CHECK(block == nullptr);
        uint8_t* data = static_cast<uint8_t*>(malloc(1));
        data[0] = 9;
        w.sendDeviceRedirectData(1, 2, 3, 4, 1, data);
        CHECK(data == nullptr);
        // A null block is accepted: the event goes out with count 0 and no data, 5 units long.
        uint8_t* ev = nullptr;
        w.sendDeviceRedirectEvent(3, 1, 2, 0, ev);
        CHECK(Drain(w) == std::vector<std::string>{"91 62 04 00 02 00 00 00 03 00 00 00 01 02 03 00",
                                                   "91 60 08 00 03 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 "
                                                   "04 00 00 00 01 00 00 00 09 00 00 00",
                                                   "91 60 05 00 04 00 00 00 03 00 00 00 01 00 02 00 00 00 00 00"});
    }
    SECTION("senders of the current writer do nothing without one") {
        // The writer still exists but is no longer the current one, so the static senders find no
        // queue to push to.
        WQPRequestWriter::setCurrent(nullptr);
        WQPRequestWriter::sendMouseMove(1, 1);
        WQPRequestWriter::sendButtonPress(1, 1, 1);
        WQPRequestWriter::sendWmNotify(1, 1);
        WQPRequestWriter::sendImeString("a", 1, 0);
        CHECK(w.queue()->count() == 0);
    }
    // Global, so the mode set for these sections must not carry over into later cases.
    SharingMode = 0;
}
