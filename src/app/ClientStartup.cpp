// Win32: the program's start-up wiring, in one place.
#define NOMINMAX
#include <windows.h>

#include "app/ClientStartup.h"

#include <cstdio>

#include "devices/ChannelPlatform.h"
#include "devices/PcscState.h"
#include "devices/UsbDriverDevice.h"
#include "display/InitDisplay.h"
#include "foundation/network/NetPlatformWin32.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "foundation/util/Win32Foundation.h"
#include "foundation/util/ZelException.h"
#include "foundation/util/ZelThread.h"
#include "glx/GlEntryLookupWin32.h"
#include "glx/GlxVisualConfigs.h"
#include "glx/GlxWglWin32.h"
#include "platform/CaptureDevices.h"
#include "platform/EventTrace.h"
#include "platform/RemoteSession.h"
#include "platform/SmartCardReader.h"
#include "platform/Spaceball.h"
#include "platform/UsbDriver.h"
#include "platform/WebView.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/DesktopDescription.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/AppResources.h"
#include "shell/AppUtilities.h"
#include "shell/AutoReconnectDialogWin32.h"
#include "shell/AppResourcesWin32.h"
#include "shell/LaunchCommandLine.h"
#include "shell/LaunchNetwork.h"
#include "shell/LaunchState.h"
#include "shell/ZelInputState.h"
#include "shell/MessageBoxes.h"
#include "shell/MessageBoxesWin32.h"
#include "shell/Relaunch.h"
#include "shell/SessionDialogsWin32.h"
#include "shell/SettingsApplier.h"
#include "shell/ZelDesktop.h"
#include "xserver/Resource.h"

namespace {

// Until the desktop's server-log sink exists, log lines go to standard error.
void ConsoleLogSink(const char* text, int64_t length) {
    if (text && length > 0) {
        fwrite(text, 1, size_t(length), stderr);
        fflush(stderr);
    }
}

// The application's boxes: the application title as caption, in front of other windows.
constexpr uint32_t kApplicationBoxFlags = MB_TOPMOST | MB_SETFOREGROUND | MB_TASKMODAL;

// The text is copied before the caption is loaded: a text of the string table lives in the same
// per-thread buffer, which loading the caption overwrites.
int32_t ApplicationBox(void* owner, const char* text, uint32_t flags) {
    const std::string copy = text ? text : "";
    const std::string caption = StringText(TEXT_APPLICATION_TITLE);
    return ShowMessageBox(owner, copy.c_str(), caption.c_str(), flags | kApplicationBoxFlags);
}

int ReportMessage(void* owner, const char* text, uint32_t flags) {
    // A successor resumes the session: this process ends without telling the user.
    if (RelaunchStarted()) {
        LogPrint(LOG_INFO, "Not shown, a successor resumes the session: %s\n", text ? text : "");
        return IDOK;
    }
    return ApplicationBox(owner, text, flags);
}

int32_t DesktopMessage(const char* text, uint32_t flags) { return ApplicationBox(nullptr, text, flags); }

int32_t DesktopMessageOwned(void* owner, const char16_t* text, uint32_t flags) {
    const std::string utf8 = text ? WideToUtf8(std::u16string(text)) : std::string();
    return ApplicationBox(owner, utf8.c_str(), flags);
}

void RelaunchForReport(int withEnvironment) { relaunchForResume(withEnvironment != 0); }

std::string LoadText(uint32_t id) { return loadStringUtf8(id); }

std::u16string LoadTextW(uint32_t id) { return loadStringWide(id); }

void DesktopLogLine(const char* text) { LogPrintRaw("%s", text ? text : ""); }

// A variable's value; with `remove` it is taken out of the process environment (the value read
// stays valid). Never logged.
std::string TakeEnvironment(const wchar_t* name, bool remove) {
    char16_t buffer[4096];
    const DWORD n = GetEnvironmentVariableW(name, reinterpret_cast<wchar_t*>(buffer), 4096);
    const std::string value = n > 0 && n < 4096 ? WideToUtf8(buffer, n) : std::string();
    if (remove) SetEnvironmentVariableW(name, nullptr);
    return value;
}

}  // namespace

void InstallShellBasics() {
    if (!LogSink.load()) LogSink.store(ConsoleLogSink);
    InstallResourceStrings();
    InstallWin32MessageBoxes();
}

