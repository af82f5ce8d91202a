/*
 * Checks the shell code that turns plain values into file names, window positions, product names
 * and stored lists. The cases call that code directly with fixed input, so no window has to exist.
 * The settings store, the remembered layout and the desktop list live for the whole process, so a
 * case that uses them resets them at its start and its end. Cases that write files first point the
 * settings directory at a TempFolder.
 */
#include <catch2/catch.hpp>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "TempFolder.h"
#include "foundation/util/SettingsStore.h"
#include "shell/KeyboardLayout.h"
#include "shell/OperatingSystem.h"
#include "shell/WindowGeometry.h"

namespace {
// Lives at namespace scope because the log callback is a lambda without captures and can reach no
// local string.
std::string g_log;
}

TEST_CASE("keyboard files of layout ids") {
    SetKeyboardLog([](const char* text) { g_log += text; });
    struct Case {
        const char* layout;
        const char* file;
    };
    // The whole id decides, not just its low half: 00000409 and 00050409 share 0409 yet give
    // us.kbf and dvorak.kbf. Hex digits match in either case, as E0010411 and a0000409 show.
    for (const Case& c : {Case{"00000816", "portugue.kbf"}, Case{"00010416", "brazilian.kbf"},
                          Case{"00000409", "us.kbf"}, Case{"00050409", "dvorak.kbf"}, Case{"E0010411", "106.kbf"},
                          Case{"a0000409", "us_colemak.kbf"}, Case{"0000180a", "latinam.kbf"}}) {
        CHECK(KeyboardFileForLayout(c.layout) == c.file);
    }
    g_log.clear();
    // An id without a file yields "unknown", not us.kbf; the fallback is named in the log text
    // alone. The log is compared before the next call, so it covers just this one.
    CHECK(KeyboardFileForLayout("0000ffff") == "unknown");
    CHECK(g_log == "Cannot find suitable keyboard file. us.kbf will be used.\n");
    CHECK(KeyboardFileForLayout("abc") == "unknown");
    SetKeyboardLog(nullptr);
}

TEST_CASE("a layout change is announced once") {
    // Clears what an earlier case may have remembered; otherwise the first call below might report
    // no change.
    ForgetKeyboardLayout();
    CHECK(rememberKeyboardLayout("0000040C"));
    // The id is kept in lower case, which is why the same id typed as 0000040c counts as no change
    // below.
    CHECK(RememberedKeyboardLayout() == "0000040c");
    CHECK(ChosenKeyboardFile() == "french.kbf");
    CHECK_FALSE(rememberKeyboardLayout("0000040c"));
    CHECK(rememberKeyboardLayout("00000407"));
    CHECK(ChosenKeyboardFile() == "german.kbf");
    ForgetKeyboardLayout();
}

TEST_CASE("geometry setting") {
    SettingsResetForTest();
    WindowGeometry g;
    // A marker value: the third array element below is a string, so width must still be 77 after
    // loading.
    g.width = 77;
    const char* four = R"({"Geometry": [1, 2, 3, 4]})";
    // Four elements are too few. The array is refused with flags left at 0, and the refusal does
    // not use up the single load, since the next loadSetting succeeds.
    SettingsStoreReplaceJson(four, strlen(four));
    g.loadSetting();
    CHECK(g.flags == 0);
    const char* text = R"({"Geometry": [10, 20, "wide", 400, true]})";
    SettingsStoreReplaceJson(text, strlen(text));
    g.loadSetting();
    CHECK(g.flags == WindowGeometry::Loaded);
    CHECK(g.x == 10);
    CHECK(g.width == 77);
    CHECK(g.showCommand == 1);
    // Loaded once per process.
    const char* other = R"({"Geometry": [1, 1, 1, 1, 1]})";
    SettingsStoreReplaceJson(other, strlen(other));
    g.loadSetting();
    CHECK(g.x == 10);
    SettingsResetForTest();
}

