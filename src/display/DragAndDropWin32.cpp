// Win32: the window layer's side of drag and drop (the X windows' drag timers, X positions of
// screen points, the drag-area notice of a local window). Notifier thread.
#define NOMINMAX
#include <windows.h>

#include <cmath>

#include "display/Cursors.h"
#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "display/DragAndDrop.h"
#include "display/MainWindow.h"
#include "display/WindowControl.h"
#include "display/XWindowsWin32.h"
#include "foundation/util/AppliedSettings.h"
#include "shell/DesktopSenders.h"
#include "shell/ZelInputState.h"

namespace kvlc::display {

namespace {

bool LeftHeldNow() { return (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0; }
bool CursorNow(int32_t* x, int32_t* y) {
    POINT p;
    if (!GetCursorPos(&p)) return false;
    *x = p.x, *y = p.y;
    return true;
}

}  // namespace

Seam<DragPointerHooks> DragPointerSeam{DragPointerHooks{LeftHeldNow, CursorNow}};

namespace {

constexpr UINT kDragInterval = 100;
HWND g_lastPress = nullptr;
HWND g_leaveTimer = nullptr;  // the window whose leave timer runs
POINT g_lastCursor{INT32_MIN, INT32_MIN};

bool LeftHeld() {
    const DragPointerHooks hooks = DragPointerSeam.get();
    return hooks.leftHeld && hooks.leftHeld();
}

bool CursorInside(HWND hwnd) {
    const DragPointerHooks hooks = DragPointerSeam.get();
    POINT p;
    RECT r;
    int32_t x, y;
    if (!hooks.cursorPos || !hooks.cursorPos(&x, &y) || !GetWindowRect(hwnd, &r)) return false;
    p.x = x, p.y = y;
    return PtInRect(&r, p);
}

bool XPosition(void* hwnd, int32_t screenX, int32_t screenY, int32_t* x, int32_t* y) {
    HWND window = static_cast<HWND>(hwnd);
    if (!window) return false;
    if (XWindowIdOfHwnd(window)) {
        *x = screenX - RootRect.x;
        *y = screenY - RootRect.y;
        return true;
    }
    if (WindowMode.load() != 0 || window != MainWindowState.mainWindow) return false;
    // Single-window mode: the client position scaled, plus the root's origin.
    POINT p{screenX, screenY};
    ScreenToClient(window, &p);
    *x = rootOrigin.x + int32_t(std::floor(p.x * DisplayScale.inverseX + 0.5));
    *y = rootOrigin.y + int32_t(std::floor(p.y * DisplayScale.inverseY + 0.5));
    return true;
}

void MovePointer(int32_t x, int32_t y) {
    if (ZelInputState* input = ZelInputState::current()) input->mouseMove(x, y);
}

bool AnnounceTarget(void* hwnd) {
    RECT r;
    if (!GetWindowRect(static_cast<HWND>(hwnd), &r)) return false;
    if ((r.left == RootRect.x && r.top == RootRect.y) || (r.left == 0 && r.top == 0)) return false;
    const int32_t width = r.right - r.left, height = r.bottom - r.top;
    if (WindowMode.load() != 0) {
        sendDragArea(r.left - RootRect.x, r.top - RootRect.y, width, height);
        return true;
    }
    // Single-window mode: an area under the X pointer, which moves into it.
    const int32_t px = PointerState.lastX, py = PointerState.lastY;
    sendDragArea(px - 10, py - 10, width <= 10 ? 11 : width, height <= 10 ? 11 : height);
    MovePointer(px - 10, py - 10);
    MovePointer(px - 9, py - 9);
    return true;
}

void DropPosition(int32_t screenX, int32_t screenY, int32_t* x, int32_t* y) {
    if (WindowMode.load() != 0) {
        *x = screenX - RootRect.x;
        *y = screenY - RootRect.y;
    } else {
        *x = PointerState.lastX;
        *y = PointerState.lastY;
    }
}

// The pointer-follow timer: the motion path of the X windows (the cursor under the point, nothing
// beyond the root).
void FollowCursor() {
    POINT p;
    if (WindowMode.load() == 0 || !GetCursorPos(&p) || (p.x == g_lastCursor.x && p.y == g_lastCursor.y)) return;
    g_lastCursor = p;
    SendPointerMotion(p.x - RootRect.x, p.y - RootRect.y, nullptr);
}

// Timer 101: outside the pressed window a drag out of X may start; until it does, the timer runs on.
// It stays noted as running during the drag out, so that no motion starts it again.
void CALLBACK DragLeaveTimer(HWND window, UINT, UINT_PTR, DWORD) {
    KillTimer(window, kDragLeaveTimer);
    if (!LeftHeld()) {
        g_leaveTimer = nullptr;
        return;
    }
    const DisplayDragCalls calls = DisplayDragSeam.get();
    if (!CursorInside(window) && calls.pointerEvent && calls.pointerEvent(window, 0) != 0) {
        g_leaveTimer = nullptr;
        return;
    }
    SetTimer(window, kDragLeaveTimer, kDragInterval, DragLeaveTimer);
}

void StopDragLeaveTimer() {
    if (g_leaveTimer) KillTimer(g_leaveTimer, kDragLeaveTimer);
    g_leaveTimer = nullptr;
}

// Timer 102: a local drag over the window moves the X pointer with the cursor.
void CALLBACK DragHoverTimer(HWND window, UINT, UINT_PTR, DWORD) {
    KillTimer(window, kDragHoverTimer);
    if (!LeftHeld()) return;
    const DisplayDragCalls calls = DisplayDragSeam.get();
    if (CursorInside(window) && calls.pointerEvent) calls.pointerEvent(window, 1);
    SetTimer(window, kDragHoverTimer, kDragInterval, DragHoverTimer);
}

void StartDragHoverTimer(void* hwnd) {
    SetTimer(static_cast<HWND>(hwnd), kDragHoverTimer, kDragInterval, DragHoverTimer);
}

bool DragActive() { return XDragActive.load(); }
void* LastPressWindow() { return g_lastPress; }
// The main window while the pointer grab is held with the left button down.
void* PressEventWindow() { return PointerGrab.state == 2 ? MainWindowState.mainWindow : nullptr; }

}  // namespace

void DragButtonPress(void* hwnd) {
    g_lastPress = static_cast<HWND>(hwnd);
    StopDragLeaveTimer();
}

void DragButtonRelease() { StopDragLeaveTimer(); }

void DragMotion(void* hwnd, bool leftDown) {
    const DisplayDragCalls calls = DisplayDragSeam.get();
    if (!leftDown || g_leaveTimer || !calls.enabled || !calls.enabled()) return;
    if (calls.cancel) calls.cancel();
    g_leaveTimer = static_cast<HWND>(hwnd);
    SetTimer(g_leaveTimer, kDragLeaveTimer, kDragInterval, DragLeaveTimer);
}

void DragPointerMotion(void* hwnd, bool xWindow) {
    const DisplayDragCalls calls = DisplayDragSeam.get();
    if (calls.pointerEvent && LeftHeld()) calls.pointerEvent(hwnd, xWindow ? 1 : 0);
}

void DragButtonEvent() { XDragActive = false; }

DragDropHooks DisplayDragServices() {
    DragDropHooks h;
    h.xPosition = XPosition;
    h.announceTarget = AnnounceTarget;
    h.dropPosition = DropPosition;
    h.followCursor = FollowCursor;
    h.startDragHoverTimer = StartDragHoverTimer;
    h.xDragActive = DragActive;
    h.lastPressWindow = LastPressWindow;
    h.leftButtonHeld = LeftHeld;
    h.pressEventWindow = PressEventWindow;
    return h;
}

}  // namespace kvlc::display
