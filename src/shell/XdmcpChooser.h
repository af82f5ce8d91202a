// The XDMCP chooser's host lines and host lists: parsing the server's host line, finding and
// sorting hosts, and the remembered host lists of the settings. Portable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The chooser's dialog window while it is open (set by the chooser's thread); a cancelled close
// brings it to the front.
extern std::atomic<void*> XdmcpChooserWindow;

struct XdmcpHost {
    std::string name, address, status;
};

// Splits a host line "name  (address)  (status)". Reads at most `length` bytes and stops at a
// zero byte; a line without "(" gives empty texts, one without a second "(" an empty address and
// status; a short line gives empty parts, never a read outside the text.
XdmcpHost ParseXdmcpHostLine(const char* text, size_t length);
// The host line of a row: "%s  (%s)  (%s)".
std::string XdmcpHostLine(const XdmcpHost& host);

// The first row whose name equals `name`, or starts with `name` followed by ".", or whose address
// equals `name` (without regard to case); -1 when none.
int FindXdmcpHost(const std::vector<XdmcpHost>& rows, const std::string& name);
// The first row whose name or address starts with `typed` (without regard to case); -1 when none
// or when `typed` is empty.
int FindXdmcpHostPrefix(const std::vector<XdmcpHost>& rows, const std::string& typed);

// Sorting by column 0 (name), 1 (address) or 2 (status), without regard to case; stable.
void SortXdmcpHosts(std::vector<XdmcpHost>& rows, int column, bool descending);
// "XDMCPSortOrder": column × 2 + 1 when descending; false (outputs unchanged) outside 0..5.
bool DecodeXdmcpSortOrder(int32_t value, int* column, bool* descending);
int32_t EncodeXdmcpSortOrder(int column, bool descending);

// A typed host: leading blanks skipped, cut at the next blank (empty when nothing is left).
std::string XdmcpTypedHost(const std::string& text);
// Moves `text` to the top of a combo box's entries: the first entry equal to it (or, with
// `prefix`, the first that begins with it) is removed; entries beyond `limit` are dropped.
void MoveXdmcpEntryToTop(std::vector<std::string>& entries, const std::string& text, bool prefix, size_t limit);

// The non-empty texts of an array setting ("XDMCPhost", "XDMCPQueryHost"); empty when the store,
// the key or the array is missing.
std::vector<std::string> XdmcpSettingsHosts(const char* key);
