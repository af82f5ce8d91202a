/*
 * Implements the decode back ends as tables of create, decode and destroy functions: H.264 through
 * FFmpeg, AV1 through dav1d, and a passthrough that copies the payload. Create returns an opaque
 * state that must go back to the decode and destroy of the same table. The FFmpeg and dav1d
 * decoders feed in one compressed buffer, take out at most one picture, size the VideoFrame and
 * hand the planes to a shared converter that writes 4-byte pixels. A decode that returns true with
 * pixels still null means the decoder is holding the picture back. The converter splits large
 * pictures into stripes on several threads, whose number comes from setting 11.
 */
#include "media/VideoBackends.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}
#include <dav1d/dav1d.h>
#include <libyuv/convert_argb.h>

#include "foundation/util/Log.h"
#include "foundation/util/Profile.h"

namespace {

// The largest picture a back end converts (the frame's width and height are 16-bit).
constexpr int kMaxPictureSide = 65535;
// That is 67,108,864 pixels, or 268,435,456 bytes at 4 bytes each, so an accepted picture's byte
// size also fits in 32 bits.
constexpr uint64_t kMaxPicturePixels = 8192ull * 8192ull;

// Allocates the frame's buffer for a width x height picture unless the caller supplied it.
bool PrepareFrame(VideoFrame* frame, int width, int height, uint32_t flags) {
    // The side limit protects the narrowing to 16 bits below; the area limit is separate because
    // 65535 x 65535 would pass the first test. The product is taken in 64 bits so that it cannot
    // wrap before it is compared.
    if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide ||
        uint64_t(width) * uint64_t(height) > kMaxPicturePixels) {
        VideoLog(LOG_ERROR, "Picture size %dx%d refused", width, height);
        return false;
    }
    // Rows are packed without padding: 1920 x 1056 gives a stride of 7680 and a size of 8,110,080
    // bytes.
    const uint64_t size = uint64_t(width) * uint64_t(height) * 4;
    // These fields are filled before the buffer is checked, so after a false return they can
    // describe a picture that has no pixels.
    frame->width = uint16_t(width);
    frame->height = uint16_t(height);
    frame->stride = uint32_t(width) * 4;
    // On this path size is the capacity of the caller's buffer. A larger buffer is accepted, and
    // size keeps the capacity rather than the picture's byte count.
    if (flags & VIDEO_DECODE_CALLER_BUFFER) {
        if (!frame->pixels || frame->size < size) {
            VideoLog(LOG_ERROR, "Picture %dx%d does not fit the caller's buffer", width, height);
            return false;
        }
        return true;
    }
    // On success the buffer passes to whoever owns the frame and is released with free; DropFrame
    // does that when a later step fails.
    frame->pixels = static_cast<uint8_t*>(malloc(size));
    if (!frame->pixels) return false;
    frame->size = size;
    return true;
}

// Undoes PrepareFrame after a failed conversion. A buffer supplied by the caller is left alone,
// and an allocated one is nulled so that the frame keeps no dangling pointer.
void DropFrame(VideoFrame* frame, uint32_t flags) {
    if (flags & VIDEO_DECODE_CALLER_BUFFER) return;
    free(frame->pixels);
    frame->pixels = nullptr;
    frame->size = 0;
}

// ---------------------------------------------------------------------------------------------
// FFMPEG

struct FFmpegDecoder {
    // Points to libavcodec's static description of the decoder, so FFmpegFree does not release it.
    const AVCodec* codec;
    AVCodecContext* context;
    AVFrame* frame;
    // Receives the system-memory copy of a hardware surface; stays null in software mode.
    AVFrame* transfer;
    // This record's own reference to the hardware device, null in software mode. The codec context
    // holds a second reference.
    AVBufferRef* device;
    int32_t deviceType;
    // Pixel format of the decoder's hardware surfaces, or -1 in software mode.
    int32_t hardwareFormat;
};

// Works on a half-built record, which is why each failure path in FFmpegCreate can call it: the
// record starts zeroed and the FFmpeg release functions accept null pointers. The record itself
// goes last because the codec context's opaque field points to it.
void FFmpegFree(FFmpegDecoder* d) {
    if (!d) return;
    avcodec_free_context(&d->context);
    av_frame_free(&d->frame);
    av_frame_free(&d->transfer);
    av_buffer_unref(&d->device);
    free(d);
}

// libavcodec calls this with the formats it can produce, ending in AV_PIX_FMT_NONE. Just the
// surface format picked at creation is accepted; if it is not offered, the answer is NONE, so
// decoding fails instead of slipping into software output.
enum AVPixelFormat ChooseFormat(AVCodecContext* ctx, const enum AVPixelFormat* offered) {
    const FFmpegDecoder* d = static_cast<const FFmpegDecoder*>(ctx->opaque);
    for (const enum AVPixelFormat* p = offered; *p != AV_PIX_FMT_NONE; ++p)
        if (d && *p == d->hardwareFormat) return *p;
    return AV_PIX_FMT_NONE;
}

