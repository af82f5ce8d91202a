/*
 * Carries out the session's cursor and pointer requests. Each handler checks the length of the
 * body, looks up the resources it names and returns Success or an X error code. The create
 * handlers gather pixels or frames into a cursor record and end in Register, which enters it under
 * the client's id. The others act on existing state: recolouring rebuilds a native cursor, a grab
 * change selects which cursor is shown, and a warp moves either the system pointer or the marker a
 * viewer sees. PointerState, PointerGrab and the last warp position are shared with the rest of
 * the display code.
 */
#include "display/Cursors.h"

#include "display/DisplayHandlers.h"
#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "display/MonitorLayout.h"
#include "display/MorvoVarint.h"
#include "display/WindowControl.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/WireReader.h"
#include "foundation/util/XErrors.h"
#include "media/PixelRoutines.h"
#include "protocol/session/ZelDispatcher.h"
#include "render/AnimCursor.h"
#include "render/PictFormats.h"
#include "render/PictureLayer.h"
#include "xserver/Picture.h"
#include "xserver/Pixmap.h"
#include "xserver/Resource.h"
#include "xserver/Window.h"
#include "xserver/NeighbourServices.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kvlc::display {

namespace {

using xs::CursorBits;
using xs::CursorRecord;
using xs::ScreenRecord;

constexpr uint32_t Argb32Code = 0x20028888;  // bits per pixel << 24 | a8r8g8b8

ScreenRecord* Screen0() { return xs::ScreenCount > 0 ? xs::Screens[0] : nullptr; }

// Pixel bytes blue, green, red as 16-bit components (v * 257).
void ReadColour(WireReader& in, uint16_t* red, uint16_t* green, uint16_t* blue) {
    // The fourth byte is padding and is read only to move on to the next colour. Multiplying by
    // 257 repeats the byte, so 0x80 becomes 0x8080 and 255 becomes 65535.
    const uint8_t b = in.u8(), g = in.u8(), r = in.u8();
    in.u8();
    *red = uint16_t(r * 257);
    *green = uint16_t(g * 257);
    *blue = uint16_t(b * 257);
}

// Takes exactly 8 bytes, foreground first; callers check beforehand that they are there.
void ReadColours(WireReader& in, CursorRecord* cursor) {
    ReadColour(in, &cursor->foreRed, &cursor->foreGreen, &cursor->foreBlue);
    ReadColour(in, &cursor->backRed, &cursor->backGreen, &cursor->backBlue);
}

// Returns 0 when found, else the X error to pass back. The lookup is restricted to the pixmap
// type, which is what makes the cast valid.
int LookupPixmap(uint32_t id, xs::PixmapRecord** out) {
    void* value = nullptr;
    const int e = xs::FindResourceByType(&value, id, xs::ResourceTypePixmap, xs::ServerClient);
    *out = static_cast<xs::PixmapRecord*>(value);
    return e;
}

int LookupCursor(uint32_t id, CursorRecord** out) {
    void* value = nullptr;
    const int e = xs::FindResourceByType(&value, id, xs::ResourceTypeCursor, xs::ServerClient);
    *out = static_cast<CursorRecord*>(value);
    return e;
}

// A 1-bit rectangle of a depth-1 pixmap, most significant bit first.
void ReadBitmap(xs::PixmapRecord* pixmap, int x, int y, int width, int height, uint8_t* out) {
    ScreenRecord* screen = pixmap->drawable.screen;
    // On an early return the buffer is left as it was; HandleCreateCursor passes zeroed memory, so
    // the plane is then blank.
    if (!screen || !screen->procs.readImage || width <= 0 || height <= 0) return;
    screen->procs.readImage(&pixmap->drawable, x, y, width, height, 1, 1, out);
    const int32_t bytes = xs::PixmapBytePad(width, 1) * height;
    // The reversal works in place and covers the row padding as well.
    if (const auto reverse = PixelRoutines.ReverseBitsInBytes.get()) reverse(out, out, bytes);
}

// Cropping to 32 pixels around the hot spot along one axis.
void CropAxis(int size, int hot, int* origin, int* cropped) {
    // For size 64 a hot spot at 40 gives origin 24, so it lands at 16 in the crop. At 60 the
    // origin is held to 32 so that the crop stays inside the image, and the hot spot lands at 28.
    if (size > 32 && hot >= 16) {
        *origin = std::min(hot - 16, size - 32);
        *cropped = 32;
    } else {
        *origin = 0;
        *cropped = size;
    }
}

// Last step of the create handlers. The record belongs to the resource table from here on, so
// callers must not free or use it after an error.
uint8_t Register(uint32_t id, CursorRecord* cursor) {
    // A failed entry has already been released by the core.
    return xs::AddResource(id, xs::ResourceTypeCursor, cursor) ? uint8_t(Success) : uint8_t(BadIDChoice);
}

// Reads the picture into a new a8r8g8b8 buffer of width x height; 0 or an X error.
int ReadPictureArgb(xs::PictureRecord* picture, int width, int height, uint32_t** out) {
    // The picture must have a drawable; the caller checks that. On success the caller owns the
    // buffer and releases it with free or hands it to a cursor.
    xs::DrawableHeader* drawable = picture->drawable;
    ScreenRecord* screen = drawable->screen;
    const size_t bytes = size_t(width) * size_t(height) * 4;
    // At least 4 bytes are requested, so that an empty picture's null result is not mistaken for
    // lack of memory.
    auto* pixels = static_cast<uint32_t*>(std::calloc(1, std::max<size_t>(bytes, 4)));
    if (!pixels) return BadAlloc;
    // A picture already in the wanted format is read directly; others are first composited into a
    // temporary 32-bit picture, which does the conversion.
    if (picture->formatCode == Argb32Code) {
        screen->procs.readImage(drawable, 0, 0, width, height, 2, 0xFFFFFFFFu, reinterpret_cast<uint8_t*>(pixels));
        *out = pixels;
        return Success;
    }
    xs::PictFormatRecord* format = render::FindPictFormat(render::GetPictureScreen(screen), 32, Argb32Code);
    if (!format) {
        std::free(pixels);
        return BadImplementation;
    }
    xs::PixmapRecord* pixmap = screen->procs.newPixmap(screen, width, height, 32, 1);
    if (!pixmap) {
        std::free(pixels);
        return BadAlloc;
    }
    int error = Success;
    xs::PictureRecord* copy = render::CreatePicture(0, &pixmap->drawable, format, 0, nullptr, &error);
    // The pixmap is released before the check, so this one call serves both outcomes. After
    // success the picture keeps the drawable alive, and it is still read below.
    screen->procs.releasePixmap(pixmap);
    if (!copy) {
        std::free(pixels);
        return error ? error : BadAlloc;
    }
    render::CompositePicture(1, picture, nullptr, copy, 0, 0, 0, 0, 0, 0, uint16_t(width), uint16_t(height));
    screen->procs.readImage(copy->drawable, 0, 0, width, height, 2, 0xFFFFFFFFu, reinterpret_cast<uint8_t*>(pixels));
    render::FreePicture(copy, 0);
    *out = pixels;
    return Success;
}

}  // namespace

