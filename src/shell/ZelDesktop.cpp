// Win32: the desktop object of a connection.
#define NOMINMAX
#include <windows.h>

#include "shell/ZelDesktop.h"

#include <cstring>
#include <exception>

#include "../../resources/resource.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "foundation/util/ZelException.h"
#include "protocol/WQPClientRequest.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/SessionConnect.h"
#include "protocol/session/WQPProxyRequestNotifier.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/AppResources.h"
#include "shell/ClientCounters.h"
#include "shell/DesktopSenders.h"
#include "shell/DesktopKeepAlive.h"
#include "shell/DesktopServices.h"
#include "shell/KeyboardHook.h"
#include "shell/KeyboardLayout.h"
#include "shell/PrintFilesDlg.h"
#include "shell/LaunchCommandLine.h"
#include "shell/LaunchState.h"
#include "shell/MessageBoxes.h"
#include "shell/MessageBoxesWin32.h"
#include "shell/PerformancePanelWin32.h"
#include "shell/WindowGeometry.h"
#include "shell/XdmcpChooser.h"
#include "shell/ZelCmdLauncher.h"

namespace {

// Keeps one connected desktop alive from its set-up to its end. The first desktop built claims
// this process-wide pointer, the log sink and the input state; timers, title updates and log lines
// find it through the pointer. init spreads the settings over launch state, input and dispatcher,
// then run sets the timers and gives control to the dispatcher until the session ends. A close
// starts in closeDesktop, which gathers the inputs for DecideClose; that calls back into
// DesktopCloseActions to show dialogs and to suspend or end the session. Ending goes through the
// launcher when there is one, because it owns the connection objects.
ZelDesktop* g_desktop = nullptr;

constexpr UINT kHousekeepingMs = 5000;
const wchar_t kNativeXWindowClass[] = L"Orvane Native X Window";

// Timer procedures: nothing may unwind through the system's callback.
VOID CALLBACK HousekeepingTimerProc(HWND, UINT, UINT_PTR, DWORD) {
    try {
        // The timers have no window and carry no pointer, so a tick looks the desktop up again and
        // does nothing when there is none.
        if (ZelDesktop* desktop = getDesktop()) desktop->housekeepingTick();
    } catch (LibraryException* e) {
        LogPrint(LOG_ERROR, "Housekeeping: %s", LibraryExceptionLogText(e).c_str());
        // This exception type is thrown by pointer, so the handler that ends it must delete it,
        // after its text has been taken.
        delete e;
    } catch (const std::exception& e) {
        LogPrint(LOG_ERROR, "Housekeeping: %s\n", e.what());
    } catch (...) {
        LogPrint(LOG_ERROR, "Housekeeping: unknown failure\n");
    }
}

// A good tick returns from inside the try, and the lines after the handlers are the failure path
// they share. Unlike housekeeping, one failure kills the timer, so a broken UDP path gives one log
// line and not one every period.
VOID CALLBACK KeepAliveTimerProc(HWND, UINT, UINT_PTR timer, DWORD) {
    std::string failure;
    try {
        if (ZelDesktop* desktop = getDesktop()) desktop->keepAliveTick();
        return;
    } catch (LibraryException* e) {
        failure = LibraryExceptionLogText(e);
        delete e;
    } catch (const std::exception& e) {
        failure = std::string(e.what()) + "\n";
    } catch (...) {
        failure = "unknown failure\n";
    }
    KillTimer(nullptr, timer);
    LogPrint(LOG_ERROR, "UDP keep-alive stopped: %s", failure.c_str());
}

// Serves as filter and result in one: process and className choose the windows, while count and
// first are filled in by CountWindows. CancelModalFrame reads only the filter half.
struct WindowCount {
    DWORD process;
    const wchar_t* className;  // null: every class
    int count;
    HWND first;
};

// EnumWindows passes windows of other processes too, so the process is compared first. The class
// name must match in case as well, and a window whose class name cannot be read does not match.
bool OfProcessAndClass(HWND window, const WindowCount& filter) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != filter.process) return false;
    if (!filter.className) return true;
    wchar_t name[128];
    return GetClassNameW(window, name, 128) > 0 && lstrcmpW(name, filter.className) == 0;
}

// Goes on to the end of the enumeration to get the full count; first keeps the earliest match
// because it is written only while the count is still zero.
BOOL CALLBACK CountWindows(HWND window, LPARAM context) {
    WindowCount* filter = reinterpret_cast<WindowCount*>(context);
    if (OfProcessAndClass(window, *filter)) {
        if (!filter->count) filter->first = window;
        ++filter->count;
    }
    return TRUE;
}

// The cancel is sent, not posted, so one window has handled it before the next is looked at.
BOOL CALLBACK CancelModalFrame(HWND window, LPARAM context) {
    const WindowCount* filter = reinterpret_cast<const WindowCount*>(context);
    if (OfProcessAndClass(window, *filter) && (GetWindowLongW(window, GWL_STYLE) & DS_MODALFRAME))
        SendMessageW(window, WM_COMMAND, 0x10002, 0);  // accelerator flag, IDCANCEL
    return TRUE;
}

