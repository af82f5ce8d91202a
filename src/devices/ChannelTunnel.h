// The tunnelled road of the channel host: session operation 117 sets up channels and devices,
// operation 118 carries pre-parsed device I/O, sound and DRDYNVC PDUs; each is executed at once
// and answered with minor 92 through the request writer.
// Portable. Runs on the "Real Time" receive thread, one message at a time; the hot-plug threads
// only send notices, the virtual channel road only sets the current channel number.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/DynamicChannels.h"
#include "devices/RdpdrRecords.h"
#include "protocol/session/SessionServices.h"

class WQPRequestWriter;

// Set by every operation 117 and by configure_drdynvc; never cleared.
extern std::atomic<bool> ChannelTunnelMode;
// The next channel reset from the server (operation 118, function 0xFFFF) is ignored once when
// set; the display layer sets it at a server reset and when the server suspends the session's
// clients (display control 10/1). Any thread.
extern std::atomic<bool> KeepChannels;

// Operations 117 and 118 (TunnelChannelSetup, TunnelDeviceRequest) are declared where the session
// calls them.

// The dynamic-channel set-up of type 14: a JSON array of listener channel names after
// "last_drdynvc", else none (false).
bool configure_drdynvc(const std::string& keyword, std::string* json);
void close_dynamic_channels();
// The tunnelled road's plug-in record (its manager is made on first use and kept).
drdynvc_plugin* TunnelDrdynvc();

// The desktop-os number from the system's version.
uint32_t DesktopOsNumber(uint32_t major, uint32_t minor, uint32_t build);
// Whether a server-chosen drive path names a drive or folder the settings share.
bool TunnelPathShared(const std::string& path);

// The sound output channel of this road, installed by the sound module (none: "rdpsnd" fails).
struct TunnelSoundHooks {
    uint32_t (*start)(const char* argument) = nullptr;
    uint32_t (*dispatch)(ChannelStream& pdu) = nullptr;
    void (*close)() = nullptr;
};
void SetTunnelSoundHooks(const TunnelSoundHooks& hooks);
// The client index of the last sound message (sound answers go to it).
extern std::atomic<uint32_t> TunnelSoundClientIndex;

// The printers of the machine for "get-printers" and printer set-ups, installed by the printing
// side (none: no printers).
struct TunnelPrinter {
    std::string name;
    std::string driverName;
    bool isDefault = false;
};
struct TunnelPrinterHooks {
    bool (*list)(std::vector<TunnelPrinter>* printers) = nullptr;
    // The printer device of a slot for a printer name and a driver name (empty: the printer's
    // own), *driver its driver name; null when there is no such printer. Without it a printer of
    // the list gets a device that refuses every request.
    std::unique_ptr<rdpdr_device> (*open)(const std::string& name, const std::string& driverName, uint32_t slot,
                                          std::string* driver) = nullptr;
};
void SetTunnelPrinterHooks(const TunnelPrinterHooks& hooks);
// The printer name of a printer slot (get_printername_by_id in tunnel mode): false for a slot
// outside 0-39 or without a printer.
bool TunnelPrinterName(uint32_t slot, std::string* name);

// The printer filter of both roads. The include and exclude texts are taken at the first call
// (absent: empty) and kept for the process; an include text "*" passes every printer. False for no
// name.
bool printer_filter_check(const char16_t* name, const char* include, const char* exclude);
// The items of a filter text: cut at commas and semicolons, trimmed of spaces (a piece of spaces
// only is an empty item, an empty piece none).
std::vector<std::u16string> printer_filter_split(const std::u16string& text);

// Forgets every slot and period and ends the hot-plug threads (tests; otherwise they run until the
// process ends).
void ResetChannelTunnel();
