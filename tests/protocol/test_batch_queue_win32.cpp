#include <windows.h>

#include <catch2/catch.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "foundation/util/DynaBuf.h"
#include "protocol/WQPQueue.h"
#include "protocol/WQPQueueWin32.h"
#include "protocol/WQPRequestWriter.h"

namespace {

// Every queue of this program waits as the client's do.
const bool g_platform = (InstallWQPWin32Platform(), true);

std::atomic<int> live{0};

// With `bytes`, a batch whose buffer has at least that room.
struct CountedBatch : Morvobatch {
    explicit CountedBatch(uint64_t tag, uint32_t bytes = 0)
        : Morvobatch(bytes ? DynaBufResize(nullptr, bytes) : nullptr, 0, tag, tag) {
        ++live;
    }
    ~CountedBatch() override { --live; }
};

uint64_t Tag(Morvobatch* b) { return b ? b->firstReceiveTime : ~0ull; }

// Takes every batch until the queue ends, then joins the producer thread: how many came, all in
// tag order (~0 when one came out of order).
uint64_t DrainInOrder(WQPReadQueue& q, HANDLE producer) {
    uint64_t count = 0;
    bool ordered = true;
    while (Morvobatch* b = q.pop()) {
        ordered = ordered && Tag(b) == count;
        ++count;
        delete b;
    }
    CHECK(WaitForSingleObject(producer, 10000) == WAIT_OBJECT_0);
    CloseHandle(producer);
    return ordered ? count : ~0ull;
}

using BatchQueue = WQPQueue<Morvobatch>;

struct PushJob {
    BatchQueue* queue;
    uint64_t tag;
    HANDLE waitFirst;    // optional event to wait for before pushing
    uint32_t bytes = 0;  // the pushed batch's room
    std::atomic<bool> done{false};
    std::atomic<bool> accepted{false};
};

DWORD WINAPI PushThread(LPVOID arg) {
    auto* job = static_cast<PushJob*>(arg);
    if (job->waitFirst) WaitForSingleObject(job->waitFirst, 10000);
    auto* batch = new CountedBatch(job->tag, job->bytes);
    job->accepted = job->queue->push(batch);
    if (!job->accepted) delete batch;  // refused: still the producer's
    job->done = true;
    return 0;
}

// Waits until the producer `thread` waits for room in `q` (at most 10 s): a pop before it got
// there would leave it room without a wait.
bool ProducerWaits(const WQPQueueBase& q, HANDLE thread) {
    for (int i = 0; i < 10000 && !q.producerWaits(); ++i)
        if (WaitForSingleObject(thread, 1) == WAIT_OBJECT_0) return false;
    return q.producerWaits();
}

// Fills the ring with batches of `bytes` and starts a producer thread that blocks on its 51st
// push (job's batch).
HANDLE BlockedPush(BatchQueue& q, PushJob& job, uint32_t bytes = 0) {
    for (uint64_t i = 0; i < 50; ++i) REQUIRE(q.push(new CountedBatch(i, bytes)));
    HANDLE thread = CreateThread(nullptr, 0, PushThread, &job, 0, nullptr);
    REQUIRE(thread);
    CHECK(ProducerWaits(q, thread));
    CHECK_FALSE(job.done);
    return thread;
}

struct PopJob {
    WQPReadQueue* queue;
    std::atomic<bool> returned{false};
    Morvobatch* got = reinterpret_cast<Morvobatch*>(1);
};

DWORD WINAPI PopThread(LPVOID arg) {
    auto* job = static_cast<PopJob*>(arg);
    job->got = job->queue->pop();
    job->returned = true;
    return 0;
}

// Batches of a third of the queue's bytes, pushed as a producer with more at hand does.
DWORD WINAPI PushThirds(LPVOID arg) {
    auto* q = static_cast<WQPReadQueue*>(arg);
    for (uint64_t i = 0; i < 12; ++i) q->push(new CountedBatch(i, uint32_t(WQPReadQueue::kMostBytes / 3)), true);
    q->push(nullptr);
    return 0;
}

DWORD WINAPI PushMany(LPVOID arg) {
    auto* q = static_cast<WQPReadQueue*>(arg);
    for (uint64_t i = 0; i < 1000; ++i) q->push(new CountedBatch(i));
    q->push(nullptr);
    return 0;
}

HANDLE gotMessage = nullptr;
std::atomic<int> messages{0};

LRESULT CALLBACK RecordProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_APP + 7) {
        ++messages;
        SetEvent(gotMessage);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// A window of this thread that counts its WM_APP + 7 messages (and sets gotMessage), with the
// count at 0.
struct RecordingWindow {
    RecordingWindow() {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = RecordProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"KvlcQueueTestWindow";
        RegisterClassW(&wc);
        hwnd = CreateWindowW(L"KvlcQueueTestWindow", L"", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
        REQUIRE(hwnd);
        gotMessage = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        messages = 0;
    }
    ~RecordingWindow() {
        CloseHandle(gotMessage);
        DestroyWindow(hwnd);
    }
    HWND hwnd = nullptr;
};

// Pops until the null batch, noting each batch's tag.
struct TakeJob {
    BatchQueue* queue;
    std::vector<uint64_t> tags;
};

DWORD WINAPI TakeAll(LPVOID arg) {
    auto* job = static_cast<TakeJob*>(arg);
    while (Morvobatch* b = job->queue->pop()) {
        job->tags.push_back(Tag(b));
        delete b;
    }
    return 0;
}

// Pushes until the queue refuses a batch.
DWORD WINAPI PushUntilClosed(LPVOID arg) {
    auto* q = static_cast<BatchQueue*>(arg);
    for (uint64_t i = 0;; ++i) {
        auto* b = new CountedBatch(i, 1024);
        if (!q->push(b, i % 4 != 0)) {
            delete b;
            return 0;
        }
    }
}

// Batches 100 us apart, then the null batch.
constexpr uint64_t kApart = 400;
DWORD WINAPI PushApart(LPVOID arg) {
    auto* q = static_cast<WQPReadQueue*>(arg);
    LARGE_INTEGER frequency, start, now;
    QueryPerformanceFrequency(&frequency);
    for (uint64_t i = 0; i < kApart; ++i) {
        QueryPerformanceCounter(&start);
        do QueryPerformanceCounter(&now);
        while (now.QuadPart - start.QuadPart < frequency.QuadPart / 10000);
        q->push(new CountedBatch(i));
    }
    q->push(nullptr);
    return 0;
}

// The Win32 waits with their wake-ups counted.
std::atomic<int> platformWakes{0};
void CountedWake(void* w) {
    ++platformWakes;
    WQPQueueWin32Waits()->wake(w);
}

// Queues made while it lives wait the Win32 way and count the platform's wake-ups.
struct CountedWaits {
    CountedWaits() : before(GetWQPPlatformHooks()) {
        waits = *WQPQueueWin32Waits();
        waits.wake = CountedWake;
        WQPPlatformHooks hooks = before;
        hooks.queueWaits = &waits;
        SetWQPPlatformHooks(hooks);
        platformWakes = 0;
    }
    ~CountedWaits() { SetWQPPlatformHooks(before); }
    WQPPlatformHooks before;
    WQPQueueWaits waits;
};
}  // namespace

TEST_CASE("batches come out in order; a null batch in its turn; the rest freed", "[queue]") {
    {
        WQPReadQueue q;
        CHECK(q.capacity() == 50);
        for (uint64_t i = 0; i < 3; ++i) REQUIRE(q.push(new CountedBatch(i)));
        REQUIRE(q.push(nullptr));
        REQUIRE(q.push(new CountedBatch(3)));
        REQUIRE(q.push(new CountedBatch(4)));
        for (uint64_t i = 0; i < 3; ++i) {
            Morvobatch* b = q.pop();
            CHECK(Tag(b) == i);
            delete b;
        }
        CHECK(q.pop() == nullptr);
        CHECK(live == 2);
    }
    CHECK(live == 0);
}

TEST_CASE("a producer thread and a consumer keep the order through many wraps", "[queue]") {
    WQPReadQueue q;
    HANDLE thread = CreateThread(nullptr, 0, PushMany, &q, 0, nullptr);
    REQUIRE(thread);
    CHECK(DrainInOrder(q, thread) == 1000);
    CHECK(live == 0);
}

TEST_CASE("a consumer blocked on an empty queue ends on the null batch", "[queue]") {
    WQPReadQueue q;
    PopJob job{&q};
    HANDLE thread = CreateThread(nullptr, 0, PopThread, &job, 0, nullptr);
    REQUIRE(thread);
    CHECK(WaitForSingleObject(thread, 200) == WAIT_TIMEOUT);
    CHECK_FALSE(job.returned);
    REQUIRE(q.push(nullptr));
    CHECK(WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0);
    CloseHandle(thread);
    CHECK(job.returned);
    CHECK(job.got == nullptr);
}

namespace {

// A queue with a byte bound, and one without whose batches hold bytes (the bytes held must not
// keep the producer waiting there).
void HalfTheRingWakesTheProducer(BatchQueue& q, uint32_t bytes) {
    PushJob job{&q, 50, nullptr, bytes};
    HANDLE thread = BlockedPush(q, job, bytes);
    // One pop short of half: the producer stays asleep.
    for (uint64_t i = 0; i < 24; ++i) {
        Morvobatch* b = q.pop();
        CHECK(Tag(b) == i);
        delete b;
    }
    CHECK(WaitForSingleObject(thread, 200) == WAIT_TIMEOUT);
    CHECK_FALSE(job.done);
    Morvobatch* b = q.pop();
    CHECK(Tag(b) == 24);
    delete b;
    CHECK(WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0);
    CloseHandle(thread);
    CHECK(job.done);
    // Wrapped around: 25..50 in order.
    for (uint64_t i = 25; i <= 50; ++i) {
        b = q.pop();
        CHECK(Tag(b) == i);
        delete b;
    }
    CHECK(live == 0);
}

}  // namespace

TEST_CASE("the 51st batch waits until the consumer has emptied half the ring", "[queue]") {
    SECTION("a queue with a byte bound") {
        WQPReadQueue q;
        HalfTheRingWakesTheProducer(q, 0);
    }
    SECTION("a queue without a byte bound, its batches holding bytes") {
        BatchQueue q(50);
        HalfTheRingWakesTheProducer(q, 4096);
    }
}

TEST_CASE("batches beyond the queue's bytes wait until half of them are taken; a larger one passes alone", "[queue]") {
    const uint32_t quarter = uint32_t(WQPReadQueue::kMostBytes / 4) - 4096;
    SECTION("four quarters fit, the fifth waits for two pops") {
        WQPReadQueue q;
        for (uint64_t i = 0; i < 4; ++i) REQUIRE(q.push(new CountedBatch(i, quarter)));
        PushJob job{&q, 4, nullptr, quarter};
        HANDLE thread = CreateThread(nullptr, 0, PushThread, &job, 0, nullptr);
        REQUIRE(thread);
        CHECK(ProducerWaits(q, thread));
        Morvobatch* b = q.pop();
        CHECK(Tag(b) == 0);
        delete b;
        CHECK(WaitForSingleObject(thread, 200) == WAIT_TIMEOUT);
        CHECK_FALSE(job.done);
        b = q.pop();
        CHECK(Tag(b) == 1);
        delete b;
        CHECK(WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0);
        CloseHandle(thread);
        CHECK(job.accepted);
        for (uint64_t i = 2; i <= 4; ++i) {
            b = q.pop();
            CHECK(Tag(b) == i);
            delete b;
        }
    }
    SECTION("a consumer asleep until a group gathers is woken when the producer waits for room") {
        WQPReadQueue q;
        HANDLE thread = CreateThread(nullptr, 0, PushThirds, &q, 0, nullptr);
        REQUIRE(thread);
        CHECK(DrainInOrder(q, thread) == 12);
    }
    SECTION("a batch larger than the bound into an empty queue, and a close under a waiting one") {
        WQPReadQueue q;
        REQUIRE(q.push(new CountedBatch(0, uint32_t(WQPReadQueue::kMostBytes) * 2)));
        PushJob job{&q, 1, nullptr, 1024};
        HANDLE thread = CreateThread(nullptr, 0, PushThread, &job, 0, nullptr);
        REQUIRE(thread);
        CHECK(WaitForSingleObject(thread, 200) == WAIT_TIMEOUT);
        q.close();
        CHECK(WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0);
        CloseHandle(thread);
        CHECK_FALSE(job.accepted);
    }
    CHECK(live == 0);
}

TEST_CASE("two consumers take each batch once, each in the order pushed", "[queue]") {
    WQPReadQueue q;
    TakeJob jobs[2] = {{&q, {}}, {&q, {}}};
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = CreateThread(nullptr, 0, TakeAll, &jobs[i], 0, nullptr);
        REQUIRE(threads[i]);
    }
    const uint64_t count = 5000;
    for (uint64_t i = 0; i < count; ++i) REQUIRE(q.push(new CountedBatch(i), i % 16 != 15));
    REQUIRE(q.push(nullptr));
    REQUIRE(q.push(nullptr));
    CHECK(WaitForMultipleObjects(2, threads, TRUE, 30000) == WAIT_OBJECT_0);
    std::vector<uint64_t> all;
    for (TakeJob& job : jobs) {
        CHECK(std::is_sorted(job.tags.begin(), job.tags.end()));
        all.insert(all.end(), job.tags.begin(), job.tags.end());
    }
    std::sort(all.begin(), all.end());
    CHECK(all.size() == count);
    bool each = true;
    for (uint64_t i = 0; i < all.size(); ++i) each = each && all[i] == i;
    CHECK(each);
    for (HANDLE t : threads) CloseHandle(t);
    CHECK(live == 0);
}

