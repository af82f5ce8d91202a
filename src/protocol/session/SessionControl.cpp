// The session-control operations of the batch handler and the dispatcher's helpers for server
// messages: notices, the window-mode message, the end of a session, suspend notices, the client
// log. Every field is read only after the operation's minimum (or the field's own check) showed
// it lies inside the payload.
#include <chrono>
#include <cmath>
#include <shared_mutex>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <cjson/cJSON.h>

#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/Statistics.h"
#include "foundation/util/ZelThread.h"
#include "protocol/MorvoCodes.h"
#include "protocol/Morvobatch.h"
#include "protocol/WQPRequestWriter.h"
#include "protocol/WQPWriteThread.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/DesktopEndReasons.h"
#include "protocol/session/FileTransfer.h"
#include "protocol/session/Handshake.h"
#include "protocol/session/MemImageCache.h"
#include "protocol/session/SessionControl.h"
#include "protocol/session/WQPReceiveThreads.h"
#include "protocol/session/ZelDispatcher.h"
#include "foundation/util/XErrors.h"
#include "xserver/NeighbourServices.h"

namespace {

// Texts kept between messages.
std::mutex g_textsLock;
// Compared with each new text in watermarkText, so an unchanged text causes no redraw.
// CurrentWatermarkText hands out copies of it.
std::string g_watermarkText;
// The last text loadingStatus received; a later status message that carries no text shows this one
// again.
std::string g_statusText;
// Log text gathered by clientLog while there is no request writer. Each piece ends in a newline,
// and the first call that finds a writer sends the whole of it ahead of its own text.
std::string g_pendingLog;

constexpr uint32_t kIconError = 0x10, kIconWarning = 0x30, kIconInformation = 0x40;

// Messages of the main window.
enum : uint32_t {
    kSharingModeMessage = 1025,
    kPrintSpoolMessage = 1026,
    kShadowMessage = 1036,
    kSuspendNoticeMessage = 1057,
    kInactivityMessage = 10224,
    kReconnectHostMessage = 10225,
};

// How long endSession waits for the Write thread to flush the last request.
constexpr auto kFlushBound = std::chrono::seconds(5);
// An extra pause once the flush has been seen, before endSession goes on to post the quit.
constexpr auto kAfterFlush = std::chrono::milliseconds(200);
// serverDisconnect does not look at the flushed flag after its last request; this fixed pause is
// all the time it gives the Write thread.
constexpr auto kAfterLastRequest = std::chrono::milliseconds(250);
// How long the closing notice of kind 248 stays up before the session is ended: 10 seconds.
constexpr uint32_t kClosingNoticeWaitMs = 10000;
// The bell's volume when a message stops before its volume field.
constexpr uint32_t kDefaultBellVolume = 50;

// Built byte by byte, so the field needs no alignment and the host's byte order does not matter:
// bytes 34 12 (hex) give 0x1234. The caller must have checked that both bytes are there.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 128 or more
// would be shifted into the sign bit.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A text field: its bytes up to the first zero byte, never beyond `length`.
std::string FieldText(const uint8_t* p, uint32_t length) {
    const void* zero = length ? memchr(p, 0, length) : nullptr;
    // Without a zero byte the whole field is the text. A length of 0 skips the search and gives an
    // empty string.
    const size_t n = zero ? size_t(static_cast<const uint8_t*>(zero) - p) : length;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// The bytes go through uint8_t because tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(uint8_t(a[i])) != tolower(uint8_t(b[i]))) return false;
    return true;
}

// "node7.example" gives "node7". A name without a dot comes back whole, since find then returns
// npos and substr takes everything.
std::string FirstLabel(const std::string& host) { return host.substr(0, host.find('.')); }

// A process-wide value in the settings store only: what the server turns off is never written to
// the user's settings file.
void SetStoreInt(const char* key, int32_t value) {
    SettingsStoreUpdate([key, value](cJSON* store) {
        if (!store) return;
        // cJSON appends an added number even when the key exists, and a lookup finds the first
        // match, so the old entry must go or it would hide the new value.
        cJSON_DeleteItemFromObject(store, key);
        cJSON_AddNumberToObject(store, key, value);
    });
}

}  // namespace

// Puts the values in order into the pattern's conversions. They are already text, so the
// conversion letter, width and precision have no effect: "%s: %d%%" with "A" and "5" gives "A:
// 5%". Inserted values are not scanned again, so a percent sign inside one stays as it is.
std::string FillText(const std::string& pattern, const std::vector<std::string>& values) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // A percent sign that ends the pattern has nothing after it to convert and is copied like
        // an ordinary character.
        if (pattern[i] != '%' || i + 1 >= pattern.size()) {
            out += pattern[i];
            continue;
        }
        // A conversion: "%%", or flags/precision then one of s, d, f.
        if (pattern[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Skips flags, width and precision; for "%-5.2f" j stops on the "f", and the loop then
        // goes on after that letter.
        size_t j = i + 1;
        while (j < pattern.size() && (isdigit(uint8_t(pattern[j])) || pattern[j] == '.' || pattern[j] == '-')) ++j;
        if (j < pattern.size() && (pattern[j] == 's' || pattern[j] == 'd' || pattern[j] == 'f')) {
            // With too few values the conversion simply disappears from the output; values left
            // over are ignored.
            if (next < values.size()) out += values[next];
            ++next;
            i = j;
        } else {
            // Not a known conversion: only the percent sign is copied here, and the next rounds
            // copy what follows, so "%x" comes out unchanged.
            out += pattern[i];
        }
    }
    return out;
}

