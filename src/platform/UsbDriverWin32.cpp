// Win32: the device lookups on SetupAPI and the configuration manager, handles, waited controls,
// overlapped I/O with completion routines, events, the thread pool, the system folders, the driver
// store and the service control manager for USB driver mode. Under Wine the lookups find no device
// of the redirection drivers.
#define NOMINMAX
#include <windows.h>
#include <cfgmgr32.h>
#include <devpropdef.h>
#include <setupapi.h>

#include <cstring>
#include <vector>

#include "foundation/util/Utf8.h"
#include "platform/UsbDriver.h"

// A configuration manager call that Wine's headers do not declare.
extern "C" CONFIGRET WINAPI CM_Get_Parent(DEVINST* parent, DEVINST node, ULONG flags);

namespace {

// ---- the device tree

constexpr ULONG kLocateNormal = 0;
// Room for the 259 characters that an instance id may have, plus the terminating zero.
constexpr DWORD kInstanceIdRoom = 260;

const DEVPROPKEY kLocationInfoKey = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}},
                                     15};
const DEVPROPKEY kInstanceIdKey = {{0x78c34fc8, 0x104a, 0x4aca, {0x9e, 0xa4, 0x52, 0x4d, 0x52, 0x99, 0x6e, 0x57}}, 256};
const GUID kHubInterfaceClass = {0xf18a0e88, 0xc30c, 0x11d0, {0x88, 0x15, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0xd8}};
const GUID kClientInterfaceClass = {0x2fdf7c50, 0xcf71, 0x4f0b, {0x9f, 0x3f, 0x0f, 0x35, 0xde, 0x4f, 0xd7, 0xe1}};

// Must match the system function exactly, calling convention included: the address from
// GetProcAddress is cast to it and the compiler cannot check the match.
typedef CONFIGRET(WINAPI* NodePropertyFn)(DEVINST, const DEVPROPKEY*, DEVPROPTYPE*, BYTE*, ULONG*, ULONG);

// A string property of a device node, through the property call of cfgmgr32.dll looked up at each
// use (older systems lack it).
bool NodeText(DEVINST node, const DEVPROPKEY& key, std::u16string* text) {
    // Each successful load is paired with the FreeLibrary at the end, so `call` is valid only in
    // between. A missing function leaves it null and the result false.
    HMODULE module = LoadLibraryW(L"cfgmgr32.dll");
    if (!module) return false;
    bool ok = false;
    const auto call = reinterpret_cast<NodePropertyFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "CM_Get_DevNode_PropertyW")));
    DEVPROPTYPE type = 0;
    ULONG size = 0;
    // The first call passes no buffer and is expected to fail with CR_BUFFER_SMALL, which delivers
    // the size in bytes. Any other answer, such as a property that the node lacks, ends in false.
    if (call && call(node, &key, &type, nullptr, &size, 0) == CR_BUFFER_SMALL && size) {
        std::vector<BYTE> bytes(size + sizeof(WCHAR), 0);
        if (call(node, &key, &type, bytes.data(), &size, 0) == CR_SUCCESS && type == DEVPROP_TYPE_STRING) {
            const char16_t* chars = reinterpret_cast<const char16_t*>(bytes.data());
            // Counts characters up to the first zero, or to the reported size if there is none.
            // "Port_#0002.Hub_#0003" has 20 characters: size is 42 bytes with its terminator, the
            // limit 21, and the loop stops at n = 20.
            size_t n = 0;
            while (n < size / sizeof(WCHAR) && chars[n]) ++n;
            text->assign(chars, n);
            ok = true;
        }
    }
    FreeLibrary(module);
    return ok;
}

// Works on a copy because the call takes a non-const pointer. The normal flag finds just nodes
// that are currently in the device tree, so an unplugged device gives false.
bool LocateNode(const std::string& instanceId, DEVINST* node) {
    std::string id = instanceId;
    return CM_Locate_DevNodeA(node, &id[0], kLocateNormal) == CR_SUCCESS;
}

