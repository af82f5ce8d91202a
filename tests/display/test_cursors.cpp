// X cursors: creation from bitmaps and pictures with the crop around the hot spot, animated
// cursors' frames and delays, the native planes of each kind of cursor, the cursor chosen under the
// pointer, grabs, warps, recolouring and freeing.
#include "CursorDoubles.h"
#include "CursorScenes.h"
#include "DisplayFixture.h"

#include "display/Cursors.h"
#include "display/MainWindow.h"
#include "display/MonitorLayout.h"
#include "display/WindowControl.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/XErrors.h"
#include "protocol/session/ZelDispatcher.h"
#include "render/AnimCursor.h"
#include "render/PictFormats.h"
#include "render/PictureLayer.h"
#include "xserver/Picture.h"

#include <catch2/catch.hpp>

#include <climits>
#include <functional>
#include <vector>

using namespace kvlc::display;
using namespace kvlc::display::test;

namespace {

// The colour (0x00RRGGBB) a native cursor shows at (x, y) over a screen pixel of `under`.
uint32_t Shown(const NativeCursorRecord& c, int x, int y, uint32_t under) {
    // Combines the planes the way the screen would: a set AND bit keeps the pixel underneath, a
    // clear one makes it black, and the colour is then combined by XOR. The value of colourBits
    // decides how the XOR plane is laid out.
    const CursorPlanes& p = c.planes;
    // One bit per pixel without further padding. This holds because native widths are multiples of
    // 32: 32 columns take 4 bytes, 64 take 8.
    const int rowBytes = p.width / 8;
    const bool maskBit = BitAt(p.andPlane + y * rowBytes, x);
    switch (p.colourBits) {
        // Two bits give four results: AND 0 with XOR 0 is black, AND 0 with XOR 1 is white, AND 1
        // with XOR 0 is the screen, and AND 1 with XOR 1 is the inverted screen.
        case 0: {
            const bool xorBit = BitAt(p.xorPlane + y * rowBytes, x);
            return ((maskBit ? under : 0) ^ (xorBit ? 0xFFFFFF : 0)) & 0xFFFFFF;
        }
        // The colour plane is stored bottom row first while the AND plane runs from the top: in a
        // cursor 32 rows high, row 0 reads the colour row 31 and the mask row 0.
        case 1: {
            const bool index = BitAt(p.xorPlane + (p.height - 1 - y) * rowBytes, x);
            // The native side clears transparent pixels to black.
            const uint32_t colour = maskBit ? 0 : index ? p.foreground : p.background;
            return ((maskBit ? under : 0) ^ colour) & 0xFFFFFF;
        }
        // Also bottom row first, with three bytes per pixel in the order blue, green, red. Rows
        // are rounded up to 4 bytes; 32 columns give 96, which is already a multiple.
        case 24: {
            const uint8_t* row = p.xorPlane + (p.height - 1 - y) * ((p.width * 3 + 3) & ~3);
            const uint32_t colour = uint32_t(row[x * 3 + 2]) << 16 | uint32_t(row[x * 3 + 1]) << 8 | row[x * 3];
            return ((maskBit ? under : 0) ^ colour) & 0xFFFFFF;
        }
        // 32-bit pixels run from the top and come back whole, alpha included. `under` plays no
        // part, so callers compare with the full ARGB value and not with a blended colour.
        default: return reinterpret_cast<const uint32_t*>(p.xorPlane)[y * p.width + x];
    }
}

// The handle is opaque to the X side; the cast works because the pointer double hands out its own
// records as handles. The result is null as long as the cursor has no native counterpart.
NativeCursorRecord* NativeOf(xs::CursorRecord* cursor) { return static_cast<NativeCursorRecord*>(cursor->host.handle); }

// Gives each case, and each row that builds one, a 320 x 200 session with the pointer globals, the
// window mode and the settings at their start. The settings are emptied here, so a test has to
// store its own after constructing the session.
struct CursorSession : DisplaySession {
    CursorSession() : DisplaySession(320, 200) {
        ResetPointerDouble();
        ResetPointerState();
        ::WindowMode.store(0);
        SettingsResetForTest();
    }
};

}  // namespace

TEST_CASE("Bitmap cursors are cropped to 32 pixels around the hot spot, bits read most significant bit first") {
    struct Case {
        // `hot` serves for both axes. `origin` is the first column and row kept, and `cropped` the
        // side that remains.
        int size, hot, origin, cropped;
    };
    // The cropped rows follow min(hot - 16, size - 32): hot 40 in 64 gives 24, hot 60 gives
    // min(44, 32) = 32, and hot 32 in 33 gives min(16, 1) = 1. With the hot spot below 16 the
    // bitmap stays whole, even at 64 pixels with hot 5.
    const Case cases[] = {
        {64, 40, 24, 32}, {64, 60, 32, 32}, {64, 5, 0, 64},  {64, 16, 0, 32},  {33, 32, 1, 32},
        {33, 15, 0, 33},  {16, 15, 0, 16},  {16, 16, 0, 16}, {64, 64, 32, 32},
    };
    for (const Case& c : cases) {
        CAPTURE(c.size, c.hot);
        CursorSession s;
        MakeBitmap(SourceId, c.size, c.size, Checks);
        // The mask has a pattern of its own, so planes that were swapped or copied from each other
        // would not match.
        MakeBitmap(MaskId, c.size, c.size, [](int x, int y) { return (x + y) % 3 != 0; });
        REQUIRE(Run(HandleCreateCursor, CreateCursorMessage(CursorId, SourceId, MaskId, 0, 0xFFFFFF, c.hot, c.hot)) ==
                kvlc::Success);
        xs::CursorRecord* cursor = LookupCursor(CursorId);
        REQUIRE(cursor);
        const xs::CursorBits* bits = cursor->bits;
        CHECK(bits->width == c.cropped);
        CHECK(bits->height == c.cropped);
        // The hot spot moves with the crop: 60 with origin 32 becomes 28. A hot spot of 64 becomes
        // 32, which equals the cropped width and is still allowed.
        CHECK(bits->xHot == c.hot - c.origin);
        CHECK(bits->yHot == c.hot - c.origin);
        REQUIRE(bits->mask);
        // Rows are padded: 33 columns need at least 5 bytes and may take more, so a row is found
        // by the stride and not by the width.
        const int stride = xs::PixmapBytePad(c.cropped, 1);
        // Mismatches are summed and checked once; a 64 x 64 bitmap would otherwise add 8192
        // assertions for its two planes.
        int wrong = 0;
        for (int y = 0; y < c.cropped; ++y)
            for (int x = 0; x < c.cropped; ++x) {
                // Compares cropped coordinates with the full pattern: with origin 24, pixel (0, 0)
                // of the cursor has to be pixel (24, 24) of the bitmap.
                wrong += BitAt(bits->source + y * stride, x) != Checks(x + c.origin, y + c.origin);
                wrong += BitAt(bits->mask + y * stride, x) != ((x + c.origin + y + c.origin) % 3 != 0);
            }
        CHECK(wrong == 0);
        CHECK(cursor->foreRed == 0);
        CHECK(cursor->backRed == 0xFFFF);
    }
}

