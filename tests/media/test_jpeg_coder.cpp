/*
 * Checks JPEG coding, above all its YCoCg variant, with plain libjpeg-turbo as an independent
 * witness. EncodeJpeg and DecodeJpeg run the media coder through an ImageRecord, while DecodePlain
 * and EncodePlain call the library directly with its colour conversion off, so the stored samples
 * can be seen before any transform. Expected pixels are then made from those samples with the
 * portable inverse transform. Stored fixtures, each a .jpg with matching .yog samples, pin the
 * format; the remaining cases cover how YCoCg is recognised, filler bytes, encoder options and
 * refusals.
 */
#include <catch2/catch.hpp>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "media/ImageCoder.h"
#include "media/JpegCoder.h"
#include "media/PixelRoutineMembers.h"
#include "media/PixelRoutines.h"

using Bytes = std::vector<uint8_t>;

namespace {

const std::string kData = std::string(KVLC_TEST_DATA) + "/data/";

Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The source picture of the fixtures: smooth gradients with a sharp edge, as R, G, B, X.
Bytes SourceImage(uint32_t w, uint32_t h) {
    Bytes px(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            // Wraps past 255 from column 22 on (40 + 220 = 260 becomes 4), so the 301-pixel-wide
            // picture has extra sharp edges that the 16-pixel fixtures lack.
            p[0] = uint8_t(40 + 10 * x);
            p[1] = uint8_t(200 - 8 * y);
            p[2] = x < w / 2 ? 60 : 180;
            // Zero matches the filler that YCoCg decoding writes, so source and decoded pixels can
            // be compared over all four bytes.
            p[3] = 0;
        }
    return px;
}

Bytes EncodeJpeg(const Bytes& pixels, uint32_t w, uint32_t h, int32_t order, uint32_t flags, int quality,
                 int subsampling, int32_t depth = 24) {
    Bytes copy = pixels;
    ImageRecord r;
    r.width = w, r.height = h, r.depth = depth, r.pixelOrder = order, r.flags = flags;
    r.jpegQuality = quality, r.jpegSubsampling = subsampling;
    r.pixels = copy.data(), r.pixelsLength = uint32_t(copy.size());
    REQUIRE(JpegEncode(&r));
    Bytes out(r.coded, r.coded + r.codedLength);
    ImageRecordRelease(&r);
    return out;
}

Bytes DecodeJpeg(const Bytes& jpeg, int32_t order, bool* ok = nullptr, uint32_t* w = nullptr, uint32_t* h = nullptr) {
    Bytes copy = jpeg;
    ImageRecord r;
    // Width, height and depth are left for the decoder to fill in from the JPEG data; the caller
    // can read the size back through w and h.
    r.flags = ImageJpeg;
    r.pixelOrder = order;
    r.coded = copy.data(), r.codedLength = uint32_t(copy.size());
    bool decoded = ImageDecode(&r);
    if (ok) *ok = decoded;
    Bytes out;
    if (decoded) {
        out.assign(r.pixels, r.pixels + r.pixelsLength);
        CHECK(r.depth == 24);
        if (w) *w = r.width;
        if (h) *h = r.height;
    }
    ImageRecordRelease(&r);
    return out;
}

// Plain libjpeg-turbo, with nothing of ours: the header facts and the samples as the library
// hands them out with its colour conversion switched off.
struct PlainDecode {
    int components = 0;
    int ids[4] = {};
    bool jfif = false, adobe = false;
    int hs = 0, vs = 0;
    uint32_t width = 0, height = 0;
    Bytes samples;
};

struct PlainError {
    // Has to stay the first member: libjpeg hands back a pointer to it, and the error handler
    // casts that to PlainError to reach the jump buffer.
    jpeg_error_mgr pub;
    jmp_buf jump;
};

PlainDecode DecodePlain(const Bytes& jpeg) {
    PlainDecode d;
    jpeg_decompress_struct c;
    PlainError err;
    c.err = jpeg_std_error(&err.pub);
    // The library's error_exit must not return, and its default ends the process. Jumping to the
    // setjmp point lets the decoder be destroyed and the test fail normally.
    err.pub.error_exit = [](j_common_ptr ci) { longjmp(reinterpret_cast<PlainError*>(ci->err)->jump, 1); };
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&c);
        FAIL("libjpeg-turbo refused the image");
        return d;
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, jpeg.data(), jpeg.size());
    jpeg_read_header(&c, TRUE);
    d.components = c.num_components;
    for (int i = 0; i < c.num_components && i < 4; ++i) d.ids[i] = c.comp_info[i].component_id;
    d.jfif = c.saw_JFIF_marker, d.adobe = c.saw_Adobe_marker;
    d.hs = c.comp_info[0].h_samp_factor, d.vs = c.comp_info[0].v_samp_factor;
    // Set after the header is read, which stores its own guess, and before decompression starts.
    // Naming the same space for input and output makes the library skip colour conversion, so y, o
    // and g come out as stored, though subsampled components are still enlarged to full size.
    c.jpeg_color_space = c.num_components == 3 ? JCS_RGB : c.jpeg_color_space;
    c.out_color_space = c.num_components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_start_decompress(&c);
    d.width = c.output_width, d.height = c.output_height;
    d.samples.resize(size_t(d.width) * d.height * size_t(c.output_components));
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = &d.samples[size_t(c.output_scanline) * d.width * size_t(c.output_components)];
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return d;
}

