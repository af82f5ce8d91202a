// X top-levels as native windows in the multiple-window modes (1: framed native windows, 2:
// popups under the session's X window manager): which windows own a native window, the screen
// procedures that keep those windows in step with the X tree, the passing of native geometry to
// the X windows with its configure notices, and the stacking synchronisation and report.
//
// Portable; notifier thread only. The native side is reached through `XWindowHooks`, a run-time
// seam (set replaces the whole set; the Win32 installer sets its members over the current set; a
// null member does nothing and reads as 0, false or null). Every native move, size, show or
// restack made here runs with hostFlags bit 0 set or under a guard, so the window procedures do not
// report it back. Native calls run window procedures and whole batches: records are looked up
// again by id after them. Neutral header.
#pragma once

#include "display/NativeFrames.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

#include <cstdint>
#include <vector>

namespace kvlc::display {

namespace xs = kvlc::xserver;

// 1 while the layer moves native windows in the z-order, 2 while the X stacking is restored; a
// pass sets 1 and puts back what it found (a 2 stays).
extern int32_t restackGuard;
// Set while a native change is passed to the X window: the screen procedures leave the native
// window alone.
extern bool configureGuard;
// Set while the window mode is switched.
extern bool modeSwitchGuard;

// Bits of the display part of the window record used here.
namespace XFlag {
constexpr uint32_t NativeState = 0x3;        // nativeFlags: 0 withdrawn, 1 normal, 3 iconic
constexpr uint32_t OwnsHwnd = 1u << 4;       // nativeFlags: the window owns its native window
constexpr uint32_t WithOwner = 1u << 6;      // nativeFlags: framed window made with an owner
constexpr uint32_t OverridePopup = 1u << 7;  // nativeFlags: override-redirect popup
constexpr uint32_t Mover = 1u << 0;          // hostFlags: the layer itself changes the native window
constexpr uint32_t GeometryPending = 1u << 1;
constexpr uint32_t StackPending = 1u << 2;
constexpr uint32_t ForcedNotice = 1u << 3;
constexpr uint32_t Synced = 1u << 5;
constexpr uint32_t PositionPending = 1u << 24;
constexpr uint32_t SizePending = 1u << 25;
constexpr uint32_t BelowPending = 1u << 26;
constexpr uint32_t NoticeSent = 1u << 27;
}  // namespace XFlag

// SetWindowPos flags and ShowWindow commands (Win32's values).
namespace XSwp {
constexpr uint32_t NoSize = 0x1, NoMove = 0x2, NoZOrder = 0x4, NoActivate = 0x10, ShowWindow = 0x40, HideWindow = 0x80;
}
inline void* const XHwndTop = nullptr;
inline void* const XHwndBottom = reinterpret_cast<void*>(intptr_t(1));
inline void* const XHwndTopmost = reinterpret_cast<void*>(intptr_t(-1));
inline void* const XHwndNoTopmost = reinterpret_cast<void*>(intptr_t(-2));

// A native window of this process that holds an X window's id, in the desktop's z-order.
struct NativeStackEntry {
    void* hwnd;
    uint32_t id;
    bool visible;
};

struct XWindowHooks {
    // A hidden native window for the window: a framed one (class "Orvane Native X Window") or a
    // popup ("Orvane X Window"), the X id in its user data; its device context in *dc. Null when
    // it could not be made.
    void* (*create)(uint32_t id, bool framed, uint32_t style, uint32_t exStyle, const HostRect& rect, void* owner,
                    void** dc) = nullptr;
    void (*destroy)(void* hwnd, void* dc) = nullptr;
    bool (*setWindowPos)(void* hwnd, void* insertAfter, int32_t x, int32_t y, int32_t width, int32_t height,
                         uint32_t flags) = nullptr;
    void (*restore)(void* hwnd) = nullptr;  // a zoomed window made normal, its visibility kept
    void (*minimize)(void* hwnd) = nullptr;
    bool (*isIconic)(void* hwnd) = nullptr;
    bool (*isZoomed)(void* hwnd) = nullptr;
    bool (*isTopmost)(void* hwnd) = nullptr;
    // The window rectangle, and the client area, in desktop coordinates (left, top, right, bottom).
    bool (*windowRect)(void* hwnd, int32_t rect[4]) = nullptr;
    bool (*clientRect)(void* hwnd, int32_t rect[4]) = nullptr;
    // This process's native windows that hold an X id, top first.
    void (*stackingOrder)(std::vector<NativeStackEntry>* out) = nullptr;
};
void SetXWindowHooks(const XWindowHooks& hooks);
XWindowHooks GetXWindowHooks();
// Win32: native windows of the two classes, their procedures, the desktop's z-order.
void InstallXWindowsPlatform();

// The top-level a window is transient for (WM_TRANSIENT_FOR, or its window group when transient
// for the root), or null.
xs::WindowRecord* TransientOwner(xs::WindowRecord* window);

// A child of the root.
inline bool IsTopLevel(const xs::WindowRecord* w) { return w && w->parent && !w->parent->parent; }

// The X window of a native window's id: null for the root, a window without a parent, or an id
// that is no window.
xs::WindowRecord* XWindowOfId(uint32_t id);
// Gives a window its native window as its mode says (a top-level in mode 1 or 2 its own, any
// other window its parent's). 0 when a native window could not be made.
int RealizeWindowHwnd(xs::WindowRecord* window);
// The window's subtree (not the window) takes its native window and device context.
void ShareParentHwnd(xs::WindowRecord* top);
// Tears the window's own native window down (its subtree forgets it).
void DestroyWindowHwnd(xs::WindowRecord* window);

// The screen procedures of the multiple-window modes (nothing in single-window mode beyond
// sharing the parent's native window).
bool HostWindowMoved(xs::WindowRecord* window, int x, int y);
bool HostRealizeWindow(xs::WindowRecord* window);
bool HostUnrealizeWindow(xs::WindowRecord* window);
void HostRestackWindow(xs::WindowRecord* window, xs::WindowRecord* oldNext);
void HostReparentWindow(xs::WindowRecord* window, xs::WindowRecord* oldParent);
// Puts them over the screen's slots (each calls the procedure it replaced first).
void InstallXWindowProcedures(xs::ScreenRecord* screen);
// Native side of a window going away (called by the display layer's window-destroyed procedure).
void ForgetXWindow(xs::WindowRecord* window);

// The geometry of a native window passed to its X window: pending position (hostPos), size and
// stacking (hostFlags bits 24-26) committed with ConfigureWindow, then the X geometry and the
// native rectangle reported to the server (a notice equal to the last one sent is not repeated
// unless a pending bit or the forced bit is set).
void CommitHostGeometry(xs::WindowRecord* window);
void SyncHostGeometry(xs::WindowRecord* window);
uint32_t SendGeometryNotify(xs::WindowRecord* window, int32_t x, int32_t y, int32_t width, int32_t height,
                            int32_t nativeX, int32_t nativeY, int32_t nativeWidth, int32_t nativeHeight,
                            int32_t sibling);
// -1 with no (mapped) sibling above, else the first (mapped) sibling below, or 0.
int32_t StackingSiblingId(xs::WindowRecord* window);
// Forgets the last notice (the next one goes out).
void ForgetGeometryNotice();

// Restacks the X top-levels as their native windows lie and reports the new order (StackSync).
void SyncStackingOrder(xs::ScreenRecord* screen);
// Places the native windows in the X order.
void RestackFromX(xs::ScreenRecord* screen);
// Logs the X order against the native one and sends the X order (message 55 sub-kind 255).
void ReportStackingConsistency();
// The comparison text of two orders, top first ("X11 vs Windows stack: identical" when equal).
std::string StackComparisonText(const std::vector<uint32_t>& xIds, const std::vector<uint32_t>& nativeIds);

}  // namespace kvlc::display