TEST_CASE("Bitmap cursor messages: sizes, depths, hot spots, masks and lookups") {
    CursorSession s;
    // The source is 16 x 8 with depth 1. The mask is one row taller and the third bitmap has depth
    // 8, so each breaks a single rule when it is used.
    MakeBitmap(SourceId, 16, 8, Checks);
    MakeBitmap(MaskId, 16, 9, Checks);
    MakeBitmap(0x00200023, 16, 8, Checks, 8);
    // A hot spot equal to the size, (16, 8), is the largest one accepted; 17 across or 9 down is
    // one too many.
    CHECK(Run(HandleCreateCursor, CreateCursorMessage(CursorId, SourceId, 0, 0, 0, 16, 8)) == kvlc::Success);
    CHECK(Run(HandleCreateCursor, CreateCursorMessage(CursorId + 1, SourceId, 0, 0, 0, 17, 0)) == kvlc::BadMatch);
    CHECK(Run(HandleCreateCursor, CreateCursorMessage(CursorId + 1, SourceId, 0, 0, 0, 0, 9)) == kvlc::BadMatch);
    CHECK(Run(HandleCreateCursor, CreateCursorMessage(CursorId + 1, SourceId, MaskId, 0, 0, 0, 0)) == kvlc::BadMatch);
    CHECK(Run(HandleCreateCursor, CreateCursorMessage(CursorId + 1, 0x00200023, 0, 0, 0, 0, 0)) == kvlc::BadMatch);
    // An id that names nothing gives BadPixmap, for the source as for the mask, whereas an
    // existing bitmap of the wrong size or depth gives BadMatch.
    CHECK(Run(HandleCreateCursor, CreateCursorMessage(CursorId + 1, 0x00200999, 0, 0, 0, 0, 0)) == kvlc::BadPixmap);
    CHECK(Run(HandleCreateCursor, CreateCursorMessage(CursorId + 1, SourceId, 0x00200999, 0, 0, 0, 0)) ==
          kvlc::BadPixmap);
    Bytes shortBody = CreateCursorMessage(CursorId + 1, SourceId, 0, 0, 0, 0, 0);
    // One byte less than a complete message is enough for BadLength.
    shortBody.bytes.pop_back();
    CHECK(Run(HandleCreateCursor, shortBody) == kvlc::BadLength);
    // The refused messages above all asked for CursorId + 1, so this one lookup shows that none of
    // them left a cursor behind.
    CHECK(LookupCursor(CursorId + 1) == nullptr);
    // A mask id of 0 or the source's own: no mask bitmap.
    CHECK(LookupCursor(CursorId)->bits->mask == nullptr);
    CHECK(Run(HandleCreateCursor, CreateCursorMessage(CursorId + 2, SourceId, SourceId, 0, 0, 0, 0)) == kvlc::Success);
    CHECK(LookupCursor(CursorId + 2)->bits->mask == nullptr);
    CHECK(Run(HandleCreateCursor, CreateCursorMessage(CursorId + 3, SourceId, 0, 0x00123456, 0x00ABCDEF, 0, 0)) ==
          kvlc::Success);
    const xs::CursorRecord* c = LookupCursor(CursorId + 3);
    // Multiplying by 257 repeats the byte and so widens a channel to 16 bits: 0x12 becomes 0x1212,
    // and 0xFF becomes the full 0xFFFF.
    CHECK(c->foreRed == 0x12 * 257);
    CHECK(c->foreGreen == 0x34 * 257);
    CHECK(c->foreBlue == 0x56 * 257);
    CHECK(c->backRed == 0xAB * 257);
    CHECK(c->backBlue == 0xEF * 257);
}

TEST_CASE("Native cursors show the X cursor's pixels and colours over any screen") {
    // `shownFore` and `shownBack` differ from the colours sent only in the two rows with equal
    // colours. `colourBits` 0 stands for a pure black and white cursor and 1 for a two-colour
    // icon.
    struct Case {
        const char* name;
        int size;
        bool mask;
        uint32_t fore, back;  // 0x00RRGGBB
        int colourBits;
        uint32_t shownFore, shownBack;
    };
    const Case cases[] = {
        {"black on white, masked", 16, true, 0x000000, 0xFFFFFF, 0, 0x000000, 0xFFFFFF},
        {"black, no mask", 16, false, 0x000000, 0xFFFFFF, 0, 0x000000, 0xFFFFFF},
        {"inverted: white on black", 16, true, 0xFFFFFF, 0x000000, 0, 0xFFFFFF, 0x000000},
        {"white, no mask", 20, false, 0xFFFFFF, 0x000000, 0, 0xFFFFFF, 0x000000},
        // Equal colours would hide the shape: it shows black on white.
        {"both colours white", 16, true, 0xFFFFFF, 0xFFFFFF, 0, 0x000000, 0xFFFFFF},
        {"both colours black", 16, true, 0x000000, 0x000000, 0, 0x000000, 0xFFFFFF},
        {"red on blue", 16, true, 0xFF0000, 0x0000FF, 1, 0xFF0000, 0x0000FF},
        {"red on black", 33, true, 0xFF0000, 0x000000, 1, 0xFF0000, 0x000000},
        {"grey on white, cropped", 64, true, 0x808080, 0xFFFFFF, 1, 0x808080, 0xFFFFFF},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        CursorSession s;
        MakeBitmap(SourceId, c.size, c.size, Checks);
        MakeBitmap(MaskId, c.size, c.size, Holes);
        // The hot spot lies in the last column but halfway down, so exchanged x and y coordinates
        // would be noticed.
        REQUIRE(Run(HandleCreateCursor, CreateCursorMessage(CursorId, SourceId, c.mask ? MaskId : 0, c.fore, c.back,
                                                            c.size - 1, c.size / 2)) == kvlc::Success);
        xs::CursorRecord* cursor = LookupCursor(CursorId);
        HostDisplayCursor(xs::Screens[0], cursor);
        REQUIRE(cursor->host.handle);
        CHECK(Pointer.current == cursor->host.handle);
        // Flag 1 marks a native cursor made as an icon, which is the case as soon as a colour
        // other than black or white is needed.
        CHECK(cursor->host.flags == (c.colourBits ? 1u : 0u));
        const NativeCursorRecord& n = *NativeOf(cursor);
        const xs::CursorBits* bits = cursor->bits;
        CHECK(n.planes.colourBits == c.colourBits);
        // The width is rounded up to a multiple of 32 and the height is at least 32: a 16 x 16
        // cursor gives (16 + 31) & ~31 = 32 columns and 32 rows. The added area has to be
        // transparent.
        CHECK(n.planes.width == ((bits->width + 31) & ~31));
        CHECK(n.planes.height == std::max<int>(bits->height, 32));
        // An X hot spot may equal the width, which is one past the last column, so across it is
        // held at width - 1.
        CHECK(n.planes.hotX == std::min<int>(bits->xHot, bits->width - 1));
        CHECK(n.planes.hotY == bits->yHot);
        const int stride = xs::PixmapBytePad(bits->width, 1);
        int wrong = 0;
        // One background would hide mistakes: over black, a transparent pixel looks like a black
        // one. Black, white and a mixed colour together tell solid, transparent and inverted
        // pixels apart.
        for (uint32_t under : {0x000000u, 0xFFFFFFu, 0x3366CCu})
            for (int y = 0; y < n.planes.height; ++y)
                for (int x = 0; x < n.planes.width; ++x) {
                    const bool inside = x < bits->width && y < bits->height;
                    const uint8_t* row = bits->source + y * stride;
                    // Without a mask the source doubles as its own mask: set bits show the
                    // foreground and clear bits the screen, so the background colour never appears
                    // in those rows.
                    const bool opaque = inside && BitAt(bits->mask ? bits->mask + y * stride : row, x);
                    const uint32_t expected = !opaque ? under : BitAt(row, x) ? c.shownFore : c.shownBack;
                    wrong += Shown(n, x, y, under) != expected;
                }
        CHECK(wrong == 0);
    }
}

