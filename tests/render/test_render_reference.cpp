// RENDER drawing against Xvfb: each case draws the same thing through libXrender on Xvfb and
// through message 120 on our core, and the destination pixels must be the same. Both sides
// composite with the system's pixman, so the match is exact.
#include "RenderScene.h"

#include "DrawingScene.h"

#include <catch2/catch.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <utility>

using namespace kvlc::render::test;

namespace {

constexpr int W = 24, H = 20;

// The standard fixes the sequence of std::mt19937, so a seed names the same pixels on both sides.
// One value is made per pixel whatever the depth, and mask clears the bits the depth does not
// have. Colours are not limited by their alpha, so a channel may exceed it.
std::vector<uint32_t> Noise(uint32_t seed, int count, uint32_t mask = 0xFFFFFFFFu) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> out(static_cast<size_t>(count));
    for (uint32_t& v : out) v = rng() & mask;
    return out;
}

// Draws on a scene; returns the pixmap to compare.
using Drawing = std::function<int(RenderScene&)>;

// Channels of two read-backs differ by at most tolerance (0: the images are the same).
bool Within(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int tolerance, std::string* message) {
    // Walks a's pixels and indexes b with them, so b has to be at least as long. Stops at the
    // first channel out of range and writes message only then.
    for (size_t i = 0; i < a.size(); ++i)
        for (int shift = 0; shift < 32; shift += 8) {
            const int d = int(a[i] >> shift & 0xFF) - int(b[i] >> shift & 0xFF);
            if (d > tolerance || d < -tolerance) {
                *message = "pixel " + std::to_string(i) + " differs by " + std::to_string(d);
                return false;
            }
        }
    return true;
}

// Draws `ours` on our core and `theirs` on the reference, or with onCore on a second core (for a
// request the reference cannot make), and compares the pixmaps they return.
void CompareDrawings(const std::string& name, const Drawing& ours, const Drawing& theirs, bool onCore, int width,
                     int height, int depth, int tolerance = 0) {
    // Declared outside the block because the reference scene is destroyed at its closing brace,
    // before the next scene is made, and the pixels have to outlive it.
    std::vector<uint32_t> expected;
    {
        // One core at a time: the core's screen is the process's.
        std::string error;
        std::unique_ptr<RenderScene> reference = onCore ? NewCoreRenderScene() : NewXrenderScene(&error);
        if (!reference) {
            // FAIL ends the test case. The return after WARN leaves only this comparison, so a
            // case with many drawings warns for each of them and goes on.
            if (kvlc::xserver::test::ReferenceRequired()) FAIL("no reference X server: " << error);
            WARN("SKIPPED, run by hand without a reference X server (" << error << ")");
            return;
        }
        expected = reference->Read(theirs(*reference));
    }
    std::unique_ptr<RenderScene> core = NewCoreRenderScene();
    const std::vector<uint32_t> got = core->Read(ours(*core));
    std::string message;
    const bool same = tolerance ? Within(got, expected, tolerance, &message)
                                : kvlc::xserver::test::SameImages("render-" + name, got, expected, width, height, depth,
                                                                  &message);
    INFO(name << ": " << message);
    // CHECK lets the remaining comparisons of a loop run after a mismatch, and the INFO above
    // names the drawing that failed.
    CHECK(same);
}

void Compare(const std::string& name, const Drawing& draw, int width = W, int height = H, int depth = 32,
             int tolerance = 0) {
    // The drawing runs twice, on two scenes, so it has to be repeatable: its seeds must be the
    // same both times and no ids may be kept from one run to the next.
    CompareDrawings(name, draw, draw, false, width, height, depth, tolerance);
}

// A destination of random pixels in the format, its picture, and a random ARGB source picture.
struct Pair {
    int destinationPixmap, destination, source;
};
Pair Setup(RenderScene& s, Format destinationFormat = Format::ARGB32, uint32_t seed = 1) {
    const int depth = destinationFormat == Format::RGB24 ? 24 : 32;
    Pair p;
    p.destinationPixmap = s.Pixmap(W, H, depth, Noise(seed, W * H, depth == 24 ? 0xFFFFFF : 0xFFFFFFFF));
    p.destination = s.Picture(p.destinationPixmap, destinationFormat);
    p.source = s.Picture(s.Pixmap(W, H, 32, Noise(seed + 1, W * H)), Format::ARGB32);
    return p;
}

