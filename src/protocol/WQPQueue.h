// Batch queues of the receive pipeline: a ring of batches between one producer and one consumer
// thread. The consumer's pop keeps dispatching its thread's window messages while it waits (and,
// while items keep coming, every few milliseconds). A null item is stored like any other; the
// consumer takes it as the order to end. Closing is the order to stop at once: what the ring holds
// is dropped, and every push and pop, waiting or not, returns.
//
// Besides its count of items, a queue bounds the bytes its batches hold (their buffers and entries),
// so that few buffers are in flight and a producer's buffers come back while still in the caches;
// a batch larger than that bound passes alone.
//
// Wake-ups are few, and batches pass in groups where the order allows: a producer wakes a consumer
// only when one sleeps, and while it has more batches at hand only once a group has gathered (it
// flushes before it waits itself); a consumer wakes a producer blocked on a full ring only once it
// has emptied half of it (of the items or of the bytes, whichever bound held the producer).
// Portable; how a consumer sleeps is the platform's (WQPQueueWaits). A queue keeps the waits of
// the platform set current when it was made.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "protocol/Morvobatch.h"

// How a consumer of a batch queue sleeps and is woken (WQPPlatformHooks::queueWaits). The portable
// waits use a condition variable; the Win32 ones dispatch the thread's window messages meanwhile.
struct WQPQueueWaits {
    void* (*create)();         // a wake-up object (a wake before the sleep is kept); null on failure
    void (*destroy)(void* w);  //
    void (*sleep)(void* w);    // until woken
    void (*wake)(void* w);     //
    void (*pump)();            // dispatches the calling thread's waiting window messages, if any
};

class WQPQueueBase {
public:
    WQPQueueBase(const WQPQueueBase&) = delete;
    WQPQueueBase& operator=(const WQPQueueBase&) = delete;

    int32_t capacity() const { return capacity_; }
    // Wakes a sleeping consumer when items wait: a producer that pushed with `more` calls it
    // before it waits for anything.
    void flush();
    // True when no item waits (a moment's view).
    bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

protected:
    // Throws std::runtime_error when the wake-up object cannot be made. `mostBytes`: the bytes held
    // beyond which a push waits (0: no such bound).
    WQPQueueBase(int32_t capacity, uint64_t mostBytes);
    ~WQPQueueBase();

    // Batches a sleeping consumer gathers before a producer with more at hand wakes it.
    static constexpr int32_t kGroup = 8;

    // Waits for a free slot, and for room for `bytes` unless the queue is empty, and stores the
    // item; false (item not taken) when the queue is closed. With `more`, the producer pushes again
    // soon without waiting on anything else.
    bool pushItem(void* item, uint64_t bytes, bool more);
    // Dispatches the thread's window messages while it waits for an item; null when closed.
    void* popItem();
    // Marks the queue closed and wakes both sides; the items held are moved to `taken` (room for
    // the capacity), their number returned. 0 when it was closed already.
    int32_t closeItems(void** taken);

    std::mutex lock_;                  // guards everything below but the wake-up object
    std::condition_variable notFull_;  // producers blocked on a full ring
    int32_t write_ = 0;
    int32_t read_ = 0;
    std::atomic<int32_t> count_{0};  // changed under the lock; read without it to look for items
    std::atomic<bool> closed_{false};
    int32_t sleepers_ = 0;  // consumers asleep
    bool woken_ = false;    // a wake-up is on its way to them
    int32_t blocked_ = 0;   // producers blocked on a full ring
    uint64_t bytes_ = 0;    // what the held items hold
    void** slots_ = nullptr;
    uint64_t* sizes_ = nullptr;  // the bytes of each slot's item
    const WQPQueueWaits* waits_;
    void* wake_ = nullptr;  // the consumers' wake-up object
    const int32_t capacity_;
    const uint64_t mostBytes_;  // 0: no bound on the bytes
};

template <typename T>
class WQPQueue : public WQPQueueBase {
public:
    explicit WQPQueue(int32_t capacity, uint64_t mostBytes = 0) : WQPQueueBase(capacity, mostBytes) {}
    // Destroys every item still held.
    virtual ~WQPQueue() {
        for (int32_t i = 0; i < capacity_; ++i) DestroyBatch(static_cast<T*>(slots_[i]));
    }

    // Takes ownership of `item` (null allowed) unless the queue is closed (then false). `more`:
    // the caller pushes again soon, or flushes.
    bool push(T* item, bool more = false) { return pushItem(item, item ? BatchBytes(*item) : 0, more); }
    T* pop() { return static_cast<T*>(popItem()); }
    // Closes the queue and destroys what it held. Any thread; later calls do nothing.
    void close() {
        void** taken = new void*[capacity_];
        const int32_t n = closeItems(taken);
        for (int32_t i = 0; i < n; ++i) DestroyBatch(static_cast<T*>(taken[i]));
        delete[] taken;
    }
};

class WQPReadQueue : public WQPQueue<Morvobatch> {
public:
    static constexpr int32_t kCapacity = 50;
    // Enough for 50 receive buffers, or for the expansions of 16 typical 256 KB chunks.
    static constexpr uint64_t kMostBytes = 4u << 20;
    WQPReadQueue() : WQPQueue<Morvobatch>(kCapacity, kMostBytes) {}
};
