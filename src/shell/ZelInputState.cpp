/*
 * Turns Windows mouse and keyboard messages into requests for the session's server. A button press
 * comes in by mouseMessage and its release by mouseButton; with middle-button emulation on, a
 * first press waits in pendingPress until a timer, its own release or a second button decides what
 * is sent. A key goes through keyPress, which rewrites its code, stores it as the pending key and
 * has flushPendingKey send it, while keyRelease sends the matching release and clears the key from
 * the pressed_ table. Both sides share ctrlScan, altDown and altGrDown, the record of modifiers
 * the server believes are down, and correct it when Windows disagrees. Moves, presses and releases
 * are dropped while inputClosed is set, and the locks are recursive because these methods call
 * each other while holding them.
 */
#include "shell/ZelInputState.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Seam.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/SessionServices.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/DesktopServices.h"
#include "shell/KeyboardHook.h"
#include "shell/KeyboardLayout.h"

namespace {

constexpr int32_t kVkLButton = 0x01, kVkRButton = 0x02, kVkMButton = 0x04, kVkXButton1 = 0x05, kVkXButton2 = 0x06;
constexpr int32_t kVkShift = 0x10, kVkControl = 0x11, kVkMenu = 0x12, kVkPause = 0x13, kVkCapital = 0x14;
constexpr int32_t kVkKana = 0x15, kVkHanja = 0x19, kVkSpace = 0x20, kVkNumLock = 0x90, kVkScroll = 0x91;
constexpr int32_t kVkL = 0x4C;  // the latency probe's key
constexpr int32_t kVkRMenu = 0xA5, kVkPacket = 0xE7;
// Private codes: the right Shift, and the right Alt of an AltGr.
constexpr int32_t kVkRightShift = 239, kVkAltGr = 254;
constexpr uint32_t kMapVkToVsc = 0, kMapVscToVk = 1, kMapVscToVkEx = 3, kMapVkToVscEx = 4;
constexpr uint32_t kLeftUp = 0x202, kMiddleUp = 0x208, kRightUp = 0x205;

// Windows' key state, key mapping and timer calls are reached through these hooks; the callers
// test each one and go on without it when it is not set.
Seam<InputStateHooks> g_hooks;
std::atomic<ZelInputState*> g_current{nullptr};

// Without a hook the key reads as up and not toggled.
int16_t KeyState(int32_t vk) {
    const InputStateHooks hooks = GetInputStateHooks();
    return hooks.keyState ? hooks.keyState(vk) : 0;
}

// The high bit means down and the low bit toggled: 0x8001 is a lock key held down and on, 0x0001
// one that is on but released.
bool Down(int16_t state) { return (uint16_t(state) & 0x8000) != 0; }

bool LogicallyDown(int32_t vk) { return Down(getLogicalKeyState(vk)); }

// Bit 15 marks a negative 16-bit value, so a pointer slightly left of or above the origin is
// reported at 0: -5 becomes 0, 300 stays 300.
int16_t ClampCoordinate(int32_t value) { return (value & 0x8000) ? 0 : int16_t(value); }

// The key data has the layout of a key message's lParam: scan code in bits 16 to 23, extended flag
// in bit 24. 0x001D0000 gives scan 29, not extended.
int32_t ScanByte(uint64_t keyData) { return int32_t((keyData >> 16) & 0xFF); }
bool Extended(uint64_t keyData) { return ((keyData >> 24) & 1) != 0; }

// MapVirtualKeyA; a result with an E0 or E1 prefix keeps its low byte (the prefix is the extended
// flag's business).
int32_t MapKey(uint32_t code, uint32_t mapType) {
    const InputStateHooks hooks = GetInputStateHooks();
    uint32_t result = hooks.mapVirtualKey ? hooks.mapVirtualKey(code, mapType) : 0;
    // The mask ignores bit 8, so both prefixes match: 0xE05B becomes 0x5B and 0xE11D becomes 0x1D.
    if ((result & 0xFE00) == 0xE000) result &= 0xFF;
    return int32_t(result);
}

// The codes of keys that carry the extended flag on every keyboard (table of the press mapping,
// also used for releases).
int32_t ExtendedNavigationCode(int32_t vk) {
    // Each code is 256 plus the key's scan byte, for example Page Up 256 + 73 = 329. Zero means
    // the key has no fixed code and the caller goes on with its own mapping.
    switch (vk) {
        case 12: return 332;   // Clear
        case 33: return 329;   // Page Up
        case 34: return 337;   // Page Down
        case 35: return 335;   // End
        case 36: return 327;   // Home
        case 37: return 331;   // Left
        case 38: return 328;   // Up
        case 39: return 333;   // Right
        case 40: return 336;   // Down
        case 45: return 338;   // Insert
        case 46: return 339;   // Delete
        case 93: return 349;   // Apps
        case 144: return 325;  // Num Lock
        default: return 0;
    }
}

WQPRequestWriter* Writer() { return WQPRequestWriter::current(); }

// Button numbers follow X, where 2 is the middle and 3 the right button, while Windows' key codes
// have right before middle. A button without a key gives 0.
int32_t ButtonVirtualKey(int32_t button) {
    switch (button) {
        case 1: return kVkLButton;
        case 2: return kVkMButton;
        case 3: return kVkRButton;
        case 4: return kVkXButton1;
        case 5: return kVkXButton2;
        default: return 0;
    }
}

// An injected character turned into its key: the scan code and the Shift change it needs before
// the key (+1 press, -1 release, 0 none).
struct PacketKey {
    int32_t scan = 0;
    int32_t shift = 0;
};

// Characters are taken as Latin-1; 0xF7 and 0xD7 are the division and multiplication signs inside
// the letter ranges and have no case.
bool IsLowerLetter(int32_t c) { return (c >= 'a' && c <= 'z') || (c >= 0xDF && c <= 0xFF && c != 0xF7); }
bool IsUpperLetter(int32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7); }

