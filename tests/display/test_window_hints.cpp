// Window-manager hints: the transient table, groups, desktop windows, types and states, size hints
// and the native size limits.
#include "WindowHintsFixture.h"

#include "foundation/util/Log.h"
#include "xserver/NeighbourServices.h"

#include <climits>
#include <string>
#include <vector>

using namespace kvlc::display;
using namespace kvlc::display::test;
namespace xs = kvlc::xserver;

namespace {

// All four ids give 0x00200000 under the mask 0xFFE00000, so the group lookups take them for
// windows of one client.
constexpr uint32_t A = 0x00200101, B = 0x00200102, C = 0x00200103, D = 0x00200104;

// The transients of an owner's entry, or {} without one.
std::vector<uint32_t> TransientsOf(uint32_t owner) {
    // Ids are copied out, so the result stays valid when a later link or unlink changes the table.
    // They keep the table's order, which the comparisons below depend on.
    std::vector<uint32_t> out;
    for (int i = 0; i < TransientEntryCount(); ++i) {
        uint32_t o;
        const TransientLink* links;
        int n;
        TransientEntry(i, &o, &links, &n);
        if (o == owner)
            for (int k = 0; k < n; ++k) out.push_back(links[k].id);
    }
    return out;
}

// The log sink is a plain function without a context argument, so its text is gathered here. A
// case must clear it before it captures.
std::string Logged;
void CaptureLog(const char* text, int64_t length) { Logged.append(text, size_t(length)); }

}  // namespace

TEST_CASE("Transient links: owner and transient flags, modes, removal and a cycle") {
    HintsSession s;
    xs::WindowRecord* a = s.Window(A);
    xs::WindowRecord* b = s.Window(B);
    xs::WindowRecord* c = s.Window(C);
    // Flag 4 marks the input mode as present, and the mode is the fourth element. Of 0x103 only
    // the low byte counts, which gives the 3 checked below.
    s.Property32(C, AtomMotifHints, {4, 0, 0, 0x103});  // input mode 3 (low byte)
    // Stored so that its later deletion can be seen when the cycle is broken.
    s.Property32(C, AtomWmTransientFor, {B});

    LinkTransient(A, B);
    LinkTransient(A, B);  // once only
    LinkTransient(B, C);
    LinkTransient(A, 0x00200999);  // not a window
    // One B only: neither the repeated link nor the id without a window left an entry.
    CHECK(TransientsOf(A) == std::vector<uint32_t>{B});
    CHECK(TransientsOf(B) == std::vector<uint32_t>{C});
    CHECK((a->nativeFlags & NativeFlag::TransientOwner));
    // B is in the middle of the chain from A to C, so it carries both flags at once.
    CHECK((b->nativeFlags & (NativeFlag::Transient | NativeFlag::TransientOwner)) ==
          (NativeFlag::Transient | NativeFlag::TransientOwner));
    // The link copied C's input mode into its host flags. B has no Motif hints and stays at 0.
    CHECK(((c->hostFlags & HostFlag::ModalMask) >> HostFlag::ModalShift) == 3);
    CHECK(((b->hostFlags & HostFlag::ModalMask) >> HostFlag::ModalShift) == 0);

    // The direct owner within a tree, the tree's owner as the ancestor.
    CHECK(TransientTreeContains(A, C) == B);
    CHECK(TransientTreeContains(A, B) == A);
    // The search runs downwards only: A is above C, so C's tree does not hold it and the answer is
    // 0.
    CHECK(TransientTreeContains(C, A) == 0);
    CHECK(FindTransientAncestor(C, A) == A);
    CHECK(FindTransientAncestor(C, 0) == B);  // the newest entry whose tree holds it
    CHECK(FindTransientAncestor(A, 0) == 0);

    // A transient for C while C lies in A's tree: C leaves B, loses its WM_TRANSIENT_FOR, and
    // takes A (the newer link stays).
    LinkTransient(C, A);
    // The chain A, B, C would have become a ring with C owning A. It is opened at the link from B
    // to C, which leaves C, A, B.
    CHECK(TransientsOf(C) == std::vector<uint32_t>{A});
    CHECK(TransientsOf(A) == std::vector<uint32_t>{B});
    CHECK(TransientsOf(B).empty());
    CHECK(FindWindowProperty(c, AtomWmTransientFor) == nullptr);
    // C was B's only transient, so B loses its owner flag along with its entry.
    CHECK_FALSE((b->nativeFlags & NativeFlag::TransientOwner));
    // C has changed sides: no longer a transient of B, now the owner of A.
    CHECK((c->nativeFlags & (NativeFlag::Transient | NativeFlag::TransientOwner)) == NativeFlag::TransientOwner);

    // An owner of 0 matches whichever owner holds A. The result tells whether a link was removed,
    // so the same call returns false further down.
    CHECK(UnlinkTransient(0, A));
    CHECK(TransientsOf(C).empty());
    CHECK_FALSE((c->nativeFlags & NativeFlag::TransientOwner));
    CHECK_FALSE((a->nativeFlags & NativeFlag::Transient));
    CHECK_FALSE(UnlinkTransient(0, A));
    // The 0 is now the transient: all that A owns is dropped, which empties the table.
    CHECK(UnlinkTransient(A, 0));
    CHECK_FALSE((a->nativeFlags & NativeFlag::TransientOwner));
    CHECK_FALSE((b->nativeFlags & NativeFlag::Transient));
    CHECK(TransientEntryCount() == 0);
}

