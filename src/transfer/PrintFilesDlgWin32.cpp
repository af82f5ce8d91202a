// Win32: the print manager's entries and its modeless dialog (resource 110) on the GUI thread.
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include "shell/PrintFilesDlg.h"

#include <string>

#include "../../resources/resource.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/FileTransfer.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/AppResources.h"
#include "shell/AppUtilities.h"
#include "shell/DialogControlsWin32.h"
#include "shell/DialogTexts.h"
#include "shell/MessageBoxes.h"
#include "shell/ZelDesktop.h"
#include "shell/ZelInputState.h"
#include "transfer/DestinationChecks.h"
#include "transfer/DestinationChecksWin32.h"

namespace {

// Menu and button command numbers that command() handles: the first closes the window just like
// IDCANCEL, the second opens the help topic and is also what the F1 hook sends.
constexpr int kCommandClose = 8;
constexpr int kCommandHelp = 9;

// The open print manager, for its F1 hook (GUI thread).
HWND g_printFilesWindow = nullptr;
// Set while the dialog exists: init installs the hook and WM_DESTROY removes it. It is tested
// before installing, so a second hook is not stacked on the first.
HHOOK g_printFilesHelpHook = nullptr;

// F1 alone (no other key down) asks the print manager for its help and goes no further.
LRESULT CALLBACK PrintFilesHelpKey(int code, WPARAM key, LPARAM flags) {
    // Only HC_ACTION carries a key message to act on. With no print manager open, the key goes
    // down the hook chain untouched.
    if (code == HC_ACTION && key == VK_F1 && g_printFilesWindow) {
        bool alone = true;
        // Goes through all 256 virtual key codes and stops at the first other key whose high bit
        // says it is down, so Shift+F1 or Ctrl+F1 is not taken for a help request.
        for (int other = 0; alone && other < 256; ++other)
            if (other != VK_F1 && (getLogicalKeyState(other) & 0x8000)) alone = false;
        if (alone) {
            // Bit 31 of the flags is clear on a press and set on a release. Help opens on the
            // press only, but both are swallowed by the nonzero result, so one keystroke cannot
            // ask for help twice.
            if (!(flags & 0x80000000)) SendMessageW(g_printFilesWindow, WM_COMMAND, kCommandHelp, 0);
            return 1;
        }
    }
    return CallNextHookEx(nullptr, code, key, flags);
}

// The popup is null when its menu resource could not be loaded; the buttons then still work and
// only the menu side is skipped.
void EnableItem(void* popup, int id, bool enable) {
    if (popup) EnableMenuItem(static_cast<HMENU>(popup), UINT(id), MF_BYCOMMAND | (enable ? MF_ENABLED : MF_GRAYED));
}

// Enables a button of the dialog and its popup menu item alike.
void EnableCommand(HWND dialog, void* popup, int id, bool enable) {
    EnableWindow(GetDlgItem(dialog, id), enable);
    EnableItem(popup, id, enable);
}

std::u16string Wide(const std::string& text) { return Utf8ToWide(text); }

HWND ListOf(HWND dialog) { return GetDlgItem(dialog, IDC_PRINT_FILES_LIST); }

// Reads back column 0, the file name, which is the key that links a row to its entry. The control
// gets a limit of 511 characters with the terminator, so at most 510 come back, and the zeroed
// buffer keeps the text terminated even if nothing is written.
std::string RowName(HWND list, int row) {
    WCHAR text[512] = {};
    ListView_GetItemText(list, row, 0, text, 511);
    return WideToUtf8(reinterpret_cast<const char16_t*>(text), size_t(lstrlenW(text)));
}

// The Size column's bytes.
uint32_t RowSize(HWND list, int row) {
    WCHAR text[32] = {};
    ListView_GetItemText(list, row, 2, text, 31);
    return uint32_t(wcstoul(reinterpret_cast<const wchar_t*>(text), nullptr, 10));
}

void SetRowText(HWND list, int row, int column, const std::string& text) {
    // The wide string has to stay alive until the message returns, hence the named local. The cast
    // is needed because the item structure has a non-const text pointer, although setting a text
    // only reads it.
    std::u16string wide = Wide(text);
    ListView_SetItemText(list, row, column, const_cast<LPWSTR>(WideStr(wide)));
}

}  // namespace

