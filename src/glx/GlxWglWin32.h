// Installs the WGL binding of the GLX server (the screens' operation slots, the driver probe, GL
// drawables and their child window class "DQR-GLX-Wnd") and the pixel-format enumeration on the
// screen's device context. Called once at start, before any session thread runs, after the GL
// entry lookup. Win32 side; neutral header.
#pragma once

#include <cstdint>

namespace kvlc::glx {

void InstallGlxWglWin32();

// The WGL calls of the binding that go through a seam (foundation/util/Seam.h): a test counts or
// stands in for them (layer planes are stubs in Wine). A null member calls opengl32's own.
// Handles are opaque pointers; results are the calls' BOOL or count.
struct GlxWglCallHooks {
    int (*makeCurrent)(void* dc, void* context) = nullptr;  // wglMakeCurrent
    int (*deleteContext)(void* context) = nullptr;          // wglDeleteContext
    int (*setLayerPaletteEntries)(void* dc, int layer, int start, int count, const uint32_t* colors) = nullptr;
    int (*realizeLayerPalette)(void* dc, int layer, int realize) = nullptr;
};
void SetGlxWglCallHooks(const GlxWglCallHooks& hooks);
GlxWglCallHooks GetGlxWglCallHooks();

}  // namespace kvlc::glx
