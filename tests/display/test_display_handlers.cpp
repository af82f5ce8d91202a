/*
 * Sends hand-built message bodies to the display handlers and checks what they leave behind: the
 * returned status, the root pixmap's pixels, the boxes waiting to be presented, and the native
 * calls recorded in Native. A drawing test builds a Bytes body, passes it through Run, then reads
 * the session's damage or lets PresentPendingDamage or PresentRootBackdrop hand that damage to
 * RecordBlit or the Direct2D double. Window mode, applied settings, main window state, the desktop
 * owner and the root origin are process-wide, so a test that changes them puts them back through a
 * scope object or by hand. Scope objects are declared before the DisplaySession, so their values
 * hold for its whole life. Most damage checks call ClearDamage first, because creating the root
 * already leaves damage.
 */
#include "DisplayFixture.h"

#include "display/DesktopOwner.h"
#include "display/RefreshPacing.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/XErrors.h"
#include "protocol/session/SessionServices.h"
#include "SessionDoubles.h"

#include <catch2/catch.hpp>

#include <algorithm>
#include <string>

using namespace kvlc::display;
using namespace kvlc::display::test;
namespace xs = kvlc::xserver;

namespace {

// Tests derive further ids from these, such as WindowId + 1 for a child and PixmapId + 0x10 for a
// second pixmap. PixmapId + 1 is WindowId, so an offset of 1 from the pixmap would collide with
// the window.
constexpr uint32_t WindowId = 0x00200003, PixmapId = 0x00200002;

// One rectangle after the two ids: 8 bytes of ids and 8 of geometry make 16. The handler takes the
// number of rectangles from the length, so this body draws exactly one.
Bytes FillRect(uint32_t drawable, uint32_t gc, int x, int y, int w, int h) {
    Bytes m;
    m.u32(drawable).u32(gc).u16(x).u16(y).u16(w).u16(h);
    return m;
}

// The fields up to and including the zero word take 23 bytes, the minimum the length table gives
// for message 72. After them come the mask and one 32-bit value for each set bit, lowest bit
// first. The border value is fixed at 0, which is why tests look for black at a window's outer
// corner.
Bytes CreateWindow(uint32_t id, uint32_t parent, int x, int y, int w, int h, int border, uint32_t background) {
    Bytes m;
    m.u32(id).u32(parent).u8(0).u16(x).u16(y).u16(w).u16(h).u16(border).u32(0);
    m.u32(0x2 | 0x8).u32(background).u32(0x000000);  // background pixel, border pixel
    return m;
}

// Passes the exact body size, because handlers check it and derive primitive counts from it. The
// result is the protocol status; some tests compare it with plain 0, which is Success.
uint8_t Run(uint8_t (*handler)(const uint8_t*, uint32_t), const Bytes& m) {
    return handler(m.bytes.data(), uint32_t(m.bytes.size()));
}

// True when each pixel of the half-open rectangle lies in at least one box, however the damage is
// split. Damage beyond the rectangle goes unnoticed, so tests that need exact bounds compare the
// boxes themselves. An empty rectangle counts as covered.
bool Covers(const std::vector<xs::Box>& boxes, int x1, int y1, int x2, int y2) {
    for (int y = y1; y < y2; ++y)
        for (int x = x1; x < x2; ++x) {
            bool in = false;
            // Right and bottom edges are exclusive: a box from 10 to 15 holds the pixels 10 to 14.
            for (const xs::Box& b : boxes) in = in || (x >= b.x1 && x < b.x2 && y >= b.y1 && y < b.y2);
            if (!in) return false;
        }
    return true;
}

}  // namespace

TEST_CASE("Message 1 makes the root with its main window and pixmap, or a pixmap") {
    // The fixture creates the root itself, so the counters below already stand at 1 and a later
    // body of kind 0 asks for a second root.
    DisplaySession s(200, 100);
    REQUIRE(s.root());
    CHECK(Native.mainWindows == 1);
    CHECK(Native.pumpStarts == 1);
    CHECK(xs::IsRealized(s.root()));
    CHECK(s.rootPixmap()->drawable.width == 200);
    // The whole root waits to be presented.
    CHECK(Covers(s.PendingDamage(), 0, 0, 200, 100));

    Bytes pixmap;
    // Id, kind, four 16-bit geometry fields and the depth in the last byte: 4 + 1 + 8 + 1 = 14
    // bytes, the minimum for this message. Kind 1 makes a pixmap, kind 0 the root.
    pixmap.u32(PixmapId).u8(1).u16(0).u16(0).u16(16).u16(8).u8(8);
    CHECK(Run(HandleCreateDrawable, pixmap) == kvlc::Success);
    void* value = nullptr;
    REQUIRE(xs::FindResourceByType(&value, PixmapId, xs::ResourceTypePixmap, nullptr) == kvlc::Success);
    CHECK(static_cast<xs::PixmapRecord*>(value)->drawable.depth == 8);

    // Each case has one wrong thing and is otherwise acceptable, so the status points at that one
    // check. As all are refused, they can share one id.
    struct Case {
        const char* what;
        uint8_t kind, depth;
        uint8_t expected;
    } cases[] = {
        {"depth above 32", 1, 33, kvlc::BadMatch},
        {"depth without a pixmap format", 1, 7, kvlc::BadMatch},
        {"unknown kind", 2, 24, kvlc::BadValue},
        {"a second root", 0, 24, kvlc::BadAlloc},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        Bytes m;
        m.u32(0x00200100).u8(c.kind).u16(0).u16(0).u16(4).u16(4).u8(c.depth);
        CHECK(Run(HandleCreateDrawable, m) == c.expected);
    }
    // The refused second root must not have opened another main window on its way to BadAlloc.
    CHECK(Native.mainWindows == 1);
}

TEST_CASE("Every handler answers BadLength for a body shorter than its fixed fields") {
    DisplaySession s;
    struct Case {
        const char* name;
        uint8_t (*handler)(const uint8_t*, uint32_t);
        // Size in bytes of the fixed fields; one byte less must be refused.
        uint32_t minimum;
    } cases[] = {
        {"1", HandleCreateDrawable, 14},
        {"2", HandleFreeDrawable, 4},
        {"10", HandlePolyPoint, 8},
        {"11", HandlePolyLine, 8},
        {"12", HandlePolySegment, 8},
        {"13", HandlePolyRectangle, 8},
        {"14", HandlePolyFillRectangle, 8},
        {"15", HandlePolyArc, 8},
        {"16", HandlePolyFillArc, 8},
        {"17", HandleFillPoly, 9},
        {"22", HandleCopyArea, 24},
        {"59", HandleMapWindow, 4},
        {"60", HandleUnmapWindow, 4},
        {"72", HandleCreateWindow, 23},
        {"75", HandleClearArea, 12},
        {"21", HandleGetImage, 12},
        {"23", HandleCopyPlane, 28},
        {"27", HandleFreeResource, 4},
        {"57", HandleChangeWindowAttributes, 4},
        {"58", HandleConfigureWindow, 8},
        {"64", HandleChangeProperty, 13},
        {"73", HandleReparentWindow, 12},
        {"77", HandleCreateInputOnlyWindow, 16},
        {"123", HandleVideoStreamStart, 10},
        {"124", HandleVideoStreamEnd, 4},
        {"125", HandleVideoFrame, 8},
        {"25", HandlePutCachedImage, 7},
    };
    // 64 bytes exceed the largest minimum in the table, 28, so a handler that reads all its fixed
    // fields stays inside the buffer.
    const std::vector<uint8_t> zeros(64, 0);
    for (const Case& c : cases) {
        INFO("message " << c.name);
        // The buffer is real and only the stated length is short, so the handler has to judge by
        // the length it is given. The next check adds a null body of length 0, which must be
        // answered without reading it.
        CHECK(c.handler(zeros.data(), c.minimum - 1) == kvlc::BadLength);
        CHECK(c.handler(nullptr, 0) == kvlc::BadLength);
        // Any other status passes: with all fields zero, a handler may well refuse the body for a
        // different reason.
        CHECK(c.handler(zeros.data(), c.minimum) != kvlc::BadLength);
    }
    // Checked apart from the table because its signature takes a third argument. The buffer holds
    // 17 bytes and the call states 16.
    std::vector<uint8_t> image(17, 0);
    CHECK(PutDecodedImage(image.data(), 16, nullptr) == kvlc::BadLength);
}

