// GLX start-up: the screens with their operation slots and strings, the driver probe's switches,
// and the version and extension strings other requests read.
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "glx/GlxServer.h"
#include "glx/GlxVisualConfigs.h"

namespace kvlc::glx {

int32_t WglMakeCurrentReadSupport = 0;
int32_t FbConfigSupport = 0;

namespace {

Seam<GlxBindingHooks> BindingSeam;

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
std::string GlxVendorString, GlxVersionString, GlxExtensionsString, GlVersionLimit, GlExtensions;

}  // namespace

void SetGlxBindingHooks(const GlxBindingHooks& hooks) { BindingSeam.set(hooks); }
GlxBindingHooks GetGlxBindingHooks() { return BindingSeam.get(); }

void ResetGlxSwitches() {
    Glx13Off = false;
    WglPbufferSupport = WglMakeCurrentReadSupport = FbConfigSupport = 0;
}

bool Glx13Enabled() { return AppliedSettings.glx13Support != 0 && !Glx13Off; }
const char* GlxGlVersionLimit() { return GlVersionLimit.empty() ? "1.1" : GlVersionLimit.c_str(); }
const char* GlxGlExtensions() { return GlExtensions.c_str(); }

void FreeGlxScreens() {
    if (!GlxScreens) return;
    for (int32_t i = 0; i < GlxScreenCount; ++i) std::free(GlxScreens[i].fbConfigs);
    delete[] GlxScreens;
    GlxScreens = nullptr;
    GlxScreenCount = 0;
}

int32_t BuildGlxStrings(int32_t screenCount) {
    if (GlxScreens) return GlxScreenCount;
    GlxBindingHooks hooks = BindingSeam.get();
    GlxScreens = new GlxScreen[screenCount > 0 ? screenCount : 1]();
    for (int32_t i = 0; i < screenCount; ++i) {
        GlxScreen& s = GlxScreens[i];
        if (hooks.fillSlots) hooks.fillSlots(&s);
        s.visualConfigs = GlxVisualConfigs;
        s.visualConfigCount = GlxVisualConfigCount;
        if (screenCount > 1) LogPrint(LOG_INFO, "Screen number: %d\n", int(i));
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
    GlxVendorString = pick(GlxServerStrings[2], "Tavmer DSR");
    GlxVersionString = pick(GlxServerStrings[4], with13 ? "1.4" : "1.2");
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

int InitGlxServer() {
    GlxBindingHooks hooks = BindingSeam.get();
    FreeGlxScreens();
    InitGlxResourceTypes();
    BuildGlxStrings(1);
    if (hooks.freeAllDriverContexts) hooks.freeAllDriverContexts();
    return 1;
}

}  // namespace kvlc::glx