// The present interfaces of a class, each with the instance id of its device ("" when unread).
bool PresentInterfaces(const GUID& interfaceClass, std::vector<UsbClientInterface>* interfaces) {
    // Cleared before anything can fail, so the caller does not see entries of an earlier lookup
    // even when the result is false.
    interfaces->clear();
    HDEVINFO set = SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVICE_INTERFACE_DATA item = {};
    item.cbSize = sizeof item;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, i, &item); ++i) {
        DWORD size = 0;
        // Asked without a buffer, this call fails by design and only fills `size`. The check below
        // drops an interface whose size stayed 0 or is too small for the structure; the others are
        // still listed.
        SetupDiGetDeviceInterfaceDetailW(set, &item, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<BYTE> bytes(size + sizeof(WCHAR), 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(bytes.data());
        // The fixed size of the structure, not that of the whole buffer: the call uses it to
        // recognise the layout and fails on another value. The buffer's real length goes in as
        // `size`.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &item, detail, size, nullptr, &device)) continue;
        char id[kInstanceIdRoom];
        // An unreadable id does not drop the interface; it is listed with an empty id, which
        // HubInterface cannot match because it refuses an empty parent id.
        const bool known = SetupDiGetDeviceInstanceIdA(set, &device, id, sizeof id, nullptr);
        interfaces->push_back({WideToUtf8(detail->DevicePath, size_t(lstrlenW(detail->DevicePath))),
                               known ? std::string(id) : std::string()});
    }
    SetupDiDestroyDeviceInfoList(set);
    return true;
}

// The first hardware id of a device of the set; empty when it has none.
std::string FirstHardwareId(HDEVINFO set, SP_DEVINFO_DATA* device) {
    DWORD type = 0, size = 0;
    SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, &type, nullptr, 0, &size);
    if (!size) return std::string();
    // The value is a list of zero-terminated strings. For "A", "B" the buffer holds A 0 B 0 0, and
    // building the string from its start stops at the first zero, giving "A". The zeroed extra
    // bytes guarantee an end even if the stored data lacks one.
    std::vector<char> ids(size + 2, '\0');
    if (!SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_HARDWAREID, &type, reinterpret_cast<BYTE*>(ids.data()),
                                           size, &size) ||
        type != REG_MULTI_SZ)
        return std::string();
    return std::string(ids.data());
}

bool PresentDevices(std::vector<UsbDeviceNode>* devices) {
    devices->clear();
    // No class is given, so DIGCF_ALLCLASSES is needed to get the devices of every setup class
    // under the "USB" enumerator.
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        char id[kInstanceIdRoom];
        // A device without a readable instance id is left out, since the other lookups start from
        // that id. A missing hardware id does not drop it.
        if (!SetupDiGetDeviceInstanceIdA(set, &device, id, sizeof id, nullptr)) continue;
        devices->push_back({id, FirstHardwareId(set, &device)});
    }
    SetupDiDestroyDeviceInfoList(set);
    return true;
}

// Goes from the id to the node and from there to its text. `text` is written on success alone, so
// a false result leaves the caller's value as it was.
bool LocationOf(const std::string& instanceId, std::string* text) {
    DEVINST node = 0;
    std::u16string location;
    if (!LocateNode(instanceId, &node) || !NodeText(node, kLocationInfoKey, &location)) return false;
    *text = WideToUtf8(location);
    return true;
}

// The hub is found by a detour: the parent node yields its instance id, and that id is searched
// among the present interfaces of the hub class. An unreadable or empty parent id stops the search
// early, as it could otherwise match a hub whose own id was unread.
bool HubInterface(const std::string& instanceId, std::string* path) {
    DEVINST node = 0, parent = 0;
    std::u16string parentId;
    std::vector<UsbClientInterface> hubs;
    if (!LocateNode(instanceId, &node) || CM_Get_Parent(&parent, node, 0) != CR_SUCCESS ||
        !NodeText(parent, kInstanceIdKey, &parentId) || parentId.empty() ||
        !PresentInterfaces(kHubInterfaceClass, &hubs))
        return false;
    const std::string hubId = WideToUtf8(parentId);
    // Instance ids are compared without regard to case, because the two sides come from different
    // system calls and may differ in it.
    for (const UsbClientInterface& hub : hubs)
        if (lstrcmpiA(hub.instanceId.c_str(), hubId.c_str()) == 0) {
            *path = hub.path;
            return true;
        }
    return false;
}

