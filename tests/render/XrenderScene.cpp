// The reference side of the RENDER comparisons: libXrender requests on Xvfb.
#include "RenderScene.h"

#include "DrawingScene.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>

#include <cstring>

namespace kvlc::render::test {

namespace {

// The order is part of SetFilter's contract, which indexes this table: valid indexes run 0 to 5,
// and 5, convolution, takes its kernel from the parameters.
const char* const FilterNames[] = {"nearest", "bilinear", "fast", "good", "best", "convolution"};

// Falls back to the depth itself when the server lists no pixmap format for it. Depth 24, for
// instance, is commonly stored in 32 bits, and CodeOf needs that storage size, not the depth.
int BitsPerPixel(Display* dpy, int depth) {
    int count = 0, bpp = depth;
    if (XPixmapFormatValues* formats = XListPixmapFormats(dpy, &count)) {
        for (int i = 0; i < count; ++i)
            if (formats[i].depth == depth) bpp = formats[i].bits_per_pixel;
        XFree(formats);
    }
    return bpp;
}

int Bits(unsigned mask) { return __builtin_popcount(mask); }

// The pixman code of a direct format (0 for an indexed one).
uint32_t CodeOf(Display* dpy, const XRenderPictFormat& f) {
    if (f.type != PictTypeDirect) return 0;
    const XRenderDirectFormat& d = f.direct;
    int type = PIXMAN_TYPE_A;
    // A format without any colour mask keeps the alpha-only type. Otherwise the channel shifts
    // tell the order: red 16 over blue 0 is ARGB, red 0 under blue 16 is ABGR, and red 8 under
    // blue 24 is BGRA.
    if (d.redMask || d.greenMask || d.blueMask)
        type = d.red > d.blue ? PIXMAN_TYPE_ARGB : d.red == 0 ? PIXMAN_TYPE_ABGR : PIXMAN_TYPE_BGRA;
    return PIXMAN_FORMAT(BitsPerPixel(dpy, f.depth), type, Bits(d.alphaMask), Bits(d.redMask), Bits(d.greenMask),
                         Bits(d.blueMask));
}

// The reference's format of that code (at that depth, or the first for depth 0).
XRenderPictFormat* FindFormat(Display* dpy, Format format, int depth) {
    // Walks the server's formats by index until Xlib returns null, which ends the list. The code
    // holds bits per pixel but no depth, so formats of different depths can share one; a caller
    // with a drawable passes its depth to tell them apart.
    for (int i = 0;; ++i) {
        XRenderPictFormat* f = XRenderFindFormat(dpy, 0, nullptr, i);
        if (!f) return nullptr;
        if (CodeOf(dpy, *f) == uint32_t(format) && (depth == 0 || f->depth == depth)) return f;
    }
}

// Multiplying by 257 repeats the byte in both halves, so the range ends meet exactly: 0x80 becomes
// 0x8080 and 0xFF becomes 0xFFFF. XRenderColor takes alpha last, while argb holds it in the top
// byte.
XRenderColor Colour16(uint32_t argb) {
    return XRenderColor{uint16_t((argb >> 16 & 0xFF) * 257), uint16_t((argb >> 8 & 0xFF) * 257),
                        uint16_t((argb & 0xFF) * 257), uint16_t((argb >> 24) * 257)};
}

// Keeps server objects in three growing vectors and hands out their indexes, so a number stays
// valid for the scene's life; pixmaps, pictures and glyph sets are numbered separately. Xlib
// buffers the requests, but Read waits for a reply and so sees what was drawn before it.
class XrenderScene : public RenderScene {
public:
    explicit XrenderScene(Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {}
    // Pictures go before the pixmaps they draw on. The display is shared through ReferenceDisplay
    // and outlives the scene, so it is synchronised here and not closed.
    ~XrenderScene() override {
        for (::Picture p : pictures_)
            if (p) XRenderFreePicture(dpy_, p);
        for (::GlyphSet g : sets_) XRenderFreeGlyphSet(dpy_, g);
        for (const Pix& p : pixmaps_) XFreePixmap(dpy_, p.id);
        XSync(dpy_, False);
    }
    const char* Name() const override { return "xvfb"; }

    int Pixmap(int width, int height, int depth, const std::vector<uint32_t>& pixels) override {
        ::Pixmap id = XCreatePixmap(dpy_, root_, unsigned(width), unsigned(height), unsigned(depth));
        // A bytes_per_line of 0 lets Xlib work out the row size from width, depth and the 32-bit
        // padding; the buffer is sized from that result, so the image has to exist first.
        XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), unsigned(depth), ZPixmap, 0,
                                     nullptr, unsigned(width), unsigned(height), 32, 0);
        std::vector<char> data(size_t(image->bytes_per_line) * size_t(height));
        image->data = data.data();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) XPutPixel(image, x, y, pixels[size_t(y) * size_t(width) + size_t(x)]);
        GC gc = XCreateGC(dpy_, id, 0, nullptr);
        XPutImage(dpy_, id, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
        XFreeGC(dpy_, gc);
        // XDestroyImage frees the data pointer too, but these bytes belong to the vector, so the
        // pointer is cleared first.
        image->data = nullptr;
        XDestroyImage(image);
        pixmaps_.push_back({id, width, height, depth});
        return int(pixmaps_.size() - 1);
    }

