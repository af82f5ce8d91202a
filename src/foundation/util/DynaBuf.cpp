/*
 * Grows a byte buffer by replacing its single heap block: append asks reserve for room, and
 * reserve asks resize for a larger block. The old pointer is invalid after each call, even one
 * returning null, so callers must store the result.
 */
#include "foundation/util/DynaBuf.h"

#include <cstdlib>
#include <cstring>

#include "foundation/util/Log.h"

namespace {
constexpr uint64_t kHeader = 8;
constexpr uint64_t kMaxTotal = 0xFFFFFFFFull + kHeader;
}  // namespace

_DynaBuf* DynaBufResize(_DynaBuf* buf, uint32_t n) {
    if (buf && n < buf->length) n = buf->length;  // never cut the content
    // Header included, blocks are multiples of 1024 bytes: n = 1016 gives capacity 1016, n = 1017
    // gives 2040.
    uint64_t total = (uint64_t(n) + kHeader + 1023) & ~uint64_t(1023);
    if (total - kHeader > 0xFFFFFFFFull) total = kMaxTotal;
    uint64_t current = buf ? uint64_t(buf->capacity) + kHeader : 0;
    if (total == current) return buf;

    uint32_t length = buf ? buf->length : 0;
    _DynaBuf* fresh;
    // An empty buffer is freed and allocated afresh, as it holds nothing to copy.
    if (length != 0) {
        fresh = static_cast<_DynaBuf*>(realloc(buf, size_t(total)));
        if (!fresh) free(buf);
    } else {
        free(buf);
        fresh = static_cast<_DynaBuf*>(malloc(size_t(total)));
    }
    if (!fresh) {
        DiagReport("Fatal: insufficient memory (require %zu)\n", size_t(total));
        return nullptr;
    }
    fresh->length = length;
    fresh->capacity = uint32_t(total - kHeader);
    return fresh;
}

_DynaBuf* DynaBufReserve(_DynaBuf* buf, uint32_t n) {
    uint32_t length = DynaBufLength(buf);
    uint32_t capacity = DynaBufCapacity(buf);
    uint64_t want = uint64_t(length) + n;
    if (want > 0xFFFFFFFFull) {
        DiagReport("Attempt to reserve more than 4GB (len %u require %u)\n", length, n);
        return buf;
    }
    if (want <= capacity) return buf;
    uint64_t growth = n;
    if (growth < 16384) growth = 16384;
    // Doubling keeps repeated appends cheap. An empty buffer asked for 10 bytes gets capacity
    // 17400.
    if (growth < capacity) growth = capacity;
    uint64_t requested = uint64_t(capacity) + growth;
    if (requested > 0xFFFFFFFFull) requested = 0xFFFFFFFFull;
    return DynaBufResize(buf, uint32_t(requested));
}

_DynaBuf* DynaBufAppend(_DynaBuf* buf, const void* bytes, uint32_t n) {
    if (!bytes || n == 0) return buf;
    buf = DynaBufReserve(buf, n);
    if (!buf) return nullptr;
    // Reserve returns the buffer unchanged beyond 4 GB, so the room is tested again before
    // copying.
    if (uint64_t(buf->length) + n > buf->capacity) return buf;
    memcpy(buf->data + buf->length, bytes, n);
    buf->length += n;
    return buf;
}
