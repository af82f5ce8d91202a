// Choice of the launch server among several candidates, and the text rules of the system proxy
// discovery (the discovery itself asks the system, see NetPlatformWin32.h).
#pragma once

#include <string>

// With a comma list of candidates ("host[:port]", port 5510 by default), finds the first that
// accepts a connection (through the HTTP proxy chain when one is configured, else directly) and
// leaves only it in the list. A list without "," is left alone (false). Without a winner a
// non-empty fallback replaces the list; a configured chain stays in use and nothing is probed
// around it.
bool ProbeServerList(std::string* list, const char* fallback);

// Probe limits (tests shorten them): per candidate and for the connection to the first proxy,
// and overall, in milliseconds.
void SetProbeTimeLimits(int perCandidateMs, int overallMs);

// One entry of a proxy bypass list against a host ("*" and "?" wildcards, case-sensitive; a
// ":port" after a full match is allowed).
bool ProxyBypassMatch(const char* entry, const char* host);
// True when any ";"-separated entry of the list matches the host.
bool ProxyBypassListMatches(const std::string& list, const std::string& host);

// The host part of a URL: the text after "://" up to the first "/", "?", "&" or "#".
std::string ProxyUrlHost(const std::string& url);
// Shapes the proxy the system named for a URL: taken as it is when it holds "://" or the URL has
// no scheme, else prefixed by the URL's scheme; cut at the first ";" and without a trailing "/".
std::string ProxyAnswerFromSystem(const std::string& url, const std::string& proxy);
// The manual proxy of the user's settings for a URL: a plain "host:port", or a per-scheme list
// "http=host:port;https=host:port". False when there is none for the URL.
bool ProxyFromManualSetting(const std::string& url, const std::string& proxy, std::string* answer);
