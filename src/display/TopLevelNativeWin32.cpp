// Win32: the system's calls behind the top-level code's native-window seam.
#define NOMINMAX
#include <windows.h>

#include <dwmapi.h>
#include <mmsystem.h>
#include <wtsapi32.h>

#include "display/TopLevelNative.h"
#include "display/WatermarkOverlay.h"
#include "foundation/util/AppliedSettings.h"
#include "shell/DesktopCommands.h"
#include "shell/DesktopSenders.h"
#include "shell/DesktopServices.h"
#include "shell/WindowGeometry.h"
#include "shell/ZelDesktop.h"

#include <vector>

namespace kvlc::display {

namespace {

// Supplies the Win32 side of the top-level window code as plain functions, and
// InstallTopLevelNative writes them into the hook table the display code calls through. Window
// handles cross that seam as void pointers and are cast back here, so callers need no Windows
// types. Most functions wrap one system call; the icon, region, paint-wait and backdrop helpers do
// several steps and manage the GDI objects they create. The state kept between calls is the
// backdrop window and its brush, made on first use. Callers take a copy of the table, so a hook
// becomes visible to them once the installer has run.
HWND H(void* hwnd) { return static_cast<HWND>(hwnd); }

bool SetPos(void* hwnd, void* after, int x, int y, int width, int height, uint32_t flags) {
    return SetWindowPos(H(hwnd), H(after), x, y, width, height, flags);
}
// The result is what ShowWindow returns, whether the window was visible before the call. It
// doesn't tell success from failure.
bool Show(void* hwnd, int command) { return ShowWindow(H(hwnd), command); }
// The null test comes first, so a caller may pass a window that has no native handle yet.
bool IsWin(void* hwnd) { return hwnd && IsWindow(H(hwnd)); }
bool Visible(void* hwnd) { return IsWindowVisible(H(hwnd)); }
bool Iconic(void* hwnd) { return IsIconic(H(hwnd)); }
bool Zoomed(void* hwnd) { return IsZoomed(H(hwnd)); }
uint32_t Style(void* hwnd) { return uint32_t(GetWindowLongW(H(hwnd), GWL_STYLE)); }
void SetStyle(void* hwnd, uint32_t style) { SetWindowLongW(H(hwnd), GWL_STYLE, LONG(style)); }
uint32_t ExStyle(void* hwnd) { return uint32_t(GetWindowLongW(H(hwnd), GWL_EXSTYLE)); }
void SetExStyle(void* hwnd, uint32_t ex) { SetWindowLongW(H(hwnd), GWL_EXSTYLE, LONG(ex)); }

// Copies field by field, so the caller's record carries no Windows type. The normal rectangle is
// in workspace coordinates for ordinary top-level windows, so it should go back through
// SetPlacement and not be used as a screen position. On failure *p is left as it was.
bool GetPlacement(void* hwnd, NativePlacement* p) {
    WINDOWPLACEMENT wp{};
    // The system reads length to recognise the structure and fails the call if it isn't set.
    wp.length = sizeof wp;
    if (!GetWindowPlacement(H(hwnd), &wp)) return false;
    *p = NativePlacement{wp.flags,
                         wp.showCmd,
                         wp.ptMinPosition.x,
                         wp.ptMinPosition.y,
                         wp.ptMaxPosition.x,
                         wp.ptMaxPosition.y,
                         wp.rcNormalPosition.left,
                         wp.rcNormalPosition.top,
                         wp.rcNormalPosition.right,
                         wp.rcNormalPosition.bottom};
    return true;
}

bool SetPlacement(void* hwnd, const NativePlacement& p) {
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    wp.flags = p.flags;
    wp.showCmd = p.showCommand;
    wp.ptMinPosition = POINT{p.minX, p.minY};
    wp.ptMaxPosition = POINT{p.maxX, p.maxY};
    wp.rcNormalPosition = RECT{p.left, p.top, p.right, p.bottom};
    return SetWindowPlacement(H(hwnd), &wp);
}

// Fills r with left, top, right, bottom, so a caller subtracts to get a size. This is the full
// monitor area, taskbar included, which is what a full-screen window has to cover.
bool MonitorRectOf(void* hwnd, int32_t r[4]) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    // A window lying outside the monitors still gets the nearest one, so an off-screen window
    // doesn't make this fail.
    if (!GetMonitorInfoW(MonitorFromWindow(H(hwnd), MONITOR_DEFAULTTONEAREST), &info)) return false;
    r[0] = info.rcMonitor.left, r[1] = info.rcMonitor.top, r[2] = info.rcMonitor.right, r[3] = info.rcMonitor.bottom;
    return true;
}

void SetTitle(void* hwnd, const char16_t* text) { SetWindowTextW(H(hwnd), reinterpret_cast<const WCHAR*>(text)); }

std::u16string Decode(uint32_t codePage, const char* bytes, size_t length) {
    // The system call takes an int length and treats zero as an error, so both an empty input and
    // one beyond the int range end here with an empty string.
    if (!length || length > 0x7FFFFFFF) return {};
    // The first pass only measures. With an explicit length no terminator is counted, so n is
    // exactly the string's size: the two UTF-8 bytes C3 A9 give n = 1.
    const int n = MultiByteToWideChar(codePage, 0, bytes, int(length), nullptr, 0);
    if (n <= 0) return {};
    std::u16string out(size_t(n), u'\0');
    MultiByteToWideChar(codePage, 0, bytes, int(length), reinterpret_cast<WCHAR*>(out.data()), n);
    return out;
}

// Sends both icons and destroys the ones they replace (never the class's own).
void SendIcons(HWND hwnd, HICON big, HICON smallOne) {
    // The class icons are read first because WM_SETICON's returned handle may be one of them, and
    // those belong to the class and must stay alive.
    const HICON classBig = HICON(GetClassLongPtrW(hwnd, GCLP_HICON));
    const HICON classSmall = HICON(GetClassLongPtrW(hwnd, GCLP_HICONSM));
    const HICON oldBig = HICON(SendMessageW(hwnd, WM_SETICON, ICON_BIG, LPARAM(big)));
    const HICON oldSmall = HICON(SendMessageW(hwnd, WM_SETICON, ICON_SMALL, LPARAM(smallOne)));
    // Both new icons are in place before an old one is destroyed. The comparisons keep the handles
    // now in use, and the oldSmall != oldBig test below stops a double destroy when one icon
    // served both sizes, as SetMaskedIcon arranges.
    if (oldBig && oldBig != classBig && oldBig != big && oldBig != smallOne) DestroyIcon(oldBig);
    if (oldSmall && oldSmall != classSmall && oldSmall != oldBig && oldSmall != big && oldSmall != smallOne)
        DestroyIcon(oldSmall);
}

HICON IconFromArgb(const ArgbImage& image) {
    // An image without pixels or with a zero side yields null, which SetIcons takes as failure for
    // the big icon and as a reason to reuse the big one for the small.
    if (image.width <= 0 || image.height <= 0 || !image.pixels) return nullptr;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = image.width;
    // A negative height makes the bitmap top-down, matching the row order of the source pixels. A
    // positive one would turn the icon upside down.
    bi.bmiHeader.biHeight = -image.height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) return nullptr;
    // At 32 bits per pixel the rows have no padding, so the whole image is one copy: 16 by 16
    // takes 1024 bytes.
    memcpy(bits, image.pixels, size_t(image.width) * size_t(image.height) * 4);
    ICONINFO info{TRUE, 0, 0, bitmap, bitmap};
    HICON icon = CreateIconIndirect(&info);
    // CreateIconIndirect copies the bitmaps it's given, so the bitmap is released here whether or
    // not the icon was made.
    DeleteObject(bitmap);
    return icon;
}

