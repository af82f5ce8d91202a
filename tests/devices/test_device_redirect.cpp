/*
 * Builds device-redirect messages by hand, passes them to Dispatch, and checks the returned X
 * error, the answers queued in the writer and the events the test devices record. The first byte
 * selects the operation: 1 creates a device, 2 destroys it, 3 is an I/O control call, 4 an event
 * and 5 raw data. Fixture resets the shared event list, settings and device maker around the cases
 * that use it. The last case checks the log's hex dump instead.
 */
#include <catch2/catch.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../Truncations.h"
#include "../protocol/CaptureStream.h"
#include "devices/DeviceRedirectManager.h"
#include "foundation/streams/ZelDataOutputStream.h"
#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/WQPClientRequest.h"

namespace {

// Global so that it outlives the devices, whose destructors still write to it.
std::vector<std::string> g_events;

// Records each call and picks its behaviour by control code: 13 keeps the request pending, 14
// returns a failing status, and other codes copy out "answer".
class TestDevice : public DeviceRedirect {
public:
    TestDevice(uint32_t id, uint8_t kind, const std::string& name) : DeviceRedirect(id, kind, name) {}
    ~TestDevice() override { g_events.push_back("destroyed " + std::to_string(id)); }
    uint32_t Data(DeviceIoctlRequest& r) override {
        g_events.push_back("data " + std::string(reinterpret_cast<const char*>(r.input), r.inputLength));
        if (r.controlCode == 13) {
            // Answers later, keeping the buffer (freed here as a device that answered would).
            r.pending = true;
            // The buffer passes to the device here. A second pending call would free the first
            // buffer through reset.
            kept.reset(r.output);
            return 0;
        }
        if (r.controlCode == 14) return 13;  // a status like any other (the Win32 error 13)
        // At most 6 bytes are copied, fewer for a smaller buffer: a length of 4 receives "answ".
        if (r.output) memcpy(r.output, "answer", r.outputLength < 6 ? r.outputLength : 6);
        r.bytesReturned = 100;  // more than any buffer here: capped to the buffer
        return 0;
    }
    void DataRaw(const DeviceRawData& d) override {
        g_events.push_back("raw " + std::string(reinterpret_cast<const char*>(d.data), d.length));
    }
    void Start() override { g_events.push_back("start " + std::to_string(id)); }
    std::unique_ptr<uint8_t, decltype(&free)> kept{nullptr, &free};
};

// The name "none" plays a device that cannot be made. Otherwise the caller receives a new object
// that it must own.
DeviceRedirect* MakeTestDevice(uint32_t id, uint8_t kind, const std::string& name, WQPRequestWriter*) {
    return name == "none" ? nullptr : new TestDevice(id, kind, name);
}

// Little-endian, as At reads it back: 0x1234 gives 34 12 00 00. The initializer list keeps the
// zero bytes, which a C string would end at.
std::string U32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// Ten bytes come before the name: operation, id, kind and name length. A message cut to 9 is
// therefore too short even with an empty name.
std::string CreateMsg(uint32_t id, uint8_t kind, const std::string& name) {
    return "\x01" + U32(id) + std::string(1, char(kind)) + U32(uint32_t(name.size())) + name;
}

// The input follows 21 bytes: the operation and five 32-bit fields. The completion id is fixed at
// 77, which the answer must repeat.
std::string DataMsg(uint32_t id, uint32_t control, const std::string& in, uint32_t outLength) {
    return "\x03" + U32(id) + U32(77) + U32(control) + U32(uint32_t(in.size())) + U32(outLength) + in;
}

uint8_t Run(DeviceRedirectManager& m, const std::string& msg) {
    return m.Dispatch(reinterpret_cast<const uint8_t*>(msg.data()), uint32_t(msg.size()));
}

// The caller must have checked that four bytes exist at the offset.
uint32_t At(const std::vector<uint8_t>& b, size_t offset) {
    return uint32_t(b[offset]) | uint32_t(b[offset + 1]) << 8 | uint32_t(b[offset + 2]) << 16 |
           uint32_t(b[offset + 3]) << 24;
}

// A manager over a writer whose Write thread does not run: the answers stay in its queue.
struct Fixture {
    // 0x91 is the value expected in the first byte of each answer.
    Fixture() : writer(&sink, nullptr, 0x91, 0), manager(&writer) {
        g_events.clear();
        SettingsResetForTest();
        SetDeviceMaker(MakeTestDevice);
    }
    // The maker and the settings are global, so they are put back for later cases. The manager's
    // devices die after this body, and their events are cleared by the next Fixture.
    ~Fixture() {
        SetDeviceMaker(nullptr);
        SettingsResetForTest();
    }
    // Every queued answer, serialised.
    std::vector<std::vector<uint8_t>> answers() { return DrainQueuedRequests(writer); }
    // The order of these three members matters: the writer uses the sink and the manager uses the
    // writer. Destruction runs the other way, so the manager goes while its writer still exists.
    CaptureStream sink;
    WQPRequestWriter writer;
    DeviceRedirectManager manager;
};

}  // namespace

