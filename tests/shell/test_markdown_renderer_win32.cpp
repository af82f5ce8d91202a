// Notices drawn from markdown into a text document: styled runs and their boundaries, links and
// their addresses, headings, lists, quotes, code and rules, and the failures that send a notice
// back to plain text. The document is a double of the text object model.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <string>

#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "shell/Markdown.h"
#include "shell/MarkdownRendererWin32.h"
#include "TextDocumentDouble.h"

using namespace kvlc::tom;
using tomdouble::CharFormat;
using tomdouble::ParaFormat;
using tomdouble::Story;

namespace {

// Draws `markdown` into a fresh document; every object the renderer took is released again.
struct Drawn {
    // Shared with the document double, so the drawn text and its formats stay readable after the
    // constructor has released the document.
    std::shared_ptr<Story> story = std::make_shared<Story>();
    bool drawn = false;

    // `failing` names the call the double refuses, with "" for none, and `withRange2` false takes
    // the second range interface away. The constructor draws and cleans up at once, so a test that
    // builds a Drawn also checks for leaked objects and an edit collection left open, after a
    // failed drawing as well.
    explicit Drawn(const char* markdown, const char* failing = "", bool withRange2 = true) {
        story->failing = failing;
        story->withRange2 = withRange2;
        auto* document = new tomdouble::Document(story);
        NoticeRenderer renderer;
        renderer.document = document;
        MarkdownNode* tree = parseMarkdown(markdown);
        REQUIRE(tree);
        drawn = renderMarkdown(&renderer, tree);
        freeMarkdownTree(tree);
        // Checked while the test still holds its document, so the count covers the objects the
        // renderer took from the document and not the document itself.
        CHECK(story->liveObjects == 0);
        CHECK(story->collectionsBegun == story->collectionsEnded);
        document->Release();
    }
    // The text with paragraph marks as "\n" and zero-width spaces as "|".
    std::string text() const {
        std::string out;
        for (char16_t c : story->text) out += c == u'\r' ? "\n" : c == u'\u200b' ? "|" : WideToUtf8(&c, 1);
        return out;
    }
    // Takes the first occurrence, so a test's word must not appear earlier inside another one: in
    // "see| a|b|" the first "a" is the link's. A word that is missing ends the test case.
    LONG find(const char* word) const {
        const size_t at = story->text.find(Utf8ToWide(word, strlen(word)));
        REQUIRE(at != std::u16string::npos);
        return LONG(at);
    }
    // The format of `word`, which must be the same over all its characters.
    CharFormat font(const char* word) const {
        const LONG at = find(word);
        const CharFormat& first = story->chars[size_t(at)];
        for (size_t i = 1; i < Utf8ToWide(word, strlen(word)).size(); ++i) {
            const CharFormat& c = story->chars[size_t(at) + i];
            // The extra parentheses hand Catch the whole && chain as one value; its expression
            // macros do not accept such a chain otherwise.
            CHECK((c.bold == first.bold && c.italic == first.italic && c.strike == first.strike &&
                   c.name == first.name && c.size == first.size && c.url == first.url));
        }
        return first;
    }
    CharFormat fontAt(LONG cp) const { return story->chars[size_t(cp)]; }
    ParaFormat para(const char* word) const { return story->paras[size_t(find(word))]; }
};

std::string Narrow(const std::u16string& text) { return WideToUtf8(text); }

std::string g_logged;
void CaptureLog(const char* text, int64_t length) { g_logged.append(text, size_t(length)); }

}  // namespace

