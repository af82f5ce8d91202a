// Hot paths of the codecs: chunk expansion against calling zstd and LZ4 directly, every pixel
// routine member against the portable one, image packet decoding in megapixels per second, and
// JPEG decoding against TurboJPEG's own decoding of the same image.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <turbojpeg.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "media/ChunkDecoder.h"
#include "media/ImageCoder.h"
#include "media/JpegCoder.h"
#include "media/PixelRoutineMembers.h"
#include "media/PixelRoutines.h"

using Bytes = std::vector<uint8_t>;

namespace {

// A screen-like picture: flat areas, gradients and some noise, as 4-byte R, G, B, X pixels.
Bytes Screen(int w, int h) {
    // The fixed seed makes each call give the same picture, so benchmarks that build or compress
    // it separately still work on identical bytes.
    std::mt19937 rng(1);
    Bytes px(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            // Cells of 8 by 12 pixels, one in seven of them noisy: on rows 0 to 11 the cells
            // starting at x = 0, 56, 112 and so on. Each band of 12 rows down moves them 8 pixels
            // left, so on rows 12 to 23 the first one starts at x = 48.
            bool text = (x / 8 + y / 12) % 7 == 0;
            // Noise stays within 0 to 63. Elsewhere red follows x and wraps every 256 pixels,
            // which gives the compressors long repeats next to the noisy cells.
            p[0] = text ? uint8_t(rng() & 0x3F) : uint8_t(x);
            p[1] = text ? 0 : uint8_t(y);
            p[2] = uint8_t(200 + (x & 15));
            p[3] = 0;
        }
    return px;
}

// The picture is built on the first call and then shared by the zstd and LZ4 benchmarks: 1024 *
// 512 * 4 = 2,097,152 bytes. Callers get a reference to the one copy and must not change it.
const Bytes& Raw() {
    static Bytes raw = Screen(1024, 512);
    return raw;
}

// --- chunk expansion ---------------------------------------------------------------------------

void BM_ChunkZstd(benchmark::State& state) {
    const Bytes& raw = Raw();
    Bytes z(ZSTD_compressBound(raw.size()));
    // The buffer starts at the worst-case bound so that compression cannot run out of room, and is
    // then cut to the size actually written.
    z.resize(ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 3));
    Bytes chunk(z.size() + 1);
    // The reset bit is needed because the loop feeds this same chunk to one decoder again and
    // again: each pass has to start a new stream instead of continuing the last. The whole byte is
    // 0xA4, and the zstd data follows it directly.
    chunk[0] = 0x80 | 0x20 | 4;  // reset, zstd, shift 4
    std::memcpy(chunk.data() + 1, z.data(), z.size());
    // Made outside the loop so that its construction is not timed, as the context in BM_DirectZstd
    // is.
    ChunkDecoder d;
    for (auto _ : state) benchmark::DoNotOptimize(DecompressChunk(&d, chunk.data(), uint32_t(chunk.size())));
    // Throughput counts expanded bytes, not compressed ones, so this figure compares directly with
    // BM_DirectZstd whatever the compression ratio.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
}

void BM_DirectZstd(benchmark::State& state) {
    const Bytes& raw = Raw();
    Bytes z(ZSTD_compressBound(raw.size()));
    z.resize(ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 3));
    Bytes out(raw.size());
    // One context and one output buffer serve the whole run. Creating them per iteration would
    // charge allocation to zstd and flatter the chunk decoder in the comparison.
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    for (auto _ : state) benchmark::DoNotOptimize(ZSTD_decompressDCtx(ctx, out.data(), out.size(), z.data(), z.size()));
    ZSTD_freeDCtx(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
}

