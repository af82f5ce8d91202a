/*
 * Runs the client end of the RDPDR channel. rdpdr_channel_setup turns the configuration into
 * device records in g_settings, publishes the single plug-in in g_plugin and loads a device
 * service for the records; rdpdr_process_pdu then answers the server's PDUs and hands I/O requests
 * to the devices, and rdpdr_teardown undoes it all. While the plug-in lives, volume changes add
 * and remove drives, either in its device manager or, in tunnel mode, as notices to the peer.
 * g_pluginLock covers publishing and taking away the plug-in, and its requestLock keeps a device
 * in place while a request runs on it.
 */
#include "devices/RdpdrCore.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "devices/ChannelPlatform.h"
#include "devices/FreeRdpBridge.h"
#include "foundation/util/Log.h"
#include "foundation/util/Seam.h"
#include "protocol/WQPRequestWriter.h"

namespace {

// Users take a copy of the hooks with get() and test each hook before calling it, so a platform
// may leave some unset.
Seam<ChannelPlatformHooks> g_platform;

// kClientIdConfirm travels both ways: it is sent as the answer to the server announce, and its
// arrival triggers the first device list. The last three ids are only sent.
constexpr uint16_t kServerAnnounce = 0x496E, kClientIdConfirm = 0x4343, kServerCapability = 0x5350,
                   kUserLoggedOn = 0x554C, kDeviceReply = 0x6472, kDeviceIoRequest = 0x4952,
                   kClientNameRequest = 0x434E, kDeviceListAnnounce = 0x4441, kDeviceListRemove = 0x444D;
// These ids count only under the printer component; rdpdr_process_pdu checks the component first.
constexpr uint16_t kPrnCacheData = 0x5043, kPrnUsingXps = 0x5543;

// Outlives the plug-in object. While made is false the next get_channel_settings starts from an
// empty table, which is how rdpdr_teardown resets it.
channel_settings g_settings;
std::mutex g_pluginLock;  // guards g_plugin's lifetime against the hot-plug thread
std::unique_ptr<rdpdr_plugin> g_plugin;

// Serves the log lines only; ids without a case, including the printer component's, show as
// "unknown_req".
const char* PacketName(uint16_t id) {
    switch (id) {
        case kServerAnnounce: return "PAKID_CORE_SERVER_ANNOUNCE";
        case kClientIdConfirm: return "PAKID_CORE_CLIENTID_CONFIRM";
        case kServerCapability: return "PAKID_CORE_SERVER_CAPABILITY";
        case kUserLoggedOn: return "PAKID_CORE_USER_LOGGEDON";
        case kDeviceReply: return "PAKID_CORE_DEVICE_REPLY";
        case kDeviceIoRequest: return "PAKID_CORE_DEVICE_IOREQUEST";
        default: return "unknown_req";
    }
}

// Writes the four header bytes, component then packet id, so callers append only the body.
std::unique_ptr<ChannelStream> NewPdu(uint16_t packetId) {
    auto pdu = std::make_unique<ChannelStream>(256);
    pdu->u16(kRdpdrComponentCore).u16(packetId);
    return pdu;
}

// Returns 16 without a send function, else the send function's own result. The PDU is freed on
// return, so the send function must not keep the reference.
uint32_t Send(rdpdr_plugin* plugin, std::unique_ptr<ChannelStream> pdu) {
    if (!plugin->send) return 16;
    const uint32_t error = plugin->send(*pdu);
    if (error) LogChannelWriteFailed(error);
    return error;
}

// Used only when the drive list is built by scanning. Type 2 is left out here although
// is_removable_volume_present accepts it, so a scanned drive of that type comes in through the '*'
// record instead.
bool IsKeptDriveType(uint32_t type) { return type == 3 || type == 4 || type == 5 || type == 6; }

}  // namespace

