// Win32: the watermark drawn with GDI+ into a 32-bit bitmap and shown through the X window's
// layered overlay. Every redraw renders anew and keeps nothing: GDI+ is started for it and shut
// down after, and the bitmap goes once shown.
#define NOMINMAX
#include <windows.h>
#include <gdiplus.h>

#include <string>

#include "display/CaptureWin32.h"
#include "display/WatermarkOverlay.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/SessionControl.h"
#include "transfer/BitmapsWin32.h"

namespace kvlc::display {

namespace {

namespace G = Gdiplus;
namespace D = Gdiplus::DllExports;

// Gives null for an empty area or when a GDI+ step fails. The caller owns the returned bitmap.
HBITMAP RenderWatermark(const WatermarkStyle& style, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return nullptr;
    std::u16string text = Utf8ToWide(style.text);
    // The setting's text carries a backslash followed by the letter n, two characters, which
    // become one line break here.
    ReplaceAll(text, u"\\n", u"\n");
    const std::u16string family = KnownFamily(style.fontName);
    // Points into `text`, so the string must not change after this line.
    const WCHAR* chars = reinterpret_cast<const WCHAR*>(text.c_str());
    G::GpBitmap* image = nullptr;
    G::GpGraphics* graphics = nullptr;
    G::GpFont* font = nullptr;
    G::GpSolidFill* brush = nullptr;
    G::GpStringFormat* format = nullptr;
    HBITMAP bitmap = nullptr;
    // Alpha goes in the top byte: alpha 76 with red gives 0x4CFF0000.
    const G::ARGB colour = (G::ARGB(style.alpha) << 24) | (G::ARGB(style.colour.red) << 16) |
                           (G::ARGB(style.colour.green) << 8) | G::ARGB(style.colour.blue);
    // The chain stops at the first failure, leaving later objects null, so the cleanup below frees
    // just what was made. Clearing to 0 makes the background fully transparent, so only the glyphs
    // cover the window.
    if (D::GdipCreateBitmapFromScan0(width, height, 0, PixelFormat32bppARGB, nullptr, &image) == G::Ok &&
        D::GdipGetImageGraphicsContext(image, &graphics) == G::Ok && D::GdipGraphicsClear(graphics, 0) == G::Ok &&
        CreateFontWithFallback(&font, family.c_str(), float(style.fontSize)) == G::Ok &&
        D::GdipCreateSolidFill(colour, &brush) == G::Ok &&
        D::GdipCreateStringFormat(G::StringFormatFlagsNoWrap, LANG_NEUTRAL, &format) == G::Ok) {
        // An empty layout rectangle sets no limit on the measurement, so the box takes the text's
        // natural size. Its height also centres the tiling in `WatermarkOrigins`.
        G::RectF layout(0, 0, 0, 0), box(0, 0, 0, 0);
        D::GdipMeasureString(graphics, chars, INT(text.size()), font, &layout, format, &box, nullptr, nullptr);
        const G::RectF into(0, 0, box.Width, box.Height);
        for (const TextOrigin& o : WatermarkOrigins(style.tile, width, height, box.Height)) {
            // Reset for each copy, or the moves and turns would add up. Because both steps are
            // prepended, a point is rotated first and then moved, so each copy turns 45 degrees
            // anticlockwise about its own origin.
            D::GdipResetWorldTransform(graphics);
            D::GdipTranslateWorldTransform(graphics, o.x, o.y, G::MatrixOrderPrepend);
            D::GdipRotateWorldTransform(graphics, -45.0f, G::MatrixOrderPrepend);
            D::GdipSetTextRenderingHint(graphics, G::TextRenderingHintAntiAliasGridFit);
            D::GdipDrawString(graphics, chars, INT(text.size()), font, &into, format, brush);
        }
        // Drawing has to be finished before the image's pixels are copied into the GDI bitmap.
        D::GdipFlush(graphics, G::FlushIntentionSync);
        if (D::GdipCreateHBITMAPFromBitmap(image, &bitmap, 0) != G::Ok) bitmap = nullptr;
    }
    // Freed in the reverse order of creation; the graphics object draws into the image and so goes
    // before it.
    if (format) D::GdipDeleteStringFormat(format);
    if (brush) D::GdipDeleteBrush(brush);
    if (font) D::GdipDeleteFont(font);
    if (graphics) D::GdipDeleteGraphics(graphics);
    if (image) D::GdipDisposeImage(image);
    return bitmap;
}

}  // namespace

HBITMAP WatermarkBitmap(const WatermarkStyle& style, int32_t width, int32_t height) {
    // Must outlive the rendering, since GDI+ objects cannot be used after shutdown. The result is
    // a plain GDI bitmap and stays valid.
    const GdiplusScope gdiplus;
    return gdiplus.started() ? RenderWatermark(style, width, height) : nullptr;
}

void DrawWatermark(HWND overlay, const WatermarkStyle& style, int32_t width, int32_t height) {
    HBITMAP bitmap = WatermarkBitmap(style, width, height);
    if (!bitmap) return;
    HDC target = GetDC(overlay);
    HDC dc = CreateCompatibleDC(target);
    if (dc) {
        // The previous bitmap is selected back before the DC is deleted, because `DeleteObject`
        // fails on a bitmap still selected into a DC.
        HGDIOBJ old = SelectObject(dc, bitmap);
        POINT at{0, 0}, source{0, 0};
        SIZE size{width, height};
        // Per-pixel alpha with a constant of 255, so the opacity comes from the bitmap alone and
        // is not reduced a second time.
        BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        // Sets the overlay's position, size and content in one call, so the overlay takes the size
        // of the client area here, whatever size it was created with.
        UpdateLayeredWindow(overlay, target, &at, &size, dc, &source, 0, &blend, ULW_ALPHA);
        SelectObject(dc, old);
        DeleteDC(dc);
    }
    ReleaseDC(overlay, target);
    DeleteObject(bitmap);
}

}  // namespace kvlc::display

void UpdateWatermarkOverlay(void* hwnd) {
    using namespace kvlc::display;
    HWND window = static_cast<HWND>(hwnd);
    RECT client{};
    // A client rectangle starts at 0, 0, so right and bottom are its width and height. The size
    // test comes before `GetOverlayWindow`, so a window that is too small does not get an overlay
    // made for it.
    if (!window || !GetClientRect(window, &client) || !WatermarkFits(client.right, client.bottom)) return;
    HWND overlay = static_cast<HWND>(GetOverlayWindow(hwnd));
    if (!overlay) return;
    RECT frame{};
    GetWindowRect(window, &frame);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    // The monitor that holds the largest part of the window sets the tile size. A width of 0 after
    // a failed query leads to the fixed tile of 180.
    const int32_t monitorWidth = GetMonitorInfoW(MonitorFromRect(&frame, MONITOR_DEFAULTTONEAREST), &monitor)
                                     ? monitor.rcMonitor.right - monitor.rcMonitor.left
                                     : 0;
    DrawWatermark(overlay, ReadWatermarkStyle(CurrentWatermarkText(), monitorWidth), client.right, client.bottom);
}
