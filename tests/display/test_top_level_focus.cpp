// Focus and foreground of native top-levels, and the transient actions, window types and
// keep-on-top of the window-manager hints.
#include "TopLevelFixture.h"

using namespace kvlc::display;
using namespace kvlc::display::test;
namespace xs = kvlc::xserver;

namespace {

constexpr uint32_t A = 0x00200101, B = 0x00200102, C = 0x00200103, D = 0x00200104;
// A window of X client 2.
constexpr uint32_t Other = 0x00400101;

using Notice = std::pair<int, uint32_t>;
using NoticeList = std::vector<Notice>;

}  // namespace

TEST_CASE("Focus notices: framed hold-back, iconic activation, before the first configure") {
    TopLevelSession s;
    xs::WindowRecord* a = s.Native(A);
    xs::WindowRecord* b = s.Native(B);
    a->hostFlags |= HostFlag::ConfigureSent;
    b->hostFlags |= HostFlag::ConfigureSent;

    // The framed procedure reports A (its own report is never held back) ...
    FocusState.framedActivation = 0;
    NotifyXWindowFocus(a->hwnd, WmFocusIn, 0);
    FocusState.framedActivation = s.native.now;
    CHECK(s.Notices() == NoticeList{{WmFocusIn, A}});
    // ... a second report for A from another path within a second is held back ...
    s.native.now += 999;
    NotifyXWindowFocus(a->hwnd, WmFocusIn, 0);
    CHECK(s.Notices().empty());
    // ... but not one for another window, nor one a second later.
    NotifyXWindowFocus(b->hwnd, WmFocusIn, 0);
    CHECK(s.Notices() == NoticeList{{WmFocusIn, B}});
    s.native.now += 1;
    NotifyXWindowFocus(a->hwnd, WmFocusIn, 0);
    CHECK(s.Notices() == NoticeList{{WmFocusIn, A}});
    CHECK(FocusState.lastReported == A);

    // Deactivation forgets the last reported window.
    NotifyXWindowFocus(a->hwnd, WmFocusOut, 0);
    CHECK(s.Notices() == NoticeList{{WmFocusOut, A}});
    CHECK(FocusState.lastReported == 0);

    // A minimised window's activation is reported when it is restored (restored, then focus-in).
    s.native[b->hwnd].iconic = true;
    NotifyXWindowFocus(b->hwnd, WmFocusIn, 0);
    CHECK(s.Notices().empty());
    CHECK(FocusState.iconicActivation == B);
    s.native[b->hwnd].iconic = false;
    NotifyXWindowFocus(b->hwnd, WmRestored, 0);
    CHECK(s.Notices() == NoticeList{{WmRestored, B}, {WmFocusIn, B}});
    CHECK(FocusState.iconicActivation == 0);
    CHECK(FocusState.lastReported == B);

    // Before its first configure notice a top-level's activation waits for it (bit 28).
    xs::WindowRecord* c = s.Native(C);
    NotifyXWindowFocus(c->hwnd, WmFocusIn, 0);
    CHECK(s.Notices().empty());
    CHECK((c->hostFlags & HostFlag::FocusAfterConfigure));
    c->hostFlags |= HostFlag::ConfigureSent;
    NotifyXWindowFocus(c->hwnd, WmFocusIn, 0);
    CHECK(s.Notices() == NoticeList{{WmFocusIn, C}});
    CHECK_FALSE((c->hostFlags & HostFlag::FocusAfterConfigure));

    // While the server's own focus request runs nothing is reported; a native window without an
    // X window reports nothing.
    serverFocusRequest = 1;
    for (int kind : {1, 2, 3, 4, 5, 6, 7, 10}) NotifyXWindowFocus(a->hwnd, kind, 0);
    serverFocusRequest = 0;
    NotifyXWindowFocus(s.native.Make(nullptr), WmFocusIn, 0);
    CHECK(s.Notices().empty());
}

