/*
 * Exercises the channel tunnel's two entry points, TunnelChannelSetup (operation 117) and
 * TunnelDeviceRequest (operation 118), with byte messages built here, and reads the answers from
 * the writer's queue. A set-up fills a slot or starts a service by keyword, and later requests for
 * that slot and type reach it; dynamic-channel requests also need a period opened by last_drdynvc.
 * Drives, printers, hot-plug threads and platform calls are replaced by hooks with fixed answers.
 * The hooks, the settings and the tunnel are global state, which the fixture prepares before a
 * test and clears after it.
 */
#include <catch2/catch.hpp>

#include <algorithm>
#include <cJSON.h>
#include <cstring>
#include <string>
#include <vector>

#include "../common/Bytes.h"
#include "../protocol/CaptureStream.h"
#include "EchoPlugin.h"
#include "devices/ChannelPlatform.h"
#include "devices/ChannelTunnel.h"
#include "devices/RdpdrCore.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/XErrors.h"
#include "protocol/XMorvoRequests.h"

namespace {

// One minor-92 answer as the writer holds it.
struct Answer {
    // used counts the bytes of data that matter; data can be longer, because an answer may come in
    // a larger block (600 bytes of 1024, for instance).
    uint32_t clientIndex = 0, used = 0;
    std::string numbers;  // the three 2-byte fields
    std::vector<uint8_t> data;
    std::string text() const { return std::string(data.begin(), data.end()); }
};

struct Fixture {
    Fixture() {
        ResetChannelTunnel();
        SettingsResetForTest();
        ChannelPlatformHooks hooks;
        hooks.osVersion = [](uint32_t* major, uint32_t* minor, uint32_t* build) {
            *major = 10, *minor = 0, *build = 19045;
            return true;
        };
        // 3 is a fixed drive, 2 a removable one and 1 no drive, as GetDriveType counts them.
        hooks.driveType = [](char letter) { return letter == 'C' || letter == 'D' ? 3u : letter == 'E' ? 2u : 1u; };
        hooks.environment = [](const char* name, std::string* value) {
            if (strcmp(name, "USERPROFILE") != 0) return false;
            *value = "C:\\users\\kim";
            return true;
        };
        // The length is given because the list contains zero bytes; without it the string would
        // end after the first drive.
        hooks.logicalDriveStrings = [] { return std::string("C:\\\0D:\\\0", 8); };
        SetChannelPlatformHooks(hooks);
    }
    ~Fixture() {
        // The tunnel goes first, while the hooks are still in place: its reset calls stopHotplug
        // for the threads it started.
        ResetChannelTunnel();
        SettingsResetForTest();
        SetChannelPlatformHooks(ChannelPlatformHooks{});
        SetTunnelDriveService(nullptr);
        SetTunnelPrinterHooks(TunnelPrinterHooks{});
        SetChannelAddinEntry("XPSRD", "", AddinEntry{});
    }
    // Replaces the earlier settings rather than adding to them, so a test can load {} to stop
    // sharing something again.
    void settings(const char* json) { SettingsStoreLoad(cJSON_Parse(json)); }
    uint8_t setup(uint32_t slot, uint32_t type, const std::string& keyword, uint32_t client = 1) {
        Bytes b;
        // Ten bytes come before the keyword, which has no terminator. The return value is the
        // status of the call, and 0 does not promise an answer: a drive that is not shared also
        // returns 0 and shows as an empty queue.
        b.u16(client).u16(slot).u16(type).u32(uint32_t(keyword.size())).text(keyword);
        return TunnelChannelSetup(b.bytes.data(), uint32_t(b.bytes.size()), &w.writer);
    }
    uint8_t request(uint32_t function, uint32_t slot, uint32_t type, const std::vector<uint8_t>& data,
                    uint32_t completion = 9, uint32_t client = 1) {
        Bytes b;
        // A 16-byte header: five 2-byte numbers, slot and type in one byte each, and the 4-byte
        // data length. A device's answer repeats the completion number.
        b.u16(client).u16(function).u16(5).u16(6).u16(completion).u8(slot).u8(type).u32(uint32_t(data.size()));
        b.bytes.insert(b.bytes.end(), data.begin(), data.end());
        return TunnelDeviceRequest(b.bytes.data(), uint32_t(b.bytes.size()), &w.writer);
    }
    uint8_t endMarker() {
        // Four bytes are enough here: client 1 and 0xFFFF in place of the function number, which
        // ends a dynamic-channel period.
        const uint8_t end[4] = {1, 0, 0xFF, 0xFF};
        return TunnelDeviceRequest(end, 4, &w.writer);
    }
    std::vector<Answer> answers() {
        std::vector<Answer> out;
        // Drains the queue, so a call returns the answers since the last one. A popped request
        // belongs to this function, which deletes it once its fields are copied.
        while (w.writer.queue()->count() > 0) {
            WQPClientRequest* r = nullptr;
            if (!w.writer.queue()->pop(r) || !r) continue;
            auto* a = dynamic_cast<XMorvoProxyGetRdpdrData*>(r);
            REQUIRE(a);
            Answer answer;
            answer.clientIndex = a->clientIndex;
            answer.used = a->value;
            // The payload starts with three 2-byte text numbers; the data begin at byte 6.
            answer.numbers.assign(a->payload.begin(), a->payload.begin() + 6);
            answer.data.assign(a->payload.begin() + 6, a->payload.end());
            out.push_back(answer);
            delete r;
        }
        return out;
    }
    Answer one() {
        std::vector<Answer> all = answers();
        // Fails on no answer as well as on several, so earlier answers must have been taken before
        // the call under test.
        REQUIRE(all.size() == 1);
        return all[0];
    }
    CurrentWriter w;
};

std::string N(const char* slot, const char* type, const char* code) {
    // A single digit is filled up with a zero byte, and two digits use the whole field: slot 0,
    // type 14, code 8 is '0' 0 '1' '4' '8' 0.
    auto field = [](const char* v) { return strlen(v) == 1 ? std::string(v) + '\0' : std::string(v); };
    return field(slot) + field(type) + field(code);
}

// Writes `body` bytes after the header and answers with a status of its own.
uint32_t g_body = 0;
// The drive of the last call, to tell which one a slot leads to after it is set up again.
TunnelDrive* g_served = nullptr;
uint32_t FakeDrive(TunnelDrive* drive, rdpdr_irp* irp) {
    g_served = drive;
    // The output already holds the 16-byte header, so the answer is 16 + g_body bytes long.
    irp->output->zeros(g_body);
    irp->IoStatus = 0x103;
    return irp->Complete(irp);
}

}  // namespace

