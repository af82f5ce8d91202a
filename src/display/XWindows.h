// X top-levels as native windows in the multiple-window modes (1: framed native windows, 2:
// popups under the session's X window manager): which windows own a native window, the screen
// procedures that keep those windows in step with the X tree, the passing of native geometry to
// the X windows with its configure notices, and the stacking synchronisation and report.
//
// Portable; notifier thread only. The native side is reached through the top-level seam
// (`TopLevelHooks`). Every native move, size, show or restack made here runs with hostFlags bit 0
// set or under a guard, so the window procedures do not report it back. Native calls run window
// procedures and whole batches: records are looked up again by id after them. Neutral header.
#pragma once

#include "display/NativeFrames.h"
#include "display/TopLevelNative.h"
#include "display/WindowHints.h"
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
// Set while an X window's native window is in a move or size loop (the presenter keeps its
// watermark drawn).
extern bool xSizeMoveLoop;

// Bits of the display part of the window record used here beside those of WindowHints.h.
namespace XFlag {
constexpr uint32_t OwnsHwnd = 1u << 4;         // nativeFlags: the window owns its native window
constexpr uint32_t OverridePopup = 1u << 7;    // nativeFlags: override-redirect popup
constexpr uint32_t GeometryPending = 1u << 1;  // hostFlags: native position or size not yet told
constexpr uint32_t StackPending = 1u << 2;     // hostFlags: native stacking not yet told
constexpr uint32_t ForcedNotice = 1u << 3;
constexpr uint32_t PositionPending = 1u << 24;
constexpr uint32_t SizePending = 1u << 25;
constexpr uint32_t BelowPending = 1u << 26;
constexpr uint32_t RootClip = 1u << 29;          // hostFlags: a window region keeps it inside the root
constexpr uint32_t PaintFromContents = 1u << 6;  // hostFlags: the next paint exposes nothing
constexpr uint32_t GlInside = 1u << 11;          // hostFlags: a GL child window in or below it
constexpr uint32_t GlOverlayInside = 1u << 12;   // hostFlags: one of them on an overlay layer plane
constexpr uint32_t GlPlaced = 1u << 0;           // paintFlags: the GL child placed since the last paint
constexpr uint32_t GlMoved = 1u << 1;            // paintFlags: the GL child moved inside its parent
constexpr uint32_t NarrowTool = 1u << 4;         // paintFlags: tool-window style added for a narrow window
constexpr uint32_t NothingDrawn = 1u << 5;       // paintFlags: nothing drawn yet, background None
constexpr uint32_t Layered = 1u << 6;            // paintFlags: a layered window of per-pixel alpha
}  // namespace XFlag

// Win32: the core's functions put into the native-window seam, and the Win32 members it adds
// (the native windows of the two classes, their procedures, the desktop's z-order).
void InstallXWindowsPlatform();
// The core's functions the top-level code reaches through the seam (destruction and creation of
// native windows, realization, the stacking synchronisation, the input-seen flag), set over the
// current set.
void InstallXWindowCore();

// A child of the root.
inline bool IsTopLevel(const xs::WindowRecord* w) { return w && w->parent && !w->parent->parent; }

// The X window of a native window's id: null for the root, a window without a parent, or an id
// that is no window.
xs::WindowRecord* XWindowOfId(uint32_t id);
// The window whose id a native window's user data holds (the root included), without checking
// whose native window it is; null for none.
xs::WindowRecord* LookupHwndWindow(void* hwnd);
// The X window of a native window: in single-window mode the main window gives the root; the
// main window gives none in the other modes, and any other native window the window whose id its
// user data holds (none for a window of another process). Null for null.
xs::WindowRecord* WindowFromHwnd(void* hwnd);
// Gives a window its native window as its mode says (a top-level in mode 1 or 2 its own, any
// other window its parent's). 0 when a native window could not be made.
int RealizeWindowHwnd(xs::WindowRecord* window);
// The window's top-level (itself when it is one, null for the root) after giving it a native
// window as `RealizeWindowHwnd` does, its subtree sharing it.
xs::WindowRecord* EnsureTopLevelHwnd(xs::WindowRecord* window);
// A popup native window (every top-level in mode 2, override-redirect ones in mode 1), or a framed
// one transient for `owner` (null: none); 1, or 0 when none could be made. A framed window gets its
// system menu, title, icons, frame style and size hints at once; it is marked iconic when it is
// placed where minimised windows lie or (not being a transient) its state asks for it. A 32-bit
// window is layered ("AlphaBlendedWindows"; a framed one only without caption, frame and boxes).
int CreateXWindowHwnd(xs::WindowRecord* window);
int CreateNativeXWindowHwnd(xs::WindowRecord* window, xs::WindowRecord* owner);
// The record last given a framed native window: the window procedures take it for an id that
// matches before a resource lookup. Cleared whenever a native window is destroyed.
extern xs::WindowRecord* framedWindowCache;
// The window's subtree (not the window) takes its native window and device context.
void ShareParentHwnd(xs::WindowRecord* top);
// Where a window's inside corner lies in the client area of its native window: the border width
// for a window that owns it, else its position relative to the window that owns it.
void HostOffset(const xs::WindowRecord* window, int32_t* x, int32_t* y);
// A window's GL child window placed over the window's inside in its native window; a change of
// place not yet painted over sets paintFlags bit 1.
void PlaceGlChildWindow(xs::WindowRecord* window);
// The same for the window and every window below it.
void PlaceGlChildWindows(xs::WindowRecord* window);
// Tears the window's own native window down with its icons (its subtree forgets it); when no dock
// or framed keep-on-top window is left, the other windows leave the topmost band.
void DestroyWindowHwnd(xs::WindowRecord* window);

