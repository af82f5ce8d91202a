// The image reply, plane copies, cached images, video streams and the window messages beyond
// creation and mapping.
#include "DisplayFixture.h"

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/DynaBuf.h"
#include "foundation/util/XErrors.h"
#include "media/ImageCoder.h"
#include "media/Video.h"
#include "protocol/session/MemImageCache.h"
#include "protocol/session/ZelDispatcher.h"

#include <catch2/catch.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace kvlc::display;
using namespace kvlc::display::test;
namespace xs = kvlc::xserver;

namespace {

// The tests create resources under the first two ids and never under Unknown, so a lookup of
// Unknown has to fail. RootId and GcId come from the fixture.
constexpr uint32_t WindowId = 0x00200003, PixmapId = 0x00200002, Unknown = 0x00200999;

// Hands a handler the message body built in m, without any header in front, and returns its
// status. A handler that leaves a reply answers kMorvoReplyWaits through the same return value,
// and the reply is then read from MorvoPendingReply.
uint8_t Run(uint8_t (*handler)(const uint8_t*, uint32_t), const Bytes& m) {
    return handler(m.bytes.data(), uint32_t(m.bytes.size()));
}

// Body of a fill with one rectangle. Coordinates go out as 16-bit values, and the pixel comes from
// the GC named GcId, so that GC must exist before the message is run.
Bytes Fill(uint32_t drawable, int x, int y, int w, int h) {
    Bytes m;
    m.u32(drawable).u32(GcId).u16(x).u16(y).u16(w).u16(h);
    return m;
}

// Body of an image request: 4 + 4 * 2 = 12 bytes, or 14 with the tag. A negative tag leaves the
// field out altogether, which is different from sending tag 0. Negative x and y travel as 16-bit
// two's complement.
Bytes GetImage(uint32_t drawable, int x, int y, int w, int h, int tag = -1) {
    Bytes m;
    m.u32(drawable).u16(x).u16(y).u16(w).u16(h);
    if (tag >= 0) m.u16(tag);
    return m;
}

// Copies the pending reply, so the result stays valid when a later message replaces it. Without a
// body the result is empty, which the callers' size checks turn into a test failure.
std::vector<uint8_t> Reply() {
    const _DynaBuf* b = MorvoPendingReply.body;
    return b ? std::vector<uint8_t>(b->data, b->data + b->length) : std::vector<uint8_t>();
}

// The reply's coded data decoded to the pixels (0x00RRGGBB) of a depth-24 rectangle; empty when it
// does not decode to 4-byte pixels.
std::vector<uint32_t> DecodeReply(const std::vector<uint8_t>& r, uint32_t w, uint32_t h) {
    // The coded data follows a 12-byte header: the coding flags are in byte 1, the tag in bytes 2
    // and 3, the data length in bytes 8 to 11. The reply must hold at least those 12 bytes, or the
    // start iterator would lie past the end.
    std::vector<uint8_t> coded(r.begin() + 12, r.end());
    ImageRecord d;
    d.width = w;
    d.height = h;
    d.depth = 24;
    d.pixelOrder = 2;
    d.flags = r[1];
    d.coded = coded.data();
    d.codedLength = uint32_t(coded.size());
    std::vector<uint32_t> out;
    // The length test also guards the copy below, which writes exactly w * h pixels of 4 bytes
    // into out.
    if (!ImageDecode(&d) || d.pixelsLength != w * h * 4) return out;
    out.resize(size_t(w) * h);
    std::memcpy(out.data(), d.pixels, d.pixelsLength);
    // The top byte is no part of a depth-24 colour, so it is cleared to let the tests compare with
    // plain 0x00RRGGBB values.
    for (uint32_t& p : out) p &= 0xffffff;
    // The coded bytes belong to the local vector. Clearing the pointer first keeps the release
    // from being handed memory that the record does not own.
    d.coded = nullptr;
    ImageRecordRelease(&d);
    return out;
}

// Reads a 32-bit value with the lowest byte first. The casts come before the shifts, so a top byte
// of 0x80 or more is not shifted into the sign of an int. There is no bounds check: at + 4 must
// not exceed the size.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The exact 18 bytes expected when there is nothing to read: a 12-byte header with the tag low
// byte first and a length of 6, then those 6 bytes. Tag 0x0102 would give 2, 1 at offsets 2 and 3.
const std::vector<uint8_t> EmptyReply(uint16_t tag) {
    return {0, 1, uint8_t(tag), uint8_t(tag >> 8), 0, 0, 0, 0, 6, 0, 0, 0, 1, 1, 0, 0, 0, 0};
}

// Creates a pixmap through the real message handler. REQUIRE aborts the test on failure, since the
// steps after it would otherwise report misleading errors. The position defaults to 0, 0, and one
// test passes another to show that it does not move the pixels.
void MakePixmap(uint32_t id, int w, int h, int depth, int x = 0, int y = 0) {
    Bytes m;
    m.u32(id).u8(1).u16(x).u16(y).u16(w).u16(h).u8(depth);
    REQUIRE(Run(HandleCreateDrawable, m) == kvlc::Success);
}

// Creates a window whose one attribute, mask 0x2, is the background pixel 0x000080. That colour is
// what the image test later expects to read from the window. Tests that need it on screen send a
// map message afterwards.
void MakeWindow(uint32_t id, uint32_t parent, int x, int y, int w, int h) {
    Bytes m;
    m.u32(id).u32(parent).u8(0).u16(x).u16(y).u16(w).u16(h).u16(0).u32(0);
    m.u32(0x2).u32(0x000080);
    REQUIRE(Run(HandleCreateWindow, m) == kvlc::Success);
}

// The lookup is by type, so the result is null for an id that is free and also for one that names
// something other than a window. The record is borrowed and must not be used after the window is
// freed.
xs::WindowRecord* WindowOf(uint32_t id) {
    void* value = nullptr;
    return xs::FindResourceByType(&value, id, xs::ResourceTypeWindow, nullptr) == kvlc::Success
               ? static_cast<xs::WindowRecord*>(value)
               : nullptr;
}

// Walks the window's property list. The optional part of a window may be absent, which counts as
// having no properties. Tests compare the returned address to see whether a node was kept, so it
// points into the live list.
const xs::PropertyNode* PropertyOf(xs::WindowRecord* w, int32_t atom) {
    if (!w->optional) return nullptr;
    for (const xs::PropertyNode* p = w->optional->properties; p; p = p->next)
        if (p->name == atom) return p;
    return nullptr;
}

}  // namespace

