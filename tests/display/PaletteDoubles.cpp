/*
 * Keeps palettes and timers in the shared Palettes record. Creating a palette returns a pointer to
 * its entry, which loading and deleting cast back and update; a timer id stays in running from
 * being set until it is killed.
 */
#include "PaletteDoubles.h"

#include <algorithm>

namespace kvlc::display {

namespace test {
PaletteDouble Palettes;
void ResetPaletteDouble() { Palettes = PaletteDouble{}; }
}  // namespace test

using test::Palettes;

void* NativeCreatePalette() {
    // Each record has its own allocation, so handles given out stay valid when the vector grows.
    Palettes.made.push_back(std::make_unique<test::PaletteDoubleRecord>());
    return Palettes.made.back().get();
}

void NativeLoadPalette(void* palette, const uint32_t* entries) {
    auto* record = static_cast<test::PaletteDoubleRecord*>(palette);
    record->entries.assign(entries, entries + 256);
    ++record->loads;
}

void NativeDeletePalette(void* palette) { static_cast<test::PaletteDoubleRecord*>(palette)->deleted = true; }

void NativeInstallPalette(void* palette) { Palettes.installed.push_back(palette); }

void NativeSelectCurrentGlPalette() { ++Palettes.glSelections; }

uint32_t NativeSetRepaintTimer(uint32_t milliseconds) {
    // Zero means failure and uses up no id; real ids start at 1.
    if (Palettes.failTimer) return 0;
    const uint32_t id = Palettes.nextTimer++;
    Palettes.lastPeriod = milliseconds;
    Palettes.timersSet.push_back(id);
    Palettes.running.push_back(id);
    return id;
}

void NativeKillRepaintTimer(uint32_t id) {
    Palettes.timersKilled.push_back(id);
    Palettes.running.erase(std::remove(Palettes.running.begin(), Palettes.running.end(), id), Palettes.running.end());
}

}  // namespace kvlc::display
