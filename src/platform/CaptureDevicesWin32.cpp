// Win32: the system's video capture devices through DirectShow. Each device becomes a camera
// whose graph renders the preview stream and feeds the capture stream, as 24-bit RGB, to a sample
// grabber; the grabber's buffer callback hands frames to the camera's sink on DirectShow's
// streaming thread. The preview shows in the graph's video window, made a child of a native
// window. The picture controls are the device's video processing amplifier.
#define NOMINMAX
#include <windows.h>
#include <objbase.h>
#include <dshow.h>
#include <qedit.h>

#include "foundation/util/Log.h"
#include "platform/ComApartmentWin32.h"
#include "platform/CaptureDevices.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {

// {6B652FFF-11FE-4FCE-92AD-0266B5D7C78F}
const IID kSampleGrabber = {0x6B652FFF, 0x11FE, 0x4FCE, {0x92, 0xAD, 0x02, 0x66, 0xB5, 0xD7, 0xC7, 0x8F}};
// {0579154A-2B53-4994-B0D0-E773148EFF85}
const IID kSampleGrabberCallback = {0x0579154A, 0x2B53, 0x4994, {0xB0, 0xD0, 0xE7, 0x73, 0x14, 0x8E, 0xFF, 0x85}};

// Nulls the pointer as well, so a second call, or one on a pointer that was never filled, does
// nothing. The destructor of Device and the early exits of Enumerate rely on this.
template <typename T>
void Release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

// The grabber's callback: frames go to the sink set by startFrames (null between).
class GrabberCallback : public ISampleGrabberCB {
public:
    // Atomic because BufferCB reads it on the streaming thread while StartFrames and StopFrames
    // write it from their caller's thread.
    std::atomic<CaptureFrameSink> sink{nullptr};
    std::atomic<void*> context{nullptr};

    // The pointer goes out without AddRef, since the counts below are fixed numbers and the object
    // is a member of Device, never deleted by a release.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(iid, kSampleGrabberCallback) || IsEqualIID(iid, IID_IUnknown)) {
            *out = static_cast<ISampleGrabberCB*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Owned by its camera, which outlives the graph's use of it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Stays idle: StartFrames passes method 1 to SetCallback, which selects BufferCB.
    HRESULT STDMETHODCALLTYPE SampleCB(double, IMediaSample*) override { return S_OK; }
    // The sink is loaded before its context, the reverse of the order in which StartFrames stores
    // them. A sink seen here therefore has its context already in place. A negative length is
    // passed on as 0.
    HRESULT STDMETHODCALLTYPE BufferCB(double time, BYTE* buffer, LONG length) override {
        const CaptureFrameSink to = sink.load(std::memory_order_acquire);
        if (to) to(context.load(std::memory_order_acquire), time, buffer, length > 0 ? size_t(length) : 0);
        return S_OK;
    }
};

// What stands behind one CaptureCamera, whose self points here. It owns a reference on each
// interface pointer it holds. OpenDevice fills it step by step and deletes it at the first
// failure, so the members must stay valid to destroy while still null.
struct Device {
    char* name = nullptr;
    WCHAR wideName[120] = {};
    IBaseFilter* capture = nullptr;
    IGraphBuilder* graph = nullptr;
    ICaptureGraphBuilder2* builder = nullptr;
    IMediaControl* control = nullptr;
    IAMStreamConfig* config = nullptr;
    IAMVideoProcAmp* procAmp = nullptr;
    IBaseFilter* grabberFilter = nullptr;
    ISampleGrabber* grabber = nullptr;
    IVideoWindow* video = nullptr;  // from the graph on the first show
    // The window of the last successful ShowVideo, null after HideVideo. A different window makes
    // ShowVideo fetch the video interface anew.
    HWND owner = nullptr;
    // While true, StopFrames leaves the graph running for the preview.
    bool showing = false;
    // Both stay 0 when ReadAttributes cannot read the format, which the camera reports as an
    // unknown size.
    int32_t width = 0, height = 0;
    GrabberCallback callback;