TEST_CASE("Focus notices in the X-window-manager mode carry no window") {
    TopLevelSession s(2);
    xs::WindowRecord* a = s.Native(A);
    s.native.TakeLog();  // the popups' owner window made
    NotifyXWindowFocus(a->hwnd, WmFocusIn, 0);
    NotifyXWindowFocus(a->hwnd, WmFocusOut, 0);
    NotifyXWindowFocus(a->hwnd, WmMinimised, 0);  // native mode only
    CHECK(s.Notices() == NoticeList{{WmFocusOut, 0}});
    CHECK(s.native.TakeLog().empty());  // mode 2 leaves the last active window alone
}

TEST_CASE("The iconic and zoomed states of framed windows are followed and reported") {
    TopLevelSession s;
    xs::WindowRecord* a = s.Native(A);
    a->hostFlags |= HostFlag::ConfigureSent;
    s.native[a->hwnd].iconic = true;
    TrackIconicZoomed(a);
    TrackIconicZoomed(a);  // no change: nothing
    s.native[a->hwnd].iconic = false;
    s.native[a->hwnd].zoomed = true;
    TrackIconicZoomed(a);
    s.native[a->hwnd].zoomed = false;
    TrackIconicZoomed(a);
    CHECK(s.Notices() == NoticeList{{WmMinimised, A}, {WmMaximised, A}, {WmRestored, A}});
    // Not while the window mode changes.
    modeSwitchGuard = true;
    s.native[a->hwnd].iconic = true;
    TrackIconicZoomed(a);
    CHECK_FALSE((a->nativeFlags & NativeFlag::Iconic));
}

TEST_CASE("The foreground push by \"FocusPolicy\"") {
    TopLevelSession s;
    xs::WindowRecord* a = s.Native(A);
    const std::string id = std::to_string(A);
    struct Case {
        int32_t policy;
        bool refused;
        std::vector<std::string> calls;
        int result;
    } cases[] = {
        {3, false, {"active " + id}, 1},
        {2, false, {"foreground " + id}, 1},
        {2, true, {"foreground " + id}, 0},  // refused at 2: no nudge
        {1, true, {"foreground " + id, "pos " + id + " topmost 0,0 0x0 3", "pos " + id + " notopmost 0,0 0x0 3"}, 0},
        {0, false, {"attach", "foreground " + id, "detach"}, 1},
    };
    for (const Case& c : cases) {
        INFO("policy " << c.policy);
        AppliedSettings.focusPolicy = c.policy;
        s.native.foreground = s.native.focus = nullptr;
        s.native.foregroundRefused = c.refused;
        CHECK(ForceForegroundWindow(a->hwnd) == c.result);
        CHECK(s.native.TakeLog() == c.calls);
    }
    // Policy 0 off the current virtual desktop only nudges; already in front: done.
    AppliedSettings.focusPolicy = 0;
    s.native.foreground = s.native.focus = nullptr;
    s.native.onCurrentDesktop = false;
    CHECK(ForceForegroundWindow(a->hwnd) == 0);
    CHECK(s.native.TakeLog() ==
          std::vector<std::string>{"pos " + id + " topmost 0,0 0x0 3", "pos " + id + " notopmost 0,0 0x0 3"});
    s.native.foreground = a->hwnd;
    CHECK(ForceForegroundWindow(a->hwnd) == 1);
    // A window of this thread has the focus: SetFocus.
    s.native.foreground = nullptr;
    s.native.focus = s.native.Make(nullptr);
    CHECK(ForceForegroundWindow(a->hwnd) == 1);
    CHECK(s.native.TakeLog() == std::vector<std::string>{"focus " + id});
}

