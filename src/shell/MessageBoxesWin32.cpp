// Win32: message boxes and modal dialogs behind the answerer.
#define NOMINMAX
#include <windows.h>

#include "shell/MessageBoxes.h"
#include "shell/MessageBoxesWin32.h"

#include <cstring>

#include "foundation/util/Utf8.h"
#include "shell/AppResourcesWin32.h"
#include "shell/BrandedMessageBoxWin32.h"

namespace {

const wchar_t kContextProperty[] = L"KvlcDialogQuestion";

// Lives on RunModalDialog's stack, which outlasts the dialog because the modal call returns only
// after it has closed.
struct DialogContext {
    DLGPROC proc;
    LPARAM param;
    BoxQuestion question;
    int32_t textControl = 1275;
    int32_t answer = 0;
};

std::string WindowText(HWND window) {
    if (!window) return std::string();
    // Longer texts are cut to 1023 units, as the terminator takes one.
    char16_t text[1024];
    const int n = GetWindowTextW(window, reinterpret_cast<wchar_t*>(text), 1024);
    return n > 0 ? WideToUtf8(text, size_t(n)) : std::string();
}

// The dialog's procedure runs first; once it has initialised the dialog the answerer sees the
// dialog's text and default button, and its answer is pressed like a click on that button.
INT_PTR CALLBACK AnsweredDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    DialogContext* context = static_cast<DialogContext*>(GetPropW(dialog, kContextProperty));
    if (message == WM_INITDIALOG) {
        // The creation parameter carries the context; the dialog's own procedure gets the caller's
        // `param` in its place. Later messages find the context through the window property.
        context = reinterpret_cast<DialogContext*>(lParam);
        SetPropW(dialog, kContextProperty, context);
        const INT_PTR result = context->proc(dialog, message, wParam, context->param);
        context->question.text = WindowText(GetDlgItem(dialog, context->textControl));
        context->question.caption = WindowText(dialog);
        const LRESULT id = SendMessageW(dialog, DM_GETDEFID, 0, 0);
        // The low word is a button's id only when the high word says that a default button exists.
        if (HIWORD(id) == DC_HASDEFID) context->question.defaultButton = LOWORD(id);
        context->answer = AnswerBox(context->question);
        if (context->answer) {
            HWND button = GetDlgItem(dialog, context->answer);
            // Posted, not sent, so the click is handled after initialisation has finished.
            PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(context->answer, BN_CLICKED), LPARAM(button));
        }
        return result;
    }
    // Some messages arrive before WM_INITDIALOG, when no context is attached yet; they get the
    // default handling.
    if (!context) return FALSE;
    const INT_PTR result = context->proc(dialog, message, wParam, lParam);
    // WM_NCDESTROY is the window's last message, so the procedure has seen everything before the
    // property goes.
    if (message == WM_NCDESTROY) RemovePropW(dialog, kContextProperty);
    return result;
}

}  // namespace

int32_t SystemMessageBox(void* owner, const char* text, const char* caption, uint32_t flags) {
    // `text` must not be null here; ShowMessageBox replaces a null text by an empty one. A null
    // caption is passed on as null, distinct from an empty one.
    const std::u16string wideText = Utf8ToWide(text, strlen(text));
    const std::u16string wideCaption = caption ? Utf8ToWide(caption, strlen(caption)) : std::u16string();
    return brandedMessageBox(static_cast<HWND>(owner), wideText.c_str(), caption ? wideCaption.c_str() : nullptr,
                             flags);
}

void InstallWin32MessageBoxes() { SetMessageBoxShower(SystemMessageBox); }

INT_PTR RunModalDialog(int32_t id, HWND owner, DLGPROC proc, LPARAM param, int32_t textControl) {
    const DLGTEMPLATE* dialogTemplate = FindDialogTemplate(id);
    // The same value DialogBoxIndirectParamW returns when it fails.
    if (!dialogTemplate) return -1;
    DialogContext context;
    context.proc = proc;
    context.param = param;
    context.textControl = textControl;
    context.question.dialogId = id;
    const INT_PTR result = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), dialogTemplate, owner, AnsweredDialogProc,
                                                   reinterpret_cast<LPARAM>(&context));
    // Without an answer from the answerer the dialog's result is logged; otherwise AnswerBox has
    // done so.
    if (!context.answer) LogBoxAnswer(context.question, int32_t(result));
    return result;
}

void AnswerDialogAgain(HWND dialog, int32_t id, int32_t textControl, int32_t repeated, int32_t instead) {
    // With no answerer the dialog is left to the user.
    if (!GetBoxAnswerer()) return;
    BoxQuestion question;
    question.dialogId = id;
    question.text = WindowText(GetDlgItem(dialog, textControl));
    question.caption = WindowText(dialog);
    const LRESULT defaultId = SendMessageW(dialog, DM_GETDEFID, 0, 0);
    if (HIWORD(defaultId) == DC_HASDEFID) question.defaultButton = LOWORD(defaultId);
    int32_t answer = AnswerBox(question);
    // Giving the `repeated` answer again is avoided by pressing `instead`; if that is 0, nothing
    // is pressed. The log holds the answerer's original choice, as AnswerBox wrote it before the
    // exchange.
    if (answer == repeated) answer = instead;
    if (answer) PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), LPARAM(GetDlgItem(dialog, answer)));
}
