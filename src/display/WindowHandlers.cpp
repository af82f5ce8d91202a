#include "display/DisplayHandlers.h"
#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "display/DragAndDrop.h"
#include "display/DrawTarget.h"
#include "display/WindowControl.h"
#include "display/WindowHints.h"
#include "display/XWindows.h"
#include "display/NativeFrames.h"
#include "display/NativeRecreation.h"
#include "display/TopLevelProperties.h"
#include "display/WindowModeSwitch.h"
#include "display/MonitorLayout.h"

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/WireReader.h"
#include "foundation/util/XErrors.h"
#include "xserver/Pixmap.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kvlc::display {

bool WindowManagerDragging = false;

namespace {

namespace xs = kvlc::xserver;
using xs::WindowRecord;

constexpr int KindRoot = 0, KindPixmap = 1;
constexpr uint32_t ConfigValueBits = 0x7F;
constexpr uint32_t ShapeClip = 0x80000000u, ShapeBounding = 0x40000000u, ShapeInput = 0x20000000u;
constexpr int32_t AtomDesktopWindow = 70, AtomWindowDragging = 138;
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
        if (b == AttrEventMask) {
            // Not passed on: on the root it re-applies where the desktop's mouse actions go.
            if (window == xs::CurrentRootWindow) SetDesktopMouseToX(AppliedSettings.rootMouseToX);
            continue;
        }
        if (b == AttrColormap) {
            void* cmap = nullptr;
            if (xs::FindResourceByType(&cmap, v, xs::ResourceTypeColormap, nullptr) != Success) continue;
        }
        kept[k++] = v;
        keptMask |= b;
    }
    return xs::ChangeWindowAttributes(window, keptMask, kept, xs::ServerClient);
}

// The configure values of a message (one a set bit of 0x7F, lowest first, in their widths) and,
// with exactly one shape bit, the shape of that kind from the box list after the values. An
// iconic window's sibling and stack mode are read past, not written. Returns the mask of the
// values written; false in *ok when the values run past the message.
uint32_t ParseConfigureValues(WindowRecord* window, uint32_t mask, WireReader& in, uint32_t values[7], bool iconic,
                              bool* ok) {
    uint32_t written = 0;
    int n = 0;
    for (int bit = 0; bit < 7; ++bit) {
        const uint32_t b = 1u << bit;
        if (!(mask & b)) continue;
        uint32_t v;
        if (b <= 0x2)
            v = uint32_t(int32_t(in.i16()));
        else if (b <= 0x10)
            v = in.u16();
        else if (b == 0x20)
            v = in.u32();
        else
            v = in.u8();
        if (iconic && (b == 0x20 || b == 0x40)) continue;
        values[n++] = v;
        written |= b;
    }
    *ok = in.ok();
    if (!*ok) return 0;
    const uint32_t shapes = mask & (ShapeClip | ShapeBounding | ShapeInput);
    if (shapes != ShapeClip && shapes != ShapeBounding && shapes != ShapeInput) return written;
    size_t left = 0;
    const uint8_t* boxes = in.rest(&left);
    // A single byte removes the shape; no whole box makes a shape of nothing.
    xs::Region* region = left == 1  ? nullptr
                         : left < 8 ? xs::RegionAlloc(nullptr, 0)
                                    : xs::RegionFromBoxList(boxes, uint32_t(left));
    if (!xs::EnsureWindowOptional(window)) {
        if (region) xs::RegionFree(region);
        return written;
    }
    xs::Region** slot = shapes == ShapeClip       ? &window->optional->clipShape
                        : shapes == ShapeBounding ? &window->optional->boundingShape
                                                  : &window->optional->inputShape;
    // What a new bounding shape uncovers is drawn before the native window's region shows it.
    if (shapes == ShapeBounding) InvalidateShapeExposure(window, region, *slot);
    if (*slot) xs::RegionFree(*slot);
    *slot = region;
    return written;
}

// Stores a property on a window (replacing the data of an existing one). 0 or BadAlloc.
uint8_t StoreProperty(WindowRecord* window, int32_t atom, uint32_t type, int32_t format, uint32_t count,
                      const uint8_t* data) {
    if (xs::ServerClient) xs::ServerClient->errorValue = uint32_t(atom);
    const size_t bytes = size_t(count) * size_t(format / 8);
    void* copy = nullptr;
    if (bytes) {
        copy = std::malloc(bytes);
        if (!copy) return BadAlloc;
        std::memcpy(copy, data, bytes);
    }
    xs::PropertyNode* node = nullptr;
    if (window->optional)
        for (xs::PropertyNode* p = window->optional->properties; p; p = p->next)
            if (p->name == atom) node = p;
    if (!node) {
        if (!xs::EnsureWindowOptional(window) ||
            !(node = static_cast<xs::PropertyNode*>(std::calloc(1, sizeof(xs::PropertyNode))))) {
            std::free(copy);
            return BadAlloc;
        }
        node->name = atom;
        node->next = window->optional->properties;
        window->optional->properties = node;
    }
    std::free(node->data);
    node->data = copy;
    node->type = type;
    node->format = format;
    node->length = count;
    return Success;
}

