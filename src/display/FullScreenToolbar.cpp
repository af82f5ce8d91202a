/*
 * Decides where the full-screen bar hangs, which part of it a point hits and what outline it has,
 * from plain numbers and without touching a window.
 */
#include "display/FullScreenToolbar.h"

namespace kvlc::display {

ToolbarMonitorChoice ChooseToolbarMonitor(const std::vector<MonitorInfoEntry>& e, int32_t scalingMode) {
    ToolbarMonitorChoice choice;
    const int32_t n = int32_t(e.size()) - 1;
    // An empty list and a single monitor both keep the defaults, monitor 0 and arrangement 0.
    if (n <= 0) return choice;
    int32_t primary = -1;
    int32_t s = e[0].monitor.top;
    for (int32_t i = 0; i <= n; ++i) {
        if (e[size_t(i)].flags & 1) primary = i;
        if (i == 0) continue;
        // Tops 0, 0, 200 pick entry 2, and s becomes the top of the entry before it.
        if (s < e[size_t(i)].monitor.top) {
            s = e[size_t(i - 1)].monitor.top;
            choice.monitor = i;
        }
        if (e[size_t(i)].monitor.top != e[size_t(i - 1)].monitor.top) choice.arrangement = 1;
    }
    if (scalingMode == 1 || scalingMode == 2) {
        if (primary >= 0 && choice.arrangement == 0) choice.monitor = primary;
        // Walk up from entry 0 through the monitors stacked directly above it; the last one found
        // is where the bar hangs.
        int32_t current = 0, candidate = 0;
        // At most n + 1 steps, so the walk ends even if the rectangles form a loop.
        for (int32_t step = 0; step <= n; ++step) {
            bool moved = false;
            for (int32_t j = 0; j <= n; ++j) {
                if (j == current) continue;
                if (e[size_t(current)].monitor.top == e[size_t(j)].monitor.bottom) {
                    current = candidate = j;
                    moved = true;
                    break;
                }
                if (e[size_t(current)].monitor.bottom == e[size_t(j)].monitor.top) choice.monitor = candidate;
            }
            if (!moved) break;
        }
    } else {
        choice.arrangement = 2;
        if (primary >= 0) choice.monitor = primary;
    }
    return choice;
}

int32_t ToolbarPart(int32_t left, int32_t right, int32_t x, int32_t y) {
    // The slope runs at 45 degrees, so the grip shifts with y: at left 0 and y 10 it covers x 10
    // to 17.
    if (left + y <= x && x <= left + y + 7) return 1;
    if (right - y - 7 <= x && x <= right - y) return 2;
    return 3;
}

std::vector<ToolbarPoint> ToolbarPolygon(int32_t w, int32_t h, int32_t o) {
    // For w 500, h 32, o 0: (2,2), (498,2), (468,32), (32,32). A larger o lowers and narrows the
    // top edge.
    return {{o + 2, o + 2}, {w - o - 2, o + 2}, {w - h, h}, {h, h}};
}

}  // namespace kvlc::display
