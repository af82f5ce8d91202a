/*
 * Keeps the video settings, opens decoders behind a common table of operations and chooses the
 * H.264 decoder to use. VideoConfigureFromSettings fills the numbered slots from the stored
 * settings, then has VideoProbeDecoders time a built-in stream on the candidate hardware types and
 * stores the winner. Decoder creation reads the capability bits, and the probe passes the hardware
 * type through slot 1, so both must be set before a context is created. Decoding failures on
 * hardware use up a shared budget that finally switches slot 1 to software.
 */
#include "media/Video.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/util/Log.h"
#include "foundation/util/Profile.h"
#include "foundation/util/Seam.h"
#include "foundation/util/SettingsStore.h"
#include "media/VideoBackends.h"

// VideoCreateDecodeContext refuses FFmpeg and dav1d unless their software bits are set here.
uint32_t VideoCapabilities = 0;
int32_t VideoSelectedCodec = VIDEO_CODEC_AUTO_H264;

namespace {

Seam<VideoPlatformHooks> g_platform;

// Set once the connection set-up has finished the video configuration.
std::atomic<bool> g_videoSetUp{false};

// Slot 1 is the hardware type, slot 2 the remaining hardware failures and slot 17 the mask of
// allowed types. Its 44 is 0x2C, which holds the probe's bits for CUDA (0x8) and D3D11VA (0x20)
// but not QSV (0x10).
constexpr int32_t kInitialSlots[19] = {0, VIDEO_HW_AUTO, 0, 0, 0, 0, -1, -1, 1, -1, 0, 0, 0, 0, 1, 7, -1, 44, 0};

struct Settings {
    int32_t slots[19];
    // Three strings of up to 15 characters and a terminator: the decoder, the hardware type and
    // the device.
    char text[3][16];
};
Settings g_settings = [] {
    Settings s{};
    std::memcpy(s.slots, kInitialSlots, sizeof s.slots);
    return s;
}();

// Indexed by codec number, so the order must not change. Numbers 4 and 5 have no name and give
// null.
const char* const kCodecNames[18] = {"VIDEO_CODEC_NONE",
                                     "VIDEO_CODEC_PASSTHROUGH",
                                     "VIDEO_CODEC_OPENH264",
                                     "VIDEO_CODEC_NV_H264",
                                     nullptr,
                                     nullptr,
                                     "VIDEO_CODEC_MF_H264",
                                     "VIDEO_CODEC_QSV_H264",
                                     "VIDEO_CODEC_VP8",
                                     "VIDEO_CODEC_VP9",
                                     "VIDEO_CODEC_AUTO_H264",
                                     "VIDEO_CODEC_FFMPEG",
                                     "VIDEO_CODEC_AMF_H264",
                                     "VIDEO_CODEC_SVT_AV1",
                                     "VIDEO_CODEC_DAV1D",
                                     "VIDEO_CODEC_AMF_AV1",
                                     "VIDEO_CODEC_NV_AV1",
                                     "VIDEO_CODEC_AUTO_AV1"};

// The index is the hardware type stored in slot 1, so names and type values must stay in step.
const char* const kHardwareNames[7] = {"nohw", "auto", "dxva2", "cuda", "qsv", "d3d11va", "vulkan"};

// One bit per codec number: 0x1CCC sets bits 2, 3, 6, 7, 10, 11 and 12, the H264 entries of
// kCodecNames together with FFmpeg.
constexpr uint32_t kH264Codecs = 0x1CCC;

// Formats twice, first to measure and then to write. The measuring pass consumes its argument
// list, so it works on a copy.
std::string Format(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string s(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) vsnprintf(&s[0], size_t(n) + 1, format, args);
    return s;
}

}  // namespace

void VideoLog(int32_t level, const char* format, ...) {
    // Until set-up ends, lines other than LOG_INFO are dropped unless the log level is at least
    // LOG_DEBUG, and levels numerically below LOG_INFO are logged as LOG_INFO. The acquire pairs
    // with the release at the end of VideoConfigureFromSettings.
    if (!g_videoSetUp.load(std::memory_order_acquire)) {
        if (level != LOG_INFO && LogLevel.load() < LOG_DEBUG) return;
        if (level < LOG_INFO) level = LOG_INFO;
    }
    va_list args;
    va_start(args, format);
    std::string text = "[Video] " + Format(format, args);
    va_end(args);
    // The prefix guarantees that the text is not empty, so back() is valid.
    if (text.back() != '\n') text += '\n';  // one log line per call
    LogPrint(level, "%s", text.c_str());
}