void SetChannelPlatformHooks(const ChannelPlatformHooks& hooks) { g_platform.set(hooks); }
ChannelPlatformHooks GetChannelPlatformHooks() { return g_platform.get(); }

// The limit equals the capacity reserved in get_channel_settings, so adding never moves the
// records and pointers to them stay good. A full table returns false and stays as it was;
// duplicates are not checked.
bool channel_settings::add(const ChannelDeviceRecord& record) {
    if (devices.size() >= 16) return false;
    devices.push_back(record);
    return true;
}

bool channel_settings::has(uint32_t type) const {
    for (const ChannelDeviceRecord& d : devices)
        if (d.type == type) return true;
    return false;
}

channel_settings* get_channel_settings() {
    if (!g_settings.made) {
        g_settings = channel_settings{};
        // Must follow the assignment above, which replaces the vector and with it any earlier
        // capacity.
        g_settings.devices.reserve(16);
        g_settings.made = true;
    }
    return &g_settings;
}

// Takes ownership in every case: with no manager, the device is destroyed on return and the caller
// gets 87.
uint32_t DeviceServiceEntryPoints::RegisterDevice(std::unique_ptr<rdpdr_device> device) {
    if (!manager || !device) return 87;
    return manager->registerDevice(std::move(device));
}

// Keeps the first occurrence of each letter, in upper case, and of '*' and '%', in input order;
// the rest is dropped. "c:d C*%" gives "CD*%".
std::string unique_drive_letters(const std::string& text) {
    std::string out;
    for (char c : text) {
        // The uint8_t casts keep bytes above 0x7F from reaching isalpha and toupper as negative
        // values, which those functions do not allow.
        char k = isalpha(uint8_t(c)) ? char(toupper(uint8_t(c))) : c;
        if (!isalpha(uint8_t(k)) && k != '*' && k != '%') continue;
        if (out.find(k) == std::string::npos) out.push_back(k);
    }
    return out;
}

// The manager goes first, so that whatever it owns is destroyed while rdpcontext still exists.
rdpdr_plugin::~rdpdr_plugin() {
    manager.reset();
    FreeRdpChannelContextFree(rdpcontext);
}

// The pointer is null without a plug-in and is good only until rdpdr_teardown; the lock is not
// taken here.
rdpdr_plugin* rdpdr_current_plugin() { return g_plugin.get(); }

