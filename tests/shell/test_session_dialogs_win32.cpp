// The connection's dialogs under Wine: a test thread plays the user in the proxy credentials
// prompt (1279), in the security warning (415) with its certificate details (416) and in the
// auto-reconnect dialog (24103); message boxes are answered by the answerer.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "../../resources/resource.h"
#include "foundation/util/LibraryException.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/SessionConnect.h"
#include "protocol/session/SessionServices.h"
#include "shell/AppResourcesWin32.h"
#include "shell/AutoReconnectDialogWin32.h"
#include "shell/LogoHeaderWin32.h"
#include "shell/MessageBoxes.h"
#include "shell/SessionDialogsWin32.h"
#include "OwnDialogs.h"

namespace {

// Modal dialogs block the test, so each is driven from a second thread: it waits for the window,
// copies its texts into a driver struct, clicks, and ends. The test starts that thread before the
// blocking call and reads the struct after waiting for the thread. Message boxes take another
// path: AnswerBoxesOnly answers them at once and raises this counter, which Click watches from the
// driver's thread, hence the atomic. The last tests drive the auto-reconnect dialog, with a
// connection function that fails on purpose where attempts are needed.
std::atomic<int> g_boxes{0};
std::vector<BoxQuestion> g_boxQuestions;

int32_t AnswerBoxesOnly(const BoxQuestion& question) {
    // Returning 0 leaves the dialog open for the driver thread to answer.
    if (question.dialogId != 0) return 0;  // dialogs are the test thread's
    g_boxQuestions.push_back(question);
    // Raised after the question is stored: once Click sees the new count, the record is complete.
    ++g_boxes;
    return BOX_OK;
}

std::string g_logged;
void CaptureLog(const char* text, int64_t length) { g_logged.append(text, size_t(length)); }

// A missing control and an empty one both give an empty string. The buffer holds at most 1023
// UTF-16 units and the terminator.
std::string ItemText(HWND dialog, int id) {
    char16_t text[1024];
    const int n = GetDlgItemTextW(dialog, id, reinterpret_cast<wchar_t*>(text), 1024);
    return n > 0 ? WideToUtf8(text, size_t(n)) : std::string();
}

std::string Caption(HWND window) {
    char16_t text[512];
    const int n = GetWindowTextW(window, reinterpret_cast<wchar_t*>(text), 512);
    return n > 0 ? WideToUtf8(text, size_t(n)) : std::string();
}

// Polls 1000 times with pauses of 10 ms, so it gives up after about 10 seconds with null. The
// visibility test skips a dialog that is created but not yet shown.
HWND WaitForWindow(const wchar_t* title, HWND notThis = nullptr) {
    for (int i = 0; i < 1000; ++i) {
        HWND window = FindOwnDialog(title);
        if (window && window != notThis && IsWindowVisible(window)) return window;
        Sleep(10);
    }
    return nullptr;
}

// Negative, so that it can't be mistaken for the id of a button.
constexpr int kEscapeKey = -1;

// Clicks `id` (or presses Escape) and waits until the dialog went away or a box was answered.
void Click(HWND dialog, int id) {
    // Read before anything is posted: a box answered quickly would otherwise be counted already,
    // and the loop would wait its full time for another.
    const int before = g_boxes.load();
    if (id == kEscapeKey) {
        HWND focus = GetDlgItem(dialog, IDC_WARNING_VIEW);
        // Posted to the queue, because the dialog's message loop is what turns the Escape key into
        // a cancel command; a key message sent straight to the window would bypass it.
        PostMessageW(focus ? focus : dialog, WM_KEYDOWN, VK_ESCAPE, 0);
        PostMessageW(focus ? focus : dialog, WM_KEYUP, VK_ESCAPE, 0);
    } else {
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(GetDlgItem(dialog, id)));
    }
    // An answered box also ends the wait, since refused input leaves the dialog open for the next
    // step.
    for (int i = 0; i < 1000 && IsWindow(dialog) && g_boxes.load() == before; ++i) Sleep(10);
}

// ---- 1279 ----

struct CredentialsStep {
    const char16_t* user;  // nullptr: Cancel
    const char16_t* password;
};

// The test fills in steps; the driver thread writes the rest, which may be read only after that
// thread has ended.
struct CredentialsDriver {
    std::vector<CredentialsStep> steps;
    std::string text, prefilledUser;
    bool lost = false;
};