    int Picture(int pixmap, Format format) override {
        const Pix& p = pixmaps_[size_t(pixmap)];
        // The format must have the pixmap's own depth, or the server refuses the picture; hence
        // the lookup by p.depth and not by the first match.
        return Keep(XRenderCreatePicture(dpy_, p.id, FindFormat(dpy_, format, p.depth), 0, nullptr));
    }
    int Solid(uint32_t argb) override {
        const XRenderColor c = Colour16(argb);
        return Keep(XRenderCreateSolidFill(dpy_, &c));
    }
    int Linear(pixman_point_fixed_t p1, pixman_point_fixed_t p2,
               const std::vector<pixman_gradient_stop_t>& stops) override {
        // Both pixman and Xlib use 16.16 fixed point here, so coordinates pass over unchanged: 1.5
        // is 0x18000 in either.
        XLinearGradient g{{p1.x, p1.y}, {p2.x, p2.y}};
        Stops s(stops);
        return Keep(XRenderCreateLinearGradient(dpy_, &g, s.positions.data(), s.colours.data(), int(stops.size())));
    }
    int Radial(pixman_point_fixed_t inner, pixman_fixed_t innerRadius, pixman_point_fixed_t outer,
               pixman_fixed_t outerRadius, const std::vector<pixman_gradient_stop_t>& stops) override {
        XRadialGradient g{{inner.x, inner.y, innerRadius}, {outer.x, outer.y, outerRadius}};
        Stops s(stops);
        return Keep(XRenderCreateRadialGradient(dpy_, &g, s.positions.data(), s.colours.data(), int(stops.size())));
    }
    int Conical(pixman_point_fixed_t centre, pixman_fixed_t angle,
                const std::vector<pixman_gradient_stop_t>& stops) override {
        XConicalGradient g{{centre.x, centre.y}, angle};
        Stops s(stops);
        return Keep(XRenderCreateConicalGradient(dpy_, &g, s.positions.data(), s.colours.data(), int(stops.size())));
    }

