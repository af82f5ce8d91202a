#include "xserver/ZeroLines.h"

#include "foundation/util/AppliedSettings.h"
#include "xserver/Pixmap.h"
#include "xserver/Privates.h"
#include "xserver/Screen.h"
#include "xserver/Software.h"
#include "xserver/WideLines.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <vector>

namespace kvlc::xserver {

unsigned ZeroLineBias(ScreenRecord* screen) {
    if (!screen || !ZeroLineBiasKey.initialized || !screen->privateArea) return 216;
    return *static_cast<uint32_t*>(PrivateSlice(screen->privateArea, &ZeroLineBiasKey));
}

int DrawSegmentsAsLines(DrawableHeader* drawable, GCRecord* gc, int count, const Segment16* segments) {
    for (int i = 0; i < count; ++i) {
        Point16 pts[2] = {{segments[i].x1, segments[i].y1}, {segments[i].x2, segments[i].y2}};
        if (gc->ops->polyLine) gc->ops->polyLine(drawable, gc, 0, 2, pts);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Pixels

void MergePixel(const DrawableStorage& st, int x, int y, uint32_t andMask, uint32_t xorMask) {
    const int col = x + st.xOffset;
    uint32_t* line = st.base + ptrdiff_t(y + st.yOffset) * st.stride;
    switch (st.bpp) {
        case 8: {
            auto* p = reinterpret_cast<uint8_t*>(line) + col;
            *p = uint8_t((*p & andMask) ^ xorMask);
            break;
        }
        case 16: {
            auto* p = reinterpret_cast<uint16_t*>(line) + col;
            *p = uint16_t((*p & andMask) ^ xorMask);
            break;
        }
        case 32: line[col] = (line[col] & andMask) ^ xorMask; break;
        default: {
            const long bit = long(col) * st.bpp;
            const uint32_t shift = uint32_t(bit & 31);
            const uint32_t mask = (st.bpp >= 32 ? 0xffffffffu : ((1u << st.bpp) - 1)) << shift;
            uint32_t& unit = line[bit >> 5];
            unit = (unit & (andMask | ~mask)) ^ (xorMask & mask);
            break;
        }
    }
}

LineDeltas ComputeLineDeltas(int x1, int y1, int x2, int y2) {
    LineDeltas d{x2 - x1, y2 - y1, 1, 1, 0};
    if (d.adx < 0) {
        d.adx = -d.adx;
        d.signdx = -1;
        d.octant |= OctantXDecreasing;
    }
    if (d.ady < 0) {
        d.ady = -d.ady;
        d.signdy = -1;
        d.octant |= OctantYDecreasing;
    }
    return d;
}

namespace {

// Dash position of a run: the current dash index, whether it is even, and pixels left in it.
struct DashWalker {
    const uint8_t* dashes = nullptr;
    int count = 0;
    int index = 0;
    bool even = true;
    uint32_t left = 0;
    bool solid = false;  // a list without any length: drawn as a solid line

    void Start(GCRecord* gc, uint32_t cycle, int offset) {
        dashes = gc->dashList;
        count = gc->dashCount;
        if (!dashes || count <= 0 || cycle == 0) {
            solid = true;
            return;
        }
        // An odd list walks as if given twice: the toggle below keeps the parity, the pattern
        // repeats only after two passes.
        if (count & 1) cycle *= 2;
        uint32_t o = uint32_t(offset < 0 ? 0 : offset) % cycle;
        index = 0;
        even = true;
        while (o >= dashes[index]) {
            o -= dashes[index];
            Next();
        }
        left = dashes[index] - o;
    }
    void Next() {
        index = index + 1 >= count ? 0 : index + 1;
        even = !even;
    }
    // After a pixel: moves to the next dash when this one is used up, passing over empty dashes.
    void Step() {
        if (solid) return;
        if (--left == 0) {
            do {
                Next();
            } while (dashes[index] == 0);
            left = dashes[index];
        }
    }
};

uint32_t DashCycleOf(GCRecord* gc) {
    if (SoftwareGCState* s = SoftwareState(gc)) return s->dashCycle;
    uint32_t sum = 0;
    for (int i = 0; i < gc->dashCount; ++i) sum += gc->dashList[i];
    return sum;
}

// One move of a walk by pointer steps: p to the next pixel, e its decision.
template <typename P>
[[gnu::always_inline]] inline void Move(P*& p, int& e, ptrdiff_t major, ptrdiff_t both, int e1, int e13) {
    if (e >= 0) {
        p += both;
        e += e13;
    } else {
        p += major;
        e += e1;
    }
}

// Whether a span of this kind may store a pixel twice (plain stores of one value).
template <class Span>
constexpr bool StoresAgain() {
    if constexpr (requires { std::decay_t<Span>::Restores; })
        return std::decay_t<Span>::Restores;
    else
        return false;
}

// A Bresenham walk by pointer steps: Run moves over n pixels and calls put(pointer) for each.
template <typename P>
struct PixelCursor {
    P* p;
    ptrdiff_t major, both;
    int e, e1, e13;  // e: the error after the next major step, so each move is one add per chain

    PixelCursor(P* start, ptrdiff_t majorStep, ptrdiff_t minorStep, int error, int e1_, int e3)
        : p(start), major(majorStep), both(majorStep + minorStep), e(error + e1_), e1(e1_), e13(e1_ + e3) {}

    // The walk as runs of whole pixels: span(first, step, k) for the k pixels first, first + step,
    // ... (step is the major step, or both steps on a diagonal). An axial or diagonal line is one
    // run; a line at least MinRun (2 or more) times as long as it is wide, of 32 pixels or more,
    // is a run per row (or column) of q or q + 1 pixels, decided by one error update a run.
    // False, with nothing walked, for others.
    template <int MinRun, class Span>
    [[gnu::always_inline]] bool Slices(int n, Span&& span) {
        if (n <= 0) return true;
        if (e13 == 0 && e >= 0) {  // diagonal
            span(p, both, n);
            p += both * n;
            return true;
        }
        if (e1 == 0 && e < 0) {  // along the major axis only
            span(p, major, n);
            p += major * n;
            return true;
        }
        // Locals, not the members: the pixel stores may alias memory of the pixel's type.
        const int d1 = e1, d13 = e13;
        const ptrdiff_t step = major, minor = both - major;
        int k, t, q;
        if (!PlanRuns<MinRun>(n, e, d1, d13, &k, &t, &q)) return false;
        P* at = p;
        if constexpr (StoresAgain<Span>()) {
            if (k <= n && (q < 8 || (step != 1 && step != -1))) {
                span(at, step, k);
                at += step * k + minor;
                n -= k;
                NextRun(q, d1, d13, &k, &t);
                int runs = 0;
                CopyRuns<false>(at, step, minor, q, k, t, d1, d13, span.x, n, runs);
            }
        }
        while (k <= n) {
            span(at, step, k);
            at += step * k + minor;
            n -= k;
            NextRun(q, d1, d13, &k, &t);
        }
        int d = t - (k - 1) * d1;  // the decision before the run's first pixel
        if (n > 0) {               // the last run, cut short before its minor step
            span(at, step, n);
            at += step * n;
            d += n * d1;
        }
        p = at;
        e = d;
        return true;
    }

    // The runs of a walk of n pixels from decision d, when it is at least MinRun (2 or more) times
    // as long as it is wide, of 32 pixels or more: the first run's length k and its last pixel's
    // decision t, and q, the length of the others but the last (q or q + 1).
    template <int MinRun>
    [[gnu::always_inline]] static bool PlanRuns(int n, int d, int d1, int d13, int* k, int* t, int* q) {
        // MinRun * minor <= major, the decision no further on than the walk can leave it, and
        // enough pixels to pay for the two divisions.
        if (n < 32 || d1 < 0 || MinRun * int64_t(d1) > int64_t(d1) - d13 || d >= d1) return false;
        // The first run: up to the first pixel whose decision is not negative (one division).
        *k = d >= 0 ? 1 : 2 + (-d - 1) / d1;
        *t = d + (*k - 1) * d1;  // that pixel's decision, in [0, d1)
        *q = (d1 - d13) / d1;
        return true;
    }

    // After the minor step the decision lies in [d13, d13 + d1): the next run is q pixels, or q + 1
    // when the q-th pixel's decision is still negative.
    [[gnu::always_inline]] static void NextRun(int q, int d1, int d13, int* k, int* t) {
        *t += d13 + (q - 1) * d1;
        const int longer = *t >> 31;  // -1 when the run has q + 1 pixels
        *t += d1 & longer;
        *k = q - longer;
    }

    // Whole runs of a plain copy, which may store a pixel twice: each run's q pixels and then its
    // last one (the (q + 1)-th or the q-th again), with no branch on its length; k and t are the
    // next run's, pixels counts down and so does runs when ByRuns, and the runs stop where either
    // would not hold the next one.
    template <bool ByRuns>
    [[gnu::always_inline]] static void CopyRuns(P*& at, ptrdiff_t step, ptrdiff_t minor, int q, int& k, int& t, int d1,
                                                int d13, P x, int& pixels, int& runs) {
        // Q: the run length when known at compile time (the loop unrolled), else 0.
        auto loop = [&](auto length) __attribute__((always_inline)) {
            constexpr int Q = decltype(length)::value;
            const int r = Q ? Q : q;
            const ptrdiff_t last = ptrdiff_t(r - 1) * step, next = ptrdiff_t(r) * step + minor;
            P* a = at;
            int kk = k, tt = t, left = pixels, count = runs;
            while (kk <= left && (!ByRuns || count > 0)) {
                for (int i = 0; i < r; ++i) a[i * step] = x;
                const ptrdiff_t more = ptrdiff_t(r - kk) & step;  // step or 0: k is r + 1 or r
                a[last + more] = x;
                a += next + more;
                left -= kk;
                if constexpr (ByRuns) --count;
                NextRun(r, d1, d13, &kk, &tt);
            }
            at = a;
            k = kk;
            t = tt;
            pixels = left;
            runs = count;
        };
        switch (q) {
            case 2: loop(std::integral_constant<int, 2>{}); break;
            case 3: loop(std::integral_constant<int, 3>{}); break;
            case 4: loop(std::integral_constant<int, 4>{}); break;
            default: loop(std::integral_constant<int, 0>{}); break;
        }
    }

    template <class Put>
    [[gnu::always_inline]] void Run(int n, Put&& put) {
        if (e13 == 0 && e >= 0) {  // diagonal
            while (n-- > 0) {
                put(p);
                p += both;
            }
        } else if (e1 == 0 && e < 0) {  // along the major axis only
            while (n-- > 0) {
                put(p);
                p += major;
            }
        } else {
            while (n-- > 0) {
                put(p);
                Move(p, e, major, both, e1, e13);
            }
        }
    }
};

template <typename P>
inline PixelCursor<P> CursorAt(const DrawableStorage& st, int signdx, int signdy, int axis, int x, int y, int e, int e1,
                               int e3) {
    const ptrdiff_t row = ptrdiff_t(st.stride) * ptrdiff_t(sizeof(uint32_t) / sizeof(P)) * signdy;
    return PixelCursor<P>(PixelAt<P>(st, x, y), axis == AxisX ? signdx : row, axis == AxisX ? row : signdx, e, e1, e3);
}

// The walk of the line from (x1, y1) toward (x2, y2) as the Bresenham engine draws it, with the
// screen's zero-line bias.
template <typename P>
[[gnu::always_inline]] inline PixelCursor<P> LineCursor(const DrawableStorage& st, unsigned bias, int x1, int y1,
                                                        int x2, int y2) {
    int adx = x2 - x1, ady = y2 - y1, octant = 0;
    const ptrdiff_t row = ptrdiff_t(st.stride) * ptrdiff_t(sizeof(uint32_t) / sizeof(P));
    ptrdiff_t sx = 1, sy = row;
    if (adx < 0) {
        adx = -adx;
        sx = -1;
        octant |= OctantXDecreasing;
    }
    if (ady < 0) {
        ady = -ady;
        sy = -row;
        octant |= OctantYDecreasing;
    }
    P* p = PixelAt<P>(st, x1, y1);
    if (adx < ady) {
        octant |= OctantYMajor;
        return PixelCursor<P>(p, sy, sx, -ady - int((bias >> octant) & 1), 2 * adx, -2 * ady);
    }
    return PixelCursor<P>(p, sx, sy, -adx - int((bias >> octant) & 1), 2 * ady, -2 * adx);
}

// k pixels from p, step apart (a row's neighbours when step is 1 or -1), stored for a plain copy
// (Copy), merged otherwise.
template <typename P, bool Copy>
[[gnu::always_inline]] inline void PutSpan(P* p, ptrdiff_t step, int k, P a, P x) {
    if (Copy && k >= 8 && (step == 1 || step == -1)) {
        FillPixels(step < 0 ? p - (k - 1) : p, k, x);
        return;
    }
    auto put = [a, x](P* q) { *q = Copy ? x : P((*q & a) ^ x); };
    // Four pixels a round and a jump into the rest: short pieces end in no loop branch.
    for (; k >= 4; k -= 4, p += 4 * step) {
        put(p);
        put(p + step);
        put(p + 2 * step);
        put(p + 3 * step);
    }
    switch (k) {
        case 3: put(p + 2 * step); [[fallthrough]];
        case 2: put(p + step); [[fallthrough]];
        case 1: put(p); [[fallthrough]];
        default: break;
    }
}

// The spans of one pen.
template <typename P, bool Copy>
struct SpanPen {
    static constexpr bool Restores = Copy;  // storing a pixel again leaves it as it was
    P a, x;
    [[gnu::always_inline]] void operator()(P* p, ptrdiff_t step, int k) const { PutSpan<P, Copy>(p, step, k, a, x); }
};

// Solid lines of one pixel size and pen.
template <typename P, bool Copy>
struct ThinPen : SolidPen<P, Copy> {
    unsigned bias;

    using SolidPen<P, Copy>::st;
    using SolidPen<P, Copy>::xorMask;
    using SolidPen<P, Copy>::Put;

    [[gnu::always_inline]] void Run(PixelCursor<P>& c, int len) const {
        const P a = this->andMask, x = xorMask;
        if (!c.template Slices<2>(len, SpanPen<P, Copy>{a, x}))
            c.Run(len, [a, x](P* q) { *q = Copy ? x : P((*q & a) ^ x); });
    }
    void Walk(int signdx, int signdy, int axis, int x, int y, int e, int e1, int e3, int len) const {
        PixelCursor<P> c = CursorAt<P>(st, signdx, signdy, axis, x, y, e, e1, e3);
        Run(c, len);
    }
    // len pixels of the line from (x1, y1) toward (x2, y2), as the Bresenham engine draws them.
    [[gnu::always_inline]] void Line(int x1, int y1, int x2, int y2, int len) const {
        PixelCursor<P> c = LineCursor<P>(st, bias, x1, y1, x2, y2);
        Run(c, len);
    }
};

// A plain copy's long lines drawn band by band: each band of rows, about as large as the
// first-level cache, takes every kept line's pixels in it before the next band starts (a steep line
// alone touches a cache line a pixel). Every pixel of a request gets the same value, so the order
// in which its lines are drawn leaves the same pixels. Lines going down are drawn in bands from
// the top, lines going up from the bottom, each line's pixels in its own order; the lines of one
// kind and run length go together, so that each goes through a loop of its own.
template <typename P>
class RowBands {
public:
    static constexpr long Bytes = 64 * 1024;  // a band's pixels in the clip's columns
    static constexpr int MinRows = 16;        // thinner bands cost more than they keep in the cache
    static constexpr int MinBands = 4;        // a line shorter than this many bands' rows goes as it comes

    // Bands of the rows the clip's box spans, when there are at least three of MinRows rows or more
    // and a few lines.
    RowBands(const DrawableStorage& st, const Box& clip, int count, P x) : x_(x) {
        rows_ = int(Bytes / (std::max(1L, long(clip.x2 - clip.x1)) * long(sizeof(P))));
        top_ = clip.y1 + st.yOffset;
        bands_ = (clip.y2 - clip.y1 + rows_ - 1) / rows_;
        minLength_ = MinBands * rows_;
        if (count < 8 || rows_ < MinRows || bands_ < 3) bands_ = 0;
    }
    // The length from which a line may be kept: INT_MAX when the lines are drawn as they come.
    int MinLength() const { return bands_ ? minLength_ : INT_MAX; }
    // Keeps the line of the cursor's len pixels (MinLength() or more) from storage row `row` when
    // it is a vertical or diagonal run or a line of runs, drawing its first run now; false, with
    // nothing drawn, for others.
    bool Keep(const PixelCursor<P>& c, int len, int row) {
        Line l{c.p, 0, 0, len, 0, 0, 0, c.e1, c.e13, row, 0};
        int down = 1, kind = OneRun;
        if ((c.e13 == 0 && c.e >= 0) || (c.e1 == 0 && c.e < 0)) {  // one run: the same pixels from the top
            l.step = c.e1 == 0 ? c.major : c.both;
            if (l.step == 1 || l.step == -1) return false;  // one row
            if (l.step < 0) {
                l.at += l.step * (len - 1);
                l.step = -l.step;
                l.row -= len - 1;
            }
        } else {
            int k;
            if (!PixelCursor<P>::template PlanRuns<2>(len, c.e, c.e1, c.e13, &k, &l.t, &l.q)) return false;
            l.step = c.major;
            l.minor = c.both - c.major;
            const bool across = l.step == 1 || l.step == -1;
            if (across && l.q >= 8) return false;  // long runs along rows: few cache lines
            const int dir = (across ? l.minor : l.step) > 0 ? 1 : -1;
            down = dir > 0;
            // The first run now, so that the kept runs are all q or q + 1 pixels.
            PutSpan<P, true>(l.at, l.step, k, 0, x_);
            l.at += l.step * k + l.minor;
            l.n -= k;
            l.row += dir * (across ? 1 : k);
            PixelCursor<P>::NextRun(l.q, l.d1, l.d13, &l.k, &l.t);
            if (l.n <= 0) return true;
            kind = (across ? Rows2 : Columns2) + (l.q <= 4 ? l.q - 2 : 3);
        }
        l.band = (l.row - top_) / rows_;
        if (!kept_) {
            kept_ = &Kept();
            for (auto& direction : kept_->lines)
                for (auto& v : direction) v.clear();
        }
        kept_->lines[down][kind].push_back(l);
        return true;
    }
    // Draws the kept lines.
    void Draw() {
        if (!kept_) return;
        Pass<1>();
        Pass<-1>();
    }

private:
    enum Kind { Span, Columns, Rows };  // one run; runs along columns (a row a pixel); along rows
    enum Class { OneRun, Columns2, Columns3, Columns4, ColumnsQ, Rows2, Rows3, Rows4, RowsQ, Classes };
    struct Line {
        P* at;  // the next pixel
        ptrdiff_t step, minor;
        int n;     // pixels left
        int k, t;  // the next run's length (q or q + 1) and the decision of its last pixel
        int q, d1, d13;
        int row;  // the next pixel's row
        int band;
    };

    // The lines of one class in a pass: order[first, drawn) are being drawn, order[next, end) wait
    // for their band.
    struct Drawn {
        size_t first, drawn, next, end;
    };

    // The lines of one direction (Dir 1: down), band by band in that direction.
    template <int Dir>
    void Pass() {
        auto& classes = kept_->lines[Dir > 0];
        std::vector<Line>& order = kept_->order;
        size_t total = 0;
        for (auto& v : classes) total += v.size();
        if (total == 0) return;
        order.resize(total);
        // Each class ordered by the band its lines start in, in drawing order (a counting sort).
        std::vector<int>& first = kept_->counts;
        Drawn drawn[Classes];
        size_t at = 0;
        for (int c = 0; c < Classes; ++c) {
            first.assign(size_t(bands_) + 1, 0);
            auto key = [&](const Line& l) { return size_t(Dir > 0 ? l.band : bands_ - 1 - l.band); };
            for (const Line& l : classes[c]) ++first[key(l) + 1];
            for (size_t b = 1; b < first.size(); ++b) first[b] += first[b - 1];
            for (const Line& l : classes[c]) order[at + size_t(first[key(l)]++)] = l;
            drawn[c] = {at, at, at, at + classes[c].size()};
            at += classes[c].size();
        }
        for (int i = 0; i < bands_; ++i) {
            const int band = Dir > 0 ? i : bands_ - 1 - i;
            const int start = top_ + band * rows_;
            Band<Dir, Span, 0>(order, drawn[OneRun], band, start);
            Band<Dir, Columns, 2>(order, drawn[Columns2], band, start);
            Band<Dir, Columns, 3>(order, drawn[Columns3], band, start);
            Band<Dir, Columns, 4>(order, drawn[Columns4], band, start);
            Band<Dir, Columns, 0>(order, drawn[ColumnsQ], band, start);
            Band<Dir, Rows, 2>(order, drawn[Rows2], band, start);
            Band<Dir, Rows, 3>(order, drawn[Rows3], band, start);
            Band<Dir, Rows, 4>(order, drawn[Rows4], band, start);
            Band<Dir, Rows, 0>(order, drawn[RowsQ], band, start);
        }
    }

    // One class's lines in one band: those that start in it join the drawn ones, and each drawn
    // line goes on to the band's end (its last run may pass it).
    template <int Dir, int K, int Q>
    void Band(std::vector<Line>& order, Drawn& d, int band, int start) {
        while (d.next < d.end && order[d.next].band == band) order[d.drawn++] = order[d.next++];
        const P x = x_;
        for (size_t j = d.first; j < d.drawn;) {
            Line& l = order[j];
            Piece<Dir, K, Q>(l, Dir > 0 ? start + rows_ - l.row : l.row - start + 1, x);
            if (l.n > 0)
                ++j;
            else
                l = order[--d.drawn];
        }
    }

    // The line's pixels in its next `rows` rows, or up to the end of the run that passes them.
    template <int Dir, int K, int Q>
    [[gnu::always_inline]] static void Piece(Line& l, int rows, P x) {
        P* a = l.at;
        const ptrdiff_t step = l.step;
        if constexpr (K == Span) {
            const int m = std::min(l.n, rows);
            PutSpan<P, true>(a, step, m, 0, x);
            l.at = a + step * m;
            l.n -= m;
            l.row += m;
        } else {
            const int r = Q ? Q : l.q, d1 = l.d1, d13 = l.d13;
            const ptrdiff_t last = ptrdiff_t(r - 1) * step, next = ptrdiff_t(r) * step + l.minor;
            int n = l.n, k = l.k, t = l.t, left = rows;
            while (left > 0 && k <= n) {
                // The run's r pixels and then its last, the (r + 1)-th or the r-th again.
                for (int i = 0; i < r; ++i) a[i * step] = x;
                const ptrdiff_t more = ptrdiff_t(r - k) & step;  // step or 0: k is r + 1 or r
                a[last + more] = x;
                a += next + more;
                n -= k;
                left -= K == Columns ? k : 1;
                PixelCursor<P>::NextRun(r, d1, d13, &k, &t);
            }
            if (k > n) {  // the line's last run, cut short
                PutSpan<P, true>(a, step, n, 0, x);
                n = 0;
            }
            l.at = a;
            l.n = n;
            l.k = k;
            l.t = t;
            l.row += Dir * (rows - left);
        }
    }

    // The kept lines by direction (going up, going down) and class, a pass's lines in order and
    // its counts: the thread's, kept from request to request.
    struct Store {
        std::vector<Line> lines[2][Classes], order;
        std::vector<int> counts;
    };
    static Store& Kept() {
        static thread_local Store store;
        return store;
    }

    Store* kept_ = nullptr;  // once a line is kept
    P x_;
    int rows_, top_, bands_, minLength_;
};

// Calls body(pen) with the line pen of the storage's pixel size and the masks; false for other sizes.
template <class Body>
bool WithThinPen(const DrawableStorage& st, uint32_t andMask, uint32_t xorMask, unsigned bias, Body&& body) {
    return WithSolidPen(st, andMask, xorMask, [&](const auto& pen) {
        using Pen = std::decay_t<decltype(pen)>;
        body(ThinPen<typename Pen::Pixel, Pen::copy>{pen, bias});
    });
}

// Walks a Bresenham run and calls plot(x, y) for each pixel.
template <class Plot>
inline void WalkRun(int signdx, int signdy, int axis, int x, int y, int e, int e1, int e3, int len, Plot&& plot) {
    if (axis == AxisX) {
        while (len-- > 0) {
            plot(x, y);
            x += signdx;
            e += e1;
            if (e >= 0) {
                y += signdy;
                e += e3;
            }
        }
    } else {
        while (len-- > 0) {
            plot(x, y);
            y += signdy;
            e += e1;
            if (e >= 0) {
                x += signdx;
                e += e3;
            }
        }
    }
}

// A solid run: stores the pixel for a plain copy, merges it otherwise.
void SolidPixels(const DrawableStorage& st, uint32_t andMask, uint32_t xorMask, int signdx, int signdy, int axis, int x,
                 int y, int e, int e1, int e3, int len) {
    const bool sized = WithThinPen(st, andMask, xorMask, 0,
                                   [&](const auto& pen) { pen.Walk(signdx, signdy, axis, x, y, e, e1, e3, len); });
    if (!sized)
        WalkRun(signdx, signdy, axis, x, y, e, e1, e3, len,
                [&](int px, int py) { MergePixel(st, px, py, andMask, xorMask); });
}

void SolidRun(DrawableHeader* drawable, GCRecord* gc, int signdx, int signdy, int axis, int x, int y, int e, int e1,
              int e3, int len) {
    DrawableStorage st;
    SoftwareGCState* s = SoftwareState(gc);
    if (!s || !LookupDrawableStorage(drawable, &st)) return;
    SolidPixels(st, s->fgAnd, s->fgXor, signdx, signdy, axis, x, y, e, e1, e3, len);
}

// Whole periods of a two-length dash list from the start of its even dash, as many as len holds:
// the on dash's stores (or merges), the off dash's too for a double dash, else its steps. Returns
// the pixels left.
template <typename P, bool DoubleDash, bool Copy>
[[gnu::noinline]] int DashPeriods(P*& at, int& error, const PixelCursor<P>& c, int len, uint32_t on, uint32_t off, P fa,
                                  P fx, P ba, P bx) {
    P* p = at;
    int e = error;
    const ptrdiff_t major = c.major, both = c.both;
    const int e1 = c.e1, e13 = c.e13;
    auto step = [&] { Move(p, e, major, both, e1, e13); };
    for (const int period = int(on + off); len >= period; len -= period) {
        for (uint32_t k = on; k > 0; --k) {
            *p = Copy ? fx : P((*p & fa) ^ fx);
            step();
        }
        for (uint32_t k = off; k > 0; --k) {
            if constexpr (DoubleDash) *p = Copy ? bx : P((*p & ba) ^ bx);
            step();
        }
    }
    at = p;
    error = e;
    return len;
}

// The dash runs of a walk: each dash a run of stores (Copy: the and-masks are 0) or merges, or,
// for the off dashes of an on-off line, of steps alone; next() moves to the following dash. With
// the lengths of a two-length list (on, off; else 0), whole periods go without dash tests.
template <typename P, bool DoubleDash, bool Copy, class Next>
inline void DashRuns(P*& p, int& e, const PixelCursor<P>& c, bool& even, uint32_t& left, int len, P fa, P fx, P ba,
                     P bx, uint32_t on, uint32_t off, Next&& next) {
    const ptrdiff_t major = c.major, both = c.both;
    const int e1 = c.e1, e13 = c.e13;
    auto step = [&] { Move(p, e, major, both, e1, e13); };
    auto put = [&](P a, P x) {
        if constexpr (Copy)
            *p = x;
        else
            *p = P((*p & a) ^ x);
        step();
    };
    // Four pixels a round and a jump into the rest: short dashes end in no loop branch.
    auto draw = [&](int k, P a, P x) {
        for (; k >= 4; k -= 4) {
            put(a, x);
            put(a, x);
            put(a, x);
            put(a, x);
        }
        switch (k) {
            case 3: put(a, x); [[fallthrough]];
            case 2: put(a, x); [[fallthrough]];
            case 1: put(a, x); [[fallthrough]];
            default: break;
        }
    };
    auto skip = [&](int k) {
        for (; k >= 4; k -= 4) {
            step();
            step();
            step();
            step();
        }
        switch (k) {
            case 3: step(); [[fallthrough]];
            case 2: step(); [[fallthrough]];
            case 1: step(); [[fallthrough]];
            default: break;
        }
    };
    while (len > 0) {
        if (on && even && left == on) {
            // At the start of an even dash of a two-length list: whole periods, no dash tests.
            len = DashPeriods<P, DoubleDash, Copy>(p, e, c, len, on, off, fa, fx, ba, bx);
            if (len == 0) break;
        }
        const int n = left >= uint32_t(len) ? len : int(left);
        len -= n;
        left -= uint32_t(n);
        if (even || DoubleDash)  // one call of each, so that both are inlined
            draw(n, even ? fa : ba, even ? fx : bx);
        else
            skip(n);
        if (left == 0) next();
    }
}

// On-off dashed lines go by runs only where runs are long: short runs cut by short dashes make
// pieces of varying length whose loops cost more than the walk by pixels.
constexpr int DashMinRun = 8;

// A dashed walk of len pixels from the cursor and the dash position, both advanced.
template <typename P, bool DoubleDash, bool Copy>
void DashPixels(PixelCursor<P>& c, DashWalker& dash, int len, P fa, P fx, P ba, P bx) {
    // Locals, not the records: the pixel stores may alias memory of the pixel's type.
    P* p = c.p;
    int e = c.e;
    const uint8_t* const dashes = dash.dashes;
    const int count = dash.count;
    int index = dash.index;
    bool even = dash.even;
    uint32_t left = dash.left;
    // The walk's runs cut at the dash ends: each piece one span of the dash's pen (or none). on
    // and off: the list's two lengths, or 0.
    auto walk = [&](uint32_t on, uint32_t off, auto&& next) __attribute__((always_inline)) {
        auto pieces = [&](auto q, ptrdiff_t step, int k) __attribute__((always_inline)) {
            while (k > 0) {
                const int n = left >= uint32_t(k) ? k : int(left);
                if (even)
                    PutSpan<P, Copy>(q, step, n, fa, fx);
                else if (DoubleDash)
                    PutSpan<P, Copy>(q, step, n, ba, bx);
                q += step * n;
                k -= n;
                left -= uint32_t(n);
                if (left == 0) next();
            }
        };
        // A double dash draws every piece: its pixel walk measured faster than the pieces.
        if (!DoubleDash && c.template Slices<DashMinRun>(len, pieces)) return;
        DashRuns<P, DoubleDash, Copy>(p, e, c, even, left, len, fa, fx, ba, bx, on, off, next);
        c.p = p;
        c.e = e;
    };
    if (count <= 2 && dashes[0] && dashes[count - 1]) {
        // One or two lengths: the next one from registers (the index follows the parity).
        const uint32_t on = dashes[0], off = dashes[count - 1];
        walk(on, off, [&] {
            even = !even;
            left = even ? on : off;
        });
        index = count == 2 && !even;
    } else {
        walk(0, 0, [&] {
            do {  // passing over empty dashes
                index = index + 1 >= count ? 0 : index + 1;
                even = !even;
                left = dashes[index];
            } while (left == 0);
        });
    }
    dash.index = index;
    dash.even = even;
    dash.left = left;
}

// Dashed lines of one pixel size: the foreground's and background's masks.
template <typename P, bool DoubleDash, bool Copy>
struct DashPen {
    P fa, fx, ba, bx;
    void Draw(PixelCursor<P>& c, DashWalker& dash, int len) const {
        if (dash.solid)
            c.Run(len, [this](P* p) { *p = P((*p & fa) ^ fx); });
        else
            DashPixels<P, DoubleDash, Copy>(c, dash, len, fa, fx, ba, bx);
    }
};

// Calls body(pen) with the dash pen of the pixel size for the GC's masks and line style; false for
// other sizes.
template <class Body>
bool WithDashPen(int bpp, const SoftwareGCState& s, bool doubleDash, Body&& body) {
    return WithPixelType(bpp, [&](auto type) {
        using P = decltype(type);
        const P fa = P(s.fgAnd), fx = P(s.fgXor), ba = P(s.bgAnd), bx = P(s.bgXor);
        if (!doubleDash && fa == 0)
            body(DashPen<P, false, true>{0, fx, 0, 0});
        else if (!doubleDash)
            body(DashPen<P, false, false>{fa, fx, 0, 0});
        else if (fa == 0 && ba == 0)
            body(DashPen<P, true, true>{0, fx, 0, bx});
        else
            body(DashPen<P, true, false>{fa, fx, ba, bx});
    });
}

void DashRun(DrawableHeader* drawable, GCRecord* gc, int* dashOffset, int signdx, int signdy, int axis, int x, int y,
             int e, int e1, int e3, int len) {
    DrawableStorage st;
    SoftwareGCState* s = SoftwareState(gc);
    if (!s || !LookupDrawableStorage(drawable, &st)) return;
    const bool doubleDash = LineStyleOf(gc) == 2;
    DashWalker dash;
    dash.Start(gc, s->dashCycle, *dashOffset);
    const bool sized = WithDashPen(st.bpp, *s, doubleDash, [&](const auto& pen) {
        auto c = CursorAt<decltype(pen.fx)>(st, signdx, signdy, axis, x, y, e, e1, e3);
        pen.Draw(c, dash, len);
    });
    if (sized) return;
    WalkRun(signdx, signdy, axis, x, y, e, e1, e3, len, [&](int px, int py) {
        if (dash.solid || dash.even)
            MergePixel(st, px, py, s->fgAnd, s->fgXor);
        else if (doubleDash)
            MergePixel(st, px, py, s->bgAnd, s->bgXor);
        dash.Step();
    });
}

void SetForeground(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel) {
    GCValue v;
    v.value = pixel;
    ChangeGCValues(gc, GCForeground, &v);
    ValidateGCForDrawable(drawable, gc);
}

}  // namespace

void BresenhamSolid8(DrawableHeader* d, GCRecord* gc, int*, int sx, int sy, int axis, int x, int y, int e, int e1,
                     int e3, int len) {
    SolidRun(d, gc, sx, sy, axis, x, y, e, e1, e3, len);
}
void BresenhamSolid16(DrawableHeader* d, GCRecord* gc, int*, int sx, int sy, int axis, int x, int y, int e, int e1,
                      int e3, int len) {
    SolidRun(d, gc, sx, sy, axis, x, y, e, e1, e3, len);
}
void BresenhamSolid32(DrawableHeader* d, GCRecord* gc, int*, int sx, int sy, int axis, int x, int y, int e, int e1,
                      int e3, int len) {
    SolidRun(d, gc, sx, sy, axis, x, y, e, e1, e3, len);
}
void BresenhamSolid(DrawableHeader* d, GCRecord* gc, int*, int sx, int sy, int axis, int x, int y, int e, int e1,
                    int e3, int len) {
    SolidRun(d, gc, sx, sy, axis, x, y, e, e1, e3, len);
}
void BresenhamDash8(DrawableHeader* d, GCRecord* gc, int* off, int sx, int sy, int axis, int x, int y, int e, int e1,
                    int e3, int len) {
    DashRun(d, gc, off, sx, sy, axis, x, y, e, e1, e3, len);
}
void BresenhamDash16(DrawableHeader* d, GCRecord* gc, int* off, int sx, int sy, int axis, int x, int y, int e, int e1,
                     int e3, int len) {
    DashRun(d, gc, off, sx, sy, axis, x, y, e, e1, e3, len);
}
void BresenhamDash32(DrawableHeader* d, GCRecord* gc, int* off, int sx, int sy, int axis, int x, int y, int e, int e1,
                     int e3, int len) {
    DashRun(d, gc, off, sx, sy, axis, x, y, e, e1, e3, len);
}
void BresenhamDash(DrawableHeader* d, GCRecord* gc, int* off, int sx, int sy, int axis, int x, int y, int e, int e1,
                   int e3, int len) {
    DashRun(d, gc, off, sx, sy, axis, x, y, e, e1, e3, len);
}

void BresenhamFill(DrawableHeader* d, GCRecord* gc, int*, int sx, int sy, int axis, int x, int y, int e, int e1, int e3,
                   int len) {
    WalkRun(sx, sy, axis, x, y, e, e1, e3, len, [&](int px, int py) { FillRectangle(d, gc, px, py, 1, 1); });
}

void BresenhamFillDash(DrawableHeader* d, GCRecord* gc, int* off, int sx, int sy, int axis, int x, int y, int e, int e1,
                       int e3, int len) {
    const bool doubleDash = LineStyleOf(gc) == 2;
    const int fill = FillStyleOf(gc);
    const bool recolour = doubleDash && (fill == FillSolid || fill == FillStippled);
    const uint32_t fg = gc->foreground, bg = gc->background;
    DashWalker dash;
    dash.Start(gc, DashCycleOf(gc), *off);
    WalkRun(sx, sy, axis, x, y, e, e1, e3, len, [&](int px, int py) {
        const bool even = dash.solid || dash.even;
        if (even || doubleDash) {
            if (recolour) {
                const uint32_t want = even ? fg : bg;
                if (gc->foreground != want) SetForeground(d, gc, want);
            }
            FillRectangle(d, gc, px, py, 1, 1);
        }
        dash.Step();
    });
    if (recolour && gc->foreground != fg) SetForeground(d, gc, fg);
}

BresenhamProc ChooseBresenham(DrawableHeader* drawable, GCRecord* gc) {
    const bool solidLine = LineStyleOf(gc) == 0;
    const bool solidFill = FillStyleOf(gc) == FillSolid;
    if (!solidFill) return solidLine ? BresenhamFill : BresenhamFillDash;
    SoftwareGCState* s = SoftwareState(gc);
    const int bpp = drawable->bitsPerPixel;
    if (solidLine) {
        if (s && s->fgAnd == 0) {
            if (bpp == 8) return BresenhamSolid8;
            if (bpp == 16) return BresenhamSolid16;
            if (bpp == 32) return BresenhamSolid32;
        }
        return BresenhamSolid;
    }
    if (s && s->fgAnd == 0 && (LineStyleOf(gc) == 1 || s->bgAnd == 0)) {
        if (bpp == 8) return BresenhamDash8;
        if (bpp == 16) return BresenhamDash16;
        if (bpp == 32) return BresenhamDash32;
    }
    return BresenhamDash;
}

void DrawClippedSegment(DrawableHeader* drawable, GCRecord* gc, int x1, int y1, int x2, int y2, bool drawLast,
                        int* dashOffset) {
    BresenhamProc proc = ChooseBresenham(drawable, gc);
    const unsigned bias = ZeroLineBias(gc->screen);
    const LineDeltas deltas = ComputeLineDeltas(x1, y1, x2, y2);
    const int adx = deltas.adx, ady = deltas.ady, signdx = deltas.signdx, signdy = deltas.signdy;
    int octant = deltas.octant;
    int axis, e, e1, e2, len;
    if (ady < adx) {
        axis = AxisX;
        e1 = 2 * ady;
        e2 = 2 * ady - 2 * adx;
        e = 2 * ady - adx;
        len = adx;
    } else {
        axis = AxisY;
        octant |= OctantYMajor;
        e1 = 2 * adx;
        e2 = 2 * adx - 2 * ady;
        e = 2 * adx - ady;
        len = ady;
    }
    if ((bias >> octant) & 1) e -= 1;
    const int e3 = e2 - e1;
    e -= e1;
    if (drawLast) ++len;
    const int d0 = *dashOffset;
    *dashOffset = d0 + len;

    const Region* clip = gc->compositeClip;
    if (!clip) return;
    const Box* boxes = RegionBoxesOrExtents(clip);
    const long n = RegionBoxCount(clip);
    for (long i = 0; i < n; ++i) {
        const Box& b = boxes[i];
        auto code = [&](int x, int y) {
            int c = 0;
            if (x < b.x1)
                c |= OutLeft;
            else if (x >= b.x2)
                c |= OutRight;
            if (y < b.y1)
                c |= OutAbove;
            else if (y >= b.y2)
                c |= OutBelow;
            return c;
        };
        int oc1 = code(x1, y1), oc2 = code(x2, y2);
        if ((oc1 | oc2) == 0) {
            int off = d0;
            proc(drawable, gc, &off, signdx, signdy, axis, x1, y1, e, e1, e3, len);
            break;
        }
        if (oc1 & oc2) continue;
        int nx1 = x1, ny1 = y1, nx2 = x2, ny2 = y2, clip1 = 0, clip2 = 0;
        if (ClipZeroWidthLine(b.x1, b.y1, b.x2 - 1, b.y2 - 1, &nx1, &ny1, &nx2, &ny2, unsigned(adx), unsigned(ady),
                              &clip1, &clip2, octant, bias, oc1, oc2) == -1)
            continue;
        int clen = axis == AxisX ? std::abs(nx2 - nx1) : std::abs(ny2 - ny1);
        if (clip2 || drawLast) ++clen;
        if (!clen) continue;
        int off = d0, err = e;
        if (clip1) {
            const int dmaj = axis == AxisX ? std::abs(nx1 - x1) : std::abs(ny1 - y1);
            const int dmin = axis == AxisX ? std::abs(ny1 - y1) : std::abs(nx1 - x1);
            off += dmaj;
            // The error term after the clipped steps fits an int; its parts may not.
            err = int(int64_t(err) + int64_t(e3) * dmin + int64_t(e1) * dmaj);
        }
        proc(drawable, gc, &off, signdx, signdy, axis, nx1, ny1, err, e1, e3, clen);
    }
}

// ---------------------------------------------------------------------------------------------
// Points, polylines and segments

namespace {

// Points made absolute (mode previous) in a buffer the caller keeps.
const Point16* AbsolutePoints(int mode, int count, const Point16* points, std::vector<Point16>& buffer) {
    if (mode != 1 || count < 2) return points;
    buffer.assign(points, points + count);
    for (int i = 1; i < count; ++i) {
        buffer[i].x = int16_t(buffer[i].x + buffer[i - 1].x);
        buffer[i].y = int16_t(buffer[i].y + buffer[i - 1].y);
    }
    return buffer.data();
}

inline void SetCapStyle(GCRecord* gc, int cap) {
    gc->style = (gc->style & ~(3u << GCStyle::CapStyleShift)) | (uint32_t(cap) << GCStyle::CapStyleShift);
}

inline uint32_t Packed(int x, int y) { return (uint32_t(uint16_t(y)) << 16) | uint16_t(x); }

// Packed clip test of one box for the drawable origin.
struct PackedBox {
    uint32_t ul, lr;
    PackedBox(const Box& b, int ox, int oy) {
        ul = (uint32_t(b.y1 - oy) << 16) | (uint32_t(b.x1 - ox) & 0xffff);
        lr = (uint32_t(b.y2 - oy - 1) << 16) | (uint32_t(b.x2 - ox - 1) & 0xffff);
    }
    bool Outside(uint32_t p) const { return (((lr - p) | (p - ul) | p) & 0x80008000u) != 0; }
};

// A solid fill, one clip box and pixels of 8, 16 or 32 bits: the fast loops apply.
bool SolidInOneBox(DrawableHeader* drawable, GCRecord* gc) {
    const int bpp = drawable->bitsPerPixel;
    return FillStyleOf(gc) == FillSolid && gc->compositeClip && RegionBoxCount(gc->compositeClip) == 1 &&
           (bpp == 8 || bpp == 16 || bpp == 32);
}

// The fast dashed walks: a dashed GC whose dash state exists and a drawable with storage; runs
// body(pen, storage, dash at the GC's offset, the one clip box) and says whether it could.
// Callers fall back to the general walk when it could not.
template <class Body>
bool WithDashedFast(DrawableHeader* drawable, GCRecord* gc, Body&& body) {
    SoftwareGCState* s = SoftwareState(gc);
    DrawableStorage st;
    DashWalker dash;
    if (s) dash.Start(gc, s->dashCycle, gc->dashOffset);
    if (!s || dash.solid || !LookupDrawableStorage(drawable, &st)) return false;
    const PackedBox box(*RegionBoxesOrExtents(gc->compositeClip), drawable->x, drawable->y);
    return WithDashPen(st.bpp, *s, LineStyleOf(gc) == 2, [&](const auto& pen) { body(pen, st, dash, box); });
}

// Dashed segments inside the one clip box walk directly, each from the GC's dash offset; the
// others go through the clipped segment.
void DashedSegmentsFast(DrawableHeader* drawable, GCRecord* gc, int count, const Segment16* segments) {
    const int ox = drawable->x, oy = drawable->y;
    const bool drawLast = CapStyleOf(gc) != CapNotLast;
    const unsigned bias = ZeroLineBias(gc->screen);
    const bool fast = WithDashedFast(
        drawable, gc, [&](const auto& pen, const DrawableStorage& st, const DashWalker& start, const PackedBox& box) {
            using P = decltype(pen.fx);
            for (int i = 0; i < count; ++i) {
                const Segment16& sg = segments[i];
                if (box.Outside(Packed(sg.x1, sg.y1)) || box.Outside(Packed(sg.x2, sg.y2))) {
                    int off = gc->dashOffset;
                    DrawClippedSegment(drawable, gc, sg.x1 + ox, sg.y1 + oy, sg.x2 + ox, sg.y2 + oy, drawLast, &off);
                    continue;
                }
                const int len = std::max(std::abs(sg.x2 - sg.x1), std::abs(sg.y2 - sg.y1)) + (drawLast ? 1 : 0);
                PixelCursor<P> c = LineCursor<P>(st, bias, sg.x1 + ox, sg.y1 + oy, sg.x2 + ox, sg.y2 + oy);
                DashWalker dash = start;
                pen.Draw(c, dash, len);
            }
        });
    if (!fast) SegmentsGeneral(drawable, gc, count, segments);
}

// A dashed polyline of absolute points: the dash goes on from segment to segment; segments that
// leave the one clip box go through the clipped segment.
void DashedPolylineFast(DrawableHeader* drawable, GCRecord* gc, int count, const Point16* points) {
    const int ox = drawable->x, oy = drawable->y;
    const bool capLast = CapStyleOf(gc) != CapNotLast;
    const unsigned bias = ZeroLineBias(gc->screen);
    const bool fast = WithDashedFast(
        drawable, gc, [&](const auto& pen, const DrawableStorage& st, DashWalker& dash, const PackedBox& box) {
            using P = decltype(pen.fx);
            const uint32_t cycle = SoftwareState(gc)->dashCycle;
            int dashOffset = gc->dashOffset;
            bool inStep = true;  // the walker is at dashOffset
            for (int i = 0; i + 1 < count; ++i) {
                const Point16 p1 = points[i], p2 = points[i + 1];
                const bool drawLast = capLast && i + 2 == count;
                if (box.Outside(Packed(p1.x, p1.y)) || box.Outside(Packed(p2.x, p2.y))) {
                    DrawClippedSegment(drawable, gc, p1.x + ox, p1.y + oy, p2.x + ox, p2.y + oy, drawLast, &dashOffset);
                    inStep = false;
                    continue;
                }
                if (!inStep) dash.Start(gc, cycle, dashOffset);
                inStep = true;
                const int len = std::max(std::abs(p2.x - p1.x), std::abs(p2.y - p1.y)) + (drawLast ? 1 : 0);
                PixelCursor<P> c = LineCursor<P>(st, bias, p1.x + ox, p1.y + oy, p2.x + ox, p2.y + oy);
                pen.Draw(c, dash, len);
                dashOffset += len;
            }
        });
    if (!fast) PolylineGeneral(drawable, gc, 0, count, points);
}

}  // namespace

void SoftwarePolyPoint(DrawableHeader* drawable, GCRecord* gc, int mode, int count, const Point16* points) {
    if (count <= 0) return;
    std::vector<Point16> buffer;
    points = AbsolutePoints(mode, count, points, buffer);
    SoftwareGCState* s = SoftwareState(gc);
    DrawableStorage st;
    if (!s || !gc->compositeClip || !LookupDrawableStorage(drawable, &st)) return;
    const Box* boxes = RegionBoxesOrExtents(gc->compositeClip);
    const long n = RegionBoxCount(gc->compositeClip);
    const int ox = drawable->x, oy = drawable->y;
    auto drawIn = [&](auto&& plot) {
        for (long i = 0; i < n; ++i) {
            const Box& b = boxes[i];
            for (int k = 0; k < count; ++k) {
                const int x = points[k].x + ox, y = points[k].y + oy;
                if (x >= b.x1 && x < b.x2 && y >= b.y1 && y < b.y2) plot(x, y);
            }
        }
    };
    if (!WithSolidPen(st, s->fgAnd, s->fgXor, [&](const auto& pen) { drawIn([&](int x, int y) { pen.Point(x, y); }); }))
        drawIn([&](int x, int y) { MergePixel(st, x, y, s->fgAnd, s->fgXor); });
}

void PolylineGeneral(DrawableHeader* drawable, GCRecord* gc, int mode, int count, const Point16* points) {
    if (count < 2) return;
    int dashOffset = gc->dashOffset;
    const bool capLast = CapStyleOf(gc) != CapNotLast;
    int x2 = points[0].x + drawable->x, y2 = points[0].y + drawable->y;
    for (int i = 1; i < count; ++i) {
        const int x1 = x2, y1 = y2;
        if (mode == 1) {
            x2 = x1 + points[i].x;
            y2 = y1 + points[i].y;
        } else {
            x2 = points[i].x + drawable->x;
            y2 = points[i].y + drawable->y;
        }
        DrawClippedSegment(drawable, gc, x1, y1, x2, y2, capLast && i == count - 1, &dashOffset);
    }
}

void PolylineFast(DrawableHeader* drawable, GCRecord* gc, int mode, int count, const Point16* points) {
    if (count < 2) return;
    std::vector<Point16> buffer;
    points = AbsolutePoints(mode, count, points, buffer);
    SoftwareGCState* s = SoftwareState(gc);
    DrawableStorage st;
    if (!s || !gc->compositeClip || !LookupDrawableStorage(drawable, &st)) return;
    const int ox = drawable->x, oy = drawable->y;
    const PackedBox box(*RegionBoxesOrExtents(gc->compositeClip), ox, oy);
    const bool capLast = CapStyleOf(gc) != CapNotLast;
    WithThinPen(st, s->fgAnd, s->fgXor, ZeroLineBias(gc->screen), [&](const auto& pen) {
        for (int i = 0; i + 1 < count; ++i) {
            const Point16 p1 = points[i], p2 = points[i + 1];
            const bool last = i + 2 == count;
            if (box.Outside(Packed(p1.x, p1.y)) || box.Outside(Packed(p2.x, p2.y))) {
                int off = 0;
                DrawClippedSegment(drawable, gc, p1.x + ox, p1.y + oy, p2.x + ox, p2.y + oy, last && capLast, &off);
                if (last) return;
                continue;
            }
            const int len = std::max(std::abs(p2.x - p1.x), std::abs(p2.y - p1.y));
            pen.Line(p1.x + ox, p1.y + oy, p2.x + ox, p2.y + oy, len);
            if (last && capLast && Packed(p2.x, p2.y) != Packed(points[0].x, points[0].y))
                pen.Point(p2.x + ox, p2.y + oy);
        }
    });
}

void SoftwarePolyLine(DrawableHeader* drawable, GCRecord* gc, int mode, int count, const Point16* points) {
    if (count < 2) return;
    SoftwareGCState* s = SoftwareState(gc);
    if (DraftMode && gc->lineWidth == 1 && s &&
        (count == 2 || ((s->fgAnd & s->fgXor) == 0 && (s->bgAnd & s->bgXor) == 0))) {
        const uint32_t savedStyle = gc->style;
        gc->lineWidth = 0;
        if (CapStyleOf(gc) == CapButt) SetCapStyle(gc, CapNotLast);
        SoftwarePolyLine(drawable, gc, mode, count, points);
        gc->style = (gc->style & ~(3u << GCStyle::CapStyleShift)) | (savedStyle & (3u << GCStyle::CapStyleShift));
        gc->lineWidth = 1;
        return;
    }
    if (gc->lineWidth != 0) {
        if (LineStyleOf(gc) == 0)
            DrawWideLine(drawable, gc, mode, count, points);
        else
            DrawWideDash(drawable, gc, mode, count, points);
        return;
    }
    if (!SolidInOneBox(drawable, gc))
        PolylineGeneral(drawable, gc, mode, count, points);
    else if (LineStyleOf(gc) == 0)
        PolylineFast(drawable, gc, mode, count, points);
    else if (mode == 0)
        DashedPolylineFast(drawable, gc, count, points);
    else
        PolylineGeneral(drawable, gc, mode, count, points);
}

void SegmentsGeneral(DrawableHeader* drawable, GCRecord* gc, int count, const Segment16* segments) {
    const bool capLast = CapStyleOf(gc) != CapNotLast;
    for (int i = 0; i < count; ++i) {
        int off = gc->dashOffset;
        const Segment16& sg = segments[i];
        DrawClippedSegment(drawable, gc, sg.x1 + drawable->x, sg.y1 + drawable->y, sg.x2 + drawable->x,
                           sg.y2 + drawable->y, capLast, &off);
    }
}

void SegmentsFast(DrawableHeader* drawable, GCRecord* gc, int count, const Segment16* segments) {
    SoftwareGCState* s = SoftwareState(gc);
    DrawableStorage st;
    if (!s || !gc->compositeClip || !LookupDrawableStorage(drawable, &st)) return;
    const int ox = drawable->x, oy = drawable->y;
    const PackedBox box(*RegionBoxesOrExtents(gc->compositeClip), ox, oy);
    const bool drawLast = CapStyleOf(gc) != CapNotLast;
    const Box& clip = *RegionBoxesOrExtents(gc->compositeClip);
    WithThinPen(st, s->fgAnd, s->fgXor, ZeroLineBias(gc->screen), [&](const auto& pen) {
        using Pen = std::decay_t<decltype(pen)>;
        using P = typename Pen::Pixel;
        // A plain copy's long lines go in bands (a merge's lines are drawn as they come).
        RowBands<P> bands(st, clip, Pen::copy ? count : 0, pen.xorMask);
        const int banded = bands.MinLength();
        for (int i = 0; i < count; ++i) {
            const Segment16& sg = segments[i];
            if (box.Outside(Packed(sg.x1, sg.y1)) || box.Outside(Packed(sg.x2, sg.y2))) {
                int off = 0;
                DrawClippedSegment(drawable, gc, sg.x1 + ox, sg.y1 + oy, sg.x2 + ox, sg.y2 + oy, drawLast, &off);
                continue;
            }
            const int len = std::max(std::abs(sg.x2 - sg.x1), std::abs(sg.y2 - sg.y1)) + (drawLast ? 1 : 0);
            if (len < banded) {
                pen.Line(sg.x1 + ox, sg.y1 + oy, sg.x2 + ox, sg.y2 + oy, len);
                continue;
            }
            PixelCursor<P> c = LineCursor<P>(st, pen.bias, sg.x1 + ox, sg.y1 + oy, sg.x2 + ox, sg.y2 + oy);
            if (!bands.Keep(c, len, sg.y1 + oy + st.yOffset)) pen.Run(c, len);
        }
        bands.Draw();
    });
}

void ZeroWidthSegments(DrawableHeader* drawable, GCRecord* gc, int count, const Segment16* segments) {
    if (gc->lineWidth != 0) {
        DrawSegmentsAsLines(drawable, gc, count, segments);
        return;
    }
    if (!SolidInOneBox(drawable, gc))
        SegmentsGeneral(drawable, gc, count, segments);
    else if (LineStyleOf(gc) == 0)
        SegmentsFast(drawable, gc, count, segments);
    else
        DashedSegmentsFast(drawable, gc, count, segments);
}

void SoftwarePolySegment(DrawableHeader* drawable, GCRecord* gc, int count, const Segment16* segments) {
    if (count <= 0) return;
    if (DraftMode && gc->lineWidth == 1) {
        const uint32_t savedStyle = gc->style;
        gc->lineWidth = 0;
        if (CapStyleOf(gc) == CapButt) SetCapStyle(gc, CapNotLast);
        if (CapStyleOf(gc) == CapNotLast) {
            // Oriented copies so that the point left out is always the right or lower one.
            std::vector<Segment16> oriented(segments, segments + count);
            for (Segment16& sg : oriented) {
                if (sg.x2 < sg.x1 || (sg.x1 == sg.x2 && sg.y2 < sg.y1)) {
                    std::swap(sg.x1, sg.x2);
                    std::swap(sg.y1, sg.y2);
                }
            }
            ZeroWidthSegments(drawable, gc, count, oriented.data());
        } else {
            ZeroWidthSegments(drawable, gc, count, segments);
        }
        gc->style = (gc->style & ~(3u << GCStyle::CapStyleShift)) | (savedStyle & (3u << GCStyle::CapStyleShift));
        gc->lineWidth = 1;
        return;
    }
    ZeroWidthSegments(drawable, gc, count, segments);
}

}  // namespace kvlc::xserver
