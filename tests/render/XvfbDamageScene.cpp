/*
 * Draws on a 24-bit pixmap of the X server and returns the rectangles its DAMAGE extension reports
 * for each call. The factory opens a connection, checks for the extension and hands the connection
 * and the event base to the scene, which closes the connection at the end. Draw empties the event
 * queue, sends one request and then drains again, so what it returns belongs to that request
 * alone. The drawings accumulate on one pixmap, since nothing clears it between calls.
 */
#include "DamageScene.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrender.h>

namespace damage_reference {

namespace {

class XvfbDamageScene : public DamageScene {
public:
    XvfbDamageScene(Display* dpy, int damageEvent) : dpy_(dpy), damageEvent_(damageEvent) {
        pixmap_ = XCreatePixmap(dpy_, DefaultRootWindow(dpy_), Width, Height, 24);
        gc_ = XCreateGC(dpy_, pixmap_, 0, nullptr);
        // Raw reporting sends the rectangles of each drawing operation without merging them into a
        // region, so nothing has to be subtracted between calls.
        damage_ = XDamageCreate(dpy_, pixmap_, XDamageReportRawRectangles);
        XRenderPictFormat* format = XRenderFindStandardFormat(dpy_, PictStandardRGB24);
        picture_ = XRenderCreatePicture(dpy_, pixmap_, format, 0, nullptr);
        // Colours are premultiplied, so no channel exceeds the alpha of one half.
        XRenderColor colour{0x8000, 0x4000, 0x2000, 0x8000};
        solid_ = XRenderCreateSolidFill(dpy_, &colour);
        Drain();
    }
    ~XvfbDamageScene() override {
        XRenderFreePicture(dpy_, solid_);
        XRenderFreePicture(dpy_, picture_);
        XDamageDestroy(dpy_, damage_);
        XFreeGC(dpy_, gc_);
        XFreePixmap(dpy_, pixmap_);
        XCloseDisplay(dpy_);
    }

    std::vector<Rect> Draw(const Call& call) override {
        XGCValues v{};
        v.line_width = call.lineWidth;
        v.cap_style = call.capStyle;
        v.join_style = call.joinStyle;
        XChangeGC(dpy_, gc_, GCLineWidth | GCCapStyle | GCJoinStyle, &v);
        Drain();
        const std::vector<int16_t>& a = call.values;
        // In relative mode each point after the first is an offset: 10,10 then 5,0 ends at 15,10.
        const int mode = call.mode ? CoordModePrevious : CoordModeOrigin;
        // The values are read in every grouping at once and the switch picks one. An incomplete
        // tail is dropped: seven values give three points, one rectangle, one segment and one arc.
        std::vector<XPoint> points;
        for (size_t i = 0; i + 1 < a.size(); i += 2) points.push_back(XPoint{a[i], a[i + 1]});
        std::vector<XRectangle> rects;
        for (size_t i = 0; i + 3 < a.size(); i += 4)
            rects.push_back(XRectangle{a[i], a[i + 1], uint16_t(a[i + 2]), uint16_t(a[i + 3])});
        std::vector<XSegment> segments;
        for (size_t i = 0; i + 3 < a.size(); i += 4) segments.push_back(XSegment{a[i], a[i + 1], a[i + 2], a[i + 3]});
        std::vector<XArc> arcs;
        for (size_t i = 0; i + 5 < a.size(); i += 6)
            arcs.push_back(XArc{a[i], a[i + 1], uint16_t(a[i + 2]), uint16_t(a[i + 3]), a[i + 4], a[i + 5]});
        switch (call.kind) {
            case Kind::FillRects: XFillRectangles(dpy_, pixmap_, gc_, rects.data(), int(rects.size())); break;
            case Kind::Rects: XDrawRectangles(dpy_, pixmap_, gc_, rects.data(), int(rects.size())); break;
            case Kind::Lines: XDrawLines(dpy_, pixmap_, gc_, points.data(), int(points.size()), mode); break;
            case Kind::Segments: XDrawSegments(dpy_, pixmap_, gc_, segments.data(), int(segments.size())); break;
            case Kind::FillPoly:
                XFillPolygon(dpy_, pixmap_, gc_, points.data(), int(points.size()), Complex, mode);
                break;
            case Kind::Arcs: XDrawArcs(dpy_, pixmap_, gc_, arcs.data(), int(arcs.size())); break;
            case Kind::FillArcs: XFillArcs(dpy_, pixmap_, gc_, arcs.data(), int(arcs.size())); break;
            case Kind::Points: XDrawPoints(dpy_, pixmap_, gc_, points.data(), int(points.size()), mode); break;
            // Copies within the pixmap; the six values are source corner, size and destination
            // corner, and must all be present.
            case Kind::CopyArea: XCopyArea(dpy_, pixmap_, pixmap_, gc_, a[0], a[1], a[2], a[3], a[4], a[5]); break;
            case Kind::PutImage: {
                // Four bytes per pixel, since depth 24 is taken to be stored in 32 bits; rows then
                // need no padding.
                std::vector<char> data(size_t(a[2]) * a[3] * 4, 0x40);
                XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), 24, ZPixmap, 0,
                                             data.data(), unsigned(a[2]), unsigned(a[3]), 32, 0);
                XPutImage(dpy_, pixmap_, gc_, image, 0, 0, a[0], a[1], unsigned(a[2]), unsigned(a[3]));
                // The pixels belong to the vector, so XDestroyImage must not free them.
                image->data = nullptr;
                XDestroyImage(image);
                break;
            }
            case Kind::Composite:
                XRenderComposite(dpy_, PictOpOver, solid_, None, picture_, 0, 0, 0, 0, a[0], a[1], unsigned(a[2]),
                                 unsigned(a[3]));
                break;
        }
        return Drain();
    }

private:
    std::vector<Rect> Drain() {
        // The round trip makes the server finish the requests sent so far, so their events have
        // arrived before the queue is searched. Events of other types stay queued.
        XSync(dpy_, False);
        std::vector<Rect> out;
        XEvent event;
        while (XCheckTypedEvent(dpy_, damageEvent_ + XDamageNotify, &event)) {
            const auto* e = reinterpret_cast<const XDamageNotifyEvent*>(&event);
            out.push_back(Rect{e->area.x, e->area.y, e->area.width, e->area.height});
        }
        return out;
    }

    Display* dpy_;
    int damageEvent_;
    Pixmap pixmap_;
    GC gc_;
    Damage damage_;
    Picture picture_, solid_;
};

}  // namespace

std::unique_ptr<DamageScene> NewXvfbDamageScene(std::string* error) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        *error = "cannot open the display";
        return nullptr;
    }
    int event = 0, failure = 0;
    if (!XDamageQueryExtension(dpy, &event, &failure)) {
        *error = "no damage extension";
        XCloseDisplay(dpy);
        return nullptr;
    }
    return std::make_unique<XvfbDamageScene>(dpy, event);
}

}  // namespace damage_reference
