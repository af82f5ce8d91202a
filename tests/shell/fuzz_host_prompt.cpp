// Host-prompt payloads from outside: read within their bounds, texts no longer than the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "shell/HostPrompt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HostPromptMessage message;
    if (!ParseHostPrompt(data, size, &message)) return 0;
    size_t total = 8;
    for (int i = 0; i < kPromptTexts; ++i) {
        if (!message.flags[i] && !message.texts[i].empty()) abort();
        if (message.flags[i]) total += 2 + message.texts[i].size();
    }
    if (total > size) abort();
    PromptAnswersUnasked(message);
    SplitHostList(message.texts[kPromptHost], {});
    return 0;
}
