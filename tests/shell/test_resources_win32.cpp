// The program's resources under Wine: texts and dialogs of the launch language with English as
// fallback, the nine-language rule, images, and dialogs answered by button id.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "../../resources/resource.h"
#include "foundation/util/Utf8.h"
#include "foundation/util/ZelThread.h"
#include "shell/AppResources.h"
#include "shell/AppResourcesWin32.h"
#include "shell/LogoHeaderWin32.h"
#include "shell/MessageBoxes.h"
#include "shell/MessageBoxesWin32.h"

namespace {

// A Language object sets the launch language and reloads the strings for one scope, so a test can
// compare a language's texts with the English fallback; its destructor sets the language back to
// the empty code. The enumeration callbacks collect what the executable really contains,
// independently of the lookup functions. Dialogs and message boxes run without a user: the
// answerer records the question in g_questions and returns g_answer, so a test sets both before it
// opens a box and removes the answerer at the end.
struct Language {
    Language(const char* code) {
        SetLaunchLanguage(code);
        InstallResourceStrings();
    }
    ~Language() { SetLaunchLanguage(""); }
};

// The enumeration passes its LONG_PTR through untouched, here the address of the caller's vector.
// Returning TRUE asks for the next entry.
BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR context) {
    reinterpret_cast<std::vector<WORD>*>(context)->push_back(language);
    return TRUE;
}

// A resource name: its number, or its text (a text name's pointer lives only in the callback).
struct ResourceName {
    ULONG_PTR id = 0;
    std::u16string text;
    // The pointer refers to this object's own text, so it is valid only while the object lives and
    // isn't changed.
    LPCWSTR get() const { return text.empty() ? MAKEINTRESOURCEW(id) : reinterpret_cast<LPCWSTR>(text.c_str()); }
};
BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR context) {
    ResourceName n;
    if (IS_INTRESOURCE(name))
        n.id = reinterpret_cast<ULONG_PTR>(name);
    else
        n.text = reinterpret_cast<const char16_t*>(name);
    reinterpret_cast<std::vector<ResourceName>*>(context)->push_back(n);
    return TRUE;
}

std::vector<BoxQuestion> g_questions;
int32_t g_answer = 0;
// Keeps a copy of the question, so the test can check it after the dialog is gone.
int32_t Answer(const BoxQuestion& question) {
    g_questions.push_back(question);
    return g_answer;
}

// A dialog procedure that ends the dialog with the command it receives and notes the text of the
// description field then.
std::string g_fieldAtEnd;
INT_PTR CALLBACK EndWithCommand(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_INITDIALOG) {
        SetDlgItemTextW(dialog, IDC_CLOSE_DESCRIPTION, L"typed text");
        return TRUE;
    }
    // An edit field reports its own changes by WM_COMMAND too. Without the check for BN_CLICKED,
    // such a notification could end the dialog with the field's id.
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        char text[64] = "";
        GetDlgItemTextA(dialog, IDC_CLOSE_DESCRIPTION, text, sizeof text);
        g_fieldAtEnd = text;
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

}  // namespace

TEST_CASE("texts come from the launch language's table, else from English") {
    {
        Language french("fra");
        CHECK(std::string(loadStringUtf8(311)) == "Suspension (texte d'essai) ...");
        CHECK(std::string(loadStringUtf8(266)) == "Orvane Kolvix Client");  // not in the French table
        CHECK(std::u16string(loadStringWide(311)) == u"Suspension (texte d'essai) ...");
    }
    for (const char* code : {"deu", "eng", "", "xx"}) {
        INFO(code);
        Language other(code);
        CHECK(std::string(loadStringUtf8(311)) == "Suspending ...");
        CHECK(std::string(loadStringUtf8(340)) == "Orvane Kolvix");
        CHECK(std::u16string(loadStringWide(313)) == u"This will end your X Window session.");
    }
    Language english("eng");
    // A missing id is an empty text, in a block that exists and in one that does not.
    CHECK(std::string(loadStringUtf8(267)) == "");
    // String tables are stored in blocks of 16 ids: 267 shares the block 256 to 271 with the
    // existing 266, while 40000 starts a block of its own.
    CHECK(std::string(loadStringUtf8(40000)) == "");
    CHECK(std::u16string(loadStringWide(40000)) == u"");
    // Escapes arrive as characters.
    CHECK(std::string(loadStringUtf8(602)) == "\nFailed to reconnect after retrying for %d seconds.");
}

TEST_CASE("only English holds texts and dialogs (besides the test's French entry)") {
    HMODULE self = GetModuleHandleW(nullptr);
    for (WORD type : {WORD(6) /* RT_STRING */, WORD(5) /* RT_DIALOG */}) {
        std::vector<ResourceName> names;
        // For strings the names found here are block numbers, not text ids.
        EnumResourceNamesW(self, MAKEINTRESOURCEW(type), CollectName, reinterpret_cast<LONG_PTR>(&names));
        // An enumeration that found nothing would otherwise let the loop below pass without a
        // check.
        REQUIRE_FALSE(names.empty());
        for (const ResourceName& name : names) {
            std::vector<WORD> languages;
            EnumResourceLanguagesW(self, MAKEINTRESOURCEW(type), name.get(), CollectLanguage,
                                   reinterpret_cast<LONG_PTR>(&languages));
            INFO("type " << type << " name " << name.id << " " << std::string(name.text.begin(), name.text.end()));
            CHECK(std::find(languages.begin(), languages.end(), WORD(1033)) != languages.end());
            // Language 1036, French, is accepted for strings (type 6) but not for dialogs.
            for (WORD language : languages) CHECK((language == 1033 || (type == 6 && language == 1036)));
        }
    }
}

