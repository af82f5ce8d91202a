/*
 * Converts between the texts that describe a USB device and the fixed little-endian records of the
 * drivers and the server. Location texts and bus ids both lead to the same 16-bit port key, and a
 * hub's answer fills the UsbHubInfo that supplies a capture rule's criteria. The URB size function
 * frames messages and keeps the caller's direction table, so a request must pass through it before
 * its answer. Apart from that table, nothing is remembered between calls.
 */
#include "devices/UsbDriverRecords.h"

#include <cstdio>
#include <cstring>

namespace {

// The decimal number after a mark: true with its low 8 bits, false when the mark is missing.
bool NumberAfter(const std::string& text, const char* mark, uint8_t* value) {
    // The value is left untouched when the mark is missing, and a mark without digits gives 0. A
    // long number may wrap in 32 bits, yet its low 8 bits stay right: 258 gives 2.
    const size_t at = text.find(mark);
    if (at == std::string::npos) return false;
    uint32_t n = 0;
    for (size_t i = at + strlen(mark); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        n = n * 10 + uint32_t(text[i] - '0');
    *value = uint8_t(n);
    return true;
}

// The value of the hexadecimal digits that begin text[at, at + 4); 0 when none does.
uint16_t LeadingHex4(const std::string& text, size_t at) {
    uint16_t v = 0;
    for (size_t i = at; i < at + 4 && i < text.size(); ++i) {
        const char c = text[i];
        uint16_t d;
        if (c >= '0' && c <= '9')
            d = uint16_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = uint16_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = uint16_t(c - 'A' + 10);
        else
            break;
        v = uint16_t(v << 4 | d);
    }
    return v;
}

void PutCriterion(uint8_t* p, uint16_t kind, uint16_t value) {
    PutLe16(p, kind);
    PutLe16(p + 2, value);
}

}  // namespace

// The marks may come in either order, as each search starts at the front: "Port_#0001.Hub_#0002"
// gives 2 << 8 | 1 = 513.
uint16_t UsbPortKeyFromLocation(const std::string& text) {
    uint8_t hub = 0, port = 0;
    if (!NumberAfter(text, "Hub_#", &hub) || !NumberAfter(text, "Port_#", &port)) return 0;
    return uint16_t(hub << 8 | port);
}

void UsbHubAndPortFromLocation(const std::string& text, uint8_t* hub, uint8_t* port) {
    if (!NumberAfter(text, "Hub_#", hub)) *hub = 1;
    if (!NumberAfter(text, "Port_#", port)) *port = 1;
}

std::string UsbBusIdText(const uint8_t* input, uint32_t length) {
    if (!input || length <= 4) return std::string();
    const char* text = reinterpret_cast<const char*>(input + 4);
    const void* zero = memchr(text, 0, length - 4);
    return std::string(text, zero ? static_cast<const char*>(zero) - text : length - 4);
}

bool ParseUsbBusId(const std::string& text, uint16_t* portKey) {
    const std::string full = text.find('-') == std::string::npos ? "1-" + text : text;
    unsigned bus = 0;
    unsigned short key = 0;
    if (sscanf(full.c_str(), "%u-%hu", &bus, &key) != 2 || bus != 1 || key == 0) return false;
    *portKey = key;
    return true;
}

void UsbIdsFromHardwareId(const std::string& hardwareId, uint16_t* vendorId, uint16_t* productId) {
    *vendorId = LeadingHex4(hardwareId, 8);
    *productId = LeadingHex4(hardwareId, 17);
}

void PutUsbListEntry(uint8_t* entry, uint16_t vendorId, uint16_t productId, uint16_t portKey) {
    PutLe16(entry, vendorId);
    PutLe16(entry + 2, productId);
    PutLe16(entry + 4, portKey);
    memset(entry + 6, 0x0E, 10);
}

void PutUsbHubQuery(uint8_t* query, uint8_t port) {
    memset(query, 0, kUsbHubInfoSize);
    PutLe32(query, port);  // the connection index
}

void ReadUsbHubAnswer(const uint8_t* answer, UsbHubInfo* info) {
    // u32 connection index, then the 18-byte device descriptor, configuration value, speed, ...
    const uint8_t* d = answer + 4;
    // Offsets within the standard device descriptor. The speed lies behind it and the
    // configuration value, at 4 + 18 + 1 = 23. The info's hub and port are not touched; the caller
    // sets them.
    info->deviceClass = d[4];
    info->subclass = d[5];
    info->protocol = d[6];
    info->vendorId = Le16(d + 8);
    info->productId = Le16(d + 10);
    info->release = Le16(d + 12);
    info->speed = answer[23];
}

void PutUsbCaptureRule(uint8_t* rule, uint32_t action, const UsbHubInfo& info) {
    // Eleven four-byte criteria fill bytes 8 to 51, and the rest of the rule stays zero. Kind 2
    // goes with a value from the info, kind 1 with 0.
    memset(rule, 0, kUsbCaptureRuleSize);
    PutLe32(rule, kUsbCaptureRuleSignature);
    PutLe32(rule + 4, action);
    PutCriterion(rule + 8, 2, info.vendorId);
    PutCriterion(rule + 12, 2, info.productId);
    PutCriterion(rule + 16, 2, info.release);
    PutCriterion(rule + 20, 2, info.deviceClass);
    PutCriterion(rule + 24, 2, info.subclass);
    PutCriterion(rule + 28, 2, info.protocol);
    PutCriterion(rule + 32, 1, 0);
    PutCriterion(rule + 36, 2, info.port);
    PutCriterion(rule + 40, 1, 0);
    PutCriterion(rule + 44, 1, 0);
    PutCriterion(rule + 48, 1, 0);
}

// The criteria stay as they are, so a stored capture rule becomes the release rule of the same
// device.
void SetUsbCaptureRuleAction(uint8_t* rule, uint32_t action) { PutLe32(rule + 4, action); }

void PutUsbDescriptorRequest(uint8_t* header, uint32_t sequence, uint32_t deviceId, uint8_t type, uint16_t length) {
    memset(header, 0, kUsbUrbHeaderSize);
    PutLe32(header, sequence);
    PutLe16(header + 4, 1);  // command: submit
    PutLe16(header + 6, 1);  // device to host
    PutLe32(header + 8, deviceId);
    PutLe32(header + 20, length);
    // setup packet: standard device-to-host request, get descriptor, type in the value's high byte
    header[36] = 0x80;
    header[37] = 6;
    PutLe16(header + 38, uint16_t(type << 8));
    PutLe16(header + 40, 0);
    PutLe16(header + 42, length);
}

bool UsbUrbMessageSize(uint8_t* header, bool request, UsbDirectionTable* table, uint64_t* size) {
    const uint32_t sequence = Le32(header);
    const uint16_t command = Le16(header + 4);
    uint16_t direction = Le16(header + 6);
    const uint32_t length = Le32(header + 20);
    const uint32_t packets = Le32(header + 28);
    uint64_t data = 0, descriptors = 0;
    // Sequences 5 and 1029 share slot 5. The later request overwrites the earlier one, and the
    // stored number keeps an answer from taking the other's direction.
    UsbDirectionTable::Slot& slot = table->slots[sequence % 1024];
    if (request) {
        if (command != 3) {
            slot.sequence = sequence;
            slot.direction = direction;
            slot.recorded = true;
            // Only a request toward the device carries its data: one that reads 18 bytes is 44
            // bytes long, its answer 44 + 18 = 62.
            if (direction == 0) data = length;
            // The 64-bit factor keeps a huge packet count from wrapping to a small size that would
            // pass the limit.
            descriptors = 16ull * packets;
        }
    } else if (command != 4) {
        // Without a matching record, the direction in the answer's own header decides.
        if (slot.recorded && slot.sequence == sequence) {
            direction = slot.direction;
            PutLe16(header + 6, direction);
        }
        if (direction != 0) data = length;
        descriptors = 16ull * packets;
    }
    *size = kUsbUrbHeaderSize + data + descriptors;
    return *size <= kUsbUrbMessageLimit;
}
