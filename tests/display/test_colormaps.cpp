// Colormaps: creation by visual, TrueColor tables, stored cells and their changed mask, the 25-ms
// repaint of the windows that use a colormap (on a timer the test fires), palettes, RENDER's indexed
// formats from colormaps, and a depth-8 root whose colours change on screen after StoreColors alone.
#include "DisplayFixture.h"
#include "PaletteDoubles.h"

#include "display/Colormaps.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/XErrors.h"
#include "render/PictureLayer.h"
#include "render/RenderHandler.h"
#include "xserver/Colormap.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Picture.h"

#include <catch2/catch.hpp>

#include <cstring>
#include <vector>

using namespace kvlc::display;
using namespace kvlc::display::test;

namespace {

// Both ids stay clear of 0x00200080, which the tests below give to their windows. B also serves as
// an id that is not in use wherever a test has not created it.
constexpr uint32_t A = 0x00200070, B = 0x00200071;

// The length passed is exactly the number of bytes built, so a test gets a truncated message
// simply by appending fewer fields.
uint8_t Run(uint8_t (*handler)(const uint8_t*, uint32_t), const Bytes& m) {
    return handler(m.bytes.data(), uint32_t(m.bytes.size()));
}

// Returns the id of the first visual on screen 0 that matches both values. Classes are the X11
// numbers: 3 is PseudoColor, 4 is TrueColor.
uint32_t VisualOf(int klass, int depth) {
    const xs::ScreenRecord* screen = xs::Screens[0];
    for (int i = 0; i < screen->visualCount; ++i)
        if (screen->visuals[i].klass == klass && screen->visuals[i].depth == depth) return screen->visuals[i].id;
    FAIL("no visual of class " << klass << " and depth " << depth);
    // Never reached, since FAIL throws out of the test case; it only gives the function a return
    // value on every path.
    return 0;
}

Bytes CreateColormap(uint32_t id, uint32_t visual) {
    Bytes m;
    m.u32(id).u32(visual);
    return m;
}

// StoreColors from `first` of red, green, blue triples.
Bytes StoreColors(uint32_t id, int first, const std::vector<uint32_t>& colours) {
    // The message holds no cell count, so the number of triples has to follow from its length.
    // 0x102030 goes out as the bytes 10, 20, 30.
    Bytes m;
    m.u32(id).u8(first);
    for (uint32_t c : colours) m.u8(c >> 16).u8(c >> 8).u8(c);
    return m;
}

// The pointer is borrowed from the resource table: it is null when the id has no colormap and must
// not be used after RemoveResource on that id.
xs::ColormapRecord* Colormap(uint32_t id) {
    void* value = nullptr;
    if (xs::FindResourceByType(&value, id, xs::ResourceTypeColormap, nullptr) != kvlc::Success) return nullptr;
    return static_cast<xs::ColormapRecord*>(value);
}

// Copies the four bytes of a cell into one integer, free of alignment and aliasing concerns.
// Comparing with 0x00RRGGBB therefore also requires the fourth byte to be zero.
uint32_t Cell(const xs::ColormapRecord* c, int i) {
    uint32_t v;
    std::memcpy(&v, c->entries[i], 4);
    return v;
}

// The mask packs 32 cells into a word, lowest bit first: cell 35 is bit 3 of word 1.
bool Changed(const xs::ColormapRecord* c, int i) { return (c->changed[i / 32] >> (i % 32)) & 1; }

// The palette double and PendingColormapRepaint are globals that outlive a session. Both are reset
// at the start so that timer and palette counts begin from nothing, and the pending repaint is
// dropped again at the end so that it cannot name a colormap of a finished test.
struct ColormapSession : DisplaySession {
    explicit ColormapSession(bool withRoot = true) : DisplaySession(64, 48, withRoot) {
        ResetPaletteDouble();
        PendingColormapRepaint = {};
    }
    ~ColormapSession() { PendingColormapRepaint = {}; }
};

}  // namespace

