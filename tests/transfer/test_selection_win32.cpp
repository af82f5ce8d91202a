// The X selection's clipboard side under Wine, without a server: what a clipboard change or the
// menu's paste sends for the clipboard's contents, selection text over the bound, and text files
// pasted into the selection in either session text form; owner notices arming the copy.
#define NOMINMAX
#include <windows.h>

#include <catch2/catch.hpp>

#include <string>
#include <utility>
#include <vector>

#include "../protocol/session/BatchFixture.h"
#include "HelperFilesWin32.h"
#include "foundation/util/AppliedSettings.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/DesktopEndReasons.h"
#include "transfer/SelectionExchange.h"

namespace {

// The texts of the message boxes in the order they were asked for, whichever hook was used.
std::vector<std::string> g_boxes;

// Puts the selection code into a known state for each case and takes its global hooks and writer
// away again afterwards. Cases drive the dispatcher directly and then read what the base fixture's
// writer recorded.
struct SelectionFixture : Fixture {
    SelectionFixture() {
        WQPRequestWriter::setCurrent(&writer);
        ResetSelectionForTest();
        dispatcher.utf8Text = true;
        g_boxes.clear();
        DesktopUiHooks hooks;
        // The id stands in for the text, so a case can name the expected message, such as "#202",
        // without a string table.
        hooks.loadString = [](uint32_t id) { return "#" + std::to_string(id); };
        // Both message box hooks only record and answer 1 (IDOK), so no real box opens to block
        // the run.
        hooks.messageBoxUtf8 = [](const char* text, uint32_t) {
            g_boxes.push_back(text);
            return 1;
        };
        hooks.messageBoxOwnedW = [](void*, const char16_t* text, uint32_t) {
            g_boxes.push_back(WideToUtf8(text, std::char_traits<char16_t>::length(text)));
            return 1;
        };
        SetDesktopUiHooks(hooks);
        // Drops whatever the setup sent, so that a case's first look sees its own requests only.
        sent();
    }
    // Runs even when a REQUIRE fails, as that throws. The current writer is a member of the base
    // fixture, which is destroyed after this body, so no pointer to it is left behind.
    ~SelectionFixture() {
        SetDesktopUiHooks(DesktopUiHooks());
        SettingsResetForTest();
        WQPRequestWriter::setCurrent(nullptr);
    }
    // The pastes (minor 34) sent since the last call: kind and data.
    std::vector<std::pair<int, std::string>> pastes() {
        // The kind is at byte 4, the data's length at bytes 6 and 7 with the low byte first, and
        // the data begins at byte 8. Cutting to that length keeps bytes after the data out of the
        // comparison. Calling this also uses up other kinds of request, since the record is
        // emptied by reading.
        std::vector<std::pair<int, std::string>> out;
        for (const std::string& r : sent())
            if (uint8_t(r[1]) == 34) out.emplace_back(uint8_t(r[4]), r.substr(8, uint8_t(r[6]) | uint8_t(r[7]) << 8));
        return out;
    }
    void settings(const std::string& json) { REQUIRE(SettingsStoreReplaceJson(json.data(), json.size())); }
    // Builds the payload as it would arrive, three head bytes and then the data, and hands it to
    // the handler without a batch around it.
    void selection(uint8_t type, uint8_t destination, bool last, const std::string& data) {
        const std::string payload = std::string{char(type), char(destination), char(last)} + data;
        dispatcher.onSelectionData(reinterpret_cast<const uint8_t*>(payload.data()), uint32_t(payload.size()));
    }
};

enum Contents { Empty, Text, Image, TextAndImage };

// The clipboard opened, waiting up to 2 s while another program holds it: every client in the
// shared Wine prefix reads the clipboard when it changes.
bool OpenShared() {
    for (int i = 0; i < 200; ++i) {
        if (OpenClipboard(nullptr)) return true;
        Sleep(10);
    }
    return false;
}

// This process's clipboard holds the text "t\u00e9" and/or a 2 x 2 bitmap.
void PutClipboard(Contents contents) {
    REQUIRE(OpenShared());
    // For Empty nothing is added after this, so the clipboard stays empty.
    EmptyClipboard();
    if (contents == Text || contents == TextAndImage) {
        // Six bytes: two UTF-16 units and the terminating zero. The block must be movable for the
        // clipboard to take it.
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 6);
        memcpy(GlobalLock(block), u"t\u00e9", 6);
        GlobalUnlock(block);
        // Once handed over, the block belongs to the system and must not be freed here.
        SetClipboardData(CF_UNICODETEXT, block);
    }
    if (contents == Image || contents == TextAndImage) {
        HDC screen = GetDC(nullptr);
        // Nothing is drawn into the bitmap: the cases look at which formats are present, not at
        // the pixels.
        SetClipboardData(CF_BITMAP, CreateCompatibleBitmap(screen, 2, 2));
        ReleaseDC(nullptr, screen);
    }
    CloseClipboard();
}

