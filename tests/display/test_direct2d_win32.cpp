// The presenter's Direct2D road under Wine (Direct3D 11 over Mesa on the test X server): a surface
// draws a pixmap's boxes into its window (depth 8 through its colormap), the pointer marker, the
// white beside a small source, a resized window; and the refusals. Pixels are read back from the
// screen, so the test needs the screen alone.
#define NOMINMAX
#include <windows.h>

#include "display/DisplayNative.h"

#include <catch2/catch.hpp>

#include <cstdint>
#include <vector>

using namespace kvlc::display;

namespace {

constexpr int X
= 200, Y = 150;  // the test window's place on the screen

struct TestWindow {
    HWND hwnd = nullptr;
    void* surface = nullptr;
    TestWindow(int width, int height, DWORD exStyle = 0) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"d2d test";
        wc.hbrBackground = CreateSolidBrush(RGB(0xff, 0, 0xff));
        RegisterClassW(&wc);
        hwnd = CreateWindowExW(exStyle, L"d2d test", L"d2d test", WS_POPUP | WS_VISIBLE, X, Y, width, height, nullptr,
                               nullptr, wc.hInstance, nullptr);
        SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
        // Frames presented before the window is on the screen would be lost: wait for its background.
        for (int i = 0; i < 100 && !OnScreen(); ++i) Sleep(50);
        // From now on nothing but the surface draws into it.
        SetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND, 0);
        ValidateRect(hwnd, nullptr);
    }
    bool OnScreen();
    ~TestWindow() {
        DestroyD2DSurface(surface);
        DestroyWindow(hwnd);
    }
    static void Pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    int prepare(int width, int height, bool refuseTopmost = false) {
        D2DSurfaceRequest r;
        r.hwnd = hwnd;
        r.width = width;
        r.height = height;
        r.flipDiscard = true;
        r.refuseTopmost = refuseTopmost;
        return PrepareD2DSurface(&surface, &r);
    }
};

// The screen's pixel (0xRRGGBB) at a point of the test window.
uint32_t ScreenPixel(int x, int y) {
    HDC screen = GetDC(nullptr);
    const COLORREF c = GetPixel(screen, X + x, Y + y);
    ReleaseDC(nullptr, screen);
    return uint32_t(GetRValue(c)) << 16 | uint32_t(GetGValue(c)) << 8 | GetBValue(c);
}

bool TestWindow::OnScreen() {
    Pump();
    return ScreenPixel(0, 0) == 0xff00ff;
}

// Waits until the screen shows every expected pixel (x, y, colour); false after 5 s.
struct Expect {
    int x, y;
    uint32_t colour;
};
bool Shows(std::initializer_list<Expect> expected) {
    for (int i = 0; i < 100; ++i) {
        TestWindow::Pump();
        bool all = true;
        for (const Expect& e : expected) all = all && ScreenPixel(e.x, e.y) == e.colour;
        if (all) return true;
        Sleep(50);
    }
    for (const Expect& e : expected) UNSCOPED_INFO(e.x << "," << e.y << ": " << std::hex << ScreenPixel(e.x, e.y));
    return false;
}

// A depth-24 pixmap of one colour (B, G, R, 0 in memory).
struct Pixels {
    int width, height;
    std::vector<uint32_t> data;
    Pixels(int w, int h, uint32_t colour) : width(w), height(h), data(size_t(w) * h, colour) {}
    PresentSource source() const {
        PresentSource s;
        s.pixels = data.data();
        s.stride = width * 4;
        s.width = width;
        s.height = height;
        s.depth = 24;
        s.bitsPerPixel = 32;
        return s;
    }
    void fill(int x1, int y1, int x2, int y2, uint32_t colour) {
        for (int y = y1; y < y2; ++y)
            for (int x = x1; x < x2; ++x) data[size_t(y) * width + x] = colour;
    }
};

}  // namespace