TEST_CASE("Drawing into windows lands in the root's pixmap and its present damage") {
    DisplaySession s(320, 200);
    s.CreateGC(GcId, 0x3060c0);
    // The position is the border's outer corner. With a border of 2 the inside starts at (42, 32)
    // on the root, and the window with its border ends at 40 + 2 + 100 + 2 = 144 and 30 + 2 + 80 +
    // 2 = 114.
    REQUIRE(Run(HandleCreateWindow, CreateWindow(WindowId, RootId, 40, 30, 100, 80, 2, 0xe0e0e0)) == kvlc::Success);
    // Drops the damage collected so far, so that what is checked next comes from mapping alone.
    s.ClearDamage();
    REQUIRE(Run(HandleMapWindow, [] {
                Bytes m;
                m.u32(WindowId);
                return m;
            }()) == kvlc::Success);
    // Mapping paints the border and the background, and both wait to be presented.
    CHECK(s.RootPixel(40, 30) == 0x000000);
    // The middle of the inside, well away from the border: (92, 72) on the root.
    CHECK(s.RootPixel(42 + 50, 32 + 40) == 0xe0e0e0);
    CHECK(Covers(s.PendingDamage(), 40, 30, 144, 114));

    s.ClearDamage();
    CHECK(Run(HandlePolyFillRectangle, FillRect(WindowId, GcId, 10, 10, 20, 5)) == kvlc::Success);
    // Window coordinates inside the border: (42 + 10, 32 + 10) on the root.
    CHECK(s.RootPixel(52, 42) == 0x3060c0);
    // One pixel left of the filled rectangle still has the window's background.
    CHECK(s.RootPixel(51, 42) == 0xe0e0e0);
    const auto damage = s.PendingDamage();
    REQUIRE(damage.size() == 1);
    // The fill is damaged exactly, in root coordinates: x from 42 + 10 to 42 + 30, y from 32 + 10
    // to 32 + 15.
    CHECK((damage[0].x1 == 52 && damage[0].y1 == 42 && damage[0].x2 == 72 && damage[0].y2 == 47));

    // Drawing outside the window's inside is clipped away and damages nothing.
    s.ClearDamage();
    // x = 200 lies beyond the inside width of 100, so clipping leaves nothing. That is still a
    // success, not an error.
    CHECK(Run(HandlePolyFillRectangle, FillRect(WindowId, GcId, 200, 200, 10, 10)) == kvlc::Success);
    CHECK(s.PendingDamage().empty());
    CHECK(s.RootPixel(250, 150) != 0x3060c0);

    // Unmapping exposes the root behind the window.
    s.ClearDamage();
    Bytes unmap;
    unmap.u32(WindowId);
    CHECK(Run(HandleUnmapWindow, unmap) == kvlc::Success);
    CHECK(s.RootPixel(52, 42) != 0x3060c0);
    // The damage must include the border, not just the inside, or its outline would stay on the
    // screen after the window is gone.
    CHECK(Covers(s.PendingDamage(), 40, 30, 144, 114));
}

TEST_CASE("Primitive counts come from the message length; FillPoly reads its points from offset 9") {
    DisplaySession s(64, 64);
    s.CreateGC(GcId, 0xff0000);
    s.ClearDamage();
    Bytes empty;
    // Drawable and GC with no primitive behind them: 8 bytes pass the length check and give a
    // count of zero, which succeeds and damages nothing.
    empty.u32(RootId).u32(GcId);
    CHECK(Run(HandlePolyPoint, empty) == kvlc::Success);
    CHECK(s.PendingDamage().empty());

    Bytes points = empty;
    // The body is 17 bytes: (17 - 8) / 4 gives two points, and the remaining byte must be ignored
    // rather than refused or read as part of a third point.
    points.u16(5).u16(6).u16(7).u16(8).u8(0xAA);  // two points and a stray byte
    CHECK(Run(HandlePolyPoint, points) == kvlc::Success);
    CHECK(s.RootPixel(5, 6) == 0xff0000);
    CHECK(s.RootPixel(7, 8) == 0xff0000);

    Bytes poly;
    // The single byte after the GC id is what moves the points to offset 9, where the other
    // primitives start theirs at 8. The four points make a square from 20 to 40, so (30, 30) is
    // filled and (45, 30) is not.
    poly.u32(RootId).u32(GcId).u8(2).u16(20).u16(20).u16(40).u16(20).u16(40).u16(40).u16(20).u16(40);
    CHECK(Run(HandleFillPoly, poly) == kvlc::Success);
    CHECK(s.RootPixel(30, 30) == 0xff0000);
    CHECK(s.RootPixel(45, 30) != 0xff0000);
}

TEST_CASE("Lookups: unknown drawables, GCs and windows, input-only targets and depth mismatches") {
    DisplaySession s(64, 64);
    s.CreateGC(GcId, 0xff0000);
    Bytes pixmap1;
    pixmap1.u32(PixmapId).u8(1).u16(0).u16(0).u16(8).u16(8).u8(1);
    REQUIRE(Run(HandleCreateDrawable, pixmap1) == kvlc::Success);

    CHECK(Run(HandlePolyFillRectangle, FillRect(0x00200999, GcId, 0, 0, 1, 1)) == kvlc::BadDrawable);
    // The error value carries the id that could not be found, for the client's error report.
    CHECK(xs::ServerClient->errorValue == 0x00200999);
    // The root is a valid drawable here, so the status can come from the GC lookup alone.
    CHECK(Run(HandlePolyFillRectangle, FillRect(RootId, 0x00200998, 0, 0, 1, 1)) == kvlc::BadGC);
    Bytes map;
    // This id exists but names a pixmap. A window lookup has to check the type as well as the id.
    map.u32(PixmapId);
    CHECK(Run(HandleMapWindow, map) == kvlc::BadWindow);
    Bytes clear;
    clear.u32(0x00200999).u16(0).u16(0).u16(1).u16(1);
    CHECK(Run(HandleClearArea, clear) == kvlc::BadWindow);

    Bytes copy;  // depth-1 pixmap onto the depth-24 root
    copy.u32(PixmapId).u32(RootId).u32(GcId).u16(0).u16(0).u16(0).u16(0).u16(8).u16(8);
    // Source, target and GC all exist, so the request gets past the lookups and fails on the
    // differing depths.
    CHECK(Run(HandleCopyArea, copy) == kvlc::BadMatch);
}

