// Polygon fill by edge tables and rectangle outlines.
#include "xserver/Polygons.h"

#include "xserver/WideLines.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

namespace kvlc::xserver {

namespace {

// Edge stepper: x advances by m or m1 per scan line as the error decides.
struct Stepper {
    // m and m1 are the two possible x steps per row. d is the running error that picks between
    // them, corrected by incr1 after an m1 step and by incr2 after an m step.
    int32_t x, d, m, m1, incr1, incr2;

    // Needs a non-zero dy. From x 0 to 3 over 2 rows: m = 1, m1 = 2, incr1 = -2, incr2 = 2 and d =
    // 2. The steps then give x = 2 with d = 0, and x = 3 with d = 2. The true middle value 1.5 was
    // rounded up.
    void Init(int32_t dy, int32_t x1, int32_t x2) {
        x = x1;
        const int32_t dx = x2 - x1;
        m = dx / dy;
        if (dx < 0) {
            m1 = m - 1;
            incr1 = 2 * (dy * m1 - dx);
            incr2 = 2 * (dy * m - dx);
            d = incr1;
        } else {
            m1 = m + 1;
            incr1 = 2 * (dx - dy * m1);
            incr2 = 2 * (dx - dy * m);
            d = incr2;
        }
    }
    // The sign of m1 records the direction, as Init makes it at least 1 for dx >= 0 and at most -1
    // otherwise. The two directions treat d == 0 differently so that both round up: 0 to 3 over 2
    // rows visits 2 then 3, and 0 to -3 visits -1 then -3.
    void Step() {
        if (m1 > 0) {
            if (d > 0) {
                x += m1;
                d += incr1;
            } else {
                x += m;
                d += incr2;
            }
        } else {
            if (d >= 0) {
                x += m1;
                d += incr1;
            } else {
                x += m;
                d += incr2;
            }
        }
    }
};

// Lives in the array allocated by FillGeneralPolygon and is linked in place, never copied. next
// first chains the edge within its bucket and later within the active list, where back is valid
// too. nextWinding has meaning only for edges linked by the latest ComputeWinding.
struct PolygonEdge {
    int32_t ymax;  // last scan line
    Stepper step;
    PolygonEdge* next;
    PolygonEdge* back;
    PolygonEdge* nextWinding;
    bool clockwise;
};

// The edges whose top lies on scan line y, sorted by their starting x. Buckets themselves are
// chained in ascending y.
struct ScanLineBucket {
    int32_t y;
    PolygonEdge* edges;
    ScanLineBucket* next;
};

constexpr int BucketsPerBlock = 25;
// Buckets are handed out from blocks of 25. The first block belongs to the caller and further ones
// come from the heap, chained so that FreeBlocks can find them.
struct BucketBlock {
    ScanLineBucket buckets[BucketsPerBlock];
    BucketBlock* next;
};

struct EdgeTable {
    int32_t ymax, ymin;
    ScanLineBucket head;  // sentinel: head.next is the first bucket
};

// Starts at the second block because the first is the caller's own variable. Clearing the link
// leaves nothing for a second call to free.
void FreeBlocks(BucketBlock* first) {
    for (BucketBlock* b = first->next; b;) {
        BucketBlock* n = b->next;
        std::free(b);
        b = n;
    }
    first->next = nullptr;
}

// Finds or creates the bucket for the scan line, then inserts the edge by x. block and used carry
// the allocation position from one call to the next. Returns false when a new block can't be
// allocated.
bool InsertEdge(EdgeTable* et, PolygonEdge* edge, int32_t scanline, BucketBlock** block, int* used) {
    ScanLineBucket* prev = &et->head;
    ScanLineBucket* cur = prev->next;
    while (cur && cur->y < scanline) {
        prev = cur;
        cur = cur->next;
    }
    // The search stopped at the end or past the wanted line, so no bucket exists yet. The new one
    // goes between prev and cur, which keeps the y order.
    if (!cur || cur->y > scanline) {
        if (*used >= BucketsPerBlock) {
            auto* b = static_cast<BucketBlock*>(std::calloc(1, sizeof(BucketBlock)));
            if (!b) return false;
            (*block)->next = b;
            *block = b;
            *used = 0;
        }
        ScanLineBucket* nb = &(*block)->buckets[(*used)++];
        nb->y = scanline;
        nb->edges = nullptr;
        nb->next = cur;
        prev->next = nb;
        cur = nb;
    }
    PolygonEdge* start = cur->edges;
    PolygonEdge* p = nullptr;
    while (start && start->step.x < edge->step.x) {
        p = start;
        start = start->next;
    }
    edge->next = start;
    if (p)
        p->next = edge;
    else
        cur->edges = edge;
    return true;
}

// Fills the table from the closed outline, starting with the side from the last vertex to the
// first. edges must have room for count entries; horizontal sides use none. On failure the extra
// blocks are already freed, leaving the caller just the edge array.
bool BuildEdgeTable(int count, const WorkVertex* pts, EdgeTable* et, PolygonEdge* active, PolygonEdge* edges,
                    BucketBlock* firstBlock) {
    active->next = active->back = nullptr;
    active->nextWinding = nullptr;
    // The list head carries the smallest possible x, so SortActive's backward walk stops there
    // without testing for null.
    active->step.x = INT_MIN;
    et->head.next = nullptr;
    et->ymax = INT_MIN;
    et->ymin = INT_MAX;
    firstBlock->next = nullptr;
    if (count < 2) return true;
    BucketBlock* block = firstBlock;
    int used = 0;
    const WorkVertex* prev = &pts[count - 1];
    for (int i = 0; i < count; ++i) {
        const WorkVertex* cur = &pts[i];
        const WorkVertex *top, *bottom;
        bool clockwise;
        // Orders the side top to bottom and keeps its original direction in clockwise, true when
        // the outline runs downwards. ComputeWinding counts with it.
        if (prev->y > cur->y) {
            bottom = prev;
            top = cur;
            clockwise = false;
        } else {
            bottom = cur;
            top = prev;
            clockwise = true;
        }
        // A horizontal side would make Init divide by zero, and the sides next to it already bound
        // its row.
        if (bottom->y != top->y) {
            PolygonEdge* e = edges++;
            // The bottom row is left out: a side from y 2 to 5 covers rows 2, 3 and 4. Where two
            // sides meet one above the other, the shared row therefore counts once.
            e->ymax = bottom->y - 1;
            e->step.Init(bottom->y - top->y, top->x, bottom->x);
            e->clockwise = clockwise;
            e->nextWinding = nullptr;
            e->back = nullptr;
            if (!InsertEdge(et, e, top->y, &block, &used)) {
                FreeBlocks(firstBlock);
                return false;
            }
            // Looking at prev alone is enough. A closed outline that reaches its top or bottom row
            // must leave it again, and the side that leaves has that row as its prev.
            et->ymax = std::max(et->ymax, prev->y);
            et->ymin = std::min(et->ymin, prev->y);
        }
        prev = cur;
    }
    return true;
}

// Merges a bucket's edges (sorted by x) into the active list.
void LoadActive(PolygonEdge* active, PolygonEdge* edges) {
    // Both lists are in x order, so one forward pass suffices; a never moves back. SortActive
    // restores that order after each row.
    PolygonEdge* prev = active;
    PolygonEdge* a = active->next;
    while (edges) {
        while (a && a->step.x < edges->step.x) {
            prev = a;
            a = a->next;
        }
        PolygonEdge* nextIn = edges->next;
        edges->next = a;
        if (a) a->back = edges;
        edges->back = prev;
        prev->next = edges;
        prev = edges;
        edges = nextIn;
    }
}

// Links through nextWinding just the edges where the winding count leaves or returns to zero,
// alternately the start and end of a span. Directions +1, +1, -1, -1 count 1, 2, 1, 0, so the
// first and fourth edges are linked and the inner two skipped.
void ComputeWinding(PolygonEdge* active) {
    int counter = 0;
    bool inside = true;  // "outside" state is when inside is true here, as in the walk below
    PolygonEdge* last = active;
    for (PolygonEdge* e = active->next; e; e = e->next) {
        counter += e->clockwise ? 1 : -1;
        if ((inside && counter) || (!inside && !counter)) {
            last->nextWinding = e;
            last = e;
            inside = !inside;
        }
    }
    last->nextWinding = nullptr;
}

// Insertion sort by current x, needed after stepping because edges of a self-crossing polygon can
// change places. The result tells the winding fill that its span pairs may be out of date.
bool SortActive(PolygonEdge* active) {
    bool changed = false;
    PolygonEdge* e = active->next;
    while (e) {
        // Read before the move, which overwrites e->next.
        PolygonEdge* next = e->next;
        PolygonEdge* ins = e->back;
        if (ins->step.x > e->step.x) {
            while (ins->step.x > e->step.x) ins = ins->back;
            // unlink e and put it after ins
            e->back->next = e->next;
            if (e->next) e->next->back = e->back;
            e->next = ins->next;
            if (ins->next) ins->next->back = e;
            ins->next = e;
            e->back = ins;
            changed = true;
        }
        e = next;
    }
    return changed;
}

// Collects up to 200 spans per drawing call. drawable and gc must be set before the first Add, and
// the owner must call Flush at the end or the last partial batch is lost.
struct SpanBuffer {
    static constexpr int Size = 200;
    Point16 points[Size];
    int32_t widths[Size];
    int count = 0;
    DrawableHeader* drawable;
    GCRecord* gc;

