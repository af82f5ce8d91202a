/*
 * Splits a block's text into inline nodes appended under one target node, roughly one node per
 * word, with blanks kept only as a flag on the node that follows. A single left-to-right scan
 * collects the open word and ends it whenever a blank or a construct begins, so the nodes keep
 * source order. Brackets go through one link reader, whose result is a finished link, a definition
 * or a label. Labels are settled in a table shared between calls: a node whose label has no URL
 * yet waits there until a definition fills it in. Once the whole text is parsed, resolveUndefined
 * must run while the waiting nodes still exist.
 */
#include "shell/MarkdownInlines.h"

#include <cctype>
#include <new>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
// The cast matters: ispunct is undefined for negative values, which bytes above 127 give where
// char is signed.
bool isPunct(char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0; }

// Ignores case only; blanks inside a label count, so labels of different length never match.
bool sameLabel(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A quoted part starting at `i` (a " or '): its text with backslashes before characters removed,
// and `i` moved past the closing quote. Without a closing quote the rest of the text is the part.
std::string readQuoted(const std::string& s, size_t& i) {
    const char quote = s[i++];
    std::string out;
    while (i < s.size() && s[i] != quote) {
        // The character after the backslash is copied without being tested, so "a\"b" yields a"b.
        // A backslash that ends the text is kept.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out += s[i++];
    }
    if (i < s.size()) ++i;
    return out;
}

void skipBlanks(const std::string& s, size_t& i) {
    while (i < s.size() && isBlank(s[i])) ++i;
}

// The filled fields tell the form: an inline link sets url, a reference sets label, a definition
// sets both, and a text without "]" sets neither.
struct LinkParts {
    size_t next = 0;          // position after the construct
    bool closed = false;      // a "]" ended the link text
    bool definition = false;  // "[label]: URL"
    std::string text;
    std::optional<std::string> url, title, label;
};

// A quotation mark that opens a quoted part; an apostrophe inside a word ("it's") is none.
bool opensQuote(const std::string& s, size_t i) {
    if (s[i] == '"') return true;
    return s[i] == '\'' && !(i > 0 && std::isalnum(static_cast<unsigned char>(s[i - 1])));
}

// The construct starting at the "[" at `open`.
LinkParts parseLink(const std::string& s, size_t open) {
    // Finds the "]" first, then chooses the form by the character directly after it: "(" inline
    // URL, "[" reference, ":" definition, anything else a label on its own.
    LinkParts link;
    size_t j = open + 1;
    while (j < s.size() && s[j] != ']') {
        // A quoted part is jumped over whole, so a "]" inside it does not end the link text. A
        // mark without a partner is an ordinary character.
        if (opensQuote(s, j) && s.find(s[j], j + 1) != std::string::npos)
            j = s.find(s[j], j + 1) + 1;
        else
            ++j;
    }
    // Without a "]" the rest of the text is consumed, and url and label stay unset.
    if (j >= s.size()) {
        link.text = s.substr(open + 1);
        link.next = s.size();
        return link;
    }
    link.closed = true;
    link.text = s.substr(open + 1, j - open - 1);
    size_t k = j + 2;
    const char after = j + 1 < s.size() ? s[j + 1] : '\0';
    if (after == '(') {
        std::string url;
        while (k < s.size() && s[k] != ')' && !isBlank(s[k])) {
            // An escaped ")" belongs to the URL: (a\)b) gives a)b.
            if (s[k] == '\\' && k + 1 < s.size() && s[k + 1] == ')') ++k;
            url += s[k++];
        }
        // Set even when empty, so [a]() counts as having a URL and is not looked up as a
        // reference.
        link.url = url;
        skipBlanks(s, k);
        if (k < s.size() && (s[k] == '"' || s[k] == '\'')) link.title = readQuoted(s, k);
        // The search starts after the title, so a ")" inside the quotes does not close the link.
        // Without one, the rest of the text is consumed.
        const size_t close = s.find(')', k);
        link.next = close == std::string::npos ? s.size() : close + 1;
    } else if (after == '[') {
        std::string label;
        while (k < s.size() && s[k] != ']' && !isBlank(s[k])) {
            if (s[k] == '\\' && k + 1 < s.size() && s[k + 1] == ']') ++k;
            label += s[k++];
        }
        while (k < s.size() && s[k] != ']') {
            if (s[k] == '"' || s[k] == '\'')
                link.title = readQuoted(s, k);
            else
                ++k;
        }
        // [text][] uses its own text as the label.
        link.label = label.empty() ? link.text : label;
        link.next = k < s.size() ? k + 1 : s.size();
    } else if (after == ':') {
        link.definition = true;
        k = j + 2;
        skipBlanks(s, k);
        std::string url;
        while (k < s.size() && !isBlank(s[k])) {
            if (s[k] == '\\' && k + 1 < s.size()) ++k;
            url += s[k++];
        }
        link.url = url;
        // A second index tries the blanks after the URL. They are consumed only if a title
        // follows, possibly on the next line; otherwise the caller still sees them as a word
        // break.
        size_t t = k;
        skipBlanks(s, t);
        if (t < s.size() && (s[t] == '"' || s[t] == '\'')) {
            link.title = readQuoted(s, t);
            k = t;
        }
        link.label = link.text;
        link.next = k;
    } else {
        link.label = link.text;
        link.next = j + 1;
    }
    return link;
}

}  // namespace

// A null parent gives a detached root. On failed allocation the tree is unchanged and the result
// is null.
MarkdownNode* appendMarkdownNode(MarkdownNode* parent, int32_t type) {
    MarkdownNode* node = new (std::nothrow) MarkdownNode;
    if (!node) return nullptr;
    node->type = type;
    node->parent = parent;
    if (parent) {
        // The old last child must be read and linked before lastChild moves to the new node.
        node->previous = parent->lastChild;
        if (parent->lastChild)
            parent->lastChild->next = node;
        else
            parent->firstChild = node;
        parent->lastChild = node;
    }
    return node;
}

MarkdownReferences::Entry* MarkdownReferences::find(const std::string& label) {
    for (Entry& e : entries_)
        if (sameLabel(e.label, label)) return &e;
    return nullptr;
}

// The first definition of a label wins and later ones are ignored. An entry without a URL was made
// by useReference for an earlier use; it is filled here, and its waiting nodes are patched at
// once.
void MarkdownReferences::define(const std::string& label, const std::string& url,
                                const std::optional<std::string>& title) {
    Entry* e = find(label);
    if (!e) {
        entries_.push_back(Entry{label, url, title, {}});
        return;
    }
    if (e->url) return;
    e->url = url;
    e->title = title;
    for (MarkdownNode* node : e->waiting) {
        node->text2 = url;
        node->text3 = title;
    }
    // Emptied so that resolveUndefined does not turn these resolved nodes back into text.
    e->waiting.clear();
}

void MarkdownReferences::useReference(MarkdownNode* node, const std::string& label,
                                      const std::optional<std::string>& url, const std::optional<std::string>& title) {
    if (url) {
        // Goes through define, so an earlier definition of the label beats the URL passed in.
        define(label, *url, title);
    }
    Entry* e = find(label);
    if (!e) {
        entries_.push_back(Entry{label, std::nullopt, std::nullopt, {}});
        e = &entries_.back();
    }
    if (e->url) {
        node->text2 = e->url;
        node->text3 = e->title;
    } else {
        // Holds a bare pointer: the node must not be freed before define or resolveUndefined has
        // dealt with it.
        e->waiting.push_back(node);
    }
}

// Nodes still waiting become plain text, the label in brackets. Run it only after the last
// parseInlines call of a text, since a definition arriving later would find no waiting nodes.
void MarkdownReferences::resolveUndefined() {
    for (Entry& e : entries_) {
        for (MarkdownNode* node : e.waiting) {
            std::string text = "[" + e.label + "]";
            // The limit counts the brackets, so a longer label loses its closing one.
            if (text.size() > 8191) text.resize(8191);
            node->type = kMdText;
            node->text = std::move(text);
            node->text2.reset();
            node->text3.reset();
        }
        e.waiting.clear();
    }
    entries_.clear();
}

namespace {

// One call of parseInlines.
class InlineParser {
public:
    // If the target already has children, the first new node is marked as preceded by a space,
    // which separates it from the earlier text.
    InlineParser(MarkdownReferences& references, MarkdownNode* target, std::string text)
        : refs_(references), target_(target), s_(std::move(text)), pendingSpace_(target->firstChild != nullptr) {}

    void run() {
        size_t i = 0;
        while (i < s_.size()) {
            const char c = s_[i];
            // Tested before all else, so no other markup is recognised inside a code span.
            if (style_ == kMdCode) {
                i = inCode(i);
                continue;
            }
            if (isBlank(c)) {
                endWord(i);
                // Two blanks before a line end that is not the text's last: a hard break.
                if (c == ' ' && i + 3 < s_.size() && s_[i + 1] == ' ' && s_[i + 2] == '\n') {
                    addNode(kMdHardBreak);
                    i += 3;
                    continue;
                }
                pendingSpace_ = true;
                ++i;
                continue;
            }
            // Must precede the "[" test, or the "!" would become a word and the image a link.
            if (c == '!' && i + 1 < s_.size() && s_[i + 1] == '[') {
                endWord(i);
                i = image(i);
                continue;
            }
            if (c == '<' && s_.find('>', i + 1) != std::string::npos) {
                endWord(i);
                const size_t close = s_.find('>', i + 1);
                const std::string inner = s_.substr(i + 1, close - i - 1);
                if (MarkdownNode* node = addNode(kMdLink)) {
                    node->text = inner;
                    node->text2 = inner;
                }
                i = close + 1;
                continue;
            }
            if (c == '[') {
                endWord(i);
                i = bracket(i);
                continue;
            }
            // A marker counts at the start of a word, after punctuation, or while a style is open.
            // The underscore in snake_case meets none of these and stays in the word.
            if ((c == '*' || c == '_') && (word_ == npos || (i > 0 && isPunct(s_[i - 1])) || style_ != kMdText)) {
                i = emphasis(i);
                continue;
            }
            if (c == '~' && i + 1 < s_.size() && s_[i + 1] == '~') {
                // The word before the marker has to end first, because endWord uses the current
                // style_.
                endWord(i);
                if (style_ != kMdText || (i + 2 < s_.size() && isBlank(s_[i + 2]))) {
                    style_ = kMdText;
                } else {
                    style_ = kMdStrikethrough;
                    word_ = i + 2;
                }
                i += 2;
                continue;
            }
            if (c == '`') {
                // The run opens code only if the same run occurs again later; otherwise its
                // backticks are part of the word.
                const std::string delimiter = backtickRun(i);
                if (s_.find(delimiter, i + delimiter.size()) != std::string::npos) {
                    endWord(i);
                    style_ = kMdCode;
                    codeDelimiter_ = delimiter;
                    i += delimiter.size();
                    while (i < s_.size() && isBlank(s_[i])) ++i;
                    word_ = i;
                    codeAfterSpace_ = pendingSpace_;
                    continue;
                }
                startWord(i);
                i += delimiter.size();
                continue;
            }
            // Unlike the two-blank form, this one also makes a break at the very end of the text.
            if (c == '\\' && i + 1 < s_.size() && s_[i + 1] == '\n') {
                endWord(i);
                addNode(kMdHardBreak);
                i += 2;
                continue;
            }
            if (c == '\\' && i + 1 < s_.size() && isPunct(s_[i + 1])) {
                // Erasing moves the escaped character to i, and the step past it keeps it from
                // being read as markup. word_ stays valid because it never lies beyond i.
                s_.erase(i, 1);
                startWord(i);
                ++i;
                continue;
            }
            startWord(i);
            ++i;
        }
        // The last word has no blank after it to end it.
        endWord(s_.size());
    }

private:
    static constexpr size_t npos = std::string::npos;

    MarkdownNode* addNode(int32_t type) {
        MarkdownNode* node = appendMarkdownNode(target_, type);
        if (node) node->spaceBefore = pendingSpace_ ? 1 : 0;
        // Cleared here so that only the first node after a blank carries the flag.
        pendingSpace_ = false;
        return node;
    }

    void startWord(size_t i) {
        if (word_ == npos) word_ = i;
    }

    // The word collected up to `end` becomes a node of the current style.
    void endWord(size_t end) {
        // Drops empty words, such as when a style has just opened and nothing was collected.
        if (word_ != npos && end > word_) {
            if (MarkdownNode* node = addNode(style_)) node->text = s_.substr(word_, end - word_);
        }
        word_ = npos;
    }

    std::string backtickRun(size_t i) const {
        size_t n = 0;
        while (n < 3 && i + n < s_.size() && s_[i + n] == '`') ++n;
        return std::string(n, '`');
    }

    size_t inCode(size_t i) {
        const char c = s_[i];
        // The backtick does not close the span, and both characters stay in the code text.
        if (c == '\\' && i + 1 < s_.size() && s_[i + 1] == '`') {
            startWord(i);
            return i + 2;
        }
        if (c == '`' && s_.compare(i, codeDelimiter_.size(), codeDelimiter_) == 0) {
            size_t end = i;
            // word_ has stood at the start of the span since it opened, so the code becomes one
            // node with its inner blanks; only trailing ones are trimmed.
            const size_t start = word_ == npos ? i : word_;
            while (end > start && isBlank(s_[end - 1])) --end;
            if (end > start) {
                if (MarkdownNode* node = addNode(kMdCode)) node->text = s_.substr(start, end - start);
            } else if (codeAfterSpace_) {
                if (MarkdownNode* node = addNode(kMdCode)) node->text = " ";
            }
            word_ = npos;
            style_ = kMdText;
            return i + codeDelimiter_.size();
        }
        startWord(i);
        return i + 1;
    }

    size_t emphasis(size_t i) {
        const char c = s_[i];
        const size_t length = i + 1 < s_.size() && s_[i + 1] == c ? 2 : 1;
        const std::string delimiter(length, c);
        // Only one style is held at a time, so a marker met while one is open closes it rather
        // than nesting.
        if (style_ != kMdText) {
            endWord(i);
            style_ = kMdText;
            return i + length;
        }
        const size_t after = i + length;
        const size_t later = s_.find(delimiter, after);
        // Opens only if the next equal marker is neither adjacent nor preceded by a blank, and no
        // blank follows this one. "*a b*" passes, and since style_ outlasts each word, a and b
        // become two emphasised nodes. In "2 * 3" the star stays text.
        if (later != npos && later != after && !isBlank(s_[later - 1]) && after < s_.size() && !isBlank(s_[after])) {
            endWord(i);
            style_ = length == 2 ? kMdStrong : kMdEmphasis;
            word_ = after;
            return after;
        }
        startWord(i);
        return after;
    }

    size_t image(size_t bang) {
        const LinkParts link = parseLink(s_, bang + 1);
        if (link.definition) {
            refs_.define(*link.label, *link.url, link.title);
            return link.next;
        }
        // Neither is set when the "]" is missing; the text from the "!" onwards then becomes one
        // plain node.
        if (link.url || link.label) {
            if (MarkdownNode* node = addNode(kMdImage)) {
                node->text = link.text;
                node->text2 = link.url;
                node->text3 = link.title;
                if (!link.url) refs_.useReference(node, *link.label, std::nullopt, link.title);
            }
        } else if (MarkdownNode* node = addNode(kMdText)) {
            node->text = s_.substr(bang);
        }
        return link.next;
    }

    size_t bracket(size_t open) {
        // Tested before parseLink, so [x] is a task box and never a reference.
        if (open + 2 < s_.size() && s_[open + 2] == ']' &&
            (s_[open + 1] == ' ' || s_[open + 1] == 'x' || s_[open + 1] == 'X')) {
            if (MarkdownNode* node = addNode(kMdTaskBox)) {
                if (s_[open + 1] != ' ') node->text = "x";
            }
            return open + 3;
        }
        const LinkParts link = parseLink(s_, open);
        if (link.definition) {
            refs_.define(*link.label, *link.url, link.title);
            return link.next;
        }
        const std::string& t = link.text;
        int32_t type = kMdLink;
        std::string text = t;
        // Markers count here only if they wrap the whole link text. The double star is tested
        // before the single one, or "**b**" would become emphasis around "*b*"; the size of at
        // least 4 keeps its two markers from overlapping.
        if (t.size() > 1 && t.front() == '`' && t.back() == '`') {
            type = kMdCode;
            text = t.substr(1, t.size() - 2);
        } else if (t.size() >= 4 && t.compare(0, 2, "**") == 0 && t.compare(t.size() - 2, 2, "**") == 0) {
            type = kMdStrong;
            text = t.substr(2, t.size() - 4);
        } else if (t.size() >= 2 && t.front() == '*' && t.back() == '*') {
            type = kMdEmphasis;
            text = t.substr(1, t.size() - 2);
        } else if (style_ != kMdText) {
            // A link inside styled text takes that style as its type and stays recognisable by the
            // URL in text2.
            type = style_;
        }
        if (MarkdownNode* node = addNode(type)) {
            node->text = text;
            node->text2 = link.url;
            node->text3 = link.title;
            // The node is complete before it is handed over, since it may be patched now, by a
            // later definition or by resolveUndefined.
            if (link.label) refs_.useReference(node, *link.label, std::nullopt, link.title);
        }
        return link.next;
    }

    MarkdownReferences& refs_;
    MarkdownNode* target_;
    // An own copy, because removing escapes changes it during the scan.
    std::string s_;
    bool pendingSpace_;
    int32_t style_ = kMdText;
    // Start of the open word in s_, or npos when none is open.
    size_t word_ = npos;
    std::string codeDelimiter_;
    bool codeAfterSpace_ = false;
};

}  // namespace

void parseInlines(MarkdownReferences& references, MarkdownNode* target, std::string text) {
    // Lets a caller pass on the null of a failed appendMarkdownNode; definitions in that text are
    // then not recorded either.
    if (!target) return;
    InlineParser(references, target, std::move(text)).run();
}
