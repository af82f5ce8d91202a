"""The test server's session: X11-style set-up and handshake requests, scripted packets and
compressed batches, recorded requests, and the drop / stall / malformed cues."""

import json
import os
import select
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)

import lz4.block  # noqa: E402
import zstandard  # noqa: E402

from client import (Client, proxy_rounds, read_packet, read_setup_reply, request,  # noqa: E402
                    setup_request, split_packets)
from testserver import StepCue, TestServer, wire  # noqa: E402

MAJOR = 141
SETTINGS = {"LogLevel": 3, "OwnerID": "owner-1", "XAppName": "Test"}


def handshake(client, token, description):
    """The client's side of the set-up; returns what it learned."""
    client.send(setup_request(b"ORVANEWEB" + token))
    head, body = read_setup_reply(client)
    out = {"success": head[0]}
    if not head[0]:
        out["reason"] = body[:head[1]]
        return out
    mask = struct.unpack_from("<I", body, 8)[0]
    v = struct.unpack_from("<H", body, 16)[0]
    f = body[21]
    s = 32 + v + (4 - v % 4) % 4 + 8 * f           # screen offset within the body (S - 8)
    out.update(root=struct.unpack_from("<I", body, s)[0],
               width=struct.unpack_from("<H", body, s + 20)[0],
               height=struct.unpack_from("<H", body, s + 22)[0],
               depth=body[s + 38], client_limit=1 << (29 - bin(mask).count("1")))
    client.send(struct.pack("<BxHHxx", 98, 5, 9) + b"DQR_Morvo\0\0\0")
    reply = client.recv_exact(32)
    out["present"], major = reply[8], reply[9]
    out["major"] = major
    if not reply[8]:
        return out
    client.send(request(major, 1))
    head = client.recv_exact(32)
    status, units, flags, size = head[1], *struct.unpack_from("<iI", head, 4), \
        struct.unpack_from("<I", head, 16)[0]
    data = client.recv_exact(units * 4)[:min(size, units * 4)]
    if flags & 1:
        data = zlib.decompress(data)
    out.update(qd_status=status, settings=json.loads(data), windows_flag=bool(flags & 2))
    text = json.dumps(description).encode()
    payload = zlib.compress(text) if len(text) >= 256 else text
    client.send(request(major, 2, payload))
    reply = client.recv_exact(32)
    out["rd_status"] = reply[1]
    out["rd_extra"] = client.recv_exact(struct.unpack_from("<I", reply, 4)[0] * 4)
    client.send(request(major, 3))
    return out


