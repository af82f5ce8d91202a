/*
 * Turns Markdown text into a tree of nodes in one forward pass. The reader hands out lines with
 * tabs expanded and keeps the following line buffered, so that the parser can look ahead.
 * BlockParser tries its block rules on each line in a fixed order, tracking open containers on a
 * bounded stack and the open paragraph or heading apart from it. Collected text goes to
 * parseInlines, and references are resolved after the last line. The caller owns the tree and
 * releases it with freeMarkdownTree.
 */
#include "shell/Markdown.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "shell/MarkdownInlines.h"

// ---- line reader -----------------------------------------------------------------------------

size_t readFromText(void* cursor, char* destination, size_t size) {
    // The cursor is a pointer to the caller's text pointer, which is moved on so that the next
    // call continues there. At the terminating zero it returns 0, which the reader takes as the
    // end.
    const char*& text = *static_cast<const char**>(cursor);
    if (!text) return 0;
    size_t n = 0;
    while (n < size && text[n]) ++n;
    std::memcpy(destination, text, n);
    text += n;
    return n;
}

bool MarkdownReader::lineEndAhead() const {
    return std::memchr(buffer_ + position_, '\n', end_ - position_) != nullptr;
}

// Moves the unread rest to the front, then reads until a whole line is buffered, the buffer is
// full or the source ends. One byte stays free for the terminating zero.
void MarkdownReader::refill() {
    if (exhausted_) return;
    std::memmove(buffer_, buffer_ + position_, end_ - position_);
    end_ -= position_;
    position_ = 0;
    // A line longer than the buffer ends this loop without a line end; readLine then hands it out
    // in pieces, each treated as a line.
    while (end_ < kBufferSize - 1 && !lineEndAhead()) {
        const size_t n = source_(cursor_, buffer_ + end_, kBufferSize - 1 - end_);
        if (n == 0) {
            exhausted_ = true;
            break;
        }
        end_ += n;
    }
    buffer_[end_] = '\0';
}

const char* MarkdownReader::readLine(char* out, size_t size) {
    if (!lineEndAhead()) refill();
    if (position_ >= end_ || size == 0) return nullptr;
    // `column` advances even for characters that no longer fit in `out`, and those are consumed
    // and dropped. It drives the tab stops: after 2 characters a tab yields 2 spaces, at column 4
    // it yields 4.
    size_t o = 0, column = 0;
    while (position_ < end_) {
        const char c = buffer_[position_++];
        if (c == '\r') continue;
        if (c == '\t') {
            do {
                if (o + 1 < size) out[o++] = ' ';
                ++column;
            } while (column % 4 != 0);
            continue;
        }
        if (o + 1 < size) out[o++] = c;
        ++column;
        if (c == '\n') break;
    }
    out[o] = '\0';
    // Keep the next whole line in the buffer for peekLine.
    if (!lineEndAhead()) refill();
    return out;
}

// ---- block parser ----------------------------------------------------------------------------

