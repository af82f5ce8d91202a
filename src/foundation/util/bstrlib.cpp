/*
 * Implements counted strings: a record holds a buffer, the text length slen and the buffer size
 * mlen, and the text is kept NUL-terminated as well. Growth goes through BstrAlloc, and record
 * formatting through FormatInto, which retries with a larger buffer until the text fits. The free
 * functions report failure as null or -1. CBString is itself such a record, so it passes itself to
 * these functions and turns their failures into CBStringException. Sources that lie in the
 * target's own buffer are copied before that buffer is replaced.
 */
#include "foundation/util/bstrlib.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One below INT_MAX, so that the length plus its NUL still fits an int.
constexpr int kMaxLen = INT_MAX - 1;  // 2147483646

// Record with an exact buffer of `cap` bytes holding an empty text; null when memory runs out.
bstring NewRecord(int cap) {
    bstring b = static_cast<bstring>(malloc(sizeof(tagbstring)));
    if (!b) return nullptr;
    // cap must be at least 1, because the NUL of the empty text is written below.
    b->data = static_cast<unsigned char*>(malloc(size_t(cap)));
    if (!b->data) {
        free(b);
        return nullptr;
    }
    b->mlen = cap;
    b->slen = 0;
    b->data[0] = 0;
    return b;
}

// Tests the whole buffer, not just the text. The addresses are compared as integers, since
// ordering pointers into unrelated blocks has no defined result.
bool Inside(const void* p, const_bstring b) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto lo = reinterpret_cast<uintptr_t>(b->data);
    return a >= lo && a < lo + uintptr_t(b->mlen);
}

// Scratch formatting (steps 1 to 4). `room` is the first n; the buffer is grown by BstrAlloc.
// On success returns 0 with the text in `b`; on failure -1.
int FormatInto(bstring b, int n, const char* fmt, va_list args) {
    for (;;) {
        va_list copy;
        // vsnprintf uses up its argument list, so each round works on a fresh copy.
        va_copy(copy, args);
        int r = vsnprintf(reinterpret_cast<char*>(b->data), size_t(n) + 1, fmt, copy);
        va_end(copy);
        b->data[n] = 0;
        b->slen = int(strlen(reinterpret_cast<char*>(b->data)));
        // The buffer must hold at least n + 1 bytes on entry. Only a text shorter than n is
        // accepted; one of exactly n is formatted again. With n = 16 and a text of 40, the first
        // round sets n to 40, the second fills it exactly and doubles n to 80, and the third
        // succeeds. The length comes from strlen, so a NUL produced by the format ends the text.
        if (b->slen < n) return 0;
        if (r > n) {
            n = r;
        } else if (n > kMaxLen / 2) {
            return -1;
        } else {
            n *= 2;
        }
        if (n > kMaxLen - 2 || BstrAlloc(b, n + 2) != 0) return -1;
    }
}

// First guess for the text's length: twice the format's length, at least 16. A format of 20
// characters gives 40, one of 5 gives 16. The -1 for an oversized format is refused by both
// callers of the formatter.
int FirstRoom(const char* fmt) {
    size_t len = strlen(fmt);
    if (len > size_t(kMaxLen / 2)) return -1;
    int n = int(len) * 2;
    return n < 16 ? 16 : n;
}

// Function-layer scratch record with room for n + 2 bytes (smaller when memory is short).
bstring ScratchFormat(int n, const char* fmt, va_list args) {
    if (n < 0 || n > kMaxLen - 2) return nullptr;
    bstring b = NewRecord(n + 2);
    if (!b) {
        // When memory is short, formatting starts with n = 1, which needs just 2 bytes; FormatInto
        // then tries to grow from there.
        n = 1;
        b = NewRecord(3);
        if (!b) b = NewRecord(2);
        if (!b) return nullptr;
    }
    if (FormatInto(b, n, fmt, args) != 0) {
        BstrDestroy(b);
        return nullptr;
    }
    return b;
}

}  // namespace

