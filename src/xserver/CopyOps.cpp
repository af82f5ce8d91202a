/*
 * Draws copies and client images in software on drawable storage, within the GC's composite clip.
 * The copy entry points hand a box procedure to CopyWithExposures, which works out the visible
 * boxes, has the procedure run on them and returns the exposed region. The image and span entry
 * points cut their request data by the clip themselves. Apart from one pixman shortcut, pixels
 * move through BlitBits, ExpandStipple and ExtractPlane, which take strides in 32-bit units and
 * horizontal positions in bits.
 */
#include "xserver/Pixmap.h"
#include "xserver/Screen.h"
#include "xserver/Software.h"
#include "xserver/Window.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kvlc::xserver {

namespace {

constexpr int XYBitmap = 0, XYPixmap = 1, ZPixmap = 2;

// yOffset is applied here; callers add xOffset themselves and multiply by the bits per pixel.
uint32_t* Row(const DrawableStorage& st, int y) { return st.base + ptrdiff_t(y + st.yOffset) * st.stride; }

// 32-bit aligned view of request data (payload bytes need not be aligned).
struct AlignedData {
    std::vector<uint32_t> copy;
    const uint32_t* units = nullptr;
    // Copies only when the address is not a multiple of 4, rounding up to whole units: 5 bytes
    // take 2. A copy of this object would keep pointing into the first one's vector.
    AlignedData(const uint8_t* data, size_t bytes) {
        if (reinterpret_cast<uintptr_t>(data) % alignof(uint32_t) == 0) {
            units = reinterpret_cast<const uint32_t*>(data);
        } else {
            copy.resize((bytes + 3) / 4);
            std::memcpy(copy.data(), data, bytes);
            units = copy.data();
        }
    }
};

// Calls f with the part of the rectangle inside each clip box it meets, right and bottom edges
// exclusive: x 10, w 20 and a box from 0 to 15 give 10 to 15. A null clip draws nothing.
template <typename F>
void ForEachClipPiece(const Region* clip, int x, int y, int w, int h, F&& f) {
    if (!clip) return;
    const Box* boxes = RegionBoxesOrExtents(clip);
    long n = RegionBoxCount(clip);
    for (long i = 0; i < n; ++i) {
        int bx1 = std::max<int>(x, boxes[i].x1), by1 = std::max<int>(y, boxes[i].y1);
        int bx2 = std::min<int>(x + w, boxes[i].x2), by2 = std::min<int>(y + h, boxes[i].y2);
        if (bx1 < bx2 && by1 < by2) f(bx1, by1, bx2, by2);
    }
}

}  // namespace

// A bitmap row counts leftPad as pixels and is rounded up to 32 bits: leftPad 3 and width 30 give
// (3 + 30 + 31) / 32 = 2 units, so 10 rows take 80 bytes and an XYPixmap of depth 24 takes 1920.
size_t PutImageDataBytes(int depth, int bpp, int width, int height, int leftPad, int format) {
    if (width < 0 || height < 0) return 0;
    if (format == ZPixmap) return size_t(PixmapBytePad(width, depth)) * height;
    size_t bitmap = size_t((leftPad + width + 31) / 32) * 4 * height;
    return format == XYPixmap ? bitmap * depth : bitmap;
}