TEST_CASE("A hot spot at the width is the last column; a zero-size cursor shows nothing") {
    CursorSession s;
    MakeBitmap(SourceId, 8, 8, Checks);
    REQUIRE(Run(HandleCreateCursor, CreateCursorMessage(CursorId, SourceId, 0, 0, 0xFFFFFF, 8, 8)) == kvlc::Success);
    xs::CursorRecord* cursor = LookupCursor(CursorId);
    HostDisplayCursor(xs::Screens[0], cursor);
    // The bitmap is 8 wide, so 8 is pulled back to column 7, while the vertical hot spot stays at
    // 8.
    CHECK(NativeOf(cursor)->planes.hotX == 7);
    CHECK(NativeOf(cursor)->planes.hotY == 8);

    // This cursor comes straight from the allocator without being entered as a resource, so the
    // case has to free it itself.
    xs::CursorRecord* empty = xs::AllocCursorWithBits();
    empty->foreRed = 0x1234;  // colours do not matter without pixels
    HostDisplayCursor(xs::Screens[0], empty);
    const NativeCursorRecord& n = *NativeOf(empty);
    CHECK(n.planes.colourBits == 0);
    // Counts the pixels that do not let the background through; for a cursor without pixels the
    // whole padded native area has to be transparent.
    int shown = 0;
    for (int y = 0; y < n.planes.height; ++y)
        for (int x = 0; x < n.planes.width; ++x) shown += Shown(n, x, y, 0x3366CC) != 0x3366CC;
    CHECK(shown == 0);
    // Takes the cursor off the display before its record is freed.
    HostDisplayCursor(xs::Screens[0], nullptr);
    xs::FreeCursor(empty, 0);
}

namespace {

// An a8r8g8b8 picture (or x8r8g8b8 with depth 24) over a pixmap filled by `pixel`.
uint32_t MakePicture(uint32_t id, int width, int height, int depth, const std::function<uint32_t(int, int)>& pixel) {
    xs::ScreenRecord* screen = xs::Screens[0];
    xs::PixmapRecord* pixmap = screen->procs.newPixmap(screen, width, height, depth, 0);
    // The loops write through this pointer at once, so a failed allocation has to end the case
    // here.
    REQUIRE(pixmap);
    // A row starts at y times the stride in bytes, which may be more than width * 4. Both depths
    // store 32 bits per pixel.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(pixmap->pixels) + y * pixmap->stride)[x] = pixel(x, y);
    const uint32_t code = depth == 32 ? 0x20028888 : 0x20020888;
    xs::PictFormatRecord* format = kvlc::render::FindPictFormat(kvlc::render::GetPictureScreen(screen), depth, code);
    REQUIRE(format);
    int error = 0;
    xs::PictureRecord* picture = kvlc::render::CreatePicture(id, &pixmap->drawable, format, 0, nullptr, &error);
    // Gives up the reference from newPixmap; the picture holds its own from here on. Doing it
    // before the next check means that a failed creation does not leave the pixmap behind.
    screen->procs.releasePixmap(pixmap);
    REQUIRE(picture);
    // From here on the resource table owns the picture, and messages can name it by id.
    REQUIRE(xs::AddResource(id, kvlc::render::PictureType, picture));
    return id;
}

Bytes PictureCursor(uint32_t id, uint32_t picture, int hotX, int hotY) {
    Bytes m;
    m.u32(id).u32(picture).u16(hotX).u16(hotY);
    return m;
}

}  // namespace

TEST_CASE("Picture cursors: the picture as ARGB, through a composite for other formats; transparent ones are empty") {
    CursorSession s;
    const uint32_t argb = MakePicture(0x00200050, 24, 40, 32, [](int x, int y) {
        // Alpha varies from pixel to pixel, and the colours are scaled down from it: red is a * x
        // / 24 with x at most 23, so no channel exceeds alpha, as premultiplied pixels require.
        const uint32_t a = uint32_t((x * 11 + y) & 0xFF);
        return a << 24 | (a * x / 24) << 16 | (a * y / 40) << 8;
    });
    // The colour bits are all set although alpha is 0, so a test for emptiness that looked at
    // colour would get this picture wrong.
    const uint32_t clear = MakePicture(0x00200051, 8, 8, 32, [](int, int) { return 0x00FFFFFFu; });
    const uint32_t rgb = MakePicture(0x00200052, 8, 8, 24, [](int x, int) { return 0x00102030u + uint32_t(x); });

    // As with bitmaps, a hot spot equal to the size is accepted and one pixel more across is
    // BadMatch.
    CHECK(Run(HandleCreatePictureCursor, PictureCursor(CursorId, argb, 24, 40)) == kvlc::Success);
    CHECK(Run(HandleCreatePictureCursor, PictureCursor(CursorId + 1, argb, 25, 0)) == kvlc::BadMatch);
    CHECK(Run(HandleCreatePictureCursor, PictureCursor(CursorId + 1, 0x00200999, 0, 0)) != kvlc::Success);
    // The two refusals above used this same id, and the creation still succeeds.
    CHECK(Run(HandleCreatePictureCursor, PictureCursor(CursorId + 1, clear, 1, 1)) == kvlc::Success);
    CHECK(Run(HandleCreatePictureCursor, PictureCursor(CursorId + 2, rgb, 1, 1)) == kvlc::Success);

    const xs::CursorBits* bits = LookupCursor(CursorId)->bits;
    REQUIRE(bits->argb);
    // The full 24 x 40 picture is kept: unlike a bitmap cursor, it is not cut to 32 rows around
    // the hot spot.
    CHECK(bits->width == 24);
    CHECK(bits->height == 40);
    // Pixel (3, 5) traced: alpha is 33 + 5 = 38, red 38 * 3 / 24 = 4 and green 38 * 5 / 40 = 4,
    // both rounded down, which gives 0x26040400.
    CHECK(bits->argb[5 * 24 + 3] ==
          ((3u * 11 + 5) << 24 | ((3 * 11 + 5) * 3 / 24) << 16 | ((3 * 11 + 5) * 5 / 40) << 8));
    const xs::CursorBits* empty = LookupCursor(CursorId + 1)->bits;
    // A wholly transparent picture keeps neither size nor pixels, although the message itself
    // succeeds.
    CHECK(empty->width == 0);
    CHECK(empty->height == 0);
    CHECK(empty->argb == nullptr);
    const xs::CursorBits* opaque = LookupCursor(CursorId + 2)->bits;
    REQUIRE(opaque->argb);
    // Column 3 holds 0x00102033. The format has no alpha, so the conversion fills it with 0xFF;
    // with 0 the cursor would be invisible.
    CHECK(opaque->argb[3] == 0xFF102033u);
}

