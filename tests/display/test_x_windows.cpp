// X top-levels as native windows in the multiple-window modes, against a double of the native side
// that keeps a z-order: after every scripted step each viewable top-level has exactly one visible
// native window, none holds the id of an unviewable or destroyed window, and the native z-order is
// the X order; the stacking synchronisation, its report and the configure notices.
#include "CaptureStream.h"
#include "DisplayFixture.h"
#include "WineFrames.h"

#include "display/DesktopOwner.h"
#include "display/FramedGeometry.h"
#include "display/Ime.h"
#include "display/MonitorLayout.h"
#include "display/TopLevelFocus.h"
#include "display/TopLevelProperties.h"
#include "display/WindowControl.h"
#include "display/NativeRecreation.h"
#include "display/XWindows.h"
#include "render/Damage.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/XErrors.h"

#include <catch2/catch.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace kvlc::display;
using namespace kvlc::display::test;

namespace {

// The low digits are chosen so that results can be read from the ids: the helpers below print an
// id less 0x00200000, so "4 top" in a restack list speaks of B and "3 7" of A put below window 7.
// In sent requests the same ids appear little-endian, A as "03 00 20 00".
constexpr uint32_t A = 0x00200003, B = 0x00200004, C = 0x00200005, Child = 0x00200006;

// The native side: windows with their rectangles, visibility and a z-order (top first).
struct FakeWindow {
    // An id of 0 marks a native window that stands for no X window: one that Destroy has taken,
    // the mode 2 owner window, or a window some tests add as another program's. The isWindow hooks
    // of later tests read it as "no longer exists".
    uint32_t id;
    // The topmost state is kept here and not in exStyle. ExStyle adds the bit when asked and the
    // setExStyle hook strips it, so Place is the one hook path that changes it, as a z-order call
    // would.
    bool framed, visible = false, topmost = false, iconic = false;
    // Left, top, right and bottom, the last two exclusive, so the width is rect[2] - rect[0]. Code
    // that moves a window must carry the right and bottom along with the corner.
    int32_t rect[4];  // window rectangle, desktop coordinates
    uint32_t style, exStyle = 0;
    void* owner = nullptr;
    // Cleared by the destroyDesktopOwner hook alone. For a top-level the sign of destruction is
    // its id of 0 and its absence from the order.
    bool alive = true;
};
// Windows are held by pointer so that a handle stays valid while the vector grows, and destroyed
// ones stay in it until the next Session replaces the desktop. Tests can therefore read an old
// handle after its window went, and a re-created window can never have the address of the one it
// replaced.
struct FakeDesktop {
    std::vector<std::unique_ptr<FakeWindow>> windows;
    std::vector<FakeWindow*> order;  // top first
    int moves = 0;
    // Recorded by SetPos when the call does not carry NoZOrder, before the change is made. Place,
    // called directly, records nothing, which is how the tests tell a restack by the user from one
    // the code under test asked for.
    std::vector<std::string> restacks;      // "<id> <insert-after>" of each z-order change asked
    uint32_t lastFlags = 0;                 // of the last SetWindowPos
    std::vector<std::vector<int>> regions;  // each window region set: boxes' corners, or {-1} for none
};
// The hooks are functions without captures and receive no session, so what they work on has to be
// global. The Session constructor replaces it, which also frees the windows of the test before.
FakeDesktop Desk;

// A native handle here is the address of its FakeWindow, so the conversion is a bare cast without
// a lookup. Null stays null, and the caller has to test for it before reading a field.
FakeWindow* F(void* hwnd) { return static_cast<FakeWindow*>(hwnd); }

// The z-order part of a SetWindowPos call, also used alone to act as the user or the system. There
// is one list without a separate topmost band: top, topmost and notopmost all go to its front and
// differ in the flag they leave. With the order C, B, A, placing C after B gives B, C, A.
void Place(FakeWindow* w, void* after) {
    // Taken out before it is put back, or the window would stand in the order twice and
    // CheckInvariant would count two native windows for one X window.
    Desk.order.erase(std::remove(Desk.order.begin(), Desk.order.end(), w), Desk.order.end());
    if (after == kHwndBottom) {
        Desk.order.push_back(w);
        return;
    }
    if (after == kHwndTop || after == kHwndTopmost || after == kHwndNoTopmost) {
        // Plain top keeps the flag as it was, so a topmost window raised with it stays topmost.
        // The bottom and sibling placements do not touch the flag either.
        w->topmost = after == kHwndTopmost ? true : after == kHwndNoTopmost ? false : w->topmost;
        Desk.order.insert(Desk.order.begin(), w);
        return;
    }
    // Searched after the erase, since the removal shifts the positions. A sibling that is not in
    // the order, a destroyed one for example, puts the window last.
    auto at = std::find(Desk.order.begin(), Desk.order.end(), F(after));
    Desk.order.insert(at == Desk.order.end() ? at : at + 1, w);
}

// Makes a hidden window at the front of the order, whatever its kind; showing and placing it is
// left to later calls. A rectangle of x 10, y 20, width 200, height 100 becomes the corners 10,
// 20, 210, 120. The device context handed back is the window's own address, so comparing two
// contexts compares their windows.
void* Create(uint32_t id, bool framed, uint32_t style, uint32_t exStyle, const HostRect& r, void* owner, void** dc) {
    auto w = std::make_unique<FakeWindow>(
        FakeWindow{id, framed, false, false, false, {r.x, r.y, r.x + r.width, r.y + r.height}, style, exStyle, owner});
    *dc = w.get();
    // The raw pointer goes into the order before the move below leaves w empty. It stays valid
    // afterwards, as only the ownership moves and not the object.
    Desk.order.insert(Desk.order.begin(), w.get());
    Desk.windows.push_back(std::move(w));
    return Desk.windows.back().get();
}
// Takes the window out of the z-order and clears its id, but keeps the object with its last
// rectangle, style and visibility. Checks made on a handle after the destruction read those
// leftovers.
void Destroy(void* hwnd, void*) {
    Desk.order.erase(std::remove(Desk.order.begin(), Desk.order.end(), F(hwnd)), Desk.order.end());
    F(hwnd)->id = 0;
}
// Names the insert-after argument for the restack list. The four special handles have to be tested
// first, as they are not addresses of a FakeWindow and reading an id through them would fail. A
// window of id 0 would print as 4292870144, since the subtraction is unsigned.
std::string After(void* after) {
    return after == kHwndTop         ? "top"
           : after == kHwndBottom    ? "bottom"
           : after == kHwndTopmost   ? "topmost"
           : after == kHwndNoTopmost ? "notopmost"
                                     : std::to_string(F(after)->id - 0x00200000);
}
// Stands for SetWindowPos: the position comes first, then the size, the z-order and at last the
// visibility, each part skipped by its flag. The order of the first two matters because the new
// right and bottom are measured from the corner already moved.
bool SetPos(void* hwnd, void* after, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t flags) {
    FakeWindow* w = F(hwnd);
    Desk.lastFlags = flags;
    // After reads the sibling's id, so this runs only where the insert-after handle counts; with
    // NoZOrder the tests pass a null one.
    if (!(flags & Swp::NoZOrder)) Desk.restacks.push_back(std::to_string(w->id - 0x00200000) + " " + After(after));
    if (!(flags & Swp::NoMove)) {
        // The size is read before the corner is overwritten, otherwise a move would also stretch
        // or shrink the window.
        const int32_t wd = w->rect[2] - w->rect[0], ht = w->rect[3] - w->rect[1];
        w->rect[0] = x, w->rect[1] = y, w->rect[2] = x + wd, w->rect[3] = y + ht;
        // Counts calls that carry a position, even one equal to the present one. A test can so
        // show that no positioning call was made at all, not merely that nothing changed place.
        ++Desk.moves;
    }
    if (!(flags & Swp::NoSize)) w->rect[2] = w->rect[0] + width, w->rect[3] = w->rect[1] + height;
    if (!(flags & Swp::NoZOrder)) Place(w, after);
    if (flags & Swp::ShowWindow) w->visible = true;
    if (flags & Swp::HideWindow) w->visible = false;
    return true;
}
// The topmost bit is taken from the flag Place maintains, so that a style read after a z-order
// call shows the band the window was put in.
uint32_t ExStyle(void* hwnd) { return F(hwnd)->exStyle | (F(hwnd)->topmost ? kExStyleTopmost : 0); }
bool WindowRect(void* hwnd, int32_t r[4]) {
    std::copy(F(hwnd)->rect, F(hwnd)->rect + 4, r);
    return true;
}
// The client area inside Wine's frame of the window's style.
bool ClientRect(void* hwnd, int32_t r[4]) {
    // With Wine's insets of 4 pixels at the sides and bottom and 23 on top, a captioned frame at
    // (100, 100) of 208 x 127 has the client area (104, 123) to (304, 223), which is 200 x 100.
    // The insets depend on the style, so an undecorated framed window gets others; a popup's
    // client area is its whole rectangle.
    const FakeWindow* w = F(hwnd);
    const MonitorRect in = w->framed ? WineFrameInsets(w->style, 0) : MonitorRect{0, 0, 0, 0};
    r[0] = w->rect[0] + in.left, r[1] = w->rect[1] + in.top, r[2] = w->rect[2] - in.right,
    r[3] = w->rect[3] - in.bottom;
    return true;
}
// Replaced by every fill, not added to, so a test that wants to see whether a paint filled
// anything has to clear it first.
std::vector<xs::Box> WhiteBoxes;  // filled white by the last paint, client coordinates
void FillWhite(void*, const xs::Box* boxes, int count) { WhiteBoxes.assign(boxes, boxes + count); }
// Hidden windows are listed too, with their visibility beside them; it is for the reader of the
// list to pass over them. Destroyed ones have left the order and do not appear.
void Order(std::vector<NativeStackEntry>* out) {
    out->clear();
    for (FakeWindow* w : Desk.order) out->push_back({w, w->id, w->visible});
}

// Puts the fake native side under the X window code and brings the session to the state in which a
// server would start to create windows: mode 1, one monitor and a 1920 x 1080 root. Tests that
// need more hooks read the installed set, change it and install it again, so they must do so after
// this constructor has run.
struct Session : DisplaySession {
    CurrentWriter writer;
    Session() : DisplaySession(1920, 1080, false) {
        Desk = FakeDesktop();
        // Reset together with the desktop: the record may still hold the owner window of an
        // earlier session, and that object was freed by the line above.
        DesktopOwner = DesktopOwnerRecord{};
        UseWineFramesOnOneMonitor();
        WindowMode = 1;
        TopLevelHooks h;
        h.createNative = Create;
        h.destroyNative = Destroy;
        // A negative count means the region was removed and is kept as {-1}. A count of 0 would
        // give an empty list, so the two cases stay apart.
        h.setWindowRegion = [](void*, const xs::Box* boxes, int count) {
            std::vector<int> corners;
            for (int i = 0; i < count; ++i)
                corners.insert(corners.end(), {boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2});
            Desk.regions.push_back(count < 0 ? std::vector<int>{-1} : corners);
        };
        h.setWindowPos = SetPos;
        h.exStyle = ExStyle;
        // Without the mask, a style written back after ExStyle reported the topmost bit would
        // store it for good, and a later notopmost call could not clear it.
        h.setExStyle = [](void* hwnd, uint32_t ex) { F(hwnd)->exStyle = ex & ~kExStyleTopmost; };
        h.style = [](void* hwnd) { return F(hwnd)->style; };
        h.windowRect = WindowRect;
        h.clientRect = ClientRect;
        h.stackingOrder = Order;
        h.fillWhite = FillWhite;
        // The owner window of mode 2 stays out of the X windows' z-order.
        h.createDesktopOwner = [](int32_t width, int32_t height, void*, void** dc) -> void* {
            // Id 0 and absent from the order, so CheckInvariant neither finds an X window missing
            // for it nor counts it among the top-levels. It is kept in the window list, where its
            // rectangle and alive flag can be read after the switch that destroys it.
            Desk.windows.push_back(
                std::make_unique<FakeWindow>(FakeWindow{0, false, true, false, false, {0, 0, width, height}, 0}));
            *dc = Desk.windows.back().get();
            return Desk.windows.back().get();
        };
        h.destroyDesktopOwner = [](void* hwnd, void*) { F(hwnd)->alive = false; };
        SetTopLevelHooks(h);
        InstallXWindowCore();
        Bytes root;
        // The root goes through the same message handler as the server's own request, after the
        // hooks and the X window core are in place. Its origin is 0, 0 and its depth 24.
        root.u32(RootId).u8(0).u16(0).u16(0).u16(1920).u16(1080).u8(24);
        REQUIRE(HandleCreateDrawable(root.bytes.data(), uint32_t(root.bytes.size())) == kvlc::Success);
        // Throws away what the set-up sent, so that a test's first drain holds the requests of its
        // own steps.
        writer.drain();
    }
    // Default hooks and mode 0 are put back because these are globals that outlive the session. In
    // a derived fixture its own destructor runs before this one, so its clean-up still finds the
    // hooks installed.
    ~Session() {
        SetTopLevelHooks(TopLevelHooks());
        SetNativeFrameHooks(NativeFrameHooks());
        WindowMode = 0;
    }
    static uint8_t Send(uint8_t (*handler)(const uint8_t*, uint32_t), const Bytes& m) {
        return handler(m.bytes.data(), uint32_t(m.bytes.size()));
    }
    // Sends a create request for a child of the root with no border. The mask 0x202 announces two
    // attributes, whose values follow in bit order: 0x2 the background pixel and 0x200
    // override-redirect. Coordinates travel as 16 bits, so a negative x such as -32000 goes out as
    // 0x8300.
    static void TopLevel(uint32_t id, int x, int y, int w, int h, bool overrideRedirect = false) {
        Bytes m;
        m.u32(id).u32(RootId).u8(0).u16(x).u16(y).u16(w).u16(h).u16(0).u32(0).u32(0x202).u32(0x808080).u8(
            overrideRedirect);
        REQUIRE(Send(HandleCreateWindow, m) == kvlc::Success);
    }
    // Writes the values in the order of their mask bits, which is how the handler reads them: x,
    // y, width, height and border as 16 bits, the sibling as 32 and the stack mode as 8. The list
    // must hold exactly one value for each bit set. Mask 0x60 with {B, 1} writes the four bytes of
    // B and then the byte 1, which places the window below B.
    static void Configure(uint32_t id, uint32_t mask, std::initializer_list<uint32_t> values) {
        Bytes m;
        m.u32(id).u32(mask);
        auto v = values.begin();
        for (uint32_t bit = 1; bit <= 0x40; bit <<= 1) {
            if (!(mask & bit)) continue;
            if (bit <= 0x2)
                m.u16(*v++);
            else if (bit <= 0x10)
                m.u16(*v++);
            else if (bit == 0x20)
                m.u32(*v++);
            else
                m.u8(uint8_t(*v++));
        }
        REQUIRE(Send(HandleConfigureWindow, m) == kvlc::Success);
    }
    // For the requests whose body is nothing but a window id: map, unmap and free. The status is
    // returned, not checked, so callers wrap it in a REQUIRE.
    static uint8_t Id(uint8_t (*handler)(const uint8_t*, uint32_t), uint32_t id) {
        return Send(handler, Bytes().u32(id));
    }
};

// The X order of the viewable top-levels, top first.
std::vector<uint32_t> XOrder() {
    // The first child is the topmost one in X and nextSib goes downwards, so the list comes out
    // top first like Desk.order and the two can be compared directly.
    std::vector<uint32_t> ids;
    for (xs::WindowRecord* c = xs::CurrentRootWindow->firstChild; c; c = c->nextSib)
        if (xs::IsViewable(c)) ids.push_back(c->drawable.id);
    return ids;
}
// Hidden windows are left out, because an unmapped top-level may keep its native window, and where
// that lies in the order is of no concern to X.
std::vector<uint32_t> NativeOrder() {
    std::vector<uint32_t> ids;
    for (FakeWindow* w : Desk.order)
        if (w->visible) ids.push_back(w->id);
    return ids;
}

// The invariant after a step.
void CheckInvariant(const char* step) {
    // Checks from both sides. The first loop starts from the X top-levels and looks for their
    // native windows, the second starts from the native windows and looks for an X window, and the
    // last line compares the orders. Only children of the root are walked; a window inside a
    // top-level shares its native window and is not checked. The step's name is printed with a
    // failure.
    INFO("after " << step);
    for (xs::WindowRecord* c = xs::CurrentRootWindow->firstChild; c; c = c->nextSib) {
        // Counted and not just looked up, so that a window re-created without its predecessor
        // being destroyed shows as 2.
        const auto natives = std::count_if(Desk.order.begin(), Desk.order.end(),
                                           [c](FakeWindow* w) { return w->id == c->drawable.id; });
        if (xs::IsViewable(c)) {
            CHECK(natives == 1);
            // A REQUIRE, since the lines after it read through the handle.
            REQUIRE(c->hwnd);
            CHECK(F(c->hwnd)->visible);
            CHECK(F(c->hwnd)->id == c->drawable.id);
            // The client area holds the X window's outer box.
            int32_t client[4];
            ClientRect(c->hwnd, client);
            // Drawable coordinates are those of the inside and relative to the root, so the border
            // is added outwards and the root's desktop origin to all four edges. An X window at
            // 104 with no border, 200 wide, under a root at -300 must have its client area from
            // -196 to 4.
            CHECK(std::vector<int32_t>(client, client + 4) ==
                  std::vector<int32_t>{c->drawable.x - c->borderWidth + RootRect.x,
                                       c->drawable.y - c->borderWidth + RootRect.y,
                                       c->drawable.x + c->drawable.width + c->borderWidth + RootRect.x,
                                       c->drawable.y + c->drawable.height + c->borderWidth + RootRect.y});
        }
        // Holds for unviewable windows as well: a hidden native window may remain after an unmap,
        // but then the X window must still know it.
        if (natives) CHECK(c->hwnd);
    }
    for (FakeWindow* w : Desk.order) {
        xs::WindowRecord* x = XWindowOfId(w->id);
        CHECK(x);  // no native window of a destroyed window
        if (w->visible && x) CHECK(xs::IsViewable(x));
    }
    // Comes last, as it compares the orders of windows that the loops above have already paired
    // one to one.
    CHECK(NativeOrder() == XOrder());
}

// A captured request is text of two-digit hexadecimal bytes with spaces between, so offset 3 is
// the second byte, the minor opcode. "61" there gives 97. The tests use it to pick out 97 for a
// new stacking order, 40 for configure notices, 50 for window-manager notices, 38 for the stack
// report and 10 for exposures.
int Minor(const std::string& request) { return std::stoi(request.substr(3, 2), nullptr, 16); }

}  // namespace

