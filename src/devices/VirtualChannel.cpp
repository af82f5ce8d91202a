/*
 * Connects named virtual channels to the code that serves them. A device's Init reads the settings
 * and picks a data function by channel name; dataRaw then passes each incoming block to it, and
 * the destructor closes the channel. Output is copied to the heap and handed to the device output
 * queue through ChannelOutput. The dynamic channels share one manager, made on first need and
 * freed when the last counted channel closes, while "RDPDR" has a single plug-in held by one
 * device. Separate locks guard the name maps, the manager and the "RDPDR" holder.
 */
#include "devices/VirtualChannel.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "devices/ChannelTunnel.h"
#include "devices/DeviceOutputQueue.h"
#include "devices/UsbChannel.h"
#include "devices/UsbDeviceList.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"

namespace {

// Names by device id for log lines: the channel devices' (entered when their set-up succeeds,
// kept), the WebAuthn devices' (entered when made, removed by their destructor).
std::mutex g_mapsLock;
std::map<uint32_t, std::string> g_names;
std::map<uint32_t, std::string> g_webauthnNames;
// Numbers given in the order of first use. Closing a channel erases its entry but the counter
// never steps back, so a reopened channel gets a new number.
std::map<uint32_t, uint32_t> g_ordinals;
uint32_t g_nextOrdinal = 0;

// The road's dynamic manager, made, counted and freed under the manager lock. A channel counts
// from its device's successful set-up to that device's close: a device whose set-up failed is
// closed too, and must not free the manager under the channels of other devices.
std::mutex g_managerLock;
// Its manager pointer is borrowed from g_manager, so g_manager, not that pointer, tells whether a
// manager exists.
drdynvc_plugin g_plugin;
std::unique_ptr<dvcman> g_manager;
std::set<uint32_t> g_dynamicChannels;

std::atomic<UsbAttachFn> g_usbAttach{nullptr};
std::atomic<DeviceMaker> g_webauthnMaker{nullptr};

// Empty until the device's set-up has succeeded, so output logged during set-up carries no name.
std::string NameOf(uint32_t id) {
    std::lock_guard<std::mutex> guard(g_mapsLock);
    auto it = g_names.find(id);
    return it == g_names.end() ? std::string() : it->second;
}

bool IsDynamicName(const std::string& name) { return name == "XPSRD" || name == "TSVCTKT" || name == "URBDRC"; }

// The copy comes from malloc because ChannelOutput passes ownership to the queue. Length 0 still
// allocates one byte, so null means only that memory ran out.
uint8_t* Copy(const uint8_t* bytes, uint32_t length) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(length ? length : 1));
    if (copy && length) memcpy(copy, bytes, length);
    return copy;
}

bool rdpdr_data_in(uint32_t, const uint8_t* bytes, uint32_t length) {
    if (!length) return false;
    rdpdr_process_pdu(std::make_unique<ChannelStream>(bytes, length));
    return true;
}

// The incoming block stays the caller's, so a copy goes back on the same channel.
bool echo_data_in(uint32_t channelId, const uint8_t* bytes, uint32_t length) {
    if (!length) return false;
    uint8_t* copy = Copy(bytes, length);
    if (!copy) return false;
    ChannelOutput(channelId, copy, length);
    return true;
}

// xpsrd_data_in, tsvctkt_data_in and urbdrc_data_in: the block goes to the channel's plug-in.
bool dynamic_data_in(uint32_t channelId, const uint8_t* bytes, uint32_t length) {
    // Stored before the lookup, so the number is already current when the plug-in's callback runs.
    ChannelCurrentNumber.store(channel_ordinal(channelId), std::memory_order_release);
    drdynvc_plugin* plugin = get_drdynvc(nullptr);
    dvcman_channel* channel = plugin && plugin->manager ? plugin->manager->findChannel(channelId) : nullptr;
    if (!channel) {
        LogPrint(LOG_ERROR, "dvcman_find_channel_by_id failed\n");
        return false;
    }
    if (!length) return false;
    ChannelStream stream(bytes, length);
    // A channel without a callback drops the block, and this still counts as success.
    if (channel->callback) channel->callback->OnDataReceived(stream);
    return true;
}

// The plug-ins' write operation, set on each dynamic channel by virtual_channel_init. It answers
// 12, with nothing queued, when the copy cannot be allocated.
uint32_t tunnel_channel_write(dvcman_channel& channel, uint32_t length, const uint8_t* bytes) {
    uint8_t* copy = Copy(bytes, length);
    if (!copy) return 12;
    ChannelOutput(channel.id, copy, length);
    return 0;
}

}  // namespace

