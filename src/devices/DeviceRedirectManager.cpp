/*
 * Keeps the session's redirected devices by id and carries out the server's messages about them.
 * Dispatch picks a handler from the first byte, and each handler reads the payload again from its
 * start and checks its length. Creation and I/O requests are answered through the writer, while
 * the returned code tells the caller only whether the message itself was acceptable. USB release
 * answers take another path: they go into a process-wide slot, where RequestUsbRelease waits for
 * them on its own thread.
 */
#include "devices/DeviceRedirectManager.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "devices/DeviceOutputQueue.h"
#include "devices/SmartCardDevice.h"
#include "devices/UsbDriverDevice.h"
#include "devices/VirtualChannel.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/Seam.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/WireReader.h"
#include "protocol/MorvoCodes.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/SessionServices.h"

namespace {

Seam<DeviceResourceHooks> ResourceSeam;

std::atomic<DeviceMaker> g_maker{nullptr};

// Holds only the newest answer. The generation counts the answers posted, so a waiter recognises a
// new one by a changed number, even when its content equals the last.
struct ReleaseSlot {
    std::mutex lock;
    std::condition_variable changed;
    UsbReleaseAnswer answer;
    uint64_t generation = 0;
};

ReleaseSlot& Slot() {
    static ReleaseSlot* slot = new ReleaseSlot;  // process-wide, never destroyed
    return *slot;
}

const char* ErrorName(uint8_t code) {
    switch (code) {
        case kvlc::BadRequest: return "BadRequest";
        case kvlc::BadValue: return "BadValue";
        case kvlc::BadAlloc: return "BadAlloc";
        case kvlc::BadLength: return "BadLength";
        default: return "UNKNOWN";
    }
}

void LogBad(const char* what, uint8_t op, uint32_t length) {
    LogPrint(LOG_ERROR, "%s: %s: op=%d, len=%lu\n", "Dispatch", what, op, (unsigned long)length);
}

// A setting that is absent counts as off.
bool On(const char* key) { return SettingsGetInt(key, 0) != 0; }

}  // namespace

// Defaults for device kinds that do not need a step: a request completes at once with status 0,
// raw data is ignored, and Init succeeds.
uint32_t DeviceRedirect::Data(DeviceIoctlRequest&) { return 0; }
void DeviceRedirect::DataRaw(const DeviceRawData&) {}
bool DeviceRedirect::Init() { return true; }
void DeviceRedirect::Start() {}

void SetDeviceMaker(DeviceMaker maker) { g_maker.store(maker); }

void SetDeviceResourceHooks(const DeviceResourceHooks& hooks) { ResourceSeam.set(hooks); }
DeviceResourceHooks GetDeviceResourceHooks() { return ResourceSeam.get(); }

const char* DeviceKindName(uint8_t kind) {
    switch (kind) {
        case 1: return "SMARTCARD";
        case 2: return "SMARTCARD_RAW";
        case 3: return "USBDEVICES";
        case 4: return "VIRTUAL_CHANNEL";
        default: return "UNKNOWN";
    }
}

// CreateDevice asks this before it makes a device; devices already in the map are not checked
// again there. The name matters only for kind 4, where it must match exactly: ECHO needs no
// setting, and a name not listed is refused.
bool IsDeviceKindEnabled(uint8_t kind, const std::string& name) {
    switch (kind) {
        case 1:
        case 2:
        case 5: return On("DevicesSmartCardRedirect");
        case 3: return AppliedSettings.usbRedirection != 0;
        case 4: {
            const bool printer = On("DevicesPrinterRedirect") || On("Printers");
            const bool drive = On("DevicesDriveRedirect") || On("DevicesUsbRedirect") || On("DevicesHomeRedirect");
            const bool usb = On("DevicesUsbDevRedirect");
            if (name == "ECHO") return true;
            if (name == "RDPDR") return printer || drive || usb || On("DevicesSmartcardRedirect");
            if (name == "RDPSND") return printer || drive || usb;
            if (name == "XPSRD" || name == "TSVCTKT") return printer;
            if (name == "URBDRC") return usb;
            if (name == "WebAuthN_Channel") return On("DevicesWebAuthNRedirect");
            return false;
        }
        default: return false;
    }
}

DeviceRedirectManager::DeviceRedirectManager(WQPRequestWriter* writer) : writer(writer) {
    // With a load factor of 1 and at least 8 buckets, the first eight devices fit without a
    // rehash.
    devices.max_load_factor(1.0f);
    devices.rehash(8);
}

// Cleared in the body, so the devices are destroyed while the manager's other members still exist.
DeviceRedirectManager::~DeviceRedirectManager() { devices.clear(); }