std::vector<uint8_t> AllOperators() {
    // Collects 0 to 13, 16 to 27, 32 to 43 and 48 to 62, 53 operators in all; the loop's upper end
    // closes the last range.
    std::vector<uint8_t> ops;
    for (int op = 0; op <= 62; ++op)
        if (op <= 13 || (op >= 16 && op <= 27) || (op >= 32 && op <= 43) || op >= 48) ops.push_back(uint8_t(op));
    return ops;
}

// Fills the upper two rows, c and f being the offsets, with 0, 0, 1 below, so the result is
// affine. RENDER maps destination positions to source positions with it: a = 0.6 moves 0.6 source
// pixels for a step of one, which enlarges the source.
pixman_transform_t Matrix(double a, double b, double c, double d, double e, double f) {
    pixman_transform_t t{};
    const double m[3][3] = {{a, b, c}, {d, e, f}, {0, 0, 1}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t.matrix[i][j] = pixman_double_to_fixed(m[i][j]);
    return t;
}

pixman_gradient_stop_t Stop(double at, uint16_t r, uint16_t g, uint16_t b, uint16_t a) {
    return pixman_gradient_stop_t{pixman_double_to_fixed(at), {r, g, b, a}};
}

pixman_fixed_t F(double v) { return pixman_double_to_fixed(v); }

}  // namespace

TEST_CASE("Every operator, with no mask, an alpha mask and a component-alpha mask", "[render][reference]") {
    for (uint8_t op : AllOperators()) {
        // 0 draws without a mask, 1 with an 8-bit alpha mask, 2 with a 32-bit mask whose four
        // channels scale the matching source channels. With 53 operators that makes 159
        // comparisons.
        for (int mask = 0; mask < 3; ++mask) {
            Compare("op" + std::to_string(op) + "-mask" + std::to_string(mask), [&](RenderScene& s) {
                Pair p = Setup(s, Format::ARGB32, op);
                int m = -1;
                if (mask == 1) m = s.Picture(s.Pixmap(W, H, 8, Noise(op + 7u, W * H, 0xFF)), Format::A8);
                if (mask == 2) {
                    m = s.Picture(s.Pixmap(W, H, 32, Noise(op + 9u, W * H)), Format::ARGB32);
                    s.SetComponentAlpha(m, true);
                }
                // Source, mask and destination start at different offsets, so mixed-up origins
                // show. The 21 x 16 area at (1, 2) leaves a border of untouched pixels, which are
                // compared too.
                s.Composite(op, p.source, m, p.destination, 2, 1, 3, 0, 1, 2, W - 3, H - 4);
                return p.destinationPixmap;
            });
        }
    }
}

TEST_CASE("Opaque sources and destinations (the reduced operators)", "[render][reference]") {
    for (uint8_t op : {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16, 33}) {
        // With sx -2 the two left columns are read outside the source pixmap and are transparent
        // there, so a shortcut that takes the source as opaque must not cover them.
        for (int sx : {0, -2}) {
            Compare(
                "opaque-op" + std::to_string(op) + "-sx" + std::to_string(sx),
                [&](RenderScene& s) {
                    Pair p = Setup(s, Format::RGB24, op);
                    const int source = s.Picture(s.Pixmap(W, H, 24, Noise(op + 3u, W * H, 0xFFFFFF)), Format::RGB24);
                    s.Composite(op, source, -1, p.destination, int16_t(sx), 0, 0, 0, 0, 0, W, H);
                    s.Composite(op, p.source, -1, p.destination, 1, 1, 0, 0, 4, 4, 10, 10);
                    return p.destinationPixmap;
                },
                W, H, 24);
        }
    }
}

