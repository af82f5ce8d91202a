#include "shell/LaunchCommandLine.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <strings.h>

#include "foundation/network/SocketAddress.h"
#include "protocol/session/SessionServices.h"

int32_t LaunchDisconnectReason = 0;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A signed 32-bit option value: leading decimal integer, clamped; 0 when there is none.
int32_t OptionInt(const std::string& value) {
    errno = 0;
    char* end = nullptr;
    const long long n = strtoll(value.c_str(), &end, 10);
    if (end == value.c_str()) return 0;
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return int32_t(n);
}

bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& text) {
    std::vector<std::string> words;
    size_t i = 0;
    const size_t n = text.size();
    for (;;) {
        while (i < n && IsBlank(text[i])) ++i;
        if (i >= n) break;
        std::string word;
        bool quoted = false;
        while (i < n && (quoted || !IsBlank(text[i]))) {
            if (text[i] == '\\') {
                size_t slashes = 0;
                while (i < n && text[i] == '\\') ++slashes, ++i;
                if (i < n && text[i] == '"') {
                    word.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        word += '"';
                        ++i;
                    }
                } else {
                    word.append(slashes, '\\');
                }
            } else if (text[i] == '"') {
                // A doubled quote inside a quoted word is one literal quote.
                if (quoted && i + 1 < n && text[i + 1] == '"') {
                    word += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                word += text[i++];
            }
        }
        words.push_back(word);
    }
    return words;
}

std::string CommandLineArguments(const std::string& commandLine) {
    size_t i = 0;
    const size_t n = commandLine.size();
    while (i < n && IsBlank(commandLine[i])) ++i;
    if (i < n && commandLine[i] == '"') {
        const size_t close = commandLine.find('"', i + 1);
        i = close == std::string::npos ? n : close + 1;
    }
    while (i < n && !IsBlank(commandLine[i])) ++i;
    while (i < n && IsBlank(commandLine[i])) ++i;
    return commandLine.substr(i);
}

bool storeLaunchOption(MorvLaunchingInfo* info, const std::string& name, const std::string& value) {
    const char* n = name.c_str();
    if (!strcasecmp(n, "server"))
        info->server = value;
    else if (!strcasecmp(n, "cookie"))
        info->cookie = value;
    else if (!strcasecmp(n, "url"))
        info->url = value;
    else if (!strcasecmp(n, "helpurl"))
        info->helpUrl = value;
    else if (!strcasecmp(n, "lang"))
        info->lang = value;
    else if (!strcasecmp(n, "join")) {
        if (!info->resume) info->join = value;
    } else if (!strcasecmp(n, "resume")) {
        info->resume = true;
        info->join = value;
    } else if (!strcasecmp(n, "autotimeout"))
        info->autoTimeout = OptionInt(value);
    else if (!strcasecmp(n, "NetworkDisconnectedReason"))
        LaunchDisconnectReason = OptionInt(value);
    else if (!strcasecmp(n, "certfp"))
        info->certfp = value;
    else if (!strcasecmp(n, "username"))
        info->userName = value;
    else if (!strcasecmp(n, "autoserver"))
        info->autoServer = value;
    else
        return false;
    return true;
}

MorvLaunchingInfo BuildLaunchingInfo(const std::string& arguments) {
    MorvLaunchingInfo info;
    LaunchDisconnectReason = 0;
    const std::vector<std::string> words = SplitCommandLine(arguments);
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.size() < 2 || (word[0] != '-' && word[0] != '/')) continue;
        const std::string value = i + 1 < words.size() ? words[i + 1] : std::string();
        storeLaunchOption(&info, word.substr(1), value);
        ++i;  // every option takes the word after it as its value
    }
    return info;
}

bool LaunchHasConnectionParams(const MorvLaunchingInfo& info) {
    return !info.server.empty() || !info.cookie.empty() || !info.url.empty() || !info.lang.empty() ||
           !info.userName.empty();
}

bool SplitServerText(const std::string& text, std::string* host, uint16_t* port) {
    std::string name = text;
    std::string portText;
    if (!name.empty() && name[0] == '[') {
        const size_t close = name.find(']');
        if (close == std::string::npos) return false;
        const std::string rest = name.substr(close + 1);
        name = name.substr(1, close - 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            portText = rest.substr(1);
        }
    } else {
        const size_t colon = name.rfind(':');
        if (colon != std::string::npos && name.find(':') == colon) {
            portText = name.substr(colon + 1);
            name.resize(colon);
        }
    }
    if (name.empty()) return false;
    uint16_t value = kDefaultServerPort;
    if (!portText.empty()) {
        if (!AllDigits(portText) || portText.size() > 5) return false;
        const long n = strtol(portText.c_str(), nullptr, 10);
        if (n < 1 || n > 65535) return false;
        value = uint16_t(n);
    }
    *host = name;
    *port = value;
    return true;
}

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
    if (unbracketed.size() > 2 && unbracketed.front() == '[' && unbracketed.back() == ']')
        unbracketed = unbracketed.substr(1, unbracketed.size() - 2);
    SetReverseLookup(unbracketed.empty() || strcasecmp(unbracketed.c_str(), hostName.c_str()) != 0);
    return !numericAddress.empty();
}

WQConnInfo MorvConnectParamsData::connInfo() const { return WQConnInfo(hostName, port); }
