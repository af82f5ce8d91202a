// The shell's services under Wine: ICMP echoes of the ping thread, the ping thread itself, the
// refusal of addresses that are not web addresses, the system sampler and the client counters'
// sampling timer; folders and the user's registry values.
#define NOMINMAX
#include <windows.h>
#include <pdhmsg.h>
#include <tlhelp32.h>

#include <catch2/catch.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../foundation/LogCapture.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Statistics.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/AppUtilities.h"
#include "shell/ClientCounters.h"
#include "shell/OperatingSystem.h"
#include "shell/PingThread.h"
#include "shell/SystemSampler.h"
#include "shell/SystemSamplerWin32.h"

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

// Keeps this thread busy for `ms` milliseconds.
void Burn(DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    volatile uint64_t x = 0;
    while (GetTickCount64() < end) x = x + 1;
}

uint64_t ClientTicks() {
    std::unique_lock<std::shared_mutex> guard(StatisticsLock());
    return ClientStatistics().tickCount;
}

// The largest of the last `n` closed seconds of a client counter; -1 when it is not registered.
double RecentMax(const char* name, int n) {
    std::unique_lock<std::shared_mutex> guard(StatisticsLock());
    const StatisticsSet& set = ClientStatistics();
    const CounterRecord* c = set.find(name);
    if (!c) return -1;
    double best = NAN;
    for (int k = 0; k < n; ++k) {
        const double v = c->second[(set.tickCount + 60 - uint64_t(k)) % 60];
        if (!std::isnan(v) && !(v <= best)) best = v;
    }
    return best;
}

void WaitTicks(uint64_t from, uint64_t count) {
    for (int i = 0; i < 50 && ClientTicks() < from + count; ++i) Sleep(100);
}

void UseSettings(const char* json) { REQUIRE(SettingsStoreReplaceJson(json, strlen(json))); }

}  // namespace

