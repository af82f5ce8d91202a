// The window-manager hints of native top-levels: tables, predicates and size limits.
#include "display/WindowHints.h"

#include "display/DisplayScreen.h"
#include "display/NativeRecreation.h"
#include "display/TopLevelFocus.h"
#include "display/TopLevelNative.h"
#include "display/WindowControl.h"
#include "protocol/WQPRequestWriter.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/XErrors.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Resource.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace kvlc::display {

namespace {

// Owner and links are held as window ids, not pointers, so a destroyed window shows up as a failed
// LookupWindowId instead of a dangling pointer.
struct TransientEntryRecord {
    uint32_t owner;
    std::vector<TransientLink> links;
};
// Newest owner first.
std::vector<TransientEntryRecord> Transients;
// Set while UnlinkTransient works on Transients. RemoveFromEntry holds an index and a reference
// into that vector, so a nested removal would shift entries under it.
bool RemovalRunning = false;

// Names the modal window recorded for one pair of client and window group. The group is 0 when the
// registered window carried no group hint.
struct GroupRecord {
    uint32_t clientPart;
    uint32_t group;
    uint32_t windowId;  // looked up on use: the record outlives no window
};
// Holds at most one record per pair of clientPart and group, because RegisterGroupWindow updates a
// matching record before it considers inserting one.
std::vector<GroupRecord> Groups;

// Ids without duplicates. An id may outlive its window; ForEachDesktopWindow drops those that no
// longer resolve.
std::vector<uint32_t> DesktopWindows;

// The pointer leads into Transients and is good only until an entry is inserted or erased, so
// callers look it up again after anything that may link or unlink.
TransientEntryRecord* EntryOf(uint32_t owner) {
    for (TransientEntryRecord& e : Transients)
        if (e.owner == owner) return &e;
    return nullptr;
}

// Keeps the part of a resource id that tells clients apart: two windows of one client give the
// same id & ClientMask().
uint32_t ClientMask() { return ~xs::ResourceValueMask(); }

// 8-bit text, or UTF-16 text of a 16-bit property, contains an ASCII word.
bool PropertyTextContains(const xs::PropertyNode* p, const char* word) {
    // Property data carries no terminator, so both searches below are bounded by p->length, which
    // counts elements of the given format and not bytes.
    const size_t n = std::strlen(word);
    if (!p->data || p->length < n) return false;
    if (p->format == 8) {
        const auto* s = static_cast<const char*>(p->data);
        return std::search(s, s + p->length, word, word + n) != s + p->length;
    }
    if (p->format == 16) {
        const auto* s = static_cast<const uint16_t*>(p->data);
        // With 9 elements and a 7-letter word, i runs from 0 to 2, so s[i + k] stays inside the
        // data.
        for (size_t i = 0; i + n <= p->length; ++i) {
            size_t k = 0;
            while (k < n && s[i + k] == uint16_t(uint8_t(word[k]))) ++k;
            if (k == n) return true;
        }
    }
    return false;
}

// The scan ends at the first index PropertyElement32 refuses. A missing property, a format other
// than 32 and an empty list therefore all give false.
bool ListContains(const xs::PropertyNode* p, uint32_t value) {
    uint32_t v;
    for (uint32_t i = 0; p && PropertyElement32(p, i, &v); ++i)
        if (v == value) return true;
    return false;
}

// Removes `transient` (0: all) from one entry; drops the entry once empty.
bool RemoveFromEntry(size_t index, uint32_t transient) {
    // The reference holds for the whole loop because nothing in it inserts or erases entries of
    // Transients; only the links of this entry and the Groups table change.
    TransientEntryRecord& e = Transients[index];
    bool removed = false;
    for (size_t i = 0; i < e.links.size();) {
        // Copied out because the link itself is erased before the id is used for the flag and
        // group updates.
        const uint32_t id = e.links[i].id;
        if (transient && id != transient) {
            ++i;
            continue;
        }
        // The link has to go before FindGroupWindow runs below, otherwise the search could hand
        // back the very window being removed through this link.
        e.links.erase(e.links.begin() + ptrdiff_t(i));
        removed = true;
        if (xs::WindowRecord* w = LookupWindowId(id)) w->nativeFlags &= ~NativeFlag::Transient;
        // A group record that named the removed window is pointed at another mode-3 transient of
        // the same client, or dropped if there is none. The replacement may belong to another
        // group, as FindGroupWindow falls back to the last one seen.
        for (size_t g = 0; g < Groups.size();) {
            if (Groups[g].windowId != id) {
                ++g;
                continue;
            }
            if (xs::WindowRecord* other = FindGroupWindow(Groups[g].clientPart, ClientMask(), Groups[g].group)) {
                Groups[g].windowId = other->drawable.id;
                ++g;
            } else {
                Groups.erase(Groups.begin() + ptrdiff_t(g));
            }
        }
    }
    // Dropping the empty entry shifts the later ones down, so any index or EntryOf pointer taken
    // earlier is stale after this call.
    if (Transients[index].links.empty()) {
        if (xs::WindowRecord* w = LookupWindowId(Transients[index].owner))
            w->nativeFlags &= ~NativeFlag::TransientOwner;
        Transients.erase(Transients.begin() + ptrdiff_t(index));
    }
    return removed;
}

// The subtree of an entry for a mode-3 transient of group `group` (found: returned at once); the
// last mode-3 transient seen is kept in `last`. Each entry is searched once: a broken table with a
// cycle or a shared subtree stays linear instead of exploding.
xs::WindowRecord* SearchGroupTree(const TransientEntryRecord& e, uint32_t group, xs::WindowRecord** last, int depth,
                                  std::vector<uint32_t>* seen) {
    // The list of visited owners ends cycles, and the depth limit bounds recursion on a very long
    // chain.
    if (depth > 64 || std::find(seen->begin(), seen->end(), e.owner) != seen->end()) return nullptr;
    seen->push_back(e.owner);
    // Depth first: the tree below a link is searched before the link itself, so a nested modal
    // window of the group wins over the one that owns it.
    for (const TransientLink& t : e.links) {
        if (const TransientEntryRecord* below = EntryOf(t.id))
            if (xs::WindowRecord* found = SearchGroupTree(*below, group, last, depth + 1, seen)) return found;
        if (t.mode != 3) continue;
        xs::WindowRecord* w = LookupWindowId(t.id);
        if (!w) continue;
        // An exact group match ends the search. Other mode-3 windows overwrite *last, which leaves
        // the latest one as the fallback.
        if (WindowGroupOf(w) == group) return w;
        *last = w;
    }
    return nullptr;
}

// The direct owner of `window` in `owner`'s tree, or 0; each entry is searched once.
uint32_t TreeContains(uint32_t owner, uint32_t window, int depth, std::vector<uint32_t>* seen) {
    // The result is the immediate owner and not the root of the search. With A owning B and B
    // owning C, asking A's tree for C returns B, which is the entry UnlinkTransient needs.
    const TransientEntryRecord* e = EntryOf(owner);
    if (!e || depth > 64 || std::find(seen->begin(), seen->end(), owner) != seen->end()) return 0;
    seen->push_back(owner);
    for (const TransientLink& t : e->links) {
        if (t.id == window) return owner;
        if (const uint32_t below = TreeContains(t.id, window, depth + 1, seen)) return below;
    }
    return 0;
}

// Narrows sums and products computed in 64 bits, so an oversized hint saturates instead of
// wrapping to the other sign.
int64_t Clamp32(int64_t v) { return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); }

}  // namespace

