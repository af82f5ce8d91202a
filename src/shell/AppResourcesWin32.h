// Win32: string-table texts and dialog templates of the launch language. Win32 header.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// The template of a dialog resource in the launch language, else in English; null when missing.
// Use with DialogBoxIndirectParamW / CreateDialogIndirectParamW.
const DLGTEMPLATE* FindDialogTemplate(int32_t id);

// The language id resources are looked for in first: the launch language's, else 1033.
uint16_t ResourceLanguage();
// Texts of the string table of the launch language, else English; empty when missing.
std::string ResourceStringUtf8(uint32_t id);
std::u16string ResourceStringWide(uint32_t id);
// Makes the program's string table the source of loadStringUtf8 and loadStringWide.
void InstallResourceStrings();