TEST_CASE("operation 117: host name, desktop version and the lengths it checks") {
    Fixture f;
    REQUIRE(f.setup(0, 8, "comp-name") == 0);
    Answer a = f.one();
    char host[80] = {};
    // One byte less than the buffer, so that the last one stays zero even if the name fills the
    // rest.
    gethostname(host, 79);
    CHECK(a.text() == std::string(host) + '\0');
    CHECK(a.numbers == N("0", "8", "1"));

    REQUIRE(f.setup(0, 8, "desktop-os") == 0);
    // The length 3 takes in the zero byte that the answer carries.
    CHECK(f.one().text() == std::string("10", 3));

    // Major, minor and build, then the expected number. Windows 10 and 11 share major 10 and are
    // told apart by the build; 6.3 and 5.1 have no number of their own and give 0.
    const std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> versions = {
        {10, 0, 19045, 10}, {10, 0, 22621, 11}, {6, 3, 9600, 0}, {6, 1, 7601, 7}, {6, 2, 9200, 8}, {5, 1, 0, 0}};
    for (const auto& v : versions)
        CHECK(DesktopOsNumber(std::get<0>(v), std::get<1>(v), std::get<2>(v)) == std::get<3>(v));
    f.settings(R"({"UseImagesetterDriver": 1})");
    // The same version gave 11 above; the setting puts 7 in its place.
    CHECK(DesktopOsNumber(10, 0, 22621) == 7);

    // "comp-name" for slot 1 is a drive path like any other text (and not a shared one).
    REQUIRE(f.setup(1, 8, "comp-name") == 0);
    CHECK(f.answers().empty());

    // The fixed part of a set-up is 10 bytes: client, slot and type of 2 bytes each and a 4-byte
    // length. A length that does not fit gives BadLength, and a slot out of range gives BadValue
    // for drives (8) and printers (4) alike.
    const std::vector<std::pair<std::vector<uint8_t>, uint8_t>> malformed = {
        {{1, 0, 0, 0, 8, 0, 0, 0, 0}, kvlc::BadLength},                 // 9 bytes
        {{1, 0, 0, 0, 8, 0, 3, 0, 0, 0, 'a', 'b'}, kvlc::BadLength},    // 10 + 2 of 3
        {{1, 0, 0, 0, 8, 0, 0xFF, 0xFF, 0xFF, 0xFF}, kvlc::BadLength},  // negative n
        {{1, 0, 40, 0, 8, 0, 1, 0, 0, 0, 'x'}, kvlc::BadValue},         // slot 40
        {{1, 0, 40, 0, 4, 0, 1, 0, 0, 0, 'x'}, kvlc::BadValue},
    };
    for (const auto& m : malformed)
        CHECK(TunnelChannelSetup(m.first.data(), uint32_t(m.first.size()), &f.w.writer) == m.second);
    CHECK(f.answers().empty());
    CHECK(ChannelTunnelMode.load());
}