// Also false for a destroyed record and for one with mlen <= 0, which marks a text that must not
// be written. Functions that check this first therefore refuse both.
bool BstrIsValid(const_bstring b) { return b && b->data && b->slen >= 0 && b->mlen > 0 && b->mlen >= b->slen; }

// Gives the smallest power of two above n, with 8 as the minimum: 7 gives 8, 8 gives 16, 16 gives
// 32. From 2^30 on, n is returned unchanged, since doubling would overflow an int.
int BstrSnapUpSize(int n) {
    if (n < 8) return 8;
    if (n >= 1073741824) return n;
    unsigned v = 16;
    while (v <= unsigned(n)) v <<= 1;
    return int(v);
}

// Makes room for n bytes of text plus the NUL and never shrinks. For n = 20 and a 16-byte buffer,
// the new size is 32. The buffer may move, so pointers into the old one are invalid after success;
// on failure the record is unchanged.
int BstrAlloc(bstring b, int n) {
    if (!BstrIsValid(b) || n < 1 || n > kMaxLen) return -1;
    if (n + 1 < b->mlen) return 0;
    int cap = BstrSnapUpSize(n + 1);
    if (cap <= b->mlen) return 0;

    unsigned char* buf = nullptr;
    // With the text filling at most 7/8 of the buffer, a new block is used and just the text is
    // copied: for mlen 16, that is up to 14 bytes. A fuller buffer goes to realloc, which may
    // extend it in place. The 64-bit products cannot overflow.
    if (int64_t(7) * b->mlen >= int64_t(8) * b->slen) {
        buf = static_cast<unsigned char*>(malloc(size_t(cap)));
        if (buf) {
            memcpy(buf, b->data, size_t(b->slen));
            free(b->data);
        }
    }
    if (!buf) {
        buf = static_cast<unsigned char*>(realloc(b->data, size_t(cap)));
        if (!buf) {
            // The rounded size was refused, so try the exact one before giving up.
            cap = n + 1;
            buf = static_cast<unsigned char*>(realloc(b->data, size_t(cap)));
            if (!buf) return -1;
        }
    }
    b->data = buf;
    b->mlen = cap;
    // The malloc path copied the text without its NUL.
    b->data[b->slen] = 0;
    return 0;
}

// The block may contain NUL bytes, as the length alone decides. Null is accepted only with length
// 0 and gives an empty record; the caller releases the result with BstrDestroy.
bstring BstrFromBlock(const void* block, int len) {
    if (len < 0 || (!block && len > 0) || len > kMaxLen) return nullptr;
    bstring b = NewRecord(BstrSnapUpSize(len + (len == 0 ? 2 : 1)));
    if (!b) return nullptr;
    if (len) memcpy(b->data, block, size_t(len));
    b->slen = len;
    b->data[len] = 0;
    return b;
}

bstring BstrFromCString(const char* text) {
    if (!text) return nullptr;
    size_t len = strlen(text);
    if (len > size_t(kMaxLen)) return nullptr;
    return BstrFromBlock(text, int(len));
}

bstring BstrCopy(const_bstring src) {
    if (!BstrIsValid(src)) return nullptr;
    if (src->slen >= kMaxLen) return nullptr;
    bstring b = NewRecord(BstrSnapUpSize(src->slen + 1));
    // Falls back to the exact size: a text of 20 bytes asks for 32 first, then 21.
    if (!b) b = NewRecord(src->slen + 1);
    if (!b) return nullptr;
    memcpy(b->data, src->data, size_t(src->slen));
    b->slen = src->slen;
    b->data[b->slen] = 0;
    return b;
}

