// The desktop's input state over a scripted system: key messages to the server's scan codes and
// the requests they send (checked against the requests as the wire table lays them out), the
// keyboard quirks (AltGr, Shift mapping, Caps Lock repeat, injected characters, Alt+Space), held
// keys and lock keys, pointer coalescing and middle-button emulation with their timers.
#include <catch2/catch.hpp>

#include <string>
#include <vector>

#include "InputFixture.h"
#include "InputRequests.h"
#include "SessionDoubles.h"
#include "shell/DesktopSenders.h"
#include "shell/KeyboardHook.h"
#include "protocol/session/SessionServices.h"

using namespace input_fixture;
using namespace input_requests;
using Requests = std::vector<std::vector<uint8_t>>;

namespace {

// The Win32 numbers of WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN and WM_RBUTTONUP.
constexpr uint32_t kLeftDown = 0x201, kLeftUp = 0x202, kRightDown = 0x204, kRightUp = 0x205;
// Win32 virtual-key codes. kPacket is VK_PACKET, under which Windows delivers a character that was
// injected rather than typed.
constexpr int32_t kShift = 0x10, kCtrl = 0x11, kAlt = 0x12, kCaps = 0x14, kSpace = 0x20, kPacket = 0xE7;

// Scripts what the system reports for a key, in the layout of GetKeyState: the top bit means down,
// bit 0 is the toggle. The toggle is kept, so pressing a key here does not switch a lock. No key
// message is sent; tests call keyPress and keyRelease separately to let the two disagree.
void Down(int32_t vk, bool down = true) { g_keys[vk] = int16_t(down ? 0x8000 : 0) | (g_keys[vk] & 1); }

}  // namespace

TEST_CASE_METHOD(InputFixture, "each key's press and release codes") {
    struct Case {
        const char* name;
        int32_t vk;
        uint32_t scan;
        bool extended;
        uint16_t press, release;
    };
    // An extended key gets its scan code plus 256: numeric Enter is 28 + 256 = 284, the Left arrow
    // 75 + 256 = 331. Snapshot is an exception, since 84 becomes 311 and not 340. Kana/Hangul and
    // Hanja/Kanji arrive with scan code 0, so their codes must come from the virtual key.
    const Case cases[] = {
        {"letter A", 'A', 30, false, 30, 30},
        {"Enter", 0x0D, 28, false, 28, 28},
        {"numeric Enter", 0x0D, 28, true, 284, 284},
        {"left Ctrl", kCtrl, 29, false, 29, 29},
        {"right Ctrl", kCtrl, 29, true, 285, 285},
        {"left Alt", kAlt, 56, false, 56, 56},
        {"right Alt", kAlt, 56, true, 312, 312},
        {"left Shift", kShift, 42, false, 42, 42},
        {"right Shift", kShift, 54, false, 54, 54},
        {"Left arrow", 0x25, 75, true, 331, 331},
        {"numeric 4 without Num Lock", 0x25, 75, false, 75, 75},
        {"Home", 0x24, 71, true, 327, 327},
        {"Page Down", 0x22, 81, true, 337, 337},
        {"Delete", 0x2E, 83, true, 339, 339},
        {"Insert", 0x2D, 82, true, 338, 338},
        {"Apps", 0x5D, 93, true, 349, 349},
        {"left Windows key", 0x5B, 91, true, 347, 347},
        {"numeric Divide", 0x6F, 53, true, 309, 309},
        {"Snapshot", 0x2C, 84, true, 311, 311},
        {"Pause", 0x13, 69, false, 69, 69},
        {"Kana/Hangul", 0x15, 0, false, 498, 498},
        {"Hanja/Kanji", 0x19, 0, false, 497, 497},
        {"grave accent", 0xC0, 41, false, 41, 41},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        input.keyPress(c.vk, KeyData(c.scan, c.extended));
        input.keyRelease(c.vk, KeyData(c.scan, c.extended));
        // Drain hands back the requests written so far and empties the writer, so each row
        // compares just its own two.
        CHECK(Drain(current.writer) == Requests{KeyDown(c.press), KeyUp(c.release)});
        CHECK_FALSE(input.held(c.press));
    }
}

