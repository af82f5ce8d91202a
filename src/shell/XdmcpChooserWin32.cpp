// Win32: the XDMCP chooser and query dialogs.
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>

#include "shell/XdmcpChooserWin32.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "../../resources/resource.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "foundation/util/ZelThread.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/AppResourcesWin32.h"
#include "shell/DesktopServices.h"
#include "shell/DialogControlsWin32.h"
#include "shell/LaunchState.h"
#include "shell/MessageBoxes.h"
#include "shell/NoticeViewerWin32.h"
#include "shell/XdmcpChooser.h"

namespace {

constexpr UINT kAddHostMessage = WM_APP + 19;  // lParam: a heap XdmcpHost for the open list
// Ten entries bound the saved lists and the query dialog's combo box; the chooser's own combo box
// may hold more while it is open.
constexpr size_t kComboEntries = 10;
constexpr int kHostLimit = 255;

// "%s - %s:%d": the dialog's own title, the desktop's host text and the display number.
void SetSessionCaption(HWND dialog) {
    // Appends to the title already present, so it must run once per dialog. A title "Hosts" with
    // host text "pc1" and display 0 becomes "Hosts - pc1:0".
    SetWindowTextUtf8(dialog, WindowTextUtf8(dialog) + " - " + LaunchState().hostText + ":" +
                                  std::to_string(SettingsGetInt("DisplayNum", 0)));
}

std::vector<std::string> ComboTexts(HWND combo) {
    std::vector<std::string> texts;
    const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT n = SendMessageW(combo, CB_GETLBTEXTLEN, WPARAM(i), 0);
        // Skips empty entries, failed lengths and texts above 4096 characters. Positions in the
        // result match the combo box's indexes as long as nothing is skipped, which the selection
        // handler relies on.
        if (n <= 0 || n > 4096) continue;
        // CB_GETLBTEXT also writes a terminating zero, hence the extra character that the resize
        // below removes again.
        std::u16string text(size_t(n) + 1, u'\0');
        SendMessageW(combo, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text.data()));
        text.resize(size_t(n));
        texts.push_back(WideToUtf8(text));
    }
    return texts;
}

void FillCombo(HWND combo, const std::vector<std::string>& texts) {
    // Resetting the content also clears the edit text, so a caller must read that text before and
    // select an entry afterwards if it is to be shown.
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    for (const std::string& text : texts) {
        const std::u16string wide = Utf8ToWide(text);
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str()));
    }
}

// The combo box's edit text, at most 255 characters.
std::string ComboEditText(HWND combo) {
    char16_t text[kHostLimit + 1];
    // The size passed counts the terminating zero, so a buffer of 256 yields at most 255
    // characters.
    const int n = GetWindowTextW(combo, reinterpret_cast<wchar_t*>(text), kHostLimit + 1);
    return n > 0 ? WideToUtf8(text, size_t(n)) : std::string();
}

void SaveHostList(const char* key, const std::vector<std::string>& texts) {
    std::vector<const char*> pointers;
    // The pointers refer into the caller's strings, which outlive the call below. Empty texts do
    // not use up one of the ten places, and later entries beyond ten are not saved.
    for (const std::string& text : texts)
        if (!text.empty() && pointers.size() < kComboEntries) pointers.push_back(text.c_str());
    SettingsSetStringArray(key, pointers.data(), int(pointers.size()));
}

// F1 alone asks for help; Escape, Alt+F4 (and F4 with Kana/Hangul down unless
// "Korean101Compatible") are swallowed.
LRESULT DialogKey(int code, WPARAM wParam, LPARAM lParam, HWND dialog, UINT helpCommand, HHOOK hook) {
    if (code == HC_ACTION) {
        // Bit 31 of lParam is clear on a press and set on a release. F1 is swallowed in both
        // directions, but help is requested on the press, so the release does not ask a second
        // time.
        const bool pressed = (lParam & (1u << 31)) == 0;
        const auto down = [](int key) { return (GetKeyState(key) & 0x8000) != 0; };
        if (wParam == VK_F1) {
            if (pressed && !down(VK_SHIFT) && !down(VK_CONTROL) && !down(VK_MENU) && !down(VK_LWIN) && !down(VK_RWIN) &&
                dialog)
                PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(helpCommand, 0), 0);
            return 1;
        }
        // A non-zero result from a keyboard hook keeps the key from the window, so the dialog
        // manager does not turn Escape into IDCANCEL.
        if (wParam == VK_ESCAPE) return 1;
        // Bit 29 is the context code, set while Alt is down; testing it as well as the key state
        // catches Alt+F4 either way.
        if (wParam == VK_F4 &&
            (down(VK_MENU) || (lParam & (1 << 29)) || (down(VK_KANA) && SettingsGetInt("Korean101Compatible", 0) == 0)))
            return 1;
    }
    return CallNextHookEx(hook, code, wParam, lParam);
}

void OpenHelp(const char* topic) {
    if (SettingsGetInt("ShowClientHelpMenu", 1)) OpenHelpTopic(topic);
}

