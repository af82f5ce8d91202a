// Zero-width arcs: a midpoint walk over one quadrant mirrored into the others, solid or dashed,
// and the software layer's polyArc with its direct pixel writer.
#include "xserver/Arcs.h"

#include "xserver/Polygons.h"
#include "xserver/Software.h"
#include "xserver/WideLines.h"
#include "xserver/ZeroLines.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace kvlc::xserver {

namespace {

constexpr int FullCircle = 23040, Quadrant = 5760, Octant = 2880, Epsilon45 = 64;
const ZeroArcPoint OutOfRange{65536, 65536, 0};

// The walk state and its steps.
struct Walk {
    int32_t x, y, k1, k3, a, b, d, dx, dy;
    explicit Walk(const ZeroArcInfo& i)
        : x(i.x), y(i.y), k1(i.k1), k3(i.k3), a(i.a), b(i.b), d(i.d), dx(i.dx), dy(i.dy) {}

    void OctantShift(int h) {
        if (a >= 0) return;
        if (y == h) {
            d = -1;
            a = b = k1 = 0;
            return;
        }
        const int32_t t = (k1 << 1) - k3;
        k1 = t - k1;
        k3 = -k3;
        b = b + a - (k1 >> 1);
        d = b + ((-a) >> 1) - d + (k3 >> 3);
        a = (t < 0 ? -((-t) >> 1) : (t >> 1)) - a;
        dx = 0;
        dy = 1;
    }
    void Step() {
        b -= k1;
        if (d < 0) {
            x += dx;
            y += dy;
            a += k1;
            d += b;
        } else {
            ++x;
            ++y;
            a += k3;
            d -= a;
        }
    }
    void CircleStep() {
        b -= k1;
        ++x;
        if (d < 0) {
            a += k1;
            d += b;
        } else {
            ++y;
            a += k3;
            d -= a;
        }
    }
};

int NormaliseAngle(int a) {
    if (a < 0) a = FullCircle - (-a) % FullCircle;
    if (a >= FullCircle) a = a % FullCircle;
    return a;
}

ZeroArcPoint MaskPoint(const Arc16& arc, int angle, int h) {
    const int seg = angle / Octant;
    ZeroArcPoint p{};
    if (!arc.height || (((seg + 1) & 2) && arc.width)) {
        p.x = int(ArcCos64(angle) * ((arc.width + 1) / 2.0));
        if (p.x < 0) p.x = -p.x;
        p.y = -1;
    } else {
        int y = int(ArcSin64(angle) * (arc.height / 2.0));
        if (y < 0) y = -y;
        p.y = h - y;
        p.x = 65536;
    }
    return p;
}

}  // namespace