// FFmpeg's own messages (a hardware probe's "Cannot load libcuda.so.1", decoder warnings) go to
// the log at debug level instead of standard error: one line each, pieces of a line gathered per
// thread. FFmpeg's level filter still applies.
void FFmpegLogLine(void* object, int level, const char* format, va_list args) {
    // An installed callback replaces FFmpeg's default one, which did the level filtering, so the
    // test has to be made here.
    if (level > av_log_get_level()) return;
    thread_local char pending[1024];
    thread_local size_t used = 0;
    thread_local int printPrefix = 1;
    // The return value is the length the text would have needed, which can exceed the room left.
    // printPrefix carries over between calls so that the continuation of a line gets no second
    // prefix.
    const int n = av_log_format_line2(object, level, format, args, pending + used, int(sizeof pending - used),
                                      &printPrefix);
    if (n < 0) return;
    // Clamps to the last index of the buffer: with 1000 characters pending and a piece of 100,
    // used becomes 1023, not 1100, and the terminator written below stays in bounds.
    used = std::min(used + size_t(n), sizeof pending - 1);
    // A full buffer is flushed even without a newline; otherwise the next piece would have no room
    // to be written.
    if (used == 0 || (pending[used - 1] != '\n' && used < sizeof pending - 1)) return;  // the rest of the line follows
    pending[used] = 0;
    VideoLog(LOG_DEBUG, "FFmpeg: %s", pending);
    used = 0;
}