void SetVideoPlatformHooks(const VideoPlatformHooks& hooks) { g_platform.set(hooks); }

VideoPlatformHooks GetVideoPlatformHooks() { return g_platform.get(); }

// A platform hook, when installed, decides alone. Otherwise the codec is checked first, because
// the state may be passed to the FFmpeg query only if FFmpeg made it.
bool VideoDecoderOnHardware(const VideoDecodeContext* context) {
    if (bool (*onHardware)(const VideoDecodeContext*) = GetVideoPlatformHooks().decoderOnHardware)
        return onHardware(context);
    return context->codec == VIDEO_CODEC_FFMPEG && FFmpegDecoderHasDevice(context->state);
}

// An index out of range gives -1, which callers cannot tell from a stored -1 such as the initial
// value of slot 6.
int32_t VideoGetSetting(int32_t index) { return index >= 0 && index < 19 ? g_settings.slots[index] : -1; }

void VideoSetSetting(int32_t index, int32_t value) {
    if (index >= 0 && index < 19) g_settings.slots[index] = value;
}

void VideoSetStringSetting(int32_t index, const char* text) {
    if (index < 0 || index > 2) return;
    if (!text) text = "";
    std::strncpy(g_settings.text[index], text, 15);
    g_settings.text[index][15] = '\0';
    // String 1 and slot 1 describe the same choice, so setting the text also sets the number; an
    // unknown name becomes VIDEO_HW_OTHER. VideoSetSetting does not update the text in return.
    if (index == 1) {
        int32_t type = VIDEO_HW_OTHER;
        for (int32_t t = 0; t < 7; ++t)
            if (std::strcmp(text, kHardwareNames[t]) == 0) type = t;
        g_settings.slots[1] = type;
    }
}

const char* VideoGetStringSetting(int32_t index) { return index >= 0 && index <= 2 ? g_settings.text[index] : ""; }

// Restores the slots, strings and selected codec; VideoCapabilities keeps its bits.
void VideoSettingsReset() {
    std::memcpy(g_settings.slots, kInitialSlots, sizeof g_settings.slots);
    std::memset(g_settings.text, 0, sizeof g_settings.text);
    VideoSelectedCodec = VIDEO_CODEC_AUTO_H264;
}

const char* VideoCodecName(uint32_t codec) { return codec < 18 ? kCodecNames[codec] : nullptr; }

const char* VideoHardwareTypeName(int32_t type) { return type >= 0 && type < 7 ? kHardwareNames[type] : "unknown"; }

// Turns a comma-separated list into a mask with one bit per hardware type: "cuda, d3d11va" gives
// 0x8 | 0x20 = 0x28. Case matters. "nohw" and "auto" are not in the table, so they add no bit and
// are reported as invalid.
uint32_t VideoParseHardwareTypes(const char* text) {
    // Names hashed with 64-bit FNV-1a; built once.
    static const std::unordered_map<uint64_t, uint32_t> table = [] {
        auto fnv = [](const char* s) {
            uint64_t h = 0xcbf29ce484222325ull;
            for (; *s; ++s) h = (h ^ uint8_t(*s)) * 0x100000001b3ull;
            return h;
        };
        std::unordered_map<uint64_t, uint32_t> t;
        t[fnv("dxva2")] = 1u << VIDEO_HW_DXVA2;
        t[fnv("cuda")] = 1u << VIDEO_HW_CUDA;
        t[fnv("vulkan")] = 1u << VIDEO_HW_VULKAN;
        t[fnv("qsv")] = 1u << VIDEO_HW_QSV;
        t[fnv("d3d11va")] = 1u << VIDEO_HW_D3D11VA;
        return t;
    }();
    if (!text) return 0;
    uint32_t mask = 0;
    const char* p = text;
    for (;;) {
        const char* end = std::strchr(p, ',');
        std::string item(p, end ? size_t(end - p) : std::strlen(p));
        // Blanks around a name are dropped. An item of blanks alone becomes an empty name, which
        // skips the lookup and counts as invalid.
        size_t a = item.find_first_not_of(" \n\r\t"), b = item.find_last_not_of(" \n\r\t");
        std::string name = a == std::string::npos ? std::string() : item.substr(a, b - a + 1);
        uint64_t h = 0xcbf29ce484222325ull;
        for (char c : name) h = (h ^ uint8_t(c)) * 0x100000001b3ull;
        auto it = name.empty() ? table.end() : table.find(h);
        if (it != table.end()) {
            mask |= it->second;
        } else if (LogLevel.load() > 0) {
            VideoLog(LOG_WARN, "Invalid hardware type: '%s'", item.c_str());
        }
        if (!end) break;
        p = end + 1;
    }
    return mask;
}

