/*
 * Turns the server's device I/O requests into records that devices answer, and converts text
 * between UTF-8 and UTF-16. A request enters through irp_new, which finds the device in the
 * manager's dictionary and prepares a reply with its header. The device later calls Complete or
 * Discard, and both destroy the record; completion first patches the status into the prepared
 * header and sends it through the manager's channel. Tunnelled drives sit in a table of slots
 * under one lock, and their requests go to the service function installed at that moment.
 */
#include "devices/RdpdrRecords.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <new>

#include "foundation/util/Log.h"

uint32_t devman::registerDevice(std::unique_ptr<rdpdr_device> device) {
    if (!device) return 87;
    device->id = idSequence++;
    // Copied out before the pointer moves into the dictionary in the next call. A refused device
    // has already used up its number, so ids can have gaps.
    const uint32_t id = device->id;
    if (!devices.add(id, std::move(device))) {
        LogPrint(LOG_ERROR, "ListDictionary_Add failed!\n");
        return 1359;
    }
    return 0;
}

void WriteIoCompletionHeader(ChannelStream& out, uint32_t deviceId, uint32_t completionId, uint32_t ioStatus) {
    out.u16(kRdpdrComponentCore).u16(kRdpdrIoCompletion).u32(deviceId).u32(completionId).u32(ioStatus);
}

// Takes the stream over at once: on failure it is freed with the parameter, on success it moves
// into the record.
rdpdr_irp* irp_new(devman* devman, std::unique_ptr<ChannelStream> stream, uint32_t* error) {
    uint32_t ignored = 0;
    if (!error) error = &ignored;
    if (!stream || stream->remaining() < 20) {
        *error = 13;
        return nullptr;
    }
    WireReader in = stream->reader();
    const uint32_t deviceId = in.u32();
    rdpdr_device* device = devman ? devman->devices.find(deviceId) : nullptr;
    if (!device) {
        printf("devman_get_device_by_id failed!\n");
        *error = 0;
        return nullptr;
    }
    rdpdr_irp* irp = new (std::nothrow) rdpdr_irp;
    if (!irp) {
        printf("_aligned_malloc failed!\n");
        *error = 12;
        return nullptr;
    }
    irp->device = device;
    irp->devman = devman;
    irp->FileId = in.u32();
    irp->CompletionId = in.u32();
    irp->MajorFunction = in.u32();
    irp->MinorFunction = in.u32();
    // The reader keeps its own offset, so the stream itself must be moved past the five 32-bit
    // fields for the device to start at the body.
    stream->setPosition(stream->position() + 20);
    irp->input = std::move(stream);
    irp->output = std::make_unique<ChannelStream>(256);
    // Status 0 is a placeholder. It lies at offset 12, after 2 + 2 + 4 + 4 bytes, where
    // irp_send_completion writes the final value.
    WriteIoCompletionHeader(*irp->output, deviceId, irp->CompletionId, 0);
    irp->Complete = irp_send_completion;
    irp->Discard = irp_discard;
    *error = 0;
    return irp;
}

uint32_t irp_send_completion(rdpdr_irp* irp) {
    if (!irp) return 87;
    if (irp->output) {
        const size_t pos = irp->output->position();
        // The status covers bytes 12 to 15, so the reply must have at least 16 bytes before it is
        // patched.
        if (pos >= 16 || irp->output->capacity() >= 16) irp->output->u32At(12, irp->IoStatus);
    }
    uint32_t error = 16;
    if (irp->devman && irp->devman->send && irp->output) {
        error = irp->devman->send(*irp->output);
        if (error) LogChannelWriteFailed(error);
    }
    // The record goes whether or not the send worked, so the caller must not touch it afterwards
    // or complete it again.
    delete irp;
    return error;
}

uint32_t irp_discard(rdpdr_irp* irp) {
    delete irp;
    return 0;
}

uint32_t rdpdr_parse_server_capabilities(const ChannelSendFn& channel, ChannelStream* stream) {
    if (!channel || !stream) return 16;
    WireReader in = stream->reader();
    const uint16_t count = in.u16();
    in.skip(2);
    if (!in.ok()) return 13;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t type = in.u16();
        if (!in.ok()) return 13;
        if (type < 1 || type > 5) continue;  // only its 2-byte type is consumed
        const uint16_t length = in.u16();
        // The length counts its own 4-byte type and length header: 8 skips 4 more bytes, 4 skips
        // none. A smaller value is refused first, because the unsigned subtraction would wrap to a
        // huge skip.
        if (!in.ok() || length < 4 || !in.skip(length - 4u)) return 13;
    }
    // Only a complete parse moves the stream; the error returns leave its position as it was.
    stream->setPosition(stream->position() + in.offset());
    return 0;
}

