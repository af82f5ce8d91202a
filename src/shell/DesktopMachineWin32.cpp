// Win32: reads the local machine for the desktop description.
#define NOMINMAX
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>
#define SECURITY_WIN32
#include <security.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "glx/GlxVisualConfigs.h"
#include "protocol/session/DesktopDescription.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/ServerTrace.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/AppUtilities.h"
#include "shell/KeyboardLayout.h"
#include "shell/OperatingSystem.h"
#include "shell/WindowGeometry.h"

namespace {

std::string Narrow(const wchar_t* text) {
    if (!text) return std::string();
    // On Windows both character types are 16 bits wide, so the cast keeps the UTF-16 units as they
    // are.
    std::u16string wide(reinterpret_cast<const char16_t*>(text), size_t(lstrlenW(text)));
    return WideToUtf8(wide);
}

// A device whose context cannot be made counts as 0 mm, the same as an unknown size.
int32_t MillimetresOf(const wchar_t* device, int index) {
    HDC dc = CreateDCW(L"DISPLAY", device, nullptr, nullptr);
    if (!dc) return 0;
    const int32_t mm = GetDeviceCaps(dc, index);
    DeleteDC(dc);
    return mm;
}

// `context` is the vector given to MonitorInfos. A monitor that cannot be read is left out and the
// enumeration goes on, so the list may be shorter than the number of monitors.
BOOL CALLBACK AddMonitorInfo(HMONITOR monitor, HDC, LPRECT, LPARAM context) {
    MONITORINFOEXW info = {};
    // The size tells GetMonitorInfoW that this is the extended structure, whose szDevice is needed
    // later to open the monitor's context.
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(monitor, reinterpret_cast<MONITORINFO*>(&info)))
        reinterpret_cast<std::vector<MONITORINFOEXW>*>(context)->push_back(info);
    return TRUE;
}

// The monitors in the system's enumeration order; false when the enumeration failed.
bool MonitorInfos(std::vector<MONITORINFOEXW>* infos) {
    return EnumDisplayMonitors(nullptr, nullptr, AddMonitorInfo, reinterpret_cast<LPARAM>(infos));
}

// The standard text form: lower-case hexadecimal groups, the longest run of two or more zero
// groups written as "::", and an IPv4-mapped tail written dotted.
std::string Ipv6Text(const unsigned char* bytes) {
    uint16_t groups[8];
    // The address is in network byte order: the bytes 0x12 and 0x34 make the group 0x1234.
    for (int i = 0; i < 8; ++i) groups[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // A later run has to be longer to win. With runs of two zero groups at indices 2 and 5,
        // the one at 2 is kept; a single zero group is never shortened.
        if (j - i > bestLength && j - i >= 2) bestStart = i, bestLength = j - i;
        i = j;
    }
    // In a mapped address the zeros at 0 to 4 become "::", group 5 is written as "ffff", and the
    // loop stops at 6 so that the last four bytes can follow in decimal.
    const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                        groups[5] == 0xFFFF;
    std::string text;
    char part[24];
    const int last = mapped ? 6 : 8;
    for (int i = 0; i < last; ++i) {
        if (i == bestStart) {
            text += "::";
            // For a run at index 2 of length 2, i becomes 3 here and the loop's own step moves it
            // to 4, the first group after the run.
            i += bestLength - 1;
            continue;
        }
        // No colon goes at the start, nor after "::", which already ends in one.
        if (!text.empty() && text.back() != ':') text += ':';
        snprintf(part, sizeof part, "%x", groups[i]);
        text += part;
    }
    if (mapped) {
        if (!text.empty() && text.back() != ':') text += ':';
        snprintf(part, sizeof part, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
        text += part;
    }
    return text;
}

std::string AddressText(const SOCKADDR* address) {
    // The address is read at fixed offsets: 2 bytes of family and 2 of port make 4 for IPv4, and 4
    // more of flow information make 8 for IPv6.
    const auto* raw = reinterpret_cast<const unsigned char*>(address);
    if (address->sa_family == AF_INET) {
        // The longest text has four groups of three digits and three dots, 15 characters, which
        // leaves one for the terminator.
        char text[16];
        const unsigned char* b = raw + 4;  // sin_family, sin_port, then the address
        snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return text;
    }
    if (address->sa_family == AF_INET6)
        return Ipv6Text(raw + 8);  // sin6_family, sin6_port, sin6_flowinfo, then the address
    // Another family gives an empty text, which ReadNetworks leaves out.
    return std::string();
}

void ReadNetworks(DesktopMachine* m) {
    const ULONG flags = GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_ANYCAST;
    ULONG size = 0;
    // The first call has no buffer and asks for the size needed. Any answer but an overflow means
    // that there is nothing to list or that the call failed, and hasNetworks is not set.
    if (GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return;
    std::vector<unsigned char> buffer(size, 0);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    // The adapters may change between the two calls and need more room than was asked for; this
    // call then fails and the networks are left out.
    if (GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, list, &size) != NO_ERROR) return;
    m->hasNetworks = true;
    for (IP_ADAPTER_ADDRESSES* a = list; a; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        DesktopNetwork n;
        // The names lie in `buffer`, which is freed on return, so they are copied into strings
        // here.
        n.name = Narrow(a->FriendlyName);
        n.description = Narrow(a->Description);
        for (IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
            const std::string text = AddressText(u->Address.lpSockaddr);
            if (!text.empty()) n.addresses.push_back(text);
        }
        // An adapter that is up but has no usable address is still listed, with an empty address
        // list.
        m->networks.push_back(n);
    }
}

// *ok is cleared on failure and never set, so one flag serves several reads and the caller tests
// it once after the last. A property that is present but not a string counts as a failure.
std::string ReadProperty(IWbemClassObject* object, const wchar_t* name, bool* ok) {
    VARIANT value;
    VariantInit(&value);
    std::string text;
    if (FAILED(object->Get(name, 0, &value, nullptr, nullptr)) || V_VT(&value) != VT_BSTR)
        *ok = false;
    else
        text = Narrow(V_BSTR(&value));
    // Frees the string that the variant holds, which is why the text was copied before.
    VariantClear(&value);
    return text;
}

}  // namespace