TEST_CASE("styled runs are formatted over their own text, each closed by a zero-width space") {
    // "**bold***it*" puts two styled runs next to each other with no blank between them, so the
    // zero-width space is all that separates their formats. The comma directly after the code span
    // tests the same at a plain character.
    const Drawn d("**bold***it* and ~~gone~~ `code`, __two words__");
    REQUIRE(d.drawn);
    CHECK(d.text() == "bold|it| and| gone| code|,| two words|\n\n\n");
    const struct {
        const char* word;
        bool bold, italic, strike;
        const char* name;
    } cases[] = {
        {"bold", true, false, false, "Tahoma"},    {"it", false, true, false, "Tahoma"},
        {"and", false, false, false, "Tahoma"},    {"gone", false, false, true, "Tahoma"},
        {"code", false, false, false, "Consolas"}, {"two words", true, false, false, "Tahoma"},
    };
    for (const auto& c : cases) {
        INFO(c.word);
        const CharFormat f = d.font(c.word);
        CHECK(f.bold == c.bold);
        CHECK(f.italic == c.italic);
        CHECK(f.strike == c.strike);
        CHECK(Narrow(f.name) == c.name);
    }
    // Nothing of a run reaches past it: the spaces closing the bold and the italic run are plain,
    // and so is what follows.
    const LONG afterBold = d.find("bold") + 4;
    // "bold" has four characters, so `afterBold` is the position of its closing zero-width space;
    // "it" + 2 below is found the same way.
    CHECK_FALSE(d.fontAt(afterBold).bold);
    CHECK_FALSE(d.fontAt(afterBold).italic);
    CHECK_FALSE(d.fontAt(d.find("it") + 2).italic);
    CHECK_FALSE(d.fontAt(d.find(",")).bold);
}

TEST_CASE("a link carries its destination in double quotes; the address read back has none") {
    const Drawn d("see [a](http://x.example/1)[b](http://x.example/2) [two words](http://y.example/) end");
    REQUIRE(d.drawn);
    CHECK(d.text() == "see| a|b| two words| end|\n\n\n");
    CHECK(Narrow(d.font("a").url) == "\"http://x.example/1\"");
    CHECK(Narrow(d.font("b").url) == "\"http://x.example/2\"");
    CHECK(Narrow(d.font("two words").url) == "\"http://y.example/\"");
    CHECK(d.font("see").url.empty());
    CHECK(d.font("end").url.empty());
    CHECK(d.fontAt(d.find("a") + 1).url.empty());  // the zero-width space after the link

    // The document used for drawing is already released, so a new one is made over the same story
    // to read the links back.
    auto* document = new tomdouble::Document(d.story);
    NoticeRenderer renderer;
    renderer.document = document;
    const LONG at = d.find("two words");
    // The end of a CHARRANGE is exclusive, and "two words" has 9 characters. The range 0 to 3
    // below is "see", which has no link and gives an empty address.
    CHECK(markdownLinkAddress(&renderer, CHARRANGE{at, at + 9}) == "http://y.example/");
    CHECK(markdownLinkAddress(&renderer, CHARRANGE{0, 3}).empty());

    // Only a left-button release opens; an address that is not a web address is refused.
    (*d.story).chars[size_t(at)].url = u"\"file:///etc/passwd\"";
    g_logged.clear();
    LogSink.store(CaptureLog);
    ENLINK link = {};
    link.chrg = CHARRANGE{at, at + 9};
    link.msg = WM_MOUSEMOVE;
    openMarkdownLink(&renderer, &link);
    CHECK(g_logged.empty());
    link.msg = WM_LBUTTONUP;
    openMarkdownLink(&renderer, &link);
    CHECK(g_logged.find("not http or https was not opened") != std::string::npos);
    LogSink.store(nullptr);
    document->Release();
    CHECK(d.story->liveObjects == 0);
}

TEST_CASE("headings grow by their level's step over the document's size; paragraphs end with a blank line") {
    const Drawn d("# h1\n## h2\n### h3\n#### h4\n##### h5\n###### h6\ntext  \nbroken\n");
    REQUIRE(d.drawn);
    CHECK(d.text() == "h1|\n\nh2|\n\nh3|\n\nh4|\n\nh5|\n\nh6|\n\ntext|\nbroken|\n\n\n");
    // Plain text is 10 here, so the steps for levels 1 to 6 are 8, 6, 4, 3, 2 and 1.
    const struct {
        const char* word;
        float size;
    } cases[] = {{"h1", 18}, {"h2", 16}, {"h3", 14}, {"h4", 13}, {"h5", 12}, {"h6", 11}, {"text", 10}};
    for (const auto& c : cases) {
        INFO(c.word);
        CHECK(d.font(c.word).size == c.size);
    }
}

