// Win32.
#include <windows.h>

#include <cstdio>
#include <stdexcept>

#include "protocol/WQPQueue.h"
#include "shell/ZelException.h"

namespace {

CRITICAL_SECTION* Lock(void* p) { return static_cast<CRITICAL_SECTION*>(p); }

// A broken count or semaphore: the ring cannot be full (or empty) after a granted slot.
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
    freeSlots_ = CreateSemaphoreW(nullptr, capacity_, capacity_, nullptr);
    filledSlots_ = CreateSemaphoreW(nullptr, 0, capacity_, nullptr);
    if (!freeSlots_ || !filledSlots_) {
        if (freeSlots_)
            CloseHandle(freeSlots_);
        if (filledSlots_)
            CloseHandle(filledSlots_);
        DeleteCriticalSection(cs);
        delete cs;
        delete[] slots_;
        throw std::runtime_error("batch queue: no semaphore");
    }
}

WQPQueueBase::~WQPQueueBase() {
    delete[] slots_;
    CloseHandle(freeSlots_);
    CloseHandle(filledSlots_);
    DeleteCriticalSection(Lock(lock_));
    delete Lock(lock_);
}

bool WQPQueueBase::pushItem(void* item) {
    if (closed_)
        return false;
    WaitForSingleObject(freeSlots_, INFINITE);
    if (closed_)
        return false;
    EnterCriticalSection(Lock(lock_));
    if (count_ > 0 && write_ == read_) {
        LeaveCriticalSection(Lock(lock_));
        InternalError(__LINE__);
    }
    slots_[write_] = item;
    write_ = (write_ + 1) % capacity_;
    ++count_;
    LeaveCriticalSection(Lock(lock_));
    ReleaseSemaphore(filledSlots_, 1, nullptr);
    return true;
}

void* WQPQueueBase::popItem() {
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        HANDLE filled = filledSlots_;
        DWORD woke = MsgWaitForMultipleObjects(1, &filled, FALSE, INFINITE,
                                               QS_ALLINPUT | QS_TOUCH | QS_POINTER);
        if (woke == WAIT_OBJECT_0)
            break;
        if (woke != WAIT_OBJECT_0 + 1)
            InternalError(__LINE__);  // the wait itself failed
    }
    EnterCriticalSection(Lock(lock_));
    if (count_ == 0) {
        LeaveCriticalSection(Lock(lock_));
        InternalError(__LINE__);
    }
    if (closed_) {
        LeaveCriticalSection(Lock(lock_));
        return nullptr;
    }
    void* item = slots_[read_];
    slots_[read_] = nullptr;
    read_ = (read_ + 1) % capacity_;
    --count_;
    LeaveCriticalSection(Lock(lock_));
    ReleaseSemaphore(freeSlots_, 1, nullptr);
    return item;
}
