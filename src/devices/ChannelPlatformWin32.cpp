// Win32: the system pieces of the channel host (names, drives, version, the hot-plug window).
#define NOMINMAX
#include <windows.h>
#include <dbt.h>

#include <string>

#include "devices/ChannelPlatform.h"
#include "devices/Drive.h"
#include "devices/DriveFileSystem.h"
#include "devices/RdpdrCore.h"
#include "devices/UsbChannel.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "platform/PrintSpooler.h"
#include "platform/WebAuthnLibrary.h"

namespace {

// Sixteen characters hold the longest NetBIOS name, 15, and its zero. On success GetComputerNameW
// sets `size` to the length without the zero, which is the count the conversion needs. On failure
// *name is untouched.
bool ComputerName(std::string* name) {
    WCHAR buffer[16];
    DWORD size = 16;
    if (!GetComputerNameW(buffer, &size)) return false;
    *name = WideToUtf8(buffer, size);
    return true;
}

std::u16string Root(char letter) { return std::u16string{char16_t(letter), u':', u'/'}; }

uint32_t DriveType(char letter) {
    const std::u16string root = Root(letter);
    return GetDriveTypeW(reinterpret_cast<LPCWSTR>(root.c_str()));
}

// Succeeds when the system can read the volume's information, so a drive whose letter exists but
// which holds no medium gives false. The name is read into a local buffer and dropped.
bool VolumeReadable(char letter) {
    const std::u16string root = Root(letter);
    WCHAR name[MAX_PATH + 1];
    return GetVolumeInformationW(reinterpret_cast<LPCWSTR>(root.c_str()), name, MAX_PATH + 1, nullptr, nullptr, nullptr,
                                 nullptr, 0) != 0;
}

uint32_t LogicalDrives() { return GetLogicalDrives(); }

std::string LogicalDriveStrings() {
    char buffer[4096] = {};
    // The system returns the length without the final extra zero, or the size it would need when
    // the buffer is too small. A result above 4095 therefore means nothing usable was written.
    // Roots C and D give 8: two times three characters and a zero.
    const DWORD n = GetLogicalDriveStringsA(4095, buffer);
    if (n == 0 || n > 4095) return std::string();
    return std::string(buffer, n);  // each root with its zero byte, without the final extra zero
}

// The buffer is sized for the longest value Windows allows, 32767 characters and a zero. A
// variable that is set but empty has length 0 and so reads as false, like an unset one.
bool Environment(const char* name, std::string* value) {
    const std::u16string wide = Utf8ToWide(name, strlen(name));
    WCHAR buffer[32768];
    const DWORD n = GetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(wide.c_str()), buffer, 32768);
    if (n == 0 || n >= 32768) return false;
    *value = WideToUtf8(buffer, n);
    return true;
}

// RtlGetVersion is looked up at run time in ntdll, which each process has loaded. Unlike
// GetVersionEx, its answer does not depend on the program's compatibility manifest. The outputs
// are written only on success.
bool OsVersion(uint32_t* major, uint32_t* minor, uint32_t* build) {
    typedef LONG(WINAPI * RtlGetVersionProc)(OSVERSIONINFOW*);
    auto proc = reinterpret_cast<RtlGetVersionProc>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof info;
    if (!proc || proc(&info) != 0) return false;
    *major = info.dwMajorVersion, *minor = info.dwMinorVersion, *build = info.dwBuildNumber;
    return true;
}