namespace {

constexpr int kMaxDepth = 32;
constexpr size_t kLineBufferSize = 8192;
constexpr int kMaxCells = 256;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The rest of a line is empty: its end, or the text's.
bool isEnd(const char* p) { return *p == '\0' || *p == '\n' || *p == '\r'; }

// Stops at the line end, so the count never reaches into a following line.
size_t skipBlanks(const char* p) {
    size_t i = 0;
    while (p[i] && isBlank(p[i]) && p[i] != '\n') ++i;
    return i;
}

// Only blanks up to the end of the line.
bool blankRest(const char* p) {
    while (*p && isBlank(*p)) ++p;
    return *p == '\0';
}

// At least 3 of the same "-", "_" or "*", with only blanks between and after them.
bool isThematicBreak(const char* t) {
    // "- - -" and "***" pass, "--" does not.
    const char c = *t;
    if (c != '-' && c != '_' && c != '*') return false;
    int count = 0;
    for (; *t; ++t) {
        if (*t == c)
            ++count;
        else if (!isBlank(*t))
            return false;
    }
    return count >= 3;
}

// A run of "=" or of "-" followed only by blanks: 1 or 2 for the heading level, 0 otherwise.
int setextLevel(const char* t) {
    // A single character is enough: "=" gives 1 and "--" gives 2, but "= =" gives 0.
    const char c = *t;
    if (c != '=' && c != '-') return 0;
    while (*t == c) ++t;
    return blankRest(t) ? (c == '=' ? 1 : 2) : 0;
}

// A fence of 3 or more backticks or tildes; a backtick fence whose rest holds a backtick is none.
size_t fenceLength(const char* t) {
    const char c = *t;
    if (c != '`' && c != '~') return 0;
    size_t n = 0;
    while (t[n] == c) ++n;
    if (n < 3) return 0;
    // A line such as "```a`b" is left to the text rules, since its backticks can be an inline code
    // span.
    if (c == '`' && std::strchr(t + n, '`')) return 0;
    return n;
}

// "-", "+" or "*" and a blank.
bool isBulletMarker(const char* t) { return (*t == '-' || *t == '+' || *t == '*') && isSpaceOrTab(t[1]); }

// Digits, "." or ")" and a blank: the count of digits, else 0.
size_t orderedMarker(const char* t, bool needBlank) {
    // The look-ahead passes false for needBlank, so there "12)x" already counts as a marker. The
    // delimiter is not part of the returned count.
    size_t n = 0;
    while (isDigit(t[n])) ++n;
    if (n == 0 || (t[n] != '.' && t[n] != ')')) return 0;
    if (needBlank && !isSpaceOrTab(t[n + 1])) return 0;
    return n;
}

// 1 to 6 "#" followed by a blank: the level, else 0.
int atxLevel(const char* t) {
    int n = 0;
    while (t[n] == '#') ++n;
    // The line end is accepted too, so "##" alone on a line is an empty heading, while "#7" is
    // plain text.
    if (n < 1 || n > 6 || !(t[n] == ' ' || t[n] == '\t' || t[n] == '\n')) return 0;
    return n;
}

// Indentation of a raw line (tabs to multiples of 4).
int rawIndentation(const char* p) {
    int column = 0;
    for (; *p == ' ' || *p == '\t'; ++p) column = *p == '\t' ? (column / 4 + 1) * 4 : column + 1;
    return column;
}

// Whether the next line N goes on with the paragraph whose current text is C, in a container at
// column k.
bool continuesParagraph(const char* c, const char* n, int k) {
    if (isEnd(n)) return false;
    const size_t cb = skipBlanks(c);
    // After text that starts with "[", an indented next line is joined before any marker check, so
    // it may even begin with "-".
    if (c[cb] == '[' && int(cb) < k + 4 && isSpaceOrTab(n[0])) return true;
    const char* start = n;
    while (isSpaceOrTab(*n)) ++n;
    c += cb;
    // Strips quote markers in pairs from both lines. If the next line has one left over, it is
    // quoted more deeply and does not continue the paragraph.
    while (*c == '>' && *n == '>') {
        ++c;
        ++n;
        while (isSpaceOrTab(*c)) ++c;
        while (isSpaceOrTab(*n)) ++n;
    }
    if (*n == '>') return false;
    if (isEnd(n)) return false;
    if (*c == '#') return false;
    // Up to the line end, as the checks below read a line.
    const char* lineEnd = n;
    while (*lineEnd && *lineEnd != '\n') ++lineEnd;
    // Copied because the checks read up to a terminating zero, while the look-ahead buffer may
    // hold further lines.
    const std::string line(n, lineEnd);
    const char* t = line.c_str();
    // Underlines are refused here as well, so that they reach handleLine as lines of their own and
    // can turn the paragraph into a heading.
    if (isBulletMarker(t) || orderedMarker(t, false) || isThematicBreak(t) || setextLevel(t) || atxLevel(t))
        return false;
    if ((*t == '`' || *t == '~') && t[1] == *t && t[2] == *t) {
        if (*t == '~' || fenceLength(t)) return false;
    }
    // A deeper indented line is not joined here. handleLine then takes it as its own line and may
    // still add it to the open paragraph.
    return rawIndentation(start) <= k;
}

// An open container. `column` is where its content starts; for a code block it is the indentation
// removed from its lines. `fence` is 0 for an indented code block.
struct Entry {
    MarkdownNode* node;
    int32_t column;
    char fence;
    size_t fenceLength;
};

// Entry 0 of the stack is the document and is never popped. The open paragraph or heading is not
// on the stack but in leaf_, which each push and pop clears, since its container is no longer the
// innermost one.
class BlockParser {
public:
    // The reader keeps the address of cursor_, so a copied or moved parser would read through the
    // old object's cursor.
    BlockParser(MarkdownNode* document, const char* source) : cursor_(source), reader_(readFromText, &cursor_) {
        stack_[0] = {document, 0, 0, 0};
    }

