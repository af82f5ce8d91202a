// Arcs of zero and wide lines: the midpoint walk of zero-width arcs, the software layer's fast
// arcs, wide arc span tables, and the wide and dashed arc drawing.
#pragma once

#include "xserver/GC.h"

#include <cstdint>

namespace kvlc::xserver {

struct ZeroArcPoint {
    int32_t x, y, mask;
};

struct ZeroArcInfo {
    int32_t x, y;
    int32_t k1, k3, a, b, d;
    int32_t dx, dy;
    int32_t alpha, beta;
    int32_t xorg, yorg, xorgo, yorgo;
    int32_t w, h;
    int32_t initialMask;
    ZeroArcPoint start, altstart, end, altend;
    int32_t firstx, firsty;
    int32_t startAngle, endAngle;
};

// Returns true only with allowFull and a complete, non-degenerate ellipse.
bool SetupZeroArc(const Arc16& arc, ZeroArcInfo* info, bool allowFull);
// The pixels of one solid zero-width arc, appended at points (at most capacity); returns the count.
int ZeroArcPoints(const Arc16& arc, Point16* points, int capacity);
// Arcs the zero-width walk can draw: circles, and ellipses of at most 800 on both sides.
inline bool CanZeroArc(const Arc16& arc) { return arc.width == arc.height || (arc.width <= 800 && arc.height <= 800); }

// The software layer's polyFillArc: arcs inside the clip written straight into the pixels, the
// others drawn by FillArcs.
void SoftwarePolyFillArc(DrawableHeader* drawable, GCRecord* gc, int count, const Arc16* arcs);

// polyArc for line width 0 (machine-independent) and the software layer's polyArc.
void DrawZeroArcs(DrawableHeader* drawable, GCRecord* gc, int count, const Arc16* arcs);
void SoftwarePolyArc(DrawableHeader* drawable, GCRecord* gc, int count, const Arc16* arcs);

// polyArc for wide arcs and for zero-width arcs that are dashed or too large for the walk.
void DrawWideArcs(DrawableHeader* drawable, GCRecord* gc, int count, const Arc16* arcs);

}  // namespace kvlc::xserver
