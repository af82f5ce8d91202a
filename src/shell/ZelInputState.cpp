#include "shell/ZelInputState.h"

#include <algorithm>
#include <atomic>

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/Seam.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/ZelDispatcher.h"

namespace {

constexpr int32_t kVkControl = 0x11, kVkMenu = 0x12, kVkCapital = 0x14, kVkKana = 0x15, kVkHanja = 0x19;
constexpr int32_t kVkNumLock = 0x90, kVkScroll = 0x91, kVkRControl = 0xA3, kVkRMenu = 0xA5;
constexpr size_t kHeldLimit = 512;

Seam<InputStateHooks> g_hooks;
std::atomic<ZelInputState*> g_current{nullptr};

int16_t KeyState(int32_t vk) {
    const InputStateHooks hooks = GetInputStateHooks();
    return hooks.keyState ? hooks.keyState(vk) : 0;
}

bool Down(int16_t state) { return (uint16_t(state) & 0x8000) != 0; }

bool LogicallyDown(int32_t vk) { return Down(getLogicalKeyState(vk)); }

int16_t ClampCoordinate(int32_t value) { return (value & 0x8000) ? 0 : int16_t(value); }

}  // namespace

void SetInputStateHooks(const InputStateHooks& hooks) { g_hooks.set(hooks); }

InputStateHooks GetInputStateHooks() { return g_hooks.get(); }

int16_t getLogicalKeyState(int32_t vk) {
    const bool korean101 = AppliedSettings.korean101Compatible != 0;
    auto both = [&](int32_t key, int32_t korean) {
        const bool down = Down(KeyState(key)) || (!korean101 && Down(KeyState(korean)));
        return int16_t(down ? 0x8000 : 0);
    };
    switch (vk) {
        case kVkControl:
        case kVkRControl: return both(vk, kVkHanja);
        case kVkMenu:
        case kVkRMenu: return both(vk, kVkKana);
        default: return KeyState(vk);
    }
}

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

// ---- buttons ---------------------------------------------------------------------------------

int32_t ZelButtonState::stateOf(int32_t button) {
    std::lock_guard<std::mutex> guard(lock);
    return button >= 0 && size_t(button) < buttonStates.size() ? buttonStates[size_t(button)] : 0;
}

void ZelButtonState::press(const ZelMouseEvent& event) {
    if (event.button < 0) return;
    std::lock_guard<std::mutex> guard(lock);
    if (owner->inputClosed) return;
    ++pressedCount;
    WQPRequestWriter* writer = WQPRequestWriter::current();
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
    buttonStates[index] = middleEmulated && event.button == 2 ? 2 : 1;
}

void ZelButtonState::release(const ZelMouseEvent& event) {
    std::lock_guard<std::mutex> guard(lock);
    if (owner->inputClosed || pressedCount <= 0) return;
    if (event.button >= 0 && size_t(event.button) < buttonStates.size()) buttonStates[size_t(event.button)] = 0;
    --pressedCount;
    if (WQPRequestWriter* writer = WQPRequestWriter::current())
        writer->sendButtonRelease(event.button, event.x, event.y);
}

// ---- input state -----------------------------------------------------------------------------

ZelInputState::ZelInputState() : buttons(new ZelButtonState(this)) {}

ZelInputState::~ZelInputState() {
    ZelInputState* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

ZelInputState* ZelInputState::current() { return g_current.load(); }
void ZelInputState::setCurrent(ZelInputState* state) { g_current.store(state); }

void ZelInputState::mouseMessage(void* window, uint32_t message, int32_t x, int32_t y, bool noEmulation) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    ZelMouseEvent event;
    event.message = message;
    event.x = x;
    event.y = y;
    event.button = int8_t(buttonFromMessage(message));
    event.window = window;
    if (noEmulation && buttons->stateOf(event.button) != 0) return;
    buttons->press(event);
}

void ZelInputState::mouseButton(uint32_t message, int32_t x, int32_t y, bool) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    ZelMouseEvent event;
    event.message = message;
    event.x = ClampCoordinate(x);
    event.y = ClampCoordinate(y);
    event.button = int8_t(buttonFromMessage(message));
    buttons->release(event);
}

namespace {
uint16_t ScanCodeOf(uint64_t keyData) {
    const uint16_t scan = uint16_t((keyData >> 16) & 0xFF);
    if (!scan) return 0;
    return (keyData >> 24) & 1 ? uint16_t(scan | 256) : scan;
}
}  // namespace

bool ZelInputState::held(uint16_t scanCode) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return std::any_of(pressed_.begin(), pressed_.end(), [&](const HeldKey& k) { return k.scanCode == scanCode; });
}

void ZelInputState::keyPress(int32_t virtualKey, uint64_t keyData) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const uint16_t scan = ScanCodeOf(keyData);
    if (inputClosed || !scan) return;
    if (virtualKey == kVkControl) ctrlScan = scan;
    if (scan == 56) altDown = true;
    if (scan == 312) altGrDown = true;
    if (WQPRequestWriter* writer = WQPRequestWriter::current()) writer->sendKeyPress(scan, 1, false);
    if (!held(scan) && pressed_.size() < kHeldLimit) pressed_.push_back({scan, virtualKey});
}

void ZelInputState::keyRelease(int32_t virtualKey, uint64_t keyData) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const uint16_t scan = ScanCodeOf(keyData);
    if (inputClosed || !scan) return;
    if (virtualKey == kVkControl) ctrlScan = 0;
    if (scan == 56) altDown = false;
    if (scan == 312) altGrDown = false;
    if (WQPRequestWriter* writer = WQPRequestWriter::current()) writer->sendKeyRelease(scan);
    const auto at = std::find_if(pressed_.begin(), pressed_.end(),
                                 [&](const HeldKey& k) { return k.scanCode == scan; });
    if (at != pressed_.end()) pressed_.erase(at);
}

void ZelInputState::releaseHeldKeys() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!writer) return;
    const InputStateHooks hooks = GetInputStateHooks();
    for (auto it = pressed_.begin(); it != pressed_.end();) {
        const int32_t vk = it->virtualKey;
        const bool lockKey = vk == kVkCapital || vk == kVkNumLock || vk == kVkScroll;
        if (lockKey || (hooks.asyncKeyState && Down(hooks.asyncKeyState(vk)))) {
            ++it;
            continue;
        }
        writer->sendKeyRelease(it->scanCode);
        if (it->scanCode == 29 || it->scanCode == 285) ctrlScan = 0;
        if (it->scanCode == 56) altDown = false;
        if (it->scanCode == 312) altGrDown = false;
        it = pressed_.erase(it);
    }
}

void ZelInputState::syncLockKey(int32_t virtualKey, uint16_t scanCode, bool& remembered) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!writer) return;
    const bool toggled = (getLogicalKeyState(virtualKey) & 1) != 0;
    if (toggled == remembered) return;
    remembered = toggled;
    if (SharingMode.load() != 0 || SharedSessionViewer.load()) return;
    writer->sendKeyPress(scanCode, 1, false);
    if (!held(scanCode)) writer->sendKeyRelease(scanCode);
}

void ZelInputState::sendLockKeyState() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (!writer) return;
    uint16_t value = 0x4000;
    if (KeyState(kVkCapital) & 1) value |= 2;
    if (KeyState(kVkNumLock) & 1) value |= 0x10;
    if (KeyState(kVkScroll) & 1) value |= 8;
    writer->push(new XMorvoReq(writer->majorOpcode(), kMorvoReqLockKeys, value));
}
