/*
 * Checks chunk expansion and the zlib buffer functions against data made with the zstd, LZ4 and
 * zlib libraries themselves. A chunk is one header byte and a body: Chunk joins them, and Expand
 * runs the result through a ChunkDecoder and copies out what comes back. In the header, 0x80
 * restarts the zstd stream, 0x20 selects zstd, 0x10 selects LZ4, and the low four bits shift the
 * size estimate. A decoder keeps its zstd stream and output buffer between chunks, so the order of
 * calls on one decoder matters. LogCapture lets the tests tell failures apart by their messages.
 */
#include <catch2/catch.hpp>

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../foundation/LogCapture.h"
#include "media/ChunkDecoder.h"

using Bytes = std::vector<uint8_t>;

namespace {

// The same seed gives the same bytes on every run, because the output of mt19937 is fixed by the
// standard. The last word may overshoot n and is cut off.
Bytes Text(size_t n, unsigned seed) {
    // Compressible but not trivial: words from a small vocabulary.
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "window ", "pixmap ", "x "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % 7];
        b.insert(b.end(), w, w + strlen(w));
    }
    b.resize(n);
    return b;
}

// Pieces of one zstd stream, each ended by a flush.
std::vector<Bytes> ZstdPieces(const std::vector<Bytes>& parts) {
    // One context serves all parts, so a later piece continues the frame and may refer back to
    // earlier data; it cannot be decoded on its own.
    ZSTD_CCtx* c = ZSTD_createCCtx();
    std::vector<Bytes> out;
    for (auto& p : parts) {
        Bytes o(ZSTD_compressBound(p.size()) + 64);
        ZSTD_outBuffer ob = {o.data(), o.size(), 0};
        ZSTD_inBuffer ib = {p.data(), p.size(), 0};
        while (true) {
            size_t r = ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_flush);
            REQUIRE(!ZSTD_isError(r));
            // A flush is complete only when zstd returns 0, meaning that nothing is left in its
            // internal buffers, and all input has been taken.
            if (r == 0 && ib.pos == ib.size) break;
        }
        o.resize(ob.pos);
        out.push_back(o);
    }
    ZSTD_freeCCtx(c);
    return out;
}

// Every byte is first filled with the header, then all but the first are overwritten by the body.
Bytes Chunk(uint8_t header, const Bytes& body) {
    Bytes c(body.size() + 1, header);
    std::copy(body.begin(), body.end(), c.begin() + 1);
    return c;
}

// A bare LZ4 block does not record its expanded size, so the decoder has to work from an estimate.
Bytes Lz4Block(const Bytes& raw) {
    Bytes o(LZ4_compressBound(int(raw.size())));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(o.data()),
                                 int(raw.size()), int(o.size()));
    o.resize(size_t(n));
    return o;
}

// A null result and an empty buffer both come back as empty Bytes; isNull tells them apart. The
// bytes are copied because the decoder reuses its buffer for the next chunk.
Bytes Expand(ChunkDecoder& d, const Bytes& chunk, bool* isNull = nullptr) {
    _DynaBuf* b = DecompressChunk(&d, chunk.data(), uint32_t(chunk.size()));
    if (isNull) *isNull = b == nullptr;
    return b ? Bytes(b->data, b->data + b->length) : Bytes();
}

}  // namespace

TEST_CASE("zstd chunks continue one stream and reset on request") {
    LogCapture log;
    Bytes a = Text(5000, 1), b = Text(7000, 2);
    auto pieces = ZstdPieces({a, b});
    ChunkDecoder d;
    CHECK(Expand(d, Chunk(0x80 | 0x20 | 2, pieces[0])) == a);
    CHECK(Expand(d, Chunk(0x20 | 2, pieces[1])) == b);
    CHECK(!log.contains("error"));

    SECTION("the second piece after a reset fails with the library's message") {
        bool isNull = false;
        // The reset discards the stream, and this piece begins in the middle of a frame. The
        // failure yields an empty buffer, not null.
        CHECK(Expand(d, Chunk(0x80 | 0x20 | 2, pieces[1]), &isNull).empty());
        CHECK(!isNull);
        CHECK(log.contains("Zstd decompression error: "));
    }
    SECTION("a header-only chunk with bit 7 yields null and still resets the stream") {
        ChunkDecoder e;
        CHECK(Expand(e, Chunk(0x80 | 0x20, pieces[0])) == a);
        bool isNull = false;
        // Null alone does not show that the reset took place; the next chunk does, by failing
        // although it would have continued the stream.
        Expand(e, Bytes{0x80}, &isNull);
        CHECK(isNull);
        CHECK(Expand(e, Chunk(0x20, pieces[1])).empty());
        CHECK(log.contains("Zstd decompression error: "));
    }
}

