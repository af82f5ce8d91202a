/*
 * Switches the server trace and composes the texts sent when it starts. setServerTrace pushes the
 * switch request first, so that it precedes the two trace marks, one with the client version and
 * one with the display report. Switching off sends no marks.
 */
#include "protocol/session/ServerTrace.h"

#include <cstdio>

#include "foundation/util/bstrlib.h"
#include "protocol/XMorvoRequests.h"
#include "protocol/session/ZelDispatcher.h"

std::atomic<bool> ServerTraceOn{false};
std::atomic<bool> TraceManagerOpen{false};

std::string BuildTraceDisplayReport(const TraceDisplayRecord& record) {
    bstring text = BstrFromCString("");
    if (!text) return {};
    for (size_t i = 0; i < record.adapters.size(); ++i) {
        const TraceDisplayAdapter& a = record.adapters[i];
        BstrFormatAppend(text, "Display Device %d%s%s%s: %.128s\n", int(i), a.primary ? " (primary)" : "",
                         a.active ? " (active)" : "", a.mirroring ? " (mirroring)" : "", a.description.c_str());
        for (const TraceAdapterMonitor& m : a.monitors)
            BstrFormatAppend(text, "  Monitor %d%s%s%s: %.128s\n", int(i), m.primary ? " (primary)" : "",
                             m.active ? " (active)" : "", m.attached ? " (attached)" : "", m.description.c_str());
    }
    appendDriverVersions(text, record.machine);
    BstrFormatAppend(text, "\nAccording to EnumDisplayMonitors:\n");
    for (size_t i = 0; i < record.monitors.size(); ++i) {
        const TraceEnumMonitor& m = record.monitors[i];
        // Counted from 1, while the adapters above count from 0. The plus signs are literal, so a
        // monitor left of the origin reads 1920x1080+-1920+0.
        BstrFormatAppend(text, " Monitor %d: %dx%d+%d+%d%s", int(i + 1), m.width, m.height, m.left, m.top,
                         m.primary ? " (primary)" : "");
        // Flags of 0 or 1 print nothing; larger values are appended in hexadecimal.
        if (m.flags > 1) BstrFormatAppend(text, " %X", m.flags);
        BstrFormatAppend(text, " \"%s\"\n", m.deviceName.c_str());
    }
    std::string out(reinterpret_cast<const char*>(text->data), size_t(text->slen));
    BstrDestroy(text);
    return out;
}

std::string TraceClientVersionText() {
    // Holds the longest result exactly: 16 characters of label, four numbers of up to 11, three
    // dots and the terminator.
    char text[64];
    snprintf(text, sizeof text, "client version: %d.%d.%d.%d", kDesktopVersion[0], kDesktopVersion[1],
             kDesktopVersion[2], kDesktopVersion[3]);
    return text;
}

void ZelDispatcher::setServerTrace(bool on) {
    ServerTraceOn = on;
    WQPRequestWriter* writer = requestWriter;
    if (writer)
        writer->push(new WQPClientRequest(writer->majorOpcode(), on ? kMorvoPlainTraceOn : kMorvoPlainTraceOff));
    if (!on) {
        TraceManagerForTrace(false);
        return;
    }
    requestTraceMark(1, TraceClientVersionText());
    TraceDisplayRecord record;
    // Without a platform reader the record stays empty and the report lists no adapters or
    // monitors.
    if (auto read = GetSessionPlatformHooks().readTraceDisplay) read(&record);
    requestTraceMark(1, BuildTraceDisplayReport(record));
    TraceManagerForTrace(true);
}
