/*
 * Turns a filled DesktopMachine record into the JSON tree that describes the local desktop, and
 * into a plain-text system report that is also embedded in that tree. BuildDesktopDescription
 * drives the work: it calls the smaller builders in turn and attaches each result to the root
 * object, which then owns it. A builder that cannot allocate its outer container returns null, and
 * the member is left out instead of failing the whole description. Apart from two settings read
 * from the store, the content comes from the record and from fixed values. Callers own the
 * returned trees and strings.
 */
#include "protocol/session/DesktopDescription.h"

#include <cjson/cJSON.h>

#include "foundation/util/Log.h"
#include "foundation/util/SettingsStore.h"
#include "foundation/util/bstrlib.h"

namespace {

// Indexed by bit number, so the position of each entry matters and a gap needs its null. Bits 12,
// 13, 30 and 31 have no name.
const char* const kCapabilityNames[32] = {
    "VIDEO_CAP_PASSTHROUGH_ENCODE",
    "VIDEO_CAP_PASSTHROUGH_DECODE",
    "VIDEO_CAP_SOFTWARE_H264_ENCODE",
    "VIDEO_CAP_SOFTWARE_H264_DECODE",
    "VIDEO_CAP_HARDWARE_H264_ENCODE",
    "VIDEO_CAP_HARDWARE_H264_DECODE",
    "VIDEO_CAP_ANY_H264_ENCODE",
    "VIDEO_CAP_ANY_H264_DECODE",
    "VIDEO_CAP_ANY_VP8_ENCODE",
    "VIDEO_CAP_ANY_VP8_DECODE",
    "VIDEO_CAP_ANY_VP9_ENCODE",
    "VIDEO_CAP_ANY_VP9_DECODE",
    nullptr,
    nullptr,
    "VIDEO_CAP_QSV_H264_ENCODE",
    "VIDEO_CAP_QSV_H264_DECODE",
    "VIDEO_CAP_AMF_H264_ENCODE",
    "VIDEO_CAP_AMF_H264_DECODE",
    "VIDEO_CAP_NV_H264_ENCODE",
    "VIDEO_CAP_NV_H264_DECODE",
    "VIDEO_CAP_SOFTWARE_AV1_ENCODE",
    "VIDEO_CAP_SOFTWARE_AV1_DECODE",
    "VIDEO_CAP_HARDWARE_AV1_ENCODE",
    "VIDEO_CAP_HARDWARE_AV1_DECODE",
    "VIDEO_CAP_ANY_AV1_ENCODE",
    "VIDEO_CAP_ANY_AV1_DECODE",
    "VIDEO_CAP_AMF_AV1_ENCODE",
    "VIDEO_CAP_AMF_AV1_DECODE",
    "VIDEO_CAP_NV_AV1_ENCODE",
    "VIDEO_CAP_NV_AV1_DECODE",
    nullptr,
    nullptr,
};

// Adds item under name, or frees nothing when item is null (the member is left out).
void Add(cJSON* object, const char* name, cJSON* item) {
    if (item) cJSON_AddItemToObject(object, name, item);
}

// A range whose object cannot be allocated is skipped, so the array can be shorter than the input;
// an empty input gives an empty array.
cJSON* RangesToJson(const std::vector<DesktopRange>& ranges) {
    cJSON* array = cJSON_CreateArray();
    if (!array) return nullptr;
    for (const DesktopRange& r : ranges) {
        cJSON* item = cJSON_CreateObject();
        if (!item) continue;
        cJSON_AddNumberToObject(item, "hi", r.hi);
        cJSON_AddNumberToObject(item, "lo", r.lo);
        cJSON_AddItemToArray(array, item);
    }
    return array;
}

// Returns null only when the array itself cannot be created, which makes Add leave the member out.
cJSON* NumberArray(const std::vector<uint16_t>& values) {
    cJSON* array = cJSON_CreateArray();
    for (uint16_t v : values)
        if (array) cJSON_AddItemToArray(array, cJSON_CreateNumber(v));
    return array;
}

// Builds one mode object and wraps it in an array of one element. The gamma, frame, monitor,
// clocks and ramp parts are each attached only if their container could be allocated.
cJSON* VidModeToJson(const DesktopDisplayProperties& p) {
    cJSON* mode = cJSON_CreateObject();
    if (!mode) return nullptr;
    if (cJSON* gamma = cJSON_CreateObject()) {
        cJSON_AddNumberToObject(gamma, "red", p.gamma[0]);
        cJSON_AddNumberToObject(gamma, "green", p.gamma[1]);
        cJSON_AddNumberToObject(gamma, "blue", p.gamma[2]);
        cJSON_AddItemToObject(mode, "gamma", gamma);
    }
    if (cJSON* frame = cJSON_CreateObject()) {
        cJSON_AddNumberToObject(frame, "X0", p.frame[0]);
        cJSON_AddNumberToObject(frame, "Y0", p.frame[1]);
        cJSON_AddNumberToObject(frame, "X1", p.frame[2]);
        cJSON_AddNumberToObject(frame, "Y1", p.frame[3]);
        cJSON_AddItemToObject(mode, "frame", frame);
    }
    // Only the first mode line is reported, however many the record holds; with none, the member
    // is missing rather than empty.
    if (!p.modes.empty()) {
        cJSON* modes = cJSON_CreateArray();
        cJSON* line = cJSON_CreateObject();
        if (modes && line) {
            const DesktopModeLine& m = p.modes.front();
            cJSON_AddNumberToObject(line, "status", 0);
            cJSON_AddNumberToObject(line, "type", m.type);
            cJSON_AddNumberToObject(line, "clock", m.clock);
            cJSON_AddNumberToObject(line, "h display", m.hDisplay);
            cJSON_AddNumberToObject(line, "h sync start", m.hSyncStart);
            cJSON_AddNumberToObject(line, "h sync end", m.hSyncEnd);
            cJSON_AddNumberToObject(line, "h total", m.hTotal);
            cJSON_AddNumberToObject(line, "h skew", m.hSkew);
            cJSON_AddNumberToObject(line, "v display", m.vDisplay);
            cJSON_AddNumberToObject(line, "v sync start", m.vSyncStart);
            cJSON_AddNumberToObject(line, "v sync end", m.vSyncEnd);
            cJSON_AddNumberToObject(line, "v total", m.vTotal);
            cJSON_AddNumberToObject(line, "flags", m.flags);
            cJSON_AddItemToArray(modes, line);
            cJSON_AddItemToObject(mode, "modes", modes);
        } else {
            // One of the two may have been created; cJSON_Delete accepts null for the other.
            cJSON_Delete(modes);
            cJSON_Delete(line);
        }
    }
    // An empty vendor, model or range list is left out, so a monitor with none of them is still
    // written as an empty object.
    if (p.hasMonitor) {
        if (cJSON* monitor = cJSON_CreateObject()) {
            if (!p.monitorVendor.empty()) cJSON_AddStringToObject(monitor, "vendor", p.monitorVendor.c_str());
            if (!p.monitorModel.empty()) cJSON_AddStringToObject(monitor, "model", p.monitorModel.c_str());
            if (!p.hSyncs.empty()) Add(monitor, "h syncs", RangesToJson(p.hSyncs));
            if (!p.vRefreshes.empty()) Add(monitor, "v refreshes", RangesToJson(p.vRefreshes));
            cJSON_AddItemToObject(mode, "monitor", monitor);
        }
    }
    cJSON_AddNumberToObject(mode, "prog clock", p.progClock);
    if (!p.clocks.empty()) {
        if (cJSON* clocks = cJSON_CreateArray()) {
            for (int32_t c : p.clocks) cJSON_AddItemToArray(clocks, cJSON_CreateNumber(c));
            cJSON_AddItemToObject(mode, "clocks", clocks);
        }
    }
    // The red ramp alone decides whether the member appears; an empty green or blue ramp is then
    // written as an empty array.
    if (!p.rampRed.empty()) {
        if (cJSON* ramp = cJSON_CreateObject()) {
            Add(ramp, "red", NumberArray(p.rampRed));
            Add(ramp, "green", NumberArray(p.rampGreen));
            Add(ramp, "blue", NumberArray(p.rampBlue));
            cJSON_AddItemToObject(mode, "gamma ramp", ramp);
        }
    }
    cJSON* array = cJSON_CreateArray();
    if (!array) {
        // Nothing owns the mode object until it is in the array, so it has to be freed here.
        cJSON_Delete(mode);
        return nullptr;
    }
    cJSON_AddItemToArray(array, mode);
    return array;
}

}  // namespace