// Under Wine only the first swap chain of a process reaches the screen: every pixel check uses
// one window.
TEST_CASE(
    "A Direct2D surface shows its pixmap's boxes, depth 8 through the colormap, the marker, the white "
    "beside a small source, and follows a resized window") {
    TestWindow w(64, 48);
    Pixels pixmap(64, 48, 0x112233);
    REQUIRE(w.prepare(64, 48) == D2DNewSurface);
    const PresentBox all{0, 0, 64, 48};
    UploadRegionD2D(w.surface, pixmap.source(), &all, 1, 0, 0);
    REQUIRE(PresentD2DSurface(w.surface, D2DDrawing{}) == D2DPresented);
    CHECK(Shows({{0, 0, 0x112233}, {63, 47, 0x112233}}));

    // Only the uploaded box changes; the next frame finds the surface ready.
    pixmap.fill(0, 0, 64, 48, 0xa0b0c0);
    REQUIRE(w.prepare(64, 48) == D2DReady);
    const PresentBox box{10, 20, 30, 25};
    UploadRegionD2D(w.surface, pixmap.source(), &box, 1, 0, 0);
    REQUIRE(PresentD2DSurface(w.surface, D2DDrawing{}) == D2DPresented);
    CHECK(Shows({{10, 20, 0xa0b0c0}, {29, 24, 0xa0b0c0}, {9, 20, 0x112233}, {30, 24, 0x112233}, {10, 25, 0x112233}}));

    // Depth 8: indices through the colormap, placed at box - (dx, dy).
    std::vector<uint8_t> indices(16 * 8, 7);
    std::vector<uint32_t> colormap(256, 0);
    colormap[7] = 0x00ff8000;
    PresentSource eight;
    eight.pixels = indices.data();
    eight.stride = 16;
    eight.width = 16;
    eight.height = 8;
    eight.depth = 8;
    eight.bitsPerPixel = 8;
    eight.colormap = colormap.data();
    const PresentBox corner{0, 0, 4, 4};
    REQUIRE(w.prepare(64, 48) == D2DReady);
    UploadRegionD2D(w.surface, eight, &corner, 1, -40, -30);
    D2DDrawing marker;
    marker.markerX = 20;
    marker.markerY = 10;
    REQUIRE(PresentD2DSurface(w.surface, marker) == D2DPresented);
    // Black from 14 to 26, white from 16 to 24.
    CHECK(Shows({{40, 30, 0xff8000},
                 {43, 33, 0xff8000},
                 {44, 34, 0x112233},
                 {14, 4, 0},
                 {25, 15, 0},
                 {16, 6, 0xffffff},
                 {23, 13, 0xffffff},
                 {26, 16, 0x112233}}));

    // A smaller pixmap makes a new source bitmap; the target beside it is cleared white.
    Pixels lesser(32, 24, 0x204060);
    REQUIRE(w.prepare(32, 24) == D2DNewSurface);
    const PresentBox half{0, 0, 32, 24};
    UploadRegionD2D(w.surface, lesser.source(), &half, 1, 0, 0);
    D2DDrawing white;
    white.clearWhite = true;
    REQUIRE(PresentD2DSurface(w.surface, white) == D2DPresented);
    CHECK(Shows({{31, 23, 0x204060}, {32, 23, 0xffffff}, {63, 47, 0xffffff}}));

    // A larger window: the swap chain follows it, and the bitmaps are made again.
    SetWindowPos(w.hwnd, nullptr, 0, 0, 96, 64, SWP_NOMOVE | SWP_NOZORDER);
    TestWindow::Pump();
    REQUIRE(w.prepare(32, 24) == D2DNewSurface);
    UploadRegionD2D(w.surface, lesser.source(), &half, 1, 0, 0);
    REQUIRE(PresentD2DSurface(w.surface, white) == D2DPresented);
    CHECK(Shows({{0, 0, 0x204060}, {95, 63, 0xffffff}}));
    CHECK(w.prepare(32, 24) == D2DReady);

    // White filled into the target stays beside the source at the next present, which draws the
    // source over what of it lies under the source. The window is first shown whole in one colour,
    // in both buffers.
    Pixels whole(96, 64, 0x112233);
    const PresentBox wholeBox{0, 0, 96, 64};
    for (int i = 0; i < 2; ++i) {
        REQUIRE(w.prepare(96, 64) >= D2DNewSurface);
        UploadRegionD2D(w.surface, whole.source(), &wholeBox, 1, 0, 0);
        REQUIRE(PresentD2DSurface(w.surface, D2DDrawing{}) == D2DPresented);
    }
    CHECK(Shows({{95, 63, 0x112233}}));
    REQUIRE(w.prepare(32, 24) == D2DNewSurface);
    UploadRegionD2D(w.surface, lesser.source(), &half, 1, 0, 0);
    const PresentBox fills[] = {{40, 30, 60, 50}, {20, 10, 40, 20}};
    REQUIRE(FillWhiteD2D(w.surface, fills, 2));
    REQUIRE(w.prepare(32, 24) == D2DReady);
    REQUIRE(PresentD2DSurface(w.surface, D2DDrawing{}) == D2DPresented);
    CHECK(Shows({{40, 30, 0xffffff}, {59, 49, 0xffffff}, {25, 15, 0x204060}, {35, 15, 0xffffff}}));
    CHECK(ScreenPixel(61, 51) != 0xffffff);
    CHECK_FALSE(FillWhiteD2D(nullptr, fills, 2));
}

TEST_CASE("Direct2D refuses a topmost window without frame bits when asked, and a window that is gone") {
    TestWindow topmost(32, 32, WS_EX_TOPMOST);
    CHECK(topmost.prepare(32, 32, true) == D2DTopmostRefused);
    CHECK(topmost.prepare(32, 32, false) == D2DNewSurface);

    TestWindow gone(32, 32);
    DestroyWindow(gone.hwnd);
    CHECK(gone.prepare(32, 32) == D2DFailed);
    // Nothing to draw from without a surface made.
    CHECK(PresentD2DSurface(gone.surface, D2DDrawing{}) == D2DPresentFailed);
}