// False means that no channel is open through this call: it was open already, there was no
// computer name, the table was full for a printer or smartcard, or a device failed to load.
bool rdpdr_channel_setup(const virtual_channel_config& config, ChannelSendFn send) {
    {
        // A second plug-in would free the first under its device, its hot-plug thread still running.
        std::lock_guard<std::mutex> guard(g_pluginLock);
        if (g_plugin) {
            LogPrint(LOG_ERROR, "%s: the RDPDR channel is open already\n", "virtual_channel_init");
            return false;
        }
    }
    channel_settings* settings = get_channel_settings();
    auto plugin = std::make_unique<rdpdr_plugin>();
    plugin->send = std::move(send);
    plugin->settings = settings;
    const ChannelPlatformHooks hooks = g_platform.get();
    std::string name;
    if (!hooks.computerName || !hooks.computerName(&name)) return false;
    // Longer names are cut to 15 characters, and both settings names get the same result.
    name = name.substr(0, 15);
    settings->ComputerName = name;
    settings->ClientHostname = name;
    // A record of the same type already in the settings wins, so the configuration adds none of
    // that type. The drive and smartcard blocks follow the same rule; for drives, one existing
    // record suppresses the whole list.
    if (config.printers && !settings->has(kRdpdrTypePrinter)) {
        ChannelDeviceRecord printer;
        printer.type = kRdpdrTypePrinter;
        if (!settings->add(printer)) return false;
    }
    if ((config.drives || config.usbDrives || config.home) && !settings->has(kRdpdrTypeFileSystem)) {
        std::string list = config.drives ? config.driveList : std::string();
        // An empty configured list means every drive from C to Z of a kept type. Without the
        // driveType hook the list stays empty.
        if (config.drives && list.empty() && hooks.driveType)
            for (char letter = 'C'; letter <= 'Z'; ++letter)
                if (IsKeptDriveType(hooks.driveType(letter))) list.push_back(letter);
        if (config.usbDrives) list.push_back('*');
        if (config.home) list.push_back('%');
        // With the list "cd", usbDrives and home set, the text is "cd*%" and yields four records:
        // C with path C:/, D with D:/, "*" with "*", and HOME with "%".
        for (char c : unique_drive_letters(list)) {
            ChannelDeviceRecord drive;
            drive.type = kRdpdrTypeFileSystem;
            if (c == '*') {
                drive.path = drive.name = "*";
            } else if (c == '%') {
                drive.path = "%";
                drive.name = "HOME";
            } else {
                drive.path = std::string(1, c) + ":/";
                drive.name = std::string(1, c);
            }
            // A full table costs only this drive and a warning, whereas for a printer or smartcard
            // it fails the setup.
            if (!settings->add(drive)) LogPrint(LOG_WARN, "Failed to redirect drive device '%s'\n", drive.name.c_str());
        }
    }
    if (config.smartcards && !settings->has(kRdpdrTypeSmartcard)) {
        ChannelDeviceRecord card;
        card.type = kRdpdrTypeSmartcard;
        if (!settings->add(card)) return false;
    }
    plugin->rdpcontext = FreeRdpChannelContextNew();
    // The raw pointer is needed below, because ownership moves into g_plugin before the devices
    // are loaded.
    rdpdr_plugin* made = plugin.get();
    {
        std::lock_guard<std::mutex> guard(g_pluginLock);
        // Published before loading so that a failed load can be undone by rdpdr_teardown, which
        // works on g_plugin.
        g_plugin = std::move(plugin);
    }
    if (rdpdr_connect_devices(made) != 0) {
        rdpdr_teardown();
        return false;
    }
    return true;
}

// Works in three steps: read the hot-plug window under the lock, stop the thread with the lock
// released, then take the plug-in under the lock. Holding the lock while stopping would block a
// hot-plug thread that waits for it. Without a plug-in nothing happens, so a second call does no
// harm.
void rdpdr_teardown() {
    std::unique_ptr<rdpdr_plugin> plugin;
    void* window = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_pluginLock);
        if (!g_plugin) return;
        window = g_plugin->hotplugWindow;
    }
    // The hot-plug thread ends before the plug-in goes.
    if (window) {
        const ChannelPlatformHooks hooks = g_platform.get();
        if (hooks.stopHotplug) hooks.stopHotplug(window);
    }
    {
        std::lock_guard<std::mutex> guard(g_pluginLock);
        plugin = std::move(g_plugin);
    }
    // The devices are destroyed while their manager and the plug-in object still exist. g_plugin
    // is already empty by now, so rdpdr_current_plugin returns null to a device destructor that
    // asks.
    if (plugin->manager) plugin->manager->devices.clear();
    plugin.reset();
    g_settings.devices.clear();
    g_settings.made = false;
}

