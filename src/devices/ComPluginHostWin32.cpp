// Win32: the dynamic-channel add-in "COMPlugins": every COM plug-in (IWTSPlugin) registered under
// the add-ins key of HKEY_CURRENT_USER, then HKEY_LOCAL_MACHINE, runs as a dynamic-channel plug-in
// through host-side shims, and gets COM wrappers of the manager, its listeners and channels, and a
// bitmap render service whose renderer draws nothing. COM objects are made on the thread that
// initialises the manager; plug-ins may call them from any thread (counts are interlocked).
#define NOMINMAX
#include <windows.h>
#include <objbase.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "devices/DynamicChannels.h"
#include "devices/WtsInterfaces.h"
#include "foundation/util/ComObjectWin32.h"
#include "foundation/util/Log.h"
#include "foundation/util/Utf8.h"
#include "platform/ComApartmentWin32.h"

namespace {

// com_plugins_scan opens this path below each registry root it is given. Each subkey stands for
// one plug-in: the subkey's own name becomes the plug-in's name, and its string value "Name" holds
// the text that is turned into the class id to create.
const wchar_t kAddinsKey[] = L"SOFTWARE\\Microsoft\\Terminal Server Client\\Default\\Addins";

// Handed to a plug-in that asks CreateListener for its listener. Neither method touches the stored
// pointer, so the plug-in may hold this object after the host's listener has gone.
class wrapListener final : public ComObject<IWTSListener> {
public:
    explicit wrapListener(dvcman_listener* listener) : listener_(listener) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return answer(iid, out, {}); }
    HRESULT STDMETHODCALLTYPE GetConfiguration(void**) override { return E_NOTIMPL; }

private:
    dvcman_listener* listener_;  // the host's listener (not kept alive)
};

// The channel as the plug-in sees it. Detached when the host's channel closes: a later Write or
// Close fails instead of reaching a channel that is gone.
class wrapVirtualChannel final : public ComObject<IWTSVirtualChannel> {
public:
    explicit wrapVirtualChannel(dvcman_channel* channel) : channel_(channel) { InitializeCriticalSection(&lock_); }
    ~wrapVirtualChannel() override { DeleteCriticalSection(&lock_); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return answer(iid, out, {}); }
    // The lock is held through the whole host call. A Detach on another thread therefore waits
    // until a running Write has returned, and the channel cannot be taken away in the middle of
    // it.
    HRESULT STDMETHODCALLTYPE Write(ULONG size, BYTE* buffer, IUnknown*) override {
        EnterCriticalSection(&lock_);
        HRESULT hr = E_HANDLE;
        // An exception must not cross the COM boundary, and here it would also skip
        // LeaveCriticalSection and leave the wrapper locked, so it becomes an error code instead.
        try {
            if (channel_) hr = HRESULT(channel_->Write(uint32_t(size), buffer));
        } catch (...) {
            hr = E_OUTOFMEMORY;
        }
        LeaveCriticalSection(&lock_);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        EnterCriticalSection(&lock_);
        // A critical section can be entered again by the thread that holds it. A Detach that comes
        // back on this thread from inside the host's Close therefore does not deadlock, as it
        // would with a plain std::mutex.
        const HRESULT hr = channel_ ? HRESULT(channel_->Close()) : E_HANDLE;
        LeaveCriticalSection(&lock_);
        return hr;
    }
    // May be called more than once: com_channel_shim calls it in OnClose and again in its
    // destructor.
    void Detach() {
        EnterCriticalSection(&lock_);
        channel_ = nullptr;
        LeaveCriticalSection(&lock_);
    }

private:
    CRITICAL_SECTION lock_;
    dvcman_channel* channel_;
};