TEST_CASE("a chunk grows beyond its estimate, and drains the decompressor before it stops") {
    LogCapture log;
    SECTION("a 1 MB expansion of a small chunk with shift 0") {
        // A single repeated byte shrinks to under 200 bytes, so an estimate without any shift is
        // far too small and the buffer has to grow.
        Bytes big(1 << 20, 'q');
        auto piece = ZstdPieces({big})[0];
        CHECK(piece.size() < 200);
        ChunkDecoder d;
        CHECK(Expand(d, Chunk(0x80 | 0x20, piece)) == big);
    }
    SECTION("expansions that fill the buffer exactly do not leak into the next chunk") {
        // A first reservation of at most 16384 bytes gives a capacity of 17400 bytes.
        for (size_t size : {17400u, 17399u, 17401u, 2 * 17400u + 1016u}) {
            INFO("size " << size);
            Bytes a = Text(size, 3), b = Text(300, 4);
            auto pieces = ZstdPieces({a, b});
            ChunkDecoder d;
            CHECK(Expand(d, Chunk(0x80 | 0x20, pieces[0])) == a);
            // With a full buffer zstd may still hold output of the first chunk. If the decoder
            // stopped there, those bytes would turn up at the front of this one.
            CHECK(Expand(d, Chunk(0x20, pieces[1])) == b);
        }
    }
    SECTION("an LZ4 block with too small an estimate is retried until it fits") {
        Bytes raw = Text(100000, 5);
        Bytes block = Lz4Block(raw);
        ChunkDecoder d;
        CHECK(Expand(d, Chunk(0x10, block)) == raw);
        CHECK(Expand(d, Chunk(0x10 | 4, block)) == raw);  // reused buffer, new estimate
    }
}

TEST_CASE("chunks without data, and malformed chunks") {
    LogCapture log;
    ChunkDecoder d;
    bool isNull = false;
    CHECK(DecompressChunk(nullptr, reinterpret_cast<const uint8_t*>("x"), 1) == nullptr);
    CHECK(DecompressChunk(&d, nullptr, 5) == nullptr);
    uint8_t h = 0x20;
    CHECK(DecompressChunk(&d, &h, 0) == nullptr);
    Expand(d, Chunk(0x00, Bytes{1, 2, 3}), &isNull);
    CHECK(isNull);  // no buffer was ever made
    // 0x30 contains both the zstd and the LZ4 bit yet selects neither: the method bits count as
    // one value.
    Expand(d, Chunk(0x30, Bytes{1, 2, 3}), &isNull);
    CHECK(isNull);
    // Once there is a buffer, a method without data yields it empty.
    auto piece = ZstdPieces({Text(1000, 6)})[0];
    Expand(d, Chunk(0x20, piece));
    for (uint8_t m : {0x00, 0x30, 0x40, 0x70}) {
        CHECK(Expand(d, Chunk(m, Bytes{9, 9}), &isNull).empty());
        CHECK(!isNull);
    }
    SECTION("a corrupt LZ4 block ends as too large, within the limit") {
        // LZ4 reports a corrupt block and too small a target alike, with a negative result, so
        // retries go on until the limit ends them. A low limit keeps that short.
        d.limit = 1 << 20;
        CHECK(Expand(d, Chunk(0x10, Bytes{0xF0, 0xFF, 0xFF, 0xFF, 0xFF}), &isNull).empty());
        CHECK(log.contains("LZ4 decompression error: Target size too large\n"));
    }
}

TEST_CASE("the expansion of a chunk is capped") {
    LogCapture log;
    const uint32_t limit = 100000;
    SECTION("zstd") {
        // The limit itself is still allowed and one byte more is not; 4 MiB goes far beyond it.
        for (size_t size : {size_t(limit), size_t(limit) + 1, size_t(4) << 20}) {
            INFO("size " << size);
            Bytes raw(size, 7);
            ChunkDecoder d;
            d.limit = limit;
            // Shift 15 asks for the largest estimate the header can express, so the cap is tested
            // together with a generous estimate.
            Bytes out = Expand(d, Chunk(0x80 | 0x20 | 15, ZstdPieces({raw})[0]));
            if (size <= limit) {
                CHECK(out == raw);
            } else {
                CHECK(out.empty());
                CHECK(log.contains("Zstd decompression error: Target size too large\n"));
                // The refusal must come before the buffer has grown to hold the 4 MiB.
                CHECK(DynaBufCapacity(d.output) < 4 * limit);
            }
        }
    }
    SECTION("LZ4") {
        for (size_t size : {size_t(limit), size_t(limit) + 1}) {
            Bytes raw(size, 7);
            ChunkDecoder d;
            d.limit = limit;
            Bytes out = Expand(d, Chunk(0x10 | 15, Lz4Block(raw)));
            CHECK(out == (size <= limit ? raw : Bytes()));
        }
        CHECK(log.contains("LZ4 decompression error: Target size too large\n"));
    }
}

