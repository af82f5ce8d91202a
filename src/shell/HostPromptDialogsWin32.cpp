// Win32: the prompts of the server and the session status window.
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>

#include "shell/HostPromptDialogsWin32.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "../../resources/resource.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "foundation/util/ZelThread.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/SessionServices.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DesktopServices.h"
#include "shell/DialogControlsWin32.h"
#include "shell/DialogTexts.h"
#include "shell/HostPrompt.h"
#include "shell/MessageBoxes.h"
#include "shell/NoticeViewerWin32.h"
#include "shell/MessageBoxesWin32.h"
#include "shell/PromptAnswers.h"

namespace {

HWND MainWindow() { return static_cast<HWND>(GetMainWindow()); }

// The system's expansion of one environment reference ("" when it fails).
std::string ExpandEnvironment(const std::string& item) {
    const std::u16string wide = Utf8ToWide(item.c_str(), item.size());
    std::vector<char16_t> buffer(64);
    for (;;) {
        const DWORD n = ExpandEnvironmentStringsW(WideStr(wide), reinterpret_cast<wchar_t*>(buffer.data()),
                                                  DWORD(buffer.size()));
        if (n == 0) return {};
        // The returned count includes the terminator, so a count equal to the buffer size still
        // fits. A result of 100 units fails with the first buffer of 64, which grows to 100; the
        // second call then yields 99 units of text.
        if (n <= buffer.size()) return WideToUtf8(buffer.data(), n - 1);
        buffer.resize(n);
    }
}

// Replaces the references by "name=value" pairs in place. It must run once per answer, since a
// second run would take the finished pairs for references.
void ExpandReferences(HostPromptMessage& answer, const std::string& localAddress) {
    if (!answer.texts[kPromptEnvironment].empty())
        answer.texts[kPromptEnvironment] = ExpandPromptVariables(answer.texts[kPromptEnvironment], localAddress,
                                                                 ExpandEnvironment);
}

// ---- reply prompt (24100) ------------------------------------------------------------------

struct ReplyPromptData {
    // Holds what one reply prompt needs from opening to answer. The key pair is made from the
    // server's key in text 6; that text stays in the message until BuildReplyAnswer puts the own
    // public key in its place.
    explicit ReplyPromptData(const HostPromptMessage& m) : message(m), key(m.texts[kPromptKey]) {}
    HostPromptMessage message;
    PromptKeyPair key;
    std::string command;  // offered under the reply box (none from message 54)
};

std::unique_ptr<ReplyPromptData> g_replyData;    // notifier thread
std::atomic<HWND> g_replyWindow{nullptr};        // made and destroyed on the notifier thread
constexpr UINT kCloseReplyPrompt = WM_APP + 54;  // another thread closes the reply prompt
// Outlives the single prompt: the next one opens with the check box as the user last left it.
bool g_doNotLogReply = false;

// The command that the F1 hook posts to the reply prompt; it is handled together with the Help
// button.
constexpr int32_t kReplyHelpCommand = 99;
constexpr UINT_PTR kReplyTimer = 1;  // runs while the reply prompt is open; its ticks do nothing

// Text 2 carries the logging choice here, not a password; BuildReplyAnswer copies it unchanged
// into the answer.
void SetNoLogText(ReplyPromptData& data) { data.message.texts[kPromptPassword] = g_doNotLogReply ? "hide" : "N/A"; }

// Reads the reply box, encrypts the chosen reply, sends it and closes the prompt. The plain copies
// held here are wiped as soon as the next form of the text exists.
void AnswerReply(HWND dialog, ReplyPromptData& data, int32_t button) {
    std::string typed = DialogItemText(dialog, IDC_REPLY_TEXT, 16384);
    std::string reply = PromptReply(button, typed, data.command);
    WipeText(typed);
    // Emptying the box raises EN_CHANGE, so ReplyPromptProc runs nested in this call and disables
    // the Send button.
    SetDlgItemTextW(dialog, IDC_REPLY_TEXT, L"");
    std::vector<uint32_t> flags;
    std::vector<std::string> texts;
    BuildReplyAnswer(data.message, data.key, reply, &flags, &texts);
    WipeText(reply);
    // Without a current writer nothing is sent, yet the prompt closes all the same.
    if (WQPRequestWriter* writer = WQPRequestWriter::current()) writer->sendStartupPromptReply(flags, texts);
    DestroyWindow(dialog);
}

// The pointer in DWLP_USER is null until WM_INITDIALOG, and messages can arrive before that, so
// the command branch tests it. The data belongs to g_replyData and outlives the window, which lets
// AnswerReply destroy the dialog while still holding a reference to it.
INT_PTR CALLBACK ReplyPromptProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* data = reinterpret_cast<ReplyPromptData*>(GetWindowLongPtrW(dialog, DWLP_USER));
    try {
        if (message == WM_INITDIALOG) {
            data = reinterpret_cast<ReplyPromptData*>(lParam);
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            AttachDialogKeys(dialog);
            AttachHelpKey(dialog, kReplyHelpCommand);
            SetTimer(dialog, kReplyTimer, 1000, nullptr);
            SetApplicationIcon(dialog);
            SetDialogItemText(dialog, IDC_REPLY_STATUS, ResourceStringUtf8(138));
            // The offered command goes on a line of its own below the label's text from the
            // resource; both together are cut to 4095 bytes.
            if (!data->command.empty())
                SetDialogItemText(
                    dialog, IDC_REPLY_COMMAND_LABEL,
                    (DialogItemText(dialog, IDC_REPLY_COMMAND_LABEL) + "\r\n" + data->command).substr(0, 4095));
            const std::string& prompt = data->message.texts[kPromptCommand];
            if (!prompt.empty()) {
                SetDialogItemText(dialog, IDC_REPLY_PROMPT_TEXT, CleanPromptText(prompt));
                // A line count far beyond the text scrolls to its end, where the latest lines of
                // the prompt stand.
                SendDlgItemMessageW(dialog, IDC_REPLY_PROMPT_TEXT, EM_LINESCROLL, 0, 0x7FFF);
                CheckDlgButton(dialog, IDC_REPLY_NO_LOG, g_doNotLogReply ? BST_CHECKED : BST_UNCHECKED);
                SetNoLogText(*data);
            }
            // The main window is raised first so that the dialog, raised after it, ends up in
            // front.
            if (HWND main = MainWindow()) BringToForeground(main);
            BringToForeground(dialog);
            SetFocus(GetDlgItem(dialog, IDC_REPLY_TEXT));
            // FALSE tells the system to keep the focus set above; TRUE would move it to the
            // dialog's default control.
            return FALSE;
        }
        if (message == WM_DESTROY) {
            DetachDialogKeys(dialog);
            DetachHelpKey(dialog);
            KillTimer(dialog, kReplyTimer);
            HWND open = dialog;
            // Clears the handle only if it still names this dialog. The exchange overwrites its
            // first argument on a mismatch, hence the separate copy.
            g_replyWindow.compare_exchange_strong(open, nullptr);
            return FALSE;
        }
        // DestroyWindow works only on the thread that made the window, so CloseHostPrompts posts
        // this message from other threads. The prompt then closes without a reply.
        if (message == kCloseReplyPrompt) {
            DestroyWindow(dialog);
            return TRUE;
        }
        if (message != WM_COMMAND || !data) return FALSE;
        const int32_t command = LOWORD(wParam);
        // The reply values 1 and 2 equal IDOK and IDCANCEL, so Escape and the close box also
        // arrive here and send the Cancel reply.
        switch (command) {
            case kReplyRetry:
            case kReplyCancel:
            case kReplySendReply:
            case kReplySendCommand: AnswerReply(dialog, *data, command); return TRUE;
            case IDC_REPLY_TEXT:
                // The edit control reports other events under the same id; only a change of text
                // can alter whether there is something to send.
                if (HIWORD(wParam) == EN_CHANGE)
                    EnableWindow(GetDlgItem(dialog, IDC_REPLY_SEND),
                                 GetWindowTextLengthW(GetDlgItem(dialog, IDC_REPLY_TEXT)) > 0);
                return TRUE;
            case IDC_REPLY_NO_LOG:
                g_doNotLogReply = IsDlgButtonChecked(dialog, IDC_REPLY_NO_LOG) == BST_CHECKED;
                SetNoLogText(*data);
                return TRUE;
            case IDHELP:
            case kReplyHelpCommand: OpenHelpTopic("prompts-passive"); return TRUE;
            default: return FALSE;
        }
    } catch (...) {
        // An exception must not unwind through the system's code that called this procedure, so
        // the prompt is closed instead.
        DestroyWindow(dialog);
        return TRUE;
    }
}