bool SetIcons(void* hwnd, const ArgbImage& big, const ArgbImage& smallOne) {
    HICON bigIcon = IconFromArgb(big);
    if (!bigIcon) return false;
    // Pixel pointers are compared, not contents: when the caller picked the same image for both
    // sizes, one icon is built and shared. Once sent, the icons live on the window until a later
    // SendIcons replaces them.
    HICON smallIcon = smallOne.pixels != big.pixels ? IconFromArgb(smallOne) : nullptr;
    SendIcons(H(hwnd), bigIcon, smallIcon ? smallIcon : bigIcon);
    return true;
}

// Builds one icon from colour pixels and a byte-per-pixel mask in which nonzero means transparent.
// Both arrays hold width * height entries in top-down rows, and the same icon serves as big and
// small.
bool SetMaskedIcon(void* hwnd, int32_t width, int32_t height, const uint32_t* colour, const uint8_t* mask) {
    if (width <= 0 || height <= 0) return false;
    HDC screen = GetDC(nullptr);
    // The bitmap is made compatible with the screen because a fresh memory DC would give a
    // monochrome one.
    HBITMAP colourBitmap = CreateCompatibleBitmap(screen, width, height);
    ReleaseDC(nullptr, screen);
    // CreateBitmap expects rows padded to 16 bits. A width of 17 gives ((17 + 15) / 16) * 2 = 4
    // bytes a row. Within a byte the leftmost pixel is the highest bit, so x = 10 sets 0x20 in
    // byte 1.
    const int stride = ((width + 15) / 16) * 2;
    std::vector<uint8_t> maskBits(size_t(stride) * size_t(height), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (mask[size_t(y) * size_t(width) + size_t(x)])
                maskBits[size_t(y) * stride + size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
    HBITMAP maskBitmap = CreateBitmap(width, height, 1, 1, maskBits.data());
    bool done = false;
    if (colourBitmap && maskBitmap) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = width;
        bi.bmiHeader.biHeight = -height;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        HDC dc = GetDC(nullptr);
        // Converts the 32-bit pixels to the screen's format. The target bitmap must not be
        // selected into a DC while this runs.
        SetDIBits(dc, colourBitmap, 0, UINT(height), colour, &bi, DIB_RGB_COLORS);
        ReleaseDC(nullptr, dc);
        // A set mask bit keeps the background, and the colour there is combined with it by XOR.
        // The caller therefore passes black under transparent pixels.
        ICONINFO info{TRUE, 0, 0, maskBitmap, colourBitmap};
        if (HICON icon = CreateIconIndirect(&info)) {
            SendIcons(H(hwnd), icon, icon);
            done = true;
        }
    }
    if (colourBitmap) DeleteObject(colourBitmap);
    if (maskBitmap) DeleteObject(maskBitmap);
    return done;
}

HRGN RegionOf(const xserver::Box* boxes, int count) {
    // Starts from an empty region and adds the boxes one by one, so a count of zero returns a
    // valid empty region and not null. The caller owns the result.
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    for (int i = 0; region && i < count; ++i) {
        HRGN box = CreateRectRgn(boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2);
        if (box) {
            CombineRgn(region, region, box, RGN_OR);
            DeleteObject(box);
        }
    }
    return region;
}

void SetRegion(void* hwnd, const xserver::Box* boxes, int count) {
    // A negative count removes the window's region so that the full window shows again. Zero is
    // different: it sets an empty region, which leaves nothing visible.
    if (count < 0) {
        SetWindowRgn(H(hwnd), nullptr, TRUE);
        return;
    }
    if (HRGN region = RegionOf(boxes, count))
        if (!SetWindowRgn(H(hwnd), region, TRUE)) DeleteObject(region);  // owned by the system once set
}

void Invalidate(void* hwnd, const xserver::Box* boxes, int count, bool erase) {
    // Null boxes mean the whole client area, whatever the count says.
    if (!boxes) {
        InvalidateRect(H(hwnd), nullptr, erase);
        return;
    }
    if (HRGN region = RegionOf(boxes, count)) {
        InvalidateRgn(H(hwnd), region, erase);
        // The system doesn't keep a region passed to InvalidateRgn, so it's deleted here, unlike
        // the one SetRegion hands over.
        DeleteObject(region);
    }
}

bool FlashWin(void* hwnd, uint32_t flags, uint32_t count) {
    // The final 0 asks for the default flash rate. The returned value is the window's state before
    // the call, not success.
    FLASHWINFO info{sizeof info, H(hwnd), flags, count, 0};
    return FlashWindowEx(&info);
}

// Sends WM_PAINT straight to the window procedure if an update region is pending, so painting is
// finished on return.
void Update(void* hwnd) { UpdateWindow(H(hwnd)); }
// Only this process's windows hold X ids.
uint32_t WindowIdOf(void* hwnd) {
    DWORD process = 0;
    // Null, dead and foreign windows give 0. Another process may keep anything in its user data,
    // and reading that as an id could match an unrelated X window.
    if (!hwnd || !GetWindowThreadProcessId(H(hwnd), &process) || process != GetCurrentProcessId()) return 0;
    return uint32_t(GetWindowLongPtrW(H(hwnd), GWLP_USERDATA));
}
void* Foreground() { return GetForegroundWindow(); }
// Sees the focus of the calling thread's input queue, so the answer is null while another thread's
// window has the focus, unless AttachForeground has joined the queues.
void* Focus() { return GetFocus(); }
void* SetFocusTo(void* hwnd) { return SetFocus(H(hwnd)); }
bool SetForeground(void* hwnd) { return SetForegroundWindow(H(hwnd)); }
void* SetActive(void* hwnd) { return SetActiveWindow(H(hwnd)); }

// Joins or separates this thread's input queue and that of the foreground window's thread. False
// also covers the cases with nothing to join: no foreground window, or one that belongs to this
// thread.
bool AttachForeground(bool attach) {
    const DWORD other = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    const DWORD self = GetCurrentThreadId();
    return other && other != self && AttachThreadInput(other, self, attach);
}

bool OnCurrentDesktop(void* hwnd) { return isWindowOnCurrentVirtualDesktop(hwnd); }

bool Composition() {
    BOOL on = FALSE;
    return SUCCEEDED(DwmIsCompositionEnabled(&on)) && on;
}

// Wraps to 0 after 2^32 ms, about 49.7 days, so times should be compared by unsigned subtraction.
uint32_t Milliseconds() { return timeGetTime(); }

void AutoCopy() {
    if (ZelDesktop* desktop = getDesktop()) desktop->autoCopyXSelection();
}

void SetLastActive(void* hwnd) {
    if (ZelDesktop* desktop = getDesktop()) desktop->setLastActiveWindow(hwnd);
}

// Set from the user's suspension of the session until its dialog is cancelled.
bool DesktopSuspendedNow() { return SuspendingFlag.load(); }

bool DesktopClosing() {
    const ZelDesktop* desktop = getDesktop();
    return desktop && desktop->busyOrClosing;
}

void* Above(void* hwnd) { return GetWindow(H(hwnd), GW_HWNDPREV); }
void* Owner(void* hwnd) { return GetWindow(H(hwnd), GW_OWNER); }
void* FirstChildOf(void* hwnd) { return GetWindow(H(hwnd), GW_CHILD); }
void* Next(void* hwnd) { return GetWindow(H(hwnd), GW_HWNDNEXT); }
void Reparent(void* hwnd, void* parent) { SetParent(H(hwnd), H(parent)); }

bool Rect(void* hwnd, int32_t r[4]) {
    RECT rect;
    if (!GetWindowRect(H(hwnd), &rect)) return false;
    r[0] = rect.left, r[1] = rect.top, r[2] = rect.right, r[3] = rect.bottom;
    return true;
}

// Dispatches the window's paint messages that arrive within `ms`; true when one was dispatched.
bool WaitForPaint(void* hwnd, uint32_t ms) {
    // The wait wakes for a paint message of any window on this thread, while the loop below takes
    // those for hwnd and its children. A wake caused by another window can therefore still return
    // false.
    if (MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_PAINT) != WAIT_OBJECT_0) return false;
    MSG msg;
    bool any = false;
    // WM_PAINT keeps coming back until the update region is validated, so the loop ends because
    // the window procedure paints.
    while (PeekMessageW(&msg, H(hwnd), WM_PAINT, WM_PAINT, PM_REMOVE)) {
        DispatchMessageW(&msg);
        any = true;
    }
    return any;
}

