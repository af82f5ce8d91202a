// Win32: the session-lock gate's dialog (24105) and boxes, run modally on the launch's main
// thread before anything connects. Win32 header.
#pragma once

#include <string>

#include "shell/SessionLock.h"

// Runs the gate with the lock dialog; the dashboard address comes from KVLURL.
SessionLockOutcome RunSessionLockGateWin32(const std::string& launchText, const std::string& lockData,
                                           const SessionLockPrompt& prompt);