TEST_CASE("operation 118: lengths, unset slots and completions as the device left them") {
    Fixture f;
    // Four bytes short of the 16-byte header.
    std::vector<uint8_t> twelve = {1, 0, 3, 1, 0, 0, 0, 0, 9, 0, 3, 8};
    CHECK(TunnelDeviceRequest(twelve.data(), 12, &f.w.writer) == kvlc::BadLength);
    Bytes shortData;
    // The header announces 4 data bytes and 1 follows.
    shortData.u16(1).u16(301).u16(0).u16(0).u16(9).u8(3).u8(8).u32(4).u8(1);
    CHECK(TunnelDeviceRequest(shortData.bytes.data(), uint32_t(shortData.bytes.size()), &f.w.writer) ==
          kvlc::BadLength);
    CHECK(f.request(301, 40, 8, {}) == kvlc::BadValue);
    CHECK(f.answers().empty());

    // Slot 3 was never set up: no device is called.
    REQUIRE(f.request(301, 3, 8, {1, 2, 3, 4}) == 0);
    Answer a = f.one();
    CHECK(a.used == 16);
    // After the first 4 bytes come slot 3, completion 9 and status 0xC00000C0, each little-endian.
    CHECK(ToHex(a.data) == "72 44 43 49 03 00 00 00 09 00 00 00 C0 00 00 C0");
    CHECK(a.numbers == N("3", "8", "0"));

    f.settings(R"({"DevicesDriveRedirect": 1, "DevicesDriveList": "D"})");
    SetTunnelDriveService(FakeDrive);
    // The + stands for the colon, so the drive opens on D:\data, which the settings share through
    // the D in the list.
    REQUIRE(f.setup(3, 8, "D+\\data") == 0);
    CHECK(f.one().data == std::vector<uint8_t>{0});
    CHECK(TunnelDriveAt(3)->path == u"D:\\data");
    // The device data has room for "kvlhare" and its zero byte, and stays empty.
    CHECK((TunnelDriveAt(3)->data.capacity() == 8 && TunnelDriveAt(3)->data.position() == 0));

    // Makes the whole answer 600 bytes, header included.
    g_body = 600 - 16;
    REQUIRE(f.request(301, 3, 8, {1, 2, 3, 4}, 0x77) == 0);
    a = f.one();
    // 600 bytes are valid in a block of 1024. The header repeats the request's completion 0x77 and
    // carries the status 0x103 that FakeDrive set.
    CHECK(a.used == 600);
    CHECK(a.data.size() == 1024);
    CHECK(ToHex(std::vector<uint8_t>(a.data.begin(), a.data.begin() + 16)) ==
          "72 44 43 49 03 00 00 00 77 00 00 00 03 01 00 00");

    // Another type calls no device: the bare header with status 0.
    REQUIRE(f.request(0, 0, 30, {}) == 0);
    a = f.one();
    CHECK(a.used == 16);
    CHECK(a.data.size() == 256);

    // The slot set up again: the new drive takes the slot and the current record, the old one
    // goes with its open files, and the slot's requests reach the new drive.
    static int closed = 0;
    struct OpenFile : TunnelDrive::File {
        ~OpenFile() override { ++closed; }
    };
    REQUIRE(TunnelDriveAt(3)->files.add(5, std::make_unique<OpenFile>()));
    REQUIRE(f.setup(3, 8, "D:\\other") == 0);
    CHECK(f.one().data == std::vector<uint8_t>{0});
    // Replacing the drive destroys the old one, and the file added above goes with it.
    CHECK(closed == 1);
    CHECK(TunnelDriveAt(3)->path == u"D:\\other");
    CHECK(CurrentTunnelDrive() == TunnelDriveAt(3));
    REQUIRE(f.request(301, 3, 8, {}) == 0);
    CHECK(f.one().used == 600);
    // The pointer is compared because both drives are served by FakeDrive and would give the same
    // bytes.
    CHECK(g_served == TunnelDriveAt(3));
}

