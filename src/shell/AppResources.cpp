/*
 * Looks up string-table texts through the installed source and hands them out in per-thread
 * buffers, shortened to fit with their terminating zero.
 */
#include "shell/AppResources.h"

#include <cstring>

namespace {

StringTableSource g_source;

}  // namespace

void SetStringTableSource(const StringTableSource& source) { g_source = source; }

StringTableSource GetStringTableSource() { return g_source; }

const char* loadStringUtf8(uint32_t id) {
    thread_local char buffer[1024];
    std::string text = g_source.utf8 ? g_source.utf8(id) : std::string();
    if (text.size() > sizeof buffer - 1) {
        // Cut at a character boundary.
        size_t cut = sizeof buffer - 1;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        // If a three-byte character starts at byte 1022, the cut moves back from 1023 to 1022 and
        // drops that character whole.
        text.resize(cut);
    }
    memcpy(buffer, text.c_str(), text.size() + 1);
    return buffer;
}

const char16_t* loadStringWide(uint32_t id) {
    thread_local char16_t buffer[1024];
    std::u16string text = g_source.wide ? g_source.wide(id) : std::u16string();
    if (text.size() > 1023) text.resize(1023);
    memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return buffer;
}
