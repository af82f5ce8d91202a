// Win32: the presenter's Direct2D road. One Direct3D 11 device, its Direct2D device context and
// the factory are shared by the process (made on first use); each presented window has a surface:
// a swap chain for its native window, a target bitmap over the back buffer and a source bitmap
// that mirrors the window's pixmap. Notifier thread only (the factory is single-threaded).
#define NOMINMAX
#include <windows.h>

#include <d2d1_1.h>
#include <d3d11_1.h>
#include <dxgi1_2.h>

#include "display/DisplayNative.h"
#include "foundation/util/Profile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace kvlc::display {

namespace {

// Presents a window's pixmap through Direct2D in three steps that must run in order.
// PrepareD2DSurface makes or renews whatever is missing and binds the window's target to the
// shared context, UploadRegionD2D copies changed boxes into the source bitmap, and
// PresentD2DSurface draws that bitmap into the back buffer and presents it. The surfaces share one
// context, which has one target at a time, so each frame has to bind its own again. When the
// target is lost the bitmaps are dropped, and the next prepare rebuilds them and reports a new
// surface.
struct D2DWindowSurface {
    IDXGISwapChain1* swapChain = nullptr;
    ID2D1Bitmap1* target = nullptr;
    ID2D1Bitmap1* source = nullptr;
    ID2D1SolidColorBrush* black = nullptr;
    ID2D1SolidColorBrush* white = nullptr;
    // Client rectangle at the time the target was made; a different size in a later prepare means
    // the back buffer no longer fits.
    RECT client{};
    HWND hwnd = nullptr;
    // Size in pixels of the source bitmap, compared with each request to notice a resized pixmap.
    uint16_t sourceWidth = 0, sourceHeight = 0;
};

struct SharedDevice {
    ID2D1Factory1* factory = nullptr;
    ID3D11Device1* device = nullptr;
    ID2D1DeviceContext* context = nullptr;
    // Set once factory, device and context all exist; from then on prepare skips these checks.
    bool ready = false;
} Shared;

// Takes the pointer by reference and nulls it, so releasing the same member twice does nothing the
// second time.
template <typename T>
void Release(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

using CreateFactoryFn = HRESULT(WINAPI*)(D2D1_FACTORY_TYPE, REFIID, const D2D1_FACTORY_OPTIONS*, void**);
using CreateDeviceFn = decltype(&D3D11CreateDevice);

// An export of a system library, loaded on first use (the program starts without them).
template <typename Fn>
Fn SystemExport(const wchar_t* library, LPCSTR name) {
    // The module is never unloaded, because the function pointers taken from it are kept for the
    // life of the process.
    HMODULE module = LoadLibraryW(library);
    return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// Makes the factory, the device and the device context, replacing those that exist.
void InitD2DDevice() {
    Release(Shared.factory);
    // The number 1 in place of a name makes GetProcAddress look the export up by ordinal. Being
    // static, both lookups run once, and a failed one is not repeated.
    static const auto create = SystemExport<CreateFactoryFn>(L"d2d1.dll", reinterpret_cast<LPCSTR>(1));
    static const auto createDevice = SystemExport<CreateDeviceFn>(L"d3d11.dll", "D3D11CreateDevice");
    const D2D1_FACTORY_OPTIONS options{D2D1_DEBUG_LEVEL_NONE};
    if (!create || FAILED(create(D2D1_FACTORY_TYPE_SINGLE_THREADED, __uuidof(ID2D1Factory1), &options,
                                 reinterpret_cast<void**>(&Shared.factory)))) {
        Shared.factory = nullptr;
        return;
    }
    // Wine's Direct2D draws with shader model 4: feature levels 10 and 11 come before 9.x.
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0,
                                        D3D_FEATURE_LEVEL_9_3,  D3D_FEATURE_LEVEL_9_2,  D3D_FEATURE_LEVEL_9_1};
    ID3D11Device* created = nullptr;
    // Direct2D can only work on a Direct3D device made with BGRA support, hence the flag.
    if (!createDevice ||
        FAILED(createDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels,
                            UINT(std::size(levels)), D3D11_SDK_VERSION, &created, nullptr, nullptr)))
        return;
    ID3D11Device1* device = nullptr;
    IDXGIDevice* dxgi = nullptr;
    ID2D1Device* d2dDevice = nullptr;
    ID2D1DeviceContext* context = nullptr;
    // Each interface obtained here carries its own reference. The shared members keep theirs, and
    // the local ones are dropped at the end on success and failure alike.
    if (SUCCEEDED(created->QueryInterface(__uuidof(ID3D11Device1), reinterpret_cast<void**>(&device)))) {
        Release(Shared.device);
        Shared.device = device;
        if (SUCCEEDED(device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgi))) &&
            SUCCEEDED(Shared.factory->CreateDevice(dxgi, &d2dDevice)) &&
            SUCCEEDED(d2dDevice->CreateDeviceContext(D2D1_DEVICE_CONTEXT_OPTIONS_NONE, &context))) {
            Release(Shared.context);
            Shared.context = context;
        }
    }
    Release(d2dDevice);
    Release(dxgi);
    Release(created);
}

