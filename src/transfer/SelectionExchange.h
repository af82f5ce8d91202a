// The X selection exchange's entry points beside the dispatcher's own (requestCopyXSel,
// pasteClipboardToXSel, pasteFileToXSel, clipboardChanged, onSelectionData and the clipboard
// sends): text put on the Windows clipboard and a text file pasted into the selection.
// Win32 implementation; notifier thread only. Neutral header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "transfer/SelectionData.h"

class ZelDispatcher;

// Puts selection text on the clipboard (owner: a window handle): type 1 UTF-8 as CF_UNICODETEXT,
// type 2 UTF-16 as CF_UNICODETEXT (NUL-terminated whatever the length), others as CF_TEXT.
void SetClipboardText(void* owner, const uint8_t* bytes, size_t length, uint8_t type);
// Selection text as the printer takes it, in the ANSI code page: type 0 as it came, type 1 from
// UTF-8, others as UTF-16LE; to the first NUL. Empty when nothing converts.
std::string SelectionPrintText(uint8_t type, const uint8_t* bytes, size_t length);
// Sends a text file's contents to the X selection: by its byte-order mark (UTF-8, UTF-16 either
// way) or, without one, as the session's text form; CR LF read as LF. A file that cannot be read
// or is larger than kSelectionLimit is refused with a message.
void PasteFileToSelection(ZelDispatcher* dispatcher, const std::string& path);
// Keeps a copy made for the X side only (an HBITMAP, owned from now on; a kept one is deleted)
// until the X side fetches it as an image ("LocalCaptureRemoteOnly").
void KeepCapturedImage(void* bitmap);
// Whether the server announced a selection owner not yet fetched as an image; forgets the state
// (tests).
bool SelectionOwnerAnnounced();
void ResetSelectionForTest();
