// Arbitrary server bytes as the replies of the connection set-up: every reader either takes its
// reply or throws its step's failure; no read outside the bytes, no unbounded allocation.
#include <cstring>

#include "../../foundation/Thrown.h"
#include "MemoryStreams.h"
#include "foundation/streams/ZelDataInputStream.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/Handshake.h"
#include "foundation/util/ZelException.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        SetSettingsDirectory("/nonexistent/kvlc-fuzz/");  // no local files merged
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    // The first byte picks auto-reconnect mode, so both refusal paths are reached.
    MemoryInput raw(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    ZelDataInputStream in(&raw);
    try {
        Thrown([&] {
            XOpenDisplay setup('l', 11, 0, "token", data[0] & 1 ? 30 : 0);
            setup.read(&in);
            if (setup.refused()) return;
            XQueryExtension query("DQR_Morvo");
            query.read(&in);
            XMorvoQueryDesktop desktop(query.majorOpcode);
            desktop.read(&in);
            ReadRegisterDeviceReply(&in);
        });
    } catch (const ZelException&) {
    }
    return 0;
}
