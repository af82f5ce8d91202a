/*
 * Stands in for the display, audio, window, clipboard and transfer services that session code
 * calls, so that it runs without a desktop. A recording double turns its call into a line of text
 * and hands it to Note, which appends it to SessionWindow().calls; the same record holds the
 * answers that a test sets beforehand. Audio calls are counted in AudioStandIn() instead, and
 * three display calls go through the function pointers in DisplayDoubles. The save question spans
 * two calls: NewSaveFileThread creates it, and AnswerSaveQuestion later releases its thread and
 * runs its completion.
 */
#include "SessionDoubles.h"

#include "../foundation/streams/MemoryZipFiles.h"
#include "display/WatermarkOverlay.h"
#include "foundation/util/Log.h"
#include "protocol/session/FileTransfer.h"
#include "transfer/ClipboardBridge.h"
#include "transfer/FileTransferDialog.h"

#include "shell/DesktopServices.h"
#include "shell/HostPrompt.h"
#include "shell/KeyboardHook.h"
#include "shell/PerformancePanelWin32.h"
#include "shell/WindowGeometry.h"
#include "protocol/session/ZelDispatcher.h"
#include "foundation/util/ZelThread.h"

#include <condition_variable>
#include <mutex>

DisplayDoubleAnswers DisplayDoubles;

// Weak, as the layer's own services below.
__attribute__((weak)) void UpdateMonitorLayout() {
    if (DisplayDoubles.updateMonitorLayout) DisplayDoubles.updateMonitorLayout();
}

// Weak: a test that links the display layer gets its video modes.
__attribute__((weak)) int32_t GetDisplayProperties(DesktopDisplayProperties* record) {
    // Gives -1 both when no answer is set and when the record is null, so a test's function is
    // never handed a null record.
    return DisplayDoubles.displayProperties && record ? DisplayDoubles.displayProperties(record) : -1;
}

// Weak: the system's sizes and monitors stay unless the test links the display layer.
__attribute__((weak)) void FillDesktopScreens(DesktopMachine*) {}

// Weak: a test that links the display layer gets its real answer.
__attribute__((weak)) bool KeyboardHookIsClientWindow(void* window) {
    return DisplayDoubles.isClientWindow && DisplayDoubles.isClientWindow(window);
}

// The display layer's: weak, so that a test that links the display layer gets the real ones.
__attribute__((weak)) uint8_t PutDecodedImage(const uint8_t*, uint32_t, const uint8_t*) { return 0; }
__attribute__((weak)) void RefreshFrame() {}

// Built on first use and then shared by the whole program. The counts keep growing from one test
// case to the next unless a test assigns a fresh record.
AudioStandInRecord& AudioStandIn() {
    static AudioStandInRecord record;
    return record;
}

// Not weak, so a program that also links another definition gets a duplicate symbol. The count
// grows with each call, while the flags keep the last values only.
bool InitAudioOutput(int32_t bellFlags, int32_t opusFlag) {
    AudioStandInRecord& r = AudioStandIn();
    ++r.initCalls;
    r.bellFlags = bellFlags;
    r.opusFlag = opusFlag;
    return true;
}

// Playback plays and capture records nothing in session tests.
__attribute__((weak)) void PlayAudioBlock(const uint8_t*, uint32_t) {}
__attribute__((weak)) void StartAudioCapture(uint32_t, bool, AudioBlockSender) {}
__attribute__((weak)) void StopAudioCapture() {}
__attribute__((weak)) void SetAudioWindow(void*) {}
__attribute__((weak)) void BellFinished() {}
__attribute__((weak)) void AudioBlockFinished() {}

// Destruction counts as a close as well: a daemon that is closed once by hand and then destroyed
// leaves closes at 2.
SoundServerDaemon::~SoundServerDaemon() { close(); }

// Succeeds whatever the port, and stores the arguments of the latest call for the test to check.
bool SoundServerDaemon::open(bool verbose, int32_t port) {
    AudioStandInRecord& r = AudioStandIn();
    ++r.opens;
    r.verbose = verbose;
    r.port = port;
    return true;
}

// Answers startResult, which is false by default: without a set-up the daemon opens but does not
// start.
bool SoundServerDaemon::start() {
    ++AudioStandIn().starts;
    return AudioStandIn().startResult;
}

