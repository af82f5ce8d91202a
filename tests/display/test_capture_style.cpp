// The copy overlay's and the watermark's settings, texts and layouts, and the audit JPEG.
#include <catch2/catch.hpp>
#include <turbojpeg.h>

#include <string>
#include <vector>

#include "display/CopyAudit.h"
#include "display/Watermark.h"
#include "foundation/util/SettingsStore.h"

using namespace kvlc::display;

namespace {

// Holds a settings JSON in the store for one scope. The destructor resets the store even when a
// REQUIRE throws inside the case, so no setting leaks into the next one.
struct Settings {
    explicit Settings(const std::string& json) { REQUIRE(SettingsStoreReplaceJson(json.data(), json.size())); }
    ~Settings() { SettingsResetForTest(); }
};

}  // namespace

TEST_CASE("ReplaceAll never searches a replacement again; an empty pattern changes nothing") {
    struct Row {
        std::u16string text, pattern, replacement, expected;
    };
    // The first two rows have the pattern inside the replacement, so a search that restarted at
    // the replaced text would not end. The third shows that a match takes just the pattern's
    // length: "%ip" without "%i" leaves "p".
    const Row rows[] = {
        {u"%u and %u", u"%u", u"User: %u", u"User: %u and User: %u"},
        {u"aaa", u"a", u"aa", u"aaaaaa"},
        {u"%ip", u"%i", u"", u"p"},
        {u"abc", u"", u"x", u"abc"},
        {u"a\\nb\\n", u"\\n", u"\n", u"a\nb\n"},
    };
    for (const Row& r : rows) {
        std::u16string text = r.text;
        ReplaceAll(text, r.pattern, r.replacement);
        CHECK(text == r.expected);
    }
}

TEST_CASE("Texts are cut to their byte limit before a character that would not fit") {
    // 255 + 3 bytes is 258, so the euro sign is dropped whole and 255 bytes remain, not 256 with a
    // broken character. 253 + 3 is exactly 256: the sign stays and the "b" goes.
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    CHECK(CutUtf8(std::string(255, 'a') + euro, 256) == std::string(255, 'a'));
    CHECK(CutUtf8(std::string(253, 'a') + euro + "b", 256) == std::string(253, 'a') + euro);
    CHECK(CutUtf8("short", 256) == "short");
    CHECK(CutUtf8(std::string(300, 'x'), 256).size() == 256);
}

TEST_CASE("TextColor and TextIntensity: a bad value gives red and 100") {
    struct Row {
        const char* text;
        OverlayColour colour;
    };
    // The first number is red and the last is blue, so "12" alone is blue 12 and "7,12" leaves
    // green at 0. Empty fields between commas count as 0, but an empty string is a bad value. A
    // space, a sign, a fourth field or a number above 255 spoils the whole colour, not just its
    // own part.
    const Row colours[] = {
        {"0,128,255", {0, 128, 255}},
        {"12", {0, 0, 12}},
        {"7,12", {7, 0, 12}},
        {",,", {0, 0, 0}},
        {"0, 128, 255", {255, 0, 0}},
        {"300,0,0", {255, 0, 0}},
        {"0,0,256", {255, 0, 0}},
        {"", {255, 0, 0}},
        {"-1,0,0", {255, 0, 0}},
        {"1,2,3,4", {255, 0, 0}},
        {"99999999999,0,0", {255, 0, 0}},
    };
    for (const Row& r : colours) {
        INFO(r.text);
        CHECK(ParseTextColor(r.text) == r.colour);
    }
    // The text must be digits throughout and within 0..255. A leading zero does not mean octal:
    // "077" is 77, not 63.
    const std::pair<const char*, int> intensities[] = {{"0", 0},     {"255", 255}, {"256", 100}, {"", 100},
                                                       {"12a", 100}, {"-5", 100},  {"077", 77}};
    for (const auto& [text, alpha] : intensities) {
        INFO(text);
        CHECK(ParseTextIntensity(text) == alpha);
    }
}