DWORD WINAPI DriveCredentials(void* parameter) {
    auto& driver = *static_cast<CredentialsDriver*>(parameter);
    HWND dialog = WaitForWindow(L"Authentication Required");
    if (!dialog) {
        // Failure is noted in the struct and checked by the test later, because Catch's assertions
        // are not made for use from several threads.
        driver.lost = true;
        return 0;
    }
    driver.text = ItemText(dialog, IDC_CREDENTIALS_TEXT);
    // Has to be read before the first step, which overwrites the user field.
    driver.prefilledUser = ItemText(dialog, IDC_CREDENTIALS_USER);
    for (const CredentialsStep& step : driver.steps) {
        if (!step.user) {
            Click(dialog, IDCANCEL);
            continue;
        }
        SetDlgItemTextW(dialog, IDC_CREDENTIALS_USER, reinterpret_cast<const wchar_t*>(step.user));
        SetDlgItemTextW(dialog, IDC_CREDENTIALS_PASSWORD, reinterpret_cast<const wchar_t*>(step.password));
        Click(dialog, IDOK);
    }
    return 0;
}

// ---- 415 / 416 ----

struct WarningDriver {
    bool viewDetails = false;
    int closeWith = IDCANCEL;
    std::string warningText, warningCaption, detailsCaption;
    std::vector<std::string> details;
    bool lost = false;
};

DWORD WINAPI DriveWarning(void* parameter) {
    auto& driver = *static_cast<WarningDriver*>(parameter);
    HWND warning = WaitForWindow(L"Orvane Kolvix Client - Security warning");
    if (!warning) {
        driver.lost = true;
        return 0;
    }
    driver.warningText = ItemText(warning, IDC_WARNING_TEXT);
    if (driver.viewDetails) {
        // Posted, not sent: a sent command returns only when its handler does, and this thread
        // must be free to find and close the details.
        PostMessageW(warning, WM_COMMAND, MAKEWPARAM(IDC_WARNING_VIEW, BN_CLICKED), 0);
        HWND details = nullptr;
        for (int i = 0; i < 1000 && !details; ++i) {
            // The details are recognised by their fingerprint field and not by a title, which
            // contains the node's address.
            details = FindOwnDialog(nullptr, [&](HWND w) {
                return w != warning && IsWindowVisible(w) && GetDlgItem(w, IDC_CERT_FINGERPRINT);
            });
            if (!details) Sleep(10);
        }
        if (!details) {
            driver.lost = true;
            return 0;
        }
        driver.detailsCaption = Caption(details);
        // The order must match the expected list in the test, which is compared as a whole.
        for (int id : {IDC_CERT_SUBJECT_CN, IDC_CERT_SUBJECT_O, IDC_CERT_SUBJECT_OU, IDC_CERT_SERIAL,
                       IDC_CERT_ISSUER_CN, IDC_CERT_ISSUER_O, IDC_CERT_ISSUER_OU, IDC_CERT_ISSUED_ON,
                       IDC_CERT_EXPIRES_ON, IDC_CERT_SIGNATURE, IDC_CERT_FINGERPRINT})
            driver.details.push_back(ItemText(details, id));
        Click(details, IDC_CERT_CLOSE);
    }
    Click(warning, driver.closeWith);
    return 0;
}

}  // namespace