bool DraggingOutside(int32_t width, int32_t height) {
    if (!WindowManagerDragging || !NativeLeftButtonState()) return false;
    int32_t px = 0, py = 0;
    if (!NativePointerPosition(&px, &py)) return false;
    // The far edges are exclusive: px equal to width already counts as outside. A position that
    // cannot be read counts as inside.
    return px < 0 || py < 0 || px >= width || py >= height;
}

uint8_t HandleCreateCursor(const uint8_t* body, uint32_t length) {
    // Three ids of 4 bytes, two colours of 4 and a hot spot of 4 make 24.
    if (length < 24) return BadLength;
    WireReader in(body, length);
    const uint32_t id = in.u32(), sourceId = in.u32(), maskId = in.u32();
    // The colours are passed over for now, since they are written straight into a record that
    // exists only after the checks.
    const size_t coloursAt = in.offset();
    in.skip(8);
    const int hotX = in.i16(), hotY = in.i16();

    xs::PixmapRecord *source = nullptr, *mask = nullptr;
    if (int e = LookupPixmap(sourceId, &source)) return uint8_t(e);
    // A mask id of 0, or one equal to the source, leaves mask null, and the cursor gets no mask
    // plane.
    if (maskId && maskId != sourceId)
        if (int e = LookupPixmap(maskId, &mask)) return uint8_t(e);
    const int width = source->drawable.width, height = source->drawable.height;
    // A hot spot equal to the width or height is accepted; only one beyond it is refused.
    if (source->drawable.depth != 1 || hotX > width || hotY > height) return BadMatch;
    if (mask && (mask->drawable.depth != 1 || mask->drawable.width != width || mask->drawable.height != height))
        return BadMatch;

    int x0, y0, w, h;
    CropAxis(width, hotX, &x0, &w);
    CropAxis(height, hotY, &y0, &h);
    // The minimum of 1 byte keeps a zero-sized allocation from looking like a failure.
    const size_t bytes = std::max<size_t>(size_t(xs::PixmapBytePad(w, 1)) * size_t(h), 1);
    auto* sourceBits = static_cast<uint8_t*>(std::calloc(1, bytes));
    auto* maskBits = mask ? static_cast<uint8_t*>(std::calloc(1, bytes)) : nullptr;
    // The record is allocated only once the planes it needs exist, so the failure path has just
    // the two buffers to free, and free ignores a null one.
    CursorRecord* cursor = sourceBits && (maskBits || !mask) ? xs::AllocCursorWithBits() : nullptr;
    if (!cursor) {
        std::free(sourceBits);
        std::free(maskBits);
        return BadAlloc;
    }
    WireReader colours(body + coloursAt, 8);
    ReadColours(colours, cursor);
    CursorBits* bits = cursor->bits;
    bits->width = uint16_t(w);
    bits->height = uint16_t(h);
    // The hot spot is made relative to the crop: 40 with origin 24 becomes 16.
    bits->xHot = int16_t(hotX - x0);
    bits->yHot = int16_t(hotY - y0);
    // From here the planes belong to the record and are no longer freed separately.
    bits->source = sourceBits;
    bits->mask = maskBits;
    ReadBitmap(source, x0, y0, w, h, sourceBits);
    if (mask) ReadBitmap(mask, x0, y0, w, h, maskBits);
    return Register(id, cursor);
}

