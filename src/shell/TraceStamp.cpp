/*
 * Collects time stamps in one 64 KiB memory buffer and writes them to a CBOR file in large pieces,
 * which keeps the cost of a single stamp low. Opening puts the header into the buffer behind a
 * signature written directly, stamping appends pairs of an id and the ticks since the previous
 * stamp, and closing adds the end mark and flushes. The state is one global stream, and its open
 * flag decides whether stamping and closing do anything.
 */
#include "shell/TraceStamp.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/util/FileOpen.h"
#include "foundation/util/SettingsStore.h"
#include "protocol/session/SessionServices.h"

namespace {

constexpr size_t kBufferSize = 65536;
constexpr size_t kLargestStamp = 18;  // two 9-byte integers
// The performance counter's rate: 100-nanosecond ticks.
constexpr int64_t kFrequency = 10000000;
const uint8_t kSignature[14] = {'T', 'r', 'a', 'c', 'e', 'S', 't', 'a', 'm', 'p', 0x0D, 0x0A, 0x1A, 0x0A};

struct TraceStampStream {
    bool open = false;
    FILE* file = nullptr;
    uint8_t* buffer = nullptr;
    size_t fill = 0;
    int64_t previous = 0;
} g_stream;

int64_t ReadCounter() {
    // The monotonic clock does not go back when the system time is set, so differences never turn
    // negative. 2 s and 345 ns give 20000003 ticks.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * kFrequency + now.tv_nsec / 100;
}

uint8_t* PutText(uint8_t* out, const char* text, size_t length) {
    // The head carries the length in bytes, so no terminating null is written.
    out = putCborHead(0x60, out, length);
    memcpy(out, text, length);
    return out + length;
}

void WriteBuffer() {
    if (g_stream.fill) fwrite(g_stream.buffer, 1, g_stream.fill, g_stream.file);
    g_stream.fill = 0;
}

}  // namespace

// The low five bits hold a value below 24 directly; 24 to 27 announce 1, 2, 4 or 8 bytes that
// follow, highest first. With major 0x00, 300 becomes 0x19 0x01 0x2C.
uint8_t* putCborHead(uint8_t major, uint8_t* out, uint64_t value) {
    int bytes;
    if (value < 24) {
        *out++ = uint8_t(major | value);
        return out;
    } else if (value < 256) {
        *out++ = major | 24, bytes = 1;
    } else if (value <= 65535) {
        *out++ = major | 25, bytes = 2;
    } else if (value > 4294967295u) {
        *out++ = major | 27, bytes = 8;
    } else {
        *out++ = major | 26, bytes = 4;
    }
    for (int i = bytes - 1; i >= 0; --i) *out++ = uint8_t(value >> (8 * i));
    return out;
}

void openTraceStampFile() {
    if (g_stream.open || SettingsGetInt("TimestampTrace", 0) == 0) return;
    auto* buffer = static_cast<uint8_t*>(malloc(kBufferSize));
    if (!buffer) return;
    const time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    char name[64];
    snprintf(name, sizeof name, "KVL_trace_%04d_%02d_%02d_%02d_%02d_%02d.stamp", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    FILE* file = FileOpenUtf8(name, "wb");
    if (!file) {
        free(buffer);
        return;
    }
    // Unbuffered: a written buffer is in the file even when the process ends without closing it.
    setvbuf(file, nullptr, _IONBF, 0);
    fwrite(kSignature, 1, sizeof kSignature, file);

    // The header: 2 names, 256 of them of at most 17 bytes and a 3-byte head each, fits easily.
    uint8_t* out = buffer;
    *out++ = 0xA2;
    out = PutText(out, "Frequency", 9);
    out = putCborHead(0x00, out, uint64_t(kFrequency));
    out = PutText(out, "PredefinedNames", 15);
    *out++ = 0x99, *out++ = 0x01, *out++ = 0x00;
    // The position in this array is the id: 0 to 127 are starts, 128 to 255 ends, so 130 is named
    // "End Request 2".
    for (const char* format : {"Start Request %d", "End Request %d"})
        for (int id = 0; id < 128; ++id) {
            char text[32];
            const int n = snprintf(text, sizeof text, format, id);
            out = PutText(out, text, size_t(n));
        }
    *out++ = 0xBF;

    g_stream.file = file;
    g_stream.buffer = buffer;
    // The header stays in the buffer and goes out with the first flush.
    g_stream.fill = size_t(out - buffer);
    g_stream.previous = ReadCounter();
    g_stream.open = true;
}

bool TraceStampsOn() { return g_stream.open; }

void writeTraceStamp(uint32_t id) {
    if (!g_stream.open) return;
    // Makes room before encoding, so a stamp is never split: at a fill of 65518 the 18 bytes still
    // fit, at 65519 the buffer is written first.
    if (g_stream.fill + kLargestStamp > kBufferSize) WriteBuffer();
    const int64_t counter = ReadCounter();
    const int64_t delta = counter - g_stream.previous;
    g_stream.previous = counter;
    uint8_t* out = g_stream.buffer + g_stream.fill;
    out = putCborHead(0x00, out, id);
    out = putCborHead(0x00, out, uint64_t(delta));
    g_stream.fill = size_t(out - g_stream.buffer);
}

void closeTraceStampFile() {
    if (!g_stream.open) return;
    if (g_stream.fill == kBufferSize) WriteBuffer();
    // The break byte that ends the open map of stamps; the check above leaves room for it.
    g_stream.buffer[g_stream.fill++] = 0xFF;
    WriteBuffer();
    fclose(g_stream.file);
    free(g_stream.buffer);
    // Back to the defaults, so that another file can be opened later.
    g_stream = TraceStampStream();
}
