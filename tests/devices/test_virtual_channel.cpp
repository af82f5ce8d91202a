/*
 * Drives virtual channel devices from the outside: Fixture packs operation payloads, hands them to
 * a DeviceRedirectManager and reads back what was left in the output queue. create() drains that
 * queue to find its status, so a later records() sees just what came afterwards. The cases share
 * process-wide state (settings, add-in entries, platform hooks), and those that change it clear it
 * again at their end; the printer filter's texts stay as first given. The printer filter and the
 * USB pair parser are checked as plain functions, without the fixture.
 */
#include <catch2/catch.hpp>

#include <cJSON.h>
#include <string>
#include <vector>

#include "../common/Bytes.h"
#include "../protocol/CaptureStream.h"
#include "EchoPlugin.h"
#include "TempFolder.h"
#include "devices/ChannelPlatform.h"
#include "devices/ChannelTunnel.h"
#include "devices/DeviceOutputQueue.h"
#include "devices/VirtualChannel.h"
#include "foundation/util/SettingsStore.h"

namespace {

struct Record {
    uint32_t id;
    std::vector<uint8_t> bytes;
    bool operator==(const Record& o) const { return id == o.id && bytes == o.bytes; }
};

// Kind-4 devices through operation-131 payloads; their output through the current writer. The
// settings files are read from a folder of the fixture's own: other tests of this folder save theirs.
struct Fixture {
    Fixture() : manager(&w.writer) { settings(R"({"DevicesPrinterRedirect": 1, "DevicesUsbDevRedirect": 1})"); }
    ~Fixture() { SettingsResetForTest(); }
    // The reset comes first, so a second call replaces the constructor's settings instead of
    // adding to them; the RDPDR case drops the printer switch this way.
    void settings(const char* json) {
        SettingsResetForTest();
        SetSettingsDirectory(folder.path.c_str());
        SettingsStoreLoad(cJSON_Parse(json));
    }
    TempFolder folder;
    // The status is the little-endian number at bytes 12 to 15 of the last request drained, so 5,
    // 0, 0, 0 reads as 5. With nothing queued it stays 0xFFFFFFFF, and a missing answer cannot
    // pass for success, which is 0.
    uint32_t create(uint32_t id, const std::string& name) {
        Bytes b;
        b.u8(1).u32(id).u8(4).u32(uint32_t(name.size())).text(name);
        REQUIRE(manager.Dispatch(b.bytes.data(), uint32_t(b.bytes.size())) == 0);
        uint32_t status = 0xFFFFFFFF;
        for (const std::vector<uint8_t>& r : DrainQueuedRequests(w.writer))
            status = uint32_t(r[12] | r[13] << 8 | r[14] << 16 | uint32_t(r[15]) << 24);
        return status;
    }
    // Dispatch has to return 0 even for a block the device turns down, so a case learns of a
    // refusal from an empty records(), not from here.
    void raw(uint32_t id, const std::vector<uint8_t>& bytes) {
        Bytes b;
        b.u8(5).u32(id).u32(uint32_t(bytes.size()));
        b.bytes.insert(b.bytes.end(), bytes.begin(), bytes.end());
        REQUIRE(manager.Dispatch(b.bytes.data(), uint32_t(b.bytes.size())) == 0);
    }
    void next() {
        const uint8_t seven = 7;
        REQUIRE(manager.Dispatch(&seven, 1) == 0);
    }
    // A popped request belongs to the caller, hence the delete once its bytes are copied. Any
    // request other than a raw data chunk fails the case.
    std::vector<Record> records() {
        std::vector<Record> out;
        while (w.writer.queue()->count() > 0) {
            WQPClientRequest* r = nullptr;
            if (!w.writer.queue()->pop(r) || !r) continue;
            auto* chunk = dynamic_cast<XMorvoDeviceRedirectDataRawChunk*>(r);
            REQUIRE(chunk);
            out.push_back(
                {chunk->deviceId, std::vector<uint8_t>(chunk->data.get(), chunk->data.get() + chunk->dataLength)});
            delete r;
        }
        return out;
    }
    // Must stay declared before manager, whose constructor takes the address of its writer;
    // members are built in this order and destroyed in reverse.
    CurrentWriter w;
    DeviceRedirectManager manager;
};

// The XPSRD add-in; its Initialize and Terminated counts tell when a manager loaded and freed it.
int g_initialised = 0;
int g_terminated = 0;
// Each load gets a new EchoPlugin that its manager owns, so the counts live outside it and can
// still be read after the plug-in is gone.
uint32_t XpsEntry(DvcEntryPoints& points) {
    return points.RegisterPlugin("XPSRD", std::make_unique<EchoPlugin>("XPSRD", &g_initialised, &g_terminated));
}

}  // namespace

