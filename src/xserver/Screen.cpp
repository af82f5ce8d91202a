/*
 * Creates, fills and tears down the one screen record and keeps the table that turns a depth into
 * row-padding shifts. NewScreen allocates the record, loads that table, has DisplayScreenInit set
 * the screen up, then adds the GC cache and default stipple; CloseScreens releases them again.
 * InitSoftwareScreen installs the software layer's keys, procedures and visuals, and
 * HandleVisualList later swaps the visuals for a list taken from a message. They share the globals
 * Screens, ScreenCount and Output, which have to change together.
 */
#include "xserver/Screen.h"

namespace kvlc::xserver {

ScreenRecord* Screens[MaxScreens] = {};
int ScreenCount = 0;
OutputDescription Output = {};
// Indexed directly by depth 0 to 32, hence 33 entries. An entry whose bitsPerPixel is 0 means the
// depth has no format.
PixmapFormat PixmapFormats[33] = {};
int32_t ServerGeneration = 0;

// Precomputes shift counts so that PixmapBytePad needs no division. With 8 bits per pixel padded
// to 32, a pad unit holds 4 pixels: padRoundUp is 3, log2PixelsPerPadUnit 2 and
// log2BytesPerPadUnit 2.
void SetPixmapFormat(const OutputFormat& f) {
    if (f.depth > 32 || f.bitsPerPixel == 0) return;
    PixmapFormat& p = PixmapFormats[f.depth];
    int bpp = f.bitsPerPixel, pad = f.scanlinePad;
    p.padRoundUp = pad / bpp - 1;
    // A pad unit smaller than a pixel, such as 16 against 32, has no pixel count to shift by; -1
    // makes PixmapBytePad return 0.
    if (pad < bpp) {
        p.log2PixelsPerPadUnit = -1;
    } else {
        int l = 0;
        for (int v = pad / bpp; v > 1; v >>= 1) ++l;
        p.log2PixelsPerPadUnit = l;
    }
    p.log2BytesPerPadUnit = pad == 8 ? 0 : pad == 16 ? 1 : 2;
    p.notPowerOfTwo = (bpp == 24 || bpp == 12) ? 1 : 0;
    p.bytesPerPixel = bpp == 24 ? 3 : bpp == 12 ? -1 : 0;
    p.bitsPerPixel = bpp;
}

// Clamps the count to the eight slots of Output.formats. Table entries of depths that are not
// listed keep what they held before.
void LoadPixmapFormats() {
    int n = Output.pixmapFormatCount;
    if (n < 0) n = 0;
    if (n > 8) n = 8;
    for (int i = 0; i < n; ++i) SetPixmapFormat(Output.formats[i]);
}

// Returns 0 for a depth that is out of range or has no format. Width 10 at 8 bits padded to 32
// gives (10 + 3) >> 2 = 3 units, so 12 bytes.
int PixmapBytePad(int width, int depth) {
    if (depth < 0 || depth > 32) return 0;
    const PixmapFormat& p = PixmapFormats[depth];
    if (p.bitsPerPixel == 0) return 0;
    // For 24 bits the extra pixel adds 3 bytes, just the round-up a 4-byte unit needs: width 5
    // gives 18, cut down to 16, which holds the 15 bytes of pixels.
    if (p.notPowerOfTwo) return (((width + 1) * p.bytesPerPixel) >> p.log2BytesPerPadUnit) << p.log2BytesPerPadUnit;
    if (p.log2PixelsPerPadUnit < 0) return 0;
    return ((width + p.padRoundUp) >> p.log2PixelsPerPadUnit) << p.log2BytesPerPadUnit;
}

// Searches Output itself, so it does not depend on LoadPixmapFormats. The first entry of a
// repeated depth wins here, while PixmapFormats keeps the last.
int BitsPerPixelOfDepth(int depth) {
    int n = Output.pixmapFormatCount;
    for (int i = 0; i < n && i < 8; ++i)
        if (Output.formats[i].depth == depth) return Output.formats[i].bitsPerPixel;
    return 0;
}

}  // namespace kvlc::xserver

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/WireReader.h"
#include "xserver/GC.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Pixmap.h"
#include "xserver/ScreenSetup.h"
#include "xserver/Software.h"
#include "xserver/Window.h"

#include <cstdlib>
#include <cstring>

