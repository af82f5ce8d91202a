// GLX visual configurations from fake pixel-format lists: which formats qualify, the counts the
// handshake gets, the configurations built (compatibility rewrites, ordering, layer planes) and
// their binding to visuals.
#include <catch2/catch.hpp>

#include <cstring>
#include <map>
#include <vector>

#include "foundation/util/AppliedSettings.h"
#include "glx/GlxServer.h"
#include "glx/GlxVisualConfigs.h"
#include "xserver/Screen.h"

using namespace kvlc::glx;
using kvlc::xserver::Visual;

namespace {

// The fake driver's pixel formats. Format numbers start at 1, so format n is entry n - 1.
std::vector<GlxFormatDescriptor> g_formats;
// Layer planes by format and plane number. A pair that is not in the map makes DescribeLayer fail.
std::map<std::pair<int, int>, GlxFormatDescriptor> g_planes;
// Let a test check that each device context opened is closed again, or that the driver was not
// asked at all.
int g_opens = 0, g_closes = 0;

int32_t Open(void** dc) {
    ++g_opens;
    *dc = &g_formats;
    return int32_t(g_formats.size());
}
bool Describe(void*, int32_t format, GlxFormatDescriptor* out) {
    // The lower bound is checked first, so format - 1 is never negative when it becomes an index.
    if (format < 1 || size_t(format) > g_formats.size()) return false;
    *out = g_formats[size_t(format - 1)];
    return true;
}
bool DescribeLayer(void*, int32_t format, int32_t plane, GlxFormatDescriptor* out) {
    auto it = g_planes.find({format, plane});
    if (it == g_planes.end()) return false;
    *out = it->second;
    return true;
}
void Close(void*) { ++g_closes; }

constexpr uint32_t kWin = kPfdDrawToWindow | 0x20;  // window, OpenGL
constexpr uint32_t kGeneric = kPfdGenericFormat;
constexpr uint32_t kDb = kPfdDoubleBuffer;

// An RGBA format with 8 bits per colour. The colour bits include alpha, so the default is 32 and
// alpha = 0 would give 24. One accum value serves all four accumulation channels.
GlxFormatDescriptor Rgba(uint32_t flags, int depth = 0, int stencil = 0, int accum = 0, int alpha = 8) {
    GlxFormatDescriptor d;
    d.flags = flags;
    d.pixelType = 0;
    d.redBits = d.greenBits = d.blueBits = 8;
    d.alphaBits = alpha;
    d.colorBits = 24 + alpha;
    d.depthBits = depth;
    d.stencilBits = stencil;
    d.accumRedBits = d.accumGreenBits = d.accumBlueBits = d.accumAlphaBits = accum;
    return d;
}
// Pixel type 1 marks colour index, where colorBits is the size of the index.
GlxFormatDescriptor Index(uint32_t flags, int bits) {
    GlxFormatDescriptor d;
    d.flags = flags;
    d.pixelType = 1;
    d.colorBits = bits;
    return d;
}

Visual MakeVisual(uint32_t id, int klass, int depth) {
    Visual v{};
    v.id = id;
    v.klass = uint16_t(klass);
    v.depth = uint16_t(depth);
    return v;
}

// Holds the settings and the fake screen for one test. The settings are copied by the member
// initializer, so before the constructor's body changes them.
struct ConfigFixture {
    AppliedSettingsRecord saved = AppliedSettings;
    kvlc::xserver::ScreenRecord screen{};
    std::vector<Visual> visuals;