TEST_CASE("the proxy credentials prompt refuses blank fields in place and cuts trailing blanks") {
    RegisterLogoHeaderClass(GetModuleHandleW(nullptr));
    InstallResourceStrings();
    SetBoxAnswerer(AnswerBoxesOnly);
    struct Case {
        const char* what;
        std::vector<CredentialsStep> steps;
        bool given;
        const char* credentials;
        // Text ids of the expected boxes; the caption of a box has the id just below, 566 for text
        // 567.
        std::vector<uint32_t> boxes;  // text ids, in order
        const char* prefilled;
    };
    // The order matters, because the user name carries over: the first case finds the field empty,
    // the second finds "alice", the third " bob". Blanks are cut at the end only, so "pw 1 \t"
    // becomes "pw 1" while " bob" and " p" keep their leading blank.
    const Case cases[] = {
        {"user and password", {{u"alice", u"pw 1 \t"}}, true, "alice:pw 1", {}, ""},
        {"blank user, then blank password, then both",
         {{u"  ", u"x"}, {u"bob", u" \t"}, {u" bob", u" p"}},
         true,
         " bob: p",
         {567, 569},
         "alice"},
        {"cancelled", {{nullptr, nullptr}}, false, "", {}, " bob"},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        g_boxQuestions.clear();
        g_logged.clear();
        LogSink.store(CaptureLog);
        CredentialsDriver driver;
        driver.steps = c.steps;
        // Started first, because ProxyCredentialsDialog returns only after the driver has answered
        // it.
        HANDLE thread = CreateThread(nullptr, 0, DriveCredentials, &driver, 0, nullptr);
        REQUIRE(thread);
        std::string credentials;
        const bool given = ProxyCredentialsDialog("proxy.example:3128", &credentials);
        WaitForSingleObject(thread, 20000);
        CloseHandle(thread);
        LogSink.store(nullptr);
        CHECK_FALSE(driver.lost);
        CHECK(driver.text == "The proxy proxy.example:3128 requires a username and password.");
        // The user name of the last prompt is offered again, never the password.
        CHECK(driver.prefilledUser == c.prefilled);
        CHECK(given == c.given);
        CHECK(credentials == c.credentials);
        // Must stop the test on a mismatch, since the loop below indexes both lists by this count.
        REQUIRE(g_boxQuestions.size() == c.boxes.size());
        for (size_t i = 0; i < c.boxes.size(); ++i) {
            CHECK(g_boxQuestions[i].text == ResourceStringUtf8(c.boxes[i]));
            CHECK(g_boxQuestions[i].caption == ResourceStringUtf8(c.boxes[i] - 1));
        }
        // The first case's password contains "pw", so finding it here would mean that the password
        // had reached the log.
        CHECK(g_logged.find("pw") == std::string::npos);
    }
    SetBoxAnswerer(nullptr);
}

TEST_CASE("the security warning shows the node and the certificate's details and always refuses") {
    InstallResourceStrings();
    SetBoxAnswerer(AnswerBoxesOnly);
    CertificateFields fields;
    fields.subjectCommonName = "node.example";
    fields.subjectOrganisation = "\xC3\x96rg";
    fields.serialNumber = "0A1B";
    fields.issuerCommonName = "Test Root";
    fields.notBefore = "Dec 14 08:00:00 2026 GMT";
    fields.notAfter = "Jan 13 08:00:00 2027 GMT";
    fields.signatureAlgorithm = "sha256WithRSAEncryption";
    fields.fingerprint = "AB:CD";
    const std::string missing = "<Not Part Of Certificate>";
    // In the order of the driver's id list. The subject's unit and the issuer's organisation and
    // unit were left unset above, so those three show the placeholder.
    const std::vector<std::string> shown = {"node.example",
                                            "\xC3\x96rg",
                                            missing,
                                            "0A1B",
                                            "Test Root",
                                            missing,
                                            missing,
                                            "Dec 14 08:00:00 2026 GMT",
                                            "Jan 13 08:00:00 2027 GMT",
                                            "sha256WithRSAEncryption",
                                            "AB:CD"};
    struct Case {
        const char* what;
        bool view;
        int closeWith;
    };
    // No way of closing may count as consent, not even an OK command posted directly.
    const Case cases[] = {{"Close", false, IDCANCEL},
                          {"details, then Close", true, IDCANCEL},
                          {"Escape", false, kEscapeKey},
                          {"OK command", false, IDOK}};
    for (const Case& c : cases) {
        INFO(c.what);
        WarningDriver driver;
        driver.viewDetails = c.view;
        driver.closeWith = c.closeWith;
        HANDLE thread = CreateThread(nullptr, 0, DriveWarning, &driver, 0, nullptr);
        REQUIRE(thread);
        CHECK_FALSE(SecurityWarningDialog("10.0.0.5:443", fields));
        WaitForSingleObject(thread, 20000);
        CloseHandle(thread);
        CHECK_FALSE(driver.lost);
        CHECK(driver.warningText ==
              "Unable to connect to node 10.0.0.5:443 because the node's certificate fingerprint is incorrect. Please "
              "contact an administrator. ");
        if (c.view) {
            CHECK(driver.detailsCaption == "Certificate Viewer - 10.0.0.5:443");
            CHECK(driver.details == shown);
        }
    }
    SetBoxAnswerer(nullptr);
}

