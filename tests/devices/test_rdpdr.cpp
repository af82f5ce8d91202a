/*
 * Plays the server's side of the RDPDR channel: a case feeds raw PDUs to rdpdr_process_pdu and
 * compares what the send function received with expected bytes. Fixture replaces the platform and
 * the drive and printer services with doubles that talk to the cases through file-wide globals
 * such as g_sent. A case that needs the plug-in declares Fixture first, then calls
 * rdpdr_channel_setup, then sends PDUs or volume changes; others work on a bare devman. Two cases
 * near the end use threads and keep them in step with a mutex and a condition variable.
 */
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
#include "devices/ChannelPlatform.h"
#include "devices/Drive.h"
#include "devices/FreeRdpBridge.h"
#include "devices/RdpdrCore.h"
#include "foundation/util/Log.h"

namespace {

// The PDUs in sending order, without a lock; a case whose sends come from a worker thread passes
// WorkerSend instead of Keep.
std::vector<std::vector<uint8_t>> g_sent;
// Drive letter to the type number the driveType hook reports. The keys are also the existing
// drives for logicalDrives, so they must be upper case: the mask shifts by the distance from 'A'.
std::map<char, uint32_t> g_driveTypes;
// The context of the running hot-plug thread of the platform double (null: none runs), and
// whether the double refuses to start one.
HotplugContext* g_hotplugContext = nullptr;
bool g_hotplugRefused = false;

uint32_t Keep(ChannelStream& pdu) {
    g_sent.push_back(pdu.written());
    return 0;
}

std::vector<uint8_t> Pdu(uint16_t component, uint16_t packetId, const Bytes& body = Bytes()) {
    Bytes b;
    b.u16(component).u16(packetId);
    b.bytes.insert(b.bytes.end(), body.bytes.begin(), body.bytes.end());
    return b.bytes;
}

uint32_t Process(const std::vector<uint8_t>& bytes) {
    return rdpdr_process_pdu(std::make_unique<ChannelStream>(bytes.data(), bytes.size()));
}

// Low byte first: the bytes 41 44 give 0x4441. The caller must see to it that at + 1 lies inside
// the buffer.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// A device that completes every request with the bytes "ok" and a status of its name's length.
struct TestDevice : rdpdr_device {
    using rdpdr_device::rdpdr_device;
    // The status makes a reply traceable to the device that answered: the drive "C" completes with
    // 1, a device named "abc" with 3.
    uint32_t IRPRequest(rdpdr_irp* irp) override {
        irp->output->bytes("ok", 2);
        irp->IoStatus = uint32_t(name.size());
        return irp->Complete(irp);
    }
};

// The "drive" and "printer" services register a TestDevice named after the record.
uint32_t TestService(DeviceServiceEntryPoints& points) {
    // The path has to be set before RegisterDevice, because the device is moved into that call.
    auto device = std::make_unique<TestDevice>(points.device->type, points.device->name);
    device->path = ChannelUtf16(points.device->path);
    return points.RegisterDevice(std::move(device));
}

struct Fixture {
    Fixture() {
        g_sent.clear();
        g_driveTypes.clear();
        ChannelPlatformHooks hooks;
        hooks.computerName = [](std::string* name) {
            *name = "HOST";
            return true;
        };
        // An unlisted letter has type 1. The count test comes first because operator[] alone would
        // insert the letter, and logicalDrives would then report a drive that does not exist.
        hooks.driveType = [](char letter) { return g_driveTypes.count(letter) ? g_driveTypes[letter] : 1u; };
        hooks.volumeReadable = [](char) { return true; };
        // Bit 0 stands for A, so the drives C and E give 4 + 16 = 0x14.
        hooks.logicalDrives = [] {
            uint32_t mask = 0;
            for (const auto& d : g_driveTypes) mask |= 1u << (d.first - 'A');
            return mask;
        };
        // Starts no thread: it keeps the context for the cases to inspect and gives out the
        // address of g_hotplugContext as the window, which stopHotplug expects back.
        hooks.startHotplug = [](HotplugContext* context, void** window) {
            if (g_hotplugRefused) return false;
            g_hotplugContext = context;
            *window = &g_hotplugContext;
            return true;
        };
        hooks.stopHotplug = [](void* window) {
            CHECK(window == &g_hotplugContext);
            // The context is still the plug-in's while its thread ends.
            CHECK(g_hotplugContext->plugin == rdpdr_current_plugin());
            g_hotplugContext = nullptr;
        };
        g_hotplugContext = nullptr;
        // Needed because the hot-plug case ends with the refusal switched on, which would make a
        // later set-up with removable drives fail.
        g_hotplugRefused = false;
        SetChannelPlatformHooks(hooks);
        SetChannelAddinEntry("drive", "", AddinEntry{nullptr, TestService, nullptr});
        SetChannelAddinEntry("printer", "", AddinEntry{nullptr, TestService, nullptr});
    }
    // The teardown comes first, while the hooks are still installed, since a running hot-plug
    // thread is stopped through stopHotplug.
    ~Fixture() {
        rdpdr_teardown();
        SetChannelAddinEntry("drive", "", AddinEntry{});
        SetChannelAddinEntry("printer", "", AddinEntry{});
        SetChannelPlatformHooks(ChannelPlatformHooks{});
    }
    // Names in the order in which keys() gives the ids. A plug-in must be set up, as the pointer
    // is used without a test for null.
    std::vector<std::string> deviceNames() {
        std::vector<std::string> names;
        devman* m = rdpdr_current_plugin()->manager.get();
        for (uint32_t id : m->devices.keys()) names.push_back(m->devices.find(id)->name);
        return names;
    }
};

}  // namespace

