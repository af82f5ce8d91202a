#include "display/DisplayHandlers.h"
#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "display/DrawTarget.h"

#include "foundation/util/WireReader.h"
#include "foundation/util/XErrors.h"
#include "xserver/Pixmap.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

namespace kvlc::display {

namespace {

namespace xs = kvlc::xserver;
using xs::WindowRecord;

constexpr int KindRoot = 0, KindPixmap = 1;
constexpr uint32_t AttrOverrideRedirect = 0x200, AttrEventMask = 0x800, AttrColormap = 0x2000;

// The attribute values of a message: one value a set bit, lowest bit first, each in its own
// width; unpacking stops where the message ends. Returns the mask of the values written.
uint32_t UnpackWindowAttributes(WireReader& in, uint32_t values[15]) {
    const uint32_t mask = in.u32();
    if (!in.ok()) return 0;
    uint32_t written = 0;
    int n = 0;
    for (int bit = 0; bit < 15; ++bit) {
        const uint32_t b = 1u << bit;
        if (!(mask & b)) continue;
        const bool oneByte = b == 0x10 || b == 0x20 || b == 0x40 || b == 0x200 || b == 0x400 || b == 0x1000;
        const uint32_t v = oneByte ? uint32_t(int32_t(in.i8())) : in.u32();
        if (!in.ok()) break;
        if (b == 0x80 || b == 0x100 || b == 0x1000) continue;  // dropped
        values[n++] = v;
        written |= b;
    }
    return written;
}

// The display layer's rules over the values, then the core's change.
int FilterWindowAttributes(WindowRecord* window, uint32_t mask, const uint32_t* values) {
    uint32_t kept[15];
    uint32_t keptMask = 0;
    int n = 0, k = 0;
    for (int bit = 0; bit < 15; ++bit) {
        const uint32_t b = 1u << bit;
        if (!(mask & b)) continue;
        const uint32_t v = values[n++];
        if (b == AttrOverrideRedirect && bool(v) == xs::OverrideRedirectOf(window)) continue;
        if (b == AttrEventMask) continue;
        if (b == AttrColormap) {
            void* cmap = nullptr;
            if (xs::FindResourceByType(&cmap, v, xs::ResourceTypeColormap, nullptr) != Success) continue;
        }
        kept[k++] = v;
        keptMask |= b;
    }
    return xs::ChangeWindowAttributes(window, keptMask, kept, xs::ServerClient);
}

// A message that names only a window: `apply` gets it once it is found.
template <typename Apply>
uint8_t WindowMessage(const uint8_t* body, uint32_t length, Apply&& apply) {
    WireReader in(body, length);
    const xs::ResourceId id = in.u32();
    if (!in.ok()) return BadLength;
    WindowRecord* window = nullptr;
    if (uint8_t e = LookupWindow(id, &window)) return e;
    apply(window);
    return Success;
}

}  // namespace

uint8_t HandleCreateDrawable(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const xs::ResourceId id = in.u32();
    const int kind = in.u8();
    const int x = in.i16(), y = in.i16();
    const int width = in.u16(), height = in.u16();
    const int depth = in.u8();
    if (!in.ok()) return BadLength;
    if (xs::ScreenCount == 0) LoadOutputDescription();
    if (depth > 32 || xs::BitsPerPixelOfDepth(depth) == 0) return BadMatch;
    if (kind == KindPixmap) {
        xs::ScreenRecord* screen = xs::ScreenCount ? xs::Screens[0] : nullptr;
        if (!screen) return BadMatch;
        xs::PixmapRecord* pixmap = screen->procs.newPixmap(screen, width, height, depth, 0);
        if (!pixmap) return BadAlloc;
        pixmap->drawable.x = int16_t(x);
        pixmap->drawable.y = int16_t(y);
        pixmap->drawable.id = id;
        // A failed registration releases the pixmap itself.
        if (!xs::AddResource(id, xs::ResourceTypePixmap, pixmap)) return BadAlloc;
        pixmap->drawable.serialNumber = xs::NextSerialNumber();
        return Success;
    }
    if (kind != KindRoot) return BadValue;
    RootDescription d;
    d.id = id;
    d.x = int16_t(x);
    d.y = int16_t(y);
    d.width = uint16_t(width);
    d.height = uint16_t(height);
    d.depth = uint8_t(depth);
    WindowRecord* root = CreateRootWindow(d);
    if (!root) return BadAlloc;
    const NativeWindowPair native = CreateMainWindows(0, id, width, height);
    root->hwnd = native.hwnd;
    root->hdc = native.hdc;
    xs::MapWindow(root);
    AddRootDamageRect(0, 0, width, height);
    return Success;
}

uint8_t HandleFreeDrawable(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const xs::ResourceId id = in.u32();
    if (!in.ok()) return BadLength;
    xs::RemoveResource(id, 0);
    return Success;
}

uint8_t HandleMapWindow(const uint8_t* body, uint32_t length) {
    return WindowMessage(body, length, [](WindowRecord* window) { xs::MapWindow(window); });
}

uint8_t HandleUnmapWindow(const uint8_t* body, uint32_t length) {
    return WindowMessage(body, length, [](WindowRecord* window) { xs::UnmapWindow(window, false); });
}

uint8_t HandleCreateWindow(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const xs::ResourceId id = in.u32(), parentId = in.u32();
    in.skip(1);
    const int x = in.i16(), y = in.i16(), width = in.u16(), height = in.u16(), borderWidth = in.u16();
    const uint32_t visual = in.u32();
    if (!in.ok()) return BadLength;
    uint32_t values[15];
    const uint32_t mask = in.left() ? UnpackWindowAttributes(in, values) : 0;
    if (!xs::CurrentRootWindow) return BadMatch;
    WindowRecord* parent = nullptr;
    if (uint8_t e = LookupWindow(parentId, &parent)) return e;
    int error = 0;
    WindowRecord* window = xs::CreateXWindow(id, parent, x, y, width, height, borderWidth, 1, visual, &error);
    if (!window) return BadAlloc;
    window->state &= ~(3u << xs::WindowState::BackingStoreShift);
    if (!xs::AddResource(id, xs::ResourceTypeWindow, window)) return BadAlloc;
    return mask ? uint8_t(FilterWindowAttributes(window, mask, values)) : uint8_t(Success);
}

}  // namespace kvlc::display
