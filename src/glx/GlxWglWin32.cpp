// The WGL binding of the GLX server: driver contexts with share groups and a make-current cache,
// GL drawables (child windows of class "DQR-GLX-Wnd" over X windows, pixmap memory DCs,
// pbuffers), the driver probe that builds the FBConfigs, and the pixel-format enumeration (on the
// main window's, the display device's or the screen's device context).
#define NOMINMAX
#include <windows.h>

#include "glx/GlxWglWin32.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/Seam.h"
#include "glx/GlxServer.h"
#include "glx/GlxSingle.h"
#include "glx/GlxVisualConfigs.h"
#include "xserver/Drawable.h"
#include "xserver/Pixmap.h"
#include "xserver/Resource.h"
#include "xserver/Screen.h"
#include "xserver/Window.h"

namespace kvlc::glx {

namespace xs = kvlc::xserver;

namespace {

// ---- WGL extension constants and entries ----------------------------------------------------

constexpr int kWglDrawToWindow = 0x2001, kWglDrawToBitmap = 0x2002, kWglDoubleBuffer = 0x2011, kWglStereo = 0x2012,
              kWglPixelType = 0x2013, kWglRedBits = 0x2015, kWglGreenBits = 0x2017, kWglBlueBits = 0x2019,
              kWglAlphaBits = 0x201B, kWglAccumRedBits = 0x201E, kWglAccumGreenBits = 0x201F,
              kWglAccumBlueBits = 0x2020, kWglAccumAlphaBits = 0x2021, kWglDepthBits = 0x2022, kWglStencilBits = 0x2023,
              kWglAuxBuffers = 0x2024, kWglDrawToPbuffer = 0x202D, kWglMaxPbufferPixels = 0x202E,
              kWglMaxPbufferWidth = 0x202F, kWglMaxPbufferHeight = 0x2030, kWglTransparentRed = 0x2037,
              kWglTransparentGreen = 0x2038, kWglTransparentBlue = 0x2039, kWglTransparentAlpha = 0x203A,
              kWglTransparentIndex = 0x203B, kWglPbufferLargest = 0x2033, kWglSampleBuffers = 0x2041,
              kWglSamples = 0x2042;

// Extension functions are not exported by opengl32.dll, so these signatures are needed to call
// them through pointers found at run time.
typedef const char*(WINAPI* GetExtensionsStringFn)(HDC dc);
typedef BOOL(WINAPI* GetPixelFormatAttribivFn)(HDC dc, int format, int layer, UINT n, const int* names, int* values);
typedef HANDLE(WINAPI* CreatePbufferFn)(HDC dc, int format, int width, int height, const int* attributes);
typedef HDC(WINAPI* GetPbufferDCFn)(HANDLE pbuffer);
typedef int(WINAPI* ReleasePbufferDCFn)(HANDLE pbuffer, HDC dc);
typedef BOOL(WINAPI* DestroyPbufferFn)(HANDLE pbuffer);
typedef BOOL(WINAPI* MakeContextCurrentFn)(HDC draw, HDC read, HGLRC context);
typedef BOOL(WINAPI* SwapIntervalFn)(int interval);
typedef void(WINAPI* SwapHintRectFn)(int x, int y, int width, int height);
typedef const unsigned char*(WINAPI* GetStringFn)(unsigned name);
typedef void(WINAPI* VoidFn)();

// Null when the driver lacks the entry or no GL context is current, since wglGetProcAddress
// answers for the current context. Look entries up after a successful make-current, and test the
// result before calling it.
template <class F>
F WglEntry(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(wglGetProcAddress(name)));
}
// For the functions opengl32.dll exports itself, such as glFlush, glEnable and glGetString, which
// wglGetProcAddress need not return. The lookup works without a current context, though calling
// the result still needs one. Null when the DLL does not load or does not export the name.
template <class F>
F GlExport(const char* name) {
    // The module handle is got once for each F the template is used with and is never freed.
    // Further loads of the same DLL only raise its reference count.
    static HMODULE opengl = LoadLibraryA("opengl32.dll");
    return opengl ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(opengl, name))) : nullptr;
}

// InstallGlxWglWin32 registers this class. The short-lived windows of Probe and CreatePbuffer use
// it as well as the visible GL children, so it must be registered before any of them runs.
const char kChildClass[] = "DQR-GLX-Wnd";

// Bit 2 of a window's paint flags: its GL context draws with a generic (software) pixel format.
constexpr uint32_t kGenericGlPaintFlag = 1u << 2;

// A hook left null falls back to the real WGL call, so a test can replace a single call and leave
// the rest real.
Seam<GlxWglCallHooks> WglCalls;

// MakeCurrentCached goes through here. Calling this directly would change the current context
// behind the cache's back and let a later cached call return early on a wrong match.
BOOL WglMakeCurrent(HDC dc, HGLRC context) {
    auto call = WglCalls.get().makeCurrent;
    return call ? call(dc, context) : wglMakeCurrent(dc, context);
}

BOOL WglDeleteContext(HGLRC context) {
    auto call = WglCalls.get().deleteContext;
    return call ? call(context) : wglDeleteContext(context);
}

// ---- driver contexts -------------------------------------------------------------------------

// The binding's part of a driver context.
struct Wgl {
    // Null until the first MakeContextCurrent, because WGL can create a context only on a device
    // context whose pixel format is already set.
    HGLRC context = nullptr;
    // PFD flags of the pixel format in use. They decide whether a window or a bitmap can be drawn
    // to, whether a swap is needed and whether the window counts as drawn by software.
    uint32_t flags = 0;
    // Copied from the configuration, where Probe sets it when the driver says the format draws to
    // pbuffers. It is 0 for a format chosen here instead of taken from the configuration.
    int32_t drawsToPbuffers = 0;
    // Set once the context has been made current or has taken the lists of its share group. Only a
    // made context can serve as the source for wglShareLists.
    int32_t made = 0;
    // Set on a context that was destroyed while it alone held the group's lists. It stays alive
    // until another member has taken them.
    int32_t deferred = 0;
    // The WGL context for the other kind of drawable. When a context moves between a window and a
    // pixmap and its format cannot draw to both, context and altContext change places with their
    // format, layer and flags.
    HGLRC altContext = nullptr;
    int32_t altPixelFormat = 0, altLayer = 0;
    uint32_t altFlags = 0;
    // Looked up at the first bind with a separate read device context and kept per driver context,
    // because WGL extension pointers may differ from one pixel format to another.
    MakeContextCurrentFn makeContextCurrent = nullptr;
};
// The binding exists from CreateGlDriverContext until DeleteWglContexts, so d must be a live
// driver context and not null.
Wgl* W(GlDriverContext* d) { return static_cast<Wgl*>(d->binding); }

std::vector<GlDriverContext*> DriverContexts;            // made current at least once
std::vector<std::vector<GlDriverContext*>> ShareGroups;  // share groups in order

// What is current in WGL, as far as the two cached functions below set it. A null read means that
// reading and drawing use the same device context. WGL keeps the current context per thread while
// this is one record for the process, so it holds only for the one thread that makes these calls.
struct Cache {
    HDC draw = nullptr, read = nullptr;
    HGLRC context = nullptr;
} Current;

// Skips the costly WGL call when nothing changes. Two nulls unbind whatever is current. After a
// failure the record keeps its old content.
bool MakeCurrentCached(HDC dc, HGLRC context) {
    // The read device context must be null too: a context bound with a separate read drawable has
    // to be bound again to read from its draw drawable.
    if (Current.draw == dc && Current.context == context && !Current.read) return true;
    if (!WglMakeCurrent(dc, context)) return false;
    Current = {dc, nullptr, context};
    return true;
}

// Binds separate draw and read device contexts. It fails when the driver has no
// wglMakeContextCurrentARB, and equal device contexts take the plain path, which needs no
// extension.
bool MakeContextCurrentCached(GlDriverContext* d, HDC draw, HDC read, HGLRC context) {
    if (draw == read) return MakeCurrentCached(draw, context);
    Wgl* w = W(d);
    if (!w->makeContextCurrent) {
        // The entry can be looked up only while a context is current, so the context is first
        // bound to the draw device context alone. If the lookup then fails, that binding stays and
        // the cache records it.
        if (!MakeCurrentCached(draw, context)) return false;
        w->makeContextCurrent = WglEntry<MakeContextCurrentFn>("wglMakeContextCurrentARB");
        if (!w->makeContextCurrent) return false;
    }
    if (Current.draw == draw && Current.read == read && Current.context == context) return true;
    if (!w->makeContextCurrent(draw, read, context)) return false;
    Current = {draw, read, context};
    return true;
}

// Null for a context that shares with nobody. The pointer goes into ShareGroups itself, so adding
// or erasing a group makes it invalid.
std::vector<GlDriverContext*>* GroupOf(GlDriverContext* d) {
    for (auto& g : ShareGroups)
        if (std::find(g.begin(), g.end(), d) != g.end()) return &g;
    return nullptr;
}

// Ends the life of d and its binding. The caller must already have taken d out of DriverContexts
// and ShareGroups, or do so before either list is read again.
void DeleteWglContexts(GlDriverContext* d) {
    Wgl* w = W(d);
    // Unbinds before deleting. Otherwise the cache would keep a dead handle, and a new context
    // that happened to get the same handle value would be taken for current.
    if (w->context == Current.context || w->altContext == Current.context) MakeCurrentCached(nullptr, nullptr);
    if (w->context) WglDeleteContext(w->context);
    if (w->altContext) WglDeleteContext(w->altContext);
    delete w;
    delete d;
}

// Gives up the references d holds on its draw and read drawables, which may be one and the same
// object.
void DropDrawables(GlDriverContext* d) {
    GlDrawable* draw = d->drawDrawable;
    GlDrawable* read = d->readDrawable;
    // The pointers are cleared first, so that nothing reached from the drops below finds a
    // drawable through d that is on its way out.
    d->drawDrawable = d->readDrawable = nullptr;
    bool gone = draw && DropGlDrawable(draw);
    // When both are the same object and the first drop already ended it, the second drop would
    // touch freed memory and is left out. If the object survived, the second reference still has
    // to go.
    if (read && !(gone && read == draw)) DropGlDrawable(read);
}

