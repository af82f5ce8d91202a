// The diagnostic log, backtraces and the exception report of the Win32 program.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <dbghelp.h>

#include <mutex>
#include <string>

#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"

// Exported by ntdll; the system headers here do not declare it.
extern "C" USHORT WINAPI RtlCaptureStackBackTrace(ULONG skip, ULONG count, PVOID* frames, PULONG hash);

namespace {

const wchar_t kLauncherKey[] = L"Software\\Lattexa\\KVL\\KVL Launcher";
// 131072 bytes. A log larger than this is emptied before the next report is appended.
constexpr LONGLONG kLogLimit = 0x20000;
// Tested after each batch of ten frames, so a very deep stack ends at 1030 frames.
constexpr unsigned kMaxFrames = 1024;

std::mutex g_symbolLock;  // the symbol handler is not thread-safe
bool g_symbolsReady = false;
// 0 when free, 1 while a report is being shown; taken by compare-and-exchange in Win32Report.
volatile LONG g_reportFlag = 0;
std::string g_message;  // written only while the report flag is held

// A missing key or value, or one that is not a DWORD, leaves logging enabled.
bool LoggingDisabled() {
    DWORD value = 0, size = sizeof value;
    LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, kLauncherKey, L"DisableLogging", RRF_RT_REG_DWORD, nullptr, &value,
                              &size);
    return rc == ERROR_SUCCESS && value != 0;
}

// The caller destroys the returned path. The folder is not created here, so opening a file in it
// can still fail.
bstring ProfileFile(const char* name) {
    bstring path = nullptr;
    if (FAILED(GetUserProfileDir(&path)) || !path) {
        BstrDestroy(path);
        return nullptr;
    }
    BstrAppendBlock(path, "\\.kvlc-webcache\\", 16);
    BstrAppendBlock(path, name, int(strlen(name)));
    return path;
}

const char* Text(const_bstring b) { return reinterpret_cast<const char*>(b->data); }

// A short write counts as failure; the rest is not retried.
bool WriteAll(HANDLE file, const void* data, DWORD size) {
    DWORD written = 0;
    return WriteFile(file, data, size, &written, nullptr) && written == size;
}

int DefaultMessageBox(void* owner, const char* text, uint32_t flags) {
    std::u16string wide = Utf8ToWide(text ? text : "");
    return MessageBoxW(static_cast<HWND>(owner), WideStr(wide), L"Orvane Kolvix Client", flags);
}

// Takes ownership of `e`. Logging comes before the wait for the flag, so a report queued behind an
// open message box is already in the log.
void Win32Report(LibraryException* e, void* owner) {
    bool reporting = ErrorReportingEnabled.load();
    if (reporting) LogLibraryException(e);
    while (InterlockedCompareExchange(&g_reportFlag, 1, 0) != 0) Sleep(100);
    try {
        LibraryExceptionReportServices services = GetLibraryExceptionReportServices();
        if (services.removeTrayIcons) services.removeTrayIcons();
        // Read again because the wait above can last as long as another report's box stays open,
        // and the session may have been ended meanwhile.
        if (ErrorReportingEnabled.load()) {
            // Comes before the message box, which blocks until the user answers it.
            if (services.relaunchForResume) services.relaunchForResume(0);
            uint32_t icon = 0;
            g_message = LibraryExceptionMessage(e, &icon);
            if (!owner && services.mainWindow) owner = services.mainWindow();
            uint32_t flags = (icon ? icon : REPORT_ICON_WARNING) | MB_SETFOREGROUND;
            // Without an owner window nothing would be disabled by the box; task-modal disables
            // the thread's top-level windows instead.
            if (!owner) flags |= MB_TASKMODAL;
            (services.messageBox ? services.messageBox : DefaultMessageBox)(owner, g_message.c_str(), flags);
        }
    } catch (...) {
        // The report must end: the exception is deleted and the flag released below.
    }
    delete e;
    InterlockedExchange(&g_reportFlag, 0);
}

}  // namespace

bstring GetDiagnosticLogPath() {
    if (LoggingDisabled()) return nullptr;
    return ProfileFile("kvlc.log");
}

// Local time, then process and thread id padded to five digits: process 812 and thread 40 give
// "[00812:00040] ".
void AppendLogTimestamp(bstring text) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    BstrFormatAppend(text, "[%04u:%02u:%02u %02u:%02u:%02u.%03u] [%05u:%05u] ", unsigned(t.wYear), unsigned(t.wMonth),
                     unsigned(t.wDay), unsigned(t.wHour), unsigned(t.wMinute), unsigned(t.wSecond),
                     unsigned(t.wMilliseconds), unsigned(GetCurrentProcessId()), unsigned(GetCurrentThreadId()));
}