    // Stops the graph; the video window is hidden and taken from its owner.
    void HideVideo() {
        // Control is null when OpenDevice gave up before making it. Stop halts the whole graph,
        // preview and capture alike.
        if (control) control->Stop();
        showing = false;
        if (video) {
            // Hidden before it loses its owner, otherwise the video could appear for a moment as a
            // window of its own on the desktop.
            video->put_Visible(OAFALSE);
            video->put_Owner(OAHWND(0));
        }
        owner = nullptr;
    }

    // The graph is stopped first, so that streaming has ended before anything it uses goes. The
    // grabber must then drop the callback, because that object is a member and its memory ends
    // with this one.
    ~Device() {
        HideVideo();
        Release(video);
        if (grabber) grabber->SetCallback(nullptr, 0);
        Release(config);
        Release(control);
        Release(procAmp);
        Release(capture);
        Release(grabber);
        Release(grabberFilter);
        Release(builder);
        Release(graph);
        delete[] name;
    }
};

// The sink is optional. The HRESULT keeps its bits in the unsigned code, so E_FAIL arrives as
// 0x80004005.
void Fail(CaptureFailureSink failed, CaptureFailure step, HRESULT hr) {
    if (failed) failed(step, uint32_t(hr));
}

// The stream's size and the picture controls.
void ReadAttributes(Device* d, CaptureFailureSink failed) {
    IUnknown* found = nullptr;
    // Interleaved is asked for first, for DV devices that carry sound and picture in one stream;
    // other devices fail this and are asked for plain video next.
    HRESULT hr = d->builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Interleaved, d->capture,
                                           IID_IAMStreamConfig, reinterpret_cast<void**>(&found));
    if (FAILED(hr))
        hr = d->builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, d->capture, IID_IAMStreamConfig,
                                       reinterpret_cast<void**>(&found));
    if (SUCCEEDED(hr) && found) {
        // FindInterface was asked for IID_IAMStreamConfig, so the pointer already is that
        // interface and only its declared type changes. The reference passes to the Device.
        d->config = reinterpret_cast<IAMStreamConfig*>(found);
        AM_MEDIA_TYPE* type = nullptr;
        if (SUCCEEDED(d->config->GetFormat(&type)) && type) {
            // The format block may be of another kind or too short, so its type and length are
            // checked before it is read as a VIDEOINFOHEADER.
            if (IsEqualGUID(type->formattype, FORMAT_VideoInfo) && type->pbFormat &&
                type->cbFormat >= sizeof(VIDEOINFOHEADER)) {
                const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
                d->width = info->bmiHeader.biWidth;
                // A negative height marks rows stored top-down: -480 is a picture 480 rows high.
                d->height = info->bmiHeader.biHeight < 0 ? -info->bmiHeader.biHeight : info->bmiHeader.biHeight;
            }
            // GetFormat leaves the media type to its caller: the format block, the optional object
            // reference and then the structure itself have to be freed, in that order, since the
            // first two are reached through the third.
            if (type->cbFormat) CoTaskMemFree(type->pbFormat);
            if (type->pUnk) type->pUnk->Release();
            CoTaskMemFree(type);
        }
    }
    // A failure here does not reject the device. The null procAmp is what makes Range, Get and Set
    // answer false and hasProcAmp come out false.
    hr = d->capture->QueryInterface(IID_IAMVideoProcAmp, reinterpret_cast<void**>(&d->procAmp));
    if (FAILED(hr)) {
        d->procAmp = nullptr;
        Fail(failed, CaptureFailure::FilterAttributes, hr);
    }
}

