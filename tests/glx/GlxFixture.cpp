/*
 * Builds GLX requests byte by byte, hands them to the server code and unpacks what comes back. A
 * request takes one of two paths: send wraps it in a message for HandleGlxRequest and its answer
 * waits in MorvoPendingReply for pendingReply, while dispatch gives a record straight to
 * GlxDispatch and copies the answer out of GlxReplyBuffer. The client states, options, recorder
 * and fake binding are shared by the whole process, so the constructor resets them, the destructor
 * tears them down, and fixtures should live one after another.
 */
#include "GlxFixture.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "foundation/util/AppliedSettings.h"
#include "foundation/util/DynaBuf.h"
#include "glx/GlxRequestEntry.h"
#include "protocol/session/ZelDispatcher.h"
#include "xserver/NeighbourServices.h"
#include "xserver/Resource.h"

using namespace kvlc::glx;

namespace glxtest {

Bytes& Bytes::u8(uint8_t v) {
    b.push_back(v);
    return *this;
}
Bytes& Bytes::u16(uint16_t v) {
    // The swap comes before the copy: 0x1234 is stored as 34 12, or as 12 34 for a swapped client.
    if (swapped) v = __builtin_bswap16(v);
    uint8_t x[2];
    std::memcpy(x, &v, 2);
    b.insert(b.end(), x, x + 2);
    return *this;
}
Bytes& Bytes::u32(uint32_t v) {
    if (swapped) v = __builtin_bswap32(v);
    uint8_t x[4];
    std::memcpy(x, &v, 4);
    b.insert(b.end(), x, x + 4);
    return *this;
}
Bytes& Bytes::f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return u32(bits);
}
Bytes& Bytes::f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    // Swaps all eight bytes as one number, so 1.0 starts with 3F F0 for a swapped client; two u32
    // calls would have to exchange the halves as well.
    if (swapped) bits = __builtin_bswap64(bits);
    uint8_t x[8];
    std::memcpy(x, &bits, 8);
    b.insert(b.end(), x, x + 8);
    return *this;
}
// Copies without swapping, so the bytes must already be in the order of the client.
Bytes& Bytes::raw(const std::vector<uint8_t>& bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
}
Bytes& Bytes::pad4() {
    while (b.size() % 4) b.push_back(0);
    return *this;
}

std::vector<uint8_t> Request(uint8_t minor, const Bytes& fields) {
    Bytes r(fields.swapped);
    // Rounds the 4 header bytes plus the fields up to whole units: 5 bytes of fields give 12, so
    // the length says 3 and pad4 adds three zeros. The length field has 16 bits, which limits the
    // total to 65535 units.
    size_t total = (4 + fields.size() + 3) / 4 * 4;
    r.u8(0x80).u8(minor).u16(uint16_t(total / 4)).raw(fields.b).pad4();
    return r.b;
}

std::vector<uint8_t> Command(bool swapped, uint16_t opcode, const std::vector<uint8_t>& body) {
    Bytes c(swapped);
    // The length here counts bytes, padding included, where Request counts units of 4: a 5-byte
    // body gives 12.
    c.u16(uint16_t((4 + body.size() + 3) / 4 * 4)).u16(opcode).raw(body).pad4();
    return c.b;
}

std::vector<uint8_t> RenderRequest(bool swapped, uint32_t tag, const std::vector<std::vector<uint8_t>>& commands) {
    Bytes f(swapped);
    f.u32(tag);
    for (const auto& c : commands) f.raw(c);
    return Request(1, f);
}

// One shared instance, because the screen's slots are plain function pointers and cannot carry a
// fixture with them.
FakeBinding& Binding() {
    static FakeBinding b;
    return b;
}

namespace {

int FakeBind(GlDriverContext*, int, int* error) {
    ++Binding().binds;
    if (!Binding().bindResult) *error = Binding().bindError;
    return Binding().bindResult;
}
int FakeHasDrawable(GlDriverContext*) { return Binding().hasDrawable; }

}  // namespace

GlxFixture::GlxFixture() {
    // The static makes this run once per process; later fixtures reuse the resource tables.
    static bool resources = kvlc::xserver::InitServerResources();
    (void)resources;
    kvlc::xserver::SetClientLimitFromIdMask(0x001fffff);
    GlxOptions.openGlInUse = 1;
    kvlc::xserver::GlxReadyFlag = 1;
    Binding() = FakeBinding();
    screen.bindContext = FakeBind;
    screen.hasDrawable = FakeHasDrawable;
    TheRecorder().clear();
    TheRecorder().effect = nullptr;
    TheRecorder().missing.clear();
    std::memset(TheRecorder().answers, 0, sizeof TheRecorder().answers);
}

GlxFixture::~GlxFixture() {
    for (int i = 0; i < kGlxClientSlots; ++i) {
        GlxClientState* s = GlxClientStates[i];
        if (!s) continue;
        for (int32_t t = 0; t < s->contextCount; ++t) {
            if (GlxContext* c = s->contexts[t]) {
                // Takes back the marks enterContext sets by hand, so no context enters the
                // client's teardown as current or as named by an id.
                c->isCurrent = 0;
                c->idExists = 0;
            }
        }
        GlxClientGone(i);
        kvlc::xserver::RemoveClientIndexResources(i);
    }
    // The loop skips slots without GLX state, so index 0 is cleared here whether it had one or
    // not.
    kvlc::xserver::RemoveClientIndexResources(0);
    ResetGlxServer();
    GlxOptions.openGlInUse = 0;
    kvlc::xserver::GlxReadyFlag = 0;
    kvlc::xserver::GlxUsedFlag = 0;
    if (MorvoPendingReply.body) MorvoPendingReply.body->length = 0;
}

