// The keyboard layout announced to the server: the Windows layout id, the server keyboard file
// chosen for it, and the low-level keyboard hook that sends the key combinations Windows keeps
// for itself to the session.
// Neutral header; the layout table is portable, detection and the hook are Win32.
#pragma once

#include <cstdint>
#include <string>

// The remembered layout id (lower case, at most 31 characters) and its keyboard file.
std::string RememberedKeyboardLayout();
std::string ChosenKeyboardFile();
// Forgets both (the desktop's destructor).
void ForgetKeyboardLayout();

// The keyboard file of a layout id ("unknown" when none fits; logged through `log`).
std::string KeyboardFileForLayout(const char* layoutId);
// Sets the chosen keyboard file for a layout id.
void chooseKeyboardFile(const char* layoutId);
// Remembers a detected layout id: true (and the file chosen anew) when it differs from the
// remembered one.
bool rememberKeyboardLayout(const char* layoutId);

// Win32: writes the current layout id (8 hex digits) into a 32-byte buffer.
void detectKeyboardLayout(char out[32]);
// Win32: detects the layout; true when it changed since it was last announced.
bool checkKeyboardLayoutChange();

// Where the keyboard layer writes its log lines; null: the log sink unprefixed at every level (the
// desktop's client log while a desktop exists).
typedef void (*KeyboardLogFn)(const char* text);
void SetKeyboardLog(KeyboardLogFn log);
void KeyboardLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
