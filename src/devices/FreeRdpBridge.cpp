/*
 * Loads the FreeRDP libraries on first use and puts a small set of calls over them. Every function
 * pointer comes from FreeRdpSymbol, which searches the handles that Lib() opened, and each table
 * of pointers is filled once and then only read. Audio format records cross as our AudioFormat:
 * View lends one to the library, and FreeRdpReadAudioFormat copies one back. FreeRdpCodec::Create
 * admits a format only after PcmComesThrough has tried the DSP, and Run then goes through the same
 * RunContext as that trial. The channel context functions build by hand the few fields of an
 * rdpContext that the error report uses.
 */
#include "devices/FreeRdpBridge.h"

#include <dlfcn.h>
#include <freerdp/codec/audio.h>
#include <freerdp/codec/dsp.h>
#include <freerdp/freerdp.h>
#include <winpr/handle.h>
#include <winpr/stream.h>
#include <winpr/synch.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "devices/AudioDsp.h"
#include "foundation/util/Log.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVLC_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KVLC_ASAN 1
#endif

namespace {

// The library resolves its own names first (its Win32-named exports must not bind to Wine's);
// AddressSanitizer refuses that flag, and a sanitizer build never runs under Wine.
#ifdef KVLC_ASAN
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

struct Library {
    void* freerdp = nullptr;
    void* client = nullptr;  // the channel add-ins
    void* winpr = nullptr;
};

// Runs once; a failed load is remembered and not tried again. Each library is opened only if the
// one before it was, so a non-null winpr means that all three are there, and callers test that
// handle alone.
const Library& Lib() {
    static const Library lib = [] {
        Library l;
        l.freerdp = dlopen("libfreerdp2.so.2", kOpenFlags);
        if (l.freerdp) l.client = dlopen("libfreerdp-client2.so.2", kOpenFlags);
        if (l.client) l.winpr = dlopen("libwinpr2.so.2", kOpenFlags);
        // The chain stops at the first failure, so dlerror() still describes the library that
        // failed.
        if (!l.winpr) LogPrint(LOG_ERROR, "FreeRDP library not loaded: %s\n", dlerror());
        return l;
    }();
    return lib;
}

// The functions taken from the library: the format record's, then the DSP's.
#define FREERDP_RECORD(X)          \
    X(audio_format_read)           \
    X(audio_format_write)          \
    X(audio_format_get_tag_string) \
    X(Stream_StaticInit)
// Stream_New and Stream_Free stand in this group because RunContext needs them for its output
// stream.
#define FREERDP_DSP(X)             \
    X(freerdp_dsp_context_new)     \
    X(freerdp_dsp_context_free)    \
    X(freerdp_dsp_context_reset)   \
    X(freerdp_dsp_supports_format) \
    X(freerdp_dsp_encode)          \
    X(freerdp_dsp_decode)          \
    X(Stream_New)                  \
    X(Stream_Free)

// `record` and `dsp` say whether the whole of a group was found. Code that has checked its flag
// may call any function of that group without a null test.
struct Api {
// The type comes from the library's own declaration, so a call with wrong arguments fails to
// compile. The leading :: is needed because the member has the same name as the function.
#define FREERDP_MEMBER(name) decltype(&::name) name = nullptr;
    FREERDP_RECORD(FREERDP_MEMBER)
    FREERDP_DSP(FREERDP_MEMBER)
#undef FREERDP_MEMBER
    bool record = true, dsp = true;
};

const Api& A() {
    static const Api api = [] {
        Api a;
#define FREERDP_LOOK_UP(name) a.name = FREERDP_FUNCTION(name);
// The lookup comes before the flag is updated, so one missing name does not stop the search for
// the rest, and each missing name gets its own log line.
#define FREERDP_RECORD_LOOK_UP(name) FREERDP_LOOK_UP(name) a.record = a.record && a.name;
#define FREERDP_DSP_LOOK_UP(name) FREERDP_LOOK_UP(name) a.dsp = a.dsp && a.name;
        FREERDP_RECORD(FREERDP_RECORD_LOOK_UP)
        FREERDP_DSP(FREERDP_DSP_LOOK_UP)
        return a;
    }();
    return api;
}

// A view of our record; `data` points into it.
AUDIO_FORMAT View(const AudioFormat& f) {
    AUDIO_FORMAT v{};
    v.wFormatTag = f.wFormatTag;
    v.nChannels = f.nChannels;
    v.nSamplesPerSec = f.nSamplesPerSec;
    v.nAvgBytesPerSec = f.nAvgBytesPerSec;
    v.nBlockAlign = f.nBlockAlign;
    v.wBitsPerSample = f.wBitsPerSample;
    v.cbSize = uint16_t(f.data.size());
    v.data = const_cast<BYTE*>(f.data.data());
    return v;
}

bool RunContext(FREERDP_DSP_CONTEXT* context, bool encoder, const AudioFormat& source, const uint8_t* data, size_t size,
                std::vector<uint8_t>* out) {
    const Api& a = A();
    // Room to start with: 1024 bytes of input give 2112. The 64 keeps the buffer from being empty
    // for empty input.
    wStream* s = a.Stream_New(nullptr, size * 2 + 64);
    if (!s) return false;
    const AUDIO_FORMAT src = View(source);
    const BOOL ok = encoder ? a.freerdp_dsp_encode(context, &src, data, size, s)
                            : a.freerdp_dsp_decode(context, &src, data, size, s);
    // The stream's position after the call is the number of bytes produced. They are appended
    // before the stream is freed because they live in its buffer; on failure `out` stays as it
    // was.
    if (ok) out->insert(out->end(), Stream_Buffer(s), Stream_Buffer(s) + Stream_GetPosition(s));
    a.Stream_Free(s, TRUE);
    return ok;
}

// Whether 16-bit PCM passes through a decoder and an encoder of its own format unchanged.
bool PcmComesThrough() {
    static const bool sound = [] {
        AudioFormat pcm;
        pcm.wFormatTag = kWaveFormatPcm, pcm.nChannels = 2, pcm.nSamplesPerSec = 22050, pcm.wBitsPerSample = 16;
        // Two channels of two bytes make a block of 4, and 22050 blocks a second make 88200 bytes.
        pcm.nBlockAlign = 4, pcm.nAvgBytesPerSec = 22050 * 4;
        std::vector<uint8_t> ramp(1024);
        for (size_t i = 0; i < ramp.size(); i += 2) {
            // 512 samples rising by 122 from -30000 (i = 0) to 32342 (i = 1022), all within 16
            // bits. They cover both signs, so a codec that mistakes signed samples for unsigned
            // changes them. The low byte is stored first.
            const int16_t v = int16_t(int(i) * 61 - 30000);
            ramp[i] = uint8_t(v), ramp[i + 1] = uint8_t(uint16_t(v) >> 8);
        }
        const Api& a = A();
        const AUDIO_FORMAT view = View(pcm);
        // The decoder and the encoder are separate paths in the library, so each gets a fresh
        // context, and one failure rules out both directions.
        for (const bool encoder : {false, true}) {
            FREERDP_DSP_CONTEXT* c = a.freerdp_dsp_context_new(encoder);
            std::vector<uint8_t> out;
            // The chain stops at the first failure, so a null context is never reset or run.
            // Comparing the vectors checks the length as well as the bytes.
            const bool same = c && a.freerdp_dsp_context_reset(c, &view) &&
                              RunContext(c, encoder, pcm, ramp.data(), ramp.size(), &out) && out == ramp;
            if (c) a.freerdp_dsp_context_free(c);
            if (!same) {
                LogPrint(LOG_DEBUG, "FreeRDP DSP alters 16-bit PCM: not used\n");
                return false;
            }
        }
        return true;
    }();
    return sound;
}

}  // namespace

