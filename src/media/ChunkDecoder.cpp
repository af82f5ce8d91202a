#include "media/ChunkDecoder.h"

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "foundation/util/Log.h"

ChunkDecoder::~ChunkDecoder() {
    free(output);
    if (stream) ZSTD_freeDStream(stream);
}

namespace {

// Appends up to `most` bytes of the zstd stream to `into`, using the room it has before growing
// it. The output window never reaches more than one byte past the limit, so that output stopping
// exactly at a full window is never mistaken for the end; each growth is at least the estimate,
// which doubles whenever a window fills.
_DynaBuf* StepZstd(ChunkDecoder* d, ChunkExpansion& e, _DynaBuf* into, uint64_t most) {
    ZSTD_inBuffer in = {e.input, e.inputLength, e.inputUsed};
    const uint64_t stopAt = e.produced + most;
    for (;;) {
        const uint64_t wanted = std::min(stopAt - e.produced, e.limit + 1 - e.produced);
        if (DynaBufFree(into) == 0) {
            into = DynaBufReserve(into, uint32_t(std::min(e.estimate, wanted)));
            if (!into) return nullptr;
        }
        const uint64_t window = std::min<uint64_t>(DynaBufFree(into), wanted);
        if (window == 0) {  // the buffer cannot grow
            e.failed = e.done = true;
            return into;
        }
        ZSTD_outBuffer out = {into->data + into->length, size_t(window), 0};
        const size_t inBefore = in.pos;
        const size_t r = ZSTD_decompressStream(d->stream, &out, &in);
        e.inputUsed = uint32_t(in.pos);
        if (ZSTD_isError(r)) {
            LogPrintRaw("Zstd decompression error: %s\n", ZSTD_getErrorName(r));
            e.failed = e.done = true;
            return into;
        }
        into->length += uint32_t(out.pos);
        e.produced += out.pos;
        if (e.produced > e.limit) {
            LogPrintRaw("Zstd decompression error: Target size too large\n");
            e.failed = e.done = true;
            return into;
        }
        if (out.pos < out.size) {
            // All input used and everything flushed, or (never expected) a call without progress.
            if (in.pos == in.size || (in.pos == inBefore && out.pos == 0)) {
                e.done = true;
                return into;
            }
            continue;
        }
        e.estimate *= 2;  // the window filled
        if (e.produced >= stopAt) return into;
    }
}

// An LZ4 block expands at once behind the bytes `into` holds, retried with twice the room until
// it fits or the limit is reached.
_DynaBuf* StepLz4(ChunkExpansion& e, _DynaBuf* into) {
    e.done = true;
    if (e.inputLength > uint32_t(INT_MAX)) {
        LogPrintRaw("LZ4 decompression error: Target size too large\n");
        e.failed = true;
        return into;
    }
    // An LZ4 block expands at most about 255-fold: a larger room only helps a corrupt block.
    const uint64_t limit = std::min(e.limit, uint64_t(e.inputLength) * 256 + 64);
    uint64_t estimate = std::min(e.estimate, limit);
    const uint32_t base = DynaBufLength(into);
    for (;;) {
        if (DynaBufFree(into) < estimate) {
            into = DynaBufReserve(into, uint32_t(estimate));
            if (!into) return nullptr;
        }
        const int room = int(std::min<uint64_t>({DynaBufFree(into), limit, uint64_t(INT_MAX)}));
        const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(e.input),
                                          reinterpret_cast<char*>(into->data + base), int(e.inputLength), room);
        if (r >= 0) {
            into->length = base + uint32_t(r);
            e.produced = uint32_t(r);
            e.inputUsed = e.inputLength;
            return into;
        }
        if (estimate >= limit) {
            LogPrintRaw("LZ4 decompression error: Target size too large\n");
            e.failed = true;
            return into;
        }
        estimate = std::min(estimate * 2, limit);
    }
}

}  // namespace