// Boxes are destination positions and dx, dy lead back to the source: with dx -40, box edge 60
// reads from 20. Unequal bits per pixel copy nothing.
void CopyBoxes(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, const Box* boxes, int count, int dx, int dy,
               bool reverse, bool upsideDown, uint32_t, void*) {
    DrawableStorage s, d;
    if (!LookupDrawableStorage(src, &s) || !LookupDrawableStorage(dst, &d) || s.bpp != d.bpp) return;
    SoftwareGCState* state = gc ? SoftwareState(gc) : nullptr;
    // Without a GC the copy is plain: function 3, the X protocol's GXcopy, on every plane.
    int function = gc ? gc->function : 3;
    uint32_t planes = state ? state->planeBits : 0xffffffffu;
    for (int i = 0; i < count; ++i) {
        const Box& b = boxes[i];
        int w = b.x2 - b.x1, h = b.y2 - b.y1;
        if (w <= 0 || h <= 0) continue;
        // pixman_blt takes no direction, raster function or plane mask, so only plain copies go to
        // it; when it returns false, BlitBits does the box instead. It gets the bare base
        // pointers, so both offsets are added here.
        if (planes == 0xffffffffu && function == 3 && !reverse && !upsideDown && h > 16 &&
            pixman_blt(s.base, d.base, s.stride, d.stride, s.bpp, d.bpp, b.x1 + dx + s.xOffset, b.y1 + dy + s.yOffset,
                       b.x1 + d.xOffset, b.y1 + d.yOffset, w, h))
            continue;
        BlitBits(Row(s, b.y1 + dy), s.stride, s.bpp * (b.x1 + dx + s.xOffset), Row(d, b.y1), d.stride,
                 d.bpp * (b.x1 + d.xOffset), w * d.bpp, h, function, planes, d.bpp, reverse, upsideDown);
    }
}

Region* SoftwareCopyArea(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, int srcX, int srcY, int width,
                         int height, int dstX, int dstY) {
    return CopyWithExposures(src, dst, gc, srcX, srcY, width, height, dstX, dstY, CopyBoxes, 0);
}

void CopyBitmapToDeep(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, const Box* boxes, int count, int dx,
                      int dy, bool reverse, bool upsideDown, uint32_t, void*) {
    DrawableStorage s, d;
    SoftwareGCState* st = SoftwareState(gc);
    if (!st || !LookupDrawableStorage(src, &s) || !LookupDrawableStorage(dst, &d) || s.bpp != 1) return;
    for (int i = 0; i < count; ++i) {
        const Box& b = boxes[i];
        int w = b.x2 - b.x1, h = b.y2 - b.y1;
        if (d.bpp == 1) {
            // Foreground and background fold into one raster operation when a pixel is a single
            // bit.
            BlitBits(Row(s, b.y1 + dy), s.stride, b.x1 + dx + s.xOffset, Row(d, b.y1), d.stride, b.x1 + d.xOffset, w, h,
                     StippleRop(gc->function, st->fgBits, st->bgBits, true), st->planeBits, 1, reverse, upsideDown);
        } else {
            // No direction is passed: the deeper destination cannot be the 1-bit source itself.
            ExpandStipple(Row(s, b.y1 + dy), s.stride, b.x1 + dx + s.xOffset, Row(d, b.y1), d.stride,
                          d.bpp * (b.x1 + d.xOffset), d.bpp, w * d.bpp, h, st->fgAnd, st->fgXor, st->bgAnd, st->bgXor);
        }
    }
}

void CopyPlaneToBitmap(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, const Box* boxes, int count, int dx,
                       int dy, bool, bool, uint32_t bitPlane, void*) {
    DrawableStorage s, d;
    SoftwareGCState* st = SoftwareState(gc);
    if (!st || !LookupDrawableStorage(src, &s) || !LookupDrawableStorage(dst, &d)) return;
    for (int i = 0; i < count; ++i) {
        const Box& b = boxes[i];
        int w = b.x2 - b.x1, h = b.y2 - b.y1;
        if (d.bpp == 1) {
            ExtractPlane(Row(s, b.y1 + dy), s.stride, s.bpp * (b.x1 + dx + s.xOffset), s.bpp, Row(d, b.y1), d.stride,
                         b.x1 + d.xOffset, w * s.bpp, h, st->fgAnd, st->fgXor, st->bgAnd, st->bgXor, bitPlane);
            continue;
        }
        // The box is read in full into a 1-bit buffer before any of it is written, so overlap
        // inside it does not matter. Rows are whole units: 33 pixels need 2.
        int units = (w + 31) / 32;
        auto* bits = static_cast<uint32_t*>(std::calloc(size_t(units) * h, sizeof(uint32_t)));
        if (!bits) return;
        // These pairs write 1 where the plane is set and 0 elsewhere; the GC's colours come in at
        // the expansion.
        ExtractPlane(Row(s, b.y1 + dy), s.stride, s.bpp * (b.x1 + dx + s.xOffset), s.bpp, bits, units, 0, w * s.bpp, h,
                     0, 0xffffffffu, 0, 0, bitPlane);
        ExpandStipple(bits, units, 0, Row(d, b.y1), d.stride, d.bpp * (b.x1 + d.xOffset), d.bpp, w * d.bpp, h,
                      st->fgAnd, st->fgXor, st->bgAnd, st->bgXor);
        std::free(bits);
    }
}

