/*
 * Feeds hand-written DRDYNVC PDUs to the client's dynamic channel code and compares the bytes it
 * sends back. Road joins a plug-in object and a channel manager and keeps the outgoing PDUs, which
 * take() hands over and clears. A test first registers an EchoPlugin and runs init(), then has the
 * server side create a channel, and after that sends data, close or broken PDUs. The echo plug-in
 * records the size of the messages it gets, so reassembly can be checked apart from the answers.
 */
#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include "../common/Bytes.h"
#include "EchoPlugin.h"
#include "devices/DynamicChannels.h"

namespace {

// A road whose PDUs are kept.
struct Road {
    // The plugin is declared before the manager, so it exists when the manager is given its
    // address. The two point at each other and the callback captures this, so a Road must stay
    // where it was built.
    Road() : manager(&plugin) {
        plugin.manager = &manager;
        plugin.send = [this](ChannelStream& pdu) {
            sent.push_back(pdu.written());
            return 0u;
        };
    }
    // One server PDU.
    uint32_t recv(const std::vector<uint8_t>& bytes) {
        ChannelStream pdu(bytes.data(), bytes.size());
        return order_recv(&plugin, pdu);
    }
    // Empties the list as it returns it, so the next call shows only PDUs sent since.
    std::vector<std::vector<uint8_t>> take() { return std::exchange(sent, {}); }
    drdynvc_plugin plugin;
    dvcman manager;
    std::vector<std::vector<uint8_t>> sent;
};

// Gives 1, 8, 15 and so on, modulo 256. As 7 is odd, the values repeat only after 256 bytes, and a
// fragment joined at the wrong place shows up.
std::vector<uint8_t> Seq(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 1);
    return v;
}

EchoPlugin* AddEcho(Road& road) {
    auto plugin = std::make_unique<EchoPlugin>();
    // The raw pointer is taken before ownership moves to the manager, and stays good for as long
    // as the manager keeps the plug-in. Registration comes before init(), which makes the
    // listeners.
    EchoPlugin* p = plugin.get();
    REQUIRE(road.manager.registerPlugin("echo", std::move(plugin)) == 0);
    REQUIRE(road.manager.init() == 0);
    return p;
}

std::vector<uint8_t> Create(uint32_t id, const std::string& name) {
    Bytes b;
    // The id is written as one byte, so it has to stay below 256. Id 5 with "ECHO" gives 10 05 45
    // 43 48 4F 00.
    b.u8(0x10).u8(id).text(name).u8(0);
    return b.bytes;
}

}  // namespace

TEST_CASE("writes leave as single, fragmented and close PDUs of at most 1600 bytes") {
    Road road;
    const std::vector<uint8_t> data = Seq(3000);
    REQUIRE(write_data(&road.plugin, 5, data.data(), 3000) == 0);
    auto pdus = road.take();
    REQUIRE(pdus.size() == 2);
    CHECK(pdus[0].size() == 1600);
    // 3000 is 0x0BB8, sent low byte first. The 4-byte header leaves room for 1596 bytes, and the
    // other 1404 follow behind a 2-byte header.
    CHECK(std::vector<uint8_t>(pdus[0].begin(), pdus[0].begin() + 4) == std::vector<uint8_t>{0x24, 5, 0xB8, 0x0B});
    CHECK(pdus[1].size() == 2 + 1404);
    CHECK(pdus[1][0] == 0x30);
    std::vector<uint8_t> joined(pdus[0].begin() + 4, pdus[0].end());
    joined.insert(joined.end(), pdus[1].begin() + 2, pdus[1].end());
    CHECK(joined == data);

    REQUIRE(write_data(&road.plugin, 5, nullptr, 0) == 0);
    CHECK(road.take() == std::vector<std::vector<uint8_t>>{{0x40, 5}});

    // A 2-byte id and the largest single PDU.
    const std::vector<uint8_t> fits = Seq(1600 - 3);
    REQUIRE(write_data(&road.plugin, 300, fits.data(), uint32_t(fits.size())) == 0);
    pdus = road.take();
    REQUIRE(pdus.size() == 1);
    CHECK(pdus[0].size() == 1600);
    CHECK(pdus[0][0] == 0x31);

    drdynvc_plugin none;
    CHECK(write_data(&none, 5, data.data(), 10) == 9);
}

