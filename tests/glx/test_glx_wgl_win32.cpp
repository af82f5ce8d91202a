// The WGL binding on Wine's opengl32 and Mesa: the visual configurations built from Mesa's pixel
// formats and bound to a screen's visuals, the probe's FBConfigs and GLX 1.4, and a pbuffer drawn
// into through GLX requests and read back; a restart leaves no context or GL drawable behind.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <cstring>
#include <memory>
#include <string>

#include "CoreFixture.h"
#include "GlxFixture.h"
#include "foundation/util/AppliedSettings.h"
#include "glx/GlEntryLookupWin32.h"
#include "glx/GlxServer.h"
#include "glx/GlxVisualConfigs.h"
#include "glx/GlxWglWin32.h"

using namespace glxtest;
using namespace kvlc::glx;
namespace xs = kvlc::xserver;

namespace {

struct MesaGlx : GlxFixture {
    std::unique_ptr<xs::test::CoreScreen> core;
    AppliedSettingsRecord saved = AppliedSettings;

    MesaGlx() {
        core = std::make_unique<xs::test::CoreScreen>(320, 200);
        GlxClientStateType = GlxContextType = GlxPixmapType = GlxWindowType = GlxPbufferType = 0;
        xs::SetClientLimitFromIdMask(0x001fffff);
        InstallGlEntryLookupWin32();
        InstallGlxWglWin32();
        GlxOptions.openGlInUse = 1;
        AppliedSettings.overlaySupport = 0;
        AppliedSettings.oneVisualPerPixelFormat = 1;
        AppliedSettings.desktopSideHardwareAcceleration = 1;
        AppliedSettings.mesaVisualCompat = 1;
        AppliedSettings.doubleBufferVisualFirst = 1;
        AppliedSettings.glx13Support = 1;
        ResetGlxSwitches();
        UpdateGlxVisualCounts();
        InitGlxVisualConfigs();
    }
    ~MesaGlx() {
        for (int i = 0; i < kGlxClientSlots; ++i)
            if (GlxClientStates[i]) GlxClientGone(i);
        for (int i = xs::MaxClients - 1; i >= 0; --i) xs::RemoveClientIndexResources(i);
        GetGlxBindingHooks().freeAllDriverContexts();
        FreeGlxScreens();
        FreeGlxVisualConfigs();
        ResetGlxSwitches();
        AppliedSettings = saved;
        core.reset();
    }
    int run(uint8_t minor, std::initializer_list<uint32_t> fields) {
        glxtest::Bytes f;
        for (uint32_t v : fields) f.u32(v);
        return dispatch(Request(minor, f), false, 1);
    }
    uint32_t word(size_t at) const { return GlxRead32(reply.data() + at, false); }
};

}  // namespace

TEST_CASE_METHOD(MesaGlx, "Mesa's pixel formats become visual configurations and FBConfigs", "[glx][wgl]") {
    int32_t pseudo = 0, trueColor = 0;
    GlxOverlayVisualCounts(&pseudo, &trueColor);
    INFO("configurations " << GlxVisualConfigCount << ", true " << trueColor);
    CHECK(trueColor > 1);
    REQUIRE(GlxVisualConfigCount > 0);
    CHECK(GlxVisualConfigs[0].doubleBuffer == 1);
    REQUIRE(GlxBoundVisualCount >= 1);
    REQUIRE(GlxScreens);
    CHECK(GlxScreens[0].fbConfigCount == GlxBoundVisualCount);
    CHECK(WglPbufferSupport == 1);
    CHECK(WglMakeCurrentReadSupport == 1);
    CHECK(Glx13Enabled());
    REQUIRE(run(7, {1, 4}) == kvlc::Success);
    CHECK(word(12) == 4);
    REQUIRE(run(21, {0}) == kvlc::Success);
    CHECK(word(8) == uint32_t(GlxBoundVisualCount));
    // A bound configuration draws to windows and pbuffers.
    uint32_t drawable = 0;
    for (int i = 0; i < 34; ++i)
        if (word(32 + 8 * i) == 0x8010) drawable = word(36 + 8 * i);
    CHECK((drawable & 5) == 5);
}

TEST_CASE_METHOD(MesaGlx, "GL through GLX requests into a pbuffer", "[glx][wgl]") {
    REQUIRE(GlxScreens);
    REQUIRE(GlxScreens[0].fbConfigCount > 0);
    uint32_t fb = GlxScreens[0].fbConfigs[0].value[kFbId];
    REQUIRE(run(27, {0, fb, 0x6300, 2, 0x8041, 16, 0x8040, 8}) == kvlc::Success);
    REQUIRE(run(24, {0x5000, fb, 0, 0x8014, 0, 0}) == kvlc::Success);
    REQUIRE(run(26, {0, 0x6300, 0x6300, 0x5000}) == kvlc::Success);
    uint32_t tag = word(8);
    REQUIRE(tag == 1);
    REQUIRE(GlDrawables);
    CHECK(GlDrawables->pbuffer != nullptr);
    glxtest::Bytes red;
    red.f32(1).f32(0).f32(0).f32(1);
    glxtest::Bytes bits;
    bits.u32(0x4000);
    REQUIRE(dispatch(RenderRequest(false, tag, {Command(false, 130, red.b), Command(false, 127, bits.b)}), false, 1) ==
            kvlc::Success);
    glxtest::Bytes read;
    read.u32(tag).u32(2).u32(3).u32(1).u32(1).u32(0x1908).u32(0x1401).u8(0).u8(0).u16(0);
    REQUIRE(dispatch(Request(111, read), false, 1) == kvlc::Success);
    REQUIRE(reply.size() >= 36);
    CHECK(reply[32] == 255);
    CHECK(reply[33] == 0);
    CHECK(reply[34] == 0);
    // Released and destroyed: no GL drawable stays.
    REQUIRE(run(26, {tag, 0, 0, 0}) == kvlc::Success);
    REQUIRE(run(28, {0x6300}) == kvlc::Success);
    CHECK(GlDrawables == nullptr);
}

TEST_CASE_METHOD(MesaGlx, "a restart frees every driver context and GL drawable", "[glx][wgl]") {
    REQUIRE(GlxScreens);
    uint32_t fb = GlxScreens[0].fbConfigs[0].value[kFbId];
    REQUIRE(run(27, {0, fb, 0x6300, 0}) == kvlc::Success);
    REQUIRE(run(24, {0x5000, fb, 0, 0x8014, 0, 0}) == kvlc::Success);
    REQUIRE(run(26, {0, 0x6300, 0x6300, 0x5000}) == kvlc::Success);
    REQUIRE(GlDrawables);
    for (int i = 0; i < 3; ++i) {
        UpdateGlxVisualCounts();
        InitGlxVisualConfigs();
    }
    CHECK(GlDrawables == nullptr);
    CHECK(GlxScreens != nullptr);
}
