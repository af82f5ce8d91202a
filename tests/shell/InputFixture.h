// A desktop input state with a request writer whose queue the test drains, over a system that the
// test sets: key states, a US keyboard's scan codes, injected characters and the input timers.
// Neutral header; portable tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CaptureStream.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/session/ZelDispatcher.h"
#include "shell/ZelInputState.h"

namespace input_fixture {

// The requests queued (the Write thread is not running), each without its major opcode.
inline std::vector<std::vector<uint8_t>> Drain(WQPRequestWriter& writer) {
    std::vector<std::vector<uint8_t>> out;
    for (const std::vector<uint8_t>& r : DrainQueuedRequests(writer)) out.emplace_back(r.begin() + 1, r.end());
    return out;
}

// Drained requests as hex, the major opcode first (0x8C).
inline std::vector<std::string> DrainHex(WQPRequestWriter& writer) {
    std::vector<std::string> out;
    for (const std::vector<uint8_t>& r : DrainQueuedRequests(writer)) out.push_back(ToHex(r));
    return out;
}

// Key states as a test sets them: bit 15 down, bit 0 toggled.
inline int16_t g_keys[256];
inline int16_t TestKeyState(int32_t vk) { return vk >= 0 && vk < 256 ? g_keys[vk] : 0; }

// MapVirtualKeyA of a US keyboard: virtual key to its E0-prefixed scan code and back.
inline const std::map<uint32_t, uint32_t>& UsScanCodes() {
    static const std::map<uint32_t, uint32_t> table = [] {
        std::map<uint32_t, uint32_t> t;
        const char* letters = "QWERTYUIOP";
        for (int i = 0; i < 10; ++i) t[uint32_t(letters[i])] = 16 + i;
        letters = "ASDFGHJKL";
        for (int i = 0; i < 9; ++i) t[uint32_t(letters[i])] = 30 + i;
        letters = "ZXCVBNM";
        for (int i = 0; i < 7; ++i) t[uint32_t(letters[i])] = 44 + i;
        for (int i = 1; i <= 9; ++i) t[uint32_t('0' + i)] = 1 + i;
        t['0'] = 11;
        t[0x08] = 14, t[0x09] = 15, t[0x0D] = 28, t[0x10] = 42, t[0x11] = 29, t[0x12] = 56, t[0x13] = 0xE11D;
        t[0x14] = 58, t[0x1B] = 1, t[0x20] = 57, t[0x21] = 0xE049, t[0x22] = 0xE051, t[0x23] = 0xE04F;
        t[0x24] = 0xE047, t[0x25] = 0xE04B, t[0x26] = 0xE048, t[0x27] = 0xE04D, t[0x28] = 0xE050, t[0x2C] = 0x54;
        t[0x2D] = 0xE052, t[0x2E] = 0xE053, t[0x5B] = 0xE05B, t[0x5C] = 0xE05C, t[0x5D] = 0xE05D;
        t[0x6F] = 0xE035, t[0x70] = 59, t[0x90] = 0x45, t[0x91] = 70, t[0xA0] = 42, t[0xA1] = 54, t[0xA2] = 29;
        t[0xA3] = 0xE01D, t[0xA4] = 56, t[0xA5] = 0xE038, t[0xBA] = 39, t[0xC0] = 41, t[0xBD] = 12, t[0xDB] = 26,
        t[0xDD] = 27;
        return t;
    }();
    return table;
}

inline uint32_t TestMapVirtualKey(uint32_t code, uint32_t mapType) {
    const std::map<uint32_t, uint32_t>& t = UsScanCodes();
    switch (mapType) {
        case 0:    // MAPVK_VK_TO_VSC
        case 4: {  // MAPVK_VK_TO_VSC_EX
            const auto it = t.find(code);
            if (it == t.end()) return 0;
            return mapType == 0 ? it->second & 0xFF : it->second;
        }
        case 1:    // MAPVK_VSC_TO_VK: generic keys
        case 3: {  // MAPVK_VSC_TO_VK_EX: left and right keys told apart
            static const uint32_t generic[] = {0x10, 0x11, 0x12};
            for (const auto& [vk, scan] : t) {
                if (scan != code) continue;
                const bool sided = vk >= 0xA0 && vk <= 0xA5;
                if (mapType == 3 && sided) return vk;
                if (mapType == 1 && !sided) return vk;
                if (mapType == 3 && std::find(std::begin(generic), std::end(generic), vk) == std::end(generic))
                    return vk;
            }
            return 0;
        }
        default: return 0;
    }
}

// Injected characters: the character rides in the key data's high word; OemKeyScan of a US
// keyboard for the few characters the tests type.
inline int32_t TestPacketCharacter(uint64_t keyData) { return int32_t((keyData >> 16) & 0xFFFF); }
inline uint32_t TestOemKeyScan(uint16_t c) {
    if (c >= 'a' && c <= 'z') return UsScanCodes().at(uint32_t(c - 32));
    if (c >= 'A' && c <= 'Z') return UsScanCodes().at(c) | 0x10000;
    if (c >= '0' && c <= '9') return UsScanCodes().at(c);
    if (c == '!') return 2 | 0x10000;
    if (c == ';') return 39;
    return 0xFFFFFFFFu;
}

// Timers started and stopped on the input state's window, in order: +id started, -id stopped.
inline std::vector<std::pair<int32_t, uint32_t>> g_timers;
inline void TestSetTimer(void*, uint32_t id, uint32_t ms) { g_timers.push_back({int32_t(id), ms}); }
inline void TestKillTimer(void*, uint32_t id) { g_timers.push_back({-int32_t(id), 0}); }

struct InputFixture {
    InputFixture() {
        ConnectionLost.store(false);
        SharingMode.store(0);
        SharedSessionViewer.store(false);
        SettingsStoreReplace(nullptr);
        AppliedSettings.korean101Compatible = 0;
        AppliedSettings.shiftLeftToRight = AppliedSettings.shiftRightToLeft = 0;
        std::fill(std::begin(g_keys), std::end(g_keys), int16_t(0));
        g_timers.clear();
        InputStateHooks hooks;
        hooks.keyState = TestKeyState;
        hooks.asyncKeyState = TestKeyState;
        hooks.mapVirtualKey = TestMapVirtualKey;
        hooks.packetCharacter = TestPacketCharacter;
        hooks.oemKeyScan = TestOemKeyScan;
        hooks.setTimer = TestSetTimer;
        hooks.killTimer = TestKillTimer;
        SetInputStateHooks(hooks);
        ZelInputState::setCurrent(&input);
    }
    ~InputFixture() {
        ZelInputState::setCurrent(nullptr);
        SetInputStateHooks(InputStateHooks());
        SettingsStoreReplace(nullptr);
        SharingMode.store(0);
        SharedSessionViewer.store(false);
        AppliedSettings.shiftLeftToRight = AppliedSettings.shiftRightToLeft = 0;
    }
    // Replaces the settings store with a JSON object's settings.
    static void Settings(const std::string& json) { SettingsStoreReplaceJson(json.c_str(), json.size()); }

    CurrentWriter current;
    ZelInputState input;
};

// Key data of a key message: scan code in bits 16-23, extended flag in bit 24.
inline uint64_t KeyData(uint32_t scan, bool extended = false) {
    return uint64_t(scan) << 16 | (extended ? 1u << 24 : 0);
}

}  // namespace input_fixture
