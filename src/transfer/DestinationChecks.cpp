#include "transfer/DestinationChecks.h"

namespace {

bool Separator(char c) { return c == '\\' || c == '/'; }
bool LetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// GetDriveTypeA's answers.
enum : uint32_t { kUnknown = 0, kNoRootDir = 1, kRemovable = 2, kCdrom = 5 };

}  // namespace

DestinationRoot DestinationRootOf(const std::string& path) {
    DestinationRoot out;
    if (path.size() >= 3 && Separator(path[0]) && Separator(path[1]) && LetterOrDigit(path[2])) {
        out.network = true;
        return out;
    }
    std::string root = path.size() > 2 ? path.substr(0, 3) : path.size() == 2 ? path + "\\" : path;
    if (root.size() >= 2 && root[1] == ':') {
        out.hasRoot = true;
        out.root = root;
    }
    return out;
}

uint32_t DestinationDriveRefusal(uint32_t driveType, uint32_t volumeSerial) {
    switch (driveType) {
        case kUnknown:
        case kNoRootDir: return 173;
        case kRemovable: return volumeSerial == 0 ? 254 : 0;
        case kCdrom: return 179;
        default: return 0;
    }
}

std::u16string FreeSpaceFolderOf(const std::u16string& fullPath) {
    const size_t cut = fullPath.find_last_of(u"\\/");
    std::u16string folder = cut == std::u16string::npos ? fullPath : fullPath.substr(0, cut + 1);
    if (folder.empty() || (folder.back() != u'\\' && folder.back() != u'/')) folder += u'\\';
    return folder;
}
