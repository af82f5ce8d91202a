/*
 * Sends protocol messages to the display handlers for server reset, client removal, session
 * control and counters, and checks the state they leave behind. Payloads are assembled with Bytes
 * and mostly go through Run; the result is read back from the resource table, from globals such as
 * AppliedSettings, ServerPacedState and WindowMode, and from the recording doubles Native and
 * SessionWindow. Those globals belong to the whole process and outlive a case, so cases write the
 * starting values they depend on before they send anything. Order matters inside a case, because a
 * suspend, a paced frame or a kept channel reset changes what the next message does.
 */
#include "DisplayFixture.h"

#include "devices/ChannelTunnel.h"
#include "display/Cursors.h"
#include "display/RefreshPacing.h"
#include "display/WindowControl.h"
#include "display/WindowHints.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/Statistics.h"
#include "foundation/util/XErrors.h"
#include "foundation/util/SettingsStore.h"
#include "shell/WindowGeometry.h"
#include "shell/ZelInputState.h"

#include "SessionDoubles.h"

#include <catch2/catch.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace kvlc::display;
using namespace kvlc::display::test;
namespace xs = kvlc::xserver;

namespace {

// Client 1's ids start at 0x00200000, client 2's at 0x00400000 (21-bit resource mask).
constexpr uint32_t Client1Window = 0x00200003, Client2Window = 0x00400003;

// The length passed is the number of bytes appended so far, so a test makes a short payload simply
// by appending fewer fields.
uint8_t Run(uint8_t (*handler)(const uint8_t*, uint32_t), const Bytes& m) {
    return handler(m.bytes.data(), uint32_t(m.bytes.size()));
}

// Body of a create-window message for a 20 x 20 child of the root at (x, 10). The attribute mask
// 0x2 has a single bit set, so exactly one 32-bit value follows it.
Bytes Window(uint32_t id, int x) {
    Bytes m;
    m.u32(id).u32(RootId).u8(0).u16(x).u16(10).u16(20).u16(20).u16(0).u32(0);
    m.u32(0x2).u32(0x00ff00);
    return m;
}

// The value takes two bytes with the low one first: Control(7, 1) is the body 7, 1, 0, and a body
// of 7, 1 lacks half of its value.
Bytes Control(int sub, int value) {
    Bytes m;
    m.u8(sub).u16(value);
    return m;
}

// Asks for the class of drawables, so the same lookup serves the root and the clients' windows.
// The record found is thrown away; the status alone is the answer.
bool Exists(uint32_t id) {
    void* value = nullptr;
    return xs::FindResourceByClass(&value, id, xs::ResourceClassDrawable, nullptr) == kvlc::Success;
}

// The server's channel resets (operation 118, function 0xFFFF) after `kept` of them were left
// alone: the first `kept` close nothing, the next closes sound output.
int SoundCloses = 0;
// Uses up the resets it sends: after ChannelResetsFollow(1) the one kept reset is gone and the
// next would close again. With 0 the loop is skipped and the first reset has to close sound.
void ChannelResetsFollow(int kept) {
    TunnelSoundHooks sound;
    sound.close = [] { ++SoundCloses; };
    SetTunnelSoundHooks(sound);
    const uint8_t reset[4] = {1, 0, 0xFF, 0xFF};
    SoundCloses = 0;
    for (int i = 0; i < kept; ++i) {
        CHECK(TunnelDeviceRequest(reset, 4, nullptr) == 0);
        CHECK(SoundCloses == 0);
    }
    CHECK(TunnelDeviceRequest(reset, 4, nullptr) == 0);
    CHECK(SoundCloses == 1);
    // Default hooks replace the counting ones, so that channel requests of later cases do not
    // reach SoundCloses.
    SetTunnelSoundHooks(TunnelSoundHooks{});
}

// Takes the statistics lock exclusively, so it must not be called while the caller holds that
// lock. The counter may not exist before the first flush and then counts as 0; callers compare
// against an earlier reading.
double FlushCount() {
    std::unique_lock<std::shared_mutex> lock(StatisticsLock());
    CounterRecord* r = ClientStatistics().find("flushes");
    return r ? r->current : 0;
}

}  // namespace