// Runs the callback for each video controller that WMI lists.
void ForEachVideoController(const std::function<void(const std::string&, const std::string&)>& callback) {
    IWbemLocator* locator = nullptr;
    if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(&locator))))
        return;
    IWbemServices* services = nullptr;
    // COM expects a BSTR, which carries its length in front of the text, so a plain literal will
    // not do. The same goes for the language and the query below.
    BSTR ns = SysAllocString(L"ROOT\\CIMV2");
    const HRESULT connected = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    SysFreeString(ns);
    if (SUCCEEDED(connected) && services) {
        // Set before the query, because WMI does its work in the caller's name and the proxy has
        // to allow impersonation.
        CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                          RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
        BSTR language = SysAllocString(L"WQL");
        BSTR query = SysAllocString(L"SELECT * FROM Win32_VideoController");
        IEnumWbemClassObject* results = nullptr;
        // The query returns before its results are ready, and each Next below waits for one.
        // Forward-only results can be walked once.
        if (SUCCEEDED(services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                          nullptr, &results)) &&
            results) {
            for (;;) {
                IWbemClassObject* object = nullptr;
                ULONG returned = 0;
                // The end of the list is a success code with `returned` 0, so testing for failure
                // alone would not stop the loop.
                if (FAILED(results->Next(WBEM_INFINITE, 1, &object, &returned)) || returned == 0 || !object) break;
                bool ok = true;
                const std::string name = ReadProperty(object, L"Name", &ok);
                const std::string version = ReadProperty(object, L"DriverVersion", &ok);
                object->Release();
                // A controller without a readable name or version ends the whole listing, not just
                // its own entry.
                if (!ok) break;
                callback(name, version);
            }
            results->Release();
        }
        SysFreeString(language);
        SysFreeString(query);
        services->Release();
    }
    locator->Release();
}

