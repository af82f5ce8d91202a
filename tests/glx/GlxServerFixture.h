// A GLX server over a core screen for the context and drawable tests: one GLX screen whose slots
// are a fake WGL binding (driver contexts with a recording table, GL drawables attached as the
// binding attaches them, every call counted), two visual configurations (depth 24 RGBA double
// buffered and depth 8 colour index) with their FBConfigs, X windows and pixmaps on demand.
// Portable; the test thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "CoreFixture.h"
#include "GlxFixture.h"
#include "glx/GlxVisualConfigs.h"

namespace glxtest {

struct FakeWgl {
    int creates = 0, destroys = 0, makeCurrents = 0, binds = 0, copies = 0, swaps = 0, glDrawablesDestroyed = 0;
    bool failCreate = false, failMakeCurrent = false, failCopy = false;
    int makeCurrentError = kvlc::BadMatch;
    std::vector<kvlc::glx::GlDriverContext*> live;
};
FakeWgl& Wgl();

struct GlxServerFixture : GlxFixture {
    std::unique_ptr<kvlc::xserver::test::CoreScreen> core;
    kvlc::glx::GlxVisualConfig configs[2] = {};
    kvlc::glx::GlxFbConfig fbConfigs[2] = {};
    uint32_t visualRgba = 0, visualIndex = 0;
    static constexpr uint32_t kFbRgba = 0x90, kFbIndex = 0x91;

    GlxServerFixture();
    ~GlxServerFixture();
    // A mapped child window of the root (depth 24, the root's visual) registered under id.
    kvlc::xserver::WindowRecord* window(uint32_t id, int w = 40, int h = 30);
    // A pixmap of depth 24; its id.
    uint32_t pixmap(int w = 16, int h = 16, int depth = 24);
    // A request of the client through the dispatcher; the status (reply in `reply`).
    int run(uint8_t minor, std::initializer_list<uint32_t> fields, int clientIndex = 1, bool swapped = false);
    int vendor(uint32_t code, std::initializer_list<uint32_t> fields, int clientIndex = 1, bool swapped = false);
    uint32_t word(size_t at) const;
};

}  // namespace glxtest