// The first library that has the name wins, in the order they were loaded. Without the libraries
// this returns null without a line for each name, since Lib() has already logged the cause.
void* FreeRdpSymbol(const char* name) {
    const Library& lib = Lib();
    if (!lib.winpr) return nullptr;
    void* f = dlsym(lib.freerdp, name);
    if (!f) f = dlsym(lib.client, name);
    if (!f) f = dlsym(lib.winpr, name);
    if (!f) LogPrint(LOG_ERROR, "FreeRDP library lacks %s\n", name);
    return f;
}

const char* FreeRdpChannelErrorName(uint32_t error) {
    using ErrorToString = const char* (*)(uint32_t);
    static const ErrorToString name = reinterpret_cast<ErrorToString>(FreeRdpSymbol("WTSErrorToString"));
    const char* text = name ? name(error) : nullptr;
    return text ? text : "UNKNOWN";
}

size_t FreeRdpReadAudioFormat(const uint8_t* data, size_t size, AudioFormat* format) {
    const Api& a = A();
    if (!a.record) return 0;
    wStream s;
    // The stream lies over the caller's bytes without copying them; the cast only fits the
    // parameter type, as the stream is just read here.
    a.Stream_StaticInit(&s, const_cast<BYTE*>(data), size);
    AUDIO_FORMAT read{};
    if (!a.audio_format_read(&s, &read)) {
        // `read` started zeroed, so this frees null when the library allocated nothing.
        free(read.data);
        return 0;
    }
    AudioFormat made;
    made.wFormatTag = read.wFormatTag;
    made.nChannels = read.nChannels;
    made.nSamplesPerSec = read.nSamplesPerSec;
    made.nAvgBytesPerSec = read.nAvgBytesPerSec;
    made.nBlockAlign = read.nBlockAlign;
    made.wBitsPerSample = read.wBitsPerSample;
    // The extra bytes are copied because the library's block is freed next. `*format` is assigned
    // only after a complete read, so a failed one leaves the caller's record alone.
    if (read.cbSize && read.data) made.data.assign(read.data, read.data + read.cbSize);
    free(read.data);
    *format = std::move(made);
    return Stream_GetPosition(&s);
}