bool ChunkExpansionStart(ChunkDecoder* d, ChunkExpansion& e, const uint8_t* chunk, uint32_t n) {
    e = ChunkExpansion{};
    e.done = true;
    if (!d || !chunk || n == 0) return false;
    const uint8_t h = chunk[0];
    if ((h & ChunkReset) || !d->stream) {
        if (!d->stream) d->stream = ZSTD_createDStream();
        if (!d->stream) return false;
        ZSTD_initDStream(d->stream);
    }
    if (n == 1) return false;
    e.input = chunk + 1;
    e.inputLength = n - 1;
    e.method = (h >> 4) & 7;
    e.limit = d->limit ? std::min(d->limit, kChunkExpansionLimit) : kChunkExpansionLimit;
    // The first estimate; a larger one than the limit would only reserve memory that cannot be used.
    e.estimate = std::max<uint64_t>(std::min(uint64_t(n - 1) << (h & 15), e.limit), 1);
    e.done = e.method != ChunkMethodZstd && e.method != ChunkMethodLz4;  // no data
    return true;
}

_DynaBuf* ChunkExpansionStep(ChunkDecoder* d, ChunkExpansion& e, _DynaBuf* into, uint32_t most) {
    if (e.done) return into;
    if (e.method == ChunkMethodLz4) return StepLz4(e, into);
    return StepZstd(d, e, into, most ? most : 1);
}

_DynaBuf* DecompressChunk(ChunkDecoder* d, const uint8_t* chunk, uint32_t n) {
    ChunkExpansion e;
    if (!ChunkExpansionStart(d, e, chunk, n)) return nullptr;
    if (d->output) d->output->length = 0;
    while (!e.done) {
        d->output = ChunkExpansionStep(d, e, d->output, UINT32_MAX);
        if (!d->output) return nullptr;
    }
    if (e.failed && d->output) d->output->length = 0;
    return d->output;
}

_DynaBuf* ZlibCompress(const uint8_t* bytes, uint32_t n) {
    if (!bytes || n < 256) return nullptr;
    z_stream* z = static_cast<z_stream*>(calloc(1, sizeof(z_stream)));
    if (!z) return nullptr;
    if (deflateInit2(z, 6, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        free(z);
        return nullptr;
    }
    _DynaBuf* out = DynaBufResize(nullptr, 262144);
    bool ok = out != nullptr;
    z->next_in = const_cast<Bytef*>(bytes);
    z->avail_in = n;
    while (ok) {
        uint32_t room = DynaBufFree(out);
        z->next_out = out->data + out->length;
        z->avail_out = room;
        int r = deflate(z, Z_SYNC_FLUSH);
        out->length = uint32_t(z->total_out);
        if (r != Z_OK || z->total_out >= n) {
            ok = false;  // a failure, or the data did not become smaller
            break;
        }
        if (z->avail_out != 0) break;  // room left: complete
        _DynaBuf* grown = DynaBufReserve(out, uint32_t(n - z->total_out));
        if (!grown) {
            out = nullptr;
            ok = false;
        } else if (DynaBufFree(grown) == 0) {
            out = grown;
            ok = false;
        } else {
            out = grown;
        }
    }
    deflateEnd(z);
    free(z);
    if (!ok) {
        free(out);
        return nullptr;
    }
    return out;
}

_DynaBuf* ZlibDecompress(const uint8_t* data, uint32_t n, uint32_t expected, uint32_t limit) {
    if (expected == 0 || expected > limit || (!data && n)) return nullptr;
    _DynaBuf* out = DynaBufResize(nullptr, std::max<uint32_t>(expected, 16384));
    if (!out) return nullptr;
    z_stream* z = static_cast<z_stream*>(calloc(1, sizeof(z_stream)));
    if (!z || inflateInit2(z, 15) != Z_OK) {
        free(z);
        free(out);
        return nullptr;
    }
    z->next_in = const_cast<Bytef*>(data);
    z->avail_in = n;
    bool ok = false;
    // One byte more than the limit allows: inflating into it means the data is too large.
    const uint64_t window = uint64_t(limit) + 1;
    for (;;) {
        uint32_t room = uint32_t(std::min<uint64_t>(out->capacity, window) - out->length);
        z->next_out = out->data + out->length;
        z->avail_out = room;
        int r = inflate(z, Z_SYNC_FLUSH);
        out->length = uint32_t(z->total_out);
        if (out->length > limit) break;
        if (r == Z_STREAM_END || r == Z_BUF_ERROR) {
            ok = true;
            break;
        }
        if (r != Z_OK) break;
        if (z->avail_out != 0) {
            ok = true;
            break;
        }
        out = DynaBufReserve(out, 262144);
        if (!out) break;
    }
    inflateEnd(z);
    free(z);
    if (!ok) {
        free(out);
        return nullptr;
    }
    return out;
}
