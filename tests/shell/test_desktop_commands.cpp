// The edit menu's commands, the automatic copy of the X selection and the trace switch: what each
// asks of the clipboard bridge and the capture code, and the requests the server receives.
#include <catch2/catch.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "BatchFixture.h"
#include "SessionDoubles.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/ServerTrace.h"
#include "shell/DesktopCommands.h"
#include "shell/DesktopServices.h"

namespace {

// Runs the edit menu commands, the automatic copy and the trace switch, and compares two records
// after each: the calls noted by the session window double, and the requests taken off the
// writer's queue. The double, the settings store and the joined-session flag outlive a single test
// case, so the fixture resets them on both sides of each one. Inside a case the call list grows
// until it is cleared, which is why it is cleared before each new step. The trace cases also
// compare the display report text, once as sent in a mark request and once built straight from a
// record.
void* const kWindow = reinterpret_cast<void*>(0x1234);

struct CommandFixture : Fixture {
    CommandFixture() {
        SessionWindow().clear();
        SettingsResetForTest();
        LaunchJoinedSession.store(false);
    }
    ~CommandFixture() {
        SessionWindow().clear();
        SettingsResetForTest();
        LaunchJoinedSession.store(false);
    }
    // Empties the queue as it reads, so a second call returns only what was queued since the
    // first.
    std::vector<std::string> hex() {
        std::vector<std::string> out;
        for (const std::vector<uint8_t>& r : DrainQueuedRequests(writer)) out.push_back(ToHex(r));
        return out;
    }
};

// The text of a trace mark request of kind 1 (minor 35: header, kind u16, length u16, text).
std::string MarkText(const std::vector<uint8_t>& request) {
    // REQUIRE and not CHECK: the lines below index bytes 4 to 7 and must not run on a shorter
    // request.
    REQUIRE(request.size() >= 8);
    CHECK(request[1] == 35);
    CHECK((request[4] | request[5] << 8) == 1);
    const size_t length = size_t(request[6] | request[7] << 8);
    // Bytes past the text are accepted, so a padded request passes. "client version: 12.5.4.9877"
    // has 27 characters, so its length bytes are 1B 00 and the request needs at least 35 bytes.
    REQUIRE(request.size() >= 8 + length);
    return std::string(request.begin() + 8, request.begin() + 8 + long(length));
}

}  // namespace

TEST_CASE_METHOD(CommandFixture, "each edit-menu command reaches its operation") {
    // The expected strings give the window as a decimal number: 0x1234 becomes 4660, so command
    // 148 must yield "copyXSel 3 4660".
    const std::string w = std::to_string(uintptr_t(kWindow));
    // Each copy operation has three commands, carrying 0, 3 and 2 in that order. The number comes
    // before the window for copyXSel and after it for the other two. Command 147 alone expects
    // window 0 although kWindow is passed in.
    const struct {
        uint32_t command;
        std::string call;
    } table[] = {
        {147, "copyXSel 0 0"},
        {148, "copyXSel 3 " + w},
        {149, "copyXSel 2 " + w},
        {150, "pasteClipboard 1"},
        {151, "pasteFile " + w},
        {152, "copyWindow " + w + " 0"},
        {153, "copyWindow " + w + " 3"},
        {154, "copyWindow " + w + " 2"},
        // The capture-running flag is set before a rectangle copy starts.
        {155, "copyRectangle " + w + " 0 capture 1"},
        {156, "copyRectangle " + w + " 3 capture 1"},
        {157, "copyRectangle " + w + " 2 capture 1"},
    };
    for (const auto& row : table) {
        INFO("command " << row.command);
        SessionWindow().calls.clear();
        CHECK(RunEditMenuCommand(dispatcher, row.command, kWindow));
        // The whole list is compared, so a second call made by the same command fails the row too.
        CHECK(SessionWindow().calls == std::vector<std::string>{row.call});
        CHECK(hex().empty());
    }
    // Catch runs the test case again from the top, with a new fixture, for each section, so the
    // table above is also checked before each of them.
    SECTION("Clear X Selection is the plain request 56 alone") {
        SessionWindow().calls.clear();
        CHECK(RunEditMenuCommand(dispatcher, kEditClearXSelection, kWindow));
        // The second byte is the request number, 0x38 = 56. The last two are the length, low byte
        // first: 1, as X counts in units of four bytes.
        CHECK(hex() == std::vector<std::string>{"8C 38 01 00"});
        CHECK(SessionWindow().calls.empty());
    }
    SECTION("ids outside the edit menu do nothing") {
        SessionWindow().calls.clear();
        // 146 and 158 lie directly outside the table's range of 147 to 157, so a range check that
        // is off by one fails here.
        for (uint32_t id : {0u, 146u, 158u, 34151u, 34153u}) CHECK_FALSE(RunEditMenuCommand(dispatcher, id, kWindow));
        CHECK(SessionWindow().calls.empty());
        CHECK(hex().empty());
    }
}

