// Win32.
#include <windows.h>

#include <cstdio>
#include <stdexcept>

#include "protocol/WQPQueue.h"
#include "foundation/util/ZelException.h"

namespace {

CRITICAL_SECTION* Lock(void* p) { return static_cast<CRITICAL_SECTION*>(p); }

// A broken count, or a wait that failed.
[[noreturn]] void InternalError(int line) {
    char text[256];
    snprintf(text, sizeof text, "Internal program error at %s at %d", __FILE__, line);
    throw ZelException(text, 0);
}

}  // namespace

WQPQueueBase::WQPQueueBase(int32_t capacity) : capacity_(capacity > 0 ? capacity : 1) {
    slots_ = new void*[capacity_]();
    CRITICAL_SECTION* cs = new CRITICAL_SECTION;
    InitializeCriticalSection(cs);
    lock_ = cs;
    CONDITION_VARIABLE* notFull = new CONDITION_VARIABLE;
    InitializeConditionVariable(notFull);
    notFull_ = notFull;
    itemEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!itemEvent_) {
        delete notFull;
        DeleteCriticalSection(cs);
        delete cs;
        delete[] slots_;
        throw std::runtime_error("batch queue: no event");
    }
}

WQPQueueBase::~WQPQueueBase() {
    delete[] slots_;
    CloseHandle(itemEvent_);
    delete static_cast<CONDITION_VARIABLE*>(notFull_);
    DeleteCriticalSection(Lock(lock_));
    delete Lock(lock_);
}

bool WQPQueueBase::pushItem(void* item) {
    EnterCriticalSection(Lock(lock_));
    while (count_ >= capacity_ && !closed_) {
        if (!SleepConditionVariableCS(static_cast<CONDITION_VARIABLE*>(notFull_), Lock(lock_), INFINITE)) {
            LeaveCriticalSection(Lock(lock_));
            InternalError(__LINE__);  // the wait itself failed
        }
    }
    if (closed_) {
        LeaveCriticalSection(Lock(lock_));
        return false;
    }
    if (count_ > 0 && write_ == read_) {
        LeaveCriticalSection(Lock(lock_));
        InternalError(__LINE__);
    }
    slots_[write_] = item;
    write_ = (write_ + 1) % capacity_;
    ++count_;
    const bool wake = sleepers_ > 0;
    LeaveCriticalSection(Lock(lock_));
    if (wake) SetEvent(itemEvent_);
    return true;
}

namespace {

// Between items that keep coming, the consumer's messages wait at most this long.
constexpr uint64_t kPumpIntervalMs = 10;
// When the calling thread last dispatched its messages.
thread_local uint64_t t_lastPump = 0;

void DispatchWaitingMessages() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

}  // namespace

void* WQPQueueBase::popItem() {
    if (GetTickCount64() - t_lastPump >= kPumpIntervalMs) {
        DispatchWaitingMessages();
        t_lastPump = GetTickCount64();
    }
    bool slept = false;
    for (;;) {
        EnterCriticalSection(Lock(lock_));
        if (slept) {
            --sleepers_;
            slept = false;
        }
        if (closed_) {
            LeaveCriticalSection(Lock(lock_));
            SetEvent(itemEvent_);  // passed on to any other consumer asleep
            return nullptr;
        }
        if (count_ > 0) {
            void* item = slots_[read_];
            slots_[read_] = nullptr;
            read_ = (read_ + 1) % capacity_;
            --count_;
            LeaveCriticalSection(Lock(lock_));
            WakeConditionVariable(static_cast<CONDITION_VARIABLE*>(notFull_));
            return item;
        }
        ++sleepers_;
        slept = true;
        LeaveCriticalSection(Lock(lock_));
        DispatchWaitingMessages();
        t_lastPump = GetTickCount64();
        HANDLE event = itemEvent_;
        const DWORD woke = MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT | QS_TOUCH | QS_POINTER);
        if (woke != WAIT_OBJECT_0 && woke != WAIT_OBJECT_0 + 1) InternalError(__LINE__);  // the wait itself failed
    }
}

int32_t WQPQueueBase::closeItems(void** taken) {
    EnterCriticalSection(Lock(lock_));
    if (closed_) {
        LeaveCriticalSection(Lock(lock_));
        return 0;
    }
    closed_ = true;
    int32_t n = 0;
    for (; count_ > 0; --count_) {
        taken[n++] = slots_[read_];
        slots_[read_] = nullptr;
        read_ = (read_ + 1) % capacity_;
    }
    write_ = read_;
    LeaveCriticalSection(Lock(lock_));
    WakeAllConditionVariable(static_cast<CONDITION_VARIABLE*>(notFull_));
    SetEvent(itemEvent_);
    return n;
}