// A three-component JPEG written by plain libjpeg-turbo from the given samples, with chosen
// component identifiers and markers.
Bytes EncodePlain(const Bytes& samples, uint32_t w, uint32_t h, const int ids[3], bool jfif) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // With a null buffer jpeg_mem_dest allocates one and grows it as needed; the pointer and size
    // are final once jpeg_finish_compress returns, and the buffer is then ours to free.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = w, c.image_height = h, c.input_components = 3, c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, JCS_RGB);
    // These overrides must follow jpeg_set_colorspace, which for JCS_RGB chooses its own component
    // identifiers and asks for an Adobe marker. The samples are stored unconverted, so the
    // identifiers and the JFIF marker are what a decoder has to judge the colour space by.
    c.write_JFIF_header = jfif;
    c.write_Adobe_marker = FALSE;
    for (int i = 0; i < 3; ++i) c.comp_info[i].component_id = ids[i];
    jpeg_set_quality(&c, 95, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < h) {
        JSAMPROW row = const_cast<JSAMPROW>(&samples[size_t(c.next_scanline) * w * 3]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes b(out, out + size);
    free(out);
    return b;
}

// The (y, o, g) samples of the source pixels by the forward transform.
Bytes ForwardSamples(const Bytes& px, uint32_t n) {
    // Converts one pixel per call so that the three outputs land next to each other, matching the
    // interleaved rows of DecodePlain rather than separate planes.
    Bytes s(size_t(n) * 3);
    for (uint32_t i = 0; i < n; ++i)
        pixel_portable::JpegPixelsToYCoCg(PixelOrderRGBX, &px[size_t(i) * 4], &s[3 * i], &s[3 * i + 1], &s[3 * i + 2],
                                          1);
    return s;
}

int MaxDifference(const Bytes& a, const Bytes& b) {
    REQUIRE(a.size() == b.size());
    int m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
    return m;
}

struct Fixture {
    const char* name;
    int subsampling;
    int hs, vs;
};
const Fixture kFixtures[] = {{"ycocg_420_16x16", 2, 2, 2}, {"ycocg_444_16x16", 0, 1, 1}};

}  // namespace

// Writes the YCoCg fixtures and their expected samples (run by hand: test_jpeg_coder "[.generate]").
TEST_CASE("generate the YCoCg JPEG fixtures", "[.generate]") {
    // The leading dot in the tag hides this case from a normal run. Both files are rewritten
    // together because the fixture test compares the decoded .jpg with the .yog exactly; a change
    // to one alone can break it.
    Bytes src = SourceImage(16, 16);
    for (const Fixture& f : kFixtures) {
        Bytes jpeg = EncodeJpeg(src, 16, 16, PixelOrderRGBX, ImageJpegYCoCg, 90, f.subsampling);
        WriteFile(kData + f.name + ".jpg", jpeg);
        WriteFile(kData + f.name + ".yog", DecodePlain(jpeg).samples);
    }
}

