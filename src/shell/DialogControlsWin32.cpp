// Win32: helpers shared by the program's dialogs.
#define NOMINMAX
#include <windows.h>

#include "shell/DialogControlsWin32.h"

#include <mutex>
#include <vector>

#include "../../resources/resource.h"
#include "foundation/util/Utf8.h"
#include "shell/AppResourcesWin32.h"
#include "shell/MessageBoxes.h"
#include "shell/MessageBoxesWin32.h"

// Dialogs get their text, icon, foreground, placement and keyboard helpers here, with text
// converted between the controls' UTF-16 and the callers' UTF-8. Two registries, each under its
// own mutex, pair dialogs with the thread that attached them and keep one hook for each such
// thread: one hook gives fetched key messages to the dialog they belong to, the other turns F1
// into a command. Attach and detach belong on the dialog's own thread, because both find the hook
// by the current thread's id; the hook goes when that thread's last dialog is detached.
std::atomic<bool> SessionDialogOpen{false};

std::string DialogItemText(HWND dialog, int32_t id, int32_t limit) {
    if (limit <= 1) return {};
    // No larger than the text: a caller may pass a limit far beyond what a control holds.
    const int length = GetWindowTextLengthW(GetDlgItem(dialog, id));
    // Room for the text and its terminator, capped by the limit: 5 characters with limit 256 need
    // 6 units, while limit 4 gives 4 units and so 3 characters.
    const int size = length + 1 < limit ? length + 1 : limit;
    std::vector<char16_t> text(size_t(size > 0 ? size : 1));
    const int n = GetDlgItemTextW(dialog, id, reinterpret_cast<wchar_t*>(text.data()), int(text.size()));
    std::string utf8 = n > 0 ? WideToUtf8(text.data(), size_t(n)) : std::string();
    // Wipes the UTF-16 copy before its memory is freed, with a call the compiler may not drop as
    // it could a plain memset. The returned string is the caller's to wipe.
    SecureZeroMemory(text.data(), text.size() * sizeof(char16_t));
    return utf8;
}

void SetDialogItemText(HWND dialog, int32_t id, const std::string& text) {
    const std::u16string wide = Utf8ToWide(text.c_str(), text.size());
    SetDlgItemTextW(dialog, id, WideStr(wide));
}

// Text beyond 1023 characters is cut off.
std::string WindowTextUtf8(HWND window) {
    char16_t text[1024];
    const int n = GetWindowTextW(window, reinterpret_cast<wchar_t*>(text), 1024);
    return n > 0 ? WideToUtf8(text, size_t(n)) : std::string();
}

void SetWindowTextUtf8(HWND window, const std::string& text) {
    const std::u16string wide = Utf8ToWide(text.c_str(), text.size());
    SetWindowTextW(window, WideStr(wide));
}

void SetApplicationIcon(HWND dialog) {
    // The icon is set on the window class, so it applies to the other windows of that class too.
    SetClassLongPtrW(
        dialog, GCLP_HICON,
        reinterpret_cast<LONG_PTR>(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APPLICATION_ICON))));
}

void SetSystemIcon(HWND dialog, int32_t control, int32_t systemIcon) {
    SendDlgItemMessageW(dialog, control, STM_SETICON,
                        reinterpret_cast<WPARAM>(LoadIconW(nullptr, MAKEINTRESOURCEW(systemIcon))), 0);
}

void BringToForeground(HWND window) {
    HWND front = GetForegroundWindow();
    const DWORD frontThread = front ? GetWindowThreadProcessId(front, nullptr) : 0;
    const DWORD self = GetCurrentThreadId();
    // Windows restricts which threads may take the foreground; sharing input with the thread that
    // holds it helps the call succeed. A thread cannot attach to itself, and only an attachment
    // that succeeded is undone.
    const bool attached = frontThread && frontThread != self && AttachThreadInput(self, frontThread, TRUE);
    SetForegroundWindow(window);
    if (attached) AttachThreadInput(self, frontThread, FALSE);
}

