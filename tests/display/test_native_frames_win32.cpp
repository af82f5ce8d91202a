// Native frames under Wine: the system's frame sizes behind the placement arithmetic, and the size
// limits a framed window gets from its size hints.
#define NOMINMAX
#include <windows.h>

#include "WineFrames.h"
#include "display/DisplayScreen.h"
#include "display/NativeFrames.h"
#include "display/WindowHints.h"
#include "foundation/util/AppliedSettings.h"

#include <catch2/catch.hpp>

#include <cstring>

using namespace kvlc::display;
using namespace kvlc::display::test;
namespace xs = kvlc::xserver;

namespace {

// An X window record holding one WM_NORMAL_HINTS property, drawn into a real framed window.
struct HintedWindow {
    xs::WindowRecord record{};
    xs::WindowOptionalPart optional{};
    xs::PropertyNode hints{};
    uint32_t elements[18]{};
    HintedWindow() {
        hints.name = AtomWmNormalHints;
        hints.format = 32;
        hints.length = 18;
        hints.data = elements;
        optional.properties = &hints;
        record.optional = &optional;
    }
};
HintedWindow* Current = nullptr;

LRESULT CALLBACK FramedProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_GETMINMAXINFO && Current && Current->record.hwnd == hwnd) {
        FillNativeMinMaxInfo(&Current->record, reinterpret_cast<MINMAXINFO*>(lParam));
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND CreateFramed(DWORD style) {
    static const bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = FramedProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"FramesTest";
        return RegisterClassW(&wc) != 0;
    }();
    REQUIRE(registered);
    return CreateWindowExW(0, L"FramesTest", L"frames", style, 50, 50, 300, 200, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

SIZE WindowSize(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

}  // namespace

TEST_CASE("Wine's frames are the ones the placement tests assume") {
    InstallNativeFrames();
    const NativeFrameHooks hooks = GetNativeFrameHooks();
    const uint32_t styles[] = {0x00CF0000u, 0x00CC0000u, 0x00CE0000u, 0x00C80000u,
                               0x00C00000u, 0x80000000u, 0x80840000u, 0x80800000u};
    for (uint32_t style : styles)
        for (uint32_t ex : {0u, kExStyleToolWindow | kExStyleTopmost}) {
            CAPTURE(style, ex);
            MonitorRect system{100, 100, 400, 300}, assumed = system;
            hooks.adjustFrameRect(nullptr, &system, style, ex);
            WineAdjustFrameRect(nullptr, &assumed, style, ex);
            CHECK(system == assumed);
        }
    CHECK(hooks.cascadeStep() == WineCascadeStep());

    // Per-monitor DPI where the system has it: the window's DPI, else the nearest monitor's (96 on
    // Xvfb), the same frames.
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    DpiState.adjustWindowRectExForDpi = reinterpret_cast<void*>(GetProcAddress(user32, "AdjustWindowRectExForDpi"));
    DpiState.getDpiForWindow = reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow"));
    if (DpiState.adjustWindowRectExForDpi && DpiState.getDpiForWindow) {
        const HWND probe = CreateFramed(WS_OVERLAPPEDWINDOW);
        REQUIRE(probe);
        for (HWND hwnd : {probe, HWND(nullptr)}) {
            MonitorRect system{100, 100, 400, 300}, assumed = system;
            hooks.adjustFrameRect(hwnd, &system, 0x00CF0000u, 0);
            WineAdjustFrameRect(nullptr, &assumed, 0x00CF0000u, 0);
            CHECK(system == assumed);
        }
        DestroyWindow(probe);
    } else {
        WARN("no AdjustWindowRectExForDpi or GetDpiForWindow: the per-DPI frames are not checked");
    }
    DpiState = DpiStateRecord{};

    const HWND hwnd = CreateFramed(WS_OVERLAPPEDWINDOW);
    REQUIRE(hwnd);
    CHECK(hooks.windowStyle(hwnd) == (WS_OVERLAPPEDWINDOW | WS_CLIPSIBLINGS));
    int32_t border = 0, caption = 0;
    NativeFrameMetrics(hwnd, &border, &caption);
    CHECK((border == 4 && caption == 19));
    // Minimised: measured without WS_MINIMIZE.
    ShowWindow(hwnd, SW_MINIMIZE);
    NativeFrameMetrics(hwnd, &border, &caption);
    CHECK((border == 4 && caption == 19));
    DestroyWindow(hwnd);
}

TEST_CASE("The desktop rectangle of a framed window takes its native window's style") {
    InstallNativeFrames();
    RootRect = RootRectRecord{0, 0, 1920, 1080};
    HintedWindow w;
    w.record.hostFlags = HostFlag::GeometrySynced;
    const HWND hwnd = CreateFramed(WS_CAPTION | WS_SYSMENU);  // a dialog frame, no thick frame
    REQUIRE(hwnd);
    w.record.hwnd = hwnd;
    CHECK(XToHostRect(&w.record, 200, 150, 100, 80) == HostRect{200, 150, 106, 105});
    w.record.hwnd = nullptr;  // no native window yet: the style of the hints (none: overlapped)
    CHECK(XToHostRect(&w.record, 200, 150, 100, 80) == HostRect{200, 150, 108, 107});
    DestroyWindow(hwnd);
    RootRect = RootRectRecord{};
}

TEST_CASE("A framed window's size stays within its size hints and frame") {
    RootRect = RootRectRecord{0, 0, 1920, 1080};
    HintedWindow w;
    Current = &w;
    w.elements[0] = 0x30;  // minimum and maximum
    w.elements[5] = 200, w.elements[6] = 100;
    w.elements[7] = 400, w.elements[8] = 300;
    const HWND hwnd = CreateFramed(WS_OVERLAPPEDWINDOW);
    REQUIRE(hwnd);
    w.record.hwnd = hwnd;
    ShowWindow(hwnd, SW_SHOWNORMAL);
    // The default procedure keeps a sized window between the minimum and maximum track sizes.
    SetWindowPos(hwnd, nullptr, 0, 0, 10, 10, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    SIZE s = WindowSize(hwnd);
    CHECK((s.cx == 208 && s.cy == 127));
    SetWindowPos(hwnd, nullptr, 0, 0, 5000, 5000, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    s = WindowSize(hwnd);
    CHECK((s.cx == 408 && s.cy == 327));
    // Maximised: the maximum size.
    ShowWindow(hwnd, SW_MAXIMIZE);
    s = WindowSize(hwnd);
    CHECK((s.cx == 408 && s.cy == 327));
    CHECK((GetWindowLongW(hwnd, GWL_STYLE) & WS_MAXIMIZEBOX));

    // Hints whose element count does not reach the maximum: only the minimum applies.
    ShowWindow(hwnd, SW_RESTORE);
    w.hints.length = 7;
    SetWindowPos(hwnd, nullptr, 0, 0, 900, 700, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    s = WindowSize(hwnd);
    CHECK((s.cx == 900 && s.cy == 700));
    Current = nullptr;
    DestroyWindow(hwnd);
    RootRect = RootRectRecord{};
}