void BM_ChunkLz4(benchmark::State& state) {
    const Bytes& raw = Raw();
    // One byte more than the LZ4 bound leaves room for the header at z[0]. The compressor writes
    // from z[1] on and is told of one byte less, so it still has the full bound.
    Bytes z(size_t(LZ4_compressBound(int(raw.size()))) + 1);
    int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(z.data() + 1),
                                 int(raw.size()), int(z.size() - 1));
    // n counts only the LZ4 data; the extra 1 keeps the header byte in the chunk.
    z.resize(size_t(n) + 1);
    z[0] = 0x10 | 6;
    ChunkDecoder d;
    for (auto _ : state) benchmark::DoNotOptimize(DecompressChunk(&d, z.data(), uint32_t(z.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
}

void BM_DirectLz4(benchmark::State& state) {
    const Bytes& raw = Raw();
    Bytes z(size_t(LZ4_compressBound(int(raw.size()))));
    // The capacity passed to the compressor is read before the outer resize runs, so it is still
    // the full bound; only afterwards is the vector cut to the compressed size.
    z.resize(size_t(LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(z.data()),
                                         int(raw.size()), int(z.size()))));
    Bytes out(raw.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(LZ4_decompress_safe(reinterpret_cast<const char*>(z.data()),
                                                     reinterpret_cast<char*>(out.data()), int(z.size()),
                                                     int(out.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
}

BENCHMARK(BM_ChunkZstd);
BENCHMARK(BM_DirectZstd);
BENCHMARK(BM_ChunkLz4);
BENCHMARK(BM_DirectLz4);

// --- pixel routines: every feature word the processor allows ----------------------------------

struct Word {
    // Feature bits handed to PixelRoutinesInstall, except for 0xFFFFFFFF, which Install takes as a
    // sign to put back the portable members without calling it.
    uint32_t word;
    // Names the extension Use checks for and labels the result; null marks the portable row.
    const char* ext;
};
// Each row after "sse2" adds one feature bit to the row before it, so neighbouring results show
// what that extension gains. The row's index is the benchmark argument. Word 0 is not the portable
// row: it still goes through PixelRoutinesInstall.
const Word kWords[] = {{0xFFFFFFFF, nullptr},  // portable members (no install)
                       {0, "sse2"},
                       {CPU_SSSE3, "ssse3"},
                       {CPU_SSSE3 | CPU_SSE41, "sse4.1"},
                       {CPU_SSSE3 | CPU_SSE41 | CPU_AVX, "avx"},
                       {CPU_SSSE3 | CPU_SSE41 | CPU_AVX | CPU_AVX2, "avx2"},
                       {CPU_SSSE3 | CPU_SSE41 | CPU_AVX | CPU_AVX2 | CPU_GFNI, "gfni"}};

// The names are compared one by one because __builtin_cpu_supports accepts only a string literal,
// not a variable. SSE2 needs no check, being part of the x86-64 baseline, and the last return
// serves the one remaining name, "gfni". A new row needs its own test here, or it would be judged
// by the gfni one.
bool Use(const Word& w) {
    if (!w.ext) return true;
    std::string e = w.ext;
    if (e == "sse2") return true;
    if (e == "ssse3") return __builtin_cpu_supports("ssse3");
    if (e == "sse4.1") return __builtin_cpu_supports("sse4.1");
    if (e == "avx") return __builtin_cpu_supports("avx");
    if (e == "avx2") return __builtin_cpu_supports("avx2");
    return __builtin_cpu_supports("gfni");
}

// The table as the word makes it; the portable row restores the initial members.
bool Install(benchmark::State& state, const Word& w) {
    // A false return obliges the caller to leave before its timing loop; the row then shows up as
    // skipped instead of running instructions the processor lacks.
    if (!Use(w)) {
        state.SkipWithError("processor lacks the extension");
        return false;
    }
    if (w.word == 0xFFFFFFFF) {
        namespace P = pixel_portable;
        // The table is shared and keeps its members from one benchmark to the next, so the
        // portable row has to set each member it measures. A benchmark for another routine needs
        // its member added here, or its portable row may time whatever was installed last.
        PixelRoutines.YCoCgPlanarDeltaToPixels.set(P::YCoCgPlanarDeltaToPixels);
        PixelRoutines.YCoCgPlanarToPixels.set(P::YCoCgPlanarToPixels);
        PixelRoutines.JpegYCoCgToPixels.set(P::JpegYCoCgToPixels);
        PixelRoutines.JpegPixelsToYCoCg.set(P::JpegPixelsToYCoCg);
        PixelRoutines.PixelsToYCoCgPlanar.set(P::PixelsToYCoCgPlanar);
        PixelRoutines.DeltaDecode1.set(P::DeltaDecode1);
        PixelRoutines.DeltaDecode3.set(P::DeltaDecode3);
        PixelRoutines.Pack1BitIndices.set(P::Pack1BitIndices);
        PixelRoutines.Pack4BitIndices.set(P::Pack4BitIndices);
        PixelRoutines.ReverseBitsInBytes.set(P::ReverseBitsInBytes);
        PixelRoutines.Rgb24ToPixels.set(P::Rgb24ToPixels);
        // Only entry 2 is restored, the one BM_Repack24 calls.
        PixelRoutines.PixelsToRgb24[2].set(P::PixelsToRgb24Order2);
    } else {
        PixelRoutinesInstall(w.word);
    }
    state.SetLabel(w.ext ? w.ext : "portable");
    return true;
}

constexpr int kPixels = 65536;

// The three planes lie end to end in one vector, at offsets 0, 65536 and 131072, and yield 4 bytes
// per pixel, 262144 in all. The other planar benchmarks use the same layout.
void BM_YCoCgPlanarDeltaToPixels(benchmark::State& state) {
    if (!Install(state, kWords[state.range(0)])) return;
    Bytes planes(3 * kPixels, 3), px(4 * kPixels);
    for (auto _ : state)
        PixelRoutines.YCoCgPlanarDeltaToPixels(3, px.data(), planes.data(), planes.data() + kPixels,
                                               planes.data() + 2 * kPixels, kPixels);
    state.SetItemsProcessed(int64_t(state.iterations()) * kPixels);
}

void BM_JpegYCoCgToPixels(benchmark::State& state) {
    if (!Install(state, kWords[state.range(0)])) return;
    Bytes planes(3 * kPixels, 100), px(4 * kPixels);
    for (auto _ : state)
        PixelRoutines.JpegYCoCgToPixels(3, px.data(), planes.data(), planes.data() + kPixels,
                                        planes.data() + 2 * kPixels, kPixels);
    state.SetItemsProcessed(int64_t(state.iterations()) * kPixels);
}

void BM_JpegPixelsToYCoCg(benchmark::State& state) {
    if (!Install(state, kWords[state.range(0)])) return;
    // The reverse direction: px is the source, a flat 77, and the planes are written.
    Bytes planes(3 * kPixels), px(4 * kPixels, 77);
    for (auto _ : state)
        PixelRoutines.JpegPixelsToYCoCg(2, px.data(), planes.data(), planes.data() + kPixels,
                                        planes.data() + 2 * kPixels, kPixels);
    state.SetItemsProcessed(int64_t(state.iterations()) * kPixels);
}

void BM_PixelsToYCoCgPlanar(benchmark::State& state) {
    if (!Install(state, kWords[state.range(0)])) return;
    Bytes planes(3 * kPixels), px(4 * kPixels, 77);
    for (auto _ : state)
        PixelRoutines.PixelsToYCoCgPlanar(2, px.data(), planes.data(), planes.data() + kPixels,
                                          planes.data() + 2 * kPixels, kPixels);
    state.SetItemsProcessed(int64_t(state.iterations()) * kPixels);
}

void BM_DeltaDecode(benchmark::State& state) {
    if (!Install(state, kWords[state.range(0)])) return;
    // Both decoders work in place, so each pass starts from what the pass before left; the 1s are
    // only the first input. The buffer is not refilled, which keeps the timing to the decoding
    // itself.
    Bytes b(4 * kPixels, 1);
    for (auto _ : state) {
        PixelRoutines.DeltaDecode1(b.data(), b.size());
        PixelRoutines.DeltaDecode3(b.data(), b.size());
    }
    // Doubled because two decoders each go over the whole buffer: 2 * 262144 = 524288 bytes per
    // iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()) * 2);
}

void BM_PackIndices(benchmark::State& state) {
    if (!Install(state, kWords[state.range(0)])) return;
    Bytes b(kPixels);
    for (auto _ : state) {
        // Packing overwrites its own input, so the indices are written anew before each call,
        // within the range of the width: 0 or 1 for one bit, 0 to 15 for four. These fills are
        // timed too, so the gap between two rows looks smaller than the packing alone would show.
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i & 1);
        PixelRoutines.Pack1BitIndices(b.data(), b.size());
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i & 15);
        PixelRoutines.Pack4BitIndices(b.data(), b.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPixels * 2);
}

void BM_ReverseBits(benchmark::State& state) {
    if (!Install(state, kWords[state.range(0)])) return;
    // 0xB4 is 10110100 in binary, which reverses to 00101101, 0x2D: not a palindrome, so the bytes
    // really change.
    Bytes src(kPixels, 0xB4), dst(kPixels);
    for (auto _ : state) PixelRoutines.ReverseBitsInBytes(dst.data(), src.data(), kPixels);
    state.SetBytesProcessed(int64_t(state.iterations()) * kPixels);
}

void BM_Repack24(benchmark::State& state) {
    if (!Install(state, kWords[state.range(0)])) return;
    Bytes rgb(3 * kPixels, 9), px(4 * kPixels);
    for (auto _ : state) {
        // A round trip: the first call fills px from rgb and the second writes rgb back from px.
        // Each counts its pixels, hence the factor of 2 in the items.
        PixelRoutines.Rgb24ToPixels(3, px.data(), rgb.data(), kPixels);
        PixelRoutines.PixelsToRgb24[2](rgb.data(), px.data(), kPixels);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPixels * 2);
}

// DenseRange includes its upper end, hence the - 1: seven rows give arguments 0 to 6. A row added
// to kWords is picked up without a change here.
#define KVLC_PIXEL_BENCH(fn) BENCHMARK(fn)->DenseRange(0, int(sizeof kWords / sizeof kWords[0]) - 1)
KVLC_PIXEL_BENCH(BM_YCoCgPlanarDeltaToPixels);
KVLC_PIXEL_BENCH(BM_JpegYCoCgToPixels);
KVLC_PIXEL_BENCH(BM_JpegPixelsToYCoCg);
KVLC_PIXEL_BENCH(BM_PixelsToYCoCgPlanar);
KVLC_PIXEL_BENCH(BM_DeltaDecode);
KVLC_PIXEL_BENCH(BM_PackIndices);
KVLC_PIXEL_BENCH(BM_ReverseBits);
KVLC_PIXEL_BENCH(BM_Repack24);

// --- image packets -----------------------------------------------------------------------------

// Decoding of a 1024 x 512 depth-24 image coded as the server might: 0 raw, 1 zlib, 2 planar
// YCoCg with delta and zlib, 3 a 200-colour palette with zlib.
void BM_ImageDecode(benchmark::State& state) {
    // The pixel benchmarks may have left the portable or a lesser row in the shared table, so the
    // members for this processor are installed again before decoding is timed.
    PixelRoutinesInstall(GetCpuFeatures());
    const int w = 1024, h = 512, n = w * h;
    Bytes px = Screen(w, h);
    Bytes coded;
    uint32_t flags = 0;
    Bytes rgb(size_t(n) * 3);
    // The portable routine is called directly, so the test input does not depend on which members
    // are installed.
    pixel_portable::PixelsToRgb24Order2(rgb.data(), px.data(), uint32_t(n));
    switch (state.range(0)) {
        case 0: coded = rgb; break;
        case 1:
        case 2: {
            Bytes data = rgb;
            if (state.range(0) == 2) {
                // Three planes of n = 524288 bytes each, at offsets 0, 524288 and 1048576: as many
                // bytes as the RGB data they replace.
                data.assign(size_t(n) * 3, 0);
                pixel_portable::PixelsToYCoCgPlanarDelta(2, px.data(), &data[0], &data[size_t(n)], &data[2 * size_t(n)],
                                                         n);
                flags = ImageYCoCg | ImageDelta;
            }
            _DynaBuf* z = ZlibCompress(data.data(), uint32_t(data.size()));
            coded.assign(z->data, z->data + z->length);
            // The compressed buffer belongs to the caller, so it is freed once its bytes are
            // copied.
            free(z);
            // Or-ed in so that case 2 keeps its YCoCg and delta flags, while case 1 ends with zlib
            // alone.
            flags |= ImageZlib;
            break;
        }
        default: {
            // Red takes 200 values in runs of 97 pixels while green and blue are zero, so the
            // image has exactly 200 colours. Pixel 19400 (97 * 200) starts again at 0, and as 97
            // does not divide 1024 the runs shift from row to row.
            for (int i = 0; i < n; ++i)
                px[size_t(i) * 4] = uint8_t((i / 97) % 200), px[size_t(i) * 4 + 1] = 0, px[size_t(i) * 4 + 2] = 0;
            ImageRecord r;
            r.depth = 24, r.pixelOrder = 2, r.flags = ImagePalette | ImageZlib, r.pixels = px.data();
            // The encoder may use px as its working space, since nothing reads it after this.
            r.pixelsLength = uint32_t(px.size()), r.pixelsMayBeOverwritten = 1;
            ImageEncode(&r);
            coded.assign(r.coded, r.coded + r.codedLength);
            // The flags are taken back from the record after encoding, so the decoder is told what
            // the encoder left there. Both they and the coded bytes are copied out before the
            // record is released.
            flags = r.flags;
            ImageRecordRelease(&r);
        }
    }
    Bytes out(size_t(n) * 4);
    for (auto _ : state) {
        // The copy is part of the timed work and weighs most for the raw case, where it is the
        // full 1,572,864 bytes.
        Bytes copy = coded;  // delta coding undoes in place
        ImageRecord r;
        r.width = w, r.height = h, r.depth = 24, r.pixelOrder = 3, r.flags = flags;
        r.coded = copy.data(), r.codedLength = uint32_t(copy.size());
        r.pixels = out.data(), r.pixelsLength = uint32_t(out.size());
        if (!ImageDecode(&r)) state.SkipWithError("decode failed");
        ImageRecordRelease(&r);
    }
    // One iteration is 1024 * 512 = 524288 pixels, 0.524288 megapixels; kIsRate divides the sum by
    // the elapsed time.
    state.counters["Mpixels"] = benchmark::Counter(double(n) * double(state.iterations()) / 1e6,
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImageDecode)->DenseRange(0, 3);

// --- JPEG ------------------------------------------------------------------------------------

Bytes Jpeg(bool ycocg) {
    Bytes px = Screen(1024, 512);
    ImageRecord r;
    r.width = 1024, r.height = 512, r.depth = 24, r.pixelOrder = 2, r.jpegQuality = 85, r.jpegSubsampling = 2;
    r.flags = ycocg ? uint32_t(ImageJpegYCoCg) : 0u;
    r.pixels = px.data(), r.pixelsLength = uint32_t(px.size());
    JpegEncode(&r);
    // Copied before the release, because the coded bytes are reached through the record.
    Bytes out(r.coded, r.coded + r.codedLength);
    ImageRecordRelease(&r);
    return out;
}

void BM_JpegDecode(benchmark::State& state) {
    PixelRoutinesInstall(GetCpuFeatures());
    Bytes jpeg = Jpeg(state.range(0) == 1);
    Bytes out(1024 * 512 * 4);
    state.SetLabel(state.range(0) ? "YCoCg" : "YCbCr");
    for (auto _ : state) {
        // Unlike in BM_ImageDecode, no width, height or depth is given: a JPEG carries its
        // dimensions in its own header.
        ImageRecord r;
        r.flags = ImageJpeg, r.pixelOrder = 3;
        r.coded = jpeg.data(), r.codedLength = uint32_t(jpeg.size());
        r.pixels = out.data(), r.pixelsLength = uint32_t(out.size());
        if (!ImageDecode(&r)) state.SkipWithError("decode failed");
    }
    // 0.5 * 1.048576 = 0.524288, the megapixels of one 1024 x 512 image.
    state.counters["Mpixels"] = benchmark::Counter(0.5 * 1.048576 * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JpegDecode)->Arg(0)->Arg(1);

// The reference for BM_JpegDecode with argument 0, as both decode what Jpeg(false) returns. The
// YCoCg variant has no counterpart here.
void BM_TurboJpegDecode(benchmark::State& state) {
    Bytes jpeg = Jpeg(false);
    Bytes out(1024 * 512 * 4);
    tjhandle tj = tjInitDecompress();
    // A pitch of 0 means tightly packed rows, 1024 * 4 bytes each, which is what out is sized for.
    for (auto _ : state) tjDecompress2(tj, jpeg.data(), jpeg.size(), out.data(), 1024, 0, 512, TJPF_BGRX, 0);
    tjDestroy(tj);
    state.counters["Mpixels"] = benchmark::Counter(0.5 * 1.048576 * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TurboJpegDecode);

}  // namespace
