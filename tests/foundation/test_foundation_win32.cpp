// The Win32 side of the foundation under Wine: worker threads, the diagnostic log and exception
// reports, event tracing, the platform text and files by Win32 path.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <catch2/catch.hpp>

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/util/CpuFeatures.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Profile.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "foundation/util/ZelThread.h"
#include "platform/EventTrace.h"

namespace {

// Runs on the worker and notes what can only be seen from inside that thread. The fields are plain
// because the test reads them after stop, which waits for run to finish.
struct ProbeThread : ZelThread {
    DWORD win32Id = 0;
    LANGID uiLanguage = 0;
    HRESULT comAgain = E_FAIL;
    void run() override {
        win32Id = GetCurrentThreadId();
        uiLanguage = GetThreadUILanguage();
        comAgain = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // S_FALSE: already in one
        // S_FALSE counts as success too, and every successful CoInitializeEx needs its own
        // CoUninitialize on the same thread.
        if (SUCCEEDED(comAgain)) CoUninitialize();
    }
    void stop() override { waitFinished(); }
};

// The language must be set before start, since the new thread takes it over as it begins. It is a
// process-wide setting, so it is cleared again for the tests that follow.
LANGID LanguageSeenBy(const char* code) {
    SetLaunchLanguage(code);
    ProbeThread t;
    t.threadName = "Probe";
    t.start();
    t.stop();
    SetLaunchLanguage(nullptr);
    return t.uiLanguage;
}

// Sets French (1036) and reads it back. Doing this on a thread of its own leaves the language of
// the test thread alone.
DWORD WINAPI SetLanguageAndRead(LPVOID result) {
    SetThreadUILanguage(1036);
    *static_cast<LANGID*>(result) = GetThreadUILanguage();
    return 0;
}

bool SystemKeepsThreadLanguage() {
    LANGID seen = 0;
    HANDLE h = CreateThread(nullptr, 0, SetLanguageAndRead, &seen, 0, nullptr);
    // The thread writes into a local variable of this function, so the wait must finish before the
    // function returns.
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    return seen == 1036;
}

// With a null name this is the folder itself, otherwise a file inside it. The directory text
// belongs to the caller and is released once it has been copied.
std::string ProfilePath(const char* name) {
    bstring dir = nullptr;
    REQUIRE(SUCCEEDED(GetUserProfileDir(&dir)));
    REQUIRE(dir);
    std::string path(reinterpret_cast<const char*>(dir->data), size_t(dir->slen));
    BstrDestroy(dir);
    return path + "\\.kvlc-webcache" + (name ? std::string("\\") + name : std::string());
}

// A file that cannot be opened gives the same empty text as an empty file. Binary mode keeps line
// ends and sizes as they are on disk, which the size checks on the log rely on.
std::string ReadWin32File(const std::string& path) {
    std::string out;
    FILE* f = Utf8Fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

void WriteWin32File(const std::string& path, const std::string& text) {
    FILE* f = Utf8Fopen(path.c_str(), "wb");
    REQUIRE(f);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// The log is shared by every program of the Wine prefix (other tests run the client beside this
// one): only the lines this process wrote, by the process id in their prefix.
// Where the log stood when the test began: a log that another program holds open is not deleted,
// and lines of an earlier program with the same (reused) process id must not count.
size_t g_logStart = 0;

std::string OwnLogLines(const std::string& path) {
    char id[16];
    // The process id is padded to five digits, so process 420 looks for "] [00420:". The brackets
    // and the colon keep the number from matching elsewhere in a line.
    snprintf(id, sizeof id, "] [%05u:", unsigned(GetCurrentProcessId()));
    std::string text = ReadWin32File(path), own;
    text.erase(0, std::min(g_logStart, text.size()));
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // A last line without a line end still counts and runs to the end of the text.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        if (line.find(id) != std::string::npos) own += line;
        at = end;
    }
    return own;
}

struct Shown {
    std::string text;
    uint32_t flags;
    void* owner;
};
std::vector<Shown> g_shown;
// Atomic because two reporting threads can change them at the same time; the vector above is
// guarded by g_shownLock instead.
std::atomic<int> g_inBox{0}, g_maxInBox{0}, g_trayRemovals{0}, g_relaunches{0};
int g_boxDelayMs = 0;
CRITICAL_SECTION g_shownLock;

// Stands in for the real message box, which would wait for a click. It counts how many callers are
// inside at once and keeps the highest count, so a second box opened during the delay is noticed.
int RecordingBox(void* owner, const char* text, uint32_t flags) {
    int now = ++g_inBox;
    int seen = g_maxInBox.load();
    // Raises the maximum without a lock. If another thread changed it first, the failed exchange
    // reloads seen and the loop compares again, so a higher value is not overwritten by a lower
    // one.
    while (now > seen && !g_maxInBox.compare_exchange_weak(seen, now)) {
    }
    if (g_boxDelayMs) Sleep(g_boxDelayMs);
    EnterCriticalSection(&g_shownLock);
    g_shown.push_back({text, flags, owner});
    LeaveCriticalSection(&g_shownLock);
    --g_inBox;
    return IDOK;
}

std::atomic<int> g_deleted{0};
struct CountedException : LibraryException {
    using LibraryException::LibraryException;
    // Counts destructions, which lets the tests see that the report takes ownership of the
    // exception and deletes it exactly once.
    ~CountedException() override { ++g_deleted; }
};

// Gives each report test zeroed counters, recording services instead of real ones, and a log and
// marker removed as far as the system allows. The destructor puts the default services back before
// it deletes the lock that RecordingBox uses.
struct ReportFixture {
    std::string folder = ProfilePath(nullptr), log = ProfilePath("kvlc.log"), marker = ProfilePath("kvlc.backtrace");
    ReportFixture() {
        InitializeCriticalSection(&g_shownLock);
        g_shown.clear();
        g_inBox = g_maxInBox = g_trayRemovals = g_relaunches = g_deleted = 0;
        g_boxDelayMs = 0;
        LibraryExceptionReportServices s{};
        s.removeTrayIcons = [] { ++g_trayRemovals; };
        s.relaunchForResume = [](int) { ++g_relaunches; };
        s.messageBox = RecordingBox;
        SetLibraryExceptionReportServices(s);
        Utf8CreateDirectory(folder.c_str());
        Utf8DeleteFile(log.c_str());
        Utf8DeleteFile(marker.c_str());
        // Measured after the delete: 0 if the log is gone, otherwise the size of what others left
        // there.
        g_logStart = ReadWin32File(log).size();
    }
    ~ReportFixture() {
        SetLibraryExceptionReportServices(LibraryExceptionReportServices{});
        Utf8DeleteFile(log.c_str());
        Utf8DeleteFile(marker.c_str());
        // One test switches reporting off; turning it on here keeps that from reaching the next
        // test.
        ErrorReportingEnabled = true;
        DeleteCriticalSection(&g_shownLock);
    }
};

// The parameter becomes the source line of the exception, so each thread can be recognised in the
// log.
DWORD WINAPI ReportFromThread(LPVOID param) {
    ReportLibraryException(new CountedException(2, "t", "thread.cpp", int32_t(reinterpret_cast<intptr_t>(param))),
                           nullptr);
    return 0;
}

// Writes the switch, or removes the value when present is false. It sits under HKEY_LOCAL_MACHINE
// and outlives the process, so a test that sets it has to remove it again.
void SetDisableLogging(DWORD value, bool present) {
    HKEY key;
    REQUIRE(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Lattexa\\KVL\\KVL Launcher", 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr) == ERROR_SUCCESS);
    if (present)
        RegSetValueExW(key, L"DisableLogging", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    else
        RegDeleteValueW(key, L"DisableLogging");
    RegCloseKey(key);
}

std::vector<std::string> g_events;
// The metadata contains NUL bytes, so it is copied by size and not as a C string.
void RecordEvent(const char* name, uint8_t opcode, uint32_t frame, const unsigned char* meta, size_t size) {
    g_events.push_back(std::string(name) + "/" + std::to_string(opcode) + "/" + std::to_string(frame) + "/" +
                       std::string(reinterpret_cast<const char*>(meta), size));
}

}  // namespace

TEST_CASE("worker threads are Win32 threads in a COM apartment with the launch language") {
    ProbeThread t;
    t.threadName = "Read";
    t.start();
    // Starting a running thread again must not create a second worker: the id seen inside run has
    // to be the one stored in threadId.
    t.start();
    t.stop();
    CHECK(t.win32Id == t.threadId);
    CHECK(t.comAgain == S_FALSE);

    // An empty code gives the language a worker has by default. Codes that are not in the table
    // must lead to the same value, including "FRA" in capitals and "fras" with an extra letter.
    LANGID before = LanguageSeenBy("");
    if (!SystemKeepsThreadLanguage()) {
        WARN("this system ignores thread UI languages; only the language table is checked");
        return;
    }
    CHECK(LanguageSeenBy("fra") == 1036);
    CHECK(LanguageSeenBy("deu") == 1031);
    CHECK(LanguageSeenBy("FRA") == before);
    CHECK(LanguageSeenBy("fras") == before);
}

TEST_CASE("exception reports: log line, icons, relaunch, message") {
    ReportFixture fx;
    ReportLibraryException(new CountedException(4, "srv:5510", "ZelSocket.cpp", 77, 163), nullptr);
    REQUIRE(g_shown.size() == 1);
    CHECK(g_shown[0].text == "Failed to connect to host  srv:5510 (163).");
    // 0x30 is the warning icon, 0x10000 brings the box to the foreground and 0x2000 makes it
    // task-modal. The last belongs to a report without an owner window.
    CHECK(g_shown[0].flags == (0x30u | 0x10000u | 0x2000u));
    CHECK(g_trayRemovals == 1);
    CHECK(g_relaunches == 1);
    CHECK(g_deleted == 1);
    std::string log = OwnLogLines(fx.log);
    CHECK(log.find("] Exception: Type: 4 Code: 163 ZelSocket.cpp:77 srv:5510\n") != std::string::npos);
    // rfind with position 0 can match only at the start, so this checks that the first line begins
    // with its bracketed prefix.
    CHECK(log.rfind("[", 0) == 0);

    // An owner window: not task-modal; code 2 has the error icon.
    ReportLibraryException(new CountedException(2, "x.cpp", 1), reinterpret_cast<void*>(GetDesktopWindow()));
    REQUIRE(g_shown.size() == 2);
    CHECK(g_shown[1].flags == (0x10u | 0x10000u));
}

TEST_CASE("the diagnostic log is emptied above 128 KB") {
    ReportFixture fx;
    // 128 KB is 131072 bytes. 100000 lies below it, so the report is added behind the old content;
    // the 200000 further down lie above it, so the old content goes first.
    WriteWin32File(fx.log, std::string(100000, 'a'));
    ReportLibraryException(new CountedException(5, "x.cpp", 1), nullptr);
    std::string appended = ReadWin32File(fx.log);
    CHECK(appended.size() > 100000);
    CHECK(appended.substr(0, 100000) == std::string(100000, 'a'));

    WriteWin32File(fx.log, std::string(200000, 'b'));
    ReportLibraryException(new CountedException(5, "x.cpp", 2), nullptr);
    std::string trimmed = ReadWin32File(fx.log), own = OwnLogLines(fx.log);
    CHECK(trimmed.find('b') == std::string::npos);
    // Little more than the one new line may be left, hence the small bound.
    CHECK(own.size() < 300);
    CHECK(own.find("x.cpp:2") != std::string::npos);
    CHECK(own.find("x.cpp:1") == std::string::npos);
}

TEST_CASE("the machine switch turns the log off, not the message") {
    ReportFixture fx;
    SetDisableLogging(1, true);
    bstring path = GetDiagnosticLogPath();
    CHECK(path == nullptr);
    ReportLibraryException(new CountedException(5, "x.cpp", 1), nullptr);
    // Removed before the results are checked. The CHECK above carries on after a failure, so this
    // line is reached even then and the switch does not silence later tests.
    SetDisableLogging(0, false);
    CHECK(OwnLogLines(fx.log).empty());
    CHECK(g_shown.size() == 1);
    path = GetDiagnosticLogPath();
    REQUIRE(path);
    CHECK(std::string(reinterpret_cast<const char*>(path->data)) == fx.log);
    BstrDestroy(path);
}

TEST_CASE("with the marker file, reports carry a backtrace") {
    ReportFixture fx;
    CHECK_FALSE(HasBacktraceMarker());
    // An empty file is enough: its presence switches the backtrace on, not its content.
    WriteWin32File(fx.marker, "");
    CHECK(HasBacktraceMarker());
    ReportLibraryException(new CountedException(5, "x.cpp", 1), nullptr);
    std::string log = OwnLogLines(fx.log);
    // Frames are numbered from 0, and two of them show that the walk got past the first one.
    CHECK(log.find("] kvlc 0: ") != std::string::npos);
    CHECK(log.find("] kvlc 1: ") != std::string::npos);
}

TEST_CASE("two threads reporting at once are shown one after the other") {
    ReportFixture fx;
    // Holds each box open long enough for the other thread to arrive. If reports were not taken
    // one at a time, both would be inside and g_maxInBox would reach 2.
    g_boxDelayMs = 300;
    HANDLE threads[2];
    for (intptr_t i = 0; i < 2; ++i)
        threads[i] = CreateThread(nullptr, 0, ReportFromThread, reinterpret_cast<void*>(i + 10), 0, nullptr);
    // The time limit turns a deadlock between the two reports into a failed test instead of an
    // endless wait.
    REQUIRE(WaitForMultipleObjects(2, threads, TRUE, 60000) == WAIT_OBJECT_0);
    for (HANDLE h : threads) CloseHandle(h);
    CHECK(g_shown.size() == 2);
    CHECK(g_maxInBox == 1);
    CHECK(g_deleted == 2);
    std::string log = OwnLogLines(fx.log);
    CHECK(log.find("thread.cpp:10") != std::string::npos);
    CHECK(log.find("thread.cpp:11") != std::string::npos);
}

// Two duties remain even with reporting off: the tray icons are removed and the exception is
// deleted. The message, the relaunch and the log line are all left out.
TEST_CASE("a report after the user ended the session shows and logs nothing") {
    ReportFixture fx;
    ErrorReportingEnabled = false;
    ReportLibraryException(new CountedException(5, "x.cpp", 1), nullptr);
    CHECK(g_shown.empty());
    CHECK(g_relaunches == 0);
    CHECK(g_trayRemovals == 1);
    CHECK(g_deleted == 1);
    CHECK(OwnLogLines(fx.log).empty());
}

TEST_CASE("event tracing provider") {
    REQUIRE(EventTraceRegister());
    // Registering again must report success, because more than one part of the program may ask for
    // it.
    CHECK(EventTraceRegister());
    CHECK(EventTraceHandle() != 0);
    unsigned char meta[64];
    // The block starts with its own size as a 16-bit number, low byte first: 2 bytes of size, 12
    // letters of name and the terminator make 15, or 0x0F.
    size_t n = EventTraceProviderMetadata(meta, sizeof meta);
    CHECK(std::string(reinterpret_cast<char*>(meta), n) == std::string("\x0f\x00"
                                                                       "Brevanta-KVL\0",
                                                                       15));
    EventTraceWriteFrame("RefreshFPS", 7, TRACE_OPCODE_START);  // no session listens: nothing
    g_events.clear();
    // The sink receives the event although no trace session listens. It is removed right after the
    // one write, so later events are not recorded.
    EventTraceSetSink(RecordEvent);
    EventTraceWriteFrame("RefreshFPS", 7, TRACE_OPCODE_START);
    EventTraceSetSink(nullptr);
    REQUIRE(g_events.size() == 1);
    // "RefreshFPS/1/7/" has 15 characters. The metadata has 21 (0x15): 2 for the size, 1 zero
    // byte, 11 for the event name and 6 for the field name with their terminators, and 1 for the
    // field type. The explicit length is needed because of the NUL bytes.
    CHECK(g_events[0] == std::string("RefreshFPS/1/7/\x15\x00\x00RefreshFPS\0Frame\0\x08", 15 + 21));

    // Profiling registers the provider through the installed registrar when asked.
    ProfileResetForTest();
    // Both switches must be set before ProfileInit, which reads them. The resets on either side
    // keep this global state away from other tests.
    ProfileEnabled = 1;
    ETWLogging = 1;
    ProfileInit();
    CHECK(ProfileGet(PROFILE_RefreshFPS) != nullptr);
    ProfileResetForTest();
}

TEST_CASE("platform text under the system") {
    bstring t = BstrFromCString("CPU: ");
    AppendPlatformDescription(t);
    std::string text(reinterpret_cast<const char*>(t->data), size_t(t->slen));
    BstrDestroy(t);
    // More than the 5 characters of "CPU: " and a 12-character vendor name.
    CHECK(text.size() > 17);
    CHECK(text.find(" on ") == std::string::npos);  // a 64-bit system runs us natively
    if (GetCpuFeatures()) CHECK(text.find(" with sse2") != std::string::npos);
}

TEST_CASE("settings files by Win32 path") {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    // GetTempPathA returns a path that ends in a backslash, so the folder name follows directly.
    std::string dir = std::string(temp) + "kvlc_settings_test";
    Utf8CreateDirectory(dir.c_str());
    SettingsResetForTest();
    SetSettingsDirectory(dir.c_str());
    std::string user = dir + "\\settings.jcfg";
    // This text cannot be parsed. After a load and one changed setting, the broken text must be
    // kept as ".bad" and the settings file must hold the new value.
    WriteWin32File(user, "{broken");
    SettingsStoreLoad(nullptr);
    SettingsSetInt("AlwaysOnTop", 1);
    CHECK(ReadWin32File(user + ".bad") == "{broken");
    CHECK(ReadWin32File(user).find("AlwaysOnTop") != std::string::npos);
    // A second broken file replaces the kept one.
    WriteWin32File(user, "{broken again");
    SettingsStoreLoad(nullptr);
    SettingsSetInt("AlwaysOnTop", 0);
    CHECK(ReadWin32File(user + ".bad") == "{broken again");
    Utf8DeleteFile(user.c_str());
    Utf8DeleteFile((user + ".bad").c_str());
    // RemoveDirectoryA removes only an empty folder, so both files have to be deleted first.
    RemoveDirectoryA(dir.c_str());
    SettingsResetForTest();
}
