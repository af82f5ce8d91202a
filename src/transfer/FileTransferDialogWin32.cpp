// Win32: the file and print manager (dialog 421) on the notifier thread.
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../resources/resource.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/FileTransfer.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/AppResources.h"
#include "shell/AppUtilities.h"
#include "shell/DesktopServices.h"
#include "shell/DialogControlsWin32.h"
#include "shell/MessageBoxes.h"
#include "shell/NoticeViewerWin32.h"
#include "shell/ZelDesktop.h"
#include "shell/ZelInputState.h"
#include "transfer/FileManagerModel.h"
#include "transfer/FileTransferDialog.h"
#include "transfer/TransferServicesWin32.h"

namespace {

// Messages from the transfer and the batch handler.
enum : UINT {
    // Numbers shared with the senders, which reach the window through TransferDialogMessage, so a
    // value cannot change on one side alone. They lie above WM_USER (1024), clear of the system's
    // own messages. kProgress carries the bytes done and the total in wParam and lParam; kFileName
    // carries a pointer to the name in lParam.
    kListingEnd = 1078,
    kTransferBegins = 1079,
    kProgress = 1080,
    kUploadEnded = 1081,
    kTransferFailed = 1082,
    kRenamed = 1083,
    kRenameFailed = 1084,
    kDeleted = 1085,
    kDeleteFailed = 1086,
    kListed = 1087,
    kListingFailed = 1088,
    kDownloadEnded = 1089,
    kCleanUp = 1090,
    kFileName = 1091,
};
// Positions in the image list, so init must add its icons in this order. The code also uses them
// as the kind of a row: whatever is not kImageFile counts as a folder, ".." included.
enum : int { kImageFile = 0, kImageFolder = 1, kImageParent = 2 };
// Pane numbers, which also index rows_.
enum : int { kLocal = 0, kRemote = 1 };
constexpr int kHelpCommand = 99;

std::u16string Wide(const std::string& text) { return Utf8ToWide(text); }

std::string Utf8(const WCHAR* text) {
    return WideToUtf8(reinterpret_cast<const char16_t*>(text), size_t(lstrlenW(text)));
}

// Only the first "%s" is filled, and by plain replacement, so a '%' in a file name stays as it is.
// A text without "%s" comes back unchanged.
std::string Fill(uint32_t id, const std::string& value) {
    std::string text = StringText(id);
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, value);
    return text;
}

int32_t Box(HWND owner, const std::string& text, UINT flags) {
    return ShowMessageBox(owner, text.c_str(), StringText(266).c_str(), flags);
}

// The session's dispatcher (null without a session).
ZelDispatcher* Dispatcher() {
    ZelDesktop* desktop = getDesktop();
    return desktop ? desktop->getDispatcher() : nullptr;
}

// Runs `work` on the session's transfer under the batch lock with its writer set.
template <class Work>
void WithTransfer(Work work) {
    // Without a session or a transfer the work is silently left out, so a caller that collects a
    // result through a capture must start it with a usable default. The mutex is recursive, so
    // work that leads back here on the same thread does not block itself. The writer is set anew
    // each time, before the work can send anything with it.
    ZelDispatcher* dispatcher = Dispatcher();
    if (!dispatcher) return;
    std::lock_guard<std::recursive_mutex> guard(dispatcher->batchLock);
    if (!dispatcher->transfer) return;
    dispatcher->transfer->setWriter(dispatcher->requestWriter);
    work(*dispatcher->transfer);
}

// What the server's status 9 named: its user or its host ("" when none).
std::string ServerNamed(bool user) {
    std::string name;
    WithTransfer([&](FileTransfer& transfer) { name = user ? transfer.serverUser() : transfer.serverHost(); });
    return name;
}

// One row of a pane as the sort reads it; the row's item parameter is its index here.
struct Row : PaneRow {
    int32_t type = 0;  // remote rows: the server's type (1 folder; else a file of that print class)
    std::string dateText;
};

// Local time in the user's short date and time formats; an empty text when the time cannot be
// converted.
std::string DateText(const FILETIME& utc) {
    FILETIME local;
    SYSTEMTIME time;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &time)) return {};
    WCHAR date[64] = {}, clock[64] = {};
    GetDateFormatW(LOCALE_USER_DEFAULT, LOCALE_USE_CP_ACP, &time, nullptr, date, 64);
    GetTimeFormatW(LOCALE_USER_DEFAULT, LOCALE_USE_CP_ACP, &time, nullptr, clock, 64);
    return Utf8(date) + " " + Utf8(clock);
}

// The KB count in the locale's number format without decimals, then " KB".
std::string KbText(uint64_t kb) {
    const std::u16string digits = Wide(std::to_string(kb));
    WCHAR formatted[64] = {};
    std::string text = std::to_string(kb);
    // The format is expected to end in a separator and two decimals, and those three characters
    // are cut off: 1234 becomes "1,234.00" and then "1,234" in a US English locale. If formatting
    // fails, the plain digits are shown.
    if (GetNumberFormatW(LOCALE_USER_DEFAULT, LOCALE_NOUSEROVERRIDE, WideStr(digits), nullptr, formatted, 64) > 0) {
        text = Utf8(formatted);
        text.resize(text.size() > 3 ? text.size() - 3 : 0);
    }
    return text + " " + StringText(676);
}

FILETIME UnixToFileTime(int64_t seconds) {
    // A FILETIME counts 100 ns steps from 1601, so seconds are multiplied by 10,000,000 and moved
    // by the distance from 1601 to 1970. 0 seconds gives 116444736000000000, the start of 1970.
    const uint64_t ticks = uint64_t(seconds) * 10000000ull + 116444736000000000ull;
    FILETIME time;
    time.dwLowDateTime = DWORD(ticks);
    time.dwHighDateTime = DWORD(ticks >> 32);
    return time;
}

