// Win32: the effective DPI of a monitor through shcore's GetDpiForMonitor, looked up at run time
// (loaded once and kept; absent on systems without it). Any thread.
#pragma once

#include <windows.h>

namespace kvlc::platform {

// False when the system lacks the call, it fails or it reads 0 on either axis.
inline bool MonitorEffectiveDpiWin32(HMONITOR monitor, UINT* x, UINT* y) {
    using Proc = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    static const Proc proc = [] {
        HMODULE shcore = LoadLibraryW(L"shcore.dll");
        return shcore ? reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                      : nullptr;
    }();
    UINT dx = 0, dy = 0;
    if (!proc || FAILED(proc(monitor, 0 /* MDT_EFFECTIVE_DPI */, &dx, &dy)) || !dx || !dy) return false;
    *x = dx;
    *y = dy;
    return true;
}

}  // namespace kvlc::platform
