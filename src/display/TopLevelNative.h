// How the top-level code (titles, icons, shapes, states, focus, hints, re-creation, the window-mode
// switch) reaches native windows: `TopLevelHooks`, a run-time seam (set replaces the whole set;
// the Win32 installer sets its members over the current set; a null member does nothing and reads
// as 0, false or null). Handles are opaque; the insert-after values are Win32's. Notifier thread
// only. Neutral header.
#pragma once

#include "display/MonitorLayout.h"
#include "display/NativeFrames.h"
#include "xserver/Region.h"
#include "xserver/Window.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvlc::display {

// SetWindowPos insert-after values and flags, ShowWindow and system commands, FlashWindowEx flags
// (Win32's).
inline void* const kHwndTop = nullptr;
inline void* const kHwndBottom = reinterpret_cast<void*>(intptr_t(1));
inline void* const kHwndTopmost = reinterpret_cast<void*>(intptr_t(-1));
inline void* const kHwndNoTopmost = reinterpret_cast<void*>(intptr_t(-2));
namespace Swp {
constexpr uint32_t NoSize = 0x1, NoMove = 0x2, NoZOrder = 0x4, NoRedraw = 0x8, NoActivate = 0x10, ShowWindow = 0x40,
                   HideWindow = 0x80, NoCopyBits = 0x100, NoOwnerZOrder = 0x200, NoSendChanging = 0x400;
}
namespace Sw {
constexpr int Hide = 0, ShowNormal = 1, ShowMaximized = 3, ShowNoActivate = 4, Minimize = 6, Restore = 9;
}
namespace Sc {
constexpr uint32_t Minimize = 0xF020, Maximize = 0xF030;  // WM_SYSCOMMAND
}
namespace Flash {
constexpr uint32_t Stop = 0, All = 3;
}
constexpr uint32_t kStyleVisible = 0x10000000u;

// WINDOWPLACEMENT's fields.
struct NativePlacement {
    uint32_t flags = 0, showCommand = 0;
    int32_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const NativePlacement&) const = default;
};

// An icon image: `width` x `height` 0xAARRGGBB pixels, rows top-down (not owned).
struct ArgbImage {
    int32_t width = 0, height = 0;
    const uint32_t* pixels = nullptr;
};

// A native window of this process that holds an X window's id, in the desktop's z-order.
struct NativeStackEntry {
    void* hwnd;
    uint32_t id;
    bool visible;
};

