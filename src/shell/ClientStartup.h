// The program's start-up: installs the Win32 services of every module the session road uses and
// sets up the network from the launch. Neutral header; Win32 implementation.
#pragma once

#include <string>

#include "protocol/session/ZelDispatcher.h"  // MorvLaunchingInfo

// Installs the Win32 services (foundation, network platform, session hooks, the desktop machine
// reader, the settings applier's services), the settings folder
// and the local settings files, the launch language, TLS with the launch's pin, the SOCKS routing file of the program's folder
// and the proxy chain of KVL_PROXY, and picks the server among the launch's candidates. Throws
// LibraryException by pointer when TLS cannot start.
void ClientStartup(MorvLaunchingInfo* info);
// Releases what the start-up set up (SOCKS routing, TLS).
void ClientShutdown();

// Until the session dialogs exist, messages for the user go to standard error and the log.
void ShowLaunchMessage(const char* text);
// The program's folder as a Win32 path without the last "\".
std::string ModuleDirectory();
