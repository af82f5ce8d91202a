// The performance panel's counter JSON in a desktop session as the program starts it, under Wine
// against the session test server: the client counters registered by the desktop's start-up and
// ticked every second, followed by the server's counters from drawing message 51 in its full and
// compact forms.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "DesktopSession.h"
#include "PanelCounters.h"
#include "foundation/util/SettingsStore.h"
#include "shell/HtmlWindow.h"

namespace {

std::string g_status;  // the panel's status JSON once the server's compact form is in

VOID CALLBACK Poll(HWND, UINT, UINT_PTR, DWORD) {
    if (!g_status.empty()) return;
    const std::string text = PanelStatusJson();
    std::vector<ShownCounter> counters;
    if (!ReadPanelCounters(text, &counters)) return;
    const ShownCounter* load = FindShownCounter(counters, "server node load");
    const ShownCounter* sent = FindShownCounter(counters, "bytes sent");
    if (load && load->second.size() == 60 && load->second[59] == 42 && sent && sent->value > 0) g_status = text;
}

// Message 1 making a 400 by 300 root window: the display and its server set come with it.
const char kRootPacket[] = R"({"packet": [1, {"hex": "01002000000000000090012c0118"}]})";

// Message 51: a zero byte, then the JSON text.
std::string CountersPacket(const std::string& json) {
    std::string hex = "00";
    char byte[3];
    for (unsigned char c : json) {
        snprintf(byte, sizeof byte, "%02x", c);
        hex += byte;
    }
    return R"({"packet": [51, {"hex": ")" + hex + R"("}]})";
}

}  // namespace

TEST_CASE("the panel receives the client's counters, then the server's as its messages load them") {
    SettingsResetForTest();
    g_status.clear();
    const std::string before = R"({"_Tick": 10, "old counter": {"second": [9]}})";
    const std::string full = R"({"_Tick": 7200, "_Version": 3,
        "server node load": {"second": [1, 2, 3], "hour": [5], "name": "Node load", "max": 100},
        "memory": {"second": [7]}})";
    const std::string compact = R"({"_Name": ["renamed", "memory", "sessions"], "_AltName": ["Load", ""],
        "_Max": [200, "x"], "_Second": [42, null, 3]})";
    SessionTestPeer peer;
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"MultipleWindowMode": 0, "ShowServerStatus": 0, "ScalingMode": 0},
        "actions": [{"wait": {"minor": 81, "count": 1, "timeout": 60}}, )" +
                       std::string(kRootPacket) + ", " + CountersPacket(before) + ", " + CountersPacket(full) +
                       R"(, {"stall": 0.5}, )" + CountersPacket(compact) +
                       R"(, {"stall": 5}, {"packet": [56, ""]}]})"));
    UINT_PTR poll = 0;
    RunDesktopSession(peer, nullptr, [&poll](ZelDesktop&) { poll = SetTimer(nullptr, 0, 50, Poll); });
    KillTimer(nullptr, poll);
    SettingsResetForTest();
    REQUIRE(!g_status.empty());
    INFO(g_status);
    CHECK(g_status.find("nan") == std::string::npos);  // no data is null
    std::vector<ShownCounter> shown;
    REQUIRE(ReadPanelCounters(g_status, &shown));
    const auto at = [&shown](const char* key) {
        for (size_t i = 0; i < shown.size(); ++i)
            if (shown[i].key == key) return int(i);
        return -1;
    };

    // The client counters of the desktop's start-up come first, in registration order; only the
    // cumulative one shows its running total.
    const char* const client[] = {"client cpu kvlc", "client cpu all", "bytes sent", "response delay"};
    for (int i = 0; i < 4; ++i) {
        INFO(client[i]);
        const int k = at(client[i]);
        REQUIRE(k >= 0);
        if (i) CHECK(k > at(client[i - 1]));
        const ShownCounter& c = shown[size_t(k)];
        CHECK(c.second.size() == 60);
        CHECK(c.minute.size() == 60);
        CHECK(c.hour.size() == 60);
        CHECK(c.day.size() == 60);
        CHECK(c.hasValue == (i == 2));
        CHECK_FALSE(c.hasName);
        CHECK_FALSE(c.hasMax);
    }
    CHECK(!std::isnan(FindShownCounter(shown, "client cpu kvlc")->second[59]));  // sampled every second

    // The server's counters follow; the second full form removed the first one's.
    CHECK(at("old counter") == -1);
    const int load = at("server node load");
    REQUIRE(load > at("response delay"));
    CHECK(at("memory") == load + 1);
    CHECK(at("sessions") == load + 2);  // a name past the set's count is added
    CHECK(at("renamed") == -1);         // a known position keeps its name

    // The full form's series start after the current slot, so they show as the oldest values;
    // the compact form's second is the latest, its alternative name and maximum replace the full
    // form's.
    const ShownCounter& node = shown[size_t(load)];
    CHECK(node.second[0] == 2);
    CHECK(node.second[1] == 3);
    CHECK(std::isnan(node.second[2]));
    CHECK(node.second[59] == 42);
    CHECK(node.hour[0] == 5);
    CHECK(node.name == "Load");
    CHECK(node.max == 200);
    CHECK_FALSE(node.hasValue);
    const ShownCounter& memory = shown[size_t(load + 1)];
    CHECK(std::isnan(memory.second[59]));  // null in the compact form: no data
    CHECK_FALSE(memory.hasName);
    CHECK(memory.max == 0);  // a maximum that is not a number
    const ShownCounter& sessions = shown[size_t(load + 2)];
    CHECK(sessions.second[59] == 3);
    CHECK_FALSE(sessions.hasMax);
}