// Builds a software or a hardware H.264 decoder and returns null on failure with everything
// released. The codec number and picture size are ignored, since the decoder learns the size from
// the stream.
void* FFmpegCreate(uint8_t, uint16_t, uint16_t, int32_t flags) {
    // The log callback is global to the process, so it is installed once however many decoders are
    // created, even from several threads.
    static std::once_flag routed;
    std::call_once(routed, [] { av_log_set_callback(FFmpegLogLine); });
    FFmpegDecoder* d = static_cast<FFmpegDecoder*>(calloc(1, sizeof(FFmpegDecoder)));
    if (!d) return nullptr;
    // Zero from calloc would be a real format, AV_PIX_FMT_YUV420P, and ordinary software pictures
    // would then be taken for hardware surfaces in FFmpegDecode.
    d->hardwareFormat = -1;
    const int32_t t = VideoGetSetting(1);
    // Hardware decoding needs both a hardware type in setting 1 and non-zero flags; either one
    // missing selects software.
    if (t == VIDEO_HW_NOHW || flags == 0) {
        d->codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!d->codec) {
            VideoLog(LOG_ERROR, "FFMPEG: avcodec_find_decoder(AV_CODEC_ID_H264) failed.");
            FFmpegFree(d);
            return nullptr;
        }
        d->context = avcodec_alloc_context3(d->codec);
        if (!d->context) {
            VideoLog(LOG_ERROR, "FFMPEG: avcodec_alloc_context3() failed.");
            FFmpegFree(d);
            return nullptr;
        }
        const int32_t threads = VideoGetSetting(11);
        // Slice threading splits the work inside one picture and so adds no delay, whereas frame
        // threading holds back pictures. Both fields must be set before avcodec_open2; zero or
        // less leaves libavcodec's defaults.
        if (threads > 0) {
            d->context->thread_count = threads;
            d->context->thread_type = FF_THREAD_SLICE;
        }
        int rc = avcodec_open2(d->context, d->codec, nullptr);
        if (rc < 0) {
            VideoLog(LOG_ERROR, "FFMPEG: avcodec_open2() failed %d.", rc);
            FFmpegFree(d);
            return nullptr;
        }
        d->frame = av_frame_alloc();
        if (!d->frame) {
            VideoLog(LOG_ERROR, "FFMPEG: av_frame_alloc() failed.");
            FFmpegFree(d);
            return nullptr;
        }
        VideoLog(LOG_TRACE, "FFMPEG: %s: chose codec %s (%s)", "FFmpeg_CreateDecodeContext", d->codec->name, "nohw");
        return d;
    }

    // Hardware mode.
    const char* name = t == VIDEO_HW_OTHER ? VideoGetStringSetting(1) : VideoHardwareTypeName(t);
    // For VIDEO_HW_OTHER the name is the free text of slot 1, so device types without a number of
    // their own can still be reached.
    enum AVHWDeviceType type = av_hwdevice_find_type_by_name(name);
    if (type == AV_HWDEVICE_TYPE_NONE) {
        // FFmpeg has no device type called "auto", so that name ends up here as a normal case and
        // gets no warning.
        if (std::strcmp(name, "auto") != 0) {
            VideoLog(LOG_WARN, "FFMPEG: Specified hwaccel type is unavailable: %s", name);
            VideoLog(LOG_INFO, "FFMPEG: Available types:");
            for (enum AVHWDeviceType i = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); i != AV_HWDEVICE_TYPE_NONE;
                 i = av_hwdevice_iterate_types(i))
                VideoLog(LOG_INFO, "\t%s\n", av_hwdevice_get_type_name(i));
        }
        // Falls back to the first type this FFmpeg build offers. For a named type that was not
        // found, the search below then has to match this substitute.
        type = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE);
        if (type == AV_HWDEVICE_TYPE_NONE) VideoLog(LOG_WARN, "FFMPEG: No hwaccel types available.");
    }
    AVDictionary* deviceOptions = nullptr;
    const char* defaultDevice = nullptr;
    // QSV has a separate decoder with a known surface format, so it skips the search through the
    // hardware configurations of the generic H.264 decoder.
    if (type == AV_HWDEVICE_TYPE_QSV) {
        d->codec = avcodec_find_decoder_by_name("h264_qsv");
        if (!d->codec) {
            VideoLog(LOG_ERROR, "FFMPEG: avcodec_find_decoder_by_name('h264_qsv') failed.");
            FFmpegFree(d);
            return nullptr;
        }
        d->hardwareFormat = AV_PIX_FMT_QSV;
        defaultDevice = "hw_any";
    } else {
        d->codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        const AVCodecHWConfig* config = nullptr;
        // avcodec_get_hw_config returns null past the last entry, so config is null after the loop
        // both when nothing matched and when there is no decoder at all. The test that follows
        // covers both.
        for (int i = 0; d->codec && (config = avcodec_get_hw_config(d->codec, i)); ++i) {
            // The configuration must accept a device context, because that is how the device is
            // attached below. With VIDEO_HW_AUTO the first such configuration wins, whatever its
            // device type.
            if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) &&
                (config->device_type == type || t == VIDEO_HW_AUTO))
                break;
        }
        if (!config) {
            VideoLog(LOG_WARN, "FFMPEG: No hardware config available for AV_CODEC_ID_H264.");
            FFmpegFree(d);
            return nullptr;
        }
        // In the automatic case the configuration found may belong to another type than the one
        // searched with, and the device created below must match it.
        type = config->device_type;
        d->hardwareFormat = config->pix_fmt;
    }
    d->deviceType = type;
    if (d->hardwareFormat == -1) {
        VideoLog(LOG_ERROR, "FFMPEG: Failed to get pixel format for hwaccel type: %s", av_hwdevice_get_type_name(type));
        FFmpegFree(d);
        return nullptr;
    }
    if (!av_pix_fmt_desc_get(AVPixelFormat(d->hardwareFormat))) {
        VideoLog(LOG_ERROR, "FFMPEG: Bad pixel format: %d", d->hardwareFormat);
        FFmpegFree(d);
        return nullptr;
    }
    VideoLog(LOG_TRACE, "FFMPEG: Selected hwaccel type: %s, pixfmt: %s", av_hwdevice_get_type_name(type),
             av_get_pix_fmt_name(AVPixelFormat(d->hardwareFormat)));
    d->context = avcodec_alloc_context3(d->codec);
    if (!d->context) {
        VideoLog(LOG_ERROR, "FFMPEG: avcodec_alloc_context3() failed.\n");
        FFmpegFree(d);
        return nullptr;
    }
    if (type == AV_HWDEVICE_TYPE_QSV) {
        d->context->codec_id = AV_CODEC_ID_H264;
        av_dict_set(&deviceOptions, "child_device_type", "d3d11va", 0);
    }
    // ChooseFormat reads the wanted format through this pointer, so it has to be set before the
    // decoder is opened and the record must outlive the context.
    d->context->opaque = d;
    d->context->get_format = ChooseFormat;
    // Text slot 2 names the device. When it is empty, QSV uses "hw_any" and the other types pass
    // null, which lets FFmpeg choose its default device.
    const char* device = VideoGetStringSetting(2);
    if (!device[0]) device = defaultDevice;
    int rc = av_hwdevice_ctx_create(&d->device, type, device, deviceOptions, 0);
    av_dict_free(&deviceOptions);
    if (rc < 0) {
        VideoLog(LOG_DEBUG, "FFMPEG: av_hwdevice_ctx_create(%s) failed.", av_hwdevice_get_type_name(type));
        FFmpegFree(d);
        return nullptr;
    }
    // The context gets a reference of its own, which avcodec_free_context releases; d->device is
    // released separately in FFmpegFree.
    d->context->hw_device_ctx = av_buffer_ref(d->device);
    AVDictionary* openOptions = nullptr;
    // Limits QSV to one operation in flight, so that pictures are not queued behind later ones.
    if (type == AV_HWDEVICE_TYPE_QSV) av_dict_set(&openOptions, "async_depth", "1", 0);
    rc = avcodec_open2(d->context, d->codec, &openOptions);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed on success
    // and on failure alike.
    av_dict_free(&openOptions);
    if (rc < 0) {
        VideoLog(LOG_ERROR, "FFMPEG: avcodec_open2() failed: %d", rc);
        FFmpegFree(d);
        return nullptr;
    }
    d->frame = av_frame_alloc();
    d->transfer = av_frame_alloc();
    if (!d->frame || !d->transfer) {
        VideoLog(LOG_ERROR, "FFMPEG: av_frame_alloc() failed.");
        FFmpegFree(d);
        return nullptr;
    }
    VideoLog(LOG_TRACE, "FFMPEG: %s: chose codec %s (%s)", "FFmpeg_CreateDecodeContext", d->codec->name,
             av_hwdevice_get_type_name(type));
    return d;
}