TEST_CASE("Message 18 leaves a fresh screen on which the next root draws again") {
    DisplaySession s(120, 80);
    MonitorLayoutResetForTest();
    // The two rectangles differ in height, 900 against 860, so the later check for a
    // multiRootHeight of 860 tells which of them the enumeration uses.
    InstallMonitors({MonitorReading{true, {0, 0, 1600, 900}, {0, 0, 1600, 860}, 1}});
    s.CreateGC(GcId, 0xff0000);
    REQUIRE(Run(HandleCreateWindow, Window(Client1Window, 10)) == 0);
    AddDesktopWindow(nullptr, Client1Window);
    VirtualRootShown = true;
    // Read before the reset because the counter carries on from earlier cases; the difference of 1
    // is what counts.
    const int generation = xs::ServerGeneration;
    CHECK(HandleServerReset(nullptr, 0) == kvlc::Success);
    CHECK_FALSE(VirtualRootShown);
    CHECK(xs::CurrentRootWindow == nullptr);
    CHECK_FALSE(Exists(Client1Window));
    CHECK_FALSE(Exists(RootId));
    CHECK(xs::ServerGeneration == generation + 1);
    CHECK(RootGeometry.multiRootWidth == 1600);  // the monitors were enumerated again
    CHECK(RootGeometry.multiRootHeight == 860);
    // The rest of the case draws, so it stops here if the reset left no screen.
    REQUIRE(xs::ScreenCount == 1);

    // The reset removed RootId too, so the root is created again by message, 120 x 80 with depth
    // 24, before a context or a window can use it.
    Bytes root;
    root.u32(RootId).u8(0).u16(0).u16(0).u16(120).u16(80).u8(24);
    REQUIRE(Run(HandleCreateDrawable, root) == kvlc::Success);
    // The colour differs from the first context's 0xff0000, so the pixel check shows that the new
    // context did the drawing.
    s.CreateGC(GcId, 0x0000ff);
    Bytes fill;
    fill.u32(RootId).u32(GcId).u16(5).u16(6).u16(2).u16(2);
    CHECK(Run(HandlePolyFillRectangle, fill) == kvlc::Success);
    // The rectangle starts at column 5 and is 2 wide, covering columns 5 and 6; column 7 is the
    // first one outside it.
    CHECK(s.RootPixel(5, 6) == 0x0000ff);
    CHECK(s.RootPixel(7, 6) != 0x0000ff);
    // The desktop windows of the last generation are forgotten with it.
    REQUIRE(Run(HandleCreateWindow, Window(Client1Window, 10)) == 0);
    // This window has the very id that was registered before the reset, so a list of desktop
    // windows that survived would claim it.
    void* value = nullptr;
    REQUIRE(xs::FindResourceByClass(&value, Client1Window, xs::ResourceClassDrawable, nullptr) == kvlc::Success);
    CHECK_FALSE(IsDesktopTypeWindow(static_cast<xs::WindowRecord*>(value)));
}

TEST_CASE("Message 18 forgets the pointer's last place and the modifiers sent to the old server") {
    DisplaySession s(64, 48);
    ZelInputState input;
    // The reset reaches the input state through this registered pointer. The object lives on the
    // stack, so it has to be unregistered before the case ends, which also sets up the run without
    // one.
    ZelInputState::setCurrent(&input);
    input.altDown = input.altGrDown = true;
    input.ctrlScan = 29;
    PointerState.lastX = 12;
    PointerState.lastY = 30;
    CHECK(HandleServerReset(nullptr, 0) == kvlc::Success);
    // Catch cannot take apart an expression joined with &&; the inner parentheses turn it into one
    // bool.
    CHECK((PointerState.lastX == -9000 && PointerState.lastY == -9000));
    CHECK(PointerState.displayed == nullptr);  // the old screen's cursors are gone
    CHECK_FALSE(input.altDown);
    CHECK_FALSE(input.altGrDown);
    CHECK(input.ctrlScan == 0);
    ZelInputState::setCurrent(nullptr);
    CHECK(HandleServerReset(nullptr, 0) == kvlc::Success);  // without a desktop
}

