// Drives fills, copies, copy plane and put image with arbitrary parameters on pixmaps of every
// depth: nothing may touch memory outside the pixmaps.
#include "CoreFixture.h"
#include "FuzzInput.h"

#include "xserver/Software.h"

#include <cstdint>
#include <cstring>
#include <vector>

using namespace kvlc::xserver;
using namespace kvlc::xserver::test;

// Reads the input as a run of drawing requests until no bytes are left. Each one picks an
// operation, a destination and a source, packs a GC value list, creates and validates a GC, draws
// once and removes the GC. The pixmaps are static and made on the first call, so pixels left by
// one request are what later requests and later inputs start from.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    CoreScreen* core = &FuzzScreen();
    static PixmapRecord* pixmaps[4];
    static ResourceId ids[4], tileIds[4];
    static bool made = false;
    static const int depths[4] = {1, 8, 24, 32};
    if (!made) {
        // Index i ties the arrays together: pixmaps[i], ids[i] and tileIds[i] have depth
        // depths[i]. Sizes run from 13x9 to 34x18, the tiles from 5x3 to 11x18.
        for (int i = 0; i < 4; ++i) pixmaps[i] = core->NewPixmap(13 + 7 * i, 9 + 3 * i, depths[i], &ids[i]);
        for (int i = 0; i < 4; ++i) core->NewPixmap(5 + 2 * i, 3 + 5 * i, depths[i], &tileIds[i]);
        made = true;
    }
    FuzzInput in{data, size};
    while (in.left > 0) {
        int op = int(in.Take(1) % 4);
        const int dstIndex = int(in.Take(1) % 4);
        PixmapRecord* dst = pixmaps[dstIndex];
        // Source and destination may be the same pixmap, which brings in overlapping copies.
        PixmapRecord* src = pixmaps[in.Take(1) % 4];
        Bytes v;
        uint32_t mask = GCFunction | GCPlaneMask | GCForeground | GCBackground | GCFillStyle | GCTileStipXOrigin |
                        GCTileStipYOrigin | GCClipXOrigin | GCClipYOrigin;
        int fill = int(in.Take(1) % 4);
        // The packed values carry no tags, so they must follow the mask's bit order. The optional
        // tile therefore goes right after the fill style and before the stipple.
        v.u8(in.Take(1) % 16).u32(in.Take(4)).u32(in.Take(4)).u32(in.Take(4)).u8(fill);
        if (fill == FillTiled) {
            mask |= GCTile;
            // A tile has the GC's depth: a pixmap of its own or the destination itself.
            v.u8(0).u32(in.Take(1) & 1 ? tileIds[dstIndex] : ids[dstIndex]);
        }
        mask |= GCStipple;
        // A stipple must have depth 1, and ids[0] is the depth 1 pixmap. It is also the
        // destination when dstIndex is 0.
        v.u32(ids[0]);
        v.u16(in.Take(2)).u16(in.Take(2)).u16(in.Take(2)).u16(in.Take(2));
        if (in.Take(1) & 1) {
            mask |= GCClipBoxList;
            // The clip boxes come last and no count is written before them. With n at 0 the mask
            // bit is set but no box follows.
            for (int i = 0, n = int(in.Take(1) % 4); i < n; ++i)
                v.u16(in.Take(2)).u16(in.Take(2)).u16(in.Take(2)).u16(in.Take(2));
        }
        ResourceId gid;
        GCRecord* gc = core->NewGC(dst->drawable.depth, mask, v.bytes, &gid);
        if (!gc) continue;
        DrawableHeader* d = &dst->drawable;
        ValidateGCIfNeeded(d, gc);
        int16_t x = in.S16(), y = in.S16(), sx = in.S16(), sy = in.S16();
        uint16_t w = uint16_t(in.Take(2)), h = uint16_t(in.Take(2));
        switch (op) {
            case 0: {
                XRectangle r{x, y, w, h};
                gc->ops->polyFillRectangle(d, gc, 1, &r);
                Point16 pt{x, y};
                int32_t width = int32_t(in.Take(4));
                // All four bytes are used, so the span width may be negative or far wider than the
                // pixmap.
                gc->ops->fillSpanList(d, gc, 1, &pt, &width, false);
                break;
            }
            case 1:
                // Only copyArea needs equal depths; a mismatched pair draws nothing here, while
                // copyPlane below takes every pairing.
                if (src->drawable.depth == d->depth) {
                    Region* r = gc->ops->copyArea(&src->drawable, d, gc, sx, sy, w, h, x, y);
                    // The returned region belongs to the caller and may be null.
                    if (r) RegionFree(r);
                }
                break;
            case 2: {
                // The plane may lie above the source's depth, such as bit 20 with a depth 8
                // source.
                uint32_t plane = 1u << (in.Take(1) % 32);
                Region* r = gc->ops->copyPlane(&src->drawable, d, gc, sx, sy, w, h, x, y, plane);
                if (r) RegionFree(r);
                break;
            }
            default: {
                int format = int(in.Take(1) % 3);
                // Format 2 is ZPixmap, where X requires a left pad of 0; the other formats get 0
                // to 31.
                int leftPad = format == 2 ? 0 : int(in.Take(1) % 32);
                int iw = w % 300, ih = h % 100;
                size_t bytes = PutImageDataBytes(d->depth, d->bitsPerPixel, iw, ih, leftPad, format);
                // One spare byte so the image can start at an odd address: request data need
                // not be aligned. Exactly `bytes` bytes are readable from the start used.
                std::vector<uint8_t> img(bytes + 1);
                // When the input runs out early, the rest of the image stays zero.
                for (size_t i = 0; i < bytes && in.left; ++i) img[i + 1] = uint8_t(in.Take(1));
                gc->ops->putImage(d, gc, d->depth, x, y, iw, ih, leftPad, format, img.data() + 1);
                break;
            }
        }
        RemoveResource(gid, ResourceTypeNone);
    }
    return 0;
}
