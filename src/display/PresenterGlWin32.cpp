// Win32: the desktop services of the presenter's GL windows: client origins, the native windows
// that cover a window, and the GL front buffer of a window read through its own WGL context
// (opengl32 loaded on first use; the caller's current context is put back). Notifier thread.
#define NOMINMAX
#include <windows.h>

#include "display/PresenterGl.h"

namespace kvlc::display {

namespace {

// The members start as null, so an export that could not be found shows up in Wgl's test.
struct WglExports {
    HGLRC(WINAPI* getCurrentContext)() = nullptr;
    HDC(WINAPI* getCurrentDC)() = nullptr;
    HGLRC(WINAPI* createContext)(HDC) = nullptr;
    BOOL(WINAPI* makeCurrent)(HDC, HGLRC) = nullptr;
    void(WINAPI* readBuffer)(unsigned) = nullptr;
    void(WINAPI* readPixels)(int, int, int, int, unsigned, unsigned, void*) = nullptr;
    void(WINAPI* pixelStorei)(unsigned, int) = nullptr;
    BOOL(WINAPI* deleteContext)(HGLRC) = nullptr;
};

template <typename Fn>
void Load(HMODULE module, Fn* to, const char* name) {
    *to = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Loading is tried once, and a failure is remembered because `loaded` is set first. deleteContext
// is not part of the test, so reading works without it and DeleteGlContext checks it itself.
const WglExports* Wgl() {
    static WglExports w;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        if (HMODULE gl = LoadLibraryW(L"opengl32.dll")) {
            Load(gl, &w.getCurrentContext, "wglGetCurrentContext");
            Load(gl, &w.getCurrentDC, "wglGetCurrentDC");
            Load(gl, &w.createContext, "wglCreateContext");
            Load(gl, &w.makeCurrent, "wglMakeCurrent");
            Load(gl, &w.readBuffer, "glReadBuffer");
            Load(gl, &w.readPixels, "glReadPixels");
            Load(gl, &w.pixelStorei, "glPixelStorei");
            Load(gl, &w.deleteContext, "wglDeleteContext");
        }
    }
    return w.getCurrentContext && w.getCurrentDC && w.createContext && w.makeCurrent && w.readBuffer && w.readPixels &&
                   w.pixelStorei
               ? &w
               : nullptr;
}

// On failure x and y are left untouched, so the caller's defaults stand.
bool ClientOrigin(void* hwnd, int32_t* x, int32_t* y) {
    POINT p{0, 0};
    if (!hwnd || !ClientToScreen(static_cast<HWND>(hwnd), &p)) return false;
    *x = p.x;
    *y = p.y;
    return true;
}

struct AboveWalk {
    HWND stop;
    std::vector<MonitorRect>* out;
};

// EnumWindows goes through the top-level windows from the top of the Z order, so ending at the
// target leaves just those above it. Hidden windows are skipped, as they cover nothing.
BOOL CALLBACK CollectAbove(HWND hwnd, LPARAM param) {
    auto* walk = reinterpret_cast<AboveWalk*>(param);
    if (hwnd == walk->stop) return FALSE;
    RECT r;
    if (IsWindowVisible(hwnd) && GetWindowRect(hwnd, &r)) walk->out->push_back({r.left, r.top, r.right, r.bottom});
    return TRUE;
}

// `hwnd` has to be a top-level window: the enumeration does not visit child windows and would not
// stop at one.
void WindowsAbove(void* hwnd, std::vector<MonitorRect>* out) {
    AboveWalk walk{static_cast<HWND>(hwnd), out};
    EnumWindows(CollectAbove, reinterpret_cast<LPARAM>(&walk));
}

// The context is made on the first read and kept in window->glContext for later reads, until
// DeleteGlContext gets it. `out` must hold width x height values.
bool ReadGlPixels(xserver::WindowRecord* window, int x, int y, int width, int height, uint32_t* out) {
    const WglExports* gl = Wgl();
    HWND child = static_cast<HWND>(window->glHwnd);
    if (!gl || !child) return false;
    HDC dc = GetDC(child);
    if (!dc) return false;
    // Both must be fetched before makeCurrent replaces them, as the caller may be in the middle of
    // its own GL work.
    const HGLRC savedContext = gl->getCurrentContext();
    const HDC savedDc = gl->getCurrentDC();
    if (!window->glContext) window->glContext = gl->createContext(dc);
    bool ok = false;
    if (window->glContext && gl->makeCurrent(dc, static_cast<HGLRC>(window->glContext))) {
        constexpr unsigned Front = 0x0404, Bgra = 0x80E1, UnsignedByte = 0x1401, PackAlignment = 0x0D05;
        // Rows of 4-byte pixels are multiples of 4, so this alignment adds no padding and rows
        // follow each other at exactly `width` values.
        gl->pixelStorei(PackAlignment, 4);
        gl->readBuffer(Front);
        gl->readPixels(x, y, width, height, Bgra, UnsignedByte, out);
        ok = true;
    }
    // Runs also when makeCurrent failed. If nothing was current before, both values are null and
    // the thread is left without a context. The DC is released only after it is no longer current.
    gl->makeCurrent(savedDc, savedContext);
    ReleaseDC(child, dc);
    return ok;
}

void DeleteGlContext(void* context) {
    const WglExports* gl = Wgl();
    if (!gl || !context || !gl->deleteContext) return;
    // Not left current on this thread.
    if (gl->getCurrentContext() == static_cast<HGLRC>(context)) gl->makeCurrent(nullptr, nullptr);
    gl->deleteContext(static_cast<HGLRC>(context));
}

void DestroyGlWindow(void* hwnd) {
    // The child may already have gone with its parent window, so the handle is tested first; a
    // null handle also fails the test.
    if (IsWindow(static_cast<HWND>(hwnd))) DestroyWindow(static_cast<HWND>(hwnd));
}

}  // namespace

void InstallGlPresenter() {
    // Starts from the hooks already set, so that redrawAfterExpose, which is not filled in here,
    // keeps its value.
    GlPresenterHooks hooks = GetGlPresenterHooks();
    hooks.clientOrigin = ClientOrigin;
    hooks.windowsAbove = WindowsAbove;
    hooks.readGlPixels = ReadGlPixels;
    hooks.deleteGlContext = DeleteGlContext;
    hooks.destroyGlWindow = DestroyGlWindow;
    SetGlPresenterHooks(hooks);
}

}  // namespace kvlc::display