// Loads the records in table order and stops at the first error, leaving the devices loaded so far
// in the manager; rdpdr_channel_setup then tears everything down.
uint32_t rdpdr_connect_devices(rdpdr_plugin* plugin) {
    plugin->manager = std::make_unique<devman>();
    plugin->manager->send = plugin->send;
    const channel_settings* settings = plugin->settings;
    // The client host name is preferred and the computer name is the fallback. If both are empty,
    // rdpdr_send_client_name_request asks the system.
    plugin->computerName =
        (!settings->ClientHostname.empty() ? settings->ClientHostname : settings->ComputerName).substr(0, 255);
    for (const ChannelDeviceRecord& device : settings->devices) {
        // The "*" record is no drive itself: it registers the removable volumes present now and
        // starts the watcher for later ones.
        if (device.name == "*") {
            // When '*' comes from usbDrives it stands behind the configured letters, so those
            // drives are registered already and the scan passes over them.
            scan_removable_drives(plugin);
            const ChannelPlatformHooks hooks = g_platform.get();
            // Owned locally until the watcher has started, so a failed start frees it. Afterwards
            // the plug-in keeps it, at the same address the watcher was given.
            std::unique_ptr<HotplugContext> context(new HotplugContext{plugin, false, 0});
            if (!hooks.startHotplug || !hooks.startHotplug(context.get(), &plugin->hotplugWindow)) {
                LogPrint(LOG_ERROR, "CreateThread failed!\n");
                return 1359;
            }
            plugin->hotplugContext = std::move(context);
            continue;
        }
        const uint32_t error = devman_load_device_service(plugin->manager.get(), &device, plugin);
        if (error) {
            LogPrint(LOG_ERROR, "devman_load_device_service failed with error %lu!\n", (unsigned long)error);
            return error;
        }
    }
    return 0;
}

// The record's type alone picks the service; its name only appears in the log. Returns 87 for a
// null argument, 123 for an unknown type, 1359 when the add-in table has no entry, else the
// service's own result.
uint32_t devman_load_device_service(devman* manager, const ChannelDeviceRecord* device, rdpdr_plugin* context) {
    if (!manager || !device || !context) return 87;
    const char* service = nullptr;
    switch (device->type) {
        case kRdpdrTypeSerial: service = "serial"; break;
        case kRdpdrTypeParallel: service = "parallel"; break;
        case kRdpdrTypePrinter: service = "printer"; break;
        case kRdpdrTypeFileSystem: service = "drive"; break;
        case kRdpdrTypeSmartcard: service = "smartcard"; break;
        default: LogPrint(LOG_ERROR, "ServiceName %s did not match!\n", device->name.c_str()); return 123;
    }
    if (!device->name.empty())
        LogPrint(LOG_DEBUG, "Loading device service %s [%s] (static)\n", service, device->name.c_str());
    else
        LogPrint(LOG_DEBUG, "Loading device service %s (static)\n", service);
    const AddinEntry entry = LoadChannelAddinEntry(service, "", "DeviceServiceEntry", 0);
    if (!entry.service) {
        LogPrint(LOG_ERROR, "freerdp_load_channel_addin_entry failed!\n");
        return 1359;
    }
    // Lives only for the call below, so a service must register its devices through it before
    // returning.
    DeviceServiceEntryPoints points;
    points.manager = manager;
    points.device = device;
    points.context = context;
    return entry.service(points);
}

// Sends back the versions and client id that TakeVersions has just stored, so it has to run after
// it.
uint32_t rdpdr_send_client_announce_reply(rdpdr_plugin* plugin) {
    auto pdu = NewPdu(kClientIdConfirm);
    pdu->u16(plugin->versionMajor).u16(plugin->versionMinor).u32(plugin->clientID);
    return Send(plugin, std::move(pdu));
}

uint32_t rdpdr_send_client_name_request(rdpdr_plugin* plugin) {
    std::string name = plugin->computerName;
    if (name.empty()) {
        // Asking for 255 bytes leaves the last zero of the buffer untouched, so the name is
        // terminated even if it was cut.
        char host[256] = {};
        if (gethostname(host, 255) == 0) name = host;
    }
    const std::u16string wide = ChannelUtf16(name);
    auto pdu = NewPdu(kClientNameRequest);
    // The length counts bytes and includes the closing null: "PC1" gives (3 + 1) * 2 = 8.
    pdu->u32(1).u32(0).u32(uint32_t((wide.size() + 1) * 2));
    for (char16_t c : wide) pdu->u16(c);
    pdu->u16(0);
    return Send(plugin, std::move(pdu));
}