TEST_CASE("destroying the manager destroys every device it holds") {
    g_events.clear();
    {
        // No answer is produced in this case, so a null writer will do.
        DeviceRedirectManager manager(nullptr);
        CHECK(manager.devices.bucket_count() >= 8);
        for (uint32_t id : {4u, 9u}) manager.devices[id].reset(new TestDevice(id, 1, ""));
    }
    std::vector<std::string> events = g_events;
    // The order in which the map destroys its devices is unspecified, so the events are sorted
    // before comparing.
    std::sort(events.begin(), events.end());
    CHECK(events == std::vector<std::string>{"destroyed 4", "destroyed 9"});
}

TEST_CASE_METHOD(Fixture, "malformed device-redirect messages give X errors and change nothing") {
    // With device 5 present, messages for id 5 can fail only by their form; id 6 stays unknown.
    manager.devices[5].reset(new TestDevice(5, 1, ""));
    struct Case {
        const char* what;
        std::string msg;
        uint8_t error;
    };
    // The errors are X's BadLength (16), BadValue (2) and BadRequest (1). The huge lengths are
    // chosen to wrap in 32-bit sums: 10 + 0xFFFFFFFF gives 9 and 21 + 0xFFFFFFF0 gives 5, both of
    // which would look short enough. A length has to be compared with the bytes that remain.
    const Case cases[] = {
        {"empty", "", 16},
        {"destroy of 6 bytes", "\x02" + U32(5) + "x", 16},
        {"destroy of an unknown id", "\x02" + U32(6), 2},
        {"unknown sub-operation", "\x06", 1},
        {"sub-operation 0", std::string(1, '\0'), 1},
        {"create of 9 bytes", CreateMsg(1, 1, "").substr(0, 9), 16},
        {"create whose name runs past the end", CreateMsg(1, 1, "abc").substr(0, 12), 16},
        {"create with a huge name length", "\x01" + U32(1) + "\x01" + U32(0xFFFFFFFFu) + "ab", 16},
        {"data of 20 bytes", DataMsg(5, 1, "", 0).substr(0, 20), 16},
        {"data longer than its input", DataMsg(5, 1, "in", 0) + "x", 16},
        {"data with a huge input length", "\x03" + U32(5) + U32(1) + U32(1) + U32(0xFFFFFFF0u) + U32(0) + "ab", 16},
        {"raw data of 8 bytes", "\x05" + U32(5) + "abc", 16},
        {"raw data shorter than its length", "\x05" + U32(5) + U32(4) + "abc", 16},
        {"raw data to an unknown id", "\x05" + U32(6) + U32(1) + "a", 1},
        {"event without its type", "\x04" + U32(0) + "abc", 16},
        {"release answer without its product id", "\x04" + U32(0) + U32(1) + U32(1) + U32(2), 16},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        CHECK(Run(manager, c.msg) == c.error);
    }
    CHECK(answers().empty());
    CHECK(manager.devices.size() == 1);
    CHECK(g_events.empty());
    // Sub-operation 7 with trailing bytes, and events of other types, are accepted.
    CHECK(Run(manager, "\x07zz") == 0);
    CHECK(Run(manager, "\x04" + U32(0) + U32(2)) == 0);
}

