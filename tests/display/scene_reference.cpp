// Replays a scene of display messages ("op hex [pixels]" lines, as scene_render reads them) on the
// reference X server through xref::Reference and writes what the root shows as a binary PPM.
// The root is an off-screen top-level window of the reference and the scene's windows real windows
// in it: the server paints their backgrounds and borders, clips drawing by children and siblings,
// renders RENDER's pictures and redirects through its composite extension. Knows the messages of
// the scenes: 1, 3, 10-17, 22, 23, 25, 59, 72, 75, 84, 87, 88, 120 (sub-ops 0, 2, 6 and 16), 121
// (sub-op 1), 123-125 and image packets (20); the pixels column gives an image packet's
// decoded depth-24 pixels (4 bytes each), and a video frame's picture when that frame is the one
// that stays (64 pixels wide).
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

// Reads little-endian numbers from a body it only refers to, so the body must outlive it. A failed
// read clears `ok` for good, which lets callers read a whole group of fields and check once.
struct Reader {
    const std::vector<uint8_t>& b;
    size_t at = 0;
    bool ok = true;
    uint32_t take(int n) {
        // A read past the end gives 0 and leaves `at` where it was, so `at` stays within the body
        // and can be used as an offset afterwards.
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
    // The cast brings back the sign: bytes FE FF read as 0xFFFE and give -2.
    int32_t i16() { return int16_t(take(2)); }
    uint32_t u32() { return take(4); }
};

// The video pictures of the scenes are 64 pixels wide.
constexpr int VideoWidth = 64;

// A varint of message 25: 7 bits a byte, lowest first.
uint32_t Varint(Reader* in) {
    // The bytes AC 02 give 0x2C + (2 << 7) = 300. Five bytes are the limit, and at the end of the
    // body the 0 read ends the loop with `ok` cleared.
    uint32_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
        const uint32_t byte = in->u8();
        v |= (byte & 0x7F) << shift;
        if (!(byte & 0x80)) break;
    }
    return v;
}

// `left` and `right` bound the ink relative to the pen, `width` is the advance. `rows` holds
// ascent + descent rows from the top, each padded to whole bytes.
struct Glyph {
    int left, right, width, ascent, descent;
    std::vector<uint8_t> rows;
};

struct Image {
    int width, height;
    std::vector<uint8_t> pixels;  // 4 bytes a pixel
};

// The 16-bit fields after `from`, an element `fields` of them.
std::vector<int16_t> Fields(const std::vector<uint8_t>& b, size_t from, int fields) {
    std::vector<int16_t> out;
    // The division drops an incomplete last element: 19 bytes from offset 8 with 4 fields leave 11
    // / 8 = 1 element, so 4 fields. The size test comes first because the unsigned subtraction
    // would wrap on a short body.
    const size_t n = b.size() > from ? (b.size() - from) / size_t(2 * fields) * size_t(fields) : 0;
    for (size_t i = 0; i < n; ++i) out.push_back(int16_t(b[from + 2 * i] | b[from + 2 * i + 1] << 8));
    return out;
}

// Carries what later messages refer to: it translates the scene's ids into the reference's handles
// and keeps GCs, fonts and images itself. `ref` is borrowed and must be set before the first Run.
struct Scene {
    xref::Reference* ref = nullptr;
    uint32_t rootId = 0;
    std::map<uint32_t, int> pixmaps;   // id -> handle
    std::map<uint32_t, int> windows;   // id -> handle
    std::map<uint32_t, int> pictures;  // id -> picture handle
    std::map<uint32_t, GCSetup> gcs;
    std::map<uint32_t, uint32_t> fonts;  // GC -> font
    std::map<uint32_t, std::map<int, Glyph>> glyphs;
    std::vector<Image> cache;  // newest first

    // The handle of a drawable (-1 the root); false for an unknown one.
    bool Handle(uint32_t id, int* handle) const {
        *handle = -1;
        // The root has the handle -1, which is also the value left for an unknown id, so callers
        // have to go by the result and not by the handle.
        if (id == rootId) return true;
        if (auto p = pixmaps.find(id); p != pixmaps.end()) *handle = p->second;
        if (auto w = windows.find(id); w != windows.end()) *handle = w->second;
        return *handle >= 0;
    }

