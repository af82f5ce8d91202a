// Win32: a COM dynamic-channel plug-in for the plug-in host's tests. It echoes every message of
// its channel "KVLC_COM_ECHO" and notes what it finds of the host's objects in a report that the
// test reads through EchoComPluginReport. Class {5A8C7E11-1B2C-4D3E-9F10-213243546576}.
#include <windows.h>
#include <objbase.h>

#include <string>

#include "devices/WtsInterfaces.h"

namespace {

// Provides one in-process COM class whose objects probe their host and write the findings to a
// shared text report. DllGetClassObject hands out the static factory, which creates a Plugin; the
// host's Initialize call makes the plug-in query the manager's services and register a listener.
// The listener gives each new connection a ChannelCallback, which writes received data straight
// back. Steps on the way add lines to the report under g_lock, and exported functions let the test
// read the report and the instance count.
const CLSID kClsid = {0x5A8C7E11, 0x1B2C, 0x4D3E, {0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76}};

SRWLOCK g_lock = SRWLOCK_INIT;
std::string g_report;
LONG g_instances = 0;

// The lock is not recursive, so a caller must not already hold it. Each note ends in a newline,
// and notes from different threads do not mix within a line.
void Note(const std::string& line) {
    AcquireSRWLockExclusive(&g_lock);
    g_report += line + "\n";
    ReleaseSRWLockExclusive(&g_lock);
}

// Eight upper-case hex digits with leading zeros: S_OK gives 00000000 and E_NOINTERFACE 80004002.
std::string Hr(HRESULT hr) {
    char text[16];
    wsprintfA(text, "%08X", unsigned(hr));
    return text;
}

// Reference counting for the heap objects here. The count starts at 1, so whoever calls new owns a
// reference and must release or hand it over. Only IUnknown is answered; a class that must be
// found by its own interface id overrides QueryInterface, as Plugin does.
template <typename Interface>
class Object : public Interface {
public:
    virtual ~Object() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = IsEqualIID(iid, IID_IUnknown) ? this : nullptr;
        if (!*out) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&count_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The result is kept in a local because count_ no longer exists after the delete.
        const LONG n = InterlockedDecrement(&count_);
        if (!n) delete this;
        return ULONG(n);
    }

private:
    LONG count_ = 1;
};

// Holds a reference on its channel for its whole life, so the write attempted in OnClose still
// reaches a live object. The outcome of that late write is only noted, while the echo's result is
// returned to the host.
class ChannelCallback final : public Object<IWTSVirtualChannelCallback> {
public:
    explicit ChannelCallback(IWTSVirtualChannel* channel) : channel_(channel) { channel_->AddRef(); }
    ~ChannelCallback() override { channel_->Release(); }
    HRESULT STDMETHODCALLTYPE OnDataReceived(ULONG size, BYTE* buffer) override {
        Note("data " + std::string(reinterpret_cast<char*>(buffer), size));
        return channel_->Write(size, buffer, nullptr);
    }
    HRESULT STDMETHODCALLTYPE OnClose() override {
        BYTE late[1] = {1};
        Note("closed; a later write gives " + Hr(channel_->Write(1, late, nullptr)));
        return S_OK;
    }

private:
    IWTSVirtualChannel* channel_;
};

class ListenerCallback final : public Object<IWTSListenerCallback> {
public:
    // Accepts every connection. The new callback's initial reference passes to the caller, so
    // nothing is released here.
    HRESULT STDMETHODCALLTYPE OnNewChannelConnection(IWTSVirtualChannel* channel, BSTR, BOOL* accept,
                                                     IWTSVirtualChannelCallback** callback) override {
        Note("new channel");
        *accept = TRUE;
        *callback = new ChannelCallback(channel);
        return S_OK;
    }
};