// The mere presence of the file turns backtraces on; its content is not read, and a folder of that
// name does not count.
bool HasBacktraceMarker() {
    bstring path = ProfileFile("kvlc.backtrace");
    if (!path) return false;
    DWORD attributes = Utf8GetFileAttributes(Text(path));
    BstrDestroy(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Collects the whole stack as text and writes it in one call, so its lines stay together. The lock
// covers symbol setup and lookup; a failed setup is tried again on the next call.
void WriteBacktrace(void* fileHandle) {
    std::lock_guard<std::mutex> guard(g_symbolLock);
    HANDLE process = GetCurrentProcess();
    if (!g_symbolsReady) {
        // Options are set before SymInitialize because that call already enumerates the loaded
        // modules; deferred loading puts off reading their symbols until a lookup needs them.
        SymSetOptions(SymGetOptions() | SYMOPT_DEFERRED_LOADS | SYMOPT_UNDNAME);
        g_symbolsReady = SymInitialize(process, nullptr, TRUE) != FALSE;
    }
    // SYMBOL_INFO ends in a name array of nominal size, so the union adds room for the name behind
    // it. SizeOfStruct must still be the bare structure's size.
    union {
        SYMBOL_INFO info;
        char room[sizeof(SYMBOL_INFO) + 256];
    } symbol = {};
    symbol.info.SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol.info.MaxNameLen = 255;
    bstring text = BstrFromCString("");
    if (!text) return;
    void* frames[10];
    unsigned frame = 0;
    for (;;) {
        // Skipping `frame` entries resumes where the previous batch ended. A stack of 28 frames
        // arrives as 10, 10 and 8, and the short batch ends the loop.
        USHORT got = RtlCaptureStackBackTrace(frame, 10, frames, nullptr);
        for (USHORT i = 0; i < got; ++i, ++frame) {
            DWORD64 displacement = 0;
            // A failed lookup keeps the previous symbol's name.
            SymFromAddr(process, DWORD64(reinterpret_cast<uintptr_t>(frames[i])), &displacement, &symbol.info);
            AppendLogTimestamp(text);
            BstrFormatAppend(text, "kvlc %u: %s+0x%llx - %p\n", frame, symbol.info.Name,
                             static_cast<unsigned long long>(displacement),
                             reinterpret_cast<void*>(uintptr_t(symbol.info.Address)));
        }
        if (got != 10 || frame >= kMaxFrames) break;
    }
    if (text->slen > 0) WriteAll(static_cast<HANDLE>(fileHandle), text->data, DWORD(text->slen));
    BstrDestroy(text);
}

// Logs without taking ownership of `e`. Every failure is silent, since this already runs while an
// error is being reported.
void LogLibraryException(const LibraryException* e) {
    if (!e) return;
    bstring text = BstrFromCString("");
    if (!text) return;
    BstrAlloc(text, 256);
    AppendLogTimestamp(text);
    std::string line = LibraryExceptionLogText(e);
    BstrAppendBlock(text, line.data(), int(line.size()));
    bstring path = GetDiagnosticLogPath();
    if (!path) {
        BstrDestroy(text);
        return;
    }
    std::u16string widePath = Utf8ToWide(Text(path));
    BstrDestroy(path);
    // An append-only handle: concurrent reports each land whole at the end.
    HANDLE file = CreateFileW(WideStr(widePath), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        BstrDestroy(text);
        return;
    }
    LARGE_INTEGER size;
    // The size is tested before appending, so the file may end up above the limit until the next
    // report: 131072 bytes are kept, 131073 are cut to none. Truncating needs a second handle, as
    // the append-only one lacks the right to move the end of file; its share flags let this open
    // succeed. If it fails, the log just grows.
    if (GetFileSizeEx(file, &size) && size.QuadPart > kLogLimit) {
        HANDLE trim = CreateFileW(WideStr(widePath), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (trim != INVALID_HANDLE_VALUE) {
            SetFilePointer(trim, 0, nullptr, FILE_BEGIN);
            SetEndOfFile(trim);
            CloseHandle(trim);
        }
    }
    WriteAll(file, text->data, DWORD(text->slen));
    // Goes to the same handle after the exception line, so the stack follows its report.
    if (HasBacktraceMarker()) WriteBacktrace(file);
    CloseHandle(file);
    BstrDestroy(text);
}

bool OpenWebAddress(const char* url) {
    if (!IsWebAddress(url)) {
        // The address itself stays out of the log: it may carry the session identifier.
        LogPrint(LOG_WARN, "An address that is not http or https was not opened\n");
        return false;
    }
    // The shell's result is not looked at: true means handed over, not opened.
    Utf8ShellExecute(nullptr, "open", url, SW_SHOWNORMAL);
    return true;
}

// A null topic opens the base address itself. While no base has been set, a plain topic name is
// refused as not being a web address.
bool OpenHelpTopic(const char* topic) { return OpenWebAddress((HelpBaseUrl() + (topic ? topic : "")).c_str()); }

// Installed by the Win32 foundation library's start-up.
void InstallWin32ExceptionReporter() { SetLibraryExceptionReporter(Win32Report); }
