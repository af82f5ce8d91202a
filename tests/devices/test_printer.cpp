// The printer device over a recording spooler and a recording XPS job: the request table, RAW
// documents, XPS collection and submission, the announcement, enumeration and both roads.
#include <catch2/catch.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/Bytes.h"
#include "devices/ChannelTunnel.h"
#include "devices/FreeRdpBridge.h"
#include "devices/Printer.h"
#include "foundation/util/AppliedSettings.h"
#include "platform/PrintSpooler.h"

namespace {

// What the spooler double saw, and how it behaves.
struct Spooler {
    // Covers the recorded calls and the printed bytes, since a device with a worker calls the
    // hooks from a thread other than the test's.
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<uint8_t> printed;
    // failStartDoc makes startDoc return 0, its failure value; failWrite makes write return false
    // before it records a byte.
    bool failStartDoc = false, failWrite = false;
    // Balance of handles: openPrinter adds one and closePrinter takes one away, so 0 after a job
    // means that every opened handle was closed.
    int open = 0;
    // "Office Fax" is here to be filtered out: the enumeration and the look-up tests expect it
    // never to be offered.
    std::vector<SpoolerPrinter> printers = {
        {u"Laser", u"Laser Driver"}, {u"Office Fax", u"Fax Driver"}, {u"PDF Writer", u"PDF Driver"}};
    // Deliberately not the first printer, so that a default taken from the list position instead
    // of the name would show.
    std::u16string defaultName = u"PDF Writer";
    void call(const std::string& what) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(what);
    }
};
// The hooks capture nothing and reach the running test's double through this pointer, which is set
// just while a Fixture lives.
Spooler* g_spooler = nullptr;

// What the XPS double saw; `release` holds its completion until the test lets it go.
struct Xps {
    std::mutex lock;
    // Signals both ways: the hook announces that it is waiting, and the test announces that the
    // job may complete.
    std::condition_variable changed;
    bool failStart = false, completeNow = true, waiting = false;
    std::vector<std::vector<uint8_t>> submitted;
    // A job that was started has to be released even if nothing was submitted for it, so the tests
    // compare the two counts.
    int started = 0, released = 0;
};
Xps* g_xps = nullptr;

PrintSpoolerHooks SpoolerDouble() {
    PrintSpoolerHooks h;
    h.enumPrinters = [](std::vector<SpoolerPrinter>* out) {
        *out = g_spooler->printers;
        return true;
    };
    h.defaultPrinter = [](std::u16string* name) {
        *name = g_spooler->defaultName;
        return true;
    };
    // The handle is the double itself. The other hooks ignore it, so it merely has to be non-null;
    // an unknown name gives null and leaves the open count alone.
    h.openPrinter = [](const std::u16string& name) -> void* {
        for (const SpoolerPrinter& p : g_spooler->printers)
            if (p.name == name) {
                ++g_spooler->open;
                return g_spooler;
            }
        return nullptr;
    };
    h.closePrinter = [](void*) { --g_spooler->open; };
    // Differs from the driver names in the printer list, which lets a test tell whether a name
    // came from the opened printer or from the enumeration.
    h.driverName = [](void*, std::u16string* driver) {
        *driver = u"Own Driver";
        return true;
    };
    // The document name is recorded with the call, so one comparison checks both the order and the
    // title. Any nonzero result counts as a started job; 7 has no further meaning here.
    h.startDoc = [](void*, const std::u16string& name) -> uint32_t {
        g_spooler->call("StartDoc " + ChannelUtf8(name));
        return g_spooler->failStartDoc ? 0 : 7;
    };
    h.startPage = [](void*) {
        g_spooler->call("StartPage");
        return true;
    };
    h.endPage = [](void*) {
        g_spooler->call("EndPage");
        return true;
    };
    h.endDoc = [](void*) {
        g_spooler->call("EndDoc");
        return true;
    };
    // On failure `written` is not set and nothing is recorded, so a reply that counts bytes must
    // come to 0.
    h.write = [](void*, const uint8_t* bytes, uint32_t length, uint32_t* written) {
        if (g_spooler->failWrite) return false;
        std::lock_guard<std::mutex> guard(g_spooler->lock);
        g_spooler->printed.insert(g_spooler->printed.end(), bytes, bytes + length);
        *written = length;
        return true;
    };
    h.lastError = [] { return 5u; };
    return h;
}