// Runs on the thread that made the window. Only volume arrivals and completed removals are passed
// on, with the unit mask whose bit 0 is drive A. An exception must not unwind into the system code
// that called this procedure, so it is logged here, and the message still gets its default
// handling.
LRESULT CALLBACK HotplugWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)) {
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        if (header && header->dbch_devicetype == DBT_DEVTYP_VOLUME) {
            const auto* volume = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(lParam);
            auto* context = reinterpret_cast<HotplugContext*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            try {
                drive_hotplug_volume_change(context, uint32_t(wParam), volume->dbcv_unitmask);
            } catch (...) {
                LogPrint(LOG_ERROR, "drive_hotplug_wndproc: exception\n");
            }
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Lives on StartHotplug's stack and carries the context in and the window out. The thread may use
// it only until it signals `ready`.
struct HotplugStart {
    HotplugContext* context;
    HANDLE ready;
    HWND window = nullptr;
};

// The context stays its starter's: the thread never frees it.
DWORD WINAPI HotplugThread(LPVOID argument) {
    auto* start = static_cast<HotplugStart*>(argument);
    // Copied out first, because `start` may be gone once the event is set.
    HotplugContext* context = start->context;
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = HotplugWndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = L"DRIVE_HOTPLUG";
    RegisterClassExW(&wc);  // fails harmlessly when a second thread registers it again
    // A top-level window that is not shown: volume broadcasts reach top-level windows, while a
    // message-only window would not get them.
    HWND window = CreateWindowExW(0, L"DRIVE_HOTPLUG", L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0,
                                  nullptr, nullptr, wc.hInstance, nullptr);
    if (window) SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(context));
    start->window = window;
    SetEvent(start->ready);  // `start` is its starter's no more
    if (!window) return 0;
    MSG message;
    // The result is 0 for WM_QUIT and -1 for an error; both end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // A window can be destroyed only by the thread that created it, so this is done here and not
    // in StopHotplug.
    DestroyWindow(window);
    return 0;
}

// Waits until the thread has reported its window, which turns a failure inside the thread into a
// plain false and keeps `start` alive as long as the thread uses it.
bool StartHotplug(HotplugContext* context, void** windowOut) {
    HotplugStart start{context, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    if (!start.ready) return false;
    HANDLE thread = CreateThread(nullptr, 0, HotplugThread, &start, 0, nullptr);
    if (!thread) {
        CloseHandle(start.ready);
        return false;
    }
    WaitForSingleObject(start.ready, INFINITE);
    CloseHandle(start.ready);
    if (!start.window) {
        // The thread ends at once without its window.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        return false;
    }
    SetPropW(start.window, L"kvlc.thread", thread);  // StopHotplug waits for the thread and closes it
    if (windowOut) *windowOut = start.window;
    return true;
}

void StopHotplug(void* windowHandle) {
    HWND window = static_cast<HWND>(windowHandle);
    // Read before the quit message is posted, since the thread destroys the window, and its
    // properties with it, soon after.
    HANDLE thread = GetPropW(window, L"kvlc.thread");
    if (!PostMessageW(window, WM_QUIT, 0, 0)) {
        LogPrint(LOG_ERROR, "PostMessage failed with error %lu\n", (unsigned long)GetLastError());
        return;
    }
    if (thread) {
        // After this wait the thread can no longer reach its context, so the caller may free it.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

}  // namespace

void InstallSoundOutputWin32();
void InstallAudioInputWin32();
void InstallWebAuthnChannel();
void InstallComPluginHost();
void InstallFreeRdpSmartcardService();
void InstallPrinterService();
void InstallPrintChannels();
void InstallUsbThreadsWin32();

// Fills the hook table from the functions above and stores it, then calls the installers of the
// separate channel services.
void InstallChannelWin32Hooks() {
    ChannelPlatformHooks hooks = GetChannelPlatformHooks();
    hooks.computerName = ComputerName;
    hooks.driveType = DriveType;
    hooks.volumeReadable = VolumeReadable;
    hooks.logicalDrives = LogicalDrives;
    hooks.logicalDriveStrings = LogicalDriveStrings;
    hooks.environment = Environment;
    hooks.osVersion = OsVersion;
    hooks.startHotplug = StartHotplug;
    hooks.stopHotplug = StopHotplug;
    SetChannelPlatformHooks(hooks);
    InstallSoundOutputWin32();
    InstallAudioInputWin32();
    InstallWebAuthnLibrary();
    InstallWebAuthnChannel();
    InstallComPluginHost();
    InstallFreeRdpSmartcardService();
    InstallDriveFileSystemWin32();
    InstallDriveService();
    InstallPrintSpoolerWin32();
    InstallPrinterService();
    InstallPrintChannels();
    InstallUsbChannel();
    InstallUsbThreadsWin32();
}