TEST_CASE("Ids freed and used again name the new drawable and GC, not the ones drawn with before") {
    DisplaySession s(64, 64);
    s.CreateGC(GcId, 0x00ff00);
    Bytes pixmap;
    pixmap.u32(PixmapId).u8(1).u16(0).u16(0).u16(8).u16(8).u8(24);
    REQUIRE(Run(HandleCreateDrawable, pixmap) == kvlc::Success);
    // Draws once with both ids while they are valid. Anything a handler remembers from this lookup
    // would be stale in the steps below.
    REQUIRE(Run(HandlePolyFillRectangle, FillRect(PixmapId, GcId, 0, 0, 8, 8)) == kvlc::Success);
    Bytes freePixmap, freeGc;
    freePixmap.u32(PixmapId);
    freeGc.u32(GcId);

    // Freed: both ids are unknown again.
    REQUIRE(Run(HandleFreeResource, freeGc) == kvlc::Success);
    CHECK(Run(HandlePolyFillRectangle, FillRect(PixmapId, GcId, 0, 0, 1, 1)) == kvlc::BadGC);
    REQUIRE(Run(HandleFreeResource, freePixmap) == kvlc::Success);
    // Now both ids are unknown, and the drawable is the one reported: it takes precedence over the
    // GC.
    CHECK(Run(HandlePolyFillRectangle, FillRect(PixmapId, GcId, 0, 0, 1, 1)) == kvlc::BadDrawable);
    CHECK(xs::ServerClient->errorValue == PixmapId);

    // Used again: a window under the pixmap's id and a GC of another colour under the GC's.
    s.CreateGC(GcId, 0xff0000);
    // The id comes back as another type of resource. A remembered pixmap would take the drawing
    // and leave the root unchanged.
    REQUIRE(Run(HandleCreateWindow, CreateWindow(PixmapId, RootId, 10, 10, 20, 20, 0, 0xffffff)) == kvlc::Success);
    Bytes map;
    map.u32(PixmapId);
    REQUIRE(Run(HandleMapWindow, map) == kvlc::Success);
    CHECK(Run(HandlePolyFillRectangle, FillRect(PixmapId, GcId, 0, 0, 4, 4)) == kvlc::Success);
    // The window sits at (10, 10) without a border, so its 4 x 4 fill covers 10 to 13 on the root.
    // (11, 11) has the new GC's red, and (15, 15) keeps the window's white background.
    CHECK(s.RootPixel(11, 11) == 0xff0000);
    CHECK(s.RootPixel(15, 15) == 0xffffff);
    // The root drawn with the same GC id between: the window is looked up again afterwards.
    CHECK(Run(HandlePolyFillRectangle, FillRect(RootId, GcId, 50, 50, 2, 2)) == kvlc::Success);
    CHECK(s.RootPixel(50, 50) == 0xff0000);
    // (6, 6) in the window is (16, 16) on the root; had the drawing still gone to the root itself,
    // that pixel would have stayed white.
    CHECK(Run(HandlePolyFillRectangle, FillRect(PixmapId, GcId, 6, 6, 1, 1)) == kvlc::Success);
    CHECK(s.RootPixel(16, 16) == 0xff0000);
}

TEST_CASE("A GC id of 0 borrows a scratch GC with default values each time") {
    DisplaySession s(32, 32);
    s.CreateGC(GcId, 0x00ff00);
    // Paints the root green with an ordinary GC first, so that a black pixel can be told from an
    // untouched one.
    CHECK(Run(HandlePolyFillRectangle, FillRect(RootId, GcId, 0, 0, 32, 32)) == kvlc::Success);
    // Repeated with a new pixel each time, so that a scratch GC that can be borrowed once but not
    // again would show.
    for (int i = 0; i < 3; ++i) {
        // The default foreground is 0: black on green.
        CHECK(Run(HandlePolyFillRectangle, FillRect(RootId, 0, i, 0, 1, 1)) == kvlc::Success);
        CHECK(s.RootPixel(i, 0) == 0);
    }
    CHECK(s.RootPixel(5, 5) == 0x00ff00);
}

TEST_CASE("Present damage: 64 boxes stay apart, the 65th collapses them into their bounds") {
    DisplaySession s(400, 100);
    s.CreateGC(GcId, 0xffffff);
    s.ClearDamage();
    // Boxes sit 6 pixels apart and alternate between y = 0 and y = 50, so neighbours in a row have
    // a gap of 10 pixels and cannot merge. The last one starts at (378, 50).
    for (int i = 0; i < 64; ++i)
        REQUIRE(Run(HandlePolyFillRectangle, FillRect(RootId, GcId, i * 6, (i % 2) * 50, 2, 2)) == 0);
    CHECK(s.PendingDamage().size() == 64);
    // The 65th box ends at (393, 93), and the first starts at (0, 0): those two corners give the
    // expected bounds.
    REQUIRE(Run(HandlePolyFillRectangle, FillRect(RootId, GcId, 390, 90, 3, 3)) == 0);
    const auto damage = s.PendingDamage();
    REQUIRE(damage.size() == 1);
    CHECK((damage[0].x1 == 0 && damage[0].y1 == 0 && damage[0].x2 == 393 && damage[0].y2 == 93));
}

// The window mode for one test (the layer's default is 1).
struct ModeScope {
    // Declare it before the DisplaySession: the session is then made and destroyed in this mode.
    // The destructor stores 1, not the earlier value, so two of these must not be nested.
    explicit ModeScope(int mode) { ::WindowMode.store(mode); }
    ~ModeScope() { ::WindowMode.store(1); }
};

// Stops the test when the id names no window. The record belongs to the server, so the pointer
// must not be used after the window is freed.
xs::WindowRecord* FindWindow(uint32_t id) {
    void* value = nullptr;
    REQUIRE(xs::FindResourceByType(&value, id, xs::ResourceTypeWindow, nullptr) == kvlc::Success);
    return static_cast<xs::WindowRecord*>(value);
}

// Reads the pixmap's memory as it stands, masking off the top byte. It assumes 32 bits per pixel
// and does not check x and y: (52, 42) is the word at byte 42 * stride + 208.
uint32_t RawPixel(xs::PixmapRecord* p, int x, int y) {
    return reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(p->pixels) + y * p->stride)[x] & 0xffffff;
}

TEST_CASE("The presenter transfers the pending damage once and keeps it when the transfer fails") {
    ModeScope mode(0);
    DisplaySession s(100, 100);
    s.CreateGC(GcId, 0xffffff);
    s.ClearDamage();
    REQUIRE(Run(HandlePolyFillRectangle, FillRect(RootId, GcId, 10, 20, 5, 6)) == 0);

    // The call still returns true when the transfer fails: the result says that a frame was tried,
    // not that it arrived. The damage stays for the next one.
    Native.blitFails = true;
    CHECK(PresentPendingDamage(false, RecordBlit));
    CHECK(s.PendingDamage().size() == 1);

    Native.blitFails = false;
    Native.blits.clear();
    CHECK(PresentPendingDamage(false, RecordBlit));
    REQUIRE(Native.blits.size() == 1);
    // The fill at (10, 20) of 5 x 6 becomes a box with exclusive ends, (10, 20) to (15, 26).
    CHECK(
        (Native.blits[0].x1 == 10 && Native.blits[0].y1 == 20 && Native.blits[0].x2 == 15 && Native.blits[0].y2 == 26));
    CHECK(s.PendingDamage().empty());
    // Nothing pending: nothing presented unless forced.
    CHECK_FALSE(PresentPendingDamage(false, RecordBlit));
    // Forcing makes the call go through and return true, but with no damage there is no box to
    // transfer, so the count stays at 1.
    CHECK(PresentPendingDamage(true, RecordBlit));
    CHECK(Native.blits.size() == 1);
    // A hidden main window is not presented; its damage waits.
    REQUIRE(Run(HandlePolyFillRectangle, FillRect(RootId, GcId, 0, 0, 1, 1)) == 0);
    // Unlike a failed transfer, a hidden window makes the call return false.
    Native.visible = false;
    CHECK_FALSE(PresentPendingDamage(false, RecordBlit));
    CHECK(s.PendingDamage().size() == 1);
}

