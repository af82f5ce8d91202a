// The capture back-end: one adaptor with one port per camera of the platform layer; the camera's
// picture controls are the port attributes and a still frame is copied into the drawable.
#include "render/Xv.h"
#include "render/XvCapture.h"
#include "render/XvOverlay.h"

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "platform/CaptureDevices.h"
#include "xserver/GC.h"
#include "xserver/Pixmap.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace kvlc::render {

using namespace xserver;

// Turns each camera found into an adaptor description whose operation table points at the
// functions here, which pass the work on to the camera's own callbacks. Live video is drawn by the
// camera in a native window. A still goes through one shared buffer instead: CaptureGetStill
// clears the ready flag, starts the frames, waits while CaptureBufferCallback fills the buffer,
// then stops the frames and copies the picture. All cameras share that buffer, so stills must be
// taken one at a time. FreeCaptureDevice undoes what EnumCaptureDevices built, one description at
// a time.
int XvVerbosity = 0;

namespace {

// State behind one description, reached through its device pointer and also used as its port slot.
// shownIn and shownNative are set together once the video has started and cleared together by
// CaptureStop.
struct CaptureDevice {
    // Its callbacks are optional: they are tested for null before use and get camera.self as their
    // first argument.
    CaptureCamera camera;
    std::string name;
    // Where the video shows: the X window and its native window, or null.
    const WindowRecord* shownIn = nullptr;
    void* shownNative = nullptr;
};

// The last frame, filled on the camera's thread while `ready` is clear and read on the notifier
// thread once it is set: the flag's release and acquire publish the bytes.
struct StillFrame {
    // Grows but never shrinks, so its size may exceed the current frame; length tells how many
    // bytes are valid.
    std::vector<uint8_t> bytes;
    size_t length = 0;
    double time = 0;
    std::atomic<bool> ready{false};
};
StillFrame Still;
int StillWaitMs = 3000;

CaptureDevice* DeviceOf(const XvPortPrivate* port) { return static_cast<CaptureDevice*>(port->description->device); }

// The video in a child window of the X window's native window over the destination.
int CapturePutVideo(ScreenRecord*, int, int, int drawX, int drawY, int, int, int drawW, int drawH, XvRegion*,
                    XvPortPrivate* port) {
    CaptureDevice* device = DeviceOf(port);
    const WindowRecord* window = port->drawable;
    if (!window) return BadMatch;
    void* native = window->hwnd;
    // A repeat for the same pair does not start the video again. Comparing the native window too
    // means that a new one for the same X window does restart it.
    if (native && device->shownIn == window && device->shownNative == native) return Success;
    // Relative to the X window; with the X window manager's mode to its top-level.
    const WindowRecord* origin = window;
    // Climbs until the parent is the root, which has no parent itself. The destination is in
    // screen coordinates, so subtracting the origin's position makes it relative: drawX 150 with
    // an origin at 100 gives 50.
    if (::WindowMode == 2)
        while (origin->parent && origin->parent->parent) origin = origin->parent;
    const CaptureCamera& c = device->camera;
    const uint32_t failure = !native || !c.showVideo ? 0x80004005u
                                                     : c.showVideo(c.self, native, drawX - origin->drawable.x,
                                                                   drawY - origin->drawable.y, drawW, drawH);
    if (failure) {
        if (XvVerbosity >= 2)
            LogPrint(0, "Xv Error - XvPutVideo: Couldn't launch video stream render. Error Code 0x%08X\n", failure);
        return 5;
    }
    // Recorded only after success, so a failed start is tried again on the next call.
    device->shownIn = window;
    device->shownNative = native;
    return Success;
}

// The shown pair is cleared even when the camera has no hideVideo, so that the next
// CapturePutVideo starts the video again.
int CaptureStop(ScreenRecord*, XvPortPrivate* port, int) {
    CaptureDevice* device = DeviceOf(port);
    if (device->camera.hideVideo) device->camera.hideVideo(device->camera.self);
    device->shownIn = nullptr;
    device->shownNative = nullptr;
    return Success;
}

int CaptureSetAttribute(ScreenRecord*, int attribute, int32_t value, XvPortPrivate* port) {
    const CaptureCamera& c = DeviceOf(port)->camera;
    // Attribute numbers run from 1 to 10 and the camera's controls from 0 to 9, hence the minus
    // one below: XV_GAIN, number 10, is control 9.
    if (!c.hasProcAmp || !c.set || attribute < 1 || attribute > 10) return BadMatch;
    return c.set(c.self, attribute - 1, value) ? Success : BadMatch;
}

int CaptureGetAttribute(ScreenRecord*, int attribute, int32_t* value, XvPortPrivate* port) {
    const CaptureCamera& c = DeviceOf(port)->camera;
    if (!c.hasProcAmp || !c.get || attribute < 1 || attribute > 10) return BadMatch;
    // A control that cannot be read shows its table minimum.
    if (!c.get(c.self, attribute - 1, value)) *value = 0;
    return Success;
}

int CaptureBestSize(ScreenRecord*, bool, int videoW, int videoH, int drawW, int drawH, unsigned* width,
                    unsigned* height, void* deviceState) {
    const auto* device = static_cast<const CaptureDevice*>(deviceState);
    // Once both stream dimensions are known they are the answer, whatever size was asked for;
    // otherwise the general XvBestSize rule decides.
    if (device && device->camera.streamWidth && device->camera.streamHeight) {
        *width = unsigned(device->camera.streamWidth);
        *height = unsigned(device->camera.streamHeight);
        return Success;
    }
    return XvBestSize(nullptr, false, videoW, videoH, drawW, drawH, width, height, nullptr);
}

// Fills the getVideo and getStill slots, so calls through them succeed without doing anything.
int Nothing(ScreenRecord*, int, int, int, int, int, int, int, int, XvRegion*, XvPortPrivate*) { return Success; }
int NoReput(ScreenRecord*, int, int, XvRegion*, XvPortPrivate*) { return Success; }
int QueryImage(ScreenRecord*, uint32_t id, uint16_t* w, uint16_t* h, int32_t* pitches, int32_t* offsets) {
    return XvQueryImageSize(id, w, h, pitches, offsets);
}

// The frame's 24-bit bottom-up rows as 32-bit top-down pixels, copied into the drawable.
int CopyStill(ScreenRecord* screen, WindowRecord* window, const CaptureCamera& c, int videoX, int videoY, int drawX,
              int drawY, int videoW, int videoH) {
    const int w = c.streamWidth, h = c.streamHeight;
    // Rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and takes 16.
    const size_t row = (size_t(w) * 3 + 3) & ~size_t(3);
    // Keeps the loops below inside the received frame: 5 x 4 pixels need at least 64 valid bytes.
    if (w <= 0 || h <= 0 || Still.length < row * size_t(h)) return BadAlloc;
    std::vector<uint32_t> pixels;
    try {
        pixels.resize(size_t(w) * h);
    } catch (const std::bad_alloc&) {
        return BadAlloc;
    }
    for (int y = 0; y < h; ++y) {
        // The last source row is the top of the picture, so y = 0 reads row h - 1.
        const uint8_t* src = Still.bytes.data() + size_t(h - 1 - y) * row;
        for (int x = 0; x < w; ++x)
            pixels[size_t(y) * w + x] = uint32_t(src[3 * x]) | uint32_t(src[3 * x + 1]) << 8 |
                                        uint32_t(src[3 * x + 2]) << 16;
    }
    // The scratch GC is borrowed, so each way out from here has to return it.
    GCRecord* gc = BorrowScratchGC(screen->rootDepth, screen);
    if (!gc) return 5;  // as a video that cannot be shown
    ValidateGCForDrawable(&window->drawable, gc);
    // The header is set up over the local pixel vector, which therefore has to live until the
    // header is returned below.
    PixmapRecord* header = AcquireScratchPixmap(screen, w, h, 24, 32, w * 4, pixels.data());
    if (!header) {
        ReturnScratchGC(gc);
        return BadAlloc;
    }
    // The destination is made relative to the window. The region that copyArea may hand back
    // belongs to this function and is freed at once.
    if (Region* exposed = gc->ops->copyArea(&header->drawable, &window->drawable, gc, videoX, videoY, videoW, videoH,
                                            drawX - window->drawable.x, drawY - window->drawable.y))
        RegionFree(exposed);
    ReturnScratchPixmap(screen, header);
    ReturnScratchGC(gc);
    return Success;
}

// Blocks the calling thread until a frame arrives or the wait runs out. The destination size is
// ignored: the source rectangle is copied without scaling.
int CaptureGetStill(ScreenRecord* screen, int videoX, int videoY, int drawX, int drawY, int videoW, int videoH, int,
                    int, XvRegion*, XvPortPrivate* port) {
    const CaptureCamera& c = DeviceOf(port)->camera;
    if (!port->drawable || !c.startFrames || !c.stopFrames) return BadMatch;
    // Must come before startFrames, because the callback discards frames while the flag is set.
    Still.ready.store(false, std::memory_order_release);
    const CaptureFrameSink sink = [](void* context, double time, const uint8_t* frame, size_t length) {
        CaptureBufferCallback(context, time, frame, length);
    };
    if (!c.startFrames(c.self, sink, nullptr)) return BadMatch;
    // Polls in steps of 100 ms, so the wait is rounded up: 250 gives three sleeps, 300 ms in all.
    // The default of 3000 allows thirty.
    for (int left = StillWaitMs; left > 0 && !Still.ready.load(std::memory_order_acquire); left -= 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.stopFrames(c.self);
    // No frame arrived: nothing is copied, and the still fails.
    if (!Still.ready.load(std::memory_order_acquire) || !Still.length) return BadMatch;
    return CopyStill(screen, port->drawable, c, videoX, videoY, drawX, drawY, videoW, videoH);
}

// Both objects stay in unique_ptrs until the end, so an allocation failure midway frees them. The
// camera itself is not released then; that is left to the caller.
XvAdaptorDesc* Describe(const CaptureCamera& camera) {
    auto device = std::make_unique<CaptureDevice>(CaptureDevice{camera, camera.name ? camera.name : ""});
    // Value-initialised, so next, flags and the operations not assigned below, such as putImage,
    // start out null or zero.
    auto d = std::make_unique<XvAdaptorDesc>();
    d->type = XvWindows | XvStill | XvVideo | XvInput;
    d->name = device->name;
    d->encodings = {{0, "XV_VIDEO", 2048, 2048, 1, 1}};
    d->formats = {{8, 4}, {15, 4}, {16, 4}, {24, 4}, {32, 4}};
    d->ports = {device.get()};
    if (camera.hasProcAmp) {
        for (int i = 1; i <= 10; ++i) {
            XvAttributeDesc a{3, 0, 0, XvAttributeNames[i], i};
            int32_t byDefault = 0;
            // The range call fills in the minimum and maximum as a side effect, so it must stay
            // ahead of the verbosity test. Without a range callback both limits remain 0, and the
            // attribute is still listed.
            if (camera.range && camera.range(camera.self, i - 1, &a.minimum, &a.maximum, &byDefault) &&
                XvVerbosity >= 2)
                LogPrint(0, " Xv Attribute - %s: %d - %d, Default = %d\n", a.name, a.minimum, a.maximum, byDefault);
            d->attributes.push_back(a);
        }
    }
    d->ops.putVideo = CapturePutVideo;
    // Seen from the window, putting a still means fetching one frame from the camera and drawing
    // it.
    d->ops.putStill = CaptureGetStill;
    d->ops.getVideo = Nothing;
    d->ops.getStill = Nothing;
    d->ops.stopVideo = CaptureStop;
    d->ops.setPortAttribute = CaptureSetAttribute;
    d->ops.getPortAttribute = CaptureGetAttribute;
    d->ops.queryBestSize = CaptureBestSize;
    d->ops.reputImage = NoReput;
    d->ops.queryImageAttributes = QueryImage;
    d->kind = 1;
    d->device = device.release();
    return d.release();
}

}  // namespace

int CaptureBufferCallback(void*, double sampleTime, const uint8_t* frame, size_t length) {
    // A finished frame is left untouched until CaptureGetStill clears the flag; later frames are
    // dropped.
    if (Still.ready.load(std::memory_order_acquire)) return 0;
    if (!frame) {
        Still.ready.store(true, std::memory_order_release);
        return 1;
    }
    try {
        if (Still.bytes.size() < length) Still.bytes.resize(length);
    } catch (const std::bad_alloc&) {
        // The flag stays clear here, so the waiting side keeps polling for a later frame or times
        // out.
        Still.length = 0;
        return 1;
    }
    std::memcpy(Still.bytes.data(), frame, length);
    Still.length = length;
    Still.time = sampleTime;
    // Has to be the last write: once the flag is seen set, the other thread may read the bytes and
    // the length.
    Still.ready.store(true, std::memory_order_release);
    return 0;
}

// Applies from the next still on, since the wait is read when polling begins. Zero or less means
// no sleep at all.
void SetStillWait(int milliseconds) { StillWaitMs = milliseconds; }

namespace {

// Set when the enumeration itself broke down, so that EnumCaptureDevices does not also report that
// no device was detected.
bool EnumerationFailed = false;

// The back-end's failures, as the diagnostics name them.
void LogCaptureFailure(CaptureFailure step, uint32_t code) {
    // Noted before the verbosity test, so the flag is right even when nothing is logged.
    if (step == CaptureFailure::DeviceEnumerator || step == CaptureFailure::ClassEnumerator) EnumerationFailed = true;
    if (XvVerbosity < 2) return;
    switch (step) {
        case CaptureFailure::DeviceEnumerator:
            LogPrint(0, "Xv Error - Failed to create the device enumerator. Error Code 0x%08X\n", code);
            break;
        case CaptureFailure::ClassEnumerator:
            LogPrint(0, "Xv Error - Failed to create the class enumerator. Error Code 0x%08X\n", code);
            break;
        case CaptureFailure::BindFilter:
            LogPrint(0, "Xv Error - Couldn't bind moniker to filter. Object 0xlx\n");
            break;
        case CaptureFailure::GrabberFilter:
            LogPrint(0, "Xv Error - Couldn't get grabber filter. Error Code 0x%08X\n", code);
            break;
        case CaptureFailure::FilterAttributes:
            LogPrint(0, "Xv Error - Couldn't get filter attributes. Error Code 0x%08X\n", code);
            break;
        case CaptureFailure::AddCaptureFilter:
            LogPrint(0, "Xv Error - Add device: Couldn't add capture filter. Error Code 0x%08X\n", code);
            break;
        case CaptureFailure::RenderPreview:
            LogPrint(0, "Xv Error - Couldn't render preview stream. Error Code 0x%08X\n", code);
            break;
        case CaptureFailure::AddGrabberFilter:
            LogPrint(0, "Xv Error - Couldn't add grabber filter. Error Code 0x%08X\n", code);
            break;
        case CaptureFailure::SetMediaType:
            LogPrint(0, "Xv Error - Failed to set media type. Error Code 0x%08X\n", code);
            break;
        case CaptureFailure::RenderCapture:
            LogPrint(0, "Xv Error - Couldn't render capture stream. Error Code 0x%08X\n", code);
            break;
    }
}

}  // namespace

XvAdaptorDesc* EnumCaptureDevices() {
    CaptureCamera cameras[8];
    EnumerationFailed = false;
    // At most 8 cameras are taken, the size of the array.
    const int count = EnumerateCaptureCameras(cameras, 8, LogCaptureFailure);
    if (count <= 0) {
        if (XvVerbosity >= 2 && !EnumerationFailed) LogPrint(0, "Xv Error - No capture device was detected.\n");
        return nullptr;
    }
    // Each described camera goes to the head of the list (the last one found comes first).
    XvAdaptorDesc* head = nullptr;
    for (int i = 0; i < count && i < 8; ++i) {
        // If describing camera 1 of 3 fails, cameras 1 and 2 are released and the list holding
        // camera 0 is still returned.
        try {
            XvAdaptorDesc* d = Describe(cameras[i]);
            if (XvVerbosity >= 2) LogPrint(0, "Xv Capture Device: %s.\n", d->name.c_str());
            d->next = head;
            head = d;
        } catch (const std::bad_alloc&) {
            // The cameras not described are given back.
            for (int j = i; j < count && j < 8; ++j)
                if (cameras[j].release) cameras[j].release(cameras[j].self);
            break;
        }
    }
    return head;
}

// Frees a single description and does not follow next, so a caller walking the list must read next
// first. Frames and video are stopped before the camera is released, and the camera before the
// state that holds its callbacks is deleted.
void FreeCaptureDevice(XvAdaptorDesc* d) {
    auto* device = static_cast<CaptureDevice*>(d->device);
    if (device && device->camera.stopFrames) device->camera.stopFrames(device->camera.self);
    if (device && device->camera.hideVideo) device->camera.hideVideo(device->camera.self);
    if (device && device->camera.release) device->camera.release(device->camera.self);
    delete device;
    delete d;
}

}  // namespace kvlc::render