    ConfigFixture() {
        SetGlxPixelFormatHooks({Open, Describe, DescribeLayer, Close});
        // The formats and planes are globals shared by all tests, so each test starts from empty
        // lists and adds its own.
        g_formats.clear();
        g_planes.clear();
        g_opens = g_closes = 0;
        ResetGlxVisualCounts();
        // With this at 0 the formats are not even counted, as the "GLX off" section shows.
        GlxOptions.openGlInUse = 1;
        AppliedSettings.overlaySupport = 0;
        // The base that the tests vary: hardware formats allowed, one visual for each format, the
        // compatibility rewrites on, and no reordering.
        AppliedSettings.desktopSideHardwareAcceleration = 1;
        AppliedSettings.oneVisualPerPixelFormat = 1;
        AppliedSettings.mesaVisualCompat = 1;
        AppliedSettings.doubleBufferVisualFirst = 0;
    }
    ~ConfigFixture() {
        AppliedSettings = saved;
        GlxOptions.openGlInUse = 0;
        SetGlxPixelFormatHooks({});
        // Frees the array that InitGlxVisualConfigs leaves in the globals. The arrays from build()
        // are vectors and look after themselves.
        FreeGlxVisualConfigs();
        ResetGlxVisualCounts();
    }
    // Counts, then builds into an array of the counted size.
    std::vector<GlxVisualConfig> build() {
        UpdateGlxVisualCounts();
        int32_t ci = 0, rgba = 0;
        CountPixelFormats(&ci, &rgba, AppliedSettings.desktopSideHardwareAcceleration == 0,
                          AppliedSettings.oneVisualPerPixelFormat != 0, AppliedSettings.overlaySupport & 1);
        // The array has 64 zeroed entries, more than any test here needs, and is cut down to the n
        // that were built.
        std::vector<GlxVisualConfig> configs(64);
        std::memset(configs.data(), 0, configs.size() * sizeof(GlxVisualConfig));
        // BuildGlxVisualConfigs is handed the array without its size, so the capacity is set in
        // this global first. It goes back to 0 afterwards because the array is not the global one.
        GlxVisualConfigCount = 64;
        int32_t n = BuildGlxVisualConfigs(AppliedSettings.desktopSideHardwareAcceleration == 0, configs.data());
        GlxVisualConfigCount = 0;
        configs.resize(size_t(n));
        return configs;
    }
    // The screen is pointed at the visuals again on each call, since a test fills them after the
    // fixture is made. They are not copied, so what binding writes into a visual can be read from
    // visuals. Returns the number of configurations bound.
    int32_t assign(std::vector<GlxVisualConfig>& configs) {
        screen.visuals = visuals.data();
        screen.visualCount = int16_t(visuals.size());
        return AssignGlxVisuals(configs.data(), int32_t(configs.size()), &screen,
                                AppliedSettings.oneVisualPerPixelFormat != 0);
    }
};

// The format numbers in the order built. A layer plane carries the number of the format it belongs
// to, so a number can appear twice.
std::vector<int> FormatsOf(const std::vector<GlxVisualConfig>& configs) {
    std::vector<int> out;
    for (const auto& c : configs) out.push_back(c.pixelFormat);
    return out;
}

}  // namespace

TEST_CASE_METHOD(ConfigFixture, "which pixel formats become configurations", "[glx][visuals]") {
    // The expected lists hold format numbers counted from 1, not indexes into formats.
    struct Case {
        const char* name;
        std::vector<GlxFormatDescriptor> formats;
        bool softwareOnly;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"a format that cannot draw to a window is skipped", {Rgba(0x20 | kDb), Rgba(kWin | kDb)}, false, {2}},
        {"software only drops hardware formats", {Rgba(kWin | kDb), Rgba(kWin)}, true, {}},
        {"software only keeps generic formats", {Rgba(kWin | kDb | kGeneric), Rgba(kWin | kDb)}, true, {1}},
        {"a generic format after a hardware one of its kind does not qualify",
         {Rgba(kWin | kDb), Rgba(kWin | kDb | kGeneric)},
         false,
         {1}},
        {"a generic format before the hardware one of its kind qualifies",
         {Rgba(kWin | kDb | kGeneric), Rgba(kWin | kDb)},
         false,
         {1, 2}},
        {"a generic format after a hardware one of another kind qualifies",
         {Rgba(kWin), Rgba(kWin | kDb | kGeneric)},
         false,
         {1, 2}},
        {"generic accelerated formats count as hardware",
         {Rgba(kWin | kDb | kGeneric | kPfdGenericAccelerated), Rgba(kWin | kDb | kGeneric)},
         true,
         {2}},
    };
    for (const Case& c : cases) {
        // Catch2 tells sections in a loop apart by name, so each case needs a name of its own.
        SECTION(c.name) {
            g_formats = c.formats;
            // Software only is the setting turned off, hence the inverted value. It must be set
            // before build(), which reads it.
            AppliedSettings.desktopSideHardwareAcceleration = c.softwareOnly ? 0 : 1;
            CHECK(FormatsOf(build()) == c.expected);
            // Every device context opened for counting and building was closed, including when
            // nothing qualified.
            CHECK(g_opens == g_closes);
        }
    }
}

