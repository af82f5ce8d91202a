// The damage layer's wrappers of GC functions, GC operations and picture operations: each drawing
// call into a drawable with damage records adds its bounding box, then draws, then flushes.
#include "render/Damage.h"

#include "render/PictureLayer.h"

#include "xserver/Font.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Text.h"
#include "xserver/Window.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace kvlc::render {

using namespace xserver;

extern PrivateStorageKey DamageGCKey;

namespace {

// Lives in the GC's private area, which InitDamageScreen registers at the size of two pointers.
// Another field here needs a larger registration there.
struct GCDamage {
    const GCOpsTable* ops;  // null until the GC's first validation
    const GCFuncTable* funcs;
};

GCDamage* StateOf(GCRecord* gc) { return static_cast<GCDamage*>(PrivateSlice(gc->privateArea, &DamageGCKey)); }

// Declared ahead because the wrapping helpers install these tables, while the tables themselves
// list functions defined after the helpers.
extern const GCFuncTable DamageGCFuncs;
extern const GCOpsTable DamageGCOps;

// Keeps a coordinate beyond the 16-bit range at the edge instead of letting it wrap: 40000 becomes
// 32767, not -25536.
int Saturate(long v) { return int(std::clamp(v, -32768L, 32767L)); }

// A box in drawable coordinates, grown point by point.
struct Bounds {
    // Starts inside out, so the first add sets all four sides and empty() stays true until then.
    long x1 = LONG_MAX, y1 = LONG_MAX, x2 = LONG_MIN, y2 = LONG_MIN;
    void add(long ax1, long ay1, long ax2, long ay2) {
        x1 = std::min(x1, ax1);
        y1 = std::min(y1, ay1);
        x2 = std::max(x2, ax2);
        y2 = std::max(y2, ay2);
    }
    // A single point such as 5,5,5,5 is not empty by this test, so callers that add points widen
    // the box before it is used.
    bool empty() const { return x1 > x2; }
};

// Asked before a box is worked out, so that drawables nobody watches skip that cost.
bool HasRecords(DrawableHeader* d) {
    DamageRecord** list = DrawableDamageList(d);
    return list && *list;
}

// The GC's composite clip is absent or has boxes.
bool ClipHasBoxes(const GCRecord* gc) { return !gc->compositeClip || RegionNotEmpty(gc->compositeClip); }

// Adds box (screen coordinates) clamped to the GC's composite clip extents.
void AddBox(DrawableHeader* d, GCRecord* gc, int x1, int y1, int x2, int y2) {
    // The extents are the clip's bounding box, so the damage may also cover gaps between the
    // clip's boxes. It may be larger than what is drawn there.
    if (gc->compositeClip) {
        const Box& e = gc->compositeClip->extents;
        x1 = std::max(x1, int(e.x1));
        y1 = std::max(y1, int(e.y1));
        x2 = std::min(x2, int(e.x2));
        y2 = std::min(y2, int(e.y2));
    }
    // Drops boxes that the clamp turned inside out, as well as those without width or height.
    if (x1 >= x2 || y1 >= y2) return;
    Box box{int16_t(x1), int16_t(y1), int16_t(x2), int16_t(y2)};
    Region region;
    pixman_region_init_with_extents(&region, &box);
    AddDrawableDamage(d, &region, true, IncludeInferiorsOf(gc) ? 1 : 0);
    RegionUninit(&region);
}

// Bounds translated by the drawable's origin with each sum clamped to 16 bits.
void AddSaturated(DrawableHeader* d, GCRecord* gc, const Bounds& b, bool translate = true) {
    // Returning here also keeps the starting limits out of the sums below, where adding an origin
    // to LONG_MAX would overflow.
    if (b.empty()) return;
    const long dx = translate ? d->x : 0, dy = translate ? d->y : 0;
    AddBox(d, gc, Saturate(b.x1 + dx), Saturate(b.y1 + dy), Saturate(b.x2 + dx), Saturate(b.y2 + dy));
}

// Bounds translated with plain 16-bit sums.
void AddWrapped(DrawableHeader* d, GCRecord* gc, int x, int y, int width, int height, bool translate = true) {
    const int16_t x1 = int16_t(x + (translate ? d->x : 0)), y1 = int16_t(y + (translate ? d->y : 0));
    AddBox(d, gc, x1, y1, int16_t(x1 + width), int16_t(y1 + height));
}

// Runs an operation with the GC's own tables in place and wraps again after.
template <typename Call>
void Unwrapped(GCRecord* gc, Call&& call) {
    // Code below sees its own tables, so drawing that it does through gc->ops does not come back
    // here and count twice. This is entered from DamageGCOps, which is installed only once s->ops
    // is set, so the saved ops are not null.
    GCDamage* s = StateOf(gc);
    const GCFuncTable* funcs = gc->funcs;
    gc->funcs = s->funcs;
    gc->ops = s->ops;
    call();
    // The call may have switched tables, so the current ones are saved before the wrappers go back
    // in. funcs returns to what it was on entry.
    s->funcs = gc->funcs;
    s->ops = gc->ops;
    gc->funcs = funcs;
    gc->ops = &DamageGCOps;
}

template <typename Damage, typename Draw>
void Wrapped(DrawableHeader* d, GCRecord* gc, Damage&& damage, Draw&& draw) {
    Unwrapped(gc, [&] {
        // The damage goes in before the drawing, so a report callback runs while the old pixels
        // are still there. The flush comes after the drawing, whether or not there were records.
        if (HasRecords(d) && ClipHasBoxes(gc)) damage();
        draw();
        FlushPendingDamage(d);
    });
}

// Function wrappers: the saved tables go in for the call; validation starts wrapping the ops.
template <typename Call>
void FunctionWrapped(GCRecord* gc, bool validate, Call&& call) {
    GCDamage* s = StateOf(gc);
    gc->funcs = s->funcs;
    // Before the first validation s->ops is null and gc->ops was not replaced, so there is nothing
    // to put back.
    if (s->ops) gc->ops = s->ops;
    call();
    // Takes the ops that validation chose. From here on s->ops is not null, so the block below
    // wraps them now and again after later function calls.
    if (validate) s->ops = gc->ops;
    // Has to be read before the next line, or the wrapper table would be saved as its own lower
    // table and calls would recurse.
    s->funcs = gc->funcs;
    gc->funcs = &DamageGCFuncs;
    if (s->ops) {
        s->ops = gc->ops;
        gc->ops = &DamageGCOps;
    }
}

void DamageValidateGC(GCRecord* gc, uint32_t changes, DrawableHeader* d) {
    // The lambda reads gc->funcs when it runs, after the saved table has gone in, so this does not
    // call itself.
    FunctionWrapped(gc, true, [&] { gc->funcs->validate(gc, changes, d); });
}
void DamageChangeGC(GCRecord* gc, uint32_t mask) {
    FunctionWrapped(gc, false, [&] { gc->funcs->valuesChanged(gc, mask); });
}
void DamageCopyGC(GCRecord* source, uint32_t mask, GCRecord* destination) {
    // The destination is the GC being changed, so its tables are swapped; the source keeps its
    // wrappers in place during the copy.
    FunctionWrapped(destination, false, [&] { destination->funcs->valuesCopied(source, mask, destination); });
}
void DamageDestroyGC(GCRecord* gc) {
    // FunctionWrapped still writes to the GC and its private area after this call, so the wrapped
    // destroy must leave that memory in place.
    FunctionWrapped(gc, false, [&] { gc->funcs->destroy(gc); });
}
void DamageChangeClip(GCRecord* gc, int kind, void* value, int count) {
    FunctionWrapped(gc, false, [&] { gc->funcs->setClip(gc, kind, value, count); });
}
void DamageDestroyClip(GCRecord* gc) {
    FunctionWrapped(gc, false, [&] { gc->funcs->clearClip(gc); });
}
void DamageCopyClip(GCRecord* destination, GCRecord* source) {
    FunctionWrapped(destination, false, [&] { destination->funcs->cloneClip(destination, source); });
}

// Filled by position, so the order has to follow the fields of GCFuncTable.
const GCFuncTable DamageGCFuncs = {DamageValidateGC, DamageChangeGC,    DamageCopyGC,  DamageDestroyGC,
                                   DamageChangeClip, DamageDestroyClip, DamageCopyClip};

// True when the style bit is clear: the points are then relative to the drawable, and its origin
// still has to be added. With the bit set they are used as they come.
bool Translated(const GCRecord* gc) { return !(gc->style & GCStyle::Translate); }

void SpansBox(DrawableHeader* d, GCRecord* gc, int count, const Point16* points, const int32_t* widths) {
    Bounds b;
    // A span is one row high, hence y + 1. With points (10,5) and (8,6) and widths 4 and 10, the
    // box is 8,5,18,7.
    for (int i = 0; i < count; ++i) b.add(points[i].x, points[i].y, long(points[i].x) + widths[i], points[i].y + 1L);
    AddSaturated(d, gc, b, Translated(gc));
}

// Points summed in previous mode.
Bounds PointBounds(int mode, int count, const Point16* points) {
    Bounds b;
    long x = 0, y = 0;
    for (int i = 0; i < count; ++i) {
        // In mode 1 the first point is absolute and the rest are steps: (10,10), (5,0), (0,-3)
        // visits (10,10), (15,10), (15,7) and gives 10,7,15,10. The far edges are the last points
        // themselves, so callers add 1.
        if (mode == 1 && i) {
            x += points[i].x;
            y += points[i].y;
        } else {
            x = points[i].x;
            y = points[i].y;
        }
        b.add(x, y, x, y);
    }
    return b;
}

// Over the (x, y, x + width, y + height) of rectangles or arcs.
template <typename Shape>
Bounds ShapeBounds(int count, const Shape* shapes) {
    Bounds b;
    // The far edges are x + width and y + height, which suits fills as they stand. The sums are
    // done in long, so a wide shape does not wrap before AddSaturated clamps it.
    for (int i = 0; i < count; ++i)
        b.add(shapes[i].x, shapes[i].y, shapes[i].x + long(shapes[i].width), shapes[i].y + long(shapes[i].height));
    return b;
}

int CapStyle(const GCRecord* gc) { return (gc->style >> GCStyle::CapStyleShift) & 3; }
int JoinStyle(const GCRecord* gc) { return (gc->style >> GCStyle::JoinStyleShift) & 3; }

void DamageFillSpans(DrawableHeader* d, GCRecord* gc, int count, const Point16* points, const int32_t* widths,
                     bool sorted) {
    Wrapped(
        d, gc, [&] { SpansBox(d, gc, count, points, widths); },
        [&] { gc->ops->fillSpanList(d, gc, count, points, widths, sorted); });
}
void DamageSetSpans(DrawableHeader* d, GCRecord* gc, const uint8_t* data, const Point16* points, const int32_t* widths,
                    int count, bool sorted) {
    Wrapped(
        d, gc, [&] { SpansBox(d, gc, count, points, widths); },
        [&] { gc->ops->setSpanList(d, gc, data, points, widths, count, sorted); });
}
void DamagePutImage(DrawableHeader* d, GCRecord* gc, int depth, int x, int y, int width, int height, int leftPad,
                    int format, const uint8_t* data) {
    Wrapped(
        d, gc, [&] { AddWrapped(d, gc, x, y, width, height); },
        [&] { gc->ops->putImage(d, gc, depth, x, y, width, height, leftPad, format, data); });
}
// The box covers the destination alone, because the source is only read. Wrapped returns nothing,
// so the exposed region leaves the lambda through a captured variable.
Region* DamageCopyArea(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, int srcX, int srcY, int width,
                       int height, int dstX, int dstY) {
    Region* exposed = nullptr;
    Wrapped(
        dst, gc, [&] { AddWrapped(dst, gc, dstX, dstY, width, height); },
        [&] { exposed = gc->ops->copyArea(src, dst, gc, srcX, srcY, width, height, dstX, dstY); });
    return exposed;
}
Region* DamageCopyPlane(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, int srcX, int srcY, int width,
                        int height, int dstX, int dstY, uint32_t plane) {
    Region* exposed = nullptr;
    Wrapped(
        dst, gc, [&] { AddWrapped(dst, gc, dstX, dstY, width, height); },
        [&] { exposed = gc->ops->copyPlane(src, dst, gc, srcX, srcY, width, height, dstX, dstY, plane); });
    return exposed;
}
void DamagePolyPoint(DrawableHeader* d, GCRecord* gc, int mode, int count, const Point16* points) {
    Wrapped(
        d, gc,
        [&] {
            Bounds b = PointBounds(mode, count, points);
            if (b.empty()) return;
            // Turns the last point into an exclusive edge; a single point at (5,5) becomes the
            // one-pixel box 5,5,6,6.
            b.x2 += 1;
            b.y2 += 1;
            AddSaturated(d, gc, b);
        },
        [&] { gc->ops->polyPoint(d, gc, mode, count, points); });
}
void DamagePolyLine(DrawableHeader* d, GCRecord* gc, int mode, int count, const Point16* points) {
    Wrapped(
        d, gc,
        [&] {
            Bounds b = PointBounds(mode, count, points);
            if (b.empty()) return;
            // Half the line width lies on either side of the path. Paths of several points need
            // more room for joins and ends: at width 4 the margin is 24 for join style 0,
            // otherwise 4 for cap style 3, and 2 in the remaining cases.
            long extra = gc->lineWidth >> 1;
            if (count > 1) {
                if (JoinStyle(gc) == 0)
                    extra = 6L * gc->lineWidth;
                else if (CapStyle(gc) == 3)
                    extra = gc->lineWidth;
            }
            // With width 4 and join style 0, a line from (10,10) to (50,10) gives -14,-14,75,35.
            // The extra 1 makes the far edge exclusive, which also keeps zero-width lines from
            // having an empty box.
            b = Bounds{b.x1 - extra, b.y1 - extra, b.x2 + extra + 1, b.y2 + extra + 1};
            AddSaturated(d, gc, b);
        },
        [&] { gc->ops->polyLine(d, gc, mode, count, points); });
}
void DamagePolySegment(DrawableHeader* d, GCRecord* gc, int count, const Segment16* segments) {
    Wrapped(
        d, gc,
        [&] {
            Bounds b;
            for (int i = 0; i < count; ++i) {
                // The ends are added as two separate points because a segment may run in either
                // direction, and add expects its corners in order.
                b.add(segments[i].x1, segments[i].y1, segments[i].x1, segments[i].y1);
                b.add(segments[i].x2, segments[i].y2, segments[i].x2, segments[i].y2);
            }
            if (b.empty()) return;
            // Segments do not join, so the cap style alone decides the margin.
            const long extra = CapStyle(gc) == 3 ? gc->lineWidth : gc->lineWidth >> 1;
            AddSaturated(d, gc, Bounds{b.x1 - extra, b.y1 - extra, b.x2 + extra + 1, b.y2 + extra + 1});
        },
        [&] { gc->ops->polySegment(d, gc, count, segments); });
}
void DamagePolyRectangle(DrawableHeader* d, GCRecord* gc, int count, const XRectangle* rects) {
    Wrapped(
        d, gc,
        [&] {
            // A zero width counts as 1. The stroke reaches o1 before the edge and o3 after it:
            // width 3 gives o1 1 and o3 2.
            const long o2 = gc->lineWidth ? gc->lineWidth : 1, o1 = o2 >> 1, o3 = o2 - o1;
            // Up to 32 rectangles report their four sides one by one, which leaves the untouched
            // inside out of the damage. Above that, one box over them all saves the many separate
            // reports.
            if (count > 32) {
                Bounds b;
                for (int i = 0; i < count; ++i) {
                    const XRectangle& r = rects[i];
                    b.add(r.x - o1, r.y - o1, r.x + long(r.width) + o3, r.y + long(r.height) + o3);
                }
                AddSaturated(d, gc, b);
                return;
            }
            for (int i = 0; i < count; ++i) {
                const XRectangle& r = rects[i];
                const long x = r.x, y = r.y, w = r.width, h = r.height;
                // In the order top, left, right, bottom; left and right stop short of the other
                // two so that corners are not counted twice. For x 10, y 10, 20 by 10 and width 3:
                // 9,9,32,12, then 9,12,12,19, then 29,12,32,19, then 9,19,32,22.
                const Bounds sides[4] = {{x - o1, y - o1, x - o1 + w + o2, y - o1 + o2},
                                         {x - o1, y + o3, x - o1 + o2, y + o3 + h - o2},
                                         {x + w - o1, y + o3, x + w - o1 + o2, y + o3 + h - o2},
                                         {x - o1, y + h - o1, x - o1 + w + o2, y + h - o1 + o2}};
                // A flat rectangle can have sides that end before they start: with height 0 and
                // width 1, the left side runs from y + 1 to y. AddBox drops those.
                for (const Bounds& side : sides) AddSaturated(d, gc, side);
            }
        },
        [&] { gc->ops->polyRectangle(d, gc, count, rects); });
}
void DamagePolyArc(DrawableHeader* d, GCRecord* gc, int count, const Arc16* arcs) {
    Wrapped(
        d, gc,
        [&] {
            const Bounds b = ShapeBounds(count, arcs);
            if (b.empty()) return;
            // Widths 0 and 1 need no margin. At width 5 it is 2, so an arc at 0,0 of 10 by 10
            // gives -2,-2,13,13, the outline itself reaching pixel 10.
            const long extra = gc->lineWidth > 1 ? gc->lineWidth >> 1 : 0;
            AddSaturated(d, gc, Bounds{b.x1 - extra, b.y1 - extra, b.x2 + extra + 1, b.y2 + extra + 1});
        },
        [&] { gc->ops->polyArc(d, gc, count, arcs); });
}
void DamageFillPoly(DrawableHeader* d, GCRecord* gc, int shape, int mode, int count, const Point16* points) {
    Wrapped(
        d, gc,
        [&] {
            // Two points or fewer enclose no area, so nothing is recorded. Past this test the
            // bounds hold points, so no empty check is needed.
            if (count <= 2) return;
            Bounds b = PointBounds(mode, count, points);
            b.x2 += 1;
            b.y2 += 1;
            AddSaturated(d, gc, b);
        },
        [&] { gc->ops->fillPoly(d, gc, shape, mode, count, points); });
}
void DamagePolyFillRectangle(DrawableHeader* d, GCRecord* gc, int count, const XRectangle* rects) {
    // One box spans all the rectangles, so two small ones in opposite corners also mark the space
    // between them.
    Wrapped(
        d, gc, [&] { AddSaturated(d, gc, ShapeBounds(count, rects)); },
        [&] { gc->ops->polyFillRectangle(d, gc, count, rects); });
}
void DamagePolyFillArc(DrawableHeader* d, GCRecord* gc, int count, const Arc16* arcs) {
    Wrapped(
        d, gc, [&] { AddSaturated(d, gc, ShapeBounds(count, arcs)); },
        [&] { gc->ops->polyFillArc(d, gc, count, arcs); });
}

// The box of a glyph run at (x, y) in screen coordinates; not clamped to the GC's clip.
void CharsBox(DrawableHeader* d, const FontRecord* font, int x, int y, int count, GlyphBitmap* const* glyphs,
              bool image, int subWindowMode) {
    TextExtents e{};
    ComputeTextExtents(font, glyphs, count, &e);
    int left = e.overallLeft, right = e.overallRight, ascent = e.overallAscent, descent = e.overallDescent;
    // Image text paints a background too, so the box has to cover the full advance and the font's
    // own ascent and descent, even where the glyphs are smaller. With overallRight 9 and
    // overallWidth 12, the right side is 12.
    if (image) {
        right = std::max(right, e.overallWidth);
        // The background runs from the origin to overallWidth, which is the left end when the
        // advance is negative; 0 keeps the origin inside the box.
        left = std::min({left, e.overallWidth, 0});
        ascent = std::max(ascent, e.fontAscent);
        descent = std::max(descent, e.fontDescent);
    }
    // Ascent counts upwards from the baseline y, so it is subtracted: y 50 with ascent 10 and
    // descent 3 gives 40 to 53.
    const Box box{int16_t(x + left), int16_t(y - ascent), int16_t(x + right), int16_t(y + descent)};
    if (box.x1 >= box.x2 || box.y1 >= box.y2) return;
    Region region;
    pixman_region_init_with_extents(&region, const_cast<Box*>(&box));
    AddDrawableDamage(d, &region, true, subWindowMode);
    RegionUninit(&region);
}

void TextBox(DrawableHeader* d, GCRecord* gc, int x, int y, int count, const uint8_t* chars, bool twoByte, bool image) {
    // The text wrappers use Unwrapped directly, so the tests that Wrapped makes for other
    // operations are made here. They also spare the glyph lookup when nobody listens.
    if (!gc->font || count <= 0 || !HasRecords(d) || !ClipHasBoxes(gc)) return;
    std::vector<GlyphBitmap*> glyphs;
    // The exception must not get out: it would skip the end of Unwrapped and leave the GC without
    // its damage wrappers.
    try {
        glyphs.resize(size_t(count));
    } catch (...) {
        return;
    }
    int found = 0;
    GetFontGlyphs(gc->font, count, chars, twoByte, &found, glyphs.data());
    // The font may lack some characters, so the box is measured from the glyphs found and not from
    // count.
    if (found <= 0) return;
    CharsBox(d, gc->font, x + d->x, y + d->y, found, glyphs.data(), image, IncludeInferiorsOf(gc) ? 1 : 0);
}

int DamagePolyText8(DrawableHeader* d, GCRecord* gc, int x, int y, int count, const char* chars) {
    int result = 0;
    // The operation's result is captured because Unwrapped returns nothing.
    Unwrapped(gc, [&] {
        TextBox(d, gc, x, y, count, reinterpret_cast<const uint8_t*>(chars), false, false);
        result = gc->ops->polyText8(d, gc, x, y, count, chars);
        FlushPendingDamage(d);
    });
    return result;
}
int DamagePolyText16(DrawableHeader* d, GCRecord* gc, int x, int y, int count, const uint16_t* chars) {
    int result = 0;
    Unwrapped(gc, [&] {
        TextBox(d, gc, x, y, count, reinterpret_cast<const uint8_t*>(chars), true, false);
        result = gc->ops->polyText16(d, gc, x, y, count, chars);
        FlushPendingDamage(d);
    });
    return result;
}
void DamageImageText8(DrawableHeader* d, GCRecord* gc, int x, int y, int count, const char* chars) {
    Unwrapped(gc, [&] {
        TextBox(d, gc, x, y, count, reinterpret_cast<const uint8_t*>(chars), false, true);
        gc->ops->imageText8(d, gc, x, y, count, chars);
        FlushPendingDamage(d);
    });
}
void DamageImageText16(DrawableHeader* d, GCRecord* gc, int x, int y, int count, const uint16_t* chars) {
    Unwrapped(gc, [&] {
        TextBox(d, gc, x, y, count, reinterpret_cast<const uint8_t*>(chars), true, true);
        gc->ops->imageText16(d, gc, x, y, count, chars);
        FlushPendingDamage(d);
    });
}
// The caller passes glyphs that are already looked up, so unlike TextBox this needs no font lookup
// or buffer.
void GlyphBlitBox(DrawableHeader* d, GCRecord* gc, int x, int y, unsigned count, void** glyphs, bool image) {
    if (!gc->font || !count || !HasRecords(d) || !ClipHasBoxes(gc)) return;
    CharsBox(d, gc->font, x + d->x, y + d->y, int(count), reinterpret_cast<GlyphBitmap* const*>(glyphs), image,
             IncludeInferiorsOf(gc) ? 1 : 0);
}
void DamageImageGlyphBlit(DrawableHeader* d, GCRecord* gc, int x, int y, unsigned count, void** glyphs, void* base) {
    Unwrapped(gc, [&] {
        GlyphBlitBox(d, gc, x, y, count, glyphs, true);
        gc->ops->imageGlyphBlit(d, gc, x, y, count, glyphs, base);
        FlushPendingDamage(d);
    });
}
void DamagePolyGlyphBlit(DrawableHeader* d, GCRecord* gc, int x, int y, unsigned count, void** glyphs, void* base) {
    Unwrapped(gc, [&] {
        GlyphBlitBox(d, gc, x, y, count, glyphs, false);
        gc->ops->polyGlyphBlit(d, gc, x, y, count, glyphs, base);
        FlushPendingDamage(d);
    });
}
void DamagePushStipple(GCRecord* gc, PixmapRecord* bitmap, DrawableHeader* d, int width, int height, int x, int y) {
    // The stipple's position follows the same style bit as spans do.
    Wrapped(
        d, gc, [&] { AddWrapped(d, gc, x, y, width, height, Translated(gc)); },
        [&] { gc->ops->pushStipple(gc, bitmap, d, width, height, x, y); });
}

// Filled by position as well: the order has to match GCOpsTable, and a new operation needs its
// wrapper at the same place.
const GCOpsTable DamageGCOps = {DamageFillSpans,     DamageSetSpans,       DamagePutImage,      DamageCopyArea,
                                DamageCopyPlane,     DamagePolyPoint,      DamagePolyLine,      DamagePolySegment,
                                DamagePolyRectangle, DamagePolyArc,        DamageFillPoly,      DamagePolyFillRectangle,
                                DamagePolyFillArc,   DamagePolyText8,      DamagePolyText16,    DamageImageText8,
                                DamageImageText16,   DamageImageGlyphBlit, DamagePolyGlyphBlit, DamagePushStipple};

// Picture operations.

bool PictureClipHasBoxes(const PictureRecord* picture) {
    return !picture->compositeClip || RegionNotEmpty(picture->compositeClip);
}

void AddPictureBox(PictureRecord* picture, long x1, long y1, long x2, long y2) {
    if (const Region* clip = picture->compositeClip) {
        // The limits are applied in long, before the box is narrowed to 16 bits.
        x1 = std::max(x1, long(clip->extents.x1));
        y1 = std::max(y1, long(clip->extents.y1));
        x2 = std::min(x2, long(clip->extents.x2));
        y2 = std::min(y2, long(clip->extents.y2));
    }
    // Also catches the inside-out start values that DamageGlyphs and DamageAddTraps pass when they
    // had nothing to measure.
    if (x1 >= x2 || y1 >= y2) return;
    Box box{int16_t(x1), int16_t(y1), int16_t(x2), int16_t(y2)};
    Region region;
    pixman_region_init_with_extents(&region, &box);
    AddDrawableDamage(picture->drawable, &region, true, int(picture->subWindowMode));
    RegionUninit(&region);
}

void DamageComposite(uint8_t op, PictureRecord* source, PictureRecord* mask, PictureRecord* destination,
                     int16_t sourceX, int16_t sourceY, int16_t maskX, int16_t maskY, int16_t destinationX,
                     int16_t destinationY, uint16_t width, uint16_t height) {
    ScreenRecord* screen = destination->drawable->screen;
    DamageScreen* ds = GetDamageScreen(screen);
    PictureScreen* ps = GetPictureScreen(screen);
    DrawableHeader* d = destination->drawable;
    if (HasRecords(d) && PictureClipHasBoxes(destination)) {
        const int16_t x = int16_t(destinationX + d->x), y = int16_t(destinationY + d->y);
        AddPictureBox(destination, x, y, int16_t(x + width), int16_t(y + height));
    }
    // Concerns sources and masks that read from a window. Pictures without a drawable, such as
    // solid fills and gradients, are passed over, and mask itself may be null.
    if (source->drawable && source->drawable->type == DrawableWindow) ValidatePictureSources(source);
    if (mask && mask->drawable && mask->drawable->type == DrawableWindow) ValidatePictureSources(mask);
    // Same exchange as for the screen procedures: the saved one goes in, is read back after the
    // call, and the wrapper returns. Without the swap, compositing done by the lower layer would
    // record its damage again.
    ps->composite = ds->composite;
    if (ps->composite)
        ps->composite(op, source, mask, destination, sourceX, sourceY, maskX, maskY, destinationX, destinationY, width,
                      height);
    ds->composite = ps->composite;
    ps->composite = DamageComposite;
    FlushPendingDamage(d);
}

void DamageGlyphs(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
                  int16_t sourceX, int16_t sourceY, int listCount, GlyphListRecord* lists, RenderGlyphRecord** glyphs) {
    ScreenRecord* screen = destination->drawable->screen;
    DamageScreen* ds = GetDamageScreen(screen);
    PictureScreen* ps = GetPictureScreen(screen);
    DrawableHeader* d = destination->drawable;
    if (HasRecords(d) && PictureClipHasBoxes(destination)) {
        // Inside out at first, so that lists without glyphs leave x1 above x2 and add no damage.
        long x1 = 32767, y1 = 32767, x2 = -32767, y2 = -32767;
        long x = d->x, y = d->y;
        int g = 0;
        for (int l = 0; l < listCount; ++l) {
            // The offsets move the running pen position on from where the previous list ended;
            // they do not start again from the drawable's origin.
            x += lists[l].xOff;
            y += lists[l].yOff;
            for (int k = 0; k < lists[l].len; ++k) {
                // glyphs is one flat array for all the lists, so g runs on from list to list while
                // k starts over.
                const GlyphInfo& info = glyphs[g++]->info;
                // info.x is the distance from the glyph's left edge to its origin, so it is
                // subtracted. With the pen at 100, info.x -1, width 7 and xOff 8, the box is 101
                // to 108 and the pen moves to 108.
                x1 = std::min(x1, x - info.x);
                y1 = std::min(y1, y - info.y);
                x2 = std::max(x2, x - info.x + info.width);
                y2 = std::max(y2, y - info.y + info.height);
                x += info.xOff;
                y += info.yOff;
            }
        }
        AddPictureBox(destination, x1, y1, x2, y2);
    }
    ps->glyphs = ds->glyphs;
    if (ps->glyphs) ps->glyphs(op, source, destination, maskFormat, sourceX, sourceY, listCount, lists, glyphs);
    ds->glyphs = ps->glyphs;
    ps->glyphs = DamageGlyphs;
    FlushPendingDamage(d);
}

void DamageAddTraps(PictureRecord* picture, int xOffset, int yOffset, int count, const pixman_trap_t* traps) {
    ScreenRecord* screen = picture->drawable->screen;
    DamageScreen* ds = GetDamageScreen(screen);
    PictureScreen* ps = GetPictureScreen(screen);
    DrawableHeader* d = picture->drawable;
    if (HasRecords(d) && PictureClipHasBoxes(picture)) {
        long x1 = 32767, y1 = 32767, x2 = -32767, y2 = -32767;
        const long ox = d->x + xOffset, oy = d->y + yOffset;
        for (int i = 0; i < count; ++i) {
            const pixman_trap_t& t = traps[i];
            // Edges are 16.16 fixed point and may slant, so the outermost of top and bottom
            // counts. Left and top round down and right and bottom round up: 2.5 becomes 2 on the
            // left and 3 on the right, while exactly 2 stays 2 on both.
            x1 = std::min(x1, ox + (std::min(t.top.l, t.bot.l) >> 16));
            x2 = std::max(x2, ox + ((long(std::max(t.top.r, t.bot.r)) + 0xFFFF) >> 16));
            y1 = std::min(y1, oy + (t.top.y >> 16));
            y2 = std::max(y2, oy + ((long(t.bot.y) + 0xFFFF) >> 16));
        }
        AddPictureBox(picture, x1, y1, x2, y2);
    }
    ps->addTraps = ds->addTraps;
    if (ps->addTraps) ps->addTraps(picture, xOffset, yOffset, count, traps);
    ds->addTraps = ps->addTraps;
    ps->addTraps = DamageAddTraps;
    FlushPendingDamage(d);
}

}  // namespace

