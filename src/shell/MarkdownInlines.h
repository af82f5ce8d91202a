// The inline half of the markdown parser: words, styles, links, images and the reference table of
// one parse. Portable; used only by the block parser (Markdown.cpp) on its thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/Markdown.h"

// Link labels of one parse: a definition's URL and title, or the nodes still waiting for it.
class MarkdownReferences {
public:
    // A definition: the first one of a label wins; waiting nodes receive its URL and title.
    void define(const std::string& label, const std::string& url, const std::optional<std::string>& title);
    // Attaches a link or image node to a label (with a URL, completes the label as `define`).
    void useReference(MarkdownNode* node, const std::string& label, const std::optional<std::string>& url,
                      const std::optional<std::string>& title);
    // Nodes whose label never got a URL become plain text "[label]".
    void resolveUndefined();

private:
    struct Entry {
        std::string label;
        std::optional<std::string> url, title;
        std::vector<MarkdownNode*> waiting;
    };
    Entry* find(const std::string& label);
    std::vector<Entry> entries_;
};

// Appends a new child of `type` to `parent`; null when it cannot be made.
MarkdownNode* appendMarkdownNode(MarkdownNode* parent, int32_t type);

// Appends the inline nodes of `text` to `target`.
void parseInlines(MarkdownReferences& references, MarkdownNode* target, std::string text);