XpsPrintHooks XpsDouble() {
    XpsPrintHooks h;
    // The failing case stands for a system without the print API: a null job with
    // kPrintNotImplemented, while the factory itself is not reported as failed. Such a call is not
    // counted as started.
    h.startJob = [](const std::u16string&, const std::u16string&, int32_t* hr, bool* factoryFailed) -> void* {
        *factoryFailed = false;
        if (g_xps->failStart) {
            *hr = kPrintNotImplemented;
            return nullptr;
        }
        ++g_xps->started;
        return g_xps;
    };
    // Adds one entry per call, which shows whether several writes arrive as one joined buffer or
    // one by one.
    h.submit = [](void*, const uint8_t* bytes, size_t length, int32_t*) {
        std::lock_guard<std::mutex> guard(g_xps->lock);
        g_xps->submitted.emplace_back(bytes, bytes + length);
        return 0;
    };
    // Blocks until completeNow is set. The condition variable gives up the lock while it sleeps,
    // so the test can take it, see `waiting`, read what was submitted and then let the job
    // complete.
    h.waitCompleted = [](void*, uint32_t, int32_t* hr) {
        std::unique_lock<std::mutex> guard(g_xps->lock);
        g_xps->waiting = true;
        g_xps->changed.notify_all();
        g_xps->changed.wait(guard, [] { return g_xps->completeNow; });
        g_xps->waiting = false;
        *hr = 0;
        return true;
    };
    h.release = [](void*) {
        std::lock_guard<std::mutex> guard(g_xps->lock);
        ++g_xps->released;
    };
    return h;
}

// Installs both doubles process-wide and puts the globals back at the end, so no more than one
// Fixture may exist at a time.
struct Fixture {
    Spooler spooler;
    Xps xps;
    devman manager;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> replies;
    // Settings and id sequence outlive a test, so they are set here before any device is made.
    // With the sequence at 1, printer ids do not depend on which tests ran before.
    explicit Fixture(bool xpsMode = false) {
        g_spooler = &spooler;
        g_xps = &xps;
        SetPrintSpoolerHooks(SpoolerDouble());
        SetXpsPrintHooks(XpsDouble());
        AppliedSettings.printXps = xpsMode ? 1 : 0;
        PrinterIdSequence.store(1);
        // May run on a device's worker thread, hence the lock and the notification that wait()
        // relies on. Returning 0 reports the reply as sent.
        manager.send = [this](ChannelStream& pdu) {
            std::lock_guard<std::mutex> guard(lock);
            replies.push_back(pdu.written());
            changed.notify_all();
            return 0u;
        };
    }
    ~Fixture() {
        // Has to come first. Worker threads may still use the hooks, the doubles and the reply
        // list, and the members declared after the manager (lock, changed, replies) would be
        // destroyed before it.
        manager.devices.clear();
        SetPrintSpoolerHooks(PrintSpoolerHooks{});
        SetXpsPrintHooks(XpsPrintHooks{});
        AppliedSettings.printXps = 1;
        g_spooler = nullptr;
        g_xps = nullptr;
    }
    // A request to the device `id` of the manager, handed to the device.
    void request(uint32_t id, uint32_t major, uint32_t fileId, const std::vector<uint8_t>& body = {}) {
        // The request header is five 32-bit values: device id, file id, completion id, major
        // function and a minor function of 0. The body follows at byte 20.
        Bytes b;
        b.u32(id).u32(fileId).u32(++completion).u32(major).u32(0);
        b.bytes.insert(b.bytes.end(), body.begin(), body.end());
        uint32_t error = 0;
        // irp_new takes the device from the id in the header, so the device must have been added
        // to the manager before.
        rdpdr_irp* irp = irp_new(&manager, std::make_unique<ChannelStream>(b.bytes.data(), b.bytes.size()), &error);
        REQUIRE(irp);
        // The request belongs to the device from here on. It may already be answered on another
        // thread when this returns, so it is not touched again.
        irp->device->IRPRequest(irp);
    }
    // Counts replies from the start of the Fixture, beginning at 1: wait(4) returns replies[3] and
    // also passes if more have arrived. Each test therefore passes a running total, not the number
    // since its last wait.
    std::vector<uint8_t> wait(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        REQUIRE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return replies.size() >= count; }));
        return replies[count - 1];
    }
    uint32_t completion = 0;
};

