// Win32: the refresh pump's system side. Damage arms one timer; the frame runs on the notifier
// thread (a timer queue's callback only posts to the pump window, which that thread owns) and
// presents the pending damage of every root.
#define NOMINMAX
#include <windows.h>

#include <dwmapi.h>
#include <mmsystem.h>

#include <mutex>

#include "display/DesktopOwner.h"
#include "display/DisplayNative.h"
#include "display/RefreshPacing.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Statistics.h"
#include "platform/EventTrace.h"
#include "protocol/session/SessionServices.h"
#include "shell/DesktopServices.h"

namespace kvlc::display {

namespace {

HWND PumpWindow = nullptr;
HANDLE QueueTimer = nullptr;
StatCounter Frames;

// Declared ahead because the timer procedure needs the pump, which can be defined only after its
// platform.
void FrameOfTimer(int64_t id);

// Runs on the timer queue's thread, so it must stay short and leave the pump's state alone. The
// message carries no id; the window procedure reads the pending one on arrival.
VOID CALLBACK TimerQueueCallback(PVOID, BOOLEAN) { PostMessageW(PumpWindow, WM_USER, 0, 0); }

VOID CALLBACK RefreshTimerProc(HWND, UINT, UINT_PTR id, DWORD) { FrameOfTimer(int64_t(id)); }

class SystemPumpPlatform : public RefreshPumpPlatform {
public:
    // This clock wraps after about 49.7 days, which the unsigned subtraction in IntervalDueMs
    // allows for.
    uint32_t milliseconds() override { return timeGetTime(); }
    int64_t counter() override {
        LARGE_INTEGER c;
        QueryPerformanceCounter(&c);
        return c.QuadPart;
    }
    double counterFrequency() override {
        LARGE_INTEGER f;
        return QueryPerformanceFrequency(&f) ? double(f.QuadPart) : 0;
    }
    bool compositionTiming(int64_t* vblank, int64_t* period) override {
        DWM_TIMING_INFO timing{};
        // DWM rejects the call unless cbSize is set. On failure the pump falls back to its
        // interval.
        timing.cbSize = sizeof timing;
        if (FAILED(DwmGetCompositionTimingInfo(nullptr, &timing))) return false;
        *vblank = int64_t(timing.qpcVBlank);
        *period = int64_t(timing.qpcRefreshPeriod);
        return true;
    }
    bool composedFrames(uint64_t* count) override {
        DWM_TIMING_INFO timing{};
        timing.cbSize = sizeof timing;
        if (FAILED(DwmGetCompositionTimingInfo(nullptr, &timing))) return false;
        *count = uint64_t(timing.cFrame);
        return true;
    }
    bool armQueueTimer(int32_t dueMs) override {
        // A period of 0 makes the timer fire once, but its handle still has to be deleted, which
        // cancelQueueTimer does when the frame runs.
        if (PumpWindow && CreateTimerQueueTimer(&QueueTimer, nullptr, TimerQueueCallback, nullptr, DWORD(dueMs), 0,
                                                WT_EXECUTEINTIMERTHREAD))
            return true;
        QueueTimer = nullptr;
        return false;
    }
    int64_t armThreadTimer(int32_t dueMs) override {
        // Without a window SetTimer picks the id itself and returns 0 on failure, matching the
        // pump's "none". The calling thread must dispatch messages for it to fire.
        return int64_t(SetTimer(nullptr, 0, UINT(dueMs), RefreshTimerProc));
    }
    void cancelQueueTimer() override {
        // With no completion event this does not wait for a running callback, so a message may
        // still arrive afterwards; frame ignores it if nothing is pending by then.
        if (QueueTimer) DeleteTimerQueueTimer(nullptr, QueueTimer, nullptr);
        QueueTimer = nullptr;
    }
    // SetTimer's timers repeat, so this is what makes the thread timer a one-shot.
    void cancelThreadTimer(int64_t id) override { KillTimer(nullptr, UINT_PTR(id)); }
    bool present(bool force) override {
        bool presented = false;
        try {
            presented = PresentPendingDamage(force, BlitBoxesToDC);
        } catch (...) {
            // Nothing unwinds through the pump's callbacks; the damage stays for the next frame.
        }
        // GDI batches drawing calls per thread; flushing gets them out now, also after an
        // exception.
        GdiFlush();
        return presented;
    }
    void countFrame() override { StatCounter::add(Frames, 1); }
    void traceEvent(const char* name, uint32_t frame, bool start) override {
        EventTraceWriteFrame(name, frame, start ? TRACE_OPCODE_START : TRACE_OPCODE_STOP);
    }
};

// Platform must be defined before Pump, which keeps a reference to it.
SystemPumpPlatform Platform;
RefreshPump Pump(Platform);

void FrameOfTimer(int64_t id) { Pump.frame(id); }

// The backdrop timer of mode 2: the root reaches the owner window at this slower pace.
UINT BackdropInterval = 2500;
// Nonzero while a backdrop round is armed.
UINT_PTR BackdropTimer = 0;

VOID CALLBACK BackdropTimerProc(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    // Cleared before presenting, so that damage arriving from here on can arm another round.
    BackdropTimer = 0;
    try {
        PresentRootBackdrop(BlitBoxesToDC);
    } catch (...) {
        // The damage stays for the next round.
    }
    GdiFlush();
}

LRESULT CALLBACK RefreshPumpWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE: return 0;
        // Whatever is pending now is run, so a late message may run a newer frame early or find 0
        // and do nothing.
        case WM_USER: Pump.frame(Pump.pending()); return 0;
        default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

}  // namespace

// The window and the timer resolution are set up once, while the settings are read again on every
// call.
void StartRefreshPump() {
    RegisterClientCounter(Frames, "frames", 0);
    if (!PumpWindow) {
        // Raises the system timer resolution to 1 ms; due times of a few milliseconds would
        // otherwise be rounded to coarser ticks.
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
    double msPerTick = 0;
    LARGE_INTEGER frequency;
    // At 10,000,000 ticks a second this gives 0.0001 ms per tick. Left at 0, it turns
    // vertical-blank pacing off in dueTime.
    if (SettingsGetInt("WaitForVSync", 1) && QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0)
        msPerTick = 1.0 / (double(frequency.QuadPart) / 1000.0);
    Pump.configure(SettingsGetInt("FixedRefreshInterval", 0), SettingsGetInt("InitialRefreshDelay", 1), msPerTick);
    BackdropInterval = UINT(SettingsGetInt("BackdropRefreshMs", 2500));
}

void ScheduleRefresh() {
    // A running backdrop timer is not restarted, so steady damage cannot keep putting its round
    // off.
    if (!BackdropTimer && BackdropTimerWanted())
        BackdropTimer = SetTimer(nullptr, 0, BackdropInterval, BackdropTimerProc);
    Pump.schedule();
}

void ForceNextPresent() {
    // The flag is set before scheduling, and a frame that is already armed picks it up as well.
    Pump.forcePresent = true;
    Pump.schedule();
}

}  // namespace kvlc::display

// The notifier presents at once when its queue runs empty; the server's end of a paced frame too.
void RefreshFrame() { kvlc::display::Pump.frameNow(); }

void ArmLatencyProbe() { kvlc::display::Pump.noteLatencyInput(); }
