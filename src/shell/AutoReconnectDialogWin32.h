// Win32: the auto-reconnect dialog (24103) on a thread of its own ("AutoReconnect"), shown while
// the launch retries its connection. The connecting thread calls these; the dialog's controls are
// touched only once it exists. Cancel (during the attempts) and Close (under the final text) end
// the attempts: the launch then fails in order (no session, exit code 1).
#pragma once

#include <string>

// Creates the dialog's thread unless it exists, and starts it.
void startAutoReconnectDialog();
// The progress line of attempt `attempt` (only while the dialog exists).
void showAutoReconnectAttempt(int attempt);
// Shows the final text (at most 255 bytes) with a Close button and waits until the user closed
// the dialog: true then; false when the dialog could not be shown.
bool showAutoReconnectMessage(const std::string& text);
// True once the user cancelled or closed the dialog.
bool AutoReconnectCancelled();
// Ends the dialog and its thread and forgets them (a connection was made, or the launch ends).
void StopAutoReconnectDialog();
// Makes the dialog the session connect hooks' dialog, with pauses that end early on Cancel.
void InstallAutoReconnectDialog();
