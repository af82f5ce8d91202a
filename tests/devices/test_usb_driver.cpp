/*
 * Drives driver-mode USB redirection without hardware: records go in through a UsbDriverSession,
 * and a UsbDriverKit plays the device tree, the capture monitor, the client driver and the service
 * manager. A typical case imports the device at port key 0x0102, pushes URB bytes to it and reads
 * what its relay sends back as answers of the session. The relay works alongside the test, so its
 * effects are awaited with waitFor or awaitAnswers instead of being checked at once. Cases that
 * may leave a relay running clear the session's devices at the end and wait for it to go.
 */
#include <catch2/catch.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "UsbDriverKit.h"
#include "UsbDriverSession.h"
#include "devices/DeviceRedirectManager.h"
#include "devices/UsbDeviceList.h"
#include "devices/UsbDriverDevice.h"
#include "foundation/util/AppliedSettings.h"
#include "protocol/WQPRequestWriter.h"

using namespace usbtest;

namespace {

// The kit with one mouse at port 2 of hub 1 (port key 0x0102), its client interface on the same
// node, and the driver device table's flags.
struct Fixture {
    // The location text gives the port key: hub 1 in the high byte and port 2 in the low one make
    // 0x0102, which is 258 in decimal. That is the number in the bus ids "1-258" and "258" used
    // throughout.
    Fixture() {
        kit.install();
        kit.addDevice("USB\\VID_046D&PID_C52B\\5&1", "USB\\VID_046D&PID_C52B&REV_1201", "Port_#0002.Hub_#0001");
        kit.clientInstance = "USB\\VID_046D&PID_C52B\\5&1";
        UsbDriverTableHooks table;
        table.setRedirected = [](uint16_t key, uint32_t flag) { Flags().push_back({key, flag}); };
        SetUsbDriverTableHooks(table);
        Flags().clear();
    }
    ~Fixture() { SetUsbDriverTableHooks(UsbDriverTableHooks{}); }
    // Static because the hook above captures nothing and so cannot reach the fixture object. The
    // vector therefore lives on between test cases, and the constructor has to clear it.
    static std::vector<std::pair<uint16_t, uint32_t>>& Flags() {
        static std::vector<std::pair<uint16_t, uint32_t>> flags;
        return flags;
    }
    UsbDriverKit kit;
};

}  // namespace

TEST_CASE("bus ids, location texts and hardware ids") {
    struct BusCase {
        const char* text;
        bool valid;
        uint16_t key;
    };
    // A bus id is a decimal port key other than 0, either bare or behind "1-"; any other bus
    // number is refused. Text after the digits is ignored, so "1-258 tail" gives 258.
    for (const BusCase& c : {BusCase{"1-513", true, 513}, BusCase{"513", true, 513}, BusCase{"2-513", false, 0},
                             BusCase{"1-0", false, 0}, BusCase{"0", false, 0}, BusCase{"", false, 0},
                             BusCase{"1-", false, 0}, BusCase{"x-1", false, 0}, BusCase{"1-258 tail", true, 258}}) {
        CAPTURE(c.text);
        uint16_t key = 0;
        CHECK(ParseUsbBusId(c.text, &key) == c.valid);
        if (c.valid) CHECK(key == c.key);
    }
    // The text starts after 4 unread bytes and ends at a zero or at the end.
    const std::string input = std::string("abcd1-513") + '\0' + "junk";
    CHECK(UsbBusIdText(Bytes(input), uint32_t(input.size())) == "1-513");
    // The length counts the 4 skipped bytes, so 7 leaves three characters, "1-5", and 4 leaves
    // none.
    CHECK(UsbBusIdText(Bytes(input), 7) == "1-5");
    CHECK(UsbBusIdText(Bytes(input), 4).empty());

    struct LocationCase {
        const char* text;
        uint16_t key;
    };
    // The key needs both numbers; if either is missing it is 0. Only the low byte of the hub
    // number fits: 300 is 0x12C, so hub 300 with port 1 gives 0x2C01.
    for (const LocationCase& c :
         {LocationCase{"Port_#0002.Hub_#0003", 0x0302}, LocationCase{"Port_#0002", 0}, LocationCase{"Hub_#0003", 0},
          LocationCase{"Port_#0001.Hub_#0300", 0x2C01}, LocationCase{"", 0}}) {
        CAPTURE(c.text);
        CHECK(UsbPortKeyFromLocation(c.text) == c.key);
    }
    uint8_t hub = 0, port = 0;
    // Asked for the two parts separately, a text without a hub gives hub 1, whereas the combined
    // key above is 0 for such a text.
    UsbHubAndPortFromLocation("Port_#0004", &hub, &port);
    CHECK((hub == 1 && port == 4));

    // The hexadecimal digits at characters 8 to 11 and 17 to 20, as far as they go.
    struct IdCase {
        const char* hardwareId;
        uint16_t vendor, product;
    };
    // Parsing goes by position and stops at the first character that is no hexadecimal digit. In
    // "USB\ROOT_HUB30&VID8086..." characters 8 to 11 are "_HUB", giving 0, and 17 to 20 are
    // "D808", taken from the end of "VID" and the start of "8086".
    for (const IdCase& c : {IdCase{"USB\\VID_046D&PID_C52B&REV_1201", 0x046D, 0xC52B},
                            IdCase{"USB\\ROOT_HUB30&VID8086&PID1E31&REV0004", 0, 0xD808},
                            IdCase{"USB\\ROOT_HUB20", 0, 0}, IdCase{"USB\\VID_04XD&PID_C5", 0x04, 0xC5},
                            IdCase{"", 0, 0}}) {
        CAPTURE(c.hardwareId);
        // Both start at 1, so the cases that expect 0 also show that the outputs are written when
        // nothing can be read.
        uint16_t vendor = 1, product = 1;
        UsbIdsFromHardwareId(c.hardwareId, &vendor, &product);
        CHECK(vendor == c.vendor);
        CHECK(product == c.product);
    }
}