TEST_CASE("A cycle keeps the newer link and deletes the older transient's WM_TRANSIENT_FOR") {
    HintsSession s;
    s.Window(A);
    s.Window(B);
    // Both windows get the property that names the other, so the checks can tell which of the two
    // was deleted.
    s.Property32(A, AtomWmTransientFor, {B});
    LinkTransient(B, A);  // A transient for B
    s.Property32(B, AtomWmTransientFor, {A});
    LinkTransient(A, B);  // then B transient for A
    CHECK(TransientsOf(A) == std::vector<uint32_t>{B});
    CHECK(TransientsOf(B).empty());
    CHECK(FindWindowProperty(LookupWindowId(A), AtomWmTransientFor) == nullptr);
    // B's link is the newer one, so its property stays and still agrees with the table.
    CHECK(FindWindowProperty(LookupWindowId(B), AtomWmTransientFor) != nullptr);
}

TEST_CASE("Removal is held while an iconify runs") {
    HintsSession s;
    s.Window(A);
    s.Window(B);
    LinkTransient(A, B);
    // The first field is 1 in both records, so it is the second, 3 against 0, that holds the
    // removal back.
    TransientActionState = TransientActionRecord{1, 3};
    // The refusal is reported as false and the link survives, as the successful removal below
    // shows.
    CHECK_FALSE(UnlinkTransient(A, B));
    TransientActionState = TransientActionRecord{1, 0};
    CHECK(UnlinkTransient(A, B));
}

TEST_CASE("The topmost transient follows single chains and the stacking order among several") {
    HintsSession s;
    xs::WindowRecord* a = s.Window(A);
    s.Window(B);
    xs::WindowRecord* c = s.Window(C);
    xs::WindowRecord* d = s.Window(D);  // stacked above C
    LinkTransient(A, B);
    // With one transient per owner there is nothing to compare: the chain is followed to its end,
    // here B.
    CHECK(TopmostTransientOf(a) == LookupWindowId(B));
    LinkTransient(B, C);
    LinkTransient(B, D);
    // From A the way leads through B, then splits into C and D. D was created later and so lies
    // higher.
    CHECK(TopmostTransientOf(a) == d);
    // Restacked: C now on top among the two.
    xs::RestackWindowBefore(c, xs::CurrentRootWindow->firstChild);
    // The root's first child is the top of the stacking order, so placing C before it puts C above
    // D. The links were not touched; the order is read at the time of the call.
    CHECK(TopmostTransientOf(a) == c);
}

