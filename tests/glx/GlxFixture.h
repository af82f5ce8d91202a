// What the GLX tests share: requests built in either byte order, message 100 sent through the
// entry, the reply unpacked, and contexts entered under a tag with a recording table behind a fake
// WGL binding. Portable; the test thread only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "GlRecorder.h"
#include "glx/GlxServer.h"

namespace glxtest {

// Bytes in a chosen byte order (true: the reverse of the local little-endian order).
struct Bytes {
    bool swapped = false;
    std::vector<uint8_t> b;

    explicit Bytes(bool swapped = false) : swapped(swapped) {}
    Bytes& u8(uint8_t v);
    Bytes& u16(uint16_t v);
    Bytes& u32(uint32_t v);
    Bytes& i32(int32_t v) { return u32(uint32_t(v)); }
    Bytes& f32(float v);
    Bytes& f64(double v);
    Bytes& raw(const std::vector<uint8_t>& bytes);
    Bytes& pad4();
    size_t size() const { return b.size(); }
};

// A GLX request: major 0x80, the minor, the length in units (from the fields, padded) and fields.
std::vector<uint8_t> Request(uint8_t minor, const Bytes& fields);
// Render: tag, then the commands (each built with Command).
std::vector<uint8_t> RenderRequest(bool swapped, uint32_t tag, const std::vector<std::vector<uint8_t>>& commands);
// One render command: u16 length, u16 opcode, body (padded to 4 bytes).
std::vector<uint8_t> Command(bool swapped, uint16_t opcode, const std::vector<uint8_t>& body);

// The fake WGL binding the fixture's screen slots use.
struct FakeBinding {
    int bindResult = 1, bindError = 0, hasDrawable = 1;
    int binds = 0;
};
FakeBinding& Binding();

struct Reply {
    uint8_t form = 0;  // prefix byte 1
    uint16_t clientIndex = 0;
    std::vector<uint8_t> header;  // 32 bytes
    std::vector<uint8_t> body;    // what follows the header (compressed form included)
};

struct GlxFixture {
    GlxFixture();
    ~GlxFixture();

    // Message 100 for the request; the handler's status.
    uint8_t send(const std::vector<uint8_t>& request, int clientIndex = 1, bool swapped = false,
                 uint16_t sequence = 0x1234, bool compress = false);
    // The pending minor-51 reply.
    Reply pendingReply() const;
    // A direct context whose driver table is the recording table, under a new tag of the client;
    // the client's state is made by a first request. The tag.
    uint32_t enterContext(int clientIndex = 1, bool direct = true);
    kvlc::glx::GlxContext* context(int clientIndex, uint32_t tag) const;
    // Runs a request through the dispatcher from a buffer of its own (kept in `request` until the
    // next call, so tests can look at what GL received): the status; the reply collected is in
    // `reply`, the record in `record`. The recorder is cleared first.
    int dispatch(std::vector<uint8_t> bytes, bool swapped, int clientIndex = 1);
    kvlc::glx::GlxScreen screen{};
    std::vector<uint8_t> request, reply;
    kvlc::glx::GlxRequestRecord record;
};

// zlib stream of the bytes (finished).
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Inflate(const std::vector<uint8_t>& bytes, size_t expected);

}  // namespace glxtest
