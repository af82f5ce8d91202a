// The same window tree operations on Xvfb and on the core must expose the same areas and leave the
// same pixels.
#include "CoreFixture.h"
#include "DrawingScene.h"

#include <catch2/catch.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace xs = kvlc::xserver;
using kvlc::xserver::test::CoreScreen;
using kvlc::xserver::test::Rect;
using kvlc::xserver::test::SameArea;
using kvlc::xserver::test::SameImages;

namespace {

// Window-relative exposures of the core, per window index (0 = the root).
std::map<int, std::vector<Rect>>* CoreExposed = nullptr;
std::map<xs::WindowRecord*, int>* CoreIndex = nullptr;
xs::ScreenProcedures SavedProcs;

// X reports an exposed region of more than this many rectangles as its extents, and then paints
// the extents (within the clip list) rather than the region, when a client selected exposures.
constexpr size_t ExposeRectLimit = 25;

// A window tree on both servers. On the core it grows inside the root of a screen of the given
// size; on Xvfb twice, inside two top-level windows of that size that composite keeps off-screen
// (other windows on the display cannot cover them, and they are read with their inferiors): the
// one read for pixels selects no exposures, so that X paints exactly what it exposes, and the
// other reports them.
struct Tree {
    struct Node {
        Window shown = 0, told = 0;
        xs::WindowRecord* ours = nullptr;
        int parent = -1;
        bool inputOnly = false, alive = true;
    };

    Display* dpy;
    int width, height;
    std::vector<Node> nodes;
    CoreScreen core;
    std::map<int, std::vector<Rect>> coreExposed;
    std::map<xs::WindowRecord*, int> index;
    xs::GCRecord* ourGC = nullptr;
    GC theirGC = nullptr;

    Tree(Display* d, int w, int h) : dpy(d), width(w), height(h), core(w, h) {
        Node top;
        for (Window* x : {&top.shown, &top.told}) {
            XSetWindowAttributes a{};
            a.override_redirect = True;
            a.background_pixel = 0;
            a.event_mask = x == &top.told ? ExposureMask : 0;
            *x = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, unsigned(w), unsigned(h), 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
            XCompositeRedirectWindow(dpy, *x, CompositeRedirectManual);
            XMapWindow(dpy, *x);
        }
        top.ours = core.root();
        nodes.push_back(top);
        index[core.root()] = 0;
        CoreExposed = &coreExposed;
        CoreIndex = &index;
        xs::ScreenRecord* s = core.screen();
        SavedProcs = s->procs;
        // What the display layer would report, as X reports it.
        s->procs.exposeWindow = [](xs::WindowRecord* win, xs::Region* r) {
            auto it = CoreIndex->find(win);
            if (it != CoreIndex->end() && xs::RegionNotEmpty(r)) {
                std::vector<xs::Box> boxes = kvlc::xserver::test::BoxesOf(r);
                if (boxes.size() > ExposeRectLimit) boxes = {r->extents};
                for (const xs::Box& b : boxes)
                    (*CoreExposed)[it->second].push_back({int16_t(b.x1 - win->drawable.x),
                                                          int16_t(b.y1 - win->drawable.y), uint16_t(b.x2 - b.x1),
                                                          uint16_t(b.y2 - b.y1)});
            }
            SavedProcs.exposeWindow(win, r);
        };
        // The root as the top-level: background 0, painted.
        const uint32_t black[] = {0};
        REQUIRE(xs::ChangeWindowAttributes(core.root(), 0x2, black, xs::ServerClient) == 0);
        s->procs.clearWindowArea(core.root(), 0, 0, 0, 0, false);
        ourGC = core.NewGC(24, 0, {});
        REQUIRE(ourGC);
        theirGC = XCreateGC(dpy, top.shown, 0, nullptr);
        Collect();
        coreExposed.clear();
    }
    ~Tree() {
        core.screen()->procs = SavedProcs;
        XFreeGC(dpy, theirGC);
        XDestroyWindow(dpy, nodes[0].shown);
        XDestroyWindow(dpy, nodes[0].told);
        XSync(dpy, False);
        CoreExposed = nullptr;
        CoreIndex = nullptr;
    }

    enum class Background { Pixel, Nothing, Parent };  // a pixel, None, ParentRelative

