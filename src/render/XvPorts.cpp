/*
 * Runs the video ports of the X screens: it turns device descriptions into adaptors and ports,
 * passes put, stop and attribute requests on to the device's operations, and keeps running ports
 * in step with their windows. A message goes through HandleXvPut, which finds the port, drawable
 * and GC by id and ends in one of the XvPort calls. Wrapped screen procedures then stop, suspend
 * or redraw a port when its window is clipped, exposed or destroyed. The shared state is the
 * per-screen XvScreen and each port's private part with its window, rectangles, state and cached
 * clip. Ports call through the descriptions they were built from, so the device lists must outlive
 * the adaptors.
 */
#include "render/PictureLayer.h"
#include "render/Xv.h"
#include "render/XvCapture.h"
#include "render/XvOverlay.h"

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Seam.h"
#include "xserver/GC.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Pixmap.h"
#include "xserver/Privates.h"
#include "xserver/Region.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kvlc::render {

using namespace xserver;

// Zero until InstallXvScreen first registers the type; HandleXvPut answers BadValue while it is.
uint32_t XvPortType = 0;

namespace {

PrivateStorageKey XvScreenKey{};
// The server generation XvPortType was registered in. When it differs from ServerGeneration the
// old type number is no longer relied on and InstallXvScreen registers a new one.
int32_t TypeGeneration = -1;

// One per screen, kept in the screen's private area. The procedures are the ones that stood there
// before wrapping, and each wrapper here calls its own; the adaptors are owned and freed in
// XvShutdownScreen.
struct XvScreen {
    bool (*releasePixmap)(PixmapRecord* pixmap);
    bool (*windowDestroyed)(WindowRecord* window);
    bool (*shutdownScreen)(ScreenRecord* screen);
    void (*clipChanged)(WindowRecord* window, int dx, int dy);
    void (*exposeWindow)(WindowRecord* window, Region* region);
    std::vector<XvAdaptorRecord*> adaptors;
};

// Display devices come from the display driver, cameras from the platform.
Seam<XvBackends> Backends{XvBackends{EnumOverlayDevices, EnumCaptureDevices, FreeOverlayDevice, FreeCaptureDevice}};
// Heads of the linked device lists. Adaptor records keep plain pointers into them, and a non-null
// head also tells the init functions that the devices were already enumerated.
XvAdaptorDesc* OverlayList = nullptr;
XvAdaptorDesc* CaptureList = nullptr;

// Removing a port's resource must not free the record, because FreeAdaptor deletes it itself. The
// function's address also serves InstallXvScreen to recognise the type as its own.
int FreeNothing(void*, ResourceId) { return 0; }

// Milliseconds of a monotonic clock cut to 32 bits, so the value wraps after about 49.7 days and
// has no relation to the time of day.
uint32_t Now() {
    return uint32_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Null stands for a screen without Xv: the key is not registered yet, the screen has no private
// area, or the slot is still empty. InstallXvScreen relies on the last case to tell whether it has
// already run.
XvScreen* ScreenOf(ScreenRecord* screen) {
    if (!screen || !XvScreenKey.initialized || !screen->privateArea) return nullptr;
    return *static_cast<XvScreen**>(PrivateSlice(screen->privateArea, &XvScreenKey));
}

// The ports whose output lies on the window (a port is on one window at most). Ports are few (one
// per device), so the window's list is found among them rather than kept in the window: a window
// private registered after the root exists would not fit the windows made before it.
template <typename F>
void ForEachPortOn(WindowRecord* window, F&& f) {
    XvScreen* xs = ScreenOf(window->drawable.screen);
    if (!xs) return;
    // The walk goes over the adaptors' own vectors, so the callback may clear the port's drawable,
    // as several callers do, without disturbing the loop.
    for (XvAdaptorRecord* adaptor : xs->adaptors)
        for (XvPortRecord* port : adaptor->ports)
            if (port->priv.drawable == window) f(&port->priv);
}

// The exit flag is 1 for a final stop and 0 for a pause that may be resumed. A device without the
// operation counts as stopped.
int Stop(XvPortPrivate* port, int exit) {
    return port->description->ops.stopVideo ? port->description->ops.stopVideo(port->screen, port, exit) : Success;
}

// A port that shows or takes video is stopped for good (exit 1) and goes off; one already off
// is left alone.
void StopPort(XvPortPrivate* port) {
    if (port->state > XvPortOff) {
        Stop(port, 1);
        port->state = XvPortOff;
    }
}

// A port that is on goes pending.
void Suspend(XvPortPrivate* port) {
    // Kind, rectangles and drawable stay untouched, so Revideo or XvReputImage can later restart
    // the port from them. A port that is already pending gets no second stop call.
    if (port->state == XvPortOn) {
        Stop(port, 0);
        port->state = XvPortPending;
    }
}

// The binding is this one field, which ForEachPortOn compares, so setting it is enough for the
// window procedures to find the port.
int EnlistPort(WindowRecord* window, XvPortPrivate* port) {
    port->drawable = window;
    return Success;
}

void RemovePortFromWindow(WindowRecord*, XvPortPrivate* port) { port->drawable = nullptr; }

// Only an owned region is freed; a borrowed one belongs to the window or the GC. The null pointer
// left behind makes the next UpdateCompositeClip compute the clip afresh.
void DropCompositeClip(XvPortPrivate* port) {
    if (port->compositeClip && port->ownsCompositeClip) RegionFree(port->compositeClip);
    port->compositeClip = nullptr;
    port->ownsCompositeClip = false;
}

// Fills the cached clip when there is none. The start is the window's clip list, or the region
// from WindowUnclippedRegion in subwindow mode 1, which the port then owns; a client clip narrows
// it further.
void UpdateCompositeClip(XvPortPrivate* port) {
    if (port->compositeClip) return;
    WindowRecord* window = port->drawable;
    Region* base = &window->clipList;
    bool owned = false;
    if (port->subwindowMode == 1) {
        base = WindowUnclippedRegion(window);
        owned = base != nullptr;
        if (!base) base = &window->clipList;
    }
    if (port->clientClip) {
        Region* clip = RegionAlloc(nullptr, 0);
        if (clip) {
            // Works on a copy, since the client clip is kept relative to its origin and is needed
            // again after the window moves. With the window at (100, 50) and the clip origin at
            // (10, 5), a clip starting at (0, 0) lands at (110, 55) on the screen.
            RegionCopy(clip, port->clientClip);
            RegionTranslate(clip, window->drawable.x + port->clipOriginX, window->drawable.y + port->clipOriginY);
            RegionIntersect(clip, clip, base);
        }
        // The base is already folded into the new clip. Freeing it without the ownership test
        // would destroy the window's own clip list.
        if (owned) RegionFree(base);
        base = clip;
        owned = clip != nullptr;
    }
    port->compositeClip = base;
    port->ownsCompositeClip = owned;
}

// The clip of a port's output: its drawn rectangle on the window intersected with the clip.
void ClipOfPort(XvPortPrivate* port, Region* clip) {
    // The region passed in must be uninitialised, and the caller uninitialises it afterwards. Sums
    // are clamped before they become 16-bit box edges: a right edge of 32000 + 1000 would wrap to
    // -32536, while here it ends at 32767.
    WindowRecord* window = port->drawable;
    const Box box{int16_t(std::clamp(window->drawable.x + port->drawn.x, -32768, 32767)),
                  int16_t(std::clamp(window->drawable.y + port->drawn.y, -32768, 32767)),
                  int16_t(std::clamp(window->drawable.x + port->drawn.x + port->drawn.width, -32768, 32767)),
                  int16_t(std::clamp(window->drawable.y + port->drawn.y + port->drawn.height, -32768, 32767))};
    pixman_region_init_rect(clip, box.x1, box.y1, unsigned(std::max(box.x2 - box.x1, 0)),
                            unsigned(std::max(box.y2 - box.y1, 0)));
    // A null composite clip leaves the rectangle unlimited. If the intersection fails the result
    // is made empty, so the port draws nothing rather than drawing outside its clip.
    if (port->compositeClip && !RegionIntersect(clip, clip, port->compositeClip)) RegionMakeEmpty(clip);
}

using VideoOp = int (*)(ScreenRecord*, int, int, int, int, int, int, int, int, Region*, XvPortPrivate*);

// Common path of put and get video. An empty clip or a missing operation suspends the port and
// still returns Success; an error from the device suspends it too but is returned.
int Revideo(XvPortPrivate* port, VideoOp op) {
    UpdateCompositeClip(port);
    Region clip;
    ClipOfPort(port, &clip);
    int result = Success;
    if (!RegionNotEmpty(&clip) || !op) {
        Suspend(port);
    } else {
        WindowRecord* window = port->drawable;
        // The source rectangle goes over as stored, while the drawn one is relative to the window
        // and gets the window's origin added for each call. That is why a moved window needs no
        // change to the stored rectangles.
        result = op(port->screen, port->video.x, port->video.y, window->drawable.x + port->drawn.x,
                    window->drawable.y + port->drawn.y, port->video.width, port->video.height, port->drawn.width,
                    port->drawn.height, &clip, port);
        if (result)
            Suspend(port);
        else
            port->state = XvPortOn;
    }
    RegionUninit(&clip);
    // A borrowed clip is forgotten after the call, because its owner can change it at any time. An
    // owned one stays cached until DropCompositeClip.
    if (!port->ownsCompositeClip) port->compositeClip = nullptr;
    return result;
}

void FreeAdaptor(XvAdaptorRecord* adaptor) {
    for (XvPortRecord* port : adaptor->ports) {
        // The id leaves the resource table before the record is deleted, so a later lookup cannot
        // return a freed port.
        RemoveResourceOfType(port->id, XvPortType, true);
        DropCompositeClip(&port->priv);
        if (port->priv.clientClip) RegionFree(port->priv.clientClip);
        delete port;
    }
    delete adaptor;
}

bool XvReleasePixmap(PixmapRecord* pixmap);
bool XvWindowDestroyed(WindowRecord* window);
bool XvShutdownScreen(ScreenRecord* screen);
void XvClipChanged(WindowRecord* window, int dx, int dy);
void XvExposeWindow(WindowRecord* window, Region* region);

// Stops every port whose record says it is in use on the drawable.
void StopPortsOn(ScreenRecord* screen, DrawableHeader* drawable) {
    // Called only from wrappers that InstallXvScreen sets up together with the XvScreen, so there
    // is one to find.
    XvScreen* xs = ScreenOf(screen);
    for (XvAdaptorRecord* adaptor : xs->adaptors) {
        for (XvPortRecord* port : adaptor->ports) {
            // Compares the record's drawable, set by XvPortPutImage, and not the private one that
            // ForEachPortOn uses. The two can differ: XvPortStopVideo clears only the private one.
            if (port->drawable != drawable) continue;
            StopPort(&port->priv);
            port->time = Now();
            port->drawable = nullptr;
            port->client = nullptr;
        }
    }
}

// Ports stop while the pixmap still exists. The wrapped procedure is put back for its call and
// then read again from the screen, since it may have replaced itself meanwhile; after that the
// wrapper goes back on top. The other wrappers follow the same pattern.
bool XvReleasePixmap(PixmapRecord* pixmap) {
    ScreenRecord* screen = pixmap->drawable.screen;
    XvScreen* xs = ScreenOf(screen);
    StopPortsOn(screen, &pixmap->drawable);
    screen->procs.releasePixmap = xs->releasePixmap;
    const bool result = screen->procs.releasePixmap ? screen->procs.releasePixmap(pixmap) : true;
    xs->releasePixmap = screen->procs.releasePixmap;
    screen->procs.releasePixmap = XvReleasePixmap;
    return result;
}

bool XvWindowDestroyed(WindowRecord* window) {
    ScreenRecord* screen = window->drawable.screen;
    XvScreen* xs = ScreenOf(screen);
    // Two passes are needed because a port can name the window in its private part, in its record,
    // or in both. A port met twice is stopped once, as StopPort ignores one that is already off.
    ForEachPortOn(window, [](XvPortPrivate* port) {
        StopPort(port);
        port->drawable = nullptr;
    });
    StopPortsOn(screen, &window->drawable);
    screen->procs.windowDestroyed = xs->windowDestroyed;
    const bool result = screen->procs.windowDestroyed ? screen->procs.windowDestroyed(window) : true;
    xs->windowDestroyed = screen->procs.windowDestroyed;
    screen->procs.windowDestroyed = XvWindowDestroyed;
    return result;
}

void XvClipChanged(WindowRecord* window, int dx, int dy) {
    ScreenRecord* screen = window->drawable.screen;
    XvScreen* xs = ScreenOf(screen);
    const bool obscured = VisibilityOf(window) == VisibilityFullyObscured;
    // The cached clip is stale for every port on the window. Video ports are suspended and wait
    // for XvExposeWindow to restart them. An image port keeps its picture unless the window is
    // fully obscured; then it is suspended and also detached.
    ForEachPortOn(window, [obscured](XvPortPrivate* port) {
        DropCompositeClip(port);
        if (port->kind != XvKindImage || obscured) {
            Suspend(port);
            if (port->kind == XvKindImage) port->drawable = nullptr;
        }
    });
    screen->procs.clipChanged = xs->clipChanged;
    if (screen->procs.clipChanged) screen->procs.clipChanged(window, dx, dy);
    xs->clipChanged = screen->procs.clipChanged;
    screen->procs.clipChanged = XvClipChanged;
}

void XvExposeWindow(WindowRecord* window, Region* region) {
    ScreenRecord* screen = window->drawable.screen;
    XvScreen* xs = ScreenOf(screen);
    const bool validating = IsMarked(window);
    // Read before the wrapped procedure, which paints the region and empties it.
    const bool exposed = region && RegionNotEmpty(region);
    screen->procs.exposeWindow = xs->exposeWindow;
    if (screen->procs.exposeWindow) screen->procs.exposeWindow(window, region);
    xs->exposeWindow = screen->procs.exposeWindow;
    screen->procs.exposeWindow = XvExposeWindow;
    // Ports on a window that is not marked keep their state; only a marked window has them
    // restarted below.
    if (!validating) return;
    // Video is started again with its stored rectangles and a fresh clip. An image is redrawn if
    // the device can do so by itself; if it cannot and part of the window was exposed, the port is
    // suspended and detached until the next put.
    ForEachPortOn(window, [exposed](XvPortPrivate* port) {
        if (port->kind == XvKindPutVideo) {
            XvReputVideo(port);
        } else if (port->kind == XvKindGetVideo) {
            XvRegetVideo(port);
        } else if (port->description->ops.reputImage) {
            XvReputImage(port);
        } else if (exposed) {
            Suspend(port);
            port->drawable = nullptr;
        }
    });
}

// The saved procedures go back first, so the final call reaches the original shutdown and not this
// function again. The emptied slot makes ScreenOf return null from then on.
bool XvShutdownScreen(ScreenRecord* screen) {
    XvScreen* xs = ScreenOf(screen);
    ScreenProcedures& p = screen->procs;
    p.releasePixmap = xs->releasePixmap;
    p.windowDestroyed = xs->windowDestroyed;
    p.shutdownScreen = xs->shutdownScreen;
    p.clipChanged = xs->clipChanged;
    p.exposeWindow = xs->exposeWindow;
    for (XvAdaptorRecord* adaptor : xs->adaptors) FreeAdaptor(adaptor);
    // The published pointer leads into the XvScreen about to be deleted and would dangle if it
    // were left set.
    if (XvDescribedAdaptors == &xs->adaptors) XvDescribedAdaptors = nullptr;
    delete xs;
    *static_cast<XvScreen**>(PrivateSlice(screen->privateArea, &XvScreenKey)) = nullptr;
    return p.shutdownScreen ? p.shutdownScreen(screen) : true;
}

// May be called repeatedly, once per registered device list. Every check that can fail comes
// before the first procedure is replaced, so a false result leaves the screen's procedures as they
// were.
bool InstallXvScreen(ScreenRecord* screen) {
    if (!(TypeGeneration == ServerGeneration && ResourceTypeStillOurs(XvPortType, FreeNothing))) {
        XvPortType = AddResourceType(FreeNothing);
        if (!XvPortType) return false;
        GetResourceTypeRecord(XvPortType)->errorCode = BadValue;
        TypeGeneration = ServerGeneration;
    }
    if (!RegisterPrivate(&XvScreenKey, PrivateScreen, 0)) return false;
    // A second pass must not wrap again: each wrapper would be saved as its own predecessor and
    // would call itself without end.
    if (ScreenOf(screen)) return true;
    auto* xs = new (std::nothrow) XvScreen{};
    if (!xs || !screen->privateArea) {
        delete xs;
        return false;
    }
    ScreenProcedures& p = screen->procs;
    xs->releasePixmap = p.releasePixmap;
    p.releasePixmap = XvReleasePixmap;
    xs->windowDestroyed = p.windowDestroyed;
    p.windowDestroyed = XvWindowDestroyed;
    xs->shutdownScreen = p.shutdownScreen;
    p.shutdownScreen = XvShutdownScreen;
    xs->clipChanged = p.clipChanged;
    p.clipChanged = XvClipChanged;
    xs->exposeWindow = p.exposeWindow;
    p.exposeWindow = XvExposeWindow;
    *static_cast<XvScreen**>(PrivateSlice(screen->privateArea, &XvScreenKey)) = xs;
    // Only the adaptors of the first screen are published through this pointer.
    if (screen->index == 0) XvDescribedAdaptors = &xs->adaptors;
    return true;
}

// Clears capability bits that the device has no operations for and never adds one. A device that
// declares video, image and input but only has putImage and queryImageAttributes loses the video
// bit and keeps the other two.
uint8_t AdaptorType(const XvAdaptorDesc& d) {
    uint32_t type = d.type;
    const XvDeviceOps& o = d.ops;
    if (!o.putVideo && !o.getVideo) type &= ~uint32_t(XvVideo);
    if (!o.putStill && !o.getStill) type &= ~uint32_t(XvStill);
    if (!o.putImage || !o.queryImageAttributes) type &= ~uint32_t(XvImage);
    if (!o.putVideo && !o.putStill && !o.putImage) type &= ~uint32_t(XvInput);
    if (!o.getVideo && !o.getStill) type &= ~uint32_t(XvOutput);
    return uint8_t(type);
}

// Returns null when the description lacks a required operation, an encoding, a usable type, a
// matching visual or a registered port. The record keeps a pointer to the description and does not
// own it.
XvAdaptorRecord* BuildAdaptor(ScreenRecord* screen, XvAdaptorDesc* d) {
    const XvDeviceOps& o = d->ops;
    if (!o.stopVideo || !o.setPortAttribute || !o.getPortAttribute || !o.queryBestSize) return nullptr;
    if (d->encodings.empty()) return nullptr;
    if (!(d->type & (XvPixmaps | XvWindows)) || !(d->type & (XvVideo | XvStill | XvImage))) return nullptr;
    auto* a = new XvAdaptorRecord{};
    a->type = AdaptorType(*d);
    a->name = d->name;
    a->screen = screen;
    a->description = d;
    for (const XvEncodingDesc& e : d->encodings)
        a->encodings.push_back({e.id, e.name ? e.name : "", e.width, e.height, e.rateNumerator, e.rateDenominator});
    // Formats are matched to this screen's visuals by class and depth, giving one entry per
    // matching visual, so two equal visuals yield two entries. The same device can thus have an
    // adaptor on one screen and none on another.
    for (const XvFormatDesc& f : d->formats)
        for (int i = 0; i < screen->visualCount; ++i)
            if (screen->visuals[i].klass == f.visualClass && screen->visuals[i].depth == f.depth)
                a->formats.push_back({f.depth, screen->visuals[i].id});
    for (const XvAttributeDesc& at : d->attributes)
        a->attributes.push_back({at.flags, at.minimum, at.maximum, at.name ? at.name : ""});
    a->images = d->images;
    if (a->formats.empty()) {
        delete a;
        return nullptr;
    }
    for (size_t i = 0; i < d->ports.size(); ++i) {
        auto* port = new XvPortRecord{};
        port->id = NewServerResourceId(0);
        port->adaptor = a;
        port->priv.screen = screen;
        port->priv.description = d;
        port->priv.deviceState = d->ports[i];
        port->priv.record = port;
        // A port whose id cannot be registered is dropped and the others go on; the adaptor is
        // given up only if no port remains.
        if (!AddResource(port->id, XvPortType, port)) {
            delete port;
            continue;
        }
        a->ports.push_back(port);
    }
    if (a->ports.empty()) {
        delete a;
        return nullptr;
    }
    a->baseId = a->ports.front()->id;
    return a;
}

// Assembled byte by byte, so neither the payload's alignment nor the host's byte order matters:
// the bytes 78 56 34 12 give 0x12345678.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// A drawing target of the message: not found or InputOnly answer BadMatch.
int LookupTarget(uint32_t id, DrawableHeader** out) {
    void* found = nullptr;
    if (FindResourceByClass(&found, id, ResourceClassDrawable, ServerClient) != Success || !found) {
        if (ServerClient) ServerClient->errorValue = id;
        return BadMatch;
    }
    *out = static_cast<DrawableHeader*>(found);
    // The output is already set when an InputOnly window is refused, so callers must go by the
    // returned status.
    return (*out)->type == DrawableInputOnly ? BadMatch : Success;
}

}  // namespace

// The backends are read again at release time, so the release functions installed then must fit
// the devices enumerated earlier.
void SetXvBackends(const XvBackends& backends) { Backends.set(backends); }
XvBackends GetXvBackends() { return Backends.get(); }
XvAdaptorDesc* XvOverlayDevices() { return OverlayList; }
XvAdaptorDesc* XvCaptureDevices() { return CaptureList; }

bool XvRegisterAdaptors(ScreenRecord* screen, XvAdaptorDesc* devices, int count) {
    if (count <= 0 || !InstallXvScreen(screen)) return false;
    XvScreen* xs = ScreenOf(screen);
    bool any = false;
    int walked = 0;
    // Stops at the count, at the end of the list or at the first device of another kind, whichever
    // comes first. The result is true if at least one device got an adaptor.
    for (XvAdaptorDesc* d = devices; d && walked < count && (d->kind == 0 || d->kind == 1); d = d->next, ++walked) {
        try {
            if (XvAdaptorRecord* a = BuildAdaptor(screen, d)) {
                xs->adaptors.push_back(a);
                any = true;
            }
        } catch (const std::bad_alloc&) {
            // The device goes without an adaptor.
        }
    }
    return any;
}

// A screen without Xv yields a shared empty list, so callers can iterate without a null test.
const std::vector<XvAdaptorRecord*>& XvQueryAdaptors(ScreenRecord* screen) {
    static const std::vector<XvAdaptorRecord*> none;
    XvScreen* xs = ScreenOf(screen);
    return xs ? xs->adaptors : none;
}

namespace {

// One axis of XvClipVideo: destination edges d1, d2 onto the clip extents e1, e2, the 16.16 source
// edges s1, s2 moved with them, then the source kept inside 0..limit. False when nothing is left.
bool ClipAxis(int32_t* d1, int32_t* d2, int64_t* s1, int64_t* s2, int e1, int e2, int limit) {
    // Both lengths are taken before any edge moves, so every step uses the original scale, and
    // both must be above zero. With source 0..100 on destination 0..200 and a clip starting at 50,
    // the source edge moves by 50 * 100 / 200 = 25 pixels, or 1638400 in 16.16.
    const double sw = double(*s2 - *s1), dw = *d2 - *d1;
    if (int diff = e1 - *d1; diff > 0) {
        *d1 = e1;
        *s1 += int64_t(diff * sw / dw);
    }
    if (int diff = *d2 - e2; diff > 0) {
        *d2 = e2;
        *s2 -= int64_t(diff * sw / dw);
    }
    // A source that starts before 0 gives up destination pixels instead. The count is rounded up
    // so the source edge reaches at least 0: a start of -10 at the scale above moves the
    // destination by 20 and the source to 0.
    if (*s1 < 0) {
        const int64_t diff = int64_t(std::ceil(double(-*s1) * dw / sw));
        *d1 += int32_t(diff);
        *s1 += int64_t(double(diff) * sw / dw);
    }
    if (const int64_t delta = *s2 - (int64_t(limit) << 16); delta > 0) {
        const int64_t diff = int64_t(std::ceil(double(delta) * dw / sw));
        *d2 -= int32_t(diff);
        *s2 -= int64_t(double(diff) * sw / dw);
    }
    return *s1 < *s2;
}

}  // namespace

// Source edges come in as whole pixels and go out as 16.16 values, so 25 returns as 1638400. On
// false they are left as they were, but the destination box may already have been changed.
bool XvClipVideo(XvBox* dst, int32_t* xa, int32_t* xb, int32_t* ya, int32_t* yb, Region* clip, int width, int height) {
    const Box extents = clip->extents;
    // An empty source or destination shows nothing (and would divide by zero).
    if (*xb <= *xa || *yb <= *ya || dst->x2 <= dst->x1 || dst->y2 <= dst->y1) return false;
    // Widened before the shift: an edge at 40000 would not fit a 32-bit 16.16 value.
    int64_t x1 = int64_t(*xa) << 16, x2 = int64_t(*xb) << 16, y1 = int64_t(*ya) << 16, y2 = int64_t(*yb) << 16;
    if (!ClipAxis(&dst->x1, &dst->x2, &x1, &x2, extents.x1, extents.x2, width) ||
        !ClipAxis(&dst->y1, &dst->y2, &y1, &y2, extents.y1, extents.y2, height))
        return false;
    *xa = int32_t(x1);
    *xb = int32_t(x2);
    *ya = int32_t(y1);
    *yb = int32_t(y2);
    // If the destination ended up smaller than the clip's extents, the clip is cut to it, so that
    // no part of the clip lies where there is no picture.
    if (dst->x1 > extents.x1 || dst->x2 < extents.x2 || dst->y1 > extents.y1 || dst->y2 < extents.y2) {
        Region box;
        pixman_region_init_rect(&box, dst->x1, dst->y1, unsigned(std::max(dst->x2 - dst->x1, 0)),
                                unsigned(std::max(dst->y2 - dst->y1, 0)));
        if (!RegionIntersect(clip, clip, &box)) RegionMakeEmpty(clip);
        RegionUninit(&box);
    }
    return true;
}

int XvPortPutImage(DrawableHeader* drawable, XvPortRecord* record, GCRecord* gc, int16_t srcX, int16_t srcY,
                   uint16_t srcW, uint16_t srcH, int16_t drawX, int16_t drawY, uint16_t drawW, uint16_t drawH,
                   const XvImageFormat* image, const uint8_t* data, bool sync, uint16_t width, uint16_t height) {
    // LookupTarget also lets pixmaps through; they are refused here.
    if (drawable->type != DrawableWindow) return BadAlloc;
    auto* window = reinterpret_cast<WindowRecord*>(drawable);
    XvPortPrivate* port = &record->priv;
    const int x1 = std::clamp(window->drawable.x + drawX, -32768, 32767);
    const int y1 = std::clamp(window->drawable.y + drawY, -32768, 32767);
    Region clip;
    pixman_region_init_rect(&clip, x1, y1, drawW, drawH);
    if (gc && gc->compositeClip && !RegionIntersect(&clip, &clip, gc->compositeClip)) RegionMakeEmpty(&clip);
    if (port->drawable && port->drawable != window) RemovePortFromWindow(port->drawable, port);
    const int enlisted = EnlistPort(window, port);
    // A fully clipped image is no error: the port stays bound to the window, any running output is
    // paused, and the device is not called.
    if (enlisted || !RegionNotEmpty(&clip)) {
        Suspend(port);
        RegionUninit(&clip);
        return enlisted;
    }
    // The drawn rectangle is stored relative to the window, while the device receives the screen
    // position x1, y1. XvReputImage needs the relative form to find the place again after a move.
    port->drawn = {drawX, drawY, drawW, drawH};
    port->video = {srcX, srcY, srcW, srcH};
    port->drawable = window;
    port->kind = XvKindImage;
    // Set before the device is called, because Suspend acts only on a port that is on; otherwise a
    // failed put would not be followed by a stop.
    port->state = XvPortOn;
    record->drawable = drawable;
    const int result = port->description->ops.putImage(port->screen, srcX, srcY, x1, y1, srcW, srcH, drawW, drawH,
                                                       image->id, data, width, height, sync, &clip, port);
    if (result) Suspend(port);
    RegionUninit(&clip);
    return result;
}

int XvPortStopVideo(XvPortRecord* record, DrawableHeader* drawable) {
    if (drawable->type != DrawableWindow) return BadAlloc;
    XvPortPrivate* port = &record->priv;
    // Detached before the stop, so the device's stop operation already sees a port without a
    // drawable.
    RemovePortFromWindow(reinterpret_cast<WindowRecord*>(drawable), port);
    StopPort(port);
    return Success;
}

int XvPortSetAttribute(XvPortRecord* record, int attribute, int32_t value) {
    XvPortPrivate* port = &record->priv;
    const auto op = port->description->ops.setPortAttribute;
    return op ? op(port->screen, attribute, value, port) : BadMatch;
}

int XvPortGetAttribute(XvPortRecord* record, int attribute, int32_t* value) {
    XvPortPrivate* port = &record->priv;
    const auto op = port->description->ops.getPortAttribute;
    return op ? op(port->screen, attribute, value, port) : BadMatch;
}

int XvPortQueryBestSize(XvPortRecord* record, bool motion, int videoW, int videoH, int drawW, int drawH,
                        unsigned* width, unsigned* height) {
    XvPortPrivate* port = &record->priv;
    const auto op = port->description->ops.queryBestSize;
    return op ? op(port->screen, motion, videoW, videoH, drawW, drawH, width, height, port->deviceState) : BadMatch;
}

int XvPortQueryImageAttributes(XvPortRecord* record, uint32_t id, uint16_t* width, uint16_t* height, int32_t* pitches,
                               int32_t* offsets) {
    XvPortPrivate* port = &record->priv;
    const auto op = port->description->ops.queryImageAttributes;
    // The result is a byte count, so a missing operation is reported as a negative number and not
    // as an X error code, which would look like a size.
    return op ? op(port->screen, id, width, height, pitches, offsets) : -1;
}

// Hands back the record it was given; no new port is made.
int XvAllocatePort(XvPortRecord* record, XvPortRecord** out) {
    *out = record;
    return Success;
}

int XvPortPutVideo(DrawableHeader* drawable, XvPortRecord* record, GCRecord* gc, XvRect video, XvRect drawn, bool get) {
    if (drawable->type != DrawableWindow) return BadAlloc;
    auto* window = reinterpret_cast<WindowRecord*>(drawable);
    XvPortPrivate* port = &record->priv;
    if (port->drawable && port->drawable != window) RemovePortFromWindow(port->drawable, port);
    if (int error = EnlistPort(window, port)) return error;
    port->video = video;
    port->drawn = drawn;
    port->kind = get ? XvKindGetVideo : XvKindPutVideo;
    // The GC's clip, as the port keeps it: a copy of the client clip, the composite clip borrowed.
    DropCompositeClip(port);
    if (port->clientClip) RegionFree(port->clientClip);
    port->clientClip = nullptr;
    if (gc && gc->clientClip) {
        port->clientClip = RegionAlloc(nullptr, 0);
        if (port->clientClip) RegionCopy(port->clientClip, gc->clientClip);
    }
    port->clipOriginX = gc ? gc->clipOriginX : 0;
    port->clipOriginY = gc ? gc->clipOriginY : 0;
    // Borrowed, so the first Revideo uses the GC's clip as it is and then forgets it. Later
    // restarts rebuild the clip from the copied client clip, its origin and the subwindow mode.
    port->compositeClip = gc ? gc->compositeClip : nullptr;
    port->subwindowMode = gc && IncludeInferiorsOf(gc) ? 1 : 0;
    return get ? XvRegetVideo(port) : XvReputVideo(port);
}

// A single transfer: kind, state and rectangles are not recorded, so the window procedures have
// nothing to restart. A missing operation or an empty clip returns Success with nothing done.
int XvPortPutStill(DrawableHeader* drawable, XvPortRecord* record, GCRecord* gc, XvRect video, XvRect drawn, bool get) {
    if (drawable->type != DrawableWindow) return BadAlloc;
    auto* window = reinterpret_cast<WindowRecord*>(drawable);
    XvPortPrivate* port = &record->priv;
    if (port->drawable) RemovePortFromWindow(port->drawable, port);
    const int x1 = std::clamp(window->drawable.x + drawn.x, -32768, 32767);
    const int y1 = std::clamp(window->drawable.y + drawn.y, -32768, 32767);
    Region clip;
    pixman_region_init_rect(&clip, x1, y1, unsigned(std::max(drawn.width, 0)), unsigned(std::max(drawn.height, 0)));
    if (gc && gc->compositeClip && !RegionIntersect(&clip, &clip, gc->compositeClip)) RegionMakeEmpty(&clip);
    int result = Success;
    const auto op = get ? port->description->ops.getStill : port->description->ops.putStill;
    if (RegionNotEmpty(&clip) && op) {
        // The device copies into the window the port names for the one call.
        port->drawable = window;
        result = op(port->screen, video.x, video.y, x1, y1, video.width, video.height, drawn.width, drawn.height, &clip,
                    port);
        port->drawable = nullptr;
    }
    RegionUninit(&clip);
    return result;
}

int XvReputVideo(XvPortPrivate* port) { return Revideo(port, port->description->ops.putVideo); }
int XvRegetVideo(XvPortPrivate* port) { return Revideo(port, port->description->ops.getVideo); }

// Follows Revideo, but passes no pixels and no source rectangle: the device has to redraw from
// what it kept of the last put.
int XvReputImage(XvPortPrivate* port) {
    UpdateCompositeClip(port);
    Region clip;
    ClipOfPort(port, &clip);
    int result = Success;
    if (!RegionNotEmpty(&clip) || !port->description->ops.reputImage) {
        Suspend(port);
    } else {
        WindowRecord* window = port->drawable;
        result = port->description->ops.reputImage(port->screen, window->drawable.x + port->drawn.x,
                                                   window->drawable.y + port->drawn.y, &clip, port);
        if (result)
            Suspend(port);
        else
            port->state = XvPortOn;
    }
    RegionUninit(&clip);
    if (!port->ownsCompositeClip) port->compositeClip = nullptr;
    return result;
}

// The first byte picks the action: 1 puts an image, 2 stops the port, 3 sets an attribute. A put
// has the drawable at 1, the port at 5, the GC at 9, geometry from 13 and pixels from 38; the
// other two have the port at 9.
uint8_t HandleXvPut(const uint8_t* payload, uint32_t length) {
    if (length < 1) return BadLength;
    const uint8_t subOp = payload[0];
    if (subOp < 1 || subOp > 3) return BadImplementation;
    // Every sub-op's fixed fields are there before any is read.
    if (length < (subOp == 1 ? 38u : 13u)) return BadLength;
    void* found = nullptr;
    if (!XvPortType || FindResourceByType(&found, Le32(payload + (subOp == 1 ? 5 : 9)), XvPortType, nullptr) != Success)
        return BadValue;
    auto* record = static_cast<XvPortRecord*>(found);
    record->time = Now();
    XvAdaptorDesc* d = record->priv.description;
    // An attribute needs no drawable, so this leaves before the lookup; bytes 5 to 8 hold the new
    // value here, not a drawable id.
    if (subOp == 3) return uint8_t(XvPortSetAttribute(record, payload[1], int32_t(Le32(payload + 5))));
    DrawableHeader* drawable = nullptr;
    if (int error = LookupTarget(Le32(payload + (subOp == 1 ? 1 : 5)), &drawable)) return uint8_t(error);
    if (subOp == 2) return uint8_t(XvPortStopVideo(record, drawable));

    void* gcFound = nullptr;
    if (FindResourceByType(&gcFound, Le32(payload + 9), ResourceTypeGC, nullptr) != Success || !gcFound)
        return BadMatch;
    auto* gc = static_cast<GCRecord*>(gcFound);
    // Brings the GC's composite clip up to date for this drawable, which XvPortPutImage then
    // intersects with; without it the clip could belong to an earlier target.
    ValidateGCForDrawable(drawable, gc);
    const uint32_t id = Le32(payload + 29);
    const XvImageFormat* image = nullptr;
    for (const XvImageFormat& f : record->adaptor->images) {
        if (f.id == id) {
            image = &f;
            break;
        }
    }
    // An image the adaptor does not list, or an adaptor that puts no images (capture), never
    // reaches the device.
    if (!image || !d->ops.putImage) return BadMatch;
    uint16_t width = Le16(payload + 33), height = Le16(payload + 35);
    // The data must hold the whole image the device will read.
    if (d->ops.queryImageAttributes) {
        // The query works on copies because it can write to both sizes, and the device must get
        // the ones from the message. If it answers 153600 bytes, the payload must be at least
        // 153638 long; the subtraction cannot wrap, as a put has 38 bytes or more.
        uint16_t w = width, h = height;
        const int size = XvPortQueryImageAttributes(record, id, &w, &h, nullptr, nullptr);
        if (size < 0 || length - 38 < uint32_t(size)) return BadLength;
    }
    // Positions are signed and sizes unsigned: the bytes FF FF mean -1 as a position but 65535 as
    // a width.
    return uint8_t(XvPortPutImage(drawable, record, gc, int16_t(Le16(payload + 13)), int16_t(Le16(payload + 15)),
                                  Le16(payload + 17), Le16(payload + 19), int16_t(Le16(payload + 21)),
                                  int16_t(Le16(payload + 23)), Le16(payload + 25), Le16(payload + 27), image,
                                  payload + 38, payload[37] != 0, width, height));
}

}  // namespace kvlc::render

