// Win32: the kind-4 device "WebAuthN_Channel": hosts the system WebAuthn library's channel plug-in
// with a channel manager of one listener, whose channel writes go to the server as raw device
// output. Blocks from the server reach the plug-in in order on one delivery thread per device.
#define NOMINMAX
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "devices/DeviceOutputQueue.h"
#include "devices/VirtualChannel.h"
#include "devices/WtsInterfaces.h"
#include "foundation/util/ComObjectWin32.h"
#include "foundation/util/Log.h"
#include "platform/WebAuthnLibrary.h"

namespace {

const char kChannelName[] = "WebAuthN_Channel";

// The plug-in's sending end. It keeps the device's id and no pointer to the device, so it can
// outlive the device while the plug-in still holds a reference.
class IKVLWTSVirtualChannel final : public ComObject<IWTSVirtualChannel> {
public:
    explicit IKVLWTSVirtualChannel(uint32_t deviceId) : ComObject("IKVLWTSVirtualChannel"), deviceId_(deviceId) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return answer(iid, out, {&kIID_IWTSVirtualChannel});
    }
    HRESULT STDMETHODCALLTYPE Write(ULONG size, BYTE* buffer, IUnknown*) override {
        // Comparing and exchanging 0 with 0 changes nothing and returns the value, which makes
        // this an atomic read that pairs with the exchange in Close.
        const uint32_t id = uint32_t(InterlockedCompareExchange(&deviceId_, 0, 0));
        if (LogLevel.load() > 4) LogHexDump((" VCOUT " + WebAuthnChannelName(id) + ": ").c_str(), buffer, size);
        // At least one byte is asked for, since malloc(0) may return null and an empty write would
        // then fail as out of memory. The copy lets the plug-in reuse its buffer as soon as Write
        // returns.
        uint8_t* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
        if (!copy) return E_OUTOFMEMORY;
        if (size) memcpy(copy, buffer, size);
        DeviceOutputQueue& queue = GetDeviceOutputQueue();
        QueueDeviceOutput(queue, false, id, size, WQPAdoptedBytes(copy));
        SendNextDeviceOutputChunk(queue);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        LogPrint(LOG_TRACE, "%s\n", "IKVLWTSVirtualChannel::Close");
        // A Write after this reads 0 in place of the device id. The object itself stays until its
        // last reference is released.
        InterlockedExchange(&deviceId_, 0);
        return S_OK;
    }

private:
    LONG deviceId_;
};

class IKVLWTSVirtualChannelManager final : public ComObject<IWTSVirtualChannelManager> {
public:
    explicit IKVLWTSVirtualChannelManager(uint32_t deviceId)
        : ComObject("IKVLWTSVirtualChannelManager"), deviceId(deviceId) {}
    // Drops the manager's own reference; a plug-in that still holds the channel keeps it alive.
    ~IKVLWTSVirtualChannelManager() override {
        if (channel) channel->Release();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return answer(iid, out, {&kIID_IWTSVirtualChannelManager});
    }
    // There is no wait for a remote side to open the channel: the listener is connected at once,
    // inside this call. Whatever callback the plug-in gives for DeliveryThread to feed is
    // therefore in place before its call returns.
    HRESULT STDMETHODCALLTYPE CreateListener(const char* name, ULONG, IWTSListenerCallback* listenerCallback,
                                             IWTSListener**) override {
        if (!name || strcmp(name, kChannelName) != 0 || !listenerCallback) return E_INVALIDARG;
        auto* made = new (std::nothrow) IKVLWTSVirtualChannel(deviceId);
        if (!made) return E_OUTOFMEMORY;
        if (channel) channel->Release();
        channel = made;
        listenerCallback->OnNewChannelConnection(channel, nullptr, &accept, &callback);
        if (!accept) {
            LogPrint(LOG_ERROR, "%s: New channel rejected\n", "IKVLWTSVirtualChannelManager::CreateListener");
            return E_INVALIDARG;
        }
        return S_OK;
    }