// Cancels every modal-frame window of this process (only the native X windows with `nativeOnly`).
void closeModalFrameWindows(bool nativeOnly) {
    WindowCount filter{GetCurrentProcessId(), nativeOnly ? kNativeXWindowClass : nullptr, 0, nullptr};
    EnumWindows(CancelModalFrame, reinterpret_cast<LPARAM>(&filter));
}

WQPRequestWriter* Writer() { return WQPRequestWriter::current(); }

// --- close and terminate dialogs --------------------------------------------------------------

std::atomic<bool> g_closeDialogOpen{false};
HWND g_closeDialog = nullptr;  // the open close dialog (GUI thread)

// Lives on the stack of the method that runs the modal dialog, so the dialog procedure may use its
// address only while that dialog is open.
struct CloseDialogRecord {
    ZelDesktop* desktop;
    bool joined;
    int32_t participants;
    std::string description;  // out: the typed description on Suspend
};

// Replaces the first occurrence only; a text without it comes back unchanged, so a resource that
// lacks the placeholder is still shown.
std::u16string Replace(std::u16string text, const std::u16string& what, const std::u16string& with) {
    const size_t at = text.find(what);
    if (at != std::u16string::npos) text.replace(at, what.size(), with);
    return text;
}

// Takes up to 511 characters, as the last place holds the terminator; longer text is cut. An empty
// title and a failed call both give an empty string.
std::u16string WindowTextW(HWND window) {
    char16_t buffer[512];
    const int n = GetWindowTextW(window, reinterpret_cast<wchar_t*>(buffer), 512);
    return n > 0 ? std::u16string(buffer, size_t(n)) : std::u16string();
}

// The parts both kinds of dialog share at WM_INITDIALOG.
void InitBrandedDialog(HWND dialog, const CloseDialogRecord* record) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // This sets the icon of the window class, so it is not limited to this one dialog.
    SetClassLongPtrW(dialog, GCLP_HICON,
                     reinterpret_cast<LONG_PTR>(LoadIconW(instance, MAKEINTRESOURCEW(IDI_APPLICATION_ICON))));
    SendDlgItemMessageW(dialog, IDC_CLOSE_ICON, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_WARNING)),
                        0);
    const ZelDesktop* desktop = record->desktop;
    // With the dialog title "Close", host "alpha" and display 7 the title becomes "Close -
    // alpha:7".
    const std::string suffix = " - " + (desktop ? desktop->hostText : std::string()) + ":" +
                               std::to_string(desktop ? desktop->settings.displayNumber : 0);
    std::u16string title = WindowTextW(dialog) + Utf8ToWide(suffix);
    SetWindowTextW(dialog, WideStr(title));
    // The text names the other participants, so 3 in the session are shown as 2. Someone who
    // joined the session, or is alone in it, gets the text as the resource has it.
    if (record->participants > 1 && !record->joined) {
        HWND text = GetDlgItem(dialog, IDC_CLOSE_TEXT);
        const std::u16string filled = Replace(WindowTextW(text), u"%d",
                                              Utf8ToWide(std::to_string(record->participants - 1)));
        SetWindowTextW(text, reinterpret_cast<const wchar_t*>(filled.c_str()));
    }
}

// Runs from WM_DESTROY and again after the modal call, because a dialog that could not be created
// gets no WM_DESTROY. A g_closeDialogOpen left set would have every later close answered as
// cancelled. A suspend sets its own flag again in suspendSession.
void ClearCloseFlags() {
    g_closeDialogOpen.store(false);
    CloseDesktopDialogOpen.store(false);
    CloseInProgressFlag.store(false);
    SuspendInProgressFlag.store(false);
}

