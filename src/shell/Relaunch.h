// The restart of the client in resume mode. Neutral header; Win32 implementation.
#pragma once

// Starts a successor that resumes the session (detached; the session-lock values in its
// environment when the server asked for the restart); true when it started. This process then
// ends through its normal end with exit code 1 (its connection is lost), showing no more boxes.
// Returns false without effect when no connection was made yet or automatic reconnection is off,
// and false (logged) when the successor could not be started. Main thread, or the thread
// reporting a broken session connection.
bool relaunchForResume(bool withEnvironment);
// True once a successor was started.
bool RelaunchStarted();
