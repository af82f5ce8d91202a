// Win32: the application's message boxes and string-table texts for the desktop's end messages.
#define NOMINMAX
#include <windows.h>

#include <cstring>

#include "foundation/util/Utf8.h"
#include "protocol/session/DesktopEndReasons.h"

namespace {

const wchar_t* Caption() { return L"Orvane Kolvix Client"; }

// Added to whatever icon or button flags the caller passes. Task modal matters for the box without
// owner: it still disables the calling thread's other top-level windows.
constexpr UINT kAlwaysFlags = MB_TOPMOST | MB_SETFOREGROUND | MB_TASKMODAL;

int32_t ShowUtf8(const char* text, uint32_t flags) {
    const std::u16string wide = Utf8ToWide(text ? text : "", text ? strlen(text) : 0);
    return MessageBoxW(nullptr, WideStr(wide), Caption(), flags | kAlwaysFlags);
}

int32_t ShowOwned(void* owner, const char16_t* text, uint32_t flags) {
    // The cast holds because wchar_t is a 16-bit UTF-16 unit on Windows, the same size as
    // char16_t.
    return MessageBoxW(static_cast<HWND>(owner), reinterpret_cast<const wchar_t*>(text ? text : u""), Caption(),
                       flags | kAlwaysFlags);
}

std::string LoadUtf8(uint32_t id) {
    char buffer[1024];
    const int n = Utf8LoadString(GetModuleHandleW(nullptr), id, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

// Copies by the returned count, as strings in the resource table need not end in a zero.
std::u16string LoadWide(uint32_t id) {
    const wchar_t* text = nullptr;
    // With a zero buffer size the call gives a pointer to the resource's own characters.
    const int n = LoadStringW(GetModuleHandleW(nullptr), id, reinterpret_cast<LPWSTR>(&text), 0);
    return n > 0 && text ? std::u16string(reinterpret_cast<const char16_t*>(text), size_t(n)) : std::u16string();
}

}  // namespace

void InstallDesktopUiWin32Hooks() {
    // Starts from the current set because setting replaces all hooks: a session log hook installed
    // earlier stays in place.
    DesktopUiHooks hooks = GetDesktopUiHooks();
    hooks.messageBoxUtf8 = ShowUtf8;
    hooks.messageBoxOwnedW = ShowOwned;
    hooks.loadString = LoadUtf8;
    hooks.loadStringW = LoadWide;
    SetDesktopUiHooks(hooks);
}