TEST_CASE("server capability requests are checked; the answer is always the same 84 bytes") {
    // Each input is a 16-bit count, two padding bytes and the records. The type 7 case shows the
    // exception: after the bytes 7, 0 the next record starts at once, so 3, 0, 8, 0 is read as
    // type 3 of length 8 with 4 bytes of data, not as a length of 3.
    const std::vector<std::pair<std::vector<uint8_t>, uint32_t>> cases = {
        {{0, 0, 0, 0}, 0},                                // no capabilities
        {{1, 0, 0, 0, 3, 0, 8, 0, 1, 0, 0, 0}, 0},        // a port set
        {{1, 0, 0, 0, 3, 0, 3, 0}, 13},                   // a length below 4
        {{1, 0, 0, 0, 1, 0, 44, 0, 2, 0, 0, 0}, 13},      // longer than what is left
        {{2, 0, 0, 0, 7, 0, 3, 0, 8, 0, 1, 0, 0, 0}, 0},  // type 7 takes only its 2 bytes
        {{1, 0, 0}, 13},                                  // no padding
        {{1, 0, 0, 0, 2}, 13},                            // half a type
    };
    for (const auto& c : cases) {
        ChannelStream s(c.first.data(), c.first.size());
        CHECK(rdpdr_parse_server_capabilities(Keep, &s) == c.second);
    }
    ChannelStream empty(size_t(0));
    CHECK(rdpdr_parse_server_capabilities(Keep, nullptr) == 16);
    CHECK(rdpdr_parse_server_capabilities(nullptr, &empty) == 16);  // no channel

    g_sent.clear();
    REQUIRE(rdpdr_send_capability_response(Keep) == 0);
    REQUIRE(g_sent.size() == 1);
    // Five sets follow the 8-byte header: one of 0x2C = 44 bytes and four of 8 bytes, so 8 + 44 +
    // 32 = 84.
    CHECK(ToHex(g_sent[0]) ==
          "72 44 50 43 05 00 00 00 "
          "01 00 2C 00 02 00 00 00 00 00 00 00 00 00 00 00 01 00 0A 00 FF FF 00 00 00 00 00 00 07 00 00 00 "
          "01 00 00 00 00 00 00 00 00 00 00 00 "
          "02 00 08 00 01 00 00 00 03 00 08 00 01 00 00 00 04 00 08 00 02 00 00 00 05 00 08 00 01 00 00 00");
    CHECK(rdpdr_send_capability_response(nullptr) == 16);
}

