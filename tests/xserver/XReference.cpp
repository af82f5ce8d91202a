/*
 * Draws the bench's primitives with Xlib into an off-screen pixmap on the display that DISPLAY
 * names, and reads the result back as plain pixel values. All Reference objects share one
 * connection, while each owns a pixmap, two fill patterns and a GC. Begin loads that GC and may
 * clear the pixmap, the drawing calls then use the GC as it stands, and Pixels fetches the
 * outcome. Without a display, construction, Begin and destruction do nothing, but drawing and
 * reading need one, so Available has to be asked first.
 */
#include "XReference.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>

namespace xref {

namespace {

// The outcome of the first call is kept, a failure included: setting DISPLAY later has no effect,
// and the connection stays open until the process ends.
Display* TheDisplay() {
    static Display* display = std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
    return display;
}

Pixmap MakePattern(Display* d, int depth) {
    Pixmap p = XCreatePixmap(d, DefaultRootWindow(d), PatternWidth, PatternHeight, unsigned(depth));
    // A GC fits only drawables of the depth it was made for, so each pattern gets its own; the
    // depth-1 stipple could not use a depth-24 one.
    GC g = XCreateGC(d, p, 0, nullptr);
    for (int y = 0; y < PatternHeight; ++y) {
        for (int x = 0; x < PatternWidth; ++x) {
            XSetForeground(d, g, PatternPixel(depth, x, y));
            XDrawPoint(d, p, g, x, y);
        }
    }
    XFreeGC(d, g);
    return p;
}

}  // namespace

bool Available() { return TheDisplay() != nullptr; }

struct Reference::State {
    Display* d;
    int width, height;
    Pixmap pixmap, tile, stipple;
    GC gc;
};

Reference::Reference(int width, int height) : state_(new State{}) {
    State& s = *state_;
    s.d = TheDisplay();
    s.width = width;
    s.height = height;
    // State{} zeroed the fields, so the null d is what Begin and the destructor test later.
    if (!s.d) return;
    s.pixmap = XCreatePixmap(s.d, DefaultRootWindow(s.d), unsigned(width), unsigned(height), 24);
    s.gc = XCreateGC(s.d, s.pixmap, 0, nullptr);
    s.tile = MakePattern(s.d, 24);
    s.stipple = MakePattern(s.d, 1);
}

Reference::~Reference() {
    State& s = *state_;
    if (s.d) {
        XFreeGC(s.d, s.gc);
        XFreePixmap(s.d, s.pixmap);
        XFreePixmap(s.d, s.tile);
        XFreePixmap(s.d, s.stipple);
        XSync(s.d, False);
    }
    delete state_;
}

void Reference::Begin(const GCState& g, uint32_t clearPixel, bool clear) {
    State& s = *state_;
    if (!s.d) return;
    // The GC still carries the clip, function and plane mask of the previous Begin, and each of
    // them would spoil the clear. This is also the only place where an old clip goes away, since
    // an empty g.clip sets none below.
    XSetClipMask(s.d, s.gc, None);
    XSetFunction(s.d, s.gc, GXcopy);
    XSetPlaneMask(s.d, s.gc, AllPlanes);
    XSetFillStyle(s.d, s.gc, FillSolid);
    XSetForeground(s.d, s.gc, clearPixel);
    if (clear) XFillRectangle(s.d, s.pixmap, s.gc, 0, 0, unsigned(s.width), unsigned(s.height));
    XGCValues v;
    v.function = g.function;
    v.plane_mask = g.planeMask;
    v.foreground = g.foreground;
    v.background = g.background;
    v.line_width = g.lineWidth;
    v.line_style = g.lineStyle;
    v.cap_style = g.capStyle;
    v.join_style = g.joinStyle;
    v.fill_style = g.fillStyle;
    v.fill_rule = g.fillRule;
    v.arc_mode = g.arcMode;
    v.tile = s.tile;
    v.stipple = s.stipple;
    v.ts_x_origin = PatternOriginX;
    v.ts_y_origin = PatternOriginY;
    XChangeGC(s.d, s.gc,
              GCFunction | GCPlaneMask | GCForeground | GCBackground | GCLineWidth | GCLineStyle | GCCapStyle |
                  GCJoinStyle | GCFillStyle | GCFillRule | GCArcMode | GCTile | GCStipple | GCTileStipXOrigin |
                  GCTileStipYOrigin,
              &v);
    if (!g.dashes.empty()) {
        std::vector<char> d(g.dashes.begin(), g.dashes.end());
        XSetDashes(s.d, s.gc, g.dashOffset, d.data(), int(d.size()));
    } else {
        // 4 on, 4 off is the X default; it is set again because a dash list from an earlier Begin
        // would otherwise remain.
        char d[2] = {4, 4};
        XSetDashes(s.d, s.gc, g.dashOffset, d, 2);
    }
    if (!g.clip.empty()) {
        std::vector<XRectangle> r;
        for (const auto& c : g.clip) r.push_back(XRectangle{c.x, c.y, c.width, c.height});
        XSetClipRectangles(s.d, s.gc, g.clipX, g.clipY, r.data(), int(r.size()), Unsorted);
    }
}

void Reference::PolyPoint(int mode, const void* p, int n) {
    // The cast relies on XPoint being two 16-bit fields, as on the wire. The other drawing calls
    // do the same with their element types.
    XDrawPoints(state_->d, state_->pixmap, state_->gc, (XPoint*)p, n, mode);
}
void Reference::PolyLine(int mode, const void* p, int n) {
    XDrawLines(state_->d, state_->pixmap, state_->gc, (XPoint*)p, n, mode);
}
void Reference::PolySegment(const void* p, int n) {
    XDrawSegments(state_->d, state_->pixmap, state_->gc, (XSegment*)p, n);
}
void Reference::PolyRectangle(const void* p, int n) {
    XDrawRectangles(state_->d, state_->pixmap, state_->gc, (XRectangle*)p, n);
}
void Reference::FillPoly(int shape, int mode, const void* p, int n) {
    XFillPolygon(state_->d, state_->pixmap, state_->gc, (XPoint*)p, n, shape, mode);
}
void Reference::PolyArc(const void* p, int n) { XDrawArcs(state_->d, state_->pixmap, state_->gc, (XArc*)p, n); }
void Reference::PolyFillArc(const void* p, int n) {
    XFillArcs(state_->d, state_->pixmap, state_->gc, (XArc*)p, n);
}
void Reference::PolyFillRectangle(const void* p, int n) {
    XFillRectangles(state_->d, state_->pixmap, state_->gc, (XRectangle*)p, n);
}

void Reference::PushBitmap(const uint32_t* bits, int stride, int width, int height, int x, int y, bool opaque) {
    State& s = *state_;
    // The bitmap as a stipple at (x, y): FillStippled (or opaque) over its rectangle.
    Pixmap bm = XCreatePixmap(s.d, DefaultRootWindow(s.d), unsigned(width), unsigned(height), 1);
    GC g = XCreateGC(s.d, bm, 0, nullptr);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            // Column 37 is bit 5 of the row's second word: 37 >> 5 is 1 and 37 & 31 is 5. The
            // stride counts 32-bit words, not bytes.
            XSetForeground(s.d, g, (bits[r * stride + (c >> 5)] >> (c & 31)) & 1);
            XDrawPoint(s.d, bm, g, c, r);
        }
    }
    XFreeGC(s.d, g);
    XGCValues save;
    // Begin's GC must survive this call for later drawing, so the fields changed here are saved.
    // The stipple itself is put back from State, which still owns it.
    XGetGCValues(s.d, s.gc, GCFillStyle | GCStipple | GCTileStipXOrigin | GCTileStipYOrigin, &save);
    XSetStipple(s.d, s.gc, bm);
    // With the origin at (x, y), bit (0, 0) of the bitmap lands on the rectangle's corner and the
    // stipple does not repeat inside it.
    XSetTSOrigin(s.d, s.gc, x, y);
    XSetFillStyle(s.d, s.gc, opaque ? FillOpaqueStippled : FillStippled);
    XFillRectangle(s.d, s.pixmap, s.gc, x, y, unsigned(width), unsigned(height));
    XChangeGC(s.d, s.gc, GCFillStyle | GCTileStipXOrigin | GCTileStipYOrigin, &save);
    XSetStipple(s.d, s.gc, s.stipple);
    XFreePixmap(s.d, bm);
}

std::vector<uint32_t> Reference::Pixels() {
    State& s = *state_;
    std::vector<uint32_t> out(size_t(s.width) * size_t(s.height));
    XSync(s.d, False);
    XImage* image = XGetImage(s.d, s.pixmap, 0, 0, unsigned(s.width), unsigned(s.height), AllPlanes, ZPixmap);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) out[size_t(y) * s.width + x] = uint32_t(XGetPixel(image, x, y)) & 0xffffff;
    // Frees the pixel data along with the image.
    XDestroyImage(image);
    return out;
}

}  // namespace xref