// Accepts each frame and only counts it, so a plug-in that renders through it sees success and a
// rising delivered count, with nothing reported as dropped.
class stubRenderer final : public ComObject<IWTSBitmapRenderer> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return answer(iid, out, {}); }
    HRESULT STDMETHODCALLTYPE Render(GUID, DWORD, DWORD, LONG, DWORD, BYTE*) override {
        InterlockedIncrement(&frames_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRendererStatistics(BITMAP_RENDERER_STATISTICS* statistics) override {
        if (!statistics) return E_POINTER;
        // Exchanging 0 for 0 leaves the count unchanged whatever it is. The call serves as an
        // atomic read beside the increment in Render, which may run on another thread.
        statistics->dwFramesDelivered = DWORD(InterlockedCompareExchange(&frames_, 0, 0));
        statistics->dwFramesDropped = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveMapping() override { return S_OK; }

private:
    LONG frames_ = 0;
};

class bitmapRenderService final : public ComObject<IWTSBitmapRenderService> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return answer(iid, out, {}); }
    // Each call makes a new renderer with its own frame count, and the caller gets its first
    // reference. The mapping id and the callback are ignored, so the plug-in gets no calls on that
    // callback from here.
    HRESULT STDMETHODCALLTYPE GetMappedRenderer(UINT64, IWTSBitmapRendererCallback*,
                                                IWTSBitmapRenderer** renderer) override {
        if (!renderer) return E_POINTER;
        *renderer = new (std::nothrow) stubRenderer();
        return *renderer ? S_OK : E_OUTOFMEMORY;
    }
};

class com_channel_shim;

// What the host's manager calls for a listener a COM plug-in made. It holds a reference on the
// plug-in's callback while the listener exists.
class com_listener_shim final : public DvcListenerCallback {
public:
    explicit com_listener_shim(IWTSListenerCallback* callback) : callback_(callback) { callback_->AddRef(); }
    ~com_listener_shim() override { callback_->Release(); }
    uint32_t OnNewChannelConnection(dvcman_channel* channel, const uint8_t* data, bool* accept,
                                    std::unique_ptr<DvcChannelCallback>* callback) override;

private:
    IWTSListenerCallback* callback_;
};

// The channel callback a COM plug-in gave; owns that reference and the host's reference on the
// channel's wrapper, which it detaches when the channel goes.
class com_channel_shim final : public DvcChannelCallback {
public:
    com_channel_shim(IWTSVirtualChannelCallback* callback, wrapVirtualChannel* channel)
        : callback_(callback), channel_(channel) {}
    // Detaching comes before releasing because the plug-in may hold a reference of its own. The
    // wrapper then outlives this shim, and its pointer to the host's channel must already be
    // cleared.
    ~com_channel_shim() override {
        if (channel_) {
            channel_->Detach();
            channel_->Release();
        }
        callback_->Release();
    }
    // Passes on only the unread part of the stream, as one block and without copying. The cast is
    // needed because the COM method takes a non-const pointer.
    uint32_t OnDataReceived(ChannelStream& data) override {
        return uint32_t(callback_->OnDataReceived(ULONG(data.remaining()), const_cast<BYTE*>(data.pointer())));
    }
    // Detached before the plug-in is told, so a Write or Close made from inside its OnClose gets
    // E_HANDLE.
    void OnClose() override {
        if (channel_) channel_->Detach();
        callback_->OnClose();
    }

private:
    IWTSVirtualChannelCallback* callback_;
    wrapVirtualChannel* channel_;
};

// Wraps the new channel, asks the plug-in whether it takes it, and gives the host a
// com_channel_shim when the plug-in returned a callback. The wrapper's first reference then passes
// to that shim; without a callback it is dropped here.
uint32_t com_listener_shim::OnNewChannelConnection(dvcman_channel* channel, const uint8_t* data, bool* accept,
                                                   std::unique_ptr<DvcChannelCallback>* callback) {
    wrapVirtualChannel* wrapped = channel ? new wrapVirtualChannel(channel) : nullptr;
    // Starts from the host's value, so a plug-in that leaves the flag alone keeps the host's
    // choice.
    BOOL accepted = *accept ? TRUE : FALSE;
    IWTSVirtualChannelCallback* comCallback = nullptr;
    const HRESULT hr = callback_->OnNewChannelConnection(wrapped, reinterpret_cast<BSTR>(const_cast<uint8_t*>(data)),
                                                         &accepted, callback ? &comCallback : nullptr);
    *accept = accepted != FALSE;
    if (callback && comCallback) {
        *callback = std::make_unique<com_channel_shim>(comCallback, wrapped);
        // The shim owns the wrapper now; clearing the pointer keeps the block below from detaching
        // a live channel.
        wrapped = nullptr;
    }
    // Reached when no callback came back. The plug-in may still have kept the wrapper, so it is
    // detached first and later calls on it fail cleanly.
    if (wrapped) {
        wrapped->Detach();
        wrapped->Release();
    }
    return uint32_t(hr);
}

