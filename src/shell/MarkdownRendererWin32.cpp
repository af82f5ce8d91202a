// Win32: notices drawn from markdown through the text object model.
#define NOMINMAX
#include <windows.h>

#include "shell/MarkdownRendererWin32.h"

#include <string>

#include "foundation/util/DiagnosticLog.h"
#include "foundation/util/Utf8.h"
#include "shell/Markdown.h"

using namespace kvlc::tom;

namespace {

// Turns a failed HRESULT into the exception that renderMarkdown catches. Success codes other than
// S_OK pass too, so a call that hands out an object still needs Ref::required.
void Check(HRESULT result) {
    if (FAILED(result)) throw MarkdownRenderFailure{result};
}

// One reference to a model object, released at scope end.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* object) : object_(object) {}
    // The source is left null, so the one reference moves along and is released once. Copying is
    // deleted because no AddRef is made here.
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (object_) object_->Release();
    }
    // Gives a COM call the place to write its object. Whatever was held would be overwritten
    // without a Release, so this is for an empty Ref.
    T** out() { return &object_; }
    T* operator->() const { return object_; }
    T* get() const { return object_; }
    // The object a successful call gave; a call that succeeds without one is a failure too.
    Ref&& required() && {
        if (!object_) throw MarkdownRenderFailure{E_POINTER};
        // Returns a reference to this same object, not a new one: the caller has to move it into a
        // result or use it while this Ref still lives.
        return std::move(*this);
    }

private:
    T* object_ = nullptr;
};

class Bstr {
public:
    // The length is passed on, so the text needs no terminator. An empty text still gives a
    // non-null string, which is why null can only mean that memory ran out.
    explicit Bstr(const std::u16string& text)
        : text_(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), UINT(text.size()))) {
        if (!text_) throw MarkdownRenderFailure{E_OUTOFMEMORY};
    }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(text_); }
    // Lends the string without giving it up. A temporary Bstr in a call's arguments lives until
    // that call has returned.
    operator BSTR() const { return text_; }

private:
    BSTR text_;
};

const char16_t kZeroWidthSpace[] = u"\u200b";
const char16_t kRuleLine[] = u"\u2b98 \u23af\u23af\u23af \u2b9a\n";
// Points added to the document's default size, indexed by heading level from 0: with a default of
// 10, a first-level heading gets 18 and a sixth-level one 11.
const float kHeadingSteps[] = {8, 6, 4, 3, 2, 1};
const float kQuoteIndent = 8, kCodeIndent = 2, kListIndent = 8;
const float kTwipsPerPoint = 20;

// Relies on the six heading kinds being consecutive. The same range keeps `kind - kMdHeading1`
// within kHeadingSteps.
bool IsHeading(int32_t kind) { return kind >= kMdHeading1 && kind < kMdHeading1 + 6; }

// The search starts at the parent, so a list item counts as inside one only when its list is
// itself nested in another item.
bool InsideListItem(const MarkdownNode* node) {
    for (const MarkdownNode* up = node->parent; up; up = up->parent)
        if (up->type == kMdListItem) return true;
    return false;
}

// Selects [first, limit) in the control, for the formatting messages that act on the selection.
void Select(HWND richEdit, LONG first, LONG limit) {
    CHARRANGE chars = {first, limit};
    SendMessageW(richEdit, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&chars));
}

// The control's character format `format` over [first, limit).
void SetCharFormat(NoticeRenderer* renderer, LONG first, LONG limit, CHARFORMAT2W& format) {
    // The size tells the control which version of the structure it gets; callers fill in only the
    // mask and the values it names.
    format.cbSize = sizeof format;
    Select(renderer->richEdit, first, limit);
    if (!SendMessageW(renderer->richEdit, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format)))
        throw MarkdownRenderFailure{E_FAIL};
}

Ref<ITextRange> RangeOf(NoticeRenderer* renderer, LONG first, LONG limit) {
    Ref<ITextRange> range;
    Check(renderer->document->Range(first, limit, range.out()));
    return std::move(range).required();
}

