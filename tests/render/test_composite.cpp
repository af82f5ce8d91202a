// Window redirection on a core screen with the picture, damage and composite layers installed as
// the display layer's screen set-up installs them.
#include "render/Composite.h"
#include "render/Damage.h"
#include "render/PictureLayer.h"

#include "Bytes.h"
#include "CoreFixture.h"
#include "DrawingScene.h"
#include "WindowScene.h"

#include "foundation/util/AppliedSettings.h"
#include "xserver/GC.h"
#include "xserver/Pixmap.h"
#include "xserver/Privates.h"

#include <catch2/catch.hpp>

#include <malloc.h>

#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVLC_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KVLC_TEST_ASAN 1
#endif
#ifdef KVLC_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace kvlc::display {
// Counts the refresh requests made while windows are drawn, in place of doing a refresh. The
// counter lasts for the whole process, so a test sets it to zero before relying on it.
int Refreshes = 0;
void ScheduleRefresh() { ++Refreshes; }
}  // namespace kvlc::display

using namespace kvlc::render;
using namespace kvlc::xserver;
using kvlc::xserver::test::CoreScreen;
using kvlc::xserver::test::RootId;

namespace {

// The picture layers go in first, and composite is not set up at all if they fail.
bool Layers(ScreenRecord* screen) { return InstallPictureLayers(screen) && InitCompositeScreen(screen); }

// Settings the layer reads, set for one test and put back after it.
struct SettingsGuard {
    // These initialisers run before the constructor's body, so they hold the values from before
    // the test changed them.
    int32_t limit = AppliedSettings.limitWindowExposures, composite = AppliedSettings.composite,
            overlay = AppliedSettings.overlaySupport, mode = WindowMode;
    SettingsGuard(int32_t limitExposures, int32_t compositeOn) {
        WindowMode = 0;
        AppliedSettings.limitWindowExposures = limitExposures;
        AppliedSettings.composite = compositeOn;
        AppliedSettings.overlaySupport = 0;
    }
    ~SettingsGuard() {
        AppliedSettings.limitWindowExposures = limit;
        AppliedSettings.composite = composite;
        AppliedSettings.overlaySupport = overlay;
        WindowMode = mode;
    }
};

uint8_t Send(const Bytes& b) { return HandleComposite(b.bytes.data(), uint32_t(b.bytes.size())); }
// Mode 0 asks for automatic redirection and mode 1 for manual.
uint8_t Redirect(ResourceId id, int mode) { return Send(Bytes().u8(1).u32(id).u8(mode)); }
uint8_t Unredirect(ResourceId id, int mode) { return Send(Bytes().u8(3).u32(id).u8(mode)); }

// A window without a composite private counts as having no records, so callers need not tell the
// two apart.
int RecordCount(WindowRecord* w) {
    CompositeWindowPrivate* cw = CompositePrivateOf(w);
    int n = 0;
    for (RedirectRecord* r = cw ? cw->records : nullptr; r; r = r->next) ++n;
    return n;
}

// The tests use this as the number of pixmaps alive: they compare it before and after an operation
// rather than with a fixed number.
int LivePixmaps() { return GetPrivateTypeRecord(PrivatePixmap).created; }

int ResourceCount() {
    int n = 0;
    for (int i = 0; i < MaxClients; ++i)
        if (const ClientResourceTable* t = GetClientResourceTable(i)) n += t->elementCount;
    return n;
}

size_t HeapInUse() {
#ifdef KVLC_TEST_ASAN
    // Under the sanitizer malloc is replaced, so the C library's own statistics would not show
    // these allocations.
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

struct Scene {
    explicit Scene(int32_t limitExposures = 0, int32_t compositeOn = 1) : settings(limitExposures, compositeOn) {}
    // Declared before the screen on purpose: members are built in this order and destroyed in
    // reverse, so the settings are in force while the screen is set up and are put back only after
    // it is gone.
    SettingsGuard settings;
    CoreScreen core{320, 200, Layers};
    GCRecord* gc24 = core.NewGC(24, 0, {});

    // The window is also added as a resource, because the messages name windows by id. Depth 8
    // selects the 8-bit visual and any other value the 24-bit one.
    WindowRecord* window(ResourceId id, WindowRecord* parent, int x, int y, int w, int h, bool map = true,
                         int depth = 24, int borderWidth = 0) {
        int error = 0;
        WindowRecord* win = CreateXWindow(id, parent, x, y, w, h, borderWidth, 1,
                                          depth == 8 ? core.visual8() : core.visual24(), &error);
        REQUIRE(win);
        REQUIRE(AddResource(id, ResourceTypeWindow, win));
        if (map) MapWindow(win);
        return win;
    }
    // Coordinates are relative to the window. The default GC has depth 24, so a window of another
    // depth needs a GC of its own.
    void fill(WindowRecord* w, uint32_t pixel, int x, int y, int width, int height, GCRecord* gc = nullptr) {
        if (!gc) gc = gc24;
        GCValue fg{pixel};
        ChangeGCValues(gc, GCForeground, &fg);
        // Has to follow the foreground change and precede the draw: validation brings the GC up to
        // date with its new values and with the drawable the window has now.
        ValidateGCIfNeeded(&w->drawable, gc);
        const XRectangle r{int16_t(x), int16_t(y), uint16_t(width), uint16_t(height)};
        gc->ops->polyFillRectangle(&w->drawable, gc, 1, &r);
    }
    // What the presenter does before it shows the root.
    void present() {
        WindowRecord* root = core.root();
        // Redirected contents reach their parents here, so a test that reads the screen without
        // this call sees it as it was before the drawing.
        core.screen()->procs.prepareSource(&root->drawable, 0, 0, root->drawable.width, root->drawable.height, 1);
    }
    std::vector<uint32_t> screenPixels() {
        std::vector<uint32_t> out;
        // Row by row, so pixel (x, y) is at index y * 320 + x.
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 320; ++x) out.push_back(core.Pixel(&core.root()->drawable, x, y));
        return out;
    }
    PixmapRecord* pixmapOf(WindowRecord* w) { return core.screen()->procs.windowPixmap(w); }
};

// The core's side of a window scene: windows under the root, read as the presenter reads them.
class CoreWindowScene : public WindowScene {
public:
    int Window(int parent, int x, int y, int width, int height, int borderWidth, uint32_t borderPixel) override {
        int error = 0;
        // The root already holds index 0, so the first window made is number 1 with id 0x2001. The
        // returned index is the handle the other calls take.
        const ResourceId id = 0x2000 + ResourceId(windows_.size());
        WindowRecord* w = CreateXWindow(id, windows_[size_t(parent)], x, y, width, height, borderWidth, 1,
                                        s_.core.visual24(), &error);
        REQUIRE(w);
        REQUIRE(AddResource(id, ResourceTypeWindow, w));
        // Mask 0x8 is the border pixel, set before mapping so that the border first appears in its
        // final colour.
        REQUIRE(ChangeWindowAttributes(w, 0x8, &borderPixel, ServerClient) == Success);
        MapWindow(w);
        windows_.push_back(w);
        return int(windows_.size()) - 1;
    }
    // The leading colons reach the helper function, which this member's name would otherwise hide.
    void Redirect(int window) override { REQUIRE(::Redirect(windows_[size_t(window)]->drawable.id, 0) == Success); }
    void Fill(int window, uint32_t pixel, int x, int y, int width, int height) override {
        s_.fill(windows_[size_t(window)], pixel, x, y, width, height);
    }
    std::vector<uint32_t> Read() override {
        s_.present();
        return s_.screenPixels();
    }
    Scene& scene() { return s_; }

private:
    // Must stay ahead of the window list, whose initialiser takes the root from it.
    Scene s_;
    std::vector<WindowRecord*> windows_{s_.core.root()};
};

// Two overlapping top-levels, one with a border, the other with a child, drawn in order.
void DrawScene(WindowScene& s, bool redirect) {
    // Handle 0 is the root. The first window's interior starts at (12, 12), inside its border of
    // 2, and the second covers (60, 40) to (210, 140), so they overlap with the second on top.
    const int a = s.Window(0, 10, 10, 120, 90, 2, 0x808080);
    const int b = s.Window(0, 60, 40, 150, 100, 0, 0);
    const int child = s.Window(b, 20, 20, 40, 30, 0, 0);
    // Only the top-levels are redirected, once the whole tree exists and before anything is
    // filled, so all the drawing below goes through the redirected path.
    if (redirect) {
        s.Redirect(a);
        s.Redirect(b);
    }
    s.Fill(0, 0x203040, 0, 0, 320, 200);
    s.Fill(a, 0xff0000, 0, 0, 120, 90);
    // Wider than the window on purpose: from column 30 only 90 of the 200 columns fit in its 120,
    // so the rest must be clipped. The last fill does the same in the child, where 30 by 20 pixels
    // remain.
    s.Fill(a, 0x00ff00, 30, 30, 200, 10);
    s.Fill(b, 0x0000ff, 5, 5, 140, 90);
    s.Fill(child, 0xffff00, 0, 0, 40, 30);
    s.Fill(child, 0x00ffff, 10, 10, 100, 100);
}

}  // namespace

