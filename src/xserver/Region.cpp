/*
 * Keeps areas as lists of boxes sorted into horizontal bands: boxes of one band share y1 and y2,
 * run left to right and do not touch. A single box lives in the extents with null data; larger
 * lists own a heap block, and shared blocks of size 0 stand for empty and broken. Boxes can be
 * gathered in any order with RegionAppendBoxes, which marks an unsorted list by extents of zero
 * width; RegionNormalize then sorts it and merges partial regions through RegionOpUnion. A failed
 * allocation turns the region broken.
 */
#include "xserver/Region.h"

#include <algorithm>
#include <cstring>

namespace kvlc::xserver {

const Box EmptyBox{0, 0, 0, 0};
// Shared by many regions and told apart by address, so neither block may be written or freed.
// Their size of 0 is what marks them as not owned.
RegionData EmptyRegionData{0, 0};
RegionData BrokenRegionData{0, 0};
Region BrokenRegion{{0, 0, 0, 0}, &BrokenRegionData};

namespace {

constexpr long GrowthStep = 0x20000;

// The 64-bit count lets callers add to a 32-bit number without wrapping before the limit is
// tested.
RegionData* AllocData(uint64_t n) {
    if (n == 0 || n >= MaxRegionBoxes) return nullptr;
    auto* d = static_cast<RegionData*>(std::malloc(sizeof(RegionData) + n * sizeof(Box)));
    if (d) {
        d->size = static_cast<long>(n);
        d->numRects = 0;
    }
    return d;
}

// Makes room for n more boxes when the capacity is short.
bool EnsureRoom(Region* r, long n) {
    // Null data and the shared size-0 blocks both fall through to RegionGrowBoxes, which gives the
    // region its own block before anything is written.
    if (r->data && r->data->size && r->data->numRects + n <= r->data->size) return true;
    return RegionGrowBoxes(r, static_cast<uint32_t>(n));
}

// Leaves the extents and the banding to the caller. The box pointer is taken after EnsureRoom
// because growing can move the block.
bool AddBox(Region* r, int x1, int y1, int x2, int y2) {
    if (!EnsureRoom(r, 1)) return false;
    Box* b = RegionBoxes(r) + r->data->numRects++;
    b->x1 = static_cast<int16_t>(x1);
    b->y1 = static_cast<int16_t>(y1);
    b->x2 = static_cast<int16_t>(x2);
    b->y2 = static_cast<int16_t>(y2);
    return true;
}

void ShrinkToCount(Region* r) {
    long n = r->data->numRects;
    // Gives memory back only from blocks of more than 50 boxes that are under half full: 80 used
    // of 200 shrinks to 80. If realloc fails, the larger block simply stays.
    if (n < r->data->size / 2 && r->data->size > 50) {
        auto* d = static_cast<RegionData*>(std::realloc(r->data, sizeof(RegionData) + n * sizeof(Box)));
        if (d) {
            d->size = n;
            r->data = d;
        }
    }
}

inline bool KeyLess(const Box& a, const Box& b) { return a.y1 < b.y1 || (a.y1 == b.y1 && a.x1 < b.x1); }

// Boxes after `after` follow the last box of the earlier run: a later band, or the same band
// further right (touching does not count).
inline bool FollowsBox(const Box& first, const Box& last) {
    // A band that merely touches the last one is refused too, since it may need coalescing, which
    // a plain append does not do.
    return first.y1 > last.y2 || (first.y1 == last.y1 && first.y2 == last.y2 && first.x1 > last.x2);
}

// The caller must make sure r is not end, as the first box is read unconditionally.
const Box* BandEnd(const Box* r, const Box* end) {
    int y1 = r->y1;
    const Box* e = r + 1;
    while (e != end && e->y1 == y1) ++e;
    return e;
}

// The source must not lie in the region's own block, because EnsureRoom may move that block before
// the copy.
bool AppendRuns(Region* r, const Box* from, const Box* end) {
    long n = end - from;
    if (n <= 0) return true;
    if (!EnsureRoom(r, n)) return false;
    std::memcpy(RegionBoxes(r) + r->data->numRects, from, n * sizeof(Box));
    r->data->numRects += n;
    return true;
}

// Merges two bands over the same y range, always taking the box further left next. Both runs must
// hold at least one box, as the first of each is read at once.
bool RegionUnionBand(Region* region, const Box* r1, const Box* r1End, const Box* r2, const Box* r2End, int y1, int y2,
                     bool* overlap) {
    int x1, x2;
    if (r1->x1 < r2->x1) {
        x1 = r1->x1, x2 = r1->x2, ++r1;
    } else {
        x1 = r2->x1, x2 = r2->x2, ++r2;
    }
    auto merge = [&](const Box*& r) {
        // Touching boxes join without counting as overlap: [0,10) and [10,20) give [0,20), while
        // [0,10) and [5,20) give the same span and set the flag.
        if (r->x1 <= x2) {
            if (r->x1 < x2) *overlap = true;
            if (x2 < r->x2) x2 = r->x2;
        } else {
            if (!AddBox(region, x1, y1, x2, y2)) return false;
            x1 = r->x1, x2 = r->x2;
        }
        ++r;
        return true;
    };
    while (r1 != r1End && r2 != r2End) {
        if (!(r1->x1 < r2->x1 ? merge(r1) : merge(r2))) return false;
    }
    while (r1 != r1End)
        if (!merge(r1)) return false;
    while (r2 != r2End)
        if (!merge(r2)) return false;
    // The span still being extended has not been stored yet.
    return AddBox(region, x1, y1, x2, y2);
}

void SortRange(Box* b, long n) {
    while (n > 1) {
        if (n == 2) {
            if (KeyLess(b[1], b[0])) std::swap(b[0], b[1]);
            return;
        }
        // Median of first, middle and last as pivot, moved to place 0.
        long mid = n / 2, last = n - 1;
        // hi and lo index the larger and smaller of the two ends; comparing the middle with them
        // then yields the median.
        long hi = KeyLess(b[0], b[last]) ? last : 0;
        long lo = hi == last ? 0 : last;
        long pivot;
        if (!KeyLess(b[mid], b[hi]))
            pivot = hi;
        else if (KeyLess(b[lo], b[mid]))
            pivot = mid;
        else
            pivot = lo;
        std::swap(b[0], b[pivot]);
        const Box p = b[0];
        long i = 0, j = n;
        do {
            // The upward scan needs its bound, because no later box may stop it. The downward one
            // always stops at the pivot in place 0.
            do ++i;
            while (i != n && KeyLess(b[i], p));
            do --j;
            while (KeyLess(p, b[j]));
            if (i < j) std::swap(b[i], b[j]);
        } while (i < j);
        // Puts the pivot in its final place, so neither part needs to include it.
        std::swap(b[0], b[j]);
        // Recurse into the smaller part, loop on the larger, so the depth stays logarithmic.
        long leftN = j, rightN = n - j - 1;
        if (leftN < rightN) {
            SortRange(b, leftN);
            b += j + 1;
            n = rightN;
        } else {
            SortRange(b + j + 1, rightN);
            n = leftN;
        }
    }
}

// True when the boxes form a valid banded list as they stand.
bool AreBanded(const Box* b, long n) {
    for (long i = 1; i < n; ++i) {
        const Box& p = b[i - 1];
        const Box& c = b[i];
        // Boxes of one band need equal y2 and a real gap in x; a new band may start exactly where
        // the last one ended, but not above that.
        if (c.y1 == p.y1) {
            if (c.y2 != p.y2 || c.x1 <= p.x2) return false;
        } else if (c.y1 < p.y2) {
            return false;
        }
    }
    return true;
}

}  // namespace

// With a box, n is ignored and no block is allocated. Without one, n above 1 asks for capacity; if
// that fails the region has the shared empty block, so callers must check the size before writing.
// The BrokenRegion returned on failure is shared, which is why RegionFree does not free it.
Region* RegionAlloc(const Box* box, uint32_t n) {
    auto* r = static_cast<Region*>(std::malloc(sizeof(Region)));
    if (!r) return &BrokenRegion;
    if (box) {
        r->extents = *box;
        r->data = nullptr;
    } else {
        r->extents = EmptyBox;
        r->data = n > 1 ? AllocData(n) : nullptr;
        if (!r->data) r->data = &EmptyRegionData;
    }
    return r;
}

void RegionFree(Region* region) {
    RegionFreeData(region);
    if (region != &BrokenRegion) std::free(region);
}

// Always returns false, so a failing caller can return its result directly.
bool RegionMarkBroken(Region* region) {
    RegionFreeData(region);
    region->extents = EmptyBox;
    region->data = &BrokenRegionData;
    return false;
}

bool RegionGrowBoxes(Region* region, uint32_t n) {
    if (n == 0) n = 1;
    if (!region->data) {
        // One extra place holds the box that so far existed only in the extents.
        RegionData* d = AllocData(uint64_t(n) + 1);
        if (!d) return RegionMarkBroken(region);
        d->numRects = 1;
        reinterpret_cast<Box*>(d + 1)[0] = region->extents;
        region->data = d;
        return true;
    }
    if (region->data->size == 0) {
        RegionData* d = AllocData(n);
        if (!d) return RegionMarkBroken(region);
        region->data = d;
        return true;
    }
    long count = region->data->numRects;
    // A request for one box grows by the present count, from 1 up to GrowthStep, so repeated
    // single adds stay cheap: 100 boxes get room for 200. Larger requests are met exactly.
    uint64_t request = n == 1 ? std::max<long>(1, std::min(count, GrowthStep)) : n;
    uint64_t capacity = uint64_t(count) + request;
    if (capacity >= MaxRegionBoxes) return RegionMarkBroken(region);
    auto* d = static_cast<RegionData*>(std::realloc(region->data, sizeof(RegionData) + capacity * sizeof(Box)));
    if (!d) return RegionMarkBroken(region);
    d->size = static_cast<long>(capacity);
    region->data = d;
    return true;
}

// Joins the lists without merging boxes. The extents stay valid only while the result is still in
// band order; otherwise RegionNormalize has to run before the region is used.
bool RegionAppendBoxes(Region* d, const Region* s) {
    if (RegionIsBroken(s)) return RegionMarkBroken(d);
    if (!s->data && d->data == &EmptyRegionData) {
        d->extents = s->extents;
        d->data = nullptr;
        return true;
    }
    long n = RegionBoxCount(s);
    if (n == 0) return true;
    const Box* sb = RegionBoxesOrExtents(s);
    long dn = RegionBoxCount(d);
    // The first append reserves 200 places, expecting more to follow.
    long need = (dn == 0 && n < 200) ? 200 : n;
    if (!EnsureRoom(d, need)) return false;
    Box* db = RegionBoxes(d);
    dn = d->data->numRects;
    bool front = false;
    if (dn == 0) {
        d->extents = s->extents;
    } else if (d->extents.x1 < d->extents.x2) {
        if (FollowsBox(sb[0], db[dn - 1])) {
            d->extents.x1 = std::min(d->extents.x1, s->extents.x1);
            d->extents.x2 = std::max(d->extents.x2, s->extents.x2);
            // Since s comes last, its bottom is the new bottom; in the front case below its top is
            // the new top.
            d->extents.y2 = s->extents.y2;
        } else if (FollowsBox(db[0], sb[n - 1])) {
            front = true;
            d->extents.x1 = std::min(d->extents.x1, s->extents.x1);
            d->extents.x2 = std::max(d->extents.x2, s->extents.x2);
            d->extents.y1 = s->extents.y1;
        } else {
            // Zero-width extents mark the list as unsorted. Later appends see the mark and leave
            // it alone.
            d->extents.x2 = d->extents.x1;
        }
    }
    if (front) {
        // The ranges may overlap when shifting by n, hence memmove.
        std::memmove(db + n, db, dn * sizeof(Box));
        std::memcpy(db, sb, n * sizeof(Box));
    } else {
        std::memcpy(db + dn, sb, n * sizeof(Box));
    }
    d->data->numRects += n;
    return true;
}

void SortBoxesYX(Box* boxes, long count) {
    if (count >= 2) SortRange(boxes, count);
}

// Joins the last two bands if they touch and have the same x spans: [0,10) over y 0 to 5 and over
// 5 to 9 become one box over 0 to 9. The current band must be the last in the list. Returns the
// start of the band that the next call should treat as previous.
long RegionCoalesce(Region* region, long previousStart, long currentStart) {
    long n = currentStart - previousStart;
    if (n == 0) return currentStart;
    if (n != region->data->numRects - currentStart) return currentStart;
    Box* prev = RegionBoxes(region) + previousStart;
    Box* cur = RegionBoxes(region) + currentStart;
    if (prev->y2 != cur->y1) return currentStart;
    for (long k = 0; k < n; ++k)
        if (prev[k].x1 != cur[k].x1 || prev[k].x2 != cur[k].x2) return currentStart;
    int16_t y2 = cur->y2;
    for (long k = 0; k < n; ++k) prev[k].y2 = y2;
    region->data->numRects -= n;
    return previousStart;
}

bool RegionAppendNonOverlap(Region* region, const Box* first, const Box* end, int y1, int y2) {
    long n = end - first;
    if (n <= 0) return true;
    if (!EnsureRoom(region, n)) return false;
    Box* b = RegionBoxes(region) + region->data->numRects;
    for (const Box* r = first; r != end; ++r, ++b) {
        b->x1 = r->x1;
        b->x2 = r->x2;
        b->y1 = static_cast<int16_t>(y1);
        b->y2 = static_cast<int16_t>(y2);
    }
    region->data->numRects += n;
    return true;
}

// Walks both lists band by band from the top, emitting parts covered by one side as they are and
// shared parts through RegionUnionBand. For [0,10)x[0,10) and [5,20)x[5,15) it writes
// [0,10)x[0,5), [0,20)x[5,10) and [5,20)x[10,15).
bool RegionOpUnion(Region* result, const Region* a, const Region* b, bool* overlap) {
    if (RegionIsBroken(a) || RegionIsBroken(b)) return RegionMarkBroken(result);
    // Copy the inputs' box pointers before touching the result, which may be one of them.
    const Box* r1 = RegionBoxesOrExtents(a);
    long n1 = RegionBoxCount(a);
    const Box* r2 = RegionBoxesOrExtents(b);
    long n2 = RegionBoxCount(b);
    const Box* r1End = r1 + n1;
    const Box* r2End = r2 + n2;
    RegionData* oldData = nullptr;
    if ((result == a && n1 > 1) || (result == b && n2 > 1)) {
        // r1 or r2 points into this block, so it is set aside and freed only after the merge. A
        // single box kept in the extents needs no such step, as the extents are written only at
        // the end.
        oldData = result->data;
        result->data = &EmptyRegionData;
    }
    if (!result->data)
        result->data = &EmptyRegionData;
    else if (result->data->size)
        result->data->numRects = 0;
    long want = std::max(n1, n2) * 2;
    bool ok = true;
    if (want > result->data->size) ok = RegionGrowBoxes(result, static_cast<uint32_t>(want));

    if (ok && n1 > 0 && n2 > 0) {
        long prevBand = 0;
        int ybot = std::min(r1->y1, r2->y1);
        int ytop;
        do {
            const Box* r1BandEnd = BandEnd(r1, r1End);
            const Box* r2BandEnd = BandEnd(r2, r2End);
            int r1y1 = r1->y1, r2y1 = r2->y1;
            if (r1y1 < r2y1) {
                // ybot is where the output has got to, so a band already partly written continues
                // from there.
                int top = std::max(r1y1, ybot), bot = std::min<int>(r1->y2, r2y1);
                if (top != bot) {
                    long cur = result->data->numRects;
                    if (!(ok = RegionAppendNonOverlap(result, r1, r1BandEnd, top, bot))) break;
                    prevBand = RegionCoalesce(result, prevBand, cur);
                }
                ytop = r2y1;
            } else if (r2y1 < r1y1) {
                int top = std::max(r2y1, ybot), bot = std::min<int>(r2->y2, r1y1);
                if (top != bot) {
                    long cur = result->data->numRects;
                    if (!(ok = RegionAppendNonOverlap(result, r2, r2BandEnd, top, bot))) break;
                    prevBand = RegionCoalesce(result, prevBand, cur);
                }
                ytop = r1y1;
            } else {
                ytop = r1y1;
            }
            ybot = std::min(r1->y2, r2->y2);
            // ytop is the lower of the two tops and ybot the higher of the two bottoms, so this
            // holds only where the bands share some rows.
            if (ybot > ytop) {
                long cur = result->data->numRects;
                if (!(ok = RegionUnionBand(result, r1, r1BandEnd, r2, r2BandEnd, ytop, ybot, overlap))) break;
                prevBand = RegionCoalesce(result, prevBand, cur);
            }
            // A band is passed only once its bottom is reached; the other one stays for its
            // remaining rows.
            if (r1->y2 == ybot) r1 = r1BandEnd;
            if (r2->y2 == ybot) r2 = r2BandEnd;
        } while (r1 != r1End && r2 != r2End);
        for (int side = 0; ok && side < 2; ++side) {
            const Box*& r = side == 0 ? r1 : r2;
            const Box* end = side == 0 ? r1End : r2End;
            if (r == end) continue;
            // At most one side has bands left. Its first may be partly written and may join the
            // band above; the rest are already banded and are copied unchanged.
            const Box* bandEnd = BandEnd(r, end);
            long cur = result->data->numRects;
            if (!(ok = RegionAppendNonOverlap(result, r, bandEnd, std::max<int>(r->y1, ybot), r->y2))) break;
            prevBand = RegionCoalesce(result, prevBand, cur);
            ok = AppendRuns(result, bandEnd, end);
        }
    } else if (ok) {
        // One side is empty: the union is the other side's boxes.
        ok = n1 > 0 ? AppendRuns(result, r1, r1End) : AppendRuns(result, r2, r2End);
    }
    if (oldData && oldData->size) std::free(oldData);
    if (!ok) return RegionMarkBroken(result);

    long n = result->data->numRects;
    if (n == 0) {
        RegionFreeData(result);
        result->data = &EmptyRegionData;
    } else if (n == 1) {
        // With several boxes the extents are not computed here: the caller must set them, as
        // RegionNormalize does after each union.
        result->extents = RegionBoxes(result)[0];
        RegionFreeData(result);
        result->data = nullptr;
    } else {
        ShrinkToCount(result);
    }
    return true;
}

// Sorts the boxes, deals them out to partial regions that are each kept banded, then unites those
// in pairs. Valid extents mean the list is already in order and at most gets trimmed.
bool RegionNormalize(Region* region, bool* overlap) {
    *overlap = false;
    if (!region->data) return true;
    long numRects = region->data->numRects;
    if (numRects == 0) return !RegionIsBroken(region);
    if (region->extents.x1 < region->extents.x2) {
        if (numRects == 1) {
            RegionFreeData(region);
            region->data = nullptr;
        } else {
            ShrinkToCount(region);
        }
        return true;
    }
    SortBoxesYX(RegionBoxes(region), numRects);

    struct Record {
        Region reg;
        long prevBand;
        long curBand;
    };
    long capacity = 4, records = 1;
    auto* ri = static_cast<Record*>(std::malloc(capacity * sizeof(Record)));
    if (!ri) return RegionMarkBroken(region);
    ri[0].prevBand = ri[0].curBand = 0;
    ri[0].reg = *region;
    // Record 0 owns the original block; boxes are read ahead of where it writes, so it never
    // needs to grow while the block is being read.
    const Box* box = RegionBoxes(&ri[0].reg);
    ri[0].reg.extents = *box;
    ri[0].reg.data->numRects = 1;
    region->extents = EmptyBox;
    // The block now belongs to record 0, so the region must not point to it as well.
    region->data = &EmptyRegionData;
    bool ok = true;

    for (long i = numRects; ok && --i > 0;) {
        ++box;
        // Copied first, because record 0 may write to this very place in the block.
        const Box b = *box;
        bool placed = false;
        for (long j = 0; j < records && !placed; ++j) {
            Record& rec = ri[j];
            Region* reg = &rec.reg;
            Box* last = RegionBoxes(reg) + reg->data->numRects - 1;
            // A box joins the first record whose last band it extends or follows. After
            // (0,0,10,10), the box (20,0,30,5) does neither, since its rows overlap with a
            // different bottom, and starts a new record.
            if (b.y1 == last->y1 && b.y2 == last->y2) {
                if (b.x1 <= last->x2) {
                    if (b.x1 < last->x2) *overlap = true;
                    if (b.x2 > last->x2) last->x2 = b.x2;
                } else {
                    ok = AddBox(reg, b.x1, b.y1, b.x2, b.y2);
                }
                placed = true;
            } else if (b.y1 >= last->y2) {
                // The last box of a band reaches furthest right, so the extents are brought up to
                // date once the band is complete, which is also when it can be coalesced.
                if (reg->extents.x2 < last->x2) reg->extents.x2 = last->x2;
                if (reg->extents.x1 > b.x1) reg->extents.x1 = b.x1;
                rec.prevBand = RegionCoalesce(reg, rec.prevBand, rec.curBand);
                rec.curBand = reg->data->numRects;
                ok = AddBox(reg, b.x1, b.y1, b.x2, b.y2);
                placed = true;
            }
        }
        if (placed || !ok) continue;
        if (records == capacity) {
            auto* grown = static_cast<Record*>(std::realloc(ri, 2 * capacity * sizeof(Record)));
            if (!grown) {
                ok = false;
                break;
            }
            // Moving the records leaves box valid, since it points into the block of boxes and not
            // into this array.
            ri = grown;
            capacity *= 2;
        }
        Record& rec = ri[records++];
        rec.prevBand = rec.curBand = 0;
        rec.reg.extents = b;
        rec.reg.data = nullptr;
        // Moves the box from the extents into a block, with room for a rough share of the
        // remaining boxes per record.
        ok = RegionGrowBoxes(&rec.reg, static_cast<uint32_t>((i + records) / records));
    }

    for (long j = 0; ok && j < records; ++j) {
        Region* reg = &ri[j].reg;
        if (RegionIsBroken(reg)) {
            ok = false;
            break;
        }
        // The closing band of each record has not had the extents update and coalescing that a
        // following band would have triggered.
        Box* last = RegionBoxes(reg) + reg->data->numRects - 1;
        reg->extents.y2 = last->y2;
        if (reg->extents.x2 < last->x2) reg->extents.x2 = last->x2;
        RegionCoalesce(reg, ri[j].prevBand, ri[j].curBand);
        if (reg->data->numRects == 1) {
            RegionFreeData(reg);
            reg->data = nullptr;
        }
    }
    if (!ok) {
        for (long j = 0; j < records; ++j) RegionFreeData(&ri[j].reg);
        std::free(ri);
        return RegionMarkBroken(region);
    }

    bool result = true;
    // Halves the records each round, with an odd one waiting at the front: 5 become 3, then 2,
    // then 1.
    while (records > 1) {
        long half = records / 2;
        long odd = records & 1;
        for (long j = odd; j < half + odd; ++j) {
            Region* reg = &ri[j].reg;
            Region* hreg = &ri[j + half].reg;
            if (!RegionOpUnion(reg, reg, hreg, overlap)) result = false;
            if (!RegionIsBroken(reg)) {
                reg->extents.x1 = std::min(reg->extents.x1, hreg->extents.x1);
                reg->extents.y1 = std::min(reg->extents.y1, hreg->extents.y1);
                reg->extents.x2 = std::max(reg->extents.x2, hreg->extents.x2);
                reg->extents.y2 = std::max(reg->extents.y2, hreg->extents.y2);
            }
            RegionFreeData(hreg);
            hreg->data = &EmptyRegionData;
        }
        records -= half;
    }
    *region = ri[0].reg;
    std::free(ri);
    return result;
}

// The caller owns the result and must test it for the broken state. Rectangles without area are
// dropped, and any ordering other than YXBanded leads to a full sort.
Region* RegionFromRectangles(uint32_t count, const XRectangle* rects, int ordering) {
    Region* r = RegionAlloc(nullptr, 0);
    if (r == &BrokenRegion || count == 0) return r;
    auto toBox = [](const XRectangle& x, Box& b) {
        b.x1 = x.x;
        b.y1 = x.y;
        // Computed in int and clamped to the 16-bit range: x 32000 with width 1000 ends at 32767
        // instead of wrapping.
        b.x2 = static_cast<int16_t>(std::min(int(x.x) + int(x.width), 32767));
        b.y2 = static_cast<int16_t>(std::min(int(x.y) + int(x.height), 32767));
        return b.x1 < b.x2 && b.y1 < b.y2;
    };
    if (count == 1) {
        Box b;
        if (toBox(rects[0], b)) {
            r->extents = b;
            r->data = nullptr;
        }
        return r;
    }
    RegionData* d = AllocData(count);
    if (!d) {
        RegionMarkBroken(r);
        return r;
    }
    Box* boxes = reinterpret_cast<Box*>(d + 1);
    long kept = 0;
    // An empty rectangle leaves kept unchanged, so the next one overwrites its place.
    for (uint32_t i = 0; i < count; ++i)
        if (toBox(rects[i], boxes[kept])) ++kept;
    if (kept == 0) {
        std::free(d);
        return r;
    }
    d->numRects = kept;
    r->data = d;
    // Rectangles announced as banded are checked: a list that is not is normalised instead.
    if (ordering == YXBanded && AreBanded(boxes, kept)) {
        int16_t x1 = boxes[0].x1, x2 = boxes[0].x2;
        for (long i = 1; i < kept; ++i) {
            x1 = std::min(x1, boxes[i].x1);
            x2 = std::max(x2, boxes[i].x2);
        }
        // Bands run downwards, so the first and last boxes give the y limits; only x needs the
        // scan.
        r->extents = Box{x1, boxes[0].y1, x2, boxes[kept - 1].y2};
        if (kept == 1) {
            std::free(d);
            r->data = nullptr;
        }
    } else {
        r->extents = Box{0, 0, 0, 0};
        bool overlap;
        RegionNormalize(r, &overlap);
    }
    return r;
}

// Reads boxes of four little-endian signed 16-bit values, so bytes ff ff mean -1. Trailing bytes
// short of a whole box are ignored, and fewer than 8 bytes return null rather than an empty
// region.
Region* RegionFromBoxList(const uint8_t* bytes, uint32_t length) {
    uint32_t n = length / 8;
    if (n == 0) return nullptr;
    auto readBox = [&](uint32_t i) {
        Box b;
        const uint8_t* p = bytes + 8 * i;
        b.x1 = int16_t(p[0] | p[1] << 8);
        b.y1 = int16_t(p[2] | p[3] << 8);
        b.x2 = int16_t(p[4] | p[5] << 8);
        b.y2 = int16_t(p[6] | p[7] << 8);
        return b;
    };
    if (n == 1) {
        Box b = readBox(0);
        if (b.x1 >= b.x2 || b.y1 >= b.y2) return RegionAlloc(nullptr, 0);
        return RegionAlloc(&b, 0);
    }
    Region* r = RegionAlloc(nullptr, n);
    // Without a block of full capacity the loop below would write into the shared one.
    if (RegionIsBroken(r) || r->data->size < long(n)) return r;
    long kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
        Box b = readBox(i);
        if (b.x1 < b.x2 && b.y1 < b.y2) RegionBoxes(r)[kept++] = b;
    }
    r->data->numRects = kept;
    r->extents = EmptyBox;  // unsorted: normalise whatever order the boxes came in
    bool overlap;
    RegionNormalize(r, &overlap);
    return r;
}

}  // namespace kvlc::xserver
