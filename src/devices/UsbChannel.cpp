/*
 * Runs FreeRDP's urbdrc channel plug-in on this program's own dynamic channel manager, and
 * attaches or detaches USB devices by vendor and product id. UrbdrcEntry loads the plug-in and
 * gives it C tables of functions; behind them, small shims pass its listeners, channels and writes
 * to the manager, while adapters carry new channels and received data back. Attach and detach go
 * past those tables into the plug-in's device manager, using copies of its record layouts. They
 * therefore work only once the plug-in is loaded and the library reports version 2.11.
 */
#include "devices/UsbChannel.h"

#include <freerdp/addin.h>
#include <freerdp/client/channels.h>
#include <freerdp/dvc.h>
#include <freerdp/freerdp.h>
#include <winpr/stream.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/DynamicChannels.h"
#include "devices/FreeRdpBridge.h"
#include "devices/UsbDeviceList.h"
#include "devices/VirtualChannel.h"
#include "foundation/util/Log.h"
#include "platform/UsbLib.h"

namespace {

// ---- urbdrc's records as FreeRDP 2.11 lays them out (channels/urbdrc/client) ----

struct UrbdrcDevice;
struct UrbdrcDeviceManager;
using ManagerFn = void (*)(UrbdrcDeviceManager*);

// A registered device's operations (IUDEVICE): only the two used here are typed.
struct UrbdrcDevice {
    // Unused slots are kept as plain pointers so that the typed ones fall on the right index:
    // cancel_all_transfer_request is slot 8 and query_device_descriptor slot 10.
    void* transfers[8];
    void (*cancel_all_transfer_request)(UrbdrcDevice* device);
    void* cancel_transfer_request;
    int (*query_device_descriptor)(UrbdrcDevice* device, int offset);
};

// The device manager: its interface (IUDEVMAN), then the libusb manager's own fields (UDEVMAN).
struct UrbdrcDeviceManager {
    ManagerFn free;
    ManagerFn rewind;
    BOOL (*has_next)(UrbdrcDeviceManager* manager);
    void* unregister_udevice;
    void* register_udevice;
    UrbdrcDevice* (*get_next)(UrbdrcDeviceManager* manager);
    void* get_udevice_by_UsbDevice;
    void* get_udevice_by_ChannelID;
    void* isAutoAdd;
    void* device_num[2];
    void* next_device_id[2];
    ManagerFn loading_lock;
    ManagerFn loading_unlock;
    void* initialize;
    UINT (*listener_created_callback)(UrbdrcDeviceManager* manager);
    IWTSPlugin* plugin;
    UINT32 controlChannelId;
    UINT32 status;
    void* idev;
    void* head;
    void* tail;
    // AttachUsbDeviceLocked swaps this pointer for the length of one callback, so it must be put
    // back before the plug-in uses or frees it.
    char* devices_vid_pid;  // the selection text the listener-created callback registers
    char* devices_addr;
    void* hotplug_vid_pids;
    UINT16 flags;
    UINT32 device_num_value;
    UINT32 next_device_id_value;
    UINT32 channel_id;
    void* devman_loading;
    void* context;  // libusb's
    void* thread;
    BOOL running;
};
// These checks tie the copied layout to 8-byte pointers: loading_lock is slot 13, and 13 * 8 =
// 0x68. A field added, removed or resized above stops the build instead of making calls through
// the wrong slot.
static_assert(offsetof(UrbdrcDeviceManager, loading_lock) == 0x68, "FreeRDP 2.11 IUDEVMAN");
static_assert(offsetof(UrbdrcDeviceManager, plugin) == 0x88, "FreeRDP 2.11 IUDEVMAN");
static_assert(offsetof(UrbdrcDeviceManager, devices_vid_pid) == 0xb0, "FreeRDP 2.11 UDEVMAN");
static_assert(offsetof(UrbdrcDeviceManager, context) == 0xe0, "FreeRDP 2.11 UDEVMAN");
static_assert(sizeof(UrbdrcDeviceManager) == 0xf8, "FreeRDP 2.11 UDEVMAN");

// The plug-in object (URBDRC_PLUGIN).
struct UrbdrcPluginRecord {
    IWTSPlugin iface;
    void* listener_callback;
    UrbdrcDeviceManager* udevman;
    UINT32 vchannel_status;
    char* subsystem;
    void* log;
    IWTSListener* listener;
    BOOL initialized;
};
// The interface must fill seven pointers, 7 * 8 = 0x38, for udevman behind it to be read from the
// right place.
static_assert(offsetof(UrbdrcPluginRecord, listener_callback) == 0x38, "FreeRDP 2.11 URBDRC_PLUGIN");

// Byte offsets of the vendor and product ids in a standard USB device descriptor.
constexpr int kDescriptorVendor = 8, kDescriptorProduct = 10;

// ---- the library ----

struct Api {
    decltype(&::freerdp_channels_load_static_addin_entry) loadEntry = FREERDP_FUNCTION(
        freerdp_channels_load_static_addin_entry);
    decltype(&::freerdp_register_addin_provider) registerProvider = FREERDP_FUNCTION(freerdp_register_addin_provider);
    decltype(&::freerdp_get_version) version = FREERDP_FUNCTION(freerdp_get_version);
    decltype(&::Stream_New) streamNew = FREERDP_FUNCTION(Stream_New);
    decltype(&::Stream_Free) streamFree = FREERDP_FUNCTION(Stream_Free);
    bool recordsKnown = false;
    Api() {
        int major = 0, minor = 0, revision = 0;
        // If the version function is missing the numbers stay 0 and the records count as unknown.
        // The channel can still load then, as ok() does not ask for the version; only attach and
        // detach are refused.
        if (version) version(&major, &minor, &revision);
        recordsKnown = major == 2 && minor == 11;
        // urbdrc finds its libusb device manager through the library's add-in providers.
        if (loadEntry && registerProvider) registerProvider(loadEntry, 0);
    }
    bool ok() const { return loadEntry && registerProvider && streamNew && streamFree; }
};

const Api& A() {
    // Built on first use and once per process, so the add-in provider is registered a single time.
    static const Api api;
    return api;
}

// ---- the adapters between the library's channel interfaces and the dynamic channel manager ----

// The library's view of one of our channels; owned by that channel's callback adapter.
struct ChannelShim {
    // Must stay the first member: the library holds a pointer to it, and the Shim functions cast
    // that pointer back to the whole ChannelShim. The same holds for iface in ManagerShim and
    // EntryPointsShim.
    IWTSVirtualChannel iface{};
    dvcman_channel* channel = nullptr;
};

UINT ShimWrite(IWTSVirtualChannel* c, ULONG size, const BYTE* bytes, void*) {
    return reinterpret_cast<ChannelShim*>(c)->channel->Write(uint32_t(size), bytes);
}
UINT ShimClose(IWTSVirtualChannel* c) { return reinterpret_cast<ChannelShim*>(c)->channel->Close(); }

std::unique_ptr<ChannelShim> NewShim(dvcman_channel* channel) {
    auto shim = std::make_unique<ChannelShim>();
    shim->iface.Write = ShimWrite;
    shim->iface.Close = ShimClose;
    shim->channel = channel;
    return shim;
}

// A channel's callback: the library's, called with its data as a stream over our bytes.
struct ChannelCallbackAdapter : DvcChannelCallback {
    std::unique_ptr<ChannelShim> shim;
    IWTSVirtualChannelCallback* callback = nullptr;  // the library's; it frees it in OnClose
    uint32_t OnDataReceived(ChannelStream& data) override {
        // After OnClose the pointer is null, so late data is dropped and reported as success.
        if (!callback || !callback->OnDataReceived) return 0;
        wStream* s = A().streamNew(const_cast<BYTE*>(data.pointer()), data.remaining());
        if (!s) return 12;
        const uint32_t error = callback->OnDataReceived(callback, s);
        // FALSE frees the stream object but not its buffer, which still belongs to data.
        A().streamFree(s, FALSE);
        return error;
    }
    uint32_t OnOpen() override { return callback && callback->OnOpen ? callback->OnOpen(callback) : 0; }
    void OnClose() override {
        if (callback && callback->OnClose) callback->OnClose(callback);
        // The library has freed its callback by now; clearing the pointer keeps later calls from
        // reaching it.
        callback = nullptr;
    }
};

// A listener: new channels go to the library's listener callback.
struct ListenerAdapter : DvcListenerCallback {
    IWTSListener iface{};
    IWTSListenerCallback* callback = nullptr;  // the library's
    dvcman_listener* listener = nullptr;
    uint32_t OnNewChannelConnection(dvcman_channel* channel, const uint8_t* data, bool* accept,
                                    std::unique_ptr<DvcChannelCallback>* out) override {
        auto adapter = std::make_unique<ChannelCallbackAdapter>();
        // The shim has its own heap block, so the address the library keeps stays valid when the
        // adapter is moved to the caller.
        adapter->shim = NewShim(channel);
        // Starts as accepted, so a library callback that does not write the flag counts as a yes.
        BOOL accepted = TRUE;
        IWTSVirtualChannelCallback* theirs = nullptr;
        const uint32_t error = callback->OnNewChannelConnection(callback, &adapter->shim->iface,
                                                                const_cast<BYTE*>(data), &accepted, &theirs);
        *accept = accepted != FALSE;
        adapter->callback = theirs;
        // On an error or a refusal nothing is handed out, and adapter and shim are freed on
        // return; the library's channel pointer is dead from then on.
        if (out && !error && accepted) *out = std::move(adapter);
        return error;
    }
};

// There is no property bag to give: the caller's pointer is cleared and the call fails.
UINT ListenerConfiguration(IWTSListener*, void** bag) {
    if (bag) *bag = nullptr;
    return 1359;
}

// The manager as the library's plug-in sees it; lives with the plug-in adapter.
struct ManagerShim {
    IWTSVirtualChannelManager iface{};
    dvcman* manager = nullptr;
    // Owns the adapters. Both the manager and the library hold bare pointers to them, so they are
    // kept as separate heap objects that do not move when the vector grows.
    std::vector<std::unique_ptr<ListenerAdapter>> listeners;
};

UINT ShimCreateListener(IWTSVirtualChannelManager* m, const char* name, ULONG flags, IWTSListenerCallback* callback,
                        IWTSListener** out) {
    ManagerShim* shim = reinterpret_cast<ManagerShim*>(m);
    if (!name || !callback) return 87;
    auto adapter = std::make_unique<ListenerAdapter>();
    adapter->iface.GetConfiguration = ListenerConfiguration;
    adapter->callback = callback;
    const uint32_t error = shim->manager->createListener(name, uint32_t(flags), adapter.get(), &adapter->listener);
    // On this path the adapter is freed on return and *out is left as it was; only a listener the
    // manager took is stored.
    if (error) return error;
    if (out) *out = &adapter->iface;
    shim->listeners.push_back(std::move(adapter));
    return 0;
}

UINT32 ShimChannelId(IWTSVirtualChannel* c) { return reinterpret_cast<ChannelShim*>(c)->channel->id; }
const char* ShimChannelName(IWTSVirtualChannel* c) { return reinterpret_cast<ChannelShim*>(c)->channel->name.c_str(); }
IWTSVirtualChannel* ShimFindChannel(IWTSVirtualChannelManager* m, UINT32 id) {
    dvcman_channel* channel = reinterpret_cast<ManagerShim*>(m)->manager->findChannel(id);
    // A channel may belong to some other plug-in, whose callback is not this adapter. The cast
    // then gives null and the library is told there is no such channel.
    auto* adapter = channel ? dynamic_cast<ChannelCallbackAdapter*>(channel->callback.get()) : nullptr;
    return adapter ? &adapter->shim->iface : nullptr;
}
// Listeners live as long as the manager; destroying one here forgets nothing it still serves.
UINT ShimDestroyListener(IWTSVirtualChannelManager*, IWTSListener*) { return 0; }

// The urbdrc plug-in in the manager's table.
struct UrbdrcPlugin : DvcPlugin {
    // Belongs to the library and is freed by its Terminated. After that only the destructor may
    // run, since Initialize, Connected and Disconnected read the pointer without a test.
    IWTSPlugin* iface;
    ManagerShim shim;
    explicit UrbdrcPlugin(IWTSPlugin* plugin) : iface(plugin) {
        shim.iface.CreateListener = ShimCreateListener;
        shim.iface.GetChannelId = ShimChannelId;
        shim.iface.FindChannelById = ShimFindChannel;
        shim.iface.GetChannelName = ShimChannelName;
        shim.iface.DestroyListener = ShimDestroyListener;
    }
    uint32_t Initialize(dvcman* manager) override {
        // Set before the library's Initialize, which may create its listener at once through
        // ShimCreateListener.
        shim.manager = manager;
        return iface->Initialize ? iface->Initialize(iface, &shim.iface) : 0;
    }
    uint32_t Connected() override { return iface->Connected ? iface->Connected(iface) : 0; }
    uint32_t Disconnected(uint32_t code) override { return iface->Disconnected ? iface->Disconnected(iface, code) : 0; }
    uint32_t Terminated() override {
        // The library frees its plug-in (and its device manager) here.
        const uint32_t error = iface->Terminated ? iface->Terminated(iface) : 0;
        // Keeps the destructor from terminating a second time an object that is already freed.
        iface = nullptr;
        return error;
    }
    ~UrbdrcPlugin() override {
        if (iface && iface->Terminated) iface->Terminated(iface);
    }
    // Casting works because the interface is the record's first member. The fields behind it may
    // be read only when recordsKnown is true, which DeviceManager tests first.
    UrbdrcPluginRecord* record() const { return reinterpret_cast<UrbdrcPluginRecord*>(iface); }
};

// The arguments of every load, kept for the process: the device manager keeps pointers into them.
struct ArgvStore {
    std::vector<std::unique_ptr<char[]>> texts;
    std::vector<char*> pointers;
    ADDIN_ARGV argv{};
};
std::mutex g_argvLock;
// Entries are added and not removed, so each load of the plug-in leaves one small store behind for
// the life of the process.
std::deque<std::unique_ptr<ArgvStore>> g_argvs;

ADDIN_ARGV* KeepArgs(const std::vector<std::string>& args) {
    auto store = std::make_unique<ArgvStore>();
    for (const std::string& a : args) {
        store->texts.emplace_back(new char[a.size() + 1]);
        memcpy(store->texts.back().get(), a.c_str(), a.size() + 1);
        store->pointers.push_back(store->texts.back().get());
    }
    // The list ends in a null that argc does not count: two arguments give argc 2 and three
    // pointers.
    store->pointers.push_back(nullptr);
    store->argv.argc = int(args.size());
    // Taken after the last push_back, since a growing vector would move the array and leave this
    // pointer stale. Moving the store itself below changes no address, because it is held by
    // pointer.
    store->argv.argv = store->pointers.data();
    std::lock_guard<std::mutex> guard(g_argvLock);
    g_argvs.push_back(std::move(store));
    return &g_argvs.back()->argv;
}

constexpr const char* kPluginName = "urbdrc";

struct EntryPointsShim {
    IDRDYNVC_ENTRY_POINTS iface{};
    DvcEntryPoints* points = nullptr;
    ADDIN_ARGV* args = nullptr;
};

UINT ShimRegisterPlugin(IDRDYNVC_ENTRY_POINTS* e, const char*, IWTSPlugin* plugin) {
    if (!plugin) return 87;
    // The name the library passes is ignored in favour of kPluginName, under which ShimGetPlugin
    // and DeviceManager look it up. From here the wrapper answers for terminating the plug-in.
    return reinterpret_cast<EntryPointsShim*>(e)->points->RegisterPlugin(kPluginName,
                                                                         std::make_unique<UrbdrcPlugin>(plugin));
}
IWTSPlugin* ShimGetPlugin(IDRDYNVC_ENTRY_POINTS* e, const char*) {
    auto* ours = dynamic_cast<UrbdrcPlugin*>(reinterpret_cast<EntryPointsShim*>(e)->points->GetPlugin(kPluginName));
    // Null on the first load, when nothing is registered yet.
    return ours ? ours->iface : nullptr;
}
ADDIN_ARGV* ShimPluginData(IDRDYNVC_ENTRY_POINTS* e) { return reinterpret_cast<EntryPointsShim*>(e)->args; }
void* ShimSettings(IDRDYNVC_ENTRY_POINTS*) { return nullptr; }

// The "urbdrc" row's entry: the library's urbdrc entry on our entry points.
uint32_t UrbdrcEntry(DvcEntryPoints& points) {
    const Api& a = A();
    if (!a.ok()) return 1359;
    auto entry = reinterpret_cast<PDVC_PLUGIN_ENTRY>(
        a.loadEntry("urbdrc", nullptr, "DVCPluginEntry", FREERDP_ADDIN_CHANNEL_DYNAMIC));
    if (!entry) {
        LogPrint(LOG_ERROR, "urbdrc: the library has no USB redirection channel\n");
        return 1359;
    }
    // Lives on the stack, so the entry points are good only during the entry call. The arguments
    // outlast it and come from KeepArgs for that reason.
    EntryPointsShim shim;
    shim.iface.RegisterPlugin = ShimRegisterPlugin;
    shim.iface.GetPlugin = ShimGetPlugin;
    shim.iface.GetPluginData = ShimPluginData;
    shim.iface.GetRdpSettings = ShimSettings;
    shim.points = &points;
    shim.args = KeepArgs(points.GetPluginData());
    return entry(&shim.iface);
}

// The urbdrc plug-in's device manager when the library's records are known and it has a
// listener-created callback.
UrbdrcDeviceManager* DeviceManager(dvcman* manager) {
    // The version test must come before the record is read: with another layout udevman could be
    // any pointer. The later null tests cover a plug-in that is not loaded, one already terminated
    // and one without a device manager.
    if (!manager || !A().recordsKnown) return nullptr;
    auto* plugin = dynamic_cast<UrbdrcPlugin*>(manager->getPlugin(kPluginName));
    if (!plugin || !plugin->iface) return nullptr;
    UrbdrcDeviceManager* devices = plugin->record()->udevman;
    return devices && devices->listener_created_callback ? devices : nullptr;
}

bool Matches(UrbdrcDevice* device, uint16_t vendorId, uint16_t productId) {
    return device && device->query_device_descriptor &&
           device->query_device_descriptor(device, kDescriptorVendor) == vendorId &&
           device->query_device_descriptor(device, kDescriptorProduct) == productId;
}

uint32_t DetachLocked(UrbdrcDeviceManager* devices, uint16_t vendorId, uint16_t productId);

uint32_t AttachHook(uint16_t vendorId, uint16_t productId) { return AttachUsbDeviceToChannel(vendorId, productId); }

uint32_t DetachHook(uint16_t vendorId, uint16_t productId) {
    return WithDynamicManager(
        [&](dvcman* manager) { return DetachUsbDeviceFromChannel(manager, vendorId, productId); });
}

bool ManagerExists() {
    // The dynamic manager is only looked at inside the callback; what comes out is a number, not a
    // pointer that could go stale.
    return WithDynamicManager([](dvcman* manager) { return manager ? 1u : 0u; }) != 0;
}

uint32_t AttachSelected(dvcman* manager, uint32_t vendorId, uint32_t productId) {
    // Wider ids are refused rather than cut down: 0x10001 would otherwise become 0x0001 and select
    // another device.
    if (vendorId > 0xFFFF || productId > 0xFFFF) return 1;
    return AttachUsbDeviceLocked(manager, uint16_t(vendorId), uint16_t(productId));
}

}  // namespace