TEST_CASE_METHOD(InputFixture, "AltGr: the Ctrl half is withdrawn and its release swallowed") {
    SECTION("with \"AltGrWorkaround\"") {
        Settings(R"({"AltGrWorkaround": 1})");
        Down(kCtrl);
        input.keyPress(kCtrl, KeyData(29));
        // Both the general Alt code and 0xA5, the right Alt, are marked down, as Windows reports
        // them together for that key.
        Down(kAlt), Down(0xA5);
        input.keyPress(kAlt, KeyData(56, true));
        // The Ctrl press had already gone out when the right Alt arrived, so it is taken back with
        // a release before the Alt is sent.
        CHECK(Drain(current.writer) == Requests{KeyDown(29), KeyUp(29), KeyDown(312)});
        Down(kCtrl, false);
        // The server already has Ctrl up, so this release must not produce a second one; the next
        // Drain shows just the Alt's release.
        input.keyRelease(kCtrl, KeyData(29));
        Down(kAlt, false), Down(0xA5, false);
        input.keyRelease(kAlt, KeyData(56, true));
        CHECK(Drain(current.writer) == Requests{KeyUp(312)});
        CHECK_FALSE(input.altGrDown);
        // A plain Ctrl+C afterwards is a Ctrl again.
        Down(kCtrl);
        input.keyPress(kCtrl, KeyData(29));
        input.keyPress('C', KeyData(46));
        CHECK(Drain(current.writer) == Requests{KeyDown(29), KeyDown(46)});
    }
    SECTION("without it Ctrl and right Alt are two keys") {
        Down(kCtrl);
        input.keyPress(kCtrl, KeyData(29));
        Down(kAlt), Down(0xA5);
        input.keyPress(kAlt, KeyData(56, true));
        // Here Ctrl stays pressed at the server while the right Alt goes down.
        CHECK(Drain(current.writer) == Requests{KeyDown(29), KeyDown(312)});
    }
}

TEST_CASE_METHOD(InputFixture, "\"ShiftKeyMapping\": which Shift the server gets") {
    struct Case {
        int32_t leftToRight, rightToLeft;
        uint16_t left, right;
    };
    // The scan code tells the two Shift keys apart, 42 for the left and 54 for the right. With {1,
    // 0} the left one is sent as 54 and the right one unchanged, so both reach the server as 54;
    // {0, 1} does the reverse. Press and release must be mapped alike, or the server would keep a
    // Shift down.
    for (const Case& c : {Case{0, 0, 42, 54}, Case{1, 0, 54, 54}, Case{0, 1, 42, 42}}) {
        INFO("left to right " << c.leftToRight << ", right to left " << c.rightToLeft);
        AppliedSettings.shiftLeftToRight = c.leftToRight;
        AppliedSettings.shiftRightToLeft = c.rightToLeft;
        input.keyPress(kShift, KeyData(42));
        input.keyRelease(kShift, KeyData(42));
        input.keyPress(kShift, KeyData(54));
        input.keyRelease(kShift, KeyData(54));
        CHECK(Drain(current.writer) == Requests{KeyDown(c.left), KeyUp(c.left), KeyDown(c.right), KeyUp(c.right)});
    }
}

TEST_CASE_METHOD(InputFixture, "Caps Lock: sent when the toggle changed, repeats sent without the check") {
    // Windows turned Caps Lock on with this press.
    g_keys[kCaps] = 1;
    input.keyPress(kCaps, KeyData(58));
    CHECK(input.capsLockOn);
    // An auto-repeated press: sent again though the toggle matches.
    input.keyPress(kCaps, KeyData(58));
    input.keyRelease(kCaps, KeyData(58));
    CHECK(Drain(current.writer) == Requests{KeyDown(58), KeyDown(58), KeyUp(58)});
    // A first press whose toggle already matches what the server was told sends nothing.
    input.keyPress(kCaps, KeyData(58));
    CHECK(Drain(current.writer).empty());
    CHECK(input.capsLockOn);
}

