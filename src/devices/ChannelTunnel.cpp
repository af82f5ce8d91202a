/*
 * Turns device-channel messages into work on local drives, printers, sound and dynamic channels,
 * and sends the results back through a WQPRequestWriter. A set-up message comes first: it names a
 * keyword, slot and type, and prepares the slot's request record and device, or starts the sound
 * or dynamic channel. Later requests are routed by type to the sound hook, the dynamic-channel
 * plugin, or the device in the slot. Both paths share one State object, in which locks cover just
 * the hooks and the printer slots. A reset closes the channels, empties the slots and ends the
 * hot-plug threads. The printer name filter at the end stands apart from this state.
 */
#include "devices/ChannelTunnel.h"

#include <cctype>
#include <cJSON.h>
#include <cstring>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "devices/ChannelPlatform.h"
#include "devices/RdpdrCore.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/XErrors.h"
#include "protocol/WQPRequestWriter.h"

std::atomic<bool> ChannelTunnelMode{false};
// A one-shot flag: the next close request clears it and leaves the channels open.
std::atomic<bool> KeepChannels{false};
// Client index of the latest sound request; 0 means there has been none since the last reset.
std::atomic<uint32_t> TunnelSoundClientIndex{0};

namespace {

// Values of the type field in set-up and request messages, so they are fixed by the wire format.
constexpr uint32_t kTypePrinter = 4, kTypeDrive = 8, kTypeSound = 12, kTypeDynamic = 14;

// A drive or printer slot: its request record, reused by every request of the slot.
struct Slot {
    // Set by the first set-up of the slot. Requests to a slot without it are answered with "no
    // such device".
    bool made = false;
    std::unique_ptr<rdpdr_irp> irp;
    std::unique_ptr<devman> manager;
};

// Stands in the slot when no `open` hook is installed, so that the printer can be set up and named
// while its requests are refused.
struct TunnelPrinterDevice : rdpdr_device {
    TunnelPrinterDevice(uint32_t slot, const TunnelPrinter& printer)
        : rdpdr_device(kRdpdrTypePrinter, "PRN" + std::to_string(slot)), printer(printer) {}
    // The printer service of this road answers; until it is installed the request is not supported.
    uint32_t IRPRequest(rdpdr_irp* irp) override {
        irp->IoStatus = kStatusNotSupported;
        return irp->Complete(irp);
    }
    TunnelPrinter printer;
};

struct State {
    Slot drives[kTunnelSlots];
    Slot printers[kTunnelSlots];
    // A printer slot's device and name; the printing services read the name from their own
    // threads, so both change under printersLock.
    std::unique_ptr<rdpdr_device> printerDevices[kTunnelSlots];
    std::string printerNames[kTunnelSlots];
    std::mutex printersLock;
    // Not owned: points at the record of the drive or printer slot used last. Requests of other
    // types run on it, so it must be cleared whenever the slots are emptied.
    rdpdr_irp* current = nullptr;
    bool soundActive = false;
    bool dynamicActive = false;
    // Addressee of the PDUs the plugin sends; 0 until the first dynamic request.
    uint32_t dynamicClientIndex = 0;
    drdynvc_plugin plugin;
    // The plugin holds a raw pointer to this object, so the two are reset together.
    std::unique_ptr<dvcman> manager;
    TunnelSoundHooks sound;
    TunnelPrinterHooks printing;
    std::mutex hooksLock;
    // The hot-plug thread of each "usb_hotplug" set-up, in order: its window and its context.
    struct Hotplug {
        void* window = nullptr;
        // Held by pointer so that its address stays the same when the vector moves its elements;
        // the running thread keeps that address.
        std::unique_ptr<HotplugContext> context;
    };
    std::vector<Hotplug> hotplugs;
};

// Built on first use, so hooks can be installed before this file's own statics would have been
// initialised.
State& S() {
    static State state;
    return state;
}

// Returns a copy, so the hooks are called without the lock and one of them may install new hooks
// without a deadlock.
TunnelSoundHooks SoundHooks() {
    std::lock_guard<std::mutex> guard(S().hooksLock);
    return S().sound;
}

TunnelPrinterHooks PrinterHooks() {
    std::lock_guard<std::mutex> guard(S().hooksLock);
    return S().printing;
}

// Writes the final status over the one in the 16-byte completion header, whose last 4 bytes start
// at offset 12. The header is written with status 0 before the device runs, so a device that sets
// IoStatus must call Complete for it to reach the answer. Sending is left to
// process_device_request.
uint32_t tunnel_irp_complete(rdpdr_irp* irp) {
    if (irp->output && irp->output->position() >= 12) irp->output->u32At(12, irp->IoStatus);
    return 0;
}

void Answer(WQPRequestWriter* writer, uint32_t clientIndex, const void* data, uint32_t length, uint32_t used,
            uint32_t slot, uint32_t type, uint32_t code) {
    if (writer) writer->sendProxyGetRdpdrData(clientIndex, data, length, used, slot, type, code);
}

// The plugin's send callback. It is given no writer, so it uses the current one. Without a writer
// or a connection the PDU is dropped and still reported as sent.
uint32_t SendDynamicPdu(ChannelStream& pdu) {
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!writer || ConnectionLost.load()) return 0;
    // The answer carries the PDU's whole buffer; `used` says how much of it is the PDU.
    const uint32_t used = uint32_t(pdu.position());
    pdu.zeroTail();
    writer->sendProxyGetRdpdrData(S().dynamicClientIndex, pdu.data(), uint32_t(pdu.capacity()), used,
                                  ChannelCurrentNumber.load(), kTypeDynamic, 0);
    return 0;
}

