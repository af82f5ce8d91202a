/*
 * Keeps one process-wide launch record and turns such a record into what a successor process
 * starts with: a command line and a list of environment strings. The two builders read only the
 * record passed to them and change nothing in it.
 */
#include "shell/LaunchState.h"

#include "protocol/session/ZelDispatcher.h"  // LaunchStartDirectory, DisableResumeRelaunch

LaunchStateRecord& LaunchState() {
    static LaunchStateRecord state;
    return state;
}

// Assigns fresh values into the same object, so references obtained earlier from LaunchState()
// stay valid and see the reset.
void ResetLaunchState() { LaunchState() = LaunchStateRecord(); }

std::string LaunchStartDirectory() { return LaunchState().startDirectory; }

void DisableResumeRelaunch() { LaunchState().autoReconnect = 0; }

std::string ResumeCommandLine(const LaunchStateRecord& state, int32_t disconnectReason) {
    std::string base = state.commandLine;
    const size_t resume = base.find("-resume");
    // Cutting here also drops the options that an earlier relaunch appended, so they do not pile
    // up: "kvl -url x -resume env -autotimeout 50" shrinks to "kvl -url x" before the new ones are
    // added.
    if (resume != std::string::npos) base.resize(resume);
    while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.pop_back();
    std::string line = base + " -resume env -autotimeout " + std::to_string(state.autoTimeout) +
                       " -NetworkDisconnectedReason " + std::to_string(disconnectReason);
    if (!state.autoServer.empty()) line += " -autoserver " + state.autoServer;
    return line;
}

std::vector<std::string> ResumeEnvironment(const LaunchStateRecord& state, const std::string& applicationTitle) {
    return {"SESSIONLAUNCH=" + state.launchId,
            "SESSIONDATA=" + state.sessionLockHash,
            "SESSIONLOCKUSERGROUP=" + state.sessionLockUserGroup,
            "SESSIONLOCKTIMEOUT=" + std::to_string(state.sessionLockTimeout),
            "KVLSESSIONNAME=" + state.sessionName,
            "KVLUSERLOGINNAME=" + state.userLoginName,
            "KVLTITLE=" + applicationTitle + " - " + state.hostText + ":" + std::to_string(state.displayNumber),
            "KVLURL=" + state.launchUrl};
}
