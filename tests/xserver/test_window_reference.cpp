// The same window tree operations on Xvfb and on the core must expose the same areas.
#include "CoreFixture.h"
#include "DrawingScene.h"

#include <catch2/catch.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <map>
#include <vector>

namespace xs = kvlc::xserver;
using kvlc::xserver::test::CoreScreen;
using kvlc::xserver::test::Rect;
using kvlc::xserver::test::SameArea;

namespace {

constexpr int W = 300, H = 200;

// Window-relative exposures of the core, per window index (0 = the root).
std::map<int, std::vector<Rect>>* CoreExposed = nullptr;
std::map<xs::WindowRecord*, int>* CoreIndex = nullptr;
xs::ScreenProcedures SavedProcs;

struct Tree {
    Display* dpy;
    Window top;
    std::vector<Window> xwin{0};
    std::vector<xs::WindowRecord*> ours;
    CoreScreen core{W, H};
    std::map<int, std::vector<Rect>> coreExposed;
    std::map<xs::WindowRecord*, int> index;

    explicit Tree(Display* d) : dpy(d) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0;
        a.event_mask = ExposureMask;
        top = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, W, H, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
        XMapWindow(dpy, top);
        xwin[0] = top;
        ours.push_back(core.root());
        index[core.root()] = 0;
        CoreExposed = &coreExposed;
        CoreIndex = &index;
        xs::ScreenRecord* s = core.screen();
        SavedProcs = s->procs;
        s->procs.exposeWindow = [](xs::WindowRecord* w, xs::Region* r) {
            auto it = CoreIndex->find(w);
            if (it != CoreIndex->end() && xs::RegionNotEmpty(r)) {
                for (const xs::Box& b : kvlc::xserver::test::BoxesOf(r))
                    (*CoreExposed)[it->second].push_back({int16_t(b.x1 - w->drawable.x), int16_t(b.y1 - w->drawable.y),
                                                          uint16_t(b.x2 - b.x1), uint16_t(b.y2 - b.y1)});
            }
            SavedProcs.exposeWindow(w, r);
        };
        Collect();
        coreExposed.clear();
    }
    ~Tree() {
        core.screen()->procs = SavedProcs;
        XDestroyWindow(dpy, top);
        XSync(dpy, False);
        CoreExposed = nullptr;
        CoreIndex = nullptr;
    }

    int Create(int parent, int x, int y, int w, int h, int bw) {
        XSetWindowAttributes a{};
        a.background_pixel = 0;
        a.border_pixel = 0;
        a.event_mask = ExposureMask;
        Window xw = XCreateWindow(dpy, xwin[parent], x, y, w, h, bw, CopyFromParent, InputOutput, CopyFromParent,
                                  CWBackPixel | CWBorderPixel | CWEventMask, &a);
        int error;
        xs::ResourceId id = core.NextId();
        xs::WindowRecord* ow = xs::CreateXWindow(id, ours[parent], x, y, w, h, bw, 1, 0, &error);
        REQUIRE(ow);
        xs::AddResource(id, xs::ResourceTypeWindow, ow);
        xwin.push_back(xw);
        ours.push_back(ow);
        index[ow] = int(ours.size() - 1);
        return int(ours.size() - 1);
    }

    // Expose events of the reference since the last call, per window index.
    std::map<int, std::vector<Rect>> Collect() {
        XSync(dpy, False);
        std::map<int, std::vector<Rect>> out;
        XEvent ev;
        while (XCheckTypedEvent(dpy, Expose, &ev)) {
            for (size_t i = 0; i < xwin.size(); ++i)
                if (xwin[i] == ev.xexpose.window)
                    out[int(i)].push_back({int16_t(ev.xexpose.x), int16_t(ev.xexpose.y), uint16_t(ev.xexpose.width),
                                           uint16_t(ev.xexpose.height)});
        }
        return out;
    }

    void Compare(const char* step) {
        auto theirs = Collect();
        auto mine = coreExposed;
        coreExposed.clear();
        for (size_t i = 0; i < xwin.size(); ++i) {
            INFO(step << ": window " << i << ": ours " << mine[int(i)].size() << " rects, Xvfb "
                      << theirs[int(i)].size());
            CHECK(SameArea(mine[int(i)], theirs[int(i)]));
        }
    }

    void Configure(int i, unsigned mask, std::vector<uint32_t> values) {
        XWindowChanges c{};
        const uint32_t* v = values.data();
        if (mask & CWX) c.x = int16_t(*v++);
        if (mask & CWY) c.y = int16_t(*v++);
        if (mask & CWWidth) c.width = int(*v++);
        if (mask & CWHeight) c.height = int(*v++);
        if (mask & CWBorderWidth) c.border_width = int(*v++);
        if (mask & CWStackMode) c.stack_mode = int(*v++);
        XConfigureWindow(dpy, xwin[i], mask, &c);
        REQUIRE(xs::ConfigureWindow(ours[i], mask, values.data(), xs::ServerClient) == 0);
    }
};

}  // namespace

TEST_CASE("Window trees expose the same areas as on Xvfb", "[windows][reference]") {
    REFERENCE_OR_SKIP();
    std::string error;
    auto scene = kvlc::xserver::test::NewXvfbScene(&error);  // makes sure an X server runs
    REQUIRE(scene);
    Display* dpy = XOpenDisplay(nullptr);
    REQUIRE(dpy);
    {
        Tree t(dpy);
        int a = t.Create(0, 20, 20, 120, 80, 3);
        int b = t.Create(0, 80, 50, 100, 100, 0);
        int c = t.Create(a, 10, 10, 40, 30, 2);
        XMapWindow(dpy, t.xwin[c]);
        xs::MapWindow(t.ours[c]);
        XMapWindow(dpy, t.xwin[a]);
        xs::MapWindow(t.ours[a]);
        t.Compare("map a with its child");
        XMapWindow(dpy, t.xwin[b]);
        xs::MapWindow(t.ours[b]);
        t.Compare("map b over a");
        t.Configure(a, CWStackMode, {Above});
        t.Compare("raise a");
        t.Configure(b, CWX | CWY, {60, 40});
        t.Compare("move b under a");
        t.Configure(a, CWStackMode, {Below});
        t.Compare("lower a");
        t.Configure(a, CWWidth | CWHeight, {150, 120});
        t.Compare("resize a");
        t.Configure(b, CWBorderWidth, {5});
        t.Compare("border of b");
        t.Configure(c, CWX | CWY | CWWidth, {50, 40, 90});
        t.Compare("move and resize c");
        XUnmapWindow(dpy, t.xwin[b]);
        xs::UnmapWindow(t.ours[b], false);
        t.Compare("unmap b");
        XUnmapWindow(dpy, t.xwin[a]);
        xs::UnmapWindow(t.ours[a], false);
        t.Compare("unmap a");
    }
    XCloseDisplay(dpy);
}