// The way back from UnixToFileTime, dropping fractions of a second, so that local and remote rows
// hold times in the same unit.
int64_t FileTimeToUnix(const FILETIME& time) {
    const uint64_t ticks = uint64_t(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    return (int64_t(ticks) - 116444736000000000ll) / 10000000;
}

class FileTransferDialog;

// Process-wide manager state.
struct ManagerState {
    // Null as soon as the window goes, while `dialog` lives on until DestroyFileTransferDialog. A
    // set `dialog` therefore does not mean that the manager is open; test `window` for that.
    HWND window = nullptr;
    FileTransferDialog* dialog = nullptr;  // owned
    HHOOK keyboardHook = nullptr;
    // The list row the batch transfers next. -1 means no further row; a failed transfer sets 0,
    // which also ends the batch.
    int32_t batchIndex = -1;
    // Set by the Abort button and by a failed transfer, cleared when a transfer begins. While it
    // is set, transferEnded starts no further row.
    bool aborted = false;
    // Once a setting has turned it on, it stays on for later manager windows of the process.
    bool historyOn = false;
    // Overwritten by each call of getSelectedEntryAt that finds its row, so callers that go on to
    // read other rows copy it first.
    std::string name;  // the name of the row read last
    // The remote entries of the listing under way, the most recent first.
    std::deque<TransferListingEntry> entries;
} g;

// The object behind the manager's window; handle receives its messages and passes them on. The
// local pane is listed at once. The remote pane is only asked for: requestRemoteListing sends a
// request, listedPath and the entries arrive later, and kListingEnd makes fillRemote show them. A
// transfer runs the same way: transferNextSelected starts one row, and the end message leads to
// transferEnded, which lists the receiving pane again and starts the next selected row. The Abort
// button's enabled state serves as the mark that a transfer is running.
class FileTransferDialog {
public:
    static constexpr const char* kFailure = "The File and Print Manager failed";

    INT_PTR handle(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

    // The listing calls of the batch handler.
    void listedPath(const std::string& path, char drive, const std::string& drivePath) {
        // The current remote directory changes here, before the rows arrive with kListingEnd. The
        // path is also kept for its drive, so that choosing the drive in the combo leads back to
        // it; anything but a capital letter leaves the drives alone.
        remoteDirectory_ = path;
        if (drive >= 'A' && drive <= 'Z') remoteDrives_[drive - 'A'] = drivePath;
    }

private:
    HWND pane(int which) const { return which == kRemote ? remote_ : local_; }
    void init(HWND dialog);
    void destroyed(bool notice);
    void command(int id, int code);
    LRESULT notify(NMHDR* header);
    void enterMenu(HMENU menu);

    void fillLocalDrives();
    bool selectDriveInCombo(HWND combo, const std::string& path);
    void listLocalDirectory(const std::string& path, const std::string& nameToSelect = {});
    void requestRemoteListing(const std::string& path, const std::string& nameToSelect = {},
                              const std::string& alternative = {});
    void fillRemote();
    void addRow(int which, const Row& row, bool parent, int* position);
    void finishListing(int which, int selectRow);
    void sortPane(int which, int column, bool ascending);
    void sortPaneByHeader(int which);
    int toggleSortColumn(int which, int column);

    int getSelectedEntry(int which, bool* folder);
    int getSelectedEntryAt(int which, int row, bool* folder);
    const Row* rowAt(int which, int index) const;
    bool parentOrNothingSelected(int which);
    void updateTransferButtons();

    void transferNextSelected(int which);
    void transferEnded(int which);
    bool checkTransferSizeLimit(int which, int row, bool folder);
    void openEntry(int which);
    void printEntry(int which);
    void deleteSelection(int which);
    void renameEnded(int which, const std::string& text);
    void setProgress(uint64_t done, uint64_t total);
    void setStatus(const std::string& text);
    void setLocalPathEdit(const std::string& text);
    std::string historyUser() const;
    std::string historyHost() const;

    HWND window_ = nullptr, remote_ = nullptr, local_ = nullptr, localCombo_ = nullptr, remoteCombo_ = nullptr;
    // In the order of the tips table in init; notify relies on 4 and 5 being the two drive combos.
    HWND tooltips_[6] = {};
    HIMAGELIST images_ = nullptr;
    HMENU menu_ = nullptr;
    // The pane that the popup menu and its commands act on. A right click, a key press or the
    // start of a label edit sets it, so it must be set before the menu opens.
    int menuPane_ = kLocal;
    // True until the pane's first listing is settled. A starting folder that cannot be opened is
    // then replaced without a message box: by the Documents folder locally, by a request with an
    // empty path remotely.
    bool firstLocal_ = true, firstRemote_ = true;
    bool failed_ = false;  // the server failed the transfer that ends next (its bar stays at 0)
    std::string localDirectory_, remoteDirectory_;
    // The directory last shown on each drive, indexed by letter minus 'A'. init fills in "A:" to
    // "Z:", so a drive not visited yet still has a path.
    std::string localDrives_[26], remoteDrives_[26];
    // The names fillRemote looks for when the listing arrives. The second is used when the first
    // is not there, which brings back the old name after a failed rename.
    std::string nameToSelect_, alternativeName_;
    std::string uploadedFolder_;
    std::string currentFile_;
    TransferHistory history_;
    std::vector<Row> rows_[2];  // by pane, indexed by the rows' item parameters
};

void FileTransferDialog::setLocalPathEdit(const std::string& text) {
    SetDialogItemText(window_, IDC_FT_LOCAL_PATH, text);
}

// The user half of the history's key, as historyHost is the host half. Looking up and adding both
// go through these two, so a record is found again under the names it was stored with.
std::string FileTransferDialog::historyUser() const {
    const std::string user = ServerNamed(true);
    return user.empty() ? SettingsGetString("UserLoginName", "") : user;
}

std::string FileTransferDialog::historyHost() const {
    std::string host = ServerNamed(false);
    if (host.empty())
        if (ZelDesktop* desktop = getDesktop()) host = desktop->getHostText();
    return host;
}

// ---- keyboard ----------------------------------------------------------------------------------

// F1 alone (not held, no other key down) opens the manager's help and goes no further.
LRESULT CALLBACK HelpKeyHook(int code, WPARAM key, LPARAM flags) {
    if (code == HC_ACTION && key == VK_F1 && g.window) {
        // Bit 30 of the flags tells that the key was already down, so auto-repeat does not count
        // as a press. On release F1 reads as up and the first test holds.
        bool alone = (GetKeyState(VK_F1) & 0x8000) == 0 || !(flags & 0x40000000);
        for (int other = 1; alone && other < 256; ++other)
            if (other != VK_F1 && (getLogicalKeyState(other) & 0x8000)) alone = false;
        if (alone) {
            // Bit 31 marks the release. It opens nothing but is swallowed like the press, so the
            // focused control does not see half a keystroke.
            if (!(flags & 0x80000000)) SendMessageW(g.window, WM_COMMAND, kHelpCommand, 0);
            return 1;
        }
    }
    return CallNextHookEx(nullptr, code, key, flags);
}

// ---- initialisation and end --------------------------------------------------------------------

void FileTransferDialog::init(HWND dialog) {
    window_ = dialog;
    remote_ = GetDlgItem(dialog, IDC_FT_REMOTE_LIST);
    local_ = GetDlgItem(dialog, IDC_FT_LOCAL_LIST);
    localCombo_ = GetDlgItem(dialog, IDC_FT_LOCAL_DRIVES);
    remoteCombo_ = GetDlgItem(dialog, IDC_FT_REMOTE_DRIVES);
    for (int i = 0; i < 26; ++i) localDrives_[i] = remoteDrives_[i] = std::string(1, char('A' + i)) + ":";
    // The local folder the manager opens is the user's choice alone: the server names none.
    const std::string localSetting = FileTransfer::UserSettingText("InitialLocalPath", "");
    const std::string remoteSetting = SettingsGetString("InitialRemotePath", "");
    // Either pane's setting turns the history on, and the stored records must be loaded before
    // context.remoteHistory is looked up below.
    if (HistoryWanted(localSetting) || HistoryWanted(remoteSetting)) g.historyOn = true;
    if (g.historyOn) history_.loadSettings();
    {
        std::string folder = LaunchStartDirectory();
        while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
        // Trailing separators are gone by now, so "C:/App/" ends as "C:\App\File Transfer" with no
        // doubled separator.
        std::replace(folder.begin(), folder.end(), '/', '\\');
        createDirectories(folder + "\\File Transfer");
    }
    remoteDirectory_.clear();
    SetApplicationIcon(dialog);
    WCHAR computer[MAX_COMPUTERNAME_LENGTH + 261] = {};
    // One less than the zeroed buffer holds, so the text is terminated in any case.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 260;
    if (GetComputerNameW(computer, &size)) SetDialogItemText(dialog, IDC_FT_LOCAL_HOST, Utf8(computer));
    SetDialogItemText(dialog, IDC_FT_REMOTE_HOST, historyHost());
    // Off until fillRemote has put at least one server drive into it.
    EnableWindow(remoteCombo_, FALSE);
    updateTransferButtons();
    menu_ = LoadMenuW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDM_FT_POPUP));
    HICON refresh = HICON(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_FT_REFRESH), IMAGE_ICON, 16, 16, 0));
    for (int id : {IDC_FT_LOCAL_REFRESH, IDC_FT_REMOTE_REFRESH})
        SendDlgItemMessageW(dialog, id, BM_SETIMAGE, IMAGE_ICON, LPARAM(refresh));

    images_ = ImageList_Create(16, 16, ILC_MASK | ILC_COLOR32, 3, 1);
    for (int icon : {IDI_FT_FILE, IDI_FT_FOLDER, IDI_FT_PARENT}) {
        HICON handle = HICON(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(icon), IMAGE_ICON, 16, 16, 0));
        // The image list keeps its own copy, so the icon can be destroyed at once.
        ImageList_AddIcon(images_, handle);
        DestroyIcon(handle);
    }
    // The position in this table is the column number that compareEntries understands: name, date,
    // size. Moving an entry changes what a click on its header sorts by.
    const struct {
        uint32_t text;
        int width;
        int format;
    } columns[3] = {{341, 180, LVCFMT_LEFT}, {674, 150, LVCFMT_LEFT}, {671, 70, LVCFMT_RIGHT}};
    for (HWND list : {local_, remote_}) {
        ListView_SetExtendedListViewStyle(list, LVS_EX_FULLROWSELECT | LVS_EX_HEADERDRAGDROP);
        ListView_SetImageList(list, images_, LVSIL_SMALL);
        for (int i = 0; i < 3; ++i) {
            std::u16string text = Wide(StringText(columns[i].text));
            LVCOLUMNW column = {};
            column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
            column.fmt = columns[i].format;
            column.cx = columns[i].width;
            column.pszText = WideStr(text);
            column.iSubItem = i;
            SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(i), LPARAM(&column));
        }
    }

    // Has to come before the first local listing: selectDriveInCombo refuses a path whose drive
    // the combo does not hold.
    fillLocalDrives();
    PathContext context;
    context.documents = getDocumentsFolder();
    context.lastLocal = FileTransfer::UserSettingText("LastFileTransferDirLocal", "");
    if (const char* profile = Utf8Getenv("USERPROFILE")) context.userProfile = profile;
    if (const char* user = Utf8Getenv("USERNAME")) context.userName = user;
    context.loginName = SettingsGetString("UserLoginName", "");
    context.serverUser = ServerNamed(true);
    const std::string method = SettingsGetString("StartMethod", "");
    context.windowsHost = method == "windowsdirect" || (method == "windowsdesktop" && WindowsDesktopFlag);
    // Uses the same user and host as fillRemote does when it records a directory; empty when the
    // pair has no record.
    context.remoteHistory = history_.find(historyUser(), historyHost());
    firstLocal_ = true;
    listLocalDirectory(initialPath(localSetting, true, context));
    firstRemote_ = true;
    // Only sends the request. The remote pane stays empty until the answer arrives, which is after
    // init has returned.
    requestRemoteListing(initialPath(remoteSetting, false, context));

    // The title names the session's host and display, and the host the server named.
    const std::string text = WindowTextUtf8(dialog);
    std::string sessionHost;
    if (ZelDesktop* desktop = getDesktop()) sessionHost = desktop->getHostText();
    const std::string display = std::to_string(SettingsGetInt("DisplayNum", 0));
    const std::string named = ServerNamed(false);
    // Without a server-given name the title is "<title> - <host>:<display>"; with one, that name
    // and string 829 stand before the host.
    SetWindowTextUtf8(dialog, named.empty()
                                  ? text + " - " + sessionHost + ":" + display
                                  : text + " - " + named + " " + StringText(829) + " " + sessionHost + ":" + display);

    // Balloon tips: the two transfer buttons, the two refresh buttons and the drive combos.
    const struct {
        int control;
        uint32_t text;  // 0: supplied on demand
    } tips[6] = {{IDC_FT_UPLOAD, 672},         {IDC_FT_DOWNLOAD, 673},   {IDC_FT_LOCAL_REFRESH, 410},
                 {IDC_FT_REMOTE_REFRESH, 410}, {IDC_FT_LOCAL_DRIVES, 0}, {IDC_FT_REMOTE_DRIVES, 0}};
    for (int i = 0; i < 6; ++i) {
        HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_BALLOON,
                                   CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, dialog, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
        // A tip that cannot be made leaves its slot null and the dialog works without it;
        // destroyed skips null slots.
        if (!tip) continue;
        tooltips_[i] = tip;
        std::u16string label = tips[i].text ? Wide(StringText(tips[i].text)) : std::u16string();
        TOOLINFOW info = {};
        info.cbSize = sizeof info;
        // The tool is named by its control's handle, and the tip window watches that control's
        // mouse messages itself, so the dialog has nothing to pass on.
        info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        info.hwnd = dialog;
        info.uId = UINT_PTR(GetDlgItem(dialog, tips[i].control));
        // For the drive combos the text is asked for each time the tip is shown, through
        // TTN_GETDISPINFOW in notify, because it depends on the drive chosen then.
        info.lpszText = tips[i].text ? WideStr(label) : LPSTR_TEXTCALLBACKW;
        SendMessageW(tip, TTM_ADDTOOLW, 0, LPARAM(&info));
    }
    SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