TEST_CASE("Message 121: sub-ops, lookups and record rules", "[render][composite]") {
    Scene s;
    WindowRecord* top = s.window(0x2000, s.core.root(), 10, 10, 50, 40);
    ResourceId pixmapId;
    s.core.NewPixmap(8, 8, 24, &pixmapId);

    struct Case {
        const char* what;
        Bytes body;
        uint8_t expected;
    };
    // Sent before any redirection succeeds, which the last case needs: it expects BadValue because
    // the window has no record yet.
    const Case cases[] = {
        {"root", Bytes().u8(1).u32(RootId).u8(0), BadMatch},
        {"pixmap id", Bytes().u8(1).u32(pixmapId).u8(0), BadWindow},
        {"unknown id", Bytes().u8(3).u32(0x7777).u8(0), BadWindow},
        {"sub-op 2", Bytes().u8(2).u32(0x2000).u8(0), BadImplementation},
        {"sub-op 9", Bytes().u8(9), BadImplementation},
        {"empty", Bytes(), BadLength},
        {"short redirect", Bytes().u8(1).u32(0x2000), BadLength},
        {"short name", Bytes().u8(0).u32(0x2000).u16(0), BadLength},
        {"name of a pixmap id", Bytes().u8(0).u32(pixmapId).u32(0x3000), BadWindow},
        {"unredirect, never redirected", Bytes().u8(3).u32(0x2000).u8(0), BadValue},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        CHECK(Send(c.body) == c.expected);
    }

    // Automatic redirections add a record each; one manual one; a second manual is refused.
    CHECK(Redirect(0x2000, 0) == Success);
    CHECK(Redirect(0x2000, 0) == Success);
    CHECK(RecordCount(top) == 2);
    // The reported mode is one above the mode in the message: 1 for automatic, 2 for manual and 0
    // for none.
    CHECK(RedirectModeOf(top) == 1);
    CHECK(Redirect(0x2000, 1) == Success);
    // One manual record outweighs the two automatic ones.
    CHECK(RedirectModeOf(top) == 2);
    CHECK(Redirect(0x2000, 1) == BadAccess);
    // The refused request left no record behind.
    CHECK(RecordCount(top) == 3);
    // A mode with no record of its own.
    CHECK(Unredirect(0x2000, 5) == BadValue);
    CHECK(Unredirect(0x2000, 1) == Success);
    // With the manual record gone the two automatic ones decide again, and each needs an
    // unredirect of its own before the window returns to the root's pixmap.
    CHECK(RedirectModeOf(top) == 1);
    CHECK(Unredirect(0x2000, 0) == Success);
    CHECK(Unredirect(0x2000, 0) == Success);
    CHECK(CompositePrivateOf(top) == nullptr);
    CHECK(RedirectModeOf(top) == 0);
    CHECK(s.pixmapOf(top) == s.pixmapOf(s.core.root()));
}

