// Win32: string-table texts and dialog templates of the launch language.
#define NOMINMAX
#include <windows.h>

#include "shell/AppResources.h"
#include "shell/AppResourcesWin32.h"

#include "foundation/util/Utf8.h"
#include "foundation/util/ZelThread.h"

namespace {

constexpr uint16_t kEnglish = 1033;

// The UTF-16 characters of a string-table entry in one language (null when it has none there).
const char16_t* FindString(HMODULE module, uint32_t id, uint16_t language, size_t* length) {
    // Strings are stored in blocks of 16, numbered from 1: the upper bits of the id choose the
    // block and the low four bits the place in it. Id 25005 gives 25005 >> 4 = 1562, so block
    // 1563, place 13.
    HRSRC block = FindResourceExW(module, MAKEINTRESOURCEW(6) /* RT_STRING */, MAKEINTRESOURCEW((id >> 4) + 1),
                                  language);
    if (!block) return nullptr;
    HGLOBAL loaded = LoadResource(module, block);
    const uint16_t* p = loaded ? static_cast<const uint16_t*>(LockResource(loaded)) : nullptr;
    if (!p) return nullptr;
    // The resource size is in bytes, while the walk counts 16-bit units, so it is halved to make
    // `end` the limit for every step below.
    const DWORD size = SizeofResource(module, block) / 2;
    const uint16_t* end = p + size;
    // A block holds 16 counted strings; an id without text has length 0.
    for (uint32_t i = 0; i < (id & 15); ++i) {
        if (p >= end) return nullptr;
        p += 1 + *p;
    }
    // An entry of length 0 counts as missing, which lets the caller try English. A text that would
    // run past the block is refused as well.
    if (p >= end || *p == 0 || p + 1 + *p > end) return nullptr;
    *length = *p;
    // The result points into the loaded resource and has no terminator, so it may be read only
    // together with `*length`.
    return reinterpret_cast<const char16_t*>(p + 1);
}

const char16_t* FindStringAnyLanguage(uint32_t id, size_t* length) {
    HMODULE module = GetModuleHandleW(nullptr);
    const uint16_t language = ResourceLanguage();
    const char16_t* text = FindString(module, id, language, length);
    // The fallback works per string: one id missing from the launch language comes out in English
    // while its neighbours stay translated. The language test avoids a second identical search.
    if (!text && language != kEnglish) text = FindString(module, id, kEnglish, length);
    return text;
}

}  // namespace

uint16_t ResourceLanguage() {
    char code[8];
    GetLaunchLanguage(code);
    const uint16_t id = LanguageIdFromLang(code);
    // An id of 0 means that no language id was found for the launch language's code.
    return id ? id : kEnglish;
}

std::string ResourceStringUtf8(uint32_t id) {
    size_t length = 0;
    const char16_t* text = FindStringAnyLanguage(id, &length);
    return text ? WideToUtf8(text, length) : std::string();
}

std::u16string ResourceStringWide(uint32_t id) {
    size_t length = 0;
    const char16_t* text = FindStringAnyLanguage(id, &length);
    return text ? std::u16string(text, length) : std::u16string();
}

void InstallResourceStrings() {
    StringTableSource source;
    source.utf8 = ResourceStringUtf8;
    source.wide = ResourceStringWide;
    SetStringTableSource(source);
}

const DLGTEMPLATE* FindDialogTemplate(int32_t id) {
    HMODULE module = GetModuleHandleW(nullptr);
    const uint16_t language = ResourceLanguage();
    HRSRC found = FindResourceExW(module, MAKEINTRESOURCEW(5) /* RT_DIALOG */, MAKEINTRESOURCEW(id), language);
    // The same fallback as for strings, applied to the whole template: the dialog comes entirely
    // from one language.
    if (!found && language != kEnglish)
        found = FindResourceExW(module, MAKEINTRESOURCEW(5), MAKEINTRESOURCEW(id), kEnglish);
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    return loaded ? static_cast<const DLGTEMPLATE*>(LockResource(loaded)) : nullptr;
}
