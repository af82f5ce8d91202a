// Driver-mode USB records from the network (bus ids, lists, bind, import, unbind, descriptors,
// URB data) against a machine with one device whose client interface never answers ready, and
// URB streams framed in both directions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../protocol/CaptureStream.h"
#include "UsbDriverKit.h"
#include "devices/UsbDriverDevice.h"
#include "protocol/WQPRequestWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static UsbDriverKit* kit = [] {
        UsbDriverKit* k = new UsbDriverKit;
        k->install();
        k->readyOnAttempt = 1 << 30;
        k->addDevice("USB\\VID_046D&PID_C52B\\5&1", "USB\\VID_046D&PID_C52B&REV_1201", "Port_#0002.Hub_#0001");
        k->clientInstance = "USB\\VID_046D&PID_C52B\\5&1";
        return k;
    }();
    if (size < 2 || size > (1u << 20)) return 0;
    if (data[0] & 1) {
        // A stream of messages, requests and answers in turn, framed as the relay frames them.
        std::vector<uint8_t> stream(data + 1, data + size);
        UsbDirectionTable table;
        size_t at = 0;
        bool request = true;
        while (stream.size() - at >= kUsbUrbHeaderSize) {
            uint64_t n = 0;
            if (!UsbUrbMessageSize(&stream[at], request, &table, &n) || n > stream.size() - at) break;
            at += size_t(n);
            request = !request;
        }
        return 0;
    }
    CaptureStream sink;
    WQPRequestWriter writer(&sink, nullptr, 0x91, 0);
    {
        KvlUsbDevice device(40, &writer);
        DeviceIoctlRequest r;
        r.controlCode = data[1] % 16;
        r.completionId = 0x0102;
        r.input = data + 2;
        r.inputLength = uint32_t(size - 2);
        r.outputLength = 8;
        r.output = static_cast<uint8_t*>(calloc(1, 8));
        device.Data(r);
        if (!r.pending) free(r.output);
    }
    DrainQueuedRequests(writer);
    std::lock_guard<std::mutex> g(kit->lock);
    kit->rules.clear();
    kit->withdrawn.clear();
    kit->restarts.clear();
    kit->sleeps.clear();
    return 0;
}