// The window side of PrintFilesDlg. show() passes the object as the creation parameter, init
// stores it in the window's user data, and run fetches it from there for every later message
// before handing work to command, rowActivated or the object itself.
struct PrintFilesDialogProc {
    static INT_PTR CALLBACK run(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    static void init(PrintFilesDlg* self, HWND dialog);
    static void command(PrintFilesDlg* self, HWND dialog, int id);
    static void rowActivated(PrintFilesDlg* self, HWND dialog);
};

PrintFilesDlg::PrintFilesDlg(ZelDesktop* desktop, void* instance) : desktop_(desktop), instance_(instance) {}

// Destroying the window sends WM_DESTROY, whose handler still uses this object's members, so it
// has to happen here, before they are gone. Windows lets only the creating thread destroy a
// window, so an object with an open dialog must be destroyed on the GUI thread.
PrintFilesDlg::~PrintFilesDlg() { close(); }

// The guard ends before refresh(), which locks the same non-recursive mutex itself; calling it
// with the lock held would lock twice on one thread. Without an open dialog the entry is just
// stored and shows up when init fills the list.
void PrintFilesDlg::addFile(uint32_t size, const std::string& nameField, char type) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.push_back(ParseSpoolEntry(size, nameField, type));
    }
    refresh();
}

void PrintFilesDlg::clearEntries() {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
}

// Hands out a snapshot, so callers can go through the entries without holding the lock while they
// send window messages.
std::vector<SpoolEntry> PrintFilesDlg::copyEntries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
}

// Gives the kind used for a row's image and for enabling Print: 0 printable, 1 with a warning, 2
// not printable. The three listed letters skip the search for an associated application, whose
// answer matters for the other letters only.
int32_t PrintFilesDlg::printKind(const SpoolEntry& entry) const {
    const int32_t letter = entry.kind;
    if (letter == 't' || letter == 'p' || letter == 'a') return SpoolPrintKind(letter, false);
    return SpoolPrintKind(letter, HasAssociatedApplication(entry.name));
}

// Without automatic it only opens the window and answers 1 or 0. With automatic it answers 2 for
// an empty list, 34015 once a fetch was started, and 0 when there is no default printer, nothing
// qualifies or the user declines.
int32_t PrintFilesDlg::printAll(bool automatic) {
    if (!automatic) return show() ? 1 : 0;
    // Brings an existing window up to date without raising it, or opens a new one, which fills
    // itself in init.
    auto showOrRefresh = [this] {
        if (isOpen())
            refresh();
        else
            show();
    };
    if (!HasDefaultPrinter()) {
        showOrRefresh();
        return 0;
    }
    // Stays empty unless the choice below finds something, so its emptiness is the test for
    // leaving the files to the user. It is filled under the lock but used after it, since the
    // message box and the fetch must not run with the mutex held.
    std::vector<SpoolEntry> chosen;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (entries_.empty()) return 2;
        // A name that can never be fetched is left to the user, or it would be chosen on every list.
        auto kind = [this](const SpoolEntry& e) { return OneComponentName(e.name) ? printKind(e) : 2; };
        if (ChooseAutomaticPrints(entries_, kind) > 0) chosen = entries_;
    }
    if (chosen.empty()) {
        showOrRefresh();
        return 0;
    }
    // An open window means the user may be working in the list, so they are asked before it is
    // closed under them. With no window the fetch starts without a question.
    if (isOpen()) {
        const std::string title = StringText(266);
        if (ShowMessageBox(window_, StringText(359).c_str(), title.c_str(), MB_YESNO) != BOX_YES) {
            refresh();
            return 0;
        }
    }
    // The target first: a fetch that ends at once delivers to it.
    desktop_->spoolTarget = kSpoolPrintTarget;
    desktop_->printNextSpoolFile(chosen);
    // The window goes only after the fetch has been handed its own copy of the entries, so nothing
    // later depends on the list control.
    close();
    return 34015;
}

// Keeps to one window: a second call shows and raises the existing one. For a new one, window_ is
// not set here but by init, which runs inside the creation call, so the list is already filled
// when the window is shown.
bool PrintFilesDlg::show() {
    if (window_) {
        ShowWindow(static_cast<HWND>(window_), SW_SHOW);
        BringToForeground(static_cast<HWND>(window_));
        return true;
    }
    HWND dialog = CreateModelessDialog(IDD_PRINT_FILES, static_cast<HWND>(GetMainWindow()), &PrintFilesDialogProc::run,
                                       reinterpret_cast<LPARAM>(this));
    if (!dialog) {
        LogPrint(LOG_ERROR, "The Print Manager could not be made (error %u)\n", unsigned(GetLastError()));
        return false;
    }
    ShowWindow(dialog, SW_SHOW);
    BringToForeground(dialog);
    return true;
}