TEST_CASE("captured geometry is relative to the monitor's work area") {
    WindowGeometry g;
    // Rectangles are given as left, top, right, bottom, so the width is 910 - 110 = 800 and the
    // height 660 - 60 = 600.
    const int32_t restored[4] = {110, 60, 910, 660};
    const int32_t monitor[4] = {0, 0, 1920, 1080};
    const int32_t work[4] = {0, 0, 1920, 1040};
    GeometryFromRects(&g, restored, monitor, work, 1);
    CHECK(g.x == 110);
    CHECK(g.y == 60);
    CHECK(g.width == 800);
    CHECK(g.height == 600);
    // The work area now starts 40 below the top of the monitor, as with a taskbar at the top. That
    // offset is added to the window's own: 60 + 40 = 100.
    const int32_t lowered[4] = {0, 40, 1920, 1080};
    GeometryFromRects(&g, restored, monitor, lowered, 1);
    CHECK(g.y == 100);
    CHECK(g.flags & WindowGeometry::Complete);
}

TEST_CASE("saved geometry replaces the old item in the store and in settings.jcfg") {
    SettingsResetForTest();
    const TempFolder dir("kvlc-geometry");
    const std::string file = dir.file("settings.jcfg");
    FILE* f = fopen(file.c_str(), "w");
    REQUIRE(f);
    // The old item differs from "Geometry" in case, so saving has to match names without regard to
    // case or the file would end up with two geometry items. "Kept" shows that unrelated items
    // survive the rewrite.
    fputs(R"({"GEOMETRY": [0, 0, 0, 0, 0], "Kept": 7})", f);
    fclose(f);
    // Has to come before the geometry is stored, so that the save goes to the temporary
    // settings.jcfg.
    SetSettingsDirectory((dir.path + "/").c_str());
    const char* server = R"({"FromServer": 1})";
    SettingsStoreLoad(cJSON_Parse(server));

    WindowGeometry g;
    g.x = -5, g.y = 40, g.width = 800, g.height = 600, g.showCommand = 3;
    StoreGeometrySetting(g);

    const SettingsDocument store = SettingsStore();
    const cJSON* inStore = cJSON_GetObjectItem(store.get(), "Geometry");
    REQUIRE(cJSON_GetArraySize(inStore) == 5);
    CHECK(cJSON_GetArrayItem(inStore, 0)->valueint == -5);
    CHECK(cJSON_GetArrayItem(inStore, 4)->valueint == 3);
    // cJSON_GetObjectItem ignores case and would find the new "Geometry" here; the case-sensitive
    // lookup proves that the old spelling is gone.
    CHECK_FALSE(cJSON_GetObjectItemCaseSensitive(store.get(), "GEOMETRY"));

    f = fopen(file.c_str(), "r");
    REQUIRE(f);
    // Zero-filled and read one byte short of its size, so cJSON_Parse gets a terminated string.
    char text[512] = {};
    (void)!fread(text, 1, sizeof text - 1, f);
    fclose(f);
    cJSON* saved = cJSON_Parse(text);
    REQUIRE(saved);
    const cJSON* array = cJSON_GetObjectItemCaseSensitive(saved, "Geometry");
    REQUIRE(cJSON_GetArraySize(array) == 5);
    const int want[5] = {-5, 40, 800, 600, 3};
    for (int i = 0; i < 5; ++i) CHECK(cJSON_GetArrayItem(array, i)->valueint == want[i]);
    CHECK_FALSE(cJSON_GetObjectItemCaseSensitive(saved, "GEOMETRY"));
    CHECK(cJSON_GetObjectItem(saved, "Kept"));
    CHECK_FALSE(cJSON_GetObjectItem(saved, "FromServer"));  // values of the server stay out of the file
    cJSON_Delete(saved);
    SettingsResetForTest();
}