TEST_CASE("ARGB cursors: alpha-blended icons, or opaque ones masked at alpha 0xA0 with \"AlphaBlendedCursors\" 0") {
    // 0 and 1 are the two proper values; 5 is out of range and has to behave like 1.
    for (int setting : {0, 1, 5}) {
        CAPTURE(setting);
        CursorSession s;
        // Has to follow the session, whose constructor empties the settings, and precede the
        // display call that makes the native cursor.
        StoreSettingInt("AlphaBlendedCursors", setting);
        const uint32_t picture = MakePicture(0x00200050, 40, 20, 32, [](int x, int y) {
            // The colours are 3/4, 1/2 and 1/4 of alpha, so none exceeds it, and their differing
            // shares reveal exchanged channels.
            const uint32_t a = uint32_t((x * 13 + y * 7) & 0xFF);
            return a << 24 | (a * 3 / 4) << 16 | (a / 2) << 8 | a / 4;
        });
        REQUIRE(Run(HandleCreatePictureCursor, PictureCursor(CursorId, picture, 39, 3)) == kvlc::Success);
        xs::CursorRecord* cursor = LookupCursor(CursorId);
        HostDisplayCursor(xs::Screens[0], cursor);
        const NativeCursorRecord& n = *NativeOf(cursor);
        // 40 columns round up to (40 + 31) & ~31 = 64, and 20 rows are raised to 32.
        CHECK(n.planes.width == 64);
        CHECK(n.planes.height == 32);
        CHECK(n.planes.hotX == 39);
        CHECK(cursor->host.flags == 1);
        // The out-of-range 5 is written back as 1. The fallback of 2 tells a stored 1 from a
        // setting that is absent.
        if (setting > 1) CHECK(SettingsGetInt("AlphaBlendedCursors", 2) == 1);
        const xs::CursorBits* bits = cursor->bits;
        int wrong = 0;
        for (int y = 0; y < n.planes.height; ++y)
            for (int x = 0; x < n.planes.width; ++x) {
                const bool inside = x < 40 && y < 20;
                // The padding around the 40 x 20 picture counts as pixel 0, that is, fully
                // transparent.
                const uint32_t pixel = inside ? bits->argb[y * 40 + x] : 0;
                if (setting == 0) {
                    // 0xA0 itself is already opaque and 0x9F still shows the screen. Opaque pixels
                    // keep their stored colour without any blending.
                    const bool opaque = (pixel >> 24) >= 0xA0;
                    wrong += Shown(n, x, y, 0x204060) != (opaque ? pixel & 0xFFFFFF : 0x204060u);
                } else {
                    // In the blended form the native pixels have to equal the picture's, alpha
                    // included, so the background passed here has no effect.
                    wrong += Shown(n, x, y, 0) != pixel;
                }
            }
        CHECK(n.planes.colourBits == (setting == 0 ? 24 : 32));
        CHECK(wrong == 0);
        // The derived mask stays with the bits.
        CHECK((bits->mask != nullptr) == (setting == 0));
    }
}

TEST_CASE("Animated cursor messages: frames, delays and the bounds of the frame list") {
    CursorSession s;
    MakeBitmap(SourceId, 8, 8, Checks);
    for (uint32_t i = 0; i < 3; ++i)
        REQUIRE(Run(HandleCreateCursor, CreateCursorMessage(CursorId + i, SourceId, 0, 0xFF0000, 0, 0, 0)) ==
                kvlc::Success);
    // The message is a run of varints: id, frame count, frame ids, then delays up to the end. No
    // delay count is sent, so a test may give none, one for all frames, or one per frame.
    auto anim = [&](uint32_t id, std::vector<uint32_t> frames, std::vector<uint32_t> delays) {
        Bytes m;
        varint(m, id);
        varint(m, uint32_t(frames.size()));
        for (uint32_t f : frames) varint(m, f);
        for (uint32_t d : delays) varint(m, d);
        return m;
    };
    // Reads the delays back through the cursor resource. An id without a cursor gives an empty
    // list; the cast is valid because the callers pass ids of animated cursors only.
    auto delays = [](uint32_t id) {
        std::vector<uint32_t> out;
        void* value = nullptr;
        if (xs::FindResourceByType(&value, id, xs::ResourceTypeCursor, nullptr)) return out;
        auto* a = static_cast<kvlc::render::AnimCursorRecord*>(value);
        for (int i = 0; i < a->count; ++i) out.push_back(a->frames[i].delay);
        return out;
    };
    const uint32_t A = 0x00200060;
    // A single delay applies to all three frames; with no delay at all, as in the next message,
    // each frame gets 60.
    CHECK(Run(HandleCreateAnimCursor, anim(A, {CursorId, CursorId + 1, CursorId + 2}, {100})) == kvlc::Success);
    CHECK(delays(A) == std::vector<uint32_t>{100, 100, 100});
    CHECK(Run(HandleCreateAnimCursor, anim(A + 1, {CursorId, CursorId + 1, CursorId + 2}, {})) == kvlc::Success);
    CHECK(delays(A + 1) == std::vector<uint32_t>{60, 60, 60});
    // Values from 128 need more than one varint byte: 300 takes two and 20000 takes three.
    CHECK(Run(HandleCreateAnimCursor, anim(A + 2, {CursorId, CursorId + 1}, {300, 20000})) == kvlc::Success);
    CHECK(delays(A + 2) == std::vector<uint32_t>{300, 20000});
    CHECK(LookupCursor(A)->foreRed == 0xFFFF);  // the first frame's colours
    // One reference belongs to the cursor's own resource and one to each of the three animations
    // that use it as a frame.
    CHECK(LookupCursor(CursorId)->refCount == 4);

    CHECK(Run(HandleCreateAnimCursor, anim(A + 3, {}, {})) == kvlc::BadValue);
    // The first frame is valid and only the second is unknown, so a reference taken on the first
    // has to be given back. The refCount of 1 at the end of the case would show one left over.
    CHECK(Run(HandleCreateAnimCursor, anim(A + 3, {CursorId, 0x00200999}, {})) == kvlc::BadCursor);
    // A is itself animated, and an animated cursor cannot be a frame of another: BadMatch, as
    // opposed to BadCursor for an unknown id.
    CHECK(Run(HandleCreateAnimCursor, anim(A + 3, {CursorId, A}, {})) == kvlc::BadMatch);
    Bytes huge;  // a frame count far beyond the bytes that follow is refused before any allocation
    varint(huge, A + 3);
    varint(huge, 0xFFFFFFFFu);
    varint(huge, CursorId);
    CHECK(Run(HandleCreateAnimCursor, huge) == kvlc::BadLength);
    Bytes truncated = anim(A + 3, {CursorId, CursorId}, {});
    // Cuts into the last frame id, so the count still promises two frames but the second one does
    // not end.
    truncated.bytes.pop_back();
    CHECK(Run(HandleCreateAnimCursor, truncated) == kvlc::BadLength);
    Bytes openDelay = anim(A + 3, {CursorId}, {});
    openDelay.u8(0x80);  // a delay that never ends
    CHECK(Run(HandleCreateAnimCursor, openDelay) == kvlc::BadLength);
    Bytes longVarint;  // six bytes
    // Each byte carries 7 bits, so a 32-bit value fits in five; five bytes that all announce
    // another one are already too long.
    for (int i = 0; i < 5; ++i) longVarint.u8(0x81);
    longVarint.u8(0x01);
    CHECK(Run(HandleCreateAnimCursor, longVarint) == kvlc::BadLength);
    CHECK(LookupCursor(A + 3) == nullptr);

    // Freed with its frames; the frames live on as their own resources.
    xs::RemoveResource(A, 0);
    // Removing the other two animations as well returns their references, leaving the frame with
    // the one of its own resource.
    xs::RemoveResource(A + 1, 0);
    xs::RemoveResource(A + 2, 0);
    CHECK(LookupCursor(CursorId)->refCount == 1);
}

