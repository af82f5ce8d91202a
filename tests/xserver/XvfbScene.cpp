/*
 * Runs drawing requests on a real X server, starting Xvfb if DISPLAY is unset, and hands back
 * pixels and exposed areas. XvfbScene keeps pixmaps and windows in one list whose indexes are the
 * handles, and makes a fresh GC from a GCSetup for each request. Reference sits on top: Begin
 * stores a GCSetup, the drawing calls apply it to the current target, and Pixels reads the
 * constructor's drawable. All scenes share the connection that OpenReference caches. The free
 * functions measure image data, catch protocol errors and compare results.
 */
#include "DrawingScene.h"
#include "XReference.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrender.h>
#include <pixman.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kvlc::xserver::test {

namespace {

// Stays 0 when DISPLAY was already set, so a server that was not started here is never stopped.
pid_t OwnXvfb = 0;

void StopOwnXvfb() {
    if (OwnXvfb > 0) {
        // Waiting after the signal reaps the child, and the reset to 0 turns a second call into a
        // no-op.
        kill(OwnXvfb, SIGTERM);
        waitpid(OwnXvfb, nullptr, 0);
        OwnXvfb = 0;
    }
}

// Starts Xvfb on a free display number and exports DISPLAY.
bool StartXvfb(std::string* error) {
    // The child inherits the write end and gets its number as the -displayfd argument; the server
    // writes the display number it chose there once it is ready.
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        *error = "cannot start Xvfb";
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    // The parent must drop its copy of the write end. Otherwise a server that dies without writing
    // would leave read blocked for good instead of returning 0 at end of file.
    close(fds[1]);
    char buf[32] = {};
    ssize_t n = 0;
    // Reading normally blocks until the number arrives; the tries cover a read that fails, for
    // instance when a signal interrupts it. One byte of buf is held back so that the text stays
    // null-terminated for atoi.
    for (int tries = 0; tries < 100 && n <= 0; ++tries) n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        *error = "Xvfb gave no display number";
        return false;
    }
    OwnXvfb = pid;
    std::atexit(StopOwnXvfb);
    // The number comes with a newline, at which atoi stops: "7\n" gives ":7".
    std::string display = ":" + std::to_string(std::atoi(buf));
    // XOpenDisplay(nullptr) reads this variable, and OpenReference takes it as the sign that no
    // server needs starting.
    setenv("DISPLAY", display.c_str(), 1);
    return true;
}

// Only success is cached. After a failure the next call tries again, and if Xvfb did start,
// DISPLAY is set by then and only the connection is retried.
Display* OpenReference(std::string* error) {
    static Display* dpy = nullptr;
    if (dpy) return dpy;
    if (!getenv("DISPLAY") && !StartXvfb(error)) return nullptr;
    dpy = XOpenDisplay(nullptr);
    if (!dpy) *error = std::string("cannot open display ") + (getenv("DISPLAY") ? getenv("DISPLAY") : "");
    return dpy;
}