TEST_CASE("TrueColor tables repeat each channel's top bits") {
    struct Case {
        uint32_t red, green, blue;  // masks
        // The pixel is used directly as a cell index, so it stays within 0 to 255 even for the
        // 16-bit masks.
        uint32_t pixel, expected;   // 0x00RRGGBB
    };
    // A channel's bits fill the byte from the top and repeat downwards. Blue 0x10 under 0x1F is
    // 10000, giving 10000100 or 0x84; red 0x20 under 0xE0 is 001, giving 00100100 or 0x24. In the
    // last case pixel 0xFF has green bits 000111, giving 00011100 or 0x1C, and no red bits. A
    // channel with a zero mask stays 0.
    const Case cases[] = {
        {0, 0, 0x1F, 0x1F, 0x0000FF},          {0, 0, 0x1F, 0x10, 0x000084},       {0, 0, 0x1F, 0x01, 0x000008},
        {0xE0, 0x1C, 0x03, 0xFF, 0xFFFFFF},    {0xE0, 0x1C, 0x03, 0x20, 0x240000}, {0xE0, 0x1C, 0x03, 0x02, 0x0000AA},
        {0xE0, 0x1C, 0x03, 0x1C, 0x00FF00},    {0x30, 0x0C, 0x03, 0x10, 0x550000}, {0x80, 0x40, 0x20, 0xE0, 0xFFFFFF},
        {0xF800, 0x7E0, 0x1F, 0xFF, 0x001CFF},
    };
    for (const Case& c : cases) {
        CAPTURE(c.red, c.green, c.blue, c.pixel);
        xs::Visual visual{};
        visual.klass = 4;
        visual.redMask = c.red;
        visual.greenMask = c.green;
        visual.blueMask = c.blue;
        xs::ColormapRecord* colormap = xs::AllocColormap(1);
        xs::FillTrueColorColormap(colormap, visual);
        CHECK(Cell(colormap, int(c.pixel)) == c.expected);
        // Filling the table only marks the palette as out of date; it is loaded when somebody asks
        // for it.
        CHECK(colormap->flags == xs::ColormapReload);
        // This record was never registered as a resource, so the test releases it directly.
        std::free(colormap);
    }
}

TEST_CASE("CreateColormap: 8-bit TrueColor needs none, ids in use and unknown visuals are refused") {
    ColormapSession s;
    const uint32_t trueColor = VisualOf(4, 24), pseudo = VisualOf(3, 8);
    // The request succeeds without creating a record, so a client sees no error although the
    // lookup of A finds nothing. The id also stays free, which lets the next request use it.
    CHECK(Run(HandleCreateColormap, CreateColormap(A, trueColor)) == kvlc::Success);
    CHECK(Colormap(A) == nullptr);
    CHECK(Run(HandleCreateColormap, CreateColormap(A, pseudo)) == kvlc::Success);
    REQUIRE(Colormap(A));
    CHECK(Colormap(A)->id == A);
    CHECK(Colormap(A)->flags == 0);
    CHECK(Run(HandleCreateColormap, CreateColormap(A, pseudo)) == kvlc::BadIDChoice);
    // An id taken by another type of resource is refused too, here that of the root window.
    CHECK(Run(HandleCreateColormap, CreateColormap(RootId, pseudo)) == kvlc::BadIDChoice);
    // B is free, so only the unknown visual can be the reason for this refusal.
    CHECK(Run(HandleCreateColormap, CreateColormap(B, 0x7777)) == kvlc::BadMatch);
    // Six bytes, where the id and the visual take eight.
    CHECK(Run(HandleCreateColormap, Bytes().u32(B).u16(0)) == kvlc::BadLength);
    // Freed with its palette.
    GetColormapPalette(Colormap(A));
    // The palette exists only once it has been asked for; without that call there would be nothing
    // whose deletion could be checked.
    REQUIRE(Palettes.made.size() == 1);
    xs::RemoveResource(A, 0);
    CHECK(Colormap(A) == nullptr);
    CHECK(Palettes.made[0]->deleted);
}

