// Markdown of server messages parsed into a node tree: block quotes (one level), bullet and
// ordered lists, ATX and setext headings, fenced and indented code, thematic breaks, pipe tables,
// a front-matter block, and inline words with their style, links, images, automatic links, hard
// breaks and task boxes; reference links resolved over the whole text.
// Portable; one parse runs on the calling thread and keeps no state between calls. The caller
// owns the tree (freeMarkdownTree). Allocation failures drop single nodes; only the document's
// own failure gives null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Block types.
enum : int32_t {
    kMdDocument = 0,
    kMdFrontMatter = 1,
    kMdBlockQuote = 2,
    kMdOrderedList = 3,
    kMdBulletList = 4,
    kMdListItem = 5,
    kMdTable = 6,
    kMdTableHeader = 7,
    kMdTableBody = 8,
    kMdTableRow = 9,
    kMdHeading1 = 10,  // .. 15: level 1 to 6 (9 + level)
    kMdParagraph = 16,
    kMdCodeBlock = 17,  // text3: info string
    kMdThematicBreak = 18,
    kMdHeaderCell = 19,
    kMdCell = 20,
    kMdCellCentred = 21,
    kMdCellRight = 22,
};

// Inline types. Styled words coming from a link carry its URL in text2 and its title in text3.
enum : int32_t {
    kMdText = 100,
    kMdEmphasis = 101,
    kMdStrong = 102,
    kMdStrikethrough = 103,
    kMdLink = 104,   // text: link text, text2: URL (none when it never came), text3: title
    kMdCode = 105,   // also each line of a code block, with its line end
    kMdImage = 106,  // text: alternative text
    kMdHardBreak = 107,
    kMdFrontMatterLine = 109,
    kMdTaskBox = 110,  // text "x" when checked
};

struct MarkdownNode {
    int32_t type = kMdDocument;
    uint8_t spaceBefore = 0;  // 1: blank space preceded this inline node in the source
    std::optional<std::string> text, text2, text3;
    MarkdownNode* parent = nullptr;
    MarkdownNode* firstChild = nullptr;
    MarkdownNode* lastChild = nullptr;
    MarkdownNode* previous = nullptr;
    MarkdownNode* next = nullptr;
};

// Where a parse reads its input: copies up to `size` bytes to `destination`, 0 at the end.
typedef size_t (*MarkdownSource)(void* cursor, char* destination, size_t size);

// The source over a zero-terminated text; `cursor` is a `const char**` that advances.
size_t readFromText(void* cursor, char* destination, size_t size);

// Lines from a source through an 8,192-byte buffer: carriage returns dropped, tabs expanded to the
// next multiple of 4 columns, the line end kept; a line longer than the buffer comes in pieces.
class MarkdownReader {
public:
    static constexpr size_t kBufferSize = 8192;
    MarkdownReader(MarkdownSource source, void* cursor) : source_(source), cursor_(cursor) {}
    // The next line into `out` (at most size - 1 bytes kept, zero-terminated); null at the end.
    const char* readLine(char* out, size_t size);
    // The unread input after the current line, as far as the buffer holds it (raw bytes).
    const char* peekLine() const { return buffer_ + position_; }

private:
    bool lineEndAhead() const;
    void refill();
    MarkdownSource source_;
    void* cursor_;
    char buffer_[kBufferSize] = {};
    size_t position_ = 0, end_ = 0;
    bool exhausted_ = false;
};

// The tree of a whole text; null only when the document node cannot be made.
MarkdownNode* parseMarkdown(const char* source);

// Detaches `node` from its parent and frees it with its subtree (no recursion).
void freeMarkdownTree(MarkdownNode* node);