// Scene over one shared connection, which it does not close. Entries of pixmaps_ are never erased,
// so an index handed out keeps its meaning for the scene's whole life, even after Release.
class XvfbScene : public DrawingScene {
public:
    explicit XvfbScene(Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {}
    ~XvfbScene() override {
        // Windows last to first: children go before their parents.
        for (auto p = pixmaps_.rbegin(); p != pixmaps_.rend(); ++p) {
            // Release has already freed this one and left id 0.
            if (!p->id) continue;
            if (p->window)
                XDestroyWindow(dpy_, p->id);
            else
                XFreePixmap(dpy_, p->id);
        }
        XSync(dpy_, False);
    }
    const char* Name() const override { return "xvfb"; }

    int NewPixmap(int width, int height, int depth) override {
        Pixmap p = XCreatePixmap(dpy_, root_, width, height, depth);
        pixmaps_.push_back({p, width, height, depth});
        // The contents of a new pixmap are undefined in X, so it is filled with 0 to make results
        // repeatable.
        GCSetup clear;
        clear.foreground = 0;
        FillRectangles(int(pixmaps_.size() - 1), clear, {{0, 0, uint16_t(width), uint16_t(height)}});
        return int(pixmaps_.size() - 1);
    }

    void PutImage(int pixmap, const GCSetup& gcSetup, int format, int x, int y, int width, int height, int leftPad,
                  const std::vector<uint8_t>& data) override {
        const Pix& p = pixmaps_[pixmap];
        GC gc = MakeGC(p, gcSetup);
        // XCreateImage wants writable char data, and the image points straight into this copy.
        std::vector<char> copy(data.begin(), data.end());
        // Format 0 is XYBitmap, whose image has depth 1 whatever the target's depth; the GC's
        // foreground and background supply the colours.
        int depth = format == 0 ? 1 : p.depth;
        XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), depth, format, leftPad, copy.data(),
                                   width, height, 32, 0);
        // XCreateImage took these three from the server, but the data is least significant first
        // with 32-bit units. XInitImage has to run again afterwards, because the image's access
        // functions are chosen from these fields.
        img->byte_order = LSBFirst;
        img->bitmap_bit_order = LSBFirst;
        img->bitmap_unit = 32;
        XInitImage(img);
        XPutImage(dpy_, p.id, gc, img, 0, 0, x, y, width, height);
        // The pixels belong to the vector; XDestroyImage would free them a second time.
        img->data = nullptr;
        XDestroyImage(img);
        XFreeGC(dpy_, gc);
    }

    void FillRectangles(int pixmap, const GCSetup& gcSetup, const std::vector<Rect>& rects) override {
        const Pix& p = pixmaps_[pixmap];
        GC gc = MakeGC(p, gcSetup);
        std::vector<XRectangle> xr(rects.size());
        for (size_t i = 0; i < rects.size(); ++i)
            xr[i] = XRectangle{rects[i].x, rects[i].y, rects[i].width, rects[i].height};
        XFillRectangles(dpy_, p.id, gc, xr.data(), int(xr.size()));
        XFreeGC(dpy_, gc);
    }

    std::vector<Rect> CopyArea(int src, int dst, const GCSetup& gcSetup, int sx, int sy, int w, int h, int dx,
                               int dy) override {
        GC gc = MakeGC(pixmaps_[dst], gcSetup);
        XCopyArea(dpy_, pixmaps_[src].id, pixmaps_[dst].id, gc, sx, sy, w, h, dx, dy);
        XFreeGC(dpy_, gc);
        // Freeing the GC first is harmless, since the server handles requests in order and the
        // copy is done by then.
        return Exposures(pixmaps_[dst].id, gcSetup.graphicsExposures);
    }

    std::vector<Rect> CopyPlane(int src, int dst, const GCSetup& gcSetup, int sx, int sy, int w, int h, int dx, int dy,
                                uint32_t plane) override {
        GC gc = MakeGC(pixmaps_[dst], gcSetup);
        XCopyPlane(dpy_, pixmaps_[src].id, pixmaps_[dst].id, gc, sx, sy, w, h, dx, dy, plane);
        XFreeGC(dpy_, gc);
        return Exposures(pixmaps_[dst].id, gcSetup.graphicsExposures);
    }

    std::vector<uint32_t> Read(int pixmap) override {
        const Pix& p = pixmaps_[pixmap];
        XImage* img = XGetImage(dpy_, p.id, 0, 0, p.width, p.height, AllPlanes, ZPixmap);
        std::vector<uint32_t> out(size_t(p.width) * p.height);
        // Depth 24 gives 0xffffff. Depth 32 is handled apart because shifting a 32-bit value by 32
        // is undefined. The mask removes padding bits that carry no pixel data.
        uint32_t mask = p.depth >= 32 ? 0xffffffffu : (1u << p.depth) - 1;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) out[size_t(y) * p.width + x] = uint32_t(XGetPixel(img, x, y)) & mask;
        XDestroyImage(img);
        return out;
    }

    // A mapped depth-24 window with those pixels, inside a scene window (or, for -1, a top-level
    // of its own that is redirected off-screen: other windows on the server cannot spoil it, and
    // it is read with its inferiors).
    int NewWindow(int parent, int x, int y, int width, int height, int border, uint32_t background,
                  uint32_t borderPixel) {
        XSetWindowAttributes a{};
        a.background_pixel = background;
        a.border_pixel = borderPixel;
        // Keeps a window manager from moving, resizing or decorating the window.
        a.override_redirect = True;
        const ::Window under = parent < 0 ? root_ : pixmaps_[size_t(parent)].id;
        const ::Window w = XCreateWindow(dpy_, under, x, y, unsigned(width), unsigned(height), unsigned(border),
                                         CopyFromParent, InputOutput, CopyFromParent,
                                         CWBackPixel | CWBorderPixel | CWOverrideRedirect, &a);
        // Redirecting comes before mapping, so the window never shows on the screen. A window
        // inside another one is left unmapped here and appears only after an XMapWindow of its
        // own.
        if (parent < 0) {
            XCompositeRedirectWindow(dpy_, w, CompositeRedirectManual);
            XMapWindow(dpy_, w);
        }
        pixmaps_.push_back({w, width, height, 24, true});
        return int(pixmaps_.size() - 1);
    }

    Display* display() const { return dpy_; }
    // Frees a pixmap early; its index is not used again.
    void Release(int pixmap) {
        // For pixmaps only, as a window id would need XDestroyWindow. The zero id tells the
        // destructor to skip the entry.
        XFreePixmap(dpy_, pixmaps_[size_t(pixmap)].id);
        pixmaps_[size_t(pixmap)].id = 0;
    }
    XID id(int pixmap) const { return pixmaps_[size_t(pixmap)].id; }
    int depth(int pixmap) const { return pixmaps_[size_t(pixmap)].depth; }
    // A GC for drawing on a pixmap of the scene; the caller frees it.
    GC MakeGC(int pixmap, const GCSetup& s) { return MakeGC(pixmaps_[size_t(pixmap)], s); }