// Frees d, or puts it off while d is the only holder of lists that others in its group still
// expect. Say A was made current and B was created to share with it but never used. Destroying A
// marks it deferred and returns, and the first use of B shares from A and then calls this again
// for A, which is now freed. With force nothing is put off.
void FreeGlDriverContext(GlDriverContext* d, bool force) {
    auto* group = GroupOf(d);
    if (group && W(d)->made) {
        // True only if there is at least one other member and none of them has been made: just
        // then the lists would be lost with d.
        bool othersUnmade = group->size() > 1;
        for (GlDriverContext* m : *group)
            if (m != d && W(m)->made) othersUnmade = false;
        if (othersUnmade) {
            W(d)->deferred = 1;
            if (!force) {
                DropDrawables(d);
                return;
            }
        }
    }
    if (group) {
        group->erase(std::find(group->begin(), group->end(), d));
        // The index comes from the distance to the start of the vector, as GroupOf returns a
        // pointer and not an iterator. After the erase group must not be used.
        if (group->empty()) ShareGroups.erase(ShareGroups.begin() + (group - ShareGroups.data()));
    }
    DeleteWglContexts(d);
}

// The pixel format of the configuration (the screens' own), else one chosen for it.
bool ChooseConfigPixelFormat(GlxVisualConfig* config, GlDriverContext* d) {
    // Pixel formats are numbered from 1, so 0 means that the configuration carries none and one
    // has to be looked for.
    if (config->pixelFormat > 0) {
        d->pixelFormat = config->pixelFormat;
        d->layerPlane = config->layerPlane;
        W(d)->flags = config->formatFlags;
        W(d)->drawsToPbuffers = config->drawsToPbuffers;
        return true;
    }
    PIXELFORMATDESCRIPTOR pfd = {sizeof pfd, 1};
    // GDI support is asked for only without double buffering, as the Win32 descriptor treats the
    // two flags as mutually exclusive.
    pfd.dwFlags = config->doubleBuffer ? PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER
                                       : PFD_DRAW_TO_WINDOW | PFD_SUPPORT_GDI | PFD_SUPPORT_OPENGL;
    if (config->stereo) pfd.dwFlags |= PFD_STEREO;
    pfd.iPixelType = config->rgba ? PFD_TYPE_RGBA : PFD_TYPE_COLORINDEX;
    // The descriptor's fields are single bytes, so the configuration's sizes must lie within 0 to
    // 255 to survive the casts.
    pfd.cColorBits = BYTE(config->bufferSize);
    pfd.cRedBits = BYTE(config->redSize), pfd.cGreenBits = BYTE(config->greenSize);
    pfd.cBlueBits = BYTE(config->blueSize), pfd.cAlphaBits = BYTE(config->alphaSize);
    pfd.cAccumRedBits = BYTE(config->accumRedSize), pfd.cAccumGreenBits = BYTE(config->accumGreenSize);
    pfd.cAccumBlueBits = BYTE(config->accumBlueSize), pfd.cAccumAlphaBits = BYTE(config->accumAlphaSize);
    pfd.cAccumBits = BYTE(config->accumRedSize + config->accumGreenSize + config->accumBlueSize +
                          config->accumAlphaSize);
    pfd.cDepthBits = BYTE(config->depthSize), pfd.cStencilBits = BYTE(config->stencilSize);
    pfd.cAuxBuffers = BYTE(config->auxBuffers);
    // The screen's device context: the null DC has no pixel formats.
    HDC screen = GetDC(nullptr);
    int format = screen ? ChoosePixelFormat(screen, &pfd) : 0;
    if (format) {
        PIXELFORMATDESCRIPTOR chosen = {};
        // ChoosePixelFormat returns the nearest match, not an exact one, so the flags are read
        // back from the chosen format and not taken from the request.
        DescribePixelFormat(screen, format, sizeof chosen, &chosen);
        W(d)->flags = chosen.dwFlags;
    }
    if (screen) ReleaseDC(nullptr, screen);
    if (!format) return false;
    d->pixelFormat = format;
    d->layerPlane = 0;
    W(d)->drawsToPbuffers = 0;
    return true;
}

// Sets up only the records and the pixel format. The WGL context and the actual list sharing wait
// for the first MakeContextCurrent, when there is a device context to create them on. Returns null
// without a configuration, without a pixel format, or for a layer plane while bit 0 of
// overlaySupport is clear.
GlDriverContext* CreateGlDriverContext(GlxVisualConfig* config, GlDriverContext* share, void*) {
    auto* d = new GlDriverContext();
    d->binding = new Wgl();
    if (!config || !ChooseConfigPixelFormat(config, d) ||
        (d->layerPlane != 0 && !(AppliedSettings.overlaySupport & 1))) {
        delete W(d);
        delete d;
        return nullptr;
    }
    // The new context joins the group share is in, or the two start a group. Sharing with any one
    // member is enough, since the group as a whole has one set of lists.
    if (share) {
        if (auto* group = GroupOf(share)) {
            group->push_back(d);
        } else {
            ShareGroups.push_back({share, d});
        }
    }
    return d;
}

// The context leaves DriverContexts first, because ChildWindowProc walks that list and must not
// come upon a context whose drawables or memory are being released. The memory itself may outlive
// this call, see the deferral in FreeGlDriverContext.
void DestroyGlDriverContext(GlDriverContext* d) {
    DriverContexts.erase(std::remove(DriverContexts.begin(), DriverContexts.end(), d), DriverContexts.end());
    DropDrawables(d);
    FreeGlDriverContext(d, false);
}

// Copies the state groups in mask. Having nothing to copy counts as success; a context that was
// never made current has no WGL context yet and gives 0.
int CopyGlDriverContext(GlDriverContext* source, GlDriverContext* destination, uint32_t mask) {
    if (!source || !destination || !mask) return 1;
    HGLRC from = W(source)->context, to = W(destination)->context;
    if (!from || !to) return 0;
    // wglCopyContext refuses a destination that is current, so it is unbound first.
    // CurrentGlxContext is cleared along with it, so that the server does not believe the context
    // is still bound.
    if (to == wglGetCurrentContext()) {
        MakeCurrentCached(nullptr, nullptr);
        CurrentGlxContext = nullptr;
    }
    // Commands still queued in the source would otherwise not be reflected in the state that is
    // copied.
    if (from == wglGetCurrentContext())
        if (auto flush = GlExport<VoidFn>("glFlush")) flush();
    return wglCopyContext(from, to, mask) ? 1 : 0;
}

// ---- the diagnostic dump ---------------------------------------------------------------------

void DumpXDrawable(int level, const char* name, void* x) {
    LogPrint(level, "\txDrawable %s= %p:\n", name, x);
    if (!x) return;
    static const char* const kKinds[] = {"window", "pixmap", "unwindow", "buffer"};
    auto* h = static_cast<xs::DrawableHeader*>(x);
    LogPrint(level, "\t\ttype  = %s\n", h->type < 4 ? kKinds[h->type] : "unknown");
    LogPrint(level, "\t\tdepth = %d\n", h->depth);
    LogPrint(level, "\t\tid    = 0x%x\n", h->id);
}

void DumpGlDrawable(int level, const char* name, GlDrawable* g) {
    LogPrint(level, "\tglDrawable %s %p:\n", name, static_cast<void*>(g));
    if (!g) return;
    HDC dc = static_cast<HDC>(g->dc);
    LogPrint(level, "\t\thDC = %p\n", static_cast<void*>(dc));
    // Clears an error left by an earlier call, so that a non-zero code below can only come from
    // these GetDeviceCaps calls. The null device context is reported without asking for the last
    // error.
    SetLastError(0);
    int bits = GetDeviceCaps(dc, BITSPIXEL), clip = GetDeviceCaps(dc, CLIPCAPS), planes = GetDeviceCaps(dc, PLANES);
    if (DWORD e = dc ? GetLastError() : ERROR_INVALID_HANDLE)
        LogPrint(level, "\t\t\tInvalid hDC (error %d)\n", int(e));
    else
        LogPrint(level, "\t\t\tBITSPIXEL=%d CLIPCAPS=%d PLANES=%d\n", bits, clip, planes);
    HWND window = static_cast<HWND>(g->childWindow);
    LogPrint(level, "\t\thWnd = %p\n", static_cast<void*>(window));
    // GetWindowLongA returns 0 both for a failure and for a style of 0. Only a last error that was
    // cleared beforehand tells the two apart.
    SetLastError(0);
    LONG style = window ? GetWindowLongA(window, GWL_STYLE) : 0;
    if (DWORD e = window ? GetLastError() : ERROR_INVALID_WINDOW_HANDLE)
        LogPrint(level, "\t\t\tInvalid hWnd (error %d)\n", int(e));
    else
        LogPrint(level, "\t\t\tStyle: 0x%xl %s%s\n", unsigned(style), style & WS_CLIPSIBLINGS ? " WS_CLIPSIBLINGS" : "",
                 style & WS_CLIPCHILDREN ? " WS_CLIPCHILDREN" : "");
    DumpXDrawable(level, name, g->xDrawable);
}

// d must not be null, unlike the drawables, which print as a bare null line.
void DumpContext(int level, const char* name, GlDriverContext* d) {
    LogPrint(level, "\tglContext %s %p:\n", name, static_cast<void*>(d));
    LogPrint(level, "\t\thRC = %p\n\t\tiPixelFormat = %d\n\t\tiLayer = %d\n\t\tGLdraw = %p\n\t\tGLread = %p\n",
             static_cast<void*>(W(d)->context), d->pixelFormat, d->layerPlane, static_cast<void*>(d->drawDrawable),
             static_cast<void*>(d->readDrawable));
    DumpGlDrawable(level, "(gc->gd)", d->drawDrawable);
    DumpGlDrawable(level, "(gc->gdread)", d->readDrawable);
}

