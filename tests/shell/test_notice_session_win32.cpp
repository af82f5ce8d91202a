// A server notice reaches the program's message window as the program is linked and started
// (ClientStartup, the program's handler table), under Wine against the session test server: with
// "Markdown" 1 in the session's settings the notice is drawn styled in a rich edit control.
#define NOMINMAX
#include <windows.h>
#include <richedit.h>

#include <catch2/catch.hpp>

#include <string>

#include "../../resources/resource.h"
#include "DesktopSession.h"
#include "OwnDialogs.h"
#include "TempFolder.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "shell/LogoHeaderWin32.h"
#include "shell/ZelDesktop.h"

namespace {

// What the message window showed, sampled on the GUI thread while the session runs.
struct Seen {
    bool found = false;
    bool staticHidden = false;
    std::string text;
    DWORD boldEffects = 0, plainEffects = 0;
} g_seen;

DWORD EffectsAt(HWND edit, const std::u16string& text, const char16_t* word) {
    const size_t at = text.find(word);
    if (at == std::u16string::npos) return 0;
    SendMessageW(edit, EM_SETSEL, at, at + 1);
    CHARFORMAT2W format = {};
    format.cbSize = sizeof format;
    SendMessageW(edit, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    return format.dwEffects;
}

VOID CALLBACK Sample(HWND, UINT, UINT_PTR, DWORD) {
    if (g_seen.found) return;
    // The notifier thread makes the window; it is shown once its text is drawn.
    HWND window = FindOwnDialog(nullptr, [](HWND w) { return GetDlgItem(w, IDC_MESSAGE_TEXT) && IsWindowVisible(w); });
    if (!window) return;
    g_seen.found = true;
    g_seen.staticHidden = !IsWindowVisible(GetDlgItem(window, IDC_MESSAGE_TEXT));
    if (HWND edit = FindWindowExW(window, nullptr, L"RICHEDIT50W", nullptr)) {
        GETTEXTEX get = {};
        char16_t buffer[1024] = {};
        get.cb = sizeof buffer;
        get.flags = GT_DEFAULT;
        get.codepage = 1200;
        SendMessageW(edit, EM_GETTEXTEX, reinterpret_cast<WPARAM>(&get), reinterpret_cast<LPARAM>(buffer));
        const std::u16string text(buffer);
        g_seen.text = WideToUtf8(text);
        g_seen.boldEffects = EffectsAt(edit, text, u"loud");
        g_seen.plainEffects = EffectsAt(edit, text, u"quiet");
    }
    PostMessageW(window, WM_CLOSE, 0, 0);
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += std::string{digits[c >> 4], digits[c & 15]};
    return out;
}

struct Fixture : SessionRunFolder {
    Fixture() {
        ErrorReportingEnabled.store(true);
        g_seen = Seen{};
        RegisterLogoHeaderClass(GetModuleHandleW(nullptr));  // as the program's entry does
    }
    ~Fixture() { Markdown = 0; }
};

}  // namespace

TEST_CASE_METHOD(Fixture, "with Markdown on, a server notice shows styled in the program's message window") {
    SessionTestPeer peer;
    // Message 47: information (flags 2), kind 255 (the text as it is), the text ending with a zero.
    const std::string notice = "Maintenance: **loud** and quiet";
    REQUIRE(peer.start(R"({"tls_flags": 0, "session": "x11", "token": "tok",
        "settings": {"Markdown": 1, "MultipleWindowMode": 0, "ShowServerStatus": 0},
        "actions": [{"wait": {"minor": 81, "count": 1, "timeout": 60}}, {"packet": [47, {"hex": "02ff)" +
                       Hex(notice) + R"(00"}]}, {"stall": 5}, {"packet": [56, ""]}]})"));
    UINT_PTR sampler = 0;
    RunDesktopSession(peer, nullptr, [&sampler](ZelDesktop&) { sampler = SetTimer(nullptr, 0, 50, Sample); });
    KillTimer(nullptr, sampler);

    // The program's log lines go to the session log (minor 77).
    std::string sessionLog, minors;
    for (const TestPeerRequest& r : peer.requests()) {
        minors += std::to_string(r.minor) + " ";
        if (r.minor == 77) sessionLog += r.bytes;
    }
    INFO(sessionLog << minors);
    REQUIRE(g_seen.found);
    CHECK(sessionLog.find("Markdown failed") == std::string::npos);
    CHECK(g_seen.staticHidden);
    CHECK(g_seen.text.find("Maintenance:\u200b loud\u200b and quiet\u200b") == 0);
    CHECK(g_seen.boldEffects & CFE_BOLD);
    CHECK_FALSE(g_seen.plainEffects & CFE_BOLD);
}
