// SSE4.1 members of the pixel routine table (compiled with -msse4.1).
#define KVLC_PIXEL_NS pixel_sse41
#define KVLC_ALL_4BYTE_ORDERS
#define KVLC_EMIT_YCOCG_DELTA_TO_PIXELS
#define KVLC_EMIT_PIXELS_TO_YCOCG
#include "media/PixelRoutinesSimd.inc"