class Session(unittest.TestCase):
    def open(self, tls=True, description=None, **kw):
        kw.setdefault("token", b"one-time")
        kw.setdefault("settings", SETTINGS)
        srv = TestServer(major_opcode=MAJOR, screen={"width": 1280, "height": 720},
                         tls_flags=1 if tls else 0, **kw)
        srv.start()
        self.addCleanup(srv.stop)
        client = Client(srv.port)
        self.addCleanup(client.close)
        proxy_rounds(client, b"session-1")
        if tls:
            client.start_tls()
        got = handshake(client, b"one-time", description or {"desktop OS": 13})
        return srv, client, got

    def test_handshake_over_tls(self):
        big = {"desktop OS": 13, "desktop info": "x" * 400}
        for compress in (False, True):
            with self.subTest(compress=compress):
                srv = None
                srv, client, got = self.open(description=big) if not compress else \
                    self.open_compressed(big)
                self.assertEqual(got["success"], 1)
                self.assertEqual((got["width"], got["height"], got["depth"]), (1280, 720, 24))
                self.assertEqual(got["client_limit"], 256)
                self.assertEqual((got["present"], got["major"]), (1, MAJOR))
                self.assertEqual((got["qd_status"], got["settings"]), (1, SETTINGS))
                self.assertEqual((got["rd_status"], got["rd_extra"]), (1, b""))
                conn = srv.wait_connection()
                self.assertTrue(conn.wait_stage("session"))
                self.assertEqual(conn.setup.token, b"one-time")
                self.assertEqual(conn.desktop_description, big)
                self.assertEqual([(r.major, r.minor) for r in conn.requests],
                                 [(98, 0), (MAJOR, 1), (MAJOR, 2), (MAJOR, 3)])
                self.assertIsNotNone(conn.session_tls)

    def open_compressed(self, description):
        srv = TestServer(major_opcode=MAJOR, screen={"width": 1280, "height": 720},
                         token=b"one-time", settings=SETTINGS)
        srv.query_desktop = {"compress": True, "windows_desktop": True}
        srv.register_device = {"extra": b"12345678"}
        srv.start()
        self.addCleanup(srv.stop)
        client = Client(srv.port)
        self.addCleanup(client.close)
        proxy_rounds(client, b"s")
        client.start_tls()
        got = handshake(client, b"one-time", description)
        self.assertTrue(got["windows_flag"])
        self.assertEqual(got.pop("rd_extra"), b"12345678")
        got["rd_extra"] = b""
        return srv, client, got

    def test_refusals(self):
        cases = [
            ({"token": b"other"}, "token", None),
            ({"refuse_setup": b"5: busy"}, "reason", b"5: busy"),
            ({"extension_present": False}, "absent", None),
        ]
        for kw, kind, reason in cases:
            with self.subTest(kind=kind):
                srv = TestServer(major_opcode=MAJOR, token=kw.get("token", b"one-time"))
                if "refuse_setup" in kw:
                    srv.refuse_setup = kw["refuse_setup"]
                if "extension_present" in kw:
                    srv.extension_present = False
                srv.start()
                self.addCleanup(srv.stop)
                client = Client(srv.port)
                self.addCleanup(client.close)
                got = handshake(client, b"one-time", {})
                if kind == "absent":
                    self.assertEqual((got["success"], got["present"]), (1, 0))
                else:
                    self.assertEqual(got["success"], 0)
                    if reason:
                        self.assertEqual(got["reason"], reason)

    def test_scripted_packets_and_batches(self):
        srv, client, _ = self.open()
        long_payload = bytes(range(256)) * 2
        srv.send_packet(7, b"abc")
        srv.send_packet(8, long_payload)
        srv.send_batch([(5, b""), (6, b"x" * 10)])
        srv.send_batch([(11, b"lz4" * 100), (12, b"")], compress="lz4")
        srv.send_batch([(13, b"first zstd" * 50)], compress="zstd")
        srv.send_batch([(14, b"second zstd" * 50)], compress="zstd")
        srv.send_raw(b"\x14\x03img")
        self.assertEqual(read_packet(client), (7, b"abc"))
        self.assertEqual(client.recv_exact(6), b"\x08\xff" + struct.pack("<I", 512))
        self.assertEqual(client.recv_exact(512), long_payload)
        self.assertEqual(client.recv_exact(14), b"\x05\x00\x06\x0a" + b"x" * 10)
        op, chunk = read_packet(client)
        self.assertEqual((op, chunk[0] >> 4 & 7), (90, 1))
        expanded = lz4.block.decompress(chunk[1:], uncompressed_size=(len(chunk) - 1) << (chunk[0] & 15))
        self.assertEqual(split_packets(expanded), [(11, b"lz4" * 100), (12, b"")])
        dec = zstandard.ZstdDecompressor().decompressobj()
        for opcode, text, reset in ((13, b"first zstd", 0x80), (14, b"second zstd", 0)):
            op, chunk = read_packet(client)
            self.assertEqual((op, chunk[0] & 0xF0), (90, reset | 0x20))
            self.assertGreaterEqual((len(chunk) - 1) << (chunk[0] & 15), len(text) * 50)
            self.assertEqual(split_packets(dec.decompress(chunk[1:])), [(opcode, text * 50)])
        self.assertEqual(read_packet(client), (20, b"img"))

    def test_requests_right_behind_accept_device_are_recorded(self):
        srv = TestServer(major_opcode=MAJOR, tls_flags=0)
        srv.start()
        self.addCleanup(srv.stop)
        client = Client(srv.port)
        self.addCleanup(client.close)
        proxy_rounds(client, b"s")
        client.send(setup_request(b"ORVANEWEB"))
        read_setup_reply(client)
        client.send(struct.pack("<BxHHxx", 98, 5, 9) + b"DQR_Morvo\0\0\0")
        client.recv_exact(32)
        client.send(request(MAJOR, 1))
        client.recv_exact(32 + struct.unpack_from("<i", client.recv_exact(8), 4)[0] * 4 - 8)
        client.send(request(MAJOR, 2, b"{}"))
        client.recv_exact(32)
        client.send(request(MAJOR, 3) + request(MAJOR, 12))      # one write, two requests
        self.assertEqual(srv.wait_connection().wait_request(minor=12).raw, bytes([MAJOR, 12, 1, 0]))

    def test_requests_recorded_and_acknowledged(self):
        srv, client, _ = self.open(tls=False)
        srv.send_ack_request()
        srv.send_ack_request()
        self.assertEqual(client.recv_exact(4), b"\x27\x00\x27\x00")
        client.send(request(MAJOR, 6) * 2)
        client.send(request(MAJOR, 38, struct.pack("<HH", 4, 0)))
        error = bytes([MAJOR, 89, 20, 0, 0, 33, 16, 3]) + struct.pack("<Q", 7) + b"abc" + b"\0" * 61
        client.send(error)
        big = bytes(range(256)) * 1024                          # 65537 units: long form
        client.send(request(MAJOR, 14, big))
        conn = srv.wait_connection()
        conn.wait_request(minor=6, count=2)
        self.assertEqual(conn.wait_request(sub_code=4).raw, bytes([MAJOR, 38, 2, 0, 4, 0, 0, 0]))
        self.assertEqual(wire.decode_error_request(conn.wait_request(minor=89)),
                         {"opcode": 33, "code": 16, "count": 3, "sequence": 7, "data": b"abc"})
        long_req = conn.wait_request(minor=14)
        self.assertTrue(long_req.long_form)
        self.assertEqual(long_req.length, 65538)
        self.assertEqual(long_req.body, big)
        self.assertIsNone(conn.session_tls)

    def test_cues(self):
        srv, client, _ = self.open()
        conn = srv.wait_connection()
        srv.send_packet(1, b"a")
        srv.stall(0.4)
        srv.send_packet(2, b"b")
        srv.send_raw(b"\x03\xff\xff\xff")                      # a header cut short
        srv.drop()
        self.assertEqual(read_packet(client), (1, b"a"))
        start = time.monotonic()
        self.assertEqual(read_packet(client), (2, b"b"))
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        self.assertEqual(client.recv_until_end(), b"\x03\xff\xff\xff")
        self.assertTrue(conn.wait_closed(5))
        self.assertIsNone(conn.error)

    def test_reset_and_malformed_request(self):
        srv, client, _ = self.open(tls=False)
        conn = srv.wait_connection()
        client.send(struct.pack("<BBHI", MAJOR, 9, 0, 1))        # long form with length 1
        self.assertTrue(conn.wait_closed(5))
        self.assertIn("long request length", conn.error)

        srv2, client2, _ = self.open(tls=False)
        srv2.drop(reset=True)
        select.select([client2.sock], [], [], 5)
        with self.assertRaises(ConnectionResetError):
            client2.sock.recv(10)


    def test_per_connection_script_and_step_cues(self):
        srv = TestServer(major_opcode=MAJOR, token=b"one-time", tls_flags=0)
        srv.per_connection = [
            {"refuse_setup": b"5: try again"},
            {"step_cues": {"register_device": StepCue(stall=0.2, raw=b"", drop=True)}},
            {"step_cues": {"query_extension": StepCue(raw=b"\x01" * 8)}},
            {},
        ]
        srv.start()
        self.addCleanup(srv.stop)

        def attempt():
            client = Client(srv.port)
            self.addCleanup(client.close)
            proxy_rounds(client, b"s")
            return client

        client = attempt()
        self.assertEqual(handshake(client, b"one-time", {})["reason"], b"5: try again")
        client.close()
        with self.assertRaises(EOFError):               # dropped while the reply is awaited
            handshake(attempt(), b"one-time", {})
        client = attempt()
        client.send(setup_request(b"ORVANEWEB" + b"one-time"))
        read_setup_reply(client)
        client.send(struct.pack("<BxHHxx", 98, 5, 9) + b"DQR_Morvo\0\0\0")
        self.assertEqual(client.recv_exact(8), b"\x01" * 8)
        self.assertEqual(handshake(attempt(), b"one-time", {})["rd_status"], 1)
        self.assertEqual([c.wait_closed(5) or c.stage for c in srv.connections[:2]], [True, True])
        self.assertTrue(srv.connections[3].wait_stage("session"))


