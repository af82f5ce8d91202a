// The client's memory of what it told the server about the keyboard and the mouse, embedded in the
// desktop object, and the button state it owns. Least form: what the desktop's senders need.
// Presses go out at once (no middle-button emulation, no pointer coalescing), a key's scan code is
// the one its key message carries (256 added for extended keys; a message without one sends
// nothing), injected characters and the AltGr and Korean quirks are not handled.
// Neutral header; portable. Any thread; every entry takes the input state's lock (re-entrant),
// which is taken after the dispatcher's guiLock and never while the button lock is held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// What the input state reads of the system: a run-time seam (README: run-time choices). A null
// member answers as a machine without a keyboard: every key up, no lock key toggled.
struct InputStateHooks {
    int16_t (*keyState)(int32_t virtualKey) = nullptr;       // GetKeyState: bit 15 down, bit 0 toggled
    int16_t (*asyncKeyState)(int32_t virtualKey) = nullptr;  // GetAsyncKeyState: bit 15 down now
};
// Replaces the whole set.
void SetInputStateHooks(const InputStateHooks& hooks);
InputStateHooks GetInputStateHooks();
// Win32 library only: sets the system's key states over the current set.
void InstallInputStateWin32();

// The key's state as GetKeyState gives it, except that Ctrl (VK_CONTROL, VK_RCONTROL) also counts
// as down while Hanja is down and Alt (VK_MENU, VK_RMENU) while Kana/Hangul is, unless
// "Korean101Compatible" is on; for these four keys the result is 0x8000 when down, else 0.
int16_t getLogicalKeyState(int32_t virtualKey);

// The X button of a mouse message: 1 left, 3 right, 4 to 9 the window layer's wheel and extra
// button messages, 2 every other message.
int32_t buttonFromMessage(uint32_t message);

struct ZelMouseEvent {
    uint32_t message = 0;
    int32_t x = 0, y = 0;
    int8_t button = 0;
    void* window = nullptr;  // the X window for focus, or none
};

class ZelInputState;

class ZelButtonState {
public:
    explicit ZelButtonState(ZelInputState* owner) : owner(owner) {}
    // Sends the press (a negative button is ignored) after releasing Ctrl, Alt and AltGr presses
    // that Windows no longer holds, and records the button as pressed.
    void press(const ZelMouseEvent& event);
    // Sends the release only while presses outnumber releases: a release without its press is
    // not sent.
    void release(const ZelMouseEvent& event);
    // 0 up, 1 pressed, 2 pressed as an emulated middle button.
    int32_t stateOf(int32_t button);

    ZelInputState* owner;
    int32_t pressedCount = 0;
    bool middleEmulated = false;
    int32_t interval = 100;  // middle-button emulation interval in ms, 0 off
    std::mutex lock;
    std::vector<int32_t> buttonStates;
};

class ZelInputState {
public:
    ZelInputState();
    ~ZelInputState();
    ZelInputState(const ZelInputState&) = delete;
    ZelInputState& operator=(const ZelInputState&) = delete;

    // The desktop's input state that the senders use (null when no desktop exists).
    static ZelInputState* current();
    static void setCurrent(ZelInputState* state);

    // A button press of the window layer (x, y root coordinates).
    void mouseMessage(void* window, uint32_t message, int32_t x, int32_t y, bool noEmulation);
    // A button release; negative 16-bit coordinates become 0.
    void mouseButton(uint32_t message, int32_t x, int32_t y, bool noEmulation);
    // WM_KEYDOWN and WM_KEYUP (key data as in the message: bits 16-23 the scan code, bit 24
    // extended).
    void keyPress(int32_t virtualKey, uint64_t keyData);
    void keyRelease(int32_t virtualKey, uint64_t keyData);
    // Releases every held key that Windows no longer reports down, lock keys excepted.
    void releaseHeldKeys();
    // One lock key: when Windows' toggle state differs from the remembered one, the remembered one
    // flips and, unless this client only watches a shared session, the key is pressed and (unless
    // held) released on the server.
    void syncLockKey(int32_t virtualKey, uint16_t scanCode, bool& remembered);
    // XMorvoReq sub-code 10: 0x4000 plus 2 Caps Lock, 0x10 Num Lock, 8 Scroll Lock toggled on.
    void sendLockKeyState();
    // Whether the server holds the key as pressed.
    bool held(uint16_t scanCode);

    std::recursive_mutex lock;
    bool inputClosed = false;  // set when the session ends: key and button events are dropped
    std::unique_ptr<ZelButtonState> buttons;
    int32_t ctrlScan = 0;  // the Ctrl press last sent (29 or 285), 0 none
    bool altDown = false, altGrDown = false;
    bool numLockOn = false, capsLockOn = false, scrollLockOn = false;  // as last sent

private:
    struct HeldKey {
        uint16_t scanCode;
        int32_t virtualKey;
    };
    std::vector<HeldKey> pressed_;  // at most kHeldLimit
};
