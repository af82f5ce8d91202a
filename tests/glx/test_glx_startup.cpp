// The server's own requests: version and strings by what the driver offers and the settings,
// ClientInfo, visual configurations, FBConfigs and the vendor codes for direct rendering, visual
// overrides and native targets.
#include <catch2/catch.hpp>

#include <string>

#include "../foundation/LogCapture.h"
#include "GlxServerFixture.h"
#include "foundation/util/AppliedSettings.h"
#include "glx/GlxRequestEntry.h"
#include "foundation/util/DynaBuf.h"
#include "protocol/session/ZelDispatcher.h"

using namespace glxtest;
using namespace kvlc::glx;
using kvlc::BadLength;
using kvlc::BadRequest;
using kvlc::BadValue;
using kvlc::Success;

namespace {

// A driver with FBConfigs but without WGL_ARB_pbuffer.
int NoPbufferProbe(GlxScreen* s) {
    // calloc zeroes every attribute value, so the single configuration has no drawable type bits
    // at all, and so no pbuffer bit. The count must go with the array.
    s->fbConfigs = static_cast<GlxFbConfig*>(std::calloc(1, sizeof(GlxFbConfig)));
    s->fbConfigCount = 1;
    return 1;
}

// Each section run gets a fresh fixture object, but the server strings and the binding hooks are
// globals that outlive it. The fixture therefore copies the eight strings on entry and writes them
// back on exit, so a section may overwrite them freely.
struct Startup : GlxServerFixture {
    // The driver's own probe, taken at the first restart only. A later restart may find
    // NoPbufferProbe in the hooks, and saving that would lose the real one.
    int (*original)(GlxScreen*) = nullptr;
    std::string saved[8];
    Startup() {
        for (int i = 0; i < 8; ++i) saved[i] = GlxServerStrings[i];
    }
    ~Startup() {
        for (int i = 0; i < 8; ++i) GlxServerStrings[i] = saved[i];
    }
    // Restarts the server with the driver's capabilities and settings as they are now.
    void restart(bool pbuffers) {
        // The old screens go first, then the switches, and the probe hook is in place before
        // InitGlxServer, so the new screen is built from the chosen probe. GlxServerStrings are
        // not touched here; a test sets them before it calls this.
        FreeGlxScreens();
        ResetGlxSwitches();
        GlxBindingHooks hooks = GetGlxBindingHooks();
        if (!original) original = hooks.probe;
        hooks.probe = pbuffers ? original : NoPbufferProbe;
        SetGlxBindingHooks(hooks);
        REQUIRE(InitGlxServer() == 1);
    }
    // Reads the string out of the last reply: a 32-byte header, then word(4) words of data, with
    // the string's length at byte 12. That length includes the closing zero, so "1.4" gives 4 and
    // the result takes n - 1 = 3 characters. The check for n >= 1 comes first because n is
    // unsigned and n - 1 would wrap for an empty reply.
    std::string text() const {
        uint32_t n = word(12);
        REQUIRE(reply.size() == 32 + size_t(word(4)) * 4);
        REQUIRE(n >= 1);
        REQUIRE(reply.at(32 + n - 1) == 0);
        return std::string(reinterpret_cast<const char*>(reply.data() + 32), n - 1);
    }
};

}  // namespace