// Multiply between 32-bit pictures is composited row by row without pixman's general path: every
// row length up to past a vector's end, pictures without alpha on either side, clips, and the
// cases it leaves to pixman (sources read outside their pixmap, one pixmap on both sides).
TEST_CASE("Multiply between ARGB and RGB pictures", "[render][reference]") {
    for (Format df : {Format::ARGB32, Format::RGB24}) {
        for (Format sf : {Format::ARGB32, Format::RGB24}) {
            const int depth = df == Format::RGB24 ? 24 : 32;
            const std::string name = std::string("multiply-d") + std::to_string(depth) + "-s" +
                                     (sf == Format::RGB24 ? "24" : "32");
            auto source = [sf](RenderScene& s, uint32_t seed) {
                const bool rgb = sf == Format::RGB24;
                return s.Picture(s.Pixmap(W, H, rgb ? 24 : 32, Noise(seed, W * H, rgb ? 0xFFFFFF : 0xFFFFFFFF)), sf);
            };
            Compare(
                name + "-rows",
                [&](RenderScene& s) {
                    Pair p = Setup(s, df, 41);
                    const int src = source(s, 42);
                    // Width w goes to rows 2w and 2w + 1 from column w - 1, so the strips do not
                    // overlap and begin at shifting offsets; w = 9 fills the last two rows, 18 and
                    // 19. Rows 0 and 1 stay free for the wide strip that follows.
                    for (int w = 1; w <= 9; ++w)
                        s.Composite(48, src, -1, p.destination, int16_t(w), int16_t(w), 0, 0, int16_t(w - 1),
                                    int16_t(2 * w), uint16_t(w), 2);
                    s.Composite(48, src, -1, p.destination, 0, 0, 0, 0, 3, 0, W - 3, 1);
                    return p.destinationPixmap;
                },
                W, H, depth);
            Compare(
                name + "-clip-edges",
                [&](RenderScene& s) {
                    Pair p = Setup(s, df, 43);
                    const int src = source(s, 44);
                    s.SetClip(p.destination, 1, 2, {{0, 0, 7, 5}, {9, 0, 13, 5}, {2, 8, 21, 15}});
                    // Runs past the pixmap on all four sides. Being 28 x 23, it also reads beyond
                    // the 24 x 20 source on the right and at the bottom, where the source is
                    // transparent until the repeat is set below.
                    s.Composite(48, src, -1, p.destination, 0, 0, 0, 0, -2, -1, W + 4, H + 3);
                    s.Composite(48, src, -1, p.destination, -3, 4, 0, 0, 0, 0, 12, 12);
                    s.SetRepeat(src, 1);
                    // From (17, 15) a 15 x 11 area reaches column 31 and row 25, so it wraps
                    // around in both directions.
                    s.Composite(48, src, -1, p.destination, 17, 15, 0, 0, 2, 2, 15, 11);
                    // Source and destination are one pixmap and overlap, shifted by one pixel. The
                    // result depends on the order in which pixels are read and written, and that
                    // order has to give what the reference gives.
                    s.Composite(48, p.destination, -1, p.destination, 0, 0, 0, 0, 1, 1, 10, 10);
                    return p.destinationPixmap;
                },
                W, H, depth);
        }
    }
}

