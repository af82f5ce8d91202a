// OLE drag and drop between local applications and the X windows, both ways. Into X: the client's
// windows are drop targets; a local drag presses X button 1 and follows the cursor, a drop sends
// the text or the file (its path, then its contents) as paste chunks and releases the button. Out
// of X: while an X client drags (the root's drag property) and the cursor leaves the pressed
// window with the left button held, an OLE drag runs with the drag's text or a file the server
// streams into a private temp folder (operation 70, destinations 7 and 8). The OLE objects live
// as long as the process. Win32 implementation; notifier thread only (OLE calls the target and
// source there and DoDragDrop's loop runs there). Neutral header.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/util/Seam.h"

// What drag and drop needs of the window layer (installed by it; a null member reads as false or
// null and does nothing).
struct DragDropHooks {
    // The X position (root coordinates) of a screen point when `hwnd` shows X (an X window's native
    // window, or the main window in single-window mode); false for any other window.
    bool (*xPosition)(void* hwnd, int32_t screenX, int32_t screenY, int32_t* x, int32_t* y) = nullptr;
    // Tells the server the drag area of a local window the cursor is over during a drag out of X;
    // false when the window is not announced.
    bool (*announceTarget)(void* hwnd) = nullptr;
    // Where a drag out of X drops for the X side (root coordinates) with the cursor at a screen
    // point.
    void (*dropPosition)(int32_t screenX, int32_t screenY, int32_t* x, int32_t* y) = nullptr;
    // Follows the cursor with the X pointer during a drag out of X (the multiple-window modes).
    void (*followCursor)() = nullptr;
    // Starts the drag-hover timer of a client window (it calls DndPointerEvent(window, 1)).
    void (*startDragHoverTimer)(void* hwnd) = nullptr;
    // An X client drags (set from the root's drag property, cleared by button events).
    bool (*xDragActive)() = nullptr;
    // The native window that got the last left-button press.
    void* (*lastPressWindow)() = nullptr;
    // The left button is held (a drag out of X runs until it is not).
    bool (*leftButtonHeld)() = nullptr;
    // The event window of the X button press a local drag makes (the main window while the pointer
    // grab is held), or null.
    void* (*pressEventWindow)() = nullptr;
};
extern Seam<DragDropHooks> DragDropSeam;

// Drag and drop is on ("EnableDragDrop", default 1).
bool DragDropOn();
// Makes `window` a drop target (the main window and every X window's native window); false when
// drag and drop is off ("EnableDragDrop" 0) or registering failed.
bool RegisterDropTarget(void* window);
// The X windows' pointer during a left-button hold: kind 0 when the cursor left the pressed window
// (a drag out of X may start), kind 1 while it is over a client window (the X pointer follows).
// 0 when a drag out should be tried again later.
int32_t DndPointerEvent(void* window, int32_t kind);
// Runs the drag out of X when an X client drags and its data has come; 1 when DoDragDrop ran.
int32_t StartDragOut();
// A drag out of X abandoned: the drag data is dropped and the server told.
void DndCancel();
// Tells the server the drag area of a local window (not one that shows X) during a drag out of X;
// 1 when announced.
int32_t DndAnnounceTarget(void* window);
// Operation 70's drag data: text blocks (UTF-8, gathered to the last), the dragged file's name
// (a new private temp folder receives it), and the file's contents blocks.
void DndSetData(const uint8_t* data, uint32_t length, bool last);
void DndSetFileName(const uint8_t* data, uint32_t length);
void DndWriteFileData(const uint8_t* data, uint32_t length, bool last);

// The drop target (an IDropTarget, made by the first registration), the drag source (an
// IDropSource, made by the first drag out) and the drag's data object (an IDataObject, made by the
// first drag data): the OLE objects as OLE sees them, null before they are made.
void* DndDropTarget();
void* DndDropSource();
void* DndDataObject();

// Rules of the drop target and the drag data.
// The drop effect shown for the key state (MK_ flags): none when nothing is accepted; Ctrl and
// Shift link, Shift alone move, otherwise copy.
uint32_t DropEffectFor(uint32_t keys, bool accepted);
// The paste kind of a dropped file's contents: 12 for text (no NUL byte) dropped with Ctrl, else 13.
uint8_t DroppedFileKind(const uint8_t* data, size_t length, bool control);
// The file name a dragged X file gets in its temp folder: the last part of the server's path
// (after its last '\' or '/'); empty when that is not one plain name.
std::string DragFileName(const std::string& serverPath);
