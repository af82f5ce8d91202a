// Every message box and dialog of the program asks its question here first: one answerer, when
// installed, answers in place of the user (tests, and developer builds through KVLC_ANSWERS).
// Every answer, the user's too, is logged with the box's text. Neutral header; the answerer is
// portable, ShowMessageBox Win32. The answerer is installed before any thread starts and read
// from any thread.
#pragma once

#include <cstdint>
#include <string>

// Button ids as the system numbers them.
enum : int32_t {
    BOX_OK = 1,
    BOX_CANCEL = 2,
    BOX_ABORT = 3,
    BOX_RETRY = 4,
    BOX_IGNORE = 5,
    BOX_YES = 6,
    BOX_NO = 7,
};

struct BoxQuestion {
    int32_t dialogId = 0;  // 0 for a message box
    std::string text;      // the box's text (a dialog's main text)
    std::string caption;
    uint32_t flags = 0;         // the system's message-box flags (buttons, icon, default button)
    int32_t defaultButton = 0;  // what Enter would choose
};

// Returns the button chosen, or 0 to leave the question to the user.
typedef int32_t (*BoxAnswerer)(const BoxQuestion& question);
void SetBoxAnswerer(BoxAnswerer answerer);
BoxAnswerer GetBoxAnswerer();

// The installed answerer's answer (0: none installed or it left the question to the user). A
// given answer is logged.
int32_t AnswerBox(const BoxQuestion& question);
// Logs "Answered <box|dialog n> "text": button" (the user's answers as well).
void LogBoxAnswer(const BoxQuestion& question, int32_t button);
// The button Enter chooses in a message box with these flags.
int32_t DefaultBoxButton(uint32_t flags);
// An answer list: entries "box=<button>", "<dialog id>=<button>" or "*=<button>", separated by
// ","; a button is a number or "default". A question no entry names gets its default button.
int32_t AnswerFromList(const std::string& list, const BoxQuestion& question);

// Shows a message box owned by `owner` (null: none) with the answerer first: the button chosen, 0
// when no box could be shown (no answer and no box shower installed: the text is logged). A null
// caption is the system's own ("Error"); "" is an empty title bar.
int32_t ShowMessageBox(void* owner, const char* text, const char* caption, uint32_t flags);
// The system's message box (installed by the Win32 side, InstallWin32MessageBoxes); the caption
// may be null.
typedef int32_t (*MessageBoxShower)(void* owner, const char* text, const char* caption, uint32_t flags);
void SetMessageBoxShower(MessageBoxShower shower);
