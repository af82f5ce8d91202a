// Win32: a batch queue's consumer sleeps on an event and dispatches its thread's window messages
// while it waits.
#include <windows.h>

#include "protocol/WQPQueue.h"
#include "protocol/WQPQueueWin32.h"

namespace {

void* CreateEventWake() { return CreateEventW(nullptr, FALSE, FALSE, nullptr); }
void CloseEventWake(void* w) { CloseHandle(static_cast<HANDLE>(w)); }

void DispatchWaitingMessages() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// Until the event is set; messages arriving meanwhile are dispatched at once.
void SleepOnEvent(void* w) {
    HANDLE event = static_cast<HANDLE>(w);
    for (;;) {
        const DWORD woke = MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT | QS_TOUCH | QS_POINTER);
        if (woke != WAIT_OBJECT_0 + 1) return;  // the event, or a failed wait (the caller looks again)
        DispatchWaitingMessages();
    }
}

void SetEventWake(void* w) { SetEvent(static_cast<HANDLE>(w)); }

const WQPQueueWaits kWin32Waits = {CreateEventWake, CloseEventWake, SleepOnEvent, SetEventWake,
                                   DispatchWaitingMessages};

}  // namespace

const WQPQueueWaits* WQPQueueWin32Waits() { return &kWin32Waits; }
