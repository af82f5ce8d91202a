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

// The zstd stream continues until all input is used and the decompressor holds no more output:
// the output window is always one byte larger than the limit allows, so that output stopping
// exactly at a full window is never mistaken for the end.
void ExpandZstd(ChunkDecoder* d, const uint8_t* src, uint32_t n, uint64_t estimate, uint64_t limit) {
    ZSTD_inBuffer in = {src, n, 0};
    for (;;) {
        uint64_t length = DynaBufLength(d->output);
        uint64_t room = std::min(estimate, limit + 1 - length);
        d->output = DynaBufReserve(d->output, uint32_t(room));
        if (!d->output) return;
        _DynaBuf* b = d->output;
        ZSTD_outBuffer out = {b->data, size_t(std::min<uint64_t>(b->capacity, limit + 1)), b->length};
        const size_t inBefore = in.pos, outBefore = out.pos;
        size_t r = ZSTD_decompressStream(d->stream, &out, &in);
        if (ZSTD_isError(r)) {
            LogPrintRaw("Zstd decompression error: %s\n", ZSTD_getErrorName(r));
            b->length = 0;
            return;
        }
        b->length = uint32_t(out.pos);
        if (out.pos > limit) {
            LogPrintRaw("Zstd decompression error: Target size too large\n");
            b->length = 0;
            return;
        }
        if (out.pos < out.size) {
            // All input used and everything flushed, or (never expected) a call without progress.
            if (in.pos == in.size || (in.pos == inBefore && out.pos == outBefore)) return;
            continue;
        }
        estimate *= 2;  // the window filled: grow at least twofold
    }
}

void ExpandLz4(ChunkDecoder* d, const uint8_t* src, uint32_t n, uint64_t estimate, uint64_t limit) {
    if (n > uint32_t(INT_MAX)) {
        LogPrintRaw("LZ4 decompression error: Target size too large\n");
        return;
    }
    // An LZ4 block expands at most about 255-fold: a larger room only helps a corrupt block.
    limit = std::min(limit, uint64_t(n) * 256 + 64);
    estimate = std::min(estimate, limit);
    for (;;) {
        if (d->output) d->output->length = 0;
        d->output = DynaBufReserve(d->output, uint32_t(estimate));
        if (!d->output) return;
        _DynaBuf* b = d->output;
        int room = int(std::min<uint64_t>({b->capacity, limit, uint64_t(INT_MAX)}));
        int r = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(b->data), int(n), room);
        if (r >= 0) {
            b->length = uint32_t(r);
            return;
        }
        if (estimate >= limit) {
            LogPrintRaw("LZ4 decompression error: Target size too large\n");
            b->length = 0;
            return;
        }
        estimate = std::min(estimate * 2, limit);
    }
}

}  // namespace

_DynaBuf* DecompressChunk(ChunkDecoder* d, const uint8_t* chunk, uint32_t n) {
    if (!d || !chunk || n == 0) return nullptr;
    const uint8_t h = chunk[0];
    if ((h & ChunkReset) || !d->stream) {
        if (!d->stream) d->stream = ZSTD_createDStream();
        if (!d->stream) return nullptr;
        ZSTD_initDStream(d->stream);
    }
    if (n == 1) return nullptr;
    const uint64_t limit = d->limit ? std::min(d->limit, kChunkExpansionLimit) : kChunkExpansionLimit;
    // The first estimate; a larger one than the limit would only reserve memory that cannot be used.
    const uint64_t estimate = std::min(uint64_t(n - 1) << (h & 15), limit);
    if (d->output) d->output->length = 0;
    switch ((h >> 4) & 7) {
        case ChunkMethodZstd: ExpandZstd(d, chunk + 1, n - 1, estimate, limit); break;
        case ChunkMethodLz4: ExpandLz4(d, chunk + 1, n - 1, estimate, limit); break;
        default: break;  // no data
    }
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