TEST_CASE("The server's focus reaches a top-level unless its hints say no") {
    TopLevelSession s;
    AppliedSettings.focusPolicy = 2;
    xs::WindowRecord* a = s.Native(A);
    xs::WindowRecord* b = s.Native(B);
    const auto pushed = [&](xs::WindowRecord* w) {
        s.native.foreground = s.native.focus = nullptr;
        s.native.TakeLog();
        xs::FocusTopLevelHwnd(w);
        return !s.native.TakeLog().empty();
    };
    CHECK(pushed(a));
    s.Property32(A, 129, {0});  // user time 0: do not focus
    CHECK_FALSE(pushed(a));
    s.Property32(B, AtomWmHints, {1, 0});  // input False
    CHECK_FALSE(pushed(b));
    s.Property32(B, AtomWmHints, {1});  // the input value missing
    CHECK(pushed(b));
    // The focus is on a window of another X client.
    xs::WindowRecord* other = s.Window(Other);
    s.native.TakeLog();
    void* otherHwnd = s.native.Make(other);
    s.native.foreground = nullptr;
    s.native.focus = otherHwnd;
    xs::FocusTopLevelHwnd(b);
    CHECK(s.native.TakeLog().empty());
    // Policy 3 never forces; an iconic window is restored instead.
    AppliedSettings.focusPolicy = 3;
    CHECK_FALSE(pushed(b));
    s.native[b->hwnd].iconic = true;
    CHECK(pushed(b));
    CHECK_FALSE(s.native[b->hwnd].iconic);
}

TEST_CASE("The focus before a window's is remembered, as its transient owner's window where it has one") {
    TopLevelSession s;
    xs::WindowRecord* a = s.Native(A);
    xs::WindowRecord* b = s.Native(B);
    xs::WindowRecord* c = s.Native(C);
    s.Property32(C, AtomWmTransientFor, {A});
    void* const other = s.native.Make(nullptr);  // a native window without an X window
    struct Case {
        const char* name;
        void *gaining, *previous, *remembered;
    } cases[] = {
        {"from another window", b->hwnd, other, other},
        {"from nothing", b->hwnd, nullptr, nullptr},
        {"from itself", b->hwnd, b->hwnd, nullptr},
        {"a transient: its owner", c->hwnd, other, a->hwnd},
        {"a transient from itself", c->hwnd, c->hwnd, nullptr},
    };
    for (const Case& k : cases) {
        INFO(k.name);
        FocusState.previousFocus = b->hwnd;
        NotePreviousFocus(k.gaining, k.previous);
        CHECK(FocusState.previousFocus == k.remembered);
    }
}

TEST_CASE("Transient actions: iconify and restore a chain, withdraw it, a modal transient takes the focus") {
    TopLevelSession s;
    s.Native(A);
    s.Native(B);
    s.Native(C);
    s.Native(D);
    s.Property32(D, AtomMotifHints, {4, 0, 0, 3});  // full application modal
    LinkTransient(A, B);
    LinkTransient(B, C);
    LinkTransient(A, D);
    const auto state = [](uint32_t id) { return LookupWindowId(id)->nativeFlags & NativeFlag::StateMask; };

    CHECK(PropagateTransientState(A, 3) == 1);
    CHECK((std::vector<uint32_t>{state(B), state(C), state(D)} == std::vector<uint32_t>{3, 3, 3}));
    CHECK_FALSE(xs::IsMapped(LookupWindowId(C)));
    CHECK(s.Notices() == NoticeList{{WmMinimised, B}, {WmMinimised, C}, {WmMinimised, D}});
    // The iconify kept the links.
    CHECK(TransientTreeContains(A, C) == B);

    s.native.TakeLog();
    CHECK(PropagateTransientState(A, 1) == 2);
    CHECK((std::vector<uint32_t>{state(B), state(C), state(D)} == std::vector<uint32_t>{1, 1, 1}));
    CHECK(xs::IsMapped(LookupWindowId(C)));
    // The modal transient has the keyboard focus; A does not take it back.
    const std::vector<std::string> log = s.native.TakeLog();
    CHECK(std::count(log.begin(), log.end(), "focus " + std::to_string(D)) == 1);
    CHECK(std::count(log.begin(), log.end(), "focus " + std::to_string(A)) == 0);
    // Each restore raised its native window under the layer-change bit.
    for (const auto& [id, guarded] : s.native.guardedMoves) CHECK(guarded);

    // Without a modal transient the owner takes the focus at the end.
    UnlinkTransient(A, D);
    s.native.TakeLog();
    PropagateTransientState(A, 3);
    CHECK(PropagateTransientState(A, 1) == 1);
    CHECK(s.native.TakeLog().back() == "focus " + std::to_string(A));

    // Withdrawing A withdraws B and C (C first) and empties the table.
    s.Notices();
    CHECK(PropagateTransientState(A, 0) == 1);
    CHECK(TransientEntryCount() == 0);
    CHECK_FALSE(xs::IsMapped(LookupWindowId(B)));
    CHECK_FALSE(xs::IsMapped(LookupWindowId(C)));
    CHECK((std::vector<uint32_t>{state(B), state(C)} == std::vector<uint32_t>{0, 0}));
    CHECK(s.Notices() == NoticeList{{WmWithdrawn, A}, {WmWithdrawn, B}, {WmWithdrawn, C}});
    CHECK(PropagateTransientState(A, 1) == 0);  // no entry

    // A transient that is gone is dropped by a withdraw.
    LinkTransient(A, B);
    s.Free(B);
    CHECK(PropagateTransientState(A, 0) == 1);
    CHECK(TransientEntryCount() == 0);
}