TEST_CASE("Focus target: the system-modal window, a modal transient, a group's modal window") {
    HintsSession s;
    xs::WindowRecord* a = s.Window(A);
    xs::WindowRecord* b = s.Window(B);
    s.Map(A);
    CHECK(FocusTargetWindow(a) == a);
    // B has not been mapped, so it is no target, not even for itself.
    CHECK(FocusTargetWindow(b) == nullptr);  // not realized

    // A modeless transient leaves the focus with its owner; an application-modal one takes it
    // once realized.
    LinkTransient(A, B);
    CHECK(FocusTargetWindow(a) == a);
    // B is unlinked, given input mode 1 and linked again, so that the link is made with the mode
    // already stored.
    UnlinkTransient(A, B);
    s.Property32(B, AtomMotifHints, {4, 0, 0, 1});
    LinkTransient(A, B);
    // A modal transient that is not realized still blocks its owner: the answer is no window at
    // all, not A.
    CHECK(FocusTargetWindow(a) == nullptr);
    s.Map(B);
    CHECK(FocusTargetWindow(a) == b);

    // A modal transient freed behind the table's back.
    s.Window(C);
    s.Property32(C, AtomMotifHints, {4, 0, 0, 3});
    UnlinkTransient(A, B);
    LinkTransient(A, C);
    // Frees the window while A's entry still lists its id, so the lookup of that id has to fail.
    s.Free(C);
    Logged.clear();
    // The sink in place is kept and put back right after the call, so that later messages do not
    // end up in Logged.
    const LogSinkFn previous = LogSink.exchange(CaptureLog);
    CHECK(FocusTargetWindow(a) == nullptr);
    LogSink.store(previous);
    // The freed id is reported once and gives no target, instead of falling back to A.
    CHECK(Logged == "orphan pTsf detected\n");

    // The group's registered modal window of the same client takes the focus from the others.
    UnlinkTransient(A, 0);
    xs::WindowRecord* d = s.Window(D);
    s.Map(D);
    // Flag 0x40 marks the window group as present, and the group is element 8. A and D share
    // 0x777, which makes D, once registered, the group's window for A.
    s.Property32(A, AtomWmHints, {0x40, 0, 0, 0, 0, 0, 0, 0, 0x777});
    s.Property32(D, AtomWmHints, {0x40, 0, 0, 0, 0, 0, 0, 0, 0x777});
    RegisterGroupWindow(d);
    CHECK(FocusTargetWindow(a) == d);
    CHECK(FocusTargetWindow(d) == d);               // itself: its topmost transient, itself without any
    s.Property32(A, AtomMotifHints, {4, 0, 0, 0});  // a window with an input mode skips the groups
    // A now has Motif hints with input mode 0. Having the mode is enough to leave out the group,
    // so A is its own target again.
    CHECK(FocusTargetWindow(a) == a);

    SystemModalWindow = b;
    // The system-modal window comes before everything else, even for a window that would otherwise
    // keep the focus.
    CHECK(FocusTargetWindow(a) == b);
}

TEST_CASE("Group windows: registration keeps a modal inside the new window's tree; removal replaces it") {
    HintsSession s;
    xs::WindowRecord* a = s.Window(A);
    xs::WindowRecord* b = s.Window(B);
    xs::WindowRecord* c = s.Window(C);
    // All three windows are in group 5. B and C also get input mode 3 before they are linked,
    // which makes both candidates for the group's modal window.
    for (uint32_t id : {A, B, C}) s.Property32(id, AtomWmHints, {0x40, 0, 0, 0, 0, 0, 0, 0, 5});
    s.Property32(B, AtomMotifHints, {4, 0, 0, 3});
    s.Property32(C, AtomMotifHints, {4, 0, 0, 3});
    LinkTransient(A, B);
    LinkTransient(A, C);
    const uint32_t client = A & 0xFFE00000u;
    CHECK(FindGroupWindow(client, 0xFFE00000u, 5) == b);  // the first mode-3 transient of the group
    // No window is in group 9, so the search falls back to the last mode-3 transient it passed,
    // which is C since it was linked after B.
    CHECK(FindGroupWindow(client, 0xFFE00000u, 9) == c);  // else the last mode-3 transient seen
    // The client bits differ from those of every window here, and then there is no fallback
    // either.
    CHECK(FindGroupWindow(0x00400000u, 0xFFE00000u, 5) == nullptr);

    RegisterGroupWindow(b);
    // Both are mapped because a focus target has to be realized.
    s.Map(B);
    s.Map(A);
    CHECK(FocusTargetWindow(a) == b);
    RegisterGroupWindow(a);  // B lies in A's tree: the record keeps B
    CHECK(FocusTargetWindow(a) == b);
    // B leaves A: the record takes the group's next modal window.
    UnlinkTransient(A, B);
    // C takes over the record but was never mapped, so without this line it could not be the
    // target.
    s.Map(C);
    CHECK(FocusTargetWindow(a) == c);
}