TEST_CASE("Transforms, filters and repeat modes of the source", "[render][reference]") {
    struct Case {
        const char* name;
        pixman_transform_t transform;
        // Filter index as sent: 0 nearest, 1 bilinear, 2 fast, 3 good, 4 best, 5 convolution, the
        // one that is given parameters here.
        int filter;
        std::vector<pixman_fixed_t> params;
        // 0 leaves the outside of the source transparent, 1 tiles it, 2 extends its edge pixels
        // and 3 mirrors it.
        int repeat;
    };
    // Kernel width and height, 3 by 3, followed by nine weights. 1/9 truncates to 7281 in 16.16,
    // so the weights sum to 65529, just under one.
    const std::vector<pixman_fixed_t> blur = {F(3),       F(3),       F(1.0 / 9), F(1.0 / 9), F(1.0 / 9), F(1.0 / 9),
                                              F(1.0 / 9), F(1.0 / 9), F(1.0 / 9), F(1.0 / 9), F(1.0 / 9)};
    const Case cases[] = {
        {"scale-nearest", Matrix(0.6, 0, 0, 0, 0.7, 0), 0, {}, 0},
        {"scale-bilinear", Matrix(0.6, 0, 0, 0, 0.7, 0), 1, {}, 0},
        {"scale-good-normal", Matrix(1.7, 0, -3, 0, 1.3, 2), 3, {}, 1},
        {"rotate-best-pad", Matrix(0.8, -0.6, 4, 0.6, 0.8, -3), 4, {}, 2},
        {"rotate-fast-reflect", Matrix(0.8, 0.6, -2, -0.6, 0.8, 5), 2, {}, 3},
        {"identity-convolution", Matrix(1, 0, 0, 0, 1, 0), 5, blur, 0},
        {"shear-convolution-normal", Matrix(1, 0.3, 0, 0, 1, 0), 5, blur, 1},
        {"projective-bilinear", Matrix(1, 0, 0, 0, 1, 0), 1, {}, 1},
    };
    for (const Case& c : cases) {
        Compare(std::string("transform-") + c.name, [&](RenderScene& s) {
            Pair p = Setup(s, Format::ARGB32, 11);
            pixman_transform_t t = c.transform;
            // Matrix() makes affine transforms, so the projective term is set here. The divisor
            // becomes 1 + 0.01 x, which reaches about 1.2 at the right edge of the drawing.
            if (std::string(c.name) == "projective-bilinear") t.matrix[2][0] = F(0.01);
            s.SetTransform(p.source, t);
            s.SetFilter(p.source, c.filter, c.params);
            s.SetRepeat(p.source, c.repeat);
            s.Composite(3, p.source, -1, p.destination, -3, -2, 0, 0, 0, 0, W, H);
            return p.destinationPixmap;
        });
    }
}

TEST_CASE("Alpha maps of sources and destinations, and clips", "[render][reference]") {
    Compare("source-alpha-map", [](RenderScene& s) {
        Pair p = Setup(s, Format::ARGB32, 21);
        const int alpha = s.Picture(s.Pixmap(W, H, 8, Noise(22, W * H, 0xFF)), Format::A8);
        // The alpha of the source comes from the map, whose origin lies at (3, 2) of the source:
        // source pixel (5, 5) takes its alpha from map pixel (2, 3).
        s.SetAlphaMap(p.source, alpha, 3, 2);
        s.Composite(3, p.source, -1, p.destination, 0, 0, 0, 0, 0, 0, W, H);
        return p.destinationPixmap;
    });
    Compare(
        "destination-alpha-map",
        [](RenderScene& s) {
            Pair p = Setup(s, Format::ARGB32, 23);
            const int alphaPixmap = s.Pixmap(W, H, 8, Noise(24, W * H, 0xFF));
            const int alpha = s.Picture(alphaPixmap, Format::A8);
            s.SetAlphaMap(p.destination, alpha, -2, 1);
            s.Composite(3, p.source, -1, p.destination, 0, 0, 0, 0, 0, 0, W, H);
            s.Fill(1, p.destination, 0x80406080, {{2, 2, 5, 5}});
            // Alpha written to the destination lands in the map's pixmap, so that is the one
            // compared, at depth 8. The map's origin (-2, 1) sends destination pixel (2, 2) to map
            // pixel (4, 1).
            return alphaPixmap;
        },
        W, H, 8);
    Compare("clip-boxes-with-origin", [](RenderScene& s) {
        Pair p = Setup(s, Format::ARGB32, 25);
        s.SetClip(p.destination, 3, -1, {{0, 2, 6, 5}, {9, 2, 14, 5}, {2, 7, 20, 12}});
        // The clip stays on the picture and limits both the composite and the fill after it,
        // though both ask for the whole pixmap.
        s.Composite(12, p.source, -1, p.destination, 0, 0, 0, 0, 0, 0, W, H);
        s.Fill(3, p.destination, 0x80ff8000, {{0, 0, W, H}});
        return p.destinationPixmap;
    });
    Compare("mask-clip-ignored", [](RenderScene& s) {
        Pair p = Setup(s, Format::ARGB32, 27);
        const int mask = s.Picture(s.Pixmap(W, H, 8, Noise(28, W * H, 0xFF)), Format::A8);
        // A clip on a mask picture must have no effect on the drawing. If it were honoured, the
        // mask would be cut down to this box and the destination would keep its pixels elsewhere.
        s.SetClip(mask, 0, 0, {{2, 2, 8, 8}});
        s.Composite(3, p.source, mask, p.destination, 0, 0, 0, 0, 0, 0, W, H);
        return p.destinationPixmap;
    });
}

