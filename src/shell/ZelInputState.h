// The client's memory of what it told the server about the keyboard and the mouse, embedded in the
// desktop object, and the button state it owns: Win32 key messages become the server's scan codes
// (PC/AT set 1, 256 added for E0-prefixed keys), pointer moves are coalesced, a middle button is
// emulated by pressing left and right together.
// Neutral header; portable. The system is reached through the InputStateHooks seam. Every entry
// takes the input state's lock (re-entrant), which is taken after the dispatcher's guiLock and never
// while the button lock is held. Nothing is sent while no request writer exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// What the input state reads of the system and the timers it runs: a run-time seam (README:
// run-time choices). A null member answers as a machine without a keyboard: every key up, no lock
// key toggled, no key mapping, no injected character readable, no timer.
struct InputStateHooks {
    int16_t (*keyState)(int32_t virtualKey) = nullptr;                     // GetKeyState: bit 15 down, bit 0 toggled
    int16_t (*asyncKeyState)(int32_t virtualKey) = nullptr;                // GetAsyncKeyState: bit 15 down now
    uint32_t (*mapVirtualKey)(uint32_t code, uint32_t mapType) = nullptr;  // MapVirtualKeyA
    // The character of an injected (VK_PACKET) key message, read through the keyboard state and
    // the calling thread's layout; -1 when that fails.
    int32_t (*packetCharacter)(uint64_t keyData) = nullptr;
    uint32_t (*oemKeyScan)(uint16_t character) = nullptr;  // OemKeyScan: 0xFFFFFFFF when none
    // Starts and stops timer 9 or 20 of the window that owns the input timers (null: the main
    // window); when it fires, pressDelayedButton or flushMouseMove runs (the Win32 set runs them by
    // a timer procedure of its own, whatever the window's procedure does with WM_TIMER).
    void (*setTimer)(void* window, uint32_t id, uint32_t milliseconds) = nullptr;
    void (*killTimer)(void* window, uint32_t id) = nullptr;
};
// Replaces the whole set.
void SetInputStateHooks(const InputStateHooks& hooks);
InputStateHooks GetInputStateHooks();
// Win32 library only: sets the system's key states, key mapping and timers over the current set.
void InstallInputStateWin32();

// The key's state as GetKeyState gives it, except that Ctrl (VK_CONTROL, VK_RCONTROL) also counts
// as down while Hanja is down and Alt (VK_MENU, VK_RMENU) while Kana/Hangul is, unless
// "Korean101Compatible" is on; for these four keys the result is 0x8000 when down, else 0.
int16_t getLogicalKeyState(int32_t virtualKey);

// The X button of a mouse message: 1 left, 3 right, 4 to 9 the window layer's wheel and extra
// button messages, 2 every other message.
int32_t buttonFromMessage(uint32_t message);

// Timers of the window that owns the input timers.
constexpr uint32_t kDelayedPressTimer = 9, kMouseMoveTimer = 20;

struct ZelMouseEvent {
    uint32_t message = 0;  // 0: no event
    int32_t x = 0, y = 0;
    int8_t button = 0;
    void* window = nullptr;  // the X window for focus, or none
};

class ZelInputState;

class ZelButtonState {
public:
    explicit ZelButtonState(ZelInputState* owner) : owner(owner) {}
    // Sends the press (a negative button is ignored) after releasing stale buttons and the Ctrl,
    // Alt and AltGr presses that Windows no longer holds, and records the button as pressed.
    void press(const ZelMouseEvent& event);
    // Sends the release only while presses outnumber releases: a release without its press is
    // not sent.
    void release(const ZelMouseEvent& event);
    // A release that ends an emulated middle button or sends a held-back press first.
    void releaseWithEmulation(const ZelMouseEvent& event);
    // Releases buttons 1 to 3 other than `button` that are emulated or no longer down in Windows.
    void releaseOthers(int32_t button, int32_t x, int32_t y);
    // 0 up, 1 pressed, 2 pressed as an emulated middle button.
    int32_t stateOf(int32_t button);
    // The emulation interval as the main window stores it: below 1 off, 1 to 9 give 10, at most 1000.
    void setInterval(int32_t milliseconds);