// Finds the key that would type an injected character. False means no key was found, and the
// callers then drop the event.
bool ConvertPacket(uint64_t keyData, PacketKey& out) {
    const InputStateHooks hooks = GetInputStateHooks();
    const int32_t character = hooks.packetCharacter ? hooks.packetCharacter(keyData) : -1;
    if (character < 0) return false;
    const uint32_t oem = hooks.oemKeyScan ? hooks.oemKeyScan(uint16_t(character)) : 0xFFFFFFFFu;
    if (oem == 0xFFFFFFFFu) {
        // The layout has no key for the character, so the name of the keyboard file decides; the
        // setting goes before the chosen file.
        std::string file = SettingsGetString("KeyboardFile", "");
        if (file.empty()) file = ChosenKeyboardFile();
        auto startsWith = [&file](const char* prefix) { return file.rfind(prefix, 0) == 0; };
        out.shift = 0;
        // Tab is tested before the empty-name check, so it works without a known layout.
        if (character == '\t') {
            out.scan = 15;
            return true;
        }
        if (file.empty()) return false;
        if (character == 0xA3) {  // pound sign: only where the layout has it on a key of its own
            if (startsWith("uk"))
                out.scan = 4;
            else if (startsWith("french"))
                out.scan = 27;
            else
                return false;
            return true;
        }
        // With a layout name known this character gets a scan code in any case: 5 for names
        // starting with uk, 22 for hun, 18 for the others.
        if (character == 0x80) {
            out.scan = startsWith("uk") ? 5 : startsWith("hun") ? 22 : 18;
            return true;
        }
        return false;
    }
    out.scan = int32_t(oem & 0xFF);
    const bool capsOn = (KeyState(kVkCapital) & 1) != 0;
    const bool shiftDown = Down(KeyState(kVkShift));
    out.shift = 0;
    // Caps Lock inverts Shift for letters, so both count. For a lowercase letter with Caps Lock on
    // and Shift up, Shift must be pressed (+1); with both on the letter already comes out
    // lowercase and nothing changes.
    if (IsLowerLetter(character)) {
        if (capsOn && !shiftDown)
            out.shift = 1;
        else if (!capsOn && shiftDown)
            out.shift = -1;
    } else if (IsUpperLetter(character)) {
        if (capsOn && shiftDown)
            out.shift = -1;
        else if (!capsOn && !shiftDown)
            out.shift = 1;
    } else {
        // Bit 16 of the OemKeyScan result says that the character needs Shift. Caps Lock is left
        // out, as it is taken to affect letters only.
        const bool wantsShift = ((oem >> 16) & 1) != 0;
        if (wantsShift && !shiftDown)
            out.shift = 1;
        else if (!wantsShift && shiftDown)
            out.shift = -1;
    }
    return true;
}

// Scan 42 is the left Shift, so RewriteKey does not take the simulated key for the right one,
// whose scan is 54.
constexpr uint64_t kShiftKeyData = uint64_t(42) << 16;

// The keys the server gets in place of Windows' own: the Shift keys by "ShiftKeyMapping" (239 the
// right one), the extended Alt as the right Alt, and the Japanese key 241 with scan 112 as 242.
int32_t RewriteKey(int32_t vk, uint64_t keyData) {
    if (vk == kVkShift) {
        // Windows reports both Shift keys with the same virtual key; only the scan code tells them
        // apart. The right one stays right unless shiftRightToLeft is set, the left one becomes
        // right only with shiftLeftToRight.
        const bool right = ScanByte(keyData) == 54;
        if (right ? !AppliedSettings.shiftRightToLeft : AppliedSettings.shiftLeftToRight != 0) return kVkRightShift;
        return vk;
    }
    if (vk == kVkMenu && Extended(keyData)) return kVkRMenu;
    if (vk == 241 && ScanByte(keyData) == 112) return 242;
    return vk;
}

}  // namespace

void SetInputStateHooks(const InputStateHooks& hooks) { g_hooks.set(hooks); }

InputStateHooks GetInputStateHooks() { return g_hooks.get(); }