// ---- output ----

void ChannelOutput(uint32_t channelId, uint8_t* bytes, uint32_t length) {
    // The name is looked up only when the dump is wanted, which spares other output the map lock.
    if (LogLevel.load() > 4) LogHexDump((" VCOUT " + NameOf(channelId) + ": ").c_str(), bytes, length);
    static const uint8_t kCompletion[4] = {0x72, 0x44, 0x43, 0x49};
    // The length is tested first, so a shorter block is never read past its end.
    const bool completion = length >= 4 && bytes && memcmp(bytes, kCompletion, 4) == 0;
    DeviceOutputQueue& queue = GetDeviceOutputQueue();
    // The queue adopts the bytes here; the caller must neither use nor free them afterwards.
    QueueDeviceOutput(queue, completion, channelId, length, WQPAdoptedBytes(bytes));
    SendNextDeviceOutputChunk(queue);
}

namespace {
// The "RDPDR" device whose set-up made the process's one plug-in: its id is the channel of the
// plug-in's output, and only its close tears the plug-in down (a second "RDPDR" device is refused).
std::mutex g_rdpdrLock;
bool g_rdpdrHeld = false;
// Atomic because rdpdr_channel_write reads it without g_rdpdrLock, which virtual_channel_init
// holds during the plug-in's set-up.
std::atomic<uint32_t> g_rdpdrChannel{0};
}  // namespace

// The stream's position marks the end of what was written, so that many bytes from its start are
// sent. The stream itself stays with the caller.
uint32_t rdpdr_channel_write(ChannelStream& pdu) {
    const uint32_t length = uint32_t(pdu.position());
    uint8_t* copy = Copy(pdu.data(), length);
    if (!copy) return 12;
    ChannelOutput(g_rdpdrChannel.load(), copy, length);
    return 0;
}

// Looks up or assigns: the first two channels get 0 and 1, and if the first closes and asks again,
// it gets 2.
uint32_t channel_ordinal(uint32_t channelId) {
    std::lock_guard<std::mutex> guard(g_mapsLock);
    auto it = g_ordinals.find(channelId);
    if (it != g_ordinals.end()) return it->second;
    g_ordinals[channelId] = g_nextOrdinal;
    return g_nextOrdinal++;
}

// ---- the road's dynamic manager ----

drdynvc_plugin* get_drdynvc(const virtual_channel_config* config) {
    // The config counts only in the call that makes the manager; later calls return the existing
    // one unchanged. With a null config a new manager is made without the USB plug-in.
    std::lock_guard<std::mutex> guard(g_managerLock);
    if (g_manager) return &g_plugin;
    g_plugin = drdynvc_plugin();
    auto manager = std::make_unique<dvcman>(&g_plugin);
    g_plugin.manager = manager.get();
    // The first error skips the remaining loads. The local pointer then frees the manager and
    // g_manager stays empty, so a later call tries again.
    uint32_t error = manager->load(addin_argv_from_list("XPSRD;"));
    if (!error) error = manager->load(addin_argv_from_list("TSVCTKT;"));
    if (!error && config && config->hasUsbSelection) error = manager->load(addin_argv_from_list("urbdrc;id:;"));
    if (error) {
        LogPrint(LOG_ERROR, "%s dvcman_load fail\n", "get_drdynvc");
        return nullptr;
    }
    if (manager->init()) {
        LogPrint(LOG_ERROR, "%s dvcman_init fail\n", "get_drdynvc");
        return nullptr;
    }
    g_plugin.options = 0x80000000;
    g_plugin.send = rdpdr_channel_write;
    // Published only after loading and init have succeeded, so no caller gets a half-made manager.
    g_manager = std::move(manager);
    // The attach function runs with the manager lock held. It must use the manager it is given,
    // since calling get_drdynvc or WithDynamicManager from there would lock the same mutex twice.
    if (config && !config->usbSelection.empty()) attach_selected_usb_devices(g_manager.get(), config->usbSelection);
    return &g_plugin;
}

// The callback gets null when no manager exists and must not keep the pointer, which is protected
// only while the lock is held. It must not call get_drdynvc either, which takes the same lock.
uint32_t WithDynamicManager(const std::function<uint32_t(dvcman* manager)>& fn) {
    std::lock_guard<std::mutex> guard(g_managerLock);
    return fn(g_manager.get());
}

// ---- devices ----

