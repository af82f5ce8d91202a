// SSE2 members of the pixel routine table (the baseline of every 64-bit processor).
#define KVLC_PIXEL_NS pixel_sse2
#define KVLC_EMIT_YCOCG_TO_PIXELS
#define KVLC_EMIT_YCOCG_DELTA_TO_PIXELS
#define KVLC_EMIT_PIXELS_TO_YCOCG
#define KVLC_EMIT_JPEG_TO_PIXELS
#define KVLC_EMIT_DELTA123
#define KVLC_EMIT_BASE_BYTES
#include "media/PixelRoutinesSimd.inc"
