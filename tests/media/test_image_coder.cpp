/*
 * Checks the image encoder and decoder against each other and against hand-worked byte strings.
 * Encode and Decode each wrap one ImageRecord: they fill it from a private copy of the input, run
 * the coder, copy the result out and release the record, so the tests compare plain byte vectors.
 * The cases cover round trips, exact coded bytes, decoder input built by hand or by the portable
 * pixel routines, refusal of malformed input, and the copying of decoded rows into pixmap rows.
 * The test that switches the global pixel routine table puts it back afterwards.
 */
#include <catch2/catch.hpp>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "media/ChunkDecoder.h"
#include "media/ImageCoder.h"
#include "media/PixelRoutineMembers.h"
#include "media/PixelRoutines.h"
#include "xserver/Screen.h"

#include "PixmapFormats.h"

using Bytes = std::vector<uint8_t>;

namespace {

struct Formats {
    Formats() { SetTestPixmapFormats(); }
};
// Its constructor installs the pixmap formats during static initialisation, ahead of the first
// test case; the object itself holds no data.
const Formats kFormats;

// Encodes like the GetImage reply: a copy of the pixels that the encoder may overwrite.
struct Encoded {
    Bytes coded;
    uint32_t flags;
};
// Takes the pixels by value because pixelsMayBeOverwritten lets the encoder destroy them. No width
// or height is set: the encoder gets just the byte length and the depth. The returned flags are
// those left in the record, which can be fewer than requested, for example ImagePalette alone
// after asking for ImagePalette | ImageZlib.
Encoded Encode(Bytes pixels, int32_t depth, uint32_t flags, int32_t order = PixelOrderRGBX) {
    ImageRecord r;
    r.depth = depth;
    r.pixelOrder = order;
    r.flags = flags;
    r.pixels = pixels.data();
    r.pixelsLength = uint32_t(pixels.size());
    r.pixelsMayBeOverwritten = 1;
    REQUIRE(ImageEncode(&r));
    Encoded e{Bytes(r.coded, r.coded + r.codedLength), r.flags};
    ImageRecordRelease(&r);
    return e;
}

// Decodes like the decompress thread; an empty result means failure.
Bytes Decode(Bytes coded, uint32_t w, uint32_t h, int32_t depth, uint32_t flags, int32_t order = PixelOrderBGRX,
             bool* ok = nullptr) {
    // Leaves pixels unset, so the decoder has to supply the output buffer; the bytes are copied
    // out before the release gives it up.
    ImageRecord r;
    r.width = w, r.height = h, r.depth = depth, r.flags = flags, r.pixelOrder = order;
    r.coded = coded.data();
    r.codedLength = uint32_t(coded.size());
    bool decoded = ImageDecode(&r);
    if (ok) *ok = decoded;
    Bytes out;
    if (decoded) out.assign(r.pixels, r.pixels + r.pixelsLength);
    ImageRecordRelease(&r);
    return out;
}

// Builds n pixels holding exactly the requested number of distinct values, provided n is at least
// colours. The values are drawn first, then used once each in order, and the remaining pixels pick
// among them at random.
Bytes RandomPalettePixels(uint32_t n, uint32_t colours, int bytes, std::mt19937& rng, bool zeroFiller) {
    std::vector<uint32_t> palette;
    std::set<uint32_t> seen;
    // Duplicates are redrawn, so colours must not exceed the number of values that fit: with one
    // byte per pixel a request for 257 would loop forever.
    while (palette.size() < colours) {
        uint32_t v = rng();
        if (bytes == 1) v &= 0xFF;
        if (bytes == 2) v &= 0xFFFF;
        // Masking comes before the duplicate test, as two draws that differ in the cleared byte
        // alone would be one colour. On a little-endian machine that byte is the fourth in memory,
        // the filler of an R, G, B, X pixel.
        if (zeroFiller) v &= 0x00FFFFFF;
        if (seen.insert(v).second) palette.push_back(v);
    }
    Bytes px(size_t(n) * bytes);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t v = palette[i < colours ? i : rng() % colours];
        std::memcpy(&px[size_t(i) * bytes], &v, bytes);
    }
    return px;
}

}  // namespace