bool SetupZeroArc(const Arc16& arc, ZeroArcInfo* info, bool allowFull) {
    const int W = arc.width, H = arc.height, l = W & 1;
    if (W == H) {
        info->alpha = 4;
        info->beta = 4;
        info->k1 = -8;
        info->k3 = -16;
        info->b = 12;
        info->a = (W << 2) - 12;
        info->d = 17 - (W << 1);
        if (l) {
            info->b -= 4;
            info->a += 4;
            info->d -= 7;
        }
    } else if (!W || !H) {
        info->alpha = info->beta = info->k1 = info->k3 = 0;
        info->a = -H;
        info->b = 0;
        info->d = -1;
    } else {
        info->alpha = (W * W) << 2;
        info->beta = (H * H) << 2;
        info->k1 = info->beta << 1;
        info->k3 = info->k1 + (info->alpha << 1);
        info->b = l ? 0 : -info->beta;
        info->a = info->alpha * H;
        info->d = info->b - (info->a >> 1) - (info->alpha >> 2);
        if (l) info->d -= info->beta >> 2;
        info->a -= info->b;
        info->b -= info->k1;
        info->a += info->k1;
        info->d += info->b;
        info->k1 = -info->k1;
        info->k3 = -info->k3;
        info->b = -info->b;
        info->d = info->b - info->a - info->d;
        info->a = info->a - (info->b << 1);
    }
    info->dx = 1;
    info->dy = 0;
    info->w = (W + 1) >> 1;
    info->h = H >> 1;
    info->xorg = arc.x + (W >> 1);
    info->yorg = arc.y;
    info->xorgo = info->xorg + l;
    info->yorgo = info->yorg + H;
    info->altstart = info->altend = OutOfRange;
    if (!W) {
        if (!H) {
            info->x = info->y = 0;
            info->initialMask = 0;
            info->startAngle = info->endAngle = 0;
            info->start = info->end = OutOfRange;
            info->firstx = info->firsty = 65536;
            return false;
        }
        info->x = 0;
        info->y = 1;
    } else {
        info->x = 1;
        info->y = 0;
    }
    int angle1 = arc.angle1, angle2 = arc.angle2, startAngle, endAngle;
    if (angle1 == 0 && angle2 >= FullCircle) {
        startAngle = endAngle = 0;
    } else {
        if (angle2 > FullCircle)
            angle2 = FullCircle;
        else if (angle2 < -FullCircle)
            angle2 = -FullCircle;
        if (angle2 < 0) {
            startAngle = angle1 + angle2;
            endAngle = angle1;
        } else {
            startAngle = angle1;
            endAngle = angle1 + angle2;
        }
        startAngle = NormaliseAngle(startAngle);
        endAngle = NormaliseAngle(endAngle);
    }
    info->startAngle = startAngle;
    info->endAngle = endAngle;
    if (allowFull && startAngle == endAngle && arc.angle2 && W && H) {
        info->initialMask = 0xf;
        info->start = info->end = OutOfRange;
        info->firstx = info->firsty = 65536;
        return true;
    }
    ZeroArcPoint start = MaskPoint(arc, startAngle, info->h);
    ZeroArcPoint end = MaskPoint(arc, endAngle, info->h);
    info->firstx = start.x;
    info->firsty = start.y;
    info->initialMask = 0;
    bool overlap = arc.angle2 && endAngle <= startAngle;
    for (int i = 0; i < 4; ++i) {
        const bool in = overlap ? (i * Quadrant <= endAngle || (i + 1) * Quadrant > startAngle)
                                : (i * Quadrant <= endAngle && (i + 1) * Quadrant > startAngle);
        if (in) info->initialMask |= 1 << i;
    }
    start.mask = end.mask = info->initialMask;
    const int startseg = startAngle / Quadrant, endseg = endAngle / Quadrant;
    overlap = overlap && endseg == startseg;
    const bool same = start.x == end.x && start.y == end.y;
    if (!same || !overlap) {
        if (startseg & 1) {
            if (!overlap) info->initialMask &= ~(1 << startseg);
            if (start.x > end.x || start.y > end.y) end.mask &= ~(1 << startseg);
        } else {
            start.mask &= ~(1 << startseg);
            if ((start.x < end.x || start.y < end.y || (same && (endseg & 1))) && !overlap)
                end.mask &= ~(1 << startseg);
        }
        if (endseg & 1) {
            end.mask &= ~(1 << endseg);
            if ((start.x > end.x || start.y > end.y || (same && !(startseg & 1))) && !overlap)
                start.mask &= ~(1 << endseg);
        } else {
            if (!overlap) info->initialMask &= ~(1 << endseg);
            if (start.x < end.x || start.y < end.y) start.mask &= ~(1 << endseg);
        }
    }
    if (startAngle && ((start.y < 0 && end.y >= 0) || (start.y >= 0 && end.y < 0))) {
        int i = (startAngle + Octant) % Octant;
        if (i < Epsilon45 || i > Octant - Epsilon45) {
            i = (endAngle + Octant) % Octant;
            if (i < Epsilon45 || i > Octant - Epsilon45) {
                if (start.y < 0) {
                    i = int(ArcSin64(startAngle) * (H / 2.0));
                    if (i < 0) i = -i;
                    if (info->h - i == end.y) start.mask = end.mask;
                } else {
                    i = int(ArcSin64(endAngle) * (H / 2.0));
                    if (i < 0) i = -i;
                    if (info->h - i == start.y) end.mask = start.mask;
                }
            }
        }
    }
    if (startseg & 1) {
        info->start = start;
        info->end = OutOfRange;
    } else {
        info->end = start;
        info->start = OutOfRange;
    }
    if (endseg & 1) {
        info->altend = end;
        if (info->altend.x < info->end.x || info->altend.y < info->end.y) std::swap(info->altend, info->end);
        info->altstart = OutOfRange;
    } else {
        info->altstart = end;
        if (info->altstart.x < info->start.x || info->altstart.y < info->start.y)
            std::swap(info->altstart, info->start);
        info->altend = OutOfRange;
    }
    if (!info->start.x || !info->start.y) {
        info->initialMask = info->start.mask;
        info->start = info->altstart;
    }
    if (!W && H == 1) {
        info->initialMask |= info->end.mask;
        info->initialMask |= info->initialMask << 1;
        info->end.x = 0;
        info->end.mask = 0;
    }
    return false;
}