// The screen procedures of the multiple-window modes (nothing in single-window mode beyond
// sharing the parent's native window).
bool HostWindowMoved(xs::WindowRecord* window, int x, int y);
bool HostRealizeWindow(xs::WindowRecord* window);
bool HostUnrealizeWindow(xs::WindowRecord* window);
// The map of a top-level in native mode (the MapWindow handler's and the mode switch's): the
// transient linked to its owner, a desktop window put at the bottom, then its first stacking and
// geometry reported.
void MapNativeTopLevel(xs::WindowRecord* window);
// The reparenting of a window into the root in native mode (the ReparentWindow handler's): shown
// again, it keeps its client area on the X window, and its frame is reported as a map's is.
// Returns the core's error.
int ReparentIntoNativeRoot(xs::WindowRecord* window, xs::WindowRecord* root, int x, int y);
// A top-level narrower than "ToolWindowWidth" gets no taskbar button (the tool-window style, unless
// a direct-app setting is on) when realized (`clientWidth` < 0); the style added goes again once
// its client area is that wide.
void UpdateNarrowToolStyle(xs::WindowRecord* window, int32_t clientWidth);
void HostRestackWindow(xs::WindowRecord* window, xs::WindowRecord* oldNext);
// A realized desktop window's native window goes to the bottom of the z-order (a desktop-window
// visitor; after every restack in X-window-manager mode with "BackdropEveryStack").
void SendBehindIfMapped(xs::WindowRecord* window, void* unused);
// A desktop-window visitor (`previous` points to the insert-after, HWND_BOTTOM at the start, and
// takes the window's): with the desktop backdrop shown (MainWindowState.showBackdrop) a realized
// desktop window's native window is shown at its X place (height less one) after the previous one;
// otherwise it is hidden.
void StackHwndAfter(xs::WindowRecord* window, void* previous);
// Every desktop window of the session shown or hidden as the backdrop setting says (multiple-window
// modes; after the setting changes).
void ApplyDesktopBackdrop();
// The GL child windows of the window's subtree follow its new clips.
void HostAfterRecomputeClips(xs::WindowRecord* parent, xs::WindowRecord* child, int kind);
// Native mode, a ConfigureWindow of the server on a mapped framed top-level: the framed rectangle
// fitted to the nearest monitor ("FitWindowToDisplay"), else the size limited to the root's times
// "MaxWindowOverdraw"; then the procedure replaced.
void HostMoveResizeWindow(xs::WindowRecord* window, int x, int y, int width, int height, xs::WindowRecord* sibling);
void HostReparentWindow(xs::WindowRecord* window, xs::WindowRecord* oldParent);
// Native mode: a top-level whose override-redirect attribute changed gets the other kind of
// native window; then the procedure replaced.
bool HostChangeWindowAttributes(xs::WindowRecord* window, uint32_t mask);
// X-window-manager mode ("BashBringToTop"): a window whose transient lies above it brings its
// group to the top natively. True when a native window moved.
bool BringGroupToTop(xs::WindowRecord* window);
// Puts them over the screen's slots (each calls the procedure it replaced first).
void InstallXWindowProcedures(xs::ScreenRecord* screen);
// Native side of a window going away (called by the display layer's window-destroyed procedure).
void ForgetXWindow(xs::WindowRecord* window);

// The geometry of a native window passed to its X window: pending position (hostPos), size and
// stacking (hostFlags bits 24-26) committed with ConfigureWindow, then, with a change pending or
// a maximise or restore under way, the X geometry and the native rectangle reported to the server
// (a notice equal to the last one sent is not repeated unless a pending bit or the forced bit is
// set).
void CommitHostGeometry(xs::WindowRecord* window);
void SyncHostGeometry(xs::WindowRecord* window);
uint32_t SendGeometryNotify(xs::WindowRecord* window, int32_t x, int32_t y, int32_t width, int32_t height,
                            int32_t nativeX, int32_t nativeY, int32_t nativeWidth, int32_t nativeHeight,
                            int32_t sibling);