// Process-wide texts of the chooser: the host the user chose or typed last and a typed host that
// was sent for a direct query and is not yet in a list. Guarded by g_textsLock.
std::mutex g_textsLock;
std::string g_selectedHost;
std::string g_pendingQueryHost;

// Returns a copy made under the lock, so the caller can go on using the text while another thread
// replaces it.
std::string SelectedHost() {
    std::lock_guard<std::mutex> guard(g_textsLock);
    return g_selectedHost;
}
void SetSelectedHost(const std::string& host) {
    std::lock_guard<std::mutex> guard(g_textsLock);
    g_selectedHost = host;
}
std::string PendingQueryHost() {
    std::lock_guard<std::mutex> guard(g_textsLock);
    return g_pendingQueryHost;
}
void SetPendingQueryHost(const std::string& host) {
    std::lock_guard<std::mutex> guard(g_textsLock);
    g_pendingQueryHost = host;
}

// Without a space, find gives npos and the whole text is returned. A host line with an empty name
// starts with a space and so gives an empty word.
std::string FirstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

// ---- the chooser ----------------------------------------------------------------------------

// Set once the process's first chooser has opened.
std::atomic<bool> g_chooserOpenedBefore{false};

// The chooser thread being stopped: its owner operations give up waiting for the GUI lock, which
// the stopping thread may hold.
std::atomic<DWORD> g_stoppingChooserThread{0};

// Runs the chooser dialog on a thread of its own. The session's threads hand host lines to
// setHostList, which queues them until the dialog exists and posts them to it afterwards; rows,
// sorting and user commands are then handled on the dialog's thread. The object outlives its
// dialog: closing the window ends run(), while deletion is left to the code that holds the chooser
// slot.
class XDMCPChooserThread : public ZelThread {
public:
    XDMCPChooserThread(ZelDispatcher* dispatcher, HWND parent) : dispatcher_(dispatcher), parent_(parent) {
        threadName = "XDMCP";
    }
    // The thread must have ended before the members go, because run() and the dialog use them.
    // Stopping it in this destructor also ensures that this class's stop() is the one that runs.
    ~XDMCPChooserThread() override {
        Sleep(50);
        stop();
    }

    void run() override;
    void stop() override {
        if (!started()) return;
        // Must be set before the wait: a chooser thread stuck in LockGui sees its own id here and
        // gives up, where it would otherwise wait for a lock that the stopping thread may hold.
        g_stoppingChooserThread.store(threadId);
        // WM_QUIT is posted anew after each 25 ms wait, since a post fails while the thread has no
        // message queue yet. Serving sent messages in between keeps the two threads from blocking
        // each other when the dialog's thread sends to a window of this one.
        for (PostThreadMessageW(threadId, WM_QUIT, 0, 0); !waitFinished(25);
             PostThreadMessageW(threadId, WM_QUIT, 0, 0))
            ServeSentMessages();
    }

    // A host line of the session (any thread).
    void setHostList(const uint8_t* text, uint32_t length) {
        // Parsing needs no shared state and is done before taking the lock. The length bounds the
        // read, so the payload needs no terminating zero.
        XdmcpHost host = ParseXdmcpHostLine(reinterpret_cast<const char*>(text), length);
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (dialog_) {
            // The dialog's thread adds the row: no cross-thread call while the session's locks are held.
            PostMessageW(dialog_, kAddHostMessage, 0, reinterpret_cast<LPARAM>(new XdmcpHost(std::move(host))));
        } else {
            pending_.push_back(std::move(host));
        }
    }

    // The handle can become null at any time once the lock is released, so callers fetch it again
    // instead of keeping it.
    HWND dialog() {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return dialog_;
    }