// Builds a write body: the Length, an offset of two zero words and 20 bytes of padding, so the
// data starts at byte 32. "rest" gives 36 bytes with a Length of 4. Passing `length` declares a
// Length that differs from the data.
std::vector<uint8_t> WriteBody(const std::string& data, uint32_t length = UINT32_MAX) {
    Bytes b;
    b.u32(length == UINT32_MAX ? uint32_t(data.size()) : length).u32(0).u32(0);
    b.bytes.resize(b.bytes.size() + 20, 0);
    b.bytes.insert(b.bytes.end(), data.begin(), data.end());
    return b.bytes;
}

// Reads a little-endian value. Each byte is widened to unsigned first, because shifting a byte of
// 0x80 or more by 24 would overflow an int.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Registers a printer device of the tunnelled kind (requests run at once) with the manager.
uint32_t AddDevice(Fixture& f, const std::string& name = "Laser") {
    // The empty driver name makes the look-up ask the printer for its own driver.
    auto device = std::make_unique<printer_device>("PRN0", printer_get_printer(name, ""));
    REQUIRE(device->printer);
    device->id = 3;
    f.manager.devices.add(3, std::move(device));
    // File ids are drawn from this sequence, so the first create answers 21, the number the tests
    // write out.
    f.manager.idSequence = 20;
    return 3;
}

}  // namespace

TEST_CASE("printer requests: status and body of each request in order") {
    struct Step {
        const char* what;
        uint32_t major;
        int fileId;  // -1: the FileId the last create answered
        std::string data;
        uint32_t status;
        std::vector<uint8_t> body;
    };
    // The rows build on each other and cannot be reordered. The creates answer 21, 22 and 23; the
    // first write after two creates opens the job under 22, so 23 can neither write nor take over
    // until 22 is closed.
    const std::vector<Step> steps = {
        {"write before any create finds no job", 4, 21, "x", 0xC0000001, {0, 0, 0, 0, 0}},
        {"create answers the next id", 0, 0, "", 0, {21, 0, 0, 0}},
        {"a second create without a write", 0, 0, "", 0, {22, 0, 0, 0}},
        {"the write makes the job with the later id", 4, -1, "%!PS\n", 0, {5, 0, 0, 0, 0}},
        {"a write to the job", 4, -1, std::string("\x01\x00\xff", 3), 0, {3, 0, 0, 0, 0}},
        {"a create while the job is open", 0, 0, "", 0, {23, 0, 0, 0}},
        {"its write cannot make a job", 4, 23, "abcd", 0xC0000001, {4, 0, 0, 0, 0}},
        {"a write shorter than its Length", 4, 22, "", 0xC0000001, {0, 0, 0, 0, 0}},
        {"device control keeps the status", 14, 22, "", 0, {0, 0, 0, 0}},
        {"a close of no job", 2, 99, "", 0xC0000001, {0, 0, 0, 0}},
        {"the close of the job", 2, 22, "", 0, {0, 0, 0, 0}},
        {"a read is not supported", 3, 22, "", 0xC00000BB, {}},
    };
    Fixture f;
    const uint32_t id = AddDevice(f);
    uint32_t lastCreate = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        INFO(s.what);
        std::vector<uint8_t> body;
        // The short-write row is recognised by its text and declares 9 bytes while carrying none.
        // Reword the row and this comparison together, or it becomes an ordinary empty write.
        if (s.major == 4)
            body = WriteBody(s.data, strcmp(s.what, "a write shorter than its Length") == 0 ? 9 : UINT32_MAX);
        f.request(id, s.major, s.fileId < 0 ? lastCreate : uint32_t(s.fileId), body);
        const std::vector<uint8_t> reply = f.wait(i + 1);
        REQUIRE(reply.size() >= 16);
        CHECK(U32(reply, 4) == id);
        CHECK(U32(reply, 12) == s.status);
        // The first 16 bytes are the reply header, with the device id at 4 and the status at 12. A
        // write's body is the 32-bit count followed by one padding byte, as in {5, 0, 0, 0, 0}.
        CHECK(std::vector<uint8_t>(reply.begin() + 16, reply.end()) == s.body);
        if (s.major == 0) lastCreate = U32(reply, 16);
    }
    // Just the two accepted writes, 5 + 3 = 8 bytes. The explicit length 3 keeps the embedded
    // null, where a plain literal would stop.
    const std::string expected = std::string("%!PS\n") + std::string("\x01\x00\xff", 3);
    CHECK(f.spooler.printed == std::vector<uint8_t>(expected.begin(), expected.end()));
    // Three creates lead to one document, and both writes share its single page: a create alone
    // starts nothing in the spooler.
    CHECK(f.spooler.calls ==
          std::vector<std::string>{"StartDoc KVL Redirected Printer Document", "StartPage", "EndPage", "EndDoc"});
    CHECK(f.spooler.open == 0);
}