TEST_CASE("StoreColors: changed cells, the reload flag and the palette loaded lazily; cells past 255 dropped") {
    ColormapSession s;
    REQUIRE(Run(HandleCreateColormap, CreateColormap(A, VisualOf(3, 8))) == kvlc::Success);
    // The record stays in place across stores, so this pointer serves for the whole test as long
    // as A is not removed.
    xs::ColormapRecord* c = Colormap(A);
    CHECK(Run(HandleStoreColors, StoreColors(A, 3, {0x102030, 0x000000, 0xFFFFFF})) == kvlc::Success);
    CHECK(Cell(c, 3) == 0x102030);
    CHECK(Cell(c, 5) == 0xFFFFFF);
    CHECK(Changed(c, 3));
    CHECK(!Changed(c, 4));  // stored black over black
    CHECK(Changed(c, 5));
    CHECK(!Changed(c, 6));
    CHECK(c->flags & xs::ColormapReload);

    // The first request creates the palette, loads the cells into it and clears the reload flag.
    // The second finds the flag clear and returns the same palette without another load.
    void* palette = GetColormapPalette(c);
    REQUIRE(palette);
    CHECK(Palettes.made[0]->loads == 1);
    CHECK(Palettes.made[0]->entries[3] == 0x102030);
    CHECK(!(c->flags & xs::ColormapReload));
    CHECK(GetColormapPalette(c) == palette);
    CHECK(Palettes.made[0]->loads == 1);

    // The same colours again: nothing changed, but the palette is loaded again and a repaint armed.
    Palettes.timersSet.clear();
    // The first store left a repaint pending, and a further store to the same colormap would join
    // it rather than set a new timer. Clearing it makes the timer count below meaningful.
    PendingColormapRepaint = {};
    // Cell 3 is still marked from the first store, so the mask is emptied to show that storing an
    // equal colour does not mark it again.
    for (uint32_t& w : c->changed) w = 0;
    CHECK(Run(HandleStoreColors, StoreColors(A, 3, {0x102030})) == kvlc::Success);
    CHECK(!Changed(c, 3));
    CHECK(c->flags & xs::ColormapReload);
    CHECK(Palettes.timersSet.size() == 1);
    CHECK(GetColormapPalette(c) == palette);
    CHECK(Palettes.made[0]->loads == 2);

    // Cells 250 to 259: 250 to 255 kept.
    std::vector<uint32_t> ten(10, 0x00FF00);
    // The range runs four cells past the end of the table; the excess is ignored and the request
    // still succeeds.
    CHECK(Run(HandleStoreColors, StoreColors(A, 250, ten)) == kvlc::Success);
    CHECK(Cell(c, 255) == 0x00FF00);
    CHECK(Cell(c, 249) == 0);
    // A message with an id and a first cell but no triples is valid, while one that stops before
    // the first cell is a length error.
    CHECK(Run(HandleStoreColors, StoreColors(A, 0, {})) == kvlc::Success);
    CHECK(Run(HandleStoreColors, StoreColors(0x00200999, 0, {1})) == kvlc::BadColor);
    CHECK(Run(HandleStoreColors, Bytes().u32(A)) == kvlc::BadLength);

    CHECK(Run(HandleInstallColormap, Bytes().u32(A)) == kvlc::Success);
    // Installing uses the palette already made for the colormap, not a second one.
    CHECK(Palettes.installed == std::vector<void*>{palette});
    CHECK(Run(HandleInstallColormap, Bytes().u32(B)) == kvlc::BadColor);
}

