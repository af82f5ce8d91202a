// Host lines of the server's message 19 and the performance page's requests: read within their
// bounds; each part of a host line is text of the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/HtmlWindow.h"
#include "shell/XdmcpChooser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact copy: a read past the line is caught by the sanitizer.
    char* line = static_cast<char*>(malloc(size ? size : 1));
    if (!line) return 0;
    if (size) memcpy(line, data, size);
    const XdmcpHost host = ParseXdmcpHostLine(line, size);
    const std::string text(line, strnlen(line, size));
    for (const std::string* part : {&host.name, &host.address, &host.status})
        if (!part->empty() && text.find(*part) == std::string::npos) abort();
    free(line);
    ParsePanelRequest(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