TEST_CASE("I/O request records: the 20-byte header, the reply header and its final status") {
    devman manager;
    manager.send = Keep;
    REQUIRE(manager.registerDevice(std::make_unique<TestDevice>(8, "abc")) == 0);
    g_sent.clear();

    uint32_t error = 99;
    std::vector<uint8_t> nineteen(19, 0);
    nineteen[0] = 1;
    CHECK(irp_new(&manager, std::make_unique<ChannelStream>(nineteen.data(), 19), &error) == nullptr);
    CHECK(error == 13);

    Bytes exact;
    exact.u32(1).u32(2).u32(0x1234).u32(3).u32(4);
    rdpdr_irp* irp = irp_new(&manager, std::make_unique<ChannelStream>(exact.bytes.data(), 20), &error);
    REQUIRE(irp);
    CHECK(error == 0);
    CHECK((irp->FileId == 2 && irp->CompletionId == 0x1234 && irp->MajorFunction == 3 && irp->MinorFunction == 4));
    CHECK(irp->input->remaining() == 0);
    irp->IoStatus = 0xC0000022;
    REQUIRE(irp->Complete(irp) == 0);
    REQUIRE(g_sent.size() == 1);
    // Device id, completion id and status follow the 4-byte header; 0xC0000022 goes out as 22 00
    // 00 C0. No output was written, so the reply ends there.
    CHECK(ToHex(g_sent[0]) == "72 44 43 49 01 00 00 00 34 12 00 00 22 00 00 C0");

    Bytes unknown;
    unknown.u32(9).zeros(16);
    // An unknown device is not an error: null comes with 0 here but with 13 for a short header, so
    // a caller must look at both.
    CHECK(irp_new(&manager, std::make_unique<ChannelStream>(unknown.bytes.data(), 20), &error) == nullptr);
    CHECK(error == 0);

    devman noChannel;
    noChannel.registerDevice(std::make_unique<TestDevice>(8, "x"));
    irp = irp_new(&noChannel, std::make_unique<ChannelStream>(exact.bytes.data(), 20), &error);
    REQUIRE(irp);
    CHECK(irp_send_completion(irp) == 16);
}

TEST_CASE("a send that fails is logged with the error's name and number, and its error is the result") {
    // Static because the sink is a plain function pointer, whose lambda cannot capture; being
    // static, it has to be cleared by hand.
    static std::string logged;
    logged.clear();
    const LogSinkFn previous = LogSink.exchange(
        [](const char* text, int64_t length) { logged.append(text, size_t(length)); });
    const ChannelSendFn noMemory = [](ChannelStream&) { return 12u; };
    CHECK(rdpdr_send_capability_response(noMemory) == 12);

    devman manager;
    manager.send = [](ChannelStream&) { return 7u; };
    REQUIRE(manager.registerDevice(std::make_unique<TestDevice>(8, "abc")) == 0);
    Bytes request;
    request.u32(1).u32(0).u32(5).u32(3).u32(0);
    uint32_t error = 0;
    rdpdr_irp* irp = irp_new(&manager, std::make_unique<ChannelStream>(request.bytes.data(), 20), &error);
    REQUIRE(irp);
    CHECK(irp_send_completion(irp) == 7);
    LogSink.store(previous);
    CHECK(logged.find("VirtualChannelWrite failed with CHANNEL_RC_NO_MEMORY [0000000C]") != std::string::npos);
    CHECK(logged.find("VirtualChannelWrite failed with CHANNEL_RC_BAD_CHANNEL_HANDLE [00000007]") != std::string::npos);
}