bool SoundServerDaemon::stop() {
    ++AudioStandIn().stops;
    return true;
}

void SoundServerDaemon::close() { ++AudioStandIn().closes; }

// --- the window side of the session-control operations: weak, recording ---------------------

namespace {

// The session's threads note calls side by side (the batch handler's, the read thread's end of the
// session, the GUI thread's).
void Note(const std::string& line) {
    // One lock for the whole program, so that two threads cannot grow the vector at the same
    // moment. Lines from different threads stand in the order in which they took the lock.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    SessionWindow().calls.push_back(line);
}
// Building a std::string from a null pointer is undefined, so null becomes empty text. A noted
// "[]" can therefore mean null or an empty string.
std::string Str(const char* text) { return text ? text : ""; }

}  // namespace

// Compares the start of the line, not a whole word: "post" also finds the "postTexts" lines, while
// "post " with the space finds the plain ones alone. An empty prefix returns every line.
std::vector<std::string> SessionWindowDoubles::named(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : calls)
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    return out;
}

// Resets the answers along with the lines: openResult and signalResult go back to true, files and
// clipboard to null. Set answers after this call, not before it.
void SessionWindowDoubles::clear() { *this = SessionWindowDoubles(); }

// The session's code and the test reach the same object through this function, and it exists from
// the first call on, whichever side makes it.
SessionWindowDoubles& SessionWindow() {
    static SessionWindowDoubles doubles;
    return doubles;
}