TEST_CASE("a close while a producer pushes leaves no batch behind", "[queue]") {
    for (int round = 0; round < 200; ++round) {
        BatchQueue q(50);
        HANDLE thread = CreateThread(nullptr, 0, PushUntilClosed, &q, 0, nullptr);
        REQUIRE(thread);
        for (int i = 0; i < round % 60; ++i) delete q.pop();
        q.close();
        REQUIRE(WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0);
        CloseHandle(thread);
        // Refused batches went back to the producer, the rest were dropped: none waits for the
        // queue's end.
        CHECK(live == 0);
    }
}

TEST_CASE("closing drops what is queued and releases every waiting side", "[queue]") {
    SECTION("a producer blocked on a full ring") {
        WQPReadQueue q;
        PushJob job{&q, 50, nullptr};
        HANDLE thread = BlockedPush(q, job);
        q.close();
        CHECK(WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0);
        CloseHandle(thread);
        // The 50 queued are gone, the blocked push was refused.
        CHECK_FALSE(job.accepted);
        CHECK(live == 0);
        CHECK(q.pop() == nullptr);
    }
    SECTION("a consumer asleep on an empty ring, and pushes after the close") {
        WQPReadQueue q;
        PopJob job{&q};
        HANDLE thread = CreateThread(nullptr, 0, PopThread, &job, 0, nullptr);
        REQUIRE(thread);
        CHECK(WaitForSingleObject(thread, 200) == WAIT_TIMEOUT);
        q.close();
        CHECK(WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0);
        CloseHandle(thread);
        CHECK(job.got == nullptr);
        auto* refused = new CountedBatch(1);
        CHECK_FALSE(q.push(refused));
        CHECK_FALSE(q.push(nullptr));
        delete refused;
        q.close();  // again: nothing happens
        CHECK(q.pop() == nullptr);
    }
    CHECK(live == 0);
}

