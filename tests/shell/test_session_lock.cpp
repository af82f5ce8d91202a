// The session-lock password check (vectors made with Python's hashlib.pbkdf2_hmac) and the gate's
// course through its dialog and boxes.
#include <catch2/catch.hpp>

#include <deque>
#include <string>
#include <vector>

#include "shell/SessionLock.h"

namespace {

// hashlib.pbkdf2_hmac("sha256", (launch + password).encode(), salt, 1000, n)
const char kLaunch[] = "L-7f3a";
// Lock data is the Base64 salt, a colon and the Base64 hash. The 44 hash characters here, one of
// them padding, hold 32 bytes, so 32 bytes have to be derived for the comparison.
const char kData[] = "c2FsdHNhbHQxMjM0NTY3OA==:hqHvXKb68qtR/rSU/DOkmtXiJTAFdBKrz0QKD0gMvXc=";  // "s3cret"

}  // namespace

TEST_CASE("lock passwords checked by PBKDF2-HMAC-SHA256", "[lock]") {
    struct Case {
        const char* password;
        const char* launch;
        const char* data;
        bool match;
    };
    // The near misses alter one input of the matching first row, such as a trailing blank, a
    // capital letter or another launch text. The malformed rows lack the colon, the hash or one
    // padding character, and the last three pass null for each argument in turn. All of them have
    // to come back as false rather than crash.
    const Case cases[] = {
        {"s3cret", kLaunch, kData, true},
        {"s3cret ", kLaunch, kData, false},
        {"S3cret", kLaunch, kData, false},
        {"s3cret", "L-7f3b", kData, false},  // the launch text is part of the pass phrase
        {"", kLaunch, kData, false},
        // A 16-byte hash: the hash's length fixes the derived length; the leading blank counts.
        {" pw", "launch", "AAEC:ZNVX7GDMiBdfHu5FWu+lpw==", true},
        {"pw", "launch", "AAEC:ZNVX7GDMiBdfHu5FWu+lpw==", false},
        // 64-byte hash, UTF-8 password, empty launch text.
        {"p\xC3\xA4ss", "",
         "eHh4eHh4eHh4eHh4eHh4eA==:RUP0NGpqXeUwRCf92j+gO64LPUtueuu/"
         "fbukEpWEtPsiC0G6OXufLdNXp1xkFIQBOFNX0YXgSbHd+nOTeBRjGA==",
         true},
        // Malformed lock data is a mismatch, never an error that lets the launch through.
        {"s3cret", kLaunch, "c2FsdHNhbHQxMjM0NTY3OA==", false},
        {"s3cret", kLaunch, "c2FsdHNhbHQxMjM0NTY3OA==:", false},
        {"s3cret", kLaunch, "c2FsdHNhbHQxMjM0NTY3OA=:hqHvXKb68qtR/rSU/DOkmtXiJTAFdBKrz0QKD0gMvXc=", false},
        {"s3cret", kLaunch, "c2FsdHNhbHQxMjM0NTY3OA==:hqHvXKb68qtR/rSU/DOkmtXiJTAFdBKrz0QKD0gMvXc", false},
        {"s3cret", kLaunch, "", false},
        {nullptr, kLaunch, kData, false},
        {"s3cret", nullptr, kData, false},
        {"s3cret", kLaunch, nullptr, false},
    };
    for (const Case& c : cases) {
        // Streaming a null const char* is undefined, so the rows with a null password or null data
        // print "(null)" instead.
        INFO((c.password ? c.password : "(null)") << " | " << (c.data ? c.data : "(null)"));
        CHECK(verifySessionLockPassword(c.password, c.launch, c.data) == c.match);
    }
}

TEST_CASE("lock timeouts from the environment", "[lock]") {
    // The whole text has to be a number that fits in 32 bits: "15m" and "99999999999" give 0, just
    // like empty text. A minus sign is accepted, so "-5" comes back as -5 and a caller can't take
    // the result to be zero or more.
    const std::pair<const char*, int32_t> cases[] = {
        {"15", 15}, {"0", 0}, {"", 0}, {"abc", 0}, {"15m", 0}, {"99999999999", 0}, {"-5", -5},
    };
    for (const auto& [text, minutes] : cases) {
        INFO(text);
        CHECK(ParseLockTimeout(text) == minutes);
    }
}

namespace {

// Plays the user: each entry is a typed password, or nullptr for leaving the dialog.
struct ScriptedUser : SessionLockUi {
    // Used up from the front, one entry each time the gate asks; the test checks afterwards that
    // nothing is left over.
    std::deque<const char*> typed;
    bool okOnThird = false;
    int asked = 0, wrongBoxes = 0, thirdBoxes = 0;
    std::vector<std::string> opened;
    std::string caption;

