/*
 * Works out what the manager's window shows and asks for: paths, sizes, row order, menu states and
 * starting folders. A pane's start comes from initialPath, which hands the setting's '@' tokens in
 * turn to expandPathToken, together with values the caller gathered in a PathContext. The
 * functions keep no state; TransferHistory does, in three parallel vectors where index i means the
 * same record, so every change must touch all three. loadSettings has to come before saveSettings,
 * because saving writes the arrays in memory over the stored ones.
 */
#include "transfer/FileManagerModel.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"

namespace {

bool SameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Brought to -1, 0 or 1, so that compareEntries can turn the order round by multiplying with its
// sign.
int Compare(const std::string& a, const std::string& b) {
    const int c = strcasecmp(a.c_str(), b.c_str());
    return c < 0 ? -1 : c > 0;
}

// The text after the token's letter with its leading blanks skipped, at most 259 bytes.
std::string After(const std::string& token) {
    size_t at = 1;
    while (at < token.size() && (token[at] == ' ' || token[at] == '\t')) ++at;
    return token.substr(at, 259);
}

std::string CutAtComma(const std::string& text) { return text.substr(0, text.find(',')); }

// The first '@' followed by 's' or 'S' replaced by `value`; false when there is none.
bool ReplaceUserToken(std::string* text, const std::string& value, char upper) {
    for (size_t i = 0; i + 1 < text->size(); ++i)
        if ((*text)[i] == '@' && ((*text)[i + 1] == upper || (*text)[i + 1] == char(upper + 32))) {
            text->replace(i, 2, value);
            return true;
        }
    return false;
}

}  // namespace

std::string joinPath(const std::string& directory, const std::string& name) {
    if (name.empty()) return {};
    if (directory.empty()) return name;
    const char separator = directory.find('/') != std::string::npos ? '/' : '\\';
    return directory + (directory.back() == separator ? "" : std::string(1, separator)) + name;
}

uint64_t sizeTextValue(const std::string& text) {
    uint64_t n = 0;
    size_t digits = 0;
    for (char c : text) {
        // Separators and the unit are skipped, so "1,234 KB" gives 1234. Stopping at 19 digits
        // keeps n below 10^19, which still fits in 64 bits.
        if (c < '0' || c > '9' || digits == 19) continue;
        n = n * 10 + uint64_t(c - '0');
        ++digits;
    }
    return n;
}

uint64_t LocalSizeKb(uint64_t size) { return size / 1024; }
uint64_t RemoteSizeKb(uint64_t size) { return size ? size / 1024 + 1 : 0; }

std::string TrimRemotePath(const std::string& path) {
    std::string out = path.substr(0, 259);
    while (out.size() > 1 && (out.back() == '\\' || out.back() == '/')) out.pop_back();
    // A lone '\' becomes the empty path while a lone '/' stays; "C:\" has already become "C:".
    if (out == "\\") out.clear();
    return out;
}

bool RemoteParentPath(const std::string& directory, std::string* parent) {
    // "/home/ann" gives "/home", "/home" gives "/", and "C:\a" gives "C:"; "C:" alone has no
    // parent.
    size_t at = directory.rfind('/');
    if (at == std::string::npos) at = directory.rfind('\\');
    if (at == std::string::npos) return false;
    *parent = directory.substr(0, at == 0 ? 1 : at);
    return true;
}

std::string DriveOfDescription(const std::string& description) {
    const size_t open = description.rfind('(');
    if (open == std::string::npos || description.size() < open + 3) return {};
    return description.substr(open + 1, 2);
}

bool TransferSizeAllowed(int32_t limitMb, const std::string& sizeText, bool folder) {
    if (limitMb <= 0) return true;
    // Both sides are in KB: a limit of 10 lets 10240 through and refuses 10241.
    return !folder && sizeTextValue(sizeText) <= uint64_t(limitMb) * 1024;
}

PopupMenuState PopupMenuStates(const PopupMenuContext& c) {
    PopupMenuState s;
    if (c.running) return s;
    s.open = c.remote ? c.download : true;
    if (!c.parentOrNone) {
        s.print = c.remote ? c.remoteType > 1 && c.remoteType != 'b' && c.download && c.printing : true;
        s.rename = s.remove = true;
    }
    // Comes last because it overrides the choices above: with several rows selected only delete
    // can stay on.
    if (c.several) s.open = s.print = s.rename = false;
    return s;
}

int compareEntries(const PaneRow& a, const PaneRow& b, int column, bool ascending) {
    // Decided before the sign is applied, so ".." stays on top in descending order too.
    if (a.name == "..") return b.name == ".." ? 0 : -1;
    if (b.name == "..") return 1;
    const int sign = ascending ? 1 : -1;
    if (column == 0 || column == 1) {
        const bool da = a.image != 0, db = b.image != 0;
        if (da != db) return (da ? -1 : 1) * sign;
        if (column == 0) return Compare(a.name, b.name) * sign;
        return (a.time < b.time ? -1 : a.time > b.time) * sign;
    }
    if (column == 2) {
        // Compares the shown KB, not bytes; a folder's blank size text counts as 0.
        const uint64_t x = sizeTextValue(a.sizeText), y = sizeTextValue(b.sizeText);
        return (x < y ? -1 : x > y) * sign;
    }
    return 0;
}