TEST_CASE_METHOD(Fixture, "device-redirect messages cut short give BadLength and change nothing") {
    manager.devices[5].reset(new TestDevice(5, 1, ""));
    for (const std::string& whole :
         {CreateMsg(1, 1, "abc"), "\x02" + U32(5), DataMsg(5, 1, "in", 4), "\x05" + U32(5) + U32(3) + "abc"}) {
        CAPTURE(whole);
        // The length must be checked before anything takes effect: a shortened destroy must not
        // remove device 5, and shortened data must not reach it.
        ForEachTruncation(std::vector<uint8_t>(whole.begin(), whole.end()), [&](const uint8_t* bytes, uint32_t length) {
            CAPTURE(length);
            CHECK(manager.Dispatch(bytes, length) == 16);
        });
    }
    CHECK(answers().empty());
    CHECK(manager.devices.size() == 1);
    CHECK(g_events.empty());
}

TEST_CASE_METHOD(Fixture, "creation follows the settings and answers every request") {
    // A refused creation is still a valid request, so Dispatch returns 0 and the refusal travels
    // in the answer's status.
    CHECK(Run(manager, CreateMsg(1, 1, "")) == 0);  // smart cards off
    const char* settings = R"({"DevicesSmartCardRedirect": 1, "Printers": 1})";
    SettingsStoreReplaceJson(settings, strlen(settings));
    CHECK(Run(manager, CreateMsg(1, 1, "")) == 0);       // now on; an empty name is valid
    CHECK(Run(manager, CreateMsg(1, 5, "again")) == 0);  // id in use
    CHECK(Run(manager, CreateMsg(2, 4, "rdpdr")) == 0);  // channel names compare with case
    CHECK(Run(manager, CreateMsg(3, 4, "RDPDR")) == 0);
    CHECK(Run(manager, CreateMsg(4, 2, "none")) == 0);  // no device made
    CHECK(Run(manager, CreateMsg(5, 6, "x")) == 0);     // kind never enabled
    const std::vector<std::vector<uint8_t>> a = answers();
    REQUIRE(a.size() == 7);
    // One pair of id and status for each request, in the order sent. Id 4 got past the settings
    // and failed when the maker returned null, so its status differs from the refusals.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {1, kDeviceStatusRefused}, {1, 0}, {1, kDeviceStatusRefused},
        {2, kDeviceStatusRefused}, {3, 0}, {4, kDeviceStatusNotMade},
        {5, kDeviceStatusRefused}};
    for (size_t i = 0; i < a.size(); ++i) {
        CAPTURE(i);
        REQUIRE(a[i].size() == 16);
        CHECK(a[i][0] == 0x91);
        CHECK(a[i][1] == 96);
        // After four header bytes come three 32-bit words: 1 for a creation answer, the device id
        // and the status.
        CHECK(At(a[i], 4) == 1);
        CHECK(At(a[i], 8) == expected[i].first);
        CHECK(At(a[i], 12) == expected[i].second);
    }
    // No "destroyed" event appears either, so no test device was built for the refused requests.
    CHECK(g_events == std::vector<std::string>{"start 1", "start 3"});
    CHECK(manager.devices.at(1)->kind == 1);  // the second creation left it untouched
    CHECK(Run(manager, "\x02" + U32(3)) == 0);
    CHECK(g_events.back() == "destroyed 3");
    CHECK(manager.devices.count(3) == 0);
}

