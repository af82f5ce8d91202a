/*
 * Runs hand-made batches through the dispatcher and reads back the requests it sends. Handlers put
 * into TestHandlers note their runs in g_ran, notifyNextRequestAvailable takes over the batch and
 * walks its packets, and sent() returns what was written since the last call. The tests cover
 * error and reply requests, length checks, image caching, the ending of a session and the holding
 * of pointer warps. Several of them also depend on shared state such as the sharing mode and the
 * viewer flag, which they set first.
 */
#include <catch2/catch.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "BatchFixture.h"
#include "MemoryStreams.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/util/DynaBuf.h"
#include "protocol/Morvobatch.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/MemImageCache.h"
#include "protocol/session/ZelDispatcher.h"
#include "HandlerTable.h"

namespace {

// Handlers get only a payload and its length, so they report their runs through this list, which
// RanFixture empties before each test.
std::vector<int> g_ran;

// A handler is not told which operation called it, so the number is compiled into each instance.
// Returning 0 brings neither a reply nor an error.
template <int Op>
uint8_t Record(const uint8_t*, uint32_t) {
    g_ran.push_back(Op);
    return 0;
}

// The high bit asks for the pending reply to be sent and the low bits give the error: 0x80 sends
// the reply alone, 0x82 the reply and then error 2.
uint8_t g_status = 0;
uint8_t Scripted(const uint8_t*, uint32_t) {
    g_ran.push_back(-1);
    return g_status;
}

struct RanFixture : Fixture {
    RanFixture() { g_ran.clear(); }
};

}  // namespace

TEST_CASE_METHOD(RanFixture, "packets run in order; unknown, high and receive-thread operations") {
    TestHandlers[10] = Record<10>;
    TestHandlers[11] = Record<11>;
    // Operations 39 and 117 neither run nor bring an error, yet they count: 12 gets sequence 5
    // because 39 came before it, and the final 117 brings the counter to 6.
    dispatcher.notifyNextRequestAvailable(
        MakeBatch({{10, "a"}, {200, "abc"}, {39, ""}, {11, ""}, {12, "x"}, {117, "c"}}), true);
    CHECK(g_ran == std::vector<int>{10, 11});
    CHECK(dispatcher.packetCounter == 6);
    const auto requests = sent();
    REQUIRE(requests.size() == 2);
    // Operation 200: error 1, sequence 2, quoting its 3 bytes.
    CHECK(requests[0].size() == 80);
    // An error request is 80 bytes, a 16-byte header and a 64-byte area for the quoted payload.
    // Bytes 5, 6 and 7 hold the operation, the error and the number of bytes quoted; a short quote
    // is followed by zero.
    CHECK(uint8_t(requests[0][1]) == 89);
    CHECK(uint8_t(requests[0][5]) == 200);
    CHECK(uint8_t(requests[0][6]) == 1);
    CHECK(uint8_t(requests[0][7]) == 3);
    CHECK(Sequence(requests[0]) == 2);
    CHECK(requests[0].substr(16, 4) == std::string("abc") + '\0');
    // Operation 12 has no handler: error 1 with sequence 5.
    CHECK(uint8_t(requests[1][5]) == 12);
    CHECK(uint8_t(requests[1][6]) == 1);
    CHECK(Sequence(requests[1]) == 5);
}

TEST_CASE_METHOD(RanFixture, "replies and errors of a handler") {
    TestHandlers[21] = Scripted;
    MorvoPendingReply.body = DynaBufAppend(DynaBufResize(nullptr, 64), "twelve bytes", 12);
    MorvoPendingReply.minor = 14;

    g_status = 0x80;
    dispatcher.notifyNextRequestAvailable(MakeBatch({{21, ""}}), true);
    auto requests = sent();
    REQUIRE(requests.size() == 1);
    // Byte 1 is the minor, 14. Bytes 2 and 3 give the length in four-byte units, little-endian: 4
    // bytes of header and 12 of body make 4.
    CHECK(requests[0] == std::string("\x8c\x0e\x04\x00", 4) + "twelve bytes");

    g_status = 0x82;
    dispatcher.notifyNextRequestAvailable(MakeBatch({{21, std::string(100, 'q')}}), true);
    requests = sent();
    REQUIRE(requests.size() == 2);
    CHECK(uint8_t(requests[0][1]) == 14);
    CHECK(uint8_t(requests[1][1]) == 89);
    CHECK(uint8_t(requests[1][6]) == 2);
    CHECK(uint8_t(requests[1][7]) == 64);
    CHECK(requests[1].substr(16, 64) == std::string(64, 'q'));

    // The status is still 0x82, but a viewer of a shared session sends no reply; the error alone
    // goes out.
    SharedSessionViewer.store(true);
    dispatcher.notifyNextRequestAvailable(MakeBatch({{21, ""}}), true);
    requests = sent();
    REQUIRE(requests.size() == 1);
    CHECK(uint8_t(requests[0][1]) == 89);
}

