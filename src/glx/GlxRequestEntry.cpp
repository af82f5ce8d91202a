// Message 100: frames one GLX request, dispatches it and packages the reply or error record.
#include "glx/GlxRequestEntry.h"

#include <cstdlib>
#include <cstring>

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/DynaBuf.h"
#include "foundation/util/Log.h"
#include "glx/GlxServer.h"
#include "media/ChunkDecoder.h"
#include "protocol/session/ZelDispatcher.h"
#include "xserver/NeighbourServices.h"

namespace kvlc::xserver {

// Message 101 sets the first once GLX may run; a handled request sets the second (a server reset
// clears both).
int32_t GlxReadyFlag = 0;
int32_t GlxUsedFlag = 0;

}  // namespace kvlc::xserver

namespace kvlc::glx {

namespace {

// Requests are copied here before dispatch: byte-swapped handlers swap in place, and the
// message body belongs to the batch. Every byte a request's own length can name fits.
alignas(8) uint8_t GlxRequestBuffer[kGlxLargestRequest + 4];

void AppendErrorRecord(const GlxRequestRecord& record, int status) {
    bool swapped = record.flags & kGlxSwappedClient;
    uint8_t error[32] = {};
    GlxWrite16(error + 2, uint16_t(record.sequence), swapped);
    GlxWrite32(error + 8, uint32_t(status), swapped);
    AppendGlxReply(32, error);
}

// Moves the collected reply into MorvoPendingReply; false when there is none to send.
bool PackageReply(const GlxRequestRecord& record, uint16_t clientIndex) {
    GlxReplyBufferRecord& b = GlxReplyBuffer;
    if (!b.bytes || b.used < 32) return false;
    bool swapped = record.flags & kGlxSwappedClient;
    uint64_t n = uint64_t(GlxRead32(b.bytes + 4, swapped)) * 4;
    if (n > uint64_t(b.used - 32)) n = uint32_t(b.used - 32) & ~3u;  // never past what was written
    uint8_t prefix[4] = {0, 0, uint8_t(clientIndex), uint8_t(clientIndex >> 8)};
    if (n > kGlxReplyCompressAbove) {
        if (_DynaBuf* packed = ZlibCompress(b.bytes + 32, uint32_t(n))) {
            uint32_t c = packed->length;
            uint32_t pad = (4 - c % 4) % 4;
            if (c + pad <= n) {
                std::memcpy(b.bytes + 32, packed->data, c);
                std::memset(b.bytes + 32 + c, 0, pad);
                prefix[1] = uint8_t(8 + pad);
                n = c + pad;
            }
            std::free(packed);
        }
    }
    _DynaBuf* out = MorvoPendingReply.body;
    if (out) out->length = 0;
    out = DynaBufAppend(out, prefix, 4);
    out = DynaBufAppend(out, b.bytes, uint32_t(32 + n));
    MorvoPendingReply.body = out;
    MorvoPendingReply.minor = 51;
    return out && out->length == 36 + n;
}

}  // namespace

uint8_t HandleGlxRequest(const uint8_t* payload, uint32_t length) {
    if (!GlxOptions.openGlInUse || !xserver::GlxReadyFlag) return Success;
    if (!payload || length < 5) return BadLength;
    xserver::GlxUsedFlag = 1;
    GlxRequestRecord record;
    uint16_t clientIndex = uint16_t(payload[0] | payload[1] << 8);
    uint8_t flags = payload[2];
    record.index = int16_t(clientIndex);
    record.flags = flags & 1;
    record.sequence = uint32_t(payload[3] | payload[4] << 8);
    if (clientIndex >= kGlxClientSlots) return BadValue;
    const uint8_t* glx = payload + 5;
    uint32_t bytes = length - 5;
    if (flags & 2) {
        // The largest request inflates no further: more cannot be a GLX request.
        uint32_t expected = bytes > kGlxLargestRequest / 4 ? kGlxLargestRequest : bytes * 4;
        if (expected < 16384) expected = 16384;
        _DynaBuf* inflated = ZlibDecompress(glx, bytes, expected, kGlxLargestRequest + 4);
        if (!inflated) return BadLength;
        bytes = inflated->length;
        if (bytes > sizeof GlxRequestBuffer) bytes = sizeof GlxRequestBuffer;
        std::memcpy(GlxRequestBuffer, inflated->data, bytes);
        std::free(inflated);
    } else {
        if (bytes > sizeof GlxRequestBuffer) bytes = sizeof GlxRequestBuffer;
        std::memcpy(GlxRequestBuffer, glx, bytes);
    }
    if (bytes < 4) return BadLength;
    record.request = GlxRequestBuffer;
    record.requestBytes = bytes;
    record.requestLength = bytes / 4;

    bool produced = false;
    GlxReplyBuffer.used = 0;
    GlxReplyBuffer.enableCount = 1;
    GlxReplyBuffer.produced = &produced;
    GlxReplyBuffer.lost = false;
    int status = GlxDispatch(&record);
    GlxCurrentRequest = nullptr;
    if (status == Success && GlxReplyBuffer.lost) status = BadAlloc;
    uint32_t minor = GlxRequestBuffer[1];
    if (status != Success) {
        GlxReplyBuffer.used = 0;  // a failed handler's partial reply is not sent
        produced = false;
        if (GlxMinorHasReply(minor)) {
            GlxReplyBuffer.lost = false;
            AppendErrorRecord(record, status);
        } else {
            LogPrint(LOG_WARN, "GLX opcode %d failed with %d but no error could be returned to application.\n",
                     int(minor), status);
        }
    }
    GlxReplyBuffer.produced = nullptr;
    GlxReplyBuffer.enableCount = 0;
    uint8_t result = uint8_t(status & kMorvoErrorBits);
    if (produced && !GlxReplyBuffer.lost && PackageReply(record, clientIndex)) result |= kMorvoReplyWaits;
    return result;
}

}  // namespace kvlc::glx
