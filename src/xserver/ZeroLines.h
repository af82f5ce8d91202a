// Zero-width lines: clipping to boxes, the Bresenham engine, and the point, polyline and segment
// operations of the software layer.
#pragma once

#include "xserver/GC.h"
#include "xserver/ZeroLineClip.h"

#include <cstdint>

namespace kvlc::xserver {

// Draws each segment as a two-point polyline through the GC's polyLine. Returns 0.
int DrawSegmentsAsLines(DrawableHeader* drawable, GCRecord* gc, int count, const Segment16* segments);

// The screen's zero-line bias (a screen private; 216 when none is set).
unsigned ZeroLineBias(ScreenRecord* screen);

enum BresenhamAxis : int { AxisX = 0, AxisY = 1 };

// Magnitudes, directions and octant bits of a line from (x1, y1) to (x2, y2).
struct LineDeltas {
    int adx, ady, signdx, signdy, octant;
};
LineDeltas ComputeLineDeltas(int x1, int y1, int x2, int y2);

struct DrawableStorage;
// Pixel (x, y) of the storage (screen coordinates) becomes (pixel & andMask) ^ xorMask.
void MergePixel(const DrawableStorage& storage, int x, int y, uint32_t andMask, uint32_t xorMask);

// One segment in screen coordinates through the GC's composite clip, any line and fill style.
// dashOffset is read and advanced by the segment's full length (plus one with drawLast).
void DrawClippedSegment(DrawableHeader* drawable, GCRecord* gc, int x1, int y1, int x2, int y2, bool drawLast,
                        int* dashOffset);

// Pixel routines of a Bresenham run.
using BresenhamProc = void (*)(DrawableHeader* drawable, GCRecord* gc, int* dashOffset, int signdx, int signdy,
                               int axis, int x, int y, int e, int e1, int e3, int len);
void BresenhamSolid8(DrawableHeader*, GCRecord*, int*, int, int, int, int, int, int, int, int, int);
void BresenhamSolid16(DrawableHeader*, GCRecord*, int*, int, int, int, int, int, int, int, int, int);
void BresenhamSolid32(DrawableHeader*, GCRecord*, int*, int, int, int, int, int, int, int, int, int);
void BresenhamSolid(DrawableHeader*, GCRecord*, int*, int, int, int, int, int, int, int, int, int);
void BresenhamDash8(DrawableHeader*, GCRecord*, int*, int, int, int, int, int, int, int, int, int);
void BresenhamDash16(DrawableHeader*, GCRecord*, int*, int, int, int, int, int, int, int, int, int);
void BresenhamDash32(DrawableHeader*, GCRecord*, int*, int, int, int, int, int, int, int, int, int);
void BresenhamDash(DrawableHeader*, GCRecord*, int*, int, int, int, int, int, int, int, int, int);
void BresenhamFill(DrawableHeader*, GCRecord*, int*, int, int, int, int, int, int, int, int, int);
void BresenhamFillDash(DrawableHeader*, GCRecord*, int*, int, int, int, int, int, int, int, int, int);
// The routine DrawClippedSegment uses for this GC and drawable.
BresenhamProc ChooseBresenham(DrawableHeader* drawable, GCRecord* gc);

// GC operations of the software layer.
void SoftwarePolyPoint(DrawableHeader* drawable, GCRecord* gc, int mode, int count, const Point16* points);
void SoftwarePolyLine(DrawableHeader* drawable, GCRecord* gc, int mode, int count, const Point16* points);
void SoftwarePolySegment(DrawableHeader* drawable, GCRecord* gc, int count, const Segment16* segments);
void PolylineGeneral(DrawableHeader* drawable, GCRecord* gc, int mode, int count, const Point16* points);
void PolylineFast(DrawableHeader* drawable, GCRecord* gc, int mode, int count, const Point16* points);
void ZeroWidthSegments(DrawableHeader* drawable, GCRecord* gc, int count, const Segment16* segments);
void SegmentsGeneral(DrawableHeader* drawable, GCRecord* gc, int count, const Segment16* segments);
void SegmentsFast(DrawableHeader* drawable, GCRecord* gc, int count, const Segment16* segments);

}  // namespace kvlc::xserver
