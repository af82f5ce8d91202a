// Win32: the session's questions, notices and the inactivity countdown.
#define NOMINMAX
#include <windows.h>

#include "shell/SessionNoticesWin32.h"

#include "../../resources/resource.h"
#include "foundation/util/Utf8.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DesktopSenders.h"
#include "shell/DesktopServices.h"
#include "shell/DialogControlsWin32.h"
#include "shell/DialogTexts.h"
#include "shell/SessionTitle.h"
#include "shell/SuspendDialogWin32.h"
#include "shell/ZelCmdLauncher.h"
#include "shell/ZelDesktop.h"

namespace {

// Identifies the countdown's one-second timer within its dialog; WM_TIMER messages with another id
// are ignored.
constexpr UINT kCountdownTimer = 17;
constexpr UINT kCountdownShow = WM_APP + 17;  // wParam: the seconds left

// Allocated for each question or notice and owned by its dialog: DestroyMessage deletes it, or
// OpenMessageDialog does when no window could be created.
struct SessionMessageRecord {
    // For a question this is the whole request text, sent back unchanged with the answer.
    std::string name;  // the requester, or the join state
    std::string text;
};

// These handles are null while no such dialog is open. Each dialog's WM_DESTROY clears its own
// handle, so callers can test them without IsWindow.
HWND g_messageDialog = nullptr;  // the question or notice (GUI thread)
HWND g_joinNotice = nullptr;     // the viewer's join-state notice
HWND g_countdown = nullptr;

// DestroyWindow delivers WM_DESTROY before it returns, so the handle is null and the record freed
// afterwards. No answer is sent on this path.
void CloseMessageDialog() {
    if (g_messageDialog) DestroyWindow(g_messageDialog);
}

// What 425 and 426 share: the record, its text and icon, the keys, the dialog flag.
SessionMessageRecord* InitMessage(HWND dialog, LPARAM lParam, int32_t icon) {
    auto* record = reinterpret_cast<SessionMessageRecord*>(lParam);
    // From here on the window owns the record, and later messages find it through this slot.
    SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    SetApplicationIcon(dialog);
    SetSystemIcon(dialog, IDC_NOTICE_ICON, icon);
    SetDialogItemText(dialog, IDC_NOTICE_TEXT, record->text);
    AttachDialogKeys(dialog);
    SessionDialogOpen.store(true);
    return record;
}

// Common WM_DESTROY work of both message dialogs. The slot is zeroed after the delete because
// further messages, such as WM_NCDESTROY, still reach the procedure and read it.
void DestroyMessage(HWND dialog) {
    delete reinterpret_cast<SessionMessageRecord*>(GetWindowLongPtrW(dialog, DWLP_USER));
    SetWindowLongPtrW(dialog, DWLP_USER, 0);
    DetachDialogKeys(dialog);
    // Compared first, so that a dialog going away cannot clear the handle of another one.
    if (g_messageDialog == dialog) g_messageDialog = nullptr;
    if (g_joinNotice == dialog) g_joinNotice = nullptr;
    SessionDialogOpen.store(false);
}

// Turns the user's choice into one answer to the requester. Yes confirms; No, Cancel and closing
// the window all decline.
INT_PTR CALLBACK QuestionDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* record = reinterpret_cast<SessionMessageRecord*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG: InitMessage(dialog, lParam, 32514 /* IDI_QUESTION */); return TRUE;
        case WM_DESTROY: DestroyMessage(dialog); return FALSE;
        case WM_CLOSE:
        case WM_COMMAND: {
            const bool yes = message == WM_COMMAND && LOWORD(wParam) == IDYES;
            if (message == WM_COMMAND && LOWORD(wParam) != IDYES && LOWORD(wParam) != IDNO &&
                LOWORD(wParam) != IDCANCEL)
                return FALSE;
            // Must come before DestroyWindow, which frees the record and with it the name.
            if (record) sendProxyJoinConfirm(record->name, yes);
            DestroyWindow(dialog);
            return TRUE;
        }
        default: return FALSE;
    }
}