private:
    // One drawable of the scene; the window flag decides between XDestroyWindow and XFreePixmap at
    // the end.
    struct Pix {
        XID id;
        int width, height, depth;
        bool window = false;
    };

    // Turns a GCSetup into a server GC of the target's depth. Negative tile and stipple indexes
    // stay out of the mask, so the server's defaults apply. A tile must have the same depth as the
    // target, and a stipple must have depth 1, or the server answers with BadMatch.
    GC MakeGC(const Pix& target, const GCSetup& s) {
        XGCValues v{};
        unsigned long mask = GCFunction | GCPlaneMask | GCForeground | GCBackground | GCLineWidth | GCLineStyle |
                             GCCapStyle | GCJoinStyle | GCFillStyle | GCFillRule | GCTileStipXOrigin |
                             GCTileStipYOrigin | GCGraphicsExposures | GCDashOffset | GCArcMode;
        v.function = s.function;
        v.plane_mask = s.planeMask;
        v.foreground = s.foreground;
        v.background = s.background;
        v.line_width = s.lineWidth;
        v.line_style = s.lineStyle;
        v.cap_style = s.capStyle;
        v.join_style = s.joinStyle;
        v.fill_style = s.fillStyle;
        v.fill_rule = s.fillRule;
        v.ts_x_origin = s.tileOriginX;
        v.ts_y_origin = s.tileOriginY;
        v.graphics_exposures = s.graphicsExposures;
        v.dash_offset = s.dashOffset;
        v.arc_mode = s.arcMode;
        if (s.tile >= 0) {
            mask |= GCTile;
            v.tile = pixmaps_[s.tile].id;
        }
        if (s.stipple >= 0) {
            mask |= GCStipple;
            v.stipple = pixmaps_[s.stipple].id;
        }
        GC gc = XCreateGC(dpy_, target.id, mask, &v);
        // XGCValues holds just one dash length, so a list needs its own request. An empty list
        // would be a BadValue error and leaves the default dashes instead.
        if (!s.dashes.empty()) {
            const std::vector<char> dashes(s.dashes.begin(), s.dashes.end());
            XSetDashes(dpy_, gc, s.dashOffset, dashes.data(), int(dashes.size()));
        }
        // An empty clip means no clipping here. Sending zero rectangles to X would mean the
        // opposite and suppress all drawing.
        if (!s.clip.empty()) {
            std::vector<XRectangle> xr(s.clip.size());
            for (size_t i = 0; i < xr.size(); ++i)
                xr[i] = XRectangle{s.clip[i].x, s.clip[i].y, s.clip[i].width, s.clip[i].height};
            XSetClipRectangles(dpy_, gc, s.clipOriginX, s.clipOriginY, xr.data(), int(xr.size()), Unsorted);
        }
        return gc;
    }

    std::vector<Rect> Exposures(Drawable d, bool wanted) {
        // The round trip makes sure that the events of the copy just sent are in the queue before
        // it is searched.
        XSync(dpy_, False);
        std::vector<Rect> out;
        if (!wanted) return out;
        XEvent ev;
        while (XCheckTypedEvent(dpy_, GraphicsExpose, &ev)) {
            const XGraphicsExposeEvent& g = ev.xgraphicsexpose;
            // Events for other drawables are taken off the queue as well, but dropped.
            if (g.drawable == d) out.push_back({int16_t(g.x), int16_t(g.y), uint16_t(g.width), uint16_t(g.height)});
        }
        // A copy that exposes nothing reports NoExpose; these are removed so that they do not pile
        // up in the queue.
        while (XCheckTypedEvent(dpy_, NoExpose, &ev)) {
        }
        return out;
    }

    Display* dpy_;
    Window root_;
    std::vector<Pix> pixmaps_;
};

}  // namespace

