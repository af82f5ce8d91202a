// The FreeRDP 2 library behind a narrow bridge: it is loaded at first use with dlopen and its
// functions are taken by dlsym, never linked, because WinPR exports Win32-named functions that a
// winelib program would otherwise bind to Wine's. Only fixed-width types and our own records cross
// here. Portable; the load is thread-safe; a codec belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AudioFormat;

// A function of libfreerdp2, libfreerdp-client2 or libwinpr2 by name; null (the load failure logged once) when the
// library or the name is missing.
void* FreeRdpSymbol(const char* name);
// The library's function of that name, typed by its declaration (for files that see its headers).
#define FREERDP_FUNCTION(name) reinterpret_cast<decltype(&::name)>(FreeRdpSymbol(#name))

// The audio format record: reads one at `data` and gives the bytes it took (0 when they are not all
// there); appends one to `out`; the tag's name for logs ("WAVE_FORMAT_UNKNOWN" for others).
size_t FreeRdpReadAudioFormat(const uint8_t* data, size_t size, AudioFormat* format);
bool FreeRdpWriteAudioFormat(const AudioFormat& format, std::vector<uint8_t>* out);
const char* FreeRdpAudioFormatName(uint16_t tag);

// A decoder or encoder context of the library's DSP. Create() gives null when the library cannot
// serve the format in that direction: it lacks the kind, or its 16-bit PCM does not come out as it
// went in (a build that takes signed samples as unsigned), checked once per process.
class FreeRdpCodec {
public:
    static std::unique_ptr<FreeRdpCodec> Create(const AudioFormat& format, bool encoder);
    ~FreeRdpCodec();
    FreeRdpCodec(const FreeRdpCodec&) = delete;
    FreeRdpCodec& operator=(const FreeRdpCodec&) = delete;
    // Decodes bytes of the context's format, or encodes 16-bit PCM of `source` into it; appends.
    bool Run(const AudioFormat& source, const uint8_t* data, size_t size, std::vector<uint8_t>* out);

private:
    FreeRdpCodec(void* context, bool encoder) : context_(context), encoder_(encoder) {}
    void* context_;
    bool encoder_;
};

// A channel context as the library's channel-error report (setChannelError) writes it: an error
// number, a 500-byte description and an error event. Null when the library is missing. The
// channel host owns it and frees it after the devices that report to it; a device reports from
// its worker thread, nothing happening without a context.
void* FreeRdpChannelContextNew();
void FreeRdpChannelContextFree(void* context);
void FreeRdpSetChannelError(void* context, uint32_t error, const char* description);
// The last error the context recorded (0, and the description untouched, when none).
uint32_t FreeRdpChannelError(void* context, std::string* description);
// WinPR's name of a channel error number (WTSErrorToString: "CHANNEL_RC_NO_MEMORY" for 12,
// "UNKNOWN" for a number it does not know); "UNKNOWN" without the library.
const char* FreeRdpChannelErrorName(uint32_t error);