// One row of the pixel-format table: a format (with its layer count and visible mask) or a layer
// plane of it.
void DumpPixelFormatRow(int number, const GlxFormatDescriptor& f, bool format, int layers, uint32_t visibleMask) {
    // The order is that of the 18 flag columns under the headings DumpGlxState prints, so the
    // table and the headings must change together.
    static const uint32_t kFlags[18] = {PFD_DRAW_TO_WINDOW,      PFD_DRAW_TO_BITMAP,        PFD_SUPPORT_GDI,
                                        PFD_SUPPORT_OPENGL,      PFD_GENERIC_FORMAT,        PFD_NEED_PALETTE,
                                        PFD_NEED_SYSTEM_PALETTE, PFD_SWAP_EXCHANGE,         PFD_SWAP_COPY,
                                        PFD_SWAP_LAYER_BUFFERS,  PFD_GENERIC_ACCELERATED,   0x2000u /* direct draw */,
                                        0x4000u /* Direct3D */,  0x8000u /* composition */, 0x10000u /* (reserved) */,
                                        PFD_DEPTH_DONTCARE,      PFD_DOUBLEBUFFER_DONTCARE, PFD_STEREO_DONTCARE};
    auto y = [&](uint32_t mask) { return (f.flags & mask) ? 'y' : ' '; };
    char flags[18];
    for (int i = 0; i < 18; ++i) flags[i] = y(kFlags[i]);
    // A colour-index format is shown with at most 8 bits, the depth of a 256-entry palette: 32
    // becomes 8, while 4 stays 4.
    int bits = f.pixelType == 1 && f.colorBits > 8 ? 8 : f.colorBits;
    char line[256];
    int n = std::snprintf(line, sizeof line, "%3d %3d %2s %2d %2d %2d %c%c %c  %c %2d %2d %2d %2d %2d %2d %2d", number,
                          bits, f.pixelType == 1 ? "ci" : "rgb", 0, bits, format ? 0 : number,
                          f.pixelType == 1 ? ' ' : 'r', f.pixelType == 1 ? 'c' : ' ', y(PFD_DOUBLEBUFFER),
                          y(PFD_STEREO), f.redBits, f.greenBits, f.blueBits, f.alphaBits, f.auxBuffers, f.depthBits,
                          f.stencilBits);
    // n is the write position: each piece is appended where the last ended. A longer row has to
    // stay within the 256 characters, since snprintf returns the length it wanted and not the
    // length it wrote.
    n += std::snprintf(line + n, sizeof line - n, " %2d %2d %2d %2d ", f.accumRedBits, f.accumGreenBits,
                       f.accumBlueBits, f.accumAlphaBits);
    n += std::snprintf(line + n, sizeof line - n, "%c %c %c %c %c %c %c %c %c %c %c %c %c %c %c %c %c %c", flags[0],
                       flags[1], flags[2], flags[3], flags[4], flags[5], flags[6], flags[7], flags[8], flags[9],
                       flags[10], flags[11], flags[12], flags[13], flags[14], flags[15], flags[16], flags[17]);
    n += std::snprintf(line + n, sizeof line - n, "  %c", format ? (layers ? 'y' : ' ') : (f.transparent ? 'y' : ' '));
    if (format) n += std::snprintf(line + n, sizeof line - n, " %2d 0x%x", layers, visibleMask);
    LogPrint(LOG_INFO, "%s\n", line);
}

bool DescribeLayer(void* dc, int32_t format, int32_t plane, GlxFormatDescriptor* out);

void DumpPixelFormat(HDC dc, int format, const PIXELFORMATDESCRIPTOR& pfd, bool layered) {
    GlxFormatDescriptor f = {};
    f.flags = pfd.dwFlags;
    f.pixelType = pfd.iPixelType == PFD_TYPE_COLORINDEX ? 1 : 0;
    f.colorBits = pfd.cColorBits, f.redBits = pfd.cRedBits, f.greenBits = pfd.cGreenBits;
    f.blueBits = pfd.cBlueBits, f.alphaBits = pfd.cAlphaBits;
    f.accumRedBits = pfd.cAccumRedBits, f.accumGreenBits = pfd.cAccumGreenBits;
    f.accumBlueBits = pfd.cAccumBlueBits, f.accumAlphaBits = pfd.cAccumAlphaBits;
    f.depthBits = pfd.cDepthBits, f.stencilBits = pfd.cStencilBits, f.auxBuffers = pfd.cAuxBuffers;
    // bReserved packs two plane counts, overlays in the low four bits and underlays in the high
    // four. For 0x21 that is 1 + 2 = 3 layers.
    int layers = (pfd.bReserved & 0x0F) + ((pfd.bReserved >> 4) & 0x0F);
    DumpPixelFormatRow(format, f, true, layers, pfd.dwVisibleMask);
    if (!layered) return;
    for (int plane = 1; plane <= layers; ++plane) {
        LAYERPLANEDESCRIPTOR l = {};
        if (!wglDescribeLayerPlane(dc, format, plane, sizeof l, &l)) continue;
        // The fields are laid out as version 1 of both structures has them, so other versions get
        // a note instead of a row.
        if (pfd.nVersion != 1 || l.nVersion != 1) {
            LogPrint(LOG_INFO, "%3d Incompatible PixelFormat/LayerPlane descriptor versions (%d/%d)\n", plane,
                     pfd.nVersion, l.nVersion);
            continue;
        }
        GlxFormatDescriptor lf = {};
        if (DescribeLayer(dc, format, plane, &lf)) DumpPixelFormatRow(plane, lf, false, 0, 0);
    }
}

// The objects involved in a GLX failure or info line; any may be null (then it is not shown).
struct DumpObjects {
    GlDriverContext* context = nullptr;
    GlDrawable* draw = nullptr;
    GlDrawable* read = nullptr;
    // The pixel-format table is printed only when this and draw are both set, since layer planes
    // are described on the draw drawable's device context.
    const PIXELFORMATDESCRIPTOR* pfd = nullptr;
    // The number shown in the table's first column; 0 for a requested description that has not
    // been matched to a format yet.
    int format = 0;
    GlDriverContext* share = nullptr;  // the context whose lists the context takes
};

// The contexts and drawables are logged at the given level, the pixel-format table at LOG_INFO
// whatever the level is.
void DumpGlxState(int level, const DumpObjects& o) {
    if (o.context) DumpContext(level, "(gc)", o.context);
    if (o.share) DumpContext(level, "(gcshare)", o.share);
    if (o.draw) DumpGlDrawable(level, "(draw)", o.draw);
    if (o.read) DumpGlDrawable(level, "(read)", o.read);
    if (o.draw) DumpXDrawable(level, "(draw)", o.draw->xDrawable);
    if (o.read) DumpXDrawable(level, "(read)", o.read->xDrawable);
    if (!o.pfd || !o.draw) return;
    LogPrint(
        LOG_INFO,
        "OpenGL Pixel Formats                                                     S S S S G D D C S S S T  U       \n");
    LogPrint(
        LOG_INFO,
        "                                                             W B G O G P P W W W A D A O H H H R  S #  v  \n");
    LogPrint(
        LOG_INFO,
        "   pxlfmt  x  bf lv rg d st colorbuffer ax dp st accumbuffer I M D G E A A P P P C R C M D S A A  E ly ma \n");
    LogPrint(
        LOG_INFO,
        " id dep cl sp sz l  ci b ro  r  g  b  a bf th cl  r  g  b  a N P I L N L L X C L C W C P P T C N  D rs sk \n");
    LogPrint(LOG_INFO, "%s\n", std::string(106, '-').c_str());
    // Layer planes are listed only for a context that itself draws on one.
    DumpPixelFormat(static_cast<HDC>(o.draw->dc), o.format, *o.pfd, o.context && o.context->layerPlane != 0);
}

// An info line with the dump, only with "LogGLXInfo".
void LogGlxInfo(const char* message, const DumpObjects& o) {
    if (!GlxOptions.logGlxInfo) return;
    LogPrint(LOG_INFO, "GLX Info: %s\n", message);
    DumpGlxState(LOG_INFO, o);
}

// Gives the Windows text of an error code as UTF-8, without the line end and blanks that
// FormatMessage puts after it. False when there is no such text, when size is 0 or when the text
// does not fit.
bool SystemMessage(uint32_t code, char* text, uint32_t size) {
    WCHAR buffer[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, 512, nullptr);
    while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' ')) --n;
    if (n == 0 || size == 0) return false;
    // One byte is kept back for the terminator. WideCharToMultiByte returns 0 when the space is
    // too small, so a long message leaves an empty string and not a cut one.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, int(n), text, int(size - 1), nullptr, nullptr);
    text[bytes > 0 ? bytes : 0] = 0;
    return bytes > 0;
}

// Call this directly after the failing Win32 call, as anything in between may replace the last
// error.
void Report(const char* message, int code, const char* function, const DumpObjects& o = {}) {
    ReportGlxError(message, code, GetLastError(), "ddxcontext", function, 0);
    // The dump comes after the report because it resets the last error itself.
    DumpGlxState(LOG_ERROR, o);
}

// ---- GL drawables ----------------------------------------------------------------------------

// Binding state of a GL drawable beyond the portable record.
struct Surface {
    // Belongs to the pbuffer and has to be released before the pbuffer is destroyed.
    HDC pbufferDc = nullptr;
    HANDLE pbuffer = nullptr;
    // Both entries are kept from the creation, as they could be looked up again only with a
    // context current, which is not assured when the drawable is destroyed.
    ReleasePbufferDCFn releaseDc = nullptr;
    DestroyPbufferFn destroy = nullptr;
};

// 0xFF stands for no drawable: g is null, or its X drawable has gone while the GL record is still
// referenced.
uint8_t KindOf(const GlDrawable* g) {
    return g && g->xDrawable ? static_cast<const xs::DrawableHeader*>(g->xDrawable)->type : 0xFF;
}

POINT RootOrigin() {
    int32_t x = 0, y = 0;
    if (auto origin = GetGlxDisplayHooks().rootOrigin) origin(&x, &y);
    return {x, y};
}

// The rectangle of an X window's child window in its native window.
RECT ChildRect(xs::WindowRecord* w) {
    RECT r = {};
    POINT origin = RootOrigin();
    // With a non-zero mode the window has its own native window, so the X position is turned into
    // screen coordinates and then into client coordinates of that window. The border is left out
    // here.
    if (WindowMode.load() != 0) {
        // Without a native window there is nothing to be relative to, and the rectangle stays
        // empty.
        if (!w->hwnd) return r;
        POINT p = {w->drawable.x + origin.x, w->drawable.y + origin.y};
        ScreenToClient(static_cast<HWND>(w->hwnd), &p);
        return {p.x, p.y, p.x + w->drawable.width, p.y + w->drawable.height};
    }
    // In mode 0 the rectangle includes the border on all sides. With x 100, width 300, a border of
    // 2 and the origin at 0, the left edge is 98 and the width 304.
    int bw = w->borderWidth;
    int x = w->drawable.x - origin.x - bw, y = w->drawable.y - origin.y - bw;
    return {x, y, x + w->drawable.width + 2 * bw, y + w->drawable.height + 2 * bw};
}

