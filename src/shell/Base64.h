// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) with a strict decoder.
// Portable; stateless, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The 64 characters of the alphabet followed by "=".
extern const char kBase64Alphabet[66];

std::string base64Encode(const uint8_t* data, size_t size);
inline std::string base64Encode(const std::vector<uint8_t>& bytes) { return base64Encode(bytes.data(), bytes.size()); }

// Appends the decoded bytes to `out`. False (and `out` as it was) when the length is not a multiple
// of 4, a character lies outside the alphabet, or a "=" stands anywhere but in the last group's
// padding (third and fourth, or fourth place). White space is never accepted.
bool base64Decode(std::string_view text, std::vector<uint8_t>& out);
