// Message 120 bodies: the sub-op framing (undefined sub-ops, fixed fields, operators) checked before
// any lookup, and the bodies that need no resource decoded into plain values. Every read is bounded
// by the payload; results point into it or into caller storage. Notifier thread; no state.
#pragma once

#include <pixman.h>

#include <cstddef>
#include <cstdint>

namespace kvlc::render {

enum RenderStatus : uint8_t {
    RenderOk = 0,
    RenderBadValue = 2,
    RenderBadFormat = 5,
    RenderBadGlyphSet = 7,
    RenderBadMatch = 8,
    RenderBadPicture = 9,
    RenderBadAlloc = 11,
    RenderBadColor = 12,
    RenderBadLength = 16,
    RenderBadImplementation = 17
};

constexpr int RenderSubOpCount = 23;

// True for the operators 0-13, 16-27, 32-43 and 48-62.
bool RenderOperatorValid(uint8_t op);

// 17 for sub-ops 23-255; 16 when the payload is shorter than the sub-op's fixed fields (sub-op 8's
// flags byte included when its mask asks for it; sub-op 10's matrix when any byte follows the id);
// 2 for a bad operator of sub-ops 0, 1, 2 and 20-22; else 0. Length rules on the counted parts are
// the handler's, after its lookups.
uint8_t CheckRenderFrame(const uint8_t* payload, size_t length);

// Sub-op 8 decoded: the value entries of every mask bit but the filter's, in mask order.
struct DecodedPictureValues {
    uint32_t mask;  // without the filter bit
    uint32_t values[13];
    int valueCount;
    bool hasFilter;
    const char* filterName;
    const uint8_t* filterParams;  // paramCount little-endian 16.16 values inside the payload
    uint32_t paramCount;
};

// 0, 2 (zero mask, unknown bit) or 16 (a value or a parameter past the payload; the parameter count
// is checked against the bytes left before anything is sized from it).
uint8_t DecodeChangePicture(const uint8_t* payload, size_t length, DecodedPictureValues* out);

// Sub-op 10: identity is set for a payload of only the id, or for m00 = m11 = m22 != 0 with all
// else 0. 16 for a matrix cut short.
uint8_t DecodePictureTransform(const uint8_t* payload, size_t length, pixman_transform_t* matrix, bool* identity);

// Sub-ops 17-19: stops start at `at`; 2 with fewer than 2. Positions and colours (red, green, blue,
// alpha) are copied into stops (room for *count from RenderGradientStopCount).
size_t RenderGradientStopCount(size_t length, size_t at);
uint8_t DecodeGradientStops(const uint8_t* payload, size_t length, size_t at, pixman_gradient_stop_t* stops,
                            size_t room, size_t* count);

// Sub-ops 20-22: the trapezoid count of the body (remainder ignored), and trapezoids [first,
// first + n) of it expanded to full 16.16 trapezoids. Sub-op must be 20, 21 or 22 and the frame
// checked.
size_t RenderTrapezoidCount(uint8_t subop, size_t length);
void ExpandTrapezoids(const uint8_t* payload, size_t length, size_t first, size_t n, pixman_trapezoid_t* out);

// Sub-op 2: the rectangle count, or -1 when bit 2 of the body length is set.
long RenderFillRectCount(size_t length);

// Sub-op 2's colour with each 8-bit channel widened to 16 bits (c * 257): red, green, blue, alpha.
void RenderExpandColour(uint32_t argb, uint16_t out[4]);

}  // namespace kvlc::render
