/*
 * Keeps records of drawn areas on windows and pixmaps and hands new areas to the records' owners.
 * Records hang on the list of the pixmap that receives the drawing, or on the screen's list as a
 * fallback. A window's records are also on the window's own list, so that they can follow it to
 * another pixmap. InitDamageScreen comes first: it registers the private keys and wraps the screen
 * procedures that keep these lists right when pixmaps and windows change or go away. Drawing then
 * reaches AddDrawableDamage, which clips and shifts the area for the records on the list.
 */
#include "render/Damage.h"

#include "render/PictureLayer.h"

#include "xserver/NeighbourServices.h"
#include "xserver/Pixmap.h"
#include "xserver/Privates.h"
#include "xserver/Window.h"

#include <cstdlib>

namespace kvlc::render {

using namespace xserver;

PrivateStorageKey DamageScreenKey{};
PrivateStorageKey DamageGCKey{};
PrivateStorageKey DamagePixmapKey{};
PrivateStorageKey DamageWindowKey{};

namespace {

// Null until InitDamageScreen has registered the key, so GetDamageScreen can be asked before the
// layer is installed.
DamageScreen** ScreenSlot(ScreenRecord* screen) {
    if (!screen || !DamageScreenKey.initialized || !screen->privateArea) return nullptr;
    return static_cast<DamageScreen**>(PrivateSlice(screen->privateArea, &DamageScreenKey));
}

DamageRecord** PixmapList(PixmapRecord* pixmap) {
    if (!DamagePixmapKey.initialized || !pixmap->privateArea) return nullptr;
    return static_cast<DamageRecord**>(PrivateSlice(pixmap->privateArea, &DamagePixmapKey));
}

DamageRecord** WindowList(WindowRecord* window) {
    if (!DamageWindowKey.initialized || !window->privateArea) return nullptr;
    return static_cast<DamageRecord**>(PrivateSlice(window->privateArea, &DamageWindowKey));
}

// Walks by the address of the link, so removing the head needs no special case. With a null list,
// or a record that is not on it, only the record's own link is cleared.
void Unlink(DamageRecord** list, DamageRecord* record) {
    for (; list && *list; list = &(*list)->next) {
        if (*list == record) {
            *list = record->next;
            break;
        }
    }
    record->next = nullptr;
}

void UnlinkWindow(DamageRecord** list, DamageRecord* record) {
    for (; list && *list; list = &(*list)->nextWindow) {
        if (*list == record) {
            *list = record->nextWindow;
            break;
        }
    }
    record->nextWindow = nullptr;
}

// Fills hooks that have nothing to do, so that callers run them without a null test.
void NoDamageOp(DamageRecord*) {}
void RenewOnChange(DrawableHeader* drawable, DamageRecord*) { RenewDrawableSerials(drawable); }

// Adds the piece before the callback runs, so an owner that empties record->damage in its report
// removes this piece too.
void ReportDamage(DamageRecord* record, Region* damage) {
    RegionUnion(&record->damage, &record->damage, damage);
    record->report(record, damage, record->closure);
}

bool DamageDestroyPixmap(PixmapRecord* pixmap) {
    ScreenRecord* screen = pixmap->drawable.screen;
    DamageScreen* ds = GetDamageScreen(screen);
    // The records leave with the last reference; at refCount 2 the pixmap lives on and keeps its
    // list.
    if (pixmap->refCount == 1) {
        if (DamageRecord** list = PixmapList(pixmap)) {
            while (DamageRecord* record = *list) {
                *list = record->next;
                record->next = nullptr;
                // A window's record just leaves this list and keeps its drawable. A pixmap's own
                // record is freed, with drawable cleared first so that FreeDamageRecord does not
                // detach it again.
                if (!record->isWindow) {
                    record->drawable = nullptr;
                    FreeDamageRecord(record);
                }
            }
        }
    }
    // The saved procedure goes in for the call and is read back after it, so a lower layer that
    // changes the pointer meanwhile stays in the chain.
    screen->procs.releasePixmap = ds->releasePixmap;
    if (screen->procs.releasePixmap) screen->procs.releasePixmap(pixmap);
    ds->releasePixmap = screen->procs.releasePixmap;
    screen->procs.releasePixmap = DamageDestroyPixmap;
    return true;
}

void DamageCopyWindow(WindowRecord* window, int oldX, int oldY, Region* oldRegion) {
    ScreenRecord* screen = window->drawable.screen;
    DamageScreen* ds = GetDamageScreen(screen);
    DamageRecord** list = DrawableDamageList(&window->drawable);
    if (list && *list) {
        // oldRegion lies where the window was, while the damage is at its new place: a move from x
        // 10 to x 25 gives dx 15.
        const int dx = window->drawable.x - oldX, dy = window->drawable.y - oldY;
        RegionTranslate(oldRegion, dx, dy);
        // Mode -1 matches neither subwindow mode, so the area is not cut to the window's clip.
        AddDrawableDamage(&window->drawable, oldRegion, false, -1);
        // The wrapped procedure gets the region together with oldX and oldY, so it has to be back
        // at the old position.
        RegionTranslate(oldRegion, -dx, -dy);
    }
    screen->procs.moveWindowBits = ds->moveWindowBits;
    if (screen->procs.moveWindowBits) screen->procs.moveWindowBits(window, oldX, oldY, oldRegion);
    ds->moveWindowBits = screen->procs.moveWindowBits;
    screen->procs.moveWindowBits = DamageCopyWindow;
    FlushPendingDamage(&window->drawable);
}

void DamageSetWindowPixmap(WindowRecord* window, PixmapRecord* pixmap) {
    ScreenRecord* screen = window->drawable.screen;
    DamageScreen* ds = GetDamageScreen(screen);
    DamageRecord** own = WindowList(window);
    const bool hasRecords = own && *own;
    // The list is found through the window's current pixmap, so the records come off before the
    // pixmap changes. Unlink leaves nextWindow alone, which keeps this walk valid.
    if (hasRecords)
        for (DamageRecord* r = *own; r; r = r->nextWindow) Unlink(DrawableDamageList(&window->drawable), r);
    screen->procs.assignWindowPixmap = ds->assignWindowPixmap;
    if (screen->procs.assignWindowPixmap) screen->procs.assignWindowPixmap(window, pixmap);
    ds->assignWindowPixmap = screen->procs.assignWindowPixmap;
    screen->procs.assignWindowPixmap = DamageSetWindowPixmap;
    if (hasRecords) {
        // Looked up again because it now leads to the new pixmap's list. Records are pushed at the
        // head, so A, B on the window become B, A there.
        DamageRecord** list = DrawableDamageList(&window->drawable);
        for (DamageRecord* r = *own; r && list; r = r->nextWindow) {
            r->next = *list;
            *list = r;
        }
    }
}

bool DamageDestroyWindow(WindowRecord* window) {
    ScreenRecord* screen = window->drawable.screen;
    DamageScreen* ds = GetDamageScreen(screen);
    if (DamageRecord** own = WindowList(window)) {
        // DetachDamage takes an attached record off this list, which is how the loop moves on.
        while (DamageRecord* record = *own) {
            if (record->drawable) DetachDamage(record);
            if (*own == record) *own = record->nextWindow;  // not attached: off the list all the same
            // The callback must not free the record, since free follows below.
            if (record->destroy) record->destroy(record, record->closure);
            ds->destroyDamage(record);
            RegionUninit(&record->damage);
            std::free(record);
        }
    }
    screen->procs.windowDestroyed = ds->windowDestroyed;
    const bool result = screen->procs.windowDestroyed ? screen->procs.windowDestroyed(window) : true;
    ds->windowDestroyed = screen->procs.windowDestroyed;
    screen->procs.windowDestroyed = DamageDestroyWindow;
    return result;
}

bool DamageCloseScreen(ScreenRecord* screen) {
    DamageScreen* ds = GetDamageScreen(screen);
    // Every wrapper goes, so that nothing reaches the freed record.
    screen->procs.releasePixmap = ds->releasePixmap;
    screen->procs.initGC = ds->initGC;
    screen->procs.moveWindowBits = ds->moveWindowBits;
    screen->procs.shutdownScreen = ds->shutdownScreen;
    screen->procs.windowDestroyed = ds->windowDestroyed;
    screen->procs.assignWindowPixmap = ds->assignWindowPixmap;
    UnwrapPictureOperations(screen, ds);
    *ScreenSlot(screen) = nullptr;
    std::free(ds);
    // ds is already freed, so the procedure is called from the screen, where it was put back
    // above.
    return screen->procs.shutdownScreen ? screen->procs.shutdownScreen(screen) : true;
}

}  // namespace

DamageScreen* GetDamageScreen(ScreenRecord* screen) {
    DamageScreen** slot = ScreenSlot(screen);
    return slot ? *slot : nullptr;
}

bool InitDamageScreen(ScreenRecord* screen) {
    if (!RegisterPrivate(&DamageScreenKey, PrivateScreen, 0)) return false;
    // Wrapping twice would save the wrappers as their own lower procedures, and a call would then
    // recurse without end.
    if (GetDamageScreen(screen)) return true;
    if (!RegisterPrivate(&DamageGCKey, PrivateGC, 2 * sizeof(void*)) ||
        !RegisterPrivate(&DamagePixmapKey, PrivatePixmap, 0) || !RegisterPrivate(&DamageWindowKey, PrivateWindow, 0))
        return false;
    DamageScreen** slot = ScreenSlot(screen);
    auto* ds = static_cast<DamageScreen*>(std::calloc(1, sizeof(DamageScreen)));
    // Nothing is wrapped yet, so a failure here leaves the screen's procedures as they were.
    if (!slot || !ds) {
        std::free(ds);
        return false;
    }
    ScreenProcedures& p = screen->procs;
    ds->releasePixmap = p.releasePixmap;
    p.releasePixmap = DamageDestroyPixmap;
    ds->initGC = p.initGC;
    p.initGC = DamageCreateGC;
    ds->windowDestroyed = p.windowDestroyed;
    p.windowDestroyed = DamageDestroyWindow;
    ds->assignWindowPixmap = p.assignWindowPixmap;
    p.assignWindowPixmap = DamageSetWindowPixmap;
    ds->moveWindowBits = p.moveWindowBits;
    p.moveWindowBits = DamageCopyWindow;
    ds->shutdownScreen = p.shutdownScreen;
    p.shutdownScreen = DamageCloseScreen;
    WrapPictureOperations(screen, ds);
    ds->createDamage = NoDamageOp;
    ds->registerDamage = RenewOnChange;
    ds->unregisterDamage = RenewOnChange;
    ds->destroyDamage = NoDamageOp;
    *slot = ds;
    return true;
}

DamageRecord** DrawableDamageList(DrawableHeader* drawable) {
    if (!drawable) return nullptr;
    if (drawable->type == DrawablePixmap) return PixmapList(reinterpret_cast<PixmapRecord*>(drawable));
    ScreenRecord* screen = drawable->screen;
    // A window is drawn into a pixmap, so its records share that pixmap's list with those of other
    // windows on it.
    if (screen && screen->procs.windowPixmap)
        if (PixmapRecord* pixmap = screen->procs.windowPixmap(reinterpret_cast<WindowRecord*>(drawable)))
            return PixmapList(pixmap);
    DamageScreen* ds = GetDamageScreen(screen);
    return ds ? &ds->screenList : nullptr;
}

void RenewDrawableSerials(DrawableHeader* drawable) {
    if (drawable->type == DrawablePixmap) {
        drawable->serialNumber = NextSerialNumber();
        return;
    }
    auto* top = reinterpret_cast<WindowRecord*>(drawable);
    // Visits parents before children without recursion. If top has children A and B, and A has a
    // child C, the order is top, A, C, B. The climb stops at top, so top's own siblings are left
    // out.
    WindowRecord* w = top;
    while (w) {
        w->drawable.serialNumber = NextSerialNumber();
        if (w->firstChild) {
            w = w->firstChild;
            continue;
        }
        while (w != top && !w->nextSib) w = w->parent;
        if (w == top) break;
        w = w->nextSib;
    }
}

DamageRecord* NewDamageRecord(DamageReportFunc report, DamageDestroyFunc destroy, ScreenRecord* screen, void* closure) {
    // calloc leaves the links and drawable null, so a new record counts as detached.
    auto* record = static_cast<DamageRecord*>(std::calloc(1, sizeof(DamageRecord)));
    if (!record) return nullptr;
    RegionInitEmpty(&record->damage);
    record->report = report;
    record->destroy = destroy;
    record->screen = screen;
    record->closure = closure;
    if (DamageScreen* ds = GetDamageScreen(screen)) ds->createDamage(record);
    return record;
}

// The record must be detached: its links are overwritten, so attaching one that is already on a
// list would corrupt that list.
void AttachDamage(DrawableHeader* drawable, DamageRecord* record) {
    if (drawable->type == DrawableWindow) {
        if (DamageRecord** own = WindowList(reinterpret_cast<WindowRecord*>(drawable))) {
            record->nextWindow = *own;
            *own = record;
        }
        record->isWindow = 1;
    } else {
        record->isWindow = 0;
    }
    record->drawable = drawable;
    if (DamageRecord** list = DrawableDamageList(drawable)) {
        record->next = *list;
        *list = record;
    }
    if (DamageScreen* ds = GetDamageScreen(drawable->screen)) ds->registerDamage(drawable, record);
}

void DetachDamage(DamageRecord* record) {
    DrawableHeader* drawable = record->drawable;
    if (!drawable) return;
    // The hook and the lookups need the drawable, so they work from the local copy. Clearing the
    // field makes a second detach return early.
    if (DamageScreen* ds = GetDamageScreen(drawable->screen)) ds->unregisterDamage(drawable, record);
    if (record->isWindow) UnlinkWindow(WindowList(reinterpret_cast<WindowRecord*>(drawable)), record);
    record->drawable = nullptr;
    Unlink(DrawableDamageList(drawable), record);
}

void FreeDamageRecord(DamageRecord* record) {
    if (!record) return;
    if (record->drawable) DetachDamage(record);
    // Runs after the detach, so the callback sees drawable null but can still read the accumulated
    // region.
    if (record->destroy) record->destroy(record, record->closure);
    if (DamageScreen* ds = GetDamageScreen(record->screen)) ds->destroyDamage(record);
    RegionUninit(&record->damage);
    std::free(record);
}

void ClearDamageRegion(DamageRecord* record) {
    // The emptied region keeps its old top left corner as extents: 10,20,50,60 becomes
    // 10,20,10,20. The corner is copied before the region is torn down.
    const Box corner{record->damage.extents.x1, record->damage.extents.y1, record->damage.extents.x1,
                     record->damage.extents.y1};
    RegionUninit(&record->damage);
    RegionInitEmpty(&record->damage);
    record->damage.extents = corner;
}

}  // namespace kvlc::render

