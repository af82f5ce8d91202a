// GLX visual configurations from the local driver's pixel formats: the counts published for the
// handshake at every settings load, and the configurations built and bound to the server's visuals
// when its visual list arrives. The pixel formats are read through a run-time seam (the Win32
// enumerator on the screen's device contexts, or a test's list).
// Threads: the counts run on the thread that applies settings, the build on the notifier thread;
// never both at once. Ownership: the configuration array is this module's (freed by
// FreeGlxVisualConfigs). Failure: a missing device context or format counts nothing.
// Portable; neutral header.
#pragma once

#include <cstdint>

#include "foundation/util/Seam.h"

namespace kvlc::xserver {
struct ScreenRecord;
struct Visual;
}  // namespace kvlc::xserver

namespace kvlc::glx {

// One configuration (all fields 32-bit).
struct GlxVisualConfig {
    uint32_t visualId;  // 0 while unbound
    int32_t visualClass;
    int32_t rgba;
    int32_t redSize, greenSize, blueSize, alphaSize;
    int32_t accumRedSize, accumGreenSize, accumBlueSize, accumAlphaSize;
    int32_t doubleBuffer, stereo;
    int32_t bufferSize, depthSize, stencilSize, auxBuffers;
    int32_t level;
    int32_t visualRating;
    int32_t transparentType;
    int32_t transparentRed, transparentGreen, transparentBlue, transparentAlpha, transparentIndex;
    int32_t sampleBuffers, samples;
    int32_t pixelFormat;  // 1-based
    int32_t layerPlane;   // 0 main plane
    uint32_t formatFlags;
    int32_t drawsToPbuffers;
};

// Descriptor flags and values read here.
constexpr uint32_t kPfdDoubleBuffer = 0x1, kPfdStereo = 0x2, kPfdDrawToWindow = 0x4, kPfdDrawToBitmap = 0x8,
                   kPfdGenericFormat = 0x40, kPfdGenericAccelerated = 0x1000;
constexpr uint32_t kLpdSupportOpenGl = 0x20, kLpdTransparent = 0x1000;
constexpr int32_t kGlxNone = 0x8000, kGlxSlowConfig = 0x8001, kGlxTransparentRgb = 0x8008,
                  kGlxTransparentIndex = 0x8009;

// A pixel format's or a layer plane's descriptor, as far as configurations use it.
struct GlxFormatDescriptor {
    uint32_t flags = 0;
    int32_t pixelType = 0;  // 0 RGBA, 1 colour index
    int32_t colorBits = 0, redBits = 0, greenBits = 0, blueBits = 0, alphaBits = 0;
    int32_t accumRedBits = 0, accumGreenBits = 0, accumBlueBits = 0, accumAlphaBits = 0;
    int32_t depthBits = 0, stencilBits = 0, auxBuffers = 0;
    int32_t layerPlanes = 0;   // pixel format: overlay and underlay planes together
    int32_t layerPlane = 0;    // layer plane: its number
    uint32_t transparent = 0;  // layer plane: COLORREF or index
};

// The enumeration seam. open gives a device context handle and the format count (0: none; the
// handle is then not closed); describe and describeLayer are false when the format or plane does
// not describe.
struct GlxPixelFormatHooks {
    int32_t (*open)(void** dc) = nullptr;
    bool (*describe)(void* dc, int32_t format, GlxFormatDescriptor* out) = nullptr;
    bool (*describeLayer)(void* dc, int32_t format, int32_t plane, GlxFormatDescriptor* out) = nullptr;
    void (*close)(void* dc) = nullptr;
};
void SetGlxPixelFormatHooks(const GlxPixelFormatHooks& hooks);
GlxPixelFormatHooks GetGlxPixelFormatHooks();

// The configurations of screen 0, their count and the number bound to visuals.
extern GlxVisualConfig* GlxVisualConfigs;
extern int32_t GlxVisualConfigCount;
extern int32_t GlxBoundVisualCount;
// Non-zero when the last count found layer planes.
extern int32_t GlxLayerPlanesFound;
// The handshake's "overloaded pseudo" and "overloaded true" from the last UpdateGlxVisualCounts.
void GlxOverlayVisualCounts(int32_t* pseudo, int32_t* trueColor);

// Counts the usable formats: colour-index and RGBA counts.
void CountPixelFormats(int32_t* colorIndexCount, int32_t* rgbaCount, bool softwareOnly, bool oneVisualPerFormat,
                       bool overlaySupport);
// Whether the descriptor qualifies (and counts it by kind).
int TallyPixelFormat(const GlxFormatDescriptor& format, bool softwareOnly);
// Fills the array (GlxVisualConfigCount entries, zeroed) from the formats; the number filled.
int32_t BuildGlxVisualConfigs(bool softwareOnly, GlxVisualConfig* configs);
// Binds configurations to the screen's visuals; the number bound.
int32_t AssignGlxVisuals(GlxVisualConfig* configs, int32_t count, xserver::ScreenRecord* screen,
                         bool oneVisualPerFormat);
// wanted: the double-buffer flag wanted, or -1; layer: a layer plane wanted.
bool ConfigMatchesVisual(GlxVisualConfig& config, const xserver::Visual& visual, int32_t wanted, bool layer);

// Settings load: recounts and publishes the handshake counts.
void UpdateGlxVisualCounts();
// Message 101: builds, binds and starts the GLX server; a failed start switches GLX off.
void InitGlxVisualConfigs();
void FreeGlxVisualConfigs();

// For tests: forgets the counting state.
void ResetGlxVisualCounts();

}  // namespace kvlc::glx
