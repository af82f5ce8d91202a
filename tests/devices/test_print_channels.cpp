// The "XPSRD" and "TSVCTKT" channels through their plug-ins, over a scripted printer driver with
// a print-ticket provider, on printers of the tunnelled road's slots.
#include <catch2/catch.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/Bytes.h"
#include "../protocol/CaptureStream.h"
#include "devices/ChannelTunnel.h"
#include "devices/DeviceRedirectManager.h"
#include "devices/PrintChannels.h"
#include "devices/Printer.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "platform/PrintSpooler.h"
#include "protocol/XMorvoRequests.h"

namespace {

// The scripted driver: capability counts by index (absent: 1), which exports it has, what its
// provider gives.
struct Driver {
    std::map<uint16_t, int32_t> counts;
    bool capabilities = true, spl = false, convert = true, provider = true;
    int calls = 0;  // driver calls of any kind
    std::vector<uint8_t> converted;
    std::vector<int32_t> versions = {1, 2};
    std::vector<uint8_t> lastTicket, lastDevMode;
    int32_t docPropertiesSize = 100;
    uint32_t mxdcKeep = UINT32_MAX;
};
Driver* g_driver = nullptr;

int32_t Count(uint16_t index) {
    auto it = g_driver->counts.find(index);
    return it == g_driver->counts.end() ? 1 : it->second;
}

PrintDriverHooks DriverDouble() {
    PrintDriverHooks h;
    h.hasExport = [](uint32_t, void*, const char* name) {
        return std::string(name) == "DrvSplDeviceCaps" ? g_driver->spl : true;
    };
    h.deviceCapabilities = [](uint32_t, void*, const std::u16string& device, uint16_t index, uint8_t* output,
                              const uint8_t*) -> int32_t {
        ++g_driver->calls;
        if (!g_driver->capabilities) return -3;
        REQUIRE(device == u"Laser");
        return Count(index);
    };
    h.splDeviceCaps = [](uint32_t, void*, const std::u16string&, uint16_t index, uint8_t* output, uint32_t size,
                         const uint8_t*) -> int32_t {
        ++g_driver->calls;
        if (output)
            for (uint32_t i = 0; i < size; ++i) output[i] = uint8_t(0xA0 + i);
        return Count(index);
    };
    h.convertDevMode = [](uint32_t, void*, const std::u16string&, const uint8_t*, uint8_t* output, uint32_t* needed,
                          uint32_t, uint32_t* error) -> int32_t {
        ++g_driver->calls;
        if (!g_driver->convert) {
            *error = 3;
            return 65535;
        }
        const uint32_t room = *needed;
        *needed = 220;
        if (room < 220) {
            *error = 122;
            return 0;
        }
        for (uint32_t i = 0; i < 220; ++i) output[i] = uint8_t(i);
        *error = 0;
        return 1;
    };
    h.mxdcAdjustment = [](uint32_t, void*, const uint8_t*, uint32_t, uint32_t* count) -> uint32_t {
        ++g_driver->calls;
        if (g_driver->mxdcKeep < *count) *count = g_driver->mxdcKeep;
        return 1;
    };
    h.openProvider = [](uint32_t, void*, int32_t* hr) -> void* {
        *hr = 0;
        return g_driver->provider ? g_driver : nullptr;
    };
    h.closeProvider = [](void*) {};
    h.supportedVersions = [](void*, void*, std::vector<int32_t>* versions) {
        *versions = g_driver->versions;
        return 0;
    };
    h.bindPrinter = [](void*, void*, int32_t version, uint32_t* options, uint32_t* flags,
                       std::vector<std::u16string>* namespaces) {
        *options = 5;
        *flags = uint32_t(version);
        *namespaces = {u"urn:a", u"urn:bc"};
        return 0;
    };
    h.deviceNamespace = [](void*, std::u16string* uri) {
        *uri = u"urn:dev";
        return 0;
    };
    h.ticketToDevMode = [](void*, const std::vector<uint8_t>& ticket, const std::vector<uint8_t>& devmode,
                           std::vector<uint8_t>* converted) {
        g_driver->lastTicket = ticket;
        g_driver->lastDevMode = devmode;
        *converted = g_driver->converted;
        return 0;
    };
    h.printCapabilities = [](void*, const std::vector<uint8_t>*, std::vector<uint8_t>* capabilities) {
        *capabilities = {'<', 'c', '/', '>'};
        return 0;
    };
    h.validateTicket = [](void*, std::vector<uint8_t>* ticket) {
        ticket->push_back('!');
        return 1;  // S_FALSE: the ticket was changed
    };
    h.devModeToTicket = [](const std::u16string& printer, const std::vector<uint8_t>& devmode,
                           std::vector<uint8_t>* stream) -> int32_t {
        if (devmode.empty()) return int32_t(0x80070057);  // E_INVALIDARG
        g_driver->lastTicket = *stream;  // the stream's initial bytes
        *stream = {'<', 't', '/', '>'};
        return printer == u"Laser" ? 0 : -1;
    };
    return h;
}

PrintSpoolerHooks SpoolerDouble() {
    PrintSpoolerHooks h;
    h.openPrinter = [](const std::u16string& name) -> void* {
        return name == u"Laser" || name == u"Photo" ? g_driver : nullptr;
    };
    h.closePrinter = [](void*) {};
    h.driverName = [](void*, std::u16string* driver) {
        *driver = u"Drv";
        return true;
    };
    h.printerDevMode = [](void*, std::vector<uint8_t>* devmode) {
        devmode->assign(80, 0);
        (*devmode)[68] = 72, (*devmode)[70] = 8;
        return true;
    };
    h.documentProperties = [](void*, void*, const std::u16string&, uint8_t* output, const uint8_t*,
                              uint32_t mode) -> int32_t {
        ++g_driver->calls;
        if (mode == 0) return g_driver->docPropertiesSize;
        if (output)
            for (int32_t i = 0; i < g_driver->docPropertiesSize; ++i) output[i] = uint8_t(i);
        return 1;  // IDOK
    };
    return h;
}

// A DEVMODE of `size` bytes whose own sizes are dmSize and dmDriverExtra.
std::vector<uint8_t> DevMode(uint32_t size, uint16_t dmSize = 72, uint16_t extra = 0) {
    std::vector<uint8_t> d(size, 0x11);
    if (size >= 72) d[68] = uint8_t(dmSize), d[69] = uint8_t(dmSize >> 8), d[70] = uint8_t(extra), d[71] = 0;
    return d;
}

struct Fixture {
    Driver driver;
    drdynvc_plugin plugin;
    dvcman manager{&plugin};
    dvcman_channel* xpsrd = nullptr;
    dvcman_channel* tsvctkt = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> written;

