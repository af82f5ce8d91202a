// The desktop's senders: what each queues through the current request writer, and when nothing.
#include <catch2/catch.hpp>

#include <cJSON.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "CaptureStream.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/DesktopSenders.h"
#include "shell/ZelInputState.h"
#include "Bytes.h"
#include "InputFixture.h"
#include "xserver/NeighbourServices.h"

using namespace input_fixture;

namespace {
// The sender tests pass plain message numbers: 0x201 is the value of WM_LBUTTONDOWN, and kWheelUp
// goes to forwardWheelClick as its message.
constexpr uint32_t kLeftDown = 0x201, kWheelUp = 1033;
}  // namespace

// Every send is followed by a drain of the whole writer, so a comparison sees just the requests
// queued since the previous one.
TEST_CASE("each sender queues its request") {
    // These are process-wide values that other tests change. A lost connection would silence
    // request 14 and the window-manager notice, and sharing modes 2, 5 and -1 would silence
    // sendUpdateDevice.
    ConnectionLost.store(false);
    SharingMode.store(0);
    CurrentWriter current;
    // The session-ending request takes no argument; its expected bytes carry 1F 00 and then this
    // value as 02 00.
    AppliedSettings.actionOnShutdown = 2;
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "kbd file", "us.kbf");
    struct Case {
        const char* name;
        std::function<void()> send;
        std::vector<std::string> requests;
    };
    // A request is 8C, its minor, then its length as a 16-bit little-endian count of 4-byte units,
    // header included. The notice has length 03 00, so 12 bytes, and its window 0x200001 appears
    // as 01 00 20 00.
    const Case cases[] = {
        {"request 14", [] { sendRequestCode14(); }, {"8C 26 02 00 0E 00 00 00"}},
        {"window-manager notice", [] { sendWmNotify(10, 0x200001); }, {"8C 32 03 00 0A 00 00 00 01 00 20 00"}},
        {"inactivity cancelled", [] { sendInactivityCancelled(); }, {"8C 26 02 00 18 00 00 00"}},
        {"Windows session ending", [] { sendWindowsSessionEnding(); }, {"8C 26 02 00 1F 00 02 00"}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        c.send();
        CHECK(DrainHex(current.writer) == c.requests);
    }
    // The caller keeps ownership of the object: it is still valid after the call and is deleted at
    // the end of the test.
    sendUpdateDevice(object);
    const std::vector<std::string> update = DrainHex(current.writer);
    REQUIRE(update.size() == 1);
    CHECK(update[0].substr(0, 5) == "8C 55");
    // The colon directly after the key shows that the JSON is printed without spaces. Just its
    // opening is matched, so the rest of the request may vary.
    CHECK(update[0].find(ToHex(std::vector<uint8_t>{'{', '"', 'k', 'b', 'd', ' ', 'f', 'i', 'l', 'e', '"', ':'})) !=
          std::string::npos);

    // The keyboard file goes with its layout id, never without one of them.
    sendKeyboardFileUpdate("us.kbf", "");
    sendKeyboardFileUpdate("", "00000409");
    CHECK(DrainHex(current.writer).empty());
    sendKeyboardFileUpdate("us.kbf", "00000409");
    // Key order and the absence of spaces both matter here, because the text is searched for byte
    // by byte in the request.
    const std::string json = R"({"kbd file":"us.kbf","kbd code":"00000409"})";
    const std::vector<std::string> keyboard = DrainHex(current.writer);
    REQUIRE(keyboard.size() == 1);
    CHECK(keyboard[0].find(ToHex(std::vector<uint8_t>(json.begin(), json.end()))) != std::string::npos);

    // Ctrl, Alt, Delete pressed, then released in the reverse order.
    sendCtrlAltDel();
    // Three presses and three releases make six requests; the count is checked here, not the
    // order.
    CHECK(DrainHex(current.writer).size() == 6);
    cJSON_Delete(object);
}

// The five calls are drained together, so the order of the expected strings is the order of the
// calls.
TEST_CASE("the clipboard's file transfers") {
    CurrentWriter current;
    const uint8_t block[5] = {'a', 'b', 'c', 'd', 'e'};
    // The first argument travels as a decimal name, 3 becoming the single byte 33 with name length
    // 1, and 65280 is the 64-bit value, 00 FF 00 and so on.
    requestClipboardFileContents(3, 65280);
    // The flag becomes the 64-bit value, 1 here and 0 in the next call. Five data bytes are padded
    // to eight, giving 32 bytes or 8 units, while four need no padding and give 7 units.
    sendClipboardFileList(block, 5, true);
    sendClipboardFileList(block, 4, false);
    sendClipboardFileContents(block, 2, 7);
    // A null block with length 0 still queues a request: the 24 fixed bytes alone, 6 units.
    sendClipboardFileContents(nullptr, 0, 7);
    // Direction 2, kind 5, sub-kind, status 0, the 64-bit value, the name lengths, the data length,
    // the name and the data padded to 4 bytes.
    CHECK(DrainHex(current.writer) ==
          std::vector<std::string>{
              "8C 5A 07 00 02 05 07 00 00 FF 00 00 00 00 00 00 01 00 00 00 00 00 00 00 33 00 00 00",
              "8C 5A 08 00 02 05 04 00 01 00 00 00 00 00 00 00 00 00 00 00 05 00 00 00 61 62 63 64 65 00 00 00",
              "8C 5A 07 00 02 05 04 00 00 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 61 62 63 64",
              "8C 5A 07 00 02 05 05 00 07 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 61 62 00 00",
              "8C 5A 06 00 02 05 05 00 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
          });
}

