/*
 * Checks the region code against pixman as a reference and against small cases with known results.
 * The first two tests build the same area twice, once with the functions under test and once with
 * pixman's union, and compare; the rest pin allocation, growth, appending, normalising and
 * sorting. Both sides use one region type, so pixman can read regions built here, but ownership
 * differs: what RegionAlloc or RegionFromRectangles returns goes back through RegionFree, and what
 * PixmanUnionOf returns goes back through FreePixman.
 */
#include "xserver/Region.h"

#include <catch2/catch.hpp>

#include <random>
#include <vector>

using namespace kvlc::xserver;

namespace {

// Adds the rectangles one at a time, so pixman does all the merging and none of the code under
// test takes part in the reference result.
Region* PixmanUnionOf(const std::vector<XRectangle>& rects) {
    auto* r = new Region;
    pixman_region_init(r);
    for (const auto& x : rects) {
        // The sums are made in int because a far edge can pass the 16-bit range: 32000 + 1000 is
        // 33000 and is cut to 32767. A rectangle left without width or height by this is skipped.
        int x2 = std::min(int(x.x) + int(x.width), 32767), y2 = std::min(int(x.y) + int(x.height), 32767);
        if (x.x >= x2 || x.y >= y2) continue;
        pixman_region_union_rect(r, r, x.x, x.y, x2 - x.x, y2 - x.y);
    }
    return r;
}

// pixman's own check accepts only its own empty marker; ours is equivalent.
bool Valid(Region* r) {
    // An empty region must have extents with neither width nor height. Going by the count alone
    // lets it keep a data block of its own.
    if (r->data && r->data->numRects == 0) return r->extents.x1 == r->extents.x2 && r->extents.y1 == r->extents.y2;
    return pixman_region_selfcheck(r);
}

void FreePixman(Region* r) {
    pixman_region_fini(r);
    delete r;
}

// The single box lives in the extents, so a region from here starts with a null data pointer.
Region* BoxRegion(int x1, int y1, int x2, int y2) {
    Box b{int16_t(x1), int16_t(y1), int16_t(x2), int16_t(y2)};
    return RegionAlloc(&b, 0);
}

}  // namespace

TEST_CASE("Random rectangle lists normalise to the same region as pixman's union", "[region]") {
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        // Gives 2 to 21 rectangles in the first 300 rounds and 2 to 301 after that.
        int n = 2 + rng() % (round < 300 ? 20 : 300);
        // With span 16 the corners fall in -20 to -5 and the sizes in 0 to 7; with 200 they fall
        // in -20 to 179 and 0 to 99. A size of 0 mixes in empty rectangles.
        int span = round % 3 == 0 ? 16 : 200;  // small spans make many touching and overlapping boxes
        std::vector<XRectangle> rects;
        for (int i = 0; i < n; ++i)
            rects.push_back({int16_t(rng() % span - 20), int16_t(rng() % span - 20), uint16_t(rng() % (span / 2)),
                             uint16_t(rng() % (span / 2))});
        Region* ours = RegionFromRectangles(uint32_t(rects.size()), rects.data(), 0);
        Region* ref = PixmanUnionOf(rects);
        INFO("round " << round);
        // Asked before Valid, because a broken region also reads as empty.
        REQUIRE_FALSE(RegionIsBroken(ours));
        REQUIRE(Valid(ours));
        REQUIRE(pixman_region_equal(ours, ref));
        RegionFree(ours);
        FreePixman(ref);
    }
}

TEST_CASE("Appending regions and normalising once gives their union", "[region]") {
    std::mt19937 rng(11);
    for (int round = 0; round < 100; ++round) {
        Region* acc = RegionAlloc(nullptr, 0);
        Region* ref = new Region;
        pixman_region_init(ref);
        for (int k = 0; k < 6; ++k) {
            std::vector<XRectangle> rects;
            for (int i = 0, n = 1 + rng() % 5; i < n; ++i)
                rects.push_back(
                    {int16_t(rng() % 100), int16_t(rng() % 100), uint16_t(1 + rng() % 40), uint16_t(1 + rng() % 40)});
            Region* part = RegionFromRectangles(uint32_t(rects.size()), rects.data(), 0);
            // Only gathers boxes, so acc need not be a proper region until RegionNormalize runs
            // after the loop. Since part is freed below, acc must hold its own copies by then.
            REQUIRE(RegionAppendBoxes(acc, part));
            pixman_region_union(ref, ref, part);
            RegionFree(part);
        }
        bool overlap;
        REQUIRE(RegionNormalize(acc, &overlap));
        REQUIRE(Valid(acc));
        REQUIRE(pixman_region_equal(acc, ref));
        RegionFree(acc);
        FreePixman(ref);
    }
}