void OpenReplyPrompt(const HostPromptMessage& message) {
    // Must come before g_replyData is replaced: the open window still points to the old data. The
    // replaced prompt sends no reply.
    if (HWND open = g_replyWindow.load()) DestroyWindow(open);
    g_replyData = std::make_unique<ReplyPromptData>(message);
    HWND dialog = CreateModelessDialog(IDD_REPLY_PROMPT, MainWindow(), ReplyPromptProc,
                                       reinterpret_cast<LPARAM>(g_replyData.get()));
    g_replyWindow.store(dialog);
    if (!dialog) {
        LogPrint(LOG_ERROR, "The reply prompt could not be made\n");
        return;
    }
    ShowWindow(dialog, SW_SHOW);
    AskAboutDialog(dialog, IDD_REPLY_PROMPT, IDC_REPLY_PROMPT_TEXT);
}

// ---- startup prompt (117) ------------------------------------------------------------------

struct PromptRow {
    int32_t label, control;
};
// The order matches the text indexes 0 to 3, from kPromptHost to kPromptCommand, so one index
// serves the row, its flag, its text and the typed value.
constexpr PromptRow kRows[4] = {{IDC_PROMPT_HOST_LABEL, IDC_PROMPT_HOST},
                                {IDC_PROMPT_USER_LABEL, IDC_PROMPT_USER},
                                {IDC_PROMPT_PASSWORD_LABEL, IDC_PROMPT_PASSWORD},
                                {IDC_PROMPT_COMMAND_LABEL, IDC_PROMPT_COMMAND}};