TEST_CASE("Naming a window's pixmap", "[render][composite]") {
    Scene s;
    WindowRecord* top = s.window(0x2000, s.core.root(), 10, 10, 50, 40);
    // Not redirected: the pixmap it draws into, the screen's, with one more reference.
    PixmapRecord* shared = s.pixmapOf(top);
    // Read before naming, so that the checks do not depend on how many references the screen
    // itself holds.
    const int refs = shared->refCount;
    REQUIRE(Send(Bytes().u8(0).u32(0x2000).u32(0x3000)) == Success);
    void* named = nullptr;
    REQUIRE(FindResourceByType(&named, 0x3000, ResourceTypePixmap, nullptr) == Success);
    CHECK(named == shared);
    CHECK(shared->refCount == refs + 1);
    // Removing the name gives back just the reference it took.
    RemoveResource(0x3000, 0);
    CHECK(shared->refCount == refs);
    // A name in use is refused: freeing one of two resources of an id would free both.
    CHECK(Send(Bytes().u8(0).u32(0x2000).u32(RootId)) == BadIDChoice);
    CHECK(shared->refCount == refs);

    // Redirected: its own pixmap, which outlives the redirection while named.
    REQUIRE(Redirect(0x2000, 1) == Success);
    PixmapRecord* own = s.pixmapOf(top);
    CHECK(own != shared);
    CHECK(own->drawable.width == 50);
    REQUIRE(Send(Bytes().u8(0).u32(0x2000).u32(0x3001)) == Success);
    // Counted while both the window and the name hold the pixmap. Unredirecting must leave the
    // count alone, and removing the name must then lower it by one.
    const int live = LivePixmaps();
    REQUIRE(Unredirect(0x2000, 1) == Success);
    CHECK(LivePixmaps() == live);
    RemoveResource(0x3001, 0);
    CHECK(LivePixmaps() == live - 1);
}