namespace {

// Appends points to bounded lists.
struct PointList {
    Point16* base;
    int count, capacity;
    void Put(int x, int y) {
        if (count < capacity) base[count++] = Point16{int16_t(x), int16_t(y)};
    }
};

// Walks one arc (not the full even circle) calling plot(quadrant, x, y) for each masked pixel,
// and onStart() where the arc's first point is passed.
template <class Plot, class OnFirst>
void WalkArc(const Arc16& arc, ZeroArcInfo& info, int mask, Plot&& plot, OnFirst&& onFirst, bool full) {
    Walk w(info);
    auto doPix = [&](int i, int x, int y) {
        if (full || (mask & (1 << i))) plot(i, x, y);
    };
    if (!(arc.width & 1)) {
        doPix(1, info.xorgo, info.yorg);
        doPix(3, info.xorgo, info.yorgo);
    }
    if (!info.end.x || !info.end.y) {
        mask = info.end.mask;
        info.end = info.altend;
    }
    while (w.y < info.h || w.x < info.w) {
        w.OctantShift(info.h);
        if (w.x == info.firstx || w.y == info.firsty) onFirst();
        if (w.x == info.start.x || w.y == info.start.y) {
            mask = info.start.mask;
            info.start = info.altstart;
        }
        doPix(0, info.xorg + w.x, info.yorg + w.y);
        doPix(1, info.xorgo - w.x, info.yorg + w.y);
        doPix(2, info.xorgo - w.x, info.yorgo - w.y);
        doPix(3, info.xorg + w.x, info.yorgo - w.y);
        if (w.x == info.end.x || w.y == info.end.y) {
            mask = info.end.mask;
            info.end = info.altend;
        }
        w.Step();
    }
    if (w.x == info.firstx || w.y == info.firsty) onFirst();
    if (w.x == info.start.x || w.y == info.start.y) mask = info.start.mask;
    doPix(0, info.xorg + w.x, info.yorg + w.y);
    doPix(2, info.xorgo - w.x, info.yorgo - w.y);
    if (arc.height & 1) {
        doPix(1, info.xorgo - w.x, info.yorg + w.y);
        doPix(3, info.xorg + w.x, info.yorgo - w.y);
    }
}

// The full even circle's eight-way walk through plot(x, y); returns the walk's last x.
template <class Plot>
int EvenCircleWalk(const ZeroArcInfo& info, Plot&& plot) {
    Walk w(info);
    const int yh = info.yorg + info.h, xp = info.xorg + info.h, xn = info.xorg - info.h;
    for (;;) {
        plot(info.xorg + w.x, info.yorg + w.y);
        plot(info.xorg - w.x, info.yorg + w.y);
        plot(info.xorg - w.x, info.yorgo - w.y);
        plot(info.xorg + w.x, info.yorgo - w.y);
        if (w.a < 0) break;
        plot(xp - w.y, yh - w.x);
        plot(xn + w.y, yh - w.x);
        plot(xn + w.y, yh + w.x);
        plot(xp - w.y, yh + w.x);
        w.CircleStep();
    }
    return w.x;
}

// The full even circle's points in order, without a repeated last group.
void EvenCircle(const ZeroArcInfo& info, PointList& out) {
    const int start = out.count;
    const int lastX = EvenCircleWalk(info, [&](int x, int y) { out.Put(x, y); });
    if (out.count - start >= 5 && lastX > 1) {
        const Point16& last = out.base[out.count - 1];
        const Point16& fifth = out.base[out.count - 5];
        if (last.x == fifth.x && last.y == fifth.y) out.count -= 4;
    }
}

// Solid arc pixels in order through plot(x, y); the full even circle's walk through circle(info),
// and that of any other full ellipse through ellipse(info) (which writes the pixels WalkArc gives).
template <class Plot, class Circle, class Ellipse>
void SolidArcPixels(const Arc16& arc, Plot&& plot, Circle&& circle, Ellipse&& ellipse) {
    ZeroArcInfo info;
    const bool full = SetupZeroArc(arc, &info, true);
    if (full && arc.width == arc.height && !(arc.width & 1)) {
        // The even-width pixels on the axis, then the eight-way walk, then the finish at (w, h).
        plot(info.xorgo, info.yorg);
        plot(info.xorgo, info.yorgo);
        circle(info);
        const int x = info.w, y = info.h;
        plot(info.xorg + x, info.yorg + y);
        plot(info.xorgo - x, info.yorgo - y);
        return;
    }
    if (full) {
        ellipse(info);
        return;
    }
    WalkArc(
        arc, info, info.initialMask, [&](int, int x, int y) { plot(x, y); }, [] {}, false);
}

struct DashState {
    bool skipStart = false, haveStart = false, haveLast = false;
    int skipLast = 0;
    Point16 startPt{}, endPt{};
    int dashIndex = 0, dashOffset = 0, dashIndexInit = 0, dashOffsetInit = 0;
};

bool Same(Point16 a, Point16 b) { return a.x == b.x && a.y == b.y; }

// The pixels of a dashed arc in drawing order: ranges (first, end, step) over its quadrant lists.
struct DashRanges {
    int start[5], end[5], delta[5];
};

// The ranges that give a dashed arc's pixels in drawing order, over an index space in which
// quadrant q's pixels are indices first[q] to end[q] - 1 in walk order (first[q] - 1 free of
// them); startPt is where the walk passed the arc's first point. pointAt(index) gives a pixel's
// coordinates. Sets the dash state up for dealing the ranges; false when the arc has no pixels.
template <class PointAt>
bool DashRangesOf(const Arc16& arc, const ZeroArcInfo& info, DashState& ds, const int (&first)[4],
                  const int (&arcEnd)[4], int startPt, PointAt&& pointAt, DashRanges& ranges) {
    const int startseg = info.startAngle / Quadrant;
    int* const startPts = ranges.start;
    int* const endPts = ranges.end;
    int* const deltas = ranges.delta;
    for (int i = 0; i < 4; ++i) {
        const int seg = (startseg + i) & 3;
        if (seg & 1) {
            startPts[i] = first[seg];
            endPts[i] = arcEnd[seg];
            deltas[i] = 1;
        } else {
            startPts[i] = arcEnd[seg] - 1;
            endPts[i] = first[seg] - 1;
            deltas[i] = -1;
        }
    }
    startPts[4] = startPts[0];
    endPts[4] = startPt;
    startPts[0] = startPt;
    if (startseg & 1) {
        if (startPts[4] != endPts[4]) endPts[4]--;
        deltas[4] = 1;
    } else {
        if (startPts[0] > startPts[4]) startPts[0]--;
        if (startPts[4] < endPts[4]) endPts[4]--;
        deltas[4] = -1;
    }
    if (arc.angle2 < 0) {
        auto reverse = [&](int from, int to) {
            const int s = startPts[from], e = endPts[from], d = deltas[from];
            startPts[to] = e - d;
            endPts[to] = s - d;
            deltas[to] = -d;
        };
        const int s0 = startPts[0], e0 = endPts[0], d0 = deltas[0];
        reverse(4, 0);
        startPts[4] = e0 - d0;
        endPts[4] = s0 - d0;
        deltas[4] = -d0;
        const int s1 = startPts[1], e1 = endPts[1], d1 = deltas[1];
        reverse(3, 1);
        startPts[3] = e1 - d1;
        endPts[3] = s1 - d1;
        deltas[3] = -d1;
        const int s2 = startPts[2];
        startPts[2] = endPts[2] - deltas[2];
        endPts[2] = s2 - deltas[2];
        deltas[2] = -deltas[2];
    }
    int i = 0;
    while (i < 5 && startPts[i] == endPts[i]) ++i;
    if (i == 5) return false;
    const int firstPt = startPts[i];
    int j = 4;
    while (startPts[j] == endPts[j]) --j;
    const int lastPt = endPts[j] - deltas[j];
    if (ds.haveLast && Same(pointAt(firstPt), ds.endPt)) {
        startPts[i] += deltas[i];
    } else {
        ds.dashIndex = ds.dashIndexInit;
        ds.dashOffset = ds.dashOffsetInit;
    }
    if (!ds.skipStart && info.startAngle != info.endAngle) {
        ds.startPt = pointAt(firstPt);
        ds.haveStart = true;
    } else if (!ds.skipLast && ds.haveStart && lastPt != startPts[i] && Same(pointAt(lastPt), ds.startPt)) {
        endPts[j] = lastPt;
    }
    if (info.startAngle != info.endAngle) {
        ds.haveLast = true;
        ds.endPt = pointAt(lastPt);
    }
    return true;
}

// Walks a dashed arc into its quadrant lists (from quadBase in pts, maxPts entries each) and
// returns the ranges that give its pixels in drawing order (DashRangesOf).
bool ArcDashRanges(const Arc16& arc, DashState& ds, Point16* pts, int quadBase, int maxPts, DashRanges& ranges) {
    int first[4], arcEnd[4];
    for (int i = 0; i < 4; ++i) first[i] = arcEnd[i] = quadBase + i * maxPts;
    ZeroArcInfo info;
    SetupZeroArc(arc, &info, false);
    const ZeroArcInfo setup = info;
    const int startseg = info.startAngle / Quadrant;
    int startPt = arcEnd[startseg];
    auto plot = [&](int q, int x, int y) {
        if (arcEnd[q] < quadBase + (q + 1) * maxPts) pts[arcEnd[q]++] = Point16{int16_t(x), int16_t(y)};
    };
    WalkArc(
        arc, info, info.initialMask, plot, [&] { startPt = arcEnd[startseg]; }, false);
    return DashRangesOf(
        arc, setup, ds, first, arcEnd, startPt, [pts](int i) { return pts[i]; }, ranges);
}

// Deals the ranges' pixels out to the dashes in order, calling run(odd dash, first index, count,
// step between indices) once for each dash's share of a range, and moves the dash position on.
// The dashes all have lengths (DashList::Usable).
template <class Run>
void DealDashes(const DashList& dash, DashState& ds, const DashRanges& ranges, Run&& run) {
    int index = ds.dashIndex;
    int remaining = dash[index] - ds.dashOffset;
    for (int r = 0; r < 5; ++r) {
        const int delta = ranges.delta[r];
        int pt = ranges.start[r], left = (ranges.end[r] - pt) * delta;
        while (left > 0) {
            const int n = remaining < left ? remaining : left;
            run((index & 1) != 0, pt, n, delta);
            pt += n * delta;
            left -= n;
            remaining -= n;
            if (remaining == 0) {
                if (++index == dash.count) index = 0;
                remaining = dash[index];
            }
        }
    }
    ds.dashIndex = index;
    ds.dashOffset = dash[index] - remaining;
}

// Where the software layer writes the pixels of arcs that lie inside the clip itself.
struct DirectArcs {
    DrawableStorage storage;
    const SoftwareGCState* state;
    // Whether the arc's box lies inside the clip, so that its pixels can be written unclipped.
    bool Inside(DrawableHeader* drawable, GCRecord* gc, const Arc16& arc) const;
};

void DrawPoints(DrawableHeader* drawable, GCRecord* gc, Point16* pts, int n, std::vector<int32_t>& widths) {
    if (n <= 0) return;
    if (FillStyleOf(gc) == FillSolid) {
        if (gc->ops->polyPoint) gc->ops->polyPoint(drawable, gc, 0, n, pts);
        return;
    }
    if (int(widths.size()) < n) widths.resize(size_t(n), 1);
    if (TranslateOf(gc)) {
        for (int i = 0; i < n; ++i) {
            pts[i].x = int16_t(pts[i].x + drawable->x);
            pts[i].y = int16_t(pts[i].y + drawable->y);
        }
    }
    if (gc->ops->fillSpanList) gc->ops->fillSpanList(drawable, gc, n, pts, widths.data(), false);
}

}  // namespace

