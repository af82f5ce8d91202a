// A fresh folder under /tmp for one test, removed with everything in it when the object goes.
// The path is the host's; Win32 calls reach it as "Z:" + path. Throws std::runtime_error when no
// folder can be made. Neutral header.
#pragma once

#include <string>

class TempFolder {
public:
    explicit TempFolder(const char* prefix = "kvlc-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
    // The bytes of a file in the folder (empty when it is missing).
    std::string read(const std::string& name) const;

    const std::string path;
};
