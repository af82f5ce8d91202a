// The restart of the client in resume mode. Neutral header; Win32 implementation.
#pragma once

// Starts a successor that resumes the session (detached; the session-lock values in its
// environment when the server asked for the restart) and ends this process with exit code 1.
// Returns false without effect when no connection was made yet or automatic reconnection is off,
// and false (logged) when the successor could not be started: the caller then ends normally with
// its failure. Main thread, or the thread reporting a broken session connection.
bool relaunchForResume(bool withEnvironment);
