// Win32: the auto-reconnect dialog and its thread.
#define NOMINMAX
#include <windows.h>

#include "shell/AutoReconnectDialogWin32.h"

#include <atomic>
#include <mutex>

#include "../../resources/resource.h"
#include "foundation/util/Log.h"
#include "foundation/util/ZelThread.h"
#include "protocol/session/SessionConnect.h"
#include "protocol/session/SessionServices.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DialogControlsWin32.h"
#include "shell/DialogTexts.h"

namespace {

// The user ended the dialog (Cancel or Close): pauses end, the attempts stop. Manual reset.
HANDLE UserEndedEvent() {
    // Created once, on first use, and kept for the life of the process. Manual reset keeps it
    // signalled for all waiters and later checks until StopAutoReconnectDialog resets it.
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

// The dialog and its message loop live on this thread, while the connecting thread reaches them
// through the members below: `ready` and `dialog` tell whether there is a window to use, and
// `textLock` guards the text both sides touch.
class AutoReconnectDlg : public ZelThread {
public:
    AutoReconnectDlg() { threadName = "AutoReconnect"; }
    // The thread uses this object's members, so it has to end before they are destroyed.
    ~AutoReconnectDlg() override { stop(); }

    void run() override {
        // `this` travels as the creation parameter and reaches DialogProc as the lParam of
        // WM_INITDIALOG.
        HWND created = CreateModelessDialog(IDD_AUTO_RECONNECT, nullptr, DialogProc, reinterpret_cast<LPARAM>(this));
        if (!created) {
            // `ready` stays false on this path, so a caller in waitReady waits its full ten
            // seconds before it gets false.
            LogPrint(LOG_ERROR, "The auto-reconnect dialog could not be made\n");
            return;
        }
        RunDialogLoop(created);
        // Cleared before the window is destroyed, so that a caller who loads the handle from now
        // on finds null and leaves the dialog alone.
        dialog.store(nullptr);
        DestroyWindow(created);
    }

    void stop() override {
        // The quit message is posted again on every round, because a post fails as long as the new
        // thread has no message queue.
        while (!waitFinished(0)) {
            PostThreadMessageW(threadId, WM_QUIT, 0, 0);
            waitFinished(25);
        }
    }

    // True once the dialog exists (waits at most ten seconds for it: a loaded machine under Wine
    // may take more than one to start the thread and make the dialog).
    bool waitReady() {
        // 1000 rounds of 10 ms make the ten seconds.
        for (int i = 0; i < 1000 && !ready.load(); ++i) Sleep(10);
        // `ready` is never taken back, so the handle is checked too: it is null again once the
        // dialog has ended.
        return ready.load() && dialog.load();
    }

    std::atomic<HWND> dialog{nullptr};
    std::atomic<bool> ready{false};
    std::mutex textLock;
    std::string shownText;  // the text of 515 at initialisation (guarded by textLock)

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        try {
            if (message == WM_INITDIALOG) {
                auto* self = reinterpret_cast<AutoReconnectDlg*>(lParam);
                SetApplicationIcon(window);
                SetSystemIcon(window, IDC_RECONNECT_ICON, 32516 /* IDI_INFORMATION */);
                SetWindowTextUtf8(window, WindowTextUtf8(window) + " - " + SessionConnectionText());
                const int32_t reason = LaunchDisconnectReason;
                // Reasons 1 to 4 have texts of their own, so reason 3 shows string 25003; any
                // other value shows the general text 25000.
                SetDialogItemText(window, IDC_RECONNECT_TEXT,
                                  ResourceStringUtf8(reason >= 1 && reason <= 4 ? 25000 + reason : 25000));
                {
                    std::lock_guard<std::mutex> guard(self->textLock);
                    // Kept because showAutoReconnectAttempt overwrites the control: each progress
                    // line is built from this first text, not from the previous line.
                    self->shownText = DialogItemText(window, IDC_RECONNECT_TEXT, 512);
                }
                // The handle is stored before `ready`, so a thread that sees `ready` set also
                // finds the window.
                self->dialog.store(window);
                self->ready.store(true);
                // Shown once its texts are in place.
                BringToForeground(window);
                ShowWindow(window, SW_SHOW);
                return TRUE;
            }
            if (message == WM_COMMAND && (LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == 8)) {
                LogPrint(LOG_INFO, "Reconnection ended by the user\n");
                // Wakes a pause or a final-text wait on the connecting thread at once; the quit
                // message then ends this thread's own loop.
                SetEvent(UserEndedEvent());
                PostQuitMessage(0);
                return TRUE;
            }
        } catch (...) {
            // An exception must not leave a callback that the system calls. It ends the dialog as
            // Cancel does, so nobody keeps waiting for a dialog that is gone.
            SetEvent(UserEndedEvent());
            PostQuitMessage(0);
            return TRUE;
        }
        return FALSE;
    }
};

std::mutex g_lock;  // guards the creation of the one instance
AutoReconnectDlg* g_instance = nullptr;

AutoReconnectDlg* Instance(bool create) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_instance && create) g_instance = new AutoReconnectDlg;
    return g_instance;
}

}  // namespace