TEST_CASE("GetImage answers the rectangle's pixels, coded above 1460 bytes, or the empty reply") {
    DisplaySession s(64, 64);
    s.CreateGC(GcId, 0x123456);
    // Catch runs the test body afresh for every section, so each one starts with a new root on
    // which just the pixels (1, 1) and (2, 1) are set.
    REQUIRE(Run(HandlePolyFillRectangle, Fill(RootId, 1, 1, 2, 1)) == kvlc::Success);

    SECTION("a small rectangle: raw rows of the drawable's depth, the tag of a 14-byte body") {
        // Three columns from x 0 and two rows from y 1: the filled pixels land at indexes 1 and 2
        // of the first row. The data is 3 * 2 * 4 = 24 bytes, far below the 1460 at which coding
        // begins.
        CHECK(Run(HandleGetImage, GetImage(RootId, 0, 1, 3, 2, 0xBEEF)) == kvlc::kMorvoReplyWaits);
        CHECK(MorvoPendingReply.minor == 14);
        const std::vector<uint8_t> r = Reply();
        REQUIRE(r.size() > 12);
        // Flags of 0 mean raw rows, and tag 0xBEEF comes back low byte first as EF BE.
        CHECK((r[0] == 0 && r[1] == 0 && r[2] == 0xEF && r[3] == 0xBE));
        CHECK(U32(r, 8) == r.size() - 12);
        CHECK(DecodeReply(r, 3, 2) == std::vector<uint32_t>{0, 0x123456, 0x123456, 0, 0, 0});
    }
    SECTION("a large rectangle is coded and decodes to the pixels") {
        REQUIRE(Run(HandlePolyFillRectangle, Fill(RootId, 0, 0, 64, 64)) == kvlc::Success);
        // 40 * 40 * 4 = 6400 bytes of raw pixels, well over 1460. The request carries no tag, so
        // this also covers the 12-byte form of the message with real pixels.
        CHECK(Run(HandleGetImage, GetImage(RootId, 0, 0, 40, 40)) == kvlc::kMorvoReplyWaits);
        const std::vector<uint8_t> r = Reply();
        REQUIRE(r.size() > 12);
        CHECK(r[1] != 0);
        CHECK(U32(r, 8) == r.size() - 12);
        // Nonzero flags alone would not show a gain. A rectangle of a single colour must also come
        // out smaller than its raw form.
        CHECK(r.size() < 12 + 40 * 40 * 4);
        const std::vector<uint32_t> pixels = DecodeReply(r, 40, 40);
        REQUIRE(pixels.size() == 40 * 40);
        CHECK(pixels.front() == 0x123456);
        CHECK(pixels.back() == 0x123456);
    }
    SECTION("the empty reply") {
        MakePixmap(PixmapId, 8, 8, 24);
        // The rectangles touch the edges without crossing them: column 8 is the first one past a
        // pixmap 8 wide, and rows -3 to -1 end just above row 0. For the largest request, 65535 *
        // 65535 still fits 32 bits, but times 4 bytes it is about 17.2 * 10^9 and does not, so the
        // size has to be computed in a wider type.
        struct Case {
            const char* name;
            Bytes message;
            uint16_t tag;
        } cases[] = {
            {"unknown drawable, 12 bytes: tag 0", GetImage(Unknown, 0, 0, 1, 1), 0},
            {"unknown drawable, tag echoed", GetImage(Unknown, 0, 0, 1, 1, 7), 7},
            {"wholly right of the pixmap", GetImage(PixmapId, 8, 0, 5, 1, 9), 9},
            {"wholly above the pixmap", GetImage(PixmapId, 0, -3, 1, 3, 10), 10},
            {"below the root", GetImage(RootId, 0, 64, 4, 5, 11), 11},
            {"no pixels asked", GetImage(RootId, 0, 0, 0, 5, 12), 12},
            {"a reply past 4 GiB", GetImage(RootId, 0, 0, 65535, 65535, 13), 13},
        };
        for (const Case& c : cases) {
            INFO(c.name);
            CHECK(Run(HandleGetImage, c.message) == kvlc::kMorvoReplyWaits);
            // The whole reply is compared, so a wrong length or stray byte fails as well as a
            // wrong tag.
            CHECK(Reply() == EmptyReply(c.tag));
        }
    }
}