    void Add(int x, int y, int w) {
        points[count] = Point16{int16_t(x), int16_t(y)};
        widths[count] = w;
        // Flushing as soon as the arrays fill leaves a free slot for the next Add.
        if (++count == Size) Flush();
    }
    void Flush() {
        if (gc->ops->fillSpanList) gc->ops->fillSpanList(drawable, gc, count, points, widths, true);
        count = 0;
    }
};

// Evaluates an active edge after use on scan line y: unlinks it on its last line, else steps it.
// Returns the edge that follows it.
PolygonEdge* Evaluate(PolygonEdge* e, int y, bool* unlinked) {
    // An unlinked edge keeps its own next pointer, so a walk in progress can go on from it.
    // unlinked is set but not cleared here; the caller resets it for each row.
    PolygonEdge* next = e->next;
    if (e->ymax == y) {
        e->back->next = e->next;
        if (e->next) e->next->back = e->back;
        *unlinked = true;
    } else {
        e->step.Step();
    }
    return next;
}

}  // namespace

// Walks down from the topmost vertex along two chains, nextleft forwards through the array and
// nextright backwards, and makes one span per row between them. False means that memory ran out;
// an outline found not to be convex returns true.
bool FillConvexPolygon(DrawableHeader* drawable, GCRecord* gc, int count, const WorkVertex* pts) {
    if (count < 3) return true;
    int imin = 0;
    int32_t ymin = pts[0].y, ymax = pts[0].y;
    for (int i = 1; i < count; ++i) {
        if (pts[i].y < ymin) {
            ymin = pts[i].y;
            imin = i;
        }
        ymax = std::max(ymax, pts[i].y);
    }
    if (ymin == ymax) return true;  // a flat polygon has no scan line before its last
    // Computed in 64 bits so the difference can't overflow. The row count sizes both arrays, and
    // more than 0x40000 rows draw nothing.
    const int64_t rows = int64_t(ymax) - ymin + 1;
    if (rows > 0x40000) return true;
    auto* outPoints = static_cast<Point16*>(std::malloc(sizeof(Point16) * size_t(rows)));
    auto* outWidths = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * size_t(rows)));
    if (!outPoints || !outWidths) {
        std::free(outPoints);
        std::free(outWidths);
        return false;
    }
    int n = 0;
    int nextleft = imin, nextright = imin;
    int32_t y = pts[imin].y;
    Stepper l{}, r{};
    bool ok = true;
    do {
        // Runs when this chain has reached its target vertex. It moves on, passing over horizontal
        // sides, until the next vertex lies on another row, and sets up the stepper for that side.
        // guard bounds the search to about one lap of the outline.
        for (int guard = 0; pts[nextleft].y == y && guard <= count; ++guard) {
            const int left = nextleft;
            if (++nextleft >= count) nextleft = 0;
            if (pts[nextleft].y != y) l.Init(pts[nextleft].y - pts[left].y, pts[left].x, pts[nextleft].x);
        }
        for (int guard = 0; pts[nextright].y == y && guard <= count; ++guard) {
            const int right = nextright;
            if (--nextright < 0) nextright = count - 1;
            if (pts[nextright].y != y) r.Init(pts[nextright].y - pts[right].y, pts[right].x, pts[nextright].x);
        }
        // Rows until the nearer of the two target vertices; neither side changes within that run.
        // With targets at rows 8 and 12 and y at 5, it emits rows 5, 6 and 7. A negative result
        // means a chain has turned upwards.
        int i = std::min(pts[nextleft].y, pts[nextright].y) - y;
        if (i < 0 || pts[nextleft].y == y || pts[nextright].y == y) {
            ok = false;  // not convex: nothing is drawn
            break;
        }
        // The test on n keeps the writes inside the arrays allocated for rows entries.
        while (i-- > 0 && n < rows) {
            // Which chain is on the left depends on the vertex order, hence the minimum and the
            // absolute difference. Sides at x 2 and 5 give a start of 2 and a width of 3, leaving
            // out column 5.
            outPoints[n] = Point16{int16_t(std::min(l.x, r.x)), int16_t(y)};
            outWidths[n] = std::abs(r.x - l.x);
            ++n;
            ++y;
            l.Step();
            r.Step();
        }
    } while (y < ymax);
    // Spans were held back until now so that a failure late in the outline leaves no half-drawn
    // shape.
    if (ok && gc->ops->fillSpanList) gc->ops->fillSpanList(drawable, gc, n, outPoints, outWidths, true);
    std::free(outPoints);
    std::free(outWidths);
    return true;
}