// Ctrl and Alt also count as down while the Hanja or Kana key is down, unless korean101Compatible
// is set. For these keys only the down bit is returned; others keep Windows' full value, whose
// toggle bit the lock-key code needs.
int16_t getLogicalKeyState(int32_t vk) {
    const bool korean101 = AppliedSettings.korean101Compatible != 0;
    auto both = [&](int32_t key, int32_t korean) {
        const bool down = Down(KeyState(key)) || (!korean101 && Down(KeyState(korean)));
        return int16_t(down ? 0x8000 : 0);
    };
    switch (vk) {
        case kVkControl:
        case 0xA3: return both(vk, kVkHanja);  // VK_RCONTROL
        case kVkMenu:
        case kVkRMenu: return both(vk, kVkKana);
        default: return KeyState(vk);
    }
}

// Gives the X button number of a message. Whatever is not listed counts as the middle button,
// which is how the WM_MBUTTON messages get 2, so the result is never 0.
int32_t buttonFromMessage(uint32_t message) {
    switch (message) {
        case 0x201:  // WM_LBUTTONDOWN
        case 0x202:  // WM_LBUTTONUP
        case 0xA1:   // WM_NCLBUTTONDOWN
        case 0xA2: return 1;
        case 0x204:  // WM_RBUTTONDOWN
        case 0x205:  // WM_RBUTTONUP
        case 0xA4:   // WM_NCRBUTTONDOWN
        case 0xA5: return 3;
        case 1033: return 4;  // the window layer's wheel up
        case 1034: return 5;  // wheel down
        case 1052: return 6;  // horizontal wheel
        case 1051: return 7;
        case 1053:  // first extra button down and up
        case 1054: return 8;
        case 1055:  // second extra button
        case 1056: return 9;
        default: return 2;
    }
}

// The result 0 turns emulation off; other values still pass through setInterval, which brings them
// into range.
int32_t getMiddleButtonEmulationInterval() {
    if (SettingsGetInt("MidBtnEmul", 1) == 0) return 0;  // false, 0 or a text whose number is 0
    return SettingsGetInt("MidBtnInt", 100);
}

void HoldSessionInput(bool held) {
    ZelInputState* input = ZelInputState::current();
    if (!input) return;
    // The lock is held over both flushes and the flag, so no other input can get in between the
    // last request sent and the closing. Opening input again only clears the flag.
    std::lock_guard<std::recursive_mutex> guard(input->lock);
    if (held) {
        // What the server has not been told yet goes before input closes.
        if (input->spoilTimer) input->flushMouseMove();
        input->flushPendingKey();
    }
    input->inputClosed = held;
}

// ---- buttons ---------------------------------------------------------------------------------

int32_t ZelButtonState::stateOf(int32_t button) {
    // The vector grows on a press, so a button beyond its end has not been pressed yet and reads
    // as 0.
    std::lock_guard<std::recursive_mutex> guard(lock);
    return button >= 0 && size_t(button) < buttonStates.size() ? buttonStates[size_t(button)] : 0;
}

void ZelButtonState::setInterval(int32_t milliseconds) {
    // Below 1 means off; otherwise the value is kept within 10 to 1000 ms, so 5 becomes 10 and
    // 5000 becomes 1000.
    interval = milliseconds < 1 ? 0 : milliseconds < 10 ? 10 : milliseconds > 1000 ? 1000 : milliseconds;
}

void ZelButtonState::press(const ZelMouseEvent& event) {
    if (event.button < 0) return;
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (owner->inputClosed) return;
    // Buttons whose release was missed are let go first, so the server does not see the new press
    // as part of a chord.
    releaseOthers(event.button, event.x, event.y);
    ++pressedCount;
    WQPRequestWriter* writer = Writer();
    // Modifier presses whose releases Windows kept from the client.
    if (owner->ctrlScan && !LogicallyDown(kVkControl)) {
        if (writer) writer->sendKeyRelease(29);
        owner->ctrlScan = 0;
    }
    if (owner->altDown && !LogicallyDown(kVkMenu)) {
        if (writer) writer->sendKeyRelease(56);
        owner->altDown = false;
    }
    if (owner->altGrDown && !LogicallyDown(kVkRMenu)) {
        if (writer) writer->sendKeyRelease(312);
        owner->altGrDown = false;
    }
    if (writer) WQPRequestWriter::sendButtonPress(event.button, event.x, event.y);
    const size_t index = size_t(event.button);
    if (buttonStates.size() <= index) buttonStates.resize(index + 1, 0);
    // State 2 marks an emulated middle press. No physical button stands behind it, so
    // releaseOthers must not ask Windows whether it is still down.
    buttonStates[index] = middleEmulated && event.button == 2 ? 2 : 1;
}