// Writes a zero count, appends the devices that may be announced now and then patches the count.
// Returns 16 without a plug-in or manager.
uint32_t rdpdr_send_device_list_announce_request(rdpdr_plugin* plugin, bool userLoggedOn) {
    if (!plugin || !plugin->manager) return 16;
    auto pdu = NewPdu(kDeviceListAnnounce);
    const size_t countAt = pdu->position();
    pdu->u32(0);
    uint32_t count = 0;
    for (uint32_t id : plugin->manager->devices.keys()) {
        rdpdr_device* device = plugin->manager->devices.find(id);
        if (!device) continue;
        // With minor version 5 every device goes out at once. Otherwise only smartcards do until
        // the user has logged on; from then on the full list is sent, including devices announced
        // before.
        if (!(plugin->versionMinor == 5 || device->type == kRdpdrTypeSmartcard || userLoggedOn)) continue;
        uint8_t dos[8] = {};
        for (size_t i = 0; i < 8 && i < device->name.size(); ++i) {
            const uint8_t c = uint8_t(device->name[i]);
            // The name field is exactly eight bytes: longer names are cut, shorter ones padded
            // with zeros. "HOME" becomes four letters and four zeros, and each byte above 0x7F
            // becomes '_', so a two-byte UTF-8 letter shows as "__".
            dos[i] = c > 0x7F ? '_' : (c == '/' || c == '\\') ? 0 : c;
        }
        // The stream's position is the number of bytes the device has written as its announcement
        // data.
        const size_t dataLength = device->data.position();
        pdu->u32(device->type).u32(device->id).bytes(dos, 8).u32(uint32_t(dataLength));
        pdu->bytes(device->data.data(), dataLength);
        ++count;
        LogPrint(LOG_DEBUG, "registered device #%d: %s (type=%d id=%d)\n", int(count), device->name.c_str(),
                 int(device->type), int(device->id));
    }
    // With no device to announce, the PDU is dropped unsent and this counts as success.
    if (count == 0) return 0;
    pdu->u32At(countAt, count);
    return Send(plugin, std::move(pdu));
}

uint32_t rdpdr_send_device_list_remove_request(rdpdr_plugin* plugin, uint32_t deviceId) {
    if (!plugin) return 16;
    auto pdu = NewPdu(kDeviceListRemove);
    // The leading 1 is the number of device ids that follow.
    pdu->u32(1).u32(deviceId);
    return Send(plugin, std::move(pdu));
}

namespace {

// versionMajor, versionMinor and the low 16 bits of clientID of a server announce or client id
// confirm; a PDU shorter than their 8 bytes changes nothing.
bool TakeVersions(rdpdr_plugin* plugin, WireReader& body) {
    // All fields are read before the check, so the plug-in never holds a mix of old and new
    // values.
    const uint16_t major = body.u16(), minor = body.u16();
    const uint32_t clientId = body.u32();
    if (!body.ok()) return false;
    plugin->versionMajor = major;
    plugin->versionMinor = minor;
    plugin->clientID = uint16_t(clientId);
    return true;
}

}  // namespace