TEST_CASE("Message 91 frees one client's resources; a short payload or an index past the limit frees nothing") {
    DisplaySession s(120, 80);
    REQUIRE(Run(HandleCreateWindow, Window(Client1Window, 10)) == 0);
    REQUIRE(Run(HandleCreateWindow, Window(Client2Window, 50)) == 0);
    Bytes gone;
    // The index is the part of an id above the 21-bit resource mask: 0x00400003 >> 21 is 2 and
    // goes, 0x00200003 >> 21 is 1 and stays.
    gone.u16(2);
    CHECK(Run(HandleClientGone, gone) == kvlc::Success);
    CHECK_FALSE(Exists(Client2Window));
    CHECK(Exists(Client1Window));
    CHECK(Exists(RootId));

    Bytes empty;
    empty.u16(5);  // a client without resources
    CHECK(Run(HandleClientGone, empty) == kvlc::Success);
    Bytes past;
    // The limit itself is the boundary value: it is answered with Success and must not touch the
    // resources of client 1.
    past.u16(uint16_t(xs::ClientLimit));
    CHECK(Run(HandleClientGone, past) == kvlc::Success);
    Bytes shortBody;
    // Were the absent high byte taken as 0, this would read as index 1 and free Client1Window,
    // which the next check would catch.
    shortBody.u8(1);  // the low byte of client 1's index alone
    CHECK(Run(HandleClientGone, shortBody) == kvlc::Success);
    CHECK(Exists(Client1Window));
}

TEST_CASE("Message 55 sub-operation 7 frees every client on suspend and nothing otherwise") {
    DisplaySession s(120, 80);
    REQUIRE(Run(HandleCreateWindow, Window(Client1Window, 10)) == 0);
    // Value 2 comes first, while the window still exists, to show that it is value 1 and not the
    // sub-operation as such that frees clients.
    CHECK(Run(HandleDisplayControl, Control(7, 2)) == kvlc::Success);  // no suspend yet
    CHECK(Exists(Client1Window));
    CHECK(Run(HandleDisplayControl, Control(7, 1)) == kvlc::Success);
    CHECK_FALSE(Exists(Client1Window));
    CHECK_FALSE(Exists(RootId));
    // Value 0 ends the suspension. Value 2 after it and the unknown sub-operation 99 still answer
    // Success.
    CHECK(Run(HandleDisplayControl, Control(7, 0)) == kvlc::Success);
    CHECK(Run(HandleDisplayControl, Control(7, 2)) == kvlc::Success);
    CHECK(Run(HandleDisplayControl, Control(99, 0)) == kvlc::Success);
}

namespace {
std::vector<std::string> ControlLog;
// The text comes with its length, so exactly that many characters are copied, and the copy
// outlives the call.
void CaptureControlLog(const char* text, int64_t length) { ControlLog.emplace_back(text, size_t(length)); }
}  // namespace

TEST_CASE("Message 55 never fails: a short payload does what its sub-operation can without a value") {
    DisplaySession s(120, 80);
    REQUIRE(Run(HandleCreateWindow, Window(Client1Window, 10)) == 0);
    // Pacing depends on this setting: with 0, sub-operation 21 would leave ServerPacedState at 0
    // and the paced row would fail.
    AppliedSettings.avoidTearing = 1;
    ServerPacedState = 0;
    const LogSinkFn previous = LogSink.exchange(CaptureControlLog);
    // The rows share one session and run in order. The row that ends the paced frame needs the
    // state 1 left by the row before it, and the complete suspend comes last because it frees the
    // window the other rows expect to find.
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        bool windowKept;
        int32_t pacedState;
        bool stackReported;
    } cases[] = {
        {"empty", {}, true, 0, false},
        {"suspend without its value", {7, 1}, true, 0, false},
        {"a paced frame starts: no value needed", {21}, true, 1, false},
        {"and ends", {20}, true, 0, false},
        {"stacking report with value 1", {255, 1, 0}, true, 0, false},
        {"stacking report without a value", {255}, true, 0, false},
        {"stacking report with value 0", {255, 0, 0}, true, 0, true},
        {"suspend", {7, 1, 0}, false, 0, false},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        ControlLog.clear();
        CHECK(HandleDisplayControl(c.body.data(), uint32_t(c.body.size())) == kvlc::Success);
        CHECK(Exists(Client1Window) == c.windowKept);
        CHECK(ServerPacedState == c.pacedState);
        // Other lines may be logged as well, so the report is recognised by a part of its text in
        // any captured line.
        const bool reported = std::any_of(ControlLog.begin(), ControlLog.end(), [](const std::string& line) {
            return line.find("X11 vs Windows stack") != std::string::npos;
        });
        CHECK(reported == c.stackReported);
    }
    LogSink.store(previous);
    // Ends the suspension begun by the last row, so that it does not reach into the next case.
    CHECK(Run(HandleDisplayControl, Control(7, 0)) == kvlc::Success);
}

