/*
 * Exercises video decoding from settings and decoder choice through to finished pixels, including
 * colour conversion, the start-up probe, the hardware failure budget and profiling. Sample streams
 * are split into units, DecodeAll feeds these to a decode context and copies the pictures out, and
 * the difference helpers compare them with stored BGRA references or with another decode.
 * Settings, capability bits, log level, the FFmpeg table and the platform hooks are shared by the
 * whole process. Each case therefore starts with a Decoders object that puts settings and
 * capability bits into a known state.
 */
#include <catch2/catch.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "../foundation/LogCapture.h"
#include "foundation/util/Profile.h"
#include "foundation/util/SettingsStore.h"
#include "media/Video.h"
#include "media/VideoBackends.h"

using Bytes = std::vector<uint8_t>;

namespace {

const std::string kVideo = std::string(KVLC_TEST_DATA) + "/data/video/";

Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened reads as empty, so the check below ends the test at once
    // instead of letting a decoder run on no data.
    Bytes b((std::istreambuf_iterator<char>(f)), {});
    REQUIRE(!b.empty());
    return b;
}

// Access units of an Annex B stream whose pictures each start with an access unit delimiter.
std::vector<Bytes> AccessUnits(const Bytes& s) {
    std::vector<size_t> starts;
    // Looks for the four-byte start code 00 00 00 01 followed by NAL unit type 9, which is held in
    // the low five bits. Bytes before the first delimiter are dropped, and a stream without
    // delimiters gives no units. Adding 4 to i, rather than subtracting it from the size, keeps
    // inputs shorter than four bytes from wrapping round.
    for (size_t i = 0; i + 4 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
    std::vector<Bytes> units;
    // A unit runs up to the next start and the last one to the end of the stream: starts 0 and 100
    // in 250 bytes give [0, 100) and [100, 250).
    for (size_t k = 0; k < starts.size(); ++k)
        units.emplace_back(s.begin() + long(starts[k]),
                           k + 1 < starts.size() ? s.begin() + long(starts[k + 1]) : s.end());
    return units;
}

// Frames of an IVF file.
std::vector<Bytes> IvfFrames(const Bytes& s) {
    std::vector<Bytes> frames;
    // Skips the 32-byte file header. Each frame then has a 12-byte header, of which the first four
    // bytes are the little-endian frame length; the other eight are not needed here.
    size_t pos = 32;
    while (pos + 12 <= s.size()) {
        uint32_t n = uint32_t(s[pos]) | uint32_t(s[pos + 1]) << 8 | uint32_t(s[pos + 2]) << 16 |
                     uint32_t(s[pos + 3]) << 24;
        pos += 12;
        // A length that runs past the end of the data stops the walk, so a cut-off file yields
        // just its complete frames.
        if (pos + n > s.size()) break;
        frames.emplace_back(s.begin() + long(pos), s.begin() + long(pos + n));
        pos += n;
    }
    return frames;
}

// A decoded picture with its own copy of the pixels, four bytes each in the order B, G, R, A, with
// no padding between rows.
struct Picture {
    int width = 0, height = 0;
    Bytes bgra;
};

// Decodes every unit; returns the pictures that came out, and counts results.
std::vector<Picture> DecodeAll(VideoDecodeContext* ctx, const std::vector<Bytes>& units, int* failures = nullptr) {
    std::vector<Picture> out;
    for (const Bytes& u : units) {
        VideoFrame f{};
        int rc = VideoDecodeFrame(ctx, u.data(), uint32_t(u.size()), &f);
        if (rc != 0) {
            // The counter is added to and not reset, so the caller has to start it at zero. A
            // failed unit does not stop the run; the ones after it are still fed.
            if (failures) ++*failures;
            continue;
        }
        // Success without pixels means that the decoder took the unit but has no picture to give
        // yet. It counts neither as a picture nor as a failure.
        if (f.pixels) {
            // Rows must be tightly packed, since the comparisons run over the bytes without regard
            // to a stride. A 64x48 picture has a stride of 256 and a size of 12288.
            CHECK(f.stride == uint32_t(f.width) * 4);
            CHECK(f.size == uint64_t(f.stride) * f.height);
            out.push_back({f.width, f.height, Bytes(f.pixels, f.pixels + f.size)});
            // The pixel buffer belongs to the caller once decoding succeeds, so it is released
            // here after the copy above has been made.
            free(f.pixels);
        }
    }
    return out;
}

// Mean absolute difference: the reference's chroma upsampling differs at sharp colour edges.
double MeanDifference(const Bytes& a, const Bytes& b) {
    REQUIRE(a.size() == b.size());
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    // For {10, 20} against {12, 20} the sum is 2 and the result 1.0. Callers compare with a file
    // from ReadFile, which is not empty, so the divisor is not zero.
    return sum / double(a.size());
}

// The strict counterpart of MeanDifference: a single wrong byte shows here, while an average over
// thousands of bytes would hide it.
int MaxDifference(const Bytes& a, const Bytes& b) {
    REQUIRE(a.size() == b.size());
    int m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
    return m;
}

// Holds the shared decoder state steady for one test. Declare it first, so that changes to
// settings come after its reset and are undone when it goes out of scope.
struct Decoders {
    Decoders() {
        VideoSettingsReset();
        // The same mask that the start-up probe leaves on a machine without hardware decoders.
        // Contexts can thus pass the capability check without a probe having run.
        VideoCapabilities = 0x0220008A;
    }
    ~Decoders() { VideoSettingsReset(); }
};

}  // namespace