// The palette sizes sit on both sides of the index widths: 2 colours take 1 bit, 3 and 4 take 2, 5
// to 16 take 4, and 17 to 256 take 8.
TEST_CASE("palette and zlib codings round-trip for every depth and palette size") {
    std::mt19937 rng(7);
    struct DepthCase {
        int32_t depth;
        int bytes;
        std::vector<uint32_t> colours;
    } cases[] = {{8, 1, {1, 2, 3, 4, 5, 16, 17, 200}},
                 {16, 2, {1, 2, 3, 4, 5, 16, 17, 256, 257}},
                 {24, 4, {1, 2, 3, 4, 5, 16, 17, 256, 257}},
                 {32, 4, {1, 2, 3, 4, 5, 16, 17, 256, 257}}};
    for (auto& c : cases) {
        for (uint32_t colours : c.colours) {
            // 1001 and 4097 leave one pixel over after whole groups of 8, so the last index byte
            // is partly filled for the 1-, 2- and 4-bit widths.
            for (uint32_t n : {64u, 1001u, 4097u}) {
                if (n < colours) continue;
                INFO("depth " << c.depth << " colours " << colours << " pixels " << n);
                // Depth 24 needs a zero filler byte, since the coding carries three bytes a pixel
                // and the decoder writes 0 for the fourth; other filler would not survive the
                // trip.
                Bytes px = RandomPalettePixels(n, colours, c.bytes, rng, c.depth == 24);
                Encoded e = Encode(px, c.depth, ImagePalette | ImageZlib);
                const bool paletteExpected = colours <= (c.depth == 8 ? 16u : 256u);
                CHECK(bool(e.flags & ImagePalette) == paletteExpected);
                // Readable just when no zlib layer covers the palette data. The count is a single
                // byte, so 256 colours appear as uint8_t(256) = 0.
                if (e.flags == ImagePalette) CHECK(e.coded[0] == uint8_t(colours));
                // Decode into 4-byte B, G, R, X pixels for depth 24; the raw pixels otherwise.
                Bytes back = Decode(e.coded, n, 1, c.depth, e.flags, PixelOrderRGBX);
                CHECK(back == px);
            }
        }
    }
}