class Plugin final : public Object<IWTSPlugin> {
public:
    // Counts plug-ins ever made; destruction does not lower it.
    Plugin() { InterlockedIncrement(&g_instances); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!IsEqualIID(iid, kIID_IWTSPlugin)) return Object::QueryInterface(iid, out);
        *out = static_cast<IWTSPlugin*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Initialize(IWTSVirtualChannelManager* manager) override {
        IUnknown* identity = nullptr;
        IWTSPluginServiceProvider* provider = nullptr;
        // COM requires an object to return the same IUnknown pointer every time, so this one is
        // kept to check whether the service provider belongs to the same object.
        manager->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
        Note("provider " +
             Hr(manager->QueryInterface(kIID_IWTSPluginServiceProvider, reinterpret_cast<void**>(&provider))));
        if (provider) {
            IUnknown* back = nullptr;
            provider->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back));
            Note(std::string("same object ") + (back && back == identity ? "yes" : "no"));
            if (back) back->Release();
            // Starts non-null so that the report shows whether a refused query clears the pointer,
            // as COM demands.
            void* self = reinterpret_cast<void*>(1);
            const HRESULT asManager = manager->QueryInterface(kIID_IWTSVirtualChannelManager, &self);
            Note("as manager " + Hr(asManager) + (self ? " set" : " null"));
            // A marker value again, here to show whether GetService leaves the pointer alone for
            // an id that names no service; the plug-in's own class id serves as that id.
            IUnknown* unknown = reinterpret_cast<IUnknown*>(2);
            const HRESULT other = provider->GetService(kClsid, &unknown);
            Note("other service " + Hr(other) +
                 (unknown == reinterpret_cast<IUnknown*>(2) ? " untouched" : " changed"));
            IUnknown* service = nullptr;
            provider->GetService(kRDCLIENT_BITMAP_RENDER_SERVICE, &service);
            IWTSBitmapRenderService* renders = static_cast<IWTSBitmapRenderService*>(service);
            IWTSBitmapRenderer* renderer = nullptr;
            if (renders) renders->GetMappedRenderer(7, nullptr, &renderer);
            if (renderer) {
                BYTE pixels[16] = {};
                // Three frames of 2 by 2 pixels at 4 bytes each: a row is 8 bytes and the image
                // 16, the size of the buffer.
                for (int i = 0; i < 3; ++i) renderer->Render(GUID{}, 2, 2, 8, 16, pixels);
                // The 99s make it visible in the report if the call fills in nothing.
                BITMAP_RENDERER_STATISTICS statistics = {99, 99};
                renderer->GetRendererStatistics(&statistics);
                Note("frames " + std::to_string(statistics.dwFramesDelivered) + " dropped " +
                     std::to_string(statistics.dwFramesDropped));
                renderer->Release();
            }
            if (renders) renders->Release();
            provider->Release();
        }
        if (identity) identity->Release();
        listenerCallback_ = new ListenerCallback();
        IWTSListener* listener = nullptr;
        const HRESULT hr = manager->CreateListener("KVLC_COM_ECHO", 0, listenerCallback_, &listener);
        // The listener is null if creation failed; the note then holds only the result code, which
        // Initialize also returns to the host.
        const std::string configuration = listener ? " configuration " + Hr(listener->GetConfiguration(nullptr)) : "";
        Note("listener " + Hr(hr) + configuration);
        if (listener) listener->Release();
        // The host keeps its own reference on the callback.
        listenerCallback_->Release();
        listenerCallback_ = nullptr;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Connected() override {
        Note("connected");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Disconnected(DWORD code) override {
        Note("disconnected " + std::to_string(code));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Terminated() override {
        Note("terminated");
        return S_OK;
    }

private:
    ListenerCallback* listenerCallback_ = nullptr;
};

// The only instance is static, so AddRef and Release return fixed numbers and never delete it, and
// QueryInterface need not count.
class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory) ? this : nullptr;
        return *out ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        Plugin* plugin = new Plugin();
        const HRESULT hr = plugin->QueryInterface(iid, out);
        // Drops the creator's reference. If the query succeeded, the caller's reference keeps the
        // plug-in alive; if not, the count falls to 0 and the plug-in is deleted here.
        plugin->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!IsEqualCLSID(clsid, kClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(iid, out);
}

// Always refuses unloading, so the report and the static factory outlast the plug-ins and can
// still be read after the host lets go.
extern "C" HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }

// The report so far, and the number of plug-ins made.
extern "C" const char* WINAPI EchoComPluginReport() {
    // Static so that the returned pointer outlives the call. The next call overwrites the text, so
    // a caller must copy what it wants to keep.
    static std::string copy;
    AcquireSRWLockExclusive(&g_lock);
    copy = g_report;
    ReleaseSRWLockExclusive(&g_lock);
    return copy.c_str();
}

// Exchanging 0 for 0 never changes the value, which makes this an atomic read.
extern "C" LONG WINAPI EchoComPluginInstances() { return InterlockedCompareExchange(&g_instances, 0, 0); }