// Fills the machine record from the running system, and completes the display side of the
// handshake (screen metrics, keyboard layout).
void ReadDesktopMachine(WQPSessionParams* params, DesktopMachine* m) {
    // If COM is already initialised in this mode, the result still counts as success and needs its
    // own CoUninitialize. If the thread uses the other mode the call fails and must not be
    // balanced, hence the test at the end.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    std::vector<DesktopMonitor> monitors;
    std::vector<MONITORINFOEXW> infos;
    if (MonitorInfos(&infos)) {
        for (const MONITORINFOEXW& info : infos) {
            DesktopMonitor mon;
            // These are virtual-screen coordinates, so a monitor to the left of or above the
            // primary one has negative values.
            mon.x = info.rcMonitor.left;
            mon.y = info.rcMonitor.top;
            mon.width = info.rcMonitor.right - info.rcMonitor.left;
            mon.height = info.rcMonitor.bottom - info.rcMonitor.top;
            mon.widthMM = MillimetresOf(info.szDevice, HORZSIZE);
            mon.heightMM = MillimetresOf(info.szDevice, VERTSIZE);
            mon.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
            monitors.push_back(mon);
        }
        m->hasMonitors = true;
        m->monitors = monitors;
    }
    const ScreenMetrics metrics(0);
    // These values stay when the enumeration failed or no monitor is marked primary; the
    // millimetres are then 0, and so are the sizes derived from them.
    int32_t fullW = metrics.screenWidth, fullH = metrics.screenHeight, fullWmm = 0, fullHmm = 0;
    for (const DesktopMonitor& mon : monitors)
        if (mon.primary) fullW = mon.width, fullH = mon.height, fullWmm = mon.widthMM, fullHmm = mon.heightMM;
    const int32_t virtualW = GetSystemMetrics(SM_CXVIRTUALSCREEN), virtualH = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    auto scaled = [](int32_t mm, int32_t part, int32_t whole) {
        // Takes the primary monitor's density for the whole area: 500 mm across 1920 pixels gives
        // 500 * 3840 / 1920 = 1000 mm for a width of 3840. The product is made in 64 bits so that
        // it cannot overflow, and a zero width gives 0 instead of a division by zero.
        return whole ? int32_t(int64_t(mm) * part / whole) : 0;
    };
    // Three root sizes are offered: the whole virtual screen, the work area and the full primary
    // monitor.
    m->rootMultiple = {virtualW, virtualH, scaled(fullWmm, virtualW, fullW), scaled(fullHmm, virtualH, fullH)};
    m->rootSingle = {metrics.workWidth, metrics.workHeight, scaled(fullWmm, metrics.workWidth, fullW),
                     scaled(fullHmm, metrics.workHeight, fullH)};
    m->rootFullScreen = {fullW, fullH, fullWmm, fullHmm};
    m->workAreaWidth = metrics.workWidth;
    m->workAreaHeight = metrics.workHeight;
    m->frameWidth = metrics.frameWidth;
    m->captionHeight = metrics.captionHeight;
    FillDesktopScreens(m);
    kvlc::glx::GlxOverlayVisualCounts(&m->overlayPseudo, &m->overlayTrue);

    m->hasOsText = true;
    m->osText = OperatingSystemText();
    ForEachVideoController([m](const std::string& name, const std::string& driver) {
        m->videoControllers.push_back(DesktopVideoController{name, driver});
    });

    DWORD speed = 0;
    if (SystemParametersInfoW(SPI_GETKEYBOARDSPEED, 0, &speed, 0)) m->keyboardSpeed = int32_t(speed);
    m->mouseButtons = GetSystemMetrics(SM_CMOUSEBUTTONS);

    DesktopDisplayProperties display;
    // Zero means success here, unlike the Win32 calls around it.
    if (GetDisplayProperties(&display) == 0) {
        m->hasDisplayProperties = true;
        m->display = std::move(display);
    }

    // The answer is not used; the call stands before the two reads so that the layout has been
    // checked when they are made.
    checkKeyboardLayoutChange();
    m->keyboardFile = ChosenKeyboardFile();
    m->keyboardCode = RememberedKeyboardLayout();
    char codePage[6] = "";
    // The low word of the layout handle is its language id. The code page of that language comes
    // back as digits, so "1252" becomes 1252, and the six characters hold five digits and the
    // terminator.
    if (GetLocaleInfoA(MAKELCID(LOWORD(uintptr_t(GetKeyboardLayout(0))), SORT_DEFAULT), LOCALE_IDEFAULTANSICODEPAGE,
                       codePage, sizeof codePage))
        m->codePage = uint32_t(strtoul(codePage, nullptr, 10));

    wchar_t host[256] = {};
    DWORD hostSize = 256;
    if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, host, &hostSize)) m->hostName = Narrow(host);

    ReadNetworks(m);

    wchar_t user[512] = {};
    ULONG userSize = 512;
    // This form of the name is the domain, a backslash and the user. On failure hasHostUserName is
    // not set, which tells a missing name from an empty one.
    if (GetUserNameExW(NameSamCompatible, user, &userSize)) {
        m->hasHostUserName = true;
        m->hostUserName = Narrow(user);
    }
    (void)params;
    if (SUCCEEDED(com)) CoUninitialize();
}