// A weak definition yields to an ordinary one of the same name at link time, without a duplicate
// symbol error.
#define KVLC_WEAK __attribute__((weak))
// Reports success but delivers nothing, so no window code runs as a result. Message 16 with both
// parameters zero is noted as "post 16 0 0".
KVLC_WEAK bool PostMainWindowMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    Note("post " + std::to_string(message) + " " + std::to_string(wParam) + " " + std::to_string(lParam));
    return true;
}
KVLC_WEAK bool PostMainWindowTexts(uint32_t message, const std::string& first, const std::string& second) {
    Note("postTexts " + std::to_string(message) + " [" + first + "] [" + second + "]");
    return true;
}
KVLC_WEAK void DestroyMainWindowChildren() { Note("destroyChildren"); }
KVLC_WEAK void CloseMainWindowForServer() { Note("closeMainWindow"); }
KVLC_WEAK void DestroyMainWindow() { Note("destroyMainWindow"); }
KVLC_WEAK void RemoveSessionTrayIcons() { Note("removeTrayIcons"); }
// Code 0x90 answers numLockOn; every other code answers capsLockOn, so a caller asking about a
// third key gets that value too.
KVLC_WEAK bool LocalLockKeyOn(uint8_t virtualKey) {
    return virtualKey == 0x90 ? SessionWindow().numLockOn : SessionWindow().capsLockOn;
}
KVLC_WEAK void InjectScanCode(uint16_t scanCode) { Note("inject " + std::to_string(scanCode)); }
// std::to_string takes a bool as an int, so on is noted as 1 and off as 0, here and in the other
// lines that carry a flag.
KVLC_WEAK void DesktopRememberLockKey(uint8_t virtualKey, bool on) {
    Note("rememberLock " + std::to_string(virtualKey) + " " + std::to_string(on));
}
KVLC_WEAK void DesktopReleaseHeldCtrl(WQPRequestWriter*) { Note("releaseHeldCtrl"); }
KVLC_WEAK void DesktopRecordVirtualDesktop() { Note("recordVirtualDesktop"); }
KVLC_WEAK std::string DesktopSuspendDescription() { return SessionWindow().suspendDescription; }
KVLC_WEAK std::string ConnectorSuspendDescription(const MorvConnector*) { return ""; }
KVLC_WEAK std::string DesktopHostText() { return SessionWindow().desktopHost; }
KVLC_WEAK bool DesktopLogsSyncTime() { return SessionWindow().logSyncTime; }
// The text goes in as an argument of "%s", not as the format, so a percent sign in it is printed
// as it stands.
KVLC_WEAK void desktopClientLogCallback(const std::string& text) { LogPrint(LOG_INFO, "%s\n", text.c_str()); }
KVLC_WEAK void SetDesktopServerHostName(const std::string& name) { Note("serverHostName [" + name + "]"); }
KVLC_WEAK void SetDesktopTargetHost(const std::string& host, const std::string& address) {
    Note("targetHost [" + host + "] [" + address + "]");
}
KVLC_WEAK void SetDesktopSessionName(const std::string& name) { Note("sessionName [" + name + "]"); }
KVLC_WEAK void SetDesktopSharing(int32_t participants, bool collaborative) {
    Note("sharing " + std::to_string(participants) + " " + std::to_string(collaborative));
}
KVLC_WEAK void DesktopServerCloseRequest() { Note("serverClose"); }
KVLC_WEAK void DesktopClearHeldKeys() { Note("clearHeldKeys"); }
// Notes first and then calls back into the dispatcher on the same thread, so lines caused by the
// answer follow "pingAnswered". pingOutstanding is not cleared here: each further call answers
// again until the test resets it.
KVLC_WEAK void DesktopPingAnswered(ZelDispatcher* dispatcher) {
    Note("pingAnswered");
    if (SessionWindow().pingOutstanding) dispatcher->pingAnswered(SessionWindow().pingDelayMs);
}
KVLC_WEAK void DesktopForgetActiveWindow() { Note("forgetActiveWindow"); }
// Notes the delay and returns; no timer is set and the session goes on.
KVLC_WEAK void EndSessionAfter(ZelDispatcher*, uint32_t delayMs) { Note("endSessionAfter " + std::to_string(delayMs)); }
// The line puts the dialog id before the icon, the reverse of the parameter order: icon 16 with
// dialog 5 and the text "x" reads "messageWindow 5 16 [x]".
KVLC_WEAK void showMessageWindow(const char* text, uint32_t icon, uint32_t dialogId) {
    Note("messageWindow " + std::to_string(dialogId) + " " + std::to_string(icon) + " [" + Str(text) + "]");
}
KVLC_WEAK void* GetMainWindow() { return nullptr; }
KVLC_WEAK void updateWindowTitle() { Note("desktopTitle"); }
KVLC_WEAK void UpdateStatusTrayIcon(void*, double) {}
KVLC_WEAK void RefreshMainTrayIconTip(void*) {}
// An incomplete type is enough for a pointer parameter, so HandleShortcutKeys can be defined
// without the Windows headers.
struct HWND__;
KVLC_WEAK long HandleShortcutKeys(HWND__*, unsigned int, unsigned long, long) { return 0; }
KVLC_WEAK void ApplySessionName() { Note("applySessionName"); }
KVLC_WEAK void UpdateMainWindowTitle() { Note("updateMainWindowTitle"); }
KVLC_WEAK void BuildClientMenus() { Note("buildClientMenus"); }
KVLC_WEAK void SetFileManagerServerDisabled() { Note("fileManagerDisabled"); }
KVLC_WEAK void SetClientFeaturesServerDisabled() { Note("featuresDisabled"); }
KVLC_WEAK void RefreshWatermarks() { Note("refreshWatermarks"); }
KVLC_WEAK void UpdateWatermarkOverlay(void*) { Note("updateWatermarkOverlay"); }
KVLC_WEAK void SetStatusTrayTip(const char* text) { Note("trayTip [" + Str(text) + "]"); }
KVLC_WEAK void HideMainWindowForClose() { Note("hideForClose"); }
KVLC_WEAK void ResizeMainWindowClient(int32_t width, int32_t height) {
    Note("resize " + std::to_string(width) + " " + std::to_string(height));
}
KVLC_WEAK void ApplyWindowModeMessage(uint16_t v) { Note("windowMode " + std::to_string(v)); }
KVLC_WEAK void SetLeaveFullScreen() { Note("leaveFullScreen"); }
// The display layer's virtual desktops, flags and toolbar texts; the handshake's flag; the
// desktop's join id; the dispatcher's delete request (the transfer code's).
KVLC_WEAK void PublishVirtualDesktopWindowList() {}
// Variables can be weak too: when the owner is linked, its objects replace these and all code
// shares them. The linker matches variables by name and does not compare types, so a type changed
// at the owner must be changed here as well.
KVLC_WEAK std::atomic<bool> CloseRequestedFlag{false}, CloseInProgressFlag{false}, SuspendInProgressFlag{false},
    SuspendingFlag{false};
