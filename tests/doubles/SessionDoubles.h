// Doubles of what the session road and the application shell need of subsystems a test program
// does not link: they do as little as a machine without the piece, answer as a test sets and record
// what the audio services were asked; most are weak, so that a test linking the owner gets the
// owner's. Portable; a test sets answers before the calls it expects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/session/DesktopDescription.h"
#include "protocol/session/FileTransfer.h"
#include "protocol/session/SessionServices.h"
#include "foundation/streams/ZipFileSystem.h"

// Answers of the display layer's doubles that a test may set (null: the least form's answer).
struct DisplayDoubleAnswers {
    void (*updateMonitorLayout)() = nullptr;                                   // UpdateMonitorLayout
    int32_t (*displayProperties)(DesktopDisplayProperties* record) = nullptr;  // GetDisplayProperties
    bool (*isClientWindow)(void* window) = nullptr;                            // KeyboardHookIsClientWindow
};
extern DisplayDoubleAnswers DisplayDoubles;

struct AudioStandInRecord {
    int initCalls = 0;
    int32_t bellFlags = -1, opusFlag = -1;
    int opens = 0;
    bool verbose = false;
    int32_t port = 0;
    int starts = 0, stops = 0, closes = 0;
    bool startResult = false;  // what SoundServerDaemon::start answers
};
AudioStandInRecord& AudioStandIn();

// What the session-control operations asked of the window side, one line per call in order
// ("name arg arg ..."), and what the doubles answer.
struct SessionWindowDoubles {
    std::vector<std::string> calls;
    bool numLockOn = false, capsLockOn = false;  // LocalLockKeyOn
    std::string suspendDescription;              // DesktopSuspendDescription
    std::string desktopHost;                     // DesktopHostText
    bool logSyncTime = false;                    // DesktopLogsSyncTime
    bool pingOutstanding = false;                // DesktopPingAnswered calls pingAnswered(pingDelayMs)
    double pingDelayMs = 0;
    bool relaunchResult = false;           // relaunchForResume
    ZipFileSystem* files = nullptr;        // TransferFileSystem (null: an empty one)
    std::string savePath;                  // TransferAskSavePath (empty: cancelled)
    bool openResult = true;                // TransferOpenFile, TransferPrintFile
    RemoteReadState* clipboard = nullptr;  // ClipboardContents
    bool signalResult = true;              // SignalClipboardContents
    // Lines that start with `prefix`.
    std::vector<std::string> named(const std::string& prefix) const;
    void clear();
};
SessionWindowDoubles& SessionWindow();

// Operation 107's save question (NewSaveFileThread, noted "saveQuestion [name]"; its end noted
// "saveQuestionEnded") is a thread that waits for this answer. Answers the open question as the
// user would (empty: cancel), waits for its thread and runs its completion as the main window
// does; false when no question has started.
bool AnswerSaveQuestion(const std::string& path);