// DestroyWindow runs the WM_DESTROY handler before it returns, and that frees the menu and the
// hook and clears window_. A further call finds null and does nothing.
void PrintFilesDlg::close() {
    if (HWND dialog = static_cast<HWND>(window_)) DestroyWindow(dialog);
    window_ = nullptr;
}

// Refreshes never overlap. A request that arrives while one is running only sets refreshAgain_,
// and the running one makes another pass; several requests during one pass are answered by a
// single extra pass.
void PrintFilesDlg::refresh() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (refreshBusy_) {
            refreshAgain_ = true;
            return;
        }
        refreshBusy_ = true;
    }
    for (;;) {
        if (HWND dialog = static_cast<HWND>(window_)) {
            fillList();
            HWND list = ListOf(dialog);
            // On the first fill nothing has been marked yet, so row 0 is selected to give the
            // buttons and the keyboard something to act on. Later refreshes find a mark and leave
            // the user's selection alone.
            if (ListView_GetSelectionMark(list) < 0 && ListView_GetItemCount(list) > 0) {
                ListView_SetItemState(list, 0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
                ListView_SetSelectionMark(list, 0);
            }
            updateButtons();
        }
        // Testing refreshAgain_ and clearing refreshBusy_ happen under one lock. Between two
        // separate locks a new request could see a busy refresh, set the flag and return, and its
        // entry would wait unseen until the next refresh.
        std::lock_guard<std::mutex> guard(lock_);
        if (!refreshAgain_) {
            refreshBusy_ = false;
            return;
        }
        refreshAgain_ = false;
    }
}