// Takes over the reference that rangeAtEnd returns. The range is asked for anew each time, since
// every insertion moves the end.
Ref<ITextRange> EndRange(NoticeRenderer* renderer) {
    return std::move(Ref<ITextRange>(rangeAtEnd(renderer))).required();
}

LONG EndPosition(NoticeRenderer* renderer) {
    LONG position = 0;
    Check(EndRange(renderer)->GetStart(&position));
    return position;
}

// Wine's control inserts a range's text at its selection, replacing what is selected, in a format
// of its choosing: there the selection is kept empty at the insertion, and the text made plain.
void Insert(NoticeRenderer* renderer, const std::u16string& text) {
    Ref<ITextRange> end = EndRange(renderer);
    if (!renderer->plainInserts) {
        Check(end->SetText(Bstr(text)));
        return;
    }
    LONG at = 0;
    // The insertion point is read before SetText, because afterwards it is needed as the start of
    // the text to be made plain.
    Check(end->GetStart(&at));
    Select(renderer->richEdit, at, at);
    Check(end->SetText(Bstr(text)));
    CHARFORMAT2W plain = {};
    plain.cbSize = sizeof plain;
    SendMessageW(renderer->richEdit, EM_GETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&plain));
    // EM_GETCHARFORMAT writes its own mask, so the mask is set after it, to the attributes that
    // are to be put back to the default.
    plain.dwMask = CFM_BOLD | CFM_ITALIC | CFM_STRIKEOUT | CFM_UNDERLINE | CFM_SHADOW | CFM_LINK | CFM_SIZE | CFM_FACE;
    // The new end is asked of the control, not computed from the string's length, so the formatted
    // range matches what the control stored.
    const LONG after = EndPosition(renderer);
    SetCharFormat(renderer, at, after, plain);
    Select(renderer->richEdit, after, after);
}

Ref<ITextFont> FontOf(const Ref<ITextRange>& range) {
    Ref<ITextFont> font;
    Check(range->GetFont(font.out()));
    return std::move(font).required();
}

Ref<ITextPara> ParaOf(const Ref<ITextRange>& range) {
    Ref<ITextPara> para;
    Check(range->GetPara(para.out()));
    return std::move(para).required();
}

