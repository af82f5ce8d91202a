// Win32: the display driver's DirectDraw 7 side of the Xv overlay back-end (render/OverlayDriver.h),
// installed by InitDisplay. DDRAW.DLL is loaded on first use and kept loaded. Notifier thread.
#define NOMINMAX
#include <windows.h>

#include <ddraw.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "display/DisplayScreen.h"
#include "display/InitDisplay.h"
#include "display/MainWindowWin32.h"
#include "render/OverlayDriver.h"

namespace kvlc::display {

namespace {

using render::OverlayCaps;
using render::OverlayDeviceInfo;
using render::OverlayLock;
using render::OverlayRect;
using render::OverlayStep;

// The interfaces asked for (values of ddraw.h; defined here so that no GUID library is needed).
constexpr GUID kIDirectDraw7 = {0x15e65ec0, 0x3b9c, 0x11d2, {0xb9, 0x2f, 0x00, 0x60, 0x97, 0x97, 0xea, 0x5b}};
constexpr GUID kIDirectDrawColorControl = {
    0x4B9F0EE0, 0x0D7E, 0x11D0, {0x9B, 0x06, 0x00, 0xA0, 0xC9, 0x03, 0xA3, 0xB8}};

using DirectDrawCreateFn = HRESULT(WINAPI*)(GUID*, IDirectDraw**, IUnknown*);

// Set only once both entry points are found, so a non-null value means that loading is complete.
HMODULE Library = nullptr;
DirectDrawCreateFn Create = nullptr;
LPDIRECTDRAWENUMERATEEXA Enumerate = nullptr;

// Returns 0 when ready, 1 without the library, 2 without DirectDrawCreate and 3 when only the
// enumeration function is absent. After a failure a later call tries again.
int Load() {
    if (Library) return 0;
    HMODULE library = LoadLibraryA("DDRAW.DLL");
    if (!library) return 1;
    Create = reinterpret_cast<DirectDrawCreateFn>(reinterpret_cast<void*>(GetProcAddress(library, "DirectDrawCreate")));
    Enumerate = reinterpret_cast<LPDIRECTDRAWENUMERATEEXA>(
        reinterpret_cast<void*>(GetProcAddress(library, "DirectDrawEnumerateExA")));
    if (!Create || !Enumerate) {
        const int result = Create ? 3 : 2;
        FreeLibrary(library);
        // The pointers would otherwise lead into the freed library. EnumerateDevices and Open test
        // them for null.
        Create = nullptr;
        Enumerate = nullptr;
        return result;
    }
    Library = library;
    return 0;
}

// Called by the system once for each device; `context` is the caller's vector. An exception must
// not pass through the system's code, so it ends the enumeration instead, and the devices already
// added stay.
BOOL WINAPI EnumerateOne(GUID* guid, char* description, char*, void* context, HMONITOR monitor) {
    try {
        OverlayDeviceInfo info;
        info.name = description ? description : "";
        // The system reports the primary display driver with a null GUID, and `info.guid` then
        // keeps its default.
        info.primaryDriver = guid == nullptr;
        if (guid) std::memcpy(info.guid, guid, sizeof info.guid);
        info.monitor = monitor;
        static_cast<std::vector<OverlayDeviceInfo>*>(context)->push_back(info);
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

void EnumerateDevices(std::vector<OverlayDeviceInfo>* out) {
    // The flag adds secondary devices attached to the desktop. Without a loaded library the list
    // is left as it is.
    if (Enumerate) Enumerate(EnumerateOne, out, DDENUM_ATTACHEDSECONDARYDEVICES);
}

// Creates the basic interface, exchanges it for version 7 and sets the cooperative level; `step`
// and `code` tell which of these failed. The caller owns the returned reference and gives it back
// through Release. Before a successful Load the result is null with `step` and `code` untouched.
void* Open(const uint8_t* guid, OverlayStep* step, uint32_t* code) {
    if (!Create) return nullptr;
    GUID id{};
    if (guid) std::memcpy(&id, guid, sizeof id);
    IDirectDraw* first = nullptr;
    // A null GUID asks for the active display driver.
    HRESULT hr = Create(guid ? &id : nullptr, &first, nullptr);
    if (FAILED(hr) || !first) {
        *step = OverlayStep::Create;
        *code = uint32_t(hr);
        return nullptr;
    }
    IDirectDraw7* ddraw = nullptr;
    hr = first->QueryInterface(kIDirectDraw7, reinterpret_cast<void**>(&ddraw));
    // The version 7 interface holds a reference of its own, so the first one is dropped whether or
    // not the query succeeded.
    first->Release();
    if (FAILED(hr) || !ddraw) {
        *step = OverlayStep::Interface7;
        *code = uint32_t(hr);
        return nullptr;
    }
    // Normal cooperation needs no window and leaves the display mode and other programs alone.
    hr = ddraw->SetCooperativeLevel(nullptr, DDSCL_NORMAL);
    if (FAILED(hr)) {
        ddraw->Release();
        *step = OverlayStep::CooperativeLevel;
        *code = uint32_t(hr);
        return nullptr;
    }
    return ddraw;
}

// The monitor's corner relative to the root origin: a monitor at 1920 with the root starting at
// -1280 gives x 3200. On failure the outputs are not written.
bool MonitorOffset(void* monitor, int32_t* x, int32_t* y) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoA(static_cast<HMONITOR>(monitor), &info)) return false;
    *x = info.rcMonitor.left - RootRect.x;
    *y = info.rcMonitor.top - RootRect.y;
    return true;
}

IDirectDraw7* DD(void* ddraw) { return static_cast<IDirectDraw7*>(ddraw); }
IDirectDrawSurface7* Surface(void* surface) { return static_cast<IDirectDrawSurface7*>(surface); }

uint32_t Caps(void* ddraw, OverlayCaps* out) {
    DDCAPS_DX7 caps{};
    // DirectDraw uses the size field to tell which version of a structure it was given, so it is
    // set before the call here and in the functions below.
    caps.dwSize = sizeof caps;
    const HRESULT hr = DD(ddraw)->GetCaps(reinterpret_cast<DDCAPS*>(&caps), nullptr);
    if (FAILED(hr)) return uint32_t(hr);
    out->caps = caps.dwCaps;
    out->minOverlayStretch = caps.dwMinOverlayStretch;
    out->alignBoundarySrc = caps.dwAlignBoundarySrc;
    out->alignBoundaryDest = caps.dwAlignBoundaryDest;
    out->alignSizeSrc = caps.dwAlignSizeSrc;
    out->alignSizeDest = caps.dwAlignSizeDest;
    return 0;
}

// Asks twice: first for the count, then for the codes. With a count of 0 the second call is
// skipped and `out` becomes empty.
uint32_t FourCCs(void* ddraw, std::vector<uint32_t>* out) {
    DWORD count = 0;
    HRESULT hr = DD(ddraw)->GetFourCCCodes(&count, nullptr);
    if (FAILED(hr)) return uint32_t(hr);
    std::vector<DWORD> codes(count);
    if (count && FAILED(hr = DD(ddraw)->GetFourCCCodes(&count, codes.data()))) return uint32_t(hr);
    // The second call may change `count`. The smaller of the two sizes keeps the copy inside the
    // buffer and drops unused entries.
    out->assign(codes.begin(), codes.begin() + std::min<size_t>(count, codes.size()));
    return 0;
}

uint32_t CreatePrimary(void* ddraw, void** surface, int32_t* width, int32_t* height) {
    DDSURFACEDESC2 desc{};
    desc.dwSize = sizeof desc;
    desc.dwFlags = DDSD_CAPS;
    desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    IDirectDrawSurface7* primary = nullptr;
    const HRESULT hr = DD(ddraw)->CreateSurface(&desc, &primary, nullptr);
    // A success code without a surface is reported as 1, because 0 would tell the caller that
    // `surface` is set.
    if (FAILED(hr) || !primary) return FAILED(hr) ? uint32_t(hr) : 1;
    DDSURFACEDESC2 size{};
    size.dwSize = sizeof size;
    // The size is optional: if it cannot be read, `width` and `height` keep the caller's values
    // and the call still succeeds.
    if (SUCCEEDED(primary->GetSurfaceDesc(&size))) {
        *width = int32_t(size.dwWidth);
        *height = int32_t(size.dwHeight);
    }
    *surface = primary;
    return 0;
}

uint32_t CreateOffscreen(void* ddraw, uint32_t fourcc, int32_t width, int32_t height, void** surface) {
    DDSURFACEDESC2 desc{};
    desc.dwSize = sizeof desc;
    desc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH;
    desc.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN;
    desc.dwWidth = DWORD(width);
    desc.dwHeight = DWORD(height);
    // With a code of 0 no pixel format is given, and the surface takes the format of the primary
    // surface.
    if (fourcc) {
        desc.dwFlags |= DDSD_PIXELFORMAT;
        desc.ddpfPixelFormat.dwSize = sizeof desc.ddpfPixelFormat;
        desc.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
        desc.ddpfPixelFormat.dwFourCC = fourcc;
    }
    IDirectDrawSurface7* created = nullptr;
    const HRESULT hr = DD(ddraw)->CreateSurface(&desc, &created, nullptr);
    if (FAILED(hr) || !created) return FAILED(hr) ? uint32_t(hr) : 1;
    *surface = created;
    return 0;
}

uint32_t CreateClipper(void* ddraw, void** clipper) {
    IDirectDrawClipper* made = nullptr;
    const HRESULT hr = DD(ddraw)->CreateClipper(0, &made, nullptr);
    if (FAILED(hr) || !made) return FAILED(hr) ? uint32_t(hr) : 1;
    *clipper = made;
    return 0;
}

// The control is another interface of the same surface with a reference of its own, so it needs
// its own Release.
uint32_t ColorControl(void* surface, void** control) {
    return uint32_t(Surface(surface)->QueryInterface(kIDirectDrawColorControl, control));
}

// 0 while the surface memory is there, otherwise the DirectDraw error code.
uint32_t IsLost(void* surface) { return uint32_t(Surface(surface)->IsLost()); }
// Brings back the memory of a lost surface but not its contents; the pixels have to be written
// again.
uint32_t Restore(void* surface) { return uint32_t(Surface(surface)->Restore()); }

uint32_t Lock(void* surface, OverlayLock* out) {
    DDSURFACEDESC2 desc{};
    desc.dwSize = sizeof desc;
    // The null rectangle locks the whole surface, and DDLOCK_WAIT retries while it is busy. The
    // pixel pointer holds only until Unlock.
    const HRESULT hr = Surface(surface)->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr);
    if (FAILED(hr)) return uint32_t(hr);
    out->pixels = static_cast<uint8_t*>(desc.lpSurface);
    // The distance in bytes from one row to the next, which may be larger than the row's own data.
    out->pitch = int32_t(desc.lPitch);
    return 0;
}

// Null matches Lock, which took the whole surface.
uint32_t Unlock(void* surface) { return uint32_t(Surface(surface)->Unlock(nullptr)); }

// The clipper gets its window first and is then set on the primary surface, so that blits stay
// within the window's visible part. If the first step fails, the second is not tried.
uint32_t AttachClipper(void* clipper, void* window, void* primary) {
    auto* c = static_cast<IDirectDrawClipper*>(clipper);
    HRESULT hr = c->SetHWnd(0, static_cast<HWND>(window));
    if (SUCCEEDED(hr)) hr = Surface(primary)->SetClipper(c);
    return FAILED(hr) ? uint32_t(hr) : 0;
}

void DetachClipper(void* primary) { Surface(primary)->SetClipper(nullptr); }

// Copies from `surface` to the primary, stretching where the sizes differ: a 320x240 source on a
// 640x480 destination is doubled each way.
uint32_t Blit(void* primary, const OverlayRect& destination, void* surface, const OverlayRect& source) {
    RECT d{destination.left, destination.top, destination.right, destination.bottom};
    RECT s{source.left, source.top, source.right, source.bottom};
    DDBLTFX effects{};
    effects.dwSize = sizeof effects;
    effects.dwDDFX = DDBLTFX_NOTEARING;
    // DDBLT_DDFX makes the call read `effects`; without it the no-tearing request would be
    // ignored.
    const HRESULT hr = Surface(primary)->Blt(&d, Surface(surface), &s, DDBLT_WAIT | DDBLT_DDFX, &effects);
    return FAILED(hr) ? uint32_t(hr) : 0;
}

uint32_t Hide(void* surface, void* primary) {
    // Hiding needs no rectangles, only the overlay and the surface it lies on.
    const HRESULT hr = Surface(surface)->UpdateOverlay(nullptr, Surface(primary), nullptr, DDOVER_HIDE, nullptr);
    return FAILED(hr) ? uint32_t(hr) : 0;
}

// The field of a colour control by its flag.
LONG* Field(DDCOLORCONTROL* c, uint32_t flag) {
    // Exactly one flag is expected; a combination of flags matches no case and gives null.
    switch (flag) {
        case DDCOLOR_BRIGHTNESS: return &c->lBrightness;
        case DDCOLOR_CONTRAST: return &c->lContrast;
        case DDCOLOR_HUE: return &c->lHue;
        case DDCOLOR_SATURATION: return &c->lSaturation;
        case DDCOLOR_SHARPNESS: return &c->lSharpness;
        case DDCOLOR_GAMMA: return &c->lGamma;
        case DDCOLOR_COLORENABLE: return &c->lColorEnable;
        default: return nullptr;
    }
}

uint32_t GetColor(void* control, uint32_t flag, int32_t* value) {
    DDCOLORCONTROL c{};
    c.dwSize = sizeof c;
    c.dwFlags = flag;
    // Points into `c`, so after the call below it reads the value the driver filled in.
    LONG* field = Field(&c, flag);
    // An unknown flag returns 1 before the driver is called, and `value` is not written.
    if (!field) return 1;
    const HRESULT hr = static_cast<IDirectDrawColorControl*>(control)->GetColorControls(&c);
    if (FAILED(hr)) return uint32_t(hr);
    *value = int32_t(*field);
    return 0;
}

uint32_t SetColor(void* control, uint32_t flag, int32_t value) {
    DDCOLORCONTROL c{};
    c.dwSize = sizeof c;
    // Only the field named by the flag counts as valid, so the zeroes in the others do not change
    // those settings.
    c.dwFlags = flag;
    LONG* field = Field(&c, flag);
    if (!field) return 1;
    *field = LONG(value);
    const HRESULT hr = static_cast<IDirectDrawColorControl*>(control)->SetColorControls(&c);
    return FAILED(hr) ? uint32_t(hr) : 0;
}

// Serves the different object kinds made here, since COM interfaces share IUnknown. It drops one
// reference, and the pointer must not be null.
void Release(void* object) { static_cast<IUnknown*>(object)->Release(); }

// The main window's client corner in screen coordinates, not relative to the root origin as in
// MonitorOffset. False without a main window.
bool ClientOrigin(int32_t* x, int32_t* y) {
    POINT p{0, 0};
    if (!MainHwnd() || !ClientToScreen(MainHwnd(), &p)) return false;
    *x = p.x;
    *y = p.y;
    return true;
}

}  // namespace

// Only hands over the functions; nothing is loaded until the `load` hook is called, which has to
// happen before `enumerate` and `open` can give results.
void InstallOverlayDriver() {
    render::OverlayDriverHooks h;
    h.load = Load;
    h.enumerate = EnumerateDevices;
    h.open = Open;
    h.monitorOffset = MonitorOffset;
    h.caps = Caps;
    h.fourCCs = FourCCs;
    h.createPrimary = CreatePrimary;
    h.createOffscreen = CreateOffscreen;
    h.createClipper = CreateClipper;
    h.colorControl = ColorControl;
    h.isLost = IsLost;
    h.restore = Restore;
    h.lock = Lock;
    h.unlock = Unlock;
    h.attachClipper = AttachClipper;
    h.detachClipper = DetachClipper;
    h.blit = Blit;
    h.hide = Hide;
    h.getColor = GetColor;
    h.setColor = SetColor;
    h.release = Release;
    h.clientOrigin = ClientOrigin;
    render::SetOverlayDriverHooks(h);
}

}  // namespace kvlc::display
