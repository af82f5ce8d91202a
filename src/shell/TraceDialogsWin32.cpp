// Win32: the Trace Manager (118, modeless without owner) and the trace-file question (420,
// modeless over the main window), on the GUI thread. The names are those of
// shell/DesktopServices.h.
#define NOMINMAX
#include <windows.h>

#include "../../resources/resource.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/ServerTrace.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/DesktopServices.h"
#include "shell/DialogControlsWin32.h"
#include "shell/DialogTexts.h"
#include "shell/MessageBoxes.h"
#include "shell/ZelDesktop.h"

namespace {

constexpr UINT kTraceToggleCommand = 634;  // the main window's trace switch (WM_SYSCOMMAND)

// Set once creation has returned and cleared in WM_DESTROY, so non-null means that the window
// exists.
HWND g_traceManager = nullptr;  // GUI thread
HWND g_traceFileQuestion = nullptr;

// The switch command is posted, so the main window handles it only after this dialog is gone:
// DestroyWindow runs WM_DESTROY at once and has already cleared TraceManagerOpen by then.
void StopTraceFromManager(HWND dialog) {
    if (HWND main = static_cast<HWND>(GetMainWindow())) PostMessageW(main, WM_SYSCOMMAND, kTraceToggleCommand, 0);
    DestroyWindow(dialog);
}

// Sends the typed text as a trace mark and appends it to the log field. The log gets it even when
// there is no desktop or dispatcher to send it. Empty text sends nothing, but the input is still
// cleared and focused.
void InsertTraceMark(HWND dialog) {
    const std::string text = TraceMarkText(DialogItemText(dialog, IDC_TRACE_INPUT, 1041));
    if (!text.empty()) {
        ZelDesktop* desktop = getDesktop();
        if (ZelDispatcher* dispatcher = desktop ? desktop->getDispatcher() : nullptr)
            dispatcher->requestTraceMark(0, text);
        const std::string log = DialogItemText(dialog, IDC_TRACE_LOG, 0x7FFFFFFF);
        // A blank line separates the marks; the first one goes in without it.
        SetDialogItemText(dialog, IDC_TRACE_LOG, log.empty() ? text : log + "\r\n\r\n" + text);
    }
    SetDlgItemTextW(dialog, IDC_TRACE_INPUT, L"");
    SetFocus(GetDlgItem(dialog, IDC_TRACE_INPUT));
}

INT_PTR CALLBACK TraceManagerProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    // An exception must not leave a window procedure, since the system's dialog code is its
    // caller. The handler closes the dialog instead.
    try {
        if (message == WM_INITDIALOG) {
            SessionDialogOpen.store(true);
            CenterOnMonitor(dialog, nullptr);
            AttachDialogKeys(dialog);
            // This limits what can be typed or pasted, not text that the program sets itself.
            SendDlgItemMessageW(dialog, IDC_TRACE_INPUT, EM_LIMITTEXT, 1040, 0);
            SendDlgItemMessageW(dialog, IDC_TRACE_LOG, EM_SETREADONLY, TRUE, 0);
            ZelDesktop* desktop = getDesktop();
            const std::string host = desktop ? desktop->hostText : std::string();
            const int32_t display = desktop ? desktop->settings.displayNumber : 0;
            SetWindowTextUtf8(dialog, WindowTextUtf8(dialog) + " - " + host + ":" + std::to_string(display));
            SetSystemIcon(dialog, IDC_TRACE_ICON, 32515 /* IDI_WARNING */);
            if (WindowMode.load() == 0) SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            SetApplicationIcon(dialog);
            SetFocus(GetDlgItem(dialog, IDC_TRACE_INPUT));
            // FALSE because the focus was set above; with TRUE the dialog manager would move it to
            // its own default control.
            return FALSE;
        }
        if (message == WM_DESTROY) {
            DetachDialogKeys(dialog);
            SessionDialogOpen.store(false);
            // If the dialog is destroyed while it is still being created, the global is not set
            // yet. TraceManagerOpen was not set either, so there is nothing to undo.
            if (g_traceManager == dialog) {
                g_traceManager = nullptr;
                TraceManagerOpen = false;
                UpdateClientMenuState();
            }
            return FALSE;
        }
        if (message != WM_COMMAND) return FALSE;
        switch (LOWORD(wParam)) {
            case IDOK: InsertTraceMark(dialog); return TRUE;
            case IDC_TRACE_STOP: StopTraceFromManager(dialog); return TRUE;
            case IDCANCEL:
                // Escape or a button stops tracing; the end of the session only closes the window.
                if (HIWORD(wParam) == 0)
                    StopTraceFromManager(dialog);
                else
                    DestroyWindow(dialog);
                return TRUE;
            case IDHELP: OpenHelpTopic("trace-manager"); return TRUE;
            default: return FALSE;
        }
    } catch (...) {
        DestroyWindow(dialog);
        return TRUE;
    }
}

