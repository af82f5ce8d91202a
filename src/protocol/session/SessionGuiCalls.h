// Win32 header: the session loop's share of the calls the session-control operations hand to the
// GUI thread. GUI thread only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>

class ZelDispatcher;

// Runs `call` on a GUI thread later (a posted thread message); on that thread itself, or without
// one (0), now.
void RunOnGuiThread(uint32_t thread, std::function<void()> call);
// Runs a thread message meant for the session (a posted call, the closing notice's end timer);
// false for any other message.
bool RunSessionThreadMessage(ZelDispatcher* dispatcher, const MSG& msg);
// Frees the calls still queued for the thread (the loop has ended).
void DropSessionThreadMessages();