namespace kvlc::xserver {

PrivateStorageKey SoftwareScreenKey = {};
PrivateStorageKey ZeroLineBiasKey = {};

namespace {

struct SoftwareScreenKeys {
    PrivateStorageKey gcKey;
    PrivateStorageKey windowKey;
};
// Outside the screen's private area: a screen private registered later moves that area, and the
// screen's key lists link these records.
SoftwareScreenKeys ScreenKeys[MaxScreens];

// Null for a null screen, an index outside the array, or as long as SoftwareScreenKey is not
// initialized; both key accessors pass that null on.
SoftwareScreenKeys* KeysOf(ScreenRecord* screen) {
    if (!screen || !SoftwareScreenKey.initialized || screen->index < 0 || screen->index >= MaxScreens) return nullptr;
    return &ScreenKeys[screen->index];
}

}  // namespace

// Relies on depthCount matching the number of filled entries. The pointers and counts are reset,
// so a second call does nothing.
void FreeVisualsAndDepths(ScreenRecord* screen) {
    for (int i = 0; i < screen->depthCount; ++i) std::free(screen->depths[i].visualIds);
    std::free(screen->depths);
    std::free(screen->visuals);
    screen->depths = nullptr;
    screen->visuals = nullptr;
    screen->depthCount = 0;
    screen->visualCount = 0;
}

PrivateStorageKey* SoftwareGCKey(ScreenRecord* screen) {
    SoftwareScreenKeys* k = KeysOf(screen);
    return k ? &k->gcKey : nullptr;
}

PrivateStorageKey* SoftwareWindowKey(ScreenRecord* screen) {
    SoftwareScreenKeys* k = KeysOf(screen);
    return k ? &k->windowKey : nullptr;
}

// Returns the new index, or -1 when a screen already exists or set-up fails.
int NewScreen() {
    if (ScreenCount > 0) return -1;
    auto* screen = static_cast<ScreenRecord*>(std::calloc(1, sizeof(ScreenRecord)));
    if (!screen) return -1;
    for (int t = 0; t < PrivateTypeCount; ++t) screen->privates[t].total = GetPrivateTypeRecord(t).total;
    int32_t total = GetPrivateTypeRecord(PrivateScreen).total;
    if (total) {
        screen->privateArea = std::calloc(1, total);
        if (!screen->privateArea) {
            std::free(screen);
            return -1;
        }
    }
    CountScreenObject(PrivateScreen, nullptr);
    screen->index = ScreenCount;
    screen->pixmapRecordSize = 0;
    LoadPixmapFormats();
    // Published before DisplayScreenInit, so code it reaches can find the screen through the
    // globals. The failure branch below must take back all four values.
    Screens[screen->index] = screen;
    ScreenCount = 1;
    Output.screen = screen;
    Output.screenCount = 1;
    if (!DisplayScreenInit(screen->index, screen)) {
        CountObjectFreed(PrivateScreen, nullptr);
        std::free(screen->privateArea);
        std::free(screen);
        Screens[0] = nullptr;
        ScreenCount = 0;
        Output.screen = nullptr;
        Output.screenCount = 0;
        return -1;
    }
    screen->scratchPixmap = nullptr;
    // Rounds the record plus its privates up to a multiple of 4: 90 becomes 92.
    screen->pixmapRecordSize = (sizeof(PixmapRecord) + PrivateTotal(PrivatePixmap, screen) + 3) & ~3u;
    CreateGCCache(screen->index);
    uint16_t w = 16, h = 16;
    // 16 by 16 is only the starting size; the procedure may change both numbers through the
    // pointers.
    if (screen->procs.bestTileSize) screen->procs.bestTileSize(2, &w, &h, screen);
    PixmapRecord* stipple = screen->procs.newPixmap ? screen->procs.newPixmap(screen, w, h, 1, 0) : nullptr;
    if (stipple) {
        GCRecord* gc = BorrowScratchGC(1, screen);
        if (gc) {
            GCValue values[3];
            // Values follow the order of the mask bits, lowest first: function 3 (copy),
            // foreground 1, solid fill. The rectangle below thus sets every bit of the stipple.
            values[0].value = 3;
            values[1].value = 1;
            values[2].value = FillSolid;
            ChangeGCValues(gc, GCFunction | GCForeground | GCFillStyle, values);
            // Must come before gc->ops is read, as validation may install other ops for this
            // drawable.
            ValidateGCForDrawable(&stipple->drawable, gc);
            XRectangle r{0, 0, w, h};
            if (gc->ops && gc->ops->polyFillRectangle) gc->ops->polyFillRectangle(&stipple->drawable, gc, 1, &r);
            ReturnScratchGC(gc);
            screen->defaultStipple = stipple;
        } else {
            ReleasePixmapOf(screen, stipple);
        }
    }
    // With FinishScreenSetup installed, this replaces the set-up record in screenPixmapOrSetup by
    // the screen pixmap.
    if (screen->procs.finishScreenSetup) screen->procs.finishScreenSetup(screen);
    return screen->index;
}

// The GC cache and the pixmaps go first, while the record and its procedures still exist; the
// record is freed only after shutdownScreen has used it.
void CloseScreens() {
    for (int i = ScreenCount - 1; i >= 0; --i) {
        ScreenRecord* screen = Screens[i];
        if (!screen) continue;
        ReleaseGCCache(i);
        ReleasePixmapOf(screen, screen->defaultStipple);
        screen->defaultStipple = nullptr;
        ReleasePixmapOf(screen, screen->scratchPixmap);
        screen->scratchPixmap = nullptr;
        if (screen->procs.shutdownScreen) screen->procs.shutdownScreen(screen);
        ScreenCount = i;
        CountObjectFreed(PrivateScreen, nullptr);
        std::free(screen->privateArea);
        std::free(screen);
        Screens[i] = nullptr;
        CurrentRootWindow = nullptr;
    }
    Output.screen = nullptr;
    Output.screenCount = 0;
    XvReleaseAdaptorDevices();
}

bool InitSoftwareScreen(ScreenRecord* screen, int width, int height) {
    // Has to come first: KeysOf returns null until this key is initialized.
    if (!RegisterPrivate(&SoftwareScreenKey, PrivateScreen, 0)) return false;
    // ScreenKeys is static, so the keys of an earlier screen are wiped before they are registered
    // again.
    SoftwareScreenKeys* keys = KeysOf(screen);
    if (!keys) return false;
    *keys = SoftwareScreenKeys{};
    if (!RegisterScreenSpecificPrivate(screen, &keys->gcKey, PrivateGC, sizeof(SoftwareGCState))) return false;
    if (!RegisterScreenSpecificPrivate(screen, &keys->windowKey, PrivateWindow, 0)) return false;
    screen->defaultColormap = NewServerResourceId(0);
    screen->whitePixel = screen->blackPixel = 0;

    ScreenProcedures& p = screen->procs;
    p.shutdownScreen = SoftwareShutdownScreen;
    p.bestTileSize = SoftwareBestTileSize;
    p.readImage = SoftwareReadImage;
    p.readSpans = SoftwareReadSpans;
    p.moveWindowBits = SoftwareMoveWindowBits;
    p.newPixmap = SoftwareNewPixmap;
    p.releasePixmap = SoftwareReleasePixmap;
    p.fontLoaded = [](ScreenRecord*, FontRecord*) { return true; };
    p.fontUnloaded = [](ScreenRecord*, FontRecord*) { return true; };
    p.initGC = SoftwareInitGC;
    p.windowPixmap = SoftwareWindowPixmap;
    p.assignWindowPixmap = SoftwareAssignWindowPixmap;
    p.finishScreenSetup = FinishScreenSetup;
    p.setPixmapHeader = SetPixmapHeader;
    p.screenPixmap = GetScreenPixmap;
    p.assignScreenPixmap = SetScreenPixmap;
    p.regionFromBitmap = BitmapToRegion;
    InstallWindowTreeProcedures(screen);
    // Cleared after InstallWindowTreeProcedures, so these five stay null whatever that call
    // installed.
    p.prepareSource = nullptr;
    p.afterRecomputeClips = nullptr;
    p.clipChanged = nullptr;
    p.windowRestacked = nullptr;
    p.windowReparented = nullptr;

    Visual* visuals = nullptr;
    Depth* depths = nullptr;
    int visualCount = 0, depthCount = 0, rootDepth = 0;
    uint32_t defaultVisual = 0;
    // rootDepth goes in as 0, which leaves the choice of root depth to the builder.
    if (!BuildVisualsAndDepths(&visuals, &depths, &visualCount, &depthCount, &rootDepth, &defaultVisual)) return false;
    screen->width = int16_t(width);
    screen->height = int16_t(height);
    // Assumes 100 pixels per inch, 0.254 mm each, and rounds to nearest: 1920 pixels give 488180 /
    // 1000 = 488 mm.
    screen->mmWidth = int16_t((width * 254 + 500) / 1000);
    screen->mmHeight = int16_t((height * 254 + 500) / 1000);
    screen->minInstalledColormaps = screen->maxInstalledColormaps = 1;
    screen->backingStoreSupport = 0;
    screen->saveUnderSupport = 0;
    screen->depthCount = int16_t(depthCount);
    screen->rootDepth = uint8_t(rootDepth);
    screen->depths = depths;
    screen->rootVisual = defaultVisual;
    screen->visualCount = int16_t(visualCount);
    screen->visuals = visuals;

    // Registering a screen private can move the private area, so the slice is looked up only
    // afterwards.
    if (!RegisterPrivate(&ZeroLineBiasKey, PrivateScreen, 0)) return false;
    *static_cast<uint32_t*>(PrivateSlice(screen->privateArea, &ZeroLineBiasKey)) = 216;
    // Starts zeroed. If width is still 0 when FinishScreenSetup runs, that function stores pixels
    // itself as the screen pixmap.
    auto* params = static_cast<ScreenSetupParams*>(std::calloc(1, sizeof(ScreenSetupParams)));
    if (!params) return false;
    screen->screenPixmapOrSetup = params;
    return true;
}

uint8_t HandleVisualList(const uint8_t* payload, uint32_t length) {
    ScreenRecord* screen = ScreenCount ? Screens[0] : nullptr;
    if (!screen) return BadAlloc;
    uint32_t n = length / sizeof(Visual);
    // Allocated before anything is released, so a failure here leaves the old lists and GC cache
    // in place. Asking for at least one byte makes null mean failure even with no visuals.
    auto* visuals = static_cast<Visual*>(std::malloc(n ? n * sizeof(Visual) : 1));
    if (!visuals) return BadAlloc;
    // The GC cache goes before the depth list it was created with, and is created again once the
    // new depths are in place.
    ReleaseGCCache(0);
    FreeVisualsAndDepths(screen);
    // Whole 48-byte records; a partial one at the end is ignored.
    WireReader in(payload, size_t(n) * sizeof(Visual));
    for (uint32_t i = 0; i < n; ++i) {
        Visual& v = visuals[i];
        // The reads must keep the field order of Visual and add up to its 48 bytes, or later
        // records would be read shifted.
        v.id = in.u32();
        v.klass = in.u16();
        v.bitsPerRgb = in.u16();
        v.colormapEntries = in.u16();
        v.depth = in.u16();
        v.redMask = in.u32();
        v.greenMask = in.u32();
        v.blueMask = in.u32();
        v.redOffset = in.u32();
        v.greenOffset = in.u32();
        v.blueOffset = in.u32();
        v.overlayLayer = in.i16();
        std::memcpy(v.unused, in.bytes(sizeof v.unused), sizeof v.unused);
    }
    screen->visuals = visuals;
    screen->visualCount = int16_t(n);
    // Stays 0 if no new visual has the root depth.
    screen->rootVisual = 0;
    // One depth per run of consecutive visuals of equal depth.
    int runs = 0;
    // Depths 8, 8, 24, 8 make three runs, so depth 8 would be listed twice.
    for (uint32_t i = 0; i < n; ++i)
        if (i == 0 || visuals[i].depth != visuals[i - 1].depth) ++runs;
    auto* depths = static_cast<Depth*>(std::calloc(runs ? runs : 1, sizeof(Depth)));
    bool failed = !depths;
    for (uint32_t i = 0, d = 0; !failed && i < n; ++d) {
        uint32_t j = i;
        while (j < n && visuals[j].depth == visuals[i].depth) ++j;
        auto* ids = static_cast<uint32_t*>(std::malloc((j - i) * sizeof(uint32_t)));
        if (!ids) {
            failed = true;
            break;
        }
        for (uint32_t k = i; k < j; ++k) ids[k - i] = visuals[k].id;
        depths[d].depth = uint8_t(visuals[i].depth);
        depths[d].visualCount = int16_t(j - i);
        depths[d].visualIds = ids;
        // Raised as each id array is stored, so that after a failure FreeVisualsAndDepths frees
        // exactly the arrays made so far.
        screen->depthCount = int16_t(d + 1);
        i = j;
    }
    // Stored even after a failure, because the cleanup finds the array through the screen.
    screen->depths = depths;
    if (failed) {
        FreeVisualsAndDepths(screen);
        return BadAlloc;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (visuals[i].depth == screen->rootDepth) {
            screen->rootVisual = visuals[i].id;
            break;
        }
    }
    if (GlxOptions.openGlInUse) GlxReadyFlag = 1;
    CreateGCCache(0);
    if (!XVideoOff.load()) {
        XvInitOverlayAdaptors();
        XvInitCaptureAdaptors();
    }
    SendSessionInputCapabilities();
    return Success;
}

}  // namespace kvlc::xserver
