/*
 * Drives the profiling counters with hand-set times and checks the text they report. A sample is a
 * start and a stop on a counter. When a stop falls past the counter's period, a statistics line
 * goes into a pending report, and a flush hands that report to the log sink, where LogCapture
 * picks it up. The switches are global and are set before ProfileInit makes the counters. Times
 * are in microseconds, either passed in or taken from the fake clock.
 */
#include <catch2/catch.hpp>

#include <regex>
#include <string>

#include "LogCapture.h"
#include "foundation/util/Profile.h"

namespace {
uint64_t g_now = 0;
uint64_t FakeClock() { return g_now; }

// Resets at both ends because switches, counters and the clock are global; the destructor also
// takes FakeClock out again for later tests.
struct ProfileFixture {
    ProfileFixture() {
        ProfileResetForTest();
        SetMicrosecondClock(&FakeClock);
        g_now = 1000000;
    }
    ~ProfileFixture() {
        ProfileResetForTest();
        SetMicrosecondClock(nullptr);
    }
};

// A histogram has 14 bins, so one glyph plus 13 underscores describes samples that all fall into
// the first bin.
std::string Bars(const char* first, int emptyAfter) {
    std::string s = first;
    for (int i = 0; i < emptyAfter; ++i) s += "_";
    return s;
}
}  // namespace

TEST_CASE("profiling off: no counters, start does nothing") {
    ProfileFixture fx;
    ProfileInit();
    CHECK(ProfileGet(PROFILE_RefreshFPS) == nullptr);
    // The null counter from ProfileGet can be passed straight on: start and stop return 0 for it.
    CHECK(ProfileStart(ProfileGet(PROFILE_RefreshFPS)) == 0);
    CHECK(ProfileStop(nullptr, 5) == 0);
}

TEST_CASE("the statistics line with an injected clock") {
    ProfileFixture fx;
    LogCapture cap;
    ProfileEnabled = 1;
    ProfileIntervalSec = 1;
    ProfileInit();
    ProfileCounter* c = ProfileGet(PROFILE_RefreshTime);
    REQUIRE(c);
    CHECK(std::string(reinterpret_cast<char*>(c->name->data)) == "RefreshTime");
    CHECK(c->period == 1000);
    CHECK(ProfileGet(PROFILE_VideoDecodeYUV2RGB) != nullptr);

    // 100 samples of 2000 µs, 10.1 ms apart: the 1 s period ends with the last one.
    for (int i = 0; i < 100; ++i) {
        // Starts run from 1010000 to 2009900. The next to last stop, at 2001800, is 0.9918 s after
        // the first start and the last, at 2011900, is 1.0019 s after it, so just one line is
        // reported.
        g_now = 1000000 + uint64_t(i) * 10100 + 10000;
        REQUIRE(ProfileStart(c) == 1);
        g_now += 2000;
        CHECK(ProfileStop(c, GetMicroseconds()) == 1);
    }
    ProfileFlush();
    auto lines = cap.lines();
    REQUIRE(lines.size() == 1);
    const std::string& report = lines[0];
    CHECK(report.rfind("\n -- profile data start --\n\n", 0) == 0);
    CHECK(report.find("profile RefreshTime         : ") != std::string::npos);
    std::string line = report.substr(report.find("profile RefreshTime"));
    line = line.substr(0, line.find('\n') + 1);
    // rate = 100 samples / 1.0019 s
    CHECK(line ==
          "profile RefreshTime         :   99.81 / sec,   100 samples,    2.00ms min,    2.00ms avg,    2.00ms max,  "
          "500.00 max/sec " +
              Bars("\xE2\x96\x87", 13) + "\n");
    CHECK(report.size() > 25);
    CHECK(report.substr(report.size() - 25) == "\n -- profile data end --\n");

    // The next report starts without the banner.
    cap.Clear();
    ProfileReportf("note %d\n", 5);
    ProfileFlush();
    CHECK(cap.lines() == std::vector<std::string>{"note 5\n\n -- profile data end --\n"});
}

