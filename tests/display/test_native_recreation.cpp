// Re-creation of native top-levels with the windows they own, and the owners of transients.
#include "TopLevelFixture.h"
#include "display/DisplayScreen.h"

using namespace kvlc::display;
using namespace kvlc::display::test;
namespace xs = kvlc::xserver;

namespace {

constexpr uint32_t A = 0x00200101, B = 0x00200102, C = 0x00200103, D = 0x00200104;

std::string Id(uint32_t id) { return std::to_string(id); }

}  // namespace

TEST_CASE("A owns B owns C: re-created owners first, each owned by the new window, the GL child kept") {
    TopLevelSession s;
    s.native.helper = s.native.Make(nullptr);
    xs::WindowRecord* a = s.Native(A);
    xs::WindowRecord* b = s.Native(B);
    s.native[b->hwnd].owner = a->hwnd;
    xs::WindowRecord* c = s.Native(C);
    s.native[c->hwnd].owner = b->hwnd;
    // D lies above C but is owned by A: collected after B's subtree.
    xs::WindowRecord* d = s.Native(D);
    s.native[d->hwnd].owner = a->hwnd;
    // A native window without an X window owned by A is passed over.
    void* plain = s.native.Make(nullptr, a->hwnd);
    (void)plain;
    // B's GL child window.
    void* gl = s.native.Make(nullptr);
    s.native.zOrder.erase(std::find(s.native.zOrder.begin(), s.native.zOrder.end(), gl));
    s.native[gl].parent = b->hwnd;
    s.native.focus = s.native.foreground = b->hwnd;

    CHECK(CollectTransients(a) == 6);
    CHECK(CollectedTransients() == std::vector<std::pair<uint32_t, uint32_t>>{{B, A}, {C, B}, {D, A}});
    NativeRecreationResetForTest();

    void* oldB = b->hwnd;
    s.native.TakeLog();
    RecreateTopLevel(a, nullptr, true);
    std::vector<std::string> made;
    for (const std::string& line : s.native.TakeLog())
        if (line.rfind("destroy", 0) == 0 || line.rfind("create", 0) == 0) made.push_back(line);
    CHECK(made == std::vector<std::string>{"destroy " + Id(A), "create framed " + Id(A) + " owner 0",
                                           "destroy " + Id(B), "create framed " + Id(B) + " owner " + Id(A),
                                           "destroy " + Id(C), "create framed " + Id(C) + " owner " + Id(B),
                                           "destroy " + Id(D), "create framed " + Id(D) + " owner " + Id(A)});
    a = LookupWindowId(A), b = LookupWindowId(B), c = LookupWindowId(C), d = LookupWindowId(D);
    CHECK(s.native[b->hwnd].owner == a->hwnd);
    CHECK(s.native[c->hwnd].owner == b->hwnd);
    CHECK(s.native[d->hwnd].owner == a->hwnd);
    CHECK((b->nativeFlags & NativeFlag::Transient));
    // The GL child moved to the new native window of B and lives on.
    CHECK(b->hwnd != oldB);
    CHECK(s.native[gl].alive);
    CHECK(s.native[gl].parent == b->hwnd);
    // B had the focus: shown with activation; the others without. All under the layer-change bit.
    CHECK(s.native.focus == b->hwnd);
    for (const auto& [id, guarded] : s.native.guardedMoves) CHECK(guarded);
    CHECK(s.native[c->hwnd].visible);
    CHECK(Placement.cornerChoice == 0xFFFFFFFFu);
    CHECK_FALSE(recreateBatch);
    CHECK(recreateDepth == 0);
}

TEST_CASE("Transient owners from WM_TRANSIENT_FOR and window groups") {
    TopLevelSession s;
    s.Native(A);
    s.Native(B);
    xs::WindowRecord* c = s.Native(C);
    s.Property32(C, AtomWmTransientFor, {A});
    CHECK(TransientOwner(c) == LookupWindowId(A));
    s.Property32(C, AtomWmTransientFor, {C});  // itself
    CHECK(TransientOwner(c) == nullptr);
    s.Window(D, 0, 0, 10, 10, false, A);  // a child of A
    s.Property32(C, AtomWmTransientFor, {D});
    CHECK(TransientOwner(c) == nullptr);

    // Transient for the root: the topmost other top-level of its group (0 counts as a group).
    s.Property32(C, AtomWmTransientFor, {RootId});
    s.Property32(A, AtomWmHints, {0x40, 0, 0, 0, 0, 0, 0, 0, 7});
    s.Property32(C, AtomWmHints, {0x40, 0, 0, 0, 0, 0, 0, 0, 7});
    CHECK(TransientOwner(c) == LookupWindowId(A));
    s.Property32(C, AtomWmHints, {});
    CHECK(TransientOwner(c) == LookupWindowId(B));  // B has no group: 0 like C now
    // Override-redirect windows have none.
    c->state |= xs::WindowState::OverrideRedirect;
    CHECK(TransientOwner(c) == nullptr);
}