// PropagateTransientState stores the action in progress and its nesting depth here.
// UnlinkTransient and TransientAction read it to tell which operation they are running inside.
TransientActionRecord TransientActionState;
// FocusTargetWindow returns this pointer ahead of every other rule, without a lookup or a realized
// test, so it must not outlive its window.
xs::WindowRecord* SystemModalWindow = nullptr;
// A latch: once a window has been made topmost, ApplyWindowType also raises override-redirect
// windows, which would otherwise open beneath it. Turning KeepOnTop off does not clear it.
bool TopmostMade = false;

const xs::PropertyNode* FindWindowProperty(const xs::WindowRecord* window, int32_t atom) {
    if (!window || !window->optional) return nullptr;
    for (const xs::PropertyNode* p = window->optional->properties; p; p = p->next)
        if (p->name == atom) return p;
    return nullptr;
}

// The index counts 32-bit elements. On failure *value is left untouched, which lets callers preset
// a default. Copying the bytes makes no demand on the alignment of the data.
bool PropertyElement32(const xs::PropertyNode* p, uint32_t index, uint32_t* value) {
    if (!p || p->format != 32 || !p->data || index >= p->length) return false;
    std::memcpy(value, static_cast<const uint8_t*>(p->data) + size_t(index) * 4, 4);
    return true;
}

// Gives null for id 0 and for ids that no longer name a window. Code in this namespace calls it
// again after operations that may destroy a window, instead of keeping the old pointer.
xs::WindowRecord* LookupWindowId(uint32_t id) {
    void* value = nullptr;
    if (!id || xs::FindResourceByType(&value, id, xs::ResourceTypeWindow, nullptr) != Success) return nullptr;
    return static_cast<xs::WindowRecord*>(value);
}

int32_t MotifInputMode(const xs::WindowRecord* window) {
    const xs::PropertyNode* p = FindWindowProperty(window, AtomMotifHints);
    uint32_t flags, mode;
    // Element 3 counts only if bit 4 of the flags in element 0 is set. The result is -1 without a
    // mode and otherwise 0 to 255, so callers test the sign for presence.
    if (!PropertyElement32(p, 0, &flags) || !(flags & 4) || !PropertyElement32(p, 3, &mode)) return -1;
    return int32_t(mode & 0xFF);
}

uint32_t WindowGroupOf(const xs::WindowRecord* window) {
    const xs::PropertyNode* p = FindWindowProperty(window, AtomWmHints);
    uint32_t flags, group;
    // The group id is element 8, marked valid by flag 0x40, so the property needs at least 9
    // elements. A result of 0 means no group.
    if (!p || p->length <= 8 || !PropertyElement32(p, 0, &flags) || !(flags & 0x40) || !PropertyElement32(p, 8, &group))
        return 0;
    return group;
}