TEST_CASE("server-chosen drive paths are taken only where the settings share them") {
    Fixture f;
    // Each row has the settings, a path and whether it is shared. Drive letters match in either
    // case and with either slash. The home folder is compared by whole names, so kimberly does not
    // pass for kim, and its parent folder is not shared with it. The path with .. is refused
    // although it starts on the shared drive D, and so is the network path.
    const std::vector<std::tuple<const char*, const char*, bool>> cases = {
        {R"({})", "C:\\", false},
        {R"({"DevicesDriveRedirect": 1})", "C:\\", true},  // an empty list shares the fixed drives
        {R"({"DevicesDriveRedirect": 1})", "E:\\", false},
        {R"({"DevicesDriveRedirect": 1, "DevicesDriveList": "D"})", "C+", false},
        {R"({"DevicesDriveRedirect": 1, "DevicesDriveList": "D"})", "d:/work", true},
        {R"({"DevicesDriveRedirect": 1, "DevicesDriveList": "D"})", "D:\\work\\..\\..\\x", false},
        {R"({"DevicesDriveRedirect": 1})", "\\\\server\\share", false},
        {R"({"DevicesUsbRedirect": 1})", "E:\\", true},
        {R"({"DevicesUsbRedirect": 1})", "C:\\", false},
        {R"({"DevicesHomeRedirect": 1})", "C:\\Users\\Kim\\docs", true},
        {R"({"DevicesHomeRedirect": 1})", "C:\\users\\kimberly", false},
        {R"({"DevicesHomeRedirect": 1})", "C:\\users", false},
    };
    for (const auto& c : cases) {
        INFO(std::get<0>(c) << " " << std::get<1>(c));
        f.settings(std::get<0>(c));
        CHECK(TunnelPathShared(std::get<1>(c)) == std::get<2>(c));
        // A refusal is a successful call without an answer, so the queue is what tells the cases
        // apart.
        REQUIRE(f.setup(2, 8, std::get<1>(c)) == 0);
        CHECK(f.answers().size() == (std::get<2>(c) ? 1u : 0u));
    }

    f.settings(R"({})");
    REQUIRE(f.setup(4, 8, "home-drive") == 0);
    CHECK(f.answers().empty());
    f.settings(R"({"DevicesHomeRedirect": 1})");
    // The path comes from the USERPROFILE hook. The set-up depends on the home setting: without
    // it, just above, nothing was answered.
    REQUIRE(f.setup(4, 8, "home-drive") == 0);
    CHECK(f.one().numbers == N("4", "8", "0"));
    CHECK(TunnelDriveAt(4)->path == u"C:\\users\\kim");

    REQUIRE(f.setup(5, 8, "get-drives") == 0);
    Answer drives = f.one();
    // The hook's list is passed on with its zero bytes.
    CHECK(drives.text() == std::string("C:\\\0D:\\\0", 8));
    CHECK(drives.numbers == N("5", "8", "2"));
}

namespace {
// The hot-plug threads the double started (their contexts and windows) and the windows it ended.
struct HotplugThreads {
    std::vector<HotplugContext*> contexts;
    std::vector<void*> stopped;
    bool refuse = false;
};
// The hook lambdas capture nothing and find the test's record through this pointer.
HotplugThreads* g_hotplug = nullptr;
}  // namespace

