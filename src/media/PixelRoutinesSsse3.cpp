// SSSE3 members of the pixel routine table (compiled with -mssse3).
#define KVLC_PIXEL_NS pixel_ssse3
#define KVLC_ALL_4BYTE_ORDERS
#define KVLC_EMIT_DELTA123
#define KVLC_EMIT_JPEG_FROM_PIXELS
#define KVLC_EMIT_RGB24
#include "media/PixelRoutinesSimd.inc"