void LinkTransient(uint32_t owner, uint32_t transient) {
    xs::WindowRecord* a = LookupWindowId(owner);
    xs::WindowRecord* b = LookupWindowId(transient);
    if (!a || !b) return;
    try {
        // If the new owner already lies somewhere below the new transient, this link would close a
        // cycle. With B owning A, a call to make A own B finds c = B, deletes A's transient
        // property and removes A from B's entry before the new link is added.
        if (std::vector<uint32_t> seen; const uint32_t c = TreeContains(transient, owner, 0, &seen)) {
            xs::DeleteProperty(a, AtomWmTransientFor);
            UnlinkTransient(c, owner);
        }
        // Looked up after the cycle is broken, since that removal may have erased or moved
        // entries.
        TransientEntryRecord* e = EntryOf(owner);
        if (!e) {
            Transients.insert(Transients.begin(), TransientEntryRecord{owner, {}});
            // Taken from the vector again because the insertion may have reallocated it; the new
            // entry sits at the front to keep the newest owner first.
            e = &Transients.front();
        }
        a->nativeFlags |= NativeFlag::TransientOwner;
        // A repeated link changes neither the list nor the mode stored with the existing link.
        for (const TransientLink& t : e->links)
            if (t.id == transient) return;
        // Mode 0 stands until the window's own hint supplies one below.
        e->links.push_back(TransientLink{transient, 0});
        b->nativeFlags |= NativeFlag::Transient;
        // The link keeps the full mode byte while the window flags take its low two bits. Without
        // a hint the window's modal bits stay as they were.
        if (const int32_t mode = MotifInputMode(b); mode >= 0) {
            e->links.back().mode = mode;
            b->hostFlags = (b->hostFlags & ~HostFlag::ModalMask) | (uint32_t(mode & 3) << HostFlag::ModalShift);
        }
    } catch (const std::bad_alloc&) {
        LogPrint(LOG_WARN, "Window hints: no memory for the transient of 0x%x\n", transient);
    }
}

bool UnlinkTransient(uint32_t owner, uint32_t transient) {
    // While action 3 is being propagated links are kept, so that a later action 1 still finds the
    // windows it has to bring back. The second test turns away a removal started from within
    // another.
    if ((TransientActionState.depth > 0 && TransientActionState.action == 3) || RemovalRunning) return false;
    RemovalRunning = true;
    bool removed = false;
    // Owner 0 means the owner is unknown: entries are tried in order until one gives up the
    // transient. With a given owner, transient 0 empties that owner's whole entry.
    if (owner == 0) {
        for (size_t i = 0; i < Transients.size() && !removed; ++i) removed = RemoveFromEntry(i, transient);
    } else {
        for (size_t i = 0; i < Transients.size(); ++i)
            if (Transients[i].owner == owner) {
                removed = RemoveFromEntry(i, transient);
                break;
            }
    }
    RemovalRunning = false;
    return removed;
}

uint32_t TransientTreeContains(uint32_t owner, uint32_t window) {
    std::vector<uint32_t> seen;
    return TreeContains(owner, window, 0, &seen);
}

// With an owner given, this answers whether that owner is an ancestor. With 0 it returns the first
// table entry whose tree holds the window, which may be an owner in the middle of a chain and not
// its root.
uint32_t FindTransientAncestor(uint32_t window, uint32_t owner) {
    if (owner) return TransientTreeContains(owner, window) ? owner : 0;
    for (const TransientEntryRecord& e : Transients)
        if (TransientTreeContains(e.owner, window)) return e.owner;
    return 0;
}

xs::WindowRecord* TopmostTransientOf(xs::WindowRecord* window) {
    // The step limit ends the walk even if links form a cycle. The last window reached is
    // returned, so a window without transients returns itself and null returns null.
    for (int guard = 0; window && guard < 64; ++guard) {
        const TransientEntryRecord* e = EntryOf(window->drawable.id);
        if (!e || e->links.empty()) break;
        xs::WindowRecord* next = nullptr;
        if (e->links.size() == 1) {
            next = LookupWindowId(e->links[0].id);
        } else if (xs::CurrentRootWindow) {
            // With several transients the first linked child of the root wins. Siblings are kept
            // from top to bottom, so this is the one highest in the stack.
            for (xs::WindowRecord* c = xs::CurrentRootWindow->firstChild; c && !next; c = c->nextSib)
                for (const TransientLink& t : e->links)
                    if (t.id == c->drawable.id) next = c;
        }
        if (!next) break;
        window = next;
    }
    return window;
}

xs::WindowRecord* FocusTargetWindow(xs::WindowRecord* window) {
    if (SystemModalWindow) return SystemModalWindow;
    if (!window) return nullptr;
    const uint32_t id = window->drawable.id;
    // Only a window without an input mode of its own is redirected to the modal window of its
    // group.
    if (MotifInputMode(window) < 0) {
        const uint32_t client = id & ClientMask();
        // A window without a group hint is treated as the leader of a group named by its own id,
        // so it matches records of windows whose hints point at it.
        const uint32_t group = WindowGroupOf(window) ? WindowGroupOf(window) : id;
        for (const GroupRecord& g : Groups) {
            xs::WindowRecord* modal = g.clientPart == client && g.group == group ? LookupWindowId(g.windowId) : nullptr;
            if (!modal || !xs::IsRealized(modal)) continue;
            // Any other member of the group yields to the modal window. The modal window itself
            // passes focus down to its topmost transient, and null is returned if that one is not
            // realized.
            if (modal != window) return modal;
            xs::WindowRecord* top = TopmostTransientOf(window);
            return top && xs::IsRealized(top) ? top : nullptr;
        }
    }
    if (window->nativeFlags & NativeFlag::TransientOwner)
        if (const TransientEntryRecord* e = EntryOf(id))
            for (const TransientLink& t : e->links) {
                // The first link of mode 1 or 3 decides. If its window is gone or not realized the
                // result is null and not the owner, so a blocked owner does not receive focus.
                if (t.mode != 1 && t.mode != 3) continue;
                xs::WindowRecord* w = LookupWindowId(t.id);
                if (!w) {
                    LogPrintRaw("orphan pTsf detected\n");
                    return nullptr;
                }
                return xs::IsRealized(w) ? w : nullptr;
            }
    return xs::IsRealized(window) ? window : nullptr;
}

