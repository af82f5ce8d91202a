// The copy overlay's text, style and layout and the audit's JPEG (the portable half of the copy
// overlay and audit; the drawing is CopyAuditWin32.cpp). Settings are read when a copy runs.
// Portable; the copying thread. No failure throws: bad settings give the documented defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvlc::display {

// Replaces every occurrence of `pattern`; the search goes on after each inserted replacement, so
// a replacement is never searched again. An empty pattern changes nothing.
void ReplaceAll(std::u16string& text, std::u16string_view pattern, std::u16string_view replacement);
// The first `limit` bytes of a UTF-8 text, cut before a character that would not fit whole.
std::string CutUtf8(const std::string& text, size_t limit);
// Whether a setting is present with content (a text without content counts as absent).
bool SettingHasValue(const char* key);

struct OverlayColour {
    uint8_t red = 255, green = 0, blue = 0;
    bool operator==(const OverlayColour&) const = default;
};
// "TextColor": "red,green,blue" in decimal (missing leading parts are 0); anything else red.
OverlayColour ParseTextColor(const std::string& text);
// "TextIntensity": 0 to 255 in decimal digits; anything else 100.
uint8_t ParseTextIntensity(const std::string& text);

// The overlay as the settings ask for it.
struct OverlayStyle {
    std::string command;  // "TextCommand", cut to 256 bytes
    OverlayColour colour;
    uint8_t alpha = 100;
    std::string fontName;  // empty: the default family
    int32_t fontSize = 6;
    bool autoSize = true;  // "TextFontSize" outside 6..72
    int32_t autoFill = 0;
    bool utc = true;
};
OverlayStyle ReadOverlayStyle();

// This computer's IPv4 address by its host name ("a.b.c.d"; empty when the name does not resolve).
std::string LocalHostIPv4();

// The overlay's four lines (each with its label).
struct OverlayLines {
    std::u16string user, profile, address, time;
};
// The time line's value: "YYYY/MM/DD hh:mm:ss" after the label, " UTC" appended for UTC.
std::string OverlayTime(int year, int month, int day, int hour, int minute, int second, bool utc);
// The text drawn: the template with %u, %p, %ip, %t and the two characters \n replaced, in that
// order; the four lines each followed by a line feed when the template is empty.
std::u16string OverlayText(const std::u16string& command, const OverlayLines& lines);

struct TextBox {
    float width = 0, height = 0;
};
// Automatic sizing from 6 points: grows by 2 while the box fits 0.8 of the image, then takes 4
// off; `measure` gives the box of a size. Returns the size and its box.
int32_t OverlayAutoSize(float limitW, float limitH, const std::function<TextBox(int32_t)>& measure, TextBox* box);
// The diagonal's angle in degrees, with the factor 180 / 3.1416; 0 for an empty image.
double OverlayAngle(int32_t width, int32_t height);
// Where the tiled copies go ("AutoFill" non-zero): rows every box height + 20 until the heights
// pass limitH, copies every box width + 20 until the widths pass limitW, plus one. Empty for an
// empty box.
struct TextOrigin {
    float x = 0, y = 0;
    bool operator==(const TextOrigin&) const = default;
};
std::vector<TextOrigin> OverlayFillOrigins(TextBox box, float limitW, float limitH);

// The audit image: 24-bit BGR rows, bottom row first, `pitch` bytes apart, as a JPEG (4:2:2,
// quality 80, fast DCT). False when it cannot be compressed.
bool EncodeAuditJpeg(const uint8_t* rows, int32_t width, int32_t pitch, int32_t height, std::vector<uint8_t>* jpeg);

}  // namespace kvlc::display
