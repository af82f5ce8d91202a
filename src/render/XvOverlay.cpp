// The overlay back-end: descriptions of the driver's display devices, and put image through an
// off-screen surface of the image's FourCC blitted onto the primary surface.
#include "render/XvOverlay.h"

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/Seam.h"
#include "render/OverlayDriver.h"
#include "render/XvCapture.h"
#include "xserver/Region.h"
#include "xserver/Window.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

namespace kvlc::render {

using namespace xserver;

namespace {

// The driver calls go through this table. Each function takes its own copy first, and an empty
// hook counts as a failed call or a skipped step.
Seam<OverlayDriverHooks> Driver;

// Puts the first character in the low byte, the order in which FourCCText reads them back.
constexpr uint32_t FourCC(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// Surfaces of these are made in the primary surface's own pixel format.
bool RgbFourCC(uint32_t id) {
    return id == FourCC("RV32") || id == FourCC("RGB2") || id == FourCC("RV24") || id == FourCC("RV15") ||
           id == FourCC("RV16");
}

std::string FourCCText(uint32_t id) { return std::string{char(id), char(id >> 8), char(id >> 16), char(id >> 24)}; }

// A port's device state: its off-screen surface with the FourCC and size it was made for.
struct OverlayPort {
    // Null means the port has no surface yet; the other members are meaningful only while this is
    // set.
    void* surface = nullptr;
    // The id the picture asked for, also for RGB ids whose surface is created with code 0, so that
    // OverlayPutImage can compare it with the next image.
    uint32_t fourcc = 0;
    // Optional: stays null when the driver offers no colour control, and the attribute calls then
    // answer BadMatch.
    void* colorControl = nullptr;
    void* clipper = nullptr;
    int32_t width = 0, height = 0;
};

// State of one display device, owned through the description's device pointer. The port is a
// member and the description lists its address, so this object must stay in place until
// FreeOverlayDevice. It has no destructor that releases the driver objects; that is done by hand.
struct OverlayDevice {
    OverlayDeviceInfo info;
    void* ddraw = nullptr;
    OverlayCaps caps;
    std::vector<uint32_t> fourccs;
    void* primary = nullptr;
    int32_t primaryWidth = 0, primaryHeight = 0;
    int32_t offsetX = 0, offsetY = 0;  // the monitor's corner against the root's desktop origin
    OverlayPort port;
};

// Both casts are unchecked and hold only for ports of adaptors made by InitDirectDrawDevice.
OverlayDevice* DeviceOf(const XvPortPrivate* port) { return static_cast<OverlayDevice*>(port->description->device); }
OverlayPort* PortOf(const XvPortPrivate* port) { return static_cast<OverlayPort*>(port->deviceState); }

bool Verbose(int level) { return XvVerbosity >= level; }

// Clears the caller's pointer as well, so a second release of the same member does nothing.
void Release(const OverlayDriverHooks& h, void*& object) {
    if (object && h.release) h.release(object);
    object = nullptr;
}

// The colour control was obtained from the surface, so it goes before it. Afterwards the port
// looks as if it had never had a surface, and the next user creates one.
void ReleasePortSurfaces(const OverlayDriverHooks& h, OverlayPort* p) {
    Release(h, p->colorControl);
    Release(h, p->clipper);
    Release(h, p->surface);
    p->fourcc = 0;
    p->width = p->height = 0;
}

// Stores the surface only on success; after a failure primary stays null and the next request
// tries again. The size kept here is what UpdateOverlaySurface clips against.
int CreatePrimarySurface(OverlayDevice* d) {
    const OverlayDriverHooks h = Driver.get();
    void* surface = nullptr;
    int32_t width = 0, height = 0;
    const uint32_t code = h.createPrimary ? h.createPrimary(d->ddraw, &surface, &width, &height) : 1;
    if (code || !surface) {
        if (Verbose(1)) LogPrint(0, "Xv Error - Cannot create primary surface. Error code 0x%08X\n", code);
        return 1;
    }
    d->primary = surface;
    d->primaryWidth = width;
    d->primaryHeight = height;
    return 0;
}

// The port's surface for a FourCC (0: the device's first), at least 100 x 100, with its clipper
// and, when the driver has one, its colour control.
int CreateOffscreenSurface(OverlayDevice* d, OverlayPort* p, uint32_t fourcc, int32_t width, int32_t height) {
    const OverlayDriverHooks h = Driver.get();
    // Without any listed codes this stays 0, the same value that RGB ids pass to the driver.
    if (fourcc == 0 && !d->fourccs.empty()) fourcc = d->fourccs.front();
    width = std::max(width, 100);
    height = std::max(height, 100);
    void* surface = nullptr;
    const uint32_t code = h.createOffscreen
                              ? h.createOffscreen(d->ddraw, RgbFourCC(fourcc) ? 0 : fourcc, width, height, &surface)
                              : 1;
    if (code || !surface) {
        if (Verbose(1)) LogPrint(0, "Xv Error - Cannot create off-screen surface. Error code 0x%08X\n", code);
        return 1;
    }
    void* clipper = nullptr;
    // The clipper is required, unlike the colour control below. On failure the new surface is
    // released here and *p is left as it was. On success *p is overwritten without releasing its
    // old contents, so callers come here only with an empty port.
    if (const uint32_t c = h.createClipper ? h.createClipper(d->ddraw, &clipper) : 1; c || !clipper) {
        if (Verbose(1)) LogPrint(0, "Xv Error - Cannot create clipper. Error code 0x%08X\n", c);
        Release(h, surface);
        return 1;
    }
    void* control = nullptr;
    // A missing colour control is not an error: it is logged only from verbosity 2, and the port
    // works without it.
    if (const uint32_t c = h.colorControl ? h.colorControl(surface, &control) : 0x80004002u; c || !control) {
        if (Verbose(2)) LogPrint(0, "Xv Error - Couldn't find color control. Error Code 0x%08X\n", c);
        control = nullptr;
    }
    *p = OverlayPort{surface, fourcc, control, clipper, width, height};
    return 0;
}

// The primary surface and the port's surface, made when missing (attributes need both).
int EnsureSurfaces(XvPortPrivate* port) {
    // Either surface that already exists is kept. A port surface made here uses the device's first
    // FourCC and the port's video size, and OverlayPutImage replaces it if the first picture needs
    // another format or a larger size.
    OverlayDevice* d = DeviceOf(port);
    if (!d->primary && CreatePrimarySurface(d)) return BadAlloc;
    OverlayPort* p = PortOf(port);
    if (!p->surface && CreateOffscreenSurface(d, p, 0, port->video.width, port->video.height)) return BadAlloc;
    return Success;
}

// The native window the video is clipped to: the X window's, or its nearest ancestor's.
void* NativeWindowOf(const WindowRecord* window) {
    while (window && !window->hwnd) window = window->parent;
    // Null when neither the window nor any ancestor has a native window.
    return window ? window->hwnd : nullptr;
}

// Blits src of the port's surface to dst, given in primary-surface coordinates. Returns the
// driver's code, or 0 on success and also when dst is empty or wholly outside the primary surface,
// where there is nothing to draw.
uint32_t UpdateOverlaySurface(OverlayDevice* d, XvPortPrivate* port, OverlayRect src, OverlayRect dst) {
    const OverlayDriverHooks h = Driver.get();
    OverlayPort* p = PortOf(port);
    if (dst.right <= 0 || dst.bottom <= 0 || dst.left >= d->primaryWidth || dst.top >= d->primaryHeight ||
        dst.left >= dst.right || dst.top >= dst.bottom)
        return 0;
    dst.left = std::max(dst.left, 0);
    dst.top = std::max(dst.top, 0);
    dst.right = std::min(dst.right, d->primaryWidth);
    dst.bottom = std::min(dst.bottom, d->primaryHeight);
    src.right = std::min(src.right, src.left + (dst.right - dst.left));
    src.bottom = std::min(src.bottom, src.top + (dst.bottom - dst.top));
    // The clipper has to be tied to the native window before the blit, because it keeps the video
    // from painting over whatever covers that window. If this fails, no blit is attempted.
    if (const uint32_t code = h.attachClipper ? h.attachClipper(p->clipper, NativeWindowOf(port->drawable), d->primary)
                                              : 1) {
        if (Verbose(1)) LogPrint(0, "Xv Error - Cannot set clipper. Error code 0x%08X\n", code);
        return code;
    }
    const uint32_t code = h.blit ? h.blit(d->primary, dst, p->surface, src) : 1;
    if (!code) {
        if (h.detachClipper) h.detachClipper(d->primary);
        return 0;
    }
    if (Verbose(1)) {
        LogPrint(0, "Xv Error - Update %s surface failed. Error code 0x%08X\n", "off-screen", code);
        // The rectangles help only when the driver rejected them, so other errors log just the
        // code.
        if (code == kOverlayInvalidRect) {
            LogPrint(0, "         - src rect: left = %d top= %d right = %d bottom = %d\n", src.left, src.top, src.right,
                     src.bottom);
            LogPrint(0, "         - dst rect: left = %d top= %d right = %d bottom = %d\n", dst.left, dst.top, dst.right,
                     dst.bottom);
        }
    }
    return code;
}

// Makes sure both surfaces exist and fit, clips the request, copies the needed pixels into the
// off-screen surface under a lock, then blits them to the primary surface. Failure to create a
// surface, or a refused copy, gives BadAlloc. A lost surface that cannot be brought back only
// drops this picture and still reports Success, so a later one can try again.
int OverlayPutImage(ScreenRecord*, int srcX, int srcY, int drawX, int drawY, int srcW, int srcH, int drawW, int drawH,
                    uint32_t id, const uint8_t* data, int width, int height, bool, XvRegion* clip,
                    XvPortPrivate* port) {
    OverlayDevice* d = DeviceOf(port);
    OverlayPort* p = PortOf(port);
    const OverlayDriverHooks h = Driver.get();
    // Logs when the format changes or no surface exists yet, rather than for every picture of a
    // running video.
    if (Verbose(1) && (!p->surface || id != p->fourcc))
        LogPrint(0, "Xv PutImage - FourCC: %s.\n", FourCCText(id).c_str());
    if (!d->primary && CreatePrimarySurface(d)) return BadAlloc;
    // Each copied pixel keeps its place in the surface, which therefore reaches the source's far
    // edges (rounded to even, as the copy is).
    const int32_t needW = (std::max(srcX + srcW, 0) + 1) & ~1, needH = (std::max(srcY + srcH, 0) + 1) & ~1;
    // A surface larger than needed is kept, so a stream whose source size varies settles on the
    // largest one. A change of FourCC always replaces it.
    if (p->surface && (p->fourcc != id || p->width < needW || p->height < needH)) ReleasePortSurfaces(h, p);
    if (!p->surface && CreateOffscreenSurface(d, p, id, needW, needH)) return BadAlloc;

    // The destination is at least a sixteenth of the source.
    XvBox box{drawX, drawY, drawX + std::max(drawW, srcW / 16), drawY + std::max(drawH, srcH / 16)};
    int32_t x1 = srcX, x2 = srcX + srcW, y1 = srcY, y2 = srcY + srcH;
    // The source edges go in as whole pixels and come back as 16.16 fixed point, hence the shifts
    // below. False means nothing is visible, which is no error.
    if (!XvClipVideo(&box, &x1, &x2, &y1, &y2, clip, width, height)) return Success;
    // Moves the box from root coordinates to this device's primary surface: with offsetX = 1920,
    // root column 2000 becomes 80.
    OverlayRect dst{box.x1 - d->offsetX, box.y1 - d->offsetY, box.x2 - d->offsetX, box.y2 - d->offsetY};
    int32_t originX = 0, originY = 0;
    // In this mode the root is placed by its native client area, so that area's origin is added to
    // reach desktop positions. If the hook gives no origin, the rectangle stays as it is.
    if (::WindowMode.load() == 0 && h.clientOrigin && h.clientOrigin(&originX, &originY)) {
        dst.left += originX;
        dst.right += originX;
        dst.top += originY;
        dst.bottom += originY;
    }
    // Rounds the start down and the end up so that partly visible pixels are included: edges 1.5
    // and 4.5 give cx = 1 and cw = 4.
    const int cx = x1 >> 16, cy = y1 >> 16, cw = ((x2 + 0xFFFF) >> 16) - cx, ch = ((y2 + 0xFFFF) >> 16) - cy;
    // The same widening XvCopyImageRows applies, so the blit reads exactly the rectangle that was
    // copied.
    const XvBox area = XvCopiedArea(id, cx, cy, cw, ch);
    const OverlayRect src{area.x1, area.y1, area.x2, area.y2};

    // Without an isLost hook a surface counts as present; without a restore hook restoring counts
    // as failed.
    auto lost = [&](void* surface) { return h.isLost && h.isLost(surface) == kOverlaySurfaceLost; };
    auto restore = [&](void* surface) { return h.restore ? h.restore(surface) : 1u; };
    // DirectDraw can take a surface's memory away, for instance on a display mode change, and the
    // surface is unusable until restored.
    if (lost(d->primary) && restore(d->primary)) return Success;
    if (lost(p->surface)) {
        if (restore(p->surface)) return Success;
        UpdateOverlaySurface(d, port, src, dst);
    }
    OverlayLock lock;
    uint32_t code = h.lock ? h.lock(p->surface, &lock) : 1;
    // The surface can also be lost between the check above and the lock, so both surfaces are
    // restored and the lock is tried once more. A second loss drops the picture.
    if (code == kOverlaySurfaceLost) {
        restore(d->primary);
        restore(p->surface);
        code = h.lock(p->surface, &lock);
        if (code) return code == kOverlaySurfaceLost ? Success : BadAlloc;
    } else if (code) {
        return Success;
    }
    // XvQueryImageSize rewrites its arguments, so it gets copies. No length comes with data: the
    // caller must already have made sure that it holds the size computed here.
    uint16_t iw = uint16_t(width), ih = uint16_t(height);
    const int size = XvQueryImageSize(id, &iw, &ih, nullptr, nullptr);
    // The result is kept instead of returned at once, because the surface must be unlocked first,
    // and before the blit that reads it.
    const bool copied = lock.pixels && size >= 0 &&
                        XvCopyImageRows(id, data, size_t(size), width, height, cx, cy, cw, ch,
                                        XvSurface{lock.pixels, lock.pitch, p->width, p->height});
    code = h.unlock ? h.unlock(p->surface) : 0;
    if (code == kOverlaySurfaceLost) {
        restore(d->primary);
        restore(p->surface);
        code = h.unlock(p->surface);
    }
    if (code) return code == kOverlaySurfaceLost ? Success : BadAlloc;
    if (!copied) return BadAlloc;
    code = UpdateOverlaySurface(d, port, src, dst);
    // A surface lost during the blit is treated like the earlier losses: the next call restores
    // it.
    return code && code != kOverlaySurfaceLost ? BadAlloc : Success;
}

// Hides the picture but keeps the surfaces for a restart; a nonzero exit also frees the port's
// objects. The primary surface belongs to the device and stays until FreeOverlayDevice.
int OverlayStopVideo(ScreenRecord*, XvPortPrivate* port, int exit) {
    const OverlayDriverHooks h = Driver.get();
    OverlayPort* p = PortOf(port);
    if (p->surface && h.hide) h.hide(p->surface, DeviceOf(port)->primary);
    if (exit) ReleasePortSurfaces(h, p);
    return Success;
}

// Attributes 1-7 are the surface's colour controls, one DDCOLORCONTROL flag each.
uint32_t ColorFlag(int attribute) { return 1u << (attribute - 1); }

int OverlaySetAttribute(ScreenRecord*, int attribute, int32_t value, XvPortPrivate* port) {
    // The colour control comes from the off-screen surface, so the surfaces are created even if no
    // picture has been put yet.
    if (const int e = EnsureSurfaces(port)) return e;
    const OverlayPort* p = PortOf(port);
    const OverlayDriverHooks h = Driver.get();
    // Attribute 1 maps to flag 0x01, 4 to 0x08 and 7 to 0x40. Numbers outside 1-7 are refused
    // before the shift, which would be undefined for 0.
    if (!p->colorControl || attribute < 1 || attribute > 7 || !h.setColor) return BadMatch;
    return h.setColor(p->colorControl, ColorFlag(attribute), value) ? BadMatch : Success;
}

// Even a read may create the surfaces. The value is filled in by the driver hook, so it is not
// touched when an earlier check fails.
int OverlayGetAttribute(ScreenRecord*, int attribute, int32_t* value, XvPortPrivate* port) {
    if (const int e = EnsureSurfaces(port)) return e;
    const OverlayPort* p = PortOf(port);
    const OverlayDriverHooks h = Driver.get();
    if (!p->colorControl || attribute < 1 || attribute > 7 || !h.getColor) return BadMatch;
    return h.getColor(p->colorControl, ColorFlag(attribute), value) ? BadMatch : Success;
}

int OverlayQueryImageAttributes(ScreenRecord*, uint32_t id, uint16_t* width, uint16_t* height, int32_t* pitches,
                                int32_t* offsets) {
    return XvQueryImageSize(id, width, height, pitches, offsets);
}

void LogCaps(const OverlayDevice& d) {
    const uint32_t c = d.caps.caps;
    LogPrint(0, " DirectDraw Capabilities:\n");
    LogPrint(0, "  Overlay=%i\n", int((c >> 11) & 1));
    LogPrint(0, "  YUV Overlay=%i\n", int((c >> 13) & 1));
    LogPrint(0, "  Color Key=%i\n", int((c >> 22) & 1));
    LogPrint(0, "  Flipping Overlay=%i\n", int((c >> 13) & 1));
    LogPrint(0, "  Harware Color Space Conversion=%i\n", int((c >> 8) & 1));
    LogPrint(0, "  Hardware Scaling=%i\n", int((c >> 14) & 1));
    const OverlayCaps& a = d.caps;
    // The alignments are printed as 0 or 1, whether one applies, not as their sizes, and are left
    // out when none is set.
    if (a.alignBoundarySrc || a.alignBoundaryDest || a.alignSizeSrc || a.alignSizeDest) {
        LogPrint(0, "  Align boundary of source=%i\n", int(a.alignBoundarySrc != 0));
        LogPrint(0, "  Align boundary of destination=%i\n", int(a.alignBoundaryDest != 0));
        LogPrint(0, "  Align size of source=%i\n", int(a.alignSizeSrc != 0));
        LogPrint(0, "  Align size of destination=%i\n", int(a.alignSizeDest != 0));
    }
}

// The device's capabilities and FourCC codes, then its description; false when the driver gave
// no capabilities.
bool QueryOverlayCaps(OverlayDevice* device, XvAdaptorDesc* d) {
    // Fills the device first and then the description from it. On false the caller still owns the
    // driver object and has to release it.
    const OverlayDriverHooks h = Driver.get();
    OverlayCaps caps;
    if (const uint32_t code = h.caps ? h.caps(device->ddraw, &caps) : 1) {
        if (Verbose(1)) LogPrint(0, "Xv Error - Cannot get device caps. Error code 0x%08X\n", code);
        return false;
    }
    device->caps.caps = caps.caps;
    // Raises smaller values to 1000: a driver's 0 becomes 1000, while 2000 stays.
    device->caps.minOverlayStretch = std::max<uint32_t>(caps.minOverlayStretch, 1000);
    // An alignment is taken over only if the driver sets the matching capability bit; otherwise
    // the device keeps its default.
    if (caps.caps & kCapsAlignBoundarySrc) device->caps.alignBoundarySrc = caps.alignBoundarySrc;
    if (caps.caps & kCapsAlignBoundaryDest) device->caps.alignBoundaryDest = caps.alignBoundaryDest;
    if (caps.caps & kCapsAlignSizeSrc) device->caps.alignSizeSrc = caps.alignSizeSrc;
    if (caps.caps & kCapsAlignSizeDest) device->caps.alignSizeDest = caps.alignSizeDest;
    if (Verbose(1)) LogCaps(*device);
    if ((caps.caps & kCapsBltFourCC) && h.fourCCs && h.fourCCs(device->ddraw, &device->fourccs) == 0) {
        if (Verbose(1)) {
            LogPrint(0, "  ** Supported FourCC **\n");
            for (size_t i = 0; i < device->fourccs.size(); ++i) {
                LogPrint(0, "  %s", FourCCText(device->fourccs[i]).c_str());
                // Prints four codes to a line, and the check after the loop ends an incomplete
                // one: six codes give a line of four and a line of two.
                if (i % 4 == 3) LogPrint(0, "\n");
            }
            if (device->fourccs.size() % 4) LogPrint(0, "\n");
        }
        for (uint32_t id : device->fourccs) {
            // A code that is not built in is still offered, with only its id filled in.
            // PackedPitch then assumes two bytes a pixel for it.
            const XvImageFormat* builtIn = XvBuiltInImage(id);
            XvImageFormat only{};
            only.id = id;
            d->images.push_back(builtIn ? *builtIn : only);
        }
    } else {
        // A failed call may have left entries behind, and CreateOffscreenSurface would take the
        // first of them as its default format.
        device->fourccs.clear();
    }
    d->type = XvWindows | XvImage | XvInput;
    d->flags = 0;
    d->name = device->info.name;
    // The same 2048 limit to which XvQueryImageSize cuts images.
    d->encodings = {{0, "XV_IMAGE", 2048, 2048, 1, 1}};
    d->formats = {{8, 4}, {15, 4}, {16, 4}, {24, 4}, {32, 4}};
    // A device that can neither overlay nor blit FourCC surfaces is described without ports. The
    // pointer leads into the device, which must therefore outlive the description's use.
    if (caps.caps & (kCapsOverlay | kCapsOverlayFourCC | kCapsBltFourCC)) d->ports = {&device->port};
    for (int i = 1; i <= 7; ++i)
        d->attributes.push_back({3, 0, -1, XvAttributeNames[i], XvAttributeNumber(XvAttributeNames[i])});
    d->ops.stopVideo = OverlayStopVideo;
    d->ops.setPortAttribute = OverlaySetAttribute;
    d->ops.getPortAttribute = OverlayGetAttribute;
    d->ops.queryBestSize = XvBestSize;
    d->ops.putImage = OverlayPutImage;
    d->ops.queryImageAttributes = OverlayQueryImageAttributes;
    d->kind = 0;
    return true;
}

// Opens the device, queries it and returns a description that owns it, or null. Both objects are
// held by unique_ptr until the end, so an early return frees their memory.
XvAdaptorDesc* InitDirectDrawDevice(const OverlayDeviceInfo& info) {
    const OverlayDriverHooks h = Driver.get();
    auto device = std::make_unique<OverlayDevice>();
    device->info = info;
    OverlayStep step = OverlayStep::Create;
    uint32_t code = 0;
    // The primary driver is opened with a null guid, which selects the default display. On
    // failure, step tells which stage was reached and only chooses the message.
    device->ddraw = h.open ? h.open(info.primaryDriver ? nullptr : info.guid, &step, &code) : nullptr;
    if (!device->ddraw) {
        if (Verbose(1) && step == OverlayStep::Interface7)
            LogPrint(0, "Xv Error - Cannot find IDirectDraw7. Error code 0x%08X\n", code);
        else if (Verbose(1) && step == OverlayStep::CooperativeLevel)
            LogPrint(0, "Xv Error - Cannot set direct draw cooperative level. Error code 0x%08X\n", code);
        else if (Verbose(1))
            LogPrint(0, "Xv Error - Cannot initialize DirectDraw. Error code 0x%08X\n", code);
        return nullptr;
    }
    if (info.monitor && h.monitorOffset) h.monitorOffset(info.monitor, &device->offsetX, &device->offsetY);
    auto d = std::make_unique<XvAdaptorDesc>();
    d->next = nullptr;
    d->ops = XvDeviceOps{};
    // The unique_ptr would free only the structure, so the opened driver object is released
    // explicitly.
    if (!QueryOverlayCaps(device.get(), d.get())) {
        Release(h, device->ddraw);
        return nullptr;
    }
    // From here the description carries the device, and FreeOverlayDevice is the way to dispose of
    // both.
    d->device = device.release();
    return d.release();
}

}  // namespace

// Calls already running keep the copy they took. Objects made through the old hooks would be
// released through the new ones, so change the table while no devices exist.
void SetOverlayDriverHooks(const OverlayDriverHooks& hooks) { Driver.set(hooks); }
OverlayDriverHooks GetOverlayDriverHooks() { return Driver.get(); }

// Grants the requested size but at least a sixteenth of the video, the same limit OverlayPutImage
// applies: for video width 640, a request for 20 gives 40 and one for 300 stays 300.
int XvBestSize(ScreenRecord*, bool, int videoW, int videoH, int drawW, int drawH, unsigned* width, unsigned* height,
               void*) {
    *width = unsigned(drawW < videoW / 16 ? videoW / 16 : drawW);
    *height = unsigned(drawH < videoH / 16 ? videoH / 16 : drawH);
    return Success;
}

// Returns a linked list of descriptions, or null when the driver library does not load or no
// device could be opened. The caller frees each one with FreeOverlayDevice.
XvAdaptorDesc* EnumOverlayDevices() {
    const OverlayDriverHooks h = Driver.get();
    if (!h.load) return nullptr;
    switch (h.load()) {
        case 0: break;
        case 1:
            if (Verbose(1)) LogPrint(0, "Xv Error - loading ddraw.dll.\n");
            return nullptr;
        case 2:
            if (Verbose(1)) LogPrint(0, "Xv Error - DirectDrawCreate not found.\n");
            return nullptr;
        default: return nullptr;
    }
    std::vector<OverlayDeviceInfo> devices;
    if (h.enumerate) h.enumerate(&devices);
    XvAdaptorDesc* head = nullptr;
    bool primarySeen = false;
    for (const OverlayDeviceInfo& info : devices) {
        // The primary entry is only noted here, since it serves as a fallback for when no other
        // device could be opened.
        if (info.primaryDriver) {
            primarySeen = true;
            continue;
        }
        if (Verbose(1)) LogPrint(0, "Xv Device: %s.\n", info.name.empty() ? "no name" : info.name.c_str());
        try {
            if (XvAdaptorDesc* d = InitDirectDrawDevice(info)) {
                // Each device goes in front, so the list runs opposite to the driver's enumeration
                // order.
                d->next = head;
                head = d;
            }
        } catch (const std::bad_alloc&) {
            // Running out of memory ends the search but keeps the devices already found.
            break;
        }
    }
    if (!head && primarySeen) {
        // A fresh description rather than the enumerated one, so no monitor is copied over.
        OverlayDeviceInfo primary;
        primary.name = "Primary Display Driver";
        primary.primaryDriver = true;
        try {
            head = InitDirectDrawDevice(primary);
        } catch (const std::bad_alloc&) {
            head = nullptr;
        }
    }
    return head;
}

// Frees one description and does not follow next, so a caller walking the list must read next
// beforehand. Null is accepted.
void FreeOverlayDevice(XvAdaptorDesc* d) {
    if (!d) return;
    const OverlayDriverHooks h = Driver.get();
    if (auto* device = static_cast<OverlayDevice*>(d->device)) {
        // The surfaces were created through the driver object, so they are released first and the
        // driver object last.
        ReleasePortSurfaces(h, &device->port);
        Release(h, device->primary);
        Release(h, device->ddraw);
        delete device;
    }
    delete d;
}

}  // namespace kvlc::render