void RegisterGroupWindow(xs::WindowRecord* window) {
    if (!window) return;
    const uint32_t id = window->drawable.id;
    const uint32_t client = id & ClientMask(), group = WindowGroupOf(window);
    for (GroupRecord& g : Groups)
        if (g.clientPart == client && g.group == group) {
            // A newcomer replaces the recorded window unless that window is one of its own
            // transients. With dialog A owning dialog B, registering A again leaves B as the
            // group's modal window.
            if (!TransientTreeContains(id, g.windowId)) g.windowId = id;
            return;
        }
    try {
        Groups.insert(Groups.empty() ? Groups.begin() : Groups.begin() + 1, GroupRecord{client, group, id});
    } catch (const std::bad_alloc&) {
        LogPrint(LOG_WARN, "Window hints: no memory for the group of 0x%x\n", id);
    }
}

xs::WindowRecord* FindGroupWindow(uint32_t clientPart, uint32_t mask, uint32_t group) {
    xs::WindowRecord* last = nullptr;
    for (const TransientEntryRecord& e : Transients) {
        // Entries are filtered by the client of the owner. An exact group match in any of them
        // returns at once; otherwise the last mode-3 transient over all matching entries is used.
        if ((e.owner & mask) != clientPart) continue;
        std::vector<uint32_t> seen;
        if (xs::WindowRecord* found = SearchGroupTree(e, group, &last, 0, &seen)) return found;
    }
    return last;
}

int TransientEntryCount() { return int(Transients.size()); }

// *links points into the table and is valid until the table changes. The outputs are not written
// when the index is out of range.
bool TransientEntry(int index, uint32_t* owner, const TransientLink** links, int* count) {
    if (index < 0 || size_t(index) >= Transients.size()) return false;
    *owner = Transients[size_t(index)].owner;
    *links = Transients[size_t(index)].links.data();
    *count = int(Transients[size_t(index)].links.size());
    return true;
}

int32_t InitialWindowState(const xs::WindowRecord* window) {
    int32_t state = xs::IsMapped(window) ? 1 : 0;
    uint32_t v;
    // The stored state replaces the one derived from mapping, except on override-redirect windows.
    if (!xs::OverrideRedirectOf(window) && PropertyElement32(FindWindowProperty(window, AtomWmState), 0, &v))
        state = int32_t(v);
    const xs::PropertyNode* list = FindWindowProperty(window, AtomWindowStateList);
    // Both maximised states are needed; one alone changes nothing. A stored state of 1 becomes 2,
    // while 3 stays 3.
    if (ListContains(list, StateMaximisedVert) && ListContains(list, StateMaximisedHorz)) state = state == 3 ? 3 : 2;
    return state;
}

bool IsGreeterWindow(const xs::WindowRecord* window) {
    const xs::PropertyNode* name = FindWindowProperty(window, AtomWmName);
    return name && name->length > 6 && PropertyTextContains(name, "greeter");
}

bool IsDesktopTypeWindow(xs::WindowRecord* window) {
    if (!window) return false;
    const uint32_t id = window->drawable.id;
    // A recorded id counts as a desktop window whatever its properties say now. The flag is set
    // again because the id may have been recorded before its window existed.
    if (std::find(DesktopWindows.begin(), DesktopWindows.end(), id) != DesktopWindows.end()) {
        window->hostFlags |= HostFlag::DesktopWindow;
        return true;
    }
    if (FirstWindowType(window) != WindowTypeDesktop || IsGreeterWindow(window)) return false;
    AddDesktopWindow(window, id);
    return true;
}

void AddDesktopWindow(xs::WindowRecord* window, uint32_t id) {
    // The id is recorded even if no window has it yet. When memory runs out the function returns
    // before setting the flag, so this call does not flag a window it failed to record.
    if (std::find(DesktopWindows.begin(), DesktopWindows.end(), id) == DesktopWindows.end()) {
        try {
            DesktopWindows.push_back(id);
        } catch (const std::bad_alloc&) {
            LogPrint(LOG_WARN, "Window hints: no memory for desktop window 0x%x\n", id);
            return;
        }
    }
    if (!window) window = LookupWindowId(id);
    if (window) window->hostFlags |= HostFlag::DesktopWindow;
}

void ForEachDesktopWindow(void (*visit)(xs::WindowRecord* window, void* argument), void* argument) {
    // Index and size are read afresh each round, so a visitor may add ids. After an erase the
    // index stays, because the next id has moved into its place.
    for (size_t i = 0; i < DesktopWindows.size();) {
        xs::WindowRecord* w = LookupWindowId(DesktopWindows[i]);
        if (!w) {
            DesktopWindows.erase(DesktopWindows.begin() + ptrdiff_t(i));
            continue;
        }
        visit(w, argument);
        ++i;
    }
}

// Empties the list only; windows already flagged with HostFlag::DesktopWindow keep that flag.
void ForgetDesktopWindows() { DesktopWindows.clear(); }