// Runs for WM_DESTROY with the notice and for kCleanUp without it, so it can run twice for one
// object. That is why each handle is set to null once it is freed.
void FileTransferDialog::destroyed(bool notice) {
    if (notice)
        if (WQPRequestWriter* writer = WQPRequestWriter::current())
            writer->sendProxyFileTransfer(2, 1, 0, 13, 0, "", "", nullptr, 0);
    SessionDialogOpen.store(false);
    g.window = nullptr;
    // Written only while the history is on. fillRemote adds records in either case, but without a
    // load before it, saving would replace the stored history with this window's few entries.
    if (g.historyOn) history_.saveSettings();
    WithTransfer([](FileTransfer& transfer) { transfer.forgetServerNames(); });
    for (HWND& tip : tooltips_) {
        if (tip) DestroyWindow(tip);
        tip = nullptr;
    }
    if (menu_) DestroyMenu(menu_);
    menu_ = nullptr;
    if (images_) ImageList_Destroy(images_);
    images_ = nullptr;
}

// ---- drives and listings -----------------------------------------------------------------------

void FileTransferDialog::fillLocalDrives() {
    char drives[1024] = {};
    // Yields texts such as "A:\" and "C:\", each ended by a zero, with an empty one closing the
    // list. The zeroed spare byte keeps that end in place.
    const DWORD n = GetLogicalDriveStringsA(sizeof drives - 1, drives);
    // Emptying the combo drops its selection, so the position is taken here and set again once the
    // drives are back.
    const LRESULT selected = SendMessageW(localCombo_, CB_GETCURSEL, 0, 0);
    DWORD hidden = 0, size = sizeof hidden, type = 0;
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer", 0,
                      KEY_READ, &key) == ERROR_SUCCESS) {
        // A missing value, or one of another type, counts as no drive hidden.
        if (RegQueryValueExW(key, L"NODRIVES", nullptr, &type, reinterpret_cast<BYTE*>(&hidden), &size) !=
                ERROR_SUCCESS ||
            type != REG_DWORD)
            hidden = 0;
        RegCloseKey(key);
    }
    LogPrint(3, "Desktop hidden drives value = %d\n", int(hidden));
    SendMessageW(localCombo_, CB_RESETCONTENT, 0, 0);
    for (const char* drive = drives; n && n < sizeof drives && *drive; drive += strlen(drive) + 1) {
        const char letter = char(drive[0] & ~0x20);
        // The policy value holds one bit per drive from A upwards: 4 is bit 2 and hides C.
        if (letter >= 'A' && letter <= 'Z' && (hidden >> (letter - 'A')) & 1) {
            LogPrint(2, "Local drive %s:\\ is hidden.\n", drive);
            continue;
        }
        std::string text(drive, std::min<size_t>(strlen(drive), 7));
        // "C:\" is listed as "C:", the form the drive tips extend with their own '\'.
        if (!text.empty() && text.back() == '\\') text.pop_back();
        SendMessageA(localCombo_, CB_ADDSTRING, 0, LPARAM(text.c_str()));
    }
    if (selected >= 0) SendMessageW(localCombo_, CB_SETCURSEL, WPARAM(selected), 0);
}

// False means that the path names a drive the combo lacks, and callers then do not show the path;
// this keeps hidden drives out of the local pane. A path without a colon, such as "/home/ann" or a
// network share, has no drive to select and passes.
bool FileTransferDialog::selectDriveInCombo(HWND combo, const std::string& path) {
    const std::string text = path.substr(0, 519);
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return true;
    const std::u16string drive = Wide(text.substr(0, colon + 1));
    // Matches the start of an entry without regard to case; -1 searches from the top.
    const LRESULT found = SendMessageW(combo, CB_FINDSTRING, WPARAM(-1), LPARAM(WideStr(drive)));
    if (found == CB_ERR) return false;
    SendMessageW(combo, CB_SETCURSEL, WPARAM(found), 0);
    return true;
}

void FileTransferDialog::addRow(int which, const Row& row, bool parent, int* position) {
    HWND list = pane(which);
    std::vector<Row>& rows = rows_[which];
    rows.push_back(row);
    std::u16string name = Wide(row.name);
    LVITEMW item = {};
    item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
    // ".." goes to the top whenever it turns up. Other rows count up from 1; if there is no "..",
    // the list view puts a row numbered past its end at the end.
    item.iItem = parent ? 0 : (*position)++;
    item.pszText = WideStr(name);
    item.iImage = row.image;
    // The index into rows_ travels with the item when the list is sorted, while rows_ keeps its
    // order. This is how a list row is traced back to its data.
    item.lParam = LPARAM(rows.size() - 1);
    const int at = int(SendMessageW(list, LVM_INSERTITEMW, 0, LPARAM(&item)));
    if (at < 0) return;
    for (int column : {1, 2}) {
        std::u16string text = Wide(column == 1 ? row.dateText : row.sizeText);
        LVITEMW cell = {};
        cell.iSubItem = column;
        cell.pszText = WideStr(text);
        SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(at), LPARAM(&cell));
    }
}