// One long script on three framed windows, each step depending on the order the one before left.
// The invariant check after each step does most of the work; the explicit orders are there to show
// that X itself did what was asked, as the native side could agree with a wrong X order.
TEST_CASE("Native top-levels follow map, unmap, move, resize, raise, lower and destroy in mode 1") {
    Session s;
    Session::TopLevel(A, 10, 20, 200, 100);
    Session::TopLevel(B, 300, 40, 150, 120);
    Session::TopLevel(C, 50, 300, 120, 80);
    CHECK(Desk.order.empty());  // a framed window is made when first mapped
    CheckInvariant("creation");
    // Each window is mapped above those already there, which gives C, B, A although A was created
    // first.
    for (uint32_t id : {A, B, C}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    CheckInvariant("map");
    CHECK(XOrder() == std::vector<uint32_t>{C, B, A});
    // A child shares its top-level's native window.
    Bytes child;
    // The attribute mask is 0, so no values follow it. The parent is A and not the root, which is
    // what makes this window share a native one.
    child.u32(Child).u32(A).u8(0).u16(5).u16(5).u16(20).u16(20).u16(0).u32(0).u32(0);
    REQUIRE(Session::Send(HandleCreateWindow, child) == kvlc::Success);
    REQUIRE(Session::Id(HandleMapWindow, Child) == kvlc::Success);
    CHECK(XWindowOfId(Child)->hwnd == XWindowOfId(A)->hwnd);

    xs::WindowRecord* a = XWindowOfId(A);
    const HostRect before{F(a->hwnd)->rect[0], F(a->hwnd)->rect[1], 0, 0};
    Session::Configure(A, 0x1 | 0x2 | 0x4 | 0x8, {400, 500, 260, 90});
    a = XWindowOfId(A);
    // The framed window follows, its client area holding the X window's outer box.
    int32_t client[4];
    ClientRect(a->hwnd, client);
    CHECK(client[2] - client[0] == 260);
    CHECK(client[3] - client[1] == 90);
    CHECK(F(a->hwnd)->rect[0] != before.x);
    CheckInvariant("move and resize");

    // Stack mode 0 is Above and 1 is Below, as the X protocol numbers them. Without a sibling they
    // mean the top and the bottom of the whole stack.
    Session::Configure(A, 0x40, {0});  // Above
    CHECK(XOrder() == std::vector<uint32_t>{A, C, B});
    CheckInvariant("raise");
    Session::Configure(A, 0x40, {1});  // Below
    CheckInvariant("lower");
    // Lowering A had brought the order back to C, B, A. C placed just under B therefore gives B,
    // C, A, and not B, A, C as a plain lower would.
    Session::Configure(C, 0x20 | 0x40, {B, 1});  // C just below B
    CHECK(XOrder() == std::vector<uint32_t>{B, C, A});
    CheckInvariant("restack below a sibling");

    REQUIRE(Session::Id(HandleUnmapWindow, B) == kvlc::Success);
    CheckInvariant("unmap");
    REQUIRE(Session::Id(HandleMapWindow, B) == kvlc::Success);
    CheckInvariant("map again");
    REQUIRE(Session::Id(HandleFreeDrawable, C) == kvlc::Success);
    CheckInvariant("destroy");
    // The child inside A was not freed by a message of its own; it has to go with its parent, and
    // the invariant then also shows that no native window is left for either.
    REQUIRE(Session::Id(HandleFreeDrawable, A) == kvlc::Success);
    CHECK_FALSE(XWindowOfId(Child));
    CheckInvariant("destroy with a child");
}

// Two rules meet here. A position in a server request is meant for the frame's corner, so the X
// window ends 4 to the right and 23 below it: a move to (400, 300) leaves X at (404, 323).
// Anything without a new position must not add the insets once more, or the window would creep
// down and right with each resize.
TEST_CASE("A framed window's frame goes where the server moves it; other changes keep its client area on X") {
    Session s;
    Session::TopLevel(A, 100, 100, 200, 100);
    REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
    // Wine's frame: 4 pixels at the sides, 23 on top. The map puts the frame's corner at the X
    // place and the X window takes the client area.
    struct Step {
        const char* what;
        uint32_t mask;  // 0: the root's children placed again, as a new root size does
        std::initializer_list<uint32_t> values;
        // The row that moves to (404, 323) asks for the place X already has and expects no change.
        // Treated as a new frame corner it would give (408, 346).
        int32_t x, y;  // the X window's place afterwards
    } steps[] = {
        {"mapped", 0x0, {}, 104, 123},
        {"a server resize", 0x4 | 0x8, {300, 150}, 104, 123},
        {"a new root size", 0x0, {}, 104, 123},
        {"a server move", 0x1 | 0x2, {400, 300}, 404, 323},
        {"a server move to where it lies", 0x1 | 0x2, {404, 323}, 404, 323},
        {"a server move and resize", 0xF, {50, 60, 220, 110}, 54, 83},
    };
    for (const Step& step : steps) {
        INFO(step.what);
        if (step.mask)
            Session::Configure(A, step.mask, step.values);
        else if (std::string(step.what) != "mapped")
            xs::RepositionChildren(xs::CurrentRootWindow, 0, 0, 0, 0);
        const xs::WindowRecord* a = XWindowOfId(A);
        CHECK(a->drawable.x == step.x);
        CHECK(a->drawable.y == step.y);
        CheckInvariant(step.what);
    }
}

// B has no frame, so the request's (40, 40) is the place of both the native window and the X
// window, and its 80 pixels are the native width. A framed window of the same request would lie 4
// and 23 pixels further in.
TEST_CASE("An override-redirect popup gets a popup native window over its siblings, none in single-window mode") {
    Session s;
    Session::TopLevel(A, 10, 10, 300, 200);
    Session::TopLevel(B, 40, 40, 80, 60, true);
    REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
    REQUIRE(Session::Id(HandleMapWindow, B) == kvlc::Success);
    CheckInvariant("popup mapped");
    xs::WindowRecord* b = XWindowOfId(B);
    CHECK_FALSE(F(b->hwnd)->framed);
    // A popup's native rectangle is its X outer box on the desktop.
    CHECK(F(b->hwnd)->rect[0] == 40);
    CHECK(F(b->hwnd)->rect[2] - F(b->hwnd)->rect[0] == 80);
    CHECK(F(XWindowOfId(A)->hwnd)->framed);
}

TEST_CASE("A native restack is passed to X and reported once; an order the server set is not") {
    Session s;
    Session::TopLevel(A, 10, 10, 100, 100);
    Session::TopLevel(B, 200, 10, 100, 100);
    for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    s.writer.drain();
    // The server's own order: nothing to synchronise.
    SyncStackingOrder(xs::Screens[0]);
    // The server must not be told of an order it has just set itself. If it were, each map or
    // restack would come back to it as a change made by the user.
    for (const std::string& r : s.writer.drain()) CHECK(Minor(r) != 97);
    // The user brings A to the top natively.
    Place(F(XWindowOfId(A)->hwnd), kHwndTop);
    SyncStackingOrder(xs::Screens[0]);
    CHECK(XOrder() == std::vector<uint32_t>{A, B});
    std::vector<std::string> sent = s.writer.drain();
    const auto sync = std::find_if(sent.begin(), sent.end(), [](const std::string& r) { return Minor(r) == 97; });
    REQUIRE(sync != sent.end());
    // The report lists the windows from the top down, their ids little-endian and one after the
    // other, so the search string fixes both the members and their order.
    CHECK(sync->find("03 00 20 00 04 00 20 00") != std::string::npos);  // A, then B
    CheckInvariant("native restack");
    // The guard is raised while one side's order is passed to the other. Left above 0, it would
    // show that a path returned without lowering it.
    CHECK(restackGuard == 0);
    SyncStackingOrder(xs::Screens[0]);
    for (const std::string& r : s.writer.drain()) CHECK(Minor(r) != 97);
}

// The first half calls the text function with made-up lists and needs no session. The second half
// asks for a report by a control message and looks at the reply, where the X order, B over A, is
// sent as ids.
TEST_CASE("The stacking report compares the X order with the native one") {
    struct Case {
        std::vector<uint32_t> x, native;
        const char* text;
    } cases[] = {
        {{A, B}, {A, B}, "X11 vs Windows stack: identical"},
        {{A, B}, {B}, "X11 vs Windows stack:\n! 0x200003  0x200004\n+ 0x200004\n"},
        {{A}, {A, B}, "X11 vs Windows stack:\n  0x200003  0x200003\n-          0x200004\n"},
    };
    // Rows pair the two lists by position. Equal ids give a row that starts with blanks and
    // different ones a "!" row. Where the native list ends first the X id stands on a "+" row, and
    // where the X list ends first the native id stands in the right column of a "-" row.
    for (const Case& c : cases) CHECK(StackComparisonText(c.x, c.native) == c.text);

    Session s;
    Session::TopLevel(A, 10, 10, 100, 100);
    Session::TopLevel(B, 200, 10, 100, 100);
    for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    s.writer.drain();
    Bytes report;
    report.u8(255).u16(0);
    REQUIRE(Session::Send(HandleDisplayControl, report) == kvlc::Success);
    std::vector<std::string> sent = s.writer.drain();
    REQUIRE(sent.size() == 1);
    CHECK(Minor(sent[0]) == 38);
    CHECK(sent[0].find("FF 00 01 00 04 00 20 00 03 00 20 00") != std::string::npos);  // B on top, then A
}

// A notice is compared with the last one sent, and an equal one is dropped unless the window has a
// geometry change pending. The second half covers the sibling id that a notice carries, which is
// read from the X order of mapped windows.
TEST_CASE("Configure notices: equal ones once, a pending change always") {
    Session s;
    Session::TopLevel(A, 10, 10, 100, 100);
    REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
    xs::WindowRecord* a = XWindowOfId(A);
    s.writer.drain();
    auto notices = [&] {
        int n = 0;
        for (const std::string& r : s.writer.drain()) n += Minor(r) == 40;
        return n;
    };
    // Makes the first notice below count as new, whatever was sent when the window was mapped.
    ForgetGeometryNotice();
    SendGeometryNotify(a, 1, 2, 3, 4, 5, 6, 7, 8, -1);
    SendGeometryNotify(a, 1, 2, 3, 4, 5, 6, 7, 8, -1);
    CHECK(notices() == 1);
    // The third and fourth values went from 3 and 4 to 30 and 40 and still nothing is sent, so a
    // caller cannot count on a change in these two alone to reach the server.
    SendGeometryNotify(a, 1, 2, 30, 40, 5, 6, 7, 8, -1);  // the X size alone is not compared
    CHECK(notices() == 0);
    // With the flag set the values are the same as those last sent, and yet one notice goes out.
    // The test clears the flag itself afterwards, since sending does not stand for the commit that
    // normally would.
    a->hostFlags |= XFlag::GeometryPending;
    CHECK((SendGeometryNotify(a, 1, 2, 3, 4, 5, 6, 7, 8, -1) & 0x90000000u) == 0x90000000u);
    CHECK(notices() == 1);
    a->hostFlags &= ~XFlag::GeometryPending;
    // The stacking sibling: -1 on top, else the first mapped sibling below.
    Session::TopLevel(B, 200, 10, 100, 100);
    // B exists but is not mapped, so it does not count as lying above A, and A is still reported
    // as the top window.
    CHECK(StackingSiblingId(a) == -1);
    REQUIRE(Session::Id(HandleMapWindow, B) == kvlc::Success);
    // B now lies above A and nothing mapped lies below it, so 0 stands for "at the bottom", apart
    // from the -1 for the top.
    CHECK(StackingSiblingId(XWindowOfId(A)) == 0);
    CHECK(StackingSiblingId(XWindowOfId(B)) == -1);
    Session::TopLevel(C, 400, 10, 100, 100);
    REQUIRE(Session::Id(HandleMapWindow, C) == kvlc::Success);
    CHECK(StackingSiblingId(XWindowOfId(B)) == int32_t(A));
    // Raising A gives A, C, B. A then reports -1, and C, which was on top before, reports B as the
    // window below it.
    Session::Configure(A, 0x40, {0});
    CHECK(StackingSiblingId(XWindowOfId(A)) == -1);
    CHECK(StackingSiblingId(XWindowOfId(C)) == int32_t(B));
}

// The native window is already where the user left it when the commit runs. The X window has to
// take that place, the server has to hear of it once, and no positioning call may go back to the
// native side, or a drag would be fought by its own echo.
TEST_CASE("A native move of a framed window passes to the X window and is reported") {
    Session s;
    Session::TopLevel(A, 10, 10, 100, 80);
    REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
    xs::WindowRecord* a = XWindowOfId(A);
    // Drained before the drag, so that the notice counted below comes from the commit and not from
    // the map.
    s.writer.drain();
    // The user drags the frame by (50, 30): the window procedure marks the new position pending.
    SetPos(a->hwnd, nullptr, F(a->hwnd)->rect[0] + 50, F(a->hwnd)->rect[1] + 30, 0, 0, Swp::NoSize | Swp::NoZOrder);
    int32_t client[4];
    ClientRect(a->hwnd, client);
    // The pending position is that of the client area, not of the frame, in desktop coordinates.
    // The root lies at 0, 0 here, so the X position must come out equal to it.
    a->hostPos[0] = client[0];
    a->hostPos[1] = client[1];
    a->hostFlags |= XFlag::PositionPending | XFlag::GeometryPending;
    // Read after the drag above, since that call went through SetPos and was counted as a move
    // itself.
    const int moves = Desk.moves;
    CommitHostGeometry(a);
    a = XWindowOfId(A);
    CHECK(a->drawable.x == client[0]);
    CHECK(a->drawable.y == client[1]);
    CHECK(Desk.moves == moves);  // no echo: the native window stays where the user put it
    int notices = 0;
    for (const std::string& r : s.writer.drain()) notices += Minor(r) == 40;
    CHECK(notices == 1);
    CHECK_FALSE(a->hostFlags & (XFlag::GeometryPending | XFlag::PositionPending));
}

namespace {
// Global because the hooks that read it have no captures. The tests set it to what the user does
// next and then call the tracking function, which takes the pointer and button from the hooks.
struct Pointer {
    bool down = true;
    int32_t x = 0, y = 0;
} TrackedPointer;
}  // namespace

// The direction numbers are those of the window-manager protocol: 0 is the top-left corner, 4 the
// bottom-right one, 8 a move and 11 none. The cases run one after the other on one window, so a
// case starts from the size the previous one left unless a line in the loop resets it.
TEST_CASE("An interactive resize or move follows the pointer and ends with the button, told to the server") {
    Session s;
    Session::TopLevel(A, 100, 100, 200, 100);
    REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
    WindowControlHooks control;
    control.buttonDown = [](int) { return TrackedPointer.down; };
    control.cursorPos = [](int32_t* x, int32_t* y) {
        *x = TrackedPointer.x;
        *y = TrackedPointer.y;
        return true;
    };
    control.windowRect = [](void* hwnd, int32_t r[4]) { WindowRect(hwnd, r); };
    SetWindowControlHooks(control);
    struct Case {
        const char* name;
        int32_t direction, dx, dy;
        // With a minimum of 150 x 80, a drag of (-100, -50) from 200 x 100 stops at 150 x 80, a
        // change of -50 and -20. The next case starts there and stops at 260 x 140, so +110 and
        // +60. In the last one the top-left corner is dragged by (90, 40) from 200 x 100: the size
        // stops at 150 x 80 and the corner moves by just (50, 20), which keeps the right and
        // bottom edges in place.
        int32_t x, y, width, height;  // the X window's change
    } cases[] = {
        {"bottom-right corner", 4, 30, 20, 0, 0, 30, 20},
        {"top-left corner", 0, -10, -5, -10, -5, 10, 5},
        {"a purely horizontal move", 8, 40, 0, 40, 0, 0, 0},
        // With WM_NORMAL_HINTS of 150 x 80 to 260 x 140 (set below) from 200 x 100 on.
        {"below the minimum size", 4, -100, -50, 0, 0, -50, -20},
        {"beyond the maximum size", 4, 200, 100, 0, 0, 110, 60},
        {"the top-left corner held at the minimum", 0, 90, 40, 50, 20, -50, -20},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        if (c.name == std::string("the top-left corner held at the minimum"))
            Session::Configure(A, 0x4 | 0x8, {200, 100});
        if (c.name == std::string("below the minimum size")) {
            Session::Configure(A, 0x4 | 0x8, {200, 100});
            Bytes hints;
            hints.u8(32).u32(A).u32(40).u32(41);
            // The values of WM_NORMAL_HINTS in their protocol order: the flags 0x30 for a minimum
            // and a maximum size, four old fields left at 0, then the two sizes. The property
            // stays set, so the cases after this one are limited by it as well.
            for (uint32_t v : {0x30u, 0u, 0u, 0u, 0u, 150u, 80u, 260u, 140u}) hints.u32(v);
            REQUIRE(Session::Send(HandleChangeProperty, hints) == kvlc::Success);
        }
        xs::WindowRecord* a = XWindowOfId(A);
        // Copied out before the drag, as the expected values are changes and the record is updated
        // in place.
        const int32_t x = a->drawable.x, y = a->drawable.y, width = a->drawable.width, height = a->drawable.height;
        s.writer.drain();
        TrackedPointer = Pointer{true, 500, 400};
        Bytes start;
        // Message 9 asks for a move or resize: the window, the pointer's root position, the
        // direction and the button. The position equals the tracked pointer's, so the drag starts
        // with no offset.
        start.u8(9).u32(A).u32(500).u32(400).u32(uint32_t(c.direction)).u32(1);
        REQUIRE(HandleWindowControl(start.bytes.data(), uint32_t(start.bytes.size())) == kvlc::Success);
        CHECK(MoveResize.direction == c.direction);
        TrackedPointer.x += c.dx;
        TrackedPointer.y += c.dy;
        // The result 1 says that the motion was taken by the drag; after the end the same call
        // gives 0 and the motion is the server's again.
        CHECK(TrackMoveResize(true, false) == 1);
        a = XWindowOfId(A);
        // During the drag only the native window follows the pointer. X takes the final geometry
        // in one step when the button is seen up.
        CHECK(a->drawable.width == width);  // passed to X at the end only
        TrackedPointer.down = false;
        CHECK(TrackMoveResize(true, false) == 1);
        CHECK(MoveResize.direction == 11);
        a = XWindowOfId(A);
        CHECK(a->drawable.x - x == c.x);
        CHECK(a->drawable.y - y == c.y);
        CHECK(a->drawable.width - width == c.width);
        CHECK(a->drawable.height - height == c.height);
        // The native window holds the X window's outer box in its client area.
        int32_t client[4];
        ClientRect(a->hwnd, client);
        CHECK(client[0] == a->drawable.x);
        CHECK(client[2] - client[0] == a->drawable.width);
        CHECK(client[3] - client[1] == a->drawable.height);
        int ended = 0;
        // The end is told by a window-manager notice of kind 7 that carries A's id. It must be
        // sent once, by the call that saw the button up and not by the motions before.
        for (const std::string& r : s.writer.drain())
            ended += Minor(r) == 50 && r.find("07 00 00 00 03 00 20 00") != std::string::npos;
        CHECK(ended == 1);
        CHECK(TrackMoveResize(true, false) == 0);
    }
    SetWindowControlHooks(WindowControlHooks());
}

// The start point comes from the server in root coordinates while the pointer is read in desktop
// ones, so the two differ by the root's origin. The second half takes the window away in several
// ways; the drag has to fall back to direction 11 in each, or motions would go on being swallowed.
TEST_CASE(
    "A move or resize of the server's starts where the root lies on the desktop; one that loses its window ends") {
    Session s;
    WindowControlHooks control;
    control.buttonDown = [](int) { return TrackedPointer.down; };
    control.cursorPos = [](int32_t* x, int32_t* y) {
        *x = TrackedPointer.x;
        *y = TrackedPointer.y;
        return true;
    };
    control.windowRect = [](void* hwnd, int32_t r[4]) { WindowRect(hwnd, r); };
    SetWindowControlHooks(control);
    const auto start = [](uint32_t id, int32_t direction) {
        Bytes m;
        m.u8(9).u32(id).u32(500).u32(400).u32(uint32_t(direction)).u32(1);
        REQUIRE(HandleWindowControl(m.bytes.data(), uint32_t(m.bytes.size())) == kvlc::Success);
    };
    const auto endedNotices = [&s] {
        int ended = 0;
        for (const std::string& r : s.writer.drain())
            ended += Minor(r) == 50 && r.find("07 00 00 00 03 00 20 00") != std::string::npos;
        return ended;
    };
    // The root starts left of and below the desktop's corner: the root's (500, 400) is the
    // desktop's (200, 440), and the drag of 30 x 20 from there resizes by that much.
    RootRect.x = -300;
    RootRect.y = 40;
    Session::TopLevel(A, 400, 100, 200, 100);
    REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
    xs::WindowRecord* a = XWindowOfId(A);
    const int32_t x = a->drawable.x, y = a->drawable.y;  // where the map placed it
    TrackedPointer = Pointer{true, 200, 440};
    start(A, 4);
    CHECK((MoveResize.startX == 200 && MoveResize.startY == 440));
    TrackedPointer.x += 30;
    TrackedPointer.y += 20;
    TrackedPointer.down = false;
    CHECK(TrackMoveResize(true, false) == 1);
    a = XWindowOfId(A);
    CHECK(a->drawable.x == x);
    CHECK(a->drawable.y == y);
    CHECK((a->drawable.width == 230 && a->drawable.height == 120));
    s.writer.drain();
    // Asked for with the button up already: ended at once where it started, whatever an earlier
    // drag left as its release point.
    MoveResize.releaseX = 900;
    MoveResize.releaseY = 700;
    TrackedPointer = Pointer{false, 200, 440};
    start(A, 4);
    CHECK(MoveResize.direction == 11);
    a = XWindowOfId(A);
    CHECK((a->drawable.x == x && a->drawable.y == y));
    CHECK((a->drawable.width == 230 && a->drawable.height == 120));
    CHECK(endedNotices() == 1);

    // Re-created mid-drag: the next motion finds another native window; the move ends, is told,
    // and the motion after it is the server's again.
    TrackedPointer = Pointer{true, 200, 440};
    start(A, 8);
    REQUIRE(MoveResize.direction == 8);
    // The X window lives on but has another handle, so a drag that only checked whether the window
    // exists would go on with a native window that is gone. The next motion gets 0 as its result
    // and the server gets its end notice.
    RecreateWindowHwnd(XWindowOfId(A), nullptr, true);
    CHECK(TrackMoveResize(true, false) == 0);
    CHECK(MoveResize.direction == 11);
    CHECK(endedNotices() == 1);
    // Destroyed mid-drag.
    start(A, 8);
    REQUIRE(MoveResize.direction == 8);
    REQUIRE(Session::Id(HandleFreeDrawable, A) == kvlc::Success);
    CHECK(TrackMoveResize(true, false) == 0);
    CHECK(MoveResize.direction == 11);
    // No window, or one without a native window (unmapped): over at once, the next one taken.
    Session::TopLevel(B, 10, 10, 50, 50);
    // A was destroyed just above, and B was created but not mapped and so has no native window in
    // mode 1. Both starts have to be over at once.
    for (uint32_t id : {uint32_t(A), uint32_t(B)}) {
        INFO(std::hex << id);
        start(id, 8);
        CHECK(MoveResize.direction == 11);
    }
    // The root's origin and the hooks are globals that the fixture's destructor does not put back
    // here.
    RootRect.x = RootRect.y = 0;
    SetWindowControlHooks(WindowControlHooks());
}

namespace {

// A randomised run of the first `actions` kinds of step (map, unmap, raise or lower, move, resize,
// restack by a sibling, a native raise, destroy, then reparenting and WM_TRANSIENT_FOR changes),
// the invariant and the feedback bounds checked after each. Replayable: the seed is printed with
// any failure (KVLC_SOAK_SEED chooses another, KVLC_SOAK_STEPS a longer run).
void Soak(int actions) {
    const char* chosen = std::getenv("KVLC_SOAK_SEED");
    const char* length = std::getenv("KVLC_SOAK_STEPS");
    // Both variables are read as decimal numbers. Text that is not a number gives 0, which for the
    // step count means a run without any steps.
    const uint32_t seed = chosen ? uint32_t(std::strtoul(chosen, nullptr, 10)) : 20261214u;
    const int steps = length ? int(std::strtol(length, nullptr, 10)) : 2000;
    INFO("seed " << seed);
    std::mt19937 random(seed);
    // Both modes use one generator, so the run in mode 2 goes on with the numbers that follow the
    // ones mode 1 used. To replay a failure in mode 2, the mode 1 part has to run first with the
    // same step count.
    for (int mode : {1, 2}) {
        INFO("window mode " << mode);
        Session s;
        WindowMode = mode;
        // Five windows are few enough that a random step often meets one that is mapped, covered
        // or a transient already. The last two ids are 7 and 8 in the short form.
        const uint32_t ids[] = {A, B, C, Child + 1, Child + 2};
        std::vector<bool> exists(5, false);
        for (int step = 0; step < steps; ++step) {
            // The window and the action are drawn before it is known whether the window exists,
            // and a missing window is created whatever the action was.
            const int i = int(random() % 5);
            const uint32_t id = ids[i];
            const int action = int(random() % uint32_t(actions));
            INFO("step " << step << " action " << action << " window " << std::hex << id);
            // Creation alone must send nothing, and it ends the step, so the invariant is next
            // checked after a later step. One window in four is override-redirect, which gives
            // both kinds in mode 1.
            if (!exists[size_t(i)]) {
                Session::TopLevel(id, int(random() % 1500), int(random() % 900), 20 + int(random() % 400),
                                  20 + int(random() % 300), random() % 4 == 0);
                exists[size_t(i)] = true;
                CHECK(s.writer.drain().empty());
                continue;
            }
            // A framed window mapped under a mapped sibling comes to the top natively, X following.
            bool mappedUnder = false;
            // Worked out before the switch, as the map itself changes the very states it looks at.
            // Only a framed window that is not yet mapped counts, and a sibling above it must be
            // realized. In that case one stacking report is allowed below.
            if (const xs::WindowRecord* w = XWindowOfId(id);
                action == 0 && mode == 1 && IsTopLevel(w) && !xs::IsMapped(w) && !xs::OverrideRedirectOf(w))
                for (const xs::WindowRecord* above = w->prevSib; above && !mappedUnder; above = above->prevSib)
                    mappedUnder = xs::IsRealized(above);
            switch (action) {
                case 0: REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success); break;
                case 1: REQUIRE(Session::Id(HandleUnmapWindow, id) == kvlc::Success); break;
                case 2: Session::Configure(id, 0x40, {uint32_t(random() % 2)}); break;
                case 3: Session::Configure(id, 0x1 | 0x2, {uint32_t(random() % 1500), uint32_t(random() % 900)}); break;
                case 4:
                    Session::Configure(id, 0x4 | 0x8, {20 + uint32_t(random() % 400), 20 + uint32_t(random() % 300)});
                    break;
                case 5: {
                    // Restacked below or above a sibling.
                    const size_t j = random() % 5;
                    const uint32_t sibling = ids[j];
                    // X accepts a restack only against a window with the same parent. After a
                    // reparenting step two of the five may be in different windows, so the parents
                    // are compared and the step otherwise does nothing.
                    if (sibling != id && exists[j] && XWindowOfId(sibling)->parent == XWindowOfId(id)->parent)
                        Session::Configure(id, 0x20 | 0x40, {sibling, uint32_t(random() % 2)});
                    break;
                }
                case 8: {
                    // A top-level reparented into another window (not one of its own), any other
                    // window out into the root.
                    xs::WindowRecord* w = XWindowOfId(id);
                    const size_t j = random() % 5;
                    uint32_t parent = RootId;
                    // A top-level goes into a random other window; one that is not a top-level
                    // goes back to the root. The walk up from the chosen parent finds out whether
                    // it is the window itself or lies inside it, and the root is taken instead,
                    // since a window cannot be put into its own subtree.
                    if (w->parent == xs::CurrentRootWindow) {
                        parent = exists[j] ? ids[j] : RootId;
                        for (xs::WindowRecord* p = XWindowOfId(parent); p; p = p->parent)
                            if (p == w) parent = RootId;
                    }
                    Bytes m;
                    m.u32(id).u32(parent).u16(random() % 1200).u16(random() % 800);
                    REQUIRE(Session::Send(HandleReparentWindow, m) == kvlc::Success);
                    break;
                }
                case 9: {
                    // WM_TRANSIENT_FOR set to another window (a chain, or a loop), or deleted.
                    const size_t j = random() % 6;
                    Bytes m;
                    m.u8(32).u32(id).u32(68).u32(33);
                    if (j < 5) m.u32(ids[j]);
                    REQUIRE(Session::Send(HandleChangeProperty, m) == kvlc::Success);
                    break;
                }
                case 6: {
                    // The user brings a native window to the top; the layer synchronises X.
                    xs::WindowRecord* w = XWindowOfId(id);
                    // In mode 2 this step does nothing but run the checks again: there the test
                    // makes no change on the native side. Place is used so that the change looks
                    // like the user's.
                    if (mode == 1 && w && w->hwnd && F(w->hwnd)->visible) {
                        Place(F(w->hwnd), kHwndTop);
                        SyncStackingOrder(xs::Screens[0]);
                    }
                    break;
                }
                // Reached by action 7, as 8 and 9 have cases of their own. Soak(8) therefore ends
                // at this action, and Soak(10) adds reparenting and transients.
                default: REQUIRE(Session::Id(HandleFreeDrawable, id) == kvlc::Success); break;
            }
            // A window destroyed takes the ones reparented into it along.
            for (size_t k = 0; k < 5; ++k) exists[k] = XWindowOfId(ids[k]) != nullptr;
            CheckInvariant("a random step");
            // No feedback: a step sends at most a notice per window, and a stacking report only
            // for an order the user made natively, once for a window made a transient (natively
            // above its owner), or once for a framed window mapped under a mapped sibling.
            int notices = 0, syncs = 0;
            for (const std::string& r : s.writer.drain()) notices += Minor(r) == 40, syncs += Minor(r) == 97;
            CHECK(notices <= 5);
            // A stacking report after any other step would mean that the native side answered a
            // change of the server's with one of its own, which the server would answer in turn.
            if (action != 6 && action != 9 && !mappedUnder) CHECK(syncs == 0);
            CHECK(syncs <= 1);
            // Checked at each step, for a guard left raised would silently turn off the passing of
            // later changes and the failure would show up far from its cause.
            REQUIRE(restackGuard == 0);
            REQUIRE_FALSE(configureGuard);
        }
    }
}

}  // namespace