    void run() {
        char line[kLineBufferSize];
        while (reader_.readLine(line, sizeof line)) handleLine(line);
        // Waits until the whole text has been parsed, because a definition may come after its use.
        references_.resolveUndefined();
    }

private:
    Entry& innermost() { return stack_[depth_ - 1]; }
    int32_t innermostType() { return innermost().node->type; }
    bool quoteOpen() { return depth_ > 1 && stack_[1].node->type == kMdBlockQuote; }

    void pop() {
        if (depth_ <= 1) return;
        // Blank lines still pending at the end of a code block are dropped, so it has no trailing
        // empty lines.
        if (stack_[depth_ - 1].node->type == kMdCodeBlock) pendingEmpty_ = 0;
        --depth_;
        leaf_ = nullptr;
    }
    void popTo(int depth) {
        while (depth_ > depth) pop();
    }
    // Does not check the stack's limit: callers must test full() or the depth first. A null node,
    // from a failed allocation, leaves the stack as it is.
    bool push(MarkdownNode* node, int32_t column, char fence = 0, size_t length = 0) {
        if (!node) return false;
        stack_[depth_++] = {node, column, fence, length};
        leaf_ = nullptr;
        return true;
    }
    bool full() const { return depth_ >= kMaxDepth; }

    void addCodeLine(const std::string& text) {
        // Blank lines are written only once more code follows them, which keeps those inside the
        // block and loses those at its end.
        while (pendingEmpty_ > 0) {
            if (MarkdownNode* node = appendMarkdownNode(innermost().node, kMdCode)) node->text = "\n";
            --pendingEmpty_;
        }
        if (MarkdownNode* node = appendMarkdownNode(innermost().node, kMdCode)) node->text = text;
    }

    // The line's text from `column` on (blanks before it dropped).
    static std::string fromColumn(const std::string& line, int column) {
        // A line shorter than the column becomes an empty code line.
        return size_t(column) < line.size() ? line.substr(size_t(column)) : std::string("\n");
    }

