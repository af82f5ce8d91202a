// The one screen: geometry, visuals, depths, pixmap formats and the screen procedures.
#pragma once

#include "xserver/Privates.h"
#include "xserver/Region.h"

#include <cstdint>

namespace kvlc::xserver {

struct DrawableHeader;
struct WindowRecord;
struct PixmapRecord;
struct GCRecord;
struct CursorRecord;
struct FontRecord;
struct ScreenRecord;

// Visual: 48 bytes, also the element of the visual-list message.
struct Visual {
    uint32_t id;
    // X visual class, 0 (StaticGray) to 5 (DirectColor).
    uint16_t klass;
    uint16_t bitsPerRgb;
    // In lists from BuildVisualsAndDepths, TrueColor and DirectColor count the entries of one
    // channel: 256 at depth 24.
    uint16_t colormapEntries;
    uint16_t depth;
    // BuildVisualsAndDepths leaves masks and offsets 0 for StaticGray, GrayScale and PseudoColor.
    uint32_t redMask, greenMask, blueMask;
    // Bit index of each mask's lowest set bit: 8 for 0xff00.
    uint32_t redOffset, greenOffset, blueOffset;
    int16_t overlayLayer;
    uint8_t unused[10];
};
// HandleVisualList divides the message length by this size, so a new field here would also change
// the message layout.
static_assert(sizeof(Visual) == 48);

struct Depth {
    uint8_t depth;
    int16_t visualCount;
    // Owned array of visualCount ids, freed by FreeVisualsAndDepths.
    uint32_t* visualIds;
};

// Derived from an OutputFormat by SetPixmapFormat and read by PixmapBytePad.
struct PixmapFormat {
    // Pixels per pad unit minus one, added before shifting to round up: 31 for 1 bit padded to 32.
    int32_t padRoundUp;
    // -1 when a pad unit is smaller than one pixel.
    int32_t log2PixelsPerPadUnit;
    int32_t log2BytesPerPadUnit;
    // Sends PixmapBytePad through a multiplication by bytesPerPixel instead of the pixel shift.
    int32_t notPowerOfTwo;
    int32_t bytesPerPixel;
    int32_t bitsPerPixel;
};

// Depth counts the bits that carry colour, bitsPerPixel the bits stored: depth 24 is often kept in
// 32. scanlinePad is the row alignment in bits.
struct OutputFormat {
    uint8_t depth;
    uint8_t bitsPerPixel;
    uint8_t scanlinePad;
};

struct OutputDescription {
    int32_t imageByteOrder;
    int32_t bitmapScanlineUnit;
    int32_t bitmapScanlinePad;
    int32_t bitmapBitOrder;
    // Entries used in formats; the readers stop at eight even if it is larger.
    int32_t pixmapFormatCount;
    OutputFormat formats[8];
    int32_t screenCount;
    // Set by NewScreen and null again after CloseScreens; not an owner of its own.
    ScreenRecord* screen;
};

// Screen pixmap set-up record of the machine-independent layer.
struct ScreenSetupParams {
    // A nonzero width makes FinishScreenSetup create a pixmap, with row bytes computed from this
    // width; height, depth, bitsPerPixel and stride are not read there.
    int32_t width, height, depth, bitsPerPixel, stride;
    // Pixel memory when width is nonzero; otherwise FinishScreenSetup takes it as a PixmapRecord
    // pointer.
    void* pixels;
};

// The record is allocated zeroed, so an entry nobody installs is null. Entries can also be null on
// purpose, as InitSoftwareScreen does with prepareSource, so check before calling one that may be
// absent.
struct ScreenProcedures {
    bool (*shutdownScreen)(ScreenRecord* screen);
    // Width and height carry the wished size in and the chosen size out.
    void (*bestTileSize)(int kind, uint16_t* width, uint16_t* height, ScreenRecord* screen);
    void (*readImage)(DrawableHeader* drawable, int x, int y, int width, int height, int format, uint32_t planeMask,
                      uint8_t* out);
    void (*readSpans)(DrawableHeader* drawable, int maxWidth, const void* points, const int32_t* widths, int count,
                      uint8_t* out);
    void (*prepareSource)(DrawableHeader* drawable, int x, int y, int width, int height, int includeInferiors);
    bool (*windowCreated)(WindowRecord* window);
    bool (*windowDestroyed)(WindowRecord* window);
    bool (*windowMoved)(WindowRecord* window, int x, int y);
    bool (*windowAttributesChanged)(WindowRecord* window, uint32_t changedBits);
    bool (*windowRealized)(WindowRecord* window);
    bool (*windowUnrealized)(WindowRecord* window);
    void (*recomputeClips)(WindowRecord* parent, WindowRecord* firstChild, int kind);
    void (*afterRecomputeClips)(WindowRecord* parent, WindowRecord* child, int kind);
    void (*exposeWindow)(WindowRecord* window, Region* region);
    void (*moveWindowBits)(WindowRecord* window, int oldX, int oldY, Region* oldRegion);
    void (*clearWindowArea)(WindowRecord* window, int x, int y, int width, int height, bool generateExposures);
    void (*clipChanged)(WindowRecord* window, int dx, int dy);
    void (*windowRestacked)(WindowRecord* window, WindowRecord* oldNextSibling);
    void (*paintWindowArea)(WindowRecord* window, Region* region, int what);
    // Callers treat null as failure. FinishScreenSetup asks for 0 by 0 and fills in size and
    // pixels through setPixmapHeader.
    PixmapRecord* (*newPixmap)(ScreenRecord* screen, int width, int height, int depth, uint32_t usageHint);
    bool (*releasePixmap)(PixmapRecord* pixmap);
    bool (*fontLoaded)(ScreenRecord* screen, FontRecord* font);
    bool (*fontUnloaded)(ScreenRecord* screen, FontRecord* font);
    void (*confineCursor)(ScreenRecord* screen, void* box);
    // The cursor's hot-spot and top-left limits (boxes the caller owns).
    void (*unnamedCursorProcedure)(ScreenRecord* screen, CursorRecord* cursor, void* hotBox, void* topLeftBox);
    // Shows the cursor (null: none); false when it could not be shown.
    bool (*showCursor)(ScreenRecord* screen, CursorRecord* cursor);
    bool (*cursorCreated)(ScreenRecord* screen, CursorRecord* cursor);
    bool (*cursorFreed)(ScreenRecord* screen, CursorRecord* cursor);
    void (*cursorRecolored)(ScreenRecord* screen, CursorRecord* cursor, bool displayed);
    bool (*movePointer)(ScreenRecord* screen, int x, int y);
    bool (*initGC)(GCRecord* gc);
    void (*unnamed[7])();
    Region* (*regionFromBitmap)(PixmapRecord* bitmap);
    bool (*finishScreenSetup)(ScreenRecord* screen);
    // Arguments that are not positive have meanings of their own; see SetPixmapHeader.
    bool (*setPixmapHeader)(PixmapRecord* pixmap, int width, int height, int depth, int bitsPerPixel, int stride,
                            void* pixels);
    PixmapRecord* (*windowPixmap)(WindowRecord* window);
    void (*assignWindowPixmap)(WindowRecord* window, PixmapRecord* pixmap);
    PixmapRecord* (*screenPixmap)(ScreenRecord* screen);
    void (*assignScreenPixmap)(PixmapRecord* pixmap);
    void (*markWindowForRecompute)(WindowRecord* window);
    bool (*markOverlappedSiblings)(WindowRecord* window, WindowRecord* firstSibling, WindowRecord** layerWindow);
    int (*beforeConfigure)(WindowRecord* window, int x, int y, int width, int height, int borderWidth,
                           WindowRecord* nextSibling);
    void (*slideWindow)(WindowRecord* window, int x, int y, WindowRecord* nextSibling, int kind);
    void (*moveResizeWindow)(WindowRecord* window, int x, int y, int width, int height, WindowRecord* nextSibling);
    WindowRecord* (*layerWindow)(WindowRecord* window);
    void (*processExposures)(WindowRecord* window);
    void (*windowReparented)(WindowRecord* window, WindowRecord* oldParent);
    void (*shapeChanged)(WindowRecord* window, int kind);
    void (*borderWidthChanged)(WindowRecord* window, int width);
    void (*markUnrealized)(WindowRecord* child, WindowRecord* window, bool fromConfigure);
};

struct ScreenRecord {
    int32_t index;
    int16_t width, height;
    // InitSoftwareScreen derives these from the pixel size at 100 pixels per inch.
    int16_t mmWidth, mmHeight;
    int16_t depthCount;
    // Kept when HandleVisualList replaces the lists; the new root visual is searched by this
    // depth.
    uint8_t rootDepth;
    Depth* depths;
    uint32_t rootVisual;
    uint32_t defaultColormap;
    int16_t minInstalledColormaps, maxInstalledColormaps;
    uint8_t backingStoreSupport;
    uint8_t saveUnderSupport;
    uint32_t whitePixel;
    uint32_t blackPixel;
    GCRecord* gcCache[9];
    // Depth 1 with all bits set; null when it could not be made.
    PixmapRecord* defaultStipple;
    // Set-up record until the screen is set up, then the screen pixmap.
    void* screenPixmapOrSetup;
    int16_t visualCount;
    Visual* visuals;
    WindowRecord* root;
    ScreenPrivateTable privates[PrivateTypeCount];
    ScreenProcedures procs;
    // Null when no screen privates were registered at creation and none has been added since.
    void* privateArea;  // SCREEN private area
    PixmapRecord* scratchPixmap;
    // Size of a PixmapRecord with its privates, rounded up to 4; 0 until DisplayScreenInit has
    // succeeded.
    uint32_t pixmapRecordSize;
};

// NewScreen and HandleVisualList use slot 0 directly, so raising this alone does not give more
// screens.
constexpr int MaxScreens = 1;
extern ScreenRecord* Screens[MaxScreens];
extern int ScreenCount;
extern OutputDescription Output;
extern PixmapFormat PixmapFormats[33];
extern int32_t ServerGeneration;

int NewScreen();
void CloseScreens();
bool InitSoftwareScreen(ScreenRecord* screen, int width, int height);
// Frees the screen's visual and depth lists and clears their counts.
void FreeVisualsAndDepths(ScreenRecord* screen);
// Returns Success, or BadAlloc when there is no screen or memory runs out.
uint8_t HandleVisualList(const uint8_t* payload, uint32_t length);

// Fills the pixmap format of the output description's formats (screen creation).
void LoadPixmapFormats();
void SetPixmapFormat(const OutputFormat& format);
// Row bytes of a depth's image rows under its pixmap format.
int PixmapBytePad(int width, int depth);
// Bits per pixel of a depth in the output description (0 when the depth has no format).
int BitsPerPixelOfDepth(int depth);

// Software-layer screen keys.
extern PrivateStorageKey SoftwareScreenKey;
// Locates a uint32_t in the screen's private area, written by InitSoftwareScreen.
extern PrivateStorageKey ZeroLineBiasKey;
// Null before InitSoftwareScreen has initialized SoftwareScreenKey. The key lives in static
// storage, so its address does not move.
PrivateStorageKey* SoftwareGCKey(ScreenRecord* screen);
PrivateStorageKey* SoftwareWindowKey(ScreenRecord* screen);

}  // namespace kvlc::xserver