void ZelButtonState::release(const ZelMouseEvent& event) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // A count of 0 means the server holds no button from here. This also absorbs the extra release
    // that an emulated middle button or a short click leaves behind.
    if (owner->inputClosed || pressedCount <= 0) return;
    // Cleared before releaseOthers, which can come back into this method through
    // releaseWithEmulation; a nested call then does not find this button still pressed.
    if (event.button >= 0 && size_t(event.button) < buttonStates.size()) buttonStates[size_t(event.button)] = 0;
    releaseOthers(event.button, event.x, event.y);
    --pressedCount;
    if (WQPRequestWriter* writer = Writer()) writer->sendButtonRelease(event.button, event.x, event.y);
}

void ZelButtonState::releaseOthers(int32_t button, int32_t x, int32_t y) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Message numbers indexed by button, since releaseWithEmulation works the button out from the
    // message again.
    static const uint32_t kUp[4] = {0, kLeftUp, kMiddleUp, kRightUp};
    for (int32_t b = 1; b <= 3 && size_t(b) < buttonStates.size(); ++b) {
        if (b == button) continue;
        const int32_t state = buttonStates[size_t(b)];
        // An emulated press (2) is ended without a check, a real one (1) only when Windows reports
        // its button up. The loop covers buttons 1 to 3; the wheel and extra buttons are left
        // alone.
        if (state == 2 || (state == 1 && !Down(KeyState(ButtonVirtualKey(b))))) {
            ZelMouseEvent up;
            up.message = kUp[b];
            up.x = x;
            up.y = y;
            up.button = int8_t(b);
            releaseWithEmulation(up);
            if (size_t(b) < buttonStates.size()) buttonStates[size_t(b)] = 0;
        }
    }
}

void ZelButtonState::releaseWithEmulation(const ZelMouseEvent& given) {
    ZelMouseEvent event = given;
    event.button = int8_t(buttonFromMessage(event.message));
    if (interval != 0 && event.button != 2) {
        std::unique_lock<std::recursive_mutex> guard(lock);
        // The first release after an emulated chord ends the middle button. With left and right
        // pressed together, left up sends the release of button 2 and takes pressedCount from 1 to
        // 0; right up then finds 0 and sends nothing.
        if (middleEmulated) {
            middleEmulated = false;
            ZelMouseEvent middle = event;
            middle.button = 2;
            guard.unlock();
            release(middle);
            return;
        }
        if (pendingPress.message) {
            // Released within the interval: the held-back press goes out now.
            const ZelMouseEvent pending = pendingPress;
            // Emptied before press runs, so neither a nested release nor the timer can send the
            // same press again.
            pendingPress = ZelMouseEvent();
            press(pending);
            // When the button is already up its release goes out here. For a single quick click
            // pressedCount goes 0, 1, 0, and the release call at the end returns without sending a
            // second one.
            if (!Down(KeyState(ButtonVirtualKey(pending.button))) && !owner->inputClosed && pressedCount > 0) {
                if (pending.button >= 0 && size_t(pending.button) < buttonStates.size())
                    buttonStates[size_t(pending.button)] = 0;
                releaseOthers(pending.button, pending.x, pending.y);
                --pressedCount;
                if (WQPRequestWriter* writer = Writer())
                    writer->sendButtonRelease(pending.button, pending.x, pending.y);
            }
            guard.unlock();
            const InputStateHooks hooks = GetInputStateHooks();
            if (hooks.killTimer) hooks.killTimer(owner->window, kDelayedPressTimer);
        }
    }
    release(event);
}

// ---- input state -----------------------------------------------------------------------------

ZelInputState::ZelInputState() : buttons(new ZelButtonState(this)) {}

ZelInputState::~ZelInputState() {
    ZelInputState* self = this;
    // Clears the current pointer only when it still points here; a state that was made current
    // later stays.
    g_current.compare_exchange_strong(self, nullptr);
    if (spoilTimer) stopTimer(kMouseMoveTimer);
}

ZelInputState* ZelInputState::current() { return g_current.load(); }
void ZelInputState::setCurrent(ZelInputState* state) { g_current.store(state); }

void ZelInputState::attachWindow(void* owner) {
    // The timers below run on this window, so it has to be set before input arrives. The emulation
    // interval is read from the settings at the same time.
    std::lock_guard<std::recursive_mutex> guard(lock);
    window = owner;
    buttons->setInterval(getMiddleButtonEmulationInterval());
}

void ZelInputState::startTimer(uint32_t id, uint32_t milliseconds) {
    const InputStateHooks hooks = GetInputStateHooks();
    if (hooks.setTimer) hooks.setTimer(window, id, milliseconds);
}

void ZelInputState::stopTimer(uint32_t id) {
    const InputStateHooks hooks = GetInputStateHooks();
    if (hooks.killTimer) hooks.killTimer(window, id);
}

// ---- mouse -----------------------------------------------------------------------------------