// Shows the join state to a waiting viewer. Cancelling or closing it gives up the session, whereas
// DestroyWindow called from ShowSessionStateDialog only removes the notice.
INT_PTR CALLBACK NoticeDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* record = reinterpret_cast<SessionMessageRecord*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG: InitMessage(dialog, lParam, 32516 /* IDI_INFORMATION */); return TRUE;
        case WM_DESTROY:
            DestroyMessage(dialog);
            CloseInProgressFlag.store(false);
            return FALSE;
        case WM_CLOSE:
        case WM_COMMAND: {
            if (message == WM_COMMAND && LOWORD(wParam) != IDCANCEL) return FALSE;
            // The viewer's own pending join is withdrawn; then the session ends.
            if (record && record->name.find(":prompt") != std::string::npos) sendProxyJoinConfirm(record->name, false);
            // Frees the record, so the name has to be examined before this. The desktop is asked
            // to abandon the session once the notice is gone.
            DestroyWindow(dialog);
            if (ZelDesktop* desktop = getDesktop()) desktop->abandonSession();
            return TRUE;
        }
        default: return FALSE;
    }
}

// Takes ownership of the record in every case. The returned handle is null when creation failed,
// and the caller's global then correctly says that no dialog is open.
HWND OpenMessageDialog(int32_t id, HWND owner, DLGPROC proc, SessionMessageRecord* record) {
    HWND dialog = CreateModelessDialog(id, owner, proc, reinterpret_cast<LPARAM>(record));
    if (!dialog) {
        delete record;
        return nullptr;
    }
    CenterOnMonitor(dialog, owner);
    ShowWindow(dialog, SW_SHOW);
    AskAboutDialog(dialog, id, IDC_NOTICE_TEXT);
    return dialog;
}

// ---- countdown (427) ---------------------------------------------------------------------------

struct CountdownState {
    CountdownKind kind = CountdownKind::Lock;
    // The full length and the timer ticks counted so far; the difference is the number shown.
    int32_t seconds = 0, ticks = 0;
    std::string host;
    int32_t display = 0;
};
// One shared state is enough because ToggleCountdownDialog allows a single countdown at a time.
// The dialog procedure reads it directly and not through lParam.
CountdownState g_countdownState;

}  // namespace

// No session message sets these yet: a lock (nothing sent at its end) of no length.
InactivityCountdownValues InactivityCountdown;

namespace {

// An unlisted kind yields 0, which ShowCountdownText turns into an empty text.
uint32_t CountdownTextId(CountdownKind kind) {
    switch (kind) {
        case CountdownKind::Lock: return 34415;
        case CountdownKind::Terminate: return 34200;
        case CountdownKind::TerminateSignOut: return 828;
        case CountdownKind::Suspend: return 34201;
    }
    return 0;
}

void ShowCountdownText(HWND dialog, int32_t remaining) {
    const uint32_t id = CountdownTextId(g_countdownState.kind);
    SetDialogItemText(dialog, IDC_NOTICE_TEXT,
                      id ? FillText(ResourceStringUtf8(id), {std::to_string(remaining)}, 259) : std::string());
}

// Counts down on a timer and reports how it ended: expiry, Cancel and closing the window each take
// their own path to the server.
INT_PTR CALLBACK CountdownDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    // A read-only view of the global, so it also sees the ticks incremented through
    // g_countdownState below.
    const CountdownState& state = g_countdownState;
    switch (message) {
        case WM_INITDIALOG:
            SessionDialogOpen.store(true);
            AttachDialogKeys(dialog);
            SetApplicationIcon(dialog);
            ShowCountdownText(dialog, state.seconds);
            SetWindowTextUtf8(dialog,
                              WindowTextUtf8(dialog) + " - " + state.host + ":" + std::to_string(state.display));
            SetSystemIcon(dialog, IDC_COUNTDOWN_ICON, 32515 /* IDI_WARNING */);
            SetTimer(dialog, kCountdownTimer, 1000, nullptr);
            // Raises the dialog above all ordinary windows while leaving its position and size
            // alone.
            SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            return TRUE;
        case WM_TIMER:
            if (wParam != kCountdownTimer) return FALSE;
            // With 3 seconds, the first tick posts 2, the second posts 1 and the third ends the
            // countdown. A length of 0 or 1 ends at the first tick.
            if (g_countdownState.ticks < state.seconds - 1) {
                ++g_countdownState.ticks;
                PostMessageW(dialog, kCountdownShow, WPARAM(state.seconds - state.ticks), 0);
                return TRUE;
            }
            g_countdownState.ticks = 0;
            KillTimer(dialog, kCountdownTimer);
            // The window goes before the request is sent; the state is global, so the kind can
            // still be read afterwards. A Lock countdown sends nothing when it expires.
            DestroyWindow(dialog);
            if (WQPRequestWriter* writer = WQPRequestWriter::current()) {
                if (state.kind == CountdownKind::Terminate || state.kind == CountdownKind::TerminateSignOut)
                    writer->sendInactivityTerminate();
                else if (state.kind == CountdownKind::Suspend)
                    writer->sendInactivitySuspend();
            }
            return TRUE;
        case kCountdownShow: ShowCountdownText(dialog, int32_t(wParam)); return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) != IDCANCEL) return FALSE;
            DestroyWindow(dialog);
            sendInactivityCancelled();
            return TRUE;
        // Sends a different message from Cancel. Returning TRUE keeps the default handling from
        // turning WM_CLOSE into an IDCANCEL command, which would report a second ending.
        case WM_CLOSE:
            if (WQPRequestWriter* writer = WQPRequestWriter::current()) writer->sendInactivityDialogClosed();
            DestroyWindow(dialog);
            return TRUE;
        case WM_DESTROY:
            DetachDialogKeys(dialog);
            // Cancel and close arrive with the timer still running; after expiry it is already
            // stopped and this call merely fails.
            KillTimer(dialog, kCountdownTimer);
            if (g_countdown == dialog) g_countdown = nullptr;
            SessionDialogOpen.store(false);
            return FALSE;
        default: return FALSE;
    }
}