    Fixture() {
        g_driver = &driver;
        SetPrintDriverHooks(DriverDouble());
        SetPrintSpoolerHooks(SpoolerDouble());
        InstallPrinterService();
        InstallPrintChannels();
        ChannelTunnelMode.store(true);
        // Printers in slots 2 ("Laser") and 3 ("Photo").
        setup(2, "Laser");
        setup(3, "Photo");
        DvcEntryPoints points;
        points.manager = &manager;
        REQUIRE(xpsrd_plugin_entry(points) == 0);
        REQUIRE(xpsrd_plugin_entry(points) == 1);
        REQUIRE(tsvctkt_plugin_entry(points) == 0);
        REQUIRE(manager.init() == 0);
        REQUIRE(manager.channelNew(7, "XPSRD") == 0);
        REQUIRE(manager.channelNew(8, "TSVCTKT") == 0);
        xpsrd = manager.findChannel(7);
        tsvctkt = manager.findChannel(8);
        for (dvcman_channel* channel : {xpsrd, tsvctkt})
            channel->writeOp = [this](dvcman_channel&, uint32_t size, const uint8_t* bytes) {
                std::lock_guard<std::mutex> guard(lock);
                written.emplace_back(bytes, bytes + size);
                changed.notify_all();
                return 0u;
            };
        TunnelDrdynvc()->manager = &manager;
        ChannelCurrentNumber.store(1);
        GetPrintSelection() = PrintSelection();
        send(xpsrd, 256, Bytes().u32(2));
        written.clear();
    }
    ~Fixture() {
        JoinAsyncDocProperties();
        TunnelDrdynvc()->manager = nullptr;
        ResetChannelTunnel();
        SetTunnelPrinterHooks(TunnelPrinterHooks{});
        SetPrintDriverHooks(PrintDriverHooks{});
        SetPrintSpoolerHooks(PrintSpoolerHooks{});
        SetChannelAddinEntry("XPSRD", "", AddinEntry{});
        SetChannelAddinEntry("TSVCTKT", "", AddinEntry{});
        SetChannelAddinEntry("printer", "", AddinEntry{});
        ChannelTunnelMode.store(false);
        g_driver = nullptr;
    }
    void setup(uint32_t slot, const std::string& name) {
        Bytes b;
        b.u16(1).u16(slot).u16(4).u32(uint32_t(name.size())).text(name);
        REQUIRE(TunnelChannelSetup(b.bytes.data(), uint32_t(b.bytes.size()), nullptr) == 0);
    }
    // One message; the result of the plug-in.
    uint32_t send(dvcman_channel* channel, uint32_t function, const Bytes& body = Bytes(), uint32_t message = 9) {
        Bytes b;
        b.u32(0x11).u32(message).u32(function);
        b.bytes.insert(b.bytes.end(), body.bytes.begin(), body.bytes.end());
        ChannelStream stream(b.bytes.data(), b.bytes.size());
        return channel->callback->OnDataReceived(stream);
    }
    // The reply of one message (fails when there is none).
    std::vector<uint8_t> ask(dvcman_channel* channel, uint32_t function, const Bytes& body = Bytes()) {
        written.clear();
        REQUIRE(send(channel, function, body) == 0);
        REQUIRE(written.size() == 1);
        return written[0];
    }
};

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    REQUIRE(at + 4 <= b.size());
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

Bytes& Append(Bytes& b, const std::vector<uint8_t>& bytes) {
    b.bytes.insert(b.bytes.end(), bytes.begin(), bytes.end());
    return b;
}

}  // namespace