TEST_CASE_METHOD(InputFixture, "Alt+Space: Alt's release follows Space's") {
    Down(kAlt);
    input.keyPress(kAlt, KeyData(56));
    input.keyPress(kSpace, KeyData(57));
    // No release for Alt is passed in, and the scripted state still has it down; its KeyUp(56)
    // comes from handling the Space release, which also clears altDown.
    input.keyRelease(kSpace, KeyData(57));
    CHECK(Drain(current.writer) == Requests{KeyDown(56), KeyDown(57), KeyUp(57), KeyUp(56)});
    CHECK_FALSE(input.altDown);
}

TEST_CASE_METHOD(InputFixture, "a modifier Windows released behind the client's back goes before the next key") {
    Down(kCtrl);
    input.keyPress(kCtrl, KeyData(29));
    // Changes the system's state without a keyRelease call, as when another window received the
    // release. The next key press compares the two and first sends the missing KeyUp(29); without
    // it the server would take the A for Ctrl+A.
    Down(kCtrl, false);
    input.keyPress('A', KeyData(30));
    CHECK(Drain(current.writer) == Requests{KeyDown(29), KeyUp(29), KeyDown(30)});
    CHECK(input.ctrlScan == 0);
}

TEST_CASE_METHOD(InputFixture, "the L key arms the latency probe while \"MeasureLatency\" is on, and is sent") {
    SessionWindow().clear();
    // Pressed while MeasureLatency is still 0, so it must not arm the probe; neither may K once
    // the setting is on.
    input.keyPress('L', KeyData(38));
    MeasureLatency = 1;
    input.keyPress('K', KeyData(37));
    CHECK(SessionWindow().named("latencyProbe").empty());
    input.keyPress('L', KeyData(38));
    CHECK(SessionWindow().named("latencyProbe") == std::vector<std::string>{"latencyProbe arm"});
    // Arming the probe does not consume the key: the three presses reach the server in their
    // order.
    CHECK(Drain(current.writer) == Requests{KeyDown(38), KeyDown(37), KeyDown(38)});
    // MeasureLatency and the recorded window calls outlive this test, so both are put back.
    MeasureLatency = 0;
    SessionWindow().clear();
}