// A top-level of the mode with an X window manager gets its native window with the window.
void RealizeRegisteredWindow(WindowRecord* window) {
    if (WindowMode.load() == 2 && IsTopLevel(window)) RealizeWindowHwnd(window);
}

// A top-level of the native mode (1).
bool NativeTopLevel(const WindowRecord* window) { return WindowMode.load() == 1 && IsTopLevel(window); }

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
        // The message's x and y stay out of the pixmap: the drawing code takes a drawable's x and y
        // as the origin of its pixels, and a pixmap's pixels start at (0, 0).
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
    RootFollowsMainWindow(native.hwnd);
    AddRootDamageRect(0, 0, root->drawable.width, root->drawable.height);
    return Success;
}

uint8_t HandleFreeDrawable(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const xs::ResourceId id = in.u32();
    if (!in.ok()) return BadLength;
    xs::RemoveResource(id, 0);
    return Success;
}

namespace {

// Native mode: a transient mapped while its owner is minimised ("MapTransientFor" 0), or while the
// display is suspended with both asking to start iconic, stays unmapped in the iconic state, to be
// mapped with its owner's restore. With "MapTransientFor" 2 the owner is restored instead. True
// when the window stays unmapped.
bool KeptIconicWithOwner(WindowRecord* window) {
    WindowRecord* owner = TransientOwner(window);
    if (!owner || owner == window || owner == xs::CurrentRootWindow) return false;
    const uint32_t id = window->drawable.id, ownerId = owner->drawable.id;
    LinkTransient(ownerId, id);
    if (!(window = XWindowOfId(id)) || !(owner = XWindowOfId(ownerId))) return false;
    bool keep = false;
    if (DisplaySuspended()) keep = InitialWindowState(owner) == 3 && InitialWindowState(window) == 3;
    if (!keep && (owner->nativeFlags & NativeFlag::StateMask) == 3) {
        if (MapTransientFor == 0) {
            keep = true;
        } else if (MapTransientFor == 2 && xs::IsRealized(owner) && owner->hwnd) {
            // As a restore by the user: the window procedure tells the server and the transients.
            const TopLevelHooks h = GetTopLevelHooks();
            if (h.showWindow) h.showWindow(owner->hwnd, Sw::Restore);
        }
    }
    if (!keep) return false;
    window->nativeFlags = (window->nativeFlags & ~NativeFlag::StateMask) | 3;
    xs::DeleteProperty(window, AtomWmState);
    return true;
}

// Native mode, before a top-level's map: its minimised native window is restored; one on another
// virtual desktop is brought to the foreground (through the main window) and over the others.
void BringNativeWindowBack(WindowRecord* window) {
    const TopLevelHooks h = GetTopLevelHooks();
    void* hwnd = window->hwnd;
    if (!hwnd || (h.isWindow && !h.isWindow(hwnd))) return;
    const uint32_t id = window->drawable.id;
    if (h.isIconic && h.isIconic(hwnd)) {
        LayerShowWindow(window, Sw::Restore);
        if (!(window = XWindowOfId(id)) || !(hwnd = window->hwnd)) return;
    }
    if (!h.onCurrentVirtualDesktop || h.onCurrentVirtualDesktop(hwnd)) return;
    if (h.foregroundWindow && h.foregroundWindow() == hwnd) return;
    const bool attached = h.attachForegroundInput && h.attachForegroundInput(true);
    if (h.setForegroundWindow) {
        if (MainWindowState.mainWindow) h.setForegroundWindow(MainWindowState.mainWindow);
        h.setForegroundWindow(hwnd);
    }
    if (attached) h.attachForegroundInput(false);
    if (h.setWindowPos && !(h.exStyle && (h.exStyle(hwnd) & kExStyleTopmost))) {
        h.setWindowPos(hwnd, kHwndTopmost, 0, 0, 0, 0, Swp::NoMove | Swp::NoSize | Swp::NoActivate);
        h.setWindowPos(hwnd, kHwndNoTopmost, 0, 0, 0, 0, Swp::NoMove | Swp::NoSize | Swp::NoActivate);
    }
}

}  // namespace

