/*
 * Routes a host to its SOCKS servers through an ordered list of rules parsed from a text file.
 * LoadSocksConfig only stores the path; reloadIfChanged compares the file's modification time with
 * the loaded one and calls load, which turns each rule line into a heap-allocated ZelSocksList.
 * route then walks the list with SocksPatternMatch and returns a pointer that the database still
 * owns. That pointer is good only until the rules are reloaded or the database is replaced.
 */
#include "foundation/network/ZelSocksDB.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "foundation/util/FileOpen.h"
#include "foundation/util/LibraryException.h"

ZelSocksDB* g_socksDB = nullptr;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Matches text[0..n) against segments split at '*'.
bool wildcardMatch(const char* pattern, const char* host) {
    std::vector<std::string> segments;
    std::string current;
    for (const char* p = pattern; *p; ++p) {
        if (*p == '*') {
            if (!current.empty()) segments.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty()) segments.push_back(current);
    // A "*" at either end of the pattern frees that end; otherwise the first segment must begin
    // the host and the last must finish it.
    bool anchoredStart = pattern[0] != '*';
    size_t plen = strlen(pattern);
    bool anchoredEnd = plen > 0 && pattern[plen - 1] != '*';
    std::string text(host);
    size_t pos = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string& seg = segments[i];
        bool last = i + 1 == segments.size();
        if (i == 0 && anchoredStart) {
            if (text.compare(0, seg.size(), seg) != 0) return false;
            pos = seg.size();
            if (last && anchoredEnd) return pos == text.size();
            continue;
        }
        if (last && anchoredEnd) {
            // The last segment may not overlap text already matched: "ab*ba" against "aba" has pos
            // at 2, but 3 - 2 = 1 is less, so it fails.
            if (text.size() < seg.size() || text.size() - seg.size() < pos) return false;
            return text.compare(text.size() - seg.size(), seg.size(), seg) == 0;
        }
        size_t found = text.find(seg, pos);
        if (found == std::string::npos) return false;
        pos = found + seg.size();
    }
    return true;
}

}  // namespace

bool SocksPatternMatch(const char* pattern, const char* host) {
    if (!pattern || !host) return false;
    // Each leading "!" flips the result for the rest, so "!*.lan" matches the hosts that do not
    // end in ".lan".
    if (pattern[0] == '!') return !SocksPatternMatch(pattern + 1, host);
    if (strcmp(pattern, "*") == 0) return true;
    if (!strchr(pattern, '*')) return strcmp(pattern, host) == 0;
    return wildcardMatch(pattern, host);
}

bool IsSocksCommentLine(const char* line) {
    while (*line && isBlank(*line)) ++line;
    return *line == '\0' || *line == '#';
}

void ZelSocksList::addServer(const char* text) {
    SocketAddress server(text, 1080, true);
    if (!server.isValid()) throw new LibraryException(6, text, "ZelSocksList", 61);
    servers.push_back(server);
}

std::string ZelSocksList::describe() const {
    if (servers.empty()) return std::string();
    std::string out;
    for (const SocketAddress& s : servers) out += "[" + s.toNumericString(true) + "] -> ";
    return out + pattern;
}

ZelSocksDB::~ZelSocksDB() { clear(); }

void ZelSocksDB::clear() {
    for (ZelSocksList* r : rules) delete r;
    rules.clear();
}

void ZelSocksDB::reloadIfChanged() {
    // A newer file that cannot be opened drops the rules: load() then fails with code 6.
    struct stat st;
    if (FileStatUtf8(path.c_str(), &st) != 0 || static_cast<int64_t>(st.st_mtime) <= fileTime) return;
    clear();
    // Recorded before load(), so a file that fails to parse is not parsed again until its time
    // grows further.
    fileTime = st.st_mtime;
    load();
}

void ZelSocksDB::load() {
    FILE* f = FileOpenUtf8(path.c_str(), "r");
    if (!f) throw new LibraryException(6, path.c_str(), "ZelSocksDB", 66);
    // Rules gather here first, so that a bad line can free them all before the exception travels
    // on.
    std::vector<ZelSocksList*> parsed;
    char line[1024];
    try {
        while (fgets(line, sizeof line, f)) {
            if (IsSocksCommentLine(line)) continue;
            const char* p = line;
            while (*p && isBlank(*p)) ++p;
            const char* eq = strchr(p, '=');
            if (!eq) throw new LibraryException(6, path.c_str(), "ZelSocksList", 22);
            auto* rule = new ZelSocksList(std::string(p, eq));
            parsed.push_back(rule);
            const char* s = eq + 1;
            while (*s) {
                while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') ++s;
                const char* e = s;
                while (*e && *e != ' ' && *e != '\t' && *e != '\r' && *e != '\n') ++e;
                if (e > s) rule->addServer(std::string(s, e).c_str());
                s = e;
            }
        }
    } catch (...) {
        for (ZelSocksList* r : parsed) delete r;
        fclose(f);
        throw;
    }
    fclose(f);
    // The assignment deletes no old rule objects, so rules must be empty by now, as clear() in
    // reloadIfChanged leaves it.
    rules = std::move(parsed);
}

const ZelSocksList* ZelSocksDB::route(const char* host) const {
    // File order decides: a "*" rule placed ahead of narrower ones would hide them.
    for (const ZelSocksList* r : rules)
        if (SocksPatternMatch(r->pattern.c_str(), host)) return r;
    return nullptr;
}

void LoadSocksConfig(const char* path) {
    delete g_socksDB;
    g_socksDB = path ? new ZelSocksDB(path) : nullptr;
}
