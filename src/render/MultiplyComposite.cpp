#include "render/PictureLayer.h"

#include <emmintrin.h>

#include <cstring>

namespace kvlc::render {

using namespace xserver;

namespace {

// x / 255 rounded as pixman rounds it, for x up to 255 * 255, in each 16-bit lane.
inline __m128i DivideBy255(__m128i x) {
    x = _mm_add_epi16(x, _mm_set1_epi16(0x80));
    return _mm_srli_epi16(_mm_add_epi16(x, _mm_srli_epi16(x, 8)), 8);
}

// The alpha of each of two unpacked pixels, inverted, in all four of its lanes.
inline __m128i InverseAlpha(__m128i p) {
    const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(p, 0xFF), 0xFF);
    return _mm_xor_si128(a, _mm_set1_epi16(0xFF));
}

// Two unpacked pixels: s * (1 - da) + d * (1 - sa) + s * d, each product rounded, the sum clamped
// (by the caller's pack).
inline __m128i Multiply2(__m128i s, __m128i d) {
    const __m128i a = DivideBy255(_mm_mullo_epi16(s, InverseAlpha(d)));
    const __m128i b = DivideBy255(_mm_mullo_epi16(d, InverseAlpha(s)));
    const __m128i c = DivideBy255(_mm_mullo_epi16(s, d));
    return _mm_add_epi16(_mm_add_epi16(a, b), c);
}

inline uint32_t Channel(uint32_t x, uint32_t a) {
    const uint32_t t = x * a + 0x80;
    return (t + (t >> 8)) >> 8;
}

uint32_t MultiplyPixel(uint32_t s, uint32_t d) {
    const uint32_t sia = 255 - (s >> 24), dia = 255 - (d >> 24);
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t sc = s >> shift & 0xFF, dc = d >> shift & 0xFF;
        const uint32_t v = Channel(sc, dia) + Channel(dc, sia) + Channel(sc, dc);
        out |= (v > 255 ? 255 : v) << shift;
    }
    return out;
}

// One row: `sourceAlpha` / `destinationAlpha` are OR-ed into the pixels read (0xFF000000 for a
// format without alpha), `keep` masks the pixels written.
void MultiplyRow(uint32_t* d, const uint32_t* s, int width, uint32_t sourceAlpha, uint32_t destinationAlpha,
                 uint32_t keep) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i sa = _mm_set1_epi32(int(sourceAlpha)), da = _mm_set1_epi32(int(destinationAlpha));
    const __m128i k = _mm_set1_epi32(int(keep));
    int i = 0;
    for (; i + 4 <= width; i += 4) {
        const __m128i sv = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), sa);
        const __m128i dv = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i)), da);
        const __m128i lo = Multiply2(_mm_unpacklo_epi8(sv, zero), _mm_unpacklo_epi8(dv, zero));
        const __m128i hi = Multiply2(_mm_unpackhi_epi8(sv, zero), _mm_unpackhi_epi8(dv, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_and_si128(_mm_packus_epi16(lo, hi), k));
    }
    for (; i < width; ++i) d[i] = MultiplyPixel(s[i] | sourceAlpha, d[i] | destinationAlpha) & keep;
}

// 0xFF000000 for x8r8g8b8, 0 for a8r8g8b8; false for any other format.
bool AlphaFill(uint32_t code, uint32_t* fill) {
    if (code == PIXMAN_a8r8g8b8) {
        *fill = 0;
        return true;
    }
    if (code == PIXMAN_x8r8g8b8) {
        *fill = 0xFF000000u;
        return true;
    }
    return false;
}

// A picture whose pixels are read as they are stored: over a drawable, with no transform, alpha
// map or filter that changes them.
bool PlainPicture(const PictureRecord* p) {
    return p->drawable && !p->transform && !p->alphaMap && !p->componentAlpha &&
           (p->filter == FilterNearest || p->filter == FilterFast);
}

bool FitsInt16(int v) { return v >= INT16_MIN && v <= INT16_MAX; }