TEST_CASE("While the main window is sized, every frame draws the root's watermark again") {
    ModeScope mode(0);
    DisplaySession s(100, 100);
    s.CreateGC(GcId, 0xffffff);
    // Counts the watermark updates since the last call and empties the list, so each call starts a
    // new count.
    const auto watermarks = [] {
        std::vector<std::string>& calls = SessionWindow().calls;
        const auto n = std::count(calls.begin(), calls.end(), std::string("updateWatermarkOverlay"));
        calls.clear();
        return n;
    };
    // The watermark is redrawn only if it is shown and the window is being sized.
    // "WatermarkShowResizing" counts as on when absent and switches the redraw off when 0.
    struct Case {
        const char* settings;
        bool sizing;
        long drawn;
    };
    for (const Case& c : {Case{R"({"WatermarkShow": 1})", true, 1}, Case{R"({"WatermarkShow": 1})", false, 0},
                          Case{"{}", true, 0}, Case{R"({"WatermarkShow": 1, "WatermarkShowResizing": 0})", true, 0}}) {
        INFO(c.settings << " sizing " << c.sizing);
        const std::string json = c.settings;
        // Replaces the whole store, so no key of the previous case remains.
        REQUIRE(SettingsStoreReplaceJson(json.c_str(), json.size()));
        MainWindowState.sizingOrPlacing = c.sizing;
        // An unforced frame needs damage, or the presenter would return before reaching the
        // watermark.
        REQUIRE(Run(HandlePolyFillRectangle, FillRect(RootId, GcId, 10, 20, 5, 6)) == 0);
        // Called for its side effect: it drops updates made before the frame under test.
        watermarks();
        CHECK(PresentPendingDamage(false, RecordBlit));
        CHECK(watermarks() == c.drawn);
    }
    // Neither the sizing flag nor the settings belong to the session, so they are put back here
    // for the following tests.
    MainWindowState.sizingOrPlacing = false;
    SettingsResetForTest();
}

TEST_CASE("Up to 64 scattered boxes wait to be presented as they are; a 65th makes them their bounding box") {
    // Each count gets a session of its own, so both sides of the limit start with empty damage.
    for (const int count : {64, 65}) {
        INFO(count << " boxes");
        DisplaySession s(320, 200);
        s.CreateGC(GcId, 0x3060c0);
        s.ClearDamage();
        // 2 x 2 boxes on a diagonal: no two share a band or touch.
        for (int i = 0; i < count; ++i)
            REQUIRE(Run(HandlePolyFillRectangle, FillRect(RootId, GcId, 4 * i, 3 * i, 2, 2)) == 0);
        const auto damage = s.PendingDamage();
        if (count == 64) {
            CHECK(damage.size() == 64);
        } else {
            REQUIRE(damage.size() == 1);
            // The last of 65 boxes has i = 64 and spans (256, 192) to (258, 194), which still fits
            // the 320 x 200 root. Together with the first at (0, 0) it sets the bounds.
            CHECK((damage[0].x1 == 0 && damage[0].y1 == 0 && damage[0].x2 == 4 * 64 + 2 && damage[0].y2 == 3 * 64 + 2));
        }
    }
}

TEST_CASE("A redirected top-level reaches the root's pixmap and present damage only when the presenter reads") {
    ModeScope mode(0);
    DisplaySession s(320, 200);
    s.CreateGC(GcId, 0x3060c0);
    REQUIRE(Run(HandleCreateWindow, CreateWindow(WindowId, RootId, 40, 30, 100, 80, 2, 0xe0e0e0)) == 0);
    Bytes map;
    map.u32(WindowId);
    REQUIRE(Run(HandleMapWindow, map) == 0);
    xs::WindowRecord* window = FindWindow(WindowId);
    // Top-level windows draw into pixmaps of their own here.
    s.ReadThroughRoot();
    xs::PixmapRecord* own = xs::Screens[0]->procs.windowPixmap(window);
    // The rest of the test is meaningful only if the window really has a pixmap of its own.
    REQUIRE(own != s.rootPixmap());
    // In this mode a top-level keeps no present damage of its own; its drawing is to appear in the
    // root's.
    CHECK(PresentDamageOf(window) == nullptr);
    s.ClearDamage();
    Native.blits.clear();

    REQUIRE(Run(HandlePolyFillRectangle, FillRect(WindowId, GcId, 10, 10, 20, 5)) == 0);
    // The fill is in the window's pixmap but not yet in the root's. RawPixel looks at the memory
    // directly, so the state before the presenter runs can be seen.
    CHECK(RawPixel(s.rootPixmap(), 52, 42) != 0x3060c0);
    CHECK(PresentPendingDamage(false, RecordBlit));
    CHECK(RawPixel(s.rootPixmap(), 52, 42) == 0x3060c0);
    REQUIRE(Native.blits.size() == 1);
    const PresentBox& b = Native.blits[0];
    // The border and position are added on the way to the root: 40 + 2 + 10 = 52 and 30 + 2 + 10 =
    // 42.
    CHECK((b.x1 == 52 && b.y1 == 42 && b.x2 == 72 && b.y2 == 47));
    CHECK(s.PendingDamage().empty());
    CHECK_FALSE(PresentPendingDamage(false, RecordBlit));
}

TEST_CASE("Outside single-window mode each top-level is presented into its own window; a lagging pixmap waits") {
    ModeScope mode(1);
    DisplaySession s(320, 200);
    s.CreateGC(GcId, 0xffffff);
    REQUIRE(Run(HandleCreateWindow, CreateWindow(WindowId, RootId, 40, 30, 100, 80, 2, 0)) == 0);
    constexpr uint32_t ChildId = WindowId + 1;
    REQUIRE(Run(HandleCreateWindow, CreateWindow(ChildId, WindowId, 5, 5, 20, 20, 0, 0)) == 0);
    xs::WindowRecord* window = FindWindow(WindowId);
    // The child shares its top-level's pixmap and record.
    REQUIRE(PresentDamageOf(window));
    CHECK(PresentDamageOf(FindWindow(ChildId)) == nullptr);
    // Only the addresses matter: they serve as distinct handles that the recorded calls can be
    // compared with.
    static int hwnd, hdc;
    window->hwnd = &hwnd;
    window->hdc = &hdc;
    Bytes map;
    map.u32(WindowId);
    REQUIRE(Run(HandleMapWindow, map) == 0);
    map = Bytes();
    map.u32(ChildId);
    REQUIRE(Run(HandleMapWindow, map) == 0);
    // Flushes what creating and mapping left behind; the records are emptied after it, so the next
    // frame shows the two fills alone.
    PresentPendingDamage(false, RecordBlit);
    Native.blits.clear();
    Native.blitDcs.clear();

    REQUIRE(Run(HandlePolyFillRectangle, FillRect(ChildId, GcId, 1, 2, 3, 4)) == 0);
    // This root damage must not show up in the frame below.
    REQUIRE(Run(HandlePolyFillRectangle, FillRect(RootId, GcId, 300, 150, 4, 4)) == 0);
    CHECK(PresentPendingDamage(false, RecordBlit));
    // Pixmap coordinates of the top-level (its border included); the root is not presented.
    REQUIRE(Native.blits.size() == 1);
    CHECK(Native.blitDcs[0] == &hdc);
    const PresentBox& b = Native.blits[0];
    // Border 2, child position 5 and the fill's own offset add up: x from 8 to 11, y from 9 to 13.
    // The top-level's place on the root plays no part, as the target is its own window.
    CHECK((b.x1 == 2 + 5 + 1 && b.y1 == 2 + 5 + 2 && b.x2 == 2 + 5 + 4 && b.y2 == 2 + 5 + 6));

    xs::PixmapRecord* own = xs::Screens[0]->procs.windowPixmap(window);
    // Moves the pixmap's recorded position away from the window's, as when the pixmap lags behind
    // a move. The presenter must then hold the window back.
    own->screenX = int16_t(own->screenX + 8);
    REQUIRE(Run(HandlePolyFillRectangle, FillRect(WindowId, GcId, 0, 0, 2, 2)) == 0);
    Native.blits.clear();
    CHECK_FALSE(PresentPendingDamage(false, RecordBlit));
    CHECK(Native.blits.empty());
    own->screenX = int16_t(own->screenX - 8);
    // With the positions equal again the same damage goes out without any new drawing, so it was
    // kept while waiting.
    CHECK(PresentPendingDamage(false, RecordBlit));
    CHECK(Native.blits.size() == 1);
    // Takes the handles out of the record before the session is torn down, as they name no real
    // window.
    window->hwnd = window->hdc = nullptr;
}

