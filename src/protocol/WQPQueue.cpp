#include "protocol/WQPQueue.h"

#include "protocol/WQPRequestWriter.h"

#include <chrono>
#include <stdexcept>

#ifdef __linux__
#include <sys/prctl.h>
#endif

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
// Until woken or `until`, whichever comes first.
void SleepPlainUntil(void* w, std::chrono::steady_clock::time_point until) {
    auto* p = static_cast<PlainWake*>(w);
    std::unique_lock<std::mutex> guard(p->lock);
    p->woken.wait_until(guard, until, [p] { return p->set; });
    p->set = false;
}
void PumpNothing() {}

const WQPQueueWaits kPlainWaits = {CreatePlain, DestroyPlain, SleepPlain, WakePlain, PumpNothing};

const WQPQueueWaits* CurrentWaits() {
    const WQPQueueWaits* waits = GetWQPPlatformHooks().queueWaits;
    return waits ? waits : &kPlainWaits;
}

using Clock = std::chrono::steady_clock;
// A consumer whose thread owns no window of the session dispatches its messages at most this
// often while items keep coming (a dispatch is a call to Wine's server, about as costly as a batch).
constexpr auto kPumpInterval = std::chrono::milliseconds(10);
// When the calling thread last dispatched its messages.
thread_local Clock::time_point t_lastPump;
// For this long after its last item a consumer naps instead of sleeping until woken, kNap at a
// time (see popItem).
constexpr auto kNapSpell = std::chrono::milliseconds(2);
constexpr auto kNap = std::chrono::microseconds(20);
// How late a napping thread's timed waits may end. Linux lets each end late by the thread's timer
// slack, 50 us unless set: a nap of 20 then lasted up to 70 while the stages it feeds ran dry.
constexpr unsigned long kNapSlackNs = 5000;
thread_local bool t_napSlackSet = false;

// Once per thread, before its first nap; the slack stays for the thread's other timed waits.
// Where the system has no such setting, naps last as long as it makes them.
void TightenNapSlack() {
    if (t_napSlackSet) return;
    t_napSlackSet = true;
#ifdef PR_SET_TIMERSLACK
    prctl(PR_SET_TIMERSLACK, kNapSlackNs, 0, 0, 0);
#endif
}

// When the calling thread last took an item.
thread_local Clock::time_point t_lastItem;

constexpr auto kSeq = std::memory_order_seq_cst;

}  // namespace

WQPQueueBase::WQPQueueBase(int32_t capacity, uint64_t mostBytes, bool pumpEveryPop)
    : waits_(CurrentWaits()), capacity_(capacity > 0 ? capacity : 1), mostBytes_(mostBytes),
      pumpEveryPop_(pumpEveryPop) {
    wake_ = waits_->create();
    if (!wake_) throw std::runtime_error("batch queue: no wake-up object");
    nap_ = CreatePlain();
    if (!nap_) throw std::runtime_error("batch queue: no wake-up object");
    slots_ = new void*[capacity_]();
    sizes_ = new uint64_t[capacity_]();
}

WQPQueueBase::~WQPQueueBase() {
    delete[] slots_;
    delete[] sizes_;
    waits_->destroy(wake_);
    DestroyPlain(nap_);
}

bool WQPQueueBase::full(uint64_t bytes) const {
    const uint64_t read = read_.load(kSeq);
    const uint64_t count = write_.load(std::memory_order_relaxed) - read;
    if (count >= uint64_t(capacity_)) return true;
    if (mostBytes_ == 0 || count == 0) return false;
    const uint64_t held = pushedBytes_.load(std::memory_order_relaxed) - poppedBytes_.load(std::memory_order_acquire);
    return held + bytes > mostBytes_;
}

void WQPQueueBase::wakeConsumer() {
    if (!woken_.exchange(true, kSeq)) waits_->wake(wake_);
}

void WQPQueueBase::wakeProducer() {
    {
        std::lock_guard<std::mutex> guard(producerLock_);
        producerWoken_ = true;
    }
    producerWake_.notify_all();
}

