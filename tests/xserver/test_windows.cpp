/*
 * Exercises the X server's window tree through its public functions: creating, mapping,
 * attributes, subtree removal, hit testing and the clips that graphics contexts take from windows.
 * Apart from the serial number case, the tests build a fresh CoreScreen and hang windows below its
 * root with Child. Where callbacks matter, a Recorder replaces four of the screen's procedures and
 * collects what the window code reports. It is declared after the screen, so it is destroyed first
 * and puts the procedures back while the screen still exists.
 */
#include "CoreFixture.h"

#include "XserverDoubles.h"
#include "xserver/Colormap.h"
#include "xserver/Software.h"

#include <catch2/catch.hpp>

#include <map>
#include <string>
#include <vector>

using namespace kvlc::xserver;
using namespace kvlc::xserver::test;

namespace {

// Records the screen procedures the window code calls, and the exposed regions.
struct Recorder {
    // The hooks are lambdas without captures, so they reach the live recorder through this
    // pointer. Two recorders alive at once would share it, and the first one destroyed would leave
    // it null.
    static Recorder* current;
    std::vector<std::string> calls;
    // Owned regions, one per window id, each the union of that window's exposures since the last
    // Clear.
    std::map<ResourceId, Region*> exposed;
    uint32_t lastChanged = 0;
    ScreenProcedures saved;
    ScreenRecord* screen;

    // The procedures are copied in the initializer list, before the body overwrites them. Only
    // exposeWindow is forwarded to the saved one; the other three hooks stand in for the originals
    // and report success.
    explicit Recorder(ScreenRecord* s) : saved(s->procs), screen(s) {
        current = this;
        s->procs.exposeWindow = [](WindowRecord* w, Region* r) {
            // operator[] inserts a null pointer for an id seen for the first time, and the
            // reference lets the new region be stored straight into the map.
            Region*& acc = current->exposed[w->drawable.id];
            if (!acc) {
                acc = new Region;
                pixman_region_init(acc);
            }
            pixman_region_union(acc, acc, r);
            current->saved.exposeWindow(w, r);
        };
        s->procs.windowUnrealized = [](WindowRecord* w) {
            current->calls.push_back("unrealized " + std::to_string(w->drawable.id));
            return true;
        };
        s->procs.windowDestroyed = [](WindowRecord* w) {
            current->calls.push_back("destroyed " + std::to_string(w->drawable.id));
            return true;
        };
        s->procs.windowAttributesChanged = [](WindowRecord*, uint32_t bits) {
            // Overwrites instead of accumulating, so only the latest call's bits are kept. A test
            // that wants to see that no call came must zero the field first.
            current->lastChanged = bits;
            return true;
        };
    }
    // The procedures go back before current becomes null, because a hook that ran afterwards would
    // dereference it.
    ~Recorder() {
        screen->procs = saved;
        Clear();
        current = nullptr;
    }
    // Frees the regions and forgets the calls, but leaves lastChanged as it is.
    void Clear() {
        for (auto& e : exposed) {
            pixman_region_fini(e.second);
            delete e.second;
        }
        exposed.clear();
        calls.clear();
    }
    // A window that was never exposed gives an empty list, not an error, so tests can compare it
    // directly.
    std::vector<Box> Exposed(ResourceId id) {
        auto it = exposed.find(id);
        return it == exposed.end() ? std::vector<Box>{} : BoxesOf(it->second);
    }
};
Recorder* Recorder::current = nullptr;

// Compares the covered area, not the way it is cut into boxes. Emptiness is compared first because
// pixman_region_equal also looks at the extents, which may differ between two empty regions.
bool SameRegion(const Region* r, const std::vector<Box>& boxes) {
    Region* ref = RegionOfRects(boxes);
    bool same = RegionNotEmpty(r) == RegionNotEmpty(ref) &&
                (!RegionNotEmpty(r) || pixman_region_equal(const_cast<Region*>(r), ref));
    pixman_region_fini(ref);
    delete ref;
    return same;
}

bool SameRegion(const std::vector<Box>& a, const std::vector<Box>& b) {
    Region* ra = RegionOfRects(a);
    bool same = SameRegion(ra, b);
    pixman_region_fini(ra);
    delete ra;
    return same;
}

// The casts are needed because brace initialization refuses to narrow an int to int16_t.
Box B(int x1, int y1, int x2, int y2) { return Box{int16_t(x1), int16_t(y1), int16_t(x2), int16_t(y2)}; }

// Creates a class 1 window with visual 0, registers it under its id and sets its background and
// border pixels. The position is that of the outer corner, border included, relative to the
// parent's interior; w and h leave the border out. The window stays unmapped.
WindowRecord* Child(CoreScreen& core, WindowRecord* parent, ResourceId id, int x, int y, int w, int h, int bw,
                    uint32_t background) {
    int error;
    WindowRecord* win = CreateXWindow(id, parent, x, y, w, h, bw, 1, 0, &error);
    REQUIRE(error == Success);
    REQUIRE(AddResource(id, ResourceTypeWindow, win));
    // Attribute values follow the ascending order of their mask bits: 0x2 takes the background,
    // then 0x8 takes the blue border.
    uint32_t values[2] = {background, 0x0000ff};
    REQUIRE(ChangeWindowAttributes(win, 0x2 | 0x8, values, ServerClient) == Success);
    return win;
}

}  // namespace