// Fixed, remote, CD-ROM and RAM drives. Removable ones (2) are left to the USB setting, and 0 or 1
// means there is no known drive.
bool IsSharedDriveType(uint32_t type) { return type == 3 || type == 4 || type == 5 || type == 6; }

// The cast matters: tolower is undefined for negative char values, which bytes above 127 can be.
std::string Lower(std::string s) {
    for (char& c : s) c = char(tolower(uint8_t(c)));
    return s;
}

// Slashes as backslashes, "X+" as "X:".
std::string NormalPath(std::string path) {
    // Only a plus sign right after a leading letter stands for the colon: "C+/Data" becomes
    // "C:\Data", while a plus further on stays part of the name.
    if (path.size() >= 2 && path[1] == '+' && isalpha(uint8_t(path[0]))) path[1] = ':';
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

}  // namespace

void SetTunnelSoundHooks(const TunnelSoundHooks& hooks) {
    std::lock_guard<std::mutex> guard(S().hooksLock);
    S().sound = hooks;
}

void SetTunnelPrinterHooks(const TunnelPrinterHooks& hooks) {
    std::lock_guard<std::mutex> guard(S().hooksLock);
    S().printing = hooks;
}

// The name is copied under the lock because set-up and reset may change it while another thread
// asks. A slot without a device has no name.
bool TunnelPrinterName(uint32_t slot, std::string* name) {
    if (slot >= kTunnelSlots) return false;
    std::lock_guard<std::mutex> guard(S().printersLock);
    if (!S().printerDevices[slot]) return false;
    *name = S().printerNames[slot];
    return true;
}

// The settings that ask for the imagesetter driver force 7, whatever the real version is.
uint32_t DesktopOsNumber(uint32_t major, uint32_t minor, uint32_t build) {
    if (AppliedSettings.useMSPublisherImagesetter || SettingsGetInt("UseImagesetterDriver", 0)) return 7;
    // 6.1 gives 7 and 6.2 gives 8; other 6.x versions give 0, unknown.
    if (major == 6) return minor == 1 ? 7 : minor == 2 ? 8 : 0;
    // Windows 11 still reports version 10.0 and differs by build: 19045 gives 10, 22631 gives 11.
    if (major == 10 && minor == 0) return build >= 22000 ? 11 : 10;
    return 0;
}