TEST_CASE("encoder results the GetImage reply relies on") {
    SECTION("one colour at depth 24: count 1 and the colour, palette only") {
        Bytes px;
        for (int i = 0; i < 400; ++i) px.insert(px.end(), {0x10, 0x20, 0x30, 0x00});
        Encoded e = Encode(px, 24, ImagePalette | ImageZlib);
        CHECK(e.flags == ImagePalette);
        CHECK(e.coded == Bytes{1, 0x10, 0x20, 0x30});
        Bytes back = Decode(e.coded, 20, 20, 24, ImagePalette, PixelOrderBGRX);
        REQUIRE(back.size() == 1600);
        for (size_t i = 0; i < 1600; i += 4)
            CHECK(Bytes(back.begin() + i, back.begin() + i + 4) == Bytes{0x30, 0x20, 0x10, 0});
    }
    SECTION("two colours, ten pixels: two index bytes, pixels 8 and 9 in the second") {
        Bytes px = {5, 9, 9, 5, 5, 5, 5, 5, 9, 5};
        Encoded e = Encode(px, 8, ImagePalette);
        REQUIRE(e.flags == ImagePalette);
        REQUIRE(e.coded.size() == 5);
        CHECK(e.coded[0] == 2);
        CHECK((e.coded[1] == 5 && e.coded[2] == 9));
        // Entries follow first appearance, so 5 is index 0 and 9 is index 1. Indices
        // 0,1,1,0,0,0,0,0 fill the byte from its lowest bit, giving 2 + 4 = 0x06; the last two, 1
        // and 0, give 0x01.
        CHECK(e.coded[3] == 0x06);
        CHECK(e.coded[4] == 0x01);
        CHECK(Decode(e.coded, 10, 1, 8, ImagePalette) == px);
    }
    SECTION("256 colours: count byte 0 and 8-bit indices") {
        Bytes px(2 * 1024);
        for (int i = 0; i < 1024; ++i) {
            uint16_t v = uint16_t((i % 256) * 257);
            std::memcpy(&px[2 * i], &v, 2);
        }
        Encoded e = Encode(px, 16, ImagePalette);
        REQUIRE(e.flags == ImagePalette);
        CHECK(e.coded[0] == 0);
        CHECK(e.coded.size() == 1 + 512 + 1024);
        CHECK(Decode(e.coded, 1024, 1, 16, ImagePalette) == px);
    }
    SECTION("an odd pixel count with 4-bit indices ends in a low nibble") {
        for (int32_t depth : {8, 16, 24, 32}) {
            int bytes = depth == 8 ? 1 : depth == 16 ? 2 : 4;
            std::mt19937 rng{uint32_t(depth)};
            Bytes px = RandomPalettePixels(33, 6, bytes, rng, depth == 24);
            Encoded e = Encode(px, depth, ImagePalette);
            REQUIRE(e.flags == ImagePalette);
            // Six colours take 4-bit indices, so 33 pixels need 17 bytes. Depth 24 entries drop
            // the filler: the header is 1 + 18 = 19 bytes there, against 1 + 24 = 25 at depth 32.
            size_t header = 1 + 6 * size_t(depth == 24 ? 3 : bytes);
            REQUIRE(e.coded.size() == header + 17);
            CHECK((e.coded.back() & 0xF0) == 0);
            for (int32_t order : {2, 3, 4, 5}) {
                INFO("depth " << depth << " order " << order);
                Bytes back = Decode(e.coded, 33, 1, depth, ImagePalette, order);
                if (depth != 24) {
                    CHECK(back == px);
                } else {
                    Bytes rgb(33 * 3), want(33 * 4);
                    pixel_portable::PixelsToRgb24Order2(rgb.data(), px.data(), 33);
                    pixel_portable::Rgb24ToPixels(order, want.data(), rgb.data(), 33);
                    CHECK(back == want);
                }
            }
        }
    }
    SECTION("small images go raw, with depth 24 packed to R, G, B") {
        Bytes px = {0x11, 0x22, 0x33, 0x00, 0x44, 0x55, 0x66, 0x00};
        Encoded e = Encode(px, 24, 0);
        CHECK(e.flags == 0);
        CHECK(e.coded == Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
        // Without permission to overwrite, the packing goes to scratch room.
        ImageRecord r;
        // pixelsMayBeOverwritten is not set here, so the caller lends scratch room for the packed
        // form: two pixels of three bytes make 6.
        r.depth = 24, r.pixelOrder = PixelOrderRGBX, r.pixels = px.data(), r.pixelsLength = 8;
        uint8_t scratch[6];
        r.scratch = scratch;
        ImageEncode(&r);
        CHECK(Bytes(r.coded, r.coded + r.codedLength) == Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
        // Packing in place would have moved 0x44 into byte 3 and 0x55 into byte 4, so these two
        // bytes show that the source was left alone.
        CHECK(px[3] == 0x00);
        CHECK(px[4] == 0x44);
        ImageRecordRelease(&r);
    }
    SECTION("many colours at depth 8: no palette, zlib when smaller") {
        Bytes px(2000);
        // Gives 50 values in runs of 40: too many for a depth 8 palette, but easy for zlib to
        // shrink.
        for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i / 40);
        Encoded e = Encode(px, 8, ImagePalette | ImageZlib);
        CHECK(e.flags == ImageZlib);
        CHECK(Decode(e.coded, 2000, 1, 8, e.flags) == px);
    }
}

TEST_CASE("decoding the plain codings") {
    SECTION("raw depth 24 into order 3") {
        CHECK(Decode({0x11, 0x22, 0x33}, 1, 1, 24, 0, PixelOrderBGRX) == Bytes{0x33, 0x22, 0x11, 0x00});
        CHECK(Decode({0x11, 0x22, 0x33}, 1, 1, 24, 0, PixelOrderBGR) == Bytes{0x33, 0x22, 0x11});
        CHECK(Decode({0x11, 0x22, 0x33}, 1, 1, 24, 0, PixelOrderRGB) == Bytes{0x11, 0x22, 0x33});
    }
    SECTION("planar YCoCg, with and without delta") {
        std::mt19937 rng(3);
        const uint32_t n = 37;
        Bytes rgb(n * 3);
        for (auto& b : rgb) b = uint8_t(rng());
        Bytes planes(3 * n), deltas(3 * n);
        pixel_portable::PixelsToYCoCgPlanar(PixelOrderRGB, rgb.data(), &planes[0], &planes[n], &planes[2 * n], n);
        pixel_portable::PixelsToYCoCgPlanarDelta(PixelOrderRGB, rgb.data(), &deltas[0], &deltas[n], &deltas[2 * n], n);
        for (int32_t order : {0, 1, 2, 3, 4, 5}) {
            Bytes want(n * size_t(PixelOrderBytes(order)));
            // The two 3-byte orders are built by hand because Rgb24ToPixels writes nothing for
            // them.
            if (order == 0)
                want = rgb;
            else if (order == 1)
                for (uint32_t i = 0; i < n; ++i)
                    want[3 * i] = rgb[3 * i + 2], want[3 * i + 1] = rgb[3 * i + 1], want[3 * i + 2] = rgb[3 * i];
            else
                pixel_portable::Rgb24ToPixels(order, want.data(), rgb.data(), n);
            CHECK(Decode(planes, n, 1, 24, ImageYCoCg, order) == want);
            CHECK(Decode(deltas, n, 1, 24, ImageYCoCg | ImageDelta, order) == want);
        }
        // One pixel: delta coding equals plain coding.
        Bytes one = {planes[0], planes[n], planes[2 * n]};
        CHECK(Decode(one, 1, 1, 24, ImageYCoCg | ImageDelta) == Decode(one, 1, 1, 24, ImageYCoCg));
    }
    SECTION("delta alone at depth 32 sums each byte with the decoded byte four places before") {
        // Sums wrap at 256: the ninth byte is 255 + 2 = 257, stored as 1. The 2 is already a
        // decoded value, so the sums must run forward.
        Bytes coded = {1, 2, 3, 4, 1, 1, 1, 1, 255, 0, 0, 1};
        CHECK(Decode(coded, 3, 1, 32, ImageDelta) == Bytes{1, 2, 3, 4, 2, 3, 4, 5, 1, 3, 4, 6});
    }
    SECTION("depth 1 palette fills the buffer; raw depth 1 rows") {
        // Nine one-bit pixels take two bytes a row, four for both rows. The byte after the count
        // picks the fill: 1 sets the bits, 0 clears them.
        CHECK(Decode({2, 1}, 9, 2, 1, ImagePalette) == Bytes(4, 0xFF));
        CHECK(Decode({2, 0}, 9, 2, 1, ImagePalette) == Bytes(4, 0x00));
        CHECK(Decode({0xA5, 0x01, 0x5A, 0x00}, 9, 2, 1, 0) == Bytes{0xA5, 0x01, 0x5A, 0x00});
    }
    SECTION("the zlib layer around raw data") {
        Bytes raw(3000);
        for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i % 7);
        _DynaBuf* z = ZlibCompress(raw.data(), 3000);
        REQUIRE(z);
        Bytes coded(z->data, z->data + z->length);
        free(z);
        CHECK(Decode(coded, 1000, 1, 24, ImageZlib, PixelOrderRGB) == raw);
        CHECK(Decode(coded, 750, 1, 32, ImageZlib) == raw);
    }
}