TEST_CASE("In mode 2 the root reaches the popups' owner window on the backdrop timer, not in the frames") {
    ModeScope mode(2);
    DisplaySession s(320, 200);
    s.CreateGC(GcId, 0xffffff);
    int ownerWindow = 0, ownerDc = 0;
    // Points to local variables, so the owner has to be reset before the test ends.
    DesktopOwner = DesktopOwnerRecord{&ownerWindow, &ownerDc};
    Native.blits.clear();
    Native.blitDcs.clear();
    const auto fill = [] { REQUIRE(Run(HandlePolyFillRectangle, FillRect(RootId, GcId, 30, 40, 5, 6)) == 0); };
    s.ClearDamage();
    fill();
    // Frames leave the root alone in this mode and return false; its damage waits for the backdrop
    // call.
    CHECK_FALSE(PresentPendingDamage(false, RecordBlit));
    CHECK(Native.blits.empty());
    // Drawing meant for the root's window is directed to the owner's DC.
    CHECK(GetWindowDrawDC(xs::CurrentRootWindow) == &ownerDc);
    PresentRootBackdrop(RecordBlit);
    REQUIRE(Native.blits.size() == 1);
    CHECK(Native.blitDcs[0] == &ownerDc);
    CHECK(
        (Native.blits[0].x1 == 30 && Native.blits[0].y1 == 40 && Native.blits[0].x2 == 35 && Native.blits[0].y2 == 46));
    CHECK(s.PendingDamage().empty());

    // What holds the root back: its damage waits.
    struct Case {
        const char* what;
        // Called with true to set up the obstacle and with false to remove it. The lambdas capture
        // nothing, so they convert to plain function pointers.
        void (*set)(bool on);
    };
    const Case cases[] = {
        {"tool-window style", [](bool on) { AppliedSettings.useToolWindowStyle = on; }},
        {"owner hidden", [](bool on) { Native.visible = !on; }},
        {"server-paced frames", [](bool on) { ServerPacedState = on ? 1 : 0; }},
        {"mode 1", [](bool on) { ::WindowMode.store(on ? 1 : 2); }},
        {"no owner",
         [](bool on) {
             // Nothing to undo for false, because each round of the loop and the step after it
             // assign the owner anew.
             if (on) DesktopOwner.hwnd = nullptr;
         }},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        DesktopOwner = DesktopOwnerRecord{&ownerWindow, &ownerDc};
        s.ClearDamage();
        fill();
        Native.blits.clear();
        c.set(true);
        PresentRootBackdrop(RecordBlit);
        // The obstacle is lifted before the checks, so that it cannot carry over into the next
        // case.
        c.set(false);
        CHECK(Native.blits.empty());
        CHECK(s.PendingDamage().size() == 1);
    }
    // A failed transfer keeps the damage and asks for another round.
    DesktopOwner = DesktopOwnerRecord{&ownerWindow, &ownerDc};
    Native.blitFails = true;
    // Compared as a difference, since earlier steps may have asked for refreshes too. The damage
    // used here is the box left waiting by the last case above.
    const int refreshes = Native.refreshes;
    PresentRootBackdrop(RecordBlit);
    Native.blitFails = false;
    CHECK(s.PendingDamage().size() == 1);
    CHECK(Native.refreshes > refreshes);

    // With a positive "Scaler" the root goes through the owner window's Direct2D surface: a new
    // surface takes the whole root, a ready one the damage; a failure keeps the root as damage.
    AppliedSettings.scalerKind = 1;
    Native.d2d = test::D2DDouble{};
    s.ClearDamage();
    fill();
    Native.blits.clear();
    PresentRootBackdrop(RecordBlit);
    CHECK(Native.blits.empty());
    REQUIRE(Native.d2d.requests.size() == 1);
    CHECK(Native.d2d.requests[0].hwnd == &ownerWindow);
    CHECK(Native.d2d.uploads.size() == 1);
    // The fill covered just 5 x 6 pixels, but a new surface holds nothing yet and needs the whole
    // 320 x 200 root.
    CHECK((Native.d2d.uploads[0].x1 == 0 && Native.d2d.uploads[0].x2 == 320 && Native.d2d.uploads[0].y2 == 200));
    CHECK(Native.d2d.drawings.size() == 1);
    CHECK(s.PendingDamage().empty());
    Native.d2d.uploads.clear();
    fill();
    PresentRootBackdrop(RecordBlit);
    REQUIRE(Native.d2d.uploads.size() == 1);
    // The surface is ready now, so the upload shrinks to the damaged box.
    CHECK((Native.d2d.uploads[0].x1 == 30 && Native.d2d.uploads[0].y1 == 40 && Native.d2d.uploads[0].x2 == 35));
    fill();
    Native.d2d.presentResult = D2DPresentFailed;
    PresentRootBackdrop(RecordBlit);
    // The failure turns the scaler off for good, and the whole root is marked because the window's
    // contents can no longer be relied on.
    CHECK(AppliedSettings.scalerKind == 0);
    CHECK(Covers(s.PendingDamage(), 0, 0, 320, 200));
    // Both are reset here: no scope object covers them, and the owner would otherwise keep
    // pointers to this test's locals.
    Native.d2d = test::D2DDouble{};
    DesktopOwner = DesktopOwnerRecord{};
}

TEST_CASE("Repainting all windows damages the root and its mapped children; a dirty mark covers the inside") {
    DisplaySession s(200, 100);
    REQUIRE(Run(HandleCreateWindow, CreateWindow(WindowId, RootId, 40, 30, 100, 50, 2, 0xffffff)) == 0);
    Bytes map;
    map.u32(WindowId);
    REQUIRE(Run(HandleMapWindow, map) == 0);
    s.ClearDamage();
    const int refreshes = Native.refreshes;
    RepaintAllWindows();
    CHECK(Covers(s.PendingDamage(), 0, 0, 200, 100));
    CHECK(Native.refreshes > refreshes);

    void* value = nullptr;
    REQUIRE(xs::FindResourceByType(&value, WindowId, xs::ResourceTypeWindow, nullptr) == kvlc::Success);
    auto* window = static_cast<xs::WindowRecord*>(value);
    // Starts with the flags at 0x23. Marking the window dirty clears the two lowest bits and must
    // keep 0x20.
    window->paintFlags = 0x3 | 0x20;
    MarkWindowDirty(window);
    REQUIRE(window->dirtyRegion);
    CHECK(window->paintFlags == 0x20);
    const xs::Box e = window->dirtyRegion->extents;
    // The region is in the window's own coordinates and leaves out the border of 2: 100 x 50 from
    // (0, 0).
    CHECK((e.x1 == 0 && e.y1 == 0 && e.x2 == 100 && e.y2 == 50));
}