uint8_t HandleCreatePictureCursor(const uint8_t* body, uint32_t length) {
    if (length < 12) return BadLength;
    WireReader in(body, length);
    const uint32_t id = in.u32(), pictureId = in.u32();
    const int hotX = in.i16(), hotY = in.i16();
    void* value = nullptr;
    if (int e = xs::FindResourceByType(&value, pictureId, render::PictureType, xs::ServerClient)) return uint8_t(e);
    auto* picture = static_cast<xs::PictureRecord*>(value);

    uint32_t* pixels = nullptr;
    int width = 0, height = 0;
    // A picture without a drawable skips this block and becomes a 0 x 0 cursor without pixels.
    if (picture->drawable) {
        width = picture->drawable->width;
        height = picture->drawable->height;
        if (hotX > width || hotY > height) return BadMatch;
        if (int e = ReadPictureArgb(picture, width, height, &pixels)) return uint8_t(e);
        const size_t count = size_t(width) * size_t(height);
        // If all alpha bytes are 0, the pixels are dropped and the cursor takes the same empty
        // form. The scan stops at the first pixel that shows.
        bool visible = false;
        for (size_t i = 0; i < count && !visible; ++i) visible = (pixels[i] >> 24) != 0;
        if (!visible) {
            std::free(pixels);
            pixels = nullptr;
            width = height = 0;
        }
    }
    CursorRecord* cursor = xs::AllocCursorWithBits();
    if (!cursor) {
        std::free(pixels);
        return BadAlloc;
    }
    CursorBits* bits = cursor->bits;
    bits->width = uint16_t(width);
    bits->height = uint16_t(height);
    bits->xHot = int16_t(hotX);
    bits->yHot = int16_t(hotY);
    bits->argb = pixels;
    return Register(id, cursor);
}

// The body is a run of variable-length numbers: the new id, the frame count, the frame cursors'
// ids, then optional delays. All frames are looked up before anything is created, so a bad id
// leaves nothing to undo.
uint8_t HandleCreateAnimCursor(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    uint32_t id = 0, count = 0;
    if (!ReadMorvoVarint(in, &id) || !ReadMorvoVarint(in, &count)) return BadLength;
    if (count == 0) return BadValue;
    // Every frame id takes at least a byte.
    if (count > in.left()) return BadLength;
    // The check above bounds count by the bytes received, which also bounds these allocations.
    std::vector<CursorRecord*> frames(count);
    std::vector<uint32_t> delays(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t frameId = 0;
        if (in.left() == 0 || !ReadMorvoVarint(in, &frameId)) return BadLength;
        if (int e = LookupCursor(frameId, &frames[i])) return uint8_t(e);
    }
    // A missing delay repeats the last one read: four frames with delays 100 and 50 get 100, 50,
    // 50, 50. With none sent, each frame gets 60.
    uint32_t delay = 60;
    for (uint32_t i = 0; i < count; ++i) {
        if (in.left() > 0 && !ReadMorvoVarint(in, &delay)) return BadLength;
        delays[i] = delay;
    }
    CursorRecord* cursor = nullptr;
    if (int e = render::CreateAnimCursor(frames.data(), delays.data(), int(count), &cursor, Screen0()))
        return uint8_t(e);
    return Register(id, cursor);
}

