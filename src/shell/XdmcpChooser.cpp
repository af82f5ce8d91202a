/*
 * Turns the text lines that describe XDMCP hosts into rows and back, and searches, sorts and
 * remembers such rows. Comparisons share one case-folding helper that touches ASCII letters alone,
 * so results do not depend on the locale. The functions work on the containers passed to them and
 * keep no state; the one shared item is the atomic window pointer, which the dialog code sets and
 * clears. Reading the remembered hosts goes through the settings store and gives an empty list on
 * any missing piece.
 */
#include "shell/XdmcpChooser.h"

#include <cJSON.h>

#include <algorithm>
#include <cstring>

#include "foundation/util/SettingsStore.h"

std::atomic<void*> XdmcpChooserWindow{nullptr};

namespace {

// Bytes outside A to Z pass unchanged, so the bytes of a multi-byte UTF-8 character must match
// exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// An empty start matches any text, which is why FindXdmcpHostPrefix rejects empty input first.
bool StartsNoCase(const std::string& text, const std::string& start) {
    return text.size() >= start.size() && EqualNoCase(text.substr(0, start.size()), start);
}

int CompareNoCase(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned bytes, so non-ASCII text sorts after ASCII even where char is
        // signed.
        const unsigned char x = uint8_t(Lower(a[i])), y = uint8_t(Lower(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

const std::string& Column(const XdmcpHost& host, int column) {
    return column == 1 ? host.address : column == 2 ? host.status : host.name;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

XdmcpHost ParseXdmcpHostLine(const char* text, size_t length) {
    XdmcpHost host;
    if (!text) return host;
    const size_t n = strnlen(text, length);
    const std::string line(text, n);
    const size_t first = line.find('(');
    if (first == std::string::npos) return host;
    // Drops the two spaces before the parenthesis. In "ab  (xyz)  (ok)" the first "(" is at 4, so
    // the name is the first 2 characters.
    if (first > 2) host.name = line.substr(0, first - 2);
    const size_t second = line.find('(', first + 1);
    if (second == std::string::npos) return host;
    // Leaves out ")" and two spaces. With "(" at 4 and 11 the address starts at 5 and has 11 - 3 -
    // 5 = 3 characters; the test keeps this length from wrapping below zero.
    if (second >= first + 4) host.address = line.substr(first + 1, second - 3 - (first + 1));
    // The last character is taken to be ")" and dropped: with length 15 and "(" at 11, the status
    // has 15 - 1 - 12 = 2 characters.
    if (n >= second + 2) host.status = line.substr(second + 1, n - 1 - (second + 1));
    return host;
}

std::string XdmcpHostLine(const XdmcpHost& host) {
    return host.name + "  (" + host.address + ")  (" + host.status + ")";
}

int FindXdmcpHost(const std::vector<XdmcpHost>& rows, const std::string& name) {
    for (size_t i = 0; i < rows.size(); ++i) {
        const XdmcpHost& row = rows[i];
        // The dot test lets "alpha" find "alpha.lan" but not "alphabet"; the length test before it
        // keeps the index inside the name.
        if (EqualNoCase(row.name, name) || EqualNoCase(row.address, name) ||
            (row.name.size() > name.size() && StartsNoCase(row.name, name) && row.name[name.size()] == '.'))
            return int(i);
    }
    return -1;
}

int FindXdmcpHostPrefix(const std::vector<XdmcpHost>& rows, const std::string& typed) {
    if (typed.empty()) return -1;
    for (size_t i = 0; i < rows.size(); ++i)
        if (StartsNoCase(rows[i].name, typed) || StartsNoCase(rows[i].address, typed)) return int(i);
    return -1;
}

void SortXdmcpHosts(std::vector<XdmcpHost>& rows, int column, bool descending) {
    std::stable_sort(rows.begin(), rows.end(), [column, descending](const XdmcpHost& a, const XdmcpHost& b) {
        // Descending swaps the test instead of reversing the result, so equal rows keep their
        // earlier order in both directions.
        const int order = CompareNoCase(Column(a, column), Column(b, column));
        return descending ? order > 0 : order < 0;
    });
}

bool DecodeXdmcpSortOrder(int32_t value, int* column, bool* descending) {
    // For example, 3 gives column 1 descending and 4 gives column 2 ascending.
    if (value < 0 || value > 5) return false;
    *column = value / 2;
    *descending = (value & 1) != 0;
    return true;
}

int32_t EncodeXdmcpSortOrder(int column, bool descending) { return column * 2 + (descending ? 1 : 0); }

std::string XdmcpTypedHost(const std::string& text) {
    size_t start = 0;
    while (start < text.size() && Blank(text[start])) ++start;
    size_t end = start;
    while (end < text.size() && !Blank(text[end])) ++end;
    return text.substr(start, end - start);
}

void MoveXdmcpEntryToTop(std::vector<std::string>& entries, const std::string& text, bool prefix, size_t limit) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        // Erasing invalidates the iterator, so the loop must end at the first match. The text must
        // not refer to an element of the list, since the erase would change it before the insert.
        if (prefix ? it->compare(0, text.size(), text) == 0 : *it == text) {
            entries.erase(it);
            break;
        }
    }
    entries.insert(entries.begin(), text);
    if (entries.size() > limit) entries.resize(limit);
}

std::vector<std::string> XdmcpSettingsHosts(const char* key) {
    std::vector<std::string> hosts;
    const SettingsDocument store = SettingsStore();
    if (!store) return hosts;
    // cJSON matches the key without regard to case, and cJSON_IsArray takes a null pointer as "not
    // an array".
    const cJSON* array = cJSON_GetObjectItem(store.get(), key);
    if (!cJSON_IsArray(array)) return hosts;
    for (const cJSON* item = array->child; item; item = item->next)
        if (cJSON_IsString(item) && item->valuestring && *item->valuestring) hosts.emplace_back(item->valuestring);
    return hosts;
}