// Scan-converts an arbitrary outline, including self-crossing ones. For each row it adds the edges
// that start there, emits spans between active edges, steps or removes those edges and sorts them
// again. Returns false when memory runs out before drawing starts.
bool FillGeneralPolygon(DrawableHeader* drawable, GCRecord* gc, int count, const WorkVertex* pts) {
    if (count < 3) return true;
    auto* edges = static_cast<PolygonEdge*>(std::calloc(size_t(count), sizeof(PolygonEdge)));
    if (!edges) return false;
    EdgeTable et;
    PolygonEdge active{};
    BucketBlock firstBlock;
    if (!BuildEdgeTable(count, pts, &et, &active, edges, &firstBlock)) {
        std::free(edges);
        return false;
    }
    SpanBuffer spans;
    spans.drawable = drawable;
    spans.gc = gc;
    ScanLineBucket* bucket = et.head.next;
    const bool winding = (gc->style & GCStyle::FillRule) != 0;
    bool fixWinding = true;
    // Stops before ymax because no edge covers the lowest row. An outline with only horizontal
    // sides leaves ymin above ymax, so the loop doesn't run.
    for (int32_t y = et.ymin; y < et.ymax; ++y) {
        if (bucket && bucket->y == y) {
            LoadActive(&active, bucket->edges);
            bucket = bucket->next;
            fixWinding = true;
        }
        bool unlinked = false;
        if (!winding) {
            PolygonEdge* e = active.next;
            // Even-odd rule: edges are taken in pairs and the space within a pair is filled.
            // Active x values 0, 10, 20 and 30 give spans 0 to 9 and 20 to 29.
            while (e && e->next) {
                PolygonEdge* second = e->next;
                spans.Add(e->step.x, y, second->step.x - e->step.x);
                PolygonEdge* after = second->next;
                Evaluate(e, y, &unlinked);
                Evaluate(second, y, &unlinked);
                e = after;
            }
            if (e) Evaluate(e, y, &unlinked);
            SortActive(&active);
        } else {
            // The pairs stay valid from row to row until an edge is added, removed or changes
            // place, so they are recomputed just then.
            if (fixWinding) ComputeWinding(&active);
            PolygonEdge* wind = active.nextWinding;
            PolygonEdge* e = active.next;
            while (e) {
                // e opens a span that ends at its partner. Edges between them lie inside the
                // filled area, so they are stepped without drawing.
                if (e == wind && e->nextWinding) {
                    PolygonEdge* partner = e->nextWinding;
                    spans.Add(e->step.x, y, partner->step.x - e->step.x);
                    wind = partner->nextWinding;
                    while (e != partner) e = Evaluate(e, y, &unlinked);
                    e = Evaluate(partner, y, &unlinked);
                } else {
                    e = Evaluate(e, y, &unlinked);
                }
            }
            // SortActive has to come first in this expression: with unlinked in front, a removal
            // would skip the sort. A removal forces a recount because nextWinding may still point
            // at the edge that left the list.
            fixWinding = SortActive(&active) || unlinked;
        }
    }
    spans.Flush();
    std::free(edges);
    FreeBlocks(&firstBlock);
    return true;
}