TEST_CASE("Initial window state from WM_STATE and the maximised states") {
    HintsSession s;
    // The results seen here are 0 for unmapped, 1 for normal, 2 for maximised and 3 for iconic. An
    // empty list means that the property is not stored at all.
    struct Case {
        bool mapped, overrideRedirect;
        std::initializer_list<uint32_t> wmState, netState;
        int32_t expected;
    };
    // Both states, 98 and 99, are needed for 2: with 98 alone, WM_STATE 1 decides, even for an
    // unmapped window. Iconic wins over maximised, while WM_STATE 0 gives way to it. The
    // override-redirect row ignores its WM_STATE 3 and gets 1 for being mapped.
    const Case cases[] = {
        {false, false, {}, {}, 0},      {true, false, {}, {}, 1},
        {true, false, {3}, {}, 3},      {true, true, {3}, {}, 1},  // override-redirect: the mapped bit
        {true, false, {}, {98, 99}, 2}, {true, false, {3}, {99, 98}, 3},
        {false, false, {1}, {98}, 1},   {false, false, {0}, {98, 99}, 2},
    };
    uint32_t id = A;
    for (const Case& c : cases) {
        // A new window for each row, since a property from an earlier row would otherwise carry
        // over.
        xs::WindowRecord* w = s.Window(++id, 0, 0, 10, 10, c.overrideRedirect);
        if (c.wmState.size()) s.Property32(id, AtomWmState, c.wmState);
        if (c.netState.size()) s.Property32(id, AtomWindowStateList, c.netState);
        if (c.mapped) s.Map(id);
        CAPTURE(id);
        CHECK(InitialWindowState(w) == c.expected);
    }
}