TEST_CASE("The windows of a colormap are repainted 25 ms after the first change of a burst") {
    ColormapSession s;
    const uint32_t pseudo = VisualOf(3, 8);
    REQUIRE(Run(HandleCreateColormap, CreateColormap(A, pseudo)) == kvlc::Success);
    REQUIRE(Run(HandleCreateColormap, CreateColormap(B, pseudo)) == kvlc::Success);
    // A depth-8 window over the whole root shows colormap A.
    constexpr uint32_t Indexed = 0x00200080;
    Bytes window;
    window.u32(Indexed).u32(RootId).u8(8).u16(0).u16(0).u16(64).u16(48).u16(0).u32(pseudo);
    // 0x2000 is the X11 attribute bit for the colormap, and A is its single value.
    window.u32(0x2000).u32(A);
    REQUIRE(Run(HandleCreateWindow, window) == kvlc::Success);
    REQUIRE(Run(HandleMapWindow, Bytes().u32(Indexed)) == kvlc::Success);
    // Mapping the window may leave damage of its own, which would hide whether the stores cause
    // any.
    s.ClearDamage();

    CHECK(Run(HandleStoreColors, StoreColors(A, 1, {0x112233})) == kvlc::Success);
    CHECK(Run(HandleStoreColors, StoreColors(A, 2, {0x445566})) == kvlc::Success);
    // The second store joins the pending repaint without setting another timer, so a long run of
    // stores cannot keep postponing it.
    REQUIRE(Palettes.timersSet.size() == 1);
    CHECK(Palettes.lastPeriod == 25);
    CHECK(s.PendingDamage().empty());
    const uint32_t first = Palettes.timersSet[0];
    // The test stands in for the message loop and passes the timer's own id, by which a tick is
    // matched to the pending repaint.
    ColormapRepaintTimer(first);
    // The tick stops its timer, so each burst gets one repaint.
    CHECK(Palettes.running.empty());
    const auto damage = s.PendingDamage();
    REQUIRE(damage.size() == 1);
    CHECK(damage[0].x2 - damage[0].x1 == 64);
    CHECK(damage[0].y2 - damage[0].y1 == 48);
    // The repaint also empties the changed mask, so the next burst starts from a clean one. A
    // pending colormap of 0 means that none is waiting.
    CHECK(!Changed(Colormap(A), 1));
    CHECK(PendingColormapRepaint.colormap == 0);

    // A change of B while A's repaint is pending repaints A at once.
    s.ClearDamage();
    CHECK(Run(HandleStoreColors, StoreColors(A, 1, {0x000001})) == kvlc::Success);
    CHECK(s.PendingDamage().empty());
    // Only one colormap can be pending. To make room for B, A's repaint is done now rather than
    // lost, its timer is stopped and a new one runs for B.
    CHECK(Run(HandleStoreColors, StoreColors(B, 1, {0x000002})) == kvlc::Success);
    CHECK(s.PendingDamage().size() == 1);
    CHECK(Palettes.running.size() == 1);
    CHECK(PendingColormapRepaint.colormap == B);
    // A tick of the killed timer is dropped; B's own repaints no window (none uses B).
    s.ClearDamage();
    // Entry 0 is the first burst's timer, entry 1 the one stopped when B took over, entry 2 B's. A
    // tick already queued when its timer was stopped can still arrive, and must not use up B's
    // repaint.
    ColormapRepaintTimer(Palettes.timersSet[1]);
    CHECK(PendingColormapRepaint.colormap == B);
    ColormapRepaintTimer(Palettes.timersSet[2]);
    CHECK(s.PendingDamage().empty());
    CHECK(PendingColormapRepaint.colormap == 0);
    CHECK(Palettes.running.empty());

    // A colormap freed before its tick: nothing is repainted.
    CHECK(Run(HandleStoreColors, StoreColors(A, 1, {0x000003})) == kvlc::Success);
    // The pending repaint holds an id, not a pointer, so the tick can find the colormap gone
    // instead of touching freed memory.
    xs::RemoveResource(A, 0);
    ColormapRepaintTimer(Palettes.timersSet.back());
    CHECK(s.PendingDamage().empty());
}

namespace {

// The presenter's output as a screen of 0x00RRGGBB pixels, depth-8 pixels through the colormap.
struct Screen {
    // Static because Blit is handed over as a plain function and ignores its first argument. A
    // test sets the width and sizes the pixels before presenting.
    static std::vector<uint32_t> pixels;
    static int width;
    static bool Blit(void*, const PresentSource& source, const PresentBox* boxes, int count, int dx, int dy) {
        for (int i = 0; i < count; ++i)
            for (int y = boxes[i].y1; y < boxes[i].y2; ++y)
                for (int x = boxes[i].x1; x < boxes[i].x2; ++x) {
                    // One byte per pixel, so the stride counts bytes and x needs no scaling. Boxes
                    // are in source coordinates; subtracting dx and dy gives the place on the
                    // screen.
                    const uint8_t index = static_cast<const uint8_t*>(source.pixels)[y * source.stride + x];
                    // A source without a colormap writes 0xDEAD, which matches no colour expected
                    // below and so makes the check fail visibly.
                    pixels[size_t(y - dy) * width + (x - dx)] = source.colormap ? source.colormap[index] : 0xDEAD;
                }
        return true;
    }
};
std::vector<uint32_t> Screen::pixels;
int Screen::width = 0;

}  // namespace

