// Message 74: the server's commands for a window's children, the pointer grab, focus, the
// interactive move or resize and the desktop snapshot, against the core's tree and a recording
// double of the system side.
#include "CaptureStream.h"
#include "DisplayDoubles.h"
#include "DisplayFixture.h"
#include "WineFrames.h"

#include "display/MonitorLayout.h"
#include "display/NativeFrames.h"
#include "display/WindowHints.h"
#include "shell/DesktopServices.h"
#include "display/TopLevelNative.h"
#include "display/WindowControl.h"
#include "display/XWindows.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/XErrors.h"

#include <catch2/catch.hpp>

#include <string>
#include <vector>

using namespace kvlc::display;
using namespace kvlc::display::test;
namespace xs = kvlc::xserver;

namespace {

// ChildA and ChildB are direct children of the root and Grandchild lies inside ChildA. Unknown is
// created by no case, so it stands for an id whose lookup fails.
constexpr uint32_t ChildA = 0x00200003, ChildB = 0x00200004, Grandchild = 0x00200005, Unknown = 0x00200999;

// Shared between the doubles below and the checks. calls keeps the order in which the hooks ran,
// buttonDown is an input that a case sets before sending its message, and focusLevelSeen stays at
// -1 until a focus or foreground hook runs, which no real level used here (0, 1 or 2) can be
// mistaken for.
struct SystemRecord {
    std::vector<std::string> calls;
    bool buttonDown = false;
    int32_t focusLevelSeen = -1;
};
// The doubles are free functions without a context argument, so what they record has to live at
// namespace scope.
SystemRecord System;

// An invented handle that the doubles only compare. It lets a check tell ChildA's own native
// window from the main window's handle.
void* const NativeOfA = reinterpret_cast<void*>(0xA0);

// Three spellings, so that a capture with a null handle or with the wrong window's handle shows up
// as a different string instead of passing as a capture.
void Capture(void* hwnd) {
    System.calls.push_back(hwnd == NativeOfA ? "capture A" : hwnd ? "capture" : "capture null");
}
void Release() { System.calls.push_back("release"); }
// The button asked for is ignored: one flag answers for all of them.
bool Button(int) { return System.buttonDown; }
void ShowRoot() { System.calls.push_back("show virtual root"); }
void Minimize(void*) { System.calls.push_back("minimise"); }
void Maximize(void*) { System.calls.push_back("maximise"); }
// The level is sampled inside the call because it is back at 0 by the time Control returns; a
// check made afterwards could not see it.
void Focus(void*) {
    System.calls.push_back("focus");
    System.focusLevelSeen = serverFocusRequest;
}

// Each case or section starts from the same tree in mode 0, with all system calls going to the
// recording doubles. Cases that need another mode or a native window set WindowMode or hwnd
// afterwards, and must clear invented handles themselves before the fixture is torn down.
struct Session : DisplaySession {
    Session() : DisplaySession(64, 64) {
        // These records are globals that outlive a case, so a grab or a running move left by an
        // earlier one would change the outcome of the next.
        System = SystemRecord();
        PointerGrab = PointerGrabRecord();
        MoveResize = MoveResizeRecord();
        VirtualRootShown = false;
        // Must come before the children are created: the mode at creation decides whether a window
        // takes over the root's native handle, and most cases rely on starting with the shared
        // one.
        WindowMode = 0;
        WindowControlHooks h;
        h.capturePointer = Capture;
        h.releaseCapture = Release;
        h.buttonDown = Button;
        h.showVirtualRoot = ShowRoot;
        h.showMinimized = Minimize;
        h.maximize = Maximize;
        h.setFocus = Focus;
        SetWindowControlHooks(h);
        // On the root, A covers 4 to 23 and B 30 to 49 in both directions. Grandchild starts at 4
        // + 2 = 6 and ends at 9, so pixel (6, 6) belongs to it, (10, 10) to A alone and (35, 35)
        // to B.
        Child(ChildA, RootId, 4, 4, 20, 20, 0xff0000);
        Child(ChildB, RootId, 30, 30, 20, 20, 0x00ff00);
        Child(Grandchild, ChildA, 2, 2, 4, 4, 0x0000ff);
    }
    // Puts back empty hooks and mode 1 for whatever test runs next. The virtual root is cleared
    // too, because one section stores an invented pointer there.
    ~Session() {
        SetWindowControlHooks(WindowControlHooks());
        WindowMode = 1;
        MainWindowState.virtualRoot = nullptr;
    }
    // Sends a real create request rather than building a record by hand. The mask 0x2 announces a
    // single attribute, the background pixel, which follows it. A refused request ends the case at
    // once, since nothing after it would mean much.
    static void Child(uint32_t id, uint32_t parent, int x, int y, int w, int h, uint32_t background) {
        Bytes m;
        m.u32(id).u32(parent).u8(0).u16(x).u16(y).u16(w).u16(h).u16(0).u32(0).u32(0x2).u32(background);
        REQUIRE(HandleCreateWindow(m.bytes.data(), uint32_t(m.bytes.size())) == kvlc::Success);
    }
};

// The body is one byte of sub-kind, four bytes of window id, then the sub-kind's own data. Without
// data it is 5 bytes long, which is how the cases below send a request with its optional part left
// out.
uint8_t Control(int kind, uint32_t window, const Bytes& data = Bytes()) {
    Bytes m;
    m.u8(kind).u32(window);
    m.bytes.insert(m.bytes.end(), data.bytes.begin(), data.bytes.end());
    return HandleWindowControl(m.bytes.data(), uint32_t(m.bytes.size()));
}

// Null when the lookup fails, which the destroy case uses as its proof. The pointer is the live
// record, so it must not be kept across a request that destroys the window.
xs::WindowRecord* WindowOf(uint32_t id) {
    void* value = nullptr;
    return xs::FindResourceByType(&value, id, xs::ResourceTypeWindow, nullptr) == kvlc::Success
               ? static_cast<xs::WindowRecord*>(value)
               : nullptr;
}

// Four 32-bit fields, 16 bytes in all, in the order x, y, direction, button.
Bytes MoveData(int x, int y, int direction, int button) {
    Bytes d;
    d.u32(uint32_t(x)).u32(uint32_t(y)).u32(uint32_t(direction)).u32(uint32_t(button));
    return d;
}

}  // namespace

