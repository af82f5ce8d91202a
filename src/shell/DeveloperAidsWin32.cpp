// Win32: developer aids, compiled in only with KVLC_DEVELOPER_BUILD set to 1.
#define NOMINMAX
#include <windows.h>

#include "shell/DeveloperAids.h"

#ifndef KVLC_DEVELOPER_BUILD
// Environment variables steer a developer's launch here: one rewrites the command line, one hands
// the launch to a debug program, one supplies answers to message boxes and one names a panel page.
// The build switch falls back to 0, and then the functions at the end of the file are used, which
// read no variable and return the command line unchanged. In the handover the first process starts
// the named program with a marker argument at the end of its command line; a process that finds
// the marker removes it and waits for a debugger before going on.
#define KVLC_DEVELOPER_BUILD 0
#endif

#if KVLC_DEVELOPER_BUILD
#include <cstring>

#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "shell/LaunchCommandLine.h"
#include "shell/MessageBoxes.h"
#endif

bool DeveloperAidsBuilt() { return KVLC_DEVELOPER_BUILD != 0; }

#if KVLC_DEVELOPER_BUILD
namespace {

const char kWaitCaption[] = "KVL Waiting for debugger...";

// For a value of 2048 characters or more the call returns the size it needs, so an unset, an empty
// and an overlong variable all come back as an empty string.
std::string Environment(const wchar_t* name) {
    char16_t buffer[2048];
    const DWORD n = GetEnvironmentVariableW(name, reinterpret_cast<wchar_t*>(buffer), 2048);
    return n > 0 && n < 2048 ? WideToUtf8(buffer, n) : std::string();
}

// Kept at file scope because the installed answerer reads it at each question, long after the
// installing call has returned.
std::string g_answers;

int32_t AnswerFromEnvironment(const BoxQuestion& question) { return AnswerFromList(g_answers, question); }

DWORD WINAPI WaitBoxThread(void*) {
    ShowMessageBox(nullptr, "Attach debugger now.", kWaitCaption, MB_OK);
    return 0;
}

struct TitleSearch {
    const char16_t* part;
    HWND found;
};

// Returning FALSE ends the enumeration at the first match; found stays null when no title fits.
BOOL CALLBACK FindTitleContaining(HWND window, LPARAM context) {
    TitleSearch* search = reinterpret_cast<TitleSearch*>(context);
    char16_t title[512];
    const int n = GetWindowTextW(window, reinterpret_cast<wchar_t*>(title), 512);
    if (n > 0 && std::u16string(title, size_t(n)).find(search->part) != std::u16string::npos) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

void BringToFront(HWND window) {
    ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
    BringWindowToTop(window);
}

// Shows the wait box on a thread of its own and polls for it until it is gone.
void WaitForDebugger() {
    HANDLE thread = CreateThread(nullptr, 0, WaitBoxThread, nullptr, 0, nullptr);
    if (!thread) return;
    const std::u16string caption = Utf8ToWide(kWaitCaption);
    bool seen = false, lookedForDebugger = false;
    for (;;) {
        // The box thread ending also ends the wait (an answered box never shows).
        const bool threadEnded = WaitForSingleObject(thread, 100) == WAIT_OBJECT_0;
        HWND box = FindWindowW(nullptr, WideStr(caption));
        if (!box) {
            // A missing window means "not shown yet" until the box has been seen once, and
            // "closed" after that.
            if (seen || threadEnded) break;
            continue;
        }
        seen = true;
        // Done once only, so that the debugger's window is not pulled to the front again at each
        // poll.
        if (!lookedForDebugger) {
            lookedForDebugger = true;
            TitleSearch search{u"kvl - Microsoft Visual Studio", nullptr};
            EnumWindows(FindTitleContaining, reinterpret_cast<LPARAM>(&search));
            if (search.found) BringToFront(search.found);
        }
        if (IsDebuggerPresent()) {
            BringToFront(box);
            // Closes the box for the developer once a debugger is attached; a later round finds no
            // window and leaves the loop.
            PostMessageW(box, WM_CLOSE, 0, 0);
        }
    }
    CloseHandle(thread);
}

}  // namespace

std::string ApplyDeveloperAids(const std::string& given, int* exitCode) {
    std::string commandLine = given;
    const std::string proxy = Environment(L"CONNECT_TO_MY_PROXY");
    if (!proxy.empty()) commandLine = ConnectToMyProxyCommandLine(proxy, commandLine);

    const std::string debugProgram = Environment(L"RUN_MY_DEBUG_KVLC");
    // The proxy change above still applies when the handover is skipped.
    if (debugProgram.empty() || IsDebuggerPresent()) return commandLine;
    const size_t marker = commandLine.find(" --already_bebug");
    if (marker != std::string::npos) {
        // The marker was appended last, so cutting from it restores the arguments: "-a -b
        // --already_bebug" becomes "-a -b".
        commandLine.resize(marker);
        WaitForDebugger();
        return commandLine;
    }
    std::string caption = Environment(L"KVLTITLE");
    if (caption.empty()) caption = "Orvane Kolvix";
    if (ShowMessageBox(nullptr, "Load the debug kvlc.exe", caption.c_str(), MB_YESNO) != IDYES) return commandLine;
    // A local, non-const string, because CreateProcessW may write into the command line it is
    // given.
    std::u16string line = Utf8ToWide("\"" + debugProgram + "\" " + commandLine + " --already_bebug");
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (CreateProcessW(nullptr, WideStr(line), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                       &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        LogPrint(LOG_ERROR, "The debug program could not be started (error %u)\n", unsigned(GetLastError()));
    }
    *exitCode = 1;
    return commandLine;
}

void InstallDeveloperAnswerer() {
    g_answers = Environment(L"KVLC_ANSWERS");
    if (!g_answers.empty()) SetBoxAnswerer(AnswerFromEnvironment);
}

bool DeveloperPanelPage(std::string* value) {
    char16_t buffer[2048];
    // A variable that is set but empty also gives 0, so the last error is cleared first and only
    // ERROR_ENVVAR_NOT_FOUND counts as unset. An empty or overlong value returns true with an
    // empty string.
    SetLastError(0);
    const DWORD n = GetEnvironmentVariableW(L"BREVANTA_KVL_CLIENT_PERF_HTML_FILE", reinterpret_cast<wchar_t*>(buffer),
                                            2048);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    *value = n > 0 && n < 2048 ? WideToUtf8(buffer, n) : std::string();
    return true;
}

#else

std::string ApplyDeveloperAids(const std::string& commandLine, int*) { return commandLine; }

void InstallDeveloperAnswerer() {}

bool DeveloperPanelPage(std::string*) { return false; }

#endif