// Converts the points to absolute 32-bit vertices, then picks the filler by shape. Up to 1024
// points use the stack; a larger count that can't be allocated draws nothing. Mode 1 means that
// each point after the first is relative to the one before.
void FillPolygon(DrawableHeader* drawable, GCRecord* gc, int shape, int mode, int count, const Point16* points) {
    if (count <= 0) return;
    WorkVertex stackBuffer[1024];
    std::vector<WorkVertex> heap;
    WorkVertex* v = stackBuffer;
    if (count > 1024) {
        try {
            heap.resize(size_t(count));
        } catch (...) {
            return;
        }
        v = heap.data();
    }
    int32_t ox = 0, oy = 0;
    if (TranslateOf(gc)) {
        ox = drawable->x;
        oy = drawable->y;
    }
    // Relative points sum to 16-bit coordinates, wrapping as the request's own point type does.
    int16_t x = points[0].x, y = points[0].y;
    for (int i = 0; i < count; ++i) {
        if (i > 0 && mode == 1) {
            x = int16_t(x + points[i].x);
            y = int16_t(y + points[i].y);
        } else {
            x = points[i].x;
            y = points[i].y;
        }
        // The drawable's origin is added after the 16-bit sum, so it takes no part in the
        // wrapping: x 32767 plus a relative 1 becomes -32768, and ox is added to that.
        v[i] = WorkVertex{x + ox, y + oy};
    }
    if (shape == ShapeConvex)
        FillConvexPolygon(drawable, gc, count, v);
    else
        FillGeneralPolygon(drawable, gc, count, v);
}

