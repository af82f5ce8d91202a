/*
 * Works out which depths and visuals the screen offers, and supplies the procedures that describe
 * pixmaps and hold the screen pixmap. AddDepthVisualTypes queues registrations;
 * BuildVisualsAndDepths consumes the queue, or defaults made from Output when it is empty, and
 * hands the caller arrays it then owns. Later FinishScreenSetup turns the screen's
 * ScreenSetupParams into a pixmap, which needs the procedures and PixmapFormats in place. From
 * then on GetScreenPixmap and SetScreenPixmap use the same field.
 */
#include "xserver/ScreenSetup.h"

#include "xserver/Pixmap.h"
#include "xserver/Resource.h"

#include <bit>
#include <cstdlib>

namespace kvlc::xserver {

namespace {

// Owns its nodes. List order becomes the order of the depths and visuals built from it.
DepthVisualTypes* Registrations = nullptr;

// The X class numbers, also used as bit positions in classMask: TrueColor is 1 << 4 = 0x10.
enum VisualClass { StaticGray = 0, GrayScale = 1, StaticColor = 2, PseudoColor = 3, TrueColor = 4, DirectColor = 5 };

// A zero mask is handled apart because countr_zero would give 32.
uint32_t MaskOffset(uint32_t mask) { return mask ? uint32_t(std::countr_zero(mask)) : 0; }

}  // namespace

// Returns 1, or 0 when memory runs out. Nothing is merged, so registering a depth twice yields two
// entries.
int AddDepthVisualTypes(int depth, int classMask, int bitsPerRgb, int preferredClass, uint32_t redMask,
                        uint32_t greenMask, uint32_t blueMask) {
    auto* r = static_cast<DepthVisualTypes*>(std::calloc(1, sizeof(DepthVisualTypes)));
    if (!r) return 0;
    // A single missing mask replaces all three.
    if (!redMask || !greenMask || !blueMask) {
        // Splits the depth with red lowest and the spare bits going to red, then green: depth 16
        // gives 6, 5 and 5 bits, so masks 0x3f, 0x7c0 and 0xf800.
        int rb = (depth + 2) / 3, gb = (depth - rb + 1) / 2, bb = depth - rb - gb;
        // Shifting a 32-bit value by 32 or more is undefined, hence the separate case.
        auto ones = [](int n) { return n <= 0 ? 0u : n >= 32 ? 0xffffffffu : (1u << n) - 1; };
        redMask = ones(rb);
        greenMask = ones(gb) << rb;
        blueMask = ones(bb) << (rb + gb);
    }
    r->depth = depth;
    r->bitsPerRgb = bitsPerRgb;
    r->classMask = classMask;
    // Counts only the six real classes. It must equal the number of classes the build loop emits,
    // because the visuals array is sized from the sum.
    r->visualCount = std::popcount(uint32_t(classMask) & 0x3f);
    r->preferredClass = preferredClass;
    r->redMask = redMask;
    r->greenMask = greenMask;
    r->blueMask = blueMask;
    DepthVisualTypes** tail = &Registrations;
    while (*tail) tail = &(*tail)->next;
    *tail = r;
    return 1;
}

const DepthVisualTypes* PendingDepthVisualTypes() { return Registrations; }

void ClearDepthVisualTypes() {
    while (Registrations) {
        DepthVisualTypes* next = Registrations->next;
        std::free(Registrations);
        Registrations = next;
    }
}

// Returns 1 and sets every output, or 0 and leaves them untouched. A nonzero rootDepth on entry
// limits the search for the default visual to that depth.
int BuildVisualsAndDepths(Visual** pVisuals, Depth** pDepths, int* pVisualCount, int* pDepthCount, int* rootDepth,
                          uint32_t* defaultVisual) {
    if (!Registrations) {
        int n = Output.pixmapFormatCount < 8 ? Output.pixmapFormatCount : 8;
        for (int i = 0; i < n; ++i) {
            const OutputFormat& f = Output.formats[i];
            // A format that is not 32 bits per pixel keeps mask 0: its depth is listed but gets no
            // visuals.
            int mask = 0;
            if (f.bitsPerPixel == 32) {
                // Depth 24 gets TrueColor and DirectColor, depth 8 all six classes, depth 1 only
                // StaticGray, and depth 4 the four classes below TrueColor.
                if (f.depth > 10)
                    mask = 0x30;
                else if (f.depth >= 6)
                    mask = 0x3f;
                else if (f.depth == 1)
                    mask = 0x1;
                else
                    mask = 0xf;
            }
            if (!AddDepthVisualTypes(f.depth, mask, 8, -1, 0, 0, 0)) return 0;
        }
    }
    int depthCount = 0, visualCount = 0;
    for (DepthVisualTypes* r = Registrations; r; r = r->next) {
        ++depthCount;
        visualCount += r->visualCount;
    }
    // At least one element is requested, so null means failure even when a count is 0.
    auto* depths = static_cast<Depth*>(std::calloc(depthCount ? depthCount : 1, sizeof(Depth)));
    auto* visuals = static_cast<Visual*>(std::calloc(visualCount ? visualCount : 1, sizeof(Visual)));
    auto* preferred = static_cast<int*>(std::calloc(depthCount ? depthCount : 1, sizeof(int)));
    if (!depths || !visuals || !preferred) {
        std::free(depths);
        std::free(visuals);
        std::free(preferred);
        return 0;
    }
    // Sets the order of visuals within a depth. With no preferred class the first one becomes the
    // default, so mask 0x30 yields TrueColor before DirectColor.
    static const int classOrder[6] = {PseudoColor, GrayScale, StaticColor, TrueColor, DirectColor, StaticGray};
    int vi = 0, di = 0, firstPreferred = -1;
    bool failed = false;
    // Keeps unlinking and freeing nodes after a failure, so the queue ends up empty either way.
    while (DepthVisualTypes* r = Registrations) {
        Registrations = r->next;
        if (!failed) {
            preferred[di] = r->preferredClass;
            if (r->preferredClass != -1 && firstPreferred < 0) firstPreferred = di;
            auto* ids = static_cast<uint32_t*>(std::calloc(r->visualCount ? r->visualCount : 1, sizeof(uint32_t)));
            if (!ids) {
                failed = true;
            } else {
                Depth& d = depths[di];
                d.depth = uint8_t(r->depth);
                d.visualCount = int16_t(r->visualCount);
                d.visualIds = ids;
                int k = 0;
                for (int c : classOrder) {
                    if (!(r->classMask & (1 << c))) continue;
                    Visual& v = visuals[vi++];
                    v.id = NewServerResourceId(0);
                    ids[k++] = v.id;
                    v.klass = uint16_t(c);
                    v.bitsPerRgb = uint16_t(r->bitsPerRgb);
                    v.colormapEntries = uint16_t(1u << (r->depth & 15));
                    v.depth = uint16_t(r->depth);
                    // These classes index each channel separately, so the size follows the widest
                    // channel of the default split: depth 24 gives 1 << 8 = 256.
                    if (c == TrueColor || c == DirectColor) v.colormapEntries = uint16_t(1u << ((r->depth + 2) / 3));
                    if (c == StaticColor || c == TrueColor || c == DirectColor) {
                        v.redMask = r->redMask;
                        v.greenMask = r->greenMask;
                        v.blueMask = r->blueMask;
                        v.redOffset = MaskOffset(r->redMask);
                        v.greenOffset = MaskOffset(r->greenMask);
                        v.blueOffset = MaskOffset(r->blueMask);
                    }
                }
                // Counts only depths whose id array exists, which bounds the cleanup loop below.
                ++di;
            }
        }
        std::free(r);
    }
    if (failed) {
        for (int i = 0; i < di; ++i) std::free(depths[i].visualIds);
        std::free(depths);
        std::free(visuals);
        std::free(preferred);
        return 0;
    }
    // Root depth and default visual.
    int chosenDepth = -1;
    uint32_t chosenVisual = 0;
    // The search starts at the first depth registered with a preferred class and uses that class
    // for all later depths; without one it starts at 0 and takes any class.
    int startAt = firstPreferred < 0 ? 0 : firstPreferred;
    int want = startAt < depthCount ? preferred[startAt] : -1;
    for (int i = startAt; i < depthCount && chosenDepth < 0; ++i) {
        if (*rootDepth != 0 && depths[i].depth != *rootDepth) continue;
        for (int k = 0; k < depths[i].visualCount; ++k) {
            const Visual* v = nullptr;
            for (int j = 0; j < visualCount; ++j)
                if (visuals[j].id == depths[i].visualIds[k]) v = &visuals[j];
            if (!v) continue;
            if (want == -1 || v->klass == want) {
                chosenDepth = i;
                chosenVisual = v->id;
                break;
            }
        }
    }
    // Nothing matched: fall back to the first depth and its first visual, or visual 0 if it has
    // none. This can override the requested root depth.
    if (chosenDepth < 0 && depthCount > 0) {
        chosenDepth = 0;
        chosenVisual = depths[0].visualCount ? depths[0].visualIds[0] : 0;
    }
    std::free(preferred);
    *pVisuals = visuals;
    *pDepths = depths;
    *pVisualCount = visualCount;
    *pDepthCount = depthCount;
    *rootDepth = chosenDepth >= 0 ? depths[chosenDepth].depth : 0;
    *defaultVisual = chosenVisual;
    return 1;
}

// Works in two ways: with every argument positive and pixels given it describes the pixmap afresh,
// including position and reference count; otherwise it changes only what the arguments ask for.
bool SetPixmapHeader(PixmapRecord* pixmap, int width, int height, int depth, int bpp, int stride, void* pixels) {
    if (!pixmap) return false;
    DrawableHeader& d = pixmap->drawable;
    if (width > 0 && height > 0 && depth > 0 && bpp > 0 && stride > 0 && pixels) {
        d.depth = uint8_t(depth);
        d.bitsPerPixel = uint8_t(bpp);
        d.id = 0;
        d.x = d.y = 0;
        d.width = uint16_t(width);
        d.height = uint16_t(height);
        pixmap->stride = stride;
        pixmap->refCount = 1;
        pixmap->pixels = pixels;
    } else {
        if (width > 0) d.width = uint16_t(width);
        if (height > 0) d.height = uint16_t(height);
        if (depth > 0) d.depth = uint8_t(depth);
        // 0 keeps the old value, while a negative one looks it up from the depth passed in.
        if (bpp > 0)
            d.bitsPerPixel = uint8_t(bpp);
        else if (bpp < 0 && depth > 0 && depth <= 32)
            d.bitsPerPixel = uint8_t(PixmapFormats[depth].bitsPerPixel);
        // A negative stride is recomputed from d.width and d.depth, so it must come after those
        // were updated above.
        if (stride > 0)
            pixmap->stride = stride;
        else if (stride < 0 && (width > 0 || depth > 0))
            pixmap->stride = PixmapBytePad(d.width, d.depth);
        if (pixels) pixmap->pixels = pixels;
    }
    // A fresh serial number makes a GC validated against the old header count as out of date.
    d.serialNumber = NextSerialNumber();
    return true;
}

bool FinishScreenSetup(ScreenRecord* screen) {
    auto* params = static_cast<ScreenSetupParams*>(screen->screenPixmapOrSetup);
    if (!params) return false;
    PixmapRecord* pixmap;
    // A nonzero width means raw pixel memory that still needs a pixmap around it; with 0, pixels
    // already is the pixmap, possibly null.
    if (params->width != 0) {
        pixmap = screen->procs.newPixmap ? screen->procs.newPixmap(screen, 0, 0, screen->rootDepth, 0) : nullptr;
        if (!pixmap) return false;
        // The stride comes from params->width and the visible size from the screen, so rows in
        // memory may be longer than the screen is wide.
        if (!screen->procs.setPixmapHeader(pixmap, screen->width, screen->height, screen->rootDepth,
                                           PixmapFormats[screen->rootDepth].bitsPerPixel,
                                           PixmapBytePad(params->width, screen->rootDepth), params->pixels)) {
            screen->procs.releasePixmap(pixmap);
            return false;
        }
    } else {
        pixmap = static_cast<PixmapRecord*>(params->pixels);
    }
    // The set-up record is freed only after its last field has been read, then its pointer is
    // overwritten by the pixmap.
    std::free(params);
    screen->screenPixmapOrSetup = pixmap;
    return true;
}

// Valid only once FinishScreenSetup has succeeded; before that the field points to a
// ScreenSetupParams.
PixmapRecord* GetScreenPixmap(ScreenRecord* screen) { return static_cast<PixmapRecord*>(screen->screenPixmapOrSetup); }

// Finds the screen through the pixmap and ignores a pixmap without one. The pixmap stored before
// is not released here.
void SetScreenPixmap(PixmapRecord* pixmap) {
    if (pixmap && pixmap->drawable.screen) pixmap->drawable.screen->screenPixmapOrSetup = pixmap;
}

}  // namespace kvlc::xserver