    void SetRepeat(int picture, int repeat) override {
        // The value mask given to XRenderChangePicture names the fields that count, so the zeroes
        // in the rest of the structure change nothing. The other attribute setters rely on the
        // same rule.
        XRenderPictureAttributes a{};
        a.repeat = repeat;
        XRenderChangePicture(dpy_, pictures_[size_t(picture)], CPRepeat, &a);
    }
    void SetAlphaMap(int picture, int alphaMap, int16_t x, int16_t y) override {
        XRenderPictureAttributes a{};
        // A negative number detaches the map; 0 is None to the server.
        a.alpha_map = alphaMap < 0 ? 0 : pictures_[size_t(alphaMap)];
        a.alpha_x_origin = x;
        a.alpha_y_origin = y;
        XRenderChangePicture(dpy_, pictures_[size_t(picture)], CPAlphaMap | CPAlphaXOrigin | CPAlphaYOrigin, &a);
    }
    void SetComponentAlpha(int picture, bool on) override {
        XRenderPictureAttributes a{};
        a.component_alpha = on;
        XRenderChangePicture(dpy_, pictures_[size_t(picture)], CPComponentAlpha, &a);
    }
    void SetPolyEdge(int picture, int edge) override {
        XRenderPictureAttributes a{};
        a.poly_edge = edge;
        XRenderChangePicture(dpy_, pictures_[size_t(picture)], CPPolyEdge, &a);
    }
    void SetClip(int picture, int16_t originX, int16_t originY, const std::vector<Box>& boxes) override {
        std::vector<XRectangle> rects;
        // Boxes hold two corners, rectangles a corner and a size: 2,3 to 10,7 becomes 8 by 4. The
        // size is unsigned, so x2 must not lie below x1, nor y2 below y1. An empty list clips
        // everything away; it does not remove the clip.
        for (const Box& b : boxes)
            rects.push_back(XRectangle{b.x1, b.y1, uint16_t(b.x2 - b.x1), uint16_t(b.y2 - b.y1)});
        XRenderSetPictureClipRectangles(dpy_, pictures_[size_t(picture)], originX, originY, rects.data(),
                                        int(rects.size()));
    }
    void SetTransform(int picture, const pixman_transform_t& transform) override {
        XTransform t;
        // Both types are a 3 by 3 matrix of 32-bit fixed-point values in row order, so the bytes
        // can be copied as they are.
        std::memcpy(&t, &transform, sizeof t);
        XRenderSetPictureTransform(dpy_, pictures_[size_t(picture)], &t);
    }
    void SetFilter(int picture, int index, const std::vector<pixman_fixed_t>& params) override {
        std::vector<XFixed> p(params.begin(), params.end());
        XRenderSetPictureFilter(dpy_, pictures_[size_t(picture)], FilterNames[index], p.data(), int(p.size()));
    }

    void Composite(uint8_t op, int source, int mask, int destination, int16_t sx, int16_t sy, int16_t mx, int16_t my,
                   int16_t dx, int16_t dy, uint16_t width, uint16_t height) override {
        // A negative mask number means no mask, which the request expresses as None; source and
        // destination must be real picture numbers.
        XRenderComposite(dpy_, op, pictures_[size_t(source)], mask < 0 ? 0 : pictures_[size_t(mask)],
                         pictures_[size_t(destination)], sx, sy, mx, my, dx, dy, width, height);
    }
    void Fill(uint8_t op, int destination, uint32_t argb, const std::vector<FillRect>& rects) override {
        const XRenderColor c = Colour16(argb);
        std::vector<XRectangle> xr;
        for (const FillRect& r : rects) xr.push_back(XRectangle{r.x, r.y, r.width, r.height});
        XRenderFillRectangles(dpy_, op, pictures_[size_t(destination)], &c, xr.data(), int(xr.size()));
    }
    void Trapezoids(uint8_t op, int source, int destination, const Format* maskFormat, int16_t sx, int16_t sy,
                    const std::vector<pixman_trapezoid_t>& traps, TrapEncoding) override {
        // The cast below relies on both libraries laying out a trapezoid alike; the assertion
        // catches a difference in size, not in field order. The encoding argument is unused
        // because Xlib writes the request itself.
        static_assert(sizeof(XTrapezoid) == sizeof(pixman_trapezoid_t));
        XRenderCompositeTrapezoids(dpy_, op, pictures_[size_t(source)], pictures_[size_t(destination)],
                                   maskFormat ? FormatOf(*maskFormat) : nullptr, sx, sy,
                                   reinterpret_cast<const XTrapezoid*>(traps.data()), int(traps.size()));
    }
    void AddTraps(int picture, int16_t x, int16_t y, const std::vector<pixman_trap_t>& traps) override {
        static_assert(sizeof(XTrap) == sizeof(pixman_trap_t));
        XRenderAddTraps(dpy_, pictures_[size_t(picture)], x, y, reinterpret_cast<const XTrap*>(traps.data()),
                        int(traps.size()));
    }

