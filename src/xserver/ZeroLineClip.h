// Clipping of zero-width lines to boxes, exactly where the Bresenham walk crosses them.
#pragma once

namespace kvlc::xserver {

// Outcodes of a point against an inclusive clip rectangle.
enum ZeroClipOutcode : int { OutBelow = 1, OutAbove = 2, OutRight = 4, OutLeft = 8 };
// Octant bits of a zero-width line.
enum ZeroLineOctant : int { OctantYMajor = 1, OctantYDecreasing = 2, OctantXDecreasing = 4 };

// Outcode of (x, y) against the inclusive rectangle.
int ZeroClipOutcode(int x, int y, int xmin, int ymin, int xmax, int ymax);

// Moves the end points of a zero-width line onto the inclusive rectangle exactly where the
// unclipped Bresenham line crosses it. Returns 1 when some of the line is visible, -1 when none.
// pt1Clipped/pt2Clipped receive the outcodes by which each end point was moved (0: unmoved).
// bias is the screen's bit mask of octants whose first error term is lowered by one.
int ClipZeroWidthLine(int xmin, int ymin, int xmax, int ymax, int* x1, int* y1, int* x2, int* y2, unsigned adx,
                      unsigned ady, int* pt1Clipped, int* pt2Clipped, int octant, unsigned bias, int oc1, int oc2);

}  // namespace kvlc::xserver