TEST_CASE("XPSRD: requests that are not answered") {
    Fixture f;
    struct Case {
        const char* what;
        uint32_t function;
        Bytes body;
        uint32_t channelIndex;
    };
    Bytes badDevMode;
    badDevMode.u32(80);
    Append(badDevMode, DevMode(80, 72, 9)).u16(2).u32(16);  // 72 + 9 > 80
    Bytes hugeCount;
    hugeCount.u32(0).u32(0).u32(0x20000000);
    const std::vector<Case> cases = {
        {"function 259", 259, Bytes(), 1},
        {"function 264", 264, Bytes(), 1},
        {"above the table", 269, Bytes(), 1},
        {"a printer id outside the table", 256, Bytes().u32(40), 1},
        {"a negative printer id", 256, Bytes().u32(0xFFFFFFFF), 1},
        {"a channel index outside the table", 257, Bytes(), 40},
        {"a short request", 260, Bytes().u32(0), 1},
        {"a DEVMODE larger than its bytes", 260, badDevMode, 1},
        {"a property count beyond the message", 268, hugeCount, 1},
    };
    for (const Case& c : cases) {
        INFO(c.what);
        ChannelCurrentNumber.store(c.channelIndex);
        f.written.clear();
        CHECK(f.send(f.xpsrd, c.function, c.body) == 13);
        CHECK(f.written.empty());
    }
    CHECK(f.driver.calls == 0);
    CHECK(GetPrintSelection().current == 2);
}

