// Top-level properties as native attributes: titles, icons, states, attention and shapes.
#include "display/TopLevelProperties.h"

#include "display/Colormaps.h"
#include "display/DisplayHandlers.h"
#include "display/NativeRecreation.h"
#include "display/WindowHints.h"
#include "display/XWindows.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/XErrors.h"
#include "xserver/GC.h"
#include "xserver/Pixmap.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace kvlc::display {

namespace {

// Saved placements by window id.
std::map<uint32_t, SavedPlacementRecord> SavedPlacements;

// The state bits of nativeFlags, directly comparable with WM_STATE values: ApplyWindowState
// matches them against the property, and UpdateWindowTitle tests for 3, iconic.
uint32_t NativeState(const xs::WindowRecord* w) { return w->nativeFlags & NativeFlag::StateMask; }

bool ListHolds(const xs::WindowRecord* w, uint32_t value) { return HasNetWmState(w, value); }

bool ClassBeginsWith(const xs::WindowRecord* w, const char* prefix, uint32_t bytes) {
    const xs::PropertyNode* p = FindWindowProperty(w, AtomWmClass);
    // Length counts elements, so it's turned into bytes before comparing; a shorter property can't
    // match and isn't read past its end. The comparison is case-sensitive and looks at the start
    // of the data, where WM_CLASS holds the instance name.
    return p && p->data && uint64_t(p->length) * uint32_t(p->format / 8) >= bytes &&
           std::memcmp(p->data, prefix, bytes) == 0;
}

// Tells whether a property starts with a terminator, meaning an empty text. An unknown format
// counts as zero too, so UpdateWindowTitle skips it. The caller must have checked that there is
// data and at least one element.
bool FirstElementZero(const xs::PropertyNode* p) {
    switch (p->format) {
        case 8: return static_cast<const uint8_t*>(p->data)[0] == 0;
        case 16: return static_cast<const uint16_t*>(p->data)[0] == 0;
        case 32: return static_cast<const uint32_t*>(p->data)[0] == 0;
        default: return true;
    }
}

std::u16string TitleOf(const xs::PropertyNode* p, const TopLevelHooks& h) {
    // 16-bit elements are taken as UTF-16 units without conversion.
    if (p->format == 16) return std::u16string(static_cast<const char16_t*>(p->data), p->length);
    if (p->format == 8 && (p->type == AtomString || p->type == AtomUtf8String)) {
        // STRING text uses the configured code page, 28591 (ISO 8859-1) by default, while
        // UTF8_STRING is always decoded as 65001, UTF-8. Other types and formats end in the fixed
        // title below.
        const uint32_t codePage = p->type == AtomString ? uint32_t(SettingsGetInt("CodePageForWindowTitle", 28591))
                                                        : 65001u;
        if (h.decodeCodePage) return h.decodeCodePage(codePage, static_cast<const char*>(p->data), p->length);
        return {};
    }
    return u"X Window";
}

// Full screen, maximised or neither from the state list; paintFlags bits 7 and 8 follow. True
// when the native window was moved, sized, maximised or restored.
bool ApplyFullScreenAndMaximise(xs::WindowRecord* w, const TopLevelHooks& h) {
    void* hwnd = w->hwnd;
    const uint32_t id = w->drawable.id;
    // Full screen is tested first, so it wins over a maximised state in the same list. Rail
    // windows and those of the excluded class fall through to the maximise and restore steps.
    const bool fullScreen = ListHolds(w, StateFullScreen) && !ClassBeginsWith(w, "kvlrdp", 6) && !IsRailWindow(w);
    if (fullScreen) {
        w->paintFlags = (w->paintFlags | PaintFlag::FullScreen) & ~PaintFlag::Maximised;
        // The style to come back to: a framed window's frame (without its maximised or minimised
        // state); none for a plain popup.
        const uint32_t current = (h.style ? h.style(hwnd) : 0) & ~(kStyleMaximize | kStyleMinimize);
        // Zero in a record's style means "placement only", so a bare popup stores 0 and the
        // restore step then leaves the style alone.
        const uint32_t style = current == kStylePopup ? 0 : current;
        const auto saved = SavedPlacements.find(id);
        // An existing record is kept. The list can be applied again while the window already fills
        // the monitor, and saving then would replace the placement to return to with the
        // full-screen one.
        if (saved == SavedPlacements.end()) {
            SavedPlacementRecord record;
            record.style = style;
            if (!h.getPlacement || !h.getPlacement(hwnd, &record.placement)) return false;
            SavedPlacements[id] = record;
        } else if (saved->second.style == 0) {
            // A maximise saved the placement alone: the frame comes back with it too.
            saved->second.style = style;
        }
        if (h.setStyle) h.setStyle(hwnd, kStylePopup);
        int32_t r[4];
        if (!h.monitorRect || !h.monitorRect(hwnd, r)) return false;
        // The hook returns edges, so the size is their difference: a second monitor at 1920, 0,
        // 3840, 1080 gives position 1920, 0 and size 1920 by 1080. NoZOrder keeps the stacking, so
        // kHwndTop has no effect.
        LayerSetWindowPos(w, kHwndTop, r[0], r[1], r[2] - r[0], r[3] - r[1], Swp::ShowWindow | Swp::NoZOrder);
        return true;
    }
    const bool zoomed = h.isZoomed && h.isZoomed(hwnd);
    // Both directions are required. A window maximised in just one of them is handled as a normal
    // window.
    if (ListHolds(w, StateMaximisedVert) && ListHolds(w, StateMaximisedHorz)) {
        if (!(w->paintFlags & PaintFlag::Maximised) && !zoomed) {
            // The placement has to be saved before the window is maximised. Its style stays 0,
            // which the full-screen branch above fills in if that state follows.
            if (!SavedPlacements.count(id)) {
                SavedPlacementRecord saved;
                if (h.getPlacement && h.getPlacement(hwnd, &saved.placement)) SavedPlacements[id] = saved;
            }
            LayerShowWindow(w, Sw::ShowMaximized);
            // Showing a window runs its procedure before returning, and the record could be gone
            // by then. It's looked up again by id, and the old pointer isn't used if that fails.
            if (!(w = LookupWindowId(id))) return false;
            w->paintFlags = (w->paintFlags | PaintFlag::Maximised) & ~PaintFlag::FullScreen;
            return true;
        }
        w->paintFlags = (w->paintFlags | PaintFlag::Maximised) & ~PaintFlag::FullScreen;
        return false;
    }
    const auto saved = SavedPlacements.find(id);
    bool changed = false;
    // Leaving either state restores from the record. The flags show that the window was put in
    // that state here, and the record is used once, then erased.
    if ((w->paintFlags & (PaintFlag::FullScreen | PaintFlag::Maximised)) && saved != SavedPlacements.end()) {
        const SavedPlacementRecord record = saved->second;
        SavedPlacements.erase(saved);
        // The frame style goes back before the placement, so the saved rectangle is applied to a
        // window that has its frame again.
        if (record.style && h.setStyle) h.setStyle(hwnd, record.style);
        if (h.setPlacement) {
            const uint32_t before = w->hostFlags & HostFlag::LayerChange;
            // LayerChange marks the move as the layer's own while setPlacement runs. Afterwards
            // only that bit returns to its earlier value, so an outer caller's mark survives and
            // other flags changed meanwhile are kept.
            w->hostFlags |= HostFlag::LayerChange;
            h.setPlacement(hwnd, record.placement);
            if (!(w = LookupWindowId(id))) return false;
            w->hostFlags = (w->hostFlags & ~HostFlag::LayerChange) | before;
        }
        changed = true;
    } else if (zoomed) {
        // Maximised natively but without a usable record, so a plain restore is the way back.
        LayerShowWindow(w, Sw::ShowNormal);
        if (!(w = LookupWindowId(id))) return false;
        changed = true;
    }
    w->paintFlags &= ~(PaintFlag::FullScreen | PaintFlag::Maximised);
    return changed;
}

}  // namespace

