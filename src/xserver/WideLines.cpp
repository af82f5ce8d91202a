// Wide lines: edge walkers of small convex pieces, joins and caps, solid and dashed polylines.
#include "xserver/WideLines.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace kvlc::xserver {

// Truncation already moves negatives up towards zero, so only a positive fraction needs the extra
// one: 2.5 gives 3, -2.5 gives -2 and 3.0 stays 3. NaN gives 0, and 3e9 gives INT32_MIN + 1.
int ICeil(double value) {
    if (std::isnan(value)) return 0;
    // As X servers compute it on x86: the truncation (INT32_MIN beyond 32 bits), one more for a
    // positive fraction, wrapping. The edges of very long lines depend on it.
    const int32_t t = value > -2147483649.0 && value < 2147483648.0 ? int32_t(value) : INT32_MIN;
    return value == t || value < 0 ? t : int32_t(uint32_t(t) + 1);
}

namespace {

// Compared with the square of miter length over line width, so DrawLineJoin needs no square root.
constexpr double MiterLimitSquared = 108.856472512142;  // 1 / sin^2(5.5 degrees)

// The remainder of a negative number is negative in C++, hence the added count and second
// remainder: stepping -1 from 0 with a count of 4 gives 3.
int StepAround(int v, int step, int count) { return ((v + step) % count + count) % count; }

// On success the caller holds two malloc'ed arrays that must reach FreeSpans or be handed on. On
// failure both pointers are null and nothing is left to free.
bool AllocSpans(SpanList* list, int n) {
    list->count = 0;
    list->capacity = n;
    // At least one element is requested, because malloc(0) may return null and an empty list would
    // then look like a failed allocation.
    list->points = static_cast<Point16*>(std::malloc(sizeof(Point16) * size_t(n > 0 ? n : 1)));
    list->widths = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * size_t(n > 0 ? n : 1)));
    if (!list->points || !list->widths) {
        std::free(list->points);
        std::free(list->widths);
        list->points = nullptr;
        list->widths = nullptr;
        return false;
    }
    return true;
}

void FreeSpans(SpanList* list) {
    std::free(list->points);
    std::free(list->widths);
    list->points = nullptr;
    list->widths = nullptr;
}

// Appends the spans to the span data, or fills them at once with the pixel.
void EmitSpans(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData* data, SpanList* list) {
    // With span data the list is handed to AppendSpans and is not freed here; the direct path
    // below frees it itself. Either way the caller must not use the list afterwards.
    if (data) {
        AppendSpans(gc, pixel, list, data);
        return;
    }
    if (list->count > 0 && gc->ops->fillSpanList) {
        // The foreground is changed only when the pixel differs, and put back after the fill, so
        // the GC leaves with the foreground it came with.
        const uint32_t old = gc->foreground;
        const bool switched = pixel != old;
        if (switched) SwitchForeground(drawable, gc, pixel);
        gc->ops->fillSpanList(drawable, gc, list->count, list->points, list->widths, true);
        if (switched) SwitchForeground(drawable, gc, old);
    }
    FreeSpans(list);
}

// Steps wrap in 32 bits as the edges do.
inline void StepEdge(SpanEdge* edge) {
    // One row down: x moves by the whole part of the slope and e gathers the remainder, carrying
    // one more pixel in the direction of signdx when it turns positive. BuildPolyEdge starts e
    // between -(dy - 1) and 0, and each step keeps it there. A slope of 7/3 from the origin, as a
    // right edge, walks x through -1, 2, 4, 6.
    edge->x = int32_t(uint32_t(edge->x) + uint32_t(edge->stepx));
    edge->e = int32_t(uint32_t(edge->e) + uint32_t(edge->dx));
    if (edge->e > 0) {
        edge->x = int32_t(uint32_t(edge->x) + uint32_t(edge->signdx));
        edge->e = int32_t(uint32_t(edge->e) - uint32_t(edge->dy));
    }
}

}  // namespace

// Returns the previous pixel so that a caller can switch back. The GC is validated after the
// change, before anything is drawn with the new foreground.
uint32_t SwitchForeground(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel) {
    const uint32_t old = gc->foreground;
    GCValue v;
    v.value = pixel;
    ChangeGCValues(gc, GCForeground, &v);
    ValidateGCForDrawable(drawable, gc);
    return old;
}

// ---------------------------------------------------------------------------------------------
// Edges and polygon spans

int BuildPolyEdge(double y0, double k, int dx, int dy, int xi, int yi, int left, SpanEdge* edge) {
    // The edge is the line x * dy - y * dx = k, relative to (xi, yi). Negating all three terms
    // describes the same line, so edges given bottom to top are turned to run downwards. dy must
    // not be zero, since it divides below; callers handle horizontal edges themselves.
    if (dy < 0) {
        dx = -dx;
        dy = -dy;
        k = -k;
    }
    // In 32 bits, wrapping as X servers compute it: edges of pieces and caps of lines longer than
    // about 32,000 pixels come out where X draws them.
    auto wrap = [](int64_t v) { return int32_t(uint32_t(uint64_t(v))); };
    // First whole row at or below y0. Rows above it belong to the neighbouring edge, or to
    // nothing.
    const int32_t y = ICeil(y0);
    // x * dy at that row. Everything but k is an integer, so rounding k up loses nothing when
    // testing which whole pixels lie on or right of the line.
    const int32_t xady = wrap(int64_t(ICeil(k)) + int64_t(y) * dx);
    int32_t x;
    // Both branches give ceil(xady / dy) - 1, the last pixel strictly left of the edge. Division
    // truncates towards zero, so the signs need separate forms: with dy 3, xady 5 gives 1 and xady
    // -5 gives -2.
    if (xady <= 0)
        x = wrap(-int64_t(wrap(-int64_t(xady)) / dy) - 1);
    else
        x = (xady - 1) / dy;
    // The remainder comes out between 1 and dy, also when xady is an exact multiple of dy: xady 6
    // with dy 3 gives x 1 and e 3.
    int32_t e = wrap(int64_t(xady) - int64_t(x) * dy);
    if (dx >= 0) {
        edge->signdx = 1;
        edge->stepx = dx / dy;
        edge->dx = dx % dy;
    } else {
        edge->signdx = -1;
        edge->stepx = dx / dy;
        edge->dx = (-dx) % dy;
        // For an edge moving left the distance to the next carry is measured from the other side,
        // so the remainder is mirrored within 1 to dy: with dy 3, e 1 becomes 3.
        e = wrap(int64_t(dy) - e + 1);
    }
    edge->dy = dy;
    // A left edge gets one more, making it the first pixel on or right of the line, while a right
    // edge stays strictly left of it. Pixels exactly on a shared edge therefore go to one of two
    // abutting pieces, not both.
    edge->x = wrap(int64_t(x) + left + xi);
    // Taking dy off in advance lets StepEdge test for a carry against zero.
    edge->e = wrap(int64_t(e) - dy);
    return wrap(int64_t(y) + yi);
}

// Splits a convex polygon into the edges of its left and right sides, each listed top to bottom
// with its height in rows. slopes[i] must run from vertices[i] to the next vertex, and left and
// right need room for the edges of one side; callers pass arrays of four. Returns the first row,
// taken from the right side, and sets height to the rows down to the lowest vertex.
int BuildPolygonEdges(const PolygonVertex* vertices, const EdgeSlope* slopes, int count, int xi, int yi, SpanEdge* left,
                      SpanEdge* right, int* pnleft, int* pnright, int* height) {
    int top = 0, bottom = 0;
    double ymin = vertices[0].y, ymax = vertices[0].y;
    for (int i = 0; i < count; ++i) {
        // The strict test keeps the first of several topmost vertices, while the one below takes
        // the last of several lowest. Horizontal edges met between them are skipped by the walks.
        if (vertices[i].y < ymin) {
            ymin = vertices[i].y;
            top = i;
        }
        if (vertices[i].y >= ymax) {
            ymax = vertices[i].y;
            bottom = i;
        }
    }
    int clockwise = 1, slopeoff = 0;
    const int j = StepAround(top, -1, count);
    // The sign of the cross product of the edges meeting at the top tells which way the vertices
    // are listed. If they run counterclockwise on screen, the right side is reached by stepping
    // backwards, and the edge leaving vertex i is then slope i - 1, which slopeoff accounts for.
    // The products are 64-bit because bevel slopes reach 65536 and 65536 squared exceeds 32 bits.
    if (int64_t(slopes[j].dy) * slopes[top].dx > int64_t(slopes[top].dy) * slopes[j].dx) {
        clockwise = -1;
        slopeoff = -1;
    }
    // One past the last row, as the ceiling of the lowest y is not itself covered.
    const int bottomy = ICeil(ymax) + yi;
    int nright = 0, nleft = 0, topy = 0, lasty = 0;
    int i = top, s = StepAround(top, slopeoff, count);
    // Right side from top to bottom. An edge's height is known only once the next one starts, so
    // it is filled in one step late; the rows of successive edges then meet without gap or
    // overlap.
    while (i != bottom) {
        // A horizontal edge crosses no rows and would divide by zero in BuildPolyEdge.
        if (slopes[s].dy != 0) {
            const int y = BuildPolyEdge(vertices[i].y, slopes[s].k, slopes[s].dx, slopes[s].dy, xi, yi, 0,
                                        &right[nright]);
            if (nright != 0)
                right[nright - 1].height = y - lasty;
            else
                topy = y;
            ++nright;
            lasty = y;
        }
        i = StepAround(i, clockwise, count);
        s = StepAround(s, clockwise, count);
    }
    if (nright != 0) right[nright - 1].height = bottomy - lasty;

    // The left side is the same walk in the opposite direction. slopeoff flips between 0 and -1 so
    // that the slope still belongs to the edge leaving the vertex.
    clockwise = -clockwise;
    slopeoff = -1 - slopeoff;
    i = top;
    s = StepAround(top, slopeoff, count);
    while (i != bottom) {
        if (slopes[s].dy != 0) {
            const int y = BuildPolyEdge(vertices[i].y, slopes[s].k, slopes[s].dx, slopes[s].dy, xi, yi, 1,
                                        &left[nleft]);
            if (nleft != 0) left[nleft - 1].height = y - lasty;
            ++nleft;
            lasty = y;
        }
        i = StepAround(i, clockwise, count);
        s = StepAround(s, clockwise, count);
    }
    if (nleft != 0) left[nleft - 1].height = bottomy - lasty;
    *pnleft = nleft;
    *pnright = nright;
    *height = bottomy - topy;
    return topy;
}