// Lists the requested codec and a software fallback, takes the first that has operations here, and
// lets it create its state. Null means no usable codec, no memory or a failed create.
VideoDecodeContext* VideoCreateDecodeContext(uint8_t c, uint16_t width, uint16_t height, int32_t flags) {
    // Zeroed memory leaves the fields null until they are set.
    VideoDecodeContext* ctx = static_cast<VideoDecodeContext*>(calloc(1, sizeof(VideoDecodeContext)));
    if (!ctx) return nullptr;
    uint8_t list[2];
    int n = 0;
    if (c >= VIDEO_CODEC_SVT_AV1 && c <= VIDEO_CODEC_AUTO_AV1) {
        if (c == VIDEO_CODEC_AUTO_AV1) {
            list[n++] = VIDEO_CODEC_AMF_AV1, list[n++] = VIDEO_CODEC_DAV1D;
        } else {
            list[n++] = c;
            if (c != VIDEO_CODEC_DAV1D) list[n++] = VIDEO_CODEC_DAV1D;
        }
    } else if (c < 32 && (kH264Codecs >> c) & 1) {
        if (c == VIDEO_CODEC_AUTO_H264) {
            list[n++] = VIDEO_CODEC_AMF_H264, list[n++] = VIDEO_CODEC_FFMPEG;
        } else {
            list[n++] = c;
            if (c != VIDEO_CODEC_FFMPEG) list[n++] = VIDEO_CODEC_FFMPEG;
        }
    } else {
        list[n++] = c;
    }
    const VideoCodecOps* ops = nullptr;
    // Codecs without a case in the switch leave ops null, so the loop moves on.
    // VIDEO_CODEC_NV_H264, for example, ends at VIDEO_CODEC_FFMPEG if the software H.264 bit is
    // set.
    for (int i = 0; i < n && !ops; ++i) {
        switch (list[i]) {
            case VIDEO_CODEC_PASSTHROUGH: ops = &PassthroughOps; break;
            case VIDEO_CODEC_FFMPEG_FORWARD: ops = &FFmpegForwardOps; break;
            case VIDEO_CODEC_FFMPEG:
                if (VideoCapabilities & VIDEO_CAP_SOFTWARE_H264_DECODE) ops = &FFmpegOps;
                break;
            case VIDEO_CODEC_DAV1D:
                if (VideoCapabilities & VIDEO_CAP_SOFTWARE_AV1_DECODE) ops = &Dav1dOps;
                break;
            default: break;
        }
        // The context records the codec that was chosen, while create() below still receives the
        // one requested.
        if (ops) ctx->codec = list[i];
    }
    ctx->width = width;
    ctx->height = height;
    if (!ops) {
        VideoLog(LOG_ERROR, "Video Codec Decode context creation invalid type %d", int(c));
        free(ctx);
        return nullptr;
    }
    ctx->ops = *ops;
    ctx->state = ctx->ops.create(c, width, height, flags);
    if (!ctx->state) {
        free(ctx);
        return nullptr;
    }
    return ctx;
}

// Returns 0 for a decoded frame, 1 for a hardware failure charged to the budget in slot 2, and 2
// for other failures.
int VideoDecodeFrame(VideoDecodeContext* ctx, const uint8_t* data, uint32_t length, VideoFrame* frame) {
    if (!ctx || !ctx->ops.decode) return 2;
    ProfileCounter* counter = ProfileGet(PROFILE_VideoDecode);
    ProfileTraceEvent("VideoDecode", 0, true);
    ProfileStart(counter);
    bool ok = ctx->ops.decode(ctx->state, data, length, frame, 0);
    ProfileTraceEvent("VideoDecode", 0, false);
    ProfileStop(counter, GetMicroseconds());
    if (ok) return 0;
    if (!VideoDecoderOnHardware(ctx) || g_settings.slots[1] == VIDEO_HW_NOHW) return 2;
    if (g_settings.slots[2] <= 0) return 2;
    // The budget is shared by all contexts and a good frame does not refill it. Starting from 5,
    // the fifth failure brings it to 0 and forces software; that call still returns 1, and later
    // failures return 2.
    if (--g_settings.slots[2] == 0) {
        g_settings.slots[1] = VIDEO_HW_NOHW;
        VideoSetStringSetting(1, "nohw");
        VideoLog(LOG_WARN, "Forcing software video decoder because of hardware decoder errors.");
    }
    return 1;
}

