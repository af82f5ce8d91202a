/*
 * Builds the error object. The shorter constructors delegate to the longest one, which stamps the
 * creation time and copies both texts, so the caller's buffers need not outlive the exception.
 */
#include "foundation/util/LibraryException.h"

LibraryException::LibraryException(int32_t code, const char* sourceFile, int32_t line)
    : LibraryException(code, nullptr, sourceFile, line, 0) {}

LibraryException::LibraryException(int32_t code, const char* message, const char* sourceFile, int32_t line)
    : LibraryException(code, message, sourceFile, line, 0) {}

// Null texts become empty ones, because a std::string must not be built from null.
LibraryException::LibraryException(int32_t code, const char* message, const char* sourceFile, int32_t line,
                                   int32_t detail)
    : code_(code), sourceFile_(sourceFile ? sourceFile : ""), line_(line), time_(::time(nullptr)),
      message_(message ? message : ""), detail_(detail) {}

LibraryException::~LibraryException() = default;
