// Markdown of server messages: input text -> printed node tree.
#include <catch2/catch.hpp>

#include <string>

#include "shell/Markdown.h"

namespace {

// One line per node, two blanks per level below the document: the type, "+" when blank space
// preceded it, then "text", <URL> and 'title' when present.
void Print(const MarkdownNode* node, int depth, std::string& out) {
    // Siblings are walked by the loop and children by recursion, so nodes come out in document
    // order. A null node prints nothing, which ends the recursion at a leaf.
    for (const MarkdownNode* n = node; n; n = n->next) {
        // The type goes out as its bare number, so renumbering the node types in Markdown.h breaks
        // the expected trees below even when parsing has not changed.
        out += std::string(size_t(depth) * 2, ' ') + std::to_string(n->type);
        if (n->spaceBefore) out += "+";
        if (n->text) out += " \"" + *n->text + "\"";
        if (n->text2) out += " <" + *n->text2 + ">";
        if (n->text3) out += " '" + *n->text3 + "'";
        out += "\n";
        Print(n->firstChild, depth + 1, out);
    }
}

// Printing starts at the document's first child, so the document node itself does not appear and a
// source without blocks gives "". The result holds copies of the texts, which lets the tree be
// freed before the return.
std::string Tree(const std::string& source) {
    MarkdownNode* document = parseMarkdown(source.c_str());
    REQUIRE(document);
    std::string out;
    Print(document->firstChild, 0, out);
    freeMarkdownTree(document);
    return out;
}

struct Case {
    const char* what;
    const char* source;
    const char* tree;
};

// CHECK lets the remaining rows run after a mismatch; a null document stops the test case, as Tree
// uses REQUIRE. INFO lives for one pass of the loop, so a failure shows its own row's source and
// no other.
void RunCases(const Case* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        INFO(cases[i].what << "\n--- source:\n" << cases[i].source);
        CHECK(Tree(cases[i].source) == cases[i].tree);
    }
}

}  // namespace

TEST_CASE("headings, breaks and paragraphs", "[markdown]") {
    // A number-sign heading of level n prints 9 + n, so "###" gives 12, and seven signs fall back
    // to a paragraph, 16. Under a paragraph line "---" turns that line into a heading, 11, while
    // "- - -" leaves it a paragraph followed by a break, 18.
    const Case cases[] = {
        {"ATX level 1", "# Title\n", "10\n  100 \"Title\"\n"},
        {"no blank after the number sign", "#Title\n", "16\n  100 \"#Title\"\n"},
        {"seven number signs", "####### Title\n", "16\n  100 \"#######\"\n  100+ \"Title\"\n"},
        {"closing run removed", "### a b ###  \n", "12\n  100 \"a\"\n  100+ \"b\"\n"},
        {"closing run without a blank kept", "## a#\n", "11\n  100 \"a#\"\n"},
        {"only number signs", "# ###\n", "10\n"},
        {"two headings stay two", "# a\n# b\n", "10\n  100 \"a\"\n10\n  100 \"b\"\n"},
        {"setext level 1", "Word\n===\n", "10\n  100 \"Word\"\n"},
        {"setext level 2", "Word\n---\n", "11\n  100 \"Word\"\n"},
        {"break after a paragraph", "Word\n\n- - -\n", "16\n  100 \"Word\"\n18\n"},
        {"spaced hyphens under a paragraph", "Word\n- - -\n", "16\n  100 \"Word\"\n18\n"},
        {"stars and underscores", "***\n___\n", "18\n18\n"},
        {"paragraphs split by a blank line", "a\nb\n\nc\n", "16\n  100 \"a\"\n  100+ \"b\"\n16\n  100 \"c\"\n"},
        {"text after a heading is a paragraph", "# H\ntext\n", "10\n  100 \"H\"\n16\n  100 \"text\"\n"},
        {"no line end at the end", "last", "16\n  100 \"last\"\n"},
        {"carriage returns dropped", "a\r\nb\r\n", "16\n  100 \"a\"\n  100+ \"b\"\n"},
        {"empty text", "", ""},
        {"blank lines only", "\n\n  \n", ""},
    };
    RunCases(cases, std::size(cases));
}