TEST_CASE("Region allocation and the shared markers", "[region]") {
    SECTION("without box and n = 1 the data is the shared empty data") {
        Region* r = RegionAlloc(nullptr, 1);
        CHECK(r->data == &EmptyRegionData);
        CHECK_FALSE(RegionNotEmpty(r));
        RegionFree(r);
        // The free has to leave this block alone, as it is shared between empty regions.
        CHECK(EmptyRegionData.size == 0);
    }
    SECTION("with n > 1 a data block of that capacity is made") {
        Region* r = RegionAlloc(nullptr, 10);
        REQUIRE(r->data != &EmptyRegionData);
        CHECK(r->data->size == 10);
        CHECK(r->data->numRects == 0);
        RegionFree(r);
    }
    SECTION("freeing the broken region does nothing") {
        RegionFree(&BrokenRegion);
        CHECK(BrokenRegion.data == &BrokenRegionData);
        CHECK(RegionIsBroken(&BrokenRegion));
    }
    SECTION("marking broken frees the boxes and reads as empty") {
        Region* r = RegionAlloc(nullptr, 10);
        CHECK_FALSE(RegionMarkBroken(r));
        CHECK(RegionIsBroken(r));
        CHECK_FALSE(RegionNotEmpty(r));
        // Marking gives up the boxes only; the region object still has to be freed by its owner.
        RegionFree(r);
    }
    SECTION("an impossible capacity breaks the region without allocating") {
        Region* r = BoxRegion(0, 0, 4, 4);
        CHECK_FALSE(RegionGrowBoxes(r, MaxRegionBoxes));
        CHECK(RegionIsBroken(r));
        RegionFree(r);
    }
}

TEST_CASE("Growing one box at a time doubles up to 0x20000 boxes, then grows by 0x20000", "[region]") {
    Region* r = BoxRegion(0, 0, 1, 1);
    std::vector<long> capacities;
    long count = 1;
    while (count < 0x60000) {
        if (!r->data || r->data->numRects == r->data->size) {
            REQUIRE(RegionGrowBoxes(r, 1));
            capacities.push_back(r->data->size);
        }
        // Only the count moves. The boxes are never written, since the test looks at nothing but
        // capacities.
        r->data->numRects = ++count;
    }
    // The capacities run 2, 4, 8 and so on to 0x20000, which is 2 << 16 and the 17th entry. Two
    // steps of 0x20000 then reach 0x40000 and 0x60000, where the loop ends.
    REQUIRE(capacities.size() == 19);
    for (int i = 0; i < 17; ++i) CHECK(capacities[i] == (2L << i));
    CHECK(capacities[17] == 0x40000);
    CHECK(capacities[18] == 0x60000);
    // The counted boxes hold no real coordinates, so the count is cleared before the region is
    // freed.
    r->data->numRects = 0;
    RegionFree(r);
}

