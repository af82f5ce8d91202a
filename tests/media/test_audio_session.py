"""Audio of a session end to end: kvlc.exe under Wine against the session test server, with the
test command's PulseAudio (its default source carries a 440-Hz tone; its null sink's monitor is
recorded).
Arguments: the client (kvlc.exe.so) and the Wine loader."""

import array
import ctypes
import math
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))

import client_runner  # noqa: E402
from client_runner import ScriptedSession, configure, record_null_sink  # noqa: E402

# Every box of the client is answered with its default button (the test command builds the client
# with its developer aids).
os.environ["KVLC_ANSWERS"] = "default"
AUDIO = 129  # the audio packet: sub-kind 2 stops capture, 3 plays a block, 4 opens a stream
BELL = 31  # the bell: pitch in Hz, duration in ms, volume in percent
OPUS = ctypes.CDLL("libopus.so.0")
OPUS.opus_decoder_create.restype = ctypes.c_void_p
OPUS.opus_decode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_int16),
                             ctypes.c_int, ctypes.c_int]
OPUS.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
OPUS.opus_encoder_create.restype = ctypes.c_void_p
OPUS.opus_encode.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int16), ctypes.c_int, ctypes.c_char_p,
                             ctypes.c_int32]
OPUS.opus_encoder_destroy.argtypes = [ctypes.c_void_p]


def tone(seconds, left_hz, right_hz, amplitude=8000):
    """Interleaved stereo samples at 48 kHz: a tone per channel."""
    out = []
    for i in range(int(seconds * 48000)):
        out.append(int(round(amplitude * math.sin(2 * math.pi * left_hz * i / 48000))))
        out.append(int(round(amplitude * math.sin(2 * math.pi * right_hz * i / 48000))))
    return out


def opus_packets(stereo):
    """Opus packets of 20 ms of the interleaved stereo samples, made by libopus."""
    error = ctypes.c_int()
    encoder = OPUS.opus_encoder_create(48000, 2, 2049, ctypes.byref(error))  # OPUS_APPLICATION_AUDIO
    packets = []
    out = ctypes.create_string_buffer(1500)
    try:
        for at in range(0, len(stereo) - 1919, 1920):
            pcm = (ctypes.c_int16 * 1920)(*stereo[at:at + 1920])
            n = OPUS.opus_encode(encoder, pcm, 960, out, 1500)
            if n <= 0:
                raise AssertionError("libopus could not encode: %d" % n)
            packets.append(out.raw[:n])
    finally:
        OPUS.opus_encoder_destroy(encoder)
    return packets


def find_chunk(recording, reference, chunk, start):
    """The frame of the recording from `start` on where the 10-ms chunk of the reference that
    starts at frame `chunk` lies, every sample of both channels within 2; -1 when nowhere."""
    base, n = chunk * 2, 960
    first = reference[base]
    for at in range(start * 2, len(recording) - n + 1, 2):
        if abs(recording[at] - first) <= 2 and \
                all(abs(recording[at + k] - reference[base + k]) <= 2 for k in range(n)):
            return at // 2
    return -1


def wait_until(predicate, seconds):
    """Waits until predicate() holds, at most `seconds`."""
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.1)