TEST_CASE("Pixmaps follow realisation and the last record", "[render][composite]") {
    Scene s;
    const int base = LivePixmaps();
    // Created unmapped, with a border of 3, so that the record can be checked before there is a
    // pixmap. Once mapped the pixmap measures 60 + 2 * 3 = 66 by 50 + 2 * 3 = 56.
    WindowRecord* w = s.window(0x2000, s.core.root(), 30, 20, 60, 50, false, 24, 3);
    REQUIRE(Redirect(0x2000, 0) == Success);
    REQUIRE(CompositePrivateOf(w));
    CHECK(RecordCount(w) == 1);
    // The record alone does not redirect: the pixmap comes when the window is realised and goes
    // when it is unmapped, while the record stays for the next map.
    CHECK_FALSE(IsRedirected(w));
    CHECK(LivePixmaps() == base);

    MapWindow(w);
    REQUIRE(IsRedirected(w));
    PixmapRecord* own = s.pixmapOf(w);
    CHECK(LivePixmaps() == base + 1);
    // The border is inside the pixmap; its origin is the outer corner.
    CHECK(own->drawable.width == 66);
    CHECK(own->drawable.height == 56);
    CHECK(own->screenX == 30);
    CHECK(own->screenY == 20);
    CHECK(own->usageHint == 2);

    UnmapWindow(w, false);
    CHECK_FALSE(IsRedirected(w));
    CHECK(LivePixmaps() == base);
    CHECK(s.pixmapOf(w) == s.pixmapOf(s.core.root()));

    // The last record freed: back into the parent, contents copied back.
    MapWindow(w);
    s.fill(w, 0x123456, 0, 0, 60, 50);
    // The interior starts at (33, 23), so this point is (7, 7) in the window. The fill went into
    // the window's own pixmap and nothing has presented it yet.
    CHECK(s.core.Pixel(&s.core.root()->drawable, 40, 30) != 0x123456);
    REQUIRE(Unredirect(0x2000, 0) == Success);
    CHECK(LivePixmaps() == base);
    // No present came in between, so the unredirect itself must have copied the contents.
    CHECK(s.core.Pixel(&s.core.root()->drawable, 40, 30) == 0x123456);
    RemoveResource(0x2000, 0);
    CHECK(LivePixmaps() == base);
}

