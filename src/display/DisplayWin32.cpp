// Win32: the display layer's start-up step, its window classes and the main window that shows the
// root in single-window mode.
#define NOMINMAX
#include <windows.h>

#include <mutex>
#include <new>

#include "display/DisplayNative.h"
#include "display/DisplayOutput.h"
#include "devices/DeviceRedirectManager.h"
#include "display/DisplayProbes.h"
#include "display/DisplayScreen.h"
#include "display/InitDisplay.h"
#include "display/MonitorLayout.h"
#include "foundation/util/Log.h"
#include "foundation/util/Statistics.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/ZelDesktop.h"
#include "xserver/Resource.h"

namespace kvlc::display {

namespace {

HINSTANCE Instance = nullptr;
HWND MainWindow = nullptr;
constexpr wchar_t MainWindowClass[] = L"ZelMainWindow";

LRESULT CALLBACK MainWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        switch (message) {
            case WM_ERASEBKGND: return 1;
            case WM_PAINT: {
                // What the system asks to repaint becomes root damage for the next frame.
                PAINTSTRUCT ps;
                BeginPaint(hwnd, &ps);
                const RECT& r = ps.rcPaint;
                AddRootDamageRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
                EndPaint(hwnd, &ps);
                return 0;
            }
            case WM_CLOSE: {
                // Closing the main window ends the session.
                ZelDesktop* desktop = getDesktop();
                ZelDispatcher* dispatcher = desktop ? desktop->getDispatcher() : nullptr;
                if (dispatcher)
                    dispatcher->endSession(true, false, false);
                else
                    DestroyWindow(hwnd);
                return 0;
            }
            case WM_DESTROY:
                ForgetMainWindow(hwnd);
                if (hwnd == MainWindow) MainWindow = nullptr;
                return 0;
            default: break;
        }
    } catch (...) {
        LogPrint(LOG_ERROR, "Main window: a message failed (%u)\n", message);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

namespace {

// The session's device manager destroys a device whose resource went.
void DestroySessionDevice(uint32_t id) {
    ZelDesktop* desktop = getDesktop();
    ZelDispatcher* dispatcher = desktop ? desktop->getDispatcher() : nullptr;
    if (dispatcher && dispatcher->deviceRedirect) dispatcher->deviceRedirect->Destroy(id);
}

}  // namespace

NativeWindowPair CreateMainWindows(int, uint32_t, int width, int height) {
    NativeWindowPair out;
    const DWORD style = WS_OVERLAPPEDWINDOW;
    RECT r{0, 0, width, height};
    AdjustWindowRect(&r, style, FALSE);
    if (MainWindow) DestroyWindow(MainWindow);
    MainWindow = CreateWindowExW(0, MainWindowClass, L"KVL", style, 0, 0, r.right - r.left, r.bottom - r.top, nullptr,
                                 nullptr, Instance, nullptr);
    if (!MainWindow) {
        LogPrint(LOG_ERROR, "Main window: CreateWindowEx failed: %lu\n", static_cast<unsigned long>(GetLastError()));
        return out;
    }
    ShowWindow(MainWindow, SW_SHOWNORMAL);
    out.hwnd = MainWindow;
    out.hdc = GetDC(MainWindow);  // the class's own DC: kept for the window's life
    return out;
}

}  // namespace kvlc::display

int32_t InitDisplay(void* instance) {
    using namespace kvlc::display;
    Instance = static_cast<HINSTANCE>(instance);
    {
        std::unique_lock<std::shared_mutex> lock(StatisticsLock());
        if (!ServerStatisticsSet) ServerStatisticsSet = new (std::nothrow) StatisticsSet();
    }
    if (!kvlc::xserver::InitServerResources()) return -1;
    InstallMonitorPlatform();
    DeviceReleaseHooks devices = GetDeviceReleaseHooks();
    devices.destroyDevice = DestroySessionDevice;
    SetDeviceReleaseHooks(devices);
    ProbeDisplayEnvironment();
    // The pixmap formats: image packets are decoded against them before the root exists.
    LoadOutputDescription();
    RegisterDisplayClasses(Instance, reinterpret_cast<void*>(MainWndProc));
    return 0;
}