TEST_CASE("Gradients and solid fills as sources", "[render][reference]") {
    const std::vector<pixman_gradient_stop_t> stops = {Stop(0, 0xffff, 0, 0, 0xffff), Stop(0.4, 0, 0x8000, 0, 0x8000),
                                                       Stop(1, 0, 0, 0xffff, 0xffff)};
    struct Case {
        const char* name;
        // A function rather than an id, because the source has to be made anew on each scene. The
        // gradient lambdas hold stops by reference, which outlives the comparisons.
        std::function<int(RenderScene&)> make;
        int repeat;
    };
    const Case cases[] = {
        {"linear",
         [&](RenderScene& s) {
             return s.Linear({F(2), F(3)}, {F(20), F(15)}, stops);
         },
         0},
        {"linear-repeat",
         [&](RenderScene& s) {
             // The gradient line is about 6.3 pixels long, far shorter than the pixmap is wide, so
             // the repeat runs through several periods.
             return s.Linear({F(2), F(3)}, {F(8), F(5)}, stops);
         },
         1},
        {"linear-reflect",
         [&](RenderScene& s) {
             return s.Linear({F(2), F(3)}, {F(8), F(5)}, stops);
         },
         3},
        {"radial",
         [&](RenderScene& s) {
             return s.Radial({F(10), F(10)}, F(2), {F(12), F(9)}, F(11), stops);
         },
         0},
        {"radial-pad",
         [&](RenderScene& s) {
             return s.Radial({F(10), F(10)}, F(0), {F(10), F(10)}, F(6), stops);
         },
         2},
        {"conical",
         [&](RenderScene& s) {
             return s.Conical({F(12), F(10)}, F(30), stops);
         },
         0},
        {"solid", [&](RenderScene& s) { return s.Solid(0x80204060); }, 0},
    };
    for (const Case& c : cases) {
        Compare(std::string("gradient-") + c.name, [&](RenderScene& s) {
            Pair p = Setup(s, Format::ARGB32, 31);
            const int source = c.make(s);
            if (c.repeat) s.SetRepeat(source, c.repeat);
            s.Composite(3, source, -1, p.destination, 0, 0, 0, 0, 0, 0, W, H);
            return p.destinationPixmap;
        });
    }
}

TEST_CASE("Rectangle fills", "[render][reference]") {
    // x, y, width, height. The first two overlap in a 2 x 2 square, the third runs off the left
    // and bottom edges and the fourth off the right, so clipping and repeated blending are
    // compared too.
    const std::vector<FillRect> rects = {{1, 1, 5, 4}, {4, 3, 10, 10}, {-3, 15, 8, 20}, {20, 0, 10, 3}};
    for (uint8_t op : {0, 1, 3, 5, 8, 12, 13, 19, 50}) {
        for (uint32_t colour : {0xff336699u, 0x80402010u, 0x00000000u}) {
            for (Format format : {Format::ARGB32, Format::RGB24}) {
                const int depth = format == Format::RGB24 ? 24 : 32;
                // Blending fills composite a repeating 1 x 1 picture of the colour; the reference
                // composites a solid-fill picture, which pixman's saturate rounds differently (by
                // at most 1 per channel). Every other operator gives the same bytes.
                Compare(
                    "fill-op" + std::to_string(op) + "-" + std::to_string(colour) + "-d" + std::to_string(depth),
                    [&](RenderScene& s) {
                        Pair p = Setup(s, format, op);
                        s.Fill(op, p.destination, colour, rects);
                        return p.destinationPixmap;
                    },
                    W, H, depth, op == 13 ? 1 : 0);
            }
        }
    }
}