namespace {

// The spans between the edge walkers, into a new list; false when it cannot be allocated.
bool PolygonSpans(DrawableHeader* drawable, GCRecord* gc, int y, int height, SpanEdge* left, SpanEdge* right, int nleft,
                  int nright, SpanList& list) {
    // A negative height draws nothing, and more than 131072 rows is refused before any memory is
    // requested, so wrapped edges cannot ask for a huge list.
    if (height < 0) height = 0;
    if (height > 0x20000) return false;
    if (!AllocSpans(&list, height)) return false;
    int xorg = 0;
    // Walkers hold coordinates relative to the drawable; when the GC asks for translation, its
    // origin is added here once for rows and columns.
    if (TranslateOf(gc)) {
        y += drawable->y;
        xorg = drawable->x;
    }
    SpanEdge l{}, r{};
    int lh = 0, rh = 0;
    // Each side loads its next edge when the current one has run out of rows, and the smaller
    // remaining height is walked in one go. The piece ends as soon as one side has neither rows
    // nor edges left.
    while ((nleft || lh) && (nright || rh)) {
        if (!lh && nleft) {
            l = *left++;
            lh = l.height;
            --nleft;
        }
        if (!rh && nright) {
            r = *right++;
            rh = r.height;
            --nright;
        }
        int h = std::min(lh, rh);
        if (h < 0) h = 0;
        lh -= h;
        rh -= h;
        while (--h >= 0) {
            // Both ends are inclusive, hence the plus one in the width. Where the right edge lies
            // left of the left edge the row yields no span, but y and both edges still advance so
            // later rows stay aligned.
            if (r.x >= l.x && list.count < list.capacity) {
                list.points[list.count] = Point16{int16_t(l.x + xorg), int16_t(y)};
                list.widths[list.count] = r.x - l.x + 1;
                ++list.count;
            }
            ++y;
            StepEdge(&l);
            StepEdge(&r);
        }
        // A negative height is not zero, so it would neither be walked nor replaced by the next
        // edge, and the loop would not end.
        if (lh < 0 || rh < 0) break;
    }
    return true;
}

}  // namespace

// If the list cannot be made the piece is dropped without any drawing; otherwise EmitSpans takes
// charge of the list.
void FillPolygonSpans(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData* data, int y, int height,
                      SpanEdge* left, SpanEdge* right, int nleft, int nright) {
    SpanList list;
    if (PolygonSpans(drawable, gc, y, height, left, right, nleft, nright, list))
        EmitSpans(drawable, gc, pixel, data, &list);
}

void FillRectangleHelper(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData* data, int x, int y,
                         int width, int height) {
    // Without span data the rectangle goes out in one call, relative to the drawable. The span
    // path further down adds the drawable's origin itself.
    if (!data) {
        XRectangle rect{int16_t(x), int16_t(y), uint16_t(width), uint16_t(height)};
        if (!gc->ops->polyFillRectangle) return;
        const uint32_t old = gc->foreground;
        const bool switched = pixel != old;
        if (switched) SwitchForeground(drawable, gc, pixel);
        gc->ops->polyFillRectangle(drawable, gc, 1, &rect);
        if (switched) SwitchForeground(drawable, gc, old);
        return;
    }
    if (height < 0) height = 0;
    if (height > 0x20000) return;
    SpanList list;
    if (!AllocSpans(&list, height)) return;
    if (TranslateOf(gc)) {
        x += drawable->x;
        y += drawable->y;
    }
    // One span per row, all of the same width. Every row counts, even when the width is zero,
    // unlike the rows of PolygonSpans.
    for (int i = 0; i < height; ++i) {
        list.points[i] = Point16{int16_t(x), int16_t(y + i)};
        list.widths[i] = width;
    }
    list.count = height;
    AppendSpans(gc, pixel, &list, data);
}

// Draws at once and ignores the span data, so a caller must choose it only when no groups are
// being collected. Callers here use it for lines one pixel wide.
void DrawLinePoint(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData*, int x, int y) {
    const uint32_t old = gc->foreground;
    const bool switched = pixel != old;
    if (switched) SwitchForeground(drawable, gc, pixel);
    // A solid fill can use polyPoint with coordinates relative to the drawable. Other fill styles
    // go through a span one pixel wide, so the pattern applies, and that span needs the
    // translation done here.
    if (FillStyleOf(gc) == FillSolid) {
        Point16 pt{int16_t(x), int16_t(y)};
        if (gc->ops->polyPoint) gc->ops->polyPoint(drawable, gc, 0, 1, &pt);
    } else {
        if (TranslateOf(gc)) {
            x += drawable->x;
            y += drawable->y;
        }
        Point16 pt{int16_t(x), int16_t(y)};
        int32_t width = 1;
        if (gc->ops->fillSpanList) gc->ops->fillSpanList(drawable, gc, 1, &pt, &width, true);
    }
    if (switched) SwitchForeground(drawable, gc, old);
}

// ---------------------------------------------------------------------------------------------
// Joins and caps

