// The performance panel's page contract (requests, envelopes, statistics and settings sent to the
// page) and its borderless window (hit test, edge snapping).
#include <catch2/catch.hpp>

#include <cJSON.h>

#include <cstring>
#include <mutex>
#include <string>

#include "foundation/util/SettingsStore.h"
#include "foundation/util/Statistics.h"
#include "shell/HtmlWindow.h"
#include "shell/PerformancePanel.h"

// Checks the panel's logic by plain function calls, without opening a window: request text is
// parsed, JSON is built for the page, and rectangles and cursor points are turned into hit codes
// and positions. The statistics and the settings store are shared by the whole process, so the
// case that changes them detaches its server set and resets the store. A PanelSnap carries its
// state from one call to the next, so the steps of the dragging case depend on their order.
TEST_CASE("the page's requests: exact names, exact part counts") {
    // Fields a request does not use stay 0. The bandwidth is taken times ten and cut towards zero:
    // 2.55 gives 25 and -1.99 gives -19, while 1e300, too large for the result, gives 0. An empty
    // part still counts as a part, so "setBandwidth," is accepted with 0 but "RequestStatus," is
    // ignored.
    struct Case {
        const char* text;
        PanelRequest::Kind kind;
        int32_t value, width, height;
    } cases[] = {
        {"RequestStatus", PanelRequest::RequestStatus, 0, 0, 0},
        {"requestStatus", PanelRequest::Ignored, 0, 0, 0},
        {"RequestStatus,", PanelRequest::Ignored, 0, 0, 0},
        {"setExperience,3", PanelRequest::SetExperience, 3, 0, 0},
        {"setExperience,  42abc", PanelRequest::SetExperience, 42, 0, 0},
        {"setExperience,x", PanelRequest::SetExperience, 0, 0, 0},
        {"setExperience,1,2", PanelRequest::Ignored, 0, 0, 0},
        {"setBandwidth,2.55", PanelRequest::SetBandwidth, 25, 0, 0},
        {"setBandwidth,0", PanelRequest::SetBandwidth, 0, 0, 0},
        {"setBandwidth,fast", PanelRequest::SetBandwidth, 0, 0, 0},
        {"setBandwidth,-1.99", PanelRequest::SetBandwidth, -19, 0, 0},
        {"setBandwidth,1e300", PanelRequest::SetBandwidth, 0, 0, 0},
        {"setBandwidth,", PanelRequest::SetBandwidth, 0, 0, 0},
        {"setWindowSize,382,236", PanelRequest::SetWindowSize, 0, 382, 236},
        {"setWindowSize,382", PanelRequest::Ignored, 0, 0, 0},
        {"", PanelRequest::Ignored, 0, 0, 0},
        {",", PanelRequest::Ignored, 0, 0, 0},
    };
    for (const Case& c : cases) {
        INFO(c.text);
        const PanelRequest request = ParsePanelRequest(c.text);
        CHECK(request.kind == c.kind);
        CHECK(request.value == c.value);
        CHECK(request.width == c.width);
        CHECK(request.height == c.height);
    }
}

TEST_CASE("envelopes, statistics and settings for the page") {
    // The payload goes in as JSON, not as a quoted string, and the spacing is compared exactly.
    CHECK(PanelUpdateJson("updateMode", PanelModePayload(true)) ==
          "{ \"type\":\"updateMode\",\"payload\":{\"mode\": \"compact\"}}");
    CHECK(std::string(PanelModePayload(false)) == "{\"mode\": \"full\"}");

    // Statistics: the client's counters, and the server's once its set exists.
    StatCounter counter;
    RegisterClientCounter(counter, "test panel counter");
    std::string status = PanelStatusJson();
    CHECK(status.find("\"test panel counter\":{\"second\":[") != std::string::npos);
    StatisticsSet server;
    StatCounter serverCounter;
    {
        // The block ends the lock before PanelStatusJson is called; a std::shared_mutex must not
        // be locked again by the thread that holds it.
        std::lock_guard<std::shared_mutex> guard(StatisticsLock());
        StatisticsSet::addCounter(server, serverCounter, "server node load", 0);
        // Published only after its counter has been added, within the same lock.
        ServerStatisticsSet = &server;
    }
    status = PanelStatusJson();
    CHECK(status.find("\"server node load\"") != std::string::npos);
    CHECK(status.find("\"test panel counter\"") != std::string::npos);
    {
        std::lock_guard<std::shared_mutex> guard(StatisticsLock());
        // The pointer goes before the set is emptied, and both under one lock, so a reader that
        // takes the lock never meets a half-cleared set. It must also go before the local set
        // ends.
        ServerStatisticsSet = nullptr;
        StatisticsSet::clear(server);
    }
    CHECK(PanelStatusJson().find("server node load") == std::string::npos);

    // Settings: the launch language fills a missing or empty "lang"; a given one stays.
    SettingsResetForTest();
    // With an empty store the result is empty: the launch language alone does not make a settings
    // object.
    CHECK(PanelSettingsJson("fra").empty());
    const char empty[] = R"({"Pin": 1, "lang": ""})";
    REQUIRE(SettingsStoreReplaceJson(empty, strlen(empty)));
    CHECK(PanelSettingsJson("fra") == R"({"Pin":1,"lang":"fra"})");
    // The language is also written back to the store, not only into the text for the page.
    CHECK(SettingsGetString("lang", "") == "fra");
    const char given[] = R"({"lang": "deu"})";
    REQUIRE(SettingsStoreReplaceJson(given, strlen(given)));
    CHECK(PanelSettingsJson("fra") == R"({"lang":"deu"})");
    // Leaves no language behind for other tests.
    SettingsResetForTest();
}