namespace {

xs::WindowRecord* MakeChild(uint32_t id, int x, int y, int width, int height) {
    Bytes m;
    m.u32(id).u32(RootId).u8(0).u16(x).u16(y).u16(width).u16(height).u16(0).u32(0);
    m.u32(0x2).u32(0x00ff00);
    REQUIRE(Run(HandleCreateWindow, m) == kvlc::Success);
    Bytes map;
    map.u32(id);
    // A window has to be mapped before the pointer can be found over it.
    REQUIRE(Run(HandleMapWindow, map) == kvlc::Success);
    xs::WindowRecord* w = nullptr;
    REQUIRE(xs::FindWindowById(&w, id, nullptr) == kvlc::Success);
    return w;
}

// Cursors CursorId, CursorId + 1, ... of one 8 x 8 bitmap.
std::vector<xs::CursorRecord*> MakeCursors(uint32_t count) {
    // The cursors share one shape and one pair of colours; the tests tell them apart by their
    // records alone.
    MakeBitmap(SourceId, 8, 8, Checks);
    std::vector<xs::CursorRecord*> out;
    for (uint32_t i = 0; i < count; ++i) {
        REQUIRE(Run(HandleCreateCursor, CreateCursorMessage(CursorId + i, SourceId, 0, 0, 0xFFFFFF, 0, 0)) ==
                kvlc::Success);
        // The pointers are borrowed from the resource table and hold only as long as the cursors
        // exist.
        out.push_back(LookupCursor(CursorId + i));
    }
    return out;
}

void SetWindowCursor(xs::WindowRecord* window, uint32_t cursor) {
    // 0x4000 selects the cursor attribute, whose value is a cursor id. An id of 0 takes the cursor
    // off the window.
    REQUIRE(xs::ChangeWindowAttributes(window, 0x4000, &cursor, nullptr) == kvlc::Success);
}

}  // namespace

TEST_CASE("The pointer shows the cursor of the window under it, or the grab cursor during a grab") {
    CursorSession s;
    const std::vector<xs::CursorRecord*> cursors = MakeCursors(3);
    xs::CursorRecord *rootCursor = cursors[0], *childCursor = cursors[1], *grabCursor = cursors[2];
    SetWindowCursor(s.root(), CursorId);
    xs::WindowRecord* child = MakeChild(ChildId, 100, 50, 40, 30);
    xs::WindowRecord* grandchild = nullptr;
    {
        Bytes m;
        // 10 x 10 at (5, 5) inside the child covers root columns 105 to 114 and rows 55 to 64. The
        // attribute mask is 0, so the window has no cursor and the points (107, 57) and (110, 60)
        // test inheritance.
        m.u32(ChildId + 1).u32(ChildId).u8(0).u16(5).u16(5).u16(10).u16(10).u16(0).u32(0).u32(0);
        REQUIRE(Run(HandleCreateWindow, m) == kvlc::Success);
        Bytes map;
        map.u32(ChildId + 1);
        REQUIRE(Run(HandleMapWindow, map) == kvlc::Success);
        REQUIRE(xs::FindWindowById(&grandchild, ChildId + 1, nullptr) == kvlc::Success);
    }
    CHECK(UpdateCursorUnderPoint(10, 10) == 1);
    CHECK(PointerState.displayed == rootCursor);
    CHECK(Pointer.current == rootCursor->host.handle);
    // A child without a cursor of its own inherits its parent's.
    CHECK(UpdateCursorUnderPoint(110, 60) == 1);
    CHECK(PointerState.displayed == rootCursor);
    SetWindowCursor(child, CursorId + 1);
    // The point is in the grandchild, which has no cursor, so the search goes up and stops at the
    // child before it reaches the root.
    CHECK(UpdateCursorUnderPoint(107, 57) == 1);
    CHECK(PointerState.displayed == childCursor);
    // Scrolled single-window root: the client point moves by the root origin.
    rootOrigin.x = 100;
    rootOrigin.y = 50;
    // Client point (0, 0) plus the origin (100, 50) is the child's top left corner.
    CHECK(UpdateCursorUnderPoint(0, 0) == 1);
    CHECK(PointerState.displayed == childCursor);
    rootOrigin.x = rootOrigin.y = 0;
    // The replaced native cursor was destroyed and is made again on next use.
    const auto made = Pointer.made.size();
    CHECK(UpdateCursorUnderPoint(1, 1) == 1);
    CHECK(childCursor->host.handle == nullptr);
    CHECK(UpdateCursorUnderPoint(110, 60) == 1);
    // Two native cursors were made: the root's for (1, 1) and the child's on the way back. The
    // last one made before them was the child's first, which was destroyed when the root's
    // replaced it.
    CHECK(Pointer.made.size() == made + 2);
    CHECK(Pointer.made[made - 1]->destroyed);

    // Message 98 does nothing without a grab.
    Bytes grab;
    grab.u32(CursorId + 2);
    CHECK(Run(HandleChangeGrabCursor, grab) == kvlc::Success);
    CHECK(!PointerGrab.cursorActive);
    // A grab on the child: outside it the child's cursor applies.
    PointerGrab.window = ChildId;
    // (10, 10) lies over the root, but the grab window's cursor takes precedence there.
    CHECK(UpdateCursorUnderPoint(10, 10) == 1);
    CHECK(PointerState.displayed == childCursor);
    CHECK(Run(HandleChangeGrabCursor, grab) == kvlc::Success);
    CHECK(PointerGrab.cursorActive);
    CHECK(PointerState.displayed == grabCursor);
    // 0 reports that the point did not choose the cursor: an explicit grab cursor stays wherever
    // the pointer goes.
    CHECK(UpdateCursorUnderPoint(10, 10) == 0);
    CHECK(PointerState.displayed == grabCursor);
    Bytes unknown;
    unknown.u32(0x00200999);
    CHECK(Run(HandleChangeGrabCursor, unknown) == kvlc::BadCursor);
    Bytes none;
    none.u32(0);
    // Dropping the grab cursor makes the handler choose again from the pointer's own position. (2,
    // 2) is outside the child, so the cursor of the grab window is expected.
    Pointer.x = Pointer.y = 2;  // the main window's client origin is (0, 0)
    CHECK(Run(HandleChangeGrabCursor, none) == kvlc::Success);
    CHECK(!PointerGrab.cursorActive);
    CHECK(PointerState.displayed == childCursor);
    PointerGrab.window = 0;
    CHECK(Run(HandleChangeGrabCursor, Bytes().u32(0).zeros(0)) == kvlc::Success);
    (void)grandchild;
}

