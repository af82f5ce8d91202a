// Dynamic channels: the manager of dynamic-channel plug-ins, their listeners and channels, the
// DRDYNVC PDUs of the tunnelled road, and the add-in table through which plug-ins and device
// services are found. Functions return Win32 error numbers (0, 12, 13, 1359, ...).
// Portable. A manager is driven by one thread at a time (the Real Time thread on the tunnelled
// road, the notifier thread on the virtual channel road); plug-ins may write from their own
// threads, serialised per channel by the channel's lock. The channel list is synchronised.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/ChannelContainers.h"
#include "devices/ChannelStream.h"

class dvcman;
class dvcman_channel;

constexpr uint32_t kDvcMaxPlugins = 32;
constexpr uint32_t kDvcMaxListeners = 32;
// Largest message a Data First PDU may announce; a larger one is refused with 13.
constexpr uint32_t kDvcMaxMessage = 16u << 20;
// DRDYNVC PDUs the client writes are at most this long.
constexpr uint32_t kDvcPduSize = 1600;
constexpr uint32_t kDvcCreationFailed = 0xC0000001;

// The send operation of a channel: the PDU's bytes run from 0 to its position. The PDU is lent for
// the call only (a send that keeps its bytes copies them) and may be changed by the send; its
// writer reuses the buffer for the next PDU.
using ChannelSendFn = std::function<uint32_t(ChannelStream& pdu)>;
// Logs a send that failed: "VirtualChannelWrite failed with <name> [<number>]" at level 0.
void LogChannelWriteFailed(uint32_t error);

// What a plug-in answers for one channel. The channel owns it; OnClose runs before it goes.
struct DvcChannelCallback {
    virtual ~DvcChannelCallback() = default;
    // The bytes from the stream's position to its length are the message.
    virtual uint32_t OnDataReceived(ChannelStream& data) = 0;
    virtual uint32_t OnOpen() { return 0; }
    virtual void OnClose() {}
};

// A plug-in's listener callback (owned by the plug-in).
struct DvcListenerCallback {
    virtual ~DvcListenerCallback() = default;
    // *accept is preset to true; *callback (when asked for) receives the channel's callback.
    virtual uint32_t OnNewChannelConnection(dvcman_channel* channel, const uint8_t* data, bool* accept,
                                            std::unique_ptr<DvcChannelCallback>* callback) = 0;
};

struct dvcman_listener {
    dvcman* manager = nullptr;
    std::string channelName;
    uint32_t flags = 0;
    DvcListenerCallback* callback = nullptr;  // not owned
    void* iface = nullptr;                    // the plug-in's own pointer, handed to its channels
    // Always 1359: listeners have no configuration here.
    uint32_t GetConfiguration() const { return 1359; }
};

// A dynamic-channel plug-in. The manager owns it: Terminated runs, then it is destroyed.
struct DvcPlugin {
    virtual ~DvcPlugin() = default;
    virtual uint32_t Initialize(dvcman* manager) = 0;
    virtual uint32_t Connected() { return 0; }
    virtual uint32_t Disconnected(uint32_t) { return 0; }
    virtual uint32_t Terminated() { return 0; }
};

class dvcman_channel {
public:
    // The channel's write (dvcman_write_channel unless the road replaced it): 0 or an error.
    uint32_t Write(uint32_t size, const uint8_t* bytes);
    // close_channel_iface: logs; 0.
    uint32_t Close();

    dvcman* manager = nullptr;
    uint32_t id = 0;
    std::string name;
    int32_t status = 1;  // 1 connecting, 0 open
    void* iface = nullptr;
    std::unique_ptr<DvcChannelCallback> callback;
    std::unique_ptr<ChannelStream> reassembly;  // a fragmented message (from the manager's pool)
    uint32_t declaredLength = 0;
    // Replaces dvcman_write_channel (the virtual channel road's tunnel_channel_write).
    std::function<uint32_t(dvcman_channel&, uint32_t, const uint8_t*)> writeOp;
    std::mutex writeLock;
};

// One road's channel plug-in record.
struct drdynvc_plugin {
    uint32_t options = 0;
    ChannelSendFn send;  // where its PDUs go; empty: error 9
    dvcman* manager = nullptr;
    // Channels created on this road in this period, in order (the tunnelled road; at most
    // kDvcMaxOpenChannels).
    std::vector<uint32_t> openChannels;
};
constexpr size_t kDvcMaxOpenChannels = 100;

// The entry points handed to a plug-in's entry.
struct DvcEntryPoints {
    dvcman* manager = nullptr;
    std::vector<std::string> args;
    uint32_t RegisterPlugin(const std::string& name, std::unique_ptr<DvcPlugin> plugin);
    DvcPlugin* GetPlugin(const std::string& name) const;
    const std::vector<std::string>& GetPluginData() const { return args; }
};

