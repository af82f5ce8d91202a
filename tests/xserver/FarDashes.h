// Dashed requests whose shapes reach tens of thousands of pixels beyond small pixmaps, cut into
// dashes by the thousand: drawing one must cost what the pixmap shows, not what the whole shape
// would cover. Shared by the reference tests and the drawing bench.
#pragma once

#include "DrawingScene.h"

#include "xserver/GC.h"
#include "xserver/Region.h"

#include <utility>
#include <vector>

namespace kvlc::xserver::test {

struct FarDashes {
    const char* name;
    int width, height, depth;  // of the pixmap
    GCSetup gc;                // double dashes, foreground 0x33, background 0x0f
    std::vector<Arc16> arcs;
    std::vector<XRectangle> rectangles;  // drawn when there are no arcs
};

inline std::vector<FarDashes> FarDashCases() {
    auto style = [](int function, int lineWidth, int cap, int join, int arcMode, std::vector<uint8_t> dashes,
                    int offset) {
        GCSetup s;
        s.function = function;
        s.lineWidth = lineWidth;
        s.lineStyle = 2;
        s.capStyle = cap;
        s.joinStyle = join;
        s.arcMode = arcMode;
        s.dashes = std::move(dashes);
        s.dashOffset = offset;
        s.foreground = 0x33;
        s.background = 0x0f;
        return s;
    };
    std::vector<FarDashes> c(5);
    c[0] = {"huge ellipse, clipped", 147, 45, 8, style(3, 0, 1, 1, 0, {10, 2, 8}, 23)};
    c[0].gc.clipOriginX = -16;
    c[0].gc.clip = {{132, 2, 118, 25}, {72, 18, 56, 38}, {132, 2, 58, 35}, {27, -18, 51, 27}, {107, -8, 68, 16}};
    c[0].arcs = {{135, 29, 45143, 64554, -16773, -23040}};
    c[1] = {"rectangles beyond 16 bits", 50, 70, 24, style(3, 0, 1, 0, 1, {8, 4, 232, 11, 4, 8, 2}, 3)};
    c[1].rectangles = {{59, 72, 27, 59414}, {-15, 32702, 32, 68}, {-27, -32750, 25, 0}};
    c[2] = {"wide arcs, one huge, clipped", 87, 16, 8, style(3, 2, 2, 1, 1, {4, 2, 5, 6}, 21)};
    c[2].gc.clipOriginY = 3;
    c[2].gc.clip = {{74, -2, 26, 16}, {26, 23, 5, 8}, {24, -6, 5, 8}};
    c[2].arcs = {{70, -3, 31, 20, -11520, -21683},
                 {-67, -12, 41, 16, 0, -26612},
                 {-18, -6, 61, 16, 0, 28800},
                 {106, 5, 939, 52388, 14455, 29162}};
    c[3] = {"huge arcs through a scratch bitmap", 150, 40, 24, style(14, 1, 0, 2, 0, {5}, 1)};
    c[3].arcs = {{-142, 3, 130, 71, 11424, 23040},
                 {-19, -23, 236, 52, -17951, 23040},
                 {-50, 46, 73, 49895, -23040, 23040},
                 {135, 43, 38, 9, 5760, -11520}};
    // Thousands of one-pixel dashes on the few rows the pixmap shows.
    c[4] = {"flat ellipse", 100, 10, 24, style(3, 2, 1, 0, 1, {1}, 0)};
    c[4].arcs = {{-32768, 4, 65535, 3, 0, 23040}};
    return c;
}

}  // namespace kvlc::xserver::test
