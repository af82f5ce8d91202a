// The host prompt's payload, its answers' environment references, and the host box's lists.
#include <catch2/catch.hpp>

#include <map>
#include <string>
#include <vector>

#include "shell/HostPrompt.h"

namespace {

// kind, seven flags, then each flagged text with its 16-bit length.
std::vector<uint8_t> Payload(uint8_t kind, const std::vector<uint8_t>& flags, const std::vector<std::string>& texts) {
    std::vector<uint8_t> out = {kind};
    out.insert(out.end(), flags.begin(), flags.end());
    for (const std::string& t : texts) {
        // The length goes out low byte first: 300 is written as 0x2C, 0x01. A text needs an entry
        // for each nonzero flag, even an empty one; nothing here checks that flags and texts
        // agree.
        out.push_back(uint8_t(t.size()));
        out.push_back(uint8_t(t.size() >> 8));
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

}  // namespace

TEST_CASE("host prompt payloads are read within their bounds", "[prompt]") {
    HostPromptMessage m;
    // Six nonzero flags go with six texts. The zero fourth flag consumes none, so texts[3] stays
    // empty and the next text lands in texts[4]. The last text holds a zero byte, hence its
    // explicit length of 3.
    const std::vector<uint8_t> full = Payload(1, {2, 1, 2, 0, 1, 1, 1},
                                              {"a;b", "alice", "", "HOME,%c%", "3", std::string("\x30\x59\x00", 3)});
    REQUIRE(ParseHostPrompt(full.data(), full.size(), &m));
    CHECK(m.kind == 1);
    CHECK(m.flags[0] == 2);
    CHECK(m.flags[3] == 0);
    CHECK(m.texts[0] == "a;b");
    CHECK(m.texts[1] == "alice");
    CHECK(m.texts[2].empty());
    CHECK(m.texts[3].empty());
    CHECK(m.texts[4] == "HOME,%c%");
    CHECK(m.texts[5] == "3");
    CHECK(m.texts[6] == std::string("\x30\x59\x00", 3));

    const std::vector<uint8_t> reply = Payload(7, {0, 0, 0, 1, 0, 0, 0}, {"Password:"});
    REQUIRE(ParseHostPrompt(reply.data(), reply.size(), &m));
    CHECK(m.kind == kReplyPromptKind);
    CHECK(m.texts[3] == "Password:");

    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
    };
    std::vector<uint8_t> cut = full;
    cut.pop_back();
    std::vector<uint8_t> longLength = Payload(1, {1, 0, 0, 0, 0, 0, 0}, {"abc"});
    // One kind byte and seven flags come first, so index 8 is the low byte of the first length.
    // The high byte stays 0, which makes the length 0x00FF.
    longLength[8] = 0xFF;  // 255 bytes claimed, 3 present
    // These cover the places where a payload can end early: before the eighth byte, inside a text,
    // after one of the two length bytes, and right after a flag that promises a text.
    const Case refused[] = {
        {"seven bytes", {1, 0, 0, 0, 0, 0, 0}},
        {"empty", {}},
        {"last text cut", cut},
        {"length past the end", longLength},
        {"length field cut", {1, 1, 0, 0, 0, 0, 0, 0, 5}},
        {"flag without its text", {1, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : refused) {
        INFO(c.what);
        // A refused payload must leave the caller's message as it was, so the parser may not store
        // texts before it has accepted the whole payload. The "kept" marker shows this.
        HostPromptMessage untouched;
        untouched.texts[0] = "kept";
        CHECK_FALSE(ParseHostPrompt(c.payload.data(), c.payload.size(), &untouched));
        CHECK(untouched.texts[0] == "kept");
    }
    // Eight bytes with no flag: a prompt that asks nothing.
    const std::vector<uint8_t> bare = {2, 0, 0, 0, 0, 0, 0, 0};
    REQUIRE(ParseHostPrompt(bare.data(), bare.size(), &m));
    CHECK(PromptAnswersUnasked(m));
}

TEST_CASE("prompts that answer without asking", "[prompt]") {
    struct Case {
        uint8_t kind;
        std::vector<int32_t> flags;
        bool unasked;
    };
    // Kind 2 answers unasked when its first four flags are 0, even with the last three set;
    // setting the first or the fourth makes it ask. Kinds 1 and 7 ask in the rows shown, kind 7
    // even with no flag at all.
    const Case cases[] = {
        {2, {0, 0, 0, 0, 1, 1, 1}, true},  {2, {0, 0, 0, 1, 1, 1, 1}, false}, {2, {1, 0, 0, 0, 0, 0, 0}, false},
        {1, {0, 0, 0, 0, 1, 0, 0}, false}, {7, {0, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        HostPromptMessage m;
        m.kind = c.kind;
        for (int i = 0; i < kPromptTexts; ++i) m.flags[i] = c.flags[size_t(i)];
        CHECK(PromptAnswersUnasked(m) == c.unasked);
    }
}

TEST_CASE("environment references are answered with their expansions", "[prompt]") {
    const std::map<std::string, std::string> environment = {{"%USERNAME%", "alice"}, {"%HOME%", "C:\\users\\alice"}};
    // The callback gets the whole reference, percent signs included, and returns an empty string
    // for an unknown one; that is how "%MISSING%" becomes "%MISSING%=".
    const auto expand = [&](const std::string& item) {
        const auto found = environment.find(item);
        return found == environment.end() ? std::string() : found->second;
    };
    // Empty items between commas are skipped and leave no stray comma in the answer. %c% takes the
    // address argument in either case, and the answer repeats the reference as it was spelled.
    const std::pair<const char*, const char*> cases[] = {
        {"%USERNAME%,%c%", "%USERNAME%=alice,%c%=10.0.0.7"},
        {",,%HOME%,,%C%,", "%HOME%=C:\\users\\alice,%C%=10.0.0.7"},
        {"%MISSING%", "%MISSING%="},
        {"", ""},
    };
    for (const auto& [references, answer] : cases) {
        INFO(references);
        CHECK(ExpandPromptVariables(references, "10.0.0.7", expand) == answer);
    }
}

TEST_CASE("the host box: the first listed host as text, the rest and the recent hosts as entries", "[prompt]") {
    struct Case {
        const char* list;
        std::vector<std::string> recent;
        const char* text;
        std::vector<std::string> entries;
    };
    // Items are trimmed, and duplicates are dropped in order of appearance, so the recent "beta"
    // is not added again in the first row. In the third row the first item is blank: the text
    // stays empty and "beta" becomes an entry instead of moving up.
    const Case cases[] = {
        {"alpha ; beta;gamma", {"delta", "beta"}, "alpha", {"beta", "gamma", "delta"}},
        {"solo", {}, "solo", {}},
        {" ;beta;;beta ", {"alpha"}, "", {"beta", "alpha"}},
        {"", {"r1"}, "", {"r1"}},
    };
    for (const Case& c : cases) {
        INFO(c.list);
        const HostChoices choices = SplitHostList(c.list, c.recent);
        CHECK(choices.text == c.text);
        CHECK(choices.entries == c.entries);
    }
    std::vector<std::string> entries;
    // Twenty hosts exceed the limit on purpose. The first 15 old entries are considered: choosing
    // "h3" removes one of them, giving 1 + 14 = 15, while "new" matches none and gives 1 + 15 =
    // 16.
    for (int i = 0; i < 20; ++i) entries.push_back("h" + std::to_string(i));
    const std::vector<std::string> kept = RecentHostsAfterChoice("h3", entries);
    REQUIRE(kept.size() == 15);  // h3 first, then h0..h14 without h3
    CHECK(kept.front() == "h3");
    CHECK(kept.back() == "h14");
    CHECK(RecentHostsAfterChoice("new", entries).size() == 16);
    // An overlong host name is cut to 255 characters rather than refused.
    CHECK(RecentHostsAfterChoice(std::string(300, 'x'), {}).front().size() == 255);
}

TEST_CASE("the reply prompt's text and replies", "[prompt]") {
    const struct {
        std::string in, shown;
    } texts[] = {
        {"a\rb", "a\r\nb"},                        // a lone CR breaks the line
        {"a\r\nb\nc\td", "a\r\nb\nc\td"},          // CR LF, LF and tab stay
        {std::string("x\xC8y\x01z", 5), "x y z"},  // byte 200 and control bytes are blanks
        {"end\r", "end\r\n"},
    };
    for (const auto& t : texts) CHECK(CleanPromptText(t.in) == t.shown);
    // The cleaned text holds at most 16383 characters. In the next check 16382 characters plus CR
    // LF would need 16384, so the whole line break is dropped.
    CHECK(CleanPromptText(std::string(20000, 'p')).size() == 16383);
    // A lone CR at the limit is not cut in half.
    CHECK(CleanPromptText(std::string(16382, 'p') + "\r").size() == 16382);

    const struct {
        int32_t button;
        const char* typed;
        const char* reply;
    } replies[] = {
        {kReplyRetry, "ignored", "retry\r\n"},       {kReplyCancel, "ignored", "\r\n"},
        {kReplySendReply, "secret", "secret\r\n"},   {kReplySendReply, "\\nmore", "\n\r\n"},
        {kReplySendReply, "\\", "\\\r\n"},           {kReplySendReply, "", "\r\n"},
        {kReplySendCommand, "ignored", "ls -l\r\n"},
    };
    for (const auto& r : replies) {
        INFO(r.button << " " << r.typed);
        CHECK(PromptReply(r.button, r.typed, "ls -l") == r.reply);
    }
}

TEST_CASE("the reply answer carries the encrypted reply and the client's key", "[prompt]") {
    PromptKeyPair server("");
    HostPromptMessage m;
    m.kind = kReplyPromptKind;
    m.texts[kPromptHost] = "node";
    m.texts[kPromptCommand] = "Password:";
    m.texts[kPromptKey] = server.publicKeyDer();
    // Built from the server's public key, so this pair has a shared key to encrypt with. The
    // REQUIRE guards that before any answer is built.
    PromptKeyPair own(m.texts[kPromptKey]);
    REQUIRE_FALSE(own.derivedKey().empty());
    std::vector<uint32_t> flags;
    std::vector<std::string> texts;
    BuildReplyAnswer(m, own, "retry\r\n", &flags, &texts);
    CHECK(flags == std::vector<uint32_t>{2, 0, 0, 2, 0, 0, 3});
    CHECK(texts[kPromptHost] == "node");
    CHECK(texts[kPromptKey] == own.publicKeyDer());
    // Base64 of a 16-byte IV and one 16-byte block.
    CHECK(texts[kPromptCommand].size() == 44);
    CHECK(texts[kPromptCommand].find("retry") == std::string::npos);
}

TEST_CASE("the launch prompt's text breaks its lines at backslash-n", "[prompt]") {
    CHECK(LaunchPromptText("first\\nsecond") == "first\r\nsecond");
    // The argument is a, two backslashes, n, b and a backslash. The first backslash stays, the
    // second forms the break with the n, and the last has nothing after it and stays. A doubled
    // backslash is therefore not an escape for a single one.
    CHECK(LaunchPromptText("a\\\\nb\\") == "a\\\r\nb\\");
    CHECK(LaunchPromptText("") == "");
}