void UnbindTarget(D2DWindowSurface* s) {
    // The context holds a reference to its target, so releasing the bitmap alone would keep the
    // back buffer alive.
    if (s->target && Shared.context) Shared.context->SetTarget(nullptr);
}

void ReleaseBitmaps(D2DWindowSurface* s) {
    Release(s->source);
    if (s->target) {
        // Unbinding comes first so that the release really frees the back buffer; ResizeBuffers
        // fails while anything still refers to it.
        UnbindTarget(s);
        Release(s->target);
        Release(s->black);
        Release(s->white);
    }
}

// The adapter's factory of the shared device.
IDXGIFactory2* DeviceFactory() {
    // Walks from device to adapter to factory, because the swap chain must come from the factory
    // that the device's adapter belongs to. The result is null when a step fails; otherwise the
    // caller releases it.
    IDXGIDevice* dxgi = nullptr;
    IDXGIAdapter* adapter = nullptr;
    IDXGIFactory2* factory = nullptr;
    if (SUCCEEDED(Shared.device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgi))) &&
        SUCCEEDED(dxgi->GetAdapter(&adapter)))
        adapter->GetParent(__uuidof(IDXGIFactory2), reinterpret_cast<void**>(&factory));
    Release(adapter);
    Release(dxgi);
    return factory;
}

// The swap chain for the window: resized when it exists, else made.
bool MakeSwapChain(D2DWindowSurface* s, const D2DSurfaceRequest& request) {
    // Zero sizes take the window's current client area, and zero count and unknown format keep the
    // existing ones. Prepare gets here only without a target, as resizing requires.
    if (s->swapChain) return SUCCEEDED(s->swapChain->ResizeBuffers(0, 0, 0, DXGI_FORMAT_UNKNOWN, 0));
    IDXGIFactory2* factory = DeviceFactory();
    if (!factory) return false;
    // Width and height stay 0, so the swap chain takes its size from the window.
    DXGI_SWAP_CHAIN_DESC1 d{};
    d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    d.SampleDesc.Count = 1;
    d.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    d.BufferCount = 2;
    // Scaling and swap effect follow the same flag because DXGI_SCALING_NONE is valid only with
    // the flip effects. These also need at least two buffers.
    d.Scaling = request.stretch ? DXGI_SCALING_STRETCH : DXGI_SCALING_NONE;
    d.SwapEffect = request.stretch       ? DXGI_SWAP_EFFECT_DISCARD
                   : request.flipDiscard ? DXGI_SWAP_EFFECT_FLIP_DISCARD
                                         : DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
    d.AlphaMode = request.premultiplied ? DXGI_ALPHA_MODE_PREMULTIPLIED : DXGI_ALPHA_MODE_IGNORE;
    const HRESULT hr = factory->CreateSwapChainForHwnd(Shared.device, static_cast<HWND>(request.hwnd), &d, nullptr,
                                                       nullptr, &s->swapChain);
    factory->Release();
    if (FAILED(hr)) s->swapChain = nullptr;
    return SUCCEEDED(hr);
}