TEST_CASE("Window types: desktops and docks become client-managed, docks and states pick the band") {
    TopLevelSession s;
    s.native.TakeLog();
    xs::WindowRecord* desk = s.Native(A);
    s.Property32(A, AtomWindowType, {91, WindowTypeDesktop});  // the first 87 or 88 counts
    ApplyWindowType(desk);
    desk = LookupWindowId(A);
    CHECK(xs::OverrideRedirectOf(desk));
    CHECK((desk->hostFlags & (HostFlag::ClientManaged | HostFlag::DesktopWindow)) ==
          (HostFlag::ClientManaged | HostFlag::DesktopWindow));
    // Its native window was made again as a popup without an owner.
    const std::string a = std::to_string(A);
    const std::vector<std::string> log = s.native.TakeLog();
    CHECK(std::find(log.begin(), log.end(), "destroy " + a) != log.end());
    CHECK(std::find(log.begin(), log.end(), "create popup " + a) != log.end());
    // Once per window.
    desk->state &= ~xs::WindowState::OverrideRedirect;
    MakeClientManagedPopup(desk);
    CHECK(s.native.TakeLog().empty());

    // A dock below a visible, not topmost sibling takes its extended style plus topmost.
    AppliedSettings.taskBarAlwaysOnTop = 1;
    s.native[desk->hwnd].visible = false;
    xs::WindowRecord* above = s.Native(C);
    s.native[above->hwnd].exStyle = 0x100;
    xs::WindowRecord* dock = s.Native(B);
    const uint32_t below[1] = {1};
    xs::ConfigureWindow(dock, 0x40, below, nullptr);  // B at the bottom
    dock = LookupWindowId(B);
    s.Property32(B, AtomWindowType, {WindowTypeDock});
    ApplyWindowType(dock);
    dock = LookupWindowId(B);
    CHECK((dock->hostFlags & (HostFlag::Dock | HostFlag::KeepOnTop)) == (HostFlag::Dock | HostFlag::KeepOnTop));
    CHECK(s.native[dock->hwnd].exStyle == (0x100 | kExStyleTopmost));
    CHECK(TopmostMade == false);  // a client-managed popup is override-redirect

    // "UseNetWmType" without bit 1: docks are left alone.
    AppliedSettings.useNetWmType = 1;
    xs::WindowRecord* plain = s.Native(D);
    s.Property32(D, AtomWindowType, {WindowTypeDock});
    ApplyWindowType(plain);
    CHECK_FALSE((LookupWindowId(D)->hostFlags & HostFlag::Dock));

    // The state list of a window that is not a dock: above, then below (in list order).
    s.Property32(D, AtomWindowType, {});
    s.Property32(D, AtomWindowStateList, {StateAbove});
    ApplyWindowType(LookupWindowId(D));
    CHECK((s.native[LookupWindowId(D)->hwnd].exStyle & kExStyleTopmost));
    CHECK(TopmostMade);
    s.Property32(D, AtomWindowStateList, {StateAbove, StateBelow});
    ApplyWindowType(LookupWindowId(D));
    CHECK_FALSE((s.native[LookupWindowId(D)->hwnd].exStyle & kExStyleTopmost));
    CHECK_FALSE((LookupWindowId(D)->hostFlags & HostFlag::KeepOnTop));

    // Outside native mode nothing happens.
    WindowMode.store(2);
    SetKeepOnTop(LookupWindowId(D), true);
    CHECK_FALSE((LookupWindowId(D)->hostFlags & HostFlag::KeepOnTop));
}

