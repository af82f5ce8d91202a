// USB driver mode under Wine: the layer as installed (SetupAPI and the configuration manager find
// no such device, no monitor: binds fail), and a relay whose overlapped I/O, events and pool
// thread are the real ones, over an overlapped named pipe standing for the client driver's
// interface, whose other end a scripted URB peer serves; the device lookups, hub and monitor are
// the kit's doubles.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include "UsbDriverKit.h"
#include "UsbDriverSession.h"
#include "foundation/util/Utf8.h"
#include "devices/UsbDriverInterface.h"
#include "platform/UsbDriver.h"

using namespace usbtest;

namespace {

UsbDriverHooks g_kitHooks;  // the kit's members, for the handles that are not the pipe's

bool IsKitHandle(void* h) { return h == UsbDriverKit::Monitor() || h == UsbDriverKit::Hub(); }

void* OpenEither(const std::string& path, uint32_t* error) {
    if (path.rfind("\\\\.\\pipe\\", 0) != 0) return g_kitHooks.open(path, error);
    const std::u16string wide = Utf8ToWide(path);
    HANDLE h = CreateFileW(WideStr(wide), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    *error = GetLastError();
    return nullptr;
}

// The client driver's controls are the kit's, whatever handle they come on.
bool IoctlEither(void* handle, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                 uint32_t* returned, uint32_t* error) {
    if (code == kUsbClientReady || code == kUsbClientInfo || code == kUsbClientStop) handle = UsbDriverKit::Client();
    return UsbDriverKit::Ioctl(handle, code, in, inLength, out, outLength, returned, error);
}

void CloseEither(void* handle) {
    if (!IsKitHandle(handle)) CloseHandle(static_cast<HANDLE>(handle));
}

// The URB peer of one pipe instance: serves it until the client closes it, answering every
// request by the kit's script; counts what it served.
struct Peer {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE thread = nullptr;
    LONG served = 0;
};

// Overlapped I/O on the server end, waited for; through the process heap, the only memory Wine
// completes asynchronous I/O into.
bool Transfer(HANDLE pipe, bool write, char* bytes, DWORD n, DWORD* done) {
    struct Block {
        OVERLAPPED o;
        char data[1];
    };
    Block* b = static_cast<Block*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Block) + n));
    b->o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (write) memcpy(b->data, bytes, n);
    BOOL ok = write ? WriteFile(pipe, b->data, n, done, &b->o) : ReadFile(pipe, b->data, n, done, &b->o);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(pipe, &b->o, done, TRUE);
    if (ok && !write) memcpy(bytes, b->data, *done);
    CloseHandle(b->o.hEvent);
    HeapFree(GetProcessHeap(), 0, b);
    return ok && *done > 0;
}

bool ReadAll(HANDLE pipe, std::string* out, size_t n) {
    size_t at = out->size();
    out->resize(at + n);
    while (n) {
        DWORD got = 0;
        if (!Transfer(pipe, false, &(*out)[at], DWORD(n), &got)) return false;
        at += got;
        n -= got;
    }
    return true;
}

DWORD WINAPI Serve(void* context) {
    Peer& peer = *static_cast<Peer*>(context);
    OVERLAPPED* o = static_cast<OVERLAPPED*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(OVERLAPPED)));
    o->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL connected = ConnectNamedPipe(peer.pipe, o);
    if (!connected && GetLastError() == ERROR_IO_PENDING) {
        DWORD unused = 0;
        connected = GetOverlappedResult(peer.pipe, o, &unused, TRUE);
    } else if (!connected && GetLastError() == ERROR_PIPE_CONNECTED) {
        connected = TRUE;
    }
    CloseHandle(o->hEvent);
    HeapFree(GetProcessHeap(), 0, o);
    if (!connected) return 1;
    for (;;) {
        std::string request;
        if (!ReadAll(peer.pipe, &request, kUsbUrbHeaderSize)) break;
        const uint8_t* h = Bytes(request);
        const size_t data = Le16(h + 4) != 3 && Le16(h + 6) == 0 ? Le32(h + 20) : 0;
        if (data && !ReadAll(peer.pipe, &request, data)) break;
        std::string answer = UsbDriverKit::DefaultScript(request);
        DWORD wrote = 0;
        if (!Transfer(peer.pipe, true, &answer[0], DWORD(answer.size()), &wrote)) break;
        InterlockedIncrement(&peer.served);
    }
    return 0;
}

}  // namespace