TEST_CASE("Mapping, covering and unmapping windows", "[windows]") {
    CoreScreen core(320, 200);
    Recorder rec(core.screen());
    WindowRecord* root = core.root();
    // The outer box starts at 10,10 and ends at 10+2+100+2 = 114 and 10+2+80+2 = 94. The interior
    // is 2 pixels smaller on each side: 12,12 to 112,92.
    WindowRecord* a = Child(core, root, 0x300, 10, 10, 100, 80, 2, 0x00ff00);
    REQUIRE(MapWindow(a) == Success);
    CHECK(IsViewable(a));
    CHECK(SameRegion(&a->clipList, {B(12, 12, 112, 92)}));
    CHECK(SameRegion(&a->borderClip, {B(10, 10, 114, 94)}));
    CHECK(SameRegion(rec.Exposed(0x300), {B(12, 12, 112, 92)}));
    CHECK(rec.Exposed(RootId).empty());  // mapping exposes nothing of the parent
    // The root keeps the screen less A's outer box, since the border belongs to A and not to its
    // parent.
    Region* rootExpect = RegionOfRects({B(0, 0, 320, 200)});
    pixman_region_subtract(rootExpect, rootExpect, &a->borderClip);
    CHECK(pixman_region_equal(&root->clipList, rootExpect));
    pixman_region_fini(rootExpect);
    delete rootExpect;
    // Background and border pixels reached the framebuffer.
    CHECK(core.Pixel(&root->drawable, 50, 50) == 0x00ff00);
    // x = 11 lies in the left border, which covers columns 10 and 11.
    CHECK(core.Pixel(&root->drawable, 11, 50) == 0x0000ff);
    CHECK(core.Pixel(&root->drawable, 5, 5) == 0);

    // B is created later and so lies above A. It has no border and covers A's interior from 50,50
    // to 112,92.
    WindowRecord* b = Child(core, root, 0x301, 50, 50, 100, 100, 0, 0xff0000);
    // Drops the exposures from mapping A, so that the next check sees only those caused by B.
    rec.Clear();
    REQUIRE(MapWindow(b) == Success);
    CHECK(SameRegion(rec.Exposed(0x301), {B(50, 50, 150, 150)}));
    // A should be left with an L shape, its interior less B's box.
    Region* aExpect = RegionOfRects({B(12, 12, 112, 92)});
    Region* bBox = RegionOfRects({B(50, 50, 150, 150)});
    pixman_region_subtract(aExpect, aExpect, bBox);
    CHECK(pixman_region_equal(&a->clipList, aExpect));
    CHECK(core.Pixel(&root->drawable, 60, 60) == 0xff0000);

    rec.Clear();
    // Remembered because a changed clip list must show up as a new serial number on the drawable.
    uint32_t serial = a->drawable.serialNumber;
    REQUIRE(UnmapWindow(b, false) == Success);
    CHECK_FALSE(IsViewable(b));
    CHECK_FALSE(RegionNotEmpty(&b->clipList));
    CHECK(b->valdata == nullptr);
    CHECK(SameRegion(&a->clipList, {B(12, 12, 112, 92)}));
    CHECK(a->drawable.serialNumber != serial);
    // The uncovered part of A is exposed to A, the rest of B's area to the root.
    CHECK(SameRegion(rec.Exposed(0x300), {B(50, 50, 112, 92)}));
    // The first box takes in columns 112 and 113, A's right border, in rows 50 to 93. The list
    // therefore covers too much and must not match.
    CHECK(SameRegion(rec.Exposed(RootId), {B(112, 50, 150, 150), B(50, 92, 112, 150), B(110, 50, 114, 94)}) ==
          false);  // the border of A is not part of the root's exposure
    // B's box less A's outer box leaves x 114 to 150 in rows 50 to 94, and the full width of B
    // from row 94 down to 150.
    Region* rootExposed = RegionOfRects({B(50, 50, 150, 150)});
    Region* aBorderBox = RegionOfRects({B(10, 10, 114, 94)});
    pixman_region_subtract(rootExposed, rootExposed, aBorderBox);
    CHECK(SameRegion(rootExposed, rec.Exposed(RootId)));
    // This pixel was red while B was mapped, so green shows that A's background was painted again.
    CHECK(core.Pixel(&root->drawable, 60, 60) == 0x00ff00);
    CHECK(core.Pixel(&root->drawable, 140, 140) == 0);
    for (Region* r : {aExpect, bBox, rootExposed, aBorderBox}) {
        pixman_region_fini(r);
        delete r;
    }
}

