/*
 * Prepares text on its way into or out of dialogs, each function working only on its arguments.
 * Typed secrets are overwritten with OPENSSL_cleanse before their length shrinks, because
 * shortening a string leaves the old bytes in memory.
 */
#include "shell/DialogTexts.h"

#include <openssl/crypto.h>

std::string FillText(const std::string& format, std::initializer_list<std::string> values, size_t maxBytes) {
    std::string text;
    size_t from = 0;
    for (const std::string& value : values) {
        size_t at = from;
        // A '%' without s or d behind it is ordinary text: "5% of %s" with "x" gives "5% of x". A
        // '%' at the very end stops the search.
        while ((at = format.find('%', at)) != std::string::npos && at + 1 < format.size() && format[at + 1] != 's' &&
               format[at + 1] != 'd')
            ++at;
        if (at == std::string::npos || at + 1 >= format.size()) break;
        text.append(format, from, at - from);
        text += value;
        // The search goes on behind the mark in the template, so a "%s" inside a value is not
        // filled.
        from = at + 2;
    }
    text.append(format, from, std::string::npos);
    if (text.size() > maxBytes) text.resize(maxBytes);
    return text;
}

bool AcceptTypedText(std::string& typed) {
    size_t end = typed.size();
    while (end > 0 && (typed[end - 1] == ' ' || typed[end - 1] == '\t')) --end;
    if (end < typed.size()) OPENSSL_cleanse(typed.data() + end, typed.size() - end);
    typed.resize(end);
    return typed.find_first_not_of(" \t") != std::string::npos;
}

void WipeText(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

std::string TraceMarkText(const std::string& typed) {
    size_t end = typed.size();
    if (end >= 2 && typed.compare(end - 2, 2, "\r\n") == 0)
        end -= 2;
    else if (end >= 1 && typed[end - 1] == '\n')
        end -= 1;
    return typed.substr(0, end);
}

std::u16string FitSaveFileName(const std::u16string& name) {
    constexpr size_t kUnits = 259;  // the buffer's 260 with its terminator
    if (name.size() <= kUnits) return name;
    const size_t dot = name.rfind(u'.');
    // A dot in first place starts no extension. For 300 units ending in ".txt" the stem gets 259 -
    // 4 = 255.
    const std::u16string extension = dot != std::u16string::npos && dot > 0 && name.size() - dot <= 16
                                         ? name.substr(dot)
                                         : std::u16string();
    size_t stem = kUnits - extension.size();
    // A high surrogate at the cut would lose its low half.
    if (stem > 0 && name[stem - 1] >= 0xD800 && name[stem - 1] <= 0xDBFF) --stem;
    return name.substr(0, stem) + extension;
}