uint32_t rdpdr_send_capability_response(const ChannelSendFn& send) {
    if (!send) return 16;
    auto out = std::make_unique<ChannelStream>(256);
    // The 5 is the number of sets that follow. The total is 8 header bytes + 44 + 4 sets of 8 =
    // 84, so adding or resizing a set also changes the count or its length field.
    out->u16(kRdpdrComponentCore).u16(kRdpdrClientCapability).u16(5).u16(0);
    // General set: version 2, protocol 1.10, all I/O codes, the three extended PDUs, asynchronous I/O.
    out->u16(1).u16(44).u32(2).u32(0).u32(0).u16(1).u16(0x000A).u32(0x0000FFFF).u32(0).u32(7).u32(1).u32(0).u32(0);
    out->u16(2).u16(8).u32(1);  // printer
    out->u16(3).u16(8).u32(1);  // port
    out->u16(4).u16(8).u32(2);  // drive
    out->u16(5).u16(8).u32(1);  // smart card
    const uint32_t error = send(*out);
    if (error) LogChannelWriteFailed(error);
    return error;
}

std::u16string ChannelUtf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        uint32_t c = p[i];
        size_t extra = 0;
        uint32_t least = 0;
        if (c < 0x80) {
            out.push_back(char16_t(c));
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, c &= 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, c &= 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, c &= 0x07, least = 0x10000;
        }
        // A stray continuation byte or a lead of 0xF8 and up leaves extra at 0 and is bad; so is a
        // sequence that would run past the end.
        bool good = extra != 0 && i + extra < n;
        for (size_t k = 1; good && k <= extra; ++k) {
            good = (p[i + k] & 0xC0) == 0x80;
            c = c << 6 | (p[i + k] & 0x3F);
        }
        // `least` rejects overlong forms: C0 80 decodes to 0, below 0x80. Only one byte is
        // skipped, so decoding picks up again at the next byte and C0 80 gives two U+FFFD.
        if (!good || c < least || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        i += extra + 1;
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200 and gives D83D DE00.
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    return out;
}

std::string ChannelUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // The increment consumes the low half as well: D83D DE00 gives 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // a lone surrogate
        }
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | c >> 6)), out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | c >> 12)), out.push_back(char(0x80 | (c >> 6 & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | c >> 18)), out.push_back(char(0x80 | (c >> 12 & 0x3F)));
            out.push_back(char(0x80 | (c >> 6 & 0x3F))), out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// ---- tunnelled drives ----

namespace {

std::atomic<TunnelDriveIrpFn> g_driveService{nullptr};
std::mutex g_drivesLock;
std::unique_ptr<TunnelDrive> g_drives[kTunnelSlots];
// Borrowed from g_drives: the drive made last, whatever its slot. It must change under the same
// lock as the table.
TunnelDrive* g_currentDrive = nullptr;

}  // namespace

void SetTunnelDriveService(TunnelDriveIrpFn fn) { g_driveService.store(fn); }

uint32_t TunnelDrive::IRPRequest(rdpdr_irp* irp) {
    // Loaded once, so the pointer tested is the pointer called even if another thread installs a
    // different service.
    if (TunnelDriveIrpFn fn = g_driveService.load()) return fn(this, irp);
    irp->IoStatus = kStatusNotSupported;
    return irp->Complete(irp);
}

bool rdpdr_make_tunnel_drive(const std::string& name, const std::string& path_, uint32_t index) {
    if (index >= kTunnelSlots) return false;
    std::string path = path_;
    // The cast keeps isalpha defined for bytes of 0x80 and up, which may be negative as char.
    if (path.size() >= 2 && path[1] == '+' && isalpha(uint8_t(path[0]))) path[1] = ':';
    if (name.empty() || path.empty()) return false;
    auto drive = std::make_unique<TunnelDrive>(name, ChannelUtf16(path));
    drive->id = index;
    std::unique_ptr<TunnelDrive> old;
    {
        std::lock_guard<std::mutex> guard(g_drivesLock);
        // Taken before the move below empties `drive`; it also stops the pointer from naming a
        // drive about to be replaced.
        g_currentDrive = drive.get();
        old = std::move(g_drives[index]);
        g_drives[index] = std::move(drive);
    }
    return true;  // `old` goes here, closing its files
}

TunnelDrive* TunnelDriveAt(uint32_t index) {
    std::lock_guard<std::mutex> guard(g_drivesLock);
    return index < kTunnelSlots ? g_drives[index].get() : nullptr;
}

TunnelDrive* CurrentTunnelDrive() {
    std::lock_guard<std::mutex> guard(g_drivesLock);
    return g_currentDrive;
}

void ResetTunnelDrives() {
    std::lock_guard<std::mutex> guard(g_drivesLock);
    for (auto& drive : g_drives) drive.reset();
    g_currentDrive = nullptr;
}