TEST_CASE("GetImage reads only inside its drawable; the rest of the rectangle reads as 0") {
    DisplaySession s(64, 64);
    s.CreateGC(GcId, 0x123456);
    REQUIRE(Run(HandlePolyFillRectangle, Fill(RootId, 0, 0, 64, 64)) == kvlc::Success);
    MakePixmap(PixmapId, 4, 3, 24);
    REQUIRE(Run(HandlePolyFillRectangle, Fill(PixmapId, 0, 0, 4, 3)) == kvlc::Success);
    // On the 64 x 64 root this window shows its columns 0 to 3 (60 to 63 on screen) and its rows 2
    // to 9, because its first two rows lie above the screen. Those limits are the ones in the
    // window's case below.
    MakeWindow(WindowId, RootId, 60, -2, 10, 10);
    Bytes map;
    map.u32(WindowId);
    // The window has to be mapped for its background to reach the screen, where the request reads
    // it.
    REQUIRE(Run(HandleMapWindow, map) == kvlc::Success);
    // The inside limits are half open and count from the requested corner, not from the
    // drawable's. For the request at (2, 1) on the 4 x 3 pixmap, columns 2 and 3 and rows 1 and 2
    // exist, which gives 0, 0 to 2, 2. For the one at (-2, -1) the pixmap begins at column 2, row
    // 1 of the rectangle.
    struct Case {
        const char* name;
        uint32_t drawable;
        int x, y, w, h;
        int insideX1, insideY1, insideX2, insideY2;  // the part read, in rectangle coordinates
        uint32_t pixel;
    } cases[] = {
        {"reaching past the pixmap's right and bottom", PixmapId, 2, 1, 5, 4, 0, 0, 2, 2, 0x123456},
        {"starting left of and above the pixmap", PixmapId, -2, -1, 4, 3, 2, 1, 4, 3, 0x123456},
        {"around the whole pixmap", PixmapId, -1, -1, 6, 5, 1, 1, 5, 4, 0x123456},
        {"a window partly off the screen", WindowId, 0, 0, 10, 10, 0, 2, 4, 10, 0x000080},
        {"the root past its corner", RootId, 62, 62, 4, 4, 0, 0, 2, 2, 0x123456},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        REQUIRE(Run(HandleGetImage, GetImage(c.drawable, c.x, c.y, c.w, c.h, 5)) == kvlc::kMorvoReplyWaits);
        const std::vector<uint8_t> r = Reply();
        REQUIRE(r.size() > 12);
        CHECK(r[2] == 5);
        const std::vector<uint32_t> pixels = DecodeReply(r, uint32_t(c.w), uint32_t(c.h));
        // The reply keeps the size asked for even where part of it lies outside. The check must
        // stop the test, because the loop below indexes by the requested width and height.
        REQUIRE(pixels.size() == size_t(c.w * c.h));
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                // Every pixel is compared, so both a shifted copy and leftover memory in the
                // outside part are caught.
                const bool inside = x >= c.insideX1 && x < c.insideX2 && y >= c.insideY1 && y < c.insideY2;
                INFO("pixel " << x << ", " << y);
                CHECK(pixels[size_t(y * c.w + x)] == (inside ? c.pixel : 0u));
            }
    }
}

TEST_CASE("GetImage of a depth-1 pixmap clipped at a pixel that is not on a byte boundary") {
    DisplaySession s(16, 16);
    MakePixmap(PixmapId, 11, 2, 1);
    Bytes gc;
    // Mask 4 is the X protocol's foreground bit and 1 its value, so the fills below set bits in
    // the bitmap.
    gc.u32(GcId).u8(1).u32(4).u32(1);
    REQUIRE(xs::HandleCreateGC(gc.bytes.data(), uint32_t(gc.bytes.size())) == kvlc::Success);
    // Columns 1, 2, 9 and 10 set in row 0.
    REQUIRE(Run(HandlePolyFillRectangle, Fill(PixmapId, 1, 0, 2, 1)) == kvlc::Success);
    REQUIRE(Run(HandlePolyFillRectangle, Fill(PixmapId, 9, 0, 2, 1)) == kvlc::Success);
    // With x at -3, pixmap column c becomes reply column c + 3. The 11 columns of the pixmap then
    // occupy reply columns 3 to 13, starting and ending in the middle of a byte, so the row cannot
    // be copied as whole bytes.
    REQUIRE(Run(HandleGetImage, GetImage(PixmapId, -3, 0, 16, 1)) == kvlc::kMorvoReplyWaits);
    const std::vector<uint8_t> r = Reply();
    // One row padded to 32 bits (a single row keeps its pad).
    REQUIRE(r.size() == 12 + 4);
    CHECK(r[1] == 0);
    // Shifted three places: columns 4, 5, 12 and 13 of the reply; nothing past the pixmap's 11.
    CHECK(std::vector<uint8_t>(r.begin() + 12, r.end()) == std::vector<uint8_t>{0x30, 0x30, 0, 0});
}

TEST_CASE("CopyPlane copies between depths where CopyArea refuses") {
    DisplaySession s(32, 32);
    s.CreateGC(GcId, 0x00ff00);
    MakePixmap(PixmapId, 8, 8, 1);
    Bytes area;
    area.u32(PixmapId).u32(RootId).u32(GcId).u16(0).u16(0).u16(4).u16(4).u16(8).u16(8);
    CHECK(Run(HandleCopyArea, area) == kvlc::BadMatch);
    // The plane message is the area message with the plane mask appended, so the two calls differ
    // in nothing but the kind of copy.
    Bytes plane = area;
    plane.u32(1);
    // The bitmap is all zeros: the GC's background (1 by default) lands in the root.
    CHECK(Run(HandleCopyPlane, plane) == kvlc::Success);
    // The 8 x 8 copy lands at (4, 4), so (11, 11) is its last pixel and (12, 12) the first one it
    // must leave alone.
    CHECK(s.RootPixel(4, 4) == 1);
    CHECK(s.RootPixel(11, 11) == 1);
    CHECK(s.RootPixel(12, 12) == 0);
}