// Cuts the child window to the part of its X window that can be seen, so that GL does not paint
// over windows above it. Without a child or a region hook nothing changes.
void SyncRegion(GlDrawable* g) {
    HWND child = static_cast<HWND>(g->childWindow);
    if (!child) return;
    auto* w = static_cast<xs::WindowRecord*>(g->xDrawable);
    auto visible = GetGlxDisplayHooks().visibleRegion;
    if (!visible) return;
    HRGN rgn = static_cast<HRGN>(visible(w));
    if (rgn) {
        // The region comes in the coordinates of g->x and g->y, while SetWindowRgn wants them
        // relative to the child's own corner. The stored position must therefore be up to date
        // before this runs.
        OffsetRgn(rgn, -g->x, -g->y);
    } else {
        // No region means that nothing of the window can be seen. A hidden child needs no change,
        // and a shown one gets an empty region, which makes it draw nothing.
        if (!IsWindowVisible(child)) return;
        rgn = CreateRectRgn(0, 0, 0, 0);
    }
    // After a successful SetWindowRgn the system owns the region and it must not be deleted. Only
    // after a failure is it still ours to free.
    if (rgn && !SetWindowRgn(child, rgn, FALSE)) DeleteObject(rgn);
}

// Host flags of a window with a GL child: 0x800 on it and its ancestors below the root, 0x1000 too
// for a layer-plane context, whose plane goes into bits 13-20 of the window's.
constexpr uint32_t kGlChildHostFlag = 0x800, kGlLayerHostFlag = 0x1000;

// Creates the child window g draws in, or, when it exists already, brings the stored rectangle and
// the region up to date. g must belong to an X window. On failure g->dc stays null, which is what
// Prepare checks.
void PlaceChildWindow(GlDrawable* g, HWND parent, int layerPlane) {
    auto* w = static_cast<xs::WindowRecord*>(g->xDrawable);
    // The multiple-window modes give native windows lazily: the top-level makes its own and hands
    // it down to W.
    auto realize = GetGlxDisplayHooks().realizeNativeWindow;
    if (WindowMode.load() != 0 && !w->hwnd && realize) {
        // Climbs until the parent is the root, which is the one window without a parent.
        xs::WindowRecord* top = w;
        while (top->parent && top->parent->parent) top = top->parent;
        realize(top);
    }
    RECT r = ChildRect(w);
    // This rectangle is what IsStale later compares with, so storing it marks the drawable as up
    // to date.
    g->x = r.left, g->y = r.top, g->width = r.right - r.left, g->height = r.bottom - r.top;
    if (g->childWindow) {
        SyncRegion(g);
        return;
    }
    if (!parent) parent = static_cast<HWND>(w->hwnd);
    // OpenGL requires WS_CLIPSIBLINGS and WS_CLIPCHILDREN on a window it draws in. WS_VISIBLE is
    // left out, as an X window that is not realized must not show its child yet.
    HWND child = CreateWindowExA(WS_EX_TRANSPARENT | WS_EX_NOPARENTNOTIFY, kChildClass, kChildClass,
                                 WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, g->x, g->y, g->width, g->height, parent,
                                 nullptr, GetModuleHandleA(nullptr), nullptr);
    if (!child) return;
    g->childWindow = child;
    w->glHwnd = child;
    const uint32_t hostFlags = kGlChildHostFlag | (layerPlane ? kGlLayerHostFlag : 0);
    for (xs::WindowRecord* a = w; a && a->parent; a = a->parent) a->hostFlags |= hostFlags;
    // The class has CS_OWNDC, so this device context keeps its pixel format. It is held until
    // DestroyGlDrawableWin32.
    g->dc = GetDC(child);
    // A disabled child gets no mouse input; Windows passes it on to the parent, so that GL windows
    // still deliver events to X clients.
    EnableWindow(child, FALSE);
    if (xs::IsRealized(w)) {
        // Shown without being activated, so that starting a GL program does not take the focus.
        ShowWindow(child, SW_SHOWNA);
        UpdateWindow(child);
    }
    // The X window of the child's client: up from W while the parents carry W's client bits.
    uint32_t clientMask = ~((1u << (29 - xs::ClientIdBitCount())) - 1);
    // With 8 client bits the shift is 21 and the mask 0xFFE00000: the ids 0x00400005 and
    // 0x00400001 then have the same client, and 0x00600001 has another. The climb stops below the
    // root or at the first parent of another client.
    xs::WindowRecord* top = w;
    while (top->parent && top->parent->parent &&
           (top->parent->drawable.id & clientMask) == (w->drawable.id & clientMask))
        top = top->parent;
    SetWindowLongPtrA(child, GWLP_USERDATA, LONG_PTR(top->drawable.id));
    SyncRegion(g);
    if (layerPlane) xs::SetOverlayLevel(w, uint32_t(layerPlane));
}

// Makes the pbuffer behind g with d's pixel format. The WGL pbuffer entries need a current
// context, and d may have none yet, so a throwaway window and context are made for the lookup and
// the creation. On return no context is current, and the caller has to bind its own.
bool CreatePbuffer(GlDrawable* g, GlDriverContext* d, const GlxDrawable* pbuffer) {
    auto* header = static_cast<xs::DrawableHeader*>(pbuffer->xDrawable);
    g->x = g->y = 0, g->width = header->width, g->height = header->height;
    HWND temp = CreateWindowExA(0, kChildClass, kChildClass, WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0, 100, 100, nullptr,
                                nullptr, GetModuleHandleA(nullptr), nullptr);
    HDC tempDc = temp ? GetDC(temp) : nullptr;
    PIXELFORMATDESCRIPTOR pfd = {};
    HGLRC tempRc = nullptr;
    // A window's pixel format can be set only once and must be set before a context is created,
    // which is why a fresh window is used here.
    if (tempDc && DescribePixelFormat(tempDc, d->pixelFormat, sizeof pfd, &pfd) &&
        SetPixelFormat(tempDc, d->pixelFormat, &pfd))
        tempRc = d->layerPlane ? wglCreateLayerContext(tempDc, d->layerPlane) : wglCreateContext(tempDc);
    bool ok = false;
    if (tempRc && MakeCurrentCached(tempDc, tempRc)) {
        auto create = WglEntry<CreatePbufferFn>("wglCreatePbufferARB");
        auto getDc = WglEntry<GetPbufferDCFn>("wglGetPbufferDCARB");
        // Zeroed C memory, to be freed with std::free and not with delete, as
        // DestroyGlDrawableWin32 does.
        auto* s = static_cast<Surface*>(std::calloc(1, sizeof(Surface)));
        s->releaseDc = WglEntry<ReleasePbufferDCFn>("wglReleasePbufferDCARB");
        s->destroy = WglEntry<DestroyPbufferFn>("wglDestroyPbufferARB");
        if (create && getDc && s->releaseDc && s->destroy) {
            // Pairs of name and value closed by a 0. With a non-zero value the driver may give a
            // smaller pbuffer where the wanted size cannot be had.
            const int attributes[] = {kWglPbufferLargest, pbuffer->largestPbuffer, 0};
            s->pbuffer = create(tempDc, d->pixelFormat, g->width, g->height, attributes);
            s->pbufferDc = s->pbuffer ? getDc(s->pbuffer) : nullptr;
            ok = s->pbufferDc != nullptr;
            // A pbuffer without a device context is of no use and has no owner yet, so it is
            // destroyed while the entries are at hand.
            if (s->pbuffer && !ok) s->destroy(s->pbuffer);
        }
        if (ok) {
            g->pbuffer = s->pbuffer;
            g->dc = s->pbufferDc;
            g->binding = s;
        } else {
            std::free(s);
        }
    }
    // Taken down in reverse order of creation: unbound, context deleted, device context released,
    // window destroyed. The unbinding also clears the temporary handles from the cache.
    MakeCurrentCached(nullptr, nullptr);
    if (tempRc) WglDeleteContext(tempRc);
    if (tempDc) ReleaseDC(temp, tempDc);
    if (temp) DestroyWindow(temp);
    return ok;
}

// Releases what the drawable holds in Win32: the pbuffer with its device context, or the child
// window with its own. A pixmap's device context comes from the display hook and is only forgotten
// here. The record itself remains for the caller to delete.
void DestroyGlDrawableWin32(GlDrawable* g) {
    if (auto* s = static_cast<Surface*>(g->binding)) {
        if (s->pbufferDc) s->releaseDc(s->pbuffer, s->pbufferDc);
        if (s->pbuffer) s->destroy(s->pbuffer);
        std::free(s);
        g->binding = nullptr;
    }
    if (HWND child = static_cast<HWND>(g->childWindow)) {
        if (g->dc) {
            // Puts the stock palette back, so that the colormap's palette is no longer selected in
            // a device context that is going away and can be deleted by its owner.
            SelectPalette(static_cast<HDC>(g->dc), static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), FALSE);
            ReleaseDC(child, static_cast<HDC>(g->dc));
        }
        // Destroying a native parent destroys its children too, so the child may be gone by now.
        if (IsWindow(child)) DestroyWindow(child);
        auto* w = static_cast<xs::WindowRecord*>(g->xDrawable);
        // The X window forgets the child only if it still names this one. It may have been given
        // another since.
        if (w && KindOf(g) == xs::DrawableWindow && w->glHwnd == child) w->glHwnd = nullptr;
    }
    g->dc = nullptr;
    g->childWindow = nullptr;
}

// Tells whether g must be made ready again: its X drawable has gone, or its window no longer has
// the place and size last stored. Pixmaps and pbuffers with an X drawable are not stale. As a side
// effect, a pending region update is carried out for a window that has not moved.
bool IsStale(GlDrawable* g) {
    if (!g || !g->xDrawable) return true;
    if (KindOf(g) != xs::DrawableWindow) return false;
    RECT r = ChildRect(static_cast<xs::WindowRecord*>(g->xDrawable));
    if (r.left != g->x || r.top != g->y || r.right - r.left != g->width || r.bottom - r.top != g->height) return true;
    // MakeContextCurrent sets this flag, so the region is refreshed once at the first check after
    // a bind.
    if (g->regionUpdatePending) {
        SyncRegion(g);
        g->regionUpdatePending = 0;
    }
    return false;
}

void SyncWindowRegion(GlDrawable* g) {
    if (KindOf(g) == xs::DrawableWindow) SyncRegion(g);
}