TEST_CASE("malformed image data is refused, never read or written beyond the buffers") {
    struct Case {
        const char* what;
        Bytes coded;
        uint32_t w, h;
        int32_t depth;
        uint32_t flags;
        int32_t order;
    } cases[] = {
        {"no data", {}, 4, 4, 8, 0, 3},
        {"raw data short", Bytes(15), 4, 4, 8, 0, 3},
        {"raw depth 24 short", Bytes(47), 4, 4, 24, 0, 3},
        {"palette indices short", {2, 1, 2, 0xFF}, 17, 1, 8, ImagePalette, 3},
        {"palette entries short", {5, 1, 2, 3}, 4, 1, 8, ImagePalette, 3},
        {"palette count 0 at depth 8", {0, 1, 2}, 2, 1, 8, ImagePalette, 3},
        {"palette count 17 at depth 8", Bytes(100, 17), 2, 1, 8, ImagePalette, 3},
        {"256 entries missing at depth 32", {0, 1, 2, 3, 4}, 2, 1, 32, ImagePalette, 3},
        {"depth 1 palette without entry", {2}, 8, 1, 1, ImagePalette, 3},
        {"planes short", Bytes(3 * 16 - 1), 4, 4, 24, ImageYCoCg, 3},
        {"planar YCoCg at depth 8", Bytes(48), 4, 4, 8, ImageYCoCg, 3},
        {"planar YCoCg at depth 32 in a 3-byte order", Bytes(48), 4, 4, 32, ImageYCoCg, 0},
        {"unknown depth", Bytes(64), 4, 4, 12, 0, 3},
        {"unknown pixel order", Bytes(48), 4, 4, 24, 0, 9},
        {"zero width", Bytes(4), 0, 4, 8, 0, 3},
        {"too large for the decoder", {1, 0, 0, 0}, 65535, 65535, 32, ImagePalette, 3},
        {"corrupt zlib layer", {0x78, 0x9C, 0xFF, 0xFF, 0x00}, 4, 4, 8, ImageZlib, 3},
        {"zlib layer inflating beyond the raw size", {}, 4, 4, 8, ImageZlib, 3},
        {"corrupt JPEG", {0xFF, 0xD8, 0xFF, 0x00}, 4, 4, 24, ImageJpeg, 3},
    };
    Bytes big(5000, 1);
    _DynaBuf* z = ZlibCompress(big.data(), 5000);
    REQUIRE(z);
    // Index 17 is the row for the inflating zlib layer, left empty above because its data is
    // compressed at run time: 5000 bytes against the 16 that 4 by 4 pixels at depth 8 need.
    // Inserting a row before it means changing this index.
    cases[17].coded.assign(z->data, z->data + z->length);
    free(z);
    for (auto& c : cases) {
        INFO(c.what);
        bool ok = true;
        Decode(c.coded, c.w, c.h, c.depth, c.flags, c.order, &ok);
        CHECK(!ok);
    }
    SECTION("a caller's pixel buffer that is too small stays untouched") {
        Bytes coded(64, 9), pixels(63, 0xEE);
        ImageRecord r;
        r.width = 4, r.height = 4, r.depth = 32, r.pixelOrder = 3;
        r.coded = coded.data(), r.codedLength = 64;
        // Four by four pixels at depth 32 need 64 bytes, one more than the buffer has. The size
        // must be checked before the first write, or the 0xEE pattern would be disturbed.
        r.pixels = pixels.data(), r.pixelsLength = 63;
        CHECK(!ImageDecode(&r));
        CHECK(r.pixels == pixels.data());
        CHECK(pixels == Bytes(63, 0xEE));
    }
    SECTION("a caller's pixel buffer of the right size is filled in place") {
        Bytes coded = {1, 0xAB, 0xCD, 0xEF};
        Bytes pixels(16);
        ImageRecord r;
        r.width = 2, r.height = 2, r.depth = 24, r.pixelOrder = 3, r.flags = ImagePalette;
        r.coded = coded.data(), r.codedLength = 4;
        r.pixels = pixels.data(), r.pixelsLength = 16;
        CHECK(ImageDecode(&r));
        // A null release callback shows that the record took no ownership, so the pixels remain
        // the caller's.
        CHECK(r.pixelsRelease == nullptr);
        CHECK(Bytes(pixels.begin(), pixels.begin() + 4) == Bytes{0xEF, 0xCD, 0xAB, 0});
    }
}