// Ends with the id of the pressed button as the dialog's result, which runCloseDialog passes on.
// The record's address arrives with WM_INITDIALOG and is kept in the dialog's user data; messages
// that come earlier find null there.
INT_PTR CALLBACK CloseDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* record = reinterpret_cast<CloseDialogRecord*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG: {
            record = reinterpret_cast<CloseDialogRecord*>(lParam);
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            g_closeDialog = dialog;
            InitBrandedDialog(dialog, record);
            // Suspend is the default button unless the setting is 0; a missing setting counts as
            // 1. For a joined session the default must be the other button, since Suspend is
            // hidden below.
            const bool terminateDefault = SettingsGetInt("SuspendDefaultOnExit", 1) == 0 || record->joined;
            const int defaultId = terminateDefault ? IDOK : IDC_CLOSE_SUSPEND;
            const int otherId = terminateDefault ? IDC_CLOSE_SUSPEND : IDOK;
            SendMessageW(dialog, DM_SETDEFID, defaultId, 0);
            // The other button loses the default style first, so the two are not both drawn as
            // default.
            SendDlgItemMessageW(dialog, otherId, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
            SendDlgItemMessageW(dialog, defaultId, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
            if (record->joined) {
                // Hiding alone is not enough: a hidden button that is still enabled can be pressed
                // through its keyboard mnemonic.
                EnableWindow(GetDlgItem(dialog, IDC_CLOSE_SUSPEND), FALSE);
                ShowWindow(GetDlgItem(dialog, IDC_CLOSE_SUSPEND), SW_HIDE);
            }
            SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            // The connector's description comes first; the default from the session title is used
            // only when that is empty.
            std::string description = record->desktop && record->desktop->connector
                                          ? record->desktop->connector->suspendDescription
                                          : std::string();
            if (description.empty() && record->desktop)
                description = record->desktop->sessionTitle.defaultSuspendDescription();
            HWND field = GetDlgItem(dialog, IDC_CLOSE_DESCRIPTION);
            SendMessageW(field, EM_LIMITTEXT, 45, 0);
            std::u16string wide = Utf8ToWide(description);
            // EM_LIMITTEXT restricts what the user enters, not what SetWindowTextW puts in, so the
            // preset text is cut to the same 45 units by hand.
            if (wide.size() > 45) wide.resize(45);
            SetWindowTextW(field, WideStr(wide));
            SendMessageW(field, EM_SETSEL, 0, -1);
            EnableWindow(GetDlgItem(dialog, IDOK), !wide.empty());
            SetFocus(GetDlgItem(dialog, defaultId));
            return FALSE;  // the focus is set
        }
        case WM_COMMAND:
            // The description field reports its changes through WM_COMMAND too, with other
            // notification codes; they stop here.
            if (HIWORD(wParam) != BN_CLICKED) break;
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                EndDialog(dialog, LOWORD(wParam));
                return TRUE;
            }
            if (LOWORD(wParam) == IDC_CLOSE_SUSPEND) {
                char16_t text[256];
                // The field holds at most 45 UTF-16 units, which give at most 135 bytes of UTF-8
                // (3 for each unit), so the cap of 255 below leaves such input whole.
                const int n = GetDlgItemTextW(dialog, IDC_CLOSE_DESCRIPTION, reinterpret_cast<wchar_t*>(text), 256);
                std::string utf8 = WideToUtf8(text, n > 0 ? size_t(n) : 0);
                if (utf8.size() > 255) utf8.resize(255);
                if (record) record->description = utf8;
                EndDialog(dialog, IDC_CLOSE_SUSPEND);
                return TRUE;
            }
            break;
        case WM_DESTROY:
            if (g_closeDialog == dialog) g_closeDialog = nullptr;
            ClearCloseFlags();
            break;
        default: break;
    }
    return FALSE;
}

// While the terminate dialog is open, its thread's keyboard messages go through the dialog's
// keyboard handling, whatever loop takes them.
HWND g_terminateDialog = nullptr;
HHOOK g_terminateKeysHook = nullptr;

LRESULT CALLBACK TerminateKeysHook(int code, WPARAM wParam, LPARAM lParam) {
    // A message that was only peeked at stays in the queue and comes by again, so acting without
    // PM_REMOVE would handle one key press twice.
    if (code >= 0 && wParam == PM_REMOVE) {
        MSG* msg = reinterpret_cast<MSG*>(lParam);
        if (msg->message >= WM_KEYFIRST && msg->message <= WM_KEYLAST && g_terminateDialog &&
            IsDialogMessageW(g_terminateDialog, msg)) {
            // The dialog has used the key. Turning the message into WM_NULL keeps the loop that
            // fetched it from dispatching it a second time.
            msg->message = WM_NULL;
            msg->wParam = 0;
            msg->lParam = 0;
        }
    }
    return CallNextHookEx(g_terminateKeysHook, code, wParam, lParam);
}

// Can be called with no hook set, as the set-up, command and destroy paths do. Clearing the dialog
// handle as well keeps a later hook call from using a dialog that is gone.
void RemoveTerminateKeysHook() {
    if (g_terminateKeysHook) UnhookWindowsHookEx(g_terminateKeysHook);
    g_terminateKeysHook = nullptr;
    g_terminateDialog = nullptr;
}

INT_PTR CALLBACK TerminateDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            InitBrandedDialog(dialog, reinterpret_cast<CloseDialogRecord*>(lParam));
            // With the focus on Cancel, an Enter pressed as soon as the dialog appears answers
            // Cancel.
            SetFocus(GetDlgItem(dialog, IDCANCEL));
            // There is one global hook handle, so an earlier hook must be removed before the
            // handle is overwritten, or it could no longer be unhooked.
            RemoveTerminateKeysHook();
            g_terminateDialog = dialog;
            g_terminateKeysHook = SetWindowsHookExW(WH_GETMESSAGE, TerminateKeysHook, nullptr, GetCurrentThreadId());
            return FALSE;
        case WM_COMMAND:
            RemoveTerminateKeysHook();
            if (HIWORD(wParam) == BN_CLICKED &&
                (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == IDC_CLOSE_SUSPEND)) {
                EndDialog(dialog, LOWORD(wParam));
                return TRUE;
            }
            break;
        case WM_DESTROY:
            RemoveTerminateKeysHook();
            ClearCloseFlags();
            break;
        default: break;
    }
    return FALSE;
}

// The owner of a close dialog: the main window when it is visible (restored when iconic).
HWND DialogOwner(bool singleWindowOnly) {
    // Null gives a dialog without an owner. With singleWindowOnly the main window is used only in
    // window mode 0. A minimised window still counts as visible, so it passes the test and is
    // restored before the dialog opens over it.
    HWND main = static_cast<HWND>(GetMainWindow());
    if (!main || !IsWindowVisible(main) || (singleWindowOnly && WindowMode.load() != 0)) return nullptr;
    if (IsIconic(main)) ShowWindow(main, SW_RESTORE);
    return main;
}

