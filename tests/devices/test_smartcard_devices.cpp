// The smart-card devices on a PC/SC service of the test's own (FakePcsc) and a reader-device
// double: the I/O-control device's events and calls, the raw pass-through, and the PC/SC protocol
// device with the process-wide state it shares.
#include <catch2/catch.hpp>

#include <cstdlib>

#include "SmartCardKit.h"
#include "devices/PcscState.h"
#include "devices/SmartCardDevice.h"
#include "devices/SmartCardDevicePcsc.h"
#include "foundation/util/Log.h"
#include "platform/SmartCardReader.h"

namespace {

// A card event has 68 bytes: the presence flag, the protocol, a 16-bit length, low byte first,
// then 64 bytes of room for the answer-to-reset. Only sub-code, size and flag are compared here.
bool IsEvent(const Answer& a, uint8_t present) {
    return a.sub() == 4 && a.data().size() == 68 && a.data()[0] == present;
}

size_t CountEvents(const std::vector<Answer>& answers) {
    size_t n = 0;
    for (const Answer& a : answers) n += a.sub() == 4;
    return n;
}

}  // namespace

TEST_CASE("the I/O-control device reports the card after its creation and answers attribute and transmit calls") {
    FakePcsc fake;
    fake.set(true, true);
    Session s;
    REQUIRE(s.create(1, 1) == 0);
    // The event arrives on its own after the creation, so the case waits for it before it checks
    // the order: the creation's answer first, the event second.
    REQUIRE(s.waitFor([](const std::vector<Answer>& a) { return CountEvents(a) == 1; }));
    REQUIRE(s.answers.size() == 2);
    CHECK(s.answers[0].sub() == 1);
    CHECK(s.answers[0].status() == 0);
    const std::vector<uint8_t> event = s.answers[1].data();
    REQUIRE(IsEvent(s.answers[1], 1));
    CHECK(Le32(s.answers[1].raw, 12) == 1);  // kind 1, event code 0
    CHECK(event[1] == kScardProtocolT1);
    CHECK(size_t(event[2] | event[3] << 8) == fake.atr.size());
    CHECK(std::vector<uint8_t>(event.begin() + 4, event.begin() + 4 + fake.atr.size()) == fake.atr);
    CHECK(std::all_of(event.begin() + 4 + fake.atr.size(), event.end(), [](uint8_t b) { return b == 0; }));

    struct Case {
        const char* what;
        uint32_t code;
        Bytes input;
        uint32_t outputLength;
        uint32_t status;
        std::vector<uint8_t> data;
    };
    std::vector<uint8_t> response = {1, 0, 0, 0, 8, 0, 0, 0, 0x90, 0x00};
    // Both directions need room for the 8-byte header, so 7 bytes of input or of output are
    // refused, and so is a header that claims 2 or 4096 bytes. A well-formed attribute query whose
    // value does not fit into 4 bytes gets a different status, kDeviceStatusNotMade.
    const Case cases[] = {
        {"attribute id of 3 bytes",
         kIoctlSmartcardGetAttribute,
         Bytes().u16(0x303).u8(9),
         64,
         kDeviceStatusRefused,
         {}},
        {"answer-to-reset attribute", kIoctlSmartcardGetAttribute, Bytes().u32(kScardAttrAtrString), 64, 0, fake.atr},
        {"attribute larger than the output",
         kIoctlSmartcardGetAttribute,
         Bytes().u32(kScardAttrAtrString),
         4,
         kDeviceStatusNotMade,
         {}},
        {"transmit with 7 output bytes",
         kIoctlSmartcardTransmit,
         Bytes().u32(1).u32(8).text(Apdu(kSelect)),
         7,
         kDeviceStatusRefused,
         {}},
        {"transmit of 7 input bytes",
         kIoctlSmartcardTransmit,
         Bytes().u32(1).u16(8).u8(0),
         64,
         kDeviceStatusRefused,
         {}},
        {"transmit whose header claims 2 bytes",
         kIoctlSmartcardTransmit,
         Bytes().u32(1).u32(2).text(Apdu(kSelect)),
         64,
         kDeviceStatusRefused,
         {}},
        {"transmit whose header claims 4096 bytes",
         kIoctlSmartcardTransmit,
         Bytes().u32(1).u32(4096).text(Apdu(kSelect)),
         64,
         kDeviceStatusRefused,
         {}},
        {"select", kIoctlSmartcardTransmit, Bytes().u32(1).u32(8).text(Apdu(kSelect)), 64, 0, response},
        {"power (not served)", 0x310004, Bytes(), 0, kDeviceStatusRefused, {}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        s.answers.clear();
        REQUIRE(s.ioctl(1, c.code, c.input, c.outputLength) == 0);
        const std::vector<Answer> answers = s.of(3);
        REQUIRE(answers.size() == 1);
        CHECK(answers[0].status() == c.status);
        CHECK(answers[0].data() == c.data);
    }
    // One entry: the four malformed transmits were refused before they reached the service.
    CHECK(fake.takeCalls() == std::vector<std::string>{"transmit 8/8 " + Apdu(kSelect)});

    // A mute card counts as absent; unplugging the reader reports absent and starts a new search.
    struct Step {
        bool plugged, card, mute;
        uint8_t present;
    };
    // The card is present before the first step, and each step flips the flag: 0, 1, 0, 1, 0. A
    // new step must flip it as well, because the loop waits for exactly one event.
    for (const Step& step : {Step{true, true, true, 0}, Step{true, true, false, 1}, Step{false, false, false, 0},
                             Step{true, true, false, 1}, Step{true, false, false, 0}}) {
        // The answers are cleared before the change, since an event that came in between would be
        // lost.
        s.answers.clear();
        fake.set(step.plugged, step.card, step.mute);
        REQUIRE(s.waitFor([](const std::vector<Answer>& a) { return CountEvents(a) == 1; }));
        CHECK(IsEvent(s.answers[0], step.present));
    }
    // No card: the calls are refused without reaching the service.
    s.answers.clear();
    REQUIRE(s.ioctl(1, kIoctlSmartcardTransmit, Bytes().u32(1).u32(8).text(Apdu(kSelect)), 64) == 0);
    CHECK(s.of(3)[0].status() == kDeviceStatusRefused);
    CHECK(s.run(Bytes().u8(2).u32(1)) == 0);
}

namespace {
// Devices can log from threads of their own while a case reads the text, so both sides take this
// lock.
std::mutex g_logLock;
std::string g_log;
void KeepLog(const char* text, int64_t length) {
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log.append(text, size_t(length));
}
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}
}  // namespace

