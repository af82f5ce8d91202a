// Window geometry, screen metrics, the operating-system text and the machine reader of the
// desktop description on the real (Wine) system.
#include <catch2/catch.hpp>

#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "SessionDoubles.h"
#include "TempFolder.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/DesktopDescription.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/SessionConnect.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/OperatingSystem.h"
#include "shell/SettingsApplier.h"
#include "shell/WindowGeometry.h"

namespace {

// Shared by two test cases that run in one process, so a case sets it to 0 right after installing
// CountLayoutUpdate; otherwise counts from an earlier case or section would carry over.
int g_layoutUpdates = 0;
void CountLayoutUpdate() { ++g_layoutUpdates; }

// The settings store and its user file, in a host folder of its own (the store's file calls take
// host paths).
struct SettingsFolder {
    // Declaration order matters: folder and file are initialised from temp, so temp must come
    // first. Members are destroyed in reverse, after the destructor's body, so the folder still
    // exists while the store is being reset.
    TempFolder temp{"kvlc-geometry"};
    const std::string folder = temp.path;
    const std::string file = temp.file("settings.jcfg");
    // A null userSettings writes no file, which tests a store without user settings. The steps
    // depend on their order: state from an earlier test is dropped, the file is written and
    // closed, the store is pointed at the folder and loaded, and the loaded values are then
    // applied.
    explicit SettingsFolder(const char* userSettings) {
        SettingsResetForTest();
        if (userSettings) {
            FILE* f = fopen(file.c_str(), "w");
            REQUIRE(f);
            fputs(userSettings, f);
            fclose(f);
        }
        SetSettingsDirectory((folder + "/").c_str());
        SettingsStoreLoad(nullptr);
        ApplySessionSettings();
    }
    // The store and the applied settings are process-wide, so both are reset here; a later test
    // would otherwise start with this folder's values.
    ~SettingsFolder() {
        SettingsResetForTest();
        SettingsApplierResetForTest();
    }
    // The user file's text (empty when missing).
    std::string read() const {
        std::string text;
        FILE* f = fopen(file.c_str(), "r");
        if (!f) return text;
        char buffer[512];
        // Reads blocks of 512 bytes until fread returns 0, so the file's size does not matter. The
        // count goes to append because fread leaves no terminator in the buffer.
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        fclose(f);
        return text;
    }
    // The "Geometry" that the user file holds, read back through the store.
    WindowGeometry savedGeometry() const {
        // This overwrites the live store with the file's text, so call it after the code under
        // test has saved. If the text is missing or refused as JSON, loadSetting is not reached
        // and the result keeps its default flags, which callers see as the Loaded bit being
        // absent.
        const std::string text = read();
        WindowGeometry g;
        if (SettingsStoreReplaceJson(text.data(), text.size())) g.loadSetting();
        return g;
    }
};

HWND MakeWindow(DWORD style) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KvlcGeometryProbe";
    // Registration fails from the second call on because the class already exists. The result is
    // not looked at: CreateWindowExW then finds the class registered earlier.
    RegisterClassW(&wc);
    // The rectangle given here is the outer one, frame included, so the 400 and 300 reappear
    // unchanged as the captured width and height. The caller owns the window and must destroy it.
    return CreateWindowExW(0, L"KvlcGeometryProbe", L"geometry", style, 110, 60, 400, 300, nullptr, nullptr,
                           wc.hInstance, nullptr);
}

}  // namespace

TEST_CASE("screen metrics refresh the monitor layout unless asked to keep it") {
    DisplayDoubles.updateMonitorLayout = CountLayoutUpdate;
    g_layoutUpdates = 0;
    // A nonzero argument keeps the current layout, so the counter stays at 0; the 0 passed for the
    // next object triggers exactly one update and brings it to 1.
    const ScreenMetrics kept(1);
    CHECK(g_layoutUpdates == 0);
    const ScreenMetrics fresh(0);
    CHECK(g_layoutUpdates == 1);
    CHECK(fresh.screenWidth > 0);
    CHECK(fresh.workWidth > 0);
    // The work area is the screen less any taskbar, so it may equal the screen's height but not
    // exceed it.
    CHECK(fresh.workHeight <= fresh.screenHeight);
    CHECK(fresh.captionHeight > 0);
    // Removing the hook serves two ends: later tests do not reach the counter, and the next
    // construction shows that a missing hook is tolerated and yields the same screen width.
    DisplayDoubles.updateMonitorLayout = nullptr;
    const ScreenMetrics withoutDisplayLayer(0);  // nothing installed: nothing to call
    CHECK(withoutDisplayLayer.screenWidth == fresh.screenWidth);
}