TEST_CASE("A pixmap's DC and DIB go with its last release only") {
    DisplaySession s(64, 64);
    Bytes create;
    create.u32(PixmapId).u8(1).u16(0).u16(0).u16(16).u16(8).u8(24);
    REQUIRE(Run(HandleCreateDrawable, create) == 0);
    void* value = nullptr;
    REQUIRE(xs::FindResourceByType(&value, PixmapId, xs::ResourceTypePixmap, nullptr) == kvlc::Success);
    auto* pixmap = static_cast<xs::PixmapRecord*>(value);
    PixmapDevice* device = PixmapDeviceOf(pixmap);
    REQUIRE(device);
    static int dc, bitmap;
    device->dc = &dc;
    device->bitmap = &bitmap;
    // With this extra reference, freeing the id takes the count down without reaching zero, so the
    // DC has to survive.
    ++pixmap->refCount;  // held elsewhere too
    Bytes free;
    free.u32(PixmapId);
    REQUIRE(Run(HandleFreeDrawable, free) == 0);
    CHECK(Native.pixmapDcsReleased == 0);
    // The device record can still be read because the pixmap is alive. After the next release
    // neither pointer may be used.
    CHECK(device->dc == &dc);
    xs::ReleasePixmapOf(xs::Screens[0], pixmap);
    CHECK(Native.pixmapDcsReleased == 1);
    // Pixmaps that never had a DC release nothing.
    Bytes other;
    other.u32(PixmapId + 0x10).u8(1).u16(0).u16(0).u16(4).u16(4).u8(24);
    REQUIRE(Run(HandleCreateDrawable, other) == 0);
    free = Bytes();
    free.u32(PixmapId + 0x10);
    REQUIRE(Run(HandleFreeDrawable, free) == 0);
    // Still 1: the count is unchanged by a pixmap whose device never got a DC.
    CHECK(Native.pixmapDcsReleased == 1);
}

TEST_CASE("A layered top-level goes whole to its window, whatever its damage") {
    ModeScope mode(1);
    DisplaySession s(320, 200);
    s.CreateGC(GcId, 0xffffff);
    REQUIRE(Run(HandleCreateWindow, CreateWindow(WindowId, RootId, 40, 30, 100, 80, 0, 0)) == 0);
    xs::WindowRecord* window = FindWindow(WindowId);
    static int hwnd, hdc;
    window->hwnd = &hwnd;
    window->hdc = &hdc;
    // This bit sends the window down the layered path. It is set before mapping, so the first
    // frame already takes that path.
    window->paintFlags |= 0x40;
    Bytes map;
    map.u32(WindowId);
    REQUIRE(Run(HandleMapWindow, map) == 0);
    Native.blits.clear();
    REQUIRE(Run(HandlePolyFillRectangle, FillRect(WindowId, GcId, 1, 1, 2, 2)) == 0);
    CHECK(PresentPendingDamage(false, RecordBlit));
    // One whole-window transfer, although creating, mapping and a 2 x 2 fill each contributed
    // damage. No box goes through the ordinary blit.
    CHECK(Native.layered == std::vector<void*>{&hwnd});
    CHECK(Native.blits.empty());
    // A failed transfer keeps the damage for the next frame.
    Native.blitFails = true;
    REQUIRE(Run(HandlePolyFillRectangle, FillRect(WindowId, GcId, 1, 1, 2, 2)) == 0);
    CHECK(PresentPendingDamage(false, RecordBlit));
    Native.blitFails = false;
    CHECK(PresentPendingDamage(false, RecordBlit));
    // One good transfer, one failed and its repeat: the double records failed attempts as well.
    CHECK(Native.layered.size() == 3);
    CHECK_FALSE(PresentPendingDamage(false, RecordBlit));
    window->hwnd = window->hdc = nullptr;
}

TEST_CASE("A window's visible region: clipped by redirected ancestors, in its native window's coordinates") {
    ModeScope mode(0);
    DisplaySession s(320, 200);
    // Top-level A with child C; top-level B above A covers part of C.
    constexpr uint32_t A = WindowId, C = WindowId + 1, B = WindowId + 2;
    // On the root A spans (10, 10) to (210, 160), C starts at 10 + 20 = 30 both ways, and B spans
    // (80, 60) to (280, 180).
    REQUIRE(Run(HandleCreateWindow, CreateWindow(A, RootId, 10, 10, 200, 150, 0, 0)) == 0);
    REQUIRE(Run(HandleCreateWindow, CreateWindow(C, A, 20, 20, 100, 80, 0, 0)) == 0);
    REQUIRE(Run(HandleCreateWindow, CreateWindow(B, RootId, 80, 60, 200, 120, 0, 0)) == 0);
    for (uint32_t id : {A, C, B}) {
        Bytes map;
        map.u32(id);
        REQUIRE(Run(HandleMapWindow, map) == 0);
    }
    struct Probe {
        int x, y;
        bool in;
    };
    // Asks for C's region anew each time, so the same window can be probed again after the root
    // origin changes. The region must be initialised before the call and released afterwards.
    auto check = [&](const std::vector<Probe>& probes) {
        xs::Region region;
        xs::RegionInitEmpty(&region);
        REQUIRE(WindowVisibleRegion(FindWindow(C), &region));
        for (const Probe& p : probes) {
            INFO(p.x << ", " << p.y);
            CHECK(bool(pixman_region_contains_point(&region, p.x, p.y, nullptr)) == p.in);
        }
        xs::RegionUninit(&region);
    };
    // C covers (30, 30)-(130, 110) on the root; B starts at (80, 60).
    check({{30, 30, true}, {129, 59, true}, {79, 109, true}, {80, 60, false}, {129, 109, false}, {29, 30, false}});
    // A scrolled root moves it by minus the root's origin.
    const RootOriginRecord saved = rootOrigin;
    // With the origin at (10, 5), C's corner (30, 30) moves to (20, 25) and B's corner (80, 60) to
    // (70, 55).
    rootOrigin.x = 10;
    rootOrigin.y = 5;
    check({{20, 25, true}, {19, 25, false}, {70, 55, false}});
    // The origin is global and ModeScope does not cover it.
    rootOrigin = saved;
}

TEST_CASE("Display control keeps a shared session's placement; a reset hides the virtual root") {
    ModeScope mode(0);
    DisplaySession s(64, 64);
    // A display control body is 3 bytes: a one-byte subcommand and a 16-bit value.
    auto control = [](int sub, int value) {
        Bytes m;
        m.u8(sub).u16(value);
        return Run(HandleDisplayControl, m);
    };
    AppliedSettings.saveState = 1;
    // In full screen the placement must not be remembered; the same message is sent again below
    // with full screen off and is then counted.
    MainWindowState.fullScreenOn = true;
    CHECK(control(10, 1) == 0);
    CHECK(Native.placementsRemembered == 0);
    MainWindowState.fullScreenOn = false;
    CHECK(control(10, 1) == 0);
    CHECK(Native.placementsRemembered == 1);
    // Resumed: the shared session's user gets the placement back, not the stored geometry.
    MainWindowState.sharingState = 1;
    CHECK(control(7, 1) == 0);
    // The pair of messages restores the placement once. The empty list of resumes shows that the
    // other way back was not taken.
    CHECK(control(7, 0) == 0);
    CHECK(Native.placementsRestored == 1);
    CHECK(Native.resumes.empty());
    // Both records return to their defaults before the reset is tried, so saved state and sharing
    // do not affect it.
    MainWindowState = MainWindowStateRecord();
    AppliedSettings = AppliedSettingsRecord();

    // The reset needs no body: an empty one succeeds. In mode 0 no virtual root is hidden; in mode
    // 1 it is.
    CHECK(Run(HandleServerReset, Bytes()) == 0);
    CHECK(Native.virtualRootHides == 0);
    ::WindowMode.store(1);
    CHECK(Run(HandleServerReset, Bytes()) == 0);
    CHECK(Native.virtualRootHides == 1);
}

