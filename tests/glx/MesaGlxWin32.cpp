// The GLX server on Mesa for tests and the benchmark.
#define NOMINMAX
#include <windows.h>

#include "MesaGlx.h"

#include "glx/GlEntryLookupWin32.h"
#include "glx/GlxServer.h"
#include "glx/GlxVisualConfigs.h"
#include "glx/GlxWglWin32.h"
#include "xserver/Resource.h"
#include "xserver/Window.h"

namespace glxtest {

namespace xs = kvlc::xserver;
using namespace kvlc::glx;

MesaGlx::MesaGlx() {
    core = std::make_unique<xs::test::CoreScreen>(320, 200);
    // Making the core screen resets the resource types, so ids from an earlier server are cleared
    // and the GLX types get registered again.
    GlxClientStateType = GlxContextType = GlxPixmapType = GlxWindowType = GlxPbufferType = 0;
    xs::SetClientLimitFromIdMask(0x001fffff);
    InstallGlEntryLookupWin32();
    InstallGlxWglWin32();
    GlxOptions.openGlInUse = 1;
    // The member initializer of saved copied the whole settings record before this body ran, so
    // these changes last only until the destructor. They are made before the visual configurations
    // are built below.
    AppliedSettings.overlaySupport = 0;
    AppliedSettings.oneVisualPerPixelFormat = 1;
    AppliedSettings.desktopSideHardwareAcceleration = 1;
    AppliedSettings.mesaVisualCompat = 1;
    AppliedSettings.doubleBufferVisualFirst = 1;
    AppliedSettings.glx13Support = 1;
    ResetGlxSwitches();
    UpdateGlxVisualCounts();
    InitGlxVisualConfigs();
}

MesaGlx::~MesaGlx() {
    for (int i = 0; i < kGlxClientSlots; ++i)
        if (GlxClientStates[i]) GlxClientGone(i);
    for (int i = xs::MaxClients - 1; i >= 0; --i) xs::RemoveClientIndexResources(i);
    // Runs once the clients and their resources are gone, but while the screens still exist.
    GetGlxBindingHooks().freeAllDriverContexts();
    FreeGlxScreens();
    FreeGlxVisualConfigs();
    ResetGlxSwitches();
    AppliedSettings = saved;
    core.reset();
}

int MesaGlx::run(uint8_t minor, std::initializer_list<uint32_t> fields) {
    Bytes f;
    for (uint32_t v : fields) f.u32(v);
    return dispatch(Request(minor, f), false, 1);
}

// The caller must know that the reply holds at least at + 4 bytes.
uint32_t MesaGlx::word(size_t at) const { return GlxRead32(reply.data() + at, false); }

uint32_t MesaGlx::doubleBufferedVisual() const {
    // Testing GlxScreens in the condition makes a server without screens give 0; a double-buffered
    // configuration with visual id 0 is passed over.
    for (int32_t i = 0; GlxScreens && i < GlxScreens[0].visualConfigCount; ++i)
        if (GlxScreens[0].visualConfigs[i].doubleBuffer && GlxScreens[0].visualConfigs[i].visualId)
            return GlxScreens[0].visualConfigs[i].visualId;
    return 0;
}

NativeParent::NativeParent() {
    WNDCLASSA c = {};
    c.lpfnWndProc = DefWindowProcA;
    c.hInstance = GetModuleHandleA(nullptr);
    c.lpszClassName = "KvlcGlxTestParent";
    // Registering fails when an earlier NativeParent already did it; the result is not needed, as
    // the existing class serves this window too.
    RegisterClassA(&c);
    // 400 x 300 is the outer size, so the client area is smaller by the frame and caption.
    hwnd = CreateWindowExA(0, c.lpszClassName, "", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_VISIBLE, 0, 0, 400, 300,
                           nullptr, nullptr, c.hInstance, nullptr);
}

NativeParent::~NativeParent() {
    if (hwnd) DestroyWindow(static_cast<HWND>(hwnd));
}

xs::WindowRecord* MappedWindow(uint32_t id, int x, int y, int width, int height, uint32_t visual, void* native) {
    int error = 0;
    xs::WindowRecord* w = xs::CreateXWindow(id, xs::CurrentRootWindow, x, y, width, height, 0, 1, visual, &error);
    if (!w) return nullptr;
    if (!xs::AddResource(id, xs::ResourceTypeWindow, w)) return nullptr;
    // The native window is set before mapping, so that MapWindow already finds it in the record.
    w->hwnd = native;
    xs::MapWindow(w);
    return w;
}

}  // namespace glxtest
