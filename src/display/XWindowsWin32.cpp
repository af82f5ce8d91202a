// Win32: the native windows of X top-levels (framed and popup), their window procedures, and the
// desktop's z-order of this process's X windows.
#define NOMINMAX
#include <windows.h>

#include "display/CursorNative.h"
#include "display/DisplayHandlers.h"
#include "display/DisplayNative.h"
#include "display/Cursors.h"
#include "display/DesktopOwner.h"
#include "display/DisplayProbes.h"
#include "display/DisplayScreen.h"
#include "display/DragAndDrop.h"
#include "display/FramedGeometry.h"
#include "display/Ime.h"
#include "display/KeyboardMessages.h"
#include "display/MainWindow.h"
#include "display/MainWindowWin32.h"
#include "display/MonitorLayout.h"
#include "display/NativeRecreation.h"
#include "display/TopLevelFocus.h"
#include "display/TopLevelNative.h"
#include "display/TopLevelProperties.h"
#include "display/WatermarkOverlay.h"
#include "display/WindowControl.h"
#include "display/WindowHints.h"
#include "display/XWindows.h"
#include "display/XWindowsWin32.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/DesktopEndReasons.h"
#include "shell/DesktopCommands.h"
#include "shell/DialogControlsWin32.h"
#include "shell/DesktopSenders.h"
#include "shell/ZelDesktop.h"
#include "shell/ZelInputState.h"
#include "xserver/Resource.h"

#include <imm.h>
#include <windowsx.h>

#include <algorithm>
#include <exception>
#include <new>
#include <vector>

namespace kvlc::display {

namespace {

constexpr UINT IdlePing = 5468, SyncStacking = 8028, ConfirmClose = 8064, ClosePending = 8065, FocusIfVisible = 1025;
constexpr UINT_PTR IdleTimer = 5468, SizeSettle = 18;

HWND H(void* hwnd) { return static_cast<HWND>(hwnd); }

// The desktop's close notice for the X window of a native window.
void CloseWindowNotify(uint32_t id, HWND hwnd) {
    if (const auto notify = GetTopLevelHooks().closeWindowNotify) notify(id, hwnd);
}

void* Create(uint32_t id, bool framed, uint32_t style, uint32_t exStyle, const HostRect& r, void* owner, void** dc) {
    HWND hwnd = CreateWindowExW(exStyle, framed ? L"Orvane Native X Window" : L"Orvane X Window", L"X Window", style,
                                r.x, r.y, r.width, r.height, H(owner), nullptr, GetModuleHandleW(nullptr), nullptr);
    *dc = nullptr;
    if (!hwnd) return nullptr;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, LONG_PTR(id));
    *dc = GetDC(hwnd);
    if (const auto drop = DisplayDragSeam.get().registerDropTarget) drop(hwnd);
    return hwnd;
}

// The window's big and small icons, unless they are its class's.
void DestroyIcons(void* hwnd) {
    const HICON classBig = HICON(GetClassLongPtrW(H(hwnd), GCLP_HICON));
    const HICON classSmall = HICON(GetClassLongPtrW(H(hwnd), GCLP_HICONSM));
    const HICON big = HICON(SendMessageW(H(hwnd), WM_GETICON, ICON_BIG, 0));
    const HICON smallIcon = HICON(SendMessageW(H(hwnd), WM_GETICON, ICON_SMALL, 0));
    if (big && big != classBig && big != classSmall) DestroyIcon(big);
    if (smallIcon && smallIcon != big && smallIcon != classBig && smallIcon != classSmall) DestroyIcon(smallIcon);
}

void DetachInputContext(void* hwnd) { ImmAssociateContext(H(hwnd), nullptr); }

void HideContents(void* hwnd) { SetWindowDisplayAffinity(H(hwnd), WDA_MONITOR); }

void EnableSystemClose(void* hwnd, bool enable) {
    EnableMenuItem(GetSystemMenu(H(hwnd), FALSE), SC_CLOSE, MF_BYCOMMAND | (enable ? MF_ENABLED : MF_GRAYED));
}

void Destroy(void* hwnd, void* dc) {
    if (dc) {
        // The device context goes back with the default pen, brush and palette in it.
        HDC d = static_cast<HDC>(dc);
        SelectObject(d, GetStockObject(BLACK_PEN));
        SelectObject(d, GetStockObject(WHITE_BRUSH));
        SelectPalette(d, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), FALSE);
        ReleaseDC(H(hwnd), d);
    }
    // The system menu's copy goes now, with the Edit pop-up appended to it.
    GetSystemMenu(H(hwnd), TRUE);
    SetWindowLongPtrW(H(hwnd), GWLP_USERDATA, 0);
    DestroyWindow(H(hwnd));
}

bool ClientRectOf(void* hwnd, int32_t out[4]) {
    RECT r;
    if (!GetClientRect(H(hwnd), &r)) return false;
    POINT p{0, 0};
    ClientToScreen(H(hwnd), &p);
    out[0] = p.x, out[1] = p.y, out[2] = p.x + r.right, out[3] = p.y + r.bottom;
    return true;
}

bool PlaceGlChild(void* child, void* parent, int x, int y, int width, int height) {
    const HWND c = H(child), p = H(parent);
    if (p && GetParent(c) != p) SetParent(c, p);
    // Where it lies inside its parent now.
    POINT at{0, 0}, origin{0, 0};
    ClientToScreen(c, &at);
    ClientToScreen(GetParent(c), &origin);
    const bool moved = at.x - origin.x != x || at.y - origin.y != y;
    SetWindowPos(c, nullptr, x, y, width, height, SWP_NOCOPYBITS | SWP_NOACTIVATE | SWP_NOREDRAW | SWP_NOZORDER);
    return moved;
}

// The EnumWindows callback of the stacking passes: this process's X windows, top first.
BOOL CALLBACK StackEnumProc(HWND hwnd, LPARAM data) {
    if (const uint32_t id = XWindowIdOfHwnd(hwnd))
        reinterpret_cast<std::vector<NativeStackEntry>*>(data)->push_back({hwnd, id, IsWindowVisible(hwnd) != 0});
    return TRUE;
}

void StackingOrder(std::vector<NativeStackEntry>* out) {
    out->clear();
    EnumWindows(StackEnumProc, reinterpret_cast<LPARAM>(out));
}