// Gives the rectangle in the dialog's client coordinates, the ones SetWindowPos expects for a
// child window.
RECT ChildRect(HWND dialog, int32_t id) {
    RECT r{};
    GetWindowRect(GetDlgItem(dialog, id), &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

void MoveChildUp(HWND dialog, int32_t id, int dy) {
    const RECT r = ChildRect(dialog, id);
    SetWindowPos(GetDlgItem(dialog, id), nullptr, r.left, r.top - dy, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

// Shows the startup prompt on a thread of its own, so that the caller goes on while the user
// types. `answer` starts as the received message, is changed field by field and is finally what
// send() hands over. The thread ends itself after OK or Cancel; stop() ends it from outside.
class StartupPromptThread : public ZelThread {
public:
    StartupPromptThread(const HostPromptMessage& m, HWND parent, std::string localAddress)
        : answer(m), key(m.texts[kPromptKey]), parent(parent), localAddress(std::move(localAddress)) {
        threadName = "Startup Prompt";
        // From here on text 6 is the own public key. The server's key was already used when `key`
        // was constructed from the original message.
        answer.texts[kPromptKey] = key.publicKeyDer();
    }
    // The thread works on this object's members, so it has to end before they are destroyed.
    ~StartupPromptThread() override { stop(); }

    void run() override {
        if (PromptAnswersUnasked(answer)) {
            answerUnasked();
            finished.store(true);
            return;
        }
        HWND created = CreateModelessDialog(IDD_STARTUP_PROMPT, parent, DialogProc, reinterpret_cast<LPARAM>(this));
        if (created) {
            dialog.store(created);
            ShowWindow(created, SW_SHOW);
            AskAboutDialog(created, IDD_STARTUP_PROMPT, IDC_PROMPT_HOST);
            RunDialogLoop(created);
            dialog.store(nullptr);
            // After OK or Cancel the window is already gone. When stop() ended the loop it is
            // still open and has to be destroyed here, on the thread that made it.
            if (IsWindow(created)) DestroyWindow(created);
        } else {
            LogPrint(LOG_ERROR, "The startup prompt could not be made\n");
        }
        // Set as the last step, as OpenHostPrompt takes it as leave to replace this object.
        finished.store(true);
    }

    // Ends the prompt without an answer: an open dialog is closed, not cancelled. While it waits,
    // messages other threads send to the caller's windows are served (the dialog's owner may be
    // one of them, and the dialog's end sends to it).
    void stop() override {
        // Set before the loop is told to quit, so that a button handled in between finds it in
        // send() and no answer leaves.
        stopping.store(true);
        if (!started()) return;
        while (!waitFinished(25)) {
            // Posted again in each round, because posting fails as long as the thread has no
            // message queue yet.
            PostThreadMessageW(threadId, WM_QUIT, 0, 0);
            ServeSentMessages();
        }
    }

    std::atomic<bool> finished{false};

private:
    // No answer leaves once the prompt is being stopped.
    void send(StartupAnswer kind) {
        if (!stopping.load()) AnswerStartupPrompt(WQPRequestWriter::current(), kind, answer);
    }

    // Kind 2 asking no field would answer at once: environment values leave only with consent.
    void answerUnasked() {
        // Expanded before the question, so the user sees the very values that would be sent, not
        // just their names.
        ExpandReferences(answer, localAddress);
        const std::string& values = answer.texts[kPromptEnvironment];
        if (!values.empty()) {
            const std::string text = FillText(ResourceStringUtf8(25010), {values}, 4096);
            // No is the default button, and any result but Yes ends like Cancel, with
            // StartClients.
            if (ShowMessageBox(nullptr, text.c_str(), ResourceStringUtf8(608).c_str(),
                               MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) {
                LogPrint(LOG_INFO, "Startup prompt: the values asked for were not sent\n");
                send(StartupAnswer::StartClients);
                return;
            }
        }
        send(StartupAnswer::Answers);
    }

    void initialise(HWND window) {
        AttachDialogKeys(window);
        AttachHelpKey(window, IDC_PROMPT_HELP_KEY);
        SetApplicationIcon(window);
        SetWindowTextUtf8(window, ResourceStringUtf8(723));
        SendDlgItemMessageW(window, IDC_PROMPT_HOST, CB_LIMITTEXT, 255, 0);
        SendDlgItemMessageW(window, IDC_PROMPT_USER, EM_LIMITTEXT, 255, 0);
        SendDlgItemMessageW(window, IDC_PROMPT_PASSWORD, EM_LIMITTEXT, 4096, 0);
        SendDlgItemMessageW(window, IDC_PROMPT_COMMAND, EM_LIMITTEXT, 4096, 0);
        const RECT ok = ChildRect(window, IDOK);
        int removed = 0;
        for (int i = 0; i < 4; ++i) {
            const int top = ChildRect(window, kRows[i].control).top;
            // A row's height is the distance to the next row's control, or to the OK button for
            // the last row. The next row has not been moved yet at this point, so both positions
            // are still those of the template.
            const int next = i < 3 ? ChildRect(window, kRows[i + 1].control).top : ok.top;
            // Flag 0 hides the row. With control tops 10, 40, 70, 100 and OK at 130, hiding host
            // and password moves the user up 30 to 10, the command up 60 to 40 and the buttons up
            // 60 to 70.
            if (!answer.flags[i]) {
                ShowWindow(GetDlgItem(window, kRows[i].label), SW_HIDE);
                ShowWindow(GetDlgItem(window, kRows[i].control), SW_HIDE);
                removed += next - top;
                continue;
            }
            if (removed) {
                MoveChildUp(window, kRows[i].label, removed);
                MoveChildUp(window, kRows[i].control, removed);
            }
            // Flag 1 shows the value but does not let the user change it.
            if (answer.flags[i] == 1) EnableWindow(GetDlgItem(window, kRows[i].control), FALSE);
            // Only an editable host box treats its text as a ';' list; in the other cases the text
            // is shown whole.
            if (i == kPromptHost && answer.flags[i] == 2)
                fillHosts(window);
            else
                SetDialogItemText(window, kRows[i].control, answer.texts[i]);
        }
        if (removed) {
            for (int32_t button : {IDHELP, IDOK, IDC_PROMPT_CANCEL}) MoveChildUp(window, button, removed);
            RECT r;
            GetWindowRect(window, &r);
            // The window shrinks by the same sum by which the buttons moved, which keeps the
            // margin below them.
            SetWindowPos(window, nullptr, 0, 0, r.right - r.left, r.bottom - r.top - removed,
                         SWP_NOMOVE | SWP_NOZORDER);
        }
        SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        BringToForeground(window);
    }

    void fillHosts(HWND window) {
        const HostChoices choices = SplitHostList(answer.texts[kPromptHost], RecentHostsSetting());
        for (const std::string& entry : choices.entries) {
            const std::u16string wide = Utf8ToWide(entry.c_str(), entry.size());
            SendDlgItemMessageW(window, IDC_PROMPT_HOST, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(WideStr(wide)));
        }
        SetDialogItemText(window, IDC_PROMPT_HOST, choices.text);
    }

    // Builds the new list from the drop-down, not from the stored setting, so hosts offered by the
    // server are remembered too. The box must still exist, so this runs before the window is
    // destroyed.
    void saveRecentHosts(HWND window) {
        std::vector<std::string> entries;
        const int count = int(SendDlgItemMessageW(window, IDC_PROMPT_HOST, CB_GETCOUNT, 0, 0));
        for (int i = 0; i < count && i < 15; ++i) {
            char16_t text[512] = {};
            const LRESULT n = SendDlgItemMessageW(window, IDC_PROMPT_HOST, CB_GETLBTEXTLEN, i, 0);
            // Skips errors (CB_ERR is negative), empty entries and those that would not fit the
            // 512 units with their terminator.
            if (n <= 0 || n >= 512) continue;
            SendDlgItemMessageW(window, IDC_PROMPT_HOST, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
            entries.push_back(WideToUtf8(text, size_t(n)));
        }
        const std::vector<std::string> hosts = RecentHostsAfterChoice(DialogItemText(window, IDC_PROMPT_HOST, 256),
                                                                      entries);
        std::vector<const char*> texts;
        // The pointers borrow from `hosts`, which therefore must stay alive and unchanged until
        // the setting is written.
        for (const std::string& host : hosts) texts.push_back(host.c_str());
        SettingsSetStringArray("RecentHosts", texts.data(), int(texts.size()));
    }

    void ok(HWND window) {
        std::string typed[4];
        // Fields of hidden rows are not read; their typed value stays empty.
        for (int i = 0; i < 4; ++i)
            if (answer.flags[i]) typed[i] = DialogItemText(window, kRows[i].control, 4096);
        // 0 means the fields were taken into `answer`; any other value is the number of the string
        // that explains the refusal.
        const int32_t refusal = TakeStartupFields(answer, typed, key);
        if (refusal) {
            // The fields stay as they were, the password too (a read-only one cannot be typed again).
            const std::string text = FillText(ResourceStringUtf8(uint32_t(refusal)), {"255"}, 1024);
            ShowMessageBox(window, text.c_str(), ResourceStringUtf8(608).c_str(),
                           MB_OK | (refusal == 216 ? MB_ICONINFORMATION : MB_ICONERROR));
            // An answerer cannot type: its OK again cancels the prompt.
            AnswerDialogAgain(window, IDD_STARTUP_PROMPT, IDC_PROMPT_HOST, IDOK, IDC_PROMPT_CANCEL);
            return;
        }
        SetDlgItemTextW(window, IDC_PROMPT_PASSWORD, L"");
        if (answer.flags[kPromptHost] == 2) saveRecentHosts(window);
        // The window goes first, then the values are expanded and sent. Its WM_DESTROY has posted
        // the quit message by then, but the loop sees that only after this handler returns, so the
        // answer still goes out.
        DestroyWindow(window);
        if (parent) BringToForeground(parent);
        ExpandReferences(answer, localAddress);
        send(StartupAnswer::Answers);
    }

    // Leaves the typed fields unread and answers with StartClients, as a refused consent in
    // answerUnasked does.
    void cancel(HWND window) {
        DestroyWindow(window);
        if (parent) BringToForeground(parent);
        send(StartupAnswer::StartClients);
    }

    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<StartupPromptThread*>(GetWindowLongPtrW(window, DWLP_USER));
        try {
            if (message == WM_INITDIALOG) {
                SetWindowLongPtrW(window, DWLP_USER, lParam);
                // `self` was read before the pointer was stored and is still null here, so the
                // object is taken from the parameter.
                reinterpret_cast<StartupPromptThread*>(lParam)->initialise(window);
                return TRUE;
            }
            if (message == WM_DESTROY) {
                DetachDialogKeys(window);
                DetachHelpKey(window);
                // Ends RunDialogLoop however the window was closed: by OK, by Cancel or after an
                // exception.
                PostQuitMessage(0);
                return FALSE;
            }
            if (message != WM_COMMAND || !self) return FALSE;
            switch (LOWORD(wParam)) {
                case IDOK: self->ok(window); return TRUE;
                case IDCANCEL:
                case IDC_PROMPT_CANCEL: self->cancel(window); return TRUE;
                case IDHELP:
                // Help is called without a writer and leaves the prompt open.
                case IDC_PROMPT_HELP_KEY: AnswerStartupPrompt(nullptr, StartupAnswer::Help, self->answer); return TRUE;
                default: return FALSE;
            }
        } catch (...) {
            DestroyWindow(window);
            return TRUE;
        }
    }

    HostPromptMessage answer;
    PromptKeyPair key;
    HWND parent;
    std::string localAddress;
    std::atomic<HWND> dialog{nullptr};
    std::atomic<bool> stopping{false};
};

std::mutex g_startupLock;  // guards g_startup
// Owned here. A finished prompt stays until the next startup prompt replaces it or
// StopStartupPrompt deletes it.
StartupPromptThread* g_startup = nullptr;

// ---- launch prompt (428) and session status (23100) -----------------------------------------

HWND g_launchWindow = nullptr;

// Shows the launch prompt with title and text from the settings. The two dialog flags are set on
// opening and reset in WM_DESTROY, so each way of closing the window releases the main window's
// menu. Only OK and Cancel record an outcome and send a request.
INT_PTR CALLBACK LaunchPromptProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    try {
        if (message == WM_INITDIALOG) {
            SessionDialogOpen.store(true);
            // The main window takes no menu commands while the prompt is up.
            ModalDialogActive.store(true);
            AttachDialogKeys(dialog);
            SetApplicationIcon(dialog);
            SetSystemIcon(dialog, IDC_LAUNCH_ICON, 32515 /* IDI_WARNING */);
            const std::string title = SettingsGetString("LaunchPromptTitle", "");
            SetWindowTextUtf8(dialog, title);
            SetDialogItemText(dialog, IDC_LAUNCH_TEXT, LaunchPromptText(SettingsGetString("LaunchPromptText", "")));
            SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            centerWindowOnMonitor(dialog);
            return TRUE;
        }
        if (message == WM_DESTROY) {
            DetachDialogKeys(dialog);
            SessionDialogOpen.store(false);
            ModalDialogActive.store(false);
            // Cleared only if it names this dialog, so the handle of another one is not lost.
            if (g_launchWindow == dialog) g_launchWindow = nullptr;
            return FALSE;
        }
        if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
            const bool cancelled = LOWORD(wParam) == IDCANCEL;
            DestroyWindow(dialog);
            // Recorded before the request is pushed, so the outcome is in place when the session
            // reacts to it. It is kept even when there is no writer to send the request, whose
            // code is 25 for Cancel and 26 for OK.
            TheDesktopEndReasons().launchPromptEnd.store(cancelled);
            if (WQPRequestWriter* writer = WQPRequestWriter::current())
                writer->push(new XMorvoReq(writer->majorOpcode(), cancelled ? 25 : 26, 0));
            return TRUE;
        }
    } catch (...) {
        DestroyWindow(dialog);
        return TRUE;
    }
    return FALSE;
}

HWND g_statusWindow = nullptr;

// Carries the first values into the dialog. It lives on the stack of ShowSessionStatus, which
// suffices because WM_INITDIALOG is handled before the creating call returns; the procedure must
// not keep the pointer.
struct StatusRecord {
    std::string text;
    int32_t percent;
};

INT_PTR CALLBACK SessionStatusProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        const auto* record = reinterpret_cast<const StatusRecord*>(lParam);
        SetDialogItemText(dialog, IDC_STATUS_TEXT, record->text);
        SendDlgItemMessageW(dialog, IDC_STATUS_PROGRESS, PBM_SETRANGE32, 0, 100);
        if (record->percent >= 0 && record->percent <= 100)
            SendDlgItemMessageW(dialog, IDC_STATUS_PROGRESS, PBM_SETPOS, WPARAM(record->percent), 0);
        BringToForeground(dialog);
        return TRUE;
    }
    // Closing the status window is local: nothing is sent and the session is not told.
    if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
        DestroyWindow(dialog);
        return TRUE;
    }
    if (message == WM_DESTROY && g_statusWindow == dialog) g_statusWindow = nullptr;
    return FALSE;
}

}  // namespace