TEST_CASE("URB message lengths and the direction of answers") {
    // Remembers the direction of each request by its sequence number, because an answer's header
    // may carry 0 whatever the request was. All cases share this table, so the requests 5 and 6
    // must come before their answers.
    UsbDirectionTable table;
    struct Case {
        const char* what;
        std::string header;
        bool request;
        uint64_t size;
        uint16_t direction;  // as the header leaves the call
    };
    // A message is a 44-byte header, data only in the direction it flows, and 16 bytes for each
    // packet. The first case makes 44 + 10 + 2 * 16 = 86 bytes, and the answer to request 6 makes
    // 44 + 64 + 16 = 124.
    const Case cases[] = {
        {"out request with data and packets", Urb(5, 1, 0, 10, 2), true, 44 + 10 + 32, 0},
        {"in request: no data", Urb(6, 1, 1, 64), true, 44, 1},
        {"request command 3: header only", Urb(7, 3, 0, 10, 2), true, 44, 0},
        {"answer to the in request: direction restored, data follows", Urb(6, 3, 0, 64, 1), false, 44 + 64 + 16, 1},
        {"answer to the out request: no data", Urb(5, 3, 0, 10), false, 44, 0},
        {"answer never requested keeps its direction", Urb(1030, 3, 0, 8), false, 44, 0},
        {"unlink answer: header only", Urb(6, 4, 1, 64, 3), false, 44, 1},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        // A copy, because the call corrects the direction in the header itself.
        std::string h = c.header;
        uint64_t size = 0;
        CHECK(UsbUrbMessageSize(reinterpret_cast<uint8_t*>(&h[0]), c.request, &table, &size));
        CHECK(size == c.size);
        CHECK(Le16(Bytes(h) + 6) == c.direction);
    }
    // The largest possible length and packet count are refused outright instead of giving a size
    // that the stream could never satisfy.
    std::string huge = Urb(9, 1, 0, 0xFFFFFFFFu, 0xFFFFFFFFu);
    uint64_t size = 0;
    CHECK_FALSE(UsbUrbMessageSize(reinterpret_cast<uint8_t*>(&huge[0]), true, &table, &size));
}