bool ZelInputState::mouseMove(int32_t x, int32_t y) {
    if (!Writer()) return false;
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Windows can repeat a move without a change of position; such a repeat is not passed on.
    if (inputClosed || (x == pointerX && y == pointerY)) return false;
    pointerX = x;
    pointerY = y;
    // Three modes. With maxCoalesced 3, the first three moves only store the position and start
    // the timer, and the fourth is sent at once and resets the count. With only spoilMs set, the
    // first move starts the timer and later ones just update the position. With neither, each move
    // goes out directly.
    if (maxCoalesced != 0) {
        if (++moveCount > maxCoalesced) {
            flushMouseMove();
            moveCount = 0;
        } else {
            spoilTimer = kMouseMoveTimer;
            startTimer(kMouseMoveTimer, uint32_t(spoilMs));
        }
    } else if (spoilMs != 0) {
        if (!spoilTimer) {
            spoilTimer = kMouseMoveTimer;
            startTimer(kMouseMoveTimer, uint32_t(spoilMs));
        }
    } else {
        WQPRequestWriter::sendMouseMove(x, y);
    }
    return true;
}

void ZelInputState::flushMouseMove() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // INT32_MIN means no position has been stored yet. The timer and counters are reset even when
    // nothing is sent.
    if (Writer() && pointerX != INT32_MIN) WQPRequestWriter::sendMouseMove(pointerX, pointerY);
    stopTimer(kMouseMoveTimer);
    spoilTimer = 0;
    moveCount = 0;
}

void ZelInputState::mouseMessage(void* xWindow, uint32_t message, int32_t x, int32_t y, bool noEmulation) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    ZelMouseEvent event;
    event.message = message;
    event.x = x;
    event.y = y;
    event.button = int8_t(buttonFromMessage(message));
    event.window = xWindow;
    ZelButtonState& b = *buttons;
    // Without emulation a button already marked as pressed is not pressed again, so repeated
    // messages do not raise pressedCount.
    if (noEmulation) {
        if (b.stateOf(event.button) == 0) b.press(event);
        return;
    }
    if (b.interval == 0 || event.button == 2) {
        b.press(event);
        return;
    }
    std::unique_lock<std::recursive_mutex> buttonGuard(b.lock);
    // A first press is held back, as a second button may still turn it into a middle press. If
    // none comes, pressDelayedButton sends it when the timer runs out.
    if (!b.pendingPress.message) {
        b.pendingPress = event;
        buttonGuard.unlock();
        startTimer(kDelayedPressTimer, uint32_t(b.interval));
        return;
    }
    const ZelMouseEvent pending = b.pendingPress;
    b.pendingPress = ZelMouseEvent();
    // Left and right within the interval become one press of button 2 at the second event's
    // position; neither button is sent by itself.
    if (pending.button != event.button) {
        ZelMouseEvent middle = event;
        middle.button = 2;
        // Must be set before press, which reads it to store state 2.
        b.middleEmulated = true;
        b.press(middle);
    }
    buttonGuard.unlock();
    stopTimer(kDelayedPressTimer);
}

void ZelInputState::mouseButton(uint32_t message, int32_t x, int32_t y, bool noEmulation) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    ZelMouseEvent event;
    event.message = message;
    event.x = ClampCoordinate(x);
    event.y = ClampCoordinate(y);
    event.button = int8_t(buttonFromMessage(message));
    if (noEmulation)
        buttons->release(event);
    else
        buttons->releaseWithEmulation(event);
}

void ZelInputState::pressDelayedButton() {
    ZelButtonState& b = *buttons;
    ZelMouseEvent pending;
    {
        // The press is taken out under the lock, so it is sent once even when a release or a
        // second button arrives at the same time. An empty one has message 0; with input closed,
        // press drops it.
        std::lock_guard<std::recursive_mutex> guard(b.lock);
        pending = b.pendingPress;
        b.pendingPress = ZelMouseEvent();
    }
    if (pending.message) b.press(pending);
    stopTimer(kDelayedPressTimer);
}

// ---- keyboard --------------------------------------------------------------------------------

int32_t ZelInputState::scanCodeForKey(int32_t vk, bool extended, bool remember) {
    // Starts from Windows' mapping and replaces it where the server needs a fixed code. An
    // extended key gets 256 added: the left Windows key maps to 91 and becomes 347.
    int32_t code = MapKey(uint32_t(vk), kMapVkToVscEx);
    if (extended) {
        if (vk == 42 || vk == 44) return 311;  // Print, Snapshot
        if (const int32_t fixed = ExtendedNavigationCode(vk)) return fixed;
        code |= 256;
    }
    // Code 58 is kept for Caps Lock alone; another key that maps to it gets 314, which is 58 +
    // 256.
    if (vk == kVkCapital)
        code = 58;
    else if (code == 58)
        code = 314;
    // Pause and Num Lock share hardware scan 69, so Num Lock is sent as 325 to keep them apart.
    switch (vk) {
        case 13: code = extended ? 284 : 28; break;
        case kVkShift: code = 42; break;
        case kVkControl: code = extended ? 285 : 29; break;
        case kVkMenu: code = 56; break;
        case kVkPause: code = 69; break;
        case kVkKana: code = 498; break;
        case kVkHanja: code = 497; break;
        case 111: code = extended ? 309 : 53; break;
        case kVkNumLock: code = 325; break;
        case kVkRMenu: code = 312; break;
        case kVkRightShift: code = 54; break;
        case 244: code = 41; break;
        case kVkAltGr: code = 312; break;
        default: break;
    }
    // An event without a key gets 254, as 0 marks a free slot in the pressed_ table.
    if (code == 0 && vk == 0) code = 254;
    // Only flushPendingKey passes true, since there the press is about to be sent. Lookups for the
    // table must not mark a modifier as down.
    if (remember) {
        if (vk == kVkControl) ctrlScan = code;
        if (vk == kVkMenu) altDown = true;
        if (vk == kVkRMenu) altGrDown = true;
    }
    return code;
}

