// X cursors and colormaps under Wine: the cursor a bitmap or ARGB X cursor becomes, read back with
// GetIconInfo, shows the X cursor's pixels and colours; the pointer is warped only while a window of
// the client has the focus; colormap palettes and the repaint timer.
#define NOMINMAX
#include <windows.h>

#include "CursorScenes.h"

#include "display/Colormaps.h"
#include "display/CursorNative.h"
#include "display/Cursors.h"
#include "display/DisplayHandlers.h"
#include "display/InitDisplay.h"
#include "display/MainWindow.h"
#include "display/MainWindowWin32.h"
#include "display/DisplayScreen.h"
#include "display/MonitorLayout.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "glx/GlxServer.h"
#include "xserver/Pixmap.h"
#include "xserver/Screen.h"
#include "xserver/ScreenSetup.h"
#include "xserver/Window.h"

#include <catch2/catch.hpp>

#include <climits>
#include <cstdlib>
#include <vector>

using namespace kvlc::display;
using namespace kvlc::display::test;

namespace {

// The X server without a root: pixmaps, GCs and cursors on screen 0.
struct CoreSession {
    // The steps depend on each other: the root size is in RootRect before InitDisplayOutput runs,
    // and the settings are reset last, so a test that wants its own setting has to store it after
    // building a CoreSession.
    CoreSession() {
        xs::SetClientLimitFromIdMask(0x001FFFFF);
        xs::ResetPrivates();
        REQUIRE(xs::InitServerResources());
        RootRect.width = RootRect.height = 64;
        REQUIRE(InitDisplayOutput());
        ResetPointerState();
        SettingsResetForTest();
    }
    // Teardown runs from the user to the used. The cursor is taken off the display while
    // Screens[0] still exists, client resources go from the highest index down to 0, and the
    // screens are closed only after that. The server client goes last.
    ~CoreSession() {
        HostDisplayCursor(xs::Screens[0], nullptr);
        for (int i = xs::ClientLimit - 1; i >= 0; --i) xs::RemoveClientIndexResources(i);
        xs::CloseScreens();
        xs::ResetPrivates();
        xs::ClearDepthVisualTypes();
        xs::DestroyServerClient();
    }
};

// A bitmap's pixels as 0x00RRGGBB, top-down.
std::vector<uint32_t> Pixels(HBITMAP bitmap, int* width, int* height) {
    // The size comes from the bitmap itself, so callers need not know how far a cursor was padded.
    BITMAP b{};
    GetObjectW(bitmap, sizeof b, &b);
    *width = b.bmWidth;
    *height = b.bmHeight;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = b.bmWidth;
    // A negative height asks GetDIBits for top-down rows, so that out[y * width + x] is the pixel
    // at (x, y). A positive one would return the image upside down.
    info.bmiHeader.biHeight = -b.bmHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    // At 32 bits a pixel, rows need no padding, so width times height elements hold exactly what
    // GetDIBits writes. A one-bit mask is expanded on the way: clear bits arrive as 0 and set bits
    // as 0xFFFFFF.
    std::vector<uint32_t> out(size_t(b.bmWidth) * b.bmHeight);
    HDC dc = GetDC(nullptr);
    GetDIBits(dc, bitmap, 0, UINT(b.bmHeight), out.data(), &info, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    return out;
}

// What the displayed cursor shows: each pixel over a screen colour, or its ARGB colour plane.
struct Shown {
    int width = 0, height = 0, hotX = 0, hotY = 0;
    bool colour = false;
    std::vector<uint32_t> andPlane, xorPlane;
    // Applies the Windows rule (screen AND mask) XOR colour. Over 0x336699, a set mask with XOR 0
    // leaves 0x336699; a clear mask with XOR 0xFF0000 gives red; a set mask with XOR 0xFFFFFF
    // would invert the screen to 0xCC9966. The top byte is dropped, so alpha plays no part.
    uint32_t at(int x, int y, uint32_t under) const {
        const size_t i = size_t(y) * width + x;
        return ((andPlane[i] & 0xFFFFFF ? under : 0) ^ xorPlane[i]) & 0xFFFFFF;
    }
};

// Splits the cursor into the two planes that Shown::at combines. GetIconInfo hands out new bitmaps
// that the caller owns, so both are deleted here; the cursor itself is only read and stays with
// its owner.
Shown Read(HCURSOR cursor) {
    Shown s;
    ICONINFO info{};
    REQUIRE(GetIconInfo(cursor, &info));
    s.hotX = int(info.xHotspot);
    s.hotY = int(info.yHotspot);
    int w = 0, h = 0;
    std::vector<uint32_t> mask = Pixels(info.hbmMask, &w, &h);
    s.width = w;
    if (info.hbmColor) {
        s.colour = true;
        s.height = h;
        s.andPlane = mask;
        // Width and height were already taken from the mask, which is as large as the image when a
        // colour bitmap exists, so overwriting w and h does no harm.
        s.xorPlane = Pixels(info.hbmColor, &w, &h);
        DeleteObject(info.hbmColor);
    } else {
        // A monochrome cursor: the AND plane above the XOR plane.
        s.height = h / 2;
        // Both planes share one bitmap of double height. For a 32 x 32 cursor the mask is 32 x 64:
        // the first 1024 pixels are the AND plane and the other 1024 the XOR plane.
        s.andPlane.assign(mask.begin(), mask.begin() + ptrdiff_t(w) * s.height);
        s.xorPlane.assign(mask.begin() + ptrdiff_t(w) * s.height, mask.end());
    }
    DeleteObject(info.hbmMask);
    return s;
}

// Takes the same path for both kinds of cursor: look the record up by id, display it on screen 0,
// then return the handle left in the record. The id must already be registered as a resource. The
// handle is borrowed from the record, so callers must not destroy it.
HCURSOR Displayed(uint32_t id) {
    xs::CursorRecord* cursor = LookupCursor(id);
    REQUIRE(cursor);
    HostDisplayCursor(xs::Screens[0], cursor);
    REQUIRE(cursor->host.handle);
    CHECK(NativeCurrentCursor() == cursor->host.handle);
    return static_cast<HCURSOR>(cursor->host.handle);
}

}  // namespace

TEST_CASE("Bitmap cursors become Windows cursors with the X cursor's pixels, colours and hot spot") {
    struct Case {
        const char* name;
        int size;
        bool mask;
        uint32_t fore, back;
        // Whether the result should carry a colour bitmap. It is true in the rows where either
        // colour is something other than pure black or white, since a monochrome cursor can show
        // only those two.
        bool icon;
    };
    const Case cases[] = {
        {"black on white, masked", 16, true, 0x000000, 0xFFFFFF, false},
        {"black, no mask", 16, false, 0x000000, 0xFFFFFF, false},
        {"inverted: white on black", 16, true, 0xFFFFFF, 0x000000, false},
        {"red on blue", 16, true, 0xFF0000, 0x0000FF, true},
        {"green on white", 16, true, 0x00FF00, 0xFFFFFF, true},
        {"33 x 33", 33, true, 0x000000, 0xFFFFFF, false},
        {"64 x 64", 64, true, 0xFFFFFF, 0x000000, false},
        {"coloured 64 x 64", 64, true, 0x3366CC, 0x000000, true},
    };
    for (const Case& c : cases) {
        // Hot spots in each corner region and the middle of the larger sizes.
        for (int hot : {0, c.size / 2, c.size - 1}) {
            CAPTURE(c.name, hot);
            CoreSession s;
            MakeBitmap(SourceId, c.size, c.size, Checks);
            MakeBitmap(MaskId, c.size, c.size, Holes);
            // The vertical hot spot mirrors the horizontal one. For size 16 the three rounds use
            // (0, 15), (8, 7) and (15, 0).
            REQUIRE(Run(HandleCreateCursor, CreateCursorMessage(CursorId, SourceId, c.mask ? MaskId : 0, c.fore, c.back,
                                                                hot, c.size - 1 - hot)) == kvlc::Success);
            const xs::CursorBits* bits = LookupCursor(CursorId)->bits;
            // The stored bits may begin further in than the source bitmap. The hot spot is the
            // same point in both, so the difference is the offset: with hot 8 and xHot 5, stored
            // column 0 is source column 3.
            const int originX = hot - bits->xHot, originY = c.size - 1 - hot - bits->yHot;
            const Shown shown = Read(Displayed(CursorId));
            CHECK(shown.colour == c.icon);
            // The width is rounded up to a multiple of 32: 16 gives 32, and 33 gives 64. The
            // height is only raised to at least 32, so 33 stays 33.
            CHECK(shown.width == ((bits->width + 31) & ~31));
            CHECK(shown.height == std::max<int>(bits->height, 32));
            CHECK(shown.hotX == bits->xHot);
            CHECK(shown.hotY == bits->yHot);
            int wrong = 0;
            // One background could hide a mistake: a pixel left transparent by error looks right
            // over black if black was expected. Three backgrounds also expose pixels that invert
            // the screen.
            for (uint32_t under : {0x000000u, 0xFFFFFFu, 0x336699u})
                for (int y = 0; y < shown.height; ++y)
                    for (int x = 0; x < shown.width; ++x) {
                        const int px = x + originX, py = y + originY;
                        const bool inside = x < bits->width && y < bits->height;
                        // Without a mask only the set source pixels are opaque, so the background
                        // colour never appears in that case. Padding outside the stored bits must
                        // be transparent.
                        const bool opaque = inside && (c.mask ? Holes(px, py) : Checks(px, py));
                        const uint32_t expected = !opaque ? under : Checks(px, py) ? c.fore : c.back;
                        wrong += shown.at(x, y, under) != expected;
                    }
            CHECK(wrong == 0);
        }
    }
}

TEST_CASE("ARGB cursors: alpha-blended at \"AlphaBlendedCursors\" 1, opaque with a mask from alpha at 0") {
    for (int setting : {0, 1}) {
        CAPTURE(setting);
        CoreSession s;
        // Stored after the session has reset the settings and before the cursor is displayed, so
        // that the conversion sees this value.
        StoreSettingInt("AlphaBlendedCursors", setting);
        // The record is built by hand instead of through a create request, which lets the test
        // choose the ARGB pixels directly.
        xs::CursorRecord* cursor = xs::AllocCursorWithBits();
        xs::CursorBits* bits = cursor->bits;
        bits->width = 24;
        bits->height = 40;
        bits->xHot = 23;
        bits->yHot = 39;
        bits->argb = static_cast<uint32_t*>(std::calloc(24 * 40, 4));
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 24; ++x) {
                // The sum wraps at 256, which spreads high and low alpha over the image. At (23,
                // 39) it is 253 + 195 = 448, which wraps to 192.
                const uint32_t a = uint32_t((x * 11 + y * 5) & 0xFF);
                // No colour channel exceeds its alpha, as premultiplied pixels require. At (23,
                // 39), with alpha 192, red is 184, green 64 and blue 187.
                bits->argb[y * 24 + x] = a << 24 | (a * x / 24) << 16 | (a / 3) << 8 | (a * y / 40);
            }
        // Displayed finds cursors by id, so the record has to be registered first.
        REQUIRE(xs::AddResource(CursorId, xs::ResourceTypeCursor, cursor));
        const Shown shown = Read(Displayed(CursorId));
        CHECK(shown.colour);
        CHECK(shown.width == 32);
        CHECK(shown.height == 40);
        CHECK(shown.hotX == 23);
        CHECK(shown.hotY == 39);
        int wrong = 0;
        for (int y = 0; y < shown.height; ++y)
            for (int x = 0; x < shown.width; ++x) {
                // Columns 24 to 31 are padding from widening the cursor to 32, and are expected to
                // be empty.
                const uint32_t pixel = x < 24 ? bits->argb[y * 24 + x] : 0;
                if (setting == 1) {
                    wrong += (shown.xorPlane[size_t(y) * shown.width + x] & 0xFFFFFF) != (pixel & 0xFFFFFF);
                } else {
                    // The cut is at alpha 160, inclusive. In column 0, row 32 has alpha 160 and is
                    // opaque, while row 31 has 155 and shows the screen.
                    const bool opaque = (pixel >> 24) >= 0xA0;
                    for (uint32_t under : {0x000000u, 0xFFFFFFu})
                        wrong += shown.at(x, y, under) != (opaque ? pixel & 0xFFFFFF : under);
                }
            }
        CHECK(wrong == 0);
    }
}

