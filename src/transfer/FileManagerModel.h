// What the file and print manager decides apart from its windows: joined paths, the size texts of
// the panes, the rows' order, the remote path typed by the user, the panes' initial paths from
// their "@" tokens, and the history of remote directories by user and host. Portable; the
// manager's thread (the notifier thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// directory + name with the directory's own separator ('/' when it holds one, else '\'); empty
// without a name; an empty directory gives the name alone.
std::string joinPath(const std::string& directory, const std::string& name);
// The decimal digits of a size text read as a number (0 without digits).
uint64_t sizeTextValue(const std::string& text);
// The KB shown for a file: local panes size / 1024; remote panes size / 1024 + 1, 0 for 0 bytes.
uint64_t LocalSizeKb(uint64_t size);
uint64_t RemoteSizeKb(uint64_t size);
// The remote path typed in the path edit: trailing '\' and '/' removed (a '/' in first place stays).
std::string TrimRemotePath(const std::string& path);

// The remote folder above `directory`: cut at its last '/', else its last '\' (a separator in first
// place stays); false when it holds neither.
bool RemoteParentPath(const std::string& directory, std::string* parent);
// The drive a server drive description names: the two characters after its last '(' ("" when
// there are not two).
std::string DriveOfDescription(const std::string& description);
// Whether a transfer within the limit of `limitMb` MB (0: none) may go: a file by its Size cell
// (KB); a folder never while a limit is set.
bool TransferSizeAllowed(int32_t limitMb, const std::string& sizeText, bool folder);

// The popup menu's items for the pane and its selection.
struct PopupMenuState {
    bool open = false, print = false, rename = false, remove = false;
};
struct PopupMenuContext {
    bool running = false;       // a transfer runs (Abort enabled)
    bool remote = false;        // the remote pane's menu
    bool parentOrNone = false;  // ".." or nothing selected
    bool several = false;       // a second row selected
    int32_t remoteType = 0;     // the first selected remote row's type
    bool download = true;       // "EnableDownload"
    bool printing = true;       // "AllowPrinting"
};
PopupMenuState PopupMenuStates(const PopupMenuContext& context);

// A row as the sort compares it.
struct PaneRow {
    std::string name;
    int32_t image = 0;  // 0 file, 1 directory, 2 ".."
    int64_t time = 0;
    std::string sizeText;
};
// The order of two rows by column (0 name, 1 date, 2 size) and direction: ".." first always;
// directories before files ascending (files first descending) in the name and date columns.
int compareEntries(const PaneRow& a, const PaneRow& b, int column, bool ascending);

// Where a pane starts: the tokens of "InitialLocalPath" / "InitialRemotePath" ('@' and a letter:
// c the last directory, w a Windows path, x a remote X path), tried left to right.
struct PathContext {
    std::string documents;      // the Documents folder
    std::string lastLocal;      // "LastFileTransferDirLocal"
    std::string userProfile;    // USERPROFILE
    std::string userName;       // USERNAME
    std::string loginName;      // "UserLoginName"
    std::string serverUser;     // the server-given user name ("" when none)
    bool windowsHost = false;   // "windowsdirect", or "windowsdesktop" with the desktop flag
    std::string remoteHistory;  // the history's directory for the user and host
};
// The path one token stands for (the text from its letter on); false for no path.
bool expandPathToken(const std::string& token, bool local, const PathContext& context, std::string* path);
std::string initialPath(const std::string& setting, bool local, const PathContext& context);
// Whether a setting turns the history on ("@c" in either case).
bool HistoryWanted(const std::string& setting);

// The remote directories last used by user and host, most recent first, at most 100.
class TransferHistory {
public:
    // Three arrays of equal length; unequal ones give an empty history.
    void load(const std::vector<std::string>& users, const std::vector<std::string>& hosts,
              const std::vector<std::string>& directories);
    void add(const std::string& user, const std::string& host, const std::string& directory);
    std::string find(const std::string& user, const std::string& host) const;
    const std::vector<std::string>& users() const { return users_; }
    const std::vector<std::string>& hosts() const { return hosts_; }
    const std::vector<std::string>& directories() const { return directories_; }

    // The arrays "LastXUsername", "LastFileTransferHost" and "LastFileTransferDirRemote" of the
    // settings store (string items only); each written back into the store and the global
    // settings file.
    void loadSettings();
    void saveSettings() const;

private:
    std::vector<std::string> users_, hosts_, directories_;
};