KVLC_WEAK char MainWindowToolbarText[2][256];
KVLC_WEAK int32_t WindowsDesktopFlag = 0;
KVLC_WEAK std::string DesktopJoinId;
// Defines a single member of the real ZelDispatcher class. A call to it from any other member
// lands here unless an ordinary definition is linked.
KVLC_WEAK void ZelDispatcher::requestProxyFileDelete(const std::string& remotePath, uint32_t number) {
    Note("proxyFileDelete [" + remotePath + "] " + std::to_string(number));
}
KVLC_WEAK void ApplySharingState(int32_t value, bool viewer) {
    Note("sharingState " + std::to_string(value) + " " + std::to_string(viewer));
}
namespace kvlc::display {
KVLC_WEAK void UpdateRootGeometry(int32_t reason) { Note("rootGeometry " + std::to_string(reason)); }
KVLC_WEAK void SaveFullScreenState(int32_t store) { Note("saveFullScreen " + std::to_string(store)); }
KVLC_WEAK void ShowPointerMarker() { Note("pointerMarker"); }
}  // namespace kvlc::display
KVLC_WEAK void SpaceballSetEnabled(void*, bool enabled) { Note("spaceball " + std::to_string(enabled)); }
KVLC_WEAK void ShowSessionStateDialog(const char* title, const char* text, const char* description) {
    Note("sessionState [" + Str(title) + "] [" + Str(text) + "] [" + Str(description) + "]");
}
KVLC_WEAK void XdmcpChooserHostList(ZelDispatcher*, const uint8_t*, uint32_t length) {
    Note("chooserHosts " + std::to_string(length));
}
KVLC_WEAK void OpenXdmcpQueryDialog(ZelDispatcher*) { Note("queryDialog"); }
KVLC_WEAK void CloseXdmcpDialogs(ZelDispatcher*) { Note("closeXdmcpDialogs"); }
// Runs ParseHostPrompt on the payload instead of accepting anything: a message it rejects returns
// false and leaves no line. For an accepted one, the kind alone is noted.
KVLC_WEAK bool OnHostPrompt(ZelDispatcher*, const uint8_t* payload, uint32_t length) {
    HostPromptMessage message;
    if (!ParseHostPrompt(payload, length, &message)) return false;
    Note("hostPrompt " + std::to_string(message.kind));
    return true;
}
KVLC_WEAK void CloseHostPrompts() { Note("closeHostPrompts"); }
KVLC_WEAK void OpenLaunchPrompt() { Note("openLaunchPrompt"); }
KVLC_WEAK void CloseLaunchPrompt() { Note("closeLaunchPrompt"); }
KVLC_WEAK void ShowSessionStatus(const char* text, int32_t percent) {
    Note("status [" + Str(text) + "] " + std::to_string(percent));
}
KVLC_WEAK void CloseSessionStatus() { Note("statusClosed"); }
KVLC_WEAK void ZelDispatcher::onSelectionData(const uint8_t*, uint32_t length) {
    Note("selectionData " + std::to_string(length));
}
KVLC_WEAK void EndClipboardFileTransfer() { Note("endClipboardTransfer"); }
KVLC_WEAK void cliprdr_init() { Note("clipboardBridge"); }
namespace {
// A progress window that notes what it is told.
struct NotedProgress : TransferProgress {
    // One transfer of a 1000-byte file reads "progress [a.txt] 1000", then a line such as
    // "progress +512" for each step. The steps are increments, not running totals.
    void startFile(const std::string& name, uint64_t total) override {
        Note("progress [" + name + "] " + std::to_string(total));
    }
    void addProgress(uint32_t bytes) override { Note("progress +" + std::to_string(bytes)); }
    // Hiding and destroying are noted with different words, so a test can tell a window that was
    // closed from one that was also deleted.
    void close() override { Note("progress hidden"); }
    ~NotedProgress() override { Note("progress closed"); }
};
}  // namespace
// Each call creates a new object and keeps no pointer to it, so "progress closed" appears only
// once the receiver deletes it.
KVLC_WEAK TransferProgress* CreateTransferProgress(FileTransfer*) { return new NotedProgress; }
KVLC_WEAK bool TakePendingClipboardError(std::u16string*) { return false; }
KVLC_WEAK void ToggleTraceCapture() { Note("toggleTrace"); }
KVLC_WEAK void SendLockKeyState() { Note("sendLockKeyState"); }
KVLC_WEAK void HoldSessionInput(bool held) { Note("holdInput " + std::to_string(held)); }
KVLC_WEAK void PlayBell(uint32_t pitch, uint32_t duration, uint32_t volume) {
    Note("bell " + std::to_string(pitch) + " " + std::to_string(duration) + " " + std::to_string(volume));
}
// The attempt is noted whether or not it is set to succeed, so a refused relaunch still shows in
// the calls.
KVLC_WEAK bool DesktopRelaunchForResume() {
    Note("relaunch");
    return SessionWindow().relaunchResult;
}
KVLC_WEAK void TransferDialogMessage(uint32_t message, uint64_t wParam, uint64_t lParam) {
    Note("dialog " + std::to_string(message) + " " + std::to_string(wParam) + " " + std::to_string(lParam));
}
// The line shows the path as the caller proposed it, because it is noted before savePath
// overwrites it. On a cancel the caller's string stays unchanged. The pointer is read at once and
// must not be null.
KVLC_WEAK bool TransferAskSavePath(const std::string& title, std::string* path) {
    Note("savePath [" + title + "] [" + *path + "]");
    if (SessionWindow().savePath.empty()) return false;
    *path = SessionWindow().savePath;
    return true;
}
namespace {

// A thread that does no work of its own: run blocks until answered becomes true, which happens
// through a test's answer or through stop. The constructor's values are kept for
// AnswerSaveQuestion, which passes them to the completion.
class SaveQuestionDouble : public ZelThread {
public:
    SaveQuestionDouble(void* dispatcher, std::string suggested, SaveFileCompletion completion)
        : dispatcher(dispatcher), suggested(std::move(suggested)), completion(completion) {}
    ~SaveQuestionDouble() override;
    void run() override {
        std::unique_lock<std::mutex> guard(answerLock);
        // The predicate makes an answer that came before the wait count at once, and sends the
        // thread back to sleep after a spurious wake-up.
        answerSet.wait(guard, [this] { return answered; });
    }
    void stop() override {
        // The answer has to come before the wait: run ends only when answered is set, so the other
        // order would block for good.
        answer();
        waitFinished();
    }
    void answer() {
        {
            // Setting the flag under the lock keeps the change from falling between run's check
            // and its sleep, where the notification would be lost. The lock is released before
            // notifying, so the woken thread can take it at once.
            std::lock_guard<std::mutex> guard(answerLock);
            answered = true;
        }
        answerSet.notify_all();
    }

