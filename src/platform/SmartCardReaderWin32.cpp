// Win32: the smart-card reader devices through the configuration manager's interface list of the
// reader class, CreateFileW and DeviceIoControl. Under Wine the list holds no reader.
#define NOMINMAX
#include <windows.h>
#include <cfgmgr32.h>

#include "platform/SmartCardReader.h"

namespace {

// The smart-card reader device interface class.
GUID ReaderClass() { return {0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}}; }
constexpr ULONG kAllDevices = 1;  // present or not

// The list calls of cfgmgr32.dll, looked up at each use (Wine's headers declare neither and its
// import library lacks the list itself); a system without them answers CR_CALL_NOT_IMPLEMENTED.
typedef CONFIGRET(WINAPI* ListSizeFn)(ULONG*, GUID*, WCHAR*, ULONG);
typedef CONFIGRET(WINAPI* ListFn)(GUID*, WCHAR*, WCHAR*, ULONG, ULONG);

template <typename Fn, typename... Args>
CONFIGRET CallConfigManager(const char* name, Args... args) {
    HMODULE module = LoadLibraryW(L"cfgmgr32.dll");
    if (!module) return CR_CALL_NOT_IMPLEMENTED;
    const auto call = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    const CONFIGRET r = call ? call(args...) : CR_CALL_NOT_IMPLEMENTED;
    FreeLibrary(module);
    return r;
}

uint32_t ListSize(uint32_t* chars) {
    GUID interfaceClass = ReaderClass();
    ULONG length = 0;
    const CONFIGRET r = CallConfigManager<ListSizeFn>("CM_Get_Device_Interface_List_SizeW", &length, &interfaceClass,
                                                      static_cast<WCHAR*>(nullptr), kAllDevices);
    *chars = length;
    return r;
}

uint32_t List(char16_t* buffer, uint32_t chars) {
    GUID interfaceClass = ReaderClass();
    return CallConfigManager<ListFn>("CM_Get_Device_Interface_ListW", &interfaceClass, static_cast<WCHAR*>(nullptr),
                                     reinterpret_cast<WCHAR*>(buffer), ULONG(chars), kAllDevices);
}

void* Open(const char16_t* path, uint32_t* error) {
    HANDLE h = CreateFileW(reinterpret_cast<const WCHAR*>(path), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return nullptr;
    }
    return h;
}

bool Ioctl(void* handle, uint32_t code, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength,
           uint32_t* returned, uint32_t* error) {
    DWORD count = 0;
    const BOOL ok = DeviceIoControl(static_cast<HANDLE>(handle), code, const_cast<uint8_t*>(in), inLength, out,
                                    outLength, &count, nullptr);
    *returned = count;
    *error = ok ? 0 : GetLastError();
    return ok != FALSE;
}

void Close(void* handle) { CloseHandle(static_cast<HANDLE>(handle)); }

}  // namespace

void InstallSmartCardReaderWin32() {
    SmartCardReaderHooks hooks{};
    hooks.listSize = ListSize;
    hooks.list = List;
    hooks.open = Open;
    hooks.ioctl = Ioctl;
    hooks.close = Close;
    SetSmartCardReaderHooks(hooks);
}