TEST_CASE(
    "the layer as installed finds no device, hub, interface or monitor: lists are empty, binds and imports fail") {
    InstallUsbDriverWin32();
    UsbDriverSession s;
    s.record(kUsbRecordList, "");
    s.busRecord(kUsbRecordBind, "1-258");
    s.busRecord(kUsbRecordImport, "1-258");
    const std::vector<Answer> a = s.awaitAnswers(3);
    REQUIRE(a.size() == 3);
    for (const Answer& x : a) CHECK(x.data.empty());
    CHECK(GetUsbMonitorDriverPath().find("\\system32\\drivers\\kvlusbmon.sys") != std::string::npos);
    CHECK_FALSE(UsbMonitorDriverInstalled());

    // The device tree as SetupAPI and the configuration manager give it: no such device here.
    const UsbDriverHooks h = GetUsbDriverHooks();
    std::vector<UsbDeviceNode> devices;
    CHECK(h.presentDevices(&devices));
    CHECK(devices.empty());
    const std::string mouse = "USB\\VID_046D&PID_C52B\\5&1";
    std::string text;
    CHECK_FALSE(h.locationOf(mouse, &text));
    CHECK_FALSE(h.hubInterface(mouse, &text));
    CHECK(UsbPortKeyFromInstanceId(mouse) == 0);
    std::vector<UsbClientInterface> interfaces;
    CHECK(h.clientInterfaces(&interfaces));
    CHECK(interfaces.empty());
    CHECK_FALSE(h.restart(mouse));

    wchar_t exe[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::string folder = WideToUtf8(exe, n);
    folder.resize(folder.find_last_of('\\'));
    CHECK(GetUsbStagingPath("kvlusbclient.inf") == folder + "\\stage\\kvlusbclient.inf");
    CHECK(GetUsbStagingPath("kvlusbmon.sys") == folder + "\\stage\\kvlusbmon.sys");

    // Installation: nothing staged here, so the device made above installed nothing.
    CHECK_FALSE(h.deviceExists("USB\\VID_BRVA&PID_KVLC"));
    CHECK_FALSE(h.installDriverPackage(folder + "\\stage\\kvlusbclient.inf"));
    SC_HANDLE services = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    REQUIRE(services);
    SC_HANDLE monitor = OpenServiceW(services, L"KvlUsbMon", SERVICE_QUERY_STATUS);
    CHECK_FALSE(monitor);
    if (monitor) CloseServiceHandle(monitor);

    // The file copy never replaces a file; the service is a kernel driver started with the system.
    wchar_t temp[MAX_PATH];
    const DWORD t = GetTempPathW(MAX_PATH, temp);
    const std::string base = WideToUtf8(temp, t) + "kvlc-usb-" + std::to_string(GetCurrentProcessId());
    const std::string from = base + ".src", to = base + ".sys";
    const std::u16string fromWide = Utf8ToWide(from), toWide = Utf8ToWide(to);
    HANDLE file = CreateFileW(WideStr(fromWide), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    REQUIRE(file != INVALID_HANDLE_VALUE);
    CloseHandle(file);
    CHECK_FALSE(h.copyNewFile(base + ".missing", to));
    CHECK(h.copyNewFile(from, to));
    CHECK_FALSE(h.copyNewFile(from, to));
    void* manager = h.openServiceManager();
    REQUIRE(manager);
    const std::string name = "KvlcUsbTest" + std::to_string(GetCurrentProcessId());
    CHECK(h.createDriverService(manager, name, "KVL USB test", to) == 0);
    CHECK(h.createDriverService(manager, name, "KVL USB test", to) == ERROR_SERVICE_EXISTS);
    const std::u16string nameWide = Utf8ToWide(name);
    SC_HANDLE made = OpenServiceW(services, WideStr(nameWide), SERVICE_QUERY_CONFIG | DELETE);
    REQUIRE(made);
    union {
        QUERY_SERVICE_CONFIGW config;
        BYTE bytes[8192];
    } query;
    DWORD needed = 0;
    REQUIRE(QueryServiceConfigW(made, &query.config, sizeof query, &needed));
    CHECK(query.config.dwServiceType == SERVICE_KERNEL_DRIVER);
    CHECK(query.config.dwStartType == SERVICE_SYSTEM_START);
    CHECK(query.config.dwErrorControl == SERVICE_ERROR_NORMAL);
    CHECK(WideToUtf8(reinterpret_cast<const char16_t*>(query.config.lpBinaryPathName),
                     size_t(lstrlenW(query.config.lpBinaryPathName))) == to);
    CHECK(DeleteService(made));
    CloseServiceHandle(made);
    h.closeServiceManager(manager);
    CloseServiceHandle(services);
    DeleteFileW(WideStr(fromWide));
    DeleteFileW(WideStr(toWide));
    SetUsbDriverHooks(UsbDriverHooks{});
}

TEST_CASE("a relay over an overlapped named pipe with a scripted URB peer") {
    UsbDriverKit kit;
    kit.install();
    kit.addDevice("USB\\VID_046D&PID_C52B\\5&1", "USB\\VID_046D&PID_C52B&REV_1201", "Port_#0002.Hub_#0001");
    kit.clientInstance = "USB\\VID_046D&PID_C52B\\5&1";
    kit.clientPath = "\\\\.\\pipe\\kvlc-usbdrv-" + std::to_string(GetCurrentProcessId());
    g_kitHooks = GetUsbDriverHooks();
    InstallUsbDriverWin32();
    UsbDriverHooks hooks = GetUsbDriverHooks();
    hooks.presentDevices = g_kitHooks.presentDevices;
    hooks.locationOf = g_kitHooks.locationOf;
    hooks.hubInterface = g_kitHooks.hubInterface;
    hooks.clientInterfaces = g_kitHooks.clientInterfaces;
    hooks.restart = g_kitHooks.restart;
    hooks.open = OpenEither;
    hooks.ioctl = IoctlEither;
    hooks.close = CloseEither;
    SetUsbDriverHooks(hooks);

    // Two instances: the relay's and the import's own open, whichever comes first.
    Peer peers[2];
    const std::u16string name = Utf8ToWide(kit.clientPath);
    for (Peer& peer : peers) {
        peer.pipe = CreateNamedPipeW(WideStr(name), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 2, 65536, 65536, 0, nullptr);
        REQUIRE(peer.pipe != INVALID_HANDLE_VALUE);
        peer.thread = CreateThread(nullptr, 0, Serve, &peer, 0, nullptr);
        REQUIRE(peer.thread);
    }

    {
        UsbDriverSession s;
        s.busRecord(kUsbRecordImport, "1-258");
        std::vector<Answer> a = s.awaitAnswers(1);
        REQUIRE(a.size() == 1);
        REQUIRE(a[0].data.size() == kUsbImportRecordSize);
        CHECK(std::string(a[0].data.c_str()) == kit.clientPath);

        // Two requests in one push, the second cut in two: each is answered, in direction 1.
        const std::string in1 = Urb(1, 1, 1, 6), in2 = Urb(2, 1, 1, 3);
        s.record(kUsbRecordUrb, in1 + in2.substr(0, 10), 0x0102);
        s.record(kUsbRecordUrb, in2.substr(10), 0x0102);
        std::string stream;
        for (int i = 0; i < 500 && stream.size() < 2 * kUsbUrbHeaderSize + 9; ++i)
            for (const Answer& b : s.awaitAnswers(1)) stream += b.data;
        REQUIRE(stream.size() == 2 * kUsbUrbHeaderSize + 9);
        CHECK(Le16(Bytes(stream) + 6) == 1);
        CHECK(stream.substr(kUsbUrbHeaderSize, 6) == std::string(6, '\xAB'));
        CHECK(Le32(Bytes(stream) + 50) == 2);

        s.busRecord(kUsbRecordDescriptors, "1-258");
        a = s.awaitAnswers(3);
        REQUIRE(a.size() == 3);
        CHECK((a[0].code == 12 && a[1].code == 11 && a[2].code == 10));
        CHECK(Le32(Bytes(a[2].data) + 1048) == 34);

        s.busRecord(kUsbRecordUnbind, "1-258");
        CHECK(kit.stops == 1);
    }
    // The relay closed its end: both peers are done.
    for (Peer& peer : peers) {
        CHECK(WaitForSingleObject(peer.thread, 5000) == WAIT_OBJECT_0);
        CloseHandle(peer.thread);
        CloseHandle(peer.pipe);
    }
    CHECK(peers[0].served + peers[1].served == 5);
}