TEST_CASE("operating-system names and text") {
    struct Case {
        int32_t major, minor, build;
        bool workstation;
        const char* name;
    };
    // Versions 10 and 11 share major and minor 10.0, so the build decides: 22000 is the first "11"
    // and 21999 still "10". The same version can name two products, as 5.2 is "XP" on a
    // workstation and "Server 2003" otherwise. Unmatched versions fall back to the bare kind,
    // "Server" or "Workstation".
    for (const Case& c :
         {Case{10, 0, 22631, true, "11"}, Case{10, 0, 22000, true, "11"}, Case{10, 0, 21999, true, "10"},
          Case{10, 0, 26100, false, "Server 2025"}, Case{10, 0, 20348, false, "Server 2022"},
          Case{10, 0, 17763, false, "Server 2019"}, Case{10, 0, 14393, false, "Server 2016"},
          Case{10, 0, 10240, false, "Server"}, Case{6, 3, 9600, true, "8.1"}, Case{6, 3, 9600, false, "Server 2012 R2"},
          Case{6, 1, 7601, true, "7"}, Case{6, 1, 7601, false, "Server 2008 R2"}, Case{6, 0, 6002, true, "Vista"},
          Case{5, 2, 3790, true, "XP"}, Case{5, 2, 3790, false, "Server 2003"}, Case{5, 1, 2600, true, "XP"},
          Case{5, 0, 2195, false, "Server 2000"}, Case{5, 1, 2600, false, "Server"},
          Case{11, 0, 1, true, "Workstation"}}) {
        INFO(c.major << "." << c.minor << " build " << c.build << (c.workstation ? " workstation" : " server"));
        CHECK(std::string(WindowsProductName(c.major, c.minor, c.build, c.workstation)) == c.name);
    }

    OperatingSystemVersion v;
    CHECK(FormatOperatingSystemText(v) == "Unknown Windows Version");
    v.known = true;
    v.major = 10, v.minor = 0, v.build = 22631, v.workstation = true;
    CHECK(FormatOperatingSystemText(v) == "Windows 11 version 10.0 build 22631");
    // The display version goes between the name and the word "version", the revision after the
    // build behind a dot.
    v.hasDisplayVersion = true, v.displayVersion = "23H2";
    v.hasUpdateRevision = true, v.updateRevision = 4169;
    CHECK(FormatOperatingSystemText(v) == "Windows 11 23H2 version 10.0 build 22631.4169");
    v.hasDisplayVersion = false;
    // The flag, not the value, decides whether a revision is printed, so 0 still appears as ".0".
    v.updateRevision = 0;
    CHECK(FormatOperatingSystemText(v) == "Windows 11 version 10.0 build 22631.0");
}

TEST_CASE("virtual desktop list in the window-state document") {
    SettingsResetForTest();
    const TempFolder dir("kvlc-desktops");
    SetSettingsDirectory((dir.path + "/").c_str());
    SetSessionServerName("server", 1);
    VirtualDesktopListResetForTest();
    TrackVirtualDesktops = 1;
    // Index 1 is left out on purpose. Loading stops at the gap and counts one desktop, although
    // VirtualDesktop2 is stored.
    const int64_t first[4] = {1, 2, 3, 4}, third[4] = {9, 9, 9, 9};
    WindowStateSetIntArray("VirtualDesktop0", first, 4);
    WindowStateSetIntArray("VirtualDesktop2", third, 4);
    CHECK(loadVirtualDesktopList() == 1);
    // A window on a new desktop gets the next index, which is written.
    DesktopId fresh;
    fresh.words[0] = 5;
    // One desktop was loaded, so the new id takes index 1 and fills the gap at VirtualDesktop1.
    CHECK(VirtualDesktopIndexOf(fresh) == 1);
    std::vector<int64_t> words;
    REQUIRE(WindowStateGetIntArray("VirtualDesktop1", &words));
    CHECK(words == std::vector<int64_t>{5, 0, 0, 0});
    CHECK(VirtualDesktopIndexOf(DesktopId()) == -1);  // the client's own desktop
    DesktopId known;
    known.words[0] = 1, known.words[1] = 2, known.words[2] = 3, known.words[3] = 4;
    // A desktop loaded from the document keeps its stored index; the lookup adds nothing when the
    // four words match.
    CHECK(VirtualDesktopIndexOf(known) == 0);
    TrackVirtualDesktops = 0;
    VirtualDesktopListResetForTest();
    SettingsResetForTest();
}
