// The window-manager hints over outside property bytes: the input sets properties (any atom the
// hints read, any format and length) on a few top-levels and the root, links and unlinks
// transients, and every predicate, size rule and placement reads them.
#include "DisplayFixture.h"
#include "WineFrames.h"

#include "display/NativeFrames.h"
#include "display/WindowHints.h"
#include "foundation/util/AppliedSettings.h"

#include "foundation/util/WireReader.h"
#include "xserver/NeighbourServices.h"

#include <cstddef>
#include <cstdint>

using namespace kvlc::display;
using namespace kvlc::display::test;

namespace {

constexpr uint32_t FirstId = 0x00200101;
constexpr int Windows = 5;
// The property case below picks from this table with b % 11, so that number has to follow the
// table's length.
const int32_t Atoms[] = {AtomWmHints, AtomWmIconName,     AtomWmName,         AtomWmNormalHints,
                         AtomWmClass, AtomWmTransientFor, AtomMotifHints,     AtomDesktopWindowId,
                         AtomWmState, AtomWindowType,     AtomWindowStateList};

// One session for the process, on Wine's frame sizes and one 1920x1080 monitor.
DisplaySession& Session() {
    // Allocated on the first input and not deleted, so no session destructor runs when the process
    // ends.
    static DisplaySession* session = [] {
        auto* s = new DisplaySession(64, 64);
        UseWineFramesOnOneMonitor();
        return s;
    }();
    return *session;
}

// The remainder picks one of the five windows or the root: 7 gives window 1 (0x00200102), 5 and 11
// give the root.
uint32_t IdOf(uint8_t b) { return b % (Windows + 1) == Windows ? RootId : FirstId + b % (Windows + 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Session();
    WireReader in(data, uint32_t(size));
    // Bits 0 to 4 make window i override-redirect; bit 5 maps the even windows and bit 6 the odd
    // ones. 0x21 makes window 0 override-redirect and maps windows 0, 2 and 4.
    const uint8_t shape = in.u8();
    for (int i = 0; i < Windows; ++i) {
        Bytes m;
        // The steps of 300 and 250 keep the windows apart. Window 4 reaches down to 1000 + 80 =
        // 1080, past the work area's bottom at 1040.
        m.u32(FirstId + uint32_t(i)).u32(RootId).u8(0).u16(i * 300).u16(i * 250).u16(100 + i).u16(80).u16(i & 1).u32(0);
        if (shape & (1 << i))
            m.u32(0x202).u32(0x80).u8(1);
        else
            m.u32(0x2).u32(0x80);
        HandleCreateWindow(m.bytes.data(), uint32_t(m.bytes.size()));
        if (shape & (0x20 << (i & 1))) {
            Bytes id;
            id.u32(FirstId + uint32_t(i));
            HandleMapWindow(id.bytes.data(), 4);
        }
    }
    while (in.ok() && in.left() > 0) {
        const uint8_t op = in.u8(), a = in.u8(), b = in.u8();
        // An operation whose three bytes are cut short is dropped instead of running on made-up
        // zeros.
        if (!in.ok()) break;
        switch (op % 4) {
            case 0: {  // a property: window a, atom b, format, length, bytes
                const uint8_t format = in.u8(), length = in.u8();
                Bytes m;
                m.u8(format % 3 == 0 ? 8 : format % 3 == 1 ? 16 : 32).u32(IdOf(a)).u32(uint32_t(Atoms[b % 11])).u32(6);
                // The length is a wish: the bytes stop where the input stops, and their number
                // need not be a multiple of the format's unit.
                for (int k = 0; k < length && in.ok() && in.left() > 0; ++k) m.u8(in.u8());
                HandleChangeProperty(m.bytes.data(), uint32_t(m.bytes.size()));
                break;
            }
            // Both ids may be the same window, and several links may ask for a circle.
            case 1: LinkTransient(IdOf(a), IdOf(b)); break;
            // An odd byte passes 0 in place of a window id.
            case 2: UnlinkTransient(a & 1 ? 0 : IdOf(a), b & 1 ? 0 : IdOf(b)); break;
            default: {
                xs::WindowRecord* w = LookupWindowId(IdOf(a));
                if (!w) break;
                RegisterGroupWindow(w);
                w->hostFlags ^= uint32_t(b & 1) << 22;
                // Bit 1 switches this setting off while bits 2 and 3 switch theirs on: b = 6 gives
                // 0, 1, 0. The last such operation decides what the checks below see.
                AppliedSettings.fitWindowToDisplay = b & 2 ? 0 : 1;
                AppliedSettings.ignoreMinMaxInfo = b & 4 ? 1 : 0;
                AppliedSettings.taskBarAlwaysOnTop = b & 8 ? 1 : 0;
                break;
            }
        }
    }
    // The bound is inclusive because IdOf(5) is the root, which goes through the same calls.
    for (int i = 0; i <= Windows; ++i) {
        xs::WindowRecord* w = LookupWindowId(IdOf(uint8_t(i)));
        if (!w) continue;
        bool closeLeftOut = false;
        HostStyleForWindow(w, &closeLeftOut);
        XToHostRect(w, w->drawable.x, w->drawable.y, w->drawable.width, w->drawable.height);
        int cw = 0, ch = 0;
        xs::ApplySizeHints(w, 50 + i, 40, &cw, &ch);
        // Start values for a 4-pixel frame around the 1920x1040 work area: 1920 + 8 = 1928, 1040 +
        // 8 = 1048, placed at -4, -4.
        MinMaxSizes info{{0, 0}, {1928, 1048}, {-4, -4}, {112, 27}, {1932, 1092}};
        FillMinMaxInfo(w, &info, MinMaxContext{4, 19});
        InitialWindowState(w);
        IsDesktopTypeWindow(w);
        NativeExStyle(w);
        IsRailWindow(w);
        IsDockOrTaskbar(w);
        HasNetWmState(w, StateAbove);
        TopmostTransientOf(w);
        FocusTargetWindow(w);
        // The mask keeps the client's part of an id: 0x00200101 becomes 0x00200000.
        FindGroupWindow(w->drawable.id & 0xFFE00000u, 0xFFE00000u, WindowGroupOf(w));
        FindTransientAncestor(w->drawable.id, 0);
    }
    ForEachDesktopWindow([](xs::WindowRecord*, void*) {}, nullptr);
    // The next input creates windows under the same ids, so these have to go first.
    for (int i = 0; i < Windows; ++i) {
        Bytes id;
        id.u32(FirstId + uint32_t(i));
        HandleFreeDrawable(id.bytes.data(), 4);
    }
    // The root outlives the input, so a desktop window id set on it would carry over into the next
    // one.
    xs::DeleteProperty(xs::CurrentRootWindow, AtomDesktopWindowId);
    WindowHintsResetForTest();
    NativeFramesResetForTest();
    AppliedSettings = AppliedSettingsRecord{};
    return 0;
}