    // Sets up the GC for drawing into the drawable; false for an unknown drawable.
    bool Begin(uint32_t gcId, uint32_t drawable) {
        int handle;
        // Most drawing messages skip their drawing on this false and still count as replayed, so a
        // scene may draw to a drawable that is not there.
        if (!Handle(drawable, &handle)) return false;
        ref->Target(handle);
        GCSetup g;
        // GC id 0 stands for no GC and draws with foreground 0 and background 1, the values
        // message 3 also starts from.
        if (gcId == 0) {
            g.foreground = 0;
            g.background = 1;
        } else {
            g = gcs[gcId];
        }
        ref->Begin(g, 0, false);
        return true;
    }

    // Message 120's sub-ops of the scenes (the formats are the drawables' standard ones).
    bool Render(const std::vector<uint8_t>& b) {
        Reader in{b};
        switch (in.u8()) {
            case 0: {
                const int op = int(in.u8());
                const uint32_t src = in.u32(), mask = in.u32(), dst = in.u32();
                const int sx = in.i16(), sy = in.i16(), mx = in.i16(), my = in.i16(), dx = in.i16(), dy = in.i16();
                const int w = int(in.u16()), h = int(in.u16());
                // The ids are checked before the lookups below, because operator[] on the map
                // would add an unknown id with handle 0 and composite the wrong picture. A mask id
                // of 0 means no mask and is passed on as -1.
                if (!in.ok || !pictures.count(src) || !pictures.count(dst) || (mask && !pictures.count(mask)))
                    return false;
                ref->Composite(op, pictures[src], mask ? pictures[mask] : -1, pictures[dst], sx, sy, mx, my, dx, dy, w,
                               h);
                return true;
            }
            case 2: {
                const int op = int(in.u8());
                const uint32_t dst = in.u32(), argb = in.u32();
                if (!in.ok || !pictures.count(dst)) return false;
                // The rectangles start where the reader stands, at byte 10: two single bytes and
                // two 32-bit fields come before them.
                const std::vector<int16_t> rects = Fields(b, in.at, 4);
                ref->FillPictureRectangles(op, pictures[dst], argb, rects.data(), int(rects.size() / 4));
                return true;
            }
            case 6: {
                const uint32_t id = in.u32(), drawable = in.u32();
                // The format field is read only to step over it; the picture gets its format from
                // the drawable's handle.
                in.u32();
                int handle;
                if (!in.ok || !Handle(drawable, &handle)) return false;
                pictures[id] = ref->Picture(handle);
                return true;
            }
            case 16: {
                const uint32_t id = in.u32(), argb = in.u32();
                if (!in.ok) return false;
                // Solid pictures share the map with drawable pictures, so sub-op 0 can name either
                // as source or mask.
                pictures[id] = ref->SolidPicture(argb);
                return true;
            }
            default: return false;
        }
    }