TEST_CASE("drive letters: the list's own order, then the removable and home entries") {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"d,c;D", "DC"}, {"", ""}, {"e*%e", "E*%"}, {"1x:?", "X"}};
    // Letters are upper-cased and kept at their first place, while separators, digits and other
    // signs drop out: "d,c;D" gives D, then C, and the last D is a repeat.
    for (const auto& c : cases) CHECK(unique_drive_letters(c.first) == c.second);

    Fixture f;
    virtual_channel_config config;
    config.drives = 1;
    SECTION("an empty list takes the fixed, remote, CD-ROM and RAM drives from C on") {
        g_driveTypes = {{'A', 2}, {'C', 3}, {'D', 3}, {'E', 2}, {'F', 5}};
        REQUIRE(rdpdr_channel_setup(config, Keep));
        CHECK(f.deviceNames() == std::vector<std::string>{"C", "D", "F"});
    }
    SECTION("a list with USB drives and the home folder") {
        config.driveList = "d,c;D";
        config.usbDrives = 1;
        config.home = 1;
        REQUIRE(rdpdr_channel_setup(config, Keep));
        // "*" scans and starts the hot-plug thread instead of becoming a device.
        CHECK(f.deviceNames() == std::vector<std::string>{"D", "C", "HOME"});
        const channel_settings* s = get_channel_settings();
        // Four records but three devices: "*" stays in the settings as a record with that path,
        // and "%" is the one that became HOME.
        REQUIRE(s->devices.size() == 4);
        CHECK(s->devices[0].path == "D:/");
        CHECK(s->devices[2].path == "*");
        CHECK(s->devices[3].path == "%");
    }
}

TEST_CASE("the hot-plug thread of removable drives lives with the plug-in; one that cannot start fails the set-up") {
    static std::string logged;
    logged.clear();
    const LogSinkFn previous = LogSink.exchange(
        [](const char* text, int64_t length) { logged.append(text, size_t(length)); });
    // The accepted start must come first: the log is not cleared between the passes, so a failure
    // message from the refused one would spoil its check.
    for (const bool refused : {false, true}) {
        CAPTURE(refused);
        Fixture f;
        g_hotplugRefused = refused;
        virtual_channel_config config;
        config.usbDrives = 1;
        CHECK(rdpdr_channel_setup(config, Keep) == !refused);
        CHECK((logged.find("CreateThread failed!") != std::string::npos) == refused);
        if (!refused) {
            REQUIRE(g_hotplugContext);
            CHECK_FALSE(g_hotplugContext->tunnel);
            rdpdr_teardown();
        }
        CHECK(rdpdr_current_plugin() == nullptr);
        CHECK(g_hotplugContext == nullptr);
    }
    LogSink.store(previous);
}