TEST_CASE("Desktop windows: type 87 unless a greeter, root property 70, dropped when gone") {
    HintsSession s;
    xs::WindowRecord* a = s.Window(A);
    xs::WindowRecord* b = s.Window(B);
    xs::WindowRecord* c = s.Window(C);
    xs::WindowRecord* d = s.Window(D);
    // Only the first type in the list counts: A names the desktop first and qualifies, D names the
    // dock first and does not.
    s.Property32(A, AtomWindowType, {WindowTypeDesktop, WindowTypeDock});
    s.Property32(B, AtomWindowType, {WindowTypeDesktop});
    s.Text(B, AtomWmName, "lightdm-greeter");
    s.Property32(C, AtomWindowType, {WindowTypeDesktop});
    s.Text16(C, AtomWmName, "the greeter");
    s.Property32(D, AtomWindowType, {WindowTypeDock, WindowTypeDesktop});
    CHECK(IsDesktopTypeWindow(a));
    CHECK((a->hostFlags & HostFlag::DesktopWindow));
    CHECK_FALSE(IsDesktopTypeWindow(b));
    CHECK_FALSE(IsDesktopTypeWindow(c));
    CHECK_FALSE(IsDesktopTypeWindow(d));
    // In both names the word stands at the end of a longer text, so it is not compared with the
    // whole name.
    CHECK(IsGreeterWindow(b));
    CHECK(IsGreeterWindow(c));
    s.Text(D, AtomWmName, "greeter");  // 7 characters: more than 6
    CHECK(IsGreeterWindow(d));
    // The name is read anew on each call, so replacing it takes D out again.
    s.Text(D, AtomWmName, "greetr");
    CHECK_FALSE(IsGreeterWindow(d));

    // Root property 70: decimal text, white space first, digits up to another character; at most
    // 31 characters are read, so an id pushed past them is not seen.
    s.Text(RootId, AtomDesktopWindowId, "  " + std::to_string(D) + "xyz");
    CHECK((d->hostFlags & HostFlag::DesktopWindow));
    // D's own type list did not qualify it above; the id in the root property did. D is 2097412 in
    // decimal, and reading stops at the x.
    CHECK(IsDesktopTypeWindow(d));
    s.Text(RootId, AtomDesktopWindowId, std::string(29, ' ') + std::to_string(C));
    // With 29 spaces only 2 of the 31 characters are left for digits. "20" is read, which is no
    // window's id here, and C stays unmarked.
    CHECK_FALSE((c->hostFlags & HostFlag::DesktopWindow));
    s.Text(RootId, AtomDesktopWindowId, std::string(200, '9'));           // no overflow
    CHECK(FindWindowProperty(s.root(), AtomDesktopWindowId) != nullptr);  // stored as well

    std::vector<uint32_t> seen;
    // The visitor is a lambda without captures, so the list reaches it through the untyped
    // argument.
    auto visit = [](xs::WindowRecord* w, void* out) {
        static_cast<std::vector<uint32_t>*>(out)->push_back(w->drawable.id);
    };
    ForEachDesktopWindow(visit, &seen);
    // A is there by its type and D by the root property. D stays listed although that property has
    // been overwritten twice since.
    CHECK(seen == std::vector<uint32_t>{A, D});
    // Freeing the window is enough: the next walk must not visit a record that is gone.
    s.Free(A);
    seen.clear();
    ForEachDesktopWindow(visit, &seen);
    CHECK(seen == std::vector<uint32_t>{D});
}

TEST_CASE("Extended styles of docks and kept-above windows; RAIL, dock and task-bar predicates") {
    HintsSession s;
    AppliedSettings.taskBarAlwaysOnTop = 1;
    // Two docks that differ in their y, 400 against 600. With the setting on, only the one further
    // down gets the tool-window and topmost styles.
    xs::WindowRecord* low = s.Window(A, 0, 400);
    xs::WindowRecord* high = s.Window(B, 0, 600);
    s.Property32(A, AtomWindowType, {WindowTypeDock});
    s.Property32(B, AtomWindowType, {WindowTypeDock});
    CHECK(NativeExStyle(low) == 0);
    // Checked between the two calls, because the second one sets the flag.
    CHECK_FALSE(TopmostMade);
    CHECK(NativeExStyle(high) == (kExStyleToolWindow | kExStyleTopmost));
    CHECK((high->hostFlags & HostFlag::KeepOnTop));
    CHECK(TopmostMade);
    AppliedSettings.taskBarAlwaysOnTop = 0;
    // The setting is read on every call, so the same dock loses its styles as soon as it is off.
    CHECK(NativeExStyle(high) == 0);

    // The state list in order: above then below ends without topmost, and back.
    xs::WindowRecord* c = s.Window(C);
    s.Property32(C, AtomWindowStateList, {StateAbove, StateBelow});
    CHECK(NativeExStyle(c) == 0);
    s.Property32(C, AtomWindowStateList, {StateBelow, StateAbove});
    CHECK(NativeExStyle(c) == kExStyleTopmost);
    CHECK(HasNetWmState(c, StateAbove));
    CHECK_FALSE(HasNetWmState(c, StateMaximisedVert));
    // The last argument makes D override-redirect, and its state list then has no effect on the
    // style.
    xs::WindowRecord* o = s.Window(D, 0, 0, 10, 10, true);
    s.Property32(D, AtomWindowStateList, {StateAbove});
    CHECK(NativeExStyle(o) == 0);

    s.Text(A, AtomWmClass, "RAIL_WINDOW");
    // Three letters, a mere beginning of the class name expected, are not enough.
    s.Text(B, AtomWmClass, "RAI");
    CHECK(IsRailWindow(low));
    CHECK_FALSE(IsRailWindow(high));

    // Dock or task bar: down the first children.
    const uint32_t E = 0x00200110, F = 0x00200111;
    xs::WindowRecord* e = s.Window(E);
    // F is created inside E. E itself gets no name or type, so each result below comes from its
    // child.
    s.Window(F, 0, 0, 10, 10, false, E);
    CHECK_FALSE(IsDockOrTaskbar(e));
    s.Text(F, AtomWmName, "TaskBar");
    CHECK(IsDockOrTaskbar(e));
    s.Text(F, AtomWmName, "TaskBar2");
    // The name has to match as a whole; one more character is enough to fail.
    CHECK_FALSE(IsDockOrTaskbar(e));
    // The dock type is found in second place, unlike the desktop type, which must come first.
    s.Property32(F, AtomWindowType, {1, WindowTypeDock});
    CHECK(IsDockOrTaskbar(e));
}