xs::WindowRecord* WindowOf(HWND hwnd) {
    const uint32_t id = XWindowIdOfHwnd(hwnd);
    if (id && framedWindowCache && framedWindowCache->drawable.id == id) return framedWindowCache;
    return XWindowOfId(id);
}

// The state of the window procedures.
struct ProcedureState {
    HWND sizeMoveLoop = nullptr;  // between WM_ENTERSIZEMOVE and WM_EXITSIZEMOVE
    HWND maximising = nullptr;    // SC_MAXIMIZE or SC_RESTORE under way
    HWND leftPress = nullptr;     // the window that got the last left press
    HWND lastRaised = nullptr;    // the window last raised by a click
    POINT lastMotion{INT32_MIN, INT32_MIN};
    POINT captionGrab{0, 0};        // a caption drag's grab point in the window rectangle
    bool sizing = false;            // WM_SIZING seen in the present move or size loop
    int32_t mouseActivation = 0;    // 1 activated by a click, 2 its press sent
    bool applicationActive = true;  // the last WM_ACTIVATEAPP activated the client
} S;

}  // namespace

HWND FirstCoveringHwnd(HWND hwnd) {
    if (!DisplayEnvironment.windows10) return HWND_BOTTOM;
    const int screenWidth = GetSystemMetrics(SM_CXVIRTUALSCREEN), screenHeight = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    const DWORD self = GetCurrentProcessId();
    for (HWND h = GetWindow(hwnd, GW_HWNDLAST); h; h = GetWindow(h, GW_HWNDPREV)) {
        if (h == hwnd) return nullptr;
        if (!IsWindowVisible(h)) continue;
        DWORD process = 0;
        GetWindowThreadProcessId(h, &process);
        if (process == self) {
            xs::WindowRecord* w = WindowOf(h);
            if (!w || (w->hostFlags & HostFlag::DesktopWindow)) continue;
            if (w->hostFlags & HostFlag::LayerChange) return nullptr;
        }
        RECT client;
        if (!GetClientRect(h, &client)) continue;
        if (client.right < screenWidth || client.bottom < screenHeight) return h;
        WCHAR name[16] = {};
        GetClassNameW(h, name, 16);
        if (lstrcmpW(name, L"WorkerW") && lstrcmpW(name, L"Progman")) return h;
    }
    return HWND_BOTTOM;
}

bool TouchPointPosition(uint32_t pointerId, int32_t* x, int32_t* y) {
    const auto location = GetTopLevelHooks().pointerLocation;
    return SettingsGetInt("XInput", 1) && AppliedSettings.sendTouchEventsToX && location && location(pointerId, x, y);
}

void ForwardMouseMessage(void* hwnd, uint32_t code, int32_t x, int32_t y) {
    ZelInputState* input = ZelInputState::current();
    if (!input) return;
    switch (code) {
        case WM_NCLBUTTONDOWN:
        case WM_NCRBUTTONDOWN: {
            // A press on a native frame is a whole click for the server: no window manager's drag
            // goes on with the button.
            input->mouseMessage(hwnd, code, x, y, false);
            std::lock_guard<std::recursive_mutex> guard(input->lock);
            ZelMouseEvent release;
            release.message = code == WM_NCLBUTTONDOWN ? WM_NCLBUTTONUP : WM_NCRBUTTONUP;
            release.x = x < 0 ? 0 : x;
            release.y = y < 0 ? 0 : y;
            release.button = int8_t(buttonFromMessage(release.message));
            input->buttons->releaseWithEmulation(release);
            WindowManagerDragging = false;
            break;
        }
        case WM_NCMBUTTONDOWN:
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        case WM_MBUTTONDOWN:
        case 1054:
        case 1056: input->mouseMessage(hwnd, code, x, y, false); break;
        case WM_NCLBUTTONUP:
        case WM_NCRBUTTONUP:
        case WM_NCMBUTTONUP:
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_MBUTTONUP:
        case 1053:
        case 1055: {
            std::lock_guard<std::recursive_mutex> guard(input->lock);
            input->mouseButton(code, x, y, false);
            break;
        }
        case 1033:
        case 1034:
        case 1051:
        case 1052: forwardWheelClick(x, y, code); break;
        default: break;
    }
}