int ZeroArcPoints(const Arc16& arc, Point16* points, int capacity) {
    PointList out{points, 0, capacity};
    const auto put = [&](int x, int y) { out.Put(x, y); };
    SolidArcPixels(
        arc, put, [&](const ZeroArcInfo& info) { EvenCircle(info, out); },
        [&](ZeroArcInfo& info) {
            WalkArc(
                arc, info, info.initialMask, [&](int, int x, int y) { put(x, y); }, [] {}, true);
        });
    return out.count;
}

namespace {

// A zero-width arc's walk recorded once: each step's (x, y), and for each quadrant the steps
// whose pixel it draws (the pixels of WalkArc's quadrant lists, in the same order) as a few
// pieces of consecutive steps. Quadrant q's pixel of step (x, y) is, in arc coordinates,
// q0 (xorg + x, yorg + y), q1 (xorgo - x, yorg + y), q2 (xorgo - x, yorgo - y), q3 (xorg + x, yorgo - y).
struct ArcSteps {
    struct Step {
        int32_t x, y;
    };
    struct Piece {
        int32_t from, to;  // steps [from, to)
    };
    static constexpr int MaxPieces = 6;
    Step* steps = nullptr;
    int capacity = 0;  // of steps
    Piece pieces[4][MaxPieces];
    int pieceCount[4] = {0, 0, 0, 0};
    int pixels[4] = {0, 0, 0, 0};
    int startStep = 0;  // the step at which the walk passed the arc's first point
    bool overflow = false;

