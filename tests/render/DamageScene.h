// One drawing call on a 200 x 150 pixmap of depth 24, made through the core or through the
// reference X server, and the damage it reported there (as rectangles, read as a pixel set).
// Behind this small interface no X header meets the core's names.
#pragma once

#include "DrawingScene.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace damage_reference {

using kvlc::xserver::test::Rect;

enum class Kind { FillRects, Rects, Lines, Segments, FillPoly, Arcs, FillArcs, Points, CopyArea, PutImage, Composite };

struct Call {
    const char* name;
    Kind kind;
    // Per kind: rectangles x, y, width, height; points x, y; segments x1, y1, x2, y2; arcs x, y,
    // width, height, angle1, angle2; CopyArea source x, y, width, height, destination x, y;
    // PutImage and Composite x, y, width, height.
    std::vector<int16_t> values;
    int lineWidth = 0, capStyle = 1, joinStyle = 0;
    int mode = 0;  // coordinate mode of points, lines and polygons: 0 origin, 1 previous
};

constexpr int Width = 200, Height = 150;

class DamageScene {
public:
    virtual ~DamageScene() = default;
    virtual std::vector<Rect> Draw(const Call& call) = 0;
};

// Null with a message when the reference or its damage extension cannot be reached.
std::unique_ptr<DamageScene> NewXvfbDamageScene(std::string* error);

}  // namespace damage_reference
