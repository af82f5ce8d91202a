// USB driver mode: the records exchanged with the server and the drivers (bus ids, port keys,
// device list entries, import and descriptor records, capture rules, URB message framing).
// Pure functions over bytes; any thread. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Record codes of the I/O control calls of a driver-mode USB device (both directions).
enum UsbDriverRecord : uint32_t {
    kUsbRecordUrb = 1,
    kUsbRecordImport = 3,
    kUsbRecordList = 5,
    kUsbRecordBind = 7,
    kUsbRecordUnbind = 8,
    kUsbRecordDescriptors = 9,
    kUsbAnswerConfiguration = 10,
    kUsbAnswerConfigurationLength = 11,
    kUsbAnswerDevice = 12,
    kUsbRecordAttach = 13,
    kUsbRecordDetach = 14,
};

// Driver control codes.
constexpr uint32_t kUsbClientInfo = 0x224000;
constexpr uint32_t kUsbClientReady = 0x224008;
constexpr uint32_t kUsbClientStop = 0x22400C;
constexpr uint32_t kUsbMonitorRegister = 0x229844;
constexpr uint32_t kUsbMonitorWithdraw = 0x229848;
constexpr uint32_t kUsbMonitorApply = 0x22984C;
constexpr uint32_t kUsbHubConnectionInfo = 0x220448;

constexpr size_t kUsbListEntrySize = 16;
constexpr size_t kUsbImportRecordSize = 584;
constexpr size_t kUsbDescriptorRecordSize = 1052;
constexpr size_t kUsbConfigurationRoom = 1026;  // a longer configuration descriptor is cut
constexpr size_t kUsbCaptureRuleSize = 312;
constexpr size_t kUsbHubInfoSize = 35;
constexpr size_t kUsbUrbHeaderSize = 44;
// The signature that begins every capture rule, the same in the monitor driver.
constexpr uint32_t kUsbCaptureRuleSignature = 0x5255564B;
// A URB message longer than this ends its relay (a length no transfer reaches).
constexpr uint64_t kUsbUrbMessageLimit = 64u << 20;

// The port key of a location text: hub number after "Hub_#" in the high byte, port number after
// "Port_#" in the low byte (low 8 bits of each); 0 when either mark is missing.
uint16_t UsbPortKeyFromLocation(const std::string& text);
// The hub and port numbers of a location text, each 1 when the text or its mark is missing.
void UsbHubAndPortFromLocation(const std::string& text, uint8_t* hub, uint8_t* port);

// The bus id text of a record's input: from offset 4 to the first zero byte or the end.
std::string UsbBusIdText(const uint8_t* input, uint32_t length);
// The port key of a bus id ("1-513", or "513" read as "1-513"); false unless the bus is 1 and the
// key is not 0.
bool ParseUsbBusId(const std::string& text, uint16_t* portKey);

// Vendor and product id of a hardware id ("USB\VID_046D&PID_C52B..."): the hexadecimal digits at
// characters 8 to 11 and 17 to 20, each id the value of the digits its four characters begin with
// (0 when they begin with none, as a root hub's "USB\ROOT_HUB30&..." does at 8).
void UsbIdsFromHardwareId(const std::string& hardwareId, uint16_t* vendorId, uint16_t* productId);
// Writes a 16-byte device list entry.
void PutUsbListEntry(uint8_t* entry, uint16_t vendorId, uint16_t productId, uint16_t portKey);

// What a parent hub reports of the device at one of its ports.
struct UsbHubInfo {
    uint16_t vendorId = 0, productId = 0, release = 0;
    uint8_t deviceClass = 0, subclass = 0, protocol = 0, speed = 0;
    uint8_t hub = 0, port = 0;
};
// The 35-byte connection information asked of a hub for a port, and its answer.
void PutUsbHubQuery(uint8_t* query, uint8_t port);
void ReadUsbHubAnswer(const uint8_t* answer, UsbHubInfo* info);
// The 312-byte capture (action 2) or release (action 1) rule of a device.
void PutUsbCaptureRule(uint8_t* rule, uint32_t action, const UsbHubInfo& info);
void SetUsbCaptureRuleAction(uint8_t* rule, uint32_t action);

// A 44-byte request header of the client's own: get descriptor `type` (index 0) of `length` bytes.
void PutUsbDescriptorRequest(uint8_t* header, uint32_t sequence, uint32_t deviceId, uint8_t type, uint16_t length);

// The direction of each request under its sequence number, 1024 slots (number modulo 1024).
struct UsbDirectionTable {
    struct Slot {
        uint32_t sequence = 0;
        uint16_t direction = 0;
        bool recorded = false;
    } slots[1024];
};

// The full length of a message from its 44-byte header. A request (server to device) records its
// direction; an answer (device to server) whose request was recorded gets that direction written
// into its header. False when the length exceeds kUsbUrbMessageLimit.
bool UsbUrbMessageSize(uint8_t* header, bool request, UsbDirectionTable* table, uint64_t* size);

inline void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