void InstallUsbChannel() {
    SetChannelAddinEntry("urbdrc", "", AddinEntry{UrbdrcEntry, nullptr, nullptr});
    // The present hooks are read first and three of them replaced, so the others keep their
    // values.
    UsbChannelHooks hooks = GetUsbChannelHooks();
    hooks.attach = AttachHook;
    hooks.detach = DetachHook;
    hooks.managerExists = ManagerExists;
    SetUsbChannelHooks(hooks);
    SetUsbAttach(AttachSelected);
}

bool UsbChannelRecordsKnown() { return A().recordsKnown; }

// Untyped, so the copied record layouts stay private to this source file. Null in the same cases
// as DeviceManager.
void* UsbChannelDeviceManager(dvcman* manager) { return DeviceManager(manager); }

uint32_t AttachUsbDeviceToChannel(uint16_t vendorId, uint16_t productId) {
    return WithDynamicManager([&](dvcman* manager) { return AttachUsbDeviceLocked(manager, vendorId, productId); });
}

uint32_t AttachUsbDeviceLocked(dvcman* manager, uint16_t vendorId, uint16_t productId) {
    UrbdrcDeviceManager* devices = DeviceManager(manager);
    if (!devices) return 1;
    char selection[16];
    // Ids 0x12 and 0xABCD give "0012:ABCD". Two 16-bit ids take at most 9 characters and the
    // ending null, so 16 bytes are enough.
    snprintf(selection, sizeof selection, "%04X:%04X", vendorId, productId);
    // The manager reads the text only during the callback; its own text comes back after it.
    char* const before = devices->devices_vid_pid;
    devices->devices_vid_pid = selection;
    const uint32_t result = devices->listener_created_callback(devices);
    // Put back after success and failure alike; selection is a local array and its address is dead
    // once this function returns.
    devices->devices_vid_pid = before;
    // The device is marked as redirected only when the callback reports success, so a failed
    // attach leaves the device list alone.
    if (result == 0) SetUsbRedirectedByVidPid(vendorId, productId, 1);
    return result;
}