// ---- USB notices and the graphics-card warning -------------------------------------------------

INT_PTR CALLBACK UsbNoticeProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    // These notices carry fixed texts from their templates, so no record is needed and only the
    // icons and keys are set up.
    if (message == WM_INITDIALOG) {
        SetApplicationIcon(dialog);
        SetSystemIcon(dialog, IDC_COUNTDOWN_ICON, 32515 /* IDI_WARNING */);
        AttachDialogKeys(dialog);
        return TRUE;
    }
    if (message == WM_DESTROY) {
        DetachDialogKeys(dialog);
        return FALSE;
    }
    if ((message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) || message == WM_CLOSE) {
        // The owner must be enabled before the dialog goes, since Windows cannot hand activation
        // back to a disabled window and would pick another one.
        if (HWND owner = GetWindow(dialog, GW_OWNER)) EnableWindow(owner, TRUE);
        DestroyWindow(dialog);
        return TRUE;
    }
    return FALSE;
}

// Centres `dialog` over its owner's window rectangle, disables the owner and shows the dialog.
void CenterOverOwnerAndShow(HWND owner, HWND dialog) {
    RECT o, d;
    // Centring adds half the size difference to the owner's corner: an owner from 100 to 900 and a
    // dialog 300 wide give 100 + (800 - 300) / 2 = 350. Without an owner, or if a rectangle cannot
    // be read, the position stays unchanged.
    if (owner && GetWindowRect(owner, &o) && GetWindowRect(dialog, &d))
        SetWindowPos(dialog, nullptr, o.left + ((o.right - o.left) - (d.right - d.left)) / 2,
                     o.top + ((o.bottom - o.top) - (d.bottom - d.top)) / 2, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Makes the modeless notice behave like a modal one; UsbNoticeProc enables the owner again
    // when it closes.
    if (owner) EnableWindow(owner, FALSE);
    ShowWindow(dialog, SW_SHOW);
}

HWND g_graphicsWarning = nullptr;
// Kept from the moment the warning opens, so the "not again" choice is stored for the host it was
// shown for.
std::string g_graphicsHost;

INT_PTR CALLBACK GraphicsWarningProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            SetApplicationIcon(dialog);
            SetSystemIcon(dialog, IDC_COUNTDOWN_ICON, 32515 /* IDI_WARNING */);
            AttachDialogKeys(dialog);
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) != IDOK && LOWORD(wParam) != IDCANCEL) return FALSE;
            // The checkbox counts only together with OK; cancelling or closing the window discards
            // it.
            if (LOWORD(wParam) == IDOK && IsDlgButtonChecked(dialog, IDC_GRAPHICS_NOT_AGAIN) == BST_CHECKED)
                updateSWRHostname(g_graphicsHost);
            DestroyWindow(dialog);
            return TRUE;
        case WM_CLOSE: DestroyWindow(dialog); return TRUE;
        case WM_DESTROY:
            DetachDialogKeys(dialog);
            // The handle is cleared before the focus returns to the main window, so code run by
            // the focus change already sees the warning as closed.
            if (g_graphicsWarning == dialog) g_graphicsWarning = nullptr;
            if (HWND main = static_cast<HWND>(GetMainWindow())) SetFocus(main);
            return FALSE;
        default: return FALSE;
    }
}

// ---- server-reset question (24104) ------------------------------------------------------------

