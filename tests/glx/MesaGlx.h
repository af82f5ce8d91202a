// The GLX server on Wine's opengl32 and Mesa, for the GLX tests and benchmark under Wine: a core
// screen with the WGL binding installed, Mesa's pixel formats made into visual configurations and
// the server started; requests run through the dispatcher as X client 1. Also a shown top-level
// window standing for the main window (the X windows' native window in single-window mode) and
// mapped X windows over it. Win32 side (the test thread); neutral header.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "CoreFixture.h"
#include "GlxFixture.h"
#include "foundation/util/AppliedSettings.h"

namespace glxtest {

struct MesaGlx : GlxFixture {
    std::unique_ptr<kvlc::xserver::test::CoreScreen> core;
    AppliedSettingsRecord saved = AppliedSettings;

    MesaGlx();
    ~MesaGlx();
    // The request of the minor with 32-bit fields; the status (the reply in `reply`).
    int run(uint8_t minor, std::initializer_list<uint32_t> fields);
    uint32_t word(size_t at) const;
    // The first double-buffered configuration's visual, or 0.
    uint32_t doubleBufferedVisual() const;
};

// A shown top-level window of 400 x 300 (null handle when it could not be made).
struct NativeParent {
    void* hwnd = nullptr;
    NativeParent();
    ~NativeParent();
};

// An X window of the root registered under the id, with the native window, mapped; null when it
// could not be made.
kvlc::xserver::WindowRecord* MappedWindow(uint32_t id, int x, int y, int width, int height, uint32_t visual,
                                          void* native);

}  // namespace glxtest
