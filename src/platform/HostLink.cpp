/*
 * Tests for and removes symbolic links through lstat, which describes the link itself, where stat
 * would follow it to its target.
 */
#include "platform/HostLink.h"

#include <sys/stat.h>
#include <unistd.h>

int RemoveHostLink(const char* hostPath) {
    struct stat info;
    if (!hostPath || lstat(hostPath, &info) != 0 || !S_ISLNK(info.st_mode)) return 0;
    return unlink(hostPath) == 0 ? 1 : -1;
}

bool IsDanglingHostLink(const char* hostPath) {
    struct stat info;
    return hostPath && lstat(hostPath, &info) == 0 && S_ISLNK(info.st_mode) && stat(hostPath, &info) != 0;
}