TEST_CASE("The overlay style from the settings") {
    {
        // 72 is the largest size taken as given. Colour and intensity are absent here, so their
        // defaults are checked as well.
        Settings s(R"({"TextFontSize": 72, "AutoFill": 2, "CopyEventUTC": 0, "TextCommand": "%u"})");
        const OverlayStyle style = ReadOverlayStyle();
        CHECK(style.fontSize == 72);
        CHECK_FALSE(style.autoSize);
        CHECK(style.autoFill == 2);
        CHECK_FALSE(style.utc);
        CHECK(style.command == "%u");
        CHECK(style.colour == OverlayColour{255, 0, 0});
        CHECK(style.alpha == 100);
    }
    // A size outside 6..72 sizes the text to the image; a time setting without content is absent.
    for (const char* json : {R"({"TextFontSize": 73, "CopyEventUTC": ""})", R"({"TextFontSize": 5})", "{}"}) {
        // Declared inside the loop so that each JSON is reset before the next is installed. 73 and
        // 5 lie just outside the range on either side, and 6 is the size from which the automatic
        // sizing grows.
        Settings s(json);
        const OverlayStyle style = ReadOverlayStyle();
        CHECK(style.autoSize);
        CHECK(style.fontSize == 6);
        CHECK(style.utc);
    }
}

TEST_CASE("The overlay text: the template's fields in order, or the four lines") {
    const OverlayLines lines{u"User: ann", u"Profile: xterm", u"IP: 10.0.0.1", u"Time: 2026/01/02 03:04:05 UTC"};
    // The template holds a backslash and an "n" as two characters, as a setting would carry them,
    // and they become one line break. Without a template each of the four lines, the last too,
    // ends in a break.
    CHECK(OverlayText(u"%u\\n%t", lines) == u"User: ann\nTime: 2026/01/02 03:04:05 UTC");
    CHECK(OverlayText(u"", lines) == u"User: ann\nProfile: xterm\nIP: 10.0.0.1\nTime: 2026/01/02 03:04:05 UTC\n");
    // "%ip" is one field and must not be taken apart. The unknown "%x" stays as it is written.
    CHECK(OverlayText(u"%ip %p %x", lines) == u"IP: 10.0.0.1 Profile: xterm %x");
    CHECK(OverlayTime(2026, 1, 2, 3, 4, 5, true) == "2026/01/02 03:04:05 UTC");
    CHECK(OverlayTime(2026, 12, 31, 23, 59, 9, false) == "2026/12/31 23:59:09");
}

TEST_CASE("Automatic sizing stops 4 points below the last size tried") {
    // A box of 10 pixels per point wide and 2 per point high.
    int measured = 0;
    auto measure = [&](int32_t points) {
        ++measured;
        return TextBox{10.0f * points, 2.0f * points};
    };
    TextBox box;
    // 0.8 x 1000 = 800 fits up to 80 points: the sizes stop below 72 (70 tried), minus 4.
    CHECK(OverlayAutoSize(800, 800, measure, &box) == 66);
    // The box belongs to the size returned, 66 x 10 = 660, and not to the last size tried, 70.
    CHECK(box.width == 660);
    // Width 300: 30 points fit, 32 does not: 32 - 4.
    CHECK(OverlayAutoSize(300, 800, measure, &box) == 28);
    // Height 30: 16 points (32 high) stops the growth: 16 - 4.
    CHECK(OverlayAutoSize(800, 30, measure, &box) == 12);
    // Too wide at 6 points: no step, 6 stays, measured once.
    measured = 0;
    // At 6 points the box is already 60 wide against 50. The counter was set to 0 just before
    // because the calls above had raised it.
    CHECK(OverlayAutoSize(50, 800, measure, &box) == 6);
    CHECK(measured == 1);
}

