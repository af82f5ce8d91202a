// Least forms of the services the core needs from the display layer and the GLX server.
// Those subsystems replace them under the same names.
#pragma once

#include "xserver/Region.h"

#include <cstdint>

namespace kvlc::xserver {

struct WindowRecord;

// Display layer.
extern int32_t ServerChangeFlag;
extern int32_t OwnConfigureFlag;
// A new region from consecutive 8-byte boxes (i16 x1, y1, x2, y2), or null when there are none.
Region* RegionFromBoxList(const uint8_t* bytes, uint32_t length);
void RefreshPointerCursor();
void UpdateWindowShapeRgn(WindowRecord* window);
void FocusTopLevelHwnd(WindowRecord* window);
int ApplySizeHints(WindowRecord* window, int width, int height, int* outWidth, int* outHeight);
void RepaintColormapWindows(uint32_t colormap);

// Composite and damage layers.
struct CompositeWindowPrivate {
    Region region;  // screen area the window occupied when its clips were last computed
    int32_t x, y;   // the window's inside corner at that time
};
// The composite layer's private record of a redirected window, or null (no composite layer).
extern CompositeWindowPrivate* (*CompositePrivateOf)(WindowRecord* window);
void AddDrawableDamage(WindowRecord* window, Region* region, int flags, int mask);
void FlushPendingDamage(WindowRecord* window);

// GLX server.
extern int32_t GlxUsedFlag;
extern int32_t GlxReadyFlag;

}  // namespace kvlc::xserver