TEST_CASE_METHOD(InputFixture, "injected characters become their keys with Shift adjusted around them") {
    // Wine carries the character in the key data's high word.
    auto packet = [](uint16_t c) { return uint64_t(c) << 16 | 1; };
    struct Case {
        const char* name;
        uint16_t character;
        bool capsOn, shiftDown;
        const char* keyboardFile;
        Requests sent;
    };
    // A letter needs Shift when its case differs from what Caps Lock alone would give. If Shift is
    // missing it is pressed around the key; if it is down but unwanted it is released first and
    // pressed again afterwards, leaving the server's Shift as it was. The pound sign's key depends
    // on the keyboard file and goes out without any Shift change. A character without a key sends
    // nothing.
    const Case cases[] = {
        {"upper case, Caps Lock off, Shift up",
         'A',
         false,
         false,
         "",
         {KeyDown(42), KeyDown(30), KeyUp(30), KeyUp(42)}},
        {"upper case, Caps Lock on", 'A', true, false, "", {KeyDown(30), KeyUp(30)}},
        {"lower case, Caps Lock on, Shift up", 'a', true, false, "", {KeyDown(42), KeyDown(30), KeyUp(30), KeyUp(42)}},
        {"lower case, Shift down", 'a', false, true, "", {KeyUp(42), KeyDown(30), KeyUp(30), KeyDown(42)}},
        {"a shifted character", '!', false, false, "", {KeyDown(42), KeyDown(2), KeyUp(2), KeyUp(42)}},
        {"an unshifted character with Shift down",
         ';',
         false,
         true,
         "",
         {KeyUp(42), KeyDown(39), KeyUp(39), KeyDown(42)}},
        {"a tab without a key", '\t', false, false, "", {KeyDown(15), KeyUp(15)}},
        {"pound sign, UK keyboard", 0xA3, false, true, "uk.kbf", {KeyDown(4), KeyUp(4)}},
        {"pound sign, French keyboard", 0xA3, false, false, "french.kbf", {KeyDown(27), KeyUp(27)}},
        {"pound sign, German keyboard", 0xA3, false, false, "de.kbf", {}},
        {"U+0080, Hungarian keyboard", 0x80, false, false, "hun.kbf", {KeyDown(22), KeyUp(22)}},
        {"U+0080, no keyboard file", 0x80, false, false, "", {}},
        {"a character no key types", 0x20AC, false, false, "us.kbf", {}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        Settings(std::string(R"({"KeyboardFile": ")") + c.keyboardFile + "\"}");
        // Clears the down and toggle bits left by the previous row. This has to come before the
        // Caps Lock and Shift states are set, because Down keeps the old toggle bit.
        std::fill(std::begin(g_keys), std::end(g_keys), int16_t(0));
        g_keys[kCaps] = c.capsOn ? 1 : 0;
        // Set to match the scripted toggle; otherwise the client would see a changed Caps Lock and
        // send extra requests to bring the server in step.
        input.capsLockOn = c.capsOn;
        Down(kShift, c.shiftDown);
        input.keyPress(kPacket, packet(c.character));
        input.keyRelease(kPacket, packet(c.character));
        CHECK(Drain(current.writer) == c.sent);
    }
}

TEST_CASE_METHOD(InputFixture, "held keys: released when Windows lets go, lock keys never") {
    // Five keys are recorded as held, but only B is marked down in the system's state. The others
    // therefore look as if Windows had let them go.
    input.keyPress('A', KeyData(30));
    input.keyPress('B', KeyData(48));
    input.keyPress(kCaps, KeyData(58));
    input.keyPress(0x90, KeyData(69, true));
    input.keyPress(kCtrl, KeyData(29, true));
    Down('B');
    // A Windows key sent by the keyboard hook is tracked in this flag and not in the input's own
    // held keys; its release is the KeyUp(347) below.
    KeyboardHookLeftWinSent.store(true);
    Drain(current.writer);
    input.releaseHeldKeys();
    // A (30), the right Ctrl (29 + 256 = 285) and the hook's Windows key are released. B is really
    // down, and Caps Lock (58) and Num Lock (69 + 256 = 325) stay held although Windows reports
    // them up.
    CHECK(Drain(current.writer) == Requests{KeyUp(30), KeyUp(285), KeyUp(347)});
    CHECK(input.held(48));
    CHECK(input.held(58));
    CHECK(input.held(325));
    CHECK_FALSE(input.held(285));
    // The remembered Ctrl must be forgotten along with its release, or the next key press would
    // release it a second time.
    CHECK(input.ctrlScan == 0);
    CHECK_FALSE(KeyboardHookLeftWinSent.load());
    // Without the keyboard hook its Windows keys are left alone.
    Settings(R"({"UseKeyboardHook": 0})");
    KeyboardHookRightWinSent.store(true);
    input.releaseHeldKeys();
    CHECK(Drain(current.writer).empty());
    // With the hook turned off releaseHeldKeys sends nothing for this flag, and the flag is
    // process-wide, so the test clears it by hand.
    KeyboardHookRightWinSent.store(false);
}

TEST_CASE_METHOD(InputFixture, "lock keys kept in step with Windows") {
    SECTION("a lock key toggled behind the client's back is pressed and released once") {
        g_keys[kCaps] = 1;
        syncLockKeys();
        // The first call sends the press and release and remembers the new state; the second finds
        // no difference and adds nothing.
        syncLockKeys();
        CHECK(Drain(current.writer) == Requests{KeyDown(58), KeyUp(58)});
        CHECK(input.capsLockOn);
        CHECK_FALSE(input.numLockOn);
    }
    SECTION("a held lock key is pressed again but not released") {
        // The key stays held from the server's view, so when the toggle changes the sync sends
        // just a press. A release here would contradict the key the user still holds.
        input.keyPress(0x90, KeyData(69, true));
        Drain(current.writer);
        g_keys[0x90] = 1;
        syncLockKeys();
        CHECK(Drain(current.writer) == Requests{KeyDown(325)});
    }
    SECTION("a key press brings the lock keys in step first") {
        // Only the system's toggle changes. The press of A notices it and sends Scroll Lock's
        // press and release first, so that the server handles the A under the right lock state.
        g_keys[0x91] = 1;
        input.keyPress('A', KeyData(30));
        CHECK(Drain(current.writer) == Requests{KeyDown(70), KeyUp(70), KeyDown(30)});
    }
    SECTION("a viewer of a shared session remembers the lock state but sends nothing") {
        SharedSessionViewer.store(true);
        g_keys[0x91] = 1;
        syncLockKeys();
        CHECK(Drain(current.writer).empty());
        CHECK(input.scrollLockOn);
    }
    SECTION("the lock-key state is the system's toggles") {
        g_keys[kCaps] = 1;
        g_keys[0x91] = 1;
        // No lock key went through keyPress here, so the value can come only from the system's
        // toggles: Caps Lock and Scroll Lock on, Num Lock off.
        input.sendLockKeyState();
        CHECK(Drain(current.writer) == Requests{Req(10, 0x400A)});
    }
}

TEST_CASE_METHOD(InputFixture, "logical key state: Hanja counts as Ctrl and Kana as Alt unless Korean 101") {
    struct Case {
        int32_t vk, down, korean101;
        int16_t expected;
    };
    // Holding Hanja (0x19) makes Ctrl and right Ctrl read as down, and Kana (0x15) does the same
    // for Alt and right Alt. The two do not cross: Ctrl with Kana held reads 0. With Korean 101
    // the substitution ends, but the real Ctrl still counts. In the last row the toggle bit comes
    // through with the down bit.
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
        // Caps Lock gets both bits, down and toggled, so its row can show that the toggle is not
        // lost.
        g_keys[c.down] = int16_t(c.vk == 0x14 ? 0x8001 : 0x8000);
        AppliedSettings.korean101Compatible = c.korean101;
        CHECK(getLogicalKeyState(c.vk) == c.expected);
    }
    // AppliedSettings is shared by the tests, so the value set by the loop is put back to 0.
    AppliedSettings.korean101Compatible = 0;
}