// The paragraph format over a range. Where the control's model leaves a paragraph call
// unimplemented (Wine's rich edit), the control's paragraph messages do the same on the range.
class Paragraph {
public:
    Paragraph(NoticeRenderer* renderer, const Ref<ITextRange>& range) : renderer_(renderer), para_(ParaOf(range)) {
        // The positions are taken once, for the messages, which work on a selection. A Paragraph
        // is therefore used up before more text is inserted.
        Check(range->GetStart(&first_));
        Check(range->GetEnd(&limit_));
    }
    LONG listType() {
        LONG type = kListNone;
        if (!byMessages(para_->GetListType(&type))) return type;
        const PARAFORMAT2 format = get();
        // Rebuilds the model's list type from the two message fields: the numbering in the low 16
        // bits, the style's bits 8 to 11 moved to bits 16 to 19. A numbering of 2 with style 0x200
        // gives 0x20002, and setListType splits it the same way back.
        return format.wNumbering | LONG((format.wNumberingStyle >> 8) & 0xf) << 16;
    }
    void setListType(LONG type) {
        if (!byMessages(para_->SetListType(type))) return;
        PARAFORMAT2 format = blank(PFM_NUMBERING | PFM_NUMBERINGSTYLE);
        format.wNumbering = WORD(type & 0xffff);
        format.wNumberingStyle = WORD(((type >> 16) & 0xf) << 8);
        set(format);
    }
    // The paragraph messages have no list levels: there the level is left as it is.
    void setListLevel(LONG level) { byMessages(para_->SetListLevelIndex(level)); }
    void setListStart(LONG start) {
        if (!byMessages(para_->SetListStart(start))) return;
        PARAFORMAT2 format = blank(PFM_NUMBERINGSTART);
        format.wNumberingStart = WORD(start);
        set(format);
    }
    float leftIndent() {
        float left = 0;
        if (!byMessages(para_->GetLeftIndent(&left))) return left;
        const PARAFORMAT2 format = get();
        // The messages measure the first line from the margin and the following lines from the
        // first, in twips. The sum is the left indent: 320 and -160 give 160 twips, or 8 points.
        return float(format.dxStartIndent + format.dxOffset) / kTwipsPerPoint;
    }
    // `first` is the first line's indent from `left`, as the model takes it.
    void setIndents(float first, float left, float right) {
        if (!byMessages(para_->SetIndents(first, left, right))) return;
        PARAFORMAT2 format = blank(PFM_STARTINDENT | PFM_OFFSET | PFM_RIGHTINDENT);
        // The model counts the first line from the left indent, the messages count the other lines
        // from the first, so the sign turns round. With `first` 8 and `left` 8 the start is 320
        // twips and the offset -160.
        format.dxStartIndent = LONG((left + first) * kTwipsPerPoint);
        format.dxOffset = LONG(-first * kTwipsPerPoint);
        format.dxRightIndent = LONG(right * kTwipsPerPoint);
        set(format);
    }
    void setAlignment(LONG alignment) {
        if (!byMessages(para_->SetAlignment(alignment))) return;
        PARAFORMAT2 format = blank(PFM_ALIGNMENT);
        // By messages only centred and left are told apart; every other alignment becomes left.
        format.wAlignment = alignment == kAlignCenter ? PFA_CENTER : PFA_LEFT;
        set(format);
    }

private:
    // False means that the model has done the work. True asks the caller to do it by messages,
    // which happens only for E_NOTIMPL with a control at hand; every other failure throws,
    // E_NOTIMPL without a control included.
    bool byMessages(HRESULT result) {
        if (result == E_NOTIMPL && renderer_->richEdit) return true;
        Check(result);
        return false;
    }
    static PARAFORMAT2 blank(DWORD mask) {
        PARAFORMAT2 format = {};
        format.cbSize = sizeof format;
        // The mask names the fields the control is to take; the rest of the paragraph format stays
        // as it was.
        format.dwMask = mask;
        return format;
    }
    PARAFORMAT2 get() {
        PARAFORMAT2 format = blank(0);
        // Reading by message moves the control's selection as well. renderMarkdown puts it back to
        // the start when the drawing is done.
        Select(renderer_->richEdit, first_, limit_);
        SendMessageW(renderer_->richEdit, EM_GETPARAFORMAT, 0, reinterpret_cast<LPARAM>(&format));
        return format;
    }
    void set(PARAFORMAT2& format) {
        Select(renderer_->richEdit, first_, limit_);
        if (!SendMessageW(renderer_->richEdit, EM_SETPARAFORMAT, 0, reinterpret_cast<LPARAM>(&format)))
            throw MarkdownRenderFailure{E_FAIL};
    }
    NoticeRenderer* renderer_;
    Ref<ITextPara> para_;
    LONG first_ = 0, limit_ = 0;
};

// First-line and left indent both `by` points past the paragraph's current left indent.
void IndentFurther(Paragraph&& para, float by) {
    // The present indent is read first so that indents add up: a range already at 8 points goes to
    // a left indent of 16 when `by` is 8.
    const float left = para.leftIndent();
    para.setIndents(left + by, left + by, 0);
}

// The place of the list item around a list among its own list's items, from 1.
LONG ItemNumber(const MarkdownNode* list) {
    const MarkdownNode* item = list->parent;
    // A list that is not inside an item has no number to go back to and yields 1. For a list in
    // the third item of its parent list the loop passes two siblings and yields 3.
    if (!item || item->type != kMdListItem) return 1;
    LONG number = 1;
    for (const MarkdownNode* before = item->previous; before && before->type == kMdListItem; before = before->previous)
        ++number;
    return number;
}

// Whether the inline node after `node` continues its run: the same kind (and for links the same
// destination, so that two links side by side keep their own addresses).
bool ContinuesRun(const MarkdownNode* node, const MarkdownNode* next) {
    if (!next || next->type != node->type) return false;
    // The addresses are compared as optionals, so two neighbouring links without any address also
    // form one run.
    return node->type != kMdLink || next->text2 == node->text2;
}

