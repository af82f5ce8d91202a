#include "TempFolder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

std::string MakeFolder(const char* prefix) {
    std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(name.data())) throw std::runtime_error("no temporary folder for " + name);
    chmod(name.c_str(), 0755);  // readable by test peers that drop to another user
    return name;
}

}  // namespace

TempFolder::TempFolder(const char* prefix) : path(MakeFolder(prefix)) {}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}