// Refreshes a pixmap's DC; false without one.
bool PixmapDc(GlDrawable* g) {
    auto pixmapDc = GetGlxDisplayHooks().pixmapDc;
    // The handle is asked for again at each use, so a device context kept from an earlier bind is
    // not relied on.
    g->dc = pixmapDc ? pixmapDc(static_cast<xs::PixmapRecord*>(g->xDrawable), true) : nullptr;
    return g->dc != nullptr;
}

// Loads the installed colormap (else the window's) into the layer plane's palette and realizes it.
void RealizeLayerPalette(xs::WindowRecord* w, HDC dc, int layer) {
    const GlxDisplayHooks display = GetGlxDisplayHooks();
    void* palette = display.installedPalette ? display.installedPalette() : nullptr;
    if (!palette && display.windowPalette) palette = display.windowPalette(w);
    HPALETTE p = static_cast<HPALETTE>(palette);
    PALETTEENTRY entries[256];
    // Reads at most 256 entries, the size of both arrays. With no palette or an empty one the
    // plane keeps the colours it has.
    UINT n = p ? GetPaletteEntries(p, 0, 256, entries) : 0;
    if (!n) return;
    uint32_t colors[256];
    // RGB puts red in the lowest byte, so the entry 1, 2, 3 becomes 0x00030201. The palette
    // entry's flags are dropped.
    for (UINT i = 0; i < n; ++i) colors[i] = RGB(entries[i].peRed, entries[i].peGreen, entries[i].peBlue);
    GlxWglCallHooks calls = WglCalls.get();
    if (calls.setLayerPaletteEntries)
        calls.setLayerPaletteEntries(dc, layer, 0, int(n), colors);
    else
        wglSetLayerPaletteEntries(dc, layer, 0, int(n), reinterpret_cast<const COLORREF*>(colors));
    if (calls.realizeLayerPalette)
        calls.realizeLayerPalette(dc, layer, TRUE);
    else
        wglRealizeLayerPalette(dc, layer, TRUE);
}

// A window's palette for its GL drawable: the layer plane's, else the window's colormap selected
// into the child's DC.
void SelectGlPalette(GlDrawable* g, GlDriverContext* d) {
    auto* w = static_cast<xs::WindowRecord*>(g->xDrawable);
    HDC dc = static_cast<HDC>(g->dc);
    // A layer plane has a palette of its own, apart from the one selected into the device context,
    // so the two cases exclude each other.
    if (d->layerPlane) {
        RealizeLayerPalette(w, dc, d->layerPlane);
        return;
    }
    auto palette = GetGlxDisplayHooks().windowPalette;
    if (HPALETTE p = palette ? static_cast<HPALETTE>(palette(w)) : nullptr) {
        SelectPalette(dc, p, FALSE);
        RealizePalette(dc);
    }
}

// The GL drawable of an X drawable, found or made with its GLX drawable's reference.
GlDrawable* FindOrCreate(void* x) {
    if (GlDrawable* g = FindGlDrawable(x)) return g;
    auto* g = new GlDrawable();
    g->xDrawable = x;
    g->refCount = 1;
    auto* header = static_cast<xs::DrawableHeader*>(x);
    g->screenIndex = header->screen ? header->screen->index : 0;
    AddGlDrawable(g);
    return g;
}

// Makes the GL drawable usable: a pixmap's DC, a pbuffer, a window's child.
int Prepare(GlDrawable* g, GlDriverContext* d, uint32_t id, const char* pbufferMessage) {
    uint8_t kind = KindOf(g);
    if (kind == xs::DrawablePixmap) return PixmapDc(g) ? Success : BadImplementation;
    if (kind == kGlxPbufferKind) {
        if (g->dc) return Success;
        void* v = nullptr;
        // The pbuffer is found by its resource id, as its GLX record holds the attribute for the
        // largest size that CreatePbuffer needs.
        if (xs::FindResourceByType(&v, id, GlxPbufferType, nullptr) != Success || !v ||
            !CreatePbuffer(g, d, static_cast<GlxDrawable*>(v))) {
            Report(pbufferMessage, BadImplementation, "__glDDXMakeContextCurrent");
            return BadImplementation;
        }
        return Success;
    }
    PlaceChildWindow(g, nullptr, d->layerPlane);
    return g->dc ? Success : BadImplementation;
}

constexpr GLenum kGlDebugOutput = 0x92E0, kGlDebugOutputSynchronous = 0x8242, kGlDebugTypeError = 0x824C,
                 kGlDontCare = 0x1100;

// GL reports its errors to the GLX server: the pixel queries answer a query GL refused with an
// empty reply. The error stays recorded in GL for the client's own glGetError.
void GLAPIENTRY GlErrorCallback(GLenum, GLenum type, GLuint, GLenum, GLsizei, const char*, const void*) {
    if (type == kGlDebugTypeError) GlxGlErrorFlag = 1;
}

// Hands the new current WGL context the error callback (drivers without debug output: none).
void WatchGlErrors() {
    typedef void(GLAPIENTRY * CallbackFn)(GLenum, GLenum, GLuint, GLenum, GLsizei, const char*, const void*);
    typedef void(GLAPIENTRY * SetCallbackFn)(CallbackFn callback, const void* user);
    typedef void(GLAPIENTRY * ControlFn)(GLenum, GLenum, GLenum, GLsizei, const GLuint*, GLboolean);
    typedef void(GLAPIENTRY * EnableFn)(GLenum);
    auto setCallback = WglEntry<SetCallbackFn>("glDebugMessageCallback");
    auto control = WglEntry<ControlFn>("glDebugMessageControl");
    auto enable = GlExport<EnableFn>("glEnable");
    if (!setCallback || !control || !enable) return;
    // The order counts: first all messages are turned off, then errors alone are turned on again.
    // The other way round nothing would be reported.
    control(kGlDontCare, kGlDontCare, kGlDontCare, 0, nullptr, 0);
    control(kGlDontCare, kGlDebugTypeError, kGlDontCare, 0, nullptr, 1);
    setCallback(GlErrorCallback, nullptr);
    // Synchronous output makes the driver call back inside the failing GL call and on its thread,
    // so GlxGlErrorFlag is already set when that call returns.
    enable(kGlDebugOutputSynchronous);
    enable(kGlDebugOutput);
}

// Buffer swaps then do not wait for the vertical retrace, which would otherwise hold up the thread
// that serves the clients. Drivers without the extension keep their default.
void SwapIntervalOff() {
    if (auto swap = WglEntry<SwapIntervalFn>("wglSwapIntervalEXT")) swap(0);
}

// Always returns 0, the failure result of MakeContextCurrent, so that a caller can report and
// return in one statement.
int Fail(int* error, int code, const char* message, const DumpObjects& o = {}) {
    *error = code;
    Report(message, code, "__glDDXMakeContextCurrent", o);
    return 0;
}

// The screen's description of a pixel format (the formats are those of the screen's DC).
bool DescribeOnScreen(int format, PIXELFORMATDESCRIPTOR* pfd) {
    HDC screen = GetDC(nullptr);
    bool ok = screen && DescribePixelFormat(screen, format, sizeof *pfd, pfd);
    if (screen) ReleaseDC(nullptr, screen);
    return ok;
}

// A bitmap pixel format for a context's first use on a pixmap: its own format made to draw to a
// bitmap single-buffered, when the pixmap's DC offers one of the same colour bits, else any
// bitmap format with OpenGL. 0 when there is none.
int ChooseBitmapFormat(GlDriverContext* d, GlDrawable* draw, PIXELFORMATDESCRIPTOR* chosen) {
    HDC dc = static_cast<HDC>(draw->dc);
    PIXELFORMATDESCRIPTOR want = {sizeof want, 1};
    DescribeOnScreen(d->pixelFormat, &want);
    LogGlxInfo("Original PixelFormat we want to match for pixmap", {d, draw, nullptr, &want, d->pixelFormat});
    const BYTE colorBits = want.cColorBits;
    // The two flags are changed together because Win32 bitmap formats have no double buffering, so
    // the context's own flags could not match.
    want.dwFlags = (want.dwFlags | PFD_DRAW_TO_BITMAP) & ~DWORD(PFD_DOUBLEBUFFER);
    want.cAuxBuffers = 0;
    LogGlxInfo("First PixelFormat requested for pixmap", {d, draw, nullptr, &want, 0});
    int format = ChoosePixelFormat(dc, &want);
    if (format && DescribePixelFormat(dc, format, sizeof *chosen, chosen)) {
        LogGlxInfo("First PixelFormat matched for pixmap", {d, draw, nullptr, chosen, format});
        // The nearest match may still be unable to draw to a bitmap or have another depth. If 32
        // bits are wanted and 24 are offered, the second, looser request is made.
        if ((chosen->dwFlags & PFD_DRAW_TO_BITMAP) && chosen->cColorBits == colorBits) return format;
    }
    // Starts again from the context's own format, since the first request changed the description.
    want = {sizeof want, 1};
    DescribeOnScreen(d->pixelFormat, &want);
    want.cAlphaBits = 0;
    want.cAuxBuffers = 0;
    // Replaces all flags of the original, so that stereo or window drawing can no longer rule a
    // format out.
    want.dwFlags = PFD_DRAW_TO_BITMAP | PFD_SUPPORT_OPENGL;
    LogGlxInfo("Last PixelFormat requested for pixmap", {d, draw, nullptr, &want, 0});
    format = ChoosePixelFormat(dc, &want);
    if (format && !DescribePixelFormat(dc, format, sizeof *chosen, chosen)) *chosen = {};
    return format;
}