    void handleLine(const char* raw) {
        std::string line = raw;
        // Kept with its ">" marker, because continuesParagraph compares the markers of this line
        // and the next, while `line` has its own blanked out below.
        const std::string original = line;
        const char* current = original.c_str() + skipBlanks(original.c_str());
        const char* t = line.c_str() + skipBlanks(line.c_str());
        int indent = int(t - line.c_str());
        char c = isEnd(t) ? '\0' : *t;
        bool quoteLine = false;

        // 1. A blank line ends a table.
        if (c == '\0' && innermostType() == kMdTable) {
            popTo(depth_ - 1);
            return;
        }
        // 2. Block quote marker (one level, always entry 1). A code block outside the quote takes
        // ">" lines as its text; one inside it sheds their marker and ends at a line without one.
        if (innermostType() != kMdCodeBlock || quoteOpen()) {
            if (c == '>' && indent < 4) {
                if (!quoteOpen()) {
                    popTo(1);
                    if (!full()) push(appendMarkdownNode(stack_[0].node, kMdBlockQuote), 2);
                }
                quoteLine = true;
                // The marker is overwritten, not removed, so columns stay as typed: "> a" gets
                // indentation 2, which is the quote's column.
                line[size_t(indent)] = ' ';
                if (line[size_t(indent) + 1] == ' ') line[size_t(indent) + 1] = ' ';
                t = line.c_str() + skipBlanks(line.c_str());
                indent = int(t - line.c_str());
                c = isEnd(t) ? '\0' : *t;
            } else if (quoteOpen() && !(leaf_ && !isThematicBreak(t))) {
                // An unmarked line stays in the quote only while a paragraph or heading is open
                // and the line is not a thematic break; otherwise the quote closes here.
                popTo(1);
            }
        }
        // 3. Opening fence.
        if (innermostType() != kMdCodeBlock && indent < innermost().column + 4 && !full()) {
            if (const size_t n = fenceLength(t)) {
                MarkdownNode* block = appendMarkdownNode(innermost().node, kMdCodeBlock);
                if (block) {
                    const char* rest = t + n;
                    rest += skipBlanks(rest);
                    std::string info;
                    // Only the first word after the fence is kept, without its escaping
                    // backslashes: "c\+\+ x" gives "c++".
                    for (; *rest && !isBlank(*rest); ++rest) {
                        if (*rest == '\\' && rest[1] && !isBlank(rest[1])) ++rest;
                        info += *rest;
                    }
                    if (!info.empty()) block->text3 = info;
                    // The fence's own indentation becomes the block's column, so content lines
                    // lose up to that many blanks.
                    push(block, indent, *t, n);
                }
                return;
            }
        }
        if (innermostType() == kMdCodeBlock) {
            Entry& code = innermost();
            // 4. Closing fence.
            if (code.fence && indent < code.column + 4 && *t == code.fence) {
                size_t n = 0;
                while (t[n] == code.fence) ++n;
                // The closing run must be at least as long as the opening one: in a block opened
                // with four backticks, a line of three is content.
                if (n >= 3 && n >= code.fenceLength && blankRest(t + n)) {
                    popTo(depth_ - 1);
                    return;
                }
            }
            // 5. Code content.
            if (c == '\0') {
                ++pendingEmpty_;
                return;
            }
            if (indent >= code.column) {
                // Indentation beyond the column belongs to the code: with column 4, a line
                // indented by 6 keeps 2 spaces.
                addCodeLine(fromColumn(line, code.column));
                return;
            }
            // In a fenced block a line indented less is still content, without its blanks. An
            // indented block ends at such a line, which then goes through the rules below.
            if (code.fence) {
                addCodeLine(t);
                return;
            }
            popTo(depth_ - 1);
        }
        // 6. Front matter.
        if (!stack_[0].node->firstChild && depth_ == 1 && std::strncmp(t, "---", 3) == 0) {
            MarkdownNode* matter = appendMarkdownNode(stack_[0].node, kMdFrontMatter);
            char next[kLineBufferSize];
            // Takes lines straight from the reader, past all block rules, until a closing "---" or
            // "..." or the end of the text.
            while (reader_.readLine(next, sizeof next)) {
                const char* body = next + skipBlanks(next);
                if (std::strncmp(body, "---", 3) == 0 || std::strncmp(body, "...", 3) == 0) break;
                std::string text = body;
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
                if (matter)
                    if (MarkdownNode* node = appendMarkdownNode(matter, kMdFrontMatterLine)) node->text = text;
            }
            return;
        }
        // 7. Setext underline.
        if (leaf_ && leaf_->type == kMdParagraph && indent <= 3 && indent >= innermost().column) {
            if (const int level = setextLevel(t)) {
                // The paragraph's inline nodes already exist, so changing the type is enough. This
                // relies on the heading types being consecutive.
                leaf_->type = kMdHeading1 + level - 1;
                leaf_ = nullptr;
                return;
            }
        }
        // 8. Thematic break.
        if (indent <= 3 && isThematicBreak(t)) {
            // Keeps the document, or the document and the open quote, and closes the lists and
            // items inside.
            const int holder = quoteLine && quoteOpen() ? 2 : 1;
            popTo(holder);
            appendMarkdownNode(stack_[holder - 1].node, kMdThematicBreak);
            leaf_ = nullptr;
            return;
        }
        // 9, 10. List items.
        const bool bullet = isBulletMarker(t);
        const size_t digits = bullet ? 0 : orderedMarker(t, true);
        if ((bullet || digits) && !full()) {
            // The column where the item's text starts, counting marker and one blank: "- a" gives
            // 2 and "10. a" gives 4.
            const int itemColumn = indent + int(digits) + 2;
            const int32_t listType = bullet ? kMdBulletList : kMdOrderedList;
            const int32_t otherList = bullet ? kMdOrderedList : kMdBulletList;
            while (depth_ > 1 && innermost().column > itemColumn) pop();
            // The same column means a sibling: the previous item closes but its list stays open.
            // If that list is of the other kind, the next line closes it too and a new list
            // begins.
            if (innermostType() == kMdListItem && innermost().column == itemColumn) pop();
            if (innermostType() == otherList && innermost().column == itemColumn) pop();
            if (innermostType() == kMdBlockQuote && !quoteLine) pop();
            if (innermostType() == kMdCodeBlock || innermostType() == kMdTable) pop();
            // One entry for the item and one more if a list must be opened. Checked together, so
            // that no list is left without an item; with too little room the line is handled as
            // text.
            const int needed = (innermostType() == listType ? 0 : 1) + 1;
            if (depth_ + needed <= kMaxDepth) {
                if (innermostType() != listType) push(appendMarkdownNode(innermost().node, listType), itemColumn);
                if (innermostType() == listType &&
                    push(appendMarkdownNode(innermost().node, kMdListItem), itemColumn)) {
                    const char* rest = t + (bullet ? 1 : digits + 1);
                    rest += skipBlanks(rest);
                    if (isThematicBreak(rest)) {
                        appendMarkdownNode(innermost().node, kMdThematicBreak);
                        return;
                    }
                    leafText(rest, current, indent, quoteLine, kMdParagraph);
                    return;
                }
            }
        }
        // 11. ATX heading.
        if (indent <= 3) {
            if (const int level = atxLevel(t)) {
                std::string text = t + level;
                size_t start = 0;
                while (start < text.size() && isBlank(text[start])) ++start;
                text.erase(0, start);
                while (!text.empty() && isBlank(text.back())) text.pop_back();
                size_t hashes = text.size();
                while (hashes > 0 && text[hashes - 1] == '#') --hashes;
                // Removes a closing run of "#" only after a blank: "## Title ##" gives "Title", "#
                // C#" keeps "C#", and text made only of "#" becomes empty.
                if (hashes == 0) {
                    text.clear();
                } else if (hashes < text.size() && isSpaceOrTab(text[hashes - 1])) {
                    text.resize(hashes);
                    while (!text.empty() && isBlank(text.back())) text.pop_back();
                }
                while (depth_ > 1 && innermost().column > indent) pop();
                if (innermostType() == kMdTable) pop();
                MarkdownNode* heading = appendMarkdownNode(innermost().node, kMdHeading1 + level - 1);
                leaf_ = heading;
                if (heading && !text.empty()) parseInlines(references_, heading, text);
                return;
            }
        }
        // 12. Other text.
        if (c != '\0' && !(leaf_ && leaf_->type == kMdParagraph)) {
            leaf_ = nullptr;
            // Unindented text with no open paragraph leaves all lists and quotes. This is how a
            // list ends when text follows a blank line.
            if (indent == 0 && !quoteLine && innermostType() != kMdTable) popTo(1);
        }
        leafText(t, current, indent, quoteLine, kMdParagraph);
    }