TEST_CASE("printer requests: a document that cannot start and a failed write are answered") {
    Fixture f;
    const uint32_t id = AddDevice(f);
    f.spooler.failStartDoc = true;
    f.request(id, 0, 0);
    // The create before it succeeds, because the document is started by the first write; this is
    // where the failure surfaces.
    f.request(id, 4, 21, WriteBody("data"));
    std::vector<uint8_t> reply = f.wait(2);
    CHECK(U32(reply, 12) == 0xC0000001);
    CHECK(U32(reply, 16) == 4);  // the requested Length
    // The handle opened for the attempt was given back although no document came of it.
    CHECK(f.spooler.open == 0);

    f.spooler.failStartDoc = false;
    f.spooler.failWrite = true;
    f.request(id, 0, 0);
    f.request(id, 4, 22, WriteBody("data"));
    reply = f.wait(4);
    CHECK(U32(reply, 12) == 0xC0000001);
    // The document did start this time, so the reply carries the bytes actually written, 0, and
    // not the requested 4 as above.
    CHECK(U32(reply, 16) == 0);
    // The job stays open and is ended with its close: every started document ends.
    f.request(id, 2, 22);
    CHECK(U32(f.wait(5), 12) == 0);
    CHECK(f.spooler.calls.back() == "EndDoc");
    CHECK(f.spooler.open == 0);
}

TEST_CASE("XPS mode: the writes are collected and submitted at the close, off the receiving thread") {
    Fixture f(true);
    const uint32_t id = AddDevice(f);
    // Set before the first request, so the completion is sure to block until the test releases it.
    f.xps.completeNow = false;
    f.request(id, 0, 0);
    f.request(id, 4, 21, WriteBody("PK\x03\x04"));
    f.request(id, 4, 21, WriteBody("rest"));
    f.request(id, 2, 21);
    // The close is answered while the spooler has not completed the job.
    CHECK(U32(f.wait(4), 12) == 0);
    {
        std::unique_lock<std::mutex> guard(f.xps.lock);
        // Once `waiting` is set the submission has happened, as the job is submitted before its
        // completion is awaited; the buffer can then be read under the lock.
        REQUIRE(f.xps.changed.wait_for(guard, std::chrono::seconds(10), [&] { return f.xps.waiting; }));
        REQUIRE(f.xps.submitted.size() == 1);
        // Two writes of four bytes arrive as one buffer of eight, in order. The hex escape ends
        // before the "r", which is no hex digit.
        CHECK(std::string(f.xps.submitted[0].begin(), f.xps.submitted[0].end()) == "PK\x03\x04rest");
        // Changed under the lock and then signalled, so the waiting thread cannot miss it between
        // checking its condition and going to sleep.
        f.xps.completeNow = true;
        f.xps.changed.notify_all();
    }
    // A job whose writes carried nothing submits nothing; the printer takes a new job at once.
    f.request(id, 0, 0);
    f.request(id, 4, 22, WriteBody(""));
    f.request(id, 2, 22);
    CHECK(U32(f.wait(7), 12) == 0);
    f.manager.devices.clear();  // waits for the finisher
    CHECK(f.xps.submitted.size() == 1);
    // The empty job was started and released like the other one, yet it added no submission: two
    // starts, two releases, one buffer.
    CHECK(f.xps.started == 2);
    CHECK(f.xps.released == 2);
    // XPS jobs bypass the RAW document calls altogether.
    CHECK(f.spooler.calls.empty());
}