def follow(recording, reference):
    """Follows the reference through the recording frame by frame from its second chunk on (the
    device may soften a stream's start): matching frames, silent frames the device put in, and
    a jump to the next chunk found further on. Returns (matched, lost) reference frames."""
    frames, recorded = len(reference) // 2, len(recording) // 2
    r = 480
    q = find_chunk(recording, reference, r, 0)
    if q < 0:
        return 0, frames
    matched = lost = 0
    while r < frames and q < recorded:
        if abs(recording[2 * q] - reference[2 * r]) <= 2 and abs(recording[2 * q + 1] - reference[2 * r + 1]) <= 2:
            matched, r, q = matched + 1, r + 1, q + 1
        elif abs(recording[2 * q]) <= 2 and abs(recording[2 * q + 1]) <= 2:
            q += 1
        else:
            nxt, at = (r // 480 + 1) * 480, -1
            while nxt + 480 <= frames:
                at = find_chunk(recording, reference, nxt, q)
                if at >= 0:
                    break
                nxt += 480
            if at < 0:
                break
            lost, r, q = lost + nxt - r, nxt, at
    return matched, lost + frames - r


def opus_decode_all(packets, channels):
    """What a fresh libopus decoder at 48 kHz gives for the packets, as one list of samples."""
    error = ctypes.c_int()
    decoder = OPUS.opus_decoder_create(48000, channels, ctypes.byref(error))
    pcm = (ctypes.c_int16 * (5760 * channels))()
    out = []
    try:
        for p in packets:
            n = OPUS.opus_decode(decoder, p, len(p), pcm, 5760, 0)
            if n < 0:
                raise AssertionError("libopus refused a packet: %d" % n)
            out.extend(pcm[:n * channels])
    finally:
        OPUS.opus_decoder_destroy(decoder)
    return out


def frequency(samples):
    """The frequency of a clean tone from its rising zero crossings."""
    crossings = [i for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    if len(crossings) < 2:
        return 0
    return (len(crossings) - 1) * 48000 / (crossings[-1] - crossings[0])


def steady_frequency(samples, window=4800):
    """The tone's frequency as the median over 100-ms windows: a gap where a loaded machine dropped
    captured frames breaks the tone's phase, which moves one window's count, not the median."""
    found = sorted(frequency(samples[at:at + window]) for at in range(0, len(samples) - window + 1, window))
    return found[len(found) // 2] if found else 0


def rms(samples):
    return math.sqrt(sum(s * s for s in samples) / len(samples)) if samples else 0


@unittest.skipUnless(os.environ.get("PULSE_SERVER") or os.environ.get("KVLC_TEST_COMMAND"),
                     "no PulseAudio of the test command")
def write_wave(path, stereo):
    """A 48-kHz 16-bit stereo PCM WAV file of the interleaved samples."""
    data = struct.pack("<%dh" % len(stereo), *stereo)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, 48000, 192000, 4, 16))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def set_scheme_sound(path):
    """Makes the WAV file the current sound scheme's default sound in the Wine prefix."""
    for key, value in ((r"HKCU\AppEvents\Schemes", ".Current"),
                       (r"HKCU\AppEvents\Schemes\Apps\.Default\.Default\.Current", "Z:" + path.replace("/", "\\"))):
        subprocess.run([client_runner.WINE, "reg", "add", key, "/ve", "/d", value, "/f"], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def loud_milliseconds(data, threshold=1000):
    """How many 10-ms pieces of the recorded 48-kHz stereo bytes hold a sample above the threshold."""
    samples = struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2])
    piece = 960  # 10 ms of interleaved stereo samples
    return 10 * sum(1 for i in range(0, len(samples) - piece + 1, piece)
                    if max(abs(v) for v in samples[i:i + piece]) > threshold)


