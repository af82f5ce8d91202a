// Win32: screen metrics, window placement and the virtual-desktop manager.
#define NOMINMAX
#include <windows.h>
#include <objbase.h>
#include <servprov.h>

#include "foundation/util/AppliedSettings.h"
#include "shell/WindowGeometry.h"

namespace {

// The virtual-desktop manager's interface (declared here: not every header set has it).
struct VirtualDesktopManager : public IUnknown {
    // COM calls go by position in the method table, so these three must stay in this order,
    // directly after the IUnknown methods; a reordered or inserted method would make calls land on
    // another one.
    virtual HRESULT STDMETHODCALLTYPE IsWindowOnCurrentVirtualDesktop(HWND window, BOOL* onCurrent) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetWindowDesktopId(HWND window, GUID* desktopId) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveWindowToDesktop(HWND window, REFGUID desktopId) = 0;
};

// The first GUID is the class that OpenManager activates; the second serves both as the service id
// and as the interface id in QueryService.
const GUID kImmersiveShell = {0xC2F03A33, 0x21F5, 0x47FA, {0xB4, 0xBB, 0x15, 0x63, 0x62, 0xA2, 0xF2, 0x39}};
const GUID kVirtualDesktopManager = {0xA5CD92FF, 0x29BE, 0x454C, {0x8D, 0x04, 0xD8, 0x28, 0x79, 0xFB, 0x3F, 0x1B}};

// Reaches the manager anew; the caller releases both objects.
VirtualDesktopManager* OpenManager(IServiceProvider** shell) {
    *shell = nullptr;
    // The object lives in a server process, and the calling thread must have COM initialised;
    // otherwise the activation fails and the function returns null.
    if (FAILED(CoCreateInstance(kImmersiveShell, nullptr, CLSCTX_LOCAL_SERVER, IID_IServiceProvider,
                                reinterpret_cast<void**>(shell))) ||
        !*shell)
        return nullptr;
    VirtualDesktopManager* manager = nullptr;
    if (FAILED(
            (*shell)->QueryService(kVirtualDesktopManager, kVirtualDesktopManager, reinterpret_cast<void**>(&manager))))
        manager = nullptr;
    // The shell is released and nulled here, so a null result leaves the caller nothing to
    // release, and passing both pointers to Close stays harmless.
    if (!manager) {
        (*shell)->Release();
        *shell = nullptr;
    }
    return manager;
}

// Takes null for either pointer, which lets callers run it after a failed OpenManager without a
// test of their own.
void Close(VirtualDesktopManager* manager, IServiceProvider* shell) {
    if (manager) manager->Release();
    if (shell) shell->Release();
}

}  // namespace

// A member whose query fails is not assigned here. A non-zero keepLayout skips the refresh of the
// monitor layout.
ScreenMetrics::ScreenMetrics(int keepLayout) {
    HDC screen = GetDC(nullptr);
    if (screen) {
        screenWidth = GetDeviceCaps(screen, HORZRES);
        screenHeight = GetDeviceCaps(screen, VERTRES);
        ReleaseDC(nullptr, screen);
    }
    RECT work = {};
    if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
        workLeft = work.left;
        workTop = work.top;
        // The right and bottom edges are exclusive, so plain differences give the size: left 60
        // and right 1920 make a width of 1860.
        workWidth = work.right - work.left;
        workHeight = work.bottom - work.top;
    }
    captionHeight = GetSystemMetrics(SM_CYCAPTION);
    frameWidth = GetSystemMetrics(SM_CXSIZEFRAME);
    vScrollWidth = GetSystemMetrics(SM_CXVSCROLL);
    hScrollHeight = GetSystemMetrics(SM_CYHSCROLL);
    if (!keepLayout) UpdateMonitorLayout();
}

// Leaves the geometry untouched when either query fails. The normal position is the restored
// rectangle even while the window is maximised or minimised; showCmd carries that state
// separately.
void captureWindowGeometry(WindowGeometry* geometry, void* window) {
    HWND hwnd = static_cast<HWND>(window);
    WINDOWPLACEMENT placement = {};
    // GetWindowPlacement needs the length set beforehand, as GetMonitorInfoW needs cbSize.
    placement.length = sizeof placement;
    if (!GetWindowPlacement(hwnd, &placement)) return;
    MONITORINFO info = {};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info)) return;
    const RECT& r = placement.rcNormalPosition;
    const int32_t restored[4] = {r.left, r.top, r.right, r.bottom};
    const int32_t monitor[4] = {info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right, info.rcMonitor.bottom};
    const int32_t workArea[4] = {info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
    GeometryFromRects(geometry, restored, monitor, workArea, int32_t(placement.showCmd));
}

// Stores nothing unless WindowMode is 0, the window has a sizing border, and either saveGeometry
// is set or scalingMode is 2. If the capture returns early, MainWindowGeometry is stored with the
// values it already had.
void saveWindowGeometry(void* window) {
    if (WindowMode.load() != 0) return;
    HWND hwnd = static_cast<HWND>(window);
    if (!(GetWindowLongW(hwnd, GWL_STYLE) & WS_THICKFRAME)) return;
    if (!AppliedSettings.saveGeometry && AppliedSettings.scalingMode != 2) return;
    captureWindowGeometry(&MainWindowGeometry, window);
    StoreGeometrySetting(MainWindowGeometry);
}

bool isWindowOnCurrentVirtualDesktop(void* window) {
    IServiceProvider* shell;
    VirtualDesktopManager* manager = OpenManager(&shell);
    BOOL on = TRUE;
    // The answer falls back to true when there is no manager or the call fails; the reset covers a
    // callee that wrote to the output before failing.
    if (manager && FAILED(manager->IsWindowOnCurrentVirtualDesktop(static_cast<HWND>(window), &on))) on = TRUE;
    Close(manager, shell);
    return on != FALSE;
}

// Without a manager, or when the query fails, the result is a default-constructed DesktopId.
DesktopId getWindowDesktopId(void* window) {
    DesktopId id;
    IServiceProvider* shell;
    VirtualDesktopManager* manager = OpenManager(&shell);
    GUID guid = {};
    if (manager && SUCCEEDED(manager->GetWindowDesktopId(static_cast<HWND>(window), &guid)))
        memcpy(id.words, &guid, sizeof guid);
    Close(manager, shell);
    return id;
}

int32_t moveWindowToDesktop(void* window, const DesktopId& id) {
    IServiceProvider* shell;
    VirtualDesktopManager* manager = OpenManager(&shell);
    // No Close is needed here, because OpenManager has already released what it had obtained.
    if (!manager) return int32_t(E_HANDLE);
    GUID guid;
    memcpy(&guid, id.words, sizeof guid);
    const HRESULT r = manager->MoveWindowToDesktop(static_cast<HWND>(window), guid);
    Close(manager, shell);
    return int32_t(r);
}

int32_t getVirtualDesktopIndex(void* window) { return VirtualDesktopIndexOf(getWindowDesktopId(window)); }

void moveWindowToDesktopIndex(void* window, int32_t index) {
    const std::vector<DesktopId>& list = VirtualDesktopList();
    // An index outside the list is ignored, and the result code of the move is dropped.
    if (index >= 0 && size_t(index) < list.size()) moveWindowToDesktop(window, list[size_t(index)]);
}