// Preview to the default renderer, capture into the grabber as 24-bit RGB.
bool BuildGraph(Device* d, CaptureFailureSink failed) {
    // The filter must be in the graph before the builder can render its pins. Each failure below
    // reports its own step, then returns false through the comma expression.
    HRESULT hr = d->graph->AddFilter(d->capture, d->wideName);
    if (FAILED(hr)) return Fail(failed, CaptureFailure::AddCaptureFilter, hr), false;
    hr = d->builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, d->capture, nullptr, nullptr);
    if (FAILED(hr)) return Fail(failed, CaptureFailure::RenderPreview, hr), false;
    WCHAR grabberName[] = L"Grabber";
    hr = d->graph->AddFilter(d->grabberFilter, grabberName);
    if (FAILED(hr)) return Fail(failed, CaptureFailure::AddGrabberFilter, hr), false;
    // Only the kind of data is named; the size is left open, so the grabber accepts whatever size
    // the camera delivers.
    AM_MEDIA_TYPE type{};
    type.majortype = MEDIATYPE_Video;
    type.subtype = MEDIASUBTYPE_RGB24;
    type.formattype = FORMAT_VideoInfo;
    // Must come before the capture stream is rendered, because the grabber uses this type to
    // accept or refuse the connection.
    hr = d->grabber->SetMediaType(&type);
    if (FAILED(hr)) return Fail(failed, CaptureFailure::SetMediaType, hr), false;
    hr = d->builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, d->capture, nullptr, d->grabberFilter);
    if (FAILED(hr)) return Fail(failed, CaptureFailure::RenderCapture, hr), false;
    // No copy of the samples is kept, and the graph does not halt after the first one: frames
    // leave through the callback alone.
    d->grabber->SetBufferSamples(FALSE);
    d->grabber->SetOneShot(FALSE);
    // No callback yet, so a graph run only for its preview delivers no frames until StartFrames.
    d->grabber->SetCallback(nullptr, 1);
    return true;
}

// A device's filter, graph and grabber; null (and the device released) when they cannot be made.
Device* OpenDevice(IBaseFilter* capture, const WCHAR* friendly, CaptureFailureSink failed) {
    // Takes over the caller's reference on the capture filter, on failure too: it is either
    // released here or stored in the Device, whose destructor releases it.
    Device* d = new (std::nothrow) Device;
    if (!d) {
        capture->Release();
        return nullptr;
    }
    d->capture = capture;
    // Cuts the name to 119 characters and a terminator. The UTF-8 name is made from this cut copy,
    // so both agree.
    lstrcpynW(d->wideName, friendly, 120);
    // Asks for the size first. With length -1 the terminator is counted, so "Cam" needs 4 bytes.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, d->wideName, -1, nullptr, 0, nullptr, nullptr);
    // At least one zeroed byte is allocated, so a failing conversion leaves an empty name and not
    // a null one.
    d->name = new (std::nothrow) char[size_t(bytes > 0 ? bytes : 1)]();
    if (d->name && bytes > 0) WideCharToMultiByte(CP_UTF8, 0, d->wideName, -1, d->name, bytes, nullptr, nullptr);
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&d->graph));
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                              reinterpret_cast<void**>(&d->builder));
    // The builder needs its graph before ReadAttributes and BuildGraph search or render through
    // it.
    if (SUCCEEDED(hr)) hr = d->builder->SetFiltergraph(d->graph);
    if (SUCCEEDED(hr)) hr = d->graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&d->control));
    // Deleting the Device also releases the capture filter and whatever was made so far.
    if (FAILED(hr) || !d->name) {
        delete d;
        return nullptr;
    }
    hr = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&d->grabberFilter));
    if (SUCCEEDED(hr)) hr = d->grabberFilter->QueryInterface(kSampleGrabber, reinterpret_cast<void**>(&d->grabber));
    if (FAILED(hr)) {
        Fail(failed, CaptureFailure::GrabberFilter, hr);
        delete d;
        return nullptr;
    }
    ReadAttributes(d, failed);
    if (!BuildGraph(d, failed)) {
        delete d;
        return nullptr;
    }
    return d;
}