TEST_CASE("An input-only window takes the cursor given at its creation, answers warps and imposes it in a grab") {
    CursorSession s;
    const std::vector<xs::CursorRecord*> cursors = MakeCursors(2);
    xs::CursorRecord *rootCursor = cursors[0], *ownCursor = cursors[1];
    SetWindowCursor(s.root(), CursorId);
    // Message 77 with the cursor attribute (0x4000), then mapped.
    Bytes create;
    // The body is shorter than for an ordinary window: the rectangle follows the parent directly,
    // and the attribute mask follows the size.
    create.u32(ChildId).u32(RootId).u16(100).u16(50).u16(40).u16(30).u32(0x4000).u32(CursorId + 1);
    REQUIRE(Run(HandleCreateInputOnlyWindow, create) == kvlc::Success);
    REQUIRE(Run(HandleMapWindow, Bytes().u32(ChildId)) == kvlc::Success);
    CHECK(UpdateCursorUnderPoint(110, 60) == 1);
    CHECK(PointerState.displayed == ownCursor);
    CHECK(UpdateCursorUnderPoint(10, 10) == 1);
    CHECK(PointerState.displayed == rootCursor);
    // Success here shows that a warp accepts an input-only window as its target.
    CHECK(Run(HandleWarpPointer, Bytes().u32(ChildId).u16(5).u16(5)) == kvlc::Success);
    // A grab on it without a grab cursor (message 74, sub-kind 3): outside it its cursor applies.
    Bytes grab;
    grab.u8(3).u32(ChildId);
    REQUIRE(HandleWindowControl(grab.bytes.data(), uint32_t(grab.bytes.size())) == kvlc::Success);
    // (12, 12) is outside the window, which starts at (100, 50), so the cursor can only come from
    // the grab.
    CHECK(UpdateCursorUnderPoint(12, 12) == 1);
    CHECK(PointerState.displayed == ownCursor);
    // Sub-kind 4 ends the grab and needs no window id, so the message is a single byte. The same
    // point area then gives the root's cursor again.
    const uint8_t release = 4;
    REQUIRE(HandleWindowControl(&release, 1) == kvlc::Success);
    CHECK(UpdateCursorUnderPoint(14, 14) == 1);
    CHECK(PointerState.displayed == rootCursor);
}

TEST_CASE("Freeing or recolouring the shown cursor") {
    CursorSession s;
    MakeBitmap(SourceId, 8, 8, Checks);
    REQUIRE(Run(HandleCreateCursor, CreateCursorMessage(CursorId, SourceId, 0, 0, 0xFFFFFF, 0, 0)) == kvlc::Success);
    // The second cursor is never shown, so it stays without a native counterpart for the
    // recolouring check further down.
    REQUIRE(Run(HandleCreateCursor, CreateCursorMessage(CursorId + 1, SourceId, 0, 0, 0xFFFFFF, 0, 0)) ==
            kvlc::Success);
    SetWindowCursor(s.root(), CursorId);
    REQUIRE(UpdateCursorUnderPoint(1, 1) == 1);
    xs::CursorRecord* cursor = LookupCursor(CursorId);
    // The double keeps destroyed records readable, which is why this pointer can still be asked
    // about `destroyed` after the cursor has been replaced.
    NativeCursorRecord* first = NativeOf(cursor);
    REQUIRE(first);

    // Recolouring a current monochrome cursor red makes an icon at once.
    Bytes recolor;
    recolor.u32(CursorId).u32(0xFF0000).u32(0xFFFFFF);
    CHECK(Run(HandleRecolorCursor, recolor) == kvlc::Success);
    CHECK(first->destroyed);
    // The old cursor was monochrome and has to go the way of plain cursors; the red one that takes
    // its place is an icon and is destroyed as such at the end.
    CHECK(!first->destroyedAsIcon);
    REQUIRE(NativeOf(cursor));
    CHECK(NativeOf(cursor)->planes.colourBits == 1);
    CHECK(NativeOf(cursor)->planes.foreground == 0xFF0000);
    CHECK(Pointer.current == cursor->host.handle);
    Bytes unknown;
    unknown.u32(0x00200999).u32(0).u32(0);
    CHECK(Run(HandleRecolorCursor, unknown) == kvlc::BadCursor);
    // A cursor without a native cursor only takes the colours.
    Bytes other;
    other.u32(CursorId + 1).u32(0x00FF00).u32(0);
    CHECK(Run(HandleRecolorCursor, other) == kvlc::Success);
    // Only the X record changes: green 0xFF becomes 0xFFFF, and no native cursor is made for a
    // cursor that is not shown.
    CHECK(LookupCursor(CursorId + 1)->foreGreen == 0xFFFF);
    CHECK(LookupCursor(CursorId + 1)->host.handle == nullptr);

    // The window keeps a reference: freeing the resource leaves the cursor shown.
    NativeCursorRecord* icon = NativeOf(cursor);
    // Two references exist, the resource's and the window's. This drops the first; clearing the
    // window attribute below drops the second.
    xs::RemoveResource(CursorId, 0);
    CHECK(!icon->destroyed);
    // Taking the cursor off the window frees it: the arrow comes back, the icon is destroyed.
    SetWindowCursor(s.root(), 0);
    CHECK(icon->destroyed);
    CHECK(icon->destroyedAsIcon);
    // Neither the displayed cursor nor the native owner may keep pointing at the freed record.
    CHECK(PointerState.displayed == nullptr);
    CHECK(PointerState.nativeCursorOwner == nullptr);
    CHECK(NativeCurrentCursor() == ArrowHandle());
}

TEST_CASE("Freeing a shown animated cursor forgets it") {
    CursorSession s;
    MakeBitmap(SourceId, 8, 8, Checks);
    REQUIRE(Run(HandleCreateCursor, CreateCursorMessage(CursorId, SourceId, 0, 0, 0xFFFFFF, 0, 0)) == kvlc::Success);
    Bytes m;
    // One frame and no delay is the smallest animation the handler accepts.
    varint(m, 0x00204060);
    varint(m, 1);
    varint(m, CursorId);
    REQUIRE(Run(HandleCreateAnimCursor, m) == kvlc::Success);
    SetWindowCursor(s.root(), 0x00204060);
    REQUIRE(UpdateCursorUnderPoint(1, 1) == 1);
    // The two pointers differ for an animation: the displayed cursor is the animation itself, but
    // the native cursor belongs to the frame being shown.
    CHECK(kvlc::render::IsAnimCursor(PointerState.displayed));
    CHECK(PointerState.nativeCursorOwner == LookupCursor(CursorId));
    // The window still holds the animation after this, so the attribute has to be cleared as well
    // before it is freed.
    xs::RemoveResource(0x00204060, 0);
    SetWindowCursor(s.root(), 0);
    CHECK(PointerState.displayed == nullptr);
    // The frame's reference came back with the animation, and the frame lives on through its own
    // resource.
    CHECK(LookupCursor(CursorId)->refCount == 1);
}

