// Win32: the session-lock password dialog and the gate's boxes.
#define NOMINMAX
#include <windows.h>

#include "shell/SessionLockDialogWin32.h"

#include "../../resources/resource.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Utf8.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DialogControlsWin32.h"
#include "shell/DialogTexts.h"
#include "shell/MessageBoxes.h"
#include "shell/MessageBoxesWin32.h"

namespace {

// Lives on askPassword's stack while the modal dialog runs. The prompt is borrowed from the gate;
// the password stays empty until one is accepted.
struct LockDialogContext {
    const SessionLockPrompt* prompt;
    std::string password;  // the accepted password (wiped by the gate)
};

// Fills the dialog from the prompt and passes its commands to HandlePasswordCommand. The callback
// there either stores the password and returns true, or supplies the text and caption of an error
// and returns false.
INT_PTR CALLBACK LockDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG stores it, so commands are ignored before then.
    auto* context = reinterpret_cast<LockDialogContext*>(GetWindowLongPtrW(dialog, DWLP_USER));
    try {
        if (message == WM_INITDIALOG) {
            context = reinterpret_cast<LockDialogContext*>(lParam);
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            const SessionLockPrompt& prompt = *context->prompt;
            SetApplicationIcon(dialog);
            SetSystemIcon(dialog, IDC_LOCK_ICON, 32516 /* IDI_INFORMATION */);
            SetWindowTextUtf8(dialog, prompt.title);
            SetDialogItemText(dialog, IDC_LOCK_TEXT, LockPromptText(DialogItemText(dialog, IDC_LOCK_TEXT), prompt));
            SetDialogItemText(dialog, IDC_LOCK_USER, prompt.loginName);
            SendDlgItemMessageW(dialog, IDC_LOCK_PASSWORD, EM_LIMITTEXT, 259, 0);
            WipeText(context->password);
            return TRUE;
        }
        if (message != WM_COMMAND || !context) return FALSE;
        return HandlePasswordCommand(dialog, LOWORD(wParam), IDD_SESSION_LOCK, IDC_LOCK_TEXT, IDC_LOCK_PASSWORD,
                                     [dialog, context](std::string& text, std::string& caption) {
                                         std::string typed = DialogItemText(dialog, IDC_LOCK_PASSWORD, 260);
                                         // The edit control's limit counts characters while this
                                         // one counts bytes, so text with multi-byte characters
                                         // can still be longer here and is cut to 259 bytes.
                                         if (typed.size() > 259) typed.resize(259);
                                         if (!AcceptTypedText(typed)) {
                                             WipeText(typed);
                                             // Unaccepted text gets the same message as a wrong
                                             // password, but it does not reach the gate and so
                                             // does not count as one of the three failures.
                                             text = ResourceStringUtf8(832);
                                             caption = WindowTextUtf8(dialog);
                                             return false;
                                         }
                                         context->password = std::move(typed);
                                         return true;
                                     });
    } catch (...) {
        // Nothing unwinds through the dialog procedure; a failure leaves the dialog.
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

// Connects the portable gate to Win32: each call blocks until its dialog or box is closed. The
// boxes have no owner window.
struct Win32LockUi : SessionLockUi {
    bool askPassword(const SessionLockPrompt& prompt, std::string& password) override {
        LockDialogContext context{&prompt, {}};
        const INT_PTR result = RunModalDialog(IDD_SESSION_LOCK, nullptr, LockDialogProc,
                                              reinterpret_cast<LPARAM>(&context), IDC_LOCK_TEXT);
        // Any result but OK means the user left, which the gate turns into the outcome Left.
        if (result != IDOK) {
            WipeText(context.password);
            return false;
        }
        // Ownership of the password passes to the gate, which wipes it after checking.
        password = std::move(context.password);
        return true;
    }
    void showWrongPassword(const std::string& caption) override {
        ShowMessageBox(nullptr, ResourceStringUtf8(832).c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
    }
    bool showThirdFailure(const std::string& caption) override {
        return ShowMessageBox(nullptr, ResourceStringUtf8(831).c_str(), caption.c_str(), MB_OKCANCEL | MB_ICONERROR) ==
               IDOK;
    }
    void openDashboard(const std::string& url) override { OpenWebAddress(url.c_str()); }
};

std::string EnvironmentText(const wchar_t* name) {
    char16_t buffer[4096];
    const DWORD n = GetEnvironmentVariableW(name, reinterpret_cast<wchar_t*>(buffer), 4096);
    // GetEnvironmentVariableW returns 0 for a missing variable and the needed size when the buffer
    // is too small. Both give an empty string, so a value is never cut short: 4095 characters
    // still fit.
    return n > 0 && n < 4096 ? WideToUtf8(buffer, n) : std::string();
}

}  // namespace

SessionLockOutcome RunSessionLockGateWin32(const std::string& launchText, const std::string& lockData,
                                           const SessionLockPrompt& prompt) {
    // The gate is synchronous, so the interface object can live on the stack.
    Win32LockUi ui;
    return RunSessionLockGate(launchText, lockData, prompt, EnvironmentText(L"KVLURL"), ui);
}
