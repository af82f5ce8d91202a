// Polygon fill, rectangle outlines and filled arcs: spans and rectangles drawn through the GC's
// own operations.
#pragma once

#include "xserver/GC.h"

#include <cstdint>

namespace kvlc::xserver {

enum PolygonShape : int { ShapeComplex = 0, ShapeNonconvex = 1, ShapeConvex = 2 };

struct WorkVertex {
    int32_t x, y;
};

// The fillPoly operation.
void FillPolygon(DrawableHeader* drawable, GCRecord* gc, int shape, int mode, int count, const Point16* points);
bool FillConvexPolygon(DrawableHeader* drawable, GCRecord* gc, int count, const WorkVertex* vertices);
bool FillGeneralPolygon(DrawableHeader* drawable, GCRecord* gc, int count, const WorkVertex* vertices);
// The polyRectangle operation.
void OutlineRectangles(DrawableHeader* drawable, GCRecord* gc, int count, const XRectangle* rectangles);

// The polyFillArc operation.
void FillArcs(DrawableHeader* drawable, GCRecord* gc, int count, const Arc16* arcs);

// Exact sine and cosine at the quadrant angles (1/64 degree), the library's elsewhere.
double ArcSin64(int angle);
double ArcCos64(int angle);

}  // namespace kvlc::xserver
