/*
 * Tests length-counted string records and the CBString class that wraps the same fields. A record
 * holds a capacity (mlen), a length (slen) and a data pointer, and the cases follow how creation,
 * growth, appending and formatting change the three together. Many checks compare exact
 * capacities, because the capacity decides whether the next append moves the buffer. Others feed
 * in broken or protected records and expect a refusal that leaves the old content as it was. The C
 * functions report failure as -1 or a null pointer, while CBString throws a CBStringException
 * whose text is compared in full.
 */
#include <catch2/catch.hpp>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/util/bstrlib.h"

using Bstrlib::CBString;
using Bstrlib::CBStringException;

namespace {
// Takes the length from slen rather than from the terminator, so a text with an embedded NUL is
// compared over its full length.
std::string Text(const_bstring b) { return std::string(reinterpret_cast<const char*>(b->data), size_t(b->slen)); }

// Returns the exception text, or a marker that equals no real message, so a call that fails to
// throw shows up as a failed comparison. Exceptions of other types pass through to the test
// framework.
template <typename F>
std::string ThrownMessage(F&& f) {
    try {
        f();
    } catch (const CBStringException& e) {
        return e.what();
    }
    return "<no exception>";
}
}  // namespace

// The result is at least 8 and otherwise the next power of two strictly above n: 7 gives 8, but 8
// already gives 16. From 1073741824 (2^30) on, the next power would not fit an int, so n comes
// back unchanged.
TEST_CASE("capacity rule") {
    struct {
        int n, cap;
    } cases[] = {{0, 8},
                 {1, 8},
                 {7, 8},
                 {8, 16},
                 {15, 16},
                 {16, 32},
                 {100, 128},
                 {536870912, 1073741824},
                 {1073741823, 1073741824},
                 {1073741824, 1073741824},
                 {INT_MAX - 1, INT_MAX - 1}};
    for (auto c : cases) {
        INFO(c.n);
        CHECK(BstrSnapUpSize(c.n) == c.cap);
    }
}

// The snapped number is the length plus one for the terminator. "123456" needs 7 and gets 8,
// "1234567" needs 8 and gets 16, and 15 characters need 16 and get 32.
TEST_CASE("records from C texts and blocks take the snapped capacity") {
    struct {
        const char* text;
        int cap;
    } cases[] = {{"", 8}, {"123456", 8}, {"1234567", 16}, {"12345678901234", 16}, {"123456789012345", 32}};
    for (auto c : cases) {
        bstring b = BstrFromCString(c.text);
        REQUIRE(b);
        CHECK(b->mlen == c.cap);
        CHECK(b->slen == int(strlen(c.text)));
        CHECK(b->data[b->slen] == 0);
        CHECK(BstrDestroy(b) == 0);
    }
    CHECK(BstrFromCString(nullptr) == nullptr);
    CHECK(BstrFromBlock("x", -1) == nullptr);

    // The explicit length of 3 carries the NUL in the middle; measuring the text with strlen would
    // stop after "a".
    bstring nul = BstrFromBlock("a\0b", 3);
    REQUIRE(nul);
    CHECK(Text(nul) == std::string("a\0b", 3));
    bstring copy = BstrCopy(nul);
    CHECK(copy->mlen == 8);
    CHECK(Text(copy) == Text(nul));
    BstrDestroy(copy);
    BstrDestroy(nul);
}

TEST_CASE("growth keeps the text and follows the capacity rule") {
    bstring b = BstrFromCString("abc");
    REQUIRE(b->mlen == 8);
    CHECK(BstrAlloc(b, 5) == 0);  // 6 < 8: no change
    CHECK(b->mlen == 8);
    CHECK(BstrAlloc(b, 7) == 0);  // 8 is not < 8: snap(8) = 16
    CHECK(b->mlen == 16);
    CHECK(Text(b) == "abc");
    CHECK(BstrAlloc(b, 0) == -1);
    CHECK(BstrAlloc(b, INT_MAX) == -1);
    // 100 appends to the 3 characters give 103. With the terminator that is 104 bytes, and the
    // next power of two above it is 128.
    for (int i = 0; i < 100; ++i) REQUIRE(BstrAppendChar(b, char('a' + i % 26)) == 0);
    CHECK(b->slen == 103);
    CHECK(b->mlen == 128);
    CHECK(b->data[103] == 0);
    BstrDestroy(b);
}

