/*
 * Turns the copy settings into an overlay style, builds the overlay's text, works out its font
 * size, angle and tile positions, and compresses the audit image. ReadOverlayStyle passes raw
 * setting strings to the parsers, which answer bad input with a default instead of an error. The
 * layout functions are plain arithmetic: the caller hands in a callback that measures the text, so
 * they need no drawing interface. Nothing is kept between calls, and the style is read afresh on
 * each one.
 */
#include "display/CopyAudit.h"

#include <cjson/cJSON.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "foundation/network/SocketAddress.h"
#include "foundation/util/SettingsStore.h"

#include <unistd.h>

namespace kvlc::display {

namespace {

// A decimal number of digits only (empty is 0), saturated above 9999; -1 for another character.
int32_t Digits(std::string_view part) {
    int32_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return -1;
        // The cap keeps a long run of digits from overflowing: 9999 * 10 + 9 still fits, and 9999
        // is already above the 255 that the callers accept.
        value = std::min<int32_t>(value * 10 + (c - '0'), 9999);
    }
    return value;
}

}  // namespace

void ReplaceAll(std::u16string& text, std::u16string_view pattern, std::u16string_view replacement) {
    if (pattern.empty()) return;
    for (size_t at = text.find(pattern); at != std::u16string::npos; at = text.find(pattern, at + replacement.size()))
        text.replace(at, pattern.size(), replacement);
}

std::string CutUtf8(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    // With a two-byte character and limit 1, text[1] is a continuation byte, so end drops to 0 and
    // the result is empty.
    size_t end = limit;
    // Back over continuation bytes to the lead byte of the character that straddles the limit.
    while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

bool SettingHasValue(const char* key) {
    SettingsDocument store = SettingsStore();
    // The item belongs to the parsed document, so store has to stay alive until the return.
    const cJSON* item = store ? cJSON_GetObjectItem(store.get(), key) : nullptr;
    if (!item) return false;
    return !cJSON_IsString(item) || (item->valuestring && item->valuestring[0]);
}

OverlayColour ParseTextColor(const std::string& text) {
    if (text.empty()) return {};
    std::string_view rest = text, red, green;
    if (size_t comma = rest.find(','); comma != std::string_view::npos) {
        red = rest.substr(0, comma);
        rest = rest.substr(comma + 1);
    }
    if (size_t comma = rest.find(','); comma != std::string_view::npos) {
        green = rest.substr(0, comma);
        rest = rest.substr(comma + 1);
    }
    // A lone "5" has no comma and becomes blue 5. A fourth part leaves a comma in rest, which
    // Digits answers with -1, so "1,2,3,4" gives the default colour.
    const int32_t r = Digits(red), g = Digits(green), b = Digits(rest);
    if (r < 0 || g < 0 || b < 0 || r > 255 || g > 255 || b > 255) return {};
    return OverlayColour{uint8_t(r), uint8_t(g), uint8_t(b)};
}

uint8_t ParseTextIntensity(const std::string& text) {
    // Digits reads an empty text as 0, which would be fully transparent, so the empty case is sent
    // to the default as -1.
    const int32_t value = text.empty() ? -1 : Digits(text);
    return value >= 0 && value <= 255 ? uint8_t(value) : 100;
}

OverlayStyle ReadOverlayStyle() {
    OverlayStyle style;
    style.command = CutUtf8(SettingsGetString("TextCommand", ""), 256);
    style.colour = ParseTextColor(SettingsGetString("TextColor", ""));
    style.alpha = ParseTextIntensity(SettingsGetString("TextIntensity", ""));
    style.fontName = SettingsGetString("TextFontName", "");
    const int32_t size = SettingsGetInt("TextFontSize", 0);
    // An absent size reads as 0 and so selects automatic sizing.
    style.autoSize = size < 6 || size > 72;
    style.fontSize = style.autoSize ? 6 : size;
    style.autoFill = SettingsGetInt("AutoFill", 0);
    style.utc = !SettingHasValue("CopyEventUTC") || SettingsGetInt("CopyEventUTC", 1) != 0;
    return style;
}

std::string LocalHostIPv4() {
    char host[260] = {0};
    if (gethostname(host, sizeof host - 1) != 0) return {};
    SocketAddress address;
    std::string text = address.setHostIPv4(host);
    return address.isValid() ? text : std::string();
}

std::string OverlayTime(int year, int month, int day, int hour, int minute, int second, bool utc) {
    char text[64];
    snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d%s", year, month, day, hour, minute, second,
             utc ? " UTC" : "");
    return text;
}