// The outputs are written only on success. The step between values and the automatic or manual
// capability flags are dropped.
bool Range(void* self, int property, int32_t* minimum, int32_t* maximum, int32_t* byDefault) {
    auto* d = static_cast<Device*>(self);
    LONG lo = 0, hi = 0, step = 0, def = 0, flags = 0;
    if (!d->procAmp || FAILED(d->procAmp->GetRange(property, &lo, &hi, &step, &def, &flags))) return false;
    *minimum = int32_t(lo);
    *maximum = int32_t(hi);
    *byDefault = int32_t(def);
    return true;
}

// Leaves value untouched on failure, and drops the flag that tells automatic from manual.
bool Get(void* self, int property, int32_t* value) {
    auto* d = static_cast<Device*>(self);
    LONG v = 0, flags = 0;
    if (!d->procAmp || FAILED(d->procAmp->Get(property, &v, &flags))) return false;
    *value = int32_t(v);
    return true;
}

bool Set(void* self, int property, int32_t value) {
    auto* d = static_cast<Device*>(self);
    // The manual flag takes the property out of automatic control, under which the device could
    // change the value again.
    return d->procAmp && SUCCEEDED(d->procAmp->Set(property, value, VideoProcAmp_Flags_Manual));
}

bool StartFrames(void* self, CaptureFrameSink sink, void* context) {
    auto* d = static_cast<Device*>(self);
    // The context is stored before the sink, so that BufferCB cannot meet a new sink with the
    // context of an earlier start.
    d->callback.context.store(context, std::memory_order_release);
    d->callback.sink.store(sink, std::memory_order_release);
    // Method 1 selects BufferCB. The callback is in place before the graph runs, so the first
    // frames are not missed.
    if (FAILED(d->grabber->SetCallback(&d->callback, 1)) || FAILED(d->control->Run())) {
        // Undoes the start, so a failed call leaves no sink behind for a later run of the graph by
        // ShowVideo.
        d->grabber->SetCallback(nullptr, 0);
        d->callback.sink.store(nullptr, std::memory_order_release);
        return false;
    }
    return true;
}

// Stopping the graph waits for its streaming thread: no frame reaches the sink afterwards. A
// graph that shows the video keeps running; its callback is removed.
void StopFrames(void* self) {
    auto* d = static_cast<Device*>(self);
    // The graph is shared with the preview, so it may be stopped only when no video is shown.
    if (!d->showing) d->control->Stop();
    d->grabber->SetCallback(nullptr, 0);
    d->callback.sink.store(nullptr, std::memory_order_release);
}

uint32_t ShowVideo(void* self, void* nativeWindow, int x, int y, int width, int height) {
    auto* d = static_cast<Device*>(self);
    const HWND owner = static_cast<HWND>(nativeWindow);
    HRESULT hr = S_OK;
    // HideVideo clears the owner, so the first show after a hide fetches the interface again, as
    // does a move to another window.
    if (!d->video || d->owner != owner) {
        Release(d->video);
        hr = d->graph->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&d->video));
        if (FAILED(hr)) d->video = nullptr;
    }
    // Each step runs only if those before it succeeded. The owner and child style come before the
    // position, so that x and y count from the owner's client area, and the window becomes visible
    // only once it is in place.
    if (SUCCEEDED(hr)) hr = d->video->put_Owner(OAHWND(owner));
    if (SUCCEEDED(hr)) hr = d->video->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS);
    if (SUCCEEDED(hr)) hr = d->video->put_WindowStyleEx(WS_EX_TOOLWINDOW);
    if (SUCCEEDED(hr)) hr = d->video->SetWindowPosition(x, y, width, height);
    if (SUCCEEDED(hr)) hr = d->video->put_Visible(OATRUE);
    if (SUCCEEDED(hr)) hr = d->control->Run();
    if (FAILED(hr)) {
        // A failure at any step stops the graph, frames included. The code returned is never 0,
        // because a failed HRESULT has its top bit set.
        d->control->Stop();
        d->showing = false;
        return uint32_t(hr);
    }
    // Recorded only after full success, so a failed show is not taken for a window already set up.
    d->owner = owner;
    d->showing = true;
    return 0;
}