TEST_CASE("In the single-window mode every window shares the main window") {
    Session s;
    Bytes inputOnly;
    inputOnly.u32(0x00200008).u32(ChildA).u16(1).u16(1).u16(2).u16(2);
    REQUIRE(HandleCreateInputOnlyWindow(inputOnly.bytes.data(), uint32_t(inputOnly.bytes.size())) == kvlc::Success);
    // A child, a child's child and an input-only window, to show that neither depth nor class
    // changes the sharing.
    for (uint32_t id : {ChildA, Grandchild, uint32_t(0x00200008)}) {
        INFO(std::hex << id);
        CHECK(WindowOf(id)->hwnd == s.root()->hwnd);
        CHECK(WindowOf(id)->hdc == s.root()->hdc);
    }
    // A grab captures the pointer for it.
    REQUIRE(Control(3, Grandchild) == kvlc::Success);
    // Plain "capture" means a handle that is neither null nor NativeOfA, as expected of the main
    // window's.
    CHECK(System.calls == std::vector<std::string>{"capture"});
    // The mode is switched with the tree in place, and only the window created afterwards is
    // looked at: it begins without a native window.
    WindowMode = 1;
    Session::Child(0x00200009, RootId, 0, 0, 4, 4, 0);
    CHECK(WindowOf(0x00200009)->hwnd == nullptr);
}