TEST_CASE("video settings, names and hardware type lists") {
    Decoders d;
    LogCapture log;
    CHECK(VideoGetSetting(19) == -1);
    CHECK(VideoGetSetting(-1) == -1);
    // Setting 17 is a bit mask of hardware types: 44 is 4 + 8 + 32, so bits 2, 3 and 5 are set
    // after a reset.
    CHECK(VideoGetSetting(17) == 44);
    CHECK(VideoGetSetting(1) == VIDEO_HW_AUTO);
    // Setting 1 has a text and a number that are set together. The text keeps the first 15 of
    // these 20 characters, and a name that matches no hardware type makes the number 255.
    VideoSetStringSetting(1, "a-twenty-char-name-x");
    CHECK(std::string(VideoGetStringSetting(1)) == "a-twenty-char-n");
    CHECK(VideoGetSetting(1) == 255);
    VideoSetStringSetting(1, "d3d11va");
    CHECK(VideoGetSetting(1) == VIDEO_HW_D3D11VA);
    VideoSetStringSetting(1, "CUDA");  // names are case-sensitive
    CHECK(VideoGetSetting(1) == 255);
    CHECK(std::string(VideoCodecName(17)) == "VIDEO_CODEC_AUTO_AV1");
    // Values without a name give null rather than a placeholder text, so the result has to be
    // checked before it is used as a string.
    CHECK(VideoCodecName(4) == nullptr);
    CHECK(VideoCodecName(18) == nullptr);
    CHECK(std::string(VideoHardwareTypeName(6)) == "vulkan");
    CHECK(std::string(VideoHardwareTypeName(255)) == "unknown");

    const int32_t level = LogLevel.load();
    LogLevel = 3;
    // Blanks and tabs around a name are ignored. The empty item and the unknown one are each
    // logged and add no bit, which leaves the two valid names: 0x18 is bits 3 and 4.
    CHECK(VideoParseHardwareTypes(" cuda \t,qsv,,bogus") == 0x18);
    LogLevel = level;
    CHECK(log.contains("[Video] Invalid hardware type: ''"));
    CHECK(log.contains("[Video] Invalid hardware type: 'bogus'"));
    CHECK(VideoParseHardwareTypes("dxva2,d3d11va,vulkan") == ((1u << 2) | (1u << 5) | (1u << 6)));
}

TEST_CASE("the decoder factory falls back and checks the capability bits") {
    Decoders d;
    LogCapture log;
    // Pairs the codec a caller asks for with the one the context must end up with. The automatic
    // values and the codecs replaced by a fallback differ; the others stay as asked.
    struct Case {
        uint8_t asked;
        uint8_t chosen;
    } cases[] = {{VIDEO_CODEC_AUTO_AV1, VIDEO_CODEC_DAV1D},
                 {VIDEO_CODEC_SVT_AV1, VIDEO_CODEC_DAV1D},
                 {VIDEO_CODEC_DAV1D, VIDEO_CODEC_DAV1D},
                 {VIDEO_CODEC_AUTO_H264, VIDEO_CODEC_FFMPEG},
                 {VIDEO_CODEC_OPENH264, VIDEO_CODEC_FFMPEG},
                 {VIDEO_CODEC_QSV_H264, VIDEO_CODEC_FFMPEG},
                 {VIDEO_CODEC_PASSTHROUGH, VIDEO_CODEC_PASSTHROUGH},
                 {VIDEO_CODEC_FFMPEG_FORWARD, VIDEO_CODEC_FFMPEG_FORWARD}};
    // With hardware ruled out, the result does not depend on the machine that runs the test.
    VideoSetStringSetting(1, "nohw");
    for (auto& c : cases) {
        INFO("codec " << int(c.asked));
        VideoDecodeContext* ctx = VideoCreateDecodeContext(c.asked, 64, 48, 0);
        REQUIRE(ctx);
        CHECK(ctx->codec == c.chosen);
        CHECK((ctx->width == 64 && ctx->height == 48));
        VideoDestroyDecodeContext(ctx);
    }
    for (uint8_t none : {uint8_t(VIDEO_CODEC_VP8), uint8_t(VIDEO_CODEC_NONE), uint8_t(5), uint8_t(200)})
        CHECK(VideoCreateDecodeContext(none, 64, 48, 0) == nullptr);
    // The same AV1 request succeeded above with the full mask, so the refusal here comes from the
    // capability bits alone.
    VideoCapabilities = 0x8;  // H.264 only
    const int32_t level = LogLevel.load();
    LogLevel = 3;  // before the connection's video set-up only some lines pass
    CHECK(VideoCreateDecodeContext(VIDEO_CODEC_AUTO_AV1, 64, 48, 0) == nullptr);
    LogLevel = level;
    CHECK(log.contains("Video Codec Decode context creation invalid type 17"));
}