namespace {

struct KeyedDialog {
    HWND dialog;
    DWORD thread;
};

std::mutex g_keysLock;  // guards the two lists
std::vector<KeyedDialog> g_keyedDialogs;
std::vector<std::pair<DWORD, HHOOK>> g_keyHooks;

// The attached dialog of this thread that holds `target`, null when none.
HWND KeyedDialogOf(HWND target) {
    const DWORD self = GetCurrentThreadId();
    // The lock covers the lookup only. IsDialogMessageW runs the dialog's own code afterwards,
    // which may attach or detach and would block on this non-recursive mutex if it were still
    // held.
    std::lock_guard<std::mutex> guard(g_keysLock);
    for (const KeyedDialog& keyed : g_keyedDialogs)
        if (keyed.thread == self && (target == keyed.dialog || IsChild(keyed.dialog, target))) return keyed.dialog;
    return nullptr;
}

HHOOK ThreadKeyHook() {
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> guard(g_keysLock);
    for (const auto& [thread, hook] : g_keyHooks)
        if (thread == self) return hook;
    return nullptr;
}

LRESULT CALLBACK DialogKeysHook(int code, WPARAM wParam, LPARAM lParam) {
    // Messages that are only peeked at are skipped, or the same key would be handled again when it
    // is really removed.
    if (code == HC_ACTION && wParam == PM_REMOVE) {
        MSG* message = reinterpret_cast<MSG*>(lParam);
        if (message->message >= WM_KEYFIRST && message->message <= WM_KEYLAST)
            if (HWND dialog = KeyedDialogOf(message->hwnd); dialog && IsDialogMessageW(dialog, message)) {
                // The dialog has already processed this message; as WM_NULL it does nothing when
                // the loop that fetched it dispatches it.
                message->message = WM_NULL;
                message->wParam = 0;
                message->lParam = 0;
            }
    }
    return CallNextHookEx(ThreadKeyHook(), code, wParam, lParam);
}

struct HelpKeyDialog {
    HWND dialog;
    DWORD thread;
    int32_t command;
};

std::mutex g_helpLock;  // guards the two lists
std::vector<HelpKeyDialog> g_helpDialogs;
std::vector<std::pair<DWORD, HHOOK>> g_helpHooks;

// The help key's dialog and command on this thread (its last attached one), and the hook.
HWND HelpKeyDialogOf(DWORD thread, int32_t* command, HHOOK* hook) {
    std::lock_guard<std::mutex> guard(g_helpLock);
    *hook = nullptr;
    for (const auto& [owner, h] : g_helpHooks)
        if (owner == thread) *hook = h;
    // Searches from the newest entry: with A and then B attached on one thread, F1 goes to B until
    // B is detached, then to A again.
    for (auto it = g_helpDialogs.rbegin(); it != g_helpDialogs.rend(); ++it)
        if (it->thread == thread) {
            *command = it->command;
            return it->dialog;
        }
    return nullptr;
}

LRESULT CALLBACK HelpKeyHook(int code, WPARAM key, LPARAM flags) {
    int32_t command = 0;
    HHOOK hook = nullptr;
    HWND dialog = HelpKeyDialogOf(GetCurrentThreadId(), &command, &hook);
    if (code == HC_ACTION && key == VK_F1 && dialog) {
        bool alone = true;
        // F1 with a modifier held, such as Shift+F1, is passed on untouched.
        for (int other : {VK_SHIFT, VK_CONTROL, VK_MENU, VK_LWIN, VK_RWIN}) alone &= (GetKeyState(other) & 0x8000) == 0;
        if (alone) {
            // Bit 31 is set when the key goes up, so only the press posts the command, while the
            // release is swallowed as well. Posting lets the hook return before the dialog acts.
            if (!(flags & 0x80000000)) PostMessageW(dialog, WM_COMMAND, WPARAM(command), 0);
            return 1;
        }
    }
    return CallNextHookEx(hook, code, key, flags);
}

}  // namespace

void AttachHelpKey(HWND dialog, int32_t command) {
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> guard(g_helpLock);
    g_helpDialogs.push_back({dialog, self, command});
    // One hook serves all dialogs of the thread.
    for (const auto& entry : g_helpHooks)
        if (entry.first == self) return;
    // A hook that could not be set is not recorded, so the next attach on this thread tries again.
    if (HHOOK hook = SetWindowsHookExW(WH_KEYBOARD, HelpKeyHook, nullptr, self)) g_helpHooks.emplace_back(self, hook);
}