TEST_CASE("the connection's certificate shows in a modeless details dialog that replaces the last") {
    InstallResourceStrings();
    CertificateFields fields;
    fields.subjectCommonName = "node.example";
    fields.fingerprint = "AB:CD";
    // Modeless, so the call returns with the window open and the test can act on it without a
    // driver thread.
    ShowCertificateDetails(nullptr, "first", fields);
    HWND first = FindOwnDialog(L"Certificate Viewer - first");
    REQUIRE(first);
    CHECK(IsWindowVisible(first));
    ShowCertificateDetails(nullptr, "node.example:5510", fields);
    CHECK_FALSE(IsWindow(first));
    HWND shown = FindOwnDialog(L"Certificate Viewer - node.example:5510");
    REQUIRE(shown);
    CHECK(ItemText(shown, IDC_CERT_FINGERPRINT) == "AB:CD");
    CHECK(ItemText(shown, IDC_CERT_SUBJECT_OU) == "<Not Part Of Certificate>");
    // Sent, so the click has been handled when the call returns and the window can be checked at
    // once.
    SendMessageW(GetDlgItem(shown, IDC_CERT_CLOSE), BM_CLICK, 0, 0);
    CHECK_FALSE(IsWindow(shown));
}

// ---- auto-reconnect (24103) ----

namespace {

HWND WaitForDialogWithText(int control, const char* prefix) {
    for (int i = 0; i < 1000; ++i) {
        if (HWND found = FindOwnDialog(nullptr, [&](HWND w) {
                // rfind with position 0 looks at the start only, which makes it a test for the
                // prefix.
                return IsWindowVisible(w) && GetDlgItem(w, control) && ItemText(w, control).rfind(prefix, 0) == 0;
            }))
            return found;
        Sleep(10);
    }
    return nullptr;
}

struct ReconnectDriver {
    const char* waitFor;  // the text of 515 to wait for
    int click;            // 0: none
    // Stays null when no matching dialog appeared in time; the tests require it before they use
    // the other fields.
    HWND dialog = nullptr;
    std::string caption, text, button;
    bool hintShown = false;
};

DWORD WINAPI DriveReconnect(void* parameter) {
    auto& driver = *static_cast<ReconnectDriver*>(parameter);
    driver.dialog = WaitForDialogWithText(IDC_RECONNECT_TEXT, driver.waitFor);
    if (!driver.dialog) return 0;
    // Everything is read before the click, since the click may destroy the window.
    driver.caption = Caption(driver.dialog);
    driver.text = ItemText(driver.dialog, IDC_RECONNECT_TEXT);
    driver.button = ItemText(driver.dialog, IDCANCEL);
    driver.hintShown = IsWindowVisible(GetDlgItem(driver.dialog, IDC_RECONNECT_HINT));
    if (driver.click) SendMessageW(GetDlgItem(driver.dialog, driver.click), BM_CLICK, 0, 0);
    return 0;
}

// Hooks as the program installs them, around a server that refuses every connection.
SessionConnectHooks RefusingHooks(int* attempts) {
    // Resets the hooks first, so that what is copied below comes from the dialog's installation
    // and not from an earlier test.
    SetSessionConnectHooks(SessionConnectHooks());
    InstallAutoReconnectDialog();
    SessionConnectHooks hooks = GetSessionConnectHooks();
    // The counter is held by pointer, so it must outlive the hooks. The exception is thrown as a
    // pointer, and a handler has to catch it as one.
    hooks.open = [attempts](int) -> WQPTransport* {
        ++*attempts;
        throw new LibraryException(LibraryException::ConnectFailed, "127.0.0.1:1", __FILE__, __LINE__);
    };
    // Copies the two functions into the lambda, because a reference to the local hooks would
    // dangle after the return.
    hooks.prepareAttempt = [set = hooks.setConnectionText, address = hooks.setReconnectMessage] {
        set("node.example:5510");
        address("10.1.2.3");
    };
    return hooks;
}

}  // namespace

