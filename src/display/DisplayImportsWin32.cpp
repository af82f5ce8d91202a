// Win32: the system functions that the display layer's Win32 objects call, named in one object
// that every program linking the layer compiles in. wineg++ builds a program's import list from
// the objects and the archive members it meets in one pass over the link line; a member of this
// layer that the linker pulls only on a later pass of the library group would otherwise call an
// import the list lacks.
#define NOMINMAX
#include <windows.h>

#include <dwmapi.h>
#include <imm.h>
#include <mmsystem.h>
#include <shellapi.h>
#include <wtsapi32.h>

namespace {

// Taking an address is enough to put a reference to the import into this object; nothing is called
// through the array. It has internal linkage and no reader, so without the used attribute the
// compiler could drop it, and the references with it. The order of the entries has no meaning.
// Functions that exist in two character sets are named with their A or W suffix, because the plain
// names are macros that depend on UNICODE. An entry needs the header that declares it above and
// its import library on the link line.
__attribute__((used)) const void* const DisplayImports[] = {
    reinterpret_cast<const void*>(&GetStockObject),
    reinterpret_cast<const void*>(&SelectObject),
    reinterpret_cast<const void*>(&OffsetClipRgn),
    reinterpret_cast<const void*>(&SetWindowOrgEx),
    reinterpret_cast<const void*>(&GetMonitorInfoW),
    reinterpret_cast<const void*>(&MonitorFromRect),
    reinterpret_cast<const void*>(&GetDeviceCaps),
    reinterpret_cast<const void*>(&ReleaseDC),
    reinterpret_cast<const void*>(&LoadLibraryW),
    reinterpret_cast<const void*>(&GetProcAddress),
    reinterpret_cast<const void*>(&AdjustWindowRect),
    reinterpret_cast<const void*>(&BeginPaint),
    reinterpret_cast<const void*>(&CreateWindowExW),
    reinterpret_cast<const void*>(&DefWindowProcW),
    reinterpret_cast<const void*>(&DestroyWindow),
    reinterpret_cast<const void*>(&EndPaint),
    reinterpret_cast<const void*>(&GetDC),
    reinterpret_cast<const void*>(&IsWindowVisible),
    reinterpret_cast<const void*>(&KillTimer),
    reinterpret_cast<const void*>(&LoadCursorW),
    reinterpret_cast<const void*>(&LoadIconW),
    reinterpret_cast<const void*>(&PostMessageW),
    reinterpret_cast<const void*>(&RegisterClassExW),
    reinterpret_cast<const void*>(&SetTimer),
    reinterpret_cast<const void*>(&ShowWindow),
    reinterpret_cast<const void*>(&EnumDisplayMonitors),
    reinterpret_cast<const void*>(&GetMonitorInfoA),
    reinterpret_cast<const void*>(&EnumDisplayDevicesA),
    reinterpret_cast<const void*>(&SystemParametersInfoW),
    reinterpret_cast<const void*>(&GetSystemMetrics),
    reinterpret_cast<const void*>(&StretchDIBits),
    reinterpret_cast<const void*>(&SetDIBitsToDevice),
    reinterpret_cast<const void*>(&GdiFlush),
    reinterpret_cast<const void*>(&CreateDCA),
    reinterpret_cast<const void*>(&DeleteDC),
    reinterpret_cast<const void*>(&GetColorAdjustment),
    reinterpret_cast<const void*>(&GetDeviceGammaRamp),
    reinterpret_cast<const void*>(&timeBeginPeriod),
    reinterpret_cast<const void*>(&timeGetTime),
    reinterpret_cast<const void*>(&DwmGetCompositionTimingInfo),
    reinterpret_cast<const void*>(&CreateTimerQueueTimer),
    reinterpret_cast<const void*>(&DeleteTimerQueueTimer),
    reinterpret_cast<const void*>(&QueryPerformanceCounter),
    reinterpret_cast<const void*>(&QueryPerformanceFrequency),
    reinterpret_cast<const void*>(&ProcessIdToSessionId),
    reinterpret_cast<const void*>(&WTSGetActiveConsoleSessionId),
    reinterpret_cast<const void*>(&WTSQuerySessionInformationA),
    reinterpret_cast<const void*>(&WTSFreeMemory),
    reinterpret_cast<const void*>(&SHAppBarMessage),
    reinterpret_cast<const void*>(&CreateCompatibleDC),
    reinterpret_cast<const void*>(&CreateDIBSection),
    reinterpret_cast<const void*>(&DeleteObject),
    reinterpret_cast<const void*>(&UpdateLayeredWindow),
    reinterpret_cast<const void*>(&ExtCreateRegion),
    reinterpret_cast<const void*>(&GetWindowRect),
    reinterpret_cast<const void*>(&GetWindowPlacement),
    reinterpret_cast<const void*>(&SetWindowPlacement),
    reinterpret_cast<const void*>(&SetWindowRgn),
    reinterpret_cast<const void*>(&SetWindowPos),
    reinterpret_cast<const void*>(&AdjustWindowRectEx),
    reinterpret_cast<const void*>(&GetWindowLongW),
    reinterpret_cast<const void*>(&SetWindowLongW),
    reinterpret_cast<const void*>(&GetWindowLongPtrW),
    reinterpret_cast<const void*>(&IsZoomed),
    reinterpret_cast<const void*>(&IsWindow),
    reinterpret_cast<const void*>(&MonitorFromWindow),
    reinterpret_cast<const void*>(&RedrawWindow),
    reinterpret_cast<const void*>(&GetActiveWindow),
    reinterpret_cast<const void*>(&GetKeyboardLayout),
    reinterpret_cast<const void*>(&GetLocaleInfoW),
    reinterpret_cast<const void*>(&WideCharToMultiByte),
    reinterpret_cast<const void*>(&GlobalAlloc),
    reinterpret_cast<const void*>(&GlobalFree),
    reinterpret_cast<const void*>(&GetTextMetricsW),
    reinterpret_cast<const void*>(&ImmGetContext),
    reinterpret_cast<const void*>(&ImmReleaseContext),
    reinterpret_cast<const void*>(&ImmGetCompositionStringW),
    reinterpret_cast<const void*>(&ImmSetCompositionWindow),
    reinterpret_cast<const void*>(&ImmGetOpenStatus),
    reinterpret_cast<const void*>(&ImmSetOpenStatus),
};

}  // namespace