TEST_CASE("XPSRD: capabilities of the selected printer") {
    Fixture f;
    f.driver.counts = {{2, 3}, {3, 0}, {13, 3}, {12, -1}, {25, 1}};
    const std::vector<uint8_t> all = f.ask(f.xpsrd, 257);
    CHECK(U32(all, 0) == 0);
    CHECK(U32(all, 8) == 36);
    // Walk the records: their sizes follow the capability types.
    size_t at = 12;
    std::map<int, std::pair<int32_t, uint16_t>> records;
    for (int index = 0; index < 36; ++index) {
        const int32_t result = int32_t(U32(all, at));
        const uint16_t n = U16(all, at + 8);
        CHECK(U16(all, at + 10 + n) == n);
        records[index] = {result, n};
        at += 12 + n;
    }
    CHECK(U32(all, at) == 0);
    CHECK(all.size() == at + 4);
    CHECK(records[0] == std::make_pair(1, uint16_t(0)));    // a number only
    CHECK(records[2] == std::make_pair(3, uint16_t(6)));    // three 2-byte elements
    CHECK(records[3] == std::make_pair(0, uint16_t(0)));    // none
    CHECK(records[12] == std::make_pair(-1, uint16_t(0)));  // the driver's -1: a 12-byte record
    CHECK(records[13] == std::make_pair(3, uint16_t(24)));  // doubled count of 4-byte elements
    CHECK(records[25] == std::make_pair(1, uint16_t(64)));

    // One capability: index 13 with a count of 3 asks for 6 elements of 4 bytes.
    Bytes one;
    one.u32(0).u16(13).u32(100);
    std::vector<uint8_t> reply = f.ask(f.xpsrd, 260, one);
    CHECK(reply.size() == 20 + 24);
    CHECK(U32(reply, 8) == 3);
    CHECK(U32(reply, 12) == 24);
    Bytes size;
    size.u32(0).u16(13).u32(0);
    reply = f.ask(f.xpsrd, 260, size);
    CHECK(reply.size() == 20);

    // Indexes 16 and 29 use the spooler's export when the driver has it.
    f.driver.spl = true;
    f.driver.counts[16] = 1;
    Bytes papers;
    Append(papers.u32(80), DevMode(80, 72, 8)).u16(16).u32(128);
    reply = f.ask(f.xpsrd, 260, papers);
    REQUIRE(reply.size() == 20 + 128);
    CHECK(reply[16] == 0xA0);

    // A driver without capability exports: an empty message for all, -3 for one.
    f.driver.capabilities = f.driver.spl = false;
    CHECK(f.ask(f.xpsrd, 257).empty());
    reply = f.ask(f.xpsrd, 260, one);
    CHECK(int32_t(U32(reply, 8)) == -3);
    CHECK(U32(reply, 12) == 0);
}

TEST_CASE("XPSRD: DEVMODE conversion and document properties") {
    Fixture f;
    Bytes convert;
    convert.u32(1).u32(0).u32(230);
    convert.bytes.resize(convert.bytes.size() + 230, 0);
    convert.u32(0);
    std::vector<uint8_t> reply = f.ask(f.xpsrd, 258, convert);
    REQUIRE(reply.size() == 28 + 220);
    CHECK(U32(reply, 8) == 220);
    CHECK(reply[12 + 219] == 219);
    CHECK(U32(reply, 232) == 220);  // bytes needed
    CHECK(U32(reply, 236) == 1);
    // Without the export: the output as given, the result 65535 and the error 3.
    f.driver.convert = false;
    reply = f.ask(f.xpsrd, 258, convert);
    REQUIRE(reply.size() == 28 + 230);
    CHECK(U32(reply, 12 + 230) == 230);
    CHECK(U32(reply, 16 + 230) == 65535);
    CHECK(U32(reply, 20 + 230) == 3);

    auto docProperties = [&](uint32_t mode, uint32_t outSize) {
        Bytes b;
        b.u32(mode).u32(0).u32(0).u32(0).u32(outSize);
        return f.ask(f.xpsrd, 261, b);
    };
    // A non-zero mode without a size query before it carries no DEVMODE.
    reply = docProperties(2, 200);
    CHECK(reply.size() == 24);
    CHECK(U32(reply, 16) == 0);
    reply = docProperties(0, 0);
    CHECK(U32(reply, 8) == 100);
    reply = docProperties(2, 200);
    REQUIRE(reply.size() == 24 + 100);
    CHECK(U32(reply, 8) == 1);
    CHECK(reply[20 + 99] == 99);
    // An output smaller than the driver's DEVMODE is never handed to the driver.
    reply = docProperties(0, 0);
    const int before = f.driver.calls;
    reply = docProperties(2, 50);
    CHECK(int32_t(U32(reply, 8)) == -1);
    CHECK(f.driver.calls == before + 1);  // the size query only
    Bytes huge;
    huge.u32(0).u32(0).u32(0).u32(0x4000001);
    f.written.clear();
    CHECK(f.send(f.xpsrd, 261, huge) == 14);
    CHECK(f.written.empty());
}