int32_t ZelInputState::releaseCode(int32_t vk, bool extended) {
    // Finds the code to release. It also has side effects: a modifier's release clears its flag,
    // so press and flushPendingKey do not release it a second time.
    int32_t code = MapKey(uint32_t(vk), kMapVkToVsc);
    if (extended || code <= 0) {
        if (vk == 12) return 332;
        if (vk == kVkCapital) return 58;
        if (const int32_t fixed = ExtendedNavigationCode(vk)) return fixed;
    }
    switch (vk) {
        case 13: return extended ? 284 : 28;
        case kVkShift: return 42;
        case kVkControl: ctrlScan = 0; return extended ? 285 : 29;
        case kVkMenu: altDown = false; return 56;
        case kVkPause:
            if (held(69)) return 69;
            // With 69 not held but 325 held, the release goes to 325, and that entry leaves the
            // table here because keyRelease will look for 69.
            if (held(325)) {
                removePressed(325);
                return 325;
            }
            return 69;
        case kVkKana: return 498;
        case kVkHanja: return 497;
        case 42:
        case 44: return 311;
        case 91:
        case 92: return scanCodeForKey(vk, extended, false);
        case 111: return extended ? 309 : 53;
        case kVkRMenu: altGrDown = false; return 312;
        case kVkRightShift: return 54;
        case 244: return 41;
        case kVkAltGr:
            altGrDown = false;  // the right Alt of an AltGr
            return 312;
        default: return code;
    }
}

bool ZelInputState::held(int32_t scanCode) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Slots up to last_ can be in use or freed (0), so the search does not stop at a gap.
    for (int32_t i = 0; i <= last_; ++i)
        if (pressed_[i] == scanCode) return true;
    return false;
}

void ZelInputState::addPressed(int32_t code) {
    // Auto-repeat brings the same code again; it keeps its one slot, so a single removal is
    // enough.
    if (held(code)) return;
    for (int32_t i = last_; i >= 0; --i) {
        if (pressed_[i] == 0) {
            pressed_[i] = code;
            return;
        }
    }
    ++last_;
    if (last_ >= kHeldSlots) last_ = 0;  // full: start again at slot 0
    pressed_[last_] = code;
}

void ZelInputState::removePressed(int32_t code) {
    for (int32_t i = 0; i <= last_; ++i) {
        if (pressed_[i] != code) continue;
        pressed_[i] = 0;
        // Only the top slot shortens the range. With 29 and 46 stored, removing 46 lowers last_,
        // while removing 29 leaves a gap that addPressed fills later.
        if (i == last_) --last_;
        return;
    }
}

void ZelInputState::keyPress(int32_t vk, uint64_t keyData) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (inputClosed) return;
    if (vk == kVkPacket) {
        PacketKey key;
        if (!ConvertPacket(keyData, key)) return;
        // Shift is corrected around the injected key by simulated Shift events: before the key
        // here, and undone at the end of keyRelease.
        if (key.shift > 0) keyPress(kVkShift, kShiftKeyData);
        if (key.shift < 0) keyRelease(kVkShift, kShiftKeyData);
        vk = MapKey(uint32_t(key.scan), kMapVscToVk);
        // The rest of the method reads the scan code from the key data, so it is rebuilt for the
        // found key: scan 30 gives 0x1E0000, without the extended flag.
        keyData = uint64_t(key.scan) << 16;
    }
    capsRepeat = false;
    const bool extended = Extended(keyData);
    bool rewrite = true;
    // Windows reports AltGr as Ctrl followed by the extended Alt. altGrState follows this: 1 after
    // Ctrl, 2 once Alt makes it an AltGr, 3 after Ctrl's release, 0 at the end. The server gets
    // press 29, release 29, press 312 and, when both are up, release 312.
    if (SettingsGetInt("AltGrWorkaround", 0)) {
        if ((altGrState == 0 || altGrState == 2) && vk == kVkControl) {
            altGrState = 1;
            ctrlScan = ScanByte(keyData);
            rewrite = false;
        } else if (altGrState == 1) {
            if (vk == kVkMenu && extended) {
                altGrState = 2;
                altGrDown = true;
                if (ctrlScan == 29 && Writer()) Writer()->sendKeyRelease(29);  // the Ctrl half withdrawn
                vk = kVkAltGr;
                rewrite = false;
            } else if (vk != kVkControl) {
                // Another key after Ctrl shows that it was a plain Ctrl; a repeated Ctrl keeps the
                // state.
                altGrState = 0;
            }
        }
    }
    if (rewrite) vk = RewriteKey(vk, keyData);
    // Caps Lock again with no release in between is auto-repeat; flushPendingKey then leaves the
    // remembered toggle state alone.
    if (vk == lastVk && vk == kVkCapital) capsRepeat = true;
    if (pendingVk != -1 && pendingVk != vk) flushPendingKey();
    if (pendingVk == vk && vk != kVkCapital) {
        ++repeatCount;
    } else {
        pendingVk = vk;
        pendingKeyData = keyData;
        // The modifiers are read when the key arrives; flushPendingKey compares them with what the
        // server was told.
        ctrlAtPress = LogicallyDown(kVkControl);
        altAtPress = LogicallyDown(kVkMenu);
        ++repeatCount;
    }
    if (pendingVk == kVkControl) ctrlScan = ScanByte(keyData);
    if (pendingVk == kVkMenu) (extended ? altGrDown : altDown) = true;
    // The press leaves in the same call. flushPendingKey sets pendingVk back to -1 and the count
    // to 0, so an auto-repeat starts a new entry and is sent as its own press.
    flushPendingKey();
    lastVk = vk;
    addPressed(scanCodeForKey(vk, extended, false));
    capsRepeat = false;
}

