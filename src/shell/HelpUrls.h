// The service's web pages opened from the client: the help pages (OpenHelpTopic puts the help
// base URL before a topic), the service's start page and the page that shares the session.
// Portable. Set once by the launcher after the connection is made, before the desktop starts;
// read from any thread afterwards (guarded by a lock). Openers hand only http(s) addresses to
// the shell (OpenWebAddress).
#pragma once

#include <string>

// Derives and keeps the help base URL (`helpUrl` when not empty, else `serviceUrl`, followed by
// "/help/dashboard/jsframe.htm?") and the share URL ("<serviceUrl>?share&session=<sessionId>",
// nothing escaped); returns the share URL.
std::string BuildHelpUrls(const std::string& serviceUrl, const std::string& helpUrl, const std::string& sessionId);

// What the main window's commands open: the service URL and the share URL (empty before
// BuildHelpUrls).
std::string ServiceUrl();
std::string ShareUrl();
