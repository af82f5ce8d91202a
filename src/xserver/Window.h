// X windows: the core part of the window record and the window requests that do not move windows.
#pragma once

#include "xserver/Drawable.h"
#include "xserver/Region.h"
#include "xserver/Resource.h"

#include <cstdint>

namespace kvlc::xserver {

struct CursorRecord;
struct PixmapRecord;
struct Visual;
struct PendingValidation;

struct PropertyNode {
    PropertyNode* next;
    int32_t name;
    uint32_t type;
    int32_t format;
    uint32_t length;
    void* data;
};

struct WindowOptionalPart {
    CursorRecord* cursor;
    uint32_t visual;
    uint32_t colormap;
    PropertyNode* properties;
    uint32_t backingPlanes;
    uint32_t backingPixel;
    Region* boundingShape;
    Region* clipShape;
    Region* inputShape;
};

union PixelOrPixmap {
    uint32_t pixel;
    PixmapRecord* pixmap;
};

// State bits.
namespace WindowState {
constexpr uint32_t BackgroundMask = 0x3;  // 0 None, 1 ParentRelative, 2 pixel, 3 pixmap
constexpr uint32_t BorderIsPixel = 1u << 2;
constexpr uint32_t CursorIsNone = 1u << 3;
constexpr int BackingStoreShift = 4;
constexpr uint32_t SaveUnder = 1u << 7;
constexpr int BitGravityShift = 8;
constexpr int WinGravityShift = 12;
constexpr uint32_t OverrideRedirect = 1u << 16;
constexpr int VisibilityShift = 17;
constexpr uint32_t Mapped = 1u << 19;
constexpr uint32_t Realized = 1u << 20;
constexpr uint32_t Viewable = 1u << 21;
constexpr uint32_t RedirectMask = 3u << 25;
constexpr uint32_t InhibitBackgroundPaint = 1u << 29;
}  // namespace WindowState

enum BackgroundState : uint32_t {
    BackgroundNone = 0,
    BackgroundParentRelative = 1,
    BackgroundPixel = 2,
    BackgroundPixmap = 3
};

struct WindowRecord {
    DrawableHeader drawable;
    void* privateArea;
    WindowRecord* parent;
    WindowRecord* nextSib;
    WindowRecord* prevSib;
    WindowRecord* firstChild;
    WindowRecord* lastChild;
    Region clipList;
    Region borderClip;
    PendingValidation* valdata;
    Region winSize;     // inside region
    Region borderSize;  // border region
    int16_t originX, originY;
    uint16_t borderWidth;
    uint32_t eventMask;
    PixelOrPixmap background;
    PixelOrPixmap border;
    WindowOptionalPart* optional;
    uint32_t state;
    // Display part (owned by the display layer).
    void* hwnd;
    uint32_t nativeFlags;
    uint32_t hostFlags;
    uint32_t paintFlags;
    int32_t hostPos[4];
    void* hdc;
    void* glContext;
    void* glHwnd;
    Region* dirtyRegion;
    void* presentDamage;
    void* streamDecoder;
    void* overlayHwnd;  // the watermark's layered child window, or null
    void* d2dSurface;   // the presenter's Direct2D surface, or null
};

// Marker placed in valdata by UnmapWindow.
inline PendingValidation* const UnmapValidationMarker = reinterpret_cast<PendingValidation*>(1);

inline uint32_t BackgroundStateOf(const WindowRecord* w) { return w->state & WindowState::BackgroundMask; }
inline void SetBackgroundState(WindowRecord* w, uint32_t s) {
    w->state = (w->state & ~WindowState::BackgroundMask) | s;
}
inline bool IsMapped(const WindowRecord* w) { return w->state & WindowState::Mapped; }
inline bool IsRealized(const WindowRecord* w) { return w->state & WindowState::Realized; }
inline bool IsViewable(const WindowRecord* w) { return w->state & WindowState::Viewable; }
inline bool IsRedirected(const WindowRecord* w) { return w->state & WindowState::RedirectMask; }
inline bool OverrideRedirectOf(const WindowRecord* w) { return w->state & WindowState::OverrideRedirect; }
inline int WinGravityOf(const WindowRecord* w) { return (w->state >> WindowState::WinGravityShift) & 0xf; }
inline int BitGravityOf(const WindowRecord* w) { return (w->state >> WindowState::BitGravityShift) & 0xf; }
inline void SetVisibility(WindowRecord* w, uint32_t v) {
    w->state = (w->state & ~(3u << WindowState::VisibilityShift)) | (v << WindowState::VisibilityShift);
}
// The overlay level, hostFlags bits 13-20: the level of the window's visual ("OverlaySupport") or
// the layer plane of its GL child's context.
inline uint32_t OverlayLevel(const WindowRecord* w) { return (w->hostFlags >> 13) & 0xff; }
inline void SetOverlayLevel(WindowRecord* w, uint32_t level) {
    w->hostFlags = (w->hostFlags & ~(0xffu << 13)) | ((level & 0xff) << 13);
}
inline bool HasBorder(const WindowRecord* w) { return w->borderWidth || (w->optional && w->optional->clipShape); }
// The nearest optional part up the tree (the root always has one).
WindowOptionalPart* AncestorOptional(const WindowRecord* w);
inline uint32_t WindowVisualId(const WindowRecord* w) {
    const WindowOptionalPart* o = AncestorOptional(w);
    return o ? o->visual : 0;
}

extern WindowRecord* CurrentRootWindow;

enum ClipKind : int { ClipKindOther = 0, ClipKindMove = 2, ClipKindUnmap = 3, ClipKindMap = 4 };

WindowRecord* CreateXWindow(ResourceId id, WindowRecord* parent, int x, int y, int width, int height, int borderWidth,
                            int klass, uint32_t visual, int* error);
int FreeWindow(void* window, ResourceId id);
void FreeWindowDescendants(WindowRecord* window);
void ReleaseWindowResources(WindowRecord* window);
int ChangeWindowAttributes(WindowRecord* window, uint32_t mask, const uint32_t* values, ClientRecord* client);
int MapWindow(WindowRecord* window);
int UnmapWindow(WindowRecord* window, bool fromConfigure);
// Maps the unmapped children, top to bottom, and exposes what they show.
void MapSubwindows(WindowRecord* window);
void UnmapSubwindows(WindowRecord* window);
void RealizeWindowTree(WindowRecord* window);
void UnrealizeWindowTree(WindowRecord* window, bool fromConfigure);
bool EnsureWindowOptional(WindowRecord* window);
void TrimWindowOptional(WindowRecord* window);
void DropWindowOptional(WindowRecord* window);
const Visual* WindowVisual(const WindowRecord* window);
int WalkWindowTree(WindowRecord* window, int (*visitor)(WindowRecord* window, void* data), void* data);
WindowRecord* FindWindowAtPoint(int x, int y);
int DeleteProperty(WindowRecord* window, int32_t atom);
void UpdateWindowSizeRegion(WindowRecord* window);
void UpdateBorderSizeRegion(WindowRecord* window);
void ClipBoxToWindowInside(WindowRecord* window, Region* region, int x, int y, int width, int height);
Region* WindowUnclippedRegion(WindowRecord* window);
// A window of either class by id; anything else is BadWindow, with the client's error value the id.
int FindWindowById(WindowRecord** out, ResourceId id, ClientRecord* client);
// The display layer's root creation, as far as the core needs it: the root record with the
// screen's size, root visual and default colormap, drawn into the screen pixmap.
WindowRecord* CreateRootWindow(ResourceId id, ScreenRecord* screen);

// Clip recomputation of the window tree.
struct PendingValidation {
    int16_t oldX, oldY;     // absolute position when marked
    Region* borderVisible;  // border visible before a resize, or null
    int32_t resized;
    Region exposed;        // inside to paint, after recomputation
    Region borderExposed;  // border to paint, after recomputation
};
constexpr int RecomputeBroken = 0x10000000;
enum Visibility : uint32_t {
    VisibilityUnobscured = 0,
    VisibilityPartiallyObscured = 1,
    VisibilityFullyObscured = 2,
    VisibilityNotViewable = 3
};
inline uint32_t VisibilityOf(const WindowRecord* w) { return (w->state >> WindowState::VisibilityShift) & 3; }
inline bool IsMarked(const WindowRecord* w) { return w->valdata != nullptr; }
inline PendingValidation* ValidationRecord(const WindowRecord* w) {
    return w->valdata == UnmapValidationMarker ? nullptr : w->valdata;
}

void MarkWindowForRecompute(WindowRecord* window);
bool MarkOverlappedSiblings(WindowRecord* window, WindowRecord* first, WindowRecord** layer);
WindowRecord* GetFirstChild(WindowRecord* window);
void MarkUnrealizedWindow(WindowRecord* child, WindowRecord* window, bool fromConfigure);
void RecomputeClipTree(WindowRecord* parent, WindowRecord* child, int kind);
void RegionMakeEmpty(Region* region);
// Exposures and painting.
void ProcessPendingExposures(WindowRecord* window);
void ExposeWindowRegion(WindowRecord* window, Region* region);
void PaintWindowRegion(WindowRecord* window, Region* region, int what);
void ClearWindowToBackground(WindowRecord* window, int x, int y, int width, int height, bool generateExposures);
// Installs the machine-independent window-tree procedures into a screen.
void InstallWindowTreeProcedures(ScreenRecord* screen);
// Next window of a pre-order walk of the subtree under `top` (children only when `descend`).
WindowRecord* NextPreOrder(WindowRecord* w, WindowRecord* top, bool descend);
// Links a window into a parent's child list directly above `next` (at the bottom for null).
void InsertChildBefore(WindowRecord* parent, WindowRecord* w, WindowRecord* next);
// Inserts a child as window creation does (below the child-head hook's answer, else on top);
// unlinks a window from its parent's child list.
void LinkChild(WindowRecord* parent, WindowRecord* w);
void UnlinkChild(WindowRecord* w);

// Configuration, stacking and reparenting.
int ConfigureWindow(WindowRecord* window, uint32_t mask, const uint32_t* values, ClientRecord* client);
int ReparentWindow(WindowRecord* window, WindowRecord* newParent, int x, int y);
WindowRecord* RestackWindowBefore(WindowRecord* window, WindowRecord* next);
void ApplyGravity(int x, int y, int oldX, int oldY, int dw, int dh, int gravity, int* outX, int* outY);
void RepositionChildren(WindowRecord* window, int dx, int dy, int dw, int dh);
WindowRecord* ChooseStackPosition(WindowRecord* window, WindowRecord* sibling, int x, int y, int width, int height,
                                  int stackMode);
Region* ShapedBoundingRegion(WindowRecord* window, const Box& box);
bool ShapesOverlap(WindowRecord* window, const Box& box, WindowRecord* sibling, const Box& siblingBox);
bool AnySiblingAboveOverlaps(WindowRecord* window, WindowRecord* stop, const Box& box);
bool OverlapsAnySiblingBelow(WindowRecord* window, const Box& box);
// Moves, resizes, shape and border changes.
void SlideWindow(WindowRecord* window, int x, int y, WindowRecord* nextSibling, int kind);
void DefaultMoveResizeWindow(WindowRecord* window, int x, int y, int width, int height, WindowRecord* nextSibling);
void ApplyWindowShape(WindowRecord* window, int kind);
void ChangeBorderWidth(WindowRecord* window, int width);
void InstallWindowMoveProcedures(ScreenRecord* screen);

}  // namespace kvlc::xserver