TEST_CASE("while the service is missing the notifier says it waits once, not after every pause") {
    PcscBridgeHooks none{};
    none.waitServiceStarted = [](uint32_t) -> int32_t { return 0; };  // never started
    SetPcscBridge(none);
    {
        std::lock_guard<std::mutex> guard(g_logLock);
        g_log.clear();
    }
    const LogSinkFn previous = LogSink.exchange(KeepLog);
    const int32_t level = LogLevel.exchange(LOG_INFO);
    {
        Session s;
        REQUIRE(s.create(1, 1) == 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(650));  // several service waits and pauses
        // The device goes while the sink is still in place and before the bridge is put back, so
        // its notifier meets neither the old log nor the real service.
        s.manager.devices.clear();
    }
    LogSink.store(previous);
    LogLevel.store(level);
    SetPcscBridge(WinPrPcscBridge());
    std::lock_guard<std::mutex> guard(g_logLock);
    // One line in spite of several pauses. The reader line stays away because the search for a
    // reader begins only once the service runs.
    CHECK(Count(g_log, "[SMARTCARD] Waiting for service...") == 1);
    CHECK(Count(g_log, "[SMARTCARD] Waiting for reader...") == 0);
}

TEST_CASE("a copy of the reader-state table logs record 0 from the trace level on") {
    const LogSinkFn previous = LogSink.exchange(KeepLog);
    const int32_t level = LogLevel.load();
    for (int32_t at : {LOG_DEBUG, LOG_TRACE}) {
        {
            std::lock_guard<std::mutex> guard(g_logLock);
            g_log.clear();
        }
        LogLevel.store(at);
        // The copy must hold at least one record, because record 0 is the one logged. The call is
        // made without g_logLock: KeepLog takes the same lock, and holding it here would block the
        // thread on itself.
        CHECK(GetPcscState().CopyReaderStates().size() >= kPcscReaderStateSize);
        std::lock_guard<std::mutex> guard(g_logLock);
        CHECK(Count(g_log, "STATE[0] ") == (at == LOG_TRACE ? 1u : 0u));
        CHECK(Count(g_log, "\t   cardProto: ") == (at == LOG_TRACE ? 1u : 0u));
    }
    LogLevel.store(level);
    LogSink.store(previous);
}