    void Add(int q, int from, int to) {
        if (from >= to) return;
        pixels[q] += to - from;
        int& n = pieceCount[q];
        if (n && pieces[q][n - 1].to == from) {
            pieces[q][n - 1].to = to;
        } else if (n == MaxPieces) {
            overflow = true;
        } else {
            pieces[q][n++] = Piece{from, to};
        }
    }
    int PixelsBefore(int q, int step) const {
        int sum = 0;
        for (int i = 0; i < pieceCount[q]; ++i) sum += std::max(0, std::min(step, pieces[q][i].to) - pieces[q][i].from);
        return sum;
    }
    // Calls chunk(first step, count) for the steps of quadrant q's pixels k, k + delta, ... (n of
    // them), split where its pieces end.
    template <class Chunk>
    void ForSteps(int q, int k, int n, int delta, Chunk&& chunk) const {
        int i = 0, before = 0;  // the piece holding pixel k, and the pixels before it
        for (; i + 1 < pieceCount[q] && k >= before + pieces[q][i].to - pieces[q][i].from; ++i)
            before += pieces[q][i].to - pieces[q][i].from;
        while (n > 0) {
            const Piece& p = pieces[q][i];
            const int at = k - before, m = std::min(n, delta > 0 ? p.to - p.from - at : at + 1);
            chunk(p.from + at, m);
            n -= m;
            k += m * delta;
            if (n == 0) break;
            if (delta > 0) {
                before += p.to - p.from;
                ++i;
            } else {
                --i;
                before -= pieces[q][i].to - pieces[q][i].from;
            }
        }
    }
};

// Records WalkArc's walk (without full) into r; false when the walk does not fit r's steps or
// the masks cut a quadrant into more pieces than r holds.
bool RecordArc(const Arc16& arc, ZeroArcInfo info, ArcSteps& r) {
    Walk w(info);
    ArcSteps::Step* const steps = r.steps;
    int mask = info.initialMask, pos = 0, runStart = 0;
    // The steps since the mask last changed go to the quadrants it holds.
    const auto flush = [&] {
        if (pos > runStart)
            for (int q = 0; q < 4; ++q)
                if (mask & (1 << q)) r.Add(q, runStart, pos);
        runStart = pos;
    };
    const auto setMask = [&](int m) {
        if (m == mask) return;
        flush();
        mask = m;
    };
    if (!(arc.width & 1)) {
        // The pixels on the axis: quadrants 1 and 3 at (0, 0) (xorgo == xorg).
        steps[pos++] = ArcSteps::Step{0, 0};
        if (mask & 2) r.Add(1, 0, 1);
        if (mask & 8) r.Add(3, 0, 1);
        runStart = pos;
    }
    if (!info.end.x || !info.end.y) {
        setMask(info.end.mask);
        info.end = info.altend;
    }
    while (w.y < info.h || w.x < info.w) {
        w.OctantShift(info.h);
        if (w.x == info.firstx || w.y == info.firsty) r.startStep = pos;
        if (w.x == info.start.x || w.y == info.start.y) {
            setMask(info.start.mask);
            info.start = info.altstart;
        }
        if (pos + 1 >= r.capacity) return false;  // the last step needs room too
        steps[pos++] = ArcSteps::Step{w.x, w.y};
        if (w.x == info.end.x || w.y == info.end.y) {
            setMask(info.end.mask);
            info.end = info.altend;
        }
        w.Step();
    }
    if (w.x == info.firstx || w.y == info.firsty) r.startStep = pos;
    if (w.x == info.start.x || w.y == info.start.y) setMask(info.start.mask);
    flush();
    steps[pos] = ArcSteps::Step{w.x, w.y};
    if (mask & 1) r.Add(0, pos, pos + 1);
    if (mask & 4) r.Add(2, pos, pos + 1);
    if (arc.height & 1) {
        if (mask & 2) r.Add(1, pos, pos + 1);
        if (mask & 8) r.Add(3, pos, pos + 1);
    }
    return !r.overflow;
}

// A dash list's whole cycle, a position a pixel: the index of the dash at each position, where
// each dash starts (and the cycle's length after the last), and from each position the next 64
// positions as bits, set where the dash is even. Built for short cycles only.
struct DashCycle {
    static constexpr int MaxLength = 256;
    std::vector<uint16_t> dashAt;
    std::vector<int> startOf;
    std::vector<uint64_t> evenFrom;
    // False for a cycle longer than MaxLength.
    bool Build(const DashList& dash) {
        const int cycle = dash.Cycle();
        if (cycle > MaxLength) return false;
        dashAt.clear();
        startOf.clear();
        for (int i = 0; i < dash.count; ++i) {
            startOf.push_back(int(dashAt.size()));
            dashAt.insert(dashAt.end(), size_t(dash[i]), uint16_t(i));
        }
        startOf.push_back(cycle);
        evenFrom.assign(size_t(cycle), 0);
        const auto even = [&](int at) { return uint64_t(!(dashAt[size_t(at % cycle)] & 1)); };
        for (int j = 0; j < 64; ++j) evenFrom[0] |= even(j) << j;
        for (int at = 1; at < cycle; ++at)
            evenFrom[size_t(at)] = (evenFrom[size_t(at) - 1] >> 1) | (even(at + 63) << 63);
        return true;
    }
    int Length() const { return int(dashAt.size()); }
};

// count pixels of one quadrant (signs SX, SY from corner) from steps s, s + delta, ..., from
// *position on (one position a pixel): those in dashes of parity odd written through pen, 64
// positions at a time by the bits of their dashes (a branch a pixel or a run a dash mispredicted
// at the dash ends).
template <int SX, int SY, typename P, class Pen>
void PutDashedSteps(const Pen& pen, P* corner, ptrdiff_t row, const ArcSteps::Step* s, int count, int delta,
                    const DashCycle& dashes, int odd, int* position) {
    const uint64_t flip = odd ? ~uint64_t(0) : 0;
    const int cycle = dashes.Length();
    int at = *position;
    while (count > 0) {
        const int k = std::min(count, 64);
        uint64_t bits = dashes.evenFrom[size_t(at)] ^ flip;
        if (k < 64) bits &= (uint64_t(1) << k) - 1;
        while (bits) {
            const int j = __builtin_ctzll(bits);
            bits &= bits - 1;
            const ArcSteps::Step& t = s[delta > 0 ? j : -j];
            pen.Put(corner + SY * t.y * row + SX * t.x);
        }
        s += k * delta;
        count -= k;
        at = (at + k) % cycle;
    }
    *position = at;
}

// A dashed arc inside the clip written straight into the pixmap: one walk records its steps, and
// its pixels are written from them in drawing order, each through the pen of the dash at its
// position: the even dashes' pixels first, then (double dashes) the odd ones', as DealDashes
// gives them from the quadrant lists. steps is scratch. False, with nothing written and the dash
// state as it was, where the walk does not fit the record.
bool WriteDashedArc(const DirectArcs& direct, DrawableHeader* drawable, GCRecord* gc, const DashCycle& dashes,
                    DashState& ds, const Arc16& arc, std::vector<ArcSteps::Step>& steps) {
    ZeroArcInfo info;
    SetupZeroArc(arc, &info, false);
    // A step moves x or y on; x runs to about half the width, y to half the height.
    steps.resize(size_t(arc.width) + arc.height + 4);
    ArcSteps r;
    r.steps = steps.data();
    r.capacity = int(steps.size());
    if (!RecordArc(arc, info, r)) return false;
    const int most = std::max(std::max(r.pixels[0], r.pixels[1]), std::max(r.pixels[2], r.pixels[3])) + 2;
    int shift = 0;
    while ((1 << shift) < most) ++shift;
    const int stride = 1 << shift;
    int first[4], arcEnd[4];
    for (int q = 0; q < 4; ++q) {
        first[q] = q * stride;
        arcEnd[q] = first[q] + r.pixels[q];
    }
    const int xorg = info.xorg, yorg = info.yorg, xorgo = info.xorgo, yorgo = info.yorgo;
    const auto pointAt = [&](int index) {
        const int q = index >> shift;
        Point16 p{};
        r.ForSteps(q, index & (stride - 1), 1, 1, [&](int step, int) {
            const ArcSteps::Step s = r.steps[step];
            const int x = q == 0 || q == 3 ? xorg + s.x : xorgo - s.x, y = q < 2 ? yorg + s.y : yorgo - s.y;
            p = Point16{int16_t(x), int16_t(y)};
        });
        return p;
    };
    const int startseg = info.startAngle / Quadrant;
    DashRanges ranges;
    if (!DashRangesOf(arc, info, ds, first, arcEnd, startseg * stride + r.PixelsBefore(startseg, r.startStep), pointAt,
                      ranges))
        return true;
    const int cycle = dashes.Length(), start = dashes.startOf[size_t(ds.dashIndex)] + ds.dashOffset;
    const uint16_t* const dashAt = dashes.dashAt.data();
    const bool both = LineStyleOf(gc) == LineDoubleDash;
    const SoftwareGCState* s = direct.state;
    int total = 0;
    for (int i = 0; i < 5; ++i) total += (ranges.end[i] - ranges.start[i]) * ranges.delta[i];
    for (int pass = 0; pass < (both ? 2 : 1); ++pass) {
        const int odd = pass;
        WithSolidPen(direct.storage, odd ? s->bgAnd : s->fgAnd, odd ? s->bgXor : s->fgXor, [&](const auto& pen) {
            using P = typename std::decay_t<decltype(pen)>::Pixel;
            P* const origin = PixelAt<P>(direct.storage, drawable->x, drawable->y);
            const ptrdiff_t row = ptrdiff_t(direct.storage.stride) * ptrdiff_t(sizeof(uint32_t) / sizeof(P));
            P* const corner[4] = {origin + yorg * row + xorg, origin + yorg * row + xorgo, origin + yorgo * row + xorgo,
                                  origin + yorgo * row + xorg};
            const ArcSteps::Step* const at = r.steps;
            int position = start;
            for (int i = 0; i < 5; ++i) {
                const int delta = ranges.delta[i], n = (ranges.end[i] - ranges.start[i]) * delta;
                if (n <= 0) continue;
                const int q = ranges.start[i] >> shift;
                r.ForSteps(q, ranges.start[i] & (stride - 1), n, delta, [&](int step, int m) {
                    switch (q) {
                        case 0:
                            PutDashedSteps<1, 1>(pen, corner[0], row, at + step, m, delta, dashes, odd, &position);
                            break;
                        case 1:
                            PutDashedSteps<-1, 1>(pen, corner[1], row, at + step, m, delta, dashes, odd, &position);
                            break;
                        case 2:
                            PutDashedSteps<-1, -1>(pen, corner[2], row, at + step, m, delta, dashes, odd, &position);
                            break;
                        default:
                            PutDashedSteps<1, -1>(pen, corner[3], row, at + step, m, delta, dashes, odd, &position);
                            break;
                    }
                });
            }
        });
    }
    const int end = (start + total) % cycle;
    ds.dashIndex = dashAt[end];
    ds.dashOffset = end - dashes.startOf[size_t(ds.dashIndex)];
    return true;
}

// polyArc for line width 0; with direct, dashed arcs inside the clip are written straight into
// the pixmap instead of being drawn as points. It may run out of memory (DrawZeroArcList).
void ZeroArcList(DrawableHeader* drawable, GCRecord* gc, int count, const Arc16* arcs, const DirectArcs* direct) {
    int maxPts = 0;
    for (int i = 0; i < count; ++i) {
        const Arc16& arc = arcs[i];
        if (!CanZeroArc(arc)) {
            DrawWideArcs(drawable, gc, 1, &arc);
            continue;
        }
        const int n = arc.width > arc.height ? arc.width + (arc.height >> 1) : arc.height + (arc.width >> 1);
        maxPts = std::max(maxPts, n);
    }
    if (!maxPts) return;
    // A dash list without lengths draws the arcs solid.
    const bool dashed = LineStyleOf(gc) != LineSolid && DashList(gc).Usable();
    int numPts = (maxPts + 2) << 2;
    DashState ds;
    if (dashed) {
        numPts <<= 1;
        StepDash(int(gc->dashOffset), &ds.dashIndexInit, DashList(gc), &ds.dashOffsetInit);
    }
    std::vector<Point16> points;
    std::vector<int32_t> widths;
    std::vector<ArcSteps::Step> steps;
    DashCycle cycle;
    const bool cycleBuilt = dashed && direct && cycle.Build(DashList(gc));
    try {
        points.resize(size_t(numPts));
    } catch (...) {
        return;
    }
    const uint32_t fgPixel = gc->foreground;
    for (int i = 0; i < count; ++i) {
        const Arc16& arc = arcs[i];
        if (!CanZeroArc(arc)) continue;
        if (!dashed) {
            const int n = ZeroArcPoints(arc, points.data(), numPts);
            DrawPoints(drawable, gc, points.data(), n, widths);
            continue;
        }
        const int half = numPts >> 1;
        int evenEnd = 0, oddEnd = half - 1;
        ds.skipLast = count - 1 - i;
        if (direct && cycleBuilt && direct->Inside(drawable, gc, arc) &&
            WriteDashedArc(*direct, drawable, gc, cycle, ds, arc, steps)) {
            ds.skipStart = true;
            continue;
        }
        DashRanges ranges;
        const bool any = ArcDashRanges(arc, ds, points.data(), half, maxPts + 2, ranges);
        ds.skipStart = true;
        if (!any) continue;
        Point16* pts = points.data();
        DealDashes(DashList(gc), ds, ranges, [&](bool odd, int pt, int n, int delta) {
            for (const Point16* p = pts + pt; n > 0; --n, p += delta) {
                if (odd) {
                    if (oddEnd > -1) pts[oddEnd--] = *p;
                } else {
                    if (evenEnd < half - 1) pts[evenEnd++] = *p;
                }
            }
        });
        // Even points first; the odd ones fill the same half from its end, apart from them.
        DrawPoints(drawable, gc, points.data(), evenEnd, widths);
        if (LineStyleOf(gc) != LineDoubleDash) continue;
        const int fill = FillStyleOf(gc);
        const bool recolour = fill == FillSolid || fill == FillStippled;
        if (recolour) SwitchForeground(drawable, gc, gc->background);
        DrawPoints(drawable, gc, points.data() + oddEnd + 1, half - oddEnd - 1, widths);
        if (recolour) SwitchForeground(drawable, gc, fgPixel);
    }
}

// ZeroArcList; memory running out ends it quietly, what was drawn staying and the GC's foreground
// given back.
void DrawZeroArcList(DrawableHeader* drawable, GCRecord* gc, int count, const Arc16* arcs, const DirectArcs* direct) {
    DrawUnlessMemoryRunsOut(drawable, gc, [&] { ZeroArcList(drawable, gc, count, arcs, direct); });
}

}  // namespace