uint8_t HandleRecolorCursor(const uint8_t* body, uint32_t length) {
    if (length < 12) return BadLength;
    WireReader in(body, length);
    CursorRecord* cursor = nullptr;
    if (int e = LookupCursor(in.u32(), &cursor)) return uint8_t(e);
    ReadColours(in, cursor);
    // The new colours are stored in any case. Only a cursor built from bit planes that already has
    // a native handle needs more; picture cursors have no source plane.
    if (!cursor->bits || !cursor->bits->source || !cursor->host.handle) return Success;
    const xs::HostCursor old = cursor->host;
    cursor->host = {};
    // Only the cursor now in use is rebuilt at once. For another one the host entry stays empty.
    if (old.handle == NativeCurrentCursor()) {
        RealizeHostCursor(Screen0(), cursor);
        NativeSetCurrentCursor(cursor->host.handle);
        PostSetCursorUnderPointer();
    }
    // Destroyed last, after the replacement has become current, so that the windows are not left
    // with a dead handle. Bit 0 of the flags tells the call that it is an icon.
    NativeDestroyCursor(old.handle, old.flags & 1);
    return Success;
}

uint8_t HandleChangeGrabCursor(const uint8_t* body, uint32_t length) {
    if (length < 4) return BadLength;
    // Without a grab the request succeeds before its id is looked at, so an unknown cursor is not
    // reported.
    if (!PointerGrab.window) return Success;
    WireReader in(body, length);
    const uint32_t id = in.u32();
    // Id 0 takes the grab's own cursor away, and the refresh picks the one to show instead.
    if (!id) {
        PointerGrab.cursorActive = false;
        xs::RefreshPointerCursor();
        return Success;
    }
    CursorRecord* cursor = nullptr;
    if (int e = LookupCursor(id, &cursor)) return uint8_t(e);
    PointerGrab.cursorActive = true;
    // The flag is set even if this cursor is already on screen; only the redisplay is skipped.
    if (cursor != PointerState.displayed) ShowPointerCursor(Screen0(), cursor);
    return Success;
}

uint8_t HandleWarpPointer(const uint8_t* body, uint32_t length) {
    if (length < 8) return BadLength;
    WireReader in(body, length);
    const uint32_t windowId = in.u32();
    int32_t x = in.i16(), y = in.i16();
    // The window only has to exist: its position is not added to x and y. An unknown id returns
    // before any state changes.
    if (windowId) {
        xs::WindowRecord* window = nullptr;
        if (int e = xs::FindWindowById(&window, windowId, xs::ServerClient)) return uint8_t(e);
    }
    const bool single = WindowMode.load() == 0;
    if (single) {
        // Stored before scaling, so these stay in the session's own coordinates.
        PointerState.lastX = x;
        PointerState.lastY = y;
    }
    if (AppliedSettings.rootScaled) {
        x = ScaledPosition(x, DisplayScale.scaleX);
        y = ScaledPosition(y, DisplayScale.scaleY);
    }
    // Window id 0 never moves the system pointer; for anyone but a viewer in single-window mode it
    // does nothing more.
    if (!windowId) {
        // The session's pointer shown to a viewer of a shared session: the marker centred on it.
        if (single && (MainWindowState.viewer || SharedSessionViewer.load())) {
            UpdatePresenterEditMenu();
            if (AppliedSettings.scalerKind != 0) {
                // The Direct2D road draws the marker into the frame.
                PointerState.markerX = x;
                PointerState.markerY = y;
                SetD2DPointerMarker(x, y);
            } else {
                if (!PointerMarkerShown()) ShowPointerMarker();
                // Subtracting the scroll offset gives client coordinates, and 4 is half the
                // marker's side: x 100 with scroll 30 places it at 66.
                MovePointerMarkerTo(x - MainWindowState.scrollX - 4, y - MainWindowState.scrollY - 4);
            }
        }
        return Success;
    }
    // The pointer is left alone while another program's window has the focus, and the request
    // still counts as done.
    if (!NativeThreadHasFocus()) return Success;
    if (!single) {
        // Both branches end in screen coordinates: here by adding the root's offset, below by
        // taking off the root origin and converting from the main window's client area.
        x += RootRect.x;
        y += RootRect.y;
    } else {
        if (!xs::CurrentRootWindow) return Success;
        int32_t width = 0, height = 0;
        // A drag that has left the client area is not pulled back. If the client size cannot be
        // read, this test is passed over.
        if (NativeMainClientSize(&width, &height) && DraggingOutside(width, height)) return Success;
        x -= rootOrigin.x;
        y -= rootOrigin.y;
        if (!NativeMainClientToScreen(&x, &y)) return Success;
    }
    // Kept in screen coordinates, exactly as handed to the system.
    LastWarpX = x;
    LastWarpY = y;
    NativeMovePointer(x, y);
    xs::RefreshPointerCursor();
    return Success;
}

}  // namespace kvlc::display