void DrawLineJoin(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData* data, SegmentFace* pLeft,
                  SegmentFace* pRight) {
    // Fills the gap on the outer side of the corner between two segments. pLeft and pRight are the
    // faces where the segments meet, with dx and dy pointing from the corner into each segment.
    // One face is negated in place below, so callers must treat both as used up after the call.
    const int lw = gc->lineWidth;
    int joinStyle = JoinStyleOf(gc);
    double denom;
    if (lw == 1 && !data) {
        // A one-pixel segment leaves out its right or lower end: a horizontal one fills x1 up to
        // but not including x2. The corner pixel therefore needs drawing only if neither segment
        // leaves it rightwards or straight down.
        if (pLeft->dx > 0 || (pLeft->dx == 0 && pLeft->dy > 0)) return;
        if (pRight->dx > 0 || (pRight->dx == 0 && pRight->dy > 0)) return;
        if (joinStyle == JoinRound) {
            DrawLinePoint(drawable, gc, pixel, data, pLeft->x, pLeft->y);
            return;
        }
        // Cross product of the two directions, zero when the segments are parallel and there is no
        // wedge to fill. It is computed in double so long lines do not overflow.
        denom = double(pRight->dx) * pLeft->dy - double(pLeft->dx) * pRight->dy;
        if (denom == 0) return;
        if (joinStyle == JoinBevel) {
            DrawLinePoint(drawable, gc, pixel, data, pLeft->x, pLeft->y);
            return;
        }
    } else {
        if (joinStyle == JoinRound) {
            DrawLineArc(drawable, gc, pixel, data, pLeft, pRight, 0, 0, true);
            return;
        }
        denom = double(pRight->dx) * pLeft->dy - double(pLeft->dx) * pRight->dy;
        if (denom == 0) return;
    }
    bool swapslopes = false;
    // The sign tells which side of the corner is open, and one face is negated so both offsets
    // point there. For width 10, a line coming in from the left and leaving downwards gives a
    // negative denom: the right face's offset turns from (0, 5) to (0, -5), and the left one stays
    // (5, 0).
    if (denom > 0) {
        pLeft->xa = -pLeft->xa;
        pLeft->ya = -pLeft->ya;
        pLeft->dx = -pLeft->dx;
        pLeft->dy = -pLeft->dy;
    } else {
        swapslopes = true;
        pRight->xa = -pRight->xa;
        pRight->ya = -pRight->ya;
        pRight->dx = -pRight->dx;
        pRight->dy = -pRight->dy;
    }
    PolygonVertex vertices[4];
    EdgeSlope slopes[4];
    // The piece runs from the right face's outer corner through the centre to the left face's
    // outer corner. The first two edges pass through the centre, which is the origin here, so
    // their k is zero.
    vertices[0] = {pRight->xa, pRight->ya};
    slopes[0] = {-pRight->dy, pRight->dx, 0};
    vertices[1] = {0, 0};
    slopes[1] = {pLeft->dy, -pLeft->dx, 0};
    vertices[2] = {pLeft->xa, pLeft->ya};
    double mx = 0, my = 0;
    if (joinStyle == JoinMiter) {
        // Intersection of the two outer edges. In the example above with both segments 10 long, my
        // is 500 / -100 = -5 and mx is 5, the expected square corner.
        my = (pLeft->dy * (pRight->xa * pRight->dy - pRight->ya * pRight->dx) -
              pRight->dy * (pLeft->xa * pLeft->dy - pLeft->ya * pLeft->dx)) /
             denom;
        // The branch avoids dividing by a zero dy. Both cannot be zero, because the segments would
        // then be parallel and denom zero.
        if (pLeft->dy != 0)
            mx = pLeft->xa + (my - pLeft->ya) * double(pLeft->dx) / double(pLeft->dy);
        else
            mx = pRight->xa + (my - pRight->ya) * double(pRight->dx) / double(pRight->dy);
        // The tip's distance from the centre is half the miter length, hence the factor 4. The
        // square corner above gives 50 * 4 = 200 against a limit of about 10886, so it stays
        // mitered; sharper corners beyond the limit become bevels.
        if ((mx * mx + my * my) * 4 > MiterLimitSquared * lw * lw) joinStyle = JoinBevel;
    }
    int edgecount;
    if (joinStyle == JoinMiter) {
        slopes[2] = {pLeft->dx, pLeft->dy, pLeft->k};
        vertices[3] = {mx, my};
        slopes[3] = {pRight->dx, pRight->dy, pRight->k};
        // The edges must follow the vertex order, out along one segment and back along the other.
        // When the right face was the one negated, both directions come out reversed, and k
        // changes sign with them.
        if (swapslopes) {
            slopes[2] = {-slopes[2].dx, -slopes[2].dy, -slopes[2].k};
            slopes[3] = {-slopes[3].dx, -slopes[3].dy, -slopes[3].k};
        }
        edgecount = 4;
    } else {
        // The closing edge of a bevel joins two fractional corners, so its direction is scaled to
        // integers with the longer side at 65536. For corners (5, 0) and (0, -5) both parts become
        // -65536. k is averaged over the two corners, spreading the rounding error between them.
        const double dx = pRight->xa - pLeft->xa, dy = pRight->ya - pLeft->ya;
        const double scale = std::max(std::fabs(dx), std::fabs(dy));
        // Coinciding corners leave nothing to fill and would divide by zero.
        if (scale == 0) return;
        slopes[2].dx = int(dx * 65536 / scale);
        slopes[2].dy = int(dy * 65536 / scale);
        slopes[2].k = ((pLeft->xa + pRight->xa) * slopes[2].dy - (pLeft->ya + pRight->ya) * slopes[2].dx) / 2.0;
        edgecount = 3;
    }
    SpanEdge left[4], right[4];
    int nleft, nright, height;
    const int y = BuildPolygonEdges(vertices, slopes, edgecount, pLeft->x, pLeft->y, left, right, &nleft, &nright,
                                    &height);
    FillPolygonSpans(drawable, gc, pixel, data, y, height, left, right, nleft, nright);
}

namespace {

// The clip edge of a face of a round join.
int RoundJoinFace(const SegmentFace* face, SpanEdge* edge, bool* leftEdge) {
    // The clip edge runs across the line, along the face itself, so its direction is the segment's
    // turned by a right angle. It passes through the centre, which is why k is zero further down.
    int dx = -face->dy, dy = face->dx;
    double xa = face->xa, ya = face->ya;
    bool left = true;
    // The edge starts at the face corner only if that lies above the centre; otherwise it starts
    // at the centre row.
    if (ya > 0) {
        ya = 0;
        xa = 0;
    }
    (void)xa;
    if (dy < 0 || (dy == 0 && dx > 0)) {
        dx = -dx;
        dy = -dy;
        left = !left;
    }
    // A face without direction is given a vertical clip edge.
    if (dx == 0 && dy == 0) dy = 1;
    int y;
    // A horizontal clip edge cannot be walked row by row. It is marked by dy 0, and the returned
    // row then limits the arc from above or below in LineArcSpansReal.
    if (dy == 0) {
        y = ICeil(face->ya) + face->y;
        *edge = SpanEdge{0, -32767, 0, 0, -1, 0, 0};
    } else {
        y = BuildPolyEdge(ya, 0.0, dx, dy, face->x, face->y, !left, edge);
        edge->height = 32767;
    }
    *leftEdge = !left;
    return y;
}

// Integer disc of diameter lw centred at (cx, cy): top rows then bottom rows.
int LineArcSpansInteger(int lw, int cx, int cy, Point16* points, int32_t* widths) {
    // One pixel is handled apart. For other widths e tracks, row by row from the top, how far the
    // outline is from the next half-width x. Width 4 yields rows of 1, 3, 4 and 3 pixels from cy -
    // 2 to cy + 1.
    if (lw == 1) {
        points[0] = Point16{int16_t(cx), int16_t(cy)};
        widths[0] = 1;
        return 1;
    }
    std::vector<Point16> bottomPoints;
    std::vector<int32_t> bottomWidths;
    int count = 0;
    int y = (lw >> 1) + 1;
    int e = (lw & 1) ? -((y << 2) + 3) : -(y << 3);
    int ex = -4, x = 0;
    while (y) {
        e += (y << 3) - 4;
        while (e >= 0) {
            ++x;
            ex = -((x << 3) + 4);
            e += ex;
        }
        --y;
        int slw = (x << 1) + 1;
        // Equality means the outline passes exactly through the outermost pixels; the right one is
        // dropped, so that an even width comes out even.
        if (e == ex && slw > 1) --slw;
        points[count] = Point16{int16_t(cx - x), int16_t(cy - y)};
        widths[count] = slw;
        ++count;
        // Each row is mirrored below the centre except the centre row itself and a single top
        // pixel lying exactly on the outline. That omission gives even diameters the right number
        // of rows.
        if (y != 0 && (slw > 1 || e != ex)) {
            bottomPoints.push_back(Point16{int16_t(cx - x), int16_t(cy + y)});
            bottomWidths.push_back(slw);
        }
    }
    // The mirrored rows were gathered from the outside in, so they are read backwards to keep the
    // list in order of increasing y.
    for (size_t i = bottomPoints.size(); i-- > 0;) {
        points[count] = bottomPoints[i];
        widths[count] = bottomWidths[i];
        ++count;
    }
    return count;
}

}  // namespace

// Clip edge that cuts a round cap's disc down to the half outside the line. Returns the edge's
// first row, and edgeIsLeft tells whether it bounds spans on the left or on the right. A face
// without direction gets a vertical edge.
int RoundCapClipEdge(const SegmentFace* face, bool isInt, SpanEdge* edge, bool* edgeIsLeft) {
    int dx = -face->dy, dy = face->dx;
    double ya = face->ya;
    // With an integer centre the face passes through the origin and k is zero. Dash caps pass the
    // face's own k, because their edge is measured from a segment end and not from the disc's
    // centre.
    const double k = isInt ? 0.0 : face->k;
    bool left = true;
    // Turning the edge downwards also swaps the kept side and moves the start to the opposite
    // corner. k is not negated here, so DrawWideDashSegment chooses its sign beforehand to suit
    // the final direction.
    if (dy < 0 || (dy == 0 && dx > 0)) {
        dx = -dx;
        dy = -dy;
        ya = -ya;
        left = !left;
    }
    if (dx == 0 && dy == 0) dy = 1;
    int y;
    if (dy == 0) {
        y = ICeil(face->ya) + face->y;
        *edge = SpanEdge{0, -32767, 0, 0, -1, 0, 0};
    } else {
        y = BuildPolyEdge(ya, k, dx, dy, face->x, face->y, !left, edge);
        edge->height = 32767;
    }
    *edgeIsLeft = !left;
    return y;
}