// Actions 0 to 7: map, unmap, restack, move, resize, restack by a sibling, the native raise and
// destroy. Windows stay children of the root in this run.
TEST_CASE("A randomised run of server and native changes keeps the native windows in step") { Soak(8); }

// A native paint request is answered from the contents the client already holds, so the server is
// not asked to draw again. White is filled only where the native window shows something that does
// not belong to the X window. The region handed in must come back empty in every case.
TEST_CASE("A paint request is redrawn from the window's contents; only what lies outside them is exposed") {
    Session s;
    Session::TopLevel(A, 100, 100, 200, 150);
    Session::TopLevel(B, 500, 500, 100, 100);
    REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
    REQUIRE(Session::Id(HandleMapWindow, B) == kvlc::Success);
    Bytes input;
    input.u32(C).u32(RootId).u8(0).u16(10).u16(10).u16(50).u16(50).u16(0).u32(0).u32(0);
    REQUIRE(Session::Send(HandleCreateInputOnlyWindow, input) == kvlc::Success);
    REQUIRE(Session::Id(HandleMapWindow, C) == kvlc::Success);
    // B over A's bottom right corner in X.
    xs::WindowRecord* a = XWindowOfId(A);
    // Saved because the boxes in the table are relative to A's origin, while the region for the
    // repaint is in root coordinates.
    const int ox = a->drawable.x, oy = a->drawable.y;
    Session::Configure(B, 0x1 | 0x2, {uint32_t(ox + 150), uint32_t(oy + 100)});
    Session::Configure(B, 0x40, {0});
    a = XWindowOfId(A);
    REQUIRE(a->drawable.x == ox);
    s.writer.drain();
    const auto exposed = [&] {
        std::vector<std::string> out;
        for (const std::string& r : s.writer.drain())
            if (Minor(r) == 10) out.push_back(r);
        return out;
    };
    // Sorted by top and then by left edge, so that the comparison does not depend on the order in
    // which the boxes of a region were filled.
    const auto byRow = [](std::vector<xs::Box> boxes) {
        std::sort(boxes.begin(), boxes.end(),
                  [](const xs::Box& p, const xs::Box& q) { return std::tie(p.y1, p.x1) < std::tie(q.y1, q.x1); });
        std::vector<std::vector<int>> out;
        for (const xs::Box& b : boxes) out.push_back({b.x1, b.y1, b.x2, b.y2});
        return out;
    };
    struct Case {
        const char* what;
        // A is 200 x 150. The box from (-20, 120) to (60, 190) sticks out on the left and below;
        // what remains outside A is the strip (-20, 120) to (0, 150) and the band (-20, 150) to
        // (60, 190). These are the two white boxes expected.
        xs::Box box;                          // relative to A's origin
        std::vector<std::vector<int>> white;  // client coordinates
    } cases[] = {
        {"inside the window", {10, 10, 100, 90}, {}},
        // Its own pixmap holds what B covers.
        {"under a window above it in X", {140, 90, 170, 110}, {}},
        {"the native window larger than the X window", {-20, 120, 60, 190}, {{-20, 120, 0, 150}, {-20, 150, 60, 190}}},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        WhiteBoxes.clear();
        xs::Region r;
        xs::RegionInitEmpty(&r);
        xs::RegionReset(&r, xs::Box{int16_t(ox + c.box.x1), int16_t(oy + c.box.y1), int16_t(ox + c.box.x2),
                                    int16_t(oy + c.box.y2)});
        // Emptied first, so the damage found after the repaint comes from this case and not from
        // the map or the case before.
        kvlc::render::ClearDamageRegion(PresentDamageOf(a));
        const int refreshes = Native.refreshes;
        RepaintWindowRegion(a, &r);
        CHECK(Native.refreshes > refreshes);
        // The whole window is redrawn by the presenter; nothing is left for the server.
        const xs::Box e = PresentDamageOf(a)->damage.extents;
        // The damage is the whole window even for a small request, in coordinates relative to the
        // window.
        CHECK((e.x1 == 0 && e.y1 == 0 && e.x2 == 200 && e.y2 == 150));
        CHECK_FALSE(xs::RegionNotEmpty(&r));
        CHECK(byRow(WhiteBoxes) == c.white);
        CHECK(exposed().empty());
        xs::RegionUninit(&r);
    }
    // With Direct2D the white goes through the window's surface, clipped to its client area; a
    // surface that cannot be prepared leaves Direct2D and GDI fills.
    const auto paintBeside = [&] {
        WhiteBoxes.clear();
        Native.d2d.whiteFills.clear();
        xs::Region r;
        xs::RegionInitEmpty(&r);
        xs::RegionReset(&r, xs::Box{int16_t(ox - 20), int16_t(oy + 120), int16_t(ox + 60), int16_t(oy + 190)});
        RepaintWindowRegion(a, &r);
        CHECK_FALSE(xs::RegionNotEmpty(&r));
        xs::RegionUninit(&r);
    };
    const int scaler = AppliedSettings.scalerKind;
    AppliedSettings.scalerKind = 1;
    // The surface is smaller than the box asked for. Clipped to 200 x 180, the lower band (-20,
    // 150) to (60, 190) becomes (0, 150) to (60, 180), and the strip on the left has no width
    // left. So a single fill remains.
    Native.d2d.clientWidth = 200;
    Native.d2d.clientHeight = 180;
    paintBeside();
    CHECK(WhiteBoxes.empty());
    REQUIRE(Native.d2d.whiteFills.size() == 1);
    const PresentBox f = Native.d2d.whiteFills[0];
    CHECK((f.x1 == 0 && f.y1 == 150 && f.x2 == 60 && f.y2 == 180));
    CHECK(Native.d2d.requests.back().hwnd == a->hwnd);
    // A failed preparation has a lasting effect: the scaler setting drops to 0, so later paints do
    // not try Direct2D again. The fill itself is not lost, as the same call goes on with GDI and
    // unclipped boxes.
    Native.d2d.prepareResult = D2DFailed;
    paintBeside();
    CHECK(AppliedSettings.scalerKind == 0);
    CHECK(Native.d2d.whiteFills.empty());
    CHECK(byRow(WhiteBoxes) == std::vector<std::vector<int>>{{-20, 120, 0, 150}, {-20, 150, 60, 190}});
    // The double and the setting are put back together, since the failure above changed both.
    Native.d2d = test::D2DDouble{};
    AppliedSettings.scalerKind = scaler;
    CHECK(exposed().empty());

    // An InputOnly window has nothing to paint and exposes nothing.
    xs::Region r;
    xs::RegionInitEmpty(&r);
    // The box is exactly where C lies, so an ordinary window would have something to repaint
    // there.
    xs::RegionReset(&r, xs::Box{10, 10, 60, 60});
    RepaintWindowRegion(XWindowOfId(C), &r);
    CHECK(exposed().empty());
    xs::RegionUninit(&r);
}

// The mode arrives as a control message and the switch runs inside its handler. The windows are
// looked at through the order, so a window of the old kind that was left behind would show up as a
// wrong entry in the list of kinds or owners.
TEST_CASE("The server's mode switch re-creates every top-level's native window in the new mode's kind") {
    Session s;
    Session::TopLevel(A, 10, 20, 200, 100);
    Session::TopLevel(B, 300, 40, 150, 120);
    Session::TopLevel(C, 50, 300, 120, 80);
    for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    const auto framed = [] {
        std::vector<bool> out;
        for (FakeWindow* w : Desk.order) out.push_back(w->framed);
        return out;
    };
    const auto modeSwitch = [](uint16_t mode) {
        Bytes m;
        m.u8(6).u16(mode);
        return Session::Send(HandleDisplayControl, m);
    };
    const auto owners = [] {
        std::vector<void*> out;
        for (FakeWindow* w : Desk.order) out.push_back(w->owner);
        return out;
    };
    // The handler reports success for a mode that the switch refuses, so the status alone does not
    // tell whether the mode changed; the mode itself has to be read.
    CHECK(modeSwitch(3) == kvlc::Success);  // refused by the switch: nothing changes
    CHECK(WindowMode.load() == 1);
    REQUIRE(modeSwitch(2) == kvlc::Success);
    CHECK(WindowMode.load() == 2);
    CheckInvariant("the switch to mode 2");
    CHECK(framed() == std::vector<bool>(Desk.order.size(), false));
    // One owner window for all popups, as large as the root but a line, drawn into for the root.
    void* owner = DesktopOwner.hwnd;
    REQUIRE(owner);
    // Every popup must name the same owner. The comparison runs over the whole order, hidden
    // windows included.
    CHECK(owners() == std::vector<void*>(Desk.order.size(), owner));
    const xs::WindowRecord* root = xs::CurrentRootWindow;
    CHECK(F(owner)->rect[2] == root->drawable.width);
    // With a root 1080 high the owner window is 1079 high, the same line less that the desktop
    // windows and the backdrop have elsewhere in these tests.
    CHECK(F(owner)->rect[3] == root->drawable.height - 1);
    CHECK(GetWindowDrawDC(xs::CurrentRootWindow) == DesktopOwner.dc);
    // Only the root's drawing is redirected to the owner window's context. A top-level goes on
    // drawing into its own.
    CHECK(GetWindowDrawDC(XWindowOfId(A)) == XWindowOfId(A)->hdc);
    REQUIRE(modeSwitch(1) == kvlc::Success);
    CheckInvariant("the switch back to mode 1");
    CHECK(framed() == std::vector<bool>(Desk.order.size(), true));
    CHECK(owners() == std::vector<void*>(Desk.order.size(), nullptr));
    // Readable after the switch because the owner window's object stays in the desktop's list. The
    // record must be cleared as well, or the root would go on drawing into a destroyed window.
    CHECK_FALSE(F(owner)->alive);
    CHECK_FALSE(DesktopOwner.hwnd);
    CHECK(GetWindowDrawDC(xs::CurrentRootWindow) == xs::CurrentRootWindow->hdc);
    CHECK(Desk.order.size() == 2);  // C, never mapped, has none in mode 1
    CHECK_FALSE(modeSwitchGuard);

    // As tool windows the popups have no owner.
    AppliedSettings.useToolWindowStyle = 1;
    REQUIRE(modeSwitch(2) == kvlc::Success);
    CHECK(owners() == std::vector<void*>(Desk.order.size(), nullptr));
    CHECK_FALSE(DesktopOwner.hwnd);
    AppliedSettings.useToolWindowStyle = 0;
    REQUIRE(modeSwitch(1) == kvlc::Success);
}

// A fitted frame counts with its insets: 400 x 200 has a frame of 408 x 227. Asked for x 1800, the
// frame goes to 1920 - 408 = 1512 and the X window to 1516. Asked for y 950 with the same height,
// it goes to 1040 - 227 = 813 and the X window to 836. A width of 3000 is cut to the 1920 of the
// monitor, which leaves 1912 inside.
TEST_CASE("A framed window the server moves and sizes stays on the monitor, or within the overdraw") {
    Session s;
    Session::TopLevel(A, 100, 100, 200, 100);
    Session::TopLevel(B, 100, 100, 200, 100, true);
    for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    // The frame's corner goes where the server asks (Wine's frame: 4 pixels on three sides, 23 on
    // top), fitted into the 1920 x 1040 work area; the X window takes the client area it gets.
    struct Case {
        const char* what;
        bool fit;
        uint32_t id, x, y, width, height;
        // Without fitting, the limit is 1.3 times the root for the whole frame: 2496 x 1404, which
        // leaves 2488 x 1377 for the X window. The position is then taken as asked, so (10, 10)
        // gives (14, 33).
        int32_t wantX, wantY, wantWidth, wantHeight;
    } cases[] = {
        {"past the right edge", true, A, 1800, 100, 400, 200, 1920 - 408 + 4, 123, 400, 200},
        {"past the work area's bottom", true, A, 300, 950, 300, 200, 304, 1040 - 227 + 23, 300, 200},
        {"wider than the monitor", true, A, 10, 10, 3000, 300, 4, 33, 1912, 300},
        {"an override-redirect window as asked", true, B, 1800, 100, 400, 200, 1800, 100, 400, 200},
        {"without fitting, the frame within 1.3 times the root", false, A, 10, 10, 3000, 2000, 14, 33, 2496 - 8,
         1404 - 27},
        {"without fitting, a size inside it as asked", false, A, 10, 10, 1000, 500, 14, 33, 1000, 500},
    };
    // The X geometry when the native window is placed: fitted before the X window takes it.
    static std::vector<int32_t> atMove;
    TopLevelHooks h = GetTopLevelHooks();
    // Wraps SetPos to see what X held at the moment the native window was placed. The id is looked
    // up first, since a native window need not have an X window.
    h.setWindowPos = [](void* hwnd, void* after, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t flags) {
        if (const xs::WindowRecord* w = XWindowOfId(F(hwnd)->id))
            atMove.insert(atMove.end(), {w->drawable.x, w->drawable.y, w->drawable.width, w->drawable.height});
        return SetPos(hwnd, after, x, y, width, height, flags);
    };
    SetTopLevelHooks(h);
    for (const Case& c : cases) {
        INFO(c.what);
        AppliedSettings.fitWindowToDisplay = c.fit;
        atMove.clear();
        Session::Configure(c.id, 0xF, {c.x, c.y, c.width, c.height});
        const xs::WindowRecord* w = XWindowOfId(c.id);
        CHECK(w->drawable.x == c.wantX);
        CHECK(w->drawable.y == c.wantY);
        CHECK(w->drawable.width == c.wantWidth);
        CHECK(w->drawable.height == c.wantHeight);
        // The frame's corner where the X window's was.
        const int32_t frameX = c.id == A ? 4 : 0, frameY = c.id == A ? 23 : 0;
        REQUIRE(atMove.size() >= 4);
        CHECK(std::vector<int32_t>(atMove.begin(), atMove.begin() + 4) ==
              std::vector<int32_t>{c.wantX - frameX, c.wantY - frameY, c.wantWidth, c.wantHeight});
        // Back to the starting geometry, so that each case begins from the same size and not from
        // one an earlier limit had cut.
        Session::Configure(c.id, 0xF, {100, 100, 200, 100});
    }
    AppliedSettings.fitWindowToDisplay = 1;
    CheckInvariant("the fitted moves");
}