uint8_t HandleMapWindow(const uint8_t* body, uint32_t length) {
    return WindowMessage(body, length, [](WindowRecord* window) {
        if (!NativeTopLevel(window)) {
            xs::MapWindow(window);
            return;
        }
        const uint32_t id = window->drawable.id;
        if (KeptIconicWithOwner(window) || !(window = XWindowOfId(id))) return;
        if (!DisplaySuspended()) {
            BringNativeWindowBack(window);
            if (!(window = XWindowOfId(id))) return;
        }
        MapNativeTopLevel(window);
    });
}

uint8_t HandleUnmapWindow(const uint8_t* body, uint32_t length) {
    return WindowMessage(body, length, [](WindowRecord* window) {
        if (!NativeTopLevel(window)) {
            xs::UnmapWindow(window, false);
            return;
        }
        const uint32_t id = window->drawable.id;
        const uint32_t owner = FindTransientAncestor(id, 0);
        const bool hadChild = xs::CurrentRootWindow->firstChild != nullptr;
        xs::UnmapWindow(window, false);
        if (!(window = XWindowOfId(id))) return;
        // A transient's native window goes unless it holds native child windows (GL children,
        // the watermark's overlay); its X children share it and go with it.
        const TopLevelHooks h = GetTopLevelHooks();
        if (owner && !(window->hwnd && h.firstChild && h.firstChild(window->hwnd))) {
            window->paintFlags |= PaintFlag::UnmappedOnce;
            DestroyWindowHwnd(window);
        }
        if (hadChild) {
            window->nativeFlags &= ~NativeFlag::StateMask;
            SyncStackingOrder(window->drawable.screen);
        }
    });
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
    RealizeRegisteredWindow(window);
    if (!(window = XWindowOfId(id))) return Success;
    return mask ? uint8_t(FilterWindowAttributes(window, mask, values)) : uint8_t(Success);
}

uint8_t HandleFreeResource(const uint8_t* body, uint32_t length) {
    // The same freeing by id as message 2.
    return HandleFreeDrawable(body, length);
}

uint8_t HandleChangeWindowAttributes(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const xs::ResourceId id = in.u32();
    if (!in.ok()) return BadLength;
    uint32_t values[15];
    const uint32_t mask = in.left() ? UnpackWindowAttributes(in, values) : 0;
    WindowRecord* window = nullptr;
    if (uint8_t e = LookupWindow(id, &window)) return e;
    return uint8_t(FilterWindowAttributes(window, mask, values));
}

namespace {

// ServerConfigureActive and ServerConfigureMask for one ConfigureWindow message; ended at the
// latest when it goes.
class ServerConfiguration {
public:
    explicit ServerConfiguration(uint32_t mask) {
        ServerConfigureActive = true;
        ServerConfigureMask = mask;
    }
    ~ServerConfiguration() { end(); }
    ServerConfiguration(const ServerConfiguration&) = delete;
    ServerConfiguration& operator=(const ServerConfiguration&) = delete;
    void end() {
        ServerConfigureActive = false;
        ServerConfigureMask = 0xFFFFFFFFu;
    }
};

}  // namespace

uint8_t HandleConfigureWindow(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const xs::ResourceId id = in.u32();
    const uint32_t mask = in.u32();
    if (!in.ok()) return BadLength;
    WindowRecord* window = nullptr;
    if (uint8_t e = LookupWindow(id, &window)) return e;
    uint32_t values[7];
    bool ok = true;
    // The root has no shape of its own: a shape announced for it is ignored (the shape procedure
    // recomputes the parent's clips, and the root has no parent).
    const uint32_t shapes = window->parent ? ShapeClip | ShapeBounding | ShapeInput : 0;
    const bool native = NativeTopLevel(window);
    xs::WindowRecord* top = native && (StackUnmapped || xs::IsRealized(window)) ? xs::CurrentRootWindow->firstChild
                                                                                : nullptr;
    const uint32_t topId = top ? top->drawable.id : 0;
    // A minimised native window keeps its place in the stacking.
    const TopLevelHooks hooks = GetTopLevelHooks();
    const bool iconic = native && window->hwnd && hooks.isIconic && hooks.isIconic(window->hwnd);
    const uint32_t parsed = ParseConfigureValues(window, mask & (ConfigValueBits | shapes), in, values, iconic, &ok);
    if (!ok) return BadLength;
    // The screen procedures see a configuration of the server, and its mask, until the native
    // window and the shape have followed it.
    ServerConfiguration fromServer(parsed);
    window->hostFlags = (window->hostFlags & ~(XFlag::StackPending | XFlag::ForcedNotice)) | XFlag::GeometryPending;
    if (mask & 0x40) window->hostFlags |= XFlag::StackPending;
    const int status = xs::ConfigureWindow(window, parsed, values, xs::ServerClient);
    // The native side may have run window procedures: the window is looked up again.
    if (!(window = XWindowOfId(id))) return uint8_t(status);
    if (native && (window->hostFlags & (XFlag::GeometryPending | XFlag::StackPending))) SyncHostGeometry(window);
    if (!(window = XWindowOfId(id))) return uint8_t(status);
    window->hostFlags &= ~(XFlag::GeometryPending | XFlag::StackPending | XFlag::ForcedNotice);
    ServerConfigureMask = 0xFFFFFFFFu;
    if (mask & shapes & (ShapeClip | ShapeBounding)) {
        xs::ScreenRecord* screen = window->drawable.screen;
        if (screen->procs.shapeChanged) screen->procs.shapeChanged(window, 0);
    } else if (parsed & 0xF) {
        xs::UpdateWindowShapeRgn(window);
        if (!(window = XWindowOfId(id))) return uint8_t(status);
    }
    fromServer.end();
    if (topId && topId != id) SyncStackingOrder(window->drawable.screen);
    return uint8_t(status);
}