// Merges the entries into the list by name: a known name gets its date and size rewritten, a new
// one is appended. Rows are not rebuilt, which keeps the selection and scroll position across
// refreshes.
void PrintFilesDlg::fillList() {
    HWND list = ListOf(static_cast<HWND>(window_));
    const std::vector<SpoolEntry> entries = copyEntries();
    HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    for (const SpoolEntry& entry : entries) {
        std::u16string name = Wide(entry.name);
        LVFINDINFOW find = {};
        find.flags = LVFI_STRING;
        find.psz = WideStr(name);
        // Starting at -1 searches from the first row. Two entries with the same name therefore
        // share one row, and the later one's date and size are what it shows.
        int row = ListView_FindItem(list, -1, &find);
        if (row < 0) {
            LVITEMW item = {};
            // The row's print kind is its image and its item parameter.
            item.mask = LVIF_TEXT | LVIF_PARAM | LVIF_IMAGE;
            // The current count as index appends the row. The control's answer, not this number,
            // is used afterwards, because the control decides the final position and answers -1 on
            // failure.
            item.iItem = ListView_GetItemCount(list);
            item.pszText = const_cast<LPWSTR>(WideStr(name));
            item.lParam = printKind(entry);
            // The kind doubles as image index, so the values 0, 1 and 2 must keep the order in
            // which init adds the three icons.
            item.iImage = int(item.lParam);
            row = int(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
            if (row < 0) continue;
        }
        SetRowText(list, row, 1, SpoolDateText(entry.time));
        SetRowText(list, row, 2, std::to_string(entry.size));
    }
    SetCursor(previous);
}

// Derives the state of the three commands from the rows and the selection alone, so it can be
// called after any change. Button and popup item are set together and cannot disagree.
void PrintFilesDlg::updateButtons() {
    HWND dialog = static_cast<HWND>(window_);
    if (!dialog) return;
    HWND list = ListOf(dialog);
    const int rows = ListView_GetItemCount(list);
    EnableCommand(dialog, popup_, IDC_PRINT_FILES_DOWNLOAD, rows > 0);
    if (rows == 0) {
        EnableCommand(dialog, popup_, IDC_PRINT_FILES_PRINT, false);
        EnableCommand(dialog, popup_, IDC_PRINT_FILES_DELETE, false);
        // Print, Download and Delete are all disabled now, and a disabled control takes no
        // keyboard input, so the focus moves to a button that still works.
        SetFocus(GetDlgItem(dialog, IDCANCEL));
        return;
    }
    EnableCommand(dialog, popup_, IDC_PRINT_FILES_DELETE, true);
    const int selected = ListView_GetSelectedCount(list);
    // The default printer as it is now: one set or removed while the dialog is open counts.
    bool print = HasDefaultPrinter();
    for (int row = -1; print && (row = ListView_GetNextItem(list, row, LVNI_SELECTED)) >= 0;) {
        LVITEMW item = {};
        item.mask = LVIF_PARAM;
        item.iItem = row;
        ListView_GetItem(list, &item);
        // Refused files block Print outright. A file with a warning may be printed only by itself,
        // because printSelected asks its question for a single file: one row of kind 1 leaves
        // Print enabled, while rows of kinds 0 and 1 together disable it.
        if (item.lParam == 2 || (item.lParam == 1 && selected > 1)) print = false;
    }
    EnableCommand(dialog, popup_, IDC_PRINT_FILES_PRINT, print);
}

// Takes screen coordinates, as TrackPopupMenu does; callers convert from the list's client area.
// The chosen item comes back to the dialog as an ordinary WM_COMMAND with the same id as the
// button.
void PrintFilesDlg::openPopup(int x, int y) {
    HWND dialog = static_cast<HWND>(window_);
    if (!dialog || !popup_) return;
    SetFocus(ListOf(dialog));
    TrackPopupMenu(static_cast<HMENU>(popup_), TPM_RIGHTBUTTON, x, y, 0, dialog, nullptr);
}

// Marks the entries of the selected rows and starts the fetch with the printer as target. It
// answers false only when the user declines the warning, which tells the callers that look at the
// answer to keep the window open.
bool PrintFilesDlg::printSelected() {
    HWND dialog = static_cast<HWND>(window_);
    HWND list = ListOf(dialog);
    // Names are collected before the question and looked up after it. The box dispatches messages
    // while it waits, so positions in entries_ could have changed by then.
    std::vector<std::string> names;
    int warned = 0;
    for (int row = -1; (row = ListView_GetNextItem(list, row, LVNI_SELECTED)) >= 0;) {
        names.push_back(RowName(list, row));
        LVITEMW item = {};
        item.mask = LVIF_PARAM;
        item.iItem = row;
        ListView_GetItem(list, &item);
        warned += item.lParam == 1;
    }
    if (names.size() == 1 && warned == 1) {
        const std::string title = StringText(266);
        if (ShowMessageBox(dialog, StringText(240).c_str(), title.c_str(), MB_YESNO | MB_ICONQUESTION) != BOX_YES)
            return false;
    }
    std::vector<SpoolEntry> chosen;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const std::string& name : names)
            for (SpoolEntry& entry : entries_)
                if (entry.name == name) {
                    // State 1 marks an entry for this fetch. Only the first entry of that name is
                    // marked, and the copy taken below carries the marks together with the
                    // unmarked entries.
                    entry.state = 1;
                    break;
                }
        chosen = entries_;
    }
    desktop_->spoolTarget = kSpoolPrintTarget;
    desktop_->printNextSpoolFile(chosen);
    return true;
}

