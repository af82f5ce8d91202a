// Win32: the server's prompts: the reply prompt (24100) and the launch prompt (428), modeless on
// the notifier thread; the startup prompt (117) on a thread of its own ("Startup Prompt"); the
// session status window (23100). Their answers go to the current request writer. The functions
// declared in protocol/session/SessionServices.h (OnHostPrompt, OpenLaunchPrompt, ...) are
// defined here (the program's library kvlc_program_dialogs_win32); notifier thread.
#pragma once

#include <windows.h>

class ZelDispatcher;
struct HostPromptMessage;

// Opens the prompt of a read message: kind 7 the reply prompt, another kind the startup prompt;
// ignored while a startup prompt is open.
void OpenHostPrompt(ZelDispatcher* dispatcher, const HostPromptMessage& message);

// Stops the startup prompt's thread; an open dialog is closed without an answer to the server.
// Serves messages sent to the calling thread's windows while it waits.
void StopStartupPrompt();