void ApplyAttentionState(xs::WindowRecord* w) {
    const auto flash = GetTopLevelHooks().flashWindow;
    if (ListHolds(w, StateDemandsAttention)) {
        // The Flashing bit remembers that the request was already acted on. Applying the same
        // state list again doesn't restart the three flashes, and the stop call is made just once.
        if (!(w->paintFlags & PaintFlag::Flashing)) {
            w->paintFlags |= PaintFlag::Flashing;
            if (flash) flash(w->hwnd, Flash::All, 3);
        }
    } else if (w->paintFlags & PaintFlag::Flashing) {
        w->paintFlags &= ~PaintFlag::Flashing;
        if (flash) flash(w->hwnd, Flash::Stop, 0);
    }
}

namespace {

void ApplyStateList(xs::WindowRecord* w) {
    if (WindowMode.load() < 1 || !OwnsHwnd(w)) return;
    const TopLevelHooks h = GetTopLevelHooks();
    const uint32_t id = w->drawable.id;
    // Runs before the mapped check, so an unmapped window loses its keep-on-top state even while
    // its list still holds the above state.
    SetKeepOnTop(w, ListHolds(w, StateAbove) && xs::IsMapped(w) && !IsRailWindow(w));
    if (!(w = LookupWindowId(id)) || !xs::IsMapped(w) || !w->hwnd) return;
    // The layer's own change is not reported by the window procedure: the X window takes the new
    // native rectangle here and the server is told.
    if (ApplyFullScreenAndMaximise(w, h) && (w = LookupWindowId(id)) && w->hwnd) SyncHostGeometry(w);
    // Geometry changes may have run other handlers, so the window is looked up once more before
    // the attention state touches it.
    if (!(w = LookupWindowId(id)) || !w->hwnd) return;
    ApplyAttentionState(w);
}

void ApplyWindowState(xs::WindowRecord* w) {
    uint32_t value;
    // Acts only in mode 1 on a mapped window whose property differs from the native state. The
    // equality test keeps a state that already matches from being applied again.
    if (WindowMode.load() != 1 || !xs::IsMapped(w) || !w->hwnd ||
        !PropertyElement32(FindWindowProperty(w, AtomWmState), 0, &value) || value == NativeState(w))
        return;
    // 0, 1 and 3 are the ICCCM withdrawn, normal and iconic states; other values do nothing.
    // Normal is shown without activation, so a property change doesn't take the focus.
    if (value == 0) LayerShowWindow(w, Sw::Hide);
    if (value == 1) LayerShowWindow(w, Sw::ShowNoActivate);
    if (value == 3) LayerShowWindow(w, Sw::Minimize);
}

// Fills boxes (window coordinates) of the window's pixmap with a scratch GC: GXcopy, foreground 1
// when the GC's plane mask covers the depth, solid.
void FillWindowPixmapBoxes(xs::WindowRecord* window, const xs::Box* boxes, int count) {
    xs::ScreenRecord* screen = window->drawable.screen;
    xs::PixmapRecord* pixmap = screen && screen->procs.windowPixmap ? screen->procs.windowPixmap(window) : nullptr;
    if (!pixmap || count <= 0) return;
    xs::GCRecord* gc = xs::BorrowScratchGC(pixmap->drawable.depth, screen);
    if (!gc) return;
    // Depth 32 is handled apart because shifting a 32-bit 1 by 32 is undefined. Depth 24 gives
    // 0xFFFFFF.
    const uint32_t depthMask = pixmap->drawable.depth >= 32 ? 0xFFFFFFFFu : (1u << pixmap->drawable.depth) - 1;
    // Values must follow the ascending order of the mask bits: 3 is GXcopy for the function, then
    // the foreground, then 0 for a solid fill.
    const xs::GCValue values[3] = {{3}, {(gc->planeMask & depthMask) == depthMask ? 1u : 0u}, {0}};
    xs::ChangeGCValues(gc, 0x1 | 0x4 | 0x100, values);  // function, foreground, fill style
    // Validation comes after the change and before drawing, so that the GC's operations match its
    // new values and this pixmap.
    xs::ValidateGCForDrawable(&pixmap->drawable, gc);
    std::vector<xs::XRectangle> rects;
    for (int i = 0; i < count; ++i)
        rects.push_back(xs::XRectangle{boxes[i].x1, boxes[i].y1, uint16_t(boxes[i].x2 - boxes[i].x1),
                                       uint16_t(boxes[i].y2 - boxes[i].y1)});
    gc->ops->polyFillRectangle(&pixmap->drawable, gc, int(rects.size()), rects.data());
    // A GC marked as in use belongs to the scratch pool and is given back by clearing the mark.
    // One without the mark was made for this call and is deleted.
    if (gc->style & xs::GCStyle::ScratchInUse)
        gc->style &= ~xs::GCStyle::ScratchInUse;
    else
        xs::DeleteGC(gc, 0);
}

// Null for id 0 and for an id that isn't a pixmap, so stale ids in WM_HINTS are simply ignored.
xs::PixmapRecord* LookupPixmap(uint32_t id) {
    void* value = nullptr;
    if (!id || xs::FindResourceByType(&value, id, xs::ResourceTypePixmap, nullptr) != Success) return nullptr;
    return static_cast<xs::PixmapRecord*>(value);
}

bool PixmapBit(const xs::PixmapRecord* p, int x, int y) {
    const auto* row = static_cast<const uint8_t*>(p->pixels) + ptrdiff_t(y) * p->stride;
    // The lowest bit is the leftmost pixel: x = 10 reads bit 2 of byte 1. SetMaskedIcon packs its
    // native mask the other way round, highest bit first.
    return (row[x >> 3] >> (x & 7)) & 1;
}

// A channel of `bits` bits widened to 8 by repeating its top bits.
uint32_t Widen(uint32_t v, int bits) { return (v << (8 - bits)) | (v >> (2 * bits - 8)); }

// A pixel of a pixmap deeper than 1 as 0x00RRGGBB: 24 and 32 bits per pixel as they are, 16 as
// 5-5-5 (depth 15) or 5-6-5, 8 through the colormap's entries (red levels without one).
uint32_t PixelColour(const xs::PixmapRecord* p, int x, int y, const uint32_t* colormap) {
    const auto* row = static_cast<const uint8_t*>(p->pixels) + ptrdiff_t(y) * p->stride;
    switch (p->drawable.bitsPerPixel) {
        case 32: {
            uint32_t v;
            std::memcpy(&v, row + size_t(x) * 4, 4);
            return v & 0xFFFFFFu;
        }
        // Bytes are stored blue, green, red, so the first one goes in the low byte.
        case 24: return uint32_t(row[x * 3]) | uint32_t(row[x * 3 + 1]) << 8 | uint32_t(row[x * 3 + 2]) << 16;
        case 16: {
            uint16_t v;
            std::memcpy(&v, row + size_t(x) * 2, 2);
            if (p->drawable.depth == 15)
                return Widen((v >> 10) & 31, 5) << 16 | Widen((v >> 5) & 31, 5) << 8 | Widen(v & 31, 5);
            // Widening makes full intensity reach 255: a 5-bit 31 becomes 248 | 7 = 255 and 16
            // becomes 128 | 4 = 132. So 0xF800 comes out as 0xFF0000.
            return Widen(v >> 11, 5) << 16 | Widen((v >> 5) & 63, 6) << 8 | Widen(v & 31, 5);
        }
        default: return colormap ? colormap[row[x]] & 0xFFFFFFu : uint32_t(row[x]) << 16;
    }
}

// The WM_HINTS icon pixmap (and mask) as the native icons: a depth-1 icon black on 0x0073AE
// (RGB), a deeper one copied (below depth 16 through the window's colormap); the mask's 0 bits
// are transparent.
void UpdateWindowIconFromHints(xs::WindowRecord* window) {
    const xs::PropertyNode* hints = FindWindowProperty(window, AtomWmHints);
    uint32_t flags, iconId, maskId = 0;
    // Bit 4 of the WM_HINTS flags says that element 3 holds an icon pixmap, and bit 0x20 below
    // does the same for the mask in element 7. A property too short for the element stops here.
    if (!PropertyElement32(hints, 0, &flags) || !(flags & 4) || !PropertyElement32(hints, 3, &iconId)) return;
    xs::PixmapRecord* icon = LookupPixmap(iconId);
    if (!icon || !icon->pixels) return;
    xs::PixmapRecord* mask = nullptr;
    if ((flags & 0x20) && PropertyElement32(hints, 7, &maskId)) mask = LookupPixmap(maskId);
    // PixmapBit reads one bit per pixel, so a mask of another depth is treated as absent.
    if (mask && (mask->drawable.depth != 1 || !mask->pixels)) mask = nullptr;
    const int w = icon->drawable.width, h = icon->drawable.height;
    const bool mono = icon->drawable.depth == 1;
    const int bpp = icon->drawable.bitsPerPixel;
    if (!mono && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return;
    const uint32_t* colormap = nullptr;
    if (!mono && icon->drawable.depth < 16)
        if (const xs::ColormapRecord* c = WindowColormap(window))
            colormap = reinterpret_cast<const uint32_t*>(c->entries);
    std::vector<uint32_t> colour(size_t(w) * size_t(h));
    std::vector<uint8_t> transparent(colour.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            colour[i] = mono ? (PixmapBit(icon, x, y) ? 0x000073AEu : 0) : PixelColour(icon, x, y, colormap);
            // Without a mask, a depth-1 icon is its own mask: clear bits become transparent and
            // set bits show in the fixed colour. A deeper icon without a mask is fully opaque.
            const xs::PixmapRecord* m = mask ? mask : mono ? icon : nullptr;
            // The mask may be smaller than the icon. Pixels beyond its edge are transparent, and
            // the bounds test comes before the read.
            const bool opaque = !m || (x < m->drawable.width && y < m->drawable.height && PixmapBit(m, x, y));
            transparent[i] = m && !opaque;
            if (transparent[i] && mask) colour[i] = 0;  // the mask's drawing combined with SRCAND
        }
    const TopLevelHooks hooks = GetTopLevelHooks();
    if (hooks.setMaskedIcon) hooks.setMaskedIcon(window->hwnd, w, h, colour.data(), transparent.data());
}

}  // namespace

bool OwnsHwnd(const xs::WindowRecord* window) {
    // A child that draws in its parent's native window carries the same handle. Comparing the two
    // keeps child properties from changing the top-level window's title, icon or style.
    return window && window->hwnd && (!window->parent || window->parent->hwnd != window->hwnd);
}

// Routes a changed property to the native attribute that depends on it. Atoms without a case are
// ignored, and the handlers read the property again themselves, so a deleted one takes the same
// path.
void ApplyPropertyChange(xs::WindowRecord* window, int32_t atom) {
    if (!window) return;
    switch (atom) {
        case AtomWmHints:
            if (WindowMode.load() == 1) UpdateWindowIcon(window);
            break;
        case AtomWmIconName:
        case AtomWmName: UpdateWindowTitle(window, atom); break;
        case AtomWmTransientFor: TransientForChanged(window); break;
        case AtomMotifHints:
            if (OwnsHwnd(window) && !xs::OverrideRedirectOf(window)) UpdateNativeFrameStyle(window);
            break;
        case AtomWmState: ApplyWindowState(window); break;
        case AtomIconList:
            if ((AppliedSettings.directAppMode || SettingsGetInt("ForceDirectAppMode", 0)) && OwnsHwnd(window) &&
                !xs::OverrideRedirectOf(window))
                UpdateWindowIcon(window);
            break;
        case AtomWindowStateList: ApplyStateList(window); break;
        default: break;
    }
}

void UpdateWindowTitle(xs::WindowRecord* window, int32_t atom) {
    if (!window || !window->parent || !OwnsHwnd(window)) return;
    // The icon name serves as title only while the window is iconic (state 3). In other states a
    // change to it is ignored and WM_NAME stays in effect.
    if (atom == AtomWmIconName && NativeState(window) != 3) return;
    const xs::PropertyNode* p = FindWindowProperty(window, atom);
    // Each name falls back to the other, so a client that sets just one still gets a title. If
    // neither gives usable text, the current native title stays.
    if (!p) p = FindWindowProperty(window, atom == AtomWmName ? AtomWmIconName : AtomWmName);
    if (!p || !p->data || p->length == 0 || FirstElementZero(p)) return;
    const TopLevelHooks h = GetTopLevelHooks();
    const std::u16string title = TitleOf(p, h);
    if (h.setTitle) h.setTitle(window->hwnd, title.c_str());
}

// Splits the property into images, each stored as width, height and then width * height pixels. An
// image's offset is the index of its first pixel: a 2 by 2 image at 0 has offset 2 and the next
// one starts at 6.
std::vector<IconListImage> IconListImages(const xs::PropertyNode* p) {
    std::vector<IconListImage> images;
    if (!p || p->format != 32 || !p->data || p->length <= 2) return images;
    const auto* v = static_cast<const uint32_t*>(p->data);
    const uint64_t count = p->length;
    for (uint64_t i = 0; i + 2 <= count;) {
        const int16_t w = int16_t(v[i] & 0xFFFF), ht = int16_t(v[i + 1] & 0xFFFF);
        if (w < 0 || ht < 0) break;
        const uint64_t pixels = uint64_t(w) * uint64_t(ht);
        // Since i + 2 <= count, the subtraction can't wrap. An image claiming more pixels than
        // remain ends the scan, and those found before it are kept. A zero-sized one still
        // advances i by 2, so the loop ends.
        if (pixels > count - i - 2) break;
        images.push_back(IconListImage{uint32_t(w), uint32_t(ht), i + 2});
        i += 2 + pixels;
    }
    return images;
}

bool SetIconsFromIconList(void* hwnd, const xs::PropertyNode* property) {
    const std::vector<IconListImage> images = IconListImages(property);
    if (images.empty()) return false;
    size_t largest = 0, nearest = 0;
    for (size_t i = 1; i < images.size(); ++i) {
        // The big icon is the image with the most pixels, the small one that whose height is
        // closest to 16. Heights of 16, 32 and 48 give 48 and 16. On a tie the earlier image wins.
        if (uint64_t(images[i].width) * images[i].height > uint64_t(images[largest].width) * images[largest].height)
            largest = i;
        // Heights are unsigned, so the larger is put first to avoid wrapping: 24 and 8 are both 8
        // away.
        const auto distance = [](const IconListImage& m) { return m.height > 16 ? m.height - 16 : 16 - m.height; };
        if (distance(images[i]) < distance(images[nearest])) nearest = i;
    }
    const auto* v = static_cast<const uint32_t*>(property->data);
    const auto image = [v](const IconListImage& m) {
        // The image points into the property's own data without copying, so the property must stay
        // unchanged until setIcons returns.
        return ArgbImage{int32_t(m.width), int32_t(m.height), v + m.offset};
    };
    const TopLevelHooks h = GetTopLevelHooks();
    return h.setIcons && h.setIcons(hwnd, image(images[largest]), image(images[nearest]));
}

void UpdateWindowIcon(xs::WindowRecord* window) {
    if (!OwnsHwnd(window)) return;
    // The icon list is preferred. Hints are the fallback when it's missing, holds no complete
    // image or the native icons couldn't be made.
    if (SetIconsFromIconList(window->hwnd, FindWindowProperty(window, AtomIconList))) return;
    UpdateWindowIconFromHints(window);
}

int RegionToRects(const xs::Region* region, std::vector<xs::XRectangle>* out) {
    out->clear();
    if (!region || !xs::RegionNotEmpty(region)) return 0;
    const auto rect = [](const xs::Box& b) {
        return xs::XRectangle{b.x1, b.y1, uint16_t(b.x2 - b.x1), uint16_t(b.y2 - b.y1)};
    };
    const long n = xs::RegionBoxCount(region);
    // One box is its own extents. More than 25 are replaced by the bounding rectangle, which may
    // cover area outside the region, so callers get 0, 1 or 2 to 25 rectangles.
    if (n < 2 || n > 25) {
        out->push_back(rect(region->extents));
        return 1;
    }
    const xs::Box* boxes = xs::RegionBoxesOrExtents(region);
    for (long i = 0; i < n; ++i) out->push_back(rect(boxes[i]));
    return int(n);
}

// The pointer refers into the map and is valid until the record is erased, by a restore,
// ForgetSavedPlacement or the test reset.
const SavedPlacementRecord* SavedPlacementOf(const xs::WindowRecord* window) {
    const auto it = window ? SavedPlacements.find(window->drawable.id) : SavedPlacements.end();
    return it == SavedPlacements.end() ? nullptr : &it->second;
}

void ForgetSavedPlacement(const xs::WindowRecord* window) {
    // Records are keyed by id, so one left behind would be found by a later window given the same
    // id.
    if (window) SavedPlacements.erase(window->drawable.id);
}

void TopLevelPropertiesResetForTest() { SavedPlacements.clear(); }

void InvalidateShapeExposure(xs::WindowRecord* window, const xs::Region* newShape, const xs::Region* oldShape) {
    // Without an old shape the window was fully visible, so nothing can be uncovered. The
    // WindowRegion flag tested here is set by UpdateWindowShapeRgn.
    if (WindowMode.load() != 1 || !window || xs::OverrideRedirectOf(window) || !xs::IsRealized(window) ||
        !window->hwnd || !(window->nativeFlags & NativeFlag::WindowRegion) || !oldShape)
        return;
    xs::Region uncovered;
    xs::RegionInitEmpty(&uncovered);
    if (newShape) {
        xs::RegionSubtract(&uncovered, newShape, oldShape);
    } else {
        xs::Region whole;
        // No new shape means the full window is visible. With a 100 by 50 window whose old shape
        // was its left half, the uncovered part is x from 50 to 100.
        pixman_region_init_rect(&whole, 0, 0, window->drawable.width, window->drawable.height);
        xs::RegionSubtract(&uncovered, &whole, oldShape);
        xs::RegionUninit(&whole);
    }
    // A region operation that ran out of memory leaves a broken region, whose boxes mustn't be
    // used.
    if (xs::RegionNotEmpty(&uncovered) && !xs::RegionIsBroken(&uncovered)) {
        const TopLevelHooks h = GetTopLevelHooks();
        if (h.invalidate)
            h.invalidate(window->hwnd, xs::RegionBoxesOrExtents(&uncovered), int(xs::RegionBoxCount(&uncovered)),
                         false);
        // The newly visible pixels are also filled in the window's pixmap, so the repaint just
        // requested doesn't bring up old contents.
        FillWindowPixmapBoxes(window, xs::RegionBoxesOrExtents(&uncovered), int(xs::RegionBoxCount(&uncovered)));
    }
    xs::RegionUninit(&uncovered);
}

}  // namespace kvlc::display