TEST_CASE("the close dialogs, the icon and the banner images are in the resources") {
    // German has no dialogs of its own, so each template found below comes through the English
    // fallback.
    Language german("deu");
    for (int id :
         {IDD_CLOSE_DESKTOP, IDD_CLOSE_DESKTOP_SIGN_OUT, IDD_CLOSE_DESKTOP_COLLABORATIVE, IDD_CLOSE_DESKTOP_SHARED,
          IDD_TERMINATE_SESSION, IDD_TERMINATE_SESSION_SIGN_OUT, IDD_TERMINATE_SESSION_SHARED}) {
        INFO(id);
        CHECK(FindDialogTemplate(id) != nullptr);
    }
    CHECK(FindDialogTemplate(4242) == nullptr);
    HINSTANCE self = GetModuleHandleW(nullptr);
    // LoadIconW returns a shared icon, which must not be destroyed; the bitmaps below belong to
    // the caller and are deleted.
    HICON icon = LoadIconW(self, MAKEINTRESOURCEW(IDI_APPLICATION_ICON));
    CHECK(icon != nullptr);
    struct Image {
        int id, width, height;
    };
    for (const Image& image : {Image{IDB_LOGO_BANNER, 640, 48}, Image{IDB_HELP_BUTTON, 20, 62}}) {
        INFO(image.id);
        // Zero sizes without LR_DEFAULTSIZE load the image in its stored size, which the checks
        // then compare.
        HBITMAP bitmap = static_cast<HBITMAP>(LoadImageW(self, MAKEINTRESOURCEW(image.id), IMAGE_BITMAP, 0, 0, 0));
        REQUIRE(bitmap);
        BITMAP info;
        REQUIRE(GetObjectW(bitmap, sizeof info, &info));
        CHECK(info.bmWidth == image.width);
        CHECK(info.bmHeight == image.height);
        DeleteObject(bitmap);
    }
}

TEST_CASE("a dialog is answered by button id after its procedure set it up") {
    // A dialog can't be created while a control class its template names is unregistered, so this
    // comes before the dialogs.
    REQUIRE(RegisterLogoHeaderClass(GetModuleHandleW(nullptr)));
    SetBoxAnswerer(Answer);
    struct Case {
        int dialog;
        int32_t button;
        const char* text;
    };
    const Case cases[] = {
        {IDD_CLOSE_DESKTOP, IDC_CLOSE_SUSPEND, "Do you want to suspend or terminate your session?"},
        {IDD_CLOSE_DESKTOP_SIGN_OUT, IDOK, "Do you want to suspend or terminate your session?"},
        {IDD_TERMINATE_SESSION, IDCANCEL, "Your session will be terminated."},
        {IDD_TERMINATE_SESSION_SIGN_OUT, IDC_CLOSE_SUSPEND,
         "Your session will be terminated, and you will be signed out of Windows."},
    };
    for (const Case& c : cases) {
        INFO(c.dialog);
        g_questions.clear();
        g_answer = c.button;
        g_fieldAtEnd.clear();
        // The answerer's button id reaches EndWithCommand as a command, which passes it to
        // EndDialog, and so it comes back as the result.
        CHECK(RunModalDialog(c.dialog, nullptr, EndWithCommand, 0) == c.button);
        REQUIRE(g_questions.size() == 1);
        CHECK(g_questions[0].dialogId == c.dialog);
        CHECK(g_questions[0].text == c.text);
        CHECK(g_questions[0].caption == "Orvane Kolvix Client");
        // The text was set in WM_INITDIALOG and read on the command, so finding it proves that the
        // setup ran before the answer.
        if (c.dialog == IDD_CLOSE_DESKTOP) CHECK(g_fieldAtEnd == "typed text");
    }
    // A missing dialog is not asked about.
    g_questions.clear();
    CHECK(RunModalDialog(4242, nullptr, EndWithCommand, 0) == -1);
    CHECK(g_questions.empty());
    SetBoxAnswerer(nullptr);
}

TEST_CASE("message boxes ask the answerer first; the system box shows what it leaves") {
    SetBoxAnswerer(Answer);
    InstallWin32MessageBoxes();
    g_questions.clear();
    // The default button is Yes, so getting No back shows that the result is the answerer's and
    // not the default.
    g_answer = IDNO;
    CHECK(ShowMessageBox(nullptr, "Question?", "Caption", MB_YESNO | MB_ICONQUESTION) == IDNO);
    REQUIRE(g_questions.size() == 1);
    CHECK(g_questions[0].text == "Question?");
    CHECK(g_questions[0].caption == "Caption");
    CHECK(g_questions[0].defaultButton == IDYES);
    SetBoxAnswerer(nullptr);
    SetMessageBoxShower(nullptr);
}
