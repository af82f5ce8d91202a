// Win32: what the window-control message asks of the system.
#define NOMINMAX
#include <windows.h>

#include "display/MonitorLayout.h"
#include "display/WindowControl.h"
#include "foundation/util/AppliedSettings.h"
#include "protocol/WQPRequestWriter.h"
#include "shell/DesktopSenders.h"
#include "shell/ZelDesktop.h"

namespace kvlc::display {

namespace {

void CapturePointer(void* hwnd) {
    // Win32 gives the capture only to a window of the calling thread, so this must run on the
    // thread that owns hwnd.
    if (hwnd) SetCapture(static_cast<HWND>(hwnd));
}

void ReleasePointer() { ReleaseCapture(); }

void ShowMinimized(void* hwnd) { ShowWindow(static_cast<HWND>(hwnd), SW_SHOWMINIMIZED); }

void Maximize(void* hwnd) {
    WINDOWPLACEMENT placement{};
    // GetWindowPlacement fails unless length is set first.
    placement.length = sizeof placement;
    if (!GetWindowPlacement(static_cast<HWND>(hwnd), &placement)) return;
    // Only the show state changes; the normal rectangle just read goes back with it, so a later
    // restore returns to the same place and size.
    placement.showCmd = SW_SHOWMAXIMIZED;
    SetWindowPlacement(static_cast<HWND>(hwnd), &placement);
}

bool ButtonDown(int button) {
    // Any value but 2 or 3 counts as left. With swapped buttons, 3 becomes VK_RBUTTON here and
    // VK_LBUTTON below.
    int key = button == 2 ? VK_MBUTTON : button == 3 ? VK_RBUTTON : VK_LBUTTON;
    // The physical buttons: a swapped mouse reports its left button as VK_RBUTTON.
    if (GetSystemMetrics(SM_SWAPBUTTON) && key != VK_MBUTTON) key = key == VK_LBUTTON ? VK_RBUTTON : VK_LBUTTON;
    // The high bit means down now; the low bit, a press since an earlier call, is masked out.
    return GetAsyncKeyState(key) & 0x8000;
}

void ShowVirtualRoot() {
    if (MainWindowState.virtualRoot) ShowWindow(static_cast<HWND>(MainWindowState.virtualRoot), SW_SHOWNOACTIVATE);
}

void WindowRect(void* hwnd, int32_t rect[4]) {
    RECT r{};
    // On failure rect keeps the caller's values.
    if (!GetWindowRect(static_cast<HWND>(hwnd), &r)) return;
    rect[0] = r.left;
    rect[1] = r.top;
    rect[2] = r.right;
    rect[3] = r.bottom;
}

bool CursorPos(int32_t* x, int32_t* y) {
    POINT p;
    if (!GetCursorPos(&p)) return false;
    *x = p.x;
    *y = p.y;
    return true;
}

void SetFocusTo(void* hwnd) { SetFocus(static_cast<HWND>(hwnd)); }

void ConfirmKillWide(const char16_t* name, void* hwnd, uint32_t windowId) {
    ZelDesktop* desktop = getDesktop();
    if (!desktop || !desktop->confirmKillClient(name, hwnd)) return;
    // Reached only after a yes; notice 10 goes out only in native mode with no server focus
    // request in progress.
    if (WindowMode.load() == 1 && serverFocusRequest == 0) WQPRequestWriter::sendWmNotify(10, windowId);
}

void ConfirmKill(const char* name, void* hwnd) { sendKillClientNotify(name, hwnd); }

}  // namespace

void InstallWindowControlPlatform() {
    // Starts from the current hooks, so a member not assigned below keeps its value.
    WindowControlHooks h = GetWindowControlHooks();
    h.capturePointer = CapturePointer;
    h.releaseCapture = ReleasePointer;
    h.showMinimized = ShowMinimized;
    h.maximize = Maximize;
    h.buttonDown = ButtonDown;
    h.showVirtualRoot = ShowVirtualRoot;
    h.windowRect = WindowRect;
    h.cursorPos = CursorPos;
    h.setFocus = SetFocusTo;
    h.confirmKillWide = ConfirmKillWide;
    h.confirmKill = ConfirmKill;
    SetWindowControlHooks(h);
}

}  // namespace kvlc::display