// Spans of a disc with a fractional centre, cut by up to two edges, in order of increasing y. An
// edge with negative dy means no clipping. The edges are translated and stepped in place, so they
// cannot be reused afterwards. Returns the number of spans, at most capacity.
int LineArcSpansReal(DrawableHeader* drawable, GCRecord* gc, double xorg, double yorg, Point16* points, int32_t* widths,
                     int capacity, SpanEdge* edge1, int edgey1, bool edgeleft1, SpanEdge* edge2, int edgey2,
                     bool edgeleft2) {
    int count = 0;
    // The centre is split into a whole pixel and a fraction: x0 lies in 0 up to 1, and y0 above -1
    // up to 0. The error terms below then work with small numbers.
    int xbase = int(std::floor(xorg));
    const double x0 = xorg - xbase;
    int ybase = ICeil(yorg);
    const double y0 = yorg - ybase;
    if (TranslateOf(gc)) {
        xbase += drawable->x;
        ybase += drawable->y;
        edge1->x += drawable->x;
        edge2->x += drawable->x;
        edgey1 += drawable->y;
        edgey2 += drawable->y;
    }
    const double xlk = x0 + x0 + 1.0, xrk = x0 + x0 - 1.0, yk = y0 + y0 - 1.0;
    const double radius = gc->lineWidth / 2.0;
    int y = int(std::floor(radius - y0 + 1.0));
    ybase -= y;
    int ymin = ybase, ymax = 65536;
    bool edge1IsMin = false, edge2IsMin = false;
    // The first rows are kept before edgey1 and edgey2 are overwritten for horizontal edges.
    const int ymin1 = edgey1, ymin2 = edgey2;
    if (edge1->dy >= 0) {
        // A horizontal edge limits rows instead of columns: as a left edge it sets the first row
        // kept, otherwise the last. Moving its row counter to 65536 keeps it out of the clipping
        // per row.
        if (!edge1->dy) {
            if (edgeleft1)
                edge1IsMin = true;
            else
                ymax = edgey1;
            edgey1 = 65536;
        } else if ((edge1->signdx < 0) == edgeleft1) {
            edge1IsMin = true;
        }
    }
    if (edge2->dy >= 0) {
        if (!edge2->dy) {
            if (edgeleft2)
                edge2IsMin = true;
            else
                ymax = edgey2;
            edgey2 = 65536;
        } else if ((edge2->signdx < 0) == edgeleft2) {
            edge2IsMin = true;
        }
    }
    // With two such edges the upper start counts, since rows from there on may belong to the kept
    // part.
    if (edge1IsMin) {
        ymin = ymin1;
        if (edge2IsMin && ymin1 > ymin2) ymin = ymin2;
    } else if (edge2IsMin) {
        ymin = ymin2;
    }
    // el and er are the squared radius minus the squared distance of the next pixel outwards on
    // the left and right. Their sign says whether that pixel is inside, and they are updated by
    // differences, without recomputing squares.
    double el = radius * radius - ((y + y0) * (y + y0)) - (x0 * x0);
    double er = el + xrk;
    int xl = 1, xr = 0;
    if (x0 < 0.5) {
        xl = 0;
        el -= xlk;
    }
    // The upper half stops at the row nearest the centre, where the outline turns from widening to
    // narrowing. ybase + y stays constant in both loops, so raising boty is enough to stop at
    // ymax.
    int boty = (y0 < -0.5) ? 1 : 0;
    if (ybase + y - boty > ymax) boty = ymax - ybase - y;
    auto emit = [&] {
        int xcl = xl + xbase, xcr = xr + xbase;
        auto clipStep = [&](int& edgey, SpanEdge* edge, bool edgeleft) {
            // An edge comes into play when ybase reaches its first row, and then both advance
            // together. Once it has started, a row passed without this step would leave its
            // counter behind and the edge would no longer clip.
            if (ybase == edgey) {
                if (edgeleft) {
                    if (edge->x > xcl) xcl = edge->x;
                } else {
                    if (edge->x < xcr) xcr = edge->x;
                }
                ++edgey;
                StepEdge(edge);
            }
        };
        clipStep(edgey1, edge1, edgeleft1);
        clipStep(edgey2, edge2, edgeleft2);
        // Clipping may leave a row empty, and then no span is stored.
        if (xcr >= xcl && count < capacity) {
            points[count] = Point16{int16_t(xcl), int16_t(ybase)};
            widths[count] = xcr - xcl + 1;
            ++count;
        }
    };
    while (y > boty) {
        const double k = (y << 1) + yk;
        er += k;
        // Zero counts as inside on the left but not on the right, so a pixel exactly on the
        // outline is drawn on the left side only, as with polygon edges.
        while (er > 0.0) {
            ++xr;
            er += xrk - (xr << 1);
        }
        el += k;
        while (el >= 0.0) {
            --xl;
            el += (xl << 1) - xlk;
        }
        --y;
        ++ybase;
        if (ybase < ymin) continue;
        emit();
    }
    // For the narrowing half the terms are turned into the negated test of the current outermost
    // pixels, telling when one has fallen outside. The comparisons below swap their strictness to
    // keep the same treatment of the outline.
    er = xrk - (xr << 1) - er;
    el = (xl << 1) - xlk - el;
    boty = int(std::floor(-y0 - radius + 1.0));
    if (ybase + y - boty > ymax) boty = ymax - ybase - y;
    while (y > boty) {
        const double k = (y << 1) + yk;
        er -= k;
        while (er >= 0.0 && xr >= 0) {
            --xr;
            er += xrk - (xr << 1);
        }
        el -= k;
        while (el > 0.0 && xl <= 0) {
            ++xl;
            el += (xl << 1) - xlk;
        }
        --y;
        ++ybase;
        if (ybase < ymin) continue;
        emit();
    }
    return count;
}

// Draws the disc for a round join or cap, whole or cut. Two faces leave the wedge of a join, one
// face the half of a cap, and none the full disc. With isInt the centre is that of a face, and
// xorg and yorg are replaced. For a cut join one face's xa and ya are negated in place.
void DrawLineArc(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData* data, SegmentFace* leftFace,
                 SegmentFace* rightFace, double xorg, double yorg, bool isInt) {
    const int lw = gc->lineWidth;
    int xorgi = 0, yorgi = 0;
    if (isInt) {
        const SegmentFace* f = leftFace ? leftFace : rightFace;
        if (!f) return;
        xorgi = f->x;
        yorgi = f->y;
    }
    // dy -1 marks an edge as absent for LineArcSpansReal.
    SpanEdge edge1{0, 0, 0, 0, 0, -1, 0}, edge2{0, 0, 0, 0, 0, -1, 0};
    int edgey1 = 65536, edgey2 = 65536;
    bool edgeleft1 = false, edgeleft2 = false;
    const int cap = CapStyleOf(gc), join = JoinStyleOf(gc);
    // The disc is cut only when caps and joins differ in roundness as tested here, and a solid
    // line must also be wider than two. Otherwise the whole disc is drawn over the segment ends.
    if ((LineStyleOf(gc) != LineSolid || lw > 2) &&
        ((cap == CapRound && join != JoinRound) || (join == JoinRound && cap == CapButt))) {
        if (isInt) {
            xorg = xorgi;
            yorg = yorgi;
        }
        if (leftFace && rightFace) {
            // The same sign test as in DrawLineJoin brings both offsets to the outer side of the
            // corner.
            const double denom = double(rightFace->dx) * leftFace->dy - double(leftFace->dx) * rightFace->dy;
            if (denom >= 0) {
                leftFace->xa = -leftFace->xa;
                leftFace->ya = -leftFace->ya;
            } else {
                rightFace->xa = -rightFace->xa;
                rightFace->ya = -rightFace->ya;
            }
            edgey1 = RoundJoinFace(leftFace, &edge1, &edgeleft1);
            edgey2 = RoundJoinFace(rightFace, &edge2, &edgeleft2);
        } else if (leftFace) {
            edgey1 = RoundCapClipEdge(leftFace, isInt, &edge1, &edgeleft1);
        } else if (rightFace) {
            edgey2 = RoundCapClipEdge(rightFace, isInt, &edge2, &edgeleft2);
        }
        // LineArcSpansInteger knows no clip edges, so a cut disc takes the other routine even when
        // its centre is whole.
        isInt = false;
    }
    if (lw <= 0) return;
    SpanList list;
    // A disc covers about one row per pixel of width; the four spare entries leave room for a
    // fractional centre, and LineArcSpansReal also checks the capacity.
    if (!AllocSpans(&list, lw + 4)) return;
    if (isInt) {
        // LineArcSpansInteger works on translated coordinates, while LineArcSpansReal does its own
        // translation.
        if (TranslateOf(gc)) {
            xorgi += drawable->x;
            yorgi += drawable->y;
        }
        list.count = LineArcSpansInteger(lw, xorgi, yorgi, list.points, list.widths);
    } else {
        list.count = LineArcSpansReal(drawable, gc, xorg, yorg, list.points, list.widths, list.capacity, &edge1, edgey1,
                                      edgeleft1, &edge2, edgey2, edgeleft2);
    }
    EmitSpans(drawable, gc, pixel, data, &list);
}