// A clipboard that can't be opened and one without text give different marks, so a failed check
// tells which it was.
std::string ClipboardText() {
    if (!OpenShared()) return "<busy>";
    HANDLE handle = GetClipboardData(CF_UNICODETEXT);
    const auto* text = handle ? static_cast<const char16_t*>(GlobalLock(handle)) : nullptr;
    // Copied out before the unlock and close, because the memory belongs to the clipboard.
    const std::string out = text ? WideToUtf8(text, std::char_traits<char16_t>::length(text)) : "<none>";
    if (text) GlobalUnlock(handle);
    CloseClipboard();
    return out;
}

const std::string kText = "t\xC3\xA9";
const std::string kOwner = "To Set Selection Owner";
const std::string kLater = "To get Windows text from Clipboard later";

}  // namespace

TEST_CASE_METHOD(SelectionFixture, "a clipboard change sends the text, offers it for later or announces an image") {
    struct Row {
        const char* name;
        Contents contents;
        bool onDemand, viewer;
        int32_t control;  // the session control value
        std::vector<std::pair<int, std::string>> sent;
    };
    // Kind 1 carries the text itself, 9 offers it for later and 3 announces an image. The
    // on-demand setting gives way for a viewer whose control value is 1, who is sent the text at
    // once; with 2 the viewer is treated like the session's own user.
    const Row rows[] = {
        {"text now", Text, false, false, 0, {{1, kText}}},
        {"text on demand", Text, true, false, 0, {{9, kLater}}},
        {"a viewer gets text now", Text, true, true, 1, {{1, kText}}},
        {"a viewer in control gets the offer", Text, true, true, 2, {{9, kLater}}},
        {"text before an image", TextAndImage, false, false, 0, {{1, kText}}},
        {"an image only", Image, false, false, 0, {{3, kOwner}}},
        {"nothing", Empty, false, false, 0, {}},
    };
    for (const Row& row : rows) {
        INFO(row.name);
        // The whole store is replaced, so "{}" also removes the setting an earlier row made.
        settings(row.onDemand ? R"({"GetWindowsTextOnDemand": 1})" : "{}");
        // Both values are global and outlast the row, so every row stores them, even where they
        // are false and 0.
        SharedSessionViewer.store(row.viewer);
        SessionControlValue.store(row.control);
        PutClipboard(row.contents);
        dispatcher.clipboardChanged();
        CHECK(pastes() == row.sent);
    }
}

TEST_CASE_METHOD(SelectionFixture, "the menu's paste and the X side's ask for text by the clipboard's contents") {
    struct Row {
        const char* name;
        Contents contents;
        // True for the menu's paste. With text and an image both present, the menu announces the
        // image while the quiet form sends the text; only the menu tells the user that there is
        // nothing to paste.
        bool interactive;
        std::vector<std::pair<int, std::string>> sent;
        std::vector<std::string> boxes;
    };
    const Row rows[] = {
        {"text", Text, true, {{1, kText}}, {}},
        {"an image is announced from the menu", TextAndImage, true, {{3, kOwner}}, {}},
        {"otherwise its text goes", TextAndImage, false, {{1, kText}}, {}},
        {"an image alone is no text", Image, false, {}, {}},
        {"nothing: the menu says so", Empty, true, {}, {"#202"}},
        {"nothing, quietly", Empty, false, {}, {}},
    };
    for (const Row& row : rows) {
        INFO(row.name);
        PutClipboard(row.contents);
        g_boxes.clear();
        dispatcher.pasteClipboardToXSel(row.interactive);
        CHECK(pastes() == row.sent);
        CHECK(g_boxes == row.boxes);
    }
    // The X side's ask (type 6 for the clipboard) sends text only when there is some.
    for (const auto& [contents, sent] : {std::pair{Text, 1u}, std::pair{Image, 0u}}) {
        // An image alone must give no request at all, neither an announcement nor an empty text.
        PutClipboard(contents);
        selection(6, 0, true, "UTF8_STRING");
        CHECK(pastes().size() == sent);
    }
    CHECK(g_boxes.empty());
}

TEST_CASE_METHOD(SelectionFixture, "selection text over the bound is dropped with a message, up to its last block") {
    // A known text, so that a dropped selection shows as a clipboard left unchanged.
    PutClipboard(Text);
    const std::string block(kSelectionLimit / 16, 'x');
    for (int i = 0; i < 16; ++i) selection(0, 0, false, block);  // up to the bound
    // Reaching the bound exactly is still allowed; these four bytes pass it. No message appears
    // when they arrive, and by the last block there is one for the whole selection, however many
    // blocks were too many.
    selection(0, 0, false, "over");
    CHECK(g_boxes.empty());
    selection(0, 0, false, "more");
    selection(0, 0, true, "end");
    CHECK(g_boxes == std::vector<std::string>{"#562"});
    CHECK(ClipboardText() == "t\xC3\xA9");
    // The next selection starts afresh.
    selection(1, 0, true, "ok");
    CHECK(ClipboardText() == "ok");
    // Still the one message from before: the dropped selection leaves no mark on the next.
    CHECK(g_boxes.size() == 1);
}

