// Win32: the edit menu's window and rectangle copies. Copy All reads the session's own rendering
// of the window (what other applications show over it never enters the image); a dragged
// rectangle reads the screen, which the user chose. The image is stamped and audited, then goes
// to the clipboard, a .bmp file or the printer, or stays for the X side to fetch.
#define NOMINMAX
#include <windows.h>
#include <commdlg.h>

#include <mutex>
#include <string>

#include "display/CaptureWin32.h"
#include "display/DisplayNative.h"
#include "display/MonitorLayout.h"
#include "foundation/util/Log.h"
#include "foundation/util/Seam.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/DesktopServices.h"
#include "shell/ZelDesktop.h"
#include "transfer/BitmapsWin32.h"
#include "transfer/PrintBitmapWin32.h"
#include "transfer/SelectionExchange.h"

// True from the start of a copy command to its end. Every return path of the two copy functions
// has to clear it, or a capture would seem to run forever.
std::atomic<bool> CaptureRunning{false};

namespace kvlc::display {

namespace {

// --- the session's side ---------------------------------------------------------------------

std::recursive_mutex* LockedBatches = nullptr;

// Holds the dispatcher's batch lock for the length of a rectangle drag, so a thread that needs
// that lock waits. Does nothing without a dispatcher or when the lock is already held through
// here, so one unlock always suffices.
void LockDesktopBatches() {
    ZelDesktop* desktop = getDesktop();
    ZelDispatcher* dispatcher = desktop ? desktop->getDispatcher() : nullptr;
    if (!dispatcher || LockedBatches) return;
    dispatcher->batchLock.lock();
    // The mutex itself is remembered, not the desktop, so the unlock reaches the same object
    // whatever getDesktop returns by then. It must come from the thread that locked.
    LockedBatches = &dispatcher->batchLock;
}

void UnlockDesktopBatches() {
    if (!LockedBatches) return;
    LockedBatches->unlock();
    LockedBatches = nullptr;
}

HWND DesktopLastActiveWindow() {
    const ZelDesktop* desktop = getDesktop();
    return desktop ? static_cast<HWND>(desktop->lastActiveWindow()) : nullptr;
}

bool AskBitmapPath(HWND owner, std::string* path);

// The local printing of bitmaps, which names its document with the same text.
void PrintCopy(HWND owner, HBITMAP bitmap, const char*) { CopyBitmapToPrinter(owner, bitmap); }

Seam<CaptureHooks> Hooks{
    CaptureHooks{LockDesktopBatches, UnlockDesktopBatches, DesktopLastActiveWindow, PrintCopy, AskBitmapPath}};

// Process-wide state of a rectangle selection.
struct SelectionState {
    // Both points are in screen coordinates; the tracker converts them from the message's window
    // as they arrive.
    POINT start{}, end{};
    HWND rectWindow = nullptr, infoWindow = nullptr;
    ATOM atom = 0;
};
SelectionState Selection;

void Box(int32_t id, uint32_t icon) { messageBoxUtf8(SessionText(id).c_str(), icon); }

// The window a command copies: the command's; the desktop's last activated one when there is
// none or it is the minimised main window.
HWND ChooseWindow(HWND given) {
    // A minimised main window has no usable client area, so it is treated like no window at all.
    // If no live window was active last, the given handle is returned unchanged, possibly null,
    // and the callers test it.
    HWND main = static_cast<HWND>(GetMainWindow());
    if (given && !(given == main && IsIconic(main))) return given;
    const CaptureHooks h = Hooks.get();
    HWND last = h.lastActiveWindow ? h.lastActiveWindow() : nullptr;
    if (last && IsWindow(last)) {
        // Pending painting is carried out now, before its contents are copied.
        UpdateWindow(last);
        return last;
    }
    return given;
}

RECT Intersection(const RECT& a, const RECT& b) {
    RECT r{};
    // Disjoint rectangles give the all-zero rectangle, which callers detect with IsRectEmpty.
    if (!IntersectRect(&r, &a, &b)) SetRectEmpty(&r);
    return r;
}

// --- the .bmp destination ---------------------------------------------------------------------

UINT_PTR CALLBACK SaveDialogHook(HWND dialog, UINT message, WPARAM, LPARAM lParam) {
    static HWND owner = nullptr;
    static bool placed = false;
    if (message == WM_INITDIALOG) {
        owner = reinterpret_cast<const OPENFILENAMEW*>(lParam)->hwndOwner;
        // The statics outlive one dialog, so each new dialog resets them. Otherwise only the first
        // dialog of the process would be moved.
        placed = false;
    } else if (message == WM_NOTIFY && reinterpret_cast<const NMHDR*>(lParam)->code == UINT(-602) && !placed) {
        placed = true;
        POINT at{1, 1};
        if (owner) ClientToScreen(owner, &at);
        // With an Explorer-style dialog the hook gets a child window, so the real dialog is its
        // parent. It is moved once, to just inside the owner's client area; afterwards the user
        // may drag it freely.
        SetWindowPos(GetParent(dialog), nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return 0;
}

// Shows the save dialog and returns the chosen path as UTF-8. False covers cancelling and dialog
// failure alike, and path is then empty.
bool AskBitmapPath(HWND owner, std::string* path) {
    path->clear();
    const std::u16string title = Utf8ToWide(SessionText(118));
    const std::u16string name = Utf8ToWide(SessionText(119));
    std::u16string filter = name + u" (*.bmp)";
    // The filter is a list of null-terminated pairs, display text then pattern, closed by one more
    // null. The nulls are pushed singly because a literal would stop at the first.
    filter.push_back(0);
    filter += u"*.bmp";
    filter.push_back(0);
    filter.push_back(0);
    const std::u16string folder = Utf8ToWide(LaunchStartDirectory());
    // Serves as the initial text and as the result buffer. A path that does not fit in 260
    // characters makes the dialog call fail, which counts as no choice.
    char16_t file[260] = u"*.bmp";
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = WideStr(filter);
    dialog.lpstrFile = reinterpret_cast<LPWSTR>(file);
    dialog.nMaxFile = 260;
    dialog.lpstrInitialDir = folder.empty() ? nullptr : WideStr(folder);
    dialog.lpstrTitle = WideStr(title);
    dialog.lpstrDefExt = L"bmp";
    dialog.lpfnHook = SaveDialogHook;
    dialog.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_ENABLEHOOK | OFN_PATHMUSTEXIST | OFN_NOREADONLYRETURN |
                   OFN_EXPLORER | OFN_ENABLESIZING;
    if (!GetSaveFileNameW(&dialog)) return false;
    *path = WideToUtf8(file, size_t(lstrlenW(reinterpret_cast<LPCWSTR>(file))));
    return !path->empty();
}

// --- the rectangle and its info window ------------------------------------------------------

LRESULT CALLBACK SelectionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE) return 0;
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        BeginPaint(window, &paint);
        EndPaint(window, &paint);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

bool OnSomeMonitor(POINT p) {
    const std::vector<MonitorInfoEntry>& monitors = MonitorLayouts[1].monitors;
    // With no recorded layout the system is asked instead.
    if (monitors.empty()) return MonitorFromPoint(p, MONITOR_DEFAULTTONULL) != nullptr;
    for (const MonitorInfoEntry& m : monitors)
        if (p.x >= m.monitor.left && p.x <= m.monitor.right && p.y >= m.monitor.top && p.y <= m.monitor.bottom)
            return true;
    return false;
}

// The frame (opaque) and inside (alpha 63) of the selection, premultiplied.
constexpr uint32_t kFramePixel = 0xFF2DA3E0u, kInsidePixel = 0x3F0B2838u;

// Redraws the frame and moves it in one step, then places the size text beside it. x and y are
// screen coordinates, and w and h must be at least 1. The bitmap is built anew for each call and
// freed at the end.
void DrawSelection(HWND tracked, int x, int y, int w, int h) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (dc && bitmap && bits) {
        auto* pixels = static_cast<uint32_t*>(bits);
        // A one-pixel frame around a translucent inside. With w or h of 1 every pixel is frame,
        // which is what the first press shows.
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col)
                pixels[size_t(row) * size_t(w) + size_t(col)] = row == 0 || row == h - 1 || col == 0 || col == w - 1
                                                                    ? kFramePixel
                                                                    : kInsidePixel;
        HGDIOBJ old = SelectObject(dc, bitmap);
        POINT at{x, y}, source{0, 0};
        SIZE size{w, h};
        BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        // Sets position, size and per-pixel alpha together, so the window never appears at a new
        // place with its old picture.
        UpdateLayeredWindow(Selection.rectWindow, screen, &at, &size, dc, &source, 0, &blend, ULW_ALPHA);
        SelectObject(dc, old);
    }
    if (bitmap) DeleteObject(bitmap);
    if (dc) DeleteDC(dc);
    ReleaseDC(nullptr, screen);

