// The printer device and the printing seams under Wine, against the test command's print service
// (CUPS_SERVER, queues "kvlc_raw" as the default and "kvlc_PDF_raw" whose jobs land as files in
// KVLC_CUPS_OUT): enumeration, a RAW job byte for byte, XPS mode without the XPS print API, the
// driver module Wine gives its printers (wineps.drv), and a driver double installed in the spooler.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/Bytes.h"
#include "PrintDriverDouble.h"
#include "devices/ChannelTunnel.h"
#include "devices/DynamicChannels.h"
#include "devices/PrintChannels.h"
#include "devices/Printer.h"
#include "foundation/util/AppliedSettings.h"
#include "platform/PrintSpooler.h"

namespace {

// The print service's output folder, or empty (the test is then skipped outside the test command).
std::string OutputFolder() {
    // Three outcomes: a folder lets the test run; no folder under the test command fails it,
    // because the service ought to be there; no folder elsewhere gives a warning and an empty
    // result, on which callers must return early.
    const char* out = getenv("KVLC_CUPS_OUT");
    if (out && *out) return out;
    if (getenv("KVLC_TEST_COMMAND")) FAIL("the test command's print service is not running");
    WARN("no print service (KVLC_CUPS_OUT): skipped");
    return "";
}

// A missing file gives an empty result and no failure, because the caller polls for a file that
// the print service has yet to write.
std::vector<uint8_t> ReadHostFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return bytes;
    uint8_t buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(file);
    return bytes;
}

// Needs no lock or waiting: the device made by AddPrinter runs its requests at once, so the reply
// is in the list when IRPRequest returns.
struct Requests {
    devman manager;
    std::vector<std::vector<uint8_t>> replies;
    Requests() {
        manager.send = [this](ChannelStream& pdu) {
            replies.push_back(pdu.written());
            return 0u;
        };
        // File ids come from this sequence, so the first create answers 41 and the sequence then
        // holds the id of the latest create.
        manager.idSequence = 40;
    }
    // One request to the device 1; its reply's status.
    uint32_t request(uint32_t major, uint32_t fileId, const std::vector<uint8_t>& body = {}) {
        std::vector<uint8_t> b;
        // The header as little-endian words: device 1, file id, a fixed completion id of 5, the
        // major function and a minor of 0. One completion id will do, as no two requests overlap.
        for (uint32_t v : {1u, fileId, 5u, major, 0u})
            for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
        b.insert(b.end(), body.begin(), body.end());
        uint32_t error = 0;
        rdpdr_irp* irp = irp_new(&manager, std::make_unique<ChannelStream>(b.data(), b.size()), &error);
        REQUIRE(irp);
        irp->device->IRPRequest(irp);
        REQUIRE(!replies.empty());
        const std::vector<uint8_t>& r = replies.back();
        // The status stands at byte 12 of the reply; a body, if there is one, begins at 16.
        return uint32_t(r[12]) | uint32_t(r[13]) << 8 | uint32_t(r[14]) << 16 | uint32_t(r[15]) << 24;
    }
    uint32_t write(const std::vector<uint8_t>& data) {
        // Length in the first four bytes, then zeros for offset and padding up to byte 32, where
        // the data begins.
        std::vector<uint8_t> body(32, 0);
        for (int i = 0; i < 4; ++i) body[i] = uint8_t(data.size() >> (8 * i));
        body.insert(body.end(), data.begin(), data.end());
        // Addresses the file of the most recent create, so a create must come before the first
        // write.
        return request(4, manager.idSequence, body);
    }
};

void AddPrinter(Requests& r, const std::string& name) {
    auto device = std::make_unique<printer_device>("PRN1", printer_get_printer(name, ""));
    REQUIRE(device->printer);
    // Must be 1, the device id that request() puts in each header.
    device->id = 1;
    REQUIRE(r.manager.devices.add(1, std::move(device)));
}

struct Setup {
    Setup() { InstallPrintSpoolerWin32(); }
    // The setting is process-wide, so it goes back to XPS mode for the tests that follow.
    ~Setup() { AppliedSettings.printXps = 1; }
};

}  // namespace