// A single-bit plane shares no bit with itself minus one: 4 & 3 is 0 and passes, 6 & 5 is 4 and is
// refused.
Region* SoftwareCopyPlane(DrawableHeader* src, DrawableHeader* dst, GCRecord* gc, int srcX, int srcY, int width,
                          int height, int dstX, int dstY, uint32_t bitPlane) {
    // A plane that is not one bit is refused as X refuses it (BadValue): nothing drawn or exposed.
    if (bitPlane == 0 || (bitPlane & (bitPlane - 1)) != 0) return nullptr;
    if (src->bitsPerPixel >= 2)
        return CopyWithExposures(src, dst, gc, srcX, srcY, width, height, dstX, dstY, CopyPlaneToBitmap, bitPlane);
    // A 1-bit source has only plane 1; for a higher one nothing is drawn, but the exposures are
    // still worked out.
    if (bitPlane & 1)
        return CopyWithExposures(src, dst, gc, srcX, srcY, width, height, dstX, dstY, CopyBitmapToDeep, bitPlane);
    return HandleCopyExposures(src, dst, gc, srcX, srcY, width, height, dstX, dstY);
}

void PutPixelRows(DrawableHeader* drawable, const Region* clip, int function, uint32_t planes, int x, int y, int width,
                  int height, const uint32_t* data, int stride) {
    DrawableStorage d;
    if (!LookupDrawableStorage(drawable, &d)) return;
    ForEachClipPiece(clip, x, y, width, height, [&](int bx1, int by1, int bx2, int by2) {
        // The piece starts by1 - y rows down and bx1 - x pixels in, so clipping does not shift the
        // image.
        BlitBits(data + ptrdiff_t(by1 - y) * stride, stride, (bx1 - x) * d.bpp, Row(d, by1), d.stride,
                 d.bpp * (bx1 + d.xOffset), (bx2 - bx1) * d.bpp, by2 - by1, function, planes, d.bpp, false, false);
    });
}

void PutBitmapRows(DrawableHeader* drawable, const Region* clip, uint32_t fg, uint32_t bg, uint32_t planes,
                   int function, bool opaque, int x, int y, int width, int height, const uint32_t* data, int stride,
                   int leftPad) {
    DrawableStorage d;
    if (!LookupDrawableStorage(drawable, &d)) return;
    ForEachClipPiece(clip, x, y, width, height, [&](int bx1, int by1, int bx2, int by2) {
        const uint32_t* srcRow = data + ptrdiff_t(by1 - y) * stride;
        int srcX = leftPad + bx1 - x;
        if (d.bpp == 1) {
            BlitBits(srcRow, stride, srcX, Row(d, by1), d.stride, bx1 + d.xOffset, bx2 - bx1, by2 - by1,
                     StippleRop(function, fg, bg, opaque), planes, 1, false, false);
        } else {
            // The pairs act as (destination & and) ^ xor, so a background pair of all ones and 0
            // leaves the pixels under clear bits untouched when not opaque.
            uint32_t fgAnd = RasterAnd(function, fg, planes), fgXor = RasterXor(function, fg, planes);
            uint32_t bgAnd = opaque ? RasterAnd(function, bg, planes) : 0xffffffffu;
            uint32_t bgXor = opaque ? RasterXor(function, bg, planes) : 0;
            ExpandStipple(srcRow, stride, srcX, Row(d, by1), d.stride, d.bpp * (bx1 + d.xOffset), d.bpp,
                          (bx2 - bx1) * d.bpp, by2 - by1, fgAnd, fgXor, bgAnd, bgXor);
        }
    });
}