    HWND info_ = Selection.infoWindow;
    // The info window is optional: if it could not be created, the frame is still drawn and the
    // drag works without the text.
    if (!info_) return;
    POINT client{x, y};
    // The text shows the corner relative to the tracked window, while the placing below stays in
    // screen coordinates.
    ScreenToClient(tracked, &client);
    char line1[64], line2[64];
    snprintf(line1, sizeof line1, "x=%d, y=%d", int(client.x), int(client.y));
    snprintf(line2, sizeof line2, "WxH=%dx%d", w, h);
    HDC infoDc = GetDC(info_);
    SIZE s1{}, s2{};
    GetTextExtentPoint32A(infoDc, line1, int(strlen(line1)), &s1);
    GetTextExtentPoint32A(infoDc, line2, int(strlen(line2)), &s2);
    const int iw = std::max(s1.cx, s2.cx) + 4, ih = s1.cy + s2.cy + 6;
    // First choice is above and to the left of the selection. For a 200x100 selection at (0, 0)
    // and an 80x40 text box this is (-80, -40), which may lie on no monitor.
    POINT p{x - iw, y - ih};
    auto fits = [&] { return OnSomeMonitor(p) && OnSomeMonitor(POINT{p.x + iw, p.y + ih}); };
    if (!fits()) {
        // Second choice is the far corner: in the same example (200, 100), just beyond the
        // selection.
        p.x += iw + w;
        p.y += ih + h;
        if (!fits()) {
            // Last resort is the middle of the selection, (100, 50) in the example. It is used
            // without another test.
            p.x -= w / 2;
            p.y -= h / 2;
        }
    }
    SetWindowPos(info_, nullptr, p.x, p.y, iw, ih, SWP_NOACTIVATE | SWP_NOZORDER);
    RECT area{0, 0, iw, ih};
    // The size may have changed since the last move, so the whole box is filled before the text is
    // written; the text background is transparent and would not erase old digits.
    FillRect(infoDc, &area, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    SetTextColor(infoDc, RGB(255, 255, 255));
    SetBkMode(infoDc, TRANSPARENT);
    TextOutA(infoDc, 2, 2, line1, int(strlen(line1)));
    TextOutA(infoDc, 2, 2 + s1.cy, line2, int(strlen(line2)));
    ReleaseDC(info_, infoDc);
}

// The class is registered once per process and shared by both windows. A failed attempt leaves the
// atom at 0, so the next drag tries again.
bool RegisterSelectionClass() {
    if (Selection.atom) return true;
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.style = CS_HREDRAW | CS_VREDRAW;
    c.lpfnWndProc = SelectionWindowProc;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = L"CopyRectangleWindow";
    Selection.atom = RegisterClassExW(&c);
    return Selection.atom != 0;
}

void CreateSelectionWindows() {
    if (!RegisterSelectionClass()) return;
    // Neither window may take activation, since the drag's messages and the focus belong to the
    // window being copied.
    constexpr DWORD kExStyle = WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOPMOST;
    Selection.rectWindow = CreateWindowExW(kExStyle, L"CopyRectangleWindow", L"CopyRectangleWindow", WS_POPUP, 0, 0, 1,
                                           1, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!Selection.rectWindow) return;
    ShowWindow(Selection.rectWindow, SW_SHOWNOACTIVATE);
    Selection.infoWindow = CreateWindowExW(kExStyle, L"CopyRectangleWindow", L"Track Info", WS_POPUP, 0, 0, 100, 100,
                                           Selection.rectWindow, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (Selection.infoWindow) {
        // This window uses one uniform opacity, 178 of 255 or about 70 percent, and is drawn
        // through its DC. The frame window uses UpdateLayeredWindow; the two ways exclude each
        // other on one window.
        SetLayeredWindowAttributes(Selection.infoWindow, 0, 178, LWA_ALPHA);
        ShowWindow(Selection.infoWindow, SW_SHOWNOACTIVATE);
    }
}

void DestroySelectionWindows() {
    // The info window is owned by the rectangle window and goes with it.
    if (Selection.rectWindow) DestroyWindow(Selection.rectWindow);
    Selection.rectWindow = Selection.infoWindow = nullptr;
}

// --- images -----------------------------------------------------------------------------------

// The rectangle read from the screen into a compatible bitmap.
HBITMAP CaptureScreen(const RECT& rect) {
    HDC display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    if (!display) return nullptr;
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    HDC dc = CreateCompatibleDC(display);
    HBITMAP bitmap = dc ? CreateCompatibleBitmap(display, w, h) : nullptr;
    if (bitmap) {
        HGDIOBJ old = SelectObject(dc, bitmap);
        BitBlt(dc, 0, 0, w, h, display, rect.left, rect.top, SRCCOPY);
        // The bitmap is taken out of the DC before the DC is deleted, since the caller goes on to
        // use it with other calls. The caller owns the result.
        SelectObject(dc, old);
    }
    if (dc) DeleteDC(dc);
    DeleteDC(display);
    return bitmap;
}

// Takes ownership of the bitmap. After a successful SetClipboardData the system owns the handle;
// on every failure it is deleted here.
void PutOnClipboard(HWND window, HBITMAP bitmap) {
    HDC display = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr);
    const bool palette = display && GetSystemPaletteUse(display) == SYSPAL_NOSTATIC;
    if (display) DeleteDC(display);
    // When an application has claimed nearly all system palette entries, the bitmap is taken
    // through a DIB and back, so that its colours are mapped through the default palette. If
    // either step fails, the original bitmap is kept.
    if (palette) {
        if (void* dib = BitmapToPackedDib(bitmap)) {
            if (HBITMAP realised = PackedDibToBitmap(dib)) {
                DeleteObject(bitmap);
                bitmap = realised;
            }
            HeapFree(GetProcessHeap(), 0, dib);
        }
    }
    if (!OpenClipboard(window)) {
        Box(115, MB_ICONWARNING);
        DeleteObject(bitmap);
        return;
    }
    EmptyClipboard();
    // The DIB is made before the bitmap handle is given away, because afterwards the bitmap is no
    // longer ours to read. CF_DIB is an extra: without it CF_BITMAP is still offered.
    if (HGLOBAL dib = BitmapToDibBlock(bitmap))
        if (!SetClipboardData(CF_DIB, dib)) GlobalFree(dib);
    if (!SetClipboardData(CF_BITMAP, bitmap)) DeleteObject(bitmap);
    CloseClipboard();
}

}  // namespace

void SetCaptureHooks(const CaptureHooks& hooks) { Hooks.set(hooks); }
CaptureHooks GetCaptureHooks() { return Hooks.get(); }

// Yields the part of the client area that lies on the desktop, in client coordinates with
// exclusive right and bottom. False, with an empty rectangle, for a null or minimised window or
// one wholly outside.
bool GetCaptureRect(HWND window, RECT* rect) {
    SetRectEmpty(rect);
    if (!window || IsIconic(window)) return false;
    RECT desktop{};
    const MonitorRect& bounds = MonitorLayouts[1].bounds;
    // The system's virtual screen is used when the mode is off or the recorded bounds are empty;
    // otherwise the recorded monitor bounds apply.
    if (SettingsGetInt("MultipleWindowMode", 1) == 0 || bounds.width() <= 0 || bounds.height() <= 0) {
        desktop.left = GetSystemMetrics(SM_XVIRTUALSCREEN);
        desktop.top = GetSystemMetrics(SM_YVIRTUALSCREEN);
        desktop.right = desktop.left + GetSystemMetrics(SM_CXVIRTUALSCREEN);
        desktop.bottom = desktop.top + GetSystemMetrics(SM_CYVIRTUALSCREEN);
    } else {
        desktop = RECT{bounds.left, bounds.top, bounds.right, bounds.bottom};
    }
    POINT corners[2] = {{desktop.left, desktop.top}, {desktop.right, desktop.bottom}};
    // Example: a desktop of (0, 0) to (1920, 1080) and a client origin at (-100, 50) give corners
    // (100, -50) and (2020, 1030). An 800x600 client is then cut to (100, 0, 800, 600).
    ScreenToClient(window, &corners[0]);
    ScreenToClient(window, &corners[1]);
    RECT client{};
    GetClientRect(window, &client);
    *rect = Intersection(RECT{corners[0].x, corners[0].y, corners[1].x, corners[1].y}, client);
    return !IsRectEmpty(rect);
}

// Draws the session's picture of the window into a new bitmap the size of clientRect, which is in
// client coordinates. The caller owns the bitmap; null means an empty rectangle or a failure.
HBITMAP RenderWindowRect(HWND window, const RECT& clientRect) {
    const int w = clientRect.right - clientRect.left, h = clientRect.bottom - clientRect.top;
    if (w <= 0 || h <= 0) return nullptr;
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = dc ? CreateCompatibleBitmap(screen, w, h) : nullptr;
    ReleaseDC(nullptr, screen);
    if (!bitmap) {
        if (dc) DeleteDC(dc);
        return nullptr;
    }
    HGDIOBJ old = SelectObject(dc, bitmap);
    RECT all{0, 0, w, h};
    // A new compatible bitmap has undefined contents, so whatever the session does not draw comes
    // out black.
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    // The window's own DC may be drawn with a moved origin (a scrolled root): the same here.
    POINT origin{0, 0};
    HDC own = GetDC(window);
    if (own) {
        GetWindowOrgEx(own, &origin);
        ReleaseDC(window, own);
    }
    // Shifts logical coordinates so that the rectangle's corner lands on pixel (0, 0): with origin
    // 0 and left 100, a drawing at x = 100 goes to bitmap column 0.
    SetWindowOrgEx(dc, origin.x + clientRect.left, origin.y + clientRect.top, nullptr);
    const bool ok = PresentNativeWindowInto(window, dc, BlitBoxesToDC);
    SelectObject(dc, old);
    DeleteDC(dc);
    if (!ok) {
        // A partly drawn image is not handed out.
        DeleteObject(bitmap);
        return nullptr;
    }
    return bitmap;
}

// Common end of both commands: makes the image, applies the stamp and audit settings, then
// delivers it. rect is in screen coordinates. From here on each branch either deletes the bitmap
// or passes it to its destination.
void CopyScreenRect(HWND window, int32_t destination, const RECT& rect, bool fromScreen) {
    if (IsRectEmpty(&rect)) return;
    HBITMAP bitmap = nullptr;
    if (fromScreen) {
        bitmap = CaptureScreen(rect);
    } else {
        // RenderWindowRect works in client coordinates, so the screen rectangle is converted back
        // first.
        POINT corners[2] = {{rect.left, rect.top}, {rect.right, rect.bottom}};
        ScreenToClient(window, &corners[0]);
        ScreenToClient(window, &corners[1]);
        bitmap = RenderWindowRect(window, RECT{corners[0].x, corners[0].y, corners[1].x, corners[1].y});
    }
    if (!bitmap) {
        LogPrint(LOG_ERROR, "Capture: the image could not be made\n");
        return;
    }
    // Stamping comes before the audit, so the audited image carries the same overlay as the copy.
    if (SettingsGetInt("TextOverlay", 0) != 0) StampCopyOverlay(bitmap, rect);
    // The image is sent only if both audit settings are on. If sending then fails, the copy is
    // dropped rather than delivered unaudited.
    if (SettingsGetInt("CopyAudit", 0) != 0 && SettingsGetInt("CopyAuditImage", 0) != 0 &&
        !SendCopyAuditImage(bitmap)) {
        DeleteObject(bitmap);
        return;
    }
    // In this mode the destination is ignored: the server is told of the new selection if a writer
    // exists, and the image is kept for later fetching.
    if (SettingsGetInt("LocalCaptureRemoteOnly", 0) != 0) {
        static constexpr char kSetOwner[] = "To Set Selection Owner";
        if (WQPRequestWriter* writer = WQPRequestWriter::current())
            writer->sendPaste(kSetOwner, sizeof kSetOwner - 1, 3);
        KeepCapturedImage(bitmap);
        return;
    }
    switch (destination) {
        case 0: PutOnClipboard(window, bitmap); return;
        case 2: SaveBitmapToFile(window, bitmap); return;
        case 3: {
            const CaptureHooks h = Hooks.get();
            if (h.printBitmap) {
                // The printing hook only borrows the bitmap, which is deleted below whether or not
                // a hook was there.
                h.printBitmap(window, bitmap, SessionText(116).c_str());
            } else {
                LogPrint(LOG_INFO, "Capture: printing is not available\n");
                Box(103, MB_ICONINFORMATION);
            }
            DeleteObject(bitmap);
            return;
        }
        // An unknown destination discards the image.
        default: DeleteObject(bitmap); return;
    }
}

// Writes a DIB held in one block (header, colour table, pixels) as a .bmp file. Only the plain
// 40-byte BITMAPINFOHEADER is accepted, and size is checked against the computed parts before the
// file is created.
bool WritePackedDibFile(const char* path, const void* dib, size_t size) {
    const auto* header = static_cast<const BITMAPINFOHEADER*>(dib);
    if (size < sizeof(BITMAPINFOHEADER) || header->biSize != sizeof(BITMAPINFOHEADER)) return false;
    BITMAPINFOHEADER h = *header;
    int colours = int(h.biClrUsed);
    // A zero count means a full table at 8 bits or fewer: 8 bits give 256 entries, so 1024 bytes
    // of table and pixels at file offset 14 + 40 + 1024 = 1078.
    if (colours == 0 && h.biBitCount <= 8) colours = 1 << h.biBitCount;
    const uint32_t table = uint32_t(colours) * 4 + (h.biCompression == BI_BITFIELDS ? 12 : 0);
    uint64_t image = h.biSizeImage;
    // Uncompressed sizes are computed, since biSizeImage may be zero there. Rows are padded to 4
    // bytes: 24 bits at width 5 is 120 bits, giving 16 bytes. Run-length data has no fixed row
    // size, so the header's value is kept. The height may be negative for top-down images.
    if (h.biCompression != BI_RLE8 && h.biCompression != BI_RLE4)
        image = (uint64_t(h.biBitCount) * uint32_t(h.biWidth) + 31) / 32 * 4 * uint64_t(std::abs(h.biHeight));
    if (sizeof h + table + image > size || image > 0x7FFFFFFF) return false;
    h.biSizeImage = DWORD(image);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfSize = DWORD(sizeof file + sizeof h + table + image);
    file.bfOffBits = DWORD(sizeof file + sizeof h + table);
    HANDLE out = Utf8CreateFile(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS);
    if (out == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(out, &file, sizeof file, &written, nullptr) && written == sizeof file;
    // The copied header is written, not the original, so the file carries the computed image size.
    // Table and pixels follow straight from the source block.
    ok = ok && WriteFile(out, &h, sizeof h, &written, nullptr) && written == sizeof h;
    const DWORD rest = DWORD(table + image);
    ok = ok && WriteFile(out, header + 1, rest, &written, nullptr) && written == rest;
    CloseHandle(out);
    return ok;
}

// Takes ownership of the bitmap, also when the user cancels. The path is asked for first, so no
// DIB is built for a cancelled save.
void SaveBitmapToFile(HWND window, HBITMAP bitmap) {
    const CaptureHooks h = Hooks.get();
    std::string path;
    if (!h.askBitmapPath || !h.askBitmapPath(window, &path)) {
        DeleteObject(bitmap);
        return;
    }
    HGLOBAL dib = BitmapToDibBlock(bitmap);
    DeleteObject(bitmap);
    if (!dib) return;
    const void* bytes = GlobalLock(dib);
    // GlobalSize may exceed the size requested at allocation, so it serves only as an upper limit
    // for the computed length.
    if (!bytes || !WritePackedDibFile(path.c_str(), bytes, GlobalSize(dib))) Box(117, MB_ICONWARNING);
    if (bytes) GlobalUnlock(dib);
    GlobalFree(dib);
}

// Returns a process-heap block with header, colour table and bottom-up pixels, which the caller
// frees with HeapFree; null on failure. PackedDibToBitmap reads the same layout.
void* BitmapToPackedDib(HBITMAP bitmap) {
    BITMAP info{};
    if (!GetObjectW(bitmap, sizeof info, &info) || info.bmWidth <= 0 || info.bmHeight <= 0) return nullptr;
    const int bits = info.bmPlanes * info.bmBitsPixel;
    // Depths above 8 bits have no colour table. The count has to match the one in
    // PackedDibToBitmap, or the pixels would be looked for at the wrong offset.
    const int colours = bits == 1 ? 2 : bits == 4 ? 16 : bits == 8 ? 256 : 0;
    // Each row is rounded up to 4 bytes: 1 bit at width 33 is 33 bits, which takes 8 bytes.
    const size_t row = (size_t(bits) * size_t(info.bmWidth) + 31) / 32 * 4;
    const size_t image = row * size_t(info.bmHeight);
    const size_t head = sizeof(BITMAPINFOHEADER) + size_t(colours) * sizeof(RGBQUAD);
    auto* dib = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, head + image));
    if (!dib) return nullptr;
    auto* header = reinterpret_cast<BITMAPINFOHEADER*>(dib);
    header->biSize = sizeof *header;
    header->biWidth = info.bmWidth;
    header->biHeight = info.bmHeight;
    header->biPlanes = 1;
    header->biBitCount = WORD(bits);
    header->biCompression = BI_RGB;
    header->biSizeImage = DWORD(image);
    HDC screen = GetDC(nullptr);
    HPALETTE old = SelectPalette(screen, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), FALSE);
    RealizePalette(screen);
    // Bands of at most 64 KiB of rows.
    const UINT band = image > 0xFFFF ? UINT(std::max<size_t>(1, 65536 / row)) : UINT(info.bmHeight);
    bool ok = true;
    // For a 1000-pixel row of 32 bits, 4000 bytes, a band has 16 lines. Scan lines count from the
    // bottom, as the rows lie in the block, so line first starts at first * row. One failed band
    // gives up the whole image.
    for (UINT first = 0; ok && first < UINT(info.bmHeight); first += band) {
        const UINT lines = std::min<UINT>(band, UINT(info.bmHeight) - first);
        ok = GetDIBits(screen, bitmap, first, lines, dib + head + size_t(first) * row,
                       reinterpret_cast<BITMAPINFO*>(dib), DIB_RGB_COLORS) > 0;
    }
    SelectPalette(screen, old, FALSE);
    ReleaseDC(nullptr, screen);
    if (!ok) {
        HeapFree(GetProcessHeap(), 0, dib);
        return nullptr;
    }
    return dib;
}

