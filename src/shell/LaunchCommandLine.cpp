/*
 * Turns a command line into launch information, and a server text into host, port and numeric
 * address. BuildLaunchingInfo cuts a private copy of the line into tokens, looks up each option's
 * number and hands the value to storeLaunchOption, which fills the record and for some options
 * sets process-wide state as well. The connection record works in two steps: assign splits the
 * server text, and resolve then looks up the host name found there, so assign has to come first.
 */
#include "shell/LaunchCommandLine.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "foundation/network/SocketAddress.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/ZelException.h"
#include "protocol/session/SessionServices.h"
#include "shell/AppResources.h"
#include "shell/MessageBoxes.h"

// Reset to 0 by each BuildLaunchingInfo, then set by option 9 if the line has it.
int32_t LaunchDisconnectReason = 0;
std::atomic<bool> LaunchJoinedSession{false};
// The desktop's join id: its constructor sets it from the launch, the handshake from the settings.
std::string DesktopJoinId;

namespace {

// Boxes of the command-line parser: caption "KVL", no icon, OK, task-modal.
constexpr uint32_t kParserBoxFlags = 0x2000;  // MB_TASKMODAL

std::string g_proxyCredentials;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A signed 32-bit option value: leading decimal integer, clamped; 0 when there is none.
int32_t OptionInt(const std::string& value) {
    errno = 0;
    char* end = nullptr;
    // Text after the digits is ignored, so "12abc" gives 12. strtoll stops at the limits of its
    // own type, so even longer numbers are clamped below: 3000000000 gives 2147483647.
    const long long n = strtoll(value.c_str(), &end, 10);
    if (end == value.c_str()) return 0;
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return int32_t(n);
}

// Stricter than strtol, which would accept a sign or leading blanks: "+80" fails here. The cast
// matters because isdigit is undefined for negative char values.
bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The position of a name is the number storeLaunchOption switches on, so names and cases must
// change together. Entry 0 is null because 0 means no option; the search starts at 1.
const char* const kOptionNames[] = {nullptr,  "server",   "cookie",    "url",         "helpurl",
                                    "lang",   "join",     "resume",    "autotimeout", "NetworkDisconnectedReason",
                                    "certfp", "username", "autoserver"};

}  // namespace

std::string nextCommandLineToken(char*& cursor) {
    while (*cursor && IsBlank(*cursor)) ++cursor;
    if (!*cursor) return std::string();
    if (*cursor == '"') {
        // The next quote ends the token whatever stands before it; a backslash does not escape it.
        char* close = strchr(cursor + 1, '"');
        if (!close) throw ZelException(StringText(TEXT_USAGE));
        std::string token(cursor + 1, size_t(close - cursor - 1));
        *close = ' ';
        // The cursor rests on the space that replaced the quote, so text directly behind it starts
        // a new token: "a b"c gives a b, then c.
        cursor = close;
        return token;
    }
    char* start = cursor;
    while (*cursor && !IsBlank(*cursor)) ++cursor;
    return std::string(start, size_t(cursor - start));
}

// Case is ignored, but the whole name must match; abbreviations give 0.
int LaunchOptionNumber(const char* name) {
    for (int i = 1; i < int(sizeof kOptionNames / sizeof kOptionNames[0]); ++i)
        if (!strcasecmp(name, kOptionNames[i])) return i;
    return 0;
}

void storeLaunchOption(MorvLaunchingInfo* info, int option, const std::string& value) {
    switch (option) {
        case 1: info->server = value; break;
        case 2: info->cookie = value; break;
        case 3: info->url = value; break;
        case 4: info->helpUrl = value; break;
        case 5: info->lang = value; break;
        case 6:
            // A token already stored by "-resume" is kept here, and a later "-resume" overwrites
            // the join value below, so it wins in either order. The session flags are set in both
            // cases.
            if (!info->resume) info->join = value;
            LaunchJoinedSession.store(true);
            SharedSessionViewer.store(true);
            SessionControlValue.store(1);
            break;
        case 7:
            info->resume = true;
            info->join = value;
            FullScreenState.resume = 1;
            FullScreenState.resumeWindowMode = 1;
            break;
        case 8: info->autoTimeout = OptionInt(value); break;
        case 9: LaunchDisconnectReason = OptionInt(value); break;
        case 10: info->certfp = value; break;
        case 11: info->userName = value; break;
        case 12: info->autoServer = value; break;
        default: break;
    }
}