// Decides whether a path asked for by the other side may be opened. The path must first be
// absolute with a drive letter and have no ".." step; then one of three settings must cover it:
// shared drives, USB drives or the home folder.
bool TunnelPathShared(const std::string& text) {
    const std::string path = NormalPath(text);
    if (path.size() < 2 || !isalpha(uint8_t(path[0])) || path[1] != ':') return false;
    // "C:name" is relative to the drive's current folder, so it is refused; "C:" alone is
    // accepted.
    if (path.size() > 2 && path[2] != '\\') return false;
    // No step out of the named folder.
    for (size_t at = 0; at < path.size();) {
        size_t end = path.find('\\', at);
        if (end == std::string::npos) end = path.size();
        // Whole components are compared, so "C:\a\..\b" is refused and "C:\a..b" is not.
        if (path.compare(at, end - at, "..") == 0) return false;
        at = end + 1;
    }
    const char letter = char(toupper(uint8_t(path[0])));
    const ChannelPlatformHooks hooks = GetChannelPlatformHooks();
    // Without the hook the type is 0, which no rule by type accepts; a letter in the drive list
    // still passes.
    const uint32_t type = hooks.driveType ? hooks.driveType(letter) : 0;
    if (SettingsGetInt("DevicesDriveRedirect", 0)) {
        const std::string list = unique_drive_letters(SettingsGetString("DevicesDriveList", ""));
        // An empty list shares drives by type. A list with letters shares exactly those, whatever
        // their type.
        if (list.empty() ? IsSharedDriveType(type) : list.find(letter) != std::string::npos) return true;
    }
    if (SettingsGetInt("DevicesUsbRedirect", 0) && (type == 2 || type == 5)) return true;
    std::string home;
    if (SettingsGetInt("DevicesHomeRedirect", 0) && hooks.environment && hooks.environment("USERPROFILE", &home)) {
        home = Lower(NormalPath(home));
        while (home.size() > 3 && home.back() == '\\') home.pop_back();
        const std::string lower = Lower(path);
        if (!home.empty() && lower.compare(0, home.size(), home) == 0 &&
            (lower.size() == home.size() || lower[home.size()] == '\\' || home.back() == '\\'))
            return true;
    }
    return false;
}

// The address stays valid across a reset, which assigns a new value to the same object.
drdynvc_plugin* TunnelDrdynvc() { return &S().plugin; }

// Closes in the reverse order of opening. A channel that fails to close is logged and the rest are
// still closed; the list is emptied either way. A second call does nothing.
void close_dynamic_channels() {
    State& s = S();
    if (!s.dynamicActive) return;
    if (s.manager) {
        for (auto it = s.plugin.openChannels.rbegin(); it != s.plugin.openChannels.rend(); ++it) {
            const uint32_t error = s.manager->closeChannel(*it);
            if (error) LogPrint(LOG_ERROR, "dvcman_close_channel failed with error %lu!\n", (unsigned long)error);
        }
    }
    s.dynamicActive = false;
    s.plugin.openChannels.clear();
}

// Called once for each keyword of a sequence. Earlier keywords create the manager and load
// add-ins; "last_drdynvc" starts the manager and returns the listener names as a JSON array. True
// means *json holds that array, so the loading steps return false as well.
bool configure_drdynvc(const std::string& keyword, std::string* json) {
    State& s = S();
    ChannelTunnelMode.store(true);
    // A new sequence ends the channels of the one before it.
    if (s.dynamicActive) close_dynamic_channels();
    if (keyword.compare(0, 12, "last_drdynvc") == 0) {
        s.dynamicActive = true;
        if (!s.manager) return false;
        const uint32_t error = s.manager->init();
        if (error) {
            LogPrint(LOG_ERROR, "dvcman_init failed with error %u!\n", error);
            return false;
        }
        cJSON* array = cJSON_CreateArray();
        for (const std::string& name : s.manager->listenerNames())
            cJSON_AddItemToArray(array, cJSON_CreateString(name.c_str()));
        // The printed text is cJSON's own allocation: it is copied into *json and then freed.
        char* printed = cJSON_PrintUnformatted(array);
        if (printed) *json = printed;
        cJSON_free(printed);
        cJSON_Delete(array);
        return printed != nullptr;
    }
    // The manager is made once and kept for later sequences until a reset.
    if (!s.manager) {
        s.manager = std::make_unique<dvcman>(&s.plugin);
        s.plugin.manager = s.manager.get();
        s.plugin.send = SendDynamicPdu;
    }
    // This one keyword loads two add-ins, whereas "audin" passes its whole text on, so anything
    // after the prefix reaches the add-in as arguments.
    if (keyword.compare(0, 5, "xpsrd") == 0) {
        s.manager->load(addin_argv_from_list("XPSRD;"));
        s.manager->load(addin_argv_from_list("TSVCTKT;"));
    } else if (keyword.compare(0, 5, "audin") == 0) {
        s.manager->load(addin_argv_from_list(keyword));
    }
    return false;
}