TEST_CASE("the RDPDR exchange: announce, name, capabilities, device lists and requests") {
    Fixture f;
    virtual_channel_config config;
    config.drives = 1;
    config.driveList = "C";
    config.printers = 1;
    REQUIRE(rdpdr_channel_setup(config, Keep));
    // The printer record has no name; the drive is named C.
    REQUIRE(f.deviceNames() == std::vector<std::string>{"", "C"});

    Bytes announce;
    announce.u16(1).u16(12).u32(0x10002);
    REQUIRE(Process(Pdu(0x4472, 0x496E, announce)) == 0);
    REQUIRE(g_sent.size() == 2);
    // The client id 0x10002 comes back as 2, so only its low 16 bits are kept. In the second reply
    // the name takes 0A = 10 bytes: four UTF-16 units of HOST and the terminator.
    CHECK(ToHex(g_sent[0]) == "72 44 43 43 01 00 0C 00 02 00 00 00");
    CHECK(ToHex(g_sent[1]) == "72 44 4E 43 01 00 00 00 00 00 00 00 0A 00 00 00 48 00 4F 00 53 00 54 00 00 00");
    g_sent.clear();

    // An announce or a client id confirm shorter than 8 bytes changes nothing.
    for (const uint16_t packet : {uint16_t(0x496E), uint16_t(0x4343)}) {
        CAPTURE(packet);
        // The body has 7 bytes. Its values 2, 5 and 9 differ from the stored ones, so a partial
        // read would show in the plug-in's fields.
        CHECK(Process(Pdu(0x4472, packet, Bytes().u16(2).u16(5).u16(9).u8(0))) == 13);
        const rdpdr_plugin* plugin = rdpdr_current_plugin();
        CHECK((plugin->versionMajor == 1 && plugin->versionMinor == 12 && plugin->clientID == 2));
    }
    CHECK(g_sent.empty());

    // versionMinor 12 and no smart card: nothing until the user logs on.
    REQUIRE(Process(Pdu(0x4472, 0x4343, announce)) == 0);
    CHECK(g_sent.empty());
    REQUIRE(Process(Pdu(0x4472, 0x554C)) == 0);
    REQUIRE(g_sent.size() == 1);
    CHECK(ToHex(g_sent[0]) ==
          "72 44 41 44 02 00 00 00 "
          "04 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
          "08 00 00 00 02 00 00 00 43 00 00 00 00 00 00 00 00 00 00 00");
    g_sent.clear();

    REQUIRE(Process(Pdu(0x4472, 0x5350, Bytes().u16(0).u16(0))) == 0);
    REQUIRE(g_sent.size() == 1);
    CHECK(g_sent[0].size() == 84);
    g_sent.clear();

    // A request for the drive (id 2) and one for a device that does not exist.
    Bytes io;
    // The reply repeats the completion id 55 as 37 00 00 00, with the status 1, the length of the
    // name C. The request for id 7 is answered too, with an error status, and Process still
    // returns 0.
    io.u32(2).u32(0).u32(55).u32(3).u32(0).u32(100);
    REQUIRE(Process(Pdu(0x4472, 0x4952, io)) == 0);
    Bytes missing;
    missing.u32(7).u32(0).u32(56).u32(3).u32(0);
    REQUIRE(Process(Pdu(0x4472, 0x4952, missing)) == 0);
    REQUIRE(g_sent.size() == 2);
    CHECK(ToHex(g_sent[0]) == "72 44 43 49 02 00 00 00 37 00 00 00 01 00 00 00 6F 6B");
    CHECK(ToHex(g_sent[1]) == "72 44 43 49 07 00 00 00 38 00 00 00 C0 00 00 C0");
    g_sent.clear();

    // Among these are a PDU shorter than its 4-byte header, a request of 19 bytes, unknown packet
    // ids and an unknown component. None of them may produce an answer.
    const std::vector<std::pair<std::vector<uint8_t>, uint32_t>> refused = {
        {{0x72, 0x44, 0x43}, 13},
        {Pdu(0x4472, 0x4952, Bytes().u32(2).zeros(15)), 13},
        {Pdu(0x4472, 0x1234), 13},
        {Pdu(0x5052, 0x5043, Bytes().u16(1)), 13},
        {Pdu(0x5052, 0x1111, Bytes().u32(1)), 13},
        {Pdu(0x1111, 0x4952), 13},
        {Pdu(0x4472, 0x6472, Bytes().u32(1)), 13},
    };
    for (const auto& r : refused) CHECK(Process(r.first) == r.second);
    CHECK(Process(Pdu(0x5052, 0x5543, Bytes().u32(1))) == 0);
    CHECK(g_sent.empty());
}

TEST_CASE("device names are announced with their unsafe bytes replaced") {
    Fixture f;
    REQUIRE(rdpdr_channel_setup(virtual_channel_config{}, Keep));
    devman* m = rdpdr_current_plugin()->manager.get();
    // Ten bytes go in and eight come out: both slashes turn into 00, the two bytes above 0x7F into
    // 5F, and y and z are cut off. Type 0x20 is announced on the client id confirm, without
    // waiting for the logon.
    m->registerDevice(std::make_unique<TestDevice>(0x20, "a/b\\c\xC3\xA9xyz"));
    Process(Pdu(0x4472, 0x4343, Bytes().u16(1).u16(12).u32(1)));
    REQUIRE(g_sent.size() == 1);
    CHECK(ToHex(g_sent[0]) == "72 44 41 44 01 00 00 00 20 00 00 00 01 00 00 00 61 00 62 00 63 5F 5F 78 00 00 00 00");
}