TEST_CASE("lists and block quotes", "[markdown]") {
    // Here 4 is a bullet list, 3 an ordered one, 5 an item and 2 a quote. Mixed markers are not
    // symmetric: "- b" after "1. a" starts a second list beside the first, but "1. b" after "- a"
    // lands inside the open item. A line without ">" may continue a quoted paragraph, yet it ends
    // quoted code.
    const Case cases[] = {
        {"one bullet list", "- a\n- b\n", "4\n  5\n    16\n      100 \"a\"\n  5\n    16\n      100 \"b\"\n"},
        {"one ordered list with both delimiters", "1. a\n2) b\n",
         "3\n  5\n    16\n      100 \"a\"\n  5\n    16\n      100 \"b\"\n"},
        {"ordered then bullet: a new list in the document", "1. a\n- b\n",
         "3\n  5\n    16\n      100 \"a\"\n4\n  5\n    16\n      100 \"b\"\n"},
        {"bullet then ordered: nested in the item", "- a\n1. b\n",
         "4\n  5\n    16\n      100 \"a\"\n    3\n      5\n        16\n          100 \"b\"\n"},
        {"blank line between items keeps one list", "- a\n\n- b\n",
         "4\n  5\n    16\n      100 \"a\"\n  5\n    16\n      100 \"b\"\n"},
        {"lazy continuation of an item", "- a\nb\n", "4\n  5\n    16\n      100 \"a\"\n      100+ \"b\"\n"},
        {"text at column 0 after a blank closes the list", "- a\n\nb\n",
         "4\n  5\n    16\n      100 \"a\"\n16\n  100 \"b\"\n"},
        {"indented paragraph in an item", "- a\n\n  b\n", "4\n  5\n    16\n      100 \"a\"\n    16\n      100 \"b\"\n"},
        {"break inside an item", "- ***\n", "4\n  5\n    18\n"},
        {"digits without a delimiter are text", "2024 was\n", "16\n  100 \"2024\"\n  100+ \"was\"\n"},
        {"task box", "- [x] done\n- [ ] todo\n",
         "4\n  5\n    16\n      110 \"x\"\n      100+ \"done\"\n  5\n    16\n      110\n      100+ \"todo\"\n"},
        {"block quote", "> a\n> b\n", "2\n  16\n    100 \"a\"\n    100+ \"b\"\n"},
        {"lazy quote line", "> a\nb\n", "2\n  16\n    100 \"a\"\n    100+ \"b\"\n"},
        {"quote closed by a blank line", "> a\n\nb\n", "2\n  16\n    100 \"a\"\n16\n  100 \"b\"\n"},
        {"list in a quote", "> - a\n> - b\n",
         "2\n  4\n    5\n      16\n        100 \"a\"\n    5\n      16\n        100 \"b\"\n"},
        {"break in a quote", "> ---\n", "2\n  18\n"},
        {"fenced code in a quote sheds the markers and closes", "> ```\n> a\n>   b\n>\n> c\n> ```\n> d\n",
         "2\n  17\n    105 \"a\n\"\n    105 \"  b\n\"\n    105 \"\n\"\n    105 \"c\n\"\n  16\n    100 \"d\"\n"},
        {"indented code in a quote, then quoted text", ">     a\n>     b\n> c\n",
         "2\n  17\n    105 \"a\n\"\n    105 \"b\n\"\n  16\n    100 \"c\"\n"},
        {"a line without a marker ends quoted code", "> ```\n> a\nb\n", "2\n  17\n    105 \"a\n\"\n16\n  100 \"b\"\n"},
        {"unquoted code keeps quote markers as text", "```\n> a\n```\n", "17\n  105 \"> a\n\"\n"},
    };
    RunCases(cases, std::size(cases));
}