TEST_CASE("printers of the print service: both queues, the default first in the list") {
    Setup setup;
    if (OutputFolder().empty()) return;
    PrinterIdSequence.store(1);
    auto printers = printer_enum_printers();
    const local_printer* raw = nullptr;
    const local_printer* pdf = nullptr;
    // Searched by name, as the system may offer further printers besides the two queues of the
    // service.
    for (const auto& p : printers) {
        if (p->name == "kvlc_raw") raw = p.get();
        if (p->name == "kvlc_PDF_raw") pdf = p.get();
    }
    REQUIRE(raw);
    REQUIRE(pdf);
    CHECK(raw->isDefault);
    CHECK_FALSE(pdf->isDefault);
    CHECK_FALSE(raw->driverName.empty());
}

TEST_CASE("a RAW job reaches the queue byte for byte") {
    Setup setup;
    const std::string out = OutputFolder();
    if (out.empty()) return;
    // Chosen before the device exists and before its first job, so the writes take the RAW road.
    AppliedSettings.printXps = 0;
    const std::string target = out + "/kvlc_PDF_raw";
    // A file left by an earlier run could match the expected bytes and pass the test before
    // anything is printed.
    remove(target.c_str());
    Requests r;
    AddPrinter(r, "kvlc_PDF_raw");
    // Line endings, a null and 0xFF are the bytes that text conversion or string handling would
    // alter or cut.
    std::vector<uint8_t> first = {'%', '!', 'P', 'S', '\r', '\n', 0, 1, 2, 0xFF, '\n'};
    // Larger than 65535 bytes, so a length squeezed into 16 bits would lose data.
    std::vector<uint8_t> second(70000);
    // As 7 is odd, every 256 bytes in a row contain each byte value once, and lost or shifted
    // bytes show in the comparison.
    for (size_t i = 0; i < second.size(); ++i) second[i] = uint8_t(i * 7);
    CHECK(r.request(0, 0) == 0);
    CHECK(r.write(first) == 0);
    CHECK(r.write(second) == 0);
    // The close ends the document. Printing goes on in the print service after this returns, hence
    // the polling below.
    CHECK(r.request(2, r.manager.idSequence) == 0);
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    std::vector<uint8_t> printed;
    // Waits up to 300 times 100 ms, about 30 seconds, and compares the whole content, since the
    // file may be caught half written.
    for (int i = 0; i < 300 && printed != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        printed = ReadHostFile(target);
    }
    CHECK(printed.size() == expected.size());
    CHECK(printed == expected);
}

TEST_CASE("XPS mode under Wine: without the XPS print API a write finds no job") {
    Setup setup;
    if (OutputFolder().empty()) return;
    AppliedSettings.printXps = 1;
    Requests r;
    AddPrinter(r, "kvlc_raw");
    // The create succeeds even here, because the print job is made by the first write.
    CHECK(r.request(0, 0) == 0);
    CHECK(r.write({'P', 'K'}) == 0xC0000001);
    const std::vector<uint8_t>& reply = r.replies.back();
    CHECK(reply[16] == 2);  // the requested Length
}

