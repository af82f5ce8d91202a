// What the X server core needs of the display layer, the composite and damage layers and the GLX
// server, declared under their own names and defined once by their owners; tests link doubles
// from tests/doubles. Neutral header.
#pragma once

#include "xserver/Region.h"

#include <cstdint>

namespace kvlc::render {
struct DamageRecord;
}

namespace kvlc::xserver {

struct ColormapRecord;
struct DrawableHeader;
struct PixmapRecord;
struct WindowRecord;
struct ScreenRecord;

// Display layer.
// The screen initialisation, called by NewScreen; it calls InitSoftwareScreen. False fails the
// screen's creation.
bool DisplayScreenInit(int index, ScreenRecord* screen);
extern int32_t ServerChangeFlag;
extern int32_t OwnConfigureFlag;
void RefreshPointerCursor();
void UpdateWindowShapeRgn(WindowRecord* window);
void FocusTopLevelHwnd(WindowRecord* window);
int ApplySizeHints(WindowRecord* window, int width, int height, int* outWidth, int* outHeight);
void RepaintColormapWindows(uint32_t colormap);
// A colormap's cells changed: its windows are repainted 25 ms after the first change of a burst
// (at once when another colormap starts changing).
void ScheduleColormapRepaint(uint32_t colormap);
// A freed colormap's native palette.
void ReleaseColormapPalette(void* palette);

// Application shell: sends the server expose events of a window (rectangles window-relative; the
// caller keeps them); nothing is sent while no request writer exists.
void sendExpose(uint32_t windowId, int count, const XRectangle* rects);

// Composite and damage layers.
struct RedirectRecord {
    RedirectRecord* next;
    uint32_t id;    // resource id of the record (composite redirect type, value the window)
    uint32_t mode;  // as received: 1 manual, anything else automatic
};
// Present exactly while the window has at least one redirect record. The clip recomputation reads
// and writes borderClip and its origin.
struct CompositeWindowPrivate {
    Region borderClip;  // screen area the window occupied when its clips were last computed
    render::DamageRecord* damage;
    int32_t damageRegistered;          // the damage record is attached to the window
    int32_t damaged;                   // drawing reported since the last copy into the parent
    int32_t updateMode;                // 0 automatic, 1 manual
    RedirectRecord* records;           // newest first
    int32_t oldX, oldY;                // pixmap origin before the last configure; InvalidPixmapOrigin when none
    PixmapRecord* oldPixmap;           // kept from a resize until the move or resize is done
    int32_t borderClipX, borderClipY;  // the window's inside corner borderClip refers to
};
constexpr int32_t InvalidPixmapOrigin = int32_t(0x80000000u);
// The composite layer's private record of a redirected window, or null.
CompositeWindowPrivate* CompositePrivateOf(WindowRecord* window);
// The composite layer's child below which new and reparented children of the parent go, or null
// (they go on top).
WindowRecord* ChildHeadHook(WindowRecord* parent);
// Damage of a drawing: region in the drawable's coordinates offset by its x and y (screen
// coordinates for a window); clip limits it to each record's drawable, subWindowMode 0 clips by
// children, 1 includes inferiors, other values leave window clipping out.
void AddDrawableDamage(DrawableHeader* drawable, Region* region, bool clip, int subWindowMode);
void FlushPendingDamage(DrawableHeader* drawable);

// Xv: the back-ends' adaptors started (message 101 while Xv is on; once per screen life) and their
// device lists released (screen teardown).
void XvInitOverlayAdaptors();
void XvInitCaptureAdaptors();
void XvReleaseAdaptorDevices();

// Session road: the client's input capabilities ("delayed input" and the Xv adaptors) go to the
// server while the session's request writer exists and the session is not ending (the end of
// message 101). Notifier thread.
void SendSessionInputCapabilities();

// RENDER: the indexed formats of the colormap that do not carry the built-in palette take its
// cells first to last.
void StoreIndexedFormatCells(const ColormapRecord* colormap, int first, int last);

// GLX server.
extern int32_t GlxUsedFlag;
extern int32_t GlxReadyFlag;

}  // namespace kvlc::xserver
