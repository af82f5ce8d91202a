// GLX visual configurations: counting and building from the pixel formats, binding to visuals.
#include "glx/GlxVisualConfigs.h"

#include <cstdlib>
#include <cstring>

#include <vector>

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/DynaBuf.h"
#include "glx/GlxRequestEntry.h"
#include "protocol/session/ZelDispatcher.h"
#include "glx/GlxServer.h"
#include "xserver/Screen.h"

namespace kvlc::glx {

namespace {

Seam<GlxPixelFormatHooks> PixelFormatSeam;

constexpr int kPseudoColor = 3, kTrueColor = 4;

// Counting state: formats by kind (RGBA or colour index, single or double, hardware or generic).
struct CountState {
    // A generic format that is also accelerated is counted as hardware, under index 0.
    int32_t counters[2][2][2] = {};  // [colour index][double buffered][generic]
    int32_t planes[2] = {};          // layer planes by [colour index]
    int32_t total = 0;
    struct DepthPair {
        int32_t depth, count;
    } depths[12] = {};
    int32_t wantedKinds[2][2] = {};  // per [colour index]: up to two kinds, 1 single, 3 double
    int32_t colorIndexCount = 0, rgbaCount = 0;
};
CountState Counts;
// Set by CountPixelFormats when overlays are wanted and some format has layer planes.
// BuildGlxVisualConfigs relies on the value left here, so that TallyPixelFormat accepts formats by
// the same rule in both passes.
int32_t LayerFlag = 0;
// The configurations the last count found (the build's array size).
int32_t CountedTotal = 0;

// Slots fill from the front, so the first one with a zero count ends the search and takes the new
// depth. Once all 12 are taken, a further depth is dropped.
void AddDepth(int32_t depth) {
    for (auto& pair : Counts.depths) {
        if (pair.count && pair.depth == depth) {
            ++pair.count;
            return;
        }
        if (!pair.count) {
            pair = {depth, 1};
            return;
        }
    }
}

// Leaves depths and wantedKinds alone: the build calls this too, and AssignGlxVisuals still needs
// the wantedKinds of the preceding count.
void ResetCounters() {
    std::memset(Counts.counters, 0, sizeof Counts.counters);
    std::memset(Counts.planes, 0, sizeof Counts.planes);
    Counts.total = 0;
}

// A format as the counting sees it: colour index capped at 8 bits.
GlxFormatDescriptor Capped(GlxFormatDescriptor d) {
    if (d.pixelType == 1 && d.colorBits > 8) d.colorBits = 8;
    return d;
}

// The device context of one enumeration, closed on scope exit.
struct Enumeration {
    // The hooks are copied once, so the context is closed through the same set that opened it,
    // even if new hooks are installed meanwhile.
    GlxPixelFormatHooks hooks = PixelFormatSeam.get();
    void* dc = nullptr;
    int32_t count = 0;
    Enumeration() {
        if (hooks.open && hooks.describe) count = hooks.open(&dc);
        if (count < 0) count = 0;
    }
    ~Enumeration() {
        if (count > 0 && hooks.close) hooks.close(dc);
    }
    // Formats are numbered from 1 to count. The describe hook is not tested here because count
    // stays 0 without it, and callers loop only up to count.
    bool describe(int32_t format, GlxFormatDescriptor* out) const {
        if (!hooks.describe(dc, format, out)) return false;
        *out = Capped(*out);
        return true;
    }
    // A plane that describes and supports GL.
    bool describeLayer(int32_t format, int32_t plane, GlxFormatDescriptor* out) const {
        return hooks.describeLayer && hooks.describeLayer(dc, format, plane, out) && (out->flags & kLpdSupportOpenGl);
    }
};

bool IsGeneric(uint32_t flags) { return flags & kPfdGenericFormat; }
bool IsAccelerated(uint32_t flags) { return flags & kPfdGenericAccelerated; }

void BindConfig(GlxVisualConfig& c, const xserver::Visual& v) {
    c.visualId = v.id;
    c.visualClass = v.klass;
}

// The visual's overlay fields: layer, then a 16-bit flag and a 32-bit transparent index.
void SetVisualOverlay(xserver::Visual& v, int32_t layer, uint32_t transparentIndex) {
    v.overlayLayer = int16_t(layer);
    // The fields are packed into the spare bytes with memcpy, as the 32-bit index starts at offset
    // 2 and is not aligned.
    uint16_t flag = 1;
    std::memcpy(v.unused, &flag, 2);
    std::memcpy(v.unused + 2, &transparentIndex, 4);
}

// Both counts have a floor of 1, which also holds before the first count and when OpenGL is off.
int32_t PseudoCount = 1, TrueCount = 1;

}  // namespace

GlxVisualConfig* GlxVisualConfigs = nullptr;
// Serves both as the capacity that BuildGlxVisualConfigs may fill and, after the build, as the
// number of entries filled.
int32_t GlxVisualConfigCount = 0;
int32_t GlxBoundVisualCount = 0;
int32_t GlxLayerPlanesFound = 0;

void SetGlxPixelFormatHooks(const GlxPixelFormatHooks& hooks) { PixelFormatSeam.set(hooks); }
GlxPixelFormatHooks GetGlxPixelFormatHooks() { return PixelFormatSeam.get(); }

void ResetGlxVisualCounts() {
    Counts = CountState();
    LayerFlag = 0;
    CountedTotal = 0;
    GlxLayerPlanesFound = 0;
    PseudoCount = TrueCount = 1;
}

// Returns 1 when the format is accepted. The answer depends on the formats already tallied, so a
// pass must start with ResetCounters and go through the formats in the same order to get the same
// selection.
int TallyPixelFormat(const GlxFormatDescriptor& f, bool softwareOnly) {
    if (!(f.flags & kPfdDrawToWindow)) return 0;
    int ci = f.pixelType == 1 ? 1 : 0;
    int db = (f.flags & kPfdDoubleBuffer) ? 1 : 0;
    if (IsGeneric(f.flags) && !IsAccelerated(f.flags)) {
        // A plain software format is dropped once a hardware format of the same colour kind and
        // buffering has been counted. If the software format comes first, both are accepted.
        if (Counts.counters[ci][db][0] != 0) return 0;
        ++Counts.counters[ci][db][1];
        return 1;
    }
    // Returning before the hardware counter moves keeps it at zero, so with softwareOnly no
    // software format is turned away above.
    if (softwareOnly) return 0;
    if (LayerFlag && f.layerPlanes == 0) return 0;
    ++Counts.counters[ci][db][0];
    return 1;
}

void CountPixelFormats(int32_t* colorIndexCount, int32_t* rgbaCount, bool softwareOnly, bool oneVisualPerFormat,
                       bool overlaySupport) {
    Enumeration e;
    GlxFormatDescriptor d;
    // The flag has to be settled over the whole list before the tally starts, since it decides
    // whether hardware formats without layer planes are accepted.
    LayerFlag = 0;
    if (overlaySupport)
        for (int32_t i = 1; i <= e.count && !LayerFlag; ++i)
            if (e.describe(i, &d) && d.layerPlanes != 0) LayerFlag = 1;
    ResetCounters();
    int32_t formats[2] = {}, planes[2] = {};
    for (int32_t i = 1; i <= e.count; ++i) {
        if (!e.describe(i, &d) || !TallyPixelFormat(d, softwareOnly)) continue;
        ++Counts.total;
        ++formats[d.pixelType == 1];
        if (d.pixelType == 1) AddDepth(d.colorBits);
        if (!overlaySupport) continue;
        // Each usable layer plane becomes a configuration of its own and adds to the total: a
        // format with two usable planes accounts for three entries.
        for (int32_t plane = 1; plane <= d.layerPlanes; ++plane) {
            GlxFormatDescriptor p;
            if (!e.describeLayer(i, plane, &p)) continue;
            if (p.pixelType == 1 && p.colorBits > 15) continue;
            ++Counts.planes[p.pixelType == 1];
            ++planes[p.pixelType == 1];
            ++Counts.total;
            if (p.pixelType == 1) AddDepth(p.colorBits);
        }
    }
    std::memset(Counts.wantedKinds, 0, sizeof Counts.wantedKinds);
    int32_t result[2];
    for (int ci = 0; ci < 2; ++ci) {
        if (oneVisualPerFormat) {
            result[ci] = formats[ci] + planes[ci];
            continue;
        }
        // Without one visual per format, each colour kind asks for at most two visuals. Having
        // both kinds of buffering gives wantedKinds {1, 3} and a result of 2; having double only
        // gives {3, 0} and a result of 1.
        bool single = Counts.counters[ci][0][0] + Counts.counters[ci][0][1] > 0;
        bool dbl = Counts.counters[ci][1][0] + Counts.counters[ci][1][1] > 0;
        result[ci] = int32_t(single) + int32_t(dbl);
        int k = 0;
        if (single) Counts.wantedKinds[ci][k++] = 1;
        if (dbl) Counts.wantedKinds[ci][k++] = 3;
    }
    GlxLayerPlanesFound = LayerFlag;
    // Kept apart from Counts.total because the build resets that one, while InitGlxVisualConfigs
    // sizes its array from this.
    CountedTotal = Counts.total;
    if (colorIndexCount) *colorIndexCount = result[1];
    if (rgbaCount) *rgbaCount = result[0];
    Counts.colorIndexCount = result[1];
    Counts.rgbaCount = result[0];
}

void UpdateGlxVisualCounts() {
    // Must be cleared here, since ResetCounters does not touch the depths and repeated updates
    // would otherwise add up.
    std::memset(Counts.depths, 0, sizeof Counts.depths);
    int32_t rgba = 0;
    if (GlxOptions.openGlInUse) {
        const AppliedSettingsRecord& a = AppliedSettings;
        // Software formats alone are counted when desktop-side acceleration is off;
        // InitGlxVisualConfigs passes the same condition to the build.
        CountPixelFormats(nullptr, &rgba, a.desktopSideHardwareAcceleration == 0, a.oneVisualPerPixelFormat != 0,
                          (a.overlaySupport & 1) != 0);
    } else {
        ResetCounters();
        CountedTotal = 0;
    }
    PseudoCount = 1;
    // Only depth 8 matters, and it includes deeper colour-index formats that Capped has reduced to
    // 8 bits.
    for (const auto& pair : Counts.depths)
        if (pair.count && pair.depth == 8) PseudoCount = pair.count;
    TrueCount = rgba < 1 ? 1 : rgba;
}

void GlxOverlayVisualCounts(int32_t* pseudo, int32_t* trueColor) {
    if (pseudo) *pseudo = PseudoCount;
    if (trueColor) *trueColor = TrueCount;
}

// The array must arrive zeroed: fields that do not apply are not written, and a visualId of 0
// marks an entry as unbound. Returns the number of entries filled.
int32_t BuildGlxVisualConfigs(bool softwareOnly, GlxVisualConfig* configs) {
    const AppliedSettingsRecord& a = AppliedSettings;
    bool overlay = (a.overlaySupport & 1) != 0;
    Enumeration e;
    ResetCounters();
    // The capacity comes from the global count, which the caller must set first. Both the format
    // loop and the plane loop stop at it, so the array cannot overrun.
    int32_t n = 0, capacity = GlxVisualConfigCount;
    GlxFormatDescriptor d;
    for (int32_t i = 1; i <= e.count && n < capacity; ++i) {
        if (!e.describe(i, &d) || !TallyPixelFormat(d, softwareOnly)) continue;
        GlxVisualConfig& c = configs[n++];
        c.pixelFormat = i;
        c.layerPlane = 0;
        c.formatFlags = d.flags;
        c.rgba = d.pixelType == 0;
        c.doubleBuffer = (d.flags & kPfdDoubleBuffer) ? 1 : 0;
        c.stereo = (d.flags & kPfdStereo) ? 1 : 0;
        if (c.rgba) {
            c.redSize = d.redBits, c.greenSize = d.greenBits, c.blueSize = d.blueBits, c.alphaSize = d.alphaBits;
            c.accumRedSize = d.accumRedBits, c.accumGreenSize = d.accumGreenBits;
            c.accumBlueSize = d.accumBlueBits, c.accumAlphaSize = d.accumAlphaBits;
            // Alpha is included here, so 8 bits in each of four channels give 32 and 5-5-5 without
            // alpha gives 15. ConfigMatchesVisual later reconciles these sums with the visual's
            // depth.
            c.bufferSize = d.redBits + d.greenBits + d.blueBits + d.alphaBits;
        } else {
            c.bufferSize = d.colorBits;
        }
        c.depthSize = d.depthBits, c.stencilSize = d.stencilBits, c.auxBuffers = d.auxBuffers;
        c.visualRating = kGlxNone;
        c.transparentType = kGlxNone;
        // In this mode just a full 16-bit accumulation buffer survives, marked slow; other sizes
        // are cleared. Any nonzero depth buffer is reported as 24 bits and any stencil as 8.
        if (a.mesaVisualCompat) {
            if (c.accumRedSize == 16 && c.accumGreenSize == 16 && c.accumBlueSize == 16 && c.accumAlphaSize == 16)
                c.visualRating = kGlxSlowConfig;
            else
                c.accumRedSize = c.accumGreenSize = c.accumBlueSize = c.accumAlphaSize = 0;
            if (c.depthSize > 0) c.depthSize = 24;
            if (c.stencilSize > 0) c.stencilSize = 8;
            c.auxBuffers = 0;
        }
        if (!overlay) continue;
        for (int32_t plane = 1; plane <= d.layerPlanes && n < capacity; ++plane) {
            GlxFormatDescriptor p;
            if (!e.describeLayer(i, plane, &p)) continue;
            GlxVisualConfig& l = configs[n++];
            l.pixelFormat = i;
            // A descriptor that gives no layer number falls back to the plane's position. The
            // level is thus nonzero, which is how later code tells a layer from a main-plane
            // entry.
            l.level = l.layerPlane = p.layerPlane != 0 ? p.layerPlane : plane;
            l.formatFlags = p.flags;
            l.rgba = p.pixelType == 0;
            l.doubleBuffer = (p.flags & kPfdDoubleBuffer) ? 1 : 0;
            l.stereo = (p.flags & kPfdStereo) ? 1 : 0;
            l.bufferSize = p.colorBits;
            if (l.rgba) {
                l.redSize = p.redBits, l.greenSize = p.greenBits, l.blueSize = p.blueBits, l.alphaSize = p.alphaBits;
                l.accumRedSize = p.accumRedBits, l.accumGreenSize = p.accumGreenBits;
                l.accumBlueSize = p.accumBlueBits, l.accumAlphaSize = p.accumAlphaBits;
            }
            l.depthSize = p.depthBits, l.stencilSize = p.stencilBits, l.auxBuffers = p.auxBuffers;
            l.visualRating = kGlxNone;
            l.transparentType = kGlxNone;
            if (p.flags & kLpdTransparent) {
                if (l.rgba) {
                    l.transparentType = kGlxTransparentRgb;
                    // Red sits in the lowest byte: 0x00FF8040 gives red 64, green 128 and blue
                    // 255.
                    l.transparentRed = int32_t(p.transparent & 0xFF);
                    l.transparentGreen = int32_t((p.transparent >> 8) & 0xFF);
                    l.transparentBlue = int32_t((p.transparent >> 16) & 0xFF);
                    l.transparentAlpha = 0;
                } else {
                    l.transparentType = kGlxTransparentIndex;
                    l.transparentIndex = int32_t(p.transparent);
                }
            }
        }
    }
    // The first double-buffered entry after index 0 trades places with entry 0 and the rest stay
    // put: single A, single B, double C becomes C, B, A. Each entry carries its own pixelFormat,
    // so its position is free to change.
    if (a.doubleBufferVisualFirst) {
        for (int32_t i = 1; i < n; ++i) {
            if (!configs[i].doubleBuffer) continue;
            GlxVisualConfig t = configs[0];
            configs[0] = configs[i];
            configs[i] = t;
            break;
        }
    }
    return n;
}

// A wanted of -1 accepts either buffering, 0 single and 1 double; layer selects overlay entries
// over main-plane ones. This is not a pure test: it may rewrite bufferSize, and the change stays
// even if the caller picks another entry.
bool ConfigMatchesVisual(GlxVisualConfig& c, const xserver::Visual& v, int32_t wanted, bool layer) {
    // An entry that already has a visual is passed over, so no configuration is bound twice.
    if (c.visualId != 0) return false;
    if (wanted != -1 && wanted != c.doubleBuffer) return false;
    if ((c.level == 0) == layer) return false;
    if (v.klass != (c.rgba ? kTrueColor : kPseudoColor)) return false;
    // A 5-5-5 format counts as 16 bits from here on and so can match a visual of depth 16.
    if (c.rgba && c.bufferSize == 15) c.bufferSize = 16;
    int32_t d = v.depth;
    if (c.bufferSize == d) return true;
    if (d == 8 && !c.rgba && c.bufferSize > 8) {
        c.bufferSize = 8;
        return true;
    }
    // A 24-bit TrueColor visual also accepts 12-bit and 16-bit formats, and 32-bit ones with 8
    // bits each of red, green and blue. The last are then reported as 24 bits, leaving out alpha,
    // unless mesaVisualCompat keeps 32.
    if (d == 24 && c.rgba && v.klass == kTrueColor) {
        if (c.bufferSize == 12 || c.bufferSize == 16) return true;
        if (c.bufferSize == 32 && c.redSize == 8 && c.greenSize == 8 && c.blueSize == 8) {
            if (!AppliedSettings.mesaVisualCompat) c.bufferSize = 24;
            return true;
        }
    }
    return false;
}

namespace {

// Whether candidate should replace kept (both matching main-plane configurations).
bool Better(const GlxVisualConfig& kept, const GlxVisualConfig& later) {
    bool keptGeneric = IsGeneric(kept.formatFlags), laterGeneric = IsGeneric(later.formatFlags);
    bool keptAccel = IsAccelerated(kept.formatFlags), laterAccel = IsAccelerated(later.formatFlags);
    // Hardware beats generic, and accelerated generic beats plain generic. Only when both flags
    // agree do the buffers decide.
    if (keptGeneric && !laterGeneric) return true;
    if (keptGeneric && !keptAccel && laterGeneric && laterAccel) return true;
    if (keptGeneric != laterGeneric || keptAccel != laterAccel) return false;
    bool keptAccum = kept.accumRedSize || kept.accumGreenSize || kept.accumBlueSize || kept.accumAlphaSize;
    bool laterAccum = later.accumRedSize || later.accumGreenSize || later.accumBlueSize || later.accumAlphaSize;
    // Gaining any one buffer that the kept entry lacks is enough. Sizes are not compared, and on a
    // tie the earlier entry stays.
    return (later.depthSize && !kept.depthSize) || (later.stencilSize && !kept.stencilSize) ||
           (laterAccum && !keptAccum);
}

}  // namespace

// Works through the screen's visuals in order and returns how many got a configuration. Binding
// sets visualId, which takes the entry out of the running for later visuals.
int32_t AssignGlxVisuals(GlxVisualConfig* configs, int32_t count, xserver::ScreenRecord* screen,
                         bool oneVisualPerFormat) {
    if (!screen || !configs) return 0;
    bool overlay = (AppliedSettings.overlaySupport & 1) != 0;
    int32_t bound = 0;
    int32_t seen[2] = {};  // visuals met per [colour index]
    for (int32_t vi = 0; vi < screen->visualCount; ++vi) {
        xserver::Visual& v = screen->visuals[vi];
        if (v.klass != kPseudoColor && v.klass != kTrueColor) continue;
        if (oneVisualPerFormat) {
            GlxVisualConfig* chosen = nullptr;
            for (int32_t i = 0; i < count && !chosen; ++i)
                if (ConfigMatchesVisual(configs[i], v, -1, false)) chosen = &configs[i];
            // Layers are tried only after no main-plane entry fits. The overlay fields are written
            // just for layers with a transparent index.
            if (!chosen && overlay) {
                for (int32_t i = 0; i < count && !chosen; ++i)
                    if (ConfigMatchesVisual(configs[i], v, -1, true)) chosen = &configs[i];
                if (chosen && chosen->transparentType == kGlxTransparentIndex)
                    SetVisualOverlay(v, chosen->level, uint32_t(chosen->transparentIndex));
            }
            if (chosen) {
                BindConfig(*chosen, v);
                ++bound;
            }
            continue;
        }
        int ci = v.klass == kPseudoColor ? 1 : 0;
        int32_t wanted = -1;
        // The first visual of a colour kind asks for the first wanted kind, the second for the
        // other, and later ones take either. With {1, 3} the first TrueColor visual wants 0
        // (single), the second 1 (double) and the third -1.
        if (seen[ci] < 2 && Counts.wantedKinds[ci][seen[ci]] != 0) wanted = Counts.wantedKinds[ci][seen[ci]] == 3;
        // Advances even if no configuration is found, so a failed single-buffered request does not
        // shift the next visual's request.
        ++seen[ci];
        GlxVisualConfig* chosen = nullptr;
        // The search runs to the end instead of stopping at the first match, because Better may
        // prefer a later entry.
        for (int32_t i = 0; i < count; ++i) {
            if (!ConfigMatchesVisual(configs[i], v, wanted, false)) continue;
            if (!chosen || Better(*chosen, configs[i])) chosen = &configs[i];
        }
        if (chosen) {
            BindConfig(*chosen, v);
            ++bound;
        }
    }
    return bound;
}

void FreeGlxVisualConfigs() {
    std::free(GlxVisualConfigs);
    GlxVisualConfigs = nullptr;
    GlxVisualConfigCount = 0;
    GlxBoundVisualCount = 0;
    // The screens' own pointers are cleared along with the array, so none is left pointing at
    // freed memory.
    for (int32_t i = 0; i < GlxScreenCount && GlxScreens; ++i) {
        GlxScreens[i].visualConfigs = nullptr;
        GlxScreens[i].visualConfigCount = 0;
    }
}

uint8_t HandleGlxVisualList(const uint8_t* payload, uint32_t length) {
    // The visual list must be handled before the configurations are set up, since
    // InitGlxVisualConfigs binds them to the screen's visuals.
    uint8_t status = xserver::HandleVisualList(payload, length);
    if (status != Success || !GlxOptions.openGlInUse) return status;
    InitGlxVisualConfigs();
    if (!(AppliedSettings.overlaySupport & 1)) return status;
    uint32_t limit = length / uint32_t(sizeof(xserver::Visual));
    // The first 4 bytes are reserved for the entry count, which is known only after the loop.
    std::vector<uint8_t> reply(4, 0);
    uint32_t k = 0;
    // If initialisation failed, the configuration count is 0 and the reply carries an entry count
    // of 0.
    for (int32_t i = 0; GlxLayerPlanesFound && i < GlxVisualConfigCount && k < limit; ++i) {
        const GlxVisualConfig& c = GlxVisualConfigs[i];
        if (c.level == 0 || c.transparentType != kGlxTransparentIndex) continue;
        ++k;
        // Entries are packed into 10 bytes without padding: visual id, type 1, transparent index,
        // level. A level of -1 goes out as 255.
        uint8_t entry[10];
        GlxWrite32(entry, c.visualId, false);
        entry[4] = 1;
        GlxWrite32(entry + 5, uint32_t(c.transparentIndex), false);
        entry[9] = uint8_t(c.level);
        reply.insert(reply.end(), entry, entry + 10);
    }
    GlxWrite32(reply.data(), k, false);
    // Pads the reply to a multiple of 4: three entries make 4 + 30 = 34 bytes, sent as 36.
    reply.resize((reply.size() + 3) & ~size_t(3), 0);
    _DynaBuf* out = MorvoPendingReply.body;
    // An existing reply buffer is reused by setting its length to 0, so the append replaces the
    // old contents.
    if (out) out->length = 0;
    out = DynaBufAppend(out, reply.data(), uint32_t(reply.size()));
    MorvoPendingReply.body = out;
    MorvoPendingReply.minor = 55;
    return out ? 0x80 : BadAlloc;
}

void InitGlxVisualConfigs() {
    if (!GlxOptions.openGlInUse) return;
    FreeGlxVisualConfigs();
    // CountedTotal comes from the last count, so UpdateGlxVisualCounts has to run first. With no
    // formats one entry is still allocated, so that a null result can only mean failure.
    int32_t total = CountedTotal;
    GlxVisualConfigs = static_cast<GlxVisualConfig*>(
        std::calloc(size_t(total > 0 ? total : 1), sizeof(GlxVisualConfig)));
    bool started = false;
    if (GlxVisualConfigs) {
        // Must precede the build, which reads this as its capacity; the next assignment replaces
        // it with the number of entries really filled.
        GlxVisualConfigCount = total;
        const AppliedSettingsRecord& a = AppliedSettings;
        GlxVisualConfigCount = BuildGlxVisualConfigs(a.desktopSideHardwareAcceleration == 0, GlxVisualConfigs);
        xserver::ScreenRecord* screen = xserver::ScreenCount ? xserver::Screens[0] : nullptr;
        GlxBoundVisualCount = AssignGlxVisuals(GlxVisualConfigs, GlxVisualConfigCount, screen,
                                               a.oneVisualPerPixelFormat != 0);
        started = InitGlxServer() == 1;
    }
    // Failure of the allocation or of InitGlxServer releases everything and turns OpenGL off, so a
    // later call returns at once unless the option is set again.
    if (!started) {
        FreeGlxVisualConfigs();
        FreeGlxReplyBuffer();
        GlxOptions.openGlInUse = 0;
    }
}

}  // namespace kvlc::glx