TEST_CASE("A depth-8 root's colours change on screen after StoreColors alone") {
    // Without the fixture's root, so that the test can create one of depth 8 under the same id.
    ColormapSession s(false);
    Bytes root;
    root.u32(RootId).u8(0).u16(0).u16(0).u16(32).u16(16).u8(8);
    REQUIRE(Run(HandleCreateDrawable, root) == kvlc::Success);
    const uint32_t colormap = xs::Screens[0]->defaultColormap;
    REQUIRE(Run(HandleCreateColormap, CreateColormap(colormap, VisualOf(3, 8))) == kvlc::Success);
    REQUIRE(Run(HandleStoreColors, StoreColors(colormap, 0, {0x000000, 0x0000FF, 0x00FF00})) == kvlc::Success);
    Bytes gc;
    // Mask 4 is the X11 foreground bit, so the fill writes cell index 2 rather than a colour.
    gc.u32(GcId).u8(8).u32(4).u32(2);
    REQUIRE(xs::HandleCreateGC(gc.bytes.data(), uint32_t(gc.bytes.size())) == kvlc::Success);
    Bytes fill;
    fill.u32(RootId).u32(GcId).u16(4).u16(4).u16(8).u16(8);
    REQUIRE(Run(HandlePolyFillRectangle, fill) == kvlc::Success);
    // Completes the repaint started by the setup's store, so that the later store starts a burst
    // of its own.
    ColormapRepaintTimer(Palettes.timersSet.back());

    Screen::width = 32;
    // The starting value differs from every colour stored, so a pixel that was never presented
    // cannot pass for a black one.
    Screen::pixels.assign(32 * 16, 0xFFFFFFFF);
    REQUIRE(PresentPendingDamage(true, Screen::Blit));
    CHECK(Screen::pixels[5 * 32 + 5] == 0x00FF00);
    CHECK(Screen::pixels[0] == 0x000000);

    // Cell 2 becomes red: no drawing, the timer's repaint shows it.
    REQUIRE(Run(HandleStoreColors, StoreColors(colormap, 2, {0xFF0000})) == kvlc::Success);
    // Nothing is damaged until the tick, so there is nothing to present and the old green stays on
    // screen.
    CHECK(!PresentPendingDamage(false, Screen::Blit));
    CHECK(Screen::pixels[5 * 32 + 5] == 0x00FF00);
    ColormapRepaintTimer(Palettes.timersSet.back());
    REQUIRE(PresentPendingDamage(false, Screen::Blit));
    CHECK(Screen::pixels[5 * 32 + 5] == 0xFF0000);
    // The fill covers 4 to 11 in both directions: (11, 11) is its last pixel and (12, 12) the
    // first one outside.
    CHECK(Screen::pixels[11 * 32 + 11] == 0xFF0000);
    CHECK(Screen::pixels[12 * 32 + 12] == 0x000000);
}

namespace {

// Single-window mode: a 32 x 16 depth-8 root in the screen's default colormap with an 8 x 8
// depth-8 child at (8, 4) in colormap A, its background cell 2. The root's colormap.
uint32_t IndexedRootWithChild() {
    // The mode is global and stays at 0 after this function; the tests that call it set it back to
    // 1 at their end.
    WindowMode.store(0);  // the child is drawn into the root's window
    Bytes root;
    root.u32(RootId).u8(0).u16(0).u16(0).u16(32).u16(16).u8(8);
    REQUIRE(Run(HandleCreateDrawable, root) == kvlc::Success);
    const uint32_t pseudo = VisualOf(3, 8);
    const uint32_t rootColormap = xs::Screens[0]->defaultColormap;
    REQUIRE(Run(HandleCreateColormap, CreateColormap(rootColormap, pseudo)) == kvlc::Success);
    REQUIRE(Run(HandleCreateColormap, CreateColormap(A, pseudo)) == kvlc::Success);
    constexpr uint32_t Child = 0x00200080;
    Bytes window;
    window.u32(Child).u32(RootId).u8(0).u16(8).u16(4).u16(8).u16(8).u16(0).u32(pseudo);
    // 0x2002 combines the background pixel (0x2) and the colormap (0x2000). Values follow in
    // ascending bit order, so cell 2 comes before A.
    window.u32(0x2002).u32(2).u32(A);
    REQUIRE(Run(HandleCreateWindow, window) == kvlc::Success);
    REQUIRE(Run(HandleMapWindow, Bytes().u32(Child)) == kvlc::Success);
    return rootColormap;
}

}  // namespace

