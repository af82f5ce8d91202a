// Doubles of the native palettes and the colormap repaint timer for portable tests: palettes are
// records of what was loaded into them, the timer is fired by the test. Test thread only.
#pragma once

#include "display/PaletteNative.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kvlc::display::test {

struct PaletteDoubleRecord {
    std::vector<uint32_t> entries;  // empty until loaded
    int loads = 0;
    bool deleted = false;
};

struct PaletteDouble {
    std::vector<std::unique_ptr<PaletteDoubleRecord>> made;
    std::vector<void*> installed;
    std::vector<uint32_t> timersSet;     // ids, in order
    std::vector<uint32_t> timersKilled;  // ids, in order
    std::vector<uint32_t> running;       // ids not killed yet
    uint32_t nextTimer = 1;
    uint32_t lastPeriod = 0;
    bool failTimer = false;
    int glSelections = 0;  // calls of NativeSelectCurrentGlPalette
};
extern PaletteDouble Palettes;
void ResetPaletteDouble();

}  // namespace kvlc::display::test