// Decides which prompt a message opens. An unfinished startup prompt blocks every further message,
// the reply kind included, whereas a new reply prompt replaces an open one.
void OpenHostPrompt(ZelDispatcher* dispatcher, const HostPromptMessage& message) {
    std::unique_lock<std::mutex> guard(g_startupLock);
    if (g_startup && !g_startup->finished.load()) {
        LogPrint(LOG_INFO, "Startup prompt: another prompt is open; the message is ignored\n");
        return;
    }
    if (message.kind == kReplyPromptKind) {
        // The lock protects g_startup only and is released before windows are made, since that
        // runs dialog code.
        guard.unlock();
        OpenReplyPrompt(message);
        return;
    }
    // Here the old prompt is null or has finished, so its destructor has no dialog left to close
    // and only waits for the thread to end.
    delete g_startup;
    g_startup = new StartupPromptThread(message, MainWindow(), SessionLocalAddress(dispatcher));
    g_startup->start();
}

// False means a malformed payload. A well-formed message gives true even if OpenHostPrompt ignores
// it.
bool OnHostPrompt(ZelDispatcher* dispatcher, const uint8_t* payload, uint32_t length) {
    HostPromptMessage message;
    if (!ParseHostPrompt(payload, length, &message)) return false;
    OpenHostPrompt(dispatcher, message);
    return true;
}