TEST_CASE("zlib buffers") {
    SECTION("compression: short, compressible and incompressible input") {
        Bytes b255(255, 0), b256(256, 0);
        // 255 bytes are refused although zeros compress well, while 256 are accepted: input below
        // that length is not compressed.
        CHECK(ZlibCompress(b255.data(), 255) == nullptr);
        _DynaBuf* z = ZlibCompress(b256.data(), 256);
        REQUIRE(z);
        REQUIRE(z->length >= 6);
        CHECK((z->data[0] == 0x78 && z->data[1] == 0x9C));
        // These four bytes end a zlib sync flush. The stream is left open, so no checksum follows;
        // with the two header bytes this explains the minimum length of 6.
        CHECK(Bytes(z->data + z->length - 4, z->data + z->length) == Bytes{0x00, 0x00, 0xFF, 0xFF});
        free(z);
        std::mt19937 rng(9);
        Bytes noise(300);
        for (auto& x : noise) x = uint8_t(rng());
        // Random bytes do not shrink, and null is returned instead of a result larger than the
        // input.
        CHECK(ZlibCompress(noise.data(), 300) == nullptr);
    }
    SECTION("round trip with any expected size, and finished streams") {
        Bytes raw = Text(500000, 8);
        _DynaBuf* z = ZlibCompress(raw.data(), uint32_t(raw.size()));
        REQUIRE(z);
        // The expected size is only a starting point: 1 has to grow a great deal, 4,000,000 is too
        // much, and the length is exact either way.
        for (uint32_t expected : {1u, 1000u, 500000u, 4000000u}) {
            _DynaBuf* back = ZlibDecompress(z->data, z->length, expected);
            REQUIRE(back);
            CHECK(Bytes(back->data, back->data + back->length) == raw);
            free(back);
        }
        CHECK(ZlibDecompress(z->data, z->length, 0) == nullptr);
        free(z);
        uLongf n = compressBound(uLong(raw.size()));
        Bytes finished(n);
        // Unlike ZlibCompress, compress2 finishes the stream and adds a checksum; both endings
        // must be accepted. n goes in as the capacity and comes out as the length used.
        REQUIRE(compress2(finished.data(), &n, raw.data(), uLong(raw.size()), 9) == Z_OK);
        _DynaBuf* back = ZlibDecompress(finished.data(), uint32_t(n), 4 * uint32_t(n));
        REQUIRE(back);
        CHECK(Bytes(back->data, back->data + back->length) == raw);
        free(back);
    }
    SECTION("inflation is bounded and corrupt data fails") {
        Bytes zeros(2000000, 0);
        _DynaBuf* z = ZlibCompress(zeros.data(), uint32_t(zeros.size()));
        REQUIRE(z);
        CHECK(ZlibDecompress(z->data, z->length, 1000, 1999999) == nullptr);
        _DynaBuf* ok = ZlibDecompress(z->data, z->length, 1000, 2000000);
        REQUIRE(ok);
        CHECK(ok->length == 2000000);
        free(ok);
        // An expected size above the limit is refused at once, even though the data itself would
        // just fit.
        CHECK(ZlibDecompress(z->data, z->length, 2000001, 2000000) == nullptr);
        z->data[3] ^= 0xFF;
        z->data[4] ^= 0x5A;
        _DynaBuf* bad = ZlibDecompress(z->data, z->length, 1000);
        // Damage behind the two header bytes may still inflate to something, so either null or a
        // different length counts as detected.
        CHECK((bad == nullptr || bad->length != 2000000));
        free(bad);
        free(z);
        Bytes garbage{0x12, 0x34, 0x56};
        CHECK(ZlibDecompress(garbage.data(), 3, 100) == nullptr);
    }
}

TEST_CASE("a chunk expands in steps of a given size") {
    LogCapture log;
    const Bytes raw(64u << 20, 0);
    Bytes body(ZSTD_compressBound(raw.size()));
    body.resize(ZSTD_compress(body.data(), body.size(), raw.data(), raw.size(), 1));
    const Bytes chunk = Chunk(0x80 | 0x20, body);
    ChunkDecoder d;
    ChunkExpansion e;
    REQUIRE(ChunkExpansionStart(&d, e, chunk.data(), uint32_t(chunk.size())));
    _DynaBuf* out = nullptr;
    uint64_t total = 0;
    int steps = 0;
    while (!e.done) {
        // Emptying the buffer before passing it back lets every step reuse it, so 64 MiB pass
        // through without being held at once. The first step gets null and supplies the buffer,
        // which the test frees at the end.
        if (out) out->length = 0;
        out = ChunkExpansionStep(&d, e, out, 1u << 20);
        REQUIRE(out);
        CHECK(out->length <= 1u << 20);
        total += out->length;
        ++steps;
    }
    free(out);
    CHECK(!e.failed);
    CHECK(total == raw.size());
    // 64 MiB in steps of at most 1 MiB needs at least 64; more are fine, as a step may deliver
    // less.
    CHECK(steps >= 64);
    // Without any data, or cut short: nothing to expand.
    CHECK_FALSE(ChunkExpansionStart(&d, e, chunk.data(), 1));
    // A failed start also sets done, so a loop like the one above would not run a step.
    CHECK(e.done);
}