DeviceRedirectManager* NewDeviceRedirectManager(WQPRequestWriter* writer) { return new DeviceRedirectManager(writer); }
void DeleteDeviceRedirectManager(DeviceRedirectManager* manager) { delete manager; }
uint8_t DispatchDeviceRedirect(DeviceRedirectManager* manager, const uint8_t* payload, uint32_t length) {
    return manager->Dispatch(payload, length);
}

// Returns 0 for a handled message, otherwise a protocol error code. Handler errors are logged once
// at the end; the branches that return an error early log it themselves.
uint8_t DeviceRedirectManager::Dispatch(const uint8_t* payload, uint32_t length) {
    if (!payload || length == 0) {
        LogPrint(LOG_ERROR, "%s: Bad length %lu\n", "Dispatch", (unsigned long)length);
        return kvlc::BadLength;
    }
    const uint8_t op = payload[0];
    uint8_t result = 0;
    switch (op) {
        case 1: result = Create(payload, length); break;
        case 2: {
            WireReader in(payload, length);
            in.skip(1);  // the operation
            const uint32_t id = in.u32();
            // The message must be exactly 5 bytes long: the operation and a 4-byte id.
            if (!in.ok() || in.left() != 0) {
                LogBad("BadLength", op, length);
                return kvlc::BadLength;
            }
            result = Destroy(id);
            break;
        }
        case 3: result = Data(payload, length); break;
        case 4: {
            // op, u32 (not read), u32 event type; type 1: u32 ok flag, vendor id, product id
            LogPrint(LOG_INFO, "%s:  len=%lu\n", "DeviceEvent", (unsigned long)length);
            WireReader in(payload, length);
            in.skip(5);
            const uint32_t type = in.u32();
            UsbReleaseAnswer answer;
            answer.ok = in.u32();
            answer.vendorId = in.u32();
            answer.productId = in.u32();
            // An answer of type 1 needs 21 bytes: the operation, five 4-byte fields. Other types
            // need only the first 9, so a 9-byte message of type 2 is accepted and ignored, while
            // one of type 1 is a bad length. Extra bytes are tolerated.
            if (!in.ok() && (length < 9 || type == 1))
                result = kvlc::BadLength;
            else if (type == 1)
                PostUsbReleaseAnswer(answer);
            break;
        }
        case 5: result = DataRaw(payload, length); break;
        case 7: SendNextDeviceOutputChunk(GetDeviceOutputQueue()); return 0;
        default: LogBad("BadRequest", op, length); return kvlc::BadRequest;
    }
    if (result != 0) LogBad(ErrorName(result), op, length);
    return result;
}

// Only a payload too short for its fields is a protocol error. A refused or failed device still
// returns 0 here, and the server learns of it from the status in the record.
uint8_t DeviceRedirectManager::Create(const uint8_t* payload, uint32_t length) {
    // op, u32 device id, kind, u32 n, n bytes of name
    WireReader in(payload, length);
    in.skip(1);  // the operation
    const uint32_t id = in.u32();
    const uint8_t kind = in.u8();
    const uint32_t n = in.u32();
    const uint8_t* nameBytes = in.bytes(n);
    if (!in.ok()) return kvlc::BadLength;
    const std::string name(reinterpret_cast<const char*>(nameBytes), n);
    LogPrint(LOG_DEBUG, "%s 0x%x %s\n", "Create", id, name.c_str());
    const uint32_t status = CreateDevice(id, kind, name);
    // Sent before Start, so whatever the device sends from Start follows the answer that announces
    // it.
    if (writer) writer->push(new XMorvoDeviceRedirectCreate(writer->majorOpcode(), id, status));
    if (status == 0) {
        auto it = devices.find(id);
        if (it != devices.end()) it->second->Start();
    }
    return 0;
}

// Refuses a disabled kind or an id already in use, so an existing device is never replaced. The
// installed maker is asked first, then the maker of kind 3 or 4; whatever is still without a
// device goes to the smart-card maker. A device enters the map only after Init and the resource
// registration have succeeded.
uint32_t DeviceRedirectManager::CreateDevice(uint32_t id, uint8_t kind, const std::string& name) {
    if (!IsDeviceKindEnabled(kind, name) || devices.count(id)) return kDeviceStatusRefused;
    DeviceMaker maker = g_maker.load();
    std::unique_ptr<DeviceRedirect> device(maker ? maker(id, kind, name, writer) : nullptr);
    if (!device && kind == 4) device.reset(CreateVirtualChannelDevice(id, kind, name, writer));
    if (!device && kind == 3) device.reset(CreateUsbDriverDevice(id, writer));
    if (!device) device.reset(CreateSmartCardDevice(id, kind, name, writer));
    if (!device || !device->Init()) return kDeviceStatusNotMade;
    // Registered before the entry: a registration that fails runs the type's delete function,
    // which then finds no device, and the creation fails instead of losing the device.
    const DeviceResourceHooks resources = ResourceSeam.get();
    if (resources.add && !resources.add(id)) return kDeviceStatusNotMade;
    devices[id] = std::move(device);
    return 0;
}

