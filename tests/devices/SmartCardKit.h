// What the smart-card tests share: a session whose device manager answers into a writer queue the
// test reads (Session), and a PC/SC service of the test's own behind the bridge (FakePcsc): one
// reader whose card the test inserts, mutes and removes, and scripted results for the card calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/Bytes.h"
#include "../protocol/CaptureStream.h"
#include "devices/DeviceRedirectManager.h"
#include "devices/PcscBridge.h"
#include "devices/SmartCardDevicePcsc.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"

// The caller keeps at + 4 within the vector. Bytes 78 56 34 12 give 0x12345678; the last one is
// widened before its shift because, as an int, a byte of 0x80 or more would reach the sign bit.
inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// One request the client sent, by its sub-operation (1 create answer, 3 I/O answer, 4 event,
// 5 raw data).
struct Answer {
    explicit Answer(std::vector<uint8_t> bytes) : raw(std::move(bytes)) {}
    uint32_t sub() const { return Le32(raw, 4); }
    uint32_t device() const { return Le32(raw, 8); }
    // Meaningful for create and I/O answers only: in an event or raw data, offset 20 belongs to
    // the data.
    uint32_t status() const { return sub() == 1 ? Le32(raw, 12) : Le32(raw, 20); }
    std::vector<uint8_t> data() const {
        // The data's length is the word just before it: an I/O answer has the length at 24 and
        // data from 28, an event 16 and 20, raw data 12 and 16. A create answer has its status at
        // 12, so it must not be read this way.
        const size_t at = sub() == 3 ? 28 : sub() == 4 ? 20 : 16;
        const uint32_t n = Le32(raw, at - 4);
        return std::vector<uint8_t>(raw.begin() + at, raw.begin() + at + n);
    }
    std::vector<uint8_t> raw;
};

