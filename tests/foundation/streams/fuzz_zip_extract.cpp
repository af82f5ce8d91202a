// Archive bytes from outside, in pieces, into the extractor over a memory file system: nothing may
// be written outside the target folder.
#include <cstddef>
#include <cstdint>

#include "MemoryZipFiles.h"
#include "foundation/streams/ZipStreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryZipFiles files;
    files.folder("root/out");
    ZipToDirStream stream(&files);
    if (stream.open("root/out") != 0) return 0;
    // The first byte chooses the piece size, so that headers and descriptors split anywhere.
    const size_t piece = size ? size_t(data[0] % 64) + 1 : 1;
    for (size_t at = 1; at < size;) {
        const size_t n = size - at < piece ? size - at : piece;
        if (stream.write(data + at, int64_t(n)) < 0) break;
        at += n;
    }
    stream.close();
    for (const auto& [path, node] : files.nodes)
        if (path != "root" && path.compare(0, 9, "root/out/") != 0 && path != "root/out") __builtin_trap();
    return 0;
}