TEST_CASE("attribute ids are logged under their PC/SC names") {
    struct Row {
        uint32_t id;
        const char* name;  // null: unknown
    };
    // The neighbours show that the match is exact: 0x7A007 and 0x7A008 have names, 0x7A009 and
    // 0x7A001 have none. SUPRESS is the spelling of the PC/SC headers and must stay.
    for (const Row& r : {Row{0x10100, "SCARD_ATTR_VENDOR_NAME"}, Row{0x7A007, "SCARD_ATTR_MAXINPUT"},
                         Row{0x7A008, "SCARD_ATTR_VENDOR_SPECIFIC_INFO"}, Row{0x90303, "SCARD_ATTR_ATR_STRING"},
                         Row{0x7FFF0007, "SCARD_ATTR_SUPRESS_T1_IFS_REQUEST"}, Row{0x7A009, nullptr},
                         Row{0x7A001, nullptr}}) {
        CAPTURE(r.id);
        const char* name = SmartCardAttributeName(r.id);
        CHECK(std::string(name ? name : "(none)") == std::string(r.name ? r.name : "(none)"));
    }
}

TEST_CASE("the raw reader device needs a reader device and passes only smart-card control codes") {
    Session s;
    // No reader interface (as under Wine): the creation fails.
    CHECK(s.create(2, 2) == 0);
    // The message itself is handled, hence the 0 above; the failure is told by the status in the
    // creation's answer.
    REQUIRE(s.of(1).size() == 1);
    CHECK(s.of(1)[0].status() == kDeviceStatusNotMade);

    static std::vector<uint32_t> codes;
    SmartCardReaderHooks reader{};
    reader.listSize = [](uint32_t* chars) -> uint32_t {
        *chars = 12;
        return 0;
    };
    reader.list = [](char16_t* buffer, uint32_t chars) -> uint32_t {
        // The length 10 is given because the text holds nulls: eight characters of path, its
        // terminator and the one that ends the list. The size hook reports 12 characters, so a
        // buffer of that size is large enough and the result is 0.
        const std::u16string list(u"\\\\?\\rdr0\0\0", 10);
        std::copy(list.begin(), list.end(), buffer);
        return chars >= list.size() ? 0 : 0x1A;
    };
    reader.open = [](const char16_t* path, uint32_t* error) -> void* {
        *error = 5;
        // Opens for the bare path alone, so the device must have cut the first name out of the
        // list. The handle 0x55 is a mark and points to nothing usable.
        return std::u16string(path) == u"\\\\?\\rdr0" ? reinterpret_cast<void*>(0x55) : nullptr;
    };
    reader.ioctl = [](void*, uint32_t code, const uint8_t*, uint32_t, uint8_t* out, uint32_t outLength,
                      uint32_t* returned, uint32_t* error) -> bool {
        // An error number is set even when the call succeeds, and bytes are written even when it
        // fails. The device must therefore go by the result: 0x310014 has to answer with status 0
        // in spite of the 31, and the failing codes without data.
        codes.push_back(code);
        *returned = outLength < 2 ? outLength : 2;
        memcpy(out, "ok", *returned);
        *error = code == 0x310028 ? 13 : 31;
        return code != 0x310030 && code != 0x310028;
    };
    SetSmartCardReaderHooks(reader);
    s.answers.clear();
    REQUIRE(s.create(3, 2) == 0);
    s.of(0);
    REQUIRE(s.answers.size() == 2);
    CHECK(s.answers[0].status() == 0);
    CHECK(IsEvent(s.answers[1], 1));
    const std::vector<uint8_t> started = s.answers[1].data();
    CHECK(std::all_of(started.begin() + 1, started.end(), [](uint8_t b) { return b == 0; }));

    struct Case {
        uint32_t code, status;
        std::vector<uint8_t> data;
    };
    // A failing call answers with the system's error; 13 too: the call is not left pending.
    for (const Case& c : {Case{0x310014, 0, {'o', 'k'}}, Case{0x310030, 31, {}}, Case{0x310028, 13, {}},
                          Case{0x220000, kDeviceStatusRefused, {}}, Case{0x90028, kDeviceStatusRefused, {}}}) {
        CAPTURE(c.code);
        s.answers.clear();
        REQUIRE(s.ioctl(3, c.code, Bytes().u32(1), 16) == 0);
        REQUIRE(s.of(3).size() == 1);
        CHECK(s.of(3)[0].status() == c.status);
        CHECK(s.of(3)[0].data() == c.data);
    }
    CHECK(codes == std::vector<uint32_t>{0x310014, 0x310030, 0x310028});
    // The device must go first, while the hooks it was opened with are still set.
    s.manager.devices.clear();
    SetSmartCardReaderHooks(SmartCardReaderHooks{});
}