TEST_CASE("YCoCg JPEG fixtures made by our encoder decode with plain libjpeg-turbo") {
    Bytes src = SourceImage(16, 16);
    for (const Fixture& f : kFixtures) {
        INFO(f.name);
        Bytes jpeg = ReadFile(kData + f.name + ".jpg");
        Bytes expected = ReadFile(kData + f.name + ".yog");
        REQUIRE(!jpeg.empty());
        PlainDecode d = DecodePlain(jpeg);
        CHECK(d.components == 3);
        // ASCII codes of y, o and g, the identifiers by which the decoder tells YCoCg from YCbCr.
        CHECK((d.ids[0] == 121 && d.ids[1] == 111 && d.ids[2] == 103));
        CHECK((!d.jfif && !d.adobe));
        CHECK((d.hs == f.hs && d.vs == f.vs));
        CHECK((d.width == 16 && d.height == 16));
        CHECK(d.samples == expected);
        // The samples are those of the forward transform, up to the loss of the coding.
        CHECK(MaxDifference(d.samples, ForwardSamples(src, 256)) <= (f.subsampling ? 24 : 6));

        // Our decoder gives the plain library's samples converted by the inverse transform.
        for (int32_t order = 0; order < 6; ++order) {
            INFO("order " << order);
            uint32_t w = 0, h = 0;
            Bytes px = DecodeJpeg(jpeg, order, nullptr, &w, &h);
            CHECK((w == 16 && h == 16));
            Bytes want(256 * size_t(PixelOrderBytes(order)));
            for (uint32_t i = 0; i < 256; ++i)
                pixel_portable::JpegYCoCgToPixels(order, &want[i * size_t(PixelOrderBytes(order))], &expected[3 * i],
                                                  &expected[3 * i + 1], &expected[3 * i + 2], 1);
            // Exact equality is possible because both sides start from the same library samples;
            // the loss happened before that point.
            CHECK(px == want);
        }
        // Close to the source picture.
        Bytes px = DecodeJpeg(jpeg, PixelOrderRGBX);
        CHECK(MaxDifference(px, src) <= (f.subsampling ? 30 : 8));
    }
}

TEST_CASE("YCoCg JPEG decoding converts the library's rows with the processor's members") {
    // Odd sizes and every sampling: partial row groups, edges and tails of the wide members.
    PixelRoutinesInstall(GetCpuFeatures());
    // 301 is 18 blocks of 16 plus 13, and 37 is two rows of 16 plus 5, so the last column and row
    // of blocks are partial.
    const uint32_t w = 301, h = 37;
    Bytes src = SourceImage(w, h);
    for (int subsampling : {0, 1, 2, 4}) {
        INFO("subsampling " << subsampling);
        Bytes jpeg = EncodeJpeg(src, w, h, PixelOrderRGBX, ImageJpegYCoCg, 85, subsampling);
        const Bytes samples = DecodePlain(jpeg).samples;
        for (int32_t order = 0; order < 6; ++order) {
            INFO("order " << order);
            const size_t bpp = size_t(PixelOrderBytes(order));
            Bytes want(size_t(w) * h * bpp);
            for (size_t i = 0; i < size_t(w) * h; ++i)
                pixel_portable::JpegYCoCgToPixels(order, &want[i * bpp], &samples[3 * i], &samples[3 * i + 1],
                                                  &samples[3 * i + 2], 1);
            CHECK(DecodeJpeg(jpeg, order) == want);
        }
    }
}

TEST_CASE("YCoCg is recognised by its identifiers alone") {
    const uint32_t w = 16, h = 16;
    Bytes samples(w * h * 3);
    // A flat picture: each component is constant, so compression changes it little and a bound of
    // 2 is enough.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i % 3 == 0 ? 150 : (i % 3 == 1 ? 100 : 160));
    const int ycocg[3] = {121, 111, 103}, reversed[3] = {103, 111, 121};
    auto firstPixel = [&](const Bytes& jpeg) {
        Bytes px = DecodeJpeg(jpeg, PixelOrderRGB);
        REQUIRE(px.size() == w * h * 3);
        return Bytes(px.begin(), px.begin() + 3);
    };
    // y 150, o 100, g 160 as YCoCg: R = 90, G = 146, B = 182.
    Bytes asYCoCg = firstPixel(EncodePlain(samples, w, h, ycocg, false));
    // Worked through: 150 - (160 - 128) = 118 is the base, the o offset 100 - 128 = -28 gives R =
    // 118 - 28 = 90 and G = 118 + 28 = 146, and B = 150 + 32 = 182.
    CHECK(MaxDifference(asYCoCg, Bytes{90, 146, 182}) <= 2);
    // With a JFIF marker, or with the identifiers reversed, the same samples are YCbCr.
    Bytes jfif = firstPixel(EncodePlain(samples, w, h, ycocg, true));
    Bytes rev = firstPixel(EncodePlain(samples, w, h, reversed, false));
    // Read as YCbCr, R is about 150 + 1.402 * (160 - 128) = 195 instead of 90, well beyond the
    // threshold.
    CHECK(MaxDifference(jfif, asYCoCg) > 20);
    CHECK(MaxDifference(rev, asYCoCg) > 20);
    CHECK(MaxDifference(jfif, rev) <= 2);
}