LaunchEnvironment ReadLaunchEnvironment() {
    LaunchEnvironment environment;
    environment.sessionLaunch = TakeEnvironment(L"SESSIONLAUNCH", true);
    environment.sessionData = TakeEnvironment(L"SESSIONDATA", true);
    environment.lockUserGroup = TakeEnvironment(L"SESSIONLOCKUSERGROUP", true);
    environment.lockTimeout = TakeEnvironment(L"SESSIONLOCKTIMEOUT", true);
    environment.sessionName = TakeEnvironment(L"KVLSESSIONNAME", true);
    environment.userLoginName = TakeEnvironment(L"KVLUSERLOGINNAME", true);
    environment.title = TakeEnvironment(L"KVLTITLE", true);
    environment.proxy = TakeEnvironment(L"KVL_PROXY", false);
    environment.proxyCredentials = TakeEnvironment(L"KVL_PROXY_CRED", true);
    environment.resumeToken = TakeEnvironment(L"KVL_RESUME_TOKEN", true);
    return environment;
}

void ShowZelException(const ZelException& e) {
    DesktopMessage(e.message(), MB_OK | (e.code() == ZelException::kInformational ? MB_ICONINFORMATION : MB_ICONERROR));
}

std::string ModuleDirectory() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::string text = n ? WideToUtf8(path, n) : std::string();
    const size_t cut = text.find_last_of('\\');
    return cut == std::string::npos ? std::string(".") : text.substr(0, cut);
}

void ClientStartup(MorvLaunchingInfo* info, const LaunchEnvironment* environment) {
    // Run-time seams: the Win32 installers first, then the program's own members over them.
    InstallWin32Foundation();
    InstallEventTrace();
    InstallWin32NetPlatform();
    InstallWQPWin32Platform();
    InstallSessionWin32Hooks();
    InstallDesktopMachineReader();
    InstallSettingsApplierServices();
    InstallInputStateWin32();
    InstallShellBasics();
    kvlc::glx::InstallGlEntryLookupWin32();
    kvlc::glx::InstallGlxWglWin32();
    SettingsApplierServices applier = GetSettingsApplierServices();
    applier.updateGlxVisualCounts = kvlc::glx::UpdateGlxVisualCounts;
    SetSettingsApplierServices(applier);
    InstallRemoteSessionLibrary();
    kvlc::platform::InstallWebViewRuntime();
    InstallSpaceballDriverWin32();
    InstallCaptureDevicesWin32();
    InstallUsbDriverWin32();
    InstallUsbDriverMode();
    InstallSmartCardReaderWin32();
    InstallChannelWin32Hooks();
    if (InitDisplay(GetModuleHandleW(nullptr)) != 0)
        LogPrint(LOG_ERROR, "X core: no memory for the server's resources\n");

    // Every text comes from the resources of the launch language; every box goes through the
    // answerer.
    SetExceptionStringLoader(LoadText);
    LibraryExceptionReportServices report = GetLibraryExceptionReportServices();
    report.messageBox = ReportMessage;
    report.relaunchForResume = RelaunchForReport;
    SetLibraryExceptionReportServices(report);
    DesktopUiHooks desktopUi = GetDesktopUiHooks();
    desktopUi.messageBoxUtf8 = DesktopMessage;
    desktopUi.messageBoxOwnedW = DesktopMessageOwned;
    desktopUi.loadString = LoadText;
    desktopUi.loadStringW = LoadTextW;
    desktopUi.clientLog = DesktopLogLine;
    SetDesktopUiHooks(desktopUi);

    // The start directory holds the user's settings file.
    initPaths();
    LaunchState().applicationIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(100));
    std::string start = LaunchState().startDirectory;
    if (!start.empty() && start.back() != '\\' && start.back() != '/') start += '\\';
    SetSettingsDirectory(start.c_str());
    // The local settings files make the store until the server's document replaces it.
    SettingsStoreLoad(nullptr);

    if (!info->lang.empty()) {
        SetLaunchLanguage(info->lang.c_str());
        SetThreadUILanguageFromLang();
    }
    InitLaunchTls(info->certfp);
    // The connection asks the user: proxy credentials, and the warning of a wrong certificate.
    InstallDesktopConnectHooks();
    InstallSessionDialogs();
    loadSocksConfig(ModuleDirectory());
    if (environment) {
        parseLaunchCommandLine(info, *environment, DiscoverSystemProxy);
    } else {
        const LaunchEnvironment read = ReadLaunchEnvironment();
        parseLaunchCommandLine(info, read, DiscoverSystemProxy);
    }
}

void ClientShutdown() {
    StopAutoReconnectDialog();
    ShutdownLaunchNetwork();
    // The program ends without the runtime's destruction: the smart-card state's thread is stopped
    // here (when the state was used); one that does not end in time ends with the process.
    StopPcscStateAtExit(2000);
}