TEST_CASE("XPS mode: without the XPS print API the write finds no job") {
    Fixture f(true);
    const uint32_t id = AddDevice(f);
    f.xps.failStart = true;
    f.request(id, 0, 0);
    f.request(id, 4, 21, WriteBody("PK"));
    const std::vector<uint8_t> reply = f.wait(2);
    CHECK(U32(reply, 12) == 0xC0000001);
    // The same answer as for a RAW document that cannot start: the requested Length, here the two
    // bytes of "PK".
    CHECK(U32(reply, 16) == 2);
}

TEST_CASE("printer announcement: flags, lengths and names") {
    local_printer printer;
    printer.name = "Laser";
    printer.driverName = "Drv";
    for (bool isDefault : {false, true})
        for (bool xps : {false, true}) {
            printer.isDefault = isDefault;
            const std::vector<uint8_t> data = PrinterAnnounceData(printer, xps).written();
            // A fixed part of 24 bytes, then the names in UTF-16 with their nulls: "Drv" takes 4
            // units or 8 bytes, "Laser" 6 units or 12 bytes, 44 in all.
            REQUIRE(data.size() == 24 + 8 + 12);
            // The two flags are independent bits, so a default printer in XPS mode announces 0x12.
            CHECK(U32(data, 0) == (isDefault ? 0x02u : 0u) + (xps ? 0x10u : 0u));
            CHECK(U32(data, 12) == 8);   // "Drv" and its null
            CHECK(U32(data, 16) == 12);  // "Laser" and its null
            CHECK(data[24] == 'D');
            // The printer name follows the driver name directly, at 24 + 8 = 32.
            CHECK(data[32] == 'L');
            CHECK(data.back() == 0);
        }
}

TEST_CASE("printers: enumeration through the filter, the default, look-ups and both roads") {
    Fixture f;
    auto printers = printer_enum_printers();
    REQUIRE(printers.size() == 2);
    CHECK(printers[0]->name == "Laser");
    CHECK(printers[0]->driverName == "Laser Driver");
    CHECK_FALSE(printers[0]->isDefault);
    CHECK(printers[1]->name == "PDF Writer");
    CHECK(printers[1]->isDefault);
    CHECK(printers[1]->id == 2);  // the filtered printer took no id

    // A look-up is the default exactly when the sequence is at 1; the server may name the driver.
    PrinterIdSequence.store(1);
    // Comes first on purpose: "Laser" becomes the default because it is looked up at sequence 1,
    // although the spooler's own default is "PDF Writer".
    auto first = printer_get_printer("Laser", "");
    auto second = printer_get_printer("PDF Writer", "Server Driver");
    CHECK(first->isDefault);
    CHECK(first->driverName == "Own Driver");
    CHECK_FALSE(second->isDefault);
    CHECK(second->driverName == "Server Driver");
    // The filter holds for look-ups too: the fax printer exists in the spooler and still cannot be
    // had by name.
    CHECK_FALSE(printer_get_printer("Office Fax", ""));
    CHECK_FALSE(printer_get_printer("Nobody", ""));

    // The channel road: one device per printer, each with its worker; requests queued together
    // are all answered.
    PrinterIdSequence.store(1);
    // With no name in the record the service entry makes a device for every printer that passes
    // the filter; with a name it looks for that one alone.
    ChannelDeviceRecord record;
    record.type = kRdpdrTypePrinter;
    DeviceServiceEntryPoints points;
    points.manager = &f.manager;
    points.device = &record;
    f.manager.idSequence = 1;
    REQUIRE(PrinterServiceEntry(points) == 0);
    REQUIRE(f.manager.devices.size() == 2);
    rdpdr_device* laser = f.manager.devices.find(1);
    REQUIRE(laser);
    CHECK(laser->name == "PRN1");
    CHECK(laser->type == kRdpdrTypePrinter);
    for (int i = 0; i < 5; ++i) f.request(1, 14, 0);
    f.wait(5);

    record.name = "Nobody";
    // A named printer that is not found makes the entry fail with 20 instead of passing silently.
    CHECK(PrinterServiceEntry(points) == 20);
    f.manager.devices.clear();
}