TEST_CASE("PutCachedImage draws a cached image by its age") {
    DisplaySession s(32, 32);
    s.CreateGC(GcId, 0);
    // The cache is set up for the whole process rather than for the session, so the test turns it
    // on here and off again at the end.
    MemCacheConfigure(10, 10);
    std::vector<uint8_t> red(4 * 4 * 4), blue(4 * 4 * 4);
    for (size_t i = 0; i < red.size(); i += 4) {
        // Pixels are stored blue, green, red, unused: byte 2 of each pixel makes the image red,
        // byte 0 makes it blue.
        red[i + 2] = 0xff;
        blue[i] = 0xff;
    }
    MemCachePut(4, 4, 24, red.data(), red.size());
    MemCachePut(4, 4, 24, blue.data(), blue.size());
    // One byte per pixel: 4 * 4 = 16 bytes. As the last one put it is the newest, so the ages now
    // are 0 for this image, 1 for blue and 2 for red.
    MemCachePut(4, 4, 8, blue.data(), 16);
    auto put = [](uint32_t drawable, uint32_t index, int x, int y) {
        Bytes m;
        // Drawable and GC ids as varints (the root's id takes three bytes).
        for (uint32_t v : {drawable, GcId}) {
            // Seven bits go out at a time, lowest first, with the top bit set while more follow.
            // Testing v after the shift makes even a value of 0 take one byte.
            do {
                m.u8((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
                v >>= 7;
            } while (v);
        }
        m.u16(x).u16(y);
        m.u8(index);
        return Run(HandlePutCachedImage, m);
    };
    CHECK(put(RootId, 1, 0, 0) == kvlc::Success);  // the blue one
    // Drawing blue moved it to age 0 and pushed the depth-8 image to 1, while red stayed at 2.
    CHECK(s.RootPixel(3, 3) == 0x0000ff);
    // Touched: it is the newest now, and the red one is third.
    CHECK(put(RootId, 2, 8, 8) == kvlc::Success);
    CHECK(s.RootPixel(8, 8) == 0xff0000);
    // Red was moved to the front by the previous draw, so index 0 finds it. The order is now red,
    // blue, depth-8.
    CHECK(put(RootId, 0, 16, 16) == kvlc::Success);
    CHECK(s.RootPixel(16, 16) == 0xff0000);
    CHECK(put(RootId, 3, 0, 0) == kvlc::BadMatch);  // n equal to the count
    // After the draws above the depth-8 image is the oldest of the three, hence index 2.
    CHECK(put(RootId, 2, 0, 0) == kvlc::BadColor);  // the depth-8 image on the depth-24 root
    CHECK(put(Unknown, 0, 0, 0) == kvlc::BadDrawable);
    // Each byte announces another one, so the first id never ends. The handler has to stop at the
    // end of the message instead of reading on.
    const uint8_t endless[] = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80};
    CHECK(HandlePutCachedImage(endless, sizeof endless) == kvlc::BadLength);
    MemCacheConfigure(0, 0);
    CHECK(put(RootId, 0, 0, 0) == kvlc::BadMatch);  // no cache
}

TEST_CASE("Video streams: a decoder per window from 123 to 124, frames only with one") {
    DisplaySession s(32, 32);
    s.CreateGC(GcId, 0);
    MakeWindow(WindowId, RootId, 0, 0, 16, 16);
    MakePixmap(PixmapId, 8, 8, 24);
    auto start = [](uint32_t window, int codec) {
        Bytes m;
        m.u32(window).u8(codec).u8(0).u16(16).u16(16);
        return Run(HandleVideoStreamStart, m);
    };
    auto end = [](uint32_t window) {
        Bytes m;
        m.u32(window);
        return Run(HandleVideoStreamEnd, m);
    };
    // The payload is four arbitrary bytes, which is enough for the passthrough codec: no valid
    // video data is needed to see whether a frame reaches a decoder.
    auto frame = [](uint32_t drawable) {
        Bytes m;
        m.u32(drawable).u32(0).u32(0x01020304);
        return Run(HandleVideoFrame, m);
    };
    // The statuses tell the cases apart: a window without a decoder answers BadDrawable, whereas
    // an id that is no window answers BadWindow, as the pixmap does further down even while a
    // stream is running.
    CHECK(frame(WindowId) == kvlc::BadDrawable);
    CHECK(end(WindowId) == kvlc::BadDrawable);
    CHECK(start(Unknown, VIDEO_CODEC_PASSTHROUGH) == kvlc::BadWindow);
    // A codec for which no decoder can be made fails with BadAlloc, and the start after it shows
    // that the window can still get one.
    CHECK(start(WindowId, 31) == kvlc::BadAlloc);
    CHECK(start(WindowId, VIDEO_CODEC_PASSTHROUGH) == kvlc::Success);
    CHECK(start(WindowId, VIDEO_CODEC_PASSTHROUGH) == kvlc::Success);  // replaces the first
    CHECK(frame(WindowId) == kvlc::Success);
    CHECK(frame(PixmapId) == kvlc::BadWindow);
    CHECK(end(WindowId) == kvlc::Success);
    CHECK(frame(WindowId) == kvlc::BadDrawable);
    // A window that goes with its stream takes its decoder along.
    CHECK(start(WindowId, VIDEO_CODEC_PASSTHROUGH) == kvlc::Success);
    Bytes free;
    free.u32(WindowId);
    CHECK(Run(HandleFreeResource, free) == kvlc::Success);
    CHECK(WindowOf(WindowId) == nullptr);
}

TEST_CASE("ChangeWindowAttributes drops what changes nothing and colormaps that are not") {
    DisplaySession s(32, 32);
    MakeWindow(WindowId, RootId, 0, 0, 8, 8);
    xs::WindowRecord* w = WindowOf(WindowId);
    REQUIRE(w);
    // The cases run in order on one window and build on each other: the background set by the
    // first is still expected in the second and third, and the override flag set by the third is
    // still expected in the last. In the last case the unknown colormap is dropped without an
    // error and the pixel sent along with it is applied.
    struct Case {
        const char* name;
        uint32_t mask;
        std::vector<uint32_t> values;  // in their wire widths: 1 byte for override redirect
        uint8_t status;
        bool overrideRedirect;
        uint32_t background;
    } cases[] = {
        {"background pixel", 0x2, {0x00ff00}, kvlc::Success, false, 0x00ff00},
        {"override redirect as it is", 0x200, {0}, kvlc::Success, false, 0x00ff00},
        {"override redirect set", 0x200, {1}, kvlc::Success, true, 0x00ff00},
        {"a colormap that is none", 0x2 | 0x2000, {0x0000ff, Unknown}, kvlc::Success, true, 0x0000ff},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        Bytes m;
        m.u32(WindowId).u32(c.mask);
        size_t i = 0;
        // Values follow in ascending order of their mask bits, so the loop walks the bits from the
        // lowest. Bit 0x200 takes one byte and the others four; a wrong width would shift every
        // value after it.
        for (uint32_t bit = 1; bit <= 0x4000; bit <<= 1)
            if (c.mask & bit) bit == 0x200 ? m.u8(c.values[i++]) : m.u32(c.values[i++]);
        CHECK(Run(HandleChangeWindowAttributes, m) == c.status);
        CHECK(xs::OverrideRedirectOf(w) == c.overrideRedirect);
        CHECK(w->background.pixel == c.background);
    }
    Bytes unknown;
    unknown.u32(Unknown).u32(0);
    CHECK(Run(HandleChangeWindowAttributes, unknown) == kvlc::BadWindow);
}

TEST_CASE("ConfigureWindow: values by their mask, one shape from the box list, two shapes none") {
    DisplaySession s(64, 64);
    MakeWindow(WindowId, RootId, 0, 0, 8, 8);
    xs::WindowRecord* w = WindowOf(WindowId);
    REQUIRE(w);
    Bytes move;
    // The mask names x, width and height and skips y (0x2), so the second value must be taken as
    // the width and not as the y position.
    move.u32(WindowId).u32(0x1 | 0x4 | 0x8).u16(10).u16(20).u16(30);
    CHECK(Run(HandleConfigureWindow, move) == kvlc::Success);
    CHECK(w->drawable.x == 10);
    CHECK(w->drawable.width == 20);
    CHECK(w->drawable.height == 30);

    Bytes clipped;  // the height announced but not there
    clipped.u32(WindowId).u32(0x4 | 0x8).u16(5);
    CHECK(Run(HandleConfigureWindow, clipped) == kvlc::BadLength);
    // The width was in the message, yet it stays 20: a message that is too short changes nothing,
    // not even the values it does contain.
    CHECK(w->drawable.width == 20);

    Bytes twoShapes;
    // Both shape bits are set with one list of boxes. Neither shape is taken from it, but the
    // message still succeeds.
    twoShapes.u32(WindowId).u32(0xC0000000u).u16(0).u16(0).u16(4).u16(4);
    CHECK(Run(HandleConfigureWindow, twoShapes) == kvlc::Success);
    CHECK((!w->optional || (!w->optional->clipShape && !w->optional->boundingShape)));

    Bytes bounding;
    // The two boxes neither touch nor overlap, so the region cannot merge them and must count 2.
    bounding.u32(WindowId).u32(0x40000000u).u16(0).u16(0).u16(4).u16(4).u16(6).u16(6).u16(8).u16(8);
    CHECK(Run(HandleConfigureWindow, bounding) == kvlc::Success);
    REQUIRE(w->optional);
    REQUIRE(w->optional->boundingShape);
    CHECK(xs::RegionBoxCount(w->optional->boundingShape) == 2);
    // A shape announced for the root is ignored (the root has no parent whose clips it changes).
    Bytes rootShape;
    rootShape.u32(RootId).u32(0x40000000u).u16(0).u16(0).u16(4).u16(4);
    CHECK(Run(HandleConfigureWindow, rootShape) == kvlc::Success);
    CHECK((!s.root()->optional || !s.root()->optional->boundingShape));
    // No boxes at all: a shape of nothing.
    Bytes nothing;
    // Three bytes are too few for a box of 8, yet they are not the single byte that removes a
    // shape. The result is a shape that exists and is empty, which is not the same as having none.
    nothing.u32(WindowId).u32(0x40000000u).u8(1).u8(2).u8(3);
    CHECK(Run(HandleConfigureWindow, nothing) == kvlc::Success);
    REQUIRE(w->optional->boundingShape);
    CHECK_FALSE(xs::RegionNotEmpty(w->optional->boundingShape));
    // One byte of boxes removes the shape again.
    Bytes remove;
    remove.u32(WindowId).u32(0x40000000u).u8(0);
    CHECK(Run(HandleConfigureWindow, remove) == kvlc::Success);
    CHECK((!w->optional || !w->optional->boundingShape));
}

TEST_CASE("ChangeProperty stores, replaces and deletes; the drag flag on the root is not stored") {
    DisplaySession s(32, 32);
    MakeWindow(WindowId, RootId, 0, 0, 8, 8);
    xs::WindowRecord* w = WindowOf(WindowId);
    REQUIRE(w);
    // The fixed part is format, window, atom and type: 1 + 4 + 4 + 4 = 13 bytes. The data has no
    // length field and runs to the end of the message, so empty data gives the shortest message.
    auto change = [](uint32_t window, int format, int32_t atom, std::vector<uint8_t> data) {
        Bytes m;
        m.u8(format).u32(window).u32(atom).u32(31);
        for (uint8_t b : data) m.u8(b);
        return Run(HandleChangeProperty, m);
    };
    CHECK(change(WindowId, 8, 39, {'a', 'b', 'c'}) == kvlc::Success);
    const xs::PropertyNode* p = PropertyOf(w, 39);
    REQUIRE(p);
    CHECK((p->format == 8 && p->length == 3 && p->type == 31));
    CHECK(std::memcmp(p->data, "abc", 3) == 0);
    // Format 16 with 7 bytes: 3 elements; the node keeps its place.
    CHECK(change(WindowId, 16, 39, {1, 0, 2, 0, 3, 0, 4}) == kvlc::Success);
    // The length counts elements of the given format, so 7 / 2 gives 3 and the odd byte is
    // dropped. The same address shows that the value was replaced inside the node, which is also
    // why p may still be read here.
    CHECK(PropertyOf(w, 39) == p);
    CHECK((p->format == 16 && p->length == 3));
    CHECK(change(WindowId, 7, 39, {1}) == kvlc::BadValue);
    CHECK(change(Unknown, 8, 39, {1}) == kvlc::BadWindow);
    // 13 bytes: delete.
    CHECK(change(WindowId, 8, 39, {}) == kvlc::Success);
    CHECK(PropertyOf(w, 39) == nullptr);

    // On the root, atom 138 switches the global drag flag instead of leaving a property. Sending 0
    // next checks the way back and also leaves the flag clear for later tests.
    CHECK(change(RootId, 32, 138, {1, 0, 0, 0}) == kvlc::Success);
    CHECK(WindowManagerDragging);
    CHECK(PropertyOf(s.root(), 138) == nullptr);
    CHECK(change(RootId, 32, 138, {0, 0, 0, 0}) == kvlc::Success);
    CHECK_FALSE(WindowManagerDragging);
    // On another window it is a property like any other.
    CHECK(change(WindowId, 32, 138, {1, 0, 0, 0}) == kvlc::Success);
    CHECK(PropertyOf(w, 138) != nullptr);
}

TEST_CASE("Reparenting, input-only windows, freed resources and the virtual root's repaint") {
    DisplaySession s(64, 64);
    MakeWindow(WindowId, RootId, 0, 0, 20, 20);
    Bytes inputOnly;
    // This message has no fields for a border or a visual. The border is therefore 0, and the
    // visual is expected to match the root's.
    inputOnly.u32(0x00200004).u32(WindowId).u16(2).u16(3).u16(5).u16(6);
    CHECK(Run(HandleCreateInputOnlyWindow, inputOnly) == kvlc::Success);
    xs::WindowRecord* io = WindowOf(0x00200004);
    REQUIRE(io);
    CHECK(io->drawable.type == xs::DrawableInputOnly);
    CHECK(io->borderWidth == 0);
    CHECK(xs::WindowVisualId(io) == xs::WindowVisualId(s.root()));
    // Input-only windows are windows for the window messages.
    Bytes map;
    map.u32(0x00200004);
    CHECK(Run(HandleMapWindow, map) == kvlc::Success);

    Bytes reparent;
    reparent.u32(0x00200004).u32(RootId).u16(30).u16(31);
    CHECK(Run(HandleReparentWindow, reparent) == kvlc::Success);
    CHECK(io->parent == s.root());
    // The new position is relative to the new parent. The root starts at 0, so the screen position
    // equals the 30 that was sent.
    CHECK(io->drawable.x == 30);
    Bytes toPixmap;
    MakePixmap(PixmapId, 4, 4, 24);
    toPixmap.u32(0x00200004).u32(PixmapId).u16(0).u16(0);
    // The pixmap id exists, but a parent has to be a window, so the typed lookup fails.
    CHECK(Run(HandleReparentWindow, toPixmap) == kvlc::BadWindow);

    Bytes free;
    free.u32(PixmapId);
    CHECK(Run(HandleFreeResource, free) == kvlc::Success);
    void* value = nullptr;
    CHECK(xs::FindResourceByType(&value, PixmapId, xs::ResourceTypePixmap, nullptr) != kvlc::Success);
    CHECK(Run(HandleFreeResource, free) == kvlc::Success);  // unknown: still 0

    // Earlier steps have damaged the screen already. Clearing that first makes the single box
    // below the work of the hide message alone, which is sent without a body.
    s.ClearDamage();
    CHECK(HandleHideVirtualRoot(nullptr, 0) == kvlc::Success);
    const std::vector<xs::Box> damage = s.PendingDamage();
    REQUIRE(damage.size() == 1);
    CHECK((damage[0].x2 == 64 && damage[0].y2 == 64));
}

TEST_CASE("Window messages before the root exists") {
    // The last argument keeps the fixture from creating the root. Both messages then answer
    // BadMatch and not BadWindow, although neither id names a window.
    DisplaySession s(32, 32, false);
    Bytes reparent;
    reparent.u32(WindowId).u32(RootId).u16(0).u16(0);
    CHECK(Run(HandleReparentWindow, reparent) == kvlc::BadMatch);
    Bytes inputOnly;
    inputOnly.u32(WindowId).u32(RootId).u16(0).u16(0).u16(1).u16(1);
    CHECK(Run(HandleCreateInputOnlyWindow, inputOnly) == kvlc::BadMatch);
}

TEST_CASE("Print data classes") {
    // The expected values show the classes: 1 for empty or printable data, 2 for PostScript, 3 for
    // PostScript whose header goes on with EPSF after any white space including a line break, 4
    // for GIF data with binary content, 0 for other binary data. A binary byte does not count when
    // it is the last one or lies past the first 512. Data with embedded zero bytes is built with
    // an explicit length, as a plain literal would end at the first zero.
    struct Case {
        std::string data;
        int klass;
    } cases[] = {
        {"", 1},
        {"%", 1},
        {"plain text\r\n\tmore", 1},
        {"text with its last byte binary\x01", 1},
        {"%!PS-Adobe-3.0 EPSF-3.0\n", 3},
        {"%!PS-Adobe-3.0   \n EPSF", 3},
        {"%!PS-Adobe-3.0 EPS", 2},
        {"%!PS-Adobe-3.0", 2},
        {"%!PS-Adobe-3.0 Resource", 2},
        {std::string("GIF89a\x01\x02\x03xy", 11), 4},
        {std::string("GIF87a\x00\x10\x00", 9), 4},
        {"GIF89a only printable text", 1},
        {std::string("GIF8\x01a", 6), 0},
        {std::string("GIF\x01z", 5), 0},
        {std::string("\x89PNG\r\n", 6), 0},
        {std::string(600, 'a') + "\x01", 1},  // past the 512 bytes examined
        {std::string(300, 'a') + std::string("\x01") + "b", 0},
    };
    for (const Case& c : cases) {
        INFO('"' << c.data.substr(0, 30) << "\" (" << c.data.size() << " bytes)");
        // A buffer of exactly the data's size, so that a read past it is caught.
        std::vector<uint8_t> bytes(c.data.begin(), c.data.end());
        // Empty input is passed as a null pointer with length 0, so the classifier must check the
        // length before it reads anything.
        CHECK(ClassifyPrintData(bytes.empty() ? nullptr : bytes.data(), uint32_t(bytes.size())) == c.klass);
    }
}

namespace {
// The list is at namespace scope because the recording function takes just the id and has nowhere
// else to put it. It outlives a test, so the test clears it before use.
std::vector<uint32_t> DevicesDestroyed;
void RecordDevice(uint32_t id) { DevicesDestroyed.push_back(id); }
}  // namespace

TEST_CASE("Freeing a redirected device's resource destroys the device") {
    DisplaySession s(16, 16);
    DeviceReleaseHooks hooks;
    hooks.destroyDevice = RecordDevice;
    SetDeviceReleaseHooks(hooks);
    DevicesDestroyed.clear();
    // AddDeviceResource depends on this resource type having been registered, so the test stops
    // here if it is still 0.
    REQUIRE(DeviceResourceType != 0);
    REQUIRE(AddDeviceResource(0x00200050));
    Bytes free;
    free.u32(0x00200050);
    CHECK(Run(HandleFreeResource, free) == kvlc::Success);
    CHECK(DevicesDestroyed == std::vector<uint32_t>{0x00200050});
    // The manager's own release frees the resource without destroying the device again.
    REQUIRE(AddDeviceResource(0x00200051));
    RemoveDeviceResource(0x00200051);
    void* value = nullptr;
    CHECK(xs::FindResourceByType(&value, 0x00200051, DeviceResourceType, nullptr) != kvlc::Success);
    // The list still holds just the first device, so the second release did not reach the hook.
    CHECK(DevicesDestroyed == std::vector<uint32_t>{0x00200050});
    // The hooks outlive the session. Default ones are put back so that later tests do not call the
    // recorder.
    SetDeviceReleaseHooks(DeviceReleaseHooks());
}

namespace {
// A clock in milliseconds that the test moves by hand, which makes the rates in the trace exact
// and independent of the machine's speed.
uint32_t FakeNow = 0;
uint32_t FakeTick() { return FakeNow; }
std::vector<std::string> TraceLines;
void RecordTrace(const char* line) { TraceLines.push_back(line); }

// An image packet's header: drawable, GC, x, y, width, height, depth.
std::vector<uint8_t> ImageHeader(uint32_t drawable, int w, int h, int depth) {
    Bytes m;
    m.u32(drawable).u32(GcId).u16(0).u16(0).u16(w).u16(h).u8(depth).u8(0);
    return m.bytes;
}
}  // namespace

TEST_CASE("The latency probe finds the red marker at row 10, column 10 of images large enough") {
    DisplaySession s(64, 64);
    s.CreateGC(GcId, 0);
    MeasureLatency = 1;
    // The marker covers columns 10 to 14 of row 10, so the smallest image that can hold it is 15 x
    // 11. The other sizes miss that by one row or one column. In the 14 x 11 image, column 14 of
    // row 10 would start at byte (10 * 14 + 14) * 4 = 616, exactly the size of the buffer.
    struct Case {
        const char* name;
        int w, h;
        bool marker, found;
    } cases[] = {
        {"15 x 11 with the marker", 15, 11, true, true},
        {"15 x 10: no row 10", 15, 10, true, false},
        {"14 x 11: no five columns", 14, 11, true, false},
        {"15 x 11 without the marker", 15, 11, false, false},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        LatencyProbe = LatencyProbeRecord();
        LatencyProbe.armed = true;
        // A buffer of exactly the image's size, so that a read past it is caught.
        std::vector<uint8_t> pixels(size_t(c.w * c.h * 4), 0x80);
        // The marker is written as far as the image reaches: not at all without a row 10, and in
        // four columns when the width is 14.
        if (c.marker && c.h > 10)
            for (int x = 10; x < std::min(c.w, 15); ++x) {
                uint8_t* p = &pixels[size_t((10 * c.w + x) * 4)];
                // Blue 5, green 10, red 200: the marker is recognised although it is not pure red.
                p[0] = 5, p[1] = 10, p[2] = 200;
            }
        const std::vector<uint8_t> header = ImageHeader(RootId, c.w, c.h, 24);
        CHECK(PutDecodedImage(header.data(), uint32_t(header.size()), pixels.data()) == kvlc::Success);
        CHECK(LatencyProbe.found == c.found);
        // A find disarms the probe. Without one it stays armed for the next image and counts a
        // miss, even when the image was too small to look at.
        CHECK(LatencyProbe.armed == !c.found);
        CHECK(LatencyProbe.missed == (c.found ? 0 : 1));
    }
    // An image of a byte a pixel is never read as 4-byte pixels.
    LatencyProbe = LatencyProbeRecord();
    LatencyProbe.armed = true;
    MakePixmap(PixmapId, 16, 16, 8);
    // 16 x 11 passes the size limits, so the depth alone has to stop the probe. The buffer has 176
    // bytes, while column 10 of row 10 read as 4-byte pixels would start at (10 * 16 + 10) * 4 =
    // 680.
    std::vector<uint8_t> bytes(16 * 11, 0);
    const std::vector<uint8_t> header = ImageHeader(PixmapId, 16, 11, 8);
    CHECK(PutDecodedImage(header.data(), uint32_t(header.size()), bytes.data()) == kvlc::Success);
    CHECK_FALSE(LatencyProbe.found);
    // Both are globals, so they are reset for the tests that follow.
    MeasureLatency = 0;
    LatencyProbe = LatencyProbeRecord();
}

TEST_CASE("The frame-rate trace counts frames of one stream a second at a time") {
    DisplaySession s(64, 64);
    s.CreateGC(GcId, 0);
    MakeWindow(WindowId, RootId, 0, 0, 8, 8);
    MeasurePutImageFPS = 1;
    ImageTraceHooks hooks;
    hooks.tickMs = FakeTick;
    hooks.debugOutput = RecordTrace;
    SetImageTraceHooks(hooks);
    TraceLines.clear();
    std::vector<uint8_t> pixels(4 * 4 * 4, 0);
    // Moves the clock before drawing, so that the image is counted as arriving at exactly that
    // time.
    auto put = [&](uint32_t drawable, uint32_t at) {
        FakeNow = at;
        const std::vector<uint8_t> header = ImageHeader(drawable, 4, 4, 24);
        REQUIRE(PutDecodedImage(header.data(), uint32_t(header.size()), pixels.data()) == kvlc::Success);
    };
    put(RootId, 10000);  // a new stream: not counted
    // The frame at 10100 is the first counted and starts the interval. By 11000 ten frames have
    // come but just 900 ms have passed, so nothing is printed yet.
    for (uint32_t t = 10100; t <= 11000; t += 100) put(RootId, t);
    CHECK(TraceLines.empty());
    put(RootId, 12000);
    REQUIRE(TraceLines.size() == 1);
    // 12000 - 10100 = 1900 ms, and 10 / 1.9 = 5.263. The frame that triggers the line is not among
    // the ten; it opens the next interval.
    CHECK(TraceLines[0] == "10 frames in 1.900 seconds = 5.263 FPS; total frames: 10 (0.833 FPS)\n");
    put(RootId, 12500);
    put(RootId, 13100);
    REQUIRE(TraceLines.size() == 2);
    // The interval began at 12000, so it holds the frames at 12000 and 12500: 2 / 1.1 = 1.818. The
    // total goes on from 10 to 12.
    CHECK(TraceLines[1] == "2 frames in 1.100 seconds = 1.818 FPS; total frames: 12 (12.000 FPS)\n");
    // Another drawable starts a new stream.
    put(WindowId, 13200);
    put(WindowId, 15000);
    put(WindowId, 16100);
    REQUIRE(TraceLines.size() == 3);
    // The frame at 13200 only switches the stream and the one at 15000 starts the interval, so one
    // frame is counted in 16100 - 15000 = 1100 ms and the total restarts at 1.
    CHECK(TraceLines[2] == "1 frames in 1.100 seconds = 0.909 FPS; total frames: 1 (0.062 FPS)\n");
    MeasurePutImageFPS = 0;
    SetImageTraceHooks(ImageTraceHooks());
}

TEST_CASE("A video frame that fails to decode ends the stream: 18, then no decoder") {
    DisplaySession s(96, 64);
    MakeWindow(WindowId, RootId, 8, 8, 64, 48);
    Bytes map;
    map.u32(WindowId);
    REQUIRE(Run(HandleMapWindow, map) == kvlc::Success);
    VideoSetStringSetting(1, "nohw");
    // The capabilities are global. They are saved here, narrowed to software H.264 decoding for
    // this stream, and restored at the end together with the string setting.
    const uint32_t capabilities = VideoCapabilities;
    VideoCapabilities = VIDEO_CAP_SOFTWARE_H264_DECODE;
    Bytes start;
    start.u32(WindowId).u8(VIDEO_CODEC_AUTO_H264).u8(0).u16(64).u16(48);
    REQUIRE(Run(HandleVideoStreamStart, start) == kvlc::Success);
    auto frame = [](const std::vector<uint8_t>& data) {
        Bytes m;
        m.u32(WindowId).u32(0);
        for (uint8_t b : data) m.u8(b);
        return Run(HandleVideoFrame, m);
    };
    // A slice without the parameter sets it needs does not decode.
    const std::vector<uint8_t> broken = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0xff, 0xff, 0xff, 0x12};
    CHECK(frame(broken) == 18);
    // The same data gets a different status the second time because the failed frame has already
    // removed the decoder.
    CHECK(frame(broken) == kvlc::BadDrawable);
    VideoCapabilities = capabilities;
    VideoSetStringSetting(1, "");
}