    bool askPassword(const SessionLockPrompt& prompt, std::string& password) override {
        ++asked;
        // front() on an empty deque is undefined, so a gate that asks once too often fails the
        // test here instead.
        REQUIRE(!typed.empty());
        const char* next = typed.front();
        typed.pop_front();
        // Kept so that showWrongPassword can check that its box carries the title of the dialog
        // just answered.
        caption = prompt.title;
        // Leaving is told by the return value alone; the password string is not touched.
        if (!next) return false;
        password = next;
        return true;
    }
    void showWrongPassword(const std::string& title) override {
        ++wrongBoxes;
        CHECK(title == caption);
    }
    // Returning true stands for OK, which is what sends the gate on to openDashboard; false ends
    // it with nothing opened.
    bool showThirdFailure(const std::string&) override {
        ++thirdBoxes;
        return okOnThird;
    }
    void openDashboard(const std::string& url) override { opened.push_back(url); }
};

}  // namespace

TEST_CASE("the gate: three tries, leaving, and the dashboard offer", "[lock]") {
    struct Case {
        const char* what;
        std::vector<const char*> typed;
        bool okOnThird;
        const char* data;
        SessionLockOutcome outcome;
        // The last failure has its own box: three wrong tries give two wrong-password boxes and
        // one third-failure box, not three of the first kind.
        int wrongBoxes, thirdBoxes;
        bool opened;
    };
    const Case cases[] = {
        {"right at once", {"s3cret"}, false, kData, SessionLockOutcome::Passed, 0, 0, false},
        {"right on the third try", {"a", "b", "s3cret"}, false, kData, SessionLockOutcome::Passed, 2, 0, false},
        {"three wrong, OK opens the dashboard",
         {"a", "b", "c"},
         true,
         kData,
         SessionLockOutcome::ThirdFailure,
         2,
         1,
         true},
        {"three wrong, Cancel opens nothing",
         {"a", "b", "c"},
         false,
         kData,
         SessionLockOutcome::ThirdFailure,
         2,
         1,
         false},
        {"left at once", {nullptr}, false, kData, SessionLockOutcome::Left, 0, 0, false},
        {"left after a wrong one", {"a", nullptr}, false, kData, SessionLockOutcome::Left, 1, 0, false},
        {"lock data without a colon",
         {"s3cret", "s3cret", "s3cret"},
         false,
         "c2FsdA==",
         SessionLockOutcome::ThirdFailure,
         2,
         1,
         false},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        ScriptedUser user;
        user.typed.assign(c.typed.begin(), c.typed.end());
        user.okOnThird = c.okOnThird;
        SessionLockPrompt prompt;
        prompt.title = "KVL - host:12";
        CHECK(RunSessionLockGate(kLaunch, c.data, prompt, "https://svc.example/dashboard", user) == c.outcome);
        // The outcome alone would not reveal a gate that stopped asking too early; leftover
        // entries do.
        CHECK(user.typed.empty());
        CHECK(user.wrongBoxes == c.wrongBoxes);
        CHECK(user.thirdBoxes == c.thirdBoxes);
        // Comparing the whole list catches a second opening as well as a missing or altered
        // address.
        CHECK(user.opened ==
              (c.opened ? std::vector<std::string>{"https://svc.example/dashboard"} : std::vector<std::string>{}));
    }
}

TEST_CASE("the lock dialog's text is filled by replacement", "[lock]") {
    SessionLockPrompt prompt;
    // The name carries format marks of its own. They have to come out unchanged: if the text were
    // searched again from the start after the name went in, "staff" would land on the name's %s
    // instead of the user group's.
    prompt.sessionName = "work %n %s";
    prompt.timeout = 15;
    prompt.userGroup = "staff";
    const std::string format =
        "Your session %s has been locked due to %d minute(s) of inactivity set by the "
        "administrator for user group %s. Please enter your password to unlock the session.";
    CHECK(LockPromptText(format, prompt) ==
          "Your session work %n %s has been locked due to 15 minute(s) of inactivity set by the administrator for "
          "user group staff. Please enter your password to unlock the session.");
    CHECK(LockPromptText("no marks", prompt) == "no marks");
    // The name alone is longer than the limit, so the filled text is cut to 1023 bytes.
    prompt.sessionName = std::string(2000, 'n');
    CHECK(LockPromptText(format, prompt).size() == 1023);
}