TEST_CASE("every usb_hotplug set-up starts a thread of its own, all ended by the teardown") {
    HotplugThreads threads;  // outlives the fixture, whose teardown ends the threads
    g_hotplug = &threads;
    Fixture f;
    // Starts from the fixture's hooks, so that the drive types and the others stay in force.
    ChannelPlatformHooks hooks = GetChannelPlatformHooks();
    hooks.startHotplug = [](HotplugContext* context, void** window) {
        if (g_hotplug->refuse) return false;
        // The window is a made-up handle that counts the starts, 1, 2 and 3, so that the ends can
        // be matched to them later.
        g_hotplug->contexts.push_back(context);
        *window = reinterpret_cast<void*>(uintptr_t(g_hotplug->contexts.size()));
        return true;
    };
    hooks.stopHotplug = [](void* window) { g_hotplug->stopped.push_back(window); };
    hooks.volumeReadable = [](char) { return true; };
    SetChannelPlatformHooks(hooks);

    // Set-ups for clients 3, 4 and 3 again, and one whose thread cannot start (no answer).
    struct Setup {
        uint32_t client;
        bool refused;
    };
    // Client 3 comes twice and must get a second thread. The refused start leaves no context, so
    // four set-ups make three.
    for (const Setup& s : {Setup{3, false}, Setup{4, false}, Setup{3, false}, Setup{5, true}}) {
        CAPTURE(s.client);
        threads.refuse = s.refused;
        REQUIRE(f.setup(0, 8, "usb_hotplug", s.client) == 0);
        const std::vector<Answer> answers = f.answers();
        // The call returned 0 all the same; the missing answer is the sign that no thread runs.
        if (s.refused) {
            CHECK(answers.empty());
            continue;
        }
        REQUIRE(answers.size() == 1);
        CHECK(answers[0].numbers == N("0", "8", "7"));
    }
    REQUIRE(threads.contexts.size() == 3);
    // Each thread's notices carry its own set-up's client index.
    const uint32_t clients[] = {3, 4, 3};
    for (size_t i = 0; i < 3; ++i) {
        CAPTURE(i);
        // The volume mask has one bit for each letter from A, so E is bit 4, or 0x10. The context
        // alone decides which client the notice is addressed to.
        drive_hotplug_volume_change(threads.contexts[i], kDeviceArrival, 1u << ('E' - 'A'));
        Answer notice = f.one();
        CHECK(notice.clientIndex == clients[i]);
        CHECK(notice.used == 4);
        CHECK(notice.numbers == N("0", "56", "0"));
        CHECK(notice.data == std::vector<uint8_t>{1, 'E', 0, 0});
    }
    CHECK(threads.stopped.empty());
    // Ends the threads in the order they were started. The fixture's destructor resets once more,
    // while the record that stopHotplug writes to still exists.
    ResetChannelTunnel();
    CHECK(threads.stopped == std::vector<void*>{reinterpret_cast<void*>(1), reinterpret_cast<void*>(2),
                                                reinterpret_cast<void*>(3)});
}

TEST_CASE("printers: the default first, a driver named by the server, unknown names unanswered") {
    Fixture f;
    // A has a driver of its own; B has none but is the default, which puts it first in the list
    // although it is found second.
    SetTunnelPrinterHooks({[](std::vector<TunnelPrinter>* printers) {
        *printers = {{"A", "Driver A", false}, {"B", "", true}};
        return true;
    }});
    REQUIRE(f.setup(0, 4, "get-printers") == 0);
    Answer a = f.one();
    CHECK(a.text() == "B;A;");
    CHECK(a.numbers == N("0", "4", "6"));
    // The text after the semicolon is the driver the server chose for B, and the answer repeats
    // it.
    REQUIRE(f.setup(3, 4, "B;X") == 0);
    CHECK(f.one().text() == "X");
    // With no driver from the server and none of its own, B is answered "none".
    REQUIRE(f.setup(4, 4, "B") == 0);
    CHECK(f.one().text() == "none");
    REQUIRE(f.setup(5, 4, "A") == 0);
    CHECK(f.one().numbers == N("5", "4", "5"));
    REQUIRE(f.setup(6, 4, "Nobody") == 0);
    CHECK(f.answers().empty());
}

