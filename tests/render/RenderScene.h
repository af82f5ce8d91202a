// The same RENDER drawing on two X servers: the reference Xvfb (through libXrender) and our core
// (through message 120, encoded here from the sub-op layouts). Tests describe the drawing once and
// compare the pixels read back. Handles are scene indexes; no X header is seen here.
#pragma once

#include <pixman.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvlc::render::test {

// Picture formats by their pixman codes (bits per pixel in bits 24-31): the standard ones of the
// reference by name, any other as Format(code).
enum class Format : uint32_t { ARGB32 = PIXMAN_a8r8g8b8, RGB24 = PIXMAN_x8r8g8b8, A8 = PIXMAN_a8, A1 = PIXMAN_a1 };

// A picture format the reference offers, with the depth it is offered at.
struct OfferedFormat {
    Format format;
    int depth;
};

struct Box {
    int16_t x1, y1, x2, y2;
};

struct FillRect {
    int16_t x, y;
    uint16_t width, height;
};

struct GlyphImage {
    uint32_t id;
    uint16_t width, height;
    int16_t x, y, xOff, yOff;
    std::vector<uint8_t> bytes;  // rows padded to 4 bytes
};

// One element of a glyph run: the set it draws from (a switch is sent when it changes), the pen
// offset, then the ids.
struct GlyphElement {
    int set;
    int16_t dx, dy;
    std::vector<uint32_t> ids;
};

// Compact trapezoid encodings of message 120 (sub-ops 20, 21, 22); the reference gets the
// trapezoids they stand for.
enum class TrapEncoding { Full, Compact18, Compact12 };

class RenderScene {
public:
    virtual ~RenderScene() = default;
    virtual const char* Name() const = 0;
    // A pixmap of depth 1, 4, 8, 16, 24 or 32 holding the pixels (row by row, one value per pixel).
    virtual int Pixmap(int width, int height, int depth, const std::vector<uint32_t>& pixels) = 0;
    // A picture of the pixmap in the format at the pixmap's depth.
    virtual int Picture(int pixmap, Format format) = 0;
    virtual int Solid(uint32_t argb) = 0;
    virtual int Linear(pixman_point_fixed_t p1, pixman_point_fixed_t p2,
                       const std::vector<pixman_gradient_stop_t>& stops) = 0;
    virtual int Radial(pixman_point_fixed_t inner, pixman_fixed_t innerRadius, pixman_point_fixed_t outer,
                       pixman_fixed_t outerRadius, const std::vector<pixman_gradient_stop_t>& stops) = 0;
    virtual int Conical(pixman_point_fixed_t centre, pixman_fixed_t angle,
                        const std::vector<pixman_gradient_stop_t>& stops) = 0;

    virtual void SetRepeat(int picture, int repeat) = 0;
    virtual void SetAlphaMap(int picture, int alphaMap, int16_t x, int16_t y) = 0;
    virtual void SetComponentAlpha(int picture, bool on) = 0;
    virtual void SetPolyEdge(int picture, int edge) = 0;
    virtual void SetClip(int picture, int16_t originX, int16_t originY, const std::vector<Box>& boxes) = 0;
    virtual void SetTransform(int picture, const pixman_transform_t& transform) = 0;
    // Filter index 0 "nearest", 1 "bilinear", 2 "fast", 3 "good", 4 "best", 5 "convolution".
    virtual void SetFilter(int picture, int index, const std::vector<pixman_fixed_t>& params) = 0;

    // mask -1: none.
    virtual void Composite(uint8_t op, int source, int mask, int destination, int16_t sx, int16_t sy, int16_t mx,
                           int16_t my, int16_t dx, int16_t dy, uint16_t width, uint16_t height) = 0;
    virtual void Fill(uint8_t op, int destination, uint32_t argb, const std::vector<FillRect>& rects) = 0;
    // maskFormat: a format or none (nullptr).
    virtual void Trapezoids(uint8_t op, int source, int destination, const Format* maskFormat, int16_t sx, int16_t sy,
                            const std::vector<pixman_trapezoid_t>& traps, TrapEncoding encoding) = 0;
    virtual void AddTraps(int picture, int16_t x, int16_t y, const std::vector<pixman_trap_t>& traps) = 0;
    // A triangle strip, or a fan around the first point; no RENDER message carries them to the
    // core, which gets them through the picture layer's own entry points.
    virtual void Triangles(uint8_t op, int source, int destination, const Format* maskFormat, int16_t sx, int16_t sy,
                           const std::vector<pixman_point_fixed_t>& points, bool fan) = 0;

    virtual int GlyphSet(Format format) = 0;
    virtual void AddGlyph(int set, const GlyphImage& glyph) = 0;
    // idBytes 1, 2 or 4.
    virtual void Glyphs(uint8_t op, int source, int destination, const Format* maskFormat, int16_t sx, int16_t sy,
                        const std::vector<GlyphElement>& elements, int idBytes) = 0;

    // Pixel values row by row, masked to the pixmap's depth.
    virtual std::vector<uint32_t> Read(int pixmap) = 0;
};

// The reference on the test command's Xvfb (or one started for the process); null with *error
// when it cannot be reached or lacks RENDER.
std::unique_ptr<RenderScene> NewXrenderScene(std::string* error);
// Our core with the picture layer, driven through message 120; its screen also has depths 4 and
// 16 (without visuals), as the reference has.
std::unique_ptr<RenderScene> NewCoreRenderScene();
// Every picture format of the reference, in its order; empty when it cannot be reached.
std::vector<OfferedFormat> ReferenceFormats();

}  // namespace kvlc::render::test
