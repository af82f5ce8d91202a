/*
 * Answers print-ticket requests by running them against the local printer's driver hooks. A
 * request carries three header words and then its arguments; 256 and 257 name a printer and store
 * it in the shared selection, and the later functions work on that stored printer, so one of those
 * two has to come first for the right printer to be used. Most functions open a TicketProvider for
 * the length of the request, call one hook and write its output with a result code. Malformed
 * input returns before anything is written to the channel.
 */
#include <cstring>
#include <vector>

#include "devices/PrintChannels.h"
#include "devices/Printer.h"
#include "foundation/util/Log.h"
#include "platform/PrintSpooler.h"

namespace {

constexpr uint32_t kMalformed = 13;
// The printer name as the system functions take it: at most 255 units.
constexpr size_t kPrinterNameUnits = 255;

// The range test comes before the table lookup because the name is logged before the dispatcher
// rejects unknown functions. Function 260 reads entry 4, DEVMODE_TO_PRINT_TKT_REQ.
const char* TicketName(uint32_t function) {
    static const char* const names[] = {"GET_SUPPORTED_VERSIONS_REQ",    "BIND_PRINTER_REQ",         "QUERY_DEV_NS_REQ",
                                        "PRINT_TKT_TO_DEVMODE_REQ",      "DEVMODE_TO_PRINT_TKT_REQ", "PRINT_CAPS_REQ",
                                        "PRINT_CAPS_FROM_PRINT_TKT_REQ", "VALIDATE_PRINT_TKT_REQ"};
    return function >= 256 && function <= 263 ? names[function - 256] : "unknown_func";
}

// An id that get_printername_by_id cannot resolve gives an empty name, which callers must expect.
std::u16string PrinterName(int32_t id) {
    std::u16string name = ChannelUtf16(get_printername_by_id(uint32_t(id)));
    if (name.size() > kPrinterNameUnits) name.resize(kPrinterNameUnits);
    return name;
}

// The printer's print-ticket provider for one request: opened, then closed with the printer.
struct TicketProvider {
    // With an empty name or a failed open, printer stays null, yet the provider hook is still
    // asked and reports its own failure through hr. The driver hooks are kept in the object so
    // that the provider is closed through the same set that opened it.
    explicit TicketProvider(int32_t printerId) : driver(GetPrintDriverHooks()) {
        const PrintSpoolerHooks spooler = GetPrintSpoolerHooks();
        const std::u16string name = PrinterName(printerId);
        if (!name.empty() && spooler.openPrinter) printer = spooler.openPrinter(name);
        if (driver.openProvider) provider = driver.openProvider(uint32_t(printerId), printer, &hr);
    }
    // The provider was opened on the printer handle, so it is closed first and the handle after
    // it.
    ~TicketProvider() {
        if (provider && driver.closeProvider) driver.closeProvider(provider);
        const PrintSpoolerHooks spooler = GetPrintSpoolerHooks();
        if (printer && spooler.closePrinter) spooler.closePrinter(printer);
    }
    PrintDriverHooks driver;
    void* printer = nullptr;
    void* provider = nullptr;
    int32_t hr = 0;  // no provider export: no failure to report
};

// A byte count read as a signed value; its bytes are taken only when it is positive.
bool ReadCounted(WireReader& in, std::vector<uint8_t>* bytes) {
    const int32_t size = in.i32();
    bytes->clear();
    if (!in.ok()) return false;
    // A count of zero or below is a valid empty block: -1 returns true with no bytes taken. False
    // is left for a missing count or one larger than the data that follows.
    if (size <= 0) return true;
    const uint8_t* data = in.bytes(uint32_t(size));
    if (!data) return false;
    bytes->assign(data, data + size);
    return true;
}

void Utf16z(ChannelStream& out, const std::u16string& text) {
    for (char16_t c : text) out.u16(c);
    out.u16(0);
}

// The failed-flag, the document's length and bytes, the padding of 261 and 263, and the result.
void DocumentReply(ChannelStream& reply, bool failed, const std::vector<uint8_t>& document, int32_t hr) {
    const size_t length = failed ? 0 : document.size();
    reply.u8(failed ? 1 : 0).u32(uint32_t(length)).bytes(document.data(), length);
    reply.zeros((13 + length) % 4).u32(uint32_t(hr));
}

}  // namespace

