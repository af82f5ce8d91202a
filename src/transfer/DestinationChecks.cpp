/*
 * Decides, without asking the system itself, where chosen files may go and which existing ones are
 * replaced. The caller supplies the system's side: a drive type and volume serial as numbers, file
 * existence and the user's answers as callbacks. The root taken from a path leads to the drive
 * type, and that type to a refusal's string id or 0.
 */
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
    // Needed when the path has no separator: "C:" becomes "C:\", and an empty path becomes "\".
    if (folder.empty() || (folder.back() != u'\\' && folder.back() != u'/')) folder += u'\\';
    return folder;
}

std::string FolderFilePath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '\\') return folder + name;
    return folder + "\\" + name;
}

std::vector<bool> ChooseFolderFiles(const std::string& folder, const std::vector<std::string>& names,
                                    const std::function<bool(const std::string& path)>& exists,
                                    const std::function<int32_t(const std::string& path)>& ask) {
    std::vector<bool> taken;
    bool askOverwrite = true, skipExisting = false;
    for (const std::string& name : names) {
        bool take = true;
        const std::string path = FolderFilePath(folder, name);
        // After Yes to All the left side is false, so neither `exists` nor `ask` is called again.
        if (askOverwrite && exists(path)) {
            if (skipExisting) {
                take = false;
            } else {
                const int32_t answer = ask(path);
                take = answer == kReplaceYes || answer == kReplaceAll;
                if (answer == kReplaceAll) askOverwrite = false;
                // askOverwrite stays true, so existence is still checked: with a and c present and
                // b new, Cancel at a gives false, true, false.
                if (answer == kReplaceCancel) skipExisting = true;
            }
        }
        taken.push_back(take);
    }
    return taken;
}