TEST_CASE("histogram levels, overflow and sizes") {
    ProfileFixture fx;
    LogCapture cap;
    ProfileEnabled = 1;
    ProfileIntervalSec = 1;
    ProfileInit();

    SECTION("two equal samples give level 7 in bin 0") {
        ProfileCounter* c = ProfileGet(PROFILE_FlushDraw);
        g_now = 2000000;
        ProfileStart(c);
        ProfileStop(c, 2000500);
        g_now = 3000500;
        ProfileStart(c);
        // Both samples last 500 µs. This stop comes 1.001 s after the first start, which closes
        // the 1 s period.
        ProfileStop(c, 3001000);
        ProfileFlush();
        CHECK(cap.contains(Bars("\xE2\x96\x84", 13) + "\n"));
    }
    SECTION("spread samples fill first and last bins") {
        ProfileCounter* c = ProfileGet(PROFILE_FlushDraw);
        g_now = 2000000;
        // The range of 14000 µs over 14 bins gives 1000 µs per bin, so 15000 lands in the last
        // one. Level 0 prints as an underscore, just like an empty bin. The last stop comes 1.215
        // s after the first start and ends the period.
        uint32_t durations[] = {1000, 1000, 1000, 15000};
        uint64_t t = 2000000;
        for (uint32_t d : durations) {
            ProfileStart(c, t);
            ProfileStop(c, t + d);
            t += 400000;
        }
        ProfileFlush();
        INFO(cap.lines()[0]);
        // bins: 0 gets 3 (level (42-14)/3 = 9), 13 gets 1 (level (14-14)/3 = 0)
        CHECK(cap.contains(" max/sec \xE2\x96\x85" + std::string(13, '_') + "\n"));
    }
    SECTION("a full counter keeps 4096 samples and says so") {
        ProfileCounter* c = ProfileGet(PROFILE_VideoDecode);
        uint64_t t = 2000000;
        for (int i = 0; i < 5000; ++i) {
            ProfileStart(c, t);
            ProfileStop(c, t + 10);
            t += 100;  // 5000 samples within 0.5 s
        }
        CHECK(c->sampleCount == 4096);
        // This pair stops 1.10001 s after the first start and so triggers the report; the 5000
        // samples before it end at 0.49991 s.
        ProfileStart(c, 3100000);
        ProfileStop(c, 3100010);
        ProfileFlush();
        CHECK(cap.contains(" 4096 samples"));
        CHECK(cap.contains(" !overflow\n"));
        CHECK(c->overflow == 0);  // a new period starts clean
    }
    SECTION("size counters measure values in kB") {
        ProfileCounter* c = ProfileGet(PROFILE_VideoH264SizeKB);
        g_now = 2000000;
        // For this counter the sample is the difference of the two values passed, not a time: 3000
        // gives 3.00kB and 5000 gives 5.00kB. The period still runs on the clock, so g_now has to
        // move on by 1.5 s.
        CHECK(ProfileStart(c, 0) == 1);
        ProfileStop(c, 3000);
        g_now = 3500000;
        ProfileStart(c, 0);
        ProfileStop(c, 5000);
        ProfileFlush();
        CHECK(cap.contains("    3.00kB min,    4.00kB avg,    5.00kB max"));
    }
}

TEST_CASE("interval 0 reports at every stop; the log interval flushes on its own") {
    ProfileFixture fx;
    LogCapture cap;
    ProfileEnabled = 1;
    ProfileIntervalSec = 0;
    ProfileLogIntervalSec = 2;
    ProfileInit();
    ProfileCounter* c = ProfileGet(PROFILE_RefreshFPS);
    CHECK(c->period == 0);
    ProfileStart(c, 1000000);
    ProfileStop(c, 1000100);  // reported, first flush time noted
    CHECK(cap.lines().empty());
    ProfileStart(c, 2000000);
    ProfileStop(c, 2000100);  // 1 s later: not yet
    CHECK(cap.lines().empty());
    ProfileStart(c, 3500000);
    ProfileStop(c, 3500100);  // 2.5 s after the first: flushed
    REQUIRE(cap.lines().size() == 1);
    std::string report = cap.lines()[0];
    size_t n = 0;
    // Searching on from p + 1 counts the three stored lines, one for each stop.
    for (size_t p = report.find("profile RefreshFPS"); p != std::string::npos;
         p = report.find("profile RefreshFPS", p + 1))
        ++n;
    CHECK(n == 3);
}

TEST_CASE("switched off, profiling records nothing; switched on again it goes on with its counters") {
    ProfileFixture fx;
    LogCapture cap;
    ProfileEnabled = 1;
    ProfileIntervalSec = 1;
    ProfileInit();
    ProfileCounter* c = ProfileGet(PROFILE_RefreshTime);
    REQUIRE(ProfileStart(c, 1000000) == 1);
    ProfileEnabled = 0;
    // A stop after the period's end would otherwise report it.
    CHECK(ProfileStop(c, 2500000) == 0);
    CHECK(c->sampleCount == 0);
    CHECK(ProfileStart(c, 2600000) == 0);
    ProfileReportf("not while off\n");
    ProfileInit();
    ProfileFlush();
    CHECK(cap.lines().empty());

    ProfileEnabled = 1;
    ProfileInit();  // nothing made again
    CHECK(ProfileGet(PROFILE_RefreshTime) == c);
    REQUIRE(ProfileStart(c, 2700000) == 1);
    CHECK(ProfileStop(c, 2700500) == 1);  // the period begun before still runs: it ends here
    // The period began at 1000000, so the stop above is 1.7005 s into it. Reporting empties the
    // counter, hence 0 samples here and 1 in the printed line.
    CHECK(c->sampleCount == 0);
    ProfileFlush();
    REQUIRE(cap.lines().size() == 1);
    CHECK(cap.contains("profile RefreshTime         :"));
    CHECK(cap.contains("    1 samples,"));
    CHECK(cap.lines()[0].find("not while off") == std::string::npos);
}

TEST_CASE("the trace provider is registered only when asked") {
    ProfileFixture fx;
    static int calls = 0;
    calls = 0;
    SetTraceProviderRegistrar([] {
        ++calls;
        return true;
    });
    ProfileEnabled = 1;
    ProfileInit();
    CHECK(calls == 0);
    ProfileResetForTest();
    ProfileEnabled = 1;
    ETWLogging = 1;
    ProfileInit();
    // A second init must not register the provider again, so the count stays at 1.
    ProfileInit();
    CHECK(calls == 1);
    SetTraceProviderRegistrar(nullptr);
}