virtual_channel_config ReadVirtualChannelConfig(const std::string& name) {
    virtual_channel_config c;
    c.printers = SettingsGetInt("DevicesPrinterRedirect", 0) || SettingsGetInt("Printers", 0);
    c.drives = SettingsGetInt("DevicesDriveRedirect", 0);
    c.usbDrives = SettingsGetInt("DevicesUsbRedirect", 0);
    c.home = SettingsGetInt("DevicesHomeRedirect", 0);
    c.smartcards = SettingsGetInt("DevicesSmartcardRedirect", 0);
    c.driveList = SettingsGetString("DevicesDriveList", "");
    c.hasUsbSelection = name == "URBDRC";
    // For other names the selection stays empty, so get_drdynvc attaches nothing on their behalf.
    if (c.hasUsbSelection) {
        c.usbSelection = BuildUsbSelection();
        InstallUsbLibusbLog();
    }
    return c;
}

bool virtual_channel_init(uint32_t channelId, const std::string& name, ChannelDataIn* dataIn,
                          const virtual_channel_config& config) {
    if (name == "RDPDR") {
        std::lock_guard<std::mutex> guard(g_rdpdrLock);
        if (g_rdpdrHeld) {
            LogPrint(LOG_ERROR, "RDPDR device %u refused: the channel is open on device %u\n", channelId,
                     g_rdpdrChannel.load());
            return false;
        }
        // Stored before set-up, which receives the write function: anything written meanwhile
        // already needs the channel id. If set-up fails, the holder flag stays false and another
        // device may try.
        g_rdpdrChannel.store(channelId);
        if (!rdpdr_channel_setup(config, rdpdr_channel_write)) return false;
        g_rdpdrHeld = true;
        *dataIn = rdpdr_data_in;
        return true;
    }
    if (name == "RDPSND") {
        // Accepted without setting a data function; while none is set, dataRaw answers 1 for
        // incoming blocks.
        LogPrint(LOG_DEBUG, "RDPSND fake VC\n");
        return true;
    }
    if (name == "ECHO") {
        *dataIn = echo_data_in;
        return true;
    }
    if (IsDynamicName(name)) {
        drdynvc_plugin* plugin = get_drdynvc(&config);
        if (!plugin) return false;
        dvcman* manager = plugin->manager;
        // Non-zero means failure; whatever was made of the channel is closed again before the
        // device is refused.
        if (manager->channelNew(channelId, name)) {
            LogPrint(LOG_ERROR, "dvcman_create_channel failed\n");
            manager->closeChannel(channelId);
            return false;
        }
        dvcman_channel* channel = manager->findChannel(channelId);
        if (!channel) {
            LogPrint(LOG_ERROR, "dvcman_find_channel_by_id failed\n");
            return false;
        }
        {
            std::lock_guard<std::mutex> guard(g_managerLock);
            g_dynamicChannels.insert(channelId);
        }
        // From here the channel's output leaves under its own id.
        channel->writeOp = tunnel_channel_write;
        *dataIn = dynamic_data_in;
        return true;
    }
    LogPrint(LOG_ERROR, "Unhandled Virtual Channel %s\n", name.c_str());
    return false;
}

// Runs from the destructor, so also for devices whose Init failed or was refused; each branch must
// cope with a channel that was never set up.
void close_virtual_channel(uint32_t channelId, const std::string& name) {
    {
        std::lock_guard<std::mutex> guard(g_mapsLock);
        g_ordinals.erase(channelId);
    }
    if (name == "RDPDR") {
        std::lock_guard<std::mutex> guard(g_rdpdrLock);
        // Both tests matter: a refused second device has another id, and a failed set-up leaves
        // the flag false, so neither tears down the plug-in.
        if (g_rdpdrHeld && g_rdpdrChannel.load() == channelId) {
            rdpdr_teardown();
            g_rdpdrHeld = false;
        }
    } else if (name == "RDPSND") {
        LogPrint(LOG_DEBUG, "RDPSND fake VC\n");
    } else if (IsDynamicName(name)) {
        drdynvc_plugin* plugin = get_drdynvc(nullptr);
        if (!plugin) return;
        if (plugin->manager->closeChannel(channelId)) LogPrint(LOG_ERROR, "Failed to close channel %s\n", name.c_str());
        // Declared outside the locked block so that the manager is moved out under the lock but
        // destroyed after it is released. Plug-ins that end may then take the manager lock without
        // blocking on themselves.
        std::unique_ptr<dvcman> gone;
        {
            std::lock_guard<std::mutex> guard(g_managerLock);
            g_dynamicChannels.erase(channelId);
            if (g_dynamicChannels.empty()) gone = std::move(g_manager);
        }
        // Every plug-in is terminated; the next such device makes a new manager.
        gone.reset();
    }
}

