// Arbitrary message 120 bodies through the framing check and every resource-free decoder.
#include "render/RenderMessage.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace kvlc::render;

// Runs one body through CheckRenderFrame and, when that accepts it, through the decoder its first
// byte picks. Decoded values are not compared with anything, so a finding is an abort or a
// sanitizer report. The switch reads the first byte without a length test, so it relies on the
// frame check to refuse an empty body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy so ASan sees a read one byte past the payload.
    std::vector<uint8_t> payload(data, data + size);
    const uint8_t* p = payload.data();
    if (CheckRenderFrame(p, size) != RenderOk) return 0;
    switch (p[0]) {
        case 8: {
            DecodedPictureValues values;
            if (DecodeChangePicture(p, size, &values) == RenderOk && values.hasFilter) {
                uint32_t sum = 0;
                for (uint32_t i = 0; i < values.paramCount * 4; i++) sum += values.filterParams[i];
                // The volatile store keeps the compiler from dropping the loop, whose reads are
                // what the sanitizer watches.
                volatile uint32_t sink = sum;
                (void)sink;
            }
            break;
        }
        case 10: {
            pixman_transform_t m;
            bool identity;
            if (DecodePictureTransform(p, size, &m, &identity) != RenderOk) abort();  // the frame holds the matrix
            break;
        }
        case 17:
        case 18:
        case 19: {
            size_t at = p[0] == 17 ? 21 : p[0] == 18 ? 29 : 17;
            std::vector<pixman_gradient_stop_t> stops(RenderGradientStopCount(size, at));
            size_t count;
            DecodeGradientStops(p, size, at, stops.data(), stops.size(), &count);
            break;
        }
        case 20:
        case 21:
        case 22: {
            size_t n = RenderTrapezoidCount(p[0], size);
            // One trapezoid more than the payload holds is asked for, with room for it, so the
            // limit has to come from the payload's size.
            std::vector<pixman_trapezoid_t> traps(n + 1);
            ExpandTrapezoids(p, size, 0, n + 1, traps.data());
            break;
        }
        case 2: RenderFillRectCount(size); break;
    }
    return 0;
}
