// Wide lines: span groups for overlap-free filling, edge walkers of small polygons, joins and
// caps, solid and dashed wide polylines. Everything here produces spans or rectangles and draws
// them through the GC's own operations.
#pragma once

#include "xserver/GC.h"

#include <cstdint>
#include <new>

namespace kvlc::xserver {

enum LineStyle : int { LineSolid = 0, LineOnOffDash = 1, LineDoubleDash = 2 };
enum CapStyle : int { CapNotLast = 0, CapButt = 1, CapRound = 2, CapProjecting = 3 };
enum JoinStyle : int { JoinMiter = 0, JoinRound = 1, JoinBevel = 2 };

inline int CapStyleOf(const GCRecord* gc) { return (gc->style >> GCStyle::CapStyleShift) & 3; }
inline int JoinStyleOf(const GCRecord* gc) { return (gc->style >> GCStyle::JoinStyleShift) & 3; }
inline bool TranslateOf(const GCRecord* gc) { return (gc->style & GCStyle::Translate) != 0; }

// Ceiling of a double as a 32-bit integer, as X servers compute it (values beyond 32 bits included).
int ICeil(double value);

// Spans of one piece, sorted by y. capacity counts the entries the arrays hold.
struct SpanList {
    int32_t count;
    Point16* points;
    int32_t* widths;
    int32_t capacity;
};

struct SpanGroup {
    int32_t capacity;
    int32_t count;
    SpanList* lists;
    int32_t ymin, ymax;
};

// Foreground group, then background group (double dashes only).
struct SpanData {
    SpanGroup fg, bg;
};

bool NeedsSpanGroups(const GCRecord* gc, int pointCount);
void InitSpanData(SpanData* data, int lineStyle);
// Takes ownership of the list's arrays.
void AppendSpans(GCRecord* gc, uint32_t pixel, SpanList* list, SpanData* data);
// For a piece off the drawable: the target group's y range takes in the list's, as appending it
// would, without its spans. Frees the list's arrays.
void AppendSpanRange(GCRecord* gc, uint32_t pixel, SpanList* list, SpanData* data);
void SubtractSpans(SpanGroup* group, const SpanList* sub);
void SortSpansByX(Point16* points, int32_t* widths, int n);
void FillUniqueSpanGroup(DrawableHeader* drawable, GCRecord* gc, SpanGroup* group);
void DisposeSpanGroup(SpanGroup* group);
void CleanupSpanData(DrawableHeader* drawable, GCRecord* gc, SpanData* data);

// One end of a segment, seen from that end.
struct SegmentFace {
    double xa, ya;
    int32_t dx, dy;
    int32_t x, y;
    double k;
};

struct PolygonVertex {
    double x, y;
};

struct EdgeSlope {
    int32_t dx, dy;
    double k;
};

struct SpanEdge {
    int32_t height;
    int32_t x;
    int32_t stepx;
    int32_t signdx;
    int32_t e;
    int32_t dy;
    int32_t dx;
};

int BuildPolyEdge(double y0, double k, int dx, int dy, int xi, int yi, int left, SpanEdge* edge);
int BuildPolygonEdges(const PolygonVertex* vertices, const EdgeSlope* slopes, int count, int xi, int yi, SpanEdge* left,
                      SpanEdge* right, int* nleft, int* nright, int* height);
void FillPolygonSpans(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData* data, int y, int height,
                      SpanEdge* left, SpanEdge* right, int nleft, int nright);
void FillRectangleHelper(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData* data, int x, int y,
                         int width, int height);
void DrawLinePoint(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData* data, int x, int y);

// Sets the GC's foreground to pixel (validating) and returns the foreground it had.
uint32_t SwitchForeground(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel);

// Runs a drawing that may run out of memory (std::bad_alloc): it then ends quietly, what it drew
// stays, and the GC gets back the foreground it had.
template <class Draw>
void DrawUnlessMemoryRunsOut(DrawableHeader* drawable, GCRecord* gc, Draw&& draw) {
    const uint32_t foreground = gc->foreground;
    try {
        draw();
    } catch (const std::bad_alloc&) {
        if (gc->foreground != foreground) SwitchForeground(drawable, gc, foreground);
    }
}

void DrawLineJoin(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData* data, SegmentFace* left,
                  SegmentFace* right);
void DrawLineArc(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData* data, SegmentFace* leftFace,
                 SegmentFace* rightFace, double xorg, double yorg, bool isInt);
int RoundCapClipEdge(const SegmentFace* face, bool isInt, SpanEdge* edge, bool* edgeIsLeft);
int LineArcSpansReal(DrawableHeader* drawable, GCRecord* gc, double xorg, double yorg, Point16* points, int32_t* widths,
                     int capacity, SpanEdge* edge1, int edgey1, bool edgeleft1, SpanEdge* edge2, int edgey2,
                     bool edgeleft2);
void DrawProjectingCap(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData* data, const SegmentFace* face);

void DrawWideSegment(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData* data, int x1, int y1, int x2,
                     int y2, bool projectLeft, bool projectRight, SegmentFace* leftFace, SegmentFace* rightFace);
void DrawWideLine(DrawableHeader* drawable, GCRecord* gc, int mode, int count, const Point16* points);

// The GC's dash list as dashed drawing walks it: an odd list behaves as if it were given twice, so
// dash i (0 <= i < count) is on when i is even. Borrows the GC's list; valid while it is unchanged.
struct DashList {
    const uint8_t* given;
    int givenCount;
    int count;
    explicit DashList(const GCRecord* gc)
        : given(gc->dashList), givenCount(gc->dashList ? gc->dashCount : 0),
          count(givenCount & 1 ? 2 * givenCount : givenCount) {}
    int operator[](int i) const { return given[i < givenCount ? i : i - givenCount]; }
    // Sum of the lengths of one whole walk of the list.
    int Cycle() const {
        int sum = 0;
        for (int i = 0; i < givenCount; ++i) sum += given[i];
        return givenCount & 1 ? 2 * sum : sum;
    }
    // At least one dash and no dash of length 0: dashes can be cut.
    bool Usable() const {
        for (int i = 0; i < givenCount; ++i)
            if (given[i] == 0) return false;
        return givenCount > 0;
    }
};

// Advances a dash position (index into the list, pixels used of that dash) by distance pixels.
void StepDash(int distance, int* index, const DashList& dashes, int* offset);
void DrawWideDash(DrawableHeader* drawable, GCRecord* gc, int mode, int count, const Point16* points);

}  // namespace kvlc::xserver