TEST_CASE("concatenation, including a string onto itself") {
    bstring a = BstrFromCString("hello");
    bstring b = BstrFromCString(", world");
    CHECK(BstrConcat(a, b) == 0);
    CHECK(Text(a) == "hello, world");

    // Source and destination are one record here, so growth can move the very bytes being read,
    // and the length changes during the call. Six doublings take the 12 characters to 768, which
    // crosses several capacity steps.
    for (int round = 0; round < 6; ++round) {
        std::string before = Text(a);
        REQUIRE(BstrConcat(a, a) == 0);
        CHECK(Text(a) == before + before);
        CHECK(a->data[a->slen] == 0);
    }

    // A record that views the middle of a's own buffer, appended while a has to grow.
    a->mlen = a->slen + 1;
    // Offset 7 skips "hello, ", so the view covers "world". After the append its pointer may refer
    // to a released buffer, which is why the expected text is built beforehand and the view is not
    // used again.
    tagbstring view{6, 5, a->data + 7};
    std::string expect = Text(a) + "world";
    REQUIRE(BstrConcat(a, &view) == 0);
    CHECK(Text(a) == expect);
    BstrDestroy(a);
    BstrDestroy(b);
}

TEST_CASE("append block from the record's own buffer survives the move") {
    bstring a = BstrFromCString("0123456");  // capacity 16
    // 7 + 7 characters and the terminator fit in 16 bytes, so this append copies within the
    // buffer. The next one needs 14 + 12 = 26 characters, starting at the "2" of the doubled text.
    REQUIRE(BstrAppendBlock(a, a->data, 7) == 0);
    REQUIRE(BstrAppendBlock(a, a->data + 2, 12) == 0);  // grows past 16 while reading itself
    CHECK(Text(a) ==
          "01234560123456"
          "234560123456");
    CHECK(BstrAppendBlock(a, nullptr, 1) == -1);
    CHECK(BstrAppendBlock(a, "x", -1) == -1);
    BstrDestroy(a);
}

// Each row breaks one rule: zero capacity, negative capacity, negative length, capacity below the
// length, and no data. Every changing call must return -1 and leave both numbers and the bytes
// alone, and copying yields null.
TEST_CASE("invalid and write-protected records refuse every change") {
    unsigned char buf[8] = "abc";
    tagbstring cases[] = {{0, 3, buf}, {-5, 3, buf}, {8, -1, buf}, {2, 3, buf}, {8, 3, nullptr}};
    for (auto& r : cases) {
        tagbstring before = r;
        CHECK(BstrAlloc(&r, 10) == -1);
        CHECK(BstrAppendChar(&r, 'x') == -1);
        CHECK(BstrAppendBlock(&r, "x", 1) == -1);
        CHECK(BstrFormatAppend(&r, "%d", 1) == -1);
        CHECK(BstrFormatAssign(&r, "%d", 1) == -1);
        CHECK(BstrCopy(&r) == nullptr);
        CHECK(r.mlen == before.mlen);
        CHECK(r.slen == before.slen);
        CHECK(std::string(reinterpret_cast<char*>(buf)) == "abc");
    }
    tagbstring ok{8, 3, buf};
    // A bad record is refused on either side: first as the destination with capacity 0, then as
    // the source with length -1.
    CHECK(BstrConcat(&cases[0], &ok) == -1);
    CHECK(BstrConcat(&ok, &cases[2]) == -1);
}

TEST_CASE("a destroyed record is refused") {
    // What BstrDestroy leaves in a record before releasing it.
    tagbstring after{-1105, -1, nullptr};
    CHECK(BstrAlloc(&after, 4) == -1);
    CHECK(BstrAppendChar(&after, 'a') == -1);
    // This record lives on the stack, so the refusal has to come before anything is released.
    CHECK(BstrDestroy(&after) == -1);
    CHECK(BstrDestroy(nullptr) == -1);
}

