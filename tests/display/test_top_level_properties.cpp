// Properties of top-levels as native attributes: titles, icons, states, attention and shapes.
#include "TopLevelFixture.h"

#include <climits>
#include <cstring>

using namespace kvlc::display;
using namespace kvlc::display::test;
namespace xs = kvlc::xserver;

namespace {

constexpr uint32_t A = 0x00200101, B = 0x00200102;

void Property(uint32_t id, int32_t atom, uint32_t type, uint8_t format, const std::vector<uint8_t>& data) {
    Bytes m;
    m.u8(format).u32(id).u32(uint32_t(atom)).u32(type);
    for (uint8_t b : data) m.u8(b);
    REQUIRE(HandleChangeProperty(m.bytes.data(), uint32_t(m.bytes.size())) == kvlc::Success);
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

// An icon-list image: width and height, then width x height pixels of value `height`.
void AddImage(std::vector<uint32_t>* list, uint32_t width, uint32_t height) {
    list->push_back(width);
    list->push_back(height);
    list->insert(list->end(), size_t(width & 0xFFFF) * (height & 0xFFFF), height);
}

void IconList(uint32_t id, const std::vector<uint32_t>& list) {
    std::vector<uint8_t> bytes;
    for (uint32_t v : list)
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    Property(id, AtomIconList, 6, 32, bytes);
}

}  // namespace

TEST_CASE("Titles from WM_NAME and WM_ICON_NAME by format and type") {
    TopLevelSession s;
    xs::WindowRecord* w = s.Native(A);
    struct Case {
        uint8_t format;
        uint32_t type;
        std::vector<uint8_t> data;
        std::u16string title;
    } cases[] = {
        {8, AtomString, {'c', 'a', 'f', 0xE9}, u"caf\u00e9"},              // code page 28591
        {8, AtomUtf8String, {'a', 0xC3, 0xA9}, u"cp65001:a\u00c3\u00a9"},  // UTF-8 asked of the system
        {16, AtomString, {0x3A, 0x04, 0x30, 0x00}, u"\u043a0"},            // UTF-16 as it is
        {32, AtomString, Words({0x41}), u"X Window"},
        {8, 67, {'x'}, u"X Window"},  // an 8-bit type other than text
    };
    for (const Case& c : cases) {
        s.native[w->hwnd].title.clear();
        Property(A, AtomWmName, c.type, c.format, c.data);
        CHECK(s.native[w->hwnd].title == c.title);
    }
    // A name starting with a zero or empty leaves the title.
    s.native[w->hwnd].title = u"kept";
    Property(A, AtomWmName, AtomString, 8, {0, 'a'});
    CHECK(s.native[w->hwnd].title == u"kept");

    // The icon name counts only while iconic; without WM_NAME it stands in for it.
    Property(A, AtomWmIconName, AtomString, 8, {'i', 'c'});
    CHECK(s.native[w->hwnd].title == u"kept");
    w->nativeFlags |= 3;
    ApplyPropertyChange(w, AtomWmIconName);
    CHECK(s.native[w->hwnd].title == u"ic");
    xs::DeleteProperty(w, AtomWmName);
    s.native[w->hwnd].title.clear();
    UpdateWindowTitle(w, AtomWmName);
    CHECK(s.native[w->hwnd].title == u"ic");

    // A child shares its top-level's native window: no title of its own.
    xs::WindowRecord* child = s.Window(B, 0, 0, 10, 10, false, A);
    child->hwnd = w->hwnd;
    Property(B, AtomWmName, AtomString, 8, {'c'});
    UpdateWindowTitle(child, AtomWmName);
    CHECK(s.native[w->hwnd].title == u"ic");
}

TEST_CASE("Icon lists: the largest image big, the one nearest 16 high small, bounded walks") {
    TopLevelSession s;
    AppliedSettings.directAppMode = 1;
    xs::WindowRecord* w = s.Native(A);
    const auto icons = [&] { return std::pair{s.native[w->hwnd].bigIcon, s.native[w->hwnd].smallIcon}; };

    std::vector<uint32_t> list;
    AddImage(&list, 32, 32);
    AddImage(&list, 16, 16);
    AddImage(&list, 48, 48);
    IconList(A, list);
    CHECK(icons() == std::pair{48, 16});

    // Only the low 16 bits of the sizes count; one image serves as both.
    list.clear();
    AddImage(&list, 0x10018, 0x70018);
    IconList(A, list);
    CHECK(icons() == std::pair{24, 24});

    struct Case {
        const char* what;
        std::vector<uint32_t> list;
        std::pair<int, int> icons;  // {0, 0}: none set
    };
    std::vector<uint32_t> truncated;
    AddImage(&truncated, 20, 20);
    AddImage(&truncated, 64, 64);
    truncated.resize(truncated.size() - 1);  // the second image lacks a pixel
    std::vector<uint32_t> negative;
    AddImage(&negative, 20, 20);
    negative.push_back(0xFFFF);  // width -1 ends the list
    negative.push_back(64);
    std::vector<uint32_t> huge{0x7FFF, 0x7FFF, 1, 2, 3};  // claims a billion pixels
    std::vector<uint32_t> nearest;
    AddImage(&nearest, 40, 14);
    AddImage(&nearest, 40, 18);  // as near to 16 as the first: the first is the small one
    const Case cases[] = {
        {"truncated", truncated, {20, 20}},    {"negative size", negative, {20, 20}}, {"huge claim", huge, {0, 0}},
        {"equal distance", nearest, {18, 14}}, {"two values", {1, 1}, {0, 0}},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        s.native[w->hwnd].bigIcon = s.native[w->hwnd].smallIcon = 0;
        IconList(A, c.list);
        CHECK(icons() == c.icons);
    }

    // Without "DirectAppMode" an icon-list change waits for WM_HINTS.
    AppliedSettings.directAppMode = 0;
    s.native[w->hwnd].bigIcon = 0;
    IconList(A, list);
    CHECK(s.native[w->hwnd].bigIcon == 0);
    Property(A, AtomWmHints, 35, 32, Words({0}));
    CHECK(s.native[w->hwnd].bigIcon == 24);
}

TEST_CASE("The state list: full screen, maximised, attention and keep-on-top") {
    TopLevelSession s;
    xs::WindowRecord* w = s.Native(A);
    void* h = w->hwnd;
    s.native[h].style = 0x14CF0000;
    s.native[h].placement = NativePlacement{0, 1, 0, 0, 0, 0, 100, 120, 500, 400};
    const auto states = [&](std::initializer_list<uint32_t> values) { s.Property32(A, AtomWindowStateList, values); };

    states({StateFullScreen});
    CHECK(s.native[h].style == kStylePopup);
    CHECK(std::vector<int32_t>(s.native[h].rect, s.native[h].rect + 4) == std::vector<int32_t>{0, 0, 1920, 1080});
    CHECK((w->paintFlags & (PaintFlag::FullScreen | PaintFlag::Maximised)) == PaintFlag::FullScreen);
    REQUIRE(SavedPlacementOf(w));
    CHECK(SavedPlacementOf(w)->style == 0x14CF0000);
    // Every move of the layer ran with the layer-change bit set.
    for (const auto& [id, guarded] : s.native.guardedMoves) CHECK(guarded);
    CHECK_FALSE((w->hostFlags & HostFlag::LayerChange));

    states({});
    CHECK(s.native[h].style == 0x14CF0000);
    CHECK(std::vector<int32_t>(s.native[h].rect, s.native[h].rect + 4) == std::vector<int32_t>{100, 120, 500, 400});
    CHECK_FALSE(SavedPlacementOf(w));
    CHECK((w->paintFlags & (PaintFlag::FullScreen | PaintFlag::Maximised)) == 0);

    // Maximised both ways: shown maximised once, the placement saved and put back.
    s.native.TakeLog();
    states({StateMaximisedVert, StateMaximisedHorz});
    states({StateMaximisedHorz, StateMaximisedVert});
    CHECK(s.native.TakeLog() == std::vector<std::string>{"show " + std::to_string(A) + " 3"});
    CHECK(SavedPlacementOf(w));
    CHECK(SavedPlacementOf(w)->style == 0);
    states({StateMaximisedVert});
    CHECK_FALSE(SavedPlacementOf(w));
    CHECK(s.native[h].rect[0] == 100);

    // A zoomed window without a saved placement is shown normal.
    s.native[h].zoomed = true;
    states({});
    CHECK(s.native.TakeLog() == std::vector<std::string>{"show " + std::to_string(A) + " 1"});

    // Attention flashes three times, once; its removal stops the flashing.
    states({StateDemandsAttention});
    states({StateDemandsAttention, StateAbove});
    states({});
    const std::string a = std::to_string(A);
    CHECK(s.native.TakeLog() == std::vector<std::string>{"flash " + a + " 3 3", "pos " + a + " topmost 0,0 0x0 19",
                                                         "pos " + a + " notopmost 0,0 0x0 19", "flash " + a + " 0 0"});
    CHECK_FALSE((w->hostFlags & HostFlag::KeepOnTop));

    // A class beginning "kvlrdp" never goes full screen.
    Property(A, AtomWmClass, AtomString, 8, {'k', 'v', 'l', 'r', 'd', 'p', 0});
    states({StateFullScreen});
    CHECK(s.native[h].style == 0x14CF0000);
    CHECK_FALSE(SavedPlacementOf(w));
}

TEST_CASE("WM_STATE changes of a mapped framed window show, hide or minimise it") {
    TopLevelSession s;
    xs::WindowRecord* w = s.Native(A);
    const std::string a = std::to_string(A);
    for (uint32_t state : {1u, 3u, 0u, 2u}) {
        s.Property32(A, AtomWmState, {state});
    }
    // 1 is the state it has; 2 is no state.
    CHECK(s.native.TakeLog() == std::vector<std::string>{"show " + a + " 6", "show " + a + " 0"});
}

TEST_CASE("X regions as rectangles at the box-count limits") {
    TopLevelSession s;
    std::vector<xs::XRectangle> out{{1, 1, 1, 1}};
    CHECK(RegionToRects(nullptr, &out) == 0);
    CHECK(out.empty());
    for (int n : {0, 1, 2, 25, 26}) {
        INFO(n << " boxes");
        std::vector<xs::Box> boxes;
        for (int i = 0; i < n; ++i)
            boxes.push_back(xs::Box{int16_t(i * 4), int16_t(i * 3), int16_t(i * 4 + 2), int16_t(i * 3 + 2)});
        xs::Region* r = xs::RegionAlloc(nullptr, 0);
        REQUIRE(r);
        for (const xs::Box& b : boxes) {
            xs::Region one;
            pixman_region_init_rect(&one, b.x1, b.y1, uint32_t(b.x2 - b.x1), uint32_t(b.y2 - b.y1));
            xs::RegionUnion(r, r, &one);
            xs::RegionUninit(&one);
        }
        const int count = RegionToRects(r, &out);
        CHECK(count == int(out.size()));
        if (n == 0) {
            CHECK(count == 0);
        } else if (n == 1 || n == 26) {
            REQUIRE(count == 1);
            CHECK(out[0].x == 0);
            CHECK(out[0].y == 0);
            CHECK(out[0].width == (n - 1) * 4 + 2);
            CHECK(out[0].height == (n - 1) * 3 + 2);
        } else {
            REQUIRE(count == n);
            CHECK(out.back().x == (n - 1) * 4);
            CHECK(out.back().width == 2);
        }
        xs::RegionFree(r);
    }
}

TEST_CASE("Window regions of shaped and clipped windows") {
    TopLevelSession s(2);
    // The hints session's root is 64x64.
    xs::WindowRecord* inside = s.Native(A, 4, 4, 20, 20, true);
    xs::UpdateWindowShapeRgn(inside);
    CHECK(s.native[inside->hwnd].regionBoxes == -1);
    CHECK_FALSE((inside->nativeFlags & NativeFlag::WindowRegion));

    // The outer box (x 50 with a border of 2) sticks out of the root on the right: the region is the part
    // inside the root, in the outer box's coordinates.
    xs::WindowRecord* w = s.Native(B, 50, 10, 20, 20, true, 2);
    xs::UpdateWindowShapeRgn(w);
    REQUIRE(s.native[w->hwnd].regionBoxes == 1);
    CHECK(s.native[w->hwnd].region[0].x1 == 0);
    CHECK(s.native[w->hwnd].region[0].x2 == 64 - 50);
    CHECK(s.native[w->hwnd].region[0].y2 == 24);
    CHECK((w->nativeFlags & NativeFlag::WindowRegion));

    // A bounding shape of two boxes (window coordinates) once inside the root.
    const uint32_t xy[2] = {4, 10};
    REQUIRE(xs::ConfigureWindow(w, 0x3, xy, nullptr) == kvlc::Success);
    w = LookupWindowId(B);
    REQUIRE(xs::EnsureWindowOptional(w));
    w->optional->boundingShape = xs::RegionAlloc(nullptr, 0);
    xs::Region a, b;
    pixman_region_init_rect(&a, 0, 0, 5, 5);
    pixman_region_init_rect(&b, 10, 10, 5, 5);
    xs::RegionUnion(w->optional->boundingShape, &a, &b);
    xs::RegionUninit(&a);
    xs::RegionUninit(&b);
    xs::UpdateWindowShapeRgn(w);
    REQUIRE(s.native[w->hwnd].regionBoxes == 2);
    CHECK(s.native[w->hwnd].region[0].x1 == 2);  // moved by the border
    CHECK(s.native[w->hwnd].region[1].x1 == 12);

    // "RespectShape" off: the whole box inside the root, so the region goes (a box, then none).
    AppliedSettings.respectShape = 0;
    s.native.TakeLog();
    xs::UpdateWindowShapeRgn(w);
    const std::string b_ = std::to_string(B);
    CHECK(s.native.TakeLog() == std::vector<std::string>{"region " + b_ + " 1", "region " + b_ + " -1"});
    CHECK_FALSE((w->nativeFlags & NativeFlag::WindowRegion));
}

TEST_CASE("Framed windows record a shape without a native region; exposures of a new shape") {
    TopLevelSession s(1);
    xs::WindowRecord* w = s.Native(A, 50, 10, 20, 20);
    xs::UpdateWindowShapeRgn(w);
    CHECK(s.native[w->hwnd].regionBoxes == -1);
    CHECK((w->nativeFlags & NativeFlag::WindowRegion));

    // What the new shape uncovers is invalidated without erasing.
    xs::Region old, next;
    pixman_region_init_rect(&old, 0, 0, 5, 5);
    pixman_region_init_rect(&next, 0, 0, 10, 5);
    s.native.TakeLog();
    InvalidateShapeExposure(w, &next, &old);
    InvalidateShapeExposure(w, nullptr, &old);
    InvalidateShapeExposure(w, &next, nullptr);  // no old shape: nothing
    const std::string a = std::to_string(A);
    CHECK(s.native.TakeLog() == std::vector<std::string>{"invalidate " + a + " 1", "invalidate " + a + " 2"});
    xs::RegionUninit(&old);
    xs::RegionUninit(&next);
}

TEST_CASE("WM_HINTS icon pixmaps: depth 1 in the icon colour, the mask's clear bits transparent") {
    TopLevelSession s;
    std::vector<std::vector<uint32_t>> colours;
    std::vector<std::vector<uint8_t>> masks;
    static std::vector<std::vector<uint32_t>>* seenColours;
    static std::vector<std::vector<uint8_t>>* seenMasks;
    seenColours = &colours;
    seenMasks = &masks;
    TopLevelHooks hooks = GetTopLevelHooks();
    hooks.setMaskedIcon = [](void*, int32_t w, int32_t h, const uint32_t* colour, const uint8_t* mask) {
        seenColours->emplace_back(colour, colour + w * h);
        seenMasks->emplace_back(mask, mask + w * h);
        return true;
    };
    SetTopLevelHooks(hooks);
    xs::WindowRecord* w = s.Native(A);
    xs::ScreenRecord* screen = xs::Screens[0];
    constexpr uint32_t IconId = 0x00200201, MaskId = 0x00200202, DeepId = 0x00200203;
    const auto bitmap = [&](uint32_t id, int depth, std::initializer_list<uint8_t> rows) {
        xs::PixmapRecord* p = screen->procs.newPixmap(screen, 4, 2, depth, 0);
        REQUIRE(p);
        REQUIRE(xs::AddResource(id, xs::ResourceTypePixmap, p));
        int y = 0;
        for (uint8_t row : rows) static_cast<uint8_t*>(p->pixels)[size_t(y++) * size_t(p->stride)] = row;
        return p;
    };
    bitmap(IconId, 1, {0x5, 0x0});  // pixels 0 and 2 of the first row set
    bitmap(MaskId, 1, {0x3, 0xF});  // pixels 2 and 3 of the first row clear
    constexpr uint32_t c = 0x000073AE;

    s.Property32(A, AtomWmHints, {0x4 | 0x20, 0, 0, IconId, 0, 0, 0, MaskId});
    REQUIRE(colours.size() == 1);
    CHECK(colours[0] == std::vector<uint32_t>{c, 0, 0, 0, 0, 0, 0, 0});
    CHECK(masks[0] == std::vector<uint8_t>{0, 0, 1, 1, 0, 0, 0, 0});

    // Without a mask a depth-1 icon is its own mask.
    s.Property32(A, AtomWmHints, {0x4, 0, 0, IconId});
    REQUIRE(colours.size() == 2);
    CHECK(colours[1] == std::vector<uint32_t>{c, 0, c, 0, 0, 0, 0, 0});
    CHECK(masks[1] == std::vector<uint8_t>{0, 1, 0, 1, 1, 1, 1, 1});

    // A 32-bit icon is copied and opaque; a missing pixmap or flag sets nothing.
    xs::PixmapRecord* deep = bitmap(DeepId, 24, {});
    for (int i = 0; i < 4; ++i) static_cast<uint32_t*>(deep->pixels)[i] = 0xFF102030u + uint32_t(i);
    s.Property32(A, AtomWmHints, {0x4, 0, 0, DeepId});
    REQUIRE(colours.size() == 3);
    CHECK(colours[2][3] == 0x102033);
    CHECK(masks[2] == std::vector<uint8_t>(8, 0));
    s.Property32(A, AtomWmHints, {0x4, 0, 0, 0x00200299});
    s.Property32(A, AtomWmHints, {0x0, 0, 0, IconId});
    CHECK(colours.size() == 3);

    // 16 bits per pixel as 5-6-5 (channels widened by their top bits); 8 through the colormap,
    // red levels without one.
    constexpr uint32_t HighId = 0x00200204, PaletteId = 0x00200205;
    xs::PixmapRecord* high = bitmap(HighId, 16, {});
    const uint16_t highPixels[4] = {0xF800, 0x07E0, 0x001F, 0x8410};
    std::memcpy(high->pixels, highPixels, sizeof highPixels);
    s.Property32(A, AtomWmHints, {0x4, 0, 0, HighId});
    REQUIRE(colours.size() == 4);
    CHECK(std::vector<uint32_t>(colours[3].begin(), colours[3].begin() + 4) ==
          std::vector<uint32_t>{0xFF0000, 0x00FF00, 0x0000FF, 0x848284});
    xs::PixmapRecord* indexed = bitmap(PaletteId, 8, {});
    const uint8_t indices[4] = {0, 1, 0x80, 0xFF};
    std::memcpy(indexed->pixels, indices, sizeof indices);
    s.Property32(A, AtomWmHints, {0x4 | 0x20, 0, 0, PaletteId, 0, 0, 0, MaskId});
    REQUIRE(colours.size() == 5);
    CHECK(std::vector<uint32_t>(colours[4].begin(), colours[4].begin() + 4) ==
          std::vector<uint32_t>{0, 0x010000, 0, 0});  // the mask's clear bits are black
    CHECK(masks[4] == masks[0]);
}