    // A window on all three trees (unmapped); an input-only one ignores border and background.
    int Create(int parent, int x, int y, int w, int h, int bw, uint32_t background = 0, uint32_t border = 0,
               bool inputOnly = false, Background kind = Background::Pixel) {
        Node n;
        n.parent = parent;
        n.inputOnly = inputOnly;
        const Node& p = nodes[size_t(parent)];
        for (Window* win : {&n.shown, &n.told}) {
            XSetWindowAttributes a{};
            a.background_pixel = background;
            a.border_pixel = border;
            a.event_mask = win == &n.told ? ExposureMask : 0;
            const Window under = win == &n.told ? p.told : p.shown;
            a.background_pixmap = kind == Background::Parent ? ParentRelative : None;
            const unsigned long backgroundBit = kind == Background::Pixel ? CWBackPixel : CWBackPixmap;
            *win = inputOnly
                       ? XCreateWindow(dpy, under, x, y, unsigned(w), unsigned(h), 0, 0, InputOnly, CopyFromParent,
                                       CWEventMask, &a)
                       : XCreateWindow(dpy, under, x, y, unsigned(w), unsigned(h), unsigned(bw), CopyFromParent,
                                       InputOutput, CopyFromParent, backgroundBit | CWBorderPixel | CWEventMask, &a);
        }
        int error = 0;
        const xs::ResourceId id = core.NextId();
        n.ours = xs::CreateXWindow(id, p.ours, x, y, w, h, inputOnly ? 0 : bw, inputOnly ? 2 : 1, 0, &error);
        REQUIRE(n.ours);
        REQUIRE(xs::AddResource(id, xs::ResourceTypeWindow, n.ours));
        if (!inputOnly) {
            // Background pixel (0x2) or pixmap (0x1: 0 None, 1 ParentRelative), border pixel (0x8).
            const bool pixel = kind == Background::Pixel;
            const uint32_t values[] = {pixel ? background : uint32_t(kind == Background::Parent), border};
            REQUIRE(xs::ChangeWindowAttributes(n.ours, (pixel ? 0x2 : 0x1) | 0x8, values, xs::ServerClient) == 0);
        }
        nodes.push_back(n);
        index[n.ours] = int(nodes.size() - 1);
        return int(nodes.size() - 1);
    }

    void Map(int i) {
        const Node& n = nodes[size_t(i)];
        for (Window x : {n.shown, n.told}) XMapWindow(dpy, x);
        REQUIRE(xs::MapWindow(n.ours) == 0);
    }
    void Unmap(int i) {
        const Node& n = nodes[size_t(i)];
        for (Window x : {n.shown, n.told}) XUnmapWindow(dpy, x);
        xs::UnmapWindow(n.ours, false);
    }
    // Values as the X request carries them: one a set bit of the mask, the sibling as a node index.
    void Configure(int i, unsigned mask, std::vector<int> values) {
        XWindowChanges c{};
        std::vector<uint32_t> ours;
        const Node* sibling = nullptr;
        auto v = values.begin();
        if (mask & CWX) ours.push_back(uint32_t(c.x = *v++));
        if (mask & CWY) ours.push_back(uint32_t(c.y = *v++));
        if (mask & CWWidth) ours.push_back(uint32_t(c.width = *v++));
        if (mask & CWHeight) ours.push_back(uint32_t(c.height = *v++));
        if (mask & CWBorderWidth) ours.push_back(uint32_t(c.border_width = *v++));
        if (mask & CWSibling) {
            sibling = &nodes[size_t(*v++)];
            ours.push_back(sibling->ours->drawable.id);
        }
        if (mask & CWStackMode) ours.push_back(uint32_t(c.stack_mode = *v++));
        const Node& n = nodes[size_t(i)];
        if (sibling) c.sibling = sibling->shown;
        XConfigureWindow(dpy, n.shown, mask, &c);
        if (sibling) c.sibling = sibling->told;
        XConfigureWindow(dpy, n.told, mask, &c);
        REQUIRE(xs::ConfigureWindow(n.ours, mask, ours.data(), xs::ServerClient) == 0);
    }
    void Reparent(int i, int parent, int x, int y) {
        const Node &n = nodes[size_t(i)], &p = nodes[size_t(parent)];
        XReparentWindow(dpy, n.shown, p.shown, x, y);
        XReparentWindow(dpy, n.told, p.told, x, y);
        REQUIRE(xs::ReparentWindow(n.ours, p.ours, x, y) == 0);
        nodes[size_t(i)].parent = parent;
    }
    void Destroy(int i) {
        const Node& n = nodes[size_t(i)];
        for (Window x : {n.shown, n.told}) XDestroyWindow(dpy, x);
        xs::RemoveResource(n.ours->drawable.id, xs::ResourceTypeNone);
        for (size_t k = 1; k < nodes.size(); ++k) {
            if (!nodes[k].alive || !IsWithin(int(k), i)) continue;
            index.erase(nodes[k].ours);
            nodes[k].alive = false;
            nodes[k].ours = nullptr;
        }
    }
    // Whether node i is node ancestor or lies below it.
    bool IsWithin(int i, int ancestor) const {
        for (; i >= 0; i = nodes[size_t(i)].parent)
            if (i == ancestor) return true;
        return false;
    }