void NoteDesktopWindowProperty(uint32_t count, const uint8_t* data) {
    char text[32];
    // At most 31 bytes are taken, leaving room for the terminator that the property data itself
    // does not supply.
    const uint32_t n = std::min<uint32_t>(count, 31);
    if (n) std::memcpy(text, data, n);
    text[n] = 0;
    const char* s = text;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool negative = false;
    if (*s == '-' || *s == '+') negative = *s++ == '-';
    uint64_t value = 0;
    // The value saturates at 0xFFFFFFFF after each digit, so the 64-bit product cannot overflow.
    // The text "4194305" gives id 0x400001, and text without digits gives 0, which resolves to no
    // window.
    for (; *s >= '0' && *s <= '9'; ++s) value = std::min<uint64_t>(value * 10 + uint64_t(*s - '0'), 0xFFFFFFFFull);
    const uint32_t id = negative ? uint32_t(0u - uint32_t(value)) : uint32_t(value);
    AddDesktopWindow(nullptr, id);
}

uint32_t FirstWindowType(const xs::WindowRecord* window) {
    uint32_t v = 0;
    return PropertyElement32(FindWindowProperty(window, AtomWindowType), 0, &v) ? v : 0;
}

uint32_t NativeExStyle(xs::WindowRecord* window) {
    if (!window || xs::OverrideRedirectOf(window)) return 0;
    uint32_t ex = 0;
    // A dock gets the topmost style only when it lies below y = 500, so one placed at the top of
    // the screen is left out.
    if (FirstWindowType(window) == WindowTypeDock && (AppliedSettings.useNetWmType & 2) &&
        !(window->hostFlags & HostFlag::DesktopWindow) && window->drawable.y > 500 &&
        AppliedSettings.taskBarAlwaysOnTop)
        ex = kExStyleToolWindow | kExStyleTopmost;
    const xs::PropertyNode* list = FindWindowProperty(window, AtomWindowStateList);
    uint32_t v;
    // The list is applied in order and the last entry wins: Above then Below ends without topmost,
    // Below then Above ends with it. Below removes the topmost bit of a dock but leaves its
    // tool-window bit.
    for (uint32_t i = 0; PropertyElement32(list, i, &v); ++i) {
        if (v == StateAbove) ex |= kExStyleTopmost;
        if (v == StateBelow) ex &= ~kExStyleTopmost;
    }
    // This query has side effects: the window is marked and the latch set, so that later calls
    // treat it like one raised through SetKeepOnTop.
    if (ex & kExStyleTopmost) {
        window->hostFlags |= HostFlag::KeepOnTop;
        TopmostMade = true;
    }
    return ex;
}

bool HasNetWmState(const xs::WindowRecord* window, uint32_t atom) {
    return ListContains(FindWindowProperty(window, AtomWindowStateList), atom);
}

bool IsRailWindow(const xs::WindowRecord* window) {
    const xs::PropertyNode* p = FindWindowProperty(window, AtomWmClass);
    // The length counts elements, so it is turned into bytes before the comparison. Any class text
    // that starts with these four letters matches.
    const uint32_t bytes = p ? p->length * uint32_t(p->format / 8) : 0;
    return p && p->data && bytes >= 4 && std::memcmp(p->data, "RAIL", 4) == 0;
}

bool IsDockOrTaskbar(const xs::WindowRecord* window) {
    // Follows the first child at each level and does not visit siblings, so a dock below a second
    // child is not found.
    for (const xs::WindowRecord* w = window; w; w = w->firstChild) {
        if (ListContains(FindWindowProperty(w, AtomWindowType), WindowTypeDock)) return true;
        const xs::PropertyNode* name = FindWindowProperty(w, AtomWmName);
        if (name && name->format == 8 && name->length == 7 && std::memcmp(name->data, "TaskBar", 7) == 0) return true;
    }
    return false;
}

SizeHints ReadSizeHints(xs::WindowRecord* window) {
    SizeHints h;
    xs::PropertyNode* p = const_cast<xs::PropertyNode*>(FindWindowProperty(window, AtomWmNormalHints));
    uint32_t flags;
    if (!PropertyElement32(p, 0, &flags)) return h;
    // The minimum and maximum bits are cleared in the stored property as well, so later readers of
    // it see no limits either.
    if (AppliedSettings.ignoreMinMaxInfo) {
        flags &= ~0x30u;
        std::memcpy(p->data, &flags, 4);
    }
    // Set as soon as the flags can be read, even if none of the four size pairs below turns out to
    // be usable.
    h.present = true;
    h.flags = flags;
    auto element = [p](uint32_t i) {
        uint32_t v = 0;
        PropertyElement32(p, i, &v);
        return int32_t(v);
    };
    // Each pair needs its flag and a property long enough for its second element: the minimum is
    // in elements 5 and 6, hence a length above 6. A truncated property loses just the pairs it
    // cannot hold.
    h.hasMin = (flags & 0x10) && p->length > 6;
    h.hasMax = (flags & 0x20) && p->length > 8;
    h.hasIncrement = (flags & 0x40) && p->length > 10;
    h.hasBase = (flags & 0x100) && p->length > 16;
    if (h.hasMin) h.minWidth = element(5), h.minHeight = element(6);
    if (h.hasMax) {
        h.maxWidth = element(7), h.maxHeight = element(8);
        if (h.hasMin) {
            // The stored maximum is raised to the minimum.
            h.maxWidth = std::max(h.maxWidth, h.minWidth);
            h.maxHeight = std::max(h.maxHeight, h.minHeight);
            const int32_t stored[2] = {h.maxWidth, h.maxHeight};
            // Byte 28 is element 7, the start of the maximum pair. With a minimum width of 200 and
            // a maximum of 100, both the result and the property end up with 200.
            std::memcpy(static_cast<uint8_t*>(p->data) + 28, stored, 8);
        }
    }
    if (h.hasIncrement) h.widthIncrement = element(9), h.heightIncrement = element(10);
    if (h.hasBase) h.baseWidth = element(15), h.baseHeight = element(16);
    return h;
}

