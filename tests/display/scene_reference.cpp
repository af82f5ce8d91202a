// Replays a scene of display messages ("op hex [pixels]" lines, as scene_render reads them) on the
// reference X server through xref::Reference and writes what the root shows as a binary PPM.
// The single-window mode keeps every window in the root's pixmap: windows are bordered rectangles
// nested in their parents' insides, and drawing into one is clipped to the part of its inside
// that its ancestors show, no mapped sibling above it or above an ancestor covers, and none of its
// mapped children covers. Knows the messages of the scenes: 1, 3, 10-17, 22, 23, 25, 59, 72, 75,
// 84, 87, 88, 123-125 and image packets (20); the pixels column gives an image packet's decoded
// depth-24 pixels (4 bytes each), and a video frame's picture when that frame is the one that stays
// (64 pixels wide).
#include "XReference.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvlc::xserver::test::GCSetup;
using kvlc::xserver::test::Rect;

struct Reader {
    const std::vector<uint8_t>& b;
    size_t at = 0;
    bool ok = true;
    uint32_t take(int n) {
        if (at + size_t(n) > b.size()) {
            ok = false;
            return 0;
        }
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint32_t(b[at + size_t(i)]) << (8 * i);
        at += size_t(n);
        return v;
    }
    uint32_t u8() { return take(1); }
    uint32_t u16() { return take(2); }
    int32_t i16() { return int16_t(take(2)); }
    uint32_t u32() { return take(4); }
};

// The video pictures of the scenes are 64 pixels wide.
constexpr int VideoWidth = 64;

// A varint of message 25: 7 bits a byte, lowest first.
uint32_t Varint(Reader* in) {
    uint32_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
        const uint32_t byte = in->u8();
        v |= (byte & 0x7F) << shift;
        if (!(byte & 0x80)) break;
    }
    return v;
}

struct Box {
    int x1, y1, x2, y2;
    bool empty() const { return x1 >= x2 || y1 >= y2; }
};

// The parts of every box outside `cut`.
std::vector<Box> Subtract(const std::vector<Box>& boxes, const Box& cut) {
    std::vector<Box> out;
    for (const Box& b : boxes) {
        const Box i{std::max(b.x1, cut.x1), std::max(b.y1, cut.y1), std::min(b.x2, cut.x2), std::min(b.y2, cut.y2)};
        if (i.empty()) {
            out.push_back(b);
            continue;
        }
        for (const Box& part : {Box{b.x1, b.y1, b.x2, i.y1}, Box{b.x1, i.y2, b.x2, b.y2}, Box{b.x1, i.y1, i.x1, i.y2},
                                Box{i.x2, i.y1, b.x2, i.y2}})
            if (!part.empty()) out.push_back(part);
    }
    return out;
}

struct Window {
    uint32_t id, parent;
    int x, y, width, height, border;  // x and y relative to the parent's inside
    uint32_t background = 0, borderPixel = 0;
    bool mapped = false;
    int absX = 0, absY = 0;  // the outer corner on the root
    Box outer() const { return {absX, absY, absX + width + 2 * border, absY + height + 2 * border}; }
    Box inside() const { return {absX + border, absY + border, absX + border + width, absY + border + height}; }
};

struct Glyph {
    int left, right, width, ascent, descent;
    std::vector<uint8_t> rows;
};

struct Image {
    int width, height;
    std::vector<uint8_t> pixels;  // 4 bytes a pixel
};

std::vector<Box> Intersect(const std::vector<Box>& boxes, const Box& with) {
    std::vector<Box> out;
    for (const Box& b : boxes) {
        const Box i{std::max(b.x1, with.x1), std::max(b.y1, with.y1), std::min(b.x2, with.x2), std::min(b.y2, with.y2)};
        if (!i.empty()) out.push_back(i);
    }
    return out;
}