namespace {

// A pointer at a desktop point over a native window: the focused window under it pans at the
// work areas' edges.
void PanningPointerCheck(HWND hwnd, POINT p) {
    if (PanningEdgeAt(WindowOf(hwnd), p.x, p.y) && GetFocus() == hwnd && WindowFromPoint(p) == hwnd)
        PanWindowAtEdge(hwnd, p.x, p.y);
}

// A touch pointer's message as the session's touch event (down 18, update 19, up 20) at its
// desktop position; false when touch input does not go to X or the pointer is unknown.
bool ForwardTouchPoint(UINT message, uint32_t pointerId) {
    int32_t x = 0, y = 0;
    if (!TouchPointPosition(pointerId, &x, &y)) return false;
    const uint8_t kind = message == WM_POINTERDOWN ? 18 : message == WM_POINTERUP ? 20 : 19;
    sendTouchEvent(pointerId, kind, int16_t(x), int16_t(y));
    return true;
}

// Pointer input of an X window's native window, in root coordinates.
LRESULT MouseInput(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    switch (message) {
        case WM_MOUSEMOVE:
            if (PointerGrab.state == 1) PointerGrab.state = (GetKeyState(VK_LBUTTON) & 0x8000) ? 2 : 0;
            // A move or resize of the server's takes the motion while it can be tracked.
            if (MoveResize.direction != 11 && TrackMoveResize(true, false)) return 0;
            // The root's watermark overlay takes no pointer motion.
            if (xs::CurrentRootWindow && hwnd == xs::CurrentRootWindow->overlayHwnd) return 0;
            ClientToScreen(hwnd, &p);
            DragPointerMotion(hwnd, WindowOf(hwnd) != nullptr);
            if (!DesktopSuspended() && (p.x != S.lastMotion.x || p.y != S.lastMotion.y))
                SendPointerMotion(p.x - RootRect.x, p.y - RootRect.y, nullptr);
            S.lastMotion = p;
            PanningPointerCheck(hwnd, p);
            DragMotion(hwnd, (wParam & MK_LBUTTON) != 0);
            return 0;
        case WM_MOUSEWHEEL:
        case WM_MOUSEHWHEEL:
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        case WM_MBUTTONDOWN:
        case WM_XBUTTONDOWN: {
            // A wheel turn is a press for the server (a button of its own), with screen coordinates.
            const bool wheel = message == WM_MOUSEWHEEL || message == WM_MOUSEHWHEEL;
            uint32_t code = message;
            if (wheel) {
                const bool forward = GET_WHEEL_DELTA_WPARAM(wParam) > 0;
                code = message == WM_MOUSEWHEEL ? (forward ? 1033 : 1034) : (forward ? 1051 : 1052);
            } else if (message == WM_XBUTTONDOWN) {
                code = GET_XBUTTON_WPARAM(wParam) == XBUTTON1 ? 1054 : 1056;
            }
            inputSeen = true;
            // X-window-manager mode raises a clicked window (at the release with "xRaiseOnClick").
            if (WindowMode.load() == 2 && hwnd != S.lastRaised)
                if (xs::WindowRecord* w = WindowOf(hwnd); w && !IsDesktopTypeWindow(w)) {
                    if (!SettingsGetInt("xRaiseOnClick", 1)) HostRestackWindow(w, nullptr);
                    S.lastRaised = hwnd;
                }
            if (!wheel) DragButtonEvent();
            if (message == WM_LBUTTONDOWN) {
                DragButtonPress(hwnd);
                S.leftPress = hwnd;
                if (PointerGrab.state == 1) {
                    PointerGrab.state = 0;
                    ReleaseCapture();
                }
            }
            if (S.mouseActivation == 1) S.mouseActivation = 2;
            if (!wheel) ClientToScreen(hwnd, &p);
            ForwardMouseMessage(hwnd, code, p.x - RootRect.x, p.y - RootRect.y);
            return 0;
        }
        default: {  // releases
            uint32_t code = message;
            if (message == WM_XBUTTONUP) code = GET_XBUTTON_WPARAM(wParam) == XBUTTON1 ? 1053 : 1055;
            if (message == WM_LBUTTONUP && XDragActive.load()) {
                // The X drag ended in X: the data of a drag out is not needed.
                if (const auto cancel = DisplayDragSeam.get().cancel) cancel();
            }
            DragButtonEvent();
            if (message == WM_LBUTTONUP) {
                DragButtonRelease();
                // Mode 2: the desktop's last active window is the one last clicked.
                if (WindowMode.load() == 2 && hwnd != H(MainWindowState.virtualRoot) && WindowOf(hwnd))
                    if (const auto set = GetTopLevelHooks().setLastActiveWindow) set(hwnd);
                if (PointerGrab.state != 0) {
                    PointerGrab.state = 0;
                    ReleaseCapture();
                    if (S.leftPress && S.leftPress != hwnd) PostMessageW(S.leftPress, WM_LBUTTONUP, wParam, lParam);
                }
                S.leftPress = nullptr;
            }
            if (WindowMode.load() == 2)
                if (xs::WindowRecord* w = WindowOf(hwnd)) RaiseOnClick(w);
            S.mouseActivation = 0;
            if (!PointerGrab.keepCapture) ReleaseCapture();
            PointerGrab.keepCapture = false;
            ClientToScreen(hwnd, &p);
            ForwardMouseMessage(hwnd, code, p.x - RootRect.x, p.y - RootRect.y);
            return 0;
        }
    }
}

// WM_ENTERIDLE: a menu or dialog holds the thread. After a batch ran the next step follows at once;
// otherwise a timer brings it, so an idle menu does not keep a core busy.
LRESULT EnterIdle(HWND hwnd) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (popNotifierBatch())
        PostMessageW(hwnd, IdlePing, 0, 0);
    else
        SetTimer(hwnd, IdleTimer, 10, nullptr);
    return 0;
}

// WM_PAINT: what the system asks to repaint is redrawn from the window's contents; the rest is
// exposed to the server.
LRESULT Paint(HWND hwnd) {
    xs::WindowRecord* w = WindowOf(hwnd);
    if (!w) return DefWindowProcW(hwnd, WM_PAINT, 0, 0);
    HRGN system = CreateRectRgn(0, 0, 0, 0);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    const int got = system && dc ? GetRandomRgn(dc, system, SYSRGN) : 0;
    EndPaint(hwnd, &ps);
    xs::Region region;
    xs::RegionInitEmpty(&region);
    if (got == 1 && RegionFromHrgn(system, &region) && xs::RegionNotEmpty(&region)) {
        // Screen to root coordinates; inside a move or size loop the X window is still where it was.
        int dx = -RootRect.x, dy = -RootRect.y;
        if (S.sizeMoveLoop == hwnd) {
            POINT corner{0, 0};
            ClientToScreen(hwnd, &corner);
            dx = w->drawable.x - w->borderWidth - corner.x;
            dy = w->drawable.y - w->borderWidth - corner.y;
        }
        xs::RegionTranslate(&region, dx, dy);
        RepaintWindowRegion(w, &region);
    }
    xs::RegionUninit(&region);
    if (system) DeleteObject(system);
    __atomic_or_fetch(&paintCounter, 1, __ATOMIC_SEQ_CST);
    return 0;
}

// A top-level's watermark follows every change of its native window but a move without showing.
void WatermarkAfterChange(HWND hwnd, const WINDOWPOS* pos) {
    if ((pos->flags & (SWP_NOSIZE | SWP_SHOWWINDOW)) == SWP_NOSIZE || !SettingsGetInt("WatermarkShow", 0)) return;
    xs::WindowRecord* w = WindowOf(hwnd);
    if (!w || !IsTopLevel(w)) return;
    if (pos->flags & SWP_SHOWWINDOW) DestroyOverlayWindow(w);
    if (const auto update = GetTopLevelHooks().updateWatermarkOverlay) update(hwnd);
}

// A backdrop's place in the z-order: SWP_NOZORDER when it is in place.
void PlaceBackdropAfter(HWND hwnd, WINDOWPOS* pos) {
    pos->hwndInsertAfter = FirstCoveringHwnd(hwnd);
    if (!pos->hwndInsertAfter) pos->flags |= SWP_NOZORDER;
}