TEST_CASE("Size hints correct a proposed size by base, increments, minimum and maximum") {
    HintsSession s;
    // result is the return value: 1 when the size was corrected, 0 when it already fits. The two
    // output sizes are compared only for 1. x is the window's position, which matters when it is
    // negative.
    struct Case {
        const char* name;
        std::vector<uint32_t> hints;  // flags then elements 1..
        int width, height, x;
        int result, outWidth, outHeight;
    };
    // Lays the 18 elements out in the order of WM_NORMAL_HINTS: minimum at 5 and 6, maximum at 7
    // and 8, increments at 9 and 10, base at 15 and 16. The flags that make them count are 0x10,
    // 0x20, 0x40 and 0x100.
    auto H = [](uint32_t flags, int minW, int minH, int maxW, int maxH, int incW, int incH, int baseW, int baseH) {
        return std::vector<uint32_t>{flags,
                                     0,
                                     0,
                                     0,
                                     0,
                                     uint32_t(minW),
                                     uint32_t(minH),
                                     uint32_t(maxW),
                                     uint32_t(maxH),
                                     uint32_t(incW),
                                     uint32_t(incH),
                                     0,
                                     0,
                                     0,
                                     0,
                                     uint32_t(baseW),
                                     uint32_t(baseH),
                                     0};
    };
    // Width 30 with base 10 and step 7 holds two whole steps: 10 + 14 = 24, while height 17 = 10 +
    // 7 fits. With the minimum 12 as base and step 5, 30 becomes 12 + 15 = 27. At x -60, 55 would
    // go down to 50 but is taken one step up to 60.
    const Case cases[] = {
        {"base 10, increment 7", H(0x140, 0, 0, 0, 0, 7, 7, 10, 10), 30, 17, 50, 1, 24, 17},
        {"fits the increments", H(0x140, 0, 0, 0, 0, 7, 7, 10, 10), 24, 17, 50, 0, 0, 0},
        {"minimum as base", H(0x50, 12, 12, 0, 0, 5, 5, 0, 0), 30, 30, 50, 1, 27, 27},
        {"minimum and maximum", H(0x30, 40, 40, 60, 60, 0, 0, 0, 0), 20, 90, 50, 1, 40, 60},
        {"zero increment counts as 1", H(0x40, 0, 0, 0, 0, 0, uint32_t(-3), 0, 0), 31, 33, 50, 0, 0, 0},
        {"narrower at a negative x grows by one step", H(0x140, 0, 0, 0, 0, 10, 10, 0, 0), 55, 50, -60, 1, 60, 50},
        {"huge values do not overflow", H(0x170, INT_MAX, INT_MAX, INT_MAX, INT_MAX, 3, 3, INT_MIN, INT_MIN), 10, 10, 0,
         1, INT_MAX, INT_MAX},
    };
    uint32_t id = A;
    for (const Case& c : cases) {
        CAPTURE(c.name);
        // Created 100 by 100, so that each width proposed in the table is a narrowing.
        xs::WindowRecord* w = s.Window(++id, c.x, 0, 100, 100);
        Bytes m;
        m.u8(32).u32(id).u32(AtomWmNormalHints).u32(41);
        for (uint32_t v : c.hints) m.u32(v);
        REQUIRE(HandleChangeProperty(m.bytes.data(), uint32_t(m.bytes.size())) == kvlc::Success);
        int ow = 0, oh = 0;
        CHECK(xs::ApplySizeHints(w, c.width, c.height, &ow, &oh) == c.result);
        if (c.result) CHECK((ow == c.outWidth && oh == c.outHeight));
    }
}