TEST_CASE("the X button of each mouse message") {
    // Press and release, and client-area and title-bar messages, map to the same button: 0x201,
    // 0x202, 0xA1 and 0xA2 all give 1. The numbers from 1033 up lie above WM_USER (1024), so they
    // are private messages. They do not follow the button order: 1052 gives 6 and 1051 gives 7.
    const std::pair<uint32_t, int32_t> cases[] = {
        {0x201, 1}, {0x202, 1}, {0xA1, 1}, {0xA2, 1}, {0x204, 3}, {0x205, 3}, {0xA4, 3}, {0xA5, 3}, {0x207, 2},
        {1033, 4},  {1034, 5},  {1052, 6}, {1051, 7}, {1053, 8},  {1054, 8},  {1055, 9}, {1056, 9}, {0x20A, 2}};
    for (const auto& c : cases) {
        INFO(c.first);
        CHECK(buttonFromMessage(c.first) == c.second);
    }
}

TEST_CASE_METHOD(InputFixture, "pointer moves are coalesced") {
    SECTION("by interval: many moves, one request with the last position when timer 20 fires") {
        input.spoilMs = 10;
        // A true result means that the move was recorded, not that it was sent.
        for (int i = 0; i < 50; ++i) CHECK(input.mouseMove(i, 2 * i));
        CHECK(Drain(current.writer).empty());
        // Fifty moves start the timer once. With a count limit set, as in the next section, it is
        // restarted by each move instead.
        CHECK(g_timers == std::vector<std::pair<int32_t, uint32_t>>{{20, 10}});
        // Called directly in place of the timer's firing. The last move was i = 49, hence position
        // (49, 98); clearing spoilTimer lets a later move start the timer again.
        input.flushMouseMove();
        CHECK(Drain(current.writer) == Requests{Move(49, 98)});
        CHECK(input.spoilTimer == 0);
    }
    SECTION("by count: the move past the limit goes at once, fewer wait for the timer") {
        input.spoilMs = 10;
        input.maxCoalesced = 5;
        for (int i = 1; i <= 5; ++i) input.mouseMove(i, i);
        CHECK(Drain(current.writer).empty());
        CHECK(g_timers.size() == 5);  // restarted by every move
        // Five moves may wait, and the sixth exceeds the limit, so it goes out at once with its
        // own position. The seventh starts a new count, which is why moveCount ends at 1.
        input.mouseMove(6, 6);
        CHECK(Drain(current.writer) == Requests{Move(6, 6)});
        input.mouseMove(7, 7);
        CHECK(Drain(current.writer).empty());
        CHECK(input.moveCount == 1);
    }
    SECTION("without an interval every move goes at once; the same place is no move") {
        input.spoilMs = 0;
        CHECK(input.mouseMove(3, 4));
        CHECK_FALSE(input.mouseMove(3, 4));
        // Negative coordinates are passed on for moves, whereas a button release has them raised
        // to 0.
        CHECK(input.mouseMove(-2, 5));
        CHECK(Drain(current.writer) == Requests{Move(3, 4), Move(-2, 5)});
        CHECK(g_timers.empty());
    }
    SECTION("nothing is recorded without a writer or with input closed") {
        input.inputClosed = true;
        CHECK_FALSE(input.mouseMove(1, 1));
        input.inputClosed = false;
        WQPRequestWriter::setCurrent(nullptr);
        CHECK_FALSE(input.mouseMove(1, 1));
        // The writer has to be current again before the check, which then shows that neither
        // refused move was stored for later sending.
        WQPRequestWriter::setCurrent(&current.writer);
        CHECK(Drain(current.writer).empty());
    }
}

