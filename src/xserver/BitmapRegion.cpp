/*
 * Turns the set bits of a 1-bit pixmap into a region of banded boxes. BitmapToRegion scans row by
 * row, carrying an open run across bytes and words in `inside` and `start`; a table built on first
 * use splits each byte into runs. Finished runs go to the Builder as boxes one row high, and
 * EndRow must follow a row's last Add because it folds a row equal to the one above into that
 * band. A failed allocation clears `ok`, which stops the scan.
 */
#include "xserver/Pixmap.h"
#include "xserver/Software.h"

#include <algorithm>
#include <cstddef>

namespace kvlc::xserver {

namespace {

// Per byte value: (end, start) pairs of its runs, their count and whether it ends inside a run.
struct ByteRuns {
    // Eight values are enough: 0x55 gives 1 to 8 and 0xaa gives 0 to 7.
    uint8_t values[8];
    int32_t count;
    int32_t finalState;
};

struct RunTable {
    ByteRuns entries[256];
    RunTable() {
        for (int v = 0; v < 256; ++v) {
            ByteRuns& e = entries[v];
            e = ByteRuns{};
            int n = 0;
            // First value: where a run that is on at bit 0 ends (0 when bit 0 is clear).
            int bit = 0;
            while (bit < 8 && (v >> bit & 1)) ++bit;
            e.values[n++] = uint8_t(bit);
            // Then alternately the next start and its end.
            while (bit < 8) {
                while (bit < 8 && !(v >> bit & 1)) ++bit;
                e.values[n++] = uint8_t(bit);  // start (8 when none)
                if (bit == 8) break;
                while (bit < 8 && (v >> bit & 1)) ++bit;
                if (bit == 8) break;  // runs to the end of the byte: no end value
                e.values[n++] = uint8_t(bit);
            }
            // 0x3c gives the values 0, 2, 6, 8, so count is 2 and finalState 0. 0xff gives just 8,
            // so count is 0 and the run stays open into the next byte.
            e.count = n / 2;
            e.finalState = v >> 7 & 1;
        }
    }
};

const RunTable& Runs() {
    static const RunTable table;
    return table;
}

struct Builder {
    Region* region;
    int x1, x2;  // extents
    long prevBand = -1, curBand = 0;
    bool ok = true;
    bool Add(int bx1, int y, int bx2) {
        if (!ok || bx1 >= bx2) return ok;
        // Once growing fails, ok stays false and later calls add nothing.
        if (region->data->numRects == region->data->size && !RegionGrowBoxes(region, 1)) return ok = false;
        x1 = std::min(x1, bx1);
        x2 = std::max(x2, bx2);
        RegionBoxes(region)[region->data->numRects++] = Box{int16_t(bx1), int16_t(y), int16_t(bx2), int16_t(y + 1)};
        return true;
    }
    void EndRow() {
        if (!ok) return;
        long count = region->data->numRects;
        long rowBoxes = count - curBand;
        Box* boxes = RegionBoxes(region);
        // A row merges only if it has as many boxes as the band above, touches it and matches it
        // in x. The y test keeps rows apart when blank rows lie between them, since prevBand is
        // kept over a blank row.
        if (prevBand >= 0 && curBand - prevBand == rowBoxes && rowBoxes > 0 &&
            boxes[prevBand].y2 == boxes[curBand].y1) {
            bool same = true;
            for (long i = 0; i < rowBoxes && same; ++i)
                same = boxes[prevBand + i].x1 == boxes[curBand + i].x1 &&
                       boxes[prevBand + i].x2 == boxes[curBand + i].x2;
            if (same) {
                for (long i = 0; i < rowBoxes; ++i) ++boxes[prevBand + i].y2;
                region->data->numRects = curBand;
                return;
            }
        }
        if (rowBoxes > 0) prevBand = curBand;
        curBand = region->data->numRects;
    }
};

}  // namespace

Region* BitmapToRegion(PixmapRecord* bitmap) {
    int width = bitmap ? bitmap->drawable.width : 0, height = bitmap ? bitmap->drawable.height : 0;
    Region* region = RegionAlloc(nullptr, uint32_t(std::max(2, std::min(height, 8190))));
    if (region == &BrokenRegion) return region;
    if (!bitmap || !bitmap->pixels || width == 0 || height == 0 || region->data->size == 0) {
        region->extents = EmptyBox;
        return region;
    }
    const ByteRuns* runs = Runs().entries;
    Builder b{region, width - 1, 0};
    const int words = width / 32, tail = width % 32;
    for (int y = 0; y < height && b.ok; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(bitmap->pixels) +
                                                            ptrdiff_t(y) * bitmap->stride);
        bool inside = row[0] & 1;
        int start = 0;
        for (int i = 0; i < words && b.ok; ++i) {
            uint32_t w = row[i];
            int base = 32 * i;
            // A word that continues the current state adds no box. Skipped clear words leave start
            // behind, so it is reset before the next word is split.
            if ((inside && w == 0xffffffffu) || (!inside && w == 0)) continue;
            if (!inside) start = base;
            for (int o = 0; o < 32; o += 8) {
                const ByteRuns& e = runs[(w >> o) & 0xff];
                int firstPair = 0;
                // Outside a run with bit 0 clear, pair 0 would close a run that is not open, so
                // only its start value is used. For 0x3c the run opens at 2 and pair 1 closes it
                // at 6.
                if (!inside && e.values[0] == 0) {
                    start = base + o + e.values[1];
                    firstPair = 1;
                }
                for (int p = firstPair; p < e.count && b.ok; ++p) {
                    b.Add(start, y, base + o + e.values[2 * p]);
                    start = base + o + e.values[2 * p + 1];
                }
                inside = e.finalState;
            }
        }
        if (tail) {
            int base = 32 * words;
            // Padding bits past the width may hold anything, so they are masked off.
            uint32_t w = row[words] & ((1u << tail) - 1);
            uint32_t all = (1u << tail) - 1;
            if (!((inside && w == all) || (!inside && w == 0))) {
                for (int bit = 0; bit < tail && b.ok; ++bit) {
                    bool set = w >> bit & 1;
                    if (set && !inside) {
                        start = base + bit;
                        inside = true;
                    } else if (!set && inside) {
                        b.Add(start, y, base + bit);
                        inside = false;
                    }
                }
            }
        }
        if (inside) b.Add(start, y, width);
        b.EndRow();
    }
    if (!b.ok) return region;  // broken
    long n = region->data->numRects;
    if (n == 0) {
        region->extents = EmptyBox;
        return region;
    }
    Box* boxes = RegionBoxes(region);
    region->extents = Box{int16_t(b.x1), boxes[0].y1, int16_t(b.x2), boxes[n - 1].y2};
    // A one-box region is held by its extents alone, with null data.
    if (n == 1) {
        RegionFreeData(region);
        region->data = nullptr;
    }
    return region;
}

}  // namespace kvlc::xserver
