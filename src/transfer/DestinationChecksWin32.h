// Win32: the places the user chooses for files the client writes: the folder browser opened on a
// folder, and the question whether a file already there is replaced. Notifier thread.
#pragma once

#include <windows.h>

#include <string>

// Given to SHBrowseForFolderW with the folder (a UTF-16 string) as `data`: selects that folder
// once the browser is up; 0 for every message.
int CALLBACK browseFolderCallback(HWND window, UINT message, LPARAM lParam, LPARAM data);

// The folder browser (file-system folders only, `title` above the tree) opened on `initial`:
// the chosen folder (UTF-8), empty when cancelled.
std::string BrowseForFolder(HWND owner, const std::string& title, const std::string& initial);

// Asks whether the file at `path` is replaced (dialog 120, "No" focused, captioned with the
// client's title): one of the kReplace answers; Esc and command 8 answer No.
int32_t AskReplaceFile(HWND owner, const std::string& path);