TEST_CASE_METHOD(InputFixture, "the session's input held: the pending move goes first, then nothing until released") {
    input.spoilMs = 10;
    input.mouseMove(5, 6);
    // The order inside matters: the waiting move is flushed before input is closed, as a closed
    // input would refuse it and the server's pointer would stay behind.
    HoldSessionInput(true);
    CHECK(Drain(current.writer) == Requests{Move(5, 6)});
    CHECK(input.inputClosed);
    input.keyPress('A', KeyData(30));
    forwardMouseMessage(nullptr, kLeftDown, 1, 1);
    CHECK_FALSE(input.mouseMove(7, 8));
    CHECK(Drain(current.writer).empty());
    HoldSessionInput(false);
    // The same key that was refused during the hold now goes out once, so the refused press was
    // neither queued nor recorded as held.
    input.keyPress('A', KeyData(30));
    CHECK(Drain(current.writer) == Requests{KeyDown(30)});
}

TEST_CASE_METHOD(InputFixture, "buttons with middle-button emulation") {
    // Zero and negative intervals turn the emulation off. Anything else is brought into the range
    // 10 to 1000, so 1 becomes 10 and 1001 becomes 1000.
    const std::pair<int32_t, int32_t> intervals[] = {{0, 0},   {-5, 0},      {1, 10},     {9, 10},
                                                     {10, 10}, {1000, 1000}, {1001, 1000}};
    for (auto [in, out] : intervals) {
        input.buttons->setInterval(in);
        CHECK(input.buttons->interval == out);
    }
    input.buttons->setInterval(100);
    SECTION("left and right together are the middle button") {
        // The scripted buttons must be down before their messages are forwarded, because a press
        // first releases buttons that Windows no longer reports as held.
        Down(0x01), Down(0x02);
        forwardMouseMessage(nullptr, kLeftDown, 10, 20);
        forwardMouseMessage(nullptr, kRightDown, 11, 21);
        // The left press was held back, so the server sees neither left nor right, just button 2
        // at the position of the second press.
        CHECK(Drain(current.writer) == Requests{ButtonDown(2, 11, 21)});
        Down(0x01, false);
        // The first of the two releases ends the middle button at its own position; the second has
        // nothing left to release and sends nothing.
        input.mouseButton(kLeftUp, 12, 22, false);
        Down(0x02, false);
        input.mouseButton(kRightUp, 13, 23, false);
        CHECK(Drain(current.writer) == Requests{ButtonUp(2, 12, 22)});
        // Timer 9 is started once, with the interval of 100, for the first press; the second press
        // does not start it again.
        CHECK(g_timers == std::vector<std::pair<int32_t, uint32_t>>{{9, 100}, {-9, 0}});
    }
    SECTION("a quick click goes out at its release") {
        Down(0x01);
        forwardMouseMessage(nullptr, kLeftDown, 10, 20);
        CHECK(Drain(current.writer).empty());
        Down(0x01, false);
        // The release ends the wait early. The held-back press goes out first with its own
        // position, followed by the release, so the click is not lost.
        input.mouseButton(kLeftUp, 10, 20, false);
        CHECK(Drain(current.writer) == Requests{ButtonDown(1, 10, 20), ButtonUp(1, 10, 20)});
    }
    SECTION("a press held past the interval goes out when timer 9 fires") {
        Down(0x01);
        forwardMouseMessage(nullptr, kLeftDown, 10, 20);
        // Called in place of timer 9 firing. The press keeps the position where it was made, and
        // the later release carries the new one.
        input.pressDelayedButton();
        CHECK(Drain(current.writer) == Requests{ButtonDown(1, 10, 20)});
        input.mouseButton(kLeftUp, 14, 24, false);
        CHECK(Drain(current.writer) == Requests{ButtonUp(1, 14, 24)});
    }
    SECTION("a button Windows no longer holds is released before the next press") {
        Down(0x01);
        forwardMouseMessage(nullptr, kLeftDown, 10, 20);
        input.pressDelayedButton();
        Down(0x01, false);  // its release never reached the window
        Down(0x02);
        // The missing left release is made up for at the position of this new press, (30, 40). The
        // right press itself is held back again until pressDelayedButton runs.
        forwardMouseMessage(nullptr, kRightDown, 30, 40);
        input.pressDelayedButton();
        CHECK(Drain(current.writer) == Requests{ButtonDown(1, 10, 20), ButtonUp(1, 30, 40), ButtonDown(3, 30, 40)});
    }
    SECTION("the middle button itself is never held back") {
        // Sent at once despite the interval of 100, since it has no partner to wait for.
        forwardMouseMessage(nullptr, 0x207, 5, 6);
        CHECK(Drain(current.writer) == Requests{ButtonDown(2, 5, 6)});
    }
}