void PostSysCommand(void* hwnd, uint32_t command) { PostMessageW(H(hwnd), WM_SYSCOMMAND, command, 0); }
// Returns before the message is handled, so whatever lParam points to has to stay valid until the
// receiver has dealt with it.
void Post(void* hwnd, uint32_t message, uintptr_t wParam, void* lParam) {
    PostMessageW(H(hwnd), message, WPARAM(wParam), reinterpret_cast<LPARAM>(lParam));
}
void Capture(void* hwnd) { SetCapture(H(hwnd)); }
void SleepFor(uint32_t ms) { Sleep(ms); }

HWND Backdrop = nullptr;

// The "X-Root" backdrop of the X-window-manager mode, made once: layered with an 85-alpha sparse
// diagonal stipple where desktop composition runs outside a remote session, else transparent.
HWND MakeBackdrop() {
    // If creation fails, Backdrop stays null and the next call tries again.
    if (Backdrop) return Backdrop;
    DWORD processSession = 0;
    // Counts as remote if the system says so or if this process runs in a session other than the
    // one on the physical console.
    const bool remote = GetSystemMetrics(SM_REMOTESESSION) ||
                        (ProcessIdToSessionId(GetCurrentProcessId(), &processSession) &&
                         processSession != WTSGetActiveConsoleSessionId());
    BOOL composition = FALSE;
    const bool layered = SUCCEEDED(DwmIsCompositionEnabled(&composition)) && composition && !remote;
    // Both variants are tool windows, which keeps the backdrop off the taskbar. It's created with
    // zero size and hidden, and PlaceBackdrop gives it its place.
    const DWORD ex = layered ? WS_EX_LAYERED | WS_EX_TOOLWINDOW : WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT;
    Backdrop = CreateWindowExW(ex, L"Orvane X Window", L"X-Root", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    if (Backdrop && layered) {
        // A layered window isn't drawn until its attributes are set. An alpha of 85 out of 255 is
        // one third opaque.
        SetLayeredWindowAttributes(Backdrop, 0, 85, LWA_ALPHA);
        static HBRUSH stipple = nullptr;
        if (!stipple) {
            struct {
                BITMAPINFOHEADER header;
                RGBQUAD colours[2];
                DWORD rows[8];  // each 1-bit row padded to 32 bits
            } pattern{};
            pattern.header.biSize = sizeof pattern.header;
            pattern.header.biWidth = 8;
            pattern.header.biHeight = 8;
            pattern.header.biPlanes = 1;
            pattern.header.biBitCount = 1;
            pattern.colours[1] = RGBQUAD{255, 255, 255, 0};
            const BYTE rows[8] = {0x11, 0x44, 0x22, 0x88, 0x11, 0x44, 0x22, 0x88};
            // The pattern byte lands in the low byte of the DWORD, which is first in memory and
            // holds the leftmost eight pixels.
            for (int i = 0; i < 8; ++i) pattern.rows[i] = rows[i];
            stipple = CreateDIBPatternBrushPt(&pattern, DIB_RGB_COLORS);
        }
        // The brush is set on the window class, which goes on using it, so it's kept in a static
        // and not deleted here.
        if (stipple) SetClassLongPtrW(Backdrop, GCLP_HBRBACKGROUND, LONG_PTR(stipple));
    }
    return Backdrop;
}

}  // namespace

