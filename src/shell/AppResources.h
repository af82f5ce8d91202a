// The program's resources in the launch language: string-table texts and dialog templates,
// found with the launch language's id and, when that language lacks them, in English (1033).
// Neutral header; portable, the table itself is read through the source the Win32 side installs
// (InstallResourceStrings); without one every text is empty.
#pragma once

#include <cstdint>
#include <string>

// The string-table text of an id as UTF-8 in a per-thread buffer of 1024 bytes, valid until the
// same thread calls again; an empty text when the id is missing.
const char* loadStringUtf8(uint32_t id);
// The same as UTF-16 in a per-thread buffer of 1024 characters.
const char16_t* loadStringWide(uint32_t id);
// A copy of the text, for callers that keep it or format with it.
inline std::string StringText(uint32_t id) { return loadStringUtf8(id); }

// Where the texts come from: an entry's text as UTF-8 and as UTF-16, empty when missing. Installed
// before any thread starts.
struct StringTableSource {
    std::string (*utf8)(uint32_t id) = nullptr;
    std::u16string (*wide)(uint32_t id) = nullptr;
};
void SetStringTableSource(const StringTableSource& source);
StringTableSource GetStringTableSource();

// Texts of the application shell.
enum : uint32_t {
    TEXT_USAGE = 124,
    TEXT_ON = 170,
    TEXT_OUT_OF_MEMORY = 211,
    TEXT_APPLICATION_TITLE = 266,
    TEXT_NOT_SECURE = 285,
    TEXT_SUSPENDING = 311,
    TEXT_END_X_SESSION = 313,
    TEXT_END_X_CLIENT_SESSION = 314,
    TEXT_PRODUCT = 340,
    TEXT_RECONNECT_TIMED_OUT = 602,
    TEXT_RECONNECT_FAILED = 603,
    TEXT_RECONNECT_CREDENTIALS = 605,
    TEXT_RECONNECT_ALREADY_RESUMED = 607,
    TEXT_DELETE_FILE = 721,
    TEXT_DELETE_DIRECTORY = 736,
    TEXT_CONFIRM_KILL_CLIENT = 1269,
    TEXT_LEAVE_SHARED_SESSION = 34188,
};
