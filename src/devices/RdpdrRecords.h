// Device redirection records shared by every RDPDR device: the device and device-manager records,
// the I/O request record with its completion, the client's capability answer, and the drive
// records of the tunnelled road. Functions return Win32 error numbers.
// Portable. A request record belongs to one thread at a time (the device's); the device
// dictionary is synchronised.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devices/ChannelContainers.h"
#include "devices/ChannelStream.h"
#include "devices/DynamicChannels.h"

constexpr uint16_t kRdpdrComponentCore = 0x4472;
constexpr uint16_t kRdpdrComponentPrinter = 0x5052;
constexpr uint16_t kRdpdrIoCompletion = 0x4943;
constexpr uint16_t kRdpdrClientCapability = 0x4350;
// Device types.
constexpr uint32_t kRdpdrTypeSerial = 1, kRdpdrTypeParallel = 2, kRdpdrTypePrinter = 4, kRdpdrTypeFileSystem = 8,
                   kRdpdrTypeSmartcard = 0x20;
// Status of a request for a device that does not exist.
constexpr uint32_t kStatusNoSuchDevice = 0xC00000C0;
constexpr uint32_t kStatusNotSupported = 0xC00000BB;
// Bytes of the client capability response.
constexpr uint32_t kRdpdrCapabilityResponseSize = 84;

struct rdpdr_irp;
struct devman;

// The base of every RDPDR device; destroying it is its free operation.
struct rdpdr_device {
    rdpdr_device(uint32_t type, const std::string& name) : type(type), name(name) {}
    virtual ~rdpdr_device() = default;
    // Executes a request; the device completes (or discards) it, now or later on its own thread.
    virtual uint32_t IRPRequest(rdpdr_irp* irp) = 0;
    // Called after the server's announce.
    virtual uint32_t Init() { return 0; }

    uint32_t id = 0;
    uint32_t type;
    std::string name;
    std::u16string path;  // a drive's base path (empty for other devices)
    ChannelStream data;   // the device's part of the device-list announce (bytes up to the position)
};

// The device manager of one plug-in (or of one tunnelled request record).
struct devman {
    // The id sequence: device ids and, for drives, file ids (the file-id seed on the tunnelled road).
    uint32_t idSequence = 1;
    SyncDictionary<uint32_t, rdpdr_device> devices;
    ChannelSendFn send;  // the plug-in's send; empty: no channel
    // devman_register_device: the device takes the next id; 1359 when the dictionary refuses it.
    uint32_t registerDevice(std::unique_ptr<rdpdr_device> device);
};

// One device I/O request. Made by irp_new; gone after Complete or Discard.
struct alignas(16) rdpdr_irp {
    rdpdr_device* device = nullptr;
    struct devman* devman = nullptr;
    uint32_t FileId = 0;
    uint32_t CompletionId = 0;
    uint32_t MajorFunction = 0;
    uint32_t MinorFunction = 0;
    std::unique_ptr<ChannelStream> input;  // positioned after the 20 bytes of the request header
    uint32_t IoStatus = 0;
    std::unique_ptr<ChannelStream> output;  // the reply: the 16-byte header, then the body
    uint32_t (*Complete)(rdpdr_irp* irp) = nullptr;
    uint32_t (*Discard)(rdpdr_irp* irp) = nullptr;
    void* thread = nullptr;
    bool cancelled = false;
};

// A request record over the stream (the device I/O request after its 4-byte header). Null with
// *error 13 when it is shorter than 20 bytes, null with *error 0 for an unknown device.
rdpdr_irp* irp_new(devman* devman, std::unique_ptr<ChannelStream> stream, uint32_t* error);
// Writes IoStatus into the reply and sends it (16 without a channel); the record is gone.
uint32_t irp_send_completion(rdpdr_irp* irp);
uint32_t irp_discard(rdpdr_irp* irp);
// Writes the 16-byte reply header into the stream.
void WriteIoCompletionHeader(ChannelStream& out, uint32_t deviceId, uint32_t completionId, uint32_t ioStatus);

// 0, 13 for a short or inconsistent capability request, 16 without the channel's send or a stream.
uint32_t rdpdr_parse_server_capabilities(const ChannelSendFn& channel, ChannelStream* stream);
// The fixed 84-byte capability response, sent with `send` (16 without one).
uint32_t rdpdr_send_capability_response(const ChannelSendFn& send);

// UTF-8 to UTF-16 code units (invalid bytes become U+FFFD).
std::u16string ChannelUtf16(const std::string& text);
// UTF-16 code units to UTF-8 (a lone surrogate becomes U+FFFD).
std::string ChannelUtf8(const std::u16string& text);

// The drive device of the tunnelled road: a file-system device named "kvlhare" over a root path;
// its device data stays empty (room for the name and a zero byte).
struct TunnelDrive : rdpdr_device {
    TunnelDrive(const std::string& name, const std::u16string& root) : rdpdr_device(kRdpdrTypeFileSystem, name) {
        path = root;
        data = ChannelStream(name.size() + 1);
    }
    uint32_t IRPRequest(rdpdr_irp* irp) override;
    // The drive service's open files by file id; they close with the drive.
    struct File {
        virtual ~File() = default;
    };
    SyncDictionary<uint32_t, File> files;
};
// The drive service's request operation for tunnelled drives, installed by the drive service;
// without one a request completes with kStatusNotSupported.
using TunnelDriveIrpFn = uint32_t (*)(TunnelDrive* drive, rdpdr_irp* irp);
void SetTunnelDriveService(TunnelDriveIrpFn fn);

constexpr uint32_t kTunnelSlots = 40;
// rdpdr_make_tunnel_drive: "C+..." becomes "C:..."; an empty name or path makes nothing. A drive
// that replaces one at the slot frees the old one (its open files with it). False when nothing
// was made or the slot is outside 0-39.
// Thread: the drives are made, replaced and handed requests on the session's "Real Time" thread
// only (operations 117 and 118); a drive from TunnelDriveAt or CurrentTunnelDrive is valid until
// the next set-up of its slot.
bool rdpdr_make_tunnel_drive(const std::string& name, const std::string& path, uint32_t index);
// The drive of a slot (null when none); the current drive record.
TunnelDrive* TunnelDriveAt(uint32_t index);
TunnelDrive* CurrentTunnelDrive();
// Frees every tunnelled drive (tests, process end).
void ResetTunnelDrives();