LRESULT XWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (ResetInProgress) return DefWindowProcW(hwnd, message, wParam, lParam);
    if (hwnd == DesktopOwner.hwnd) DesktopOwnerMessage(hwnd, message, wParam, lParam);
    switch (message) {
        case WM_CREATE: return 0;
        case WM_ERASEBKGND: return 1;
        case WM_DESTROY:
            // Destroyed by the system (with its owner, say), not by the layer, which takes its id
            // out first: the window and the windows drawing into it let go of it.
            if (xs::WindowRecord* w = WindowOf(hwnd); w && w->hwnd == hwnd) {
                DestroyD2DSurface(w->d2dSurface);
                w->d2dSurface = nullptr;
                w->hwnd = w->hdc = nullptr;
                ShareParentHwnd(w);
            }
            break;
        case WM_PAINT: return Paint(hwnd);
        case WM_CLOSE:
            if (xs::WindowRecord* w = WindowOf(hwnd)) {
                CloseWindowNotify(w->drawable.id, hwnd);
                return 0;
            }
            if (MainWindowState.mainWindow) PostMessageW(H(MainWindowState.mainWindow), WM_CLOSE, 0, 0);
            return 0;
        case WM_WINDOWPOSCHANGING: {
            auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
            xs::WindowRecord* w = WindowOf(hwnd);
            if (hwnd == BackdropHwnd()) {
                PlaceBackdropAfter(hwnd, pos);
            } else if (w && IsDesktopTypeWindow(w)) {
                // A desktop window stays just above the system's desktop, moved only by the layer.
                pos->cy = w->drawable.height - 1;
                if (!(pos->flags & SWP_NOZORDER)) PlaceBackdropAfter(hwnd, pos);
                if (!(w->hostFlags & HostFlag::LayerChange)) pos->flags |= SWP_NOMOVE;
            } else if (w && ((WindowMode.load() == 2 && !(w->hostFlags & HostFlag::LayerChange) && restackGuard != 2) ||
                             serverFocusRequest == 2)) {
                pos->flags |= SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER;
            }
            break;
        }
        case WM_SETCURSOR:
            if (PointerState.nativeCursorOwner) {
                SetCursor(static_cast<HCURSOR>(NativeCurrentCursor()));
                return 1;
            }
            break;
        case WM_GETMINMAXINFO:
            // Framed windows and popups alike: the size hints in native mode.
            if (xs::WindowRecord* w = WindowOf(hwnd))
                if (WindowMode.load() == 1 && !AppliedSettings.ignoreMinMaxInfo)
                    FillNativeMinMaxInfo(w, reinterpret_cast<void*>(lParam));
            return 0;
        case WM_ACTIVATE:
            if (xs::WindowRecord* w = WindowOf(hwnd)) {
                if (wParam) syncLockKeys();
                // A desktop window activated: the top-levels go back to the X order.
                if (IsDesktopTypeWindow(w)) {
                    if (xs::ScreenCount) RestackFromX(xs::Screens[0]);
                    return 0;
                }
            }
            break;
        case WM_WINDOWPOSCHANGED: WatermarkAfterChange(hwnd, reinterpret_cast<const WINDOWPOS*>(lParam)); break;
        case WM_INPUTLANGCHANGE:
            if (KeyboardFollowsWindows()) sendKeyboardFile(false);
            break;
        case WM_ACTIVATEAPP:
            // The client losing the activation is a focus loss for the server (told once).
            if (S.applicationActive && !wParam) NotifyXWindowFocus(hwnd, WmFocusOut, 1);
            S.applicationActive = wParam != 0;
            break;
        case WM_POINTERUPDATE:
        case WM_POINTERDOWN:
        case WM_POINTERUP:
            if (ForwardTouchPoint(message, GET_POINTERID_WPARAM(wParam))) return 0;
            break;
        case WM_KILLFOCUS:
            S.lastRaised = nullptr;
            S.sizeMoveLoop = nullptr;
            xSizeMoveLoop = false;
            return 0;
        case WM_SETFOCUS: {
            // A dialog of ours keeps the focus while it is open.
            const HWND previous = reinterpret_cast<HWND>(wParam);
            if (IsOwnDialogWindow(previous)) {
                if (GetWindowThreadProcessId(previous, nullptr) == GetCurrentThreadId())
                    SetFocus(previous);
                else
                    SetForegroundWindow(previous);
                return 0;
            }
            if (SessionDialogOpen.load() || CloseDesktopDialogOpen.load()) {
                EnumWindows(ActivateOwnDialog, 0);
                return 0;
            }
            if (S.mouseActivation == 1 && WindowOf(hwnd)) {
                NotifyXWindowFocus(hwnd, WmFocusIn, 0);
                S.mouseActivation = 0;
            }
            if (DecideImeMode() == 1) CloseIme(hwnd);
            NotePreviousFocus(hwnd, previous);
            return 0;
        }
        case WM_MOUSEACTIVATE:
            if (xs::WindowRecord* w = WindowOf(hwnd); w && IsDesktopTypeWindow(w)) return MA_NOACTIVATE;
            S.mouseActivation = 1;
            if (PointerGrab.state == 1 && HIWORD(lParam) == WM_LBUTTONDOWN) {
                PointerGrab.state = 0;
                ReleaseCapture();
            }
            break;
        case WM_MOUSEMOVE:
        case WM_MOUSEWHEEL:
        case WM_MOUSEHWHEEL:
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        case WM_MBUTTONDOWN:
        case WM_XBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_MBUTTONUP:
        case WM_XBUTTONUP: return MouseInput(hwnd, message, wParam, lParam);
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
            inputSeen = true;
            HandleShortcutKeys(hwnd, message, wParam, lParam);
            // Windows sends these keys without their release.
            if (wParam >= 0xF0 && wParam <= 0xF4) HandleShortcutKeys(hwnd, message + 1, wParam, lParam);
            return 0;
        case WM_SYSCHAR:
            // Only the Alt keys given to Windows reach the system menus.
            inputSeen = true;
            if (AltGoesToWindows()) break;
            return 0;
        case WM_SYSCOMMAND: {
            // The Edit popup of the system menu.
            const uint32_t command = uint32_t(wParam & 0xFFFF);
            if (WindowOf(hwnd) && ((command >= 147 && command <= 157) || command == 34152)) {
                if (const auto edit = GetTopLevelHooks().editMenuCommand) edit(command, hwnd);
                return 0;
            }
            break;
        }
        case WM_IME_STARTCOMPOSITION:
        case WM_IME_COMPOSITION:
        case WM_IME_NOTIFY: HandleImeMessage(hwnd, message, wParam, lParam); break;
        case WM_KEYUP:
        case WM_SYSKEYUP:
            if (!(wParam >= 0xF0 && wParam <= 0xF4)) HandleShortcutKeys(hwnd, message, wParam, lParam);
            return 0;
        case WM_TIMER: KillTimer(hwnd, wParam); break;
        case WM_ENTERIDLE: return EnterIdle(hwnd);
        case IdlePing: return 0;
        case FocusIfVisible:
            if (IsWindowVisible(hwnd)) SetFocus(hwnd);
            break;
        default: break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The X window just above (below) a native window among this process's X windows, or null.
xs::WindowRecord* XWindowAbove(HWND hwnd) { return WindowOf(NextXWindowHwnd(hwnd, GW_HWNDPREV)); }
xs::WindowRecord* XWindowBelow(HWND hwnd) { return WindowOf(NextXWindowHwnd(hwnd, GW_HWNDNEXT)); }

// Whether the X siblings above `w` that have native windows of their own are, in order, the X
// windows of the native windows above `hwnd`.
bool SameOrderAbove(HWND hwnd, xs::WindowRecord* w) {
    const auto ownsHwnd = [](const xs::WindowRecord* x) { return x->hwnd && (x->nativeFlags & XFlag::OwnsHwnd); };
    for (xs::WindowRecord* x = w;;) {
        do x = x->prevSib;
        while (x && !ownsHwnd(x));
        const xs::WindowRecord* native = XWindowAbove(hwnd);
        if (native != x) return false;
        if (!x) return true;
        hwnd = H(x->hwnd);
    }
}

// A framed window raised over the override-redirect popups of its own X client stays below them:
// `pos` goes after the nearest visible X window above it when that is such a popup and only such
// popups (or windows of no X window) lie above that one.
void KeepBelowOwnPopups(HWND hwnd, xs::WindowRecord* w, WINDOWPOS* pos) {
    HWND above = NextXWindowHwnd(hwnd, GW_HWNDPREV);
    while (above && !IsWindowVisible(above)) above = NextXWindowHwnd(above, GW_HWNDPREV);
    xs::WindowRecord* a = WindowOf(above);
    if (!a) return;
    const HWND insertAfter = pos->hwndInsertAfter;
    if (insertAfter != HWND_TOP && insertAfter != HWND_BOTTOM && insertAfter != HWND_TOPMOST &&
        insertAfter != HWND_NOTOPMOST) {
        for (HWND h = insertAfter; h; h = GetWindow(h, GW_HWNDPREV)) {
            if (h == H(MainWindowState.virtualRoot) || !WindowOf(h)) continue;
            if (h == above) {
                pos->hwndInsertAfter = above;
                return;
            }
            break;
        }
    }
    const int client = xs::ClientIndexOfId(w->drawable.id);
    const auto sameClient = [client](const xs::WindowRecord* x) {
        return xs::ClientIndexOfId(x->drawable.id) == client;
    };
    if (!xs::OverrideRedirectOf(a) || !sameClient(a)) return;
    for (HWND h = NextXWindowHwnd(above, GW_HWNDPREV); h; h = NextXWindowHwnd(h, GW_HWNDPREV)) {
        const xs::WindowRecord* x = WindowOf(h);
        if (!sameClient(x) || !xs::OverrideRedirectOf(x)) return;
    }
    pos->hwndInsertAfter = above;
}

// WM_WINDOWPOSCHANGING of a framed window: the minimised position keeps the size, a raise stays
// below the window's own popups, and a move clips the window to the root where only some monitors
// are used.
void PositionChanging(HWND hwnd, WINDOWPOS* pos) {
    if (pos->x < -31999 && pos->y < -31999) pos->flags |= SWP_NOSIZE;
    xs::WindowRecord* w = WindowOf(hwnd);
    if (!(pos->flags & SWP_NOZORDER) && !modeSwitchGuard) {
        if (serverFocusRequest == 2)
            pos->flags |= SWP_NOZORDER;
        else if (w && w->parent && !(w->hostFlags & HostFlag::LayerChange))
            KeepBelowOwnPopups(hwnd, w, pos);
    }
    if (!w || ClipToRootRunning() || (pos->flags & SWP_NOMOVE)) return;
    if (IsIconic(hwnd)) {
        DropRootClip(w);
        return;
    }
    if (DisplaySuspended()) return;
    CheckMonitorConfiguration(1, "MonitorToUse");
    RECT r;
    GetWindowRect(hwnd, &r);
    const int32_t width = (pos->flags & SWP_NOSIZE) ? r.right - r.left : pos->cx;
    const int32_t height = (pos->flags & SWP_NOSIZE) ? r.bottom - r.top : pos->cy;
    ClipWindowToRoot(w, pos->x, pos->y, width, height);
}

// A framed window moved, sized or restacked: the change passes to the X window.
LRESULT PositionChanged(HWND hwnd, const WINDOWPOS* pos) {
    xs::WindowRecord* w = WindowOf(hwnd);
    if (!w) return DefWindowProcW(hwnd, WM_WINDOWPOSCHANGED, 0, LPARAM(pos));
    RECT area;
    if (!(pos->flags & SWP_NOSIZE) && !IsIconic(hwnd) && GetClientRect(hwnd, &area))
        UpdateNarrowToolStyle(w, area.right);
    // The layer's own changes are not reported back: whoever made them synchronises afterwards.
    if (restackGuard || !w->parent || (w->hostFlags & HostFlag::LayerChange))
        return XWindowMessage(hwnd, WM_WINDOWPOSCHANGED, 0, LPARAM(pos));
    const uint32_t id = w->drawable.id;
    const bool iconic = IsIconic(hwnd);
    const bool unsynced = !(w->hostFlags & HostFlag::GeometrySynced);
    int32_t client[4];
    if (!iconic && ClientRectOf(hwnd, client)) {
        const int32_t bw = w->borderWidth;
        if ((!(pos->flags & SWP_NOSIZE) || unsynced) && (client[2] - client[0] != w->drawable.width + 2 * bw ||
                                                         client[3] - client[1] != w->drawable.height + 2 * bw))
            w->hostFlags = (w->hostFlags & ~XFlag::StackPending) | XFlag::GeometryPending | XFlag::SizePending;
        const int32_t x = client[0] - RootRect.x, y = client[1] - RootRect.y;
        if ((!(pos->flags & SWP_NOMOVE) || unsynced) && (x != w->drawable.x - bw || y != w->drawable.y - bw)) {
            w->hostPos[0] = x;
            w->hostPos[1] = y;
            w->hostFlags = (w->hostFlags & ~XFlag::StackPending) | XFlag::GeometryPending | XFlag::PositionPending;
        }
    }
    bool askSync = false;
    if (!(pos->flags & SWP_NOZORDER) && !modeSwitchGuard && !recreateBatch) {
        w->hostFlags = (w->hostFlags & ~XFlag::StackPending) | XFlag::GeometryPending | XFlag::BelowPending;
        xs::WindowRecord* above = XWindowAbove(hwnd);
        if (!above) {
            w->hostPos[2] = -1;
        } else if (above == w->prevSib) {
            // In X order with the window above: a difference further up asks for a synchronisation.
            w->hostFlags &= ~XFlag::BelowPending;
            askSync = !SameOrderAbove(hwnd, w);
        } else {
            xs::WindowRecord* below = XWindowBelow(hwnd);
            w->hostPos[2] = below ? int32_t(below->drawable.id) : 0;
        }
    }
    if (S.sizeMoveLoop == hwnd) return XWindowMessage(hwnd, WM_WINDOWPOSCHANGED, 0, LPARAM(pos));
    if (!(pos->flags & SWP_NOSIZE) && !iconic && !IsZoomed(hwnd)) {
        // The client size of the new frame through the size hints.
        int32_t width = pos->cx, height = pos->cy;
        if (!xs::OverrideRedirectOf(w)) {
            MonitorRect frame{0, 0, 0, 0};
            AdjustFrameRectForDpi(w, &frame, uint32_t(GetWindowLongW(hwnd, GWL_STYLE)) & ~WS_MINIMIZE,
                                  NativeExStyle(w));
            width -= frame.width();
            height -= frame.height();
        }
        ApplySizeHintsToHwnd(w, width - 2 * w->borderWidth, height - 2 * w->borderWidth);
        if (!(w = XWindowOfId(id))) return 0;
    }
    CommitHostGeometry(w);
    if (!(w = XWindowOfId(id))) return 0;
    if (S.maximising == hwnd) {
        S.maximising = nullptr;
        if (!xs::IsMapped(w)) xs::MapWindow(w);
        if (!(w = XWindowOfId(id))) return 0;
    }
    // Synchronised once it was reported shown (a window made iconic is reported when restored).
    if (!iconic && ((w->hostFlags & (XFlag::GeometryPending | XFlag::StackPending)) || unsynced)) {
        SyncHostGeometry(w);
        if ((w = XWindowOfId(id))) w->hostFlags |= HostFlag::GeometrySynced;
    }
    if (askSync && !restackGuard && xs::CurrentRootWindow && xs::CurrentRootWindow->firstChild)
        PostMessageW(hwnd, SyncStacking, xs::CurrentRootWindow->firstChild->drawable.id, id);
    WatermarkAfterChange(hwnd, pos);
    if ((w = XWindowOfId(id))) TrackIconicZoomed(w);
    return 0;
}

// Timer 18, 10 ms after a move or size loop of a window with size hints ended.
void CALLBACK SizeSettleTimer(HWND hwnd, UINT, UINT_PTR id, DWORD) {
    KillTimer(hwnd, id);
    if (xs::WindowRecord* w = WindowOf(hwnd)) SettleFramedSize(w);
}

// The desktop is closed or its session ends: nothing more is asked of the server.
bool DesktopClosing() {
    const auto closing = GetTopLevelHooks().desktopClosing;
    return closing && closing();
}

LRESULT SystemCommand(HWND hwnd, WPARAM wParam, LPARAM lParam) {
    xs::WindowRecord* w = WindowOf(hwnd);
    if (!w) return XWindowMessage(hwnd, WM_SYSCOMMAND, wParam, lParam);
    const uint32_t id = w->drawable.id;
    switch (wParam & 0xFFF0) {
        case SC_MINIMIZE:
            // Its transients go with it.
            PropagateTransientState(id, 3);
            if (!(w = XWindowOfId(id))) return XWindowMessage(hwnd, WM_SYSCOMMAND, wParam, lParam);
            w->nativeFlags = (w->nativeFlags & ~NativeFlag::StateMask) | 3;
            UpdateWindowTitle(w, AtomWmIconName);
            PostMessageW(hwnd, SyncStacking, 0, 0);
            break;
        case SC_MAXIMIZE:
            w->nativeFlags = (w->nativeFlags & ~(1u << 2)) | (1u << 9);
            if (WindowMode.load() == 1 && serverFocusRequest == 0 && !DesktopSuspended())
                WQPRequestWriter::sendWmNotify(4, id);
            S.maximising = hwnd;
            break;
        case SC_RESTORE: S.maximising = hwnd; break;
        case SC_CLOSE: {
            inputSeen = true;
            if (!AppliedSettings.closeWarnOnXClientExit) {
                MSG pending;
                if (PeekMessageW(&pending, nullptr, ClosePending, ClosePending, PM_NOREMOVE)) return 0;
                // A first close goes round the main window, which sends it back with lParam 256.
                if (lParam != 256) {
                    if (MainWindowState.mainWindow && !DesktopClosing())
                        PostMessageW(H(MainWindowState.mainWindow), ConfirmClose, WPARAM(hwnd), 0);
                    return 0;
                }
            } else if (DesktopSuspended()) {
                return 0;
            }
            if (!DesktopClosing()) CloseWindowNotify(id, hwnd);
            return 0;
        }
        default: break;
    }
    return XWindowMessage(hwnd, WM_SYSCOMMAND, wParam, lParam);
}

LRESULT NativeXWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (ResetInProgress) return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
        case WM_SIZE:
            if (wParam == SIZE_RESTORED) inputSeen = false;
            return S.sizeMoveLoop == hwnd ? 0 : DefWindowProcW(hwnd, message, wParam, lParam);
        case WM_MOVE: return S.sizeMoveLoop == hwnd ? 0 : DefWindowProcW(hwnd, message, wParam, lParam);
        case WM_ACTIVATE:
            if (LOWORD(wParam) != WA_INACTIVE && !HIWORD(wParam)) {
                if (LOWORD(wParam) == WA_CLICKACTIVE) RaiseClickedWindow(WindowOf(hwnd));
                // Reported here unless a click activates it (its focus goes with the press).
                FocusState.framedActivation = 0;
                if (!S.mouseActivation) {
                    NotifyXWindowFocus(hwnd, WmFocusIn, 0);
                    const auto now = GetTopLevelHooks().milliseconds;
                    FocusState.framedActivation = now ? now() : 0;
                }
            } else if (LOWORD(wParam) == WA_INACTIVE) {
                const xs::WindowRecord* gaining = WindowOf(reinterpret_cast<HWND>(lParam));
                if (gaining && xs::OverrideRedirectOf(gaining)) return 0;
            }
            break;
        case WM_QUERYOPEN:
            if (xs::WindowRecord* w = WindowOf(hwnd)) UpdateWindowTitle(w, AtomWmName);
            return 1;
        case WM_SHOWWINDOW:
            if (xs::WindowRecord* w = WindowOf(hwnd)) {
                if (wParam) {
                    w->nativeFlags = (w->nativeFlags & ~NativeFlag::StateMask) | 1;
                    UpdateWindowTitle(w, AtomWmName);
                } else if (IsIconic(hwnd)) {
                    w->nativeFlags = (w->nativeFlags & ~NativeFlag::StateMask) | 3;
                    UpdateWindowTitle(w, AtomWmIconName);
                }
            }
            break;
        case WM_ACTIVATEAPP:
            // The first after the window-mode message: the client counts as active (the X window
            // procedure then tells a deactivation).
            if (FocusState.dispatcherActivation) {
                FocusState.dispatcherActivation = false;
                S.applicationActive = true;
            }
            break;
        case WM_SETCURSOR: {
            // The X cursor over the client area only; the frame keeps its own cursors.
            POINT p;
            RECT client;
            if (PointerState.nativeCursorOwner && GetCursorPos(&p) && WindowFromPoint(p) == hwnd &&
                GetClientRect(hwnd, &client) && ScreenToClient(hwnd, &p) && PtInRect(&client, p)) {
                SetCursor(static_cast<HCURSOR>(NativeCurrentCursor()));
                return 1;
            }
            return DefWindowProcW(hwnd, message, wParam, lParam);
        }
        case WM_WINDOWPOSCHANGED: return PositionChanged(hwnd, reinterpret_cast<const WINDOWPOS*>(lParam));
        case WM_SYSCOMMAND: return SystemCommand(hwnd, wParam, lParam);
        case WM_NCLBUTTONDOWN:
        case WM_NCRBUTTONDOWN:
        case WM_NCMBUTTONDOWN:
        case WM_NCLBUTTONUP:
        case WM_NCRBUTTONUP:
        case WM_NCMBUTTONUP: {
            const bool press = message == WM_NCLBUTTONDOWN || message == WM_NCRBUTTONDOWN ||
                               message == WM_NCMBUTTONDOWN;
            if (message == WM_NCLBUTTONDOWN && wParam == HTCAPTION) {
                RECT r;
                POINT cursor;
                if (GetWindowRect(hwnd, &r) && GetCursorPos(&cursor))
                    S.captionGrab = POINT{cursor.x - r.left, cursor.y - r.top};
            }
            if (!press)
                S.mouseActivation = 0;
            else if (S.mouseActivation == 1)
                S.mouseActivation = 2;
            ForwardMouseMessage(hwnd, message, GET_X_LPARAM(lParam) - RootRect.x, GET_Y_LPARAM(lParam) - RootRect.y);
            return DefWindowProcW(hwnd, message, wParam, lParam);
        }
        case WM_NCMOUSEMOVE: {
            const POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            if (!DesktopSuspended()) SendPointerMotion(p.x - RootRect.x, p.y - RootRect.y, nullptr);
            PanningPointerCheck(hwnd, p);
            return DefWindowProcW(hwnd, message, wParam, lParam);
        }
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_MBUTTONUP: {
            // The button that ends an interactive move or resize the server started.
            const int32_t button = message == WM_LBUTTONUP ? 1 : message == WM_MBUTTONUP ? 2 : 3;
            if (button == MoveResize.button && MoveResize.direction != 11) {
                POINT p;
                GetCursorPos(&p);
                MoveResize.releaseX = p.x;
                MoveResize.releaseY = p.y;
                // The pointer where the move or resize ended, when the server has not seen it there.
                if (TrackMoveResize(false, false) && MoveResize.direction == 11 && !DesktopSuspended() &&
                    (p.x != S.lastMotion.x || p.y != S.lastMotion.y)) {
                    SendPointerMotion(p.x - RootRect.x, p.y - RootRect.y, nullptr);
                    S.lastMotion = p;
                }
            }
            break;
        }
        case WM_SETFOCUS:
            // A system-modal window takes the focus any other window gets.
            if (const xs::WindowRecord* modal = SystemModalWindow;
                modal && modal->hwnd && modal->hwnd != hwnd && IsWindowVisible(H(modal->hwnd))) {
                PostMessageW(H(modal->hwnd), FocusIfVisible, 2, 0);
                break;
            }
            if (xs::WindowRecord* w = WindowOf(hwnd)) {
                // A modal transient takes the focus its owner gets.
                if (!xs::OverrideRedirectOf(w))
                    if (xs::WindowRecord* target = FocusTargetWindow(w);
                        target && target != w && target->hwnd && IsWindowVisible(H(target->hwnd)))
                        PostMessageW(H(target->hwnd), FocusIfVisible, 1, 0);
                xs::WindowRecord* root = xs::CurrentRootWindow;
                if ((w->nativeFlags & (NativeFlag::Transient | NativeFlag::TransientOwner)) && root &&
                    root->firstChild && root->firstChild != root->lastChild && root->firstChild->hwnd)
                    PostMessageW(H(root->firstChild->hwnd), SyncStacking, root->lastChild->drawable.id,
                                 root->firstChild->drawable.id);
            }
            break;
        case WM_WINDOWPOSCHANGING: PositionChanging(hwnd, reinterpret_cast<WINDOWPOS*>(lParam)); break;
        case WM_DPICHANGED:
            if (FramedDpiChanged(WindowOf(hwnd), LOWORD(wParam), S.sizing, S.sizeMoveLoop == hwnd,
                                 S.maximising == hwnd))
                return 1;
            return DefWindowProcW(hwnd, message, wParam, lParam);
        case WM_GETDPISCALEDSIZE: {
            int32_t width = 0, height = 0;
            if (!FramedDpiScaledSize(WindowOf(hwnd), UINT(wParam), &width, &height))
                return DefWindowProcW(hwnd, message, wParam, lParam);
            auto* size = reinterpret_cast<SIZE*>(lParam);
            size->cx = width;
            size->cy = height;
            return 1;
        }
        case WM_SIZING: S.sizing = true; break;
        case WM_MOVING:
            if (AppliedSettings.useAllMonitors != 1) {
                auto* r = reinterpret_cast<RECT*>(lParam);
                int32_t rect[4] = {r->left, r->top, r->right, r->bottom};
                KeepGrabPointInRoot(rect, S.captionGrab.x, S.captionGrab.y);
                *r = RECT{rect[0], rect[1], rect[2], rect[3]};
            }
            break;
        case WM_ENTERSIZEMOVE:
            S.sizeMoveLoop = hwnd;
            xSizeMoveLoop = true;
            break;
        case WM_EXITSIZEMOVE:
            S.sizeMoveLoop = nullptr;
            xSizeMoveLoop = false;
            S.sizing = false;
            if (xs::WindowRecord* w = WindowOf(hwnd)) {
                const uint32_t id = w->drawable.id;
                // The main plane shows through an overlay-plane GL child: what lies under it is repainted.
                if (w->hostFlags & XFlag::GlOverlayInside) xs::WalkWindowTree(w, ExposeUnderGlxChild, nullptr);
                if (!(w = XWindowOfId(id))) break;
                CommitHostGeometry(w);
                // The size hints once the size has settled.
                if ((w = XWindowOfId(id)) && FindWindowProperty(w, AtomWmNormalHints))
                    SetTimer(hwnd, SizeSettle, 10, SizeSettleTimer);
            }
            break;
        case SyncStacking:
            if (xs::ScreenCount) SyncStackingOrder(xs::Screens[0]);
            break;
        default: break;
    }
    return XWindowMessage(hwnd, message, wParam, lParam);
}

}  // namespace

