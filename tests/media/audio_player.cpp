// Plays through the program's audio output under Wine, for tests that record the sound server:
//   audio_player play <packet file> <opus flag> <result file>
//       plays the blocks of the file (each a 32-bit little-endian length and its bytes)
//   audio_player bell <wav path or bare name> <settings JSON> <pitch> <duration> <volume> <result file>
//   audio_player hold <port> <pid> <users> <ready file>
//       holds the sound server's shared record of the port naming <pid> ("self": this process,
//       which must never be ended for it) as its daemon with <users> users, writes the ready file
//       and waits
//       names the file as the current sound scheme's default sound (a bare name lies in the
//       Windows folder's "Media") and rings the bell with the settings store given
//   audio_player beep <settings JSON> <pitch> <duration> <volume> <result file>
//       rings the bell with the system beep recorded instead of sounded; writes "beep=<pitch>,<ms>"
//       for each beep, or "beep=none"
// Writes "init=<InitAudioOutput's result> played=<blocks finished>" to the result file and
// waits for the sound to finish. Win32 world.
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/util/FileOpen.h"
#include "foundation/util/ProcessEnd.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "foundation/util/Win32Foundation.h"
#include "media/AudioOutputWin32.h"
#include "media/AudioServices.h"

namespace {

int Finished = 0;
bool BellDone = false;
std::string Beeps;

void RecordBeep(uint32_t pitch, uint32_t duration) {
    Beeps += "beep=" + std::to_string(pitch) + "," + std::to_string(duration) + "\n";
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == 1088) {
        AudioBlockFinished();
        ++Finished;
        return 0;
    }
    if (message == 1037) {
        BellFinished();
        BellDone = true;
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND MakeWindow() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KvlcAudioPlayer";
    RegisterClassW(&wc);
    return CreateWindowExW(0, L"KvlcAudioPlayer", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

// Pumps messages until done() or the time-out.
template <typename Done>
void Pump(Done done, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    while (!done() && GetTickCount() - start < timeoutMs) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(5);
    }
}

std::vector<std::vector<uint8_t>> ReadPackets(const char* path) {
    std::vector<std::vector<uint8_t>> packets;
    FILE* f = FileOpenUtf8(path, "rb");
    if (!f) return packets;
    uint8_t head[4];
    while (fread(head, 1, 4, f) == 4) {
        const uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24;
        std::vector<uint8_t> p(n);
        if (fread(p.data(), 1, n, f) != n) break;
        packets.push_back(std::move(p));
    }
    fclose(f);
    return packets;
}

void SetRegistryDefault(HKEY root, const char16_t* key, const std::u16string& value) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(root, reinterpret_cast<const wchar_t*>(key), 0, nullptr, 0, KEY_WRITE, nullptr, &handle,
                        nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * 2));
    RegCloseKey(handle);
}

void WriteResult(const char* path, bool init, int played) {
    if (FILE* f = FileOpenUtf8(path, "w")) {
        fprintf(f, "init=%d played=%d\n", init ? 1 : 0, played);
        fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    InstallWin32Foundation();
    HWND window = MakeWindow();
    SetAudioWindow(window);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "play" && argc == 5) {
        const auto packets = ReadPackets(argv[2]);
        const bool init = InitAudioOutput(0, atoi(argv[3]));
        for (const auto& p : packets) PlayAudioBlock(p.data(), uint32_t(p.size()));
        Pump([&] { return Finished >= int(packets.size()); }, 20000);
        Sleep(400);  // what the device handed on reaches the sink
        WriteResult(argv[4], init, Finished);
        EndProcess(0);
    }
    if (mode == "bell" && argc == 8) {
        std::u16string sound = Utf8ToWide(std::string(argv[2]));
        SetRegistryDefault(HKEY_CURRENT_USER, u"AppEvents\\Schemes", u".Current");
        SetRegistryDefault(HKEY_CURRENT_USER, u"AppEvents\\Schemes\\Apps\\.Default\\.Default\\.Current", sound);
        const std::string settings = argv[3];
        SettingsStoreReplaceJson(settings.data(), settings.size());
        const bool init = InitAudioOutput(SettingsGetInt("UseAudioDevice", 0), 1);
        PlayBell(uint32_t(atoi(argv[4])), uint32_t(atoi(argv[5])), uint32_t(atoi(argv[6])));
        Pump([] { return BellDone; }, 10000);
        Sleep(1500);  // the device reports the sound done once handed on, not once heard
        WriteResult(argv[7], init, BellDone ? 1 : 0);
        EndProcess(0);
    }
    if (mode == "beep" && argc == 7) {
        const std::string settings = argv[2];
        SettingsStoreReplaceJson(settings.data(), settings.size());
        BellBeepHooks hooks;
        hooks.beep = &RecordBeep;
        SetBellBeepHooks(hooks);
        PlayBell(uint32_t(atoi(argv[3])), uint32_t(atoi(argv[4])), uint32_t(atoi(argv[5])));
        if (FILE* f = FileOpenUtf8(argv[6], "w")) {
            fputs(Beeps.empty() ? "beep=none\n" : Beeps.c_str(), f);
            fclose(f);
        }
        EndProcess(0);
    }
    if (mode == "hold" && argc == 6) {
        const std::u16string name = Utf8ToWide(std::string("Local\\Brevanta_OrvaneAtwill_SoundServer_shm_") + argv[2]);
        HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, WideStr(name));
        uint64_t* record = mapping ? static_cast<uint64_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 8))
                                   : nullptr;
        if (!record) EndProcess(1);
        const uint64_t pid = std::string(argv[3]) == "self" ? GetCurrentProcessId() : strtoul(argv[3], nullptr, 10);
        *record = pid << 32 | uint32_t(atoi(argv[4]));
        WriteResult(argv[5], true, 0);
        Sleep(120000);
        EndProcess(0);
    }
    fprintf(stderr, "usage: audio_player play|bell|beep|hold ...\n");
    EndProcess(2);
}
