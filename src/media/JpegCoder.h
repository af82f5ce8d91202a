// JPEG images of the image coder, with the session's YCoCg colour space: three components with
// the identifiers 121 ('y'), 111 ('o') and 103 ('g') and no JFIF or Adobe marker.
#pragma once

#include <cstdint>

struct ImageRecord;

inline constexpr int kJpegYCoCgIds[3] = {121, 111, 103};

// Decodes the record's coded JPEG into pixels of its pixel order (rows packed, top row first);
// sets width, height and depth 24. A caller-supplied pixel buffer must hold the whole image.
// False for corrupt or empty data, an unknown pixel order, an image beyond the decode limit, or
// a buffer too small; a pixel buffer the decoder made is then released.
bool JpegDecode(ImageRecord* record);

// Encodes the record's pixels (depth 8 grey or depth 24 in its pixel order) with its quality and
// subsampling; flags 0x100 bottom-up rows, 0x200 YCoCg, 0x400 arithmetic coding. The coded
// buffer is owned by the record (its release function frees the pointer).
bool JpegEncode(ImageRecord* record);
