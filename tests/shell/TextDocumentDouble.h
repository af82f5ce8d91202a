// Win32 test support: a text document in memory behind the text object model's interfaces, as a
// rich-edit control keeps one: the story ends with a paragraph mark, text inserted at a place takes
// the character format before it and the paragraph format of the paragraph it joins, fonts and
// paragraphs act on the range that gave them. A test can make one named method fail.
#pragma once

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TextObjectModelStubs.h"

namespace tomdouble {

using namespace kvlc::tom;

// The format of one character. Story keeps one per UTF-16 unit, so a link or a bold run is a
// stretch of equal entries, not an object of its own.
struct CharFormat {
    bool bold = false, italic = false, strike = false, shadow = false;
    std::u16string name = u"Tahoma";
    float size = 10;
    std::u16string url;
};

struct ParaFormat {
    LONG listType = kListNone, level = 0, start = 0, alignment = 0;
    float first = 0, left = 0, right = 0;
};

// The state a Document shares, through StoryPtr, with the ranges, fonts and paragraphs made from
// it. text, chars and paras have equal length and are indexed by the same character position;
// replace keeps them in step, so text must not be changed on its own.
struct Story {
    std::u16string text = u"\r";
    std::vector<CharFormat> chars = std::vector<CharFormat>(1);
    std::vector<ParaFormat> paras = std::vector<ParaFormat>(1);  // per character, equal over a paragraph
    // Matched against the bare method name, and just where TOM_FAIL is used: SetBold, SetItalic,
    // SetListType, GetFont, SetText, SetURL, BeginEditCollection and Range. Naming another method
    // has no effect.
    std::string failing;                                         // the method that answers E_FAIL
    // When false, Range refuses kIidTextRange2, so a caller can be tested without the interface
    // that carries SetURL.
    bool withRange2 = true;
    int collectionsBegun = 0, collectionsEnded = 0;
    // The Document does not count itself here, so 0 is reached once the objects handed out are
    // released, even while the document lives.
    int liveObjects = 0;  // fonts, paragraphs and ranges not yet released