TEST_CASE_METHOD(Fixture, "driver-mode records without a relay") {
    UsbDriverSession s;
    SECTION("device list: one entry per present device, hubs included") {
        // A root hub's hardware id holds no vendor mark: its ids are what its characters give.
        kit.addDevice("USB\\ROOT_HUB30\\4&1", "USB\\ROOT_HUB30&VID8086&PID1E31&REV0004", "");
        kit.addDevice("USB\\VID_8087&PID_0029\\5&2", "USB\\VID_8087&PID_0029&REV_0001", "Port_#0014.Hub_#0001");
        s.record(kUsbRecordList, "");
        const std::vector<Answer> a = s.answers();
        REQUIRE(a.size() == 1);
        CHECK(a[0].status == 0);
        // 16 bytes for each device: vendor, product and port key, low byte first, then ten bytes
        // of 14. The root hub has no location, so its key is 0, and its product 0xD808 comes from
        // the fixed character positions described for the hardware ids.
        const uint8_t e[] = {0x6D, 0x04, 0x2B, 0xC5, 0x02, 0x01, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,
                             0x00, 0x00, 0x08, 0xD8, 0x00, 0x00, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,
                             0x87, 0x80, 0x29, 0x00, 0x0E, 0x01, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14};
        CHECK(a[0].data == std::string(reinterpret_cast<const char*>(e), sizeof e));
    }
    SECTION("device list: none present, 64 present, and a device without a hardware id") {
        kit.devices.clear();
        s.record(kUsbRecordList, "", 77, 16);
        for (int i = 0; i < 64; ++i) kit.addDevice("d" + std::to_string(i), "USB\\VID_0001&PID_0002", "");
        s.record(kUsbRecordList, "");
        // Now 65 devices are present and one has no hardware id. That one empties the whole
        // answer; the 64 good entries are not returned on their own.
        kit.addDevice("bad", "", "");
        s.record(kUsbRecordList, "", 77, 16);
        const std::vector<Answer> a = s.answers();
        REQUIRE(a.size() == 3);
        CHECK((a[0].status == 0 && a[0].data.empty()));
        CHECK(a[1].data.size() == 1024);
        CHECK((a[2].status == 0 && a[2].data.empty()));  // the request as it came: nothing returned
    }
    SECTION("bind registers and applies a capture rule, restarts the device and marks the table") {
        s.busRecord(kUsbRecordBind, "1-258");
        const std::vector<Answer> a = s.answers();
        REQUIRE(a.size() == 1);
        CHECK((a[0].status == 0 && a[0].data.empty()));
        REQUIRE(kit.rules.size() == 1);
        const uint8_t* r = kit.rules[0].data();
        // A rule starts with its signature and its type, 2 for capture and 1 for release. Then
        // come eleven pairs of 16-bit numbers, pair i at byte 8 + 4 * i with its value two bytes
        // further; the values of the first three are the vendor, the product and the revision
        // 0x1201 from REV_1201.
        CHECK(Le32(r) == kUsbCaptureRuleSignature);
        CHECK(Le32(r + 4) == 2);
        const uint16_t expect[][2] = {{2, 0x046D}, {2, 0xC52B}, {2, 0x1201}, {2, 0}, {2, 0}, {2, 0},
                                      {1, 0},      {2, 2},      {1, 0},      {1, 0}, {1, 0}};
        for (size_t i = 0; i < 11; ++i) {
            CAPTURE(i);
            CHECK(Le16(r + 8 + 4 * i) == expect[i][0]);
            CHECK(Le16(r + 10 + 4 * i) == expect[i][1]);
        }
        CHECK(kit.applies == 1);
        CHECK(kit.restarts == std::vector<std::string>{"USB\\VID_046D&PID_C52B\\5&1"});
        CHECK(Flags() == std::vector<std::pair<uint16_t, uint32_t>>{{0x0102, 1}});
    }
    // The rule is registered before it is applied, so a failing apply has to take it back. 7 is
    // the number the kit gives the first rule; a second one gets 8.
    SECTION("a bind that the monitor cannot apply withdraws its rule and changes nothing") {
        kit.applyError = 5;
        s.busRecord(kUsbRecordBind, "258");
        CHECK(kit.withdrawn == std::vector<uint32_t>{7});
        CHECK(kit.restarts.empty());
        CHECK(Flags().empty());
    }
    // Another bus, key 0, a key no device has, a missing hub and a missing monitor: each bind is
    // still answered, five in all, but none gets as far as registering a rule.
    SECTION("binds that fail before the monitor") {
        for (const char* bus : {"2-258", "1-0", "1-999"}) s.busRecord(kUsbRecordBind, bus);
        kit.hubPresent = false;
        s.busRecord(kUsbRecordBind, "1-258");
        kit.hubPresent = true;
        kit.monitorPresent = false;
        s.busRecord(kUsbRecordBind, "1-258");
        CHECK(kit.rules.empty());
        CHECK(kit.applies == 0);
        CHECK(Flags().empty());
        CHECK(s.answers().size() == 5);
    }
    SECTION("an import whose interface never answers ready is answered without data after 11 attempts") {
        kit.readyOnAttempt = 100;
        s.busRecord(kUsbRecordImport, "1-258");
        const std::vector<Answer> a = s.answers();
        REQUIRE(a.size() == 1);
        CHECK((a[0].status == 0 && a[0].data.empty()));
        CHECK(kit.readyAsks == 11);
        // A wait of 100 follows each failed attempt, the last one included, so 11 attempts make 11
        // waits. When attempt 11 succeeds, as in the next test case, there are only 10.
        CHECK(kit.sleeps == std::vector<uint32_t>(11, 100));
    }
    SECTION("unbind and descriptors without a relay; other codes") {
        s.busRecord(kUsbRecordUnbind, "1-258");
        s.busRecord(kUsbRecordDescriptors, "1-258");
        for (uint32_t code : {2u, 4u, 6u, 100u}) s.record(code, "abcd", 5, 8);
        const std::vector<Answer> a = s.answers();
        REQUIRE(a.size() == 5);  // nothing at all for the descriptors
        CHECK(a[0].code == kUsbRecordUnbind);
        for (size_t i = 1; i < 5; ++i) CHECK((a[i].status == 0 && a[i].data.empty()));
        // An unbind for a device that was not captured is answered like any other but must not
        // touch the monitor or restart anything.
        CHECK(kit.withdrawn.empty());
        CHECK(kit.restarts.empty());
    }
}