struct TopLevelHooks {
    // The hidden native window of an X top-level: framed (class "Orvane Native X Window") or a
    // popup ("Orvane X Window"), the X id in its user data, its device context in *dc; null when
    // it could not be made. `destroyNative` releases the DC and destroys the window.
    void* (*createNative)(uint32_t id, bool framed, uint32_t style, uint32_t exStyle, const HostRect& rect, void* owner,
                          void** dc) = nullptr;
    void (*destroyNative)(void* hwnd, void* dc) = nullptr;
    // What a new native window gets beside: no input context (the IME is off for X windows); kept
    // out of screen captures ("HideWindowContents"); for a framed one its system menu (Close
    // retitled, the Edit pop-up) and its Close item enabled or greyed. Before the window goes, its
    // big and small icons are destroyed (not the class's).
    void (*detachInputContext)(void* hwnd) = nullptr;
    void (*hideContents)(void* hwnd) = nullptr;
    void (*buildSystemMenu)(void* hwnd) = nullptr;
    void (*enableSystemClose)(void* hwnd, bool enable) = nullptr;
    void (*destroyIcons)(void* hwnd) = nullptr;
    // The client area in desktop coordinates (left, top, right, bottom).
    bool (*clientRect)(void* hwnd, int32_t rect[4]) = nullptr;
    // This process's native windows that hold an X id, top first.
    void (*stackingOrder)(std::vector<NativeStackEntry>* out) = nullptr;
    // Whether a native window is a dialog (class "#32770").
    bool (*isDialog)(void* hwnd) = nullptr;
    // Places a GL child window at (x, y) of `parent`'s client area with the size given (put into
    // `parent` first when it lies in another window), without activation, z-order or redraw;
    // true when its position inside the parent changed.
    bool (*placeGlChild)(void* child, void* parent, int x, int y, int width, int height) = nullptr;
    // Fills the boxes (client coordinates) of a device context with white.
    void (*fillWhite)(void* dc, const xserver::Box* boxes, int count) = nullptr;
    bool (*setWindowPos)(void* hwnd, void* insertAfter, int x, int y, int width, int height, uint32_t flags) = nullptr;
    bool (*showWindow)(void* hwnd, int command) = nullptr;
    bool (*isWindow)(void* hwnd) = nullptr;
    bool (*isVisible)(void* hwnd) = nullptr;
    bool (*isIconic)(void* hwnd) = nullptr;
    bool (*isZoomed)(void* hwnd) = nullptr;
    uint32_t (*style)(void* hwnd) = nullptr;
    void (*setStyle)(void* hwnd, uint32_t style) = nullptr;
    uint32_t (*exStyle)(void* hwnd) = nullptr;
    void (*setExStyle)(void* hwnd, uint32_t exStyle) = nullptr;
    bool (*getPlacement)(void* hwnd, NativePlacement* placement) = nullptr;
    bool (*setPlacement)(void* hwnd, const NativePlacement& placement) = nullptr;
    // The full rectangle of the monitor nearest the window (left, top, right, bottom).
    bool (*monitorRect)(void* hwnd, int32_t rect[4]) = nullptr;
    void (*setTitle)(void* hwnd, const char16_t* text) = nullptr;
    // 8-bit text of a code page as UTF-16 (MultiByteToWideChar).
    std::u16string (*decodeCodePage)(uint32_t codePage, const char* bytes, size_t length) = nullptr;
    // Icons made from the images (`smallImage` may equal `big`) and sent as the window's big and smallImage
    // icons; the icons they replace are destroyed. False when no icon could be made.
    bool (*setIcons)(void* hwnd, const ArgbImage& big, const ArgbImage& smallImage) = nullptr;
    // A monochrome-masked icon: colour pixels 0x00RRGGBB, mask one byte per pixel (1 transparent).
    bool (*setMaskedIcon)(void* hwnd, int32_t width, int32_t height, const uint32_t* colour,
                          const uint8_t* mask) = nullptr;
    // The window region from boxes (client coordinates); `count` < 0 removes the region.
    void (*setWindowRegion)(void* hwnd, const xserver::Box* boxes, int count) = nullptr;
    // Invalidates the whole window (erase) or the boxes (no erase).
    void (*invalidate)(void* hwnd, const xserver::Box* boxes, int count, bool erase) = nullptr;
    bool (*flashWindow)(void* hwnd, uint32_t flags, uint32_t count) = nullptr;
    void (*updateWindow)(void* hwnd) = nullptr;