class CommandLineSession(unittest.TestCase):
    def test_script_record_and_events(self):
        folder = tempfile.mkdtemp(prefix="kvl-ts-test-")
        script = os.path.join(folder, "s.json")
        record = os.path.join(folder, "requests.jsonl")
        with open(script, "w") as f:
            json.dump({"token": "tok", "tls_flags": 0, "major_opcode": MAJOR,
                       "settings": {"A": 1},
                       "actions": [{"packet": [5, "ab"]}, {"wait": {"minor": 6}},
                                   {"batch": [[7, {"hex": "00ff"}]], "compress": "zstd"},
                                   {"drop": True}]}, f)
        server = os.path.join(HERE, "..", "..", "tools", "testserver", "server.py")
        proc = subprocess.Popen([sys.executable, server, "--script", script, "--record", record,
                                 "--connections", "1"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.kill)
        first = json.loads(proc.stdout.readline())
        client = Client(first["port"])
        self.addCleanup(client.close)
        proxy_rounds(client, b"cli")
        got = handshake(client, b"tok", {"desktop OS": 13})
        self.assertEqual(got["settings"], {"A": 1})
        self.assertEqual(read_packet(client), (5, b"ab"))
        client.send(request(MAJOR, 6))
        op, chunk = read_packet(client)
        expanded = zstandard.ZstdDecompressor().decompressobj().decompress(chunk[1:])
        self.assertEqual((op, split_packets(expanded)), (90, [(7, b"\x00\xff")]))
        self.assertEqual(client.recv_until_end(), b"")
        self.assertEqual(proc.wait(10), 0)
        with open(record) as f:
            minors = [json.loads(line)["minor"] for line in f]
        self.assertEqual(minors, [0, 1, 2, 3, 6])


if __name__ == "__main__":
    unittest.main()
