// The help of the reply prompt and the startup prompt: the F1 key, driven by injected keys while
// the prompt is in front (its keyboard hook sees only real input: a posted key message reaches no
// hook, so the keys go through SendInput and the prompt thread's own message loop), and the
// startup prompt's Help button.
#include <catch2/catch.hpp>

#define NOMINMAX
#include <windows.h>

#include <mutex>
#include <string>

#include "../../resources/resource.h"
#include "../InjectedKeysWin32.h"
#include "OwnDialogs.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "shell/AppResourcesWin32.h"
#include "shell/HostPrompt.h"
#include "shell/HostPromptDialogsWin32.h"
#include "shell/LogoHeaderWin32.h"

namespace {

// Lines logged by any thread (the startup prompt logs on its own).
std::mutex g_logLock;
std::string g_logged;
void CaptureLog(const char* text, int64_t length) {
    std::lock_guard<std::mutex> guard(g_logLock);
    g_logged.append(text, size_t(length));
}
bool Logged(const char* text) {
    std::lock_guard<std::mutex> guard(g_logLock);
    return g_logged.find(text) != std::string::npos;
}
void ClearLog() {
    std::lock_guard<std::mutex> guard(g_logLock);
    g_logged.clear();
}

std::string ReplyText(HWND dialog) {
    char16_t text[64];
    const int n = GetDlgItemTextW(dialog, IDC_REPLY_TEXT, reinterpret_cast<wchar_t*>(text), 64);
    return n > 0 ? WideToUtf8(text, size_t(n)) : std::string();
}

}  // namespace

TEST_CASE("F1 alone in the reply prompt asks for its help; F1 with Shift down does not") {
    InstallResourceStrings();
    RegisterLogoHeaderClass(GetModuleHandleW(nullptr));
    // Without a help address the topic is refused with a log line: that line shows the help was asked.
    SetHelpBaseUrl("");
    for (bool shift : {false, true}) {
        INFO("Shift down " << shift);
        HostPromptMessage m;
        m.kind = kReplyPromptKind;
        m.flags[0] = 1;
        m.flags[3] = 1;
        m.texts[0] = "node";
        m.texts[3] = "Password:";
        OpenHostPrompt(nullptr, m);
        HWND dialog = FindOwnDialog(L"Enter Reply For Prompt");
        REQUIRE(dialog);
        SetForegroundWindow(dialog);
        SetFocus(GetDlgItem(dialog, IDC_REPLY_TEXT));
        ClearLog();
        LogSink.store(CaptureLog);
        if (shift) InjectKey(VK_LSHIFT, 42, false);
        InjectKeyStroke(VK_F1, 59);
        if (shift) InjectKey(VK_LSHIFT, 42, true);
        // A typed letter after it: once it is in the reply box, every earlier key was decided.
        InjectKeyStroke('X', 45);
        const DWORD start = GetTickCount();
        while (ReplyText(dialog).empty() && GetTickCount() - start < 10000) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            Sleep(10);
        }
        LogSink.store(nullptr);
        REQUIRE(ReplyText(dialog) == "x");
        CHECK(Logged("An address that is not http or https was not opened") == !shift);
        DestroyWindow(dialog);
    }
}

TEST_CASE("F1 alone and the Help button in the startup prompt ask for its help") {
    InstallResourceStrings();
    RegisterLogoHeaderClass(GetModuleHandleW(nullptr));
    SetHelpBaseUrl("");
    const char* const refused = "An address that is not http or https was not opened";
    struct Case {
        const char* what;
        void (*ask)(HWND);
    };
    const Case cases[] = {
        {"F1",
         [](HWND dialog) {
             SetForegroundWindow(dialog);
             InjectKeyStroke(VK_F1, 59);
         }},
        {"Help", [](HWND dialog) { SendMessageW(GetDlgItem(dialog, IDHELP), BM_CLICK, 0, 0); }},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        HostPromptMessage m;
        m.flags[0] = 2;
        m.texts[0] = "host.example";
        OpenHostPrompt(nullptr, m);
        HWND dialog = nullptr;
        for (int i = 0; i < 1000 && !(dialog && IsWindowVisible(dialog)); ++i, Sleep(10))
            dialog = FindOwnDialog(L"KVL Connection Parameters");
        REQUIRE(dialog);
        REQUIRE(IsWindowVisible(GetDlgItem(dialog, IDHELP)));
        ClearLog();
        LogSink.store(CaptureLog);
        c.ask(dialog);
        for (int i = 0; i < 1000 && !Logged(refused); ++i) Sleep(10);
        LogSink.store(nullptr);
        CHECK(Logged(refused));
        // Help leaves the prompt open.
        CHECK(IsWindow(dialog));
        StopStartupPrompt();
        CHECK_FALSE(IsWindow(dialog));
    }
}