TEST_CASE("Size hints shorter than their flags claim use only the parts they hold") {
    HintsSession s;
    xs::WindowRecord* w = s.Window(A);
    int ow = 0, oh = 0;
    CHECK(xs::ApplySizeHints(w, 30, 30, &ow, &oh) == 0);  // none
    // Minimum and maximum flagged, but only the minimum's elements are there.
    s.Property32(A, AtomWmNormalHints, {0x30, 0, 0, 0, 0, 50, 50});
    CHECK(xs::ApplySizeHints(w, 500, 20, &ow, &oh) == 1);
    // Seven elements end with the minimum height. The width 500 passes because the flagged maximum
    // is not there to be read, and 20 is raised to 50.
    CHECK((ow == 500 && oh == 50));
    MinMaxSizes info{{0, 0}, {2000, 2000}, {0, 0}, {1, 1}, {3000, 3000}};
    // The context gives a border of 4 and a caption of 19, which turn the client minimum of 50 by
    // 50 into 50 + 8 = 58 and 50 + 8 + 19 = 77.
    FillMinMaxInfo(w, &info, MinMaxContext{4, 19});
    // Without a usable maximum the maximised size stays as it was handed in.
    CHECK((info.maxSize.x == 2000 && info.maxSize.y == 2000));
    CHECK((info.minTrackSize.x == 58 && info.minTrackSize.y == 77));

    // With "IgnoreMinMaxInfo" the stored flags lose both.
    AppliedSettings.ignoreMinMaxInfo = 1;
    CHECK(xs::ApplySizeHints(w, 500, 20, &ow, &oh) == 0);
    uint32_t flags = 0;
    PropertyElement32(FindWindowProperty(w, AtomWmNormalHints), 0, &flags);
    // The property was stored with 0x30 before the setting was turned on, so the change was made
    // to the stored element and not only to the calculation.
    CHECK(flags == 0);
}