bool RegionFromHrgn(void* hrgn, xs::Region* region) {
    xs::RegionMakeEmpty(region);
    const DWORD size = GetRegionData(static_cast<HRGN>(hrgn), 0, nullptr);
    if (size < sizeof(RGNDATAHEADER)) return false;
    std::vector<char> buffer;
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    auto* data = reinterpret_cast<RGNDATA*>(buffer.data());
    if (GetRegionData(static_cast<HRGN>(hrgn), size, data) != size) return false;
    const DWORD count = std::min<DWORD>(data->rdh.nCount, (size - sizeof(RGNDATAHEADER)) / sizeof(RECT));
    const auto* rects = reinterpret_cast<const RECT*>(data->Buffer);
    std::vector<xs::Box> boxes;
    boxes.reserve(count);
    const auto clamp = [](LONG v) { return int16_t(std::clamp<LONG>(v, -32768, 32767)); };
    for (DWORD i = 0; i < count; ++i) {
        const xs::Box b{clamp(rects[i].left), clamp(rects[i].top), clamp(rects[i].right), clamp(rects[i].bottom)};
        if (b.x1 < b.x2 && b.y1 < b.y2) boxes.push_back(b);
    }
    if (boxes.empty()) return true;
    // The boxes come unsorted: pixman sorts and merges them.
    xs::RegionUninit(region);
    if (pixman_region_init_rects(region, boxes.data(), int(boxes.size()))) return true;
    xs::RegionInitEmpty(region);
    return false;
}