TEST_CASE("Trapezoids in the three encodings, with and without a mask format", "[render][reference]") {
    // Edges from the top line to the bottom line; x on 1/256 steps so the compact forms hold them.
    const std::vector<pixman_trapezoid_t> traps = {
        {F(1.5), F(9.25), {{F(2.0), F(1.5)}, {F(0.5), F(9.25)}}, {{F(12.75), F(1.5)}, {F(16.5), F(9.25)}}},
        {F(6), F(17.75), {{F(8.25), F(6)}, {F(3.5), F(17.75)}}, {{F(21.5), F(6)}, {F(14.125), F(17.75)}}},
        {F(12.5), F(19), {{F(1), F(12.5)}, {F(1), F(19)}}, {{F(6.5), F(12.5)}, {F(9), F(19)}}},
    };
    // Named constants because the mask is passed by address; a null pointer stands for no mask
    // format, where trapezoids are composited one by one. With a format they are first gathered in
    // one mask, and the difference shows where the first two overlap.
    const Format a8 = Format::A8, a1 = Format::A1;
    for (TrapEncoding encoding : {TrapEncoding::Full, TrapEncoding::Compact18, TrapEncoding::Compact12}) {
        for (const Format* mask : {static_cast<const Format*>(nullptr), &a8, &a1}) {
            for (int edge : {0, 1}) {
                for (uint8_t op : {3, 12}) {
                    const std::string name = "traps-e" + std::to_string(int(encoding)) + "-m" +
                                             std::to_string(mask ? int(*mask) : -1) + "-edge" + std::to_string(edge) +
                                             "-op" + std::to_string(op);
                    Compare(name, [&](RenderScene& s) {
                        Pair p = Setup(s, Format::ARGB32, 41);
                        s.SetPolyEdge(p.destination, edge);
                        s.Trapezoids(op, p.source, p.destination, mask, 3, 2, traps, encoding);
                        return p.destinationPixmap;
                    });
                }
            }
        }
    }
    Compare(
        "add-traps",
        [](RenderScene& s) {
            // Coverage is added to a background of 0x10 instead of zero, so adding can be told
            // from overwriting; the sum stops at 0xFF.
            const int pixmap = s.Pixmap(W, H, 8, std::vector<uint32_t>(W * H, 0x10));
            const int picture = s.Picture(pixmap, Format::A8);
            // Left x, right x and y of the top line, then of the bottom line. With the offset (2,
            // -1) the first top line runs from 4 to 11.5 at y = 0.25.
            const std::vector<pixman_trap_t> spans = {{{F(2), F(9.5), F(1.25)}, {F(0.5), F(14), F(8.75)}},
                                                      {{F(5), F(6), F(9)}, {F(1), F(20), F(17.5)}}};
            s.AddTraps(picture, 2, -1, spans);
            return pixmap;
        },
        W, H, 8);
}

TEST_CASE("Glyph runs: masks, set switches and id sizes", "[render][reference]") {
    auto glyph = [](uint32_t id, uint16_t w, uint16_t h, int16_t x, int16_t y, int16_t xOff, int bytesPerPixel) {
        GlyphImage g{id, w, h, x, y, xOff, 0, {}};
        // Rows are padded to four bytes: 6 pixels of one byte take 8, 4 pixels of four bytes take
        // 16. The padding is filled with noise as well, so reading it as pixels would show.
        const size_t stride = (size_t(w) * size_t(bytesPerPixel) + 3) & ~size_t(3);
        std::mt19937 rng(id);
        g.bytes.resize(stride * h);
        for (uint8_t& b : g.bytes) b = uint8_t(rng());
        return g;
    };
    const Format a8 = Format::A8;
    for (int idBytes : {1, 2, 4}) {
        for (const Format* mask : {static_cast<const Format*>(nullptr), &a8}) {
            for (uint8_t op : {3, 12}) {
                const std::string name = "glyphs-id" + std::to_string(idBytes) + "-m" +
                                         std::to_string(mask != nullptr) + "-op" + std::to_string(op);
                Compare(name, [&](RenderScene& s) {
                    Pair p = Setup(s, Format::ARGB32, 51);
                    const int alphaSet = s.GlyphSet(Format::A8);
                    const int colourSet = s.GlyphSet(Format::ARGB32);
                    // Needs the full id width. 200 and 60000 also have the top bit of theirs set,
                    // so an id read as signed would miss its glyph.
                    const uint32_t big = idBytes == 1 ? 200 : idBytes == 2 ? 60000 : 0x12345678;
                    for (uint32_t id : {1u, 2u, big}) s.AddGlyph(alphaSet, glyph(id, 5 + id % 3, 7, 1, 6, 6, 1));
                    s.AddGlyph(colourSet, glyph(3, 4, 4, 0, 3, 5, 4));
                    // Set, pen offset and ids. Four advances of 6 carry the pen 24 to the right,
                    // the width of the pixmap, and -20 brings it back. The third element switches
                    // to the ARGB set and the last one returns to the alpha set.
                    const std::vector<GlyphElement> run = {
                        {alphaSet, 1, 8, {1, 2, big, 1}},
                        {alphaSet, -20, 6, {2, 9, 1}},  // 9 is not in the set
                        {colourSet, 3, -4, {3, 3}},
                        {alphaSet, 0, 3, {big}},
                    };
                    s.Glyphs(op, p.source, p.destination, mask, 2, 1, run, idBytes);
                    return p.destinationPixmap;
                });
            }
        }
    }
}