TEST_CASE("Message 74 statuses: no root, short bodies, unknown windows and sub-kinds") {
    {
        // The inner block destroys this rootless fixture before Session builds its own. Sub-kind 4
        // needs no window id, so the BadMatch comes from the absent root and not from the 0.
        DisplaySession none(16, 16, false);
        CHECK(Control(4, 0) == kvlc::BadMatch);
    }
    Session s;
    // The window id is needed by all sub-kinds but 4 and 8.
    const uint8_t shortBody[4] = {0, 3, 0, 0x20};
    // The kind and three of the id's four bytes: one byte short of the smallest body that names a
    // window.
    CHECK(HandleWindowControl(shortBody, sizeof shortBody) == kvlc::BadLength);
    for (uint8_t kind : {4, 8}) {
        INFO("sub-kind " << int(kind) << " alone");
        CHECK(HandleWindowControl(&kind, 1) == kvlc::Success);
    }
    // The refused short body left no call behind; the two entries come from sub-kinds 4 and 8, in
    // the order sent.
    CHECK(System.calls == std::vector<std::string>{"release", "show virtual root"});
    // The rows with 14 and 255 name a valid window, so their BadRequest is about the sub-kind.
    // Kinds 0 and 3 fail on the unknown id, while 4, 8 and 9 succeed with it; 9 is sent here
    // without its data.
    struct Case {
        int kind;
        uint32_t window;
        uint8_t status;
    } cases[] = {
        {14, RootId, kvlc::BadRequest}, {255, RootId, kvlc::BadRequest}, {0, Unknown, kvlc::BadWindow},
        {3, Unknown, kvlc::BadWindow},  {4, Unknown, kvlc::Success},     {8, Unknown, kvlc::Success},
        {9, Unknown, kvlc::Success},    {13, RootId, kvlc::Success},     {2, RootId, kvlc::Success},
    };
    for (const Case& c : cases) {
        INFO("sub-kind " << c.kind);
        CHECK(Control(c.kind, c.window) == c.status);
    }
}

TEST_CASE("Message 74 maps, unmaps and destroys the children of a window") {
    Session s;
    // Created windows are not mapped yet, so the root's own 0 shows where A will be.
    CHECK(s.RootPixel(10, 10) == 0);
    REQUIRE(Control(0, RootId) == kvlc::Success);
    // Both children show with their backgrounds; the grandchild is mapped only with its parent.
    CHECK(xs::IsViewable(WindowOf(ChildA)));
    CHECK(xs::IsViewable(WindowOf(ChildB)));
    CHECK(s.RootPixel(10, 10) == 0xff0000);
    CHECK(s.RootPixel(35, 35) == 0x00ff00);
    CHECK_FALSE(xs::IsMapped(WindowOf(Grandchild)));
    // Mapping the root's children stopped one level down; the grandchild needs a request that
    // names its parent.
    REQUIRE(Control(0, ChildA) == kvlc::Success);
    CHECK(s.RootPixel(6, 6) == 0x0000ff);

    // Unmapping reaches the direct children only. Grandchild keeps its mapped bit and merely stops
    // showing with A, so mapping A again is enough to bring it back.
    REQUIRE(Control(1, RootId) == kvlc::Success);
    CHECK_FALSE(xs::IsMapped(WindowOf(ChildA)));
    CHECK(xs::IsMapped(WindowOf(Grandchild)));
    CHECK(s.RootPixel(10, 10) == 0);
    CHECK(s.RootPixel(35, 35) == 0);

    REQUIRE(Control(0, RootId) == kvlc::Success);
    // Destroys what is inside ChildA, not ChildA itself. It is mapped again first so that the
    // uncovered pixels can be checked.
    REQUIRE(Control(5, ChildA) == kvlc::Success);
    CHECK(WindowOf(Grandchild) == nullptr);
    CHECK(WindowOf(ChildA) != nullptr);
    // What the grandchild covered shows its parent again.
    CHECK(s.RootPixel(6, 6) == 0xff0000);
}