bool IsOwnDialogWindow(HWND hwnd) {
    if (!hwnd || !IsWindow(hwnd) || !IsWindowVisible(hwnd)) return false;
    DWORD process = 0;
    GetWindowThreadProcessId(hwnd, &process);
    WCHAR name[11];
    return process == GetCurrentProcessId() && GetClassNameW(hwnd, name, 11) > 0 && lstrcmpW(name, L"#32770") == 0;
}

BOOL CALLBACK ActivateOwnDialog(HWND hwnd, LPARAM) {
    if (!IsOwnDialogWindow(hwnd)) return TRUE;
    SetForegroundWindow(hwnd);
    return FALSE;
}

uint32_t XWindowIdOfHwnd(void* hwnd) {
    if (!hwnd || hwnd == MainWindowState.mainWindow) return 0;
    DWORD process = 0;
    GetWindowThreadProcessId(H(hwnd), &process);
    if (process != GetCurrentProcessId()) return 0;
    // Only the windows of the two X window classes hold an id.
    WCHAR name[32];
    const int n = GetClassNameW(H(hwnd), name, 32);
    if (n <= 0 || (lstrcmpW(name, L"Orvane X Window") != 0 && lstrcmpW(name, L"Orvane Native X Window") != 0)) return 0;
    return uint32_t(GetWindowLongPtrW(H(hwnd), GWLP_USERDATA));
}