    static constexpr const char* kFailure = "XDMCP: the chooser failed";
    INT_PTR handle(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

private:
    void init(HWND dialog);
    void showRows();
    void selectRow(int row);
    int selectedRow() const;
    void addHost(const XdmcpHost& host);
    void chooseRow(int row);
    bool addTypedHost();
    // DestroyWindow handles WM_DESTROY before it returns, so the settings are saved and dialog_
    // and list_ are null afterwards. Read the controls before calling this; rows_ stays valid.
    void closeDialog() { DestroyWindow(dialog_); }

    ZelDispatcher* dispatcher_;
    // Owner window of the dialog; null when the chooser is made with WindowMode other than 0.
    HWND parent_;
    HWND dialog_ = nullptr, list_ = nullptr;
    std::vector<XdmcpHost> pending_;  // guarded by lock_
    std::vector<XdmcpHost> rows_;     // the list's rows in their order; dialog thread
    // Uses the list view's column numbers, which are also those of SortXdmcpHosts: 0 name, 1
    // address, 2 status.
    int sortColumn_ = 0;
    bool descending_ = false;
};

// The session's chooser and its flags (the dispatcher's closed flag is its own).
struct ChooserSlot {
    // Held while the chooser is made, replaced, deleted or fed. It is recursive, so the same
    // thread can enter again while it serves sent messages during a stop.
    std::recursive_mutex lock;
    XDMCPChooserThread* chooser = nullptr;
    // Set when the user has chosen, queried or closed; the next host list then replaces the
    // chooser instead of adding to it.
    std::atomic<bool> ended{false};
    // Keeps CloseXdmcpDialogs from starting a second deletion when it is entered again during the
    // first.
    std::atomic<bool> closing{false};
};
ChooserSlot g_chooser;
std::atomic<HHOOK> g_chooserHook{nullptr};

LRESULT ChooserKey(int code, WPARAM wParam, LPARAM lParam) {
    return DialogKey(code, wParam, lParam, static_cast<HWND>(XdmcpChooserWindow.load()), IDC_XDMCP_HELP,
                     g_chooserHook.load());
}
LRESULT CALLBACK ChooserKeyHook(int code, WPARAM wParam, LPARAM lParam) { return ChooserKey(code, wParam, lParam); }

// Takes the dispatcher's GUI lock for an owner operation; gives up when the chooser is being
// stopped by a thread that may hold the lock.
bool LockGui(ZelDispatcher* dispatcher) {
    // Polls instead of blocking, so the stop request is noticed within about 5 ms. On true the
    // caller must unlock guiLock; on false nothing is held.
    while (!dispatcher->guiLock.try_lock()) {
        if (g_stoppingChooserThread.load() == GetCurrentThreadId()) return false;
        Sleep(5);
    }
    return true;
}

// Creates the dialog, pumps its messages and returns when it is gone. Creation and destruction
// both happen here because a window can be destroyed only by the thread that made it.
void XDMCPChooserThread::run() {
    const DLGTEMPLATE* dialogTemplate = FindDialogTemplate(IDD_XDMCP_CHOOSER);
    HWND dialog = dialogTemplate
                      ? CreateDialogIndirectParamW(GetModuleHandleW(nullptr), dialogTemplate, parent_,
                                                   ObjectDialogProc<XDMCPChooserThread>, reinterpret_cast<LPARAM>(this))
                      : nullptr;
    if (!dialog) {
        LogPrint(LOG_ERROR, "XDMCP: the chooser dialog could not be made\n");
        return;
    }
    // The process's first chooser of a session traced from its connection brings the main window
    // to the foreground.
    if (!g_chooserOpenedBefore.exchange(true) && dispatcher_->traceRequested)
        if (HWND main = static_cast<HWND>(GetMainWindow())) SetForegroundWindow(main);
    ShowWindow(dialog, SW_SHOW);
    MSG msg;
    // The comparison with zero ends the loop on WM_QUIT, which gives 0, and on an error, which
    // gives -1.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // Fetched for each message, because the previous one may have destroyed the dialog.
        HWND open = this->dialog();
        if (open && IsDialogMessageW(open, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // When stop() posted the quit, the dialog is still open; destroying it here runs WM_DESTROY,
    // which saves the lists and removes the hook.
    if (HWND open = this->dialog()) DestroyWindow(open);
}

// Runs during WM_INITDIALOG, before CreateDialogIndirectParamW returns. Controls and columns are
// set up first, then hosts that arrived early are shown and one row is selected.
void XDMCPChooserThread::init(HWND dialog) {
    XdmcpChooserWindow.store(dialog);
    SetSessionCaption(dialog);
    if (GetForegroundWindow() != dialog) {
        const DWORD foreground = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
        const DWORD self = GetCurrentThreadId();
        // Windows restricts which thread may change the foreground window. Joining the input queue
        // of the foreground thread for the two calls helps them succeed, and it must be undone
        // afterwards or both threads would keep sharing input state. A missing foreground window
        // gives thread id 0 and skips this.
        const bool attached = foreground && foreground != self && AttachThreadInput(self, foreground, TRUE);
        if (HWND main = static_cast<HWND>(GetMainWindow())) SetForegroundWindow(main);
        SetForegroundWindow(dialog);
        if (attached) AttachThreadInput(self, foreground, FALSE);
    }
    // The hook is limited to this thread, so keys typed in windows of other threads do not pass
    // through it.
    g_chooserHook.store(SetWindowsHookExW(WH_KEYBOARD, ChooserKeyHook, nullptr, GetCurrentThreadId()));
    // The icon belongs to the window class, so other windows of the same class in this process get
    // it too.
    SetClassLongPtrW(
        dialog, GCLP_HICON,
        reinterpret_cast<LONG_PTR>(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APPLICATION_ICON))));
    SetSelectedHost(SettingsGetString("XDMCPUserSelHost", ""));

    HWND combo = GetDlgItem(dialog, IDC_XDMCP_HOST);
    std::vector<XdmcpHost> pending;
    {
        // Publishing dialog_ and taking pending_ under one lock ensures that a host line is either
        // in the swapped list or posted to the dialog, not lost between the two.
        std::lock_guard<std::recursive_mutex> guard(lock_);
        dialog_ = dialog;
        list_ = GetDlgItem(dialog, IDC_XDMCP_LIST);
        SendMessageW(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
        const struct {
            uint32_t text;
            int width;
        } columns[] = {{391, 350}, {390, 140}, {389, 180}};
        // The position in this table becomes the subitem number, so it must stay in the order
        // name, address, status that showRows and the sort use.
        for (int i = 0; i < 3; ++i) {
            std::u16string title = ResourceStringWide(columns[i].text);
            LVCOLUMNW column = {};
            column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
            column.cx = columns[i].width;
            column.pszText = WideStr(title);
            column.iSubItem = i;
            SendMessageW(list_, LVM_INSERTCOLUMNW, WPARAM(i), reinterpret_cast<LPARAM>(&column));
        }
        // A stored value outside 0..5 leaves the defaults, name ascending.
        DecodeXdmcpSortOrder(SettingsGetInt("XDMCPSortOrder", 0), &sortColumn_, &descending_);
        pending.swap(pending_);
    }

    const std::vector<std::string> hosts = XdmcpSettingsHosts("XDMCPhost");
    FillCombo(combo, hosts);
    SendMessageW(combo, CB_LIMITTEXT, kHostLimit, 0);
    EnableWindow(GetDlgItem(dialog, IDC_XDMCP_ADD), !hosts.empty());
    // Must follow the enabling above, since it overrides that result for the Add button.
    if (SettingsGetInt("XdmHostListEnable_Lock", 0)) {
        EnableWindow(combo, FALSE);
        EnableWindow(GetDlgItem(dialog, IDC_XDMCP_ADD), FALSE);
    }

    int row = -1;
    if (!pending.empty()) {
        rows_.insert(rows_.end(), pending.begin(), pending.end());
        SortXdmcpHosts(rows_, sortColumn_, descending_);
        showRows();
        const std::string query = PendingQueryHost();
        // A host queried directly takes precedence over the one chosen last, and when found it
        // moves to the top of the combo box. If the lookup finds nothing, the first row is
        // selected.
        if (!query.empty()) {
            row = FindXdmcpHost(rows_, query);
            if (row >= 0) {
                std::vector<std::string> entries = ComboTexts(combo);
                MoveXdmcpEntryToTop(entries, query, false, SIZE_MAX);
                FillCombo(combo, entries);
            }
        } else {
            row = FindXdmcpHost(rows_, SelectedHost());
        }
        if (row < 0) row = 0;
    }
    // Comes after the last refill, which would clear the edit text again; it shows the top entry.
    SendMessageW(combo, CB_SETCURSEL, 0, 0);
    if (row >= 0) selectRow(row);
}

// Rebuilds the whole list in the order of rows_, so that a list index can be used directly as an
// index into rows_. This drops the selection, which the caller must set again.
void XDMCPChooserThread::showRows() {
    SendMessageW(list_, LVM_DELETEALLITEMS, 0, 0);
    for (size_t i = 0; i < rows_.size(); ++i) {
        const std::string* texts[3] = {&rows_[i].name, &rows_[i].address, &rows_[i].status};
        for (int column = 0; column < 3; ++column) {
            std::u16string text = Utf8ToWide(*texts[column]);
            LVITEMW item = {};
            item.mask = LVIF_TEXT;
            item.iItem = int(i);
            item.iSubItem = column;
            item.pszText = WideStr(text);
            // Column 0 creates the row, so it must come first and is inserted even when empty; the
            // other columns are set on the existing row, and empty ones need no call.
            if (column == 0)
                SendMessageW(list_, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
            else if (!text.empty())
                SendMessageW(list_, LVM_SETITEMTEXTW, WPARAM(i), reinterpret_cast<LPARAM>(&item));
        }
    }
}

// The row must not be negative: the list view takes -1 as all rows. Callers test it or fall back
// to 0.
void XDMCPChooserThread::selectRow(int row) {
    LVITEMW state = {};
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list_, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&state));
    SendMessageW(list_, LVM_ENSUREVISIBLE, WPARAM(row), FALSE);
}

int XDMCPChooserThread::selectedRow() const {
    // Starting at -1 searches from the top; the result is -1 when nothing is selected.
    return int(SendMessageW(list_, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
}

// Called on the dialog's thread for a posted host. Sorting can move any row, so the list is
// rebuilt and the selection worked out anew. A remembered selected host decides even over the
// pending query; when it is not among the rows, -1 becomes 0 and the first row is selected.
void XDMCPChooserThread::addHost(const XdmcpHost& host) {
    rows_.push_back(host);
    SortXdmcpHosts(rows_, sortColumn_, descending_);
    showRows();
    int row = 0;
    const std::string query = PendingQueryHost();
    if (!query.empty()) row = std::max(FindXdmcpHost(rows_, query), 0);
    const std::string selected = SelectedHost();
    if (!selected.empty()) row = std::max(FindXdmcpHost(rows_, selected), 0);
    selectRow(row);
}

// Reports the chosen row to the session and ends this chooser. An index outside the rows, such as
// -1 for no selection, does nothing and leaves the dialog open.
void XDMCPChooserThread::chooseRow(int row) {
    if (row < 0 || size_t(row) >= rows_.size()) return;
    const std::string line = XdmcpHostLine(rows_[size_t(row)]);
    closeDialog();
    // For the line "pc1  (lan)  (ok)" this remembers "pc1", whereas the request below carries the
    // whole line.
    SetSelectedHost(FirstWord(line));
    SettingsSetXdmcpHost(FirstWord(line).c_str());
    // The dialog is already closed at this point, so it does not stay on screen while waiting. If
    // the chooser is being stopped, neither flag is set and no request is sent. The object is not
    // deleted here, as this is its own thread.
    if (!LockGui(dispatcher_)) return;
    dispatcher_->xdmcpClosed.store(true);
    g_chooser.ended.store(true);
    if (WQPRequestWriter* writer = dispatcher_->requestWriter) writer->sendXdmcp(3, line.c_str());
    dispatcher_->guiLock.unlock();
}

// Returns false for blank text alone, which lets the OK button fall back to the selected row. A
// known host is selected in the list; an unknown one is queried directly.
bool XDMCPChooserThread::addTypedHost() {
    HWND combo = GetDlgItem(dialog_, IDC_XDMCP_HOST);
    const std::string text = ComboEditText(combo);
    const std::string name = XdmcpTypedHost(text);
    if (name.empty()) return false;
    const int row = FindXdmcpHost(rows_, name);
    if (row < 0) {
        // Remembered so that the next chooser's init() can select this host and put it on top of
        // its combo box. The name is a separate copy and stays usable after the dialog has closed.
        SetPendingQueryHost(name);
        SetSelectedHost(name);
        SettingsSetXdmcpHost(name.c_str());
        closeDialog();
        queryXdmcpHost(dispatcher_, name.c_str());
        return true;
    }
    selectRow(row);
    // The full edit text is moved to the top, including anything typed after the host name; the
    // search above used the first word alone.
    if (!text.empty()) {
        std::vector<std::string> entries = ComboTexts(combo);
        MoveXdmcpEntryToTop(entries, text, false, SIZE_MAX);
        FillCombo(combo, entries);
        SendMessageW(combo, CB_SETCURSEL, 0, 0);
    }
    SetFocus(list_);
    SetSelectedHost(FirstWord(name));
    SettingsSetXdmcpHost(FirstWord(name).c_str());
    return true;
}

// TRUE means the message was handled, FALSE leaves it to the default processing.
INT_PTR XDMCPChooserThread::handle(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: init(dialog); return TRUE;
        case kAddHostMessage: {
            // The message owns this heap object; addHost copies it into the rows, so it can be
            // deleted straight after.
            XdmcpHost* host = reinterpret_cast<XdmcpHost*>(lParam);
            addHost(*host);
            delete host;
            return TRUE;
        }
        case WM_NOTIFY: {
            const NMHDR* header = reinterpret_cast<const NMHDR*>(lParam);
            if (header->idFrom != IDC_XDMCP_LIST) return FALSE;
            if (header->code == NM_DBLCLK) {
                const int row = reinterpret_cast<const NMITEMACTIVATE*>(lParam)->iItem;
                // A double click beside the rows reports -1 and then counts for the selected row;
                // without a selection chooseRow ignores it.
                chooseRow(row >= 0 ? row : selectedRow());
                return TRUE;
            }
            if (header->code == LVN_COLUMNCLICK) {
                const int column = reinterpret_cast<const NMLISTVIEW*>(lParam)->iSubItem;
                // A second click on the same column flips the direction, while a new column starts
                // ascending.
                descending_ = column == sortColumn_ ? !descending_ : false;
                sortColumn_ = column;
                const int row = selectedRow();
                // Copied before the sort, which moves the rows; the name is then used to find the
                // row again.
                const XdmcpHost chosen = row >= 0 ? rows_[size_t(row)] : XdmcpHost();
                SortXdmcpHosts(rows_, sortColumn_, descending_);
                showRows();
                if (row >= 0) selectRow(FindXdmcpHost(rows_, chosen.name));
                return TRUE;
            }
            return FALSE;
        }
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            HWND combo = GetDlgItem(dialog, IDC_XDMCP_HOST);
            switch (id) {
                case IDC_XDMCP_OK: {
                    HWND focus = GetFocus();
                    // Enter while typing arrives as OK with the focus in the combo box's edit
                    // child, hence the test of the parent. It then acts on the typed host, not on
                    // the selected row.
                    if ((focus == combo || (focus && GetParent(focus) == combo)) && addTypedHost()) return TRUE;
                    chooseRow(selectedRow());
                    return TRUE;
                }
                case IDC_XDMCP_ADD: addTypedHost(); return TRUE;
                case IDC_XDMCP_REFRESH:
                    // Cleared so that the next chooser selects by the last chosen host. The dialog
                    // closes before the query, whose answer opens a new chooser.
                    SetPendingQueryHost(std::string());
                    closeDialog();
                    queryXdmcpHost(dispatcher_, nullptr);
                    return TRUE;
                // Posts the end of the session and leaves the dialog open.
                case IDC_XDMCP_EXIT: postEndSession(dispatcher_); return TRUE;
                case IDCANCEL:
                case IDC_XDMCP_CLOSE:
                    SetPendingQueryHost(std::string());
                    closeDialog();
                    closeXdmcpChooser(dispatcher_);
                    return TRUE;
                case IDHELP:
                case IDC_XDMCP_HELP: OpenHelp("xdmcp-chooser"); return TRUE;
                case IDC_XDMCP_HOST: {
                    const int note = HIWORD(wParam);
                    if (note != CBN_EDITCHANGE && note != CBN_SELCHANGE) return FALSE;
                    std::string typed = ComboEditText(combo);
                    if (note == CBN_SELCHANGE) {
                        // During CBN_SELCHANGE the edit field still shows the old text, so the new
                        // text is read from the list by index.
                        const LRESULT index = SendMessageW(combo, CB_GETCURSEL, 0, 0);
                        const std::vector<std::string> entries = ComboTexts(combo);
                        if (index >= 0 && size_t(index) < entries.size()) typed = entries[size_t(index)];
                    }
                    EnableWindow(GetDlgItem(dialog, IDC_XDMCP_ADD), !typed.empty());
                    if (note == CBN_EDITCHANGE) {
                        // Moves the selection to the first match while the user types; with no
                        // match the present selection stays.
                        const int row = FindXdmcpHostPrefix(rows_, typed);
                        if (row >= 0) selectRow(row);
                    }
                    return TRUE;
                }
                default: return FALSE;
            }
        }
        case WM_DESTROY: {
            SettingsSetInt("XDMCPSortOrder", uint32_t(EncodeXdmcpSortOrder(sortColumn_, descending_)));
            // The child controls still exist during WM_DESTROY, so this is the last chance to read
            // the combo box.
            SaveHostList("XDMCPhost", ComboTexts(GetDlgItem(dialog, IDC_XDMCP_HOST)));
            if (HHOOK hook = g_chooserHook.exchange(nullptr)) UnhookWindowsHookEx(hook);
            void* self = dialog;
            // Clears the shared handle only if it is still this dialog's, so that the handle of
            // another chooser opened in the meantime stays.
            XdmcpChooserWindow.compare_exchange_strong(self, nullptr);
            {
                // Taken so that setHostList cannot see a handle that is going away; a host line
                // that arrives later goes to pending_ instead.
                std::lock_guard<std::recursive_mutex> guard(lock_);
                dialog_ = nullptr;
                list_ = nullptr;
            }
            // Ends the message loop in run(), and with it the thread.
            PostQuitMessage(0);
            return TRUE;
        }
        default: return FALSE;
    }
}

// ---- the query dialog -----------------------------------------------------------------------

std::atomic<HWND> g_queryWindow{nullptr};
// Both hooks are set for the query dialog's thread while the dialog is open. The second hands the
// thread's queued messages to RouteDialogKeys, since this dialog has no message loop of its own.
std::atomic<HHOOK> g_queryKeyHook{nullptr}, g_queryMessageHook{nullptr};
ZelDispatcher* g_queryDispatcher = nullptr;  // the query dialog's thread
std::string g_queryHostBuffer;               // the last host sent from the query dialog (at most 1023 bytes)

LRESULT QueryKey(int code, WPARAM wParam, LPARAM lParam) {
    return DialogKey(code, wParam, lParam, g_queryWindow.load(), IDC_XDMCP_QUERY_HELP, g_queryKeyHook.load());
}
LRESULT CALLBACK QueryKeyHook(int code, WPARAM wParam, LPARAM lParam) { return QueryKey(code, wParam, lParam); }

LRESULT QueryMessage(int code, WPARAM wParam, LPARAM lParam) {
    return RouteDialogKeys(g_queryWindow.load(), g_queryMessageHook.load(), code, wParam, lParam);
}
LRESULT CALLBACK QueryMessageHook(int code, WPARAM wParam, LPARAM lParam) { return QueryMessage(code, wParam, lParam); }

bool HasNonBlank(const std::string& text) { return text.find_first_not_of(" \t") != std::string::npos; }

INT_PTR QueryHandle(HWND dialog, UINT message, WPARAM wParam) {
    HWND combo = GetDlgItem(dialog, IDC_XDMCP_QUERY_HOST);
    switch (message) {
        case WM_INITDIALOG: {
            g_queryWindow.store(dialog);
            g_queryKeyHook.store(SetWindowsHookExW(WH_KEYBOARD, QueryKeyHook, nullptr, GetCurrentThreadId()));
            g_queryMessageHook.store(SetWindowsHookExW(WH_GETMESSAGE, QueryMessageHook, nullptr, GetCurrentThreadId()));
            SetSessionCaption(dialog);
            SetClassLongPtrW(dialog, GCLP_HICON,
                             reinterpret_cast<LONG_PTR>(
                                 LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APPLICATION_ICON))));
            const std::vector<std::string> hosts = XdmcpSettingsHosts("XDMCPQueryHost");
            FillCombo(combo, hosts);
            SendMessageW(combo, CB_LIMITTEXT, kHostLimit, 0);
            // OK is enabled when there is a host to show; the first remembered entry is then
            // selected.
            EnableWindow(GetDlgItem(dialog, IDOK), !hosts.empty());
            if (!hosts.empty()) SendMessageW(combo, CB_SETCURSEL, 0, 0);
            // The host sent last in this process replaces the first entry in the edit field.
            if (!g_queryHostBuffer.empty()) {
                SetWindowTextUtf8(combo, g_queryHostBuffer);
                EnableWindow(GetDlgItem(dialog, IDOK), TRUE);
            }
            SetFocus(combo);
            return FALSE;  // the focus is set
        }
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            switch (id) {
                case IDOK: {
                    const std::string name = XdmcpTypedHost(ComboEditText(combo));
                    if (name.empty()) {
                        ShowMessageBox(dialog, ResourceStringUtf8(1092).c_str(), WindowTextUtf8(dialog).c_str(),
                                       MB_OK | MB_ICONWARNING);
                        return TRUE;
                    }
                    std::vector<std::string> entries = ComboTexts(combo);
                    // The prefix form drops the first entry that merely begins with the name: with
                    // "a" and "pc10" in the list, typing "pc1" gives "pc1", "a". At most ten
                    // entries remain.
                    MoveXdmcpEntryToTop(entries, name, true, kComboEntries);
                    FillCombo(combo, entries);
                    // Kept to prefill the dialog the next time it opens. The edit field holds at
                    // most 255 UTF-16 units, at most 765 bytes in UTF-8, so such input is not cut.
                    g_queryHostBuffer = name.substr(0, 1023);
                    if (ZelDispatcher* dispatcher = g_queryDispatcher) {
                        // Keeps the writer pointer and its use under one lock. The lock is
                        // recursive, so a thread that already holds it can pass.
                        std::lock_guard<std::recursive_mutex> guard(dispatcher->guiLock);
                        if (WQPRequestWriter* writer = dispatcher->requestWriter)
                            writer->sendXdmcp(4, g_queryHostBuffer.c_str());
                    }
                    SaveHostList("XDMCPQueryHost", entries);
                    DestroyWindow(dialog);
                    return TRUE;
                }
                case 8:
                case 3:
                    // The dialog is not destroyed here; the request to end the session is posted
                    // to the main window.
                    if (g_queryDispatcher) postEndSession(g_queryDispatcher);
                    return TRUE;
                case IDC_XDMCP_QUERY_CLOSE:
                    // Tells the session that the chooser is closed before the window goes, unlike
                    // IDCANCEL below, which sends nothing.
                    if (g_queryDispatcher) closeXdmcpChooser(g_queryDispatcher);
                    DestroyWindow(dialog);
                    return TRUE;
                case IDCANCEL: DestroyWindow(dialog); return TRUE;  // the session closes its dialogs
                case IDHELP:
                case IDC_XDMCP_QUERY_HELP: OpenHelp("xdmcp-query"); return TRUE;
                case IDC_XDMCP_QUERY_HOST: {
                    const int note = HIWORD(wParam);
                    if (note == CBN_EDITCHANGE) {
                        // The same blank characters count as in XdmcpTypedHost, so enabled means
                        // that OK will find a host name.
                        EnableWindow(GetDlgItem(dialog, IDOK), HasNonBlank(ComboEditText(combo)));
                    } else if (note == CBN_SELCHANGE) {
                        const bool chosen = SendMessageW(combo, CB_GETCURSEL, 0, 0) >= 0;
                        // The range 0 to -1 selects the whole edit text, so typing replaces it.
                        if (chosen) SendMessageW(combo, CB_SETEDITSEL, 0, MAKELPARAM(0, -1));
                        EnableWindow(GetDlgItem(dialog, IDOK), chosen);
                    } else {
                        return FALSE;
                    }
                    return TRUE;
                }
                default: return FALSE;
            }
        }
        case WM_CLOSE:
            if (g_queryDispatcher) closeXdmcpChooser(g_queryDispatcher);
            DestroyWindow(dialog);
            return TRUE;
        case WM_DESTROY: {
            // The exchange hands the hook to one caller, so it is removed once.
            if (HHOOK hook = g_queryKeyHook.exchange(nullptr)) UnhookWindowsHookEx(hook);
            if (HHOOK hook = g_queryMessageHook.exchange(nullptr)) UnhookWindowsHookEx(hook);
            HWND self = dialog;
            g_queryWindow.compare_exchange_strong(self, nullptr);
            return TRUE;
        }
        default: return FALSE;
    }
}

