// Win32: the suspend dialog of the desktop (ShowSuspendDialog of shell/DesktopServices.h) over
// what it shows, so that tests can open it without a session. GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct SuspendDialogInputs {
    int32_t participants = 0;
    bool collaborative = false;
    bool presenter = false;  // the session was joined
    std::string hostName;
    int32_t displayNumber = 0;
    std::string description;  // offered; the default one when empty
    std::string defaultDescription;
};

// Opens 413 (presenting, or fewer than 2 participants), else 34301 (collaborative) or 34401;
// `suspend` gets the typed description when the user suspends.
void OpenSuspendDialog(const SuspendDialogInputs& inputs, std::function<void(const std::string&)> suspend);
// The open suspend dialog (an HWND), null when none is open.
void* SuspendDialogWindow();