TEST_CASE("the borderless panel's frame: caption, edges and corners within 4 pixels") {
    // Left, top, right, bottom. The bands begin 4 pixels before an edge and end 3 past it: for the
    // left edge at 100, 96 hits and 104 misses; for the right one at 500, 503 hits and 504 misses.
    // A point in two bands, such as 101,101, is a corner.
    const PanelRect window{100, 100, 500, 400}, title{110, 100, 300, 120};
    struct Case {
        int32_t x, y, code;
    } cases[] = {
        {150, 110, kPanelHitCaption}, {300, 250, kPanelHitNowhere},   {96, 250, kPanelHitLeft},
        {95, 250, kPanelHitNowhere},  {503, 250, kPanelHitRight},     {504, 250, kPanelHitNowhere},
        {400, 99, kPanelHitTop},      {400, 397, kPanelHitBottom},    {101, 101, kPanelHitTopLeft},
        {499, 96, kPanelHitTopRight}, {98, 402, kPanelHitBottomLeft}, {497, 397, kPanelHitBottomRight},
        {104, 250, kPanelHitNowhere},
    };
    for (const Case& c : cases) {
        INFO(c.x << "," << c.y);
        CHECK(PanelHitTest(window, title, {c.x, c.y}) == c.code);
    }
}

TEST_CASE("dragged near the work area's right edge the panel jumps to it and stays until pulled 20 pixels") {
    const PanelRect work{0, 0, 1920, 1040};
    // Kept through all the steps below: 0 is free, 1 held at the edge, 2 pulled loose.
    PanelSnap snap;
    PanelPoint at;
    // Far from every edge: nothing.
    CHECK_FALSE(PanelSnapMove(snap, work, {500, 300, 900, 600}, {600, 310}, &at));
    CHECK(snap.state == 0);
    // 15 pixels from the right edge: onto it.
    REQUIRE(PanelSnapMove(snap, work, {1505, 300, 1905, 600}, {1600, 310}, &at));
    // The panel is 400 wide, so its left side goes to 1920 - 400 = 1520.
    CHECK(at.x == 1520);
    CHECK(at.y == 300);
    CHECK(snap.state == 1);
    // Small drags keep it there.
    REQUIRE(PanelSnapMove(snap, work, {1510, 305, 1910, 605}, {1610, 315}, &at));
    CHECK(at.x == 1520);
    // Only the snapped direction is held; the panel still follows the drag up and down.
    CHECK(at.y == 305);
    // The cursor more than 20 pixels away: it comes loose, and stays loose while it is pulled.
    CHECK_FALSE(PanelSnapMove(snap, work, {1495, 300, 1895, 600}, {1579, 310}, &at));
    CHECK(snap.state == 2);
    // The right side is again 15 pixels from the edge, which was enough to snap in state 0 but is
    // not in state 2.
    CHECK_FALSE(PanelSnapMove(snap, work, {1505, 300, 1905, 600}, {1589, 310}, &at));
    CHECK(snap.state == 2);
    // Only a tight touch snaps in that state.
    REQUIRE(PanelSnapMove(snap, work, {1522, 300, 1922, 600}, {1600, 310}, &at));
    CHECK(at.x == 1520);
    // Far from every edge again: free.
    CHECK_FALSE(PanelSnapMove(snap, work, {500, 300, 900, 600}, {600, 310}, &at));
    CHECK(snap.state == 0);
    // Top and left corner together.
    REQUIRE(PanelSnapMove(snap, work, {10, 12, 410, 312}, {50, 50}, &at));
    CHECK(at.x == 0);
    CHECK(at.y == 0);
}
