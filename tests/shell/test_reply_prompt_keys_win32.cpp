// The reply prompt's F1 key, driven by injected keys while the prompt is in front: its keyboard
// hook sees only real input (a posted key message reaches no hook), so the keys go through
// SendInput and the thread's own message loop.
#include <catch2/catch.hpp>

#define NOMINMAX
#include <windows.h>

#include <string>

#include "../../resources/resource.h"
#include "OwnDialogs.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "shell/AppResourcesWin32.h"
#include "shell/HostPrompt.h"
#include "shell/HostPromptDialogsWin32.h"
#include "shell/LogoHeaderWin32.h"

namespace {

std::string g_logged;
void CaptureLog(const char* text, int64_t length) { g_logged.append(text, size_t(length)); }

void Key(WORD vk, WORD scan, bool up) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = scan;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &input, sizeof input);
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
        g_logged.clear();
        LogSink.store(CaptureLog);
        if (shift) Key(VK_LSHIFT, 42, false);
        Key(VK_F1, 59, false);
        Key(VK_F1, 59, true);
        if (shift) Key(VK_LSHIFT, 42, true);
        // A typed letter after it: once it is in the reply box, every earlier key was decided.
        Key('X', 45, false);
        Key('X', 45, true);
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
        CHECK((g_logged.find("An address that is not http or https was not opened") != std::string::npos) == !shift);
        DestroyWindow(dialog);
    }
}