TEST_CASE_METHOD(Fixture, "I/O control calls are answered by the device, or for it when it is unknown") {
    manager.devices[5].reset(new TestDevice(5, 1, ""));
    CHECK(Run(manager, DataMsg(5, 1, "in", 4)) == 0);
    CHECK(Run(manager, DataMsg(5, 1, "zero", 0)) == 0);
    CHECK(Run(manager, DataMsg(5, 13, "later", 8)) == 0);  // pending: no answer now
    CHECK(Run(manager, DataMsg(6, 2, "", 8)) == 0);
    CHECK(Run(manager, "\x05" + U32(5) + U32(3) + "raw") == 0);
    CHECK(Run(manager, DataMsg(5, 14, "13", 8)) == 0);  // status 13 without the flag is answered
    // The call for id 6 leaves no event, since there is no device to receive it.
    CHECK(g_events == std::vector<std::string>{"data in", "data zero", "data later", "raw raw", "data 13"});
    const std::vector<std::vector<uint8_t>> a = answers();
    // Six messages give four answers: the pending call and the raw data produce none.
    REQUIRE(a.size() == 4);
    // {3, id, completion id, control code, status, n, n bytes}
    CHECK(At(a[0], 4) == 3);
    CHECK(At(a[0], 8) == 5);
    CHECK(At(a[0], 12) == 77);
    CHECK(At(a[0], 16) == 1);
    CHECK(At(a[0], 20) == 0);
    REQUIRE(At(a[0], 24) == 4);  // capped to the 4-byte buffer
    // Data starts at offset 28, after the four header bytes and six 32-bit words.
    CHECK(std::string(a[0].begin() + 28, a[0].begin() + 32) == "answ");
    CHECK(At(a[1], 24) == 0);  // output length 0: no data
    CHECK(a[1].size() == 28);
    CHECK(At(a[2], 8) == 6);
    // An unknown device still gets an answer, so the sender's completion id does not stay open.
    CHECK(At(a[2], 20) == kDeviceStatusNoDevice);
    CHECK(At(a[2], 24) == 0);
    CHECK(At(a[3], 16) == 14);
    CHECK(At(a[3], 20) == 13);
    // Code 14 returned before setting bytesReturned, so the answer has a status and no data.
    CHECK(At(a[3], 24) == 0);
    // The pending buffer is still held by the device, which frees it on destruction.
    CHECK(static_cast<TestDevice*>(manager.devices.at(5).get())->kept != nullptr);
}

TEST_CASE_METHOD(Fixture, "an output buffer is never longer than one answer carries") {
    manager.devices[5].reset(new TestDevice(5, 1, ""));
    // Fills whatever buffer it is offered, so the size it was given shows in the answer. The limit
    // must be applied before the device is called, or it would write 0xFFFFFFFF bytes.
    struct Filler : DeviceRedirect {
        using DeviceRedirect::DeviceRedirect;
        uint32_t Data(DeviceIoctlRequest& r) override {
            memset(r.output, 'x', r.outputLength);
            r.bytesReturned = r.outputLength;
            return 0;
        }
    };
    manager.devices[6].reset(new Filler(6, 1, ""));
    CHECK(Run(manager, DataMsg(6, 1, "", 0xFFFFFFFFu)) == 0);
    const std::vector<std::vector<uint8_t>> a = answers();
    REQUIRE(a.size() == 1);
    CHECK(At(a[0], 24) == kDeviceOutputLimit);
    // The largest size a 16-bit count of 4-byte units can express, 262140 bytes. The 28 bytes
    // ahead of the data leave at most 262112 for output.
    CHECK(a[0].size() == 4u * 65535);
    // Bytes 2 and 3 hold the answer's length in 4-byte units, low byte first.
    CHECK((a[0][2] | a[0][3] << 8) == 65535);
}

TEST_CASE_METHOD(Fixture, "a release answer reaches the waiter once per generation") {
    // Read before the answer arrives, so that the answer counts as newer than this generation.
    const uint64_t before = UsbReleaseGeneration();
    UsbReleaseAnswer answer;
    // Nothing has answered yet, so this wait must fail; it also shows that no earlier answer is
    // mistaken for a new one.
    CHECK_FALSE(WaitUsbReleaseAnswer(before, 10, &answer));
    // After the event's type, 1, come the ok flag, the vendor id and the product id.
    CHECK(Run(manager, "\x04" + U32(0) + U32(1) + U32(1) + U32(0x1234) + U32(0x5678)) == 0);
    REQUIRE(WaitUsbReleaseAnswer(before, 10, &answer));
    CHECK(answer.ok == 1);
    CHECK(answer.vendorId == 0x1234);
    CHECK(answer.productId == 0x5678);
    // An answer already taken does not satisfy the next request's wait.
    CHECK_FALSE(WaitUsbReleaseAnswer(UsbReleaseGeneration(), 10, &answer));
    CHECK(answers().empty());
}