TEST_CASE("the printer's driver module: wineps.drv's capabilities and the exports it lacks") {
    Setup setup;
    if (OutputFolder().empty()) return;
    const PrintSpoolerHooks spooler = GetPrintSpoolerHooks();
    const PrintDriverHooks driver = GetPrintDriverHooks();
    const std::u16string name = u"kvlc_raw";
    void* printer = spooler.openPrinter(name);
    REQUIRE(printer);
    // A slot of the driver module table. The same number goes into each call, so all of them
    // address one driver; 40, tried further down, lies outside.
    const uint32_t id = 39;
    // With no output buffer the call returns just the number of entries, which then sizes the
    // buffer for the second call.
    const int32_t papers = driver.deviceCapabilities(id, printer, name, 2, nullptr, nullptr);  // DC_PAPERS
    CHECK(papers > 0);
    // Each paper is a 16-bit number, hence two bytes. The lower bound of 1 matters because CHECK
    // carries on after a failure, and a negative count would turn into a huge size.
    std::vector<uint8_t> list(size_t(std::max(papers, 1)) * 2);
    CHECK(driver.deviceCapabilities(id, printer, name, 2, list.data(), nullptr) == papers);
    CHECK(driver.deviceCapabilities(id, printer, name, 16, nullptr, nullptr) == papers);  // DC_PAPERNAMES
    std::vector<uint8_t> devmode;
    REQUIRE(spooler.printerDevMode(printer, &devmode));
    CHECK(DevModeFits(devmode.data(), devmode.size()));
    // Passing the printer's own DEVMODE must not change the number of papers.
    CHECK(driver.deviceCapabilities(id, printer, name, 2, nullptr, devmode.data()) == papers);

    CHECK_FALSE(driver.hasExport(id, printer, "DrvSplDeviceCaps"));
    CHECK_FALSE(driver.hasExport(id, printer, "MxdcGetPDEVAdjustment"));
    // What the driver cannot serve comes back as a plain result instead of a crash: 65535 with
    // error 3 for the conversion, 0 for the adjustment, null for the provider.
    uint32_t needed = 0, error = 0;
    CHECK(driver.convertDevMode(id, printer, name, devmode.data(), nullptr, &needed, 1, &error) == 65535);
    CHECK(error == 3);
    uint32_t count = 2;
    CHECK(driver.mxdcAdjustment(id, printer, devmode.data(), uint32_t(devmode.size()), &count) == 0);
    int32_t hr = -1;
    CHECK(driver.openProvider(id, printer, &hr) == nullptr);
    // An id outside the module table reaches no module.
    CHECK(driver.deviceCapabilities(40, printer, name, 2, nullptr, nullptr) == -3);
    // The ticket conversion below takes the printer by name, so the handle is no longer needed.
    spooler.closePrinter(printer);

    // The system's print-ticket functions (prntvpt) turn the printer's DEVMODE into a ticket.
    std::vector<uint8_t> stream;
    hr = driver.devModeToTicket(name, devmode, &stream);
    INFO("hr " << hr);
    CHECK(hr >= 0);
    const std::string text(stream.begin(), stream.end());
    CHECK(text.find("PrintTicket") != std::string::npos);
    // Over initial bytes (a count and a ticket shorter or longer than the new one) the conversion
    // writes from the start, and the stream ends with the new ticket.
    for (const size_t old : {size_t(10), text.size() + 1000}) {
        INFO("initial ticket of " << old << " bytes");
        // The count is little-endian with its two low bytes filled in, which is enough for lengths
        // below 65536: 1300 would give 0x14, 0x05, 0, 0.
        std::vector<uint8_t> initial = {uint8_t(old), uint8_t(old >> 8), 0, 0};
        // The filler stands in for an old ticket; any of it left over would break the comparison
        // with the text above.
        initial.resize(4 + old, 'o');
        CHECK(driver.devModeToTicket(name, devmode, &initial) >= 0);
        CHECK(std::string(initial.begin(), initial.end()) == text);
    }
}

namespace {

// The driver double installed as the driver of a printer of its own (output to a file port, never
// printed on), removed again at the end. Once per process: installing copies the module over the
// file the process has loaded.
struct DoublePrinter {
    static constexpr const WCHAR* kDriver = L"kvlc driver double";
    static constexpr const WCHAR* kPrinter = L"kvlc_driver_double";
    // The constructor reports failure here and in `error` instead of throwing. That way the object
    // counts as built and its destructor still removes a driver whose printer could not be added.
    bool installed = false;
    DWORD error = 0;