bool ClientInterfaces(std::vector<UsbClientInterface>* interfaces) {
    return PresentInterfaces(kClientInterfaceClass, interfaces);
}

// The parameters are first attached to the device in the set, then the class installer reads them
// from there, so the order is fixed. The header's cbSize covers the header alone, while the call
// gets the size of the whole structure. Profile 0 stands for the current hardware profile.
bool ChangeState(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD state) {
    SP_PROPCHANGE_PARAMS change = {};
    change.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    change.StateChange = state;
    change.Scope = DICS_FLAG_CONFIGSPECIFIC;
    change.HwProfile = 0;
    return SetupDiSetClassInstallParamsA(set, device, &change.ClassInstallHeader, sizeof change) &&
           SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, device);
}

// Disabled and enabled again through the class installer.
bool Restart(const std::string& instanceId) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    // Each step runs only if the one before succeeded, so enabling is not tried after a failed
    // disable; true means that both changes went through. The set must outlive them because
    // `device` refers into it.
    const bool ok = SetupDiOpenDeviceInfoA(set, instanceId.c_str(), nullptr, 0, &device) &&
                    ChangeState(set, &device, DICS_DISABLE) && ChangeState(set, &device, DICS_ENABLE);
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

// ---- handles and I/O

// One overlapped read or write, on the process heap with the buffer a read fills: Wine completes
// asynchronous I/O only into memory it has mapped itself, which the C library's heap of a winelib
// program is not. Freed by its completion routine.
struct Pending {
    // Completed casts the OVERLAPPED pointer straight back to Pending, which is valid only while
    // this member stays at offset 0.
    OVERLAPPED overlapped;  // first: the routine gets this pointer back
    UsbIoDone done;
    void* context;
    uint8_t* target;  // the caller's buffer of a read
    uint8_t* bounce;  // the part of this block the read fills
};

// One block holds the structure and, right behind it, `readLength` bytes for the data, so a single
// free releases both. A 512-byte read allocates sizeof(Pending) + 512, with `bounce` at p + 1.
// Writes pass a null target and 0, and get no bounce area. The zeroed memory also clears the
// OVERLAPPED, as the system requires.
Pending* NewPending(UsbIoDone done, void* context, uint8_t* target, uint32_t readLength) {
    Pending* p = static_cast<Pending*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Pending) + readLength));
    if (!p) return nullptr;
    p->done = done;
    p->context = context;
    p->target = target;
    p->bounce = target ? reinterpret_cast<uint8_t*>(p + 1) : nullptr;
    return p;
}

void FreePending(Pending* p) { HeapFree(GetProcessHeap(), 0, p); }

void* Open(const std::string& path, uint32_t* error) {
    const std::u16string wide = Utf8ToWide(path);
    // The share mode 0 makes a second open of the same path fail while this handle lives.
    // FILE_FLAG_OVERLAPPED is required by ReadFileEx and WriteFileEx.
    HANDLE h = CreateFileW(WideStr(wide), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return nullptr;
    }
    return h;
}

// The handle is overlapped: the call gets an event of its own and is waited for.
bool Ioctl(void* handle, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
           uint32_t* returned, uint32_t* error) {
    *returned = 0;
    OVERLAPPED overlapped = {};
    // Without an event of its own the wait would fall back on the file handle, which other I/O on
    // the same handle signals too, and could end early.
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent) {
        *error = GetLastError();
        return false;
    }
    DWORD n = 0;
    BOOL ok = DeviceIoControl(static_cast<HANDLE>(handle), code, const_cast<void*>(in), inLength, out, outLength, &n,
                              &overlapped);
    // A pending call is the normal case, not a failure: the wait then delivers the final result
    // and byte count. This wait is not alertable, so completion routines of stream I/O do not run
    // inside it.
    if (!ok && GetLastError() == ERROR_IO_PENDING)
        ok = GetOverlappedResult(static_cast<HANDLE>(handle), &overlapped, &n, TRUE);
    // The error is read before CloseHandle, which could overwrite it. On success `*error` is left
    // untouched.
    if (!ok) *error = GetLastError();
    *returned = n;
    CloseHandle(overlapped.hEvent);
    return ok != FALSE;
}

void Close(void* handle) {
    if (handle) CloseHandle(static_cast<HANDLE>(handle));
}

