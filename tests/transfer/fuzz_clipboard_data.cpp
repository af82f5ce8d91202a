// Outside bytes of the clipboard roads: a server's file list, operation-70 blocks gathered up to
// their bound, and the text of a pasted file.
#include <cstdint>
#include <cstring>
#include <vector>

#include "transfer/ClipboardFiles.h"
#include "transfer/SelectionData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<FileDescriptor> descriptors;
    std::string why;
    std::vector<uint8_t> copy(data, data + size);
    if (DecodeFileList(copy.data(), copy.size(), &descriptors, &why)) {
        const std::vector<uint8_t> again = EncodeFileList(descriptors);
        if (again.size() != copy.size()) __builtin_trap();
    }
    BoundedGather gather;
    for (size_t at = 0; at + 4 <= size;) {
        uint32_t n;
        memcpy(&n, data + at, 4);
        at += 4;
        n = uint32_t(n % (size - at + 1));
        gather.append(data + at, n);
        at += n;
    }
    const PasteFileText text = ClassifyPasteFile(copy.data(), copy.size());
    if (text.offset + text.length > size) __builtin_trap();
    SniffImage(copy.data(), copy.size());
    return 0;
}