// Full range can be given by the frame's range field or implied by the older YUVJ formats. A
// stream that does not state its matrix is treated as BT.601.
VideoColour ColourOf(const AVFrame* f) {
    VideoColour c{};
    c.fullRange = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P ||
                  f->format == AV_PIX_FMT_YUVJ422P || f->format == AV_PIX_FMT_YUVJ444P;
    switch (f->colorspace) {
        case AVCOL_SPC_BT709: c.matrix = VIDEO_MATRIX_BT709; break;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: c.matrix = VIDEO_MATRIX_BT2020; break;
        default: c.matrix = VIDEO_MATRIX_BT601; break;
    }
    return c;
}

// Sends one packet and takes out at most one picture, which is copied to system memory if it is a
// hardware surface and then converted. A true result with pixels null means no picture is ready
// yet.
bool FFmpegDecode(void* state, const uint8_t* data, uint32_t length, VideoFrame* frame, uint32_t flags) {
    FFmpegDecoder* d = static_cast<FFmpegDecoder*>(state);
    if (!d || !frame) return false;
    ProfileCounter* decodeCounter = ProfileGet(PROFILE_VideoDecodeH2642YUV);
    ProfileStart(decodeCounter);
    AVPacket* packet = av_packet_alloc();
    if (!packet) return false;
    // The packet carries no buffer reference, so libavcodec makes its own copy when it is sent.
    // The caller's data needs to stay valid just for this call, and freeing the packet does not
    // free it.
    packet->data = const_cast<uint8_t*>(data);
    packet->size = int(length);
    int rc = avcodec_send_packet(d->context, packet);
    bool held = false;  // a picture already taken out to make room for the packet
    if (rc == AVERROR(EAGAIN)) {
        // The decoder's output is full: take one picture out, then the packet goes in.
        held = avcodec_receive_frame(d->context, d->frame) == 0;
        // The packet is offered a second time and no more; another EAGAIN is negative too and is
        // reported as a failure below.
        rc = avcodec_send_packet(d->context, packet);
    }
    av_packet_free(&packet);
    if (rc < 0) {
        VideoLog(LOG_ERROR, "FFMPEG: avcodec_send_packet() failed with %d", rc);
        return false;
    }
    // If a picture was already taken out, it is the one to show. Receiving again would overwrite
    // it, so the new packet's picture stays in the decoder for a later call.
    if (!held) {
        rc = avcodec_receive_frame(d->context, d->frame);
        if (rc == AVERROR(EAGAIN)) {
            // The decoder holds the picture back (reordering delay): nothing to show yet.
            ProfileStop(decodeCounter, GetMicroseconds());
            return true;
        }
        if (rc < 0) {
            VideoLog(LOG_ERROR, "FFMPEG: avcodec_recieve_frame() failed with %d", rc);
            return false;
        }
    }
    AVFrame* picture = d->frame;
    // The decoded picture's colour description: a surface's copy in memory does not carry it.
    const VideoColour colour = ColourOf(d->frame);
    // The test against -1 matters because AV_PIX_FMT_NONE is also -1 and would otherwise equal the
    // software mode's marker.
    if (picture->format == d->hardwareFormat && d->hardwareFormat != -1) {
        if (!d->transfer) {
            VideoLog(LOG_ERROR, "FFMPEG: %s: invalid hardware buffers.", "FFmpeg_DecodeFrame");
            av_frame_unref(d->frame);
            return false;
        }
        enum AVPixelFormat* formats = nullptr;
        int chosen = -1;
        if (av_hwframe_transfer_get_formats(picture->hw_frames_ctx, AV_HWFRAME_TRANSFER_DIRECTION_FROM, &formats, 0) >=
            0) {
            for (int i = 0; formats[i] != AV_PIX_FMT_NONE; ++i) {
                VideoLog(LOG_TRACE, "FFMPEG: av_hwframe_transfer_get_formats[%d]: %s", i,
                         av_get_pix_fmt_name(formats[i]));
                // Of the formats the surface can be downloaded in, NV12 is the one LayoutOf
                // accepts. If it is not offered, chosen stays -1 and the decode fails.
                if (formats[i] == AV_PIX_FMT_NV12) chosen = formats[i];
            }
            av_freep(&formats);
        }
        // The unref resets the frame's fields, so it must come before the format is set. With no
        // buffers attached, av_hwframe_transfer_data allocates them in the requested format.
        av_frame_unref(d->transfer);
        d->transfer->format = chosen;
        if (chosen < 0 || av_hwframe_transfer_data(d->transfer, picture, 0) < 0) {
            av_frame_unref(d->frame);
            return false;
        }
        picture = d->transfer;
    }
    ProfileStop(decodeCounter, GetMicroseconds());
    ProfileCounter* convertCounter = ProfileGet(PROFILE_VideoDecodeYUV2RGB);
    ProfileStart(convertCounter);
    // The size comes from the decoded picture, so the frame follows a change of size in the
    // stream.
    bool ok = PrepareFrame(frame, picture->width, picture->height, flags);
    if (ok) {
        const uint8_t* planes[3] = {picture->data[0], picture->data[1], picture->data[2]};
        const int strides[3] = {picture->linesize[0], picture->linesize[1], picture->linesize[2]};
        ok = VideoConvertToPixels(picture->format, planes, strides, frame->pixels, int(frame->stride), picture->width,
                                  picture->height, colour);
        if (!ok) DropFrame(frame, flags);
    }
    // Gives the picture back to the decoder's pool at once; a held hardware surface would be
    // missing for the following pictures. The pixels are already in the frame.
    av_frame_unref(d->frame);
    if (d->transfer) av_frame_unref(d->transfer);
    ProfileStop(convertCounter, GetMicroseconds());
    return ok;
}