// Every command closes the question, but only Yes pushes the file-name request first. Without a
// current request writer, Yes just closes it.
INT_PTR CALLBACK TraceFileProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) {
        SessionDialogOpen.store(true);
        AttachDialogKeys(dialog);
        SetSystemIcon(dialog, IDC_TRACE_FILE_ICON, 32515 /* IDI_WARNING */);
        SetApplicationIcon(dialog);
        // TRUE leaves the initial focus to the dialog manager.
        return TRUE;
    }
    if (message == WM_DESTROY) {
        DetachDialogKeys(dialog);
        SessionDialogOpen.store(false);
        if (g_traceFileQuestion == dialog) g_traceFileQuestion = nullptr;
        return FALSE;
    }
    if (message == WM_CLOSE) {
        DestroyWindow(dialog);
        return TRUE;
    }
    if (message != WM_COMMAND) return FALSE;
    if (LOWORD(wParam) == IDYES)
        if (WQPRequestWriter* writer = WQPRequestWriter::current())
            writer->push(new XMorvoProxyGetFileName(writer->majorOpcode(), std::string()));
    DestroyWindow(dialog);
    return TRUE;
}

}  // namespace

// Does nothing when the window is already open. TraceManagerOpen is set only after creation
// succeeded, and WM_DESTROY takes it back, each time followed by a menu update.
void showTraceManagerDialog() {
    if (g_traceManager) return;
    g_traceManager = CreateModelessDialog(IDD_TRACE_MANAGER, nullptr, TraceManagerProc, 0);
    if (!g_traceManager) {
        ShowMessageBox(nullptr, "CreateDialog returned NULL", "Warning!", MB_OK | MB_ICONINFORMATION);
        return;
    }
    TraceManagerOpen = true;
    UpdateClientMenuState();
    ShowWindow(g_traceManager, SW_SHOW);
}

void closeTraceManagerDialog() {
    // Posted as IDCANCEL with 1 in the high word (0x10002), which closes the window without
    // switching the trace. The window stays open until the message loop delivers it.
    if (g_traceManager) PostMessageW(g_traceManager, WM_COMMAND, MAKEWPARAM(IDCANCEL, 1), 0);
}

void destroyTraceManagerDialog() {
    // Closes at once: WM_DESTROY has run and the global is null when this returns. It does not
    // switch the trace either.
    if (g_traceManager) DestroyWindow(g_traceManager);
}

void ShowTraceFileQuestion() {
    // The old question must go before the new one is created. Its WM_DESTROY clears
    // SessionDialogOpen, which would otherwise undo the value set by the new dialog's
    // WM_INITDIALOG.
    if (g_traceFileQuestion) DestroyWindow(g_traceFileQuestion);
    HWND main = static_cast<HWND>(GetMainWindow());
    g_traceFileQuestion = CreateModelessDialog(IDD_TRACE_FILE, main, TraceFileProc, 0);
    if (!g_traceFileQuestion) return;
    CenterOnMonitor(g_traceFileQuestion, main);
    ShowWindow(g_traceFileQuestion, SW_SHOW);
    AskAboutDialog(g_traceFileQuestion, IDD_TRACE_FILE, IDC_TRACE_FILE_TEXT);
}