namespace {

uint32_t EchoEntry(DvcEntryPoints& points) { return points.RegisterPlugin("XPSRD", std::make_unique<EchoPlugin>()); }

// A dynamic-channel period with the echo plug-in's channel 5 open; the answers so far are dropped.
void OpenEcho(Fixture& f) {
    SetChannelAddinEntry("XPSRD", "", AddinEntry{EchoEntry, nullptr, nullptr});
    // The order matters: xpsrd loads the plug-in, last_drdynvc opens the period, and then the
    // channel can be created. In the request, 0x10 is the create command and 5 the channel number,
    // followed by the channel name and its zero byte.
    REQUIRE(f.setup(0, 14, "xpsrd") == 0);
    REQUIRE(f.setup(0, 14, "last_drdynvc") == 0);
    REQUIRE(f.request(0, 0, 14, {0x10, 5, 'E', 'C', 'H', 'O', 0}) == 0);
    f.answers();
}

}  // namespace

TEST_CASE("dynamic channels: the period from last_drdynvc to an end marker, and skip-next-end") {
    Fixture f;
    SetChannelAddinEntry("XPSRD", "", AddinEntry{EchoEntry, nullptr, nullptr});
    const std::vector<uint8_t> create = {0x10, 5, 'E', 'C', 'H', 'O', 0};

    // No period is open yet, so the request is refused; the number in the text is the request's
    // type.
    REQUIRE(f.request(0, 0, 14, create) == 0);
    Answer a = f.one();
    CHECK(a.text() == "error 14");
    CHECK(a.used == 8);

    REQUIRE(f.setup(0, 14, "xpsrd") == 0);
    CHECK(f.one().data == std::vector<uint8_t>{0});
    REQUIRE(f.setup(0, 14, "last_drdynvc") == 0);
    a = f.one();
    // A JSON array with the echo plug-in's channel name, closed by a zero byte.
    CHECK(a.text() == std::string("[\"ECHO\"]") + '\0');
    CHECK(a.numbers == N("0", "14", "8"));
    // A second period: the plug-in is not initialised again.
    REQUIRE(f.setup(0, 14, "last_drdynvc") == 0);
    CHECK(f.one().text() == std::string("[\"ECHO\"]") + '\0');

    // Client 7 differs from the set-up's client 1, to show which of the two the response is
    // addressed to.
    REQUIRE(f.request(0, 0, 14, create, 9, 7) == 0);
    std::vector<Answer> all = f.answers();
    REQUIRE(all.size() == 2);
    // The create response goes first, to the dynamic client index and the current channel number.
    CHECK(all[0].clientIndex == 7);
    CHECK(all[0].used == 6);
    CHECK(ToHex(std::vector<uint8_t>(all[0].data.begin(), all[0].data.begin() + 6)) == "10 05 00 00 00 00");
    // The second answer is the acknowledgement of the request itself and carries no data.
    CHECK(all[1].used == 0);
    CHECK(all[1].data.empty());

    REQUIRE(f.request(0, 0, 14, {0x30, 5, 'h', 'i'}, 9, 7) == 0);
    all = f.answers();
    REQUIRE(all.size() == 2);
    // The echo carries the dynamic channel's number 5 in the slot field, although the request was
    // made for slot 0.
    CHECK(all[0].numbers == N("5", "14", "0"));
    CHECK(ToHex(std::vector<uint8_t>(all[0].data.begin(), all[0].data.begin() + 4)) == "30 05 68 69");

    // (A reset the display layer keeps is ignored once: tests/display, the control messages.)
    REQUIRE(f.endMarker() == 0);
    // The end marker closed the channel along with the period, so data for it are refused as they
    // were at the start.
    REQUIRE(f.request(0, 0, 14, {0x30, 5, 'h'}, 9, 7) == 0);
    CHECK(f.one().text() == "error 14");
    CHECK(TunnelDrdynvc()->manager->channelCount() == 0);
}