TEST_CASE("Appending boxes", "[region]") {
    SECTION("a one-box region appended to an empty one is taken without allocation") {
        Region* d = RegionAlloc(nullptr, 0);
        Region* s = BoxRegion(1, 2, 3, 4);
        REQUIRE(RegionAppendBoxes(d, s));
        CHECK(d->data == nullptr);
        CHECK(d->extents.x1 == 1);
        CHECK(d->extents.y2 == 4);
        RegionFree(d);
        RegionFree(s);
    }
    SECTION("a broken source breaks the destination") {
        Region* d = BoxRegion(0, 0, 2, 2);
        CHECK_FALSE(RegionAppendBoxes(d, &BrokenRegion));
        CHECK(RegionIsBroken(d));
        RegionFree(d);
    }
    SECTION("a later band is appended in order and keeps the extents valid") {
        Region* d = BoxRegion(0, 0, 10, 10);
        Region* s = BoxRegion(5, 20, 30, 25);
        REQUIRE(RegionAppendBoxes(d, s));
        CHECK(d->extents.x1 == 0);
        CHECK(d->extents.x2 == 30);
        CHECK(d->extents.y2 == 25);
        // Two boxes no longer fit in the extents, so d has a data block now although it began
        // without one.
        CHECK(d->data->numRects == 2);
        bool overlap;
        REQUIRE(RegionNormalize(d, &overlap));
        CHECK(Valid(d));
        RegionFree(d);
        RegionFree(s);
    }
    SECTION("a region above is put in front") {
        Region* d = BoxRegion(0, 20, 10, 30);
        Region* s = BoxRegion(0, 0, 5, 5);
        REQUIRE(RegionAppendBoxes(d, s));
        CHECK(d->extents.y1 == 0);
        // The box that was there first has moved to index 1, which keeps the list in y order
        // without normalising.
        CHECK(RegionBoxes(d)[0].y1 == 0);
        CHECK(RegionBoxes(d)[1].y1 == 20);
        RegionFree(d);
        RegionFree(s);
    }
    SECTION("interleaving boxes mark the extents unsorted; normalising reports the overlap") {
        Region* d = BoxRegion(0, 0, 10, 10);
        Region* s = BoxRegion(5, 5, 15, 15);
        REQUIRE(RegionAppendBoxes(d, s));
        // Equal left and right edges are the unsorted mark, so these extents are no bounding box
        // until RegionNormalize has run.
        CHECK(d->extents.x2 == d->extents.x1);
        bool overlap = false;
        REQUIRE(RegionNormalize(d, &overlap));
        CHECK(overlap);
        CHECK(Valid(d));
        RegionFree(d);
        RegionFree(s);
    }
}

TEST_CASE("Normalising small lists", "[region]") {
    struct Case {
        const char* name;
        std::vector<XRectangle> rects;
        long boxes;
        bool overlap;
    };
    // Each list is out of order on purpose. In the first, 0 to 10 and 10 to 20 share only an edge,
    // which is not overlap; in the second, 0 to 10 and 5 to 15 share 5 to 10, so the flag is set
    // and one box 0 to 15 remains.
    const Case cases[] = {
        {"touching boxes merge without overlap", {{10, 0, 10, 5}, {0, 0, 10, 5}}, 1, false},
        {"overlapping boxes merge with overlap", {{5, 0, 10, 5}, {0, 0, 10, 5}}, 1, true},
        {"boxes stacked exactly become one", {{0, 5, 10, 5}, {0, 0, 10, 5}}, 1, false},
        {"separate boxes stay apart", {{20, 0, 5, 5}, {0, 0, 5, 5}}, 2, false},
    };
    for (const auto& c : cases) {
        DYNAMIC_SECTION(c.name) {
            Region* r = RegionFromRectangles(uint32_t(c.rects.size()), c.rects.data(), 0);
            CHECK(RegionBoxCount(r) == c.boxes);
            // Re-run normalisation on the raw boxes to observe the overlap flag.
            Region* raw = RegionAlloc(nullptr, 8);
            for (const auto& x : c.rects) {
                Box b{x.x, x.y, int16_t(x.x + x.width), int16_t(x.y + x.height)};
                RegionBoxes(raw)[raw->data->numRects++] = b;
            }
            // Marks the boxes as unsorted, so that RegionNormalize sorts and merges them instead
            // of taking the list as banded.
            raw->extents = EmptyBox;
            // Starting from the opposite of the expected value means the check passes only if
            // RegionNormalize really writes the flag.
            bool overlap = !c.overlap;
            REQUIRE(RegionNormalize(raw, &overlap));
            CHECK(overlap == c.overlap);
            CHECK(RegionBoxCount(raw) == c.boxes);
            RegionFree(raw);
            RegionFree(r);
        }
    }
}