    // Fills every input-output window whole (clipped by its children and what covers it) with a
    // colour of its own: what a later step exposes is painted over it, what it keeps stays.
    void Scribble(uint32_t seed) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            const Node& n = nodes[i];
            if (!n.alive || n.inputOnly) continue;
            const uint32_t pixel = (seed * 2654435761u + uint32_t(i) * 40503u) & 0xffffff;
            xs::GCValue fg;
            fg.value = pixel;
            xs::ChangeGCValues(ourGC, GCForeground, &fg);  // X's bit, the same as the core's
            xs::ValidateGCForDrawable(&n.ours->drawable, ourGC);
            const xs::XRectangle all{0, 0, n.ours->drawable.width, n.ours->drawable.height};
            ourGC->ops->polyFillRectangle(&n.ours->drawable, ourGC, 1, &all);
            XSetForeground(dpy, theirGC, pixel);
            XFillRectangle(dpy, n.shown, theirGC, 0, 0, all.width, all.height);
        }
    }

    // Expose events of the reference since the last call, per window index.
    std::map<int, std::vector<Rect>> Collect() {
        XSync(dpy, False);
        std::map<int, std::vector<Rect>> out;
        XEvent ev;
        while (XCheckTypedEvent(dpy, Expose, &ev)) {
            for (size_t i = 0; i < nodes.size(); ++i)
                if (nodes[i].alive && nodes[i].told == ev.xexpose.window)
                    out[int(i)].push_back({int16_t(ev.xexpose.x), int16_t(ev.xexpose.y), uint16_t(ev.xexpose.width),
                                           uint16_t(ev.xexpose.height)});
        }
        return out;
    }

    // The exposures since the last call, per window, and (with pixels) the top-level's pixels;
    // an empty string when both sides agree, else what differs.
    std::string Differences(const std::string& name, bool pixels) {
        auto theirs = Collect();
        auto mine = coreExposed;
        coreExposed.clear();
        std::string out;
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (SameArea(mine[int(i)], theirs[int(i)])) continue;
            out += "window " + std::to_string(i) + " exposed " + Describe(mine[int(i)]) + ", on Xvfb " +
                   Describe(theirs[int(i)]) + "\n";
        }
        if (!pixels) return out;
        XImage* img = XGetImage(dpy, nodes[0].shown, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        REQUIRE(img);
        std::vector<uint32_t> theirPixels(size_t(width) * size_t(height)), ourPixels(theirPixels.size());
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                theirPixels[size_t(y) * size_t(width) + size_t(x)] = uint32_t(XGetPixel(img, x, y)) & 0xffffff;
                ourPixels[size_t(y) * size_t(width) + size_t(x)] = core.Pixel(&core.root()->drawable, x, y);
            }
        }
        XDestroyImage(img);
        std::string message;
        if (!SameImages(name, ourPixels, theirPixels, width, height, 24, &message)) out += message + "\n";
        return out;
    }

    static std::string Describe(const std::vector<Rect>& rects) {
        std::string s = "{";
        for (const Rect& r : rects) {
            char buf[48];
            std::snprintf(buf, sizeof buf, " %dx%d+%d+%d", r.width, r.height, r.x, r.y);
            s += buf;
        }
        return s + " }";
    }

    void Compare(const char* step) {
        const std::string differences = Differences("window-tree", false);
        INFO(step << ":\n" << differences);
        CHECK(differences.empty());
    }
};