void DrawZeroArcs(DrawableHeader* drawable, GCRecord* gc, int count, const Arc16* arcs) {
    DrawZeroArcList(drawable, gc, count, arcs, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The software layer's polyArc

namespace {

// The full even circle's eight-way walk written through row pointers (the pixels of
// EvenCircleWalk); origin is the arc coordinates' (0, 0), row the pixels per row.
template <typename P, class Pen>
void EvenCircleRows(const ZeroArcInfo& info, P* origin, ptrdiff_t row, const Pen pen) {
    Walk w(info);
    const int h = info.h;
    P* const top = origin + ptrdiff_t(info.yorg) * row + info.xorg;
    P* const bottom = origin + ptrdiff_t(info.yorgo) * row + info.xorg;
    P* const middle = top + ptrdiff_t(h) * row;
    // Rows yorg + y, yorgo - y, yorg + h - x and yorg + h + x, moved as the walk moves.
    P* upper = top + w.y * row;
    P* lower = bottom - w.y * row;
    P* above = middle - w.x * row;
    P* below = middle + w.x * row;
    for (;;) {
        pen.Put(upper + w.x);
        pen.Put(upper - w.x);
        pen.Put(lower - w.x);
        pen.Put(lower + w.x);
        if (w.a < 0) break;
        const int side = h - w.y;
        pen.Put(above + side);
        pen.Put(above - side);
        pen.Put(below - side);
        pen.Put(below + side);
        const int y = w.y;
        w.CircleStep();  // x moves by one, y by one or none
        above -= row;
        below += row;
        if (w.y != y) {
            upper += row;
            lower -= row;
        }
    }
}

// A full ellipse's walk (the pixels of WalkArc without masks) written through row pointers.
template <typename P, class Pen>
void FullEllipseRows(const Arc16& arc, const ZeroArcInfo& info, P* origin, ptrdiff_t row, const Pen pen) {
    P* const top = origin + ptrdiff_t(info.yorg) * row;
    P* const bottom = origin + ptrdiff_t(info.yorgo) * row;
    if (!(arc.width & 1)) {
        pen.Put(top + info.xorgo);
        pen.Put(bottom + info.xorgo);
    }
    Walk w(info);
    // Rows yorg + y and yorgo - y from xorg, moved as the walk moves (y by one step at most); the
    // left quadrants' column is xorgo - x. Locals, not the info record: the pixel stores may alias
    // it, which made every store reload its fields.
    const int h = info.h, halfWidth = info.w, odd = info.xorgo - info.xorg;
    P* upper = top + ptrdiff_t(w.y) * row + info.xorg;
    P* lower = bottom - ptrdiff_t(w.y) * row + info.xorg;
    while (w.y < h || w.x < halfWidth) {
        w.OctantShift(h);
        const int back = odd - w.x;
        pen.Put(upper + w.x);
        pen.Put(upper + back);
        pen.Put(lower + back);
        pen.Put(lower + w.x);
        const int y = w.y;
        w.Step();
        if (w.y != y) {
            upper += row;
            lower -= row;
        }
    }
    pen.Put(upper + w.x);
    pen.Put(lower + (odd - w.x));
    if (arc.height & 1) {
        pen.Put(upper + (odd - w.x));
        pen.Put(lower + w.x);
    }
}

// The pixels of the machine-independent walk, written directly; a repeated last group of an even
// circle is written again rather than dropped. (dx, dy) is the drawable's origin.
void ArcFast(const DrawableStorage& st, const SoftwareGCState* s, int dx, int dy, const Arc16& arc) {
    WithSolidPen(st, s->fgAnd, s->fgXor, [&](const auto& pen) {
        using P = typename std::decay_t<decltype(pen)>::Pixel;
        // Locals, not the storage record: the pixel stores may alias its fields.
        P* const origin = PixelAt<P>(st, dx, dy);
        const ptrdiff_t row = ptrdiff_t(st.stride) * ptrdiff_t(sizeof(uint32_t) / sizeof(P));
        const auto plot = [pen, origin, row](int x, int y) { pen.Put(origin + y * row + x); };
        SolidArcPixels(
            arc, plot, [&](const ZeroArcInfo& info) { EvenCircleRows(info, origin, row, pen); },
            [&](const ZeroArcInfo& info) { FullEllipseRows(arc, info, origin, row, pen); });
    });
}

}  // namespace

bool DirectArcs::Inside(DrawableHeader* drawable, GCRecord* gc, const Arc16& arc) const {
    if (!CanZeroArc(arc) || !gc->compositeClip) return false;
    const int16_t x1 = int16_t(arc.x + drawable->x), y1 = int16_t(arc.y + drawable->y);
    const int x2 = x1 + arc.width + 1, y2 = y1 + arc.height + 1;
    if (x2 > 32767 || y2 > 32767) return false;
    return RegionContainsRect(gc->compositeClip, Box{x1, y1, int16_t(x2), int16_t(y2)}) == PIXMAN_REGION_IN;
}

void SoftwarePolyArc(DrawableHeader* drawable, GCRecord* gc, int count, const Arc16* arcs) {
    if (gc->lineWidth != 0) {
        DrawWideArcs(drawable, gc, count, arcs);
        return;
    }
    const int bpp = drawable->bitsPerPixel;
    DirectArcs direct{};
    direct.state = SoftwareState(gc);
    const bool writable = FillStyleOf(gc) == FillSolid && (bpp == 8 || bpp == 16 || bpp == 32) && direct.state &&
                          LookupDrawableStorage(drawable, &direct.storage);
    if (LineStyleOf(gc) != LineSolid || !writable) {
        DrawZeroArcList(drawable, gc, count, arcs, writable ? &direct : nullptr);
        return;
    }
    for (int i = 0; i < count; ++i) {
        const Arc16& arc = arcs[i];
        if (direct.Inside(drawable, gc, arc))
            ArcFast(direct.storage, direct.state, drawable->x, drawable->y, arc);
        else
            DrawZeroArcs(drawable, gc, 1, &arc);
    }
}

}  // namespace kvlc::xserver
