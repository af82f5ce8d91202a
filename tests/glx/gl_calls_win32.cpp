// Makes GL calls straight through opengl32 into a window of its own, for tests that compare what
// the GLX server draws with the same calls made directly:
//   gl_calls <calls file> <width> <height> <depth bits> <picture.ppm>
// The calls file holds one call a line (GlCalls.h). The window's client area is width x height
// with a double-buffered RGBA pixel format of that depth buffer; after the last call the back
// buffer is read into a binary PPM (top row first). Exit 0, or 1 with a line on the error stream.
// Win32 world.
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GlCalls.h"
#include "foundation/util/ProcessEnd.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "gl_calls: %s (error %lu)\n", what, static_cast<unsigned long>(GetLastError()));
    EndProcess(1);
}

template <class F>
F Gl(const char* name) {
    static HMODULE gl = LoadLibraryA("opengl32.dll");
    auto f = gl ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(gl, name))) : nullptr;
    if (!f) Fail(name);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: gl_calls <calls file> <width> <height> <depth bits> <picture.ppm>\n");
        EndProcess(1);
    }
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);

    WNDCLASSA wc = {};
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "KvlcGlCalls";
    RegisterClassA(&wc);
    RECT r = {0, 0, width, height};
    AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
    HWND window = CreateWindowA(wc.lpszClassName, "gl_calls", WS_OVERLAPPEDWINDOW, 0, 0, r.right - r.left,
                                r.bottom - r.top, nullptr, nullptr, wc.hInstance, nullptr);
    if (!window) Fail("CreateWindow");
    ShowWindow(window, SW_SHOWNA);
    HDC dc = GetDC(window);
    PIXELFORMATDESCRIPTOR pfd = {sizeof pfd, 1};
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 24;
    pfd.cDepthBits = BYTE(std::atoi(argv[4]));
    int format = ChoosePixelFormat(dc, &pfd);
    if (!format || !SetPixelFormat(dc, format, &pfd)) Fail("pixel format");
    HGLRC context = wglCreateContext(dc);
    if (!context || !wglMakeCurrent(dc, context)) Fail("context");

    std::ifstream in(argv[1]);
    if (!in) Fail("calls file");
    std::stringstream text;
    text << in.rdbuf();
    std::vector<glcalls::Call> calls;
    std::string unknown;
    if (!glcalls::Parse(text.str(), &calls, &unknown)) {
        std::fprintf(stderr, "gl_calls: unknown call %s\n", unknown.c_str());
        EndProcess(1);
    }
    if (!glcalls::Play(calls)) Fail("opengl32 entries");
    Gl<void(WINAPI*)()>("glFinish")();
    std::vector<unsigned char> pixels(size_t(width) * height * 3);
    Gl<void(WINAPI*)(unsigned, int)>("glPixelStorei")(0x0D05, 1);  // GL_PACK_ALIGNMENT
    Gl<void(WINAPI*)(unsigned)>("glReadBuffer")(0x0405);           // GL_BACK
    // RGB bytes, the bottom row first.
    Gl<void(WINAPI*)(int, int, int, int, unsigned, unsigned, void*)>("glReadPixels")(0, 0, width, height, 0x1907,
                                                                                     0x1401, pixels.data());

    std::FILE* out = std::fopen(argv[5], "wb");
    if (!out) Fail("picture file");
    std::fprintf(out, "P6\n%d %d\n255\n", width, height);
    for (int y = height - 1; y >= 0; --y) std::fwrite(&pixels[size_t(y) * width * 3], 1, size_t(width) * 3, out);
    std::fclose(out);
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(context);
    ReleaseDC(window, dc);
    DestroyWindow(window);
    EndProcess(0);
}