TEST_CASE("A pixmap's x and y in message 1 leave its pixels where they are") {
    DisplaySession s(64, 48);
    s.CreateGC(GcId, 0x0000ff);
    // The message places the pixmap at (30, 20). If drawing or reading added that offset, it would
    // fall wholly outside the 8 x 8 pixels, and the corners checked below would not hold the GC's
    // colour.
    MakePixmap(PixmapId, 8, 8, 24, 30, 20);
    // Drawn at (0, 0) to (7, 7) of its own pixels, and nothing past them.
    CHECK(Run(HandlePolyFillRectangle, Fill(PixmapId, 0, 0, 8, 8)) == kvlc::Success);
    Bytes segment;
    segment.u32(PixmapId).u32(GcId).u16(0).u16(0).u16(7).u16(7);
    CHECK(Run(HandlePolySegment, segment) == kvlc::Success);
    REQUIRE(Run(HandleGetImage, GetImage(PixmapId, 0, 0, 8, 8)) == kvlc::kMorvoReplyWaits);
    const std::vector<uint32_t> pixels = DecodeReply(Reply(), 8, 8);
    REQUIRE(pixels.size() == 64);
    CHECK(pixels.front() == 0x0000ff);
    CHECK(pixels.back() == 0x0000ff);
}

TEST_CASE("A thin segment from far outside the root is clipped to the pixels of its own line") {
    DisplaySession s(64, 48);
    s.CreateGC(GcId, 0x00ff00);
    Bytes segment;
    // The ends are 64000 apart, more than a signed 16-bit value can hold, so the clipping
    // arithmetic needs a wider type. The line runs through (0, 0) at 45 degrees, which puts pixel
    // (i, i) on it in every row.
    segment.u32(RootId).u32(GcId).u16(uint16_t(-32000)).u16(uint16_t(-32000)).u16(32000).u16(32000);
    REQUIRE(Run(HandlePolySegment, segment) == kvlc::Success);
    for (int i = 0; i < 48; ++i) {
        INFO("row " << i);
        CHECK(s.RootPixel(i, i) == 0x00ff00);
        // The pixel to the right must stay 0. A line restarted from a rounded clip point could
        // drift by one column, and the check above alone would miss extra pixels beside the line.
        if (i + 1 < 64) CHECK(s.RootPixel(i + 1, i) == 0);
    }
}