TEST_CASE("The overlay's angle is the image's diagonal, with 180 / 3.1416") {
    // The tolerance is tight enough to tell this result, about 44.9999, from a true 45.
    CHECK(OverlayAngle(100, 100) == Approx(45 * 3.14159265358979 / 3.1416).epsilon(1e-9));
    CHECK(OverlayAngle(400, 100) < 15);
    CHECK(OverlayAngle(0, 0) == 0);
}

TEST_CASE("Tiled overlay copies: one more after the widths pass, rows until the heights pass") {
    const std::vector<TextOrigin> origins = OverlayFillOrigins(TextBox{100.9f, 30.5f}, 250, 50);
    // Widths 100, 200, 300 > 250 after the third: a fourth follows. Heights 30, 60 > 50: two rows.
    const std::vector<TextOrigin> expected = {{0, 0},  {120, 0},  {240, 0},  {360, 0},
                                              {0, 50}, {120, 50}, {240, 50}, {360, 50}};
    // The box is cut to whole pixels, 100 x 30, and the copies stand 20 apart: 120 across and 50
    // down. The 20 is not part of the running widths, which is why a column at 360 follows. The
    // order is row by row.
    CHECK(origins == expected);
    CHECK(OverlayFillOrigins(TextBox{0, 10}, 250, 50).empty());
    // A height of 0.5 is cut to 0, and a running height that never grows would not pass 50, so
    // there are no copies.
    CHECK(OverlayFillOrigins(TextBox{10, 0.5f}, 250, 50).empty());
}

TEST_CASE("Watermark colours, opacity, tile and font sizes") {
    // Names are matched by case: "Red" is unknown and gives black, as the empty name does.
    const std::pair<const char*, OverlayColour> colours[] = {
        {"purple", {160, 32, 240}},
        {"light gray", {211, 211, 211}},
        {"dark grey", {169, 169, 169}},
        {"orange", {255, 165, 0}},
        {"Red", {0, 0, 0}},
        {"", {0, 0, 0}},
        {"brown", {165, 42, 42}},
        {"gray", {190, 190, 190}},
    };
    for (const auto& [name, colour] : colours) {
        INFO(name);
        CHECK(WatermarkColour(name) == colour);
    }
    // Values 0..99 are percentages, taken as value x 256 / 100 and cut: 99 gives 253.44, so 253,
    // and true counts as 1 and gives 2. Numbers outside that range give 100; an absent, empty or
    // non-numeric value gives 76.
    const std::pair<const char*, int> opacities[] = {
        {R"({"WatermarkOpacity": 99})", 253},         {R"({"WatermarkOpacity": 100})", 100},
        {R"({"WatermarkOpacity": 50})", 128},         {R"({"WatermarkOpacity": 0})", 0},
        {R"({"WatermarkOpacity": -1})", 100},         {R"({"WatermarkOpacity": "40%"})", 102},
        {R"({"WatermarkOpacity": ""})", 76},          {"{}", 76},
        {R"({"WatermarkOpacity": [1]})", 76},         {R"({"WatermarkOpacity": true})", 2},
        {R"({"WatermarkOpacity": 2000000000})", 100},
    };
    for (const auto& [json, alpha] : opacities) {
        INFO(json);
        Settings s(json);
        CHECK(WatermarkAlpha() == alpha);
    }
    // The tile is a share of the monitor's width: a half, an eighth, a sixth and a quarter.
    // Unknown names, which "XLarge" is because of its case, give 180.
    CHECK(WatermarkTileSize("xlarge", 1920) == 960);
    CHECK(WatermarkTileSize("small", 1920) == 240);
    CHECK(WatermarkTileSize("medium", 1920) == 320);
    CHECK(WatermarkTileSize("large", 1920) == 480);
    CHECK(WatermarkTileSize("XLarge", 1920) == 180);
    // No monitor known: the default tile, never 0.
    CHECK(WatermarkTileSize("large", 0) == 180);
    // 7 / 8 is 0 in whole pixels, so the default tile steps in here too.
    CHECK(WatermarkTileSize("small", 7) == 180);
    // Size 0 means a size derived from the tile. Both derived and given sizes are raised to at
    // least 8.
    CHECK(WatermarkFontSize(0, 960) == 24);
    CHECK(WatermarkFontSize(0, 180) == 8);
    CHECK(WatermarkFontSize(5, 960) == 8);
    CHECK(WatermarkFontSize(30, 180) == 30);
}