namespace {

// The scaler kind for one test (0 afterwards, as the fixture's layer starts).
struct ScalerScope {
    explicit ScalerScope(int kind) { AppliedSettings.scalerKind = kind; }
    // Also resets the display scale, root origin and pointer marker, which the view test changes
    // without restoring them itself.
    ~ScalerScope() {
        AppliedSettings.scalerKind = 0;
        DisplayScale = DisplayScaleRecord();
        rootOrigin = RootOriginRecord();
        D2DPointerMarker = PointerMarkerPosition();
    }
};

// Global because the sink is a plain function pointer and has nowhere to keep state.
std::string Logged;
// Appends by length, so the text need not end in a zero.
void CaptureLog(const char* text, int64_t length) { Logged.append(text, size_t(length)); }
struct LogCapture {
    LogSinkFn previous;
    // Exchanging the sink yields the earlier one in the same step, for the destructor to put back.
    // The text is emptied so that each case sees its own lines alone.
    LogCapture() : previous(LogSink.exchange(CaptureLog)) { Logged.clear(); }
    ~LogCapture() { LogSink.store(previous); }
};

bool SameBox(const PresentBox& b, int x1, int y1, int x2, int y2) {
    return b.x1 == x1 && b.y1 == y1 && b.x2 == x2 && b.y2 == y2;
}

}  // namespace

TEST_CASE("Direct2D: a new surface is uploaded whole, later frames upload their damage, one drawing a frame") {
    ModeScope mode(0);
    ScalerScope kind(1);
    DisplaySession s(100, 80);
    s.CreateGC(GcId, 0xffffff);
    s.ClearDamage();
    // The client area equals the root, so neither scaling nor white space comes into play.
    Native.d2d.clientWidth = 100;
    Native.d2d.clientHeight = 80;
    REQUIRE(Run(HandlePolyFillRectangle, FillRect(RootId, GcId, 10, 20, 5, 6)) == 0);
    CHECK(PresentPendingDamage(false, RecordBlit));
    CHECK(Native.blits.empty());
    REQUIRE(Native.d2d.uploads.size() == 1);
    // The damage was 5 x 6 pixels, yet a new surface needs the whole root.
    CHECK(SameBox(Native.d2d.uploads[0], 0, 0, 100, 80));
    REQUIRE(Native.d2d.requests.size() == 1);
    // A reference into the recorded list; it is not used after the next frame, which may add a
    // request and move the elements.
    const D2DSurfaceRequest& r = Native.d2d.requests[0];
    CHECK((r.hwnd == s.root()->hwnd && r.width == 100 && r.height == 80 && r.stretch && !r.premultiplied));
    REQUIRE(Native.d2d.drawings.size() == 1);
    CHECK(s.PendingDamage().empty());

    Native.d2d.uploads.clear();
    REQUIRE(Run(HandlePolyFillRectangle, FillRect(RootId, GcId, 30, 40, 2, 3)) == 0);
    CHECK(PresentPendingDamage(false, RecordBlit));
    REQUIRE(Native.d2d.uploads.size() == 1);
    CHECK(SameBox(Native.d2d.uploads[0], 30, 40, 32, 43));
    // This list was not cleared, so it holds one drawing for each of the two frames.
    CHECK(Native.d2d.drawings.size() == 2);
    CHECK(Native.blits.empty());
    CHECK(s.PendingDamage().empty());
}

TEST_CASE("Direct2D failures fall back to GDI with their log line and present the whole window") {
    const struct {
        int result;
        const char* line;
    } cases[] = {
        {D2DFailed, "Direct2D not available. Falling back to GDI.\n"},
        {D2DTopmostRefused,
         "Windows does not support Direct2D on Full Screen Always On Top windows. Falling back to GDI.\n"},
    };
    for (const auto& c : cases) {
        INFO(c.line);
        ModeScope mode(0);
        ScalerScope kind(1);
        // Made before the session, so the comparison below also fails if anything else is logged
        // while the session starts or draws.
        LogCapture log;
        DisplaySession s(100, 80);
        s.CreateGC(GcId, 0xffffff);
        s.ClearDamage();
        Native.d2d.prepareResult = c.result;
        REQUIRE(Run(HandlePolyFillRectangle, FillRect(RootId, GcId, 10, 20, 5, 6)) == 0);
        CHECK(PresentPendingDamage(false, RecordBlit));
        CHECK(AppliedSettings.scalerKind == 0);
        CHECK(Logged == c.line);
        // The fallback happens within the same frame: GDI transfers the whole window at once,
        // because the failed surface may have left any part of it unpainted.
        REQUIRE(Native.blits.size() == 1);
        CHECK(SameBox(Native.blits[0], 0, 0, 100, 80));
        CHECK((Native.d2d.uploads.empty() && Native.d2d.drawings.empty()));
        CHECK(s.PendingDamage().empty());
        // GDI from now on: no Direct2D call until the kind is set again.
        REQUIRE(Run(HandlePolyFillRectangle, FillRect(RootId, GcId, 1, 2, 3, 4)) == 0);
        CHECK(PresentPendingDamage(false, RecordBlit));
        // No further request: the cleared scaler kind keeps the second frame off Direct2D, and GDI
        // transfers just the new box.
        CHECK(Native.d2d.requests.size() == 1);
        REQUIRE(Native.blits.size() == 2);
        CHECK(SameBox(Native.blits[1], 1, 2, 4, 6));
    }
}

TEST_CASE("Direct2D: a lost target keeps Direct2D and is redrawn whole; another present failure leaves it") {
    ModeScope mode(0);
    ScalerScope kind(1);
    DisplaySession s(100, 80);
    s.CreateGC(GcId, 0xffffff);
    // Makes the surface and uses up the initial damage, so that the loss below hits a surface
    // already in use.
    CHECK(PresentPendingDamage(false, RecordBlit));
    Native.d2d.uploads.clear();

    Native.d2d.presentResult = D2DTargetLost;
    const int refreshes = Native.refreshes;
    REQUIRE(Run(HandlePolyFillRectangle, FillRect(RootId, GcId, 10, 10, 4, 4)) == 0);
    CHECK(PresentPendingDamage(false, RecordBlit));
    // Losing the target is something the presenter can recover from, so the kind stays. The whole
    // window becomes damage and a refresh is requested to redraw it.
    CHECK(AppliedSettings.scalerKind == 1);
    CHECK(Covers(s.PendingDamage(), 0, 0, 100, 80));
    CHECK(Native.refreshes > refreshes);
    // The next frame makes the bitmaps again and uploads the window whole.
    Native.d2d.uploads.clear();
    // No new drawing is needed: the damage kept from the lost frame drives this one. The test
    // counts on the lost result applying to a single present.
    CHECK(PresentPendingDamage(false, RecordBlit));
    REQUIRE(Native.d2d.uploads.size() == 1);
    CHECK(SameBox(Native.d2d.uploads[0], 0, 0, 100, 80));
    CHECK(s.PendingDamage().empty());
    CHECK(Native.blits.empty());

    Native.d2d.presentResult = D2DPresentFailed;
    REQUIRE(Run(HandlePolyFillRectangle, FillRect(RootId, GcId, 10, 10, 4, 4)) == 0);
    // Here the kind drops to 0 but the frame is not repeated at once. The whole window is kept as
    // damage, and the next call transfers it through GDI.
    CHECK(PresentPendingDamage(false, RecordBlit));
    CHECK(AppliedSettings.scalerKind == 0);
    CHECK(Covers(s.PendingDamage(), 0, 0, 100, 80));
    CHECK(PresentPendingDamage(false, RecordBlit));
    REQUIRE(Native.blits.size() == 1);
    CHECK(SameBox(Native.blits[0], 0, 0, 100, 80));
}

