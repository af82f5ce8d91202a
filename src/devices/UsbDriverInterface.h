// USB driver mode, the client's side of the redirection drivers: present devices and their port
// keys, capture and release through the monitor device, and one relay per imported device that
// carries URB messages between the session and the client driver's interface. Everything goes
// through the platform layer (platform/UsbDriver.h).
// Bind, import, release and pushes run on the notifier thread (release also on the menu's); each
// relay runs on a thread of the pool. The client registry and the monitor handle are process-wide
// and locked; a relay owns its interface handle and its client record and frees both when it ends.
// Portable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/UsbDriverRecords.h"

// What a bind hands to the import.
struct UsbBindRecord {
    uint16_t portKey = 0;
    uint32_t ruleId = 0;
    uint8_t rule[kUsbCaptureRuleSize] = {};
};

// The driver device table of the USB menu, reached through a run-time seam
// (foundation/util/Seam.h) that the list's owner installs; null: no table.
struct UsbDriverTableHooks {
    // The first entry with the port key gets the redirected flag.
    void (*setRedirected)(uint16_t portKey, uint32_t flag) = nullptr;
};
void SetUsbDriverTableHooks(const UsbDriverTableHooks& hooks);
UsbDriverTableHooks GetUsbDriverTableHooks();

// The monitor driver's file in the system's driver folder, and whether it is there.
std::string GetUsbMonitorDriverPath();
bool UsbMonitorDriverInstalled();
// A driver file of the staging folder beside the executable: "<folder>\stage\x64\<name>" for a
// ".sys" name when that file exists, else "<folder>\stage\<name>"; empty when the executable's
// folder cannot be had or the path would pass 259 characters.
std::string GetUsbStagingPath(const std::string& name);

// The port key of a device node, from its location text; 0 when it has none.
uint16_t UsbPortKeyFromInstanceId(const std::string& instanceId);
// Appends one 16-byte list entry per present device, hubs included; false when the set cannot be
// opened or a device has no hardware id.
bool ListPresentUsbDevices(std::vector<uint8_t>* entries);

// 0 on success; 1 for an invalid bus id; another non-zero status when no present device has the
// key, its hub cannot tell its identity, or the monitor does not take the capture rule.
int32_t BindUsbDevice(const std::string& busId, UsbBindRecord* bind);
// Starts the device's relay and fills the 584-byte import record; 0, or -1 (invalid bus id,
// relay not started).
int32_t ImportUsbDevice(const std::string& busId, const UsbBindRecord& bind, uint8_t* record);
// Gives the device back (release rule, client stopped, device restarted) and waits until its relay
// has ended (at most a few seconds); 0, or non-zero (1 when no relay client has the key).
int32_t ReleaseUsbDevice(uint16_t portKey);
// Releases every device with a relay client, stops every relay and waits for them to end.
void ReleaseAllUsbClients();
// Hands URB bytes from the server to the device's relay. While the last push has not been taken
// on (its bytes handed into a write of the driver, or the rest of a message awaited), waits for
// it. 1; -1 when no client has the key, or, with a trace, when the bytes are dropped: the relay
// ended meanwhile, the connection was lost while waiting, or no room (which ends the relay).
int32_t PushUsbDataFromServer(uint16_t portKey, const uint8_t* bytes, uint32_t length);
// Sets the descriptor state of the device's relay client to 1; false when there is none.
bool BeginUsbDescriptorFetch(uint16_t portKey);

// A relay client, as the device layer sees it (SendUsbDataToServer).
struct UsbRelayClient;
uint16_t UsbClientPortKey(const UsbRelayClient* client);
// The descriptor fetch's state (0 none, 1 to 3 the answer awaited); relay thread and notifier.
uint32_t UsbClientDescriptorState(const UsbRelayClient* client);
void SetUsbClientDescriptorState(UsbRelayClient* client, uint32_t state);

// Called by each relay with every run of whole messages the client driver returned (defined by
// the driver-mode device).
void SendUsbDataToServer(UsbRelayClient* client, const uint8_t* bytes, uint32_t length);

// Tests: closes the monitor handle so that the next use opens it through the current hooks.
void ResetUsbMonitorForTest();
