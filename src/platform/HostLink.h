// Symbolic links of the host's file system. Wine shows a link as what it leads to, and its calls
// that remove a file or folder remove the target; a link itself is removed here. Portable (POSIX);
// paths are the host's own. Any thread.
#pragma once

// Removes the path when it is a symbolic link (the link, never its target): 1 removed, 0 not a
// link (or absent), -1 a link that could not be removed.
int RemoveHostLink(const char* hostPath);
// Whether the path is a symbolic link to nothing: creating the path would make its target.
bool IsDanglingHostLink(const char* hostPath);
