// The file and print manager: a modeless dialog with this computer's files on the left and the
// session host's on the right, moving files and folders between them through the session's one
// file transfer, and opening, printing, renaming and deleting entries on either side. One per
// process, opened by ShowFileTransferDialog (FileTransfer.h); the transfer and the batch handler
// reach it through TransferDialogMessage and the listing calls. Neutral header; Win32
// implementation; everything on the notifier thread.
#pragma once

// The manager's window (null while closed).
void* FileTransferDialogWindow();
// Closes the manager's window when it is open (its closing notice goes to the server) and frees
// its object; the main window's end calls it too.
void DestroyFileTransferDialog();
