// Counted strings: a C function layer over `tagbstring` that reports failure by result, and
// `Bstrlib::CBString`, which owns its buffer and throws on failure.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <exception>
#include <string>

struct tagbstring {
    int mlen;             // capacity in bytes, terminating NUL included; <= 0 means write-protected
    int slen;             // text length, NUL not included
    unsigned char* data;  // heap buffer of mlen bytes, data[slen] == 0
};
typedef tagbstring* bstring;
typedef const tagbstring* const_bstring;

int BstrSnapUpSize(int n);
int BstrAlloc(bstring b, int n);
bstring BstrFromCString(const char* text);
bstring BstrFromBlock(const void* block, int len);
bstring BstrCopy(const_bstring b);
int BstrConcat(bstring dst, const_bstring src);
int BstrAppendChar(bstring b, char c);
int BstrAppendBlock(bstring b, const void* block, int len);
int BstrDestroy(bstring b);
bstring BstrFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int BstrFormatAppend(bstring b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int BstrFormatAssign(bstring b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Formats into a new record, starting with room for `room` characters and growing until the
// text fits. The format calls above start with twice the format's length (at least 16); the log
// calls start with 16. Null on failure.
bstring BstrFormatRoomV(int room, const char* fmt, va_list args);

// True for a record that every function accepts.
bool BstrIsValid(const_bstring b);

// Copies at most size - 1 bytes and always terminates when size != 0; returns strlen(src).
size_t CopyStringBounded(char* dst, const char* src, size_t size);
// Allocates and formats; returns the length or -1 (then *out is null). The caller frees *out.
int FormatAlloc(char** out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int FormatAllocV(char** out, const char* fmt, va_list args);

namespace Bstrlib {

class CBStringException : public std::exception {
public:
    explicit CBStringException(std::string message) : msg_(std::move(message)) {}
    ~CBStringException() override = default;
    const char* what() const noexcept override { return msg_.c_str(); }

private:
    std::string msg_;
};

class CBString : public tagbstring {
public:
    CBString();
    CBString(const void* block, int len);
    CBString(const char* text);  // NOLINT: implicit like the C text it holds
    CBString(const CBString& other);
    CBString(const tagbstring& other);
    virtual ~CBString();

    CBString& operator=(const char* text);
    CBString& operator=(const CBString& other);
    CBString& operator=(const tagbstring& other);
    CBString& operator+=(const CBString& other);
    CBString& operator+=(const char* text);
    CBString& operator+=(const tagbstring& other);

    void format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void formata(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int find(const CBString& other) const;
    CBString range(int start, int count) const;
    void alloc(int n);

    int length() const { return slen; }
    const char* c_str() const { return data ? reinterpret_cast<const char*>(data) : ""; }
    operator const char*() const { return c_str(); }
    std::string str() const { return std::string(c_str(), slen > 0 ? size_t(slen) : 0); }

private:
    void checkWritable() const;
    void assignBytes(const unsigned char* bytes, int len, const char* failure);
};

}  // namespace Bstrlib