// Carries out what DecideClose chooses. It lives for one closeDesktop call and keeps its own copy
// of the inputs, so flags that change while a dialog is open do not alter the decision.
class DesktopCloseActions : public CloseActions {
public:
    DesktopCloseActions(ZelDesktop* desktop, const CloseInputs& in) : desktop_(desktop), in_(in) {}

    void publishVirtualDesktops() override { PublishVirtualDesktopWindowList(); }
    void setCloseInProgress(bool on) override {
        // Switching off clears only the in-progress flag: the close request itself stays set after
        // the dialogs have gone.
        if (on) CloseRequestedFlag.store(true);
        CloseInProgressFlag.store(on);
    }
    void bringMainWindowToFront() override {
        if (HWND main = static_cast<HWND>(GetMainWindow())) SetForegroundWindow(main);
    }
    int32_t confirm(uint32_t textId) override {
        const std::string text = StringText(textId);
        return ShowMessageBox(GetMainWindow(), text.c_str(), StringText(TEXT_APPLICATION_TITLE).c_str(),
                              MB_OKCANCEL | MB_ICONINFORMATION | MB_TOPMOST);
    }
    int32_t runCloseDialog(int32_t dialogId, std::string* description) override {
        // A second close while a close dialog is open is answered at once.
        if (g_closeDialogOpen.exchange(true)) return CLOSE_CANCELLED;
        CloseDesktopDialogOpen.store(true);
        CloseDialogRecord record{desktop_, in_.joined, in_.participants, std::string()};
        const INT_PTR result = RunModalDialog(dialogId, DialogOwner(true), CloseDialogProc,
                                              reinterpret_cast<LPARAM>(&record));
        ClearCloseFlags();
        // The caller's description is written only on Suspend; with the other answers it keeps its
        // value.
        if (result == IDC_CLOSE_SUSPEND) *description = record.description;
        // A negative result, from a dialog that did not run, counts as a cancel, so the session is
        // not ended without an answer.
        return result < 0 ? CLOSE_CANCELLED : int32_t(result);
    }
    int32_t runTerminateDialog(int32_t dialogId) override {
        // The same flag guards the close dialog, so at most one of the two kinds is open. The
        // exchange tests and sets in one step, which leaves no gap for a second close on another
        // thread.
        if (g_closeDialogOpen.exchange(true)) return CLOSE_CANCELLED;
        CloseDesktopDialogOpen.store(true);
        CloseDialogRecord record{desktop_, in_.joined, in_.participants, std::string()};
        const INT_PTR result = RunModalDialog(dialogId, DialogOwner(false), TerminateDialogProc,
                                              reinterpret_cast<LPARAM>(&record));
        ClearCloseFlags();
        return result < 0 ? CLOSE_CANCELLED : int32_t(result);
    }
    void closeCancelled() override {
        if (HWND chooser = static_cast<HWND>(XdmcpChooserWindow.load()))
            if (IsWindow(chooser)) SetForegroundWindow(chooser);
        // The rest concerns native windows only: window mode 1 with the warning for X client
        // closes switched off.
        if (in_.warnOnXClientClose || in_.windowMode != 1) return;
        WindowCount native{GetCurrentProcessId(), kNativeXWindowClass, 0, nullptr};
        EnumWindows(CountWindows, reinterpret_cast<LPARAM>(&native));
        if (!native.count) return;
        // The delay grows with the number of native windows at 10 ms each, so 12 windows give 120
        // ms.
        if (HWND main = static_cast<HWND>(GetMainWindow())) SetTimer(main, 4, UINT(10 * native.count), nullptr);
        PostMessageW(native.first, 8065, 0, 0);
    }
    void setSuspendInProgress() override { SuspendInProgressFlag.store(true); }
    void suspendNow(const std::string& description) override { desktop_->suspendSession(description); }
    void showSuspendDialog(const std::string& description) override { desktop_->showSuspendDialog(description); }
    void stopErrorReports() override { ErrorReportingEnabled.store(false); }
    void terminateNow() override { desktop_->endSession(); }
    void sendLastWindowCloseCancelled() override {
        if (WQPRequestWriter* writer = Writer())
            writer->push(new XMorvoReq(writer->majorOpcode(), kMorvoReqLastWindowClosed, 0));
    }
    void setBusyOrClosing() override { desktop_->busyOrClosing = true; }
    std::string connectorDescription() override {
        return desktop_->connector ? desktop_->connector->suspendDescription : std::string();
    }
    std::string defaultSuspendDescription() override { return desktop_->sessionTitle.defaultSuspendDescription(); }

private:
    ZelDesktop* desktop_;
    CloseInputs in_;
};

}  // namespace

ZelDesktop* getDesktop() { return g_desktop; }

