// The clipboard bridge of files (transfer kind 5): a hidden message-only window on a thread of its
// own (an OLE single-threaded apartment) that listens to clipboard changes, offers local files
// copied to the clipboard to the server and serves its requests for them (from the copying
// application's "FileContents" streams when it offers them, else from disk), and puts the files the
// X side offers on the OLE clipboard as "FileGroupDescriptorW" and "FileContents", fetched from
// the server only when an application reads them (each wait 10 s at most).
// Win32 implementation. Start and stop on the main thread; the session-side entry points of
// FileTransfer.h (ClipboardContents, SignalClipboardContents, PostClipboardMessage,
// SendClipboardMessage, ClipboardFileDataReceived) on the notifier thread. Neutral header.
#pragma once

#include <cstdint>
#include <string>

// Starts the bridge once (a second call while it runs does nothing); stops it (the thread ended,
// the state freed; a later start begins afresh). EndClipboardFileTransfer of the session services
// stops it too.
void cliprdr_init();
void cliprdr_shutdown();
// Whether the bridge runs; its hidden window (null before it is made).
bool ClipboardBridgeStarted();
void* ClipboardBridgeWindow();
// The refusal of the last local files copied (a file of 2 GiB or more, a size limit): taken once;
// false when there is none.
bool TakePendingClipboardError(std::u16string* text);