VirtualChannelDevice::~VirtualChannelDevice() { close_virtual_channel(id, name); }

bool VirtualChannelDevice::Init() {
    const virtual_channel_config config = ReadVirtualChannelConfig(name);
    printer_filter_check(nullptr, SettingsGetString("DevicesPrinterInclude", "").c_str(),
                         SettingsGetString("DevicesPrinterExclude", "Fax").c_str());
    if (!virtual_channel_init(id, name, &dataIn, config)) return false;
    // The map lock is taken only after set-up has returned, because output and ordinal lookups
    // during set-up take it too.
    std::lock_guard<std::mutex> guard(g_mapsLock);
    g_names[id] = name;
    return true;
}

uint32_t VirtualChannelDevice::dataRaw(const DeviceRawData& block) {
    if (LogLevel.load() > 4) LogHexDump((" VCIN " + name + ": ").c_str(), block.data, block.length);
    if (!dataIn) {
        LogPrint(LOG_ERROR, "%s: Failed, no cbDataIn\n", "DataRaw");
        return 1;
    }
    if (!dataIn(id, block.data, block.length)) {
        LogPrint(LOG_ERROR, "%s: Failed\n", "DataRaw");
        return 1;
    }
    return 0;
}

void VirtualChannelDevice::DataRaw(const DeviceRawData& block) { dataRaw(block); }

// Without an installed maker, "WebAuthN_Channel" becomes an ordinary device, whose Init then fails
// because virtual_channel_init does not know the name.
DeviceRedirect* CreateVirtualChannelDevice(uint32_t id, uint8_t kind, const std::string& name,
                                           WQPRequestWriter* writer) {
    if (name == "WebAuthN_Channel") {
        const DeviceMaker maker = g_webauthnMaker.load();
        if (maker) {
            // The maker runs before the map lock is taken, so it may itself call the name
            // functions below.
            DeviceRedirect* device = maker(id, kind, name, writer);
            std::lock_guard<std::mutex> guard(g_mapsLock);
            g_webauthnNames[id] = name;
            return device;
        }
    }
    return new VirtualChannelDevice(id, kind, name, writer);
}

void SetWebAuthnDeviceMaker(DeviceMaker maker) { g_webauthnMaker.store(maker); }

std::string WebAuthnChannelName(uint32_t id) {
    std::lock_guard<std::mutex> guard(g_mapsLock);
    auto it = g_webauthnNames.find(id);
    return it == g_webauthnNames.end() ? std::string() : it->second;
}

void ForgetWebAuthnChannel(uint32_t id) {
    std::lock_guard<std::mutex> guard(g_mapsLock);
    g_webauthnNames.erase(id);
}

// ---- USB selection ----

std::vector<std::pair<uint32_t, uint32_t>> ParseUsbSelection(const std::string& selection) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    size_t start = 0;
    // The last item sets end to the text's size and start one past it, which ends the loop. An
    // empty text makes one pass over an empty item.
    while (start <= selection.size()) {
        size_t end = selection.find(',', start);
        if (end == std::string::npos) end = selection.size();
        const std::string item = selection.substr(start, end - start);
        const size_t colon = item.find(':');
        if (colon != std::string::npos && colon > 0) {
            const std::string a = item.substr(0, colon), b = item.substr(colon + 1);
            char* endA = nullptr;
            char* endB = nullptr;
            const unsigned long vendor = strtoul(a.c_str(), &endA, 16);
            const unsigned long product = strtoul(b.c_str(), &endB, 16);
            // Each number must use up its whole text and be non-zero, so "046D:" and "046D:xyz"
            // are dropped. The upper bounds matter only where unsigned long is wider than 32 bits.
            if (!b.empty() && *endA == 0 && *endB == 0 && vendor && product && vendor <= 0xFFFFFFFFul &&
                product <= 0xFFFFFFFFul)
                out.emplace_back(uint32_t(vendor), uint32_t(product));
        }
        start = end + 1;
    }
    return out;
}

void SetUsbAttach(UsbAttachFn attach) { g_usbAttach.store(attach); }

// Returns the result of the last attach call, or 0 when nothing is selected or no attach function
// is installed.
uint32_t attach_selected_usb_devices(dvcman* manager, const std::string& selection) {
    uint32_t result = 0;
    const UsbAttachFn attach = g_usbAttach.load();
    for (const auto& id : ParseUsbSelection(selection))
        if (attach) result = attach(manager, id.first, id.second);
    return result;
}
