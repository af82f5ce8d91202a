// The network side of the launch: TLS with the launch's certificate pin, the SOCKS routing file,
// the proxy chain of KVL_PROXY and the choice among several candidate servers.
// Neutral header; portable implementation.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/session/ZelDispatcher.h"  // MorvLaunchingInfo

// Sets up the TLS layer with the pin (hex SHA-256 of the server certificate; empty: none) and
// installs the least security warning and proxy credential prompt: both refuse and log, since
// this build has no dialogs for them. Throws LibraryException by pointer when TLS cannot start.
void InitLaunchTls(const std::string& certfp);

// Reads the SOCKS routing rules from "socks.cfg" in the program's folder ("\" separated Win32
// folder or "/" separated host folder). A failure is logged and not fatal.
void loadSocksConfig(const std::string& moduleDirectory);

// Asks the system for the proxy of a URL (the Win32 side passes its discovery).
typedef bool (*SystemProxyDiscovery)(const char* url, std::string* proxy);

// The launch's proxy chain and server choice: a KVL_PROXY value without "direct://" is passed to
// SetProxyList, or for "system://" the system's proxy of the first candidate server that has one
// followed by the rest of the value (a comma after "system://" dropped when none has one); its
// KVL_PROXY_CRED becomes the launch's proxy credentials. Then several candidate servers (","
// separated) are probed and the first reachable one (or the auto server) becomes the server.
struct LaunchEnvironment;
void parseLaunchCommandLine(MorvLaunchingInfo* info, const LaunchEnvironment& environment,
                            SystemProxyDiscovery discover);

// The network layer's guess why the connection was lost (0 none, 1 Wi-Fi, 2 cable, 3 time-out).
int32_t CurrentDisconnectReason();

// Process exit: drops the SOCKS routing database and the TLS layer's state.
void ShutdownLaunchNetwork();