    const uint32_t deviceId;
    IKVLWTSVirtualChannel* channel = nullptr;
    IWTSVirtualChannelCallback* callback = nullptr;  // as the plug-in gave it (not referenced)
    BOOL accept = TRUE;
};

// The device's delivery thread: blocks in arrival order. The thread owns this record and a
// reference on the manager; it ends when stopped, dropping what is left.
struct Delivery {
    CRITICAL_SECTION lock;
    HANDLE wake = nullptr;
    std::deque<std::vector<uint8_t>> blocks;
    bool stop = false;
    IKVLWTSVirtualChannelManager* manager = nullptr;
};

// Waits for a wake, then empties the queue before waiting again. The event resets itself and
// several SetEvent calls can collapse into one wake, so taking a single block per wake could leave
// others lying. Three blocks queued before the thread first runs can give one wake and three
// deliveries.
DWORD WINAPI DeliveryThread(LPVOID argument) {
    auto* d = static_cast<Delivery*>(argument);
    for (;;) {
        WaitForSingleObject(d->wake, INFINITE);
        for (;;) {
            std::vector<uint8_t> block;
            bool taken = false;  // an empty block is delivered too
            EnterCriticalSection(&d->lock);
            const bool stop = d->stop;
            if (!stop && !d->blocks.empty()) {
                block = std::move(d->blocks.front());
                d->blocks.pop_front();
                taken = true;
            }
            // The lock is let go before the plug-in is called, so a slow OnDataReceived does not
            // hold up DataRaw on the notifier thread.
            LeaveCriticalSection(&d->lock);
            if (stop) {
                d->manager->Release();
                CloseHandle(d->wake);
                DeleteCriticalSection(&d->lock);
                delete d;
                return 0;
            }
            if (!taken) break;
            // Null when the plug-in made no listener or gave no callback; the block is then
            // dropped and logged as E_NOINTERFACE.
            IWTSVirtualChannelCallback* callback = d->manager->callback;
            HRESULT hr = E_NOINTERFACE;
            // An exception that left a thread procedure would end the process; here it becomes a
            // failed delivery and the next block follows.
            try {
                if (callback) hr = callback->OnDataReceived(ULONG(block.size()), block.data());
            } catch (...) {
                hr = E_FAIL;
            }
            if (FAILED(hr))
                LogPrint(LOG_ERROR, "%s: OnDataReceived failed: 0x%x\n",
                         "VirtualChannelDeviceWebAuthn::DataRaw::<lambda_1>::operator ()", unsigned(hr));
        }
    }
}

// Init sets up the plug-in and its manager, DataRaw hands blocks to the delivery thread, and the
// plug-in answers through the channel's Write. The destructor also cleans up after an Init that
// failed half way, so its pointers may be null there.
class VirtualChannelDeviceWebAuthn : public DeviceRedirect {
public:
    VirtualChannelDeviceWebAuthn(uint32_t id, uint8_t kind, const std::string& name, WQPRequestWriter* writer)
        : DeviceRedirect(id, kind, name), writer(writer) {}

    ~VirtualChannelDeviceWebAuthn() override {
        LogPrint(LOG_TRACE, "%s 0x%x\n", "VirtualChannelDeviceWebAuthn::~VirtualChannelDeviceWebAuthn", id);
        if (delivery_) {
            EnterCriticalSection(&delivery_->lock);
            delivery_->stop = true;
            LeaveCriticalSection(&delivery_->lock);
            SetEvent(delivery_->wake);
        }
        // The delivery thread has its own reference, so the manager stays alive for as long as
        // that thread still runs.
        if (manager_) manager_->Release();
        if (plugin_) {
            plugin_->Disconnected(3);
            plugin_->Terminated();
            plugin_->Release();
        }
        ForgetWebAuthnChannel(id);
    }