    void* dispatcher;
    std::string suggested;
    SaveFileCompletion completion;

private:
    std::mutex answerLock;
    std::condition_variable answerSet;
    bool answered = false;
};

// Holds the latest question only; creating another one replaces it, and AnswerSaveQuestion can
// then no longer reach the earlier one.
SaveQuestionDouble* OpenSaveQuestion = nullptr;

SaveQuestionDouble::~SaveQuestionDouble() {
    // The thread must be finished before the members go away, since run uses the mutex and the
    // condition variable of this object.
    stop();
    // The comparison keeps the end of an older question from clearing the pointer to a newer one.
    if (OpenSaveQuestion == this) OpenSaveQuestion = nullptr;
    Note("saveQuestionEnded");
}

}  // namespace

// Creates the thread object without starting it; that is left to the caller, and until then
// AnswerSaveQuestion returns false. The question is noted here, so the line shows that it was
// asked, not that its thread runs.
KVLC_WEAK ZelThread* NewSaveFileThread(void* dispatcher, const std::string& suggested, SaveFileCompletion completion) {
    Note("saveQuestion [" + suggested + "]");
    return OpenSaveQuestion = new SaveQuestionDouble(dispatcher, suggested, completion);
}

bool AnswerSaveQuestion(const std::string& path) {
    SaveQuestionDouble* question = OpenSaveQuestion;
    if (!question || !question->started()) return false;
    // Releases the thread and waits for its end, so the completion never runs beside it.
    question->answer();
    question->waitFinished();
    // The completion runs on the thread that called this function. The result is allocated here
    // and handed over; nothing here deletes it. The path is passed on even when empty, so a cancel
    // reaches the completion too.
    question->completion(new SaveFileResult{question->dispatcher, question->suggested, path});
    return true;
}