TEST_CASE("Window creation checks", "[windows]") {
    CoreScreen core;
    WindowRecord* root = core.root();
    int error;
    // The last arguments are border width, class, visual and error. A class 2 (input-only) window
    // may not have a border, hence BadMatch; an unknown visual gives the same error, while an
    // unknown class gives BadValue and is stored in errorValue.
    CHECK(CreateXWindow(0x400, root, 0, 0, 10, 10, 1, 2, 0, &error) == nullptr);
    CHECK(error == BadMatch);
    CHECK(CreateXWindow(0x400, root, 0, 0, 10, 10, 0, 1, 0xdead, &error) == nullptr);
    CHECK(error == BadMatch);
    CHECK(CreateXWindow(0x400, root, 0, 0, 10, 10, 0, 7, 0, &error) == nullptr);
    CHECK(error == BadValue);
    CHECK(ServerClient->errorValue == 7);

    WindowRecord* io = CreateXWindow(0x401, root, 0, 0, 10, 10, 0, 2, 0, &error);
    REQUIRE(io);
    AddResource(0x401, ResourceTypeWindow, io);
    // An input-only parent cannot hold a class 1 child, even though the same child would be
    // accepted under the root.
    CHECK(CreateXWindow(0x402, io, 0, 0, 5, 5, 0, 1, 0, &error) == nullptr);
    CHECK(error == BadMatch);
    // Input-only windows are windows to the window lookup; pixmaps and unknown ids are not.
    WindowRecord* found = nullptr;
    CHECK(FindWindowById(&found, 0x401, ServerClient) == Success);
    CHECK(found == io);
    ResourceId pid;
    core.NewPixmap(2, 2, 8, &pid);
    // One id exists but names a pixmap, the other names nothing. found still points to io on
    // entry, so the null check proves that a failed lookup clears it.
    for (ResourceId id : {pid, ResourceId(0x4ff)}) {
        CHECK(FindWindowById(&found, id, ServerClient) == BadWindow);
        CHECK(found == nullptr);
        CHECK(ServerClient->errorValue == id);
    }

    // Catch2 runs the test case again from its top for each section, so both start with a new
    // screen and the same few windows.
    SECTION("a depth-8 child takes its visual's depth") {
        WindowRecord* w = CreateXWindow(0x403, root, 0, 0, 10, 10, 0, 1, core.visual8(), &error);
        REQUIRE(w);
        AddResource(0x403, ResourceTypeWindow, w);
        CHECK(w->drawable.depth == 8);
        CHECK(w->drawable.bitsPerPixel == 8);
        REQUIRE(w->optional);
        CHECK(w->optional->visual == core.visual8());
    }
    SECTION("children go below the child-head hook's answer") {
        WindowRecord* top = CreateXWindow(0x404, root, 0, 0, 10, 10, 0, 1, 0, &error);
        AddResource(0x404, ResourceTypeWindow, top);
        // Static, because the hook's lambda cannot capture a local variable.
        static WindowRecord* head;
        head = top;
        XserverDoubles.childHead = [](WindowRecord*) { return head; };
        WindowRecord* w = CreateXWindow(0x405, root, 0, 0, 10, 10, 0, 1, 0, &error);
        // Reset before the REQUIRE below, which leaves the test by an exception on failure and
        // would otherwise leave the hook set for later tests.
        XserverDoubles.childHead = nullptr;
        REQUIRE(w);
        AddResource(0x405, ResourceTypeWindow, w);
        // Sibling lists run from top to bottom. The new window follows the hook's answer, so top
        // stays the first child instead of being covered.
        CHECK(top->nextSib == w);
        CHECK(root->firstChild == top);
    }
}