// `run` is the last node of its run, while the range reaches back to runStart and so covers the
// text of all its nodes. Plain text needs no format and leaves at once.
void FormatRun(NoticeRenderer* renderer, const MarkdownNode* run, LONG end) {
    if (run->type == kMdText) return;
    Ref<ITextRange> range = RangeOf(renderer, renderer->runStart, end);
    switch (run->type) {
        case kMdEmphasis: Check(FontOf(range)->SetItalic(kTrue)); break;
        case kMdStrong: Check(FontOf(range)->SetBold(kTrue)); break;
        case kMdStrikethrough: Check(FontOf(range)->SetStrikeThrough(kTrue)); break;
        case kMdCode: Check(FontOf(range)->SetName(Bstr(u"Consolas"))); break;
        case kMdLink: {
            // A link without an address stays ordinary text.
            if (!run->text2 || run->text2->empty()) break;
            Ref<ITextRange2> link;
            const HRESULT asked = range->QueryInterface(kIidTextRange2, reinterpret_cast<void**>(link.out()));
            if (SUCCEEDED(asked) && link.get()) {
                // The model expects the address enclosed in double quotes; markdownLinkAddress
                // takes them off again.
                Check(link->SetURL(Bstr(u"\"" + Utf8ToWide(*run->text2) + u"\"")));
                break;
            }
            // Without a control there is no second way to mark a link. The query may also have
            // succeeded without an object, and then E_POINTER is reported, as a success code would
            // make no sense in a failure.
            if (!renderer->richEdit) throw MarkdownRenderFailure{FAILED(asked) ? asked : E_POINTER};
            // The control marks the text as a link; the address stays with the renderer.
            CHARFORMAT2W format = {};
            format.dwMask = CFM_LINK;
            format.dwEffects = CFE_LINK;
            SetCharFormat(renderer, renderer->runStart, end, format);
            // The positions stay valid for the rest of the drawing because text is only ever added
            // at the end, behind them.
            renderer->links.push_back(MarkdownLink{renderer->runStart, end, *run->text2});
            break;
        }
        default: break;
    }
}

// The font size over [first, limit). Wine's model takes a size in twips where it gives one in points:
// when the size does not read back, the control's character format sets it.
void SetSize(NoticeRenderer* renderer, LONG first, LONG limit, float points) {
    Ref<ITextFont> font = FontOf(RangeOf(renderer, first, limit));
    Check(font->SetSize(points));
    float taken = 0;
    Check(font->GetSize(&taken));
    if (taken == points || !renderer->richEdit) return;
    CHARFORMAT2W format = {};
    format.dwMask = CFM_SIZE;
    format.yHeight = LONG(points * kTwipsPerPoint);
    SetCharFormat(renderer, first, limit, format);
}

// First-line and left indent of a list item's text in [first, limit); nothing when it is empty.
void IndentItem(NoticeRenderer* renderer, LONG first, LONG limit, float indent) {
    if (first < limit) Paragraph(renderer, RangeOf(renderer, first, limit)).setIndents(indent, indent, 0);
}

}  // namespace

ITextRange* rangeAtEnd(NoticeRenderer* renderer) {
    Ref<ITextRange> start = RangeOf(renderer, 0, 0);
    LONG length = 0;
    Check(start->GetStoryLength(&length));
    // The story's length counts its final paragraph mark: five characters of text give a length of
    // 6 and an end of 5. The test keeps a length of 0 from giving -1.
    const LONG end = length > 0 ? length - 1 : 0;
    ITextRange* range = nullptr;
    Check(renderer->document->Range(end, end, &range));
    return range;
}

