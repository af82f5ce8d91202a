// Developer aids: a launch sent to the developer's own proxy (CONNECT_TO_MY_PROXY), a start under
// a debug build of the program (RUN_MY_DEBUG_KVLC), the answer list for every box and dialog
// (KVLC_ANSWERS) and the performance panel's page from a file (BREVANTA_KVL_CLIENT_PERF_HTML_FILE). They exist only in developer builds (CMake option KVLC_DEVELOPER); in other
// builds these functions change nothing. Neutral header; Win32 implementation. Main thread, at
// start-up.
#pragma once

#include <string>

// True in a developer build.
bool DeveloperAidsBuilt();
// Applies CONNECT_TO_MY_PROXY and RUN_MY_DEBUG_KVLC to the UTF-8 command line and returns the
// command line to go on with. *exitCode becomes 1 when the process must end now (a debug program
// was started in its place); it is left alone otherwise.
std::string ApplyDeveloperAids(const std::string& commandLine, int* exitCode);
// Installs the answer list of KVLC_ANSWERS (see AnswerFromList) as the box answerer when that
// variable is set.
void InstallDeveloperAnswerer();
// The value of BREVANTA_KVL_CLIENT_PERF_HTML_FILE ("debug", or the path of a page to show in the
// performance panel); false when it is not set (always in other builds). Any thread.
bool DeveloperPanelPage(std::string* value);
