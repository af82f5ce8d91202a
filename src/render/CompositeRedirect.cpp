/*
 * Keeps the list of redirections on each window and turns it into the window's actual state. A
 * request adds a record that is also a server resource, and removing that resource, by request or
 * after a failure, leads to FreeRedirectRecord, which unlinks it. CheckRedirect compares what the
 * list asks for with what the window has, then gives it a pixmap or takes it away. Changes on a
 * viewable window are bracketed by MarkRedirectWindows and RevalidateMarkedWindows, so clips are
 * recomputed after the state has settled. HandleComposite is the entry for messages and runs the
 * deferred border painting at the end.
 */
#include "render/Composite.h"
#include "render/Damage.h"
#include "render/PictureLayer.h"

#include "foundation/util/AppliedSettings.h"
#include "xserver/Pixmap.h"
#include "xserver/Privates.h"

#include <cstdlib>
#include <cstring>

namespace kvlc::render {

using namespace xserver;

ResourceType CompositeRedirectType = 0;
PrivateStorageKey CompositeScreenKey{};

namespace {

// The server generation the type was registered in; -1 before the first registration.
int32_t TypeGeneration = -1;

bool RegisterRedirectType() {
    // A type from an earlier generation, or a number that now belongs to another delete function,
    // is not reused; a new one is registered instead.
    if (TypeGeneration == ServerGeneration && ResourceTypeStillOurs(CompositeRedirectType, FreeRedirectResource))
        return true;
    CompositeRedirectType = AddResourceType(FreeRedirectResource);
    if (!CompositeRedirectType) return false;
    GetResourceTypeRecord(CompositeRedirectType)->errorCode = BadValue;
    TypeGeneration = ServerGeneration;
    return true;
}

CompositeScreenPrivate** ScreenSlot(ScreenRecord* screen) {
    if (!screen || !CompositeScreenKey.initialized || !screen->privateArea) return nullptr;
    return static_cast<CompositeScreenPrivate**>(PrivateSlice(screen->privateArea, &CompositeScreenKey));
}

// Maps the private's updateMode to the mode kept in the window's state bits, where 0 is left to
// mean not redirected: automatic 0 becomes 1, manual 1 becomes 2.
int ModeOfUpdate(const CompositeWindowPrivate* cw) { return cw->updateMode == 0 ? 1 : 2; }

// Lowest byte first: 78 56 34 12 gives 0x12345678. The casts come before the shifts so that a top
// byte of 0x80 or more does not overflow a signed int.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

CompositeScreenPrivate* GetCompositeScreen(ScreenRecord* screen) {
    CompositeScreenPrivate** slot = ScreenSlot(screen);
    return slot ? *slot : nullptr;
}

bool InitCompositeScreen(ScreenRecord* screen) {
    if (!RegisterRedirectType()) return false;
    if (!InitDamageScreen(screen)) return false;
    if (!RegisterPrivate(&CompositeScreenKey, PrivateScreen, 0) ||
        !RegisterPrivate(&CompositeWindowKey, PrivateWindow, 0))
        return false;
    CompositeScreenPrivate** slot = ScreenSlot(screen);
    if (!slot) return false;
    // Already wrapped: a second wrapping would save the layer's own wrappers as the procedures
    // below it.
    if (*slot) return true;
    auto* cs = static_cast<CompositeScreenPrivate*>(std::calloc(1, sizeof(CompositeScreenPrivate)));
    if (!cs) return false;
    WrapCompositeProcedures(screen, cs);
    *slot = cs;
    return true;
}

// Returns false for a window that is not viewable and leaves the layer pointer unset, so
// RevalidateMarkedWindows may be called only after a true result. The window must have a parent,
// since the parent is marked as well.
bool MarkRedirectWindows(WindowRecord* window, WindowRecord** layer) {
    if (!IsViewable(window)) return false;
    ScreenProcedures& p = window->drawable.screen->procs;
    WindowRecord* l = window;
    p.markOverlappedSiblings(window, window, &l);
    // The procedure may move the layer to another window or clear it; a cleared one falls back to
    // the window itself.
    if (!l) l = window;
    p.markWindowForRecompute(l->parent);
    *layer = l;
    return true;
}

// Exposures are worked out from the new clips, so the recomputation has to come first. The last
// hook is optional on a screen.
void RevalidateMarkedWindows(WindowRecord*, WindowRecord* layer) {
    ScreenProcedures& p = layer->drawable.screen->procs;
    p.recomputeClips(layer->parent, layer, 0);
    p.processExposures(layer->parent);
    if (p.afterRecomputeClips) p.afterRecomputeClips(layer->parent, layer, 0);
}

int RedirectWindow(ClientRecord* client, WindowRecord* window, int mode) {
    // A root window has no parent to draw into or to be separated from.
    if (!window->parent) return BadMatch;
    CompositeWindowPrivate* cw = CompositePrivateOf(window);
    // Just one manual (mode 1) record may exist per window, whichever client made it. Automatic
    // records can be added beside it and beside each other.
    if (mode == 1 && cw)
        for (RedirectRecord* r = cw->records; r; r = r->next)
            if (r->mode == 1) return BadAccess;
    CompositeWindowPrivate** slot = WindowSlot(window);
    auto* record = static_cast<RedirectRecord*>(std::malloc(sizeof(RedirectRecord)));
    if (!record || !slot) {
        std::free(record);
        return BadAlloc;
    }
    // The id is made for the client's index, which UnredirectWindow later reads back from it to
    // find the client's own records.
    record->id = NewServerResourceId(client->index);
    record->mode = uint32_t(mode);
    bool marked = false;
    WindowRecord* layer = nullptr;
    // First redirection of this window. The private and its damage record are both made before the
    // window is marked or its slot filled, so running out of memory here leaves it as it was.
    if (!cw) {
        cw = static_cast<CompositeWindowPrivate*>(std::calloc(1, sizeof(CompositeWindowPrivate)));
        DamageRecord* damage = cw ? NewDamageRecord(ReportRedirectDamage, RedirectDamageDestroyed,
                                                    window->drawable.screen, window)
                                  : nullptr;
        if (!damage) {
            std::free(cw);
            std::free(record);
            return BadAlloc;
        }
        marked = MarkRedirectWindows(window, &layer);
        RegionInitEmpty(&cw->borderClip);
        cw->damage = damage;
        cw->oldX = cw->oldY = InvalidPixmapOrigin;
        *slot = cw;
    }
    record->next = cw->records;
    cw->records = record;
    // On failure the core has run FreeRedirectResource, which unlinked the record (and the
    // private with it when it was the only one).
    if (!AddResource(record->id, CompositeRedirectType, window)) return BadAlloc;
    if (mode == 1) {
        if (!marked) marked = MarkRedirectWindows(window, &layer);
        // Manual mode takes over from an automatic one: nothing is copied into the parent any
        // more, so the damage is no longer tracked.
        if (cw->damageRegistered) {
            DetachDamage(cw->damage);
            cw->damageRegistered = 0;
        }
        cw->updateMode = 1;
    } else if (!marked && cw->updateMode == 0 && !cw->damageRegistered) {
        marked = MarkRedirectWindows(window, &layer);
    }
    int result = Success;
    if (!CheckRedirect(window)) {
        // Goes through FreeRedirectRecord, which also frees the private when this was its only
        // record, so cw must not be used after this.
        RemoveResource(record->id, ResourceTypeNone);
        result = BadAlloc;
    }
    if (marked) RevalidateMarkedWindows(window, layer);
    return result;
}

int UnredirectWindow(ClientRecord* client, WindowRecord* window, int mode) {
    CompositeWindowPrivate* cw = CompositePrivateOf(window);
    if (!cw || !cw->records) return BadValue;
    for (RedirectRecord* r = cw->records; r; r = r->next) {
        if (r->mode == uint32_t(mode) && ClientIndexOfId(r->id) == client->index) {
            // The delete function frees r, so the loop has to end here and not read r->next.
            RemoveResource(r->id, ResourceTypeNone);
            return Success;
        }
    }
    return BadValue;
}

int FreeRedirectResource(void* window, ResourceId id) {
    FreeRedirectRecord(static_cast<WindowRecord*>(window), id);
    return 0;
}

// The release path for a record. Removing the last one ends the redirection and frees the private;
// removing the manual one while automatic ones remain returns the window to automatic mode.
void FreeRedirectRecord(WindowRecord* window, ResourceId id) {
    CompositeWindowPrivate* cw = CompositePrivateOf(window);
    if (!cw) return;
    // Walks the links rather than the records, so the head of the list is unlinked the same way as
    // a later entry.
    for (RedirectRecord** link = &cw->records; *link; link = &(*link)->next) {
        if ((*link)->id != id) continue;
        RedirectRecord* record = *link;
        *link = record->next;
        // There is at most one manual record, so what remains is automatic.
        if (record->mode == 1) cw->updateMode = 0;
        std::free(record);
        break;
    }
    ScreenRecord* screen = window->drawable.screen;
    bool marked = false;
    WindowRecord* layer = nullptr;
    PixmapRecord* pixmap = nullptr;
    if (!cw->records) {
        marked = MarkRedirectWindows(window, &layer);
        if (IsRedirected(window)) {
            // The window's own pixmap has to be fetched before SetParentPixmap, after which the
            // window no longer refers to it.
            pixmap = screen->procs.windowPixmap(window);
            SetParentPixmap(window);
        }
        FreeDamageRecord(cw->damage);
        RegionUninit(&cw->borderClip);
        *WindowSlot(window) = nullptr;
        std::free(cw);
    } else if (cw->updateMode == 0 && !cw->damageRegistered && IsRedirected(window)) {
        marked = MarkRedirectWindows(window, &layer);
        AttachDamage(&window->drawable, cw->damage);
        cw->damageRegistered = 1;
        SetRedirectMode(window, 1);
        Region all;
        RegionInitEmpty(&all);
        RegionCopy(&all, &window->borderSize);
        AddDrawableDamage(&window->drawable, &all, false, -1);
        FlushPendingDamage(&window->drawable);
        RegionUninit(&all);
    }
    if (marked) RevalidateMarkedWindows(window, layer);
    // Waits until the clips are valid again, then puts the contents back and drops the pixmap. It
    // was kept alive until now for this copy.
    if (pixmap) {
        RestoreWindowContents(window, pixmap);
        ReleasePixmapOf(screen, pixmap);
    }
}

bool CheckRedirect(WindowRecord* window) {
    CompositeWindowPrivate* cw = CompositePrivateOf(window);
    // Having a private is not enough: an unrealized window gets no pixmap, nor does one of klass
    // 2. The private outlives the pixmap, so a later check on the realized window redirects it
    // again.
    const bool should = IsRealized(window) && window->drawable.klass != 2 && cw && window->parent;
    const bool is = IsRedirected(window);
    ScreenRecord* screen = window->drawable.screen;
    if (should && !is) {
        const int bw = window->borderWidth;
        // The pixmap covers the border too. A 100 by 50 window at (20, 30) with a border of 2 gets
        // a pixmap at (18, 28) of 104 by 54.
        PixmapRecord* pixmap = NewRedirectPixmap(window, window->drawable.x - bw, window->drawable.y - bw,
                                                 window->drawable.width + 2 * bw, window->drawable.height + 2 * bw);
        if (pixmap) {
            SetRedirectMode(window, ModeOfUpdate(cw));
            SetSubtreePixmap(window, pixmap);
            cw->oldX = cw->oldY = InvalidPixmapOrigin;
            cw->damageRegistered = 0;
            // Only automatic redirection needs damage, to know what to copy into the parent.
            if (cw->updateMode == 0) {
                AttachDamage(&window->drawable, cw->damage);
                cw->damageRegistered = 1;
            }
        }
        // Recorded even when the pixmap could not be made. If the copy fails, an empty region
        // stands in for a partial one.
        if (!RegionCopy(&cw->borderClip, &window->borderClip)) RegionMakeEmpty(&cw->borderClip);
        cw->borderClipX = window->drawable.x;
        cw->borderClipY = window->drawable.y;
        return pixmap != nullptr;
    }
    if (!should && is) {
        PixmapRecord* pixmap = screen->procs.windowPixmap(window);
        SetParentPixmap(window);
        if (pixmap) {
            RestoreWindowContents(window, pixmap);
            ReleasePixmapOf(screen, pixmap);
        }
        return true;
    }
    // Already has its pixmap, but a record may have switched the window between automatic and
    // manual.
    if (should && is) SetRedirectMode(window, ModeOfUpdate(cw));
    return true;
}

// Decides from the pair alone whether a window counts as redirected without any record: a child of
// the root under the exposure setting, a child whose depth differs from its parent's (32 in 24,
// say), or one on another overlay level.
bool ImplicitRedirect(WindowRecord* window, WindowRecord* parent) {
    if (!parent) return false;
    const bool topLevelRule = AppliedSettings.limitWindowExposures && (!AppliedSettings.composite || ::WindowMode != 0);
    if (topLevelRule && !parent->parent) return true;
    if (parent->drawable.depth != window->drawable.depth) return true;
    return AppliedSettings.overlaySupport && OverlayLevel(window) != OverlayLevel(parent);
}

uint8_t HandleComposite(const uint8_t* payload, uint32_t length) {
    ScreenRecord* screen = ScreenCount ? Screens[0] : nullptr;
    // Without the layer on the screen there is nothing to redirect with.
    if (!GetCompositeScreen(screen)) return BadImplementation;
    // Every sub-op reads its fixed fields: a shorter payload is refused before any of them.
    if (length < 1) return BadLength;
    const uint8_t subOp = payload[0];
    if (subOp != 0 && subOp != 1 && subOp != 3) return BadImplementation;
    // Byte 0 is the operation and bytes 1 to 4 the window id. Operation 0 adds a four-byte pixmap
    // name, which makes 9; operations 1 and 3 add one byte of mode, which makes 6.
    if (length < (subOp == 0 ? 9u : 6u)) return BadLength;
    const uint32_t windowId = Le32(payload + 1);
    ClientRecord* client = ServerClient;
    uint8_t result = Success;
    if (subOp == 0) {
        void* found = nullptr;
        int error = FindResourceByType(&found, windowId, ResourceTypeWindow, nullptr);
        if (error != Success) return uint8_t(error);
        auto* window = static_cast<WindowRecord*>(found);
        PixmapRecord* pixmap = screen->procs.windowPixmap ? screen->procs.windowPixmap(window) : nullptr;
        if (!pixmap) return BadMatch;
        // A name already in use would make two resources of one id (freeing one frees both).
        const uint32_t name = Le32(payload + 5);
        void* existing = nullptr;
        if (FindResourceByClass(&existing, name, ~ResourceType(0), nullptr) == Success) return BadIDChoice;
        // The new name holds its own reference, so the pixmap stays valid after the window gives
        // it up.
        ++pixmap->refCount;
        // On failure the core's path drops the reference again.
        if (!AddResource(name, ResourceTypePixmap, pixmap)) return BadAlloc;
    } else {
        void* found = nullptr;
        int error = FindResourceByClass(&found, windowId, ResourceClassDrawable, client);
        if (error != Success) {
            if (client) client->errorValue = windowId;
            // The lookup accepts any drawable, so its errors are turned into the one for a bad
            // window, as is a pixmap id below. Other errors pass through unchanged.
            return uint8_t(error == BadValue || error == BadMatch || error == BadDrawable ? BadWindow : error);
        }
        auto* drawable = static_cast<DrawableHeader*>(found);
        if (drawable->type == DrawablePixmap) return BadWindow;
        auto* window = static_cast<WindowRecord*>(found);
        const int mode = payload[5];
        result = uint8_t(subOp == 1 ? RedirectWindow(client, window, mode) : UnredirectWindow(client, window, mode));
    }
    // The request has revalidated the clips by now, so borders of windows with new pixmaps can be
    // painted. The early returns above changed no redirection.
    RunPendingBorderRepaints();
    return result;
}

}  // namespace kvlc::render