TEST_CASE("malformed PC/SC messages get no reply") {
    FakePcsc fake;
    Session s;
    PcscDriver d(s, 0x51);
    struct Case {
        const char* what;
        Bytes message;
    };
    // Message takes the length the header claims as its last argument, which lets body and claim
    // disagree: 13 bytes with a claim of 12, or 11 with the same claim. The first case is one byte
    // short of the 8-byte header, though its command 18 would otherwise be served.
    const Case cases[] = {
        {"7 bytes", Bytes().u32(0).u16(18).u8(0)},
        {"establish whose header claims 16 bytes", Message(1, Bytes().zeros(16))},
        {"establish with a byte too many", Message(1, Bytes().zeros(13), 12)},
        {"establish with a byte too few", Message(1, Bytes().zeros(11), 12)},
        {"command 0", Message(0, Bytes())},
        {"command 225", Message(225, Bytes())},
        {"command 3 (not executed)", Message(3, Bytes())},
        {"command 0x42 (no entry)", Message(0x42, Bytes())},
        {"transmit whose header claims 31 bytes", Message(9, Bytes().zeros(40), 31)},
        {"transmit shorter than its record", Message(9, Bytes().zeros(31), 32)},
        {"reader count of 3 bytes", Message(0xE0, Bytes().zeros(3))},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        CHECK(d.exec(c.message).empty());
    }
    // An 8-byte get-readers-state is served with the table.
    CHECK(d.exec(Message(18, Bytes())).size() == 1);
}