bool FillMinMaxInfo(xs::WindowRecord* window, MinMaxSizes* info, const MinMaxContext& c) {
    const SizeHints h = ReadSizeHints(window);
    if (!h.present) return false;
    const int64_t b = c.border, cap = c.caption;
    const int32_t rootWidth = RootRect.width, rootHeight = RootRect.height;
    MinMaxPoint& track = info->maxTrackSize;
    // A window that is not maximised may not be tracked larger than the root; a hidden one is
    // allowed one extra row.
    if (!c.maximised) {
        track.x = std::min(track.x, rootWidth);
        track.y = std::min(track.y, rootHeight + (c.hidden ? 1 : 0));
    }
    if (!AppliedSettings.fitWindowToDisplay) {
        track.x = int32_t(Clamp32(int64_t(track.x * AppliedSettings.maxWindowOverdraw)));
        track.y = int32_t(Clamp32(int64_t(track.y * AppliedSettings.maxWindowOverdraw)));
    }
    if (h.hasMin || h.hasBase) {
        // The base size stands in when there is no minimum. Hints describe the client area, so
        // frame sizes are added: a 200 by 100 minimum with border 4 and caption 20 becomes 208 by
        // 128.
        const int64_t w = h.hasMin ? h.minWidth : h.baseWidth, ht = h.hasMin ? h.minHeight : h.baseHeight;
        MinMaxPoint& min = info->minTrackSize;
        min.x = int32_t(Clamp32(w + 2 * b));
        min.y = int32_t(Clamp32(ht + 2 * b + cap));
        // Minimum and maximum must not cross. When windows are fitted to the display the minimum
        // gives way, otherwise the maximum is raised.
        if (AppliedSettings.fitWindowToDisplay) {
            min.x = std::min(min.x, track.x);
            min.y = std::min(min.y, track.y);
        } else {
            track.x = std::max(track.x, min.x);
            track.y = std::max(track.y, min.y);
        }
    }
    // The maximum counts only if it is smaller than the root in both directions. It can lower the
    // sizes already in info but not raise them.
    if (h.hasMax && h.maxWidth < rootWidth && h.maxHeight < rootHeight) {
        const int32_t w = int32_t(std::min<int64_t>(h.maxWidth + 2 * b, 32766));
        const int32_t ht = int32_t(std::min<int64_t>(h.maxHeight + 2 * b + cap, 32766));
        info->maxSize.x = std::min(info->maxSize.x, w);
        info->maxSize.y = std::min(info->maxSize.y, ht);
        track.x = std::min(track.x, w);
        track.y = std::min(track.y, ht);
        // Positions here are relative to the monitor: a root at x = 0 and a monitor starting at
        // 1920 give -1920.
        if (c.monitorKnown && (c.monitor.width() < info->maxSize.x || c.monitor.height() < info->maxSize.y))
            info->maxPosition = MinMaxPoint{RootRect.x - c.monitor.left, RootRect.y - c.monitor.top};
    }
    // The result does not report whether info was filled. It is true when the right and bottom of
    // the work rectangle equal the minimum track size, and false without hints, in which case info
    // is untouched.
    return c.work.right == info->minTrackSize.x && c.work.bottom == info->minTrackSize.y;
}

xs::WindowRecord* TransientAction(uint32_t owner, uint32_t transient, int32_t action) {
    xs::WindowRecord* b = LookupWindowId(transient);
    if (!b) {
        // A vanished window can still have a link. It is dropped only for a removal that is not
        // running inside some other action.
        if (action == 0 && TransientActionState.action == 0) UnlinkTransient(owner, transient);
        return nullptr;
    }
    const uint32_t state = b->nativeFlags & NativeFlag::StateMask;
    switch (action) {
        case 0:
            xs::UnmapWindow(b, false);
            UnlinkTransient(owner, transient);
            // Looked up again because the calls before may have destroyed the window; the same
            // pattern follows each outside call in this function.
            if ((b = LookupWindowId(transient))) b->nativeFlags &= ~NativeFlag::StateMask;
            break;
        case 1: {
            // Brings back only windows that action 3 put away, so one its client had unmapped on
            // its own stays hidden.
            if (state != 3) break;
            const uint32_t above[1] = {0};
            xs::ConfigureWindow(b, 0x40, above, nullptr);  // stack mode Above
            b->nativeFlags = (b->nativeFlags & ~NativeFlag::StateMask) | 1;
            xs::MapWindow(b);
            if (!(b = LookupWindowId(transient))) break;
            LayerSetWindowPos(b, kHwndTop, 0, 0, 0, 0, Swp::NoMove | Swp::NoSize | Swp::NoActivate);
            if ((b = LookupWindowId(transient)) && b->hwnd) NotifyXWindowFocus(b->hwnd, WmRestored, 0);
            break;
        }
        case 3:
            if (state == 1) {
                xs::UnmapWindow(b, false);
                if (WindowMode.load() == 1 && !serverFocusRequest)
                    WQPRequestWriter::sendWmNotify(WmMinimised, transient);
                // State 3 is the mark action 1 looks for. It is written after the unmap, so it
                // stands whatever the unmap did to these bits.
                if ((b = LookupWindowId(transient))) b->nativeFlags = (b->nativeFlags & ~NativeFlag::StateMask) | 3;
            } else if (state != 3) {
                UnlinkTransient(owner, transient);
            }
            break;
        default: break;
    }
    return LookupWindowId(transient);
}