// Accepts a value with exactly one bit set. The expression bit & (bit - 1) clears the lowest set
// bit: 4 & 3 is 0, so 4 passes and gives entry 2, while 6 & 5 is 4, so 6 returns null. Zero is
// turned away first because __builtin_ctz is undefined for it.
const char* VideoCapabilityName(uint32_t bit) {
    if (bit == 0 || (bit & (bit - 1)) != 0) return nullptr;
    return kCapabilityNames[__builtin_ctz(bit)];
}

cJSON* ScreenSizeToJson(int32_t width, int32_t height, int32_t widthMM, int32_t heightMM) {
    cJSON* o = cJSON_CreateObject();
    if (!o) return nullptr;
    cJSON_AddNumberToObject(o, "width", width);
    cJSON_AddNumberToObject(o, "height", height);
    cJSON_AddNumberToObject(o, "widthMM", widthMM);
    cJSON_AddNumberToObject(o, "heightMM", heightMM);
    return o;
}

// With a count of zero or less the pointer is not read and the result is an empty array.
cJSON* MonitorListToJson(const DesktopMonitor* monitors, int32_t count) {
    cJSON* array = cJSON_CreateArray();
    if (!array) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        const DesktopMonitor& m = monitors[i];
        cJSON* o = cJSON_CreateObject();
        if (!o) continue;
        cJSON_AddNumberToObject(o, "x", m.x);
        cJSON_AddNumberToObject(o, "y", m.y);
        cJSON_AddNumberToObject(o, "width", m.width);
        cJSON_AddNumberToObject(o, "height", m.height);
        cJSON_AddNumberToObject(o, "widthMM", m.widthMM);
        cJSON_AddNumberToObject(o, "heightMM", m.heightMM);
        cJSON_AddBoolToObject(o, "primary", m.primary);
        cJSON_AddItemToArray(array, o);
    }
    return array;
}