void VideoDestroyDecodeContext(VideoDecodeContext* ctx) {
    if (!ctx) return;
    // destroy() frees the backend's state, so it must run before the context that holds its
    // pointer is freed.
    if (ctx->ops.destroy && ctx->state) ctx->ops.destroy(ctx->state);
    free(ctx);
}

// Times FFmpeg on the candidate hardware types and returns the codec in the low 32 bits and the
// fastest type in the high 32 bits. It also replaces VideoCapabilities with the given word plus
// any hardware bits it found.
uint64_t VideoProbeDecoders(uint32_t word) {
    const int32_t h = g_settings.slots[1];
    std::vector<int32_t> types;
    if (h == VIDEO_HW_NOHW) {
        types = {VIDEO_HW_NOHW};
    } else if (h == VIDEO_HW_AUTO) {
        // Named hardware types come before software, and FFmpeg's own automatic choice is last. A
        // fixed setting is the sole candidate.
        const int32_t allowed = g_settings.slots[17];
        if (allowed & 0x10) types.push_back(VIDEO_HW_QSV);
        if (allowed & 0x8) types.push_back(VIDEO_HW_CUDA);
        if (allowed & 0x20) types.push_back(VIDEO_HW_D3D11VA);
        types.push_back(VIDEO_HW_NOHW);
        types.push_back(VIDEO_HW_AUTO);
    } else {
        types = {h};
    }
    const char* codecName = VideoCodecName(VIDEO_CODEC_FFMPEG);
    for (int32_t t : types)
        VideoLog(h == VIDEO_HW_AUTO ? LOG_DEBUG : LOG_INFO, " %20s (%s)", codecName, VideoHardwareTypeName(t));
    const bool quiet = h != VIDEO_HW_AUTO || LogLevel.load() > LOG_INFO;
    VideoLog(LOG_INFO, "Probing H.264 Decoders:");
    uint64_t best = UINT64_MAX;
    int32_t winner = -1;
    for (int32_t t : types) {
        // With slot 14 at 0, the first working hardware decoder ends the probe, and software is
        // not timed against it.
        if (h != VIDEO_HW_NOHW && (word & VIDEO_CAP_HARDWARE_H264_DECODE) && g_settings.slots[14] == 0) break;
        // The automatic choice is tried only while no hardware decoder has worked.
        if (t == VIDEO_HW_AUTO && (word & VIDEO_CAP_HARDWARE_H264_DECODE)) break;
        VideoLog(LOG_INFO, " %20s (%s)", codecName, VideoHardwareTypeName(t));
        g_settings.slots[1] = t;  // the FFmpeg create reads the type here
        VideoDecodeContext* ctx = VideoCreateDecodeContext(VIDEO_CODEC_FFMPEG, 1920, 1080, 2);
        if (!ctx) {
            VideoLog(LOG_INFO, "\tVideoCreateDecodeContext() failed.");
            continue;
        }
        bool ok = true;
        uint64_t start = 0;
        for (int i = 0; i < 3 && ok; ++i) {
            // The first decode is an untimed warm-up, so the cost of starting the decoder does not
            // count. The elapsed time covers the other two.
            if (i == 1) start = GetMicroseconds();
            VideoFrame frame{};
            ok = VideoDecodeFrame(ctx, VideoProbeStream, VideoProbeStreamSize, &frame) == 0;
            // The frame starts zeroed, so this is harmless when a failed decode left no pixels.
            free(frame.pixels);
        }
        if (!ok) {
            VideoDestroyDecodeContext(ctx);
            VideoLog(LOG_ERROR, "\tVideoDecodeFrame() failed.");
            continue;
        }
        const uint64_t elapsed = GetMicroseconds() - start;
        // The strict comparison lets the earlier candidate win a tie.
        if (elapsed < best) {
            best = elapsed;
            winner = t;
        }
        if (VideoDecoderOnHardware(ctx)) word |= VIDEO_CAP_HARDWARE_H264_DECODE | VIDEO_CAP_ANY_H264_DECODE;
        VideoDestroyDecodeContext(ctx);
        if (!quiet) VideoLog(LOG_INFO, " %20s (%s)", codecName, VideoHardwareTypeName(t));
        // Dividing by 2000 turns microseconds for two frames into milliseconds per frame: 6000
        // prints as 3.00ms.
        VideoLog(LOG_INFO, "\t    %5.2fms", double(elapsed) / 2000.0);
    }
    // The loop overwrote slot 1 with each candidate, so the caller's setting is put back.
    g_settings.slots[1] = h;
    VideoCapabilities = word;
    if (winner < 0) winner = VIDEO_HW_NOHW;
    // When no candidate worked, the type is VIDEO_HW_NOHW. Type 3 with codec 11 packs to
    // 0x000000030000000B.
    return uint64_t(VIDEO_CODEC_FFMPEG) | (uint64_t(uint32_t(winner)) << 32);
}