void DetachHelpKey(HWND dialog) {
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> guard(g_helpLock);
    bool others = false;
    // Removes each entry of this dialog, even if it was attached twice, and notes in the same pass
    // whether the thread still has another one that needs the hook.
    for (auto it = g_helpDialogs.begin(); it != g_helpDialogs.end();) {
        if (it->dialog == dialog) {
            it = g_helpDialogs.erase(it);
            continue;
        }
        others |= it->thread == self;
        ++it;
    }
    if (others) return;
    for (auto it = g_helpHooks.begin(); it != g_helpHooks.end(); ++it)
        if (it->first == self) {
            UnhookWindowsHookEx(it->second);
            // Erasing invalidates the iterator, so the loop must end here.
            g_helpHooks.erase(it);
            return;
        }
}

// The hook sees messages whichever loop fetches them, so Tab, Enter and Escape also work in a
// modeless dialog under a loop that never calls IsDialogMessageW.
void AttachDialogKeys(HWND dialog) {
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> guard(g_keysLock);
    g_keyedDialogs.push_back({dialog, self});
    for (const auto& entry : g_keyHooks)
        if (entry.first == self) return;
    if (HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, DialogKeysHook, nullptr, self))
        g_keyHooks.emplace_back(self, hook);
}

void DetachDialogKeys(HWND dialog) {
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> guard(g_keysLock);
    bool others = false;
    for (auto it = g_keyedDialogs.begin(); it != g_keyedDialogs.end();) {
        if (it->dialog == dialog) {
            it = g_keyedDialogs.erase(it);
            continue;
        }
        others |= it->thread == self;
        ++it;
    }
    // Dialogs of other threads do not count here, since each thread has its own hook.
    if (others) return;
    for (auto it = g_keyHooks.begin(); it != g_keyHooks.end(); ++it)
        if (it->first == self) {
            UnhookWindowsHookEx(it->second);
            g_keyHooks.erase(it);
            return;
        }
}

// Null means either that no template was found or that the creation failed.
HWND CreateModelessDialog(int32_t id, HWND owner, DLGPROC proc, LPARAM param) {
    const DLGTEMPLATE* dialogTemplate = FindDialogTemplate(id);
    return dialogTemplate ? CreateDialogIndirectParamW(GetModuleHandleW(nullptr), dialogTemplate, owner, proc, param)
                          : nullptr;
}

void RunDialogLoop(HWND dialog) {
    MSG message;
    // Ends on WM_QUIT (0) or an error (-1). Destroying the dialog is not enough: its code must
    // also post the quit message.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (IsDialogMessageW(dialog, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

void AskAboutDialog(HWND dialog, int32_t id, int32_t textControl) { AnswerDialogAgain(dialog, id, textControl, 0, 0); }

// Returns true when the command was OK or Cancel. The callback runs for OK only; when it returns
// false, its text and caption are shown as an error and the dialog stays open.
bool HandlePasswordCommand(HWND dialog, int32_t command, int32_t dialogId, int32_t textControl, int32_t passwordControl,
                           const std::function<bool(std::string& text, std::string& caption)>& take) {
    if (command == IDOK) {
        std::string text, caption;
        if (!take(text, caption)) {
            ShowMessageBox(dialog, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
            AnswerDialogAgain(dialog, dialogId, textControl, IDOK, IDCANCEL);
            return true;
        }
    } else if (command != IDCANCEL) {
        return false;
    }
    // Both ways of closing empty the password field first.
    SetDlgItemTextW(dialog, passwordControl, L"");
    EndDialog(dialog, command);
    return true;
}

void ServeSentMessages() {
    MSG msg;
    // Looking for a message makes Windows deliver calls that other threads have sent to this one
    // and are waiting on; nothing is taken from the queue, and the result is not needed.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

void CenterOnMonitor(HWND window, HWND owner) {
    MONITORINFO info = {sizeof info};
    if (!GetMonitorInfoW(MonitorFromWindow(owner ? owner : window, MONITOR_DEFAULTTONEAREST), &info)) return;
    RECT r;
    GetWindowRect(window, &r);
    const RECT& area = info.rcWork;
    // Half the spare width is added to the work area's left edge: a 400 wide window on an area
    // from 1920 to 3840 gets x = 1920 + (1920 - 400) / 2 = 2680. A window larger than the area
    // sticks out equally on both sides.
    const int x = area.left + ((area.right - area.left) - (r.right - r.left)) / 2;
    const int y = area.top + ((area.bottom - area.top) - (r.bottom - r.top)) / 2;
    SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}
