// Help, service and share addresses, and which addresses may go to the shell at all.
#include <catch2/catch.hpp>

#include <string>

#include "foundation/util/DiagnosticLog.h"
#include "shell/HelpUrls.h"

TEST_CASE("help base and share URLs from the launch", "[help]") {
    struct Case {
        const char* service;
        const char* help;
        const char* session;
        const char* helpBase;
        const char* share;
    };
    // An empty help address falls back to the service address. A given one changes the help base
    // alone; the share address is still built from the service. With everything empty, just the
    // fixed parts remain.
    const Case cases[] = {
        {"https://svc.example", "", "s1", "https://svc.example/help/dashboard/jsframe.htm?",
         "https://svc.example?share&session=s1"},
        {"https://svc.example", "https://help.example/k", "s1", "https://help.example/k/help/dashboard/jsframe.htm?",
         "https://svc.example?share&session=s1"},
        // Nothing is escaped.
        {"https://svc.example/a b", "", "x&y=z", "https://svc.example/a b/help/dashboard/jsframe.htm?",
         "https://svc.example/a b?share&session=x&y=z"},
        {"", "", "", "/help/dashboard/jsframe.htm?", "?share&session="},
    };
    for (const Case& c : cases) {
        INFO(c.service << " | " << c.help);
        // This call must come first: besides returning the share address it stores what ShareUrl,
        // ServiceUrl and HelpBaseUrl hand out afterwards.
        CHECK(BuildHelpUrls(c.service, c.help, c.session) == c.share);
        CHECK(ShareUrl() == c.share);
        CHECK(ServiceUrl() == c.service);
        CHECK(HelpBaseUrl() == c.helpBase);
    }
}

TEST_CASE("only http and https addresses are web addresses", "[help]") {
    struct Case {
        const char* url;
        bool web;
    };
    const Case cases[] = {
        {"https://svc.example/help/dashboard/jsframe.htm?client-home-page", true},
        {"http://10.0.0.1:8080/x?share&session=a", true},
        {"HTTPS://svc.example", true},
        {"https://", false},
        {"https:///etc/passwd", false},
        {"file:///C:/Windows/System32/calc.exe", false},
        {"C:\\Windows\\System32\\calc.exe", false},
        {"\\\\server\\share\\tool.exe", false},
        {"javascript:alert(1)", false},
        {"ms-settings:", false},
        {"httpx://svc.example", false},
        {"https://svc.example/\" --evil", false},
        {"https://svc.example/a b", false},
        {"https://svc.example/\nx", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        // Streaming a null char pointer is undefined behaviour, so the message substitutes a text
        // for the null row.
        INFO((c.url ? c.url : "(null)"));
        CHECK(IsWebAddress(c.url) == c.web);
    }
}