    bool Init() override {
        const char* where = "VirtualChannelDeviceWebAuthn::Init";
        if (name != kChannelName) return false;
        const WebAuthnLibraryHooks hooks = GetWebAuthnLibraryHooks();
        const int32_t loaded = hooks.load ? hooks.load() : 0;
        if (loaded == 0) {
            LogPrint(LOG_ERROR, "%s: Failed to load webauthn.dll.\n", where);
            return false;
        }
        if (loaded == 1 || !hooks.getInstance) {
            LogPrint(LOG_ERROR, "%s: Failed to load instance proc.\n", where);
            return false;
        }
        uint32_t count = 0;
        void* object = nullptr;
        const HRESULT hr = hooks.getInstance(&kIID_IWTSPlugin, &count, &object);
        // Stored before the checks, so that the destructor releases an object that came with a
        // failure or a zero count.
        plugin_ = static_cast<IWTSPlugin*>(object);
        if (FAILED(hr) || count == 0 || !plugin_) {
            LogPrint(LOG_ERROR, "%s: Failed to load plugin. 0x%x (%d)\n", where, unsigned(hr), int(count));
            return false;
        }
        manager_ = new (std::nothrow) IKVLWTSVirtualChannelManager(id);
        if (!manager_) {
            LogPrint(LOG_ERROR, "%s: Failed to allocate.\n", where);
            return false;
        }
        HRESULT result = plugin_->Connected();
        if (FAILED(result)) {
            LogPrint(LOG_ERROR, "%s: Failed to connect. 0x%x\n", where, unsigned(result));
            return false;
        }
        result = plugin_->Initialize(manager_);
        if (FAILED(result)) {
            LogPrint(LOG_ERROR, "%s: Failed to init. 0x%x\n", where, unsigned(result));
            return false;
        }
        return true;
    }

    // Copies the block and returns without waiting for the plug-in. The thread is made at the
    // first block, so a device that gets no data has none; if it cannot be started, this block is
    // dropped and the next one tries again.
    void DataRaw(const DeviceRawData& block) override {
        if (LogLevel.load() > 4)
            LogHexDump((" VCIN " + WebAuthnChannelName(id) + ": ").c_str(), block.data, block.length);
        if (!manager_) return;
        if (!delivery_ && !StartDelivery()) {
            LogPrint(LOG_ERROR, "%s: CreateThread failed: %u\n", "VirtualChannelDeviceWebAuthn::DataRaw",
                     unsigned(GetLastError()));
            return;
        }
        EnterCriticalSection(&delivery_->lock);
        delivery_->blocks.emplace_back(block.data, block.data + block.length);
        LeaveCriticalSection(&delivery_->lock);
        SetEvent(delivery_->wake);
    }

    WQPRequestWriter* writer;

private:
    bool StartDelivery() {
        auto* d = new Delivery;
        InitializeCriticalSection(&d->lock);
        // Resets itself and starts unset; a SetEvent made before the thread waits is kept.
        d->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        d->manager = manager_;
        // The thread's reference on the manager, taken before the thread exists so that there is
        // no moment in which it runs without one.
        manager_->AddRef();
        HANDLE thread = d->wake ? CreateThread(nullptr, 0, DeliveryThread, d, 0, nullptr) : nullptr;
        if (!thread) {
            manager_->Release();
            if (d->wake) CloseHandle(d->wake);
            DeleteCriticalSection(&d->lock);
            delete d;
            return false;
        }
        CloseHandle(thread);
        delivery_ = d;
        return true;
    }

    IWTSPlugin* plugin_ = nullptr;
    IKVLWTSVirtualChannelManager* manager_ = nullptr;
    Delivery* delivery_ = nullptr;
};

DeviceRedirect* MakeWebAuthnDevice(uint32_t id, uint8_t kind, const std::string& name, WQPRequestWriter* writer) {
    return new VirtualChannelDeviceWebAuthn(id, kind, name, writer);
}

}  // namespace

// Has to run before a device of this name is asked for; until then no maker is installed and the
// device is not made.
void InstallWebAuthnChannel() { SetWebAuthnDeviceMaker(MakeWebAuthnDevice); }