struct Scene {
    xref::Reference* ref = nullptr;
    uint32_t rootId = 0;
    int rootWidth = 0, rootHeight = 0;
    std::map<uint32_t, int> pixmaps;  // id -> handle
    std::vector<Window> windows;      // in creation order; siblings bottom to top
    std::map<uint32_t, GCSetup> gcs;
    std::map<uint32_t, uint32_t> fonts;  // GC -> font
    std::map<uint32_t, std::map<int, Glyph>> glyphs;
    std::vector<Image> cache;  // newest first

    Window* window(uint32_t id) {
        for (Window& w : windows)
            if (w.id == id) return &w;
        return nullptr;
    }

    // The mapped windows above `w` among its siblings.
    std::vector<const Window*> SiblingsAbove(const Window& w) const {
        std::vector<const Window*> out;
        bool above = false;
        for (const Window& o : windows) {
            if (&o == &w)
                above = true;
            else if (above && o.parent == w.parent && o.mapped)
                out.push_back(&o);
        }
        return out;
    }

    // What of `box` (in `w`) shows: inside every ancestor's inside, below no mapped sibling above
    // `w` or above one of its ancestors; empty when `w` or an ancestor is unmapped.
    std::vector<Box> Visible(const Window& w, const Box& box) {
        std::vector<Box> visible{box};
        for (const Window* a = &w; a;) {
            if (!a->mapped) return {};
            for (const Window* o : SiblingsAbove(*a)) visible = Subtract(visible, o->outer());
            Window* parent = window(a->parent);
            if (parent) visible = Intersect(visible, parent->inside());
            a = parent;
        }
        return Intersect(visible, Box{0, 0, rootWidth, rootHeight});
    }

    // Drawing into a window or the root leaves its mapped children's outer boxes alone.
    std::vector<Box> WithoutChildren(uint32_t id, std::vector<Box> visible) {
        for (const Window& c : windows)
            if (c.parent == id && c.mapped) visible = Subtract(visible, c.outer());
        return visible;
    }

    // Where a drawable's (0, 0) lies in its pixmap, and the boxes it may draw into; false for an
    // unknown drawable.
    bool Target(uint32_t id, int* dx, int* dy, std::vector<Box>* clip) {
        *dx = *dy = 0;
        clip->clear();
        if (auto p = pixmaps.find(id); p != pixmaps.end()) {
            ref->Target(p->second);
            return true;
        }
        ref->Target(-1);
        if (id == rootId) {
            *clip = WithoutChildren(id, {{0, 0, rootWidth, rootHeight}});
            return true;
        }
        Window* w = window(id);
        if (!w) return false;
        const Box inside = w->inside();
        *dx = inside.x1;
        *dy = inside.y1;
        *clip = WithoutChildren(id, Visible(*w, inside));
        return true;
    }

    static void ClipTo(GCSetup* g, const std::vector<Box>& boxes) {
        g->clip.clear();
        for (const Box& b : boxes)
            g->clip.push_back(Rect{int16_t(b.x1), int16_t(b.y1), uint16_t(b.x2 - b.x1), uint16_t(b.y2 - b.y1)});
    }

    // Sets up the GC with the clip; false when nothing of the target shows.
    bool Begin(uint32_t gcId, uint32_t drawable, int* dx, int* dy, bool* pixmap) {
        std::vector<Box> clip;
        if (!Target(drawable, dx, dy, &clip)) return false;
        *pixmap = pixmaps.count(drawable) != 0;
        GCSetup g;
        if (gcId == 0) {
            g.foreground = 0;
            g.background = 1;
        } else {
            g = gcs[gcId];
        }
        g.clip.clear();
        if (!*pixmap) {
            if (clip.empty()) return false;
            ClipTo(&g, clip);
        }
        ref->Begin(g, 0, false);
        return true;
    }

    void FillBoxes(const std::vector<Box>& boxes, uint32_t pixel) {
        if (boxes.empty()) return;
        GCSetup g;
        g.foreground = pixel;
        ClipTo(&g, boxes);
        ref->Target(-1);
        ref->Begin(g, 0, false);
        const int16_t all[4] = {0, 0, int16_t(rootWidth), int16_t(rootHeight)};
        ref->PolyFillRectangle(all, 1);
    }

