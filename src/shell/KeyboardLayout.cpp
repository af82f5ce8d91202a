/*
 * Maps a Windows layout id to the name of a keyboard file and remembers the current pair. A
 * detected id comes in through rememberKeyboardLayout, which normalises it, compares it with the
 * last one and, on a change, has chooseKeyboardFile look up the file. One mutex guards both texts,
 * and readers get copies. ForgetKeyboardLayout empties the pair, so the next id that is not empty
 * counts as a change. Log lines go to the installed function or else to the log sink.
 */
#include "shell/KeyboardLayout.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "foundation/util/Log.h"
#include "shell/KeyboardHook.h"

std::atomic<bool> KeyboardHookLeftWinSent{false}, KeyboardHookRightWinSent{false};

namespace {

struct LayoutRow {
    const char* id;
    const char* file;
};

// The order of the rows matters: when only the last four digits are compared, the first row with
// that ending wins. Ids are kept in lower case because the exact comparison is case-sensitive.
const LayoutRow kLayouts[] = {
    {"e0010411", "106.kbf"},       {"00000411", "106.kbf"},         {"00000401", "arabic.kbf"},
    {"0000080c", "belgian.kbf"},   {"00000813", "belgian.kbf"},     {"00000405", "czech.kbf"},
    {"00000406", "danish.kbf"},    {"00000413", "dutch.kbf"},       {"00010409", "dvorak.kbf"},
    {"00001009", "us.kbf"},        {"0000040b", "finnish.kbf"},     {"0001083b", "finnish.kbf"},
    {"00000c0c", "frencan.kbf"},   {"00011009", "frencan.kbf"},     {"0000040c", "french.kbf"},
    {"00000407", "german.kbf"},    {"00000c07", "german.kbf"},      {"00000408", "greek.kbf"},
    {"00050408", "greek.kbf"},     {"0000040d", "hebrew.kbf"},      {"0000040e", "hungarn.kbf"},
    {"0000040f", "icelandic.kbf"}, {"00000410", "italian.kbf"},     {"00000412", "korean.kbf"},
    {"e0010412", "korean.kbf"},    {"0000080a", "latinam.kbf"},     {"0000180a", "latinam.kbf"},
    {"0000280a", "latinam.kbf"},   {"0000380a", "latinam.kbf"},     {"0000480a", "latinam.kbf"},
    {"0000580a", "latinam.kbf"},   {"0000100a", "latinam.kbf"},     {"0000200a", "latinam.kbf"},
    {"0000300a", "latinam.kbf"},   {"0000400a", "latinam.kbf"},     {"0000500a", "latinam.kbf"},
    {"0000140a", "latinam.kbf"},   {"0000240a", "latinam.kbf"},     {"0000340a", "latinam.kbf"},
    {"0000440a", "latinam.kbf"},   {"0000540a", "latinam.kbf"},     {"00001c0a", "latinam.kbf"},
    {"00002c0a", "latinam.kbf"},   {"00003c0a", "latinam.kbf"},     {"00004c0a", "latinam.kbf"},
    {"00000414", "norwegia.kbf"},  {"00000814", "norwegia.kbf"},    {"00000816", "portugue.kbf"},
    {"00000415", "polish.kbf"},    {"00000416", "brazilian.kbf"},   {"00000419", "russian.kbf"},
    {"00000424", "slovenian.kbf"}, {"00000424", "slovenian.kbf"},   {"00000403", "spanish.kbf"},
    {"0001040a", "spanish.kbf"},   {"0000040a", "spanish.kbf"},     {"00000c0a", "spanish.kbf"},
    {"0000041d", "swedish.kbf"},   {"0000100c", "swissfre.kbf"},    {"00000807", "swissger.kbf"},
    {"0000041e", "thai.kbf"},      {"0000041f", "turkish102q.kbf"}, {"00000809", "uk102.kbf"},
    {"00001809", "uk102.kbf"},     {"d0000809", "uk102.kbf"},       {"00000452", "uk102.kbf"},
    {"00000404", "us.kbf"},        {"00000804", "us.kbf"},          {"00000409", "us.kbf"},
    {"00020409", "us.kbf"},        {"00004009", "us.kbf"},          {"a0000409", "us_colemak.kbf"},
};
// Stops the build when the number of rows changes without this count.
static_assert(sizeof kLayouts / sizeof kLayouts[0] == 72);

// Guards g_layout and g_file. The log function is atomic instead, so logging needs no lock.
std::mutex g_lock;
std::string g_layout;
std::string g_file;
std::atomic<KeyboardLogFn> g_log{nullptr};

}  // namespace

void SetKeyboardLog(KeyboardLogFn log) { g_log.store(log); }

void KeyboardLog(const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    // A longer text is cut to 511 characters and still terminated.
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (KeyboardLogFn log = g_log.load())
        log(text);
    else
        LogPrintRaw("%s", text);  // the desktop's client log, through the log sink
}

// An exact id wins; otherwise the last four digits, the language part, decide. "00010407" has no
// row of its own, but its tail "0407" finds "00000407" and so german.kbf. An id shorter than four
// characters gets only the exact search.
std::string KeyboardFileForLayout(const char* id) {
    for (const LayoutRow& row : kLayouts)
        if (strcmp(row.id, id) == 0) return row.file;
    const size_t n = strlen(id);
    if (n > 3) {
        const char* tail = id + n - 4;
        for (const LayoutRow& row : kLayouts)
            if (strcasecmp(row.id + strlen(row.id) - 4, tail) == 0) return row.file;
    }
    KeyboardLog("Cannot find suitable keyboard file. us.kbf will be used.\n");
    return "unknown";
}

void chooseKeyboardFile(const char* layoutId) {
    // The search may write a log line, so it runs before the lock is taken.
    std::string file = KeyboardFileForLayout(layoutId);
    std::lock_guard<std::mutex> guard(g_lock);
    g_file = file;
}

bool rememberKeyboardLayout(const char* layoutId) {
    std::string lower(layoutId);
    // The cut comes before the comparison, so ids that differ only after 31 characters count as
    // the same.
    if (lower.size() > 31) lower.resize(31);
    for (char& c : lower) c = char(tolower(uint8_t(c)));
    {
        // This lock must end with the block: chooseKeyboardFile takes the same mutex, which is not
        // recursive, and would deadlock.
        std::lock_guard<std::mutex> guard(g_lock);
        if (lower == g_layout) return false;
        g_layout = lower;
    }
    chooseKeyboardFile(lower.c_str());
    return true;
}

std::string RememberedKeyboardLayout() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_layout;
}

std::string ChosenKeyboardFile() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_file;
}

void ForgetKeyboardLayout() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_layout.clear();
    g_file.clear();
}