int BstrConcat(bstring dst, const_bstring src) {
    if (!BstrIsValid(dst) || !BstrIsValid(src)) return -1;
    // Both lengths are read before anything changes, because src may be dst itself.
    int dlen = dst->slen, slen = src->slen;
    if (int64_t(dlen) + slen > kMaxLen - 1) return -1;
    bstring copy = nullptr;
    const unsigned char* from = src->data;
    if (dst->mlen <= dlen + slen + 1) {
        // Growing may free the buffer src points into, so such a source is copied first. Without
        // growth the buffer stays put and memmove copes with overlap.
        if (Inside(src->data, dst)) {
            copy = BstrCopy(src);
            if (!copy) return -1;
            from = copy->data;
        }
        if (BstrAlloc(dst, dlen + slen + 1) != 0) {
            if (copy) BstrDestroy(copy);
            return -1;
        }
    }
    memmove(dst->data + dlen, from, size_t(slen));
    dst->slen = dlen + slen;
    dst->data[dst->slen] = 0;
    if (copy) BstrDestroy(copy);
    return 0;
}

int BstrAppendChar(bstring b, char c) {
    if (!BstrIsValid(b) || b->slen > kMaxLen - 2) return -1;
    if (BstrAlloc(b, b->slen + 2) != 0) return -1;
    b->data[b->slen++] = static_cast<unsigned char>(c);
    b->data[b->slen] = 0;
    return 0;
}

int BstrAppendBlock(bstring b, const void* block, int len) {
    // A null block is refused even when len is 0.
    if (!BstrIsValid(b) || !block || len < 0) return -1;
    if (int64_t(b->slen) + len > kMaxLen - 1) return -1;
    int nl = b->slen + len;
    // A block that lies in the record's own buffer would move with it: copy it first.
    bstring copy = nullptr;
    // The new text needs nl + 1 bytes: with mlen 8, slen 5 and len 3, nl is 8 and the buffer must
    // grow.
    if (b->mlen <= nl) {
        if (Inside(block, b)) {
            copy = BstrFromBlock(block, len);
            if (!copy) return -1;
            block = copy->data;
        }
        if (BstrAlloc(b, nl + 1) != 0) {
            if (copy) BstrDestroy(copy);
            return -1;
        }
    }
    memmove(b->data + b->slen, block, size_t(len));
    b->slen = nl;
    b->data[nl] = 0;
    if (copy) BstrDestroy(copy);
    return 0;
}

// Frees both the buffer and the record, so it is only for records made by the functions here, not
// for a CBString object. An invalid or write-protected record is left alone and gives -1.
int BstrDestroy(bstring b) {
    if (!b || b->slen < 0 || b->mlen < b->slen || b->mlen <= 0 || !b->data) return -1;
    free(b->data);
    b->slen = -1;
    b->mlen = -1105;
    b->data = nullptr;
    free(b);
    return 0;
}

// room is the text length tried first, not a limit. The caller's args are only copied, and the
// caller still ends them.
bstring BstrFormatRoomV(int room, const char* fmt, va_list args) {
    if (!fmt) return nullptr;
    return ScratchFormat(room, fmt, args);
}

bstring BstrFormat(const char* fmt, ...) {
    if (!fmt) return nullptr;
    va_list args;
    va_start(args, fmt);
    bstring b = ScratchFormat(FirstRoom(fmt), fmt, args);
    va_end(args);
    return b;
}

int BstrFormatAppend(bstring b, const char* fmt, ...) {
    if (!fmt || !BstrIsValid(b)) return -1;
    va_list args;
    va_start(args, fmt);
    // Formatting into a scratch record lets the arguments point into b's own text, and leaves b
    // unchanged if formatting fails.
    bstring t = ScratchFormat(FirstRoom(fmt), fmt, args);
    va_end(args);
    if (!t) return -1;
    int r = BstrConcat(b, t);
    BstrDestroy(t);
    return r;
}