TEST_CASE("WarpPointer moves the pointer only while the client has the focus") {
    CursorSession s;
    auto warp = [](uint32_t window, int x, int y) {
        Bytes m;
        m.u32(window).u16(x).u16(y);
        return Run(HandleWarpPointer, m);
    };
    // The client area starts at screen position (200, 100) and the root is scrolled by (10, 20);
    // both enter the expected move.
    Pointer.clientX = 200;
    Pointer.clientY = 100;
    rootOrigin.x = 10;
    rootOrigin.y = 20;

    // Without the focus the message still succeeds and the position is remembered, but the native
    // pointer stays where it is.
    Pointer.focus = false;
    CHECK(warp(RootId, 50, 60) == kvlc::Success);
    CHECK(Pointer.moves.empty());
    CHECK(PointerState.lastX == 50);  // single-window mode keeps the position as received

    Pointer.focus = true;
    CHECK(warp(RootId, 50, 60) == kvlc::Success);
    REQUIRE(Pointer.moves.size() == 1);
    // Root to screen: 50 - 10 + 200 = 240 and 60 - 20 + 100 = 140.
    CHECK(Pointer.moves[0] == std::pair<int32_t, int32_t>(240, 140));
    CHECK(LastWarpX == 240);

    // While the X window manager drags with the left button held outside the client area.
    WindowManagerDragging = true;
    Pointer.leftButton = true;
    // 700 is outside the client area and 300, used below, is inside it. The same warp is sent both
    // times, so the pointer's position alone decides whether it is carried out.
    Pointer.x = 700;
    CHECK(warp(RootId, 5, 5) == kvlc::Success);
    CHECK(Pointer.moves.size() == 1);
    Pointer.x = 300;
    CHECK(warp(RootId, 5, 5) == kvlc::Success);
    CHECK(Pointer.moves.size() == 2);
    WindowManagerDragging = false;
    Pointer.leftButton = false;

    // Window 0 moves nothing; an unknown window is BadWindow, a pixmap too.
    CHECK(warp(0, 1, 1) == kvlc::Success);
    CHECK(warp(0x00200999, 1, 1) == kvlc::BadWindow);
    MakeBitmap(SourceId, 8, 8, Checks);
    CHECK(warp(SourceId, 1, 1) == kvlc::BadWindow);
    // The y coordinate is left out, which makes the body two bytes short.
    CHECK(Run(HandleWarpPointer, Bytes().u32(RootId).u16(1)) == kvlc::BadLength);
    // Two moves, as before: window 0, the unknown ids and the short body added none.
    CHECK(Pointer.moves.size() == 2);

    // Multiple-window modes: root coordinates plus the root's desktop origin.
    ::WindowMode.store(1);
    // The desktop origin (1000, 5) is added to (50, 60), giving (1050, 65). The scroll origin and
    // the client origin set earlier are still in place but do not count in this mode.
    RootRect.x = 1000;
    RootRect.y = 5;
    CHECK(warp(RootId, 50, 60) == kvlc::Success);
    CHECK(Pointer.moves.back() == std::pair<int32_t, int32_t>(1050, 65));
    CHECK(warp(0, 1, 1) == kvlc::Success);
    CHECK(Pointer.moves.size() == 3);
    RootRect.x = RootRect.y = 0;
    rootOrigin.x = rootOrigin.y = 0;
    ::WindowMode.store(0);
}

TEST_CASE("WarpPointer with window 0 shows a viewer the session's pointer") {
    struct Case {
        const char* name;
        int mode;
        // Either flag is enough to make the session a viewer, so the rows set one at a time; the
        // last row sets both and still gets no marker because of its mode.
        bool viewer, launchedAsViewer;
        bool shown;
    } cases[] = {
        {"the owner sees no marker", 0, false, false, false},
        {"a viewer by the owner setting", 0, true, false, true},
        {"a viewer by the launch", 0, false, true, true},
        {"a viewer in a multiple-window mode sees none", 1, true, true, false},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        CursorSession s;
        ::WindowMode.store(c.mode);
        MainWindowState.viewer = c.viewer;
        SharedSessionViewer.store(c.launchedAsViewer);
        MainWindowState.scrollX = 30;
        MainWindowState.scrollY = 7;
        Pointer.focus = false;  // the marker follows without the focus, the pointer never moves
        CHECK(Run(HandleWarpPointer, Bytes().u32(0).u16(100).u16(50)) == kvlc::Success);
        CHECK(Pointer.markerShown == c.shown);
        CHECK(Pointer.editMenuUpdates == (c.shown ? 1 : 0));  // the presenter's Edit pop-up follows
        // With the scroll at (30, 7) and 4 pixels to the marker's centre, root point (100, 50)
        // puts the marker at (66, 39).
        if (c.shown) {
            // Centred on the point of the scrolled root.
            CHECK(Pointer.markerX == 100 - 30 - 4);
            CHECK(Pointer.markerY == 50 - 7 - 4);
        }
        CHECK(Pointer.moves.empty());
        // These are globals, so each row undoes them itself before the next begins.
        MainWindowState.viewer = false;
        SharedSessionViewer.store(false);
        MainWindowState.scrollX = MainWindowState.scrollY = 0;
        ::WindowMode.store(0);
    }
}

TEST_CASE("With the Direct2D presenter a viewer's marker is drawn into the frame, presented again only when it moves") {
    CursorSession s;
    MainWindowState.viewer = true;
    MainWindowState.scrollX = 30;
    // Selects the Direct2D presenter, so the position goes into D2DPointerMarker and no marker
    // window appears.
    AppliedSettings.scalerKind = 1;
    // Starts from an empty marker, so that the first message counts as a movement and forces a
    // present.
    D2DPointerMarker = {};
    test::Native.forcedPresents = 0;
    Pointer.focus = false;
    CHECK(Run(HandleWarpPointer, Bytes().u32(0).u16(100).u16(50)) == kvlc::Success);
    CHECK_FALSE(Pointer.markerShown);  // no marker window
    CHECK(D2DPointerMarker.x == 100);  // root coordinates: the presenter takes the scroll off
    CHECK(D2DPointerMarker.y == 50);
    CHECK(test::Native.forcedPresents == 1);
    CHECK(Run(HandleWarpPointer, Bytes().u32(0).u16(100).u16(50)) == kvlc::Success);
    // The second message repeats the same point, so no further present is forced; one column
    // further, at 101, the count goes to 2.
    CHECK(test::Native.forcedPresents == 1);
    CHECK(Run(HandleWarpPointer, Bytes().u32(0).u16(101).u16(50)) == kvlc::Success);
    CHECK(test::Native.forcedPresents == 2);
    AppliedSettings.scalerKind = 0;
    D2DPointerMarker = {};
    MainWindowState.viewer = false;
    MainWindowState.scrollX = 0;
}