TEST_CASE("Message 74 grabs the pointer and releases it") {
    Session s;
    SECTION("without a cursor: 5 bytes, or 9 with cursor 0") {
        for (bool withZero : {false, true}) {
            Bytes cursor;
            if (withZero) cursor.u32(0);
            CHECK(Control(3, RootId, cursor) == kvlc::Success);
            CHECK(PointerGrab.window == RootId);
            CHECK(PointerGrab.state == 1);
            CHECK_FALSE(PointerGrab.cursorActive);
        }
        // The second grab captures again although the first was never released: a new grab
        // replaces the running one instead of being refused.
        CHECK(System.calls == std::vector<std::string>{"capture", "capture"});
    }
    SECTION("an unknown cursor is the lookup's error") {
        Bytes cursor;
        cursor.u32(Unknown);
        // Only the failure is fixed here, not its code, as that comes from the resource lookup.
        CHECK(Control(3, RootId, cursor) != kvlc::Success);
        CHECK_FALSE(PointerGrab.cursorActive);
    }
    SECTION("release, with any window id") {
        REQUIRE(Control(3, ChildA) == kvlc::Success);
        CHECK(PointerGrab.window == ChildA);
        // The id of the release is not looked up, so a client whose window is already gone can
        // still end its grab. Window and state go back to 0, while keepCapture is set.
        REQUIRE(Control(4, Unknown) == kvlc::Success);
        CHECK(PointerGrab.window == 0);
        CHECK(PointerGrab.state == 0);
        CHECK(PointerGrab.keepCapture);
        CHECK(System.calls.back() == "release");
    }
    SECTION("the root in a multiple-window mode: the virtual root captures only with the left button down") {
        WindowMode = 1;
        // Any non-null value will do, as the doubles never look behind it. Together with mode 1 it
        // makes a grab on the root go by the virtual root's rule.
        MainWindowState.virtualRoot = reinterpret_cast<void*>(0x1234);
        CHECK(Control(3, RootId) == kvlc::Success);
        // With the button up no system capture is taken, yet the grab itself is recorded and the
        // request succeeds.
        CHECK(System.calls.empty());
        CHECK(PointerGrab.window == RootId);
        CHECK_FALSE(PointerGrab.virtualRootCapture);
        System.buttonDown = true;
        CHECK(Control(3, RootId) == kvlc::Success);
        CHECK(System.calls == std::vector<std::string>{"capture"});
        CHECK(PointerGrab.virtualRootCapture);
        CHECK(Control(4, 0) == kvlc::Success);
        CHECK_FALSE(PointerGrab.virtualRootCapture);
    }
}

TEST_CASE("Message 74 moves or resizes one window at a time; a cancel is always taken") {
    Session s;
    xs::WindowRecord* a = WindowOf(ChildA);
    a->hwnd = NativeOfA;
    // A move only keeps running while its button is held, so this has to be set before the
    // request.
    System.buttonDown = true;
    CHECK(Control(9, ChildA, MoveData(10, 20, 8, 7)) == kvlc::Success);
    CHECK(MoveResize.direction == 8);
    // Button 7 is stored as 1, whereas the 3 sent further down is kept as it is.
    CHECK(MoveResize.button == 1);
    CHECK((MoveResize.startX == 10 && MoveResize.startY == 20));
    CHECK(MoveResize.hwnd == NativeOfA);
    CHECK(System.calls == std::vector<std::string>{"capture A"});
    // Another one while it runs is ignored.
    CHECK(Control(9, ChildA, MoveData(30, 30, 4, 3)) == kvlc::Success);
    // Direction 8 and x 10 are still the first request's values; the second was answered with
    // Success but changed nothing.
    CHECK(MoveResize.direction == 8);
    CHECK(MoveResize.startX == 10);
    // The cancel ends it at the last warp target.
    LastWarpX = 40;
    // The cancel's own point is (0, 0), so a release at (40, 50) can only have come from the last
    // warp.
    LastWarpY = 50;
    CHECK(Control(9, ChildA, MoveData(0, 0, 11, 2)) == kvlc::Success);
    CHECK(MoveResize.direction == 11);
    CHECK((MoveResize.releaseX == 40 && MoveResize.releaseY == 50));
    // With the button already up the request ends at once; a body short of its fields does nothing.
    System.buttonDown = false;
    CHECK(Control(9, ChildA, MoveData(1, 2, 3, 3)) == kvlc::Success);
    // Direction 3 was asked for, but 11 is what remains because the move ended at once. The
    // button, now 3, shows that the request was taken and not ignored.
    CHECK(MoveResize.direction == 11);
    CHECK(MoveResize.button == 3);
    Bytes shortData;
    // Three of the four fields, 12 bytes of 16.
    shortData.u32(1).u32(2).u32(3);
    CHECK(Control(9, ChildA, shortData) == kvlc::Success);
    CHECK(MoveResize.button == 3);
    a->hwnd = nullptr;
}