TEST_CASE("Only pixmaps of 8 and 32 bits per pixel are presented through Direct2D") {
    const struct {
        int depth, bitsPerPixel;
        bool direct2d;
    } cases[] = {{8, 8, true}, {16, 16, false}, {24, 32, true}};
    for (const auto& c : cases) {
        INFO("depth " << c.depth);
        ModeScope mode(0);
        ScalerScope kind(1);
        // The last argument keeps the fixture from making its own root, so the body below can
        // create one at the depth under test.
        DisplaySession s(64, 32, false);
        Bytes root;
        root.u32(RootId).u8(0).u16(0).u16(0).u16(64).u16(32).u8(uint8_t(c.depth));
        REQUIRE(Run(HandleCreateDrawable, root) == kvlc::Success);
        REQUIRE(s.rootPixmap()->drawable.bitsPerPixel == c.bitsPerPixel);
        CHECK(PresentPendingDamage(false, RecordBlit));
        // Comparing with != demands exactly one road: uploads if Direct2D applies, blits if it
        // does not.
        CHECK(Native.d2d.uploads.empty() != c.direct2d);
        CHECK(Native.blits.empty() == c.direct2d);
        if (c.direct2d) CHECK(Native.d2d.uploadDepths[0] == c.bitsPerPixel);
        // An unsuitable pixmap takes GDI without counting as a failure, so the kind stays set.
        CHECK(AppliedSettings.scalerKind == 1);
    }
}

TEST_CASE("Direct2D draws the root's scrolled and scaled view, white beside a small root, and the marker") {
    const struct {
        const char* name;
        int clientWidth, clientHeight, originX, originY;
        bool scaled;
        int kind, markerX, markerY;
        // Left, top, right and bottom, not sizes. In the scrolled case an origin of (20, 10) and a
        // 50 x 40 client give the source {20, 10, 70, 50}.
        float source[4], destination[4];
        int interpolation;
        // Set when the view leaves part of the client uncovered, as with a 120 x 90 client over a
        // 100 x 80 root. In the marker case 20 + 80 and 10 + 70 end exactly at the root's edges,
        // so no white is needed.
        bool white;
        // The marker is given in root coordinates and drawn in the client's: (30, 25) less the
        // origin (20, 10) is (10, 15). -1 means no marker and passes through unchanged.
        int drawnMarkerX, drawnMarkerY;
    } cases[] = {
        {"client larger than the root",
         120,
         90,
         0,
         0,
         false,
         1,
         -1,
         -1,
         {0, 0, 100, 80},
         {0, 0, 100, 80},
         1,
         true,
         -1,
         -1},
        {"scrolled", 50, 40, 20, 10, false, 3, -1, -1, {20, 10, 70, 50}, {0, 0, 50, 40}, 1, false, -1, -1},
        {"scaled to half", 50, 40, 0, 0, true, 2, -1, -1, {0, 0, 100, 80}, {0, 0, 50, 40}, 2, false, -1, -1},
        {"marker", 80, 70, 20, 10, false, 1, 30, 25, {20, 10, 100, 80}, {0, 0, 80, 70}, 1, false, 10, 15},
    };
    for (const auto& c : cases) {
        INFO(c.name);
        ModeScope mode(0);
        ScalerScope kind(c.kind);
        DisplaySession s(100, 80);
        Native.d2d.clientWidth = c.clientWidth;
        Native.d2d.clientHeight = c.clientHeight;
        rootOrigin.x = int16_t(c.originX);
        rootOrigin.y = int16_t(c.originY);
        // A 50 x 40 client over a 100 x 80 root gives a factor of one half, so the whole root is
        // the source.
        if (c.scaled) UpdateDisplayScale(1, true, c.clientWidth, c.clientHeight, 100, 80);
        D2DPointerMarker = PointerMarkerPosition{c.markerX, c.markerY};
        CHECK(PresentPendingDamage(false, RecordBlit));
        REQUIRE(Native.d2d.drawings.size() == 1);
        const D2DDrawing& d = Native.d2d.drawings[0];
        CHECK(d.rectangles);
        for (int i = 0; i < 4; ++i) {
            CHECK(d.source[i] == Approx(c.source[i]));
            CHECK(d.destination[i] == Approx(c.destination[i]));
        }
        CHECK(d.interpolation == c.interpolation);
        CHECK(d.clearWhite == c.white);
        CHECK((d.markerX == c.drawnMarkerX && d.markerY == c.drawnMarkerY));
    }
}

TEST_CASE("A new display scale presents the whole root again") {
    ModeScope mode(0);
    DisplaySession s(100, 80);
    // Scaling is switched on and then off again, since both changes alter every pixel of the
    // window.
    for (const bool scaled : {true, false}) {
        INFO("scaled " << scaled);
        s.ClearDamage();
        UpdateDisplayScale(1, scaled, 50, 40, 100, 80);
        // Checks both rounds in one line: 50 / 100 is 0.5 when scaled, and the factor must be
        // something else when not.
        CHECK((DisplayScale.scaleX == 0.5) == scaled);
        const std::vector<xs::Box> damage = s.PendingDamage();
        REQUIRE(damage.size() == 1);
        CHECK((damage[0].x1 == 0 && damage[0].y1 == 0 && damage[0].x2 == 100 && damage[0].y2 == 80));
    }
    // Turns scaling off by hand, as this test has no ScalerScope to reset the global scale.
    UpdateDisplayScale(0, false, 0, 0, 100, 80);
}

TEST_CASE("UpdateScalerKind follows \"Scaler\" and the scaling mode") {
    const struct {
        // With a Scaler of -1 the scaling mode decides: kind 3 in mode 1, none in mode 0. A Scaler
        // of 0 gives 0 in both modes, 2 is taken over in mode 1, and 4 in mode 0 comes out as 1.
        int scalingMode, scaler, kind;
    } cases[] = {{1, -1, 3}, {1, 2, 2}, {1, 0, 0}, {0, -1, 0}, {0, 0, 0}, {0, 4, 1}, {2, 1, 1}};
    // Saves the whole record, because UpdateScalerKind writes its result into the same one that
    // holds the inputs.
    const AppliedSettingsRecord saved = AppliedSettings;
    for (const auto& c : cases) {
        INFO("scaling mode " << c.scalingMode << ", Scaler " << c.scaler);
        AppliedSettings.scalingMode = c.scalingMode;
        AppliedSettings.scaler = c.scaler;
        UpdateScalerKind();
        CHECK(AppliedSettings.scalerKind == c.kind);
    }
    AppliedSettings = saved;
}
