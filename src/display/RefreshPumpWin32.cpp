// Win32: the refresh pump. Damage arms one timer; the frame runs on the notifier thread (a timer
// queue's callback only posts to the pump window, which that thread owns) and presents the pending
// damage of every root.
#define NOMINMAX
#include <windows.h>

#include <dwmapi.h>
#include <mmsystem.h>

#include <algorithm>
#include <mutex>

#include "display/DisplayNative.h"
#include "display/RefreshPacing.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Statistics.h"
#include "protocol/session/SessionServices.h"

namespace kvlc::display {

namespace {

HWND PumpWindow = nullptr;
int64_t PendingFrame = 0;  // 0 none, -1 a timer-queue timer, else a thread timer's id
HANDLE QueueTimer = nullptr;
DWORD LastFrameStart = 0;
LONGLONG LastFrameWork = 0;
double MsPerTick = 0;
int32_t RefreshInterval = 16;
int32_t FixedInterval = 0;
int32_t InitialDelay = 1;
bool ForcePresent = false;
StatCounter Frames;

void FrameStep(int64_t id);

VOID CALLBACK TimerQueueCallback(PVOID, BOOLEAN) { PostMessageW(PumpWindow, WM_USER, 0, 0); }

VOID CALLBACK RefreshTimerProc(HWND, UINT, UINT_PTR id, DWORD) { FrameStep(int64_t(id)); }

LRESULT CALLBACK RefreshPumpWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE: return 0;
        case WM_USER: FrameStep(PendingFrame); return 0;
        default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LONGLONG Counter() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

int32_t DueTime() {
    if (MsPerTick != 0 && RefreshInterval < 50) {
        DWM_TIMING_INFO timing{};
        timing.cbSize = sizeof timing;
        if (SUCCEEDED(DwmGetCompositionTimingInfo(nullptr, &timing))) {
            const int32_t due = VBlankDueMs(int64_t(timing.qpcVBlank), int64_t(timing.qpcRefreshPeriod), Counter(),
                                            LastFrameWork, MsPerTick);
            if (due >= 0) return due;
        }
    }
    return IntervalDueMs(timeGetTime(), LastFrameStart, RefreshInterval, InitialDelay);
}

void FrameStep(int64_t id) {
    const LONGLONG start = Counter();
    if (id == 0) return;
    if (id == -1) {
        if (QueueTimer) DeleteTimerQueueTimer(nullptr, QueueTimer, nullptr);
        QueueTimer = nullptr;
    } else {
        KillTimer(nullptr, UINT_PTR(id));
    }
    if (ServerPacedState != 0) {
        // The server paces frames: its end-of-frame message presents this one.
        ServerPacedState = 2;
        PendingFrame = 0;
        return;
    }
    LastFrameStart = timeGetTime();
    bool presented = false;
    try {
        presented = PresentPendingDamage(ForcePresent, BlitBoxesToDC);
    } catch (...) {
        // Nothing unwinds through the pump's callbacks; the damage stays for the next frame.
    }
    if (presented) StatCounter::add(Frames, 1);
    GdiFlush();
    ForcePresent = false;
    if (!FixedInterval) RefreshInterval = AdaptRefreshInterval(timeGetTime() - LastFrameStart);
    LastFrameWork = Counter() - start;
    PendingFrame = 0;
}

}  // namespace

void StartRefreshPump() {
    RegisterClientCounter(Frames, "frames", 0);
    if (!PumpWindow) {
        timeBeginPeriod(1);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = RefreshPumpWndProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"refresh message pump";
        RegisterClassExW(&wc);
        PumpWindow = CreateWindowExW(0, L"refresh message pump", L"refresh message pump", 0, 0, 0, 1, 1, nullptr,
                                     nullptr, wc.hInstance, nullptr);
    }
    FixedInterval = SettingsGetInt("FixedRefreshInterval", 0);
    if (FixedInterval) RefreshInterval = FixedInterval;
    InitialDelay = SettingsGetInt("InitialRefreshDelay", 1);
    MsPerTick = 0;
    LARGE_INTEGER frequency;
    if (SettingsGetInt("WaitForVSync", 1) && QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0)
        MsPerTick = 1.0 / (double(frequency.QuadPart) / 1000.0);
}

void ScheduleRefresh() {
    if (PendingFrame) return;
    const int32_t due = DueTime();
    if (PumpWindow && CreateTimerQueueTimer(&QueueTimer, nullptr, TimerQueueCallback, nullptr, DWORD(std::max(due, 0)),
                                            0, WT_EXECUTEINTIMERTHREAD)) {
        PendingFrame = -1;
        return;
    }
    QueueTimer = nullptr;
    const UINT_PTR id = SetTimer(nullptr, 0, UINT(std::max(due, 10)), RefreshTimerProc);
    PendingFrame = int64_t(id);
}

}  // namespace kvlc::display

// The notifier presents at once when its queue runs empty.
void RefreshFrame() {
    using namespace kvlc::display;
    if (!PendingFrame) PendingFrame = -1;
    FrameStep(PendingFrame);
}