TEST_CASE("Window attributes", "[windows]") {
    CoreScreen core;
    Recorder rec(core.screen());
    WindowRecord* root = core.root();
    uint32_t none = 0;
    // Bit 0x1 with the value 0 means no background pixmap. The root then falls back to a
    // background pixel, so the change is reported as 0x2 and not as 0x1.
    REQUIRE(ChangeWindowAttributes(root, 0x1, &none, ServerClient) == Success);
    CHECK(BackgroundStateOf(root) == BackgroundPixel);
    CHECK(rec.lastChanged == 0x2);

    WindowRecord* w = Child(core, root, 0x500, 0, 0, 10, 10, 0, 5);
    uint32_t values[2] = {1, 0};
    // Bits are handled in ascending order and a failure does not undo earlier ones: 0x400 has
    // already set the save-under state when 0x800 is refused.
    CHECK(ChangeWindowAttributes(w, 0x400 | 0x800, values, ServerClient) == BadValue);
    CHECK((w->state & WindowState::SaveUnder));
    // Gravities end at 10, so 11 is the first value out of range.
    uint32_t gravity = 11;
    CHECK(ChangeWindowAttributes(w, 0x20, &gravity, ServerClient) == BadValue);
    CHECK(ServerClient->errorValue == 11);
    uint32_t unknownPixmap = 0x7777;
    CHECK(ChangeWindowAttributes(w, 0x1, &unknownPixmap, ServerClient) == BadPixmap);
    ResourceId p8;
    core.NewPixmap(4, 4, 8, &p8);
    // The pixmap exists, but its depth of 8 does not fit the window, so the error is BadMatch and
    // not the BadPixmap of an unknown id.
    CHECK(ChangeWindowAttributes(w, 0x1, &p8, ServerClient) == BadMatch);
    ResourceId p24;
    PixmapRecord* tile = core.NewPixmap(4, 4, 24, &p24);
    REQUIRE(ChangeWindowAttributes(w, 0x1, &p24, ServerClient) == Success);
    CHECK(BackgroundStateOf(w) == BackgroundPixmap);
    // One reference dates from the pixmap's creation, the other is held by the window for its
    // background.
    CHECK(tile->refCount == 2);
    uint32_t planes = 0xff;
    REQUIRE(ChangeWindowAttributes(w, 0x80, &planes, ServerClient) == Success);
    REQUIRE(w->optional);
    // All ones is the default for the backing planes. With no other field away from its default,
    // the optional part has nothing left to hold and is released.
    planes = 0xffffffff;
    REQUIRE(ChangeWindowAttributes(w, 0x80, &planes, ServerClient) == Success);
    CHECK(w->optional == nullptr);  // trimmed again
}