TEST_CASE("XPSRD: asynchronous document properties, cancels and acknowledgements") {
    Fixture f;
    auto async = [&](uint32_t inSize, uint32_t outSize) {
        Bytes b;
        b.u32(2).u32(0).u32(0).u32(inSize);
        Append(b, DevMode(inSize));
        b.u32(outSize).u32(0).u32(0x77);
        f.written.clear();
        REQUIRE(f.send(f.xpsrd, 262, b, 31) == 0);
    };
    async(72, 0);
    {
        std::lock_guard<std::mutex> guard(f.lock);
        REQUIRE(f.written.size() == 1);
        CHECK(f.written[0] == std::vector<uint8_t>{0x11, 0, 0, 0, 31, 0, 0, 0, 13, 0, 0, 0});
    }
    async(72, 128);
    {
        std::unique_lock<std::mutex> guard(f.lock);
        REQUIRE(f.changed.wait_for(guard, std::chrono::seconds(10), [&] { return f.written.size() == 2; }));
        CHECK(U32(f.written[0], 8) == 0);
        const std::vector<uint8_t>& done = f.written[1];
        REQUIRE(done.size() == 24 + 100);
        CHECK(U32(done, 0) == 0x77);
        CHECK(U32(done, 4) == 31);
        CHECK(U32(done, 8) == 256);
        CHECK(U32(done, 12) == 1);
        CHECK(U32(done, 20) == 100);
    }
    for (uint32_t function : {265u, 266u}) {
        const std::vector<uint8_t> reply = f.ask(f.xpsrd, function);
        CHECK(reply == std::vector<uint8_t>{0x11, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0});
    }
    Bytes skipped;
    skipped.bytes.resize(20);
    CHECK(f.ask(f.xpsrd, 263, skipped) == std::vector<uint8_t>(12, 0));
}

namespace {

// Both roads of one process, each with an "XPSRD" channel of id 7, made by their own messages:
// operations 117 and 118 for the tunnelled road, a kind-4 device of operation 131 for the virtual
// channel road. What each road sends is read from the writer.
struct Roads {
    Roads() {
        g_driver = &driver;
        SetPrintDriverHooks(DriverDouble());
        SetPrintSpoolerHooks(SpoolerDouble());
        InstallPrinterService();
        InstallPrintChannels();
        ResetChannelTunnel();
        SettingsResetForTest();
        const std::string settings = R"({"DevicesPrinterRedirect": 1})";
        REQUIRE(SettingsStoreReplaceJson(settings.data(), settings.size()));
        for (const char* keyword : {"xpsrd", "last_drdynvc"}) {
            Bytes b;
            b.u16(5).u16(0).u16(14).u32(uint32_t(strlen(keyword))).text(keyword);
            REQUIRE(TunnelChannelSetup(b.bytes.data(), uint32_t(b.bytes.size()), &w.writer) == 0);
        }
        tunnel(Bytes().u8(0x10).u8(7).text("XPSRD").u8(0));
        Bytes create;
        create.u8(1).u32(7).u8(4).u32(5).text("XPSRD");
        REQUIRE(devices.Dispatch(create.bytes.data(), uint32_t(create.bytes.size())) == 0);
    }
    ~Roads() {
        JoinAsyncDocProperties();
        CHECK(devices.Dispatch(Bytes().u8(2).u32(7).bytes.data(), 5) == 0);
        ResetChannelTunnel();
        SettingsResetForTest();
        SetPrintDriverHooks(PrintDriverHooks{});
        SetPrintSpoolerHooks(PrintSpoolerHooks{});
        SetChannelAddinEntry("XPSRD", "", AddinEntry{});
        SetChannelAddinEntry("TSVCTKT", "", AddinEntry{});
        SetChannelAddinEntry("printer", "", AddinEntry{});
        ChannelTunnelMode.store(false);
        g_driver = nullptr;
    }
    // One DRDYNVC PDU of operation 118.
    void tunnel(const Bytes& pdu) {
        Bytes b;
        b.u16(5).u16(0).u16(0).u16(0).u16(0).u8(0).u8(14).u32(uint32_t(pdu.bytes.size()));
        Append(b, pdu.bytes);
        REQUIRE(TunnelDeviceRequest(b.bytes.data(), uint32_t(b.bytes.size()), &w.writer) == 0);
    }
    void toTunnelled(const Bytes& message) { tunnel(Append(Bytes().u8(0x30).u8(7), message.bytes)); }
    void toVirtual(const Bytes& message) {
        Bytes raw;
        raw.u8(5).u32(7).u32(uint32_t(message.bytes.size()));
        Append(raw, message.bytes);
        REQUIRE(devices.Dispatch(raw.bytes.data(), uint32_t(raw.bytes.size())) == 0);
    }
    // The messages each road sent on its channel 7: raw-data chunks of device 7, and the Data PDUs
    // of channel 7 among the tunnelled road's answers.
    void take(std::vector<std::vector<uint8_t>>* onVirtual, std::vector<std::vector<uint8_t>>* onTunnelled) {
        while (w.writer.queue()->count() > 0) {
            WQPClientRequest* r = nullptr;
            if (!w.writer.queue()->pop(r) || !r) continue;
            if (auto* chunk = dynamic_cast<XMorvoDeviceRedirectDataRawChunk*>(r)) {
                if (chunk->deviceId == 7) onVirtual->emplace_back(chunk->data.get(), chunk->data.get() + chunk->dataLength);
            } else if (auto* answer = dynamic_cast<XMorvoProxyGetRdpdrData*>(r)) {
                const std::vector<uint8_t> pdu(answer->payload.begin() + 6, answer->payload.begin() + 6 + answer->value);
                if (pdu.size() > 2 && pdu[0] == 0x30 && pdu[1] == 7) onTunnelled->emplace_back(pdu.begin() + 2, pdu.end());
            }
            delete r;
        }
    }
    Driver driver;
    CurrentWriter w;
    DeviceRedirectManager devices{&w.writer};
};

// ASYNC_DOC_PROPS_REQ with a callback interface and a message id.
Bytes AsyncDocProperties(uint32_t callback, uint32_t message) {
    Bytes b;
    b.u32(0x11).u32(message).u32(262).u32(2).u32(0).u32(0).u32(72);
    Append(b, DevMode(72)).u32(128).u32(0).u32(callback);
    return b;
}

}  // namespace