TEST_CASE("Redirected drawing reaches the screen as unredirected drawing does, and as on Xvfb",
          "[render][composite][reference]") {
    std::vector<uint32_t> direct, redirected;
    {
        // Each scene lives in its own block, so its screen and window ids are gone before the next
        // one uses the same ids.
        CoreWindowScene s;
        DrawScene(s, false);
        direct = s.Read();
    }
    {
        CoreWindowScene s;
        kvlc::display::Refreshes = 0;
        DrawScene(s, true);
        CHECK(kvlc::display::Refreshes > 0);
        // Before the presenter reads the root nothing of the windows is on the screen.
        CHECK(s.scene().core.Pixel(&s.scene().core.root()->drawable, 100, 80) != 0x0000ff);
        redirected = s.Read();
        // Reading presents the root, which must also clear the mark that something below it is
        // damaged.
        CHECK((s.scene().core.root()->state & CompositeState::DescendantsDamaged) == 0);
    }
    CHECK(redirected == direct);

    // Placed after the comparison of the two core images, which therefore does not need the
    // reference server.
    REFERENCE_OR_SKIP();
    std::string error;
    REQUIRE(kvlc::xserver::test::NewXvfbScene(&error));  // makes sure an X server runs
    std::unique_ptr<WindowScene> reference = NewXvfbWindowScene(&error);
    INFO(error);
    REQUIRE(reference);
    DrawScene(*reference, true);
    std::string message;
    // Runs before the INFO below, which records the message as it stands when that line is
    // reached.
    const bool same = kvlc::xserver::test::SameImages("composite-redirected", redirected, reference->Read(),
                                                      WindowScene::Width, WindowScene::Height, 24, &message);
    INFO(message);
    CHECK(same);
}

TEST_CASE("Implicit redirection: top-levels, depths and backing store", "[render][composite]") {
    SECTION("top-level rule") {
        // Limiting exposures with Composite off makes each top-level redirected without a message.
        Scene s(1, 0);
        WindowRecord* top = s.window(0x2000, s.core.root(), 10, 10, 50, 40);
        WindowRecord* inner = s.window(0x2001, top, 5, 5, 10, 10);
        CHECK(RecordCount(top) == 1);
        CHECK(IsRedirected(top));
        // The inner window gets no record and draws into its top-level's pixmap.
        CHECK(CompositePrivateOf(inner) == nullptr);
        CHECK(s.pixmapOf(inner) == s.pixmapOf(top));
        // Reparented under another top-level it loses the implicit record.
        WindowRecord* other = s.window(0x2002, s.core.root(), 100, 10, 50, 40);
        // No longer a child of the root, the window loses its record, and its subtree has to move
        // to the new top-level's pixmap with it.
        REQUIRE(ReparentWindow(top, other, 0, 0) == Success);
        CHECK(CompositePrivateOf(top) == nullptr);
        CHECK(s.pixmapOf(top) == s.pixmapOf(other));
        CHECK(s.pixmapOf(inner) == s.pixmapOf(other));
    }
    SECTION("the rule is off with Composite on in single-window mode") {
        Scene s(1, 1);
        WindowRecord* top = s.window(0x2000, s.core.root(), 10, 10, 50, 40);
        CHECK(CompositePrivateOf(top) == nullptr);
    }
    SECTION("depth change; a 24-bit child clears its area of an 8-bit parent") {
        Scene s;
        // The top-level rule is off in this scene, so the redirection comes from the depth
        // differing from the root's.
        WindowRecord* indexed = s.window(0x2000, s.core.root(), 10, 10, 80, 60, true, 8);
        CHECK(IsRedirected(indexed));
        GCRecord* gc8 = s.core.NewGC(8, 0, {});
        s.fill(indexed, 0x55, 0, 0, 80, 60, gc8);
        WindowRecord* deep = s.window(0x2001, indexed, 10, 10, 20, 20, true, 24);
        REQUIRE(IsRedirected(deep));
        s.fill(deep, 0xabcdef, 0, 0, 20, 20);
        // Read in the parent's coordinates, this point lies inside the child at (10, 10) to (30,
        // 30). The child's fill went to its own pixmap, so the parent changes only when the root
        // is presented.
        CHECK(s.core.Pixel(&indexed->drawable, 15, 15) == 0x55);
        s.present();
        CHECK(s.core.Pixel(&indexed->drawable, 15, 15) == 0);
        CHECK(s.core.Pixel(&indexed->drawable, 5, 5) == 0x55);
    }
    SECTION("backing store asked twice and turned off once") {
        Scene s;
        // Set before the window asks for backing store, as the request below is expected to be
        // granted.
        s.core.screen()->backingStoreSupport = 2;
        WindowRecord* w = s.window(0x2000, s.core.root(), 10, 10, 50, 40);
        const uint32_t whenMapped = 1, notUseful = 0;
        REQUIRE(ChangeWindowAttributes(w, 0x40, &whenMapped, ServerClient) == Success);
        REQUIRE(ChangeWindowAttributes(w, 0x40, &whenMapped, ServerClient) == Success);
        // The second request must not add a record, or turning backing store off once would leave
        // the window redirected.
        CHECK(RecordCount(w) == 1);
        CHECK(IsRedirected(w));
        REQUIRE(ChangeWindowAttributes(w, 0x40, &notUseful, ServerClient) == Success);
        CHECK(CompositePrivateOf(w) == nullptr);
        CHECK_FALSE(IsRedirected(w));
    }
}