TEST_CASE("code blocks and front matter", "[markdown]") {
    // A code line is one 105 node that keeps its line end, whereas a front matter line, 109, loses
    // its line end and leading blanks: "  key: y" gives "key: y". A first line "---" starts front
    // matter, 1, rather than a break, and "```c++ x" keeps just the first word of the info string,
    // in the title field.
    const Case cases[] = {
        {"indented code after a blank line", "a\n\n    code\n      more\n",
         "16\n  100 \"a\"\n17\n  105 \"code\n\"\n  105 \"  more\n\"\n"},
        {"indented line under a paragraph joins it", "a\n    b\n", "16\n  100 \"a\"\n  100+ \"b\"\n"},
        {"fenced with info string", "```c++ x\nint a;\n```\n", "17 'c++'\n  105 \"int a;\n\"\n"},
        {"four backticks are not closed by three", "````\na\n```\nb\n````\nafter\n",
         "17\n  105 \"a\n\"\n  105 \"```\n\"\n  105 \"b\n\"\n16\n  100 \"after\"\n"},
        {"tilde fence, inner blank lines kept, trailing dropped", "~~~\na\n\n\nb\n\n~~~\n",
         "17\n  105 \"a\n\"\n  105 \"\n\"\n  105 \"\n\"\n  105 \"b\n\"\n"},
        {"backtick in the fence's rest: no fence", "``` a`b\n", "16\n  100 \"```\"\n  100+ \"a`b\"\n"},
        {"fence never closed", "```\nx\n", "17\n  105 \"x\n\"\n"},
        {"tabs expand to multiples of 4", "\tcode\n", "17\n  105 \"code\n\"\n"},
        {"front matter", "---\ntitle: x\n  key: y\n---\nText\n",
         "1\n  109 \"title: x\"\n  109 \"key: y\"\n16\n  100 \"Text\"\n"},
        {"front matter closed by points", "---\na\n...\nb\n", "1\n  109 \"a\"\n16\n  100 \"b\"\n"},
        {"front matter never closed", "---\na\nb\n", "1\n  109 \"a\"\n  109 \"b\"\n"},
    };
    RunCases(cases, std::size(cases));
}

TEST_CASE("pipe tables", "[markdown]") {
    // Header cells print 19 whatever the alignment; the delimiter line shows in the body cells,
    // where "-" gives 20, ":-:" 21 and "--:" 22. The row "| 1 |" fills one of two columns, so an
    // empty 22 is added, while "1|2|3" keeps three cells under a header of two.
    const Case cases[] = {
        {"header only when an empty line follows", "a | b\n\n",
         "6\n  7\n    9\n      19\n        100 \"a\"\n      19\n        100 \"b\"\n"},
        {"alignments and a short body row", "| a | b |\n| :-: | --: |\n| 1 |\n",
         "6\n  7\n    9\n      19\n        100 \"a\"\n      19\n        100 \"b\"\n  8\n    9\n      21\n        100 "
         "\"1\"\n      22\n"},
        {"a longer body row raises the columns", "a|b\n-|-\n1|2|3\n4\n",
         "6\n  7\n    9\n      19\n        100 \"a\"\n      19\n        100 \"b\"\n  8\n    9\n      20\n        100 "
         "\"1\"\n"
         "      20\n        100 \"2\"\n      20\n        100 \"3\"\n16\n  100 \"4\"\n"},
        {"no delimiter line: a paragraph", "a | b\nc\n", "16\n  100 \"a\"\n  100+ \"|\"\n  100+ \"b\"\n  100+ \"c\"\n"},
        {"a line without a bar ends the table", "a|b\n-|-\nx|y\nafter\n",
         "6\n  7\n    9\n      19\n        100 \"a\"\n      19\n        100 \"b\"\n  8\n    9\n      20\n        100 "
         "\"x\"\n"
         "      20\n        100 \"y\"\n16\n  100 \"after\"\n"},
    };
    RunCases(cases, std::size(cases));
}