TEST_CASE("a serial device or a missing computer name makes the set-up fail") {
    Fixture f;
    ChannelDeviceRecord serial;
    serial.type = 1;
    serial.name = "COM1";
    get_channel_settings()->add(serial);
    CHECK_FALSE(rdpdr_channel_setup(virtual_channel_config{}, Keep));
    CHECK(rdpdr_current_plugin() == nullptr);
    // The teardown reset the collection.
    CHECK(get_channel_settings()->devices.empty());

    // The emptied settings matter here: with the serial device gone, the missing name is the one
    // cause left for the failure.
    ChannelPlatformHooks hooks = GetChannelPlatformHooks();
    hooks.computerName = nullptr;
    SetChannelPlatformHooks(hooks);
    CHECK_FALSE(rdpdr_channel_setup(virtual_channel_config{}, Keep));
}

TEST_CASE("volume changes: drives come and go on this road, notices on the tunnelled one") {
    Fixture f;
    REQUIRE(rdpdr_channel_setup(virtual_channel_config{}, Keep));
    g_driveTypes = {{'C', 3}, {'E', 2}};
    HotplugContext context{rdpdr_current_plugin(), false, 0};

    drive_hotplug_volume_change(&context, kDeviceArrival, 1u << ('E' - 'A'));
    CHECK(f.deviceNames() == std::vector<std::string>{"E"});
    REQUIRE(g_sent.size() == 1);  // the whole list, again
    CHECK(U16(g_sent[0], 2) == 0x4441);
    g_sent.clear();

    // A fixed volume arriving adds nothing and announces nothing.
    drive_hotplug_volume_change(&context, kDeviceArrival, 1u << ('C' - 'A'));
    CHECK(g_sent.empty());

    drive_hotplug_volume_change(&context, kDeviceRemoveComplete, 1u << ('E' - 'A'));
    CHECK(f.deviceNames().empty());
    REQUIRE(g_sent.size() == 1);
    CHECK(ToHex(g_sent[0]) == "72 44 4D 44 01 00 00 00 01 00 00 00");

    CurrentWriter writer;
    HotplugContext tunnel{nullptr, true, 3};
    // One mask may name several volumes. On arrival the type is looked at, so E is reported and
    // the fixed C is not; the removal of C is reported whatever its type.
    drive_hotplug_volume_change(&tunnel, kDeviceArrival, 1u << ('E' - 'A') | 1u << ('C' - 'A'));
    drive_hotplug_volume_change(&tunnel, kDeviceRemoveComplete, 1u << ('C' - 'A'));
    const std::vector<std::string> sent = writer.drain();
    REQUIRE(sent.size() == 2);
    // Client index 3, used 4, slot "0", type "56", code "0", then kind and letter.
    CHECK(sent[0].find("30 00 35 36 30 00 01 45 00 00") != std::string::npos);
    CHECK(sent[1].find("30 00 35 36 30 00 02 43 00 00") != std::string::npos);
}

namespace {

// Completions sent from the drive's worker thread; a send fails while `failWith` is set.
struct WorkerSends {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> sent;
    uint32_t failWith = 0;
};
// Must point to a live WorkerSends for as long as the worker may send, as WorkerSend does not test
// it for null.
WorkerSends* g_worker = nullptr;

uint32_t WorkerSend(ChannelStream& pdu) {
    std::lock_guard<std::mutex> guard(g_worker->lock);
    // A PDU is recorded even when the send is to fail, which is why the case waits for two entries
    // and reads the second.
    g_worker->sent.push_back(pdu.written());
    g_worker->changed.notify_all();
    return g_worker->failWith;
}

}  // namespace