// The command carries notification code 0, which is BN_CLICKED, so CloseDialogProc treats it as a
// press of Cancel. The terminate dialog is not reached, because only CloseDialogProc sets
// g_closeDialog.
void CancelCloseDesktopDialog() {
    if (g_closeDialog) SendMessageW(g_closeDialog, WM_COMMAND, IDCANCEL, 0);
}

// The panel settings are posted even without a desktop. The connector's description goes into the
// title fields and the result is stored back, so the title and a later suspend use the same text.
void updateWindowTitle() {
    PostPanelSettings();
    ZelDesktop* desktop = g_desktop;
    if (!desktop) return;
    const std::string description = desktop->sessionTitle.applySettings(
        desktop->connector ? desktop->connector->suspendDescription : std::string());
    if (desktop->connector) desktop->connector->suspendDescription = description;
}

// Returns true only when a batch was taken and handed to the dispatcher. A missing desktop,
// dispatcher, notifier or queue, a stop request and an empty queue all give false, so the caller
// can use the result to tell whether work was done.
bool popNotifierBatch() {
    ZelDispatcher* dispatcher = g_desktop ? g_desktop->dispatcher : nullptr;
    WQPProxyRequestNotifier* notifier = dispatcher ? dispatcher->notifier : nullptr;
    if (!notifier || !notifier->notifierQueue) return false;
    notifier->lock();
    const bool stopping = notifier->stopFlag != 0;
    notifier->unlock();
    if (stopping) return false;
    WQPReadQueue& queue = *notifier->notifierQueue;
    if (queue.empty()) {
        // Gives up the processor for a moment, so a caller that keeps asking does not spin on an
        // empty queue.
        Sleep(1);
        return false;
    }
    // A closed queue gives none.
    Morvobatch* batch = queue.pop();
    if (batch) dispatcher->notifyNextRequestAvailable(batch, queue.empty());
    return batch != nullptr;
}

// The lock is held over both calls, so no other holder of it can get in between the lock-key state
// and the key press it belongs to.
void forwardKeyPress(int32_t virtualKey, uint64_t keyData) {
    ZelInputState* input = ZelInputState::current();
    if (!input) return;
    std::lock_guard<std::recursive_mutex> guard(input->lock);
    ZelDesktop* desktop = g_desktop;
    if (SharingMode.load() == 4 && desktop && desktop->sessionName.empty()) input->sendLockKeyState();
    input->keyPress(virtualKey, keyData);
}

void desktopLogSink(const char* text, int64_t length) {
    if (ZelDesktop* desktop = g_desktop) desktop->clientLog(text, length > 0 ? size_t(length) : 0);
}

void InstallDesktopConnectHooks() {
    // Starts from the hooks already set, so those not replaced below keep their values.
    SessionConnectHooks hooks = GetSessionConnectHooks();
    hooks.sleep = [](int seconds) { Sleep(DWORD(seconds) * 1000); };
    hooks.showAttempt = [](int attempt) { LogPrint(LOG_INFO, "Reconnecting: attempt %d\n", attempt); };
    // The final text is shown; without the auto-reconnect dialog the launch then ends with failure.
    hooks.showMessage = [](const std::string& text) {
        messageBoxUtf8(text.c_str(), MB_OK | MB_ICONINFORMATION);
        return false;
    };
    hooks.fatal = [](LibraryException* e) { throw e; };
    SetSessionConnectHooks(hooks);
}

// The answer is worked out once and kept for the process. The name has to be opened before it is
// created, since afterwards the open would find this process's own semaphore. As later clients
// hold a handle too, the name lasts while one of them still runs.
bool IsFirstClientInstance() {
    static const bool first = [] {
        HANDLE other = OpenSemaphoreW(READ_CONTROL, FALSE, L"KVLInstanceRunning");
        if (other) CloseHandle(other);
        // Held for the life of the process: later client processes find it.
        CreateSemaphoreW(nullptr, 1, 1, L"KVLInstanceRunning");
        return other == nullptr;
    }();
    return first;
}

ZelDesktop::ZelDesktop(void* instance, ZelCmdLauncher* launcher, MorvConnectParamsData* record,
                       MorvConnector* connector)
    : instance(instance), launcher(launcher), connector(connector) {
    // With no current writer, clientLog leaves early lines in its buffer and does not send them
    // through the writer of an earlier connection.
    WQPRequestWriter::setCurrent(nullptr);
    // A desktop built while another holds the place works without it: it gets neither the log sink
    // nor the input state, and the ticks ignore it.
    if (!g_desktop) {
        g_desktop = this;
        ZelInputState::setCurrent(&input);
    }
    // The desktop's session log, which the connection's own lines reach too; lines also go on to
    // the log before it (standard error).
    if (g_desktop == this) previousSink_ = LogSink.exchange(desktopLogSink);
    try {
        dispatcher = new ZelDispatcher(this, record->connInfo(), connector);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the process-wide places are given
        // back here. Otherwise g_desktop and the sink would lead to an object that no longer
        // exists.
        if (g_desktop == this) {
            LogSink.store(previousSink_);
            logBuffer.clear();
            g_desktop = nullptr;
            ZelInputState::setCurrent(nullptr);
        }
        throw;
    }
    LARGE_INTEGER frequency;
    if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) {
        // A counter of 10,000,000 ticks per second gives 10,000 ticks per millisecond and 10 per
        // microsecond.
        ticksPerMs = double(frequency.QuadPart) / 1000.0;
        ticksPerUs = double(frequency.QuadPart) / 1000000.0;
    }
    if (g_desktop == this) {
        const std::string& join = LaunchingInfo().join;
        const size_t colon = join.rfind(':');
        // Keeps what follows the last colon, so "alpha:7:abc" gives "abc"; a text without a colon
        // is taken whole. For a session that was not joined the id is empty.
        DesktopJoinId = !LaunchJoinedSession.load()  ? std::string()
                        : colon == std::string::npos ? join
                                                     : join.substr(colon + 1);
    }
    KeyboardHookDesktopExists.store(true);
    printFiles = new PrintFilesDlg(this, instance);
}