TEST_CASE("A click in mode 2 stacks the native windows from the top sibling down to the clicked one") {
    TopLevelSession s(2);
    xs::WindowRecord* a = s.Native(A);
    xs::WindowRecord* b = s.Native(B);
    xs::WindowRecord* c = s.Native(C);  // X stacking, top first: C, B, A
    const std::string ia = std::to_string(A), ib = std::to_string(B), ic = std::to_string(C);
    s.native.TakeLog();

    RaiseOnClick(a);
    CHECK(s.native.TakeLog() == std::vector<std::string>{"pos " + ic + " top 0,0 0x0 19",
                                                         "pos " + ib + " after " + ic + " 0,0 0x0 19",
                                                         "pos " + ia + " after " + ib + " 0,0 0x0 19"});
    for (const auto& [id, guarded] : s.native.guardedMoves) CHECK(guarded);

    // The top window itself goes to the top alone.
    RaiseOnClick(c);
    CHECK(s.native.TakeLog() == std::vector<std::string>{"pos " + ic + " top 0,0 0x0 19"});

    // A kept-on-top top sibling joins the topmost band and is raised in X; a kept-on-top window
    // below goes just under it.
    c->hostFlags |= HostFlag::KeepOnTop;
    b->hostFlags |= HostFlag::KeepOnTop;
    RaiseOnClick(a);
    CHECK(s.native.TakeLog() == std::vector<std::string>{"pos " + ic + " topmost 0,0 0x0 19",
                                                         "pos " + ib + " after " + ic + " 0,0 0x0 19",
                                                         "pos " + ia + " after " + ib + " 0,0 0x0 19"});
    c->hostFlags &= ~HostFlag::KeepOnTop;
    b->hostFlags &= ~HostFlag::KeepOnTop;

    // Hidden siblings above: the clicked window, hidden too, is raised with activation.
    s.native[c->hwnd].visible = s.native[b->hwnd].visible = s.native[a->hwnd].visible = false;
    RaiseOnClick(a);
    CHECK(s.native.TakeLog() == std::vector<std::string>{"pos " + ia + " top 0,0 0x0 3"});

    // A desktop window on the way ends everything; so does "xRaiseOnClick" 0 and mode 1.
    s.native[c->hwnd].visible = s.native[b->hwnd].visible = s.native[a->hwnd].visible = true;
    AddDesktopWindow(c, C);
    RaiseOnClick(a);
    CHECK(s.native.TakeLog().empty());
    WindowMode.store(1);
    RaiseOnClick(b);
    CHECK(s.native.TakeLog().empty());
}

TEST_CASE("The X stacking restored natively in mode 2") {
    TopLevelSession s(2);
    xs::WindowRecord* a = s.Native(A);
    s.Native(B);
    s.Native(C);
    s.Native(D);
    AddDesktopWindow(nullptr, D);  // the top child, but a desktop: passed over
    a->hostFlags |= HostFlag::KeepOnTop;
    const std::string ia = std::to_string(A), ib = std::to_string(B), ic = std::to_string(C);
    s.native.TakeLog();
    CHECK(RestoreXStacking());
    CHECK(s.native.TakeLog() == std::vector<std::string>{"foreground " + ic, "pos " + ic + " topmost 0,0 0x0 19",
                                                         "pos " + ic + " notopmost 0,0 0x0 19",
                                                         "pos " + ib + " after " + ic + " 0,0 0x0 19",
                                                         "pos " + ia + " after " + ib + " 0,0 0x0 19"});
    CHECK(restackGuard == 0);
    // Not while it runs already.
    restackGuard = 2;
    CHECK_FALSE(RestoreXStacking());
    CHECK(s.native.TakeLog().empty());
}