namespace {

// A failure is logged and gets no answer, a bad slot is reported as a malformed message, and
// kSetupDone leads to an answer if there is data.
enum SetupResult { kSetupFailed, kSetupDone, kSetupBadSlot };

// A fresh request record for a drive or printer slot, or the current one for other types.
rdpdr_irp* TakeRecord(uint32_t slot, uint32_t type) {
    State& s = S();
    if (type == kTypeDrive || type == kTypePrinter) {
        // The slot is used as an index unchecked; channel_device_init has already tested its
        // range.
        Slot& entry = (type == kTypeDrive ? s.drives : s.printers)[slot];
        // This frees the slot's former record, which `current` may point to, so `current` is set
        // again right after.
        entry.irp = std::make_unique<rdpdr_irp>();
        entry.made = true;
        s.current = entry.irp.get();
        entry.manager = std::make_unique<devman>();
        s.current->devman = entry.manager.get();
    } else if (s.current) {
        // Other types share the current record. The slot that owns it is looked up so that the
        // fresh manager gets an owner that lives as long as the record.
        Slot* owner = nullptr;
        for (uint32_t i = 0; i < kTunnelSlots && !owner; ++i) {
            if (s.drives[i].irp.get() == s.current) owner = &s.drives[i];
            if (s.printers[i].irp.get() == s.current) owner = &s.printers[i];
        }
        if (owner) {
            owner->manager = std::make_unique<devman>();
            s.current->devman = owner->manager.get();
        }
    }
    if (s.current) s.current->Complete = tunnel_irp_complete;
    // Null when no drive or printer slot has been set up yet; the caller treats that as a failure.
    return s.current;
}

// Tests keywords in order: sound and hot-plug first, as they use no slot, then the slot's record,
// the fixed drive and printer keywords, and last a path to share. On success *data holds the
// answer's bytes and *code its kind.
SetupResult channel_device_init(uint32_t clientIndex, const std::string& keyword, uint32_t slot, uint32_t type,
                                std::string* data, uint32_t* code) {
    State& s = S();
    if (keyword == "rdpsnd" && type == kTypeSound) {
        const TunnelSoundHooks sound = SoundHooks();
        if (!sound.start || sound.start(keyword.c_str()) != 0) return kSetupFailed;
        s.soundActive = true;
        // One zero byte is an empty string to the receiver. Truly empty data would make the caller
        // send no answer.
        data->assign(1, '\0');
        *code = 7;
        return kSetupDone;
    }
    if (type == kTypeDrive && keyword == "usb_hotplug") {
        // A thread of its own, whose notices carry this set-up's client index.
        const ChannelPlatformHooks hooks = GetChannelPlatformHooks();
        State::Hotplug hotplug;
        hotplug.context.reset(new HotplugContext{nullptr, true, clientIndex});
        // When the start fails no thread is left, so the context can be freed as this function
        // returns.
        if (!hooks.startHotplug || !hooks.startHotplug(hotplug.context.get(), &hotplug.window)) return kSetupFailed;
        s.hotplugs.push_back(std::move(hotplug));
        data->assign(1, '\0');
        *code = 7;
        return kSetupDone;
    }
    // Every other set-up indexes a slot.
    if (slot >= kTunnelSlots) return kSetupBadSlot;
    // Done before the keyword is known to be usable, so even a set-up that fails later has
    // replaced the slot's record.
    if (!TakeRecord(slot, type)) return kSetupFailed;
    const ChannelPlatformHooks hooks = GetChannelPlatformHooks();
    if (type == kTypeDrive && keyword == "get-drives") {
        std::string list = hooks.logicalDriveStrings ? hooks.logicalDriveStrings() : std::string();
        if (list.size() > 4095) list.resize(4095);
        if (list.empty()) return kSetupFailed;
        *data = list;
        *code = 2;
        return kSetupDone;
    }
    if (type == kTypeDrive && keyword == "home-drive") {
        std::string home;
        if (!hooks.environment || !hooks.environment("USERPROFILE", &home)) return kSetupFailed;
        // The home folder comes from the local environment and not from the message, so this
        // setting takes the place of the path check.
        if (!SettingsGetInt("DevicesHomeRedirect", 0)) {
            LogPrint(LOG_WARN, "home-drive: the home folder is not shared\n");
            return kSetupFailed;
        }
        if (!rdpdr_make_tunnel_drive("kvlhare", home, slot)) return kSetupFailed;
        data->assign(1, '\0');
        *code = 0;
        return kSetupDone;
    }
    if (type == kTypePrinter) {
        const TunnelPrinterHooks printing = PrinterHooks();
        std::vector<TunnelPrinter> printers;
        // Without an `open` hook the list is needed here to find the printer. With one, it is read
        // just for "get-printers".
        if (!printing.open && (!printing.list || !printing.list(&printers))) return kSetupFailed;
        if (keyword == "get-printers") {
            if (printing.open && (!printing.list || !printing.list(&printers))) return kSetupFailed;
            data->clear();
            // Two passes put the default printer first: A, B and C with B as default give
            // "B;A;C;".
            for (int pass = 0; pass < 2; ++pass)
                for (const TunnelPrinter& p : printers)
                    if (p.isDefault == (pass == 0)) *data += p.name + ";";
            *code = 6;
            return kSetupDone;
        }
        // The keyword is "name;driver" or just "name".
        const size_t semicolon = keyword.find(';');
        const std::string name = keyword.substr(0, semicolon);
        const std::string driverName = semicolon == std::string::npos ? std::string() : keyword.substr(semicolon + 1);
        std::unique_ptr<rdpdr_device> device;
        std::string driver;
        if (printing.open) {
            device = printing.open(name, driverName, slot, &driver);
        } else {
            for (const TunnelPrinter& p : printers) {
                if (p.name != name) continue;
                TunnelPrinter chosen = p;
                // A driver given in the keyword replaces the listed one, but only in this copy.
                if (semicolon != std::string::npos) chosen.driverName = driverName;
                driver = chosen.driverName;
                device = std::make_unique<TunnelPrinterDevice>(slot, chosen);
                break;
            }
        }
        if (device) {
            // Declared outside the lock's scope, so the former device is destroyed after the lock
            // is released and its destructor cannot hold up threads asking for a name.
            std::unique_ptr<rdpdr_device> replaced;
            {
                std::lock_guard<std::mutex> guard(s.printersLock);
                replaced = std::move(s.printerDevices[slot]);
                s.printerDevices[slot] = std::move(device);
                s.printerNames[slot] = name;
            }
            *data = driver.empty() ? "none" : driver;
            *code = 5;
            return kSetupDone;
        }
        *data = "";
        *code = 5;
        return kSetupDone;  // no printer of that name: nothing is answered
    }
    // Whatever was not recognised above is taken as a path to share, and must pass the sharing
    // rules before a drive is made for it.
    if (!TunnelPathShared(keyword)) {
        LogPrint(LOG_WARN, "drive set-up: \"%s\" is not a shared drive or folder\n", keyword.c_str());
        return kSetupFailed;
    }
    if (!rdpdr_make_tunnel_drive("kvlhare", keyword, slot)) return kSetupFailed;
    data->assign(1, '\0');
    *code = 0;
    return kSetupDone;
}

}  // namespace