void renderMarkdownInlines(NoticeRenderer* renderer, const MarkdownNode* run) {
    // The space goes in before runStart is read. Before a new run it thus stays outside the run's
    // format; within a continuing run it lies between two of its nodes and is formatted with them.
    if (run->spaceBefore) Insert(renderer, u" ");
    if (!run->previous || !ContinuesRun(run->previous, run)) renderer->runStart = EndPosition(renderer);
    switch (run->type) {
        case kMdHardBreak:
            // In headings and list items a hard break adds no line end, so they stay one
            // paragraph.
            if (!(run->parent && IsHeading(run->parent->type)) && !InsideListItem(run)) Insert(renderer, u"\n");
            return;
        case kMdText:
        case kMdEmphasis:
        case kMdStrong:
        case kMdStrikethrough:
        case kMdLink:
        case kMdCode: break;
        default: return;  // images, front matter and task boxes show nothing
    }
    if (run->text) Insert(renderer, Utf8ToWide(*run->text));
    // Only the last node of a run goes on to format it. Of three strong nodes in a row the first
    // sets runStart, the first two return here, and the third makes the whole stretch bold.
    if (ContinuesRun(run, run->next)) return;
    // The zero-width space keeps the run's format from the text inserted after it.
    const LONG end = EndPosition(renderer);
    Insert(renderer, kZeroWidthSpace);
    FormatRun(renderer, run, end);
}

// Children are drawn by recursion and append their text at the document's end; only then does the
// node format what lies between its own start and end. Inner formats are therefore in place before
// the outer ones are laid over them.
void renderMarkdownBlocks(NoticeRenderer* renderer, const MarkdownNode* node) {
    const int32_t kind = node->type;
    const LONG start = EndPosition(renderer);
    LONG listType = kListNone;
    if (kind == kMdOrderedList) {
        Paragraph para(renderer, EndRange(renderer));
        // The type in force around the list is kept and put back once the list's children are
        // drawn, so an outer list carries on in its own style.
        listType = para.listType();
        para.setListType(kListNumberAsArabic | kListPeriod);
        para.setListLevel(renderer->listDepth);
        para.setListStart(1);
        ++renderer->listDepth;
    } else if (kind == kMdBulletList) {
        ++renderer->listDepth;
        Paragraph para(renderer, EndRange(renderer));
        listType = para.listType();
        para.setListType(kListBullet);
        para.setListLevel(renderer->listDepth);
    } else if (kind == kMdThematicBreak) {
        Insert(renderer, kRuleLine);
        // `start` was taken before the insertion, so the empty range there lies in the rule's own
        // line. The rule brings its line end with it and needs no closing text, hence the early
        // return.
        Paragraph(renderer, RangeOf(renderer, start, start)).setAlignment(kAlignCenter);
        return;
    }

    // A list item indents its own text; a list inside it indents its items itself.
    const float itemIndent = float(renderer->listDepth - 1) * kListIndent;
    LONG itemStart = start;
    for (const MarkdownNode* child = node->firstChild; child; child = child->next) {
        const bool nestedList = child->type == kMdOrderedList || child->type == kMdBulletList;
        if (kind == kMdListItem && nestedList) {
            // The item's text up to the nested list is indented now, while its end is known. After
            // the nested list itemStart moves behind it, so the item's indent does not overwrite
            // the deeper one.
            IndentItem(renderer, itemStart, EndPosition(renderer), itemIndent);
        }
        // Block kinds are numbered below kMdText and inline kinds from it upwards; this choice
        // depends on that order.
        if (child->type >= kMdText)
            renderMarkdownInlines(renderer, child);
        else
            renderMarkdownBlocks(renderer, child);
        if (kind == kMdListItem && nestedList) itemStart = EndPosition(renderer);
    }
    // Taken before the closing line ends are added, so the formatting further down does not reach
    // them.
    const LONG end = EndPosition(renderer);

    const bool inItem = InsideListItem(node);
    if (kind == kMdOrderedList || kind == kMdBulletList) {
        Paragraph(renderer, EndRange(renderer)).setListType(listType);
        // Only an outermost list is followed by an extra line end; a nested one lets its parent
        // item go on directly.
        if (!inItem) Insert(renderer, u"\n");
    } else if (IsHeading(kind)) {
        Insert(renderer, u"\n\n");
    } else if (kind == kMdParagraph) {
        Insert(renderer, inItem ? u"\n" : u"\n\n");
    } else if (kind == kMdCodeBlock) {
        Insert(renderer, u"\n");
    }

    switch (kind) {
        case kMdBlockQuote:
            // An empty quote has nothing to format. The test also keeps `end - 1`, which leaves
            // out the quote's last character, from falling before `start`.
            if (start < end) {
                Ref<ITextRange> range = RangeOf(renderer, start, end - 1);
                IndentFurther(Paragraph(renderer, range), kQuoteIndent);
                Check(FontOf(range)->SetShadow(kTrue));
            }
            break;
        case kMdOrderedList:
        case kMdBulletList: {
            --renderer->listDepth;
            Paragraph para(renderer, EndRange(renderer));
            para.setListLevel(renderer->listDepth);
            // After a nested list the numbering at the end of the text is set to the surrounding
            // item's place: 3 when the nested list stood in the third item.
            para.setListStart(ItemNumber(node));
            break;
        }
        // Indents what follows the last nested list, or the whole item when it holds none;
        // IndentItem skips an empty rest.
        case kMdListItem: IndentItem(renderer, itemStart, end, itemIndent); break;
        case kMdCodeBlock: {
            Ref<ITextRange> range = RangeOf(renderer, start, end);
            IndentFurther(Paragraph(renderer, range), kCodeIndent);
            Check(FontOf(range)->SetName(Bstr(u"Consolas")));
            break;
        }
        default:
            if (IsHeading(kind))
                SetSize(renderer, start, end, renderer->defaultSize + kHeadingSteps[kind - kMdHeading1]);
            break;
    }
}