namespace kvlc::xserver {

void UpdateWindowShapeRgn(WindowRecord* window) {
    using namespace kvlc::display;
    if (!window || !IsMapped(window) || !OwnsHwnd(window)) return;
    // Sizes are worked out in 64 bits and then clamped to the 16-bit box range, so a large window
    // with a border is cut off and doesn't wrap to a negative edge.
    const int64_t bw = window->borderWidth;
    const auto limit = [](int64_t v) { return int16_t(std::clamp<int64_t>(v, -32768, 32767)); };
    const int64_t outerW = int64_t(window->drawable.width) + 2 * bw, outerH = int64_t(window->drawable.height) + 2 * bw;
    const Box outer{limit(window->drawable.x - bw), limit(window->drawable.y - bw),
                    limit(window->drawable.x - bw + outerW), limit(window->drawable.y - bw + outerH)};
    Region r;
    pixman_region_init_rect(&r, outer.x1, outer.y1, uint32_t(outer.x2 - outer.x1), uint32_t(outer.y2 - outer.y1));
    WindowRecord* root = window;
    while (root->parent) root = root->parent;
    // Clips to the root's area. A window partly off the root therefore fails the cover test below
    // and is treated like a shaped one.
    if (root != window) RegionIntersect(&r, &r, &root->winSize);
    const Region* shape = window->optional ? window->optional->boundingShape : nullptr;
    if (AppliedSettings.respectShape && shape) {
        // The bounding shape is relative to the inner origin, so the region moves there for the
        // intersection and then by the border width. With x = 100 and a border of 2, the outer
        // edge 98 becomes -2 and then 0, the native window's corner.
        RegionTranslate(&r, -window->drawable.x, -window->drawable.y);
        RegionIntersect(&r, &r, shape);
        RegionTranslate(&r, int(bw), int(bw));
    } else {
        RegionTranslate(&r, int(bw - window->drawable.x), int(bw - window->drawable.y));
    }
    const Box whole{0, 0, limit(outerW), limit(outerH)};
    const bool covers = RegionContainsRect(&r, whole) == PIXMAN_REGION_IN;
    const TopLevelHooks h = GetTopLevelHooks();
    // A native region is set for override-redirect windows and in mode 2. Others just get the flag
    // and a repaint, and InvalidateShapeExposure relies on that flag in mode 1.
    const bool regionMode = OverrideRedirectOf(window) || WindowMode.load() == 2;
    if (!covers) {
        // An empty region passes a count of 0 explicitly, which hides the window entirely. A
        // negative count would do the opposite and remove the region.
        if (regionMode && h.setWindowRegion)
            h.setWindowRegion(window->hwnd, RegionBoxesOrExtents(&r), RegionNotEmpty(&r) ? int(RegionBoxCount(&r)) : 0);
        window->nativeFlags |= NativeFlag::WindowRegion;
        if (h.invalidate) h.invalidate(window->hwnd, nullptr, 0, true);
    } else if (window->nativeFlags & NativeFlag::WindowRegion) {
        if (regionMode && h.setWindowRegion) {
            h.setWindowRegion(window->hwnd, &whole, 1);
            h.setWindowRegion(window->hwnd, nullptr, -1);
        }
        window->nativeFlags &= ~NativeFlag::WindowRegion;
    }
    RegionUninit(&r);
}

}  // namespace kvlc::xserver
