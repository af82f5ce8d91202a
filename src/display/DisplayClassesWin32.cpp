// Win32: the display layer's window classes, each registered once with its own procedure.
#define NOMINMAX
#include <windows.h>

#include "display/InitDisplay.h"
#include "display/MainWindowWin32.h"
#include "display/XWindowsWin32.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"

namespace kvlc::display {

namespace {

// Holds what differs between the classes; RegisterDisplayClasses sets the other WNDCLASSEXW
// members alike for each row.
struct ClassEntry {
    const char16_t* name;
    UINT style;
    // With nullBrush the class gets NULL_BRUSH, which paints nothing on an erase; without it the
    // class has no brush and erasing is left to the window procedure. Without arrow the class
    // cursor is null, so the system sets no cursor shape when the pointer enters the window.
    bool nullBrush, arrow;
    WNDPROC procedure;
};

// CS_OWNDC gives a window a private device context whose settings last between GetDC calls,
// CS_NOCLOSE disables Close, and CS_DBLCLKS is required for double-click messages to arrive.
const ClassEntry Classes[] = {
    {u"Orvane Virtual Root Window", 0, true, false, VirtualRootWndProc},
    {u"Orvane X Window", CS_OWNDC | CS_NOCLOSE, true, false, XWindowWndProc},
    {u"Orvane Native X Window", CS_OWNDC, true, false, NativeXWindowWndProc},
    {u"Orvane Toggle Window", CS_OWNDC | CS_DBLCLKS, false, false, ToolbarWndProc},
    {u"ZelMainWindow", CS_OWNDC, false, true, MainWndProc},
    {u"Orvane Auto Scroll Window", CS_OWNDC, false, true, AutoScrollWndProc},
    {u"Orvane Panning Icon Window", CS_OWNDC, false, true, PanningIconWndProc},
};

// WCHAR is 16 bits wide on Windows, so the cast reads the same UTF-16 units. Nothing is copied:
// the result lives as long as the text.
const WCHAR* W(const char16_t* text) { return reinterpret_cast<const WCHAR*>(text); }

}  // namespace

// Returns how many classes could not be registered, 0 when all are usable. A failure does not stop
// the loop, so the remaining classes are still tried.
int RegisterDisplayClasses(void* instance) {
    int failed = 0;
    for (const ClassEntry& c : Classes) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = c.style;
        wc.lpfnWndProc = c.procedure;
        // Reserves 8 bytes in each window, zeroed by the system at creation: room for one 64-bit
        // pointer at offset 0.
        wc.cbWndExtra = 8;
        wc.hInstance = static_cast<HINSTANCE>(instance);
        wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(100));
        wc.hCursor = c.arrow ? LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)) : nullptr;
        wc.hbrBackground = c.nullBrush ? static_cast<HBRUSH>(GetStockObject(NULL_BRUSH)) : nullptr;
        wc.lpszClassName = W(c.name);
        if (RegisterClassExW(&wc)) continue;
        // Read at once, because a later system call may overwrite the thread's last error.
        const DWORD error = GetLastError();
        // A second start-up in one process finds the classes it registered before.
        WNDCLASSEXW there{};
        there.cbSize = sizeof there;
        // A class of the same name counts as registered only when it also has this row's
        // procedure. With another procedure, windows created under the name would send their
        // messages there, so that case is counted and logged as a failure.
        if (error == ERROR_CLASS_ALREADY_EXISTS && GetClassInfoExW(wc.hInstance, wc.lpszClassName, &there) &&
            there.lpfnWndProc == c.procedure)
            continue;
        ++failed;
        LogPrint(LOG_ERROR, "Display: window class \"%s\" not registered (%s: %lu)\n",
                 WideToUtf8(std::u16string(c.name)).c_str(),
                 error == ERROR_CLASS_ALREADY_EXISTS ? "registered before with another procedure" : "error",
                 static_cast<unsigned long>(error));
    }
    return failed;
}

}  // namespace kvlc::display
