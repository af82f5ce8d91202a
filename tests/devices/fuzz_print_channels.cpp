// Messages of the XPS print path from the network: byte 0 chooses "XPSRD" (even) or "TSVCTKT"
// (odd), byte 1 is the channel index, the rest is the message (the asynchronous properties request
// is left out: it starts a thread). The driver double writes every byte its sizes allow, so a
// buffer sized short shows under AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devices/ChannelTunnel.h"
#include "devices/PrintChannels.h"
#include "devices/Printer.h"
#include "platform/PrintSpooler.h"

namespace {

// Gives one message per input to xpsrd_dispatch or tsvctkt_dispatch, with the spooler, the print
// driver and the channel's write replaced by lambdas. Setup registers both hook tables once, on
// the first input, and owns the channel that both dispatchers are given. The address of g_printer
// serves as a non-null printer or provider handle, and g_devModeSize keeps the size announced by
// documentProperties equal to the number of bytes it later writes.
int g_printer;
const int32_t g_devModeSize = 300;

struct Setup {
    Setup() {
        PrintSpoolerHooks spooler;
        spooler.openPrinter = [](const std::u16string&) -> void* { return &g_printer; };
        spooler.closePrinter = [](void*) {};
        spooler.driverName = [](void*, std::u16string* driver) {
            *driver = u"Drv";
            return true;
        };
        spooler.printerDevMode = [](void*, std::vector<uint8_t>* devmode) {
            // In the DEVMODEW layout dmSize lies at byte 68, after the 64-byte name and two WORDs,
            // so this block declares its own length of 72 and no driver extra.
            devmode->assign(72, 0);
            (*devmode)[68] = 72;
            return true;
        };
        spooler.documentProperties = [](void*, void*, const std::u16string&, uint8_t* output, const uint8_t* input,
                                        uint32_t mode) -> int32_t {
            // Mode 0 is the size query; other modes fill that many bytes, because the hook is not
            // told how long the buffer is.
            if (mode == 0) return g_devModeSize;
            if (output) memset(output, 0x5A, size_t(g_devModeSize));
            return 1;
        };
        SetPrintSpoolerHooks(spooler);
        PrintDriverHooks driver;
        driver.hasExport = [](uint32_t, void*, const char*) { return true; };
        driver.deviceCapabilities = [](uint32_t, void*, const std::u16string&, uint16_t index, uint8_t*,
                                       const uint8_t* devmode) -> int32_t {
            // With a DEVMODE the answer is its first byte less 8, from -8 to 247, so negative,
            // zero and positive results all occur. Without one it is 0 to 4: index 7 gives 2.
            return devmode ? int32_t(devmode[0]) - 8 : int32_t(index % 5);
        };
        driver.splDeviceCaps = [](uint32_t, void*, const std::u16string&, uint16_t, uint8_t* output, uint32_t size,
                                  const uint8_t*) -> int32_t {
            // Fills exactly the size it was told, but the answer stays 3 whatever that size is.
            if (output) memset(output, 1, size);
            return 3;
        };
        driver.convertDevMode = [](uint32_t, void*, const std::u16string&, const uint8_t*, uint8_t* output,
                                   uint32_t* needed, uint32_t, uint32_t* error) -> int32_t {
            // Takes the incoming value of needed as the room in output and leaves it unchanged.
            if (output) memset(output, 2, *needed);
            *error = 0;
            return 1;
        };
        // Halves the caller's count, so 10 becomes 5 and 1 becomes 0.
        driver.mxdcAdjustment = [](uint32_t, void*, const uint8_t*, uint32_t, uint32_t* count) -> uint32_t {
            *count /= 2;
            return 1;
        };
        driver.openProvider = [](uint32_t id, void*, int32_t* hr) -> void* {
            *hr = 0;
            // An even id gets no provider although hr is 0, so callers meet a null pointer without
            // an error code.
            return id % 2 ? &g_printer : nullptr;
        };
        driver.closeProvider = [](void*) {};
        driver.supportedVersions = [](void*, void*, std::vector<int32_t>* versions) {
            *versions = {1, 2, 3};
            return 0;
        };
        driver.bindPrinter = [](void*, void*, int32_t, uint32_t* options, uint32_t* flags,
                                std::vector<std::u16string>* namespaces) {
            *options = *flags = 1;
            *namespaces = {u"urn:x"};
            return 0;
        };
        driver.deviceNamespace = [](void*, std::u16string* uri) {
            *uri = u"urn:d";
            return 0;
        };
        // The DEVMODE is the ticket itself, so its length and content follow the message, down to
        // an empty one.
        driver.ticketToDevMode = [](void*, const std::vector<uint8_t>& ticket, const std::vector<uint8_t>&,
                                    std::vector<uint8_t>* converted) {
            *converted = ticket;
            return 0;
        };
        driver.printCapabilities = [](void*, const std::vector<uint8_t>*, std::vector<uint8_t>* caps) {
            caps->assign(7, 'c');
            return 0;
        };
        driver.validateTicket = [](void*, std::vector<uint8_t>*) { return 0; };
        driver.devModeToTicket = [](const std::u16string&, const std::vector<uint8_t>& devmode,
                                    std::vector<uint8_t>* stream) {
            // Appends, so bytes already in the stream stay in front of the DEVMODE.
            stream->insert(stream->end(), devmode.begin(), devmode.end());
            return 0;
        };
        SetPrintDriverHooks(driver);
        channel.writeOp = [](dvcman_channel&, uint32_t size, const uint8_t* bytes) -> uint32_t {
            // Being volatile, the sum forces each byte of the reply to be read; without it the
            // loop could be optimised away and a size too large for the buffer would go unnoticed.
            volatile uint8_t sum = 0;
            for (uint32_t i = 0; i < size; ++i) sum = uint8_t(sum + bytes[i]);
            return 0;
        };
    }
    // Lives as long as the static Setup, so one channel object serves all inputs.
    dvcman_channel channel;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    // Covers the reads of data[10] and data[11] below and leaves a message of at least 12 bytes.
    if (size < 14) return 0;
    // Keeps the index within 0 to 47: byte 50 gives 2.
    ChannelCurrentNumber.store(data[1] % 48);
    ChannelStream message(data + 2, size - 2);
    // Little-endian, from bytes 8 and 9 of the message, which itself starts at data[2]: 06 01
    // gives 262, the request that is skipped. The check applies to XPSRD alone.
    const uint32_t function = uint32_t(data[10]) | uint32_t(data[11]) << 8;
    if (data[0] % 2) {
        tsvctkt_dispatch(&setup.channel, message);
    } else if (function != 262) {
        xpsrd_dispatch(&setup.channel, message);
    }
    return 0;
}