// Binds d to a draw and an optional read drawable. In turn it finds or makes both GL drawables,
// gets them a device context, settles which WGL context suits the kind of drawable, attaches the
// drawables to d, creates the WGL context if there is none and makes it current. Returns 1 on
// success and 0 with error set. A failure before the attaching only drops the references this call
// took; one after it also gives d its old drawables back.
int MakeContextCurrent(GlDriverContext* d, GlDriverContext* current, void* drawX, void* readX, uint32_t drawId,
                       uint32_t readId, GlxVisualConfig*, int direct, int* error) {
    *error = Success;
    // The same context with the same two drawables is already bound, so there is nothing to do. A
    // read drawable must be absent on both sides or equal.
    if (d && current == d && d->drawDrawable && d->drawDrawable->xDrawable == drawX &&
        ((!d->readDrawable && !readX) || (d->readDrawable && d->readDrawable->xDrawable == readX)))
        return 1;
    // Without a context or a draw drawable nothing is bound or released here, and the call counts
    // as a success.
    if (!d || !drawX) return 1;
    Wgl* w = W(d);
    auto kindOf = [](void* x) { return static_cast<xs::DrawableHeader*>(x)->type; };
    // Rejected early, before any GL drawable is made. A context whose format draws to pbuffers may
    // mix windows and pbuffers, but a pixmap goes only with a pixmap.
    if (readX && w->drawsToPbuffers && (kindOf(drawX) == xs::DrawablePixmap) != (kindOf(readX) == xs::DrawablePixmap))
        return Fail(error, BadMatch, "Cannot bind different drawable types to same context", {d});
    GlDrawable* draw = FindOrCreate(drawX);
    // A record just made has the count 1 and now 2. Releasing on a failure brings it back to 1, so
    // it stays with its GLX drawable.
    ++draw->refCount;  // held while this call runs
    GlDrawable* read = readX ? (readX == drawX ? draw : FindOrCreate(readX)) : nullptr;
    if (read && read != draw) ++read->refCount;
    auto release = [&] {
        bool gone = DropGlDrawable(draw);
        if (read && read != draw) DropGlDrawable(read);
        (void)gone;
    };
    // This comes before the checks below, because choosing a format for another kind of drawable
    // needs the device context of the new one.
    int rc = Prepare(draw, d, drawId, "Failed to create PBuffer");
    if (rc == Success && read && read != draw) rc = Prepare(read, d, readId, "failed to create PBuffer");
    if (rc != Success) {
        release();
        *error = rc;
        return 0;
    }
    if (KindOf(draw) == xs::DrawableWindow) {
        SelectGlPalette(draw, d);
        auto* window = static_cast<xs::WindowRecord*>(draw->xDrawable);
        if (w->flags & (PFD_GENERIC_FORMAT | PFD_GENERIC_ACCELERATED))
            window->paintFlags |= kGenericGlPaintFlag;
        else
            window->paintFlags &= ~kGenericGlPaintFlag;
    }
    // Stays false when a second WGL context that already exists is swapped in below, and turns
    // true when a new one is needed for another kind of drawable.
    bool needContext = !w->context;
    if (w->context && d->drawDrawable && read && read != draw && (draw != d->drawDrawable || read != d->readDrawable)) {
        // A separate read drawable: no second WGL context serves two kinds at once.
        uint8_t oldKind = KindOf(d->drawDrawable), newKind = KindOf(draw), readKind = KindOf(read);
        bool pixmaps = newKind == xs::DrawablePixmap && readKind == xs::DrawablePixmap;
        bool noPixmaps = newKind != xs::DrawablePixmap && readKind != xs::DrawablePixmap;
        // A context used on a pixmap takes pixmaps only. One that draws to pbuffers takes any pair
        // without a pixmap, and the others need both drawables of the kind used before. A window
        // context without pbuffer support that is given a window to draw and a pbuffer to read is
        // refused.
        bool fits = oldKind == xs::DrawablePixmap ? pixmaps
                    : w->drawsToPbuffers          ? noPixmaps
                                                  : newKind == oldKind && readKind == oldKind;
        if (!fits) {
            Fail(error, BadMatch, "Cannot bind different drawable types to same context", {d, draw, read});
            release();
            return 0;
        }
    } else if (w->context && d->drawDrawable) {
        uint8_t oldKind = KindOf(d->drawDrawable), newKind = KindOf(draw);
        bool window = newKind != xs::DrawablePixmap && newKind != kGlxPbufferKind;
        if (oldKind != newKind && newKind == kGlxPbufferKind && !w->drawsToPbuffers) {
            Fail(error, BadMatch, "Cannot share Pbuffer with the current context", {d, draw, read});
            release();
            return 0;
        }
        // A format that can draw to windows and bitmaps serves both kinds, so no second WGL
        // context is needed.
        bool both = (w->flags & PFD_DRAW_TO_WINDOW) && (w->flags & PFD_DRAW_TO_BITMAP);
        if (oldKind != newKind && !both && newKind != kGlxPbufferKind) {
            // Say a context starts on a window and moves to a pixmap: its window context is put
            // aside and a bitmap context is made. Back on a window, the two are swapped and
            // nothing is created. Context, format, flags and layer must be swapped together, as
            // they describe one another.
            if (w->altContext) {
                std::swap(w->context, w->altContext);
                std::swap(d->pixelFormat, w->altPixelFormat);
                std::swap(w->flags, w->altFlags);
                std::swap(d->layerPlane, w->altLayer);
            } else {
                PIXELFORMATDESCRIPTOR pfd = {sizeof pfd, 1};
                // Only the kind of drawable and OpenGL are asked for; colour and depth sizes are
                // left for the system to choose.
                pfd.dwFlags = (window ? PFD_DRAW_TO_WINDOW : PFD_DRAW_TO_BITMAP) | PFD_SUPPORT_OPENGL;
                int format = ChoosePixelFormat(static_cast<HDC>(draw->dc), &pfd);
                if (!format) {
                    Fail(error, BadMatch, "Unable to find compatible PixelFormat", {d, draw, read});
                    release();
                    return 0;
                }
                // The old context is put aside before the fields are overwritten, and a null
                // context then leads to the creation further down.
                w->altContext = w->context, w->altPixelFormat = d->pixelFormat, w->altFlags = w->flags;
                w->altLayer = d->layerPlane;
                w->context = nullptr;
                d->pixelFormat = format;
                PIXELFORMATDESCRIPTOR chosen = {};
                DescribePixelFormat(static_cast<HDC>(draw->dc), format, sizeof chosen, &chosen);
                w->flags = chosen.dwFlags;
                d->layerPlane = 0;
                needContext = true;
            }
        }
    } else if (!w->context && KindOf(draw) == xs::DrawablePixmap) {
        // Bitmaps have no overlay or underlay planes, so a layer context cannot begin on a pixmap.
        if (d->layerPlane) {
            Fail(error, BadImplementation, "Layered PixelFormat not supported with pixmap", {d, draw, read});
            release();
            return 0;
        }
        HDC dc = static_cast<HDC>(draw->dc);
        // A format that already draws to bitmaps is kept. Otherwise the context takes on a bitmap
        // format for good, as there is no WGL context yet that would have to be preserved.
        if (!(w->flags & PFD_DRAW_TO_BITMAP)) {
            PIXELFORMATDESCRIPTOR chosen = {};
            int format = ChooseBitmapFormat(d, draw, &chosen);
            if (!format) {
                Fail(error, BadImplementation, "ChoosePixelFormat() can't find BITMAP PixelFormat", {d, draw, read});
                release();
                return 0;
            }
            d->pixelFormat = format;
            w->flags = chosen.dwFlags;
            d->layerPlane = 0;
        }
        // Removes any clip region left on the pixmap's device context, so that GL output reaches
        // the whole bitmap.
        SelectClipRgn(dc, nullptr);
    }
    if (needContext) LogGlxInfo("Making context current", {d, draw, read});
    // The drawables D held are kept until the end: a failure from here puts them back.
    GlDrawable* oldDraw = d->drawDrawable;
    GlDrawable* oldRead = d->readDrawable;
    // These extra references keep the old drawables alive while the new ones are attached, so that
    // failAttached has something to put back.
    if (oldDraw) ++oldDraw->refCount;
    if (oldRead && oldRead != oldDraw) ++oldRead->refCount;
    auto releaseOld = [&] {
        bool gone = DropGlDrawable(oldDraw);
        if (oldRead && oldRead != oldDraw) DropGlDrawable(oldRead);
        (void)gone;
    };
    AttachGlDrawable(d->drawDrawable, draw);
    AttachGlDrawable(d->readDrawable, read);
    // Dropped only after the attaching, so that the drawables are not left without a holder in
    // between.
    release();
    auto failAttached = [&](int code, const char* message) {
        // The report goes first, while the last error and the attached drawables still describe
        // the failure.
        Fail(error, code, message, {d, draw, read});
        AttachGlDrawable(d->drawDrawable, oldDraw);
        AttachGlDrawable(d->readDrawable, oldRead);
        releaseOld();
        return 0;
    };
    // FreeAllGlDriverContexts and ChildWindowProc work from this list. A context is bound many
    // times but must stand in it once.
    if (std::find(DriverContexts.begin(), DriverContexts.end(), d) == DriverContexts.end()) DriverContexts.push_back(d);
    HDC drawDc = static_cast<HDC>(draw->dc);
    HDC readDc = read ? static_cast<HDC>(read->dc) : nullptr;
    if (needContext) {
        PIXELFORMATDESCRIPTOR pfd = {};
        // SetPixelFormat works only once per window, so it is skipped when the device context
        // already has the right format. A pbuffer has had its format since its creation.
        if (KindOf(draw) != kGlxPbufferKind && GetPixelFormat(drawDc) != d->pixelFormat &&
            (!DescribePixelFormat(drawDc, d->pixelFormat, sizeof pfd, &pfd) ||
             !SetPixelFormat(drawDc, d->pixelFormat, &pfd)))
            return failAttached(BadImplementation, "SetPixelFormat()");
        w->context = d->layerPlane ? wglCreateLayerContext(drawDc, d->layerPlane) : wglCreateContext(drawDc);
        if (!w->context) return failAttached(BadImplementation, "wglCreateContext()");
        if (auto* group = GroupOf(d)) {
            // The loop has no early exit, so the last suitable member of the group becomes the
            // source. Any would do, as made members share the same lists.
            GlDriverContext* source = nullptr;
            for (GlDriverContext* m : *group)
                if (m != d && W(m)->made && W(m)->context) source = m;
            if (source) {
                const DumpObjects shared{d, draw, read, nullptr, 0, source};
                LogGlxInfo("wglShareLists()", shared);
                // This has to follow the creation directly, because wglShareLists wants a second
                // context that has no lists of its own yet. A failure is reported, but the context
                // is still used, without the shared lists.
                if (!wglShareLists(W(source)->context, w->context))
                    Report("wglShareLists()", BadImplementation, "__glDDXMakeContextCurrent", shared);
                // D holds the group's lists now: a destroyed source it took them from can go.
                w->made = 1;
                // w->made had to be set before this call: with d still unmade, FreeGlDriverContext
                // would find no other holder and put the source off again. The group may be
                // changed by the call, so it must not be used afterwards.
                if (W(source)->deferred) FreeGlDriverContext(source, false);
            }
        }
    } else if (KindOf(draw) != kGlxPbufferKind && GetPixelFormat(drawDc) != d->pixelFormat) {
        PIXELFORMATDESCRIPTOR pfd = {};
        if (!DescribePixelFormat(drawDc, d->pixelFormat, sizeof pfd, &pfd) ||
            !SetPixelFormat(drawDc, d->pixelFormat, &pfd))
            return failAttached(BadMatch, "SetPixelFomat()");
    }
    bool ok = readDc && readDc != drawDc ? MakeContextCurrentCached(d, drawDc, readDc, w->context)
                                         : MakeCurrentCached(drawDc, w->context);
    if (!ok) return failAttached(BadImplementation, readDc ? "wglMakeContextCurrent()" : "wglMakeCurrent()");
    // The old drawables may go only now, when their device contexts are no longer the current
    // ones.
    releaseOld();
    if (needContext) {
        // Both settings belong to the context and last as long as it does, so they are made once,
        // right after its first bind.
        WatchGlErrors();
        SwapIntervalOff();
        if (GlxOptions.logGlxInfo) {
            auto getString = GlExport<GetStringFn>("glGetString");
            auto text = [&](unsigned name) {
                const unsigned char* t = getString ? getString(name) : nullptr;
                return t ? reinterpret_cast<const char*>(t) : "";
            };
            LogPrint(LOG_INFO, " Vendor: %s\n", text(0x1F00));
            LogPrint(LOG_INFO, " Renderer: %s\n", text(0x1F01));
            LogPrint(LOG_INFO, " Version: %s\n", text(0x1F02));
            LogPrint(LOG_INFO, " Extensions: %s\n", text(0x1F03));
        }
    }
    w->made = 1;
    // Asks the next IsStale check to fit the child's region again, as the visible part may have
    // changed meanwhile.
    draw->regionUpdatePending = 1;
    (void)direct;
    return 1;
}