// Reads client index, slot and type as 16-bit values, then a signed 32-bit length and the keyword.
// Malformed messages return an error code; a device that cannot be set up returns 0, as the
// message itself was valid.
uint8_t TunnelChannelSetup(const uint8_t* payload, uint32_t length, WQPRequestWriter* writer) {
    ChannelTunnelMode.store(true);
    WireReader in(payload, length);
    const uint32_t clientIndex = in.u16();
    const uint32_t slot = in.u16();
    const uint32_t type = in.u16();
    const int32_t n = in.i32();
    // A negative length is caught before the cast, which would turn -1 into about 4 billion.
    const uint8_t* text = n >= 0 ? in.bytes(uint32_t(n)) : nullptr;
    if (!in.ok() || n < 0) return kvlc::BadLength;
    // Stops at the first zero within the n bytes, so a terminator sent along does not become part
    // of the keyword.
    const std::string keyword(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), n));
    if (keyword == "comp-name" && slot == 0) {
        char host[80] = {};
        // The last byte is kept back and stays zero, so a name cut short is still terminated.
        if (gethostname(host, sizeof host - 1) != 0) return 0;
        Answer(writer, clientIndex, host, uint32_t(strlen(host) + 1), 0, slot, type, 1);
        return 0;
    }
    if (keyword == "desktop-os" && slot == 0) {
        uint32_t major = 0, minor = 0, build = 0;
        const ChannelPlatformHooks hooks = GetChannelPlatformHooks();
        // An unknown version becomes 0.0.0, which is answered as "0" unless the imagesetter
        // setting gives 7.
        if (!hooks.osVersion || !hooks.osVersion(&major, &minor, &build)) major = minor = build = 0;
        const std::string number = std::to_string(DesktopOsNumber(major, minor, build));
        Answer(writer, clientIndex, number.c_str(), uint32_t(number.size() + 1), 0, slot, type, 3);
        return 0;
    }
    // Always answered, with an empty string when there is no list of names. The slot is not
    // checked, as it is just echoed.
    if (type == kTypeDynamic) {
        std::string json;
        if (configure_drdynvc(keyword, &json))
            Answer(writer, clientIndex, json.c_str(), uint32_t(json.size() + 1), 0, slot, type, 8);
        else
            Answer(writer, clientIndex, "", 1, 0, slot, type, 8);
        return 0;
    }
    std::string data;
    uint32_t code = 0;
    const SetupResult result = channel_device_init(clientIndex, keyword, slot, type, &data, &code);
    if (result == kSetupBadSlot) return kvlc::BadValue;
    if (result == kSetupFailed) {
        char line[400];
        snprintf(line, sizeof line, "failed to initialize channel: %s, deviceId %d deviceType %d", keyword.c_str(),
                 int(slot), int(type));
        LogPrint(LOG_WARN, "Windows RDP: %s\n", line);
        return 0;
    }
    // Nothing to say, as for an unknown printer name or an empty printer list.
    if (data.empty()) return 0;
    Answer(writer, clientIndex, data.data(), uint32_t(data.size()), 0, slot, type, code);
    return 0;
}

