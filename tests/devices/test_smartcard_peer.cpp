// The smart-card devices against Debian's pcscd with the vpcd virtual reader and the vicc card
// emulator, through WinPR: state events with the card's answer-to-reset, and a SELECT through the
// I/O-control device and through the PC/SC protocol device.
#include <catch2/catch.hpp>

#include "PrivatePcscd.h"
#include "SmartCardKit.h"
#include "devices/SmartCardDevice.h"

namespace {

// The process's daemon: the PC/SC client library reads the socket's name once per process.
PrivatePcscd& Daemon() {
    static PrivatePcscd daemon(true);
    return daemon;
}

const std::vector<uint8_t> kEmulatorAtr = {0x3B, 0x95, 0x13, 0x81, 0x01, 0x80, 0x73, 0xFF, 0x01, 0x00, 0x0B};

// Counts the state events, which carry sub 4. The waits below want exactly one, so earlier answers
// must be cleared before the next event is awaited.
size_t Events(const std::vector<Answer>& answers) {
    size_t n = 0;
    for (const Answer& a : answers) n += a.sub() == 4;
    return n;
}

}  // namespace

TEST_CASE("the I/O-control device follows a virtual card and transmits a SELECT to it") {
    REQUIRE(Daemon().up);
    Session s;
    REQUIRE(s.create(1, 1) == 0);
    REQUIRE(s.of(1).size() == 1);
    CHECK(s.of(1)[0].status() == 0);
    {
        // The card lives only inside this block; its destruction takes it out of the reader and
        // brings the all-zero event awaited after the block.
        VirtualCard card(Daemon());
        REQUIRE(s.waitFor([](const std::vector<Answer>& a) { return Events(a) == 1; }));
        const std::vector<uint8_t> event = s.of(4)[0].data();
        REQUIRE(event.size() == 68);
        CHECK(event[0] == 1);
        CHECK((event[1] == 1 || event[1] == 2));
        // Bytes 2 and 3 give the length of the answer-to-reset, low byte first: 11 here, at the
        // start of the 64 bytes after the 4-byte head.
        REQUIRE(size_t(event[2] | event[3] << 8) == kEmulatorAtr.size());
        CHECK(std::vector<uint8_t>(event.begin() + 4, event.begin() + 4 + kEmulatorAtr.size()) == kEmulatorAtr);

        s.answers.clear();
        // event[1] goes back as the protocol, so the SELECT uses the one the event reported. 258
        // leaves room for 256 data bytes and the 2-byte status word.
        REQUIRE(s.ioctl(1, kIoctlSmartcardTransmit, Bytes().u32(event[1]).u32(8).text(Apdu(kSelect)), 258) == 0);
        const std::vector<Answer> answers = s.of(3);
        REQUIRE(answers.size() == 1);
        CHECK(answers[0].status() == 0);
        const std::vector<uint8_t> response = answers[0].data();
        REQUIRE(response.size() == 10);  // the receive header and a status word
        CHECK(Le32(response, 4) == 8);
        // Cleared while the card is still in; done after the block, this could discard the removal
        // event itself.
        s.answers.clear();
    }
    REQUIRE(s.waitFor([](const std::vector<Answer>& a) { return Events(a) == 1; }));
    CHECK(s.of(4)[0].data() == std::vector<uint8_t>(68, 0));
}

TEST_CASE("a PC/SC application's messages reach the virtual card") {
    REQUIRE(Daemon().up);
    VirtualCard card(Daemon());
    Session s;
    PcscDriver d(s, 0x70);
    const uint32_t context = d.establish();
    REQUIRE(context != 0);
    uint32_t handle = 0, protocol = 0;
    // A handle of 0 means not connected yet; 200 tries 50 ms apart give the reader and card about
    // 10 seconds.
    for (int i = 0; i < 200 && !handle; ++i) {
        handle = d.connect(context, "Virtual PCD 00 00", &protocol);
        if (!handle) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    REQUIRE(handle != 0);
    const std::vector<uint8_t> reply = d.reply(Transmit(handle, 8, 8, 5, 258, kSelect, protocol));
    REQUIRE(reply.size() == 34);
    CHECK(Le32(reply, 28) == 0);
    CHECK(Le32(reply, 24) == 2);
    // The reply has the request's layout: 4 + 4 bytes, the 264-byte buffer from offset 8, its used
    // length at 272 and the result at 276, 280 in all.
    const std::vector<uint8_t> atr = d.reply(
        Message(15, Bytes().u32(handle).u32(kScardAttrAtrString).zeros(264).u32(264).u32(0)));
    REQUIRE(atr.size() == 280);
    CHECK(Le32(atr, 276) == 0);
    CHECK(std::vector<uint8_t>(atr.begin() + 8, atr.begin() + 8 + Le32(atr, 272)) == kEmulatorAtr);
    CHECK(Le32(d.reply(Message(6, Bytes().u32(handle).u32(0).u32(0))), 8) == 0);
    CHECK(Le32(d.reply(Message(2, Bytes().u32(context).u32(0))), 4) == 0);
}