// Solid mitred outlines with a non-zero width are turned into filled rectangles and sent in one
// call. Other styles, and width 0, are drawn as a closed polyline per rectangle.
void OutlineRectangles(DrawableHeader* drawable, GCRecord* gc, int count, const XRectangle* rects) {
    if (count <= 0) return;
    const int lw = gc->lineWidth;
    if (LineStyleOf(gc) == LineSolid && JoinStyleOf(gc) == JoinMiter && lw > 0) {
        // Splits an odd width unevenly: 5 gives half = 2 and rest = 3, so a line at y covers y - 2
        // to y + 2.
        const int half = lw >> 1, rest = lw - half;
        std::vector<XRectangle> out;
        try {
            out.reserve(size_t(count) * 4);
        } catch (...) {
            return;
        }
        // Adding the line width can leave the 16-bit range, so positions and sizes are clamped; a
        // plain cast would wrap to the opposite side.
        auto lo = [](int v) { return int16_t(std::max(v, -32768)); };
        auto hi = [](int v) { return int16_t(std::min(v, 32767)); };
        auto size = [](int v) { return uint16_t(std::min(v, 65535)); };
        for (int i = 0; i < count; ++i) {
            const int x = rects[i].x, y = rects[i].y, w = rects[i].width, h = rects[i].height;
            if (w == 0 && h == 0) {
                Point16 pts[2] = {{int16_t(x), int16_t(y)}, {int16_t(x), int16_t(y)}};
                if (gc->ops->polyLine) gc->ops->polyLine(drawable, gc, 0, 2, pts);
            } else if (h < lw || w < half) {
                XRectangle r;
                if (h == 0) {
                    r.x = int16_t(x);
                    r.width = uint16_t(w);
                } else {
                    r.x = lo(x - half);
                    r.width = size(w + lw);
                }
                if (w == 0) {
                    r.y = int16_t(y);
                    r.height = uint16_t(h);
                } else {
                    r.y = lo(y - half);
                    r.height = size(h + lw);
                }
                out.push_back(r);
            } else {
                // Top and bottom take the corners and the sides fit between them, so no pixel of
                // an outline is drawn twice, which matters for operations such as xor. For x = y =
                // 10, w = h = 20, lw = 2: top at 9,9 sized 22 by 2, sides at 9,11 and 29,11 sized
                // 2 by 18, bottom at 9,29 sized 22 by 2.
                out.push_back(XRectangle{lo(x - half), lo(y - half), size(w + lw), uint16_t(lw)});
                out.push_back(XRectangle{lo(x - half), hi(y + rest), uint16_t(lw), uint16_t(h - lw)});
                out.push_back(XRectangle{hi(x + w - half), hi(y + rest), uint16_t(lw), uint16_t(h - lw)});
                out.push_back(XRectangle{lo(x - half), hi(y + h - half), size(w + lw), uint16_t(lw)});
            }
        }
        if (!out.empty() && gc->ops->polyFillRectangle)
            gc->ops->polyFillRectangle(drawable, gc, int(out.size()), out.data());
        return;
    }
    for (int i = 0; i < count; ++i) {
        const int x = rects[i].x, y = rects[i].y;
        // The far corner is limited to the 16-bit maximum: x 32000 with width 2000 ends at 32767.
        const int16_t x1 = int16_t(std::min(x + rects[i].width, 32767));
        const int16_t y1 = int16_t(std::min(y + rects[i].height, 32767));
        // The first corner is repeated as the fifth point to close the path.
        Point16 pts[5] = {
            {int16_t(x), int16_t(y)}, {x1, int16_t(y)}, {x1, y1}, {int16_t(x), y1}, {int16_t(x), int16_t(y)}};
        if (gc->ops->polyLine) gc->ops->polyLine(drawable, gc, 0, 5, pts);
    }
}

}  // namespace kvlc::xserver