TEST_CASE_METHOD(ConfigFixture, "handshake counts", "[glx][visuals]") {
    // Both start at 0, so a 1 can only come from the function.
    int32_t pseudo = 0, trueColor = 0;
    SECTION("no formats: both counts are 1") {
        UpdateGlxVisualCounts();
        GlxOverlayVisualCounts(&pseudo, &trueColor);
        CHECK(pseudo == 1);
        CHECK(trueColor == 1);
    }
    SECTION("hardware acceleration off on a machine with hardware formats only") {
        // With acceleration off neither format qualifies. The handshake still reports 1, its
        // minimum, while the build makes no configuration.
        g_formats = {Rgba(kWin | kDb), Rgba(kWin)};
        AppliedSettings.desktopSideHardwareAcceleration = 0;
        UpdateGlxVisualCounts();
        GlxOverlayVisualCounts(&pseudo, &trueColor);
        CHECK(trueColor == 1);
        InitGlxVisualConfigs();
        CHECK(GlxVisualConfigCount == 0);
    }
    SECTION("one visual per format counts every format; 16-bit colour index counts as 8") {
        // Three RGBA formats and two colour-index ones. The 16-bit index format is counted along
        // with the 8-bit one, which makes 2.
        g_formats = {Rgba(kWin | kDb), Rgba(kWin), Rgba(kWin | kDb, 24), Index(kWin, 16), Index(kWin | kDb, 8)};
        UpdateGlxVisualCounts();
        GlxOverlayVisualCounts(&pseudo, &trueColor);
        CHECK(trueColor == 3);
        CHECK(pseudo == 2);
    }
    SECTION("otherwise one visual per buffering kind") {
        AppliedSettings.oneVisualPerPixelFormat = 0;
        // The first and third are both double buffered and count once; with the single-buffered
        // one that makes 2.
        g_formats = {Rgba(kWin | kDb), Rgba(kWin), Rgba(kWin | kDb, 24)};
        UpdateGlxVisualCounts();
        GlxOverlayVisualCounts(&pseudo, &trueColor);
        CHECK(trueColor == 2);
    }
    SECTION("GLX off counts nothing") {
        g_formats = {Rgba(kWin | kDb)};
        GlxOptions.openGlInUse = 0;
        UpdateGlxVisualCounts();
        GlxOverlayVisualCounts(&pseudo, &trueColor);
        CHECK(trueColor == 1);
        // The driver is not opened when GLX is off.
        CHECK(g_opens == 0);
    }
}

TEST_CASE_METHOD(ConfigFixture, "configuration fields and compatibility rewrites", "[glx][visuals]") {
    // Each format has something to rewrite: depth 32 and stencil 4 in the first, depth 16 with
    // accumulation but no double buffer in the second, and a 16-bit index in the third.
    g_formats = {Rgba(kWin | kDb, 32, 4, 16), Rgba(kWin, 16, 0, 8), Index(kWin, 16)};
    SECTION("with MesaVisualCompat") {
        auto configs = build();
        REQUIRE(configs.size() == 3);
        // Depth 32 becomes 24 and stencil 4 becomes 8. The double-buffered format keeps its
        // accumulation buffer and is rated slow for it.
        CHECK(configs[0].depthSize == 24);
        CHECK(configs[0].stencilSize == 8);
        CHECK(configs[0].visualRating == kGlxSlowConfig);
        CHECK(configs[0].accumRedSize == 16);
        CHECK(configs[0].bufferSize == 32);
        CHECK(configs[0].doubleBuffer == 1);
        // The single-buffered format loses its accumulation buffer, so it needs no slow rating,
        // and its depth goes up from 16 to 24.
        CHECK(configs[1].accumRedSize == 0);
        CHECK(configs[1].accumAlphaSize == 0);
        CHECK(configs[1].visualRating == kGlxNone);
        CHECK(configs[1].depthSize == 24);
        CHECK(configs[2].rgba == 0);
        CHECK(configs[2].bufferSize == 8);
        CHECK(configs[2].transparentType == kGlxNone);
    }
    SECTION("without it the driver's sizes stay") {
        AppliedSettings.mesaVisualCompat = 0;
        auto configs = build();
        // The same format as above, now with its own depth and stencil and without the slow
        // rating, although it still has the accumulation buffer.
        CHECK(configs[0].depthSize == 32);
        CHECK(configs[0].stencilSize == 4);
        CHECK(configs[0].visualRating == kGlxNone);
        CHECK(configs[1].accumRedSize == 8);
    }
}