TEST_CASE("JPEG decoding fills the filler byte as the colour space says") {
    Bytes src = SourceImage(16, 16);
    SECTION("YCoCg into order 3: fourth byte 0") {
        Bytes px = DecodeJpeg(EncodeJpeg(src, 16, 16, PixelOrderRGBX, ImageJpegYCoCg, 80, 2), PixelOrderBGRX);
        REQUIRE(px.size() == 1024);
        for (size_t i = 3; i < px.size(); i += 4) CHECK(px[i] == 0);
    }
    SECTION("grey into order 2: (v, v, v, 255)") {
        Bytes grey(256);
        for (size_t i = 0; i < 256; ++i) grey[i] = uint8_t(i);
        Bytes px = DecodeJpeg(EncodeJpeg(grey, 16, 16, 0, 0, 95, 0, 8), PixelOrderRGBX);
        REQUIRE(px.size() == 1024);
        for (size_t i = 0; i < 256; ++i) {
            CHECK((px[4 * i] == px[4 * i + 1] && px[4 * i + 1] == px[4 * i + 2]));
            CHECK(px[4 * i + 3] == 255);
            CHECK(std::abs(int(px[4 * i]) - int(i)) <= 8);
        }
    }
    SECTION("ordinary YCbCr into every order, with the filler 255") {
        Bytes jpeg = EncodeJpeg(src, 16, 16, PixelOrderRGBX, 0, 95, 0);
        // One JPEG is decoded in each order, so coding loss cancels out and the channels must
        // agree exactly. kPixelLayouts supplies the byte offset of each channel, with a negative x
        // for an order that has no filler.
        Bytes rgb = DecodeJpeg(jpeg, PixelOrderRGB);
        for (int32_t order = 1; order < 6; ++order) {
            Bytes px = DecodeJpeg(jpeg, order);
            const PixelLayout L = kPixelLayouts[order];
            for (size_t i = 0; i < 256; ++i) {
                const uint8_t* p = &px[i * size_t(L.bytes)];
                CHECK((p[L.r] == rgb[3 * i] && p[L.g] == rgb[3 * i + 1] && p[L.b] == rgb[3 * i + 2]));
                if (L.x >= 0) CHECK(p[L.x] == 255);
            }
        }
    }
}

