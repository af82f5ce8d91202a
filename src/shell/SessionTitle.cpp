/*
 * Turns patterns such as "@s @d - @x" into the texts shown for a session: window title, toolbar
 * caption and default suspend description. buildSessionTitleFields fills the fields, expand walks
 * a pattern and expandField supplies the text of each code. The pattern for the window title is
 * stored in the object, by the builder or by applySettings, and has to be there before
 * updateToolbarTitle runs. Other settings are read again at each expansion, so a changed setting
 * shows at the next build. The remembered server list at the end is separate from the titles.
 */
#include "shell/SessionTitle.h"

#include <cJSON.h>
#include <unistd.h>

#include <vector>

#include "foundation/network/SocketAddress.h"
#include "foundation/util/SettingsStore.h"
#include "shell/AppResources.h"
#include "shell/DesktopServices.h"

namespace {

bool SendProxyHostname() { return SettingsGetInt("SendProxyHostnameToDesktop", 1) != 0; }

// The buffer is zeroed and one byte longer than the length passed, so a cut host name still ends
// in a null.
std::string LocalIPv4() {
    char name[261] = "";
    if (gethostname(name, 260) != 0) return std::string();
    SocketAddress address;
    return address.setHostIPv4(name);
}

}  // namespace

// Field texts are appended as they are and not expanded again, so an "@" inside a user name stays
// plain text. An unknown code gives its letter without the "@": "@@" yields "@" and "@q" yields
// "q".
void SessionTitle::expandField(char code, std::string& out) const {
    switch (code) {
        case 'A':
        case 'a': out += address; break;
        case 'C':
        case 'c': out += LocalIPv4(); break;
        case 'D':
        case 'd': out += hostName + ":" + std::to_string(displayNumber); break;
        case '#': out += ":" + std::to_string(displayNumber); break;
        case 'E':
        case 'e': out += description; break;
        case 'H':
        case 'h':
            // For "windowsdirect" the host comes from desktopHost, which buildSessionTitleFields
            // leaves empty; the owner has to set it, or "@h" expands to nothing.
            if (SettingsGetString("StartMethod", "passive") == "windowsdirect")
                out += desktopHost;
            else
                out += SendProxyHostname() ? targetHost : hostName;
            break;
        case 'I':
        case 'i': out += SendProxyHostname() ? targetAddress : address; break;
        case 'M':
        case 'm': out += email; break;
        case 'N':
        case 'n': out += hostName; break;
        case 'S':
        case 's':
            if (!secure) out += std::string("[") + loadStringUtf8(TEXT_NOT_SECURE) + "]";
            break;
        case 'U':
        case 'u': out += user; break;
        case 'X':
        case 'x': out += xApplication; break;
        default: out += code; break;
    }
}

std::string SessionTitle::expand(const std::string& text) const {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '@') {
            out += text[i];
            continue;
        }
        if (++i >= text.size()) break;  // a single "@" at the end is dropped
        expandField(text[i], out);
    }
    return out;
}

// An empty toolbar title, for example "@h" before the target is known, returns early: windowTitle
// is already new, but the caption buffers keep their old text.
void SessionTitle::updateToolbarTitle(const std::string& applicationTitle) {
    windowTitle = expand(pattern) + " - " + applicationTitle;
    std::string toolbarPattern = SettingsGetString("ToolbarTitle", "");
    if (toolbarPattern.empty()) toolbarPattern = "@h";
    toolbarTitle = expand(toolbarPattern);
    if (toolbarTitle.empty()) return;
    // At most 255 bytes, never half a character.
    size_t n = toolbarTitle.size() < 255 ? toolbarTitle.size() : 255;
    while (n < toolbarTitle.size() && n > 0 && (uint8_t(toolbarTitle[n]) & 0xC0) == 0x80) --n;
    // copy writes no terminator, so it is added by hand; each buffer needs room for 256 bytes.
    for (char* text : MainWindowToolbarText) {
        toolbarTitle.copy(text, n);
        text[n] = '\0';
    }
}

std::string SessionTitle::applySettings(const std::string& suspendDescription) {
    pattern = WindowTitlePattern();
    refresh = true;
    std::string description = suspendDescription;
    // item points into the document, so its text is copied while store still holds it. The local
    // description hides the field of that name, which stays unchanged.
    SettingsDocument store = SettingsStore();
    const cJSON* item = store ? cJSON_GetObjectItem(store.get(), "SuspendDescription") : nullptr;
    if (cJSON_IsString(item) && item->valuestring) description = item->valuestring;
    if (description.empty()) description = defaultSuspendDescription();
    return description;
}

std::string SessionTitle::defaultSuspendDescription() const {
    const std::string custom = SettingsGetString("DefaultSuspendDescription", "");
    if (!custom.empty()) return expand(custom);
    std::string text = "@x ";
    const std::string method = SettingsGetString("StartMethod", "passive");
    // The arrow part is left out when the target is unknown, multiple or the server itself. With
    // application "xterm", server "a", target "b" and display 3 the text is like "xterm → b on
    // a:3".
    if (method != "windowsdirect" && method != "windowsapp" && !targetHost.empty() && targetHost != "[Multiple]" &&
        targetHost != hostName)
        text += "\xE2\x86\x92 @h ";
    text += std::string(loadStringUtf8(TEXT_ON)) + " @d";
    return expand(text);
}

SessionTitle buildSessionTitleFields(const std::string& pattern, const std::string& hostName,
                                     const std::string& address, const std::string& targetHost,
                                     const std::string& targetAddress, int32_t displayNumber, bool secure,
                                     const std::string& user, const std::string& email, const std::string& xApplication,
                                     const std::string& description) {
    SessionTitle title;
    title.pattern = pattern;
    title.hostName = hostName;
    title.address = address;
    title.targetHost = targetHost;
    title.targetAddress = targetAddress;
    title.displayNumber = displayNumber;
    title.secure = secure;
    title.user = user;
    title.email = email;
    title.xApplication = xApplication;
    // Without a description "@e" shows the application instead of nothing.
    title.description = description.empty() ? xApplication : description;
    title.refresh = true;
    return title;
}

bool isCustomTitleHidden() {
    const std::string custom = SettingsGetString("CustomTitle", "");
    return custom == "@z" || custom == "@Z";
}

std::string WindowTitlePattern() {
    const std::string custom = SettingsGetString("CustomTitle", "");
    // A hidden title still gets the default pattern, because expandField has no code "z" and would
    // print the letter.
    return custom.empty() || isCustomTitleHidden() ? std::string(kDefaultTitlePattern) : custom;
}

// Rewrites the whole list with the host last. Entries that are empty or not text are dropped:
// ["a", 5, ""] plus "b" becomes ["a", "b"]. An exact match returns early and writes nothing.
void updateSWRHostname(const std::string& host) {
    if (host.empty()) return;
    std::vector<std::string> hosts;
    {
        SettingsDocument store = SettingsStore();
        const cJSON* list = store ? cJSON_GetObjectItem(store.get(), "SWRHostname") : nullptr;
        if (list && cJSON_IsArray(list)) {
            for (const cJSON* item = list->child; item; item = item->next) {
                if (!cJSON_IsString(item) || !item->valuestring) continue;
                if (item->valuestring == host) return;
                if (*item->valuestring) hosts.push_back(item->valuestring);
            }
        }
    }
    hosts.push_back(host);
    // These pointers refer to the strings in hosts, so hosts must not change between here and the
    // call.
    std::vector<const char*> texts;
    for (const std::string& h : hosts) texts.push_back(h.c_str());
    SettingsSetStringArray("SWRHostname", texts.data(), int(texts.size()));
}
