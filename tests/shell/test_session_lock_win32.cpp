// The session-lock gate under Wine: a test thread plays the user in dialog 24105 (finds it, reads
// its texts, types into the password field, clicks), the boxes are answered by the answerer.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "../../resources/resource.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "shell/AppResourcesWin32.h"
#include "shell/LogoHeaderWin32.h"
#include "shell/MessageBoxes.h"
#include "shell/SessionLockDialogWin32.h"
#include "OwnDialogs.h"

namespace {

const char kLaunch[] = "L-7f3a";
const char kData[] = "c2FsdHNhbHQxMjM0NTY3OA==:hqHvXKb68qtR/rSU/DOkmtXiJTAFdBKrz0QKD0gMvXc=";  // "s3cret"
const wchar_t kTitle[] = L"KVL - lockhost:12";

// A typed password, or nullptr for Escape.
struct Step {
    const char16_t* typed;
};

// Raised on the thread that shows the boxes and polled by the driver thread, hence atomic.
std::atomic<int> g_boxes{0};
std::vector<BoxQuestion> g_boxQuestions;
int32_t g_thirdAnswer = BOX_CANCEL;

int32_t AnswerBoxes(const BoxQuestion& question) {
    if (question.dialogId != 0) return 0;  // the dialog is the test thread's
    // Stored before the counter goes up, so the question is already recorded when the driver sees
    // the new count. The list itself has no lock and is read only by the test body.
    g_boxQuestions.push_back(question);
    // A box with a Cancel button is the third-failure box and gets the row's answer; a
    // wrong-password box can only be answered with OK.
    const int32_t answer = question.flags & MB_OKCANCEL ? g_thirdAnswer : BOX_OK;
    ++g_boxes;
    return answer;
}

std::string g_logged;
void CaptureLog(const char* text, int64_t length) { g_logged.append(text, size_t(length)); }

std::string ItemText(HWND dialog, int id) {
    // The buffer holds 1023 characters and the terminator. A missing item and an empty one both
    // give an empty string.
    char16_t text[1024];
    const int n = GetDlgItemTextW(dialog, id, reinterpret_cast<wchar_t*>(text), 1024);
    return n > 0 ? WideToUtf8(text, size_t(n)) : std::string();
}

HWND WaitForDialog(HWND notThis) {
    // Polls every 10 ms, 1000 times, so a dialog that doesn't appear is given up after about ten
    // seconds and reported as nullptr.
    for (int i = 0; i < 1000; ++i) {
        HWND dialog = FindOwnDialog(kTitle);
        if (dialog && dialog != notThis && IsWindowVisible(dialog)) return dialog;
        Sleep(10);
    }
    return nullptr;
}

// Carries the steps to the driver thread and its findings back. There is no lock: the test fills
// in steps before the thread starts and reads the rest after waiting for it.
struct Driver {
    std::vector<Step> steps;
    std::vector<std::string> texts, users, fieldsAfterBlankRefusal;
    int dialogsSeen = 0;
    bool lost = false;
};

DWORD WINAPI DriveDialog(void* parameter) {
    Driver& driver = *static_cast<Driver*>(parameter);
    HWND previous = nullptr;
    for (const Step& step : driver.steps) {
        HWND dialog = WaitForDialog(nullptr);
        // A blank refusal keeps the same dialog; a wrong password shows a new one.
        if (!dialog) {
            // Catch assertions are not thread-safe here, so the failure is only noted and the test
            // body checks it after the wait.
            driver.lost = true;
            return 0;
        }
        // A changed window handle marks a new dialog, so texts and user names are collected once
        // per dialog and not once per step.
        if (dialog != previous) {
            ++driver.dialogsSeen;
            driver.texts.push_back(ItemText(dialog, IDC_LOCK_TEXT));
            driver.users.push_back(ItemText(dialog, IDC_LOCK_USER));
        }
        previous = dialog;
        // Has to be read before the click: the box might be answered at once, and a count taken
        // later would already include it and leave the loop below waiting for another.
        const int boxesBefore = g_boxes.load();
        if (!step.typed) {
            // Posted rather than sent, so this thread doesn't block while the other one handles
            // the command and shows a box.
            PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        } else {
            SetDlgItemTextW(dialog, IDC_LOCK_PASSWORD, reinterpret_cast<const wchar_t*>(step.typed));
            PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
        }
        // The click is handled: the dialog went away or a box was answered.
        for (int i = 0; i < 1000 && IsWindow(dialog) && g_boxes.load() == boxesBefore; ++i) Sleep(10);
        // The window outlives the step only when the entry was refused in place; the field is then
        // read to show that the typed blanks are still there.
        if (IsWindow(dialog)) driver.fieldsAfterBlankRefusal.push_back(ItemText(dialog, IDC_LOCK_PASSWORD));
    }
    return 0;
}

}  // namespace

