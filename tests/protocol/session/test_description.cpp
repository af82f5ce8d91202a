/*
 * Turns a fixed machine into the JSON desktop description, the extended information text and the
 * names of video capabilities, and compares each with an expected result. The machine is filled in
 * by hand, so nothing depends on the computer that runs the cases. The description is also shaped
 * by the global settings store, so the cases that build one reset the store, load the JSON they
 * need, build, and reset it again before they end. The documents and byte strings that come back
 * belong to the caller, which frees them with cJSON_Delete and BstrDestroy.
 */
#include <catch2/catch.hpp>

#include <cjson/cJSON.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/util/SettingsStore.h"
#include "foundation/util/bstrlib.h"
#include "protocol/session/DesktopDescription.h"

namespace {

// The values are tied to the golden document and to the expected text further down, so a change
// here needs the same change there. The machine is returned by value, so a case can alter its own
// copy.
DesktopMachine FakeMachine() {
    DesktopMachine m;
    m.rootMultiple = {3840, 1080, 1016, 286};
    m.rootSingle = {1920, 1040, 508, 275};
    m.rootFullScreen = {1920, 1080, 508, 286};
    m.overlayPseudo = 2;
    m.overlayTrue = 1;
    m.hasMonitors = true;
    // Two monitors side by side: the second starts at x = 1920, and 1920 + 1920 gives the 3840 in
    // rootMultiple, as 508 + 508 gives its 1016.
    m.monitors = {{0, 0, 1920, 1080, 508, 286, true}, {1920, 0, 1920, 1080, 508, 286, false}};
    m.hasOsText = true;
    m.osText = "Windows 10 Pro 22H2 version 10.0 build 19045.3803";
    m.videoControllers = {{"Adapter One", "31.0.1"}, {"Adapter Two", "8.17"}};
    m.keyboardSpeed = 31;
    m.mouseButtons = 5;
    m.middleButtonInterval = 100;
    m.hasDisplayProperties = true;
    m.display.gamma[0] = 1.0f;
    m.display.gamma[1] = 1.0f;
    m.display.gamma[2] = 1.0f;
    m.display.frame[2] = 1919;
    m.display.frame[3] = 1079;
    m.display.modes = {{0, 148500, 1920, 2008, 2052, 2200, 0, 1080, 1084, 1089, 1125, 5}};
    m.display.hasMonitor = true;
    m.display.monitorVendor = "ACME";
    m.display.hSyncs = {{81.5f, 30.0f}};
    m.display.progClock = 1;
    m.display.clocks = {25175, 28322};
    m.display.rampRed = {0, 65535};
    m.display.rampGreen = {0, 65535};
    m.display.rampBlue = {0, 65535};
    m.hasSpaceball = true;
    m.spaceball = {3, 1, 2, 6, 0};
    m.keyboardFile = "german.kbf";
    m.codePage = 1252;
    m.hostName = "desk-01.example.test";
    m.cpuText = "GenuineIntel Test CPU @ 3.00GHz";
    m.keyboardCode = "00000407";
    m.workAreaWidth = 1920;
    m.workAreaHeight = 1040;
    m.frameWidth = 8;
    m.captionHeight = 23;
    m.videoCapabilities = 0x0220008A;
    m.loginUserName = "alice";
    m.hasNetworks = true;
    m.networks = {{"Ethernet", "Test Adapter", {"192.0.2.10", "2001:db8::10"}}, {"Idle", "No addresses", {}}};
    m.hasHostUserName = true;
    m.hostUserName = "DESK\\alice";
    return m;
}

// REQUIRE ends the case when the JSON is rejected, so no later check runs against settings that
// were not loaded.
void Store(const char* json) { REQUIRE(SettingsStoreReplaceJson(json, strlen(json))); }

// cJSON allocates the printed text, so it is copied into a string and released here. A null result
// becomes an empty string.
std::string Print(cJSON* doc) {
    char* text = cJSON_Print(doc);
    std::string s = text ? text : "";
    cJSON_free(text);
    return s;
}

}  // namespace

TEST_CASE("desktop description of a fixed machine matches the golden document") {
    SettingsResetForTest();
    // Turns on the keyboard and mouse parameters, which the next case shows to be left out without
    // this setting.
    Store(R"({"XF86Misc": 1})");
    cJSON* doc = BuildDesktopDescription(FakeMachine());
    REQUIRE(doc);
    std::ifstream file(KVLC_TEST_DATA "/desktop_description.golden.json");
    std::stringstream golden;
    golden << file.rdbuf();
    // Both sides go through cJSON_Print, so the golden file's own spacing does not matter, while
    // the order of its members does.
    cJSON* expected = cJSON_Parse(golden.str().c_str());
    REQUIRE(expected);
    // Same members in the same order, same values.
    CHECK(Print(doc) == Print(expected));
    cJSON_Delete(expected);
    cJSON_Delete(doc);
    SettingsResetForTest();
}

