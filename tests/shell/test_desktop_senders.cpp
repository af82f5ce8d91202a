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
#include "xserver/NeighbourServices.h"

namespace {

struct Owner : WQPEventNotifierOwner {
    void ioError(const char*) override {}
    void inputPressed(int32_t, int32_t, int32_t) override {}
    void inputReleased(int32_t, int32_t, int32_t) override {}
};

// The requests queued (the Write thread is not running), serialised as hex.
std::vector<std::string> Drain(WQPRequestWriter& writer) {
    std::vector<std::string> out;
    while (writer.queue()->count() > 0) {
        WQPClientRequest* r = nullptr;
        REQUIRE(writer.queue()->pop(r));
        CaptureStream capture;
        ZelDataOutputStream data(&capture);
        if (r) r->write(&data);
        out.push_back(ToHex(capture.bytes));
        delete r;
    }
    return out;
}

struct CurrentWriter {
    CurrentWriter() : writer(&sink, &owner, 0x8c, 0) { WQPRequestWriter::setCurrent(&writer); }
    ~CurrentWriter() { WQPRequestWriter::setCurrent(nullptr); }
    CaptureStream sink;
    Owner owner;
    WQPRequestWriter writer;
};

}  // namespace

TEST_CASE("each sender queues its request") {
    ConnectionLost.store(false);
    SharingMode.store(0);
    CurrentWriter current;
    AppliedSettings.actionOnShutdown = 2;
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "kbd file", "us.kbf");
    struct Case {
        const char* name;
        std::function<void()> send;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"request 14", [] { sendRequestCode14(); }, {"8C 26 02 00 0E 00 00 00"}},
        {"window-manager notice", [] { sendWmNotify(10, 0x200001); }, {"8C 32 03 00 0A 00 00 00 01 00 20 00"}},
        {"inactivity cancelled", [] { sendInactivityCancelled(); }, {"8C 26 02 00 18 00 00 00"}},
        {"Windows session ending", [] { sendWindowsSessionEnding(); }, {"8C 26 02 00 1F 00 02 00"}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        c.send();
        CHECK(Drain(current.writer) == c.requests);
    }
    sendUpdateDevice(object);
    const std::vector<std::string> update = Drain(current.writer);
    REQUIRE(update.size() == 1);
    CHECK(update[0].substr(0, 5) == "8C 55");
    CHECK(update[0].find(ToHex(std::vector<uint8_t>{'{', '"', 'k', 'b', 'd', ' ', 'f', 'i', 'l', 'e', '"', ':'})) !=
          std::string::npos);

    // Ctrl, Alt, Delete pressed, then released in the reverse order.
    sendCtrlAltDel();
    CHECK(Drain(current.writer).size() == 6);
    cJSON_Delete(object);
}

