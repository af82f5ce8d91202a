// Win32: the restart of the client in resume mode after a lost connection.
#define NOMINMAX
#include <windows.h>

#include "shell/Relaunch.h"

#include <atomic>

#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/SessionConnect.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/AppResources.h"
#include "shell/DesktopServices.h"
#include "shell/LaunchNetwork.h"
#include "shell/LaunchState.h"
#include "shell/ZelDesktop.h"

namespace {

// Set only after the successor has really started; atomic because the relaunch and the question
// may come from different threads.
std::atomic<bool> g_relaunched{false};

void SetVariable(const std::string& assignment) {
    // Splits at the first '=', so "A=b=c" sets A to "b=c"; a text without one is ignored.
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) return;
    const std::u16string name = Utf8ToWide(assignment.substr(0, eq));
    const std::u16string value = Utf8ToWide(assignment.substr(eq + 1));
    SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(name.c_str()),
                            reinterpret_cast<const wchar_t*>(value.c_str()));
}

}  // namespace

bool relaunchForResume(bool withEnvironment) {
    const LaunchStateRecord& state = LaunchState();
    // Both refusals come before the first side effect, so a false from here leaves the process
    // unchanged.
    if (SessionConnectionText().empty() || state.autoReconnect != 1) return false;
    // The successor gets no directory of its own below and inherits this one, so relative paths
    // mean what they meant at launch.
    if (!state.startDirectory.empty()) Utf8Chdir(state.startDirectory.c_str());
    ZelDesktop* desktop = getDesktop();
    if (SettingsGetInt("EnablePulseAudio", 0) != 0 && desktop && desktop->getDispatcher())
        desktop->getDispatcher()->soundServer.stop();
    PublishVirtualDesktopWindowList();

    // Not const, because CreateProcessW may write into the command line it is given.
    std::u16string line = Utf8ToWide(ResumeCommandLine(state, CurrentDisconnectReason()));
    // These are set in this process because the successor is started with a null environment block
    // and so inherits a copy of ours.
    if (withEnvironment)
        for (const std::string& assignment : ResumeEnvironment(state, loadStringUtf8(TEXT_APPLICATION_TITLE)))
            SetVariable(assignment);
    // The token only for the successor: set around its start, never left in this environment.
    SetVariable(std::string(kResumeTokenVariable) + "=" + state.resumeToken);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessW(nullptr, WideStr(line), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                                        nullptr, &startup, &process);
    // Read at once: the next call into the system could overwrite the error that the log line
    // reports.
    const DWORD error = GetLastError();
    // A null value removes the variable, after a failed start as well. The name must stay the same
    // as kResumeTokenVariable.
    SetEnvironmentVariableW(L"KVL_RESUME_TOKEN", nullptr);
    if (!started) {
        LogPrint(LOG_ERROR, "The client could not be restarted to resume the session (error %u)\n", unsigned(error));
        return false;
    }
    // Closing the handles does not end the successor; it only gives up our references to it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    LogPrint(LOG_INFO, "Restarted to resume the session\n");
    g_relaunched.store(true);
    return true;
}

bool RelaunchStarted() { return g_relaunched.load(); }
