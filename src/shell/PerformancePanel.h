// The performance panel's borderless window: which part of the frame the cursor is over, and the
// snapping of the panel to the edges of its monitor's work area while it is dragged. Portable;
// the panel's thread.
#pragma once

#include <cstdint>

struct PanelRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
struct PanelPoint {
    int32_t x = 0, y = 0;
};

// Hit-test codes of the frame as the system numbers them.
enum : int32_t {
    kPanelHitNowhere = 0,
    kPanelHitCaption = 2,
    kPanelHitLeft = 10,
    kPanelHitRight = 11,
    kPanelHitTop = 12,
    kPanelHitTopLeft = 13,
    kPanelHitTopRight = 14,
    kPanelHitBottom = 15,
    kPanelHitBottomLeft = 16,
    kPanelHitBottomRight = 17,
};

// The cursor (screen coordinates) over the title: caption; outside the window grown by 4 pixels:
// nowhere; within 4 pixels of an edge: that edge or corner; otherwise nowhere.
int32_t PanelHitTest(const PanelRect& window, const PanelRect& title, PanelPoint cursor);

// Snapping while the panel moves: state 0 free, 1 snapped (the cursor position remembered), 2
// pulling away (until every edge is more than 20 pixels from the work area's).
struct PanelSnap {
    int32_t state = 0;
    PanelPoint anchor;
};
// One move of the panel to `window` with the cursor at `cursor` inside work area `work`: true and
// the new top-left corner when the panel snaps to an edge.
bool PanelSnapMove(PanelSnap& snap, const PanelRect& work, const PanelRect& window, PanelPoint cursor,
                   PanelPoint* position);