TEST_CASE("passthrough hands the payload back unchanged") {
    Decoders d;
    VideoDecodeContext* ctx = VideoCreateDecodeContext(VIDEO_CODEC_PASSTHROUGH, 0, 0, 0);
    REQUIRE(ctx);
    Bytes payload = {1, 2, 3, 4, 5};
    VideoFrame f{};
    // Passthrough needs no picture size and reports none, so size is the only measure of the
    // returned data. The bytes come in a buffer of their own, which the caller frees.
    CHECK(VideoDecodeFrame(ctx, payload.data(), 5, &f) == 0);
    CHECK(Bytes(f.pixels, f.pixels + f.size) == payload);
    CHECK((f.width == 0 && f.height == 0));
    free(f.pixels);
    VideoDestroyDecodeContext(ctx);
}

TEST_CASE("H.264 streams decode in software to the reference pictures") {
    Decoders d;
    VideoSetStringSetting(1, "nohw");
    struct Case {
        const char* name;
    } cases[] = {{"h264_420"}, {"h264_422"}, {"h264_444"}, {"h264_420p10"}, {"h264_420_full"}, {"h264_420_bt709"}};
    for (auto& c : cases) {
        INFO(c.name);
        auto units = AccessUnits(ReadFile(kVideo + c.name + ".h264"));
        REQUIRE(units.size() == 8);
        VideoDecodeContext* ctx = VideoCreateDecodeContext(VIDEO_CODEC_AUTO_H264, 64, 48, 0);
        REQUIRE(ctx);
        // The first picture is held back while later ones arrive (B-frames): that is no failure.
        VideoFrame first{};
        CHECK(VideoDecodeFrame(ctx, units[0].data(), uint32_t(units[0].size()), &first) == 0);
        CHECK(first.pixels == nullptr);
        int failures = 0;
        // The first unit was already fed by hand, so the rest must go to the same context, which
        // still holds that picture.
        std::vector<Picture> pics = DecodeAll(ctx, {units.begin() + 1, units.end()}, &failures);
        CHECK(failures == 0);
        // Eight units went in, but nothing drains the decoder at the end, so pictures it still
        // holds back are not counted.
        REQUIRE(pics.size() >= 5);
        CHECK((pics[0].width == 64 && pics[0].height == 48));
        // This distance is kept because the two flagged streams are also measured against the
        // plain stream's reference, where they must be more than 1.0 further off.
        const double own = MeanDifference(pics[0].bgra, ReadFile(kVideo + c.name + ".first.bgra"));
        CHECK(own < 2.5);
        // The same pictures, coded alike, but flagged BT.709 or full range: their references differ,
        // and the decoded picture must be nearer its own.
        if (std::string(c.name) == "h264_420_full" || std::string(c.name) == "h264_420_bt709")
            CHECK(MeanDifference(pics[0].bgra, ReadFile(kVideo + "h264_420.first.bgra")) > own + 1.0);
        // Alpha is the fourth byte of each pixel, at offsets 3, 7, 11 and so on, and must be fully
        // opaque.
        for (size_t i = 3; i < pics[0].bgra.size(); i += 4) CHECK(pics[0].bgra[i] == 255);
        VideoDestroyDecodeContext(ctx);
    }
}

