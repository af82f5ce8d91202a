// Win32 test support: every method of the text object model's interfaces answering E_NOTIMPL,
// with counted references, for doubles that override the methods they serve.
#pragma once

#include <windows.h>

#include "platform/TextObjectModelWin32.h"

namespace tomstubs {

using namespace kvlc::tom;

// IUnknown with a reference count (the object deletes itself at zero) and IDispatch refused.
template <class Interface>
class Counted : public Interface {
public:
    // Release deletes through a Counted pointer, so the destructor must be virtual for a double's
    // own destructor to run; Font, Para and Range in tomdouble count their live objects down
    // there.
    virtual ~Counted() = default;
    // The count is a plain integer, not an interlocked one, so an object's references are to be
    // taken and released on one thread.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    // A new object has one reference. After one AddRef it has two; the next Release answers 1, and
    // the one after answers 0 and destroys the object, whose pointer must not be used again.
    ULONG STDMETHODCALLTYPE Release() override {
        // Kept in a local because references_ is gone once the object has deleted itself.
        const ULONG left = --references_;
        // This needs the object to come from new. A double placed on the stack must keep its first
        // reference unreleased.
        if (!left) delete this;
        return left;
    }
    // With the four IDispatch methods refused, a double can be driven through direct interface
    // calls but not by member names and dispatch ids, as a script would do it.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Neither the result nor the exception record is filled in, so the caller has just the HRESULT
    // to go by.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

private:
    // The first reference belongs to whoever called new. That is why Range::GetFont in tomdouble
    // can hand out a new object without AddRef, and why the receiver owes one Release for it.
    ULONG references_ = 1;
};

// QueryInterface is left pure here and in the other stub classes, so a double must itself say
// which interfaces it answers to. The override on each stub makes the compiler reject a signature
// that differs from the interface. The vtable order comes from the interface declaration, so the
// order of the lines here does not matter to callers.
class FontStubs : public Counted<ITextFont> {
public:
    // No object is made and the pointer is not written, so the caller has to test the result
    // before using or releasing it.
    HRESULT STDMETHODCALLTYPE GetDuplicate(ITextFont**) override { return E_NOTIMPL; }
    // The font passed in is neither read nor referenced; it stays the caller's to release.
    HRESULT STDMETHODCALLTYPE SetDuplicate(ITextFont*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CanChange(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsEqual(ITextFont*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reset(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStyle(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetStyle(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAllCaps(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllCaps(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAnimation(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAnimation(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetBackColor(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetBackColor(LONG) override { return E_NOTIMPL; }
    // tomdouble::Font serves the setter but leaves this getter refused, so a test checks boldness
    // in the story's CharFormat, not through a font object. The same holds for italic, shadow,
    // strike-through and the name.
    HRESULT STDMETHODCALLTYPE GetBold(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetBold(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetEmboss(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEmboss(LONG) override { return E_NOTIMPL; }
    // CharFormat in tomdouble has no colour, so that double leaves both text colour methods
    // refused.
    HRESULT STDMETHODCALLTYPE GetForeColor(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetForeColor(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHidden(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetHidden(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetEngrave(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEngrave(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetItalic(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetItalic(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetKerning(float*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetKerning(float) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetLanguageID(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetLanguageID(LONG) override { return E_NOTIMPL; }
    // No BSTR is allocated, so there is nothing for the caller to free.
    HRESULT STDMETHODCALLTYPE GetName(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetName(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetOutline(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetOutline(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPosition(float*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPosition(float) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProtected(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetProtected(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetShadow(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetShadow(LONG) override { return E_NOTIMPL; }
    // A refused getter leaves the caller's variable as it was. Code that ignores the result goes
    // on with its own initial value, not with 0.
    HRESULT STDMETHODCALLTYPE GetSize(float*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSize(float) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSmallCaps(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSmallCaps(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSpacing(float*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSpacing(float) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStrikeThrough(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetStrikeThrough(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSubscript(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSubscript(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSuperscript(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSuperscript(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetUnderline(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetUnderline(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetWeight(LONG*) override { return E_NOTIMPL; }
    // Weight is separate from bold in the interface. Code that sets a weight instead of calling
    // SetBold gets E_NOTIMPL and leaves no trace in the story of tomdouble.
    HRESULT STDMETHODCALLTYPE SetWeight(LONG) override { return E_NOTIMPL; }
};

// The base of tomdouble::Para, which overrides the list type, level and start, the alignment
// setter, the left indent getter and SetIndents. Calls to the other methods change nothing and
// answer E_NOTIMPL, so code that comes to need one of them calls for a further override in the
// double.
class ParaStubs : public Counted<ITextPara> {
public:
    HRESULT STDMETHODCALLTYPE GetDuplicate(ITextPara**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDuplicate(ITextPara*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CanChange(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsEqual(ITextPara*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reset(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStyle(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetStyle(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAlignment(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAlignment(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHyphenation(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetHyphenation(LONG) override { return E_NOTIMPL; }
    // There is no setter of the same name: the first-line and left indents are written together by
    // SetIndents.
    HRESULT STDMETHODCALLTYPE GetFirstLineIndent(float*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetKeepTogether(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetKeepTogether(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetKeepWithNext(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetKeepWithNext(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetLeftIndent(float*) override { return E_NOTIMPL; }
    // The spacing and its rule are read by two methods but written by one, SetLineSpacing, so a
    // double that serves them has to keep both values.
    HRESULT STDMETHODCALLTYPE GetLineSpacing(float*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetLineSpacingRule(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetListAlignment(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetListAlignment(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetListLevelIndex(LONG*) override { return E_NOTIMPL; }
    // The list properties are set by separate calls. A double that overrides some of them gives a
    // caller a mix of successes and E_NOTIMPL within one list setup.
    HRESULT STDMETHODCALLTYPE SetListLevelIndex(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetListStart(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetListStart(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetListTab(float*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetListTab(float) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetListType(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetListType(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNoLineNumber(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetNoLineNumber(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPageBreakBefore(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPageBreakBefore(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRightIndent(float*) override { return E_NOTIMPL; }
    // The right indent can be set alone here or as the third argument of SetIndents;
    // tomdouble::Para serves the second way only.
    HRESULT STDMETHODCALLTYPE SetRightIndent(float) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetIndents(float, float, float) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetLineSpacing(LONG, float) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSpaceAfter(float*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSpaceAfter(float) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSpaceBefore(float*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSpaceBefore(float) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetWidowControl(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetWidowControl(LONG) override { return E_NOTIMPL; }
    // The count is not written. A loop over the tabs must test this result first, or it would run
    // to whatever the caller's variable held.
    HRESULT STDMETHODCALLTYPE GetTabCount(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddTab(float, LONG, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ClearAllTabs() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteTab(float) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTab(LONG, float*, LONG*, LONG*) override { return E_NOTIMPL; }
};

// ITextRange2 extends the selection interface, which in turn extends ITextRange. One object can
// therefore serve callers of the older and the newer range interface, and selection methods such
// as TypeText need stubs here too.
class RangeStubs : public Counted<ITextRange2> {
public:
    HRESULT STDMETHODCALLTYPE GetText(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetText(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetChar(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetChar(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDuplicate(ITextRange**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFormattedText(ITextRange**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFormattedText(ITextRange*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStart(LONG*) override { return E_NOTIMPL; }
    // tomdouble::Range serves GetStart and GetEnd but leaves both setters refused. Its ends are
    // chosen in Document::Range, and after that SetText alone moves the limit.
    HRESULT STDMETHODCALLTYPE SetStart(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetEnd(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEnd(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFont(ITextFont**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFont(ITextFont*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPara(ITextPara**) override { return E_NOTIMPL; }
    // Refused in tomdouble as well: paragraph formats are changed through the object from GetPara,
    // not by assigning a whole paragraph object.
    HRESULT STDMETHODCALLTYPE SetPara(ITextPara*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStoryLength(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStoryType(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Collapse(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Expand(LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIndex(LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetIndex(LONG, LONG, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetRange(LONG, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE InRange(ITextRange*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE InStory(ITextRange*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsEqual(ITextRange*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Select() override { return E_NOTIMPL; }
    // The methods that move a range report the distance through their last pointer, which a
    // refusal leaves unwritten.
    HRESULT STDMETHODCALLTYPE StartOf(LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EndOf(LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Move(LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveStart(LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveEnd(LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveWhile(VARIANT*, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveStartWhile(VARIANT*, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveEndWhile(VARIANT*, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveUntil(VARIANT*, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveStartUntil(VARIANT*, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveEndUntil(VARIANT*, LONG, LONG*) override { return E_NOTIMPL; }
    // A refused search is not the same as no match: E_NOTIMPL is a failure code, so FAILED tells
    // it apart from success codes such as S_FALSE.
    HRESULT STDMETHODCALLTYPE FindText(BSTR, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindTextStart(BSTR, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindTextEnd(BSTR, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    // With tomdouble::Range, text is removed by SetText with an empty string, since this method
    // stays refused.
    HRESULT STDMETHODCALLTYPE Delete(LONG, LONG, LONG*) override { return E_NOTIMPL; }
    // The clipboard is not touched and the VARIANT is not written.
    HRESULT STDMETHODCALLTYPE Cut(VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Copy(VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Paste(VARIANT*, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CanPaste(VARIANT*, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CanEdit(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ChangeCase(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPoint(LONG, LONG*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPoint(LONG, LONG, LONG, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ScrollIntoView(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetEmbeddedObject(IUnknown**) override { return E_NOTIMPL; }
    // From here to TypeText the methods come from the selection interface. A plain range double
    // has no use for them but must define them to be a complete class.
    HRESULT STDMETHODCALLTYPE GetFlags(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFlags(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetType(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveLeft(LONG, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveRight(LONG, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveUp(LONG, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveDown(LONG, LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE HomeKey(LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EndKey(LONG, LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE TypeText(BSTR) override { return E_NOTIMPL; }
    // From here on the methods belong to ITextRange2 itself. A double that refuses this interface
    // in QueryInterface, as tomdouble does when withRange2 is false, still has them in its vtable.
    HRESULT STDMETHODCALLTYPE GetCch(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCells(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetColumn(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCount(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDuplicate2(ITextRange2**) override { return E_NOTIMPL; }
    // Fonts, paragraphs, rows and tables pass as IUnknown in this part because an override has to
    // repeat the parameter types of the interface declaration.
    HRESULT STDMETHODCALLTYPE GetFont2(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFont2(IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFormattedText2(ITextRange2**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFormattedText2(ITextRange2*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGravity(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetGravity(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPara2(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPara2(IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRow(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStartPara(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTable(IUnknown**) override { return E_NOTIMPL; }
    // The URL pair is what tomdouble::Range serves of ITextRange2 beyond the older ITextRange.
    HRESULT STDMETHODCALLTYPE GetURL(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetURL(BSTR) override { return E_NOTIMPL; }
};

// The base of tomdouble::Document, which overrides Range, the two edit collection methods and
// SetCaretType. The remaining methods stay refused there.
class DocumentStubs : public Counted<ITextDocument2> {
public:
    HRESULT STDMETHODCALLTYPE GetName(BSTR*) override { return E_NOTIMPL; }
    // No selection is handed out, so code tested against such a double has to reach the text by
    // positions, through Range.
    HRESULT STDMETHODCALLTYPE GetSelection(ITextSelection**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStoryCount(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStoryRanges(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSaved(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSaved(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDefaultTabStop(float*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDefaultTabStop(float) override { return E_NOTIMPL; }
    // New, Open and Save touch neither a file nor the double's content.
    HRESULT STDMETHODCALLTYPE New() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Open(VARIANT*, LONG, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Save(VARIANT*, LONG, LONG) override { return E_NOTIMPL; }
    // The freeze count is not written here or in Unfreeze, so a caller cannot take the nesting
    // depth from it.
    HRESULT STDMETHODCALLTYPE Freeze(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unfreeze(LONG*) override { return E_NOTIMPL; }
    // A double that counts or serves the beginning should override the end as well, or its two
    // counts could not match.
    HRESULT STDMETHODCALLTYPE BeginEditCollection() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EndEditCollection() override { return E_NOTIMPL; }
    // No undo history is kept, and the number of steps undone is not written.
    HRESULT STDMETHODCALLTYPE Undo(LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Redo(LONG, LONG*) override { return E_NOTIMPL; }
    // The way from a document to its text, and through the range to fonts and paragraphs.
    // Selection and point lookup are refused too, so a double that leaves this one out offers no
    // text at all.
    HRESULT STDMETHODCALLTYPE Range(LONG, LONG, ITextRange**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RangeFromPoint(LONG, LONG, ITextRange**) override { return E_NOTIMPL; }
    // Stays refused in tomdouble although the setter succeeds, so a caret type that was set cannot
    // be read back.
    HRESULT STDMETHODCALLTYPE GetCaretType(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetCaretType(LONG) override { return E_NOTIMPL; }
};

}  // namespace tomstubs