bool ReferenceReachable(std::string* error) { return OpenReference(error) != nullptr; }

// True for any non-empty value except exactly "0"; unset and empty both count as no.
bool ReferenceRequired() {
    const char* v = getenv("KVLC_TEST_COMMAND");
    return v && *v && std::strcmp(v, "0") != 0;
}

std::unique_ptr<DrawingScene> NewXvfbScene(std::string* error) {
    Display* dpy = OpenReference(error);
    if (!dpy) return nullptr;
    return std::make_unique<XvfbScene>(dpy);
}

namespace {

int FirstXError = 0;

// Replaces Xlib's default handler, which would end the process. One bad request can cause further
// errors, so only the first code is kept.
int KeepFirstXError(Display*, XErrorEvent* event) {
    if (!FirstXError) FirstXError = event->error_code;
    return 0;
}

}  // namespace

// Returns the X error code of the first request in draw that fails, or 0 if none does. It is also
// 0 when no server can be reached, so a caller that cares has to ask ReferenceReachable.
int ReferenceErrorOf(const std::function<void()>& draw) {
    std::string error;
    Display* dpy = OpenReference(&error);
    if (!dpy) return 0;
    // Errors arrive asynchronously. This sync lets those of earlier requests reach the old
    // handler, and the one after draw collects its errors while the new handler is still
    // installed.
    XSync(dpy, False);
    FirstXError = 0;
    auto previous = XSetErrorHandler(KeepFirstXError);
    draw();
    XSync(dpy, False);
    XSetErrorHandler(previous);
    return FirstXError;
}

// Rows are padded to 32 bits. ZPixmap (2) at depth 24 takes 32 bits a pixel, so a width of 10
// gives 40 bytes a row, and leftPad is ignored. XYPixmap (1) stores one bitmap per plane: width 10
// at depth 8 is 4 bytes a row, times 8 planes. XYBitmap (0) is a single such bitmap.
size_t ImageBytes(int format, int depth, int width, int height, int leftPad) {
    if (format == 2) {
        int bpp = depth == 1 ? 1 : depth <= 8 ? 8 : depth <= 16 ? 16 : 32;
        return size_t((width * bpp + 31) / 32) * 4 * height;
    }
    size_t bitmap = size_t((leftPad + width + 31) / 32) * 4 * height;
    return format == 1 ? bitmap * depth : bitmap;
}

