"""Remote-desktop channels of a session end to end: kvlc.exe under Wine against the session test
server, which sends operations 117, 118 and 131 and reads the client's answers; the sound channel
plays into the test command's PulseAudio null sink, whose monitor is recorded.
Arguments: the client (kvlc.exe.so) and the Wine loader."""

import math
import os
import re
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))

from testserver import channels, wire  # noqa: E402
from client_runner import ScriptedSession, configure, record_null_sink  # noqa: E402

os.environ["KVLC_ANSWERS"] = "default"


def wait_until(predicate, seconds):
    """Waits until predicate() holds, at most `seconds` (the checks after it tell what came)."""
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.1)


def tone_played(data):
    """The left channel of raw 16-bit stereo from its first loud sample to its last."""
    left = list(struct.unpack("<%dh" % (len(data) // 4 * 2), data[:len(data) // 4 * 4]))[0::2]
    loud = [i for i, s in enumerate(left) if abs(s) > 1000]
    return left[loud[0]:loud[-1] + 1] if loud else []


def frequency(samples, rate):
    """The tone's frequency from the median distance of its rising zero crossings (a dropped or
    late chunk breaks the phase at a join, which the median passes over)."""
    crossings = [i for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    gaps = sorted(b - a for a, b in zip(crossings, crossings[1:]))
    return rate / gaps[len(gaps) // 2] if gaps else 0


def dvc_messages(pdus, channel_id):
    """The messages the client sent on a dynamic channel, its Data First and Data PDUs joined."""
    out, pending, total = [], b"", None
    for raw in pdus:
        command, channel, rest = channels.dvc_pdu(raw)
        if channel != channel_id:
            continue
        if command == channels.DVC_DATA_FIRST:
            width = {0: 1, 1: 2, 2: 4, 3: 4}[(raw[0] >> 2) & 3]
            total, pending = int.from_bytes(rest[:width], "little"), rest[width:]
        elif command == channels.DVC_DATA and total is not None:
            pending += rest
        elif command == channels.DVC_DATA:
            out.append(rest)
            continue
        else:
            continue
        if len(pending) >= total:
            out.append(pending[:total])
            pending, total = b"", None
    return out


class Channels(ScriptedSession, unittest.TestCase):
    def answers(self, conn):
        return [channels.decode_rdpdr_data(r) for r in conn.requests if r.minor == channels.MINOR_RDPDR_DATA]

    def test_set_up_and_request_tables_both_ways(self):
        def script(srv):
            srv.send_packet(117, channels.channel_setup(5, 0, 8, "comp-name"))
            srv.send_packet(117, channels.channel_setup(5, 0, 8, "desktop-os"))
            srv.send_packet(117, channels.channel_setup(5, 1, 8, "get-drives"))
            srv.send_packet(117, channels.channel_setup(5, 2, 8, "Z+\\"))      # not shared: no answer
            srv.send_packet(117, channels.channel_setup(5, 2, 8, "C+\\"))
            srv.send_packet(117, channels.channel_setup(5, 41, 8, "C+\\"))     # BadValue
            srv.send_packet(117, channels.channel_setup(5, 0, 8, "x", length=-1))  # BadLength
            srv.send_packet(118, channels.device_request(5, 301, 8, b"abcd", slot=3, completion=9)[:-4])
            srv.send_packet(118, channels.device_request(5, 301, 8, b"abcd", slot=3, completion=9))
            srv.send_packet(118, channels.device_request(5, 0, 14, b"\x50\x00\x01\x00"))
            srv.expect_request(minor=92, count=6, timeout=30)
            srv.expect_request(minor=89, count=3, timeout=10)
        conn, text = self.session({"DevicesDriveRedirect": 1, "DevicesDriveList": "C"}, script)
        a = self.answers(conn)
        self.assertEqual(len(a), 6, text)
        self.assertEqual((a[0].client, a[0].code), (5, 1))
        self.assertTrue(a[0].data.endswith(b"\0") and len(a[0].data) > 1)
        self.assertEqual(a[1].code, 3)
        self.assertIn(a[1].data, [b"0\0", b"7\0", b"8\0", b"10\0", b"11\0"])  # as the prefix's version gives it
        self.assertEqual((a[2].slot, a[2].code), (1, 2))
        self.assertIn(b"C:\\\0", a[2].data)
        self.assertEqual((a[3].slot, a[3].code, a[3].data), (2, 0, b"\0"))
        self.assertEqual((a[4].used, a[4].slot, a[4].type), (16, 3, 8))
        self.assertEqual(a[4].data[:16], bytes.fromhex("72444349030000000900000" + "0C00000C0"))
        self.assertEqual((a[5].used, a[5].type, a[5].data), (8, 14, b"error 14"))
        errors = [wire.decode_error_request(r) for r in conn.requests if r.minor == 89]
        self.assertEqual([(e["opcode"], e["code"]) for e in errors], [(117, 2), (117, 16), (118, 16)])

    def test_dynamic_channel_period_from_last_drdynvc_to_the_end_marker(self):
        def dynamic(pdu):
            return channels.device_request(5, 0, channels.TYPE_DYNAMIC, pdu)

        def script(srv):
            srv.send_packet(117, channels.channel_setup(5, 0, 14, "xpsrd"))
            srv.send_packet(117, channels.channel_setup(5, 0, 14, "last_drdynvc"))
            srv.send_packet(118, dynamic(bytes([0x50, 0, 3, 0]) + bytes(8)))    # capabilities, version 3
            srv.send_packet(118, dynamic(bytes([0x11, 7, 0]) + b"XPSRD\0"))     # create, 2-byte id 7
            srv.send_packet(118, dynamic(bytes([0x11, 8, 0]) + b"NOBODY\0"))    # no such listener
            srv.send_packet(118, dynamic(bytes([0x41, 7, 0])))                  # close 7
            srv.send_packet(118, channels.end_marker(5))
            srv.send_packet(118, dynamic(bytes([0x50, 0, 1, 0])))               # outside the period
            srv.expect_request(minor=92, count=11, timeout=30)
        conn, text = self.session({}, script)
        a = self.answers(conn)
        self.assertEqual(len(a), 11, text)
        self.assertEqual([(x.type, x.code) for x in a[:2]], [(14, 8), (14, 8)])
        self.assertEqual(a[0].data, b"\0")
        self.assertEqual(a[1].data, b'["XPSRD","TSVCTKT"]\0')     # the listeners' channel names
        pdus = [x.data[:x.used] for x in a[2:10] if x.used]
        acks = [x for x in a[2:10] if not x.used]
        self.assertEqual(pdus, [bytes([0x50, 0, 3, 0]), bytes([0x11, 7, 0]) + bytes(4),
                                bytes([0x11, 8, 0]) + struct.pack("<I", 0xC0000001), bytes([0x41, 7, 0])], text)
        self.assertEqual([(x.type, x.data) for x in acks], [(14, b"")] * 4)
        self.assertEqual((a[10].type, a[10].used, a[10].data), (14, 8, b"error 14"))

    def test_kind_4_echo_device_is_paced_by_next_chunk_requests(self):
        block = b"\x72\x44\x43\x49" + bytes(range(256)) * 50  # a completion of 12,804 bytes

        def script(srv):
            srv.send_packet(131, channels.device_create(11, 4, "ECHO"))
            srv.send_packet(131, channels.device_raw(11, block))
            srv.expect_request(minor=96, count=2, timeout=30)
            srv.send_packet(131, channels.device_next_chunk())
            srv.expect_request(minor=96, count=3, timeout=10)
        conn, text = self.session({}, script)
        records = [channels.decode_device_request(r) for r in conn.requests if r.minor == 96]
        self.assertEqual(records[0], (1, 11, 0), text)
        self.assertEqual([(k, d, len(b)) for k, d, b in records[1:]], [(6, 11, 9600), (6, 11, 3204)])
        self.assertEqual(records[1][2] + records[2][2], block)

    @unittest.skipUnless(os.environ.get("PULSE_SERVER") or os.environ.get("KVLC_TEST_COMMAND"),
                         "no PulseAudio of the test command")
    def test_sound_plays_through_winmm_into_the_null_sink(self):
        rate, chunk_frames = 44100, 4410
        tone = [int(8000 * math.sin(2 * math.pi * 440 * i / rate)) for i in range(rate)]
        stereo = struct.pack("<%dh" % (2 * len(tone)), *[s for v in tone for s in (v, v)])
        chunks = [stereo[i:i + 4 * chunk_frames] for i in range(0, len(stereo), 4 * chunk_frames)]

        def script(srv, recorded):
            srv.send_packet(117, channels.channel_setup(3, 0, 12, "rdpsnd"))
            formats = [channels.audio_format(1, 2, rate, 16)]
            srv.send_packet(118, channels.device_request(3, 0, 12, channels.sound_formats(formats, 5)))
            for i, c in enumerate(chunks):
                srv.send_packet(118, channels.device_request(3, 0, 12, channels.sound_wave2(i * 100, 0, i, c)))
                if i == 0:
                    # The first chunk opens the device, which may take long on a loaded machine: the
                    # tone goes on at its pace once the client has confirmed that chunk played (the
                    # set-up answer, the formats and two confirms). Chunks sent meanwhile would come
                    # at once, too early for the queue, which drops them.
                    srv.expect_request(minor=channels.MINOR_RDPDR_DATA, count=4, timeout=30)
                srv.stall(0.1)
            # The channel's end resets the device, dropping what it has not played yet: it comes once
            # the monitor has the tone's last chunk (on a loaded machine the sound plays late).
            srv.call(lambda conn: wait_until(lambda: len(tone_played(recorded())) > (len(chunks) - 1) * chunk_frames,
                                             30))
            srv.send_packet(118, channels.end_marker(3))
        (conn, text), data = record_null_sink(
            rate, lambda recorded: self.session({"LogLevel": 3}, lambda srv: script(srv, recorded)))
        a = self.answers(conn)
        self.assertEqual((a[0].type, a[0].code, a[0].data), (12, 7, b"\0"), text)
        pdus = [p for x in a[1:] for p in channels.sound_pdus(x.data[:x.used])]
        self.assertEqual(pdus[0][0], 7, text)          # client formats, no Quality Mode for version 5
        confirms = [body for kind, body in pdus if kind == 5]
        self.assertEqual(len(confirms), 2 * len(chunks), text)
        self.assertEqual([c[2] for c in confirms], [i for i in range(len(chunks)) for _ in (0, 1)])
        # A chunk is dropped only behind more than a chunk still queued (a chunk sent just after the
        # queue ran dry is played).
        overruns = [int(m) for m in re.findall(r"Buffer overrun pending (\d+) ms", text)]
        self.assertTrue(all(r < 1000 for r in overruns), overruns)
        # What the client played reaches the sink: the chunks its queue kept. A client held up
        # longer than a chunk (a loaded machine) takes the chunks that came meanwhile at once and
        # drops those beyond one chunk queued, as the rule above says.
        queue = re.findall(r"Buffer (?:underrun by \d+ ms|overrun pending \d+ ms dropping \d+ ms)", text)
        kept = len(chunks) - len(overruns)
        self.assertGreaterEqual(kept, 2, queue)
        played = tone_played(data)
        self.assertTrue(played, "nothing recorded; the client's queue: %s" % queue)
        self.assertGreater(len(played), kept * chunk_frames * 6 // 10,
                           "recorded %d frames of the tone, %d chunks kept; the client's queue: %s" %
                           (len(played), kept, queue))
        self.assertAlmostEqual(frequency(played, rate), 440, delta=4)

    @unittest.skipUnless(os.environ.get("PULSE_SERVER") or os.environ.get("KVLC_TEST_COMMAND"),
                         "no PulseAudio of the test command")
    def test_microphone_channel_records_the_tone_before_and_after_a_format_change(self):
        # The sound server's default source carries a 440-Hz tone. Packets of 10 ms: mono as
        # captured, then stereo after the server changes the format while capture runs. The
        # settings do not name "DevicesAudioRecord": recording is allowed.
        rate, frames = 22050, 220
        mono, stereo = channels.audio_format(1, 1, rate, 16), channels.audio_format(1, 2, rate, 16)

        def dynamic(pdu):
            return channels.device_request(5, 0, channels.TYPE_DYNAMIC, pdu)

        def audin(message):
            return dynamic(channels.dvc_data(3, message))

        def script(srv):
            srv.send_packet(117, channels.channel_setup(5, 0, 14, "audin;"))
            srv.send_packet(117, channels.channel_setup(5, 0, 14, "last_drdynvc"))
            srv.send_packet(118, dynamic(channels.dvc_create(3, "AUDIO_INPUT")))
            srv.send_packet(118, audin(struct.pack("<BI", 1, 2)))
            srv.send_packet(118, audin(struct.pack("<BII", 2, 2, 0) + mono + stereo))
            srv.send_packet(118, audin(struct.pack("<BII", 3, frames, 0)))
            srv.expect_request(minor=92, count=200, timeout=60)
            srv.send_packet(118, audin(struct.pack("<BI", 7, 1)))
            srv.expect_request(minor=92, count=600, timeout=60)
        conn, text = self.session({"LogLevel": 3}, script)
        messages = [d for c, ch, d in (channels.dvc_pdu(x.data[:x.used]) for x in self.answers(conn)
                                       if x.type == channels.TYPE_DYNAMIC and x.used) if c == 3 and ch == 3]
        self.assertGreaterEqual(len(messages), 5, text)
        self.assertIn("device registered.", text)
        # Each server format is logged as it is read.
        for channel_count in (1, 2):
            self.assertRegex(text, r"WAVE_FORMAT_PCM: wFormatTag 0x0001, nChannels %d, nSamplesPerSec %d, "
                                   r"nAvgBytesPerSec %d, nBlockAlign %d, wBitsPerSample 16" %
                             (channel_count, rate, rate * 2 * channel_count, 2 * channel_count))
        self.assertEqual(messages[0], struct.pack("<BI", 1, 2))
        self.assertEqual(messages[1:3], [b"\x05", struct.pack("<BII", 2, 2, 9 + len(mono) + len(stereo)) + mono + stereo])
        changes = [i for i, m in enumerate(messages) if m[0] == 7]
        self.assertEqual([messages[i] for i in changes], [struct.pack("<BI", 7, i) for i in (0, 1)], text)
        self.assertIn(struct.pack("<BI", 4, 0), messages)
        # Capture restarts before the change is answered: its first stereo packets may come before
        # the answer, but no mono packet after a stereo one.
        data = [m[1:] for m in messages[changes[0]:] if m[0] == 6]
        sizes = [len(d) for d in data]
        self.assertTrue(set(sizes) <= {2 * frames, 4 * frames}, sizes[:40])
        first_stereo = sizes.index(4 * frames) if 4 * frames in sizes else len(sizes)
        self.assertNotIn(2 * frames, sizes[first_stereo:], sizes)
        after = len([m for m in messages[changes[1]:] if m[0] == 6])
        self.assertGreaterEqual(after, 50, text)
        self.assertGreaterEqual(first_stereo, 50, text)

        def left(blocks, channel_count):
            pcm = b"".join(blocks)
            samples = struct.unpack("<%dh" % (len(pcm) // 2), pcm)
            if channel_count == 2:
                self.assertEqual(samples[0::2], samples[1::2])
            return samples[0::channel_count][rate // 5:]  # past the device's start

        self.assertAlmostEqual(frequency(left(data[:first_stereo], 1), rate), 440, delta=10)
        self.assertAlmostEqual(frequency(left(data[first_stereo:], 2), rate), 440, delta=10)

    @unittest.skipUnless(os.environ.get("PULSE_SERVER") or os.environ.get("KVLC_TEST_COMMAND"),
                         "no PulseAudio of the test command")
    def test_microphone_stays_closed_when_the_settings_turn_recording_off(self):
        def audin(message):
            return channels.device_request(5, 0, channels.TYPE_DYNAMIC, channels.dvc_data(3, message))

        def script(srv):
            srv.send_packet(117, channels.channel_setup(5, 0, 14, "audin;"))
            srv.send_packet(117, channels.channel_setup(5, 0, 14, "last_drdynvc"))
            srv.send_packet(118, channels.device_request(5, 0, channels.TYPE_DYNAMIC,
                                                         channels.dvc_create(3, "AUDIO_INPUT")))
            srv.send_packet(118, audin(struct.pack("<BI", 1, 2)))
            srv.send_packet(118, audin(struct.pack("<BII", 2, 1, 0) + channels.audio_format(1, 1, 22050, 16)))
            srv.send_packet(118, audin(struct.pack("<BII", 3, 220, 0)))
            # Two set-up answers; the create's response, the version, the incoming-data notice and
            # the formats, each PDU's acknowledgement; then a while for anything the open sends.
            srv.expect_request(minor=92, count=10, timeout=30)
            srv.stall(2)
        conn, text = self.session({"DevicesAudioRecord": 0}, script)
        messages = [d for c, ch, d in (channels.dvc_pdu(x.data[:x.used]) for x in self.answers(conn)
                                       if x.type == channels.TYPE_DYNAMIC and x.used) if c == 3 and ch == 3]
        self.assertEqual([m[0] for m in messages], [1, 5, 2], text)   # no Format Change, Open Reply or Data
        self.assertIn("audin: recording is not allowed", text)

    @unittest.skipUnless(os.environ.get("KVLC_CUPS_OUT"), "no print service of the test command")
    def test_printer_slot_prints_raw_and_the_xps_print_path_channels_answer(self):
        out = os.path.join(os.environ["KVLC_CUPS_OUT"], "kvlc_raw")
        if os.path.exists(out):
            os.remove(out)
        job = b"%!PS\r\n" + bytes(range(256)) * 40

        def printer(function, body=b"", **fields):
            return channels.device_request(5, function, channels.TYPE_PRINTER, body, slot=2, **fields)

        def dynamic(pdu):
            return channels.device_request(5, 0, channels.TYPE_DYNAMIC, pdu)

        def script(srv):
            srv.send_packet(117, channels.channel_setup(5, 2, 4, "get-printers"))
            srv.send_packet(117, channels.channel_setup(5, 2, 4, "kvlc_raw"))
            srv.send_packet(118, printer(0, seed=30, completion=1))
            srv.send_packet(118, printer(400, channels.write_request(job), seed=31, file_id=31, completion=2))
            srv.send_packet(118, printer(200, file_id=31, completion=3))
            srv.send_packet(118, printer(300, file_id=31, completion=4))
            srv.send_packet(117, channels.channel_setup(5, 0, 14, "xpsrd"))
            srv.send_packet(117, channels.channel_setup(5, 0, 14, "last_drdynvc"))
            srv.send_packet(118, dynamic(channels.dvc_create(3, "XPSRD")))
            srv.send_packet(118, dynamic(channels.dvc_create(4, "TSVCTKT")))
            srv.send_packet(118, dynamic(channels.dvc_data(3, channels.print_message(256, struct.pack("<I", 2)))))
            srv.send_packet(118, dynamic(channels.dvc_data(3, channels.print_message(260, struct.pack("<iHI", 0, 2, 0)))))
            srv.send_packet(118, dynamic(channels.dvc_data(3, channels.print_message(259))))  # never answered
            srv.send_packet(118, dynamic(channels.dvc_data(4, channels.print_message(258))))
            srv.expect_request(minor=92, count=19, timeout=30)
        conn, text = self.session({"PrintXPS": 0}, script)
        a = self.answers(conn)
        setup = [x for x in a if x.type == channels.TYPE_PRINTER and x.code in (5, 6)]
        self.assertEqual(len(setup), 2, text)
        self.assertTrue(setup[0].data.startswith(b"kvlc_raw;"), setup[0].data)
        self.assertIn(b"kvlc_PDF_raw;", setup[0].data)
        self.assertNotEqual(setup[1].data, b"none")
        replies = [x.data[:x.used] for x in a if x.type == channels.TYPE_PRINTER and x.code == 0]
        statuses = [struct.unpack_from("<I", r, 12)[0] for r in replies]
        self.assertEqual(statuses, [0, 0, 0, 0xC00000BB], text)
        self.assertEqual(struct.unpack_from("<I", replies[0], 16)[0], 31)         # the FileId of the create
        self.assertEqual(struct.unpack_from("<I", replies[1], 16)[0], len(job))   # the write's Length

        pdus = [channels.dvc_pdu(x.data[:x.used]) for x in a if x.type == channels.TYPE_DYNAMIC and x.used]
        self.assertEqual([(c, ch) for c, ch, _ in pdus], [(1, 3), (1, 4), (3, 3), (3, 3), (3, 4)], text)
        self.assertEqual(pdus[2][2], bytes(12))                                  # INIT_PRINTER_REQ
        result = struct.unpack_from("<iII", pdus[3][2], 8)
        self.assertEqual(len(pdus[3][2]), 20)
        self.assertGreater(result[0], 0)                                          # wineps.drv's paper count
        self.assertEqual(pdus[4][2], bytes(8) + b"\x01" + bytes(4))             # no print-ticket provider

        printed = b""
        for _ in range(300):
            if os.path.exists(out):
                with open(out, "rb") as f:
                    printed = f.read()
                if printed == job:
                    break
            time.sleep(0.1)
        self.assertEqual(printed, job)

    @unittest.skipUnless(os.environ.get("KVLC_CUPS_OUT"), "no print service of the test command")
    def test_print_ticket_of_a_devmode_replaces_the_received_ticket(self):
        # A DEVMODE of the printer (its fixed 220 bytes: the name, version 0x401, no fields) and a
        # received ticket longer than any the conversion makes: the reply is the new ticket alone.
        name = "kvlc_raw".encode("utf-16-le")
        devmode = name + bytes(64 - len(name)) + struct.pack("<HHHHI", 0x401, 0, 220, 0, 0)
        devmode += bytes(220 - len(devmode))
        old = b"<old/>" * 2000

        def dynamic(pdu):
            return channels.device_request(5, 0, channels.TYPE_DYNAMIC, pdu)

        def ticket(function, body=b""):
            return dynamic(channels.dvc_data(4, channels.print_message(function, body)))

        def script(srv):
            srv.send_packet(117, channels.channel_setup(5, 2, 4, "get-printers"))
            srv.send_packet(117, channels.channel_setup(5, 2, 4, "kvlc_raw"))
            srv.send_packet(117, channels.channel_setup(5, 0, 14, "xpsrd"))
            srv.send_packet(117, channels.channel_setup(5, 0, 14, "last_drdynvc"))
            srv.send_packet(118, dynamic(channels.dvc_create(4, "TSVCTKT")))
            srv.send_packet(118, ticket(256, struct.pack("<I", 2)))   # the printer of slot 2
            srv.send_packet(118, ticket(260, struct.pack("<I", len(devmode)) + devmode +
                                        struct.pack("<I", len(old)) + old))
            # The set-ups' answers, each PDU's answer and acknowledgement (a long reply comes in
            # more PDUs, all before its acknowledgement); then a while for the rest.
            srv.expect_request(minor=92, count=10, timeout=30)
            srv.stall(2)
        conn, text = self.session({"PrintXPS": 0}, script)
        replies = dvc_messages([x.data[:x.used] for x in self.answers(conn)
                                if x.type == channels.TYPE_DYNAMIC and x.used], 4)
        self.assertEqual(len(replies), 2, text)
        reply = replies[1]
        self.assertEqual((reply[:8], reply[8]), (bytes(8), 0), reply[:64])   # not failed
        n = struct.unpack_from("<I", reply, 9)[0]
        self.assertEqual(len(reply), 13 + n + 4)
        converted = reply[13:13 + n]
        self.assertTrue(converted.startswith(b"<?xml"), converted[:64])
        self.assertIn(b"PrintTicket", converted)
        self.assertNotIn(b"<old/>", converted)
        self.assertEqual(struct.unpack_from("<I", reply, 13 + n)[0], 0)       # S_OK


if __name__ == "__main__":
    unittest.main(argv=configure(sys.argv), verbosity=2)