void FFmpegDestroy(void* state) { FFmpegFree(static_cast<FFmpegDecoder*>(state)); }

// The forwarding functions look up FFmpegOps at the time of each call, so a change to that table
// also takes effect here. The state they pass along is the one FFmpegOps.create returned.
void* ForwardCreate(uint8_t c, uint16_t w, uint16_t h, int32_t flags) { return FFmpegOps.create(c, w, h, flags); }
bool ForwardDecode(void* s, const uint8_t* data, uint32_t length, VideoFrame* frame, uint32_t flags) {
    return FFmpegOps.decode(s, data, length, frame, flags);
}
void ForwardDestroy(void* s) { FFmpegOps.destroy(s); }

// ---------------------------------------------------------------------------------------------
// DAV1D

class Dav1d {
public:
    virtual ~Dav1d() {
        // The picture and input references are dropped before the decoder closes. Both are no-ops
        // on zeroed structures, and context_ is null when dav1d_open failed, so Create can delete
        // a half-built object.
        dav1d_picture_unref(&picture_);
        dav1d_data_unref(&data_);
        if (context_) dav1d_close(&context_);
    }

    static Dav1d* Create(uint16_t width, uint16_t height, int32_t flags) {
        static std::atomic<bool> versionLogged{false};
        // The exchange lets a single caller see false, so the version is logged once even if
        // decoders are created at the same time.
        if (!versionLogged.exchange(true)) {
            VideoLog(LOG_DEBUG, "DA: Version %u.%u.%u", unsigned(DAV1D_API_VERSION_MAJOR),
                     unsigned(DAV1D_API_VERSION_MINOR), unsigned(DAV1D_API_VERSION_PATCH));
        }
        Dav1d* d = new Dav1d(width, height, flags);
        // The decoder runs with dav1d's default threading; setting 11 affects just the conversion
        // of its pictures.
        dav1d_default_settings(&d->settings_);
        int rc = dav1d_open(&d->context_, &d->settings_);
        if (rc < 0) {
            VideoLog(LOG_ERROR, "DA: Failed to open decoder (err: %d)", rc);
            delete d;
            return nullptr;
        }
        return d;
    }

    bool Decode(const uint8_t* data, uint32_t length, VideoFrame* frame, uint32_t flags) {
        ProfileCounter* decodeCounter = ProfileGet(PROFILE_VideoDecodeAV12YUV);
        ProfileStart(decodeCounter);
        // dav1d_data_create overwrites the structure, so any reference still in it must be
        // released first or it would leak.
        dav1d_data_unref(&data_);
        // A copy: dav1d may keep references into the data after this call returns.
        uint8_t* room = dav1d_data_create(&data_, length);
        if (!room) {
            VideoLog(LOG_ERROR, "DA: Failed to create data buffer (len: %u, err: %d)", length, DAV1D_ERR(ENOMEM));
            return false;
        }
        std::memcpy(room, data, length);
        dav1d_picture_unref(&picture_);
        bool havePicture = false;
        // On success dav1d takes over the data and clears data_; on EAGAIN the data stays here,
        // which makes the retry below possible.
        int rc = dav1d_send_data(context_, &data_);
        if (rc == DAV1D_ERR(EAGAIN)) {
            // The decoder still holds input of an earlier frame: take a picture out, then retry once.
            havePicture = dav1d_get_picture(context_, &picture_) == 0;
            rc = dav1d_send_data(context_, &data_);
        }
        if (rc < 0) {
            VideoLog(LOG_ERROR, "DA: Failed to send data (err: %d)", rc);
            dav1d_data_unref(&data_);
            if (havePicture) dav1d_picture_unref(&picture_);
            return false;
        }
        dav1d_data_unref(&data_);
        // As in the FFmpeg back end, a picture taken out to make room is this call's result, and
        // the one from the new data waits inside the decoder.
        if (!havePicture) {
            rc = dav1d_get_picture(context_, &picture_);
            if (rc == DAV1D_ERR(EAGAIN)) {
                ProfileStop(decodeCounter, GetMicroseconds());
                return true;  // no picture yet: the decoder holds frames back
            }
            if (rc < 0) {
                VideoLog(LOG_ERROR, "DA: Failed to get picture (err: %d)", rc);
                return false;
            }
        }
        ProfileStop(decodeCounter, GetMicroseconds());
        ProfileCounter* convertCounter = ProfileGet(PROFILE_VideoDecodeAV12RGB);
        ProfileStart(convertCounter);
        bool ok = Convert(frame, flags);
        // The planes belong to dav1d and may be reused after this, so the release must follow the
        // conversion.
        dav1d_picture_unref(&picture_);
        ProfileStop(convertCounter, GetMicroseconds());
        return ok;
    }

private:
    Dav1d(uint16_t width, uint16_t height, int32_t flags) : width_(width), height_(height), flags_(flags) {}