TEST_CASE("a picture takes its own size when the stream changes size") {
    Decoders d;
    VideoSetStringSetting(1, "nohw");
    auto small = AccessUnits(ReadFile(kVideo + "h264_420.h264"));
    auto large = AccessUnits(ReadFile(kVideo + "h264_420_80x64.h264"));
    VideoDecodeContext* ctx = VideoCreateDecodeContext(VIDEO_CODEC_FFMPEG, 64, 48, 0);
    REQUIRE(ctx);
    // Both streams go through one context as if they were a single stream, so the size change
    // happens in the middle of decoding.
    std::vector<Bytes> all = small;
    all.insert(all.end(), large.begin(), large.end());
    std::vector<Picture> pics = DecodeAll(ctx, all);
    REQUIRE(pics.size() >= 10);
    CHECK((pics.front().width == 64 && pics.front().height == 48));
    // The context was created for 64x48, yet the frame reports the size found in the stream. A
    // caller must therefore take width, height and stride from each frame. The last picture has 80
    // * 64 * 4 = 20480 bytes.
    CHECK((pics.back().width == 80 && pics.back().height == 64));
    CHECK(pics.back().bgra.size() == 80u * 64u * 4u);
    VideoDestroyDecodeContext(ctx);
}

TEST_CASE("AV1 streams decode with dav1d to the reference pictures") {
    Decoders d;
    for (const char* name : {"av1_420", "av1_422", "av1_444", "av1_420p10"}) {
        INFO(name);
        auto frames = IvfFrames(ReadFile(kVideo + name + ".ivf"));
        REQUIRE(frames.size() == 6);
        VideoDecodeContext* ctx = VideoCreateDecodeContext(VIDEO_CODEC_AUTO_AV1, 64, 48, 0);
        REQUIRE(ctx);
        // The automatic value must be resolved to a real decoder by the time the context exists.
        CHECK(ctx->codec == VIDEO_CODEC_DAV1D);
        int failures = 0;
        std::vector<Picture> pics = DecodeAll(ctx, frames, &failures);
        CHECK(failures == 0);
        REQUIRE(!pics.empty());
        CHECK((pics[0].width == 64 && pics[0].height == 48));
        CHECK(MeanDifference(pics[0].bgra, ReadFile(kVideo + name + ".first.bgra")) < 2.5);
        VideoDestroyDecodeContext(ctx);
    }
}

TEST_CASE("AV1 frames have the size the stream announced: a larger picture's top-left, a smaller one refused") {
    Decoders d;
    LogCapture log;
    const int32_t level = LogLevel.load();
    LogLevel = 3;  // before the connection's video set-up only some lines pass
    auto frames = IvfFrames(ReadFile(kVideo + "av1_420.ivf"));
    Bytes whole;
    {
        // Decodes once at the true size. The first picture of this run is the source from which
        // the expected crops are cut below.
        VideoDecodeContext* ctx = VideoCreateDecodeContext(VIDEO_CODEC_DAV1D, 64, 48, 0);
        REQUIRE(ctx);
        std::vector<Picture> pics = DecodeAll(ctx, frames);
        REQUIRE(!pics.empty());
        whole = pics[0].bgra;
        VideoDestroyDecodeContext(ctx);
    }
    // An announced size may be smaller than the 64x48 picture in either direction or both. Being
    // larger in just one is enough for a refusal: 80x48 fails on width, 64x50 on height.
    struct Case {
        uint16_t width, height;
        bool decoded;
    } cases[] = {{40, 30, true}, {64, 30, true}, {40, 48, true}, {80, 48, false}, {64, 50, false}};
    for (const Case& c : cases) {
        INFO(c.width << "x" << c.height << " announced for a 64x48 picture");
        VideoDecodeContext* ctx = VideoCreateDecodeContext(VIDEO_CODEC_DAV1D, c.width, c.height, 0);
        REQUIRE(ctx);
        int failures = 0;
        std::vector<Picture> pics = DecodeAll(ctx, frames, &failures);
        // The pictures are copies, so the context can go before they are checked, and it is
        // released on the refused path too.
        VideoDestroyDecodeContext(ctx);
        if (!c.decoded) {
            CHECK(failures > 0);
            CHECK(pics.empty());
            continue;
        }
        CHECK(failures == 0);
        REQUIRE(!pics.empty());
        CHECK((pics[0].width == c.width && pics[0].height == c.height));
        Bytes expected;
        // Each expected row starts at row * 256 in the whole picture and takes width * 4 bytes.
        // For 40x30, row 2 starts at byte 512 and is 160 bytes long.
        for (int row = 0; row < c.height; ++row)
            expected.insert(expected.end(), whole.begin() + long(row) * 64 * 4,
                            whole.begin() + long(row) * 64 * 4 + long(c.width) * 4);
        CHECK(MaxDifference(pics[0].bgra, expected) <= 1);
    }
    LogLevel = level;
    CHECK(log.contains("DA: Picture 64x48 is smaller than the stream's 80x48"));
}