TEST_CASE("formatting into records") {
    bstring f = BstrFormat("%s-%d", "abc", 42);
    REQUIRE(f);
    CHECK(Text(f) == "abc-42");
    // Longer than the first room (twice the format, at least 16).
    std::string big(5000, 'z');
    // The format has 4 characters, so the first room is 16 bytes, far too small for the 5002
    // characters of the result. The text must still arrive complete.
    bstring g = BstrFormat("[%s]", big.c_str());
    REQUIRE(g);
    CHECK(Text(g) == "[" + big + "]");
    CHECK(BstrFormatAppend(f, "/%s", big.c_str()) == 0);
    CHECK(Text(f) == "abc-42/" + big);
    CHECK(BstrFormatAssign(f, "%c%c", 'o', 'k') == 0);
    CHECK(Text(f) == "ok");
    // An empty result counts as success and leaves length 0; it is not treated as a failed format.
    CHECK(BstrFormatAssign(f, "%s", "") == 0);
    CHECK(f->slen == 0);
    CHECK(BstrFormat(nullptr) == nullptr);
    CHECK(BstrFormatAppend(f, nullptr) == -1);
    BstrDestroy(f);
    BstrDestroy(g);
}

// The bounded copy returns the full length of the source, so a result not below the buffer size
// tells the caller that the text was cut. The size includes the terminator: 8 bytes hold "hello w"
// and a NUL, 1 byte holds just the NUL, and size 0 writes nothing.
TEST_CASE("plain-text helpers") {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    CHECK(CopyStringBounded(buf, "hello", 1) == 5);
    CHECK(buf[0] == 0);
    CHECK(buf[1] == 'x');
    CHECK(CopyStringBounded(buf, "hello world", sizeof buf) == 11);
    CHECK(std::string(buf) == "hello w");
    memset(buf, 'x', sizeof buf);
    CHECK(CopyStringBounded(buf, "abc", 0) == 3);
    CHECK(buf[0] == 'x');

    char* out = nullptr;
    CHECK(FormatAlloc(&out, "%05d|%s", 42, "q") == 7);
    REQUIRE(out);
    CHECK(std::string(out) == "00042|q");
    // The text comes from the C heap and belongs to the caller, who releases it with free.
    free(out);
}

// Construction from a text reserves exactly the length plus one, unlike BstrFromCString: "hello"
// gets 6, not 8. Only the empty default object starts at 8.
TEST_CASE("CBString construction capacities") {
    CBString d;
    CHECK(d.mlen == 8);
    CHECK(d.slen == 0);
    CBString c("hello");
    CHECK(c.mlen == 6);
    CBString k(c);
    CHECK(k.mlen == 6);
    CHECK(k.str() == "hello");
    CBString blk("a\0bc", 4);
    CHECK(blk.mlen == 5);
    CHECK(blk.length() == 4);

    // The cast selects the const char* constructor, whose message differs from those of the block
    // and record constructors.
    CHECK(ThrownMessage([] { CBString s(static_cast<const char*>(nullptr)); }) ==
          "CBString::Failure in (char *) constructor");
    CHECK(ThrownMessage([] { CBString s("x", -1); }) == "CBString::Failure in block constructor");
    tagbstring bad{8, -3, nullptr};
    CHECK(ThrownMessage([&] { CBString s(bad); }) == "CBString::Failure in (tagbstring) constructor");
}

TEST_CASE("CBString assignment and append") {
    CBString s("ab");
    s = "a much longer text than before";
    CHECK(s.str() == "a much longer text than before");
    CBString t("x");
    t = s;
    CHECK(t.str() == s.str());
    t += "-tail";
    CHECK(t.str() == s.str() + "-tail");
    // Appending an object to itself: 30 characters plus the 5 of "-tail" make 35, and the result
    // must be 70.
    t += t;
    CHECK(t.length() == 2 * int(s.str().size() + 5));
    // Capacity -1 bars the view from being changed but not from being read, so it is a valid
    // source. That matters here because its data is a string literal.
    tagbstring view{-1, 3, const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("xyz"))};
    t = "";
    t += view;
    t += view;
    CHECK(t.str() == "xyzxyz");
    t = view;
    CHECK(t.str() == "xyz");

    // C-text append fills the free room first, then grows once.
    CBString room;
    room += "abcdefghijklmnopqrstuvwxyz";
    CHECK(room.str() == "abcdefghijklmnopqrstuvwxyz");

    tagbstring badlen{8, -1, nullptr};
    CHECK(ThrownMessage([&] { t = badlen; }) == "CBString::Failure in =(tagbstring) operator, badly formed tagbstring");
    CHECK(ThrownMessage([&] { t += badlen; }) ==
          "CBString::Failure in +=(tagbstring) operator, badly formed tagbstring");
    // Both refused operations must leave the earlier text in place.
    CHECK(t.str() == "xyz");
}

