// GLX start-up: the screens with their operation slots and strings, the driver probe's switches,
// and the version and extension strings other requests read.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "glx/GlxServer.h"
#include "glx/GlxVisualConfigs.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"

namespace kvlc::glx {

// Builds the screen table and its strings, and answers the requests that report versions,
// extensions, visuals, FBConfigs and native draw targets. InitGlxServer cuts surviving contexts
// and drawables loose from the old screens, frees those, and lets BuildGlxStrings probe the
// driver; the outcome of the probe decides which default strings are used. The screens point into
// string variables kept here, so these must not change while the screens are in use. The request
// handlers read the finished table, and InstallGlxStartupHandlers enters them in the dispatch
// rows, the server's own vendor codes for native byte order alone.
int32_t WglMakeCurrentReadSupport = 0;
int32_t FbConfigSupport = 0;

namespace {

Seam<GlxBindingHooks> BindingSeam;
Seam<GlxDisplayHooks> DisplaySeam;

// The default list when GLX 1.3+ is on. The pieces are joined into one string, so each but the
// last needs its closing blank; without it two names would fuse into one.
const char kGlExtensions13[] =
    "GL_ARB_depth_texture GL_ARB_draw_buffers GL_ARB_fragment_program GL_ARB_fragment_program_shadow "
    "GL_ARB_imaging GL_ARB_multisample GL_ARB_multitexture GL_ARB_occlusion_query GL_ARB_point_parameters "
    "GL_ARB_point_sprite GL_ARB_shadow GL_ARB_shadow_ambient GL_ARB_texture_border_clamp "
    "GL_ARB_texture_compression GL_ARB_texture_cube_map GL_ARB_texture_env_add GL_ARB_texture_env_combine "
    "GL_ARB_texture_env_crossbar GL_ARB_texture_env_dot3 GL_ARB_texture_mirrored_repeat "
    "GL_ARB_texture_non_power_of_two GL_ARB_transpose_matrix GL_ARB_vertex_program GL_ARB_window_pos GL_EXT_abgr "
    "GL_EXT_bgra GL_EXT_blend_color GL_EXT_blend_equation_separate GL_EXT_blend_func_separate "
    "GL_EXT_blend_logic_op GL_EXT_blend_minmax GL_EXT_blend_subtract GL_EXT_clip_volume_hint GL_EXT_copy_texture "
    "GL_EXT_draw_range_elements GL_EXT_fog_coord GL_EXT_framebuffer_object GL_EXT_multi_draw_arrays "
    "GL_EXT_packed_pixels GL_EXT_paletted_texture GL_EXT_point_parameters GL_EXT_polygon_offset "
    "GL_EXT_rescale_normal GL_EXT_secondary_color GL_EXT_separate_specular_color GL_EXT_shadow_funcs "
    "GL_EXT_shared_texture_palette GL_EXT_stencil_two_side GL_EXT_stencil_wrap GL_EXT_subtexture GL_EXT_texture "
    "GL_EXT_texture3D GL_EXT_texture_compression_dxt1 GL_EXT_texture_compression_s3tc GL_EXT_texture_edge_clamp "
    "GL_EXT_texture_env_add GL_EXT_texture_env_combine GL_EXT_texture_env_dot3 GL_EXT_texture_filter_anisotropic "
    "GL_EXT_texture_lod GL_EXT_texture_lod_bias GL_EXT_texture_mirror_clamp GL_EXT_texture_object "
    "GL_EXT_texture_rectangle GL_EXT_vertex_array GL_3DFX_texture_compression_FXT1 GL_APPLE_packed_pixels "
    "GL_ATI_draw_buffers GL_ATI_texture_env_combine3 GL_ATI_texture_mirror_once GL_HP_occlusion_test "
    "GL_IBM_texture_mirrored_repeat GL_INGR_blend_func_separate GL_MESA_pack_invert GL_MESA_ycbcr_texture "
    "GL_NV_blend_square GL_NV_depth_clamp GL_NV_fog_distance GL_NV_fragment_program GL_NV_fragment_program_option "
    "GL_NV_fragment_program2 GL_NV_light_max_exponent GL_NV_multisample_filter_hint GL_NV_point_sprite "
    "GL_NV_texgen_reflection GL_NV_texture_compression_vtc GL_NV_texture_env_combine4 GL_NV_texture_expand_normal "
    "GL_NV_texture_rectangle GL_NV_vertex_program GL_NV_vertex_program1_1 GL_NV_vertex_program2 "
    "GL_NV_vertex_program2_option GL_NV_vertex_program3 GL_OES_compressed_paletted_texture GL_SGI_color_matrix "
    "GL_SGI_color_table GL_SGIS_generate_mipmap GL_SGIS_multisample GL_SGIS_point_parameters "
    "GL_SGIS_texture_border_clamp GL_SGIS_texture_edge_clamp GL_SGIS_texture_lod GL_SGIX_depth_texture "
    "GL_SGIX_shadow GL_SGIX_shadow_ambient GL_SUN_slice_accum";

// The GLX 1.3+ switch: turned off for the rest of the run by a probe that found no FBConfigs or
// no pbuffers.
bool Glx13Off = false;
// The first three own the text that the vendor, version and extensions pointers of each GlxScreen
// refer to. Assigning to them can move that text, so BuildGlxStrings takes the pointers after its
// assignments.
std::string GlxVendorString, GlxVersionString, GlxExtensionsString, GlVersionLimit, GlExtensions;

}  // namespace

void SetGlxBindingHooks(const GlxBindingHooks& hooks) { BindingSeam.set(hooks); }
GlxBindingHooks GetGlxBindingHooks() { return BindingSeam.get(); }
void SetGlxDisplayHooks(const GlxDisplayHooks& hooks) { DisplaySeam.set(hooks); }
GlxDisplayHooks GetGlxDisplayHooks() { return DisplaySeam.get(); }

// Forgets what the probe found but leaves built screens and strings alone; they change with the
// next build after FreeGlxScreens.
void ResetGlxSwitches() {
    Glx13Off = false;
    WglPbufferSupport = WglMakeCurrentReadSupport = FbConfigSupport = 0;
}

// The setting alone is not enough: a probe that found too little sets Glx13Off, which outlasts
// FreeGlxScreens and holds until ResetGlxSwitches.
bool Glx13Enabled() { return AppliedSettings.glx13Support != 0 && !Glx13Off; }
const char* GlxGlVersionLimit() { return GlVersionLimit.empty() ? "1.1" : GlVersionLimit.c_str(); }
const char* GlxGlExtensions() { return GlExtensions.c_str(); }

void FreeGlxScreens() {
    if (!GlxScreens) return;
    // The config arrays are released with free, so whoever fills fbConfigs must allocate with
    // malloc; the screen array itself comes from new[] in BuildGlxStrings.
    for (int32_t i = 0; i < GlxScreenCount; ++i) std::free(GlxScreens[i].fbConfigs);
    delete[] GlxScreens;
    GlxScreens = nullptr;
    GlxScreenCount = 0;
}

int32_t BuildGlxStrings(int32_t screenCount) {
    // A table that is already built is kept, whatever screenCount says; a rebuild needs
    // FreeGlxScreens first.
    if (GlxScreens) return GlxScreenCount;
    GlxBindingHooks hooks = BindingSeam.get();
    // Allocates one entry even for a count of 0, so that GlxScreens is set. The ()
    // value-initialises the entries, which the += on fbConfigCount relies on.
    GlxScreens = new GlxScreen[screenCount > 0 ? screenCount : 1]();
    for (int32_t i = 0; i < screenCount; ++i) {
        GlxScreen& s = GlxScreens[i];
        if (hooks.fillSlots) hooks.fillSlots(&s);
        s.visualConfigs = GlxVisualConfigs;
        s.visualConfigCount = GlxVisualConfigCount;
        for (int32_t k = 0; k < GlxVisualConfigCount; ++k) s.fbConfigCount += GlxVisualConfigs[k].visualId != 0;
        if (screenCount > 1) LogPrint(LOG_INFO, "Screen number: %d\n", int(i));
        // The probe gets a screen whose slots and visuals are already filled in. One success
        // switches FBConfigs on for the whole server; a failure on another screen does not take it
        // back.
        if (hooks.probe && hooks.probe(&s)) FbConfigSupport = 1;
    }
    bool with13 = false;
    if (Glx13Enabled()) {
        if (!FbConfigSupport) {
            LogPrint(LOG_WARN, "GLX: FBConfigs not supported, disabling GLX 1.3+ support\n");
            Glx13Off = true;
        } else if (!WglPbufferSupport) {
            LogPrint(LOG_WARN, "GLX: Pbuffers not supported, disabling GLX 1.3+ support\n");
            Glx13Off = true;
        } else {
            with13 = true;
        }
    }
    auto pick = [](const std::string& setting, const char* fallback) {
        return setting.empty() ? std::string(fallback) : setting;
    };
    // A configured string wins unless it is empty. Of GlxServerStrings, row 0 is the GL version
    // limit, 2 the vendor, 3 the GL extensions, 4 the GLX version and 5 the GLX extensions; row 1
    // is the text RequiresPbufferConfigs searches.
    GlxVendorString = pick(GlxServerStrings[2], "Tavmer DSR");
    GlxVersionString = pick(GlxServerStrings[4], with13 ? "1.4" : "1.2");
    // Chooses among three lists: GLX 1.3+ is on; FBConfigs work but 1.3+ is off, for instance for
    // want of pbuffers, so they are offered through GLX_SGIX_fbconfig; or there are no FBConfigs.
    const char* extensions = with13            ? "GLX_ARB_multisample GLX_EXT_visual_info GLX_EXT_visual_rating "
                                                 "GLX_EXT_import_context "
                             : FbConfigSupport ? "GLX_EXT_visual_info GLX_EXT_visual_rating GLX_EXT_import_context "
                                                 "GLX_SGIX_fbconfig "
                                               : "GLX_EXT_visual_info GLX_EXT_visual_rating GLX_EXT_import_context ";
    GlxExtensionsString = pick(GlxServerStrings[5], extensions);
    GlVersionLimit = pick(GlxServerStrings[0], with13 ? "1.4" : "1.1");
    GlExtensions = pick(GlxServerStrings[3], with13 ? kGlExtensions13 : "GL_EXT_abgr GL_EXT_bgra ");
    for (int32_t i = 0; i < screenCount; ++i) {
        GlxScreens[i].vendor = GlxVendorString.c_str();
        GlxScreens[i].version = GlxVersionString.c_str();
        GlxScreens[i].extensions = GlxExtensionsString.c_str();
    }
    GlxScreenCount = screenCount;
    return screenCount;
}

namespace {

// The settings the start-up log reports, as last logged.
struct LoggedSettings {
    int32_t direct = -1, softwareOnly = -1, onePerFormat = -1, overlay = -1, glx13 = -1;
    bool operator==(const LoggedSettings&) const = default;
};
LoggedSettings LastLogged;
bool FirstStart = true;

const char* Enabled(int32_t on) { return on ? "Enabled" : "Disabled"; }

void LogSettings() {
    const AppliedSettingsRecord& a = AppliedSettings;
    LoggedSettings now{0, a.desktopSideHardwareAcceleration == 0, a.oneVisualPerPixelFormat != 0,
                       (a.overlaySupport & 1) != 0, Glx13Enabled()};
    bool changed = !(now == LastLogged);
    // Stored before the option is tested, so a change is measured against the previous start
    // whether or not that start printed anything.
    LastLogged = now;
    if ((!changed && !FirstStart) || !GlxOptions.logGlxInfo) return;
    LogPrint(LOG_INFO, "                      GLX Settings\n\n");
    LogPrint(LOG_INFO, "            Direct Rendering: %s\n", Enabled(now.direct));
    LogPrint(LOG_INFO, "       Hardware Acceleration: %s\n", Enabled(!now.softwareOnly));
    LogPrint(LOG_INFO, " One Visual Per Pixel Format: %s\n", Enabled(now.onePerFormat));
    LogPrint(LOG_INFO, "                     Overlay: %s\n", Enabled(now.overlay));
    LogPrint(LOG_INFO, "                    GLX 1.3+: %s\n", Enabled(now.glx13));
    LogPrint(LOG_INFO, "\n");
    LogPrint(LOG_INFO, "OpenGL Visual Configs                                \n");
    LogPrint(LOG_INFO, "pxl     visual  x  bf lv rg d st colorbuffer ax dp st\n");
    LogPrint(LOG_INFO, "fmt   id dep cl sp sz l  ci b ro  r  g  b  a bf th cl\n");
    LogPrint(LOG_INFO, "-----------------------------------------------------\n");
    for (int32_t i = 0; i < GlxScreenCount; ++i) {
        for (int32_t k = 0; k < GlxScreens[i].visualConfigCount; ++k) {
            const GlxVisualConfig& c = GlxScreens[i].visualConfigs[k];
            // The arguments must follow the column headings above: bufferSize fills both dep and
            // sz, sp is a fixed 0, and the rg/ci column shows r or c. Class 4 prints as tc,
            // another class as ps.
            LogPrint(LOG_INFO, "%3d 0x%2x %3d %2s %2d %2d %2d %c%c %c %c  %2d %2d %2d %2d %2d %2d %2d\n",
                     int(c.pixelFormat), unsigned(c.visualId), int(c.bufferSize), c.visualClass == 4 ? "tc" : "ps", 0,
                     int(c.bufferSize), int(c.level), c.rgba ? 'r' : ' ', c.rgba ? ' ' : 'c',
                     c.doubleBuffer ? 'y' : ' ', c.stereo ? 'y' : ' ', int(c.redSize), int(c.greenSize),
                     int(c.blueSize), int(c.alphaSize), int(c.auxBuffers), int(c.depthSize), int(c.stencilSize));
        }
    }
    LogPrint(LOG_INFO, "\n");
}

}  // namespace

// Writes a config as 33 values known by position. GetFBConfigs names the positions by number in
// kPairs and ReplaceConfigsWithoutPbuffers tests value 19, so a value inserted in the middle must
// be carried through to both.
void FillGlxFbConfig(GlxFbConfig& f, const GlxVisualConfig& c, uint32_t id, bool window, bool bitmap, bool pbuffer,
                     int32_t maxWidth, int32_t maxHeight, int32_t maxPixels, int32_t sampleBuffers, int32_t samples) {
    static const uint32_t kVisualTypes[6] = {0x8007, 0x8006, 0x8005, 0x8004, 0x8002, 0x8003};
    // Window and pbuffer make 1 | 4 = 5, and value 18 becomes 1; a config for pbuffers alone is
    // exactly 4 and gets 0 there.
    uint32_t drawable = (window ? 1u : 0u) | (bitmap ? 2u : 0u) | (pbuffer ? 4u : 0u);
    const int32_t values[33] = {int32_t(id),
                                c.bufferSize,
                                c.level,
                                c.doubleBuffer,
                                c.stereo,
                                c.auxBuffers,
                                c.redSize,
                                c.greenSize,
                                c.blueSize,
                                c.alphaSize,
                                c.depthSize,
                                c.stencilSize,
                                c.accumRedSize,
                                c.accumGreenSize,
                                c.accumBlueSize,
                                c.accumAlphaSize,
                                c.visualClass == 4 ? 1 : 2,
                                int32_t(drawable),
                                drawable == 4 ? 0 : 1,
                                c.visualClass >= 0 && c.visualClass <= 5 ? int32_t(kVisualTypes[c.visualClass]) : 0,
                                c.visualRating,
                                c.transparentType,
                                c.transparentIndex,
                                c.transparentRed,
                                c.transparentGreen,
                                c.transparentBlue,
                                c.transparentAlpha,
                                maxWidth,
                                maxHeight,
                                maxPixels,
                                sampleBuffers,
                                samples,
                                int32_t(c.visualId)};
    for (int i = 0; i < 33; ++i) f.value[i] = uint32_t(values[i]);
}

uint32_t NewFbConfigId() { return xserver::NewServerResourceId(0); }

bool RequiresPbufferConfigs() { return GlxServerStrings[1].find("GLX_PBUFFER_BIT,1") != std::string::npos; }

// Overwrites true-colour configs that lack pbuffers with a copy of one that has them: the closest
// before it, or the first in the list when none precedes. With A lacking, B capable, C lacking and
// D capable, A and C become copies of B. Configs of other classes stay, and so does the whole list
// when no capable config exists.
void ReplaceConfigsWithoutPbuffers(GlxScreen* screen) {
    auto trueColor = [](const GlxFbConfig& f) { return f.value[19] == 0x8002; };
    auto pbuffer = [](const GlxFbConfig& f) { return (f.value[kFbDrawableType] & 4) != 0; };
    const GlxFbConfig* first = nullptr;
    for (int32_t i = 0; i < screen->fbConfigCount && !first; ++i)
        if (trueColor(screen->fbConfigs[i]) && pbuffer(screen->fbConfigs[i])) first = &screen->fbConfigs[i];
    if (!first) return;
    const GlxFbConfig* nearest = first;
    for (int32_t i = 0; i < screen->fbConfigCount; ++i) {
        GlxFbConfig& f = screen->fbConfigs[i];
        if (!trueColor(f)) continue;
        if (pbuffer(f)) {
            nearest = &f;
            continue;
        }
        // The id survives the copy, so clients can still tell the configs apart; the other values,
        // the visual id included, come from the source.
        uint32_t id = f.value[kFbId];
        f = *nearest;
        f.value[kFbId] = id;
    }
}

namespace {

// A restart frees the driver contexts and screens: contexts and GLX drawables that outlive it
// keep no pointer into them (they answer errors until they are destroyed).
void DetachFromScreens(const GlxBindingHooks& hooks) {
    for (GlxContext* c = GlxContexts; c; c = c->next) {
        // With the freeAllDriverContexts hook, InitGlxServer frees the driver contexts in bulk
        // later. Otherwise each is destroyed here through its screen's slot, which must happen
        // before glxScreen is cleared and the screens are freed.
        if (c->driver && !hooks.freeAllDriverContexts && c->glxScreen && c->glxScreen->destroyContext)
            c->glxScreen->destroyContext(c->driver);
        c->driver = nullptr;
        c->glxScreen = nullptr;
        c->visualConfig = nullptr;
        c->visual = nullptr;
    }
    // No GL call may go through a context whose driver part is gone. While the dispatch is null,
    // the counts that read GL state give 0.
    CurrentGlxContext = nullptr;
    CurrentGlDispatch = nullptr;
    for (int i = 0; i < xserver::MaxClients; ++i) {
        const xserver::ClientResourceTable* t = xserver::GetClientResourceTable(i);
        for (int32_t b = 0; t && t->buckets && b < t->bucketCount; ++b) {
            for (xserver::ResourceEntry* e = t->buckets[b]; e; e = e->next) {
                // Type 0 is ruled out first, so such an entry cannot match a GLX type that is
                // itself still 0. The three types let through must hold a GlxDrawable, as the cast
                // below relies on it.
                if (!e->type || (e->type != GlxWindowType && e->type != GlxPixmapType && e->type != GlxPbufferType))
                    continue;
                auto* d = static_cast<GlxDrawable*>(e->value);
                d->config = nullptr;
                d->glxScreen = nullptr;
            }
        }
    }
}

}  // namespace

// The order matters. Contexts are detached while the old screens still exist, since their
// destroyContext slot may be needed. The build follows the freeing, or it would return the old
// table. LogSettings comes after the build because it prints the new visuals and the outcome of
// the probe.
int InitGlxServer() {
    GlxBindingHooks hooks = BindingSeam.get();
    DetachFromScreens(hooks);
    FreeGlxScreens();
    InitGlxResourceTypes();
    BuildGlxStrings(1);
    if (hooks.freeAllDriverContexts) hooks.freeAllDriverContexts();
    LogSettings();
    FirstStart = false;
    return 1;
}

// ---- requests ------------------------------------------------------------------------------

namespace {

// Words in the client's byte order after a header.
int WordsReply(GlxClientState* s, const uint32_t* header, int headerCount, const std::vector<uint32_t>& data) {
    // The reply length is counted in 4-byte words, which is the size of data as it stands. The
    // data words are put into the client's byte order below, one by one.
    if (AppendGlxReplyHeader(s, uint32_t(data.size()), header, headerCount) != Success) return BadAlloc;
    if (data.empty()) return Success;
    std::vector<uint8_t> bytes(data.size() * 4);
    for (size_t i = 0; i < data.size(); ++i) GlxWrite32(bytes.data() + 4 * i, data[i], GlxSwapped(s));
    return AppendGlxReply(int32_t(bytes.size()), bytes.data()) == int32_t(bytes.size()) ? Success : BadAlloc;
}

int QueryVersion(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 12)) return BadLength;
    s->clientMajor = int32_t(GlxField(s, r, 4));
    s->clientMinor = int32_t(GlxField(s, r, 8));
    uint32_t major = 1, minor = WglPbufferSupport ? 4 : 2;
    if (!GlxServerStrings[0].empty()) {
        double x = std::strtod(GlxVersionString.c_str(), nullptr);
        if (x > 0) {
            major = uint32_t(x);
            // (1.4 - 1) * 10 falls slightly below 4 in binary floating point and would truncate to
            // 3; the 1e-6 lifts it to 4. The % 10 keeps a single digit.
            minor = uint32_t((x - double(major)) * 10 + 1e-6) % 10;
        }
    }
    const uint32_t words[2] = {major, minor};
    return AppendGlxReplyHeader(s, 0, words, 2);
}

