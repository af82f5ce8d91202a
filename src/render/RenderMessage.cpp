/*
 * Checks and decodes the payload bytes of the drawing message without touching server state.
 * CheckRenderFrame comes first and guarantees the fixed part of each sub-op; the decoders then
 * handle the variable parts, and the count functions derive the number of elements from the
 * length, as the message carries no such counts. Callers size their storage with those same
 * functions before decoding, so count and contents agree.
 */
#include "render/RenderMessage.h"

#include "foundation/util/WireReader.h"

namespace kvlc::render {

namespace {

// Bytes of each sub-op's fixed fields, the sub-op byte included.
constexpr uint8_t FixedLength[RenderSubOpCount] = {30, 23, 10, 45, 9, 5,  13, 5,  9,  5,  5, 9,
                                                   21, 5,  9,  9,  9, 21, 29, 17, 18, 18, 22};

// Attributes whose values share one packed flags byte: bits 0x1, 0x80, 0x100, 0x200, 0x400 and
// 0x1000. The byte is present when at least one of them is set.
constexpr uint32_t FlagBits = 0x1781;
// Lies above the 13 attribute bits of the protocol, and is removed again before the mask is passed
// on.
constexpr uint32_t FilterBit = 0x1000000;
constexpr uint32_t KnownBits = 0x1FFF | FilterBit;

// The position in this table is the filter index in the message; an index of 6 or more falls back
// to the first name.
const char* const FilterNames[] = {"nearest", "bilinear", "fast", "good", "best", "convolution"};

}  // namespace

// The Render operators come in four blocks with gaps: the basic ones, the disjoint (from 0x10),
// the conjoint (from 0x20) and the blend modes (from 0x30). A value in a gap, such as 14 or 44, is
// refused.
bool RenderOperatorValid(uint8_t op) {
    return op <= 13 || (op >= 16 && op <= 27) || (op >= 32 && op <= 43) || (op >= 48 && op <= 62);
}

uint8_t CheckRenderFrame(const uint8_t* payload, size_t length) {
    if (length < 1) return RenderBadLength;
    uint8_t subop = payload[0];
    if (subop >= RenderSubOpCount) return RenderBadImplementation;
    size_t need = FixedLength[subop];
    // This test has to precede the switch, which reads the mask at bytes 5 to 8 and the operator
    // at byte 1.
    if (length < need) return RenderBadLength;
    switch (subop) {
        case 8: {
            WireReader mask(payload + 5, 4);
            // The flags byte directly follows the 9 fixed bytes, so its presence raises the
            // minimum to 10.
            if (mask.u32() & FlagBits) need = 10;
            break;
        }
        case 10:
            // Five bytes alone mean no matrix. Anything longer must hold all nine 32-bit entries:
            // 5 + 36 = 41.
            if (length > 5) need = 41;
            break;
        case 0:
        case 1:
        case 2:
        case 20:
        case 21:
        case 22:
            if (!RenderOperatorValid(payload[1])) return RenderBadValue;
            break;
    }
    return length < need ? RenderBadLength : RenderOk;
}

// Unpacks the mask, the attribute values and an optional filter. Values are stored in ascending
// bit order without gaps, so a consumer must walk the mask in the same order. The output is
// meaningful only when RenderOk is returned.
uint8_t DecodeChangePicture(const uint8_t* payload, size_t length, DecodedPictureValues* out) {
    *out = DecodedPictureValues{};
    WireReader in(payload, length);
    in.skip(5);
    uint32_t mask = in.u32();
    if (!in.ok()) return RenderBadLength;
    if (mask == 0 || (mask & ~KnownBits)) return RenderBadValue;
    uint8_t flags = mask & FlagBits ? in.u8() : 0;
    // Bits 0x1 to 0x1000 yield at most 13 values. Attributes outside the flags byte are read from
    // the stream as their bit comes up, so the order of the loop is part of the format.
    for (uint32_t bit = 1; bit <= 0x1000; bit <<= 1) {
        if (!(mask & bit)) continue;
        uint32_t value = 0;
        switch (bit) {
            // The first attribute takes the top three bits of the flags byte and the others one
            // bit each: 0x70 gives 3 here and 1 for bit 0x80.
            case 0x1: value = flags >> 5; break;
            case 0x2:
            case 0x40:
            case 0x800: value = in.u32(); break;
            case 0x4:
            case 0x8:
            case 0x10:
            // Signed offsets are widened with their sign: -2 becomes 0xFFFFFFFE.
            case 0x20: value = uint32_t(int32_t(in.i16())); break;
            case 0x80: value = flags >> 4 & 1; break;
            case 0x100: value = flags >> 3 & 1; break;
            case 0x200: value = flags >> 2 & 1; break;
            case 0x400: value = flags >> 1 & 1; break;
            case 0x1000: value = flags & 1; break;
        }
        out->values[out->valueCount++] = value;
    }
    if (mask & FilterBit) {
        uint8_t index = in.u8();
        uint32_t count = 0;
        // The parameter count is stored seven bits per byte, lowest first, with the top bit
        // meaning more follow: 0xAC 0x02 is 44 + 256 = 300. The fifth byte may add only four bits,
        // since the count has 32.
        for (int shift = 0;; shift += 7) {
            uint8_t byte = in.u8();
            if (!in.ok() || shift > 28 || (shift == 28 && byte > 0x0F)) return RenderBadLength;
            count |= uint32_t(byte & 0x7F) << shift;
            if (!(byte & 0x80)) break;
        }
        // Dividing what is left, rather than multiplying the count, avoids overflow and bounds the
        // memory the caller allocates.
        if (count > in.left() / 4) return RenderBadLength;
        out->hasFilter = true;
        out->filterName = FilterNames[index < 6 ? index : 0];
        out->filterParams = in.bytes(size_t(count) * 4);
        out->paramCount = count;
    }
    if (!in.ok()) return RenderBadLength;
    out->mask = mask & ~FilterBit;
    return RenderOk;
}

// Reads the matrix row by row and reports whether it can be dropped. Without a matrix the result
// is identity.
uint8_t DecodePictureTransform(const uint8_t* payload, size_t length, pixman_transform_t* matrix, bool* identity) {
    pixman_transform_init_identity(matrix);
    *identity = true;
    if (length <= 5) return RenderOk;
    WireReader in(payload, length);
    in.skip(5);
    for (auto& row : matrix->matrix)
        for (pixman_fixed_t& entry : row) entry = in.i32();
    if (!in.ok()) return RenderBadLength;
    // An equal non-zero diagonal counts as identity, because the projective divide cancels a
    // common factor: with 2, 2, 2 a point x becomes 2x / 2.
    const auto& m = matrix->matrix;
    *identity = m[0][0] != 0 && m[0][0] == m[1][1] && m[1][1] == m[2][2] && !m[0][1] && !m[0][2] && !m[1][0] &&
                !m[1][2] && !m[2][0] && !m[2][1];
    return RenderOk;
}

// Each stop takes 12 bytes, 4 for the position and 8 for the colour. A list at 21 in a 45-byte
// message has 2 stops; a partial stop is dropped.
size_t RenderGradientStopCount(size_t length, size_t at) { return length > at ? (length - at) / 12 : 0; }

uint8_t DecodeGradientStops(const uint8_t* payload, size_t length, size_t at, pixman_gradient_stop_t* stops,
                            size_t room, size_t* count) {
    size_t n = RenderGradientStopCount(length, at);
    *count = 0;
    if (n < 2) return RenderBadValue;
    if (n > room) return RenderBadAlloc;
    // All positions come first and all colours after them, hence two readers. With 2 stops at 21
    // the positions fill bytes 21 to 28 and the colours 29 to 44.
    WireReader positions(payload + at, n * 4), colours(payload + at + n * 4, n * 8);
    for (size_t i = 0; i < n; i++) {
        stops[i].x = positions.i32();
        stops[i].color.red = colours.u16();
        stops[i].color.green = colours.u16();
        stops[i].color.blue = colours.u16();
        stops[i].color.alpha = colours.u16();
    }
    *count = n;
    return RenderOk;
}

// Sizes per trapezoid are ten 32-bit values (20), six 3-byte values (21) and six 16-bit values
// (22), the last after 4 more bytes of base coordinates. The length tests keep the unsigned
// subtraction from wrapping.
size_t RenderTrapezoidCount(uint8_t subop, size_t length) {
    switch (subop) {
        case 20: return length >= 18 ? (length - 18) / 40 : 0;
        case 21: return length >= 18 ? (length - 18) / 18 : 0;
        case 22: return length >= 22 ? (length - 22) / 12 : 0;
    }
    return 0;
}

namespace {

// The six values are top, bottom, left x at top and bottom, then right x at top and bottom. Both
// edges therefore end exactly on the top and bottom lines.
void BuildTrapezoid(pixman_trapezoid_t* t, const pixman_fixed_t v[6]) {
    t->top = v[0];
    t->bottom = v[1];
    t->left = {{v[2], v[0]}, {v[3], v[1]}};
    t->right = {{v[4], v[0]}, {v[5], v[1]}};
}

}  // namespace

// Expands n trapezoids starting at index first. The range is cut to what the message holds, and
// output entries beyond that are left unwritten.
void ExpandTrapezoids(const uint8_t* payload, size_t length, size_t first, size_t n, pixman_trapezoid_t* out) {
    uint8_t subop = payload[0];
    size_t total = RenderTrapezoidCount(subop, length);
    if (first > total) return;
    if (n > total - first) n = total - first;
    WireReader in(payload, length);
    if (subop == 20) {
        in.skip(18 + first * 40);
        for (size_t i = 0; i < n; i++) {
            pixman_trapezoid_t& t = out[i];
            t.top = in.i32();
            t.bottom = in.i32();
            t.left = {{in.i32(), in.i32()}, {in.i32(), in.i32()}};
            t.right = {{in.i32(), in.i32()}, {in.i32(), in.i32()}};
        }
    } else if (subop == 21) {
        in.skip(18 + first * 18);
        for (size_t i = 0; i < n; i++) {
            pixman_fixed_t v[6];
            for (pixman_fixed_t& value : v) {
                uint32_t low = in.u8(), mid = in.u8(), high = in.u8();
                // Bytes 0x80 0x02 0x00 become 0x00028000, which is 2.5 in 16.16.
                value = pixman_fixed_t(low << 8 | mid << 16 | high << 24);  // 16.8 in the top three bytes
            }
            BuildTrapezoid(&out[i], v);
        }
    } else if (subop == 22) {
        in.skip(18);
        uint32_t xBase = uint32_t(int32_t(in.i16())) << 16, yBase = uint32_t(int32_t(in.i16())) << 16;
        in.skip(first * 12);
        for (size_t i = 0; i < n; i++) {
            pixman_fixed_t v[6];
            // The first two values are vertical and use the y base, the other four the x base.
            // Each offset is an unsigned 8.8 number: base 10 with 0x0180 gives 11.5. Unsigned sums
            // keep wrapping well defined.
            for (int k = 0; k < 6; k++) v[k] = pixman_fixed_t((k < 2 ? yBase : xBase) + uint32_t(in.u16()) * 256);
            BuildTrapezoid(&out[i], v);
        }
    }
}

long RenderFillRectCount(size_t length) {
    // Rectangles are 8 bytes each after 10 fixed bytes. Bit 2 of the rest marks half a rectangle
    // and gives -1, as for length 24; a remainder of 1 to 3 bytes is ignored, and length 26 gives
    // 2.
    if (length < 10 || ((length - 10) & 4)) return -1;
    return long((length - 10) >> 3);
}

// Writes red, green, blue, alpha. Multiplying by 257 repeats the byte, so 0x80 becomes 0x8080 and
// 0xFF reaches the full 0xFFFF.
void RenderExpandColour(uint32_t argb, uint16_t out[4]) {
    out[0] = uint16_t((argb >> 16 & 0xFF) * 257);
    out[1] = uint16_t((argb >> 8 & 0xFF) * 257);
    out[2] = uint16_t((argb & 0xFF) * 257);
    out[3] = uint16_t((argb >> 24) * 257);
}

}  // namespace kvlc::render