TEST_CASE("a drive request that fails on the worker is recorded on the channel context; the next is served") {
    Fixture f;
    WorkerSends sends;
    g_worker = &sends;
    // Has to follow the Fixture, whose constructor put TestService into the drive entry.
    InstallDriveService();
    virtual_channel_config config;
    config.drives = 1;
    config.driveList = "C";
    REQUIRE(rdpdr_channel_setup(config, WorkerSend));
    void* context = rdpdr_current_plugin()->rdpcontext;
    REQUIRE(context);
    CHECK(FreeRdpChannelError(context, nullptr) == 0);

    // An unsupported request to drive C (id 1): its completion cannot be sent.
    auto request = [](uint32_t completion) {
        return Process(Pdu(0x4472, 0x4952, Bytes().u32(1).u32(0).u32(completion).u32(8).u32(0)));
    };
    sends.failWith = 64;
    // The hand-over succeeds; the failure comes later, on the worker, so the loop below polls for
    // it, for up to 1000 times 10 ms.
    REQUIRE(request(9) == 0);
    std::string text;
    uint32_t error = 0;
    for (int i = 0; i < 1000 && !(error = FreeRdpChannelError(context, &text)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CHECK(error == 64);
    CHECK(text == "drive_thread_func reported an error");

    {
        std::lock_guard<std::mutex> guard(sends.lock);
        sends.failWith = 0;
    }
    REQUIRE(request(10) == 0);
    std::unique_lock<std::mutex> guard(sends.lock);
    REQUIRE(sends.changed.wait_for(guard, std::chrono::seconds(10), [&] { return sends.sent.size() == 2; }));
    CHECK(ToHex(sends.sent[1]) == "72 44 43 49 01 00 00 00 0A 00 00 00 BB 00 00 C0");
    // The worker may need this lock to finish, so it is released before the teardown. The teardown
    // is called here because sends is destroyed before the Fixture, and the worker must not
    // outlast it.
    guard.unlock();
    rdpdr_teardown();
    g_worker = nullptr;
}

namespace {

// A drive whose request hand-over waits until the test lets it go.
struct HeldDevice : rdpdr_device {
    using rdpdr_device::rdpdr_device;
    uint32_t IRPRequest(rdpdr_irp* irp) override {
        std::unique_lock<std::mutex> guard(lock);
        entered = true;
        changed.notify_all();
        // Waiting gives the lock up, so the test can set released. The request is then deleted
        // without a completion, so nothing is sent for it.
        changed.wait(guard, [&] { return released; });
        delete irp;
        return 0;
    }
    // Static since the test has no pointer to the device that the service creates.
    static std::mutex lock;
    static std::condition_variable changed;
    static bool entered, released;
};
std::mutex HeldDevice::lock;
std::condition_variable HeldDevice::changed;
bool HeldDevice::entered = false, HeldDevice::released = false;

uint32_t HeldService(DeviceServiceEntryPoints& points) {
    auto device = std::make_unique<HeldDevice>(points.device->type, points.device->name);
    device->path = ChannelUtf16(points.device->path);
    return points.RegisterDevice(std::move(device));
}

}  // namespace

TEST_CASE("a removable drive that goes away while a request is handed to it waits for the hand-over") {
    Fixture f;
    SetChannelAddinEntry("drive", "", AddinEntry{nullptr, HeldService, nullptr});
    REQUIRE(rdpdr_channel_setup(virtual_channel_config{}, Keep));
    g_driveTypes = {{'E', 2}};
    HotplugContext context{rdpdr_current_plugin(), false, 0};
    drive_hotplug_volume_change(&context, kDeviceArrival, 1u << ('E' - 'A'));
    REQUIRE(f.deviceNames() == std::vector<std::string>{"E"});
    HeldDevice::entered = HeldDevice::released = false;

    std::thread request([] { Process(Pdu(0x4472, 0x4952, Bytes().u32(1).u32(0).u32(1).u32(3).u32(0))); });
    {
        std::unique_lock<std::mutex> guard(HeldDevice::lock);
        REQUIRE(HeldDevice::changed.wait_for(guard, std::chrono::seconds(10), [] { return HeldDevice::entered; }));
    }
    std::thread removal([&] { drive_hotplug_volume_change(&context, kDeviceRemoveComplete, 1u << ('E' - 'A')); });
    // Time enough for a removal that did not wait to take the device away and fail the next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CHECK(f.deviceNames() == std::vector<std::string>{"E"});  // not taken while the request is handed over
    {
        std::lock_guard<std::mutex> guard(HeldDevice::lock);
        // Set under the lock, so that the device cannot miss the change between its test of the
        // flag and its sleep.
        HeldDevice::released = true;
    }
    HeldDevice::changed.notify_all();
    request.join();
    removal.join();
    CHECK(f.deviceNames().empty());
}