bool renderMarkdown(NoticeRenderer* renderer, const MarkdownNode* tree) {
    if (!renderer || !renderer->document || !tree) return false;
    try {
        Check(RangeOf(renderer, 0, kForward)->SetText(Bstr(u"")));
        renderer->runStart = 0;
        renderer->listDepth = 0;
        // Read while the document is empty, so that no heading of an earlier notice can count as
        // the default size.
        Check(FontOf(EndRange(renderer))->GetSize(&renderer->defaultSize));
    } catch (const MarkdownRenderFailure&) {
        return false;
    }
    renderer->links.clear();
    const HRESULT collection = renderer->document->BeginEditCollection();
    // A control without edit collections is drawn into all the same. Any other failure ends here,
    // with the old text already removed.
    if (FAILED(collection) && collection != E_NOTIMPL) return false;
    bool drawn = true;
    try {
        renderMarkdownBlocks(renderer, tree);
    } catch (...) {
        drawn = false;
    }
    if (renderer->richEdit) Select(renderer->richEdit, 0, 0);
    // A failure code can only be E_NOTIMPL at this point: no collection was opened, and none may
    // be ended.
    if (FAILED(collection)) return drawn;
    // The call comes first in the condition so that the collection is ended even when the drawing
    // failed.
    return SUCCEEDED(renderer->document->EndEditCollection()) && drawn;
}

std::string markdownLinkAddress(NoticeRenderer* renderer, const CHARRANGE& chars) {
    if (!renderer || !renderer->document) return std::string();
    // Addresses kept by the renderer are looked up first; only the start of `chars` has to lie
    // within the link. The model is asked when none matches.
    for (const MarkdownLink& link : renderer->links)
        if (chars.cpMin >= link.first && chars.cpMin < link.limit) return link.address;
    try {
        Ref<ITextRange> range = RangeOf(renderer, chars.cpMin, chars.cpMax);
        Ref<ITextRange2> link;
        Check(range->QueryInterface(kIidTextRange2, reinterpret_cast<void**>(link.out())));
        BSTR url = nullptr;
        Check(std::move(link).required()->GetURL(&url));
        std::string address = url ? WideToUtf8(reinterpret_cast<const char16_t*>(url), SysStringLen(url)) : "";
        SysFreeString(url);
        if (!address.empty() && address.front() == '"') address.erase(0, 1);
        // Each quote is tested on its own, after a fresh check for emptiness, since removing the
        // first may have left nothing.
        if (!address.empty() && address.back() == '"') address.pop_back();
        return address;
    } catch (const MarkdownRenderFailure&) {
        return std::string();
    }
}

void openMarkdownLink(NoticeRenderer* renderer, const ENLINK* link) {
    // The control reports other mouse messages over a link as well; acting on the release alone
    // opens the address once per click.
    if (!link || link->msg != WM_LBUTTONUP) return;
    const std::string address = markdownLinkAddress(renderer, link->chrg);
    if (!address.empty()) OpenWebAddress(address.c_str());
}
