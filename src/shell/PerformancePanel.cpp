/*
 * Works out, from plain rectangles and without system calls, which part of a borderless window's
 * frame the cursor is on and where a dragged window should stick to its work area. The hit test
 * depends only on its arguments. The move function is a small state machine whose memory is the
 * caller's PanelSnap: a free window sticks within 20 pixels, lets go once the cursor has travelled
 * far enough, and then sticks only on close contact until it has left all four edges behind.
 */
#include "shell/PerformancePanel.h"

#include <cstdlib>

namespace {

constexpr int32_t kEdge = 4;   // frame band of the borderless window
constexpr int32_t kSnap = 20;  // snapping distance

bool Near(int32_t a, int32_t b) { return std::abs(a - b) <= kSnap; }

// Edges within `near` of the work area's move the panel onto them; true when one did.
template <typename Within>
bool Snap(const PanelRect& work, const PanelRect& window, PanelPoint* position, Within within) {
    const int32_t width = window.right - window.left, height = window.bottom - window.top;
    int32_t left = window.left, top = window.top;
    bool matched = false;
    if (within(window.right, work.right, 1, 4)) {
        left = work.right - width;
        matched = true;
    }
    if (within(window.top, work.top, 4, 1)) {
        top = work.top;
        matched = true;
    }
    // Tests the left already moved by a match on the right, so the left edge wins when the window
    // is about as wide as the work area.
    if (within(left, work.left, 4, 1)) {
        left = work.left;
        matched = true;
    }
    // Overwrites top, so the bottom wins when both match: top 10 and bottom 1070 in a work area
    // from 0 to 1080 give top 1080 - 1060 = 20.
    if (within(window.bottom, work.bottom, 1, 4)) {
        top = work.bottom - height;
        matched = true;
    }
    if (matched) *position = {left, top};
    return matched;
}

bool Loose(int32_t edge, int32_t target, int32_t, int32_t) { return Near(edge, target); }
// From `below` pixels short of the target to `above` past it.
bool Tight(int32_t edge, int32_t target, int32_t below, int32_t above) {
    return edge >= target - below && edge <= target + above;
}

}  // namespace

int32_t PanelHitTest(const PanelRect& window, const PanelRect& title, PanelPoint cursor) {
    if (cursor.x >= title.left && cursor.x < title.right && cursor.y >= title.top && cursor.y < title.bottom)
        return kPanelHitCaption;
    if (cursor.x < window.left - kEdge || cursor.x >= window.right + kEdge || cursor.y < window.top - kEdge ||
        cursor.y >= window.bottom + kEdge)
        return kPanelHitNowhere;
    // With the bottom at 300, y 296 is still in the middle row and 297 in the bottom one.
    const int row = cursor.y - window.top < kEdge ? 0 : window.bottom - cursor.y < kEdge ? 2 : 1;
    const int column = cursor.x - window.left < kEdge ? 0 : window.right - cursor.x < kEdge ? 2 : 1;
    static const int32_t codes[3][3] = {{kPanelHitTopLeft, kPanelHitTop, kPanelHitTopRight},
                                        {kPanelHitLeft, kPanelHitNowhere, kPanelHitRight},
                                        {kPanelHitBottomLeft, kPanelHitBottom, kPanelHitBottomRight}};
    return codes[row][column];
}

bool PanelSnapMove(PanelSnap& snap, const PanelRect& work, const PanelRect& window, PanelPoint cursor,
                   PanelPoint* position) {
    switch (snap.state) {
        case 0:
            if (!Snap(work, window, position, Loose)) return false;
            snap.state = 1;
            snap.anchor = cursor;
            return true;
        case 1:
            // The anchor stays where the snap began: from x 500 the cursor may reach 520, and 521
            // lets go.
            if (std::abs(cursor.x - snap.anchor.x) > kSnap || std::abs(cursor.y - snap.anchor.y) > kSnap) {
                snap.state = 2;
                return false;
            }
            return Snap(work, window, position, Loose);
        default:
            if (!Near(window.left, work.left) && !Near(window.top, work.top) && !Near(window.right, work.right) &&
                !Near(window.bottom, work.bottom)) {
                snap.state = 0;
                return false;
            }
            return Snap(work, window, position, Tight);
    }
}
