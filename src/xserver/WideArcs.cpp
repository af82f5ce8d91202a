// Wide arcs: span tables of the ring, quadrant sweeps clipped by the end faces, and the driver
// that cuts arcs into dashes and adds caps and joins.
#include "xserver/Arcs.h"

#include "xserver/Pixmap.h"
#include "xserver/Polygons.h"
#include "xserver/Screen.h"
#include "xserver/WideLines.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace kvlc::xserver {

namespace {

// Angles are in 64ths of a degree, counted counterclockwise: a full turn is 360 * 64 = 23040 and a
// quarter turn 5760, the unit used throughout for cutting arcs into quadrants.
constexpr int FullCircle = 23040;
// Tolerance for real-valued comparisons: heights at the very top of the ellipse, arc ends that
// count as touching, and polygon vertices that lie on a pixel row.
constexpr double Epsilon = 0.000001;
constexpr double RadToDeg = 57.29577951308232;

// ---------------------------------------------------------------------------------------------
// Degree trigonometry

double CosDegrees(double a) {
    // Quarter turns come from a table so they are exactly 0, 1 or -1, where std::cos would leave a
    // rounding residue. The double modulo keeps the index valid for negative angles: a = -90 gives
    // q = -1 and i = ((-1 % 4) + 4) % 4 = 3, so the result is 0.
    const double q = a / 90.0;
    if (q == std::floor(q)) {
        const int i = ((int64_t(q) % 4) + 4) % 4;
        static const double c[4] = {1, 0, -1, 0};
        return c[i];
    }
    return std::cos(a * M_PI / 180.0);
}

double SinDegrees(double a) {
    // Works as CosDegrees does: a = 270 gives q = 3 and exactly -1, and a = -90 reaches the same
    // table slot.
    const double q = a / 90.0;
    if (q == std::floor(q)) {
        const int i = ((int64_t(q) % 4) + 4) % 4;
        static const double s[4] = {0, 1, 0, -1};
        return s[i];
    }
    return std::sin(a * M_PI / 180.0);
}

// The axes and diagonals return exact angles. The range is mixed: the diagonals below the axis
// give 225 and 315, while other directions there come from std::atan2 as negative values. Callers
// therefore have to normalise differences themselves, as DrawArcCap and DrawArcJoin do.
double Atan2Degrees(double dy, double dx) {
    if (dy == 0) return dx >= 0 ? 0 : 180;
    if (dx == 0) return dy > 0 ? 90 : -90;
    if (std::fabs(dy) == std::fabs(dx)) {
        if (dy > 0) return dx > 0 ? 45 : 135;
        return dx > 0 ? 315 : 225;
    }
    return std::atan2(dy, dx) * RadToDeg;
}

// Exact at just 0 and 90, which is enough here: the angles passed in have already been folded into
// the first quadrant by DrawArcQuadrants.
double SinD(double a) { return a == 0 ? 0 : a == 90 ? 1 : std::sin(a * M_PI / 180.0); }
double CosD(double a) { return a == 0 ? 1 : a == 90 ? 0 : std::cos(a * M_PI / 180.0); }

// ---------------------------------------------------------------------------------------------
// Span tables

struct WideArcSpan {
    // One row of the ring, relative to the centre column. In a two-piece row, lx and lw are the
    // start and width of the left piece, rx and rw those of the right one. In a one-piece row lx
    // and lw cover the whole row, and rx and rw instead tell how far the inner edge has crossed
    // over the centre; a sum of zero means that it has not.
    int16_t lx, lw, rx, rw;
};

// Rows run from the top of the ring to the centre: an optional one-pixel top row, count1 one-piece
// rows, count2 two-piece rows, then an optional centre row. The counts leave out the top and
// centre rows, so readers must step over those entries themselves. The first row after the top row
// lies k rows from the centre. The lower half is the mirror image and is not stored.
struct WideArcSpanTable {
    std::vector<WideArcSpan> spans;
    int32_t count1 = 0, count2 = 0, k = 0;
    bool top = false, bot = false, hole = false;
};

// The integer row walk of a filled circle of diameter s.
struct RowWalk {
    // Here x is the half width reached so far, y the number of rows left, and e the error term
    // that decides when x grows; xk and yk are its running increments, changed by xm and ym. No
    // square roots are taken, so the inner and outer walks stay in step exactly.
    int32_t x, y, e, xk, xm, yk, ym, dx, slw;
    void Setup(int s, int dy) {
        dx = 1 - dy;
        x = 0;
        y = s >> 1;
        yk = y << 3;
        xm = ym = 8;
        // With an odd height the centre lies between two pixel rows, so the walk samples half a
        // pixel off and needs different starting terms. With an even height there is one more row,
        // the centre row itself. For s = 4 and dy = 0, y starts at 3 and the rows come out 1, 3
        // and 4 pixels wide.
        if (dy) {
            xk = 0;
            e = (s & 1) ? -1 : -(y << 2) - 2;
        } else {
            ++y;
            yk += 4;
            xk = -4;
            e = (s & 1) ? -(y << 2) - 3 : -(y << 3);
        }
        slw = 0;
    }
    void Step() {
        e += yk;
        while (e >= 0) {
            ++x;
            xk -= xm;
            e += xk;
        }
        --y;
        yk -= ym;
        slw = (x << 1) + dx;
        // e equals xk when the last step started from exactly 0, which means the boundary runs
        // through a pixel centre. The right-hand pixel is then dropped, so the span is half-open:
        // in the s = 4 example the centre row has x = 2, and its width falls from 5 to 4. A
        // one-pixel row is kept.
        if (e == xk && slw > 1) --slw;
    }
};

void ComputeCircleSpans(int lw, const Arc16& arc, WideArcSpanTable& t) {
    size_t n = 0;
    auto next = [&]() -> WideArcSpan& {
        if (n >= t.spans.size()) t.spans.resize(n + 1);
        return t.spans[n++];
    };
    // With top set, the walk's first row is the one-pixel top row.
    int inner = -lw;
    // The ring lies between two circles of diameters width + lw and width - lw. Both walks use the
    // same dy, so the outer one has exactly lw more rows, and inner counts those rows up from -lw.
    // When the line is as wide as the circle there is no inner walk, and inner is set so that it
    // never rises above 0.
    const int dy = arc.height & 1;
    RowWalk out;
    out.Setup(arc.width + lw, dy);
    const int inslw = arc.width - lw;
    RowWalk in{};
    if (inslw > 0) {
        t.hole = t.top;
        in.Setup(inslw, dy);
    } else {
        t.hole = false;
        inner = -out.y;
    }
    // For width and height 10 and lw 2 the outer walk has 7 rows and inner is -2. The top row is
    // taken off, so count1 is 1; count2 is 5, and the centre row below reduces it to 4. Top, 1, 4
    // and centre add up to the 7 rows.
    t.count1 = -inner - (t.top ? 1 : 0);
    t.count2 = out.y + inner;
    while (out.y) {
        out.Step();
        WideArcSpan& s = next();
        // Past the solid rows, the left piece runs from the outer to the inner circle's left edge.
        // The right piece starts where the inner span ends and finishes where the outer span ends,
        // so both half-open ends stay consistent.
        s.lx = int16_t(dy - out.x);
        if (++inner <= 0) {
            s.lw = int16_t(out.slw);
            s.rx = 0;
            s.rw = int16_t(s.lx + out.slw);
        } else {
            in.Step();
            s.lw = int16_t(out.x - in.x);
            s.rx = int16_t(dy - in.x + in.slw);
            s.rw = int16_t(in.x - out.x + out.slw - in.slw);
        }
    }
    // The centre row is shared by both halves, so it leaves the counts and is handled on its own.
    if (t.bot && n > 0) {
        if (t.count2) {
            t.count2--;
        } else {
            // A one-piece centre row must not keep the right extent stored during the walk,
            // because FillWideEllipse would paint it as a second piece. It holds 0, or a negative
            // crossing when the line is wider than the circle: lw 14 and height 10 give -2 in both
            // rx and rw.
            WideArcSpan& last = t.spans[n - 1];
            if (lw > arc.height)
                last.rx = last.rw = int16_t(-((lw - arc.height) >> 1));
            else
                last.rw = 0;
            t.count1--;
        }
    }
}

// The quartic of the ring's boundaries on the row at height K.
struct Quartic {
    // The quartic splits into two quadratics in y, the height of a point on the ellipse: y*y - (K
    // - A)*y + (Z + T) = 0 and y*y - (K + A)*y + (Z - T) = 0. flip tells which root belongs to the
    // inner edge: 2 the first quadratic's root, 1 the lower root of the second, 0 neither, so that
    // both describe the outer edge.
    double Z, A, T;
    int flip;
};

Quartic SolveRow(double K, double Vk, double Nk, double Fk) {
    Quartic q{};
    // Vk, Nk and Fk depend on the shape alone and are worked out by the caller; just K changes
    // from row to row. N and t are the coefficients of the resolvent cubic, whose real root
    // becomes Z.
    const double N = (K * K + Nk) / 6.0;
    const double Nc = N * N * N;
    const double Vr = Vk * K;
    const double t = Nc + Vr * Vr;
    double d = Nc + t;
    // The cubic's discriminant is Vr * Vr * d, so the sign of d alone chooses the method. A
    // negative value means three real roots, taken with the arccosine form; b and d change sign
    // together so that the wanted root is picked.
    if (d < 0.0) {
        d = Nc;
        double b = N;
        if ((b < 0.0) == (t < 0.0)) {
            b = -b;
            d = -d;
        }
        q.Z = N - 2.0 * b * std::cos(std::acos(-t / d) / 3.0);
        q.flip = ((q.Z < 0.0) == (Vr < 0.0)) ? 2 : 1;
    } else {
        // With a single real root the cube root form applies, and sqrt(d) times Vr is the root of
        // the discriminant found above.
        d = Vr * std::sqrt(d);
        q.Z = N + std::cbrt(t + d) + std::cbrt(t - d);
        q.flip = 0;
    }
    q.A = std::sqrt((q.Z + q.Z) - Nk);
    q.T = (Fk - q.Z) * K / q.A;
    return q;
}

void SetEntry(WideArcSpan& s, double xo, double outx, double inx, bool* twoPieces) {
    // Turns real edges into pixel columns. With xo = 0, outx = 8 and inx = 5 the entry is lx -8,
    // lw 3, rx 5, rw 3. With inx = -3 the row is one piece, lx -8 and lw 16, and rx = rw = -3
    // records the crossing that TailRow reads later.
    s.lx = int16_t(ICeil(xo - outx));
    if (inx <= 0.0) {
        *twoPieces = false;
        s.lw = int16_t(ICeil(xo + outx) - s.lx);
        s.rx = int16_t(ICeil(xo + inx));
        s.rw = int16_t(-ICeil(xo - inx));
    } else {
        *twoPieces = true;
        s.lw = int16_t(ICeil(xo - inx) - s.lx);
        s.rx = int16_t(ICeil(xo + inx));
        s.rw = int16_t(ICeil(xo + outx) - s.rx);
    }
}

void ComputeEllipseSpans(int lw, const Arc16& arc, WideArcSpanTable& t) {
    const double W = arc.width / 2.0, H = arc.height / 2.0, R = lw / 2.0;
    const double R2 = R * R, Hs = H * H, WH = W * W - Hs;
    const double Vk = (W * R * Hs) / (WH + WH);
    const double Hf = Hs * Hs;
    const double Nk = (Hf - (W * R) * (W * R)) / WH;
    const double Fk = Hf / WH;
    // Rounding can put a root slightly above the ellipse's top. Roots below hepp are accepted and
    // those above hepm are set to H, which keeps the square root in xOf from seeing a negative
    // value.
    const double hepp = H + Epsilon, hepm = H - Epsilon;
    const double xo = (arc.width & 1) ? 0.5 : 0.0;
    size_t n = 0;
    auto next = [&]() -> WideArcSpan& {
        if (n >= t.spans.size()) t.spans.resize(n + 1);
        return t.spans[n++];
    };
    // The single pixel above the first regular row, stored ahead of it; neither counter includes
    // it.
    if (t.top) next() = WideArcSpan{0, 1, 0, 0};
    t.count1 = t.count2 = 0;
    t.hole = t.top && int(arc.height) * lw <= int(arc.width) * int(arc.width) && lw < int(arc.height);
    auto xOf = [&](double y) { return W * std::sqrt(1 - (y * y) / Hs); };
    // Declared outside the loop: a row that yields no outer root keeps the outer edge of the row
    // above, while inx starts again at 0 for each row.
    double outx = 0;
    // K is the height of a pixel row above the centre. A pen of radius R centred on the ellipse at
    // height y covers that row out to xOf(y) plus or minus sqrt(R2 - (K - y)^2); the quartic gives
    // the heights at which these ends are extreme, and those are the ring's edges. The centre row,
    // K = 0, is left to the code after the loop.
    for (double K = H + ((lw - 1) >> 1); K > 0.0; K -= 1.0) {
        const Quartic q = SolveRow(K, Vk, Nk, Fk);
        auto sOf = [&](double y) {
            const double v = R2 - (K - y) * (K - y);
            return v >= 0 ? std::sqrt(v) : 0.0;
        };
        double inx = 0.0;
        bool solution = false;
        double b = -q.A + K;
        double d = b * b - 4 * (q.Z + q.T);
        if (d >= 0) {
            double y = (b + std::sqrt(d)) / 2;
            if (y >= 0.0 && y < hepp) {
                solution = true;
                if (y > hepm) y = H;
                if (q.flip == 2)
                    inx = xOf(y) - sOf(y);
                else
                    outx = xOf(y) + sOf(y);
            }
        }
        b = q.A + K;
        d = b * b - 4 * (q.Z - q.T);
        // If neither quadratic has a real root, the second is taken to be just touching, with a
        // double root. Otherwise a small rounding error would leave the row without edges.
        if (d < 0 && !solution) d = 0.0;
        if (d >= 0) {
            d = std::sqrt(d);
            double y = (b + d) / 2;
            if (y < hepp) {
                if (y > hepm) y = H;
                const double v = R2 - (K - y) * (K - y);
                // When the root lies too far away for the pen to reach this row, the ellipse
                // itself serves as the inner edge rather than the root of a negative number.
                inx = v < 0 ? xOf(y) : xOf(y) - std::sqrt(v);
            }
            y = (b - d) / 2;
            if (y >= 0.0) {
                if (y > hepm) y = H;
                if (q.flip == 1)
                    inx = xOf(y) - sOf(y);
                else
                    outx = xOf(y) + sOf(y);
            }
        }
        bool two;
        SetEntry(next(), xo, outx, inx, &two);
        if (two)
            t.count2++;
        else
            t.count1++;
    }
    if (t.bot) {
        // At K = 0 the edges have closed forms. The outer one is W + R. The inner one is normally
        // W - R, but for a strongly curved end another point of the ellipse can reach closer to
        // the centre, hence the minimum; when R lies between H and W the hole is closed and inx is
        // 0.
        const double ox = W + R;
        double inx;
        if (R >= H && R <= W)
            inx = 0.0;
        else if (Nk < 0.0 && -Nk < Hs)
            inx = std::min(W * std::sqrt(1 + Nk / Hs) - std::sqrt(R2 + Nk), W - R);
        else
            inx = W - R;
        bool two;
        SetEntry(next(), xo, ox, inx, &two);
    }
    if (t.hole && size_t(t.count1) < n) {
        // Rewrites the last one-piece row as two pieces that leave out the centre column: lx = -6
        // becomes columns -6 to -1 and 1 to 6. The upper half shows that gap, while the lower half
        // has its pixel painted separately by whoever checks hole.
        WideArcSpan& s = t.spans[size_t(t.count1)];
        s.lw = int16_t(-s.lx);
        s.rx = 1;
        s.rw = s.lw;
        t.count1--;
        t.count2++;
    }
}

bool BuildWideArcSpanTable(int lw, const Arc16& arc, WideArcSpanTable& t) {
    if (lw <= 0) lw = 1;
    // Height 10 and lw 4 give k = 5 + 1 = 6. The table is sized for rows k down to 0 plus the top
    // row, which is the k + 2 below.
    t.k = (arc.height >> 1) + ((lw - 1) >> 1);
    try {
        t.spans.assign(size_t(t.k) + 2, WideArcSpan{});
    } catch (...) {
        return false;
    }
    // With an even line width and an even arc width the ring's highest point falls on a pixel,
    // which gives the one-pixel top row. An even height means that a pixel row runs through the
    // centre, shared by the two halves.
    t.top = !(lw & 1) && !(arc.width & 1);
    t.bot = !(arc.height & 1);
    if (arc.width == arc.height)
        ComputeCircleSpans(lw, arc, t);
    else
        ComputeEllipseSpans(lw, arc, t);
    return true;
}

// The span tables of one request's arcs by size: every dash of an arc walks the same table, so
// it is built once, and only when a visible row needs it.
class SpanTableCache {
public:
    const WideArcSpanTable* Get(int lw, const Arc16& arc) {
        // Widths of 0 and below are mapped to 1 before the lookup, as BuildWideArcSpanTable does,
        // so they find the same entry. This also keeps the initial key of -1 from matching.
        if (lw <= 0) lw = 1;
        for (Entry& e : entries_)
            if (e.lw == lw && e.width == arc.width && e.height == arc.height) return e.ok ? &e.table : nullptr;
        // The four entries are replaced in turn, so a returned pointer stays good until its slot
        // comes round again; use it before asking for further sizes. A failed build is remembered
        // as well and answers null without another try.
        Entry& e = entries_[next_];
        next_ = (next_ + 1) % int(std::size(entries_));
        e.lw = lw;
        e.width = arc.width;
        e.height = arc.height;
        e.ok = BuildWideArcSpanTable(lw, arc, e.table);
        return e.ok ? &e.table : nullptr;
    }

private:
    struct Entry {
        int lw = -1, width = -1, height = -1;
        bool ok = false;
        WideArcSpanTable table;
    };
    Entry entries_[4];
    int next_ = 0;
};

void AddRowSpan(int y, int xmin, int xmax);

// The rows and columns whose spans can reach the target's clip. Span rows go to fillSpanList as
// 16-bit values, so a row outside them still lands on row mod 65536; a span is cut to the clip's
// columns only when it lies within the 16-bit range.
struct VisibleRows {
    bool all = true;  // no clip known: every row counts
    int y1 = 0, y2 = 0, x1 = 0, x2 = 0;