KVLC_WEAK void TransferDialogFileName(const std::string& name) { Note("dialogFile [" + name + "]"); }
KVLC_WEAK void ShowFileTransferDialog() { Note("showTransferDialog"); }
KVLC_WEAK void* FileTransferDialogWindow() { return nullptr; }
KVLC_WEAK void DestroyFileTransferDialog() { Note("destroyTransferDialog"); }
// A zero drive letter is noted as "-", which keeps the fields in place: path "/tmp" without a
// drive reads "listingPath [/tmp] - []".
KVLC_WEAK void TransferListingPath(const std::string& path, char drive, const std::string& drivePath) {
    Note("listingPath [" + path + "] " + (drive ? std::string(1, drive) : "-") + " [" + drivePath + "]");
}
KVLC_WEAK void AddTransferListingEntry(const TransferListingEntry& e) {
    Note("listingEntry [" + e.name + "] " + std::to_string(e.number) + " " + std::to_string(e.size) + " " +
         std::to_string(e.type));
}
// The size comes before the name here, unlike in the listing entries, where the name is first.
KVLC_WEAK void AddPrintSpoolEntry(uint32_t size, const std::string& name, char type) {
    Note("spoolEntry " + std::to_string(size) + " [" + name + "] " + std::string(1, type));
}
KVLC_WEAK void PrintSpoolListEnded() { Note("spoolEnded"); }
KVLC_WEAK void ForgetSpoolFetch() { Note("spoolFetchForgotten"); }
// On refusal the reason is written through why, which must then point to a string; on success it
// is left untouched. openResult also steers the two print doubles below, so a test cannot refuse
// one of the three alone.
KVLC_WEAK bool TransferOpenFile(const std::string& path, std::string* why) {
    Note("open [" + path + "]");
    if (!SessionWindow().openResult) *why = "Refused.";
    return SessionWindow().openResult;
}
KVLC_WEAK bool TransferPrintFile(const std::string& path, char typeLetter, std::string* why) {
    Note("print [" + path + "] " + (typeLetter ? std::string(1, typeLetter) : "-"));
    if (!SessionWindow().openResult) *why = "Refused.";
    return SessionWindow().openResult;
}
KVLC_WEAK bool TransferShellPrint(const std::string& path, std::string* why) {
    Note("shellPrint [" + path + "]");
    if (!SessionWindow().openResult) *why = "Refused.";
    return SessionWindow().openResult;
}
// Hands out the test's own pointer, so the state behind it must outlive the session code that uses
// it.
KVLC_WEAK RemoteReadState* ClipboardContents() { return SessionWindow().clipboard; }
KVLC_WEAK bool SignalClipboardContents() {
    Note("clipboardSignal");
    return SessionWindow().signalResult;
}
// Posting and sending have separate words, so a test can check which of the two the caller chose.
// Neither delivers the message.
KVLC_WEAK void PostClipboardMessage(uint32_t wParam, intptr_t lParam) {
    Note("clipboardPost " + std::to_string(wParam) + " " + std::to_string(lParam));
}
KVLC_WEAK void SendClipboardMessage(uint32_t wParam, intptr_t lParam) {
    Note("clipboardSend " + std::to_string(wParam) + " " + std::to_string(lParam));
}
// The payload is neither read nor kept; a test sees its length and number alone.
KVLC_WEAK void ClipboardFileDataReceived(const uint8_t*, uint32_t length, uint32_t number) {
    Note("clipboardList " + std::to_string(length) + " " + std::to_string(number));
}
KVLC_WEAK ZipFileSystem& TransferFileSystem() {
    // One file system for all calls without a set one: what a caller writes into it is still there
    // for the next call. A file system set by the test is used by reference and stays the test's.
    static MemoryZipFiles empty;
    return SessionWindow().files ? *SessionWindow().files : empty;
}