// The system name and architecture are fixed text; the version appears only when the record has an
// operating system text. The video array is written even when there are no controllers.
cJSON* getDriverVersions(const DesktopMachine& machine) {
    cJSON* versions = cJSON_CreateObject();
    if (!versions) return nullptr;
    if (cJSON* system = cJSON_CreateObject()) {
        cJSON_AddStringToObject(system, "name", "Windows");
        cJSON_AddStringToObject(system, "arch", "x86-64");
        if (machine.hasOsText) cJSON_AddStringToObject(system, "version", machine.osText.c_str());
        cJSON_AddItemToObject(versions, "system", system);
    }
    if (cJSON* video = cJSON_CreateArray()) {
        for (const DesktopVideoController& c : machine.videoControllers) {
            cJSON* o = cJSON_CreateObject();
            if (!o) continue;
            cJSON_AddStringToObject(o, "name", c.name.c_str());
            cJSON_AddStringToObject(o, "version", c.driverVersion.c_str());
            cJSON_AddItemToArray(video, o);
        }
        cJSON_AddItemToObject(versions, "video", video);
    }
    return versions;
}

void appendDriverVersions(tagbstring* text, const DesktopMachine& machine) {
    int index = 0;
    for (const DesktopVideoController& c : machine.videoControllers) {
        // The newline goes before each line except the first, so the text does not end with one.
        // Two controllers give "Video Controller 0: A (1)", a newline, then "Video Controller 1: B
        // (2)".
        BstrFormatAppend(text, "%sVideo Controller %d: %s (%s)", index ? "\n" : "", index, c.name.c_str(),
                         c.driverVersion.c_str());
        ++index;
    }
}

// The caller must release the result with BstrDestroy, as BuildDesktopDescription does. The
// controller lines come last, so the report ends without a newline when there are controllers.
tagbstring* DesktopExtendedInfo(const DesktopMachine& machine) {
    bstring text = BstrFromCString("KVL desktop extended info\n");
    if (!text) return nullptr;
    BstrFormatAppend(text, "kvlc version: %d.%d.%d.%d (%d-bit)\n", kDesktopVersion[0], kDesktopVersion[1],
                     kDesktopVersion[2], kDesktopVersion[3], 64);
    BstrFormatAppend(text, "Host name: %s\n", machine.hostName.c_str());
    // A missing system text is printed as the literal word "(null)", so the line is present either
    // way.
    BstrFormatAppend(text, "Operating System: %s\n", machine.hasOsText ? machine.osText.c_str() : "(null)");
    BstrFormatAppend(text, "CPU: %s\n", machine.cpuText.c_str());
    appendDriverVersions(text, machine);
    return text;
}