TEST_CASE("A depth-8 child with a colormap of its own is shown through its colormap, not its parent's") {
    ColormapSession s(false);
    const uint32_t rootColormap = IndexedRootWithChild();
    REQUIRE(Run(HandleStoreColors, StoreColors(rootColormap, 0, {0x000000, 0x0000FF, 0x00FF00})) == kvlc::Success);
    // The two colormaps agree in cells 0 and 1 and differ in cell 2, so a pixel of index 2 reveals
    // which one it was shown through.
    REQUIRE(Run(HandleStoreColors, StoreColors(A, 0, {0x000000, 0x0000FF, 0xFF0000})) == kvlc::Success);
    Bytes gc;
    gc.u32(GcId).u8(8).u32(4).u32(2);
    REQUIRE(xs::HandleCreateGC(gc.bytes.data(), uint32_t(gc.bytes.size())) == kvlc::Success);
    Bytes fill;
    fill.u32(RootId).u32(GcId).u16(0).u16(0).u16(4).u16(4);
    REQUIRE(Run(HandlePolyFillRectangle, fill) == kvlc::Success);

    Screen::width = 32;
    Screen::pixels.assign(32 * 16, 0xFFFFFFFF);
    REQUIRE(PresentPendingDamage(true, Screen::Blit));
    CHECK(Screen::pixels[0] == 0x00FF00);           // cell 2 of the root's colormap
    // The child covers x 8 to 15 and y 4 to 11. This pixel, (9, 5), and the next, its corner (15,
    // 11), lie inside; (16, 12) is back on the root.
    CHECK(Screen::pixels[5 * 32 + 9] == 0xFF0000);  // cell 2 of the child's
    CHECK(Screen::pixels[11 * 32 + 15] == 0xFF0000);
    CHECK(Screen::pixels[12 * 32 + 16] == 0x000000);
    WindowMode.store(1);
}

TEST_CASE("A colormap's repaint damages what its indexed windows show, not what another colormap's window covers") {
    ColormapSession s(false);
    const uint32_t rootColormap = IndexedRootWithChild();
    // Tests single points, with the right and bottom edges excluded, because the damage around the
    // child may be split into several boxes.
    const auto damaged = [&](int x, int y) {
        for (const xs::Box& b : s.PendingDamage())
            if (x >= b.x1 && x < b.x2 && y >= b.y1 && y < b.y2) return true;
        return false;
    };
    const struct {
        uint32_t colormap;
        bool root, child;
    } cases[] = {{rootColormap, true, false}, {A, false, true}};
    for (const auto& c : cases) {
        INFO("colormap 0x" << std::hex << c.colormap);
        s.ClearDamage();
        // Called directly, without a store or a timer, so the damage seen comes from the repaint
        // alone.
        kvlc::xserver::RepaintColormapWindows(c.colormap);
        CHECK(damaged(0, 0) == c.root);
        // This point lies to the right of the child, so the root's repaint has to reach past the
        // hole the child leaves.
        CHECK(damaged(20, 10) == c.root);
        CHECK(damaged(9, 5) == c.child);
        CHECK(damaged(15, 11) == c.child);
    }
    WindowMode.store(1);
}

