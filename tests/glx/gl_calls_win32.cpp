// Makes GL calls straight through opengl32 into a window of its own, for tests that compare what
// the GLX server draws with the same calls made directly:
//   gl_calls <calls file> <width> <height> <depth bits> <picture.ppm>
// The calls file holds one call a line ("Name arg ..."; the names of tools/testserver/glx.py's
// GL_CALLS and GL_SINGLES). The window's client area is width x height with a double-buffered
// RGBA pixel format of that depth buffer; after the last call the back buffer is read into a
// binary PPM (top row first). Exit 0, or 1 with a line on the error stream. Win32 world.
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/util/ProcessEnd.h"

namespace {

typedef void(WINAPI* U1)(unsigned);
typedef void(WINAPI* V0)();
typedef void(WINAPI* F3)(float, float, float);
typedef void(WINAPI* F4)(float, float, float, float);
typedef void(WINAPI* I4)(int, int, int, int);
typedef void(WINAPI* D6)(double, double, double, double, double, double);
typedef void(WINAPI* UUFv)(unsigned, unsigned, const float*);
typedef void(WINAPI* UU)(unsigned, unsigned);
typedef void(WINAPI* UI)(unsigned, int);
typedef unsigned(WINAPI* GenLists)(int);
typedef void(WINAPI* ReadPixels)(int, int, int, int, unsigned, unsigned, void*);

HMODULE OpenGl = nullptr;

template <class F>
F Gl(const char* name) {
    auto f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(OpenGl, name)));
    if (!f) {
        std::fprintf(stderr, "gl_calls: opengl32 has no %s\n", name);
        EndProcess(1);
    }
    return f;
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "gl_calls: %s (error %lu)\n", what, static_cast<unsigned long>(GetLastError()));
    EndProcess(1);
}

// One call of the file; false when its name is unknown.
bool Call(const std::string& name, const std::vector<double>& a) {
    auto f = [&](size_t i) { return static_cast<float>(a.at(i)); };
    auto u = [&](size_t i) { return static_cast<unsigned>(static_cast<long long>(a.at(i))); };
    if (name == "CallList")
        Gl<U1>("glCallList")(u(0));
    else if (name == "Begin")
        Gl<U1>("glBegin")(u(0));
    else if (name == "End")
        Gl<V0>("glEnd")();
    else if (name == "Normal3f")
        Gl<F3>("glNormal3f")(f(0), f(1), f(2));
    else if (name == "Vertex3f")
        Gl<F3>("glVertex3f")(f(0), f(1), f(2));
    else if (name == "Lightfv" || name == "Materialfv") {
        const float v[4] = {f(2), f(3), f(4), f(5)};
        Gl<UUFv>(name == "Lightfv" ? "glLightfv" : "glMaterialfv")(u(0), u(1), v);
    } else if (name == "ShadeModel")
        Gl<U1>("glShadeModel")(u(0));
    else if (name == "Clear")
        Gl<U1>("glClear")(u(0));
    else if (name == "ClearColor")
        Gl<F4>("glClearColor")(f(0), f(1), f(2), f(3));
    else if (name == "Disable")
        Gl<U1>("glDisable")(u(0));
    else if (name == "Enable")
        Gl<U1>("glEnable")(u(0));
    else if (name == "Frustum")
        Gl<D6>("glFrustum")(a.at(0), a.at(1), a.at(2), a.at(3), a.at(4), a.at(5));
    else if (name == "LoadIdentity")
        Gl<V0>("glLoadIdentity")();
    else if (name == "MatrixMode")
        Gl<U1>("glMatrixMode")(u(0));
    else if (name == "PopMatrix")
        Gl<V0>("glPopMatrix")();
    else if (name == "PushMatrix")
        Gl<V0>("glPushMatrix")();
    else if (name == "Rotatef")
        Gl<F4>("glRotatef")(f(0), f(1), f(2), f(3));
    else if (name == "Translatef")
        Gl<F3>("glTranslatef")(f(0), f(1), f(2));
    else if (name == "Viewport")
        Gl<I4>("glViewport")(int(a.at(0)), int(a.at(1)), int(a.at(2)), int(a.at(3)));
    else if (name == "NewList")
        Gl<UU>("glNewList")(u(0), u(1));
    else if (name == "EndList")
        Gl<V0>("glEndList")();
    else if (name == "GenLists")
        Gl<GenLists>("glGenLists")(int(a.at(0)));
    else
        return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: gl_calls <calls file> <width> <height> <depth bits> <picture.ppm>\n");
        EndProcess(1);
    }
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    OpenGl = LoadLibraryA("opengl32.dll");
    if (!OpenGl) Fail("no opengl32");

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
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        if (!(words >> name)) continue;
        std::vector<double> args;
        for (double v; words >> v;) args.push_back(v);
        if (!Call(name, args)) {
            std::fprintf(stderr, "gl_calls: unknown call %s\n", name.c_str());
            EndProcess(1);
        }
    }
    Gl<V0>("glFinish")();
    std::vector<unsigned char> pixels(size_t(width) * height * 3);
    Gl<UI>("glPixelStorei")(0x0D05, 1);                                                  // GL_PACK_ALIGNMENT
    Gl<U1>("glReadBuffer")(0x0405);                                                      // GL_BACK
    Gl<ReadPixels>("glReadPixels")(0, 0, width, height, 0x1907, 0x1401, pixels.data());  // RGB bytes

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