uint8_t GlxFixture::send(const std::vector<uint8_t>& request, int clientIndex, bool swapped, uint16_t sequence,
                         bool compress) {
    std::vector<uint8_t> body = compress ? Deflate(request) : request;
    // Five prefix bytes, low byte first: client 1 with sequence 0x1234 and a compressed body gives
    // 01 00 02 34 12. The swapped flag describes the request only; the prefix keeps its order.
    std::vector<uint8_t> message = {uint8_t(clientIndex), uint8_t(clientIndex >> 8),
                                    uint8_t((swapped ? 1 : 0) | (compress ? 2 : 0)), uint8_t(sequence),
                                    uint8_t(sequence >> 8)};
    message.insert(message.end(), body.begin(), body.end());
    // Empties the reply left by an earlier request, so that pendingReply throws when this one
    // produced none.
    if (MorvoPendingReply.body) MorvoPendingReply.body->length = 0;
    return HandleGlxRequest(message.data(), uint32_t(message.size()));
}

Reply GlxFixture::pendingReply() const {
    Reply r;
    const _DynaBuf* b = MorvoPendingReply.body;
    // 36 is the 4-byte prefix plus the 32-byte header; a reply of exactly that size has an empty
    // body.
    if (!b || b->length < 36) throw std::runtime_error("no pending reply");
    r.form = b->data[1];
    r.clientIndex = uint16_t(b->data[2] | b->data[3] << 8);
    r.header.assign(b->data + 4, b->data + 36);
    r.body.assign(b->data + 36, b->data + b->length);
    return r;
}

uint32_t GlxFixture::enterContext(int clientIndex, bool direct) {
    if (!GlxStateOf(clientIndex) || !GlxStateOf(clientIndex)->inUse) send(Request(50, Bytes()), clientIndex);
    GlxClientState* s = GlxStateOf(clientIndex);
    if (!s) throw std::runtime_error("no client state");
    auto* c = new GlxContext();
    c->driver = new GlDriverContext();
    FillRecordingTable(&c->driver->table);
    c->driver->tableFilled = true;
    // The context points into the fixture, so it has to be gone before screen is; the destructor
    // body runs before the members are destroyed.
    c->glxScreen = &screen;
    c->isDirect = direct;
    c->idExists = 1;
    c->isCurrent = 1;
    c->id = 0x400000 + uint32_t(clientIndex);
    screen.destroyContext = [](GlDriverContext* d) { delete d; };
    return AddContextTag(s, c);
}

int GlxFixture::dispatch(std::vector<uint8_t> bytes, bool swapped, int clientIndex) {
    // Moved into the member before its address is taken, because the record keeps a pointer into
    // it and not a copy.
    request = std::move(bytes);
    record = GlxRequestRecord();
    record.request = request.data();
    record.requestBytes = uint32_t(request.size());
    record.index = int16_t(clientIndex);
    // Two different bytes, so a sequence number written in the wrong order shows up in the reply.
    record.sequence = 0x0102;
    record.flags = swapped ? kGlxSwappedClient : 0;
    bool produced = false;
    GlxReplyBuffer.used = 0;
    GlxReplyBuffer.enableCount = 1;
    GlxReplyBuffer.produced = &produced;
    TheRecorder().clear();
    int status = GlxDispatch(&record);
    // The flag is a local of this call, so the shared buffer must not keep its address after the
    // return.
    GlxReplyBuffer.produced = nullptr;
    reply.clear();
    if (GlxReplyBuffer.bytes) reply.assign(GlxReplyBuffer.bytes, GlxReplyBuffer.bytes + GlxReplyBuffer.used);
    return status;
}

GlxContext* GlxFixture::context(int clientIndex, uint32_t tag) const {
    GlxClientState* s = GlxStateOf(clientIndex);
    // Tags count from 1, so tag 1 is entry 0; tag 0 and tags beyond contextCount give null.
    return s && tag >= 1 && tag <= uint32_t(s->contextCount) ? s->contexts[tag - 1] : nullptr;
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& bytes) {
    uLongf n = compressBound(uLong(bytes.size()));
    std::vector<uint8_t> out(n);
    if (compress2(out.data(), &n, bytes.data(), uLong(bytes.size()), 6) != Z_OK) throw std::runtime_error("deflate");
    // compress2 has replaced the upper bound in n with the size really written.
    out.resize(n);
    return out;
}

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& bytes, size_t expected) {
    std::vector<uint8_t> out(expected);
    z_stream z{};
    inflateInit(&z);
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = uInt(bytes.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    int rc = inflate(&z, Z_SYNC_FLUSH);
    inflateEnd(&z);
    // Z_OK is accepted too, so a stream that was flushed but never finished still unpacks. Output
    // stops at the expected size, and a shorter result is cut to total_out.
    if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("inflate");
    out.resize(z.total_out);
    return out;
}

}  // namespace glxtest