namespace {

// Depth 32 is taken out because shifting a 32-bit value by 32 is undefined. Depth 8 gives 0xFF and
// depth 1 gives 1.
uint32_t DepthMask(int depth) { return depth >= 32 ? 0xFFFFFFFFu : (1u << depth) - 1; }

std::string FormatName(const OfferedFormat& f) {
    char text[32];
    std::snprintf(text, sizeof text, "%08x-d%d", uint32_t(f.format), f.depth);
    return text;
}

// The reference's formats; none (and a failure under the test command) when it cannot be reached.
std::vector<OfferedFormat> OfferedFormats() {
    // An empty list leaves the callers' loops with nothing to do, so without the FAIL a run that
    // requires the reference would pass having compared nothing.
    std::vector<OfferedFormat> formats = ReferenceFormats();
    if (formats.empty() && kvlc::xserver::test::ReferenceRequired()) FAIL("no reference X server");
    return formats;
}

// A pixmap of random pixels of the format's depth and its picture.
std::pair<int, int> Random(RenderScene& s, const OfferedFormat& f, uint32_t seed) {
    const int pixmap = s.Pixmap(W, H, f.depth, Noise(seed, W * H, DepthMask(f.depth)));
    return {pixmap, s.Picture(pixmap, f.format)};
}

const std::vector<pixman_trapezoid_t>& Trapezoids() {
    static const std::vector<pixman_trapezoid_t> traps = {
        {F(1.5), F(9.25), {{F(2.0), F(1.5)}, {F(0.5), F(9.25)}}, {{F(12.75), F(1.5)}, {F(16.5), F(9.25)}}},
        {F(6), F(17.75), {{F(8.25), F(6)}, {F(3.5), F(17.75)}}, {{F(21.5), F(6)}, {F(14.125), F(17.75)}}},
    };
    return traps;
}

// Trapezoids (shape 0), a triangle strip (1) or a fan (2), overlapping.
void Shapes(RenderScene& s, int shape, uint8_t op, int source, int destination, const Format* mask) {
    // A strip makes a triangle of each three consecutive points, so five points give three. The
    // fan joins its first point, near the middle, to consecutive pairs of the others: six points
    // give four.
    static const std::vector<pixman_point_fixed_t> strip = {
        {F(2), F(1.5)}, {F(14.25), F(3)}, {F(4), F(12.5)}, {F(20.5), F(14)}, {F(8.75), F(19)}};
    static const std::vector<pixman_point_fixed_t> fan = {{F(11), F(10)}, {F(2.5), F(2)},  {F(20), F(3.25)},
                                                          {F(22), F(17)}, {F(5), F(18.5)}, {F(1), F(6)}};
    if (shape == 0)
        s.Trapezoids(op, source, destination, mask, 3, 2, Trapezoids(), TrapEncoding::Full);
    else
        s.Triangles(op, source, destination, mask, 3, 2, shape == 1 ? strip : fan, shape == 2);
}

}  // namespace

