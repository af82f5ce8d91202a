/*
 * Turns colormap messages into server resources, native palettes and repaints. Messages create a
 * colormap, store cells in it or install it; the handlers find it again through the resource table
 * by id. A native palette is built only when something asks for it, and its colours are loaded
 * again when the colormap's reload flag is set. Repaints run separately: scheduling arms one
 * shared timer, and its tick damages the realized indexed windows that use the colormap. The
 * installed and pending records hold ids, not pointers, so a freed colormap is noticed at the next
 * lookup.
 */
#include "display/Colormaps.h"

#include "display/DisplayNative.h"
#include "display/DisplayScreen.h"
#include "foundation/util/Log.h"
#include "foundation/util/WireReader.h"
#include "foundation/util/XErrors.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"

#include <bit>

namespace {

namespace xs = kvlc::xserver;
using kvlc::Success;

constexpr uint32_t TrueColor = 4;

int LookupColormap(uint32_t id, xs::ColormapRecord** out) {
    void* value = nullptr;
    const int e = xs::FindResourceByType(&value, id, xs::ResourceTypeColormap, xs::ServerClient);
    *out = static_cast<xs::ColormapRecord*>(value);
    return e;
}

// Searches the first screen only; null when there is no screen, no visual list or no match.
const xs::Visual* FindVisual(uint32_t id) {
    xs::ScreenRecord* screen = xs::ScreenCount > 0 ? xs::Screens[0] : nullptr;
    if (!screen || !screen->visuals) return nullptr;
    for (int i = 0; i < screen->visualCount; ++i)
        if (screen->visuals[i].id == id) return &screen->visuals[i];
    return nullptr;
}

// Id 0 means no colormap and is answered without a lookup.
xs::ColormapRecord* ColormapOrNull(uint32_t id) {
    xs::ColormapRecord* colormap = nullptr;
    return id && LookupColormap(id, &colormap) == Success ? colormap : nullptr;
}

}  // namespace

namespace kvlc::display {

ColormapRepaintRecord PendingColormapRepaint;

namespace {

// The colormap installed last and its server generation (a reset frees every colormap).
struct InstalledColormapRecord {
    uint32_t id = 0;
    int32_t generation = 0;
} Installed;

}  // namespace

uint8_t HandleCreateColormap(const uint8_t* body, uint32_t length) {
    if (length < 8) return BadLength;
    WireReader in(body, length);
    const uint32_t id = in.u32(), visualId = in.u32();
    const xs::Visual* visual = FindVisual(visualId);
    if (!visual) return BadMatch;
    // A visual of 8 bits a channel needs no colour table.
    if (visual->klass == TrueColor && std::popcount(visual->redMask) == 8) return Success;
    void* existing = nullptr;
    // The all-ones class mask matches a resource of any type, so BadValue here means the id is
    // free.
    if (xs::FindResourceByClass(&existing, id, 0xFFFFFFFFu, xs::ServerClient) != BadValue) return BadIDChoice;
    xs::ColormapRecord* colormap = xs::AllocColormap(id);
    if (!colormap) return BadAlloc;
    if (visual->klass == TrueColor) xs::FillTrueColorColormap(colormap, *visual);
    // A failed entry has already been released by the core.
    return xs::AddResource(id, xs::ResourceTypeColormap, colormap) ? uint8_t(Success) : uint8_t(BadAlloc);
}

uint8_t HandleStoreColors(const uint8_t* body, uint32_t length) {
    if (length < 5) return BadLength;
    WireReader in(body, length);
    xs::ColormapRecord* colormap = nullptr;
    if (int e = LookupColormap(in.u32(), &colormap)) return uint8_t(e);
    const int first = in.u8();
    // The id takes 4 bytes and the first cell 1; the rest is 3 bytes a cell, and a partial cell is
    // ignored. With length 35 and first 250, count is 10 and last is 259, so cells 250 to 255 are
    // stored and 256 to 259 are logged.
    const int count = int((length - 5) / 3);
    int last = first + count - 1;
    if (last > 255) {
        LogPrint(1, "StoreColors: cells %d to %d of colormap 0x%x are past 255 and dropped\n", 256, last, colormap->id);
        last = 255;
    }
    // With no complete cell, last is first - 1, which is not a usable range.
    if (count > 0) xs::StoreColormapEntries(colormap, first, last, body + 5);
    // A GL context drawing into a window of this palette sees the new colours at once.
    NativeSelectCurrentGlPalette();
    return Success;
}

uint8_t HandleInstallColormap(const uint8_t* body, uint32_t length) {
    if (length < 4) return BadLength;
    WireReader in(body, length);
    xs::ColormapRecord* colormap = nullptr;
    if (int e = LookupColormap(in.u32(), &colormap)) return uint8_t(e);
    // Recorded before the palette is requested, so a failed creation still leaves this colormap
    // installed and a later query tries again.
    Installed = InstalledColormapRecord{colormap->id, xs::ServerGeneration};
    if (void* palette = GetColormapPalette(colormap)) NativeInstallPalette(palette);
    return Success;
}

void* InstalledColormapPalette() {
    // After a reset the same id could name a new colormap, so a record from another generation
    // counts as none.
    return Installed.generation == xs::ServerGeneration ? GetColormapPalette(ColormapOrNull(Installed.id)) : nullptr;
}

void* GetColormapPalette(xs::ColormapRecord* colormap) {
    if (!colormap) return nullptr;
    // A failed creation leaves the field null, so the next call tries again.
    if (!colormap->palette && !(colormap->palette = NativeCreatePalette())) return nullptr;
    // Changed entries reach the native palette only here, when it is next requested.
    if (colormap->flags & xs::ColormapReload) {
        NativeLoadPalette(colormap->palette, reinterpret_cast<const uint32_t*>(colormap->entries));
        colormap->flags &= ~xs::ColormapReload;
    }
    return colormap->palette;
}

xs::ColormapRecord* WindowColormap(xs::WindowRecord* window) {
    if (!window || window->drawable.klass != 1) return nullptr;
    const xs::WindowOptionalPart* o = xs::AncestorOptional(window);
    xs::ColormapRecord* colormap = nullptr;
    if (!o || !o->colormap || LookupColormap(o->colormap, &colormap) != Success) return nullptr;
    return colormap;
}

void* GetWindowPalette(xs::WindowRecord* window) { return GetColormapPalette(WindowColormap(window)); }

void ColormapRepaintTimer(uint32_t id) {
    NativeKillRepaintTimer(id);
    // A tick from a timer that has since been replaced must not consume the newer pending repaint.
    if (id != PendingColormapRepaint.timer) return;
    const uint32_t colormap = PendingColormapRepaint.colormap;
    // Cleared before repainting, so a request made during the repaint arms a new timer.
    PendingColormapRepaint = {};
    if (ColormapOrNull(colormap)) xs::RepaintColormapWindows(colormap);
}

}  // namespace kvlc::display

