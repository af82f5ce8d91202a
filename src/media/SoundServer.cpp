/*
 * Holds the hooks the session installs and builds the text the sound server needs: a checked port,
 * the default configuration and the daemon's command line. The daemon class reads the hooks back
 * for its log lines and start directory, and checks the port before it goes into object names and
 * arguments.
 */
#include "media/SoundServer.h"

#include <cstdarg>
#include <cstdio>

#include "foundation/util/Seam.h"

namespace {
Seam<SoundServerHooks> g_hooks;
}

void SetSoundServerHooks(const SoundServerHooks& hooks) { g_hooks.set(hooks); }
SoundServerHooks GetSoundServerHooks() { return g_hooks.get(); }

int32_t SoundServerPort(int32_t port) { return port >= 1 && port <= 65535 ? port : 4713; }

std::string SoundServerConfigText() {
    static const char* const lines[] = {
        "## Default PulseAudio settings",
        "add-autoload-sink output module-waveout sink_name=output record=0",
        "set-default-sink output",
        "",
        "## Native tcp protocol option automatically added by Zyp",
        "# load-module module-native-protocol-tcp listen=127.0.0.1 port=4713 auth-cookie=PulseAudio.cookie",
        "",
        "## Additional non-default protocols:",
        "# load-module module-esound-protocol-tcp",
    };
    std::string text;
    for (const char* line : lines) text.append(line).append("\r\n");
    // The zero byte counts in size(), so a caller that writes size() bytes puts it in the file
    // too.
    text.push_back('\0');
    return text;
}

std::string SoundServerArguments(const std::string& configPath, int32_t level, int32_t port,
                                 const std::string& cookiePath) {
    // Module arguments treat a backslash as an escape: the path's own are doubled, in quotes.
    std::string cookie;
    // A path such as C:\it's becomes C:\\it\'s, so a quote in it cannot end the cookie argument
    // early.
    for (char c : cookiePath) {
        if (c == '\\' || c == '\'') cookie.push_back('\\');
        cookie.push_back(c);
    }
    return " --disable-shm --use-pid-file=0 -n -F \"" + configPath +
           "\" --log-target=stderr --log-level=" + std::to_string(level) +
           " --load=\"module-native-protocol-tcp listen=127.0.0.1 port=" + std::to_string(port) +
           " auth-anonymous=0 auth-cookie-enabled=1 auth-cookie='" + cookie + "'\"";
}

std::string FormatDup(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    // Longer text is cut to fit the buffer; a formatting error gives an empty string.
    const int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(buffer);
}