namespace {

// Runs one sound, drive or printer request and answers it. Drive and printer slots must be in
// range, which TunnelDeviceRequest checks.
void process_device_request(WQPRequestWriter* writer, uint32_t clientIndex, uint32_t function, uint32_t seed,
                            uint32_t fileId, uint32_t completionId, uint32_t slot, uint32_t type, const uint8_t* data,
                            uint32_t n) {
    State& s = S();
    if (type == kTypeSound) {
        if (!s.soundActive) {
            Answer(writer, clientIndex, "error 12", 8, 8, slot, kTypeSound, 0);
            return;
        }
        const uint32_t last = TunnelSoundClientIndex.load();
        // A different client index is only logged; the newer one takes over.
        if (last && last != clientIndex) LogPrintRaw("\nRdpSnd: Corrupted Desktop Client index %d\n", int(last));
        TunnelSoundClientIndex.store(clientIndex);
        const TunnelSoundHooks sound = SoundHooks();
        ChannelStream pdu(data, n);
        if (!sound.dispatch || sound.dispatch(pdu) != 0) LogPrint(LOG_ERROR, "error treating sound channel message\n");
        // An empty answer ends the request even when the dispatch failed.
        Answer(writer, clientIndex, nullptr, 0, 0, slot, kTypeSound, 0);
        return;
    }
    rdpdr_device* device = nullptr;
    if (type == kTypeDrive || type == kTypePrinter) {
        Slot& entry = (type == kTypeDrive ? s.drives : s.printers)[slot];
        if (entry.made) s.current = entry.irp.get();
        device = !entry.made          ? nullptr
                 : type == kTypeDrive ? static_cast<rdpdr_device*>(TunnelDriveAt(slot))
                                      : s.printerDevices[slot].get();
        // Also reached by a slot that has a record but no device, such as a fresh printer slot
        // used just for "get-printers".
        if (!device) {
            ChannelStream header(16);
            WriteIoCompletionHeader(header, slot, completionId, kStatusNoSuchDevice);
            Answer(writer, clientIndex, header.data(), 16, 16, slot, type, 0);
            return;
        }
    }
    // Other types have no device of their own: they use the record of the slot used last, and the
    // answer is the bare header with status 0.
    rdpdr_irp* irp = s.current;
    if (!irp) {
        ChannelStream header(16);
        WriteIoCompletionHeader(header, slot, completionId, kStatusNoSuchDevice);
        Answer(writer, clientIndex, header.data(), 16, 16, slot, type, 0);
        return;
    }
    if (irp->devman) irp->devman->idSequence = seed;
    irp->device = device;
    irp->FileId = fileId;
    irp->CompletionId = completionId;
    // The function number packs both codes in decimal: 1402 is major 14, minor 2.
    irp->MajorFunction = function / 100;
    irp->MinorFunction = function % 100;
    irp->input = std::make_unique<ChannelStream>(data, n);
    irp->IoStatus = 0;
    irp->output = std::make_unique<ChannelStream>(256);
    // Written first so that the device appends its output behind it; Complete later corrects the
    // status.
    WriteIoCompletionHeader(*irp->output, slot, completionId, 0);
    irp->Complete = tunnel_irp_complete;
    if (device) device->IRPRequest(irp);
    // Taken out of the record so that it is freed here. A device that has moved the output away
    // leaves null, and then nothing is answered.
    std::unique_ptr<ChannelStream> output = std::move(irp->output);
    irp->input.reset();
    if (!output) return;
    // The length can lie beyond the position if the device moved back. Cutting it makes zeroTail
    // clear everything after the used part, as the whole buffer is sent.
    output->setLength(output->position());
    output->zeroTail();
    Answer(writer, clientIndex, output->data(), uint32_t(output->capacity()), uint32_t(output->position()), slot, type,
           0);
}

}  // namespace