    // Translates dav1d's layout and bit depth into FFmpeg pixel format numbers, so that both
    // decoders share one converter.
    bool Convert(VideoFrame* frame, uint32_t flags) {
        const Dav1dPicture& p = picture_;
        int format = -1;
        const bool tenBits = p.p.bpc == 10;
        // Other depths, such as 12 bits, leave format at -1 and are refused, as is 10-bit grey,
        // for which the converter has no case.
        if (p.p.bpc == 8 || tenBits) {
            switch (p.p.layout) {
                case DAV1D_PIXEL_LAYOUT_I400: format = tenBits ? -1 : AV_PIX_FMT_GRAY8; break;
                case DAV1D_PIXEL_LAYOUT_I420: format = tenBits ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P; break;
                case DAV1D_PIXEL_LAYOUT_I422: format = tenBits ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV422P; break;
                case DAV1D_PIXEL_LAYOUT_I444: format = tenBits ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_YUV444P; break;
            }
        }
        if (format < 0) {
            VideoLog(LOG_ERROR, "DA: Unknown turbo jpeg subsampling");
            return false;
        }
        // The frame has the size announced at stream start; a larger picture gives its top-left part,
        // a smaller one is refused (its planes hold nothing for the rest).
        if (p.p.w < width_ || p.p.h < height_) {
            VideoLog(LOG_ERROR, "DA: Picture %dx%d is smaller than the stream's %ux%u", p.p.w, p.p.h, unsigned(width_),
                     unsigned(height_));
            return false;
        }
        // Uses the announced size, not the picture's: for a 1080-row stream decoded as 1088 rows,
        // the last 8 rows are left out.
        if (!PrepareFrame(frame, width_, height_, flags)) return false;
        VideoColour colour{};
        if (p.seq_hdr) {
            colour.fullRange = p.seq_hdr->color_range != 0;
            switch (p.seq_hdr->mtrx) {
                case DAV1D_MC_BT709: colour.matrix = VIDEO_MATRIX_BT709; break;
                case DAV1D_MC_BT2020_NCL:
                case DAV1D_MC_BT2020_CL: colour.matrix = VIDEO_MATRIX_BT2020; break;
                default: colour.matrix = VIDEO_MATRIX_BT601; break;
            }
        }
        const uint8_t* planes[3] = {static_cast<const uint8_t*>(p.data[0]), static_cast<const uint8_t*>(p.data[1]),
                                    static_cast<const uint8_t*>(p.data[2])};
        // dav1d keeps one stride for both chroma planes, hence the repeated index. For grey
        // pictures the chroma entries are not used by the converter.
        const int strides[3] = {int(p.stride[0]), int(p.stride[1]), int(p.stride[1])};
        bool ok = VideoConvertToPixels(format, planes, strides, frame->pixels, int(frame->stride), width_, height_,
                                       colour);
        if (!ok) DropFrame(frame, flags);
        return ok;
    }

    Dav1dContext* context_ = nullptr;
    Dav1dSettings settings_{};
    Dav1dData data_{};
    Dav1dPicture picture_{};
    uint16_t width_, height_;  // as given at creation
    [[maybe_unused]] int32_t flags_;
};

void* Dav1dCreate(uint8_t, uint16_t w, uint16_t h, int32_t flags) { return Dav1d::Create(w, h, flags); }
bool Dav1dDecode(void* s, const uint8_t* data, uint32_t length, VideoFrame* frame, uint32_t flags) {
    if (!s || !data || !frame) return false;
    return static_cast<Dav1d*>(s)->Decode(data, length, frame, flags);
}
void Dav1dDestroy(void* s) { delete static_cast<Dav1d*>(s); }