TEST_CASE("the main window's geometry is saved to the store and the user file") {
    // The starting file has a lower-case "geometry" with values unlike the window's, to show that
    // it gets replaced, and an unrelated item that must survive the rewrite. ScalingMode 0 rules
    // out saving by scaling mode, so SaveGeometry alone asks for it.
    SettingsFolder settings(
        R"({"geometry": [1, 2, 3, 4, 5], "Kept": 7, "SaveGeometry": 1, "ScalingMode": 0, "MultipleWindowMode": 0})");
    HWND framed = MakeWindow(WS_OVERLAPPEDWINDOW);
    REQUIRE(framed);
    saveWindowGeometry(framed);
    // The expectation is captured from the same window rather than written as 110 and 60, so the
    // comparison holds even if the window was placed elsewhere. The size is still checked against
    // fixed numbers.
    WindowGeometry expected;
    captureWindowGeometry(&expected, framed);
    REQUIRE(expected.flags & WindowGeometry::Complete);
    CHECK(expected.width == 400);
    CHECK(expected.height == 300);

    const WindowGeometry fromFile = settings.savedGeometry();
    // An equality, not a bit test: both bits must be set and no other. REQUIRE stops here because
    // the fields compared below mean nothing in an incomplete geometry.
    REQUIRE(fromFile.flags == (WindowGeometry::Complete | WindowGeometry::Loaded));
    CHECK(fromFile.x == expected.x);
    CHECK(fromFile.y == expected.y);
    CHECK(fromFile.width == 400);
    CHECK(fromFile.height == 300);
    CHECK(fromFile.showCommand == expected.showCommand);
    const std::string text = settings.read();
    // The search is case-sensitive and includes the quotes, so the newly written "Geometry" does
    // not match; the lower-case item from the starting file would.
    CHECK(text.find("\"geometry\"") == std::string::npos);  // the old item was replaced
    CHECK(text.find("\"Kept\"") != std::string::npos);
    DestroyWindow(framed);
}

TEST_CASE("the geometry is kept only for a sizable main window in single-window mode when asked") {
    struct Case {
        const char* name;
        const char* settings;
        DWORD style;
        bool saved;
    };
    // The rows vary the conditions for saving. The first sets no ScalingMode and is still saved,
    // the fourth leaves out MultipleWindowMode and is not, so those two also pin the defaults. The
    // last style has a caption but lacks WS_THICKFRAME, the sizing frame that WS_OVERLAPPEDWINDOW
    // includes.
    const Case cases[] = {
        {"scaling mode 2 saves by default", R"({"MultipleWindowMode": 0})", WS_OVERLAPPEDWINDOW, true},
        {"neither SaveGeometry nor scaling mode 2", R"({"MultipleWindowMode": 0, "ScalingMode": 0})",
         WS_OVERLAPPEDWINDOW, false},
        {"SaveGeometry", R"({"MultipleWindowMode": 0, "ScalingMode": 1, "SaveGeometry": 1})", WS_OVERLAPPEDWINDOW,
         true},
        {"multiple-window mode", R"({"SaveGeometry": 1})", WS_OVERLAPPEDWINDOW, false},
        {"no sizing frame", R"({"MultipleWindowMode": 0, "SaveGeometry": 1})", WS_POPUP | WS_CAPTION, false},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        // A new folder and a reset store for every row, so a geometry saved by one row cannot be
        // found by the next.
        SettingsFolder settings(c.settings);
        HWND window = MakeWindow(c.style);
        REQUIRE(window);
        saveWindowGeometry(window);
        // None of the starting files holds a geometry, so the Loaded bit can come only from what
        // saveWindowGeometry wrote. The mask is turned into a bool before it is compared with the
        // expected value.
        CHECK(((settings.savedGeometry().flags & WindowGeometry::Loaded) != 0) == c.saved);
        DestroyWindow(window);
    }
}