ZelDesktop::~ZelDesktop() {
    // Timers go first, because their ticks reach this object through g_desktop, which is cleared
    // only near the end.
    killTimers();
    restoreActiveWindowTracking();
    // The earlier sink is back before the dispatcher is deleted, so lines logged while it shuts
    // down no longer enter this object's buffer.
    if (g_desktop == this) {
        // Lines kept for a session that never connected are dropped, not sent.
        LogSink.store(previousSink_);
        logBuffer.clear();
    }
    delete printFiles;
    printFiles = nullptr;
    // The counters were registered for this dispatcher and must stop while it still exists.
    if (dispatcher) stopClientCounters(dispatcher);
    delete dispatcher;
    dispatcher = nullptr;
    for (const std::string& file : temporaryFiles) Utf8DeleteFile(file.c_str());
    if (g_desktop == this) {
        ClosePerformancePanel();
        g_desktop = nullptr;
        ZelInputState::setCurrent(nullptr);
        KeyboardHookDesktopExists.store(false);
        // A new desktop announces its keyboard again.
        ForgetKeyboardLayout();
    }
    WQPRequestWriter::setCurrent(nullptr);
}

// Can run more than once. A null record means a refresh of the settings alone, and reinitialise
// marks a repeat on a session that is already set up. A null connector keeps the present one.
void ZelDesktop::init(MorvConnectParamsData* record, MorvConnector* connector, bool reinitialise) {
    if (connector) this->connector = connector;
    settings = ReadDesktopSettings();
    // An empty setting leaves the connector's description alone and does not wipe it.
    if (this->connector && !settings.suspendDescription.empty())
        this->connector->suspendDescription = settings.suspendDescription;
    LaunchStateRecord& state = LaunchState();
    state.autoReconnect = settings.autoReconnect ? 1 : 0;
    state.autoTimeout = settings.autoTimeout;
    state.resumeToken = settings.resumeToken;
    state.launchId = settings.launchId;
    state.sessionLockHash = settings.sessionLockHash;
    state.sessionLockUserGroup = settings.sessionLockUserGroup;
    state.sessionLockTimeout = settings.sessionLockTimeout;
    state.sessionName = settings.xApplication;
    state.userLoginName = settings.userLoginName;
    state.displayNumber = settings.displayNumber;
    {
        // This is the lock forwardKeyPress holds while it uses the input state, so the two mouse
        // limits change together as seen by other holders.
        std::lock_guard<std::recursive_mutex> guard(input.lock);
        input.spoilMs = settings.mouseMoveSpoilMs;
        input.maxCoalesced = settings.mouseMoveSpoilInterval;
    }

    if (dispatcher) {
        closeSettings = readCloseSettings();
        // Taken at the first set-up only, so a repeat does not overwrite the present trace
        // request.
        if (!reinitialise) dispatcher->traceRequested = closeSettings.traceAtConnect;
        dispatcher->utf8Text = closeSettings.utf8Clipboard;
        // The socket test keeps a repeated init from opening a second UDP connection.
        if (settings.enableUdp && !dispatcher->udpSocket) dispatcher->connectUdp();
        SetSessionTrafficClass(dispatcher->sessionSocket, settings.trafficType);
        registerClientCounters(dispatcher);
    }
    // What follows belongs to a connection being set up: instance check, window tracking, tray tip
    // and keyboard hook.
    if (!record) return;

    firstInstance = IsFirstClientInstance();
    LogPrint(LOG_INFO, firstInstance ? "First client on this desktop\n" : "Another client runs on this desktop\n");
    // Active-window tracking: saved once, switched on for native windows when the focus policy
    // override asks for it, restored on every end path.
    if (savedActiveTracking_ < 0) {
        // Read only while nothing is saved yet. A second read after the change below would take
        // this client's own value for the user's.
        BOOL tracking = FALSE;
        if (SystemParametersInfoW(SPI_GETACTIVEWINDOWTRACKING, 0, &tracking, 0))
            savedActiveTracking_ = tracking ? 1 : 0;
    }
    // Needs a known old value: if the read failed, the setting is left alone, since it could not
    // be put back.
    if (AppliedSettings.changeActiveTracking && WindowMode.load() == 1 && !AppliedSettings.focusClick &&
        savedActiveTracking_ >= 0) {
        // This call takes the value itself in the pointer argument, not an address. The setting is
        // shared by the whole desktop session, which is why it has to be restored at the end.
        SystemParametersInfoW(SPI_SETACTIVEWINDOWTRACKING, 0, reinterpret_cast<void*>(uintptr_t(TRUE)),
                              SPIF_SENDCHANGE);
        trackingChanged_ = true;
    }
    if (reinitialise) RefreshMainTrayIconTip(GetMainWindow());
    if (settings.useKeyboardHook && !KeyboardHookInstalled()) StartKeyboardHook(instance);
}

