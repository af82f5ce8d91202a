// Bounded queue of owned pointers for many producers and one consumer. A producer blocks while the
// ring is full; closing wakes everyone, after which pushes are refused and pop reports closed.
// A null item is stored like any other (the consumer takes it as the order to end).
// Portable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

template <typename T>
class WQPSimpleQueue {
public:
    explicit WQPSimpleQueue(int32_t capacity) : capacity_(capacity > 0 ? capacity : 1), ring_(new T*[capacity_]()) {}

    // Deletes every item still held.
    virtual ~WQPSimpleQueue() {
        for (int32_t i = 0; i < capacity_; ++i) delete ring_[i];
    }

    WQPSimpleQueue(const WQPSimpleQueue&) = delete;
    WQPSimpleQueue& operator=(const WQPSimpleQueue&) = delete;

    // Stores the item, waiting while the ring is full. Returns false, without taking the item,
    // when the queue is (or becomes) closed; the caller then still owns it.
    bool push(T* item) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!closed_.load()) {
            if (count_ < capacity_) {
                ring_[write_] = item;
                write_ = (write_ + 1) % capacity_;
                ++count_;
                notEmpty_.notify_one();
                return true;
            }
            notFull_.wait(lock);
        }
        return false;
    }

    // Stores the item only when the ring has room now. Returns false, without taking the item,
    // when it is full or closed.
    bool tryPush(T* item) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_.load() || count_ >= capacity_) return false;
        ring_[write_] = item;
        write_ = (write_ + 1) % capacity_;
        ++count_;
        notEmpty_.notify_one();
        return true;
    }

    // Takes the next item (possibly null) into `item`, waiting while the ring is empty. Returns
    // false when the queue is closed; items still held then stay for the destructor.
    bool pop(T*& item) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (closed_.load()) return false;
            if (count_ != 0) break;
            notEmpty_.wait(lock);
        }
        item = ring_[read_];
        ring_[read_] = nullptr;
        read_ = (read_ + 1) % capacity_;
        --count_;
        notFull_.notify_one();
        return true;
    }

    // Refuses further pushes and wakes every waiting producer and consumer.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_.exchange(true);
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    bool closed() const { return closed_.load(); }
    int32_t capacity() const { return capacity_; }
    int32_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    int32_t write_ = 0;
    int32_t read_ = 0;
    int32_t count_ = 0;
    std::atomic<bool> closed_{false};
    mutable std::mutex mutex_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    const int32_t capacity_;
    std::unique_ptr<T*[]> ring_;
};
