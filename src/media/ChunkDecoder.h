// Expansion of compressed chunks (the payload of a compressed packet) and zlib buffers.
#pragma once

#include <cstdint>

#include "foundation/util/DynaBuf.h"

struct ZSTD_DCtx_s;

// The largest expansion of one chunk, and of one zlib buffer, unless a caller sets its own.
inline constexpr uint32_t kChunkExpansionLimit = 256u << 20;
inline constexpr uint32_t kZlibInflateLimit = 256u << 20;

// Decoder state of one connection, used by one thread. Successive zstd chunks are pieces of one
// zstd stream that share its history.
struct ChunkDecoder {
    ZSTD_DCtx_s* stream = nullptr;  // made on the first chunk, reset on request
    _DynaBuf* output = nullptr;     // expansion of the latest chunk; the caller takes it
    uint32_t limit = 0;             // largest expansion of one chunk; 0 means kChunkExpansionLimit

    ChunkDecoder() = default;
    ChunkDecoder(const ChunkDecoder&) = delete;
    ChunkDecoder& operator=(const ChunkDecoder&) = delete;
    ~ChunkDecoder();
};

// Chunk header byte: bit 7 resets the zstd stream; bits 6-4 the method; bits 3-0 the size shift
// of the first estimate of the expanded size, (n - 1) << shift.
enum : uint8_t { ChunkReset = 0x80, ChunkMethodLz4 = 1, ChunkMethodZstd = 2 };

// Expands one chunk of n bytes into the decoder's output buffer and returns it (length 0 when the
// chunk expanded to nothing or failed). Null when the decoder or chunk is null, n is 0 or 1, or
// memory ran out. Expansion beyond the decoder's limit fails with "Target size too large".
_DynaBuf* DecompressChunk(ChunkDecoder* decoder, const uint8_t* chunk, uint32_t n);

// One chunk expanded in steps, for a caller that takes the expansion piece by piece.
struct ChunkExpansion {
    const uint8_t* input = nullptr;  // the compressed data after the header byte (not owned)
    uint32_t inputLength = 0;
    uint32_t inputUsed = 0;
    uint8_t method = 0;
    uint64_t estimate = 0;  // the next step's first output window
    uint64_t limit = 0;     // largest expansion of the chunk
    uint64_t produced = 0;  // bytes expanded so far
    bool done = false;      // nothing more comes: the chunk ended, failed or holds no data
    bool failed = false;    // logged; what was produced before stays valid
};

// Prepares the expansion of a chunk of n bytes with the decoder's stream (reset when the header
// asks). False, with e.done set, for the cases where DecompressChunk returns null before
// expanding.
bool ChunkExpansionStart(ChunkDecoder* d, ChunkExpansion& e, const uint8_t* chunk, uint32_t n);
// Appends the next at most `most` expanded bytes behind into's length (a zstd stream; an LZ4
// block comes whole in one step), growing `into` as needed. Returns the buffer, or null when
// memory ran out (the old buffer is then released).
_DynaBuf* ChunkExpansionStep(ChunkDecoder* d, ChunkExpansion& e, _DynaBuf* into, uint32_t most);

// zlib data (15-bit window, ended by a sync flush, not finished) in a new buffer; null when the
// input is shorter than 256 bytes, does not become smaller, or the library fails.
_DynaBuf* ZlibCompress(const uint8_t* bytes, uint32_t n);

// Inflates zlib data, finished or ended by a sync flush, into a new buffer. expected (not 0)
// chooses the first capacity; null on failure, for expected 0 or above limit, or when the
// inflated data would pass limit bytes.
_DynaBuf* ZlibDecompress(const uint8_t* data, uint32_t n, uint32_t expected, uint32_t limit = kZlibInflateLimit);