void SoftwarePutImage(DrawableHeader* drawable, GCRecord* gc, int depth, int x, int y, int width, int height,
                      int leftPad, int format, const uint8_t* data) {
    SoftwareGCState* st = SoftwareState(gc);
    if (!st || width <= 0 || height <= 0 || leftPad < 0) return;
    int bpp = drawable->bitsPerPixel;
    x += drawable->x;
    y += drawable->y;
    const Region* clip = gc->compositeClip;
    size_t bytes = PutImageDataBytes(drawable->depth, bpp, width, height, leftPad, format);
    AlignedData in(data, bytes);
    int bitmapStride = (leftPad + width + 31) / 32;
    switch (format) {
        case XYBitmap:
            PutBitmapRows(drawable, clip, st->fgBits, st->bgBits, st->planeBits, gc->function, true, x, y, width,
                          height, in.units, bitmapStride, leftPad);
            break;
        case XYPixmap: {
            const uint32_t* plane = in.units;
            // The planes follow one another in the data, highest first, and each is drawn as a
            // bitmap whose plane mask lets only its own bit through.
            for (int bit = drawable->depth - 1; bit >= 0; --bit) {
                uint32_t m = 1u << bit;
                if (gc->planeMask & m)
                    PutBitmapRows(drawable, clip, 0xffffffffu, 0, WidenPixel(m, bpp), gc->function, true, x, y, width,
                                  height, plane, bitmapStride, leftPad);
                // A plane left out by the GC's mask still has its data, so the pointer moves past
                // it too.
                plane += ptrdiff_t(height) * bitmapStride;
            }
            break;
        }
        case ZPixmap:
            PutPixelRows(drawable, clip, gc->function, st->planeBits, x, y, width, height, in.units,
                         PixmapBytePad(width, drawable->depth) / 4);
            break;
        default: break;
    }
    (void)depth;
}

// Points are compared with the clip boxes as given, so they must already be in the clip's
// coordinates.
void SoftwareSetSpans(DrawableHeader* drawable, GCRecord* gc, const uint8_t* data, const Point16* points,
                      const int32_t* widths, int count, bool) {
    SoftwareGCState* st = SoftwareState(gc);
    DrawableStorage d;
    const Region* clip = gc->compositeClip;
    if (!st || !clip || !LookupDrawableStorage(drawable, &d)) return;
    const Box* boxes = RegionBoxesOrExtents(clip);
    long nboxes = RegionBoxCount(clip);
    std::vector<uint32_t> span;
    for (int i = 0; i < count; ++i) {
        int x = points[i].x, y = points[i].y, w = widths[i];
        int bytes = w > 0 ? PixmapBytePad(w, drawable->depth) : 0;
        if (w > 0) {
            span.assign(size_t(bytes + 3) / 4, 0);
            std::memcpy(span.data(), data, size_t(bytes));
            for (long b = 0; b < nboxes; ++b) {
                // Region boxes are sorted by top edge, so no later box can reach this row.
                if (boxes[b].y1 > y) break;
                if (boxes[b].y2 <= y) continue;
                int x1 = std::max<int>(x, boxes[b].x1), x2 = std::min<int>(x + w, boxes[b].x2);
                if (x1 >= x2) continue;
                BlitBits(span.data(), 0, (x1 - x) * d.bpp, Row(d, y), d.stride, d.bpp * (x1 + d.xOffset),
                         (x2 - x1) * d.bpp, 1, gc->function, st->planeBits, d.bpp, false, false);
            }
        }
        // Each span uses its padded length: 10 pixels at depth 1 take 4 bytes. A width of 0 or
        // less takes none.
        data += bytes;
    }
}

}  // namespace kvlc::xserver