// Source rows end at their last used byte while the pixmap rows here are rounded up to four bytes,
// so the two sides advance at different strides. The 0xEE fill shows that padding bytes are
// skipped, not cleared.
TEST_CASE("decoded rows go into the X pixmap layout") {
    SECTION("depth 8, width 5: rows of 8 bytes, padding untouched") {
        Bytes src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, dst(16, 0xEE);
        ConvertImageRows(src.data(), dst.data(), 5, 2, 8);
        CHECK(dst == Bytes{1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE, 6, 7, 8, 9, 10, 0xEE, 0xEE, 0xEE});
    }
    SECTION("depth 16, width 3: rows of 6 bytes to 8") {
        Bytes src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, dst(16, 0xEE);
        ConvertImageRows(src.data(), dst.data(), 3, 2, 16);
        CHECK(dst == Bytes{1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE});
    }
    SECTION("depth 24 widens to B, G, R, 0 with every pixel routine member") {
        std::mt19937 rng(5);
        for (uint32_t w : {1u, 15u, 16u, 17u, 40u}) {
            Bytes src(size_t(w) * 3 * 2);
            for (auto& b : src) b = uint8_t(rng());
            for (uint32_t word : {0u, uint32_t(CPU_SSSE3)}) {
                // Calling an SSSE3 member on a processor without it would stop the test with an
                // illegal instruction.
                if (word && !__builtin_cpu_supports("ssse3")) continue;
                PixelRoutinesInstall(word);
                Bytes dst(size_t(w) * 4 * 2, 0xEE);
                ConvertImageRows(src.data(), dst.data(), w, 2, 24);
                for (uint32_t i = 0; i < 2 * w; ++i)
                    CHECK(Bytes(dst.begin() + 4 * i, dst.begin() + 4 * i + 4) ==
                          Bytes{src[3 * i + 2], src[3 * i + 1], src[3 * i], 0});
            }
        }
        // The routine table is global, so the baseline members go back in for the tests that
        // follow.
        PixelRoutinesInstall(0);
    }
    SECTION("depth 1 rows") {
        Bytes src = {0xAA, 0x01, 0x55, 0x00}, dst(8, 0xEE);
        ConvertImageRows(src.data(), dst.data(), 9, 2, 1);
        CHECK(dst == Bytes{0xAA, 0x01, 0xEE, 0xEE, 0x55, 0x00, 0xEE, 0xEE});
    }
}