// Null until PlaceBackdrop has run in window mode 2 and the creation succeeded.
void* BackdropHwnd() { return Backdrop; }

namespace {

void PlaceBackdrop(bool show, int32_t x, int32_t y, int32_t width, int32_t height) {
    // In mode 2 the window is made even when it's to be hidden. In other modes an existing
    // backdrop is still placed or hidden, but none is created.
    if (WindowMode.load() == 2) MakeBackdrop();
    if (show && Backdrop)
        SetWindowPos(Backdrop, HWND_BOTTOM, x, y, width, height, SWP_SHOWWINDOW | SWP_NOACTIVATE);
    else if (Backdrop)
        ShowWindow(Backdrop, SW_HIDE);
}

int32_t LoadDesktops() { return loadVirtualDesktopList(); }

void MoveToDesktop(void* hwnd, int32_t index) {
    const std::vector<DesktopId>& list = VirtualDesktopList();
    // An index outside the list is ignored, so a negative "no desktop" value needs no check by the
    // caller.
    if (index >= 0 && size_t(index) < list.size()) moveWindowToDesktop(hwnd, list[size_t(index)]);
}

int32_t DesktopIndexOf(void* hwnd) { return getVirtualDesktopIndex(hwnd); }
void MoveToDesktopIndex(void* hwnd, int32_t index) { moveWindowToDesktopIndex(hwnd, index); }

bool PointerLocation(uint32_t pointerId, int32_t* x, int32_t* y) {
    POINTER_INFO info{};
    // On failure x and y are left untouched. On success they are screen pixels.
    if (!GetPointerInfo(pointerId, &info)) return false;
    *x = info.ptPixelLocation.x;
    *y = info.ptPixelLocation.y;
    return true;
}

}  // namespace