Display* ReferenceDisplay() {
    std::string error;
    auto scene = kvlc::xserver::test::NewXvfbScene(&error);  // makes sure an X server runs
    REQUIRE(scene);
    Display* dpy = XOpenDisplay(nullptr);
    REQUIRE(dpy);
    int event = 0, failure = 0, major = 0, minor = 4;
    REQUIRE(XCompositeQueryExtension(dpy, &event, &failure));
    REQUIRE(XCompositeQueryVersion(dpy, &major, &minor));
    return dpy;
}

}  // namespace

TEST_CASE("Window trees expose the same areas as on Xvfb", "[windows][reference]") {
    REFERENCE_OR_SKIP();
    Display* dpy = ReferenceDisplay();
    {
        Tree t(dpy, 300, 200);
        int a = t.Create(0, 20, 20, 120, 80, 3);
        int b = t.Create(0, 80, 50, 100, 100, 0);
        int c = t.Create(a, 10, 10, 40, 30, 2);
        t.Map(c);
        t.Map(a);
        t.Compare("map a with its child");
        t.Map(b);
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
        t.Unmap(b);
        t.Compare("unmap b");
        t.Unmap(a);
        t.Compare("unmap a");
    }
    XCloseDisplay(dpy);
}

TEST_CASE("A window restacked below two of five overlapping siblings shows and draws as on Xvfb",
          "[windows][reference]") {
    REFERENCE_OR_SKIP();
    Display* dpy = ReferenceDisplay();
    {
        Tree t(dpy, 200, 170);
        // From the top: a, w, b, c, d.
        const int d = t.Create(0, 0, 0, 120, 100, 2, 0x444444, 0x101010);
        const int c = t.Create(0, 20, 20, 120, 100, 2, 0x333333, 0x202020);
        const int b = t.Create(0, 40, 40, 120, 100, 2, 0x222222, 0x303030);
        const int w = t.Create(0, 60, 60, 120, 100, 2, 0x111111, 0x404040);
        const int a = t.Create(0, 80, 80, 60, 40, 2, 0x555555, 0x505050);
        auto expectSame = [&](const char* step) {
            const std::string differences = t.Differences(step, true);
            INFO(step << ":\n" << differences);
            CHECK(differences.empty());
        };
        for (int i : {d, c, b, w, a}) t.Map(i);
        t.Scribble(1);
        expectSame("five-siblings-mapped");
        t.Configure(w, CWSibling | CWStackMode, {c, Below});
        expectSame("five-siblings-restacked");
        t.Scribble(2);  // each window filled whole, within its clip
        expectSame("five-siblings-filled");
    }
    XCloseDisplay(dpy);
}