    DoublePrinter() {
        // Clears what an interrupted earlier run may have left, as the names are fixed.
        remove();
        WCHAR path[MAX_PATH] = {};
        // Wine shows the host's root as drive Z:, so a host path /a/b.dll becomes Z:\a\b.dll once
        // the slashes are turned.
        MultiByteToWideChar(CP_UTF8, 0, (std::string("Z:") + KVLC_PRINT_DRIVER_DOUBLE).c_str(), -1, path, MAX_PATH);
        for (WCHAR* c = path; *c; ++c)
            if (*c == '/') *c = '\\';
        DRIVER_INFO_3W driver = {};
        driver.cVersion = 3;
        driver.pName = const_cast<WCHAR*>(kDriver);
        // One module serves as driver, data and configuration file, so a single file has to be
        // copied.
        driver.pDriverPath = driver.pDataFile = driver.pConfigFile = path;
        // Copied from where it was built into the spooler's driver folder.
        if (!AddPrinterDriverExW(nullptr, 3, reinterpret_cast<BYTE*>(&driver),
                                 APD_COPY_ALL_FILES | APD_COPY_FROM_DIRECTORY)) {
            // Read straight after the failing call, before another system call can replace it.
            error = GetLastError();
            return;
        }
        PRINTER_INFO_2W info = {};
        info.pPrinterName = const_cast<WCHAR*>(kPrinter);
        info.pPortName = const_cast<WCHAR*>(L"FILE:");
        info.pDriverName = const_cast<WCHAR*>(kDriver);
        info.pPrintProcessor = const_cast<WCHAR*>(L"WinPrint");
        info.pDatatype = const_cast<WCHAR*>(L"RAW");
        HANDLE printer = ::AddPrinterW(nullptr, 2, reinterpret_cast<BYTE*>(&info));
        if (!printer) {
            error = GetLastError();
            return;
        }
        // Closes the handle alone; the printer itself stays installed until remove().
        ClosePrinter(printer);
        installed = true;
    }
    ~DoublePrinter() { remove(); }
    static void remove() {
        HANDLE printer = nullptr;
        // Deleting a printer needs full access, which a handle opened with defaults may not have.
        PRINTER_DEFAULTSW access = {nullptr, nullptr, PRINTER_ALL_ACCESS};
        if (OpenPrinterW(const_cast<WCHAR*>(kPrinter), &printer, &access)) {
            DeletePrinter(printer);
            ClosePrinter(printer);
        }
        // Comes after the printer, because the spooler refuses to delete a driver that a printer
        // still uses. The result is ignored: on the first call there is usually nothing to delete.
        DeletePrinterDriverW(nullptr, nullptr, const_cast<WCHAR*>(kDriver));
    }
};

std::vector<uint8_t> Octets(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

TEST_CASE("a driver module with the proxy's exports and a print-ticket provider, through the spooler") {
    Setup setup;
    // Declared before everything that uses the printer, so it is destroyed after all of that, also
    // when a REQUIRE ends the test early.
    DoublePrinter installed;
    INFO("spooler error " << installed.error);
    REQUIRE(installed.installed);
    const PrintSpoolerHooks spooler = GetPrintSpoolerHooks();
    const PrintDriverHooks driver = GetPrintDriverHooks();
    const std::u16string name = u"kvlc_driver_double";
    void* printer = spooler.openPrinter(name);
    REQUIRE(printer);
    const uint32_t id = 38;
    for (const char* entry : {"DrvDeviceCapabilities", "DrvSplDeviceCaps", "DrvConvertDevMode", "MxdcGetPDEVAdjustment",
                              "DllGetClassObject"}) {
        INFO(entry);
        CHECK(driver.hasExport(id, printer, entry));
    }
    // This finds a module that is already loaded and loads nothing itself. The export checks above
    // must come first, and the state reached is that of the very instance the hooks call.
    HMODULE module = GetModuleHandleW(L"print_driver_double.dll");
    REQUIRE(module);
    auto stateOf = reinterpret_cast<DriverDoubleStateFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "DriverDoubleState")));
    REQUIRE(stateOf);
    // A reference into the module's own memory: the test sets the double's behaviour through it
    // and reads back what the double was given.
    PrintDriverDoubleState& state = *stateOf();
    state = PrintDriverDoubleState{};

    // Capabilities: three resolution pairs; paper names through DrvSplDeviceCaps with the buffer's size.
    CHECK(driver.deviceCapabilities(id, printer, name, DC_ENUMRESOLUTIONS, nullptr, nullptr) == 3);
    // Three resolutions of two 32-bit values each, horizontal and vertical.
    std::vector<int32_t> pairs(6);
    CHECK(driver.deviceCapabilities(id, printer, name, DC_ENUMRESOLUTIONS, reinterpret_cast<uint8_t*>(pairs.data()),
                                    nullptr) == 3);
    CHECK(pairs == std::vector<int32_t>{300, 300, 600, 600, 1200, 1200});
    std::vector<uint8_t> names(256);
    CHECK(driver.splDeviceCaps(id, printer, name, DC_PAPERNAMES, names.data(), 256, nullptr) == 2);
    CHECK(state.splOutputSize == 256);
    // Each paper name fills 64 UTF-16 units, 128 bytes, so the second name starts at 128 and its
    // second letter stands at 130.
    CHECK(names[128] == 'A');
    CHECK(names[130] == '4');

    // DEVMODE conversion: too small a buffer tells the size needed and the driver's error.
    std::vector<uint8_t> devmode(221, 0x33);
    DEVMODEW head = {};
    head.dmSize = sizeof(DEVMODEW);
    head.dmDriverExtra = uint16_t(221 - sizeof(DEVMODEW));
    memcpy(devmode.data(), &head, sizeof head);
    // Ten bytes are too few, so the first call returns 0 and raises this to 221. The second call
    // passes the raised value on and succeeds.
    uint32_t needed = 10, error = 0;
    std::vector<uint8_t> converted(221);
    CHECK(driver.convertDevMode(id, printer, name, devmode.data(), converted.data(), &needed, 1, &error) == 0);
    CHECK(needed == 221);
    CHECK(error == ERROR_INSUFFICIENT_BUFFER);
    CHECK(driver.convertDevMode(id, printer, name, devmode.data(), converted.data(), &needed, 1, &error) == 1);
    CHECK(error == 0);
    CHECK(converted == devmode);

    // The PDEV adjustment: its size argument from the count, and a count that only shrinks.
    uint32_t count = 5;
    state.adjustedCount = 2;
    CHECK(driver.mxdcAdjustment(id, printer, devmode.data(), 221, &count) == 1);
    // 32 bytes for each of the 5 entries and 16 more: 176.
    CHECK(state.mxdcSize == 32 * 5 + 16);
    CHECK(state.mxdcDevModeSize == 221);
    CHECK(count == 2);
    // The driver now claims 9 entries, more than the 2 passed in. The count stays at 2, so a
    // caller never reads past the entries it asked for.
    state.adjustedCount = 9;
    CHECK(driver.mxdcAdjustment(id, printer, devmode.data(), 221, &count) == 1);
    CHECK(count == 2);

    const std::string ticket =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\""
        " version=\"1\"/>";
    // The provider's answers.
    {
        int32_t hr = -1;
        void* provider = driver.openProvider(id, printer, &hr);
        REQUIRE(provider);
        CHECK(hr == 0);
        std::vector<int32_t> versions;
        CHECK(driver.supportedVersions(provider, printer, &versions) == 0);
        CHECK(versions == std::vector<int32_t>{1, 2});
        uint32_t options = 0, flags = 0;
        std::vector<std::u16string> namespaces;
        CHECK(driver.bindPrinter(provider, printer, 1, &options, &flags, &namespaces) == 0);
        CHECK(options == 1);
        CHECK(flags == 5);
        CHECK(namespaces == std::vector<std::u16string>{u"http://kvlc.test/a", u"http://kvlc.test/b"});
        CHECK(state.boundPrinter == printer);
        std::u16string uri;
        CHECK(driver.deviceNamespace(provider, &uri) == 0);
        CHECK(uri == u"http://kvlc.test/device");

        // Ticket bytes reach the provider as the XML document they hold.
        std::vector<uint8_t> out;
        CHECK(driver.ticketToDevMode(provider, Octets(ticket), devmode, &out) == 0);
        // The double notes the root element it saw, which proves that it was given a parsed
        // document and not raw bytes.
        CHECK(std::string(state.ticketRoot) == "psf:PrintTicket");
        REQUIRE(out.size() == 221);
        CHECK(out == devmode);
        // Bytes that are no document never reach the provider.
        state.ticketRoot[0] = 0;
        out.clear();
        CHECK(driver.ticketToDevMode(provider, Octets("<unclosed"), devmode, &out) < 0);
        CHECK(state.ticketRoot[0] == 0);
        CHECK(out.empty());

        std::vector<uint8_t> capabilities;
        CHECK(driver.printCapabilities(provider, nullptr, &capabilities) == 0);
        CHECK(Text(capabilities).find("<PrintCapabilities version=\"1\"><Feature name=\"Copies\"/>") !=
              std::string::npos);
        // The ticket goes in and comes back in the same buffer, so the checks look for both the
        // mark of validation and the original root element.
        std::vector<uint8_t> validated = Octets(ticket);
        CHECK(driver.validateTicket(provider, &validated) == 0);
        CHECK(Text(validated).find("validated=\"yes\"") != std::string::npos);
        CHECK(Text(validated).find("psf:PrintTicket") != std::string::npos);
        driver.closeProvider(provider);
        // The double counts its live providers; 0 means closeProvider gave up the last reference.
        CHECK(state.providers == 0);
    }

    // A provider that cannot be made, or fails.
    {
        struct Row {
            HRESULT classObject;
            // A class the module does not have becomes kPrintNoClass, while another failure such
            // as E_OUTOFMEMORY comes through unchanged.
            int32_t hr;
        } rows[] = {{CLASS_E_CLASSNOTAVAILABLE, kPrintNoClass}, {E_OUTOFMEMORY, int32_t(E_OUTOFMEMORY)}};
        for (const Row& row : rows) {
            state.classObject = row.classObject;
            int32_t hr = 0;
            CHECK(driver.openProvider(id, printer, &hr) == nullptr);
            CHECK(hr == row.hr);
        }
        // Making a provider works again, and the failure moves to its first question: opening
        // succeeds, the versions call returns the provider's error and the list stays empty.
        state.classObject = S_OK;
        state.versionsResult = E_FAIL;
        int32_t hr = -1;
        void* provider = driver.openProvider(id, printer, &hr);
        REQUIRE(provider);
        std::vector<int32_t> versions;
        CHECK(driver.supportedVersions(provider, printer, &versions) == int32_t(E_FAIL));
        CHECK(versions.empty());
        driver.closeProvider(provider);
        // The state lives as long as the module, and the channel below asks the same driver for
        // its versions.
        state.versionsResult = S_OK;
    }
    spooler.closePrinter(printer);

    // The print-ticket channel answering from this driver's provider (the tunnelled road's slot 38).
    InstallPrinterService();
    InstallPrintChannels();
    ChannelTunnelMode.store(true);
    Bytes setupRecord;
    // Slot 38 again, now tied to the printer by name; 18 is the length of that name.
    setupRecord.u16(1).u16(id).u16(4).u32(18).text("kvlc_driver_double");
    REQUIRE(TunnelChannelSetup(setupRecord.bytes.data(), uint32_t(setupRecord.bytes.size()), nullptr) == 0);
    drdynvc_plugin plugin;
    dvcman manager{&plugin};
    DvcEntryPoints points;
    points.manager = &manager;
    REQUIRE(tsvctkt_plugin_entry(points) == 0);
    REQUIRE(manager.init() == 0);
    REQUIRE(manager.channelNew(8, "TSVCTKT") == 0);
    dvcman_channel* channel = manager.findChannel(8);
    REQUIRE(channel);
    std::vector<std::vector<uint8_t>> written;
    // Takes the place of the real channel output and keeps each message for ask() to return.
    channel->writeOp = [&written](dvcman_channel&, uint32_t size, const uint8_t* bytes) {
        written.emplace_back(bytes, bytes + size);
        return 0u;
    };
    // Puts a header of three words before the body, the last being the function number, and feeds
    // it to the channel as received data. Clearing the list first makes the check for exactly one
    // reply hold per question.
    auto ask = [&](uint32_t function, const Bytes& body) {
        Bytes message;
        message.u32(0x11).u32(9).u32(function);
        message.bytes.insert(message.bytes.end(), body.bytes.begin(), body.bytes.end());
        ChannelStream stream(message.bytes.data(), message.bytes.size());
        written.clear();
        REQUIRE(channel->callback->OnDataReceived(stream) == 0);
        REQUIRE(written.size() == 1);
        return written[0];
    };
    // GET_SUPPORTED_VERSIONS_REQ selects the printer: 8 zero bytes, 2, 1, 2 and the result.
    Bytes expected;
    expected.u32(0).u32(0).u32(2).u32(1).u32(2).u32(0);
    // Has to come before the conversion, since this request ties the channel to the printer and
    // the later one names none.
    CHECK(ask(256, Bytes().u32(id)) == expected.bytes);
    // PRINT_TKT_TO_DEVMODE_REQ: the ticket document converted to the driver's 221-byte DEVMODE.
    Bytes convert;
    convert.u32(uint32_t(ticket.size())).text(ticket).u32(221);
    convert.bytes.insert(convert.bytes.end(), devmode.begin(), devmode.end());
    const std::vector<uint8_t> reply = ask(259, convert);
    // 12 bytes before the DEVMODE, its 221 bytes and 5 after it make 238, so the DEVMODE ends at
    // 233.
    REQUIRE(reply.size() == 238);
    CHECK(std::vector<uint8_t>(reply.begin() + 12, reply.begin() + 233) == devmode);
    CHECK(std::string(state.ticketRoot) == "psf:PrintTicket");
    // The manager is a local of this test, so the tunnel must let go of it before it is destroyed.
    TunnelDrdynvc()->manager = nullptr;
    ResetChannelTunnel();
    SetTunnelPrinterHooks(TunnelPrinterHooks{});
    // Takes back the entries that the two install calls registered, so later tests start without
    // them.
    SetChannelAddinEntry("TSVCTKT", "", AddinEntry{});
    SetChannelAddinEntry("XPSRD", "", AddinEntry{});
    SetChannelAddinEntry("printer", "", AddinEntry{});
    ChannelTunnelMode.store(false);
}
