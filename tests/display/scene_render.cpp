// Renders a scene of display messages natively: reads "op hex" lines, runs them through the
// handler table's display and core handlers (image packets decoded as the receive threads decode
// them, drawn by the image path and filed in the memory image cache as the batch handler does),
// and writes the root's pixels as a binary PPM. Used by the session test to know what the client's
// window must show.
#include "DisplayFixture.h"
#include "media/Video.h"
#include "protocol/MorvoPacket.h"
#include "protocol/session/MemImageCache.h"
#include "protocol/session/SessionServices.h"
#include "render/Composite.h"
#include "render/RenderHandler.h"
#include "protocol/session/WQPReceiveThreads.h"
#include "xserver/Text.h"

#include <cstdlib>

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
        case 23: return HandleCopyPlane;
        case 25: return HandlePutCachedImage;
        case 59: return HandleMapWindow;
        case 60: return HandleUnmapWindow;
        case 72: return HandleCreateWindow;
        case 75: return HandleClearArea;
        case 84: return xs::HandleText;
        case 87: return xs::HandleSetFontInfo;
        case 88: return xs::HandlePutGlyph;
        case 120: return kvlc::render::HandleRender;
        case 121: return kvlc::render::HandleComposite;
        case 123: return HandleVideoStreamStart;
        case 124: return HandleVideoStreamEnd;
        case 125: return HandleVideoFrame;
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
    MemCacheConfigure(-1, 16);
    // Video through the software decoder, as a client without decoding hardware has it.
    VideoSetStringSetting(1, "nohw");
    VideoCapabilities = VIDEO_CAP_SOFTWARE_H264_DECODE;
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
            // An image packet: decoded, drawn, then owned by the cache.
            std::vector<uint8_t> payload = body;
            MorvoPacket packet;
            packet.opcode = 20;
            packet.payload = payload.data();
            packet.length = uint32_t(payload.size());
            PredecodeImage(packet);
            if (payload.size() < 18 || (payload[17] & 4)) {
                std::fprintf(stderr, "scene_render: an image packet does not decode\n");
                return 1;
            }
            status = PutDecodedImage(payload.data(), uint32_t(payload.size()), packet.decoded);
            MemCachePut(uint16_t(payload[12] | payload[13] << 8), uint16_t(payload[14] | payload[15] << 8),
                        payload[16] & 0x3F, packet.decoded, UINT64_MAX);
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