    // 13. Text of a paragraph or list item. `t` is the remainder, `current` the line as read from
    // its first non-blank character (with a ">" marker) for the look-ahead.
    void leafText(const char* t, const char* current, int indent, bool quoteLine, int32_t type) {
        if (isEnd(t)) {
            // A blank line ends the paragraph but leaves lists open, so an item after it still
            // joins the same list.
            leaf_ = nullptr;
            if (quoteOpen() && !quoteLine) popTo(1);
            return;
        }
        if (std::strcmp(t, "+") == 0) {
            leaf_ = nullptr;
            return;
        }
        if (innermostType() == kMdTable) {
            if (std::strchr(t, '|')) {
                tableRow(t);
                return;
            }
            // A line without "|" ends the table and is then handled as ordinary text.
            popTo(depth_ - 1);
        } else if (std::strchr(t, '|') && startsTable() && !full()) {
            MarkdownNode* table = appendMarkdownNode(innermost().node, kMdTable);
            if (table && push(table, innermost().column)) {
                appendMarkdownNode(table, kMdTableHeader);
                for (int32_t& a : alignment_) a = kMdCell;
                // tableRow counts up before use, so the header is row 0, the delimiter line row 1
                // and the body starts at row 2.
                row_ = -1;
                columns_ = 0;
                tableRow(t);
                return;
            }
        }
        // An open paragraph takes precedence: an indented line after it is text, not code. In a
        // container at column 0, a line indented by 6 opens a block at column 4 and keeps 2
        // spaces.
        if (!leaf_ && indent >= innermost().column + 4 && !full()) {
            const int column = innermost().column + 4;
            if (push(appendMarkdownNode(innermost().node, kMdCodeBlock), column)) {
                // The line from the block's column: the remainder starts at `indent`.
                addCodeLine(std::string(size_t(indent - column), ' ') + t);
                return;
            }
        }
        if (!leaf_ || leaf_->type != type) {
            if (innermostType() == kMdCodeBlock) popTo(depth_ - 1);
            leaf_ = appendMarkdownNode(innermost().node, type);
            if (!leaf_) return;
        }
        // Lazy continuation lines join the text.
        std::string text = t;
        const int k = innermost().column;
        char next[kLineBufferSize];
        // Following lines are gathered before parsing, so that inline markup can span them.
        while (continuesParagraph(current, reader_.peekLine(), k)) {
            if (!reader_.readLine(next, sizeof next)) break;
            const char* added = next;
            if (quoteLine) {
                const char* p = added + skipBlanks(added);
                if (*p == '>') added = p + 1;
            }
            // Beyond the line buffer's size, accepted lines are consumed without being kept.
            if (text.size() < kLineBufferSize - 1)
                text.append(added, std::min(std::strlen(added), kLineBufferSize - 1 - text.size()));
        }
        MarkdownNode* leaf = leaf_;
        parseInlines(references_, leaf, text);
        if (leaf->type == kMdParagraph && !leaf->firstChild) {
            // Cleared before the empty paragraph is freed, or the next line would be added to a
            // freed node.
            leaf_ = nullptr;
            freeMarkdownTree(leaf);
        }
    }

