// Win32: the start-up probe of the display environment and the video-mode description.
#define NOMINMAX
#include <windows.h>

#include <d3d9.h>
#include <shellapi.h>
#include <wtsapi32.h>

#include "display/DisplayHandlers.h"
#include "display/DisplayProbes.h"
#include "display/MonitorLayout.h"
#include "foundation/util/AppliedSettings.h"
#include "platform/RemoteSession.h"
#include "shell/OperatingSystem.h"
#include "xserver/Screen.h"

namespace kvlc::display {

namespace {

// The type of the entry point looked up at run time, which keeps d3d9.dll from being a load-time
// requirement of the program.
typedef IDirect3D9*(WINAPI* Direct3DCreate9Proc)(UINT);

std::vector<DisplayAdapter> Adapters() {
    std::vector<DisplayAdapter> out;
    DISPLAY_DEVICEA device{};
    device.cb = sizeof device;
    for (DWORD i = 0; EnumDisplayDevicesA(nullptr, i, &device, 0); ++i) {
        out.push_back(DisplayAdapter{device.StateFlags, device.DeviceString, device.DeviceName});
        // The call requires the structure's size in cb on entry, so it is set again before the
        // next adapter is asked for.
        device.cb = sizeof device;
    }
    return out;
}

// Creates the Direct3D object on the first call and hands out the same pointer afterwards. A
// failure is remembered too: null is returned from then on without another load. The object is
// kept for the life of the process and the library stays loaded, since the object's code lives in
// it; callers must not release it.
IDirect3D9* Direct3D() {
    static bool tried = false;
    static IDirect3D9* d3d = nullptr;
    if (!tried) {
        tried = true;
        if (HMODULE library = LoadLibraryA("d3d9.dll"))
            if (auto create = reinterpret_cast<Direct3DCreate9Proc>(
                    reinterpret_cast<void*>(GetProcAddress(library, "Direct3DCreate9"))))
                d3d = create(D3D_SDK_VERSION);
    }
    return d3d;
}

}  // namespace

// Has to run before GetDisplayProperties, which opens the device named here; until then the name
// is the default "DISPLAY".
void ProbeDisplayEnvironment() {
    DisplayEnvironmentRecord& r = DisplayEnvironment;
    // The true version: GetVersionExA answers for the manifest the program lacks.
    const OperatingSystemVersion v = ReadOperatingSystemVersion();
    // An unknown version is passed as not NT, which clears all three flags, so newer features stay
    // off.
    SetVersionFlags(&r, v.known, uint32_t(v.major), uint32_t(v.minor), uint32_t(v.build));
    LPSTR buffer = nullptr;
    DWORD bytes = 0;
    // -1 stands for no answer and matches neither of the values tested below, so a failed query
    // leaves icaSession 0.
    int32_t protocol = -1;
    if (WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSClientProtocolType, &buffer,
                                    &bytes)) {
        // The protocol comes back as a 16-bit number in a buffer the system allocated; it is
        // copied out before WTSFreeMemory releases the buffer.
        if (buffer && bytes >= sizeof(USHORT)) protocol = *reinterpret_cast<USHORT*>(buffer);
        WTSFreeMemory(buffer);
    }
    if (protocol == 0) RemoteSessionActiveProtocol(-1, &protocol);
    r.icaSession = protocol == 1;
    DWORD session = 0;
    // Either sign is enough: the system metric, or a process session other than the one at the
    // physical console. If the session lookup fails, the metric alone decides.
    r.remoteSession = GetSystemMetrics(SM_REMOTESESSION) != 0 ||
                      (ProcessIdToSessionId(GetCurrentProcessId(), &session) &&
                       session != WTSGetActiveConsoleSessionId());
    r.processId = GetCurrentProcessId();
    r.deviceName = ChooseDisplayDevice(Adapters());
    RegisterFlushesCounter();
    ++kvlc::xserver::ServerGeneration;
}

}  // namespace kvlc::display

// Returns 0 with the record filled, or 1 when the device context or its colour adjustment is not
// available; in that case the record has not been touched. The device context is needed until the
// gamma ramp is read, and every exit after its creation deletes it.
int32_t GetDisplayProperties(DesktopDisplayProperties* record) {
    using namespace kvlc::display;
    HDC dc = CreateDCA(DisplayEnvironment.deviceName.c_str(), nullptr, nullptr, nullptr);
    if (!dc) return 1;
    COLORADJUSTMENT adjustment{};
    adjustment.caSize = sizeof adjustment;
    if (!GetColorAdjustment(dc, &adjustment)) {
        DeleteDC(dc);
        return 1;
    }
    // GDI states gamma in ten-thousandths, so 10000 becomes 1.0 and 22000 becomes 2.2.
    record->gamma[0] = adjustment.caRedGamma / 10000.0f;
    record->gamma[1] = adjustment.caGreenGamma / 10000.0f;
    record->gamma[2] = adjustment.caBlueGamma / 10000.0f;

    D3DDISPLAYMODE mode{};
    // The mode is used only when this is true; otherwise zeros are passed on below, which mean no
    // Direct3D size and an unknown refresh rate.
    const bool direct3d = Direct3D() && SUCCEEDED(Direct3D()->GetAdapterDisplayMode(D3DADAPTER_DEFAULT, &mode));
    // The first monitor of the full-screen layout, collected now when the layouts are still empty.
    if (MonitorLayouts[1].monitors.empty()) UpdateMonitorLayout();
    // The primary screen's size stands in when the layout has no monitor. The work area then
    // equals the whole screen, so no taskbar is subtracted.
    MonitorRect monitor{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}, work = monitor;
    if (!MonitorLayouts[1].monitors.empty()) {
        monitor = MonitorLayouts[1].monitors[0].monitor;
        work = MonitorLayouts[1].monitors[0].work;
    }
    APPBARDATA bar{};
    bar.cbSize = sizeof bar;
    const bool multiple = WindowMode.load() != 0;
    // The taskbar is asked only in a multiple-window mode, because ChooseVideoModeSize ignores the
    // answer in single-window mode.
    const bool autoHide = multiple && (SHAppBarMessage(ABM_GETSTATE, &bar) & ABS_AUTOHIDE) != 0;
    const VideoModeSize size = ChooseVideoModeSize(multiple, autoHide, direct3d ? int32_t(mode.Width) : 0,
                                                   direct3d ? int32_t(mode.Height) : 0, monitor, work);
    DISPLAY_DEVICEA device{};
    device.cb = sizeof device;
    // Describes the first adapter listed, which need not be the device chosen for the device
    // context. If there is none, the monitor's vendor and model end up empty.
    const std::string adapter = EnumDisplayDevicesA(nullptr, 0, &device, 0) ? device.DeviceString : "";
    FillVideoMode(record, size.width, size.height, direct3d ? int32_t(mode.RefreshRate) : 0, size.syncHeight, adapter);

    WORD ramp[3][256];
    const bool haveRamp = GetDeviceGammaRamp(dc, ramp);
    record->rampRed.resize(256);
    record->rampGreen.resize(256);
    record->rampBlue.resize(256);
    for (int i = 0; i < 256; ++i) {
        // Without a ramp from the device a linear one is written: 257 stretches 0 to 255 over the
        // full 16 bits, so 128 gives 32896 and 255 gives 65535.
        record->rampRed[i] = haveRamp ? ramp[0][i] : uint16_t(i * 257);
        record->rampGreen[i] = haveRamp ? ramp[1][i] : uint16_t(i * 257);
        record->rampBlue[i] = haveRamp ? ramp[2][i] : uint16_t(i * 257);
    }
    DeleteDC(dc);
    return 0;
}
