// Program entry: builds the launch information from the command line and the session
// environment, starts the client's services, runs the launch and returns 0 after a session that
// ended normally, 1 otherwise.
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <exception>
#include <new>

#include "app/ClientStartup.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/ProcessEnd.h"
#include "foundation/util/Utf8.h"
#include "foundation/util/ZelException.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/AppResources.h"
#include "shell/DeveloperAids.h"
#include "shell/LaunchCommandLine.h"
#include "shell/LaunchState.h"
#include "shell/HtmlWindowWin32.h"
#include "shell/LogoHeaderWin32.h"
#include "shell/SessionLockDialogWin32.h"
#include "shell/ZelCmdLauncher.h"
#include "xserver/CompositeThreads.h"

namespace {

// The embedded HTML view of the program runs in the newest browser mode.
void SetBrowserEmulation() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (!n || n >= MAX_PATH) return;
    const wchar_t* name = path;
    for (const wchar_t* p = path; *p; ++p)
        if (*p == L'\\' || *p == L'/') name = p + 1;
    const wchar_t key[] = L"SOFTWARE\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION\\";
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_DWORD, &type, &value, &size) == ERROR_SUCCESS &&
        value == 11001)
        return;
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_WRITE, &handle) != ERROR_SUCCESS &&
        RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &handle,
                        nullptr) != ERROR_SUCCESS)
        return;
    value = 11001;
    RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegFlushKey(handle);
    RegCloseKey(handle);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    kvlc::xserver::PrepareCompositeThreads();
    const wchar_t* wide = GetCommandLineW();
    int code = -1;
    InstallShellBasics();
    InstallDeveloperAnswerer();
    const std::string commandLine = ApplyDeveloperAids(WideToUtf8(wide, WideLen(wide)), &code);
    if (code >= 0) return code;

    INITCOMMONCONTROLSEX controls = {sizeof controls,
                                     ICC_LINK_CLASS | ICC_USEREX_CLASSES | ICC_COOL_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    RegisterLogoHeaderClass(instance);
    RegisterHtmlWindowClass(instance);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    SetBrowserEmulation();
    code = 1;
    try {
        bool anyToken = false;
        MorvLaunchingInfo info = BuildLaunchingInfo(commandLine, &anyToken);
        if (!anyToken) {
            CoUninitialize();
            return 1;
        }
        const LaunchEnvironment environment = ReadLaunchEnvironment();
        // A locked session connects only after its password was given; leaving the gate or a
        // third wrong password ends the launch with a failure code before anything connects.
        if (environment.needsLockGate()) {
            SessionLockPrompt prompt;
            prompt.title = environment.title;
            prompt.sessionName = environment.sessionName;
            prompt.timeout = ParseLockTimeout(environment.lockTimeout);
            prompt.userGroup = environment.lockUserGroup;
            prompt.loginName = environment.userLoginName;
            if (RunSessionLockGateWin32(environment.sessionLaunch, environment.sessionData, prompt) !=
                SessionLockOutcome::Passed) {
                LogPrint(LOG_INFO, "Session lock: the session was not unlocked\n");
                CoUninitialize();
                EndProcess(1);
            }
        }
        // A successor that resumes finds its token in the environment, not on its command line.
        if (info.resume && !environment.resumeToken.empty()) info.join = environment.resumeToken;
        ClientStartup(&info, &environment);
        LaunchState().commandLine = commandLine;
        ZelCmdLauncher launcher(instance, info);
        bool handedOff = false;
        const bool ran = launcher.run(&handedOff);
        // A session the server ended gives 0 also when its close came before the end was executed.
        code = handedOff || (ran && (!ConnectionLost.load() || ServerEndedSession.load())) ? 0 : 1;
    } catch (const ZelException& e) {
        ShowZelException(e);
    } catch (LibraryException* e) {
        ReportLibraryException(e, nullptr);
    } catch (const std::bad_alloc&) {
        ShowZelException(ZelException(StringText(TEXT_OUT_OF_MEMORY)));
    } catch (const std::exception& e) {
        ShowZelException(ZelException(e.what()));
    }
    ClientShutdown();
    CoUninitialize();
    EndProcess(code);
}