int BstrFormatAssign(bstring b, const char* fmt, ...) {
    if (!fmt || !BstrIsValid(b)) return -1;
    va_list args;
    va_start(args, fmt);
    bstring t = ScratchFormat(FirstRoom(fmt), fmt, args);
    va_end(args);
    if (!t) return -1;
    int r = 0;
    if (t->slen > 0) {
        // Needs slen + 1 bytes, which BstrAlloc(slen) guarantees. If it fails, b keeps its old
        // text.
        if (b->mlen <= t->slen && BstrAlloc(b, t->slen) != 0) {
            r = -1;
        } else {
            memcpy(b->data, t->data, size_t(t->slen));
            b->slen = t->slen;
            b->data[b->slen] = 0;
        }
    } else {
        b->slen = 0;
        b->data[0] = 0;
    }
    BstrDestroy(t);
    return r;
}

// Returns the full source length, so a result of size or more means the text was cut:
// "notepad.exe" with size 8 stores "notepad" and returns 11. Size 0 writes nothing.
size_t CopyStringBounded(char* dst, const char* src, size_t size) {
    size_t len = strlen(src);
    if (size != 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = 0;
    }
    return len;
}

// The first pass measures on a copy of the arguments, the second writes and uses up args. *out is
// a malloc block the caller frees, or null when it could not be made.
int FormatAllocV(char** out, const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int len = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (len < 0 || len > kMaxLen) {
        *out = nullptr;
        return -1;
    }
    char* p = static_cast<char*>(malloc(size_t(len) + 1));
    *out = p;
    if (!p) return -1;
    return vsnprintf(p, size_t(len) + 1, fmt, args);
}

int FormatAlloc(char** out, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int r = FormatAllocV(out, fmt, args);
    va_end(args);
    return r;
}