TEST_CASE("the auto-reconnect dialog shows the disconnect reason and each attempt") {
    InstallResourceStrings();
    const std::string lead = "Orvane Kolvix Client is attempting to recover from a connection interruption.";
    // Reasons 1 and 4 add a sentence to the lead; 0 and 7 leave it alone.
    const struct {
        int32_t reason;
        std::string text;
    } cases[] = {
        {0, lead},
        {1, lead + " \n(Reason: Lost Wi-Fi connection).\n"},
        {4, lead + " \n(Reason: Unable to reach host).\n"},
        {7, lead},
    };
    SessionConnectHooks defaults;
    SetSessionConnectHooks(defaults);
    for (const auto& c : cases) {
        INFO("reason " << c.reason);
        LaunchDisconnectReason = c.reason;
        GetSessionConnectHooks().setConnectionText("node.example:5510");
        GetSessionConnectHooks().setReconnectMessage("");
        // The click member is left at 0, so the driver only reads and the dialog stays open for
        // the attempts below.
        ReconnectDriver driver{"Orvane"};
        startAutoReconnectDialog();
        HANDLE thread = CreateThread(nullptr, 0, DriveReconnect, &driver, 0, nullptr);
        // This wait handles no window messages, so the dialog has to answer the driver's reads
        // from a thread other than this one.
        WaitForSingleObject(thread, 20000);
        CloseHandle(thread);
        REQUIRE(driver.dialog);
        CHECK(driver.caption == "Orvane Kolvix Client - node.example:5510");
        CHECK(driver.text == c.text);
        CHECK(driver.hintShown);
        // Before the address is known the progress line shows 0.0.0.0.
        showAutoReconnectAttempt(2);
        CHECK(ItemText(driver.dialog, IDC_RECONNECT_TEXT) ==
              c.text + "Connecting to node.example:5510 (0.0.0.0) attempt 2.");
        GetSessionConnectHooks().setReconnectMessage("10.1.2.3");
        showAutoReconnectAttempt(3);
        CHECK(ItemText(driver.dialog, IDC_RECONNECT_TEXT) ==
              c.text + "Connecting to node.example:5510 (10.1.2.3) attempt 3.");
        StopAutoReconnectDialog();
        CHECK_FALSE(IsWindow(driver.dialog));
        // Stopping the dialog from the program must not look like a cancel by the user.
        CHECK_FALSE(AutoReconnectCancelled());
    }
    // The reason is global, and the next test expects the lead text without a reason.
    LaunchDisconnectReason = 0;
    SetSessionConnectHooks(defaults);
}

TEST_CASE("the auto-reconnect dialog's Cancel and Close end the attempts without a connection") {
    InstallResourceStrings();
    SetBoxAnswerer(nullptr);
    struct Case {
        const char* what;
        int32_t timeout;
        const char* waitFor;
        int click;
        bool finalText;
    };
    // The first case waits for "Connecting" right behind the lead, so it clicks during an attempt
    // and long before its 600 seconds are over. The second lets 3 seconds run out and clicks under
    // the final text.
    const Case cases[] = {
        {"Cancel during the attempts", 600,
         "Orvane Kolvix Client is attempting to recover from a connection interruption.Connecting", IDCANCEL, false},
        {"Close under the final text", 3, "\nFailed to reconnect", IDCANCEL, true},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        int attempts = 0;
        SessionConnectHooks hooks = RefusingHooks(&attempts);
        ReconnectDriver driver{c.waitFor, c.click};
        HANDLE thread = CreateThread(nullptr, 0, DriveReconnect, &driver, 0, nullptr);
        const DWORD began = GetTickCount();
        CHECK(OpenSessionSocketRetrying(c.timeout, "node.example", 5510, hooks) == nullptr);
        const DWORD took = GetTickCount() - began;
        WaitForSingleObject(thread, 20000);
        CloseHandle(thread);
        REQUIRE(driver.dialog);
        // Close under the final text sets the same flag as Cancel.
        CHECK(AutoReconnectCancelled());
        // In the first case this shows that Cancel ended the wait, as the timeout alone would take
        // 600 seconds.
        CHECK(took < 15000);
        if (c.finalText) {
            CHECK(driver.text == "\nFailed to reconnect after retrying for 3 seconds.");
            CHECK(driver.caption == "Orvane Kolvix Client");
            CHECK(driver.button == "&Close");
            CHECK_FALSE(driver.hintShown);
        } else {
            CHECK(driver.button == "Cancel");
            CHECK(attempts >= 2);
            // Each attempt is refused immediately, so a count this low shows that there are pauses
            // between them.
            CHECK(attempts < 10);
        }
        StopAutoReconnectDialog();
        CHECK_FALSE(IsWindow(driver.dialog));
        // Stopping also clears the cancel flag, so the next case doesn't start out cancelled.
        CHECK_FALSE(AutoReconnectCancelled());
    }
    SetSessionConnectHooks(SessionConnectHooks());
}