    void Triangles(uint8_t op, int source, int destination, const Format* maskFormat, int16_t sx, int16_t sy,
                   const std::vector<pixman_point_fixed_t>& points, bool fan) override {
        static_assert(sizeof(XPointFixed) == sizeof(pixman_point_fixed_t));
        const auto* p = reinterpret_cast<const XPointFixed*>(points.data());
        const XRenderPictFormat* mask = maskFormat ? FormatOf(*maskFormat) : nullptr;
        const ::Picture src = pictures_[size_t(source)], dst = pictures_[size_t(destination)];
        // The same point list means different triangles: a fan shares its first point, a strip
        // joins each point to the two before it. Five points make three triangles either way.
        if (fan)
            XRenderCompositeTriFan(dpy_, op, src, dst, mask, sx, sy, p, int(points.size()));
        else
            XRenderCompositeTriStrip(dpy_, op, src, dst, mask, sx, sy, p, int(points.size()));
    }

    int GlyphSet(Format format) override {
        sets_.push_back(XRenderCreateGlyphSet(dpy_, FormatOf(format)));
        return int(sets_.size() - 1);
    }
    void AddGlyph(int set, const GlyphImage& glyph) override {
        ::Glyph id = glyph.id;
        XGlyphInfo info{glyph.width, glyph.height, glyph.x, glyph.y, glyph.xOff, glyph.yOff};
        XRenderAddGlyphs(dpy_, sets_[size_t(set)], &id, &info, 1, reinterpret_cast<const char*>(glyph.bytes.data()),
                         int(glyph.bytes.size()));
    }
    void Glyphs(uint8_t op, int source, int destination, const Format* maskFormat, int16_t sx, int16_t sy,
                const std::vector<GlyphElement>& elements, int idBytes) override {
        // Only the pair of vectors that matches idBytes is filled; a width other than 1 or 2 takes
        // the 32-bit path. Entry i of the id list belongs to element i, which lets the pointers be
        // set again once both have stopped growing.
        std::vector<std::vector<uint8_t>> ids8;
        std::vector<std::vector<uint16_t>> ids16;
        std::vector<std::vector<unsigned>> ids32;
        std::vector<XGlyphElt8> e8;
        std::vector<XGlyphElt16> e16;
        std::vector<XGlyphElt32> e32;
        for (const GlyphElement& e : elements) {
            const ::GlyphSet set = sets_[size_t(e.set)];
            const int n = int(e.ids.size());
            if (idBytes == 1) {
                // Copying narrows each id to the request's width, so an id has to fit: 0x141 sent
                // as one byte would arrive as 0x41.
                ids8.emplace_back(e.ids.begin(), e.ids.end());
                e8.push_back(XGlyphElt8{set, reinterpret_cast<const char*>(ids8.back().data()), n, e.dx, e.dy});
            } else if (idBytes == 2) {
                ids16.emplace_back(e.ids.begin(), e.ids.end());
                e16.push_back(XGlyphElt16{set, ids16.back().data(), n, e.dx, e.dy});
            } else {
                ids32.emplace_back(e.ids.begin(), e.ids.end());
                e32.push_back(XGlyphElt32{set, ids32.back().data(), n, e.dx, e.dy});
            }
        }
        // The element vectors are complete before their pointers are taken.
        for (size_t i = 0; i < e8.size(); ++i) e8[i].chars = reinterpret_cast<const char*>(ids8[i].data());
        for (size_t i = 0; i < e16.size(); ++i) e16[i].chars = ids16[i].data();
        for (size_t i = 0; i < e32.size(); ++i) e32[i].chars = ids32[i].data();
        const XRenderPictFormat* mask = maskFormat ? FormatOf(*maskFormat) : nullptr;
        const ::Picture src = pictures_[size_t(source)], dst = pictures_[size_t(destination)];
        if (idBytes == 1)
            XRenderCompositeText8(dpy_, op, src, dst, mask, sx, sy, 0, 0, e8.data(), int(e8.size()));
        else if (idBytes == 2)
            XRenderCompositeText16(dpy_, op, src, dst, mask, sx, sy, 0, 0, e16.data(), int(e16.size()));
        else
            XRenderCompositeText32(dpy_, op, src, dst, mask, sx, sy, 0, 0, e32.data(), int(e32.size()));
    }