TEST_CASE("printer filter: items cut at commas and semicolons, included names only") {
    // Blanks around an item are cut and empty pieces between separators vanish, so ";;a ;" gives
    // just "a". A tail that holds only a blank still counts: "Fax, " gives "Fax" and an empty
    // item.
    const std::vector<std::pair<std::u16string, std::vector<std::u16string>>> splits = {
        {u"Laser, Ink", {u"Laser", u"Ink"}},
        {u"Fax", {u"Fax"}},
        {u"Fax, ", {u"Fax", u""}},
        {u";;a ;", {u"a"}},
        {u"", {}}};
    for (const auto& s : splits) CHECK(printer_filter_split(s.first) == s.second);

    // The first call fixes the texts for the process (this case runs before any device is made).
    CHECK_FALSE(printer_filter_check(nullptr, "Laser, Ink", "Fax"));
    // Still judged by "Laser, Ink" and "Fax", not by the "*" passed here. "HP Laser 2" passes
    // because it contains "Laser", and "Inkjet" because it contains "Ink"; "laser" fails below, so
    // case matters.
    CHECK(printer_filter_check(u"HP Laser 2", "*", ""));
    CHECK(printer_filter_check(u"Inkjet", nullptr, nullptr));
    CHECK_FALSE(printer_filter_check(u"Fax", nullptr, nullptr));
    CHECK_FALSE(printer_filter_check(u"laser", nullptr, nullptr));
}

TEST_CASE("ECHO returns every block on its channel; completions among them are chunked") {
    Fixture f;
    REQUIRE(f.create(11, "ECHO") == 0);
    f.raw(11, {1, 2, 3});
    CHECK(f.records() == std::vector<Record>{{11, {1, 2, 3}}});

    // The four opening bytes set below make this block a completion. Of its 9700 bytes 9600 leave
    // at once, and the other 100 wait until next() sends operation 7.
    std::vector<uint8_t> completion(9700, 0xAB);
    completion[0] = 0x72, completion[1] = 0x44, completion[2] = 0x43, completion[3] = 0x49;
    f.raw(11, completion);
    std::vector<Record> sent = f.records();
    REQUIRE(sent.size() == 1);
    CHECK(sent[0].bytes.size() == 9600);
    f.next();
    sent = f.records();
    REQUIRE(sent.size() == 1);
    CHECK(sent[0].bytes.size() == 100);
    // An empty block is refused and nothing leaves.
    f.raw(11, {});
    CHECK(f.records().empty());
}

TEST_CASE("channel names: RDPSND made without data-in, lower case refused") {
    Fixture f;
    CHECK(f.create(20, "RDPSND") == 0);
    f.raw(20, {1, 2});
    CHECK(f.records().empty());
    CHECK(f.create(21, "rdpdr") != 0);
    CHECK_FALSE(VirtualChannelDevice(24, 4, "rdpdr", nullptr).Init());
    CHECK(f.create(22, "WebAuthN_Channel") == kDeviceStatusRefused);  // not enabled
    VirtualChannelDevice device(23, 4, "RDPSND", nullptr);
    REQUIRE(device.Init());
    DeviceRawData block;
    block.data = reinterpret_cast<const uint8_t*>("x");
    block.length = 1;
    // Called directly, the device returns 1 for a block; raw() above got 0 from Dispatch for the
    // same channel name, so the manager does not pass this result on.
    CHECK(device.dataRaw(block) == 1);
}

