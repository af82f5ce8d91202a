// The RDPDR plug-in of the virtual channel road: announces the client and its devices, dispatches
// the server's PDUs, loads the device services from the session's device selection and follows
// removable drives. At most one per process. Functions return Win32 error numbers.
// Portable. Set-up, PDUs and teardown run on the notifier thread; devices complete requests from
// their own threads; the hot-plug window thread adds and removes drives.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/RdpdrRecords.h"

// A device of the session's selection.
struct ChannelDeviceRecord {
    uint32_t id = 0;
    uint32_t type = 0;
    std::string name;
    std::string path;        // drives
    std::string driverName;  // printers
    bool automount = false;
    bool isDefault = false;
};

// The channel host's settings: the two host names and the device collection (at most 16).
struct channel_settings {
    std::string ClientHostname;
    std::string ComputerName;
    std::vector<ChannelDeviceRecord> devices;
    bool made = false;
    // freerdp_device_collection_add: false when the collection is full.
    bool add(const ChannelDeviceRecord& record);
    bool has(uint32_t type) const;
};
channel_settings* get_channel_settings();

// The device selection of a kind-4 device, read from the settings at each Init.
struct virtual_channel_config {
    int32_t printers = 0;
    int32_t drives = 0;
    int32_t usbDrives = 0;
    int32_t home = 0;
    int32_t smartcards = 0;
    std::string driveList;
    bool hasUsbSelection = false;  // "URBDRC" only
    std::string usbSelection;
};

struct HotplugContext;

struct rdpdr_plugin {
    rdpdr_plugin() = default;
    rdpdr_plugin(const rdpdr_plugin&) = delete;
    rdpdr_plugin& operator=(const rdpdr_plugin&) = delete;
    // The devices go before the channel context they report to.
    ~rdpdr_plugin();
    std::string channelName = "rdpdr";
    uint32_t options = 0x80000000;
    ChannelSendFn send;
    channel_settings* settings = nullptr;
    uint32_t openHandle = 0;
    std::unique_ptr<devman> manager;
    uint16_t versionMajor = 0, versionMinor = 0, clientID = 0;
    std::string computerName;
    int32_t sequence = 0;
    // The hot-plug thread's window and context: the thread is ended (teardown) before the
    // context goes with the plug-in.
    void* hotplugWindow = nullptr;
    std::unique_ptr<HotplugContext> hotplugContext;
    // Held from a request's device look-up to its hand-over, and while hot-plugging takes a
    // drive out, so a removed drive is never handed a request.
    std::mutex requestLock;
    // The context record: the channel context on which device workers record a fatal error
    // (FreeRdpSetChannelError); null without the library.
    void* rdpcontext = nullptr;
};

// The entry points handed to a device service's entry.
struct DeviceServiceEntryPoints {
    devman* manager = nullptr;
    const ChannelDeviceRecord* device = nullptr;
    rdpdr_plugin* context = nullptr;
    uint32_t RegisterDevice(std::unique_ptr<rdpdr_device> device);  // devman_register_device
};

// The RDPDR branch of virtual_channel_init: makes the plug-in over `send`; false when it fails or
// the process has its plug-in already (that one is left as it is).
bool rdpdr_channel_setup(const virtual_channel_config& config, ChannelSendFn send);
// The RDPDR branch of close_virtual_channel.
void rdpdr_teardown();
// The process's plug-in (null when none).
rdpdr_plugin* rdpdr_current_plugin();

uint32_t rdpdr_connect_devices(rdpdr_plugin* plugin);
// One server PDU.
uint32_t rdpdr_process_pdu(std::unique_ptr<ChannelStream> pdu);
uint32_t rdpdr_send_client_announce_reply(rdpdr_plugin* plugin);
uint32_t rdpdr_send_client_name_request(rdpdr_plugin* plugin);
uint32_t rdpdr_send_device_list_announce_request(rdpdr_plugin* plugin, bool userLoggedOn);
uint32_t rdpdr_send_device_list_remove_request(rdpdr_plugin* plugin, uint32_t deviceId);
uint32_t devman_load_device_service(devman* manager, const ChannelDeviceRecord* device, rdpdr_plugin* context);

// The distinct letters (upper case), "*" and "%" of the text, in order of first appearance.
std::string unique_drive_letters(const std::string& text);

// The context of a hot-plug window: the plug-in on this road, the client index on the tunnelled.
// Owned by whoever started the thread, which ends the thread before freeing it.
struct HotplugContext {
    rdpdr_plugin* plugin = nullptr;
    bool tunnel = false;
    std::atomic<uint32_t> clientIndex{0};
};
constexpr uint32_t kDeviceArrival = 0x8000, kDeviceRemoveComplete = 0x8004;
// WM_DEVICECHANGE for volumes: each letter of the unit mask arrived (0x8000) or went (0x8004).
void drive_hotplug_volume_change(HotplugContext* context, uint32_t event, uint32_t unitMask);
bool add_drive(HotplugContext* context, char letter);
void remove_drive(HotplugContext* context, char letter);
void scan_removable_drives(rdpdr_plugin* plugin);
bool is_removable_volume_present(char letter);
// The tunnelled road's notice: kind 1 arrived or 2 removed, and the letter (answer type 56).
void SendDriveHotplugNotice(uint32_t clientIndex, uint8_t kind, char letter);