namespace kvlc::xserver {

void ScheduleColormapRepaint(uint32_t colormap) {
    using display::PendingColormapRepaint;
    // The running timer is not restarted: changes at 0, 10 and 20 ms share one repaint about 25 ms
    // after the first.
    if (PendingColormapRepaint.colormap == colormap && PendingColormapRepaint.timer) return;
    // Another colormap's burst ends here: its windows are repainted at once.
    if (PendingColormapRepaint.timer) {
        display::NativeKillRepaintTimer(PendingColormapRepaint.timer);
        const uint32_t other = PendingColormapRepaint.colormap;
        PendingColormapRepaint = {};
        if (ColormapOrNull(other)) RepaintColormapWindows(other);
    }
    PendingColormapRepaint.colormap = colormap;
    PendingColormapRepaint.timer = display::NativeSetRepaintTimer(display::ColormapRepaintDelay);
    // Without a timer the windows are repainted now.
    if (!PendingColormapRepaint.timer) {
        PendingColormapRepaint = {};
        RepaintColormapWindows(colormap);
    }
}

void ReleaseColormapPalette(void* palette) { display::NativeDeletePalette(palette); }

void RepaintColormapWindows(uint32_t id) {
    ColormapRecord* colormap = ColormapOrNull(id);
    if (!colormap) return;
    for (int i = 0; i < ScreenCount; ++i) {
        WindowRecord* root = Screens[i] ? Screens[i]->root : nullptr;
        if (!root) continue;
        // The indexed windows of the colormap (their own or inherited) are damaged over what
        // they show.
        WalkWindowTree(
            root,
            [](WindowRecord* w, void* data) {
                if (!IsRealized(w)) return 2;
                const uint8_t depth = w->drawable.depth;
                const bool indexed = depth == 2 || depth == 4 || depth == 8 || depth == 12;
                if (indexed && display::WindowColormap(w) == data && RegionNotEmpty(&w->clipList)) {
                    Region region;
                    RegionInitEmpty(&region);
                    // The damage call gets a copy, which keeps the window's own clip list out of
                    // its reach.
                    if (RegionCopy(&region, &w->clipList)) {
                        AddDrawableDamage(&w->drawable, &region, false, -1);
                        FlushPendingDamage(&w->drawable);
                    }
                    RegionUninit(&region);
                    display::ScheduleRefresh();
                }
                return 1;
            },
            colormap);
    }
    // The change marks are cleared once, after the windows of every screen have been visited.
    for (uint32_t& word : colormap->changed) word = 0;
}

}  // namespace kvlc::xserver
