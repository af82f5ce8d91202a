// What the display layer reads of the properties X clients set for a window manager: the transient
// table, the window-group records and the desktop-window list, the window types and states, the
// size hints and the native size limits they give. Portable; notifier thread only, no locks.
// Lookups that fail skip the entry; a table entry that cannot be allocated leaves the tables as
// they were (logged). Neutral header.
#pragma once

#include "display/MonitorLayout.h"
#include "xserver/Window.h"

#include <cstdint>

namespace kvlc::display {

namespace xs = kvlc::xserver;

// Property atoms and values of the session's window-manager properties.
enum : int32_t {
    AtomWmHints = 35,
    AtomWmIconName = 37,
    AtomWmName = 39,
    AtomWmNormalHints = 40,
    AtomWmClass = 67,
    AtomWmTransientFor = 68,
    AtomMotifHints = 69,
    AtomDesktopWindowId = 70,
    AtomWmState = 73,
    AtomWindowType = 86,
    AtomWindowStateList = 95,
};
enum : uint32_t {
    WindowTypeDesktop = 87,
    WindowTypeDock = 88,
    WindowTypeUtility = 91,
    StateMaximisedVert = 98,
    StateMaximisedHorz = 99,
    StateAbove = 105,
    StateBelow = 106,
};

// Bits of the display part of the window record.
namespace NativeFlag {
constexpr uint32_t StateMask = 0x3;  // 0 withdrawn, 1 normal, 3 iconic
constexpr uint32_t Transient = 1u << 6;
constexpr uint32_t TransientOwner = 1u << 10;
}  // namespace NativeFlag
namespace HostFlag {
constexpr uint32_t LayerChange = 1u << 0;  // the layer itself moves, sizes, shows or restacks it
constexpr uint32_t DesktopWindow = 1u << 4;
constexpr uint32_t GeometrySynced = 1u << 5;
constexpr int ModalShift = 7;
constexpr uint32_t ModalMask = 3u << 7;
constexpr uint32_t KeepOnTop = 1u << 21;
constexpr uint32_t InitialPlacement = 1u << 22;
constexpr uint32_t ConfigureSent = 1u << 27;  // its configure notice went out since it was mapped
constexpr uint32_t FocusAfterConfigure = 1u << 28;
constexpr uint32_t ClientManaged = 1u << 30;
constexpr uint32_t Dock = 1u << 31;
}  // namespace HostFlag
namespace PaintFlag {
constexpr uint32_t UnmappedOnce = 1u << 3;
}  // namespace PaintFlag

// Extended window styles the hints give (their Win32 values).
constexpr uint32_t kExStyleTopmost = 0x00000008u;
constexpr uint32_t kExStyleToolWindow = 0x00000080u;
constexpr uint32_t kStyleMaximizeBox = 0x00010000u;

// Property lookups. Element reads check the format and the element count (false: no such element).
const xs::PropertyNode* FindWindowProperty(const xs::WindowRecord* window, int32_t atom);
bool PropertyElement32(const xs::PropertyNode* property, uint32_t index, uint32_t* value);
xs::WindowRecord* LookupWindowId(uint32_t id);

// --- transients and groups ------------------------------------------------------------------

// The modal input mode of a window's Motif hints (flag bit 2, element 3's low byte), or -1.
int32_t MotifInputMode(const xs::WindowRecord* window);
// The WM_HINTS window group (flag 0x40 with more than 8 elements), or 0.
uint32_t WindowGroupOf(const xs::WindowRecord* window);

// Makes `transient` a transient of `owner`; a cycle is broken by removing the owner from the
// transient's tree first (its WM_TRANSIENT_FOR is deleted: the newer link stays).
void LinkTransient(uint32_t owner, uint32_t transient);
// Removes `transient` (0: all) from `owner`'s list (0: the first list that holds it). True when
// something was removed.
bool UnlinkTransient(uint32_t owner, uint32_t transient);
// `owner` when `window` is a direct or indirect transient of it, else 0.
uint32_t TransientTreeContains(uint32_t owner, uint32_t window);
uint32_t FindTransientAncestor(uint32_t window, uint32_t owner);
xs::WindowRecord* TopmostTransientOf(xs::WindowRecord* window);
xs::WindowRecord* FocusTargetWindow(xs::WindowRecord* window);
void RegisterGroupWindow(xs::WindowRecord* window);
xs::WindowRecord* FindGroupWindow(uint32_t clientPart, uint32_t mask, uint32_t group);

// The transient entries (owner first, then its transients in order), newest owner first; tests.
struct TransientLink {
    uint32_t id;
    int32_t mode;
};
int TransientEntryCount();
bool TransientEntry(int index, uint32_t* owner, const TransientLink** links, int* count);

// Applies one action (0 withdraw, 1 restore, 3 iconify) to the transient `transient` of `owner`;
// returns its window, or null.
xs::WindowRecord* TransientAction(uint32_t owner, uint32_t transient, int32_t action);
// Applies an action to all transients of a window, recursively: 0 without an entry, 1, or 2 when
// a modal transient took the keyboard focus (a restore that did not hand it on gives it to the
// window itself).
int32_t PropagateTransientState(uint32_t window, int32_t action);

// State a running recursive transient action keeps (the actions themselves are the window
// manager's); `UnlinkTransient` does nothing while an iconify runs or a removal is under way.
struct TransientActionRecord {
    int32_t depth = 0;
    int32_t action = 0;  // 0 withdraw, 1 restore, 3 iconify
};
extern TransientActionRecord TransientActionState;
// The system-modal window, and whether any top-level was made topmost.
extern xs::WindowRecord* SystemModalWindow;
extern bool TopmostMade;

// --- types and states -----------------------------------------------------------------------

// 0 withdrawn, 1 normal, 2 maximised, 3 iconic.
int32_t InitialWindowState(const xs::WindowRecord* window);
bool IsGreeterWindow(const xs::WindowRecord* window);
bool IsDesktopTypeWindow(xs::WindowRecord* window);
void AddDesktopWindow(xs::WindowRecord* window, uint32_t id);
void ForEachDesktopWindow(void (*visit)(xs::WindowRecord* window, void* argument), void* argument);
// Empties the desktop-window list (server reset).
void ForgetDesktopWindows();
// Root property 70 of `count` elements: its first `count` bytes (all of a format-8 value), at most
// 31 characters, as a signed decimal window id, added to the desktop-window list.
void NoteDesktopWindowProperty(uint32_t count, const uint8_t* data);
uint32_t NativeExStyle(xs::WindowRecord* window);
// Native mode, when a top-level is realized: desktop and dock types become client-managed popups;
// docks and the above and below states decide the topmost band with "TaskBarAlwaysOnTop".
void ApplyWindowType(xs::WindowRecord* window);
// Native mode: the window's native window enters (leaves) the topmost band; hostFlags bit 21.
void SetKeepOnTop(xs::WindowRecord* window, bool on);
// Native mode, once per window: the window becomes override-redirect and its native window is
// made again without an owner.
void MakeClientManagedPopup(xs::WindowRecord* window);
bool HasNetWmState(const xs::WindowRecord* window, uint32_t atom);
bool IsRailWindow(const xs::WindowRecord* window);
bool IsDockOrTaskbar(const xs::WindowRecord* window);
// The first value of the window-type list, or 0.
uint32_t FirstWindowType(const xs::WindowRecord* window);

// --- sizes ----------------------------------------------------------------------------------

// The size hints a window's WM_NORMAL_HINTS hold; a part is set only when flagged and the
// property has its elements. "IgnoreMinMaxInfo" clears the stored minimum and maximum flags.
struct SizeHints {
    bool present = false;
    uint32_t flags = 0;
    bool hasMin = false, hasMax = false, hasIncrement = false, hasBase = false;
    int32_t minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
    int32_t widthIncrement = 0, heightIncrement = 0, baseWidth = 0, baseHeight = 0;
};
SizeHints ReadSizeHints(xs::WindowRecord* window);

// MINMAXINFO as Win32 lays it out.
struct MinMaxPoint {
    int32_t x, y;
};
struct MinMaxSizes {
    MinMaxPoint reserved, maxSize, maxPosition, minTrackSize, maxTrackSize;
};
// What the native side reports for FillMinMaxInfo.
struct MinMaxContext {
    int32_t border = 0, caption = 0;  // NativeFrameMetrics of the native window
    bool maximised = false, hidden = false;
    bool monitorKnown = false;
    MonitorRect monitor;  // the native window's monitor
    MonitorRect work;     // the system's work area
};
// Adjusts the native size limits from the size hints; true when the maximise box must go.
bool FillMinMaxInfo(xs::WindowRecord* window, MinMaxSizes* info, const MinMaxContext& context);

// Forgets every table (tests, server reset).
void WindowHintsResetForTest();

}  // namespace kvlc::display