HWND g_serverReset = nullptr;

// Yes restarts the desktop's set-up and then asks the server to reset; any other command, like
// closing the window, only removes the question.
INT_PTR CALLBACK ServerResetProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            SessionDialogOpen.store(true);
            AttachDialogKeys(dialog);
            SetApplicationIcon(dialog);
            // Here lParam carries a string id, not a pointer, so nothing has to be kept or freed.
            SetDialogItemText(dialog, IDC_NOTICE_TEXT, ResourceStringUtf8(uint32_t(lParam)));
            SetSystemIcon(dialog, IDC_NOTICE_ICON, 32514 /* IDI_QUESTION */);
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDYES) {
                // The steps below run on this thread and block its messages, so the wait cursor
                // stays up until they return.
                HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
                if (ZelDesktop* desktop = getDesktop()) {
                    // Windows' active-window tracking as it was before the focus override; the
                    // desktop's settings read again, which applies the override anew.
                    desktop->restoreActiveWindowTracking();
                    // The set-up is repeated only when the launcher still has a connector; the
                    // reset request below does not depend on that.
                    if (ZelCmdLauncher* launcher = desktop->launcher; launcher && launcher->connector) {
                        kvlc::display::RequestDisplayOutputRebuild();
                        desktop->init(launcher->connection, launcher->connector, true);
                    }
                    if (ZelDispatcher* dispatcher = desktop->getDispatcher()) dispatcher->resetServer();
                }
                // SetCursor returns null when no cursor was shown before, in which case the arrow
                // is used.
                SetCursor(previous ? previous : LoadCursorW(nullptr, IDC_ARROW));
            }
            DestroyWindow(dialog);
            return TRUE;
        case WM_CLOSE: DestroyWindow(dialog); return TRUE;
        case WM_DESTROY:
            DetachDialogKeys(dialog);
            SessionDialogOpen.store(false);
            if (g_serverReset == dialog) g_serverReset = nullptr;
            return FALSE;
        default: return FALSE;
    }
}

}  // namespace

// Accepts just the three USB dialogs and ignores any other id, since UsbNoticeProc suits only
// those templates.
void ShowUsbNotice(HWND owner, int32_t id) {
    if (id != IDD_USB_IN_USE && id != IDD_USB_DRIVER_NEEDED && id != IDD_USB_DRIVER_DOCS) return;
    HWND dialog = CreateModelessDialog(id, owner, UsbNoticeProc, 0);
    if (!dialog) return;
    CenterOverOwnerAndShow(owner, dialog);
    AskAboutDialog(dialog, id, IDC_NOTICE_TEXT);
}

// Acts as a switch: a call while the warning is open closes it and does not open another, even for
// a different host.
void ToggleGraphicsWarning(HWND owner, const std::string& host) {
    if (g_graphicsWarning) {
        DestroyWindow(g_graphicsWarning);
        return;
    }
    // Stored before the dialog exists, because the procedure reads it when OK is pressed.
    g_graphicsHost = host;
    g_graphicsWarning = CreateModelessDialog(IDD_GRAPHICS_WARNING, owner, GraphicsWarningProc, 0);
    if (!g_graphicsWarning) return;
    CenterOnMonitor(g_graphicsWarning, owner);
    ShowWindow(g_graphicsWarning, SW_SHOW);
    AskAboutDialog(g_graphicsWarning, IDD_GRAPHICS_WARNING, IDC_NOTICE_TEXT);
}

// A new question replaces the open one, whose requester gets no answer from here.
void ShowSessionMessageDialog(HWND owner, const std::string& name, const std::string& text) {
    CloseMessageDialog();
    g_messageDialog = OpenMessageDialog(IDD_SESSION_QUESTION, owner, QuestionDialogProc,
                                        new SessionMessageRecord{name, text});
}

void ShowSessionStateDialog(const char* peer, const char* state, const char* description) {
    // Null arguments are treated as empty texts, because std::string cannot be built from a null
    // pointer.
    const std::string stateText = state ? state : "";
    const std::string peerText = peer ? peer : "";
    const std::string descriptionText = description ? description : "";
    // A denied join leaves the name empty, so cancelling that notice finds no ":prompt" in it and
    // sends no withdrawal.
    auto* record = new SessionMessageRecord{stateText == "denied" ? std::string() : stateText, std::string()};
    if (g_joinNotice) {
        // Removes the old notice without ending the session, since that happens only on its Cancel
        // or close. "allowed" needs no successor; any other state opens a new notice with text
        // 384, naming the peer.
        DestroyWindow(g_joinNotice);
        if (stateText == "allowed") {
            delete record;
            return;
        }
        record->text = FillText(ResourceStringUtf8(384), {peerText, descriptionText}, 1023);
    } else {
        // With no notice open yet, "suspended" picks text 383 and every other state text 388; the
        // peer is not named in either.
        record->text = FillText(ResourceStringUtf8(stateText == "suspended" ? 383 : 388), {descriptionText}, 1023);
    }
    g_joinNotice = OpenMessageDialog(IDD_SESSION_NOTICE, nullptr, NoticeDialogProc, record);
}

