// The cursor and colormap messages with outside bytes against a real core: the first byte picks
// the message (cursors 26, 29, 30, 76, 78, 98, colormaps 9, 61, 62, RENDER's indexed formats, and the
// messages that make and free what they name), the rest is its body; after each message the pointer
// moves over the root and a pending colormap repaint fires. One session for the whole process: a
// root with a window, bitmaps, a picture, a cursor and a colormap under fixed ids.
#include "CursorDoubles.h"
#include "DisplayFixture.h"
#include "FuzzLimits.h"
#include "PaletteDoubles.h"

#include "display/Colormaps.h"
#include "display/Cursors.h"
#include "render/PictFormats.h"
#include "render/PictureLayer.h"
#include "render/RenderHandler.h"
#include "xserver/Picture.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace kvlc::display;
using namespace kvlc::display::test;

namespace {

using Handler = uint8_t (*)(const uint8_t*, uint32_t);

constexpr uint32_t SourceId = 0x00200020, MaskId = 0x00200021, CursorId = 0x00200030, BitmapGc = 0x00200022;
constexpr uint32_t PictureId = 0x00200050, ColormapId = 0x00200070;

uint8_t Run(uint8_t (*handler)(const uint8_t*, uint32_t), const Bytes& m) {
    return handler(m.bytes.data(), uint32_t(m.bytes.size()));
}

// A 40 x 40 bitmap with the pixels that pass the test set.
void MakeBitmap(uint32_t id, bool (*on)(int x, int y)) {
    Run(HandleCreateDrawable, Bytes().u32(id).u8(1).u16(0).u16(0).u16(40).u16(40).u8(1));
    Bytes points;
    points.u32(id).u32(BitmapGc);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            if (on(x, y)) points.u16(x).u16(y);
    Run(HandlePolyPoint, points);
}

uint8_t Render(const uint8_t* body, uint32_t length) { return kvlc::render::HandleRender(body, length); }

const Handler Handlers[] = {HandleCreateCursor,     HandleRecolorCursor,
                            HandleWarpPointer,      HandleCreatePictureCursor,
                            HandleCreateAnimCursor, HandleChangeGrabCursor,
                            HandleInstallColormap,  HandleCreateColormap,
                            HandleStoreColors,      Render,
                            HandleCreateDrawable,   HandlePolyPoint,
                            HandleFreeResource,     HandleChangeWindowAttributes,
                            HandleCreateWindow,     HandleMapWindow};

DisplaySession& Session() {
    static DisplaySession session(64, 48);
    return session;
}

// The root (again, when a message took it away), and once the bitmaps, cursor, picture and colormap.
void Fixtures() {
    if (xs::CurrentRootWindow) return;
    Bytes root;
    root.u32(RootId).u8(0).u16(0).u16(0).u16(64).u16(48).u8(24);
    HandleCreateDrawable(root.bytes.data(), uint32_t(root.bytes.size()));
    static bool made = false;
    if (made || !xs::CurrentRootWindow) return;
    made = true;
    Session().CreateGC(GcId, 0xff00ff);
    xs::HandleCreateGC(Bytes().u32(BitmapGc).u8(1).u32(4).u32(1).bytes.data(), 13);
    MakeBitmap(SourceId, [](int x, int y) { return (x * 7 + y * 3) % 5 < 2; });
    MakeBitmap(MaskId, [](int x, int y) { return x % 4 != 1 && y % 5 != 2; });
    Run(HandleCreateCursor, Bytes().u32(CursorId).u32(SourceId).u32(MaskId).u32(0xFF0000).u32(0).u16(20).u16(20));
    xs::ScreenRecord* screen = xs::Screens[0];
    if (xs::PixmapRecord* pixmap = screen->procs.newPixmap(screen, 16, 16, 32, 0)) {
        auto* pixels = static_cast<uint32_t*>(pixmap->pixels);
        for (int i = 0; i < 16 * pixmap->stride / 4; ++i) pixels[i] = uint32_t(i) * 0x01030507u;
        int error = 0;
        xs::PictFormatRecord* format = kvlc::render::FindPictFormat(kvlc::render::GetPictureScreen(screen), 32,
                                                                    0x20028888);
        if (xs::PictureRecord* picture = format ? kvlc::render::CreatePicture(PictureId, &pixmap->drawable, format, 0,
                                                                              nullptr, &error)
                                                : nullptr)
            xs::AddResource(PictureId, kvlc::render::PictureType, picture);
        screen->procs.releasePixmap(pixmap);
    }
    for (int i = 0; i < screen->visualCount; ++i)
        if (screen->visuals[i].klass == 3)
            Run(HandleCreateColormap, Bytes().u32(ColormapId).u32(screen->visuals[i].id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Session();
    Fixtures();
    if (size < 3) return 0;
    const Handler h = Handlers[data[0] % (sizeof Handlers / sizeof Handlers[0])];
    // The body in a buffer of its own size, so that a read past it is caught.
    std::vector<uint8_t> body(data + 3, data + size);
    if (DrawableTooLarge(h, body)) return 0;
    h(body.empty() ? nullptr : body.data(), uint32_t(body.size()));
    if (xs::CurrentRootWindow) UpdateCursorUnderPoint(data[1] % 80 - 8, data[2] % 60 - 6);
    if (!Palettes.running.empty()) ColormapRepaintTimer(Palettes.running.front());
    // Destroyed native cursors are named by no cursor any more.
    std::erase_if(Pointer.made, [](const auto& record) { return record->destroyed; });
    return 0;
}