// The message starts with client index and function. Unless it is the close request, it goes on
// with three 16-bit ids, slot and type as single bytes, and a length with that many data bytes.
uint8_t TunnelDeviceRequest(const uint8_t* payload, uint32_t length, WQPRequestWriter* writer) {
    State& s = S();
    WireReader in(payload, length);
    const uint32_t clientIndex = in.u16();
    const uint32_t function = in.u16();
    if (!in.ok()) return kvlc::BadLength;
    // The close request is complete after 4 bytes, so it is handled before the rest is read. It
    // stops sound and dynamic channels; drives and printers stay set up.
    if (function == 0xFFFF) {
        if (KeepChannels.exchange(false)) return 0;
        const TunnelSoundHooks sound = SoundHooks();
        if (sound.close) sound.close();
        close_dynamic_channels();
        s.soundActive = false;
        return 0;
    }
    const uint32_t seed = in.u16();
    const uint32_t fileId = in.u16();
    const uint32_t completionId = in.u16();
    const uint32_t slot = in.u8();
    const uint32_t type = in.u8();
    const int32_t n = in.i32();
    const uint8_t* data = n >= 0 ? in.bytes(uint32_t(n)) : nullptr;
    if (!in.ok() || n < 0) return kvlc::BadLength;
    // Only these two types index a slot table, so the range does not matter for the others.
    if ((type == kTypeDrive || type == kTypePrinter) && slot >= kTunnelSlots) return kvlc::BadValue;
    if (type == kTypeDynamic) {
        if (!s.dynamicActive) {
            Answer(writer, clientIndex, "error 14", 8, 8, slot, kTypeDynamic, 0);
            return 0;
        }
        if (s.dynamicClientIndex && s.dynamicClientIndex != clientIndex)
            LogPrintRaw("\nDrDynVc: Corrupted Desktop Client index %d\n", int(s.dynamicClientIndex));
        // Stored before the PDU is processed, because replies sent during order_recv are addressed
        // with it.
        s.dynamicClientIndex = clientIndex;
        ChannelStream pdu(data, uint32_t(n));
        order_recv(&s.plugin, pdu);
        Answer(writer, clientIndex, nullptr, 0, 0, slot, kTypeDynamic, 0);
        return 0;
    }
    process_device_request(writer, clientIndex, function, seed, fileId, completionId, slot, type, data, uint32_t(n));
    return 0;
}