int StringReply(GlxClientState* s, const char* text) {
    uint32_t length = uint32_t(std::strlen(text));
    // The count sent includes the closing NUL, and (length + 4) / 4 is the number of words that
    // hold length + 1 bytes: a text of 3 characters takes 1 word, one of 4 takes 2. The rest of
    // the last word is zeros.
    const uint32_t header[2] = {0, length + 1};
    if (AppendGlxReplyHeader(s, (length + 4) / 4, header, 2) != Success) return BadAlloc;
    std::string padded(size_t((length + 4) / 4) * 4, '\0');
    std::memcpy(padded.data(), text, length);
    return AppendGlxReply(int32_t(padded.size()), padded.data()) == int32_t(padded.size()) ? Success : BadAlloc;
}

bool ValidScreen(uint32_t screen) { return GlxScreens && screen < uint32_t(GlxScreenCount); }

int QueryExtensionsString(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 8)) return BadLength;
    uint32_t screen = GlxField(s, r, 4);
    if (!ValidScreen(screen)) return GlxFail(s, screen, BadValue);
    return StringReply(s, GlxScreens[screen].extensions ? GlxScreens[screen].extensions : "");
}

int QueryServerString(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 12)) return BadLength;
    uint32_t screen = GlxField(s, r, 4), name = GlxField(s, r, 8);
    if (!ValidScreen(screen)) return GlxFail(s, screen, BadValue);
    const GlxScreen& g = GlxScreens[screen];
    // Null stands for two cases that the next steps keep apart: a name outside 1 to 3 fails with
    // BadValue, while a valid name without text is answered with an empty string.
    const char* text = name == 1 ? g.vendor : name == 2 ? g.version : name == 3 ? g.extensions : nullptr;
    if (name < 1 || name > 3) return GlxFail(s, name, BadValue);
    return StringReply(s, text ? text : "");
}