    // Focus and foreground.
    // The X window id in a native window's user data (windows of this process only), or 0.
    uint32_t (*windowIdOf)(void* hwnd) = nullptr;
    void* (*foregroundWindow)() = nullptr;
    void* (*focusWindow)() = nullptr;  // GetFocus: this thread's window with the keyboard focus
    void* (*setFocus)(void* hwnd) = nullptr;
    bool (*setForegroundWindow)(void* hwnd) = nullptr;
    void* (*setActiveWindow)(void* hwnd) = nullptr;
    // Joins (true) or parts (false) this thread's input and the foreground window's thread's.
    bool (*attachForegroundInput)(bool attach) = nullptr;
    bool (*onCurrentVirtualDesktop)(void* hwnd) = nullptr;
    bool (*compositionEnabled)() = nullptr;
    uint32_t (*milliseconds)() = nullptr;  // timeGetTime
    // The desktop's side: the last active window, the automatic copy of the X selection, whether
    // the desktop is suspended or closing, its close notice for an X window (it may ask the user
    // first) and its Edit-menu commands.
    void (*setLastActiveWindow)(void* hwnd) = nullptr;
    void (*autoCopyXSelection)() = nullptr;
    bool (*desktopSuspended)() = nullptr;
    bool (*desktopClosing)() = nullptr;
    void (*closeWindowNotify)(uint32_t id, void* hwnd) = nullptr;
    bool (*editMenuCommand)(uint32_t command, void* hwnd) = nullptr;
    // Re-creation: the window above in the z-order (GW_HWNDPREV), the owner (GW_OWNER), the first
    // child and the next sibling (GW_CHILD, GW_HWNDNEXT), a new parent (SetParent), the helper
    // window of the main windows, and the display layer's own destruction and creation of a
    // window's native window (`DestroyWindowHwnd`, `CreateXWindowHwnd`, `CreateNativeXWindowHwnd`).
    void* (*windowAbove)(void* hwnd) = nullptr;
    void* (*ownerOf)(void* hwnd) = nullptr;
    void* (*firstChild)(void* hwnd) = nullptr;
    void* (*nextSibling)(void* hwnd) = nullptr;
    void (*setParent)(void* hwnd, void* parent) = nullptr;
    void* (*helperHwnd)() = nullptr;
    bool (*windowRect)(void* hwnd, int32_t rect[4]) = nullptr;
    void (*destroyWindowHwnd)(xserver::WindowRecord* window) = nullptr;
    void (*createXWindowHwnd)(xserver::WindowRecord* window) = nullptr;
    void (*createNativeXWindowHwnd)(xserver::WindowRecord* window, xserver::WindowRecord* owner) = nullptr;
    // The X window procedure has seen input; the screen's native windows put back in X order and
    // then synchronised (what the system keeps otherwise, a transient above its owner, goes to X).
    bool (*inputSeen)() = nullptr;
    void (*restackAndSync)() = nullptr;
    // The framed window whose maximise or restore (SC_MAXIMIZE, SC_RESTORE) is under way until its
    // next position change, or null.
    void* (*maximisingWindow)() = nullptr;
    // Waits up to `ms` for the window's paint messages and dispatches them; true when one came.
    bool (*waitForPaint)(void* hwnd, uint32_t ms) = nullptr;
    // The owner window of the X-window-manager mode ("KVL-Desktop"): made and shown off screen
    // with the size given, owned by `owner` (may be null), its device context in *dc; null when it
    // could not be made. `destroyDesktopOwner` releases the DC and destroys the window.
    void* (*createDesktopOwner)(int32_t width, int32_t height, void* owner, void** dc) = nullptr;
    void (*destroyDesktopOwner)(void* hwnd, void* dc) = nullptr;
    // The system's active-window tracking for focus-follows-mouse (`restore`: the saved value).
    void (*applyFocusFollowsMouse)(bool restore) = nullptr;
    // The window-mode switch: a window realized again (`HostRealizeWindow`); WM_SYSCOMMAND posted;
    // a pause.
    void (*realizeWindow)(xserver::WindowRecord* window) = nullptr;
    void (*postSysCommand)(void* hwnd, uint32_t command) = nullptr;
    void (*sleepMs)(uint32_t ms) = nullptr;
    // A modal window's realize: a message posted to its focus target; the mouse captured for a
    // system-modal window.
    void (*postMessage)(void* hwnd, uint32_t message, uintptr_t wParam, void* lParam) = nullptr;
    void (*setCapture)(void* hwnd) = nullptr;
    // The "X-Root" backdrop: made once, then shown at the bottom of the z-order over the desktop
    // rectangle given (left, top, width, height), or hidden (show false).
    void (*placeBackdrop)(bool show, int32_t x, int32_t y, int32_t width, int32_t height) = nullptr;
    // Windows virtual desktops (absent: none known).
    int32_t (*loadVirtualDesktopList)() = nullptr;  // the number of desktops
    void (*moveWindowToDesktop)(void* hwnd, int32_t index) = nullptr;
    int32_t (*virtualDesktopIndex)(void* hwnd) = nullptr;  // -1: on the client's own desktop
    void (*moveWindowToDesktopIndex)(void* hwnd, int32_t index) = nullptr;
    // The capture code draws the watermark into the window's overlay.
    void (*updateWatermarkOverlay)(void* hwnd) = nullptr;
    // Destroys the window's watermark overlay (when it has one) and forgets it.
    void (*destroyOverlay)(xserver::WindowRecord* window) = nullptr;
    // A touch pointer's pixel location on the desktop (GetPointerInfo); false for an unknown id.
    bool (*pointerLocation)(uint32_t pointerId, int32_t* x, int32_t* y) = nullptr;
};
void SetTopLevelHooks(const TopLevelHooks& hooks);
TopLevelHooks GetTopLevelHooks();
// Win32: the system's calls.
void InstallTopLevelNative();

// The layer's own moves and shows of a window's native window: hostFlags bit 0 is set around the
// call (the window procedures then report nothing), and put back afterwards on the record found
// again by id (the call may run batches that free it). Results as the system's.
bool LayerSetWindowPos(xserver::WindowRecord* window, void* insertAfter, int x, int y, int width, int height,
                       uint32_t flags);
bool LayerShowWindow(xserver::WindowRecord* window, int command);

}  // namespace kvlc::display