    // The next line, after blanks, tabs and ">" (fewer than column + 4 of them), holds only
    // blanks, tabs, ":", "-" and "|" up to its line end.
    bool startsTable() {
        const char* n = reader_.peekLine();
        int skipped = 0;
        while (*n == ' ' || *n == '\t' || *n == '>') {
            ++n;
            ++skipped;
        }
        if (skipped >= innermost().column + 4) return false;
        const char* p = n;
        // The buffer may hold text beyond this line, so the scan stops at the line end. "\r" is
        // allowed because only readLine drops it.
        for (; *p && *p != '\n'; ++p)
            if (!(*p == ' ' || *p == '\t' || *p == ':' || *p == '-' || *p == '|' || *p == '\r')) return false;
        return *p == '\n';
    }

    void tableRow(const char* t) {
        ++row_;
        std::string text = t;
        // One outer "|" on each side is removed before splitting: "|a| b |" becomes "a| b" and
        // gives the cells "a" and "b".
        if (!text.empty() && text[0] == '|') text.erase(0, 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || isBlank(text.back()))) text.pop_back();
        if (!text.empty() && text.back() == '|') text.pop_back();
        std::string cells[kMaxCells];
        int count = 0;
        size_t start = 0;
        // Cells beyond kMaxCells are dropped, which also keeps the indexes into alignment_ in
        // range.
        for (size_t i = 1; i <= text.size() && count < kMaxCells; ++i) {
            if (i == text.size() || (text[i] == '|' && i > start)) {
                size_t a = start, b = i;
                while (a < b && isBlank(text[a])) ++a;
                while (b > a && isBlank(text[b - 1])) --b;
                cells[count++] = text.substr(a, b - a);
                start = i + 1;
            }
        }
        if (text.empty()) count = 1;
        MarkdownNode* table = innermost().node;
        // The delimiter line adds no nodes and only sets alignments: ":-:" is centred, "--:" is
        // right, and other forms keep the plain cell type.
        if (row_ == 1) {
            for (int i = 0; i < count; ++i) {
                std::string cell;
                for (char ch : cells[i])
                    if (!isBlank(ch)) cell += ch;
                if (!cell.empty() && cell.back() == ':')
                    alignment_[i] = cell.front() == ':' ? kMdCellCentred : kMdCellRight;
            }
            if (count > columns_) columns_ = count;
            return;
        }
        MarkdownNode* section = table->firstChild;
        if (row_ >= 2) {
            // The body is created with its first row, so a table with only a header has none.
            if (row_ == 2) appendMarkdownNode(table, kMdTableBody);
            section = table->lastChild;
            if (!section || section->type != kMdTableBody) return;
        }
        if (!section) return;
        if (count > columns_) columns_ = count;
        MarkdownNode* row = appendMarkdownNode(section, kMdTableRow);
        if (!row) return;
        // Body rows shorter than the widest row so far are filled up with empty cells. A longer
        // row raises the count for itself and later rows, not for earlier ones.
        const int total = row_ == 0 ? count : columns_;
        for (int i = 0; i < total; ++i) {
            MarkdownNode* cell = appendMarkdownNode(row, row_ == 0 ? kMdHeaderCell : alignment_[i]);
            if (cell && i < count) parseInlines(references_, cell, cells[i]);
        }
    }