TEST_CASE("optional members follow their settings and sources") {
    SettingsResetForTest();
    DesktopMachine m = FakeMachine();
    m.loginUserName.clear();
    m.keyboardCode.clear();
    // Once "kbd param" is present, a speed of -1 is expected to give a rate of 1 and a delay of
    // 250.
    m.keyboardSpeed = -1;
    m.networks = {{"Loopback only", "", {}}};
    Store(R"({"XF86VidMode": 0})");
    cJSON* doc = BuildDesktopDescription(m);
    CHECK_FALSE(cJSON_HasObjectItem(doc, "kbd param"));
    CHECK_FALSE(cJSON_HasObjectItem(doc, "mouse param"));
    CHECK_FALSE(cJSON_HasObjectItem(doc, "vid mode"));
    CHECK_FALSE(cJSON_HasObjectItem(doc, "login username"));
    // An empty keyboard code keeps its member with an empty value, while an empty login name
    // removes the member altogether.
    CHECK(std::string(cJSON_GetObjectItem(doc, "kbd code")->valuestring).empty());
    CHECK(cJSON_GetArraySize(cJSON_GetObjectItem(doc, "networks")) == 0);
    cJSON_Delete(doc);

    // The string "1" turns the setting on just as the number does. The new JSON replaces the old
    // one whole, so the earlier "XF86VidMode": 0 no longer applies.
    Store(R"({"XF86Misc": "1"})");
    doc = BuildDesktopDescription(m);
    cJSON* kbd = cJSON_GetObjectItem(doc, "kbd param");
    REQUIRE(kbd);
    CHECK(cJSON_GetObjectItem(kbd, "rate")->valueint == 1);
    CHECK(cJSON_GetObjectItem(kbd, "delay")->valueint == 250);
    CHECK(cJSON_HasObjectItem(doc, "vid mode"));  // "XF86VidMode" is on by default
    cJSON_Delete(doc);

    // Modes that the display layer cannot describe are left out whatever the setting says.
    m.hasDisplayProperties = false;
    doc = BuildDesktopDescription(m);
    CHECK_FALSE(cJSON_HasObjectItem(doc, "vid mode"));
    cJSON_Delete(doc);
    SettingsResetForTest();
}

TEST_CASE("extended information text and video controller lines") {
    DesktopMachine m = FakeMachine();
    tagbstring* info = DesktopExtendedInfo(m);
    REQUIRE(info);
    // The comparison is exact: controllers are numbered from 0 and the last line has no line break
    // after it.
    CHECK(std::string(reinterpret_cast<char*>(info->data)) ==
          "KVL desktop extended info\n"
          "kvlc version: 12.5.4.9877 (64-bit)\n"
          "Host name: desk-01.example.test\n"
          "Operating System: Windows 10 Pro 22H2 version 10.0 build 19045.3803\n"
          "CPU: GenuineIntel Test CPU @ 3.00GHz\n"
          "Video Controller 0: Adapter One (31.0.1)\n"
          "Video Controller 1: Adapter Two (8.17)");
    BstrDestroy(info);
    // Without a system text its line stays and shows (null), and the CPU line still follows
    // directly.
    m.hasOsText = false;
    m.videoControllers.clear();
    info = DesktopExtendedInfo(m);
    CHECK(std::string(reinterpret_cast<char*>(info->data)).find("Operating System: (null)\nCPU: ") !=
          std::string::npos);
    BstrDestroy(info);
}

// A name belongs to one exact bit. 0x3 joins two bits and gives null although 0x2 alone has a
// name, and the single bits 0x1000 and 0x80000000 have none.
TEST_CASE("video capability names") {
    CHECK(std::string(VideoCapabilityName(0x2)) == "VIDEO_CAP_PASSTHROUGH_DECODE");
    CHECK(std::string(VideoCapabilityName(0x20000000)) == "VIDEO_CAP_NV_AV1_DECODE");
    CHECK(VideoCapabilityName(0x1000) == nullptr);
    CHECK(VideoCapabilityName(0x80000000u) == nullptr);
    CHECK(VideoCapabilityName(0x3) == nullptr);
}