TEST_CASE("Message 55 resume puts the single window back at its stored geometry") {
    // `resumes` lists what Native should record, true for a maximised window and false for a
    // normal one; an empty list means the window is left alone. `rootHeightDrop` is how far resume
    // lowers the root height, so 1 turns 500 into 499.
    struct Case {
        const char* name;
        const char* settings;
        int scaling, saveGeometry;
        bool fullScreen;
        std::vector<bool> resumes;
        int rootHeightDrop;
    } cases[] = {
        {"maximised", R"({"Geometry": [10, 20, 800, 600, 3]})", 2, 0, false, {true}, 0},
        {"normal: the root follows the window", R"({"Geometry": [10, 20, 800, 600, 1]})", 2, 0, false, {false}, 1},
        {"no setting", R"({})", 2, 0, false, {false}, 1},
        {"scaling mode 0", R"({"Geometry": [10, 20, 800, 600, 3]})", 0, 0, false, {}, 0},
        {"the user's own geometry", R"({"Geometry": [10, 20, 800, 600, 3]})", 2, 1, false, {}, 0},
        {"full screen", R"({"Geometry": [10, 20, 800, 600, 3]})", 2, 0, true, {}, 0},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        DisplaySession s(32, 32);
        SettingsResetForTest();
        REQUIRE(SettingsStoreReplaceJson(c.settings, strlen(c.settings)));
        MainWindowGeometry = WindowGeometry();
        WindowMode.store(0);
        // Each of the last three rows changes one field of the maximised row: scaling mode 0,
        // saveGeometry 1 or full screen. That one field is enough to keep the window from being
        // put back.
        AppliedSettings.scalingMode = c.scaling;
        AppliedSettings.saveGeometry = c.saveGeometry;
        MainWindowState.fullScreenOn = c.fullScreen;
        RootGeometry.rootHeight = 500;
        CHECK(Run(HandleDisplayControl, Control(7, 1)) == kvlc::Success);
        CHECK(Run(HandleDisplayControl, Control(7, 0)) == kvlc::Success);
        CHECK(Native.resumes == c.resumes);
        CHECK(RootGeometry.rootHeight == 500 - c.rootHeightDrop);
    }
    WindowMode.store(1);
    // Default-constructed records undo what the rows set, so later cases do not inherit a scaling
    // mode or a full-screen state.
    AppliedSettings = AppliedSettingsRecord();
    MainWindowState = MainWindowStateRecord();
    MainWindowGeometry = WindowGeometry();
    SettingsResetForTest();
}

TEST_CASE("Message 55/10 value 1 keeps the channels and leaves scaling mode 2") {
    DisplaySession s(16, 16);
    // Drops the calls recorded so far, so that the count of menu rebuilds starts at 0: value 0
    // raises it to 1 and value 2 leaves it there.
    SessionWindow().clear();
    CHECK(Run(HandleDisplayControl, Control(10, 0)) == kvlc::Success);  // the settings again: menus rebuilt
    CHECK(SessionWindow().named("buildClientMenus").size() == 1);
    CHECK(Run(HandleDisplayControl, Control(10, 2)) == kvlc::Success);
    CHECK(SessionWindow().named("buildClientMenus").size() == 1);
    AppliedSettings.scalingMode = 2;
    CHECK(Run(HandleDisplayControl, Control(10, 1)) == kvlc::Success);
    CHECK(AppliedSettings.scalingMode == 0);
    // Mode 2 is the one given up: it went to 0 above, while mode 1 has to pass through the same
    // message unchanged.
    AppliedSettings.scalingMode = 1;
    CHECK(Run(HandleDisplayControl, Control(10, 1)) == kvlc::Success);
    CHECK(AppliedSettings.scalingMode == 1);
    AppliedSettings.scalingMode = 2;
    // Both kept the channels once: the next reset of the channels is the one that closes them.
    ChannelResetsFollow(1);
}

// Two probes frame the message. Before it the very first reset closes sound; after it one reset
// passes without effect and the second closes. The second probe also uses up the kept reset, so
// the next row starts with none.
TEST_CASE("After message 18 or 55/10/1 the server's next channel reset leaves sound and channels open") {
    const Bytes reset, suspend = Control(10, 1);
    struct Case {
        const char* what;
        uint8_t (*handler)(const uint8_t*, uint32_t);
        const Bytes* body;
    };
    for (const Case& c :
         {Case{"server reset", HandleServerReset, &reset}, Case{"clients suspended", HandleDisplayControl, &suspend}}) {
        INFO(c.what);
        DisplaySession s(16, 16);
        ChannelResetsFollow(0);  // nothing kept before
        CHECK(Run(c.handler, *c.body) == kvlc::Success);
        ChannelResetsFollow(1);
    }
}