// Asks for a file name until one passes both checks or the user cancels. Cancelling answers false
// before any entry is marked, so the list is as it was. With several rows selected only the first
// is saved.
bool PrintFilesDlg::saveOneFile() {
    HWND dialog = static_cast<HWND>(window_);
    HWND list = ListOf(dialog);
    const int row = ListView_GetNextItem(list, -1, LVNI_SELECTED);
    if (row < 0) return false;
    const std::string name = RowName(list, row);
    const uint32_t size = RowSize(list, row);
    chosenPath_.clear();
    // The dialog expects pairs of label and pattern, each ended by a zero, and one more zero after
    // the last. The zeros are added as single characters because a literal would end at its first
    // one.
    const std::u16string filter = Wide(StringText(172) + " (*.*)") + u'\0' + u"*.*" + u'\0' + u'\0';
    const std::u16string folder = Wide(lastFolder_.empty() ? getDocumentsFolder() : lastFolder_);
    std::string path;
    for (;;) {
        // The buffer is both the suggested name and the result, so each round starts afresh from
        // the row's name instead of the path just turned down. The name is cut to 259 characters,
        // which leaves the last of the 260 for the terminator.
        WCHAR file[MAX_PATH] = {};
        const std::u16string preset = Wide(name).substr(0, MAX_PATH - 1);
        memcpy(file, preset.data(), preset.size() * sizeof(char16_t));
        OPENFILENAMEW save = {};
        save.lStructSize = sizeof save;
        save.hwndOwner = dialog;
        save.lpstrFilter = WideStr(filter);
        save.lpstrFile = file;
        save.nMaxFile = MAX_PATH;
        save.lpstrInitialDir = WideStr(folder);
        save.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
        if (!GetSaveFileNameW(&save)) return false;
        path = WideToUtf8(reinterpret_cast<const char16_t*>(file), size_t(lstrlenW(file)));
        // The drive is checked first, and the free space only when the drive is accepted. Either
        // refusal opens the dialog again.
        if (checkDestinationDrive(dialog, path) && checkFreeSpace(dialog, path, size)) break;
    }
    chosenPath_ = path;
    std::vector<SpoolEntry> chosen;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (SpoolEntry& entry : entries_)
            if (entry.name == name) {
                entry.state = 1;
                break;
            }
        chosen = entries_;
    }
    // Remembers the folder for the next save: "C:\Docs\a.txt" leaves "C:\Docs".
    const size_t slash = path.find_last_of('\\');
    if (slash != std::string::npos) lastFolder_ = path.substr(0, slash);
    desktop_->spoolTarget = chosenPath_;
    desktop_->printNextSpoolFile(chosen);
    return true;
}

// Saves several rows into one folder. Nothing is marked until folder, replacements and free space
// are settled, so each early false leaves the entries unchanged.
bool PrintFilesDlg::saveToFolder() {
    HWND dialog = static_cast<HWND>(window_);
    HWND list = ListOf(dialog);
    // Names, sizes and the later taken flags are parallel: index i is the same file in all three.
    std::vector<std::string> names;
    std::vector<uint32_t> sizes;
    for (int row = -1; (row = ListView_GetNextItem(list, row, LVNI_SELECTED)) >= 0;) {
        names.push_back(RowName(list, row));
        sizes.push_back(RowSize(list, row));
    }
    chosenPath_.clear();
    // A remembered folder that no longer exists has no attributes; the documents folder then takes
    // its place as the browser's starting point.
    const DWORD attributes = GetFileAttributesW(WideStr(Wide(lastFolder_)));
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN)))
        lastFolder_ = getDocumentsFolder();
    std::string folder;
    std::vector<bool> taken;
    for (;;) {
        // A cancelled browser leaves no folder to offer next time.
        lastFolder_ = BrowseForFolder(dialog, StringText(183), lastFolder_);
        folder = lastFolder_;
        if (folder.empty()) return false;
        if (!checkDestinationDrive(dialog, folder)) continue;
        // The first callback tells whether a target path already exists, the second asks the user
        // about replacing it. The result says for each name whether it is to be fetched.
        taken = ChooseFolderFiles(
            folder, names,
            [](const std::string& path) { return GetFileAttributesW(WideStr(Wide(path))) != INVALID_FILE_ATTRIBUTES; },
            [dialog](const std::string& path) { return AskReplaceFile(dialog, path); });
        // The sum is 64 bits wide because the sizes are 32: two files of 3,000,000,000 bytes make
        // 6,000,000,000, more than 32 bits hold. Files the user left out do not count towards the
        // space needed.
        uint64_t total = 0;
        size_t count = 0, last = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            if (!taken[i]) continue;
            total += sizes[i];
            ++count;
            last = i;
        }
        if (count == 0) return false;
        // One file taken is delivered as a file path, several into the folder.
        chosenPath_ = count == 1 ? FolderFilePath(folder, names[last]) : folder;
        if (checkFreeSpace(dialog, chosenPath_, total)) break;
    }
    std::vector<SpoolEntry> chosen;
    bool tooLong = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (size_t i = 0; i < names.size(); ++i) {
            if (!taken[i]) continue;
            for (SpoolEntry& entry : entries_)
                if (entry.name == names[i]) {
                    entry.state = 1;
                    break;
                }
            tooLong = tooLong || Wide(FolderFilePath(folder, names[i])).size() > MAX_PATH;
        }
        chosen = entries_;
    }
    // The box waits until the lock is released, since it dispatches messages while open. It only
    // informs; the fetch starts whatever its length test found.
    if (tooLong) {
        const std::string title = StringText(266);
        ShowMessageBox(dialog, FillText(StringText(228), {std::to_string(MAX_PATH)}, 1024).c_str(), title.c_str(),
                       MB_OK | MB_ICONINFORMATION);
    }
    desktop_->spoolTarget = chosenPath_;
    desktop_->printNextSpoolFile(chosen);
    return true;
}