TEST_CASE("Message 74's move or resize starts at the root's point on the desktop in every mode") {
    Session s;
    xs::WindowRecord* a = WindowOf(ChildA);
    a->hwnd = NativeOfA;
    System.buttonDown = true;
    // The drawing origin (scrolled) and the root's corner on the desktop differ.
    rootOrigin.x = 7;
    rootOrigin.y = 9;
    // A corner left of the desktop's zero point makes the sum negative, so an unsigned or clamped
    // calculation would be noticed.
    RootRect.x = -1920;
    RootRect.y = 200;
    struct Case {
        // Mode 0 adds the drawing origin: 10 + 7 = 17 and 20 + 9 = 29. Modes 1 and 2 add the
        // root's corner: 10 - 1920 = -1910 and 20 + 200 = 220.
        int mode;
        int32_t x, y;
    } cases[] = {{0, 17, 29}, {1, -1910, 220}, {2, -1910, 220}};
    for (const Case& c : cases) {
        INFO("window mode " << c.mode);
        WindowMode = c.mode;
        REQUIRE(Control(9, ChildA, MoveData(10, 20, 4, 1)) == kvlc::Success);
        CHECK((MoveResize.startX == c.x && MoveResize.startY == c.y));
        // Each round is cancelled, since a move still running would make the next round's request
        // be ignored.
        REQUIRE(Control(9, ChildA, MoveData(0, 0, 11, 1)) == kvlc::Success);
    }
    // Session does not reset these two, so the case has to.
    rootOrigin = RootOriginRecord{};
    RootRect.x = RootRect.y = 0;
    a->hwnd = nullptr;
}

TEST_CASE("Message 74's desktop snapshot shows the virtual root over the root's own pixels only") {
    Session s;
    // A colour the request itself has no reason to draw; the fill covers the full 64 by 64 root,
    // so a foreign pixel at a sampled point would stand out.
    s.CreateGC(GcId, 0x123456);
    Bytes fill;
    fill.u32(RootId).u32(GcId).u16(0).u16(0).u16(64).u16(64);
    REQUIRE(HandlePolyFillRectangle(fill.bytes.data(), uint32_t(fill.bytes.size())) == kvlc::Success);
    for (int mode : {0, 1}) {
        INFO("window mode " << mode);
        WindowMode = mode;
        CHECK(Control(8, Unknown) == kvlc::Success);
        CHECK(VirtualRootShown);
        // Nothing of the screen lands in the root: its pixels are the session's.
        for (int y = 0; y < 64; y += 9)
            for (int x = 0; x < 64; x += 9) REQUIRE(s.RootPixel(x, y) == 0x123456);
        // Hiding between the rounds makes the second mode prove that it sets the flag itself.
        CHECK(HandleHideVirtualRoot(nullptr, 0) == kvlc::Success);
        CHECK_FALSE(VirtualRootShown);
    }
    CHECK(System.calls == std::vector<std::string>{"show virtual root", "show virtual root"});
}