class SessionAudio(ScriptedSession, unittest.TestCase):
    def test_the_session_bell_loops_the_scheme_sound_over_its_duration(self):
        # "UseAudioDevice" 14: the bell plays the scheme's sound on the audio device, repeated to
        # cover the bell's duration: a 300-ms sound for a 1-s bell plays four times (1.2 s).
        with tempfile.TemporaryDirectory() as folder:
            wave = os.path.join(folder, "bell.wav")
            write_wave(wave, tone(0.3, 600, 600))
            set_scheme_sound(wave)
            def script(srv):
                srv.send_packet(BELL, struct.pack("<HHH", 600, 1000, 100))
                srv.stall(3)
            _, data = record_null_sink(48000, lambda _: self.session({"UseAudioDevice": 14}, script))
        loud = loud_milliseconds(data)
        self.assertGreaterEqual(loud, 1000, loud)
        self.assertLessEqual(loud, 1500, loud)


    def test_the_microphone_reaches_the_server_as_blocks_of_the_tone(self):
        # codec 0: Opus blocks; 1: raw PCM blocks of 1,920 bytes.
        for codec in (0, 1):
            with self.subTest(codec=codec):
                def script(srv):
                    srv.send_packet(AUDIO, struct.pack("<BIII", 4, 77, codec, 1))
                    srv.expect_request(minor=98, count=50, timeout=30)
                    srv.send_packet(AUDIO, b"\x02")
                    srv.stall(0.5)
                conn, text = self.session({"LogLevel": 2}, script)
                blocks = [r for r in conn.requests if r.minor == 98]
                self.assertGreaterEqual(len(blocks), 50, text)
                payloads = []
                for r in blocks:
                    self.assertEqual(r.u32(0), 77)
                    payloads.append(r.body[8:8 + r.u32(4)])
                if codec == 0:
                    self.assertTrue(all(0 < len(p) <= 1500 for p in payloads))
                    samples = opus_decode_all(payloads, 1)
                else:
                    self.assertTrue(all(len(p) == 1920 for p in payloads))
                    samples = [s for p in payloads for s in struct.unpack("<960h", p)]
                self.assertEqual(len(samples), 960 * len(payloads))
                steady = samples[9600:]  # past the coder's and the device's start
                self.assertGreater(rms(steady), 100)
                self.assertAlmostEqual(steady_frequency(steady), 440, delta=3)
                # The server's stop closes the device, whose close is logged once.
                self.assertEqual(text.count("waveInProc audio device was closed, possibly disconnected."), 1, text)

    def test_the_capture_ends_with_the_session(self):
        # The server never closes the stream: the session's end stops the recorder, which
        # otherwise records on after the request writer is gone.
        def script(srv):
            srv.send_packet(AUDIO, struct.pack("<BIII", 4, 77, 1, 1))
            srv.expect_request(minor=98, count=5, timeout=30)
        conn, text = self.session({"LogLevel": 2}, script)
        self.assertGreaterEqual(len([r for r in conn.requests if r.minor == 98]), 5, text)
        self.assertNotIn("cannot send audio stream", text)

    def test_audio_blocks_of_the_session_play_as_libopus_decodes_them(self):
        # A different tone per channel shows a swapped or mixed channel.
        packets = opus_packets(tone(1.0, 440, 1000))
        reference = opus_decode_all(packets, 2)
        frames = len(reference) // 2

        def sounded(data):
            """Frames the sink has played since the sound's first loud sample, and how many of
            them were not silent (a starved device puts silence in)."""
            samples = array.array("h", data[:len(data) // 4 * 4])
            first = next((i for i, v in enumerate(samples) if abs(v) > 1000), None)
            if first is None:
                return 0, 0
            first -= first % 2
            silent = sum(1 for i in range(first, len(samples), 2) if abs(samples[i]) <= 2 and abs(samples[i + 1]) <= 2)
            return (len(samples) - first) // 2, (len(samples) - first) // 2 - silent

        def played(data):
            elapsed, sound = sounded(data)
            return elapsed > frames + 4800 and sound >= frames - 480

        def script(srv, recorded):
            srv.send_batch([(AUDIO, struct.pack("<BI", 3, i) + p) for i, p in enumerate(packets)])
            # The session's end closes the device, dropping what it has not played: it comes once
            # the sink has played the sound's length since it began, silence it put in left out
            # (on a loaded machine the sound plays late, with gaps), 30 s at most (the checks
            # below say what came).
            srv.call(lambda conn: wait_until(lambda: played(recorded()), 30))
        _, data = record_null_sink(
            48000, lambda recorded: self.session({"EnableOPUS": 1}, lambda srv: script(srv, recorded)), min_bytes=9600)
        recording = list(struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2]))
        matched, lost = follow(recording, reference)
        self.assertGreaterEqual(matched, frames * 9 // 10, "matched %d lost %d of %d" % (matched, lost, frames))
        self.assertLessEqual(lost, frames // 20, "matched %d lost %d of %d" % (matched, lost, frames))

    def test_the_capture_stays_off_when_the_settings_say_so(self):
        def script(srv):
            srv.send_packet(AUDIO, struct.pack("<BIII", 4, 77, 0, 1))
            srv.stall(1.5)
        conn, text = self.session({"DevicesAudioRecord": "0"}, script)
        self.assertEqual([r for r in conn.requests if r.minor == 98], [])


if __name__ == "__main__":
    unittest.main(argv=configure(sys.argv), verbosity=2)