// Counterpart of BitmapToPackedDib: copies the pixels into a new screen-compatible bitmap that the
// caller owns. It expects positive sizes and a full colour table for 1, 4 and 8 bits, and does not
// consult biClrUsed.
HBITMAP PackedDibToBitmap(const void* dib) {
    const auto* header = static_cast<const BITMAPINFOHEADER*>(dib);
    if (!header || header->biWidth <= 0 || header->biHeight <= 0) return nullptr;
    const int bits = header->biBitCount;
    const int colours = bits == 1 ? 2 : bits == 4 ? 16 : bits == 8 ? 256 : 0;
    const size_t row = (size_t(bits) * size_t(header->biWidth) + 31) / 32 * 4;
    const auto* pixels = static_cast<const uint8_t*>(dib) + header->biSize + size_t(colours) * sizeof(RGBQUAD);
    HDC screen = GetDC(nullptr);
    HPALETTE old = SelectPalette(screen, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), FALSE);
    RealizePalette(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, header->biWidth, header->biHeight);
    const size_t image = row * size_t(header->biHeight);
    const UINT band = image > 0xFFFF ? UINT(std::max<size_t>(1, 65536 / row)) : UINT(header->biHeight);
    bool ok = bitmap != nullptr;
    for (UINT first = 0; ok && first < UINT(header->biHeight); first += band) {
        const UINT lines = std::min<UINT>(band, UINT(header->biHeight) - first);
        ok = SetDIBits(screen, bitmap, first, lines, pixels + size_t(first) * row,
                       reinterpret_cast<const BITMAPINFO*>(dib), DIB_RGB_COLORS) > 0;
    }
    SelectPalette(screen, old, FALSE);
    ReleaseDC(nullptr, screen);
    // A bitmap filled only in part is deleted, so the caller gets a whole image or null.
    if (!ok && bitmap) {
        DeleteObject(bitmap);
        bitmap = nullptr;
    }
    return bitmap;
}

