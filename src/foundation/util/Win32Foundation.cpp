// Connects the portable foundation to the Win32 world: files by Win32 path, threads made by the
// Win32 API, the native machine query, string-table texts and the exception report. The program's
// entry and the Win32 test main call InstallWin32Foundation first.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>

#include "foundation/util/CpuFeatures.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/FileOpen.h"
#include "foundation/util/Profile.h"
#include "foundation/util/Utf8.h"
#include "foundation/util/Win32Foundation.h"
#include "foundation/util/ZelThread.h"

void InstallWin32ExceptionReporter();

// An empty or unknown launch language gives id 0 and leaves the thread's language as it was; "deu"
// selects 1031.
void SetThreadUILanguageFromLang() {
    char code[8];
    GetLaunchLanguage(code);
    uint16_t id = LanguageIdFromLang(code);
    if (id) SetThreadUILanguage(LANGID(id));
}

namespace {

// Follows the C rename convention of 0 or -1, but replaces an existing target. Copying is not
// allowed by the flags, so a move to another volume fails.
int RenameReplacing(const char* from, const char* to) {
    std::u16string f = Utf8ToWide(from), t = Utf8ToWide(to);
    return MoveFileExW(WideStr(f), WideStr(t), MOVEFILE_REPLACE_EXISTING) ? 0 : -1;
}

uint16_t NativeMachine() {
    typedef BOOL(WINAPI * IsWow64Process2Fn)(HANDLE, USHORT*, USHORT*);
    // IsWow64Process2 is looked up at run time because older systems lack it; a direct import
    // would keep the program from loading there. Every failure gives 0.
    HMODULE kernel = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!kernel) return 0;
    auto query = reinterpret_cast<IsWow64Process2Fn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process2")));
    USHORT process = 0, native = 0;
    if (!query || !query(GetCurrentProcess(), &process, &native)) native = 0;
    FreeLibrary(kernel);
    return native;
}

std::string LoadStringText(uint32_t id) {
    char buffer[1024];
    int n = Utf8LoadString(GetModuleHandleW(nullptr), id, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

DWORD WINAPI ThreadStart(LPVOID param) {
    try {
        ZelThread::Entry(static_cast<ZelThread*>(param));
    } catch (...) {
        // Nothing may unwind out of a thread entry.
    }
    return 0;
}

void* CreateWin32Thread(ZelThread* thread, uint32_t* threadId) {
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, ThreadStart, thread, 0, &id);
    if (!h) return nullptr;
    *threadId = id;
    return h;
}

// Time-out and a failed wait both give false; only a signalled handle counts as ended.
bool WaitWin32Thread(void* handle, uint32_t timeoutMs) {
    return WaitForSingleObject(static_cast<HANDLE>(handle), timeoutMs == UINT32_MAX ? INFINITE : timeoutMs) ==
           WAIT_OBJECT_0;
}

void CloseWin32Thread(void* handle) { CloseHandle(static_cast<HANDLE>(handle)); }

// Runs on the new thread, called by ZelThread::Entry before run(). The COM apartment and the UI
// language belong to the calling thread, so the starting thread cannot set them on its behalf.
void PrepareWin32Thread(ZelThread* thread) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (thread->threadName) SetThreadName(thread->threadName);
    SetThreadUILanguageFromLang();
}

// The entries are positional and must keep the order of ZelThreadPlatform: create, wait, close,
// prepare.
const ZelThreadPlatform kWin32Threads = {CreateWin32Thread, WaitWin32Thread, CloseWin32Thread, PrepareWin32Thread};

}  // namespace

void InstallWin32Foundation() {
    SetFileOpener(Utf8Fopen);
    SetFileRenamer(RenameReplacing);
    SetFileStatter(Utf8Stat);
    SetNativeMachineQuery(NativeMachine);
    // Must come before the first ZelThread starts: a handle made by the plain platform would
    // otherwise reach CloseHandle.
    SetZelThreadPlatform(&kWin32Threads);
    SetExceptionStringLoader(LoadStringText);
    InstallWin32ExceptionReporter();
}