    // Replays one message; false means it cannot be replayed and makes main stop. Messages with a
    // layout of their own return from the first switch, so the drawing primitives after it start
    // with an unread body.
    bool Run(int op, const std::vector<uint8_t>& b, const std::vector<uint8_t>& pixels) {
        Reader in{b};
        switch (op) {
            case 1: {
                const uint32_t id = in.u32();
                const int kind = int(in.u8());
                // The position is stepped over, as neither the root nor a pixmap uses it.
                in.i16();
                in.i16();
                const int w = int(in.u16()), h = int(in.u16());
                const int depth = int(in.u8());
                // Kind 0 only names the root: main has already made the reference with its size.
                if (kind == 0)
                    rootId = id;
                else
                    pixmaps[id] = ref->AddPixmap(w, h, depth);
                return in.ok;
            }
            case 3: {
                const uint32_t id = in.u32();
                in.u8();
                const uint32_t mask = in.u32();
                GCSetup g;
                g.foreground = 0;
                g.background = 1;
                // Bytes taken by the value of each mask bit, from bit 0 up. 5 marks a value with
                // one extra byte in front, which is dropped, and 0 a bit that brings no bytes.
                static const int widths[] = {1, 4, 4, 4, 2, 1, 1, 1, 1, 1, 5, 4, 2, 2, 4, 1, 1, 2, 2, 4, 2, 0, 1};
                // The values follow each other in bit order without any tags, so ignored ones must
                // be consumed too. Mask 0x14 brings four bytes of foreground, then two of line
                // width.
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
                        // The font is kept beside the GC because message 84 draws the glyphs as
                        // bitmaps from the store here.
                        case 14: fonts[id] = v; break;
                        case 22: g.arcMode = int(v); break;
                        default: break;
                    }
                }
                gcs[id] = g;
                return in.ok;
            }
            case 72: {
                const uint32_t id = in.u32(), parentId = in.u32();
                in.u8();
                const int x = in.i16(), y = in.i16();
                const int width = int(in.u16()), height = int(in.u16()), border = int(in.u16());
                in.u32();
                // A body may end before the mask, which then counts as 0: the window gets
                // background 0 and border pixel 0.
                const uint32_t mask = in.ok && in.at < b.size() ? in.u32() : 0;
                uint32_t background = 0, borderPixel = 0;
                // The values of bits 0 and 2 are not used, but they have to be read for the next
                // one to be found. Mask 0x5 skips both and leaves the defaults.
                if (mask & 0x1) in.u32();
                if (mask & 0x2) background = in.u32();
                if (mask & 0x4) in.u32();
                if (mask & 0x8) borderPixel = in.u32();
                int parent;
                // Handle also accepts pixmaps, which cannot be parents, so they are refused here.
                // A parent window has to come earlier in the scene than its children.
                if (!in.ok || !Handle(parentId, &parent) || pixmaps.count(parentId)) return false;
                windows[id] = ref->AddWindow(parent, x, y, width, height, border, background, borderPixel);
                return true;
            }
            case 59: {
                auto w = windows.find(in.u32());
                if (w == windows.end()) return false;
                ref->MapWindow(w->second);
                return true;
            }
            case 22: {
                const uint32_t src = in.u32(), dst = in.u32(), gc = in.u32();
                const int sx = in.i16(), sy = in.i16(), tx = in.i16(), ty = in.i16();
                const int w = int(in.u16()), h = int(in.u16());
                // Only a pixmap can be the source; a copy from a window or the root stops the
                // replay. An unknown destination just draws nothing.
                if (!in.ok || !pixmaps.count(src)) return false;
                if (Begin(gc, dst)) ref->CopyArea(pixmaps[src], sx, sy, w, h, tx, ty);
                return true;
            }
            case 84: {
                const uint32_t drawable = in.u32(), gc = in.u32();
                in.u8();
                // The pen position, moved along by each glyph's advance.
                int x = in.i16();
                const int y = in.i16();
                // A body that is too short fails the replay, while an unknown drawable leaves `ok`
                // set and the text is skipped.
                if (!in.ok || !Begin(gc, drawable)) return in.ok;
                // A GC without a font looks up font 0, and a font without glyphs gives an empty
                // map, so no character is drawn.
                const std::map<int, Glyph>& font = glyphs[fonts[gc]];
                for (size_t i = in.at; i < b.size(); ++i) {
                    auto g = font.find(b[i]);
                    if (g == font.end()) continue;  // no glyph: nothing drawn, no advance
                    const Glyph& gl = g->second;
                    const int w = gl.right - gl.left, h = gl.ascent + gl.descent;
                    const int rowBytes = (w + 7) / 8;
                    // One 32-bit word a row, the first byte in the low bits: a 10-pixel row takes
                    // (10 + 7) / 8 = 2 bytes, and 01 02 becomes 0x0201. Stopping at four bytes
                    // keeps the shift below 32.
                    std::vector<uint32_t> bits(size_t(h), 0);
                    for (int r = 0; r < h; ++r)
                        for (int k = 0; k < rowBytes && k < 4; ++k)
                            bits[size_t(r)] |= uint32_t(gl.rows[size_t(r * rowBytes + k)]) << (8 * k);
                    // y is the baseline: with y 20 and ascent 9 the bitmap's top row lands at 11.
                    // A glyph without ink, such as a space, skips the drawing but still moves the
                    // pen.
                    if (w > 0 && h > 0) ref->PushBitmap(bits.data(), 1, w, h, x + gl.left, y - gl.ascent, false);
                    x += gl.width;
                }
                return true;
            }
            // Nothing to prepare: a font's entry appears with its first message 88.
            case 87: return true;
            case 88: {
                const uint32_t font = in.u32();
                in.u8();
                const int col = int(in.u8());
                in.u8();
                Glyph g;
                // The metrics are signed bytes: 0xFF is -1, ink that starts one pixel left of the
                // pen.
                g.left = int8_t(in.u8());
                g.right = int8_t(in.u8());
                g.width = int8_t(in.u8());
                g.ascent = int8_t(in.u8());
                g.descent = int8_t(in.u8());
                // The bitmap is the rest of the body after 12 bytes of font, character and
                // metrics.
                g.rows.assign(b.begin() + long(in.at), b.end());
                glyphs[font][col] = g;
                return in.ok;
            }
            case 20: {
                const uint32_t drawable = in.u32(), gc = in.u32();
                const int x = in.i16(), y = in.i16();
                const int w = int(in.u16()), h = int(in.u16());
                // The decoded pixels must fit the packet's size exactly: 16 x 8 needs 512 bytes. A
                // scene line without its pixels column fails here.
                if (!in.ok || pixels.size() != size_t(w) * size_t(h) * 4) return false;
                if (Begin(gc, drawable)) ref->PutImage(x, y, w, h, pixels);
                // Stored even when the drawable is unknown, since message 25 names images by their
                // place in this list and a gap would shift the later indexes.
                cache.insert(cache.begin(), Image{w, h, pixels});
                return true;
            }
            case 23: {
                const uint32_t src = in.u32(), dst = in.u32(), gc = in.u32();
                const int sx = in.i16(), sy = in.i16(), tx = in.i16(), ty = in.i16();
                const int w = int(in.u16()), h = int(in.u16());
                const uint32_t plane = in.u32();
                // As for message 22, the source must be a pixmap.
                if (!in.ok || !pixmaps.count(src)) return false;
                const int source = pixmaps[src];
                if (Begin(gc, dst)) ref->CopyPlane(source, sx, sy, w, h, tx, ty, plane);
                return true;
            }
            case 25: {
                const uint32_t drawable = Varint(&in), gc = Varint(&in);
                const int x = in.i16(), y = in.i16();
                const uint32_t index = Varint(&in);
                if (!in.ok || index >= cache.size()) return false;
                // A copy, because the erase below would leave a reference to the element dangling.
                const Image image = cache[index];
                cache.erase(cache.begin() + long(index));
                // The image used moves to the front, and later indexes count on that order: with
                // A, B, C, index 2 draws C and leaves C, A, B.
                cache.insert(cache.begin(), image);
                if (Begin(gc, drawable)) ref->PutImage(x, y, image.width, image.height, image.pixels);
                return true;
            }
            case 75: {
                auto w = windows.find(in.u32());
                const int x = in.i16(), y = in.i16(), width = int(in.u16()), height = int(in.u16());
                // The fields are read before this test, so one check covers an unknown window and
                // a short body. The root is not in `windows` and is refused as well.
                if (w == windows.end() || !in.ok) return false;
                ref->ClearArea(w->second, x, y, width, height);
                return true;
            }
            case 120: return Render(b);
            case 121: {
                const int subOp = int(in.u8());
                auto w = windows.find(in.u32());
                const int mode = int(in.u8());
                if (subOp != 1 || w == windows.end() || !in.ok) return false;
                // Mode 1 is manual redirection in the composite extension; another value passes
                // false.
                ref->RedirectWindow(w->second, mode == 1);
                return true;
            }
            case 123:
            // Accepted without effect, so that scenes with a video can run through to message 125,
            // which brings the picture.
            case 124: return true;
            case 125: {
                // Only a frame given its picture (the last one) is drawn: each covers the one before.
                const uint32_t drawable = in.u32(), gc = in.u32();
                if (!in.ok) return false;
                if (pixels.empty()) return true;
                // The height follows from the pixel count: 12288 bytes / 4 / 64 = 48 rows.
                const int w = VideoWidth, h = int(pixels.size() / 4 / size_t(VideoWidth));
                if (Begin(gc, drawable)) ref->PutImage(0, 0, w, h, pixels);
                return true;
            }
            default: break;
        }
        // The drawing primitives: drawable, GC, then their elements.
        const uint32_t drawable = in.u32(), gc = in.u32();
        if (!in.ok) return false;
        if (!Begin(gc, drawable)) return true;
        switch (op) {
            case 10: {
                // The elements start at byte 8, behind the drawable and the GC; a point is two
                // fields.
                auto p = Fields(b, 8, 2);
                ref->PolyPoint(0, p.data(), int(p.size() / 2));
                return true;
            }
            case 11: {
                auto p = Fields(b, 8, 2);
                ref->PolyLine(0, p.data(), int(p.size() / 2));
                return true;
            }
            case 12: {
                // Four fields a segment: both end points.
                auto p = Fields(b, 8, 4);
                ref->PolySegment(p.data(), int(p.size() / 4));
                return true;
            }
            case 13:
            case 14: {
                // Both messages carry x, y, width and height, so they share the decoding and
                // differ only in the call.
                auto p = Fields(b, 8, 4);
                if (op == 13)
                    ref->PolyRectangle(p.data(), int(p.size() / 4));
                else
                    ref->PolyFillRectangle(p.data(), int(p.size() / 4));
                return true;
            }
            case 15:
            case 16: {
                // Six fields an arc: its box, then the start angle and the extent.
                auto p = Fields(b, 8, 6);
                if (op == 15)
                    ref->PolyArc(p.data(), int(p.size() / 6));
                else
                    ref->PolyFillArc(p.data(), int(p.size() / 6));
                return true;
            }
            case 17: {
                // One byte passed on to FillPoly sits between the GC and the points, which
                // therefore start at 9.
                auto p = Fields(b, 9, 2);
                ref->FillPoly(b[8], 0, p.data(), int(p.size() / 2));
                return true;
            }
            default: return false;
        }
    }
};

