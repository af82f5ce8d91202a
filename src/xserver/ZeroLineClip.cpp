/*
 * Cuts a one-pixel line to a rectangle by solving for where its integer error walk crosses a
 * boundary, so the pixels kept match those of the uncut line. The main loop takes an end point
 * that lies outside, computes its crossing from an original end, recomputes its outcode and
 * repeats until both ends are inside or share an outside side. A case table picks the flags that
 * steer one shared rounding formula.
 */
#include "xserver/ZeroLineClip.h"

#include <cstdint>
#include <utility>

namespace kvlc::xserver {

// Each axis sets at most one bit. xmax and ymax count as inside, so a caller with half-open boxes
// passes x2 - 1 and y2 - 1.
int ZeroClipOutcode(int x, int y, int xmin, int ymin, int xmax, int ymax) {
    int oc = 0;
    if (x < xmin)
        oc |= OutLeft;
    else if (x > xmax)
        oc |= OutRight;
    if (y < ymin)
        oc |= OutAbove;
    else if (y > ymax)
        oc |= OutBelow;
    return oc;
}

namespace {

// Clip case codes by boundary (0 vertical, 1 horizontal), anchor (0 near, 1 far) and column
// (x-major/y-major, not swapped/swapped).
constexpr uint8_t ClipCases[2][2][4] = {
    {{0x12, 0x1a, 0x3c, 0x34}, {0x1a, 0x12, 0x10, 0x18}},
    {{0x2f, 0x27, 0x01, 0x09}, {0x03, 0x0b, 0x09, 0x01}},
};

// Solves for the steps along the boundary after d steps toward it. With code 0x12, adx 10, ady 5
// and d 1 this is (10 + 10 - bias) / 20: 1 without bias, 0 with it, just as the walk's error term
// settles that tie.
int64_t ClipDistance(int code, uint64_t adx, uint64_t ady, uint64_t d, unsigned bias) {
    int64_t r = int64_t(2 * ((code & 0x01) ? adx : ady) * d);
    if (code & 0x02)
        r += (code & 0x04) ? -int64_t(adx) : int64_t(adx);
    else
        r += (code & 0x04) ? -int64_t(ady) : int64_t(ady);
    uint64_t divisor = (code & 0x10) ? 2 * adx : 2 * ady;
    int64_t num = (code & 0x08) ? r + int64_t(bias) - 1 : r - int64_t(bias);
    // Vertical boundaries divide by 2 * adx and horizontal ones by 2 * ady, so zero means the line
    // runs parallel to the boundary.
    if (divisor == 0) return 0;
    uint64_t q = uint64_t(num) / divisor;
    if (num < 0) q = 0;  // only reachable for degenerate input; keeps the arithmetic defined
    return int64_t(q) + ((code & 0x20) ? 1 : 0);
}

}  // namespace

int ClipZeroWidthLine(int xmin, int ymin, int xmax, int ymax, int* newX1, int* newY1, int* newX2, int* newY2,
                      unsigned adx, unsigned ady, int* pt1Clipped, int* pt2Clipped, int octant, unsigned bias, int oc1,
                      int oc2) {
    int x1 = *newX1, y1 = *newY1, x2 = *newX2, y2 = *newY2;
    int x1o = x1, y1o = y1, x2o = x2, y2o = y2;
    int clip1 = 0, clip2 = 0;
    bool swapped = false;
    const bool xmajor = !(octant & OctantYMajor);
    // Reduces the mask to this octant's bit: 216 gives 1 for octant 3 and 0 for octant 0.
    bias = (bias >> octant) & 1;
    int result = 0;
    // Each end point is moved at most once per boundary; the bound guards against degenerate input.
    for (int iteration = 0;; ++iteration) {
        if ((oc1 & oc2) != 0 || iteration > 16) {
            clip1 = oc1;
            clip2 = oc2;
            result = -1;
            break;
        }
        if ((oc1 | oc2) == 0) {
            if (swapped) {
                std::swap(x1, x2);
                std::swap(y1, y2);
                std::swap(clip1, clip2);
            }
            result = 1;
            break;
        }
        if (oc1 == 0) {
            std::swap(x1, x2);
            std::swap(y1, y2);
            // The original ends must change places too, because distances are measured from them
            // and not from points already moved and rounded.
            std::swap(x1o, x2o);
            std::swap(y1o, y2o);
            std::swap(oc1, oc2);
            std::swap(clip1, clip2);
            swapped = !swapped;
        }
        clip1 |= oc1;
        const int column = (xmajor ? 0 : 2) + (swapped ? 1 : 0);
        // Boundary order: left, above, right, below.
        int boundary;
        if (oc1 & OutLeft)
            boundary = OutLeft;
        else if (oc1 & OutAbove)
            boundary = OutAbove;
        else if (oc1 & OutRight)
            boundary = OutRight;
        else
            boundary = OutBelow;
        const bool vertical = boundary == OutLeft || boundary == OutRight;
        int64_t d;
        bool far = false;
        int anchor;
        bool negative;
        if (vertical) {
            d = boundary == OutLeft ? int64_t(xmin) - x1o : int64_t(x1o) - xmax;
            anchor = y1o;
            // A distance outside 0 to 32767 is replaced by one from the other original end: with
            // xmin 0 and x1o -40000, d becomes x2o - xmin.
            if (uint32_t(d) > 32767 || d < 0) {
                far = true;
                d = boundary == OutLeft ? int64_t(x2o) - xmin : int64_t(xmax) - x2o;
                anchor = y2o;
            }
            negative = (octant & OctantYDecreasing) != 0;
        } else {
            d = boundary == OutAbove ? int64_t(ymin) - y1o : int64_t(y1o) - ymax;
            anchor = x1o;
            if (uint32_t(d) > 32767 || d < 0) {
                far = true;
                d = boundary == OutAbove ? int64_t(y2o) - ymin : int64_t(ymax) - y2o;
                anchor = x2o;
            }
            negative = (octant & OctantXDecreasing) != 0;
        }
        // Counting back from the far end reverses the direction, and so does exchanging the ends;
        // both together cancel out.
        if (far) negative = !negative;
        if (swapped) negative = !negative;
        int code = ClipCases[vertical ? 0 : 1][far ? 1 : 0][column];
        int64_t u = ClipDistance(code, adx, ady, uint64_t(d < 0 ? 0 : d), bias);
        int64_t value = negative ? int64_t(anchor) - u : int64_t(anchor) + u;
        if (value > 0x3fffffff) value = 0x3fffffff;
        if (value < -0x3fffffff) value = -0x3fffffff;
        if (vertical) {
            x1 = boundary == OutLeft ? xmin : xmax;
            y1 = int(value);
        } else {
            y1 = boundary == OutAbove ? ymin : ymax;
            x1 = int(value);
        }
        oc1 = ZeroClipOutcode(x1, y1, xmin, ymin, xmax, ymax);
        if (oc1 & oc2) {
            clip1 = oc1;
            clip2 = oc2;
            result = -1;
            break;
        }
    }
    if (result == -1 && swapped) {
        // The points are reported as they stand, in the caller's order.
        std::swap(x1, x2);
        std::swap(y1, y2);
        std::swap(clip1, clip2);
    }
    *newX1 = x1;
    *newY1 = y1;
    *newX2 = x2;
    *newY2 = y2;
    *pt1Clipped = clip1;
    *pt2Clipped = clip2;
    // Even for -1 the outputs have been written and may hold partly clipped points, so a caller
    // testing several boxes needs fresh copies for each.
    return result;
}

}  // namespace kvlc::xserver
