// Win32: reads the running system's version for the operating-system text.
#define NOMINMAX
#include <windows.h>

#include "shell/OperatingSystem.h"

namespace {

const char kCurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

}  // namespace

OperatingSystemVersion ReadOperatingSystemVersion() {
    OperatingSystemVersion v;
    // RtlGetVersion reports the true version whatever the program's compatibility manifest says.
    typedef LONG(WINAPI * RtlGetVersionFn)(OSVERSIONINFOEXW*);
    // ntdll is loaded in every Windows process, so its handle is just looked up and needs no
    // release.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto getVersion = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                  reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                            : nullptr;
    OSVERSIONINFOEXW info = {};
    // The size tells RtlGetVersion that this is the extended structure; wProductType is filled
    // only for that one.
    info.dwOSVersionInfoSize = sizeof info;
    // Zero is success. Otherwise the record goes back with `known` false, which the formatter
    // turns into its "Unknown" text.
    if (!getVersion || getVersion(&info) != 0) return v;
    v.known = true;
    v.major = int32_t(info.dwMajorVersion);
    v.minor = int32_t(info.dwMinorVersion);
    v.build = int32_t(info.dwBuildNumber);
    v.workstation = info.wProductType == VER_NT_WORKSTATION;

    char display[63] = "";
    DWORD size = sizeof display;
    // A value that is absent or not a string leaves hasDisplayVersion false, and the text goes
    // without it.
    if (RegGetValueA(HKEY_LOCAL_MACHINE, kCurrentVersionKey, "DisplayVersion", RRF_RT_REG_SZ, nullptr, display,
                     &size) == ERROR_SUCCESS) {
        display[sizeof display - 1] = 0;
        v.hasDisplayVersion = true;
        v.displayVersion = display;
    }
    DWORD revision = 0;
    // RegGetValueA wrote the string's length into `size`, so it must be set again for the number.
    size = sizeof revision;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, kCurrentVersionKey, "UBR", RRF_RT_REG_DWORD, nullptr, &revision, &size) ==
        ERROR_SUCCESS) {
        v.hasUpdateRevision = true;
        v.updateRevision = revision;
    }
    return v;
}

std::string OperatingSystemText() { return FormatOperatingSystemText(ReadOperatingSystemVersion()); }