TEST_CASE("XPSRD: an asynchronous completion goes back by the road of its request") {
    Roads roads;
    roads.toVirtual(AsyncDocProperties(0x77, 31));
    roads.toTunnelled(AsyncDocProperties(0x66, 41));
    JoinAsyncDocProperties();
    std::vector<std::vector<uint8_t>> onVirtual, onTunnelled;
    roads.take(&onVirtual, &onTunnelled);
    struct Road {
        const char* what;
        const std::vector<std::vector<uint8_t>>& sent;
        uint32_t callback, message;
    };
    for (const Road& road : {Road{"virtual channel road", onVirtual, 0x77, 31},
                             Road{"tunnelled road", onTunnelled, 0x66, 41}}) {
        CAPTURE(road.what);
        // The answer of the request, then its completion; nothing of the other road's request.
        REQUIRE(road.sent.size() == 2);
        CHECK(road.sent[0] == Bytes().u32(0x11).u32(road.message).u32(0).bytes);
        const std::vector<uint8_t>& done = road.sent[1];
        REQUIRE(done.size() == 24 + 100);
        CHECK(U32(done, 0) == road.callback);
        CHECK(U32(done, 4) == road.message);
        CHECK(U32(done, 8) == 256);
        CHECK(U32(done, 12) == 1);
        CHECK(U32(done, 20) == 100);
    }
}

TEST_CASE("XPSRD: PDEV adjustment properties") {
    Fixture f;
    Bytes b;
    b.u32(0).u32(3).text("abc").u32(4);
    const std::u16string names[] = {u"Str", u"Int", u"Blob", u"Odd"};
    auto property = [&](uint32_t type, const std::u16string& name, const std::vector<uint8_t>& value, bool nul = true) {
        b.u32(type).u32(uint32_t(2 * (name.size() + (nul ? 1 : 0))));
        for (char16_t c : name) b.u16(c);
        if (nul) b.u16(0);
        b.u32(uint32_t(value.size()));
        b.bytes.insert(b.bytes.end(), value.begin(), value.end());
    };
    property(1, names[0], {});
    property(2, names[1], {1, 2, 3, 4});
    property(10, names[2], {9, 8, 7});
    property(4, names[3], {5}, false);
    std::vector<uint8_t> reply = f.ask(f.xpsrd, 268, b);
    Bytes want;
    want.u32(0).u32(0).u32(4);
    want.u32(1).u32(8).u16('S').u16('t').u16('r').u16(0);
    want.u32(2).u32(8).u16('I').u16('n').u16('t').u16(0).u32(4).u32(0x04030201);
    want.u32(10).u32(10).u16('B').u16('l').u16('o').u16('b').u16(0).u32(3).u8(9).u8(8).u8(7);
    want.u32(4).u32(8).u16('O').u16('d').u16('d').u16(0).u32(1).u8(5);
    want.u32(0);
    CHECK(reply == want.bytes);
    // The driver may keep fewer.
    f.driver.mxdcKeep = 1;
    reply = f.ask(f.xpsrd, 268, b);
    CHECK(U32(reply, 8) == 1);
    CHECK(reply.size() == 12 + 16 + 4);
}