    void Paint(const Window& w) {
        const std::vector<Box> visible = Visible(w, w.outer());
        if (w.border) FillBoxes(visible, w.borderPixel);
        FillBoxes(Intersect(visible, w.inside()), w.background);
    }

    // Points, segments, rectangles and arcs moved by (dx, dy): `fields` 16-bit values an element,
    // the first `moved` of them coordinates (x, y pairs).
    static std::vector<int16_t> Moved(const std::vector<uint8_t>& b, size_t from, int fields, int moved, int dx,
                                      int dy) {
        std::vector<int16_t> out;
        const size_t n = (b.size() - from) / size_t(2 * fields);
        for (size_t e = 0; e < n; ++e)
            for (int f = 0; f < fields; ++f) {
                const size_t at = from + (e * size_t(fields) + size_t(f)) * 2;
                int v = int16_t(b[at] | b[at + 1] << 8);
                if (f < moved) v += f % 2 ? dy : dx;
                out.push_back(int16_t(v));
            }
        return out;
    }

    bool Run(int op, const std::vector<uint8_t>& b, const std::vector<uint8_t>& pixels) {
        Reader in{b};
        int dx = 0, dy = 0;
        bool pixmap = false;
        switch (op) {
            case 1: {
                const uint32_t id = in.u32();
                const int kind = int(in.u8());
                in.i16();
                in.i16();
                const int w = int(in.u16()), h = int(in.u16());
                const int depth = int(in.u8());
                if (kind == 0) {
                    rootId = id;
                    rootWidth = w;
                    rootHeight = h;
                } else {
                    pixmaps[id] = ref->AddPixmap(w, h, depth);
                }
                return in.ok;
            }
            case 3: {
                const uint32_t id = in.u32();
                in.u8();
                const uint32_t mask = in.u32();
                GCSetup g;
                g.foreground = 0;
                g.background = 1;
                static const int widths[] = {1, 4, 4, 4, 2, 1, 1, 1, 1, 1, 5, 4, 2, 2, 4, 1, 1, 2, 2, 4, 2, 0, 1};
                for (int bit = 0; bit < 23; ++bit) {
                    if (!(mask & (1u << bit))) continue;
                    const uint32_t v = widths[bit] == 5 ? (in.u8(), in.u32()) : in.take(widths[bit]);
                    switch (bit) {
                        case 0: g.function = int(v); break;
                        case 1: g.planeMask = v; break;
                        case 2: g.foreground = v; break;
                        case 3: g.background = v; break;
                        case 4: g.lineWidth = int(v); break;
                        case 5: g.lineStyle = int(v); break;
                        case 6: g.capStyle = int(v); break;
                        case 7: g.joinStyle = int(v); break;
                        case 8: g.fillStyle = int(v); break;
                        case 9: g.fillRule = int(v); break;
                        case 14: fonts[id] = v; break;
                        case 22: g.arcMode = int(v); break;
                        default: break;
                    }
                }
                gcs[id] = g;
                return in.ok;
            }
            case 72: {
                Window w{};
                w.id = in.u32();
                w.parent = in.u32();
                in.u8();
                w.x = in.i16();
                w.y = in.i16();
                w.width = int(in.u16());
                w.height = int(in.u16());
                w.border = int(in.u16());
                in.u32();
                const uint32_t mask = in.ok && in.at < b.size() ? in.u32() : 0;
                if (mask & 0x1) in.u32();
                if (mask & 0x2) w.background = in.u32();
                if (mask & 0x4) in.u32();
                if (mask & 0x8) w.borderPixel = in.u32();
                if (const Window* parent = window(w.parent)) {
                    w.absX = parent->inside().x1 + w.x;
                    w.absY = parent->inside().y1 + w.y;
                } else if (w.parent == rootId) {
                    w.absX = w.x;
                    w.absY = w.y;
                } else {
                    return false;
                }
                windows.push_back(w);
                return in.ok;
            }
            case 59: {
                // Windows are mapped after their parents and before their children here.
                Window* w = window(in.u32());
                if (!w) return false;
                w->mapped = true;
                Paint(*w);
                return true;
            }
            case 22: {
                const uint32_t src = in.u32(), dst = in.u32(), gc = in.u32();
                const int sx = in.i16(), sy = in.i16(), tx = in.i16(), ty = in.i16();
                const int w = int(in.u16()), h = int(in.u16());
                if (!in.ok || !pixmaps.count(src)) return false;
                if (Begin(gc, dst, &dx, &dy, &pixmap)) ref->CopyArea(pixmaps[src], sx, sy, w, h, tx + dx, ty + dy);
                return true;
            }
            case 84: {
                const uint32_t drawable = in.u32(), gc = in.u32();
                in.u8();
                int x = in.i16();
                const int y = in.i16();
                if (!in.ok || !Begin(gc, drawable, &dx, &dy, &pixmap)) return in.ok;
                const std::map<int, Glyph>& font = glyphs[fonts[gc]];
                for (size_t i = in.at; i < b.size(); ++i) {
                    auto g = font.find(b[i]);
                    if (g == font.end()) continue;  // no glyph: nothing drawn, no advance
                    const Glyph& gl = g->second;
                    const int w = gl.right - gl.left, h = gl.ascent + gl.descent;
                    const int rowBytes = (w + 7) / 8;
                    std::vector<uint32_t> bits(size_t(h), 0);
                    for (int r = 0; r < h; ++r)
                        for (int k = 0; k < rowBytes && k < 4; ++k)
                            bits[size_t(r)] |= uint32_t(gl.rows[size_t(r * rowBytes + k)]) << (8 * k);
                    if (w > 0 && h > 0)
                        ref->PushBitmap(bits.data(), 1, w, h, x + gl.left + dx, y - gl.ascent + dy, false);
                    x += gl.width;
                }
                return true;
            }
            case 87: return true;
            case 88: {
                const uint32_t font = in.u32();
                in.u8();
                const int col = int(in.u8());
                in.u8();
                Glyph g;
                g.left = int8_t(in.u8());
                g.right = int8_t(in.u8());
                g.width = int8_t(in.u8());
                g.ascent = int8_t(in.u8());
                g.descent = int8_t(in.u8());
                g.rows.assign(b.begin() + long(in.at), b.end());
                glyphs[font][col] = g;
                return in.ok;
            }
            case 20: {
                const uint32_t drawable = in.u32(), gc = in.u32();
                const int x = in.i16(), y = in.i16();
                const int w = int(in.u16()), h = int(in.u16());
                if (!in.ok || pixels.size() != size_t(w) * size_t(h) * 4) return false;
                if (Begin(gc, drawable, &dx, &dy, &pixmap)) ref->PutImage(x + dx, y + dy, w, h, pixels);
                cache.insert(cache.begin(), Image{w, h, pixels});
                return true;
            }
            case 23: {
                const uint32_t src = in.u32(), dst = in.u32(), gc = in.u32();
                const int sx = in.i16(), sy = in.i16(), tx = in.i16(), ty = in.i16();
                const int w = int(in.u16()), h = int(in.u16());
                const uint32_t plane = in.u32();
                if (!in.ok || !pixmaps.count(src)) return false;
                const int source = pixmaps[src];
                if (Begin(gc, dst, &dx, &dy, &pixmap)) ref->CopyPlane(source, sx, sy, w, h, tx + dx, ty + dy, plane);
                return true;
            }
            case 25: {
                const uint32_t drawable = Varint(&in), gc = Varint(&in);
                const int x = in.i16(), y = in.i16();
                const uint32_t index = Varint(&in);
                if (!in.ok || index >= cache.size()) return false;
                const Image image = cache[index];
                cache.erase(cache.begin() + long(index));
                cache.insert(cache.begin(), image);
                if (Begin(gc, drawable, &dx, &dy, &pixmap))
                    ref->PutImage(x + dx, y + dy, image.width, image.height, image.pixels);
                return true;
            }
            case 75: {
                Window* w = window(in.u32());
                const int x = in.i16(), y = in.i16(), width = int(in.u16()), height = int(in.u16());
                if (!w || !in.ok) return false;
                const Box inside = w->inside();
                const Box area{inside.x1 + x, inside.y1 + y, width ? inside.x1 + x + width : inside.x2,
                               height ? inside.y1 + y + height : inside.y2};
                const std::vector<Box> cleared = Intersect({area}, inside);
                if (!cleared.empty()) FillBoxes(WithoutChildren(w->id, Visible(*w, cleared[0])), w->background);
                return true;
            }
            case 123:
            case 124: return true;
            case 125: {
                // Only a frame given its picture (the last one) is drawn: each covers the one before.
                const uint32_t drawable = in.u32(), gc = in.u32();
                if (!in.ok) return false;
                if (pixels.empty()) return true;
                const int w = VideoWidth, h = int(pixels.size() / 4 / size_t(VideoWidth));
                if (Begin(gc, drawable, &dx, &dy, &pixmap)) ref->PutImage(dx, dy, w, h, pixels);
                return true;
            }
            default: break;
        }
        // The drawing primitives: drawable, GC, then their elements.
        const uint32_t drawable = in.u32(), gc = in.u32();
        if (!in.ok) return false;
        if (!Begin(gc, drawable, &dx, &dy, &pixmap)) return true;
        switch (op) {
            case 10: {
                auto p = Moved(b, 8, 2, 2, dx, dy);
                ref->PolyPoint(0, p.data(), int(p.size() / 2));
                return true;
            }
            case 11: {
                auto p = Moved(b, 8, 2, 2, dx, dy);
                ref->PolyLine(0, p.data(), int(p.size() / 2));
                return true;
            }
            case 12: {
                auto p = Moved(b, 8, 4, 4, dx, dy);
                ref->PolySegment(p.data(), int(p.size() / 4));
                return true;
            }
            case 13:
            case 14: {
                auto p = Moved(b, 8, 4, 2, dx, dy);
                if (op == 13)
                    ref->PolyRectangle(p.data(), int(p.size() / 4));
                else
                    ref->PolyFillRectangle(p.data(), int(p.size() / 4));
                return true;
            }
            case 15:
            case 16: {
                auto p = Moved(b, 8, 6, 2, dx, dy);
                if (op == 15)
                    ref->PolyArc(p.data(), int(p.size() / 6));
                else
                    ref->PolyFillArc(p.data(), int(p.size() / 6));
                return true;
            }
            case 17: {
                auto p = Moved(b, 9, 2, 2, dx, dy);
                ref->FillPoly(b[8], 0, p.data(), int(p.size() / 2));
                return true;
            }
            default: return false;
        }
    }
};

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: scene_reference scene.txt out.ppm\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::vector<std::pair<int, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>> messages;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int op = -1;
        std::string hex, pixels;
        fields >> op >> hex >> pixels;
        messages.push_back({op, {FromHex(hex), FromHex(pixels)}});
    }
    // The root's size comes first: the reference pixmap is made with it.
    int width = 0, height = 0;
    for (const auto& m : messages)
        if (m.first == 1 && m.second.first.size() >= 13 && m.second.first[4] == 0) {
            width = m.second.first[9] | m.second.first[10] << 8;
            height = m.second.first[11] | m.second.first[12] << 8;
        }
    if (!width || !height) return 1;
    xref::Reference ref(width, height);
    Scene scene;
    scene.ref = &ref;
    for (const auto& m : messages)
        if (!scene.Run(m.first, m.second.first, m.second.second)) {
            std::fprintf(stderr, "scene_reference: message %d cannot be replayed\n", m.first);
            return 1;
        }
    const std::vector<uint32_t> pixels = ref.Pixels();
    FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    std::fprintf(out, "P6\n%d %d\n255\n", width, height);
    for (uint32_t p : pixels) {
        const uint8_t rgb[3] = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
        std::fwrite(rgb, 1, 3, out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