TEST_CASE("the clipboard's file transfers") {
    CurrentWriter current;
    const uint8_t block[5] = {'a', 'b', 'c', 'd', 'e'};
    requestClipboardFileContents(3, 65280);
    sendClipboardFileList(block, 5, true);
    sendClipboardFileList(block, 4, false);
    sendClipboardFileContents(block, 2, 7);
    sendClipboardFileContents(nullptr, 0, 7);
    // Direction 2, kind 5, sub-kind, status 0, the 64-bit value, the name lengths, the data length,
    // the name and the data padded to 4 bytes.
    CHECK(Drain(current.writer) ==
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
    CHECK(Drain(current.writer).empty());
    ConnectionLost.store(false);

    cJSON* object = cJSON_CreateObject();
    for (int32_t mode : {2, 5, -1}) {
        INFO(mode);
        SharingMode.store(mode);
        sendUpdateDevice(object);
        CHECK(Drain(current.writer).empty());
    }
    SharingMode.store(0);
    cJSON_Delete(object);
    WQPRequestWriter::setCurrent(nullptr);
    sendInactivityCancelled();  // no writer: nothing, no failure
}

// ---- input state --------------------------------------------------------------------------

namespace {

// Key states as a test sets them: bit 15 down, bit 0 toggled.
int16_t g_keys[256];
int16_t TestKeyState(int32_t vk) { return vk >= 0 && vk < 256 ? g_keys[vk] : 0; }

struct InputFixture {
    InputFixture() {
        ConnectionLost.store(false);
        SharingMode.store(0);
        SharedSessionViewer.store(false);
        SettingsStoreReplace(nullptr);
        AppliedSettings.korean101Compatible = 0;
        std::fill(std::begin(g_keys), std::end(g_keys), int16_t(0));
        InputStateHooks hooks;
        hooks.keyState = TestKeyState;
        hooks.asyncKeyState = TestKeyState;
        SetInputStateHooks(hooks);
        ZelInputState::setCurrent(&input);
    }
    ~InputFixture() {
        ZelInputState::setCurrent(nullptr);
        SetInputStateHooks(InputStateHooks());
        SettingsStoreReplace(nullptr);
        SharingMode.store(0);
        SharedSessionViewer.store(false);
    }
    CurrentWriter current;
    ZelInputState input;
};

constexpr uint32_t kLeftDown = 0x201, kLeftUp = 0x202, kRightDown = 0x204, kWheelUp = 1033;
// Key data of a key message: scan code in bits 16-23, extended flag in bit 24.
uint64_t KeyData(uint32_t scan, bool extended = false) { return uint64_t(scan) << 16 | (extended ? 1u << 24 : 0); }

}  // namespace

TEST_CASE_METHOD(InputFixture, "buttons: presses and releases reach the server once, wheel clicks by setting") {
    SECTION("a press and its release; a release without a press is not sent") {
        forwardMouseMessage(nullptr, kLeftDown, 10, 20);
        input.mouseButton(kLeftUp, 11, 21, false);
        input.mouseButton(kLeftUp, 11, 21, false);
        CHECK(Drain(current.writer) == std::vector<std::string>{"8C 13 02 00 0A 00 14 00", "8C 18 02 00 0B 00 15 00"});
    }
    SECTION("negative coordinates of a release become 0") {
        forwardMouseMessage(nullptr, kRightDown, 1, 1);
        input.mouseButton(0x205, -5, 0x8003, false);
        CHECK(Drain(current.writer) == std::vector<std::string>{"8C 15 02 00 01 00 01 00", "8C 1A 02 00 00 00 00 00"});
    }
    SECTION("a wheel click is a press and a release") {
        forwardWheelClick(3, 4, kWheelUp);
        CHECK(Drain(current.writer) == std::vector<std::string>{"8C 16 02 00 03 00 04 00", "8C 1B 02 00 03 00 04 00"});
    }
    SECTION("\"MouseWheelHandling1\" 2: a wheel click sends only the press") {
        const char* settings = R"({"MouseWheelHandling1": 2})";
        REQUIRE(SettingsStoreReplaceJson(settings, strlen(settings)));
        forwardWheelClick(3, 4, kWheelUp);
        // The writer announces the unfolded wheel before the press.
        CHECK(Drain(current.writer) == std::vector<std::string>{"8C 26 02 00 0C 00 01 00", "8C 16 02 00 03 00 04 00"});
    }
    SECTION("input closed: nothing is sent") {
        input.inputClosed = true;
        forwardMouseMessage(nullptr, kLeftDown, 10, 20);
        forwardWheelClick(3, 4, kWheelUp);
        sendTouchEvent(1, 2, 3, 4);
        CHECK(Drain(current.writer).empty());
    }
    SECTION("a Ctrl press Windows no longer holds is released before the button") {
        g_keys[0x11] = int16_t(0x8000);
        input.keyPress(0x11, KeyData(29));
        g_keys[0x11] = 0;
        forwardMouseMessage(nullptr, kLeftDown, 0, 0);
        CHECK(Drain(current.writer) == std::vector<std::string>{"8C 2B 03 00 1D 00 00 00 01 00 00 00",
                                                                "8C 2C 02 00 1D 00 00 00", "8C 13 02 00 00 00 00 00"});
    }
}

TEST_CASE("the X button of each mouse message") {
    const std::pair<uint32_t, int32_t> cases[] = {
        {0x201, 1}, {0x202, 1}, {0xA1, 1}, {0xA2, 1}, {0x204, 3}, {0x205, 3}, {0xA4, 3}, {0xA5, 3}, {0x207, 2},
        {1033, 4},  {1034, 5},  {1052, 6}, {1051, 7}, {1053, 8},  {1054, 8},  {1055, 9}, {1056, 9}, {0x20A, 2}};
    for (const auto& c : cases) {
        INFO(c.first);
        CHECK(buttonFromMessage(c.first) == c.second);
    }
}

TEST_CASE_METHOD(InputFixture, "keys: scan codes, held keys released, lock keys in step") {
    SECTION("press and release; extended keys carry 256") {
        input.keyPress(0x41, KeyData(30));
        input.keyRelease(0x41, KeyData(30));
        input.keyPress(0x2E, KeyData(0x53, true));
        CHECK(Drain(current.writer) == std::vector<std::string>{"8C 2B 03 00 1E 00 00 00 01 00 00 00",
                                                                "8C 2C 02 00 1E 00 00 00",
                                                                "8C 2B 03 00 53 01 00 00 01 00 00 00"});
        CHECK(input.held(0x153));
        CHECK_FALSE(input.held(30));
    }
    SECTION("held keys Windows reports up are released; lock keys and keys still down are not") {
        input.keyPress(0x41, KeyData(30));
        input.keyPress(0x42, KeyData(48));
        input.keyPress(0x14, KeyData(58));
        g_keys[0x42] = int16_t(0x8000);
        Drain(current.writer);
        input.releaseHeldKeys();
        CHECK(Drain(current.writer) == std::vector<std::string>{"8C 2C 02 00 1E 00 00 00"});
        CHECK(input.held(48));
        CHECK(input.held(58));
    }
    SECTION("a lock key toggled behind the client's back is pressed and released once") {
        g_keys[0x14] = 1;  // Caps Lock on
        syncLockKeys();
        syncLockKeys();
        CHECK(Drain(current.writer) ==
              std::vector<std::string>{"8C 2B 03 00 3A 00 00 00 01 00 00 00", "8C 2C 02 00 3A 00 00 00"});
        CHECK(input.capsLockOn);
        CHECK_FALSE(input.numLockOn);
    }
    SECTION("a held lock key is pressed again but not released") {
        input.keyPress(0x90, KeyData(0x45, true));
        Drain(current.writer);
        g_keys[0x90] = 1;
        syncLockKeys();
        CHECK(Drain(current.writer) == std::vector<std::string>{"8C 2B 03 00 45 01 00 00 01 00 00 00"});
    }
    SECTION("a viewer of a shared session remembers the lock state but sends nothing") {
        SharedSessionViewer.store(true);
        g_keys[0x91] = 1;
        syncLockKeys();
        CHECK(Drain(current.writer).empty());
        CHECK(input.scrollLockOn);
    }
    SECTION("the lock-key state is the system's toggles") {
        g_keys[0x14] = 1;
        g_keys[0x91] = 1;
        input.sendLockKeyState();
        CHECK(Drain(current.writer) == std::vector<std::string>{"8C 26 02 00 0A 00 0A 40"});
    }
}

TEST_CASE_METHOD(InputFixture, "logical key state: Hanja counts as Ctrl and Kana as Alt unless Korean 101") {
    struct Case {
        int32_t vk, down, korean101;
        int16_t expected;
    };
    const Case cases[] = {
        {0x11, 0x19, 0, int16_t(0x8000)},
        {0xA3, 0x19, 0, int16_t(0x8000)},
        {0x12, 0x15, 0, int16_t(0x8000)},
        {0xA5, 0x15, 0, int16_t(0x8000)},
        {0x11, 0x19, 1, 0},
        {0x12, 0x15, 1, 0},
        {0x11, 0x11, 1, int16_t(0x8000)},
        {0x11, 0x15, 0, 0},
        {0x14, 0x14, 0, int16_t(0x8001)},
    };
    for (const Case& c : cases) {
        INFO(c.vk << " with " << c.down << " down, Korean 101 " << c.korean101);
        std::fill(std::begin(g_keys), std::end(g_keys), int16_t(0));
        g_keys[c.down] = int16_t(c.vk == 0x14 ? 0x8001 : 0x8000);
        AppliedSettings.korean101Compatible = c.korean101;
        CHECK(getLogicalKeyState(c.vk) == c.expected);
    }
    AppliedSettings.korean101Compatible = 0;
}

TEST_CASE_METHOD(InputFixture, "touch events and exposes") {
    SECTION("a touch event in a sending mode, none in mode 2") {
        sendTouchEvent(7, 2, -3, 40);
        SharingMode.store(2);
        sendTouchEvent(7, 2, -3, 40);
        CHECK(Drain(current.writer) == std::vector<std::string>{"8C 53 04 00 07 00 00 00 02 00 FD FF 28 00 00 00"});
    }
    SECTION("an expose with rectangles, and with none the window alone") {
        const kvlc::xserver::XRectangle rects[2] = {{1, 2, 3, 4}, {-1, 0, 640, 480}};
        kvlc::xserver::sendExpose(0x200001, 2, rects);
        kvlc::xserver::sendExpose(0x200001, 0, rects);
        kvlc::xserver::sendExpose(0x200001, -1, nullptr);
        CHECK(Drain(current.writer) ==
              std::vector<std::string>{"8C 0A 06 00 01 00 20 00 01 00 02 00 03 00 04 00 FF FF 00 00 80 02 E0 01",
                                       "8C 0A 02 00 01 00 20 00", "8C 0A 02 00 01 00 20 00"});
    }
    SECTION("without an input state or a writer nothing is sent and nothing fails") {
        ZelInputState::setCurrent(nullptr);
        forwardMouseMessage(nullptr, kLeftDown, 1, 1);
        forwardWheelClick(1, 1, kWheelUp);
        syncLockKeys();
        sendTouchEvent(1, 1, 1, 1);
        CHECK(Drain(current.writer).empty());
        WQPRequestWriter::setCurrent(nullptr);
        ZelInputState::setCurrent(&input);
        forwardMouseMessage(nullptr, kLeftDown, 1, 1);
        kvlc::xserver::sendExpose(1, 0, nullptr);
        WQPRequestWriter::setCurrent(&current.writer);
        CHECK(Drain(current.writer).empty());
    }
}
