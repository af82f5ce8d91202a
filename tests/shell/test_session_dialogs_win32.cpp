// The connection's dialogs under Wine: a test thread plays the user in the proxy credentials
// prompt (1279) and in the security warning (415) with its certificate details (416); message
// boxes are answered by the answerer.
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
#include "shell/SessionDialogsWin32.h"

namespace {

std::atomic<int> g_boxes{0};
std::vector<BoxQuestion> g_boxQuestions;

int32_t AnswerBoxesOnly(const BoxQuestion& question) {
    if (question.dialogId != 0) return 0;  // dialogs are the test thread's
    g_boxQuestions.push_back(question);
    ++g_boxes;
    return BOX_OK;
}

std::string g_logged;
void CaptureLog(const char* text, int64_t length) { g_logged.append(text, size_t(length)); }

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

HWND WaitForWindow(const wchar_t* title, HWND notThis = nullptr) {
    for (int i = 0; i < 1000; ++i) {
        HWND window = FindWindowW(L"#32770", title);
        if (window && window != notThis && IsWindowVisible(window)) return window;
        Sleep(10);
    }
    return nullptr;
}

constexpr int kEscapeKey = -1;

// Clicks `id` (or presses Escape) and waits until the dialog went away or a box was answered.
void Click(HWND dialog, int id) {
    const int before = g_boxes.load();
    if (id == kEscapeKey) {
        HWND focus = GetDlgItem(dialog, IDC_WARNING_VIEW);
        PostMessageW(focus ? focus : dialog, WM_KEYDOWN, VK_ESCAPE, 0);
        PostMessageW(focus ? focus : dialog, WM_KEYUP, VK_ESCAPE, 0);
    } else {
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(GetDlgItem(dialog, id)));
    }
    for (int i = 0; i < 1000 && IsWindow(dialog) && g_boxes.load() == before; ++i) Sleep(10);
}

// ---- 1279 ----

struct CredentialsStep {
    const char16_t* user;  // nullptr: Cancel
    const char16_t* password;
};

struct CredentialsDriver {
    std::vector<CredentialsStep> steps;
    std::string text, prefilledUser;
    bool lost = false;
};

DWORD WINAPI DriveCredentials(void* parameter) {
    auto& driver = *static_cast<CredentialsDriver*>(parameter);
    HWND dialog = WaitForWindow(L"Authentication Required");
    if (!dialog) {
        driver.lost = true;
        return 0;
    }
    driver.text = ItemText(dialog, IDC_CREDENTIALS_TEXT);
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
        PostMessageW(warning, WM_COMMAND, MAKEWPARAM(IDC_WARNING_VIEW, BN_CLICKED), 0);
        HWND details = nullptr;
        for (int i = 0; i < 1000 && !details; ++i) {
            HWND found = FindWindowW(L"#32770", nullptr);
            for (; found; found = FindWindowExW(nullptr, found, L"#32770", nullptr))
                if (found != warning && IsWindowVisible(found) && GetDlgItem(found, IDC_CERT_FINGERPRINT)) break;
            details = found;
            if (!details) Sleep(10);
        }
        if (!details) {
            driver.lost = true;
            return 0;
        }
        driver.detailsCaption = Caption(details);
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
        std::vector<uint32_t> boxes;  // text ids, in order
        const char* prefilled;
    };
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
        REQUIRE(g_boxQuestions.size() == c.boxes.size());
        for (size_t i = 0; i < c.boxes.size(); ++i) {
            CHECK(g_boxQuestions[i].text == ResourceStringUtf8(c.boxes[i]));
            CHECK(g_boxQuestions[i].caption == ResourceStringUtf8(c.boxes[i] - 1));
        }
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