TEST_CASE("corrupt video data fails the frame without harm") {
    Decoders d;
    VideoSetStringSetting(1, "nohw");
    LogCapture log;
    Bytes garbage(500);
    // The bytes follow a fixed formula, cut to eight bits, so a failure can be repeated: 11, 48,
    // 85 and so on, with index 7 giving 270 - 256 = 14.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
    SECTION("H.264") {
        VideoDecodeContext* ctx = VideoCreateDecodeContext(VIDEO_CODEC_FFMPEG, 64, 48, 0);
        REQUIRE(ctx);
        VideoFrame f{};
        // Either the decoder takes the bytes and waits for more, or it reports 2, an ordinary
        // failure. Result 1 would mean a failure charged to the hardware budget.
        int rc = VideoDecodeFrame(ctx, garbage.data(), uint32_t(garbage.size()), &f);
        CHECK((rc == 0 || rc == 2));  // no software failure counts against the hardware budget
        CHECK(f.pixels == nullptr);
        VideoDestroyDecodeContext(ctx);
    }
    SECTION("AV1") {
        VideoDecodeContext* ctx = VideoCreateDecodeContext(VIDEO_CODEC_DAV1D, 64, 48, 0);
        REQUIRE(ctx);
        VideoFrame f{};
        CHECK(VideoDecodeFrame(ctx, garbage.data(), uint32_t(garbage.size()), &f) == 2);
        CHECK(f.pixels == nullptr);
        // A truncated frame of a real stream does not crash either.
        auto frames = IvfFrames(ReadFile(kVideo + "av1_420.ivf"));
        // The first half of a real frame begins with valid headers, so it gets further into the
        // decoder than the garbage does.
        Bytes cut(frames[0].begin(), frames[0].begin() + long(frames[0].size() / 2));
        VideoFrame g{};
        // The result is left open on purpose of the check: coming back at all is what counts.
        // Since g starts zeroed, the free below is harmless when no picture came out.
        VideoDecodeFrame(ctx, cut.data(), uint32_t(cut.size()), &g);
        free(g.pixels);
        VideoDestroyDecodeContext(ctx);
    }
}