uint32_t tsvctkt_dispatch(dvcman_channel* channel, ChannelStream& data) {
    if (!channel) return 87;
    WireReader in = data.reader();
    const uint32_t interfaceId = in.u32(), messageId = in.u32(), function = in.u32();
    if (!in.ok()) return kMalformed;
    LogPrint(LOG_TRACE, "TSVCTKT: Iface: %3u MsgId: %3u FuncId: %u %s\n", interfaceId, messageId, function,
             TicketName(function));
    if (function < 256 || function > 263) return kMalformed;
    // Accepted but not answered: the caller sees success and nothing is written.
    if (function == 262) return 0;
    PrintSelection& selection = GetPrintSelection();
    ChannelStream reply(64);
    reply.u32(0).u32(0);
    switch (function) {
        case 256:
        case 257: {
            const int32_t id = in.i32();
            const int32_t version = function == 257 ? in.i32() : 0;
            // The id indexes a 40-entry table, so 0 to 39 pass. The check stands before the
            // selection is changed, so a bad request leaves the earlier printer selected.
            if (!in.ok() || id < 0 || uint32_t(id) >= kPrintTableSize) return kMalformed;
            selection.current = id;
            TicketProvider ticket(id);
            if (function == 256) {
                std::vector<int32_t> versions;
                int32_t hr = ticket.hr;
                if (ticket.provider)
                    hr = ticket.driver.supportedVersions
                             ? ticket.driver.supportedVersions(ticket.provider, ticket.printer, &versions)
                             : kPrintNotImplemented;
                // A failing hook may have filled part of the list; the server then gets a count of
                // 0 and the result code.
                if (hr < 0) versions.clear();
                reply.u32(uint32_t(versions.size()));
                for (int32_t v : versions) reply.u32(uint32_t(v));
                reply.u32(uint32_t(hr));
            } else {
                uint32_t options = 0, flags = 0;
                std::vector<std::u16string> namespaces;
                // Three outcomes: no provider keeps the code from opening it, a provider without
                // this hook reports not implemented, and otherwise the hook's own result counts.
                int32_t hr = ticket.provider ? kPrintNotImplemented : ticket.hr;
                if (ticket.provider && ticket.driver.bindPrinter)
                    hr = ticket.driver.bindPrinter(ticket.provider, ticket.printer, version, &options, &flags,
                                                   &namespaces);
                if (hr < 0) options = flags = 0, namespaces.clear();
                // The options word is reduced to 0 or 1, so a value of 6 is sent as 1, while the
                // flags go out as they are.
                reply.u32(options ? 1 : 0).u32(flags).u32(uint32_t(namespaces.size()));
                for (const std::u16string& uri : namespaces) Utf16z(reply, uri);
                reply.u32(uint32_t(hr));
            }
            break;
        }
        case 258: {
            TicketProvider ticket(selection.current);
            std::u16string uri;
            int32_t hr = ticket.hr;
            if (ticket.provider && ticket.driver.deviceNamespace)
                hr = ticket.driver.deviceNamespace(ticket.provider, &uri);
            const bool failed = !ticket.provider || hr < 0 || uri.empty();
            reply.u8(failed ? 1 : 0);
            if (!failed) Utf16z(reply, uri);
            // This last field is 0 whatever hr holds; the leading byte alone tells the server of a
            // failure.
            reply.u32(0);
            break;
        }
        case 259: {
            std::vector<uint8_t> ticketBytes, devmode;
            if (!ReadCounted(in, &ticketBytes) || !ReadCounted(in, &devmode)) return kMalformed;
            // The sizes inside the DEVMODE must fit the bytes received, since a driver that goes
            // by them would otherwise read past the buffer. An empty DEVMODE is allowed and
            // reaches the hook as an empty vector.
            if (!devmode.empty() && !DevModeFits(devmode.data(), devmode.size())) return kMalformed;
            TicketProvider ticket(selection.current);
            std::vector<uint8_t> converted;
            int32_t hr = ticket.hr;
            if (ticket.provider && ticket.driver.ticketToDevMode)
                hr = ticket.driver.ticketToDevMode(ticket.provider, ticketBytes, devmode, &converted);
            if (hr < 0 || !ticket.provider) converted.clear();
            reply.u32(uint32_t(converted.size())).bytes(converted.data(), converted.size());
            reply.zeros(converted.size() % 4).u32(uint32_t(hr));
            break;
        }
        case 260: {
            std::vector<uint8_t> devmode, stream;
            if (!ReadCounted(in, &devmode)) return kMalformed;
            // The ticket's count is read only after a non-empty DEVMODE. Without one, the hook
            // starts from an empty stream.
            if (!devmode.empty()) {
                if (!DevModeFits(devmode.data(), devmode.size())) return kMalformed;
                const int32_t ticketSize = in.i32();
                if (!in.ok()) return kMalformed;
                if (ticketSize > 0) {
                    // The count field and the ticket after it start the stream.
                    const uint8_t* bytes = in.bytes(uint32_t(ticketSize));
                    if (!bytes) return kMalformed;
                    // The count is written low byte first: a ticket of 258 bytes is preceded by 02
                    // 01 00 00.
                    for (int shift = 0; shift < 32; shift += 8)
                        stream.push_back(uint8_t(uint32_t(ticketSize) >> shift));
                    stream.insert(stream.end(), bytes, bytes + ticketSize);
                }
            }
            // This conversion takes the printer's name, so no provider is opened for it.
            const PrintDriverHooks driver = GetPrintDriverHooks();
            int32_t hr = kPrintNotImplemented;
            if (driver.devModeToTicket) hr = driver.devModeToTicket(PrinterName(selection.current), devmode, &stream);
            const bool failed = hr < 0;
            reply.u8(failed ? 1 : 0).u32(failed ? 0 : uint32_t(stream.size()));
            if (!failed) reply.bytes(stream.data(), stream.size());
            reply.u32(uint32_t(hr));
            break;
        }
        case 261:
        case 263: {
            std::vector<uint8_t> document;
            // The same vector is input and output: for 263 it brings the ticket to validate and
            // the hook may rewrite it, while for 261 it starts empty and the hook fills it.
            if (function == 263 && !ReadCounted(in, &document)) return kMalformed;
            TicketProvider ticket(selection.current);
            int32_t hr = ticket.hr;
            if (ticket.provider) {
                hr = kPrintNotImplemented;
                if (function == 261 && ticket.driver.printCapabilities)
                    hr = ticket.driver.printCapabilities(ticket.provider, nullptr, &document);
                else if (function == 263 && ticket.driver.validateTicket)
                    hr = ticket.driver.validateTicket(ticket.provider, &document);
            }
            // Success with an empty document is also reported as failed, so a clear flag means
            // that there are bytes to read.
            DocumentReply(reply, !ticket.provider || hr < 0 || document.empty(), document, hr);
            break;
        }
    }
    return channel->Write(uint32_t(reply.position()), reply.data());
}
