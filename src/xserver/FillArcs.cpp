// Filled arcs: whole ellipses, pie slices and chords as spans, by incremental error arithmetic;
// the software layer's polyFillArc writes the spans of arcs inside the clip straight into pixels.
#include "xserver/Arcs.h"
#include "xserver/Polygons.h"
#include "xserver/Software.h"
#include "xserver/WideLines.h"

#include <cmath>
#include <type_traits>
#include <vector>

namespace kvlc::xserver {

namespace {

// Angles count 1/64 degree, so a full circle is 360 * 64 = 23040.
constexpr int FullCircle = 23040, HalfCircle = 11520, Quadrant = 5760, Quadrant3 = 17280;
constexpr int64_t MaxBatchSpans = 4194304;
constexpr size_t KeptSpans = 65536;

// The overloads let SetupArcFill use one text for both number types. The integer shifts lose
// nothing there, because ym and xm are multiples of 8.
inline int32_t HalfOf(int32_t v) { return v >> 1; }
inline double HalfOf(double v) { return v / 2; }
inline int32_t EighthOf(int32_t v) { return v >> 3; }
inline double EighthOf(double v) { return v / 8; }

// e is the error term that tells whether the outline has been reached. Each row adds yk to it and
// lowers yk by ym; each column outward lowers xk by xm and adds it. dx is 1 for even widths and dy
// is 1 for odd heights.
template <class T>
struct ArcFillParams {
    int32_t xorg, yorg, y, dx, dy;
    T e, ym, yk, xm, xk;
};

template <class T>
void SetupArcFill(const Arc16& arc, ArcFillParams<T>* p) {
    const int w = arc.width, h = arc.height;
    p->y = h >> 1;
    p->dy = h & 1;
    p->yorg = arc.y + p->y;
    p->xorg = arc.x + (w >> 1) + (w & 1);
    p->dx = 1 - (w & 1);
    // For a circle the terms are divided by the squared diameter, so the second differences are
    // the constant 8 and the numbers stay small at any size. An even width starts one row further
    // out, hence the y++ in both branches.
    if (w == h) {
        p->ym = 8;
        p->xm = 8;
        p->yk = T(8) * T(p->y);
        if (!p->dx) {
            p->xk = 0;
            p->e = -1;
        } else {
            p->y++;
            p->yk += 4;
            p->xk = -4;
            p->e = -T(8) * T(p->y);
        }
    } else {
        p->ym = T(8) * T(w) * T(w);
        p->xm = T(8) * T(h) * T(h);
        p->yk = T(p->y) * p->ym;
        if (!p->dy) p->yk -= HalfOf(p->ym);
        if (!p->dx) {
            p->xk = 0;
            p->e = -EighthOf(p->xm);
        } else {
            p->y++;
            p->yk += p->ym;
            p->xk = -HalfOf(p->xm);
            p->e = p->xk - p->yk;
        }
    }
}

// The walking state of one arc fill.
template <class T>
struct ArcWalk {
    ArcFillParams<T> p;
    int32_t x = 0, y = 0, slw = 0;