TEST_CASE("inline words, styles and breaks", "[markdown]") {
    // Text is split at blanks into one node per word and "+" stands for the blank, so a second
    // blank leaves no trace; a code span stays one node, "a  b". In "*a _b_ c*" the underscore
    // before b ends the run the star opened, which leaves "b_" and "c*" as plain words.
    const Case cases[] = {
        {"two blanks between words", "a  b", "16\n  100 \"a\"\n  100+ \"b\"\n"},
        {"hard break from two blanks", "a  \nb\n", "16\n  100 \"a\"\n  107\n  100 \"b\"\n"},
        {"hard break from a backslash", "a\\\nb\n", "16\n  100 \"a\"\n  107\n  100 \"b\"\n"},
        {"styles in a row", "**bold** and *it* and ~~gone~~ and `code`\n",
         "16\n  102 \"bold\"\n  100+ \"and\"\n  101+ \"it\"\n  100+ \"and\"\n  103+ \"gone\"\n  100+ \"and\"\n  105+ "
         "\"code\"\n"},
        {"stars inside a word", "a*b*c\n", "16\n  100 \"a*b*c\"\n"},
        {"spans do not nest", "*a _b_ c*\n", "16\n  101 \"a\"\n  100+ \"b_\"\n  100+ \"c*\"\n"},
        {"styled phrase: one node per word", "__two words__\n", "16\n  102 \"two\"\n  102+ \"words\"\n"},
        {"escaped stars", "\\*a b\\*\n", "16\n  100 \"*a\"\n  100+ \"b*\"\n"},
        {"code keeps blanks", "`` a  b ``\n", "16\n  105 \"a  b\"\n"},
        {"lone backtick", "a ` b\n", "16\n  100 \"a\"\n  100+ \"`\"\n  100+ \"b\"\n"},
        {"opening star before a blank is literal", "* a*\n", "4\n  5\n    16\n      100 \"a*\"\n"},
    };
    RunCases(cases, std::size(cases));
}

TEST_CASE("links, images and references", "[markdown]") {
    // A link keeps its text in one node, blanks included. A styled link text prints the style's
    // number instead of 104, with the URL added: "[**b**](u)" gives 102 "b" <u>. References may
    // stand before their definition, and an undefined label stays text with its brackets.
    const Case cases[] = {
        {"inline link with a title", "[site](page.html \"Home\")\n", "16\n  104 \"site\" <page.html> 'Home'\n"},
        {"automatic link", "<page.html>\n", "16\n  104 \"page.html\" <page.html>\n"},
        {"image", "![alt](i.png)\n", "16\n  106 \"alt\" <i.png>\n"},
        {"styled link texts", "[**b**](u) [`c`](v)\n", "16\n  102 \"b\" <u>\n  105+ \"c\" <v>\n"},
        {"reference before and after its definition, the second ignored",
         "[docs][d] and [d]\n\n[d]: /docs/d.html \"T\"\n[d]: /other\n\n[missing]\n",
         "16\n  104 \"docs\" </docs/d.html> 'T'\n  100+ \"and\"\n  104+ \"d\" </docs/d.html> 'T'\n16\n  100 "
         "\"[missing]\"\n"},
        {"labels match without regard to case", "[A][]\n\n[a]: u\n", "16\n  104 \"A\" <u>\n"},
        {"unclosed bracket: link without URL", "see [rest of it\n", "16\n  100 \"see\"\n  104+ \"rest of it\n\"\n"},
        {"parenthesis escaped in a URL", "[y](a\\)b)\n", "16\n  104 \"y\" <a)b>\n"},
        {"URL without its closing parenthesis", "[y](abc def\n", "16\n  104 \"y\" <abc>\n"},
        {"quoted bracket inside a link text", "[say \"]\" 'or ]' this](u)\n",
         "16\n  104 \"say \"]\" 'or ]' this\" <u>\n"},
        {"apostrophes inside words quote nothing", "[it's](a) and [don't](b)\n",
         "16\n  104 \"it's\" <a>\n  100+ \"and\"\n  104+ \"don't\" <b>\n"},
    };
    RunCases(cases, std::size(cases));
}

TEST_CASE("containers stop at 31 open", "[markdown]") {
    std::string source;
    // Line i is indented by 2 * i blanks, the column where the text of the item on line i - 1
    // starts, so its marker nests a new list in that item instead of adding a sibling.
    for (int i = 0; i < 20; ++i) source += std::string(size_t(i) * 2, ' ') + "- x\n";
    MarkdownNode* document = parseMarkdown(source.c_str());
    REQUIRE(document);
    // A list and its item need two places: 15 of each fit below the document, the 16th line's
    // marker opens nothing and the last five lines join the open paragraph of the innermost item.
    int depth = 0;
    const MarkdownNode* deepest = document;
    // Follows the last child downward, with lists at even depths and items at odd ones. When the
    // loop stops at the paragraph, `deepest` is the container that holds it, not the paragraph
    // itself.
    for (const MarkdownNode* n = document->lastChild; n && n->type != kMdParagraph; n = n->lastChild, ++depth) {
        CHECK(n->type == (depth % 2 ? kMdListItem : kMdBulletList));
        deepest = n;
    }
    CHECK(depth == 30);
    REQUIRE(deepest->lastChild);
    std::string words;
    for (const MarkdownNode* n = deepest->lastChild->firstChild; n; n = n->next) words += *n->text;
    CHECK(words == "x-x-x-x-x-x");
    freeMarkdownTree(document);
}

