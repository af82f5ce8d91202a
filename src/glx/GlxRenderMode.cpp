// Feedback and selection rendering, Flush and Finish, GetString and the program-text queries.
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/util/AppliedSettings.h"
#include "glx/GlxServer.h"
#include "glx/GlxSingle.h"

namespace kvlc::glx {

namespace {

// Serves GL requests whose answers depend on server-held buffers or edited text. The core handlers
// go through Enter, which makes the tag's context current before CurrentGlDispatch is used; the
// program-text queries do that step themselves. FeedbackBuffer and SelectBuffer size buffers that
// the context keeps and GL fills, and a later RenderMode sends their contents back. Replies are a
// header followed by whole words, both appended to the shared reply buffer.
constexpr uint32_t kGlFeedback = 0x1C01, kGlSelect = 0x1C02;
constexpr uint32_t kGlRenderModeQuery = 0x0C40, kGlProgramLength = 0x8627;

// Length check and the tag's context (at 4): the context, or null with *status set.
GlxContext* Enter(GlxClientState* s, uint8_t* req, uint32_t units, int* status) {
    if (s->client->requestLength != units) {
        *status = BadLength;
        return nullptr;
    }
    int error = Success;
    GlxContext* c = ForceCurrentContext(s, GlxRead32(req + 4, GlxSwapped(s)), &error);
    if (!c) *status = error;
    return c;
}

int Header(const GlxClientState* s, uint32_t length, uint32_t at8, uint32_t at12, uint32_t at16) {
    const uint32_t words[3] = {at8, at12, at16};
    return AppendGlxReplyHeader(s, length, words, 3);
}

// Bytes padded to whole words after a header (length in words, size at 12 or 16).
int TextReply(const GlxClientState* s, const char* text, uint32_t bytes, bool sizeAt16) {
    uint32_t words = (bytes + 3) / 4;
    if (Header(s, words, 0, sizeAt16 ? 0 : bytes, sizeAt16 ? bytes : 0) != Success) return BadAlloc;
    if (!words) return Success;
    std::string padded(size_t(words) * 4, '\0');
    std::memcpy(padded.data(), text, bytes);
    return AppendGlxReply(int32_t(padded.size()), padded.data()) == int32_t(padded.size()) ? Success : BadAlloc;
}

// Grows a context buffer to size values; false (buffer unchanged) when it cannot, or when the
// buffer would pass the largest answer (its values go back in one reply).
template <class V>
bool Grow(V*& buffer, int32_t& capacity, int32_t size) {
    if (size <= capacity) return true;
    if (int64_t(size) * int64_t(sizeof(V)) > kGlxMaxAnswerBytes) return false;
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated, and the context must keep it.
    auto* grown = static_cast<V*>(std::realloc(buffer, size_t(size) * sizeof(V)));
    if (!grown) return false;
    buffer = grown;
    capacity = size;
    return true;
}

int FeedbackBuffer(GlxClientState* s, uint8_t* req) {
    int status = Success;
    GlxContext* c = Enter(s, req, 4, &status);
    if (!c) return status;
    int32_t size = int32_t(GlxRead32(req + 8, GlxSwapped(s)));
    uint32_t type = GlxRead32(req + 12, GlxSwapped(s));
    if (!Grow(c->feedbackBuffer, c->feedbackSize, size)) {
        s->client->errorValue = uint32_t(size);
        return BadAlloc;
    }
    // GL keeps this pointer and writes through it during later rendering, so the memory belongs to
    // the context and outlives the request.
    CurrentGlDispatch->glFeedbackBuffer(size, type, c->feedbackBuffer);
    c->hasPendingRendering = 1;
    return Success;
}

int SelectBuffer(GlxClientState* s, uint8_t* req) {
    int status = Success;
    GlxContext* c = Enter(s, req, 3, &status);
    if (!c) return status;
    int32_t size = int32_t(GlxRead32(req + 8, GlxSwapped(s)));
    if (!Grow(c->selectBuffer, c->selectSize, size)) {
        s->client->errorValue = uint32_t(size);
        return BadAlloc;
    }
    CurrentGlDispatch->glSelectBuffer(size, c->selectBuffer);
    c->hasPendingRendering = 1;
    return Success;
}

// The words taken by the first hits records of a selection buffer of capacity words (each record
// 3 + its name count); a walk that would leave the buffer stops at its end.
int32_t HitRecordWords(const uint32_t* buffer, int32_t capacity, int32_t hits) {
    // Kept in 64 bits because a name count read from the buffer can be close to 2^32. With name
    // counts 2 and 0 the records take 5 and 3 words, so two hits give 8; with a capacity of 6 the
    // result is 6.
    int64_t at = 0;
    for (int32_t h = 0; h < hits && at < capacity; ++h) at += 3 + int64_t(buffer[at]);
    return at > capacity ? capacity : int32_t(at);
}

int RenderMode(GlxClientState* s, uint8_t* req) {
    int status = Success;
    GlxContext* c = Enter(s, req, 3, &status);
    if (!c) return status;
    uint32_t mode = GlxRead32(req + 8, GlxSwapped(s));
    // The return value describes the mode being left: a value count for feedback, a hit count for
    // selection, negative when the buffer overflowed.
    int32_t r = CurrentGlDispatch->glRenderMode(mode);
    GLint actual = 0;
    // GL may refuse the requested mode, so the mode is read back. On a refusal the context's
    // recorded mode stays, no data is sent and the reply names the mode still in force.
    CurrentGlDispatch->glGetIntegerv(kGlRenderModeQuery, &actual);
    uint32_t* data = nullptr;
    int32_t n = 0;
    uint32_t newMode = uint32_t(actual);
    if (uint32_t(actual) == mode) {
        // Tests the recorded old mode, which is why renderMode is updated only after the data has
        // been chosen.
        if (c->renderMode == kGlFeedback) {
            n = r < 0 ? c->feedbackSize : (r > c->feedbackSize ? c->feedbackSize : r);
            data = reinterpret_cast<uint32_t*>(c->feedbackBuffer);
        } else if (c->renderMode == kGlSelect) {
            n = r < 0 ? c->selectSize : HitRecordWords(c->selectBuffer, c->selectSize, r);
            data = c->selectBuffer;
        }
        c->renderMode = mode;
        newMode = mode;
    }
    if (!data) n = 0;
    // Swapping happens in place and must follow HitRecordWords, which reads the name counts in
    // native order.
    if (GlxSwapped(s) && n) SwapArray32(data, uint32_t(n));
    if (Header(s, uint32_t(n), uint32_t(r), uint32_t(n), newMode) != Success) return BadAlloc;
    if (n && AppendGlxReply(n * 4, data) != n * 4) return BadAlloc;
    return Success;
}

int FlushOrFinish(GlxClientState* s, uint8_t* req, bool finish) {
    int status = Success;
    GlxContext* c = Enter(s, req, 2, &status);
    if (!c) return status;
    if (finish)
        CurrentGlDispatch->glFinish();
    else
        CurrentGlDispatch->glFlush();
    // Both calls push out the queued rendering, so the mark set by the buffer requests is dropped
    // here.
    c->hasPendingRendering = 0;
    MarkContextWindowDirty(c);
    // Finish sends an empty reply that the client waits for; Flush has none.
    return finish ? Header(s, 0, 0, 0, 0) : Success;
}

int Flush(GlxClientState* s, uint8_t* req) { return FlushOrFinish(s, req, false); }
int Finish(GlxClientState* s, uint8_t* req) { return FlushOrFinish(s, req, true); }

// The leading decimal fraction of a version text (0 when there is none).
double VersionNumber(const char* text) { return text ? std::strtod(text, nullptr) : 0; }

int GetString(GlxClientState* s, uint8_t* req) {
    int status = Success;
    GlxContext* c = Enter(s, req, 3, &status);
    if (!c) return status;
    (void)c;
    uint32_t name = GlxRead32(req + 8, GlxSwapped(s));
    const char* gl = reinterpret_cast<const char*>(CurrentGlDispatch->glGetString(name));
    const std::string& vendor = GlxServerStrings[7];
    const std::string& renderer = GlxServerStrings[6];
    const std::string& version = GlxServerStrings[0];
    std::string owned;
    const char* result = gl;
    bool haveOwned = false;
    if (name == 0x1F00 && !vendor.empty()) {
        result = vendor.c_str();
    } else if (name == 0x1F01 && !renderer.empty()) {
        result = renderer.c_str();
    } else if (name == 0x1F02 && gl) {
        const char* limit = GlxGlVersionLimit();
        // Only the leading number counts: "4.6.0 X" compares as 4.6. With a limit of 1.4 and no
        // configured version, the answer becomes "1.4 (4.6.0 X)"; a driver at or below the limit
        // keeps its own text.
        if (VersionNumber(gl) > VersionNumber(limit)) {
            if (!version.empty()) {
                result = version.c_str();
            } else {
                owned = std::string(limit) + " (" + gl + ")";
                haveOwned = true;
            }
        }
    } else if (name == 0x1F03) {
        // Two passes leave only names known to the driver, the client and the server alike. If
        // memory runs out in either pass, the result stays null and an empty text is answered.
        char* first = CombineExtensionStrings(gl, s->clientExtensions);
        char* all = first ? CombineExtensionStrings(first, GlxGlExtensions()) : nullptr;
        std::free(first);
        if (all) owned = all;
        haveOwned = all != nullptr;
        result = nullptr;
        std::free(all);
    }
    if (haveOwned) result = owned.c_str();
    // The size includes the terminator, so an empty string is sent as 1 byte and a null one as 0.
    uint32_t d = result ? uint32_t(std::strlen(result) + 1) : 0;
    return TextReply(s, result, d, false);
}

// GetProgramStringARB (1308) and GetProgramStringNV (1299): target or id at 12, name at 16.
template <bool Arb>
int GetProgramString(GlxClientState* s, uint8_t* req) {
    int error = Success;
    // The tag is at 8 here, not 4, because the vendor code takes the word at 4.
    GlxContext* c = ForceCurrentContext(s, GlxRead32(req + 8, GlxSwapped(s)), &error);
    if (s->client->requestLength != 5) return BadLength;
    if (!c) return error;
    uint32_t target = GlxRead32(req + 12, GlxSwapped(s));
    uint32_t pname = GlxRead32(req + 16, GlxSwapped(s));
    GLint n = 0;
    if (Arb)
        CurrentGlDispatch->glGetProgramivARB(target, kGlProgramLength, &n);
    else
        CurrentGlDispatch->glGetProgramivNV(target, kGlProgramLength, &n);
    if (n == 0) return Header(s, 0, 0, 0, 0);
    if (n < 0 || int64_t(n) + 1 > kGlxMaxAnswerBytes) return BadLength;
    // The answer buffer stays with the client state and is reused, growing only when a longer
    // program is asked for.
    if (s->answerBufferSize < n + 1) {
        auto* grown = static_cast<uint8_t*>(std::realloc(s->answerBuffer, size_t(n) + 1));
        if (!grown) return BadAlloc;
        s->answerBuffer = grown;
        s->answerBufferSize = n + 1;
    }
    // Cleared first so that an error from an earlier call is not blamed on this one. If the query
    // sets it, the buffer may hold old bytes, so an empty reply goes out instead.
    GlxGlErrorFlag = 0;
    if (Arb)
        CurrentGlDispatch->glGetProgramStringARB(target, pname, s->answerBuffer);
    else
        CurrentGlDispatch->glGetProgramStringNV(target, pname, s->answerBuffer);
    if (GlxGlErrorFlag) return Header(s, 0, 0, 0, 0);
    return TextReply(s, reinterpret_cast<const char*>(s->answerBuffer), uint32_t(n), true);
}

}  // namespace

char* CombineExtensionStrings(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) b = "";
    size_t la = std::strlen(a), lb = std::strlen(b);
    const char* shorter = lb < la ? b : a;
    const char* other = lb < la ? a : b;
    // The caller frees the result. "A B" and "B C A" give "A B ", in the order of the shorter
    // list; on equal lengths a sets the order.
    char* result = static_cast<char*>(std::malloc(la + lb + 2));
    if (!result) return nullptr;
    size_t used = 0;
    result[0] = '\0';
    auto words = [](const char* text, auto&& each) {
        const char* p = text;
        while (*p) {
            while (*p == ' ') ++p;
            const char* start = p;
            while (*p && *p != ' ') ++p;
            if (p > start) each(start, size_t(p - start));
        }
    };
    words(shorter, [&](const char* token, size_t tokenLength) {
        words(other, [&](const char* word, size_t wordLength) {
            // Whole words are compared, so a name that is only a prefix of another does not match.
            if (wordLength != tokenLength || std::memcmp(word, token, tokenLength) != 0) return;
            // Every append is a token of the shorter list: at most its length plus one per word.
            if (used + tokenLength + 1 > la + lb + 1) return;
            std::memcpy(result + used, token, tokenLength);
            used += tokenLength;
            result[used++] = ' ';
            result[used] = '\0';
        });
    });
    return result;
}

void InstallGlxRenderModeHandlers(GlxHandlerPair* single, GlxHandlerPair* vendor) {
    // The same function fills both slots because each handler reads its fields through GlxSwapped.
    single[105] = {FeedbackBuffer, FeedbackBuffer};
    single[106] = {SelectBuffer, SelectBuffer};
    single[107] = {RenderMode, RenderMode};
    single[108] = {Finish, Finish};
    single[129] = {GetString, GetString};
    single[142] = {Flush, Flush};
    int arb = LookupGlxOpcode(GlxVendorInfo, 1308), nv = LookupGlxOpcode(GlxVendorInfo, 1299);
    // An unknown opcode looks up as -1 and must not index the table.
    if (arb >= 0) vendor[arb] = {GetProgramString<true>, GetProgramString<true>};
    if (nv >= 0) vendor[nv] = {GetProgramString<false>, GetProgramString<false>};
}

}  // namespace kvlc::glx