// Two digits make a byte and an odd last digit is dropped: "0a1" gives the single byte 10. An
// empty column gives an empty body.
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
    // Everything is read before anything is drawn, because the root's size is needed to make the
    // reference and its message need not be on the first line.
    std::vector<std::pair<int, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>> messages;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // A blank line keeps -1 and an empty body, which Run refuses.
        int op = -1;
        std::string hex, pixels;
        fields >> op >> hex >> pixels;
        messages.push_back({op, {FromHex(hex), FromHex(pixels)}});
    }
    // The root's size comes first: the reference pixmap is made with it.
    int width = 0, height = 0;
    for (const auto& m : messages)
        if (m.first == 1 && m.second.first.size() >= 13 && m.second.first[4] == 0) {
            // Behind the id (4 bytes), the kind (1) and the position (4), the width lies at bytes
            // 9 and 10 and the height at 11 and 12, hence the minimum of 13 bytes.
            width = m.second.first[9] | m.second.first[10] << 8;
            height = m.second.first[11] | m.second.first[12] << 8;
        }
    // Also the way out for a scene file that cannot be opened, since it yields no messages.
    if (!width || !height) return 1;
    xref::Reference ref(width, height, true);
    if (!ref.Reached()) {
        std::fprintf(stderr, "scene_reference: no reference X server with the composite and RENDER extensions\n");
        return 1;
    }
    Scene scene;
    scene.ref = &ref;
    // In file order, as messages build on the ids and images of earlier ones. The first failure
    // ends the program before the output file is opened, so no partial picture is written.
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
        // A pixel has red in bits 16 to 23, green in 8 to 15 and blue in the low byte; the top
        // byte is left out. 0x00FF8000 is written as FF 80 00.
        const uint8_t rgb[3] = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
        std::fwrite(rgb, 1, 3, out);
    }
    // Buffered bytes may reach the disk only at the close, so its result decides the exit code.
    return std::fclose(out) == 0 ? 0 : 1;
}