TEST_CASE_METHOD(Startup, "version and strings", "[glx][startup]") {
    SECTION("with pbuffers: GLX 1.4") {
        // The client says 1.3 and the server still answers with its own 1.4. What the client said
        // is kept in its state, where later replies depend on it.
        REQUIRE(run(7, {1, 3}) == Success);
        CHECK(word(8) == 1);
        CHECK(word(12) == 4);
        CHECK(GlxStateOf(1)->clientMinor == 3);
        REQUIRE(run(19, {0, 1}) == Success);
        CHECK(text() == "Tavmer DSR");
        REQUIRE(run(19, {0, 2}) == Success);
        CHECK(text() == "1.4");
        REQUIRE(run(18, {0}) == Success);
        CHECK(text() == "GLX_ARB_multisample GLX_EXT_visual_info GLX_EXT_visual_rating GLX_EXT_import_context ");
        // Name 4 is refused on a screen that is valid. The next request uses name 1, which
        // succeeded on screen 0 above, so there the screen number 1 is what gets refused.
        CHECK(run(19, {0, 4}) == BadValue);
        CHECK(run(19, {1, 1}) == BadValue);
        CHECK(record.errorValue == 1);
    }
    SECTION("without pbuffers: GLX 1.3 is off, its requests are refused, the settings log says so") {
        LogCapture log;
        // The option is switched on just for the restart, because the expected lines are written
        // while the server starts. LogCapture has to exist before that, and the option is global,
        // so it goes back to 0 at once.
        GlxOptions.logGlxInfo = 1;
        restart(false);
        GlxOptions.logGlxInfo = 0;
        CHECK(log.contains("GLX: Pbuffers not supported, disabling GLX 1.3+ support"));
        CHECK(log.contains("                    GLX 1.3+: Disabled"));
        // The client offers 1.4 and gets 1.2, the version left when 1.3 and up are disabled.
        REQUIRE(run(7, {1, 4}) == Success);
        CHECK(word(12) == 2);
        REQUIRE(run(18, {0}) == Success);
        CHECK(text().ends_with("GLX_SGIX_fbconfig "));
        // The error is BadRequest, not BadValue: the request itself is unavailable, whatever its
        // arguments.
        CHECK(run(27, {0, kFbRgba, 0x6300, 0}) == BadRequest);
        CHECK(std::string(GlxGlVersionLimit()) == "1.1");
        CHECK(Glx13Enabled() == false);
    }
    SECTION("GLXServerVersion with and without GLServerVersion") {
        // String 4 alone changes nothing and the answer stays 1.4. Once string 0 is set as well,
        // the limit of 1.3 applies. String 4 is still set at the second restart, since restart
        // leaves the strings alone.
        GlxServerStrings[4] = "1.3";
        restart(true);
        REQUIRE(run(7, {1, 4}) == Success);
        CHECK(word(12) == 4);
        GlxServerStrings[0] = "2.1";
        restart(true);
        REQUIRE(run(7, {1, 4}) == Success);
        CHECK(word(8) == 1);
        CHECK(word(12) == 3);
    }
    SECTION("ClientInfo keeps the extension list, bounded by the request") {
        glxtest::Bytes f;
        // The stated length is 1000 but only nine characters follow. The stored list must end with
        // those nine and not run on past the request.
        f.u32(1).u32(4).u32(1000).raw({'G', 'L', '_', 'a', ' ', 'G', 'L', '_', 'b'});
        REQUIRE(dispatch(Request(20, f), false) == Success);
        CHECK(std::string(GlxStateOf(1)->clientExtensions) == "GL_a GL_b");
        CHECK(GlxStateOf(1)->clientMinor == 4);
        CHECK(reply.empty());
    }
}

TEST_CASE_METHOD(Startup, "visual configurations and FBConfigs", "[glx][startup]") {
    SECTION("GetVisualConfigs: 38 words per bound configuration") {
        // The second configuration gets kGlxNone in two places, so that the check for a GLX 1.1
        // client further down has values to see rewritten.
        configs[1].visualRating = kGlxNone;
        configs[1].transparentType = kGlxNone;
        REQUIRE(run(14, {0}) == Success);
        CHECK(word(8) == 2);
        CHECK(word(12) == 38);
        // Two bound configurations of 38 words each make 76 words. The first record starts at byte
        // 32 and the second at 32 + 38 * 4 = 184.
        CHECK(word(4) == 76);
        CHECK(word(32) == visualRgba);
        CHECK(word(32 + 4 * 2) == 1);    // RGBA
        CHECK(word(32 + 4 * 13) == 32);  // buffer size
        // From word 18 on, a record holds pairs of a tag and its value: word 18 is the tag 0x20
        // and word 19 its value, and word 21 is the value of the next pair.
        CHECK(word(32 + 38 * 4 + 18 * 4) == 0x20);
        CHECK(word(32 + 38 * 4 + 19 * 4) == kGlxNone);
        // A GLX 1.1 client sees 1 for GLX_NONE.
        REQUIRE(run(7, {1, 1}) == Success);
        REQUIRE(run(14, {0}) == Success);
        CHECK(word(32 + 38 * 4 + 19 * 4) == 1);
        CHECK(word(32 + 38 * 4 + 21 * 4) == 1);
        // A screen number that does not exist is refused.
        CHECK(run(14, {3}) == BadValue);
    }
    SECTION("GetFBConfigs: 34 pairs each; exact lengths") {
        REQUIRE(run(21, {0}) == Success);
        CHECK(word(8) == 2);
        CHECK(word(12) == 34);
        // 34 pairs are 68 words, so two FBConfigs take 136. Pair i of the first has its tag at
        // byte 32 + i * 8 and its value at 36 + i * 8; the second starts 68 * 4 = 272 bytes later.
        CHECK(word(4) == 136);
        CHECK(word(32) == 0x8013);
        CHECK(word(36) == kFbRgba);
        CHECK(word(32 + 31 * 8) == 4);  // GLX_RGBA from the render type
        CHECK(word(36 + 31 * 8) == 1);
        CHECK(word(36 + 68 * 4 + 31 * 8) == 0);
        // One word too many is an error here, and so is a missing screen in the vendor form below.
        // Both forms give the same count of FBConfigs.
        CHECK(run(21, {0, 0}) == BadLength);
        CHECK(vendor(65540, {0}) == Success);
        CHECK(word(8) == 2);
        CHECK(vendor(65540, {}) == BadLength);
    }
}