// Must be called on the thread whose message loop serves the session: timers without a window are
// delivered there.
bool ZelDesktop::run(WQPSessionParams& params) {
    if (!dispatcher) return false;
    housekeepingTimer_ = SetTimer(nullptr, 0, kHousekeepingMs, HousekeepingTimerProc);
    if (settings.enableUdp) {
        // Zero or a negative setting falls back to 20 seconds, so the timer is set to 20,000 ms.
        const int32_t seconds = settings.udpKeepAliveSeconds > 0 ? settings.udpKeepAliveSeconds : 20;
        keepAliveTimer_ = SetTimer(nullptr, 0, UINT(seconds) * 1000, KeepAliveTimerProc);
    }
    dispatcher->desktopOwner = this;
    bool ran = false;
    try {
        // Only ZelException becomes a message box and false. Other exceptions leave the method,
        // and the destructor then does the two clean-up calls that follow.
        ran = dispatcher->runSession(params);
    } catch (const ZelException& e) {
        messageBoxUtf8(e.message(), MB_OK | MB_ICONEXCLAMATION);
        ran = false;
    }
    killTimers();
    restoreActiveWindowTracking();
    return ran;
}

void ZelDesktop::killTimers() {
    if (housekeepingTimer_) KillTimer(nullptr, housekeepingTimer_);
    if (keepAliveTimer_) KillTimer(nullptr, keepAliveTimer_);
    // With the ids at zero a second call does nothing, which matters because both run and the
    // destructor come here.
    housekeepingTimer_ = keepAliveTimer_ = 0;
}

// Acts once for each change made by init. The saved value is kept, so a later init can switch
// tracking on again without reading it anew.
void ZelDesktop::restoreActiveWindowTracking() {
    if (!trackingChanged_ || savedActiveTracking_ < 0) return;
    SystemParametersInfoW(SPI_SETACTIVEWINDOWTRACKING, 0, reinterpret_cast<void*>(uintptr_t(savedActiveTracking_)),
                          SPIF_SENDCHANGE);
    trackingChanged_ = false;
}

// Null forgets the remembered window. The screen size is read at the first use, marked by a
// negative width. When the window's rectangle cannot be read, as for one already destroyed, the
// earlier candidate stays.
void ZelDesktop::setLastActiveWindow(void* window) {
    if (!window) {
        lastActive_.forget();
        return;
    }
    if (screenWidth_ < 0) {
        const ScreenMetrics metrics;
        screenWidth_ = metrics.screenWidth;
        screenHeight_ = metrics.screenHeight;
    }
    RECT r{};
    HWND hwnd = static_cast<HWND>(window);
    if (!GetWindowRect(hwnd, &r)) return;
    const int32_t rect[4] = {r.left, r.top, r.right, r.bottom};
    lastActive_.offer(window, rect, IsWindowVisible(hwnd) != 0, GetTickCount(), screenWidth_, screenHeight_);
}

void ZelDesktop::housekeepingTick() {
    if (ConnectionLost.load() || getDesktop() != this) return;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    HWND main = static_cast<HWND>(GetMainWindow());
    // A main window that was made and is gone ends the pings; none made yet does not.
    if (main && !IsWindow(main)) return;
    // The ping record decides from the counter whether a new ping goes out; otherwise the tick
    // ends with nothing sent and the tray icon unchanged.
    if (!ping.tick(now.QuadPart)) return;
    NoteKeepAlive();
    if (WQPRequestWriter* writer = Writer())
        writer->push(new WQPClientRequest(writer->majorOpcode(), kMorvoPlainKeepAlive));
    // The delay shown is the one known so far; the answer to the ping just queued is taken in
    // later by onPingAnswered.
    if (SettingsGetInt("PerformanceShowIcon", 1) != 0 && !LaunchJoinedSession.load())
        UpdateStatusTrayIcon(main, ping.delayMs);
}

// An exception from the write ends the keep-alive for this run, because KeepAliveTimerProc then
// kills the timer.
void ZelDesktop::keepAliveTick() {
    if (ConnectionLost.load() || getDesktop() != this || !dispatcher) return;
    WriteUdpKeepAlive(dispatcher->udpSocket);
}

void ZelDesktop::onPingAnswered(int64_t counterNow) { ping.answer(counterNow, ticksPerMs); }

// Without a writer the text goes into the buffer with no way to send it. With one, the lines the
// buffer hands back go to the server, empty ones left out. Either way, text that is not empty also
// goes on to the sink that was set before this desktop.
void ZelDesktop::clientLog(const char* text, size_t length) {
    WQPRequestWriter* writer = Writer();
    if (!writer) {
        logBuffer.log(text, length, nullptr);
    } else {
        logBuffer.log(text, length, [writer](const std::string& line) {
            if (!line.empty()) writer->sendClientLog(line.c_str());
        });
    }
    if (previousSink_ && text && length) previousSink_(text, int64_t(length));
}

