#include "display/DrawTarget.h"
#include "foundation/util/WireReader.h"
#include "protocol/session/SessionServices.h"

namespace {
constexpr int ZPixmap = 2, XYBitmap = 0;
}  // namespace

// The image path of the batch handler: the packet's header and its decoded pixels.
uint8_t PutDecodedImage(const uint8_t* payload, uint32_t length, const uint8_t* pixels) {
    WireReader in(payload, length);
    const uint32_t drawableId = in.u32(), gcId = in.u32();
    const int x = in.i16(), y = in.i16(), width = in.u16(), height = in.u16();
    const int depth = in.u8() & 0x3f;
    if (!in.ok()) return kvlc::BadLength;
    kvlc::display::DrawTarget t;
    if (uint8_t e = t.Prepare(drawableId, gcId)) return e;
    if (!pixels) return width && height ? kvlc::BadImplementation : kvlc::Success;
    const int format = depth == 1 && t.drawable()->depth != 1 ? XYBitmap : ZPixmap;
    t.gc()->ops->putImage(t.drawable(), t.gc(), depth, x, y, width, height, 0, format, pixels);
    return kvlc::Success;
}