class com_plugin_shim;

// The host's manager for one plug-in's Initialize; at its second interface the service provider.
class wrapChannelManager final : public ComObject<IWTSVirtualChannelManager>, public IWTSPluginServiceProvider {
public:
    wrapChannelManager(dvcman* manager, com_plugin_shim* plugin) : manager_(manager), plugin_(plugin) {}
    // The object has two interface bases, each with its own IUnknown part. IUnknown is answered
    // with the manager side each time, since COM identifies an object by that one pointer.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown)) {
            *out = static_cast<IWTSVirtualChannelManager*>(this);
        } else if (IsEqualIID(iid, kIID_IWTSPluginServiceProvider)) {
            *out = static_cast<IWTSPluginServiceProvider*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // Overrides AddRef of both bases, as Release does below, so one count serves both interface
    // pointers.
    ULONG STDMETHODCALLTYPE AddRef() override { return ComObject::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return ComObject::Release(); }
    HRESULT STDMETHODCALLTYPE CreateListener(const char* name, ULONG flags, IWTSListenerCallback* callback,
                                             IWTSListener** listener) override;
    // Any other service is refused before the out pointer is looked at. Each successful call makes
    // a separate service object, whose first reference goes to the caller.
    HRESULT STDMETHODCALLTYPE GetService(GUID service, IUnknown** object) override {
        if (!IsEqualGUID(service, kRDCLIENT_BITMAP_RENDER_SERVICE)) return E_NOINTERFACE;
        if (!object) return E_POINTER;
        *object = new (std::nothrow) bitmapRenderService();
        return *object ? S_OK : E_OUTOFMEMORY;
    }

private:
    dvcman* manager_;          // not owned
    com_plugin_shim* plugin_;  // keeps the listener shims
};

// One COM plug-in registered with the manager.
class com_plugin_shim final : public DvcPlugin {
public:
    com_plugin_shim(IWTSPlugin* plugin, std::string name) : plugin_(plugin), name_(std::move(name)) {}
    ~com_plugin_shim() override {
        if (plugin_) plugin_->Release();
    }
    uint32_t Initialize(dvcman* manager) override {
        // The creation reference is dropped after the call, so the wrapper lives on only if the
        // plug-in took a reference of its own during Initialize.
        auto* wrapped = new wrapChannelManager(manager, this);
        const HRESULT hr = plugin_->Initialize(wrapped);
        wrapped->Release();
        return uint32_t(hr);
    }
    uint32_t Connected() override { return uint32_t(plugin_->Connected()); }
    uint32_t Disconnected(uint32_t code) override { return uint32_t(plugin_->Disconnected(code)); }
    // Must be the last call into the plug-in: the reference is given up here and the other methods
    // use plugin_ unchecked. Clearing it keeps the destructor from releasing a second time.
    uint32_t Terminated() override {
        const HRESULT hr = plugin_->Terminated();
        plugin_->Release();
        plugin_ = nullptr;
        return uint32_t(hr);
    }

    // The manager is given raw pointers to these shims. Growing the vector moves the unique_ptrs
    // but not the shims, so the pointers stay valid until this plug-in shim is destroyed.
    std::vector<std::unique_ptr<com_listener_shim>> listeners;

private:
    IWTSPlugin* plugin_;  // one reference
    std::string name_;
};