TEST_CASE("The watermark style and minimum size from the settings") {
    Settings s(R"({"WatermarkColor": "blue", "WatermarkSize": "xlarge", "WatermarkFontName": "Serif",
                   "WatermarkMinW": 60})");
    const WatermarkStyle style = ReadWatermarkStyle(std::string(300, 'w'), 1920);
    CHECK(style.text.size() == 256);
    CHECK(style.colour == OverlayColour{0, 0, 255});
    CHECK(style.alpha == 76);
    CHECK(style.tile == 960);
    CHECK(style.fontSize == 24);
    CHECK(style.fontName == "Serif");
    // The fit test reads the store, so it has to run while the settings are installed. Both limits
    // are inclusive: width 60 as set, height 50 by default.
    CHECK_FALSE(WatermarkFits(59, 300));
    CHECK(WatermarkFits(60, 50));
    CHECK_FALSE(WatermarkFits(60, 49));
}

TEST_CASE("Watermark copies cover the window in tiles") {
    // T = 180 on 400 x 200: rows 0..1 ((90 + 200) / 180), columns 0..2 ((90 + 400) / 180).
    const std::vector<TextOrigin> origins = WatermarkOrigins(180, 400, 200, 20);
    // The list is indexed below, so a wrong count must stop the case. Copies run row by row, one
    // tile apart: entry 2 is at 80 + 2 x 180 = 440, and entry 5 is one row lower at -80 + 180 =
    // 100.
    REQUIRE(origins.size() == 6);
    CHECK(origins[0] == TextOrigin{80, -80});
    CHECK(origins[2] == TextOrigin{440, -80});
    CHECK(origins[5] == TextOrigin{440, 100});
    CHECK(WatermarkOrigins(0, 400, 200, 20).empty());
}

TEST_CASE("The audit image is a 4:2:2 JPEG of the capture's size, read bottom-up") {
    // 33 x 17, 24-bit rows padded to 4 bytes; the bottom row (first in memory) is red, the rest blue.
    const int width = 33, height = 17, pitch = ((width * 24 + 31) / 32) * 4;
    // A row is 99 bytes of pixels padded to 100, so an encoder that ignored the pitch would shift
    // each row by one byte.
    std::vector<uint8_t> rows(size_t(pitch) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rows[size_t(y) * pitch + size_t(x) * 3];
            p[0] = y == 0 ? 0 : 255;  // blue
            p[2] = y == 0 ? 255 : 0;  // red
        }
    std::vector<uint8_t> jpeg;
    REQUIRE(EncodeAuditJpeg(rows.data(), width, pitch, height, &jpeg));
    tjhandle d = tjInitDecompress();
    int w = 0, h = 0, sub = -1, space = -1;
    REQUIRE(tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &w, &h, &sub, &space) == 0);
    CHECK(w == width);
    CHECK(h == height);
    CHECK(sub == TJSAMP_422);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    // A pitch of 0 means tightly packed rows, and without the bottom-up flag the rows come out top
    // first.
    REQUIRE(tjDecompress2(d, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0);
    tjDestroy(d);
    // The last row of the decoded (top-down) image is red, the first blue.
    const uint8_t* last = &rgb[size_t(h - 1) * w * 3 + 15 * 3];
    // JPEG is lossy, so limits are checked and not exact values. With 17 rows the red one stands
    // alone in the third band of 8-line blocks, so the blue above does not bleed into it.
    CHECK(last[0] > 200);
    CHECK(last[2] < 60);
    CHECK(rgb[2] > 200);
    CHECK(rgb[0] < 60);
    CHECK_FALSE(EncodeAuditJpeg(rows.data(), 0, pitch, height, &jpeg));
}