namespace {

// One random step on both trees; returns what it did, in the calls' own terms. Windows are placed
// and sized after their parents, so that nested ones show.
std::string RandomStep(Tree& t, std::mt19937& rng) {
    auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
    std::vector<int> alive, outputs;
    for (size_t i = 1; i < t.nodes.size(); ++i) {
        if (!t.nodes[i].alive) continue;
        alive.push_back(int(i));
        if (!t.nodes[i].inputOnly) outputs.push_back(int(i));
    }
    outputs.push_back(0);
    // A place and size inside window p, partly beyond its edges now and then.
    auto place = [&](int p, int* x, int* y, int* w, int* h) {
        const int pw = t.nodes[size_t(p)].ours->drawable.width, ph = t.nodes[size_t(p)].ours->drawable.height;
        *w = 3 + pick(std::max(8, pw * 3 / 4));
        *h = 3 + pick(std::max(8, ph * 3 / 4));
        *x = pick(pw + 10) - 10 - *w / 4;
        *y = pick(ph + 10) - 10 - *h / 4;
    };
    char text[200];
    const int roll = pick(100);
    if (alive.size() < 5 || (alive.size() < 16 && roll < 15)) {
        // Two in three on the top level, where many siblings overlap.
        const int parent = pick(3) ? 0 : outputs[size_t(pick(int(outputs.size())))];
        const bool inputOnly = pick(6) == 0, mapped = pick(5) != 0;
        const int kindRoll = pick(8);
        using Background = Tree::Background;
        const Background kind = kindRoll == 0   ? Background::Nothing
                                : kindRoll == 1 ? Background::Parent
                                                : Background::Pixel;
        int x, y, w, h;
        place(parent, &x, &y, &w, &h);
        const int bw = pick(4);
        const uint32_t background = uint32_t(rng()) & 0xffffff, border = uint32_t(rng()) & 0xffffff;
        const int i = t.Create(parent, x, y, w, h, bw, background, border, inputOnly, kind);
        if (mapped) t.Map(i);
        const char* const kinds[] = {"", " background none", " background parent-relative"};
        std::snprintf(text, sizeof text, "create %d in %d at %d,%d size %dx%d border %d bg %06x bd %06x%s%s", i, parent,
                      x, y, w, h, bw, background, border, inputOnly ? " input-only" : kinds[int(kind)],
                      mapped ? ", map" : "");
        return text;
    }
    const int i = alive[size_t(pick(int(alive.size())))];
    const Tree::Node& n = t.nodes[size_t(i)];
    if (roll < 28) {
        t.Map(i);
        return "map " + std::to_string(i);
    }
    if (roll < 36) {
        t.Unmap(i);
        return "unmap " + std::to_string(i);
    }
    if (roll < 88) {
        // Stacking, geometry and border in any mix; a sibling only with a stack mode.
        unsigned mask = 0;
        std::vector<int> values;
        std::string what = "configure " + std::to_string(i);
        auto add = [&](unsigned bit, int value, const char* name) {
            mask |= bit;
            values.push_back(value);
            what += std::string(" ") + name + " " + std::to_string(value);
        };
        int x, y, w, h;
        place(n.parent, &x, &y, &w, &h);
        const int shape = pick(5);  // 0 and 1 restack only
        if (shape == 2 || shape == 4) {
            add(CWX, x, "x");
            add(CWY, y, "y");
        }
        if (shape == 3 || shape == 4) {
            if (pick(3)) add(CWWidth, w, "width");
            if (pick(3)) add(CWHeight, h, "height");
        }
        if (!n.inputOnly && pick(5) == 0) add(CWBorderWidth, pick(5), "border");
        if (shape < 2 || pick(3) == 0) {
            std::vector<int> siblings;
            for (int s : alive)
                if (s != i && t.nodes[size_t(s)].parent == n.parent) siblings.push_back(s);
            if (!siblings.empty() && pick(4)) add(CWSibling, siblings[size_t(pick(int(siblings.size())))], "sibling");
            add(CWStackMode, pick(5), "mode");
        }
        t.Configure(i, mask, values);
        return what;
    }
    if (roll < 96 || alive.size() < 9) {
        std::vector<int> parents;
        for (int p : outputs)
            if (!t.IsWithin(p, i)) parents.push_back(p);
        const int parent = parents[size_t(pick(int(parents.size())))];
        int x, y, w, h;
        place(parent, &x, &y, &w, &h);
        t.Reparent(i, parent, x, y);
        std::snprintf(text, sizeof text, "reparent %d into %d at %d,%d", i, parent, x, y);
        return text;
    }
    t.Destroy(i);
    return "destroy " + std::to_string(i);
}

}  // namespace

TEST_CASE("Random window trees show and expose what Xvfb does, step by step", "[windows][reference]") {
    REFERENCE_OR_SKIP();
    Display* dpy = ReferenceDisplay();
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        Tree t(dpy, 240, 180);
        std::mt19937 rng(seed);
        std::string log;
        for (int step = 0; step < 200; ++step) {
            const std::string what = RandomStep(t, rng);
            log += "  " + std::to_string(step) + ": " + what + "\n";
            const std::string differences = t.Differences(
                "window-tree-" + std::to_string(seed) + "-" + std::to_string(step), true);
            if (!differences.empty()) {
                FAIL_CHECK("seed " << seed << ", first difference after step " << step << " (" << what << "):\n"
                                   << differences << "steps:\n"
                                   << log);
                break;
            }
            t.Scribble(seed * 1000 + uint32_t(step));
        }
    }
    XCloseDisplay(dpy);
}
