// Win32: the session-lock password dialog and the gate's boxes.
#define NOMINMAX
#include <windows.h>

#include "shell/SessionLockDialogWin32.h"

#include "../../resources/resource.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Utf8.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DialogTexts.h"
#include "shell/MessageBoxes.h"
#include "shell/MessageBoxesWin32.h"

namespace {

struct LockDialogContext {
    const SessionLockPrompt* prompt;
    std::string password;  // the accepted password (wiped by the gate)
};

std::string DialogItemText(HWND dialog, int id) {
    char16_t text[1024];
    const int n = GetDlgItemTextW(dialog, id, reinterpret_cast<wchar_t*>(text), 1024);
    return n > 0 ? WideToUtf8(text, size_t(n)) : std::string();
}

void SetText(HWND window, const std::string& text) {
    const std::u16string wide = Utf8ToWide(text.c_str(), text.size());
    SetWindowTextW(window, WideStr(wide));
}

INT_PTR CALLBACK LockDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* context = reinterpret_cast<LockDialogContext*>(GetWindowLongPtrW(dialog, DWLP_USER));
    try {
        if (message == WM_INITDIALOG) {
            context = reinterpret_cast<LockDialogContext*>(lParam);
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            const SessionLockPrompt& prompt = *context->prompt;
            HINSTANCE instance = GetModuleHandleW(nullptr);
            SetClassLongPtrW(dialog, GCLP_HICON,
                             reinterpret_cast<LONG_PTR>(LoadIconW(instance, MAKEINTRESOURCEW(IDI_APPLICATION_ICON))));
            SendDlgItemMessageW(
                dialog, IDC_LOCK_ICON, STM_SETICON,
                reinterpret_cast<WPARAM>(LoadIconW(nullptr, MAKEINTRESOURCEW(32516) /* IDI_INFORMATION */)), 0);
            SetText(dialog, prompt.title);
            SetText(GetDlgItem(dialog, IDC_LOCK_TEXT), LockPromptText(DialogItemText(dialog, IDC_LOCK_TEXT), prompt));
            SetText(GetDlgItem(dialog, IDC_LOCK_USER), prompt.loginName);
            SendDlgItemMessageW(dialog, IDC_LOCK_PASSWORD, EM_LIMITTEXT, 259, 0);
            WipeText(context->password);
            return TRUE;
        }
        if (message != WM_COMMAND || !context) return FALSE;
        if (LOWORD(wParam) == IDOK) {
            char16_t wide[260] = {};
            const int n = GetDlgItemTextW(dialog, IDC_LOCK_PASSWORD, reinterpret_cast<wchar_t*>(wide), 260);
            std::string typed = n > 0 ? WideToUtf8(wide, size_t(n)) : std::string();
            SecureZeroMemory(wide, sizeof wide);
            if (typed.size() > 259) typed.resize(259);
            if (!AcceptTypedText(typed)) {
                WipeText(typed);
                char16_t title[512];
                const int t = GetWindowTextW(dialog, reinterpret_cast<wchar_t*>(title), 512);
                const std::string caption = t > 0 ? WideToUtf8(title, size_t(t)) : std::string();
                ShowMessageBox(dialog, ResourceStringUtf8(832).c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
                // An answerer cannot type: its Unlock again leaves the dialog.
                AnswerDialogAgain(dialog, IDD_SESSION_LOCK, IDC_LOCK_TEXT, IDOK, IDCANCEL);
                return TRUE;
            }
            context->password = std::move(typed);
            SetDlgItemTextW(dialog, IDC_LOCK_PASSWORD, L"");
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            SetDlgItemTextW(dialog, IDC_LOCK_PASSWORD, L"");
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
    } catch (...) {
        // Nothing unwinds through the dialog procedure; a failure leaves the dialog.
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

struct Win32LockUi : SessionLockUi {
    bool askPassword(const SessionLockPrompt& prompt, std::string& password) override {
        LockDialogContext context{&prompt, {}};
        const INT_PTR result = RunModalDialog(IDD_SESSION_LOCK, nullptr, LockDialogProc,
                                              reinterpret_cast<LPARAM>(&context), IDC_LOCK_TEXT);
        if (result != IDOK) {
            WipeText(context.password);
            return false;
        }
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
    return n > 0 && n < 4096 ? WideToUtf8(buffer, n) : std::string();
}

}  // namespace

SessionLockOutcome RunSessionLockGateWin32(const std::string& launchText, const std::string& lockData,
                                           const SessionLockPrompt& prompt) {
    Win32LockUi ui;
    return RunSessionLockGate(launchText, lockData, prompt, EnvironmentText(L"KVLURL"), ui);
}
