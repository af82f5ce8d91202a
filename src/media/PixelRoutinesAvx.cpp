// AVX members of the pixel routine table: the 128-bit routines in VEX encoding (-mavx).
#define KVLC_PIXEL_NS pixel_avx
#define KVLC_ALL_4BYTE_ORDERS
#define KVLC_EMIT_YCOCG_TO_PIXELS
#define KVLC_EMIT_YCOCG_DELTA_TO_PIXELS
#define KVLC_EMIT_PIXELS_TO_YCOCG
#define KVLC_EMIT_JPEG_TO_PIXELS
#define KVLC_EMIT_JPEG_FROM_PIXELS
#include "media/PixelRoutinesSimd.inc"