// With no row or one row selected this goes to saveOneFile, which answers false when there is
// none.
bool PrintFilesDlg::download() {
    HWND list = ListOf(static_cast<HWND>(window_));
    return ListView_GetSelectedCount(list) > 1 ? saveToFolder() : saveOneFile();
}

// Sends one delete request per selected row and takes the row off the list at once, without
// waiting for an answer. The title shows the work in progress and is put back at the end.
void PrintFilesDlg::deleteSelected() {
    HWND dialog = static_cast<HWND>(window_);
    HWND list = ListOf(dialog);
    if (ListView_GetSelectedCount(list) == 0) return;
    const std::string caption = StringText(288);
    if (ShowMessageBox(dialog, StringText(188).c_str(), caption.c_str(), MB_YESNO | MB_ICONQUESTION) != BOX_YES) return;
    ZelDispatcher* dispatcher = desktop_->getDispatcher();
    HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    const std::string title = WindowTextUtf8(dialog);
    SetWindowTextUtf8(dialog, StringText(266) + " - " + StringText(288) + " - " + StringText(196));
    int first = -1;
    // Searches from the top each time because a deletion moves the rows below it up: with rows 1
    // and 2 selected, deleting row 1 turns row 2 into the new row 1.
    for (int row; (row = ListView_GetNextItem(list, -1, LVNI_SELECTED)) >= 0;) {
        if (first < 0) first = row;
        const std::string name = RowName(list, row).substr(0, 255);
        if (dispatcher) dispatcher->requestProxyFileDelete("spool/" + name, 4);
        ListView_DeleteItem(list, row);
        const int next = ListView_GetNextItem(list, -1, LVNI_SELECTED);
        if (next >= 0) ListView_EnsureVisible(list, next, FALSE);
        // No messages are dispatched in this loop, so the list is repainted explicitly for the
        // user to see the rows go.
        UpdateWindow(list);
    }
    const int rows = ListView_GetItemCount(list);
    if (rows > 0) {
        // Selects the row that moved into the first gap, or the last row when the gap was at the
        // end: deleting rows 3 and 4 of five leaves three rows, first is 3, and row 2 is selected.
        const int row = first < rows ? first : rows - 1;
        ListView_SetItemState(list, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        ListView_SetSelectionMark(list, row);
    }
    SetWindowTextUtf8(dialog, title);
    // Setting a null cursor would make the pointer vanish, so the arrow stands in when there was
    // none before.
    SetCursor(previous ? previous : LoadCursorW(nullptr, IDC_ARROW));
    updateButtons();
}

// The order matters: window_, the user data, the menu and the columns must all be there before
// refresh(), which does nothing without window_, writes into the columns and enables the popup's
// items.
void PrintFilesDialogProc::init(PrintFilesDlg* self, HWND dialog) {
    self->window_ = dialog;
    // The folder Download offers first (read, never written back).
    char folder[MAX_PATH] = {};
    DWORD bytes = sizeof folder;
    self->lastFolder_.clear();
    if (RegGetValueA(HKEY_CURRENT_USER, "Software\\Brambleshaw\\Lattexa\\Orvane Kolvix Client x64", "LogTraceSpoolDir",
                     RRF_RT_REG_SZ, nullptr, folder, &bytes) == ERROR_SUCCESS)
        self->lastFolder_ = folder;
    SetWindowLongPtrW(dialog, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    std::string title = StringText(288);
    // The title gets the session's host and display number, so host "alpha" with display 3 ends in
    // " - alpha:3".
    if (ZelDesktop* desktop = self->desktop_)
        title += " - " + desktop->sessionTitle.hostName + ":" + std::to_string(desktop->settings.displayNumber);
    SetWindowTextUtf8(dialog, title);
    SetApplicationIcon(dialog);
    AttachDialogKeys(dialog);
    // Only menu_ is owned. popup_ is its first submenu and goes with it, so WM_DESTROY destroys
    // menu_ and merely clears popup_.
    self->menu_ = LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDM_PRINT_FILES_POPUP));
    self->popup_ = self->menu_ ? GetSubMenu(static_cast<HMENU>(self->menu_), 0) : nullptr;
    g_printFilesWindow = dialog;
    // A hook for this thread only, which is why no module handle is needed. It sees F1 whichever
    // control of the dialog has the focus.
    if (!g_printFilesHelpHook)
        g_printFilesHelpHook = SetWindowsHookExW(WH_KEYBOARD, PrintFilesHelpKey, nullptr, GetCurrentThreadId());
    HWND list = ListOf(dialog);
    ListView_SetExtendedListViewStyleEx(list, LVS_EX_FULLROWSELECT | LVS_EX_HEADERDRAGDROP,
                                        LVS_EX_FULLROWSELECT | LVS_EX_HEADERDRAGDROP);
    // Row images by print kind (printable, with a warning, not printable); the list owns them.
    const int iconWidth = GetSystemMetrics(SM_CXSMICON), iconHeight = GetSystemMetrics(SM_CYSMICON);
    if (HIMAGELIST images = ImageList_Create(iconWidth, iconHeight, ILC_MASK | ILC_COLOR16, 3, 0)) {
        for (int icon : {IDI_PRINT_ROW_PRINTABLE, IDI_PRINT_ROW_WARNING, IDI_PRINT_ROW_REFUSED}) {
            HICON handle = HICON(
                LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(icon), IMAGE_ICON, iconWidth, iconHeight, 0));
            // The image list keeps its own copy of the picture, so the icon can be destroyed right
            // after.
            ImageList_AddIcon(images, handle);
            if (handle) DestroyIcon(handle);
        }
        ListView_SetImageList(list, images, LVSIL_SMALL);
    }
    const struct {
        uint32_t text;
        int width;
    } columns[] = {{341, 200}, {351, 141}, {293, 75}};
    // The column positions are relied on elsewhere: fillList writes the date to 1 and the size to
    // 2, while RowName reads column 0 and RowSize column 2.
    for (int i = 0; i < 3; ++i) {
        std::u16string name = Wide(StringText(columns[i].text));
        LVCOLUMNW column = {};
        column.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        column.fmt = LVCFMT_LEFT;
        column.cx = columns[i].width;
        column.pszText = const_cast<LPWSTR>(WideStr(name));
        column.iSubItem = i;
        SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(i), reinterpret_cast<LPARAM>(&column));
    }
    self->refresh();
    SetFocus(list);
}