    const char* cursor_;
    MarkdownReader reader_;
    MarkdownReferences references_;
    Entry stack_[kMaxDepth] = {};
    int depth_ = 1;
    MarkdownNode* leaf_ = nullptr;
    // Blank lines seen in the open code block and not yet written.
    int pendingEmpty_ = 0;
    int row_ = -1;
    int columns_ = 0;
    int32_t alignment_[kMaxCells] = {};
};

}  // namespace

MarkdownNode* parseMarkdown(const char* source) {
    MarkdownNode* document = new (std::nothrow) MarkdownNode;
    if (!document) return nullptr;
    try {
        // A null source is parsed as empty text and gives a document without children.
        BlockParser parser(document, source ? source : "");
        parser.run();
    } catch (const std::bad_alloc&) {
        // What was parsed so far stands.
    }
    return document;
}

void freeMarkdownTree(MarkdownNode* node) {
    if (!node) return;
    // A subtree is first unlinked from its siblings and parent, so the rest of the tree stays
    // intact.
    if (MarkdownNode* parent = node->parent) {
        if (node->previous)
            node->previous->next = node->next;
        else
            parent->firstChild = node->next;
        if (node->next)
            node->next->previous = node->previous;
        else
            parent->lastChild = node->previous;
        node->parent = node->previous = node->next = nullptr;
    }
    // Down the first children, up through next siblings and parents; each node is freed once its
    // subtree is.
    MarkdownNode* current = node;
    // Works without recursion, so the depth of the tree does not use up the call stack.
    while (current) {
        if (current->firstChild) {
            current = current->firstChild;
            continue;
        }
        MarkdownNode* done = current;
        if (done == node) {
            delete done;
            return;
        }
        MarkdownNode* parent = done->parent;
        // Moves the parent's first child on before the node is deleted. Once no child is left, the
        // walk returns to the parent, finds it a leaf and frees it.
        parent->firstChild = done->next;
        current = done->next ? done->next : parent;
        delete done;
    }
}