TEST_CASE("a bullet list inside a numbered item is indented 8 points more; the numbering goes on after it") {
    const Drawn d("1. one\n2. two\n   - inner\n   - more  \n     still\n3. three\n\nafter\n");
    REQUIRE(d.drawn);
    // Breaks inside list items are dropped; the nested list ends without a blank line.
    CHECK(d.text() == "one|\ntwo|\ninner|\nmore| still|\nthree|\n\nafter|\n\n\n");
    const LONG numbered = kListNumberAsArabic | kListPeriod;
    // The inner list stands at level 2 with both indents at 8. Once it has ended, "three" must be
    // back at indent 0 with the numbered type, or the nested format would have leaked into the
    // outer list.
    const struct {
        const char* word;
        LONG type, level;
        float indent;
    } cases[] = {
        {"one", numbered, 0, 0},     {"two", numbered, 0, 0},   {"inner", kListBullet, 2, 8},
        {"more", kListBullet, 2, 8}, {"three", numbered, 1, 0}, {"after", kListNone, 0, 0},
    };
    for (const auto& c : cases) {
        INFO(c.word);
        const ParaFormat p = d.para(c.word);
        CHECK(p.listType == c.type);
        CHECK(p.level == c.level);
        CHECK(p.first == c.indent);
        CHECK(p.left == c.indent);
    }
    CHECK(d.para("one").start == 1);
    CHECK(d.para("three").start == 2);  // goes on from the item that held the inner list
}

TEST_CASE("quotes are shadowed and indented, code is Consolas indented 2 points, a rule is a centred line") {
    const Drawn d("> quoted\n\n```\ncode line\n```\n\n---\nplain\n");
    REQUIRE(d.drawn);
    // The code's own line end stays inside its run, so the closing zero-width space stands on a
    // line of its own before the rule.
    CHECK(d.text() == "quoted|\n\ncode line\n|\n\u2b98 \u23af\u23af\u23af \u2b9a\nplain|\n\n\n");
    CHECK(d.font("quoted").shadow);
    CHECK(d.para("quoted").left == 8);
    CHECK(d.para("quoted").first == 8);
    CHECK(Narrow(d.font("code line").name) == "Consolas");
    CHECK(d.para("code line").left == 2);
    CHECK(d.para("\u2b98").alignment == kAlignCenter);
    // "plain" comes after the quote, the code and the rule, so these checks show that shadow,
    // font, centring and indent were all put back.
    CHECK_FALSE(d.font("plain").shadow);
    CHECK(Narrow(d.font("plain").name) == "Tahoma");
    CHECK(d.para("plain").alignment == 0);
    CHECK(d.para("plain").left == 0);
}

TEST_CASE("a refused call of the text model fails the drawing, with the edit collection closed") {
    // A row's markdown has to reach the call it refuses: SetBold needs a bold run, SetListType an
    // item and SetURL a link, while plain text is enough for the first three.
    const struct {
        const char* failing;
        const char* markdown;
        bool withRange2;
    } cases[] = {
        {"BeginEditCollection", "plain", true},
        {"Range", "plain", true},
        {"SetText", "plain", true},
        {"GetFont", "**bold**", true},
        {"SetBold", "**bold**", true},
        {"SetListType", "- item", true},
        {"SetURL", "[a](http://x.example/)", true},
        {"", "[a](http://x.example/)", false},  // no second range interface: no link address
    };
    for (const auto& c : cases) {
        INFO(c.failing << " " << c.markdown);
        // The constructor's own checks count here as much as `drawn`: whatever the renderer held
        // at the refused call must be released on the way out.
        const Drawn d(c.markdown, c.failing, c.withRange2);
        CHECK_FALSE(d.drawn);
    }
    // The same kinds of markdown succeed when nothing is refused, so the failures above come from
    // the refused calls and not from the source text.
    const Drawn fine("[a](http://x.example/) **b** - c");
    CHECK(fine.drawn);
}