TEST_CASE("the road's dynamic manager lives from the first XPSRD device to the last") {
    Fixture f;
    SetChannelAddinEntry("XPSRD", "", AddinEntry{XpsEntry, nullptr, nullptr});
    g_initialised = g_terminated = 0;
    REQUIRE(f.create(30, "XPSRD") == 0);
    REQUIRE(f.create(31, "XPSRD") == 0);
    CHECK(g_initialised == 1);
    // The manager was made without the USB plug-in: this device fails, and its close leaves the
    // manager to the two that stand.
    CHECK(f.create(34, "URBDRC") == kDeviceStatusNotMade);
    CHECK(g_terminated == 0);
    f.raw(31, {9, 8});
    CHECK(f.records() == std::vector<Record>{{31, {9, 8}}});
    // Handling the block for device 31 left that device's ordinal as the current number. Ordinals
    // do not follow the ids: 31 and 33 are two apart, yet their ordinals differ by one.
    CHECK(ChannelCurrentNumber.load() == channel_ordinal(31));
    CHECK(channel_ordinal(33) == channel_ordinal(31) + 1);

    REQUIRE(f.manager.Destroy(30) == 0);
    CHECK(g_terminated == 0);
    REQUIRE(f.manager.Destroy(31) == 0);
    CHECK(g_terminated == 1);
    // With the old manager gone, this device makes another, which loads the add-in a second time.
    REQUIRE(f.create(32, "XPSRD") == 0);
    CHECK(g_initialised == 2);
    REQUIRE(f.manager.Destroy(32) == 0);
    SetChannelAddinEntry("XPSRD", "", AddinEntry{});
}

TEST_CASE("the RDPDR plug-in belongs to the device that made it; a second RDPDR device is refused") {
    Fixture f;
    // USB devices only: the channel is enabled and the plug-in loads no device service.
    f.settings(R"({"DevicesUsbDevRedirect": 1})");
    ChannelPlatformHooks hooks;
    hooks.computerName = [](std::string* name) {
        *name = "HOST";
        return true;
    };
    SetChannelPlatformHooks(hooks);
    // The expected reply differs from the announcement in its third and fourth bytes alone; the
    // other ten come back unchanged.
    const std::vector<uint8_t> announce = {0x72, 0x44, 0x6E, 0x49, 1, 0, 12, 0, 3, 0, 0, 0};
    const std::vector<uint8_t> reply = {0x72, 0x44, 0x43, 0x43, 1, 0, 12, 0, 3, 0, 0, 0};
    auto answered = [&](uint32_t id) {
        f.raw(id, announce);
        const std::vector<Record> sent = f.records();
        // Looks at the first record only, since the plug-in may send more after its reply. The
        // empty check keeps sent[0] valid when nothing was sent.
        return !sent.empty() && sent[0] == Record{id, reply};
    };

    REQUIRE(f.create(21, "RDPDR") == 0);
    rdpdr_plugin* plugin = rdpdr_current_plugin();
    // Refused at once, and destroyed with it: its close must leave the first device's plug-in.
    CHECK(f.create(22, "RDPDR") == kDeviceStatusNotMade);
    CHECK(rdpdr_current_plugin() == plugin);
    CHECK(answered(21));

    // A set-up that fails (no computer name) holds nothing: the next RDPDR device makes the plug-in.
    REQUIRE(f.manager.Destroy(21) == 0);
    CHECK(rdpdr_current_plugin() == nullptr);
    SetChannelPlatformHooks(ChannelPlatformHooks{});
    CHECK(f.create(23, "RDPDR") == kDeviceStatusNotMade);
    SetChannelPlatformHooks(hooks);
    REQUIRE(f.create(24, "RDPDR") == 0);
    // The refusal must hold for a plug-in made after a failed set-up too, and device 24 must still
    // answer afterwards.
    CHECK(f.create(25, "RDPDR") == kDeviceStatusNotMade);
    CHECK(answered(24));
    REQUIRE(f.manager.Destroy(24) == 0);
    CHECK(rdpdr_current_plugin() == nullptr);
    SetChannelPlatformHooks(ChannelPlatformHooks{});
}

TEST_CASE("USB selections attach each complete, non-zero pair") {
    // Both halves are read as hexadecimal and must be present and non-zero: "12:", ":1", "1:0" and
    // "g:1" are skipped while the valid "1:2" in the same list still counts. A third part spoils
    // the whole item, so "1234:abcd:ef" gives nothing.
    const std::vector<std::pair<std::string, std::vector<std::pair<uint32_t, uint32_t>>>> cases = {
        {"0483:5740,abc,12:", {{0x483, 0x5740}}},
        {"", {}},
        {":1,1:0,0:1,g:1,1:2", {{1, 2}}},
        {"1234:abcd:ef", {}},
    };
    for (const auto& c : cases) CHECK(ParseUsbSelection(c.first) == c.second);
}