bool WQPQueueBase::pushItem(void* item, uint64_t bytes, bool more) {
    if (closed_.load(kSeq)) return false;
    while (full(bytes)) {
        // A consumer asleep until a group gathers takes what is held before the producer waits.
        if (sleepers_.load(kSeq) > 0 && !empty()) wakeConsumer();
        std::unique_lock<std::mutex> guard(producerLock_);
        blocked_.store(true, kSeq);
        if (full(bytes) && !closed_.load(kSeq)) producerWake_.wait(guard, [this] { return producerWoken_; });
        producerWoken_ = false;
        blocked_.store(false, kSeq);
        if (closed_.load(kSeq)) return false;
    }
    const uint64_t w = write_.load(std::memory_order_relaxed);
    slots_[w % uint64_t(capacity_)] = item;
    sizes_[w % uint64_t(capacity_)] = bytes;
    pushedBytes_.store(pushedBytes_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    write_.store(w + 1, kSeq);
    // Closed meanwhile: the close may not have seen the item, which is dropped here then.
    if (closed_.load(kSeq)) {
        dropLate();
        return true;
    }
    if (sleepers_.load(kSeq) > 0 && (!more || w + 1 - read_.load(std::memory_order_acquire) >= uint64_t(kGroup)))
        wakeConsumer();
    return true;
}

void WQPQueueBase::flush() {
    if (sleepers_.load(kSeq) > 0 && !empty()) wakeConsumer();
}

bool WQPQueueBase::take(void*& item) {
    bool room;
    {
        std::lock_guard<std::mutex> guard(consumers_);
        const uint64_t r = read_.load(std::memory_order_relaxed);
        const uint64_t w = write_.load(std::memory_order_acquire);
        if (r == w) return false;
        const uint64_t at = r % uint64_t(capacity_);
        item = slots_[at];
        slots_[at] = nullptr;
        const uint64_t popped = poppedBytes_.load(std::memory_order_relaxed) + sizes_[at];
        poppedBytes_.store(popped, std::memory_order_release);
        read_.store(r + 1, kSeq);
        // Half emptied, by count and by bytes: the producer then has room for a group. Only the
        // first take to see it wakes the producer (it clears the flag the producer set before it
        // waited): a producer takes a while to run, and every further wake-up is a system call.
        room = blocked_.load(kSeq) && w - (r + 1) <= uint64_t(capacity_ / 2) &&
               (mostBytes_ == 0 || pushedBytes_.load(std::memory_order_relaxed) - popped <= mostBytes_ / 2) &&
               blocked_.exchange(false, kSeq);
    }
    if (room) wakeProducer();
    return true;
}

void* WQPQueueBase::popItem() {
    Clock::time_point now = Clock::now();
    // The consumer that owns windows dispatches the messages waiting for them at every pop.
    if (pumpEveryPop_ || now - t_lastPump >= kPumpInterval) {
        waits_->pump();
        t_lastPump = now;
    }
    for (;;) {
        if (closed_.load(kSeq)) {
            // Passed on to any other consumer asleep or napping.
            waits_->wake(wake_);
            WakePlain(nap_);
            return nullptr;
        }
        void* item;
        if (take(item)) {
            t_lastItem = now;
            // One wake-up may have been meant for several sleepers: pass it on while items wait.
            if (sleepers_.load(kSeq) > 0 && !empty()) wakeConsumer();
            return item;
        }
        // Items came a moment ago and more are likely soon: the consumer naps and looks again,
        // so that no producer has to wake it (a wake-up costs the producer about as much as a
        // batch's expansion here, and the Win32 one is a call to Wine's server). Its messages
        // wait for the next pop meanwhile, or for the sleep after the spell.
        now = Clock::now();
        if (now - t_lastItem < kNapSpell) {
            TightenNapSlack();
            SleepPlainUntil(nap_, now + kNap);
            now = Clock::now();
            continue;
        }
        sleepers_.fetch_add(1, kSeq);
        if (write_.load(kSeq) != read_.load(kSeq) || closed_.load(kSeq)) {
            sleepers_.fetch_sub(1, kSeq);
            continue;
        }
        waits_->pump();
        t_lastPump = Clock::now();
        waits_->sleep(wake_);
        sleepers_.fetch_sub(1, kSeq);
        woken_.store(false, kSeq);
        now = Clock::now();
    }
}

int32_t WQPQueueBase::drain(void** taken) {
    std::lock_guard<std::mutex> guard(consumers_);
    int32_t n = 0;
    uint64_t r = read_.load(std::memory_order_relaxed);
    const uint64_t w = write_.load(kSeq);
    uint64_t popped = poppedBytes_.load(std::memory_order_relaxed);
    for (; r != w; ++r) {
        const uint64_t at = r % uint64_t(capacity_);
        taken[n++] = slots_[at];
        slots_[at] = nullptr;
        popped += sizes_[at];
    }
    poppedBytes_.store(popped, std::memory_order_release);
    read_.store(r, kSeq);
    return n;
}

void WQPQueueBase::dropLate() {
    void** taken = new void*[capacity_];
    const int32_t n = drain(taken);
    for (int32_t i = 0; i < n; ++i) destroyItem(taken[i]);
    delete[] taken;
}

int32_t WQPQueueBase::closeItems(void** taken) {
    if (closed_.exchange(true, kSeq)) return 0;
    const int32_t n = drain(taken);
    wakeProducer();
    waits_->wake(wake_);
    WakePlain(nap_);
    return n;
}

int32_t WQPQueueBase::heldItems(void** taken) { return drain(taken); }