    static VisibleRows Of(const GCRecord* gc) {
        VisibleRows v;
        if (gc->compositeClip) {
            const Box& e = gc->compositeClip->extents;
            v.all = false;
            v.x1 = e.x1;
            v.y1 = e.y1;
            // An empty region gets ends equal to its starts. VisibleRowRanges then finds no rows
            // at all and the arc's walk is skipped.
            v.x2 = RegionNotEmpty(gc->compositeClip) ? e.x2 : e.x1;
            v.y2 = RegionNotEmpty(gc->compositeClip) ? e.y2 : e.y1;
        }
        return v;
    }
    // Adds [xmin, xmax) to row y, cut to the clip's columns, so that a row holds no more spans
    // than the clip is wide.
    void AddSpan(int y, int xmin, int xmax) const {
        // Values outside the 16-bit range wrap when they are stored as points, so comparing them
        // with the clip here would cut the wrong columns; such spans go through whole.
        if (!all && xmin >= -32768 && xmax <= 32768) {
            xmin = std::max(xmin, x1);
            xmax = std::min(xmax, x2);
            if (xmin >= xmax) return;
        }
        AddRowSpan(y, xmin, xmax);
    }
};

// A range of walk heights y (lo <= y <= hi) and the quadrant bits whose rows are visible there.
struct RowRange {
    // Mask bits: 1 is the upper right quadrant, 2 the upper left, 4 the lower left and 8 the lower
    // right. Bits 1 and 2 paint row yorgu - y, bits 4 and 8 row yorgl + y.
    int lo, hi, mask;
};

// The ranges of [lo, hi] whose rows yorgu - y (bits 0 and 1) or yorgl + y (bits 2 and 3) are
// visible, highest first; returns their count (at most 40).
int VisibleRowRanges(const VisibleRows& v, int yorgu, int yorgl, int lo, int hi, int mask, RowRange* out) {
    if (lo > hi || !mask) return 0;
    if (v.all) {
        out[0] = RowRange{lo, hi, mask};
        return 1;
    }
    RowRange parts[10];
    int n = 0;
    for (int k = -2; k <= 2 && v.y1 < v.y2; ++k) {
        // Solves the row formulas backwards for y, once for each multiple of 65536 by which a row
        // can wrap. With yorgu = 100 and clip rows 90 to 94, the upper half is visible for y from
        // 6 to 10.
        const int r1 = v.y1 + 65536 * k, r2 = v.y2 - 1 + 65536 * k;
        if (mask & 3) {
            const int a = std::max(lo, yorgu - r2), b = std::min(hi, yorgu - r1);
            if (a <= b) parts[n++] = RowRange{a, b, mask & 3};
        }
        if (mask & 12) {
            const int a = std::max(lo, r1 - yorgl), b = std::min(hi, r2 - yorgl);
            if (a <= b) parts[n++] = RowRange{a, b, mask & 12};
        }
    }
    // Between two neighbouring cuts the set of visible quadrants cannot change. The ranges 0 to 10
    // with mask 3 and 5 to 20 with mask 12 give the cuts 0, 5, 11 and 21, and so the results 11 to
    // 20 with mask 12, 5 to 10 with mask 15, and 0 to 4 with mask 3.
    int cuts[20], ncuts = 0;
    for (int i = 0; i < n; ++i) {
        cuts[ncuts++] = parts[i].lo;
        cuts[ncuts++] = parts[i].hi + 1;
    }
    std::sort(cuts, cuts + ncuts);
    ncuts = int(std::unique(cuts, cuts + ncuts) - cuts);
    int count = 0;
    for (int c = ncuts - 2; c >= 0; --c) {
        int m = 0;
        for (int i = 0; i < n; ++i)
            if (parts[i].lo <= cuts[c] && cuts[c] <= parts[i].hi) m |= parts[i].mask;
        if (!m) continue;
        // Pieces that touch and have the same mask are joined again, so a cut that changed nothing
        // leaves no trace.
        if (count > 0 && out[count - 1].lo == cuts[c + 1] && out[count - 1].mask == m)
            out[count - 1].lo = cuts[c];
        else
            out[count++] = RowRange{cuts[c], cuts[c + 1] - 1, m};
    }
    return count;
}

// Paints a complete ellipse straight from the table, without the row accumulator: each table row
// goes to its own upper and lower pixel row, so there is nothing to merge. Reading must follow the
// storage order of top row, count1 rows, count2 rows and centre row, since one index moves through
// them all.
void FillWideEllipse(DrawableHeader* drawable, GCRecord* gc, const Arc16& arc) {
    WideArcSpanTable t;
    const int lw = gc->lineWidth ? gc->lineWidth : 1;
    if (!BuildWideArcSpanTable(lw, arc, t)) return;
    std::vector<Point16> pts;
    std::vector<int32_t> ws;
    auto add = [&](int x, int y, int w) {
        pts.push_back(Point16{int16_t(x), int16_t(y)});
        ws.push_back(w);
    };
    int xorg = arc.x + (arc.width >> 1);
    int yu = arc.y + (arc.height >> 1);
    int yl = yu + (arc.height & 1);
    if (TranslateOf(gc)) {
        xorg += drawable->x;
        yu += drawable->y;
        yl += drawable->y;
    }
    // yu now stands on the highest regular row and yl on the lowest, and they move towards each
    // other. For y = 0, height 10 and lw 2, k is 5, so they start at rows 0 and 10, with the top
    // pixel on row -1.
    yu -= t.k;
    yl += t.k;
    size_t i = 0;
    auto entry = [&]() -> const WideArcSpan& {
        static const WideArcSpan none{};
        return i < t.spans.size() ? t.spans[i++] : none;
    };
    if (t.top) {
        add(xorg, yu - 1, 1);
        ++i;
    }
    for (int c = 0; c < t.count1; ++c) {
        const WideArcSpan& s = entry();
        add(xorg + s.lx, yu, s.lw);
        add(xorg + s.lx, yl, s.lw);
        ++yu;
        --yl;
    }
    // yl has reached the first two-piece row of the lower half here. Its centre column is painted,
    // while the matching upper row keeps its gap.
    if (t.hole) add(xorg, yl, 1);
    for (int c = 0; c < t.count2; ++c) {
        const WideArcSpan& s = entry();
        add(xorg + s.lx, yu, s.lw);
        add(xorg + s.rx, yu, s.rw);
        add(xorg + s.lx, yl, s.lw);
        add(xorg + s.rx, yl, s.rw);
        ++yu;
        --yl;
    }
    // yu has arrived at the centre row, which is painted once. The right piece is skipped unless
    // its width is positive, since in a one-piece row rw holds the crossing.
    if (t.bot) {
        const WideArcSpan& s = entry();
        add(xorg + s.lx, yu, s.lw);
        if (s.rw > 0) add(xorg + s.rx, yu, s.rw);
    }
    if (!pts.empty() && gc->ops->fillSpanList)
        gc->ops->fillSpanList(drawable, gc, int(pts.size()), pts.data(), ws.data(), false);
}

// ---------------------------------------------------------------------------------------------
// Row span accumulator

struct RowNode {
    // A painted stretch [min, max) of one row, linked in no particular order with the others of
    // that row.
    RowNode* next;
    int32_t min, max;
};

// rows[y - minY] heads the list of row y. The range minY to maxY includes spare empty rows from
// growing. count is the number of nodes in the lists, chunks owns their memory, and freeList links
// the nodes that are free for reuse.
struct SpanRowSet {
    std::vector<RowNode*> rows;
    int minY = 0, maxY = -1;
    int count = 0;
    std::vector<RowNode*> chunks;
    RowNode* freeList = nullptr;
};
// One set shared by the whole of this drawing code. It does not know which drawable its spans are
// meant for, so spans must be flushed before spans for another target are added.
SpanRowSet Rows;

RowNode* NewNode() {
    if (!Rows.freeList) {
        // Nodes are allocated 128 at a time: the first is returned and the other 127 go on the
        // free list. They are not initialised, so the caller fills in each field. Nodes are not
        // freed singly, just by the chunk when the rows are flushed.
        auto* chunk = static_cast<RowNode*>(std::malloc(sizeof(RowNode) * 128));
        if (!chunk) return nullptr;
        Rows.chunks.push_back(chunk);
        for (int i = 1; i < 127; ++i) chunk[i].next = &chunk[i + 1];
        chunk[127].next = nullptr;
        Rows.freeList = &chunk[1];
        return &chunk[0];
    }
    RowNode* n = Rows.freeList;
    Rows.freeList = n->next;
    return n;
}

void AddRowSpan(int y, int xmin, int xmax) {
    // An empty range just before y lets the growth code below handle the first span like any
    // other: maxY = y - 1 makes y one row too far, and 100 rows are added.
    if (Rows.rows.empty()) {
        Rows.minY = y;
        Rows.maxY = y - 1;
    }
    if (y < Rows.minY || y > Rows.maxY) {
        const int change = y < Rows.minY ? Rows.minY - y : y - Rows.maxY;
        // Grows by at least 100 rows, so an arc walked row by row does not resize the vector for
        // each one; a jump of 250 rows adds 350. If memory runs out the span is dropped and the
        // rows gathered so far stay intact.
        const int growth = change >= 100 ? change + 100 : 100;
        try {
            if (y < Rows.minY) {
                Rows.rows.insert(Rows.rows.begin(), size_t(growth), nullptr);
                Rows.minY -= growth;
            } else {
                Rows.rows.insert(Rows.rows.end(), size_t(growth), nullptr);
                Rows.maxY += growth;
            }
        } catch (...) {
            return;
        }
    }
    RowNode** head = &Rows.rows[size_t(y - Rows.minY)];
    RowNode* merged = nullptr;
    // Adds the span so that the stretches of a row neither overlap nor touch. After each merge the
    // widened span is tried again, because it may now reach others. With [0, 4) and [6, 10)
    // present, adding [4, 6) extends one and then absorbs the other, leaving [0, 10) in a single
    // node. This is what paints each pixel once per flush, however many arcs cover it.
    for (;;) {
        RowNode** prev = head;
        RowNode* found = nullptr;
        for (RowNode* n = *head; n; prev = &n->next, n = n->next) {
            if (n != merged && n->min <= xmax && xmin <= n->max) {
                found = n;
                break;
            }
        }
        if (!found) break;
        if (!merged) {
            found->min = std::min(found->min, xmin);
            found->max = std::max(found->max, xmax);
            merged = found;
        } else {
            merged->min = std::min(merged->min, found->min);
            merged->max = std::max(merged->max, found->max);
            *prev = found->next;
            // The absorbed node goes back to the free list, and count drops with it because
            // FlushSpanRows reserves space by that number.
            found->next = Rows.freeList;
            Rows.freeList = found;
            --Rows.count;
        }
        xmin = merged->min;
        xmax = merged->max;
    }
    if (merged) return;
    RowNode* n = NewNode();
    if (!n) return;
    n->min = xmin;
    n->max = xmax;
    n->next = *head;
    *head = n;
    ++Rows.count;
}

// Paints what has been gathered and empties the set. Rows are visited in ascending order and cut
// to 16 bits only here. If the lists cannot be allocated the batch is lost, but the reset below
// still takes place.
void FlushSpanRows(DrawableHeader* drawable, GCRecord* gc) {
    if (Rows.count > 0) {
        std::vector<Point16> pts;
        std::vector<int32_t> ws;
        try {
            pts.reserve(size_t(Rows.count));
            ws.reserve(size_t(Rows.count));
            for (int y = Rows.minY; y <= Rows.maxY; ++y) {
                for (RowNode* n = Rows.rows[size_t(y - Rows.minY)]; n; n = n->next) {
                    if (n->max > n->min) {
                        pts.push_back(Point16{int16_t(n->min), int16_t(y)});
                        ws.push_back(n->max - n->min);
                    }
                }
            }
            if (!pts.empty() && gc->ops->fillSpanList)
                gc->ops->fillSpanList(drawable, gc, int(pts.size()), pts.data(), ws.data(), true);
        } catch (...) {
        }
    }
    // The row heads and the free list point into these chunks, so they have to be cleared together
    // with them.
    for (RowNode* c : Rows.chunks) std::free(c);
    Rows.chunks.clear();
    Rows.rows.clear();
    Rows.rows.shrink_to_fit();
    Rows.minY = 0;
    Rows.maxY = -1;
    Rows.count = 0;
    Rows.freeList = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Quadrant sweeps

struct RealPoint {
    double x, y;
};

// The straight edge across the stroke at one end of an arc: the point on the ellipse and the two
// corners on either side of it. Coordinates are relative to the arc's centre. While a quadrant is
// being worked out, y points up; DrawArcQuadrants turns the face to the screen's direction before
// caps and joins see it.
struct ArcFace {
    RealPoint clock, center, counterClock;
};

// w and h are the half axes and l half the line width, all fixed for an arc. a0 and a1 are the
// angles of the current sweep, in degrees from 0 to 90, and are replaced for each sweep.
struct ArcShape {
    double w, h, l, a0, a1;
};

// The line through an end face as x = m * y + b. valid is 0 for a horizontal face, which has no
// single x for a row.
struct FaceLine {
    double m, b;
    int valid;
};

// Products of the half axes, set once for an arc by ComputeArcAccel, and the lines of the two end
// faces, which ComputeQuadrantBounds replaces for each sweep. xorg, yorgu and yorgl are the pixel
// column and rows from which the sweep counts.
struct ArcAccel {
    double tailY, h2, w2, h4, w4, h2mw2, h2l, w2l, fromIntX, fromIntY;
    FaceLine left, right;
    int xorg, yorgu, yorgl;
};

// Both ends belong to the range; a range whose min exceeds its max contains nothing.
struct Range {
    double min, max;
    bool In(double v) const { return min <= v && v <= max; }
};
struct RangeI {
    int min, max;
    bool In(int v) const { return min <= v && v <= max; }
};

// Heights covered by the parts of one sweep: the ellipse itself, the inner and outer edge of the
// ring, and the right (low angle) and left (high angle) end faces. inneri and outeri are the pixel
// rows on which the table's inner or outer edge holds; elsewhere an end face limits the row.
struct QuadrantBounds {
    Range ellipse, inner, outer, right, left;
    RangeI inneri, outeri;
};

void ComputeArcAccel(const Arc16& arc, int lw, ArcShape& shape, ArcAccel& acc) {
    shape.w = arc.width / 2.0;
    shape.h = arc.height / 2.0;
    shape.l = lw / 2.0;
    acc.h2 = shape.h * shape.h;
    acc.w2 = shape.w * shape.w;
    acc.h4 = acc.h2 * acc.h2;
    acc.w4 = acc.w2 * acc.w2;
    acc.h2l = acc.h2 * shape.l;
    acc.w2l = acc.w2 * shape.l;
    acc.h2mw2 = acc.h2 - acc.w2;
    // With an odd size the true centre is half a pixel beyond xorg or yorgu. For y = 0 and height
    // 5, yorgu is 2 and yorgl 3, and walk row 0 lies half a pixel above or below the centre at
    // 2.5.
    acc.fromIntX = (arc.width & 1) ? 0.5 : 0.0;
    acc.fromIntY = (arc.height & 1) ? 0.5 : 0.0;
    acc.xorg = arc.x + (arc.width >> 1);
    acc.yorgu = arc.y + (arc.height >> 1);
    acc.yorgl = acc.yorgu + (arc.height & 1);
    const double w = shape.w, h = shape.h, l = shape.l;
    if (w == h) {
        // tailY is the ellipse height belonging to a turning point of the inner edge. It stays 0
        // for circles and for proportions where no such point is used. ComputeQuadrantBounds needs
        // it because the inner edge can reach beyond the heights of the sweep's two ends.
        acc.tailY = 0;
    } else if ((w > h && l * w < acc.h2) || (w < h && l * w > acc.h2)) {
        acc.tailY = 0;
    } else {
        const double t = 2.0 * h * l * w;
        const double v = (1.5874010519681994 * acc.h2 - std::cbrt(t * t)) / acc.h2mw2;
        acc.tailY = v > 0 ? (h / 1.2599210498948732) * std::sqrt(v) : 0;
    }
    acc.left = acc.right = FaceLine{0, 0, 0};
}

double LineX(const FaceLine& line, double y) { return y * line.m + line.b; }

// The inner x of the ring on the row at height K (ellipses).
double EllipseTailX(double K, const ArcShape& shape, const QuadrantBounds& bounds, const ArcAccel& acc) {
    // Uses the same equations as ComputeEllipseSpans, but for one row, for the inner edge alone,
    // and with a choice between two solutions that depends on the end faces.
    const double W = shape.w, H = shape.h, R = shape.l, R2 = R * R;
    const double Hs = acc.h2, WH = -acc.h2mw2;
    const double Vk = (W * R * Hs) / (WH + WH);
    const double Nk = (acc.h4 - (W * R) * (W * R)) / WH;
    if (K == 0.0) {
        if (Nk < 0.0 && -Nk < Hs) {
            const double x0 = W * std::sqrt(1 + Nk / Hs) - std::sqrt(R2 + Nk);
            const double x1 = W - R;
            // Two crossings are possible at the centre row. The plain W - R is used when an end
            // face cuts the row, the named edge does not reach it, and both candidates lie on the
            // same side of the centre; otherwise the other crossing counts.
            if ((acc.left.valid && bounds.left.In(K) && !bounds.outer.In(K) && x0 >= 0 && x1 >= 0) ||
                (acc.right.valid && bounds.right.In(K) && !bounds.inner.In(K) && x0 <= 0 && x1 <= 0))
                return x1;
            return x0;
        }
        return W - R;
    }
    const double Fk = acc.h4 / WH;
    const double hepp = H + Epsilon, hepm = H - Epsilon;
    const Quartic q = SolveRow(K, Vk, Nk, Fk);
    auto xOf = [&](double y) { return W * std::sqrt(1 - (y * y) / Hs); };
    auto sOf = [&](double y) {
        const double v = R2 - (K - y) * (K - y);
        return v >= 0 ? std::sqrt(v) : 0.0;
    };
    // The first candidate needs flip 2 and the last needs flip 1, so no more than two of the three
    // places are filled.
    double xs[3];
    int n = 0;
    bool solution = false;
    double b = -q.A + K;
    double d = b * b - 4 * (q.Z + q.T);
    if (d >= 0 && q.flip == 2) {
        double y = (b + std::sqrt(d)) / 2;
        if (y >= 0.0 && y < hepp) {
            solution = true;
            if (y > hepm) y = H;
            xs[n++] = xOf(y) - sOf(y);
        }
    }
    b = q.A + K;
    d = b * b - 4 * (q.Z - q.T);
    if (d < 0 && !solution) d = 0.0;
    if (d >= 0) {
        d = std::sqrt(d);
        double y = (b + d) / 2;
        if (y < hepp) {
            if (y > hepm) y = H;
            const double v = R2 - (K - y) * (K - y);
            xs[n++] = v < 0 ? xOf(y) : xOf(y) - std::sqrt(v);
        }
        y = (b - d) / 2;
        if (y >= 0.0 && q.flip == 1) {
            if (y > hepm) y = H;
            xs[n++] = xOf(y) - sOf(y);
        }
    }
    // The same face test as for the centre row decides between two candidates; without any
    // candidate the result is 0.
    if (n > 1) {
        if ((acc.left.valid && bounds.left.In(K) && !bounds.outer.In(K) && xs[0] >= 0 && xs[1] >= 0) ||
            (acc.right.valid && bounds.right.In(K) && !bounds.inner.In(K) && xs[0] <= 0 && xs[1] <= 0))
            return xs[1];
        return xs[0];
    }
    return n ? xs[0] : 0.0;
}

// Works out everything that depends on a sweep's two angles, and fills in the end faces that the
// caller asked for. A null face pointer means that this end is not an end of the arc itself.
void ComputeQuadrantBounds(const ArcShape& shape, QuadrantBounds& b, ArcAccel& acc, ArcFace* right, ArcFace* left) {
    b.ellipse.min = SinD(shape.a0) * shape.h;
    b.ellipse.max = SinD(shape.a1) * shape.h;
    // At 45 degrees on a circle the sine is used for x as well, so x and y are exactly equal
    // instead of differing by a rounding error.
    const double ex0 = (shape.a0 == 45 && shape.w == shape.h) ? b.ellipse.min : CosD(shape.a0) * shape.w;
    const double ex1 = (shape.a1 == 45 && shape.w == shape.h) ? b.ellipse.max : CosD(shape.a1) * shape.w;
    auto outerInner = [&](double x, double y, RealPoint* outer, RealPoint* inner) {
        // Moves half the line width outwards and inwards along the ellipse's normal, whose
        // direction is (x * h2, y * w2). With w = h = 10, l = 2 and the point (10, 0), D is 1000
        // and the shift 10 * 200 / 1000 = 2, giving x = 12 and x = 8.
        const double D = std::sqrt(x * x * acc.h4 + y * y * acc.w4);
        *outer = RealPoint{x + x * acc.h2l / D, y + y * acc.w2l / D};
        *inner = RealPoint{x - x * acc.h2l / D, y - y * acc.w2l / D};
    };
    RealPoint o0, i0, o1, i1;
    outerInner(ex0, b.ellipse.min, &o0, &i0);
    outerInner(ex1, b.ellipse.max, &o1, &i1);
    b.outer.min = o0.y;
    b.inner.min = i0.y;
    b.outer.max = o1.y;
    b.inner.max = i1.y;
    if (right) {
        right->counterClock = o0;
        right->center = RealPoint{ex0, b.ellipse.min};
        right->clock = i0;
    }
    if (left) {
        left->clock = o1;
        left->center = RealPoint{ex1, b.ellipse.max};
        left->counterClock = i1;
    }
    // The faces' height ranges pair the inner and outer corner of the same end, so they must be
    // taken before inner.min and inner.max are swapped or widened below.
    b.left = Range{b.inner.max, b.outer.max};
    b.right = Range{b.inner.min, b.outer.min};
    auto line = [](RealPoint p1, RealPoint p2) {
        if (p1.y == p2.y) return FaceLine{0, 0, 0};
        const double m = (p1.x - p2.x) / (p1.y - p2.y);
        return FaceLine{m, p1.x - p1.y * m, 1};
    };
    acc.right = line(i0, o0);
    acc.left = line(i1, o1);
    if (b.inner.min > b.inner.max) std::swap(b.inner.min, b.inner.max);
    // The turning height is first held to the part of the ellipse being swept; the inner edge
    // point belonging to it then widens the inner range if it lies outside.
    double ty = acc.tailY;
    if (ty > b.ellipse.max)
        ty = b.ellipse.max;
    else if (ty < b.ellipse.min)
        ty = b.ellipse.min;
    const double xt = (shape.w / shape.h) * std::sqrt(acc.h2 - ty * ty);
    const double iy = ty - ty * acc.w2l / std::sqrt(xt * xt * acc.h4 + ty * ty * acc.w4);
    if (iy < b.inner.min) b.inner.min = iy;
    if (iy > b.inner.max) b.inner.max = iy;
    // Walk row y lies at height y + fromIntY, so the offset is taken off before the range is
    // narrowed to whole rows.
    b.inneri = RangeI{ICeil(b.inner.min - acc.fromIntY), int(std::floor(b.inner.max - acc.fromIntY))};
    b.outeri = RangeI{ICeil(b.outer.min - acc.fromIntY), int(std::floor(b.outer.max - acc.fromIntY))};
}

struct Sweep {
    // Just references to what DrawArcQuadrant holds on its stack, so a Sweep must not outlive that
    // call.
    const ArcShape& shape;
    const QuadrantBounds& bounds;
    const ArcAccel& acc;
    const VisibleRows& visible;

    double FaceHookX(double sy, bool left) const {
        if (shape.w != shape.h) {
            // On an ellipse the normals, and so the possible end faces, touch a common envelope.
            // ey is the ellipse height whose normal touches that envelope at height sy; if it lies
            // within the sweep and the sign test fits the edge wanted, the envelope's x limits the
            // row instead of a face line.
            const double ey = std::cbrt(acc.h4 * sy / acc.h2mw2);
            if (bounds.ellipse.In(ey)) {
                const double mm = ey * ey * ey * acc.h2mw2 - acc.h2 * sy * (3 * ey * ey - 2 * acc.h2);
                if ((left && mm > 0) || (!left && mm < 0))
                    return std::sqrt(acc.h2 - ey * ey) * (acc.h2 * sy - ey * acc.h2mw2) / (shape.h * shape.w * ey);
            }
        }
        // For the inner edge the left face is preferred if it crosses the row, then the right
        // face's line. The outer edge takes them the other way round. With two horizontal faces
        // the plain inner radius is left.
        if (left) {
            if (acc.left.valid && bounds.left.In(sy)) return LineX(acc.left, sy);
            if (acc.right.valid) return LineX(acc.right, sy);
            return shape.w - shape.l;
        }
        if (acc.right.valid && bounds.right.In(sy)) return LineX(acc.right, sy);
        if (acc.left.valid) return LineX(acc.left, sy);
        return shape.w - shape.l;
    }

    void ArcRow(int y, int lx, int lw, int rx, int rw, int mask) const {
        // Paints one row in up to four quadrants from a left and a right piece. Each edge comes
        // from the table if the row is within that edge's range, and otherwise from the end faces.
        // The left values are kept as distances to the left: lx -8, lw 3, rx 5, rw 3 become inner
        // 5 and outer 8 on both sides.
        const double sy = y + acc.fromIntY;
        int linx, rinx, loutx, routx;
        if (bounds.inneri.In(y)) {
            linx = -(lx + lw);
            rinx = rx;
        } else {
            double x = FaceHookX(sy, true);
            // If the right face crosses this row too, the smaller x is taken for the inner edge;
            // the outer edge further down takes the larger, so the row reaches both faces.
            if (acc.right.valid && bounds.right.In(sy)) x = std::min(x, LineX(acc.right, sy));
            linx = -ICeil(acc.fromIntX - x);
            rinx = ICeil(acc.fromIntX + x);
        }
        if (bounds.outeri.In(y)) {
            loutx = -lx;
            routx = rx + rw;
        } else {
            double x = FaceHookX(sy, false);
            if (acc.left.valid && bounds.left.In(sy)) x = std::max(x, LineX(acc.left, sy));
            loutx = -ICeil(acc.fromIntX - x);
            routx = ICeil(acc.fromIntX + x);
        }
        // A row whose outer edge does not lie beyond its inner edge is empty on that side and adds
        // nothing. The two sides are tested separately because they can differ by a pixel.
        if (routx > rinx) {
            if (mask & 1) visible.AddSpan(acc.yorgu - y, acc.xorg + rinx, acc.xorg + routx);
            if (mask & 8) visible.AddSpan(acc.yorgl + y, acc.xorg + rinx, acc.xorg + routx);
        }
        if (loutx > linx) {
            if (mask & 2) visible.AddSpan(acc.yorgu - y, acc.xorg - loutx, acc.xorg - linx);
            if (mask & 4) visible.AddSpan(acc.yorgl + y, acc.xorg - loutx, acc.xorg - linx);
        }
    }

    void TailRow(int y, int lw, int rw, int mask) const {
        // Handles the part of the ring where the inner edge has crossed over the centre column.
        // Within the outer edge's range the table values are enough: lw = rw = 3 paints three
        // columns on each side of the centre.
        if (bounds.outeri.In(y)) {
            ArcRow(y, 0, lw, -rw, rw, mask);
            return;
        }
        if (shape.w == shape.h) return;
        const double yy = y + acc.fromIntY;
        double x = EllipseTailX(yy, shape, bounds, acc);
        if (yy == 0.0 && x == -rw - acc.fromIntX) return;
        if (acc.right.valid && bounds.right.In(yy)) {
            double xr = LineX(acc.right, yy);
            // The face's x is used only while it lies between the tail's end and the inner edge;
            // otherwise the inner edge limits the piece.
            if (!(-rw - acc.fromIntX <= xr && xr <= x)) xr = x;
            int n = ICeil(acc.fromIntX - x);
            if (lw > n) {
                if (mask & 2) visible.AddSpan(acc.yorgu - y, acc.xorg + n, acc.xorg + lw);
                if (mask & 4) visible.AddSpan(acc.yorgl + y, acc.xorg + n, acc.xorg + lw);
            }
            n = ICeil(acc.fromIntX + xr);
            if (n > -rw) {
                if (mask & 1) visible.AddSpan(acc.yorgu - y, acc.xorg - rw, acc.xorg + n);
                if (mask & 8) visible.AddSpan(acc.yorgl + y, acc.xorg - rw, acc.xorg + n);
            }
        }
        // The pieces have no width of their own and just carry the inner edge. The row is outside
        // the outer edge's range at this point, so ArcRow takes the outer limit from the end
        // faces.
        ArcRow(y, ICeil(acc.fromIntX - x), 0, ICeil(acc.fromIntX + x), 0, mask);
    }
};

void DrawArcQuadrant(ArcShape& shape, ArcAccel& acc, int a0, int a1, int mask, ArcFace* right, ArcFace* left,
                     const Arc16& arc, int lw, SpanTableCache& tables, const VisibleRows& visible) {
    shape.a0 = a0 / 64.0;
    shape.a1 = a1 / 64.0;
    QuadrantBounds bounds;
    // Must come before the early returns below: it also fills the end faces, which caps and joins
    // need even when no row of this sweep is visible.
    ComputeQuadrantBounds(shape, bounds, acc, right, left);
    const Sweep sweep{shape, bounds, acc, visible};
    const int miny = ICeil(std::min(bounds.inner.min, bounds.outer.min) - acc.fromIntY);
    const int maxy = int(std::floor(std::max(bounds.inner.max, bounds.outer.max) - acc.fromIntY));
    // The table's top row: one pixel above the first entry.
    const int k = (arc.height >> 1) + ((std::max(lw, 1) - 1) >> 1);
    // The one-pixel top row belongs to the angle of exactly 90 degrees, so it is added by a sweep
    // that reaches 5760, and just for the upper right quadrant, so that the left one does not add
    // it again.
    if (!(lw & 1) && !(arc.width & 1) && a1 == 5760 && (mask & 1))
        AddRowSpan(acc.yorgu - k - 1, acc.xorg, acc.xorg + 1);
    // Rows are walked from the table's first entry (y = k) down to miny; entries above maxy are
    // skipped, the rows below the table are not. Only rows that can be seen are visited.
    RowRange ranges[40];
    // A first check over the widest possible range of rows. A sweep entirely outside the clip
    // returns here before a table is built.
    if (!VisibleRowRanges(visible, acc.yorgu, acc.yorgl, miny, k, mask, ranges)) return;
    const WideArcSpanTable* table = tables.Get(lw, arc);
    if (!table) return;
    const WideArcSpanTable& t = *table;
    const int first = t.top ? 1 : 0;
    // For a width and height of 10 and lw 2, k is 5, count1 1 and count2 4: row 5 is one piece,
    // rows 4 to 1 are two pieces, and ybot = 0 is the centre row. Entry first + k - y belongs to
    // row y.
    const int yhole = k - t.count1, ybot = yhole - t.count2;
    const bool botDrawn = t.bot && miny <= ybot && ybot <= maxy;
    auto entry = [&](int i) { return size_t(i) < t.spans.size() ? t.spans[size_t(i)] : WideArcSpan{}; };
    auto row = [&](int y, int m) {
        if (y > yhole) {
            if (y > maxy) return;
            const WideArcSpan s = entry(first + k - y);
            // Splits the one-piece row at the centre column, so each quadrant can paint its half:
            // lx -8 and lw 16 become columns -8 to -1 and 0 to 7. A non-zero sum of rw and rx then
            // calls for the crossed-over part as well.
            sweep.ArcRow(y, s.lx, -s.lx, 0, s.lx + s.lw, m);
            if (s.rw + s.rx) sweep.TailRow(y, -s.rw, -s.rx, m);
            return;
        }
        // The upper bits are masked off, so the pixel goes to the lower half alone, as in
        // FillWideEllipse.
        if (y == yhole && t.hole && y <= maxy) sweep.ArcRow(y, 0, 0, 0, 1, m & 12);
        if (y > ybot) {
            if (y > maxy) return;
            const WideArcSpan s = entry(first + k - y);
            sweep.ArcRow(y, s.lx, s.lw, s.rx, s.rw, m);
            return;
        }
        if (y == ybot && botDrawn) {
            // A centre row exists for even heights only, where yorgu equals yorgl, so both halves
            // name the same pixel row. When the sweep ends here, the lower bits alone remain.
            if (y == miny) m &= ~3;
            const WideArcSpan s = entry(first + k - y);
            int lx = s.lx, lw, rx, rw;
            if (s.rw <= 0) {
                lw = -s.lx;
                rx = 0;
                rw = s.lx + s.lw;
            } else {
                lw = s.lw;
                rx = s.rx;
                rw = s.rw;
            }
            // If the left face crosses the centre row right of the centre, the inner edge moves to
            // that crossing. The outer end is kept by adding rx before and taking the new one off
            // after: rx 5 and rw 3 with x = 4 become rx 4 and rw 4, still ending at 8.
            if (bounds.inneri.In(0) && acc.left.valid && bounds.left.In(0) && acc.left.b > 0) {
                const double x = std::min(acc.left.b, shape.w - shape.l);
                lw = ICeil(acc.fromIntX - x) - lx;
                rw += rx;
                rx = ICeil(acc.fromIntX + x);
                rw -= rx;
            }
            sweep.ArcRow(0, lx, lw, rx, rw, m);
            if (s.rw <= 0 && s.rw + s.rx) sweep.TailRow(y, -s.rw, -s.rx, m);
            return;
        }
        // Rows below the table have no entry, but a slanting end face can still reach down to
        // them. The inner edge is computed directly, pieces without width carry it, and ArcRow
        // finds the outer limit.
        const double yy = y + acc.fromIntY;
        double x;
        if (shape.w == shape.h) {
            x = -std::sqrt((shape.w - shape.l) * (shape.w - shape.l) - yy * yy);
        } else {
            x = EllipseTailX(yy, shape, bounds, acc);
            if (acc.left.valid && bounds.left.In(yy)) x = std::min(x, LineX(acc.left, yy));
            if (acc.right.valid && bounds.right.In(yy)) x = std::min(x, LineX(acc.right, yy));
        }
        sweep.ArcRow(y, ICeil(acc.fromIntX - x), 0, ICeil(acc.fromIntX + x), 0, m);
    };
    // Above the table's last entry only rows up to maxy count; the rows below it all do.
    const int hi = std::min(k, std::max(maxy, botDrawn ? ybot - 1 : ybot));
    const int n = VisibleRowRanges(visible, acc.yorgu, acc.yorgl, miny, hi, mask, ranges);
    for (int r = 0; r < n; ++r)
        for (int y = ranges[r].hi; y >= ranges[r].lo; --y) row(y, ranges[r].mask);
}

void DrawArcQuadrants(const Arc16& arc, int lw, int a0, int a1, ArcFace* right, ArcFace* left, SpanTableCache& tables,
                      const VisibleRows& visible) {
    // Expects a0 below a full turn. Adding a turn to a smaller end makes the arc run upwards: 270
    // to 90 degrees becomes 17280 to 28800.
    if (a1 < a0) a1 += FullCircle;
    int startq = a0 / 5760;
    // The end is taken one unit back so that an arc stopping on a quadrant border does not enter
    // the next one: 0 to 5760 stays in quadrant 0.
    int endq = a0 == a1 ? startq : (a1 - 1) / 5760;
    struct Band {
        int a0, a1, mask;
    } bands[5];
    // rightq and leftq are the quadrants of the arc's start and end, -1 while not found, and
    // righta and lefta the same angles after folding. Five bands suffice: an arc of nearly a full
    // turn that starts inside a quadrant comes back to it as the fifth.
    int nbands = 0, rightq = -1, leftq = -1, righta = 0, lefta = 0;
    int qa0 = a0, qa1 = a1;
    for (int q = startq; q <= endq && nbands < 5; ++q) {
        int q0 = 0, q1 = 0;
        const int qm = q & 3;
        if (q > 3 && qm == 0 && q == 4) {
            // continuing past quadrant 3
        }
        if (qm == 0) {
            q0 = qa0 > 5760 ? 0 : qa0;
            q1 = std::min(qa1, 5760);
            if (q == startq && qa0 == q0 && rightq < 0) {
                righta = q0;
                rightq = 0;
            }
            if (q == endq && qa1 == q1) {
                lefta = q1;
                leftq = 0;
            }
        } else if (qm == 1) {
            // Quadrants 1 and 3 are mirrored, so their angles also count up from the horizontal
            // axis. The arc's start thus becomes the band's upper angle and its end the lower one.
            q0 = qa1 < 5760 ? 0 : 11520 - std::min(qa1, 11520);
            q1 = qa0 > 11520 ? 5760 : 11520 - std::max(qa0, 5760);
            if (q == startq && 11520 - qa0 == q1) {
                righta = q1;
                rightq = 1;
            }
            if (q == endq && 11520 - qa1 == q0) {
                lefta = q0;
                leftq = 1;
            }
        } else if (qm == 2) {
            q0 = qa0 > 17280 ? 0 : std::max(qa0, 11520) - 11520;
            q1 = qa1 < 11520 ? 5760 : std::min(qa1, 17280) - 11520;
            if (q == startq && qa0 - 11520 == q0) {
                righta = q0;
                rightq = 2;
            }
            if (q == endq && qa1 - 11520 == q1) {
                lefta = q1;
                leftq = 2;
            }
        } else {
            q0 = qa1 < 17280 ? 0 : 23040 - std::min(qa1, 23040);
            q1 = 23040 - std::max(qa0, 17280);
            if (q == startq && 23040 - qa0 == q1) {
                righta = q1;
                rightq = 3;
            }
            if (q == endq && 23040 - qa1 == q0) {
                lefta = q0;
                leftq = 3;
            }
        }
        bands[nbands++] = Band{q0, q1, 1 << qm};
        if (qm == 3) {
            // The walk continues with quadrant 0 of the next turn.
            qa0 = 0;
            // Everything is moved back by a turn, including startq, so the later quadrant 0 is not
            // taken for the one in which the arc starts.
            qa1 -= 23040;
            endq -= 4;
            startq -= 4;
            q -= 4;
        }
    }
    struct SweepRange {
        int a0, a1, mask;
    } sweeps[20];
    int nsweeps = 0;
    // Regroups the bands so that angles shared by several quadrants are swept once, with all their
    // bits set. An arc from 20 to 140 degrees gives the bands 1280 to 5760 with mask 1 and 2560 to
    // 5760 with mask 2; the sweeps become 1280 to 2560 with mask 1 and 2560 to 5760 with mask 3.
    for (;;) {
        int best = -1;
        for (int j = 0; j < nbands; ++j)
            if (bands[j].a0 <= 5760 && (best < 0 || bands[j].a0 <= bands[best].a0)) best = j;
        if (best < 0 || nsweeps >= 20) break;
        int s0 = bands[best].a0, s1 = bands[best].a1, mask = bands[best].mask;
        for (int j = 0; j < nbands; ++j) {
            // Bands starting at the same angle join the sweep, which ends with the shortest of
            // them or where another band begins. A second band of the same quadrant is kept out
            // and gets its own turn.
            if (bands[j].a0 == s0 && !(bands[j].mask & mask)) {
                mask |= bands[j].mask;
                s1 = std::min(s1, bands[j].a1);
            } else if (bands[j].a0 > s0 && bands[j].a0 < s1) {
                s1 = bands[j].a0;
            }
        }
        sweeps[nsweeps++] = SweepRange{s0, s1, mask};
        for (int j = 0; j < nbands; ++j) {
            if (bands[j].a0 == s0) {
                bands[j].a0 = s1;
                // A finished band is set past 5760, where the search for the next start ignores
                // it.
                if (bands[j].a0 == bands[j].a1) bands[j].a0 = bands[j].a1 = 5761;
            }
        }
    }
    ArcShape shape{};
    ArcAccel acc{};
    ComputeArcAccel(arc, lw, shape, acc);
    bool rightFlip = false, leftFlip = false, copyEnd = false;
    for (int s = 0; s < nsweeps; ++s) {
        ArcFace* passRight = nullptr;
        ArcFace* passLeft = nullptr;
        // Asks the sweep that contains an arc end to fill in that end's face. In a mirrored
        // quadrant the arc's start sits at the sweep's upper angle, so it is collected as the left
        // face and its corners have to be exchanged afterwards.
        if (rightq >= 0 && (sweeps[s].mask & (1 << rightq))) {
            if (sweeps[s].a0 == righta) {
                passRight = right;
            } else if (sweeps[s].a1 == righta) {
                passLeft = right;
                rightFlip = true;
            }
        }
        if (leftq >= 0 && (sweeps[s].mask & (1 << leftq))) {
            if (sweeps[s].a1 == lefta) {
                // Both arc ends fold onto the same angle, as with 20 to 160 degrees. A single face
                // is worked out for the two of them and copied after the loop.
                if (passLeft) copyEnd = true;
                passLeft = left;
            } else if (sweeps[s].a0 == lefta) {
                if (passRight) copyEnd = true;
                passRight = left;
                leftFlip = true;
            }
        }
        DrawArcQuadrant(shape, acc, sweeps[s].a0, sweeps[s].a1, sweeps[s].mask, passRight, passLeft, arc, lw, tables,
                        visible);
    }
    // The copy must come before orient, which turns each face into its own quadrant.
    if (copyEnd && right && left) *right = *left;
    auto orient = [](ArcFace* f, int q, bool flip) {
        if (!f || q < 0) return;
        // Turns the first-quadrant face, with y pointing up, into the arc's real quadrant with y
        // pointing down. In quadrant 3 the two changes of y cancel out, so nothing is left to do.
        for (RealPoint* p : {&f->clock, &f->center, &f->counterClock}) {
            switch (q) {
                case 0: p->y = -p->y; break;
                case 1:
                    p->x = -p->x;
                    p->y = -p->y;
                    break;
                case 2: p->x = -p->x; break;
                default: break;
            }
        }
        if (flip) std::swap(f->clock, f->counterClock);
    };
    orient(right, rightq, rightFlip);
    orient(left, leftq, leftFlip);
}

void DrawDegenerateArc(DrawableHeader* drawable, GCRecord* gc, const Arc16& arc, int lw, ArcFace* left,
                       ArcFace* right) {
    // An arc without width or height is a straight line, painted at once as a rectangle instead of
    // through the row accumulator. Angles are negated because y grows downwards on the screen.
    // Note that left comes before right in the parameters here.
    const double l = lw / 2.0;
    int a1 = std::clamp<int>(arc.angle2, -FullCircle, FullCircle);
    const double w = arc.width / 2.0, h = arc.height / 2.0;
    const double start = -arc.angle1 / 64.0, end = -(arc.angle1 + a1) / 64.0;
    double xmin = w, xmax = -w, ymin = h, ymax = -h, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double a = start;
    // Visits the start, each multiple of 90 degrees on the way, and the end, since the extremes
    // can only lie there. For angles 0 to 11520 it visits 0, -90 and -180, so a width of 10 gives
    // x from -5 to 5.
    for (int guard = 0; guard < 16; ++guard) {
        const double x = w * CosDegrees(a), y = h * SinDegrees(a);
        if (a == start) {
            x0 = x;
            y0 = y;
        }
        if (a == end) {
            x1 = x;
            y1 = y;
        }
        xmin = std::min(xmin, x);
        xmax = std::max(xmax, x);
        ymin = std::min(ymin, y);
        ymax = std::max(ymax, y);
        if (a == end) break;
        if (a1 < 0) {
            if (std::floor(a / 90) == std::floor(end / 90))
                a = end;
            else
                a = 90 * (std::floor(a / 90) + 1);
        } else {
            if (std::ceil(a / 90) == std::ceil(end / 90))
                a = end;
            else
                a = 90 * (std::ceil(a / 90) - 1);
        }
    }
    // The sign follows the direction from start to end, so that the clock and counterClock corners
    // land on the proper sides for caps and joins.
    double d = l;
    if ((x1 - x0) + (y1 - y0) < 0) d = -l;
    double dx, dy;
    if (h != 0) {
        dx = -d;
        dy = 0;
    } else {
        dx = 0;
        dy = d;
    }
    if (right) {
        right->center = RealPoint{x0, y0};
        right->clock = RealPoint{x0 - dx, y0 - dy};
        right->counterClock = RealPoint{x0 + dx, y0 + dy};
    }
    if (left) {
        left->center = RealPoint{x1, y1};
        left->clock = RealPoint{x1 + dx, y1 + dy};
        left->counterClock = RealPoint{x1 - dx, y1 - dy};
    }
    // The direction without extent gets the line's thickness. If both are zero, x still has no
    // extent after this, and the test below leaves the rectangle out.
    if (ymin != ymax) {
        xmin = -l;
        xmax = l;
    } else {
        ymin = -l;
        ymax = l;
    }
    if (xmin != xmax && ymin != ymax && gc->ops->polyFillRectangle) {
        XRectangle r;
        r.x = int16_t(ICeil(xmin + w) + arc.x);
        r.y = int16_t(ICeil(ymin + h) + arc.y);
        r.width = uint16_t(ICeil(xmax + w) - ICeil(xmin + w));
        r.height = uint16_t(ICeil(ymax + h) - ICeil(ymin + h));
        gc->ops->polyFillRectangle(drawable, gc, 1, &r);
    }
}

void DrawArcSegment(DrawableHeader* drawable, GCRecord* gc, Arc16 arc, ArcFace* right, ArcFace* left,
                    SpanTableCache& tables) {
    const int lw = gc->lineWidth ? gc->lineWidth : 1;
    // Comes before the translation on purpose: the degenerate case goes through polyFillRectangle
    // in drawable coordinates, while the spans of the general case need the translation added
    // here.
    if (arc.width == 0 || arc.height == 0) {
        DrawDegenerateArc(drawable, gc, arc, lw, left, right);
        return;
    }
    if (TranslateOf(gc)) {
        arc.x = int16_t(arc.x + drawable->x);
        arc.y = int16_t(arc.y + drawable->y);
    }
    const int a1 = std::clamp<int>(arc.angle2, -FullCircle, FullCircle);
    const int a0 = arc.angle1;
    int start, end;
    if (a1 < 0) {
        start = a0 + a1;
        end = a0;
        // Quadrants are walked with growing angles, so an arc with a negative extent is turned
        // round. Exchanging the pointers keeps the caller's first face at the arc's own start.
        std::swap(right, left);
    } else {
        start = a0;
        end = a0 + a1;
    }
    start = ((start % FullCircle) + FullCircle) % FullCircle;
    // The end is reduced to at most a full turn but may equal it, unlike the start: 23040 stays
    // 23040, so it still counts as the end of quadrant 3.
    if (end < 0)
        end = FullCircle - ((-end) % FullCircle);
    else if (end > FullCircle)
        end = ((end - 1) % FullCircle) + 1;
    // Equal angles after reduction mean a whole turn unless the extent was zero; angle1 5760 with
    // angle2 23040 arrives here as 5760 to 5760.
    if (start == end && a1 != 0) {
        start = 0;
        end = FullCircle;
    }
    DrawArcQuadrants(arc, lw, start, end, right, left, tables, VisibleRows::Of(gc));
}

// ---------------------------------------------------------------------------------------------
// Polygons of caps and joins

struct RealArc {
    // Box and angles in real numbers; angle1 is the start and angle2 the extent, both in degrees
    // rather than 64ths.
    double x, y, width, height, angle1, angle2;
};

int ArcPolygonPoints(const RealArc& arc, std::vector<RealPoint>& pts) {
    // Appends the arc's points to pts and returns how many were added, or 0 for an empty, too
    // large or unallocatable arc. The radius is held to at least 1 so that the arcsine below has a
    // valid argument.
    double r = std::max(arc.width, arc.height) / 2.0;
    if (r <= 0) return 0;
    if (r < 1.0) r = 1.0;
    const double s = 1.0 / r;
    // The step has a sine of 1 / r, so larger circles get more points. For r = 4 it is about 14.48
    // degrees, and an extent of 180 needs int(12.4) + 1 = 13 steps; the step is then adjusted to
    // divide the extent evenly, and 14 points result.
    double dt = s == 0 ? 0 : s == 1 ? 90 : s == -1 ? -90 : std::asin(s) * RadToDeg;
    const double st = -arc.angle1, et = -arc.angle2;
    const int cdt = std::abs(int(et / dt)) + 1;
    if (cdt > 100000) return 0;
    dt = et / cdt;
    const size_t already = pts.size();
    try {
        pts.resize(already + size_t(cdt) + 1);
    } catch (...) {
        return 0;
    }
    const double xc = arc.width / 2.0, yc = arc.height / 2.0;
    const double cx = arc.x + xc, cy = arc.y + yc;
    RealPoint* p = &pts[already];
    const RealPoint p0{xc * CosDegrees(st), yc * SinDegrees(st)};
    const RealPoint p1{xc * CosDegrees(st + dt), yc * SinDegrees(st + dt)};
    p[0] = RealPoint{cx + p0.x, cy + p0.y};
    p[1] = RealPoint{cx + p1.x, cy + p1.y};
    // Each further point follows from the two before it, since cos(t + d) = 2 * cos(d) * cos(t) -
    // cos(t - d) and likewise for the sine. This saves trigonometry for every point.
    const double c2 = 2 * CosDegrees(dt);
    RealPoint prev2 = p0, prev1 = p1;
    for (int i = 2; i <= cdt; ++i) {
        const RealPoint v{c2 * prev1.x - prev2.x, c2 * prev1.y - prev2.y};
        p[i] = RealPoint{cx + v.x, cy + v.y};
        prev2 = prev1;
        prev1 = v;
    }
    // The last point is set directly, so rounding errors gathered along the way cannot open the
    // shape. A full turn ends on the first point in the vector.
    if (std::abs(int(arc.angle2)) >= 360)
        p[cdt] = pts[0];
    else
        p[cdt] = RealPoint{CosDegrees(st + et) * xc + cx, SinDegrees(st + et) * yc + cy};
    return cdt + 1;
}

void FillRealPolygon(DrawableHeader* drawable, GCRecord* gc, const std::vector<RealPoint>& pts, int xTrans, int yTrans,
                     double xFtrans, double yFtrans) {
    // Fills a convex polygon by following two chains from its highest vertex, one through rising
    // and one through falling indices. Vertices are real; the real offsets are added before
    // rounding to pixels and the whole-number ones after it.
    const int n = int(pts.size());
    if (TranslateOf(gc)) {
        xTrans += drawable->x;
        yTrans += drawable->y;
    }
    if (n < 3) return;
    int top = 0;
    double ymin = pts[0].y, ymax = pts[0].y;
    for (int i = 1; i < n; ++i) {
        if (pts[i].y < ymin) {
            ymin = pts[i].y;
            top = i;
        }
        ymax = std::max(ymax, pts[i].y);
    }
    // The last row is exclusive at the bottom edge: heights from 0 to 3 fill rows 0, 1 and 2, so a
    // shape below that starts at 3 does not repeat a row.
    const int iymin = ICeil(ymin + yFtrans), iymax = ICeil(ymax + yFtrans - 1);
    if (iymax < iymin || int64_t(iymax) - iymin > 0x20000) return;
    std::vector<Point16> outPts;
    std::vector<int32_t> outW;
    std::vector<int> marks(size_t(n), 0);
    // marks counts how often a vertex has been passed. The top one starts at -1 because both
    // chains leave from it.
    marks[size_t(top)] = -1;
    int y = ICeil(pts[size_t(top)].y + yFtrans);
    int nextleft = top, nextright = top;
    double xl = 0, xr = 0, ml = 0, mr = 0;
    auto above = [&](int v) { return y > pts[size_t(v)].y + yFtrans; };
    auto level = [&](int v) { return std::fabs(y - (pts[size_t(v)].y + yFtrans)) < Epsilon; };
    // Each vertex is passed at most twice; the bounds guard against degenerate input.
    for (int guard = 0; y <= iymax && guard < 4 * n + 0x20000; ++guard) {
        // Moves the left chain over the vertices at or above this row, then sets x and slope for
        // the edge it ends on. Horizontal edges have no slope and are just stepped over; the loop
        // after it does the same for the right chain.
        for (int g = 0; (above(nextleft) || level(nextleft)) && marks[size_t(nextleft)] != 1 && g <= 2 * n; ++g) {
            marks[size_t(nextleft)]++;
            const int left = nextleft;
            nextleft = (left + 1) % n;
            const double ddy = pts[size_t(nextleft)].y - pts[size_t(left)].y;
            if (ddy != 0) {
                ml = (pts[size_t(nextleft)].x - pts[size_t(left)].x) / ddy;
                xl = pts[size_t(left)].x + xFtrans + ml * std::max(y - (pts[size_t(left)].y + yFtrans), 0.0);
            }
        }
        for (int g = 0; (above(nextright) || (level(nextright) && marks[size_t(nextright)] != 1)) && g <= 2 * n; ++g) {
            marks[size_t(nextright)]++;
            const int right = nextright;
            nextright = (right - 1 + n) % n;
            const double ddy = pts[size_t(nextright)].y - pts[size_t(right)].y;
            if (ddy != 0) {
                mr = (pts[size_t(nextright)].x - pts[size_t(right)].x) / ddy;
                xr = pts[size_t(right)].x + xFtrans + mr * std::max(y - (pts[size_t(right)].y + yFtrans), 0.0);
            }
        }
        const double h = std::min(pts[size_t(nextleft)].y, pts[size_t(nextright)].y) + yFtrans - y;
        // No whole stretch lies before the next vertex. If both next vertices have been passed
        // already, the chains have met and the polygon is complete; otherwise the chains are
        // advanced again.
        if (h < Epsilon) {
            if (marks[size_t(nextleft)] && marks[size_t(nextright)]) break;
            continue;
        }
        // Both edges stay straight until the nearer next vertex, so that many rows need just
        // additions: h = 3.4 paints three rows before the chains are checked again.
        int rows = std::max(1, int(h));
        while (rows-- > 0 && y <= iymax) {
            // Taking the smaller x and the absolute width makes the result independent of whether
            // the points run clockwise or not.
            const int cl = ICeil(xl), cr = ICeil(xr);
            outPts.push_back(Point16{int16_t(std::min(cl, cr) + xTrans), int16_t(y + yTrans)});
            outW.push_back(std::abs(cr - cl));
            ++y;
            xl += ml;
            xr += mr;
        }
    }
    if (!outPts.empty() && gc->ops->fillSpanList)
        gc->ops->fillSpanList(drawable, gc, int(outPts.size()), outPts.data(), outW.data(), true);
}

void DrawArcCap(DrawableHeader* drawable, GCRecord* gc, const ArcFace& face, int xOrg, int yOrg, double xFtrans,
                double yFtrans) {
    const RealPoint corner = face.clock, other = face.counterClock, center = face.center;
    const int cap = CapStyleOf(gc);
    // A projecting cap is a rectangle half a line width deep. With corners (0, 2) and (0, -2)
    // around a centre at (0, 0), the added points are (2, 2) and (2, -2). Styles other than
    // projecting and round paint nothing here.
    if (cap == CapProjecting) {
        std::vector<RealPoint> poly = {other,
                                       corner,
                                       {corner.x - (center.y - corner.y), corner.y + (center.x - corner.x)},
                                       {other.x - (other.y - center.y), other.y + (other.x - center.x)},
                                       other};
        FillRealPolygon(drawable, gc, poly, xOrg, yOrg, xFtrans, yFtrans);
    } else if (cap == CapRound) {
        const double w = gc->lineWidth ? gc->lineWidth : 1;
        RealArc arc{center.x - w / 2, center.y - w / 2, w, w, 0, 0};
        arc.angle1 = -Atan2Degrees(corner.y - center.y, corner.x - center.x);
        arc.angle2 = -Atan2Degrees(other.y - center.y, other.x - center.x) - arc.angle1;
        // The half disc must run from the clock corner to the other one in the positive direction,
        // and the difference of two Atan2Degrees results can be negative.
        if (arc.angle2 < 0) arc.angle2 += 360;
        std::vector<RealPoint> poly;
        if (ArcPolygonPoints(arc, poly)) FillRealPolygon(drawable, gc, poly, xOrg, yOrg, xFtrans, yFtrans);
    }
}

void DrawArcJoin(DrawableHeader* drawable, GCRecord* gc, ArcFace left, ArcFace right, int xOrgLeft, int yOrgLeft,
                 double xFtransLeft, double yFtransLeft, int xOrgRight, int yOrgRight, double xFtransRight,
                 double yFtransRight) {
    const int xOrg = (xOrgLeft + xOrgRight) / 2, yOrg = (yOrgLeft + yOrgRight) / 2;
    const double xFtrans = (xFtransLeft + xFtransRight) / 2, yFtrans = (yFtransLeft + yFtransRight) / 2;
    // Each face is relative to its own arc's centre. Both are moved to a common origin halfway
    // between the arcs, so that their corners can be compared and used in one polygon.
    auto move = [](ArcFace& f, double dx, double dy) {
        for (RealPoint* p : {&f.clock, &f.center, &f.counterClock}) {
            p->x -= dx;
            p->y -= dy;
        }
    };
    move(right, (xOrg - xOrgRight) + (xFtrans - xFtransRight), (yOrg - yOrgRight) + (yFtrans - yFtransRight));
    move(left, (xOrg - xOrgLeft) + (xFtrans - xFtransLeft), (yOrg - yOrgLeft) + (yFtrans - yFtransLeft));
    // When these corners coincide there is no gap between the arcs to fill.
    if (right.clock.x == left.counterClock.x && right.clock.y == left.counterClock.y) return;
    const RealPoint center = right.center;
    auto angleBetween = [&](RealPoint a, RealPoint b) {
        const double a1 = Atan2Degrees(-(a.y - center.y), a.x - center.x);
        const double a2 = Atan2Degrees(-(b.y - center.y), b.x - center.x);
        double d = a2 - a1;
        while (d <= -180) d += 360;
        while (d > 180) d -= 360;
        return d;
    };
    // Selects the pair of corners on the side where the gap opens: the first if its angle lies
    // between 0 and 180, otherwise the opposite pair.
    double a = angleBetween(right.clock, left.counterClock);
    RealPoint corner, other;
    if (a >= 0 && a <= 180) {
        corner = right.clock;
        other = left.counterClock;
    } else {
        a = angleBetween(left.clock, right.counterClock);
        corner = left.clock;
        other = right.counterClock;
    }
    const int join = JoinStyleOf(gc);
    std::vector<RealPoint> poly;
    if (join == JoinRound) {
        const double w = gc->lineWidth ? gc->lineWidth : 1;
        RealArc arc{center.x - w / 2, center.y - w / 2, w, w, 0, 0};
        // The three points form the wedge to the centre, and the arc's points from corner back to
        // other are appended to close it with a round edge.
        arc.angle1 = -Atan2Degrees(corner.y - center.y, corner.x - center.x);
        arc.angle2 = a;
        poly = {other, center, corner};
        if (!ArcPolygonPoints(arc, poly)) return;
    } else if (join == JoinMiter && a < 169.0) {
        // The tip lies on the line from the centre through the middle e of the two corners, at ec2
        // / ae beyond e. For the corners (2, 0) and (0, 2) around (0, 0), ec2 is 2, ae and de are
        // sqrt(2), e is (1, 1) and the tip (2, 2). Angles of 169 degrees and more fall back to the
        // bevel, as the tip would run far out.
        const double bc2 = (corner.x - other.x) * (corner.x - other.x) + (corner.y - other.y) * (corner.y - other.y);
        const double ec2 = bc2 / 4;
        const double ac2 = (corner.x - center.x) * (corner.x - center.x) +
                           (corner.y - center.y) * (corner.y - center.y);
        const double ae = std::sqrt(ac2 - ec2);
        const double de = ec2 / ae;
        const RealPoint e{(corner.x + other.x) / 2, (corner.y + other.y) / 2};
        poly = {corner, center, other, {e.x + de * (e.x - center.x) / ae, e.y + de * (e.y - center.y) / ae}, corner};
    } else {
        // A bevel is the plain triangle between the centre and the two corners.
        poly = {corner, center, other, corner};
    }
    FillRealPolygon(drawable, gc, poly, xOrg, yOrg, xFtrans, yFtrans);
}

// ---------------------------------------------------------------------------------------------
// Arc lists: dashes, caps and joins

struct ArcRecord {
    // One arc or dash to draw. join and cap are running totals, not indices of its own entries:
    // when render is set, the phase's caps and joins up to these totals are drawn. DrawArcSegment
    // fills bounds, with [0] for the start and [1] for the end.
    Arc16 arc;
    int render, join, cap, selfJoin;
    ArcFace bounds[2];
};
// Names an arc of the same phase and which of its two faces gets the cap. The index may be stored
// before that arc has been added.
struct ArcCapRecord {
    int arcIndex, end;
};
// The arcs of a join can belong to different phases, so each index carries its phase along with
// the face to use.
struct ArcJoinRecord {
    int arcIndex0, arcIndex1, phase0, phase1, end0, end1;
};
struct ArcListPhase {
    std::vector<ArcRecord> arcs;
    std::vector<ArcCapRecord> caps;
    std::vector<ArcJoinRecord> joins;
};
// Real end points in the arc's own coordinates, used to see which arcs touch; selfJoin marks a
// full turn.
struct ArcEnds {
    double x0, y0, x1, y1;
    bool selfJoin;
};

using DashMap = double[91];

void ComputeDashMap(const Arc16& arc, DashMap map) {
    const double w2 = arc.width / 2.0, h2 = arc.height / 2.0;
    double prevx = 0, prevy = 0;
    // map[i] is the length of the curve from 0 to i degrees of the first quadrant, added up from
    // short chords. The other quadrants are congruent, so this one table serves the whole ellipse,
    // with map[90] as the length of a quarter.
    for (int i = 0; i <= 90; ++i) {
        const double x = w2 * CosDegrees(double(i)), y = h2 * SinDegrees(double(i));
        map[i] = i == 0 ? 0.0 : map[i - 1] + std::hypot(x - prevx, y - prevy);
        prevx = x;
        prevy = y;
    }
}

double ArcAngleToLength(int angle, const DashMap map) {
    double total = 0;
    bool odd = false;
    int r = angle;
    while (r >= 5760) {
        total += map[90];
        r -= 5760;
        odd = !odd;
    }
    while (r < 0) {
        total -= map[90];
        r += 5760;
        odd = !odd;
    }
    // Odd quadrants run through the table from its far end. For 7680 (120 degrees), one quarter is
    // counted, 1920 remain and become 3840, which is entry 60, so the result is map[90] + (map[90]
    // - map[60]).
    if (odd) r = 5760 - r;
    const int i = r * 90 / 5760;
    const int excess = r - 64 * i;
    double len = map[i];
    // Between two whole degrees the length is interpolated by the 64ths left over.
    if (excess > 0 && i < 90) len += (map[i + 1] - map[i]) * excess / 64.0;
    return odd ? total + (map[90] - len) : total + len;
}

int ArcAngleAfterLength(int a0, int a1, const DashMap map, int* remaining, bool backwards) {
    // An arc that runs backwards is measured on mirrored angles, so the code below deals with
    // growing angles only; the result is mirrored back at the end.
    if (backwards) {
        a0 = FullCircle - a0;
        a1 = FullCircle - a1;
    }
    if (a1 < a0) a1 += FullCircle;
    const double L0 = ArcAngleToLength(a0, map);
    double length = L0 + *remaining;
    const double side = map[90];
    int a;
    // An arc without length would never use up a dash. The angle is set two turns away, beyond the
    // arc's end, so the end test below takes the arc whole.
    if (side == 0) {
        a = length < 0 ? -46080 : 46080;
    } else {
        int counted = 0;
        bool odd = false;
        // Bounded: lengths come from 16-bit sizes and dash lengths.
        for (int guard = 0; length > side && guard < 1000000; ++guard) {
            length -= side;
            counted += 5760;
            odd = !odd;
        }
        for (int guard = 0; length < 0 && guard < 1000000; ++guard) {
            length += side;
            counted -= 5760;
            odd = !odd;
        }
        // In an odd quadrant the rest is measured from the other end of the table, and the angle
        // found is mirrored again further down. The search then brackets the length between two
        // whole degrees and interpolates.
        if (odd) length = side - length;
        int lo = 0, hi = 90;
        while (hi - lo > 1) {
            const int mid = (lo + hi) / 2;
            if (length > map[mid])
                lo = mid;
            else
                hi = mid;
        }
        const double span = map[lo + 1] - map[lo];
        int partial = int(64 * lo + (span > 0 ? 64 * (length - map[lo]) / span : 0));
        if (odd) partial = 5760 - partial;
        a = counted + partial;
    }
    // The arc ends before the dash does: the used length is taken off, so the dash goes on in the
    // next arc. Otherwise the dash is finished and remaining is 0, which tells the caller to move
    // to the next one.
    if (a > a1) {
        *remaining = int(*remaining - (ArcAngleToLength(a1, map) - L0));
        a = a1;
    } else {
        *remaining = 0;
    }
    if (backwards) a = FullCircle - a;
    return a;
}

// HoldAngle limits an extent to one turn either way and keeps its sign. ReduceAngle maps a
// position into 0 to 23039, so -5760 becomes 17280.
int HoldAngle(int a) { return std::clamp(a, -FullCircle, FullCircle); }
int ReduceAngle(int a) { return ((a % FullCircle) + FullCircle) % FullCircle; }

struct ArcListBuilder {
    // Collects the pieces in two phases: 0 for the on dashes and solid lines, 1 for the off
    // dashes, which are recorded just for the double dash style.
    GCRecord* gc;
    bool dashed, doubleDash;
    ArcListPhase phases[2];

    bool Active(int phase) const { return phase == 0 || doubleDash; }
    // A cap or join that finds no memory is left out.
    void AddCap(int phase, int arcIndex, int end) {
        try {
            phases[phase].caps.push_back(ArcCapRecord{arcIndex, end});
        } catch (const std::bad_alloc&) {
        }
    }
    void AddJoin(int phase, int i0, int i1, int p0, int p1, int e0, int e1) {
        try {
            phases[phase].joins.push_back(ArcJoinRecord{i0, i1, p0, p1, e0, e1});
        } catch (const std::bad_alloc&) {
        }
    }
    ArcRecord& AddArc(int phase, const Arc16& arc) {
        // The returned reference points into a vector and is good until the next arc is added to
        // that phase. Unlike caps and joins, an arc that finds no memory throws and ends the whole
        // list.
        ArcRecord r{};
        r.arc = arc;
        phases[phase].arcs.push_back(r);
        lastPhase = phase;
        return phases[phase].arcs.back();
    }
    // The record added last, in either phase; null before the first.
    ArcRecord* LastAdded() { return lastPhase < 0 ? nullptr : &phases[lastPhase].arcs.back(); }
    int lastPhase = -1;
};

// ComputeArcList's work; a record that finds no memory throws.
bool BuildArcList(const Arc16* arcs, int n, GCRecord* gc, ArcListBuilder& out) {
    out.gc = gc;
    out.dashed = LineStyleOf(gc) != LineSolid;
    out.doubleDash = LineStyleOf(gc) == LineDoubleDash;
    std::vector<ArcEnds> ends(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const Arc16& a = arcs[i];
        const double a0 = a.angle1 / 64.0;
        const int a2 = HoldAngle(a.angle2);
        const double a1 = (a.angle1 + a2) / 64.0;
        // The y terms subtract the sine because angles run counterclockwise while y grows
        // downwards.
        ends[size_t(i)] = ArcEnds{a.x + (a.width / 2.0) * (1 + CosDegrees(a0)),
                                  a.y + (a.height / 2.0) * (1 - SinDegrees(a0)),
                                  a.x + (a.width / 2.0) * (1 + CosDegrees(a1)),
                                  a.y + (a.height / 2.0) * (1 - SinDegrees(a1)), a2 == FullCircle || a2 == -FullCircle};
    }
    const uint8_t* dash = gc->dashList;
    const int ndash = gc->dashCount;
    int iDash = 0, dashRemaining = 0, iphase = 0;
    if (out.dashed) {
        dashRemaining = dash[0];
        int offset = gc->dashOffset;
        // Moves to the dash in which the offset falls. With dashes 4 and 2 and an offset of 5, the
        // first is skipped, 1 unit of the second is used, and the walk starts in phase 1 with 1
        // unit left. At least one dash length must be non-zero for the loop to end;
        // DrawWideArcList checks the list beforehand.
        while (offset > 0) {
            if (offset >= dashRemaining) {
                offset -= dashRemaining;
                iphase = iphase ? 0 : 1;
                iDash = iDash + 1 >= ndash ? 0 : iDash + 1;
                dashRemaining = dash[iDash];
            } else {
                dashRemaining -= offset;
                offset = 0;
            }
        }
    }
    // Kept because each chain of unconnected arcs starts the pattern afresh.
    const int iDashStart = iDash, dashRemainingStart = dashRemaining, iphaseStart = iphase;
    int curphase = iphase;
    auto joined = [&](int i, int j) {
        return std::fabs(ends[size_t(i)].x1 - ends[size_t(j)].x0) < Epsilon &&
               std::fabs(ends[size_t(i)].y1 - ends[size_t(j)].y0) < Epsilon;
    };
    int i;
    // Looks back from the end of the list for a break between neighbours, so that drawing starts
    // right after it. If arc 2 runs into arc 0 but arc 0 does not reach arc 1, the order is 1, 2,
    // 0 and the chain stays whole. A break also means a cap at the start; a closed chain has no
    // break, starts at 0 and gets none.
    for (i = n - 1; i >= 0; --i) {
        const int j = i + 1 == n ? 0 : i + 1;
        if (ends[size_t(i)].selfJoin || i == j || !joined(i, j)) {
            if (out.Active(curphase)) out.AddCap(curphase, 0, 0);
            break;
        }
    }
    const int start = i + 1 >= n ? 0 : i + 1;
    i = start;
    int prevphase = curphase;
    for (int guard = 0; guard < n; ++guard) {
        const int j = i;
        const int nexti = i + 1 == n ? 0 : i + 1;
        const Arc16& arc = arcs[i];
        if (!out.dashed) {
            ArcRecord& r = out.AddArc(curphase, arc);
            r.join = int(out.phases[curphase].joins.size());
            r.cap = int(out.phases[curphase].caps.size());
            r.selfJoin = ends[size_t(i)].selfJoin;
            prevphase = curphase;
        } else {
            // A flat arc from 180 degrees over half a turn is a straight line from left to right.
            // It is dashed by pixel position rather than by angle, and the vertical case below
            // works the same way from top to bottom.
            const bool isLine = arc.height == 0 && ReduceAngle(arc.angle1) == 11520 && arc.angle2 == 11520;
            const bool isVLine = arc.width == 0 && ReduceAngle(arc.angle1) == 5760 && arc.angle2 == 11520;
            DashMap map;
            int startA, endA;
            bool backwards = false;
            if (isLine) {
                startA = arc.x;
                endA = arc.x + arc.width;
            } else if (isVLine) {
                startA = arc.y;
                endA = arc.y + arc.height;
            } else {
                ComputeDashMap(arc, map);
                startA = ReduceAngle(arc.angle1);
                endA = startA + HoldAngle(arc.angle2);
                backwards = arc.angle2 < 0;
            }
            const int phaseAtStart = curphase;
            // An arc without extent enters no dash, yet it still needs a record so that its caps
            // have faces to attach to.
            if (startA == endA) {
                prevphase = curphase;
                const int ph = out.doubleDash ? curphase : 0;
                ArcRecord& r = out.AddArc(ph, arc);
                r.join = int(out.phases[ph].joins.size());
                r.cap = int(out.phases[ph].caps.size());
                r.selfJoin = ends[size_t(i)].selfJoin;
                prevphase = ph;
            }
            int guard2 = 0;
            for (int a = startA; a != endA && guard2 < 100000; ++guard2) {
                int next;
                if (isLine || isVLine) {
                    const int step = std::min(dashRemaining, endA - a);
                    next = a + step;
                    dashRemaining -= step;
                } else {
                    next = ArcAngleAfterLength(a, endA, map, &dashRemaining, backwards);
                    // A dash can be too short to change the rounded angle. Moving one unit keeps
                    // the loop going.
                    if (next == a) next += backwards ? -1 : 1;
                }
                if (out.Active(curphase)) {
                    Arc16 piece = arc;
                    if (isLine) {
                        piece.angle1 = 11520;
                        piece.x = int16_t(a);
                        piece.width = uint16_t(next - a);
                    } else if (isVLine) {
                        piece.angle1 = 5760;
                        piece.y = int16_t(a);
                        piece.height = uint16_t(next - a);
                    } else {
                        piece.angle1 = int16_t(ReduceAngle(a));
                        int d = next - a;
                        if (!backwards && next < a) d += FullCircle;
                        if (backwards && next > a) d -= FullCircle;
                        piece.angle2 = int16_t(HoldAngle(d));
                    }
                    ArcRecord& r = out.AddArc(curphase, piece);
                    const int idx = int(out.phases[curphase].arcs.size()) - 1;
                    // With gaps between the dashes, each cut inside the arc gets a cap. The arc's
                    // own two ends are left to the join and cap decision further down, and in
                    // double dash style the pieces touch, so no caps are needed.
                    if (!out.doubleDash) {
                        if (a != startA) out.AddCap(curphase, idx, 0);
                        if (next != endA) out.AddCap(curphase, idx, 1);
                    }
                    ArcRecord& rr = out.phases[curphase].arcs[size_t(idx)];
                    (void)r;
                    rr.cap = int(out.phases[curphase].caps.size());
                    rr.join = int(out.phases[curphase].joins.size());
                    rr.render = 0;
                    // Just the last dash of a full turn can meet the start again, and only when
                    // the first dash was drawn as well.
                    rr.selfJoin = next == endA && ends[size_t(i)].selfJoin && out.Active(phaseAtStart);
                }
                prevphase = curphase;
                // The phase changes with each dash and is independent of the index, so a list with
                // an odd number of entries swaps on and off at each repetition.
                if (dashRemaining <= 0) {
                    iDash = iDash + 1 >= ndash ? 0 : iDash + 1;
                    curphase = curphase ? 0 : 1;
                    dashRemaining = dash[iDash];
                }
                a = next;
            }
        }
        // k is the last record of this arc; nextk is the index that the next arc's first record
        // will get, although it has not been added yet. After the last arc the next one is the
        // first, hence index 0 and the dash state with which the walk began.
        int k = out.Active(prevphase) ? int(out.phases[prevphase].arcs.size()) - 1 : -1;
        int nextk = out.Active(curphase) ? int(out.phases[curphase].arcs.size()) : 0;
        if (nexti == start) {
            nextk = 0;
            if (out.dashed) {
                iDash = iDashStart;
                curphase = iphaseStart;
                dashRemaining = dashRemainingStart;
            }
        }
        const bool arcsJoin = n > 1 && j != nexti && joined(i, nexti) && !ends[size_t(i)].selfJoin &&
                              !ends[size_t(nexti)].selfJoin;
        // An arc that ends in an off dash still flushes what its on dashes drew.
        if (ArcRecord* last = out.LastAdded()) last->render = arcsJoin ? 0 : 1;
        if (arcsJoin && out.Active(prevphase) && out.Active(curphase)) {
            int joinphase = curphase;
            // A join between an on and an off dash is placed in phase 0. Phase 1 is drawn first,
            // so by then the faces of both arcs have been filled in.
            if (out.doubleDash) {
                if (nexti == start) joinphase = iphaseStart;
                if (joinphase != prevphase) joinphase = 0;
            }
            if (out.Active(joinphase)) {
                out.AddJoin(joinphase, k, nextk, prevphase, curphase, 1, 0);
                if (k >= 0) out.phases[prevphase].arcs[size_t(k)].join = int(out.phases[prevphase].joins.size());
            }
        } else {
            // No join here, so the chain ends with a cap, unless the arc closes on itself.
            if (out.Active(prevphase) && k >= 0 && !out.phases[prevphase].arcs[size_t(k)].selfJoin) {
                out.AddCap(prevphase, k, 1);
                out.phases[prevphase].arcs[size_t(k)].cap = int(out.phases[prevphase].caps.size());
            }
            // The next arc begins a new chain, so its dash pattern starts from the beginning
            // again.
            if (out.dashed && !arcsJoin) {
                iDash = iDashStart;
                curphase = iphaseStart;
                dashRemaining = dashRemainingStart;
            }
            nextk = out.Active(curphase) ? int(out.phases[curphase].arcs.size()) : 0;
            if (nexti == start) {
                nextk = 0;
                if (out.dashed) {
                    iDash = iDashStart;
                    curphase = iphaseStart;
                    dashRemaining = dashRemainingStart;
                }
            }
            if (out.Active(curphase) && (nexti != start || (arcsJoin && out.dashed))) out.AddCap(curphase, nextk, 0);
        }
        i = nexti;
        if (i == start) break;
    }
    // Makes sure that the last record of each phase paints what has been gathered, together with
    // the caps and joins still open.
    for (int p = 0; p < (out.doubleDash ? 2 : 1); ++p) {
        auto& ph = out.phases[p];
        if (!ph.arcs.empty()) {
            ph.arcs.back().render = 1;
            ph.arcs.back().join = int(ph.joins.size());
            ph.arcs.back().cap = int(ph.caps.size());
        }
    }
    return true;
}

// The arc records of the phases; false, with nothing kept, when a record finds no memory.
bool ComputeArcList(const Arc16* arcs, int n, GCRecord* gc, ArcListBuilder& out) {
    try {
        return BuildArcList(arcs, n, gc, out);
    } catch (const std::bad_alloc&) {
        out.phases[0] = ArcListPhase{};
        out.phases[1] = ArcListPhase{};
        out.lastPhase = -1;
        return false;
    }
}

// The scratch bitmap and GC of arcs drawn through a bitmap, given back however the drawing ends.
struct ScratchBitmap {
    ScreenRecord* screen = nullptr;
    PixmapRecord* bitmap = nullptr;
    GCRecord* gc = nullptr;
    ~ScratchBitmap() {
        // Either pointer can still be null when the setup stopped half way.
        if (bitmap) screen->procs.releasePixmap(bitmap);
        if (gc) ReturnScratchGC(gc);
    }
};

// DrawWideArcs, which may run out of memory.
void DrawWideArcList(DrawableHeader* drawable, GCRecord* gc, int count, const Arc16* arcs) {
    // Chooses among three routes: full solid ellipses straight from their table, solid lines of
    // width 0 without caps or joins, and everything else as a list of pieces whose spans are
    // gathered, flushed at the end of each chain, and followed by its caps and joins.
    if (count <= 0) return;
    const int lw = gc->lineWidth;
    if (lw > 0 && LineStyleOf(gc) == LineSolid) {
        // Only leading full ellipses are taken this way, which keeps the painting order; from the
        // first other arc on, the list route takes over.
        while (count > 0 && arcs->width && arcs->height && std::abs(int(arcs->angle2)) >= FullCircle) {
            FillWideEllipse(drawable, gc, *arcs);
            ++arcs;
            --count;
        }
        if (count == 0) return;
    }
    if (lw == 0 && LineStyleOf(gc) == LineSolid) {
        // All arcs go into one set of rows before the single flush, so places where they cross are
        // painted once.
        SpanTableCache tables;
        for (int i = 0; i < count; ++i) DrawArcSegment(drawable, gc, arcs[i], nullptr, nullptr, tables);
        FlushSpanRows(drawable, gc);
        return;
    }
    // A dash list without lengths has no dashes to cut: the arcs are drawn solid.
    if (LineStyleOf(gc) != LineSolid) {
        const bool usable = DashList(gc).Usable();
        if (!usable) {
            // The line style is solid just for the nested call, which therefore cannot come back
            // to this branch, and is put back afterwards.
            const uint32_t style = gc->style;
            gc->style &= ~(3u << GCStyle::LineStyleShift);
            DrawWideArcs(drawable, gc, count, arcs);
            gc->style = style;
            return;
        }
    }
    std::vector<Arc16> moved(arcs, arcs + count);
    DrawableHeader* target = drawable;
    GCRecord* targetGC = gc;
    ScratchBitmap scratch;
    PixmapRecord*& bitmap = scratch.bitmap;
    int xo = 0, yo = 0, pw = 0, ph = 0;
    // The raster functions clear (0), copy (3), inverted copy (12) and set (15) ignore the old
    // pixel, so overlapping arcs, caps and joins may be painted over each other. With any other
    // function an overlap would show, so the shape is first built in a one-bit bitmap and then
    // applied once.
    const int f = gc->function;
    const bool direct = f == 0 || f == 3 || f == 12 || f == 15;
    ScreenRecord* screen = drawable->screen;
    scratch.screen = screen;
    if (!direct) {
        int x1 = 32767, y1 = 32767, x2 = -32768, y2 = -32768;
        for (const Arc16& a : moved) {
            x1 = std::min<int>(x1, a.x);
            y1 = std::min<int>(y1, a.y);
            x2 = std::max<int>(x2, a.x + a.width);
            y2 = std::max<int>(y2, a.y + a.height);
        }
        // The box of the arcs grows by half the line width, rounded up, and is then cut to the
        // drawable, so the bitmap is no larger than what can be seen.
        const int half = (lw + 1) >> 1;
        x1 -= half;
        y1 -= half;
        x2 += half;
        y2 += half;
        xo = std::max(x1, 0);
        yo = std::max(y1, 0);
        pw = std::min<int>(x2, drawable->width) - xo;
        ph = std::min<int>(y2, drawable->height) - yo;
        if (pw < 1 || ph < 1) return;
        // The copies move into the bitmap's coordinates. Only afterwards do xo and yo take on the
        // drawable's position, since from here on they say where the bitmap is to be pushed.
        for (Arc16& a : moved) {
            a.x = int16_t(a.x - xo);
            a.y = int16_t(a.y - yo);
        }
        if (TranslateOf(gc)) {
            xo += drawable->x;
            yo += drawable->y;
        }
        targetGC = scratch.gc = BorrowScratchGC(1, screen);
        if (!targetGC) return;
        GCValue v[6];
        // The values follow the order of the names in the mask below: copy, foreground 1,
        // background 0, then the line's width, cap and join from the caller's GC. The dashes are
        // not carried over, as the pieces are cut with the original GC.
        v[0].value = 3;
        v[1].value = 1;
        v[2].value = 0;
        v[3].value = uint64_t(lw);
        v[4].value = uint64_t(CapStyleOf(gc));
        v[5].value = uint64_t(JoinStyleOf(gc));
        ChangeGCValues(targetGC, GCFunction | GCForeground | GCBackground | GCLineWidth | GCCapStyle | GCJoinStyle, v);
        bitmap = screen->procs.newPixmap ? screen->procs.newPixmap(screen, pw, ph, 1, 1) : nullptr;
        if (!bitmap) return;
        target = &bitmap->drawable;
        ValidateGCForDrawable(target, targetGC);
        XRectangle all{0, 0, uint16_t(pw), uint16_t(ph)};
        // A new bitmap is cleared by painting it with 0; 1 is then set as the colour for the arcs.
        SwitchForeground(target, targetGC, 0);
        if (targetGC->ops->polyFillRectangle) targetGC->ops->polyFillRectangle(target, targetGC, 1, &all);
        SwitchForeground(target, targetGC, 1);
    }
    const uint32_t fg = gc->foreground;
    uint32_t bg = gc->background;
    // These fill styles do not take their colour from a switched foreground, so both dash phases
    // use the same value.
    if (FillStyleOf(gc) == FillTiled || FillStyleOf(gc) == FillOpaqueStippled) bg = fg;
    ArcListBuilder list{};
    SpanTableCache tables;
    if (ComputeArcList(moved.data(), count, gc, list)) {
        int capCount[2] = {0, 0}, joinCount[2] = {0, 0};
        // Off dashes come first. Besides serving the joins between phases, this leaves the GC with
        // its own foreground after the last round.
        for (int phase = list.doubleDash ? 1 : 0; phase >= 0; --phase) {
            if (list.doubleDash) {
                if (phase == 1)
                    SwitchForeground(drawable, gc, bg);
                else
                    SwitchForeground(drawable, gc, fg);
            }
            ArcListPhase& p = list.phases[phase];
            for (size_t r = 0; r < p.arcs.size(); ++r) {
                ArcRecord& rec = p.arcs[r];
                DrawArcSegment(target, targetGC, rec.arc, &rec.bounds[0], &rec.bounds[1], tables);
                // Pieces of a chain are only gathered until its last record. Their faces exist by
                // then, so the caps and joins up to its totals can be drawn.
                if (!rec.render) continue;
                FlushSpanRows(target, targetGC);
                // A closed arc had a start cap recorded before it was known to close; it is passed
                // over here.
                if (rec.selfJoin && capCount[phase] < rec.cap) capCount[phase]++;
                while (capCount[phase] < rec.cap && capCount[phase] < int(p.caps.size())) {
                    const ArcCapRecord& c = p.caps[size_t(capCount[phase])];
                    if (c.arcIndex >= 0 && c.arcIndex < int(p.arcs.size())) {
                        const ArcRecord& a = p.arcs[size_t(c.arcIndex)];
                        DrawArcCap(target, targetGC, a.bounds[c.end], a.arc.x, a.arc.y, a.arc.width / 2.0,
                                   a.arc.height / 2.0);
                    }
                    capCount[phase]++;
                }
                while (joinCount[phase] < rec.join && joinCount[phase] < int(p.joins.size())) {
                    const ArcJoinRecord& j = p.joins[size_t(joinCount[phase])];
                    auto& p0 = list.phases[j.phase0].arcs;
                    auto& p1 = list.phases[j.phase1].arcs;
                    if (j.arcIndex0 >= 0 && j.arcIndex0 < int(p0.size()) && j.arcIndex1 >= 0 &&
                        j.arcIndex1 < int(p1.size())) {
                        const ArcRecord& a0 = p0[size_t(j.arcIndex0)];
                        const ArcRecord& a1 = p1[size_t(j.arcIndex1)];
                        DrawArcJoin(target, targetGC, a0.bounds[j.end0], a1.bounds[j.end1], a0.arc.x, a0.arc.y,
                                    a0.arc.width / 2.0, a0.arc.height / 2.0, a1.arc.x, a1.arc.y, a1.arc.width / 2.0,
                                    a1.arc.height / 2.0);
                    }
                    joinCount[phase]++;
                }
                // Applies the finished chain to the drawable through the caller's GC, then clears
                // the bitmap so that the next chain starts empty.
                if (bitmap) {
                    ValidateGCIfNeeded(drawable, gc);
                    if (gc->ops->pushStipple) gc->ops->pushStipple(gc, bitmap, drawable, pw, ph, xo, yo);
                    XRectangle all{0, 0, uint16_t(pw), uint16_t(ph)};
                    SwitchForeground(target, targetGC, 0);
                    if (targetGC->ops->polyFillRectangle) targetGC->ops->polyFillRectangle(target, targetGC, 1, &all);
                    SwitchForeground(target, targetGC, 1);
                }
            }
        }
    }
}

}  // namespace

// Memory running out ends the call quietly: what was drawn stays, and the scratch bitmap, the
// scratch GC and the GC's foreground are given back.
void DrawWideArcs(DrawableHeader* drawable, GCRecord* gc, int count, const Arc16* arcs) {
    DrawUnlessMemoryRunsOut(drawable, gc, [&] { DrawWideArcList(drawable, gc, count, arcs); });
}

}  // namespace kvlc::xserver
