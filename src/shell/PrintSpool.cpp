/*
 * Turns list records into spool entries and works out which of them to print and fetch. The
 * functions keep no state of their own: a choice lives in each entry's `state`, and the progress
 * of a fetch in the caller's pending count. Choosing therefore has to come before the first
 * NextSpoolFetch.
 */
#include "shell/PrintSpool.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

SpoolEntry ParseSpoolEntry(uint32_t size, const std::string& nameField, char type) {
    SpoolEntry entry;
    // Without a NUL the whole field is the name and the time stays 0.
    const size_t end = nameField.find('\0');
    entry.name = nameField.substr(0, end);
    entry.size = size;
    entry.kind = type;
    entry.time = 0;
    if (end != std::string::npos) {
        const std::string text = nameField.substr(end + 1);  // stops at the next NUL
        entry.time = int64_t(strtoll(text.c_str(), nullptr, 10));
    }
    return entry;
}

int32_t SpoolPrintKind(int32_t letter, bool hasAssociatedApplication) {
    if (letter == 't' || letter == 'p') return 0;
    if (letter == 'a') return 1;
    return hasAssociatedApplication ? 2 : 1;
}

size_t ChooseAutomaticPrints(std::vector<SpoolEntry>& entries,
                             const std::function<int32_t(const SpoolEntry&)>& printKind) {
    size_t chosen = 0;
    for (const SpoolEntry& entry : entries) {
        if (entry.size >= kAutoPrintLimit || printKind(entry) != 0) continue;
        for (SpoolEntry& first : entries) {
            if (first.name != entry.name) continue;
            // An entry already chosen is not counted again, so two small text files of one name
            // add 1, not 2.
            if (first.state != 1) ++chosen;
            first.state = 1;
            break;
        }
    }
    return chosen;
}

const SpoolEntry* NextSpoolFetch(const std::vector<SpoolEntry>& entries, int32_t* pending) {
    int32_t count = 0;
    for (const SpoolEntry& entry : entries) count += entry.state == 1;
    int32_t skip = 0;
    // With three entries chosen, calls starting from 0 skip 0, 1 and 2 chosen entries and leave 2,
    // 1 and 0 pending. The caller must stop at that last 0, as another call would start over.
    if (*pending == 0)
        *pending = count;
    else
        skip = count - *pending;
    // A negative skip means fewer entries are chosen now than are still pending.
    if (skip < 0 || *pending <= 0) return nullptr;
    for (const SpoolEntry& entry : entries) {
        if (entry.state != 1) continue;
        if (skip-- > 0) continue;
        --*pending;
        return &entry;
    }
    return nullptr;
}

std::string SpoolDateText(int64_t time) {
    if (time < 0) return std::string();
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = time_t(time);
    struct tm local = {};
    if (!localtime_r(&t, &local)) return std::string();
    char text[64];
    snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", days[local.tm_wday % 7], months[local.tm_mon % 12],
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
    return text;
}
