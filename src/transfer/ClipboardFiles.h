// The file lists and reads of clipboard files (transfer kind 5): FILEGROUPDESCRIPTORW lists in
// both directions, the checks a server's list must pass, the sizes of the local files' refusals,
// and the arithmetic of the reads of remote files and of the server's requests for local ones.
// Portable; no state of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kFileDescriptorBytes = 592;
constexpr size_t kFileListBlock = 130816;            // the most bytes of a list block sent
constexpr uint32_t kClipboardContentsBlock = 65280;  // the most bytes asked of the server at once

// Descriptor flags and attributes that matter here.
enum : uint32_t { kFdAttributes = 0x4, kFdWritesTime = 0x20, kFdFileSize = 0x40, kFdProgressUi = 0x4000 };
enum : uint32_t { kAttributeDirectory = 0x10 };

struct FileDescriptor {
    uint32_t flags = 0, attributes = 0;
    uint64_t writeTime = 0;  // FILETIME
    uint64_t size = 0;
    std::u16string name;  // relative: a bare name, or folder\name for what lies in a copied folder
    bool folder() const { return (flags & kFdAttributes) && (attributes & kAttributeDirectory); }
};

// One descriptor in its 592 bytes (the name cut to 259 units and NUL-terminated).
void EncodeFileDescriptor(const FileDescriptor& descriptor, uint8_t out[kFileDescriptorBytes]);
// A whole list: the count, then the descriptors.
std::vector<uint8_t> EncodeFileList(const std::vector<FileDescriptor>& descriptors);
// The blocks a list is sent in: kFileListBlock bytes each, the last shorter (at least one block).
std::vector<std::pair<size_t, size_t>> FileListBlocks(size_t listBytes);

// Reads a server's list. False (and `why` said) when its count does not match its bytes, a name
// has no NUL within its 260 units, or a name is not a relative path of plain components (no
// empty, "." or ".." component, no ':', no control character, no device name, not absolute).
bool DecodeFileList(const uint8_t* data, size_t length, std::vector<FileDescriptor>* out, std::string* why);

// Whether a relative clipboard name (components separated by '\' or '/') is safe to write below
// the folder the user pastes into.
bool SafeRelativeName(const std::u16string& name);

// The refusal of a local file or folder offered to the server ("" when it may go): files of 2 GiB
// or more, and with a limit of limitMb megabytes (0: none) a larger file or any folder.
std::u16string LocalFileRefusal(uint64_t size, bool folder, int64_t limitMb, const std::u16string& path);

// The next read of the remote file `index` through a stream: the read state shared by the streams
// of an offer (currentIndex -1 when none; offset: bytes of it already delivered) and cb bytes
// wanted. `finished`: the file was delivered to its end, nothing is asked and the state resets;
// otherwise the read's expected length and the first request's byte count, min(cb, 65280, the
// file's size) (0 when nothing of it is left).
struct RemoteRead {
    bool finished = false;
    uint32_t first = 0, readLength = 0;
};
RemoteRead PlanRemoteRead(int32_t* currentIndex, uint64_t* offset, uint64_t* size, int32_t index, uint64_t fileSize,
                          uint32_t cb);

// How many bytes of a local file of `size` the server gets for its request of n bytes at `offset`.
uint32_t LocalContentsLength(uint64_t size, uint64_t offset, uint32_t n);