// Runs on the issuing thread during an alertable wait. Data reaches the caller's buffer only on
// success, so that buffer must stay valid until `done` has run.
void CALLBACK Completed(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    Pending* p = reinterpret_cast<Pending*>(overlapped);
    if (p->bounce && error == 0 && bytes) memcpy(p->target, p->bounce, bytes);
    // Both values are copied out and the block freed before the callback, so `done` may issue the
    // next read or write at once without the old block being held.
    const UsbIoDone done = p->done;
    void* context = p->context;
    FreePending(p);
    done(context, error == 0, bytes, error);
}

bool Read(void* handle, uint8_t* buffer, uint32_t length, UsbIoDone done, void* context) {
    Pending* p = NewPending(done, context, buffer, length);
    if (!p) return false;
    // Once issued, the block belongs to Completed. If issuing fails the routine does not run, so
    // the block is freed here.
    if (ReadFileEx(static_cast<HANDLE>(handle), p->bounce, length, &p->overlapped, Completed)) return true;
    FreePending(p);
    return false;
}

// Nothing is copied: the system reads straight from `buffer`, which must stay valid and unchanged
// until `done` runs.
bool Write(void* handle, const uint8_t* buffer, uint32_t length, UsbIoDone done, void* context) {
    Pending* p = NewPending(done, context, nullptr, 0);
    if (!p) return false;
    if (WriteFileEx(static_cast<HANDLE>(handle), buffer, length, &p->overlapped, Completed)) return true;
    FreePending(p);
    return false;
}

// Cancelled operations still end in Completed, with an error, and that is where their blocks are
// freed; the thread has to wait alertably afterwards for this to happen.
void Cancel(void* handle) { CancelIo(static_cast<HANDLE>(handle)); }

void* MakeEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }
// Named apart from the system function it calls: HANDLE is itself void*, so an own SetEvent with
// the same parameter would clash with it.
void SetEventHook(void* event) { SetEvent(static_cast<HANDLE>(event)); }
void ResetEventHook(void* event) { ResetEvent(static_cast<HANDLE>(event)); }
// An alertable wait also returns after running completion routines, whether or not the event is
// set. A caller that needs the event itself must check its state and wait again.
void WaitEvent(void* event) { WaitForSingleObjectEx(static_cast<HANDLE>(event), INFINITE, TRUE); }
bool WaitEventFor(void* event, uint32_t ms) {
    // False covers the timeout and also a wait ended early by a completion routine, so it does not
    // prove that `ms` milliseconds have passed.
    return WaitForSingleObjectEx(static_cast<HANDLE>(event), ms, TRUE) == WAIT_OBJECT_0;
}
void FreeEvent(void* event) { CloseHandle(static_cast<HANDLE>(event)); }

struct Work {
    void (*work)(void*);
    void* context;
};

void CALLBACK RunWork(PTP_CALLBACK_INSTANCE, void* parameter) {
    Work* w = static_cast<Work*>(parameter);
    w->work(w->context);
    delete w;
}

// Ownership of the Work block passes to RunWork once it is queued; if queuing fails, RunWork does
// not run and the block is deleted here.
bool Submit(void (*work)(void*), void* context) {
    Work* w = new Work{work, context};
    if (TrySubmitThreadpoolCallback(RunWork, w, nullptr)) return true;
    delete w;
    return false;
}

void SleepHook(uint32_t ms) { Sleep(ms); }

std::string SystemRoot() {
    wchar_t value[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"SystemRoot", value, MAX_PATH);
    // For a value that does not fit, the call returns the needed size, which is at least MAX_PATH,
    // and the buffer is unusable. That case and an unset variable both give an empty string.
    return n && n < MAX_PATH ? WideToUtf8(value, n) : std::string();
}

std::string ExecutableFolder() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result of MAX_PATH means that the path was cut off, so it is treated as a failure.
    if (!n || n >= MAX_PATH) return std::string();
    const std::string full = WideToUtf8(path, n);
    const size_t slash = full.find_last_of('\\');
    // The backslash itself is dropped: "C:\App\client.exe" gives "C:\App", and callers have to add
    // a separator before a file name.
    return slash == std::string::npos ? std::string() : full.substr(0, slash);
}