bool DamageCreateGC(GCRecord* gc) {
    ScreenRecord* screen = gc->screen;
    DamageScreen* ds = GetDamageScreen(screen);
    // The lower procedure fills in the GC first, so the funcs saved below are the ones it
    // installed.
    screen->procs.initGC = ds->initGC;
    const bool ok = screen->procs.initGC ? screen->procs.initGC(gc) : true;
    ds->initGC = screen->procs.initGC;
    screen->procs.initGC = DamageCreateGC;
    if (ok) {
        GCDamage* s = StateOf(gc);
        // The ops are left alone until the first validation picks them; null tells FunctionWrapped
        // that they are not wrapped yet.
        s->ops = nullptr;
        s->funcs = gc->funcs;
        gc->funcs = &DamageGCFuncs;
    }
    return ok;
}

void WrapPictureOperations(ScreenRecord* screen, DamageScreen* damage) {
    PictureScreen* ps = GetPictureScreen(screen);
    // Without a picture screen nothing is wrapped, so picture drawing is recorded only if the
    // picture layer was set up before InitDamageScreen ran.
    if (!ps) return;
    damage->composite = ps->composite;
    ps->composite = DamageComposite;
    damage->glyphs = ps->glyphs;
    ps->glyphs = DamageGlyphs;
    damage->addTraps = ps->addTraps;
    ps->addTraps = DamageAddTraps;
}

void UnwrapPictureOperations(ScreenRecord* screen, DamageScreen* damage) {
    PictureScreen* ps = GetPictureScreen(screen);
    if (!ps) return;
    // Restored only while our wrapper is on top. If another layer has wrapped it since, writing
    // the saved pointer back would cut that layer out.
    if (ps->composite == DamageComposite) ps->composite = damage->composite;
    if (ps->glyphs == DamageGlyphs) ps->glyphs = damage->glyphs;
    if (ps->addTraps == DamageAddTraps) ps->addTraps = damage->addTraps;
}

}  // namespace kvlc::render