int ClientInfo(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 16)) return BadLength;
    s->clientMajor = int32_t(GlxField(s, r, 4));
    s->clientMinor = int32_t(GlxField(s, r, 8));
    uint32_t count = GlxField(s, r, 12);
    // The client's count is capped by the bytes that came after the first 16. A request of 6 units
    // leaves 6 * 4 - 16 = 8 bytes, so a count of 50 is cut to 8, and strnlen stops earlier at a
    // NUL.
    int64_t room = int64_t(s->client->requestLength) * 4 - 16;
    size_t n = size_t(int64_t(count) < room ? int64_t(count) : room);
    const char* text = reinterpret_cast<const char*>(r + 16);
    n = strnlen(text, n);
    auto* copy = static_cast<char*>(std::malloc(n + 1));
    if (!copy) return BadAlloc;
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    // The old list is freed once the copy exists, so the client keeps it when the allocation
    // fails. The new one comes from malloc to match this free the next time.
    std::free(s->clientExtensions);
    s->clientExtensions = copy;
    return Success;
}

int GetVisualConfigs(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 8)) return BadLength;
    uint32_t screen = GlxField(s, r, 4);
    if (!ValidScreen(screen)) return GlxFail(s, screen, BadValue);
    const GlxScreen& g = GlxScreens[screen];
    // Native-order clients that announced 1.1 get 1 in place of kGlxNone as rating and transparent
    // type. The version is the one QueryVersion or ClientInfo stored earlier.
    bool glx11 = !GlxSwapped(s) && s->clientMajor == 1 && s->clientMinor == 1;
    auto none = [&](int32_t v) { return uint32_t(glx11 && v == kGlxNone ? 1 : v); };
    std::vector<uint32_t> data;
    uint32_t n = 0;
    for (int32_t i = 0; i < g.visualConfigCount; ++i) {
        const GlxVisualConfig& c = g.visualConfigs[i];
        if (!c.visualId) continue;
        ++n;
        // These 18 values carry no tags: the client knows them by position, so their order is
        // fixed. The 20 words after them are tag and value pairs, the last pair a zero filler.
        // Together they make the 38 words per visual that the header states.
        const int32_t core[18] = {
            int32_t(c.visualId), c.visualClass,  c.rgba,         c.redSize,        c.greenSize,
            c.blueSize,          c.alphaSize,    c.accumRedSize, c.accumGreenSize, c.accumBlueSize,
            c.accumAlphaSize,    c.doubleBuffer, c.stereo,       c.bufferSize,     c.depthSize,
            c.stencilSize,       c.auxBuffers,   c.level};
        for (int32_t v : core) data.push_back(uint32_t(v));
        const uint32_t pairs[20] = {0x20,   none(c.visualRating),         0x23,   none(c.transparentType),
                                    0x25,   uint32_t(c.transparentRed),   0x26,   uint32_t(c.transparentGreen),
                                    0x27,   uint32_t(c.transparentBlue),  0x28,   uint32_t(c.transparentAlpha),
                                    0x24,   uint32_t(c.transparentIndex), 100001, uint32_t(c.samples),
                                    100000, uint32_t(c.sampleBuffers),    0,      0};
        data.insert(data.end(), pairs, pairs + 20);
    }
    const uint32_t header[2] = {n, 38};
    return WordsReply(s, header, 2, data);
}

