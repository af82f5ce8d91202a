// The session-lock password gate: a launch for a locked session asks for the user's password and
// checks it locally (PBKDF2-HMAC-SHA256 of launch text + password against the salt and hash of
// the lock data) before anything connects. Portable logic; the dialog and boxes come through
// SessionLockUi. Runs once on the main thread. Typed passwords are wiped after use, never logged.
#pragma once

#include <cstdint>
#include <string>

// What the lock dialog shows.
struct SessionLockPrompt {
    std::string title;        // KVLTITLE: window title and caption of its boxes
    std::string sessionName;  // KVLSESSIONNAME
    int32_t timeout = 0;      // SESSIONLOCKTIMEOUT, minutes (0 when missing or not a number)
    std::string userGroup;    // SESSIONLOCKUSERGROUP
    std::string loginName;    // KVLUSERLOGINNAME
};

// Decimal minutes of SESSIONLOCKTIMEOUT; 0 for text that is not a number in range.
int32_t ParseLockTimeout(const std::string& text);

// True when PBKDF2-HMAC-SHA256 (1000 rounds) of launchText + password with the salt of
// "salt:hash" (both base64) gives the hash. Any malformed part or KDF failure is a mismatch.
bool verifySessionLockPassword(const char* password, const char* launchText, const char* lockData);

// The dialog and boxes of the gate. Called on the gate's thread.
struct SessionLockUi {
    virtual ~SessionLockUi() = default;
    // The password dialog: true with the accepted password in `password`, false when left.
    virtual bool askPassword(const SessionLockPrompt& prompt, std::string& password) = 0;
    // Text 832 (wrong password).
    virtual void showWrongPassword(const std::string& caption) = 0;
    // Text 831 (third failure): true for OK.
    virtual bool showThirdFailure(const std::string& caption) = 0;
    // Opens the dashboard address (KVLURL); only web addresses go to the shell.
    virtual void openDashboard(const std::string& url) = 0;
};

enum class SessionLockOutcome { Passed, Left, ThirdFailure };

// Runs the gate until the password matches, the dialog is left, or the third wrong password.
// The caller ends the launch unless the outcome is Passed.
SessionLockOutcome RunSessionLockGate(const std::string& launchText, const std::string& lockData,
                                      const SessionLockPrompt& prompt, const std::string& dashboardUrl,
                                      SessionLockUi& ui);

// The lock dialog's text: the template's "%s", "%d" and "%s" replaced in order by the session
// name, the timeout and the user group; at most 1023 bytes.
std::string LockPromptText(const std::string& format, const SessionLockPrompt& prompt);