// Null means the record has no adapter list, and the member is then left out. A list in which no
// adapter has an address gives an empty object instead.
cJSON* ListActiveNetworks(const DesktopMachine& machine) {
    if (!machine.hasNetworks) return nullptr;
    cJSON* networks = cJSON_CreateObject();
    if (!networks) return nullptr;
    LogPrint(LOG_INFO, "Active networks:\n");
    for (const DesktopNetwork& n : machine.networks) {
        // Adapters without an address are missing from both the JSON and the log.
        if (n.addresses.empty()) continue;
        cJSON* list = cJSON_CreateArray();
        if (!list) continue;
        for (const std::string& a : n.addresses) cJSON_AddItemToArray(list, cJSON_CreateString(a.c_str()));
        cJSON_AddItemToObject(networks, n.name.c_str(), list);
        LogPrint(LOG_INFO, " %s: %s\n", n.name.c_str(), n.description.c_str());
    }
    return networks;
}

// Returns null only when the root object cannot be allocated. cJSON keeps members in the order
// they are added, so moving a block here changes the order on the wire.
cJSON* BuildDesktopDescription(const DesktopMachine& m) {
    cJSON* d = cJSON_CreateObject();
    if (!d) return nullptr;
    Add(d, "root multiple",
        ScreenSizeToJson(m.rootMultiple.width, m.rootMultiple.height, m.rootMultiple.widthMM, m.rootMultiple.heightMM));
    Add(d, "root single",
        ScreenSizeToJson(m.rootSingle.width, m.rootSingle.height, m.rootSingle.widthMM, m.rootSingle.heightMM));
    Add(d, "root full screen",
        ScreenSizeToJson(m.rootFullScreen.width, m.rootFullScreen.height, m.rootFullScreen.widthMM,
                         m.rootFullScreen.heightMM));
    cJSON_AddNumberToObject(d, "depth", 24);
    cJSON_AddNumberToObject(d, "overloaded pseudo", m.overlayPseudo);
    // Raised to at least 1: a record value of 0 is reported as 1, and 3 stays 3.
    cJSON_AddNumberToObject(d, "overloaded true", m.overlayTrue < 1 ? 1 : m.overlayTrue);
    // The flag separates an unknown layout, which leaves the member out, from a known but empty
    // list, which is written as an empty array.
    if (m.hasMonitors) Add(d, "monitors", MonitorListToJson(m.monitors.data(), int32_t(m.monitors.size())));
    if (cJSON* version = cJSON_CreateObject()) {
        cJSON_AddNumberToObject(version, "major", kDesktopVersion[0]);
        cJSON_AddNumberToObject(version, "minor", kDesktopVersion[1]);
        cJSON_AddNumberToObject(version, "beta", kDesktopVersion[2]);
        cJSON_AddNumberToObject(version, "update", kDesktopVersion[3]);
        cJSON_AddItemToObject(d, "version", version);
    }
    Add(d, "versions", getDriverVersions(m));
    // Off unless the setting is present and not zero, so by default neither the keyboard nor the
    // mouse parameters are sent.
    if (SettingsGetInt("XF86Misc", 0) != 0) {
        // An unreadable speed of -1 counts as 0, giving rate 1 and delay 250. A speed of 3 gives
        // rate 4 and delay 1000.
        const int32_t s = m.keyboardSpeed < 0 ? 0 : m.keyboardSpeed;
        if (cJSON* kbd = cJSON_CreateObject()) {
            cJSON_AddNumberToObject(kbd, "type", 0);
            cJSON_AddNumberToObject(kbd, "rate", s + 1);
            cJSON_AddNumberToObject(kbd, "delay", 250 * (s + 1));
            cJSON_AddNumberToObject(kbd, "num lock", 0);
            cJSON_AddItemToObject(d, "kbd param", kbd);
        }
        if (cJSON* mouse = cJSON_CreateObject()) {
            cJSON_AddNumberToObject(mouse, "type", 126);
            cJSON_AddNumberToObject(mouse, "baud", 0);
            cJSON_AddNumberToObject(mouse, "sample rate", 0);
            cJSON_AddNumberToObject(mouse, "resolution", 0);
            cJSON_AddNumberToObject(mouse, "buttons", m.mouseButtons);
            cJSON_AddNumberToObject(mouse, "emu3timeout", m.middleButtonInterval);
            cJSON_AddNumberToObject(mouse, "flags", 0);
            cJSON_AddBoolToObject(mouse, "emu3enabled", m.middleButtonInterval != 0);
            cJSON_AddNumberToObject(mouse, "chordmiddle", 0);
            cJSON_AddItemToObject(d, "mouse param", mouse);
        }
    }
    // Unlike XF86Misc, this setting is on by default; the video mode is left out only if it is set
    // to 0 or the display properties could not be read.
    if (SettingsGetInt("XF86VidMode", 1) != 0 && m.hasDisplayProperties) Add(d, "vid mode", VidModeToJson(m.display));
    if (m.hasSpaceball) {
        cJSON* array = cJSON_CreateArray();
        // With no array, no object is made either, so nothing is left without an owner. If only
        // the object fails, the member is still added as an empty array.
        if (cJSON* sb = array ? cJSON_CreateObject() : nullptr) {
            cJSON_AddNumberToObject(sb, "device type", m.spaceball.deviceType);
            cJSON_AddNumberToObject(sb, "sb type", m.spaceball.sbType);
            cJSON_AddNumberToObject(sb, "buttons", m.spaceball.buttons);
            cJSON_AddNumberToObject(sb, "degrees", m.spaceball.degrees);
            cJSON_AddNumberToObject(sb, "canBeep", m.spaceball.canBeep);
            cJSON_AddItemToArray(array, sb);
        }
        Add(d, "spaceball", array);
    }
    if (!m.keyboardFile.empty()) cJSON_AddStringToObject(d, "kbd file", m.keyboardFile.c_str());
    if (m.codePage != 0) cJSON_AddNumberToObject(d, "code page", m.codePage);
    if (bstring info = DesktopExtendedInfo(m)) {
        // cJSON makes its own copy of the text, which is why the string can be destroyed right
        // after. The cast is needed because the string's data is not of type char.
        cJSON_AddStringToObject(d, "desktop info", reinterpret_cast<const char*>(info->data));
        BstrDestroy(info);
    }
    cJSON_AddStringToObject(d, "desktop hostname", m.hostName.c_str());
    cJSON_AddStringToObject(d, "kbd code", m.keyboardCode.c_str());
    cJSON_AddNumberToObject(d, "desktop OS", 13);
    if (cJSON* work = cJSON_CreateObject()) {
        // The frame is taken off on both sides and the caption once, leaving the space inside a
        // window that fills the work area. With a frame of 8 and a caption of 23, an area of 1920
        // by 1040 becomes 1904 by 1001.
        cJSON_AddNumberToObject(work, "width", m.workAreaWidth - 2 * m.frameWidth);
        cJSON_AddNumberToObject(work, "height", m.workAreaHeight - m.captionHeight - 2 * m.frameWidth);
        cJSON_AddItemToObject(d, "work area", work);
    }
    if (cJSON* caps = cJSON_CreateObject()) {
        // Each named bit is written, as false when it is clear, so the server sees the same 28
        // members whatever the machine supports. A value of 5 sets the members of bits 0 and 2 to
        // true. Unnamed bits are not reported even if set.
        for (uint32_t i = 0; i < 32; ++i)
            if (const char* name = VideoCapabilityName(1u << i))
                cJSON_AddBoolToObject(caps, name, (m.videoCapabilities >> i) & 1);
        cJSON_AddItemToObject(d, "video capabilities", caps);
    }
    if (cJSON* devices = cJSON_CreateObject()) {
        // These device capabilities are constants and do not depend on the record.
        cJSON_AddBoolToObject(devices, "drive", true);
        cJSON_AddBoolToObject(devices, "printer", true);
        const int list[5] = {1, 2, 3, 4, 5};
        Add(devices, "devices", cJSON_CreateIntArray(list, 5));
        cJSON_AddItemToObject(d, "device capabilities", devices);
    }
    if (!m.loginUserName.empty()) cJSON_AddStringToObject(d, "login username", m.loginUserName.c_str());
    Add(d, "networks", ListActiveNetworks(m));
    // Tested by a flag rather than by content, so an empty host user name is still sent, whereas
    // an empty login name above is left out.
    if (m.hasHostUserName) cJSON_AddStringToObject(d, "host username", m.hostUserName.c_str());
    return d;
}