// GetFBConfigs (minor 21: exactly 2 units, screen at 4) and GetFBConfigsSGIX (more than 3 units,
// screen at 12).
template <bool Sgix>
int GetFBConfigs(GlxClientState* s, uint8_t* r) {
    uint32_t units = s->client->requestLength;
    if (Sgix ? units <= 3 : units != 2) return BadLength;
    uint32_t screen = GlxField(s, r, Sgix ? 12 : 4);
    if (!ValidScreen(screen)) return GlxFail(s, screen, BadValue);
    const GlxScreen& g = GlxScreens[screen];
    // Maps each attribute to its position in the values FillGlxFbConfig writes. A pair added here
    // also changes the array size and the 34 in the header, which counts pairs, so 68 words per
    // config.
    static const struct {
        uint32_t attribute;
        int field;  // -1: GLX_RGBA from the render type
    } kPairs[34] = {{0x8013, 0},  {2, 1},       {3, 2},       {5, 3},       {6, 4},       {7, 5},      {8, 6},
                    {9, 7},       {10, 8},      {11, 9},      {12, 10},     {13, 11},     {14, 12},    {15, 13},
                    {16, 14},     {17, 15},     {0x8011, 16}, {0x8010, 17}, {0x8012, 18}, {0x22, 19},  {0x20, 20},
                    {0x23, 21},   {0x24, 22},   {0x25, 23},   {0x26, 24},   {0x27, 25},   {0x28, 26},  {0x8016, 27},
                    {0x8017, 28}, {0x8018, 29}, {0x800B, 32}, {4, -1},      {100001, 31}, {100000, 30}};
    std::vector<uint32_t> data;
    // BuildGlxStrings counts configs from the visuals without creating the array; as long as it is
    // null, the answer is 0 configs.
    int32_t n = g.fbConfigs ? g.fbConfigCount : 0;
    for (int32_t i = 0; i < n; ++i) {
        const GlxFbConfig& f = g.fbConfigs[i];
        for (const auto& p : kPairs) {
            data.push_back(p.attribute);
            // FillGlxFbConfig stores render type 1 for visual class 4 and 2 for the rest, so bit 0
            // gives 1 or 0.
            data.push_back(p.field < 0 ? (f.value[kFbRenderType] & 1) : f.value[p.field]);
        }
    }
    const uint32_t header[2] = {uint32_t(n), 34};
    return WordsReply(s, header, 2, data);
}