void PrintFilesDialogProc::command(PrintFilesDlg* self, HWND dialog, int id) {
    switch (id) {
        case IDC_PRINT_FILES_PRINT:
            // Closes only when the fetch was started; a declined warning or a cancelled file
            // dialog leaves the window open for another try.
            if (self->printSelected()) self->close();
            return;
        case IDC_PRINT_FILES_DOWNLOAD:
            if (self->download()) self->close();
            return;
        case IDC_PRINT_FILES_DELETE: self->deleteSelected(); return;
        case IDOK:
            // Enter prints when it may, else downloads when it may, and closes in any case.
            if (IsWindowEnabled(GetDlgItem(dialog, IDC_PRINT_FILES_PRINT)))
                self->printSelected();
            else if (IsWindowEnabled(GetDlgItem(dialog, IDC_PRINT_FILES_DOWNLOAD)))
                self->download();
            self->close();
            return;
        case IDCANCEL:
        case kCommandClose: self->close(); return;
        case kCommandHelp:
            SetFocus(GetDlgItem(dialog, IDCANCEL));
            OpenHelpTopic("print_manager");
            return;
        default: return;
    }
}

// A double click on a row prints it when Print may, else saves it as one file; the dialog closes
// once the fetch has started.
void PrintFilesDialogProc::rowActivated(PrintFilesDlg* self, HWND dialog) {
    bool started = false;
    if (IsWindowEnabled(GetDlgItem(dialog, IDC_PRINT_FILES_PRINT)))
        started = self->printSelected();
    else if (IsWindowEnabled(GetDlgItem(dialog, IDC_PRINT_FILES_DOWNLOAD)))
        started = self->saveOneFile();
    if (started) self->close();
}

