// Win32: the program's start-up wiring, in one place.
#define NOMINMAX
#include <windows.h>

#include "shell/ClientStartup.h"

#include <cstdio>

#include "foundation/network/NetPlatformWin32.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "foundation/util/Win32Foundation.h"
#include "foundation/util/ZelThread.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/LaunchNetwork.h"
#include "shell/SettingsApplier.h"
#include "shell/ZelDesktop.h"
#include "xserver/Resource.h"

// The Win32 reader of the local machine for the desktop description (session library).
void InstallDesktopMachineReader();

namespace {

// Until the desktop's server-log sink exists, log lines go to standard error.
void ConsoleLogSink(const char* text, int64_t length) {
    // The text is written by its length, so it needs no terminating zero.
    if (text && length > 0) {
        fwrite(text, 1, size_t(length), stderr);
        fflush(stderr);
    }
}

// Answers IDOK at once without waiting for the user, so a caller that puts a question goes on as
// if OK had been chosen.
int ReportMessage(void*, const char* text, uint32_t) {
    ShowLaunchMessage(text);
    return IDOK;
}

void SessionMessage(const char* text, bool) { ShowLaunchMessage(text); }

int32_t DesktopMessage(const char* text, uint32_t) {
    ShowLaunchMessage(text);
    return IDOK;
}

int32_t DesktopMessageOwned(void*, const char16_t* text, uint32_t) {
    const std::string utf8 = text ? WideToUtf8(std::u16string(text)) : std::string();
    ShowLaunchMessage(utf8.c_str());
    return IDOK;
}

void DesktopLogLine(const char* text) { LogPrintRaw("%s", text ? text : ""); }

// The handshake's texts from the program's string table (English when the table lacks one).
const char* LoadSessionText(int32_t id) {
    // One buffer per thread: the returned text holds until the same thread loads the next one, so
    // a caller that keeps it has to copy it.
    thread_local char buffer[1024];
    const int n = Utf8LoadString(GetModuleHandleW(nullptr), UINT(id), buffer, int(sizeof buffer));
    return n > 0 ? buffer : nullptr;
}

// A write to the session socket failed: the session of the desktop's dispatcher ends.
void WriteConnectionFailed(LibraryException* e) {
    ZelDesktop* desktop = getDesktop();
    HandleWriteConnectionFailure(e, desktop ? desktop->getDispatcher() : nullptr);
}

std::string EnvironmentText(const wchar_t* name) {
    wchar_t buffer[4096];
    const DWORD n = GetEnvironmentVariableW(name, buffer, DWORD(sizeof buffer / sizeof buffer[0]));
    // When the buffer is too small the call returns the size it needs, terminator included, so
    // 4096 or more means that no value was delivered. An unset, an empty and an overlong variable
    // all give an empty string.
    if (n == 0 || n >= sizeof buffer / sizeof buffer[0]) return std::string();
    return WideToUtf8(buffer, n);
}

std::string CurrentDirectory() {
    char buffer[260];
    return Utf8Getcwd(buffer, int(sizeof buffer)) ? std::string(buffer) : std::string(".");
}

}  // namespace

void ShowLaunchMessage(const char* text) {
    fprintf(stderr, "kvlc: %s\n", text ? text : "");
    fflush(stderr);
    LogToClientFile("%s\n", text ? text : "");
}

std::string ModuleDirectory() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::string text = n ? WideToUtf8(path, n) : std::string();
    // "C:\app\kvlc.exe" has its last backslash at index 6, and the first 6 characters are
    // "C:\app". A failed call leaves the text empty and gives ".".
    const size_t cut = text.find_last_of('\\');
    return cut == std::string::npos ? std::string(".") : text.substr(0, cut);
}

// The order of the steps matters: the log sink is set before the first step that may log, and the
// settings directory before the store is loaded. `info` is used last, for the language, the TLS
// pin and the command line.
void ClientStartup(MorvLaunchingInfo* info) {
    InstallWin32Foundation();
    InstallWin32NetPlatform();
    // A sink that is already installed is kept. Without one, the error of the next line would have
    // nowhere to go.
    if (!LogSink.load()) LogSink.store(ConsoleLogSink);
    if (!kvlc::xserver::InitServerResources()) LogPrint(LOG_ERROR, "X core: no memory for the server's resources\n");

    // The services are read, changed in one entry and set back, so the other entries keep what was
    // installed before. The session and desktop hooks below are handled the same way; setting a
    // fresh structure would clear their other entries.
    LibraryExceptionReportServices report = GetLibraryExceptionReportServices();
    report.messageBox = ReportMessage;
    SetLibraryExceptionReportServices(report);
    SessionUiHooks ui = GetSessionUiHooks();
    ui.messageBox = SessionMessage;
    SetSessionUiHooks(ui);
    InstallSessionWin32Hooks();
    DesktopUiHooks desktopUi = GetDesktopUiHooks();
    desktopUi.messageBoxUtf8 = DesktopMessage;
    desktopUi.messageBoxOwnedW = DesktopMessageOwned;
    desktopUi.clientLog = DesktopLogLine;
    SetDesktopUiHooks(desktopUi);
    InstallDesktopUiWin32Hooks();
    SetSessionTextLoader(LoadSessionText);
    WQPUseSystemButtonState();
    WQPWriteConnectionFailed.store(WriteConnectionFailed);
    InstallDesktopMachineReader();
    InstallSettingsApplierServices();

    // The start directory holds the user's settings file.
    std::string start = CurrentDirectory();
    // "C:\work" becomes "C:\work\", while "C:\" already ends in a separator and stays as it is.
    if (!start.empty() && start.back() != '\\' && start.back() != '/') start += '\\';
    SetSettingsDirectory(start.c_str());
    // The local settings files make the store until the server's document replaces it.
    SettingsStoreLoad(nullptr);

    // Without a language in the launch, the thread's interface language is left alone.
    if (!info->lang.empty()) {
        SetLaunchLanguage(info->lang.c_str());
        SetThreadUILanguageFromLang();
    }
    InitLaunchTls(info->certfp);
    loadSocksConfig(ModuleDirectory());
    // DiscoverSystemProxy is handed over as a function and not called here, so looking for a
    // system proxy is left to the parser. An unset KVL_PROXY arrives as an empty string.
    parseLaunchCommandLine(info, EnvironmentText(L"KVL_PROXY"), DiscoverSystemProxy);
}

void ClientShutdown() { ShutdownLaunchNetwork(); }
