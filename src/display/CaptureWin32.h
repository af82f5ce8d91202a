// Win32: copies of what the session shows (the edit menu's Copy All and Copy Rectangle), their
// overlay text and audit image, and the watermark over X windows. Everything runs on the thread
// that owns the main window and the X windows; bitmaps passed in are owned by the callee unless a
// line says otherwise.
#pragma once

#define NOMINMAX
#include <windows.h>
#include <gdiplus.h>

#include <string>

#include "display/Watermark.h"

namespace kvlc::display {

// What the copies need of the session, chosen at run time (Seam): the program's reach the
// desktop's dispatcher and print code; a null member is a piece that is absent.
struct CaptureHooks {
    // The dispatcher's batch lock, held while a rectangle is dragged.
    void (*lockBatches)() = nullptr;
    void (*unlockBatches)() = nullptr;
    // The desktop's last activated window (null when none).
    HWND (*lastActiveWindow)() = nullptr;
    // Prints a bitmap as a document of that name (the bitmap stays the caller's).
    void (*printBitmap)(HWND owner, HBITMAP bitmap, const char* documentName) = nullptr;
    // The .bmp destination's path (UTF-8); false when the user cancelled.
    bool (*askBitmapPath)(HWND owner, std::string* path) = nullptr;
};
void SetCaptureHooks(const CaptureHooks& hooks);
CaptureHooks GetCaptureHooks();

// A GDI+ font of the family (regular, points), falling back to the generic sans-serif family when
// the family is unknown or the font cannot be made. GDI+ must be started.
Gdiplus::GpStatus CreateFontWithFallback(Gdiplus::GpFont** font, const char16_t* family, float points);
// The family to use: `name` when GDI+ knows it, else "Arial".
std::u16string KnownFamily(const std::string& name);

// Stamps the overlay text (settings "Text*", "AutoFill") on a bitmap of the rectangle's size.
void StampCopyOverlay(HBITMAP bitmap, const RECT& rect);
// Sends the bitmap as the audit JPEG; false when it could not be handed to the write queue. The
// bitmap stays the caller's.
bool SendCopyAuditImage(HBITMAP bitmap);

// The watermark of a style on a client area of width x height: a new 32-bit premultiplied bitmap
// that the caller deletes (null when it cannot be made). GDI+ is started for it and shut down.
HBITMAP WatermarkBitmap(const WatermarkStyle& style, int32_t width, int32_t height);
// Renders the watermark into an overlay window of a client area of width x height; nothing it
// made is kept.
void DrawWatermark(HWND overlay, const WatermarkStyle& style, int32_t width, int32_t height);

// The capturable part of a window's client area in client coordinates; false (and an empty
// rectangle) when there is none.
bool GetCaptureRect(HWND window, RECT* rect);
// Captures the rectangle (screen coordinates; right and bottom exclusive) from the session's own
// rendering of `window` (`fromScreen` false) or from the screen, then stamps, audits and delivers
// it to destination 0 (clipboard), 2 (file) or 3 (printer).
void CopyScreenRect(HWND window, int32_t destination, const RECT& rect, bool fromScreen);
// Writes the bitmap as a .bmp file at a path the user chooses; the bitmap is deleted.
void SaveBitmapToFile(HWND window, HBITMAP bitmap);
// Writes a packed DIB (40-byte header) as a .bmp file; false when it could not be written.
bool WritePackedDibFile(const char* path, const void* dib, size_t size);
// A bitmap as a packed DIB in ordinary heap memory and back (palette displays); null on failure.
// The caller frees the DIB with HeapFree(GetProcessHeap()) and deletes the bitmap.
void* BitmapToPackedDib(HBITMAP bitmap);
HBITMAP PackedDibToBitmap(const void* dib);

// The rectangle selection's state.
struct CopyRectTracker {
    bool done = false;
    bool dragging = false;
    bool ok = true;
    HWND window = nullptr;
    HCURSOR cross = nullptr, moving = nullptr;
    RECT rect{};
    // One message of the selection loop.
    void handleMessage(MSG* message);
};

// Copies the whole session rendering of the window into an off-screen bitmap of the rectangle
// (client coordinates); null when the window shows no X window or memory ran out.
HBITMAP RenderWindowRect(HWND window, const RECT& clientRect);

}  // namespace kvlc::display

// The edit menu's copies (DesktopServices.h) and the window layer's watermark
// (WatermarkOverlay.h) are defined beside these.