TEST_CASE("JPEG encoding options") {
    Bytes src = SourceImage(24, 16);
    SECTION("quality is clamped to 1-100") {
        // Equal bytes show the clamp, because the quantisation tables are written into the file
        // and depend on the quality.
        CHECK(EncodeJpeg(src, 24, 16, 2, ImageJpegYCoCg, 120, 2) == EncodeJpeg(src, 24, 16, 2, ImageJpegYCoCg, 100, 2));
        CHECK(EncodeJpeg(src, 24, 16, 2, ImageJpegYCoCg, -5, 2) == EncodeJpeg(src, 24, 16, 2, ImageJpegYCoCg, 1, 2));
    }
    SECTION("subsampling codes set the first component's factors; others mean 4:2:0") {
        struct {
            int code, hs, vs;
        } cases[] = {{0, 1, 1}, {1, 2, 1}, {2, 2, 2}, {4, 1, 2}, {3, 2, 2}, {9, 2, 2}};
        for (auto& c : cases) {
            PlainDecode d = DecodePlain(EncodeJpeg(src, 24, 16, 2, ImageJpegYCoCg, 90, c.code));
            CHECK((d.hs == c.hs && d.vs == c.vs));
        }
    }
    SECTION("bottom-up rows and arithmetic coding") {
        Bytes top = DecodeJpeg(EncodeJpeg(src, 24, 16, 2, ImageJpegYCoCg, 95, 0), 2);
        Bytes flipped = DecodeJpeg(EncodeJpeg(src, 24, 16, 2, ImageJpegYCoCg | ImageJpegBottomUp, 95, 0), 2);
        REQUIRE(top.size() == flipped.size());
        // A row is 24 pixels of 4 bytes, 96 in all. Row y of the normal picture must match row 15
        // - y of the flipped one, but just nearly, since the two were compressed separately.
        for (uint32_t y = 0; y < 16; ++y)
            CHECK(MaxDifference(Bytes(&top[y * 96], &top[y * 96] + 96),
                                Bytes(&flipped[(15 - y) * 96], &flipped[(15 - y) * 96] + 96)) <= 12);
        Bytes arith = EncodeJpeg(src, 24, 16, 2, ImageJpegYCoCg | ImageJpegArithmetic, 95, 0);
        // Arithmetic coding replaces the lossless entropy stage alone; the quantised coefficients
        // are the same, so the pixels must be identical.
        CHECK(DecodeJpeg(arith, 2) == top);
    }
    SECTION("refused inputs") {
        Bytes px = src;
        ImageRecord r;
        // Each refusal is triggered by a single bad field, with the previous one put right first:
        // depth 16, then order 7, then 100 bytes where 24 * 16 * 4 = 1536 are needed.
        r.width = 24, r.height = 16, r.depth = 16, r.pixelOrder = 2, r.jpegQuality = 50;
        r.pixels = px.data(), r.pixelsLength = uint32_t(px.size());
        CHECK(!JpegEncode(&r));
        r.depth = 24, r.pixelOrder = 7;
        CHECK(!JpegEncode(&r));
        r.pixelOrder = 2, r.pixelsLength = 100;  // shorter than the image
        CHECK(!JpegEncode(&r));
        CHECK(r.coded == nullptr);
    }
}

TEST_CASE("JPEG decoding failures") {
    Bytes jpeg = ReadFile(kData + "ycocg_420_16x16.jpg");
    REQUIRE(!jpeg.empty());
    SECTION("empty data leaves a caller's buffer in place") {
        Bytes pixels(1024, 0xEE);
        ImageRecord r;
        r.flags = ImageJpeg, r.pixelOrder = 3;
        r.pixels = pixels.data(), r.pixelsLength = 1024;
        CHECK(!ImageDecode(&r));
        CHECK(r.pixels == pixels.data());
        CHECK(r.pixelsLength == 1024);
    }
    SECTION("a caller's buffer smaller than the image is refused untouched") {
        Bytes pixels(1023, 0xEE), coded = jpeg;
        ImageRecord r;
        r.flags = ImageJpeg, r.pixelOrder = 3;
        r.coded = coded.data(), r.codedLength = uint32_t(coded.size());
        // The 16 by 16 picture needs 1024 bytes in order 3, one more than offered, and the refusal
        // has to come before the first pixel is written.
        r.pixels = pixels.data(), r.pixelsLength = 1023;
        CHECK(!ImageDecode(&r));
        CHECK(pixels == Bytes(1023, 0xEE));
    }
    SECTION("truncated, corrupted and foreign data, and an unknown order") {
        bool ok = true;
        DecodeJpeg(Bytes(jpeg.begin(), jpeg.begin() + 20), 3, &ok);
        CHECK(!ok);
        DecodeJpeg(Bytes{'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}, 3, &ok);
        CHECK(!ok);
        // Valid orders are 0 to 5, so 6 and -1 lie just outside on either side.
        DecodeJpeg(jpeg, 6, &ok);
        CHECK(!ok);
        DecodeJpeg(jpeg, -1, &ok);
        CHECK(!ok);
        // A damaged entropy-coded segment still decodes (the library fills what is missing) or
        // fails cleanly; either way nothing is read or written out of bounds.
        Bytes damaged = jpeg;
        // Flips bits in each seventh byte of the second half and spares the last two, where the
        // end-of-image marker sits. The result in ok is not checked, as success and failure are
        // both allowed.
        for (size_t i = damaged.size() / 2; i < damaged.size() - 2; i += 7) damaged[i] ^= 0x5A;
        DecodeJpeg(damaged, 3, &ok);
    }
}
