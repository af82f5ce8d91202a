// Win32: a notice's markdown tree drawn into a rich-edit control through its text object model:
// styled runs, links, code, lists, headings, quotes and rules. Used on the control's thread only.
// The drawing steps throw MarkdownRenderFailure when the model refuses a call; renderMarkdown
// catches it and returns false, and the caller shows the notice as plain text.
#pragma once

#include <windows.h>
#include <richedit.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/TextObjectModelWin32.h"

struct MarkdownNode;

// A link whose address the control cannot keep (no second range interface), with its place.
struct MarkdownLink {
    LONG first, limit;
    std::string address;
};

// One per message window; the document reference is the window's and released with it.
struct NoticeRenderer {
    HWND richEdit = nullptr;  // the control, to recognise its notifications
    kvlc::tom::ITextDocument* document = nullptr;
    LONG runStart = 0;      // where the current run of equal inline kinds began
    int32_t listDepth = 0;  // lists open around the block being drawn
    RECT requested = {};    // the control's last resize request
    float defaultSize = 0;  // the document's font size before any heading enlarged it
    std::vector<MarkdownLink> links;
    // The control's insertions take no reliable format (Wine's): each is set to the plain format,
    // the control's default, through its messages.
    bool plainInserts = false;
};

struct MarkdownRenderFailure {
    HRESULT result;
};

// Clears the document and draws the tree in one edit collection (without one where the control
// keeps no undo groups); false when any step failed. Where the model lacks paragraph formatting or
// link addresses, `richEdit`'s own messages stand in for it.
bool renderMarkdown(NoticeRenderer* renderer, const MarkdownNode* tree);
// A block node with its children, then its closing text and formatting.
void renderMarkdownBlocks(NoticeRenderer* renderer, const MarkdownNode* node);
// One inline node; a run of equal kinds is formatted once, at its last node.
void renderMarkdownInlines(NoticeRenderer* renderer, const MarkdownNode* node);
// An empty range at the end of the text (before the story's final paragraph mark); the caller
// releases it.
kvlc::tom::ITextRange* rangeAtEnd(NoticeRenderer* renderer);
// The address of the link over `chars` without its enclosing double quotes; empty when there is
// none.
std::string markdownLinkAddress(NoticeRenderer* renderer, const CHARRANGE& chars);
// A left-button release over a link opens its address (web addresses only, OpenWebAddress).
void openMarkdownLink(NoticeRenderer* renderer, const ENLINK* link);