TEST_CASE("an echo plug-in answers a fragmented message and an empty one end to end") {
    Road road;
    EchoPlugin* echo = AddEcho(road);
    REQUIRE(road.recv(Create(5, "ECHO")) == 0);
    CHECK(road.take() == std::vector<std::vector<uint8_t>>{{0x10, 5, 0, 0, 0, 0}});
    CHECK(road.plugin.openChannels == std::vector<uint32_t>{5});

    // 3000 bytes as Data First (1596 bytes) and Data (1404 bytes), as the client itself sends them.
    const std::vector<uint8_t> data = Seq(3000);
    // A second Road serves only to cut the message, so the fragments do not mix with the answers
    // of the first.
    Road writer;
    write_data(&writer.plugin, 5, data.data(), 3000);
    auto fragments = writer.take();
    REQUIRE(fragments.size() == 2);
    REQUIRE(road.recv(fragments[0]) == 0);
    CHECK(echo->sizes.empty());
    REQUIRE(road.recv(fragments[1]) == 0);
    CHECK(echo->sizes == std::vector<size_t>{3000});
    CHECK(ChannelCurrentNumber.load() == 5);
    // The echo writes the whole message back on the same id, so it is cut at the same places and
    // equals the input.
    CHECK(road.take() == fragments);

    // A Data PDU without payload reaches the plug-in as a message of size 0. Echoing it is an
    // empty write, which leaves as a close PDU.
    REQUIRE(road.recv({0x30, 5}) == 0);
    CHECK(echo->sizes.back() == 0);
    CHECK(road.take() == std::vector<std::vector<uint8_t>>{{0x40, 5}});
}

TEST_CASE("channels refused at creation are answered 0xC0000001 and leave nothing behind") {
    Road road;
    EchoPlugin* echo = AddEcho(road);
    // Create response, id 9, then 0xC0000001 with its low byte first. Catch runs the test anew for
    // each section, so each one starts with a fresh Road.
    const std::vector<uint8_t> refused = {0x10, 9, 1, 0, 0, 0xC0};

    SECTION("no listener") {
        REQUIRE(road.recv(Create(9, "NOBODY")) == 1359);
        CHECK(road.take() == std::vector<std::vector<uint8_t>>{refused});
        CHECK(road.manager.channelCount() == 0);
    }
    SECTION("a listener that does not accept") {
        echo->acceptChannels = false;
        REQUIRE(road.recv(Create(9, "ECHO")) == 1359);
        CHECK(road.take() == std::vector<std::vector<uint8_t>>{refused});
        CHECK(road.manager.channelCount() == 0);
    }
    SECTION("a duplicate id: the first channel is closed as well") {
        REQUIRE(road.recv(Create(9, "ECHO")) == 0);
        road.take();
        REQUIRE(road.recv(Create(9, "ECHO")) == 12);
        CHECK(road.take() == std::vector<std::vector<uint8_t>>{refused});
        CHECK(road.manager.channelCount() == 0);
    }
    SECTION("a hundred channels in one period, then no more") {
        for (uint32_t id = 1; id <= 100; ++id) REQUIRE(road.recv(Create(id, "ECHO")) == 0);
        road.take();
        // The limit counts creations within a period, so the hundred before it have to be made
        // without delay. Those stay open when this one is refused.
        REQUIRE(road.recv(Create(101, "ECHO")) == 1359);
        CHECK(road.take() == std::vector<std::vector<uint8_t>>{{0x10, 101, 1, 0, 0, 0xC0}});
        CHECK(road.manager.channelCount() == 100);
        CHECK(road.plugin.openChannels.size() == 100);
    }
}

TEST_CASE("close and capability requests are answered in the server's own widths and version") {
    Road road;
    AddEcho(road);
    REQUIRE(road.recv(Create(7, "ECHO")) == 0);
    road.take();
    // The channel was made with a 1-byte id, but this close uses two bytes, and the answer must
    // follow the close.
    REQUIRE(road.recv({0x41, 7, 0}) == 0);
    CHECK(road.take() == std::vector<std::vector<uint8_t>>{{0x41, 7, 0}});
    CHECK(road.manager.channelCount() == 0);

    REQUIRE(road.recv({0x50, 0, 1, 0}) == 0);
    CHECK(road.take() == std::vector<std::vector<uint8_t>>{{0x50, 0, 1, 0}});
    REQUIRE(road.recv({0x50, 0, 3, 0, 1, 0, 2, 0, 3, 0, 4, 0}) == 0);
    CHECK(road.take() == std::vector<std::vector<uint8_t>>{{0x50, 0, 3, 0}});
    CHECK(DrdynvcVersion.load() == 3);
}

