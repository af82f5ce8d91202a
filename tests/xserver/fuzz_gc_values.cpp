// Feeds arbitrary packed GC values to the create-GC and change-GC messages.
#include "CoreFixture.h"

#include <cstdint>
#include <vector>

using namespace kvlc::xserver;
using namespace kvlc::xserver::test;

// Uses the first byte to choose a depth and sends the remaining bytes twice, as the values of a
// create-GC message and then of a change-GC message for the same id. If creation succeeds, the GC
// is looked up, validated and used for one fill, so accepted values also have to survive drawing.
// The GC is then freed by message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    CoreScreen core(64, 48);
    // Pixmaps the values may name: ids 0x200 (depth 1), 0x201 (depth 8), 0x202 (depth 24).
    core.NewPixmap(4, 4, 1);
    core.NewPixmap(3, 5, 8);
    core.NewPixmap(7, 2, 24);
    static const int depths[] = {1, 8, 24, 32};
    const uint32_t id = 0x7000;
    Bytes create;
    create.u32(id).u8(depths[data[0] & 3]);
    std::vector<uint8_t> msg = create.bytes;
    msg.insert(msg.end(), data + 1, data + size);
    if (HandleCreateGC(msg.data(), uint32_t(msg.size())) == Success) {
        Bytes change;
        change.u32(id);
        std::vector<uint8_t> cmsg = change.bytes;
        cmsg.insert(cmsg.end(), data + 1, data + size);
        HandleChangeGC(cmsg.data(), uint32_t(cmsg.size()));
        void* gc;
        if (FindResourceByType(&gc, id, ResourceTypeGC, nullptr) == Success) {
            auto* g = static_cast<GCRecord*>(gc);
            PixmapRecord* target = core.NewPixmap(9, 9, g->depth == 32 ? 24 : g->depth);
            if (target && target->drawable.depth == g->depth) {
                ValidateGCIfNeeded(&target->drawable, g);
                // Covers -2 to 9 on both axes of a 9 by 9 pixmap, so it overhangs every edge and
                // needs clipping.
                XRectangle r{-2, -2, 12, 12};
                if (g->ops && g->ops->polyFillRectangle) g->ops->polyFillRectangle(&target->drawable, g, 1, &r);
            }
        }
        // The id 0x7000 in little-endian byte order; it must change together with id.
        uint8_t freeMsg[4] = {0x00, 0x70, 0, 0};
        HandleFreeGC(freeMsg, 4);
    }
    return 0;
}
