// Batch queues of the receive pipeline: a ring of batches from one producer thread to a consumer
// thread. The consumer's pop keeps dispatching its thread's window messages while it waits; the
// consumer that owns the session's windows (the notifier) dispatches those waiting at every pop,
// the others at most every 10 ms while items keep coming. A null item is stored like any other; the
// consumer takes it as the order to end. Closing is the order to stop at once: what the ring holds
// is dropped, and every push and pop, waiting or not, returns.
//
// Besides its count of items, a queue bounds the bytes its batches hold (their buffers and entries),
// so that few buffers are in flight and a producer's buffers come back while still in the caches;
// a batch larger than that bound passes alone.
//
// Producer and consumer share no lock: the producer owns the write index, the consumer the read
// index, and each reads the other's with acquire loads. Producers take turns only where one hands
// over to the next (what the first pushed happens before the second pushes); consumers may be
// several (the notifier's queue is also emptied by the GUI thread while a menu holds it) and take
// items under a lock of their own.
//
// Wake-ups are few, and batches pass in groups where the order allows: a side wakes the other only
// when it sleeps; a producer with more batches at hand wakes a sleeping consumer only once a group
// has gathered (it flushes before it waits itself); a consumer wakes a producer blocked on a full
// ring only once it has emptied half of it (of the items or of the bytes, whichever bound held the
// producer). A consumer that finds the ring empty less than 2 ms after its last item naps (20 us
// at a time) and looks again, so that no producer has to wake it: a wake-up costs the producer
// about as much as expanding a chunk here, and the Win32 one is a call to Wine's server. After a
// quiet spell it sleeps until woken. Looking again without napping measured slower, on 2
// processors and on 6. A thread's first nap sets its timer slack to 5 us (Linux), for good: its
// timed waits end at most that late.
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
    bool empty() const { return write_.load(std::memory_order_acquire) == read_.load(std::memory_order_acquire); }
    // True while a producer waits for room, or is about to, and has not been woken (a moment's view).
    bool producerWaits() const { return blocked_.load(std::memory_order_seq_cst); }

protected:
    // Throws std::runtime_error when the wake-up object cannot be made. `mostBytes`: the bytes held
    // beyond which a push waits (0: no such bound). `pumpEveryPop`: the consumer's thread owns
    // windows, whose waiting messages each pop dispatches first.
    WQPQueueBase(int32_t capacity, uint64_t mostBytes, bool pumpEveryPop);
    ~WQPQueueBase();

    // Batches a sleeping consumer gathers before a producer with more at hand wakes it.
    static constexpr int32_t kGroup = 8;

    // Waits for a free slot, and for room for `bytes` unless the queue is empty, and stores the
    // item; false (item not taken) when the queue is closed. An item stored as the queue closes is
    // dropped with the rest (true). With `more`, the producer pushes again soon without waiting on
    // anything else.
    bool pushItem(void* item, uint64_t bytes, bool more);
    // Dispatches the thread's window messages while it waits for an item; null when closed.
    void* popItem();
    // Marks the queue closed and wakes both sides; the items held are moved to `taken` (room for
    // the capacity), their number returned. 0 when it was closed already.
    int32_t closeItems(void** taken);
    // The items still held (for the destructor).
    int32_t heldItems(void** taken);

private:
    bool full(uint64_t bytes) const;
    // Takes the next item under the consumers' lock; false when none waits.
    bool take(void*& item);
    // Moves what is held to `taken` under the consumers' lock.
    int32_t drain(void** taken);
    void wakeConsumer();
    void wakeProducer();
    // Drops what a push into a queue closed meanwhile left behind.
    void dropLate();
    virtual void destroyItem(void* item) = 0;

    // The producer's side.
    alignas(64) std::atomic<uint64_t> write_{0};  // items pushed (slot write_ % capacity next)
    std::atomic<uint64_t> pushedBytes_{0};
    // The consumers' side.
    alignas(64) std::atomic<uint64_t> read_{0};  // items taken
    std::atomic<uint64_t> poppedBytes_{0};
    std::mutex consumers_;  // held while one takes an item, and while a close drops them
    // Who sleeps.
    alignas(64) std::atomic<int32_t> sleepers_{0};  // consumers asleep or about to sleep
    std::atomic<bool> woken_{false};                // a wake-up is on its way to them
    std::atomic<bool> blocked_{false};              // the producer waits for room
    std::atomic<bool> closed_{false};
    std::mutex producerLock_;  // the producer's wait
    std::condition_variable producerWake_;
    bool producerWoken_ = false;  // guarded by producerLock_

    void** slots_ = nullptr;
    uint64_t* sizes_ = nullptr;  // the bytes of each slot's item
    const WQPQueueWaits* waits_;
    void* wake_ = nullptr;  // the consumers' wake-up object
    void* nap_ = nullptr;   // what a napping consumer waits on: only a close sets it
    const int32_t capacity_;
    const uint64_t mostBytes_;  // 0: no bound on the bytes
    const bool pumpEveryPop_;
};

template <typename T>
class WQPQueue : public WQPQueueBase {
public:
    explicit WQPQueue(int32_t capacity, uint64_t mostBytes = 0, bool pumpEveryPop = false)
        : WQPQueueBase(capacity, mostBytes, pumpEveryPop) {}
    // Destroys every item still held.
    virtual ~WQPQueue() {
        void** taken = new void*[capacity()];
        const int32_t n = heldItems(taken);
        for (int32_t i = 0; i < n; ++i) DestroyBatch(static_cast<T*>(taken[i]));
        delete[] taken;
    }

    // Takes ownership of `item` (null allowed) unless the queue is closed (then false). `more`:
    // the caller pushes again soon, or flushes.
    bool push(T* item, bool more = false) { return pushItem(item, item ? BatchBytes(*item) : 0, more); }
    T* pop() { return static_cast<T*>(popItem()); }
    // Closes the queue and destroys what it held. Any thread; later calls do nothing.
    void close() {
        void** taken = new void*[capacity()];
        const int32_t n = closeItems(taken);
        for (int32_t i = 0; i < n; ++i) DestroyBatch(static_cast<T*>(taken[i]));
        delete[] taken;
    }

private:
    void destroyItem(void* item) override { DestroyBatch(static_cast<T*>(item)); }
};

class WQPReadQueue : public WQPQueue<Morvobatch> {
public:
    static constexpr int32_t kCapacity = 50;
    // Enough for 50 receive buffers, or for the expansions of 16 typical 256 KB chunks.
    static constexpr uint64_t kMostBytes = 4u << 20;
    // `windowsConsumer`: the consumer's thread owns windows (the notifier's queue).
    explicit WQPReadQueue(bool windowsConsumer = false)
        : WQPQueue<Morvobatch>(kCapacity, kMostBytes, windowsConsumer) {}
};