TEST_CASE("Message 74 focus: nothing in the single-window mode, the raise level while applied") {
    Session s;
    xs::WindowRecord* a = WindowOf(ChildA);
    a->hwnd = NativeOfA;
    CHECK(Control(6, ChildA) == kvlc::Success);
    CHECK(System.calls.empty());
    // With RaiseOnSetFocus at 1 the focus hook sees level 1, with 0 it sees level 2. In both rows
    // the level is 0 again once the request is done.
    struct Case {
        int raise;
        int32_t level;
    } cases[] = {{1, 1}, {0, 2}};
    WindowMode = 1;
    for (const Case& c : cases) {
        RaiseOnSetFocus = c.raise;
        CHECK(Control(6, ChildA) == kvlc::Success);
        CHECK(System.focusLevelSeen == c.level);
        CHECK(serverFocusRequest == 0);
    }
    RaiseOnSetFocus = 1;
    // Mode 2 forces the native window to the foreground, through the focus code's policy.
    TopLevelHooks top;
    top.setForegroundWindow = [](void* hwnd) {
        System.calls.push_back(hwnd == NativeOfA ? "foreground A" : "foreground");
        System.focusLevelSeen = serverFocusRequest;
        return true;
    };
    SetTopLevelHooks(top);
    WindowMode = 2;
    // Clears the 2 left by the last row, so the level checked next must have been written by the
    // foreground hook.
    System.focusLevelSeen = -1;
    CHECK(Control(6, ChildA) == kvlc::Success);
    CHECK(System.focusLevelSeen == 1);
    SetTopLevelHooks(TopLevelHooks());
    WindowMode = 1;
    // Minimise and maximise reach only windows with a native window.
    xs::WindowRecord* b = WindowOf(ChildB);
    // B was created in mode 0 and holds the main window's handle, which would let the requests
    // through.
    b->hwnd = nullptr;
    CHECK(Control(2, ChildB) == kvlc::Success);
    CHECK(Control(11, ChildB) == kvlc::Success);
    CHECK(Control(2, ChildA) == kvlc::Success);
    CHECK(Control(11, ChildA) == kvlc::Success);
    // The two focus entries are the rows of mode 1. Neither the request in mode 0 nor those for B
    // added anything.
    CHECK(System.calls == std::vector<std::string>{"focus", "focus", "foreground A", "minimise", "maximise"});
    a->hwnd = nullptr;
}

TEST_CASE("Message 74 focus leaves the focus where a visible modal window or a window copy holds it") {
    Session s;
    WindowMode = 1;
    xs::WindowRecord* a = WindowOf(ChildA);
    xs::WindowRecord* b = WindowOf(ChildB);
    a->hwnd = NativeOfA;
    b->hwnd = reinterpret_cast<void*>(0xB0);
    // B a modal transient of A (Motif input mode 1), mapped.
    Bytes motif;
    // Format, window, property and type, then the five Motif elements. Flag 4 marks the input
    // mode, the fourth element, as valid.
    motif.u8(32).u32(ChildB).u32(69).u32(69).u32(4).u32(0).u32(0).u32(1).u32(0);
    REQUIRE(HandleChangeProperty(motif.bytes.data(), uint32_t(motif.bytes.size())) == kvlc::Success);
    REQUIRE(HandleMapWindow(Bytes().u32(ChildB).bytes.data(), 4) == kvlc::Success);
    // blockingVisible is the visibility the native double reports. It matters only when a modal
    // window is set: the first row has it true and the focus still moves.
    struct Case {
        const char* name;
        bool capture, systemModal, modalTransient, blockingVisible;
        bool focused;
    } cases[] = {
        {"nothing in the way", false, false, false, true, true},
        {"a window copy runs", true, false, false, true, false},
        {"a visible system-modal window", false, true, false, true, false},
        {"a hidden system-modal window", false, true, false, false, true},
        {"a visible modal transient", false, false, true, true, false},
        {"a hidden modal transient", false, false, true, false, true},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        System.calls.clear();
        ::CaptureRunning.store(c.capture);
        SystemModalWindow = c.systemModal ? b : nullptr;
        // Linked after B's input mode has been stored, so that the link is a modal one.
        if (c.modalTransient) LinkTransient(ChildA, ChildB);
        Native.visible = c.blockingVisible;
        CHECK(Control(6, ChildA) == kvlc::Success);
        CHECK(System.calls == (c.focused ? std::vector<std::string>{"focus"} : std::vector<std::string>{}));
        // Runs in every round, linked or not. The 0 stands for any transient of ChildA.
        UnlinkTransient(ChildA, 0);
    }
    ::CaptureRunning.store(false);
    SystemModalWindow = nullptr;
    Native.visible = true;
    a->hwnd = b->hwnd = nullptr;
}

namespace {
// Compares only the tail, which leaves the message's leading bytes out of the check. The length
// test comes first because the subtraction would wrap for a shorter text.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
}  // namespace