void DrawProjectingCap(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData* data,
                       const SegmentFace* face) {
    // Fills just the cap of a face, for a dash whose segment has already been drawn. DrawWideDash
    // uses it when a closed line starts on a dash but ends in a gap.
    const int lw = gc->lineWidth, h = lw >> 1;
    int dx = face->dx, dy = face->dy;
    const int x = face->x, y = face->y;
    SpanEdge lefts[2], rights[2];
    if (dy == 0) {
        // With zero step and zero remainder e stays negative, so StepEdge leaves x where it is and
        // the sides are vertical.
        lefts[0] = SpanEdge{lw, x - h, 0, 1, -lw, lw, 0};
        rights[0] = SpanEdge{lw, x, 0, 1, -lw, lw, 0};
        FillPolygonSpans(drawable, gc, pixel, data, y - h, lw, lefts, rights, 1, 1);
        return;
    }
    if (dx == 0) {
        bool flipped = false;
        if (dy < 0) {
            dy = -dy;
            flipped = true;
        }
        int topy = y, bottomy = y + dy;
        if (!flipped)
            topy -= h;
        else
            bottomy += h;
        lefts[0] = SpanEdge{bottomy - topy, x - h, 0, 1, -dy, dy, 0};
        rights[0] = lefts[0];
        rights[0].x = x - h + lw - 1;
        FillPolygonSpans(drawable, gc, pixel, data, topy, bottomy - topy, lefts, rights, 1, 1);
        return;
    }
    double xa = face->xa, ya = face->ya, k = face->k;
    // Half the line width along the segment, found by turning the corner offset by a right angle.
    // Subtracting it moves the cap's outer side away from the line.
    const double projectXoff = -ya, projectYoff = xa;
    SpanEdge leftEdge, rightEdge, topEdge, bottomEdge;
    const int righty = BuildPolyEdge(ya, k, dx, dy, x, y, 0, &rightEdge);
    xa = -xa;
    ya = -ya;
    k = -k;
    const int lefty = BuildPolyEdge(ya - projectYoff, k, dx, dy, x, y, 1, &leftEdge);
    if (dx > 0) {
        xa = -xa;
        ya = -ya;
    }
    const int topy = BuildPolyEdge(ya - projectYoff, (xa - projectXoff) * dx + (ya - projectYoff) * dy, -dy, dx, x, y,
                                   dx > 0, &topEdge);
    const int bottomy = BuildPolyEdge(ya, 0.0, -dy, dx, x, y, dx < 0, &bottomEdge);
    const int finaly = ICeil(-ya) + y;
    // The lean of the line decides which long side starts at the top corner. Heights are
    // differences of start rows, so that the two edges of each side together cover topy to finaly.
    if (dx < 0) {
        leftEdge.height = bottomy - lefty;
        rightEdge.height = finaly - righty;
        topEdge.height = righty - topy;
    } else {
        rightEdge.height = bottomy - righty;
        leftEdge.height = finaly - lefty;
        topEdge.height = lefty - topy;
    }
    bottomEdge.height = finaly - bottomy;
    if (dx < 0) {
        lefts[0] = leftEdge;
        lefts[1] = bottomEdge;
        rights[0] = topEdge;
        rights[1] = rightEdge;
    } else {
        lefts[0] = topEdge;
        lefts[1] = leftEdge;
        rights[0] = rightEdge;
        rights[1] = bottomEdge;
    }
    FillPolygonSpans(drawable, gc, pixel, data, topy, finaly - topy, lefts, rights, 2, 2);
}

// ---------------------------------------------------------------------------------------------
// Solid wide lines

void DrawWideSegment(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData* data, int x1, int y1, int x2,
                     int y2, bool projectLeft, bool projectRight, SegmentFace* leftFace, SegmentFace* rightFace) {
    // Fills the body of one segment and describes its two ends in the faces, for the joins and
    // caps that follow. In each face dx and dy point into the segment and (xa, ya) is the offset
    // from the end to one corner.
    const int lw = gc->lineWidth;
    // The code below expects the first point on top, or on the left in the same row. Swapping the
    // face pointers and projection flags along with the points keeps each one tied to the end the
    // caller meant.
    if (y2 < y1 || (y2 == y1 && x2 < x1)) {
        std::swap(x1, x2);
        std::swap(y1, y2);
        std::swap(projectLeft, projectRight);
        std::swap(leftFace, rightFace);
    }
    int dx = x2 - x1, dy = y2 - y1;
    leftFace->x = x1;
    leftFace->y = y1;
    leftFace->dx = dx;
    leftFace->dy = dy;
    rightFace->x = x2;
    rightFace->y = y2;
    rightFace->dx = -dx;
    rightFace->dy = -dy;
    if (dy == 0) {
        rightFace->xa = 0;
        rightFace->ya = lw / 2.0;
        rightFace->k = -(double(lw) * dx) / 2.0;
        leftFace->xa = 0;
        leftFace->ya = -rightFace->ya;
        leftFace->k = rightFace->k;
        int x = x1;
        // The halves round differently, lw >> 1 at the start and (lw + 1) >> 1 at the end, so
        // together they add the full width. Width 5 from x 0 to 10 with both ends projecting
        // covers -2 to 12, or 15 pixels.
        if (projectLeft) x -= lw >> 1;
        const int y = y1 - (lw >> 1);
        int w = x2 - x;
        if (projectRight) w += (lw + 1) >> 1;
        FillRectangleHelper(drawable, gc, pixel, data, x, y, w, lw);
        return;
    }
    if (dx == 0) {
        leftFace->xa = lw / 2.0;
        leftFace->ya = 0;
        leftFace->k = (double(lw) * dy) / 2.0;
        rightFace->xa = -leftFace->xa;
        rightFace->ya = 0;
        rightFace->k = leftFace->k;
        int y = y1;
        if (projectLeft) y -= lw >> 1;
        const int x = x1 - (lw >> 1);
        int h = y2 - y;
        if (projectRight) h += (lw + 1) >> 1;
        FillRectangleHelper(drawable, gc, pixel, data, x, y, lw, h);
        return;
    }
    // r scales the turned direction to half the line width. For dx 30, dy 40 and width 10, L is
    // 50, r is 0.1, the corner is (4, -3) and k is 250, matching 4 * 40 + 3 * 30.
    const double l = lw / 2.0;
    const double L = std::hypot(double(dx), double(dy));
    const double r = l / L;
    double xa = r * dy, ya = -r * dx;
    double projectXoff = 0, projectYoff = 0;
    if (projectLeft || projectRight) {
        projectXoff = -ya;
        projectYoff = xa;
    }
    double k = l * L;
    leftFace->xa = xa;
    leftFace->ya = ya;
    leftFace->k = k;
    rightFace->xa = -xa;
    rightFace->ya = -ya;
    rightFace->k = k;
    SpanEdge leftEdge, rightEdge, topEdge, bottomEdge;
    // Projection moves the starting row back along the same line, so k stays as it is. The left
    // edge is the right one mirrored through the centre, with corner and k negated.
    const int righty = BuildPolyEdge(projectLeft ? ya - projectYoff : ya, k, dx, dy, x1, y1, 0, &rightEdge);
    xa = -xa;
    ya = -ya;
    k = -k;
    const int lefty = BuildPolyEdge(projectLeft ? ya - projectYoff : ya, k, dx, dy, x1, y1, 1, &leftEdge);
    // From here (xa, ya) is the upper corner of an end, whichever way the line leans; ya is
    // negative.
    if (dx > 0) {
        xa = -xa;
        ya = -ya;
    }
    int topy;
    // The end edges run across the line. Without projection they pass through the end point and k
    // is zero; with it, k follows from the shifted corner.
    if (projectLeft) {
        const double xap = xa - projectXoff, yap = ya - projectYoff;
        topy = BuildPolyEdge(yap, xap * dx + yap * dy, -dy, dx, x1, y1, dx > 0, &topEdge);
    } else {
        topy = BuildPolyEdge(ya, 0.0, -dy, dx, x1, y1, dx > 0, &topEdge);
    }
    int bottomy;
    double maxy;
    if (projectRight) {
        const double xap = xa + projectXoff, yap = ya + projectYoff;
        bottomy = BuildPolyEdge(yap, xap * dx + yap * dy, -dy, dx, x2, y2, dx < 0, &bottomEdge);
        maxy = -ya + projectYoff;
    } else {
        bottomy = BuildPolyEdge(ya, 0.0, -dy, dx, x2, y2, dx < 0, &bottomEdge);
        maxy = -ya;
    }
    // One past the last row, from the lowest corner of the lower end.
    const int finaly = ICeil(maxy) + y2;
    // Each side consists of one long edge and one end edge. Continuing the example from (0, 0),
    // the rows start at -3 for the top and right edges, 3 for the left and 37 for the bottom,
    // ending at 43. The right side is then 40 + 6 rows and the left 6 + 40, both 46.
    if (dx < 0) {
        leftEdge.height = bottomy - lefty;
        rightEdge.height = finaly - righty;
        topEdge.height = righty - topy;
    } else {
        rightEdge.height = bottomy - righty;
        leftEdge.height = finaly - lefty;
        topEdge.height = lefty - topy;
    }
    bottomEdge.height = finaly - bottomy;
    SpanEdge lefts[2], rights[2];
    if (dx < 0) {
        lefts[0] = leftEdge;
        lefts[1] = bottomEdge;
        rights[0] = topEdge;
        rights[1] = rightEdge;
    } else {
        lefts[0] = topEdge;
        lefts[1] = leftEdge;
        rights[0] = rightEdge;
        rights[1] = bottomEdge;
    }
    FillPolygonSpans(drawable, gc, pixel, data, topy, finaly - topy, lefts, rights, 2, 2);
}