INT_PTR CALLBACK QueryDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    // An exception must not pass through the window procedure into Windows, so it is logged and
    // the message counts as not handled.
    try {
        return QueryHandle(dialog, message, wParam);
    } catch (...) {
        LogPrint(LOG_ERROR, "XDMCP: the query dialog failed\n");
        return FALSE;
    }
}

// The caller holds the slot's lock. The pointer is cleared before the delete because the
// destructor waits for the thread and serves sent messages meanwhile; code entered that way finds
// no chooser. A null pointer is fine.
void DeleteChooser() {
    XDMCPChooserThread* old = g_chooser.chooser;
    g_chooser.chooser = nullptr;
    delete old;
}

}  // namespace

// Marks the chooser closed, so that a later host list has to start a new one, and sends the close
// request. Without a writer the flags are set all the same; a null dispatcher does nothing.
void closeXdmcpChooser(ZelDispatcher* dispatcher) {
    if (!dispatcher || !LockGui(dispatcher)) return;
    dispatcher->xdmcpClosed.store(true);
    g_chooser.ended.store(true);
    if (WQPRequestWriter* writer = dispatcher->requestWriter) writer->sendXdmcp(2, "");
    dispatcher->guiLock.unlock();
}

// Clears the closed flag before sending, so that the host lists sent in answer are accepted, and
// marks the present chooser as ended so that they open a new one. The host is null for a refresh.
void queryXdmcpHost(ZelDispatcher* dispatcher, const char* host) {
    if (!dispatcher || !LockGui(dispatcher)) return;
    dispatcher->xdmcpClosed.store(false);
    g_chooser.ended.store(true);
    if (WQPRequestWriter* writer = dispatcher->requestWriter) writer->sendXdmcp(1, host);
    dispatcher->guiLock.unlock();
}