TEST_CASE("A window's colormap changes only when it is another one", "[windows]") {
    struct Case {
        const char* what;
        bool ownPart;    // the window has an optional part of its own (backing planes) first
        bool other;      // a colormap other than the inherited one is set first
        bool changed;    // the attributes change reports the colormap
        bool partAfter;  // the window has an optional part afterwards
    };
    const std::vector<Case> cases = {
        {"a window that inherits the colormap is left alone", false, false, false, false},
        {"a window whose own part holds the colormap is left alone", true, false, false, true},
        {"back from another colormap to the inherited one", false, true, true, false},
    };
    // In the second case the backing planes give the window its own optional part, which also
    // carries the inherited colormap, so setting that colormap again is no change. In the third,
    // the return to the inherited colormap is a real change and also makes the part superfluous.
    for (const Case& k : cases) {
        SECTION(k.what) {
            CoreScreen core;
            Recorder rec(core.screen());
            const ResourceId inherited = core.screen()->defaultColormap;
            const ResourceId another = core.NextId();
            REQUIRE(AddResource(inherited, ResourceTypeColormap, AllocColormap(inherited)));
            REQUIRE(AddResource(another, ResourceTypeColormap, AllocColormap(another)));
            WindowRecord* w = Child(core, core.root(), 0x500, 0, 0, 10, 10, 0, 5);
            if (k.ownPart) {
                uint32_t planes = 0xff;
                REQUIRE(ChangeWindowAttributes(w, 0x80, &planes, ServerClient) == Success);
            }
            if (k.other) {
                REQUIRE(ChangeWindowAttributes(w, 0x2000, &another, ServerClient) == Success);
                REQUIRE(w->optional);
                CHECK(w->optional->colormap == another);
                CHECK((rec.lastChanged & 0x2000));
            }
            // Creating the window and setting the other colormap have left bits here, which would
            // pass for a report of the next call.
            rec.lastChanged = 0;
            REQUIRE(ChangeWindowAttributes(w, 0x2000, &inherited, ServerClient) == Success);
            CHECK(((rec.lastChanged & 0x2000) != 0) == k.changed);
            CHECK((w->optional != nullptr) == k.partAfter);
            // The colormap is read from the nearest optional part, the window's own or an
            // ancestor's, so the check holds whether or not the window kept one.
            CHECK(AncestorOptional(w)->colormap == inherited);
        }
    }
}

TEST_CASE("Freeing a subtree", "[windows]") {
    CoreScreen core;
    Recorder rec(core.screen());
    WindowRecord* root = core.root();
    WindowRecord* a = Child(core, root, 0x600, 0, 0, 50, 50, 0, 1);
    WindowRecord* b = Child(core, a, 0x601, 0, 0, 20, 20, 0, 2);
    Child(core, b, 0x602, 0, 0, 5, 5, 0, 3);
    // Never mapped, so it must appear among the destroyed windows but not among the unrealized
    // ones.
    Child(core, a, 0x603, 30, 30, 5, 5, 0, 4);
    MapWindow(a);
    MapWindow(b);
    MapWindow(b->firstChild);
    rec.Clear();
    RemoveResource(0x600, ResourceTypeNone);
    // The hooks print ids in decimal: 0x600 is 1536 and 0x603 is 1539.
    const std::vector<std::string> expect = {
        "unrealized 1536",  // a itself first, by the unmap
        "unrealized 1537", "unrealized 1538",
        // deepest first, siblings from the top: 0x603 was created last and lies on top
        "destroyed 1539", "destroyed 1538", "destroyed 1537", "destroyed 1536"};
    CHECK(rec.calls == expect);
    void* out;
    // Removing the top window's id must also take its descendants out of the resource table.
    CHECK(FindResourceByType(&out, 0x602, ResourceTypeWindow, nullptr) == BadWindow);
    CHECK(root->firstChild == nullptr);
}

