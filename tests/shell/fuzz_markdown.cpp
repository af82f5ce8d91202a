// Markdown of server messages from outside: any text parses into a tree whose links agree, and
// frees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/Markdown.h"

namespace {

void CheckLinks(const MarkdownNode* parent) {
    const MarkdownNode* previous = nullptr;
    for (const MarkdownNode* n = parent->firstChild; n; previous = n, n = n->next) {
        if (n->parent != parent || n->previous != previous) abort();
        if (n->type < 0 || n->type > 110) abort();
    }
    if (parent->lastChild != previous) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    MarkdownNode* document = parseMarkdown(text.c_str());
    if (!document) return 0;
    // Every node, without recursion.
    for (const MarkdownNode* n = document; n;) {
        CheckLinks(n);
        if (n->firstChild) {
            n = n->firstChild;
            continue;
        }
        while (n && !n->next) n = n->parent;
        if (n) n = n->next;
    }
    freeMarkdownTree(document);
    return 0;
}