// ---- own vendor codes (native byte order only) ----------------------------------------------

int DirectRenderingQuery(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 16)) return BadLength;
    int16_t reason = int16_t(GlxRead16(r + 12, false));
    int16_t mode = int16_t(GlxRead16(r + 14, false));
    // Direct rendering has no switch that turns it on: never granted.
    if (GlxOptions.logGlxInfo) {
        const char* why = reason == 1   ? "because DirectGLX flag is 0.\n"
                          : reason == 2 ? "on Windows NT 4.0 or Windows 95.\n"
                          : reason == 4 ? "when color index mode is used.\n"
                                        : "by Xcorvel setting.\n";
        LogPrint(LOG_INFO, "OpenGL: \nDirect Rendering is disabled %s", why);
    }
    // The first word, 0, denies direct rendering. The second is 1 for a mode below 3 while
    // WindowMode is 0. The client's reason has no influence on the answer; it just picks the log
    // text.
    const uint32_t words[3] = {0, uint32_t(mode < 3 && WindowMode.load() == 0 ? 1 : 0), 3};
    return AppendGlxReplyHeader(s, 0, words, 3);
}

uint32_t SingleWindowFlag() { return WindowMode.load() == 0 ? 1 : 0; }

// The context of codes 1026 and 1031 (id at 12), which must draw somewhere.
int TargetContext(GlxClientState* s, const uint8_t* r, GlxContext** c) {
    if (!GlxHolds(s, 16)) return BadLength;
    uint32_t id = GlxRead32(r + 12, false);
    int rc = LookupGlxContext(s, id, c);
    if (rc != Success) return rc;
    // DetachFromScreens leaves a context without its driver part. That and a missing draw target
    // both fail with GLXBadContext, so the callers can use driver and drawDrawable without testing
    // them.
    return (*c)->driver && (*c)->driver->drawDrawable ? Success : GlxFail(s, id, GLXBadContext);
}