TEST_CASE("truncated and oversized DRDYNVC PDUs are refused before their fields are read") {
    Road road;
    EchoPlugin* echo = AddEcho(road);
    REQUIRE(road.recv(Create(5, "ECHO")) == 0);
    road.take();
    // Each PDU stops short of what its first byte promises: 0x24 needs a 2-byte length, 0x31 a
    // 2-byte id and 0x42 a 4-byte id. Version 2 needs four 2-byte charges and gets one.
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"empty", {}},
        {"create without id", {0x10}},
        {"data first without its length", {0x24, 5, 0xB8}},
        {"data without id", {0x31, 5}},
        {"close without id", {0x42, 7, 0}},
        {"capabilities without version", {0x50, 0, 2}},
        {"version 2 without its charges", {0x50, 0, 2, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        INFO(c.first);
        CHECK(road.recv(c.second) == 13);
    }
    CHECK(road.take().empty());
    CHECK(road.manager.channelCount() == 1);

    SECTION("a total over the cap") {
        Bytes big;
        // 0x28 announces a 4-byte total, here one more than the cap. It must be refused on that
        // number, before the data arrives.
        big.u8(0x28).u8(5).u32(kDvcMaxMessage + 1).u8(1);
        CHECK(road.recv(big.bytes) == 13);
    }
    SECTION("bytes beyond the declared total drop the message") {
        REQUIRE(road.recv({0x20, 5, 4, 1, 2}) == 0);
        // The total is 4 and two bytes are already held, so three more make 5.
        CHECK(road.recv({0x30, 5, 3, 4, 5}) == 13);
        CHECK(echo->sizes.empty());
        // The next message is whole again.
        REQUIRE(road.recv({0x30, 5, 9}) == 0);
        CHECK(echo->sizes == std::vector<size_t>{1});
    }
    SECTION("a new Data First drops an unfinished message") {
        REQUIRE(road.recv({0x20, 5, 4, 1, 2}) == 0);
        // Starts over with a total of 2. One more byte completes it, so the plug-in sees size 2
        // and nothing of the first message.
        REQUIRE(road.recv({0x20, 5, 2, 1}) == 0);
        REQUIRE(road.recv({0x30, 5, 2}) == 0);
        CHECK(echo->sizes == std::vector<size_t>{2});
    }
    // Runs after each section as well: an id without a channel and an unknown command give an
    // error of their own, not the one for bad lengths.
    CHECK(road.recv({0x30, 77, 1}) == 1359);
    CHECK(road.recv({0x60, 5}) == 1359);
}

TEST_CASE("plug-ins and listeners stop at 32, and a second init makes no more listeners") {
    Road road;
    for (int i = 0; i < 32; ++i)
        REQUIRE(road.manager.registerPlugin("p" + std::to_string(i),
                                            std::make_unique<EchoPlugin>("L" + std::to_string(i))) == 0);
    CHECK(road.manager.registerPlugin("p32", std::make_unique<EchoPlugin>()) == 1359);
    REQUIRE(road.manager.init() == 0);
    REQUIRE(road.manager.init() == 0);
    CHECK(road.manager.listenerNames().size() == 32);
    auto* first = static_cast<EchoPlugin*>(road.manager.getPlugin("p0"));
    CHECK(first->initialised == 1);
    // The 32 plug-ins have already taken all listener places, so one more is refused even when
    // asked for directly.
    EchoPlugin extra;
    CHECK(road.manager.createListener("more", 0, &extra, nullptr) == 1359);
}

TEST_CASE("variable-width numbers, add-in argument lists and the add-in table") {
    const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> widths = {
        {0, {0}}, {255, {255}}, {256, {0, 1}}, {0xFFFF, {255, 255}}, {0x10000, {0, 0, 1, 0}}};
    for (const auto& w : widths) {
        ChannelStream out;
        // The returned code tells the reader how many bytes to take. 255 fits in one, 256 needs
        // two (00 01) and 0x10000 needs four.
        const uint32_t code = drdynvc_write_variable_uint(out, w.first);
        CHECK(out.written() == w.second);
        WireReader in(out.data(), out.position());
        CHECK(drdynvc_read_variable_uint(in, code) == w.first);
    }
    CHECK(addin_argv_from_list("XPSRD;") == std::vector<std::string>{"XPSRD"});
    CHECK(addin_argv_from_list("urbdrc;id:;") == std::vector<std::string>{"urbdrc", "id:"});
    // The expected lists hold the items that a semicolon ends. The last one here has none after it
    // and is left out.
    CHECK(addin_argv_from_list("audin;sys:winmm;rate:44100") == std::vector<std::string>{"audin", "sys:winmm"});

    const DeviceServiceEntryFn service = [](DeviceServiceEntryPoints&) { return 0u; };
    REQUIRE(SetChannelAddinEntry("drive", "", AddinEntry{nullptr, service, nullptr}));
    CHECK(LoadChannelAddinEntry("drive", "", "", 0).service == service);
    CHECK(LoadChannelAddinEntry("drive", "", "", 0x4000).service == service);
    CHECK(!LoadChannelAddinEntry("drive", "", "", 0x2000));
    CHECK(!LoadChannelAddinEntry("Drive", "", "", 0));
    CHECK(!LoadChannelAddinEntry("serial", "", "", 0));
    CHECK(!SetChannelAddinEntry("audin", "pulse", AddinEntry{}));
    // The table is shared by the whole program, so the test's entry is taken out again.
    SetChannelAddinEntry("drive", "", AddinEntry{});
}
