// The program's start-up: installs the Win32 services of every module the session road uses and
// sets up the network from the launch. Neutral header; Win32 implementation. Main thread, before
// any other thread starts.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/session/ZelDispatcher.h"  // MorvLaunchingInfo

struct LaunchEnvironment;
class ZelException;

// Installs the Win32 services (foundation, network platform, session hooks, the message boxes and
// texts of the resources, the desktop machine reader, the settings applier's services), the
// settings folder and the local settings files, the launch language, TLS with the launch's pin,
// the SOCKS routing file of the program's folder and the proxy chain of the environment (read
// here when none is given), and picks the server among the launch's candidates. Throws
// LibraryException by pointer when TLS cannot start.
void ClientStartup(MorvLaunchingInfo* info, const LaunchEnvironment* environment = nullptr);
// Releases what the start-up set up (SOCKS routing, TLS) and stops the smart-card state's thread.
void ClientShutdown();

// The first services of the process: log lines to standard error until the desktop installs its
// sink (when no sink is set yet), the string table of the resources and the system's message box.
void InstallShellBasics();
// Reads the session environment and removes it from the process environment (KVL_PROXY stays).
LaunchEnvironment ReadLaunchEnvironment();
// Shows a user-facing failure: information icon for code 1000, error icon otherwise.
void ShowZelException(const ZelException& e);
// The program's folder as a Win32 path without the last "\".
std::string ModuleDirectory();
