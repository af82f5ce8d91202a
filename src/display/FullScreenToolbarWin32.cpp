// Win32: the full-screen toolbar.
#define NOMINMAX
#include <windows.h>

#include "display/FullScreenToolbar.h"

namespace kvlc::display {

namespace {

HWND g_toolbar = nullptr;
int32_t g_toolbarRestY = 32767;  // the bar's top when fully shown; 32767 none

}  // namespace

void* FullScreenToolbarWindow() { return g_toolbar; }

void DestroyToolbar(bool forgetRest) {
    if (g_toolbar) DestroyWindow(g_toolbar);
    g_toolbar = nullptr;
    if (forgetRest) g_toolbarRestY = 32767;
}

}  // namespace kvlc::display
