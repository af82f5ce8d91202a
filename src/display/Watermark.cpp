/*
 * Turns the watermark settings into a style and works out where the copies of the text go.
 * `ReadWatermarkStyle` gathers the values, and the tile side it computes feeds both the default
 * font size and, later, the grid of `WatermarkOrigins`. Nothing is cached here: each call reads
 * the settings store afresh, so a changed setting shows at the next redraw.
 */
#include "display/Watermark.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>

#include "foundation/util/SettingsStore.h"

namespace kvlc::display {

namespace {

struct NamedColour {
    const char* name;
    OverlayColour colour;
};
// Names are compared byte for byte, so both spellings of grey need their own rows and "Red"
// matches nothing.
constexpr NamedColour kColours[] = {
    {"black", {0, 0, 0}},
    {"blue", {0, 0, 255}},
    {"green", {0, 255, 0}},
    {"red", {255, 0, 0}},
    {"white", {255, 255, 255}},
    {"brown", {165, 42, 42}},
    {"cyan", {0, 255, 255}},
    {"grey", {190, 190, 190}},
    {"gray", {190, 190, 190}},
    {"light grey", {211, 211, 211}},
    {"light gray", {211, 211, 211}},
    {"dark grey", {169, 169, 169}},
    {"dark gray", {169, 169, 169}},
    {"magenta", {255, 0, 255}},
    {"orange", {255, 165, 0}},
    {"purple", {160, 32, 240}},
    {"yellow", {255, 255, 0}},
};

}  // namespace

OverlayColour WatermarkColour(const std::string& name) {
    for (const NamedColour& c : kColours)
        if (name == c.name) return c.colour;
    return OverlayColour{0, 0, 0};
}

uint8_t WatermarkAlpha() {
    SettingsDocument store = SettingsStore();
    const cJSON* item = store ? cJSON_GetObjectItem(store.get(), "WatermarkOpacity") : nullptr;
    // The value's presence is tested first because `SettingsGetInt` would give 0 for a missing
    // setting, the same as a real 0. cJSON's type tests accept a null item and answer false.
    const bool usable = cJSON_IsBool(item) || cJSON_IsNumber(item) ||
                        (cJSON_IsString(item) && item->valuestring && item->valuestring[0]);
    if (!usable) return 76;
    // Widened before the multiplication so that a huge setting cannot overflow. 30 percent gives
    // 7680 / 100 = 76, and 50 percent gives 128.
    const int64_t alpha = int64_t(SettingsGetInt("WatermarkOpacity", 0)) * 256 / 100;
    return alpha >= 0 && alpha < 256 ? uint8_t(alpha) : 100;
}

int32_t WatermarkTileSize(const std::string& sizeName, int32_t monitorWidth) {
    static constexpr struct {
        const char* name;
        int32_t divisor;
    } kSizes[] = {{"small", 8}, {"medium", 6}, {"large", 4}, {"xlarge", 2}};
    for (const auto& s : kSizes)
        if (sizeName == s.name) {
            // A 1920 pixel wide monitor with "medium" gives 320; a width of 0, or one below the
            // divisor, falls back to 180.
            const int32_t tile = monitorWidth / s.divisor;
            return tile > 0 ? tile : 180;
        }
    return 180;
}

int32_t WatermarkFontSize(int32_t setting, int32_t tile) {
    // A tile of 960 gives 24 and one of 180 gives 4, raised to 8. A negative setting also ends at
    // 8.
    const int32_t size = setting != 0 ? setting : tile / 40;
    return size < 8 ? 8 : size;
}

WatermarkStyle ReadWatermarkStyle(const std::string& text, int32_t monitorWidth) {
    WatermarkStyle style;
    style.text = CutUtf8(text, 256);
    style.colour = WatermarkColour(SettingsGetString("WatermarkColor", ""));
    style.alpha = WatermarkAlpha();
    style.tile = WatermarkTileSize(SettingsGetString("WatermarkSize", ""), monitorWidth);
    style.fontName = SettingsGetString("WatermarkFontName", "");
    // Needs `style.tile`, so it has to follow the tile's assignment.
    style.fontSize = WatermarkFontSize(SettingsGetInt("WatermarkFontSize", 0), style.tile);
    return style;
}

bool WatermarkFits(int32_t width, int32_t height) {
    return width >= SettingsGetInt("WatermarkMinW", 50) && height >= SettingsGetInt("WatermarkMinH", 50);
}

std::vector<TextOrigin> WatermarkOrigins(int32_t tile, int32_t width, int32_t height, float boxHeight) {
    std::vector<TextOrigin> origins;
    if (tile <= 0 || width <= 0 || height <= 0) return origins;
    const float shift = (float(tile) - boxHeight) * 0.5f;
    // Half a tile is added before dividing, and both loops include their end value. A tile of 320
    // on 1920 x 1080 gives columns 0 to 6 and rows 0 to 3, 28 copies; with a box height of 20 the
    // shift is 150 and the first origin is (150, -150).
    const int64_t rows = (int64_t(tile) / 2 + height) / tile, columns = (int64_t(tile) / 2 + width) / tile;
    for (int64_t i = 0; i <= rows; ++i)
        for (int64_t j = 0; j <= columns; ++j)
            origins.push_back(TextOrigin{shift + float(j * tile), float(i * tile) - shift});
    return origins;
}

}  // namespace kvlc::display
