// Win32 side of the glxgears-like benchmark.
#define NOMINMAX
#include <windows.h>

#include "GearsBench.h"

#include <cstdio>
#include <memory>

#include "GlCalls.h"
#include "MesaGlx.h"
#include "glx/GlxServer.h"

namespace kvlc::glx::bench {

// One rig type serves both sides: the client side fills glx and parent, the direct side fills
// window and frame. Both record the DC and context they draw with, because the sides share a
// thread that has one current context at a time; Enter must switch to a rig before its frames are
// run. A null window marks a client rig, whose DC and context belong to the GLX server and are not
// released here.
struct GearsRig {
    std::unique_ptr<glxtest::MesaGlx> glx;
    std::unique_ptr<glxtest::NativeParent> parent;
    HWND window = nullptr;  // the direct side's own window
    HDC dc = nullptr;       // the DC and context current on the rig's side
    HGLRC context = nullptr;
    std::vector<glcalls::Call> frame;
};

namespace {

// Frees the half-built rig and returns null, so a constructor can report, clean up and leave in
// one statement.
GearsRig* Failed(GearsRig* rig, const char* what) {
    std::fprintf(stderr, "bench_glx_gears: %s\n", what);
    FreeGearsRig(rig);
    return nullptr;
}

}  // namespace

GearsRig* NewClientGears(int size, uint32_t window, uint32_t tag, const Requests& setup) {
    auto* rig = new GearsRig();
    rig->glx = std::make_unique<glxtest::MesaGlx>();
    rig->parent = std::make_unique<glxtest::NativeParent>();
    rig->glx->core->root()->hwnd = rig->parent->hwnd;
    uint32_t visual = rig->glx->doubleBufferedVisual();
    if (!visual || !glxtest::MappedWindow(window, 0, 0, size, size, visual, rig->parent->hwnd))
        return Failed(rig, "no GL window");
    const uint32_t context = window + 1;
    // Requests 3 and 5 are GLX CreateContext and MakeCurrent; the word at offset 8 of the latter's
    // reply is the context tag. It has to equal the caller's tag, since the prepared stream was
    // made for that one.
    if (rig->glx->run(3, {context, visual, 0, 0, 0}) != 0 || rig->glx->run(5, {window, context, 0}) != 0 ||
        rig->glx->word(8) != tag)
        return Failed(rig, "no current context under the stream's tag");
    for (const auto& r : setup) {
        uint8_t status = rig->glx->send(r);
        if (status != 0 && status != 0x80) return Failed(rig, "a set-up request failed");
    }
    // MakeCurrent has left the server's context current on this thread; it is noted here so that
    // Enter can return to it after the direct side has taken over.
    rig->dc = wglGetCurrentDC();
    rig->context = wglGetCurrentContext();
    return rig;
}

bool ClientFrame(GearsRig* rig, const Requests& frame) {
    for (const auto& r : frame) {
        uint8_t status = rig->glx->send(r);
        if (status != 0 && status != 0x80) return false;
    }
    return true;
}

GearsRig* NewDirectGears(int size, const std::string& setupCalls) {
    auto* rig = new GearsRig();
    WNDCLASSA c = {};
    c.style = CS_OWNDC;
    c.lpfnWndProc = DefWindowProcA;
    c.hInstance = GetModuleHandleA(nullptr);
    c.lpszClassName = "KvlcGearsDirect";
    RegisterClassA(&c);
    RECT r = {0, 0, size, size};
    // Grows the rectangle by the frame and caption so that the client area is size x size. Left
    // and top become negative, hence the subtractions below.
    AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
    rig->window = CreateWindowA(c.lpszClassName, "", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, r.right - r.left,
                                r.bottom - r.top, nullptr, nullptr, c.hInstance, nullptr);
    if (!rig->window) return Failed(rig, "no window");
    rig->dc = GetDC(rig->window);
    PIXELFORMATDESCRIPTOR pfd = {sizeof pfd, 1};
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.cColorBits = 24;
    pfd.cDepthBits = 24;
    int format = ChoosePixelFormat(rig->dc, &pfd);
    // The pixel format has to be set before wglCreateContext, which makes a context for the DC's
    // format.
    if (!format || !SetPixelFormat(rig->dc, format, &pfd)) return Failed(rig, "no pixel format");
    rig->context = wglCreateContext(rig->dc);
    if (!rig->context || !wglMakeCurrent(rig->dc, rig->context)) return Failed(rig, "no context");
    // No wait for the display's refresh, as the client's contexts.
    typedef BOOL(WINAPI * SwapInterval)(int);
    // wglGetProcAddress needs a current context, so this follows wglMakeCurrent. Without the
    // extension it gives null and the interval stays as it is.
    if (auto interval = reinterpret_cast<SwapInterval>(
            reinterpret_cast<void*>(wglGetProcAddress("wglSwapIntervalEXT"))))
        interval(0);
    std::vector<glcalls::Call> calls;
    std::string unknown;
    if (!glcalls::Parse(setupCalls, &calls, &unknown) || !glcalls::Play(calls)) return Failed(rig, "set-up calls");
    return rig;
}

bool SetDirectFrame(GearsRig* rig, const std::string& frameCalls) {
    std::string unknown;
    rig->frame.clear();
    return glcalls::Parse(frameCalls, &rig->frame, &unknown);
}

// The swap is skipped when a call fails to play.
bool DirectFrame(GearsRig* rig) { return glcalls::Play(rig->frame) && SwapBuffers(rig->dc); }

bool Enter(GearsRig* rig) { return wglMakeCurrent(rig->dc, rig->context); }

void FreeGearsRig(GearsRig* rig) {
    if (!rig) return;
    // Only the direct side has a window, so a client rig's context is left to its server. The
    // context is released from the thread before it is deleted.
    if (rig->window && rig->context) {
        wglMakeCurrent(nullptr, nullptr);
        wglDeleteContext(rig->context);
    }
    if (rig->window && rig->dc) ReleaseDC(rig->window, rig->dc);
    if (rig->window) DestroyWindow(rig->window);
    // The server goes before the native window that its X window was mapped over.
    rig->glx.reset();
    rig->parent.reset();
    delete rig;
}

}  // namespace kvlc::glx::bench