// Takes ownership of the PDU, reads its four header bytes and dispatches on component and packet
// id. Returns 16 without a plug-in or PDU, 13 for a short or unknown one, else the result of the
// handler.
uint32_t rdpdr_process_pdu(std::unique_ptr<ChannelStream> pdu) {
    rdpdr_plugin* plugin = g_plugin.get();
    if (!plugin || !pdu) return 16;
    WireReader in = pdu->reader();
    const uint16_t component = in.u16();
    const uint16_t packetId = in.u16();
    if (!in.ok()) return 13;
    // The reader above advances on its own, so the PDU's position is moved past the header by
    // hand; the body readers and the functions given the PDU start from there.
    pdu->setPosition(pdu->position() + 4);
    if (component == kRdpdrComponentCore) {
        LogPrint(LOG_DEBUG, "RDPDR: component: 0x%0x %s  req: 0x%0x %s\n", component, "RDPDR_CTYP_CORE", packetId,
                 PacketName(packetId));
        WireReader body = pdu->reader();
        switch (packetId) {
            case kServerAnnounce: {
                if (!TakeVersions(plugin, body)) return 13;
                ++plugin->sequence;
                // The order is fixed: the announce reply, the name request, then Init of each
                // device. The first failure ends the sequence.
                uint32_t error = rdpdr_send_client_announce_reply(plugin);
                if (error) {
                    LogPrint(LOG_ERROR, "rdpdr_send_client_announce_reply failed with error %lu\n",
                             (unsigned long)error);
                    return error;
                }
                error = rdpdr_send_client_name_request(plugin);
                if (error) {
                    LogPrint(LOG_ERROR, "rdpdr_send_client_name_request failed with error %lu\n", (unsigned long)error);
                    return error;
                }
                for (uint32_t id : plugin->manager->devices.keys()) {
                    rdpdr_device* device = plugin->manager->devices.find(id);
                    if (!device) continue;
                    error = device->Init();
                    if (error) {
                        LogPrint(LOG_ERROR, "Init failed!\n");
                        LogPrint(LOG_ERROR, "rdpdr_process_init failed with error %lu\n", (unsigned long)error);
                        return error;
                    }
                }
                return 0;
            }
            case kClientIdConfirm: {
                if (!TakeVersions(plugin, body)) return 13;
                // False because no logon has been reported here; devices held back now follow with
                // kUserLoggedOn.
                const uint32_t error = rdpdr_send_device_list_announce_request(plugin, false);
                if (error)
                    LogPrint(LOG_ERROR, "rdpdr_send_device_list_announce_request failed with error %lu\n",
                             (unsigned long)error);
                return error;
            }
            case kServerCapability: {
                uint32_t error = rdpdr_parse_server_capabilities(plugin->send, pdu.get());
                if (error) return error;
                error = rdpdr_send_capability_response(plugin->send);
                if (error)
                    LogPrint(LOG_ERROR, "rdpdr_send_capability_response failed with error %lu\n", (unsigned long)error);
                return error;
            }
            case kUserLoggedOn: return rdpdr_send_device_list_announce_request(plugin, true);
            // Only the length of the reply is checked; the eight bytes themselves are not
            // evaluated.
            case kDeviceReply: return body.skip(8) ? 0 : 13;
            case kDeviceIoRequest: {
                // Both ids are read before the PDU moves into irp_new, because the answer for an
                // unknown device needs them and no request object exists then.
                const uint32_t deviceId = body.u32();
                body.skip(4);
                const uint32_t completionId = body.u32();
                uint32_t error = 0;
                // Held from the device lookup until IRPRequest returns. remove_drive takes devices
                // out under the same lock, so a device cannot vanish between the two.
                std::lock_guard<std::mutex> guard(plugin->requestLock);
                rdpdr_irp* irp = irp_new(plugin->manager.get(), std::move(pdu), &error);
                // Null with error 0 means that the device id is unknown, which is answered and not
                // treated as a failure; null with an error is returned to the caller.
                if (!irp) {
                    if (!error) {
                        // No such device: the server hears so instead of waiting for an answer.
                        auto reply = std::make_unique<ChannelStream>(16);
                        WriteIoCompletionHeader(*reply, deviceId, completionId, kStatusNoSuchDevice);
                        return Send(plugin, std::move(reply));
                    }
                    {
                        LogPrint(LOG_ERROR, "irp_new failed with %lu!\n", (unsigned long)error);
                        LogPrint(LOG_ERROR, "rdpdr_process_irp failed with error %lu\n", (unsigned long)error);
                    }
                    return error;
                }
                error = irp->device->IRPRequest(irp);
                if (error) {
                    LogPrint(LOG_ERROR, "device->IRPRequest failed with error %lu\n", (unsigned long)error);
                    LogPrint(LOG_ERROR, "rdpdr_process_irp failed with error %lu\n", (unsigned long)error);
                }
                return error;
            }
            default: LogPrint(LOG_ERROR, "RDPDR_CTYP_CORE unknown PacketId: 0x%04X\n", packetId); return 13;
        }
    }
    if (component == kRdpdrComponentPrinter) {
        LogPrint(LOG_DEBUG, "RDPDR: component: 0x%0x %s  req: 0x%0x %s\n", component, "RDPDR_CTYP_PRN", packetId,
                 PacketName(packetId));
        WireReader body = pdu->reader();
        const uint32_t value = body.u32();
        // Both known printer packets are only logged, but they must carry at least four bytes.
        if (packetId == kPrnCacheData || packetId == kPrnUsingXps) {
            if (!body.ok()) return 13;
            if (packetId == kPrnCacheData)
                LogPrint(LOG_DEBUG, "Ignoring unhandled message PAKID_PRN_CACHE_DATA (EventID: 0x%04X)\n", value);
            else
                LogPrint(LOG_DEBUG, "Printer %u using XPS\n", value);
            return 0;
        }
        LogPrint(LOG_ERROR, "Unknown printing component packetID: 0x%04X\n", packetId);
        return 13;
    }
    LogPrint(LOG_DEBUG, "RDPDR: component: 0x%0x %s  req: 0x%0x %s\n", component, "unknown_component", packetId,
             PacketName(packetId));
    LogPrint(LOG_ERROR, "Unknown message: Component: 0x%04X PacketId: 0x%04X\n", component, packetId);
    return 13;
}