TEST_CASE("WarpPointer moves the pointer only while a window of the client has the focus") {
    CoreSession s;
    WindowMode.store(0);
    xs::WindowRecord* root = nullptr;
    RootDescription d;
    // This id is also the destination window that the warp requests below name.
    d.id = 0x00200001;
    d.width = 64;
    d.height = 64;
    REQUIRE((root = CreateRootWindow(d)));
    // A plain top-level window stands in for the main window.
    HWND window = CreateWindowExW(0, L"STATIC", L"main", WS_OVERLAPPEDWINDOW, 100, 80, 300, 200, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    REQUIRE(window);
    MainWindowState.mainWindow = window;
    REQUIRE(MainHwnd() == window);
    ShowWindow(window, SW_SHOWNORMAL);
    auto warp = [](int x, int y) {
        Bytes m;
        m.u32(0x00200001).u16(x).u16(y);
        return Run(HandleWarpPointer, m);
    };
    // Messages are dispatched before the position is read, so that anything a request left in the
    // queue has taken effect.
    auto pumpAndRead = [] {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        POINT p;
        GetCursorPos(&p);
        return p;
    };
    // A known start away from the target, so that an unmoved pointer can be told from a moved one.
    SetCursorPos(2, 2);
    SetFocus(nullptr);
    pumpAndRead();
    REQUIRE(GetFocus() == nullptr);
    // Without the focus the request still succeeds; only the pointer stays where it was.
    CHECK(warp(20, 30) == kvlc::Success);
    const POINT unmoved = pumpAndRead();
    CHECK(unmoved.x == 2);
    CHECK(unmoved.y == 2);
    SetForegroundWindow(window);
    SetFocus(window);
    pumpAndRead();
    REQUIRE(GetFocus() == window);
    CHECK(warp(20, 30) == kvlc::Success);
    // Root coordinates become client coordinates by subtracting rootOrigin, and ClientToScreen
    // then gives the position GetCursorPos reports.
    POINT expected{20 - rootOrigin.x, 30 - rootOrigin.y};
    ClientToScreen(window, &expected);
    const POINT moved = pumpAndRead();
    CHECK(moved.x == expected.x);
    CHECK(moved.y == expected.y);

    // Window 0 shows a viewer the session's pointer: the 8 x 8 marker centred on the point.
    auto marker = [window] { return FindWindowExW(window, nullptr, L"Orvane SC", nullptr); };
    auto warp0 = [](int x, int y) { return Run(HandleWarpPointer, Bytes().u32(0).u16(x).u16(y)); };
    CHECK(warp0(40, 30) == kvlc::Success);
    CHECK_FALSE(marker());  // not a viewer
    MainWindowState.viewer = true;
    CHECK(warp0(40, 30) == kvlc::Success);
    HWND shown = marker();
    REQUIRE(shown);
    CHECK(IsWindowVisible(shown));
    // Showing the marker must not take activation away from the main window.
    CHECK(GetActiveWindow() == window);
    auto placed = [&] {
        RECT r;
        GetWindowRect(shown, &r);
        // A RECT is passed as two points, so both corners are converted from screen to client
        // coordinates.
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
        return r;
    };
    RECT r = placed();
    // Half of the 8 pixel marker lies on each side of the point: 40 - 4 = 36 and 30 - 4 = 26.
    // After the second warp, 100 and 90 give 96 and 86.
    CHECK(r.left == 36);
    CHECK(r.top == 26);
    CHECK(r.right - r.left == 8);
    CHECK(r.bottom - r.top == 8);
    CHECK(warp0(100, 90) == kvlc::Success);
    CHECK(marker() == shown);  // one marker, moved
    r = placed();
    CHECK(r.left == 96);
    CHECK(r.top == 86);
    pumpAndRead();
    // RDW_UPDATENOW paints before the call returns, so the pixels read next are the marker's own.
    RedrawWindow(shown, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    HDC dc = GetDC(shown);
    CHECK((GetPixel(dc, 4, 4) & 0xFFFFFF) == 0xFFFFFF);
    CHECK((GetPixel(dc, 0, 0) & 0xFFFFFF) == 0);
    ReleaseDC(shown, dc);
    HidePointerMarker();
    CHECK_FALSE(IsWindowVisible(shown));
    MainWindowState.viewer = false;

    // The shared state is cleared before the window is destroyed, so that it never names a dead
    // window, not even while the session is torn down.
    MainWindowState.mainWindow = nullptr;
    DestroyWindow(window);
}

TEST_CASE("A pointer held beyond the main window's edge posts the scroll bar a line step") {
    WindowMode.store(0);
    HWND window = CreateWindowExW(0, L"STATIC", L"main", WS_OVERLAPPEDWINDOW | WS_HSCROLL | WS_VSCROLL, 100, 80, 300,
                                  200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    HWND plain = CreateWindowExW(0, L"STATIC", L"plain", WS_OVERLAPPEDWINDOW, 100, 80, 300, 200, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    REQUIRE(window);
    REQUIRE(plain);
    ShowWindow(window, SW_SHOWNORMAL);
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    // Range 0 to 999 with a page of 100 leaves both bars room to scroll.
    info.fMask = SIF_RANGE | SIF_PAGE;
    info.nMax = 999;
    info.nPage = 100;
    SetScrollInfo(window, SB_HORZ, &info, FALSE);
    SetScrollInfo(window, SB_VERT, &info, FALSE);
    RECT client;
    GetClientRect(window, &client);
    // client.right is already the first column outside, so adding 9 puts the pointer 10 pixels
    // past the last inner column. Row 10 is inside, so only the horizontal bar is concerned.
    POINT p{client.right + 9, 10};
    ClientToScreen(window, &p);
    SetCursorPos(p.x, p.y);
    MSG msg;
    // The two scroll messages have adjacent numbers, so this range matches just them. A message
    // found is removed, which lets the next call tell whether another was posted.
    auto step = [&] { return PeekMessageW(&msg, window, WM_HSCROLL, WM_VSCROLL, PM_REMOVE); };
    // Released (the reference at the largest integer): no step.
    SetAutoScrollReference(INT_MAX, INT_MAX);
    CHECK(AutoScrollAtEdge(window) == 1);
    CHECK_FALSE(step());
    // Held: one step right, 10 pixels beyond the edge; no second one at the same place.
    SetAutoScrollReference(0, 0);
    CHECK(AutoScrollAtEdge(window) == 1);
    REQUIRE(step());
    CHECK(msg.message == WM_HSCROLL);
    CHECK(msg.wParam == SB_LINERIGHT);
    // The high word carries the distance beyond the edge, here 10, and the low word is 1.
    CHECK(msg.lParam == (10 << 16 | 1));
    CHECK(AutoScrollAtEdge(window) == 1);
    CHECK_FALSE(step());
    // A window without scroll information.
    CHECK(AutoScrollAtEdge(plain) == 0);
    // The reference outlives this test, so it is put back to the released state.
    SetAutoScrollReference(INT_MAX, INT_MAX);
    DestroyWindow(plain);
    DestroyWindow(window);
}

TEST_CASE("Colormap palettes and the repaint timer under Wine") {
    CoreSession s;
    HPALETTE palette = static_cast<HPALETTE>(NativeCreatePalette());
    REQUIRE(palette);
    PALETTEENTRY entries[256];
    REQUIRE(GetPaletteEntries(palette, 0, 256, entries) == 256);
    // In a new palette the first and last entries carry no flags, while entry 1 is marked
    // PC_RESERVED, the flag Windows requires for entries that are to be animated.
    CHECK((entries[0].peRed | entries[0].peFlags) == 0);
    CHECK(entries[1].peFlags == PC_RESERVED);
    CHECK(entries[255].peRed == 255);
    CHECK(entries[255].peFlags == 0);
    std::vector<uint32_t> colours(256);
    // Each channel follows a different formula, so swapped channels would show. Entry 200 is red
    // 200, green 255 - 200 = 55 and blue 200 / 2 = 100.
    for (uint32_t i = 0; i < 256; ++i) colours[i] = i << 16 | (255 - i) << 8 | i / 2;
    NativeLoadPalette(palette, colours.data());
    REQUIRE(GetPaletteEntries(palette, 0, 256, entries) == 256);
    CHECK(entries[200].peRed == 200);
    CHECK(entries[200].peGreen == 55);
    CHECK(entries[200].peBlue == 100);
    CHECK(entries[200].peFlags == PC_RESERVED);
    NativeDeletePalette(palette);

    // A StoreColors arms the thread timer; its tick, from the message loop, ends the pending repaint.
    const xs::ScreenRecord* screen = xs::Screens[0];
    uint32_t pseudo = 0;
    // Class 3 is PseudoColor in the X protocol, the class whose colormap cells clients can write.
    // If several visuals match, the last one is used.
    for (int i = 0; i < screen->visualCount; ++i)
        if (screen->visuals[i].klass == 3) pseudo = screen->visuals[i].id;
    REQUIRE(Run(HandleCreateColormap, Bytes().u32(0x00200070).u32(pseudo)) == kvlc::Success);
    // The request body is the colormap id, then cell 7 with red 1, green 2 and blue 3.
    REQUIRE(Run(HandleStoreColors, Bytes().u32(0x00200070).u8(7).u8(1).u8(2).u8(3)) == kvlc::Success);
    CHECK(PendingColormapRepaint.colormap == 0x00200070);
    CHECK(PendingColormapRepaint.timer != 0);
    const DWORD start = GetTickCount();
    // A thread timer fires only when its message is dispatched, so the loop has to pump. It gives
    // up after 2000 ms; the unsigned subtraction stays right even if the tick count wraps.
    while (PendingColormapRepaint.timer && GetTickCount() - start < 2000) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(5);
    }
    CHECK(PendingColormapRepaint.colormap == 0);
    // The repaint has to be delayed, not done at once: at least 20 ms must have passed.
    CHECK(GetTickCount() - start >= 20);
}

TEST_CASE("The colormap the server installed is the one GL layer planes take, while it lives") {
    // The display layer's services to the GL server are those its start-up installs.
    REQUIRE(InitDisplay(GetModuleHandleW(nullptr)) == 0);
    CoreSession s;
    const auto installed = kvlc::glx::GetGlxDisplayHooks().installedPalette;
    REQUIRE(installed);
    // Before any colormap is installed there is no palette to hand out.
    CHECK(installed() == nullptr);
    const xs::ScreenRecord* screen = xs::Screens[0];
    uint32_t pseudo = 0;
    for (int i = 0; i < screen->visualCount; ++i)
        if (screen->visuals[i].klass == 3) pseudo = screen->visuals[i].id;
    for (uint32_t id : {0x00200070u, 0x00200071u})
        REQUIRE(Run(HandleCreateColormap, Bytes().u32(id).u32(pseudo)) == kvlc::Success);
    // Only the second colormap gets 9, 8, 7 in cell 0, so the first palette entry read below shows
    // which colormap the hook returned.
    REQUIRE(Run(HandleStoreColors, Bytes().u32(0x00200071).u8(0).u8(9).u8(8).u8(7)) == kvlc::Success);
    REQUIRE(Run(HandleInstallColormap, Bytes().u32(0x00200071)) == kvlc::Success);
    HPALETTE palette = static_cast<HPALETTE>(installed());
    REQUIRE(palette);
    PALETTEENTRY first{};
    REQUIRE(GetPaletteEntries(palette, 0, 1, &first) == 1);
    CHECK((first.peRed == 9 && first.peGreen == 8 && first.peBlue == 7));
    // Another colormap going changes nothing; the installed one going leaves none.
    REQUIRE(Run(HandleFreeResource, Bytes().u32(0x00200070)) == kvlc::Success);
    CHECK(installed() == palette);
    REQUIRE(Run(HandleFreeResource, Bytes().u32(0x00200071)) == kvlc::Success);
    CHECK(installed() == nullptr);
}