HWND NextXWindowHwnd(HWND hwnd, UINT direction) {
    for (HWND h = hwnd ? GetWindow(hwnd, direction) : nullptr; h; h = GetWindow(h, direction))
        if (WindowOf(h)) return h;
    return nullptr;
}

LRESULT CALLBACK XWindowWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        return XWindowMessage(hwnd, message, wParam, lParam);
    } catch (const std::exception&) {
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LRESULT CALLBACK NativeXWindowWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        return NativeXWindowMessage(hwnd, message, wParam, lParam);
    } catch (const std::exception&) {
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

namespace {

bool IsDialog(void* hwnd) {
    WCHAR name[11];
    return GetClassNameW(H(hwnd), name, 11) > 0 && lstrcmpW(name, L"#32770") == 0;
}

void FillWhite(void* dc, const xs::Box* boxes, int count) {
    for (int i = 0; i < count; ++i)
        PatBlt(static_cast<HDC>(dc), boxes[i].x1, boxes[i].y1, boxes[i].x2 - boxes[i].x1, boxes[i].y2 - boxes[i].y1,
               WHITENESS);
}

}  // namespace

void InstallXWindowsPlatform() {
    TopLevelHooks h = GetTopLevelHooks();
    h.fillWhite = FillWhite;
    h.placeGlChild = PlaceGlChild;
    h.isDialog = IsDialog;
    h.createNative = Create;
    h.destroyNative = Destroy;
    h.destroyIcons = DestroyIcons;
    h.destroyOverlay = DestroyOverlayWindow;
    h.detachInputContext = DetachInputContext;
    h.hideContents = HideContents;
    h.buildSystemMenu = [](void* hwnd) { BuildFramedSystemMenu(H(hwnd)); };
    h.enableSystemClose = EnableSystemClose;
    h.clientRect = ClientRectOf;
    h.stackingOrder = StackingOrder;
    h.maximisingWindow = [] { return static_cast<void*>(S.maximising); };
    SetTopLevelHooks(h);
    InstallXWindowCore();
}

}  // namespace kvlc::display