namespace {

bool IsSelfJoined(int mode, int count, const Point16* points) {
    if (count <= 1) return false;
    // Mode 1 gives each point after the first as an offset from the one before, so the absolute
    // end has to be summed before comparing.
    if (mode == 1) {
        int x = points[0].x, y = points[0].y;
        for (int i = 1; i < count; ++i) {
            x += points[i].x;
            y += points[i].y;
        }
        return x == points[0].x && y == points[0].y;
    }
    return points[0].x == points[count - 1].x && points[0].y == points[count - 1].y;
}

}  // namespace

// Draws a solid polyline segment by segment, adding a join or cap once both adjoining faces are
// known. With span groups the pieces are gathered in spanRecord and handed to CleanupSpanData at
// the end; otherwise each is filled at once. Repeated points are skipped.
void DrawWideLine(DrawableHeader* drawable, GCRecord* gc, int mode, int count, const Point16* points) {
    if (count <= 0) return;
    SpanData spanRecord;
    SpanData* data = nullptr;
    if (NeedsSpanGroups(gc, count)) {
        data = &spanRecord;
        InitSpanData(data, LineStyleOf(gc));
    }
    const uint32_t pixel = gc->foreground;
    const int lw = gc->lineWidth, cap = CapStyleOf(gc);
    const bool selfJoin = IsSelfJoined(mode, count, points);
    // A closed line has no free ends, so projection applies to open ones only. projectLeft is
    // cleared after the first segment drawn.
    bool projectLeft = cap == CapProjecting && !selfJoin, projectRight = false;
    bool first = true, somethingDrawn = false;
    SegmentFace leftFace{}, rightFace{}, prevRightFace{}, firstFace{};
    int x2 = points[0].x, y2 = points[0].y;
    for (int i = 1; i < count; ++i) {
        const int x1 = x2, y1 = y2;
        x2 = points[i].x;
        y2 = points[i].y;
        if (mode == 1) {
            x2 += x1;
            y2 += y1;
        }
        const bool last = i == count - 1;
        // A segment without length has no direction to join on, so the faces of the last real
        // segment are kept.
        if (x1 != x2 || y1 != y2) {
            somethingDrawn = true;
            if (last && cap == CapProjecting && !selfJoin) projectRight = true;
            DrawWideSegment(drawable, gc, pixel, data, x1, y1, x2, y2, projectLeft, projectRight, &leftFace,
                            &rightFace);
            if (first) {
                if (selfJoin) {
                    // The start of a closed line is joined at the very end. The copy is needed
                    // because leftFace is refilled by every segment.
                    firstFace = leftFace;
                } else if (cap == CapRound) {
                    if (lw == 1 && !data)
                        DrawLinePoint(drawable, gc, pixel, data, x1, y1);
                    else
                        DrawLineArc(drawable, gc, pixel, data, &leftFace, nullptr, 0, 0, true);
                }
            } else {
                // The join alters both faces, which does no harm: leftFace is rewritten by the
                // next segment and prevRightFace is replaced just below.
                DrawLineJoin(drawable, gc, pixel, data, &leftFace, &prevRightFace);
            }
            prevRightFace = rightFace;
            first = false;
            projectLeft = false;
        }
        if (last && somethingDrawn) {
            if (selfJoin) {
                DrawLineJoin(drawable, gc, pixel, data, &firstFace, &rightFace);
            } else if (cap == CapRound) {
                if (lw == 1 && !data)
                    DrawLinePoint(drawable, gc, pixel, data, x2, y2);
                else
                    DrawLineArc(drawable, gc, pixel, data, nullptr, &rightFace, 0, 0, true);
            }
        }
    }
    // When all points coincide a dot remains: projecting both ends turns the empty segment into a
    // square of the line width.
    if (!somethingDrawn) {
        const bool project = cap == CapProjecting;
        DrawWideSegment(drawable, gc, pixel, data, x2, y2, x2, y2, project, project, &leftFace, &rightFace);
        if (cap == CapRound) {
            DrawLineArc(drawable, gc, pixel, data, &leftFace, nullptr, 0, 0, true);
            // The first arc, whose face has no direction, is clipped to the left half of the disc.
            // A dx of -1 makes the second clip edge bound the other side, so the two halves make
            // up the whole.
            rightFace.dx = -1;
            DrawLineArc(drawable, gc, pixel, data, nullptr, &rightFace, 0, 0, true);
        }
    }
    if (data) CleanupSpanData(drawable, gc, data);
}

// ---------------------------------------------------------------------------------------------
// Dashed wide lines

void StepDash(int distance, int* index, const DashList& dashes, int* offset) {
    // Moves the dash position forward by distance. On entry *offset should lie within the current
    // dash. With dashes 4 and 2, a Cycle() of 6 and a distance of 15 from the start, 11 remain
    // after the first dash, 5 after whole cycles and 3 after the second, giving index 0 and offset
    // 3.
    const int n = dashes.count;
    int i = *index;
    int remain = dashes[i] - *offset;
    if (distance < remain) {
        *offset += distance;
        return;
    }
    distance -= remain;
    i = i + 1 >= n ? 0 : i + 1;
    const int total = dashes.Cycle();
    if (total > 0 && distance >= total) distance %= total;
    while (distance >= dashes[i]) {
        distance -= dashes[i];
        i = i + 1 >= n ? 0 : i + 1;
        // Dashes without length would never use up the distance, so a zero cycle ends the loop
        // after one step.
        if (total == 0) break;
    }
    *index = i;
    *offset = distance;
}

