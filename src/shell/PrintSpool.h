// The session host's print spool as the client keeps it: the entries the server lists
// (operation 112) and the choices of a fetch. Portable; the print files dialog and the desktop use
// it on the GUI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SpoolEntry {
    std::string name;       // the file's name in the server's spool folder
    uint32_t size = 0;      // bytes, as the server reported
    std::string localPath;  // the fetched copy (empty until fetched)
    uint8_t state = 0;      // 1: chosen for the current fetch
    int32_t kind = 0;       // the server's type letter: 'p' PostScript, 't' text, 'a' and others
    int64_t time = -1;      // seconds since 1970; negative: no date
};

// An entry from a list record's name field: the file name, a NUL, then the file's time as decimal
// text (a leading number with an optional sign; 0 without one).
SpoolEntry ParseSpoolEntry(uint32_t size, const std::string& nameField, char type);

// How an entry prints: 0 printable ('t', 'p'), 1 printable with a warning ('a', or another letter
// no local application takes), 2 not printable (another letter a local application opens).
int32_t SpoolPrintKind(int32_t letter, bool hasAssociatedApplication);

// The delivery target of a fetch whose files are printed.
constexpr const char* kSpoolPrintTarget = "**PRINT**";

// Files this size or larger are never printed automatically (20 MiB).
constexpr uint32_t kAutoPrintLimit = 0x1400000;

// Chooses (state 1) the first entry of each name that prints without a warning and is under the
// automatic limit; the number chosen.
size_t ChooseAutomaticPrints(std::vector<SpoolEntry>& entries,
                             const std::function<int32_t(const SpoolEntry&)>& printKind);

// The chosen entry the next fetch takes, with the count of chosen entries still to fetch: 0
// starts a fetch (it becomes the number chosen and the first is taken), otherwise the entry after
// the (chosen - pending) already fetched. The count drops by one for the entry returned; null (the
// count unchanged) when none is left.
const SpoolEntry* NextSpoolFetch(const std::vector<SpoolEntry>& entries, int32_t* pending);

// The Date column: local time as "Www Mmm dd hh:mm:ss yyyy" in English, the day right-aligned in
// two places; empty for a negative time.
std::string SpoolDateText(int64_t time);