TEST_CASE_METHOD(SelectionFixture, "a text file pasted into the selection in either session text form") {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // The process id keeps runs that share the temporary directory apart.
    const std::string path = std::string(temp) + "kvlc-paste-" + std::to_string(GetCurrentProcessId()) + ".txt";
    const auto utf16 = [](const std::u16string& text) {
        return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2 + 2);
    };
    struct Row {
        const char* name;
        bool utf8;
        std::string file;
        std::vector<std::pair<int, std::string>> sent;
    };
    // A UTF-8 session gets kind 2, UTF-16 with the low byte first: the big-endian file's 00 41 00
    // 42 goes out as 41 00 42 00 and a zero unit. An ANSI session gets kind 0 without a
    // terminator. The byte order mark itself is never sent, and in the last row CR LF becomes LF
    // though the other bytes are kept. Lengths are given where a literal holds zero bytes.
    const Row rows[] = {
        {"UTF-16BE", true, std::string("\xFE\xFF\0A\0B", 6), {{2, std::string("A\0B\0\0\0", 6)}}},
        {"UTF-16LE", true, std::string("\xFF\xFEx\0\xE9\0", 6), {{2, utf16(u"x\u00e9")}}},
        {"UTF-8 to its first NUL", true, std::string("\xEF\xBB\xBF\xC3\xA9\0z", 6), {{2, utf16(u"\u00e9")}}},
        {"a bare UTF-8 mark sends nothing", true, "\xEF\xBB\xBF", {}},
        {"an empty file sends nothing", true, "", {}},
        {"ANSI session: marked text goes as UTF-8", false, std::string("\xFF\xFE\xE9\0", 4), {{0, "\xC3\xA9"}}},
        {"ANSI session: other bytes as they are", false, "caf\xE9\r\n", {{0, "caf\xE9\n"}}},
    };
    for (const Row& row : rows) {
        INFO(row.name);
        dispatcher.utf8Text = row.utf8;
        REQUIRE(WriteAll(Wide(path), row.file));
        PasteFileToSelection(&dispatcher, path);
        CHECK(pastes() == row.sent);
    }
    DeleteFileA(path.c_str());
    // None of the rows showed a message, the ones that send nothing included.
    CHECK(g_boxes.empty());
    // The file has just been deleted: nothing is sent, and the message names the path.
    PasteFileToSelection(&dispatcher, path);
    CHECK(pastes().empty());
    CHECK(g_boxes == std::vector<std::string>{"#112 " + path});
}

TEST_CASE_METHOD(SelectionFixture, "an owner notice arms the copy and, where the settings let it, copies at once") {
    struct Row {
        const char* name;
        uint8_t type;
        const char* json;
        bool viewer, copyOnFocusLoss;
        int32_t control;          // the session control value
        std::vector<int> copies;  // destinations of the copy requests (minor 49)
    };
    // The setting turns the copy off as a number, a boolean or a text starting with 0. A viewer's
    // notice copies only with control value 2.
    const Row rows[] = {
        {"a typed notice copies", 1, "{}", false, true, 0, {1}},
        {"type 0 only arms", 0, "{}", false, true, 0, {}},
        {"no copy on a new owner", 1, R"({"CopyXSelOnSetSelOwner": 0})", false, true, 0, {}},
        {"no copy on a new owner (boolean)", 1, R"({"CopyXSelOnSetSelOwner": false})", false, true, 0, {}},
        {"no copy on a new owner (text)", 1, R"({"CopyXSelOnSetSelOwner": "0 please"})", false, true, 0, {}},
        {"no copy on focus loss", 1, "{}", false, false, 0, {}},
        {"a viewer", 1, "{}", true, true, 1, {}},
        {"a viewer given control", 1, "{}", true, true, 2, {1}},
    };
    // This setting is global and the fixture does not restore it, so it is kept here and put back
    // at the end.
    const int32_t saved = AppliedSettings.copyOnFocusLoss;
    const auto copies = [&] {
        std::vector<int> out;
        for (const std::string& r : sent())
            if (uint8_t(r[1]) == 49) out.push_back(uint8_t(r[4]));
        return out;
    };
    for (const Row& row : rows) {
        INFO(row.name);
        // Arming outlasts a row. Without the reset, the request before the notice would already
        // send a copy.
        ResetSelectionForTest();
        settings(row.json);
        SharedSessionViewer.store(row.viewer);
        SessionControlValue.store(row.control);
        AppliedSettings.copyOnFocusLoss = row.copyOnFocusLoss;
        // Before any notice there is no selection to ask for, so the request sends nothing.
        dispatcher.requestCopyXSel(0, nullptr);
        CHECK(copies().empty());
        // The notice carries no data and is not marked as the last block, yet it takes effect at
        // once.
        selection(row.type, 4, false, "");
        CHECK(copies() == row.copies);
        // Armed for the menu whatever the settings.
        dispatcher.requestCopyXSel(0, nullptr);
        // This copy goes to destination 0, the one passed in, while the automatic one above goes
        // to 1.
        CHECK(copies() == std::vector<int>{0});
    }
    AppliedSettings.copyOnFocusLoss = saved;
}