// Stops at the first differing pixel in row order, describes it in message and writes both whole
// images as PPM files for viewing. Both vectors must hold width * height pixels.
bool SameImages(const std::string& name, const std::vector<uint32_t>& ours, const std::vector<uint32_t>& theirs,
                int width, int height, int depth, std::string* message) {
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            size_t i = size_t(y) * width + x;
            if (ours[i] == theirs[i]) continue;
            char text[160];
            std::snprintf(text, sizeof text, "%s: first difference at (%d, %d): ours 0x%x, Xvfb 0x%x", name.c_str(), x,
                          y, ours[i], theirs[i]);
            *message = text;
            std::filesystem::create_directories("xserver-mismatch");
            auto write = [&](const char* who, const std::vector<uint32_t>& px) {
                std::string path = "xserver-mismatch/" + name + "-" + who + ".ppm";
                // The name may contain spaces and commas, which are replaced to give a plainer
                // file name.
                for (char& c : path)
                    if (c == ' ' || c == ',') c = '_';
                FILE* f = std::fopen(path.c_str(), "wb");
                // A picture that cannot be written is skipped; the comparison still reports the
                // difference through its result and message.
                if (!f) return;
                std::fprintf(f, "P6\n%d %d\n255\n", width, height);
                for (uint32_t v : px) {
                    uint8_t rgb[3];
                    // Depth 1 becomes black and white, and depths up to 8 become grey levels.
                    // Deeper pixels are split as 8-bit red, green and blue.
                    if (depth == 1) {
                        rgb[0] = rgb[1] = rgb[2] = v ? 255 : 0;
                    } else if (depth <= 8) {
                        rgb[0] = rgb[1] = rgb[2] = uint8_t(v);
                    } else {
                        rgb[0] = uint8_t(v >> 16), rgb[1] = uint8_t(v >> 8), rgb[2] = uint8_t(v);
                    }
                    std::fwrite(rgb, 1, 3, f);
                }
                std::fclose(f);
            };
            write("ours", ours);
            write("xvfb", theirs);
            return false;
        }
    }
    return true;
}

// Compares the areas covered, not the lists: order, overlaps and the way an area is cut up do not
// matter. One 4 x 2 rectangle at (0, 0) equals two of 2 x 2 at (0, 0) and (2, 0).
bool SameArea(const std::vector<Rect>& a, const std::vector<Rect>& b) {
    pixman_region16_t ra, rb;
    pixman_region_init(&ra);
    pixman_region_init(&rb);
    for (const Rect& r : a) pixman_region_union_rect(&ra, &ra, r.x, r.y, r.width, r.height);
    for (const Rect& r : b) pixman_region_union_rect(&rb, &rb, r.x, r.y, r.width, r.height);
    bool same = pixman_region_equal(&ra, &rb);
    pixman_region_fini(&ra);
    pixman_region_fini(&rb);
    return same;
}

}  // namespace kvlc::xserver::test

// --- the reference of the drawing bench: one target pixmap and the bench's GC state --------------

namespace xref {

using kvlc::xserver::test::GCSetup;
using kvlc::xserver::test::XvfbScene;

// A null scene means that the server or a needed extension is not there; the methods test it and
// then do nothing or return an empty result or -1.
struct Reference::State {
    std::unique_ptr<XvfbScene> scene;
    int width = 0, height = 0;
    int pixmap = -1, tile = -1, stipple = -1;
    int target = -1;           // the scene index drawn into
    GCSetup gc;                // the bench's GC with the reference's patterns
    std::vector<int> bitmaps;  // the depth-1 pixmaps added, which take no depth-24 tile
    // Indexes into this list are the picture handles, a numbering apart from the scene's indexes.
    std::vector<::Picture> pictures;

    // The body runs before the members are destroyed, so the pictures go while the scene's
    // drawables still exist.
    ~State() {
        if (!scene) return;
        for (::Picture p : pictures) XRenderFreePicture(scene->display(), p);
    }

    // A fill pattern: ZPixmap rows padded to 32 bits, bits and bytes least significant first.
    int MakePattern(int depth) {
        const int p = scene->NewPixmap(PatternWidth, PatternHeight, depth);
        std::vector<uint8_t> data(kvlc::xserver::test::ImageBytes(2, depth, PatternWidth, PatternHeight, 0), 0);
        // Bytes per row follow from the padded size: 4 at depth 1, 8 at depth 8 and 32 at depth
        // 24.
        const size_t stride = data.size() / PatternHeight, bytes = depth == 8 ? 1 : 4;
        for (int y = 0; y < PatternHeight; ++y) {
            for (int x = 0; x < PatternWidth; ++x) {
                // At depth 24 the pixel at (0, 0) is 0x103050 and is stored as the bytes 50 30 10
                // 00. At depth 1 pixel x is bit x % 8 of its byte.
                const uint32_t v = PatternPixel(depth, x, y);
                if (depth == 1)
                    data[size_t(y) * stride + size_t(x / 8)] |= uint8_t(v << (x % 8));
                else
                    for (size_t k = 0; k < bytes; ++k)
                        data[size_t(y) * stride + size_t(x) * bytes + k] = uint8_t(v >> (8 * k));
            }
        }
        scene->PutImage(p, GCSetup(), 2, 0, 0, PatternWidth, PatternHeight, 0, data);
        return p;
    }