// Returns the state to that before any set-up, apart from the installed hooks and the mode and
// keep flags. The channels are closed first, while their manager still exists.
void ResetChannelTunnel() {
    State& s = S();
    close_dynamic_channels();
    for (uint32_t i = 0; i < kTunnelSlots; ++i) {
        s.drives[i] = Slot();
        s.printers[i] = Slot();
        std::unique_ptr<rdpdr_device> gone;
        // Locals are destroyed in reverse order, so the lock is released before `gone` destroys
        // the printer device.
        std::lock_guard<std::mutex> guard(s.printersLock);
        gone = std::move(s.printerDevices[i]);
        s.printerNames[i].clear();
    }
    // The record it pointed to went with the slots.
    s.current = nullptr;
    // Each hot-plug thread ends before its context goes.
    const ChannelPlatformHooks hooks = GetChannelPlatformHooks();
    for (State::Hotplug& hotplug : s.hotplugs)
        if (hooks.stopHotplug) hooks.stopHotplug(hotplug.window);
    s.hotplugs.clear();
    s.soundActive = false;
    s.dynamicActive = false;
    s.dynamicClientIndex = 0;
    s.manager.reset();
    s.plugin = drdynvc_plugin();
    TunnelSoundClientIndex.store(0);
    ResetTunnelDrives();
}

// ---- printer filter ----

std::vector<std::u16string> printer_filter_split(const std::u16string& text) {
    std::vector<std::u16string> items;
    size_t start = 0;
    // With start equal to the size the last turn finds an empty piece and adds nothing, so a
    // trailing separator makes no item. " Laser 2 ,;Fax" gives "Laser 2" and "Fax".
    while (start <= text.size()) {
        size_t end = text.find_first_of(u",;", start);
        if (end == std::u16string::npos) end = text.size();
        if (end > start) {
            std::u16string piece = text.substr(start, end - start);
            const size_t first = piece.find_first_not_of(u' ');
            items.push_back(first == std::u16string::npos
                                ? std::u16string()
                                : piece.substr(first, piece.find_last_not_of(u' ') - first + 1));
        }
        start = end + 1;
    }
    return items;
}

namespace {

// The filter texts are fixed by the first check in the process; different texts passed later have
// no effect. The lists are split separately, at the first check that needs them.
struct PrinterFilter {
    std::once_flag textsOnce, listsOnce;
    std::string include, exclude;
    std::vector<std::u16string> includes, excludes;
};

PrinterFilter& Filter() {
    static PrinterFilter filter;
    return filter;
}

// A case-sensitive search for each item anywhere in the name: "Laser" matches "Office Laser 2" but
// "laser" does not.
bool ContainsAny(const std::u16string& name, const std::vector<std::u16string>& items) {
    for (const std::u16string& item : items)
        if (name.find(item) != std::u16string::npos) return true;
    return false;
}

}  // namespace

bool printer_filter_check(const char16_t* name, const char* include, const char* exclude) {
    PrinterFilter& f = Filter();
    std::call_once(f.textsOnce, [&] {
        f.include = include ? include : "";
        f.exclude = exclude ? exclude : "";
    });
    // Comes before the name is looked at, so "*" accepts even a null name.
    if (f.include == "*") return true;
    std::call_once(f.listsOnce, [&] {
        f.includes = printer_filter_split(ChannelUtf16(f.include));
        f.excludes = printer_filter_split(ChannelUtf16(f.exclude));
    });
    if (!name) return false;
    const std::u16string text(name);
    // With an include list the exclude list is not consulted. With neither list, each non-null
    // name passes.
    if (!f.includes.empty()) return ContainsAny(text, f.includes);
    return !ContainsAny(text, f.excludes);
}