bool FreeRdpWriteAudioFormat(const AudioFormat& format, std::vector<uint8_t>* out) {
    const Api& a = A();
    // cbSize can state at most 65535 extra bytes.
    if (!a.record || format.data.size() > 0xFFFF) return false;
    std::vector<uint8_t> bytes(18 + format.data.size());
    wStream s;
    a.Stream_StaticInit(&s, bytes.data(), bytes.size());
    const AUDIO_FORMAT view = View(format);
    // The buffer is exactly 18 fixed bytes plus the extra data, so 4 extra bytes must end at
    // position 22. Anything else is refused before `out` is touched.
    if (!a.audio_format_write(&s, &view) || Stream_GetPosition(&s) != bytes.size()) return false;
    out->insert(out->end(), bytes.begin(), bytes.end());
    return true;
}

const char* FreeRdpAudioFormatName(uint16_t tag) {
    const Api& a = A();
    // Tests its own pointer and not `record`, so names still work when another function of that
    // group is missing.
    const char* name = a.audio_format_get_tag_string ? a.audio_format_get_tag_string(tag) : nullptr;
    return name ? name : "WAVE_FORMAT_UNKNOWN";
}

std::unique_ptr<FreeRdpCodec> FreeRdpCodec::Create(const AudioFormat& format, bool encoder) {
    // `dsp` must be tested first, because PcmComesThrough calls through the pointers without
    // checking them.
    const Api& a = A();
    // The library's reset is only safe for a format it supports.
    if (!a.dsp || !PcmComesThrough()) return nullptr;
    const AUDIO_FORMAT view = View(format);
    if (!a.freerdp_dsp_supports_format(&view, encoder)) return nullptr;
    FREERDP_DSP_CONTEXT* c = a.freerdp_dsp_context_new(encoder);
    if (!c) return nullptr;
    // No FreeRdpCodec owns the context yet, so a failed reset has to free it here.
    if (!a.freerdp_dsp_context_reset(c, &view)) {
        a.freerdp_dsp_context_free(c);
        return nullptr;
    }
    return std::unique_ptr<FreeRdpCodec>(new FreeRdpCodec(c, encoder));
}

// Needs no null test: an object exists only after Create has found the whole DSP group and made a
// context.
FreeRdpCodec::~FreeRdpCodec() { A().freerdp_dsp_context_free(static_cast<FREERDP_DSP_CONTEXT*>(context_)); }

bool FreeRdpCodec::Run(const AudioFormat& source, const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
    return RunContext(static_cast<FREERDP_DSP_CONTEXT*>(context_), encoder_, source, data, size, out);
}

// ---- channel contexts ----

namespace {

constexpr size_t kErrorDescriptionSize = 500;  // what setChannelError writes into (499 and a zero)

struct ChannelErrorApi {
    decltype(&::setChannelError) report = nullptr;
    decltype(&::CreateEventA) createEvent = nullptr;
    decltype(&::CloseHandle) closeHandle = nullptr;
    bool ok() const { return report && createEvent && closeHandle; }
};

const ChannelErrorApi& ErrorApi() {
    static const ChannelErrorApi api = [] {
        ChannelErrorApi a;
        a.report = FREERDP_FUNCTION(setChannelError);
        a.createEvent = FREERDP_FUNCTION(CreateEventA);
        a.closeHandle = FREERDP_FUNCTION(CloseHandle);
        return a;
    }();
    return api;
}

}  // namespace

// Everything is zeroed first, so FreeRdpChannelContextFree can also take down a context that was
// only half made.
void* FreeRdpChannelContextNew() {
    const ChannelErrorApi& a = ErrorApi();
    if (!a.ok()) return nullptr;
    auto* context = static_cast<rdpContext*>(calloc(1, sizeof(rdpContext)));
    if (!context) return nullptr;
    context->errorDescription = static_cast<char*>(calloc(1, kErrorDescriptionSize));
    // A manual-reset event that starts unsignalled: once an error sets it, it stays set until
    // something resets it.
    context->channelErrorEvent = a.createEvent(nullptr, TRUE, FALSE, nullptr);
    if (!context->errorDescription || !context->channelErrorEvent) {
        FreeRdpChannelContextFree(context);
        return nullptr;
    }
    return context;
}

void FreeRdpChannelContextFree(void* made) {
    auto* context = static_cast<rdpContext*>(made);
    if (!context) return;
    // A non-null event proves that ErrorApi() was complete when it was made, so closeHandle is
    // there.
    if (context->channelErrorEvent) ErrorApi().closeHandle(context->channelErrorEvent);
    free(context->errorDescription);
    free(context);
}

void FreeRdpSetChannelError(void* context, uint32_t error, const char* description) {
    if (!context) return;
    // `report` is not tested because FreeRdpChannelContextNew gives no context without it.
    ErrorApi().report(static_cast<rdpContext*>(context), error, const_cast<char*>(description));
}

uint32_t FreeRdpChannelError(void* made, std::string* description) {
    auto* context = static_cast<rdpContext*>(made);
    if (!context || !context->channelErrorNum) return 0;
    // The bound of 499 keeps the read inside the 500-byte buffer. Reading does not clear the
    // error, so a second call gives the same answer.
    if (description) description->assign(context->errorDescription, strnlen(context->errorDescription, 499));
    return context->channelErrorNum;
}
