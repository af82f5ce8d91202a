// Dialog templates filled by replacement, and typed fields as the dialogs accept them.
#include <catch2/catch.hpp>

#include <string>

#include "shell/DialogTexts.h"
#include "shell/SessionLock.h"

// Values are inserted as text and are not scanned again, so a name typed by a user cannot bring in
// marks of its own.
TEST_CASE("templates are filled by replacement, never as a format", "[texts]") {
    struct Case {
        const char* format;
        std::initializer_list<std::string> values;
        // The longest result allowed, in characters; anything beyond it is cut off.
        size_t max;
        const char* text;
    };
    const Case cases[] = {
        {"The proxy %s requires a username and password.",
         {"p:3128"},
         259,
         "The proxy p:3128 requires a username and password."},
        {"%s has %d of %s", {"a", "7", "b"}, 100, "a has 7 of b"},
        // A value that looks like a format stays text.
        {"node %s.", {"%s%n%x"}, 100, "node %s%n%x."},
        // Other marks are skipped; marks beyond the values stay.
        {"100%% of %s and %s", {"x"}, 100, "100%% of x and %s"},
        {"no marks", {"x"}, 100, "no marks"},
        {"ends with %", {"x"}, 100, "ends with %"},
        {"%s", {std::string(300, 'n')}, 259, nullptr},
    };
    for (const Case& c : cases) {
        INFO(c.format);
        const std::string text = FillText(c.format, c.values, c.max);
        // A null text marks the one case that is cut: 300 letters with a limit of 259 leave 259.
        if (c.text)
            CHECK(text == c.text);
        else
            CHECK(text == std::string(259, 'n'));
    }
    // The timeout is a number, yet it fills its %d mark as text, 15 becoming "15", in the same
    // order as the marks: name, timeout, group.
    SessionLockPrompt prompt;
    prompt.sessionName = "work";
    prompt.timeout = 15;
    prompt.userGroup = "staff";
    CHECK(LockPromptText("Your session %s has been locked due to %d minute(s) of inactivity set by the administrator "
                         "for user group %s.",
                         prompt) ==
          "Your session work has been locked due to 15 minute(s) of inactivity set by the administrator for user group "
          "staff.");
}

// The text is trimmed in place and the result tells whether anything was left. Leading blanks
// count as typed, so "  pw \t " becomes "  pw". For refused input the test makes no claim about
// what the string then holds.
TEST_CASE("typed fields lose trailing blanks; blanks alone are refused", "[texts]") {
    const std::pair<const char*, const char*> cases[] = {
        {"pw", "pw"}, {"  pw \t ", "  pw"}, {"\tp w\t", "\tp w"}, {"   ", nullptr}, {" \t", nullptr}, {"", nullptr},
    };
    for (const auto& [typed, kept] : cases) {
        INFO(typed);
        std::string text = typed;
        CHECK(AcceptTypedText(text) == (kept != nullptr));
        if (kept) CHECK(text == kept);
    }
    std::string secret = "s3cret";
    WipeText(secret);
    CHECK(secret.empty());
}

// One "\r\n" or one "\n" is removed, so "mark\r\n\r\n" keeps its first line end. A lone "\r" is
// not a line end here and stays, as do line ends inside the text.
TEST_CASE("a trace mark loses one trailing line end", "[texts]") {
    const struct {
        const char *typed, *sent;
    } cases[] = {
        {"mark\r\n", "mark"}, {"mark\n", "mark"}, {"mark\r\n\r\n", "mark\r\n"}, {"mark\r", "mark\r"},
        {"\r\n", ""},         {"", ""},           {"a\r\nb", "a\r\nb"},
    };
    for (const auto& c : cases) CHECK(TraceMarkText(c.typed) == c.sent);
}

// The limit is 259 UTF-16 units, and the stem gives way before the extension: 256 + 4 units become
// 255 + 4. Only the last extension is kept, so a long name ending in ".tar.gz" keeps ".gz" after
// 256 units of stem. An extension that cannot fit is cut like the rest of the name.
TEST_CASE("a suggested save name is shortened to fit the save dialog's buffer", "[texts]") {
    const std::u16string stem(300, u'a');
    const struct {
        const char* what;
        std::u16string name, fitted;
    } cases[] = {
        {"short", u"report.zip", u"report.zip"},
        {"259 units stay", std::u16string(255, u'b') + u".zip", std::u16string(255, u'b') + u".zip"},
        {"260 units lose one of the stem", std::u16string(256, u'b') + u".zip", std::u16string(255, u'b') + u".zip"},
        {"a long stem keeps its extension", stem + u".tar.gz", std::u16string(256, u'a') + u".gz"},
        {"no extension", stem, std::u16string(259, u'a')},
        {"an extension too long to keep", std::u16string(100, u'c') + u"." + stem,
         std::u16string(100, u'c') + u"." + std::u16string(158, u'a')},
        {"a pair at the cut is not split", std::u16string(254, u'd') + u"\U0001F600" + stem + u".zip",
         std::u16string(254, u'd') + u".zip"},
    };
    // In the surrogate pair case ".zip" leaves 255 units for the stem, which would end between the
    // two halves of the pair. The whole pair is dropped instead, giving 254 + 4 = 258 units, one
    // below the limit.
    for (const auto& c : cases) {
        INFO(c.what);
        const std::u16string fitted = FitSaveFileName(c.name);
        CHECK(fitted == c.fitted);
        CHECK(fitted.size() <= 259);
    }
}
