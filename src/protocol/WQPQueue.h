// Batch queues of the receive pipeline: a ring of batches between one producer and one consumer
// thread. The consumer's pop keeps dispatching its thread's window messages while it waits (and,
// while items keep coming, every few milliseconds). A null item is stored like any other; the
// consumer takes it as the order to end. Closing is the order to stop at once: what the ring holds
// is dropped, and every push and pop, waiting or not, returns. Items pass without a call into the
// system's kernel objects unless a side has to sleep.
// Neutral header; the implementation is a Win32 file.
#pragma once

#include <cstdint>

#include "protocol/Morvobatch.h"

class WQPQueueBase {
public:
    WQPQueueBase(const WQPQueueBase&) = delete;
    WQPQueueBase& operator=(const WQPQueueBase&) = delete;

    int32_t capacity() const { return capacity_; }

protected:
    explicit WQPQueueBase(int32_t capacity);
    ~WQPQueueBase();

    // Waits for a free slot and stores the item; false (item not taken) when the queue is closed.
    bool pushItem(void* item);
    // Dispatches the thread's window messages while it waits for an item; null when closed.
    void* popItem();
    // Marks the queue closed and wakes both sides; the items held are moved to `taken` (room for
    // the capacity), their number returned. 0 when it was closed already.
    int32_t closeItems(void** taken);

    int32_t write_ = 0;
    int32_t read_ = 0;
    int32_t count_ = 0;          // guarded by the lock
    bool closed_ = false;        // guarded by the lock
    void* lock_ = nullptr;       // the critical section
    void* notFull_ = nullptr;    // condition variable: a producer waits on it while the ring is full
    void* itemEvent_ = nullptr;  // auto-reset event: set for consumers that sleep
    int32_t sleepers_ = 0;       // consumers asleep on the event; guarded by the lock
    void** slots_ = nullptr;
    int32_t capacity_;
};

template <typename T>
class WQPQueue : public WQPQueueBase {
public:
    explicit WQPQueue(int32_t capacity) : WQPQueueBase(capacity) {}
    // Destroys every item still held.
    virtual ~WQPQueue() {
        for (int32_t i = 0; i < capacity_; ++i) DestroyBatch(static_cast<T*>(slots_[i]));
    }

    // Takes ownership of `item` (null allowed) unless the queue is closed (then false).
    bool push(T* item) { return pushItem(item); }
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
    WQPReadQueue() : WQPQueue<Morvobatch>(kCapacity) {}
};