TEST_CASE("a consumer that took a batch a moment ago naps: producers wake it only after a quiet spell", "[queue]") {
    CountedWaits counted;
    SECTION("batches a little apart: the platform's wake-ups only after quiet spells") {
        WQPReadQueue q;
        HANDLE thread = CreateThread(nullptr, 0, PushApart, &q, 0, nullptr);
        REQUIRE(thread);
        CHECK(DrainInOrder(q, thread) == kApart);
        // The consumer has emptied the queue when the next batch comes: sleeping until woken each
        // time, it would take about one wake-up per batch; napping, one per spell that the
        // producer is kept off the processor.
        CHECK(platformWakes < int(kApart / 4));
    }
    SECTION("after a quiet spell the consumer sleeps the platform's way, its messages dispatched") {
        WQPReadQueue q;
        PopJob job{&q};
        HANDLE thread = CreateThread(nullptr, 0, PopThread, &job, 0, nullptr);
        REQUIRE(thread);
        CHECK(WaitForSingleObject(thread, 200) == WAIT_TIMEOUT);
        REQUIRE(q.push(new CountedBatch(7)));
        CHECK(WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0);
        CloseHandle(thread);
        CHECK(Tag(job.got) == 7);
        delete job.got;
        CHECK(platformWakes == 1);
    }
    CHECK(live == 0);
}