TEST_CASE("colour conversion: range, matrix, formats and stripes") {
    Decoders d;
    LogCapture log;
    // Converts an 8x4 picture of one colour and returns its first pixel as B, G, R, A. The chroma
    // planes are as large as the luma plane, so the same buffers and strides serve every
    // subsampling tried.
    auto convert = [](int format, bool full, uint8_t yv, uint8_t uv, uint8_t vv) {
        const int w = 8, h = 4;
        Bytes y(w * h, yv), u(w * h, uv), v(w * h, vv), out(w * h * 4);
        const uint8_t* planes[3] = {y.data(), u.data(), v.data()};
        const int strides[3] = {w, w, w};
        REQUIRE(VideoConvertToPixels(format, planes, strides, out.data(), w * 4, w, h,
                                     VideoColour{full, VIDEO_MATRIX_BT601}));
        return Bytes(out.begin(), out.begin() + 4);
    };
    // Chroma 128 is neutral, so luma alone decides the grey. In limited range 16 is black and 235
    // white, as (235 - 16) * 255 / 219 = 255; in full range the ends are 0 and 255.
    CHECK(convert(AV_PIX_FMT_YUV420P, false, 16, 128, 128) == Bytes{0, 0, 0, 255});
    CHECK(convert(AV_PIX_FMT_YUV420P, false, 235, 128, 128) == Bytes{255, 255, 255, 255});
    CHECK(convert(AV_PIX_FMT_YUV420P, true, 0, 128, 128) == Bytes{0, 0, 0, 255});
    CHECK(convert(AV_PIX_FMT_YUV420P, true, 255, 128, 128) == Bytes{255, 255, 255, 255});
    CHECK(MaxDifference(convert(AV_PIX_FMT_YUV444P, true, 128, 128, 128), Bytes{128, 128, 128, 255}) <= 1);
    // Full-range red (BT.601): Y 76, Cb 85, Cr 255.
    CHECK(MaxDifference(convert(AV_PIX_FMT_YUV422P, true, 76, 85, 255), Bytes{0, 0, 254, 255}) <= 3);

    SECTION("formats without a conversion are refused with a reason") {
        const int32_t level = LogLevel.load();
        LogLevel = 3;  // before the connection's video set-up only some lines pass
        // Samples of 12 bits take two bytes each, so a row of four needs the stride of 8 given
        // below.
        Bytes plane(64 * 2), out(16 * 4);
        const uint8_t* planes[3] = {plane.data(), plane.data(), plane.data()};
        const int strides[3] = {8, 8, 8};
        CHECK(!VideoConvertToPixels(AV_PIX_FMT_YUV420P12LE, planes, strides, out.data(), 16, 4, 4, VideoColour{}));
        LogLevel = level;
        CHECK(log.contains("[Video] Unsupported pixel format yuv420p12le"));
    }
    SECTION("stripe plans") {
        // With one thread the plan is a single stripe that covers the full height, however large
        // the picture is.
        VideoStripes s = VideoStripePlan(1, 3840, 2160);
        CHECK((s.count == 1 && s.last == 2160));
        s = VideoStripePlan(4, 1920, 1080);
        CHECK((s.count == 4 && s.height == 270 && s.last == 270));
        s = VideoStripePlan(3, 1920, 1080);
        CHECK((s.count == 3 && s.height == 360 && s.last == 360));
        // Rows that do not divide evenly go to the last stripe: 1080 / 7 is 154 with 2 left over,
        // so six stripes of 154 and one of 156 make 1080.
        s = VideoStripePlan(7, 1920, 1080);
        CHECK((s.count == 7 && s.height == 154 && s.last == 156));
        // A small picture stays in one piece even when four threads are allowed.
        s = VideoStripePlan(4, 512, 512);
        CHECK(s.count == 1);
    }
    SECTION("striped conversion equals the whole-picture conversion") {
        const int w = 1920, h = 1080;
        for (int format : {int(AV_PIX_FMT_YUV420P), int(AV_PIX_FMT_YUV444P), int(AV_PIX_FMT_NV12)}) {
            INFO("format " << format);
            // The chroma planes get the full luma size, which is more than the subsampled formats
            // read, so one allocation suits the three formats.
            Bytes y(size_t(w) * h), u(size_t(w) * h), v(size_t(w) * h);
            // Each plane has its own pattern, so a stripe that starts at the wrong luma or chroma
            // row changes the output.
            for (size_t i = 0; i < y.size(); ++i)
                y[i] = uint8_t(i * 7), u[i] = uint8_t(i * 13 + 5), v[i] = uint8_t(i / 3);
            const uint8_t* planes[3] = {y.data(), u.data(), v.data()};
            // NV12 keeps both chroma samples interleaved in the second plane, so its rows are as
            // long as the luma rows. Planar 4:2:0 has rows of half that length, and 4:4:4 full
            // ones.
            const int strides[3] = {w, format == AV_PIX_FMT_YUV444P ? w : (format == AV_PIX_FMT_NV12 ? w : w / 2),
                                    format == AV_PIX_FMT_YUV444P ? w : w / 2};
            Bytes whole(size_t(w) * h * 4), striped(size_t(w) * h * 4);
            // Setting 11 is the number of decode threads. One gives the whole-picture result;
            // seven, set below, gives the uneven plan checked above, with a taller last stripe.
            VideoSetSetting(11, 1);
            REQUIRE(VideoConvertToPixels(format, planes, strides, whole.data(), w * 4, w, h, VideoColour{}));
            VideoSetSetting(11, 7);
            REQUIRE(VideoConvertToPixels(format, planes, strides, striped.data(), w * 4, w, h, VideoColour{}));
            CHECK(whole == striped);
        }
    }
}

TEST_CASE("the start-up probe finds no hardware decoder and selects software") {
    Decoders d;
    LogCapture log;
    // Drops the stored settings, so that none left by another case can steer the probe.
    SettingsStoreReplace(nullptr);
    SECTION("automatic hardware type: every hardware candidate fails") {
        // Decoders has already filled in the mask expected below. Without clearing it, that check
        // would pass even if the probe set nothing.
        VideoCapabilities = 0;
        VideoConfigureFromSettings();
        CHECK(VideoSelectedCodec == VIDEO_CODEC_FFMPEG);
        CHECK(std::string(VideoGetStringSetting(1)) == "nohw");
        CHECK(VideoGetSetting(1) == VIDEO_HW_NOHW);
        CHECK(VideoCapabilities == 0x0220008Au);  // no hardware bit
        CHECK(log.contains("[Video] Selected video decoder: VIDEO_CODEC_FFMPEG (nohw)"));
        CHECK(log.contains("[Video] Probing H.264 Decoders:\n"));  // one line per call
        CHECK(log.contains("Number of video decode threads (auto set): "));
    }
    SECTION("hardware type nohw: only software is tried") {
        const char* json = R"({"VideoDecoderHardware":"nohw","VideoDecoderThreads":2})";
        REQUIRE(SettingsStoreReplaceJson(json, std::strlen(json)));
        VideoConfigureFromSettings();
        CHECK(VideoSelectedCodec == VIDEO_CODEC_FFMPEG);
        CHECK(VideoGetSetting(1) == VIDEO_HW_NOHW);
        CHECK(VideoGetSetting(11) == 2);
        CHECK(log.contains("Number of video decode threads (user set): 2"));
        // The log shows that no hardware type was even attempted, which the chosen codec alone
        // would not prove.
        CHECK(!log.contains("cuda"));
        SettingsStoreReplace(nullptr);
    }
    SECTION("allowed and disallowed hardware types") {
        const char* json = R"({"VideoDecoderAllowHardwareTypes":"cuda,qsv","VideoDecoderDisallowHardwareTypes":"qsv"})";
        REQUIRE(SettingsStoreReplaceJson(json, std::strlen(json)));
        VideoConfigureFromSettings();
        // The disallow list wins over the allow list: cuda and qsv are allowed, qsv is taken away
        // again, and the cuda bit remains.
        CHECK(VideoGetSetting(17) == (1 << VIDEO_HW_CUDA));
        SettingsStoreReplace(nullptr);
    }
}