// Needs at least two payload bytes: byte 1 is the kind, and the text starts at byte 2. `now`
// supplies the time for kind 254; with null the current local time is used. A kind without a case
// gives an empty string, which serverMessage does not use for the kinds that only record an end
// reason.
std::string serverMessageText(const uint8_t* payload, uint32_t length, const std::tm* now) {
    const uint8_t kind = payload[1];
    const bool hasText = length > 2;
    const std::string text = hasText ? FieldText(payload + 2, length - 2) : std::string();
    switch (kind) {
        case 0: return hasText ? SessionText(372) + text : SessionText(353);
        case 1: return SessionText(282);
        case 2: return SessionText(280);
        case 3: return SessionText(281);
        case 4: return SessionText(272);
        case 5: return SessionText(277);
        case 6:
        case 13: return SessionText(278);
        case 7: return SessionText(274);
        case 8: return SessionText(353) + SessionText(276);
        case 9: return SessionText(353) + SessionText(275);
        case 10: return SessionText(353) + SessionText(273);
        case 11: return SessionText(279);
        case 12: return SessionText(380);
        case 17: return SessionText(507);
        case 18:
        // A side effect inside the text lookup: both closing kinds hide the main window here,
        // before serverMessage puts up their notice.
        case 248: HideMainWindowForClose(); return text;
        case 19: return SessionText(562);
        case 59: return SessionText(564);
        case 254: {
            std::tm local{};
            if (now) {
                local = *now;
            } else {
                const std::time_t t = std::time(nullptr);
                localtime_r(&t, &local);
            }
            char date[64] = "", time[16] = "";
            strftime(date, sizeof date, "%x", &local);
            snprintf(time, sizeof time, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
            // A message of kind 254 without text still names a sender and a time, with "Failed" in
            // place of the body.
            if (!hasText)
                return FillText(SessionText(385), {"<Administrator>", date, time}) + SessionText(537) + "Failed";
            std::string sender = "Administrator", body = text;
            // Both markers must be present, otherwise the whole text is the body and the sender
            // stays "Administrator". For "\nFrom: ann\nSubject: Hi" from is 0 and subject is 10:
            // the sender is the three characters from 7, "ann", and the body starts at 20, "Hi".
            const size_t from = text.find("\nFrom: "), subject = text.find("\nSubject: ");
            if (from != std::string::npos && subject != std::string::npos) {
                const size_t start = from + 7;
                // When the subject marker comes before the sender's name the unsigned difference
                // would wrap to a huge length, so the sender is left empty instead.
                sender = subject > start ? text.substr(start, subject - start) : std::string();
                body = text.substr(subject + 10);
            }
            return FillText(SessionText(385), {sender, date, time}) + "\n" + SessionText(537) + " " + body;
        }
        case 255: return text;
        default: return std::string();
    }
}

// Shows the traffic in megabits per second, or in kilobits when that would read as zero. 125000
// bytes per second give "1.00" Mbps.
std::string PingTooltip(double bytesPerSecond, double latencyMs) {
    double traffic = bytesPerSecond * 8 / 1000 / 1000;
    char number[64];
    snprintf(number, sizeof number, "%.2f", traffic);
    const char* unit = "Mbps";
    // The decision is made on the rounded text, not on the value: 500 bytes per second are 0.004
    // Mbps, printed "0.00", so the tooltip says "4.00" Kbps. A NaN is not equal to 0 and stays
    // with Mbps.
    if (strtod(number, nullptr) == 0) {
        traffic *= 1000;
        unit = "Kbps";
        snprintf(number, sizeof number, "%.2f", traffic);
    }
    char latency[64];
    snprintf(latency, sizeof latency, "%.2f", latencyMs);
    const MorvLaunchingInfo& launch = LaunchingInfo();
    // FillText goes by position, so this order has to match the order of the conversions in
    // session text 523.
    return FillText(SessionText(523),
                    {launch.server, std::to_string(SettingsGetInt("DisplayNum", 0)), number, unit, latency});
}

// Returns a copy made under the lock, so the caller can use it while watermarkText replaces the
// original.
std::string CurrentWatermarkText() {
    std::lock_guard<std::mutex> guard(g_textsLock);
    return g_watermarkText;
}

// Turns the sign-out setting off when the target is neither "localhost" nor the server itself.
// Only the first labels are compared, without case: server "node7.example" and target "NODE7"
// count as the same host and leave the setting alone, while target "node8" sets it to 0. Nothing
// here turns it on again.
void ApplyTargetHostSignOut(const std::string& serverHostName, const std::string& targetHost) {
    if (!EqualNoCase(targetHost, "localhost") && !EqualNoCase(FirstLabel(serverHostName), FirstLabel(targetHost)))
        SetStoreInt("WindowsHostSignOut", 0);
}

// Set by the first notice of kind 19 or 59 so that later ones stay silent, until
// ResetSessionControlState clears it.
std::atomic<bool> NoticeWarningShown{false};
// Raised by askSaveFileName before its thread exists, and lowered there only when no thread could
// be created.
std::atomic<bool> ModalDialogActive{false};

void ResetSessionControlState() {
    std::lock_guard<std::mutex> guard(g_textsLock);
    g_watermarkText.clear();
    g_statusText.clear();
    g_pendingLog.clear();
    NoticeWarningShown.store(false);
}

// Without a request writer the error is dropped. The packet counter goes with it, so its value at
// the time of the call matters; a display-control message of kind 12 can set it.
void ZelDispatcher::recordProtocolError(uint8_t operation, uint8_t code, const uint8_t* payload, uint32_t length) {
    if (WQPRequestWriter* writer = requestWriter) writer->sendError(operation, code, packetCounter, payload, length);
}

void ZelDispatcher::closeSessionDialogs() {
    // While this flag is set runSessionControl ignores XDMCP host lists; clearing it lets the next
    // list through.
    xdmcpClosed.store(false);
    CloseXdmcpDialogs(this);
    CloseHostPrompts();
}

void ZelDispatcher::startAudio() {
    InitAudioOutput(SettingsGetInt("UseAudioDevice", 0), SettingsGetInt("EnableOPUS", 1));
    // The sound server counts as started only when both open and start succeed; a failed open
    // skips the start. With PulseAudio turned off the flag keeps its value.
    if (SettingsGetInt("EnablePulseAudio", 0) != 0)
        soundServerStarted = soundServer.open(SettingsGetInt("LogPulseAudioInfo", 0) != 0,
                                              SettingsGetInt("PulseCustomPort", 4713)) &&
                             soundServer.start();
}

// Stops only a server that did start, and clears the flag, so a second call does nothing more.
void ZelDispatcher::stopSoundServer() {
    if (soundServerStarted) soundServer.stop();
    soundServerStarted = false;
}

void ZelDispatcher::resetServer() {
    std::lock_guard<std::recursive_mutex> gui(guiLock);
    if (WQPRequestWriter* writer = requestWriter) writer->sendKeyboardFiles(ChosenKeyboardFile().c_str(), nullptr);
    closeSessionDialogs();
    DesktopClearHeldKeys();
    stopSoundServer();
    // The sound server must be stopped and closed before startAudio, which may open it again with
    // the settings as they are now.
    soundServer.close();
    startAudio();
    xdmcpClosed.store(false);
}

// Input is held while the dialogs close. With keepInput it is released at the end; without it the
// session stays on hold when this returns.
void ZelDispatcher::holdInput(bool keepInput) {
    std::lock_guard<std::recursive_mutex> gui(guiLock);
    HoldSessionInput(true);
    closeSessionDialogs();
    xdmcpClosed.store(false);
    if (keepInput) HoldSessionInput(false);
}

// Ends the session once. With `stop` a last request is sent first, of type 13 or 4 depending on
// finalRequest, which also decides whether the full-screen state is kept. `alreadyLocked` means
// the caller holds batchLock. Returns false, having done nothing, when an earlier call has already
// begun the ending.
bool ZelDispatcher::endSession(bool stop, bool finalRequest, bool alreadyLocked) {
    // The atomic exchange lets exactly one caller through, even when several threads end the
    // session at the same moment.
    if (ending.exchange(true)) return false;
    DestroyMainWindow();
    if (stop)
        if (WQPRequestWriter* writer = requestWriter) {
            writer->push(new WQPClientRequest(writer->majorOpcode(), finalRequest ? 13 : 4, 1));
            // The Write thread sets `flushed` once it has written and flushed that request; it may
            // also have ended (its connection broke) or never started: the wait is bounded.
            WQPWriteThread* thread = writer->writeThread();
            const auto until = std::chrono::steady_clock::now() + kFlushBound;
            while (!writer->flushed() && thread && thread->started() && !thread->waitFinished(0) &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (writer->flushed()) std::this_thread::sleep_for(kAfterFlush);
        }
    const SessionPlatformHooks& hooks = GetSessionPlatformHooks();
    if (hooks.postQuit) hooks.postQuit(guiThreadId);
    {
        // batchLock is taken before guiLock, and other code that needs both must keep that order
        // or two threads could wait for each other. The lock is deferred so that a caller already
        // holding it can skip it.
        std::unique_lock<std::recursive_mutex> batch(batchLock, std::defer_lock);
        if (!alreadyLocked) batch.lock();
        std::lock_guard<std::recursive_mutex> gui(guiLock);
        HoldSessionInput(true);
        closeSessionDialogs();
        xdmcpClosed.store(false);
    }
    // serverMessage sets this flag for kind 252. The box comes after both locks are released, so
    // other threads need not wait for the user's answer.
    if (TheDesktopEndReasons().serverEndNotice.load()) messageBoxUtf8(SessionText(141).c_str(), kIconWarning);
    RemoveSessionTrayIcons();
    // Kept for the resume after a server's disconnect (the final request); forgotten otherwise.
    kvlc::display::SaveFullScreenState(finalRequest ? 1 : 0);
    return true;
}

// May be called before there is a request writer. Null is ignored; text given too early is kept
// and sent in order later.
void ZelDispatcher::clientLog(const char* text) {
    if (!text) return;
    std::string pending;
    {
        std::lock_guard<std::mutex> guard(g_textsLock);
        if (!requestWriter) {
            g_pendingLog += text;
            // The newline separates pieces that are gathered in one string and later sent in one
            // call.
            if (g_pendingLog.empty() || g_pendingLog.back() != '\n') g_pendingLog += '\n';
            return;
        }
        // The kept text is moved out under the lock and sent after it is released, so other
        // threads are not held up by the sending, and no later call sends it again.
        pending.swap(g_pendingLog);
    }
    if (!pending.empty()) requestWriter->sendClientLog(pending.c_str());
    requestWriter->sendClientLog(text);
}

void ZelDispatcher::requestTraceMark(uint16_t kind, const std::string& text) {
    if (WQPRequestWriter* writer = requestWriter) writer->push(new XMorvoTraceMark(writer->majorOpcode(), kind, text));
}

void ZelDispatcher::requestSuspendedSessionInfo(const std::string& text) {
    if (WQPRequestWriter* writer = requestWriter)
        writer->push(new XMorvoSuspendedSessionInfo(writer->majorOpcode(), text));
}

// Byte 0 is the kind and bytes 1 and 2 are its value, so three bytes are the least that can be
// read; kinds 8 and 12 check for more themselves. The two times are those of the batch's first and
// last receive.
void ZelDispatcher::onWindowModeMessage(const uint8_t* p, uint32_t length, uint64_t firstReceive,
                                        uint64_t lastReceive) {
    if (length <= 2) {
        recordProtocolError(MorvoOpDisplayControl, kvlc::BadLength, p, length);
        return;
    }
    const uint8_t kind = p[0];
    const uint16_t v = Le16(p + 1);
    switch (kind) {
        case 6:
            // Only 0, 1 and 2 are modes that change the settings. Another value still reaches
            // ApplyWindowModeMessage but leaves the store, the session settings and the monitor
            // layout alone.
            if (v <= 2) {
                // Keys the store holds are replaced; an absent key stays absent.
                SettingsStoreUpdate([v](cJSON* store) {
                    if (!store) return;
                    // Takes over the new item: it either goes into the store or is deleted here.
                    // Without the delete an absent key would leak it.
                    auto replace = [store](const char* key, cJSON* item) {
                        if (cJSON_GetObjectItem(store, key))
                            cJSON_ReplaceItemInObject(store, key, item);
                        else
                            cJSON_Delete(item);
                    };
                    // Mode 0 stores 0 and leaves the window manager entry as it was; mode 1 stores
                    // 1 and "Native"; mode 2 stores 1 and "X".
                    replace("MultipleWindowMode", cJSON_CreateNumber(v == 0 ? 0 : 1));
                    if (v != 0) replace("MultipleWindowModeWManager", cJSON_CreateString(v == 1 ? "Native" : "X"));
                });
            }
            ApplyWindowModeMessage(v);
            if (v <= 2) {
                ApplySessionSettings();
                UpdateMonitorLayout();
            }
            break;
        case 7:
            if (v == 0) SetLeaveFullScreen();
            break;
        case 8:
            // The second size value occupies bytes 3 and 4.
            if (length < 5) {
                recordProtocolError(MorvoOpDisplayControl, kvlc::BadLength, p, length);
                return;
            }
            ResizeMainWindowClient(v, Le16(p + 3));
            break;
        case 10: {
            // Low byte 126/127: the participant count in the high byte (the owner's) and the
            // collaborative flag; no sharing state.
            const uint8_t low = uint8_t(v);
            // For example 0x037F has low byte 127 and high byte 3: three participants,
            // collaborative. A viewer passes -1 in place of the count.
            if (low == 126 || low == 127) {
                SetDesktopSharing(SharedSessionViewer.load() ? -1 : int32_t(v >> 8), low == 127);
                break;
            }
            SessionControlValue.store(int32_t(v));
            const bool viewer = SharedSessionViewer.load();
            if (v == 1 && viewer) kvlc::display::ShowPointerMarker();
            ApplySharingState(v, viewer);
            break;
        }
        case 12:
            // The counter fills bytes 1 to 8, low half first, so the message needs nine bytes.
            if (length < 9) {
                recordProtocolError(MorvoOpDisplayControl, kvlc::BadLength, p, length);
                return;
            }
            packetCounter = uint64_t(Le32(p + 1)) | uint64_t(Le32(p + 5)) << 32;
            break;
        case 20:
            if (WQPRequestWriter* writer = requestWriter) {
                writer->sendDesktopSyncDone(v, lastReceive);
                // The elapsed time goes through a signed type, so a start later than the current
                // timestamp gives a negative number and not a huge one.
                if (DesktopLogsSyncTime())
                    clientLogf("Desktop Sync[%d] took %d\u00b5s to process\n", int(v),
                               int(int64_t(SessionTimestamp() - writer->syncStart())));
            }
            break;
        case 21:
            if (requestWriter) requestWriter->markDesktopSync(firstReceive);
            break;
        case 23: kvlc::display::UpdateRootGeometry(3); break;
        default: break;
    }
}

void ZelDispatcher::onSuspendNotice(const uint8_t* p, uint32_t length) {
    // The layout is a 16-bit title length, the title, then the text up to the end. The first test
    // makes the length itself readable. A title of 5 needs 7 bytes; with exactly 7 the text is
    // empty. The sum is made in 32 bits, so a title length near 65535 cannot wrap.
    if (length <= 1 || length < uint32_t(Le16(p)) + 2) {
        recordProtocolError(MorvoOpSuspendNotice, kvlc::BadLength, p, length);
        return;
    }
    const uint16_t titleLength = Le16(p);
    const std::string title = FieldText(p + 2, titleLength);
    const std::string text = FieldText(p + 2 + titleLength, length - 2 - titleLength);
    std::string description = ConnectorSuspendDescription(connector);
    // The connector's description is only the default for this setting, so a stored value wins. If
    // the result is still empty the desktop supplies one.
    description = SettingsGetString("SuspendDescription", description.c_str());
    if (description.empty()) description = DesktopSuspendDescription();
    // A viewer gets the dialog straight from here, title included; otherwise the text and
    // description are posted to the main window and the title is not used.
    if (SharedSessionViewer.load())
        ShowSessionStateDialog(title.c_str(), text.c_str(), description.c_str());
    else
        PostMainWindowTexts(kSuspendNoticeMessage, text, description);
}

// Bit 0 of byte 0 marks a closing message, bit 1 an informational one, and byte 1 is the kind.
// Many kinds show nothing and only record why the session is about to end, for code that runs
// later, such as endSession.
void ZelDispatcher::serverMessage(const uint8_t* p, uint32_t length) {
    const std::string text = serverMessageText(p, length, nullptr);
    const bool closing = p[0] & 1;
    const bool information = p[0] & 2;
    const uint8_t kind = p[1];
    DesktopEndReasons& reasons = TheDesktopEndReasons();
    // Only kinds 18 and 248 act when the closing bit is set; other closing messages end here
    // without a notice.
    if (closing) {
        if (kind == 18 || kind == 248) {
            reasons.closingNotice.store(true);
            DisableResumeRelaunch();
            if (kind == 18) {
                messageBoxUtf8(text.c_str(), kIconError);
            } else {
                showMessageWindow(text.c_str(), kIconError, 0);
                // The wait runs on the GUI thread's timer, never on this thread.
                EndSessionAfter(this, kClosingNoticeWaitMs);
            }
        }
        return;
    }
    // Kinds 0 and 6 show the warning icon whatever this says.
    const uint32_t icon = information ? kIconInformation : kIconWarning;
    switch (kind) {
        case 0:
        case 6: showMessageWindow(text.c_str(), kIconWarning, 0); break;
        case 13: OpenXdmcpQueryDialog(this); break;
        case 252: reasons.serverEndNotice.store(true); break;
        case 253: reasons.terminatedByAdministrator.store(true); break;
        case 250: reasons.suspendedByServer.store(true); break;
        case 246: reasons.sharingStopped.store(true); break;
        case 249: reasons.terminatedByServer.store(true); break;
        case 247: reasons.idleTimeout.store(true); break;
        case 251:
            CloseLaunchPrompt();
            reasons.launchPromptEnd.store(true);
            break;
        case 254: showMessageWindow(text.c_str(), icon, 419); break;
        case 17:
            reasons.suspendedByServer.store(true);
            messageBoxUtf8(text.c_str(), icon);
            break;
        case 20:
            reasons.launchPromptEnd.store(true);
            OpenLaunchPrompt();
            break;
        // Posts the reconnect message only when the current host is not in the "SWRHostname" list.
        // The comparison is exact, case included, and a missing list or one that is not an array
        // counts as not containing it.
        case 21: {
            const std::string host = DesktopHostText();
            bool known = false;
            // The list and its items point into this document, so it has to live until the loop is
            // done.
            SettingsDocument store = SettingsStore();
            if (const cJSON* list = store.get() ? cJSON_GetObjectItem(store.get(), "SWRHostname") : nullptr)
                if (cJSON_IsArray(list)) {
                    const cJSON* item = nullptr;
                    cJSON_ArrayForEach(item, list) {
                        if (cJSON_IsString(item) && item->valuestring[0] && host == item->valuestring) known = true;
                    }
                }
            if (!known) PostMainWindowMessage(kReconnectHostMessage, 0, 0);
            break;
        }
        case 19:
        case 59:
            // The exchange sets the flag and tells whether it was set before, so only the first of
            // these notices is shown.
            if (!NoticeWarningShown.exchange(true)) showMessageWindow(text.c_str(), icon, 418);
            break;
        default: showMessageWindow(text.c_str(), icon, 0); break;
    }
}

// The payload is the host, a newline, then the address; without the newline it is logged and
// dropped. In "alpha\nbeta" the newline is at 5, so the host takes 5 bytes and the address the 10
// - 5 - 1 = 4 after it.
void ZelDispatcher::targetHostInfo(const uint8_t* p, uint32_t length) {
    const void* feed = length ? memchr(p, '\n', length) : nullptr;
    if (!feed) {
        LogPrint(LOG_ERROR, "Wrong WQ_TargetHostInfo: reqData = %s\n", FieldText(p, length).c_str());
        return;
    }
    const uint32_t at = uint32_t(static_cast<const uint8_t*>(feed) - p);
    const std::string host = FieldText(p, at);
    const std::string address = FieldText(p + at + 1, length - at - 1);
    SetDesktopTargetHost(host, address);
}

namespace kvlc::xserver {

// Does nothing without a current writer, or once serverDisconnect has marked the connection as
// lost.
void SendSessionInputCapabilities() {
    WQPRequestWriter* writer = WQPRequestWriter::current();
    if (writer && !ConnectionLost.load()) writer->sendInputCapabilities();
}

}  // namespace kvlc::xserver

// Handles a disconnect asked for by the server: it records the desktop, takes the windows down,
// sends the last request and then either relaunches for a resume or ends the session. The desktop
// has to be recorded first, while the windows still exist.
void ZelDispatcher::serverDisconnect() {
    if (SettingsGetInt("SaveVirtualDesktop", 1) != 0) {
        DesktopRecordVirtualDesktop();
        PublishVirtualDesktopWindowList();
    }
    DestroyMainWindowChildren();
    // Set before the last request goes out, so SendSessionInputCapabilities adds nothing from here
    // on.
    ConnectionLost.store(true);
    if (WQPRequestWriter* writer = requestWriter) {
        DesktopReleaseHeldCtrl(writer);
        writer->push(new XMorvoReq(writer->majorOpcode(), 2, 0));
        std::this_thread::sleep_for(kAfterLastRequest);
    }
    CloseInProgressFlag.store(false);
    CloseMainWindowForServer();
    // On this path endSession is not called here.
    if (RelaunchOnDisconnect.load()) {
        DesktopRelaunchForResume();
        return;
    }
    // No stop request, since the last one was pushed above; finalRequest is true so that the
    // full-screen state is kept for the resume.
    endSession(false, true, true);
}

void ZelDispatcher::pingAnswered(double delayMs) {
    RegisterClientCounter(responseDelayCounter, "response delay", CounterGauge);
    RegisterClientCounter(bytesSentCounter, "bytes sent", CounterCumulative);
    StatCounter::store(responseDelayCounter, delayMs);
    double received;
    {
        // The record belongs to the shared table, so its value is copied out while the lock is
        // held. If the counter does not exist yet the value is NaN, which carries through the sum
        // into the tooltip's traffic figure.
        std::unique_lock<std::shared_mutex> guard(StatisticsLock());
        const CounterRecord* bytes = ClientStatistics().find("bytes received");
        received = bytes ? bytes->current : std::nan("");
    }
    const double sent = StatCounter::lastSecond(bytesSentCounter);
    SetStatusTrayTip(PingTooltip(received + sent, StatCounter::lastSecond(responseDelayCounter)).c_str());
}

// Brings the local lock keys in line with the server's. Byte 0 must be 1, or the message is
// ignored; the flags follow in bytes 1 to 4, with Caps Lock in bit 0 and Num Lock in bit 1. Flags
// of 2 mean Num Lock on and Caps Lock off.
void ZelDispatcher::lockKeys(const uint8_t* p, uint32_t length) {
    if (p[0] != 1) return;
    if (length < 5) {
        recordProtocolError(MorvoOpLockKeys, kvlc::BadLength, p + 1, length - 1);
        return;
    }
    const uint32_t flags = Le32(p + 1);
    constexpr uint8_t kNumLock = 0x90, kCapsLock = 0x14;
    const bool num = flags & 2, caps = flags & 1;
    // Remembered first: the injected toggle is the server's, not the user's to send back.
    if (num != LocalLockKeyOn(kNumLock)) {
        DesktopRememberLockKey(kNumLock, num);
        InjectScanCode(0x145);
    }
    if (caps != LocalLockKeyOn(kCapsLock)) {
        DesktopRememberLockKey(kCapsLock, caps);
        InjectScanCode(0x3A);
    }
}

void ZelDispatcher::watermarkText(const uint8_t* p, uint32_t length) {
    const std::string text = FieldText(p, length);
    {
        // The lock ends before the redraw. CurrentWatermarkText takes the same mutex, which is not
        // recursive, so drawing under the lock could block this thread on itself.
        std::lock_guard<std::mutex> guard(g_textsLock);
        if (text == g_watermarkText) return;
        g_watermarkText = text;
    }
    // The first text draws too.
    RefreshWatermarks();
}

void ZelDispatcher::loadingStatus(const uint8_t* p, uint32_t length) {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(g_textsLock);
        // A message of only two bytes keeps the earlier text, so the server can change the state
        // in byte 1 without repeating it.
        if (length > 2) g_statusText = FieldText(p + 2, length - 2);
        text = g_statusText;
    }
    // Byte 0 chooses: 0 shows the status, 1 closes it, and other values only store the text. Byte
    // 1 is read as signed, so 255 is passed on as -1.
    if (p[0] == 0)
        ShowSessionStatus(text.c_str(), int8_t(p[1]));
    else if (p[0] == 1)
        CloseSessionStatus();
}

// Two texts: a 16-bit length, the first text of that length, then the second up to the end. The
// operation's minimum must cover the length field, because it is read before the check here.
void ZelDispatcher::shadowRequest(const uint8_t* p, uint32_t length) {
    const uint16_t n = Le16(p);
    if (length < uint32_t(n) + 2) {
        recordProtocolError(MorvoOpShadowRequest, kvlc::BadLength, p, length);
        return;
    }
    PostMainWindowTexts(kShadowMessage, FieldText(p + 2, n), FieldText(p + 2 + n, length - 2 - n));
}

void ZelDispatcher::askSaveFileName(const std::string& name) {
    // Until its completion has run (it destroys the thread), another question would be replaced
    // only by waiting for the user.
    if (saveFileThread) {
        LogPrint(LOG_WARN, "A save question is open: the offer of %s is dropped\n", name.c_str());
        return;
    }
    ModalDialogActive.store(true);
    saveFileThread = NewSaveFileThread(this, name, onSaveFileChosen);
    // Creating and starting are separate steps, so saveFileThread is already set when the thread
    // begins to run. If none was created the flag raised above is taken back.
    if (saveFileThread)
        saveFileThread->start();
    else
        ModalDialogActive.store(false);
}

// Reasons 59 and 63 only tell the main window, and 60 leaves the decision to the desktop. Any
// other reason ends the session at once, with the relaunch turned off first.
void ZelDispatcher::closeRequest(uint8_t reason) {
    if (reason == 59 || reason == 63) {
        PostMainWindowMessage(kInactivityMessage, 0, 0);
    } else if (reason == 60) {
        // The close decision shows dialogs: the desktop runs it on the GUI thread.
        DesktopServerCloseRequest();
    } else {
        DisableResumeRelaunch();
        endSession(false, false, true);
    }
}

// Runs one operation of a batch. True means it is finished here, also when it was ignored or
// reported as an error; false lets the table handler run as well. The fixed payload bytes are read
// without a check, so the operation's minimum length must have been verified before.
bool ZelDispatcher::runSessionControl(MorvoPacket& packet, const Morvobatch& batch) {
    const uint8_t op = packet.opcode;
    const uint8_t* p = packet.payload;
    const uint32_t length = packet.length;
    switch (op) {
        case MorvoOpServerReset:
            holdInput(true);
            DesktopForgetActiveWindow();
            return false;  // the table handler follows
        case MorvoOpXdmcpHostList:
            if (!xdmcpClosed.load()) {
                std::lock_guard<std::recursive_mutex> gui(guiLock);
                XdmcpChooserHostList(this, p, length);
            }
            return true;
        case MorvoOpImageMessage: {
            // The low six bits of byte 16 are the depth; 0x98 gives 0x18, which is 24.
            const uint8_t depth = p[16] & 0x3F;
            if (p[17] & 4) {
                // The cache is still given an entry, one without pixels, before the error is
                // reported.
                MemCachePut(0, 0, depth, nullptr, 0);
                recordProtocolError(op, kvlc::BadImplementation, p, length);
                return true;
            }
            const uint8_t status = PutDecodedImage(p, length, packet.decoded);
            uint8_t* pixels = packet.decoded;
            packet.decoded = nullptr;  // the cache owns them from now on
            MemCachePut(Le16(p + 12), Le16(p + 14), depth, pixels, UINT64_MAX);
            // An error in the decoded image does not stop it from being cached; only the error
            // bits of the status are reported.
            if (status & kvlc::kMorvoErrorBits) recordProtocolError(op, status & kvlc::kMorvoErrorBits, p, length);
            return true;
        }
        // Two 16-bit values are always present, and the volume only from six bytes on; a shorter
        // message rings at 50.
        case MorvoOpBell: PlayBell(Le16(p), Le16(p + 2), length >= 6 ? Le16(p + 4) : kDefaultBellVolume); return true;
        case MorvoOpServerMessage: serverMessage(p, length); return true;
        case MorvoOpTargetHostInfo: targetHostInfo(p, length); return true;
        case MorvoOpEndSessionRequest: endSession(false, false, true); return true;
        case MorvoOpDisplayControl:
            onWindowModeMessage(p, length, batch.firstReceiveTime, batch.lastReceiveTime);
            return false;  // the table handler follows
        case MorvoOpServerDisconnect: serverDisconnect(); return true;
        case MorvoOpSharedSessionController: {
            const std::string name = FieldText(p, length);
            SetDesktopSessionName(name);
            PostMainWindowMessage(kSharingModeMessage, uintptr_t(SharingMode.load()), 1);
            // Sharing mode 4 is handled specially: when the named controller is this client's own
            // user, its lock key state is sent.
            if (SharingMode.load() == 4 && name == LaunchingInfo().userName) SendLockKeyState();
            return true;
        }
        case MorvoOpPrintSpoolChanged: PostMainWindowMessage(kPrintSpoolMessage, 0, 0); return true;
        case MorvoOpCloseRequest: closeRequest(p[0]); return true;
        case MorvoOpSharingModeChange:
            // Stored before the message is posted, so the window already finds the new mode when
            // it handles it.
            SharingMode.store(p[0]);
            PostMainWindowMessage(kSharingModeMessage, p[0], 0);
            return true;
        case MorvoOpSelectionData: onSelectionData(p, length); return true;
        case MorvoOpServerHostName: SetDesktopServerHostName(FieldText(p, length)); return true;
        case MorvoOpFileManagerDisabled:
            if (SettingsGetInt("ActivateWindowsDesktopOLE2", 0) == 0) EndClipboardFileTransfer();
            SetStoreInt("EnableClientNodeFileTransfer", 0);
            SetFileManagerServerDisabled();
            // Built last, so the menus are made after the settings and the disabled mark have
            // changed.
            BuildClientMenus();
            return true;
        case MorvoOpSpaceballOn:
        case MorvoOpSpaceballOff:
            if (spaceball) SpaceballSetEnabled(spaceball, op == MorvoOpSpaceballOn);
            return true;
        case MorvoOpPingReply: DesktopPingAnswered(this); return true;
        case MorvoOpDroppedText: return true;  // its text is discarded (also for a viewer)
        case MorvoOpFeaturesDisabled:
            SetClientFeaturesServerDisabled();
            BuildClientMenus();
            return true;
        case MorvoOpShadowRequest: shadowRequest(p, length); return true;
        case MorvoOpTracePrompt:
            if (Le32(p) != 0) ToggleTraceCapture();
            return true;
        case MorvoOpGlxSync:
            if (WQPRequestWriter* writer = requestWriter)
                writer->push(new XMorvoGLXSync(writer->majorOpcode(), Le16(p)));
            return true;
        case MorvoOpLockKeys: lockKeys(p, length); return true;
        case MorvoOpWatermarkText: watermarkText(p, length); return true;
        case MorvoOpDeviceRedirection:
            if (deviceRedirect)
                if (const uint8_t error = DispatchDeviceRedirect(deviceRedirect, p, length))
                    recordProtocolError(op, error, p, length);
            return true;
        case MorvoOpSuspendNotice: onSuspendNotice(p, length); return true;
        case MorvoOpLoadingStatus: loadingStatus(p, length); return true;
        case MorvoOpHostPrompt:
            // A prompt opens only from a payload read within its bounds; another is error 16.
            if (!OnHostPrompt(this, p, length)) recordProtocolError(op, 16, p, length);
            return true;
        case MorvoOpRelaunchOnDisconnect: RelaunchOnDisconnect.store(true); return true;
        case MorvoOpSaveFile:
        case MorvoOpDownloadData:
        case MorvoOpPrintSpoolEntry:
        case MorvoOpProxyFileTransfer:
        case MorvoOpDirectoryEntry:
        case MorvoOpTransferEnded: {
            // Without a transfer object all six operations are dropped without an error. A viewer
            // also ignores save offers and download data, while the other four still run for it.
            if (!transfer || (SharedSessionViewer.load() && (op == MorvoOpDownloadData || op == MorvoOpSaveFile)))
                return true;
            // Handed over before each operation, so the transfer works with the current writer and
            // not one from an earlier call.
            transfer->setWriter(requestWriter);
            uint8_t error = 0;
            if (op == MorvoOpSaveFile) {
                std::string name;
                error = transfer->onSaveFileOffer(p, length, &name);
                // The user is asked only after the offer was accepted, because only then is the
                // name meant to be used.
                if (!error) askSaveFileName(name);
            } else if (op == MorvoOpDownloadData)
                error = transfer->onDownloadData(p, length);
            else if (op == MorvoOpPrintSpoolEntry)
                error = transfer->onSpoolEntry(p, length);
            else if (op == MorvoOpProxyFileTransfer)
                error = transfer->onTransfer(p, length);
            else if (op == MorvoOpDirectoryEntry)
                error = transfer->onListingEntry(p, length);
            else
                error = transfer->onTransferEnded(p, length);
            // The handlers return 0 for success; anything else is the code sent back with the
            // payload.
            if (error) recordProtocolError(op, error, p, length);
            return true;
        }
        default: return true;  // the host prompt is answered elsewhere
    }
}