TEST_CASE("Configure: moves keep the pixmap, resizes replace it with the contents", "[render][composite]") {
    Scene s;
    WindowRecord* w = s.window(0x2000, s.core.root(), 20, 20, 60, 40);
    REQUIRE(Redirect(0x2000, 1) == Success);
    s.fill(w, 0x00ff00, 0, 0, 60, 40);
    // A small marker covering columns 10 to 13 and rows 5 to 8. The checks at (11, 6) find it
    // again after the move and the resize.
    s.fill(w, 0xff0000, 10, 5, 4, 4);
    PixmapRecord* before = s.pixmapOf(w);
    const int live = LivePixmaps();

    const uint32_t move[2] = {50, 60};
    REQUIRE(ConfigureWindow(w, 0x3, move, ServerClient) == Success);
    // Only the pixmap's screen position follows a move, so nothing has to be copied.
    CHECK(s.pixmapOf(w) == before);
    CHECK(before->screenX == 50);
    CHECK(before->screenY == 60);
    CHECK(s.core.Pixel(&w->drawable, 11, 6) == 0xff0000);

    // North-west bit gravity keeps the contents at the window's corner.
    const uint32_t northWest = 1;
    REQUIRE(ChangeWindowAttributes(w, 0x10, &northWest, ServerClient) == Success);
    // Mask 0xf takes the values in the order x, y, width, height.
    const uint32_t resize[4] = {40, 30, 90, 70};
    REQUIRE(ConfigureWindow(w, 0xf, resize, ServerClient) == Success);
    PixmapRecord* after = s.pixmapOf(w);
    CHECK(after != before);
    // The new pixmap replaces the old one, so a count one higher would mean the old one was kept.
    CHECK(LivePixmaps() == live);
    CHECK(after->drawable.width == 90);
    CHECK(after->screenX == 40);
    CHECK(s.core.Pixel(&w->drawable, 11, 6) == 0xff0000);
    CHECK(s.core.Pixel(&w->drawable, 30, 30) == 0x00ff00);
    CompositeWindowPrivate* cw = CompositePrivateOf(w);
    REQUIRE(cw);
    // The old pixmap is held only during the resize; a pointer left here would outlast it.
    CHECK(cw->oldPixmap == nullptr);
}

TEST_CASE("A redirected window reaching past the screen goes away without drawing outside it", "[render][composite]") {
    Scene s(1, 0);
    WindowRecord* top = s.window(0x2000, s.core.root(), 10, 10, 30, 20, true, 24, 1);
    // The child differs in depth from its parent and also reaches past it, so there are two nested
    // redirections when the top-level is moved.
    s.window(0x2001, top, 16, 12, 30, 20, true, 8);
    REQUIRE(IsRedirected(top));
    // Position (100, 180), size 1 by 43 and no border: the bottom edge is at 223, 23 rows below
    // the 200-row screen.
    const uint32_t geometry[5] = {100, 180, 1, 43, 0};
    REQUIRE(ConfigureWindow(top, 0x1f, geometry, ServerClient) == Success);
    // Unmapped while redirected: back in the root it occupies only what the root gave it.
    UnmapWindow(top, false);
    // The pixmap held all 43 rows but the root has only 20 of them, so a clip left at the old size
    // would allow drawing past the root's last row.
    CHECK(top->borderClip.extents.y2 <= 200);
    RemoveResource(0x2000, 0);
}