TEST_CASE_METHOD(RanFixture, "session-control operations check their minimum length") {
    MemCacheConfigure(10, 10);
    // For operation 20, 17 bytes are one short of the minimum: the 18 bytes sent further down get
    // past the length check and fail for another reason.
    dispatcher.notifyNextRequestAvailable(MakeBatch({{20, std::string(17, '\0')}, {104, "1234567"}, {68, "\x02"}}),
                                          true);
    auto requests = sent();
    REQUIRE(requests.size() == 2);
    CHECK(uint8_t(requests[0][5]) == 20);
    CHECK(uint8_t(requests[0][6]) == 16);
    CHECK(uint8_t(requests[1][5]) == 104);
    CHECK(uint8_t(requests[1][6]) == 16);
    CHECK(SharingMode.load() == 2);
    CHECK(TheMemImageCache->entryCount == 0);

    // An image the decompress thread could not decode: one empty cache entry and error 17.
    std::string image(18, '\0');
    image[17] = 4;
    dispatcher.notifyNextRequestAvailable(MakeBatch({{20, image}}), true);
    requests = sent();
    REQUIRE(requests.size() == 1);
    CHECK(uint8_t(requests[0][6]) == 17);
    CHECK(TheMemImageCache->entryCount == 1);

    // A decoded image goes to the cache, which owns its pixels from then on.
    std::string good(18, '\0');
    good[12] = 2, good[14] = 2, good[16] = 24;
    Morvobatch* batch = MakeBatch({{20, good}});
    batch->packets[0].decoded = static_cast<uint8_t*>(calloc(16, 1));
    dispatcher.notifyNextRequestAvailable(batch, true);
    CHECK(sent().empty());
    CHECK(TheMemImageCache->entryCount == 2);
    uint32_t slot, pos;
    REQUIRE(MemCacheFind(0, &slot, &pos));
    CHECK(TheMemImageCache->blocks[slot]->entries[pos].width == 2);
    MemCacheConfigure(0, 0);
}

TEST_CASE_METHOD(RanFixture, "an ending session destroys batches unexecuted, freeing decoded pixels") {
    TestHandlers[10] = Record<10>;
    dispatcher.ending.store(true);
    Morvobatch* batch = MakeBatch({{10, ""}, {20, std::string(18, '\0')}});
    batch->packets[1].decoded = static_cast<uint8_t*>(malloc(64));  // the sanitizer build sees a leak
    dispatcher.notifyNextRequestAvailable(batch, true);
    CHECK(g_ran.empty());
    CHECK(dispatcher.packetCounter == 0);
    CHECK(sent().empty());
    dispatcher.ending.store(false);
}

namespace {

// This client views a shared session while the application is inactive (until `active` is set).
bool active = false;
// The hook has no captures and can read the flag because it is a global, so a test can switch
// activity halfway through. It is set to false here because its value outlives each test.
void ViewInactive() {
    active = false;
    SessionPlatformHooks hooks;
    hooks.applicationActive = [] { return active; };
    SetSessionPlatformHooks(hooks);
    SharedSessionViewer.store(true);
}

}  // namespace

TEST_CASE_METHOD(RanFixture, "pointer warps of a viewer are held, dropped or run by the sharing mode") {
    TestHandlers[30] = Record<30>;
    ViewInactive();

    SharingMode.store(2);
    // Each operation has one slot, so the second held warp replaces the first; replaying empties
    // the slot, and a second replay finds nothing to run.
    dispatcher.notifyNextRequestAvailable(MakeBatch({{30, "first"}}), true);
    dispatcher.notifyNextRequestAvailable(MakeBatch({{30, "second"}}), true);
    CHECK(g_ran.empty());
    REQUIRE(dispatcher.heldBatches);
    REQUIRE(dispatcher.heldBatches[30]);
    CHECK(std::string(reinterpret_cast<const char*>(dispatcher.heldBatches[30]->packets[0].payload), 6) == "second");
    active = true;
    dispatcher.replayHeldBatch();
    CHECK(g_ran == std::vector<int>{30});
    CHECK(dispatcher.heldBatches[30] == nullptr);
    dispatcher.replayHeldBatch();
    CHECK(g_ran.size() == 1);

    active = false;
    SharingMode.store(3);
    dispatcher.notifyNextRequestAvailable(MakeBatch({{30, "dropped"}}), true);
    CHECK(dispatcher.heldBatches[30] == nullptr);
    SharingMode.store(1);
    dispatcher.notifyNextRequestAvailable(MakeBatch({{30, "runs"}}), true);
    CHECK(g_ran.size() == 2);
}

TEST_CASE_METHOD(RanFixture, "a held pointer warp is freed at teardown even while a batch still runs") {
    ViewInactive();
    SharingMode.store(2);
    auto* owner = new ZelDispatcher(nullptr, nullptr);
    owner->notifyNextRequestAvailable(MakeBatch({{30, "held"}}), true);
    REQUIRE(owner->heldBatches[30]);
    // Set once the thread owns the lock, so that the delete below meets a lock that is kept for
    // about 50 ms.
    std::atomic<bool> locked{false};
    std::thread running([&] {
        std::lock_guard<std::recursive_mutex> lock(owner->batchLock);
        locked.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    while (!locked.load()) std::this_thread::yield();
    delete owner;  // the sanitizer build sees a leak when the busy lock skips the held batch
    running.join();
}

TEST_CASE_METHOD(RanFixture, "without a writer errors and replies are dropped") {
    dispatcher.requestWriter = nullptr;
    // The packets are still counted without a writer, so the sequence numbers stay in step. The
    // writer comes back before sent() to show that nothing was written.
    dispatcher.notifyNextRequestAvailable(MakeBatch({{200, ""}, {5, ""}}), true);
    CHECK(dispatcher.packetCounter == 2);
    dispatcher.requestWriter = &writer;
    CHECK(sent().empty());
}
