// Win32: GDI+ for the process and GDI bitmaps as packed DIBs, shared by the clipboard, the copies
// and the watermark. Any thread that owns the bitmap.
#pragma once

#include <windows.h>

// Starts GDI+ once per process (never shut down, so families and fonts kept by callers stay
// valid); false when it cannot be started.
bool StartGdiplus();
// GDI+ started for a scope with a start of its own, shut down at the scope's end (GDI+ counts its
// starts: the one StartGdiplus made stays). Not copied.
class GdiplusScope {
public:
    GdiplusScope();
    ~GdiplusScope();
    GdiplusScope(const GdiplusScope&) = delete;
    GdiplusScope& operator=(const GdiplusScope&) = delete;
    bool started() const { return started_; }

private:
    ULONG_PTR token_ = 0;
    bool started_ = false;
};
// The bitmap as a packed DIB (40-byte header, colour table, bottom-up pixels) in a movable global
// block, read with the default palette realised; `bitCount` 0 keeps the bitmap's depth (rounded up
// to 1, 4, 8 or 24), else 24 or 32. Null when it cannot be made; the caller owns it.
HGLOBAL BitmapToDibBlock(HBITMAP bitmap, int bitCount = 0);