// The target bitmap over back buffer 0.
bool MakeTarget(D2DWindowSurface* s) {
    IDXGISurface* buffer = nullptr;
    if (FAILED(s->swapChain->GetBuffer(0, __uuidof(IDXGISurface), reinterpret_cast<void**>(&buffer)))) return false;
    float dpiX = 96, dpiY = 96;
    // The bitmap takes the context's DPI, so one bitmap pixel stays one target pixel when drawn
    // without rectangles.
    Shared.context->GetDpi(&dpiX, &dpiY);
    // CANNOT_DRAW is needed because the back buffer was made for rendering only and cannot serve
    // as a drawing source.
    const D2D1_BITMAP_PROPERTIES1 properties{
        {DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE},
        dpiX,
        dpiY,
        D2D1_BITMAP_OPTIONS(D2D1_BITMAP_OPTIONS_TARGET | D2D1_BITMAP_OPTIONS_CANNOT_DRAW),
        nullptr};
    Release(s->target);
    const HRESULT hr = Shared.context->CreateBitmapFromDxgiSurface(buffer, &properties, &s->target);
    // The bitmap holds its own reference to the buffer.
    buffer->Release();
    if (FAILED(hr)) s->target = nullptr;
    return SUCCEEDED(hr);
}

// The source bitmap of the pixmap's size; a shaped window's starts opaque white.
bool MakeSource(D2DWindowSurface* s, const D2DSurfaceRequest& request) {
    float dpiX = 96, dpiY = 96;
    Shared.context->GetDpi(&dpiX, &dpiY);
    const D2D1_BITMAP_PROPERTIES properties{{DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE}, dpiX, dpiY};
    ID2D1Bitmap* plain = nullptr;
    const D2D1_SIZE_U size{UINT32(request.width), UINT32(request.height)};
    // The cast selects the base interface's overload, which takes the older properties structure;
    // the device context's own CreateBitmap hides it.
    if (FAILED(static_cast<ID2D1RenderTarget*>(Shared.context)->CreateBitmap(size, nullptr, 0, &properties, &plain)))
        return false;
    const HRESULT hr = plain->QueryInterface(__uuidof(ID2D1Bitmap1), reinterpret_cast<void**>(&s->source));
    plain->Release();
    if (FAILED(hr)) {
        s->source = nullptr;
        return false;
    }
    s->sourceWidth = uint16_t(request.width);
    s->sourceHeight = uint16_t(request.height);
    if (request.whiteSource && request.width > 0) {
        // One row of white, copied into every row (pitch 0).
        const std::vector<uint8_t> row(size_t(request.width) * 4, 0xff);
        const D2D1_RECT_U all{0, 0, UINT32(request.width), UINT32(request.height)};
        s->source->CopyFromMemory(&all, row.data(), 0);
    }
    return true;
}

// Kinds without a case, 0 and 3 among them, give linear interpolation.
D2D1_INTERPOLATION_MODE Interpolation(int32_t kind) {
    switch (kind) {
        case 1: return D2D1_INTERPOLATION_MODE_NEAREST_NEIGHBOR;
        case 2: return D2D1_INTERPOLATION_MODE_HIGH_QUALITY_CUBIC;
        case 4: return D2D1_INTERPOLATION_MODE_ANISOTROPIC;
        case 5: return D2D1_INTERPOLATION_MODE_CUBIC;
        default: return D2D1_INTERPOLATION_MODE_LINEAR;
    }
}

// Draws a black square of 12 units with a white one of 8 centred on it, which leaves a black
// border of 2. At (100, 50) the black runs from 94 to 106 across and the white from 96 to 104.
void DrawPointerMarker(D2DWindowSurface* s, float x, float y) {
    ID2D1DeviceContext* c = Shared.context;
    const D2D1_COLOR_F black{0, 0, 0, 1}, white{1, 1, 1, 1};
    if (!s->black) c->CreateSolidColorBrush(&black, nullptr, &s->black);
    Release(s->white);
    c->CreateSolidColorBrush(&white, nullptr, &s->white);
    if (s->black) {
        const D2D1_RECT_F outer{x - 6, y - 6, x + 6, y + 6};
        c->FillRectangle(&outer, s->black);
    }
    if (s->white) {
        const D2D1_RECT_F inner{x - 4, y - 4, x + 4, y + 4};
        c->FillRectangle(&inner, s->white);
    }
}

}  // namespace