void HideVideo(void* self) { static_cast<Device*>(self)->HideVideo(); }

// Ends the name as well: the name pointer in the CaptureCamera refers to memory of this Device and
// must not be read afterwards.
void ReleaseDevice(void* self) { delete static_cast<Device*>(self); }

// Cameras fill the array from the front, and a device left out takes no slot. If the second of
// three fails in OpenDevice, entries 0 and 1 hold the first and third and the count is 2.
int Enumerate(CaptureCamera* out, int max, CaptureFailureSink failed) {
    // The COM calls below need an apartment on the calling thread; without one the answer is no
    // cameras, and the sink is not told.
    if (!EnterComApartment()) return 0;
    ICreateDevEnum* devices = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                  reinterpret_cast<void**>(&devices));
    if (FAILED(hr) || !devices) {
        Fail(failed, CaptureFailure::DeviceEnumerator, hr);
        return 0;
    }
    IEnumMoniker* monikers = nullptr;
    hr = devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0);
    devices->Release();
    if (FAILED(hr)) {
        Fail(failed, CaptureFailure::ClassEnumerator, hr);
        return 0;
    }
    int count = 0;
    IMoniker* moniker = nullptr;
    // No enumerator (S_FALSE) is a machine without capture devices.
    while (monikers && count < max && monikers->Next(1, &moniker, nullptr) == S_OK) {
        IPropertyBag* bag = nullptr;
        VARIANT friendly;
        // Initialised before anything can fail, so VariantClear is valid on each way out, even
        // when no name was read.
        VariantInit(&friendly);
        // The property bag is read only after it was bound, and the value is used as a string only
        // if it is a BSTR.
        const bool named = SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                                            reinterpret_cast<void**>(&bag))) &&
                           SUCCEEDED(bag->Read(L"FriendlyName", &friendly, nullptr)) && V_VT(&friendly) == VT_BSTR;
        Release(bag);
        if (!named) {
            VariantClear(&friendly);
            Release(moniker);
            continue;
        }
        IBaseFilter* capture = nullptr;
        hr = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&capture));
        // The bound filter does not need its moniker any more, and the pointer must be free for
        // the next round.
        Release(moniker);
        if (FAILED(hr) || !capture) {
            VariantClear(&friendly);
            Fail(failed, CaptureFailure::BindFilter, hr);
            // Ends the loop, but the cameras already filled in are still returned.
            break;
        }
        // The name is copied inside, so the string can be cleared right after. The capture
        // reference is gone from here on, whatever the result.
        Device* d = OpenDevice(capture, V_BSTR(&friendly), failed);
        VariantClear(&friendly);
        if (!d) continue;
        // The count rises only once a Device is complete, which keeps the filled entries without
        // gaps.
        CaptureCamera& c = out[count++];
        c = CaptureCamera{};
        c.name = d->name;
        c.streamWidth = d->width;
        c.streamHeight = d->height;
        c.hasProcAmp = d->procAmp != nullptr;
        // Ownership passes to whoever holds the camera; the Device lives until release is called
        // with this pointer.
        c.self = d;
        c.range = Range;
        c.get = Get;
        c.set = Set;
        c.startFrames = StartFrames;
        c.stopFrames = StopFrames;
        c.showVideo = ShowVideo;
        c.hideVideo = HideVideo;
        c.release = ReleaseDevice;
    }
    Release(monikers);
    return count;
}

}  // namespace

// Reads the current set and changes only the enumerator in it. From then on
// EnumerateCaptureCameras reaches Enumerate.
void InstallCaptureDevicesWin32() {
    CaptureDeviceHooks hooks = GetCaptureDeviceHooks();
    hooks.enumerate = Enumerate;
    SetCaptureDeviceHooks(hooks);
}