namespace {

// Standard error goes to a file while it lives; text() is what was written there.
struct StderrFile {
    // The real standard error is duplicated before it is replaced. The redirection works on
    // descriptor 2, so it also catches what C libraries write, and the flush sends text buffered
    // earlier to its old target.
    StderrFile() : file(tmpfile()), saved(dup(2)) {
        fflush(stderr);
        dup2(fileno(file), 2);
    }
    ~StderrFile() {
        restore();
        fclose(file);
    }
    void restore() {
        // Both text() and the destructor come here. Setting saved to -1 makes the second call do
        // nothing, so the descriptor is not closed twice.
        if (saved < 0) return;
        // Text still in the buffer belongs to the capture and has to reach the file before
        // descriptor 2 points elsewhere again.
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        saved = -1;
    }
    std::string text() {
        // Reading ends the capture: from here on, standard error is the real one again, and later
        // output is not collected.
        restore();
        std::string all;
        // Descriptor 2 shared its file position with this file, so the position stands after the
        // last write and must go back to the start.
        rewind(file);
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) all.append(buffer, n);
        return all;
    }
    FILE* file;
    int saved;
};

}  // namespace

TEST_CASE("FFmpeg's own messages reach the log at debug level, never standard error") {
    Decoders d;
    LogCapture log;
    SettingsStoreReplace(nullptr);
    const int32_t level = LogLevel.load();
    // The probe asks FFmpeg for a CUDA device, which this machine lacks: FFmpeg says so.
    const char* json = R"({"VideoDecoderAllowHardwareTypes":"cuda"})";
    REQUIRE(SettingsStoreReplaceJson(json, std::strlen(json)));
    for (int32_t logLevel : {LOG_INFO, LOG_DEBUG}) {
        LogLevel = logLevel;
        // The second round must not find lines logged in the first.
        LogCapture::Clear();
        StderrFile err;
        VideoConfigureFromSettings();
        CHECK(err.text().find("libcuda") == std::string::npos);
        bool logged = false;
        // Searching for the prefix at position 0 only accepts lines that begin with it, so a
        // mention of libcuda from another source does not count.
        for (const std::string& line : log.lines())
            logged |= line.rfind("Debug: [Video] FFmpeg: ", 0) == 0 && line.find("libcuda") != std::string::npos;
        // The message has to appear at debug level and be absent at info level, while standard
        // error stays free of it in both rounds.
        CHECK(logged == (logLevel == LOG_DEBUG));
    }
    LogLevel = level;
    SettingsStoreReplace(nullptr);
}