uint32_t DetachUsbDeviceFromChannel(dvcman* manager, uint16_t vendorId, uint16_t productId) {
    // The wait cursor before and after; the detach thread's window message restores the earlier one.
    const UsbThreadHooks window = GetUsbThreadHooks();
    window.setCursor(window.waitCursor());
    // With no usable device manager this returns 1, and the cursor is still set a second time.
    const uint32_t result = DetachLocked(DeviceManager(manager), vendorId, productId);
    window.setCursor(window.waitCursor());
    return result;
}

namespace {

uint32_t DetachLocked(UrbdrcDeviceManager* devices, uint16_t vendorId, uint16_t productId) {
    if (!devices) return 1;
    devices->loading_lock(devices);
    // The walk uses a cursor kept inside the manager, so it must be rewound first, and the loading
    // lock is held until the end so that no one else moves it.
    devices->rewind(devices);
    while (devices->has_next(devices)) {
        UrbdrcDevice* device = devices->get_next(devices);
        // The walk goes on after a match, so two devices of the same model both have their
        // transfers cancelled.
        if (Matches(device, vendorId, productId) && device->cancel_all_transfer_request)
            device->cancel_all_transfer_request(device);
    }
    // Released before del_device_dont_close_channel, which takes the same lock itself.
    devices->loading_unlock(devices);
    UsbLibInterruptEvents(devices->context);
    // Bus and address are passed as 0 but not compared, because only the vendor and product flags
    // are set. The call's nonzero result becomes 0, the success value of the attach and detach
    // functions.
    return del_device_dont_close_channel(devices, kUsbMatchVendor | kUsbMatchProduct, 0, 0, vendorId, productId) ? 0
                                                                                                                 : 1;
}

}  // namespace