namespace kvlc::xserver {

void AddDrawableDamage(DrawableHeader* drawable, Region* region, bool clip, int subWindowMode) {
    // In pixman, null data means one box held in extents, so it goes on; data with no rectangles
    // is an empty region.
    if (!drawable || !region || (region->data && region->data->numRects == 0)) return;
    render::DamageRecord** list = render::DrawableDamageList(drawable);
    if (!list || !*list) return;
    int offsetX = 0, offsetY = 0;
    if (drawable->type == DrawablePixmap) {
        auto* pixmap = reinterpret_cast<PixmapRecord*>(drawable);
        // Brings a pixmap's area into the screen coordinates that windows use: with x 0 and
        // screenX 100, a box starting at 5 starts at 105.
        offsetX = pixmap->screenX - drawable->x;
        offsetY = pixmap->screenY - drawable->y;
        if (offsetX || offsetY) RegionTranslate(region, offsetX, offsetY);
    }
    Region scratch;
    RegionInitEmpty(&scratch);
    Region* source = region;
    if (drawable->type == DrawableWindow) {
        auto* window = reinterpret_cast<WindowRecord*>(drawable);
        // Without backing store, mode 0 cuts the area to clipList and mode 1 to the region from
        // WindowUnclippedRegion. The result goes to scratch, so the caller's region keeps its
        // shape.
        const bool backingStore = (window->state >> WindowState::BackingStoreShift) & 3;
        if (!backingStore && subWindowMode == 0) {
            RegionIntersect(&scratch, region, &window->clipList);
            source = &scratch;
        } else if (!backingStore && subWindowMode == 1) {
            Region* inferiors = WindowUnclippedRegion(window);
            RegionIntersect(&scratch, region, inferiors);
            RegionFree(inferiors);
            source = &scratch;
        }
    }
    Region damage;
    RegionInitEmpty(&damage);
    for (render::DamageRecord *record = *list, *next = nullptr; record; record = next) {
        // Read before the report, since the owner's callback may free its record.
        next = record->next;
        DrawableHeader* target = record->drawable;
        if (!target) continue;
        if (target->type != DrawablePixmap && !IsRealized(reinterpret_cast<WindowRecord*>(target))) continue;
        int originX = target->x, originY = target->y;
        if (target->type == DrawablePixmap) {
            originX += reinterpret_cast<PixmapRecord*>(target)->screenX;
            originY += reinterpret_cast<PixmapRecord*>(target)->screenY;
        }
        Region* piece = source;
        // The record may belong to another window on the same pixmap, so a different target gets
        // just the part inside itself, even when clip is false.
        if (clip || target != drawable) {
            if (target->type == DrawablePixmap) {
                const Box box{int16_t(originX), int16_t(originY), int16_t(originX + target->width),
                              int16_t(originY + target->height)};
                Region bounds;
                pixman_region_init_with_extents(&bounds, const_cast<Box*>(&box));
                RegionIntersect(&damage, source, &bounds);
                RegionUninit(&bounds);
            } else {
                RegionIntersect(&damage, source, &reinterpret_cast<WindowRecord*>(target)->borderClip);
            }
            if (!RegionNotEmpty(&damage)) continue;
            piece = &damage;
        }
        // Records hold areas relative to their drawable: for a window at x 100, 105 to 115 becomes
        // 5 to 15.
        const bool moved = originX || originY;
        if (moved) RegionTranslate(piece, -originX, -originY);
        if (record->report)
            render::ReportDamage(record, piece);
        else
            RegionUnion(&record->damage, &record->damage, piece);
        // source is shared with the records still to come, so it moves back; damage is filled anew
        // when next needed.
        if (moved && piece == source) RegionTranslate(piece, originX, originY);
    }
    RegionUninit(&damage);
    RegionUninit(&scratch);
    // The region belongs to the caller and returns to the position it came in with.
    if (offsetX || offsetY) RegionTranslate(region, -offsetX, -offsetY);
}

void FlushPendingDamage(DrawableHeader*) {}

}  // namespace kvlc::xserver