    ZelInputState* owner;
    int32_t pressedCount = 0;
    bool middleEmulated = false;
    ZelMouseEvent pendingPress;  // held back for the emulation interval (timer 9)
    int32_t interval = 100;      // middle-button emulation interval in ms, 0 off
    std::recursive_mutex lock;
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

    // The main window once made: it owns timers 9 and 20, and the emulation interval is taken from
    // the settings ("MidBtnEmul", "MidBtnInt").
    void attachWindow(void* window);

    // ---- mouse ----
    // Records a pointer position (root coordinates); sent at once, or when timer 20 fires, or at
    // the coalescing limit. False when nothing was recorded (no writer, input closed, same place).
    bool mouseMove(int32_t x, int32_t y);
    // Timer 20 (and the session end): sends the recorded position, stops the timer.
    void flushMouseMove();
    // A button press of the window layer (x, y root coordinates): with emulation a left or right
    // press waits for the other button or timer 9.
    void mouseMessage(void* window, uint32_t message, int32_t x, int32_t y, bool noEmulation);
    // A button release; negative 16-bit coordinates become 0.
    void mouseButton(uint32_t message, int32_t x, int32_t y, bool noEmulation);
    // Timer 9: sends the press held back for the emulation and stops the timer.
    void pressDelayedButton();

    // ---- keyboard ----
    // WM_KEYDOWN and WM_KEYUP (key data as in the message: bits 16-23 the scan code, bit 24
    // extended). Presses go out at once; injected characters (VK_PACKET) become their keys.
    void keyPress(int32_t virtualKey, uint64_t keyData);
    void keyRelease(int32_t virtualKey, uint64_t keyData);
    // Sends the pending press (caller holds the lock).
    void flushPendingKey();
    // The server's scan code of a key press; with `remember` also the Ctrl, Alt and AltGr state.
    int32_t scanCodeForKey(int32_t virtualKey, bool extended, bool remember);
    // Releases every held key that Windows no longer reports down, lock keys excepted.
    void releaseHeldKeys();
    // One lock key: when Windows' toggle state differs from the remembered one, the remembered one
    // flips and, unless this client only watches a shared session, the key is pressed and (unless
    // held) released on the server.
    void syncLockKey(int32_t virtualKey, uint16_t scanCode, bool& remembered);
    // Num Lock, Caps Lock and Scroll Lock in that order (caller holds the lock).
    void syncAllLockKeys();
    // XMorvoReq sub-code 10: 0x4000 plus 2 Caps Lock, 0x10 Num Lock, 8 Scroll Lock toggled on.
    void sendLockKeyState();
    // Whether the server holds the key as pressed.
    bool held(int32_t scanCode);

    std::recursive_mutex lock;
    bool inputClosed = false;  // set when the session ends: key and button events are dropped
    std::unique_ptr<ZelButtonState> buttons;
    int32_t ctrlScan = 0;  // the Ctrl press last sent (29 or 285), 0 none
    bool altDown = false, altGrDown = false;
    bool ctrlAtPress = false, altAtPress = false;
    int32_t pointerX = INT32_MIN, pointerY = INT32_MIN;  // the last position recorded
    int32_t spoilMs = 10;                                // coalescing interval ("MouseMoveSpoilMs")
    int32_t maxCoalesced = 0;                            // moves per send, 0 no limit
    int32_t moveCount = 0;
    uint32_t spoilTimer = 0;  // 20 while timer 20 runs
    int32_t repeatCount = 0;
    int32_t pendingVk = -1, lastVk = -1;
    uint64_t pendingKeyData = 0;
    bool sameKeyRelease = false;
    void* window = nullptr;                                            // owns the input timers (null: the main window)
    bool numLockOn = false, capsLockOn = false, scrollLockOn = false;  // as last sent
    int32_t altGrState = 0;  // 0 idle, 1 Ctrl pressed, 2 AltGr sent, 3 its Ctrl half released
    bool capsRepeat = false;

private:
    int32_t releaseCode(int32_t virtualKey, bool extended);
    void addPressed(int32_t code);
    void removePressed(int32_t code);
    void startTimer(uint32_t id, uint32_t milliseconds);
    void stopTimer(uint32_t id);

    static constexpr int kHeldSlots = 512;
    int32_t pressed_[kHeldSlots] = {};  // scan codes the server holds; 0 a free slot
    int32_t last_ = -1;                 // the highest slot in use
};