TEST_CASE("Frame style changes: boxes alone change the style, other frames and owners re-create") {
    TopLevelSession s;
    xs::WindowRecord* a = s.Native(A);
    const uint32_t wanted = HostStyleForWindow(a, nullptr);
    REQUIRE((wanted & kStyleCaption) == kStyleCaption);

    s.native[a->hwnd].style = (wanted & ~(kStyleMinimizeBox | kStyleMaximizeBox)) | kStyleVisible;
    CHECK(UpdateNativeFrameStyle(a) == 0);
    CHECK(s.native[a->hwnd].style == (wanted | kStyleVisible));
    CHECK(s.native.TakeLog().empty());

    s.native[a->hwnd].style = kStylePopup;
    CHECK(UpdateNativeFrameStyle(a) == 1);
    CHECK(s.native.TakeLog().front() == "destroy " + Id(A));

    // A new owner re-creates; the same one does not.
    a = LookupWindowId(A);
    s.native[a->hwnd].style = wanted;
    xs::WindowRecord* b = s.Native(B);
    // Stored without the re-creation a WM_TRANSIENT_FOR change makes itself.
    AppliedSettings.ignoreTsfChange = 1;
    s.Property32(A, AtomWmTransientFor, {B});
    AppliedSettings.ignoreTsfChange = 0;
    CHECK(UpdateNativeFrameStyle(a) == 1);
    a = LookupWindowId(A);
    CHECK(s.native[a->hwnd].owner == b->hwnd);
    s.native[a->hwnd].style = wanted;
    s.native.TakeLog();
    CHECK(UpdateNativeFrameStyle(a) == 0);
    CHECK(s.native.TakeLog().empty());

    // Outside native mode nothing.
    WindowMode.store(2);
    s.native[a->hwnd].style = kStylePopup;
    CHECK(UpdateNativeFrameStyle(a) == 0);
}

TEST_CASE("WM_TRANSIENT_FOR changes re-link and re-create the window under its new owner") {
    TopLevelSession s;
    s.Native(A);
    s.Native(B);
    xs::WindowRecord* c = s.Native(C);
    LinkTransient(A, C);
    s.Property32(C, AtomWmTransientFor, {B});
    CHECK(FindTransientAncestor(C, 0) == B);
    c = LookupWindowId(C);
    CHECK(s.native[c->hwnd].owner == LookupWindowId(B)->hwnd);

    // "IgnoreTSFChange" leaves everything.
    AppliedSettings.ignoreTsfChange = 1;
    s.native.TakeLog();
    s.Property32(C, AtomWmTransientFor, {A});
    CHECK(s.native.TakeLog().empty());
    CHECK(FindTransientAncestor(C, 0) == B);
}

TEST_CASE("A hidden window made again keeps its place where the root does not start at the desktop's corner") {
    TopLevelSession s;
    Placement.cornerChoice = 0xFFFFFFFFu;
    const auto recreatedCorner = [&s](int16_t rootX, int16_t rootY) {
        RootRect.x = rootX, RootRect.y = rootY;
        xs::WindowRecord* a = LookupWindowId(A);
        s.native[a->hwnd].visible = false;
        RecreateWindowHwnd(a, nullptr, false);
        a = LookupWindowId(A);
        REQUIRE(a->hwnd);
        return std::pair<int32_t, int32_t>{s.native[a->hwnd].rect[0], s.native[a->hwnd].rect[1]};
    };
    s.Native(A, 200, 150, 300, 200, false, 2);
    const auto atOrigin = recreatedCorner(0, 0);
    const auto shifted = recreatedCorner(-1280, 40);
    RootRect = RootRectRecord{};
    // The X rectangle is taken on the desktop: the new native window moves with the root.
    CHECK(shifted.first == atOrigin.first - 1280);
    CHECK(shifted.second == atOrigin.second + 40);
    CHECK(atOrigin.first <= 200 - 2);
    CHECK(atOrigin.second <= 150 - 2);
}