int NativeTarget(GlxClientState* s, uint8_t* r) {
    GlxContext* c = nullptr;
    if (int rc = TargetContext(s, r, &c); rc != Success) return rc;
    uint64_t window = uint64_t(uintptr_t(c->driver->drawDrawable->childWindow));
    // The low half of the window handle comes first, the high half in the last word, after the
    // flag. The handle is 0 for a target without a child window; NativeTargets falls back to the
    // pbuffer instead.
    const uint32_t words[5] = {uint32_t(window), uint32_t(c->driver->pixelFormat), uint32_t(c->driver->layerPlane),
                               SingleWindowFlag(), uint32_t(window >> 32)};
    return AppendGlxReplyHeader(s, 0, words, 5);
}

// The handle of a GL drawable: its child window, else its pbuffer.
uint64_t TargetHandle(const GlDrawable* g) {
    if (!g) return 0;
    return uint64_t(uintptr_t(g->childWindow ? g->childWindow : g->pbuffer));
}

int NativeTargets(GlxClientState* s, uint8_t* r) {
    GlxContext* c = nullptr;
    if (int rc = TargetContext(s, r, &c); rc != Success) return rc;
    const GlDrawable* draw = c->driver->drawDrawable;
    const GlDrawable* read = c->driver->readDrawable;
    uint64_t d = TargetHandle(draw), rd = TargetHandle(read);
    // Bit 0 marks the draw target as a window and bit 8 the read target; bits 16 to 23 hold the
    // pixel format and 24 to 31 the layer plane, each cut to 8 bits. Two windows with format 9 and
    // layer 1 give 0x01090101.
    uint32_t packed = (draw->childWindow ? 1u : 0u) | ((read && read->childWindow) ? 1u << 8 : 0u) |
                      ((uint32_t(c->driver->pixelFormat) & 0xFF) << 16) |
                      ((uint32_t(c->driver->layerPlane) & 0xFF) << 24);
    // The high half of each handle goes first here, unlike in NativeTarget. A missing read
    // drawable is sent as handle 0.
    const uint32_t words[6] = {uint32_t(d >> 32), uint32_t(d), uint32_t(rd >> 32),
                               uint32_t(rd),      packed,      SingleWindowFlag()};
    return AppendGlxReplyHeader(s, 0, words, 6);
}

