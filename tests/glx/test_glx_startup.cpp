// The server's own requests: version and strings by what the driver offers and the settings,
// ClientInfo, visual configurations, FBConfigs and the vendor codes for direct rendering, visual
// overrides and native targets.
#include <catch2/catch.hpp>

#include <string>

#include "GlxServerFixture.h"
#include "foundation/util/AppliedSettings.h"

using namespace glxtest;
using namespace kvlc::glx;
using kvlc::BadLength;
using kvlc::BadRequest;
using kvlc::BadValue;
using kvlc::Success;

namespace {

// A driver with FBConfigs but without WGL_ARB_pbuffer.
int NoPbufferProbe(GlxScreen* s) {
    s->fbConfigs = static_cast<GlxFbConfig*>(std::calloc(1, sizeof(GlxFbConfig)));
    s->fbConfigCount = 1;
    return 1;
}

struct Startup : GlxServerFixture {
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
        FreeGlxScreens();
        ResetGlxSwitches();
        GlxBindingHooks hooks = GetGlxBindingHooks();
        if (!original) original = hooks.probe;
        hooks.probe = pbuffers ? original : NoPbufferProbe;
        SetGlxBindingHooks(hooks);
        REQUIRE(InitGlxServer() == 1);
    }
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
        CHECK(run(19, {0, 4}) == BadValue);
        CHECK(run(19, {1, 1}) == BadValue);
        CHECK(record.errorValue == 1);
    }
    SECTION("without pbuffers: GLX 1.3 is off, its requests are refused") {
        restart(false);
        REQUIRE(run(7, {1, 4}) == Success);
        CHECK(word(12) == 2);
        REQUIRE(run(18, {0}) == Success);
        CHECK(text().ends_with("GLX_SGIX_fbconfig "));
        CHECK(run(27, {0, kFbRgba, 0x6300, 0}) == BadRequest);
        CHECK(std::string(GlxGlVersionLimit()) == "1.1");
        CHECK(Glx13Enabled() == false);
    }
    SECTION("GLXServerVersion with and without GLServerVersion") {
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
        f.u32(1).u32(4).u32(1000).raw({'G', 'L', '_', 'a', ' ', 'G', 'L', '_', 'b'});
        REQUIRE(dispatch(Request(20, f), false) == Success);
        CHECK(std::string(GlxStateOf(1)->clientExtensions) == "GL_a GL_b");
        CHECK(GlxStateOf(1)->clientMinor == 4);
        CHECK(reply.empty());
    }
}

TEST_CASE_METHOD(Startup, "visual configurations and FBConfigs", "[glx][startup]") {
    SECTION("GetVisualConfigs: 38 words per bound configuration") {
        configs[1].visualRating = kGlxNone;
        configs[1].transparentType = kGlxNone;
        REQUIRE(run(14, {0}) == Success);
        CHECK(word(8) == 2);
        CHECK(word(12) == 38);
        CHECK(word(4) == 76);
        CHECK(word(32) == visualRgba);
        CHECK(word(32 + 4 * 2) == 1);    // RGBA
        CHECK(word(32 + 4 * 13) == 32);  // buffer size
        CHECK(word(32 + 38 * 4 + 18 * 4) == 0x20);
        CHECK(word(32 + 38 * 4 + 19 * 4) == kGlxNone);
        // A GLX 1.1 client sees 1 for GLX_NONE.
        REQUIRE(run(7, {1, 1}) == Success);
        REQUIRE(run(14, {0}) == Success);
        CHECK(word(32 + 38 * 4 + 19 * 4) == 1);
        CHECK(word(32 + 38 * 4 + 21 * 4) == 1);
        CHECK(run(14, {3}) == BadValue);
    }
    SECTION("GetFBConfigs: 34 pairs each; exact lengths") {
        REQUIRE(run(21, {0}) == Success);
        CHECK(word(8) == 2);
        CHECK(word(12) == 34);
        CHECK(word(4) == 136);
        CHECK(word(32) == 0x8013);
        CHECK(word(36) == kFbRgba);
        CHECK(word(32 + 31 * 8) == 4);  // GLX_RGBA from the render type
        CHECK(word(36 + 31 * 8) == 1);
        CHECK(word(36 + 68 * 4 + 31 * 8) == 0);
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
    return 10;
}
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
        glxtest::Bytes g(true);
        g.u32(1025).u32(0).u16(3).u16(1);
        CHECK(dispatch(Request(17, g), true) == GLXUnsupportedPrivateRequest);
        CHECK(record.errorValue == 1025);
    }
    SECTION("visual overrides are checked against the screen's formats and replace each other") {
        SetGlxPixelFormatHooks({Open, Describe, DescribeLayer, nullptr});
        CHECK(vendor(1028, {0, visualRgba, 0}) == BadValue);
        CHECK(vendor(1028, {0, visualRgba, 11}) == BadValue);
        CHECK(vendor(1028, {0, 0x7777, 3}) == BadValue);
        REQUIRE(vendor(1028, {0, visualRgba, 3}) == Success);
        CHECK(word(8) == 1);
        REQUIRE(vendor(1028, {0, visualRgba, 4}) == Success);
        GlxVisualOverride* o = GlxStateOf(1)->visualOverrides;
        REQUIRE(o);
        CHECK(o->pixelFormat == 4);
        CHECK(o->next == nullptr);
        // The context is made with the override's format, and the configuration keeps its own.
        REQUIRE(run(3, {0x5000, visualRgba, 0, 0, 0}) == Success);
        CHECK(configs[0].pixelFormat == 5);
        REQUIRE(vendor(1029, {0, visualRgba}) == Success);
        CHECK(word(8) == 5);
        CHECK(vendor(1029, {0, 0x7777}) == BadValue);
        SetGlxPixelFormatHooks({});
    }
    SECTION("native targets of a context") {
        window(0x6000);
        REQUIRE(run(3, {0x5000, visualRgba, 0, 0, 0}) == Success);
        CHECK(vendor(1026, {0x5000}) == GLXBadContext);
        REQUIRE(run(5, {0x6000, 0x5000, 0}) == Success);
        GlxContext* c = CurrentGlxContext;
        REQUIRE(c);
        c->driver->drawDrawable->childWindow = reinterpret_cast<void*>(uintptr_t(0x1234567890ull));
        c->driver->pixelFormat = 7;
        REQUIRE(vendor(1026, {0x5000}) == Success);
        CHECK(word(8) == 0x34567890u);
        CHECK(word(12) == 7);
        CHECK(word(24) == 0x12);
        REQUIRE(vendor(1031, {0x5000}) == Success);
        CHECK(word(8) == 0x12);
        CHECK(word(12) == 0x34567890u);
        CHECK(word(16) == 0);
        CHECK(word(24) == (1u | (7u << 16)));
        c->driver->drawDrawable->childWindow = nullptr;
    }
}