HRESULT wrapChannelManager::CreateListener(const char* name, ULONG flags, IWTSListenerCallback* callback,
                                           IWTSListener** listener) {
    try {
        com_listener_shim* shim = nullptr;
        if (callback) {
            // Stored before the manager hears of it: if this throws, no pointer to a lost shim has
            // been handed out.
            plugin_->listeners.push_back(std::make_unique<com_listener_shim>(callback));
            shim = plugin_->listeners.back().get();
        }
        dvcman_listener* made = nullptr;
        const uint32_t error = manager_->createListener(name ? name : "", flags, shim, listener ? &made : nullptr);
        if (listener) *listener = new wrapListener(made);
        return HRESULT(error);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Creates one plug-in and registers it under its name. A name already registered is passed over
// before any COM object is made, so a subkey present under both roots is not registered twice.
bool com_plugin_load(const std::string& name, const CLSID& clsid, DvcEntryPoints& points) {
    if (points.GetPlugin(name)) return false;
    MULTI_QI query = {&kIID_IWTSPlugin, nullptr, S_OK};
    const HRESULT hr = CoCreateInstanceEx(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_NO_CODE_DOWNLOAD, nullptr, 1,
                                          &query);
    // The call's result and the result for the single interface asked for are separate, so both
    // are checked, and the pointer as well.
    if (FAILED(hr) || FAILED(query.hr) || !query.pItf) {
        if (query.pItf) query.pItf->Release();
        return false;
    }
    auto shim = std::make_unique<com_plugin_shim>(static_cast<IWTSPlugin*>(query.pItf), name);
    // A refused registration frees the shim, and the plug-in with it.
    return points.RegisterPlugin(name, std::move(shim)) == 0;
}

uint32_t com_plugins_scan(HKEY root, DvcEntryPoints& points) {
    HKEY addins = nullptr;
    if (RegOpenKeyExW(root, kAddinsKey, 0, KEY_ENUMERATE_SUB_KEYS, &addins) != ERROR_SUCCESS) return 0;
    uint32_t count = 0;
    for (DWORD index = 0; index < 0x7FFFFFFE; ++index) {
        wchar_t subkey[1024];
        // Counted in characters including the terminator on the way in, and overwritten with the
        // name's length on the way out, so it has to be set again for each subkey.
        DWORD length = 1024;
        const LONG status = RegEnumKeyExW(addins, index, subkey, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        // One subkey that cannot be read does not end the scan.
        if (status != ERROR_SUCCESS) continue;
        HKEY key = nullptr;
        if (RegOpenKeyExW(addins, subkey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) continue;
        const std::string name = WideToUtf8(subkey, length);
        wchar_t value[1024] = {};
        // The size is in bytes: the buffer holds 1024 wide characters, or 2048 bytes, and 2046
        // leaves the last one zero. The text is thus terminated even when the registry holds it
        // without a terminator.
        DWORD type = 0, size = 2046;
        const LONG read = RegQueryValueExW(key, L"Name", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
        RegCloseKey(key);
        CLSID clsid;
        if (read != ERROR_SUCCESS || type != REG_SZ || FAILED(CLSIDFromString(value, &clsid))) continue;
        if (com_plugin_load(name, clsid, points)) ++count;
    }
    RegCloseKey(addins);
    return count;
}

// Answers 0 when at least one plug-in was registered, and 2 when none was or the apartment could
// not be entered.
uint32_t COMPlugins(DvcEntryPoints& points) {
    // The plug-ins and the objects handed to them live in this thread's apartment.
    if (!EnterComApartment()) return 2;
    const uint32_t count = com_plugins_scan(HKEY_CURRENT_USER, points) + com_plugins_scan(HKEY_LOCAL_MACHINE, points);
    return count ? 0 : 2;
}

}  // namespace

// Only hands over the entry function under its name. The registry is read and the plug-ins are
// created when that function runs.
void InstallComPluginHost() { SetChannelAddinEntry("COMPlugins", "", AddinEntry{COMPlugins, nullptr, nullptr}); }
