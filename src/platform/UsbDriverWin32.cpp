// Win32: handles, waited controls, overlapped I/O with completion routines, events, the thread
// pool and the system folder for USB driver mode. The redirection drivers themselves are absent: the device
// lookups keep the portable set's answers (no device, no interface).
#define NOMINMAX
#include <windows.h>

#include <cstring>

#include "foundation/util/Utf8.h"
#include "platform/UsbDriver.h"

namespace {

// One overlapped read or write, on the process heap with the buffer a read fills: Wine completes
// asynchronous I/O only into memory it has mapped itself, which the C library's heap of a winelib
// program is not. Freed by its completion routine.
struct Pending {
    OVERLAPPED overlapped;  // first: the routine gets this pointer back
    UsbIoDone done;
    void* context;
    uint8_t* target;  // the caller's buffer of a read
    uint8_t* bounce;  // the part of this block the read fills
};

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
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent) {
        *error = GetLastError();
        return false;
    }
    DWORD n = 0;
    BOOL ok = DeviceIoControl(static_cast<HANDLE>(handle), code, const_cast<void*>(in), inLength, out, outLength, &n,
                              &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING)
        ok = GetOverlappedResult(static_cast<HANDLE>(handle), &overlapped, &n, TRUE);
    if (!ok) *error = GetLastError();
    *returned = n;
    CloseHandle(overlapped.hEvent);
    return ok != FALSE;
}

void Close(void* handle) {
    if (handle) CloseHandle(static_cast<HANDLE>(handle));
}

void CALLBACK Completed(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    Pending* p = reinterpret_cast<Pending*>(overlapped);
    if (p->bounce && error == 0 && bytes) memcpy(p->target, p->bounce, bytes);
    const UsbIoDone done = p->done;
    void* context = p->context;
    FreePending(p);
    done(context, error == 0, bytes, error);
}

bool Read(void* handle, uint8_t* buffer, uint32_t length, UsbIoDone done, void* context) {
    Pending* p = NewPending(done, context, buffer, length);
    if (!p) return false;
    if (ReadFileEx(static_cast<HANDLE>(handle), p->bounce, length, &p->overlapped, Completed)) return true;
    FreePending(p);
    return false;
}

bool Write(void* handle, const uint8_t* buffer, uint32_t length, UsbIoDone done, void* context) {
    Pending* p = NewPending(done, context, nullptr, 0);
    if (!p) return false;
    if (WriteFileEx(static_cast<HANDLE>(handle), buffer, length, &p->overlapped, Completed)) return true;
    FreePending(p);
    return false;
}

void Cancel(void* handle) { CancelIo(static_cast<HANDLE>(handle)); }

void* MakeEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }
void SetEventHook(void* event) { SetEvent(static_cast<HANDLE>(event)); }
void ResetEventHook(void* event) { ResetEvent(static_cast<HANDLE>(event)); }
void WaitEvent(void* event) { WaitForSingleObjectEx(static_cast<HANDLE>(event), INFINITE, TRUE); }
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
    return n && n < MAX_PATH ? WideToUtf8(value, n) : std::string();
}

bool FileExists(const std::string& path) {
    const std::u16string wide = Utf8ToWide(path);
    return GetFileAttributesW(WideStr(wide)) != INVALID_FILE_ATTRIBUTES;
}

void DebugOutput(const char* text) { OutputDebugStringA(text); }

}  // namespace

void InstallUsbDriverWin32() {
    UsbDriverHooks hooks = GetUsbDriverHooks();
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
    hooks.freeEvent = FreeEvent;
    hooks.submit = Submit;
    hooks.sleepMs = SleepHook;
    hooks.systemRoot = SystemRoot;
    hooks.fileExists = FileExists;
    hooks.debugOutput = DebugOutput;
    SetUsbDriverHooks(hooks);
}
