// Win32: the proxy credentials prompt (1279), the security warning (415) and the certificate
// details (416).
#define NOMINMAX
#include <windows.h>

#include "shell/SessionDialogsWin32.h"

#include <memory>

#include "../../resources/resource.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/SessionConnect.h"
#include "shell/AppResourcesWin32.h"
#include "shell/AutoReconnectDialogWin32.h"
#include "shell/DesktopServices.h"
#include "shell/DialogControlsWin32.h"
#include "shell/DialogTexts.h"
#include "shell/MessageBoxes.h"
#include "shell/MessageBoxesWin32.h"
#include "shell/ZelDesktop.h"

namespace {

// ---- proxy credentials (1279) ------------------------------------------------------------

// The user name typed last, offered again at the next prompt (the password never is).
std::string g_proxyUser;

// Lives on ProxyCredentialsDialog's stack for as long as the modal dialog runs. The proxy text
// goes in; the user name and password are filled in once both fields have been accepted.
struct CredentialsContext {
    const std::string* proxy;
    std::string user, password;
};

// Fills the prompt on WM_INITDIALOG and hands the other commands to HandlePasswordCommand, whose
// callback moves the typed texts into the context. Exceptions must not cross the system's message
// dispatch, so one caught here ends the dialog as cancelled.
INT_PTR CALLBACK CredentialsDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG has stored the pointer. Windows can send messages before that one,
    // hence the null test further down.
    auto* context = reinterpret_cast<CredentialsContext*>(GetWindowLongPtrW(dialog, DWLP_USER));
    try {
        if (message == WM_INITDIALOG) {
            context = reinterpret_cast<CredentialsContext*>(lParam);
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            SetApplicationIcon(dialog);
            SetSystemIcon(dialog, IDC_CREDENTIALS_ICON, 32514 /* IDI_QUESTION */);
            SetDialogItemText(dialog, IDC_CREDENTIALS_TEXT,
                              FillText(DialogItemText(dialog, IDC_CREDENTIALS_TEXT), {*context->proxy}, 259));
            SendDlgItemMessageW(dialog, IDC_CREDENTIALS_USER, EM_LIMITTEXT, 259, 0);
            SendDlgItemMessageW(dialog, IDC_CREDENTIALS_PASSWORD, EM_LIMITTEXT, 259, 0);
            if (!g_proxyUser.empty()) SetDialogItemText(dialog, IDC_CREDENTIALS_USER, g_proxyUser);
            return TRUE;
        }
        if (message != WM_COMMAND || !context) return FALSE;
        return HandlePasswordCommand(dialog, LOWORD(wParam), IDD_PROXY_CREDENTIALS, IDC_CREDENTIALS_TEXT,
                                     IDC_CREDENTIALS_PASSWORD,
                                     [dialog, context](std::string& text, std::string& caption) {
                                         // Both fields are read and checked before either result
                                         // is used, so that one test covers both. A missing user
                                         // name takes precedence: with both fields empty the user
                                         // sees texts 567 and 566, not the password's 569 and 568.
                                         std::string user = DialogItemText(dialog, IDC_CREDENTIALS_USER, 260);
                                         std::string password = DialogItemText(dialog, IDC_CREDENTIALS_PASSWORD, 260);
                                         const bool userGiven = AcceptTypedText(user);
                                         const bool passwordGiven = AcceptTypedText(password);
                                         if (!userGiven || !passwordGiven) {
                                             // The refused attempt leaves nothing in the context,
                                             // so the typed password has to be wiped here.
                                             WipeText(password);
                                             text = ResourceStringUtf8(userGiven ? 569 : 567);
                                             caption = ResourceStringUtf8(userGiven ? 568 : 566);
                                             return false;
                                         }
                                         context->user = std::move(user);
                                         context->password = std::move(password);
                                         return true;
                                     });
    } catch (...) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

// ---- certificate details (416) and the security warning (415) ------------------------------

HFONT BoldTahoma() {
    // Each call creates a new font that the caller must release with DeleteObject once the dialog
    // using it is gone. It may be null; WM_SETFONT then falls back to the system font.
    return CreateFontW(13, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
}

// Holds pointers only, so the node text, the fields and this record itself must outlive the
// dialog. The modal use keeps them on the stack, the modeless one in ShownCertificate.
struct DetailsContext {
    const std::string* node;
    const CertificateFields* fields;
    HFONT bold;
    bool modeless = false;  // closing destroys the window (else it ends the modal dialog)
};

// Serves both the modal details opened from the warning and the modeless window of
// ShowCertificateDetails. The context's modeless flag decides how the window closes and whether
// the dialog keys are attached and detached.
INT_PTR CALLBACK DetailsDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        if (message == WM_INITDIALOG) {
            const auto* context = reinterpret_cast<const DetailsContext*>(lParam);
            SetWindowTextUtf8(dialog, ResourceStringUtf8(146) + *context->node);
            for (int heading : {IDC_CERT_ISSUED_TO, IDC_CERT_ISSUED_BY, IDC_CERT_VALIDITY, IDC_CERT_SIGNATURE_HEADING,
                                IDC_CERT_FINGERPRINT_HEADING})
                SendDlgItemMessageW(dialog, heading, WM_SETFONT, reinterpret_cast<WPARAM>(context->bold), FALSE);
            const CertificateFields& f = *context->fields;
            const std::string missing = ResourceStringUtf8(145);
            const std::pair<int, const std::string*> values[] = {
                {IDC_CERT_SUBJECT_CN, &f.subjectCommonName}, {IDC_CERT_SUBJECT_O, &f.subjectOrganisation},
                {IDC_CERT_SUBJECT_OU, &f.subjectUnit},       {IDC_CERT_SERIAL, &f.serialNumber},
                {IDC_CERT_ISSUER_CN, &f.issuerCommonName},   {IDC_CERT_ISSUER_O, &f.issuerOrganisation},
                {IDC_CERT_ISSUER_OU, &f.issuerUnit},         {IDC_CERT_ISSUED_ON, &f.notBefore},
                {IDC_CERT_EXPIRES_ON, &f.notAfter},          {IDC_CERT_SIGNATURE, &f.signatureAlgorithm},
                {IDC_CERT_FINGERPRINT, &f.fingerprint},
            };
            // An empty field shows the placeholder text 145, so no line of the dialog stays blank.
            for (const auto& [id, value] : values) SetDialogItemText(dialog, id, value->empty() ? missing : *value);
            // The focus is set by hand, which is why this branch returns FALSE: TRUE would let the
            // dialog manager move it to its default control.
            SetFocus(GetDlgItem(dialog, IDC_CERT_CLOSE));
            SessionDialogOpen.store(true);
            if (context->modeless) AttachDialogKeys(dialog);
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            return FALSE;
        }
        const auto* context = reinterpret_cast<const DetailsContext*>(GetWindowLongPtrW(dialog, DWLP_USER));
        // Arrives however the window goes away, so the open flag and the keys are undone here and
        // not in the close command. The context is still null if initialisation ended before
        // storing it.
        if (message == WM_DESTROY) {
            SessionDialogOpen.store(false);
            if (context && context->modeless) DetachDialogKeys(dialog);
            return FALSE;
        }
        if (message == WM_COMMAND && (LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == IDC_CERT_CLOSE)) {
            // EndDialog only hides a window that was not created by a modal call, so the modeless
            // one has to be destroyed instead.
            if (context && context->modeless)
                DestroyWindow(dialog);
            else
                EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
    } catch (...) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

struct WarningContext {
    const std::string* node;
    const CertificateFields* fields;
};

// Shows the warning and lets the user look at the details as often as wanted. There is no
// accepting path: OK, Cancel and Close all end it with IDCANCEL.
INT_PTR CALLBACK WarningDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* context = reinterpret_cast<WarningContext*>(GetWindowLongPtrW(dialog, DWLP_USER));
    try {
        if (message == WM_INITDIALOG) {
            context = reinterpret_cast<WarningContext*>(lParam);
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            SetApplicationIcon(dialog);
            std::string text = FillText(ResourceStringUtf8(561), {*context->node}, 1023);
            if (text.empty()) text = ResourceStringUtf8(145);
            SetDialogItemText(dialog, IDC_WARNING_TEXT, text);
            SetFocus(GetDlgItem(dialog, IDC_WARNING_VIEW));
            return FALSE;
        }
        if (message != WM_COMMAND || !context) return FALSE;
        const int command = LOWORD(wParam);
        if (command == IDOK || command == IDCANCEL || command == IDC_CERT_CLOSE) {
            // The certificate is refused: the caller's connection fails; nothing is sent.
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        if (command == IDC_WARNING_VIEW) {
            // Runs a second modal dialog on top of the warning, so this stack record stays valid
            // until it closes. The modeless flag keeps its default of false, and the font is
            // deleted only after the dialog has gone.
            DetailsContext details{context->node, context->fields, BoldTahoma()};
            RunModalDialog(IDD_CERTIFICATE_DETAILS, dialog, DetailsDialogProc, reinterpret_cast<LPARAM>(&details),
                           IDC_CERT_FINGERPRINT);
            if (details.bold) DeleteObject(details.bold);
            // An answerer sees the details once: asking for them again is taken as Close.
            AnswerDialogAgain(dialog, IDD_SECURITY_WARNING, IDC_WARNING_TEXT, IDC_WARNING_VIEW, IDCANCEL);
            return TRUE;
        }
    } catch (...) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

// The connection's certificate record of the modeless details dialog (GUI thread).
struct ShownCertificate {
    // Own copies, because the modeless window outlives the call that supplied the node and the
    // fields.
    std::string node;
    CertificateFields fields;
    // Points at the two members above and is itself the window's DWLP_USER value. The object must
    // therefore never move, which holding it by unique_ptr ensures.
    DetailsContext context{};
    HWND dialog = nullptr;
    ~ShownCertificate() {
        // The user may have closed the window already and Windows may have reused its handle. The
        // window is destroyed only if its user data still points at this very context.
        if (dialog && IsWindow(dialog) && GetWindowLongPtrW(dialog, DWLP_USER) == reinterpret_cast<LONG_PTR>(&context))
            DestroyWindow(dialog);
        // Comes after the window's destruction, since its headings draw with this font until then.
        if (context.bold) DeleteObject(context.bold);
    }
};
std::unique_ptr<ShownCertificate> g_shownCertificate;

}  // namespace

// Creates the window hidden, shows it and then keeps its record in g_shownCertificate until the
// next call replaces it.
void ShowCertificateDetails(void* owner, const std::string& node, const CertificateFields& fields) {
    // The old window must go first: its WM_DESTROY clears SessionDialogOpen, which would otherwise
    // undo the flag that the new window sets.
    g_shownCertificate.reset();
    auto shown = std::make_unique<ShownCertificate>();
    shown->node = node;
    shown->fields = fields;
    shown->context = DetailsContext{&shown->node, &shown->fields, BoldTahoma(), true};
    shown->dialog = CreateModelessDialog(IDD_CERTIFICATE_DETAILS, static_cast<HWND>(owner), DetailsDialogProc,
                                         reinterpret_cast<LPARAM>(&shown->context));
    // On failure the local record's destructor releases the font, and no certificate stays
    // recorded as shown.
    if (!shown->dialog) return;
    ShowWindow(shown->dialog, SW_SHOW);
    AskAboutDialog(shown->dialog, IDD_CERTIFICATE_DETAILS, IDC_CERT_FINGERPRINT);
    g_shownCertificate = std::move(shown);
}

// Does nothing when there is no desktop or the connection yields no certificate fields.
void showCertificateDialog() {
    ZelDesktop* desktop = getDesktop();
    CertificateFields fields;
    if (!desktop || !SessionCertificateFields(desktop->getDispatcher(), &fields)) return;
    ShowCertificateDetails(GetMainWindow(), desktop->hostText, fields);
}

// Writes the caller's string only when the dialog ended with OK and both parts are filled;
// otherwise it stays as it was. User "ann" with password "pw" gives "ann:pw".
bool ProxyCredentialsDialog(const std::string& proxy, std::string* credentials) {
    CredentialsContext context{&proxy, {}, {}};
    const INT_PTR result = RunModalDialog(IDD_PROXY_CREDENTIALS, nullptr, CredentialsDialogProc,
                                          reinterpret_cast<LPARAM>(&context), IDC_CREDENTIALS_TEXT);
    const bool given = result == IDOK && !context.user.empty() && !context.password.empty();
    if (given) {
        g_proxyUser = context.user;
        // Clears the previous credentials before the assignment replaces them.
        WipeText(*credentials);
        *credentials = context.user + ":" + context.password;
    }
    // Runs on the cancelled path too, so the context's password does not outlast the prompt.
    WipeText(context.password);
    return given;
}

// The dialog's result is ignored because every way out means refusal. The active window of the
// calling thread becomes the owner, and the refusal is logged once the dialog has closed.
bool SecurityWarningDialog(const std::string& node, const CertificateFields& fields) {
    WarningContext context{&node, &fields};
    RunModalDialog(IDD_SECURITY_WARNING, GetActiveWindow(), WarningDialogProc, reinterpret_cast<LPARAM>(&context),
                   IDC_WARNING_TEXT);
    LogPrint(LOG_ERROR, "The certificate of %s was refused\n", node.c_str());
    return false;
}

// Registers the two functions as callbacks, so the connection code can show these dialogs without
// including this Win32 header.
void InstallSessionDialogs() {
    SetCredentialPromptDialog(ProxyCredentialsDialog);
    InstallCertificateWarning(SecurityWarningDialog);
    InstallAutoReconnectDialog();
}