TEST_CASE("a waiting consumer dispatches its window messages", "[queue]") {
    RecordingWindow window;
    WQPReadQueue q;
    // The producer pushes only once the message was handled: pop can return only if it
    // dispatched the message while waiting on the empty queue.
    PushJob job{&q, 77, gotMessage};
    HANDLE thread = CreateThread(nullptr, 0, PushThread, &job, 0, nullptr);
    REQUIRE(thread);
    PostMessageW(window.hwnd, WM_APP + 7, 0, 0);
    Morvobatch* b = q.pop();
    CHECK(messages == 1);
    CHECK(Tag(b) == 77);
    delete b;
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    CHECK(live == 0);
}

TEST_CASE("the notifier's queue dispatches a message waiting at a pop before its batch, while batches keep coming",
          "[queue]") {
    RecordingWindow window;
    // On the heap: with the over-aligned queue in its frame, g++ 12 reloads the queue's address
    // from the home area of the PostMessageW call just made, which the callee may overwrite.
    auto q = std::make_unique<WQPReadQueue>(true);
    for (uint64_t i = 0; i < 4; ++i) REQUIRE(q->push(new CountedBatch(i)));
    for (uint64_t i = 0; i < 4; ++i) {
        INFO("pop " << i);
        PostMessageW(window.hwnd, WM_APP + 7, 0, 0);
        Morvobatch* b = q->pop();
        CHECK(messages == int(i + 1));
        CHECK(Tag(b) == i);
        delete b;
    }
    CHECK(live == 0);
}

TEST_CASE("the writer can read the system's left-button state", "[writer]") {
    const WQPPlatformHooks before = GetWQPPlatformHooks();
    SetWQPPlatformHooks(WQPPlatformHooks());
    InstallWQPWin32Platform();
    bool (*down)() = GetWQPPlatformHooks().leftButtonDown;
    REQUIRE(down);
    CHECK_FALSE(down());  // nobody holds a button on the test display
    SetWQPPlatformHooks(before);
}