void ZelInputState::flushPendingKey() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (pendingVk == -1) return;
    const int32_t vk = pendingVk;
    WQPRequestWriter* writer = Writer();
    if (vk == kVkL && MeasureLatency) ArmLatencyProbe();
    // Modifiers Windows released while the client was not told.
    if (writer) {
        // If Ctrl went up while another window had the focus, the server still holds it and a
        // plain letter would arrive as a shortcut. The missing release therefore goes before the
        // key.
        if (vk != kVkControl && ctrlScan && !ctrlAtPress) {
            writer->sendKeyRelease(29);
            ctrlScan = 0;
        }
        if (vk != kVkMenu && altDown && !altAtPress) {
            writer->sendKeyRelease(56);
            altDown = false;
        }
        // Windows reports VK_MENU as down for either Alt key, so altAtPress serves both Alt
        // checks.
        if (vk != kVkRMenu && altGrDown && !altAtPress) {
            writer->sendKeyRelease(312);
            altGrDown = false;
        }
        const int32_t scan = scanCodeForKey(vk, Extended(pendingKeyData), true);
        bool send = true;
        // A lock key is sent only when Windows' toggle state differs from the remembered one. With
        // Num Lock remembered off and now on, the press is sent and on is remembered; a repeat
        // finds them equal and sends nothing.
        auto lockKey = [&](bool& remembered) {
            const bool toggled = (getLogicalKeyState(vk) & 1) != 0;
            send = toggled != remembered;
            if (send) remembered = !remembered;
        };
        if (vk == kVkCapital) {
            if (!capsRepeat) lockKey(capsLockOn);
        } else if (vk == kVkNumLock) {
            lockKey(numLockOn);
        } else if (vk == kVkScroll) {
            lockKey(scrollLockOn);
        } else {
            // Has to come before the key itself, or a letter could arrive with the old Caps Lock
            // state.
            syncAllLockKeys();
        }
        if (send) writer->sendKeyPress(uint16_t(scan), uint16_t(repeatCount), sameKeyRelease);
    }
    // Reset even without a writer, so a key typed then is dropped rather than sent later.
    pendingVk = -1;
    ctrlAtPress = altAtPress = false;
    repeatCount = 0;
}