MorvLaunchingInfo BuildLaunchingInfo(const std::string& commandLine, bool* anyToken) {
    MorvLaunchingInfo info;
    LaunchDisconnectReason = 0;
    std::string copy = commandLine;
    while (!copy.empty() && IsBlank(copy.back())) copy.pop_back();
    // The tokenizer writes into the text and stops at a zero, hence the writable copy and the
    // terminator added to it.
    std::vector<char> text(copy.begin(), copy.end());
    text.push_back(0);
    char* cursor = text.data();
    bool counted = false;
    for (;;) {
        // An empty token ends the line, a quoted empty one too.
        const std::string token = nextCommandLineToken(cursor);
        if (token.empty()) break;
        counted = true;
        if (token[0] != '-' && token[0] != '/') continue;
        const int option = LaunchOptionNumber(token.c_str() + 1);
        if (!option) {
            ShowMessageBox(nullptr, ("Invalid Command Line Arguments.\nWrong argument: " + token).c_str(), "KVL",
                           kParserBoxFlags);
            continue;
        }
        // The next token is the value even if it looks like an option: "-server -cookie x" stores
        // "-cookie" as the server and then skips x.
        const std::string value = nextCommandLineToken(cursor);
        // An empty value is reported but still stored, so "-join" and "-resume" set their flags
        // even then.
        if (value.empty()) ShowMessageBox(nullptr, "Missing Command Line Argument parameters", "KVL", kParserBoxFlags);
        storeLaunchOption(&info, option, value);
    }
    if (anyToken) *anyToken = counted;
    return info;
}

bool LaunchHasConnectionParams(const MorvLaunchingInfo& info) {
    return !info.server.empty() || !info.cookie.empty() || !info.url.empty() || !info.lang.empty() ||
           !info.userName.empty();
}

const std::string& LaunchProxyCredentials() { return g_proxyCredentials; }

void SetLaunchProxyCredentials(const std::string& credentials) { g_proxyCredentials = credentials; }

std::string ConnectToMyProxyCommandLine(const std::string& value, const std::string& commandLine) {
    const size_t server = commandLine.find("-server ");
    if (server == std::string::npos) return value;
    size_t i = server + 8;
    while (i < commandLine.size() && commandLine[i] == ' ') ++i;  // to the value
    // For value "P" and the line "kvl -server a:1 -lang de" the blank found is the one after
    // "a:1", and the result is "P -lang de".
    const size_t blank = commandLine.find(' ', i);
    return blank == std::string::npos ? value : value + commandLine.substr(blank);
}

// Host and port are written only on success; after false the caller's values are unchanged.
bool SplitServerText(const std::string& text, std::string* host, uint16_t* port) {
    std::string name = text;
    std::string portText;
    if (!name.empty() && name[0] == '[') {
        const size_t close = name.find(']');
        if (close == std::string::npos) return false;
        // In "[::1]:6000" the bracket closes at index 4, which leaves ":6000" as the rest and
        // "::1" as the name. Anything but a colon after the bracket is refused.
        const std::string rest = name.substr(close + 1);
        name = name.substr(1, close - 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            portText = rest.substr(1);
        }
    } else {
        const size_t colon = name.rfind(':');
        // Both searches meet only at a single colon: "alpha:6000" is split, while "fe80::1" stays
        // whole and gets the default port.
        if (colon != std::string::npos && name.find(':') == colon) {
            portText = name.substr(colon + 1);
            name.resize(colon);
        }
    }
    if (name.empty()) return false;
    uint16_t value = kDefaultServerPort;
    // A colon with nothing behind it is accepted, so "alpha:" means port 5510.
    if (!portText.empty()) {
        // At most five digits keep the number within the range of long. Leading zeros count:
        // "00080" is port 80, "000080" is refused.
        if (!AllDigits(portText) || portText.size() > 5) return false;
        const long n = strtol(portText.c_str(), nullptr, 10);
        if (n < 1 || n > 65535) return false;
        value = uint16_t(n);
    }
    *host = name;
    *port = value;
    return true;
}

// The numeric address belonged to the earlier host and is cleared until resolve runs again. A text
// that cannot be split leaves hostName and port as they were.
bool MorvConnectParamsData::assign(const std::string& text) {
    serverText = text;
    numericAddress.clear();
    return SplitServerText(text, &hostName, &port);
}

bool MorvConnectParamsData::resolve() {
    SocketAddress address(hostName.c_str(), port);
    numericAddress = address.isValid() ? address.toNumericString(false) : std::string();
    // A server given by number is shown by number: no reverse lookups.
    std::string unbracketed = numericAddress;
    // assign took the brackets off an IPv6 host, so they must go here too: "[::1]" becomes "::1"
    // and equals the host name, which turns reverse lookups off. A name that does not resolve
    // leaves them on.
    if (unbracketed.size() > 2 && unbracketed.front() == '[' && unbracketed.back() == ']')
        unbracketed = unbracketed.substr(1, unbracketed.size() - 2);
    SetReverseLookup(unbracketed.empty() || strcasecmp(unbracketed.c_str(), hostName.c_str()) != 0);
    return !numericAddress.empty();
}

WQConnInfo MorvConnectParamsData::connInfo() const { return WQConnInfo(hostName, port); }