TEST_CASE("Normalising an already banded region only trims its capacity", "[region]") {
    struct Case {
        long capacity, count, expected;
    };
    // 600 of 1000 is over half, so the block stays; 400 of 1000 is under half and shrinks to 400;
    // 10 of 50 is under half too, but so small a block is left alone.
    for (Case c : {Case{1000, 600, 1000}, Case{1000, 400, 400}, Case{50, 10, 50}}) {
        Region* r = RegionAlloc(nullptr, uint32_t(c.capacity));
        // Boxes one row high with a one-row gap, 0-1, 2-3, 4-5, can't merge, so the count stays.
        // The last bottom is 2 * count - 1, as the extents below say.
        for (long i = 0; i < c.count; ++i) RegionBoxes(r)[i] = Box{0, int16_t(2 * i), 1, int16_t(2 * i + 1)};
        r->data->numRects = c.count;
        r->extents = Box{0, 0, 1, int16_t(2 * c.count - 1)};
        bool overlap;
        REQUIRE(RegionNormalize(r, &overlap));
        CHECK(r->data->size == c.expected);
        RegionFree(r);
    }
}

TEST_CASE("Regions from X rectangles", "[region]") {
    SECTION("right edges are clamped to 32767") {
        XRectangle r{32000, 0, 1000, 10};
        Region* reg = RegionFromRectangles(1, &r, 0);
        CHECK(reg->extents.x2 == 32767);
        RegionFree(reg);
    }
    SECTION("empty rectangles are dropped; only empty ones give the empty region") {
        // The third one has a width, but its right edge is clamped to 32767, which is also its
        // left edge, so nothing remains.
        XRectangle rs[] = {{0, 0, 0, 10}, {5, 5, 10, 0}, {32767, 0, 3, 3}};
        Region* reg = RegionFromRectangles(3, rs, 0);
        CHECK_FALSE(RegionNotEmpty(reg));
        CHECK_FALSE(RegionIsBroken(reg));
        RegionFree(reg);
    }
    SECTION("a banded list is taken as it stands") {
        XRectangle rs[] = {{0, 0, 5, 5}, {10, 0, 5, 5}, {0, 5, 20, 5}};
        Region* reg = RegionFromRectangles(3, rs, YXBanded);
        CHECK(reg->data->numRects == 3);
        CHECK(reg->extents.x2 == 20);
        CHECK(reg->extents.y2 == 10);
        CHECK(Valid(reg));
        RegionFree(reg);
    }
    SECTION("a list announced as banded that is not gets normalised") {
        // The flag is a claim that gets checked: the second box starts above the first. The other
        // two lie inside it, so the union is the single box 0,0 to 8,20.
        XRectangle rs[] = {{0, 10, 5, 5}, {0, 0, 8, 20}, {2, 2, 3, 3}};
        Region* reg = RegionFromRectangles(3, rs, YXBanded);
        CHECK(Valid(reg));
        Region* ref = PixmanUnionOf({rs[0], rs[1], rs[2]});
        CHECK(pixman_region_equal(reg, ref));
        FreePixman(ref);
        RegionFree(reg);
    }
    SECTION("no rectangles give an empty region") {
        Region* reg = RegionFromRectangles(0, nullptr, 0);
        CHECK_FALSE(RegionNotEmpty(reg));
        RegionFree(reg);
    }
}

TEST_CASE("Sorting boxes by y then x", "[region]") {
    std::mt19937 rng(3);
    for (int n : {2, 3, 17, 500}) {
        std::vector<Box> b(n);
        // With only ten values for y, ties are common and the order by x gets tested as well.
        for (auto& x : b) x = Box{int16_t(rng() % 50), int16_t(rng() % 10), 0, 0};
        SortBoxesYX(b.data(), n);
        for (int i = 1; i < n; ++i)
            CHECK((b[i - 1].y1 < b[i].y1 || (b[i - 1].y1 == b[i].y1 && b[i - 1].x1 <= b[i].x1)));
    }
    // Already sorted and reversed input keeps the recursion shallow.
    std::vector<Box> big(30000);
    // The y values run from 30000 down to 1, all within 16 bits, so the input is exactly reversed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = Box{0, int16_t(big.size() - i), 1, 1};
    SortBoxesYX(big.data(), long(big.size()));
    CHECK(big.front().y1 == 1);
}