namespace {
std::vector<std::pair<int, int>> g_planes;
int32_t Open(void** dc) {
    *dc = nullptr;
    // The number of pixel formats, so 1 to 10 are valid. The override tests use 0 and 11, the
    // numbers just outside.
    return 10;
}
// Accepts every format number, even 11, so a refusal of 11 has to come from the count that Open
// returns. The descriptor is left as the caller made it.
bool Describe(void*, int32_t, GlxFormatDescriptor*) { return true; }
bool DescribeLayer(void*, int32_t, int32_t plane, GlxFormatDescriptor*) { return plane == 1; }
}  // namespace

TEST_CASE_METHOD(Startup, "own vendor codes", "[glx][startup]") {
    SECTION("direct rendering is never granted; a byte-swapped client has no such codes") {
        glxtest::Bytes f;
        f.u32(1025).u32(0).u16(3).u16(1);
        REQUIRE(dispatch(Request(17, f), false) == Success);
        CHECK(word(8) == 0);
        CHECK(word(16) == 3);
        // The same request in the other byte order. The error value is 1025 in host order, so the
        // code was swapped before it was looked up and refused.
        glxtest::Bytes g(true);
        g.u32(1025).u32(0).u16(3).u16(1);
        CHECK(dispatch(Request(17, g), true) == GLXUnsupportedPrivateRequest);
        CHECK(record.errorValue == 1025);
    }
    SECTION("visual overrides are checked against the screen's formats and replace each other") {
        // The hooks are global, so the section clears them again at its end.
        SetGlxPixelFormatHooks({Open, Describe, DescribeLayer, nullptr});
        CHECK(vendor(1028, {0, visualRgba, 0}) == BadValue);
        CHECK(vendor(1028, {0, visualRgba, 11}) == BadValue);
        CHECK(vendor(1028, {0, 0x7777, 3}) == BadValue);
        REQUIRE(vendor(1028, {0, visualRgba, 3}) == Success);
        CHECK(word(8) == 1);
        // A second override for the same visual takes the place of the first: the list below has
        // one entry, with format 4 and no next.
        REQUIRE(vendor(1028, {0, visualRgba, 4}) == Success);
        GlxVisualOverride* o = GlxStateOf(1)->visualOverrides;
        REQUIRE(o);
        CHECK(o->pixelFormat == 4);
        CHECK(o->next == nullptr);
        // The context is made with the override's format, and the configuration keeps its own.
        REQUIRE(run(3, {0x5000, visualRgba, 0, 0, 0}) == Success);
        CHECK(configs[0].pixelFormat == 5);
        // The query answers 5, the configuration's own format, although the override for this
        // visual says 4.
        REQUIRE(vendor(1029, {0, visualRgba}) == Success);
        CHECK(word(8) == 5);
        CHECK(vendor(1029, {0, 0x7777}) == BadValue);
        SetGlxPixelFormatHooks({});
    }
    SECTION("native targets of a context") {
        window(0x6000);
        REQUIRE(run(3, {0x5000, visualRgba, 0, 0, 0}) == Success);
        // The context exists but has never been made current, and the request is refused. After it
        // is made current with the window, the same request succeeds.
        CHECK(vendor(1026, {0x5000}) == GLXBadContext);
        REQUIRE(run(5, {0x6000, 0x5000, 0}) == Success);
        GlxContext* c = CurrentGlxContext;
        REQUIRE(c);
        // A made-up 64-bit handle whose halves differ, so that swapped or lost halves show up: the
        // high word is 0x12 and the low word 0x34567890. It is never used as a window and is
        // cleared at the end of the section, before the fixture tears the context down.
        c->driver->drawDrawable->childWindow = reinterpret_cast<void*>(uintptr_t(0x1234567890ull));
        c->driver->pixelFormat = 7;
        REQUIRE(vendor(1026, {0x5000}) == Success);
        // Code 1026 puts the low half first, then the pixel format, and the high half at byte 24.
        // Code 1031 below puts the high half at byte 8 and the low half at byte 12.
        CHECK(word(8) == 0x34567890u);
        CHECK(word(12) == 7);
        CHECK(word(24) == 0x12);
        REQUIRE(vendor(1031, {0x5000}) == Success);
        CHECK(word(8) == 0x12);
        CHECK(word(12) == 0x34567890u);
        CHECK(word(16) == 0);
        // Two 16-bit values share this word: 1 in the lower half and the pixel format 7 in the
        // upper, 0x70001 in all.
        CHECK(word(24) == (1u | (7u << 16)));
        c->driver->drawDrawable->childWindow = nullptr;
    }
}