TEST_CASE("hardware failures count against the budget, then decoding goes to software") {
    Decoders d;
    LogCapture log;
    // The table and the hooks are global. They are copied before being replaced and put back at
    // the end, or later cases would get the failing decoder.
    const VideoCodecOps saved = FFmpegOps;
    const VideoPlatformHooks savedPlatform = GetVideoPlatformHooks();
    // A decoder that stands for a hardware one and fails every frame.
    FFmpegOps.create = [](uint8_t, uint16_t, uint16_t, int32_t) -> void* { return malloc(1); };
    // Fails without touching the frame. The state is the one byte allocated by create, which
    // destroy releases.
    FFmpegOps.decode = [](void*, const uint8_t*, uint32_t, VideoFrame*, uint32_t) { return false; };
    FFmpegOps.destroy = [](void* s) { free(s); };
    VideoPlatformHooks platform;
    // Reports each context as running on hardware, which makes the failures count against the
    // budget.
    platform.decoderOnHardware = [](const VideoDecodeContext*) { return true; };
    SetVideoPlatformHooks(platform);
    VideoSetStringSetting(1, "cuda");
    const int32_t level = LogLevel.load();
    LogLevel = 3;  // before the connection's video set-up only some lines pass
    Bytes payload(8, 0);
    // Every attempt makes and destroys its own context, so a budget that runs out across calls
    // shows that the count outlives a single context.
    auto decodeOnce = [&] {
        VideoDecodeContext* ctx = VideoCreateDecodeContext(VIDEO_CODEC_FFMPEG, 64, 48, 1);
        REQUIRE(ctx);
        VideoFrame f{};
        int rc = VideoDecodeFrame(ctx, payload.data(), 8, &f);
        VideoDestroyDecodeContext(ctx);
        return rc;
    };
    SECTION("a budget of 5 tolerates four failures and forces software at the fifth") {
        VideoSetSetting(2, 5);
        // Result 1 is a failure charged to the hardware budget. Four of them leave the setting at
        // cuda; the fifth also returns 1 and switches it to nohw.
        for (int i = 0; i < 4; ++i) CHECK(decodeOnce() == 1);
        CHECK(VideoGetSetting(1) == VIDEO_HW_CUDA);
        CHECK(decodeOnce() == 1);
        CHECK(VideoGetSetting(1) == VIDEO_HW_NOHW);
        CHECK(std::string(VideoGetStringSetting(1)) == "nohw");
        CHECK(log.contains("Forcing software video decoder because of hardware decoder errors."));
        // Once software is forced, a failure gives the ordinary result 2, although the hook still
        // claims hardware.
        CHECK(decodeOnce() == 2);
    }
    SECTION("a budget of 0 never switches") {
        VideoSetSetting(2, 0);
        // Without a budget a hardware failure is reported as 2 from the first time on, and the
        // setting stays as it was.
        CHECK(decodeOnce() == 2);
        CHECK(decodeOnce() == 2);
        CHECK(VideoGetSetting(1) == VIDEO_HW_CUDA);
    }
    SECTION("codec 4 reaches whatever the FFMPEG table holds") {
        VideoDecodeContext* ctx = VideoCreateDecodeContext(VIDEO_CODEC_FFMPEG_FORWARD, 64, 48, 1);
        REQUIRE(ctx);
        VideoFrame f{};
        // The call goes through the context's own table and still ends in the replaced decode
        // function, which returns false.
        CHECK(ctx->ops.decode(ctx->state, payload.data(), 8, &f, 0) == false);
        VideoDestroyDecodeContext(ctx);
    }
    // Catch runs the case anew for each section, so this clean-up follows each of them.
    FFmpegOps = saved;
    SetVideoPlatformHooks(savedPlatform);
    LogLevel = level;
}

namespace {
// The event writer is a plain function pointer that cannot carry state, so the events are
// collected in a global.
std::vector<std::string> TraceEvents;
void NoteTraceEvent(const char* name, uint32_t, bool start) {
    TraceEvents.push_back(std::string(start ? "start " : "stop ") + name);
}
}  // namespace

TEST_CASE("with profiling and event tracing on, a decode is timed and writes its start and stop events") {
    Decoders d;
    auto frames = IvfFrames(ReadFile(kVideo + "av1_420.ivf"));
    SetTraceEventWriter(NoteTraceEvent);
    for (bool etw : {false, true}) {
        INFO("ETWLogging " << etw);
        VideoDecodeContext* ctx = VideoCreateDecodeContext(VIDEO_CODEC_DAV1D, 64, 48, 0);
        REQUIRE(ctx);
        // Clears the counters of the previous round before profiling is switched on; otherwise the
        // sample count below would cover both rounds.
        ProfileResetForTest();
        ProfileEnabled = 1;
        ETWLogging = etw;
        ProfileInit();
        TraceEvents.clear();
        CHECK_FALSE(DecodeAll(ctx, frames).empty());
        std::vector<std::string> expected;
        // With tracing off the condition fails at once and the expected list stays empty. With it
        // on, six frames give twelve entries, each start directly followed by its stop.
        for (size_t i = 0; etw && i < frames.size(); ++i) {
            expected.push_back("start VideoDecode");
            expected.push_back("stop VideoDecode");
        }
        CHECK(TraceEvents == expected);
        ProfileCounter* c = ProfileGet(PROFILE_VideoDecode);
        REQUIRE(c);
        // There is one timed sample per frame, with event tracing on or off.
        CHECK(c->sampleCount == int32_t(frames.size()));
        VideoDestroyDecodeContext(ctx);
    }
    // Takes out the profiling state and the writer, so decodes in later cases add nothing to
    // TraceEvents.
    ProfileResetForTest();
    SetTraceEventWriter(nullptr);
}