// Microseconds of the performance counter, not a time of day: at 10 ticks per microsecond a count
// of 25,000,000 gives 2,500,000. Useful for differences on the same machine.
uint64_t ZelDesktop::getTimestamp() const {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return uint64_t(double(now.QuadPart) / ticksPerUs);
}

int32_t ZelDesktop::closeDesktop(bool suspendRequested) {
    // The mutex is recursive because terminateNow calls endSession, which takes it again on this
    // thread. It stays held while a dialog is open, so an end from another thread waits for the
    // user's answer.
    std::lock_guard<std::recursive_mutex> guard(desktopLock);
    CloseInputs in = ReadCloseInputs();
    in.suspendRequested = suspendRequested;
    in.serverClose = ServerCloseRequest.load();
    in.closeWarn = closeSettings.closeWarn;
    in.actionOnClose = closeSettings.actionOnClose;
    in.warnOnXClientClose = closeSettings.warnOnXClientClose;
    in.suspendAllowed = settings.suspendAllowed;
    in.joined = LaunchJoinedSession.load();
    in.participants = participants;
    in.collaborative = collaborative;
    in.windowMode = WindowMode.load();
    DesktopCloseActions actions(this, in);
    return DecideClose(in, actions);
}

// Marks the suspend and shows it in the main window's title before the request goes out. Modes 1
// and 2 also have their native modal windows cancelled and the tracking setting restored; other
// modes keep theirs until the session ends.
void ZelDesktop::suspendSession(const std::string& description) {
    SuspendingFlag.store(true);
    SuspendInProgressFlag.store(true);
    if (HWND main = static_cast<HWND>(GetMainWindow())) {
        std::string title = loadStringUtf8(TEXT_APPLICATION_TITLE);
        if (title.size() > 511) title.resize(511);
        title += std::string(" - ") + loadStringUtf8(TEXT_SUSPENDING);
        if (title.size() > 511) title.resize(511);
        Utf8SetWindowText(main, title.c_str());
    }
    // closeDesktop copies this field into its inputs, so a close that comes after the suspend has
    // begun is decided without the warning setting.
    closeSettings.closeWarn = false;
    sendSuspendedSessionInfo(description);
    const int32_t mode = WindowMode.load();
    if (mode == 1 || mode == 2) {
        closeModalFrameWindows(true);
        restoreActiveWindowTracking();
    }
}

// Sends the suspend request alone: flags, title and windows stay as they are, unlike in
// suspendSession.
void ZelDesktop::suspendWithDescription() {
    std::string description = connector ? connector->suspendDescription : std::string();
    if (description.empty()) description = sessionTitle.defaultSuspendDescription();
    sendSuspendedSessionInfo(description);
}

// The dispatcher's way is preferred once it has a request writer; otherwise the request goes
// straight to the current writer. With neither, nothing is sent.
void ZelDesktop::sendSuspendedSessionInfo(const std::string& description) {
    if (dispatcher && dispatcher->requestWriter)
        dispatcher->requestSuspendedSessionInfo(description);
    else if (WQPRequestWriter* writer = Writer())
        writer->push(new XMorvoSuspendedSessionInfo(writer->majorOpcode(), description));
}

int32_t ZelDesktop::showSuspendDialog(const std::string& description) {
    ShowSuspendDialog(this, description);
    return 0;
}

// Error reports are switched off first, then dialogs, main window, keyboard hook and modal windows
// go, and the connection is ended last. Cancelling the modal windows before that lets them answer
// while the dispatcher still has its connector.
void ZelDesktop::endSession() {
    std::lock_guard<std::recursive_mutex> guard(desktopLock);
    ErrorReportingEnabled.store(false);
    if (!closeSettings.warnOnXClientClose && WindowMode.load() == 1) CloseRequestedFlag.store(false);
    if (dispatcher) dispatcher->closeSessionDialogs();
    destroyTraceManagerDialog();
    if (HWND main = static_cast<HWND>(GetMainWindow())) ShowWindow(main, SW_HIDE);
    RemoveKeyboardHook();
    closeModalFrameWindows(false);
    restoreActiveWindowTracking();
    // endConnection itself calls the dispatcher's endSession with the same flags after freeing the
    // connection objects, so only one of the two branches may run.
    if (launcher)
        launcher->endConnection();
    else if (dispatcher)
        dispatcher->endSession(true, false, false);
    busyOrClosing = true;
}

// The short form of endSession: it leaves error reports, keyboard hook and modal windows alone.
// The tracking setting is restored later, at the end of run or in the destructor.
void ZelDesktop::abandonSession() {
    std::lock_guard<std::recursive_mutex> guard(desktopLock);
    destroyTraceManagerDialog();
    if (HWND main = static_cast<HWND>(GetMainWindow())) ShowWindow(main, SW_HIDE);
    if (launcher)
        launcher->endConnection();
    else if (dispatcher)
        dispatcher->endSession(true, false, false);
    busyOrClosing = true;
}