TEST_CASE("FBConfigs from configurations and the driver's answers", "[glx][startup]") {
    GlxVisualConfig c{};
    c.visualId = 0x21;
    c.visualClass = 4;
    c.bufferSize = 32;
    c.doubleBuffer = 1;
    c.depthSize = 24;
    c.visualRating = kGlxSlowConfig;
    GlxFbConfig f{};
    // The arguments after the id say which drawables the configuration supports, the last of the
    // three being pbuffers. True, false, true gives the drawable type 1 + 4 = 5.
    FillGlxFbConfig(f, c, 0x77, true, false, true, 640, 480, 307200, 1, 4);
    CHECK(f.value[kFbId] == 0x77);
    CHECK(f.value[1] == 32);
    CHECK(f.value[3] == 1);
    CHECK(f.value[10] == 24);
    CHECK(f.value[kFbRenderType] == 1);
    CHECK(f.value[kFbDrawableType] == 5);
    CHECK(f.value[18] == 1);
    CHECK(f.value[19] == 0x8002);
    CHECK(f.value[20] == uint32_t(kGlxSlowConfig));
    CHECK(f.value[27] == 640);
    CHECK(f.value[29] == 307200);
    CHECK(f.value[31] == 4);
    CHECK(f.value[kFbVisualId] == 0x21);
    // Class 3 instead of 4 turns the render type from 1 to 2 and value 19 from 0x8002 to 0x8004.
    // The same f is filled again, so the 0 in value 18 shows that the field is written, not merely
    // left alone.
    c.visualClass = 3;
    FillGlxFbConfig(f, c, 0x78, false, false, true, 0, 0, 0, 0, 0);
    CHECK(f.value[kFbRenderType] == 2);
    CHECK(f.value[18] == 0);  // pbuffer only: not X renderable
    CHECK(f.value[19] == 0x8004);
}

TEST_CASE("TrueColor FBConfigs without pbuffers take an earlier one's values", "[glx][startup]") {
    // Only the id, the visual type, the drawable type and the depth are set. The depth differs
    // between candidates, so it tells which configuration another one's values came from.
    auto make = [](uint32_t id, uint32_t type, uint32_t drawable, uint32_t depth) {
        GlxFbConfig f{};
        f.value[kFbId] = id;
        f.value[19] = type;
        f.value[kFbDrawableType] = drawable;
        f.value[10] = depth;
        return f;
    };
    GlxScreen screen{};
    // Drawable types 5 and 7 include the pbuffer bit 4, and type 1 does not. So the second and
    // fifth entries can lend their values, while the first and third need them.
    GlxFbConfig configs[5] = {make(1, 0x8002, 1, 16), make(2, 0x8002, 5, 24), make(3, 0x8002, 1, 0),
                              make(4, 0x8004, 1, 0), make(5, 0x8002, 7, 32)};
    screen.fbConfigs = configs;
    screen.fbConfigCount = 5;
    ReplaceConfigsWithoutPbuffers(&screen);
    CHECK(configs[0].value[10] == 24);  // none before it: the first with pbuffers
    CHECK(configs[0].value[kFbId] == 1);
    // The nearest earlier entry with pbuffers is the second, so depth 24 and drawable type 5 are
    // copied from it. The id stays 3: only the values move, never the identity.
    CHECK(configs[2].value[10] == 24);
    CHECK(configs[2].value[kFbDrawableType] == 5);
    CHECK(configs[2].value[kFbId] == 3);
    CHECK(configs[3].value[10] == 0);  // PseudoColor stays
    // This one has pbuffers itself and keeps its own depth.
    CHECK(configs[4].value[10] == 32);
    // With no pbuffer configuration in the list there is nothing to copy from, and both entries
    // stay as they were.
    GlxFbConfig none[2] = {make(1, 0x8002, 1, 16), make(2, 0x8002, 1, 24)};
    screen.fbConfigs = none;
    screen.fbConfigCount = 2;
    ReplaceConfigsWithoutPbuffers(&screen);
    CHECK(none[0].value[10] == 16);
    CHECK(none[1].value[10] == 24);
}