TEST_CASE("Message 55/6 answers success also for a window mode the switch refuses") {
    DisplaySession s(16, 16);
    ::WindowMode.store(1);
    // The answer does not tell whether the mode changed, so the mode is read back after each value
    // and has to remain 1.
    for (const int value : {3, 0, 7}) {
        INFO(value);
        CHECK(Run(HandleDisplayControl, Control(6, value)) == kvlc::Success);
        CHECK(::WindowMode.load() == 1);
    }
    ::WindowMode.store(0);
}

TEST_CASE("Message 55 paces frames: 21 holds them, 20 presents the one that fell due and counts a flush") {
    DisplaySession s(16, 16);
    AppliedSettings.avoidTearing = 1;
    // State 0 means no paced frame, 1 a frame held by the server, 2 a frame that fell due while
    // held. Sub-operation 20 counts a flush from 1 or 2, but requests a frame only from 2.
    ServerPacedState = 0;
    // The counter outlives the cases, so the checks compare with this reading and not with fixed
    // numbers.
    const double flushes = FlushCount();

    // 20 without 21: nothing counted or presented.
    CHECK(Run(HandleDisplayControl, Control(20, 0)) == kvlc::Success);
    CHECK(Native.framesRequested == 0);
    CHECK(FlushCount() == flushes);

    CHECK(Run(HandleDisplayControl, Control(21, 0)) == kvlc::Success);
    CHECK(ServerPacedState == 1);
    // No frame fell due: the end of the paced frame presents nothing.
    CHECK(Run(HandleDisplayControl, Control(20, 0)) == kvlc::Success);
    CHECK(Native.framesRequested == 0);
    CHECK(FlushCount() == flushes + 1);

    CHECK(Run(HandleDisplayControl, Control(21, 0)) == kvlc::Success);
    ServerPacedState = 2;  // the pump's timer fired meanwhile
    CHECK(Run(HandleDisplayControl, Control(20, 0)) == kvlc::Success);
    CHECK(Native.framesRequested == 1);
    CHECK(ServerPacedState == 0);
    CHECK(FlushCount() == flushes + 2);

    // With tearing avoidance off, 21 is accepted but starts no paced frame.
    AppliedSettings.avoidTearing = 0;
    CHECK(Run(HandleDisplayControl, Control(21, 0)) == kvlc::Success);
    CHECK(ServerPacedState == 0);
    AppliedSettings.avoidTearing = 1;
}

TEST_CASE("Message 51 loads the server's counters into the server set, never the client set") {
    // Puts one byte in front of the JSON text, 0 unless a test asks otherwise; a 1 there is
    // refused with BadRequest. The length covers that byte, and since it may be zero the body
    // cannot be measured as a C string.
    auto send = [](const std::string& text, uint8_t first = 0) {
        std::string body(1, char(first));
        body += text;
        return HandleServerCounters(reinterpret_cast<const uint8_t*>(body.data()), uint32_t(body.size()));
    };
    CHECK(HandleServerCounters(nullptr, 0) == kvlc::BadLength);
    CHECK(send("{}", 1) == kvlc::BadRequest);
    int clientCount;
    {
        // The inner block releases the lock before the next message. It is not recursive, so a
        // handler taking it on this thread could never proceed.
        std::unique_lock<std::shared_mutex> lock(StatisticsLock());
        clientCount = ClientStatistics().count;
    }
    CHECK(send("{}") == kvlc::Success);
    CHECK(send("{\"cpu\": [1, 2") == kvlc::Success);  // does not parse: skipped
    CHECK(send("[1, 2]") == kvlc::Success);           // not an object
    CHECK(send("{\"_Name\": [\"cpu\"], \"_Second\": [7]}") == kvlc::Success);
    // Only "_Tick" itself marks the full form: "_tick" is a compact body's member like any other.
    CHECK(send("{\"_tick\": 3, \"_Name\": [\"cpu\", \"disk\"], \"_Second\": [7, 5]}") == kvlc::Success);
    std::unique_lock<std::shared_mutex> lock(StatisticsLock());
    // The pointer may be null, in which case the default server set is the one to look at. The
    // reference is used under the lock taken just before.
    StatisticsSet& server = ServerStatisticsSet ? *ServerStatisticsSet : DefaultServerStatistics();
    CHECK(server.find("cpu") != nullptr);
    CHECK(server.find("disk") != nullptr);
    // An unchanged count also covers names this case does not look up one by one.
    CHECK(ClientStatistics().count == clientCount);
    CHECK(ClientStatistics().find("cpu") == nullptr);
}