TEST_CASE("Finding the window under a point", "[windows]") {
    CoreScreen core;
    WindowRecord* root = core.root();
    WindowRecord* a = Child(core, root, 0x700, 10, 10, 40, 40, 1, 1);
    // A's interior starts at 11,11 after its border, so B covers 16,16 to 26,26 and contains the
    // point 20,20.
    WindowRecord* b = Child(core, a, 0x701, 5, 5, 10, 10, 0, 2);
    MapWindow(a);
    MapWindow(b);
    CHECK(FindWindowAtPoint(20, 20) == b);
    CHECK(FindWindowAtPoint(10, 10) == a);  // the border counts
    CHECK(FindWindowAtPoint(100, 100) == root);
    REQUIRE(EnsureWindowOptional(a));
    a->optional->boundingShape = RegionAlloc(nullptr, 0);
    Box shape{0, 0, 5, 5};
    RegionReset(a->optional->boundingShape, shape);
    // The shape was written straight into the optional part, so the regions derived from it have
    // to be recomputed by hand before the lookup.
    UpdateWindowSizeRegion(a);
    UpdateBorderSizeRegion(a);
    CHECK(FindWindowAtPoint(40, 40) == root);  // inside the border box, outside the shape
}

TEST_CASE("Drawable serial numbers wrap to 1", "[windows]") {
    // The counter stands at its limit, and the next number is 1, so the wrap skips 0.
    SetSerialCounter(0x10000000);
    CHECK(NextSerialNumber() == 1);
    CHECK(NextSerialNumber() == 2);
}

TEST_CASE("Composite clips of GCs on windows", "[windows]") {
    CoreScreen core;
    WindowRecord* root = core.root();
    WindowRecord* w = Child(core, root, 0x800, 100, 50, 60, 40, 0, 1);
    MapWindow(w);
    GCRecord* gc = core.NewGC(24, 0, {});
    ValidateGCIfNeeded(&w->drawable, gc);
    // Without a client clip the context borrows the window's own clip list, and the ownership flag
    // must stay clear so that it is not freed with the context.
    CHECK(gc->compositeClip == &w->clipList);
    CHECK_FALSE((gc->style & GCStyle::OwnsCompositeClip));
    GCValue v;
    // Mode 1 draws through child windows. The window's clip list leaves those out, so the context
    // needs a region of its own and must be marked as its owner.
    v.value = 1;
    ChangeGCValues(gc, GCSubwindowMode, &v);
    ValidateGCIfNeeded(&w->drawable, gc);
    CHECK(gc->compositeClip != &w->clipList);
    CHECK((gc->style & GCStyle::OwnsCompositeClip));
    v.value = 0;
    ChangeGCValues(gc, GCSubwindowMode, &v);
    XRectangle* rects = static_cast<XRectangle*>(std::malloc(sizeof(XRectangle)));
    rects[0] = XRectangle{0, 0, 10, 10};
    gc->funcs->setClip(gc, 6, rects, 1);  // 6: unsorted rectangles
    GCValue origin[2];
    origin[0].value = 5;
    origin[1].value = 7;
    ChangeGCValues(gc, GCClipXOrigin | GCClipYOrigin, origin);
    ValidateGCIfNeeded(&w->drawable, gc);
    // The window's position, the clip origin and the rectangle add up: 100+5+0 = 105 and 50+7+0 =
    // 57, each plus 10 for the far edges. The result lies wholly inside the window.
    CHECK(SameRegion(gc->compositeClip, {B(105, 57, 115, 67)}));
    // The client clip must be relative to its origin again after validation, or each further
    // validation would shift it once more.
    CHECK(gc->clientClip->extents.x1 == 0);  // moved back
}
