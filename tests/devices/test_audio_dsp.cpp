/*
 * Tests the audio codec and the format record functions against three kinds of reference: files
 * that sox encodes and decodes at run time, blocks whose samples can be worked out by hand, and an
 * encode and decode round trip. The helpers turn WAVE files and byte vectors into formats and
 * 16-bit samples and back. A codec is built as an encoder or a decoder, must accept a format
 * through Reset before it converts anything, and can be Reset to another format later. The sox
 * test needs the sox program on the machine and fails without it.
 */
#include <catch2/catch.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/Bytes.h"
#include "../common/TempFolder.h"
#include "devices/AudioDsp.h"

namespace {

std::vector<uint8_t> Of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct Wav {
    AudioFormat format;
    std::vector<uint8_t> data;
};

// The format record and the data chunk of a RIFF WAVE file.
Wav ParseWav(const std::vector<uint8_t>& file) {
    Wav wav;
    // The 12 bytes of the RIFF header (tag, size, WAVE) are skipped without a look at their
    // contents; the chunks follow.
    REQUIRE(file.size() >= 12);
    size_t at = 12;
    bool haveFormat = false;
    while (at + 8 <= file.size()) {
        // Chunk lengths are little-endian. The top byte is widened to uint32_t first, because
        // shifting a byte of 0x80 or more by 24 as an int would run into the sign bit.
        const uint32_t length = file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | uint32_t(file[at + 7]) << 24;
        REQUIRE(at + 8 + length <= file.size());
        const uint8_t* body = file.data() + at + 8;
        if (!memcmp(file.data() + at, "fmt ", 4)) {
            WireReader in(body, length);
            REQUIRE(ReadAudioFormat(in, &wav.format));
            haveFormat = true;
        } else if (!memcmp(file.data() + at, "data", 4)) {
            wav.data.assign(body, body + length);
        }
        // RIFF pads a chunk of odd length to an even one, and the pad byte is not counted in the
        // length: a chunk of 5 bytes advances by 8 + 5 + 1 = 14.
        at += 8 + length + (length & 1);
    }
    REQUIRE(haveFormat);
    return wav;
}

// Joins little-endian byte pairs; an odd last byte is dropped by the division.
std::vector<int16_t> Samples(const std::vector<uint8_t>& pcm) {
    std::vector<int16_t> s(pcm.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(pcm[2 * i] | pcm[2 * i + 1] << 8);
    return s;
}

std::vector<uint8_t> Pcm(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> b;
    // The shift is done on the unsigned value, so that a negative sample gives its plain high
    // byte: -200 is 0xFF38 and leaves as 0x38, 0xFF.
    for (int16_t v : samples) b.push_back(uint8_t(v)), b.push_back(uint8_t(uint16_t(v) >> 8));
    return b;
}

AudioFormat PcmFormat(uint16_t channels, uint32_t rate) {
    AudioFormat f;
    f.wFormatTag = kWaveFormatPcm, f.nChannels = channels, f.nSamplesPerSec = rate, f.wBitsPerSample = 16;
    // Both fields follow from 16-bit samples: stereo at 44100 has blocks of 4 bytes and 176400
    // bytes a second.
    f.nBlockAlign = uint16_t(2 * channels), f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

}  // namespace

TEST_CASE("ADPCM made by sox decodes to sox's own PCM") {
    struct Case {
        const char* encoding;
        int channels, rate;
    };
    const Case cases[] = {
        {"ms-adpcm", 1, 8000}, {"ms-adpcm", 2, 22050}, {"ima-adpcm", 1, 11025}, {"ima-adpcm", 2, 44100}};
    for (const Case& c : cases) {
        // Catch2 runs the test case again for each section, so each encoding has a fresh folder;
        // encoding and channel count together keep the four names distinct.
        SECTION(std::string(c.encoding) + " " + std::to_string(c.channels) + " channels") {
            TempFolder folder;
            const std::string wav = folder.file("tone.wav"), raw = folder.file("tone.raw");
            // Two tones and a jump to full scale, so the step sizes and clipping are exercised.
            const std::string make = "sox -q -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                                     " -e " + c.encoding + " " + wav +
                                     " synth 0.25 sine 440 sine 1250 synth 0.05 square 90 vol 1.0";
            REQUIRE(std::system(make.c_str()) == 0);
            // The expected PCM is sox's decoding of the same file, not the tone before encoding,
            // so the loss of ADPCM plays no part and the comparison can be exact.
            REQUIRE(std::system(("sox -q " + wav + " -t raw -e signed -b 16 " + raw).c_str()) == 0);
            const Wav in = ParseWav(Of(folder.read("tone.wav")));
            const std::vector<uint8_t> expected = Of(folder.read("tone.raw"));
            REQUIRE(in.format.nChannels == c.channels);
            REQUIRE(!expected.empty());

            AudioCodec decoder(false);
            REQUIRE(decoder.Reset(in.format));
            std::vector<uint8_t> pcm;
            REQUIRE(decoder.Decode(in.data.data(), in.data.size(), &pcm));
            // sox stops at the sample count of the file; the last block's padding decodes too.
            REQUIRE(pcm.size() >= expected.size());
            pcm.resize(expected.size());
            CHECK(pcm == expected);
        }
    }
}

TEST_CASE("decoders: hand-made blocks, short input and formats nobody decodes") {
    // One IMA block (mono; 4 header bytes and 4 data bytes): predictor 1000, index 0.
    AudioFormat ima;
    ima.wFormatTag = kWaveFormatDviAdpcm, ima.nChannels = 1, ima.nBlockAlign = 8;
    // The header is 1000 as E8 03, step index 0 and a zero byte; the data are four nibbles 7 and
    // then four nibbles 8.
    const std::vector<uint8_t> block = {0xE8, 0x03, 0, 0, 0x77, 0x77, 0x88, 0x88};
    AudioCodec decoder(false);
    REQUIRE(decoder.Reset(ima));
    std::vector<uint8_t> pcm;
    REQUIRE(decoder.Decode(block.data(), block.size(), &pcm));
    std::vector<int16_t> samples = Samples(pcm);
    // One sample from the header and two from each of the 4 data bytes.
    REQUIRE(samples.size() == 9);
    // Rising by growing steps, then falling: each nibble 7 adds step*7/4+step/8, 8 subtracts step/8.
    CHECK(samples.front() == 1000);
    for (size_t i = 1; i < 5; ++i) CHECK(samples[i] > samples[i - 1]);
    for (size_t i = 5; i < 9; ++i) CHECK(samples[i] < samples[i - 1]);
    // Each term is divided on its own: 0 + 1 + 3 + 7 adds 11 and gives 1011, where 7 * 7 / 4 in
    // one division would add 12.
    CHECK(samples[1] == 1000 + 7 / 8 + 7 / 4 + 7 / 2 + 7);
    // A block cut short decodes as far as it goes; fewer bytes than a header decode nothing.
    pcm.clear();
    // Five bytes are the header and one data byte, so 1 + 2 samples.
    REQUIRE(decoder.Decode(block.data(), 5, &pcm));
    CHECK(Samples(pcm) == std::vector<int16_t>(samples.begin(), samples.begin() + 3));
    pcm.clear();
    REQUIRE(decoder.Decode(block.data(), 3, &pcm));
    CHECK(pcm.empty());

    // MS ADPCM: predictor 0 (coefficients 256, 0), delta 16, samples 100 and 50, nibbles 0 0 and 1 15.
    AudioFormat ms;
    ms.wFormatTag = kWaveFormatAdpcm, ms.nChannels = 1, ms.nBlockAlign = 9;
    const std::vector<uint8_t> msBlock = {0, 16, 0, 100, 0, 50, 0, 0x00, 0x1F};
    REQUIRE(decoder.Reset(ms));
    pcm.clear();
    REQUIRE(decoder.Decode(msBlock.data(), msBlock.size(), &pcm));
    // The older sample, 50, comes out before 100. Coefficients 256 and 0 predict the previous
    // sample, so the nibbles 0 and 0 repeat 100, 1 adds one delta of 16 for 116, and 15, which is
    // -1, takes it off again. The delta stays at 16, the least the format allows.
    CHECK(Samples(pcm) == std::vector<int16_t>{50, 100, 100, 100, 116, 100});

    // 16-bit PCM is copied as it is.
    REQUIRE(decoder.Reset(PcmFormat(2, 44100)));
    pcm.clear();
    REQUIRE(decoder.Decode(msBlock.data(), 8, &pcm));
    CHECK(pcm == std::vector<uint8_t>(msBlock.begin(), msBlock.begin() + 8));

    AudioFormat refused = ms;
    refused.nChannels = 3;
    CHECK_FALSE(decoder.Reset(refused));
    // The decoder held a working PCM format until the refused Reset; after it, Decode fails
    // instead of going on with the old format.
    CHECK_FALSE(decoder.Decode(msBlock.data(), msBlock.size(), &pcm));
    // Starts from the good format again, so that the tag is the one thing wrong.
    refused = ms;
    refused.wFormatTag = 0x7777;
    CHECK_FALSE(decoder.Reset(refused));
}

TEST_CASE("encoders: PCM channels and rate, IMA ADPCM round trip, targets nobody encodes") {
    // A stereo ramp: left rises, right is its negative.
    std::vector<int16_t> stereo;
    // The largest value is 399 * 50 = 19950, so neither channel overflows 16 bits.
    for (int i = 0; i < 400; ++i) stereo.push_back(int16_t(i * 50)), stereo.push_back(int16_t(-i * 50));
    const std::vector<uint8_t> in = Pcm(stereo);

    AudioCodec same(true);
    REQUIRE(same.Reset(PcmFormat(2, 44100)));
    std::vector<uint8_t> out;
    REQUIRE(same.Encode(PcmFormat(2, 44100), in.data(), in.size(), &out));
    CHECK(out == in);

    // Stereo to mono averages the channels; half the rate keeps half the frames.
    AudioCodec mono(true);
    REQUIRE(mono.Reset(PcmFormat(1, 22050)));
    out.clear();
    REQUIRE(mono.Encode(PcmFormat(2, 44100), in.data(), in.size(), &out));
    const std::vector<int16_t> halved = Samples(out);
    // 400 frames at half the rate make 200; the lower bound leaves room for a few frames that the
    // rate conversion may not have given out.
    CHECK(halved.size() >= 195);
    CHECK(halved.size() <= 200);
    // Left and right cancel out, and 1 is allowed for rounding.
    for (int16_t v : halved) CHECK(std::abs(v) <= 1);

    // Mono doubled to stereo.
    AudioCodec doubled(true);
    REQUIRE(doubled.Reset(PcmFormat(2, 8000)));
    out.clear();
    const std::vector<uint8_t> one = Pcm({100, -200, 300});
    REQUIRE(doubled.Encode(PcmFormat(1, 8000), one.data(), one.size(), &out));
    CHECK(Samples(out) == std::vector<int16_t>{100, 100, -200, -200, 300, 300});

    // IMA ADPCM: 505 samples a 256-byte block; decoding gives back a close copy.
    AudioFormat ima;
    ima.wFormatTag = kWaveFormatDviAdpcm, ima.nChannels = 1, ima.nSamplesPerSec = 22050, ima.wBitsPerSample = 4;
    ima.nBlockAlign = 256;
    // Two full blocks of 1 + 2 * 252 samples, so that no partial block is left over and the
    // encoded size is exact.
    std::vector<int16_t> sine(1010);
    for (size_t i = 0; i < sine.size(); ++i) sine[i] = int16_t(6000 * std::sin(i * 0.07));
    const std::vector<uint8_t> sinePcm = Pcm(sine);
    AudioCodec encoder(true);
    REQUIRE(encoder.Reset(ima));
    std::vector<uint8_t> encoded, decoded;
    REQUIRE(encoder.Encode(PcmFormat(1, 22050), sinePcm.data(), sinePcm.size(), &encoded));
    CHECK(encoded.size() == 2 * 256);
    AudioCodec decoder(false);
    REQUIRE(decoder.Reset(ima));
    REQUIRE(decoder.Decode(encoded.data(), encoded.size(), &decoded));
    const std::vector<int16_t> back = Samples(decoded);
    REQUIRE(back.size() == sine.size());
    int worst = 0;
    // The first 100 samples are left out, because the step size has to grow to the slope of the
    // sine before the copy gets close. The bound of 600 is a tenth of the amplitude.
    for (size_t i = 100; i < sine.size(); ++i) worst = std::max(worst, std::abs(sine[i] - back[i]));
    CHECK(worst < 600);

    AudioFormat unknown = PcmFormat(1, 8000);
    unknown.wFormatTag = 0x7777;
    AudioCodec refused(true);
    CHECK_FALSE(refused.Reset(unknown));
    CHECK_FALSE(refused.Encode(PcmFormat(1, 8000), one.data(), one.size(), &out));
    // A decoder does not encode.
    CHECK_FALSE(decoder.Encode(PcmFormat(1, 8000), one.data(), one.size(), &out));
}

TEST_CASE("format records: read and written back byte for byte, short records refused") {
    // The ADPCM record is 18 bytes and 4 extra ones, whose count is the u16 before them; the PCM
    // record has a count of 0.
    const Bytes adpcm = Bytes().u16(2).u16(2).u32(22050).u32(22311).u16(1024).u16(4).u16(4).u8(0xF4).u8(3).u8(7).u8(0);
    const Bytes pcm = Bytes().u16(1).u16(1).u32(8000).u32(16000).u16(2).u16(16).u16(0);
    for (const Bytes* record : {&adpcm, &pcm}) {
        Bytes twice = *record;
        // Two copies back to back: a reader that took too few or too many bytes for the first, for
        // instance by ignoring the extra bytes, would misread the second.
        twice.bytes.insert(twice.bytes.end(), record->bytes.begin(), record->bytes.end());
        WireReader in(twice.bytes.data(), twice.bytes.size());
        AudioFormat first, second;
        REQUIRE(ReadAudioFormat(in, &first));
        REQUIRE(ReadAudioFormat(in, &second));
        CHECK(in.left() == 0);
        ChannelStream out;
        WriteAudioFormat(out, first);
        WriteAudioFormat(out, second);
        CHECK(std::vector<uint8_t>(out.data(), out.data() + out.position()) == twice.bytes);
    }
    // The cuts leave 21, 18 and 0 of the 22 bytes: one extra byte missing, all four missing, and
    // an empty input.
    for (size_t cut : {1u, 4u, 22u}) {
        std::vector<uint8_t> bytes = adpcm.bytes;
        bytes.resize(bytes.size() - cut);
        WireReader in(bytes.data(), bytes.size());
        AudioFormat f;
        f.wFormatTag = 99;
        CHECK_FALSE(ReadAudioFormat(in, &f));
        // A failed read consumes nothing and leaves the caller's format alone; the 99 is a mark
        // that would otherwise be overwritten.
        CHECK(in.left() == bytes.size());
        CHECK(f.wFormatTag == 99);
    }
    CHECK(std::string(AudioFormatName(2)) == "WAVE_FORMAT_ADPCM");
    CHECK(std::string(AudioFormatName(0x11)) == "WAVE_FORMAT_DVI_ADPCM");
    CHECK(std::string(AudioFormatName(0x7777)) == "WAVE_FORMAT_UNKNOWN");
}
