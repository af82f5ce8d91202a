// Win32: the rich-edit control's text object model as far as the notice renderer uses it, declared
// by the documented method order with the interface ids. The second-version interfaces end at the
// last method used here. Objects come from the control (EM_GETOLEINTERFACE, then
// QueryInterface) and live on the control's thread; every pointer given out holds a reference.
#pragma once

#include <windows.h>

namespace kvlc::tom {

// Values of the model's long and float properties.
constexpr LONG kTrue = -1;
constexpr LONG kFalse = 0;
// The answer for a property that differs within the range. A test for "not kFalse" would take such
// mixed text as set; compare with kTrue to mean the whole range.
constexpr LONG kUndefined = -9999999;
// Equals 1,073,741,823. Given as a count or an end position, it reaches to the end of the story,
// so the text length need not be known.
constexpr LONG kForward = 0x3fffffff;
constexpr LONG kAlignCenter = 1;
constexpr LONG kListNone = 0;
constexpr LONG kListBullet = 1;
constexpr LONG kListNumberAsArabic = 2;
// A flag rather than a list type: it is or-ed with a numbering style for SetListType.
// kListNumberAsArabic | kListPeriod gives 0x20002, a number followed by a period.
constexpr LONG kListPeriod = 0x20000;
// A unit for the calls that take one, such as Expand, StartOf and EndOf; it stands for the whole
// text flow.
constexpr LONG kStory = 6;
// A value for the extend argument of StartOf, EndOf and the selection's movement calls: both ends
// go to the target, leaving an empty range instead of a stretched one.
constexpr LONG kMove = 0;
// A caret type for ITextDocument2::SetCaretType that stands for no caret; it is not a unit or an
// extend value.
constexpr LONG kNullCaret = 2;

struct ITextFont;
struct ITextPara;
struct ITextRange;
struct ITextSelection;

// Character formatting. Calls through these structs go by vtable slot: IUnknown takes three and
// IDispatch four more, so GetDuplicate is slot 7, counting from 0. Each method must keep its place
// and signature, used or not; removing or swapping one sends later calls to the wrong function.
struct ITextFont : IDispatch {
    // The duplicate is detached from the text: changes to it show after it is applied through
    // SetDuplicate or the range's SetFont.
    virtual HRESULT STDMETHODCALLTYPE GetDuplicate(ITextFont** font) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDuplicate(ITextFont* font) = 0;
    virtual HRESULT STDMETHODCALLTYPE CanChange(LONG* value) = 0;
    // Read the answer from *value: a "no" may come with S_FALSE, which SUCCEEDED accepts.
    virtual HRESULT STDMETHODCALLTYPE IsEqual(ITextFont* font, LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStyle(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStyle(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAllCaps(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetAllCaps(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAnimation(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetAnimation(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBackColor(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBackColor(LONG value) = 0;
    // The on/off properties are LONG, not BOOL. kTrue is -1, so comparing a result with TRUE,
    // which is 1, fails for bold text.
    virtual HRESULT STDMETHODCALLTYPE GetBold(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBold(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEmboss(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetEmboss(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetForeColor(LONG* value) = 0;
    // Takes a COLORREF, whose lowest byte is red: pure red is 0x000000FF and pure blue 0x00FF0000.
    virtual HRESULT STDMETHODCALLTYPE SetForeColor(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHidden(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHidden(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEngrave(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetEngrave(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetItalic(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetItalic(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetKerning(float* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetKerning(float value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLanguageID(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetLanguageID(LONG value) = 0;
    // By the COM rule for output strings, the caller frees the returned name with SysFreeString; a
    // name passed to SetName stays the caller's to free.
    virtual HRESULT STDMETHODCALLTYPE GetName(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetName(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetOutline(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetOutline(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPosition(float* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPosition(float value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProtected(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetProtected(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetShadow(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetShadow(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSize(float* value) = 0;
    // In points, with fractions allowed. The rich-edit CHARFORMAT messages use twips instead, 20
    // to the point: 10.5 here is 210 there.
    virtual HRESULT STDMETHODCALLTYPE SetSize(float value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSmallCaps(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSmallCaps(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSpacing(float* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSpacing(float value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStrikeThrough(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStrikeThrough(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSubscript(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSubscript(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSuperscript(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSuperscript(LONG value) = 0;
    // Can answer with an underline style number, so the result is not limited to kTrue, kFalse and
    // kUndefined.
    virtual HRESULT STDMETHODCALLTYPE GetUnderline(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetUnderline(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetWeight(LONG* value) = 0;
    // On the scale of LOGFONT weights, where 400 is normal and 700 is bold.
    virtual HRESULT STDMETHODCALLTYPE SetWeight(LONG value) = 0;
};

// Paragraph formatting, bound to slots in the same way as ITextFont. The first-line indent, left
// indent, line spacing and its rule have getters without a setter beside them; SetIndents and
// SetLineSpacing further down write them. Adding the seemingly absent setters would shift the
// slots that follow.
struct ITextPara : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE GetDuplicate(ITextPara** para) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDuplicate(ITextPara* para) = 0;
    virtual HRESULT STDMETHODCALLTYPE CanChange(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsEqual(ITextPara* para, LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStyle(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStyle(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAlignment(LONG* value) = 0;
    // Acts on whole paragraphs: a range over a few characters still aligns the entire paragraph
    // around them.
    virtual HRESULT STDMETHODCALLTYPE SetAlignment(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHyphenation(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHyphenation(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFirstLineIndent(float* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetKeepTogether(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetKeepTogether(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetKeepWithNext(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetKeepWithNext(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLeftIndent(float* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLineSpacing(float* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLineSpacingRule(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetListAlignment(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetListAlignment(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetListLevelIndex(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetListLevelIndex(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetListStart(LONG* value) = 0;
    // The number given to the first item, so a list that resumes after item 3 starts at 4.
    virtual HRESULT STDMETHODCALLTYPE SetListStart(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetListTab(float* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetListTab(float value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetListType(LONG* value) = 0;
    // kListNone takes the paragraph out of its list; numbering styles may carry kListPeriod.
    virtual HRESULT STDMETHODCALLTYPE SetListType(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNoLineNumber(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetNoLineNumber(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPageBreakBefore(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPageBreakBefore(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRightIndent(float* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetRightIndent(float value) = 0;
    // In points, with first relative to left: left 36 and first -18 start the first line at 18 and
    // the others at 36, a hanging indent. All three are written together, so to change one, read
    // the other two first.
    virtual HRESULT STDMETHODCALLTYPE SetIndents(float first, float left, float right) = 0;
    // The rule decides how spacing is read: as a number of lines for a multiple, as points for an
    // exact height. The two must therefore be chosen together.
    virtual HRESULT STDMETHODCALLTYPE SetLineSpacing(LONG rule, float spacing) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSpaceAfter(float* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSpaceAfter(float value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSpaceBefore(float* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSpaceBefore(float value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetWidowControl(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetWidowControl(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTabCount(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddTab(float position, LONG alignment, LONG leader) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearAllTabs() = 0;
    // A tab is named by its position in points, whereas GetTab takes an index counted from 0.
    virtual HRESULT STDMETHODCALLTYPE DeleteTab(float position) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTab(LONG index, float* position, LONG* alignment, LONG* leader) = 0;
};

// A stretch of text between two character positions, which the control adjusts as the text is
// edited. Positions lie between characters: start 2 and end 5 cover three characters, and equal
// positions form an insertion point.
struct ITextRange : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE GetText(BSTR* text) = 0;
    // Replaces the covered text; on an insertion point it inserts without deleting anything.
    virtual HRESULT STDMETHODCALLTYPE SetText(BSTR text) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetChar(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetChar(LONG value) = 0;
    // Gives an independent range over the same text, so moving the copy leaves this one where it
    // was.
    virtual HRESULT STDMETHODCALLTYPE GetDuplicate(ITextRange** range) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFormattedText(ITextRange** range) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFormattedText(ITextRange* range) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStart(LONG* cp) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStart(LONG cp) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEnd(LONG* cp) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetEnd(LONG cp) = 0;
    // Unlike a duplicate, this font object stays tied to the range: a setter called on it formats
    // the text at once. The caller releases it.
    virtual HRESULT STDMETHODCALLTYPE GetFont(ITextFont** font) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFont(ITextFont* font) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPara(ITextPara** para) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPara(ITextPara* para) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStoryLength(LONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStoryType(LONG* value) = 0;
    // A nonzero argument collapses to the start, zero to the end. Collapsing to the end after an
    // insertion makes the next one follow it.
    virtual HRESULT STDMETHODCALLTYPE Collapse(LONG start) = 0;
    virtual HRESULT STDMETHODCALLTYPE Expand(LONG unit, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIndex(LONG unit, LONG* index) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetIndex(LONG unit, LONG index, LONG extend) = 0;
    // The smaller position becomes the start, whichever argument holds it. On a selection, active
    // also names the end that moves with the keyboard.
    virtual HRESULT STDMETHODCALLTYPE SetRange(LONG anchor, LONG active) = 0;
    virtual HRESULT STDMETHODCALLTYPE InRange(ITextRange* range, LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE InStory(ITextRange* range, LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsEqual(ITextRange* range, LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Select() = 0;
    virtual HRESULT STDMETHODCALLTYPE StartOf(LONG unit, LONG extend, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndOf(LONG unit, LONG extend, LONG* delta) = 0;
    // *delta receives the units really moved, which can be fewer than count at the edge of the
    // story, so loops should test it.
    virtual HRESULT STDMETHODCALLTYPE Move(LONG unit, LONG count, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveStart(LONG unit, LONG count, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveEnd(LONG unit, LONG count, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveWhile(VARIANT* set, LONG count, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveStartWhile(VARIANT* set, LONG count, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveEndWhile(VARIANT* set, LONG count, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveUntil(VARIANT* set, LONG count, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveStartUntil(VARIANT* set, LONG count, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveEndUntil(VARIANT* set, LONG count, LONG* delta) = 0;
    // On a match the range moves onto the found text and *length receives its size. A miss comes
    // back as S_FALSE, which SUCCEEDED accepts, so check *length as well.
    virtual HRESULT STDMETHODCALLTYPE FindText(BSTR text, LONG count, LONG flags, LONG* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindTextStart(BSTR text, LONG count, LONG flags, LONG* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindTextEnd(BSTR text, LONG count, LONG flags, LONG* length) = 0;
    virtual HRESULT STDMETHODCALLTYPE Delete(LONG unit, LONG count, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE Cut(VARIANT* data) = 0;
    virtual HRESULT STDMETHODCALLTYPE Copy(VARIANT* data) = 0;
    virtual HRESULT STDMETHODCALLTYPE Paste(VARIANT* data, LONG format) = 0;
    virtual HRESULT STDMETHODCALLTYPE CanPaste(VARIANT* data, LONG format, LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE CanEdit(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE ChangeCase(LONG type) = 0;
    // Works in screen coordinates, as does ITextDocument::RangeFromPoint; client coordinates must
    // be converted first.
    virtual HRESULT STDMETHODCALLTYPE GetPoint(LONG type, LONG* x, LONG* y) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPoint(LONG x, LONG y, LONG type, LONG extend) = 0;
    virtual HRESULT STDMETHODCALLTYPE ScrollIntoView(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEmbeddedObject(IUnknown** object) = 0;
};

// A range that is the control's visible selection, so moving it changes what the user sees
// selected. ITextRange adds 51 methods to the seven inherited ones, which puts GetFlags at slot
// 58.
struct ITextSelection : ITextRange {
    virtual HRESULT STDMETHODCALLTYPE GetFlags(LONG* flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFlags(LONG flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetType(LONG* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveLeft(LONG unit, LONG count, LONG extend, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveRight(LONG unit, LONG count, LONG extend, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveUp(LONG unit, LONG count, LONG extend, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveDown(LONG unit, LONG count, LONG extend, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE HomeKey(LONG unit, LONG extend, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndKey(LONG unit, LONG extend, LONG* delta) = 0;
    virtual HRESULT STDMETHODCALLTYPE TypeText(BSTR text) = 0;
};

// The second range interface, up to its link address.
struct ITextRange2 : ITextSelection {
    // Slot 68: the base is ITextSelection, not ITextRange, so the selection's ten methods come
    // first. Deriving from ITextRange would place this call on GetFlags.
    virtual HRESULT STDMETHODCALLTYPE GetCch(LONG* count) = 0;
    // Interfaces that have no struct here are passed as IUnknown; the pointer has the same size,
    // so the call still matches. Use QueryInterface before calling more than the IUnknown methods.
    virtual HRESULT STDMETHODCALLTYPE GetCells(IUnknown** cells) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetColumn(IUnknown** column) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCount(LONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDuplicate2(ITextRange2** range) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFont2(IUnknown** font) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFont2(IUnknown* font) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFormattedText2(ITextRange2** range) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFormattedText2(ITextRange2* range) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetGravity(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetGravity(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPara2(IUnknown** para) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPara2(IUnknown* para) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRow(IUnknown** row) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStartPara(LONG* cp) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTable(IUnknown** table) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetURL(BSTR* url) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetURL(BSTR url) = 0;
};

// The root of the model: Range and GetSelection lead to text, and from there to fonts and
// paragraphs. Each returned object carries a reference of its own to release.
struct ITextDocument : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE GetName(BSTR* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSelection(ITextSelection** selection) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStoryCount(LONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStoryRanges(IUnknown** stories) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSaved(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSaved(LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDefaultTabStop(float* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDefaultTabStop(float value) = 0;
    virtual HRESULT STDMETHODCALLTYPE New() = 0;
    virtual HRESULT STDMETHODCALLTYPE Open(VARIANT* file, LONG flags, LONG codePage) = 0;
    virtual HRESULT STDMETHODCALLTYPE Save(VARIANT* file, LONG flags, LONG codePage) = 0;
    // Freezes are counted: every Freeze needs its Unfreeze, on error paths too, because the
    // display updates again when the count returns to 0.
    virtual HRESULT STDMETHODCALLTYPE Freeze(LONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unfreeze(LONG* count) = 0;
    // Edits up to EndEditCollection are grouped for undo, so the two calls must be paired.
    virtual HRESULT STDMETHODCALLTYPE BeginEditCollection() = 0;
    virtual HRESULT STDMETHODCALLTYPE EndEditCollection() = 0;
    virtual HRESULT STDMETHODCALLTYPE Undo(LONG count, LONG* done) = 0;
    virtual HRESULT STDMETHODCALLTYPE Redo(LONG count, LONG* done) = 0;
    // Range(0, kForward, &range) covers the whole main story, since a limit past the end is cut
    // back to it.
    virtual HRESULT STDMETHODCALLTYPE Range(LONG first, LONG limit, ITextRange** range) = 0;
    virtual HRESULT STDMETHODCALLTYPE RangeFromPoint(LONG x, LONG y, ITextRange** range) = 0;
};

// The second document interface, up to its caret type.
struct ITextDocument2 : ITextDocument {
    // Slot 26, after the seven inherited methods and ITextDocument's nineteen.
    virtual HRESULT STDMETHODCALLTYPE GetCaretType(LONG* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCaretType(LONG type) = 0;
};

// Each id must be paired with the struct of the same name: QueryInterface fills a void pointer, so
// a mismatch compiles and then calls through the wrong slots.
constexpr IID kIidTextDocument = {0x8cc497c0, 0xa1df, 0x11ce, {0x80, 0x98, 0x00, 0xaa, 0x00, 0x47, 0xbe, 0x5d}};
constexpr IID kIidTextRange = {0x8cc497c2, 0xa1df, 0x11ce, {0x80, 0x98, 0x00, 0xaa, 0x00, 0x47, 0xbe, 0x5d}};
constexpr IID kIidTextFont = {0x8cc497c3, 0xa1df, 0x11ce, {0x80, 0x98, 0x00, 0xaa, 0x00, 0x47, 0xbe, 0x5d}};
constexpr IID kIidTextPara = {0x8cc497c4, 0xa1df, 0x11ce, {0x80, 0x98, 0x00, 0xaa, 0x00, 0x47, 0xbe, 0x5d}};
constexpr IID kIidTextSelection = {0x8cc497c1, 0xa1df, 0x11ce, {0x80, 0x98, 0x00, 0xaa, 0x00, 0x47, 0xbe, 0x5d}};
// A control without the second version answers E_NOINTERFACE, so test the result before calling
// through the pointer; the same holds for kIidTextRange2.
constexpr IID kIidTextDocument2 = {0xc241f5e0, 0x7206, 0x11d8, {0xa2, 0xc7, 0x00, 0xa0, 0xd1, 0xd6, 0xc6, 0xb3}};
constexpr IID kIidTextRange2 = {0xc241f5e2, 0x7206, 0x11d8, {0xa2, 0xc7, 0x00, 0xa0, 0xd1, 0xd6, 0xc6, 0xb3}};

}  // namespace kvlc::tom
