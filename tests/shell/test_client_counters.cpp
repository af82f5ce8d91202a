// The client counters' setting rules, the socket buffer read and the system sampler's arithmetic.
#include <catch2/catch.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/util/SettingsStore.h"
#include "shell/ClientCounters.h"
#include "shell/SystemSampler.h"

TEST_CASE("the settings choose the system measurements", "[counters]") {
    struct Case {
        const char* settings;
        bool sampler;
        int32_t flags;
    };
    // With CollectPerfStats absent, either panel setting left on gives 7, and both at 0 give no
    // sampling. An explicit 0 stops sampling even though the panel settings are at their defaults,
    // and 255 is cut to 7. With both panels off, a nonzero value still asks for the sampler but
    // the flags come back as 0.
    const Case cases[] = {
        {"{}", true, 7},
        {R"({"PerformancePanelShowInMenu": 0})", true, 7},
        {R"({"PerformancePanelShowInMenu": 0, "PerformancePanelShowInTray": 0})", false, 0},
        {R"({"PerformancePanelShowInMenu": 0, "PerformancePanelShowInTray": 0, "CollectPerfStats": 7})", true, 0},
        {R"({"CollectPerfStats": 0})", false, 0},
        {R"({"CollectPerfStats": 3})", true, 3},
        {R"({"CollectPerfStats": 255})", true, 7},
    };
    for (const Case& c : cases) {
        INFO(c.settings);
        REQUIRE(SettingsStoreReplaceJson(c.settings, strlen(c.settings)));
        // Starts as the opposite of the expected value, so the check fails if the call leaves it
        // unwritten.
        bool sampler = !c.sampler;
        CHECK(ClientSamplingRequest(&sampler) == c.flags);
        CHECK(sampler == c.sampler);
    }
    // The settings store is shared by the whole process, so later test cases must not see the last
    // row.
    SettingsResetForTest();
}

TEST_CASE("socket buffer sizes read as 0 when they cannot be read", "[counters]") {
    int pair[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    // Starting from -1 shows that the call wrote both results.
    int32_t receive = -1, send = -1;
    ReadSocketBufferSizes(pair[0], &receive, &send);
    CHECK(receive > 0);
    CHECK(send > 0);
    close(pair[0]);
    close(pair[1]);
    // Nothing may open a descriptor between the close and this call, or the same number could be
    // valid again.
    ReadSocketBufferSizes(pair[0], &receive, &send);  // closed
    CHECK(receive == 0);
    CHECK(send == 0);
    // The previous call left zeros, which would hide a call that writes nothing.
    receive = send = -1;
    ReadSocketBufferSizes(-1, &receive, &send);
    CHECK(receive == 0);
    CHECK(send == 0);
}

TEST_CASE("system sampler figures", "[counters]") {
    // 100-ns units used per elapsed second give percent of one processor.
    CHECK(CpuPercentOfInterval(1e7, 10000000, 10000000) == Approx(100));
    // 2.5e6 units are 0.25 s of processor time; 5000000 ticks at 10000000 per second are 0.5 s,
    // hence 50 percent.
    CHECK(CpuPercentOfInterval(2.5e6, 5000000, 10000000) == Approx(50));
    CHECK(CpuPercentOfInterval(1e7, 0, 10000000) == 0);  // no counter tick passed
    // 8 MiB less 2 MiB is 6 MiB, or 6144 KiB.
    CHECK(MemoryInUseKiB(8 << 20, 2 << 20) == 6 << 10);
    // A second figure above the first gives 0 instead of wrapping round.
    CHECK(MemoryInUseKiB(1024, 4096) == 0);
    CHECK(GpuMemoryPercent(512, 2048) == Approx(25));
    CHECK(std::isnan(GpuMemoryPercent(512, 0)));
    CHECK(GpuCounterPath(0, 0, 0x1A2B) ==
          "\\GPU Engine(*luid_0x00000000_0x00001A2B*_engtype_3D)\\Utilization Percentage");
    // The last argument is signed, and -1 prints as its 32-bit pattern, FFFFFFFF.
    CHECK(GpuCounterPath(1, 1, -1) ==
          "\\GPU Engine(*luid_0x00000001_0xFFFFFFFF*_engtype_VideoEncode)\\Utilization Percentage");
    CHECK(GpuCounterPath(2, 0xABCDEF01, 2) == "\\GPU Local Adapter Memory(luid_0xABCDEF01_0x00000002*)\\Local Usage");
    CHECK(IsProcessorInstance(u"0"));
    CHECK(IsProcessorInstance(u"7"));
    CHECK_FALSE(IsProcessorInstance(u"_Total"));
    CHECK_FALSE(IsProcessorInstance(u""));
}

TEST_CASE("processor instances leave out the total", "[counters]") {
    // As the performance-counter interface lists them: each name ends with a zero, the list with
    // an empty name.
    std::u16string eight = u"0|1|2|3|_Total|4|5|6|7||";
    // Zeros written directly in the literal would end the string at the first name, so bars stand
    // in for them until here.
    for (char16_t& c : eight)
        if (c == u'|') c = 0;
    const std::vector<std::u16string> kept = ProcessorInstances(eight.c_str());
    REQUIRE(kept.size() == 8);
    // The total sits between 3 and 4, so this also shows that reading goes on past it and keeps
    // the order.
    for (size_t i = 0; i < kept.size(); ++i) CHECK(kept[i] == std::u16string(1, char16_t(u'0' + i)));
    CHECK(ProcessorInstances(u"").empty());
    CHECK(ProcessorInstances(nullptr).empty());
}