namespace {

// Corner i is also the start of edge i: VTop runs along the line, VRight across its end, VBottom
// back, and VLeft across its start.
enum { VTop = 0, VRight = 1, VBottom = 2, VLeft = 3 };

// Whether a box of drawable coordinates can reach the GC's clip. Spans go to fillSpanList as
// 16-bit points, so a box beyond that range may land on the drawable and counts as reaching it.
bool BoxCanShow(DrawableHeader* drawable, GCRecord* gc, double x1, double y1, double x2, double y2) {
    Box clip{0, 0, int16_t(std::min<int>(drawable->width, 32767)), int16_t(std::min<int>(drawable->height, 32767))};
    if (TranslateOf(gc)) {
        x1 += drawable->x;
        x2 += drawable->x;
        y1 += drawable->y;
        y2 += drawable->y;
        if (gc->compositeClip)
            clip = gc->compositeClip->extents;
        else
            clip = Box{drawable->x, drawable->y, int16_t(drawable->x + clip.x2), int16_t(drawable->y + clip.y2)};
    }
    // Written as a negated test so that a NaN coordinate also counts as reaching the clip and the
    // piece is not lost.
    if (!(x1 >= -32768 && y1 >= -32768 && x2 <= 32767 && y2 <= 32767)) return true;
    return x2 >= clip.x1 && x1 < clip.x2 && y2 >= clip.y1 && y1 < clip.y2;
}

// Whether building a piece's edges may overflow 32 bits. The edges wrap as X servers build them,
// and the spans of such a piece can land anywhere.
bool EdgesMayWrap(const PolygonVertex* v, const EdgeSlope* slopes, int count, int xi, int yi) {
    // An upper bound for the largest value BuildPolyEdge forms: k plus a row times the slope, then
    // one more step and the origin. The small constants cover rounding up.
    double y = 0, k = 0, d = 0;
    for (int i = 0; i < count; ++i) {
        y = std::max(y, std::fabs(v[i].y));
        k = std::max(k, std::fabs(slopes[i].k));
        d = std::max({d, std::fabs(double(slopes[i].dx)), std::fabs(double(slopes[i].dy))});
    }
    return k + (y + 2) * d + d + std::fabs(double(xi)) + std::fabs(double(yi)) + 8 >= 2147483647.0;
}

// The box of a piece's vertices around (xi, yi), widened by margin.
struct PieceBox {
    double x1, y1, x2, y2;
    PieceBox(const PolygonVertex* v, int xi, int yi, double margin) : x1(v[0].x), y1(v[0].y), x2(v[0].x), y2(v[0].y) {
        for (int i = 1; i < 4; ++i) {
            x1 = std::min(x1, v[i].x);
            x2 = std::max(x2, v[i].x);
            y1 = std::min(y1, v[i].y);
            y2 = std::max(y2, v[i].y);
        }
        x1 += xi - margin;
        x2 += xi + margin;
        y1 += yi - margin;
        y2 += yi + margin;
    }
};

// Whether a dash piece (and, with margin the line width, its caps) can put pixels in the clip.
bool PieceCanShow(DrawableHeader* drawable, GCRecord* gc, const PolygonVertex* v, const EdgeSlope* slopes, int xi,
                  int yi, double margin) {
    // A wrapped piece need not land inside the box of its vertices, so the box says nothing about
    // it.
    if (EdgesMayWrap(v, slopes, 4, xi, yi)) return true;
    const PieceBox b(v, xi, yi, margin);
    return BoxCanShow(drawable, gc, b.x1, b.y1, b.x2, b.y2);
}

void FillPiece(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData* data, const PolygonVertex* vertices,
               const EdgeSlope* slopes, int xi, int yi) {
    SpanEdge left[4], right[4];
    int nleft, nright, h;
    const int y = BuildPolygonEdges(vertices, slopes, 4, xi, yi, left, right, &nleft, &nright, &h);
    FillPolygonSpans(drawable, gc, pixel, data, y, h, left, right, nleft, nright);
}

// A piece off the drawable draws nothing, but with span groups its rows still count in the
// group's y range, which decides what later pieces of the other group remove.
void SkipPiece(DrawableHeader* drawable, GCRecord* gc, uint32_t pixel, SpanData* data, const PolygonVertex* vertices,
               const EdgeSlope* slopes, int xi, int yi) {
    // Without span groups a skipped piece has no effect on later ones.
    if (!data) return;
    SpanEdge left[4], right[4];
    int nleft, nright, h;
    const int y = BuildPolygonEdges(vertices, slopes, 4, xi, yi, left, right, &nleft, &nright, &h);
    SpanList list;
    if (PolygonSpans(drawable, gc, y, h, left, right, nleft, nright, list)) AppendSpanRange(gc, pixel, &list, data);
}

// Cuts one segment into dashes and fills each as its own four-cornered piece. The dash position
// comes in and goes out through pDashIndex and pDashOffset, so the pattern runs on across
// segments. Caps between dashes are drawn here; the joins and round caps at the segment's own ends
// are left to DrawWideDash through the two faces. The end points must differ, since L divides.
void DrawWideDashSegment(DrawableHeader* drawable, GCRecord* gc, SpanData* data, int* pDashOffset, int* pDashIndex,
                         int x1, int y1, int x2, int y2, bool projectLeft, bool projectRight, SegmentFace* leftFace,
                         SegmentFace* rightFace) {
    const int lw = gc->lineWidth, lineStyle = LineStyleOf(gc), cap = CapStyleOf(gc);
    const DashList dashes(gc);
    const int numDashes = dashes.count;
    int dashIndex = *pDashIndex;
    int dashRemain = dashes[dashIndex] - *pDashOffset;
    const uint32_t fgPixel = gc->foreground;
    uint32_t bgPixel = gc->background;
    if (FillStyleOf(gc) == FillOpaqueStippled || FillStyleOf(gc) == FillTiled) bgPixel = fgPixel;
    const double l = lw / 2.0;
    const int dx = x2 - x1, dy = y2 - y1;
    double L, rdx, rdy;
    // Horizontal and vertical lines take exact lengths, without the rounding of a square root.
    if (dx == 0) {
        L = dy;
        rdx = 0;
        rdy = l;
        if (dy < 0) {
            L = -dy;
            rdy = -l;
        }
    } else if (dy == 0) {
        L = dx;
        rdx = l;
        rdy = 0;
        if (dx < 0) {
            L = -dx;
            rdx = -l;
        }
    } else {
        L = std::hypot(double(dx), double(dy));
        const double r = l / L;
        rdx = r * dx;
        rdy = r * dy;
    }
    const double k = l * L;
    double LRemain = L;
    EdgeSlope slopes[4];
    PolygonVertex vertices[4];
    slopes[VTop] = {dx, dy, k};
    slopes[VRight] = {-dy, dx, 0};
    slopes[VBottom] = {-dx, -dy, k};
    slopes[VLeft] = {dy, -dx, 0};
    // The piece starts with no length, both pairs of corners at the segment start; each dash then
    // moves the right pair along by its length.
    vertices[VTop] = vertices[VRight] = {rdy, -rdx};
    vertices[VBottom] = vertices[VLeft] = {-rdy, rdx};
    if (projectLeft) {
        vertices[VTop].x -= rdx;
        vertices[VTop].y -= rdy;
        vertices[VLeft].x -= rdx;
        vertices[VLeft].y -= rdy;
        slopes[VLeft].k = rdx * dx + rdy * dy;
    }
    double lcenterx = x1, lcentery = y1, rcenterx = 0, rcentery = 0;
    SegmentFace lcapFace{}, rcapFace{};
    if (cap == CapRound) {
        lcapFace.dx = dx;
        lcapFace.dy = dy;
        lcapFace.x = x1;
        lcapFace.y = y1;
        rcapFace.dx = -dx;
        rcapFace.dy = -dy;
        rcapFace.x = x1;
        rcapFace.y = y1;
    }
    bool first = true;
    // The strict test leaves a dash ending exactly at the segment end to the final piece. For
    // length 20 and dashes 6 and 4, the loop handles 6, 4 and 6, and the last 4 are left for the
    // code after it.
    while (LRemain > dashRemain) {
        const double dashDx = (dashRemain * dx) / L, dashDy = (dashRemain * dy) / L;
        rcenterx = lcenterx + dashDx;
        rcentery = lcentery + dashDy;
        vertices[VRight].x += dashDx;
        vertices[VRight].y += dashDy;
        vertices[VBottom].x += dashDx;
        vertices[VBottom].y += dashDy;
        slopes[VRight].k = vertices[VRight].x * dx + vertices[VRight].y * dy;
        // Even entries are the dashes, odd ones the gaps, which are painted only by a
        // double-dashed line.
        if (lineStyle == LineDoubleDash || !(dashIndex & 1)) {
            PolygonVertex saveRight{}, saveBottom{};
            double saveK = 0;
            if (lineStyle == LineOnOffDash && cap == CapProjecting) {
                // A projecting cap lengthens this one dash. The right corners are restored
                // afterwards because the next piece starts from them; the left ones are
                // overwritten then anyway.
                saveRight = vertices[VRight];
                saveBottom = vertices[VBottom];
                saveK = slopes[VRight].k;
                // The start of the first dash is the segment's end, where projectLeft has already
                // decided.
                if (!first) {
                    vertices[VTop].x -= rdx;
                    vertices[VTop].y -= rdy;
                    vertices[VLeft].x -= rdx;
                    vertices[VLeft].y -= rdy;
                    slopes[VLeft].k = vertices[VLeft].x * slopes[VLeft].dy - vertices[VLeft].y * slopes[VLeft].dx;
                }
                vertices[VRight].x += rdx;
                vertices[VRight].y += rdy;
                vertices[VBottom].x += rdx;
                vertices[VBottom].y += rdy;
                slopes[VRight].k = vertices[VRight].x * slopes[VRight].dy - vertices[VRight].y * slopes[VRight].dx;
            }
            const uint32_t pixel = (dashIndex & 1) ? bgPixel : fgPixel;
            // The line width as margin makes room for the round caps drawn with the piece.
            if (PieceCanShow(drawable, gc, vertices, slopes, x1, y1, lw)) {
                FillPiece(drawable, gc, pixel, data, vertices, slopes, x1, y1);
                if (lineStyle == LineOnOffDash && cap == CapRound) {
                    if (!first) {
                        // RoundCapClipEdge turns the edge round when the line runs left, negating
                        // ya but not k. The values are chosen per direction so that after that
                        // turn the edge still lies on the cut between dash and gap.
                        if (dx < 0) {
                            lcapFace.xa = -vertices[VLeft].x;
                            lcapFace.ya = -vertices[VLeft].y;
                            lcapFace.k = slopes[VLeft].k;
                        } else {
                            lcapFace.xa = vertices[VTop].x;
                            lcapFace.ya = vertices[VTop].y;
                            lcapFace.k = -slopes[VLeft].k;
                        }
                        DrawLineArc(drawable, gc, pixel, data, &lcapFace, nullptr, lcenterx, lcentery, false);
                    }
                    if (dx < 0) {
                        rcapFace.xa = vertices[VBottom].x;
                        rcapFace.ya = vertices[VBottom].y;
                        rcapFace.k = slopes[VRight].k;
                    } else {
                        rcapFace.xa = -vertices[VRight].x;
                        rcapFace.ya = -vertices[VRight].y;
                        rcapFace.k = -slopes[VRight].k;
                    }
                    DrawLineArc(drawable, gc, pixel, data, nullptr, &rcapFace, rcenterx, rcentery, false);
                }
            } else {
                SkipPiece(drawable, gc, pixel, data, vertices, slopes, x1, y1);
            }
            if (lineStyle == LineOnOffDash && cap == CapProjecting) {
                vertices[VRight] = saveRight;
                vertices[VBottom] = saveBottom;
                slopes[VRight].k = saveK;
            }
        }
        // The end of this dash is the start of the next. It is the same cut line walked the
        // opposite way, so its k changes sign.
        LRemain -= dashRemain;
        dashIndex = dashIndex + 1 >= numDashes ? 0 : dashIndex + 1;
        dashRemain = dashes[dashIndex];
        lcenterx = rcenterx;
        lcentery = rcentery;
        vertices[VTop] = vertices[VRight];
        vertices[VLeft] = vertices[VBottom];
        slopes[VLeft].k = -slopes[VRight].k;
        first = false;
    }
    if (lineStyle == LineDoubleDash || !(dashIndex & 1)) {
        // The last piece is measured from (x2, y2) instead, so the left corners move by the whole
        // segment and the right ones are set afresh, free of the error summed up over the dashes.
        vertices[VTop].x -= dx;
        vertices[VTop].y -= dy;
        vertices[VLeft].x -= dx;
        vertices[VLeft].y -= dy;
        vertices[VRight] = {rdy, -rdx};
        vertices[VBottom] = {-rdy, rdx};
        if (projectRight) {
            vertices[VRight].x += rdx;
            vertices[VRight].y += rdy;
            vertices[VBottom].x += rdx;
            vertices[VBottom].y += rdy;
            slopes[VRight].k = vertices[VRight].x * slopes[VRight].dy - vertices[VRight].y * slopes[VRight].dx;
        } else {
            slopes[VRight].k = 0;
        }
        // Either way the left edge's k must match the new origin. Without a projecting cap it
        // grows by the squared length: a shift by (30, 40) adds 2500.
        if (!first && lineStyle == LineOnOffDash && cap == CapProjecting) {
            vertices[VTop].x -= rdx;
            vertices[VTop].y -= rdy;
            vertices[VLeft].x -= rdx;
            vertices[VLeft].y -= rdy;
            slopes[VLeft].k = vertices[VLeft].x * slopes[VLeft].dy - vertices[VLeft].y * slopes[VLeft].dx;
        } else {
            // The squared length in 32 bits, wrapping as X servers compute it.
            slopes[VLeft].k += double(int32_t(uint32_t(dx) * uint32_t(dx) + uint32_t(dy) * uint32_t(dy)));
        }
        const uint32_t pixel = (dashIndex & 1) ? gc->background : gc->foreground;
        FillPiece(drawable, gc, pixel, data, vertices, slopes, x2, y2);
        // The left end of this piece is where the loop stopped, so the cap is centred on rcenterx
        // and rcentery. Its clip edge is measured from (x2, y2), like the corners.
        if (!first && lineStyle == LineOnOffDash && cap == CapRound) {
            lcapFace.x = x2;
            lcapFace.y = y2;
            if (dx < 0) {
                lcapFace.xa = -vertices[VLeft].x;
                lcapFace.ya = -vertices[VLeft].y;
                lcapFace.k = slopes[VLeft].k;
            } else {
                lcapFace.xa = vertices[VTop].x;
                lcapFace.ya = vertices[VTop].y;
                lcapFace.k = -slopes[VLeft].k;
            }
            DrawLineArc(drawable, gc, pixel, data, &lcapFace, nullptr, rcenterx, rcentery, false);
        }
    }
    // Whatever the segment did not use of the dash carries over, cut to a whole number: 6 with 2.5
    // left of the segment gives 3. A dash used up exactly moves on to the next entry with offset
    // 0.
    dashRemain = int(double(dashRemain) - LRemain);
    if (dashRemain == 0) {
        dashIndex = dashIndex + 1 >= numDashes ? 0 : dashIndex + 1;
        dashRemain = dashes[dashIndex];
    }
    // The ends are not reordered as in DrawWideSegment, because the dashes must run from the first
    // point to the second.
    leftFace->x = x1;
    leftFace->y = y1;
    leftFace->dx = dx;
    leftFace->dy = dy;
    leftFace->xa = rdy;
    leftFace->ya = -rdx;
    leftFace->k = k;
    rightFace->x = x2;
    rightFace->y = y2;
    rightFace->dx = -dx;
    rightFace->dy = -dy;
    rightFace->xa = -rdy;
    rightFace->ya = rdx;
    rightFace->k = k;
    *pDashIndex = dashIndex;
    *pDashOffset = dashes[dashIndex] - dashRemain;
}

}  // namespace