// ---------------------------------------------------------------------------------------------
// PASSTHROUGH: the payload is the picture.

void* PassthroughCreate(uint8_t, uint16_t, uint16_t, int32_t) { return calloc(1, 1); }
// Copies the payload unchanged. Width, height and stride are not touched, since the payload does
// not describe them.
bool PassthroughDecode(void*, const uint8_t* data, uint32_t length, VideoFrame* frame, uint32_t flags) {
    if (!frame || (!data && length)) return false;
    if (!(flags & VIDEO_DECODE_CALLER_BUFFER)) {
        // An empty payload still gets one byte, because malloc(0) may return null, and null pixels
        // would read as a failure here or as no picture yet to the caller.
        frame->pixels = static_cast<uint8_t*>(malloc(length ? length : 1));
        if (!frame->pixels) return false;
    } else if (!frame->pixels || frame->size < length) {
        return false;
    }
    if (length) std::memcpy(frame->pixels, data, length);
    // Unlike PrepareFrame, this replaces the capacity in a caller's frame with the payload length,
    // so a caller that reuses the frame must set size again.
    frame->size = length;
    return true;
}
void PassthroughDestroy(void* s) { free(s); }

// ---------------------------------------------------------------------------------------------
// Conversion

struct Layout {
    int kind;    // 0 planar, 1 NV12, 2 grey
    int xShift;  // chroma subsampling
    // Shift from a luma row to its chroma row: with 1, luma row 270 uses chroma row 135.
    int yShift;
    int bytes;  // per sample
};

// Decides which formats can be converted. A format added here also needs a case in ConvertStripe,
// which otherwise reports failure for it.
bool LayoutOf(int format, Layout* l) {
    switch (format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P: *l = {0, 1, 1, 1}; return true;
        case AV_PIX_FMT_YUV422P:
        case AV_PIX_FMT_YUVJ422P: *l = {0, 1, 0, 1}; return true;
        case AV_PIX_FMT_YUV444P:
        case AV_PIX_FMT_YUVJ444P: *l = {0, 0, 0, 1}; return true;
        case AV_PIX_FMT_YUV420P10LE: *l = {0, 1, 1, 2}; return true;
        case AV_PIX_FMT_YUV422P10LE: *l = {0, 1, 0, 2}; return true;
        case AV_PIX_FMT_YUV444P10LE: *l = {0, 0, 0, 2}; return true;
        case AV_PIX_FMT_NV12: *l = {1, 1, 1, 1}; return true;
        case AV_PIX_FMT_GRAY8: *l = {2, 0, 0, 1}; return true;
        default: return false;
    }
}

// Picks libyuv's coefficients by matrix and range. The F709, V2020 and JPEG sets are the
// full-range versions of H709, 2020 and I601.
const libyuv::YuvConstants* MatrixOf(VideoColour c) {
    switch (c.matrix) {
        case VIDEO_MATRIX_BT709: return c.fullRange ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
        case VIDEO_MATRIX_BT2020: return c.fullRange ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
        default: return c.fullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    }
}

// One stripe of rows [row, row + rows).
bool ConvertStripe(int format, const Layout& l, const uint8_t* const planes[3], const int strides[3], uint8_t* dst,
                   int dstStride, int width, int row, int rows, const libyuv::YuvConstants* m) {
    const uint8_t* y = planes[0] + ptrdiff_t(row) * strides[0];
    // Correct for 4:2:0 just when row is even, because a stripe starting on an odd row would begin
    // in the middle of a chroma row. VideoStripePlan keeps the starts even.
    const int crow = row >> l.yShift;
    // For NV12 this plane holds U and V interleaved, so v stays null; grey has neither.
    const uint8_t* u = l.kind == 2 ? nullptr : planes[1] + ptrdiff_t(crow) * strides[1];
    const uint8_t* v = l.kind == 0 ? planes[2] + ptrdiff_t(crow) * strides[2] : nullptr;
    uint8_t* out = dst + ptrdiff_t(row) * dstStride;
    auto w16 = [](const uint8_t* p) { return reinterpret_cast<const uint16_t*>(p); };
    // A format without a case below keeps this value and counts as a failure.
    int rc = -1;
    // libyuv's ARGB is stored as blue, green, red, alpha in memory on little-endian machines,
    // which is the byte order VideoFrame requires.
    switch (format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            rc = libyuv::I420ToARGBMatrix(y, strides[0], u, strides[1], v, strides[2], out, dstStride, m, width, rows);
            break;
        case AV_PIX_FMT_YUV422P:
        case AV_PIX_FMT_YUVJ422P:
            rc = libyuv::I422ToARGBMatrix(y, strides[0], u, strides[1], v, strides[2], out, dstStride, m, width, rows);
            break;
        case AV_PIX_FMT_YUV444P:
        case AV_PIX_FMT_YUVJ444P:
            rc = libyuv::I444ToARGBMatrix(y, strides[0], u, strides[1], v, strides[2], out, dstStride, m, width, rows);
            break;
        case AV_PIX_FMT_YUV420P10LE:
            // The 10-bit functions count strides in 16-bit samples, not bytes: a plane stride of
            // 3840 bytes is passed as 1920. The output stride remains in bytes.
            rc = libyuv::I010ToARGBMatrix(w16(y), strides[0] / 2, w16(u), strides[1] / 2, w16(v), strides[2] / 2, out,
                                          dstStride, m, width, rows);
            break;
        case AV_PIX_FMT_YUV422P10LE:
            rc = libyuv::I210ToARGBMatrix(w16(y), strides[0] / 2, w16(u), strides[1] / 2, w16(v), strides[2] / 2, out,
                                          dstStride, m, width, rows);
            break;
        case AV_PIX_FMT_YUV444P10LE:
            rc = libyuv::I410ToARGBMatrix(w16(y), strides[0] / 2, w16(u), strides[1] / 2, w16(v), strides[2] / 2, out,
                                          dstStride, m, width, rows);
            break;
        case AV_PIX_FMT_NV12:
            rc = libyuv::NV12ToARGBMatrix(y, strides[0], u, strides[1], out, dstStride, m, width, rows);
            break;
        case AV_PIX_FMT_GRAY8: rc = libyuv::I400ToARGBMatrix(y, strides[0], out, dstStride, m, width, rows); break;
    }
    return rc == 0;
}

}  // namespace