// Drives one drag from message to message. The caller loops until done is set; ok then tells
// whether rect holds a screen rectangle to copy. Input that does not matter is swallowed, so it
// cannot act on the window during the selection.
void CopyRectTracker::handleMessage(MSG* m) {
    const CaptureHooks h = Hooks.get();
    // Ends a drag that is given up: its windows go and the batches run again.
    auto cancel = [&] {
        done = true;
        ok = false;
        // Before the press nothing has been locked or created, so there is nothing to undo.
        if (!dragging) return;
        DestroySelectionWindows();
        dragging = false;
        if (h.unlockBatches) h.unlockBatches();
    };
    switch (m->message) {
        case WM_LBUTTONDOWN: {
            // The cast to short keeps the sign: with the mouse captured, a pointer left of the
            // window gives a negative x, and 0xFFFB has to mean -5, not 65531.
            Selection.start = POINT{short(LOWORD(m->lParam)), short(HIWORD(m->lParam))};
            ClientToScreen(m->hwnd, &Selection.start);
            Selection.end = Selection.start;
            // Locked before the frame appears; the release branch and cancel each undo it once.
            if (h.lockBatches) h.lockBatches();
            SetCursor(cross);
            dragging = true;
            CreateSelectionWindows();
            DrawSelection(window, Selection.start.x, Selection.start.y, 1, 1);
            return;
        }
        case WM_MOUSEMOVE: {
            SetCursor(moving);
            if (!dragging) return;
            // Only the last queued move counts.
            MSG later;
            while (PeekMessageW(&later, nullptr, WM_MOUSEMOVE, WM_MOUSEMOVE, PM_REMOVE)) *m = later;
            Selection.end = POINT{short(LOWORD(m->lParam)), short(HIWORD(m->lParam))};
            ClientToScreen(m->hwnd, &Selection.end);
            const POINT& a = Selection.start;
            const POINT& b = Selection.end;
            // The drag may go in any direction, so the smaller coordinates give the corner. Both
            // end pixels count: from x = 10 to x = 14 is a width of 5.
            DrawSelection(window, std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x) + 1,
                          std::abs(b.y - a.y) + 1);
            return;
        }
        case WM_LBUTTONUP: {
            // A release without a press inside this loop is ignored, for instance one left over
            // from choosing the command.
            if (!dragging) return;
            done = true;
            dragging = false;
            SetFocus(m->hwnd);
            // The frame and the text go before the copy, which reads the screen and would
            // otherwise show them.
            DestroySelectionWindows();
            POINT end{short(LOWORD(m->lParam)), short(HIWORD(m->lParam))};
            ClientToScreen(m->hwnd, &end);
            Selection.end = end;
            const POINT& a = Selection.start;
            const RECT chosen{std::min(a.x, end.x), std::min(a.y, end.y), std::max(a.x, end.x), std::max(a.y, end.y)};
            RECT area{};
            // The window may have been minimised or moved off the desktop during the drag; then
            // there is nothing to copy.
            if (!GetCaptureRect(window, &area)) {
                ok = false;
            } else {
                POINT corners[2] = {{area.left, area.top}, {area.right, area.bottom}};
                ClientToScreen(window, &corners[0]);
                ClientToScreen(window, &corners[1]);
                const RECT screenArea{corners[0].x, corners[0].y, corners[1].x - 1, corners[1].y - 1};
                // The selection is cut to the visible part of the window, so dragging beyond it
                // copies nothing of its surroundings. A click without movement gives an empty
                // rectangle and no copy.
                rect = Intersection(chosen, screenArea);
                ok = !IsRectEmpty(&rect);
            }
            if (h.unlockBatches) h.unlockBatches();
            return;
        }
        case WM_KEYUP:
            if (m->wParam == VK_ESCAPE) cancel();
            return;
        case WM_COMMAND:
        case WM_SYSCOMMAND:
            // A command ends the selection and is posted again, so it runs after the tracking loop
            // has finished instead of inside it.
            cancel();
            PostMessageW(m->hwnd, m->message, m->wParam, m->lParam);
            return;
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
        case WM_SYSKEYUP:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
        case WM_MBUTTONDOWN:
        case WM_MBUTTONUP: return;
        default: DispatchMessageW(m); return;
    }
}

}  // namespace kvlc::display

