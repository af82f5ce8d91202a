// What the drawing fuzz targets share: the input read as little-endian fields (zeros once it runs
// out) and one core screen for the whole fuzzing process.
#pragma once

#include "CoreFixture.h"

#include <cstddef>
#include <cstdint>

namespace kvlc::xserver::test {

struct FuzzInput {
    const uint8_t* p;
    size_t left;
    // The next `bytes` bytes (up to 4), least significant first.
    uint32_t Take(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            v |= uint32_t(left ? *p : 0) << (8 * i);
            if (left) ++p, --left;
        }
        return v;
    }
    uint32_t U8() { return Take(1); }
    uint32_t U16() { return Take(2); }
    int16_t S16() { return int16_t(Take(2)); }
};

// A 64 x 48 screen made on first use and kept until the process ends.
inline CoreScreen& FuzzScreen() {
    static CoreScreen* core = new CoreScreen(64, 48);
    return *core;
}

}  // namespace kvlc::xserver::test