TEST_CASE_METHOD(ConfigFixture, "a double-buffered configuration is moved to the front", "[glx][visuals]") {
    g_formats = {Rgba(kWin), Rgba(kWin | kDb, 16), Rgba(kWin | kDb, 24)};
    AppliedSettings.doubleBufferVisualFirst = 1;
    // Format 2, the first double-buffered one, moves to the front. The others keep their order, so
    // 3 stays behind 1 although it is double buffered too.
    CHECK(FormatsOf(build()) == std::vector<int>{2, 1, 3});
    AppliedSettings.doubleBufferVisualFirst = 0;
    CHECK(FormatsOf(build()) == std::vector<int>{1, 2, 3});
}

TEST_CASE_METHOD(ConfigFixture, "binding configurations to visuals", "[glx][visuals]") {
    SECTION("a 32-bit RGBA configuration binds to a 24-bit TrueColor visual") {
        g_formats = {Rgba(kWin | kDb)};
        visuals = {MakeVisual(0x21, 4, 24)};
        auto configs = build();
        CHECK(assign(configs) == 1);
        CHECK(configs[0].visualId == 0x21);
        CHECK(configs[0].visualClass == 4);
        CHECK(configs[0].bufferSize == 32);
        AppliedSettings.mesaVisualCompat = 0;
        // Built again, because the first set is already bound and was made with the compatibility
        // rewrites. Without them the buffer size leaves out alpha and is 24.
        configs = build();
        CHECK(assign(configs) == 1);
        CHECK(configs[0].bufferSize == 24);
    }
    SECTION("one visual per format: each visual takes the next unbound configuration") {
        g_formats = {Rgba(kWin | kDb), Rgba(kWin), Index(kWin, 8)};
        visuals = {MakeVisual(0x21, 4, 24), MakeVisual(0x22, 4, 24), MakeVisual(0x23, 3, 8), MakeVisual(0x24, 4, 24),
                   MakeVisual(0x25, 2, 8)};
        auto configs = build();
        // There are five visuals for three configurations. 0x21 and 0x22 take the RGBA ones in
        // order and 0x23 the index one; 0x24 and 0x25 find nothing left.
        CHECK(assign(configs) == 3);
        CHECK(configs[0].visualId == 0x21);
        CHECK(configs[1].visualId == 0x22);
        CHECK(configs[2].visualId == 0x23);
    }
    SECTION("one visual per kind: single first, then double, hardware preferred") {
        AppliedSettings.oneVisualPerPixelFormat = 0;
        // All four qualify, because each generic format comes before the hardware one of its kind.
        // That gives every kind a generic and a hardware candidate to choose from.
        g_formats = {Rgba(kWin | kDb | kGeneric), Rgba(kWin | kGeneric), Rgba(kWin | kDb, 24), Rgba(kWin, 0)};
        visuals = {MakeVisual(0x21, 4, 24), MakeVisual(0x22, 4, 24)};
        auto configs = build();
        CHECK(FormatsOf(configs) == std::vector<int>{1, 2, 3, 4});
        CHECK(assign(configs) == 2);
        CHECK(configs[3].visualId == 0x21);  // single buffered, hardware
        CHECK(configs[2].visualId == 0x22);  // double buffered, hardware
        CHECK(configs[0].visualId == 0);
        CHECK(configs[1].visualId == 0);
    }
    SECTION("between like candidates the one with a depth buffer wins") {
        AppliedSettings.oneVisualPerPixelFormat = 0;
        // The two differ only in depth. The second wins, so a depth buffer counts for more than
        // coming first.
        g_formats = {Rgba(kWin | kDb), Rgba(kWin | kDb, 24)};
        visuals = {MakeVisual(0x21, 4, 24)};
        auto configs = build();
        CHECK(assign(configs) == 1);
        CHECK(configs[1].visualId == 0x21);
    }
}