TEST_CASE("a fragmented message echoed through the tunnel: whole 1600-byte blocks, zero after each PDU") {
    Fixture f;
    OpenEcho(f);

    std::vector<uint8_t> message(3000);
    // 13 is odd, so the pattern repeats after 256 bytes and not sooner, and a copy from a slightly
    // wrong offset shows.
    for (size_t i = 0; i < message.size(); ++i) message[i] = uint8_t(i * 13 + 1);
    // 0x24 begins a fragmented message with a 2-byte total length: B8 0B is 0x0BB8, or 3000. The
    // 0x30 PDU below carries the other 2000 bytes.
    std::vector<uint8_t> first = {0x24, 5, 0xB8, 0x0B};
    first.insert(first.end(), message.begin(), message.begin() + 1000);
    std::vector<uint8_t> rest = {0x30, 5};
    rest.insert(rest.end(), message.begin() + 1000, message.end());
    REQUIRE(f.request(0, 0, 14, first) == 0);
    // The message is not complete yet, so the plug-in has nothing to echo.
    REQUIRE(f.answers().size() == 1);  // the acknowledgement only
    REQUIRE(f.request(0, 0, 14, rest) == 0);
    std::vector<Answer> all = f.answers();
    REQUIRE(all.size() == 3);  // two PDUs of the echo, then the acknowledgement

    // Each PDU leaves in a 1600-byte block; the second reuses the first one's buffer.
    const struct {
        uint32_t used;
        std::vector<uint8_t> header;
        // The split follows from the block size: after a 4-byte header 1596 bytes fit into 1600,
        // and the remaining 1404 with a 2-byte header make 1406.
        size_t from, count;
    } pdus[] = {{1600, {0x24, 5, 0xB8, 0x0B}, 0, 1596}, {1406, {0x30, 5}, 1596, 1404}};
    for (size_t i = 0; i < 2; ++i) {
        const Answer& a = all[i];
        INFO("PDU " << i);
        REQUIRE(a.data.size() == 1600);
        CHECK(a.used == pdus[i].used);
        CHECK(std::equal(pdus[i].header.begin(), pdus[i].header.end(), a.data.begin()));
        const auto payload = a.data.begin() + pdus[i].header.size();
        CHECK(std::equal(payload, payload + pdus[i].count, message.begin() + pdus[i].from));
        // The second PDU leaves 194 bytes of its block unused. The reused buffer held payload of
        // the first PDU there, so they have to be zeroed before it is sent.
        CHECK(std::all_of(a.data.begin() + a.used, a.data.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST_CASE("with the connection lost, dynamic-channel output and hot-plug notices are not sent") {
    Fixture f;
    OpenEcho(f);
    struct Lost {
        // A guard object, because a failed REQUIRE throws: the flag is global and would otherwise
        // stay set for later tests.
        Lost() { ConnectionLost.store(true); }
        ~Lost() { ConnectionLost.store(false); }
    };
    {
        Lost lost;
        REQUIRE(f.request(0, 0, 14, {0x30, 5, 'h', 'i'}) == 0);
        SendDriveHotplugNotice(1, 1, 'E');
        // Only the acknowledgement, which goes to the writer the test hands over: no echo, no notice.
        CHECK(f.answers().size() == 1);
    }
    // The same two calls with the connection back give three answers: the echo, the
    // acknowledgement and the notice. The channel is still open, so output was held back without
    // ending the period.
    REQUIRE(f.request(0, 0, 14, {0x30, 5, 'h', 'i'}) == 0);
    SendDriveHotplugNotice(1, 1, 'E');
    CHECK(f.answers().size() == 3);
}

TEST_CASE("sound PDUs outside a sound period are answered error 12") {
    Fixture f;
    // No sound set-up came before this. As with dynamic channels, the number in the text is the
    // request's type.
    REQUIRE(f.request(0, 0, 12, {1, 0, 0, 0}) == 0);
    Answer a = f.one();
    CHECK(a.text() == "error 12");
    CHECK(a.numbers == N("0", "12", "0"));
    // Without a sound output the set-up fails and is not answered.
    REQUIRE(f.setup(0, 12, "rdpsnd") == 0);
    CHECK(f.answers().empty());
}