TEST_CASE_METHOD(Fixture, "an imported device relays URBs and gives its descriptors") {
    UsbDriverSession s;
    kit.readyOnAttempt = 11;  // ready only on the last attempt: the relay still starts
    s.busRecord(kUsbRecordImport, "1-258");
    std::vector<Answer> a = s.answers();
    REQUIRE(a.size() == 1);
    REQUIRE(a[0].data.size() == kUsbImportRecordSize);
    // Two texts of 260 bytes each come first, then numbers from byte 520 on. The bus id in the
    // record is written as hub and port, "1-2", while the request named the same device by its
    // key, "1-258".
    const uint8_t* r = Bytes(a[0].data);
    CHECK(std::string(reinterpret_cast<const char*>(r)) == "client");
    CHECK(std::string(reinterpret_cast<const char*>(r + 260)) == "1-2");
    CHECK((Le32(r + 520) == 1 && Le32(r + 524) == 0x0102 && Le32(r + 528) == 3));
    CHECK((Le16(r + 532) == 0x046D && Le16(r + 534) == 0xC52B && Le16(r + 536) == 0));
    CHECK((r[538] == 0xFF && r[539] == 1 && r[540] == 2));
    CHECK(kit.sleeps.size() == 10);

    SECTION("a push of two whole messages and part of a third reaches the driver at once") {
        const std::string out1 = Urb(1, 1, 1, 8);  // in: 8 bytes come back
        const std::string out2 = Urb(2, 1, 0, 0);
        const std::string out3 = Urb(3, 1, 0, 12) + std::string(12, 'c');
        // The two whole messages take 44 + 44 bytes, so the first 12 bytes of the third fill the
        // push up to 100. The remaining 44 of its 56 bytes follow in the second push.
        const std::string push = out1 + out2 + out3.substr(0, 100 - out1.size() - out2.size());
        REQUIRE(push.size() == 100);
        s.record(kUsbRecordUrb, push, 0x0102);
        // All 100 bytes must arrive before the rest is sent: the relay passes on an incomplete
        // message without waiting for its end.
        CHECK(kit.waitFor([&] { return kit.toDriver.size() == 100; }));
        s.record(kUsbRecordUrb, out3.substr(100 - out1.size() - out2.size()), 0x0102);
        CHECK(kit.waitFor([&] { return kit.requests.size() == 3; }));
        CHECK(kit.toDriver == out1 + out2 + out3);
        const std::vector<Answer> back = s.awaitAnswers(3);
        std::string stream;
        for (const Answer& b : back) {
            CHECK((b.deviceId == 40 && b.completionId == 0x0102 && b.code == kUsbRecordUrb && b.status == 0));
            stream += b.data;
        }
        // Three answer headers and the 8 bytes of the one in request, 140 in all. The out requests
        // bring back headers only.
        CHECK(stream.size() == 3 * kUsbUrbHeaderSize + 8);
    }
    SECTION("an answer to an in request carries direction 1 and its data, though the driver wrote 0") {
        s.record(kUsbRecordUrb, Urb(9, 1, 1, 5), 0x0102);
        const std::vector<Answer> back = s.awaitAnswers(1);
        REQUIRE(back.size() == 1);
        REQUIRE(back[0].data.size() == kUsbUrbHeaderSize + 5);
        CHECK(Le16(Bytes(back[0].data) + 6) == 1);
        CHECK(back[0].data.substr(kUsbUrbHeaderSize) == std::string(5, '\xAB'));
    }
    SECTION("descriptors: answers 12, 11 and 10 in order") {
        s.busRecord(kUsbRecordDescriptors, "1-258");
        // No answer to the record itself (it would come first): the relay's three, which may have
        // come already.
        const std::vector<Answer> back = s.awaitAnswers(3);
        REQUIRE(back.size() == 3);
        // First the device descriptor of 18 bytes, then the start of the configuration with its
        // total length, then the whole configuration. The total is 34, written as 0x22 0x00 in the
        // descriptor itself.
        const uint32_t codes[] = {12, 11, 10}, lengths[] = {18, 34, 34};
        for (size_t i = 0; i < 3; ++i) {
            CAPTURE(i);
            CHECK(back[i].code == codes[i]);
            REQUIRE(back[i].data.size() == kUsbDescriptorRecordSize);
            CHECK(Le32(Bytes(back[i].data)) == 0x0102);
            CHECK(Le32(Bytes(back[i].data) + 1048) == lengths[i]);
        }
        CHECK(back[0].data.substr(4, 2) == "\x12\x01");
        // In the record the port key takes bytes 0 to 3, the device descriptor bytes 4 to 21 and
        // the configuration starts at 22. The length field stands at 1048, and the unused bytes
        // before it must be zero.
        CHECK(back[2].data.substr(22, 4) == std::string("\x09\x02\x22\x00", 4));
        CHECK(back[2].data.substr(22 + 34, 1048 - 22 - 34) == std::string(1048 - 22 - 34, '\0'));
        // Requests of the client's own never reach the server as URB data.
        s.record(kUsbRecordUrb, Urb(10, 1, 1, 2), 0x0102);
        const std::vector<Answer> after = s.awaitAnswers(1);
        REQUIRE(after.size() == 1);
        CHECK(after[0].code == kUsbRecordUrb);
    }
    SECTION("a configuration longer than the record is cut") {
        kit.configLength = 2000;
        s.busRecord(kUsbRecordDescriptors, "258");
        const std::vector<Answer> back = s.awaitAnswers(3);
        REQUIRE(back.size() == 3);
        // Answer 11 reports the real total of 2000, while answer 10 gives the length that fitted.
        // The cut keeps the configuration from running over the length field at byte 1048.
        CHECK(Le32(Bytes(back[1].data) + 1048) == 2000);
        CHECK(Le32(Bytes(back[2].data) + 1048) == kUsbConfigurationRoom);
        CHECK(back[2].data.substr(22 + 4, kUsbConfigurationRoom - 4) == std::string(kUsbConfigurationRoom - 4, '\x22'));
    }
    SECTION("unbind releases through the monitor and ends the relay") {
        s.busRecord(kUsbRecordUnbind, "1-258");
        CHECK(PushUsbDataFromServer(0x0102, Bytes(Urb(1, 1, 1, 0)), 44) == -1);  // the relay has left
        // The import registered rule 7 for the capture, and the unbind adds rule 8 for the
        // release. Both are withdrawn at the end, capture first, so no rule stays in the monitor
        // after the device is given back.
        REQUIRE(kit.rules.size() == 2);
        CHECK(Le32(kit.rules[1].data() + 4) == 1);  // the release rule
        CHECK(kit.withdrawn == std::vector<uint32_t>{7, 8});
        CHECK(kit.stops == 1);
        CHECK(kit.restarts.size() == 2);  // bind and release
        CHECK(Flags().back() == std::pair<uint16_t, uint32_t>{0x0102, 0});
    }
    SECTION("a release whose release rule is refused still withdraws the capture rule") {
        kit.registerFails = true;
        // 0 here, where the call does the release itself. In the failure cases below it answers 1,
        // because the relay has already given the device back.
        CHECK(ReleaseUsbDevice(0x0102) == 0);
        CHECK(kit.withdrawn == std::vector<uint32_t>{7});
        CHECK(kit.waitFor([&] { return kit.relaysRunning == 0; }));
    }
    // A device that is gone ends its relay, which gives it back; a read or write that fails
    // otherwise is issued again and nothing is lost.
    struct Failure {
        const char* what;
        bool gone;  // reads complete with 0 bytes
        // Windows error codes for the next reads and writes, used up one by one. 1167 means the
        // device is not connected and ends the relay; 31 (general failure) and 995 (operation
        // aborted) only make it try again.
        std::deque<uint32_t> reads, writes;
        bool ends;
    };
    const Failure failures[] = {
        {"a read of 0 bytes", true, {}, {}, true},
        {"a read: device not connected", false, {1167}, {}, true},
        {"a read failing with another error", false, {31}, {}, false},
        {"a write failing twice", false, {}, {31, 995}, false},
    };
    for (const Failure& f : failures) {
        SECTION(f.what) {
            {
                // The relay uses the kit at the same time. Holding the lock over all the changes
                // keeps it from seeing some of them without the others.
                std::lock_guard<std::mutex> g(kit.lock);
                kit.driverGone = f.gone;
                kit.readFailures = f.reads;
                kit.writeFailures = f.writes;
                kit.serviceLocked();  // the relay's first read is outstanding
            }
            if (f.ends) {
                CHECK(kit.waitFor([&] { return kit.relaysRunning == 0; }));
                CHECK(kit.stops == 1);
                CHECK(ReleaseUsbDevice(0x0102) == 1);
                continue;
            }
            const std::string in = Urb(9, 1, 1, 5);
            s.record(kUsbRecordUrb, in, 0x0102);
            const std::vector<Answer> back = s.awaitAnswers(1);
            REQUIRE(back.size() == 1);
            // The kit writes direction 0 into its answers. Bytes 6 and 7 are replaced here because
            // the relay is expected to restore the 1 of the request.
            CHECK(back[0].data == UsbDriverKit::Answer(in, std::string(5, '\xAB')).replace(6, 2, "\x01\x00", 2));
            // Exactly the request, once: the repeated writes have neither lost nor doubled any
            // bytes.
            CHECK(kit.toDriver == in);
            CHECK(kit.relaysRunning == 1);
            CHECK((kit.readFailures.empty() && kit.writeFailures.empty()));
        }
    }
    SECTION("the menu detaches through record 14 and the release") {
        // A table entry as it lies in memory: vendor, product and port key in the first six bytes,
        // the redirected flag at byte 8 and the present flag at byte 12, low byte first.
        uint8_t entry[16] = {0x6D, 0x04, 0x2B, 0xC5, 0x02, 0x01, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
        CHECK(SendUsbDriverAttach(entry));
        CHECK(DetachUsbDriverDevice(entry));
        const std::vector<Answer> back = s.answers();
        REQUIRE(back.size() == 2);
        CHECK((back[0].code == kUsbRecordAttach && back[1].code == kUsbRecordDetach));
        CHECK((back[1].completionId == 0x0102 && back[1].data == std::string(reinterpret_cast<char*>(entry), 16)));
        CHECK(kit.waitFor([&] { return kit.relaysRunning == 0; }));
    }
    SECTION("destroying the device gives every device back") {
        s.manager.devices.clear();
        CHECK(kit.waitFor([&] { return kit.relaysRunning == 0; }));
        CHECK(kit.stops == 1);
        // Only the port key is filled in, which would be enough to name the device. The call fails
        // because the session has no USB device left to send through.
        uint8_t entry[16] = {0, 0, 0, 0, 0x02, 0x01};
        CHECK_FALSE(SendUsbDriverAttach(entry));  // no device to send through
    }
    // The relay works on the kit, so it has to be gone before the fixture destroys the kit. In
    // sections that have ended the relay already, this returns at once.
    s.manager.devices.clear();
    CHECK(kit.waitFor([&] { return kit.relaysRunning == 0; }));
}

// A push while the last one has not been taken on waits; the driver's writes are held here, so
// the first push goes into a write, the second waits behind that write, and a third waits for
// the second.
TEST_CASE_METHOD(Fixture, "pushes take turns with the driver's writes, and none is lost") {
    UsbDriverSession s;
    s.busRecord(kUsbRecordImport, "1-258");
    REQUIRE(s.answers().size() == 1);
    // A held write has already handed its bytes over, so they show in toDriver, but it does not
    // complete. That lets the test see that a is under way while the relay cannot start the next
    // write.
    kit.holdWritesNow();
    const std::string a = Urb(1, 1, 0, 4) + "aaaa", b = Urb(2, 1, 0, 4) + "bbbb", c = Urb(3, 1, 0, 4) + "cccc";
    CHECK(PushUsbDataFromServer(0x0102, Bytes(a), uint32_t(a.size())) == 1);
    REQUIRE(kit.waitFor([&] { return kit.toDriver == a; }));
    CHECK(PushUsbDataFromServer(0x0102, Bytes(b), uint32_t(b.size())) == 1);
    // 0 means the push has not returned yet; it becomes 1 when the relay has taken the data and -1
    // when the data was dropped.
    std::atomic<int> third{0};
    std::thread pusher([&] { third = PushUsbDataFromServer(0x0102, Bytes(c), uint32_t(c.size())); });
    // The pause gives the push time to return wrongly. On a slow machine it could miss such a
    // return, but it cannot make a correct push fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CHECK(third == 0);  // still waiting: b is behind the driver's write of a

    SECTION("the driver taking the write lets the waiting push in; every byte arrives in order") {
        kit.releaseWrites();
        pusher.join();
        CHECK(third == 1);
        CHECK(kit.waitFor([&] { return kit.toDriver == a + b + c; }));
        CHECK(kit.waitFor([&] { return kit.requests.size() == 3; }));
        std::lock_guard<std::mutex> g(kit.lock);
        CHECK(kit.traces.end() == std::find_if(kit.traces.begin(), kit.traces.end(), [](const std::string& t) {
                  return t.find("dropped") != std::string::npos;
              }));
    }
    SECTION("the device going away ends the wait, and the push says it was dropped") {
        {
            std::lock_guard<std::mutex> g(kit.lock);
            kit.driverGone = true;
            // Completes the operations that are outstanding, so the relay notices the missing
            // device now instead of staying in its held write.
            kit.serviceLocked();
        }
        pusher.join();
        CHECK(third == -1);
        CHECK(kit.waitFor([&] { return kit.relaysRunning == 0; }));
        std::lock_guard<std::mutex> g(kit.lock);
        CHECK(kit.toDriver == a);  // b waited behind a write that the device never finished
        // 44 bytes of header and 4 of data make the 48 in the line. It must appear once, for c,
        // whose push was still waiting when the relay ended.
        CHECK(std::count(kit.traces.begin(), kit.traces.end(),
                         std::string(" = USB data for 0102 dropped (48 bytes): the relay has ended\n")) == 1);
    }
    SECTION("the connection going away ends the wait; the relay goes on with what it took") {
        ConnectionLost = true;
        pusher.join();
        // The flag is global and is cleared as soon as the waiting push has given up, because c is
        // pushed again below and must be accepted then.
        ConnectionLost = false;
        CHECK(third == -1);
        kit.releaseWrites();
        CHECK(kit.waitFor([&] { return kit.requests.size() == 2; }));
        CHECK(kit.toDriver == a + b);
        // The relay itself has survived the lost connection. c was dropped by the first attempt,
        // so it reaches the driver only through this second push, behind a and b.
        CHECK(PushUsbDataFromServer(0x0102, Bytes(c), uint32_t(c.size())) == 1);
        CHECK(kit.waitFor([&] { return kit.toDriver == a + b + c; }));
    }
    // Destroying a thread object that has not been joined ends the whole program, so this covers a
    // run in which no section joined it.
    if (pusher.joinable()) pusher.join();
    kit.releaseWrites();
    s.manager.devices.clear();
    CHECK(kit.waitFor([&] { return kit.relaysRunning == 0; }));
}

TEST_CASE_METHOD(Fixture, "the relay's own descriptor requests go in while a server push waits its turn") {
    UsbDriverSession s;
    s.busRecord(kUsbRecordImport, "1-258");
    REQUIRE(s.answers().size() == 1);
    // Keeps the device's answer to the first descriptor request back until both server pushes are
    // in place, so that the relay has to send its next request while they are pending.
    kit.holdAnswersNow();
    s.busRecord(kUsbRecordDescriptors, "1-258");
    REQUIRE(kit.waitFor([&] { return kit.requests.size() == 1; }));
    // A push into a held write, and one waiting behind it, pending when the device answers.
    kit.holdWritesNow();
    const std::string a = Urb(1, 1, 0, 4) + "aaaa", b = Urb(2, 1, 0, 4) + "bbbb";
    CHECK(PushUsbDataFromServer(0x0102, Bytes(a), uint32_t(a.size())) == 1);
    // The descriptor request is an in request, a bare header of 44 bytes; with the 48 bytes of a
    // that makes 92.
    REQUIRE(kit.waitFor([&] { return kit.toDriver.size() == kUsbUrbHeaderSize + a.size(); }));
    CHECK(PushUsbDataFromServer(0x0102, Bytes(b), uint32_t(b.size())) == 1);
    kit.releaseAnswers();
    std::vector<Answer> back = s.awaitAnswers(1);
    REQUIRE(back.size() == 1);
    CHECK(back[0].code == kUsbAnswerDevice);
    // The relay did not wait for itself: its request for the configuration follows b.
    kit.releaseWrites();
    REQUIRE(kit.waitFor([&] { return kit.requests.size() == 4; }));
    // The order is the device descriptor request, a, b, and then the configuration request. The
    // relay is the one that empties the buffer a push waits for, so waiting its turn like a server
    // push would block it for good.
    CHECK(kit.requests[2] == b);
    // The setup packet fills the last 8 bytes of the header, from byte 36 on: 0x80 and 6 ask for a
    // descriptor, and the type 2 is a configuration. Only 9 bytes are requested first, the fixed
    // part that tells the total length.
    const uint8_t* config = Bytes(kit.requests[3]);
    CHECK((config[36] == 0x80 && config[37] == 6 && config[39] == 2 && Le32(config + 20) == 9));
    s.manager.devices.clear();
    CHECK(kit.waitFor([&] { return kit.relaysRunning == 0; }));
}

TEST_CASE_METHOD(Fixture, "driver files come from the staging folder beside the executable") {
    struct Case {
        const char* what;
        std::string folder, name;
        bool x64File;
        std::string path;
    };
    // 243 characters. With "\stage\" and the 16 of "kvlusbclient.cat" the path has 266, past the
    // limit of 259.
    const std::string longFolder = "C:\\" + std::string(240, 'f');
    // The last case sits right at the limit: a folder of 244 characters gives 260 with
    // "\stage\x64\a.sys" but 256 with "\stage\a.sys". The longer path is given up and the plain
    // one is used, although the x64 file exists.
    const Case cases[] = {
        {"a driver with its x64 build", "C:\\kvlc", "kvlusbmon.sys", true, "C:\\kvlc\\stage\\x64\\kvlusbmon.sys"},
        {"a driver without it", "C:\\kvlc", "kvlusbmon.sys", false, "C:\\kvlc\\stage\\kvlusbmon.sys"},
        {"not a driver", "C:\\kvlc", "kvlusbclient.inf", true, "C:\\kvlc\\stage\\kvlusbclient.inf"},
        {"no executable path", "", "kvlusbmon.sys", false, ""},
        {"a path past 259 characters", longFolder, "kvlusbclient.cat", false, ""},
        {"the x64 path too long, the other not", "C:\\" + std::string(241, 'f'), "a.sys", true,
         "C:\\" + std::string(241, 'f') + "\\stage\\a.sys"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        kit.exeFolder = c.folder;
        kit.files.clear();
        // Put in place for any name, so the .inf case shows that only .sys files are looked for in
        // the x64 folder.
        if (c.x64File) kit.files.insert(c.folder + "\\stage\\x64\\" + c.name);
        CHECK(GetUsbStagingPath(c.name) == c.path);
    }
}

TEST_CASE_METHOD(Fixture, "the device installs the staged drivers that are not in place yet") {
    const std::string target = "C:\\windows\\system32\\drivers\\kvlusbmon.sys";
    // The form in which the kit notes a new service: its name, its display name and the file it
    // runs.
    const std::string service = "KvlUsbMon|KVL USB Monitor Driver|" + target;
    struct Case {
        const char* what;
        std::vector<std::string> staged;  // under C:\kvlc\stage
        bool clientDevice, monitorInPlace, managerRefused;
        // What creating the service answers. 1073 is Windows' code for a service that exists
        // already, and the start goes ahead; 5, access denied, stops before the start, although
        // the file has been copied by then.
        uint32_t serviceError;
        std::vector<std::string> packages, services, started;
        std::string copiedFrom;
    };
    const std::string inf = "C:\\kvlc\\stage\\kvlusbclient.inf";
    const Case cases[] = {
        {"nothing staged", {}, false, false, false, 0, {}, {}, {}, ""},
        {"the package's catalog alone starts its installation",
         {"kvlusbclient.cat"},
         false,
         false,
         false,
         0,
         {inf},
         {},
         {},
         ""},
        {"the client driver's device exists",
         {"kvlusbclient.sys", "kvlusbclient.inf"},
         true,
         false,
         false,
         0,
         {},
         {},
         {},
         ""},
        {"the monitor's x64 build is copied, its service made and started",
         {"x64\\kvlusbmon.sys"},
         false,
         false,
         false,
         0,
         {},
         {service},
         {"KvlUsbMon"},
         "C:\\kvlc\\stage\\x64\\kvlusbmon.sys"},
        {"a service that exists is started",
         {"kvlusbmon.sys"},
         false,
         false,
         false,
         1073,
         {},
         {service},
         {"KvlUsbMon"},
         "C:\\kvlc\\stage\\kvlusbmon.sys"},
        {"a service refused is not started",
         {"kvlusbmon.sys"},
         false,
         false,
         false,
         5,
         {},
         {service},
         {},
         "C:\\kvlc\\stage\\kvlusbmon.sys"},
        {"the monitor's file in place: the service is left alone",
         {"kvlusbmon.sys"},
         false,
         true,
         false,
         0,
         {},
         {},
         {},
         ""},
        {"no service control manager: nothing copied", {"kvlusbmon.sys"}, false, false, true, 0, {}, {}, {}, ""},
    };
    // Constructing a KvlUsbDevice is all that is needed: the installation runs in its constructor.
    // The cases share one kit, so its files and everything it has noted are cleared before each.
    for (const Case& c : cases) {
        CAPTURE(c.what);
        kit.files.clear();
        for (const std::string& name : c.staged) kit.files.insert("C:\\kvlc\\stage\\" + name);
        kit.clientDevice = c.clientDevice;
        kit.monitorFile = c.monitorInPlace;
        kit.managerRefused = c.managerRefused;
        kit.serviceError = c.serviceError;
        kit.packages.clear(), kit.services.clear(), kit.started.clear(), kit.copies.clear(), kit.sleeps.clear();
        { KvlUsbDevice device(41, nullptr); }
        CHECK(kit.packages == c.packages);
        CHECK(kit.sleeps == (c.packages.empty() ? std::vector<uint32_t>{} : std::vector<uint32_t>{10}));
        CHECK(kit.services == c.services);
        CHECK(kit.started == c.started);
        // Every service manager handle that was opened must be closed again, on the refused and
        // failing paths too.
        CHECK(kit.managersOpen == 0);
        if (c.copiedFrom.empty()) {
            CHECK(kit.copies.empty());
        } else {
            CHECK(kit.copies == std::vector<std::pair<std::string, std::string>>{{c.copiedFrom, target}});
            // A second device finds the file in place and touches nothing.
            kit.services.clear(), kit.started.clear();
            { KvlUsbDevice again(42, nullptr); }
            // The first device's copy now counts as the file in place, so the count stays at 1.
            // The service is left alone as well, as in the case where the file was there from the
            // start.
            CHECK(kit.copies.size() == 1);
            CHECK((kit.services.empty() && kit.started.empty()));
        }
    }
}

TEST_CASE_METHOD(Fixture, "the USB menu in driver mode reaches the driver half, whose binds tick the menu") {
    // Connects the menu's list to the real driver half in both directions. From here on a bind
    // sets the flags in the device list, where ticked() reads them, and a menu command goes out as
    // a record of the session.
    InstallUsbDriverMode();
    ResetUsbDeviceLists();
    kit.addDevice("USB\\ROOT_HUB30\\4&1", "USB\\VID_1D6B&PID_0003&REV_0515", "Port_#0001.Hub_#0002");
    UsbDriverSession s;
    REQUIRE(RefreshUsbDriverModeList());
    std::vector<UsbDriverTableEntry> table = GetUsbDriverTable();
    REQUIRE(table.size() == 1);  // the root hub is left out
    CHECK((table[0].vendorId == 0x046D && table[0].productId == 0xC52B && table[0].portKey == 0x0102));
    // Reads the flag from the driver table and from the menu's list together, because the two
    // copies have to agree after each step.
    const auto ticked = [] {
        return std::make_pair(GetUsbDriverTable()[0].redirected, GetUsbDeviceList()[0].redirected);
    };

    SECTION("an import ticks the device; unticking sends record 14 and gives the device back") {
        s.busRecord(kUsbRecordImport, "1-258");
        REQUIRE(s.answers().size() == 1);
        CHECK(ticked() == std::make_pair(1u, 1u));
        CHECK(RunUsbDeviceCommand(0, nullptr));
        const std::vector<Answer> a = s.answers();
        REQUIRE(a.size() == 1);
        CHECK((a[0].deviceId == 40 && a[0].completionId == 0x0102 && a[0].code == kUsbRecordDetach));
        // The entry is sent as it was before the change, so the flag at byte 8 is still 1 here. In
        // the attach record of the next section it is still 0.
        const uint8_t entry[16] = {0x6D, 0x04, 0x2B, 0xC5, 0x02, 0x01, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
        CHECK(a[0].data == std::string(reinterpret_cast<const char*>(entry), 16));
        CHECK(kit.waitFor([&] { return kit.relaysRunning == 0; }));
        CHECK(kit.stops == 1);
        CHECK(Le32(kit.rules.back().data() + 4) == 1);  // the release rule
        CHECK(ticked() == std::make_pair(0u, 0u));
    }
    SECTION("ticking needs the monitor driver's file, then sends record 13") {
        // With neither the monitor driver's file nor USBDevicesExpose the command refuses and
        // sends nothing. Once the file exists, the same command goes through.
        CHECK_FALSE(RunUsbDeviceCommand(0, nullptr));
        CHECK(s.answers().empty());
        kit.monitorFile = true;
        CHECK(RunUsbDeviceCommand(0, nullptr));
        const std::vector<Answer> a = s.answers();
        REQUIRE(a.size() == 1);
        CHECK((a[0].code == kUsbRecordAttach && a[0].completionId == 0x0102));
        const uint8_t entry[16] = {0x6D, 0x04, 0x2B, 0xC5, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
        CHECK(a[0].data == std::string(reinterpret_cast<const char*>(entry), 16));
        CHECK(ticked() == std::make_pair(1u, 1u));
    }
    SECTION("the session's end gives captured devices back and unticks them") {
        s.busRecord(kUsbRecordImport, "258");
        CHECK(ticked() == std::make_pair(1u, 1u));
        s.manager.devices.clear();
        CHECK(kit.waitFor([&] { return kit.relaysRunning == 0; }));
        CHECK(ticked() == std::make_pair(0u, 0u));
    }
    s.manager.devices.clear();
    CHECK(kit.waitFor([&] { return kit.relaysRunning == 0; }));
    // The fixture's destructor takes back only the table hooks. The menu's hooks and the lists
    // built from this kit have to be removed here, or later test cases would find them.
    SetUsbDriverModeHooks(UsbDriverModeHooks{});
    ResetUsbDeviceLists();
}

TEST_CASE("the release handshake waits for a matching answer, at most its time-out") {
    CaptureStream sink;
    WQPRequestWriter writer(&sink, nullptr, 0x91, 0);
    SECTION("no answer: false after the time-out") {
        const auto start = std::chrono::steady_clock::now();
        CHECK_FALSE(RequestUsbRelease(&writer, 0x046D, 0xC52B, 30));
        // The answer must not come early: without a reply the call has to use up its full 30 ms.
        // The steady clock is used so that a change of the system time cannot disturb the
        // comparison.
        CHECK(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(30));
        const std::vector<std::vector<uint8_t>> sent = DrainQueuedRequests(writer);
        REQUIRE(sent.size() == 1);
        // event form 4, device id 0, kind 3, code 1, 8 bytes of ids
        CHECK(std::vector<uint8_t>(sent[0].begin() + 4, sent[0].end()) ==
              std::vector<uint8_t>{4, 0, 0, 0, 0, 0, 0, 0, 3, 0, 1, 0, 8, 0, 0, 0, 0x6D, 0x04, 0, 0, 0x2B, 0xC5, 0, 0});
    }
    struct Case {
        const char* what;
        UsbReleaseAnswer answer;
        bool result;
    };
    for (const Case& c :
         {Case{"yes for the device", {1, 0x046D, 0xC52B}, true}, Case{"no for the device", {0, 0x046D, 0xC52B}, false},
          Case{"yes for another device", {1, 0x046D, 0xC52C}, false}}) {
        CAPTURE(c.what);
        std::thread server([&] {
            // answers as soon as the request is out, however soon that is
            while (writer.queue()->count() == 0) std::this_thread::yield();
            PostUsbReleaseAnswer(c.answer);
        });
        // 5000 ms is only an upper bound, since the server thread answers as soon as it sees the
        // request.
        CHECK(RequestUsbRelease(&writer, 0x046D, 0xC52B, 5000) == c.result);
        server.join();
        // The next server thread waits for a non-zero count, so a request left in the queue would
        // make it answer before the new one has been sent.
        DrainQueuedRequests(writer);
    }
}