// Posted, not sent, so a caller on the chooser's thread does not wait for the main window. Without
// a main window nothing happens.
void postEndSession(ZelDispatcher*) {
    if (HWND main = static_cast<HWND>(GetMainWindow())) PostMessageW(main, WM_ENDSESSION, 1, 1);
}

// Called under the dispatcher's GUI lock on the batch handler's thread, unless the chooser was
// closed.
void XdmcpChooserHostList(ZelDispatcher* dispatcher, const uint8_t* payload, uint32_t length) {
    std::lock_guard<std::recursive_mutex> guard(g_chooser.lock);
    // An ended chooser is deleted here, which waits until its thread has finished. This thread
    // holds the GUI lock during that wait, the case in which LockGui gives up.
    if (!g_chooser.chooser || g_chooser.ended.load()) {
        DeleteChooser();
        HWND parent = WindowMode.load() == 0 ? static_cast<HWND>(GetMainWindow()) : nullptr;
        g_chooser.chooser = new XDMCPChooserThread(dispatcher, parent);
        g_chooser.chooser->start();
        // Must be cleared, or the next host line would replace the new chooser instead of adding a
        // row to it.
        g_chooser.ended.store(false);
    }
    // The new thread may not have its dialog yet; the line then waits in the queue until init().
    g_chooser.chooser->setHostList(payload, length);
}