using namespace kvlc::display;

// Copies the visible client area of the chosen window. The rectangle goes to CopyScreenRect in
// screen coordinates with fromScreen false, so the picture comes from the session's rendering.
void CopyWindowImage(void* given, int32_t destination) {
    CaptureRunning.store(true);
    HWND window = ChooseWindow(static_cast<HWND>(given));
    if (window && IsWindow(window)) UpdateWindow(window);
    // Blocks the calling thread for half a second. The window can vanish or be minimised
    // meanwhile, so it is tested afterwards and not just before.
    Sleep(500);
    RECT area{};
    if (!window || !IsWindow(window) || IsIconic(window)) {
        Box(114, MB_ICONINFORMATION);
    } else if (GetCaptureRect(window, &area)) {
        POINT corners[2] = {{area.left, area.top}, {area.right, area.bottom}};
        ClientToScreen(window, &corners[0]);
        ClientToScreen(window, &corners[1]);
        CopyScreenRect(window, destination, RECT{corners[0].x, corners[0].y, corners[1].x - 1, corners[1].y - 1},
                       false);
    }
    CaptureRunning.store(false);
}

// Runs its own message loop on the calling thread until the selection is finished or given up, and
// only then copies from the screen.
void CopyRectangleImage(void* given, int32_t destination) {
    CaptureRunning.store(true);
    HWND window = ChooseWindow(static_cast<HWND>(given));
    if (!window || !IsWindow(window) || IsIconic(window)) {
        Box(114, MB_ICONINFORMATION);
        CaptureRunning.store(false);
        return;
    }
    CopyRectTracker tracker;
    tracker.window = window;
    // Capture keeps mouse messages coming to this window while the pointer is outside it; every
    // way out below has to release it.
    SetCapture(window);
    tracker.cross = tracker.moving = LoadCursorW(nullptr, IDC_CROSS);
    if (!tracker.cross) {
        Box(211, MB_ICONWARNING);
        ReleaseCapture();
        CaptureRunning.store(false);
        return;
    }
    HCURSOR previous = SetCursor(tracker.cross);
    // Raises the cursor's display count; the matching ShowCursor(FALSE) after the loop restores
    // it.
    ShowCursor(TRUE);
    MSG m;
    while (!tracker.done) {
        const BOOL got = GetMessageW(&m, nullptr, 0, 0);
        if (got == 0 || got == -1) {
            // The thread is asked to end (the quit goes on to the caller's loop) or the queue
            // failed: the selection ends without a copy.
            if (got == 0) PostQuitMessage(int(m.wParam));
            // The made-up Escape runs the normal cancel path, which removes the windows and
            // releases the batch lock if a drag was under way. It overwrites m, so the exit code
            // has to be read before it.
            tracker.handleMessage(&(m = MSG{window, WM_KEYUP, VK_ESCAPE, 0}));
            break;
        }
        tracker.handleMessage(&m);
    }
    ShowCursor(FALSE);
    SetCursor(previous);
    ReleaseCapture();
    SetFocus(window);
    // The copy comes last, after cursor, capture and focus are restored and the batch lock is
    // released.
    if (tracker.ok) CopyScreenRect(window, destination, tracker.rect, true);
    CaptureRunning.store(false);
}
