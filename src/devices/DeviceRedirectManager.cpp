#include "devices/DeviceRedirectManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/DeviceOutputQueue.h"
#include "devices/SmartCardDevice.h"
#include "devices/VirtualChannel.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/WireReader.h"
#include "protocol/MorvoCodes.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"

namespace {

std::atomic<DeviceMaker> g_maker{nullptr};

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

bool On(const char* key) { return SettingsGetInt(key, 0) != 0; }

}  // namespace

uint32_t DeviceRedirect::Data(DeviceIoctlRequest&) { return 0; }
void DeviceRedirect::DataRaw(const DeviceRawData&) {}
bool DeviceRedirect::Init() { return true; }
void DeviceRedirect::Start() {}

void SetDeviceMaker(DeviceMaker maker) { g_maker.store(maker); }

const char* DeviceKindName(uint8_t kind) {
    switch (kind) {
        case 1: return "SMARTCARD";
        case 2: return "SMARTCARD_RAW";
        case 3: return "USBDEVICES";
        case 4: return "VIRTUAL_CHANNEL";
        default: return "UNKNOWN";
    }
}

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
    devices.max_load_factor(1.0f);
    devices.rehash(8);
}

DeviceRedirectManager::~DeviceRedirectManager() { devices.clear(); }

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
            if (!in.ok() || in.left() != 0) {
                LogBad("BadLength", op, length);
                return kvlc::BadLength;
            }
            result = Destroy(id);
            break;
        }
        case 3: result = Data(payload, length); break;
        case 4:
            // The answer to a USB release request goes to the USB device's waiter; without USB
            // devices nothing waits for it.
            LogPrint(LOG_INFO, "%s:  len=%lu\n", "DeviceEvent", (unsigned long)length);
            return 0;
        case 5: result = DataRaw(payload, length); break;
        case 7: SendNextDeviceOutputChunk(GetDeviceOutputQueue()); return 0;
        default: LogBad("BadRequest", op, length); return kvlc::BadRequest;
    }
    if (result != 0) LogBad(ErrorName(result), op, length);
    return result;
}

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
    if (writer) writer->push(new XMorvoDeviceRedirectCreate(writer->majorOpcode(), id, status));
    if (status == 0) {
        auto it = devices.find(id);
        if (it != devices.end()) it->second->Start();
    }
    return 0;
}

uint32_t DeviceRedirectManager::CreateDevice(uint32_t id, uint8_t kind, const std::string& name) {
    if (!IsDeviceKindEnabled(kind, name) || devices.count(id)) return kDeviceStatusRefused;
    DeviceMaker maker = g_maker.load();
    std::unique_ptr<DeviceRedirect> device(maker ? maker(id, kind, name, writer) : nullptr);
    if (!device && kind == 4) device.reset(CreateVirtualChannelDevice(id, kind, name, writer));
    if (!device) device.reset(CreateSmartCardDevice(id, kind, name, writer));
    if (!device || !device->Init()) return kDeviceStatusNotMade;
    devices[id] = std::move(device);
    return 0;
}

uint8_t DeviceRedirectManager::Destroy(uint32_t id) {
    auto it = devices.find(id);
    if (it == devices.end()) return kvlc::BadValue;
    devices.erase(it);
    return 0;
}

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
    if (it == devices.end()) {
        uint8_t* none = nullptr;
        if (writer)
            writer->sendDeviceRedirectData(id, request.completionId, request.controlCode, kDeviceStatusNoDevice, 0,
                                           none);
        return 0;
    }
    if (request.outputLength > kDeviceOutputLimit) return kvlc::BadAlloc;
    if (request.outputLength) {
        request.output = static_cast<uint8_t*>(calloc(1, request.outputLength));
        if (!request.output) return kvlc::BadAlloc;
    }
    uint8_t* const own = request.output;
    const uint32_t status = it->second->Data(request);
    if (status == kDeviceStatusPending) {
        free(request.output);
        return 0;
    }
    uint32_t returned = status == 0 ? request.bytesReturned : 0;
    if (!request.output)
        returned = 0;
    else if (request.output == own && returned > request.outputLength)
        returned = request.outputLength;  // never more than the buffer holds
    if (writer)
        writer->sendDeviceRedirectData(id, request.completionId, request.controlCode, status, returned, request.output);
    free(request.output);
    return 0;
}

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
    DeviceRawData data;
    data.deviceId = id;
    data.data = bytes;
    data.length = n;
    it->second->DataRaw(data);
    return 0;
}

void LogHexDump(const char* label, const uint8_t* data, size_t length) {
    if (LogLevel.load() < LOG_TRACE_DETAIL) return;
    std::string text = label ? label : "";
    char hex[4];
    for (size_t i = 0; i < length; ++i) {
        if (i % 16 == 0) text += "\n";
        snprintf(hex, sizeof hex, "%02X ", data[i]);
        text += hex;
    }
    LogPrint(LOG_TRACE_DETAIL, "%s\n", text.c_str());
}
