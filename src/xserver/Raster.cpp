/*
 * Reduces drawing state to masks that can be applied to whole 32-bit words, and supplies the
 * function and operation tables of a software GC. SoftwareInitGC installs the tables;
 * SoftwareValidateGC then refreshes the clip and the cached words in the GC's private slice, but
 * only for the values flagged as changed. LookupDrawableStorage finds the pixels behind a window
 * or pixmap.
 */
#include "xserver/Arcs.h"
#include "xserver/Pixmap.h"
#include "xserver/Polygons.h"
#include "xserver/Screen.h"
#include "xserver/Software.h"
#include "xserver/Text.h"
#include "xserver/Window.h"
#include "xserver/ZeroLines.h"

namespace kvlc::xserver {

namespace {
constexpr uint32_t O = 0xffffffffu;
}

// Indexed by the GC function. A row (a, b, c, e) combines source s and destination d as (d & ((s &
// a) ^ b)) ^ ((s & c) ^ e); the GXcopy row leaves just s.
const RasterRow RasterFunctionTable[16] = {
    {0, 0, 0, 0},  // GXclear
    {O, 0, 0, 0},  // GXand
    {O, 0, O, 0},  // GXandReverse
    {0, 0, O, 0},  // GXcopy
    {O, O, 0, 0},  // GXandInverted
    {0, O, 0, 0},  // GXnoop
    {0, O, O, 0},  // GXxor
    {O, O, O, 0},  // GXor
    {O, O, O, O},  // GXnor
    {0, O, O, O},  // GXequiv
    {0, O, 0, O},  // GXinvert
    {O, O, 0, O},  // GXorReverse
    {0, 0, O, O},  // GXcopyInverted
    {O, 0, O, O},  // GXorInverted
    {O, 0, 0, O},  // GXnand
    {0, 0, 0, O},  // GXset
};

uint32_t WidenPixel(uint32_t v, int bpp) {
    if (bpp <= 0) return 0;
    v &= bpp >= 32 ? 0xffffffffu : (1u << bpp) - 1;
    // Doubles the filled width each turn: 0x5a at 8 bits becomes 0x5a5a, then 0x5a5a5a5a. This
    // fills the word evenly only for power-of-two depths.
    for (int s = bpp; s < 32; s *= 2) v |= v << s;
    return v;
}

// Together with RasterXor this makes any function (d & and) ^ xor for a fixed source v. A bit of d
// matters only where the function's results for d = 1 and d = 0 differ. Bits outside p get and =
// 1, xor = 0, and so keep d.
uint32_t RasterAnd(int f, uint32_t v, uint32_t p) {
    uint32_t a = 0;
    if (((f >> 0) & 1) != ((f >> 1) & 1)) a |= v;
    if (((f >> 2) & 1) != ((f >> 3) & 1)) a |= ~v;
    return a | ~p;
}

uint32_t RasterXor(int f, uint32_t v, uint32_t p) {
    uint32_t x = 0;
    if (f & 2) x |= v;
    if (f & 8) x |= ~v;
    return p & x;
}

// Builds a function whose source is the stipple bit itself, for one-bit pixels. A transparent
// background uses 1, which keeps the destination: GXcopy (3) with foreground 1 gives 3 | 1 << 2 =
// 7, GXor.
int StippleRop(int function, uint32_t fgBits, uint32_t bgBits, bool opaque) {
    auto pick = [function](uint32_t b) { return (function >> ((b & 1) ? 0 : 2)) & 3; };
    return pick(fgBits) | ((opaque ? pick(bgBits) : 1) << 2);
}

// Turns each low bit into a full pixel mask: bits 0101 at 8 bpp give 0x00ff00ff.
uint32_t StippleExpand(uint32_t bits, int bpp) {
    int n = 32 / bpp;
    uint32_t pixel = bpp >= 32 ? 0xffffffffu : (1u << bpp) - 1;
    uint32_t w = 0;
    for (int b = 0; b < n; ++b)
        if (bits & (1u << b)) w |= pixel << (b * bpp);
    return w;
}

SoftwareGCState* SoftwareState(GCRecord* gc) {
    PrivateStorageKey* key = SoftwareGCKey(gc->screen);
    if (!key || !key->initialized || !gc->privateArea) return nullptr;
    return static_cast<SoftwareGCState*>(PrivateSlice(gc->privateArea, key));
}

bool LookupDrawableStorage(DrawableHeader* drawable, DrawableStorage* out) {
    PixmapRecord* pixmap;
    if (drawable->type == DrawablePixmap) {
        pixmap = reinterpret_cast<PixmapRecord*>(drawable);
        out->xOffset = pixmap->drawable.x;
        out->yOffset = pixmap->drawable.y;
    } else {
        pixmap = SoftwareWindowPixmap(reinterpret_cast<WindowRecord*>(drawable));
        if (!pixmap) return false;
        // Subtracting the pixmap's screen position maps screen coordinates to pixmap ones: with
        // screenX 100 and x 0, screen column 120 is pixmap column 20.
        out->xOffset = pixmap->drawable.x - pixmap->screenX;
        out->yOffset = pixmap->drawable.y - pixmap->screenY;
    }
    if (!pixmap->pixels) return false;
    out->base = static_cast<uint32_t*>(pixmap->pixels);
    out->stride = pixmap->stride / 4;
    out->bpp = pixmap->drawable.bitsPerPixel;
    return true;
}

void SoftwareValidateGC(GCRecord* gc, uint32_t changes, DrawableHeader* drawable) {
    if ((changes & 0xe8000) || (gc->serialNumber & 0x7fffffff) != drawable->serialNumber)
        ComputeCompositeClip(gc, drawable);
    SoftwareGCState* s = SoftwareState(gc);
    if (!s) return;
    if (changes & (GCFunction | GCPlaneMask | GCForeground | GCBackground)) {
        int bpp = drawable->bitsPerPixel;
        uint32_t B = bpp >= 32 ? 0xffffffffu : (1u << bpp) - 1;
        uint32_t D = drawable->depth >= 32 ? 0xffffffffu : (1u << drawable->depth) - 1;
        s->fgBits = gc->foreground & B;
        s->bgBits = gc->background & B;
        // A plane mask covering the whole depth is widened to the whole pixel, so at depth 24 in
        // 32 bits the unused byte does not force a masked write.
        s->planeBits = (gc->planeMask & D) == D ? B : gc->planeMask & B;
        if (bpp < 32) {
            s->fgBits = WidenPixel(s->fgBits, bpp);
            s->bgBits = WidenPixel(s->bgBits, bpp);
            s->planeBits = WidenPixel(s->planeBits, bpp);
        }
        s->fgAnd = RasterAnd(gc->function, s->fgBits, s->planeBits);
        s->fgXor = RasterXor(gc->function, s->fgBits, s->planeBits);
        s->bgAnd = RasterAnd(gc->function, s->bgBits, s->planeBits);
        s->bgXor = RasterXor(gc->function, s->bgBits, s->planeBits);
    }
    if (changes & GCDashList) {
        uint32_t sum = 0;
        for (int i = 0; i < gc->dashCount; ++i) sum += gc->dashList[i];
        s->dashCycle = sum;
    }
}

namespace {
void NoValuesChanged(GCRecord*, uint32_t) {}
void NoValuesCopied(GCRecord*, uint32_t, GCRecord*) {}
}  // namespace

const GCFuncTable SoftwareGCFuncs = {
    SoftwareValidateGC, NoValuesChanged, NoValuesCopied, DestroyGCClipState, ChangeGCClip, ClearGCClip, CopyGCClip,
};

// Filled by position, so the entries must follow the member order of GCOpsTable.
const GCOpsTable SoftwareGCOps = {
    SoftwareFillSpans,
    SoftwareSetSpans,
    SoftwarePutImage,
    SoftwareCopyArea,
    SoftwareCopyPlane,
    SoftwarePolyPoint,
    SoftwarePolyLine,
    SoftwarePolySegment,
    OutlineRectangles,
    SoftwarePolyArc,
    FillPolygon,
    SoftwarePolyFillRectangle,
    SoftwarePolyFillArc,
    PolyText8,
    PolyText16,
    ImageText8,
    ImageText16,
    SoftwareImageGlyphBlit,
    SoftwarePolyGlyphBlit,
    SoftwarePushStipple,
};

bool SoftwareInitGC(GCRecord* gc) {
    gc->style |= GCStyle::Translate | GCStyle::Expose;
    gc->funcs = &SoftwareGCFuncs;
    gc->ops = &SoftwareGCOps;
    return true;
}

}  // namespace kvlc::xserver