// ---- drive hot-plugging ----

bool is_removable_volume_present(char letter) {
    const ChannelPlatformHooks hooks = g_platform.get();
    if (!hooks.driveType || !hooks.volumeReadable) return false;
    const uint32_t type = hooks.driveType(letter);
    // The type alone is not enough: a drive of a fitting type without a readable volume counts as
    // absent.
    return (type == 2 || type == 5) && hooks.volumeReadable(letter);
}

// Tunnel-mode counterpart of registering or removing a drive. Kind 1 reports an added letter and 2
// a removed one, so adding E sends the bytes 01 45 00 00. Without a writer, or once the connection
// is lost, the notice is dropped silently.
void SendDriveHotplugNotice(uint32_t clientIndex, uint8_t kind, char letter) {
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!writer || ConnectionLost.load()) return;
    const uint8_t notice[4] = {kind, uint8_t(letter), 0, 0};
    writer->sendProxyGetRdpdrData(clientIndex, notice, 4, 4, 0, 56, 0);
}

namespace {

// The first registered drive whose base path begins with the letter.
uint32_t FindDrive(devman* manager, char letter) {
    for (uint32_t id : manager->devices.keys()) {
        rdpdr_device* device = manager->devices.find(id);
        if (!device || device->type != kRdpdrTypeFileSystem) continue;
        const std::u16string& base = device->path;
        // Case does not matter: 'e' finds a drive at "E:/". The test against 0x80 keeps UTF-16
        // units outside the range of toupper away from it.
        if (!base.empty() && base[0] < 0x80 && toupper(int(base[0])) == toupper(uint8_t(letter))) return id;
    }
    // 0 stands for "not found", and the callers test for it.
    return 0;
}

}  // namespace

