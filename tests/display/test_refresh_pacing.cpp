#include "display/RefreshPacing.h"

#include <catch2/catch.hpp>

using namespace kvlc::display;

TEST_CASE("The adaptive refresh interval is twice the frame's time in 16 ms steps, 16 to 1000 ms") {
    struct Case {
        uint32_t frameMs;
        int32_t interval;
    } cases[] = {{0, 16},     {3, 16},
                 {8, 16},     {9, 32},
                 {40, 80},    {499, 1008 > 1000 ? 1000 : 1008},
                 {600, 1000}, {0xffffffffu, 1000}};
    for (const Case& c : cases) {
        INFO(c.frameMs << " ms");
        CHECK(AdaptRefreshInterval(c.frameMs) == c.interval);
    }
}

TEST_CASE("The vertical-blank due time lands in the next period and never loops on a bad period") {
    // 10000 ticks a period, 0.001 ms a tick (10 ms periods).
    CHECK(VBlankDueMs(1000, 10000, 1000, 0, 0.001) == 10);
    CHECK(VBlankDueMs(1000, 10000, 5000, 1000, 0.001) == 5);
    // Far behind: whole periods are skipped at once.
    CHECK(VBlankDueMs(0, 10000, 10000 * 1000000LL + 2500, 0, 0.001) == 7);
    CHECK(VBlankDueMs(0, 10000, 20000, 0, 0.001) == 0);
    // Never more than 50 ms away.
    CHECK(VBlankDueMs(0, 100000000, 0, 0, 0.001) == 50);
    for (int64_t period : {0LL, -1LL, -10000LL}) CHECK(VBlankDueMs(0, period, 123456789, 0, 0.001) == -1);
}

TEST_CASE("Without vertical-blank pacing a frame waits for the rest of the interval") {
    CHECK(IntervalDueMs(1000, 990, 16, 1) == 6);
    CHECK(IntervalDueMs(1000, 984, 16, 1) == 1);
    CHECK(IntervalDueMs(1000, 900, 16, 3) == 3);
    // The millisecond clock wraps.
    CHECK(IntervalDueMs(5, 0xfffffff0u, 32, 1) == 11);
}
