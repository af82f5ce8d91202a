// The display layer's message decoders with outside bytes: the first byte picks the message
// (counters 51, display control 55, client gone 91, every drawing and window message and the
// window-control message 74) and its top bits the window mode (single, native or with an X window
// manager), the rest is its body. One session for the whole process: a root with a window and a GC;
// when a message took the root away, the next input makes it again.
#include "DisplayFixture.h"
#include "FuzzLimits.h"

#include "display/WindowControl.h"
#include "foundation/util/AppliedSettings.h"
#include "protocol/session/SessionServices.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace kvlc::display;
using namespace kvlc::display::test;

namespace {

using Handler = uint8_t (*)(const uint8_t*, uint32_t);
const Handler Handlers[] = {HandleServerCounters,
                            HandleDisplayControl,
                            HandleClientGone,
                            HandleCreateDrawable,
                            HandleFreeDrawable,
                            HandlePolyPoint,
                            HandlePolyLine,
                            HandlePolySegment,
                            HandlePolyRectangle,
                            HandlePolyFillRectangle,
                            HandlePolyArc,
                            HandlePolyFillArc,
                            HandleFillPoly,
                            HandleCopyArea,
                            HandleMapWindow,
                            HandleUnmapWindow,
                            HandleCreateWindow,
                            HandleClearArea,
                            HandleGetImage,
                            HandleCopyPlane,
                            HandlePutCachedImage,
                            HandleFreeResource,
                            HandleChangeWindowAttributes,
                            HandleConfigureWindow,
                            HandleChangeProperty,
                            HandleHideVirtualRoot,
                            HandleReparentWindow,
                            HandleCreateInputOnlyWindow,
                            HandleVideoStreamStart,
                            HandleVideoStreamEnd,
                            HandleVideoFrame,
                            HandleWindowControl};

DisplaySession& Session() {
    static DisplaySession session(64, 48);
    return session;
}

void EnsureRoot() {
    if (xs::CurrentRootWindow) return;
    Bytes root;
    root.u32(RootId).u8(0).u16(0).u16(0).u16(64).u16(48).u8(24);
    HandleCreateDrawable(root.bytes.data(), uint32_t(root.bytes.size()));
    Session().CreateGC(GcId, 0xff00ff);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Session();
    EnsureRoot();
    if (size == 0) return 0;
    const Handler h = Handlers[data[0] % (sizeof Handlers / sizeof Handlers[0])];
    ::WindowMode.store((data[0] >> 5) % 3);
    // The body in a buffer of its own size, so that a read past it is caught.
    std::vector<uint8_t> body(data + 1, data + size);
    if (DrawableTooLarge(h, body)) return 0;
    h(body.empty() ? nullptr : body.data(), uint32_t(body.size()));
    std::vector<uint8_t> image(data + 1, data + size);
    if (data[0] == 0xff) PutDecodedImage(image.data(), uint32_t(image.size()), nullptr);
    return 0;
}