TEST_CASE("Message 74 echoes its value and reports frame extents in native mode only") {
    Session s;
    CurrentWriter writer;
    Bytes value;
    // Sent and echoed low byte first, hence "34 12" below.
    value.u16(0x1234);
    CHECK(Control(7, RootId, value) == kvlc::Success);
    std::vector<std::string> sent = writer.drain();
    REQUIRE(sent.size() == 1);
    CHECK(EndsWith(sent[0], "34 12"));
    CHECK(Control(7, RootId) == kvlc::Success);  // no value: nothing echoed
    CHECK(writer.drain().empty());

    NativeFrameHooks frames;
    frames.adjustFrameRect = WineAdjustFrameRect;
    SetNativeFrameHooks(frames);
    // Still in mode 0: the request succeeds, but no extents are sent.
    CHECK(Control(12, ChildA) == kvlc::Success);
    CHECK(writer.drain().empty());
    WindowMode = 1;
    // The extents are four 32-bit values, low byte first. The framed row reads 4, 4, 23 (0x17) and
    // 4, the top being larger by the caption.
    struct Case {
        const char* name;
        bool overrideRedirect;
        const char* extents;  // left, right, top, bottom
    } cases[] = {
        {"a framed window: thick frame and caption", false, "04 00 00 00 04 00 00 00 17 00 00 00 04 00 00 00"},
        {"an override-redirect window has no frame", true, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        Bytes attributes;
        // The mask 0x200 selects override-redirect, whose value follows as a single byte.
        attributes.u32(ChildA).u32(0x200).u8(c.overrideRedirect);
        REQUIRE(HandleChangeWindowAttributes(attributes.bytes.data(), uint32_t(attributes.bytes.size())) ==
                kvlc::Success);
        CHECK(Control(12, ChildA) == kvlc::Success);
        sent = writer.drain();
        REQUIRE(sent.size() == 1);
        CHECK(EndsWith(sent[0], c.extents));
    }
    SetNativeFrameHooks(NativeFrameHooks());
}

TEST_CASE("Message 74's end-the-application question names the X window of the named window's native window") {
    Session s;
    WindowMode = 1;
    // The hook is a lambda without captures, so the list it fills must be static; it is cleared
    // because static data would survive a second run.
    static std::vector<std::string> asked;
    asked.clear();
    // Starts from the hooks Session installed, so that adding this one does not drop the others.
    WindowControlHooks h = GetWindowControlHooks();
    h.confirmKill = [](const char* name, void* hwnd) {
        asked.push_back(std::string(name) + (hwnd == NativeOfA ? " in A" : " elsewhere"));
    };
    SetWindowControlHooks(h);
    TopLevelHooks top;
    // The way back from a native handle to an X window. Every handle but NativeOfA gives 0, no
    // window.
    top.windowIdOf = [](void* hwnd) { return hwnd == NativeOfA ? ChildA : 0u; };
    SetTopLevelHooks(top);
    // A owns its native window (a frame around it); the grandchild, a client window inside it,
    // draws into the same one.
    xs::WindowRecord* a = WindowOf(ChildA);
    a->hwnd = WindowOf(Grandchild)->hwnd = NativeOfA;
    a->nativeFlags |= XFlag::OwnsHwnd;
    Bytes name;
    // Property 39 (WM_NAME) of type 31 (STRING), set on ChildA alone. When the request for
    // Grandchild also yields "xterm", the name must have come from the window behind the handle.
    name.u8(8).u32(ChildA).u32(39).u32(31);
    for (char c : std::string("xterm")) name.u8(uint8_t(c));
    REQUIRE(HandleChangeProperty(name.bytes.data(), uint32_t(name.bytes.size())) == kvlc::Success);
    for (uint32_t id : {Grandchild, ChildA, ChildB}) {
        INFO(std::hex << id);
        CHECK(Control(10, id) == kvlc::Success);
    }
    // ChildB has no native window: nothing to ask.
    CHECK(asked == std::vector<std::string>{"xterm in A", "xterm in A"});
    // The ownership flag goes together with the handle, so that teardown does not find a window
    // claiming to own an invented one.
    a->nativeFlags &= ~XFlag::OwnsHwnd;
    a->hwnd = WindowOf(Grandchild)->hwnd = nullptr;
    SetTopLevelHooks(TopLevelHooks());
}
