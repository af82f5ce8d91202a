// The low-level keyboard hook on its own thread, driven by injected keys while a window of ours is
// in front. The window records every key message that Windows lets through; the request writer's
// owner records every key the hook sent to the session.
#include <catch2/catch.hpp>

#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "SessionDoubles.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/WQPRequestWriter.h"
#include "shell/KeyboardHook.h"
#include "shell/KeyboardLayout.h"

namespace {

// Stands in for the session's end of the request writer. The hook runs on its own thread while the
// test thread reads the lists, so both lists are touched under the mutex.
struct Owner : WQPEventNotifierOwner {
    void ioError(const char*) override {}
    void inputPressed(int32_t code, int32_t, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        pressed.push_back(code);
    }
    void inputReleased(int32_t code, int32_t, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        released.push_back(code);
    }
    std::mutex mutex;
    std::vector<int32_t> pressed, released;
};

HWND g_window = nullptr;
// Lets a test say that no client window is in front while the probe window really keeps the
// foreground and goes on receiving keys.
bool g_inFront = true;
std::vector<WPARAM> g_downs;  // virtual keys of WM_KEYDOWN / WM_SYSKEYDOWN the window received
// Set by the window procedure and polled by Play. Both run on the test thread, because Play's own
// message loop dispatches to the window, so no lock is needed.
bool g_sentinelUp = false;

constexpr WORD kSentinel = VK_F9;  // no rule of the hook touches it

LRESULT CALLBACK ProbeWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_KEYDOWN:
        // With Alt held, Windows sends WM_SYSKEYDOWN in place of WM_KEYDOWN; without this case the
        // Alt combinations would look swallowed.
        case WM_SYSKEYDOWN: g_downs.push_back(wParam); return 0;
        case WM_KEYUP:
        case WM_SYSKEYUP:
            if (wParam == kSentinel) g_sentinelUp = true;
            return 0;
        case WM_CHAR:
        case WM_SYSCHAR:
        case WM_SYSCOMMAND: return 0;  // no Alt menu, no Alt+F4 close
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Installed as the display double's window check. It combines the switch with the handle, so a
// foreign window in front does not count as ours either.
bool IsOurWindow(void* window) { return g_inFront && window == g_window; }

void Key(WORD vk, WORD scan, bool up, bool extended = false) {
    INPUT input = {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = scan;
    // The extended flag is what separates keys that share a scan code, such as the two Alt keys,
    // both 56.
    input.ki.dwFlags = (up ? KEYEVENTF_KEYUP : 0) | (extended ? KEYEVENTF_EXTENDEDKEY : 0);
    SendInput(1, &input, sizeof input);
}

struct Stroke {
    WORD vk, scan;
    bool extended;
};

// The side-specific virtual keys matter here, because the settings give the left and the right Alt
// key to different owners.
const Stroke LAlt{VK_LMENU, 56, false}, RAlt{VK_RMENU, 56, true}, LCtrl{VK_LCONTROL, 29, false},
    LShift{VK_LSHIFT, 42, false};

// Presses the modifiers, strokes the key (down and up), releases the modifiers, then a sentinel
// key, and pumps until the sentinel's release arrived so every earlier key has been decided.
bool Play(const std::vector<Stroke>& held, Stroke key) {
    // SendInput delivers to whatever window has the foreground, so it is claimed again before each
    // sequence.
    SetForegroundWindow(g_window);
    SetFocus(g_window);
    // Cleared before the message loop runs, not before the keys are injected by the caller: key
    // messages still waiting in the queue are recorded after this point.
    g_downs.clear();
    g_sentinelUp = false;
    for (const Stroke& m : held) Key(m.vk, m.scan, false, m.extended);
    Key(key.vk, key.scan, false, key.extended);
    Key(key.vk, key.scan, true, key.extended);
    // Modifiers go up in reverse order, as nested presses would.
    for (auto m = held.rbegin(); m != held.rend(); ++m) Key(m->vk, m->scan, true, m->extended);
    Key(kSentinel, 67, false);
    Key(kSentinel, 67, true);
    const DWORD start = GetTickCount();
    MSG msg;
    // Gives up after five seconds and returns false, so a lost key fails the test and does not
    // hang it. The unsigned subtraction stays right when the tick count wraps.
    while (!g_sentinelUp && GetTickCount() - start < 5000) {
        // PeekMessageW returns at once on an empty queue; a blocking GetMessageW would keep the
        // loop from ever seeing its time limit.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(5);
    }
    return g_sentinelUp;
}

// Looks for the key among the downs of the last Play. Modifiers that passed through and the
// sentinel are in the list too, so its size says nothing about a single key.
bool Received(WPARAM vk) {
    for (WPARAM d : g_downs)
        if (d == vk) return true;
    return false;
}

// Sets the process-wide settings and doubles, then starts the hook and waits until a key makes the
// full trip. The order matters: the hook must find the writer, the modes and the window check in
// place when its first key arrives.
struct HookFixture {
    Owner owner;
    // Declared after owner because it holds the owner's address; members are destroyed in reverse
    // order, so the writer goes first.
    WQPRequestWriter writer{nullptr, &owner, 0x91, 0};

    HookFixture() {
        SettingsResetForTest();
        const char* settings = R"({"PrtScrnKey": 1})";
        REQUIRE(SettingsStoreReplaceJson(settings, strlen(settings)));
        // The default mappings: left Alt and left Windows key belong to Windows, both Ctrl to X.
        AppliedSettings.leftAltWindows = 1;
        // In these flags 1 leaves the key to Windows and 0 gives it to the session. That is why
        // right Alt+Tab is sent in the table below while left Alt+Tab reaches the window.
        AppliedSettings.rightAltWindows = 0;
        AppliedSettings.leftWinWindows = 1;
        AppliedSettings.rightWinWindows = 0;
        AppliedSettings.leftCtrlWindows = 0;
        AppliedSettings.rightCtrlWindows = 0;
        AppliedSettings.directWindowsAccess = 0;
        WindowMode = 0;
        SharingMode = 2;  // the owner hears of every key; nothing is queued
        WQPRequestWriter::setCurrent(&writer);
        KeyboardHookDesktopExists = true;
        KeyboardReleaseNotice = false;
        DisplayDoubles.isClientWindow = IsOurWindow;
        g_inFront = true;

        if (!g_window) {
            // One window for the whole run: destroying a window in front stalls Wine for seconds.
            WNDCLASSW wc = {};
            wc.lpfnWndProc = ProbeWindowProc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"KvlcHookProbe";
            RegisterClassW(&wc);
            g_window = CreateWindowExW(0, L"KvlcHookProbe", L"hook probe", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                                       200, 100, nullptr, nullptr, wc.hInstance, nullptr);
        }
        REQUIRE(g_window);
        SetForegroundWindow(g_window);

        REQUIRE(StartKeyboardHook(GetModuleHandleW(nullptr)));
        // The hook is installed by its own thread some time after StartKeyboardHook returns, so
        // the flag is polled, for at most 500 x 10 ms = 5 seconds.
        for (int i = 0; i < 500 && !KeyboardHookInstalled(); ++i) Sleep(10);
        REQUIRE(KeyboardHookInstalled());
        REQUIRE(Play({}, {kSentinel, 67, false}));  // the hook and the window are both live
        clear();
    }
    ~HookFixture() {
        // Goes first, while the writer, the owner and the window check that the hook uses are
        // still in place.
        RemoveKeyboardHook();
        DisplayDoubles.isClientWindow = nullptr;
        KeyboardHookDesktopExists = false;
        WQPRequestWriter::setCurrent(nullptr);
        SharingMode = 0;
        WindowMode = 0;
        SettingsResetForTest();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(owner.mutex);
        owner.pressed.clear();
        owner.released.clear();
    }
    // Returns a copy made under the lock, so the checks can compare it without holding up the hook
    // thread.
    std::vector<int32_t> pressed() {
        std::lock_guard<std::mutex> lock(owner.mutex);
        return owner.pressed;
    }
    std::vector<int32_t> released() {
        std::lock_guard<std::mutex> lock(owner.mutex);
        return owner.released;
    }
};

using Codes = std::vector<int32_t>;

}  // namespace

TEST_CASE("the keyboard hook sends the keys Windows keeps for itself to the session", "[hook]") {
    HookFixture f;
    // Injected keys go to the foreground window; without this the results would depend on
    // whichever window is there.
    REQUIRE(GetForegroundWindow() == g_window);

    struct Case {
        const char* name;
        std::vector<Stroke> held;
        Stroke key;
        // True when the probe window must not see the key go down. This is separate from being
        // sent: a key can be swallowed without reaching the session.
        bool swallowed;
        Codes pressed, released;
    };
    // Codes are scan codes, plus 256 for extended keys: Left is 75 + 256 = 331, the right Windows
    // key 92 + 256 = 348, right Alt 56 + 256 = 312. The modifiers' own presses are not expected in
    // the lists, so right Alt+Tab yields just 15. Ctrl+Alt+Del is the exception on the release
    // side: 29 and 312 are expected twice, with no press at all.
    const Case cases[] = {
        {"left Alt+Tab belongs to Windows", {LAlt}, {VK_TAB, 15, false}, false, {}, {}},
        {"right Alt+Tab goes to the session", {RAlt}, {VK_TAB, 15, false}, true, {15}, {15}},
        {"right Alt+F4", {RAlt}, {VK_F4, 62, false}, true, {62}, {62}},
        {"right Alt+Esc", {RAlt}, {VK_ESCAPE, 1, false}, true, {1}, {1}},
        {"right Alt+Enter", {RAlt}, {VK_RETURN, 28, false}, true, {28}, {28}},
        {"left Alt+Enter stays with Windows", {LAlt}, {VK_RETURN, 28, false}, false, {}, {}},
        {"right Alt+Space", {RAlt}, {VK_SPACE, 57, false}, true, {57}, {57}},
        {"right Windows key", {}, {VK_RWIN, 92, true}, true, {348}, {348}},
        {"left Windows key belongs to Windows", {}, {VK_LWIN, 91, true}, false, {}, {}},
        {"Ctrl+Esc", {LCtrl}, {VK_ESCAPE, 1, false}, true, {1}, {1}},
        {"Shift+Ctrl+Esc", {LShift, LCtrl}, {VK_ESCAPE, 1, false}, true, {1}, {1}},
        {"Ctrl+Alt+Left sends the extended scan code", {LCtrl, RAlt}, {VK_LEFT, 75, true}, true, {331}, {331}},
        {"Ctrl+Alt+Del releases the X modifiers and stays with Windows",
         {LCtrl, RAlt},
         {VK_DELETE, 83, true},
         false,
         {},
         {29, 312, 29, 312}},
        {"Print Screen", {}, {VK_SNAPSHOT, 55, true}, true, {311}, {311}},
        {"a plain key is left alone", {}, {'A', 30, false}, false, {}, {}},
    };
    for (const Case& c : cases) {
        INFO(c.name);
        // Drops the codes of the previous row, because the lists below are compared whole and a
        // leftover or doubled code would fail the row.
        f.clear();
        REQUIRE(Play(c.held, c.key));
        CHECK(Received(c.key.vk) == !c.swallowed);
        CHECK(f.pressed() == c.pressed);
        CHECK(f.released() == c.released);
    }
}

TEST_CASE("the keyboard hook leaves keys to Windows when the session does not own them", "[hook]") {
    // Catch runs the test case again for each section, so a section gets a fresh fixture and the
    // default modes.
    HookFixture f;
    SECTION("no client window in front") {
        // The keys are the ones swallowed in the table above; with no client window in front the
        // same strokes must reach the window and send nothing.
        g_inFront = false;
        for (Stroke key : {Stroke{VK_TAB, 15, false}, Stroke{VK_SPACE, 57, false}}) {
            REQUIRE(Play({RAlt}, key));
            CHECK(Received(key.vk));
        }
        REQUIRE(Play({}, {VK_RWIN, 92, true}));
        CHECK(Received(VK_RWIN));
        CHECK(f.pressed().empty());
    }
    SECTION("multiple-window mode without direct access: only Alt+Space is sent") {
        WindowMode = 1;
        // The casts give the list one element type, which the loop over a braced list needs.
        for (WORD vk : {WORD(VK_TAB), WORD(VK_F4), WORD(VK_ESCAPE), WORD(VK_RETURN)}) {
            INFO(vk);
            // The scan code is looked up from the virtual key, since the loop carries no scan
            // codes of its own.
            REQUIRE(Play({RAlt}, {vk, WORD(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)), false}));
            CHECK(Received(vk));
        }
        CHECK(f.pressed().empty());
        REQUIRE(Play({RAlt}, {VK_SPACE, 57, false}));
        CHECK_FALSE(Received(VK_SPACE));
        // 57 is the scan code of Space. The list holds nothing else, so the four combinations
        // before it were not sent late.
        CHECK(f.pressed() == Codes{57});
        // Direct access gives the combinations back to the session.
        f.clear();
        // Changed while the hook is running: the next key already follows it, with no restart of
        // the hook.
        AppliedSettings.directWindowsAccess = 1;
        REQUIRE(Play({RAlt}, {VK_TAB, 15, false}));
        CHECK_FALSE(Received(VK_TAB));
        CHECK(f.pressed() == Codes{15});
        AppliedSettings.directWindowsAccess = 0;
    }
    SECTION("the keyboard-release notice hands every key to Windows") {
        // Set after the fixture is built, because the constructor clears it. The right Windows
        // key, normally sent as 348, then stays with Windows.
        KeyboardReleaseNotice = true;
        REQUIRE(Play({}, {VK_RWIN, 92, true}));
        CHECK(Received(VK_RWIN));
        CHECK(f.pressed().empty());
        KeyboardReleaseNotice = false;
    }
    SECTION("Alt+Enter is swallowed without sending when Windows must not have it") {
        const char* settings = R"({"WindowsDisableAltEnter": 1})";
        REQUIRE(SettingsStoreReplaceJson(settings, strlen(settings)));
        // Left Alt belongs to Windows, so by default this Enter reaches the window. With the
        // setting neither side gets it.
        REQUIRE(Play({LAlt}, {VK_RETURN, 28, false}));
        CHECK_FALSE(Received(VK_RETURN));
        CHECK(f.pressed().empty());
    }
    SECTION("L releases a held Windows key at the server") {
        // The right Windows key goes down in the session; Windows+L then reaches Windows and the
        // session hears the Windows key go up.
        SetForegroundWindow(g_window);
        // Injected with Key, not Play, because the Windows key has to stay down while L is struck.
        Key(VK_RWIN, 92, false, true);
        Key('L', 38, false);
        Key('L', 38, true);
        Key(VK_RWIN, 92, true, true);
        // Pumps the messages of the strokes above. They were still queued when Play cleared
        // g_downs, so L is recorded now and the check below can find it.
        REQUIRE(Play({}, {kSentinel, 67, false}));
        CHECK(Received('L'));
        CHECK(f.pressed() == Codes{348});
        CHECK(f.released() == Codes{348});  // once: the later release of the key is Windows' own
    }
}