// Binds d again to the drawables it already has, without choosing formats or creating a context,
// so MakeContextCurrent must have succeeded for d before. The device contexts, the child window
// and the palette are refreshed first, as they may have changed since.
int BindContext(GlDriverContext* d, int, int* error) {
    GlDrawable* draw = d ? d->drawDrawable : nullptr;
    if (!draw || !draw->xDrawable) {
        *error = GLXBadDrawable;
        return 0;
    }
    if (KindOf(draw) == xs::DrawablePixmap) {
        PixmapDc(draw);
    } else if (KindOf(draw) == xs::DrawableWindow) {
        PlaceChildWindow(draw, nullptr, d->layerPlane);
        SelectGlPalette(draw, d);
    }
    HDC drawDc = static_cast<HDC>(draw->dc);
    GlDrawable* read = d->readDrawable;
    bool ok;
    if (read) {
        if (!read->xDrawable) {
            *error = GLXBadDrawable;
            ReportGlxError("Null drawable", GLXBadDrawable, GetLastError(), "ddxcontext", "__glDDXBindContext", 0);
            return 0;
        }
        if (KindOf(read) == xs::DrawablePixmap) PixmapDc(read);
        ok = MakeContextCurrentCached(d, drawDc, static_cast<HDC>(read->dc), W(d)->context);
    } else {
        ok = MakeCurrentCached(drawDc, W(d)->context);
    }
    if (!ok) {
        *error = GLXBadDrawable;
        ReportGlxError(read ? "wglMakeContextCurrent()" : "wglMakeCurrent()", GLXBadDrawable, GetLastError(),
                       "ddxcontext", "__glDDXBindContext", 0);
        return 0;
    }
    W(d)->made = 1;
    return 1;
}

// The X drawable can be gone while d still holds the GL record, so both have to be checked.
int HasDrawable(GlDriverContext* d) { return d && d->drawDrawable && d->drawDrawable->xDrawable ? 1 : 0; }

void SwapBuffersWin32(GlDriverContext* d, GlxScreen* screen) {
    GlDrawable* draw = d->drawDrawable;
    HDC dc = draw ? static_cast<HDC>(draw->dc) : nullptr;
    if (!dc || !W(d)->context) return;
    int layer = d->layerPlane;
    if (layer > 0) {
        // WGL has one bit per overlay plane, with plane 1 at 0x2, so the plane number is the
        // shift.
        wglSwapLayerBuffers(dc, 1u << layer);
    } else if (layer < 0) {
        // Underlays have negative numbers and use the upper bits: plane -1 gives 0x10000 and plane
        // -2 gives 0x20000.
        wglSwapLayerBuffers(dc, 0x10000u << (-layer - 1));
    } else if (W(d)->flags & PFD_DOUBLEBUFFER) {
        // Where configurations with layers exist, the main plane alone is swapped, so that an
        // overlay keeps its own buffers. If that fails, or there are no layers, the ordinary swap
        // is used. A single-buffered context swaps nothing.
        if (!screen || !screen->hasLayerConfigs || !wglSwapLayerBuffers(dc, WGL_SWAP_MAIN_PLANE)) SwapBuffers(dc);
    }
}

// Tears everything down without regard to references or deferral. Contexts go before drawables, as
// a context may still be current on one of the device contexts.
void FreeAllGlDriverContexts() {
    for (GlDriverContext* d : std::vector<GlDriverContext*>(DriverContexts)) FreeGlDriverContext(d, true);
    DriverContexts.clear();
    // The groups can still hold contexts that were never made current, and destroyed ones that
    // were put off. Neither kind is in DriverContexts.
    while (!ShareGroups.empty()) {
        auto group = ShareGroups.front();
        ShareGroups.erase(ShareGroups.begin());
        for (GlDriverContext* d : group) DeleteWglContexts(d);
    }
    // The GL drawables go with their windows, DCs and pbuffers (they would stay over X windows).
    while (GlDrawable* g = GlDrawables) {
        // Unlinking moves the head of the list on, which is what lets the loop end.
        UnlinkGlDrawable(g);
        DestroyGlDrawableWin32(g);
        delete g;
    }
    MakeCurrentCached(nullptr, nullptr);
}

void FillSlots(GlxScreen* s) {
    s->createContext = CreateGlDriverContext;
    s->destroyContext = DestroyGlDriverContext;
    s->copyContext = CopyGlDriverContext;
    s->bindContext = BindContext;
    s->hasDrawable = HasDrawable;
    s->makeCurrent = MakeContextCurrent;
}

// ---- the probe -------------------------------------------------------------------------------

