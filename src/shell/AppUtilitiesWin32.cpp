// Win32: the shell's folder, registry and window utilities.
#define NOMINMAX
#include <windows.h>
#include <shlobj.h>

#include "shell/AppUtilities.h"
#include "shell/AppUtilitiesWin32.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/util/Utf8.h"
#include "shell/LaunchState.h"

namespace {

std::string CurrentDirectoryText() {
    char16_t buffer[MAX_PATH];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, reinterpret_cast<wchar_t*>(buffer));
    // When the buffer is too small the call returns the size it needs, not 0, so a result of
    // MAX_PATH or more is a failure too and the buffer must not be read.
    return n > 0 && n < MAX_PATH ? WideToUtf8(buffer, n) : std::string();
}

// The value's bytes and type, false when the key or the value is missing.
bool ReadValue(const char* key, const char* name, DWORD* type, std::vector<BYTE>* bytes) {
    // A null key or name is treated as an empty one; an empty value name addresses the key's
    // default value.
    const std::u16string wideKey = Utf8ToWide(key ? std::string(key) : std::string());
    const std::u16string wideName = Utf8ToWide(name ? std::string(name) : std::string());
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, WideStr(wideKey), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    // The first query has no buffer and only reports type and size; the second fetches the data.
    // If the value grows in between, the second query fails and the value is reported as missing.
    LSTATUS status = RegQueryValueExW(handle, WideStr(wideName), nullptr, type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        bytes->assign(size + sizeof(char16_t), 0);  // room for a terminator the value may lack
        status = RegQueryValueExW(handle, WideStr(wideName), nullptr, type, bytes->data(), &size);
        // Cuts the spare room off again, so that the vector's size is the value's real size.
        // readRegistryDword depends on this when it compares the size with 4 and 32.
        bytes->resize(size);
    }
    RegCloseKey(handle);
    return status == ERROR_SUCCESS;
}

std::string StringOf(const std::vector<BYTE>& bytes) {
    // Counts whole UTF-16 units, then drops trailing zeros, since a stored string may end with
    // none, one or several. An odd last byte is ignored.
    size_t n = bytes.size() / sizeof(char16_t);
    const char16_t* text = reinterpret_cast<const char16_t*>(bytes.data());
    while (n > 0 && text[n - 1] == 0) --n;
    return WideToUtf8(text, n);
}

}  // namespace

void createDirectories(const std::string& path) {
    for (const std::string& folder : DirectoryPrefixes(path)) Utf8CreateDirectory(folder.c_str());
}

std::string getDocumentsFolder() {
    std::string folder;
    PWSTR known = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &known)) && known)
        folder = WideToUtf8(reinterpret_cast<const char16_t*>(known), size_t(lstrlenW(known)));
    // The buffer has to be released whether or not the call succeeded; a null pointer is accepted
    // here.
    CoTaskMemFree(known);
    // Each fallback is tried only while the folder is still empty, so the result is never empty
    // and createDirectories always has a path to work on.
    if (folder.empty()) folder = CurrentDirectoryText();
    if (folder.empty()) folder = ".";
    createDirectories(folder);
    return folder;
}

void initPaths() {
    std::string start = CurrentDirectoryText();
    if (start.empty()) start = ".";
    createDirectories(start);
    LaunchState().startDirectory = start;
    LaunchState().documentsDirectory = getDocumentsFolder();
}

std::string readRegistryString(const char* key, const char* name) {
    DWORD type = 0;
    std::vector<BYTE> bytes;
    // Strings with unexpanded environment variables (REG_EXPAND_SZ) are returned as stored; the
    // variables are not replaced.
    if (!ReadValue(key, name, &type, &bytes) || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::string();
    return StringOf(bytes);
}

bool readRegistryDword(const char* key, const char* name, uint32_t* result) {
    DWORD type = 0;
    std::vector<BYTE> bytes;
    if (!ReadValue(key, name, &type, &bytes)) return false;
    if (type == REG_DWORD && bytes.size() == sizeof(DWORD)) {
        DWORD value;
        // Copied rather than cast, because the byte buffer is not typed as a DWORD.
        memcpy(&value, bytes.data(), sizeof value);
        *result = value;
        return true;
    }
    // 32 bytes are 16 UTF-16 units, so 15 characters when the terminator is stored with the value.
    if (type != REG_SZ || bytes.size() > 32) return false;
    *result = uint32_t(atol(StringOf(bytes).c_str()));
    return true;
}

void bringWindowToFront(void* window) {
    HWND target = static_cast<HWND>(window);
    if (!target) return;
    INPUT move = {};
    move.type = INPUT_MOUSE;
    move.mi.dx = 1;
    move.mi.dwFlags = MOUSEEVENTF_MOVE;
    SendInput(1, &move, sizeof move);
    ShowWindow(target, SW_RESTORE);
    const DWORD own = GetCurrentThreadId();
    const DWORD other = GetWindowThreadProcessId(target, nullptr);
    // SetFocus works only on windows that share the calling thread's input queue, so the two
    // queues are joined for the calls below. A window of the calling thread needs no joining.
    const bool attached = other && other != own && AttachThreadInput(own, other, TRUE);
    SetForegroundWindow(target);
    SetFocus(target);
    BringWindowToTop(target);
    // Undone only when the joining succeeded; otherwise the two threads would go on sharing focus
    // and input state.
    if (attached) AttachThreadInput(own, other, FALSE);
}