TEST_CASE("the layout detected: the active one, or the user's first preloaded one when the active is not used",
          "[layout]") {
    // Static so that the lambda needs no capture. It therefore outlives one run of the test case,
    // hence the clear that follows.
    static std::string log;
    log.clear();
    SetKeyboardLog([](const char* text) { log += text; });
    SettingsResetForTest();
    // KL_NAMELENGTH is nine: eight hex digits and the terminator.
    char active[KL_NAMELENGTH] = "";
    REQUIRE(GetKeyboardLayoutNameA(active));
    char layout[32] = "";

    SECTION("the active layout by default") {
        detectKeyboardLayout(layout);
        CHECK(std::string(layout) == active);
        CHECK(log == std::string("Active keyboard layout auto detected - ") + active + "\n");
    }
    SECTION("\"UseActiveInputLanguage\" 0: the preloaded layout, else the default input language") {
        const char* settings = R"({"UseActiveInputLanguage": 0})";
        REQUIRE(SettingsStoreReplaceJson(settings, strlen(settings)));
        // Without a preloaded list (the test prefix has none): the default input language's low word.
        RegDeleteKeyA(HKEY_CURRENT_USER, "Keyboard Layout\\Preload");
        HKEY key = nullptr;
        HKL language = nullptr;
        REQUIRE(SystemParametersInfoA(SPI_GETDEFAULTINPUTLANG, 0, &language, 0));
        char expected[32];
        // The low word of an input-language handle is the language id. Padded to eight digits it
        // reads like a layout id: 0x0409 becomes 00000409.
        snprintf(expected, sizeof expected, "%08x", unsigned(uintptr_t(language) & 0xFFFF));
        detectKeyboardLayout(layout);
        CHECK(std::string(layout) == expected);
        CHECK(log == std::string("Default keyboard layout auto detected - ") + expected + "\n");

        // With one, its first entry; a new desktop announces it again.
        REQUIRE(RegCreateKeyExA(HKEY_CURRENT_USER, "Keyboard Layout\\Preload", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                nullptr) == ERROR_SUCCESS);
        // Length 9 counts the terminator, which REG_SZ data includes. The value named "1" is the
        // first entry of the list.
        RegSetValueExA(key, "1", 0, REG_SZ, reinterpret_cast<const BYTE*>("00000816"), 9);
        RegCloseKey(key);
        log.clear();
        // With nothing remembered, the check that follows counts as a change; the second check
        // finds the same id and returns false without a new announcement being due.
        ForgetKeyboardLayout();
        CHECK(checkKeyboardLayoutChange());
        CHECK(RememberedKeyboardLayout() == "00000816");
        CHECK(ChosenKeyboardFile() == "portugue.kbf");
        CHECK(log == "Default keyboard layout auto detected - 00000816\n");
        CHECK_FALSE(checkKeyboardLayoutChange());
        // The key lies in the user's real registry hive, so it is removed again or later runs
        // would find a preloaded list.
        RegDeleteKeyA(HKEY_CURRENT_USER, "Keyboard Layout\\Preload");
    }
    ForgetKeyboardLayout();
    SettingsResetForTest();
    SetKeyboardLog(nullptr);
}
