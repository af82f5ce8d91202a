// Texts of the dialogs: templates filled by replacement (a server's text is never a format) and
// typed fields as the dialogs accept them. Portable; stateless.
#pragma once

#include <initializer_list>
#include <string>

// Replaces the template's "%s" and "%d" marks, in order, by the values; marks beyond the values
// stay; the result is cut to `maxBytes`.
std::string FillText(const std::string& format, std::initializer_list<std::string> values, size_t maxBytes);

// A typed password or name: trailing blanks and tabs cut (leading ones kept). False when nothing
// but blanks and tabs was typed.
bool AcceptTypedText(std::string& typed);

// Overwrites a text's bytes before it is released.
void WipeText(std::string& text);

// A typed trace mark as it is sent: one trailing CR LF (or a lone LF) dropped.
std::string TraceMarkText(const std::string& typed);

// A suggested file name as the save dialog's 260-character buffer holds it: a name of 260 UTF-16
// units or more is shortened to 259 (the extension of a name that has one of at most 16 units
// kept, the stem cut), never through a surrogate pair.
std::u16string FitSaveFileName(const std::u16string& name);