int Probe(GlxScreen* s) {
    int32_t n = 0;
    // Counts the configurations bound to a visual, as only these get an FBConfig below. At least
    // one entry is allocated, so a null array means that memory ran out.
    for (int32_t i = 0; i < s->visualConfigCount; ++i) n += s->visualConfigs[i].visualId != 0;
    s->fbConfigs = static_cast<GlxFbConfig*>(std::calloc(size_t(n > 0 ? n : 1), sizeof(GlxFbConfig)));
    if (!s->fbConfigs) return 0;
    s->fbConfigCount = 0;
    int format = 0;
    // Prefers a format with the generic-accelerated flag for the test context, and else takes that
    // of the first configuration.
    for (int32_t i = 0; i < s->visualConfigCount && !format; ++i)
        if (s->visualConfigs[i].formatFlags & PFD_GENERIC_ACCELERATED) format = s->visualConfigs[i].pixelFormat;
    if (!format && s->visualConfigCount) format = s->visualConfigs[0].pixelFormat;
    if (!format) return 0;
    HWND window = CreateWindowExA(0, kChildClass, kChildClass, WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0, 100, 100,
                                  nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    HDC dc = window ? GetDC(window) : nullptr;
    PIXELFORMATDESCRIPTOR pfd = {};
    HGLRC rc = nullptr;
    if (dc && DescribePixelFormat(dc, format, sizeof pfd, &pfd) && SetPixelFormat(dc, format, &pfd))
        rc = wglCreateContext(dc);
    bool current = rc && MakeCurrentCached(dc, rc);
    if (current) {
        auto getExtensions = WglEntry<GetExtensionsStringFn>("wglGetExtensionsStringARB");
        // Without the entry or a string the list is empty, and the searches below then find no
        // extension.
        const char* wgl = getExtensions ? getExtensions(dc) : "";
        if (!wgl) wgl = "";
        auto attributes = WglEntry<GetPixelFormatAttribivFn>("wglGetPixelFormatAttribivARB");
        auto getString = GlExport<GetStringFn>("glGetString");
        auto text = [&](unsigned name) {
            const unsigned char* t = getString ? getString(name) : nullptr;
            return t ? reinterpret_cast<const char*>(t) : "";
        };
        LogPrint(LOG_INFO, "GLX Capabilities based on:\nGL_VENDOR   = %s\nGL_RENDERER = %s\nGL_VERSION  = %s\n%s",
                 text(0x1F00), text(0x1F01), text(0x1F02), wgl);
        if (std::strstr(wgl, "WGL_ARB_pbuffer")) WglPbufferSupport = 1;
        if (std::strstr(wgl, "WGL_ARB_make_current_read")) WglMakeCurrentReadSupport = 1;
        bool pixelFormat = attributes && std::strstr(wgl, "WGL_ARB_pixel_format");
        bool multisample = attributes && std::strstr(wgl, "WGL_ARB_multisample");
        for (int32_t i = 0; i < s->visualConfigCount; ++i) {
            GlxVisualConfig& c = s->visualConfigs[i];
            // Cleared for all configurations, bound or not, so that an answer from an earlier
            // probe cannot remain.
            c.drawsToPbuffers = 0;
            if (c.level != 0) s->hasLayerConfigs = 1;
        }
        // The places in this table are used as plain numbers below: 14 window, 15 bitmap, 16
        // pbuffer, 22 to 24 the largest pbuffer width, height and pixel count. An entry put in
        // between would shift them without any error.
        static const int kNames[25] = {
            kWglDoubleBuffer,    kWglStereo,           kWglAuxBuffers,      kWglRedBits,
            kWglGreenBits,       kWglBlueBits,         kWglAlphaBits,       kWglDepthBits,
            kWglStencilBits,     kWglAccumRedBits,     kWglAccumGreenBits,  kWglAccumBlueBits,
            kWglAccumAlphaBits,  kWglPixelType,        kWglDrawToWindow,    kWglDrawToBitmap,
            kWglDrawToPbuffer,   kWglTransparentIndex, kWglTransparentRed,  kWglTransparentGreen,
            kWglTransparentBlue, kWglTransparentAlpha, kWglMaxPbufferWidth, kWglMaxPbufferHeight,
            kWglMaxPbufferPixels};
        for (int32_t i = 0; i < s->visualConfigCount; ++i) {
            GlxVisualConfig& c = s->visualConfigs[i];
            if (!c.visualId) continue;
            // Zeroed for each configuration, so that a query that is not made or fails reads as no
            // support. Window and bitmap drawing can then still come from the format's own flags.
            int values[25] = {};
            int samples[2] = {};
            if (pixelFormat) attributes(dc, c.pixelFormat, c.layerPlane, 25, kNames, values);
            if (multisample) {
                const int names[2] = {kWglSampleBuffers, kWglSamples};
                attributes(dc, c.pixelFormat, c.layerPlane, 2, names, samples);
            }
            // With the Mesa compatibility setting the pbuffer limits and the sample counts are
            // published as 0, whatever the driver answers.
            bool compat = AppliedSettings.mesaVisualCompat != 0;
            GlxFbConfig& f = s->fbConfigs[s->fbConfigCount++];
            FillGlxFbConfig(f, c, NewFbConfigId(), values[14] || (c.formatFlags & PFD_DRAW_TO_WINDOW),
                            values[15] || (c.formatFlags & PFD_DRAW_TO_BITMAP), values[16] != 0,
                            compat ? 0 : values[22], compat ? 0 : values[23], compat ? 0 : values[24],
                            compat ? 0 : samples[0], compat ? 0 : samples[1]);
            // CreateGlDriverContext copies this into the context, where it decides which drawables
            // may be combined.
            if (values[16]) c.drawsToPbuffers = 1;
            // Read back from the finished FBConfig, so that the visual and its FBConfig report the
            // same sampling.
            c.sampleBuffers = int32_t(f.value[30]);
            c.samples = int32_t(f.value[31]);
        }
        MakeCurrentCached(nullptr, nullptr);
    }
    if (rc) WglDeleteContext(rc);
    if (dc) ReleaseDC(window, dc);
    if (window) DestroyWindow(window);
    if (!current) return 0;
    if (RequiresPbufferConfigs()) ReplaceConfigsWithoutPbuffers(s);
    return 1;
}

// Looked up at each call, as the entry depends on the context that is current. False tells the
// caller that the driver does not offer it.
bool AddSwapHintRect(int32_t x, int32_t y, int32_t width, int32_t height) {
    auto hint = WglEntry<SwapHintRectFn>("glAddSwapHintRectWIN");
    if (!hint) return false;
    hint(x, y, width, height);
    return true;
}

// ---- the child window class and the enumeration ----------------------------------------------

LRESULT CALLBACK ChildWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SHOWWINDOW && wParam == 0) {
        for (GlDriverContext* d : DriverContexts) {
            if (!d->drawDrawable || d->drawDrawable->childWindow != window) continue;
            if (d->layerPlane == 1) {
                // The message can arrive in the middle of other GL work, so the context bound at
                // that moment is noted and bound again afterwards. Both switches go through the
                // cache to keep it true.
                HGLRC previous = wglGetCurrentContext();
                HDC previousDc = wglGetCurrentDC();
                HDC dc = static_cast<HDC>(d->drawDrawable->dc);
                bool differ = previous != W(d)->context || previousDc != dc;
                if (differ) MakeCurrentCached(dc, W(d)->context);
                if (auto clear = GlExport<void(WINAPI*)(unsigned)>("glClear")) clear(0x4000);
                if (auto flush = GlExport<VoidFn>("glFlush")) flush();
                if (differ) MakeCurrentCached(previousDc, previous);
            }
            break;
        }
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// The pixel formats a DC lists (DescribePixelFormat of format 1), 0 without a DC.
int32_t FormatCount(HDC dc) {
    // The return value of DescribePixelFormat is the highest format number, which is the count, as
    // formats are numbered from 1.
    PIXELFORMATDESCRIPTOR pfd = {};
    return dc ? DescribePixelFormat(dc, 1, sizeof pfd, &pfd) : 0;
}

// How the enumeration's DC was got, for its release (one enumeration at a time, notifier thread).
struct EnumerationDc {
    HWND window = nullptr;  // GetDC of this window (null: the screen's)
    bool created = false;   // CreateDCA
};
// Written by a successful OpenEnumerationDc and read by CloseEnumerationDc, so each successful
// open must be closed before the next one.
EnumerationDc OpenedDc;

// The DC the pixel formats are listed on: the main window's when it lists any, else one made for
// the display device chosen at start-up ("WorkAroundOptimusDriverIssue"), else the screen's.
int32_t OpenEnumerationDc(void** out) {
    GlxDisplayHooks display = GetGlxDisplayHooks();
    if (HWND main = display.mainWindow ? static_cast<HWND>(display.mainWindow()) : nullptr) {
        if (HDC dc = GetDC(main)) {
            // A count of 0 on the main window is not an error yet: its device context is released
            // and the next source is tried.
            if (int32_t n = FormatCount(dc); n > 0) {
                OpenedDc = {main, false};
                *out = dc;
                return n;
            }
            ReleaseDC(main, dc);
        }
    }
    EnumerationDc how;
    HDC dc = nullptr;
    if (WorkAroundOptimusDriverIssue) {
        const char* device = display.displayDevice ? display.displayDevice() : nullptr;
        // A null or empty device name falls back to the whole display.
        dc = CreateDCA(device && *device ? device : "DISPLAY", nullptr, nullptr, nullptr);
        how.created = dc != nullptr;
    }
    // Also reached when CreateDCA failed; created is then false, so the device context is released
    // and not deleted.
    if (!dc) dc = GetDC(nullptr);
    int32_t n = FormatCount(dc);
    if (n <= 0) {
        // A device context from CreateDCA must be deleted and one from GetDC released; the two are
        // not interchangeable. After a return of 0 the caller has nothing to close.
        if (how.created)
            DeleteDC(dc);
        else if (dc)
            ReleaseDC(nullptr, dc);
        return 0;
    }
    OpenedDc = how;
    *out = dc;
    return n;
}

bool DescribeFormat(void* dc, int32_t format, GlxFormatDescriptor* out) {
    PIXELFORMATDESCRIPTOR p = {};
    if (!DescribePixelFormat(static_cast<HDC>(dc), format, sizeof p, &p)) return false;
    out->flags = p.dwFlags;
    out->pixelType = p.iPixelType == PFD_TYPE_COLORINDEX ? 1 : 0;
    out->colorBits = p.cColorBits, out->redBits = p.cRedBits, out->greenBits = p.cGreenBits;
    out->blueBits = p.cBlueBits, out->alphaBits = p.cAlphaBits;
    out->accumRedBits = p.cAccumRedBits, out->accumGreenBits = p.cAccumGreenBits;
    out->accumBlueBits = p.cAccumBlueBits, out->accumAlphaBits = p.cAccumAlphaBits;
    out->depthBits = p.cDepthBits, out->stencilBits = p.cStencilBits, out->auxBuffers = p.cAuxBuffers;
    // The same packing as in the dump: 0x12 means 2 overlays and 1 underlay, 3 planes in all.
    out->layerPlanes = (p.bReserved & 0x0F) + ((p.bReserved >> 4) & 0x0F);
    return true;
}

// Fills the same record as DescribeFormat, so that planes and formats can be handled alike. False
// when the driver has no such plane for the format.
bool DescribeLayer(void* dc, int32_t format, int32_t plane, GlxFormatDescriptor* out) {
    LAYERPLANEDESCRIPTOR l = {};
    if (!wglDescribeLayerPlane(static_cast<HDC>(dc), format, plane, sizeof l, &l)) return false;
    out->flags = l.dwFlags;
    out->pixelType = l.iPixelType == 1 ? 1 : 0;  // LPD_TYPE_COLORINDEX
    out->colorBits = l.cColorBits, out->redBits = l.cRedBits, out->greenBits = l.cGreenBits;
    out->blueBits = l.cBlueBits, out->alphaBits = l.cAlphaBits;
    out->accumRedBits = l.cAccumRedBits, out->accumGreenBits = l.cAccumGreenBits;
    out->accumBlueBits = l.cAccumBlueBits, out->accumAlphaBits = l.cAccumAlphaBits;
    out->depthBits = l.cDepthBits, out->stencilBits = l.cStencilBits, out->auxBuffers = l.cAuxBuffers;
    out->layerPlane = l.iLayerPlane;
    out->transparent = l.crTransparent;
    return true;
}

void CloseEnumerationDc(void* dc) {
    if (OpenedDc.created)
        DeleteDC(static_cast<HDC>(dc));
    else
        ReleaseDC(OpenedDc.window, static_cast<HDC>(dc));
    // Back to the initial state, so that no window handle stays behind for a later close.
    OpenedDc = {};
}

}  // namespace

void SetGlxWglCallHooks(const GlxWglCallHooks& hooks) { WglCalls.set(hooks); }
GlxWglCallHooks GetGlxWglCallHooks() { return WglCalls.get(); }

// Connects this binding to the portable GLX server. It must run before the server probes or the
// pixel formats are counted, since both go through the hooks set here.
void InstallGlxWglWin32() {
    // The static makes the registration happen once per process, so installing again only sets the
    // hooks anew.
    static bool registered = [] {
        WNDCLASSA c = {};
        // Each window gets a device context of its own that keeps its settings between uses, as a
        // GL window needs for its pixel format.
        c.style = CS_OWNDC;
        c.lpfnWndProc = ChildWindowProc;
        c.hInstance = GetModuleHandleA(nullptr);
        c.hIcon = LoadIconA(nullptr, MAKEINTRESOURCEA(32512));      // the application icon
        c.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // the arrow
        c.lpszClassName = kChildClass;
        return RegisterClassA(&c) != 0;
    }();
    (void)registered;
    // Starts from the hooks already set, so that those not assigned here keep their values.
    GlxBindingHooks hooks = GetGlxBindingHooks();
    hooks.fillSlots = FillSlots;
    hooks.probe = Probe;
    hooks.freeAllDriverContexts = FreeAllGlDriverContexts;
    hooks.destroyGlDrawable = DestroyGlDrawableWin32;
    hooks.swapBuffers = SwapBuffersWin32;
    hooks.addSwapHintRect = AddSwapHintRect;
    hooks.isGlDrawableStale = IsStale;
    hooks.syncWindowRegion = SyncWindowRegion;
    hooks.systemMessage = SystemMessage;
    SetGlxBindingHooks(hooks);
    SetGlxPixelFormatHooks({OpenEnumerationDc, DescribeFormat, DescribeLayer, CloseEnumerationDc});
}

}  // namespace kvlc::glx
