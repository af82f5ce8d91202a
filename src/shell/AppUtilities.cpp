/*
 * Splits a "\"-separated path into the folders to create, parents before children: "C:\a\b" gives
 * "C:\a", then "C:\a\b".
 */
#include "shell/AppUtilities.h"

std::vector<std::string> DirectoryPrefixes(const std::string& path) {
    std::vector<std::string> folders;
    const size_t first = path.find('\\');
    if (first != std::string::npos)
        for (size_t at = path.find('\\', first + 1); at != std::string::npos; at = path.find('\\', at + 1))
            folders.push_back(path.substr(0, at));
    if (!path.empty()) folders.push_back(path);
    return folders;
}