TEST_CASE("the lock dialog asks until the password matches, is left, or fails three times") {
    RegisterLogoHeaderClass(GetModuleHandleW(nullptr));
    InstallResourceStrings();
    SetBoxAnswerer(AnswerBoxes);
    // Sets a dashboard address that is not http or https, so even the row that answers OK starts
    // nothing and leaves a log line to look for.
    SetEnvironmentVariableW(L"KVLURL", L"file:///C:/windows/system32/calc.exe");
    struct Case {
        const char* what;
        std::vector<Step> steps;
        int32_t thirdAnswer;
        SessionLockOutcome outcome;
        int dialogs;
        std::vector<uint32_t> boxTexts;  // string ids of the boxes, in order
    };
    // Id 832 is the box after a wrong try and 831 the one after the third. Blanks alone bring up
    // 832 but keep the dialog, so that row sees one dialog for two steps, while " s3cret" counts
    // as a wrong try and brings up a second.
    const Case cases[] = {
        {"right at once", {{u"s3cret"}}, BOX_CANCEL, SessionLockOutcome::Passed, 1, {}},
        {"trailing blanks cut", {{u"s3cret \t "}}, BOX_CANCEL, SessionLockOutcome::Passed, 1, {}},
        {"leading blanks count", {{u" s3cret"}, {nullptr}}, BOX_CANCEL, SessionLockOutcome::Left, 2, {832}},
        {"blanks alone: refused in the same dialog",
         {{u"   "}, {u"s3cret"}},
         BOX_CANCEL,
         SessionLockOutcome::Passed,
         1,
         {832}},
        {"wrong twice, then right",
         {{u"a"}, {u"b"}, {u"s3cret"}},
         BOX_CANCEL,
         SessionLockOutcome::Passed,
         3,
         {832, 832}},
        {"three wrong, Cancel",
         {{u"a"}, {u"b"}, {u"c"}},
         BOX_CANCEL,
         SessionLockOutcome::ThirdFailure,
         3,
         {832, 832, 831}},
        {"three wrong, OK: only a web address would open",
         {{u"a"}, {u"b"}, {u"c"}},
         BOX_OK,
         SessionLockOutcome::ThirdFailure,
         3,
         {832, 832, 831}},
        {"Escape", {{nullptr}}, BOX_CANCEL, SessionLockOutcome::Left, 1, {}},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        g_boxQuestions.clear();
        g_logged.clear();
        g_thirdAnswer = c.thirdAnswer;
        LogSink.store(CaptureLog);
        Driver driver;
        driver.steps = c.steps;
        // The gate call below doesn't return until the dialogs are over, so the thread that
        // answers them has to be running first.
        HANDLE thread = CreateThread(nullptr, 0, DriveDialog, &driver, 0, nullptr);
        REQUIRE(thread);
        SessionLockPrompt prompt;
        // Has to equal kTitle, since the driver finds the dialog by that caption.
        prompt.title = WideToUtf8(reinterpret_cast<const char16_t*>(kTitle), lstrlenW(kTitle));
        prompt.sessionName = "work";
        prompt.timeout = 15;
        prompt.userGroup = "staff";
        prompt.loginName = "alice";
        const SessionLockOutcome outcome = RunSessionLockGateWin32(kLaunch, kData, prompt);
        WaitForSingleObject(thread, 20000);
        CloseHandle(thread);
        // The sink is removed before g_logged is searched, so nothing is appended to the string
        // meanwhile.
        LogSink.store(nullptr);
        CHECK_FALSE(driver.lost);
        CHECK(outcome == c.outcome);
        CHECK(driver.dialogsSeen == c.dialogs);
        REQUIRE(!driver.texts.empty());
        CHECK(driver.texts[0] ==
              "Your session work has been locked due to 15 minute(s) of inactivity set by the administrator for user "
              "group staff. Please enter your password to unlock the session.");
        CHECK(driver.users[0] == "alice");
        for (const std::string& field : driver.fieldsAfterBlankRefusal) CHECK(field == "   ");
        // Stops the test on a wrong count, because the loop below indexes both lists by the same
        // i.
        REQUIRE(g_boxQuestions.size() == c.boxTexts.size());
        for (size_t i = 0; i < c.boxTexts.size(); ++i) {
            CHECK(g_boxQuestions[i].text == ResourceStringUtf8(c.boxTexts[i]));
            CHECK(g_boxQuestions[i].caption == prompt.title);
            CHECK((g_boxQuestions[i].flags & MB_ICONERROR) == MB_ICONERROR);
        }
        // The dashboard address is not a web address: refused, never handed to the shell.
        CHECK((g_logged.find("not http or https was not opened") != std::string::npos) == (c.thirdAnswer == BOX_OK));
        // Typed passwords never reach the log.
        CHECK(g_logged.find("s3cret") == std::string::npos);
    }
    // The answerer is global and would otherwise go on answering the boxes of later tests.
    SetBoxAnswerer(nullptr);
}