bool FileExists(const std::string& path) {
    const std::u16string wide = Utf8ToWide(path);
    return GetFileAttributesW(WideStr(wide)) != INVALID_FILE_ATTRIBUTES;
}

void DebugOutput(const char* text) { OutputDebugStringA(text); }

// ---- installation

bool DeviceExists(const std::string& instanceId) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    const std::u16string id = Utf8ToWide(instanceId);
    // Opening by id adds the device to the empty set if the system knows it, whether or not it is
    // plugged in.
    const bool found = SetupDiOpenDeviceInfoW(set, WideStr(id), nullptr, 0, &device) != FALSE;
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

bool InstallDriverPackage(const std::string& infPath) {
    const std::u16string inf = Utf8ToWide(infPath);
    // With no media location given, SPOST_PATH makes the folder of the .inf file the source of the
    // package.
    return SetupCopyOEMInfW(WideStr(inf), nullptr, SPOST_PATH, 0, nullptr, 0, nullptr, nullptr) != FALSE;
}

void* OpenServiceManager() { return OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }
void CloseServiceManager(void* manager) { CloseServiceHandle(static_cast<SC_HANDLE>(manager)); }

bool CopyNewFile(const std::string& from, const std::string& to) {
    const std::u16string source = Utf8ToWide(from), target = Utf8ToWide(to);
    // TRUE makes the copy fail on an existing target, which is left unchanged; the result does not
    // tell this from other failures.
    return CopyFileW(WideStr(source), WideStr(target), TRUE) != FALSE;
}

uint32_t CreateDriverService(void* manager, const std::string& name, const std::string& displayName,
                             const std::string& imagePath) {
    const std::u16string service = Utf8ToWide(name), display = Utf8ToWide(displayName), image = Utf8ToWide(imagePath);
    SC_HANDLE handle = CreateServiceW(
        static_cast<SC_HANDLE>(manager), WideStr(service), WideStr(display), SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
        SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL, WideStr(image), nullptr, nullptr, nullptr, nullptr, nullptr);
    // The error must be fetched before any other system call. Closing the handle on success leaves
    // the service itself registered.
    if (!handle) return GetLastError();
    CloseServiceHandle(handle);
    return 0;
}

// A system-start service would otherwise load at the next boot; this starts it right away.
void StartDriverService(void* manager, const std::string& name) {
    const std::u16string service = Utf8ToWide(name);
    SC_HANDLE handle = OpenServiceW(static_cast<SC_HANDLE>(manager), WideStr(service), SERVICE_ALL_ACCESS);
    if (!handle) return;
    StartServiceW(handle, 0, nullptr);
    CloseServiceHandle(handle);
}

}  // namespace

void InstallUsbDriverWin32() {
    // Begins with the current set, so a member added to the structure but not assigned below keeps
    // its earlier or default function instead of becoming null.
    UsbDriverHooks hooks = GetUsbDriverHooks();
    hooks.presentDevices = PresentDevices;
    hooks.locationOf = LocationOf;
    hooks.hubInterface = HubInterface;
    hooks.clientInterfaces = ClientInterfaces;
    hooks.restart = Restart;
    hooks.open = Open;
    hooks.ioctl = Ioctl;
    hooks.close = Close;
    hooks.read = Read;
    hooks.write = Write;
    hooks.cancel = Cancel;
    hooks.makeEvent = MakeEvent;
    hooks.setEvent = SetEventHook;
    hooks.resetEvent = ResetEventHook;
    hooks.waitEvent = WaitEvent;
    hooks.waitEventFor = WaitEventFor;
    hooks.freeEvent = FreeEvent;
    hooks.submit = Submit;
    hooks.sleepMs = SleepHook;
    hooks.systemRoot = SystemRoot;
    hooks.executableFolder = ExecutableFolder;
    hooks.fileExists = FileExists;
    hooks.debugOutput = DebugOutput;
    hooks.deviceExists = DeviceExists;
    hooks.installDriverPackage = InstallDriverPackage;
    hooks.openServiceManager = OpenServiceManager;
    hooks.closeServiceManager = CloseServiceManager;
    hooks.copyNewFile = CopyNewFile;
    hooks.createDriverService = CreateDriverService;
    hooks.startService = StartDriverService;
    SetUsbDriverHooks(hooks);
}