std::u16string OverlayText(const std::u16string& command, const OverlayLines& lines) {
    if (command.empty()) return lines.user + u"\n" + lines.profile + u"\n" + lines.address + u"\n" + lines.time + u"\n";
    std::u16string text = command;
    // The passes run in turn over the same string, so a placeholder inside an inserted line is
    // still expanded by a later pass.
    ReplaceAll(text, u"%u", lines.user);
    ReplaceAll(text, u"%p", lines.profile);
    ReplaceAll(text, u"%ip", lines.address);
    ReplaceAll(text, u"%t", lines.time);
    ReplaceAll(text, u"\\n", u"\n");
    return text;
}

int32_t OverlayAutoSize(float limitW, float limitH, const std::function<TextBox(int32_t)>& measure, TextBox* box) {
    int32_t size = 6;
    *box = measure(size);
    if (box->width <= limitW) {
        // The largest size tried is 70. If 20 fits and 22 does not, the loop stops at 22 and the
        // result is 18; if 8 is already too big, it is 4.
        while (box->height <= limitH && size + 2 < 72) {
            size += 2;
            *box = measure(size);
            if (box->width > limitW) break;
        }
    }
    if (size != 6) {
        size -= 4;
        *box = measure(size);
    }
    return size;
}

double OverlayAngle(int32_t width, int32_t height) {
    // For 400 x 300 the diagonal is 500 and asin(0.6) gives about 36.87 degrees.
    const double diagonal = std::sqrt(double(height) * height + double(width) * width);
    return diagonal > 0 ? std::asin(height / diagonal) * 57.29564553093965 : 0;
}

std::vector<TextOrigin> OverlayFillOrigins(TextBox box, float limitW, float limitH) {
    std::vector<TextOrigin> origins;
    const int32_t w = int32_t(box.width), h = int32_t(box.height);
    // A side that truncates to 0 would never raise the sums below, and the loops would not end.
    if (w <= 0 || h <= 0) return origins;
    // The sums leave out the gaps of 20. A 100 x 50 box with limits 250 and 120 gives x 0, 120,
    // 240, 360 and y 0, 70, 140: twelve origins.
    int64_t heights = 0;
    for (int64_t y = 0;; y += h + 20) {
        int64_t widths = 0;
        bool passed = false;
        for (int64_t x = 0;; x += w + 20) {
            origins.push_back(TextOrigin{float(x), float(y)});
            if (passed) break;
            widths += w;
            passed = widths > limitW;
        }
        heights += h;
        if (heights > limitH) break;
    }
    return origins;
}

bool EncodeAuditJpeg(const uint8_t* rows, int32_t width, int32_t pitch, int32_t height, std::vector<uint8_t>* jpeg) {
    if (!rows || width <= 0 || height <= 0) return false;
    const unsigned long capacity = tjBufSize(width, height, TJSAMP_422);
    if (capacity == static_cast<unsigned long>(-1)) return false;
    std::vector<uint8_t> buffer(capacity);
    tjhandle compressor = tjInitCompress();
    if (!compressor) return false;
    unsigned char* out = buffer.data();
    unsigned long size = capacity;
    // NOREALLOC makes the library write into the vector's own memory, which tjBufSize has sized
    // for the worst case; size comes back as the bytes really used.
    const int result = tjCompress2(compressor, rows, width, pitch, height, TJPF_BGR, &out, &size, TJSAMP_422, 80,
                                   TJFLAG_BOTTOMUP | TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
    tjDestroy(compressor);
    if (result != 0 || size == 0 || size > capacity) return false;
    buffer.resize(size);
    *jpeg = std::move(buffer);
    return true;
}

}  // namespace kvlc::display