TEST_CASE("Edge scrolling while a button is held: one line step per axis the pointer passed further out") {
    // The right and bottom edges are exclusive: the last column is 639, so 650 is 11 beyond it,
    // and the last row is 479, so 490 is 11 below it.
    const MonitorRect client{0, 0, 640, 480};
    struct Case {
        const char* name;
        // The reference is the furthest point already scrolled for. From 650 another 650 gives no
        // step, while 660 does. An axis without a step keeps its reference.
        int32_t px, py, refX, refY;
        // The expected lParam carries the distance in its upper half and the edge in its lower
        // half. The clamped row widens to 64 bits before shifting, since 0xFFFF << 16 does not fit
        // a signed 32-bit int: 100000 is 99361 past column 639 and is held at 65535.
        std::vector<LineStep> steps;
        int32_t newRefX, newRefY;
    } cases[] = {
        {"inside", 100, 100, 0, 0, {}, 0, 0},
        {"beyond the right edge", 650, 100, 0, 0, {{false, kScrollLineDown, 11 << 16 | kMarkRight}}, 650, 0},
        {"no further than the reference", 650, 100, 650, 0, {}, 650, 0},
        {"further out", 660, 100, 650, 0, {{false, kScrollLineDown, 21 << 16 | kMarkRight}}, 660, 0},
        {"button released: the reference is the largest integer", 650, 100, INT_MAX, INT_MAX, {}, INT_MAX, INT_MAX},
        {"left", -5, 100, 0, 0, {{false, kScrollLineUp, 5 << 16 | kMarkLeft}}, -5, 0},
        {"above", 100, -3, 0, 0, {{true, kScrollLineUp, 3 << 16 | kMarkUp}}, 0, -3},
        {"below", 100, 490, 0, 0, {{true, kScrollLineDown, 11 << 16 | kMarkDown}}, 0, 490},
        {"a corner steps both bars",
         700,
         500,
         0,
         0,
         {{false, kScrollLineDown, 61 << 16 | kMarkRight}, {true, kScrollLineDown, 21 << 16 | kMarkDown}},
         700,
         500},
        {"a distance past 16 bits is held at 0xFFFF",
         100000,
         100,
         0,
         0,
         {{false, kScrollLineDown, int64_t(0xFFFF) << 16 | kMarkRight}},
         100000,
         0},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        // The function updates the references in place, so each row works on copies and compares
        // them afterwards.
        int32_t refX = c.refX, refY = c.refY;
        // At most one step per axis is produced, so two entries suffice; the horizontal one comes
        // first.
        LineStep steps[2];
        const int n = EdgeLineSteps(c.px, c.py, client, &refX, &refY, steps);
        // Has to stop the case on a mismatch, because the loop below indexes the expected steps
        // with n.
        REQUIRE(n == int(c.steps.size()));
        for (int i = 0; i < n; ++i) {
            CHECK(steps[i].vertical == c.steps[i].vertical);
            CHECK(steps[i].code == c.steps[i].code);
            CHECK(steps[i].lParam == c.steps[i].lParam);
        }
        CHECK(refX == c.newRefX);
        CHECK(refY == c.newRefY);
    }
}

TEST_CASE("Pointer motion: edge scroll, scaling, the root's bounds and the last pointer position") {
    int window = 0;  // stands for a native window
    // Unscaled, (50, 60) plus the root origin (10, 20) gives (60, 80), and 315 + 10 = 325 is past
    // the 320 columns. In mode 1 the origin is not added to the root position, while the
    // remembered one has the root rectangle on top: 50 + 1000 = 1050 and 60 + 5 = 65.
    struct Case {
        const char* name;
        int mode;
        bool withWindow, scaled, dragging;
        int32_t x, y;
        bool sent;
        int32_t rootX, rootY, lastX, lastY;
        bool autoScrolled;
    } cases[] = {
        {"main window: scrolled root position", 0, true, false, false, 50, 60, true, 60, 80, 60, 80, true},
        {"no window: no edge scroll", 0, false, false, false, 50, 60, true, 60, 80, 60, 80, false},
        {"beyond the root's width: dropped", 0, true, false, false, 315, 60, false, 0, 0, 325, 80, true},
        {"scaled by the client-to-session factors", 0, true, true, false, 50, 60, true, 110, 140, 110, 140, true},
        {"the window manager drags outside: no bounds test", 0, true, false, true, 315, 60, true, 325, 80, 325, 80,
         true},
        {"multiple windows: no edge scroll, root rectangle kept", 1, true, false, false, 50, 60, true, 50, 60, 1050, 65,
         false},
        {"multiple windows: beyond the root dropped", 1, true, false, false, 330, 10, false, 0, 0, 1330, 15, false},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        CursorSession s;
        ::WindowMode.store(c.mode);
        rootOrigin.x = 10;
        rootOrigin.y = 20;
        RootRect.x = 1000;
        RootRect.y = 5;
        AppliedSettings.rootScaled = c.scaled;
        // 100 client pixels stand for 200 session pixels, a factor of 2: 50 * 2 + 10 = 110 and 60
        // * 2 + 20 = 140. The factor applies before the origin is added.
        if (c.scaled) UpdateDisplayScale(1, true, 100, 100, 200, 200);
        WindowManagerDragging = c.dragging;
        // The bounds test is waived under three conditions together: the window manager drags, the
        // left button is down and the pointer is outside the client area. The dragging row sets
        // all three.
        Pointer.leftButton = c.dragging;
        Pointer.x = c.dragging ? 700 : 100;  // the screen position against the client's size
        int32_t rootX = 0, rootY = 0;
        CHECK(PointerMotionTarget(c.x, c.y, c.withWindow ? &window : nullptr, &rootX, &rootY) == c.sent);
        // The output coordinates are meaningful only for a motion that is sent; the zeros in the
        // dropped rows are fillers and are not compared.
        if (c.sent) {
            CHECK(rootX == c.rootX);
            CHECK(rootY == c.rootY);
        }
        // A dropped motion is still remembered: the row beyond the root's width sends nothing and
        // yet leaves 325 as the last x.
        if (c.withWindow || c.sent) {
            CHECK(PointerState.lastX == c.lastX);
            CHECK(PointerState.lastY == c.lastY);
        }
        // Edge scrolling is asked for once, with the window passed in, in single-window mode. It
        // happens even when the motion is then dropped, but not without a window.
        CHECK(Pointer.autoScrolled == (c.autoScrolled ? std::vector<void*>{&window} : std::vector<void*>{}));
        // The scale and the origins are globals; a factor of 2 left behind would shift the
        // positions of the following rows.
        DisplayScale = DisplayScaleRecord{};
        AppliedSettings.rootScaled = 0;
        WindowManagerDragging = false;
        rootOrigin.x = rootOrigin.y = 0;
        RootRect.x = RootRect.y = 0;
        ::WindowMode.store(0);
    }
}