// Returns 0 if the window has no transients, 2 if a modal transient was chosen for focus and 1
// otherwise.
int32_t PropagateTransientState(uint32_t window, int32_t action) {
    TransientActionState.action = action;
    if (action == 0 && WindowMode.load() == 1 && !serverFocusRequest && LookupWindowId(window))
        WQPRequestWriter::sendWmNotify(WmWithdrawn, window);
    if (!EntryOf(window)) return 0;
    ++TransientActionState.depth;
    int32_t result = 1;
    if (action == 0) {
        // The first transient goes (its own transients first) until none is left; an entry that
        // stops shrinking ends the loop.
        for (size_t before = SIZE_MAX;;) {
            const TransientEntryRecord* e = EntryOf(window);
            // A removal can be refused by UnlinkTransient, so the loop goes on only while the
            // entry is shorter than in the round before.
            if (!e || e->links.empty() || e->links.size() >= before) break;
            before = e->links.size();
            const uint32_t t = e->links.front().id;
            PropagateTransientState(t, 0);
            // The nested call, or anything it set off, may have left another action here, and
            // TransientAction tests for 0 when the window is already gone.
            TransientActionState.action = 0;
            TransientAction(window, t, 0);
            if ((e = EntryOf(window)) && !e->links.empty() && e->links.front().id == t) UnlinkTransient(window, t);
        }
    } else {
        const std::vector<TransientLink> links = EntryOf(window)->links;  // actions may change the entry
        for (const TransientLink& t : links) {
            TransientAction(window, t.id, action);
            int32_t r = PropagateTransientState(t.id, action);
            TransientActionState.action = action;
            // The return value of the nested call matters for focus, which is settled only when
            // windows are brought back.
            if (action != 1) continue;
            if (r != 2) {
                // A mode-3 transient takes the focus unless something deeper already did. It is
                // looked up again after the hook and then registered as the modal window of its
                // group.
                xs::WindowRecord* modal = t.mode == 3 ? LookupWindowId(t.id) : nullptr;
                if (modal) {
                    const TopLevelHooks h = GetTopLevelHooks();
                    if (modal->hwnd && h.setFocus) h.setFocus(modal->hwnd);
                    if ((modal = LookupWindowId(t.id))) RegisterGroupWindow(modal);
                    r = 2;
                } else {
                    r = std::max(r, 1);
                }
            }
            // Each link overwrites the result, so the last one decides whether the outermost call
            // still moves focus.
            result = r;
        }
    }
    --TransientActionState.depth;
    // Only the outermost call gives focus to the window itself, and only if the result does not
    // say that a modal transient took it.
    if (action == 1 && result != 2 && TransientActionState.depth == 0) {
        const TopLevelHooks h = GetTopLevelHooks();
        xs::WindowRecord* w = LookupWindowId(window);
        if (w && w->hwnd && h.setFocus) h.setFocus(w->hwnd);
    }
    return result;
}

void SetKeepOnTop(xs::WindowRecord* window, bool on) {
    if (WindowMode.load() != 1 || !window || !window->hwnd) return;
    // The flag is updated before the early return below, so it records the request even if the
    // native window is already in the right band.
    window->hostFlags = on ? window->hostFlags | HostFlag::KeepOnTop : window->hostFlags & ~HostFlag::KeepOnTop;
    if (on && !xs::OverrideRedirectOf(window)) TopmostMade = true;
    const TopLevelHooks h = GetTopLevelHooks();
    // Already in the band asked for: nothing to move.
    if (h.exStyle && bool(h.exStyle(window->hwnd) & kExStyleTopmost) == on) return;
    const uint32_t id = window->drawable.id;
    LayerSetWindowPos(window, on ? kHwndTopmost : kHwndNoTopmost, 0, 0, 0, 0,
                      Swp::NoMove | Swp::NoSize | Swp::NoActivate);
    // Moving the window can run other code that destroys or recreates it, hence the fresh lookup.
    // The style is read again so that only the topmost bit changes.
    if ((window = LookupWindowId(id)) && window->hwnd && h.exStyle && h.setExStyle) {
        const uint32_t ex = h.exStyle(window->hwnd);
        h.setExStyle(window->hwnd, on ? ex | kExStyleTopmost : ex & ~kExStyleTopmost);
    }
}

void MakeClientManagedPopup(xs::WindowRecord* window) {
    // The ClientManaged flag makes this a one-time step; a second call does not recreate the
    // native window again.
    if (WindowMode.load() != 1 || !window || (window->hostFlags & HostFlag::ClientManaged) ||
        xs::OverrideRedirectOf(window))
        return;
    window->hostFlags |= HostFlag::ClientManaged;
    window->state |= xs::WindowState::OverrideRedirect;
    RecreateTopLevel(window, nullptr, xs::IsMapped(window));
}