    // Every primitive passes through here: it makes a GC from the stored setup, hands display,
    // drawable and GC to the callback, and frees the GC. Nothing of a GC outlives the call, so a
    // change of target or setup takes effect on the next one.
    template <typename F>
    void Draw(F&& draw) {
        if (!scene) return;
        GCSetup setup = gc;
        // The tile is removed from a copy, so gc still has it when drawing returns to a deeper
        // target.
        if (std::find(bitmaps.begin(), bitmaps.end(), target) != bitmaps.end()) setup.tile = -1;
        GC g = scene->MakeGC(target, setup);
        draw(scene->display(), scene->id(target), g);
        XFreeGC(scene->display(), g);
    }
};

Reference::Reference(int width, int height, bool window, int depth) : state_(new State{}) {
    State& s = *state_;
    std::string error;
    Display* d = kvlc::xserver::test::OpenReference(&error);
    if (!d) return;
    // A window needs Composite for its off-screen redirection. Returning before the scene is made
    // leaves Reached false.
    if (window) {
        int event = 0, failure = 0, major = 0, minor = 4;
        if (!XCompositeQueryExtension(d, &event, &failure) || !XCompositeQueryVersion(d, &major, &minor) ||
            !XRenderQueryExtension(d, &event, &failure))
            return;
    }
    s.scene = std::make_unique<XvfbScene>(d);
    s.width = width;
    s.height = height;
    s.pixmap = s.target = window ? s.scene->NewWindow(-1, 0, 0, width, height, 0, 0, 0)
                                 : s.scene->NewPixmap(width, height, depth);
    // The tile has to match the depth of the target, and windows are depth 24 whatever the depth
    // argument says.
    s.tile = s.MakePattern(window ? 24 : depth);
    s.stipple = s.MakePattern(1);
}

Reference::~Reference() { delete state_; }

bool Reference::Reached() const { return state_->scene != nullptr; }

void Reference::Begin(const GCSetup& g, uint32_t clearPixel, bool clear) {
    State& s = *state_;
    if (!s.scene) return;
    if (clear) {
        // The clear uses a setup of its own, so the clip, function or plane mask in g cannot limit
        // it. It covers the constructor's width and height, on whatever drawable is the current
        // target.
        GCSetup fill;
        fill.foreground = clearPixel;
        s.scene->FillRectangles(s.target, fill, {{0, 0, uint16_t(s.width), uint16_t(s.height)}});
    }
    s.gc = g;
    // Pattern indexes and origins that came with g are replaced, since tile and stipple must be
    // indexes in this scene.
    s.gc.tile = s.tile;
    s.gc.stipple = s.stipple;
    s.gc.tileOriginX = PatternOriginX;
    s.gc.tileOriginY = PatternOriginY;
}

void Reference::PolyPoint(int mode, const void* p, int n) {
    // As with the calls below, the elements go to Xlib unchanged, so the caller's memory needs the
    // layout of the Xlib struct it is cast to.
    state_->Draw([&](Display* d, Pixmap t, GC g) { XDrawPoints(d, t, g, (XPoint*)p, n, mode); });
}
void Reference::PolyLine(int mode, const void* p, int n) {
    state_->Draw([&](Display* d, Pixmap t, GC g) { XDrawLines(d, t, g, (XPoint*)p, n, mode); });
}
void Reference::PolySegment(const void* p, int n) {
    state_->Draw([&](Display* d, Pixmap t, GC g) { XDrawSegments(d, t, g, (XSegment*)p, n); });
}
void Reference::PolyRectangle(const void* p, int n) {
    state_->Draw([&](Display* d, Pixmap t, GC g) { XDrawRectangles(d, t, g, (XRectangle*)p, n); });
}
void Reference::FillPoly(int shape, int mode, const void* p, int n) {
    state_->Draw([&](Display* d, Pixmap t, GC g) { XFillPolygon(d, t, g, (XPoint*)p, n, shape, mode); });
}
void Reference::PolyArc(const void* p, int n) {
    state_->Draw([&](Display* d, Pixmap t, GC g) { XDrawArcs(d, t, g, (XArc*)p, n); });
}
void Reference::PolyFillArc(const void* p, int n) {
    state_->Draw([&](Display* d, Pixmap t, GC g) { XFillArcs(d, t, g, (XArc*)p, n); });
}
void Reference::PolyFillRectangle(const void* p, int n) {
    state_->Draw([&](Display* d, Pixmap t, GC g) { XFillRectangles(d, t, g, (XRectangle*)p, n); });
}

void Reference::PushBitmap(const uint32_t* bits, int stride, int width, int height, int x, int y, bool opaque) {
    State& s = *state_;
    if (!s.scene) return;
    // The bitmap as a stipple at (x, y), filled (stippled or opaque) over its rectangle.
    const int bitmap = s.scene->NewPixmap(width, height, 1);
    // Width 33 gives 8 bytes a row. The source stride counts 32-bit words and may be larger than a
    // row needs.
    const size_t rowBytes = kvlc::xserver::test::ImageBytes(0, 1, width, 1, 0);
    std::vector<uint8_t> data(rowBytes * size_t(height));
    // Words are split into bytes, least significant first: byte 5 of a row is bits 8 to 15 of its
    // second word. Shifting makes this independent of the host's byte order.
    for (int r = 0; r < height; ++r)
        for (size_t k = 0; k < rowBytes; ++k)
            data[size_t(r) * rowBytes + k] = uint8_t(bits[size_t(r) * stride + k / 4] >> (8 * (k % 4)));
    s.scene->PutImage(bitmap, GCSetup(), 2, 0, 0, width, height, 0, data);
    // Works on a copy, so the stored stipple, origin and fill style are untouched for the next
    // drawing call.
    GCSetup desc = s.gc;
    desc.stipple = bitmap;
    desc.tileOriginX = x;
    desc.tileOriginY = y;
    desc.fillStyle = opaque ? 3 : 2;  // FillOpaqueStippled : FillStippled
    s.scene->FillRectangles(s.target, desc, {{int16_t(x), int16_t(y), uint16_t(width), uint16_t(height)}});
    // Frees the server's pixmap at once instead of keeping one per call until the scene ends; only
    // the small list entry remains.
    s.scene->Release(bitmap);
}

std::vector<uint32_t> Reference::Pixels() {
    State& s = *state_;
    // Width and height are still 0 without a scene, so the result is an empty vector.
    if (!s.scene) return std::vector<uint32_t>(size_t(s.width) * size_t(s.height), 0);
    // Reads the constructor's drawable even while Target points elsewhere.
    return s.scene->Read(s.pixmap);
}

int Reference::AddPixmap(int width, int height, int depth) {
    State& s = *state_;
    if (!s.scene) return -1;
    const int handle = s.scene->NewPixmap(width, height, depth);
    // Remembered so that Draw leaves the tile out for this target.
    if (depth == 1) s.bitmaps.push_back(handle);
    return handle;
}

void Reference::Target(int handle) {
    State& s = *state_;
    // The choice outlasts Begin; drawing returns to the constructor's drawable only through a
    // negative handle.
    s.target = handle < 0 ? s.pixmap : handle;
}

void Reference::CopyArea(int source, int srcX, int srcY, int width, int height, int dstX, int dstY) {
    State& s = *state_;
    if (!s.scene) return;
    GCSetup copy = s.gc;
    // The rectangles are not returned from here, so the server is told to send no exposure events
    // for the copy.
    copy.graphicsExposures = false;
    s.scene->CopyArea(source < 0 ? s.pixmap : source, s.target, copy, srcX, srcY, width, height, dstX, dstY);
}

void Reference::CopyPlane(int source, int srcX, int srcY, int width, int height, int dstX, int dstY, uint32_t plane) {
    State& s = *state_;
    if (!s.scene) return;
    GCSetup copy = s.gc;
    copy.graphicsExposures = false;
    // The plane must be a single bit within the source's depth. Source pixels with that bit set
    // take the GC's foreground, the others its background.
    s.scene->CopyPlane(source < 0 ? s.pixmap : source, s.target, copy, srcX, srcY, width, height, dstX, dstY, plane);
}

void Reference::PutImage(int x, int y, int width, int height, const std::vector<uint8_t>& rows) {
    State& s = *state_;
    if (s.scene) s.scene->PutImage(s.target, s.gc, 2, x, y, width, height, 0, rows);
}

int Reference::AddWindow(int parent, int x, int y, int width, int height, int border, uint32_t background,
                         uint32_t borderPixel) {
    State& s = *state_;
    if (!s.scene) return -1;
    // A negative parent becomes the constructor's window, so NewWindow always nests here and never
    // makes another top-level. The window needs MapWindow before it shows.
    return s.scene->NewWindow(parent < 0 ? s.pixmap : parent, x, y, width, height, border, background, borderPixel);
}

void Reference::MapWindow(int handle) {
    State& s = *state_;
    if (s.scene) XMapWindow(s.scene->display(), s.scene->id(handle));
}

void Reference::ClearArea(int handle, int x, int y, int width, int height) {
    State& s = *state_;
    // Fills with the window's own background rather than the GC, and asks for no Expose events.
    if (s.scene) XClearArea(s.scene->display(), s.scene->id(handle), x, y, unsigned(width), unsigned(height), False);
}

void Reference::RedirectWindow(int handle, bool manual) {
    State& s = *state_;
    if (s.scene)
        XCompositeRedirectWindow(s.scene->display(), s.scene->id(handle),
                                 manual ? CompositeRedirectManual : CompositeRedirectAutomatic);
}

namespace {

// Widens each 8-bit channel to 16 bits by repeating the byte: 0x80 becomes 0x8080 and 0xff becomes
// 0xffff, so full intensity stays full.
XRenderColor RenderColor(uint32_t argb) {
    return XRenderColor{uint16_t((argb >> 16 & 0xff) * 0x101), uint16_t((argb >> 8 & 0xff) * 0x101),
                        uint16_t((argb & 0xff) * 0x101), uint16_t((argb >> 24) * 0x101)};
}

}  // namespace

int Reference::Picture(int drawable) {
    State& s = *state_;
    if (!s.scene) return -1;
    Display* d = s.scene->display();
    const int handle = drawable < 0 ? s.pixmap : drawable;
    const int depth = s.scene->depth(handle);
    // Depths other than 32, 8 and 1 are taken as RGB24, which has no alpha, so such pictures count
    // as opaque.
    const int standard = depth == 32  ? PictStandardARGB32
                         : depth == 8 ? PictStandardA8
                         : depth == 1 ? PictStandardA1
                                      : PictStandardRGB24;
    s.pictures.push_back(
        XRenderCreatePicture(d, s.scene->id(handle), XRenderFindStandardFormat(d, standard), 0, nullptr));
    return int(s.pictures.size() - 1);
}

int Reference::SolidPicture(uint32_t argb) {
    State& s = *state_;
    if (!s.scene) return -1;
    const XRenderColor colour = RenderColor(argb);
    // Has no drawable behind it, so it can serve as source or mask but not as a destination.
    s.pictures.push_back(XRenderCreateSolidFill(s.scene->display(), &colour));
    return int(s.pictures.size() - 1);
}

void Reference::FillPictureRectangles(int op, int picture, uint32_t argb, const void* rectangles, int count) {
    State& s = *state_;
    // A picture handle is -1 when there was no scene; it must not be used as an index.
    if (!s.scene || picture < 0) return;
    const XRenderColor colour = RenderColor(argb);
    XRenderFillRectangles(s.scene->display(), op, s.pictures[size_t(picture)], &colour,
                          static_cast<const XRectangle*>(rectangles), count);
}

void Reference::Composite(int op, int source, int mask, int destination, int srcX, int srcY, int maskX, int maskY,
                          int dstX, int dstY, int width, int height) {
    State& s = *state_;
    if (!s.scene || source < 0 || destination < 0) return;
    XRenderComposite(s.scene->display(), op, s.pictures[size_t(source)], mask < 0 ? None : s.pictures[size_t(mask)],
                     s.pictures[size_t(destination)], srcX, srcY, maskX, maskY, dstX, dstY, unsigned(width),
                     unsigned(height));
}

}  // namespace xref