// Works as a switch like the graphics warning: a second call closes the running countdown, sends
// nothing and ignores its new values.
void ToggleCountdownDialog(HWND owner, CountdownKind kind, int32_t seconds, const std::string& host, int32_t display) {
    if (g_countdown) {
        DestroyWindow(g_countdown);
        return;
    }
    // Must be set before the dialog is created, because WM_INITDIALOG reads the length, host and
    // display during that call. The ticks start at 0 again.
    g_countdownState = CountdownState{kind, seconds, 0, host, display};
    g_countdown = CreateModelessDialog(IDD_INACTIVITY_COUNTDOWN, owner, CountdownDialogProc, 0);
    if (!g_countdown) return;
    CenterOnMonitor(g_countdown, owner);
    ShowWindow(g_countdown, SW_SHOW);
}

// ---- the main window's calls -------------------------------------------------------------------

void requestServerReset(int32_t stringId) {
    // An earlier question is replaced, not toggled, so the newest text is the one shown.
    if (g_serverReset) DestroyWindow(g_serverReset);
    HWND main = static_cast<HWND>(GetMainWindow());
    g_serverReset = CreateModelessDialog(IDD_SERVER_RESET, main, ServerResetProc, LPARAM(stringId));
    if (!g_serverReset) return;
    CenterOnMonitor(g_serverReset, main);
    ShowWindow(g_serverReset, SW_SHOW);
    AskAboutDialog(g_serverReset, IDD_SERVER_RESET, IDC_NOTICE_TEXT);
}

// The request goes unchanged into the dialog's record and returns to the server with the answer;
// only the name appears in the text.
void ShowShadowRequest(void* owner, const std::string& request, const std::string& name) {
    // A request beginning with "-" only closes an open question (or shows one when none is open).
    if (!request.empty() && request[0] == '-' && g_messageDialog) {
        CloseMessageDialog();
        return;
    }
    ShowSessionMessageDialog(static_cast<HWND>(owner), request, FillText(ResourceStringUtf8(386), {name}, 1023));
}

// The request "closed" withdraws the open question. Any other one replaces it and is kept whole
// for the answer.
void ShowJoinRequest(void* owner, const std::string& request, const std::string& name) {
    if (request == "closed") {
        CloseMessageDialog();
        return;
    }
    // The user is the part before the first colon: "ann:prompt" gives "ann". Without a colon the
    // whole request is taken.
    const std::string user = request.substr(0, request.find(':'));
    ShowSessionMessageDialog(static_cast<HWND>(owner), request, FillText(ResourceStringUtf8(387), {user, name}, 1023));
}

// Covers the suspend dialog and the open question; null handles and hidden windows are skipped.
void RecentreSessionDialogs() {
    HWND main = static_cast<HWND>(GetMainWindow());
    for (HWND dialog : {static_cast<HWND>(SuspendDialogWindow()), g_messageDialog})
        if (dialog && IsWindowVisible(dialog)) CenterOnMonitor(dialog, main);
}

// Without a desktop the host is empty, and the warning still opens or closes.
void ToggleGraphicsCardWarning(void* owner) {
    ZelDesktop* desktop = getDesktop();
    ToggleGraphicsWarning(static_cast<HWND>(owner), desktop ? desktop->getHostText() : std::string());
}

// Takes kind and length from the shared InactivityCountdown at the moment of the call; later
// changes to it do not affect a running countdown.
void ToggleInactivityCountdown(void* owner) {
    ZelDesktop* desktop = getDesktop();
    ToggleCountdownDialog(static_cast<HWND>(owner), InactivityCountdown.kind, InactivityCountdown.seconds,
                          desktop ? desktop->getHostText() : std::string(),
                          desktop ? desktop->settings.displayNumber : 0);
}

void ShowUsbDriverNotice(void* owner, int32_t id) { ShowUsbNotice(static_cast<HWND>(owner), id); }