// X is told to put A above C while B, A's transient, is on top. Natively C has slipped over B, so
// placing A just under B would still leave C in front. The group of B and A has to come up as a
// whole.
TEST_CASE("In mode 2 a window restacked under its transient brings the group to the top natively") {
    Session s;
    WindowMode = 2;
    Session::TopLevel(A, 10, 10, 200, 100);
    Session::TopLevel(B, 40, 40, 100, 60);
    Session::TopLevel(C, 300, 300, 100, 60);
    Bytes transient;
    // Atom 68 is WM_TRANSIENT_FOR and 33 the type WINDOW. The property is set before any map, so
    // the transient is known when B gets its native window.
    transient.u8(32).u32(B).u32(68).u32(33).u32(A);  // WM_TRANSIENT_FOR of B: A
    REQUIRE(Session::Send(HandleChangeProperty, transient) == kvlc::Success);
    for (uint32_t id : {A, C, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    CheckInvariant("the group mapped");
    // Both values of the setting must end in the same orders, and the second round starts from the
    // order the first one left. It therefore sets up B, C, A again before the native change.
    for (int bash : {1, 2}) {
        INFO("BashBringToTop " << bash);
        BashBringToTop = bash;
        Session::Configure(A, 0x40, {1});
        Session::Configure(C, 0x20 | 0x40, {B, 1});  // X: B, C, A
        // Natively C has come over B.
        Place(F(XWindowOfId(C)->hwnd), kHwndTop);
        Session::Configure(A, 0x20 | 0x40, {C, 0});  // X: B, A, C
        CHECK(XOrder() == std::vector<uint32_t>{B, A, C});
        CheckInvariant("A restacked under B");
    }
    BashBringToTop = 1;
}

// The three cases differ only in the kind of the window mapped. A framed one belongs to the same
// band as the dock, so the dock is first brought back to the top and the window put below it. A
// window kept on top or a popup goes elsewhere, and then the dock must not be touched.
TEST_CASE("A framed window mapped below a dock goes below it, the dock run kept at the top in X order") {
    constexpr uint32_t Dock = 0x00200007;
    struct Case {
        const char* what;
        bool overrideRedirect, keepOnTop;
        bool docksRestacked;
    } cases[] = {
        {"a framed window", false, false, true},
        {"a keep-on-top window: another band", false, true, false},
        {"an override-redirect popup", true, false, false},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        Session s;
        Session::TopLevel(B, 300, 300, 200, 100);
        Session::TopLevel(A, 100, 100, 200, 100, c.overrideRedirect);
        Session::TopLevel(Dock, 0, 1000, 1920, 40);
        Bytes dock;
        // The window type property with an atom value marks the window as a dock, which the check
        // on its host flags confirms before the case relies on it.
        dock.u8(32).u32(Dock).u32(AtomWindowType).u32(4).u32(WindowTypeDock);
        REQUIRE(Session::Send(HandleChangeProperty, dock) == kvlc::Success);
        if (c.keepOnTop) {
            Bytes above;
            above.u8(32).u32(A).u32(AtomWindowStateList).u32(4).u32(StateAbove);
            REQUIRE(Session::Send(HandleChangeProperty, above) == kvlc::Success);
        }
        for (uint32_t id : {B, Dock}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
        REQUIRE(XWindowOfId(Dock)->hostFlags & HostFlag::Dock);
        // Natively B has come over the dock (X still has the dock on top).
        Place(F(XWindowOfId(B)->hwnd), kHwndTop);
        Desk.restacks.clear();
        REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
        const bool docksRestacked = std::find(Desk.restacks.begin(), Desk.restacks.end(), "7 top") !=
                                    Desk.restacks.end();
        CHECK(docksRestacked == c.docksRestacked);
        if (c.docksRestacked) {
            CHECK(XOrder() == std::vector<uint32_t>{Dock, A, B});
            // "3 7" puts A right after the dock and has to be the last call. Raising the dock
            // after it would be harmless here, but with several docks their order would depend on
            // it.
            CHECK(Desk.restacks.back() == "3 7");
        }
        // A popup's map leaves the native order alone (no stacking synchronisation).
        if (!c.overrideRedirect) CheckInvariant(c.what);
        // Hints and keep-on-top state are kept outside the session and would reach the next case.
        WindowHintsResetForTest();
    }
}

// Three situations by where the window lies: below in both orders, already on top natively, and on
// top in both. They need one native restack and one notice, no restack and one notice, and nothing
// at all.
TEST_CASE("A framed window activated by a click comes to the top natively and in X") {
    Session s;
    Session::TopLevel(A, 10, 10, 200, 100);
    Session::TopLevel(B, 300, 10, 200, 100);
    for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    REQUIRE(XOrder() == std::vector<uint32_t>{B, A});
    const auto notices = [&s] {
        int n = 0;
        for (const std::string& r : s.writer.drain()) n += Minor(r) == 40;
        return n;
    };
    // Called for its drain: the notices from the two maps are thrown away, so the later counts
    // belong to the clicks.
    notices();
    // B still above natively (nothing raised A on its activation): A comes up without activation,
    // then in X.
    Desk.restacks.clear();
    RaiseClickedWindow(XWindowOfId(A));
    CHECK(Desk.restacks.size() == 1);
    // Raising must not activate, since the click is activating the window already and a second
    // activation would arrive in the middle of the first.
    CHECK((Desk.lastFlags & Swp::NoActivate));
    CHECK(Desk.order.front() == F(XWindowOfId(A)->hwnd));
    CHECK(XOrder() == std::vector<uint32_t>{A, B});
    CheckInvariant("the click on the lower window");
    CHECK(notices() == 1);
    // The system raised B already: X follows, no native restack.
    Place(F(XWindowOfId(B)->hwnd), kHwndTop);
    Desk.restacks.clear();
    RaiseClickedWindow(XWindowOfId(B));
    CHECK(Desk.restacks.empty());
    CHECK(XOrder() == std::vector<uint32_t>{B, A});
    CHECK(notices() == 1);
    // On top in both: nothing.
    RaiseClickedWindow(XWindowOfId(B));
    CHECK(Desk.restacks.empty());
    CHECK(notices() == 0);
}

// A frame is fixed when the native window is made, so the change needs a new window and not a new
// style. For an unmapped window it can wait until the next map.
TEST_CASE("In mode 1 a top-level's override-redirect change gives it the other kind of native window") {
    Session s;
    Session::TopLevel(A, 10, 10, 200, 100);
    Session::TopLevel(B, 300, 10, 200, 100);
    for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    const auto overrideRedirect = [](uint32_t id, bool on) {
        Bytes m;
        // The mask 0x200 stands for override-redirect in an attribute change, with a single byte
        // as its value.
        m.u32(id).u32(0x200).u8(on);
        REQUIRE(Session::Send(HandleChangeWindowAttributes, m) == kvlc::Success);
    };
    overrideRedirect(A, true);
    REQUIRE(XWindowOfId(A)->hwnd);
    CHECK_FALSE(F(XWindowOfId(A)->hwnd)->framed);
    CheckInvariant("override-redirect on");
    overrideRedirect(A, false);
    CHECK(F(XWindowOfId(A)->hwnd)->framed);
    CheckInvariant("override-redirect off");
    // Changed while unmapped: the new kind when mapped again.
    REQUIRE(Session::Id(HandleUnmapWindow, B) == kvlc::Success);
    overrideRedirect(B, true);
    REQUIRE(Session::Id(HandleMapWindow, B) == kvlc::Success);
    CHECK_FALSE(F(XWindowOfId(B)->hwnd)->framed);
    CheckInvariant("mapped again as override-redirect");
    // A replaced window that was hidden but not destroyed would still be in the order and would
    // make this 3 or more.
    CHECK(std::count_if(Desk.order.begin(), Desk.order.end(), [](FakeWindow* w) { return w->id != 0; }) == 2);
}

TEST_CASE("A framed transient mapped joins its owner's transients, its frame without boxes") {
    Session s;
    Session::TopLevel(A, 10, 10, 200, 100);
    Session::TopLevel(B, 300, 10, 200, 100);
    Bytes transient;
    transient.u8(32).u32(B).u32(68).u32(33).u32(A);  // WM_TRANSIENT_FOR of B: A
    REQUIRE(Session::Send(HandleChangeProperty, transient) == kvlc::Success);
    // The property alone does not make the link. It is joined to the owner's transients when the
    // window is mapped, so the ancestor is 0 before and A after.
    CHECK(FindTransientAncestor(B, 0) == 0);
    for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    CHECK(FindTransientAncestor(B, 0) == A);
    // The transient's style lacks both boxes, while its owner, an ordinary framed window, keeps
    // the minimise box.
    CHECK((F(XWindowOfId(B)->hwnd)->style & (kStyleMinimizeBox | kStyleMaximizeBox)) == 0);
    CHECK((F(XWindowOfId(A)->hwnd)->style & kStyleMinimizeBox) != 0);
    CheckInvariant("the transient mapped");
}

namespace {
// GL child placements: (child, parent id, x, y, width, height).
struct GlPlacement {
    // Kept whole for each call, so a test can ask for the last one and compare parent, corner and
    // size in one go. The parent is held as an id and not as a handle, 0 for none.
    void* child;
    uint32_t parent;
    int32_t x, y, width, height;
    bool operator==(const GlPlacement&) const = default;
};
std::vector<GlPlacement> GlPlacements;
// The last corner, kept to tell whether the next placement moves the child. It starts at -1, -1, a
// corner no placement in these tests uses, so a first placement counts as a move.
int32_t GlAt[2] = {-1, -1};  // where the child lies in its parent
// Stands for the native placement of a GL window. It reports a move by the corner inside the
// parent alone; another parent at the same corner would count as not moved.
bool PlaceGl(void* child, void* parent, int x, int y, int width, int height) {
    const bool moved = GlAt[0] != x || GlAt[1] != y;
    GlAt[0] = x, GlAt[1] = y;
    GlPlacements.push_back({child, parent ? F(parent)->id : 0, x, y, width, height});
    return moved;
}
}  // namespace

// A GL window lies in the native window at the X child's inside corner. For a child at (30, 40)
// with a 3-pixel border that is (33, 43). When the top-level moves, the child is placed again at
// the same corner and must not be marked as moved; in B, at (5, 6), it is at (8, 9).
TEST_CASE("A GL child window follows its X window inside the native window, across a reparenting") {
    Session s;
    TopLevelHooks h = GetTopLevelHooks();
    h.placeGlChild = PlaceGl;
    SetTopLevelHooks(h);
    GlPlacements.clear();
    Session::TopLevel(A, 100, 100, 300, 200);
    Session::TopLevel(B, 600, 100, 300, 200);
    for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    // A child with a 3-pixel border at (10, 20) in A.
    Bytes child;
    child.u32(Child).u32(A).u8(0).u16(10).u16(20).u16(40).u16(30).u16(3).u32(0).u32(0);
    REQUIRE(Session::Send(HandleCreateWindow, child) == kvlc::Success);
    REQUIRE(Session::Id(HandleMapWindow, Child) == kvlc::Success);
    // Made by hand and not through Create, so it has id 0 and is not in the order. It is static
    // because the X window and the hooks refer to it by address.
    static FakeWindow gl{0, false, true, false, false, {0, 0, 40, 30}, 0};
    XWindowOfId(Child)->glHwnd = &gl;
    struct Step {
        const char* what;
        std::function<void()> run;
        GlPlacement want;
        bool moved;
    } steps[] = {
        {"the child moved",
         [] {
             Session::Configure(Child, 0x3, {30, 40});
         },
         {&gl, A, 33, 43, 40, 30},
         true},
        {"its top-level moved",
         [] {
             Session::Configure(A, 0x3, {150, 160});
         },
         {&gl, A, 33, 43, 40, 30},
         false},
        {"reparented into B",
         [] {
             Bytes m;
             m.u32(Child).u32(B).u16(5).u16(6);
             REQUIRE(Session::Send(HandleReparentWindow, m) == kvlc::Success);
         },
         {&gl, B, 8, 9, 40, 30},
         true},
    };
    for (const Step& step : steps) {
        INFO(step.what);
        GlPlacements.clear();
        // The marks are cleared before each step, so what is read afterwards was set by that step.
        XWindowOfId(Child)->paintFlags &= ~(XFlag::GlPlaced | XFlag::GlMoved);
        step.run();
        REQUIRE_FALSE(GlPlacements.empty());
        CHECK(GlPlacements.back() == step.want);
        CHECK(bool(XWindowOfId(Child)->paintFlags & XFlag::GlMoved) == step.moved);
    }
    // Hidden while its X window is unmapped, though its top-level stays shown.
    TopLevelHooks shown = GetTopLevelHooks();
    // As the system's call does, it returns whether the window was visible before.
    shown.showWindow = [](void* hwnd, int command) {
        const bool was = F(hwnd)->visible;
        F(hwnd)->visible = command != Sw::Hide;
        return was;
    };
    SetTopLevelHooks(shown);
    REQUIRE(Session::Id(HandleUnmapWindow, Child) == kvlc::Success);
    CHECK_FALSE(gl.visible);
    CHECK(F(XWindowOfId(B)->hwnd)->visible);
    REQUIRE(Session::Id(HandleMapWindow, Child) == kvlc::Success);
    CHECK(gl.visible);
    XWindowOfId(Child)->glHwnd = nullptr;

    // A top-level with a GL child put into a top-level never mapped (no native window yet in mode
    // 1): that one gets its native window, and the GL child goes into it before the old one goes.
    Session::TopLevel(C, 50, 50, 200, 100);
    REQUIRE_FALSE(XWindowOfId(C)->hwnd);
    XWindowOfId(A)->glHwnd = &gl;
    GlPlacements.clear();
    Bytes m;
    m.u32(A).u32(C).u16(5).u16(6);
    REQUIRE(Session::Send(HandleReparentWindow, m) == kvlc::Success);
    xs::WindowRecord* c = XWindowOfId(C);
    REQUIRE(c->hwnd);
    CHECK(XWindowOfId(A)->hwnd == c->hwnd);
    REQUIRE_FALSE(GlPlacements.empty());
    // The last placement has to name C. If A's old native window were destroyed with the GL window
    // still in it, the system would destroy that one too.
    CHECK(GlPlacements.back().parent == C);

    // A second monitor beside the first grows the root: once its clip is recomputed, the GL child
    // windows are placed again.
    GlPlacements.clear();
    // The monitors are 1920 and 1280 wide side by side, which makes the root 3200 wide. Nothing
    // about A or the GL window changes, so a placement after this comes from the root's new clip.
    InstallMonitors({MonitorReading{true, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, 0, 0},
                     MonitorReading{true, {1920, 0, 3200, 1024}, {1920, 0, 3200, 1024}, 0, 0, 0}});
    UpdateRootGeometry(kRootServerAsked);
    REQUIRE(xs::CurrentRootWindow->drawable.width == 3200);
    CHECK(std::any_of(GlPlacements.begin(), GlPlacements.end(),
                      [](const GlPlacement& p) { return p.child == &gl && p.parent == C; }));
    MonitorLayoutResetForTest();
    MonitorReportsResetForTest();
    SetMonitorPlatformHooks(MonitorPlatformHooks{});
    // The pointer is taken back before the session ends, so that no X window refers to the GL
    // window when it is torn down.
    XWindowOfId(A)->glHwnd = nullptr;
}

TEST_CASE("A narrow top-level gets no taskbar button until its client area is wide enough") {
    Session s;
    WindowMode = 2;
    // The setting would give every popup the tool style and hide what is tested. Its old value is
    // kept here and written back at the end.
    const int32_t toolStyle = std::exchange(AppliedSettings.useToolWindowStyle, 0);
    struct Case {
        const char* what;
        int width;
        bool directApp, toolStyle, marked;
    } cases[] = {
        {"narrower than 130", 129, false, true, true},
        {"130 wide", 130, false, false, false},
        {"narrow with a direct-app setting", 60, true, false, true},
    };
    // A new window for each case, as the style is decided when the native window is made. The ids
    // go A, B, C.
    uint32_t id = A;
    for (const Case& c : cases) {
        INFO(c.what);
        AppliedSettings.directAppMode = c.directApp;
        Session::TopLevel(id, 10, 10, c.width, 50);
        REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
        xs::WindowRecord* w = XWindowOfId(id);
        // The style and the mark are checked apart: with the direct-app setting a narrow window is
        // marked but keeps its taskbar button.
        CHECK(bool(F(w->hwnd)->exStyle & kExStyleToolWindow) == c.toolStyle);
        CHECK(bool(w->paintFlags & XFlag::NarrowTool) == c.marked);
        ++id;
    }
    AppliedSettings.directAppMode = 0;
    // Widened: the style added goes once the client area reaches the width.
    xs::WindowRecord* w = XWindowOfId(A);
    // A is the 129-pixel window of the first case and carries the mark. One pixel short of the
    // limit changes nothing, and at 130 both the style and the mark go.
    UpdateNarrowToolStyle(w, 129);
    CHECK(F(w->hwnd)->exStyle & kExStyleToolWindow);
    UpdateNarrowToolStyle(w, 130);
    CHECK_FALSE(F(w->hwnd)->exStyle & kExStyleToolWindow);
    CHECK_FALSE(w->paintFlags & XFlag::NarrowTool);
    AppliedSettings.useToolWindowStyle = toolStyle;
}

// The list starts sorted, which next_permutation needs to go through all six orders. Each order
// gets a session of its own, so nothing is left over from the pass before.
TEST_CASE("The native windows are put in the X order from any order, and left alone once in it") {
    // Every order of three native windows against the X order C, B, A (mapped in turn).
    std::vector<int> permutation = {0, 1, 2};
    do {
        Session s;
        for (uint32_t id : {A, B, C}) {
            Session::TopLevel(id, 10, 10, 100, 100);
            REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
        }
        REQUIRE(XOrder() == std::vector<uint32_t>{C, B, A});
        std::vector<FakeWindow*> natives{F(XWindowOfId(A)->hwnd), F(XWindowOfId(B)->hwnd), F(XWindowOfId(C)->hwnd)};
        // Written directly into the order, so no restack is recorded and X knows nothing of it.
        Desk.order = {natives[size_t(permutation[0])], natives[size_t(permutation[1])],
                      natives[size_t(permutation[2])]};
        INFO("native order " << permutation[0] << permutation[1] << permutation[2]);
        Desk.restacks.clear();
        RestackFromX(xs::Screens[0]);
        CHECK(NativeOrder() == XOrder());
        CHECK(restackGuard == 0);
        // In order now: a second pass moves nothing.
        Desk.restacks.clear();
        RestackFromX(xs::Screens[0]);
        // A pass that moved windows already in place would cause needless native changes, and each
        // of those could start another synchronisation.
        CHECK(Desk.restacks.empty());
    } while (std::next_permutation(permutation.begin(), permutation.end()));
}

// A desktop window is held back even while it is mapped: it becomes visible only when the backdrop
// is on and X has it viewable. The steps switch each condition off and on alone, and the other
// window, A, must stay visible throughout.
TEST_CASE("Desktop windows show at the bottom with the desktop backdrop, and only while viewable") {
    for (int mode : {1, 2}) {
        INFO("window mode " << mode);
        Session s;
        WindowMode = mode;
        Session::TopLevel(B, 0, 0, 1920, 1040, mode == 1);  // client-managed in mode 1: a popup
        Session::TopLevel(A, 10, 10, 100, 100);
        // Registered before it is mapped, so the first map already treats it as a desktop window
        // and leaves it hidden.
        AddDesktopWindow(nullptr, B);
        for (uint32_t id : {B, A}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
        xs::WindowRecord* b = XWindowOfId(B);
        REQUIRE(b->hwnd);
        CHECK_FALSE(F(b->hwnd)->visible);        // the backdrop is off by default
        CHECK(Desk.order.back() == F(b->hwnd));  // hidden at the bottom, where X has it

        MainWindowState.showBackdrop = true;
        ApplyDesktopBackdrop();
        b = XWindowOfId(B);
        CHECK(F(b->hwnd)->visible);
        CHECK(Desk.order.back() == F(b->hwnd));
        // Shown with one line less than its X height of 1040, like the owner window of the popups.
        CHECK(std::vector<int32_t>(F(b->hwnd)->rect, F(b->hwnd)->rect + 4) == std::vector<int32_t>{0, 0, 1920, 1039});
        CHECK(F(XWindowOfId(A)->hwnd)->visible);

        REQUIRE(Session::Id(HandleUnmapWindow, B) == kvlc::Success);
        // Applied again with the window unmapped, to see that the backdrop alone does not bring it
        // up. Either it has no native window any more or that one is hidden.
        ApplyDesktopBackdrop();
        b = XWindowOfId(B);
        CHECK((!b->hwnd || !F(b->hwnd)->visible));
        REQUIRE(Session::Id(HandleMapWindow, B) == kvlc::Success);
        CHECK(F(XWindowOfId(B)->hwnd)->visible);

        MainWindowState.showBackdrop = false;
        ApplyDesktopBackdrop();
        CHECK_FALSE(F(XWindowOfId(B)->hwnd)->visible);
        CHECK(F(XWindowOfId(A)->hwnd)->visible);
        WindowHintsResetForTest();
    }
}

// The desktop window covers the root, so it has to follow when the root's corner moves to -1280.
// It is shown anew and not just moved, which the two restacks of its id prove.
TEST_CASE("A monitor report shows the desktop windows again at the root's new place") {
    Session s;
    WindowMode = 2;
    Session::TopLevel(B, 0, 0, 1920, 1040);
    AddDesktopWindow(nullptr, B);
    REQUIRE(Session::Id(HandleMapWindow, B) == kvlc::Success);
    MainWindowState.showBackdrop = true;
    ApplyDesktopBackdrop();
    REQUIRE(F(XWindowOfId(B)->hwnd)->visible);
    // A second monitor left of the primary: the root's origin moves left.
    InstallMonitors({MonitorReading{true, {-1280, 0, 0, 1024}, {-1280, 0, 0, 1024}, 0, 0, 0},
                     MonitorReading{true, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1, 0, 0}});
    AppliedSettings.queryDisplayChangeDelay = 3000;
    Desk.restacks.clear();
    UpdateRootGeometry(kRootServerAsked);
    REQUIRE(RootRect.x == -1280);
    // Hidden, then shown at the bottom again.
    const std::string b1 = std::to_string(B - 0x00200000) + " ";
    CHECK(std::count_if(Desk.restacks.begin(), Desk.restacks.end(),
                        [&](const std::string& r) { return r.rfind(b1, 0) == 0; }) == 2);
    xs::WindowRecord* b = XWindowOfId(B);
    CHECK(F(b->hwnd)->visible);
    CHECK(F(b->hwnd)->rect[0] == -1280);
    CHECK(MainWindowState.showBackdrop);
    WindowHintsResetForTest();
    MonitorLayoutResetForTest();
    SetMonitorPlatformHooks(MonitorPlatformHooks{});
    AppliedSettings = AppliedSettingsRecord{};
}

// The root covers the first of two monitors. A frame that reaches onto the second, which is not in
// use, would show there, so it gets the root's rectangle as its window region, in its own
// coordinates: at (1800, 50) that is (-1800, -50) to (120, 1030).
TEST_CASE("With some monitors used, a framed window reaching past the root is clipped to it") {
    Session s;
    const int32_t useAll = AppliedSettings.useAllMonitors;
    AllMonitors = {MonitorEntry{0, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}},
                   MonitorEntry{0, {1920, 0, 3840, 1080}, {1920, 0, 3840, 1040}}};
    Session::TopLevel(A, 10, 10, 300, 200);
    REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
    xs::WindowRecord* a = XWindowOfId(A);
    struct Step {
        int32_t useAll, x, y;
        // The steps depend on each other. The second clips the window, the third has to renew the
        // region as it moves with the window, and the fourth removes it, since at y 900 the lower
        // part is past the root but over no monitor. The last two find no region to remove and
        // must set none.
        std::vector<std::vector<int>> regions;  // set by this step
    } steps[] = {
        {0, 100, 100, {}},                         // inside the root
        {0, 1800, 50, {{-1800, -50, 120, 1030}}},  // onto the second monitor: the root in window coordinates
        {0, 1700, 60, {{-1700, -60, 220, 1020}}},  // still across: set again where it now lies
        {0, 100, 900, {{-1}}},                     // what lies past the root is on no monitor: unclipped
        {0, 100, 1200, {}},                        // off every monitor
        {1, 1800, 50, {}},                         // all monitors used: never
    };
    for (const Step& step : steps) {
        INFO("window at " << step.x << "," << step.y << " use all " << step.useAll);
        AppliedSettings.useAllMonitors = step.useAll;
        Desk.regions.clear();
        // 308 x 227 is the frame of a 300 x 200 client area. Position and size are passed in, so
        // the native window itself need not lie there.
        ClipWindowToRoot(a, step.x, step.y, 308, 227);
        CHECK(Desk.regions == step.regions);
        CHECK_FALSE(configureGuard);
    }
    AppliedSettings.useAllMonitors = useAll;
    AllMonitors.clear();
}

// The grab point is 50 right of and 10 below the frame's corner, and it is this point that is kept
// on the root, not the frame. The root spans 100 to 899. A frame at 20 has it at 70, so the frame
// moves 30 to the right; at 860 it is at 910 and the frame moves back by 11 to 849.
TEST_CASE("A caption drag keeps its grab point on the root") {
    RootRect = RootRectRecord{100, 0, 800, 600};
    struct Case {
        std::vector<int32_t> rect, moved;
    } cases[] = {
        {{150, 10, 450, 210}, {150, 10, 450, 210}},    // inside
        {{20, 10, 320, 210}, {50, 10, 350, 210}},      // grab point left of the root: at its left edge
        {{860, 10, 1160, 210}, {849, 10, 1149, 210}},  // right of it: at its last column
        {{150, -40, 450, 160}, {150, -10, 450, 190}},  // above the top
        {{150, 700, 450, 900}, {150, 589, 450, 789}},  // below the bottom
    };
    for (const Case& c : cases) {
        std::vector<int32_t> rect = c.rect;
        KeepGrabPointInRoot(rect.data(), 50, 10);
        CHECK(rect == c.moved);
    }
    RootRect = RootRectRecord{};
}

// The new frame is built around the X window, which keeps its pixel size. With the doubled insets
// of 8 and 46, a 300 x 200 window needs a frame of 316 x 254, with its corner 8 left of and 46
// above the X window.
TEST_CASE("A DPI change frames the X window's place anew, and leaves a maximise that lands on a monitor") {
    Session s;
    AllMonitors = {MonitorEntry{0, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
    NativeFrameHooks frames = GetNativeFrameHooks();
    // Frames twice as thick at 192 DPI.
    frames.adjustFrameRectAtDpi = [](MonitorRect* r, uint32_t style, uint32_t exStyle, uint32_t dpi) {
        const MonitorRect in = WineFrameInsets(style, exStyle);
        // The insets at 96 DPI are the base, so 192 gives a factor of 2. The division drops the
        // remainder, which is enough for the one value used here.
        const int32_t k = int32_t(dpi / 96);
        *r = MonitorRect{r->left - k * in.left, r->top - k * in.top, r->right + k * in.right,
                         r->bottom + k * in.bottom};
        return true;
    };
    SetNativeFrameHooks(frames);
    Session::TopLevel(A, 200, 100, 300, 200);
    Session::TopLevel(B, 20, 20, 50, 50, true);
    for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    xs::WindowRecord* a = XWindowOfId(A);
    FakeWindow* native = F(a->hwnd);
    // A copy, since the rectangle is written back before the later parts to start from the same
    // frame.
    const std::vector<int32_t> before(native->rect, native->rect + 4);

    REQUIRE(FramedDpiChanged(a, 192, false, false, false));
    // Thick frame 8 and caption 38 at 192 DPI around the X window.
    const int32_t x = a->drawable.x, y = a->drawable.y;
    CHECK(std::vector<int32_t>(native->rect, native->rect + 4) ==
          std::vector<int32_t>{x - 8, y - 46, x + 308, y + 208});
    // The check on NoMove is that it is absent: here the window is moved and sized at once. Inside
    // a move loop, tested next, the position is the user's and just the size may change.
    CHECK((Desk.lastFlags & (Swp::NoSendChanging | Swp::NoZOrder | Swp::NoActivate | Swp::NoMove)) ==
          (Swp::NoSendChanging | Swp::NoZOrder | Swp::NoActivate));
    int32_t width = 0, height = 0;
    REQUIRE(FramedDpiScaledSize(a, 192, &width, &height));
    CHECK(width == 316);
    CHECK(height == 254);

    // Inside a move loop the window is only sized.
    std::copy(before.begin(), before.end(), native->rect);
    REQUIRE(FramedDpiChanged(a, 192, false, true, false));
    CHECK(native->rect[0] == before[0]);
    CHECK(native->rect[2] - native->rect[0] == 316);

    // A maximise whose frame corner lies on a work area is left as it is; one off every work area
    // goes to its placed corner.
    std::copy(before.begin(), before.end(), native->rect);
    // The frame is back at its first place, whose corner lies on the single work area, so the
    // maximise needs no correction.
    Desk.lastFlags = 0;
    REQUIRE(FramedDpiChanged(a, 192, false, false, true));
    CHECK(std::vector<int32_t>(native->rect, native->rect + 4) == before);
    // Now the one monitor starts at x 3000 and the corner (5, 5) is on no work area. The frame has
    // to go to the corner that the X position gives.
    AllMonitors = {MonitorEntry{0, {3000, 0, 4920, 1080}, {3000, 0, 4920, 1040}}};
    const HostRect placed = XToHostRect(a, a->drawable.x, a->drawable.y, 300, 200);
    native->rect[0] = 5, native->rect[1] = 5;
    REQUIRE(FramedDpiChanged(a, 192, false, false, true));
    CHECK(native->rect[0] == placed.x);
    CHECK(native->rect[1] == placed.y);

    // Left to the default procedure: sizing, an override-redirect window, no per-DPI frames.
    CHECK_FALSE(FramedDpiChanged(a, 192, true, false, false));
    CHECK_FALSE(FramedDpiChanged(XWindowOfId(B), 192, false, false, false));
    CHECK_FALSE(FramedDpiScaledSize(XWindowOfId(B), 192, &width, &height));
    frames.adjustFrameRectAtDpi = nullptr;
    SetNativeFrameHooks(frames);
    CHECK_FALSE(FramedDpiChanged(a, 192, false, false, false));
    AllMonitors.clear();
}

// The root's origin changed without the windows being told. Their X positions are right and the
// native windows wrong, so the correction goes from X to native, the reverse of a drag.
TEST_CASE("After a display change the framed windows go back to the corners their X places give") {
    Session s;
    Session::TopLevel(A, 200, 100, 300, 200);
    Session::TopLevel(B, 600, 300, 100, 100);
    for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    // The root moved on the desktop; the native windows stayed.
    const int32_t ax = XWindowOfId(A)->drawable.x;
    RootRect.x = 150;
    RootRect.y = 40;
    s.writer.drain();
    MoveTopLevelsToHostRects();
    for (uint32_t id : {A, B}) {
        xs::WindowRecord* w = XWindowOfId(id);
        int32_t client[4];
        ClientRect(w->hwnd, client);
        // The client area and not the frame is what has to match, offset by the new origin (150,
        // 40).
        CHECK(client[0] == w->drawable.x + 150);
        CHECK(client[1] == w->drawable.y + 40);
        CHECK(client[2] - client[0] == w->drawable.width);
    }
    CHECK(XWindowOfId(A)->drawable.x == ax);  // X stays where it was
    // At most a notice a window; a second pass moves nothing.
    int notices = 0;
    for (const std::string& r : s.writer.drain()) notices += Minor(r) == 40;
    CHECK(notices <= 2);
    MoveTopLevelsToHostRects();
    CHECK(XWindowOfId(A)->drawable.x == ax);
    CheckInvariant("display change");
    // Mode 2 keeps its popups where they are.
    WindowMode = 2;
    // A shift by -150 that a framed window would follow. In mode 2 the call must leave the popup's
    // left edge as it was.
    RootRect.x = 0;
    const int32_t left = F(XWindowOfId(A)->hwnd)->rect[0];
    MoveTopLevelsToHostRects();
    CHECK(F(XWindowOfId(A)->hwnd)->rect[0] == left);
    RootRect.y = 0;
}

// The root spans both monitors, so its top is at -200, above the primary monitor. A window asked
// for at (0, 0) of the root would open where nothing is shown, and so goes to the corner of the
// nearest work area.
TEST_CASE("With the root's corner on no monitor, a new top-level opens at the nearest work area's corner") {
    Session s;
    // The second monitor stands higher: the root's top-left, above the primary, is on no monitor.
    InstallMonitors({MonitorReading{true, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1, 0, 0},
                     MonitorReading{true, {1920, -200, 3200, 824}, {1920, -200, 3200, 824}, 0, 0, 0}});
    UpdateRootGeometry(kRootServerAsked);
    REQUIRE(RootRect.y == -200);
    struct Step {
        uint32_t id;
        // The second window is 23 pixels further right and down than the first, so the two do not
        // lie exactly on each other.
        int32_t x, y;  // the native frame's desktop corner
    } steps[] = {{A, 0, 0}, {B, 23, 23}};
    for (const Step& step : steps) {
        Session::TopLevel(step.id, 0, 0, 300, 200);
        REQUIRE(Session::Id(HandleMapWindow, step.id) == kvlc::Success);
        const FakeWindow* f = F(XWindowOfId(step.id)->hwnd);
        CHECK(f->rect[0] == step.x);
        CHECK(f->rect[1] == step.y);
    }
    MonitorLayoutResetForTest();
    MonitorReportsResetForTest();
    SetMonitorPlatformHooks(MonitorPlatformHooks{});
}

// The opposite of a window that follows the root: the user sees nothing move. The frame stays on
// the desktop, and the X position grows by the 1280 pixels by which the root's corner went left.
TEST_CASE("A root origin moved by a new monitor keeps the framed windows where they are on the desktop") {
    Session s;
    InstallMonitors({MonitorReading{true, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1, 0, 0}});
    // The layout is taken from the single monitor before the window is made, so that the later
    // report is a change of the origin and not the first reading.
    UpdateMonitorLayout();
    Session::TopLevel(A, 200, 100, 300, 200);
    REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
    int32_t before[4], after[4];
    ClientRect(XWindowOfId(A)->hwnd, before);
    const int32_t x0 = XWindowOfId(A)->drawable.x, y0 = XWindowOfId(A)->drawable.y;
    // A monitor left of the primary: the root's corner moves 1280 pixels left.
    InstallMonitors({MonitorReading{true, {-1280, 0, 0, 1024}, {-1280, 0, 0, 1024}, 0, 0, 0},
                     MonitorReading{true, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1, 0, 0}});
    s.writer.drain();
    UpdateRootGeometry(kRootServerAsked);
    REQUIRE(RootRect.x == -1280);
    xs::WindowRecord* a = XWindowOfId(A);
    ClientRect(a->hwnd, after);
    CHECK(std::vector<int32_t>(after, after + 4) == std::vector<int32_t>(before, before + 4));
    CHECK(a->drawable.x == x0 + 1280);
    CHECK(a->drawable.y == y0);
    // The server hears of the X window's new place; the settled display moves nothing more.
    int notices = 0;
    for (const std::string& r : s.writer.drain()) notices += Minor(r) == 40;
    CHECK(notices >= 1);
    // A display change is followed by this pass once it has settled. X and native agree by then,
    // so it must find nothing to do.
    MoveTopLevelsToHostRects();
    ClientRect(XWindowOfId(A)->hwnd, after);
    CHECK(after[0] == before[0]);
    CheckInvariant("origin moved");
    MonitorLayoutResetForTest();
    MonitorReportsResetForTest();
    SetMonitorPlatformHooks(MonitorPlatformHooks{});
}

// Three rules for the same call. With some monitors in use, a window on one of them takes its X
// window along and one outside goes back to its X place. With all in use, X follows wherever the
// window is. In mode 2 the native windows follow X instead.
TEST_CASE("A root origin moved: a framed window off the used monitors goes back, popups follow the root") {
    static std::map<void*, NativePlacement> placements;
    placements.clear();
    Session s;
    TopLevelHooks h = GetTopLevelHooks();
    h.isIconic = [](void* hwnd) { return F(hwnd)->iconic; };
    h.getPlacement = [](void* hwnd, NativePlacement* p) {
        *p = placements[hwnd];
        return true;
    };
    h.setPlacement = [](void* hwnd, const NativePlacement& p) {
        placements[hwnd] = p;
        return true;
    };
    SetTopLevelHooks(h);
    MonitorLayouts[1].monitors = {MonitorInfoEntry{40, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}};
    Session::TopLevel(A, 200, 100, 300, 200);
    Session::TopLevel(B, 600, 300, 100, 100);
    for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    // Writes the rectangle directly, so no positioning call is counted and X does not hear of it,
    // as when the system moves a window.
    const auto moveNative = [](uint32_t id, int32_t x, int32_t y) {
        FakeWindow* f = F(XWindowOfId(id)->hwnd);
        const int32_t w = f->rect[2] - f->rect[0], ht = f->rect[3] - f->rect[1];
        f->rect[0] = x, f->rect[1] = y, f->rect[2] = x + w, f->rect[3] = y + ht;
    };
    const auto clientX = [](uint32_t id) {
        int32_t c[4];
        ClientRect(XWindowOfId(id)->hwnd, c);
        return c[0];
    };
    const auto outerX = [](uint32_t id) {
        const xs::WindowRecord* w = XWindowOfId(id);
        return w->drawable.x - w->borderWidth;
    };

    // Only some monitors used: a window whose corner lies on none of them goes back to its X
    // place; one on a used monitor takes its X window along.
    MonitorLayouts[1].useAllMode = 0;
    moveNative(A, -900, 100);
    // B is moved to another spot on the used monitor. Its X window must follow, while A's X place
    // stays what it was.
    moveNative(B, 700, 300);
    const int32_t placedA = outerX(A);
    RepositionTopLevels(0, 0);
    CHECK(clientX(A) == outerX(A) + RootRect.x);
    CHECK(outerX(A) == placedA);
    CHECK(outerX(B) == clientX(B));
    // Every monitor used: the X window follows wherever the native one is.
    MonitorLayouts[1].useAllMode = 1;
    moveNative(A, -900, 100);
    RepositionTopLevels(0, 0);
    CHECK(outerX(A) == clientX(A));
    // The frame at -900 has its client area at -896. The bound shows that the window was truly
    // left off the monitor and not brought back first.
    CHECK(clientX(A) < -800);

    // X-window-manager mode: the native windows go to their X places at the new corner; an iconic
    // one keeps its place and its restored rectangle moves by the shift.
    WindowMode = 2;
    F(XWindowOfId(B)->hwnd)->iconic = true;
    // The last four values are the restored rectangle, 600 to 700 across. The root moves from 0 to
    // 100, so it must become 700 to 800, while the iconic window itself is not moved.
    placements[XWindowOfId(B)->hwnd] = NativePlacement{0, 2, 0, 0, 0, 0, 600, 300, 700, 400};
    const int32_t iconicLeft = F(XWindowOfId(B)->hwnd)->rect[0];
    RootRect.x = 100;
    RepositionTopLevels(0, 0);
    CHECK(F(XWindowOfId(A)->hwnd)->rect[0] == outerX(A) + 100);
    CHECK(F(XWindowOfId(B)->hwnd)->rect[0] == iconicLeft);
    CHECK(placements[XWindowOfId(B)->hwnd].left == 700);
    CHECK(placements[XWindowOfId(B)->hwnd].right == 800);
    RootRect.x = 0;
    MonitorLayoutResetForTest();
}

// Plain "top" does not lift a popup over another program's window when this one has the focus,
// hence the way through the topmost band and back. With a topmost group in being, the popup joins
// that group and stays there.
TEST_CASE("A popup shown at the top in mode 1 passes through the topmost band unless a topmost group exists") {
    struct Case {
        bool focus, topmostMade;
        std::vector<std::string> restacks;
    } cases[] = {
        {true, false, {"4 top", "4 topmost", "4 notopmost", "4 top"}},
        {false, false, {"4 top"}},
        {true, true, {"4 topmost", "4 topmost"}},  // joins the topmost group instead, then shown there
    };
    for (const Case& c : cases) {
        INFO("focus " << c.focus << " topmost group " << c.topmostMade);
        Session s;
        TopLevelHooks h = GetTopLevelHooks();
        // Static because the hook has no captures. The focus window it reports is the one at the
        // front of the order, here A when B is mapped.
        static bool focused;
        focused = c.focus;
        h.focusWindow = []() -> void* { return focused && !Desk.order.empty() ? Desk.order.front() : nullptr; };
        SetTopLevelHooks(h);
        Session::TopLevel(A, 10, 10, 300, 200);
        Session::TopLevel(B, 40, 40, 80, 60, true);
        REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
        // Set after A's map, so A is still in the normal band and the group exists only by this
        // flag.
        TopmostMade = c.topmostMade;
        Desk.restacks.clear();
        REQUIRE(Session::Id(HandleMapWindow, B) == kvlc::Success);
        CHECK(Desk.restacks == c.restacks);
        CHECK(Desk.order.front() == F(XWindowOfId(B)->hwnd));
        WindowHintsResetForTest();
    }
}

namespace {

// WM_NORMAL_HINTS of a window: minimum, maximum, increments and base size.
void SetSizeHints(uint32_t id, uint32_t minW, uint32_t minH, uint32_t maxW, uint32_t maxH, uint32_t incW,
                  uint32_t incH) {
    Bytes m;
    m.u8(32).u32(id).u32(40).u32(41);
    // The 18 values of WM_NORMAL_HINTS: the flags for minimum, maximum, increments and base size,
    // four old position fields, the two limits, the increments, four aspect values, the base size
    // and the gravity. The base is set equal to the minimum, so steps are counted from there.
    const uint32_t values[18] = {
        0x10 | 0x20 | 0x40 | 0x100, 0, 0, 0, 0, minW, minH, maxW, maxH, incW, incH, 0, 0, 0, 0, minW, minH, 0};
    for (uint32_t v : values) m.u32(v);
    REQUIRE(Session::Send(HandleChangeProperty, m) == kvlc::Success);
}

// Sets a framed window's client area to a size (as the user's sizing would), its corner kept.
void SizeClient(xs::WindowRecord* w, int32_t width, int32_t height) {
    int32_t client[4], frame[4];
    ClientRect(w->hwnd, client);
    WindowRect(w->hwnd, frame);
    // The frame's thickness is taken as the difference between its rectangle and the client area,
    // then added to the size wanted. This works for any style without knowing its insets.
    SetPos(w->hwnd, nullptr, 0, 0, width + (frame[2] - frame[0]) - (client[2] - client[0]),
           height + (frame[3] - frame[1]) - (client[3] - client[1]), Swp::NoMove | Swp::NoZOrder);
}

}  // namespace

// Sizes are rounded down to whole increments from the base. 207 is 100 + 10 x 10 and 7 more, so
// 200; 115 is 60 + 2 x 20 and 15 more, so 100. Beyond the maximum of 400 x 300 the limit itself
// fits the increments.
TEST_CASE("A size loop's end puts the window through its size hints, natively and in X") {
    Session s;
    Session::TopLevel(A, 100, 100, 300, 200);
    REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
    SetSizeHints(A, 100, 60, 400, 300, 10, 20);
    struct Case {
        const char* name;
        int32_t width, height;  // the size the user left
        int32_t hinted[2];      // the size settled on
    } cases[] = {
        {"a size the hints allow", 200, 100, {200, 100}},
        {"between the increments", 207, 115, {200, 100}},
        {"below the minimum", 50, 30, {100, 60}},
        {"beyond the maximum", 900, 700, {400, 300}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        xs::WindowRecord* a = XWindowOfId(A);
        SizeClient(a, c.width, c.height);
        // The window procedure marked the loop's size change pending.
        a->hostFlags |= XFlag::GeometryPending | XFlag::SizePending;
        s.writer.drain();
        // One call settles three things: the native size, the X size and the pending flags. It
        // sends a single notice although the size can change twice on the way, by the user and by
        // the hints.
        SettleFramedSize(a);
        a = XWindowOfId(A);
        int32_t client[4];
        ClientRect(a->hwnd, client);
        CHECK(std::vector<int32_t>{client[2] - client[0], client[3] - client[1]} ==
              std::vector<int32_t>{c.hinted[0], c.hinted[1]});
        CHECK(std::vector<int32_t>{a->drawable.width, a->drawable.height} ==
              std::vector<int32_t>{c.hinted[0], c.hinted[1]});
        CHECK(client[0] == a->drawable.x);  // the corner stays
        int notices = 0;
        for (const std::string& r : s.writer.drain()) notices += Minor(r) == 40;
        CHECK(notices == 1);
        CHECK_FALSE(a->hostFlags & (XFlag::GeometryPending | XFlag::SizePending));
    }
    // Sizes the hints allow are left alone.
    CHECK(ApplySizeHintsToHwnd(XWindowOfId(A), 310, 120) == 1);
    CHECK(ApplySizeHintsToHwnd(XWindowOfId(A), 311, 120) == 0);
    CHECK(XWindowOfId(A)->hostFlags & XFlag::SizePending);
}

// The slide in a direction is at most a quarter of the other side of the work area, 1040 / 4 = 260
// across and 1920 / 4 = 480 up or down. A window 1000 past the left edge comes back to -740 in one
// step; one 600 above the top comes to -120.
TEST_CASE("A window sticking out past the work area's edge under the pointer slides back by a step at most") {
    // A quarter of 1920 x 1040 crosswise: 260 across (from the height), 480 up and down.
    const MonitorRect work{0, 0, 1920, 1040};
    struct Case {
        const char* name;
        int32_t x, y;
        int32_t rect[4];
        bool slides;
        // On the far sides the window stops one pixel past the work area: a right edge at 1950
        // goes back 29 to 1921, a bottom edge at 1400 goes back 359 to 1041. When nothing slides,
        // the results are the window's own corner.
        int32_t left, top;
    } cases[] = {
        {"left edge, a small overhang", 0, 500, {-100, 200, 500, 600}, true, 0, 200},
        {"left edge, a step at most", 0, 500, {-1000, 200, 300, 600}, true, -740, 200},
        {"right edge", 1919, 500, {1500, 200, 1950, 600}, true, 1471, 200},
        {"top edge, a step at most", 800, 0, {700, -600, 1100, 300}, true, 700, -120},
        {"bottom edge", 800, 1039, {700, 900, 1100, 1400}, true, 700, 541},
        {"the corner", 0, 0, {-50, -40, 400, 300}, true, 0, 0},
        {"the window inside", 0, 500, {0, 200, 500, 600}, false, 0, 200},
        {"the pointer off the edge", 5, 500, {-100, 200, 500, 600}, false, -100, 200},
        {"the far edge", 1919, 500, {-100, 200, 500, 600}, false, -100, 200},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        int32_t left = 0, top = 0;
        // The result tells whether the window moves, and the corner is written in both cases. They
        // start at 0 here, so a value that was left unwritten would show in the cases whose corner
        // is not 0.
        CHECK(PanSlide(work, c.x, c.y, c.rect, &left, &top) == c.slides);
        CHECK(left == c.left);
        CHECK(top == c.top);
    }
}

// Two parts: whether a point counts as a panning edge for a window, and the slide itself. The
// first needs the setting, a point on the edge region and a window that is not RAIL's; a null
// window is accepted.
TEST_CASE("Panning moves the focused window only where it is on, off the edge and for other windows than RAIL's") {
    Session s;
    Session::TopLevel(A, 100, 100, 300, 200);
    Session::TopLevel(B, 600, 100, 300, 200);
    for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    Bytes rail;
    rail.u8(8).u32(B).u32(67).u32(31).text("RAIL_x").u8(0);
    REQUIRE(Session::Send(HandleChangeProperty, rail) == kvlc::Success);
    xs::Region outer, inner;
    pixman_region_init_rect(&outer, 0, 0, 1920, 1040);
    // The rectangle is given by corner and size, so it leaves a ring one pixel wide along the work
    // area. x 0 lies in it, x 2 does not.
    pixman_region_init_rect(&inner, 1, 1, 1918, 1038);
    xs::RegionSubtract(&RootAreas.panEdge, &outer, &inner);
    xs::RegionUninit(&outer);
    xs::RegionUninit(&inner);
    AllMonitors = {MonitorEntry{0, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
    AppliedSettings.panning = 0;
    CHECK_FALSE(PanningEdgeAt(XWindowOfId(A), 0, 500));
    AppliedSettings.panning = 1;
    CHECK(PanningEdgeAt(XWindowOfId(A), 0, 500));
    CHECK(PanningEdgeAt(nullptr, 1919, 5));
    CHECK_FALSE(PanningEdgeAt(XWindowOfId(A), 2, 500));
    CHECK_FALSE(PanningEdgeAt(XWindowOfId(B), 0, 500));

    // A window sticking out to the left slides right unless it is iconic.
    static bool iconic = false;
    TopLevelHooks h = GetTopLevelHooks();
    h.isIconic = [](void*) { return iconic; };
    h.milliseconds = [] { return 4321u; };
    SetTopLevelHooks(h);
    void* hwnd = XWindowOfId(A)->hwnd;
    // 150 past the left edge is less than the step of 260, so a single pan must bring the window
    // fully back.
    SetPos(hwnd, nullptr, -150, 300, 0, 0, Swp::NoSize | Swp::NoZOrder);
    iconic = true;
    PanWindowAtEdge(hwnd, 0, 500);
    CHECK(F(hwnd)->rect[0] == -150);
    iconic = false;
    LastPanTime = 0;
    PanWindowAtEdge(hwnd, 0, 500);
    CHECK(F(hwnd)->rect[0] == 0);
    CHECK(F(hwnd)->rect[1] == 300);
    // The time of the last slide is taken from the milliseconds hook, so it shows that the pan ran
    // and was noted.
    CHECK(LastPanTime == 4321u);
    PanWindowAtEdge(hwnd, -5000, 500);  // on no monitor
    CHECK(F(hwnd)->rect[0] == 0);
    AppliedSettings.panning = 0;
    AllMonitors.clear();
    xs::RegionMakeEmpty(&RootAreas.panEdge);
}

// The state values are those of the X conventions: 0 withdrawn, 1 normal, 3 iconic. The function
// reads the native window and writes X's state. It must not take each hidden window for a
// withdrawn one: a mapped window hidden for a moment keeps its state, and so does a transient that
// is iconic along with its owner.
TEST_CASE("A framed window's state follows its native window after each report") {
    Session s;
    TopLevelHooks h = GetTopLevelHooks();
    h.isIconic = [](void* hwnd) { return F(hwnd)->iconic; };
    h.isVisible = [](void* hwnd) { return F(hwnd)->visible; };
    SetTopLevelHooks(h);
    Session::TopLevel(A, 100, 100, 300, 200);
    Session::TopLevel(B, 500, 100, 200, 100);
    for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    LinkTransient(A, B);
    struct Case {
        const char* name;
        uint32_t window;
        bool mapped, iconic, visible;
        uint32_t before, after;
        int32_t iconifyDepth = 0;
    } cases[] = {
        {"minimised", A, true, true, false, 1, 3},
        {"shown again, its transient restored", A, true, false, true, 3, 1},
        {"hidden while mapped: kept", A, true, false, false, 1, 1},
        {"hidden and unrealized: withdrawn", A, false, false, false, 1, 0},
        {"a transient kept iconic with its owner", B, false, false, false, 3, 3},
        {"while transients are minimised with their owner", A, true, true, false, 1, 1, 1},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        // A native window left to an unrealized window (the realized bit cleared for the case).
        xs::WindowRecord* w = XWindowOfId(c.window);
        if (!c.mapped) w->state &= ~xs::WindowState::Realized;
        F(w->hwnd)->iconic = c.iconic;
        F(w->hwnd)->visible = c.visible;
        // B starts each case as iconic, so a restore of A can be seen to reach it. The next line
        // then sets the tested window's own state, which for the case of B itself writes 3 again.
        XWindowOfId(B)->nativeFlags = (XWindowOfId(B)->nativeFlags & ~NativeFlag::StateMask) | 3;
        w->nativeFlags = (w->nativeFlags & ~NativeFlag::StateMask) | c.before;
        // A depth above 0 says that transients are being minimised with their owner at this
        // moment. A report that arrives in between must not change the state, as the running
        // action will do so.
        TransientActionState = TransientActionRecord{c.iconifyDepth, c.iconifyDepth ? 3 : 0};
        TrackWmState(w);
        TransientActionState = TransientActionRecord{};
        CHECK((XWindowOfId(c.window)->nativeFlags & NativeFlag::StateMask) == c.after);
        if (c.window == A && c.before == 3) CHECK((XWindowOfId(B)->nativeFlags & NativeFlag::StateMask) == 1);
        // The bit was cleared by hand and has to be set again, since the session still maps,
        // orders and destroys this window as a realized one.
        if (!c.mapped) XWindowOfId(c.window)->state |= xs::WindowState::Realized;
    }
    WindowMode = 2;
    xs::WindowRecord* a = XWindowOfId(A);
    F(a->hwnd)->iconic = true;
    a->nativeFlags &= ~NativeFlag::StateMask;
    TrackWmState(a);
    CHECK((a->nativeFlags & NativeFlag::StateMask) == 0);  // mode 2 keeps no state here
}

namespace {
std::vector<std::string> ModalCalls;  // "post <to> <from>" and "capture <id>"
}  // namespace

// A window that is system modal takes the grab at its map and captures the mouse. Windows mapped
// later while the grab is held post it a request to take the focus, with themselves as the sender.
// An unmap of the grab window ends this.
TEST_CASE("A framed window's input mode at its map: the grab window, the focus asked of it, IME Status on top") {
    Session s;
    TopLevelHooks h = GetTopLevelHooks();
    h.postMessage = [](void* to, uint32_t message, uintptr_t wParam, void* from) {
        // Other posted messages are ignored; the pair of message 1025 and parameter 1 is the focus
        // request that the test looks for.
        if (message == 1025 && wParam == 1)
            ModalCalls.push_back("post " + std::to_string(F(to)->id) + " " + std::to_string(F(from)->id));
    };
    h.setCapture = [](void* hwnd) { ModalCalls.push_back("capture " + std::to_string(F(hwnd)->id)); };
    SetTopLevelHooks(h);
    ModalCalls.clear();
    auto property = [](uint32_t id, uint32_t atom, uint32_t type, const std::string& bytes, int format) {
        Bytes m;
        m.u8(uint32_t(format)).u32(id).u32(atom).u32(type);
        for (char c : bytes) m.u8(uint8_t(c));
        REQUIRE(Session::Send(HandleChangeProperty, m) == kvlc::Success);
    };
    auto motif = [&](uint32_t id, uint32_t mode) {
        std::string v;
        // Five 32-bit values, written low byte first. The flags value 4 announces the input mode,
        // which is the fourth value; functions and decorations are left at 0 and not announced.
        for (uint32_t e : {4u, 0u, 0u, mode, 0u})
            for (int i = 0; i < 4; ++i) v.push_back(char(e >> (8 * i)));
        property(id, 69, 69, v, 32);
    };
    constexpr uint32_t D = 0x00200007;
    Session::TopLevel(A, 10, 10, 200, 100);
    Session::TopLevel(B, 300, 10, 200, 100);
    Session::TopLevel(C, 10, 300, 200, 100);
    Session::TopLevel(D, 300, 300, 150, 50);
    motif(B, 2);
    motif(C, 1);
    motif(D, 0);
    // D has the input mode 0, so what sets it apart is its name, written to the window name
    // property as plain text.
    property(D, 39, 31, "IME Status", 8);
    REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
    CHECK(ModalCalls.empty());
    // System modal: the grab window, the mouse captured.
    REQUIRE(Session::Id(HandleMapWindow, B) == kvlc::Success);
    CHECK(SystemModalWindow == XWindowOfId(B));
    // One entry only: B captures the mouse and does not post a request to itself.
    CHECK(ModalCalls == std::vector<std::string>{"capture " + std::to_string(B)});
    // A modal window mapped while it holds the grab asks it to take the focus.
    REQUIRE(Session::Id(HandleMapWindow, C) == kvlc::Success);
    CHECK(ModalCalls.back() == "post " + std::to_string(B) + " " + std::to_string(C));
    // "IME Status" goes topmost, and asks the grab window too.
    REQUIRE(Session::Id(HandleMapWindow, D) == kvlc::Success);
    CHECK(F(XWindowOfId(D)->hwnd)->topmost);
    CHECK(ModalCalls.back() == "post " + std::to_string(B) + " " + std::to_string(D));
    // The grab ends with the window's unmap.
    REQUIRE(Session::Id(HandleUnmapWindow, B) == kvlc::Success);
    CHECK(SystemModalWindow == nullptr);
    CheckInvariant("modal windows");
}

// --- native window creation and destruction ----------------------------------------------------

namespace {

// What the native side was given beside the windows: titles, icons alive, menus, Close states,
// input contexts detached and windows kept out of captures.
struct CreationRecord {
    // Keyed by native window and not by X id, so that after a re-creation the entries of the old
    // and the new window can be told apart.
    std::map<void*, std::u16string> titles;
    std::map<void*, int> icons;  // icons each window holds
    // The total over all windows, which shows icons left behind by a destroyed window even when
    // nobody asks for that window again.
    int iconsAlive = 0;
    std::map<void*, int> menus;  // system menus built
    std::map<void*, bool> closeEnabled;
    std::vector<void*> detached, hidden;
};
CreationRecord Made;

// Adds the hooks for what a native window is given at its creation. The destructor puts all
// applied settings back to their defaults, so the tests that use it can change settings without
// saving them.
struct CreationSession : Session {
    CreationSession() {
        Made = CreationRecord();
        ImeResetForTest();
        TopLevelHooks h = GetTopLevelHooks();
        h.setTitle = [](void* hwnd, const char16_t* text) { Made.titles[hwnd] = text; };
        // Widens each byte to one character, whatever the code page. This is right for the ASCII
        // names the tests use and for no others.
        h.decodeCodePage = [](uint32_t, const char* bytes, size_t length) {
            return std::u16string(bytes, bytes + length);
        };
        // As the system's: the icons replaced are destroyed, one icon when both images are one.
        h.setIcons = [](void* hwnd, const ArgbImage& big, const ArgbImage& small) {
            const int count = small.pixels == big.pixels ? 1 : 2;
            // Adds the difference and not the count, because setting icons on a window that has
            // some replaces them. Two icons set twice leave the total at 2.
            Made.iconsAlive += count - Made.icons[hwnd];
            Made.icons[hwnd] = count;
            return true;
        };
        h.destroyIcons = [](void* hwnd) {
            Made.iconsAlive -= Made.icons[hwnd];
            Made.icons[hwnd] = 0;
        };
        h.buildSystemMenu = [](void* hwnd) { ++Made.menus[hwnd]; };
        h.enableSystemClose = [](void* hwnd, bool enable) { Made.closeEnabled[hwnd] = enable; };
        h.detachInputContext = [](void* hwnd) { Made.detached.push_back(hwnd); };
        h.hideContents = [](void* hwnd) { Made.hidden.push_back(hwnd); };
        h.ownerOf = [](void* hwnd) { return F(hwnd)->owner; };
        SetTopLevelHooks(h);
    }
    ~CreationSession() {
        AppliedSettings = AppliedSettingsRecord{};
        ImeResetForTest();
        WindowHintsResetForTest();
    }
    static void Property32(uint32_t id, uint32_t atom, uint32_t type, std::initializer_list<uint32_t> values) {
        Bytes m;
        m.u8(32).u32(id).u32(atom).u32(type);
        for (uint32_t v : values) m.u32(v);
        REQUIRE(Send(HandleChangeProperty, m) == kvlc::Success);
    }
    static void Name(uint32_t id, const std::string& text) {
        Bytes m;
        m.u8(8).u32(id).u32(AtomWmName).u32(AtomString);
        for (char c : text) m.u8(uint8_t(c));
        REQUIRE(Send(HandleChangeProperty, m) == kvlc::Success);
    }
    // An icon list of a 16x16 and a 32x32 image.
    static void IconList(uint32_t id) {
        Bytes m;
        m.u8(32).u32(id).u32(AtomIconList).u32(6);
        // Each image is its width, its height and then its pixels as ARGB values, the images one
        // after the other. The pixels are opaque green, and the two sizes give different images,
        // so two icons are expected.
        for (uint32_t size : {16u, 32u}) {
            m.u32(size).u32(size);
            for (uint32_t i = 0; i < size * size; ++i) m.u32(0xFF00FF00);
        }
        REQUIRE(Send(HandleChangeProperty, m) == kvlc::Success);
    }
    // Motif hints: functions present without close (resize, move, minimise, maximise), or all
    // decorations off.
    static void MotifNoClose(uint32_t id) { Property32(id, AtomMotifHints, AtomMotifHints, {1, 0x1E, 0, 0, 0}); }
    // The flag 2 announces the decorations, and 0 turns them all off. Set on a mapped window, this
    // changes the frame.
    static void MotifNoDecorations(uint32_t id) { Property32(id, AtomMotifHints, AtomMotifHints, {2, 0, 0, 0, 0}); }
};

}  // namespace

TEST_CASE("A framed window has its title, icons, menu and Close state from its first map; its icons go with it") {
    CreationSession s;
    Session::TopLevel(A, 10, 10, 200, 100);
    Session::TopLevel(B, 300, 10, 200, 100);
    CreationSession::Name(A, "xterm");
    CreationSession::IconList(A);
    CreationSession::MotifNoClose(B);
    for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    void* a = XWindowOfId(A)->hwnd;
    void* b = XWindowOfId(B)->hwnd;
    // The properties arrived before there was a native window to carry them, so the map has to
    // apply them from the X side.
    CHECK(Made.titles[a] == u"xterm");
    CHECK(Made.icons[a] == 2);
    CHECK(Made.menus[a] == 1);
    CHECK(Made.menus[b] == 1);
    CHECK(Made.closeEnabled[a]);
    CHECK_FALSE(Made.closeEnabled[b]);
    CheckInvariant("mapped with their properties");

    // A frame change re-creates the window: the new one has the icons, the old one's are gone.
    CreationSession::MotifNoDecorations(A);
    void* again = XWindowOfId(A)->hwnd;
    // The two addresses are sure to differ when the window was made anew, since the old object is
    // kept.
    REQUIRE(again != a);
    CHECK(Made.icons[again] == 2);
    CHECK(Made.menus[again] == 1);
    // Had the old window kept its icons, the total would be 4. That the new one has its two is
    // checked separately.
    CHECK(Made.iconsAlive == 2);
    CHECK(Made.titles[again] == u"xterm");

    REQUIRE(Session::Id(HandleFreeDrawable, A) == kvlc::Success);
    CHECK(Made.iconsAlive == 0);
    // The destroyed window must not stay in the cache, or a later lookup would return a record
    // that is gone.
    CHECK(framedWindowCache == nullptr);
    CheckInvariant("destroyed");
}

// Four sources are tried: WM_HINTS, the window state property, the position and the transient
// link. The state in WM_HINTS counts only when its flag 2 is set, and a transient is not made
// iconic whatever it asks for.
TEST_CASE("A framed window starts iconic when placed at the minimised position or asked to, unless a transient") {
    struct Case {
        const char* name;
        int16_t x;
        uint32_t hintsFlags, hintsState;  // WM_HINTS when flags are not 0
        uint32_t wmState;                 // atom 73 when not 0
        bool transient, iconic;
    } cases[] = {
        {"normal", 10, 0, 0, 0, false, false},
        {"WM_HINTS initial state iconic", 10, 2, 3, 0, false, true},
        {"WM_HINTS without the state flag", 10, 1, 3, 0, false, false},
        {"WM_HINTS initial state normal", 10, 2, 1, 0, false, false},
        {"window state iconic", 10, 0, 0, 3, false, true},
        {"at the minimised position", -32000, 0, 0, 0, false, true},
        {"just right of it", -31999, 0, 0, 0, false, false},
        {"a transient asked to", 10, 2, 3, 3, true, false},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        CreationSession s;
        Session::TopLevel(A, 10, 10, 200, 100);
        Session::TopLevel(B, c.x, 10, 200, 100);
        if (c.hintsFlags) CreationSession::Property32(B, AtomWmHints, AtomWmHints, {c.hintsFlags, 1, c.hintsState});
        if (c.wmState) CreationSession::Property32(B, AtomWmState, AtomWmState, {c.wmState, 0});
        if (c.transient) CreationSession::Property32(B, AtomWmTransientFor, 33, {A});
        REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
        xs::WindowRecord* b = XWindowOfId(B);
        b->hostFlags |= XFlag::PaintFromContents;
        // Makes the native window directly and not by a map, so no later map step can change the
        // state that the creation chose.
        REQUIRE(CreateNativeXWindowHwnd(b, c.transient ? XWindowOfId(A) : nullptr) == 1);
        b = XWindowOfId(B);
        CHECK(bool(b->nativeFlags & NativeFlag::Iconic) == c.iconic);
        // Set by hand above so that its loss can be seen: the creation clears the mark for a
        // window that starts iconic and keeps it otherwise.
        CHECK(bool(b->hostFlags & XFlag::PaintFromContents) == !c.iconic);
        DestroyWindowHwnd(b);
    }
}

TEST_CASE("A 32-bit window is layered with per-pixel alpha where its native window has no frame") {
    // The system's extended style bits for a layered window and for one that lets the mouse
    // through. The second is expected for InputOnly windows alone.
    constexpr uint32_t Layered = 0x00080000u, Transparent = 0x00000020u;
    struct Case {
        const char* name;
        uint8_t depth;
        bool overrideRedirect, noDecorations, inputOnly = false;
        int32_t setting;
        bool layered;
    } cases[] = {
        {"32-bit popup", 32, true, false, false, 1, true},
        {"32-bit popup, setting off", 32, true, false, false, 0, false},
        {"32-bit InputOnly popup", 32, true, false, true, 1, true},
        {"24-bit popup", 24, true, false, false, 1, false},
        {"32-bit framed window with a caption", 32, false, false, false, 1, false},
        {"32-bit framed window without decorations", 32, false, true, false, 1, true},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        CreationSession s;
        AppliedSettings.alphaBlendedWindows = c.setting;
        Session::TopLevel(A, 10, 10, 200, 100, c.overrideRedirect);
        if (c.noDecorations) CreationSession::MotifNoDecorations(A);
        // Only the native window's making reads the depth.
        xs::WindowRecord* a = XWindowOfId(A);
        // Written into the record after creation because the fixture creates windows with the
        // root's depth. Both fields are put back before the session ends, so that the teardown
        // sees the window as it was made.
        a->drawable.depth = c.depth;
        if (c.inputOnly) a->drawable.klass = 2;
        // Calls the step that makes the native window, without a map message. The record is looked
        // up again after it.
        REQUIRE(RealizeWindowHwnd(a) == 1);
        a = XWindowOfId(A);
        CHECK(bool(F(a->hwnd)->exStyle & Layered) == c.layered);
        CHECK(bool(F(a->hwnd)->exStyle & Transparent) == c.inputOnly);
        CHECK(bool(a->paintFlags & XFlag::Layered) == c.layered);
        DestroyWindowHwnd(a);
        CHECK_FALSE(a->paintFlags & XFlag::Layered);
        a->drawable.depth = 24;
        a->drawable.klass = 1;
    }
}

TEST_CASE("Native windows get no input context with the IME off, and stay out of captures when asked") {
    struct Case {
        int32_t cjk, hide, mode;
        bool overrideRedirect;
    } cases[] = {{0, 0, 1, false}, {1, 1, 1, false}, {0, 1, 1, true}, {1, 0, 2, false}};
    for (const Case& c : cases) {
        INFO("CJK " << c.cjk << " hide " << c.hide << " mode " << c.mode << " override-redirect "
                    << c.overrideRedirect);
        CreationSession s;
        AppliedSettings.cjkProtocol = c.cjk;
        AppliedSettings.hideWindowContents = c.hide;
        WindowMode = c.mode;
        Session::TopLevel(A, 10, 10, 200, 100, c.overrideRedirect);
        REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
        void* a = XWindowOfId(A)->hwnd;
        REQUIRE(a);
        // With the setting at 0 the window's input context is detached, and with 1 it is kept; the
        // list must hold this one window or nothing.
        CHECK(Made.detached == (c.cjk ? std::vector<void*>{} : std::vector<void*>{a}));
        CHECK(Made.hidden == (c.hide ? std::vector<void*>{a} : std::vector<void*>{}));
        // Popups have no system menu.
        CHECK(Made.menus.count(a) == size_t(c.mode == 1 && !c.overrideRedirect));
    }
}

// Destroying the last window that asked to be kept on top ends the topmost group. A popup that
// joined it goes back and loses its mark. While another such window is left, the group and the
// popup stay as they are.
TEST_CASE("The last framed keep-on-top window destroyed returns the others to the normal band") {
    constexpr uint32_t D = 0x00200007;
    for (const bool anotherKept : {false, true}) {
        INFO("another keep-on-top window left " << anotherKept);
        CreationSession s;
        Session::TopLevel(A, 10, 10, 200, 100);
        Session::TopLevel(B, 300, 10, 200, 100);
        Session::TopLevel(D, 600, 10, 200, 100);
        for (uint32_t id : {A, B, D}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
        SetKeepOnTop(XWindowOfId(A), true);
        if (anotherKept) SetKeepOnTop(XWindowOfId(D), true);
        REQUIRE(TopmostMade);
        // A popup mapped now joins the topmost group; B was put there natively alone.
        Session::TopLevel(C, 40, 40, 80, 60, true);
        REQUIRE(Session::Id(HandleMapWindow, C) == kvlc::Success);
        REQUIRE(F(XWindowOfId(C)->hwnd)->topmost);
        // Set on the native side alone, with no mark in the X window. B has no claim to the
        // topmost band, so it must be out of it afterwards in both cases.
        F(XWindowOfId(B)->hwnd)->topmost = true;

        REQUIRE(Session::Id(HandleFreeDrawable, A) == kvlc::Success);
        CHECK(TopmostMade == anotherKept);
        CHECK_FALSE(F(XWindowOfId(B)->hwnd)->topmost);
        CHECK(F(XWindowOfId(C)->hwnd)->topmost == anotherKept);
        CHECK(bool(XWindowOfId(C)->hostFlags & HostFlag::KeepOnTop) == anotherKept);
        CHECK(F(XWindowOfId(D)->hwnd)->topmost == anotherKept);
    }
}

// --- the order passes --------------------------------------------------------------------------

TEST_CASE("A pass into the X order goes on below native windows already in place") {
    // X order D, C, B, A; natively the top two are in place and the two below are swapped: left
    // so, the next synchronisation from the native order would swap them in X.
    constexpr uint32_t D = 0x00200008;
    Session s;
    for (uint32_t id : {A, B, C, D}) {
        Session::TopLevel(id, 10, 10, 100, 100);
        REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    }
    REQUIRE(XOrder() == std::vector<uint32_t>{D, C, B, A});
    FakeWindow* const d = F(XWindowOfId(D)->hwnd);
    FakeWindow* const c = F(XWindowOfId(C)->hwnd);
    // The two lower windows are swapped and the upper two right. A pass that stopped at the first
    // window found in place would not reach the swapped pair.
    Desk.order = {d, c, F(XWindowOfId(A)->hwnd), F(XWindowOfId(B)->hwnd)};
    RestackFromX(xs::Screens[0]);
    CHECK(NativeOrder() == XOrder());
    CHECK(Desk.order[0] == d);  // those in place stay
    CHECK(Desk.order[1] == c);
    CHECK(restackGuard == 0);
}

// --- focus at map and unmap ---------------------------------------------------------------------

namespace {

// The focus side of the native double: the focus and foreground windows and the calls made.
struct FocusDouble {
    void* focus = nullptr;
    void* foreground = nullptr;
    // Windows in this list refuse the focus, as a disabled one would. The refusal is silent: the
    // hook returns before it writes to the call list.
    std::vector<void*> refused;  // SetFocus fails for these
    bool foregroundRefused = false;
    std::vector<std::string> calls;
};
FocusDouble Focus;

std::string Name(void* hwnd) { return hwnd ? std::to_string(F(hwnd)->id - 0x00200000) : "none"; }

// A framed window activated reports itself as the framed window procedure does.
void Activate(void* hwnd) {
    // The exchange comes first, so the foreground changes for a popup as well; only the report is
    // left to framed windows. A window that is in the foreground already reports nothing, as the
    // system would not activate it again.
    if (std::exchange(Focus.foreground, hwnd) == hwnd || !F(hwnd)->framed) return;
    // The activation time is 0 while the report runs and then 5000, the value the milliseconds
    // hook returns, so the activation counts as having just happened.
    FocusState.framedActivation = 0;
    NotifyXWindowFocus(hwnd, WmFocusIn, 0);
    FocusState.framedActivation = 5000;
}

void InstallFocusHooks() {
    // Changes the set the Session installed, so it has to be called after the session is made. The
    // hooks refer to the global record, which a test may then replace as often as it likes.
    Focus = FocusDouble();
    TopLevelHooks h = GetTopLevelHooks();
    h.windowIdOf = [](void* hwnd) { return hwnd ? F(hwnd)->id : 0u; };
    h.isWindow = [](void* hwnd) { return F(hwnd)->id != 0; };
    h.isVisible = [](void* hwnd) { return F(hwnd)->visible; };
    h.isIconic = [](void* hwnd) { return F(hwnd)->iconic; };
    h.ownerOf = [](void* hwnd) { return F(hwnd)->owner; };
    // The window directly below in the order, hidden ones and other programs' included, or null at
    // the bottom.
    h.nextSibling = [](void* hwnd) -> void* {
        const auto at = std::find(Desk.order.begin(), Desk.order.end(), F(hwnd));
        return at == Desk.order.end() || at + 1 == Desk.order.end() ? nullptr : *(at + 1);
    };
    h.focusWindow = [] { return Focus.focus; };
    h.foregroundWindow = [] { return Focus.foreground; };
    h.milliseconds = [] { return 5000u; };
    // Returns the window that had the focus before, as the system's call does. Null is therefore
    // the answer both for a refusal and for a focus that nobody had; the call list tells them
    // apart.
    h.setFocus = [](void* hwnd) -> void* {
        if (std::count(Focus.refused.begin(), Focus.refused.end(), hwnd)) return nullptr;
        Focus.calls.push_back("focus " + Name(hwnd));
        void* previous = std::exchange(Focus.focus, hwnd);
        Activate(hwnd);
        return previous;
    };
    h.setForegroundWindow = [](void* hwnd) {
        // Written before the refusal is looked at, unlike in setFocus, so a refused attempt shows
        // in the expected calls.
        Focus.calls.push_back("foreground " + Name(hwnd));
        if (Focus.foregroundRefused) return false;
        Focus.focus = hwnd;
        Activate(hwnd);
        return true;
    };
    h.showWindow = [](void* hwnd, int command) {
        Focus.calls.push_back("show " + Name(hwnd) + " " + std::to_string(command));
        F(hwnd)->visible = command != Sw::Hide;
        F(hwnd)->iconic = command == Sw::Minimize;
        return true;
    };
    h.postSysCommand = [](void* hwnd, uint32_t command) {
        Focus.calls.push_back("syscommand " + Name(hwnd) + " " + std::to_string(command));
    };
    h.flashWindow = [](void* hwnd, uint32_t flags, uint32_t count) {
        Focus.calls.push_back("flash " + Name(hwnd) + " " + std::to_string(flags) + " " + std::to_string(count));
        return true;
    };
    SetTopLevelHooks(h);
}

void Property32(uint32_t id, uint32_t atom, uint32_t type, std::initializer_list<uint32_t> values) {
    Bytes m;
    m.u8(32).u32(id).u32(atom).u32(type);
    for (uint32_t v : values) m.u32(v);
    REQUIRE(Session::Send(HandleChangeProperty, m) == kvlc::Success);
}

// The configure notices ("configure") and window-manager notices ("notice <kind> <window>") sent,
// in order, a run of configure notices as one.
std::vector<std::string> SentNotices(Session& s) {
    std::vector<std::string> out;
    // Works on the raw bytes, as the notice has to be taken apart. Requests under 12 bytes cannot
    // hold the last 8 bytes that are read and are passed over.
    for (const std::vector<uint8_t>& r : DrainQueuedRequests(s.writer.writer)) {
        if (r.size() < 12) continue;
        // Several configure notices in a row count as one, since the tests care whether the
        // geometry was told before the focus and not how often.
        if (r[1] == 40 && (out.empty() || out.back() != "configure")) out.push_back("configure");
        if (r[1] != 50) continue;
        // The last eight bytes of the notice are its kind and its window, both low byte first. Two
        // bytes of the kind and three of the id are enough for the values used.
        const size_t k = r.size() - 8;
        const uint32_t window = uint32_t(r[k + 4]) | uint32_t(r[k + 5]) << 8 | uint32_t(r[k + 6]) << 16;
        out.push_back("notice " + std::to_string(r[k] | r[k + 1] << 8) + " " + std::to_string(window - 0x00200000));
    }
    return out;
}

}  // namespace

// The order of the notices is the point here: the server has to know where the window lies before
// it is told that it has the focus. A window starting iconic is the exception, as its state notice
// of kind 3 comes first and no focus follows.
TEST_CASE("A window mapped takes the focus as its kind says; a framed one is told focused after its geometry") {
    enum Hints { NoHints, InputFalse, StartIconic, Maximised, Attention };
    struct Case {
        const char* name;
        int mode;
        bool overrideRedirect, otherFocused;
        Hints hints;
        // In the calls, "show 3 6" is a minimise of A, "syscommand 3 61488" a maximise and "flash
        // 3 3 3" a flash with flags 3 and count 3. The missing "notice 1 3" in the last row shows
        // that a refused foreground is not reported as a focus.
        std::vector<std::string> calls, notices;
        bool modeSwitch = false;         // mapped while the window mode is switched
        bool foregroundRefused = false;  // the system refuses the foreground
    } cases[] = {
        {"framed", 1, false, false, NoHints, {"foreground 3"}, {"configure", "notice 1 3"}},
        {"framed, another window focused", 1, false, true, NoHints, {"focus 3"}, {"configure", "notice 1 3"}},
        {"framed, input False", 1, false, false, InputFalse, {}, {"configure"}},
        {"framed, starting iconic", 1, false, false, StartIconic, {"show 3 6"}, {"notice 3 3", "configure"}},
        {"framed, maximised",
         1,
         false,
         false,
         Maximised,
         {"syscommand 3 61488", "foreground 3"},
         {"configure", "notice 1 3"}},
        {"framed, demanding attention",
         1,
         false,
         false,
         Attention,
         {"flash 3 3 3", "foreground 3"},
         {"configure", "notice 1 3"}},
        {"override-redirect, another window focused", 1, true, true, NoHints, {}, {"configure"}},
        {"override-redirect, nothing focused", 1, true, false, NoHints, {"foreground 3"}, {"configure"}},
        {"mode 2", 2, false, true, NoHints, {"focus 3"}, {}},
        {"mode 2, input False", 2, false, false, InputFalse, {}, {}},
        {"framed, during a mode switch", 1, false, false, NoHints, {}, {"configure"}, true},
        {"framed, the foreground refused", 1, false, false, NoHints, {"foreground 3"}, {"configure"}, false, true},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        Session s;
        WindowMode = c.mode;
        InstallFocusHooks();
        Session::TopLevel(B, 600, 400, 200, 100);
        REQUIRE(Session::Id(HandleMapWindow, B) == kvlc::Success);
        // Forgets what B's map did, so the calls compared are A's. The refusal and the focus on B
        // are then set in the new record.
        Focus = FocusDouble();
        Focus.foregroundRefused = c.foregroundRefused;
        if (c.otherFocused) Focus.focus = Focus.foreground = XWindowOfId(B)->hwnd;
        Session::TopLevel(A, 10, 10, 300, 200, c.overrideRedirect);
        switch (c.hints) {
            // Atom 35 is WM_HINTS. {1, 0, 0} announces the input field and sets it to False, {2,
            // 1, 3} announces the initial state and asks for iconic. Atom 95 takes a list of
            // states: 98 and 99 for maximised, 107 for attention.
            case InputFalse: Property32(A, 35, 35, {1, 0, 0}); break;
            case StartIconic: Property32(A, 35, 35, {2, 1, 3}); break;
            case Maximised: Property32(A, 95, 4, {98, 99}); break;
            case Attention: Property32(A, 95, 4, {107}); break;
            case NoHints: break;
        }
        s.writer.drain();
        // Raised just around the map, as a switch would do. Windows re-created then must not take
        // the focus one after the other.
        modeSwitchGuard = c.modeSwitch;
        REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
        modeSwitchGuard = false;
        CHECK(Focus.calls == c.calls);
        std::vector<std::string> notices = SentNotices(s);
        CHECK(notices == c.notices);
        xs::WindowRecord* a = XWindowOfId(A);
        if (c.hints == StartIconic) CHECK((a->nativeFlags & NativeFlag::StateMask) == 3);
        if (c.hints == Attention) {
            // The flash started at the map is stopped when the state goes.
            CHECK((a->paintFlags & PaintFlag::Flashing));
            Focus.calls.clear();
            Property32(A, 95, 4, {});
            // An empty state list has to stop the flashing that the map began, with flags and
            // count 0.
            CHECK(Focus.calls == std::vector<std::string>{"flash 3 0 0"});
        }
        WindowHintsResetForTest();
    }
}

// What happens to the focus depends on the kind of the window that is hidden. In mode 2 the
// nearest sibling gets it, a popup gives the foreground to the window below, a transient goes back
// to the earlier focus or its owner, and a framed window to the next shown one below. If the
// hidden window did not have the focus, nothing may move.
TEST_CASE("A hidden window's focus goes to a neighbour, to the window focused before it or to its owner") {
    // A, B and C mapped in turn (X and natively: C, B, A); B is unmapped.
    enum Holder { HolderA, HolderB, HolderC };
    enum Kind { Plain, Popup, Transient };  // B: as A and C, override-redirect, transient for A
    struct Case {
        int mode;
        Kind kind;
        Holder focus;                // the focus and foreground before the unmap
        bool refuseC, shownBetween;  // C refuses the focus; a visible native window just below B
        // With HolderB the earlier focus is the window about to be hidden, which cannot take it
        // back. This is how "no earlier focus" is expressed.
        Holder previous;             // the focus before B's (HolderB: none)
        std::vector<std::string> calls;
        const char* name;
    } cases[] = {
        {2, Plain, HolderB, false, false, HolderB, {"focus 5"}, "mode 2: the nearest mapped sibling above"},
        {2, Plain, HolderB, true, false, HolderB, {"focus 3"}, "mode 2: the sibling below when those above refuse"},
        {2, Plain, HolderB, true, true, HolderB, {}, "mode 2: not past a window shown between"},
        {2, Plain, HolderA, false, false, HolderB, {}, "mode 2: another window's focus stays"},
        {1, Popup, HolderB, false, false, HolderB, {"foreground 3"}, "popup: the foreground to the X window below"},
        {1, Popup, HolderB, false, true, HolderB, {}, "popup: not to another program's window below"},
        {1, Popup, HolderC, false, false, HolderB, {}, "popup: not when it is not the foreground"},
        {1, Transient, HolderB, false, false, HolderC, {"focus 5"}, "transient: back to the window focused before"},
        {1, Transient, HolderB, false, false, HolderB, {"focus 3"}, "transient: to its owner without one"},
        {1, Transient, HolderC, false, false, HolderB, {}, "transient: another window's focus stays"},
        {1, Plain, HolderB, false, false, HolderB, {"focus 3"}, "framed: to the first shown sibling below"},
        {1, Plain, HolderC, false, false, HolderB, {}, "framed: another window's focus stays"},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        Session s;
        WindowMode = c.mode;
        InstallFocusHooks();
        Session::TopLevel(A, 10, 10, 300, 200);
        Session::TopLevel(B, 40, 40, 200, 100, c.kind == Popup);
        Session::TopLevel(C, 400, 300, 200, 100);
        if (c.kind == Transient) Property32(B, 68, 33, {A});
        for (uint32_t id : {A, B, C}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
        if (c.kind == Transient) REQUIRE(TransientTreeContains(A, B) == A);
        void* const hwnds[] = {XWindowOfId(A)->hwnd, XWindowOfId(B)->hwnd, XWindowOfId(C)->hwnd};
        if (c.shownBetween) {
            void* dc;
            // A visible window of id 0 just below B stands for another program's. It is made after
            // the maps and put into the order by hand, so X does not know it.
            void* other = Create(0, false, 0, 0, HostRect{0, 0, 10, 10}, nullptr, &dc);
            F(other)->visible = true;
            Place(F(other), hwnds[1]);
        }
        Focus = FocusDouble();
        Focus.focus = hwnds[c.focus];
        Focus.foreground = hwnds[c.focus];
        if (c.refuseC) Focus.refused.push_back(hwnds[2]);
        FocusState.previousFocus = hwnds[c.previous];
        // B as the window last reported focused. For a framed window the unmap has to change this,
        // or the server would go on taking it for the focused one.
        FocusState.lastReported = B;
        REQUIRE(Session::Id(HandleUnmapWindow, B) == kvlc::Success);
        CHECK(Focus.calls == c.calls);
        // Valid for a destroyed window too, whose object is kept. Destroy does not touch the
        // visibility, so the window must have been hidden before it was destroyed.
        CHECK_FALSE(F(hwnds[1])->visible);
        if (c.mode == 1 && c.kind != Popup) CHECK(FocusState.lastReported != B);
        if (c.kind == Transient) CHECK(TransientTreeContains(A, B) == 0);
        WindowHintsResetForTest();
        TopLevelFocusResetForTest();
    }
}

TEST_CASE(
    "A popup shows in its window region from its map and presents nothing until drawn into when of background None") {
    struct Case {
        int mode;
        bool overrideRedirect, backgroundNone;
        int x;
        std::vector<std::vector<int>> regions;
        // Nothing is shown until the client has drawn when the background is None, since there is
        // no colour to fill the window with. For a framed window neither this nor the clipping
        // applies.
        bool nothingDrawn;
    } cases[] = {
        {1, true, false, 1880, {{0, 0, 40, 50}}, false},  // past the root's edge: clipped to it
        {1, true, true, 100, {}, true},
        {2, false, true, 1880, {{0, 0, 40, 50}}, true},
        {1, false, true, 1880, {}, false},  // framed: neither
    };
    for (const Case& c : cases) {
        INFO("mode " << c.mode << " override-redirect " << c.overrideRedirect << " background None " << c.backgroundNone
                     << " at " << c.x);
        Session s;
        WindowMode = c.mode;
        Bytes m;
        // A create request built by hand, as the helper always sends a background pixel. Mask bit
        // 0x1 is the background pixmap, and a pixmap of 0 is None; bit 0x2 is the pixel.
        m.u32(A)
            .u32(RootId)
            .u8(0)
            .u16(uint32_t(c.x))
            .u16(10)
            .u16(100)
            .u16(50)
            .u16(0)
            .u32(0)
            .u32(0x200 | (c.backgroundNone ? 0x1 : 0x2));
        m.u32(c.backgroundNone ? 0 : 0x808080).u8(c.overrideRedirect);
        REQUIRE(Session::Send(HandleCreateWindow, m) == kvlc::Success);
        Desk.regions.clear();
        REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
        // At x 1880 a window 100 wide has 40 pixels left on the root of 1920, so its region is (0,
        // 0) to (40, 50). The window at x 100 lies within the root and gets no region at all.
        CHECK(Desk.regions == c.regions);
        CHECK(bool(XWindowOfId(A)->paintFlags & XFlag::NothingDrawn) == c.nothingDrawn);
    }
}

// What counts as covering is the whole root or a whole monitor's work area. 1920 x 1040 covers the
// work area although it leaves 40 lines of the root free; 1000 lines do not.
TEST_CASE(
    "An override-redirect window covering the root or a work area nudges the z-order and hides the virtual root as it "
    "goes") {
    struct Case {
        const char* name;
        int mode;
        std::vector<int> rect;
        bool covers;
    } cases[] = {
        {"the root, mode 2", 2, {0, 0, 1920, 1080}, true},
        {"the root, mode 1", 1, {0, 0, 1920, 1080}, true},
        {"a work area", 1, {0, 0, 1920, 1040}, true},
        {"less than a work area", 1, {0, 0, 1920, 1000}, false},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        Session s;
        WindowMode = c.mode;
        AllMonitors = {MonitorEntry{0, {0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
        Session::TopLevel(A, 10, 10, 300, 200);
        Session::TopLevel(B, c.rect[0], c.rect[1], c.rect[2], c.rect[3], true);
        for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
        VirtualRootShown = true;
        // The counter belongs to a double shared between tests, so the difference is compared and
        // not the value.
        const int hides = test::Native.virtualRootHides;
        Desk.restacks.clear();
        REQUIRE(Session::Id(HandleUnmapWindow, B) == kvlc::Success);
        // The z-order nudge first, then the hide.
        const bool nudged = Desk.restacks.size() >= 2 && Desk.restacks[0] == "4 topmost" &&
                            Desk.restacks[1] == "4 notopmost";
        CHECK(nudged == c.covers);
        CHECK(test::Native.virtualRootHides - hides == (c.covers ? 1 : 0));
        CHECK(VirtualRootShown == !c.covers);
        CheckInvariant("unmapped");
        AllMonitors.clear();
        VirtualRootShown = false;
    }
}

// A window reparented to the root needs a native window of its own, and one that leaves it must
// lose the one it had, while it stays mapped in X all the time. The steps go both ways, with a
// window that was created as a child and one that was created as a top-level.
TEST_CASE("Windows reparented into and out of the root keep one native window per viewable top-level") {
    for (int mode : {1, 2}) {
        INFO("window mode " << mode);
        Session s;
        WindowMode = mode;
        Session::TopLevel(A, 10, 20, 200, 100);
        Session::TopLevel(B, 300, 40, 150, 120);
        Bytes child;
        child.u32(Child).u32(A).u8(0).u16(5).u16(5).u16(40).u16(30).u16(0).u32(0).u32(0);
        REQUIRE(Session::Send(HandleCreateWindow, child) == kvlc::Success);
        for (uint32_t id : {A, B, Child}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
        const auto reparent = [](uint32_t id, uint32_t parent, int x, int y) {
            Bytes m;
            m.u32(id).u32(parent).u16(x).u16(y);
            REQUIRE(Session::Send(HandleReparentWindow, m) == kvlc::Success);
        };
        struct Step {
            const char* name;
            uint32_t id, parent;
            int x, y;
        } steps[] = {
            {"a mapped child into the root", Child, RootId, 600, 500},
            {"a top-level into another", B, A, 20, 30},
            {"back into the root", B, RootId, 700, 100},
            {"the former child into a top-level", Child, B, 10, 10},
        };
        for (const Step& step : steps) {
            reparent(step.id, step.parent, step.x, step.y);
            CheckInvariant(step.name);
        }
    }
}

// Ten kinds of action instead of eight: the reparenting and WM_TRANSIENT_FOR steps are drawn too.
// Windows may then lie inside one another, and transients may form chains or loops.
TEST_CASE("A randomised run with reparenting and transient chains keeps the native windows in step") { Soak(10); }

// --- map-time placement, restack at map, commit of a maximise ---------------------------------

#include "TempFolder.h"
#include "display/DisplayProbes.h"
#include "display/WindowModeSwitch.h"
#include "foundation/util/SettingsStore.h"

#include <fstream>

namespace {

// A session on two monitors side by side (the root on the left one), with minimising and the
// native windows' virtual desktops.
struct MapSession : Session {
    // The members that the hooks use are static, as the hooks have no captures. They outlive the
    // session for that reason, and the constructor empties them.
    static inline std::vector<std::string> desktopMoves;  // "<window> <index>"
    static inline void* maximising = nullptr;
    MapSession() {
        desktopMoves.clear();
        maximising = nullptr;
        MonitorInfoEntry right;
        right.monitor = MonitorRect{1920, 0, 3840, 1080};
        right.work = MonitorRect{1920, 0, 3840, 1040};
        // Appended to the layout the fixture made, so there are two monitors while the root still
        // covers the left one.
        MonitorLayouts[1].monitors.push_back(right);
        TopLevelHooks h = GetTopLevelHooks();
        h.showWindow = [](void* hwnd, int command) {
            F(hwnd)->visible = command != Sw::Hide;
            // A window is iconic after a minimise and after no other command, so showing or
            // restoring it clears the state.
            F(hwnd)->iconic = command == Sw::Minimize;
            return true;
        };
        h.isIconic = [](void* hwnd) { return F(hwnd)->iconic; };
        h.isWindow = [](void* hwnd) { return F(hwnd)->id != 0; };
        h.moveWindowToDesktopIndex = [](void* hwnd, int32_t index) {
            desktopMoves.push_back(std::to_string(F(hwnd)->id - 0x00200000) + " " + std::to_string(index));
        };
        h.maximisingWindow = [] { return maximising; };
        SetTopLevelHooks(h);
    }
    ~MapSession() { AppliedSettings = AppliedSettingsRecord{}; }
    static void Suspend(bool on) {
        // The control message 7 with 1 suspends the display and with 0 lets it run again.
        REQUIRE(Send(HandleDisplayControl, Bytes().u8(7).u16(on ? 1 : 0)) == kvlc::Success);
    }
};

void MoveNative(void* hwnd, int32_t x, int32_t y) {
    int32_t* r = F(hwnd)->rect;
    // The right and bottom are shifted first, by the distance from the old corner; after the
    // corner is overwritten that distance would be 0.
    r[2] += x - r[0], r[3] += y - r[1], r[0] = x, r[1] = y;
}

}  // namespace

// The frame of 208 x 127 is moved onto a work area by the shortest way. At x 1800 it takes 88
// pixels to the left for the left monitor and 120 to the right for the other, so it goes to 1712.
// At 1900 it would be 188 against 20, so it goes to 1920. From y 1000 it goes up to 1040 - 127 =
// 913.
TEST_CASE("A framed window mapped again comes onto the work area that needs the least movement") {
    // A's frame is 208x127 (Wine's); its native window lies at (x, y) when it is mapped again.
    struct Case {
        const char* name;
        int32_t x, y;
        bool fit, iconicState, minimisedNatively;
        int32_t expectX, expectY;
    } cases[] = {
        {"past the right edge of the left work area", 1800, 100, true, false, false, 1712, 100},
        {"below the work area", 100, 1000, true, false, false, 100, 913},
        {"nearer the right monitor", 1900, 100, true, false, false, 1920, 100},
        {"off every monitor, above and left", -500, -300, true, false, false, 0, 0},
        {"inside a work area", 300, 200, true, false, false, 300, 200},
        {"without FitWindowToDisplay", 1800, 1000, false, false, false, 1800, 1000},
        {"to be minimised", 1800, 1000, true, true, false, 1800, 1000},
        {"minimised natively: restored first", 1800, 1000, true, false, true, 1712, 913},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        MapSession s;
        AppliedSettings.fitWindowToDisplay = c.fit;
        Session::TopLevel(A, 100, 100, 200, 100);
        REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
        // An ordinary framed window keeps its native window through the unmap, so it can be moved
        // while hidden and is used again by the second map.
        REQUIRE(Session::Id(HandleUnmapWindow, A) == kvlc::Success);
        xs::WindowRecord* a = XWindowOfId(A);
        REQUIRE(a->hwnd);
        MoveNative(a->hwnd, c.x, c.y);
        F(a->hwnd)->iconic = c.minimisedNatively;
        if (c.iconicState) {
            Bytes state;
            state.u8(32).u32(A).u32(AtomWmState).u32(AtomWmState).u32(3).u32(0);
            REQUIRE(Session::Send(HandleChangeProperty, state) == kvlc::Success);
        }
        s.writer.drain();
        REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
        a = XWindowOfId(A);
        CHECK(F(a->hwnd)->rect[0] == c.expectX);
        CHECK(F(a->hwnd)->rect[1] == c.expectY);
        CHECK(F(a->hwnd)->rect[2] - F(a->hwnd)->rect[0] == 208);  // moved, never sized
        // X follows where the native window was shown, told once.
        if (!F(a->hwnd)->iconic) CheckInvariant(c.name);
        int notices = 0;
        for (const std::string& r : s.writer.drain()) notices += Minor(r) == 40;
        // One notice, although the window is both moved and shown. The pending flags must be gone
        // as well, or the next commit would send it again.
        CHECK(notices == 1);
        CHECK_FALSE(a->hostFlags & (XFlag::GeometryPending | HostFlag::LayerChange));
    }
}

// The document names a desktop for both windows, A on 2 and B on 1. Only a framed window mapped
// while the display is suspended is moved there; in the other cases the same document must have no
// effect.
TEST_CASE("A framed window mapped while the display is suspended goes back to its saved virtual desktop") {
    struct Case {
        const char* name;
        bool suspended, overrideRedirect;
        std::vector<std::string> moves;
    } cases[] = {
        {"suspended", true, false, {"3 2"}},
        {"running", false, false, {}},
        {"an override-redirect popup", true, true, {}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        TempFolder folder;
        SetSettingsDirectory(folder.path.c_str());
        SetSessionServerName("host", 3);
        DisplayEnvironment.windows10 = 1;
        // Forgets what was read before, so the file written next is read by this case. The same
        // call after the session keeps the list from the next one.
        WindowModeSwitchResetForTest();
        std::ofstream(WindowStateFilePath()) << "{\"vdWinList\":[" << A << ",2," << B << ",1]}";
        {
            MapSession s;
            if (c.suspended) {
                // The session's windows go with the suspension; the server sends them again.
                MapSession::Suspend(true);
                // The suspension takes the windows away with the root, so the root has to be
                // created again before a top-level can be made in it.
                Bytes root;
                root.u32(RootId).u8(0).u16(0).u16(0).u16(1920).u16(1080).u8(24);
                REQUIRE(HandleCreateDrawable(root.bytes.data(), uint32_t(root.bytes.size())) == kvlc::Success);
            }
            Session::TopLevel(A, 100, 100, 200, 100, c.overrideRedirect);
            REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
            CHECK(MapSession::desktopMoves == c.moves);
            if (c.suspended) MapSession::Suspend(false);
        }
        WindowModeSwitchResetForTest();
        SettingsResetForTest();
        DisplayEnvironment.windows10 = 0;
    }
}

// The transient is mapped by the server while its owner is minimised. With 0 it is held back as
// iconic and unmapped, and comes with the owner's restore; with 1 it is mapped at once; with 2 the
// owner is restored first.
TEST_CASE("A transient mapped while its owner is minimised waits for the owner's restore, as MapTransientFor says") {
    struct Case {
        const char* name;
        int32_t mapTransientFor;
        bool kept, ownerRestored;
    } cases[] = {
        {"MapTransientFor 0: kept iconic", 0, true, false},
        {"MapTransientFor 1: mapped", 1, false, false},
        {"MapTransientFor 2: the owner restored, then mapped", 2, false, true},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        MapSession s;
        MapTransientFor = c.mapTransientFor;
        Session::TopLevel(A, 100, 100, 200, 100);
        Session::TopLevel(B, 400, 100, 200, 100);
        REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
        xs::WindowRecord* a = XWindowOfId(A);
        F(a->hwnd)->iconic = true;  // minimised by the user
        // The native flag alone is not enough, since the transient's map looks at the owner's
        // state. Both are set, as after a minimise by the user.
        a->nativeFlags = (a->nativeFlags & ~NativeFlag::StateMask) | 3;
        Bytes transient, state;
        transient.u8(32).u32(B).u32(AtomWmTransientFor).u32(33).u32(A);
        state.u8(32).u32(B).u32(AtomWmState).u32(AtomWmState).u32(1).u32(0);
        REQUIRE(Session::Send(HandleChangeProperty, transient) == kvlc::Success);
        REQUIRE(Session::Send(HandleChangeProperty, state) == kvlc::Success);
        REQUIRE(Session::Id(HandleMapWindow, B) == kvlc::Success);
        xs::WindowRecord* b = XWindowOfId(B);
        CHECK(FindTransientAncestor(B, 0) == A);
        CHECK(xs::IsMapped(b) != c.kept);
        CHECK(((b->nativeFlags & NativeFlag::StateMask) == 3) == c.kept);
        // The test gave B a state property of 1 itself. For the window held back it has to be
        // gone, so that the old normal state does not speak against the iconic one.
        CHECK((FindWindowProperty(b, AtomWmState) == nullptr) == c.kept);
        CHECK(F(XWindowOfId(A)->hwnd)->iconic != c.ownerRestored);
        if (c.kept) {
            // The owner's restore brings it.
            F(XWindowOfId(A)->hwnd)->iconic = false;
            // Passes the owner's new state 1 on to its transients, which is what maps B at last.
            PropagateTransientState(A, 1);
            CHECK(xs::IsMapped(XWindowOfId(B)));
        }
        MapTransientFor = 0;
    }
}

namespace {
// The foreground side of a window mapped from another virtual desktop.
struct ForegroundNative {
    // The state the foreground hooks read and the list of what they were asked, static for the
    // same reason as elsewhere: the hooks are functions without captures. The test sets all of it
    // before it maps the window.
    static inline bool onDesktop = true;
    static inline void* foreground = nullptr;
    static inline std::vector<std::string> calls;
    static inline bool (*setPos)(void*, void*, int, int, int, int, uint32_t) = nullptr;
};
}  // namespace

// A transient's native window is destroyed when it is unmapped, unless it contains a native window
// such as a GL one, which would be destroyed with it. An X child is no reason to keep it, as it
// has no native window of its own.
TEST_CASE("A transient unmapped loses its native window with its X children, not one holding native children") {
    for (const bool nativeChild : {false, true}) {
        INFO((nativeChild ? "a GL child window inside" : "X children only"));
        Session s;
        static void* heldChild = nullptr;
        // A handle is needed that is not null and is not used for anything else; the variable's
        // own address will do.
        heldChild = nativeChild ? &heldChild : nullptr;
        TopLevelHooks h = GetTopLevelHooks();
        h.firstChild = [](void*) { return heldChild; };
        SetTopLevelHooks(h);
        Session::TopLevel(A, 10, 10, 200, 100);
        Session::TopLevel(B, 300, 10, 200, 100);
        Bytes child, transient;
        child.u32(Child).u32(B).u8(0).u16(5).u16(5).u16(20).u16(20).u16(0).u32(0).u32(0);
        REQUIRE(Session::Send(HandleCreateWindow, child) == kvlc::Success);
        REQUIRE(Session::Id(HandleMapWindow, Child) == kvlc::Success);
        transient.u8(32).u32(B).u32(AtomWmTransientFor).u32(33).u32(A);
        REQUIRE(Session::Send(HandleChangeProperty, transient) == kvlc::Success);
        for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
        void* hwnd = XWindowOfId(B)->hwnd;
        REQUIRE(hwnd);
        REQUIRE(Session::Id(HandleUnmapWindow, B) == kvlc::Success);
        // The X window's handle and the native window's id are both checked, so a window that was
        // forgotten but not destroyed would fail.
        CHECK((XWindowOfId(B)->hwnd == nullptr) != nativeChild);
        CHECK((F(hwnd)->id == 0) != nativeChild);
        // Mapped again, it is shown in step with X either way.
        REQUIRE(Session::Id(HandleMapWindow, B) == kvlc::Success);
        CheckInvariant("mapped again");
    }
}

TEST_CASE("A framed window mapped again is restored, and brought over the others from another virtual desktop") {
    MapSession s;
    using Native = ForegroundNative;
    Native::onDesktop = true;
    Native::foreground = nullptr;
    Native::calls.clear();
    TopLevelHooks h = GetTopLevelHooks();
    h.onCurrentVirtualDesktop = [](void*) { return Native::onDesktop; };
    h.foregroundWindow = [] { return Native::foreground; };
    h.attachForegroundInput = [](bool on) {
        Native::calls.push_back(on ? "attach" : "detach");
        return true;
    };
    h.setForegroundWindow = [](void* hwnd) {
        Native::calls.push_back(hwnd == MainWindowState.mainWindow ? "foreground main" : "foreground window");
        Native::foreground = hwnd;
        return true;
    };
    // The hook in place is kept, so the wrapper can record the two topmost calls and still let the
    // fake desktop carry out the positioning.
    Native::setPos = h.setWindowPos;
    h.setWindowPos = [](void* hwnd, void* after, int x, int y, int w, int ht, uint32_t flags) {
        if (after == kHwndTopmost || after == kHwndNoTopmost)
            Native::calls.push_back(after == kHwndTopmost ? "topmost" : "notopmost");
        return Native::setPos(hwnd, after, x, y, w, ht, flags);
    };
    SetTopLevelHooks(h);
    Session::TopLevel(A, 100, 100, 200, 100);
    REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
    REQUIRE(Session::Id(HandleUnmapWindow, A) == kvlc::Success);
    xs::WindowRecord* a = XWindowOfId(A);
    REQUIRE(a->hwnd);
    F(a->hwnd)->iconic = true;
    Native::onDesktop = false;
    Native::foreground = nullptr;  // another desktop's window has it
    Native::calls.clear();
    // The main window needs a handle that differs from the tested window's; the address of the
    // call list serves as one and is not read through. The old value is put back right after the
    // map.
    void* const mainWindow = std::exchange(MainWindowState.mainWindow, &Native::calls);
    REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
    MainWindowState.mainWindow = mainWindow;
    a = XWindowOfId(A);
    CHECK_FALSE(F(a->hwnd)->iconic);
    CHECK(F(a->hwnd)->visible);
    // A process that is not in the foreground may not simply take it. The input is attached, the
    // main window brought forward first and then the framed one, the input detached again, and a
    // pass through the topmost band puts the window over the others.
    const std::vector<std::string> expected{"attach", "foreground main", "foreground window",
                                            "detach", "topmost",         "notopmost"};
    // Only the first six calls are compared, as the rest of the map may add more. The min keeps
    // the range valid when there are fewer, and the comparison then fails instead of reading past
    // the end.
    CHECK(std::vector<std::string>(Native::calls.begin(),
                                   Native::calls.begin() + std::min<size_t>(6, Native::calls.size())) == expected);
    // Already the foreground window: left alone.
    REQUIRE(Session::Id(HandleUnmapWindow, A) == kvlc::Success);
    Native::calls.clear();
    REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
    // The window has been the foreground window since the first part, so the whole sequence has to
    // be left out.
    CHECK(std::count(Native::calls.begin(), Native::calls.end(), "attach") == 0);
}

// The request carries a position and a restack together. For a minimised window the restack is
// dropped and the position still applies, so the handler must read past the dropped values to stay
// in step with the message.
TEST_CASE("A minimised framed window keeps its stacking against the server's restack; other values apply") {
    MapSession s;
    Session::TopLevel(A, 100, 100, 200, 100);
    Session::TopLevel(B, 400, 100, 200, 100);
    for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
    REQUIRE(XOrder() == std::vector<uint32_t>{B, A});
    F(XWindowOfId(A)->hwnd)->iconic = true;
    // x, sibling and stack mode: the sibling's 4 bytes and the mode's byte are read past.
    Session::Configure(A, 0x1 | 0x20 | 0x40, {150, B, 0 /* Above */});
    CHECK(XOrder() == std::vector<uint32_t>{B, A});
    // X takes the 150 as it is while the window is minimised, without the 4 pixels of the frame
    // that a shown window's move adds.
    CHECK(XWindowOfId(A)->drawable.x == 150);
    F(XWindowOfId(A)->hwnd)->iconic = false;
    Session::Configure(A, 0x40, {0});
    CHECK(XOrder() == std::vector<uint32_t>{A, B});
}

TEST_CASE("A shaped window moved by the server gets its window region where it now lies") {
    Session s;
    const bool respect = AppliedSettings.respectShape;
    AppliedSettings.respectShape = true;
    Session::TopLevel(A, 100, 100, 200, 100);
    Bytes shape;
    // The mask bit 0x40000000 marks a shape instead of ordinary values: the rectangle (0, 0) of
    // 200 x 50, half the window's height.
    shape.u32(A).u32(0x40000000u).u16(0).u16(0).u16(200).u16(50);  // the bounding shape: the top half
    REQUIRE(Session::Send(HandleConfigureWindow, shape) == kvlc::Success);
    WindowMode = 2;  // popups: the region lies on the X window's box
    REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
    Desk.regions.clear();
    // Passed as an unsigned value whose low 16 bits are the signed -50. The first 50 columns lie
    // left of the root, so the region keeps x 50 to 200, and from the shape the rows 0 to 50.
    Session::Configure(A, 0x1, {uint32_t(-50)});  // half of it past the root's left edge
    REQUIRE_FALSE(Desk.regions.empty());
    CHECK(Desk.regions.back() == std::vector<int>{50, 0, 200, 50});
    AppliedSettings.respectShape = respect;
}

// The setting takes effect when the root's event mask is set and not when the setting itself
// changes, so each round writes the setting first and then sends the mask.
TEST_CASE("The root's event mask applies RootMouseToX: the mode-2 backdrop covers the root while it is on") {
    Session s;
    static std::vector<bool> placed;
    placed.clear();
    TopLevelHooks h = GetTopLevelHooks();
    h.placeBackdrop = [](bool show, int32_t, int32_t, int32_t, int32_t) { placed.push_back(show); };
    SetTopLevelHooks(h);
    WindowMode = 2;
    for (const int32_t on : {1, 0}) {
        AppliedSettings.rootMouseToX = on;
        Bytes m;
        // Attribute bit 0x800 is the event mask, and its value follows. The same request for A
        // must not place the backdrop, or each client that selects events would do so.
        m.u32(RootId).u32(0x800).u32(0x00FFFFFF);
        REQUIRE(Session::Send(HandleChangeWindowAttributes, m) == kvlc::Success);
    }
    AppliedSettings.rootMouseToX = 0;
    CHECK(placed == std::vector<bool>{true, false});
    // Another window's event mask changes nothing.
    Session::TopLevel(A, 100, 100, 200, 100);
    Bytes m;
    m.u32(A).u32(0x800).u32(0x00FFFFFF);
    REQUIRE(Session::Send(HandleChangeWindowAttributes, m) == kvlc::Success);
    CHECK(placed.size() == 2);
}

// B is mapped first and stays above A in X when A is mapped. If B is A's transient, the pair goes
// to the top, the lower one first: "3 top" and then "4 top" leave B over A. Otherwise A is just
// kept below B.
TEST_CASE("In mode 2 a window mapped below its transient brings the group to the top natively") {
    struct Case {
        const char* name;
        bool transient;
        std::vector<std::string> restacks;  // those of A's map
    } cases[] = {
        // Shown below B, then A and B to the top in turn.
        {"below its transient", true, {"3 4", "3 top", "4 top"}},
        // Shown below B and kept there.
        {"below another window", false, {"3 4", "3 4"}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        MapSession s;
        WindowMode = 2;
        BashBringToTop = 2;
        Session::TopLevel(A, 10, 10, 200, 100);
        Session::TopLevel(B, 40, 40, 100, 60);
        // Set before either map, so that A's map finds B as a transient already. The function
        // comes from another fixture and needs nothing of it but the message.
        if (c.transient) CreationSession::Property32(B, AtomWmTransientFor, 33, {A});
        REQUIRE(Session::Id(HandleMapWindow, B) == kvlc::Success);
        Desk.restacks.clear();
        REQUIRE(Session::Id(HandleMapWindow, A) == kvlc::Success);
        CHECK(Desk.restacks == c.restacks);
        CHECK(restackGuard == 0);
        CheckInvariant(c.name);
        BashBringToTop = 1;
    }
}

// A maximise can change the frame without a pending mark. The commit then has to read the native
// geometry anyway, but only when the maximise under way is this window's own; for any other the
// native change is left alone and X keeps its size.
TEST_CASE("A commit tells the server of a maximise or restore under way even with nothing pending") {
    struct Case {
        const char* name;
        uint32_t maximising;  // the window whose maximise is under way, 0 none
        bool told;
    } cases[] = {
        {"its own maximise", A, true},
        {"no maximise", 0, false},
        {"another window's maximise", B, false},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        MapSession s;
        Session::TopLevel(A, 10, 10, 200, 100);
        Session::TopLevel(B, 300, 10, 200, 100);
        for (uint32_t id : {A, B}) REQUIRE(Session::Id(HandleMapWindow, id) == kvlc::Success);
        xs::WindowRecord* a = XWindowOfId(A);
        if (c.maximising) MapSession::maximising = XWindowOfId(c.maximising)->hwnd;
        // The frame now fills the work area; the window procedure found no pending change.
        SetPos(a->hwnd, nullptr, 0, 0, 1920, 1040, Swp::NoZOrder);
        s.writer.drain();
        CommitHostGeometry(a);
        a = XWindowOfId(A);
        int notices = 0;
        for (const std::string& r : s.writer.drain()) notices += Minor(r) == 40;
        CHECK(notices == (c.told ? 1 : 0));
        CHECK((a->drawable.width == 1920 - 8) == c.told);
        if (c.told) CheckInvariant(c.name);
    }
}

// The window type makes A client-managed, so in mode 1 it is shown as a popup. The map does not
// come from a message, so no message handler can send the notice afterwards; it has to come from
// the showing itself.
TEST_CASE("A client-managed popup mapped by the core tells the server where it was shown") {
    MapSession s;
    Session::TopLevel(A, 30, 1000, 300, 40);
    CreationSession::Property32(A, AtomWindowType, 4, {WindowTypeDock});
    s.writer.drain();
    // Mapped as the root's subwindows are, outside the map message.
    xs::MapSubwindows(xs::CurrentRootWindow);
    xs::WindowRecord* a = XWindowOfId(A);
    REQUIRE(a->hostFlags & HostFlag::ClientManaged);
    int notices = 0;
    for (const std::string& r : s.writer.drain()) notices += Minor(r) == 40;
    CHECK(notices == 1);
    CheckInvariant("dock mapped");
}

// The level of the visual is a signed 16-bit number, and 8 bits of it are kept: 0x1ff gives 0xff
// and -2 gives 0xfe. With the setting off the flags stay 0.
TEST_CASE("With overlay support a new window's host flags carry the low 8 bits of its visual's level") {
    struct Case {
        int32_t overlaySupport;
        int16_t level;
        uint32_t expected;
    } cases[] = {{1, 2, 2}, {1, 0x1ff, 0xff}, {1, -2, 0xfe}, {0, 2, 0}};
    for (const Case& c : cases) {
        INFO("OverlaySupport " << c.overlaySupport << " level " << c.level);
        Session s;
        AppliedSettings.overlaySupport = c.overlaySupport;
        xs::WindowRecord* root = xs::CurrentRootWindow;
        // The level is written into the visual that the root uses; the windows created after it
        // share that visual, so this has to come before they are made.
        const_cast<xs::Visual*>(xs::WindowVisual(root))->overlayLayer = c.level;
        Session::TopLevel(A, 10, 10, 100, 80);
        Bytes child;
        child.u32(Child).u32(A).u8(0).u16(5).u16(5).u16(20).u16(20).u16(0).u32(0).u32(0);
        REQUIRE(Session::Send(HandleCreateWindow, child) == kvlc::Success);
        for (uint32_t id : {A, Child}) CHECK(xs::OverlayLevel(XWindowOfId(id)) == c.expected);
        // The root was created before the level was set and by another request, so its flags must
        // not change afterwards.
        CHECK(xs::OverlayLevel(root) == 0);
        AppliedSettings.overlaySupport = 0;
    }
}