const GlxVisualConfig* ConfigOf(uint32_t screen, uint32_t visualId) {
    return ValidScreen(screen) ? FindGlxVisualConfig(&GlxScreens[screen], visualId) : nullptr;
}

// The formats the screen's device context offers, and whether a layer plane of one describes.
int32_t PixelFormatCount(int32_t format, int32_t layer, bool* layerOk) {
    GlxPixelFormatHooks hooks = GetGlxPixelFormatHooks();
    void* dc = nullptr;
    int32_t count = hooks.open ? hooks.open(&dc) : 0;
    // layerOk is written just when formats were found and the layer is not 0, so the caller must
    // preset it.
    if (count > 0 && layerOk && layer) {
        GlxFormatDescriptor d;
        *layerOk = hooks.describeLayer && hooks.describeLayer(dc, format, layer, &d);
    }
    if (count > 0 && hooks.close) hooks.close(dc);
    return count < 0 ? 0 : count;
}

int SetVisualOverride(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 24)) return BadLength;
    uint32_t screen = GlxRead32(r + 12, false), visual = GlxRead32(r + 16, false);
    int32_t format = int32_t(GlxRead32(r + 20, false));
    // The layer is an optional seventh unit; without it the layer is 0.
    int32_t layer = s->client->requestLength == 7 ? int32_t(GlxRead32(r + 24, false)) : 0;
    if (!ValidScreen(screen)) return GlxFail(s, screen, BadValue);
    if (!ConfigOf(screen, visual)) return GlxFail(s, visual, BadValue);
    bool overlay = (AppliedSettings.overlaySupport & 1) != 0;
    bool layerOk = true;
    // The layer is looked up in the same call as the count, but judged after the format's range,
    // so a bad format is reported first. With overlays off the layer is neither checked nor
    // stored.
    int32_t count = PixelFormatCount(format, layer && overlay ? layer : 0, &layerOk);
    if (format < 1 || format > count) return GlxFail(s, uint32_t(format), BadValue);
    if (layer && overlay && !layerOk) return GlxFail(s, uint32_t(layer), BadValue);
    if (!overlay) layer = 0;
    // p ends at the link to the visual's node or at the null link that closes the list, so one
    // pointer serves both to update an entry and to append one, and a visual has a single entry.
    GlxVisualOverride** p = &s->visualOverrides;
    while (*p && (*p)->visualId != visual) p = &(*p)->next;
    uint32_t stored = 1;
    if (*p) {
        (*p)->pixelFormat = format;
        (*p)->layerPlane = layer;
    } else if (auto* node = static_cast<GlxVisualOverride*>(std::malloc(sizeof(GlxVisualOverride)))) {
        *node = {visual, format, layer, nullptr};
        *p = node;
    } else {
        // A failed allocation raises no X error: the reply carries 0 instead of 1.
        stored = 0;
    }
    if (stored && GlxOptions.logGlxInfo)
        LogPrint(LOG_INFO, "\nSet GLX Visual 0x%x => Pixel Format %d.\n", unsigned(visual), int(format));
    const uint32_t words[1] = {stored};
    return AppendGlxReplyHeader(s, 0, words, 1);
}