bool expandPathToken(const std::string& token, bool local, const PathContext& c, std::string* path) {
    if (token.empty()) return false;
    const char letter = char(token[0] | 0x20);
    if (letter == 'c') {
        *path = local ? (c.lastLocal.empty() ? c.documents : c.lastLocal) : c.remoteHistory;
        return true;
    }
    if (letter == 'w' && local) {
        const std::string rest = After(token);
        if (rest.rfind("%USERPROFILE%", 0) == 0) {
            *path = c.userProfile;
            return true;
        }
        std::string cut = CutAtComma(rest);
        // One token is replaced at most: the login name gets its turn only if the text holds no
        // "@s". With the user name "ann", "wC:\Users\@s,@c" is cut to "C:\Users\@s" and becomes
        // "C:\Users\ann".
        if (!ReplaceUserToken(&cut, c.userName, 'S')) ReplaceUserToken(&cut, c.loginName, 'U');
        *path = cut;
        LogPrint(LOG_INFO, " Expanded File Transfer Local Path: %s", cut.c_str());
        return true;
    }
    if (letter == 'w') {
        if (c.windowsHost) {
            *path = After(token);
            return true;
        }
        // Without a server user or an "@s" the path is empty, yet the token counts as resolved, so
        // initialPath looks no further.
        std::string cut = CutAtComma(After(token));
        *path = !c.serverUser.empty() && ReplaceUserToken(&cut, c.serverUser, 'S') ? cut : std::string();
        return true;
    }
    if (letter == 'x' && !local) {
        std::string cut = CutAtComma(After(token));
        if (!c.serverUser.empty()) ReplaceUserToken(&cut, c.serverUser, 'S');
        *path = cut;
        return true;
    }
    return false;
}

std::string initialPath(const std::string& setting, bool local, const PathContext& context) {
    // A refused token only moves the search on: for the local pane "@x/home,@c" fails at 'x' and
    // is settled by "@c".
    for (size_t i = 0; i + 1 < setting.size(); ++i) {
        if (setting[i] != '@') continue;
        std::string path;
        if (expandPathToken(setting.substr(i + 1), local, context, &path)) return path;
    }
    return local ? context.documents : std::string();
}

bool HistoryWanted(const std::string& setting) {
    return setting.find("@c") != std::string::npos || setting.find("@C") != std::string::npos;
}

void TransferHistory::load(const std::vector<std::string>& users, const std::vector<std::string>& hosts,
                           const std::vector<std::string>& directories) {
    if (users.size() != hosts.size() || users.size() != directories.size()) {
        users_.clear();
        hosts_.clear();
        directories_.clear();
        return;
    }
    users_ = users;
    hosts_ = hosts;
    directories_ = directories;
}

void TransferHistory::add(const std::string& user, const std::string& host, const std::string& directory) {
    // The old record of the same user and host goes first, so the pair moves to the front with its
    // new directory.
    for (size_t i = 0; i < users_.size(); ++i) {
        if (SameText(users_[i], user) && SameText(hosts_[i], host)) {
            users_.erase(users_.begin() + long(i));
            hosts_.erase(hosts_.begin() + long(i));
            directories_.erase(directories_.begin() + long(i));
            break;
        }
    }
    users_.insert(users_.begin(), user);
    hosts_.insert(hosts_.begin(), host);
    directories_.insert(directories_.begin(), directory);
    if (users_.size() > 100) {
        users_.pop_back();
        hosts_.pop_back();
        directories_.pop_back();
    }
}

std::string TransferHistory::find(const std::string& user, const std::string& host) const {
    for (size_t i = 0; i < users_.size(); ++i)
        if (SameText(users_[i], user) && SameText(hosts_[i], host)) return directories_[i];
    return {};
}

namespace {

const char* const kHistoryKeys[3] = {"LastXUsername", "LastFileTransferHost", "LastFileTransferDirRemote"};

// Items that are not strings are dropped. If that shortens one array alone, the lengths differ and
// load empties the history.
std::vector<std::string> StringItems(const cJSON* store, const char* key) {
    std::vector<std::string> out;
    const cJSON* array = store ? cJSON_GetObjectItemCaseSensitive(store, key) : nullptr;
    if (!cJSON_IsArray(array)) return out;
    for (const cJSON* item = array->child; item; item = item->next)
        if (cJSON_IsString(item) && item->valuestring) out.emplace_back(item->valuestring);
    return out;
}

}  // namespace

void TransferHistory::loadSettings() {
    const SettingsDocument store = SettingsStore();
    load(StringItems(store.get(), kHistoryKeys[0]), StringItems(store.get(), kHistoryKeys[1]),
         StringItems(store.get(), kHistoryKeys[2]));
}

void TransferHistory::saveSettings() const {
    SettingsSetGlobalStringArray(kHistoryKeys[0], users_);
    SettingsSetGlobalStringArray(kHistoryKeys[1], hosts_);
    SettingsSetGlobalStringArray(kHistoryKeys[2], directories_);
}
