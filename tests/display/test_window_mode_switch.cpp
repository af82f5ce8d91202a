// The switch between the multiple-window modes, the desktop backdrop, the virtual desktops of
// top-levels saved in the window-state document, and a new root size in mode 2.
#include "TempFolder.h"
#include "TopLevelFixture.h"
#include "display/DesktopOwner.h"
#include "display/DisplayProbes.h"
#include "foundation/util/SettingsStore.h"

#include <algorithm>
#include <fstream>

// The session layer's call.
void ApplyWindowModeMessage(uint16_t v);

using namespace kvlc::display;
using namespace kvlc::display::test;
namespace xs = kvlc::xserver;

namespace {

constexpr uint32_t A = 0x00200101, B = 0x00200102, C = 0x00200103;

std::string Id(uint32_t id) { return std::to_string(id); }

std::vector<std::string> Only(const std::vector<std::string>& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : log)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// A window-state document in a temporary folder, on Windows 10.
struct WindowStateFile {
    WindowStateFile() {
        SetSettingsDirectory(folder.path.c_str());
        SetSessionServerName("host", 3);
        DisplayEnvironment.windows10 = 1;
        SaveVirtualDesktop = 1;
    }
    ~WindowStateFile() {
        SettingsResetForTest();
        DisplayEnvironment.windows10 = 0;
    }
    void Write(const std::string& json) const { std::ofstream(WindowStateFilePath()) << json; }
    std::string Read() const {
        std::ifstream in(WindowStateFilePath());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    TempFolder folder;
};

}  // namespace

TEST_CASE("Mode 2 to mode 1: framed windows, minimised and maximised states kept, borders removed") {
    TopLevelSession s(2);
    xs::WindowRecord* a = s.Native(A, 10, 10, 100, 80, false, 3);
    s.Native(B);
    s.Property32(B, AtomWmState, {3});
    s.Native(C);
    s.Property32(C, AtomWindowStateList, {StateMaximisedVert, StateMaximisedHorz});
    (void)a;
    // The popups' owner window, made once however often it is asked for.
    void* owner = DesktopOwnerWindow();
    REQUIRE(owner);
    CHECK(DesktopOwnerWindow() == owner);
    CHECK(Only(s.native.TakeLog(), "create owner").size() == 1);

    CHECK(SetWindowMode(1) == kvlc::Success);
    CHECK(WindowMode.load() == 1);
    CHECK_FALSE(modeSwitchGuard);
    const std::vector<std::string> log = s.native.TakeLog();
    CHECK(Only(log, "create") == std::vector<std::string>{"create framed " + Id(A) + " owner 0",
                                                          "create framed " + Id(B) + " owner 0",
                                                          "create framed " + Id(C) + " owner 0"});
    CHECK(Only(log, "destroy owner") == std::vector<std::string>{"destroy owner"});
    // Not before the popups it owns were replaced: the system would destroy them with it.
    const auto at = [&log](const std::string& line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
    CHECK(at("destroy owner") > at("create framed " + Id(C) + " owner 0"));
    CHECK_FALSE(DesktopOwner.hwnd);
    CHECK_FALSE(s.native[owner].alive);
    CHECK(Only(log, "realize") == std::vector<std::string>{"realize " + Id(A), "realize " + Id(B), "realize " + Id(C)});
    CHECK(Only(log, "syscommand") ==
          std::vector<std::string>{"syscommand " + Id(B) + " 61472", "syscommand " + Id(C) + " 61488"});
    CHECK(Only(log, "backdrop") == std::vector<std::string>{"backdrop hidden"});
    CHECK(Only(log, "sleep") == std::vector<std::string>{"sleep 100"});
    CHECK(LookupWindowId(A)->borderWidth == 0);
    CHECK((LookupWindowId(B)->nativeFlags & (NativeFlag::Iconic | NativeFlag::Zoomed)) == NativeFlag::Iconic);
    CHECK((LookupWindowId(C)->nativeFlags & (NativeFlag::Iconic | NativeFlag::Zoomed)) == NativeFlag::Zoomed);

    // Modes other than 1 and 2 are refused and change nothing.
    for (int32_t bad : {0, 3}) {
        CHECK(SetWindowMode(bad) == kvlc::BadValue);
        CHECK(WindowMode.load() == 1);
    }
    CHECK(s.native.TakeLog().empty());

    // Back to mode 2: popups again, shown as mapped; a switch without an owner destroys none.
    CHECK(SetWindowMode(2) == kvlc::Success);
    CHECK(Only(s.native.TakeLog(), "create") ==
          std::vector<std::string>{"create popup " + Id(A), "create popup " + Id(B), "create popup " + Id(C)});
    CHECK(SetWindowMode(1) == kvlc::Success);
    CHECK(Only(s.native.TakeLog(), "destroy owner").empty());
}

TEST_CASE("The session's window-mode message: the mode, the virtual desktops of framed windows, focus policy") {
    struct Case {
        int32_t before;
        uint16_t value;
        int32_t after;
        bool recorded;  // the top-levels' desktops kept for the switch
        const char* focus;
    };
    const Case cases[] = {
        {1, 2, 2, true, "focus follows mouse restored"},  {1, 1, 1, true, "focus follows mouse set"},
        {1, 0, 0, true, "focus follows mouse restored"},  {2, 1, 1, false, "focus follows mouse set"},
        {2, 2, 2, false, "focus follows mouse restored"}, {1, 3, 1, false, "focus follows mouse set"},
        {2, 7, 2, false, "focus follows mouse restored"},
    };
    for (const Case& c : cases) {
        INFO("mode " << c.before << ", value " << c.value);
        TopLevelSession s(c.before);
        xs::WindowRecord* a = s.Native(A);
        s.Native(B);
        s.native.desktopOf[a->hwnd] = 2;
        s.native.TakeLog();
        ApplyWindowModeMessage(c.value);
        CHECK(WindowMode.load() == c.after);
        CHECK(VirtualDesktopsRecorded == c.recorded);
        CHECK(WindowDesktopIndex(A) == (c.recorded ? 2 : -1));
        CHECK(WindowDesktopIndex(B) == -1);
        CHECK(s.native.TakeLog() == std::vector<std::string>{c.focus});
    }
    // Without top-levels there is nothing to keep.
    TopLevelSession s(1);
    ApplyWindowModeMessage(2);
    CHECK_FALSE(VirtualDesktopsRecorded);
}

TEST_CASE("The backdrop follows the desktop-mouse flag in mode 2 only") {
    TopLevelSession s(2);
    RootRect = RootRectRecord{-10, 0, 1920, 1080};
    CHECK(SetDesktopMouseToX(1) == 1);
    CHECK(SetDesktopMouseToX(0) == 0);
    WindowMode.store(1);
    SetDesktopMouseToX(1);
    CHECK(DesktopMouseToX() == 1);
    CHECK(s.native.TakeLog() ==
          std::vector<std::string>{"backdrop -10,0 1919x1079", "backdrop hidden", "backdrop hidden"});
}

TEST_CASE("Virtual desktops recorded before a switch move the windows and the top one comes forward") {
    TopLevelSession s(2);
    s.Native(A);
    s.Native(B);
    s.Native(C);
    s.native.desktopCount = 2;
    VirtualDesktopsRecorded = true;
    SetWindowDesktopIndex(A, 1);
    SetWindowDesktopIndex(B, 2);  // past the list: ignored
    s.native.TakeLog();
    REQUIRE(SetWindowMode(1) == kvlc::Success);
    const std::vector<std::string> log = s.native.TakeLog();
    CHECK(Only(log, "to desktop") == std::vector<std::string>{"to desktop " + Id(A) + " 1"});
    CHECK(Only(log, "foreground") == std::vector<std::string>{"foreground " + Id(C)});
}

TEST_CASE("Virtual desktops recorded for a switch are applied by that switch only") {
    TopLevelSession s(1);
    s.Native(A);
    s.native.desktopCount = 3;
    struct Step {
        uint16_t value;      // the session's mode message, then the switch to that mode
        int32_t desktopOfA;  // A's virtual desktop when the message comes
        std::vector<std::string> moves;
    } steps[] = {
        {2, 1, {"to desktop " + Id(A) + " 1"}},  // recorded in mode 1, applied by the switch
        {1, 2, {}},                              // nothing recorded in mode 2: no stale move
        {2, 2, {"to desktop " + Id(A) + " 2"}},  // recorded anew
        {1, -1, {}},
        {2, -1, {}},  // on the client's own desktop
    };
    for (const Step& step : steps) {
        INFO("message " << step.value << ", A on desktop " << step.desktopOfA);
        s.native.desktopOf[LookupWindowId(A)->hwnd] = step.desktopOfA;
        s.native.TakeLog();
        ApplyWindowModeMessage(step.value);
        REQUIRE(SetWindowMode(step.value) == kvlc::Success);
        CHECK(Only(s.native.TakeLog(), "to desktop") == step.moves);
        CHECK_FALSE(VirtualDesktopsRecorded);
    }
}

TEST_CASE("\"vdWinList\": published, read back once, malformed arrays") {
    TopLevelSession s(1);
    WindowStateFile file;
    xs::WindowRecord* root = xs::CurrentRootWindow;
    root->hwnd = s.native.Make(nullptr);
    s.native[root->hwnd].id = RootId;
    xs::WindowRecord* a = s.Native(A);
    xs::WindowRecord* b = s.Native(B);
    s.Native(C);  // on the client's own desktop: not listed
    s.native.desktopOf[root->hwnd] = 0;
    s.native.desktopOf[a->hwnd] = 2;
    s.native.desktopOf[b->hwnd] = 1;

    PublishVirtualDesktopWindowList();
    std::vector<int64_t> values;
    LoadWindowState();  // what the file holds
    REQUIRE(WindowStateGetIntArray("vdWinList", &values));
    CHECK(values == std::vector<int64_t>{RootId, 0, A, 2, B, 1});

    WindowModeSwitchResetForTest();
    s.native.TakeLog();
    for (xs::WindowRecord* w : {root, a, b, LookupWindowId(C)}) RestoreVirtualDesktop(w);
    CHECK(Only(s.native.TakeLog(), "to index") == std::vector<std::string>{"to index " + Id(RootId) + " 0",
                                                                           "to index " + Id(A) + " 2",
                                                                           "to index " + Id(B) + " 1"});
    // The key was taken out of the document.
    CHECK_FALSE(WindowStateGetIntArray("vdWinList", &values));

    // Mode 2 restores only the root.
    WindowModeSwitchResetForTest();
    file.Write("{\"vdWinList\":[" + Id(RootId) + ",1," + Id(A) + ",1]}");
    WindowMode.store(2);
    RestoreVirtualDesktop(a);
    RestoreVirtualDesktop(root);
    CHECK(Only(s.native.TakeLog(), "to index") == std::vector<std::string>{"to index " + Id(RootId) + " 1"});
    WindowMode.store(1);

    struct Case {
        const char* document;
        std::vector<std::string> moves;
    };
    const std::string aMove = "to index " + Id(A) + " 1";
    const Case cases[] = {
        {"{\"vdWinList\":{\"a\":1}}", {}},
        {"{\"vdWinList\":7}", {}},
        {"not json", {}},
        {"{\"vdWinList\":[]}", {}},
        {"{\"vdWinList\":[2097409]}", {}},                          // an id without an index
        {"{\"vdWinList\":[2097409,1,2097410]}", {aMove}},           // the odd value left over
        {"{\"vdWinList\":[\"2097409\",1,2097409,true]}", {aMove}},  // a string counts 0; true is 1
        {"{\"vdWinList\":[2097409,-1,2097409,4294967296]}", {}},    // out of range
        {"{\"vdWinList\":[6299649,1,2097409,1e300]}", {}},          // another window; a huge index
    };
    for (const Case& c : cases) {
        INFO(c.document);
        WindowModeSwitchResetForTest();
        file.Write(c.document);
        RestoreVirtualDesktop(a);
        CHECK(Only(s.native.TakeLog(), "to index") == c.moves);
    }

    // Before Windows 10 nothing is read or written.
    DisplayEnvironment.windows10 = 0;
    WindowModeSwitchResetForTest();
    file.Write("{\"vdWinList\":[2097409,1]}");
    RestoreVirtualDesktop(a);
    PublishVirtualDesktopWindowList();
    CHECK(s.native.TakeLog().empty());
    CHECK(file.Read() == "{\"vdWinList\":[2097409,1]}");
}

TEST_CASE("A new root size in mode 2: the root shows what the monitors show; shapes and the owner follow") {
    TopLevelSession s(2);
    // Partly below the right monitor, in the corner that no monitor shows.
    xs::WindowRecord* a = s.Native(A, 1000, 250, 100, 100);
    void* owner = DesktopOwnerWindow();
    REQUIRE(owner);
    MonitorLayout& l = MonitorLayouts[1];
    l.monitors.assign(2, MonitorInfoEntry{});
    l.monitors[0].work = {-100, 0, 700, 600};
    l.monitors[1].work = {700, 0, 1100, 300};
    l.bounds = {-100, 0, 1100, 600};
    l.lastIndex = 1;
    RootRect.width = 1200;
    RootRect.height = 600;
    s.native.TakeLog();

    REQUIRE(ApplyRootGeometry(kRootSizeChanged) == 1);
    xs::WindowRecord* root = s.root();
    CHECK(root->drawable.width == 1200);
    CHECK(xs::RegionBoxCount(&root->winSize) == 2);
    CHECK(xs::RegionContainsPoint(&root->borderClip, 1000, 100));
    CHECK_FALSE(xs::RegionContainsPoint(&root->borderClip, 1000, 400));
    // The window's native region is its part above the dead corner.
    a = LookupWindowId(A);
    REQUIRE(s.native[a->hwnd].regionBoxes == 1);
    const xs::Box shown = s.native[a->hwnd].region[0];
    CHECK((shown.x1 == 0 && shown.y1 == 0 && shown.x2 == 100 && shown.y2 == 50));
    const std::vector<std::string> moves = Only(s.native.TakeLog(), "pos 0 ");
    CHECK(moves == std::vector<std::string>{"pos 0 - 0,0 1200x599 22"});

    // Without monitors the root is its whole box.
    l.monitors.clear();
    RootRect.width = 1000;
    REQUIRE(ApplyRootGeometry(kRootSizeChanged) == 1);
    CHECK(xs::RegionBoxCount(&root->winSize) == 1);
    CHECK(root->winSize.extents.x2 == 1000);
    CHECK(root->winSize.extents.y2 == 600);
}
