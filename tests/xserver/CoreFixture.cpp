/*
 * Builds a one-screen core in plain memory for tests. The constructor parks its arguments and
 * framebuffer in file-scope variables, because the screen-init callback is a bare function pointer
 * that can carry no context; NewScreen must come after they are set. Creation runs from privates
 * and resource types through the output formats and screen to the root window, and the destructor
 * undoes it from resources back to visuals. These variables are shared by the whole process, so
 * two fixtures must not be alive at once.
 */
#include "CoreFixture.h"

#include "XserverDoubles.h"
#include "xserver/ScreenSetup.h"
#include "xserver/Software.h"

#include <stdexcept>
#include <utility>

namespace kvlc::xserver::test {

namespace {
CoreScreen* Current = nullptr;
std::vector<uint32_t>* Framebuffer = nullptr;
int FbWidth = 0, FbHeight = 0;
bool (*Layers)(ScreenRecord* screen) = nullptr;
std::vector<int> ExtraDepths;

bool TestScreenInit(int, ScreenRecord* screen) {
    AddDepthVisualTypes(24, 1 << 4, 8, 4, 0xff0000, 0xff00, 0xff);
    AddDepthVisualTypes(8, 1 << 3, 8, -1, 0, 0, 0);
    AddDepthVisualTypes(32, 1 << 4, 8, -1, 0xff0000, 0xff00, 0xff);
    AddDepthVisualTypes(1, 0, 1, -1, 0, 0, 0);
    // A visual mask of 0 registers a depth for pixmaps alone, as depth 1 does above.
    for (int depth : ExtraDepths) AddDepthVisualTypes(depth, 0, 8, -1, 0, 0, 0);
    if (!InitSoftwareScreen(screen, FbWidth, FbHeight)) return false;
    // What the composite layer does for every new window: draw into the parent's pixmap.
    screen->procs.windowCreated = [](WindowRecord* w) {
        ScreenProcedures& p = w->drawable.screen->procs;
        // The root has no parent and is left alone; a child takes whatever pixmap its parent has
        // at that moment.
        if (w->parent) p.assignWindowPixmap(w, p.windowPixmap(w->parent));
        return true;
    };
    // During set-up this field holds the set-up parameters.
    auto* params = static_cast<ScreenSetupParams*>(screen->screenPixmapOrSetup);
    params->width = FbWidth;
    params->pixels = Framebuffer->data();
    return !Layers || Layers(screen);
}
}  // namespace

CoreScreen::CoreScreen(int width, int height, bool (*layers)(ScreenRecord* screen), std::vector<int> extraDepths) {
    Layers = layers;
    ExtraDepths = std::move(extraDepths);
    ClientLimit = 1;
    ResetPrivates();
    if (!CreateServerClient() || !ResetResourceTypes()) throw std::runtime_error("resource set-up");
    Output = OutputDescription{};
    Output.imageByteOrder = 0;
    Output.bitmapScanlineUnit = 32;
    Output.bitmapScanlinePad = 32;
    const OutputFormat formats[] = {{1, 1, 32}, {4, 8, 32}, {8, 8, 32}, {16, 16, 32}, {24, 32, 32}, {32, 32, 32}};
    Output.pixmapFormatCount = 6;
    for (int i = 0; i < 6; ++i) Output.formats[i] = formats[i];
    // One 32-bit word per pixel. The screen keeps drawing through this vector's data pointer, so
    // it must not be resized while the screen exists.
    framebuffer_.assign(size_t(width) * height, 0);
    Framebuffer = &framebuffer_;
    FbWidth = width;
    FbHeight = height;
    XserverDoubles.screenInit = TestScreenInit;
    Current = this;
    if (NewScreen() != 0) throw std::runtime_error("screen set-up");
    ScreenRecord* s = screen();
    for (int i = 0; i < s->depthCount; ++i) {
        if (s->depths[i].depth == 24 && s->depths[i].visualCount) visual24_ = s->depths[i].visualIds[0];
        if (s->depths[i].depth == 8 && s->depths[i].visualCount) visual8_ = s->depths[i].visualIds[0];
    }
    root_ = CreateRootWindow(RootId, s);
    if (!root_) throw std::runtime_error("root window");
    MapWindow(root_);
}

CoreScreen::~CoreScreen() {
    // Resources go first, while the screen whose procedures they rely on still exists.
    for (int i = MaxClients - 1; i >= 0; --i) RemoveClientIndexResources(i);
    CloseScreens();
    ResetPrivates();
    ClearDepthVisualTypes();
    XserverDoubles.screenInit = nullptr;
    Current = nullptr;
}

PixmapRecord* CoreScreen::NewPixmap(int width, int height, int depth, ResourceId* idOut) {
    PixmapRecord* p = screen()->procs.newPixmap(screen(), width, height, depth, 0);
    if (!p) return nullptr;
    ResourceId id = NextId();
    p->drawable.id = id;
    if (!AddResource(id, ResourceTypePixmap, p)) return nullptr;
    if (idOut) *idOut = id;
    return p;
}

// The values must be packed in ascending order of the mask bits, since the message carries no
// other labels. A rejected message gives null.
GCRecord* CoreScreen::NewGC(int depth, uint32_t mask, const std::vector<uint8_t>& values, ResourceId* idOut) {
    ResourceId id = NextId();
    Bytes msg;
    msg.u32(id).u8(depth).u32(mask);
    msg.bytes.insert(msg.bytes.end(), values.begin(), values.end());
    if (HandleCreateGC(msg.bytes.data(), uint32_t(msg.bytes.size())) != Success) return nullptr;
    void* gc = nullptr;
    FindResourceByType(&gc, id, ResourceTypeGC, nullptr);
    if (idOut) *idOut = id;
    return static_cast<GCRecord*>(gc);
}

// Finds the 32-bit word that holds the pixel and shifts the pixel down. At 8 bits per pixel, px 5
// starts at bit 40: word 1, shift 8.
uint32_t CoreScreen::Pixel(DrawableHeader* d, int x, int y) const {
    DrawableStorage s;
    if (!LookupDrawableStorage(d, &s)) return 0;
    int px = x + d->x + s.xOffset, py = y + d->y + s.yOffset;
    const uint32_t* row = s.base + ptrdiff_t(py) * s.stride;
    uint64_t bit = uint64_t(px) * s.bpp;
    uint32_t v = row[bit / 32] >> (bit % 32);
    // Shifting a 32-bit one by 32 is undefined, so full width is a case of its own.
    uint32_t depthMask = d->depth >= 32 ? 0xffffffffu : (1u << d->depth) - 1;
    uint32_t bppMask = s.bpp >= 32 ? 0xffffffffu : (1u << s.bpp) - 1;
    return v & bppMask & depthMask;
}

std::vector<Box> BoxesOf(const Region* r) {
    std::vector<Box> out;
    if (!RegionNotEmpty(r)) return out;
    const Box* b = RegionBoxesOrExtents(r);
    out.assign(b, b + RegionBoxCount(r));
    return out;
}

// Overlapping boxes merge in the union, so BoxesOf may return a different list for the same area.
// The caller owns the region.
Region* RegionOfRects(const std::vector<Box>& boxes) {
    auto* r = new Region;
    pixman_region_init(r);
    for (const Box& b : boxes) pixman_region_union_rect(r, r, b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1);
    return r;
}

}  // namespace kvlc::xserver::test