namespace {
int32_t OverlayOpen(void** dc) {
    *dc = nullptr;
    // One pixel format, which OverlayDescribe gives a single layer plane.
    return 1;
}
bool OverlayDescribe(void*, int32_t, GlxFormatDescriptor* out) {
    *out = GlxFormatDescriptor();
    out->flags = kPfdDrawToWindow | kPfdDoubleBuffer;
    out->redBits = out->greenBits = out->blueBits = out->alphaBits = 8;
    out->colorBits = 32;
    out->layerPlanes = 1;
    return true;
}
bool OverlayPlane(void*, int32_t, int32_t plane, GlxFormatDescriptor* out) {
    *out = GlxFormatDescriptor();
    // A plane needs the OpenGL flag to be usable and the transparent flag to count as an overlay.
    // The 5 set below is the transparent index that the reply must carry.
    out->flags = kLpdSupportOpenGl | kLpdTransparent;
    out->pixelType = 1;
    out->colorBits = 8;
    out->layerPlane = plane;
    out->transparent = 5;
    return plane == 1;
}
// Builds one 48-byte visual record: 12 bytes of id, class and sizes, 24 bytes of zero words and 12
// zero bytes. The records are simply joined to form the list.
std::vector<uint8_t> VisualRecord(uint32_t id, uint16_t klass, uint16_t depth) {
    glxtest::Bytes v;
    v.u32(id).u16(klass).u16(8).u16(256).u16(depth);
    for (int i = 0; i < 6; ++i) v.u32(0);
    for (int i = 0; i < 12; ++i) v.u8(0);
    return v.b;
}
}  // namespace

TEST_CASE_METHOD(Startup, "the visual list rebuilds GLX and answers the overlay visuals", "[glx][startup]") {
    // Both sections change the global settings, so the whole record is copied here and put back at
    // the end.
    AppliedSettingsRecord saved = AppliedSettings;
    SetGlxPixelFormatHooks({OverlayOpen, OverlayDescribe, OverlayPlane, nullptr});
    GlxVisualConfigs = nullptr;  // the fixture's own array is not the build's to free
    GlxVisualConfigCount = 0;
    // One TrueColor visual for the main plane and one 8-bit visual of class 3 for the overlay, the
    // only kind that the index plane can bind to.
    std::vector<uint8_t> list = VisualRecord(0x21, 4, 24);
    std::vector<uint8_t> overlay = VisualRecord(0x22, 3, 8);
    list.insert(list.end(), overlay.begin(), overlay.end());
    SECTION("overlay support: one transparent index plane") {
        AppliedSettings.overlaySupport = 1;
        // The counts depend on the overlay setting and on the hooks, so they are taken after both
        // are set and before the list is handled.
        UpdateGlxVisualCounts();
        REQUIRE(HandleGlxVisualList(list.data(), uint32_t(list.size())) == 0x80);
        CHECK(MorvoPendingReply.minor == 55);
        REQUIRE(MorvoPendingReply.body);
        REQUIRE(MorvoPendingReply.body->length == 16);
        const uint8_t* b = MorvoPendingReply.body->data;
        // The body is packed without alignment: a count of 1, the visual id at byte 4, one byte at
        // 8, the transparent index at byte 9 and one byte at 13. That is 14 bytes in a body of 16.
        CHECK(GlxRead32(b, false) == 1);
        CHECK(GlxRead32(b + 4, false) == 0x22);
        CHECK(b[8] == 1);
        CHECK(GlxRead32(b + 9, false) == 5);
        CHECK(b[13] == 1);
        // The main format and its layer plane.
        CHECK(GlxVisualConfigCount == 2);
    }
    SECTION("without it no reply") {
        AppliedSettings.overlaySupport = 0;
        UpdateGlxVisualCounts();
        CHECK(HandleGlxVisualList(list.data(), uint32_t(list.size())) == 0);
        // Without overlay support the plane gives no configuration, so just the TrueColor visual
        // is bound.
        CHECK(GlxVisualConfigCount == 1);
        CHECK(GlxVisualConfigs[0].visualId == 0x21);
    }
    // The build allocated this array, so it is freed here, before the hooks, counts and settings
    // go back for the next test.
    FreeGlxVisualConfigs();
    SetGlxPixelFormatHooks({});
    ResetGlxVisualCounts();
    AppliedSettings = saved;
}