int VisualPixelFormat(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 20)) return BadLength;
    uint32_t screen = GlxRead32(r + 12, false), visual = GlxRead32(r + 16, false);
    if (!ValidScreen(screen)) return GlxFail(s, screen, BadValue);
    // Read from the screen's own config; the client's override list is not consulted.
    const GlxVisualConfig* c = ConfigOf(screen, visual);
    if (!c) return GlxFail(s, visual, BadValue);
    const uint32_t words[2] = {uint32_t(c->pixelFormat), uint32_t(c->layerPlane)};
    return AppendGlxReplyHeader(s, 0, words, 2);
}

int SwapHintRect(GlxClientState* s, uint8_t* r) {
    if (!GlxHolds(s, 28)) return BadLength;
    GlxBindingHooks hooks = BindingSeam.get();
    // A missing hook and a hook that turns the rectangle down are answered alike, with the
    // request's code as the bad value. Success sends no reply.
    if (!hooks.addSwapHintRect ||
        !hooks.addSwapHintRect(int32_t(GlxRead32(r + 12, false)), int32_t(GlxRead32(r + 16, false)),
                               int32_t(GlxRead32(r + 20, false)), int32_t(GlxRead32(r + 24, false))))
        return GlxFail(s, 1030, GLXUnsupportedPrivateRequest);
    return Success;
}

}  // namespace

void InstallGlxStartupHandlers(GlxHandlerPair* single, GlxHandlerPair* vendor) {
    // Rows are indexed by minor opcode. Both members are the same function because these handlers
    // read their fields through GlxField, which is given the client's state.
    single[7] = {QueryVersion, QueryVersion};
    single[14] = {GetVisualConfigs, GetVisualConfigs};
    single[18] = {QueryExtensionsString, QueryExtensionsString};
    single[19] = {QueryServerString, QueryServerString};
    single[20] = {ClientInfo, ClientInfo};
    single[21] = {GetFBConfigs<false>, GetFBConfigs<false>};
    const struct {
        uint32_t code;
        // The codes from 1025 to 1031 have no swapped handler: theirs read the request in native
        // order and would misread that of a swapped client.
        GlxRequestHandler native, swapped;
    } codes[] = {{65540, GetFBConfigs<true>, GetFBConfigs<true>},
                 {1025, DirectRenderingQuery, nullptr},
                 {1026, NativeTarget, nullptr},
                 {1028, SetVisualOverride, nullptr},
                 {1029, VisualPixelFormat, nullptr},
                 {1030, SwapHintRect, nullptr},
                 {1031, NativeTargets, nullptr}};
    for (const auto& c : codes) {
        // The vendor codes are no indices themselves, so the row is looked up; a code without a
        // row gives a negative number and is left out.
        int row = LookupGlxOpcode(GlxVendorInfo, c.code);
        if (row >= 0) vendor[row] = {c.native, c.swapped};
    }
}

}  // namespace kvlc::glx
