// What the display fuzz targets leave out: pixmaps, windows and images asked for above 64 Kpixels
// are legal but not what the targets are for (the run must stay within the fuzzer's memory limit).
#pragma once

#include "display/DisplayHandlers.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvlc::display::test {

inline bool DrawableTooLarge(uint8_t (*handler)(const uint8_t*, uint32_t), const std::vector<uint8_t>& body) {
    const size_t at = handler == HandleCreateDrawable ? 9
                      : handler == HandleCreateWindow ? 13
                      : handler == HandleGetImage     ? 8
                                                      : 0;
    if (!at || body.size() < at + 4) return false;
    const uint32_t width = body[at] | body[at + 1] << 8, height = body[at + 2] | body[at + 3] << 8;
    return uint64_t(width) * height > (1u << 16);
}

}  // namespace kvlc::display::test
