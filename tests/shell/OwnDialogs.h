// Win32 tests: finds dialogs of this process only. Test programs run at once on one X server and
// one Wine prefix, and another program's dialog may carry the same title or controls.
#pragma once

#include <windows.h>

#include <functional>

// The first top-level dialog of this process titled `title` (any title when null) that `accept`
// takes (any when empty); null when there is none.
inline HWND FindOwnDialog(const wchar_t* title, const std::function<bool(HWND)>& accept = {}) {
    for (HWND found = FindWindowExW(nullptr, nullptr, L"#32770", title); found;
         found = FindWindowExW(nullptr, found, L"#32770", title)) {
        DWORD process = 0;
        GetWindowThreadProcessId(found, &process);
        if (process == GetCurrentProcessId() && (!accept || accept(found))) return found;
    }
    return nullptr;
}