    LONG length() const { return LONG(text.size()); }
    bool fails(const char* method) const { return failing == method; }
    // The last position is the one before the final paragraph mark, which keeps that mark out of
    // new ranges: in "abc\r" a position of 100 becomes 3.
    LONG clamp(LONG cp) const { return std::clamp<LONG>(cp, 0, length() - 1); }
    // The first character of the paragraph holding `cp`, and the one after its paragraph mark.
    LONG paraStart(LONG cp) const {
        while (cp > 0 && text[size_t(cp - 1)] != u'\r') --cp;
        return cp;
    }
    LONG paraEnd(LONG cp) const {
        while (cp < length() && text[size_t(cp)] != u'\r') ++cp;
        // The cap matters when no mark is found and cp has reached length(). In "ab\rcd\r",
        // paraEnd(0) is 3 and paraEnd(3) is 6.
        return std::min(cp + 1, length());
    }
    void replace(LONG first, LONG limit, std::u16string inserted) {
        // Pairs are collapsed before single line feeds are turned into marks, otherwise "\r\n"
        // would end two paragraphs. "a\r\nb" is stored as "a\rb", three units for the four given.
        for (size_t at; (at = inserted.find(u"\r\n")) != std::u16string::npos;) inserted.erase(at + 1, 1);
        std::replace(inserted.begin(), inserted.end(), u'\n', u'\r');
        // Both formats are copied before the erases, which would shift or remove the entries they
        // come from. At position 0 there is no character before, so the first character's own
        // format is taken.
        const CharFormat font = chars[size_t(first > 0 ? first - 1 : first)];
        const ParaFormat para = paras[size_t(first)];
        text.replace(size_t(first), size_t(limit - first), inserted);
        chars.erase(chars.begin() + first, chars.begin() + limit);
        chars.insert(chars.begin() + first, inserted.size(), font);
        paras.erase(paras.begin() + first, paras.begin() + limit);
        paras.insert(paras.begin() + first, inserted.size(), para);
    }
    // Every paragraph that [first, limit) touches (the one at `first` when it is empty).
    template <class Change>
    void eachPara(LONG first, LONG limit, Change change) {
        // limit - 1 is the last character inside the range, so a range ending just after a mark
        // leaves the next paragraph alone. In "ab\rcd\r", [0, 3) changes the first paragraph only,
        // while the empty [3, 3) changes the second.
        const LONG to = paraEnd(std::max(first, limit - 1));
        for (LONG cp = paraStart(first); cp < to; ++cp) change(paras[size_t(cp)]);
    }
};

using StoryPtr = std::shared_ptr<Story>;

// Turns the method name into the string that Story::failing is compared with. It stands first in a
// method, so a failing call leaves the story unchanged.
#define TOM_FAIL(method) \
    if (story_->fails(#method)) return E_FAIL

class Font : public tomstubs::FontStubs {
public:
    // The body must use story_, since the parameter has been moved from. The shared pointer keeps
    // the story alive even if the document is released first.
    Font(StoryPtr story, LONG first, LONG limit) : story_(std::move(story)), first_(first), limit_(limit) {
        ++story_->liveObjects;
    }
    ~Font() override { --story_->liveObjects; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    HRESULT STDMETHODCALLTYPE SetBold(LONG v) override {
        TOM_FAIL(SetBold);
        // Just kTrue sets the flag; another value, a toggle for example, clears it.
        return each([&](CharFormat& c) { c.bold = v == kTrue; });
    }
    HRESULT STDMETHODCALLTYPE SetItalic(LONG v) override {
        TOM_FAIL(SetItalic);
        return each([&](CharFormat& c) { c.italic = v == kTrue; });
    }
    HRESULT STDMETHODCALLTYPE SetStrikeThrough(LONG v) override {
        return each([&](CharFormat& c) { c.strike = v == kTrue; });
    }
    HRESULT STDMETHODCALLTYPE SetShadow(LONG v) override {
        return each([&](CharFormat& c) { c.shadow = v == kTrue; });
    }
    HRESULT STDMETHODCALLTYPE SetName(BSTR v) override {
        // The length comes from the BSTR itself, so embedded nulls are kept.
        const std::u16string name(reinterpret_cast<const char16_t*>(v), SysStringLen(v));
        return each([&](CharFormat& c) { c.name = name; });
    }
    HRESULT STDMETHODCALLTYPE GetSize(float* v) override {
        *v = story_->chars[size_t(first_)].size;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(float v) override {
        return each([&](CharFormat& c) { c.size = v; });
    }

private:
    template <class Change>
    HRESULT each(Change change) {
        // An empty range changes no character, unlike Para, where an empty range still formats the
        // paragraph it stands in.
        for (LONG cp = first_; cp < limit_; ++cp) change(story_->chars[size_t(cp)]);
        return S_OK;
    }
    StoryPtr story_;
    // Fixed when the font is made. If SetText then lengthens the range, this font still covers the
    // old stretch, so a font for new text has to be fetched after the insertion.
    LONG first_, limit_;
};

class Para : public tomstubs::ParaStubs {
public:
    Para(StoryPtr story, LONG first, LONG limit) : story_(std::move(story)), first_(first), limit_(limit) {
        ++story_->liveObjects;
    }
    ~Para() override { --story_->liveObjects; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    HRESULT STDMETHODCALLTYPE GetListType(LONG* v) override {
        *v = format().listType;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetListType(LONG v) override {
        TOM_FAIL(SetListType);
        return each([&](ParaFormat& p) { p.listType = v; });
    }
    HRESULT STDMETHODCALLTYPE SetListLevelIndex(LONG v) override {
        return each([&](ParaFormat& p) { p.level = v; });
    }
    HRESULT STDMETHODCALLTYPE SetListStart(LONG v) override {
        return each([&](ParaFormat& p) { p.start = v; });
    }
    HRESULT STDMETHODCALLTYPE SetAlignment(LONG v) override {
        return each([&](ParaFormat& p) { p.alignment = v; });
    }
    HRESULT STDMETHODCALLTYPE GetLeftIndent(float* v) override {
        *v = format().left;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetIndents(float first, float left, float right) override {
        return each([&](ParaFormat& p) {
            p.first = first;
            p.left = left;
            p.right = right;
        });
    }

private:
    // Getters answer for the paragraph at the start of the range, even when the range spans
    // several with different formats.
    const ParaFormat& format() const { return story_->paras[size_t(first_)]; }
    template <class Change>
    HRESULT each(Change change) {
        story_->eachPara(first_, limit_, change);
        return S_OK;
    }
    StoryPtr story_;
    LONG first_, limit_;
};

class Range : public tomstubs::RangeStubs {
public:
    Range(StoryPtr story, LONG first, LONG limit) : story_(std::move(story)), first_(first), limit_(limit) {
        ++story_->liveObjects;
    }
    ~Range() override { --story_->liveObjects; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = nullptr;
        // Tested before the general check, which would accept kIidTextRange2. The out pointer is
        // already null on either refusal.
        if (iid == kIidTextRange2 && !story_->withRange2) return E_NOINTERFACE;
        if (iid != IID_IUnknown && iid != kIidTextRange && iid != kIidTextRange2) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<ITextRange2*>(this);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetText(BSTR* text) override {
        // Paragraph marks come back as "\r". The caller owns the returned BSTR and frees it.
        const std::u16string part = story_->text.substr(size_t(first_), size_t(limit_ - first_));
        *text = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(part.data()), UINT(part.size()));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetText(BSTR text) override {
        TOM_FAIL(SetText);
        const std::u16string inserted(reinterpret_cast<const char16_t*>(text), SysStringLen(text));
        const LONG before = story_->length();
        story_->replace(first_, limit_, inserted);
        // Measured from the story rather than from the inserted string, because replace may
        // shorten it: "a\r\nb" put into the empty range [0, 0) makes the range [0, 3). The range
        // thus covers the new text.
        limit_ += story_->length() - before;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStart(LONG* cp) override {
        *cp = first_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetEnd(LONG* cp) override {
        *cp = limit_;
        return S_OK;
    }
    // The new object starts with one reference, which passes to the caller.
    HRESULT STDMETHODCALLTYPE GetFont(ITextFont** font) override {
        TOM_FAIL(GetFont);
        *font = new Font(story_, first_, limit_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPara(ITextPara** para) override {
        *para = new Para(story_, first_, limit_);
        return S_OK;
    }
    // Counts the final paragraph mark, so a fresh story answers 1.
    HRESULT STDMETHODCALLTYPE GetStoryLength(LONG* count) override {
        *count = story_->length();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetURL(BSTR* url) override {
        const std::u16string& link = story_->chars[size_t(first_)].url;
        *url = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(link.data()), UINT(link.size()));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetURL(BSTR url) override {
        TOM_FAIL(SetURL);
        const std::u16string link(reinterpret_cast<const char16_t*>(url), SysStringLen(url));
        // The link is stored on the characters the range covers now, so the text has to be in
        // place before its URL is set.
        for (LONG cp = first_; cp < limit_; ++cp) story_->chars[size_t(cp)].url = link;
        return S_OK;
    }

private:
    StoryPtr story_;
    LONG first_, limit_;
};

class Document : public tomstubs::DocumentStubs {
public:
    explicit Document(StoryPtr story) : story_(std::move(story)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = nullptr;
        if (iid != IID_IUnknown && iid != kIidTextDocument && iid != kIidTextDocument2) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<ITextDocument2*>(this);
        return S_OK;
    }
    // A failed begin is not counted, so a caller that skips the end after a failure still leaves
    // both counters equal.
    HRESULT STDMETHODCALLTYPE BeginEditCollection() override {
        TOM_FAIL(BeginEditCollection);
        ++story_->collectionsBegun;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EndEditCollection() override {
        ++story_->collectionsEnded;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Range(LONG first, LONG limit, ITextRange** range) override {
        TOM_FAIL(Range);
        // Ends past the text are pulled in and reversed ends are swapped below: (9, 1) on "abc\r"
        // gives [1, 3). The class is named in full there because this method hides its name.
        first = story_->clamp(first);
        limit = story_->clamp(limit);
        *range = new tomdouble::Range(story_, std::min(first, limit), std::max(first, limit));
        return S_OK;
    }
    // Accepted and not recorded, so callers that set the caret type see success.
    HRESULT STDMETHODCALLTYPE SetCaretType(LONG) override { return S_OK; }

private:
    StoryPtr story_;
};

#undef TOM_FAIL

}  // namespace tomdouble