void ZelInputState::keyRelease(int32_t vk, uint64_t keyData) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (inputClosed) return;
    PacketKey packet;
    bool isPacket = false;
    if (vk == kVkPacket) {
        // The Shift change is worked out again here. It matches the press as long as the user's
        // Shift and Caps Lock did not change, because KeyState asks Windows, which knows nothing
        // of the simulated Shift.
        if (!ConvertPacket(keyData, packet)) return;
        isPacket = true;
        vk = MapKey(uint32_t(packet.scan), kMapVscToVk);
        keyData = uint64_t(packet.scan) << 16;
    }
    // Ends the auto-repeat check, so the next Caps Lock press counts as a new one.
    lastVk = -1;
    const bool extended = Extended(keyData);
    bool rewrite = true;
    if (SettingsGetInt("AltGrWorkaround", 0)) {
        if (altGrState == 1 && vk == kVkControl) {
            altGrState = 0;
            rewrite = false;
        } else if (altGrState == 2 && vk == kVkControl) {
            if (altGrDown) {
                altGrState = 3;  // the Ctrl half of AltGr: swallowed
                return;
            }
            rewrite = false;
        } else if (altGrState == 3) {
            if (vk == kVkMenu && extended) {
                altGrState = 0;
                vk = kVkAltGr;
                rewrite = false;
            } else {
                // Something other than the right Alt was released after Ctrl, so AltGr counts as
                // held again; an Alt with scan 56 is made pending if nothing is, and the flush
                // below sends it.
                altGrState = 2;
                if (pendingVk == -1) {
                    pendingVk = kVkMenu;
                    pendingKeyData = uint64_t(56) << 16;
                }
                ++repeatCount;
            }
        }
    }
    if (rewrite) vk = RewriteKey(vk, keyData);
    // When the press of this very key is still pending, the flush passes the flag on with it and
    // no separate release follows.
    sameKeyRelease = vk == pendingVk;
    flushPendingKey();
    WQPRequestWriter* writer = Writer();
    if (!sameKeyRelease && writer) {
        // releaseCode clears altDown for Alt itself, so the check below only finds an Alt whose
        // own release has not come.
        writer->sendKeyRelease(uint16_t(releaseCode(vk, extended)));
        if (altDown && vk == kVkSpace) {
            writer->sendKeyRelease(56);  // the system menu swallows Alt's own release
            altDown = false;
        }
    }
    sameKeyRelease = false;
    removePressed(scanCodeForKey(vk, extended, false));
    if (isPacket) {
        if (packet.shift > 0) keyRelease(kVkShift, kShiftKeyData);
        if (packet.shift < 0) keyPress(kVkShift, kShiftKeyData);
    }
}

// Releases the keys in the pressed_ table that Windows no longer reports as down, for releases
// that never reached the client. Without a writer the table stays as it is.
void ZelInputState::releaseHeldKeys() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    WQPRequestWriter* writer = Writer();
    if (!writer) return;
    const InputStateHooks hooks = GetInputStateHooks();
    for (int32_t i = 0; i <= last_; ++i) {
        const int32_t code = pressed_[i];
        if (!code || code == 58 || code == 325 || code == 70) continue;  // lock keys stay
        // The right-hand modifiers by their codes (the system's mapping may give the left ones);
        // other extended codes are looked up in their E0 form.
        int32_t vk = code == 312 ? kVkRMenu : code == 54 ? 0xA1 : code == 285 ? 0xA3 : 0;
        // Bit 8 marks an extended code: 347 is 256 + 91 and is looked up as 0xE05B.
        if (!vk) vk = MapKey(code & 256 ? 0xE000 | (code & 0xFF) : uint32_t(code), kMapVscToVkEx);
        if (vk == kVkCapital || vk == kVkNumLock || vk == kVkScroll) continue;
        // A key the user still holds stays pressed and in the table; its own release is still to
        // come.
        if (hooks.asyncKeyState && Down(hooks.asyncKeyState(vk))) continue;
        writer->sendKeyRelease(uint16_t(code));
        pressed_[i] = 0;
        if (i == last_) --last_;
        if (code == 29 || code == 285) ctrlScan = 0;
    }
    if (SettingsGetInt("UseKeyboardHook", 1) != 0) {
        // exchange reads and clears the flag in one step, so each recorded Windows key press is
        // released once. 347 and 348 are the left and right key.
        if (KeyboardHookLeftWinSent.exchange(false)) writer->sendKeyRelease(347);
        if (KeyboardHookRightWinSent.exchange(false)) writer->sendKeyRelease(348);
    }
}

void ZelInputState::syncLockKey(int32_t virtualKey, uint16_t scanCode, bool& remembered) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    WQPRequestWriter* writer = Writer();
    if (!writer) return;
    const bool toggled = (getLogicalKeyState(virtualKey) & 1) != 0;
    if (toggled == remembered) return;
    // Remembered before the sharing check, so a change during a shared session is noted but not
    // sent, then or later.
    remembered = toggled;
    if (SharingMode.load() != 0 || SharedSessionViewer.load()) return;
    writer->sendKeyPress(scanCode, 1, false);
    // A lock key that is physically held gets its release from keyRelease; otherwise press and
    // release are sent together to flip the server's state.
    if (!held(scanCode)) writer->sendKeyRelease(scanCode);
}

void ZelInputState::syncAllLockKeys() {
    // The codes must match those of scanCodeForKey, because syncLockKey looks them up in the
    // pressed_ table.
    syncLockKey(kVkNumLock, 325, numLockOn);
    syncLockKey(kVkCapital, 58, capsLockOn);
    syncLockKey(kVkScroll, 70, scrollLockOn);
}

void ZelInputState::sendLockKeyState() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    WQPRequestWriter* writer = Writer();
    if (!writer) return;
    // Sends the three states at once instead of key presses, and leaves the remembered states
    // untouched. Caps Lock and Num Lock on give 0x4000 + 2 + 0x10 = 0x4012.
    uint16_t value = 0x4000;
    if (KeyState(kVkCapital) & 1) value |= 2;
    if (KeyState(kVkNumLock) & 1) value |= 0x10;
    if (KeyState(kVkScroll) & 1) value |= 8;
    writer->push(new XMorvoReq(writer->majorOpcode(), kMorvoReqLockKeys, value));
}
