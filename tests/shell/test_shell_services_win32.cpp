// The shell's services under Wine: ICMP echoes of the ping thread, the ping thread itself and
// the refusal of addresses that are not web addresses.
#define NOMINMAX
#include <windows.h>
#include <tlhelp32.h>

#include <catch2/catch.hpp>

#include <cmath>
#include <mutex>

#include "../foundation/LogCapture.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Statistics.h"
#include "shell/PingThread.h"

namespace {

int ProcessThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    int n = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        n += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return n;
}

double CurrentValue(const char* name) {
    std::unique_lock<std::shared_mutex> guard(StatisticsLock());
    const CounterRecord* c = ClientStatistics().find(name);
    return c ? c->current : -1;
}

}  // namespace

TEST_CASE("an echo round gives the round trip or NaN", "[ping]") {
    struct Case {
        const char* address;
        bool answers;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"::1", false},          // Wine 8 has no ICMPv6 echo (its Icmp6CreateFile is a stub)
        {"198.51.100.1", false},  // TEST-NET-2: no host answers
    };
    for (const Case& c : cases) {
        INFO(c.address);
        const PingTarget target = ResolvePingTarget(c.address);
        REQUIRE(target.families != 0);
        PingEcho echo(target);
        REQUIRE(echo.ready());
        const ULONGLONG start = GetTickCount64();
        const double rtt = echo.round();
        const ULONGLONG spent = GetTickCount64() - start;
        if (c.answers) {
            CHECK(rtt >= 0);
            CHECK(rtt < 1000);
        } else {
            CHECK(std::isnan(rtt));
        }
        CHECK(spent < 1500);  // at most the time-out
    }
}

TEST_CASE("the ping thread starts once and stores the round trip every second", "[ping]") {
    PingGraphOn = false;
    CHECK(startPingThread("127.0.0.1").families == 0);  // switched off: nothing resolved or started
    CHECK(CurrentValue("icmprtt") == -1);
    PingGraphOn = true;
    CHECK(startPingThread("").families == 0);
    const int before = ProcessThreads();
    const PingTarget target = startPingThread("127.0.0.1");
    CHECK(target.families == 1);
    Sleep(300);
    CHECK(ProcessThreads() == before + 1);
    startPingThread("::1");  // started before: nothing changes
    Sleep(300);
    CHECK(ProcessThreads() == before + 1);
    double rtt = NAN;
    for (int i = 0; i < 30 && !(rtt >= 0); ++i) {
        Sleep(100);
        rtt = CurrentValue("icmprtt");
    }
    CHECK(rtt >= 0);
    CHECK(rtt < 1000);
}

TEST_CASE("help topics and pages open only web addresses", "[help]") {
    LogCapture log;
    for (const char* base : {"file:///C:/windows/system32/calc.exe?", "C:\\windows\\notepad.exe ", "javascript:x?"}) {
        INFO(base);
        SetHelpBaseUrl(base);
        LogCapture::Clear();
        CHECK_FALSE(OpenHelpTopic("client-home-page"));
        CHECK(log.contains("not http or https"));
        CHECK_FALSE((log.contains("calc") || log.contains("notepad") || log.contains("javascript")));
    }
    CHECK_FALSE(OpenWebAddress("\\\\host\\share\\x.exe"));
    CHECK_FALSE(OpenWebAddress(""));
    SetHelpBaseUrl("");
}