// In tunnel mode the result is true even if the notice was dropped. Otherwise it is true only when
// the drive service succeeded, and the drive goes straight to the manager without a record in the
// settings, so the limit of 16 does not apply.
bool add_drive(HotplugContext* context, char letter) {
    LogPrint(LOG_DEBUG, "%s: %c:\n", "add_drive", letter);
    if (context->tunnel) {
        SendDriveHotplugNotice(context->clientIndex, 1, letter);
        return true;
    }
    rdpdr_plugin* plugin = context->plugin;
    if (!plugin || !plugin->manager) return false;
    ChannelDeviceRecord drive;
    drive.type = kRdpdrTypeFileSystem;
    drive.name = std::string(1, letter);
    drive.path = drive.name + ":/";
    LogPrint(LOG_DEBUG, "Loading device service %s [%s] (static)\n", "drive", drive.name.c_str());
    const AddinEntry entry = LoadChannelAddinEntry("drive", "", "DeviceServiceEntry", 0);
    if (!entry.service) {
        LogPrint(LOG_ERROR, "freerdp_load_channel_addin_entry failed!\n");
        return false;
    }
    DeviceServiceEntryPoints points;
    points.manager = plugin->manager.get();
    // Points to a local record, valid only during the service call.
    points.device = &drive;
    points.context = plugin;
    return entry.service(points) == 0;
}

void remove_drive(HotplugContext* context, char letter) {
    if (context->tunnel) {
        SendDriveHotplugNotice(context->clientIndex, 2, letter);
        return;
    }
    rdpdr_plugin* plugin = context->plugin;
    if (!plugin || !plugin->manager) return;
    const uint32_t id = FindDrive(plugin->manager.get(), letter);
    // A letter that was never registered sends nothing to the server.
    if (!id) return;
    LogPrint(LOG_DEBUG, "%s: %c:\n", "remove_drive", letter);
    std::unique_ptr<rdpdr_device> removed;
    {
        std::lock_guard<std::mutex> guard(plugin->requestLock);
        // Taking the device out waits for a running request and hides it from later ones. It is
        // destroyed after the lock is released, so a slow destructor does not hold up other
        // devices' requests.
        removed = plugin->manager->devices.take(id);
    }
    removed.reset();
    const uint32_t error = rdpdr_send_device_list_remove_request(plugin, id);
    if (error)
        LogPrint(LOG_ERROR, "rdpdr_send_device_list_remove_request failed with error %lu!\n", (unsigned long)error);
}

// Bit i of the mask stands for the letter 'A' + i: 0x10 has bit 4 set and means E. One event may
// carry several letters.
void drive_hotplug_volume_change(HotplugContext* context, uint32_t event, uint32_t unitMask) {
    if (!context) return;
    bool added = false;
    for (int i = 0; i < 26; ++i) {
        if (!(unitMask & (1u << i))) continue;
        const char letter = char('A' + i);
        if (event == kDeviceArrival) {
            // A drive still registered under this letter is dropped first, so a repeated arrival
            // replaces it instead of adding a second one.
            if (!context->tunnel) remove_drive(context, letter);
            if (is_removable_volume_present(letter) && add_drive(context, letter)) added = true;
        } else if (event == kDeviceRemoveComplete) {
            remove_drive(context, letter);
        }
    }
    // One announcement after the loop covers all new drives. It passes true so that they are not
    // held back for the logon; tunnel mode has sent its own notices by then.
    if (added && !context->tunnel && context->plugin) rdpdr_send_device_list_announce_request(context->plugin, true);
}

// Registers without announcing: during setup the drives wait for the device list that the server's
// PDUs trigger.
void scan_removable_drives(rdpdr_plugin* plugin) {
    const ChannelPlatformHooks hooks = g_platform.get();
    if (!hooks.logicalDrives || !plugin || !plugin->manager) return;
    const uint32_t mask = hooks.logicalDrives();
    HotplugContext context{plugin, false, 0};
    for (int i = 0; i < 26; ++i) {
        const char letter = char('A' + i);
        if (!(mask & (1u << i)) || !is_removable_volume_present(letter)) continue;
        // Skips letters that already have a drive, such as those from the configured list.
        if (FindDrive(plugin->manager.get(), letter)) continue;
        add_drive(&context, letter);
    }
}
