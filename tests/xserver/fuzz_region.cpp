// Builds regions from arbitrary rectangle lists and checks them against pixman's union.
#include "xserver/Region.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kvlc::xserver;

namespace {

// Same pixels: a list announced as banded is kept as given (as X keeps it), so adjacent bands of
// one span stay separate boxes where pixman's union joins them.
bool SameArea(Region* a, Region* b) {
    Region rest;
    pixman_region_init(&rest);
    const bool same = pixman_region_subtract(&rest, a, b) && !pixman_region_not_empty(&rest) &&
                      pixman_region_subtract(&rest, b, a) && !pixman_region_not_empty(&rest);
    pixman_region_fini(&rest);
    return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int ordering = data[0] & 1 ? YXBanded : 0;
    size_t n = (size - 1) / sizeof(XRectangle);
    if (n > 4096) n = 4096;
    std::vector<XRectangle> rects(n);
    if (n) std::memcpy(rects.data(), data + 1, n * sizeof(XRectangle));
    Region* r = RegionFromRectangles(uint32_t(n), rects.data(), ordering);
    if (!RegionIsBroken(r)) {
        if (RegionNotEmpty(r) && !pixman_region_selfcheck(r)) std::abort();
        Region ref;
        pixman_region_init(&ref);
        for (const auto& x : rects) {
            int x2 = std::min(int(x.x) + int(x.width), 32767), y2 = std::min(int(x.y) + int(x.height), 32767);
            if (x.x < x2 && x.y < y2) pixman_region_union_rect(&ref, &ref, x.x, x.y, x2 - x.x, y2 - x.y);
        }
        if (!SameArea(r, &ref)) std::abort();
        pixman_region_fini(&ref);
        // Append to itself through a copy and normalise again.
        Region* d = RegionAlloc(nullptr, 0);
        RegionAppendBoxes(d, r);
        RegionAppendBoxes(d, r);
        bool overlap;
        RegionNormalize(d, &overlap);
        if (!RegionIsBroken(d) && !SameArea(d, r)) std::abort();
        RegionFree(d);
    }
    RegionFree(r);
    return 0;
}