TEST_CASE_METHOD(CommandFixture, "the automatic copy in a joined session needs the presenter's edit menu") {
    // A joined session starts with the session control value 1; the server may change it.
    const struct {
        bool joined;
        int32_t control;
        const char* settings;
        // In a joined session with control value 1 the setting must be present and nonzero;
        // leaving it out acts like 0. With control value 2, or outside a joined session, the copy
        // is asked for even with empty settings.
        bool asks;
    } table[] = {
        {false, 0, "{}", true},
        {true, 1, "{}", false},
        {true, 1, "{\"ShowPresenterEditMenu\": 0}", false},
        {true, 1, "{\"ShowPresenterEditMenu\": 1}", true},
        {true, 2, "{}", true},
    };
    for (const auto& row : table) {
        INFO(row.joined << " " << row.control << " " << row.settings);
        SessionWindow().calls.clear();
        // If the JSON were refused, the row would be judged on the settings of an earlier one, so
        // the case stops here.
        REQUIRE(SettingsStoreReplaceJson(row.settings, strlen(row.settings)));
        LaunchJoinedSession.store(row.joined);
        SessionControlValue.store(row.control);
        AutoCopyXSelection(dispatcher);
        CHECK(SessionWindow().calls ==
              (row.asks ? std::vector<std::string>{"copyXSel 1 0"} : std::vector<std::string>{}));
    }
}

TEST_CASE_METHOD(CommandFixture, "the trace switch turns the server's trace on with the reports, then off") {
    // The hooks must be in place before the switch is turned on, because the display report is
    // built and queued during that call.
    SessionPlatformHooks hooks;
    hooks.readTraceDisplay = [](TraceDisplayRecord* record) {
        TraceDisplayAdapter adapter;
        adapter.description = "Wine Adapter";
        adapter.primary = adapter.active = true;
        // The three flags are primary, active and attached, in that order, as the labels in the
        // expected report show.
        adapter.monitors.push_back({"Generic Monitor", false, true, true});
        record->adapters.push_back(adapter);
        record->monitors.push_back({0, 0, 1024, 768, true, 1, "\\\\.\\DISPLAY1"});
    };
    SetSessionPlatformHooks(hooks);

    // The return value is the new state of the trace. The start request, 0x1F = 31, must be queued
    // ahead of the two marks.
    CHECK(ToggleServerTrace(dispatcher));
    std::vector<std::vector<uint8_t>> on = DrainQueuedRequests(writer);
    REQUIRE(on.size() == 3);
    CHECK(ToHex(on[0]) == "8C 1F 01 00");
    CHECK(MarkText(on[1]) == "client version: 12.5.4.9877");
    CHECK(MarkText(on[2]) ==
          "Display Device 0 (primary) (active): Wine Adapter\n"
          "  Monitor 0 (active) (attached): Generic Monitor\n"
          "\nAccording to EnumDisplayMonitors:\n"
          " Monitor 1: 1024x768+0+0 (primary) \"\\\\.\\DISPLAY1\"\n");
    // The menus are refreshed once the switch is on (the trace-start item greys).
    CHECK(SessionWindow().calls == std::vector<std::string>{"traceManagerForTrace 1", "menuState"});
    CHECK(ServerTraceOn);

    SessionWindow().calls.clear();
    // This call goes the other way because the first one left ServerTraceOn set. Turning off sends
    // request 0x20 = 32 alone, without marks, and leaves the flag clear for later cases.
    CHECK_FALSE(ToggleServerTrace(dispatcher));
    CHECK(hex() == std::vector<std::string>{"8C 20 01 00"});
    CHECK(SessionWindow().calls == std::vector<std::string>{"traceManagerForTrace 0", "menuState"});
    CHECK_FALSE(ServerTraceOn);
}

TEST_CASE("the display report of the server trace") {
    TraceDisplayRecord record;
    TraceDisplayAdapter first;
    first.description = std::string(200, 'a');  // cut at 128
    first.mirroring = true;
    TraceDisplayAdapter second;
    second.description = "B";
    // Both monitors are reported as "Monitor 1": the number printed is the index of their adapter,
    // counted from 0, and not their own position.
    second.monitors.push_back({"M1", true, false, false});
    second.monitors.push_back({"M2", false, false, true});
    record.adapters = {first, second};
    // The controller lines take the place of the blank line that stands before the
    // EnumDisplayMonitors heading when there are no controllers.
    record.machine.videoControllers = {{"GPU", "1.0"}, {"GPU2", "2.0"}};
    // The plus sign is fixed text and the signed coordinate follows it, so -1280 gives "+-1280".
    // This list counts from 1. The number before the name is left out for 0 here and for 1 in the
    // trace switch case, but printed for 3.
    record.monitors.push_back({-1280, 0, 1280, 1024, false, 0, "L"});
    record.monitors.push_back({0, 0, 1920, 1080, true, 3, "P"});
    CHECK(BuildTraceDisplayReport(record) == "Display Device 0 (mirroring): " + std::string(128, 'a') + "\n" +
                                                 "Display Device 1: B\n"
                                                 "  Monitor 1 (primary): M1\n"
                                                 "  Monitor 1 (attached): M2\n"
                                                 "Video Controller 0: GPU (1.0)\n"
                                                 "Video Controller 1: GPU2 (2.0)\n"
                                                 "According to EnumDisplayMonitors:\n"
                                                 " Monitor 1: 1280x1024+-1280+0 \"L\"\n"
                                                 " Monitor 2: 1920x1080+0+0 (primary) 3 \"P\"\n");
    CHECK(BuildTraceDisplayReport(TraceDisplayRecord()) == "\nAccording to EnumDisplayMonitors:\n");
}