void OpenLaunchPrompt() {
    // The old dialog has to go before the new one is made: its WM_DESTROY resets the flags that
    // the new one sets on opening.
    if (g_launchWindow) DestroyWindow(g_launchWindow);
    g_launchWindow = CreateModelessDialog(IDD_LAUNCH_PROMPT, MainWindow(), LaunchPromptProc, 0);
    if (!g_launchWindow) return;
    ShowWindow(g_launchWindow, SW_SHOW);
    AskAboutDialog(g_launchWindow, IDD_LAUNCH_PROMPT, IDC_LAUNCH_TEXT);
}

void CloseLaunchPrompt() {
    if (g_launchWindow) DestroyWindow(g_launchWindow);
}

void ShowSessionStatus(const char* text, int32_t percent) {
    const std::string shown = text ? text : "";
    // An open dialog is updated where it is, without taking the focus; a percent outside 0 to 100
    // leaves the bar.
    if (g_statusWindow) {
        SetDialogItemText(g_statusWindow, IDC_STATUS_TEXT, shown);
        if (percent >= 0 && percent <= 100)
            SendDlgItemMessageW(g_statusWindow, IDC_STATUS_PROGRESS, PBM_SETPOS, WPARAM(percent), 0);
        return;
    }
    StatusRecord record{shown, percent};
    HWND owner = MainWindow();
    g_statusWindow = CreateModelessDialog(IDD_SESSION_STATUS, owner, SessionStatusProc,
                                          reinterpret_cast<LPARAM>(&record));
    if (!g_statusWindow) return;
    RECT parent, box;
    if (owner && GetWindowRect(owner, &parent) && GetWindowRect(g_statusWindow, &box)) {
        // Centred on the main window; a dialog larger than it sits 10 pixels in from its corner.
        const LONG width = box.right - box.left, height = box.bottom - box.top;
        const LONG parentWidth = parent.right - parent.left, parentHeight = parent.bottom - parent.top;
        // A main window 800 wide at x = 0 puts a dialog of 300 at 400 - 150 = 250. One of 900
        // exceeds 810 and goes to x = 10.
        const LONG x = width > parentWidth + 10 ? parent.left + 10 : parent.left + parentWidth / 2 - width / 2;
        const LONG y = height > parentHeight + 10 ? parent.top + 10 : parent.top + parentHeight / 2 - height / 2;
        SetWindowPos(g_statusWindow, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ShowWindow(g_statusWindow, SW_SHOW);
}

void CloseSessionStatus() {
    // The handle is cleared by the dialog's own WM_DESTROY, so the next ShowSessionStatus makes a
    // new window.
    if (g_statusWindow) DestroyWindow(g_statusWindow);
}

void StopStartupPrompt() {
    StartupPromptThread* thread;
    {
        std::lock_guard<std::mutex> guard(g_startupLock);
        thread = g_startup;
        g_startup = nullptr;
    }
    // Deleted after the lock is released: the destructor waits for the thread and serves sent
    // messages meanwhile, and a handler that needs the lock would otherwise block.
    delete thread;
}

void CloseHostPrompts() {
    StopStartupPrompt();
    if (HWND reply = g_replyWindow.load()) {
        // On its own thread the reply prompt is gone when this returns. From another thread the
        // close is only posted, so the window may stay open a little longer.
        if (GetWindowThreadProcessId(reply, nullptr) == GetCurrentThreadId())
            DestroyWindow(reply);
        else
            PostMessageW(reply, kCloseReplyPrompt, 0, 0);
    }
}