namespace {

// Text of a string setting, or null when the setting is missing or not a string.
bool StringSetting(const char* key, std::string* out) {
    // The control character makes a clash with a real setting unlikely. The literal is split
    // because "a" and "b" are hex digits and would otherwise be read as part of the \x01 escape.
    static const char kAbsent[] =
        "\x01"
        "absent";
    *out = SettingsGetString(key, kAbsent);
    return *out != kAbsent;
}

}  // namespace

void VideoConfigureFromSettings() {
    std::string text;
    g_settings.slots[10] = SettingsGetInt("VideoDebug", 0);
    g_settings.slots[14] = SettingsGetInt("VideoDecoderProbeAllHardware", 1);
    VideoSetStringSetting(0, SettingsGetString("VideoDecoder", "auto").c_str());
    static const char* const profiles[] = {
        "baseline", "main", "high", "high444", "constrained_baseline", "constrained_high", "professional", "auto"};
    std::string profile = SettingsGetString("VideoEncodeProfile", "auto");
    // An unknown profile name keeps 2, the index of "high", while "auto" stores 7.
    g_settings.slots[15] = 2;
    for (int i = 0; i < 8; ++i)
        if (profile == profiles[i]) g_settings.slots[15] = i;
    VideoSetStringSetting(2, StringSetting("VideoDecoderDevice", &text) ? text.c_str() : "");
    VideoSetStringSetting(1, SettingsGetString("VideoDecoderHardware", "auto").c_str());
    // Comes after the hardware name is read, so that turning hardware decoding off overrides it.
    if (SettingsGetInt("AllowHardwareDecoding", 1) == 0) VideoSetStringSetting(1, "nohw");
    // The allow list replaces the default mask, and the disallow list then removes bits from the
    // result. Allowing "cuda,qsv" gives 0x18; disallowing "qsv" leaves 0x8.
    if (StringSetting("VideoDecoderAllowHardwareTypes", &text))
        g_settings.slots[17] = int32_t(VideoParseHardwareTypes(text.c_str()));
    if (StringSetting("VideoDecoderDisallowHardwareTypes", &text))
        g_settings.slots[17] &= ~int32_t(VideoParseHardwareTypes(text.c_str()));
    g_settings.slots[2] = SettingsGetInt("VideoHardwareFailureLimit", 5);
    int32_t threads = SettingsGetInt("VideoDecoderThreads", -1);
    const bool userSet = threads != -1;
    if (!userSet) {
        const char* omp = getenv("OMP_MAX_THREADS");
        if (!omp) omp = getenv("OMP_NUM_THREADS");
        if (omp && atoi(omp) > 0) {
            threads = atoi(omp);
        } else {
            threads = int32_t(std::thread::hardware_concurrency());
            // Half the processors, at most 4: 16 give 4, 6 give 3 and 1 stays 1. An unknown count
            // stays 0.
            if (threads > 1) threads = threads / 2 > 4 ? 4 : threads / 2;
        }
    }
    g_settings.slots[11] = threads;
    LogPrint(LOG_INFO, "Number of video decode threads %s: %d\n", userSet ? "(user set)" : "(auto set)", threads);
    g_settings.slots[9] = SettingsGetInt("VideoDecoderAllowARGB", 1);
    g_settings.slots[0] = SettingsGetInt("VideoDecoderAllowHardware", 1);
    g_settings.slots[6] = SettingsGetInt("VideoDecoderHardwareDeviceID", -1);
    g_settings.slots[7] = SettingsGetInt("VideoDecoderHardwareDeviceType", -1);
    // These bits must be in place before the probe, because creating a decoder tests them. The OR
    // keeps bits that were set earlier.
    VideoCapabilities |= 0x0220008Au;
    const uint64_t pair = VideoProbeDecoders(VideoCapabilities);
    VideoSelectedCodec = int32_t(uint32_t(pair));
    // Setting the type by name updates string 1 and slot 1 together, so later contexts use the
    // winner instead of "auto".
    VideoSetStringSetting(1, VideoHardwareTypeName(int32_t(pair >> 32)));
    VideoLog(LOG_INFO, "Selected video decoder: %s (%s)", VideoCodecName(uint32_t(VideoSelectedCodec)),
             VideoGetStringSetting(1));
    // Stored last, so the probe's messages still follow the set-up rules of VideoLog; from here on
    // messages keep their own levels.
    g_videoSetUp.store(true, std::memory_order_release);
}