uint8_t DeviceRedirectManager::Destroy(uint32_t id) {
    auto it = devices.find(id);
    if (it == devices.end()) return kvlc::BadValue;
    // Taken out first: the resource's delete function (skipped here) and a device's destructor
    // never see a half-removed entry, and a later device of the same id keeps its resource.
    std::unique_ptr<DeviceRedirect> device = std::move(it->second);
    devices.erase(it);
    // The device itself is destroyed when the function returns, so its destructor runs after this
    // hook.
    if (const auto remove = ResourceSeam.get().remove) remove(id);
    return 0;
}

// Runs one I/O request and answers it under its completion id, at once unless the device marks it
// pending. The lengths must account for the whole payload: 21 bytes of header and the input.
uint8_t DeviceRedirectManager::Data(const uint8_t* payload, uint32_t length) {
    // op, u32 device id, completion id, control code, input length n, output length; n bytes of input
    WireReader in(payload, length);
    in.skip(1);  // the operation
    const uint32_t id = in.u32();
    DeviceIoctlRequest request;
    request.completionId = in.u32();
    request.controlCode = in.u32();
    request.inputLength = in.u32();
    request.outputLength = in.u32();
    request.input = in.bytes(request.inputLength);
    if (!in.ok() || in.left() != 0) return kvlc::BadLength;
    auto it = devices.find(id);
    // An unknown device is answered with a status rather than a protocol error, since the server's
    // call is waiting for a completion.
    if (it == devices.end()) {
        uint8_t* none = nullptr;
        if (writer)
            writer->sendDeviceRedirectData(id, request.completionId, request.controlCode, kDeviceStatusNoDevice, 0,
                                           none);
        return 0;
    }
    DeviceRedirect* device = it->second.get();
    // The server chooses this length, so it is capped before it sizes the allocation. The buffer
    // is zeroed, so bytes the device counts but does not write go out as zeros instead of old heap
    // content.
    if (request.outputLength > kDeviceOutputLimit) request.outputLength = kDeviceOutputLimit;
    if (request.outputLength) {
        request.output = static_cast<uint8_t*>(calloc(1, request.outputLength));
        if (!request.output) return kvlc::BadAlloc;
    }
    const bool trace = LogLevel.load() > 4;
    if (trace) {
        LogPrint(LOG_TRACE_DETAIL, "%s DeviceIoControl 0x%x in_len: %lu out_len: %lu\n", DeviceKindName(device->kind),
                 request.controlCode, (unsigned long)request.inputLength, (unsigned long)request.outputLength);
        LogHexDump("  IN: ", request.input, request.inputLength);
    }
    // Kept to tell afterwards whether the device has put a buffer of its own in place of this one.
    uint8_t* const own = request.output;
    const uint32_t status = device->Data(request);
    // Only the flag makes a call pending (the device answers later and owns the buffer). A status
    // of 13 without it is the device's own error (a reader's ERROR_INVALID_DATA) and is answered:
    // no later answer would come, and the server's call would wait for ever.
    if (request.pending) return 0;
    // A failed request carries no data. With 100 bytes asked for and 300 reported, a device that
    // used the buffer made here is cut to 100. A buffer it supplied itself has no known size here,
    // so it must really hold the count reported, up to the limit of one answer.
    uint32_t returned = status == 0 ? request.bytesReturned : 0;
    if (!request.output)
        returned = 0;
    else if (request.output == own && returned > request.outputLength)
        returned = request.outputLength;                               // never more than the buffer holds
    if (returned > kDeviceOutputLimit) returned = kDeviceOutputLimit;  // nor than one answer carries
    if (trace && request.outputLength) {
        LogHexDump("  OUT: ", request.output, returned);
        LogPrint(LOG_TRACE_DETAIL, "  STATUS: 0x%x", status);
    }
    if (writer)
        writer->sendDeviceRedirectData(id, request.completionId, request.controlCode, status, returned, request.output);
    // A device that replaces the buffer must allocate it with malloc, because it is freed here
    // when it has not been taken, for instance when there is no writer.
    free(request.output);
    return 0;
}