    explicit ArcWalk(const Arc16& arc) {
        SetupArcFill(arc, &p);
        y = p.y;
    }
    // Moves one row towards the centre, then widens x until the error is negative again. x is how
    // far the span's left end lies from xorg, and slw is its width. y must be above 0 on entry.
    void Step() {
        p.e += p.yk;
        while (p.e >= 0) {
            ++x;
            p.xk -= p.xm;
            p.e += p.xk;
        }
        --y;
        p.yk -= p.ym;
        slw = (x << 1) + p.dx;
        // e - xk is the error one column back, so equality means the outline runs exactly through
        // that column. The span then gives up its right-hand pixel.
        if (p.e == p.xk && slw > 1) --slw;
    }
    // With an even height the row at y 0 is its own mirror and would be painted twice. The second
    // test leaves out the mirror of a single pixel lying exactly on the outline, so such a tip
    // shows at the top but not at the bottom.
    bool Lower() const { return (y + p.dy) != 0 && (slw > 1 || p.e != p.xk); }
};

struct SpanSink {
    std::vector<Point16>& points;
    std::vector<int32_t>& widths;
    void Add(int x, int y, int w) {
        points.push_back(Point16{int16_t(x), int16_t(y)});
        widths.push_back(w);
    }
    void AddRange(int l, int r, int y) {
        if (r >= l) Add(l, y, r - l + 1);
    }
};

// Spans written straight into the pixels of a drawable through a solid pen (screen coordinates).
template <class Pen>
struct PixelSink {
    using P = typename Pen::Pixel;
    const Pen& pen;
    // Nothing is clipped here, so the whole arc must be known to lie inside the clip before this
    // sink is used.
    void Add(int x, int y, int w) {
        P* p = PixelAt<P>(pen.st, x, y);
        if constexpr (Pen::copy)
            FillPixels(p, w, pen.xorMask);
        else
            for (P* end = p + w; p < end; ++p) pen.Put(p);
    }
    void AddRange(int l, int r, int y) {
        if (r >= l) Add(l, y, r - l + 1);
    }
};

template <class T, class Sink>
void FillEllipse(DrawableHeader* drawable, GCRecord* gc, const Arc16& arc, Sink& out) {
    ArcWalk<T> walk(arc);
    int xorg = walk.p.xorg, yorg = walk.p.yorg;
    if (TranslateOf(gc)) {
        xorg += drawable->x;
        yorg += drawable->y;
    }
    // A 4 by 4 circle starts with y 3, yk 20, xk -4 and e -24. Three steps give widths 1, 3 and 4
    // for rows 0, 1 and 2, and Lower lets just the width 3 through again, for row 3.
    while (walk.y > 0) {
        walk.Step();
        out.Add(xorg - walk.x, yorg - walk.y, walk.slw);
        if (walk.Lower()) out.Add(xorg - walk.x, yorg + walk.y + walk.p.dy, walk.slw);
    }
}

// A straight edge followed row by row: x is the limiting column, stepx the whole columns per row,
// and dx over dy the fraction gathered in e, which moves x by a further deltax when it runs out.
struct SliceEdge {
    int32_t x, stepx, deltax, e, dy, dx;
};

struct ArcSlice {
    SliceEdge edge1, edge2;
    int32_t minTopY, maxTopY, minBotY, maxBotY;
    bool edge1Top, edge2Top, flipTop, flipBot;
};

// Makes an edge whose x never moves: subtracting a dx of -1 makes e grow from 0 to 1 and beyond,
// so the carry in StepSliceEdge does not fire.
void MissingEdge(SliceEdge* edge, int x) {
    edge->x = x;
    edge->stepx = 0;
    edge->e = 0;
    edge->dx = -1;
    edge->dy = 0;
    edge->deltax = 0;
}

void PlaceArcEdge(const Arc16& arc, SliceEdge* edge, int k, bool top, bool left) {
    int y = arc.height >> 1;
    if (!(arc.width & 1)) ++y;
    if (!top) {
        y = -y;
        if (arc.height & 1) --y;
    }
    // dx can be 65536, so a y of 32768 already takes the product past 32 bits. The division picks
    // the last column strictly before the edge: with dy 4, xady 8 gives x 1 and e 4, while xady 9
    // gives x 2 and e 1. edge->dy must be positive.
    const int64_t xady = int64_t(k) + int64_t(y) * edge->dx;
    int64_t x;
    if (xady <= 0)
        x = -((-xady) / edge->dy + 1);
    else
        x = (xady - 1) / edge->dy;
    int64_t e = xady - x * edge->dy;
    // An edge that drifts the other way counts its fraction from the opposite side. The flip maps
    // 1..dy onto itself, so e still starts positive. A left limit then moves to the first column
    // past the edge.
    if ((top && edge->dx < 0) || (!top && edge->dx > 0)) e = edge->dy - e + 1;
    if (left) ++x;
    x += arc.x + (arc.width >> 1);
    edge->x = int32_t(x);
    edge->e = int32_t(e);
    if (edge->dx > 0) {
        edge->deltax = 1;
        edge->stepx = edge->dx / edge->dy;
        edge->dx = edge->dx % edge->dy;
    } else {
        edge->deltax = -1;
        edge->stepx = -((-edge->dx) / edge->dy);
        edge->dx = (-edge->dx) % edge->dy;
    }
    if (!top) {
        edge->deltax = -edge->deltax;
        edge->stepx = -edge->stepx;
    }
}

void SetupPieEdge(const Arc16& arc, int angle, SliceEdge* edge, bool top, bool left) {
    const int w = arc.width, h = arc.height;
    // 65536 columns to the side is beyond the pixels of a span, so a horizontal edge limits no
    // row; the row ranges set in SetupArcSlice do the cutting.
    auto horizontal = [&] { MissingEdge(edge, left ? -65536 : 65536); };
    auto vertical = [&] {
        int x = arc.x + (w >> 1);
        if (left && (w & 1))
            ++x;
        else if (!left && !(w & 1))
            --x;
        MissingEdge(edge, x);
    };
    if (angle == 0 || angle == HalfCircle) return horizontal();
    if (angle == Quadrant || angle == Quadrant3) return vertical();
    const double ddx = ArcCos64(angle) * w, ddy = ArcSin64(angle) * h;
    // The larger component is scaled to 32768 to keep the slope in integers: at 45 degrees with w
    // twice h, sdx is 32768 and sdy 16384. One that rounds to 0 is treated as exactly horizontal
    // or vertical, which also keeps a zero dy out of PlaceArcEdge.
    const double scale = std::max(std::fabs(ddx), std::fabs(ddy));
    int sdx = int(std::floor(std::fabs(ddx) * 32768 / scale + 0.5));
    int sdy = int(std::floor(std::fabs(ddy) * 32768 / scale + 0.5));
    if (ddx < 0) sdx = -sdx;
    if (ddy < 0) sdy = -sdy;
    if (sdy == 0) return horizontal();
    if (sdx == 0) return vertical();
    if (sdy < 0) {
        sdx = -sdx;
        sdy = -sdy;
    }
    int k = (w & 1) ? sdy : 0;
    if (h & 1) k += sdx;
    edge->dx = sdx << 1;
    edge->dy = sdy << 1;
    PlaceArcEdge(arc, edge, k, top, left);
}

// Brings an angle into 0..FullCircle-1, so -5760 becomes 17280.
int Reduce(int a) {
    a %= FullCircle;
    if (a < 0) a += FullCircle;
    return a;
}

void SetupArcSlice(const Arc16& arc, ArcSlice* slice, const GCRecord* gc) {
    int angle1 = arc.angle1, angle2;
    // A negative sweep swaps the ends so that edge1 starts and edge2 finishes a counterclockwise
    // slice: start 5760 with sweep -5760 becomes 0 to 5760.
    if (arc.angle2 < 0) {
        angle2 = angle1;
        angle1 += arc.angle2;
    } else {
        angle2 = angle1 + arc.angle2;
    }
    angle1 = Reduce(angle1);
    angle2 = Reduce(angle2);
    const int h = arc.height, w = arc.width;
    // Rows are counted from the centre, separately for the top and bottom halves. With an even
    // height the centre row belongs to the top, so the bottom starts at 1. Setting a minimum to h
    // empties that half, as its maximum is at most h / 2.
    slice->minTopY = 0;
    slice->maxTopY = h >> 1;
    slice->minBotY = 1 - (h & 1);
    slice->maxBotY = slice->maxTopY - 1;
    slice->flipTop = slice->flipBot = false;
    if (gc->style & GCStyle::ArcMode) {  // pie slice
        slice->edge1Top = angle1 < HalfCircle;
        slice->edge2Top = angle2 <= HalfCircle;
        // An end on the horizontal axis needs no slanted edge, just a choice of halves and of
        // which one owns the centre row. From 11520 to 0 the top is emptied and the bottom starts
        // at 0.
        if (angle2 == 0 || angle1 == HalfCircle) {
            if (angle2 ? slice->edge2Top : slice->edge1Top)
                slice->minTopY = slice->minBotY;
            else
                slice->minTopY = h;
            slice->minBotY = 0;
        } else if (angle1 == 0 || angle2 == HalfCircle) {
            slice->minTopY = slice->minBotY;
            if (angle1 ? slice->edge1Top : slice->edge2Top)
                slice->minBotY = h;
            else
                slice->minBotY = 0;
        } else if (slice->edge1Top == slice->edge2Top) {
            // Both ends lie in one half. If the finish comes before the start, the slice goes
            // round through the other half and leaves a gap in this one, which the flip flag has
            // painted as two spans per row.
            if (angle2 < angle1) {
                slice->flipTop = slice->edge1Top;
                slice->flipBot = !slice->edge1Top;
            } else if (slice->edge1Top) {
                slice->minTopY = 1;
                slice->minBotY = h;
            } else {
                slice->minBotY = 0;
                slice->minTopY = h;
            }
        }
        // Counterclockwise motion runs leftwards in the top half and rightwards in the bottom, so
        // edge1 is a right limit on top and a left limit below, and edge2 the reverse.
        SetupPieEdge(arc, angle1, &slice->edge1, slice->edge1Top, !slice->edge1Top);
        SetupPieEdge(arc, angle2, &slice->edge2, slice->edge2Top, slice->edge2Top);
        return;
    }
    // Chord.
    const double w2 = w / 2.0, h2 = h / 2.0;
    auto point = [&](int angle, double* x, double* y) {
        if (angle == 0 || angle == HalfCircle) {
            *x = angle ? -w2 : w2;
            *y = 0;
            return true;
        }
        if (angle == Quadrant || angle == Quadrant3) {
            *x = 0;
            *y = angle == Quadrant ? h2 : -h2;
            return true;
        }
        *x = ArcCos64(angle) * w2;
        *y = ArcSin64(angle) * h2;
        return false;
    };
    double x1, y1, x2, y2;
    const bool isInt1 = point(angle1, &x1, &y1), isInt2 = point(angle2, &x2, &y2);
    double dx = x2 - x1, dy = y2 - y1;
    if (h & 1) {
        y1 -= 0.5;
        y2 -= 0.5;
    }
    if (w & 1) {
        x1 += 0.5;
        x2 += 0.5;
    }
    int signdy = 1, signdx = 1;
    if (dy < 0) {
        dy = -dy;
        signdy = -1;
    }
    if (dx < 0) {
        dx = -dx;
        signdx = -1;
    }
    // Points on the axes have coordinates in halves, so doubling makes the slope exact: a dx of
    // 2.5 becomes 5. Other slopes are scaled to 32768 and rounded.
    if (isInt1 && isInt2) {
        slice->edge1.dx = int32_t(dx * 2);
        slice->edge1.dy = int32_t(dy * 2);
    } else {
        const double scale = dx > dy ? dx : dy;
        slice->edge1.dx = int32_t(std::floor(dx * 32768 / scale + 0.5));
        slice->edge1.dy = int32_t(std::floor(dy * 32768 / scale + 0.5));
    }
    // A horizontal chord cuts by rows alone, so both edges are placed out of reach. Running right
    // to left keeps what is above it: with h 10, from 0 to 11520, minTopY is 1 and minBotY 10,
    // leaving the rows above the centre.
    if (!slice->edge1.dy) {
        if (signdx < 0) {
            const int y = int(std::floor(y1 + 1.0));
            if (y >= 0) {
                slice->minTopY = y;
                slice->minBotY = h;
            } else {
                slice->maxBotY = -y - (h & 1);
            }
        } else {
            const int y = int(std::floor(y1));
            if (y >= 0) {
                slice->maxTopY = y;
            } else {
                slice->minTopY = h;
                slice->minBotY = -y - (h & 1);
            }
        }
        slice->edge1Top = true;
        MissingEdge(&slice->edge1, 65536);
        slice->edge2 = slice->edge1;
        slice->edge2Top = false;
    } else if (!slice->edge1.dx) {
        // A downward chord keeps the columns to its left, so its limit is one less. With w 10 and
        // arc.x 0, the downward chord through the centre ends at column 4 and the upward one
        // starts at 5, so the two halves meet without overlap.
        if (signdy < 0) x1 -= 1.0;
        MissingEdge(&slice->edge1, int(std::ceil(x1)) + arc.x + (w >> 1));
        slice->edge1Top = signdy < 0;
        slice->edge2Top = !slice->edge1Top;
        slice->edge2 = slice->edge1;
    } else {
        if (signdx < 0) slice->edge1.dx = -slice->edge1.dx;
        if (signdy < 0) slice->edge1.dx = -slice->edge1.dx;
        // k is x * dy - y * dx, constant along the line, averaged over both ends to even out the
        // rounding of the slope. Both edges follow this one line, one in each half.
        const int k = int(std::ceil(((x1 + x2) * slice->edge1.dy - (y1 + y2) * slice->edge1.dx) / 2.0));
        slice->edge2.dx = slice->edge1.dx;
        slice->edge2.dy = slice->edge1.dy;
        slice->edge1Top = signdy < 0;
        slice->edge2Top = !slice->edge1Top;
        PlaceArcEdge(arc, &slice->edge1, k, slice->edge1Top, !slice->edge1Top);
        PlaceArcEdge(arc, &slice->edge2, k, slice->edge2Top, slice->edge2Top);
    }
}

// The walk goes towards the centre, so the steps are subtracted. dx is less than dy, so one carry
// is enough to bring e back above 0.
inline void StepSliceEdge(SliceEdge* edge) {
    edge->x -= edge->stepx;
    edge->e -= edge->dx;
    if (edge->e <= 0) {
        edge->x -= edge->deltax;
        edge->e += edge->dy;
    }
}

template <class T, class Sink>
void FillSlice(DrawableHeader* drawable, GCRecord* gc, const Arc16& arc, Sink& out) {
    ArcWalk<T> walk(arc);
    ArcSlice slice;
    SetupArcSlice(arc, &slice, gc);
    int xorg = walk.p.xorg, yorg = walk.p.yorg;
    if (TranslateOf(gc)) {
        xorg += drawable->x;
        yorg += drawable->y;
        // Only x needs the drawable's origin, since the edges hold no row of their own and advance
        // in step with the walk.
        slice.edge1.x += drawable->x;
        slice.edge2.x += drawable->x;
    }
    while (walk.y > 0) {
        walk.Step();
        StepSliceEdge(&slice.edge1);
        StepSliceEdge(&slice.edge2);
        const int y = walk.y, x = walk.x, slw = walk.slw;
        if (y >= slice.minTopY && y <= slice.maxTopY) {
            const int ya = yorg - y;
            int xl = xorg - x, xr = xl + slw - 1;
            if (slice.edge1Top && slice.edge1.x < xr) xr = slice.edge1.x;
            if (slice.edge2Top && slice.edge2.x > xl) xl = slice.edge2.x;
            // Without a flip the span lies between the two limits. With one, the gap lies between
            // them: the first range runs from the outline to edge1, the second from edge2 to the
            // outline. AddRange drops a range that turns out empty.
            if (!slice.flipTop) {
                out.AddRange(xl, xr, ya);
            } else {
                out.AddRange(xorg - x, xr, ya);
                out.AddRange(xl, xorg - x + slw - 1, ya);
            }
        }
        if (y >= slice.minBotY && y <= slice.maxBotY) {
            const int ya = yorg + y + walk.p.dy;
            int xl = xorg - x, xr = xl + slw - 1;
            if (!slice.edge1Top && slice.edge1.x > xl) xl = slice.edge1.x;
            if (!slice.edge2Top && slice.edge2.x < xr) xr = slice.edge2.x;
            if (!slice.flipBot) {
                out.AddRange(xl, xr, ya);
            } else {
                out.AddRange(xorg - x, xr, ya);
                out.AddRange(xl, xorg - x + slw - 1, ya);
            }
        }
    }
}

// At 800 by 800 ym would be 8 * 640000 = 5120000, and 400 rows of it make 2048000000, just under
// the 32-bit limit of 2147483647. Circles use the small constant steps, so they fit at larger
// sizes.
bool CanFillInteger(const Arc16& arc) { return arc.width == arc.height || (arc.width <= 800 && arc.height <= 800); }

// Whether an arc draws nothing at all.
bool FillsNothing(const Arc16& arc) {
    // A width of 1 with an odd height has no pixel inside the outline: for 1 by 3 the walk ends
    // with slw at 0.
    return arc.angle2 == 0 || arc.width == 0 || arc.height == 0 || (arc.width == 1 && (arc.height & 1));
}

// The spans of one arc into sink: whole ellipses or slices, in integer or real arithmetic.
template <class Sink>
void FillArc(DrawableHeader* drawable, GCRecord* gc, const Arc16& arc, Sink& sink) {
    const bool whole = arc.angle2 >= FullCircle || arc.angle2 <= -FullCircle;
    if (CanFillInteger(arc)) {
        if (whole)
            FillEllipse<int32_t>(drawable, gc, arc, sink);
        else
            FillSlice<int32_t>(drawable, gc, arc, sink);
    } else {
        if (whole)
            FillEllipse<double>(drawable, gc, arc, sink);
        else
            FillSlice<double>(drawable, gc, arc, sink);
    }
}

}  // namespace

// Quadrant angles are answered exactly, since std::sin of a rounded pi gives a tiny nonzero value
// instead of 0.
double ArcSin64(int angle) {
    switch (Reduce(angle)) {
        case 0: return 0;
        case Quadrant: return 1;
        case HalfCircle: return 0;
        case Quadrant3: return -1;
        default: return std::sin(double(angle) * (M_PI / 11520.0));
    }
}

double ArcCos64(int angle) {
    switch (Reduce(angle)) {
        case 0: return 1;
        case Quadrant: return 0;
        case HalfCircle: return -1;
        case Quadrant3: return 0;
        default: return std::cos(double(angle) * (M_PI / 11520.0));
    }
}

void FillArcs(DrawableHeader* drawable, GCRecord* gc, int count, const Arc16* arcs) {
    const bool pie = (gc->style & GCStyle::ArcMode) != 0;
    // The span buffers stay with the thread from call to call; only an unusually large batch
    // gives its memory back.
    thread_local std::vector<Point16> points;
    thread_local std::vector<int32_t> widths;
    struct Release {
        ~Release() {
            // points stands for both buffers, as they grow together. The destructor runs on
            // leaving FillArcs, after the last flush has handed the arrays over.
            if (points.capacity() > KeptSpans) {
                std::vector<Point16>().swap(points);
                std::vector<int32_t>().swap(widths);
            }
        }
    } release;
    points.clear();
    widths.clear();
    SpanSink sink{points, widths};
    auto flush = [&] {
        if (!points.empty() && gc->ops->fillSpanList)
            gc->ops->fillSpanList(drawable, gc, int(points.size()), points.data(), widths.data(), false);
        points.clear();
        widths.clear();
    };
    int64_t batch = 0;
    for (int i = 0; i < count; ++i) {
        const Arc16& arc = arcs[i];
        int64_t spans = arc.height;
        // A pie slice can split the rows of one half into two spans, so half the height is added:
        // 100 rows count as 150. Chords never set a flip flag.
        if (pie && arc.angle2 > -FullCircle && arc.angle2 < FullCircle) spans += (arc.height + 1) >> 1;
        // The batch > 0 test avoids a flush with nothing counted; a single arc above the limit
        // still goes out whole.
        if (batch > 0 && batch + spans > MaxBatchSpans) {
            flush();
            batch = 0;
        }
        batch += spans;
        if (FillsNothing(arc)) continue;
        // A failed push_back can leave points one longer than widths. Clearing both brings them
        // level again, and the loop goes on with the next arc.
        try {
            FillArc(drawable, gc, arc, sink);
        } catch (...) {
            // Memory ran out for this batch: its spans are dropped.
            points.clear();
            widths.clear();
        }
    }
    flush();
}

void SoftwarePolyFillArc(DrawableHeader* drawable, GCRecord* gc, int count, const Arc16* arcs) {
    DrawableStorage st;
    const SoftwareGCState* s = SoftwareState(gc);
    const int bpp = drawable->bitsPerPixel;
    // The direct path needs a solid fill, translated coordinates and whole-integer pixels; other
    // cases go through span lists.
    if (FillStyleOf(gc) != FillSolid || !TranslateOf(gc) || (bpp != 8 && bpp != 16 && bpp != 32) || !s ||
        !gc->compositeClip || !LookupDrawableStorage(drawable, &st)) {
        FillArcs(drawable, gc, count, arcs);
        return;
    }
    // Arcs inside the clip are written at once; the others keep their order as span lists.
    auto inside = [&](const Arc16& arc) {
        // The box reaches one pixel past the arc's size on each side, and one that would not fit
        // 16-bit box coordinates counts as outside. Only a box wholly within the clip passes,
        // which is what PixelSink relies on.
        const int16_t x1 = int16_t(arc.x + drawable->x), y1 = int16_t(arc.y + drawable->y);
        const int x2 = x1 + arc.width + 1, y2 = y1 + arc.height + 1;
        return x2 <= 32767 && y2 <= 32767 &&
               RegionContainsRect(gc->compositeClip, Box{x1, y1, int16_t(x2), int16_t(y2)}) == PIXMAN_REGION_IN;
    };
    WithSolidPen(st, s->fgAnd, s->fgXor, [&](const auto& pen) {
        PixelSink<std::decay_t<decltype(pen)>> sink{pen};
        int i = 0;
        while (i < count) {
            // Neighbouring arcs that fail the test go out as one FillArcs call before the next
            // direct arc is written, so overlapping arcs are combined in request order. Each pass
            // takes at least one arc, so the loop ends.
            int n = 0;
            while (i + n < count && !inside(arcs[i + n])) ++n;
            if (n) FillArcs(drawable, gc, n, arcs + i);
            i += n;
            for (; i < count && inside(arcs[i]); ++i)
                if (!FillsNothing(arcs[i])) FillArc(drawable, gc, arcs[i], sink);
        }
    });
}

}  // namespace kvlc::xserver