TEST_CASE_METHOD(ConfigFixture, "layer planes with overlay support", "[glx][visuals]") {
    AppliedSettings.overlaySupport = 1;
    // Format 2 is the only one with layer planes. Plane 1 can be used; plane 2 lacks the OpenGL
    // flag and must be left out, although the driver describes it.
    GlxFormatDescriptor withPlanes = Rgba(kWin | kDb, 24);
    withPlanes.layerPlanes = 2;
    GlxFormatDescriptor overlay = Index(kLpdSupportOpenGl | kLpdTransparent, 8);
    overlay.layerPlane = 1;
    overlay.transparent = 5;
    GlxFormatDescriptor noGl = Index(0, 8);
    g_planes[{2, 1}] = overlay;
    g_planes[{2, 2}] = noGl;
    g_formats = {Rgba(kWin | kDb), withPlanes, Rgba(kWin)};
    auto configs = build();
    SECTION("formats without planes are dropped; usable planes follow their format") {
        // The first 2 is the format itself and the second its plane 1. Formats 1 and 3 have no
        // planes and are gone.
        REQUIRE(FormatsOf(configs) == std::vector<int>{2, 2});
        CHECK(GlxLayerPlanesFound == 1);
        CHECK(configs[1].level == 1);
        CHECK(configs[1].layerPlane == 1);
        CHECK(configs[1].transparentType == kGlxTransparentIndex);
        CHECK(configs[1].transparentIndex == 5);
        // The plane does not inherit the depth of 24 from its format.
        CHECK(configs[1].depthSize == 0);
    }
    SECTION("a transparent colour-index plane bound to a visual sets its overlay fields") {
        // The 24-bit visual is for the main plane, the 8-bit class 3 one for the index plane.
        visuals = {MakeVisual(0x21, 4, 24), MakeVisual(0x30, 3, 8)};
        CHECK(assign(configs) == 2);
        CHECK(configs[1].visualId == 0x30);
        CHECK(visuals[1].overlayLayer == 1);
        uint16_t flag;
        uint32_t index;
        // The overlay fields sit in the visual's unused bytes: a 16-bit flag, then the 32-bit
        // transparent index at offset 2. That offset is not aligned for a 32-bit read, hence
        // memcpy.
        std::memcpy(&flag, visuals[1].unused, 2);
        std::memcpy(&index, visuals[1].unused + 2, 4);
        CHECK(flag == 1);
        CHECK(index == 5);
        // The main plane's visual is not marked as an overlay.
        CHECK(visuals[0].overlayLayer == 0);
    }
}

TEST_CASE_METHOD(ConfigFixture, "the visual list builds, binds and starts the server", "[glx][visuals]") {
    g_formats = {Rgba(kWin | kDb, 24), Rgba(kWin, 24)};
    UpdateGlxVisualCounts();
    InitGlxVisualConfigs();
    CHECK(GlxVisualConfigCount == 2);
    CHECK(GlxOptions.openGlInUse == 1);
    REQUIRE(GlxScreens);
    // The screen points at the global array and has no copy, so the array must live as long as the
    // screen does.
    CHECK(GlxScreens[0].visualConfigs == GlxVisualConfigs);
    CHECK(GlxScreens[0].visualConfigCount == 2);
    // A second visual list rebuilds from scratch.
    InitGlxVisualConfigs();
    // Still 2 and not 4: the second build replaces the first instead of adding to it.
    CHECK(GlxVisualConfigCount == 2);
    // The screens go before the fixture's destructor frees the configurations they point at.
    FreeGlxScreens();
}
