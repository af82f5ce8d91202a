// Win32: the suspend dialog (413, 34301, 34401), modeless over the main window on the GUI thread.
#define NOMINMAX
#include <windows.h>

#include <string>

#include "../../resources/resource.h"
#include "foundation/util/DiagnosticLog.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/DesktopServices.h"
#include "shell/DialogControlsWin32.h"
#include "shell/DialogTexts.h"
#include "shell/SuspendDialogWin32.h"
#include "shell/ZelDesktop.h"

namespace {

// What one opening of the dialog works with: the values shown and the callback that the Suspend
// button runs. The dialog procedure reads it from g_record, since no pointer is passed through the
// creation parameter.
struct SuspendRecord {
    SuspendDialogInputs inputs;
    std::function<void(const std::string&)> suspend;
};

SuspendRecord g_record;  // replaced at each opening (GUI thread)
HWND g_suspendDialog = nullptr;

// The Suspend button works only while the description has text. Called once after the field is
// filled, then on the dialog's other commands, such as the edit field's change notices.
void EnableSuspend(HWND dialog) {
    EnableWindow(GetDlgItem(dialog, IDC_CLOSE_SUSPEND),
                 GetWindowTextLengthW(GetDlgItem(dialog, IDC_CLOSE_DESCRIPTION)) > 0);
}

// Clears both flags before the window goes, so the program no longer counts a suspend as under
// way. The Suspend button does not come through here and leaves the flags as they are.
void CancelSuspend(HWND dialog) {
    SuspendInProgressFlag.store(false);
    SuspendingFlag.store(false);
    DestroyWindow(dialog);
}

INT_PTR CALLBACK SuspendDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    try {
        switch (message) {
            case WM_INITDIALOG: {
                SessionDialogOpen.store(true);
                const SuspendDialogInputs& in = g_record.inputs;
                SetApplicationIcon(dialog);
                SetSystemIcon(dialog, IDC_CLOSE_ICON, 32515 /* IDI_WARNING */);
                // The text counts the other participants, without this user: 3 participants fill
                // in "2". The condition mirrors the choice of template in OpenSuspendDialog.
                if (!in.presenter && in.participants > 1)
                    SetDialogItemText(
                        dialog, IDC_CLOSE_TEXT,
                        FillText(DialogItemText(dialog, IDC_CLOSE_TEXT), {std::to_string(in.participants - 1)}, 259));
                const std::string& description = in.description.empty() ? in.defaultDescription : in.description;
                SetDialogItemText(dialog, IDC_CLOSE_DESCRIPTION, description);
                // The limit of 45 binds typing only; a longer description set above stays whole.
                // Selecting everything then lets the first key replace it.
                SendDlgItemMessageW(dialog, IDC_CLOSE_DESCRIPTION, EM_LIMITTEXT, 45, 0);
                SendDlgItemMessageW(dialog, IDC_CLOSE_DESCRIPTION, EM_SETSEL, 0, -1);
                EnableSuspend(dialog);
                const std::string caption = WindowTextUtf8(dialog) + " - " + in.hostName + ":" +
                                            std::to_string(in.displayNumber);
                SetWindowTextUtf8(dialog, caption.substr(0, 511));
                AttachDialogKeys(dialog);
                SetFocus(GetDlgItem(dialog, IDC_CLOSE_SUSPEND));
                // FALSE keeps the focus set above; TRUE would let the dialog manager choose the
                // control.
                return FALSE;
            }
            case WM_CLOSE: CancelSuspend(dialog); return TRUE;
            case WM_DESTROY:
                SessionDialogOpen.store(false);
                DetachDialogKeys(dialog);
                if (g_suspendDialog == dialog) g_suspendDialog = nullptr;
                return FALSE;
            case WM_COMMAND:
                switch (LOWORD(wParam)) {
                    case IDCANCEL:
                    case 8: CancelSuspend(dialog); return TRUE;
                    case IDHELP: OpenHelpTopic("session-suspending"); return TRUE;
                    case IDC_CLOSE_SUSPEND: {
                        g_record.inputs.description = DialogItemText(dialog, IDC_CLOSE_DESCRIPTION, 256).substr(0, 255);
                        // DestroyWindow runs WM_DESTROY before it returns, so the callback starts
                        // with SessionDialogOpen false and no dialog open. The description has to
                        // be read beforehand, while the edit field exists.
                        DestroyWindow(dialog);
                        if (g_record.suspend) g_record.suspend(g_record.inputs.description);
                        return TRUE;
                    }
                    default: EnableSuspend(dialog); return FALSE;
                }
            default: return FALSE;
        }
    } catch (...) {
        // No exception may pass through the window procedure into the system code that called it.
        DestroyWindow(dialog);
        return TRUE;
    }
}

}  // namespace

void* SuspendDialogWindow() { return g_suspendDialog; }

void OpenSuspendDialog(const SuspendDialogInputs& inputs, std::function<void(const std::string&)> suspend) {
    // Destroying the earlier dialog does not go through CancelSuspend, so the suspend flags keep
    // their values for the new one.
    if (g_suspendDialog) DestroyWindow(g_suspendDialog);
    // Must be filled before the dialog is created: WM_INITDIALOG arrives during creation and reads
    // it.
    g_record = SuspendRecord{inputs, std::move(suspend)};
    const int32_t id = inputs.presenter || inputs.participants < 2 ? IDD_SUSPEND
                       : inputs.collaborative                      ? IDD_SUSPEND_COLLABORATIVE
                                                                   : IDD_SUSPEND_SHARED;
    HWND main = static_cast<HWND>(GetMainWindow());
    g_suspendDialog = CreateModelessDialog(id, main, SuspendDialogProc, 0);
    if (!g_suspendDialog) return;
    CenterOnMonitor(g_suspendDialog, main);
    ShowWindow(g_suspendDialog, SW_SHOW);
    AskAboutDialog(g_suspendDialog, id, IDC_CLOSE_TEXT);
}

void ShowSuspendDialog(ZelDesktop* desktop, const std::string& description) {
    SuspendDialogInputs inputs;
    inputs.participants = desktop->participants;
    inputs.collaborative = desktop->collaborative;
    inputs.presenter = LaunchJoinedSession.load();
    inputs.hostName = desktop->hostText;
    inputs.displayNumber = desktop->settings.displayNumber;
    inputs.description = description;
    inputs.defaultDescription = desktop->sessionTitle.defaultSuspendDescription();
    // The callback holds the bare pointer, so the desktop must outlive the dialog.
    OpenSuspendDialog(inputs, [desktop](const std::string& typed) { desktop->suspendSession(typed); });
}