// ---------------------------------------------------------------------------------------------
namespace Bstrlib {

namespace {
[[noreturn]] void Throw(const char* msg) { throw CBStringException(msg); }
}  // namespace

CBString::CBString() {
    slen = 0;
    mlen = 8;
    data = static_cast<unsigned char*>(malloc(8));
    if (!data) {
        mlen = 0;
        Throw("CBString::Failure in default constructor");
    }
    data[0] = 0;
}

// Like the other constructors, this one throws only while no buffer is held, because the
// destructor does not run for an object whose constructor failed. The buffer is exact, so the
// first append has to grow it.
CBString::CBString(const void* block, int len) {
    data = nullptr;
    slen = 0;
    mlen = 0;
    if (len < 0 || len > kMaxLen || (!block && len > 0)) Throw("CBString::Failure in block constructor");
    data = static_cast<unsigned char*>(malloc(size_t(len) + 1));
    if (!data) Throw("CBString::Failure in block constructor");
    mlen = len + 1;
    if (len) memcpy(data, block, size_t(len));
    slen = len;
    data[len] = 0;
}

CBString::CBString(const char* text) {
    data = nullptr;
    slen = 0;
    mlen = 0;
    if (!text) Throw("CBString::Failure in (char *) constructor");
    size_t len = strlen(text);
    if (len > size_t(kMaxLen)) Throw("CBString::Failure in (char *) constructor, string too large");
    data = static_cast<unsigned char*>(malloc(len + 1));
    if (!data) Throw("CBString::Failure in (char *) constructor");
    mlen = int(len) + 1;
    slen = int(len);
    memcpy(data, text, len + 1);
}

CBString::CBString(const CBString& other) : tagbstring() {
    data = nullptr;
    slen = 0;
    mlen = 0;
    // A source with a negative length is copied as an empty text; the tagbstring constructor
    // throws instead.
    int len = other.slen < 0 ? 0 : other.slen;
    data = static_cast<unsigned char*>(malloc(size_t(len) + 1));
    if (!data) Throw("CBString::Failure in (CBString) constructor");
    mlen = len + 1;
    slen = len;
    if (len) memcpy(data, other.data, size_t(len));
    data[len] = 0;
}

CBString::CBString(const tagbstring& other) : tagbstring() {
    data = nullptr;
    slen = 0;
    mlen = 0;
    // mlen is not checked, so a write-protected view such as the one range() builds is accepted.
    if (other.slen < 0 || (!other.data && other.slen > 0) || other.slen > kMaxLen)
        Throw("CBString::Failure in (tagbstring) constructor");
    int len = other.slen;
    data = static_cast<unsigned char*>(malloc(size_t(len) + 1));
    if (!data) Throw("CBString::Failure in (tagbstring) constructor");
    mlen = len + 1;
    slen = len;
    if (len) memcpy(data, other.data, size_t(len));
    data[len] = 0;
}

CBString::~CBString() {
    free(data);
    data = nullptr;
    mlen = 0;
    // The negative length makes a destroyed object fail BstrIsValid.
    slen = -202;
}

void CBString::checkWritable() const {
    if (mlen <= 0) Throw("CBString::Write protection error");
}

// Shared by the assignment operators; failure is the message of the calling operator. The old text
// stays intact when it throws, since nothing is written before the growth has succeeded.
void CBString::assignBytes(const unsigned char* bytes, int len, const char* failure) {
    if (len >= mlen) {
        // The source may live in our own buffer.
        bstring copy = nullptr;
        if (data && Inside(bytes, this)) {
            copy = BstrFromBlock(bytes, len);
            if (!copy) Throw(failure);
            bytes = copy->data;
        }
        if (BstrAlloc(this, len) != 0) {
            if (copy) BstrDestroy(copy);
            Throw(failure);
        }
        memcpy(data, bytes, size_t(len));
        if (copy) BstrDestroy(copy);
    } else if (len) {
        // The source may overlap the target, for example a part of this same text, so memcpy would
        // not do.
        memmove(data, bytes, size_t(len));
    }
    slen = len;
    data[len] = 0;
}

CBString& CBString::operator=(const char* text) {
    checkWritable();
    if (!data) Throw("CBString::Failure in =(const char *) operator");
    // Null assigns an empty text here, whereas += throws on it.
    if (!text) text = "";
    size_t len = strlen(text);
    if (len > size_t(kMaxLen)) Throw("CBString::Failure in =(const char *) operator");
    assignBytes(reinterpret_cast<const unsigned char*>(text), int(len),
                "CBString::Failure in =(const char *) operator");
    return *this;
}

CBString& CBString::operator=(const CBString& other) {
    if (this == &other) return *this;
    checkWritable();
    if (!data) Throw("CBString::Failure in =(CBString) operator");
    assignBytes(other.data, other.slen < 0 ? 0 : other.slen, "CBString::Failure in =(CBString) operator");
    return *this;
}

CBString& CBString::operator=(const tagbstring& other) {
    checkWritable();
    if (other.slen < 0) Throw("CBString::Failure in =(tagbstring) operator, badly formed tagbstring");
    if (!data || (!other.data && other.slen > 0)) Throw("CBString::Failure in =(tagbstring) operator");
    assignBytes(other.data, other.slen, "CBString::Failure in =(tagbstring) operator");
    return *this;
}

CBString& CBString::operator+=(const CBString& other) {
    if (BstrConcat(this, &other) != 0) Throw("CBString::Failure in concatenate");
    return *this;
}

CBString& CBString::operator+=(const char* text) {
    checkWritable();
    if (!text || !BstrIsValid(this)) Throw("CBString::Failure in concatenate");
    // Fills the free room first and leaves growth to BstrAppendBlock. With mlen 8 and slen 5,
    // appending "abcd" copies "ab" here, keeps the last byte for the NUL and hands "cd" on.
    size_t i = 0;
    while (text[i] && slen + 1 < mlen) data[slen++] = static_cast<unsigned char>(text[i++]);
    data[slen] = 0;
    if (text[i]) {
        size_t rest = strlen(text + i);
        if (rest > size_t(kMaxLen) || BstrAppendBlock(this, text + i, int(rest)) != 0)
            Throw("CBString::Failure in concatenate");
    }
    return *this;
}

CBString& CBString::operator+=(const tagbstring& other) {
    checkWritable();
    if (other.slen < 0) Throw("CBString::Failure in +=(tagbstring) operator, badly formed tagbstring");
    if (!BstrIsValid(this) || (!other.data && other.slen > 0) || int64_t(slen) + other.slen > kMaxLen - 1)
        Throw("CBString::Failure in +=(tagbstring) operator");
    // An empty source may have null data, which BstrAppendBlock would refuse.
    if (other.slen == 0) return *this;
    if (BstrAppendBlock(this, other.data, other.slen) != 0) Throw("CBString::Failure in +=(tagbstring) operator");
    return *this;
}

namespace {
// The class's scratch: an empty record of capacity 8 grown to n + 2.
bool ClassFormat(CBString& out, const char* fmt, va_list args) {
    int n = FirstRoom(fmt);
    if (n < 0) return false;
    // FormatInto writes up to n + 1 bytes, more than a new CBString's 8, so the room must exist
    // before the call.
    if (BstrAlloc(&out, n + 2) != 0) return false;
    return FormatInto(&out, n, fmt, args) == 0;
}
}  // namespace

void CBString::format(const char* fmt, ...) {
    checkWritable();
    if (!fmt) {
        *this = "<NULL>";
        Throw("CBString::CBString::format (NULL, ...) is erroneous.");
    }
    // The scratch lets the arguments refer to this string's own text, which is replaced only after
    // formatting is complete.
    CBString t;
    va_list args;
    va_start(args, fmt);
    bool ok = ClassFormat(t, fmt, args);
    va_end(args);
    if (!ok) Throw("CBString::CBString::format out of memory.");
    *this = static_cast<const tagbstring&>(t);
}

void CBString::formata(const char* fmt, ...) {
    checkWritable();
    if (!fmt) {
        *this += "<NULL>";
        Throw("CBString::CBString::formata (NULL, ...) is erroneous.");
    }
    // As in format(), the text is complete before this string changes, so it can be appended to
    // itself through the arguments.
    CBString t;
    va_list args;
    va_start(args, fmt);
    bool ok = ClassFormat(t, fmt, args);
    va_end(args);
    if (!ok) Throw("CBString::CBString::format out of memory.");
    *this += static_cast<const tagbstring&>(t);
}

// Returns the byte offset of the first match or -1. An empty search text matches at 0, even in an
// empty string.
int CBString::find(const CBString& other) const {
    if (!BstrIsValid(this) || !BstrIsValid(&other)) return -1;
    if (slen == 0) return other.slen == 0 ? 0 : -1;
    if (other.slen == 0) return 0;
    if (other.slen > slen) return -1;
    if (data == other.data) return 0;
    // One past the last possible start: for lengths 4 and 3, the starts are 0 and 1.
    const unsigned char* end = data + (slen - other.slen) + 1;
    for (const unsigned char* p = data; p < end;) {
        auto* hit = static_cast<const unsigned char*>(memchr(p, other.data[0], size_t(end - p)));
        if (!hit) return -1;
        if (memcmp(hit, other.data, size_t(other.slen)) == 0) return int(hit - data);
        // Moves on by one byte only, so overlapping candidates are seen: "aab" in "aaab" fails at
        // 0 and is found at 1.
        p = hit + 1;
    }
    return -1;
}

// Clips the request to the text instead of failing. A start of -2 with count 5 becomes start 0
// with count 3; on "hello", start 3 with count 10 gives "lo". A start past the end gives an empty
// string.
CBString CBString::range(int start, int count) const {
    if (start < 0) {
        count += start;
        start = 0;
    }
    tagbstring view{};
    // The view borrows this string's buffer and is marked unwritable; the constructor below makes
    // the owned copy.
    view.mlen = -1;
    view.data = data;
    view.slen = 0;
    if (slen > 0 && count > 0 && start < slen) {
        if (count > slen - start) count = slen - start;
        view.data = data + start;
        view.slen = count;
    }
    return CBString(view);
}

// Reserves room without changing the text. A size below 1 throws, just like a lack of memory.
void CBString::alloc(int n) {
    if (BstrAlloc(this, n) != 0) Throw("CBString::Failure in alloc");
}

}  // namespace Bstrlib