extern "C" int del_device_dont_close_channel(void* manager, uint32_t flags, uint8_t bus, uint8_t address,
                                             uint16_t vendorId, uint16_t productId) {
    auto* devices = static_cast<UrbdrcDeviceManager*>(manager);
    // Without the known layout no field of the manager can be read, so 0 is returned before it is
    // touched. The same answer is given while the plug-in has no listener callback.
    if (!devices || !A().recordsKnown) return 0;
    auto* plugin = reinterpret_cast<UrbdrcPluginRecord*>(devices->plugin);
    if (!plugin || !plugin->listener_callback) return 0;
    // Bus and address are read through the descriptor-free part of the table (get_bus_number,
    // get_dev_number): slots 32 and 34 of FreeRDP 2.11's IUDEVICE.
    using ByteGetter = BYTE (*)(void*);
    devices->loading_lock(devices);
    devices->rewind(devices);
    while (devices->has_next(devices)) {
        UrbdrcDevice* device = devices->get_next(devices);
        if (!device) continue;
        // The device record begins with its function pointers, so it can be read as an array of
        // them. UrbdrcDevice ends at slot 10, which is why the later slots are reached by index.
        void* const* table = reinterpret_cast<void* const*>(device);
        // With no flag in the low four bits nothing matches. Otherwise the flagged tests are
        // combined: each runs only while the earlier ones agree, so vendor and product must both
        // fit when both flags are set.
        bool match = (flags & 0xF) != 0;
        if (match && (flags & kUsbMatchBus)) match = reinterpret_cast<ByteGetter>(table[32])(device) == bus;
        if (match && (flags & kUsbMatchAddress)) match = reinterpret_cast<ByteGetter>(table[34])(device) == address;
        if (match && (flags & kUsbMatchVendor))
            match = device->query_device_descriptor(device, kDescriptorVendor) == vendorId;
        if (match && (flags & kUsbMatchProduct))
            match = device->query_device_descriptor(device, kDescriptorProduct) == productId;
        // The device found stays registered with its channel open: the server closes it.
        if (match) break;
    }
    devices->loading_unlock(devices);
    return 1;
}

void UsbLibusbLogCallback(void*, int32_t, const char* text) {
    // Loaded once into a local, so the sink tested is the sink called. Text without a sink and
    // null text are dropped.
    const LogSinkFn sink = LogSink.load();
    if (sink && text) sink(text, int64_t(strlen(text)));
}

// The log level is read at this moment; a later change of LogLevel is not passed on from here.
void InstallUsbLibusbLog() { UsbLibInstallLog(LogLevel.load(), UsbLibusbLogCallback); }