// --- the edit menu's and the trace switch's neighbours: weak, recording ---------------------
KVLC_WEAK std::atomic<bool> CaptureRunning{false};
KVLC_WEAK std::atomic<bool> ShowTraceManagerPending{false};
// The window pointer is noted as a decimal number, so null reads 0: destination 1 without a window
// gives "copyXSel 1 0".
KVLC_WEAK void ZelDispatcher::requestCopyXSel(int32_t destination, void* window) {
    Note("copyXSel " + std::to_string(destination) + " " + std::to_string(uintptr_t(window)));
}
KVLC_WEAK void ZelDispatcher::pasteClipboardToXSel(bool interactive) {
    Note("pasteClipboard " + std::to_string(interactive));
}
KVLC_WEAK void ZelDispatcher::pasteFileToXSel(void* owner) { Note("pasteFile " + std::to_string(uintptr_t(owner))); }
KVLC_WEAK void ZelDispatcher::clipboardChanged() { Note("clipboardChanged"); }
// The window comes first here, the other way round from copyXSel: destination 1 without a window
// gives "copyWindow 0 1".
KVLC_WEAK void CopyWindowImage(void* window, int32_t destination) {
    Note("copyWindow " + std::to_string(uintptr_t(window)) + " " + std::to_string(destination));
}
KVLC_WEAK void CopyRectangleImage(void* window, int32_t destination) {
    // The flag is read before it is cleared below, so the line shows whether the caller had set it
    // by the time of the call: "capture 1" if so.
    Note("copyRectangle " + std::to_string(uintptr_t(window)) + " " + std::to_string(destination) + " capture " +
         std::to_string(CaptureRunning.load()));
    // Ends the capture at once, so that the next request does not find one still running.
    CaptureRunning.store(false);
}
KVLC_WEAK void UpdateClientMenuState() { Note("menuState"); }
KVLC_WEAK void EnableViewLogMenuItem(bool enable) { Note("viewLog " + std::to_string(enable)); }
KVLC_WEAK void ShowSuspendDialog(ZelDesktop*, const std::string& description) {
    Note("suspendDialog [" + description + "]");
}
KVLC_WEAK void showCertificateDialog() { Note("certificateDialog"); }
KVLC_WEAK void ShowAboutWindow(void*) { Note("aboutWindow"); }
KVLC_WEAK void ShowLinkMessage(void*, int32_t icon, const std::string& text) {
    Note("linkMessage " + std::to_string(icon) + " [" + text + "]");
}
KVLC_WEAK void requestServerReset(int32_t stringId) { Note("serverReset " + std::to_string(stringId)); }
KVLC_WEAK void ShowShadowRequest(void*, const std::string& request, const std::string& name) {
    Note("shadowRequest [" + request + "] [" + name + "]");
}
KVLC_WEAK void ShowJoinRequest(void*, const std::string& request, const std::string& name) {
    Note("joinRequest [" + request + "] [" + name + "]");
}
KVLC_WEAK void ToggleGraphicsCardWarning(void*) { Note("graphicsWarning"); }
KVLC_WEAK void RecentreSessionDialogs() { Note("recentreDialogs"); }
KVLC_WEAK void ToggleInactivityCountdown(void*) { Note("inactivityCountdown"); }
KVLC_WEAK void ShowUsbDriverNotice(void*, int32_t id) { Note("usbNotice " + std::to_string(id)); }
KVLC_WEAK void ShowTrayMenu(void*, void*) { Note("trayMenu"); }
// Claims no message, so the caller sees each one as not handled here.
KVLC_WEAK bool HandleOwnerDrawMessage(void*, uint32_t, uintptr_t, intptr_t) { return false; }
// The three panel lines share their first word, so named("performancePanel") returns showing,
// settings and closing in the order they happened.
KVLC_WEAK void ShowPerformancePanel() { Note("performancePanel show"); }
KVLC_WEAK void PostPanelSettings() { Note("performancePanel settings"); }
KVLC_WEAK void ClosePerformancePanel() { Note("performancePanel close"); }
KVLC_WEAK void showTraceManagerDialog() { Note("traceManager show"); }
KVLC_WEAK void closeTraceManagerDialog() { Note("traceManager close"); }
KVLC_WEAK void destroyTraceManagerDialog() { Note("traceManager destroy"); }
KVLC_WEAK void CancelCloseDesktopDialog() { Note("closeDialog cancel"); }
KVLC_WEAK void ArmLatencyProbe() { Note("latencyProbe arm"); }
KVLC_WEAK void ShowTraceFileQuestion() { Note("traceFileQuestion"); }
// This line also starts with "traceManager", so a test that wants the dialog's lines alone must
// search for "traceManager " with the space.
KVLC_WEAK void TraceManagerForTrace(bool on) { Note("traceManagerForTrace " + std::to_string(on)); }