// Exceptions are caught and logged here because they must not travel through the Windows code that
// calls this procedure.
INT_PTR CALLBACK PrintFilesDialogProc::run(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        // Null for messages that come before init has stored the object and after WM_DESTROY has
        // cleared it, so each case that uses it tests it first.
        PrintFilesDlg* self = reinterpret_cast<PrintFilesDlg*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
        switch (message) {
            // The object comes from the creation parameter here, as the user data is not set yet.
            // FALSE tells Windows to keep the focus that init put on the list.
            case WM_INITDIALOG: init(reinterpret_cast<PrintFilesDlg*>(lParam), dialog); return FALSE;
            case WM_COMMAND:
                if (self) command(self, dialog, LOWORD(wParam));
                return TRUE;
            case WM_NOTIFY: {
                const NMHDR* header = reinterpret_cast<const NMHDR*>(lParam);
                if (!self || header->idFrom != IDC_PRINT_FILES_LIST) return FALSE;
                HWND list = header->hwndFrom;
                switch (header->code) {
                    // Comes for every row inserted or whose selection changes, including changes
                    // made by refresh and deleteSelected, so the commands follow the selection.
                    case LVN_ITEMCHANGED: self->updateButtons(); break;
                    case LVN_KEYDOWN: {
                        const WORD key = reinterpret_cast<const NMLVKEYDOWN*>(lParam)->wVKey;
                        if (key == VK_DELETE && IsWindowEnabled(GetDlgItem(dialog, IDC_PRINT_FILES_DELETE))) {
                            self->deleteSelected();
                        } else if (key == VK_APPS || (key == VK_F10 && (GetKeyState(VK_SHIFT) & 0x8000))) {
                            // At the selection-mark row's left edge, 15 pixels below its top.
                            RECT row = {};
                            const int mark = ListView_GetSelectionMark(list);
                            if (mark >= 0) ListView_GetItemRect(list, mark, &row, LVIR_BOUNDS);
                            POINT at = {row.left, row.top + 15};
                            ClientToScreen(list, &at);
                            self->openPopup(at.x, at.y);
                        }
                        break;
                    }
                    case NM_CLICK:
                    case NM_DBLCLK:
                    case NM_RCLICK:
                    case NM_RDBLCLK: {
                        const int row = reinterpret_cast<const NMITEMACTIVATE*>(lParam)->iItem;
                        if (row < 0) {
                            // Empty space keeps a selection: the selection-mark row's.
                            const int mark = ListView_GetSelectionMark(list);
                            // A click on empty space clears the list's selection; selecting the
                            // marked row again keeps the commands aimed at a file.
                            if (mark >= 0)
                                ListView_SetItemState(list, mark, LVIS_SELECTED | LVIS_FOCUSED,
                                                      LVIS_SELECTED | LVIS_FOCUSED);
                            self->updateButtons();
                        } else if (header->code == NM_DBLCLK) {
                            rowActivated(self, dialog);
                        } else if (header->code == NM_RCLICK) {
                            // The click position is relative to the list, while the popup menu
                            // wants screen coordinates.
                            POINT at = reinterpret_cast<const NMITEMACTIVATE*>(lParam)->ptAction;
                            ClientToScreen(list, &at);
                            self->openPopup(at.x, at.y);
                        } else {
                            self->updateButtons();
                        }
                        break;
                    }
                    default: break;
                }
                return TRUE;
            }
            case WM_CLOSE:
                if (self) self->close();
                return TRUE;
            // Undoes what init set up, however the window came to be destroyed. The object
            // outlives its window, so its handles are cleared and show() can make a new one.
            case WM_DESTROY:
                DetachDialogKeys(dialog);
                if (g_printFilesHelpHook) UnhookWindowsHookEx(g_printFilesHelpHook);
                g_printFilesHelpHook = nullptr;
                if (g_printFilesWindow == dialog) g_printFilesWindow = nullptr;
                if (self) {
                    if (self->menu_) DestroyMenu(static_cast<HMENU>(self->menu_));
                    self->menu_ = self->popup_ = nullptr;
                    self->window_ = nullptr;
                }
                // Detaches the object last, so messages that still arrive during destruction find
                // no object to work on.
                SetWindowLongPtrW(dialog, GWLP_USERDATA, 0);
                return TRUE;
            default: return FALSE;
        }
    } catch (...) {
        LogPrint(LOG_ERROR, "Print Manager: a message failed\n");
        return FALSE;
    }
}
