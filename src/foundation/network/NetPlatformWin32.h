// The Win32 side of the network layer's platform services. Neutral header.
#pragma once

#include <string>

// Installs the system's own random generator (CNG), adapter list (IP Helper) and environment
// writer as the network layer's platform hooks. Called once at start.
void InstallWin32NetPlatform();

// Asks the system (WinHTTP with the user's Internet settings and automatic detection) for the
// proxy of a URL; true with the proxy ("scheme://host:port" or as the system gives it).
bool DiscoverSystemProxy(const char* url, std::string* proxy);
