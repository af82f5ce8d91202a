// What the properties of an X top-level make of its native window: the title, the icons, the
// shown, minimised, maximised or full-screen state, the flashing of a window that demands
// attention, and the window region of a shaped window. Portable; native calls go through
// `TopLevelHooks`. Notifier thread only. Missing properties, pixmaps or icons leave the native
// attributes as they are. Neutral header.
#pragma once

#include "display/TopLevelNative.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Region.h"
#include "xserver/Window.h"

#include <cstdint>
#include <vector>

namespace kvlc::display {

namespace xs = kvlc::xserver;

enum : int32_t { AtomIconList = 85 };
enum : uint32_t {
    AtomString = 31,
    AtomUtf8String = 135,
    StateFullScreen = 104,
    StateDemandsAttention = 107,
};
// Bits of the display part of the window record used here.
namespace NativeFlag {
constexpr uint32_t Iconic = 1u << 2;
constexpr uint32_t Zoomed = 1u << 9;
constexpr uint32_t WindowRegion = 1u << 14;
}  // namespace NativeFlag
namespace PaintFlag {
constexpr uint32_t FullScreen = 1u << 7;
constexpr uint32_t Maximised = 1u << 8;
constexpr uint32_t Flashing = 1u << 9;
}  // namespace PaintFlag

// Whether the window has a native window of its own (a top-level's; children draw into it).
bool OwnsHwnd(const xs::WindowRecord* window);

// Called by the ChangeProperty handler after a property of the window changed.
void ApplyPropertyChange(xs::WindowRecord* window, int32_t atom);
// The taskbar button flashes while the state list holds demands-attention (paintFlags bit 9).
void ApplyAttentionState(xs::WindowRecord* window);
// WM_NAME (39) or, while iconic, WM_ICON_NAME (37) as the native title; the other property when
// the asked one is missing.
void UpdateWindowTitle(xs::WindowRecord* window, int32_t atom);
// The icon list, else the WM_HINTS icon pixmap and mask, as the native window's icons.
void UpdateWindowIcon(xs::WindowRecord* window);
// Icons from a format-32 icon list: the largest image big, the one nearest 16 pixels high small.
// True when icons were set.
bool SetIconsFromIconList(void* hwnd, const xs::PropertyNode* property);

// An icon-list image (width, height, offset of its pixels in elements).
struct IconListImage {
    uint32_t width, height;
    uint64_t offset;
};
// The images of an icon list that fit in it; sizes are the low 16 bits of each value, a negative
// 16-bit value ends the list.
std::vector<IconListImage> IconListImages(const xs::PropertyNode* property);

// `xs::UpdateWindowShapeRgn` (declared for the core): the window region of a mapped window that
// owns its native window, its outer box within the root (and its bounding shape with
// "RespectShape"), set while it does not cover the whole box.
// For the ConfigureWindow handler: what a new shape uncovers is invalidated natively and filled in
// the window's pixmap (native mode, framed windows with a window region and an old shape only).
void InvalidateShapeExposure(xs::WindowRecord* window, const xs::Region* newShape, const xs::Region* oldShape);

// X rectangles of a region, as the native side takes them: none for a null or empty region, one
// per box for 2 to 25 boxes, the extents alone for one box or more than 25. Returns the count;
// `out` is replaced.
int RegionToRects(const xs::Region* region, std::vector<xs::XRectangle>* out);

// The style and placement a full-screen or maximised window goes back to (tests).
struct SavedPlacementRecord {
    uint32_t style = 0;  // 0: keep the current one
    NativePlacement placement;
};
const SavedPlacementRecord* SavedPlacementOf(const xs::WindowRecord* window);
// The window went: its saved placement is dropped.
void ForgetSavedPlacement(const xs::WindowRecord* window);
void TopLevelPropertiesResetForTest();

}  // namespace kvlc::display
