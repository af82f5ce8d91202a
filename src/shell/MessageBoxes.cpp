/*
 * Decides the button for a question before a user sees it, and falls back to a box when nobody
 * answers. ShowMessageBox builds the question, lets AnswerBox ask the installed answerer, and
 * calls the installed shower only on 0. Both hooks are atomic pointers shared by all threads; with
 * neither installed the text is logged and 0 returned. AnswerFromList and DefaultBoxButton turn a
 * textual list or box flags into a button.
 */
#include "shell/MessageBoxes.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/util/Log.h"

namespace {

std::atomic<BoxAnswerer> g_answerer{nullptr};
std::atomic<MessageBoxShower> g_shower{nullptr};

int32_t ButtonOf(const std::string& text, const BoxQuestion& question) {
    if (text == "default") return question.defaultButton ? question.defaultButton : DefaultBoxButton(question.flags);
    char* end = nullptr;
    const long n = strtol(text.c_str(), &end, 10);
    // The whole text must be a number from 1 to 65535: "7" gives 7, while "7x", "0" and an empty
    // text give 0.
    return end != text.c_str() && *end == 0 && n > 0 && n < 65536 ? int32_t(n) : 0;
}

}  // namespace

void SetBoxAnswerer(BoxAnswerer answerer) { g_answerer.store(answerer); }

BoxAnswerer GetBoxAnswerer() { return g_answerer.load(); }

int32_t AnswerBox(const BoxQuestion& question) {
    // Loaded once, so the pointer tested is also the one called.
    BoxAnswerer answerer = g_answerer.load();
    const int32_t button = answerer ? answerer(question) : 0;
    if (button) LogBoxAnswer(question, button);
    return button;
}

void LogBoxAnswer(const BoxQuestion& question, int32_t button) {
    if (question.dialogId)
        LogPrint(LOG_INFO, "Answered dialog %d \"%s\": %d\n", int(question.dialogId), question.text.c_str(),
                 int(button));
    else
        LogPrint(LOG_INFO, "Answered box \"%s\": %d\n", question.text.c_str(), int(button));
}

int32_t DefaultBoxButton(uint32_t flags) {
    static const int32_t buttons[][3] = {
        {BOX_OK, BOX_OK, BOX_OK},             // MB_OK
        {BOX_OK, BOX_CANCEL, BOX_CANCEL},     // MB_OKCANCEL
        {BOX_ABORT, BOX_RETRY, BOX_IGNORE},   // MB_ABORTRETRYIGNORE
        {BOX_YES, BOX_NO, BOX_CANCEL},        // MB_YESNOCANCEL
        {BOX_YES, BOX_NO, BOX_NO},            // MB_YESNO
        {BOX_RETRY, BOX_CANCEL, BOX_CANCEL},  // MB_RETRYCANCEL
    };
    const uint32_t kind = flags & 0xF;
    const uint32_t which = (flags >> 8) & 0xF;  // MB_DEFBUTTON2 0x100, MB_DEFBUTTON3 0x200
    if (kind >= sizeof buttons / sizeof buttons[0]) return BOX_OK;
    // Flags of 0x104 give row 4 and column 1, BOX_NO. An unknown row gives BOX_OK, a column past
    // the third the first button.
    return buttons[kind][which < 3 ? which : 0];
}

int32_t AnswerFromList(const std::string& list, const BoxQuestion& question) {
    const std::string own = question.dialogId ? std::to_string(question.dialogId) : std::string("box");
    std::string chosen;
    size_t start = 0;
    // The comparison includes the end, so an empty list or a trailing comma yields one empty
    // entry, which is skipped for want of "=".
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string entry = list.substr(start, comma - start);
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) {
            const std::string key = entry.substr(0, eq);
            if (key == own)
                chosen = entry.substr(eq + 1);
            else if (key == "*" && chosen.empty())
                chosen = entry.substr(eq + 1);
        }
        start = comma + 1;
    }
    const int32_t button = ButtonOf(chosen.empty() ? std::string("default") : chosen, question);
    // An unreadable button falls back to the default.
    return button ? button : ButtonOf("default", question);
}

void SetMessageBoxShower(MessageBoxShower shower) { g_shower.store(shower); }

int32_t ShowMessageBox(void* owner, const char* text, const char* caption, uint32_t flags) {
    BoxQuestion question;
    question.text = text ? text : "";
    question.caption = caption ? caption : "";
    question.flags = flags;
    question.defaultButton = DefaultBoxButton(flags);
    if (const int32_t answer = AnswerBox(question)) return answer;
    MessageBoxShower shower = g_shower.load();
    if (!shower) {
        LogPrint(LOG_WARN, "No box can be shown: \"%s\"\n", question.text.c_str());
        return 0;
    }
    const int32_t button = shower(owner, question.text.c_str(), caption, flags);
    // Only the shower's answer is logged here; AnswerBox has already logged its own.
    LogBoxAnswer(question, button);
    return button;
}