TEST_CASE("write-protected CBString") {
    CBString s("abc");
    int saved = s.mlen;
    s.mlen = 0;
    // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
    // its own type and the braced list could not be deduced.
    for (auto f : {+[](CBString& x) { x = "q"; }, +[](CBString& x) { x += "q"; },
                   +[](CBString& x) { x.format("%d", 1); }, +[](CBString& x) { x.formata("%d", 1); },
                   +[](CBString& x) {
                       tagbstring v{-1, 1, const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("q"))};
                       x += v;
                   }}) {
        CHECK(ThrownMessage([&] { f(s); }) == "CBString::Write protection error");
    }
    CHECK(s.str() == "abc");
    // Restores the real capacity, so s is an ordinary object again when its destructor runs.
    s.mlen = saved;
}

TEST_CASE("CBString format and formata") {
    CBString s("old");
    s.format("%d:%s", 7, "seven");
    CHECK(s.str() == "7:seven");
    s.formata("+%03d", 5);
    CHECK(s.str() == "7:seven+005");
    std::string big(3000, 'q');
    s.formata("%s", big.c_str());
    CHECK(s.str() == "7:seven+005" + big);

    const char* nullFormat = nullptr;
    // A null format changes the text before it throws: format replaces it with "<NULL>" and
    // formata appends another. Code that catches the exception cannot count on the old text.
    CHECK(ThrownMessage([&] { s.format(nullFormat); }) == "CBString::CBString::format (NULL, ...) is erroneous.");
    CHECK(s.str() == "<NULL>");
    CHECK(ThrownMessage([&] { s.formata(nullFormat); }) == "CBString::CBString::formata (NULL, ...) is erroneous.");
    CHECK(s.str() == "<NULL><NULL>");
}

// An empty needle is found at 0, even in an empty string, and a needle longer than the text gives
// -1. "abd" at 6 requires the search to go on after the partial matches at 0 and 3.
TEST_CASE("CBString find and range") {
    CBString s("abcabcabd");
    struct {
        const char* needle;
        int at;
    } cases[] = {{"", 0}, {"a", 0}, {"c", 2}, {"abd", 6}, {"bca", 1}, {"abx", -1}, {"abcabcabdx", -1}, {"d", 8}};
    for (auto c : cases) {
        INFO(c.needle);
        CHECK(s.find(CBString(c.needle)) == c.at);
    }
    CHECK(CBString("").find(CBString("")) == 0);
    CHECK(CBString("").find(CBString("a")) == -1);
    CHECK(s.find(s) == 0);

    CHECK(s.range(0, 3).str() == "abc");
    CHECK(s.range(6, 100).str() == "abd");
    // A negative start uses up part of the length: from -2, 4 characters leave the 2 at positions
    // 0 and 1. From -5 nothing is left. A length past the end is clipped, as in the line above.
    CHECK(s.range(-2, 4).str() == "ab");
    CHECK(s.range(-5, 4).str() == "");
    CHECK(s.range(9, 1).str() == "");
    CHECK(s.range(3, 0).str() == "");
}

// The request goes through the same snapping as the C records, so 100 gives 128, and 0 is refused
// with an exception.
TEST_CASE("CBString alloc") {
    CBString s("abc");
    s.alloc(100);
    CHECK(s.mlen == 128);
    CHECK(s.str() == "abc");
    CHECK(ThrownMessage([&] { s.alloc(0); }) == "CBString::Failure in alloc");
}