TEST_CASE("an echo round gives the round trip or NaN", "[ping]") {
    struct Case {
        const char* address;
        bool answers;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"::1", false},           // Wine 8 has no ICMPv6 echo (its Icmp6CreateFile is a stub)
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

TEST_CASE("the system sampler measures what Wine provides", "[sampler]") {
    SystemSampler sampler;
    sampler.queries = newSamplerQueries();
    REQUIRE(openSystemCounters(&sampler, 0xFF));
    CHECK((sampler.flags & 0x79) == 0x79);  // own CPU opened; the process and memory bits as requested
    // Wine's PDH has neither per-processor nor GPU counters: those bits stay clear and their
    // tables empty.
    CHECK((sampler.flags & SampleProcessorCpu) == 0);
    CHECK(sampler.processorCount == 0);
    CHECK((sampler.flags & SampleGpu) == 0);
    CHECK(sampler.gpuCount == 0);
    Burn(400);
    REQUIRE(sampleSystemCounters(&sampler));
    CHECK(sampler.ownCpu > 5);  // the burn gets less than a core on a loaded machine
    CHECK(sampler.ownCpu < 150);
    // This process is one of the user's. (No upper bound: the test command's other programs
    // share this prefix, and one started within the interval counts all of its time.)
    CHECK(sampler.userCpu >= sampler.ownCpu * 0.5);
    CHECK(sampler.ownWorkingSetKiB > 0);
    CHECK(sampler.ownPrivateKiB > 0);
    CHECK(sampler.machineTotalKiB > 0);
    CHECK(sampler.machineInUseKiB <= sampler.machineTotalKiB);
    CHECK(sampler.userPrivateKiB >= sampler.ownPrivateKiB);
    Sleep(400);
    REQUIRE(sampleSystemCounters(&sampler));
    CHECK(sampler.ownCpu < 20);  // idle since the last sample
    closePerformanceQueries(&sampler);
    CHECK(sampler.queries == nullptr);

    // The user's processes alone are timed over the interval too (no own-CPU measurement).
    SystemSampler users;
    users.queries = newSamplerQueries();
    REQUIRE(openSystemCounters(&users, SampleUserCpu));
    CHECK(users.flags == SampleUserCpu);
    Burn(400);
    REQUIRE(sampleSystemCounters(&users));
    CHECK(users.userCpu > 5);
    CHECK(users.ownCpu == 0);
    closePerformanceQueries(&users);
}

TEST_CASE("the client counters are sampled every second until stopped", "[counters]") {
    struct Case {
        const char* settings;
        bool sampled;  // a system sampler exists
        bool socketGraphs;
    };
    const Case cases[] = {
        {R"({"SocketGraphs": 1})", true, true},
        {R"({"PerformancePanelShowInMenu": 0, "PerformancePanelShowInTray": 0})", false, false},
    };
    for (const Case& c : cases) {
        INFO(c.settings);
        UseSettings(c.settings);
        ZelDispatcher dispatcher(nullptr, nullptr);
        const uint64_t start = ClientTicks();
        registerClientCounters(&dispatcher);
        Burn(1500);
        WaitTicks(start, 3);
        CHECK(ClientTicks() >= start + 2);
        const double cpu = RecentMax("client cpu kvlc", 2);
        if (c.sampled)
            CHECK(cpu > 1);  // sampled: the burn gets a small share of a loaded machine
        else
            CHECK(cpu == 0);
        CHECK(RecentMax("bytes sent", 2) == 0);  // no writer
        CHECK(RecentMax("response delay", 2) == 0);
        if (c.socketGraphs) CHECK(RecentMax("cli_SO_RCVBUF", 2) == 0);  // no socket: 0, not "no data"

        // A sample that overruns the period: the calls that wait for it only tick.
        uint64_t held;
        {
            std::lock_guard<std::mutex> busy(dispatcher.samplingLock);
            held = ClientTicks();
            Sleep(2200);
            CHECK(ClientTicks() == held);
        }
        WaitTicks(held, 2);
        CHECK(ClientTicks() >= held + 2);

        stopClientCounters(&dispatcher);
        const uint64_t stopped = ClientTicks();
        Sleep(1300);
        CHECK(ClientTicks() == stopped);
    }
    SettingsResetForTest();
}

// A performance-counter interface with processors 0, 1 and 2 (the counter of 1 cannot be added)
// and their total; a counter's handle is its number among the paths added.
struct FakeProcessors {
    static inline std::vector<std::string> paths;
    static inline bool collectFails = false;

    static PDH_STATUS WINAPI Enumerate(LPCWSTR, LPCWSTR, LPCWSTR object, LPWSTR counters, LPDWORD counterChars,
                                       LPWSTR instances, LPDWORD instanceChars, DWORD, DWORD) {
        // Each name ends with a zero, the list with an empty name.
        static const WCHAR list[] = {'0', 0, '1', 0, '_', 'T', 'o', 't', 'a', 'l', 0, '2', 0, 0};
        if (lstrcmpW(object, L"Processor") != 0) return PDH_CSTATUS_NO_OBJECT;
        if (!instances) {
            *counterChars = 1;
            *instanceChars = sizeof list / sizeof list[0];
            return PDH_MORE_DATA;
        }
        if (counters) counters[0] = 0;
        memcpy(instances, list, sizeof list);
        return ERROR_SUCCESS;
    }
    static PDH_STATUS WINAPI Add(PDH_HQUERY, LPCWSTR path, DWORD_PTR, PDH_HCOUNTER* counter) {
        char text[128];
        WideCharToMultiByte(CP_UTF8, 0, path, -1, text, sizeof text, nullptr, nullptr);
        if (strcmp(text, "\\Processor(1)\\% Idle Time") == 0) return PDH_CSTATUS_NO_COUNTER;
        paths.push_back(text);
        *counter = reinterpret_cast<PDH_HCOUNTER>(paths.size());
        return ERROR_SUCCESS;
    }
    static PDH_STATUS WINAPI Collect(PDH_HQUERY) { return collectFails ? PDH_NO_DATA : ERROR_SUCCESS; }
    static PDH_STATUS WINAPI Value(PDH_HCOUNTER counter, DWORD, LPDWORD, PPDH_FMT_COUNTERVALUE value) {
        const size_t n = reinterpret_cast<size_t>(counter);
        if (n == 0 || n > paths.size()) return PDH_INVALID_HANDLE;
        const std::string& path = paths[n - 1];
        value->CStatus = ERROR_SUCCESS;
        value->doubleValue = path.find("(_Total)") != std::string::npos ? 75
                             : path.find("(0)") != std::string::npos    ? 90
                                                                        : 40;
        return ERROR_SUCCESS;
    }
};

TEST_CASE("every processor of the counter interface keeps its number", "[sampler]") {
    const SamplerPdhCalls system = SamplerPdh();
    FakeProcessors::paths.clear();
    FakeProcessors::collectFails = false;
    SamplerPdh().enumObjectItems = FakeProcessors::Enumerate;
    SamplerPdh().addEnglishCounter = FakeProcessors::Add;
    SamplerPdh().collectQueryData = FakeProcessors::Collect;
    SamplerPdh().formattedCounterValue = FakeProcessors::Value;

    SystemSampler sampler;
    sampler.queries = newSamplerQueries();
    REQUIRE(openSystemCounters(&sampler, SampleMachineCpu | SampleProcessorCpu));
    CHECK(sampler.flags == (SampleMachineCpu | SampleProcessorCpu));
    CHECK(FakeProcessors::paths == std::vector<std::string>{"\\Processor(_Total)\\% Idle Time",
                                                            "\\Processor(0)\\% Idle Time",
                                                            "\\Processor(2)\\% Idle Time"});
    REQUIRE(sampler.processorCount == 3);  // the total is not a processor; 1 keeps its place
    REQUIRE(sampleSystemCounters(&sampler));
    CHECK(sampler.machineCpu == 25);
    CHECK(sampler.processorCpu[0] == 10);
    CHECK(sampler.processorCpu[1] == 0);  // its counter could not be added
    CHECK(sampler.processorCpu[2] == 60);
    // A failed collection keeps the previous figures.
    FakeProcessors::collectFails = true;
    CHECK_FALSE(sampleSystemCounters(&sampler));
    CHECK(sampler.machineCpu == 25);
    CHECK(sampler.processorCpu[2] == 60);
    closePerformanceQueries(&sampler);
    FakeProcessors::collectFails = false;

    // The session's sampling registers "client cpu 0" to "client cpu 2" and stores their figures.
    UseSettings("{}");
    ZelDispatcher dispatcher(nullptr, nullptr);
    const uint64_t start = ClientTicks();
    registerClientCounters(&dispatcher);
    WaitTicks(start, 2);
    stopClientCounters(&dispatcher);
    SamplerPdh() = system;
    CHECK(RecentMax("client cpu all", 1) == 25);
    CHECK(RecentMax("client cpu 0", 1) == 10);
    CHECK(RecentMax("client cpu 1", 1) == 0);
    CHECK(RecentMax("client cpu 2", 1) == 60);
    CHECK(RecentMax("client cpu 3", 1) == -1);  // not registered
    SettingsResetForTest();
}

TEST_CASE("the operating-system text of the running system", "[os]") {
    const std::string text = OperatingSystemText();
    INFO(text);
    const OperatingSystemVersion v = ReadOperatingSystemVersion();
    REQUIRE(v.known);
    char expected[64];
    snprintf(expected, sizeof expected, "Windows %s", WindowsProductName(v.major, v.minor, v.build, v.workstation));
    CHECK(text.rfind(expected, 0) == 0);
    CHECK(text.find(" version " + std::to_string(v.major) + "." + std::to_string(v.minor) + " build " +
                    std::to_string(v.build)) != std::string::npos);
}

TEST_CASE("folders of a path are made from the second separator on", "[paths]") {
    struct Case {
        const char* path;
        std::vector<std::string> folders;
    };
    const Case cases[] = {
        {"C:\\a\\b\\c", {"C:\\a", "C:\\a\\b", "C:\\a\\b\\c"}},
        {"C:\\a", {"C:\\a"}},
        {"C:\\a\\", {"C:\\a", "C:\\a\\"}},
        {"plain", {"plain"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        INFO(c.path);
        CHECK(DirectoryPrefixes(c.path) == c.folders);
    }
    char temp[MAX_PATH];
    REQUIRE(GetTempPathA(MAX_PATH, temp));
    const std::string base = std::string(temp) + "kvlc-folders-" + std::to_string(GetCurrentProcessId());
    createDirectories(base + "\\one\\two");
    CHECK(GetFileAttributesA((base + "\\one\\two").c_str()) != INVALID_FILE_ATTRIBUTES);
    createDirectories(base + "\\one\\two");  // existing folders are no failure
    RemoveDirectoryA((base + "\\one\\two").c_str());
    RemoveDirectoryA((base + "\\one").c_str());
    RemoveDirectoryA(base.c_str());
    const std::string documents = getDocumentsFolder();
    CHECK_FALSE(documents.empty());
    CHECK(GetFileAttributesA(documents.c_str()) != INVALID_FILE_ATTRIBUTES);
}

TEST_CASE("registry values of the user: texts and numbers", "[registry]") {
    const std::string key = "Software\\KvlcTest" + std::to_string(GetCurrentProcessId());
    HKEY handle = nullptr;
    REQUIRE(RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) ==
            ERROR_SUCCESS);
    const DWORD number = 4096;
    RegSetValueExA(handle, "dword", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    const char16_t text[] = u"Folder \u00E9";
    RegSetValueExW(handle, L"text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
    RegSetValueExA(handle, "decimal", 0, REG_SZ, reinterpret_cast<const BYTE*>("1234"), 5);
    const char longText[] = "12345678901234567890123456789";  // 30 bytes as UTF-16 and more
    RegSetValueExA(handle, "long", 0, REG_SZ, reinterpret_cast<const BYTE*>(longText), sizeof longText);
    const BYTE binary[4] = {1, 2, 3, 4};
    RegSetValueExA(handle, "binary", 0, REG_BINARY, binary, sizeof binary);
    RegCloseKey(handle);

    CHECK(readRegistryString(key.c_str(), "text") == "Folder \xC3\xA9");
    CHECK(readRegistryString(key.c_str(), "missing").empty());
    CHECK(readRegistryString("Software\\KvlcNoSuchKey", "text").empty());
    struct Case {
        const char* name;
        bool found;
        uint32_t value;
    };
    const Case cases[] = {{"dword", true, 4096},
                          {"decimal", true, 1234},
                          {"long", false, 0},
                          {"binary", false, 0},
                          {"missing", false, 0}};
    for (const Case& c : cases) {
        INFO(c.name);
        uint32_t value = 0;
        CHECK(readRegistryDword(key.c_str(), c.name, &value) == c.found);
        if (c.found) CHECK(value == c.value);
    }
    RegDeleteKeyA(HKEY_CURRENT_USER, key.c_str());
}
