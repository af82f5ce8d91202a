/*
 * Makes a uniquely named folder before the constructor's body runs, as the const path needs, and
 * deletes the tree in the destructor.
 */
#include "TempFolder.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

std::string MakeFolder(const char* prefix) {
    std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so name holds the real path afterwards.
    if (!mkdtemp(name.data())) throw std::runtime_error("no temporary folder for " + name);
    chmod(name.c_str(), 0755);  // readable by test peers that drop to another user
    return name;
}

}  // namespace

TempFolder::TempFolder(const char* prefix) : path(MakeFolder(prefix)) {}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // With an error_code a failed removal is not thrown out of the destructor.
    std::filesystem::remove_all(path, ignored);
}

std::string TempFolder::read(const std::string& name) const {
    std::string text;
    if (FILE* f = fopen(file(name).c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        fclose(f);
    }
    return text;
}
