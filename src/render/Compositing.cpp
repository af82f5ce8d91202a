/*
 * Prepares picture drawing and hands it to the procedures of the destination's picture screen.
 * Pictures are validated first, then the operator is replaced by a cheaper equal one where alpha
 * is known to be full. Rectangles that merely overwrite go through a core GC fill; the others are
 * composited from a one-pixel repeating source. Strips and fans of points are expanded into
 * separate triangles before they are passed on.
 */
#include "render/PictFormats.h"
#include "render/PictureLayer.h"

#include "xserver/GC.h"
#include "xserver/Pixmap.h"

#include <cstdlib>
#include <new>
#include <vector>

namespace kvlc::render {

using namespace xserver;

namespace {

// The values are the operator codes of the RENDER protocol, which pixman shares, so an operator
// can be passed on unconverted.
enum Operator : uint8_t {
    OpClear = 0,
    OpSrc = 1,
    OpDst = 2,
    OpOver = 3,
    OpOverReverse = 4,
    OpIn = 5,
    OpInReverse = 6,
    OpOut = 7,
    OpOutReverse = 8,
    OpAtop = 9,
    OpAtopReverse = 10,
    OpXor = 11,
};

// Accepts format types whose pixels carry their own colour bits. An indexed or alpha-only type
// must fail here, or OpaqueCode could misread its alpha width.
bool ColourCode(uint32_t code) {
    switch (PIXMAN_FORMAT_TYPE(code)) {
        case 2:
        case 3:
        case 8:
        case 9:
        case 11: return true;
        default: return false;
    }
}

bool OpaqueCode(uint32_t code) { return ColourCode(code) && PIXMAN_FORMAT_A(code) == 0; }

void ValidateWithAlphaMap(PictureRecord* picture) {
    if (!picture) return;
    ValidatePicture(picture);
    if (picture->alphaMap) ValidatePicture(picture->alphaMap);
}

void ValidateAll(PictureRecord* source, PictureRecord* mask, PictureRecord* destination) {
    ValidateWithAlphaMap(source);
    ValidateWithAlphaMap(mask);
    ValidateWithAlphaMap(destination);
}

void Triangles(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
               int16_t sourceX, int16_t sourceY, int count, const pixman_point_fixed_t* points, bool fan) {
    // Fewer than three points make no triangle, and count - 2 must not go negative.
    if (count < 3) return;
    std::vector<pixman_triangle_t> triangles;
    try {
        triangles.resize(size_t(count - 2));
    } catch (const std::bad_alloc&) {
        return;
    }
    // Five points make three triangles. A strip gives (0,1,2), (1,2,3), (2,3,4); a fan keeps the
    // first point and gives (0,1,2), (0,2,3), (0,3,4).
    for (int i = 0; i < count - 2; ++i)
        triangles[size_t(i)] = {fan ? points[0] : points[i], points[i + 1], points[i + 2]};
    ValidateAll(source, nullptr, destination);
    PictureScreen* ps = PictureScreenOf(destination);
    if (ps && ps->triangles)
        ps->triangles(op, source, destination, maskFormat, sourceX, sourceY, count - 2, triangles.data());
}

}  // namespace

// Returns an operator with the same result for less work. With source alpha 1, Over is source +
// destination * (1 - 1), which is plain Src. The second switch sees the outcome of the first: with
// both sides opaque, Atop becomes In and then Src.
uint8_t ReduceCompositeOp(uint8_t op, PictureRecord* source, PictureRecord* mask, PictureRecord* destination,
                          int16_t sourceX, int16_t sourceY, uint16_t width, uint16_t height) {
    const DrawableHeader* drawable = source->drawable;
    // Outside its drawable an unrepeated source reads as transparent, so an opaque format is not
    // enough. A source 100 wide read from 60 for 50 columns ends at 110 and does not count as
    // inside.
    const bool inside = !source->transform && sourceX >= 0 && sourceY >= 0 && drawable &&
                        sourceX + width <= drawable->width && sourceY + height <= drawable->height;
    const bool noSourceAlpha = OpaqueCode(source->formatCode) && (source->repeatType != 0 || inside) &&
                               !source->alphaMap && !mask;
    const bool noDestinationAlpha = OpaqueCode(destination->formatCode) && !destination->alphaMap;
    if (noSourceAlpha) {
        switch (op) {
            case OpOver: op = OpSrc; break;
            case OpInReverse: op = OpDst; break;
            case OpOutReverse: op = OpClear; break;
            case OpAtop: op = OpIn; break;
            case OpAtopReverse: op = OpOverReverse; break;
            case OpXor: op = OpOut; break;
        }
    }
    // With destination alpha 1, the factor 1 - alpha is 0, so OverReverse leaves the destination
    // as it is and Out clears it.
    if (noDestinationAlpha) {
        switch (op) {
            case OpOverReverse: op = OpDst; break;
            case OpIn: op = OpSrc; break;
            case OpOut: op = OpClear; break;
            case OpAtop: op = OpOver; break;
            case OpXor: op = OpOutReverse; break;
        }
    }
    // The disjoint and conjoint forms of Clear, Src and Dst give the same result as the plain
    // ones.
    switch (op) {
        case 16:
        case 32: op = OpClear; break;
        case 17:
        case 33: op = OpSrc; break;
        case 18:
        case 34: op = OpDst; break;
    }
    return op;
}

void CompositePicture(uint8_t op, PictureRecord* source, PictureRecord* mask, PictureRecord* destination,
                      int16_t sourceX, int16_t sourceY, int16_t maskX, int16_t maskY, int16_t destinationX,
                      int16_t destinationY, uint16_t width, uint16_t height) {
    ValidateAll(source, mask, destination);
    op = ReduceCompositeOp(op, source, mask, destination, sourceX, sourceY, width, height);
    if (op == OpDst) return;
    PictureScreen* ps = PictureScreenOf(destination);
    if (ps && ps->composite)
        ps->composite(op, source, mask, destination, sourceX, sourceY, maskX, maskY, destinationX, destinationY, width,
                      height);
}

// The operator goes on unreduced: partly covered edges act like a mask, and a mask rules out the
// source-alpha shortcuts in ReduceCompositeOp.
void RenderTrapezoids(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
                      int16_t sourceX, int16_t sourceY, int count, const pixman_trapezoid_t* trapezoids) {
    ValidateAll(source, nullptr, destination);
    PictureScreen* ps = PictureScreenOf(destination);
    if (ps && ps->trapezoids) ps->trapezoids(op, source, destination, maskFormat, sourceX, sourceY, count, trapezoids);
}

// Overwrites the rectangles in the target with one colour, clipped by clipPicture. The two differ
// when the target is an alpha map, which is filled under the clip of the picture it belongs to.
void FillPictureRects(PictureRecord* target, PictureRecord* clipPicture, const uint16_t colour[4], int count,
                      XRectangle* rectangles, int xOffset, int yOffset) {
    DrawableHeader* drawable = target->drawable;
    uint32_t pixel = 0;
    RenderColorToPixel(target->format, colour, &pixel);
    GCRecord* gc = BorrowScratchGC(drawable->depth, drawable->screen);
    if (!gc) return;
    GCValue values[5];
    values[0].value = 3;
    values[1].value = pixel;
    values[2].value = target->subWindowMode;
    // The values array must follow the order of the mask bits from low to high, so the clip
    // origins come last.
    uint32_t mask = GCFunction | GCForeground | GCSubwindowMode;
    const bool regionClip = clipPicture->clientClipType == ClipRegion;
    if (regionClip) {
        values[3].value = uint64_t(int64_t(target->clipOriginX - xOffset));
        values[4].value = uint64_t(int64_t(target->clipOriginY - yOffset));
        mask |= GCClipXOrigin | GCClipYOrigin;
    }
    ChangeGCValues(gc, mask, values);
    if (regionClip && gc->funcs && gc->funcs->setClip) {
        Region* copy = RegionAlloc(nullptr, 0);
        // If the copy fails, the region is marked broken rather than used as a partial clip. The
        // GC is given this copy, and the picture keeps its own region.
        if (copy != &BrokenRegion && !RegionCopy(copy, static_cast<Region*>(clipPicture->clientClip)))
            RegionMarkBroken(copy);
        gc->funcs->setClip(gc, ClipRegion, copy, 0);
    }
    ValidateGCForDrawable(drawable, gc);
    // From picture to target coordinates: with an alpha origin of 10, x 30 becomes 20. The second
    // loop shifts back, because the array belongs to the caller and serves again.
    if (xOffset || yOffset)
        for (int i = 0; i < count; ++i) {
            rectangles[i].x = int16_t(rectangles[i].x - xOffset);
            rectangles[i].y = int16_t(rectangles[i].y - yOffset);
        }
    if (gc->ops && gc->ops->polyFillRectangle) gc->ops->polyFillRectangle(drawable, gc, count, rectangles);
    if (xOffset || yOffset)
        for (int i = 0; i < count; ++i) {
            rectangles[i].x = int16_t(rectangles[i].x + xOffset);
            rectangles[i].y = int16_t(rectangles[i].y + yOffset);
        }
    ReturnScratchGC(gc);
}

void CompositeRects(uint8_t op, PictureRecord* destination, const uint16_t colour[4], int count,
                    XRectangle* rectangles) {
    uint16_t fill[4] = {colour[0], colour[1], colour[2], colour[3]};
    if (op == OpOver && fill[3] == 0xFFFF) op = OpSrc;
    // Clear is the same as writing transparent black with Src, so both share the fill path below.
    if (op == OpClear) {
        fill[0] = fill[1] = fill[2] = fill[3] = 0;
        op = OpSrc;
    }
    if (op == OpSrc) {
        FillPictureRects(destination, destination, fill, count, rectangles, 0, 0);
        if (PictureRecord* alpha = destination->alphaMap)
            FillPictureRects(alpha, destination, fill, count, rectangles, destination->alphaOriginX,
                             destination->alphaOriginY);
        return;
    }
    ScreenRecord* screen = destination->drawable->screen;
    // The remaining operators need the old destination pixels, so the colour becomes a picture and
    // each rectangle goes through CompositePicture. A failure on the way draws nothing.
    PictFormatRecord* format = FindPictFormat(GetPictureScreen(screen), 32, PIXMAN_a8r8g8b8);
    if (!format || !screen->procs.newPixmap) return;
    PixmapRecord* pixmap = screen->procs.newPixmap(screen, 1, 1, 32, 1);
    if (!pixmap) return;
    GCRecord* gc = BorrowScratchGC(32, screen);
    if (!gc) {
        ReleasePixmapOf(screen, pixmap);
        return;
    }
    uint32_t pixel = 0;
    RenderColorToPixel(format, fill, &pixel);
    GCValue values[2];
    values[0].value = 3;
    values[1].value = pixel;
    ChangeGCValues(gc, GCFunction | GCForeground, values);
    ValidateGCForDrawable(&pixmap->drawable, gc);
    XRectangle one{0, 0, 1, 1};
    if (gc->ops && gc->ops->polyFillRectangle) gc->ops->polyFillRectangle(&pixmap->drawable, gc, 1, &one);
    // Repeating lets the single pixel cover a rectangle of whatever size.
    const uint32_t repeat = 1;
    int error = 0;
    PictureRecord* source = CreatePicture(0, &pixmap->drawable, format, CPRepeat, &repeat, &error);
    if (source) {
        for (int i = 0; i < count; ++i)
            CompositePicture(op, source, nullptr, destination, 0, 0, 0, 0, rectangles[i].x, rectangles[i].y,
                             rectangles[i].width, rectangles[i].height);
        FreePicture(source, 0);
    }
    ReturnScratchGC(gc);
    ReleasePixmapOf(screen, pixmap);
}

void TriStripToTriangles(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
                         int16_t sourceX, int16_t sourceY, int count, const pixman_point_fixed_t* points) {
    Triangles(op, source, destination, maskFormat, sourceX, sourceY, count, points, false);
}

void TriFanToTriangles(uint8_t op, PictureRecord* source, PictureRecord* destination, PictFormatRecord* maskFormat,
                       int16_t sourceX, int16_t sourceY, int count, const pixman_point_fixed_t* points) {
    Triangles(op, source, destination, maskFormat, sourceX, sourceY, count, points, true);
}

}  // namespace kvlc::render