// Dashed counterpart of DrawWideLine. Besides the faces it tracks whether each segment starts and
// ends on a dash or in a gap, since that decides between a join, a cap and nothing at a corner.
void DrawWideDash(DrawableHeader* drawable, GCRecord* gc, int mode, int count, const Point16* points) {
    if (count <= 0) return;
    const int lineStyle = LineStyleOf(gc), fill = FillStyleOf(gc), cap = CapStyleOf(gc);
    // A list without lengths has no dashes to cut: drawn as a solid line.
    if ((lineStyle == LineDoubleDash && (fill == FillOpaqueStippled || fill == FillTiled)) || !DashList(gc).Usable()) {
        DrawWideLine(drawable, gc, mode, count, points);
        return;
    }
    SpanData spanRecord;
    SpanData* data = nullptr;
    if (NeedsSpanGroups(gc, count)) {
        data = &spanRecord;
        InitSpanData(data, lineStyle);
    }
    const int lw = gc->lineWidth;
    const uint32_t fg = gc->foreground, bg = gc->background;
    const bool selfJoin = IsSelfJoined(mode, count, points);
    bool projectLeft = cap == CapProjecting && !selfJoin, projectRight = false;
    int dashIndex = 0, dashOffset = 0;
    // The GC's dash offset is applied once; after that the position is carried from segment to
    // segment.
    StepDash(int(gc->dashOffset), &dashIndex, DashList(gc), &dashOffset);
    bool first = true, somethingDrawn = false, firstIsFg = false, prevIsFg = false, endIsFg = false;
    SegmentFace leftFace{}, rightFace{}, prevRightFace{}, firstFace{};
    int x2 = points[0].x, y2 = points[0].y;
    for (int i = 1; i < count; ++i) {
        const int x1 = x2, y1 = y2;
        x2 = points[i].x;
        y2 = points[i].y;
        if (mode == 1) {
            x2 += x1;
            y2 += y1;
        }
        const bool last = i == count - 1;
        if (x1 != x2 || y1 != y2) {
            somethingDrawn = true;
            // A closed line projects at its end only if it began in a gap, where there is no dash
            // to join to.
            if (last && cap == CapProjecting && (!selfJoin || !firstIsFg)) projectRight = true;
            // Kept because the call below moves dashIndex on to the end of the segment.
            const int prevDashIndex = dashIndex;
            DrawWideDashSegment(drawable, gc, data, &dashOffset, &dashIndex, x1, y1, x2, y2, projectLeft, projectRight,
                                &leftFace, &rightFace);
            const bool startIsFg = !(prevDashIndex & 1);
            // With an offset the segment ended inside the current entry, so an even index means a
            // dash. With offset 0 it ended exactly on a boundary and the entry before counts:
            // index 1 with offset 0 means a dash has just finished.
            endIsFg = ((dashIndex & 1) != 0) ^ (dashOffset != 0);
            if (lineStyle == LineDoubleDash || startIsFg) {
                const uint32_t pixel = startIsFg ? fg : bg;
                // After a gap an on-off line has nothing to join to, so the dash starting here is
                // treated as a free end.
                if (first || (lineStyle == LineOnOffDash && !prevIsFg)) {
                    if (first && selfJoin) {
                        firstFace = leftFace;
                        firstIsFg = startIsFg;
                    } else if (cap == CapRound) {
                        DrawLineArc(drawable, gc, pixel, data, &leftFace, nullptr, 0, 0, true);
                    }
                } else {
                    DrawLineJoin(drawable, gc, pixel, data, &leftFace, &prevRightFace);
                }
            }
            prevRightFace = rightFace;
            prevIsFg = endIsFg;
            first = false;
            projectLeft = false;
        }
        if (last && somethingDrawn) {
            // The final end is painted: it is joined to the start of a closed line if that is
            // painted too, and otherwise gets its own cap.
            if (lineStyle == LineDoubleDash || endIsFg) {
                const uint32_t pixel = endIsFg ? fg : bg;
                if (selfJoin && (lineStyle == LineDoubleDash || firstIsFg))
                    DrawLineJoin(drawable, gc, pixel, data, &firstFace, &rightFace);
                else if (cap == CapRound)
                    DrawLineArc(drawable, gc, pixel, data, nullptr, &rightFace, 0, 0, true);
            } else if (selfJoin && firstIsFg) {
                if (cap == CapProjecting)
                    DrawProjectingCap(drawable, gc, fg, data, &firstFace);
                else if (cap == CapRound)
                    DrawLineArc(drawable, gc, fg, data, &firstFace, nullptr, 0, 0, true);
            }
        }
    }
    // All points coincide: a single dot in the colour of the starting entry, or nothing if an
    // on-off line starts in a gap. Without faces DrawLineArc draws the full disc; a style that is
    // neither round nor projecting leaves no dot.
    if (!somethingDrawn && (lineStyle == LineDoubleDash || !(dashIndex & 1))) {
        const uint32_t pixel = (dashIndex & 1) ? bg : fg;
        if (cap == CapRound)
            DrawLineArc(drawable, gc, pixel, data, nullptr, nullptr, x2, y2, false);
        else if (cap == CapProjecting)
            FillRectangleHelper(drawable, gc, pixel, data, x2 - (lw >> 1), y2 - (lw >> 1), lw, lw);
    }
    if (data) CleanupSpanData(drawable, gc, data);
}

}  // namespace kvlc::xserver
