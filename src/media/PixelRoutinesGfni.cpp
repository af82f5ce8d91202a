// GFNI member of the pixel routine table: bit reversal by one affine transform per 16 bytes.
#include <immintrin.h>

#include "media/PixelRoutineMembers.h"

namespace pixel_gfni {

KVLC_PIXEL_REVERSE(ReverseBitsInBytes) {
    int32_t i = 0;
    const __m128i matrix = _mm_set1_epi64x(0x8040201008040201LL);
    for (; i + 16 <= count; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm_gf2p8affine_epi64_epi8(x, matrix, 0));
    }
    if (i < count) pixel_portable::ReverseBitsInBytes(destination + i, source + i, count - i);
}

}  // namespace pixel_gfni