TEST_CASE("Soak: redirected windows redrawn, resized, mapped and unmapped", "[render][composite][soak]") {
    // k = 0: every allocation succeeds; otherwise every k-th new pixmap fails.
    for (int k : {0, 3, 7}) {
        INFO("failing every " << k);
        Scene s(1, 0);
        // Static because the hook below is a plain function pointer, and a lambda that captures
        // cannot become one. They are set again for each k, since they keep their values between
        // scenes.
        static int calls, failEvery;
        static PixmapRecord* (*realNew)(ScreenRecord*, int, int, int, uint32_t);
        calls = 0;
        failEvery = k;
        realNew = s.core.screen()->procs.newPixmap;
        s.core.screen()->procs.newPixmap = [](ScreenRecord* screen, int w, int h, int d, uint32_t hint) {
            // With k = 3 the calls numbered 3, 6, 9 and so on fail. For k = 0 the test stops
            // before the increment, so calls stays zero, which is why the last check is made only
            // for other values.
            if (failEvery && ++calls % failEvery == 0) return static_cast<PixmapRecord*>(nullptr);
            return realNew(screen, w, h, d, hint);
        };
        // Taken once the screen and its GC exist, so every round must come back to exactly these
        // counts.
        const int pixmaps = LivePixmaps(), resources = ResourceCount();
        size_t heap = 0;
        for (int round = 0; round < 40; ++round) {
            // The first five rounds are left out, so memory taken once during them does not count
            // as growth.
            if (round == 5) heap = HeapInUse();
            std::vector<WindowRecord*> windows;
            for (int i = 0; i < 4; ++i) {
                int error = 0;
                // The last one reaches past the screen's edges.
                WindowRecord* w = CreateXWindow(0x3000 + i, s.core.root(), 10 + 80 * i, 10 + 45 * i, 80, 60, i % 2, 1,
                                                s.core.visual24(), &error);
                REQUIRE(w);
                REQUIRE(AddResource(0x3000 + i, ResourceTypeWindow, w));
                windows.push_back(w);
                MapWindow(w);
                const uint8_t r = Redirect(0x3000 + i, i == 1 ? 1 : 0);
                // An allocation failure is a valid answer here. The window then stays usable
                // without this redirection, and the round goes on with it.
                CHECK((r == Success || r == BadAlloc));
            }
            for (int i = 0; i < 4; ++i) {
                WindowRecord* w = windows[size_t(i)];
                s.fill(w, 0x010101u * uint32_t(round + i), 0, 0, 80, 60);
                // Position and size vary with the round: in round 5 window 2 goes to (170, 93)
                // with size 65 by 50. The width runs from 50 to 89, so most rounds replace the
                // pixmap.
                const uint32_t geometry[4] = {uint32_t(5 + round % 7 + 80 * i), uint32_t(3 + 45 * i),
                                              uint32_t(50 + (round * 3) % 40), uint32_t(40 + i * 5)};
                const int result = ConfigureWindow(w, 0xf, geometry, ServerClient);
                CHECK((result == Success || result == BadAlloc));
                s.fill(w, 0xff00ffu, 2, 2, 10, 10);
                // About a third of the windows are unmapped across the present, so it also runs
                // over windows whose pixmap has just gone.
                if ((round + i) % 3 == 0) UnmapWindow(w, false);
                s.present();
                if ((round + i) % 3 == 0) MapWindow(w);
                // The result is ignored because the redirect above may have failed, leaving no
                // record to remove.
                if (i == 2) Unredirect(0x3000 + i, 0);
            }
            s.present();
            // The other windows are destroyed with their records still in place, so destruction
            // has to free those and the pixmaps too.
            for (int i = 0; i < 4; ++i) RemoveResource(0x3000 + i, 0);
            CHECK(LivePixmaps() == pixmaps);
            CHECK(ResourceCount() == resources);
        }
        // The allowance covers ordinary variation in the heap. Over the 35 rounds measured, a leak
        // of 2 KB a round comes to 70 KB and fails.
        CHECK(HeapInUse() <= heap + 64 * 1024);
        if (k) CHECK(calls > 0);
    }
}
