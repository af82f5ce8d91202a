// The download progress window: a marquee while the total is unknown, the shell's byte sizes and
// a one-decimal percent once it is known, and Cancel ending the transfer it watches.
#define NOMINMAX
#include <windows.h>
#include <commctrl.h>
#include <shlwapi.h>

#include <catch2/catch.hpp>

#include <algorithm>
#include <string>

#include "../../resources/resource.h"
#include "../foundation/streams/MemoryZipFiles.h"
#include "foundation/util/Utf8.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/FileTransfer.h"
#include "transfer/FileTransferProgressDlg.h"
#include "SessionDoubles.h"

namespace {

// Texts longer than 255 characters are cut, and a control that is missing reads as empty.
std::string Text(HWND dialog, int id) {
    WCHAR text[256] = {};
    GetDlgItemTextW(dialog, id, text, 256);
    return WideToUtf8(reinterpret_cast<const char16_t*>(text), size_t(lstrlenW(text)));
}

// The expected sizes come from the shell function itself, because its number format follows the
// user's locale and a fixed text would fail elsewhere.
std::string Size(uint64_t bytes) {
    char text[128] = {};
    StrFormatByteSize64A(LONGLONG(bytes), text, sizeof text);
    return text;
}

// The string table of the test's own resources.
std::string LoadText(uint32_t id) {
    WCHAR text[256] = {};
    // A string that is not found returns 0 and becomes an empty text.
    const int n = LoadStringW(GetModuleHandleW(nullptr), id, text, 256);
    return WideToUtf8(reinterpret_cast<const char16_t*>(text), size_t(n > 0 ? n : 0));
}

// Looks anywhere in the record, so it proves that a call was made but not when; a check on one
// step needs the record emptied before it.
bool Noted(const std::string& call) {
    const auto& calls = SessionWindow().calls;
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

}  // namespace

TEST_CASE("percent texts and bar positions") {
    // With no total there is no percent to show, so the text is empty, not "0.0 %".
    CHECK(ProgressPercentText(0, 0).empty());
    CHECK(ProgressPercentText(1, 3) == "33.3 %");
    CHECK(ProgressPercentText(3, 3) == "100.0 %");
    CHECK(ProgressPercentText(0, 7) == "0.0 %");
    // The bar cuts the fraction off: 2 of 3 is 66.7 percent and gives 66. A zero total gives 0 and
    // is never divided by.
    CHECK(ProgressBarPosition(2, 3) == 66);
    CHECK(ProgressBarPosition(5, 0) == 0);
}

TEST_CASE("the window shows a marquee, then sizes and a percent; Cancel ends the transfer") {
    // Installed before the dialog is made, so that the texts it loads come from the test's own
    // resources. The hooks outlive this case, hence the reset at its end.
    DesktopUiHooks hooks;
    hooks.loadString = LoadText;
    SetDesktopUiHooks(hooks);
    FileTransfer transfer;
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    REQUIRE(transfer.startSpoolRead("/spool/b.bin", std::string(temp) + "kvlc-progress-b.bin", 'b'));
    FileTransferProgressDlg dialog(&transfer);
    HWND window = static_cast<HWND>(dialog.window());
    REQUIRE(window);
    CHECK(IsWindowVisible(window));
    HWND bar = GetDlgItem(window, IDC_PROGRESS_BAR);

    // A total of 0 stands for unknown: the bar runs as a marquee, the percent stays empty and the
    // byte text has no "of" part.
    dialog.startFile("spool.ps", 0);
    CHECK(Text(window, IDC_PROGRESS_NAME) == "Downloading spool.ps");
    CHECK((GetWindowLongPtrW(bar, GWL_STYLE) & PBS_MARQUEE) != 0);
    CHECK(Text(window, IDC_PROGRESS_PERCENT).empty());
    dialog.addProgress(300);
    CHECK(Text(window, IDC_PROGRESS_BYTES) == Size(300));

    // Starting the next file on the same window resets the count, so the 300 bytes of the first
    // are not carried over.
    dialog.startFile("b.bin", 4096);
    CHECK((GetWindowLongPtrW(bar, GWL_STYLE) & PBS_MARQUEE) == 0);
    CHECK(Text(window, IDC_PROGRESS_BYTES) == Size(0) + " of " + Size(4096));
    dialog.addProgress(1024);
    // 1024 of 4096 bytes is a quarter, shown alike by the text and the bar.
    CHECK(Text(window, IDC_PROGRESS_PERCENT) == "25.0 %");
    CHECK(SendMessageW(bar, PBM_GETPOS, 0, 0) == 25);
    CHECK(Text(window, IDC_PROGRESS_BYTES) == Size(1024) + " of " + Size(4096));
    CHECK(transfer.running());
    // Progress alone does not end the transfer, so the test ends it before the objects go.
    transfer.cancelFileTransfer(true);
    SetDesktopUiHooks(DesktopUiHooks());
}

TEST_CASE(
    "while shown the trace-start command greys; Cancel ends the transfer and the spool delivery, 1 and 8 "
    "hide it; each deletes a spool copy's part fetched") {
    const struct {
        int command;
        // Whether the spool delivery is given up as well. The transfer itself ends for all three
        // commands.
        bool cancels;
    } cases[] = {{IDCANCEL, true}, {8, false}, {IDOK, false}};
    for (const auto& c : cases) {
        CAPTURE(c.command);
        // The session double is shared by all rows, so what an earlier one recorded is dropped
        // first.
        SessionWindow().clear();
        MemoryZipFiles files;
        files.folder("spool");
        SessionWindow().files = &files;
        FileTransfer transfer;
        const std::string partial = "spool/c.bin";
        REQUIRE(transfer.startSpoolRead("/spool/c.bin", partial, 'b'));
        FileTransferProgressDlg dialog(&transfer);
        HWND window = static_cast<HWND>(dialog.window());
        REQUIRE(window);
        CHECK(ProgressDialogShown);
        CHECK(Noted("menuState"));
        // A first block of the copy is written.
        const std::string block = std::string("\x03\0\0\0\0\0\0\0", 8) + "abc";
        transfer.onDownloadData(reinterpret_cast<const uint8_t*>(block.data()), uint32_t(block.size()));
        REQUIRE(files.exists(partial));
        // Showing the window has already recorded "menuState". Without this the check after the
        // command would pass even if hiding did not update the menu.
        SessionWindow().calls.clear();

        // SendMessageW returns only once the window has handled the command, so the effects can be
        // checked right away.
        SendMessageW(window, WM_COMMAND, WPARAM(c.command), 0);
        CHECK_FALSE(IsWindowVisible(window));
        CHECK_FALSE(ProgressDialogShown);
        CHECK(Noted("menuState"));
        CHECK_FALSE(transfer.running());
        CHECK(Noted("spoolFetchForgotten") == c.cancels);
        CHECK_FALSE(files.exists(partial));
        transfer.cancelFileTransfer(true);
        SessionWindow().clear();
    }
}