TEST_CASE_METHOD(InputFixture, "buttons without emulation") {
    input.buttons->setInterval(0);
    SECTION("a press and its release; a release without a press is not sent") {
        forwardMouseMessage(nullptr, kLeftDown, 10, 20);
        input.mouseButton(kLeftUp, 11, 21, false);
        // The first release cleared the record of the press, so this one finds button 1 not
        // pressed and is dropped.
        input.mouseButton(kLeftUp, 11, 21, false);
        CHECK(Drain(current.writer) == Requests{ButtonDown(1, 10, 20), ButtonUp(1, 11, 21)});
    }
    SECTION("negative coordinates of a release become 0") {
        Down(0x02);
        forwardMouseMessage(nullptr, kRightDown, 1, 1);
        // 0x8003 taken as a signed 16-bit number is -32765, so it becomes 0 just as -5 does.
        input.mouseButton(kRightUp, -5, 0x8003, false);
        CHECK(Drain(current.writer) == Requests{ButtonDown(3, 1, 1), ButtonUp(3, 0, 0)});
    }
    SECTION("wheel clicks: a press and a release, or the press alone with \"MouseWheelHandling1\" 2") {
        // The arguments are x, y and the message, unlike forwardMouseMessage, which takes the
        // message before the position. Message 1033 is button 4.
        forwardWheelClick(3, 4, 1033);
        CHECK(Drain(current.writer) == Requests{ButtonDown(4, 3, 4), ButtonUp(4, 3, 4)});
        Settings(R"({"MouseWheelHandling1": 2})");
        forwardWheelClick(3, 4, 1033);
        // The writer announces the unfolded wheel before the press.
        CHECK(Drain(current.writer) == Requests{Req(12, 1), ButtonDown(4, 3, 4)});
    }
    SECTION("extra buttons travel folded as 4 and 5") {
        // Both messages map to button 8, which is sent as 4 with an extra request ahead of it.
        // That request is repeated before the release, so each button event can be unfolded on its
        // own.
        forwardMouseMessage(nullptr, 1054, 7, 8);
        input.mouseButton(1053, 7, 8, false);
        CHECK(Drain(current.writer) == Requests{Req(11, 2), ButtonDown(4, 7, 8), Req(11, 2), ButtonUp(4, 7, 8)});
    }
    SECTION("input closed: nothing is sent") {
        input.inputClosed = true;
        forwardMouseMessage(nullptr, kLeftDown, 10, 20);
        forwardWheelClick(3, 4, 1033);
        input.keyPress('A', KeyData(30));
        CHECK(Drain(current.writer).empty());
    }
    SECTION("a Ctrl press Windows no longer holds is released before the button") {
        Down(kCtrl);
        input.keyPress(kCtrl, KeyData(29));
        // Mouse presses make the same comparison with the system's state as key presses do;
        // without it the server would take the click for a Ctrl click.
        Down(kCtrl, false);
        forwardMouseMessage(nullptr, kLeftDown, 0, 0);
        CHECK(Drain(current.writer) == Requests{KeyDown(29), KeyUp(29), ButtonDown(1, 0, 0)});
    }
}