TEST_CASE("with every place taken, fences, tables and indented code open nothing", "[markdown]") {
    // The block quote and 15 lists with their items fill all 32 places.
    std::string full;
    // The document takes 1 place, the quote 1 and the 15 lists with their items 30, which makes
    // 32.
    for (int i = 0; i < 15; ++i) full += "> " + std::string(size_t(i) * 2, ' ') + "- x\n";
    // The innermost item's marker stands after 28 blanks and takes 2 columns itself, so its
    // content starts at column 30; text placed there belongs to that item.
    const std::string at = "> " + std::string(30, ' ');
    struct Line {
        const char* what;
        std::string source;
        const char* words;
    };
    // The lone ">" in front ends the item's open paragraph; without it the next lines would just
    // continue "x" and show nothing about the full stack. The words are the paragraph's nodes run
    // together: "a | b" and "--|--" give "a|b--|--".
    const Line cases[] = {
        {"fence", ">\n" + at + "```\n", "```"},
        {"table", ">\n" + at + "a | b\n" + at + "--|--\n", "a|b--|--"},
        {"indented code", ">\n" + at + "    code\n", "code"},
    };
    for (const Line& c : cases) {
        INFO(c.what);
        MarkdownNode* document = parseMarkdown((full + c.source).c_str());
        REQUIRE(document);
        int depth = 0;
        const MarkdownNode* innermost = document;
        while (innermost->lastChild && innermost->lastChild->type != kMdParagraph) {
            innermost = innermost->lastChild;
            ++depth;
        }
        CHECK(depth == 31);
        CHECK(innermost->type == kMdListItem);
        const MarkdownNode* paragraph = innermost->lastChild;
        REQUIRE(paragraph);
        REQUIRE(paragraph->previous);  // the item's own "x" comes first
        std::string words;
        for (const MarkdownNode* n = paragraph->firstChild; n; n = n->next) words += n->text.value_or("");
        CHECK(words == c.words);
        freeMarkdownTree(document);
    }
}

TEST_CASE("a subtree is freed out of its parent", "[markdown]") {
    MarkdownNode* document = parseMarkdown("a\n\n- b\n  - c\n\nd\n");
    REQUIRE(document);
    MarkdownNode* list = document->firstChild->next;
    REQUIRE(list->type == kMdBulletList);
    // Freeing the list has to unlink it from its parent and siblings too. Otherwise Print would
    // read freed nodes and the last call would free them a second time.
    freeMarkdownTree(list);
    std::string out;
    Print(document->firstChild, 0, out);
    CHECK(out == "16\n  100 \"a\"\n16\n  100 \"d\"\n");
    // Print goes through firstChild and next only, so the links in the other direction, lastChild
    // and previous, need a check of their own.
    CHECK(document->lastChild->previous == document->firstChild);
    freeMarkdownTree(document);
}

TEST_CASE("lines longer than the reader's buffer", "[markdown]") {
    const std::string word(20000, 'w');
    // "x", its line end and 8,189 bytes of the long line make 8,191 bytes kept. The line end is
    // part of no text, which leaves 8,190 to be counted below.
    MarkdownNode* document = parseMarkdown(("x\n" + word + "\n").c_str());
    REQUIRE(document);
    size_t total = 0;
    for (const MarkdownNode* p = document->firstChild; p; p = p->next)
        for (const MarkdownNode* n = p->firstChild; n; n = n->next) total += n->text ? n->text->size() : 0;
    CHECK(total == 8190);  // "x" and the first 8,189 bytes of the long line
    freeMarkdownTree(document);
}