class dvcman {
public:
    explicit dvcman(drdynvc_plugin* owner) : owner(owner), pool(10) {}
    // dvcman_free: channels, listeners, then each plug-in's Terminated.
    ~dvcman();
    dvcman(const dvcman&) = delete;
    dvcman& operator=(const dvcman&) = delete;

    uint32_t load(const std::vector<std::string>& args);  // dvcman_load
    // dvcman_init: Initialize of every plug-in not initialised before, in registration order.
    uint32_t init();
    uint32_t registerPlugin(const std::string& name, std::unique_ptr<DvcPlugin> plugin);
    DvcPlugin* getPlugin(const std::string& name) const;
    uint32_t createListener(const std::string& name, uint32_t flags, DvcListenerCallback* callback,
                            dvcman_listener** out);
    uint32_t channelNew(uint32_t id, const std::string& name);  // dvcman_channel_new
    dvcman_channel* findChannel(uint32_t id) const;             // dvcman_find_channel_by_id
    uint32_t closeChannel(uint32_t id);                         // dvcman_close_channel
    uint32_t receiveChannelData(uint32_t id, ChannelStream& data);
    // Drops the channel's partial message and starts one of `length` bytes (13 above the cap).
    uint32_t beginFragmented(dvcman_channel& channel, uint32_t length);
    // The channel names of every listener, in registration order.
    std::vector<std::string> listenerNames() const;
    size_t pluginCount() const { return plugins_.size(); }
    size_t channelCount() const { return channels_.size(); }

    drdynvc_plugin* owner;
    StreamPool pool;

private:
    struct Registered {
        std::string name;
        std::unique_ptr<DvcPlugin> plugin;
        bool initialised = false;
    };
    std::vector<Registered> plugins_;
    std::vector<std::unique_ptr<dvcman_listener>> listeners_;
    SyncList<dvcman_channel> channels_;
};

// PDU writers and the server-PDU reader.
uint32_t write_data(drdynvc_plugin* plugin, uint32_t channelId, const uint8_t* bytes, uint32_t size);
uint32_t drdynvc_send(drdynvc_plugin* plugin, ChannelStream& pdu);
uint32_t capability_response(drdynvc_plugin* plugin, uint16_t version);
// One server PDU (the bytes from the stream's position) for the plug-in's manager.
uint32_t order_recv(drdynvc_plugin* plugin, ChannelStream& pdu);
// Variable-width numbers: width code 0 one byte, 1 two, 2 and 3 four. A short read fails `in`.
uint32_t drdynvc_read_variable_uint(WireReader& in, uint32_t widthCode);
uint32_t drdynvc_write_variable_uint(ChannelStream& out, uint32_t value);
// "a;b;" -> {"a", "b"}; the text after the last ";" is dropped.
std::vector<std::string> addin_argv_from_list(const std::string& list);

// The last version the server offered (both roads).
extern std::atomic<uint16_t> DrdynvcVersion;
// The tunnelled road's current channel number: the first number of its DRDYNVC answers.
extern std::atomic<uint32_t> ChannelCurrentNumber;

// The add-in table. Each row's entry is installed by the module that provides it; a row without
// its entry is not found.
struct devman;
struct rdpdr_plugin;
struct ChannelDeviceRecord;
struct DeviceServiceEntryPoints;
using DvcPluginEntryFn = uint32_t (*)(DvcEntryPoints& points);
using DeviceServiceEntryFn = uint32_t (*)(DeviceServiceEntryPoints& points);
// A backend of an add-in ("winmm" of "audin"); its argument is the add-in's own record.
using AddinSubsystemEntryFn = uint32_t (*)(void* addin);
struct AddinEntry {
    DvcPluginEntryFn dvc = nullptr;
    DeviceServiceEntryFn service = nullptr;
    AddinSubsystemEntryFn subsystem = nullptr;
    explicit operator bool() const { return dvc || service || subsystem; }
};
constexpr uint32_t kAddinDynamicChannel = 0x2000;
constexpr uint32_t kAddinDeviceService = 0x4000;
// freerdp_load_channel_addin_entry: the entry of a row (or of its subsystem), none when absent.
AddinEntry LoadChannelAddinEntry(const std::string& name, const std::string& subsystem, const std::string& type,
                                 uint32_t flags);
// Installs a row's entry, or the entry of one of its subsystems; false for a row or subsystem the
// table does not have.
bool SetChannelAddinEntry(const std::string& name, const std::string& subsystem, AddinEntry entry);