TEST_CASE("operating-system text of the running system") {
    OSVERSIONINFOEXW info = {};
    // GetVersionExW uses this size to tell the extended structure from the shorter one, and fails
    // if it is not set beforehand.
    info.dwOSVersionInfoSize = sizeof info;
    REQUIRE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)));
    char numbers[64];
    // Builds the expected tail from the running system, so the test is not tied to one Windows
    // version. Version 10.0 with build 19045 would give " version 10.0 build 19045".
    snprintf(numbers, sizeof numbers, " version %lu.%lu build %lu", (unsigned long)info.dwMajorVersion,
             (unsigned long)info.dwMinorVersion, (unsigned long)info.dwBuildNumber);

    HKEY key;
    // RegCreateKeyExA opens the key if it exists and creates it otherwise, so the test also runs
    // in a prefix that lacks it. Write access is needed because the test changes two values below.
    REQUIRE(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, nullptr, 0,
                            KEY_READ | KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS);
    // Keep what the prefix holds and put it back afterwards.
    char oldDisplay[64] = "";
    // oldDisplaySize goes in as the buffer's capacity and comes back as the number of bytes
    // stored; that returned size is used again when the value is restored.
    DWORD oldDisplaySize = sizeof oldDisplay, oldRevision = 0, oldRevisionSize = sizeof oldRevision;
    // The two flags tell an absent value from an empty or zero one, so the restoring step does not
    // create values that were not there.
    const bool hadDisplay = RegQueryValueExA(key, "DisplayVersion", nullptr, nullptr,
                                             reinterpret_cast<BYTE*>(oldDisplay), &oldDisplaySize) == ERROR_SUCCESS;
    const bool hadRevision = RegQueryValueExA(key, "UBR", nullptr, nullptr, reinterpret_cast<BYTE*>(&oldRevision),
                                              &oldRevisionSize) == ERROR_SUCCESS;

    // Both values must be gone before the first reading, so that the plain text consists of the
    // name and the numbers alone.
    RegDeleteValueA(key, "DisplayVersion");
    RegDeleteValueA(key, "UBR");
    const std::string plain = OperatingSystemText();
    CHECK(plain.rfind("Windows ", 0) == 0);
    // The name must take up some room before the numbers; this also keeps the subtraction in the
    // next check from wrapping below zero.
    CHECK(plain.size() > strlen(numbers));
    CHECK(plain.compare(plain.size() - strlen(numbers), std::string::npos, numbers) == 0);

    // The size of 5 counts the four characters and the terminator, which a REG_SZ value should
    // include.
    RegSetValueExA(key, "DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>("23H2"), 5);
    const DWORD revision = 4169;
    RegSetValueExA(key, "UBR", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&revision), sizeof revision);
    const std::string full = OperatingSystemText();
    // Cutting the numbers off leaves the system's name, whatever it is. With "Windows 10 version
    // 10.0 build 19045" as the plain text, the full text must be "Windows 10 23H2 version 10.0
    // build 19045.4169": the display version goes before the numbers and the revision directly
    // after the build.
    const std::string name = plain.substr(0, plain.size() - strlen(numbers));
    CHECK(full == name + " 23H2" + numbers + ".4169");

    RegDeleteValueA(key, "DisplayVersion");
    RegDeleteValueA(key, "UBR");
    if (hadDisplay)
        RegSetValueExA(key, "DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(oldDisplay), oldDisplaySize);
    if (hadRevision)
        RegSetValueExA(key, "UBR", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&oldRevision), sizeof oldRevision);
    RegCloseKey(key);
}

namespace {

// Plays the display layer: it fills in a frame and one mode and returns 0. The test reads 2200
// back as hTotal, so the initialiser's values must stay in the order of DesktopModeLine's fields.
int32_t ReadOneMode(DesktopDisplayProperties* record) {
    record->frame[2] = 1919;
    record->frame[3] = 1079;
    record->modes.push_back(DesktopModeLine{0, 148500, 1920, 2008, 2052, 2200, 0, 1080, 1084, 1089, 1125, 5});
    return 0;
}

}  // namespace

