// Renders a scene of display messages natively: reads "op hex" lines, runs them through the
// handler table's display and core handlers (image packets through the image path, raw 24-bit
// pixels), and writes the root's pixels as a binary PPM. Used by the session test to know what the
// client's window must show.
#include "DisplayFixture.h"
#include "protocol/session/SessionServices.h"
#include "xserver/Text.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

using namespace kvlc::display;
using namespace kvlc::display::test;
namespace xs = kvlc::xserver;

namespace {

using Handler = uint8_t (*)(const uint8_t*, uint32_t);

Handler HandlerOf(int op) {
    switch (op) {
        case 1: return HandleCreateDrawable;
        case 2: return HandleFreeDrawable;
        case 3: return xs::HandleCreateGC;
        case 10: return HandlePolyPoint;
        case 11: return HandlePolyLine;
        case 12: return HandlePolySegment;
        case 13: return HandlePolyRectangle;
        case 14: return HandlePolyFillRectangle;
        case 15: return HandlePolyArc;
        case 16: return HandlePolyFillArc;
        case 17: return HandleFillPoly;
        case 22: return HandleCopyArea;
        case 59: return HandleMapWindow;
        case 60: return HandleUnmapWindow;
        case 72: return HandleCreateWindow;
        case 75: return HandleClearArea;
        case 84: return xs::HandleText;
        case 87: return xs::HandleSetFontInfo;
        case 88: return xs::HandlePutGlyph;
        default: return nullptr;
    }
}

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: scene_render scene.txt out.ppm\n");
        return 2;
    }
    DisplaySession session(0, 0, false);
    std::ifstream in(argv[1]);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int op = -1;
        std::string hex, pixels;
        fields >> op >> hex >> pixels;
        const std::vector<uint8_t> body = FromHex(hex);
        uint8_t status;
        if (op == 20) {
            // An image packet: header, then raw pixels already in the pixmap's layout.
            const std::vector<uint8_t> raw = FromHex(pixels);
            status = PutDecodedImage(body.data(), uint32_t(body.size()), raw.data());
        } else if (Handler h = HandlerOf(op)) {
            status = h(body.data(), uint32_t(body.size()));
        } else {
            std::fprintf(stderr, "scene_render: no handler for %d\n", op);
            return 1;
        }
        if (status) {
            std::fprintf(stderr, "scene_render: message %d answered %d\n", op, status);
            return 1;
        }
    }
    xs::WindowRecord* root = session.root();
    if (!root) return 1;
    const int w = root->drawable.width, h = root->drawable.height;
    FILE* out = std::fopen(argv[2], "wb");
    if (!out) return 1;
    std::fprintf(out, "P6\n%d %d\n255\n", w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t p = session.RootPixel(x, y);
            const uint8_t rgb[3] = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
            std::fwrite(rgb, 1, 3, out);
        }
    return std::fclose(out) == 0 ? 0 : 1;
}