// Answers D2DReady when the source bitmap has survived with its contents, and D2DNewSurface when
// it was just made and the whole pixmap has to be uploaded. Also fills in the request's client
// size, which is left unset if it fails earlier.
int PrepareD2DSurface(void** handle, D2DSurfaceRequest* request) {
    if (!Shared.ready) {
        // Runs only while there is no factory: if the factory was made but the device failed,
        // later calls answer D2DFailed without another try.
        if (!Shared.factory) InitD2DDevice();
        if (!Shared.factory || !Shared.context || !Shared.device) return D2DFailed;
        Shared.ready = true;
    }
    if (!*handle) *handle = new (std::nothrow) D2DWindowSurface;
    auto* s = static_cast<D2DWindowSurface*>(*handle);
    if (!s) return D2DFailed;
    // Only the source depends on the pixmap's size; the target follows the window and is kept.
    if (s->source && (s->sourceWidth != request->width || s->sourceHeight != request->height)) Release(s->source);
    const HWND hwnd = static_cast<HWND>(request->hwnd);
    RECT client{};
    if (!hwnd || !GetClientRect(hwnd, &client)) return D2DFailed;
    request->clientWidth = client.right - client.left;
    request->clientHeight = client.bottom - client.top;
    // Left and top of a client rectangle are 0, so comparing right and bottom is enough to detect
    // a resize.
    if (s->target && (s->hwnd != hwnd || s->client.right != client.right || s->client.bottom != client.bottom))
        ReleaseBitmaps(s);
    // The swap chain shows in the window it was made for: another window needs its own.
    if (s->swapChain && s->hwnd != hwnd) Release(s->swapChain);
    if (!s->target) {
        if (request->refuseTopmost) {
            const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
            const LONG_PTR exStyle = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
            // Refuses a topmost window that has none of the overlapped style bits; a single one,
            // such as a sizing border, lets it through. The test runs only when a target has to be
            // made.
            if ((exStyle & WS_EX_TOPMOST) && !(style & WS_OVERLAPPEDWINDOW)) return D2DTopmostRefused;
        }
        if (!MakeSwapChain(s, *request) || !MakeTarget(s)) return D2DFailed;
        s->client = client;
        s->hwnd = hwnd;
    }
    // Needed for each frame, since presenting leaves the shared context without a target.
    Shared.context->SetTarget(s->target);
    if (s->source) return D2DReady;
    return MakeSource(s, *request) ? D2DNewSurface : D2DFailed;
}

// Boxes are in pixmap coordinates, and (dx, dy) is subtracted to place them in the source bitmap:
// with dx 10, columns 10 to 30 land at 0 to 20. Nothing is clipped here, so a box must lie inside
// the pixmap and must not become negative after the shift, as the unsigned conversion would wrap.
void UploadRegionD2D(void* handle, const PresentSource& source, const PresentBox* boxes, int count, int dx, int dy) {
    auto* s = static_cast<D2DWindowSurface*>(handle);
    if (!s || !s->target || !s->source || !source.pixels) return;
    const auto* pixels = static_cast<const uint8_t*>(source.pixels);
    std::vector<uint32_t> converted;
    for (int i = 0; i < count; ++i) {
        const PresentBox& b = boxes[i];
        const int w = b.x2 - b.x1, h = b.y2 - b.y1;
        if (w <= 0 || h <= 0) continue;
        const D2D1_RECT_U to{UINT32(b.x1 - dx), UINT32(b.y1 - dy), UINT32(b.x2 - dx), UINT32(b.y2 - dy)};
        // Depths other than 8 are read as 4 bytes a pixel. With a stride of 400, a box at (3, 2)
        // starts at byte 2 * 400 + 3 * 4 = 812.
        if (source.bitsPerPixel != 8) {
            s->source->CopyFromMemory(&to, pixels + ptrdiff_t(b.y1) * source.stride + ptrdiff_t(b.x1) * 4,
                                      UINT32(source.stride));
            continue;
        }
        // Colour indices through the colormap (black without one).
        converted.resize(size_t(w) * size_t(h));
        for (int y = 0; y < h; ++y) {
            // The index is a full byte, so a colormap must hold 256 entries.
            const uint8_t* row = pixels + ptrdiff_t(b.y1 + y) * source.stride + b.x1;
            for (int x = 0; x < w; ++x)
                converted[size_t(y) * size_t(w) + size_t(x)] = source.colormap ? source.colormap[row[x]] : 0;
        }
        // The converted pixels are packed without padding, so the pitch is the box's width times
        // 4, not the pixmap's stride.
        s->source->CopyFromMemory(&to, converted.data(), UINT32(w) * 4);
    }
}