TEST_CASE("PC/SC contexts, cards, transmit and control through the protocol device") {
    FakePcsc fake;
    fake.set(true, true);
    Session s;
    PcscDriver d(s, 0x52);
    const uint32_t context = d.establish();
    CHECK((context & 0xFF000000) >= kPcscHandleBase);
    const uint32_t card = d.connect(context, fake.reader);
    REQUIRE(card != 0);
    CHECK(d.connect(context, "Another Reader") == 0);
    CHECK(d.connect(0x1234, fake.reader) == 0);

    const uint32_t kReset = kScardResetCard;
    struct Case {
        const char* what;
        Bytes message;
        std::vector<int32_t> script;
        uint32_t rv, replyLength;
        std::vector<std::string> calls;
    };
    const std::string select = "transmit 8/8 " + Apdu(kSelect);
    std::vector<uint8_t> big(65549, 0xAB);
    // A transmit reply is a 32-byte record plus the response, so a 2-byte response gives 34; for
    // control it is 24 plus 3. The lengths near 4 GiB would wrap in 32 bits: 0xFFFFFFF8 + 32
    // becomes 24 and would seem to fit. The mapped control code is 0x42000000 plus a function
    // number: 0xD48 times 4 is 0x3520, and with 0x310000 added it is 0x313520.
    const Case cases[] = {
        {"select", Transmit(card, 8, 8, 5, 258, kSelect), {}, 0, 34, {select}},
        {"PCI lengths 2/2 go as 8/8", Transmit(card, 2, 2, 5, 258, kSelect), {}, 0, 34, {select}},
        {"a response larger than the room",
         Transmit(card, 8, 8, 5, 1, kSelect),
         {},
         kScardInsufficientBuffer,
         32,
         {select}},
        {"65549 bytes to send", Transmit(card, 8, 8, 65549, 258, big), {}, kScardInsufficientBuffer, 32, {}},
        {"room near 4 GiB", Transmit(card, 8, 8, 5, 0xFFFFFFF0u, kSelect), {}, kScardInsufficientBuffer, 32, {}},
        {"send length past the block (64-bit sum)",
         Transmit(card, 8, 8, 0xFFFFFFF8u, 258, kSelect),
         {},
         kScardInsufficientBuffer,
         32,
         {}},
        {"unknown card", Transmit(0x1D7777, 8, 8, 5, 258, kSelect), {}, kScardFileNotFound, 32, {}},
        {"a reset card is reconnected and the command sent again",
         Transmit(card, 8, 8, 5, 258, kSelect),
         {int32_t(kReset)},
         0,
         34,
         {select, "reconnect 2 3 0", select}},
        {"control code mapped",
         Message(10, Bytes().u32(card).u32(0x42000D48).u32(0).u32(16).u32(9).u32(0)),
         {},
         0,
         27,
         {"control 0x313520"}},
        {"control room near 4 GiB",
         Message(10, Bytes().u32(card).u32(0x42000001).u32(0).u32(0xFFFFFFFFu).u32(0).u32(0)),
         {},
         kScardInsufficientBuffer,
         24,
         {}},
        {"control of an unknown card",
         Message(10, Bytes().u32(5).u32(0x42000001).u32(0).u32(4).u32(0).u32(0)),
         {},
         kScardFileNotFound,
         24,
         {}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        // Scripts the fake's next results by kind of call; byte 4 of a message is its command, and
        // 9 is transmit. With kReset as the one scripted result, the first transmit fails and the
        // one after the reconnect succeeds.
        fake.results[c.message.bytes[4] == 9 ? "transmit" : "control"] = c.script;
        const std::vector<uint8_t> reply = d.reply(c.message);
        REQUIRE(reply.size() == c.replyLength);
        const bool transmit = c.message.bytes[4] == 9;
        CHECK(Le32(reply, transmit ? 28 : 20) == c.rv);
        // An empty list shows that the message was refused before it reached the service. A
        // response too large for its room is different: the command has run, and only its data are
        // held back.
        CHECK(fake.takeCalls() == c.calls);
        if (transmit && c.rv == 0) {
            CHECK(Le32(reply, 8) == 8);   // the send header as used
            CHECK(Le32(reply, 20) == 8);  // the receive header as returned
            CHECK(Le32(reply, 24) == 2);
            CHECK(std::vector<uint8_t>(reply.begin() + 32, reply.end()) == fake.response);
        }
        if (!transmit && c.rv == 0) CHECK(Le32(reply, 16) == 3);
    }

    // Attributes: a length above the record's room is refused in a full record.
    std::vector<uint8_t> reply = d.reply(Message(16, Bytes().u32(card).u32(0x10100).zeros(264).u32(300).u32(0)));
    REQUIRE(reply.size() == 280);
    CHECK(Le32(reply, 276) == kScardInsufficientBuffer);
    reply = d.reply(Message(15, Bytes().u32(card).u32(kScardAttrAtrString).zeros(264).u32(264).u32(0)));
    REQUIRE(reply.size() == 280);
    CHECK(Le32(reply, 276) == 0);
    CHECK(Le32(reply, 272) == fake.atr.size());
    CHECK(std::vector<uint8_t>(reply.begin() + 8, reply.begin() + 8 + fake.atr.size()) == fake.atr);

    // The version is always 4.4.
    CHECK(d.reply(Message(17, Bytes().u32(3).u32(9).u32(0))) == Bytes().u32(4).u32(4).u32(0).bytes);

    // Handles die with their device; unknown ones are not found.
    d.session.answers.clear();
    CHECK(Le32(d.reply(Message(2, Bytes().u32(0x1D0000AA).u32(0))), 4) == kScardFileNotFound);
    CHECK(Le32(d.reply(Message(6, Bytes().u32(0x1D0000AA).u32(0).u32(0))), 8) == kScardFileNotFound);
    CHECK(Le32(d.reply(Message(13, Bytes().u32(0x1D0000AA).u32(0))), 4) == kScardFileNotFound);
}

TEST_CASE("one card holds the transaction; a disconnect ends it") {
    FakePcsc fake;
    fake.set(true, true);
    Session s;
    PcscDriver d(s, 0x53);
    const uint32_t context = d.establish();
    const uint32_t a = d.connect(context, fake.reader), b = d.connect(context, fake.reader);
    REQUIRE(a != b);
    auto begin = [&](uint32_t card) { return Le32(d.reply(Message(7, Bytes().u32(card).u32(0))), 4); };
    auto end = [&](uint32_t card) { return Le32(d.reply(Message(8, Bytes().u32(card).u32(0).u32(0))), 8); };
    CHECK(begin(a) == 0);
    CHECK(begin(b) == kScardSharingViolation);
    CHECK(end(b) == kScardSharingViolation);
    CHECK(Le32(d.reply(Message(5, Bytes().u32(b).u32(2).u32(3).u32(0).u32(0).u32(0))), 20) == kScardSharingViolation);
    CHECK(end(a) == 0);
    CHECK(end(a) == kScardNotTransacted);
    // The refusals of b and the second end of a were decided without the service, which saw one
    // begin and one end.
    CHECK(fake.takeCalls() == std::vector<std::string>{"begin", "end 0"});

    CHECK(begin(a) == 0);
    // The disconnect has to end the transaction first, or b could not begin afterwards; the calls
    // show "end 0" before "disconnect 1".
    CHECK(Le32(d.reply(Message(6, Bytes().u32(a).u32(1).u32(0))), 8) == 0);
    CHECK(fake.takeCalls() == std::vector<std::string>{"begin", "end 0", "disconnect 1"});
    CHECK(begin(b) == 0);
    // A reset at the start of a transaction is answered by reconnecting with the kept modes.
    fake.results["begin"] = {int32_t(kScardResetCard)};
    CHECK(end(b) == 0);
    CHECK(begin(b) == 0);
    // Unlike a transmit, the begin is not sent again after the reconnect. The first begin in the
    // list is the earlier one of b, made after the last takeCalls.
    CHECK(fake.takeCalls() == std::vector<std::string>{"begin", "end 0", "begin", "reconnect 2 3 0"});
}

TEST_CASE("handle ids roll over past live handles") {
    FakePcsc fake;
    PcscState& state = GetPcscState();
    // The counter stands at its last value, so the next id is the last of the range and the one
    // after it starts again from the base.
    state.handleCounter = kPcscHandleSpan;
    CHECK(state.newHandleId() == kPcscHandleBase + kPcscHandleSpan);
    state.addContext(kPcscHandleBase, PcscState::Context{0x99, 1});
    CHECK(state.newHandleId() == kPcscHandleBase + 1);  // after the roll-over, 0 is held
    CHECK(state.newHandleId() == kPcscHandleBase + 2);
    // The made-up context must go, as the state outlives this case. A result other than not-found
    // will do: it shows that the id was still held.
    CHECK(state.releaseContext(kPcscHandleBase) != kScardFileNotFound);
}

TEST_CASE("the reader-state table follows the first reader and wakes waiting devices") {
    FakePcsc fake;
    fake.set(true, false);
    Session s;
    // Keeps the wait for a card in Init short, since none is inserted here.
    SettingsSetInt("SmartCardInitWaitMs", 100);
    PcscDriver waiter(s, 0x61);
    // No card at start: the first device's start-up waits the time given, then goes on.
    REQUIRE(waiter.device.Init());
    PcscState& state = GetPcscState();
    // Cuts one record of 184 bytes out of a new copy of the table. The offsets used below are 0
    // for the name, 128 for the event counter, 132 for the state, 140 for the answer-to-reset and
    // 176 for its length.
    auto record = [&](size_t index) {
        const std::vector<uint8_t> table = state.CopyReaderStates();
        return std::vector<uint8_t>(table.begin() + index * 184, table.begin() + (index + 1) * 184);
    };
    auto name = [](const std::vector<uint8_t>& r) { return std::string(reinterpret_cast<const char*>(r.data())); };

    const uint32_t context = waiter.establish();
    // Returns the table at once and leaves the device waiting. The wait holds through the changes
    // below, until the cancel.
    const std::vector<std::vector<uint8_t>> first = waiter.exec(Message(19, Bytes()));
    REQUIRE(first.size() == 1);
    const uint32_t counter = Le32(first[0], 128);

    // Each change: record 0 rewritten, one wait answer {0, 0} for the waiting device.
    auto change = [&](bool plugged, bool card) {
        s.of(5);
        s.answers.clear();
        fake.set(plugged, card);
        return s.waitFor([](const std::vector<Answer>& a) { return !a.empty(); }) && s.answers.size() == 1 &&
               s.answers[0].data() == std::vector<uint8_t>(8, 0);
    };
    REQUIRE(change(true, true));
    std::vector<uint8_t> r = record(0);
    CHECK(Le32(r, 132) == kPcscStatePresent);
    CHECK(Le32(r, 128) == counter + 1);
    CHECK(name(r) == fake.reader);
    CHECK(Le32(r, 176) == fake.atr.size());
    CHECK(std::vector<uint8_t>(r.begin() + 140, r.begin() + 140 + fake.atr.size()) == fake.atr);
    REQUIRE(change(true, false));
    r = record(0);
    CHECK(Le32(r, 132) == kPcscStateAbsent);
    CHECK(Le32(r, 128) == counter + 2);
    CHECK(std::all_of(r.begin() + 140, r.begin() + 184, [](uint8_t b) { return b == 0; }));

    // A long reader name is cut to 127 bytes; a shorter one after it leaves no trace of it.
    const std::string shortName = fake.reader;
    {
        std::lock_guard<std::mutex> guard(FakePcsc::lock());
        fake.reader = std::string(200, 'R');
    }
    // The reader is unplugged first, so that it is found anew under its new name. 127 characters
    // and a terminator fill the 128 bytes of the field.
    REQUIRE(change(false, false));
    REQUIRE(change(true, true));
    CHECK(name(record(0)) == std::string(127, 'R'));
    {
        std::lock_guard<std::mutex> guard(FakePcsc::lock());
        fake.reader = shortName;
    }
    REQUIRE(change(false, false));
    REQUIRE(change(true, true));
    r = record(0);
    CHECK(name(r) == shortName);
    CHECK(std::all_of(r.begin() + shortName.size(), r.begin() + 128, [](uint8_t b) { return b == 0; }));

    // A larger reader count: the new records are fresh; a count of 1 changes nothing.
    CHECK(waiter.exec(Message(0xE0, Bytes().u32(3))).empty());
    CHECK(waiter.exec(Message(0xE0, Bytes().u32(1))).empty());
    CHECK(waiter.exec(Message(0xE0, Bytes().u32(0xFFFFFFFFu))).empty());  // refused: no 700-GiB table
    const std::vector<std::vector<uint8_t>> table = waiter.exec(Message(18, Bytes()));
    REQUIRE(table.size() == 1);
    REQUIRE(table[0].size() == 3 * 184);
    for (size_t i : {1, 2}) {
        CHECK(name(record(i)).empty());
        CHECK(Le32(record(i), 132) == kPcscStateFresh);
    }

    // A cancel ends the wait with one answer; later changes reach the device no more.
    const std::vector<std::vector<uint8_t>> cancel = waiter.exec(Message(13, Bytes().u32(context).u32(0)));
    // Two answers: the waiting call ends with kScardCancelled, then the cancel itself reports 0.
    REQUIRE(cancel.size() == 2);
    CHECK(cancel[0] == Bytes().u32(0).u32(kScardCancelled).bytes);
    CHECK(Le32(cancel[1], 4) == 0);
    s.answers.clear();
    fake.set(true, false);
    // The table must be seen to change, for which up to 20 s are allowed; otherwise the missing
    // answer below would prove nothing.
    for (int i = 0; i < 2000 && Le32(record(0), 132) != kPcscStateAbsent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CHECK(Le32(record(0), 132) == kPcscStateAbsent);
    CHECK(s.of(5).empty());
    // Larger than one piece: 30 records go as 4096 bytes and the rest.
    CHECK(waiter.exec(Message(0xE0, Bytes().u32(30))).empty());
    const std::vector<std::vector<uint8_t>> pieces = waiter.exec(Message(18, Bytes()));
    // 30 * 184 = 5520 bytes, so the second piece has 1424.
    REQUIRE(pieces.size() == 2);
    CHECK(pieces[0].size() == 4096);
    CHECK(pieces[1].size() == 30 * 184 - 4096);
}