// Multiply without a mask between 32-bit ARGB / RGB pictures: the region pixman would composite
// (its clips and bounds), then the rows. False (nothing drawn) when the pictures need more than
// that: another format, a transform, a source read outside its pixmap, source and destination in
// one pixmap.
bool CompositeMultiply(PictureRecord* source, PictureRecord* destination, int sourceX, int sourceY, int destinationX,
                       int destinationY, uint16_t width, uint16_t height) {
    uint32_t sourceAlpha = 0, destinationAlpha = 0;
    if (!PlainPicture(source) || !PlainPicture(destination) || !AlphaFill(source->formatCode, &sourceAlpha) ||
        !AlphaFill(destination->formatCode, &destinationAlpha))
        return false;
    ValidatePictureSources(source);
    int sx = 0, sy = 0, dx = 0, dy = 0;
    pixman_image_t* src = ImageFromPicture(source, false, &sx, &sy, false);
    pixman_image_t* dst = ImageFromPicture(destination, true, &dx, &dy, false);
    bool handled = false;
    if (src && dst && pixman_image_get_data(src) != pixman_image_get_data(dst)) {
        sx += sourceX;
        sy += sourceY;
        dx += destinationX;
        dy += destinationY;
        pixman_region16_t region;
        pixman_region_init(&region);
        if (FitsInt16(sx) && FitsInt16(sy) && FitsInt16(dx) && FitsInt16(dy)) {
            handled = true;
            int count = 0;
            const pixman_box16_t* boxes = nullptr;
            if (pixman_compute_composite_region(&region, src, nullptr, dst, int16_t(sx), int16_t(sy), 0, 0, int16_t(dx),
                                                int16_t(dy), width, height))
                boxes = pixman_region_rectangles(&region, &count);
            // Every source pixel read must lie in the source's pixmap (repeats are left to pixman).
            const int sw = pixman_image_get_width(src), sh = pixman_image_get_height(src);
            const pixman_box16_t* e = pixman_region_extents(&region);
            if (count && (e->x1 + sx - dx < 0 || e->y1 + sy - dy < 0 || e->x2 + sx - dx > sw || e->y2 + sy - dy > sh))
                handled = false;
            const uint32_t keep = destinationAlpha ? 0x00FFFFFFu : 0xFFFFFFFFu;
            auto* sourceBits = reinterpret_cast<const uint8_t*>(pixman_image_get_data(src));
            auto* destinationBits = reinterpret_cast<uint8_t*>(pixman_image_get_data(dst));
            const int sourceStride = pixman_image_get_stride(src), destinationStride = pixman_image_get_stride(dst);
            for (int b = 0; handled && b < count; ++b)
                for (int y = boxes[b].y1; y < boxes[b].y2; ++y)
                    MultiplyRow(reinterpret_cast<uint32_t*>(destinationBits + ptrdiff_t(y) * destinationStride) +
                                    boxes[b].x1,
                                reinterpret_cast<const uint32_t*>(sourceBits + ptrdiff_t(y + sy - dy) * sourceStride) +
                                    (boxes[b].x1 + sx - dx),
                                boxes[b].x2 - boxes[b].x1, sourceAlpha, destinationAlpha, keep);
        }
        pixman_region_fini(&region);
    }
    if (src) pixman_image_unref(src);
    if (dst) pixman_image_unref(dst);
    return handled;
}

}  // namespace

void CompositeWithFastPaths(uint8_t op, PictureRecord* source, PictureRecord* mask, PictureRecord* destination,
                            int16_t sourceX, int16_t sourceY, int16_t maskX, int16_t maskY, int16_t destinationX,
                            int16_t destinationY, uint16_t width, uint16_t height) {
    if (op == PIXMAN_OP_MULTIPLY && !mask &&
        CompositeMultiply(source, destination, sourceX, sourceY, destinationX, destinationY, width, height))
        return;
    PictureComposite(op, source, mask, destination, sourceX, sourceY, maskX, maskY, destinationX, destinationY, width,
                     height);
}

}  // namespace kvlc::render