namespace {

Bytes IndexedFormat(int sub, uint32_t colormap) {
    Bytes m;
    m.u8(sub).u32(0x08040000u | VisualOf(3, 8)).u32(colormap);
    return m;
}

// Takes the newest entry, so it must be called right after the request that adds a format. The
// pointer leads into the screen's own array.
xs::PictFormatRecord* LastFormat() {
    xs::PictureScreen* picture = kvlc::render::GetPictureScreen(xs::Screens[0]);
    return &picture->formats[picture->formatCount - 1];
}

}  // namespace

TEST_CASE("RENDER's indexed formats: from a colormap's cells, or the built-in palette stored into it") {
    ColormapSession s;
    const uint32_t pseudo = VisualOf(3, 8);
    REQUIRE(Run(HandleCreateColormap, CreateColormap(A, pseudo)) == kvlc::Success);
    REQUIRE(Run(HandleCreateColormap, CreateColormap(B, pseudo)) == kvlc::Success);
    REQUIRE(Run(HandleStoreColors, StoreColors(A, 0, {0x000000, 0xFF0000, 0x0000F8})) == kvlc::Success);

    REQUIRE(Run(kvlc::render::HandleRender, IndexedFormat(14, A)) == kvlc::Success);
    xs::PictFormatRecord* a = LastFormat();
    REQUIRE(a->tables);
    CHECK(a->colormap == A);
    CHECK(a->tables->builtInPalette == 0);
    // The format's values are the cells with full alpha added.
    CHECK(a->tables->argbValues[1] == 0xFFFF0000u);
    // The inverse map is indexed by 15-bit colour, five bits each for red, green and blue from the
    // top, and yields a cell.
    CHECK(a->tables->inverseMap[31 << 10] == 1);  // pure red
    CHECK(a->tables->inverseMap[31] == 2);        // pure blue: 0xF8 is 31 in 5 bits
    // The cells never stored are black as well, so this also fixes that the lowest of several
    // equal cells wins.
    CHECK(a->tables->inverseMap[0] == 0);
    // Later stores reach the format's values.
    REQUIRE(Run(HandleStoreColors, StoreColors(A, 2, {0x00FF00})) == kvlc::Success);
    CHECK(a->tables->argbValues[2] == 0xFF00FF00u);

    REQUIRE(Run(kvlc::render::HandleRender, IndexedFormat(15, B)) == kvlc::Success);
    xs::PictFormatRecord* b = LastFormat();
    REQUIRE(b->tables);
    // Subrequest 15 goes the other way from 14: it writes the built-in palette into the colormap
    // and takes the format's values from that.
    CHECK(b->tables->builtInPalette == 1);
    const xs::ColormapRecord* builtIn = Colormap(B);
    // Cells 0 to 215 form a cube of six levels per channel, 0x33 apart, at index 36 * red + 6 *
    // green + blue: 6 is green level 1, 36 is red level 1, and 215 is level 5 in all three. Greys
    // follow from 216.
    CHECK(Cell(builtIn, 0) == 0x000000);
    CHECK(Cell(builtIn, 1) == 0x000033);
    CHECK(Cell(builtIn, 6) == 0x003300);
    CHECK(Cell(builtIn, 36) == 0x330000);
    CHECK(Cell(builtIn, 215) == 0xFFFFFF);
    CHECK(Cell(builtIn, 216) == 0x060606);
    CHECK(Cell(builtIn, 217) == 0x0B0B0B);
    CHECK(Cell(builtIn, 255) == 0xF9F9F9);
    CHECK(b->tables->argbValues[215] == 0xFFFFFFFFu);
    CHECK(b->tables->inverseMap[0] == 0);
    CHECK(b->tables->inverseMap[1] == 0);
    // Blue at 2 of 31 has no exact cell and goes to the grey 0x0B0B0B, while blue at 1 still goes
    // to black.
    CHECK(b->tables->inverseMap[2] == 217);
    // The built-in values stay as they are.
    REQUIRE(Run(HandleStoreColors, StoreColors(B, 0, {0x123456})) == kvlc::Success);
    // Unlike A's format, this one ignores later stores: cell 0 of B now holds another colour, but
    // the format keeps opaque black.
    CHECK(b->tables->argbValues[0] == 0xFF000000u);

    CHECK(Run(kvlc::render::HandleRender, IndexedFormat(14, 0x00200999)) == kvlc::BadColor);
}