// The member order matters: the writer is built on the sink and the manager on the writer, and
// they are destroyed in reverse.
struct Session {
    Session() : writer(&sink, nullptr, 0x91, 0), manager(&writer) {
        // Clears what an earlier test may have set before this session turns smart-card
        // redirection on.
        SettingsResetForTest();
        SettingsSetInt("DevicesSmartCardRedirect", 1);
    }
    ~Session() {
        // The devices go first, while the settings and the writer they were made with are still in
        // place.
        manager.devices.clear();
        SettingsResetForTest();
    }
    uint8_t run(const Bytes& payload) { return manager.Dispatch(payload.bytes.data(), uint32_t(payload.bytes.size())); }
    uint8_t create(uint32_t id, uint8_t kind) { return run(Bytes().u8(1).u32(id).u8(kind).u32(5).text("SCARD")); }
    // The payload carries the input's length, then the room for output, then the input itself;
    // outputLength is sent as given, so a test can offer too little room.
    uint8_t ioctl(uint32_t id, uint32_t code, const Bytes& input, uint32_t outputLength) {
        return run(Bytes()
                       .u8(3)
                       .u32(id)
                       .u32(7)
                       .u32(code)
                       .u32(uint32_t(input.bytes.size()))
                       .u32(outputLength)
                       .text(input.str()));
    }
    uint8_t raw(uint32_t id, const Bytes& block) {
        return run(Bytes().u8(5).u32(id).u32(uint32_t(block.bytes.size())).text(block.str()));
    }
    // Collects what was sent until `done` holds (or 20 seconds pass); true when it holds.
    bool waitFor(const std::function<bool(const std::vector<Answer>&)>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // Draining moves the requests out of the writer for good, so they are kept in answers,
            // and done sees those of earlier calls too.
            for (auto& r : DrainQueuedRequests(writer)) answers.emplace_back(std::move(r));
            // Tested before the deadline, so an answer drained in the last round still counts.
            if (done(answers)) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The answers of one sub-operation seen so far.
    std::vector<Answer> of(uint32_t sub) {
        // Takes what is queued now without waiting; for answers made on another thread, call
        // waitFor first.
        for (auto& r : DrainQueuedRequests(writer)) answers.emplace_back(std::move(r));
        std::vector<Answer> out;
        for (const Answer& a : answers)
            if (a.sub() == sub) out.push_back(a);
        return out;
    }
    CaptureStream sink;
    WQPRequestWriter writer;
    DeviceRedirectManager manager;
    std::vector<Answer> answers;
};

const std::vector<uint8_t> kSelect = {0x00, 0xA4, 0x04, 0x00, 0x00};

// A PC/SC message: header {size, command}, the record, then extra bytes.
inline Bytes Message(uint32_t command, const Bytes& record, uint32_t size = UINT32_MAX) {
    Bytes m;
    m.u32(size == UINT32_MAX ? uint32_t(record.bytes.size()) : size).u32(command);
    return m.text(record.str());
}

// Runs one message on the device's own code and gives the raw replies' data.
struct PcscDriver {
    // This device is not registered with the session's manager; it shares only the writer, which
    // is how its replies turn up in session.of(5).
    PcscDriver(Session& s, uint32_t id) : session(s), device(id, 5, "PCSC", &s.writer) {}
    std::vector<std::vector<uint8_t>> exec(const Bytes& message) {
        // Moves older requests out of the queue so that the clear drops them; what of(5) finds
        // after the call then comes from this message. The session's earlier answers of every kind
        // are lost too.
        session.of(5);
        session.answers.clear();
        device.DataRawExecute(message.bytes.data(), uint32_t(message.bytes.size()));
        std::vector<std::vector<uint8_t>> out;
        for (const Answer& a : session.of(5)) out.push_back(a.data());
        return out;
    }
    // The single reply of a message (empty when there is not exactly one).
    std::vector<uint8_t> reply(const Bytes& message) {
        auto all = exec(message);
        return all.size() == 1 ? all[0] : std::vector<uint8_t>{};
    }
    uint32_t establish() { return Le32(reply(Message(1, Bytes().u32(0).u32(0).u32(0))), 4); }
    // The card's handle (0 when the connection failed) and its protocol.
    uint32_t connect(uint32_t context, const std::string& reader, uint32_t* protocol = nullptr) {
        Bytes record;
        // The name field is 128 bytes, padded with zeros, so a name may not be longer: "Fake
        // Reader 00 00" has 17 characters and gets 111 zeros. The reply keeps the record's layout,
        // which puts the card at 4 + 128 + 4 + 4 = 140 and its protocol at 144.
        record.u32(context).text(reader).zeros(128 - reader.size()).u32(2).u32(3).u32(0).u32(0).u32(0);
        const std::vector<uint8_t> answer = reply(Message(4, record));
        if (protocol) *protocol = Le32(answer, 144);
        return Le32(answer, 140);
    }
    Session& session;
    SmartCardDevicePCSC device;
};

inline Bytes Transmit(uint32_t card, uint32_t sendPci, uint32_t recvPci, uint32_t sendLength, uint32_t room,
                      const std::vector<uint8_t>& apdu, uint32_t protocol = kScardProtocolT0) {
    // The header counts only the eight-word record, 32 bytes; the APDU follows as extra bytes.
    // sendLength is not taken from apdu, so the two can be made to disagree.
    Bytes m = Message(
        9, Bytes().u32(card).u32(protocol).u32(sendPci).u32(sendLength).u32(protocol).u32(recvPci).u32(room).u32(0));
    return m.text(std::string(apdu.begin(), apdu.end()));
}

// Gives the APDU in the form in which FakePcsc logs it after "transmit", for comparing with
// takeCalls.
inline std::string Apdu(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The test's PC/SC service: installed while the object lives (one at a time; its calls are static).
struct FakePcsc {
    struct Card {
        uint64_t context;
        uint32_t protocol;
    };
    FakePcsc() {
        std::lock_guard<std::mutex> guard(lock());
        self() = this;
        SetPcscBridge(Hooks());
    }
    ~FakePcsc() {
        // The bridge is switched back first, so that new calls go elsewhere. Clearing self() and
        // waking the waiters then makes a blocked getStatusChange return kScardNoService instead
        // of touching a destroyed object.
        SetPcscBridge(WinPrPcscBridge());
        std::lock_guard<std::mutex> guard(lock());
        self() = nullptr;
        changed().notify_all();
    }

    // The card and reader, changed by the test; waits wake at once.
    void set(bool plugged, bool card, bool mute = false) {
        std::lock_guard<std::mutex> guard(lock());
        // mute shows only while a card is in a plugged reader; see readerState.
        readerPlugged = plugged, cardIn = card, cardMute = mute;
        changed().notify_all();
    }
    std::vector<std::string> takeCalls() {
        std::lock_guard<std::mutex> guard(lock());
        std::vector<std::string> out;
        // The swap empties the log, so each call returns only what happened since the one before.
        out.swap(calls);
        return out;
    }

    std::string reader = "Fake Reader 00 00";
    bool readerPlugged = true, cardIn = false, cardMute = false;
    std::vector<uint8_t> atr = {0x3B, 0x95, 0x13, 0x81, 0x01, 0x80, 0x73, 0xFF, 0x01, 0x00, 0x0B};
    // Results of the card calls, each taken once from the front (then 0).
    std::map<std::string, std::vector<int32_t>> results;
    // A value other than 0 is returned for the ATR attribute in place of atr; unlike results it is
    // not used up.
    int32_t atrResult = 0;
    std::vector<uint8_t> response = {0x90, 0x00};
    std::vector<std::string> calls;
    std::map<uint64_t, bool> contexts;  // context -> cancelled
    std::map<uint64_t, Card> cards;
    // Contexts and cards draw from this one counter, raised before use: a first context gets 0x101
    // and a card connected next 0x102, so the two kinds never share a number.
    uint64_t nextHandle = 0x100;

    // A function's static outlives each FakePcsc, so a thread still waiting when the object goes
    // has a valid mutex and condition to wake on.
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& changed() {
        static std::condition_variable cv;
        return cv;
    }
    static FakePcsc*& self() {
        static FakePcsc* s = nullptr;
        return s;
    }

private:
    // The caller holds the lock. With results["transmit"] = {5, 0, 7}, the first and third calls
    // give 5 and 7, and the second and all later ones 0.
    int32_t scripted(const std::string& call) {
        auto it = results.find(call);
        if (it == results.end() || it->second.empty()) return 0;
        const int32_t r = it->second.front();
        it->second.erase(it->second.begin());
        return r;
    }
    // An unplugged reader hides the card fields altogether.
    uint32_t readerState() const {
        if (!readerPlugged) return kScardStateUnavailable;
        return cardIn ? kScardStatePresent | (cardMute ? kScardStateMute : 0) : 0x10;
    }

    static PcscBridgeHooks Hooks() {
        PcscBridgeHooks h{};
        h.establishContext = [](uint32_t, uint64_t* context) -> int32_t {
            std::lock_guard<std::mutex> guard(lock());
            FakePcsc* f = self();
            if (!f) return int32_t(kScardNoService);
            *context = ++f->nextHandle;
            f->contexts[*context] = false;
            return 0;
        };
        h.releaseContext = [](uint64_t context) -> int32_t {
            std::lock_guard<std::mutex> guard(lock());
            FakePcsc* f = self();
            return f && f->contexts.erase(context) ? 0 : int32_t(0x80100003);
        };
        h.cancel = [](uint64_t context) -> int32_t {
            std::lock_guard<std::mutex> guard(lock());
            FakePcsc* f = self();
            if (!f || !f->contexts.count(context)) return int32_t(0x80100003);
            // The flag stays until a getStatusChange on this context takes it, so a cancel that
            // comes just before the wait is not lost.
            f->contexts[context] = true;
            changed().notify_all();
            return 0;
        };
        h.listReaders = [](uint64_t, std::vector<std::string>* names) -> int32_t {
            std::lock_guard<std::mutex> guard(lock());
            FakePcsc* f = self();
            names->clear();
            // Without a plugged reader the call still succeeds, with an empty list.
            if (f && f->readerPlugged) names->push_back(f->reader);
            return f ? 0 : int32_t(kScardNoService);
        };
        h.getStatusChange = [](uint64_t context, uint32_t, PcscReaderState* states, uint32_t count) -> int32_t {
            std::unique_lock<std::mutex> guard(lock());
            for (;;) {
                // Read again after each wake, since the object may have been destroyed while the
                // lock was released.
                FakePcsc* f = self();
                if (!f) return int32_t(kScardNoService);
                if (f->contexts[context]) {
                    // One cancel ends one wait; the next call on the context waits normally.
                    f->contexts[context] = false;
                    return int32_t(kScardCancelled);
                }
                bool any = false;
                for (uint32_t i = 0; i < count; ++i) {
                    const bool pnp = strcmp(states[i].reader, "\\\\?PnP?\\Notification") == 0;
                    // The notification entry tells only whether the reader is plugged, as 0x10000
                    // or 0; the card does not affect it.
                    const uint32_t now = pnp ? (f->readerPlugged ? 1u << 16 : 0) : f->readerState();
                    // With an empty reader now is 0x10: a caller passing 0x12 has bit 2 masked off
                    // and sees no change, while one passing 0 gets 0x12 at once. Entries without a
                    // change keep their eventState.
                    if (now != (states[i].currentState & ~2u)) {  // the changed bit is the caller's
                        states[i].eventState = now | 2;
                        any = true;
                    }
                }
                if (any) return 0;
                // Releases the lock while waiting and sets no time limit: set, cancel or the
                // destructor must wake it. The loop then compares afresh, so a wake without a
                // change just waits again.
                changed().wait(guard);
            }
        };
        h.connect = [](uint64_t context, const char* reader, uint32_t, uint32_t, uint64_t* card,
                       uint32_t* active) -> int32_t {
            std::lock_guard<std::mutex> guard(lock());
            FakePcsc* f = self();
            if (!f || !f->contexts.count(context) || f->reader != reader) return int32_t(0x80100009);
            if (!f->cardIn) return int32_t(0x8010000C);
            // Taken only after the context, name and card checks, so a scripted result is not used
            // up by a connect that fails on those.
            if (const int32_t r = f->scripted("connect")) return r;
            *card = ++f->nextHandle;
            *active = kScardProtocolT1;
            // T1 is given whatever protocols the caller asked for.
            f->cards[*card] = Card{context, kScardProtocolT1};
            return 0;
        };
        h.reconnect = [](uint64_t card, uint32_t share, uint32_t protocols, uint32_t init,
                         uint32_t* active) -> int32_t {
            std::lock_guard<std::mutex> guard(lock());
            FakePcsc* f = self();
            // Logged before the handle is looked up, so a test sees calls on unknown cards too;
            // those use up no scripted result.
            f->calls.push_back("reconnect " + std::to_string(share) + " " + std::to_string(protocols) + " " +
                               std::to_string(init));
            *active = kScardProtocolT1;
            return f->cards.count(card) ? f->scripted("reconnect") : int32_t(0x80100003);
        };
        h.disconnect = [](uint64_t card, uint32_t disposition) -> int32_t {
            std::lock_guard<std::mutex> guard(lock());
            FakePcsc* f = self();
            if (!f) return int32_t(kScardNoService);
            // A second disconnect of one card is logged as well, but answers 0x80100003 because
            // the first erased the handle.
            f->calls.push_back("disconnect " + std::to_string(disposition));
            return f->cards.erase(card) ? 0 : int32_t(0x80100003);
        };
        h.beginTransaction = [](uint64_t) -> int32_t {
            std::lock_guard<std::mutex> guard(lock());
            self()->calls.push_back("begin");
            return self()->scripted("begin");
        };
        h.endTransaction = [](uint64_t, uint32_t disposition) -> int32_t {
            std::lock_guard<std::mutex> guard(lock());
            self()->calls.push_back("end " + std::to_string(disposition));
            return self()->scripted("end");
        };
        h.status = [](uint64_t, char*, uint32_t*, uint8_t*, uint32_t*) -> int32_t { return 0; };
        h.transmit = [](uint64_t card, const PcscIoHeader* send, const uint8_t* in, uint32_t inLength,
                        PcscIoHeader* receive, uint8_t* out, uint32_t* outLength) -> int32_t {
            std::lock_guard<std::mutex> guard(lock());
            FakePcsc* f = self();
            if (!f->cards.count(card)) return int32_t(0x80100003);
            // Logs the two header lengths and then the raw input; building the string with
            // inLength keeps zero bytes that a plain C string would end at.
            f->calls.push_back("transmit " + std::to_string(send->length) + "/" + std::to_string(receive->length) +
                               " " + std::string(reinterpret_cast<const char*>(in), inLength));
            if (const int32_t r = f->scripted("transmit")) return r;
            // Nothing is copied and the length stays as it was. The default two-byte response
            // needs room for 2; by now the call is logged and its scripted result taken.
            if (f->response.size() > *outLength) return int32_t(kScardInsufficientBuffer);
            memcpy(out, f->response.data(), f->response.size());
            *outLength = uint32_t(f->response.size());
            // Only the protocol is filled in; the receive header's length stays the caller's.
            receive->protocol = send->protocol;
            return 0;
        };
        h.control = [](uint64_t, uint32_t code, const uint8_t*, uint32_t, uint8_t* out, uint32_t outLength,
                       uint32_t* returned) -> int32_t {
            std::lock_guard<std::mutex> guard(lock());
            FakePcsc* f = self();
            char text[32];
            snprintf(text, sizeof text, "control 0x%x", code);
            f->calls.push_back(text);
            if (const int32_t r = f->scripted("control")) return r;
            // Unlike transmit, a small buffer shortens the answer instead of failing: room for 2
            // gives the first two bytes and a count of 2.
            const uint32_t n = outLength < 3 ? outLength : 3;
            memcpy(out, "\x01\x02\x03", n);
            *returned = n;
            return 0;
        };
        h.getAttrib = [](uint64_t card, uint32_t attribute, uint8_t* out, uint32_t* length) -> int32_t {
            std::lock_guard<std::mutex> guard(lock());
            FakePcsc* f = self();
            if (!f || !f->cards.count(card)) return int32_t(0x80100003);
            // The handle is checked first, so an unknown card gets its own error even when
            // atrResult is set.
            if (attribute == kScardAttrAtrString && f->atrResult) return f->atrResult;
            // Attributes other than the ATR all read as the four bytes of a little-endian 7.
            const std::vector<uint8_t> value = attribute == kScardAttrAtrString ? f->atr
                                                                                : std::vector<uint8_t>{7, 0, 0, 0};
            if (value.size() > *length) return int32_t(kScardInsufficientBuffer);
            memcpy(out, value.data(), value.size());
            *length = uint32_t(value.size());
            return 0;
        };
        h.setAttrib = [](uint64_t, uint32_t, const uint8_t*, uint32_t) -> int32_t { return 0; };
        h.waitServiceStarted = [](uint32_t) -> int32_t {
            std::lock_guard<std::mutex> guard(lock());
            // Answers at once instead of waiting: 1 while a FakePcsc is installed, 0 otherwise.
            return self() ? 1 : 0;
        };
        return h;
    }
};
