// Win32 side of the presenter's benchmark.
#define NOMINMAX
#include <windows.h>

#include "PresenterBench.h"

namespace kvlc::display::bench {

// Holds two memory DCs of the same size, each with its own 32-bit DIB section, so that a transfer
// under test and a plain BitBlt can move identical pixels. NewBenchSurfaces builds them and fills
// the source; BenchSource exposes that memory directly while ReferenceBlit reaches it through
// sourceDC. The window is made on the first BenchWindow call and kept until FreeBenchSurfaces.
struct BenchSurfaces {
    int width, height;
    HDC sourceDC, targetDC;
    HBITMAP sourceBitmap, targetBitmap;
    uint32_t* sourceBits;
    HWND window;
};

namespace {
HBITMAP Section(HDC dc, int w, int h, void** bits) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    // A negative height makes the DIB top-down: row 0 comes first in memory, which is what lets
    // BenchSource give a positive stride from sourceBits.
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    return CreateDIBSection(dc, &info, DIB_RGB_COLORS, bits, nullptr, 0);
}
}  // namespace

BenchSurfaces* NewBenchSurfaces(int width, int height) {
    auto* s = new BenchSurfaces{
        width, height, CreateCompatibleDC(nullptr), CreateCompatibleDC(nullptr), nullptr, nullptr, nullptr, nullptr};
    void* bits = nullptr;
    void* targetBits = nullptr;
    s->sourceBitmap = Section(s->sourceDC, width, height, &bits);
    s->targetBitmap = Section(s->targetDC, width, height, &targetBits);
    if (!s->sourceBitmap || !s->targetBitmap) {
        FreeBenchSurfaces(s);
        return nullptr;
    }
    s->sourceBits = static_cast<uint32_t*>(bits);
    // The product wraps modulo 2^32 and the mask clears the top byte: pixel 1 is 0x9E3779B1,
    // stored as 0x3779B1.
    for (int i = 0; i < width * height; ++i) s->sourceBits[i] = uint32_t(i * 2654435761u) & 0xffffff;
    SelectObject(s->sourceDC, s->sourceBitmap);
    SelectObject(s->targetDC, s->targetBitmap);
    return s;
}

void FreeBenchSurfaces(BenchSurfaces* s) {
    if (!s) return;
    // The DCs go first because GDI does not delete a bitmap that is still selected into one.
    DeleteDC(s->sourceDC);
    DeleteDC(s->targetDC);
    if (s->sourceBitmap) DeleteObject(s->sourceBitmap);
    if (s->targetBitmap) DeleteObject(s->targetBitmap);
    if (s->window) DestroyWindow(s->window);
    delete s;
}

PresentSource BenchSource(BenchSurfaces* s) {
    PresentSource p;
    p.pixels = s->sourceBits;
    p.stride = s->width * 4;
    p.width = s->width;
    p.height = s->height;
    p.depth = 24;
    p.bitsPerPixel = 32;
    return p;
}

void* BenchTargetDC(BenchSurfaces* s) { return s->targetDC; }

bool ReferenceBlit(BenchSurfaces* s, const PresentBox* boxes, int count) {
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        const PresentBox& b = boxes[i];
        // BitBlt stands before "&& ok" so that the remaining boxes are still copied after one
        // fails.
        ok = BitBlt(s->targetDC, b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1, s->sourceDC, b.x1, b.y1, SRCCOPY) && ok;
    }
    GdiFlush();
    return ok;
}

void FlushGdi() { GdiFlush(); }

void* BenchWindow(BenchSurfaces* s) {
    if (s->window) return s->window;
    WNDCLASSW c{};
    c.lpfnWndProc = DefWindowProcW;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = L"kvlc presenter bench";
    RegisterClassW(&c);
    s->window = CreateWindowExW(0, c.lpszClassName, L"presenter bench", WS_POPUP | WS_VISIBLE, 0, 0, s->width,
                                s->height, nullptr, nullptr, c.hInstance, nullptr);
    // Dispatches what creating and showing the window queued, without waiting for more.
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    return s->window;
}

}  // namespace kvlc::display::bench