namespace {

// The display adapters and their monitors as Windows lists them, the video controllers, and the
// monitors in the system's enumeration order, for the server trace's report.
void ReadTraceDisplay(TraceDisplayRecord* record) {
    DISPLAY_DEVICEW adapter = {};
    adapter.cb = sizeof adapter;
    // The outer walk goes over the adapters; giving an adapter's name to the same call makes the
    // inner walk list its monitors. Each walk ends at the first index that the call refuses.
    for (DWORD i = 0; EnumDisplayDevicesW(nullptr, i, &adapter, 0); ++i) {
        TraceDisplayAdapter a;
        a.description = Narrow(adapter.DeviceString);
        a.primary = adapter.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE;
        a.active = adapter.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
        a.mirroring = adapter.StateFlags & DISPLAY_DEVICE_MIRRORING_DRIVER;
        DISPLAY_DEVICEW monitor = {};
        monitor.cb = sizeof monitor;
        for (DWORD j = 0; EnumDisplayDevicesW(adapter.DeviceName, j, &monitor, 0); ++j) {
            TraceAdapterMonitor m;
            m.description = Narrow(monitor.DeviceString);
            m.primary = monitor.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE;
            m.active = monitor.StateFlags & DISPLAY_DEVICE_ACTIVE;
            m.attached = monitor.StateFlags & DISPLAY_DEVICE_ATTACHED;
            a.monitors.push_back(std::move(m));
        }
        record->adapters.push_back(std::move(a));
    }
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ForEachVideoController([record](const std::string& name, const std::string& driver) {
        record->machine.videoControllers.push_back(DesktopVideoController{name, driver});
    });
    // COM is needed for the video controllers alone, so it is released before the monitors are
    // listed.
    if (SUCCEEDED(com)) CoUninitialize();
    std::vector<MONITORINFOEXW> infos;
    // A failed enumeration is not reported: the loop records what was collected, possibly nothing.
    MonitorInfos(&infos);
    for (const MONITORINFOEXW& info : infos) {
        TraceEnumMonitor m;
        m.left = info.rcMonitor.left;
        m.top = info.rcMonitor.top;
        m.width = info.rcMonitor.right - info.rcMonitor.left;
        m.height = info.rcMonitor.bottom - info.rcMonitor.top;
        m.primary = info.dwFlags & MONITORINFOF_PRIMARY;
        m.flags = info.dwFlags;
        m.deviceName = Narrow(info.szDevice);
        record->monitors.push_back(std::move(m));
    }
}

}  // namespace

namespace {

// The session socket's buffer sizes under the client's key; 0 each when absent.
void ReadSocketBufferSizes(int32_t* sendSize, int32_t* receiveSize) {
    const char* key = "Software\\Brambleshaw\\Lattexa\\Orvane Kolvix Client x64";
    uint32_t value = 0;
    *sendSize = readRegistryDword(key, "SO_SNDBUF", &value) ? int32_t(value) : 0;
    value = 0;
    *receiveSize = readRegistryDword(key, "SO_RCVBUF", &value) ? int32_t(value) : 0;
}

}  // namespace

// Three hooks are replaced in a copy of the current set, so the others keep what was installed
// before.
void InstallDesktopMachineReader() {
    SessionPlatformHooks hooks = GetSessionPlatformHooks();
    hooks.readDesktopMachine = ReadDesktopMachine;
    hooks.readTraceDisplay = ReadTraceDisplay;
    hooks.socketBufferSizes = ReadSocketBufferSizes;
    SetSessionPlatformHooks(hooks);
}