// Enters the folder as the process's current directory and reads it from there. When that fails,
// the pane keeps its rows and the path edit gets the old directory back.
void FileTransferDialog::listLocalDirectory(const std::string& path, const std::string& nameToSelect) {
    const std::u16string wide = Wide(path);
    bool entered = !path.empty() && SetCurrentDirectoryW(WideStr(wide)) && selectDriveInCombo(localCombo_, path);
    if (!entered && firstLocal_) {
        LogPrint(LOG_ERROR, "Cannot access File Transfer local directory: %s\n", path.c_str());
        const std::u16string documents = Wide(getDocumentsFolder());
        entered = SetCurrentDirectoryW(WideStr(documents));
    }
    firstLocal_ = false;
    if (!entered) {
        Box(window_, Fill(675, path), MB_ICONSTOP);
        HWND edit = GetDlgItem(window_, IDC_FT_LOCAL_PATH);
        SetFocus(edit);
        SendMessageW(edit, EM_SETSEL, 0, -1);
        if (selectDriveInCombo(localCombo_, localDirectory_)) setLocalPathEdit(localDirectory_);
        return;
    }
    WCHAR current[MAX_PATH] = {};
    // The path is read back in resolved form. This is what makes ".." work: "C:\a\b\.." was
    // entered and comes back as "C:\a".
    GetCurrentDirectoryW(MAX_PATH, current);
    localDirectory_ = Utf8(current);
    setLocalPathEdit(localDirectory_);
    const char letter = localDirectory_.empty() ? 0 : char(localDirectory_[0] & ~0x20);
    // Remembered for the drive combo, which returns to this folder when the drive is chosen again.
    if (letter >= 'A' && letter <= 'Z') localDrives_[letter - 'A'] = localDirectory_;
    if (g.historyOn) SettingsSetGlobalString("LastFileTransferDirLocal", localDirectory_.c_str());
    // Tested again because the folder may by now be the Documents folder rather than the one asked
    // for.
    if (!selectDriveInCombo(localCombo_, localDirectory_)) return;

    ListView_DeleteAllItems(local_);
    // Cleared together with the list, since each item's parameter is an index into these rows.
    rows_[kLocal].clear();
    int selectRow = -1, position = 1;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(L"*.*", &found);
    for (bool more = find != INVALID_HANDLE_VALUE; more; more = FindNextFileW(find, &found)) {
        const std::string name = Utf8(found.cFileName);
        if (name == ".") continue;
        const bool parent = name == "..";
        // Hidden and system entries are left out, but ".." is kept whatever its attributes, as it
        // is the way up.
        if (!parent && (found.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) continue;
        Row row;
        row.name = name;
        row.image = parent                                                ? kImageParent
                    : (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? kImageFolder
                                                                          : kImageFile;
        row.time = FileTimeToUnix(found.ftLastWriteTime);
        row.dateText = DateText(found.ftLastWriteTime);
        const uint64_t size = uint64_t(found.nFileSizeHigh) << 32 | found.nFileSizeLow;
        // A folder gets a blank rather than an empty text; sizeTextValue reads it as 0.
        row.sizeText = row.image == kImageFile ? KbText(LocalSizeKb(size)) : " ";
        addRow(kLocal, row, parent, &position);
        if (!nameToSelect.empty() && lstrcmpiW(found.cFileName, WideStr(Wide(nameToSelect))) == 0)
            selectRow = int(rows_[kLocal].size() - 1);
    }
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
    finishListing(kLocal, selectRow);
}

void FileTransferDialog::requestRemoteListing(const std::string& path, const std::string& nameToSelect,
                                              const std::string& alternative) {
    // Kept until the answer comes. A request without names clears the old ones, so that a later
    // listing does not select a row left over from an earlier action.
    nameToSelect_ = nameToSelect;
    alternativeName_ = alternative;
    if (WQPRequestWriter* writer = WQPRequestWriter::current())
        writer->push(new XMorvoGetDirectoryListing(writer->majorOpcode(), path));
}

void FileTransferDialog::fillRemote() {
    ListView_DeleteAllItems(remote_);
    rows_[kRemote].clear();
    // Entries of a listing are used once, shown or not.
    std::deque<TransferListingEntry> entries;
    // Taken over as a whole, so that g.entries is empty for the next listing even if no row is
    // shown below.
    entries.swap(g.entries);
    HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    // The server's drives are read once, by the first listing that finds the combo empty and has
    // drives to offer.
    if (SendMessageW(remoteCombo_, CB_GETCOUNT, 0, 0) == 0) {
        std::vector<std::string> drives;
        WithTransfer([&](FileTransfer& transfer) { drives = transfer.serverDrives(); });
        for (const std::string& description : drives) {
            const std::string drive = DriveOfDescription(description);
            if (!drive.empty()) SendMessageW(remoteCombo_, CB_ADDSTRING, 0, LPARAM(WideStr(Wide(drive))));
        }
        EnableWindow(remoteCombo_, SendMessageW(remoteCombo_, CB_GETCOUNT, 0, 0) > 0);
    }
    std::string shown = remoteDirectory_;
    // "C:" is shown as "C:\" in the edit only; remoteDirectory_ keeps its form. TrimRemotePath
    // takes the '\' off again when the edit is read.
    if (!shown.empty() && shown.back() == ':') shown += "\\";
    SetDialogItemText(window_, IDC_FT_REMOTE_PATH, shown);
    firstRemote_ = false;
    int selectRow = -1, alternativeRow = -1, position = 1;
    if (selectDriveInCombo(remoteCombo_, remoteDirectory_)) {
        // Recorded when a listing arrives, not when it is asked for, so a directory that could not
        // be listed does not enter the history.
        history_.add(historyUser(), historyHost(), remoteDirectory_);
        for (const TransferListingEntry& entry : entries) {
            const bool parent = entry.name == "..";
            // The server's names are one path component each: another never becomes a row.
            if (!parent && !OneComponentName(entry.name)) {
                LogPrint(LOG_WARN, "File Transfer: the remote entry \"%s\" is not a plain name\n", entry.name.c_str());
                continue;
            }
            Row row;
            row.name = entry.name;
            row.type = entry.type;
            row.image = parent ? kImageParent : entry.type == 1 ? kImageFolder : kImageFile;
            row.time = int64_t(entry.number);
            row.dateText = DateText(UnixToFileTime(row.time));
            row.sizeText = row.image == kImageFile ? KbText(RemoteSizeKb(entry.size)) : " ";
            addRow(kRemote, row, parent, &position);
            const int index = int(rows_[kRemote].size() - 1);
            // Compared without regard to case. What is kept is the index in rows_, not the list
            // position, which sorting will change.
            if (lstrcmpiW(WideStr(Wide(entry.name)), WideStr(Wide(nameToSelect_))) == 0) selectRow = index;
            if (lstrcmpiW(WideStr(Wide(entry.name)), WideStr(Wide(alternativeName_))) == 0) alternativeRow = index;
        }
    }
    SetCursor(previous);
    // After renaming "a" to "b", the row "b" is selected if it is there; if the server refused,
    // "b" is missing and "a" is selected again.
    finishListing(kRemote, selectRow >= 0 ? selectRow : alternativeRow);
}

// Selects and shows the row with item parameter `selectRow` (else the first), after sorting.
void FileTransferDialog::finishListing(int which, int selectRow) {
    HWND list = pane(which);
    ListView_SetItemState(list, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
    int at = 0;
    if (selectRow >= 0) {
        LVFINDINFOW find = {};
        find.flags = LVFI_PARAM;
        find.lParam = selectRow;
        // A row that is not found gives -1, which becomes the first row.
        at = std::max(0, int(SendMessageW(list, LVM_FINDITEMW, WPARAM(-1), LPARAM(&find))));
    }
    if (ListView_GetItemCount(list) > 0) {
        ListView_SetItemState(list, at, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        ListView_SetSelectionMark(list, at);
    }
    sortPaneByHeader(which);
    // Sorting may have moved the selected row, so its position is read again before scrolling to
    // it.
    const int selected = ListView_GetNextItem(list, -1, LVNI_SELECTED);
    if (selected >= 0) ListView_EnsureVisible(list, selected, FALSE);
    updateTransferButtons();
}

// ---- sorting -----------------------------------------------------------------------------------

struct SortContext {
    const std::vector<Row>* rows;
    int column;
    bool ascending;
};

// The list view passes the item parameters, which are indices into rows_; this lets the sort
// compare times and numbers rather than the shown texts. A Row is a PaneRow, so compareEntries
// takes it as it is.
int CALLBACK CompareRows(LPARAM first, LPARAM second, LPARAM context) {
    const auto* c = reinterpret_cast<const SortContext*>(context);
    const size_t a = size_t(first), b = size_t(second);
    if (a >= c->rows->size() || b >= c->rows->size()) return 0;
    return compareEntries((*c->rows)[a], (*c->rows)[b], c->column, c->ascending);
}

void FileTransferDialog::sortPane(int which, int column, bool ascending) {
    // May live on the stack, because the message returns only after the sort is done.
    SortContext context{&rows_[which], column, ascending};
    SendMessageW(pane(which), LVM_SORTITEMS, WPARAM(&context), LPARAM(&CompareRows));
}

// The arrow in the header is the only record of the pane's sort order, so a new listing keeps the
// order the user chose. A pane without an arrow starts with names ascending.
void FileTransferDialog::sortPaneByHeader(int which) {
    HWND header = ListView_GetHeader(pane(which));
    for (int column = 0; column < 3; ++column) {
        HDITEMW item = {};
        item.mask = HDI_FORMAT;
        SendMessageW(header, HDM_GETITEMW, WPARAM(column), LPARAM(&item));
        if (item.fmt & (HDF_SORTUP | HDF_SORTDOWN)) {
            sortPane(which, column, (item.fmt & HDF_SORTUP) != 0);
            return;
        }
    }
    sortPane(which, 0, toggleSortColumn(which, 0) == 1);
}

int FileTransferDialog::toggleSortColumn(int which, int column) {
    HWND header = ListView_GetHeader(pane(which));
    int result = 1;
    for (int i = 0; i < 3; ++i) {
        HDITEMW item = {};
        item.mask = HDI_FORMAT;
        SendMessageW(header, HDM_GETITEMW, WPARAM(i), LPARAM(&item));
        // The arrow bits are changed within the format read from the header, so the alignment
        // stays as it was.
        const int was = item.fmt;
        item.fmt &= ~(HDF_SORTUP | HDF_SORTDOWN);
        if (i == column) {
            // An up arrow turns down and gives 0; a down arrow or none turns up and gives 1. A
            // column clicked three times goes ascending, descending, ascending, and a click on
            // another column starts ascending there.
            result = (was & HDF_SORTUP) ? 0 : 1;
            item.fmt |= result ? HDF_SORTUP : HDF_SORTDOWN;
        }
        SendMessageW(header, HDM_SETITEMW, WPARAM(i), LPARAM(&item));
    }
    return result;
}

// ---- selection ---------------------------------------------------------------------------------

const Row* FileTransferDialog::rowAt(int which, int index) const {
    LVITEMW item = {};
    item.mask = LVIF_PARAM;
    item.iItem = index;
    if (index < 0 || !SendMessageW(pane(which), LVM_GETITEMW, 0, LPARAM(&item))) return nullptr;
    const size_t at = size_t(item.lParam);
    return at < rows_[which].size() ? &rows_[which][at] : nullptr;
}

// Reads `row` into g.name and `folder`, but returns the selected row after it, or -1. A row that
// cannot be read leaves both outputs as they were, so callers start `folder` as false.
int FileTransferDialog::getSelectedEntryAt(int which, int row, bool* folder) {
    if (const Row* r = rowAt(which, row)) {
        g.name = r->name.substr(0, 259);
        if (folder) *folder = r->image != kImageFile;
    }
    return ListView_GetNextItem(pane(which), row, LVNI_SELECTED);
}

// Returns the first selected row itself, unlike getSelectedEntryAt, and -1 when there is none;
// g.name is then the name of an earlier row and must not be used.
int FileTransferDialog::getSelectedEntry(int which, bool* folder) {
    const int row = ListView_GetNextItem(pane(which), -1, LVNI_SELECTED);
    if (row >= 0) getSelectedEntryAt(which, row, folder);
    return row;
}

bool FileTransferDialog::parentOrNothingSelected(int which) {
    const Row* row = rowAt(which, ListView_GetNextItem(pane(which), -1, LVNI_SELECTED));
    return !row || row->image == kImageParent;
}

void FileTransferDialog::updateTransferButtons() {
    HWND upload = GetDlgItem(window_, IDC_FT_UPLOAD), download = GetDlgItem(window_, IDC_FT_DOWNLOAD);
    // While Abort is enabled a transfer runs and neither direction may start. Code that switches
    // Abort must therefore do so before it calls this.
    if (IsWindowEnabled(GetDlgItem(window_, IDC_FT_ABORT))) {
        EnableWindow(upload, FALSE);
        EnableWindow(download, FALSE);
        return;
    }
    EnableWindow(download, SettingsGetInt("EnableDownload", 1) != 0 && !parentOrNothingSelected(kRemote));
    EnableWindow(upload, SettingsGetInt("EnableUpload", 1) != 0 && !parentOrNothingSelected(kLocal));
}

// ---- transfers ---------------------------------------------------------------------------------

bool FileTransferDialog::checkTransferSizeLimit(int which, int row, bool folder) {
    const int32_t limit = SettingsGetInt("ClientNodeFileTransferMaxSize", 0);
    const Row* r = rowAt(which, row);
    // A row that is gone passes, as there is no size to judge.
    if (!r || TransferSizeAllowed(limit, r->sizeText, folder)) return true;
    std::string text = folder ? Fill(743, r->name) : StringText(742);
    if (!folder) {
        // The number goes in before the name, so a "%d" inside a file name is not mistaken for the
        // placeholder.
        const size_t at = text.find("%d");
        if (at != std::string::npos) text.replace(at, 2, std::to_string(limit));
        const size_t name = text.find("%s");
        if (name != std::string::npos) text.replace(name, 2, r->name);
    }
    Box(window_, text, MB_ICONWARNING);
    // The would-be transfer ends as finished, so that a batch goes on (while another transfer
    // runs, its own end comes).
    if (!IsWindowEnabled(GetDlgItem(window_, IDC_FT_ABORT)))
        SendMessageW(window_, which == kRemote ? kDownloadEnded : kUploadEnded, 0, 0);
    return false;
}

void FileTransferDialog::transferNextSelected(int which) {
    const int row = g.batchIndex;
    bool folder = false;
    // Moved on before the size check, because a refused row sends the end message from within that
    // check and transferEnded then starts g.batchIndex. With rows 2 and 5 selected, reading row 2
    // stores 5, and reading row 5 stores -1, which ends the batch.
    g.batchIndex = getSelectedEntryAt(which, row, &folder);
    const std::string name = g.name;
    if (SettingsGetInt("ClientNodeFileTransferMaxSize", 0) > 0 && !checkTransferSizeLimit(which, row, folder)) return;
    // Marks the transfer as running at once, without waiting for kTransferBegins, so that neither
    // button can start a second one in between.
    EnableWindow(GetDlgItem(window_, IDC_FT_ABORT), TRUE);
    updateTransferButtons();
    const std::string localPath = joinPath(localDirectory_, name);
    const std::string remotePath = joinPath(remoteDirectory_, name);
    nameToSelect_ = name;
    if (which == kRemote) {
        WithTransfer(
            [&](FileTransfer& transfer) { transfer.startDownload(localPath, remotePath, folder ? 6 : 1, 0, 0); });
    } else if (folder) {
        uploadedFolder_ = localPath;
        // A folder is sent as kind 6 and named with ".zip" on the remote side, so "docs" goes to
        // "docs.zip"; a file is kind 1 and keeps its name.
        WithTransfer([&](FileTransfer& transfer) { transfer.startUpload(localPath, remotePath + ".zip", 6); });
    } else {
        WithTransfer([&](FileTransfer& transfer) { transfer.startUpload(localPath, remotePath, 1); });
    }
}

void FileTransferDialog::transferEnded(int which) {
    // Abort goes off first, since updateTransferButtons takes its state as the sign that a
    // transfer is running.
    EnableWindow(GetDlgItem(window_, IDC_FT_ABORT), FALSE);
    updateTransferButtons();
    currentFile_.clear();
    setStatus(StringText(g.aborted ? 734 : 669));
    SendDlgItemMessageW(window_, IDC_FT_PROGRESS, PBM_SETPOS, failed_ ? 0 : 100, 0);
    // Used up by the bar above, so the next transfer can end at 100 again.
    failed_ = false;
    // The other pane shows what arrived.
    if (which == kRemote)
        listLocalDirectory(localDirectory_, nameToSelect_);
    else
        requestRemoteListing(remoteDirectory_, nameToSelect_);
    EnableViewLogMenuItem(true);
    // A following row is at least 1, because it comes after another one; -1 means the batch is
    // done and 0 that a transfer failed. The row number still fits, as only the receiving pane is
    // listed again.
    if (!g.aborted && g.batchIndex > 0) {
        Sleep(200);
        transferNextSelected(which);
    }
}

void FileTransferDialog::setStatus(const std::string& text) { SetDialogItemText(window_, IDC_FT_STATUS, text); }

// 512 of 2048 shows "25.0 % (512 <string 330> 2048)", after the file's name if one is known. A
// total of 0 avoids the division and shows 100 % with 0 done.
void FileTransferDialog::setProgress(uint64_t done, uint64_t total) {
    double percent = 100;
    if (total)
        percent = double(done) * 100 / double(total);
    else
        done = 0;
    char text[128];
    snprintf(text, sizeof text, "%3.1f %% (%llu %s %lli)", percent, static_cast<unsigned long long>(done),
             StringText(330).c_str(), static_cast<long long>(total));
    setStatus((currentFile_.empty() ? "" : currentFile_ + " - ") + text);
    SendDlgItemMessageW(window_, IDC_FT_PROGRESS, PBM_SETPOS, WPARAM(int(percent)), 0);
}

// ---- open, print, delete, rename ---------------------------------------------------------------

void FileTransferDialog::openEntry(int which) {
    bool folder = false;
    const int row = getSelectedEntry(which, &folder);
    if (row < 0) return;
    const std::string name = g.name;
    if (which == kRemote) {
        if (!folder && SettingsGetInt("ClientNodeFileTransferMaxSize", 0) > 0 &&
            !checkTransferSizeLimit(which, row, false))
            return;
        if (name == "..") {
            std::string parent;
            // The parent is worked out from the current path; a directory without a separator has
            // none, and ".." itself is sent.
            requestRemoteListing(RemoteParentPath(remoteDirectory_, &parent) ? parent : "..");
            return;
        }
        if (folder) {
            requestRemoteListing(joinPath(remoteDirectory_, name));
            return;
        }
        std::string local;
        // The copy to be opened goes into the transfer folder, not into the folder shown on the
        // left. Without a path there, nothing is downloaded.
        if (!FileTransfer::TransferFolderPath(name, &local)) return;
        const std::string remotePath = joinPath(remoteDirectory_, name);
        // The fourth argument is what sets this download apart: 1 here, 2 in printEntry, 0 for a
        // plain transfer.
        WithTransfer([&](FileTransfer& transfer) { transfer.startDownload(local, remotePath, 1, 1, 0); });
        return;
    }
    const std::string path = joinPath(localDirectory_, name);
    // ".." counts as a folder too; listLocalDirectory resolves the joined path.
    if (folder) {
        listLocalDirectory(path);
        return;
    }
    const std::u16string wide = Wide(path);
    const INT_PTR result = INT_PTR(ShellExecuteW(window_, L"open", WideStr(wide), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success with a value above 32.
    if (result <= 32)
        LogPrint(LOG_ERROR, "ShellExecuteW() failed with errors %d %d to open = %s\n", int(result), int(GetLastError()),
                 path.c_str());
}

void FileTransferDialog::printEntry(int which) {
    bool folder = false;
    const int row = getSelectedEntry(which, &folder);
    if (row < 0 || folder) return;
    const std::string name = g.name;
    if (which == kRemote) {
        const Row* r = rowAt(kRemote, row);
        if (!r) return;
        if (SettingsGetInt("ClientNodeFileTransferMaxSize", 0) > 0 && !checkTransferSizeLimit(which, row, false))
            return;
        std::string local;
        if (!FileTransfer::TransferFolderPath(name, &local)) return;
        const std::string remotePath = joinPath(remoteDirectory_, name);
        // Goes through uint32_t so that a negative type is not widened with its sign: -1 becomes
        // 4294967295.
        const uint64_t type = uint64_t(uint32_t(r->type));
        WithTransfer([&](FileTransfer& transfer) { transfer.startDownload(local, remotePath, 1, 2, type); });
        return;
    }
    const std::string path = joinPath(localDirectory_, name);
    // The kind is judged from the first 512 bytes at most; a file that cannot be read stays 'b'.
    char kind = 'b';
    if (FILE* file = Utf8Fopen(path.c_str(), "rb")) {
        uint8_t head[512];
        const size_t n = fread(head, 1, sizeof head, file);
        fclose(file);
        const int found = kvlc::display::ClassifyPrintData(head, uint32_t(n));
        kind = found == 1 ? 't' : found == 2 || found == 3 ? 'p' : 'b';
    }
    const bool useDefault = SettingsGetInt("UseDefaultPrinter", 1) != 0;
    // Text for the default printer goes to the program registered for printing that file. Other
    // data, or a printer of the user's choice, goes through the desktop's spooling, and nothing is
    // printed if getPrinter gives no printer.
    if (useDefault && kind == 't') {
        const std::u16string wide = Wide(path);
        const INT_PTR result = INT_PTR(
            ShellExecuteW(window_, L"print", WideStr(wide), nullptr, nullptr, SW_SHOWNORMAL));
        if (result <= 32)
            LogPrint(LOG_ERROR, "ShellExecuteW() failed with errors: %d %d to print = %s\n", int(result),
                     int(GetLastError()), path.c_str());
        return;
    }
    ZelDesktop* desktop = getDesktop();
    PrintDialogData* printer = nullptr;
    if (desktop && desktop->getPrinter(&printer)) desktop->printSpoolFile(path, printer, kind);
}

void FileTransferDialog::deleteSelection(int which) {
    HWND list = pane(which);
    // Cancel is the default button, so a stray Enter deletes nothing.
    const UINT question = MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2;
    const int selected = int(ListView_GetSelectedCount(list));
    bool asked = false;
    for (int row = ListView_GetNextItem(list, -1, LVNI_SELECTED); row >= 0;) {
        bool folder = false;
        const int next = getSelectedEntryAt(which, row, &folder);
        // Moved on before any of the `continue` lines below, which would otherwise read the same
        // row for ever.
        row = next;
        const std::string name = g.name;
        if (name == "..") continue;
        const std::string directory = which == kRemote ? remoteDirectory_ : localDirectory_;
        const std::string path = joinPath(directory, name);
        // A single remote entry is handed over with its question to the desktop; the loop's own
        // question serves several entries and the local pane.
        if (which == kRemote && selected == 1) {
            if (ZelDesktop* desktop = getDesktop()) desktop->confirmDeleteRemoteFile(window_, path, folder ? 6 : 1);
            break;
        }
        // Asked once for the whole selection; after OK the remaining entries go without a further
        // question.
        if (!asked) {
            asked = true;
            const std::string text = selected > 1 ? StringText(741) : Fill(folder ? 736 : 721, path);
            if (Box(window_, text, question) != BOX_OK) break;
        }
        if (which == kRemote) {
            // Only a request: the pane changes when kDeleted or kDeleteFailed comes back and asks
            // for a new listing.
            if (ZelDispatcher* dispatcher = Dispatcher()) dispatcher->requestProxyFileDelete(path, folder ? 6 : 1);
            continue;
        }
        const bool gone = folder ? DeleteDirectoryTree(path) : Utf8DeleteFile(path.c_str()) != 0;
        if (!gone) Box(window_, Fill(677, path), MB_ICONSTOP);
    }
    // Listed after the loop, since a new listing in between would change the row numbers it walks
    // through.
    if (which == kLocal) listLocalDirectory(localDirectory_);
}

void FileTransferDialog::renameEnded(int which, const std::string& text) {
    const std::string directory = which == kRemote ? remoteDirectory_ : localDirectory_;
    bool folder = false;
    const int row = getSelectedEntry(which, &folder);
    const std::string oldName = row >= 0 ? g.name : std::string();
    const std::string newPath = joinPath(directory, text);
    const std::string oldPath = joinPath(directory, oldName);
    if (which == kRemote) {
        // Left for the listing that follows kRenamed or kRenameFailed: it selects the new name, or
        // the old one if the rename failed.
        nameToSelect_ = text;
        alternativeName_ = oldName;
        if (WQPRequestWriter* writer = WQPRequestWriter::current())
            writer->push(new XMorvoProxyRenameFile(writer->majorOpcode(), oldPath, newPath));
        // The typed text is accepted before the server has answered; the new listing then shows
        // the name that really holds.
        SetWindowLongPtrW(window_, DWLP_MSGRESULT, TRUE);
        return;
    }
    // oldPath is empty when no row was selected, as joinPath gives nothing without a name, and
    // then nothing is moved.
    const bool moved = !oldPath.empty() && Utf8MoveFile(oldPath.c_str(), newPath.c_str());
    // The list view changes only its own label, so the name in rows_ is changed as well; otherwise
    // the next action on this row would use the old path.
    if (moved && row >= 0) {
        LVITEMW item = {};
        item.mask = LVIF_PARAM;
        item.iItem = row;
        if (SendMessageW(local_, LVM_GETITEMW, 0, LPARAM(&item)) && size_t(item.lParam) < rows_[kLocal].size())
            rows_[kLocal][size_t(item.lParam)].name = text;
    }
    SetWindowLongPtrW(window_, DWLP_MSGRESULT, moved ? TRUE : FALSE);
}

// ---- messages ----------------------------------------------------------------------------------

void FileTransferDialog::enterMenu(HMENU menu) {
    PopupMenuContext context;
    context.running = IsWindowEnabled(GetDlgItem(window_, IDC_FT_ABORT)) != 0;
    context.remote = menuPane_ == kRemote;
    context.parentOrNone = parentOrNothingSelected(menuPane_);
    HWND list = pane(menuPane_);
    // Two searches are enough to tell none, one and several selected rows apart. Without a row,
    // rowAt gives null and the type stays 0.
    const int first = ListView_GetNextItem(list, -1, LVNI_SELECTED);
    context.several = first >= 0 && ListView_GetNextItem(list, first, LVNI_SELECTED) >= 0;
    if (const Row* row = rowAt(menuPane_, first)) context.remoteType = row->type;
    context.download = SettingsGetInt("EnableDownload", 1) != 0;
    context.printing = SettingsGetInt("AllowPrinting", 1) != 0;
    const PopupMenuState state = PopupMenuStates(context);
    auto set = [&](UINT id, bool on) { EnableMenuItem(menu, id, MF_BYCOMMAND | (on ? MF_ENABLED : MF_GRAYED)); };
    set(IDM_FT_OPEN, state.open);
    set(IDM_FT_PRINT, state.print);
    set(IDM_FT_RENAME, state.rename);
    set(IDM_FT_DELETE, state.remove);
}

void FileTransferDialog::command(int id, int code) {
    switch (id) {
        case IDOK: {
            // Enter arrives as IDOK whatever has the focus, so the focus decides: a path edit
            // reloads its pane, a list opens the selected folder, and the Close button closes.
            HWND focus = GetFocus();
            if (focus == GetDlgItem(window_, IDC_FT_LOCAL_PATH)) return command(IDC_FT_LOCAL_REFRESH, 0);
            if (focus == GetDlgItem(window_, IDC_FT_REMOTE_PATH)) return command(IDC_FT_REMOTE_REFRESH, 0);
            if (focus == local_ || focus == remote_) {
                const int which = focus == remote_ ? kRemote : kLocal;
                bool folder = false;
                if (getSelectedEntry(which, &folder) < 0 || !folder) return;
                if (which == kLocal)
                    listLocalDirectory(joinPath(localDirectory_, g.name));
                else
                    requestRemoteListing(g.name);
                return;
            }
            // Only the Close button closes; Enter elsewhere, and Escape, do nothing.
            if (focus == GetDlgItem(window_, IDOK)) DestroyWindow(window_);
            return;
        }
        // 9 is the standard IDHELP; kHelpCommand is what the F1 hook sends.
        case 9:
        case kHelpCommand: OpenHelpTopic("transfer-files"); return;
        case IDC_FT_UPLOAD:
        case IDC_FT_DOWNLOAD: {
            const int which = id == IDC_FT_UPLOAD ? kLocal : kRemote;
            g.batchIndex = ListView_GetNextItem(pane(which), -1, LVNI_SELECTED);
            if (g.batchIndex >= 0) transferNextSelected(which);
            return;
        }
        case IDC_FT_ABORT:
            // Set before the cancel, so that the end of the cancelled transfer already finds it
            // and the batch does not go on.
            g.aborted = true;
            WithTransfer([](FileTransfer& transfer) { transfer.cancelFileTransfer(true); });
            return;
        case IDC_FT_LOCAL_REFRESH:
            listLocalDirectory(DialogItemText(window_, IDC_FT_LOCAL_PATH, 259));
            // Read again on each refresh, so that drives added or removed since then show up in
            // the combo.
            fillLocalDrives();
            return;
        case IDC_FT_REMOTE_REFRESH:
            requestRemoteListing(TrimRemotePath(DialogItemText(window_, IDC_FT_REMOTE_PATH, 259)));
            return;
        case IDC_FT_LOCAL_DRIVES:
        case IDC_FT_REMOTE_DRIVES: {
            // Sent when the user settles on an entry. The selections made by selectDriveInCombo do
            // not cause it, so a listing does not set off another one.
            if (code != CBN_SELENDOK) return;
            HWND combo = id == IDC_FT_LOCAL_DRIVES ? localCombo_ : remoteCombo_;
            const std::string text = WindowTextUtf8(combo);
            const char letter = text.empty() ? 0 : char(text[0] & ~0x20);
            if (letter < 'A' || letter > 'Z') return;
            if (id == IDC_FT_LOCAL_DRIVES)
                listLocalDirectory(localDrives_[letter - 'A']);
            else
                requestRemoteListing(remoteDrives_[letter - 'A']);
            return;
        }
        case IDM_FT_OPEN: openEntry(menuPane_); return;
        case IDM_FT_PRINT: printEntry(menuPane_); return;
        case IDM_FT_DELETE: deleteSelection(menuPane_); return;
        case IDM_FT_RENAME: {
            const int row = ListView_GetNextItem(pane(menuPane_), -1, LVNI_SELECTED);
            if (row >= 0) {
                // The list view must have the focus before it can start a label edit.
                SetFocus(pane(menuPane_));
                ListView_EditLabel(pane(menuPane_), row);
            }
            return;
        }
        default: return;
    }
}

LRESULT FileTransferDialog::notify(NMHDR* header) {
    if (header->hwndFrom == tooltips_[4] || header->hwndFrom == tooltips_[5]) {
        if (header->code != TTN_GETDISPINFOW) return 0;
        auto* info = reinterpret_cast<NMTTDISPINFOW*>(header);
        // Static because the tip window reads the text after this call has returned.
        static WCHAR tip[270];
        tip[0] = 0;
        const bool localTip = header->hwndFrom == tooltips_[4];
        const std::string drive = WindowTextUtf8(localTip ? localCombo_ : remoteCombo_).substr(0, 7);
        std::string text;
        if (localTip && !drive.empty()) {
            WCHAR label[MAX_PATH + 1] = {};
            // GetVolumeInformationW wants the root with its trailing '\', so "C:" becomes "C:\".
            const std::u16string root = Wide(drive + "\\");
            if (GetVolumeInformationW(WideStr(root), label, MAX_PATH + 1, nullptr, nullptr, nullptr, nullptr, 0))
                text = Utf8(label) + " (" + drive + ")";
        } else if (!drive.empty()) {
            WithTransfer([&](FileTransfer& transfer) {
                for (const std::string& description : transfer.serverDrives())
                    if (description.find(drive) != std::string::npos) {
                        text = description;
                        break;
                    }
            });
        }
        // Cut to 269 units, so that the terminator copied with it still fits into the 270 of the
        // buffer.
        const std::u16string wide = Wide(text).substr(0, 269);
        memcpy(tip, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
        info->lpszText = tip;
        return 0;
    }
    const int which = header->idFrom == IDC_FT_REMOTE_LIST  ? kRemote
                      : header->idFrom == IDC_FT_LOCAL_LIST ? kLocal
                                                            : -1;
    if (which < 0) return 0;
    switch (header->code) {
        case NM_DBLCLK: {
            bool folder = false;
            if (getSelectedEntry(which, &folder) < 0) return 0;
            if (folder) {
                if (which == kRemote)
                    requestRemoteListing(g.name);
                else
                    listLocalDirectory(joinPath(localDirectory_, g.name));
            } else if (which == kLocal || SettingsGetInt("EnableDownload", 1)) {
                menuPane_ = which;
                openEntry(which);
            }
            return 0;
        }
        case NM_RCLICK: {
            if (ListView_GetNextItem(pane(which), -1, LVNI_SELECTED) < 0 || !menu_) return 0;
            menuPane_ = which;
            // Where the click was (the message's cursor position), not where the cursor is now.
            const DWORD position = GetMessagePos();
            // The casts to short keep the sign: on a monitor to the left of the main one the
            // position can be negative, and 0xFFF6 must become -10, not 65526.
            const POINT at{short(LOWORD(position)), short(HIWORD(position))};
            TrackPopupMenu(GetSubMenu(menu_, 0), TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr);
            return 0;
        }
        case LVN_ITEMCHANGED: {
            auto* change = reinterpret_cast<NMLISTVIEW*>(header);
            // Changes of focus alone also arrive here; the buttons depend only on the selection,
            // so only a flip of that bit counts.
            if ((change->uChanged & LVIF_STATE) && ((change->uNewState ^ change->uOldState) & LVIS_SELECTED))
                updateTransferButtons();
            return 0;
        }
        case LVN_COLUMNCLICK: {
            const int column = reinterpret_cast<NMLISTVIEW*>(header)->iSubItem;
            sortPane(which, column, toggleSortColumn(which, column) == 1);
            return 0;
        }
        case LVN_KEYDOWN: {
            const WORD key = reinterpret_cast<NMLVKEYDOWN*>(header)->wVKey;
            menuPane_ = which;
            if (key == VK_RETURN) {
                bool folder = false;
                if (getSelectedEntry(which, &folder) >= 0 && folder) {
                    if (which == kRemote)
                        requestRemoteListing(g.name);
                    else
                        listLocalDirectory(joinPath(localDirectory_, g.name));
                }
            } else if (key == VK_F2) {
                const int row = ListView_GetNextItem(pane(which), -1, LVNI_SELECTED);
                // A rename takes one name, so F2 does nothing while several rows are selected.
                if (row >= 0 && ListView_GetSelectedCount(pane(which)) <= 1) ListView_EditLabel(pane(which), row);
            } else if (key == VK_DELETE) {
                deleteSelection(which);
            }
            return 0;
        }
        case LVN_BEGINLABELEDITW:
        case LVN_BEGINLABELEDITA:
            menuPane_ = which;
            // TRUE forbids the edit, which happens when no row is selected. A dialog procedure
            // passes such an answer through DWLP_MSGRESULT and returns nonzero to make it count.
            SetWindowLongPtrW(window_, DWLP_MSGRESULT, ListView_GetNextItem(pane(which), -1, LVNI_SELECTED) < 0);
            return 1;
        case LVN_ENDLABELEDITW:
        case LVN_ENDLABELEDITA: {
            std::string text;
            if (header->code == LVN_ENDLABELEDITW) {
                const auto* edit = reinterpret_cast<NMLVDISPINFOW*>(header);
                if (edit->item.pszText) text = Utf8(edit->item.pszText);
            } else {
                const auto* edit = reinterpret_cast<NMLVDISPINFOA*>(header);
                if (edit->item.pszText) text = edit->item.pszText;
            }
            // A cancelled edit brings a null text, which ends up here like an empty name: FALSE
            // keeps the old label.
            if (text.empty()) {
                SetWindowLongPtrW(window_, DWLP_MSGRESULT, FALSE);
                return 1;
            }
            renameEnded(which, text);
            return 1;
        }
        default: return 0;
    }
}

INT_PTR FileTransferDialog::handle(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            // Set before init, since the listings started there can already lead to messages, and
            // TransferDialogMessage drops those that find no window.
            g.window = dialog;
            AttachDialogKeys(dialog);
            // Watches the keys of this thread only; the check keeps a second hook from being set
            // over the first, whose handle would be lost.
            if (!g.keyboardHook)
                g.keyboardHook = SetWindowsHookExW(WH_KEYBOARD, HelpKeyHook, nullptr, GetCurrentThreadId());
            init(dialog);
            return TRUE;
        case WM_CLOSE: DestroyWindow(dialog); return TRUE;
        case WM_DESTROY:
            DetachDialogKeys(dialog);
            if (g.keyboardHook) UnhookWindowsHookEx(g.keyboardHook);
            g.keyboardHook = nullptr;
            g.window = nullptr;
            destroyed(true);
            return TRUE;
        case WM_COMMAND: command(LOWORD(wParam), HIWORD(wParam)); return TRUE;
        case WM_NOTIFY: return notify(reinterpret_cast<NMHDR*>(lParam));
        case WM_ENTERMENULOOP:
            // wParam is nonzero for a menu opened by TrackPopupMenu. The items are enabled or
            // greyed here, just before they can be seen.
            if (wParam && menu_) enterMenu(GetSubMenu(menu_, 0));
            return TRUE;
        case kListingEnd: fillRemote(); return TRUE;
        case kTransferBegins:
            g.aborted = false;
            failed_ = false;
            // Also needed for downloads started by open or print, which do not go through
            // transferNextSelected.
            EnableWindow(GetDlgItem(dialog, IDC_FT_ABORT), TRUE);
            updateTransferButtons();
            EnableViewLogMenuItem(false);
            SendDlgItemMessageW(dialog, IDC_FT_PROGRESS, PBM_SETRANGE32, 0, 100);
            return TRUE;
        case kProgress: setProgress(uint64_t(wParam), uint64_t(lParam)); return TRUE;
        // Copied at once, because the pointer is good only while the message is being handled.
        case kFileName: currentFile_ = lParam ? reinterpret_cast<const char*>(lParam) : ""; return TRUE;
        case kUploadEnded: transferEnded(kLocal); return TRUE;
        case kDownloadEnded: transferEnded(kRemote); return TRUE;
        case kTransferFailed:
            // Puts the window back to idle itself. failed_ stays set for an end message that may
            // still follow, which then leaves the bar at 0, and batchIndex 0 keeps the batch from
            // going on.
            g.aborted = true;
            failed_ = true;
            EnableWindow(GetDlgItem(dialog, IDC_FT_ABORT), FALSE);
            updateTransferButtons();
            currentFile_.clear();
            setStatus(StringText(734));
            SendDlgItemMessageW(dialog, IDC_FT_PROGRESS, PBM_SETPOS, 0, 0);
            EnableViewLogMenuItem(true);
            g.batchIndex = 0;
            return TRUE;
        case kRenamed:
        // Success and failure are treated alike: the new listing shows what the server holds now.
        case kRenameFailed: requestRemoteListing(remoteDirectory_, nameToSelect_, alternativeName_); return TRUE;
        case kDeleted:
        case kDeleteFailed: requestRemoteListing(remoteDirectory_); return TRUE;
        case kListed: return TRUE;
        case kListingFailed: {
            // The starting path may come from a setting or from the history and need not exist any
            // more, so the first failure asks again with an empty path instead of showing an
            // error. The flag is cleared first, so a second failure is reported.
            if (firstRemote_) {
                firstRemote_ = false;
                requestRemoteListing("");
                return TRUE;
            }
            std::string failure;
            WithTransfer([&](FileTransfer& transfer) { failure = transfer.listingFailure(); });
            Box(dialog, failure.empty() ? "Unknow Error" : failure, MB_ICONSTOP);
            HWND edit = GetDlgItem(dialog, IDC_FT_REMOTE_PATH);
            SetFocus(edit);
            SendMessageW(edit, EM_SETSEL, 0, -1);
            return TRUE;
        }
        case kCleanUp: destroyed(false); return TRUE;
        default: return FALSE;
    }
}

}  // namespace

// ---- the calls of the transfer and the batch handler -------------------------------------------

void ShowFileTransferDialog() {
    ZelDispatcher* dispatcher = Dispatcher();
    bool running = false;
    if (dispatcher) {
        std::lock_guard<std::recursive_mutex> guard(dispatcher->batchLock);
        // Read under the batch lock, as the dispatcher's transfer is elsewhere in this code; the
        // message box comes after the lock is released.
        running = dispatcher->transfer && dispatcher->transfer->running();
    }
    HWND owner = static_cast<HWND>(GetMainWindow());
    if (running) {
        Box(owner, StringText(744), MB_ICONSTOP);
        return;
    }
    if (g.window) {
        ShowWindow(g.window, SW_SHOW);
        BringToForeground(g.window);
        return;
    }
    // Closing the window leaves its object behind; it is freed here before a new one takes its
    // place.
    DestroyFileTransferDialog();
    g.dialog = new FileTransferDialog();
    g.batchIndex = -1;
    g.aborted = false;
    // The object travels as the creation parameter, and its handle gets the dialog's messages from
    // then on.
    HWND dialog = CreateModelessDialog(IDD_FILE_TRANSFER, nullptr, &ObjectDialogProc<FileTransferDialog>,
                                       reinterpret_cast<LPARAM>(g.dialog));
    // The object stays in g.dialog and is freed by the next DestroyFileTransferDialog.
    if (!dialog) {
        LogPrint(LOG_ERROR, "The File and Print Manager could not be made (error %u)\n", unsigned(GetLastError()));
        return;
    }
    SessionDialogOpen.store(true);
    ShowWindow(dialog, SW_SHOW);
    centerWindowOnMonitor(dialog);
}

void* FileTransferDialogWindow() { return g.window; }

void DestroyFileTransferDialog() {
    // The window goes first, because its WM_DESTROY is still handled by the object deleted on the
    // next line.
    if (g.window) DestroyWindow(g.window);
    delete g.dialog;
    g.dialog = nullptr;
}

void TransferDialogMessage(uint32_t message, uint64_t wParam, uint64_t lParam) {
    if (!g.window) return;
    // Closing is posted, so the caller finishes its own work before the window is torn down.
    // Everything else is sent: its effects are complete on return, and pointers in the parameters
    // need to live only that long.
    if (message == WM_CLOSE)
        PostMessageW(g.window, message, WPARAM(wParam), LPARAM(lParam));
    else
        SendMessageW(g.window, message, WPARAM(wParam), LPARAM(lParam));
}

void TransferDialogFileName(const std::string& name) {
    if (g.window) SendMessageW(g.window, kFileName, 0, reinterpret_cast<LPARAM>(name.c_str()));
}

void TransferListingPath(const std::string& path, char drive, const std::string& drivePath) {
    // The path opens a new listing, so entries left from an unfinished one are dropped, even while
    // no manager exists.
    g.entries.clear();
    if (g.dialog) g.dialog->listedPath(path, drive, drivePath);
}

// Put in front, so fillRemote meets the entries in reverse order of arrival; finishListing sorts
// the rows afterwards.
void AddTransferListingEntry(const TransferListingEntry& entry) { g.entries.push_front(entry); }