TEST_CASE("Composites with every picture format of the reference as destination, source and mask",
          "[render][reference]") {
    const char* const roles[] = {"destination", "source", "mask"};
    uint32_t seed = 100;
    for (const OfferedFormat& f : OfferedFormats()) {
        for (int role = 0; role < 3; ++role) {
            for (uint8_t op : {1, 3, 12}) {
                // A new seed for each comparison. The lambda captures it by reference, but both
                // runs finish inside Compare before it changes, so the two scenes get the same
                // noise.
                ++seed;
                Compare(
                    std::string("composite-") + roles[role] + "-" + FormatName(f) + "-op" + std::to_string(op),
                    [&](RenderScene& s) {
                        const auto [pixmap, picture] = Random(s, f, seed);
                        if (role == 0) {
                            const int source = s.Picture(s.Pixmap(W, H, 32, Noise(seed + 1, W * H)), Format::ARGB32);
                            const int mask = s.Picture(s.Pixmap(W, H, 8, Noise(seed + 2, W * H, 0xFF)), Format::A8);
                            s.Composite(op, source, mask, picture, 1, 2, 0, 1, 2, 1, W - 3, H - 2);
                            return pixmap;
                        }
                        Pair p = Setup(s, Format::ARGB32, seed + 3);
                        if (role == 1)
                            s.Composite(op, picture, -1, p.destination, 2, 1, 0, 0, 1, 2, W - 3, H - 3);
                        else
                            s.Composite(op, p.source, picture, p.destination, 0, 1, 2, 1, 1, 0, W - 2, H - 2);
                        return p.destinationPixmap;
                    },
                    W, H, role == 0 ? f.depth : 32);
            }
        }
    }
}

// A mask format that is not alpha-only stands for the a1, a4 or a8 mask of its alpha size (the
// reference draws nothing for it): such requests are compared with the same request made with that
// mask, on the reference, or on a second core when the reference lacks the format (a4).
TEST_CASE("Trapezoids and triangles with every mask format of the reference, and onto every format",
          "[render][reference]") {
    const std::vector<OfferedFormat> formats = OfferedFormats();
    const char* const shapes[] = {"trapezoids", "strip", "fan"};
    const Format a8 = Format::A8;
    for (const OfferedFormat& f : formats) {
        const uint32_t code = uint32_t(f.format);
        const int alpha = PIXMAN_FORMAT_A(code);
        // a1r5g5b5 has one alpha bit and maps to a1, a4r4g4b4 maps to a4, and other sizes, such as
        // 8, 2 or none, map to a8.
        const Format chosen = alpha == 1 ? Format::A1 : alpha == 4 ? Format(PIXMAN_a4) : Format::A8;
        const bool alphaOnly = PIXMAN_FORMAT_TYPE(code) == PIXMAN_TYPE_A;
        const bool offered = std::any_of(formats.begin(), formats.end(),
                                         [&](const OfferedFormat& o) { return o.format == chosen; });
        for (int shape = 0; shape < 3; ++shape) {
            for (uint8_t op : {3, 12}) {
                auto draw = [&](const Format* mask) {
                    // The returned drawing copies shape, op and the mask pointer. The formats
                    // pointed to live until the end of the loop's round, after the comparison is
                    // done.
                    return [=](RenderScene& s) {
                        Pair p = Setup(s, Format::ARGB32, 61 + uint32_t(shape));
                        Shapes(s, shape, op, p.source, p.destination, mask);
                        return p.destinationPixmap;
                    };
                };
                const std::string name = std::string(shapes[shape]) + "-mask-" + FormatName(f) + "-op" +
                                         std::to_string(op);
                // An alpha-only format is drawn as it is on both sides. Another format is compared
                // with its chosen mask on the reference. If the reference lacks that mask, both
                // drawings run on our core, which shows that the two requests agree, not that they
                // match the reference.
                CompareDrawings(name, draw(&f.format), draw(alphaOnly ? &f.format : &chosen), !alphaOnly && !offered, W,
                                H, 32);
                // Onto a picture of the format, without a mask format and with an a8 one.
                for (const Format* mask : {static_cast<const Format*>(nullptr), &a8}) {
                    Compare(
                        std::string(shapes[shape]) + "-onto-" + FormatName(f) + (mask ? "-a8" : "") + "-op" +
                            std::to_string(op),
                        [&](RenderScene& s) {
                            const auto [pixmap, picture] = Random(s, f, 71 + uint32_t(shape));
                            const int source = s.Picture(s.Pixmap(W, H, 32, Noise(72, W * H)), Format::ARGB32);
                            Shapes(s, shape, op, source, picture, mask);
                            return pixmap;
                        },
                        W, H, f.depth);
                }
            }
        }
    }
}