TEST_CASE("TSVCTKT: replies of the print-ticket provider") {
    Fixture f;
    f.written.clear();
    CHECK(f.send(f.tsvctkt, 264) == 13);
    CHECK(f.send(f.tsvctkt, 262) == 0);
    CHECK(f.written.empty());

    std::vector<uint8_t> reply = f.ask(f.tsvctkt, 256, Bytes().u32(2));
    CHECK(reply == Bytes().u32(0).u32(0).u32(2).u32(1).u32(2).u32(0).bytes);
    CHECK(GetPrintSelection().current == 2);

    reply = f.ask(f.tsvctkt, 257, Bytes().u32(2).u32(1));
    Bytes bind;
    bind.u32(0).u32(0).u32(1).u32(1).u32(2);
    for (char16_t c : std::u16string(u"urn:a")) bind.u16(c);
    bind.u16(0);
    for (char16_t c : std::u16string(u"urn:bc")) bind.u16(c);
    bind.u16(0).u32(0);
    CHECK(reply == bind.bytes);

    reply = f.ask(f.tsvctkt, 258);
    CHECK(reply.size() == 8 + 1 + 16 + 4);
    CHECK(reply[8] == 0);

    // A converted DEVMODE of 221 bytes: 8 + 4 + 221 + 1 + 4.
    f.driver.converted.assign(221, 0x33);
    Bytes toDevMode;
    toDevMode.u32(4).text("<t/>").u32(80);
    Append(toDevMode, DevMode(80, 72, 8));
    reply = f.ask(f.tsvctkt, 259, toDevMode);
    CHECK(reply.size() == 238);
    CHECK(U32(reply, 8) == 221);
    CHECK(std::string(f.driver.lastTicket.begin(), f.driver.lastTicket.end()) == "<t/>");
    CHECK(f.driver.lastDevMode.size() == 80);

    // Capabilities and validation: 13 + data + padding + 4.
    reply = f.ask(f.tsvctkt, 261);
    CHECK(reply.size() == 13 + 4 + 1 + 4);
    CHECK(reply[8] == 0);
    CHECK(U32(reply, 9) == 4);
    CHECK(std::string(reply.begin() + 13, reply.begin() + 17) == "<c/>");
    reply = f.ask(f.tsvctkt, 263, Bytes().u32(3).text("<v>"));
    CHECK(reply.size() == 13 + 4 + 1 + 4);
    CHECK(std::string(reply.begin() + 13, reply.begin() + 17) == "<v>!");
    CHECK(U32(reply, reply.size() - 4) == 1);
}

TEST_CASE("TSVCTKT: without a provider, and the system's DEVMODE conversion") {
    Fixture f;
    f.driver.provider = false;
    CHECK(f.ask(f.tsvctkt, 258) == std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
    CHECK(f.ask(f.tsvctkt, 256, Bytes().u32(2)) == Bytes().u32(0).u32(0).u32(0).u32(0).bytes);
    CHECK(f.ask(f.tsvctkt, 261).size() == 13 + 1 + 4);

    // cbDevMode 0: nothing more is read; the failed conversion is 17 bytes.
    std::vector<uint8_t> reply = f.ask(f.tsvctkt, 260, Bytes().u32(0));
    CHECK(reply == Bytes().u32(0).u32(0).u8(1).u32(0).u32(0x80070057).bytes);
    // With a DEVMODE and a ticket: the count and the ticket are the stream's initial bytes; the
    // reply carries the stream as the conversion leaves it.
    Bytes b;
    b.u32(80);
    Append(b, DevMode(80, 72, 8)).u32(2).text("xy");
    reply = f.ask(f.tsvctkt, 260, b);
    CHECK(f.driver.lastTicket == std::vector<uint8_t>{2, 0, 0, 0, 'x', 'y'});
    CHECK(reply == Bytes().u32(0).u32(0).u8(0).u32(4).text("<t/>").u32(0).bytes);
    // A DEVMODE whose sizes exceed its bytes reaches no conversion.
    Bytes bad;
    bad.u32(80);
    Append(bad, DevMode(80, 200, 0));
    f.written.clear();
    CHECK(f.send(f.tsvctkt, 260, bad) == 13);
    CHECK(f.written.empty());
}
