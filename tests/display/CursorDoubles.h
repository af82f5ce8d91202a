// Doubles of the native cursor side for portable tests: native cursors are records of the planes
// they were made from; the pointer, focus and main window are what a test sets. Test thread only.
#pragma once

#include "display/CursorNative.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kvlc::display::test {

// What a native cursor was made from (the planes copied).
struct NativeCursorRecord {
    CursorPlanes planes;
    std::vector<uint8_t> andPlane, xorPlane;
    bool destroyed = false;
    bool destroyedAsIcon = false;
};

struct PointerDouble {
    std::vector<std::unique_ptr<NativeCursorRecord>> made;
    void* current = nullptr;  // null: the arrow
    int setCursorPosts = 0;
    int32_t x = 0, y = 0;  // screen position
    std::vector<std::pair<int32_t, int32_t>> moves;
    bool focus = true, leftButton = false;
    bool mainWindow = true;
    int32_t clientX = 0, clientY = 0;  // the main window's client origin on the screen
    int32_t clientWidth = 640, clientHeight = 480;
    bool failCreate = false;
    bool markerShown = false;
    int32_t markerX = 32, markerY = 32;
    int editMenuUpdates = 0;
    std::vector<void*> autoScrolled;  // the windows AutoScrollAtEdge ran on
};
extern PointerDouble Pointer;
// The arrow's handle as the double hands it out.
void* ArrowHandle();
// Resets the double (records of earlier cursors kept until then).
void ResetPointerDouble();

}  // namespace kvlc::display::test