namespace {
std::vector<std::string> g_resources;
bool g_refuseResource = false;
bool AddRecorded(uint32_t id) {
    // Recorded before the result is decided, so a refused add appears in the list too.
    g_resources.push_back("add " + std::to_string(id));
    return !g_refuseResource;
}
void RemoveRecorded(uint32_t id) { g_resources.push_back("remove " + std::to_string(id)); }
}  // namespace

TEST_CASE_METHOD(Fixture, "a device's id is an X resource while the device lives") {
    DeviceResourceHooks hooks;
    hooks.add = AddRecorded;
    hooks.remove = RemoveRecorded;
    SetDeviceResourceHooks(hooks);
    g_resources.clear();
    g_refuseResource = false;
    const char* settings = R"({"DevicesSmartCardRedirect": 1})";
    SettingsStoreReplaceJson(settings, strlen(settings));
    CHECK(Run(manager, CreateMsg(7, 1, "")) == 0);
    CHECK(Run(manager, "\x02" + U32(7)) == 0);
    // A registration that fails fails the creation, the device gone with it.
    g_refuseResource = true;
    CHECK(Run(manager, CreateMsg(8, 1, "")) == 0);
    CHECK(manager.devices.count(8) == 0);
    // There is no "remove 8": an add that failed has nothing to undo.
    CHECK(g_resources == std::vector<std::string>{"add 7", "remove 7", "add 8"});
    // Device 8 is destroyed without having started, so registration happens after the device is
    // made and before Start.
    CHECK(g_events == std::vector<std::string>{"start 7", "destroyed 7", "destroyed 8"});
    const std::vector<std::vector<uint8_t>> a = answers();
    REQUIRE(a.size() == 2);
    CHECK(At(a[0], 12) == 0);
    CHECK(At(a[1], 12) == kDeviceStatusNotMade);
    // The hooks are global and Fixture does not reset them, so they are cleared here for later
    // cases.
    SetDeviceResourceHooks(DeviceResourceHooks());
}

TEST_CASE("the trace dump shows each row as hex and as characters") {
    std::string logged;
    // A lambda without captures can become a plain function pointer, so it reaches the local
    // string through this static.
    static std::string* target = nullptr;
    target = &logged;
    LogSink.store([](const char* text, int64_t length) { target->append(text, size_t(length)); });
    // The dump needs the debug level; the former level is kept and restored below.
    const int32_t level = LogLevel.exchange(5);
    std::vector<uint8_t> bytes;
    // Builds 22 bytes: ten digits, the letters A to J, a space and 0x7B. The first dump takes 20
    // of them, a full row of 16 and a row of 4.
    for (uint8_t c = 0x30; c <= 0x39; ++c) bytes.push_back(c);
    for (uint8_t c = 0x41; c <= 0x4A; ++c) bytes.push_back(c);
    bytes.push_back(0x20);
    bytes.push_back(0x7B);
    LogHexDump("  IN: ", bytes.data(), 20);
    // Starts at byte 18, so it covers I, J, the space and 0x7B, while the printed offset begins
    // again at 0.
    LogHexDump("  OUT: ", bytes.data() + 18, 4);
    LogLevel.store(level);
    // Removes the sink before the string it writes to goes out of scope.
    LogSink.store(nullptr);
    // The prefix "Debug:" stands only on the line with the byte count. In the character column the
    // space and 0x7B both appear as dots.
    CHECK(logged ==
          "Debug:   IN:  20\n"
          "  IN: 0x000000:  30 31 32 33 34 35 36 37-38 39 41 42 43 44 45 46 0123456789ABCDEF\n"
          "  IN: 0x000010:  47 48 49 4a GHIJ\n"
          "Debug:   OUT:  4\n"
          "  OUT: 0x000000:  49 4a 20 7b IJ..\n");
}
