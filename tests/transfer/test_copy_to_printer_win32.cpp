// The Copy To Printer dialog worked as a user would: radio buttons, the scale fields (enabled only
// for Scale, read as leading numbers, an empty one keeping its value), OK, Cancel and closing.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "../../resources/resource.h"
#include "../InjectedKeysWin32.h"
#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Log.h"
#include "shell/LogoHeaderWin32.h"
#include "transfer/PrintBitmapWin32.h"

namespace {

// A Command uses id alone, a Text uses id and text, and a Mark or Close needs neither, so their
// defaults stay.
struct Step {
    enum Kind { Command, Text, Mark, Close } kind;
    int id = 0;
    const char* text = nullptr;
};

// What a Mark step saw: the radio button checked and whether the scale fields take input.
struct Seen {
    // Holds the control id of the checked button, or 0 when none of the three is checked.
    int checked;
    bool scaleEnabled;
    bool operator==(const Seen& other) const { return checked == other.checked && scaleEnabled == other.scaleEnabled; }
};

// The dialog's script, run one step per posted message as the dialog's loop takes them.
std::vector<Step> g_steps;
// Gains one entry per Mark step, in script order, for comparison with the row's expected list.
std::vector<Seen> g_seen;
// Set by OnActivate and never cleared when the dialog closes, so it has to be nulled before each
// dialog; otherwise the hook would ignore the new one and post no steps.
HWND g_dialog = nullptr;

// Commands, text and closing are sent rather than posted, so the dialog has handled one step
// completely before the next runs or a Mark looks at it.
void RunStep(size_t index) {
    const Step& step = g_steps.at(index);
    switch (step.kind) {
        case Step::Command: SendMessageW(g_dialog, WM_COMMAND, MAKEWPARAM(step.id, BN_CLICKED), 0); break;
        case Step::Text: SetDlgItemTextA(g_dialog, step.id, step.text); break;
        case Step::Close: SendMessageW(g_dialog, WM_CLOSE, 0, 0); break;
        case Step::Mark: {
            int checked = 0;
            for (int id : {IDC_COPY_PRINT_BEST_FIT, IDC_COPY_PRINT_STRETCH, IDC_COPY_PRINT_SCALE})
                if (IsDlgButtonChecked(g_dialog, id) == BST_CHECKED) checked = id;
            // Both fields must be enabled to count; one alone gives false.
            const bool enabled = IsWindowEnabled(GetDlgItem(g_dialog, IDC_COPY_PRINT_X)) &&
                                 IsWindowEnabled(GetDlgItem(g_dialog, IDC_COPY_PRINT_Y));
            g_seen.push_back({checked, enabled});
            break;
        }
    }
}

// Catches the first dialog activated on this thread while g_dialog is null. The steps are posted
// here because the caller is blocked inside the modal call by then; they wait in the queue, in
// order, until the dialog's loop takes them.
LRESULT CALLBACK OnActivate(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE && !g_dialog) {
        char name[16] = {};
        GetClassNameA(reinterpret_cast<HWND>(wParam), name, sizeof name);
        // "#32770" is the system's window class for dialogs. A longer class name is cut to 15
        // characters and still cannot match.
        if (strcmp(name, "#32770") == 0) {
            g_dialog = reinterpret_cast<HWND>(wParam);
            for (size_t i = 0; i < g_steps.size(); ++i) PostMessageW(g_dialog, WM_APP, i, 0);
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Runs a step while the dialog's loop is fetching its message. A message can be peeked at first
// and removed later, so only PM_REMOVE counts; otherwise a step could run twice.
LRESULT CALLBACK OnMessage(int code, WPARAM removed, LPARAM lParam) {
    const MSG* message = reinterpret_cast<const MSG*>(lParam);
    if (code == HC_ACTION && removed == PM_REMOVE && g_dialog && message->hwnd == g_dialog &&
        message->message == WM_APP)
        RunStep(message->wParam);
    return CallNextHookEx(nullptr, code, removed, lParam);
}

std::string g_log;
// The line is taken by its length, and lines are joined without a separator, which is enough for a
// substring search.
void CaptureLog(const char* line, int64_t length) { g_log.append(line, size_t(length)); }

// Presses F1 in the open dialog once, then cancels it when its help was asked for or after 10 s.
DWORD g_pressed = 0;
// Called every 100 ms by the dialog's own loop. Ticks before the dialog is up do nothing, the
// first one after it sends the key, and later ones wait for the log. g_pressed serves both as the
// "already sent" flag and as the start of the wait.
VOID CALLBACK PressHelp(HWND, UINT, UINT_PTR timer, DWORD) {
    if (!g_dialog) return;
    if (!g_pressed) {
        SetForegroundWindow(g_dialog);
        InjectKeyStroke(VK_F1, 59);
        g_pressed = GetTickCount();
        return;
    }
    // The unsigned difference stays right when the tick count wraps. The time limit lets a missing
    // help request end as a failed check rather than a dialog that never closes.
    if (g_log.find("not http or https") == std::string::npos && GetTickCount() - g_pressed < 10000) return;
    KillTimer(nullptr, timer);
    PostMessageW(g_dialog, WM_COMMAND, IDCANCEL, 0);
}

}  // namespace

// No steps are scripted, so OnActivate only records the dialog's handle, and the timer does the
// work.
TEST_CASE("F1 alone in the Copy To Printer dialog opens its help topic") {
    REQUIRE(RegisterLogoHeaderClass(GetModuleHandleW(nullptr)));
    HHOOK activate = SetWindowsHookExW(WH_CBT, OnActivate, nullptr, GetCurrentThreadId());
    REQUIRE(activate);
    g_steps.clear();
    g_dialog = nullptr;
    g_pressed = 0;
    g_log.clear();
    // The topic's address is refused here (no browser is started), which the log tells.
    const std::string helpBase = HelpBaseUrl();
    SetHelpBaseUrl("javascript:x?");
    LogSink.store(CaptureLog);
    // Has to start before the modal call below, which returns only once PressHelp has posted
    // IDCANCEL. With no window given, the system picks the timer's id and hands it to the
    // callback.
    SetTimer(nullptr, 0, 100, PressHelp);
    CopyToPrinterOptions options;
    CHECK(CopyToPrinterDialog(nullptr, &options) == IDCANCEL);
    LogSink.store(nullptr);
    SetHelpBaseUrl(helpBase.c_str());
    UnhookWindowsHookEx(activate);
    CHECK(g_dialog != nullptr);
    CHECK(g_log.find("not http or https") != std::string::npos);
}

TEST_CASE("the Copy To Printer dialog gives the mode and scale the user chose") {
    const Step ok{Step::Command, IDOK}, cancel{Step::Command, IDCANCEL}, mark{Step::Mark};
    const Step scale{Step::Command, IDC_COPY_PRINT_SCALE}, stretch{Step::Command, IDC_COPY_PRINT_STRETCH};
    auto x = [](const char* text) { return Step{Step::Text, IDC_COPY_PRINT_X, text}; };
    auto y = [](const char* text) { return Step{Step::Text, IDC_COPY_PRINT_Y, text}; };
    // One scripted run and what it must leave behind; seen stays empty for a script without a
    // Mark. Each script must end with a step that closes the dialog, or the modal call would not
    // return.
    struct Row {
        const char* name;
        std::vector<Step> steps;
        INT_PTR answer;
        int16_t mode, scaleX, scaleY;
        std::vector<Seen> seen;
    };
    // Expected zeros are the values of untouched options. In the third row "12abc" gives 12, while
    // the emptied Y field leaves scaleY at 0.
    const Row rows[] = {
        {"OK at once: best fit", {mark, ok}, IDOK, IDC_COPY_PRINT_BEST_FIT, 0, 0, {{IDC_COPY_PRINT_BEST_FIT, false}}},
        {"scale with both factors",
         {scale, mark, x("2"), y("3"), ok},
         IDOK,
         IDC_COPY_PRINT_SCALE,
         2,
         3,
         {{IDC_COPY_PRINT_SCALE, true}}},
        {"a leading number; an empty field keeps its value",
         {scale, x("12abc"), y(""), ok},
         IDOK,
         IDC_COPY_PRINT_SCALE,
         12,
         0,
         {}},
        {"stretch after typing factors: they are not taken",
         {scale, x("4"), y("5"), stretch, mark, ok},
         IDOK,
         IDC_COPY_PRINT_STRETCH,
         0,
         0,
         {{IDC_COPY_PRINT_STRETCH, false}}},
        {"back to best fit",
         {scale, Step{Step::Command, IDC_COPY_PRINT_BEST_FIT}, mark, ok},
         IDOK,
         IDC_COPY_PRINT_BEST_FIT,
         0,
         0,
         {{IDC_COPY_PRINT_BEST_FIT, false}}},
        {"Cancel keeps the options", {scale, x("5"), cancel}, IDCANCEL, IDC_COPY_PRINT_BEST_FIT, 0, 0, {}},
        {"the close box", {scale, Step{Step::Close}}, IDCANCEL, IDC_COPY_PRINT_BEST_FIT, 0, 0, {}},
        {"command 8 closes", {Step{Step::Command, 8}}, IDCANCEL, IDC_COPY_PRINT_BEST_FIT, 0, 0, {}},
    };
    REQUIRE(RegisterLogoHeaderClass(GetModuleHandleW(nullptr)));
    HHOOK activate = SetWindowsHookExW(WH_CBT, OnActivate, nullptr, GetCurrentThreadId());
    // This hook runs the posted steps; without it they would pass through the loop unnoticed and
    // the dialog would stay open.
    HHOOK messages = SetWindowsHookExW(WH_GETMESSAGE, OnMessage, nullptr, GetCurrentThreadId());
    REQUIRE(activate);
    REQUIRE(messages);
    for (const Row& row : rows) {
        INFO(row.name);
        // The script must be in place before the dialog opens, since OnActivate posts one message
        // per entry at activation.
        g_steps = row.steps;
        g_seen.clear();
        g_dialog = nullptr;
        // Fresh options for each row keep one row's mode and factors from reaching the next.
        CopyToPrinterOptions options;
        CHECK(CopyToPrinterDialog(nullptr, &options) == row.answer);
        CHECK(g_dialog != nullptr);
        CHECK(options.mode == row.mode);
        CHECK(options.scaleX == row.scaleX);
        CHECK(options.scaleY == row.scaleY);
        CHECK(g_seen == row.seen);
    }
    UnhookWindowsHookEx(messages);
    UnhookWindowsHookEx(activate);
}