TEST_CASE("the machine reader reports the display layer's video modes and the system's version") {
    SettingsFolder settings(nullptr);
    // Catch runs the whole body again for each section, so the hook is installed and the counter
    // zeroed afresh both times.
    DisplayDoubles.updateMonitorLayout = CountLayoutUpdate;
    g_layoutUpdates = 0;
    WQPSessionParams params;
    SECTION("a display layer that describes its modes") {
        DisplayDoubles.displayProperties = ReadOneMode;
        DesktopMachine machine;
        ReadDesktopMachine(&params, &machine);
        CHECK(g_layoutUpdates == 1);  // the monitors were enumerated afresh
        REQUIRE(machine.hasDisplayProperties);
        REQUIRE(machine.display.modes.size() == 1);
        CHECK(machine.display.modes[0].hTotal == 2200);
        CHECK(machine.hasOsText);
        CHECK(machine.osText == OperatingSystemText());
        // Cleared inside the section that set it, because the other section relies on finding no
        // reader installed.
        DisplayDoubles.displayProperties = nullptr;
    }
    SECTION("without a display layer the modes cannot be read") {
        DesktopMachine machine;
        ReadDesktopMachine(&params, &machine);
        CHECK_FALSE(machine.hasDisplayProperties);
    }
    DisplayDoubles.updateMonitorLayout = nullptr;
}

TEST_CASE("the session socket's buffer sizes come from the client's registry key, a number or a short text") {
    const wchar_t* key = L"Software\\Brambleshaw\\Lattexa\\Orvane Kolvix Client x64";
    // InstallDesktopMachineReader changes process-wide hooks, so the earlier set is kept here and
    // put back at the end.
    const SessionPlatformHooks before = GetSessionPlatformHooks();
    InstallDesktopMachineReader();
    const auto sizes = [] {
        // Starting from -1 shows that both outputs are written even when the registry has no
        // value: the expected result is then 0, not an untouched variable.
        int32_t send = -1, receive = -1;
        ReadSessionSocketBufferSizes(&send, &receive);
        return std::make_pair(send, receive);
    };
    // Values left in the user's registry would upset the first check. The results are ignored
    // because deleting an absent value is no problem here.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"SO_SNDBUF");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"SO_RCVBUF");
    CHECK(sizes() == std::make_pair(0, 0));  // absent values
    const DWORD sendValue = 131072;
    REQUIRE(RegSetKeyValueW(HKEY_CURRENT_USER, key, L"SO_SNDBUF", REG_DWORD, &sendValue, sizeof sendValue) ==
            ERROR_SUCCESS);
    struct Case {
        const char16_t* text;
        // "65536 bytes" takes (11 + 1) * 2 = 24 bytes, so it is read, and the number ends at the
        // blank. The sixteen digits take (16 + 1) * 2 = 34 bytes, more than 32, so the value
        // counts as absent and gives 0.
        int32_t receive;
    } cases[] = {{u"262144", 262144}, {u"1", 1}, {u"65536 bytes", 65536}, {u"1234567890123456", 0}};
    for (const Case& c : cases) {
        INFO(WideToUtf8(c.text, size_t(lstrlenW(reinterpret_cast<LPCWSTR>(c.text)))));
        // A text value of at most 32 bytes, its terminator included, is read as a number.
        const DWORD bytes = DWORD((lstrlenW(reinterpret_cast<LPCWSTR>(c.text)) + 1) * 2);
        REQUIRE(RegSetKeyValueW(HKEY_CURRENT_USER, key, L"SO_RCVBUF", REG_SZ, c.text, bytes) == ERROR_SUCCESS);
        // The send size remains 131072 throughout, so an unusable receive value does not disturb
        // the other one.
        CHECK(sizes() == std::make_pair(131072, c.receive));
    }
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"SO_SNDBUF");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"SO_RCVBUF");
    SetSessionPlatformHooks(before);
}
