// Damage records: which areas of a drawable have been drawn. Owners (the presenter, composite)
// attach a record to a window or pixmap; the damage layer's wrappers of GC operations, picture
// operations and screen procedures add the bounding box of every drawing call to the records of
// the pixmap drawn into. AddDrawableDamage and FlushPendingDamage are declared for the core in
// xserver/NeighbourServices.h.
// Notifier thread only. A record is owned by whoever made it; reports run synchronously inside the
// drawing call. Allocation failures: null or false.
#pragma once

#include "xserver/Drawable.h"
#include "xserver/GC.h"
#include "xserver/Picture.h"
#include "xserver/Region.h"
#include "xserver/Screen.h"

#include <cstdint>

namespace kvlc::render {

using xserver::DrawableHeader;
using xserver::Region;
using xserver::ScreenRecord;
using xserver::WindowRecord;

struct DamageRecord;
using DamageReportFunc = void (*)(DamageRecord* record, Region* damage, void* closure);
using DamageDestroyFunc = void (*)(DamageRecord* record, void* closure);

struct DamageRecord {
    DamageRecord* next;        // on the drawable's damage list
    DamageRecord* nextWindow;  // on the window's own list
    Region damage;             // accumulated; read and emptied by the owner
    void* closure;
    int32_t isWindow;
    DrawableHeader* drawable;  // null while detached
    DamageReportFunc report;
    DamageDestroyFunc destroy;
    ScreenRecord* screen;
};

struct DamageScreen {
    DamageRecord* screenList;
    void (*moveWindowBits)(WindowRecord* window, int oldX, int oldY, Region* oldRegion);
    bool (*shutdownScreen)(ScreenRecord* screen);
    bool (*initGC)(xserver::GCRecord* gc);
    bool (*releasePixmap)(xserver::PixmapRecord* pixmap);
    void (*assignWindowPixmap)(WindowRecord* window, xserver::PixmapRecord* pixmap);
    bool (*windowDestroyed)(WindowRecord* window);
    xserver::CompositeProc composite;
    xserver::GlyphsProc glyphs;
    void (*addTraps)(xserver::PictureRecord* picture, int x, int y, int count, const pixman_trap_t* traps);
    void (*createDamage)(DamageRecord* record);
    void (*registerDamage)(DrawableHeader* drawable, DamageRecord* record);
    void (*unregisterDamage)(DrawableHeader* drawable, DamageRecord* record);
    void (*destroyDamage)(DamageRecord* record);
};

// Installs the damage layer on a screen (once; a second call returns true).
bool InitDamageScreen(ScreenRecord* screen);
DamageScreen* GetDamageScreen(ScreenRecord* screen);

DamageRecord* NewDamageRecord(DamageReportFunc report, DamageDestroyFunc destroy, ScreenRecord* screen, void* closure);
void AttachDamage(DrawableHeader* drawable, DamageRecord* record);
void DetachDamage(DamageRecord* record);
void FreeDamageRecord(DamageRecord* record);
void ClearDamageRegion(DamageRecord* record);

// The list the drawable's records are on (a pixmap's own; a window's pixmap's, or the screen's);
// null when the damage layer is not on the drawable's screen.
DamageRecord** DrawableDamageList(DrawableHeader* drawable);
// New serial numbers for a pixmap, or a window and every window below it.
void RenewDrawableSerials(DrawableHeader* drawable);

// The GC and picture operation wrappers (installed by InitDamageScreen).
bool DamageCreateGC(xserver::GCRecord* gc);
void WrapPictureOperations(ScreenRecord* screen, DamageScreen* damage);
void UnwrapPictureOperations(ScreenRecord* screen, DamageScreen* damage);

}  // namespace kvlc::render