// Raw data has no completion id and gets no answer record, so an unknown device is reported
// through the returned code, unlike in Data.
uint8_t DeviceRedirectManager::DataRaw(const uint8_t* payload, uint32_t length) {
    // op, u32 device id, u32 n, n bytes
    WireReader in(payload, length);
    in.skip(1);  // the operation
    const uint32_t id = in.u32();
    const uint32_t n = in.u32();
    const uint8_t* bytes = in.bytes(n);
    if (!in.ok() || in.left() != 0) return kvlc::BadLength;
    auto it = devices.find(id);
    if (it == devices.end()) return kvlc::BadRequest;
    if (LogLevel.load() > 4) {
        LogPrint(LOG_TRACE_DETAIL, "%s in_len: %lu\n", DeviceKindName(it->second->kind), (unsigned long)n);
        LogHexDump("  IN: ", bytes, n);
    }
    DeviceRawData data;
    data.deviceId = id;
    // Nothing is copied here, and nothing keeps the bytes alive after this call; a device that
    // needs them later has to copy them.
    data.data = bytes;
    data.length = n;
    it->second->DataRaw(data);
    return 0;
}

// Builds the whole dump first and logs it with one call. 20 bytes give a length line, a row at
// 0x000000 with 16 bytes and one at 0x000010 with 4, the latter not padded. A dash marks the ninth
// byte of a row.
void LogHexDump(const char* label, const uint8_t* data, size_t length) {
    if (!label) label = "";
    std::string text;
    // A full row takes 76 characters beside the label (10 for the offset, 48 for the bytes, 18 for
    // the text, its space and the line end), so 80 a row avoids regrowth.
    text.reserve(64 + (length / 16 + 1) * (strlen(label) + 80));
    char cell[32];
    snprintf(cell, sizeof cell, " %u\n", unsigned(length));
    text.append(label).append(cell);
    for (size_t row = 0; row < length; row += 16) {
        const size_t n = length - row < 16 ? length - row : 16;
        snprintf(cell, sizeof cell, "0x%06x: ", unsigned(row));
        text.append(label).append(cell);
        for (size_t i = 0; i < n; ++i) {
            snprintf(cell, sizeof cell, "%c%02x", i == 8 ? '-' : ' ', data[row + i]);
            text += cell;
        }
        text += ' ';
        for (size_t i = 0; i < n; ++i) {
            const uint8_t c = data[row + i];
            // Shows only the range from '0' to 'z' as text; spaces and most punctuation become
            // dots.
            text += c >= 0x30 && c <= 0x7A ? char(c) : '.';
        }
        text += '\n';
    }
    LogPrint(LOG_DEBUG, "%s", text.c_str());
}

// Replaces any earlier answer. The waiters are woken after the lock is released, so they do not
// run straight into it.
void PostUsbReleaseAnswer(const UsbReleaseAnswer& answer) {
    ReleaseSlot& slot = Slot();
    {
        std::lock_guard<std::mutex> guard(slot.lock);
        slot.answer = answer;
        ++slot.generation;
    }
    slot.changed.notify_all();
}

uint64_t UsbReleaseGeneration() {
    ReleaseSlot& slot = Slot();
    std::lock_guard<std::mutex> guard(slot.lock);
    return slot.generation;
}

// Waits for a generation other than the one the caller read earlier. The condition is tested
// before sleeping, so an answer posted in between returns at once, and a spurious wake-up goes
// back to waiting. On a timeout *answer is left untouched.
bool WaitUsbReleaseAnswer(uint64_t generation, uint32_t timeoutMs, UsbReleaseAnswer* answer) {
    ReleaseSlot& slot = Slot();
    std::unique_lock<std::mutex> guard(slot.lock);
    if (!slot.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                               [&] { return slot.generation != generation; }))
        return false;
    if (answer) *answer = slot.answer;
    return true;
}

// Blocks for up to timeoutMs. The answer arrives through Dispatch, so a caller on the thread that
// runs Dispatch would hold up the very message it waits for and time out.
bool RequestUsbRelease(WQPRequestWriter* writer, uint32_t vendorId, uint32_t productId, uint32_t timeoutMs) {
    if (!writer) return false;
    // Read before the request goes out: an answer that comes at once is not missed.
    const uint64_t generation = UsbReleaseGeneration();
    uint8_t* ids = static_cast<uint8_t*>(malloc(8));
    if (!ids) return false;
    // Both ids go out lowest byte first: a vendor id of 0x1234 becomes 34 12 00 00, followed by
    // the four bytes of the product id.
    for (int i = 0; i < 4; ++i) {
        ids[i] = uint8_t(vendorId >> (8 * i));
        ids[4 + i] = uint8_t(productId >> (8 * i));
    }
    writer->sendDeviceRedirectEvent(0, 3, 1, 8, ids);
    free(ids);  // left when the request did not take it
    UsbReleaseAnswer answer;
    // The first new answer ends the wait. It counts as success only when its flag is set and both
    // ids match the request, so an answer about another device gives false.
    return WaitUsbReleaseAnswer(generation, timeoutMs, &answer) && answer.ok != 0 && answer.vendorId == vendorId &&
           answer.productId == productId;
}
