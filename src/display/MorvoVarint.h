// Unsigned varints of the session messages: 7 bits a byte, lowest group first, at most 5 bytes
// and 32 bits. Portable.
#pragma once

#include "foundation/util/WireReader.h"

#include <cstdint>

namespace kvlc::display {

// False when the varint runs past the end, is longer than 5 bytes or exceeds 32 bits.
inline bool ReadMorvoVarint(WireReader& in, uint32_t* value) {
    uint64_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
        const uint8_t b = in.u8();
        if (!in.ok()) return false;
        v |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            if (v > UINT32_MAX) return false;
            *value = uint32_t(v);
            return true;
        }
    }
    return false;
}

}  // namespace kvlc::display