TEST_CASE("the middle-button emulation interval from the settings") {
    struct Case {
        const char* settings;
        int32_t stored;
    };
    // A zero, false or "0" in "MidBtnEmul" gives interval 0, and without the item the interval is
    // 100. "MidBtnInt" may be a number or text and follows setInterval's limits: 5000 becomes 1000
    // and 5 becomes 10, while 0 stays 0 and is not raised to 10.
    const Case cases[] = {
        {"{}", 100},
        {R"({"MidBtnEmul": 0})", 0},
        {R"({"MidBtnEmul": false})", 0},
        {R"({"MidBtnEmul": "0"})", 0},
        {R"({"MidBtnEmul": 1, "MidBtnInt": 5000})", 1000},
        {R"({"MidBtnInt": "250"})", 250},
        {R"({"MidBtnInt": 5})", 10},
        {R"({"MidBtnInt": 0})", 0},
    };
    for (const Case& c : cases) {
        INFO(c.settings);
        // The settings must be in place before attachWindow, since the interval is already checked
        // right after it. The input state is new for each row, so no interval carries over.
        InputFixture::Settings(c.settings);
        ZelInputState input;
        input.attachWindow(nullptr);
        CHECK(input.buttons->interval == c.stored);
    }
    // This test has no fixture object, so it drops the last row's settings from the store itself.
    SettingsStoreReplace(nullptr);
}