TEST_CASE("a printer request that fails on the worker is recorded on the channel context; the next is served") {
    Fixture f;
    rdpdr_plugin plugin;
    plugin.rdpcontext = FreeRdpChannelContextNew();
    REQUIRE(plugin.rdpcontext);
    // Atomic because the test changes it while the worker reads it in the send callback.
    std::atomic<uint32_t> failWith{64};
    // Records the reply before returning the error, so wait() sees the attempt even when the send
    // counts as failed. It refers to locals of this test, which is one more reason to clear the
    // devices before they go.
    f.manager.send = [&](ChannelStream& pdu) {
        std::lock_guard<std::mutex> guard(f.lock);
        f.replies.push_back(pdu.written());
        f.changed.notify_all();
        return failWith.load();
    };
    ChannelDeviceRecord record;
    record.type = kRdpdrTypePrinter;
    record.name = "Laser";
    DeviceServiceEntryPoints points;
    points.manager = &f.manager;
    points.device = &record;
    points.context = &plugin;
    f.manager.idSequence = 1;
    REQUIRE(PrinterServiceEntry(points) == 0);

    f.request(1, 8, 0);  // unsupported; its completion cannot be sent
    f.wait(1);
    std::string text;
    uint32_t error = 0;
    // The worker records its error after the send callback has returned, so the reply can be seen
    // first. Polls up to 1000 times 10 ms, about 10 seconds.
    for (int i = 0; i < 1000 && !(error = FreeRdpChannelError(plugin.rdpcontext, &text)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CHECK(error == 64);
    CHECK(text == "printer_thread_func reported an error");

    // Changed before the next request is queued. A proper reply to that request proves that the
    // worker kept running after its error.
    failWith.store(0);
    f.request(1, 8, 0);
    CHECK(U32(f.wait(2), 12) == 0xC00000BB);
    f.manager.devices.clear();  // before the context goes with the plug-in
}

TEST_CASE("printers on the tunnelled road: the list resets the ids, a slot names its printer") {
    Fixture f;
    InstallPrinterService();
    ChannelTunnelMode.store(true);
    TunnelPrinterHooks hooks = {};
    // The hooks are emptied and the service installed once more, so the setup below works with
    // what a repeated install provides.
    SetTunnelPrinterHooks(hooks);
    InstallPrinterService();
    Bytes b;
    const std::string keyword = "PDF Writer;Other";
    // The setup record carries the slot, 7, and a counted keyword. The part of the keyword before
    // the semicolon becomes the printer name of that slot.
    b.u16(1).u16(7).u16(4).u32(uint32_t(keyword.size())).text(keyword);
    CHECK(TunnelChannelSetup(b.bytes.data(), uint32_t(b.bytes.size()), nullptr) == 0);
    CHECK(get_printername_by_id(7) == "PDF Writer");
    // Neither a slot that was never set up nor a number like 40 is an error; both give an empty
    // name.
    CHECK(get_printername_by_id(8).empty());
    CHECK(get_printername_by_id(40).empty());
    // Tunnel mode, hooks and the registered entry are process-wide. Left in place, they would put
    // later tests on the tunnelled road.
    ResetChannelTunnel();
    SetTunnelPrinterHooks(TunnelPrinterHooks{});
    SetChannelAddinEntry("printer", "", AddinEntry{});
    ChannelTunnelMode.store(false);
}