// -1 with no (mapped) sibling above, else the first (mapped) sibling below, or 0.
int32_t StackingSiblingId(xs::WindowRecord* window);
// Forgets the last notice (the next one goes out).
void ForgetGeometryNotice();

// Native mode with only some monitors used ("UseAllMonitors" not 1): a framed window whose
// rectangle (x, y, width, height, desktop coordinates) reaches a monitor outside the root gets the
// root as its window region (hostFlags bit 29); once it lies inside again the region goes. Not
// re-entered (setting a region sends position messages); configureGuard is set around it.
void ClipWindowToRoot(xs::WindowRecord* window, int32_t x, int32_t y, int32_t width, int32_t height);
// Whether part of the rectangle lies on a monitor outside the root.
bool OutsideRootOnMonitors(int32_t x, int32_t y, int32_t width, int32_t height);
// An iconic window loses the root clip; true while ClipWindowToRoot sets a region.
void DropRootClip(xs::WindowRecord* window);
bool ClipToRootRunning();

// WM_DPICHANGED of a framed window (not while sizing, iconic or override-redirect, and only with
// per-DPI frames): the frame at `dpi` around the X window's place is set (no move inside a move
// loop); during a maximise or restore only a frame corner off every work area moves the window to
// its placed corner. False: the default procedure handles it.
bool FramedDpiChanged(xs::WindowRecord* window, uint32_t dpi, bool sizing, bool inMoveLoop, bool maximising);
// WM_GETDPISCALEDSIZE: the framed size of the window at `dpi`; false as above.
bool FramedDpiScaledSize(xs::WindowRecord* window, uint32_t dpi, int32_t* width, int32_t* height);
// Native mode, after a display change settled: every top-level's native window goes to the corner
// its X place gives (no size, activation or z-order change) and the server hears of it.
void MoveTopLevelsToHostRects();
// The root's origin on the desktop moved from (previousX, previousY) to RootRect's. Native mode
// (unless a monitor configuration change is under way): the framed windows stay where they are
// on the desktop and their X windows follow them; with only some monitors used, one whose client
// corner lies on no used work area goes back to its X place. Otherwise (X-window-manager mode, or
// that change): the native windows go to their X places at the new origin (an iconic one's
// restored rectangle moves by the shift) and the desktop-mouse window to the root's corner.
void RepositionTopLevels(int32_t previousX, int32_t previousY);
// WM_MOVING of a caption drag (`rect` left, top, right, bottom on the desktop; the grab point's
// offset in it): the rectangle is shifted so that the grab point stays on the root.
void KeepGrabPointInRoot(int32_t rect[4], int32_t grabX, int32_t grabY);

// A paint request of a window's native window (`region` in root coordinates): the window's
// contents are redrawn by the presenter; on return the region holds what only the server can
// repaint. Parts of the native window outside the X window are filled white.
void PaintWindowRegion(xs::WindowRecord* window, xs::Region* region);
// The paint request of a window procedure: painted as above and the rest exposed to the server
// (nothing exposed for the first paint after realization, or for an InputOnly window).
void RepaintWindowRegion(xs::WindowRecord* window, xs::Region* region);
// Visitor of `xs::WalkWindowTree` over a framed window whose native move or size loop ended, with
// an overlay-plane GL child in it: what lies under each window's GL child is repainted and the rest
// exposed. Skips (2) the subtrees without such a child, descends (1) otherwise.
int ExposeUnderGlxChild(xs::WindowRecord* window, void* unused);

// Set by the window procedures on the user's keys, clicks and closes.
extern bool inputSeen;

// Restacks the X top-levels as their native windows lie and reports the new order (StackSync).
void SyncStackingOrder(xs::ScreenRecord* screen);
// A framed window activated by a click: brought to the top natively when a window of this process
// still lies above it, then, with nothing of this process above it, raised in X too.
void RaiseClickedWindow(xs::WindowRecord* window);
// Places the native windows in the X order.
void RestackFromX(xs::ScreenRecord* screen);
// The X window of the nearest native window below (`down`) or above `from` in `order` (this
// process's X windows, top first, as the top-level seam lists them); null for a null start, a
// start not in the order, or none there.
xs::WindowRecord* XWindowFromHwndDirection(const std::vector<NativeStackEntry>& order, void* from, bool down);
// Logs the X order against the native one and sends the X order (message 55 sub-kind 255).
void ReportStackingConsistency();
// The comparison text of two orders, top first ("X11 vs Windows stack: identical" when equal).
std::string StackComparisonText(const std::vector<uint32_t>& xIds, const std::vector<uint32_t>& nativeIds);

}  // namespace kvlc::display
