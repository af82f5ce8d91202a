// The launch state: process-wide values that outlive each desktop and feed the resume relaunch.
// Portable. Written on the main (GUI) thread by the entry, the launcher and ZelDesktop::init; read
// there and by the relaunch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LaunchStateRecord {
    std::string commandLine;          // as the process runs with it (after the developer rewrite)
    std::string startDirectory;       // current directory at start
    std::string documentsDirectory;   // the user's Documents folder
    void* applicationIcon = nullptr;  // icon 100, the class icon of every dialog
    std::string autoServer;           // "-autoserver" (empty: left out of a relaunch)
    std::string launchUrl;            // "-url"
    std::string hostText;             // the desktop's host text
    int32_t displayNumber = 0;
    int32_t autoReconnect = 0;    // 1: relaunching in resume mode is allowed
    int32_t autoTimeout = 86400;  // seconds
    std::string resumeToken;      // "AutoReconnectToken"
    std::string launchId, sessionLockHash, sessionLockUserGroup, sessionName, userLoginName;
    int32_t sessionLockTimeout = 0;
};
LaunchStateRecord& LaunchState();
// Back to the values at start (initApplication).
void ResetLaunchState();

// The successor's command line: the kept command line cut before an earlier "-resume", then
// "-resume env -autotimeout <s> -NetworkDisconnectedReason <n>" and "-autoserver <text>" when
// there is one. The resume token does not appear: it goes in the successor's environment
// (kResumeTokenVariable), because other local users can read a process's command line.
std::string ResumeCommandLine(const LaunchStateRecord& state, int32_t disconnectReason);
// The session-lock values handed to a successor that the server asked for ("NAME=value" each).
std::vector<std::string> ResumeEnvironment(const LaunchStateRecord& state, const std::string& applicationTitle);
constexpr const char* kResumeTokenVariable = "KVL_RESUME_TOKEN";