void ApplyWindowType(xs::WindowRecord* window) {
    if (WindowMode.load() != 1 || !window) return;
    const uint32_t id = window->drawable.id;
    const xs::PropertyNode* types = FindWindowProperty(window, AtomWindowType);
    uint32_t type = 0, v;
    // The first desktop or dock entry in the list decides; other types before it are passed over.
    for (uint32_t i = 0; !type && PropertyElement32(types, i, &v); ++i)
        if (v == WindowTypeDesktop || v == WindowTypeDock) type = v;
    const TopLevelHooks h = GetTopLevelHooks();
    if (type == WindowTypeDesktop) {
        if (!IsGreeterWindow(window)) {
            MakeClientManagedPopup(window);
            // The window is handed over by id because the recreation just before may have
            // invalidated the pointer.
            AddDesktopWindow(nullptr, id);
        }
        return;
    }
    if (type == WindowTypeDock) {
        if (!(AppliedSettings.useNetWmType & 2) || (window->hostFlags & HostFlag::DesktopWindow)) return;
        MakeClientManagedPopup(window);
        if (!(window = LookupWindowId(id))) return;
        window->hostFlags |= HostFlag::Dock;
        if (!AppliedSettings.taskBarAlwaysOnTop) return;
        bool found = false, overrideAbove = false;
        uint32_t ex = 0;
        // Visits only the siblings ahead of this window in the list, which are the ones stacked
        // above it.
        for (xs::WindowRecord* c = window->parent ? window->parent->firstChild : nullptr; c && c != window;
             c = c->nextSib) {
            if (xs::OverrideRedirectOf(c)) overrideAbove = true;
            if (!c->hwnd || !h.isVisible || !h.isVisible(c->hwnd)) continue;
            const uint32_t siblingEx = h.exStyle ? h.exStyle(c->hwnd) : 0;
            if (siblingEx & kExStyleTopmost) continue;
            // The last visible sibling that is not topmost supplies the style given to the dock,
            // with the topmost bit added.
            ex = siblingEx | kExStyleTopmost;
            found = true;
        }
        if (found && window->hwnd && h.setExStyle) h.setExStyle(window->hwnd, ex);
        SetKeepOnTop(window, true);
        // SetKeepOnTop returns early for a window without a native handle, so the flag is set here
        // directly in case an override-redirect sibling lies above.
        if (overrideAbove && (window = LookupWindowId(id))) window->hostFlags |= HostFlag::KeepOnTop;
        return;
    }
    if (AppliedSettings.taskBarAlwaysOnTop) {
        const xs::PropertyNode* list = FindWindowProperty(window, AtomWindowStateList);
        for (uint32_t i = 0; PropertyElement32(list, i, &v); ++i) {
            if (v == StateAbove) SetKeepOnTop(window, true);
            if (v == StateBelow) SetKeepOnTop(window, false);
            // SetKeepOnTop may end the window's life, so it is resolved again before the next
            // state is applied.
            if (!(window = LookupWindowId(id))) return;
        }
    }
    // Once something is topmost, override-redirect windows have to join that band to stay visible
    // above it. Desktop windows are kept out, as they would cover the rest.
    if (TopmostMade && xs::OverrideRedirectOf(window) && !IsDesktopTypeWindow(window)) SetKeepOnTop(window, true);
}

void WindowHintsResetForTest() {
    Transients.clear();
    Groups.clear();
    DesktopWindows.clear();
    RemovalRunning = false;
    TransientActionState = TransientActionRecord{};
    SystemModalWindow = nullptr;
    TopmostMade = false;
}

}  // namespace kvlc::display

namespace kvlc::xserver {

// Returns 1 and writes both outputs if the size had to change; returns 0 and leaves them untouched
// if not. Reading the hints may also adjust the stored property.
int ApplySizeHints(WindowRecord* window, int width, int height, int* outWidth, int* outHeight) {
    using namespace kvlc::display;
    const SizeHints h = ReadSizeHints(window);
    if (!h.present) return 0;
    // Steps are counted from the base size, or from the minimum if there is no base. Negative
    // values count as 0.
    const int64_t baseW = std::max(h.hasBase ? h.baseWidth : h.hasMin ? h.minWidth : 0, 0);
    const int64_t baseH = std::max(h.hasBase ? h.baseHeight : h.hasMin ? h.minHeight : 0, 0);
    const int64_t incW = h.hasIncrement && h.widthIncrement > 0 ? h.widthIncrement : 1;
    const int64_t incH = h.hasIncrement && h.heightIncrement > 0 ? h.heightIncrement : 1;
    // Rounds down to the base plus whole steps: width 107 with base 10 and step 8 has remainder 1
    // and gives 106. Below the base the remainder is negative, so width 5 rises to 10.
    int64_t w = width - (int64_t(width) - baseW) % incW;
    int64_t ht = height - (int64_t(height) - baseH) % incH;
    if (h.hasMin) {
        w = std::max<int64_t>(w, h.minWidth);
        ht = std::max<int64_t>(ht, h.minHeight);
    }
    // Applied last, which cannot undercut the minimum because ReadSizeHints has raised the maximum
    // to at least that.
    if (h.hasMax) {
        w = std::min<int64_t>(w, h.maxWidth);
        ht = std::min<int64_t>(ht, h.maxHeight);
    }
    if (w == width && ht == height) return 0;
    // A shrinking window whose right edge would fall left of 0 gets one step back: at x = -100 a
    // width of 96 with step 8 becomes 104, leaving 4 columns in view.
    if (width < window->drawable.width && w + window->drawable.x < 0) w += incW;
    *outWidth = int(std::clamp<int64_t>(w, 0, INT32_MAX));
    *outHeight = int(std::clamp<int64_t>(ht, 0, INT32_MAX));
    return 1;
}

}  // namespace kvlc::xserver