void OpenXdmcpQueryDialog(ZelDispatcher* dispatcher) {
    HWND open = g_queryWindow.load();
    // One query dialog exists at a time, and an open one is brought to the front. It keeps the
    // dispatcher it was opened with.
    if (open && IsWindow(open)) {
        SetForegroundWindow(open);
        return;
    }
    g_queryDispatcher = dispatcher;
    const DLGTEMPLATE* dialogTemplate = FindDialogTemplate(IDD_XDMCP_QUERY);
    // The dialog is modeless and belongs to the calling thread, which must go on pumping messages
    // for it to work.
    HWND dialog = dialogTemplate ? CreateDialogIndirectParamW(GetModuleHandleW(nullptr), dialogTemplate,
                                                              static_cast<HWND>(GetMainWindow()), QueryDialogProc, 0)
                                 : nullptr;
    if (!dialog) {
        LogPrint(LOG_ERROR, "XDMCP: the query dialog could not be made\n");
        return;
    }
    ShowWindow(dialog, SW_SHOW);
}

void CloseXdmcpDialogs(ZelDispatcher*) {
    {
        std::lock_guard<std::recursive_mutex> guard(g_chooser.lock);
        // The flag lets a call that re-enters during the deletion pass by; it is cleared again so
        // that a later chooser can be closed too.
        if (g_chooser.chooser && !g_chooser.closing.exchange(true)) {
            DeleteChooser();
            g_chooser.closing.store(false);
        }
    }
    HWND query = g_queryWindow.load();
    if (query && IsWindow(query)) {
        // On the dialog's own thread the message is sent, so the window is gone on return. For
        // another thread it is posted, so this one does not wait for it, and the dialog may still
        // be open for a moment.
        if (GetWindowThreadProcessId(query, nullptr) == GetCurrentThreadId())
            SendMessageW(query, WM_COMMAND, IDCANCEL, 0);
        else
            PostMessageW(query, WM_COMMAND, IDCANCEL, 0);
    }
}
