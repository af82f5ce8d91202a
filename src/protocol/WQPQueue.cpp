#include "protocol/WQPQueue.h"

#include "protocol/WQPRequestWriter.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace {

// The portable wake-up object: an auto-reset flag under a condition variable.
struct PlainWake {
    std::mutex lock;
    std::condition_variable woken;
    bool set = false;
};

void* CreatePlain() { return new PlainWake(); }
void DestroyPlain(void* w) { delete static_cast<PlainWake*>(w); }
void SleepPlain(void* w) {
    auto* p = static_cast<PlainWake*>(w);
    std::unique_lock<std::mutex> guard(p->lock);
    p->woken.wait(guard, [p] { return p->set; });
    p->set = false;
}
void WakePlain(void* w) {
    auto* p = static_cast<PlainWake*>(w);
    {
        std::lock_guard<std::mutex> guard(p->lock);
        p->set = true;
    }
    p->woken.notify_one();
}
void PumpNothing() {}

const WQPQueueWaits kPlainWaits = {CreatePlain, DestroyPlain, SleepPlain, WakePlain, PumpNothing};

const WQPQueueWaits* CurrentWaits() {
    const WQPQueueWaits* waits = GetWQPPlatformHooks().queueWaits;
    return waits ? waits : &kPlainWaits;
}

using Clock = std::chrono::steady_clock;
// Between items that keep coming, the consumer's messages wait at most this long.
constexpr auto kPumpInterval = std::chrono::milliseconds(10);
// When the calling thread last dispatched its messages.
thread_local Clock::time_point t_lastPump;

}  // namespace

WQPQueueBase::WQPQueueBase(int32_t capacity, uint64_t mostBytes)
    : waits_(CurrentWaits()), capacity_(capacity > 0 ? capacity : 1), mostBytes_(mostBytes) {
    wake_ = waits_->create();
    if (!wake_) throw std::runtime_error("batch queue: no wake-up object");
    slots_ = new void*[capacity_]();
    sizes_ = new uint64_t[capacity_]();
}

WQPQueueBase::~WQPQueueBase() {
    delete[] slots_;
    delete[] sizes_;
    waits_->destroy(wake_);
}

bool WQPQueueBase::pushItem(void* item, uint64_t bytes, bool more) {
    std::unique_lock<std::mutex> guard(lock_);
    auto full = [this, bytes] {
        const int32_t count = count_.load(std::memory_order_relaxed);
        return count >= capacity_ || (mostBytes_ != 0 && count > 0 && bytes_ + bytes > mostBytes_);
    };
    while (full() && !closed_.load()) {
        // A consumer asleep until a group gathers takes what is held before the producer waits.
        if (sleepers_ > 0 && !woken_ && count_.load(std::memory_order_relaxed) > 0) {
            woken_ = true;
            guard.unlock();
            waits_->wake(wake_);
            guard.lock();
            continue;
        }
        ++blocked_;
        notFull_.wait(guard);
        --blocked_;
    }
    if (closed_.load()) return false;
    slots_[write_] = item;
    sizes_[write_] = bytes;
    bytes_ += bytes;
    write_ = (write_ + 1) % capacity_;
    const int32_t count = count_.fetch_add(1, std::memory_order_release) + 1;
    const bool wake = sleepers_ > 0 && !woken_ && (!more || count >= kGroup);
    woken_ = woken_ || wake;
    guard.unlock();
    if (wake) waits_->wake(wake_);
    return true;
}

void WQPQueueBase::flush() {
    std::unique_lock<std::mutex> guard(lock_);
    const bool wake = sleepers_ > 0 && !woken_ && count_.load(std::memory_order_relaxed) > 0;
    woken_ = woken_ || wake;
    guard.unlock();
    if (wake) waits_->wake(wake_);
}

void* WQPQueueBase::popItem() {
    if (Clock::now() - t_lastPump >= kPumpInterval) {
        waits_->pump();
        t_lastPump = Clock::now();
    }
    for (;;) {
        std::unique_lock<std::mutex> guard(lock_);
        if (closed_.load()) {
            guard.unlock();
            waits_->wake(wake_);  // passed on to any other consumer asleep
            return nullptr;
        }
        const int32_t count = count_.load(std::memory_order_relaxed);
        if (count > 0) {
            void* item = slots_[read_];
            slots_[read_] = nullptr;
            bytes_ -= sizes_[read_];
            read_ = (read_ + 1) % capacity_;
            const int32_t left = count_.fetch_sub(1, std::memory_order_release) - 1;
            // Half emptied, by count and by bytes: the producer then has room for a group.
            const bool room = blocked_ > 0 && left <= capacity_ / 2 && (mostBytes_ == 0 || bytes_ <= mostBytes_ / 2);
            guard.unlock();
            if (room) notFull_.notify_one();
            return item;
        }
        ++sleepers_;
        guard.unlock();
        waits_->pump();
        t_lastPump = Clock::now();
        waits_->sleep(wake_);
        guard.lock();
        --sleepers_;
        woken_ = false;
    }
}

int32_t WQPQueueBase::closeItems(void** taken) {
    std::unique_lock<std::mutex> guard(lock_);
    if (closed_.load()) return 0;
    closed_.store(true);
    int32_t n = 0;
    for (; count_.load(std::memory_order_relaxed) > 0; count_.fetch_sub(1)) {
        taken[n++] = slots_[read_];
        slots_[read_] = nullptr;
        bytes_ -= sizes_[read_];
        read_ = (read_ + 1) % capacity_;
    }
    write_ = read_;
    guard.unlock();
    notFull_.notify_all();
    waits_->wake(wake_);
    return n;
}