namespace kvlc::xserver {

using namespace kvlc::render;

void XvInitOverlayAdaptors() {
    if (OverlayList || ScreenCount == 0) return;  // one device list per screen life
    const XvBackends b = GetXvBackends();
    OverlayList = b.overlayDevices ? b.overlayDevices() : nullptr;
    int count = 0;
    // Counts with the same kind test that XvRegisterAdaptors applies, so both stop at the same
    // device. Only the first screen gets overlay adaptors.
    for (XvAdaptorDesc* d = OverlayList; d && (d->kind == 0 || d->kind == 1); d = d->next) ++count;
    XvRegisterAdaptors(Screens[0], OverlayList, count);
}

void XvInitCaptureAdaptors() {
    if (CaptureList) return;
    const XvBackends b = GetXvBackends();
    CaptureList = b.captureDevices ? b.captureDevices() : nullptr;
    int count = 0;
    for (XvAdaptorDesc* d = CaptureList; d && (d->kind == 0 || d->kind == 1); d = d->next) ++count;
    // Every screen gets its own adaptors and ports, but they all point to the same device
    // descriptions.
    for (int i = 0; i < ScreenCount; ++i) XvRegisterAdaptors(Screens[i], CaptureList, count);
}

// To be called once no screen has adaptors left, since their ports still call through these
// descriptions. Each device is unlinked before it is released, as its next pointer cannot be read
// afterwards; the empty lists let the init functions enumerate again.
void XvReleaseAdaptorDevices() {
    const XvBackends b = GetXvBackends();
    while (XvAdaptorDesc* d = OverlayList) {
        OverlayList = d->next;
        if (b.releaseOverlay) b.releaseOverlay(d);
    }
    while (XvAdaptorDesc* d = CaptureList) {
        CaptureList = d->next;
        if (b.releaseCapture) b.releaseCapture(d);
    }
}

}  // namespace kvlc::xserver