uint8_t HandleChangeProperty(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const int32_t format = in.u8();
    const xs::ResourceId id = in.u32();
    const int32_t atom = in.i32();
    const uint32_t type = in.u32();
    if (!in.ok()) return BadLength;
    WindowRecord* window = nullptr;
    if (uint8_t e = LookupWindow(id, &window)) return e;
    if (length == 13) {
        xs::DeleteProperty(window, atom);
        ApplyPropertyChange(window, atom);
        return Success;
    }
    if (format != 8 && format != 16 && format != 32) return BadValue;
    const uint32_t count = (length - 13) / uint32_t(format / 8);
    const uint8_t* data = body + 13;
    if (window == xs::CurrentRootWindow && atom == AtomWindowDragging) {
        // Not stored: the pointer code reads it as the window manager's drag flag.
        WindowManagerDragging = length - 13 >= 4 && (data[0] | data[1] | data[2] | data[3]) != 0;
        XDragActive = WindowManagerDragging;
        return Success;
    }
    if (window == xs::CurrentRootWindow && atom == AtomDesktopWindow) NoteDesktopWindowProperty(count, data);
    const uint8_t stored = StoreProperty(window, atom, type, format, count, data);
    if (stored == Success) ApplyPropertyChange(window, atom);
    return stored;
}

uint8_t HandleHideVirtualRoot(const uint8_t*, uint32_t) {
    if (WindowMode.load() != 0) HideVirtualRootWindow();
    VirtualRootShown = false;
    RepaintAllWindows();
    return Success;
}

uint8_t HandleReparentWindow(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const xs::ResourceId id = in.u32(), parentId = in.u32();
    const int x = in.i16(), y = in.i16();
    if (!in.ok()) return BadLength;
    if (!xs::CurrentRootWindow) return BadMatch;
    WindowRecord *window = nullptr, *parent = nullptr;
    if (uint8_t e = LookupWindow(id, &window)) return e;
    if (uint8_t e = LookupWindow(parentId, &parent)) return e;
    if (WindowMode.load() == 1 && !parent->parent) return uint8_t(ReparentIntoNativeRoot(window, parent, x, y));
    return uint8_t(xs::ReparentWindow(window, parent, x, y));
}

uint8_t HandleCreateInputOnlyWindow(const uint8_t* body, uint32_t length) {
    WireReader in(body, length);
    const xs::ResourceId id = in.u32(), parentId = in.u32();
    const int x = in.i16(), y = in.i16(), width = in.u16(), height = in.u16();
    if (!in.ok()) return BadLength;
    uint32_t values[15];
    const uint32_t mask = in.left() ? UnpackWindowAttributes(in, values) : 0;
    if (!xs::CurrentRootWindow) return BadMatch;
    WindowRecord* parent = nullptr;
    if (uint8_t e = LookupWindow(parentId, &parent)) return e;
    uint32_t visual = 0;
    if (const xs::WindowOptionalPart* o = xs::AncestorOptional(parent)) visual = o->visual;
    if (!visual) {
        const xs::ScreenRecord* screen = parent->drawable.screen;
        for (int i = 0; i < screen->depthCount && !visual; ++i)
            if (screen->depths[i].depth == parent->drawable.depth && screen->depths[i].visualCount)
                visual = screen->depths[i].visualIds[0];
    }
    int error = 0;
    WindowRecord* window = xs::CreateXWindow(id, parent, x, y, width, height, 0, 2, visual, &error);
    if (!window) return BadAlloc;
    window->state &= ~(3u << xs::WindowState::BackingStoreShift);
    if (!xs::AddResource(id, xs::ResourceTypeWindow, window)) return BadAlloc;
    RealizeRegisteredWindow(window);
    if (!(window = XWindowOfId(id))) return Success;
    return mask ? uint8_t(FilterWindowAttributes(window, mask, values)) : uint8_t(Success);
}

}  // namespace kvlc::display