// This table is writable, unlike the ones below. Its functions belong together, because decode and
// destroy cast the state to the type that create allocated.
VideoCodecOps FFmpegOps = {FFmpegCreate, FFmpegDecode, FFmpegDestroy, nullptr};
const VideoCodecOps FFmpegForwardOps = {ForwardCreate, ForwardDecode, ForwardDestroy, nullptr};
const VideoCodecOps Dav1dOps = {Dav1dCreate, Dav1dDecode, Dav1dDestroy, nullptr};
const VideoCodecOps PassthroughOps = {PassthroughCreate, PassthroughDecode, PassthroughDestroy, nullptr};

// Tells a hardware decoder from a software one. The state must come from FFmpegCreate, as it is
// cast without a check; null gives false.
bool FFmpegDecoderHasDevice(const void* state) {
    return state && static_cast<const FFmpegDecoder*>(state)->device != nullptr;
}

// Divides the rows among the threads, the last stripe taking the remainder. Up to 262,144 pixels,
// such as 512 x 512, or with fewer than two threads, one stripe covers the whole picture.
VideoStripes VideoStripePlan(int threads, int width, int height) {
    if (threads < 2 || int64_t(width) * height <= 0x40000) return {1, height, height};
    // Rounded down to an even number so that each stripe starts on a whole chroma row. For 1080
    // rows and 8 threads, 135 becomes 134 and the last stripe gets 1080 - 938 = 142. With more
    // threads than rows the height is 0 and the last stripe does all the work.
    int h = (height / threads) & ~1;
    return {threads, h, height - h * (threads - 1)};
}

// Converts a whole picture and returns true when every stripe succeeded. The destination must have
// room for height rows of destinationStride bytes; after a failure it may be partly written.
bool VideoConvertToPixels(int format, const uint8_t* const planes[3], const int strides[3], uint8_t* destination,
                          int destinationStride, int width, int height, VideoColour colour) {
    Layout l;
    if (!LayoutOf(format, &l)) {
        const char* name = av_get_pix_fmt_name(AVPixelFormat(format));
        VideoLog(LOG_ERROR, "Unsupported pixel format %s (%d): picture not converted", name ? name : "unknown", format);
        return false;
    }
    if (!destination || width <= 0 || height <= 0) return false;
    const libyuv::YuvConstants* m = MatrixOf(colour);
    const VideoStripes plan = VideoStripePlan(VideoGetSetting(11), width, height);
    // Stripes write disjoint rows; the result is only ever cleared. Stripe 0 runs on this thread,
    // every other on a thread of its own (threads that wait do not spin).
    std::atomic<bool> ok{true};
    // Captures the locals and parameters by reference, which works because every worker is joined
    // before this function returns.
    auto stripe = [&](int i) {
        const int row = i * plan.height;
        const int rows = i == plan.count - 1 ? plan.last : plan.height;
        // Skips the empty stripes that a plan with height 0 produces.
        if (rows > 0 && !ConvertStripe(format, l, planes, strides, destination, destinationStride, width, row, rows, m))
            ok.store(false);
    };
    std::vector<std::thread> workers;
    for (int i = 1; i < plan.count; ++i) {
        try {
            workers.emplace_back(stripe, i);
        } catch (const std::system_error&) {
            stripe(i);  // no thread to be had: convert it here
        }
    }
    // Runs after the workers have started, so that this thread converts its share alongside them.
    stripe(0);
    // The join must come before the result is read and before the caller releases the planes.
    // Destroying a thread that is still joinable would also end the process.
    for (std::thread& t : workers) t.join();
    return ok.load();
}