TEST_CASE("senders that wait for a connection or a desktop mode send nothing without them") {
    CurrentWriter current;
    ConnectionLost.store(true);
    sendRequestCode14();
    sendWmNotify(10, 1);
    CHECK(DrainHex(current.writer).empty());
    // The connection is restored first, so that the silence checked below can come from the
    // sharing mode alone.
    ConnectionLost.store(false);

    cJSON* object = cJSON_CreateObject();
    for (int32_t mode : {2, 5, -1}) {
        INFO(mode);
        SharingMode.store(mode);
        sendUpdateDevice(object);
        CHECK(DrainHex(current.writer).empty());
    }
    SharingMode.store(0);
    cJSON_Delete(object);
    WQPRequestWriter::setCurrent(nullptr);
    sendInactivityCancelled();  // no writer: nothing, no failure
}

// ---- input senders that need no key state -------------------------------------------------

TEST_CASE_METHOD(InputFixture, "an X window's geometry, only in the sharing modes that send it") {
    // The native rectangle is written after the window's own position and size, and the window
    // 0x200002, passed late in the call, comes second in the request. In all 32 bytes, hence the
    // length of 8 units.
    const uint16_t native[4] = {10, 20, 300, 200};
    for (int32_t mode : {0, 1, 2, 3, 4, 5}) {
        INFO("sharing mode " << mode);
        SharingMode.store(mode);
        sendConfigureNotify(0x200003, -5, 7, 640, 480, native, 0x200002, 0x11);
        const std::vector<uint8_t> request = Bytes()
                                                 .u8(0x8C)
                                                 .u8(40)
                                                 .u16(8)
                                                 .u32(0x200003)
                                                 .u32(0x200002)
                                                 .u16(uint16_t(-5))
                                                 .u16(7)
                                                 .u16(640)
                                                 .u16(480)
                                                 .u16(10)
                                                 .u16(20)
                                                 .u16(300)
                                                 .u16(200)
                                                 .u32(0x11)
                                                 .bytes;
        // Modes 0, 1, 3 and 4 send the geometry. The other two are compared with an empty list, so
        // an unexpected request fails the test too.
        const bool sends = mode != 2 && mode != 5;
        CHECK(DrainHex(current.writer) ==
              (sends ? std::vector<std::string>{ToHex(request)} : std::vector<std::string>{}));
    }
    SharingMode.store(0);
}

TEST_CASE_METHOD(InputFixture, "touch events and exposes") {
    SECTION("a touch event in a sending mode, none in mode 2") {
        // Both calls are drained together, so one request in the result proves that the call in
        // mode 2 added nothing. The coordinate -3 is written as the 16-bit FD FF.
        sendTouchEvent(7, 2, -3, 40);
        SharingMode.store(2);
        sendTouchEvent(7, 2, -3, 40);
        CHECK(DrainHex(current.writer) == std::vector<std::string>{"8C 53 04 00 07 00 00 00 02 00 FD FF 28 00 00 00"});
    }
    SECTION("an expose with rectangles, and with none the window alone") {
        const kvlc::xserver::XRectangle rects[2] = {{1, 2, 3, 4}, {-1, 0, 640, 480}};
        // A rectangle takes four 16-bit values, so two make 8 + 2 * 8 = 24 bytes, 6 units. The
        // count decides, not the pointer: 0 with a valid array and -1 with null both give the
        // 8-byte form.
        kvlc::xserver::sendExpose(0x200001, 2, rects);
        kvlc::xserver::sendExpose(0x200001, 0, rects);
        kvlc::xserver::sendExpose(0x200001, -1, nullptr);
        CHECK(DrainHex(current.writer) ==
              std::vector<std::string>{"8C 0A 06 00 01 00 20 00 01 00 02 00 03 00 04 00 FF FF 00 00 80 02 E0 01",
                                       "8C 0A 02 00 01 00 20 00", "8C 0A 02 00 01 00 20 00"});
    }
    SECTION("without an input state or a writer nothing is sent and nothing fails") {
        // The writer stays in place here, so the empty result is due to the missing input state.
        // Below it is the other way round, with an input state and no writer.
        ZelInputState::setCurrent(nullptr);
        forwardMouseMessage(nullptr, kLeftDown, 1, 1);
        forwardWheelClick(1, 1, kWheelUp);
        syncLockKeys();
        sendTouchEvent(1, 1, 1, 1);
        CHECK(DrainHex(current.writer).empty());
        WQPRequestWriter::setCurrent(nullptr);
        ZelInputState::setCurrent(&input);
        forwardMouseMessage(nullptr, kLeftDown, 1, 1);
        kvlc::xserver::sendExpose(1, 0, nullptr);
        // The fixture's writer is made current again before the section ends.
        WQPRequestWriter::setCurrent(&current.writer);
        CHECK(DrainHex(current.writer).empty());
    }
}
