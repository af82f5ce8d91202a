// Glyph blits and push-stipple of the software layer.
#include "xserver/Pixmap.h"
#include "xserver/Software.h"
#include "xserver/Text.h"

#include <algorithm>
#include <cstdlib>

namespace kvlc::xserver {

namespace {

// The stride counts 32-bit words, and the product is taken in ptrdiff_t so it cannot overflow int.
// Callers still add xOffset to their columns.
inline uint32_t* StorageRow(const DrawableStorage& st, int y) {
    return st.base + ptrdiff_t(y + st.yOffset) * st.stride;
}

// GlyphFast stores these sizes with one write per pixel; its default case takes 32, so a size
// added here needs a case there.
bool FastBpp(int bpp) { return bpp == 8 || bpp == 16 || bpp == 32; }

// Stores value into pixel x + k of each row whose bit k is set; reads nothing.
void GlyphFast(const DrawableStorage& st, int x, int y, const uint8_t* bits, int rowBytes, int width, int height,
               uint32_t value) {
    for (int r = 0; r < height; ++r) {
        uint32_t* line = StorageRow(st, y + r);
        const uint8_t* src = bits + ptrdiff_t(r) * rowBytes;
        uint32_t word = 0;
        // Gathers the row into one word with the leftmost pixel in bit 0, which is why callers
        // keep width at 32 or less.
        for (int b = 0; b < (width + 7) / 8; ++b) word |= uint32_t(src[b]) << (8 * b);
        // Drops padding bits past the right edge: width 10 gives the mask 0x3ff. Width 32 is left
        // out because shifting a 32-bit 1 by 32 is undefined.
        if (width < 32) word &= (1u << width) - 1;
        while (word) {
            const int k = __builtin_ctz(word);
            word &= word - 1;
            const int col = x + k + st.xOffset;
            switch (st.bpp) {
                case 8: reinterpret_cast<uint8_t*>(line)[col] = uint8_t(value); break;
                case 16: reinterpret_cast<uint16_t*>(line)[col] = uint16_t(value); break;
                default: line[col] = value; break;
            }
        }
    }
}

// Paints the GC's fill through one clipped piece of a bitmap.
void PushBitmapBox(DrawableHeader* drawable, GCRecord* gc, const uint32_t* bits, int stride, int srcX, int x, int y,
                   int width, int height) {
    // Other fills go to FillRectangle as one-row runs of set bits. Pixels 01101 from the left give
    // a run of 2 at column 1 and a run of 1 at column 4.
    if (FillStyleOf(gc) != FillSolid) {
        for (int r = 0; r < height; ++r) {
            const uint32_t* row = bits + ptrdiff_t(r) * stride;
            int c = 0;
            while (c < width) {
                auto bit = [&](int i) { return (row[(srcX + i) >> 5] >> ((srcX + i) & 31)) & 1; };
                if (!bit(c)) {
                    ++c;
                    continue;
                }
                int n = 1;
                while (c + n < width && bit(c + n)) ++n;
                FillRectangle(drawable, gc, x + c, y + r, n, 1);
                c += n;
            }
        }
        return;
    }
    DrawableStorage st;
    SoftwareGCState* s = SoftwareState(gc);
    if (!s || !LookupDrawableStorage(drawable, &st)) return;
    if (st.bpp == 1) {
        BlitBits(bits, stride, srcX, StorageRow(st, y), st.stride, x + st.xOffset, width, height,
                 StippleRop(gc->function, s->fgBits, s->bgBits, false), s->planeBits, 1, false, false);
    } else {
        // ExpandStipple is given bit positions, so x and width are multiplied by bpp. The last
        // pair, and 0xffffffff with xor 0, leaves pixels under clear bits as they are.
        ExpandStipple(bits, stride, srcX, StorageRow(st, y), st.stride, st.bpp * (x + st.xOffset), st.bpp,
                      width * st.bpp, height, s->fgAnd, s->fgXor, 0xffffffffu, 0);
    }
}

}  // namespace

bool BoxInsideClip(const Region* region, int x, int y, int width, int height) {
    if (!region) return false;
    const Box& e = region->extents;
    // Has to precede the narrowing below: corners within the extents are sure to fit int16_t.
    if (x < e.x1 || y < e.y1 || x + width > e.x2 || y + height > e.y2) return false;
    const Box box{int16_t(x), int16_t(y), int16_t(x + width), int16_t(y + height)};
    // A partly covered box counts as outside, since GlyphFast does no clipping of its own.
    return RegionContainsRect(region, box) == PIXMAN_REGION_IN;
}

void PushBitmap(DrawableHeader* drawable, GCRecord* gc, const uint32_t* bits, int stride, int x, int y, int width,
                int height) {
    const Region* clip = gc->compositeClip;
    if (!clip || width <= 0 || height <= 0) return;
    const Box* boxes = RegionBoxesOrExtents(clip);
    const long n = RegionBoxCount(clip);
    for (long i = 0; i < n; ++i) {
        const int x1 = std::max<int>(boxes[i].x1, x), y1 = std::max<int>(boxes[i].y1, y);
        const int x2 = std::min<int>(boxes[i].x2, x + width), y2 = std::min<int>(boxes[i].y2, y + height);
        if (x1 >= x2 || y1 >= y2) continue;
        // Skips the rows and columns cut off at the top and left: a bitmap at x 10 meeting a clip
        // box that starts at 14 is read from column 4.
        PushBitmapBox(drawable, gc, bits + ptrdiff_t(y1 - y) * stride, stride, x1 - x, x1, y1, x2 - x1, y2 - y1);
    }
}

void SoftwarePushStipple(GCRecord* gc, PixmapRecord* bitmap, DrawableHeader* drawable, int width, int height, int x,
                         int y) {
    if (!bitmap || !bitmap->pixels) return;
    PushBitmap(drawable, gc, static_cast<const uint32_t*>(bitmap->pixels), bitmap->stride / 4, x, y, width, height);
}

void SoftwarePolyGlyphBlit(DrawableHeader* drawable, GCRecord* gc, int x, int y, unsigned count, void** glyphs, void*) {
    SoftwareGCState* s = SoftwareState(gc);
    DrawableStorage st;
    // GlyphFast never reads the old pixel, so it fits only when the and mask is zero. The last
    // test alone fills st, which may be used only when fast is true.
    const bool fast = s && FillStyleOf(gc) == FillSolid && s->fgAnd == 0 && FastBpp(drawable->bitsPerPixel) &&
                      LookupDrawableStorage(drawable, &st);
    x += drawable->x;
    y += drawable->y;
    for (unsigned i = 0; i < count; ++i) {
        const auto* g = static_cast<const GlyphBitmap*>(glyphs[i]);
        const int w = g->rightBearing - g->leftBearing, h = g->ascent + g->descent;
        if (w > 0 && h > 0) {
            const int gx = x + g->leftBearing, gy = y - g->ascent;
            if (fast && w <= 32 && BoxInsideClip(gc->compositeClip, gx, gy, w, h))
                GlyphFast(st, gx, gy, g->bits, GlyphRowBytes(g), w, h, s->fgXor);
            else
                PushBitmap(drawable, gc, reinterpret_cast<const uint32_t*>(g->bits), GlyphRowBytes(g) / 4, gx, gy, w,
                           h);
        }
        // The pen also moves past glyphs with no ink, such as a space.
        x += g->width;
    }
}

void SoftwareImageGlyphBlit(DrawableHeader* drawable, GCRecord* gc, int x, int y, unsigned count, void** glyphs,
                            void*) {
    SoftwareGCState* s = SoftwareState(gc);
    const FontRecord* font = gc->font;
    if (!s || !font) return;
    DrawableStorage st;
    const bool fast = s->fgAnd == 0 && FastBpp(drawable->bitsPerPixel) && LookupDrawableStorage(drawable, &st);
    x += drawable->x;
    y += drawable->y;
    int total = 0;
    for (unsigned i = 0; i < count; ++i) total += static_cast<const GlyphBitmap*>(glyphs[i])->width;
    const bool terminal = (font->flags & FontTerminalFlag) != 0;
    bool opaque = false;
    // Here PutBitmapRows paints the background along with each glyph, so no box is filled first.
    // GlyphFast writes foreground only and needs the fill before it.
    if (terminal && !fast) {
        opaque = true;
    } else {
        // A negative total means the pen runs leftwards: x 100 with total -30 fills from 70 to
        // 100.
        const int xb = total < 0 ? x + total : x;
        // This and/xor pair keeps the planes outside planeBits and puts the background into the
        // others.
        SolidFillClippedBox(drawable, gc->compositeClip, xb, y - font->fontAscent, xb + std::abs(total),
                            y + font->fontDescent, ~s->planeBits, s->planeBits & s->bgBits);
    }
    for (unsigned i = 0; i < count; ++i) {
        const auto* g = static_cast<const GlyphBitmap*>(glyphs[i]);
        const int w = g->rightBearing - g->leftBearing, h = g->ascent + g->descent;
        if (w > 0 && h > 0) {
            const int gx = x + g->leftBearing, gy = y - g->ascent;
            if (fast && w <= 32 && BoxInsideClip(gc->compositeClip, gx, gy, w, h))
                GlyphFast(st, gx, gy, g->bits, GlyphRowBytes(g), w, h, s->fgBits);
            else
                PutBitmapRows(drawable, gc->compositeClip, s->fgBits, s->bgBits, s->planeBits, 3, opaque, gx, gy, w, h,
                              reinterpret_cast<const uint32_t*>(g->bits), GlyphRowBytes(g) / 4, 0);
        }
        x += g->width;
    }
}

}  // namespace kvlc::xserver
