/*
 * Starts GDI+ through one helper, either once for the process behind a function-local static or
 * per scope object.
 */
#define NOMINMAX
#include <windows.h>
#include <gdiplus.h>

#include "transfer/BitmapsWin32.h"

namespace {

bool Startup(ULONG_PTR* token) {
    Gdiplus::GdiplusStartupInput input;
    input.GdiplusVersion = 1;
    input.DebugEventCallback = nullptr;
    input.SuppressBackgroundThread = FALSE;
    input.SuppressExternalCodecs = FALSE;
    return Gdiplus::GdiplusStartup(token, &input, nullptr) == Gdiplus::Ok;
}

}  // namespace

// token_ has to stay declared before started_: its zero initialiser would otherwise overwrite the
// token Startup stored.
GdiplusScope::GdiplusScope() : started_(Startup(&token_)) {}

GdiplusScope::~GdiplusScope() {
    if (started_) Gdiplus::GdiplusShutdown(token_);
}

bool StartGdiplus() {
    static const bool started = [] {
        ULONG_PTR token = 0;
        return Startup(&token);
    }();
    return started;
}