void InstallTopLevelNative() {
    // Starts from the current table, so hooks not assigned below keep their values. The changed
    // copy takes effect in one step when SetTopLevelHooks stores it.
    TopLevelHooks h = GetTopLevelHooks();
    h.setWindowPos = SetPos;
    h.showWindow = Show;
    h.isWindow = IsWin;
    h.isVisible = Visible;
    h.isIconic = Iconic;
    h.isZoomed = Zoomed;
    h.style = Style;
    h.setStyle = SetStyle;
    h.exStyle = ExStyle;
    h.setExStyle = SetExStyle;
    h.getPlacement = GetPlacement;
    h.setPlacement = SetPlacement;
    h.monitorRect = MonitorRectOf;
    h.setTitle = SetTitle;
    h.decodeCodePage = Decode;
    h.setIcons = SetIcons;
    h.setMaskedIcon = SetMaskedIcon;
    h.setWindowRegion = SetRegion;
    h.invalidate = Invalidate;
    h.flashWindow = FlashWin;
    h.updateWindow = Update;
    h.windowIdOf = WindowIdOf;
    h.foregroundWindow = Foreground;
    h.focusWindow = Focus;
    h.setFocus = SetFocusTo;
    h.setForegroundWindow = SetForeground;
    h.setActiveWindow = SetActive;
    h.attachForegroundInput = AttachForeground;
    h.onCurrentVirtualDesktop = OnCurrentDesktop;
    h.compositionEnabled = Composition;
    h.milliseconds = Milliseconds;
    h.autoCopyXSelection = AutoCopy;
    h.setLastActiveWindow = SetLastActive;
    h.desktopSuspended = DesktopSuspendedNow;
    h.desktopClosing = DesktopClosing;
    h.closeWindowNotify = sendCloseWindowNotify;
    h.editMenuCommand = onEditMenuCommand;
    h.updateWatermarkOverlay = UpdateWatermarkOverlay;
    h.windowAbove = Above;
    h.ownerOf = Owner;
    h.firstChild = FirstChildOf;
    h.nextSibling = Next;
    h.setParent = Reparent;
    h.windowRect = Rect;
    h.waitForPaint = WaitForPaint;
    h.postSysCommand = PostSysCommand;
    h.postMessage = Post;
    h.setCapture = Capture;
    h.sleepMs = SleepFor;
    h.placeBackdrop = PlaceBackdrop;
    h.loadVirtualDesktopList = LoadDesktops;
    h.moveWindowToDesktop = MoveToDesktop;
    h.virtualDesktopIndex = DesktopIndexOf;
    h.moveWindowToDesktopIndex = MoveToDesktopIndex;
    h.pointerLocation = PointerLocation;
    SetTopLevelHooks(h);
}

}  // namespace kvlc::display
