/*
 * Exercises the bounded queue between the threads that push requests and the one that pops them:
 * order, blocking on a full or empty ring, closing, and who frees what. Ownership passes to the
 * queue when push returns true and to the caller when pop does; a refused request stays with the
 * pusher. The tests track this with a counter of living requests that must be back at zero at the
 * end.
 */
#include <catch2/catch.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "protocol/WQPWriteQueue.h"

namespace {

// Atomic because producers construct requests on their own threads.
std::atomic<int> live{0};

struct Tagged : WQPClientRequest {
    Tagged(int producer, int seq) : WQPClientRequest(0, 0), producer(producer), seq(seq) { ++live; }
    ~Tagged() override { --live; }
    int producer, seq;
};

// True when the call has not returned within 100 ms. The future must come from std::launch::async,
// since a deferred one would report another status.
bool Blocked(std::future<bool>& f) { return f.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout; }

}  // namespace

TEST_CASE("requests leave in the order each producer pushed them", "[queue]") {
    constexpr int producers = 4, perProducer = 2000;
    // The 8000 requests far exceed the ring's 200 places, so producers depend on the pops below to
    // finish.
    WQPWriteQueue q;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&q, &refused, p] {
            for (int i = 0; i < perProducer; ++i)
                if (!q.push(new Tagged(p, i))) ++refused;
        });
    std::vector<int> next(producers, 0);
    for (int n = 0; n < producers * perProducer; ++n) {
        WQPClientRequest* r = nullptr;
        REQUIRE(q.pop(r));
        auto* t = static_cast<Tagged*>(r);
        // Order is checked per producer; how the producers interleave is left open.
        REQUIRE(t->seq == next[t->producer]);
        ++next[t->producer];
        delete t;
    }
    for (auto& t : threads) t.join();
    CHECK(refused == 0);
    CHECK(q.count() == 0);
    CHECK(live == 0);
}

TEST_CASE("a full write ring blocks the producer until a pop", "[queue]") {
    WQPWriteQueue q;
    for (int i = 0; i < WQPWriteQueue::kCapacity; ++i) REQUIRE(q.push(new Tagged(0, i)));
    CHECK(q.count() == 200);
    auto late = std::async(std::launch::async, [&q] { return q.push(new Tagged(0, 200)); });
    CHECK(Blocked(late));
    WQPClientRequest* r = nullptr;
    REQUIRE(q.pop(r));
    CHECK(static_cast<Tagged*>(r)->seq == 0);
    delete r;
    // Waits for the blocked push to finish, so the count below is settled: 200 - 1 + 1.
    CHECK(late.get());
    CHECK(q.count() == 200);
    // The ring wrapped: the late request comes out last.
    for (int i = 1; i <= 200; ++i) {
        REQUIRE(q.pop(r));
        CHECK(static_cast<Tagged*>(r)->seq == i);
        delete r;
    }
    CHECK(live == 0);
}

TEST_CASE("closing wakes a blocked producer and a blocked consumer", "[queue]") {
    SECTION("producer on a full ring") {
        // On the heap so that the destructor can run before the final check of the counter.
        auto* q = new WQPWriteQueue;
        for (int i = 0; i < 200; ++i) REQUIRE(q->push(new Tagged(0, i)));
        Tagged* extra = new Tagged(1, 0);
        auto late = std::async(std::launch::async, [q, extra] { return q->push(extra); });
        CHECK(Blocked(late));
        q->close();
        CHECK_FALSE(late.get());  // not stored: still ours
        delete extra;
        CHECK(q->count() == 200);
        Tagged* refused = new Tagged(2, 0);
        CHECK_FALSE(q->push(refused));
        delete refused;
        WQPClientRequest* r = nullptr;
        CHECK_FALSE(q->pop(r));  // closed: the items stay for the destructor
        delete q;
        CHECK(live == 0);
    }
    SECTION("consumer on an empty ring") {
        WQPWriteQueue q;
        auto waiting = std::async(std::launch::async, [&q] {
            WQPClientRequest* r = nullptr;
            return q.pop(r);
        });
        CHECK(Blocked(waiting));
        // Nothing was pushed, so closing alone has to end the wait, with pop returning false.
        q.close();
        CHECK_FALSE(waiting.get());
        Tagged* refused = new Tagged(0, 0);
        CHECK_FALSE(q.push(refused));
        delete refused;
    }
}

TEST_CASE("a null request comes out in its turn and the destructor frees the rest", "[queue]") {
    {
        WQPWriteQueue q;
        REQUIRE(q.push(new Tagged(0, 0)));
        REQUIRE(q.push(nullptr));
        REQUIRE(q.push(new Tagged(0, 1)));
        REQUIRE(q.push(new Tagged(0, 2)));
        WQPClientRequest* r = nullptr;
        REQUIRE(q.pop(r));
        delete r;
        REQUIRE(q.pop(r));
        CHECK(r == nullptr);
        // The two still queued; leaving the scope must free them.
        CHECK(live == 2);
    }
    CHECK(live == 0);
}