    std::vector<uint32_t> Read(int pixmap) override {
        const Pix& p = pixmaps_[size_t(pixmap)];
        XImage* image = XGetImage(dpy_, p.id, 0, 0, unsigned(p.width), unsigned(p.height), AllPlanes, ZPixmap);
        std::vector<uint32_t> out(size_t(p.width) * size_t(p.height));
        // Bits above the depth are dropped so that padding does not reach the comparison: depth 24
        // keeps 0xFFFFFF, depth 4 keeps 0xF. Depth 32 has its own branch because shifting a 32-bit
        // 1 by 32 is undefined.
        const uint32_t mask = p.depth >= 32 ? 0xFFFFFFFFu : (1u << p.depth) - 1;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                out[size_t(y) * size_t(p.width) + size_t(x)] = uint32_t(XGetPixel(image, x, y)) & mask;
        XDestroyImage(image);
        return out;
    }

private:
    struct Pix {
        ::Pixmap id;
        int width, height, depth;
    };
    struct Stops {
        std::vector<XFixed> positions;
        std::vector<XRenderColor> colours;
        explicit Stops(const std::vector<pixman_gradient_stop_t>& stops) {
            for (const pixman_gradient_stop_t& s : stops) {
                positions.push_back(s.x);
                colours.push_back(XRenderColor{s.color.red, s.color.green, s.color.blue, s.color.alpha});
            }
        }
    };

    int Keep(::Picture picture) {
        pictures_.push_back(picture);
        return int(pictures_.size() - 1);
    }
    XRenderPictFormat* FormatOf(Format format) { return FindFormat(dpy_, format, 0); }

    Display* dpy_;
    Window root_;
    std::vector<Pix> pixmaps_;
    std::vector<::Picture> pictures_;
    std::vector<::GlyphSet> sets_;
};

}  // namespace

namespace {

Display* ReferenceDisplay(std::string* error) {
    if (!xserver::test::ReferenceReachable(error)) return nullptr;
    // Opened on the first call that finds the server reachable, then reused for the rest of the
    // process. A failed open is remembered too: later calls get the same null and report it again.
    static Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        *error = "cannot open the reference display";
        return nullptr;
    }
    int event = 0, err = 0;
    if (!XRenderQueryExtension(dpy, &event, &err)) {
        *error = "the reference X server has no RENDER";
        return nullptr;
    }
    return dpy;
}

}  // namespace

std::unique_ptr<RenderScene> NewXrenderScene(std::string* error) {
    Display* dpy = ReferenceDisplay(error);
    return dpy ? std::make_unique<XrenderScene>(dpy) : nullptr;
}

std::vector<OfferedFormat> ReferenceFormats() {
    std::string error;
    Display* dpy = ReferenceDisplay(&error);
    std::vector<OfferedFormat> out;
    // Without a display the condition is false at once and the list comes back empty, its error
    // text dropped. Formats whose code is 0 are left out, and one code can appear several times at
    // different depths.
    for (int i = 0; dpy; ++i) {
        const XRenderPictFormat* f = XRenderFindFormat(dpy, 0, nullptr, i);
        if (!f) break;
        if (const uint32_t code = CodeOf(dpy, *f)) out.push_back({Format(code), f->depth});
    }
    return out;
}

}  // namespace kvlc::render::test