TEST_CASE("Native size limits from size hints and Wine's frame") {
    HintsSession s;
    xs::WindowRecord* w = s.Window(A);
    // fit is the value given to fitWindowToDisplay, and dropMaximise the expected return value.
    // The expected sizes are in the order reserved, maximised size, maximised position, smallest
    // and largest tracking size.
    struct Case {
        const char* name;
        std::vector<uint32_t> hints;
        MinMaxContext context;
        int fit;
        MinMaxSizes expected;
        bool dropMaximise;
    };
    // The sizes as they are before the call. Each differs from what the rules produce, so a field
    // left alone can be told from one that was set.
    const MinMaxSizes start{{0, 0}, {1928, 1048}, {-4, -4}, {112, 27}, {1932, 1092}};
    const MinMaxContext frame{4, 19, false, false, true, MonitorRect{0, 0, 1920, 1080}, MonitorRect{0, 0, 1920, 1040}};
    MinMaxContext hidden = frame;
    hidden.hidden = true;
    MinMaxContext small = frame;
    // A monitor of 800 by 600 to the right of the main one.
    small.monitor = MonitorRect{1920, 0, 2720, 600};
    MinMaxContext filling = frame;
    // Exactly a client area of 200 by 200 with its frame: 200 + 8 and 200 + 27.
    filling.work = MonitorRect{0, 0, 208, 227};
    // Frames add 8 and 27, so a maximum of 640 by 480 becomes 648 by 507. Unfitted, the largest
    // size is 1.3 times the root, 2496 by 1404, and a minimum of 3000 raises its width to 3008;
    // fitted, that minimum is cut to 1920. A maximum height of 1080 is not below the root's, so
    // the whole maximum is dropped, width included.
    const Case cases[] = {
        {"no limits of its own: the root's",
         {0},
         frame,
         1,
         {{0, 0}, {1928, 1048}, {-4, -4}, {112, 27}, {1920, 1080}},
         false},
        {"hidden: one more row", {0}, hidden, 1, {{0, 0}, {1928, 1048}, {-4, -4}, {112, 27}, {1920, 1081}}, false},
        {"overdraw", {0}, frame, 0, {{0, 0}, {1928, 1048}, {-4, -4}, {112, 27}, {2496, 1404}}, false},
        {"minimum",
         {0x10, 0, 0, 0, 0, 200, 100},
         frame,
         1,
         {{0, 0}, {1928, 1048}, {-4, -4}, {208, 127}, {1920, 1080}},
         false},
        {"base when no minimum",
         {0x100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 300, 50},
         frame,
         1,
         {{0, 0}, {1928, 1048}, {-4, -4}, {308, 77}, {1920, 1080}},
         false},
        {"minimum beyond the root, fitted",
         {0x10, 0, 0, 0, 0, 3000, 100},
         frame,
         1,
         {{0, 0}, {1928, 1048}, {-4, -4}, {1920, 127}, {1920, 1080}},
         false},
        {"minimum beyond the root, overdrawn",
         {0x10, 0, 0, 0, 0, 3000, 100},
         frame,
         0,
         {{0, 0}, {1928, 1048}, {-4, -4}, {3008, 127}, {3008, 1404}},
         false},
        {"maximum",
         {0x20, 0, 0, 0, 0, 0, 0, 640, 480},
         frame,
         1,
         {{0, 0}, {648, 507}, {-4, -4}, {112, 27}, {648, 507}},
         false},
        {"maximum larger than the monitor",
         {0x20, 0, 0, 0, 0, 0, 0, 1000, 700},
         small,
         1,
         {{0, 0}, {1008, 727}, {-1920, 0}, {112, 27}, {1008, 727}},
         false},
        {"maximum not below the root in both",
         {0x20, 0, 0, 0, 0, 0, 0, 640, 1080},
         frame,
         1,
         {{0, 0}, {1928, 1048}, {-4, -4}, {112, 27}, {1920, 1080}},
         false},
        {"minimum filling the work area",
         {0x10, 0, 0, 0, 0, 200, 200},
         filling,
         1,
         {{0, 0}, {1928, 1048}, {-4, -4}, {208, 227}, {1920, 1080}},
         true},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        AppliedSettings.fitWindowToDisplay = c.fit;
        Bytes m;
        m.u8(32).u32(A).u32(AtomWmNormalHints).u32(41);
        for (uint32_t v : c.hints) m.u32(v);
        // All rows use window A, so each request replaces the hints of the row before.
        REQUIRE(HandleChangeProperty(m.bytes.data(), uint32_t(m.bytes.size())) == kvlc::Success);
        // A fresh copy per row, because the call edits the sizes in place.
        MinMaxSizes info = start;
        CHECK(FillMinMaxInfo(w, &info, c.context) == c.dropMaximise);
        CHECK((info.maxSize.x == c.expected.maxSize.x && info.maxSize.y == c.expected.maxSize.y));
        CHECK((info.maxPosition.x == c.expected.maxPosition.x && info.maxPosition.y == c.expected.maxPosition.y));
        CHECK((info.minTrackSize.x == c.expected.minTrackSize.x && info.minTrackSize.y == c.expected.minTrackSize.y));
        CHECK((info.maxTrackSize.x == c.expected.maxTrackSize.x && info.maxTrackSize.y == c.expected.maxTrackSize.y));
    }
    // No size hints: nothing changes.
    s.Window(B);
    MinMaxSizes info = start;
    // This differs from the row with flags 0: there the property exists and the root's limit is
    // applied, here it is absent and even 1932 stays.
    CHECK_FALSE(FillMinMaxInfo(LookupWindowId(B), &info, frame));
    CHECK(info.maxTrackSize.x == 1932);
}
