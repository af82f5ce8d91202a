/*
 * Runs the UTF-8 wrappers around Windows and C runtime calls against the real system: window
 * titles, files, the current folder, environment values, string resources and thread names. Most
 * tests write a non-ASCII text through one wrapper and read it back through another or through the
 * plain wide API. Others pass buffers that are too small, to pin down where a text is cut and what
 * is returned. Tests that make folders or change the current folder undo this at their end.
 */
#include <catch2/catch.hpp>

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/util/Utf8.h"

namespace {

// 15 bytes in UTF-8 but 13 UTF-16 units, so a length counted in the wrong unit shows up.
const char* kEuroTitle =
    "\xE2\x82\xAC"
    "uro and more";  // starts with a three-byte character

// The default wide handling stores and returns the title, so the window keeps the UTF-16 text
// unchanged.
LRESULT CALLBACK PlainProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); }

// The class is registered on the first call only, since registering the same name again would
// fail. The caller tests the result for null and destroys the window.
HWND MakeWindow() {
    static bool registered = false;
    if (!registered) {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = PlainProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"Utf8TestWindow";
        registered = RegisterClassW(&wc) != 0;
    }
    return CreateWindowExW(0, L"Utf8TestWindow", L"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// A fresh folder under the temporary folder, with a non-ASCII name.
std::string TempFolder(const char* leaf) {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    // GetTempPathW ends its path with a backslash, so the leaf can be appended directly.
    std::string dir = WideToUtf8(tmp, WideLen(tmp)) + leaf;
    Utf8CreateDirectory(dir.c_str());
    return dir;
}

}  // namespace

TEST_CASE("conversions") {
    CHECK(Utf8ToWide("", 0).empty());
    CHECK(WideToUtf8(L"", 0).empty());
    CHECK(Utf8ToWide(nullptr, 3).empty());

    std::string mixed = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // A é € 😀
    std::u16string w = Utf8ToWide(mixed);
    // A, é and € take one unit each and the emoji two: 1 + 1 + 1 + 2 = 5.
    CHECK(w.size() == 5);  // the emoji is a surrogate pair
    CHECK(WideToUtf8(w) == mixed);

    // Past the 512-unit stack buffer, the conversion takes the heap and keeps every unit.
    std::string longText;
    // 300 one-byte and 300 two-byte characters: 900 bytes in, 600 units out.
    for (int i = 0; i < 600; ++i) longText += (i % 2) ? "\xC3\xA9" : "x";
    std::u16string lw = Utf8ToWide(longText);
    CHECK(lw.size() == 600);
    CHECK(WideToUtf8(lw) == longText);

    wchar_t* dup = Utf8Wcsdup("\xC3\xA9t\xC3\xA9");
    REQUIRE(dup);
    // wchar_t has 16 bits on Windows, so its text can be read as char16_t. The copy belongs to the
    // caller, who frees it.
    CHECK(std::u16string(reinterpret_cast<char16_t*>(dup)) == u"\u00e9t\u00e9");
    free(dup);
}

TEST_CASE("window text round trip and truncation") {
    HWND w = MakeWindow();
    REQUIRE(w);
    REQUIRE(Utf8SetWindowText(w, kEuroTitle));

    char big[64];
    CHECK(Utf8GetWindowText(w, big, sizeof big) == int(strlen(kEuroTitle)));
    CHECK(std::string(big) == kEuroTitle);

    char shortBuf[4];
    // The filler would run on into the compared text if the terminator were left out. Four bytes
    // hold exactly the three of the euro sign and the terminator.
    memset(shortBuf, 'x', sizeof shortBuf);
    int n = Utf8GetWindowText(w, shortBuf, sizeof shortBuf);
    CHECK(n == 3);
    CHECK(std::string(shortBuf) == "\xE2\x82\xAC");

    // A cut never splits a character: 2 bytes of room cannot hold the euro sign.
    char tiny[3];
    CHECK(Utf8GetWindowText(w, tiny, sizeof tiny) == 0);
    CHECK(tiny[0] == 0);
    CHECK(Utf8GetWindowText(w, tiny, 0) == 0);

    // 600 + 2 + 2 = 604 bytes, a title longer than 512 in bytes as well as in units.
    std::string longTitle(600, 'T');
    longTitle += "\xC3\xA9nd";
    REQUIRE(Utf8SetWindowText(w, longTitle.c_str()));
    std::string back(1024, '\0');
    CHECK(Utf8GetWindowText(w, back.data(), int(back.size())) == int(longTitle.size()));
    // back stays 1024 bytes long, so it is compared as a C string, up to its first zero.
    CHECK(back.c_str() == longTitle);
    DestroyWindow(w);
}

TEST_CASE("files with non-ASCII names") {
    std::string dir = TempFolder(
        "kvlc-\xC3\xBC"
        "ml\xC3\xA4ut-\xE6\x97\xA5\xE6\x9C\xAC");
    CHECK(Utf8GetFileAttributes(dir.c_str()) & FILE_ATTRIBUTE_DIRECTORY);

    // The literal is split before the e because e is a hex digit and would otherwise be read as
    // part of the \x9F escape.
    std::string file = dir +
                       "\\gr\xC3\xBC\xC3\x9F"
                       "e.txt";
    FILE* f = Utf8Fopen(file.c_str(), "wb");
    REQUIRE(f);
    fputs("payload", f);
    // Shared access: a second handle may read while the first is open.
    fflush(f);
    // Without the flush the seven bytes could still sit in the first handle's buffer, and the
    // second would read nothing.
    FILE* r = nullptr;
    CHECK(Utf8FopenS(&r, file.c_str(), "rb") == 0);
    REQUIRE(r);
    // Zeroed and larger than the payload, so the seven bytes read end in a terminator.
    char buf[16] = {};
    CHECK(fread(buf, 1, sizeof buf, r) == 7);
    CHECK(std::string(buf) == "payload");
    fclose(r);
    fclose(f);

    struct stat st {};
    CHECK(Utf8Stat(file.c_str(), &st) == 0);
    CHECK(st.st_size == 7);

    Utf8FindData fd{};
    HANDLE h = Utf8FindFirstFile((dir + "\\*.txt").c_str(), &fd);
    REQUIRE(h != INVALID_HANDLE_VALUE);
    CHECK(std::string(fd.fileName) ==
          "gr\xC3\xBC\xC3\x9F"
          "e.txt");
    CHECK(fd.sizeLow == 7);
    FindClose(h);

    std::string moved = dir + "\\\xE2\x82\xAC.bin";
    CHECK(Utf8MoveFile(file.c_str(), moved.c_str()));
    CHECK(Utf8GetFileAttributes(file.c_str()) == INVALID_FILE_ATTRIBUTES);
    HANDLE fh = Utf8CreateFile(moved.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING);
    REQUIRE(fh != INVALID_HANDLE_VALUE);
    CHECK(GetFileSize(fh, nullptr) == 7);
    CloseHandle(fh);

    char temp[260];
    UINT unique = Utf8GetTempFileName(dir.c_str(), temp);
    CHECK(unique != 0);
    std::string tempName(temp);
    CHECK(tempName.rfind(dir, 0) == 0);
    CHECK(tempName.find("XDN") != std::string::npos);  // the system keeps three letters of the prefix
    // The delete succeeds only because the call above created the file as well as naming it. Left
    // behind, it would keep the folder from being removed.
    CHECK(Utf8DeleteFile(temp));

    CHECK(Utf8DeleteFile(moved.c_str()));
    CHECK(Utf8FopenS(&r, moved.c_str(), "rb") != 0);
    CHECK(Utf8Fopen(moved.c_str(), "rb") == nullptr);
    // RemoveDirectoryW takes only an empty folder, so this comes after both files are deleted.
    RemoveDirectoryW(WideStr(Utf8ToWide(dir)));
}

TEST_CASE("current folder") {
    // With a null buffer the wrapper allocates the text, and the caller frees it. It is kept to
    // return to this folder at the end.
    char* saved = Utf8Getcwd(nullptr, 0);
    REQUIRE(saved);
    std::string dir = TempFolder("kvlc-cwd-\xC3\xA9t\xC3\xA9");
    REQUIRE(Utf8Chdir(dir.c_str()) == 0);
    char* now = Utf8Getcwd(nullptr, 0);
    REQUIRE(now);
    CHECK(std::string(now).find("kvlc-cwd-\xC3\xA9t\xC3\xA9") != std::string::npos);

    char shortBuf[4];
    // Cleared first, so that ERANGE below can only come from this call.
    errno = 0;
    CHECK(Utf8Getcwd(shortBuf, sizeof shortBuf) == nullptr);
    CHECK(errno == ERANGE);

    // A size given with a null buffer still yields an allocated text, the same as with size 0.
    char* roomy = Utf8Getcwd(nullptr, 4096);
    REQUIRE(roomy);
    CHECK(std::string(roomy) == now);
    free(roomy);

    // Relative paths of host file calls follow the folder too.
    FILE* f = Utf8Fopen("rel.txt", "w");
    REQUIRE(f);
    fclose(f);
    CHECK(Utf8GetFileAttributes((dir + "\\rel.txt").c_str()) != INVALID_FILE_ATTRIBUTES);
    Utf8DeleteFile("rel.txt");

    // Leave the folder before removing it: Windows does not remove the current folder of a running
    // process.
    CHECK(Utf8Chdir(saved) == 0);
    CHECK(Utf8Chdir("Z:\\no\\such\\folder\\here") != 0);
    free(now);
    free(saved);
    RemoveDirectoryW(WideStr(Utf8ToWide(dir)));
}

TEST_CASE("environment values") {
    CHECK(Utf8Getenv("KVLC_TEST_SURELY_UNSET") == nullptr);

    REQUIRE(Utf8Putenv("KVLC_TEST_ASCII=plain value") == 0);
    const char* plain = Utf8Getenv("KVLC_TEST_ASCII");
    REQUIRE(plain);
    CHECK(std::string(plain) == "plain value");
    CHECK(plain == getenv("KVLC_TEST_ASCII"));  // the runtime's own text

    // Characters outside the ANSI code page come from the cache.
    const char* cjk = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
    REQUIRE(Utf8Putenv((std::string("KVLC_TEST_WIDE=") + cjk).c_str()) == 0);
    const char* first = Utf8Getenv("KVLC_TEST_WIDE");
    REQUIRE(first);
    CHECK(std::string(first) == cjk);
    // Compares the pointers, not the texts: an unchanged value must not be converted into a new
    // copy.
    CHECK(Utf8Getenv("KVLC_TEST_WIDE") == first);  // unchanged: same text

    REQUIRE(Utf8Putenv("KVLC_TEST_WIDE=\xE2\x82\xAC\xE6\x97\xA5") == 0);
    const char* second = Utf8Getenv("KVLC_TEST_WIDE");
    REQUIRE(second);
    CHECK(std::string(second) == "\xE2\x82\xAC\xE6\x97\xA5");
    // A caller still holding the first text keeps a valid text.
    CHECK(std::string(first) == cjk);

    // An empty value removes the variable, so the next read gives null and not an empty text.
    REQUIRE(Utf8Putenv("KVLC_TEST_WIDE=") == 0);
    CHECK(Utf8Getenv("KVLC_TEST_WIDE") == nullptr);
}

TEST_CASE("string table texts") {
    HINSTANCE self = GetModuleHandleW(nullptr);
    char buf[64];
    // The texts come from the string table of the test program itself, which must hold ids 100 and
    // 101. The result counts UTF-8 bytes, 17 here for 14 characters.
    CHECK(Utf8LoadString(self, 100, buf, sizeof buf) == int(strlen("Gr\xC3\xBC\xC3\x9F"
                                                                   "e aus K\xC3\xB6ln")));
    CHECK(std::string(buf) ==
          "Gr\xC3\xBC\xC3\x9F"
          "e aus K\xC3\xB6ln");
    char four[4];
    CHECK(Utf8LoadString(self, 101, four, sizeof four) == 3);
    CHECK(std::string(four) == "pla");
    CHECK(Utf8LoadString(self, 101, four, 0) == 0);
    // buf still holds the text of id 100, so the check after this one shows that a missing id
    // empties the buffer.
    CHECK(Utf8LoadString(self, 999, buf, sizeof buf) == 0);
    CHECK(buf[0] == 0);
}

TEST_CASE("profile folder and thread names") {
    bstring profile = nullptr;
    HRESULT hr = GetUserProfileDir(&profile);
    CHECK(SUCCEEDED(hr));
    REQUIRE(profile);
    CHECK(profile->slen > 0);
    BstrDestroy(profile);

    SetThreadName("Worker \xC3\xA9");
    // Null leaves the name as it was: the description read below is still the one set before.
    SetThreadName(nullptr);
    typedef HRESULT(WINAPI * GetDescFn)(HANDLE, PWSTR*);
    auto get = reinterpret_cast<GetDescFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    // The entry is looked up at run time because older Windows lacks it; there the name goes
    // unchecked.
    if (get) {
        PWSTR desc = nullptr;
        REQUIRE(SUCCEEDED(get(GetCurrentThread(), &desc)));
        CHECK(WideToUtf8(desc, WideLen(desc)) == "Worker \xC3\xA9");
        // The system allocated the description, and LocalFree is the call that releases it.
        LocalFree(desc);
    }
}