void startAutoReconnectDialog() {
    // After a cancel the dialog does not come back until StopAutoReconnectDialog has reset the
    // event.
    if (AutoReconnectCancelled()) return;
    AutoReconnectDlg* self = Instance(true);
    self->start();
    // The first attempt's line needs the dialog.
    if (!self->waitReady()) LogPrint(LOG_ERROR, "The auto-reconnect dialog did not start\n");
}

void showAutoReconnectAttempt(int attempt) {
    AutoReconnectDlg* self = Instance(false);
    HWND window = self ? self->dialog.load() : nullptr;
    if (!window) return;
    std::string address = SessionConnectionAddress();
    if (address.empty()) address = "0.0.0.0";
    std::string shown;
    {
        std::lock_guard<std::mutex> guard(self->textLock);
        // Copied so that the lock is released before the dialog is touched, whose own thread takes
        // the same lock in DialogProc.
        shown = self->shownText;
    }
    SetDialogItemText(
        window, IDC_RECONNECT_TEXT,
        FillText(ResourceStringUtf8(25005), {shown, SessionConnectionText(), address, std::to_string(attempt)}, 1088));
}

bool showAutoReconnectMessage(const std::string& text) {
    // True here means that the user has already ended the dialog, so the hook does not show the
    // text a second time through its fallback.
    if (AutoReconnectCancelled()) return true;
    AutoReconnectDlg* self = Instance(true);
    self->start();
    if (!self->waitReady()) return false;
    HWND window = self->dialog.load();
    ShowWindow(GetDlgItem(window, IDC_RECONNECT_HINT), SW_HIDE);
    SetDialogItemText(window, IDCANCEL, ResourceStringUtf8(604));
    SetWindowTextUtf8(window, ResourceStringUtf8(608));
    SetSystemIcon(window, IDC_RECONNECT_ICON, 32515 /* IDI_WARNING */);
    SetDialogItemText(window, IDC_RECONNECT_TEXT, text.size() > 255 ? text.substr(0, 255) : text);
    AskAboutDialog(window, IDD_AUTO_RECONNECT, IDC_RECONNECT_TEXT);
    // Waits without a limit; DialogProc sets the event on Cancel, on Close and on an exception.
    WaitForSingleObject(UserEndedEvent(), INFINITE);
    self->waitFinished();
    return true;
}

bool AutoReconnectCancelled() { return WaitForSingleObject(UserEndedEvent(), 0) == WAIT_OBJECT_0; }

void StopAutoReconnectDialog() {
    AutoReconnectDlg* self;
    {
        // The instance is only detached under the lock. Deleting it waits for the thread, and
        // g_lock should not be held that long.
        std::lock_guard<std::mutex> guard(g_lock);
        self = g_instance;
        g_instance = nullptr;
    }
    delete self;  // stops the thread first
    // Reset only after the thread has ended, since until then DialogProc could set it again. The
    // next connection then starts uncancelled.
    ResetEvent(UserEndedEvent());
}

void InstallAutoReconnectDialog() {
    // Starts from the current hooks, so those not replaced here stay as they are; the earlier
    // showMessage is saved before it is overwritten.
    SessionConnectHooks hooks = GetSessionConnectHooks();
    hooks.startDialog = startAutoReconnectDialog;
    hooks.showAttempt = showAutoReconnectAttempt;
    const auto fallback = hooks.showMessage;
    // The final text waits for the user's Close; the attempts then give up and the launch fails.
    hooks.showMessage = [fallback](const std::string& text) {
        // The earlier hook is used only when the dialog could not be shown.
        return showAutoReconnectMessage(text) ? false : fallback(text);
    };
    // Waiting on the event instead of sleeping makes the pause end on Cancel: 5 seconds are a wait
    // of at most 5000 ms.
    hooks.sleep = [](int seconds) { WaitForSingleObject(UserEndedEvent(), DWORD(seconds) * 1000); };
    hooks.cancelled = AutoReconnectCancelled;
    SetSessionConnectHooks(hooks);
}