int PresentD2DSurface(void* handle, const D2DDrawing& drawing) {
    auto* s = static_cast<D2DWindowSurface*>(handle);
    if (!s || !s->target || !s->source) return D2DPresentFailed;
    ID2D1DeviceContext* c = Shared.context;
    c->BeginDraw();
    // Clearing matters where the drawn image does not cover the whole back buffer.
    if (drawing.clearWhite) {
        const D2D1_COLOR_F white{1, 1, 1, 1};
        c->Clear(&white);
    }
    const D2D1_RECT_F source{drawing.source[0], drawing.source[1], drawing.source[2], drawing.source[3]};
    const D2D1_RECT_F destination{drawing.destination[0], drawing.destination[1], drawing.destination[2],
                                  drawing.destination[3]};
    // Without rectangles the whole source is drawn unscaled at the origin; with them the source
    // part is stretched into the destination.
    c->DrawBitmap(s->source, drawing.rectangles ? &destination : nullptr, 1.0f, Interpolation(drawing.interpolation),
                  drawing.rectangles ? &source : nullptr, nullptr);
    if (drawing.markerX >= 0 && drawing.markerY >= 0)
        DrawPointerMarker(s, float(drawing.markerX), float(drawing.markerY));
    ProfileCounter* timing = ProfileGet(PROFILE_D2DEndDraw);
    ProfileStart(timing);
    // Direct2D batches drawing calls, so errors of the calls above surface here, and the timing
    // covers the real work.
    const HRESULT hr = c->EndDraw(nullptr, nullptr);
    ProfileStop(timing, GetMicroseconds());
    if (hr == HRESULT(D2DERR_RECREATE_TARGET)) {
        // The swap chain is kept; the next prepare resizes it and makes both bitmaps anew.
        Release(s->source);
        UnbindTarget(s);
        Release(s->target);
        return D2DTargetLost;
    }
    if (FAILED(hr)) return D2DPresentFailed;
    // Empty parameters name no dirty rectangles, so the whole back buffer is presented. The
    // interval of 1 synchronises with the vertical blank.
    DXGI_PRESENT_PARAMETERS parameters{};
    const HRESULT presented = s->swapChain->Present1(1, 0, &parameters);
    UnbindTarget(s);
    return SUCCEEDED(presented) ? D2DPresented : D2DPresentFailed;
}

// Fills boxes given in target coordinates straight in the back buffer. It does not present, so the
// white is not shown by this call, and the source bitmap stays as it was.
bool FillWhiteD2D(void* handle, const PresentBox* boxes, int count) {
    auto* s = static_cast<D2DWindowSurface*>(handle);
    if (!s || !s->target || !Shared.context) return false;
    ID2D1DeviceContext* c = Shared.context;
    // Bound here because this can run outside the prepare and present sequence.
    c->SetTarget(s->target);
    const D2D1_COLOR_F white{1, 1, 1, 1};
    ID2D1SolidColorBrush* brush = nullptr;
    c->BeginDraw();
    if (SUCCEEDED(c->CreateSolidColorBrush(&white, nullptr, &brush)))
        for (int i = 0; i < count; ++i) {
            const D2D1_RECT_F box{float(boxes[i].x1), float(boxes[i].y1), float(boxes[i].x2), float(boxes[i].y2)};
            c->FillRectangle(&box, brush);
        }
    Release(brush);
    const HRESULT hr = c->EndDraw(nullptr, nullptr);
    UnbindTarget(s);
    if (hr == HRESULT(D2DERR_RECREATE_TARGET)) {
        // The next prepare makes the bitmaps again and the next frame draws the window whole.
        Release(s->source);
        Release(s->target);
        return false;
    }
    return SUCCEEDED(hr);
}

void ReleaseD2DSurface(void* handle) {
    // The surface itself and its swap chain remain, so the handle stays valid and the next prepare
    // only renews the bitmaps.
    if (auto* s = static_cast<D2DWindowSurface*>(handle)) ReleaseBitmaps(s);
}

void DestroyD2DSurface(void* handle) {
    auto* s = static_cast<D2DWindowSurface*>(handle);
    if (!s) return;
    // Without this the shared context would go on holding the back buffer of a surface that no
    // longer exists.
    UnbindTarget(s);
    Release(s->black);
    Release(s->white);
    Release(s->source);
    Release(s->target);
    Release(s->swapChain);
    // The handle was passed by value, so the caller has to forget its own copy.
    delete s;
}

}  // namespace kvlc::display
