"""The test server's proxy-manager rounds and TLS, driven by the tiny client."""

import os
import select
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)

from client import Client, proxy_header, proxy_rounds, read_proxy_reply  # noqa: E402
from testserver import ProxyReply, TestServer, TlsIdentity  # noqa: E402


class ProxyRounds(unittest.TestCase):
    def start(self, **kw):
        srv = TestServer(**kw)
        srv.start()
        self.addCleanup(srv.stop)
        client = Client(srv.port)
        self.addCleanup(client.close)
        return srv, client

    def test_rounds_then_pinned_tls_session(self):
        srv, client = self.start(session="echo")
        first, second = proxy_rounds(client, b"node-7/session-42", nonces=(0x1234, 0x7FFF))
        self.assertEqual(first, (b"RP\0\0" + struct.pack("<I", 0x1234) + b"\0\0\0\x0c", b""))
        self.assertEqual(second[0][:8], b"RP\0\0" + struct.pack("<I", 0x7FFF))
        self.assertEqual(second[1], b"\x01")  # TLS flags 1: the session runs over TLS
        # the TLS round ends without a closing alert: nothing waits on the plain stream
        self.assertEqual(select.select([client.sock], [], [], 0.3)[0], [])
        client.start_tls()
        self.assertEqual(client.peer_fingerprint(), srv.certfp)
        self.assertEqual(len(srv.certfp), 64)
        self.assertEqual(client.tls.selected_alpn_protocol(), "KVL")
        client.send(b"hello session")
        self.assertEqual(client.recv_exact(13), b"hello session")
        conn = srv.wait_connection()
        self.assertEqual(conn.connect_string, b"node-7/session-42")
        self.assertEqual([(r.mode, r.total) for r in conn.proxy_requests], [(27, 12), (18, 30)])
        self.assertEqual(conn.session_tls["alpn"], "KVL")
        self.assertIsNone(conn.error)

    def test_flags_zero_keeps_the_session_plain(self):
        srv, client = self.start(session="echo", tls_flags=0x04)
        _, second = proxy_rounds(client, b"x")
        self.assertEqual(second[1], b"\x04")
        client.send(b"plain")
        self.assertEqual(client.recv_exact(5), b"plain")
        self.assertIsNone(srv.wait_connection().session_tls)

    def test_without_connect_string_the_session_starts_plain(self):
        srv, client = self.start(session="echo")
        client.send(b"\x6c\0\x0b\0")
        self.assertEqual(client.recv_exact(4), b"\x6c\0\x0b\0")
        self.assertEqual(srv.wait_connection().proxy_requests, [])

    def test_server_speaks_first_without_proxy_rounds(self):
        srv = TestServer(session="raw", proxy_rounds="never", tls_flags=0)
        srv.send_raw(b"first")
        srv.start()
        self.addCleanup(srv.stop)
        client = Client(srv.port)
        self.addCleanup(client.close)
        self.assertEqual(client.recv_exact(5), b"first")
        client.send(b"RQ and more")
        conn = srv.wait_connection()
        self.assertTrue(srv._wait(lambda: bytes(conn.received) == b"RQ and more", 5))

    def test_scripted_faulty_replies(self):
        cases = [
            # (round, reply, expected reply header without nonce check, payload)
            ("plain", ProxyReply(status=44), 44, b""),
            ("tls", ProxyReply(status=43, payload=b"\0\0\0\0alice"), 43, b"\0\0\0\0alice"),
            ("tls", ProxyReply(status=7), 7, b""),
        ]
        for rnd, reply, status, payload in cases:
            with self.subTest(round=rnd, status=status):
                srv, client = self.start(session="echo")
                setattr(srv, rnd + "_reply", reply)
                client.send(proxy_header(27, 99, 12))
                head, body = read_proxy_reply(client)
                if rnd == "tls":
                    self.assertEqual(head[2], 0)
                    client.start_tls()
                    client.send(proxy_header(18, 98, 14))
                    client.send(b"c\0")
                    head, body = read_proxy_reply(client)
                self.assertEqual((head[:2], head[2], body), (b"RP", status, payload))
                client.close()
                self.assertTrue(srv.wait_connection().wait_closed(5))

    def test_raw_wrong_nonce_and_close_cues(self):
        srv, client = self.start()
        srv.plain_reply = ProxyReply(nonce=0xDEAD)
        client.send(proxy_header(27, 5, 12))
        self.assertEqual(client.recv_exact(8)[4:8], struct.pack("<I", 0xDEAD))

        srv2, client2 = self.start()
        srv2.plain_reply = ProxyReply(total=12 + 1013)
        client2.send(proxy_header(27, 5, 12))
        self.assertEqual(client2.recv_exact(12)[8:12], struct.pack(">I", 1025))

        srv3, client3 = self.start()
        srv3.plain_reply = ProxyReply(raw=b"RP\0", close=True)
        client3.send(proxy_header(27, 5, 12))
        self.assertEqual(client3.recv_until_end(), b"RP\0")

        srv4, client4 = self.start()
        srv4.plain_reply = ProxyReply(raw=b"", close=True)
        client4.send(proxy_header(27, 5, 12))
        self.assertEqual(client4.recv_until_end(), b"")

    def test_protocol_fault_is_reported(self):
        srv, client = self.start()
        client.send(proxy_header(18, 5, 12))  # a TLS-round mode where the plain round is due
        self.assertEqual(client.recv_until_end(), b"")
        conn = srv.wait_connection()
        conn.wait_closed(5)
        self.assertIn("mode 18", conn.error)


class Certificates(unittest.TestCase):
    def test_root_signed_identity(self):
        ident = TlsIdentity.generate(root_name="KVLRootCA1")
        self.addCleanup(ident.remove)
        other = TlsIdentity.generate(root=ident.root)
        self.addCleanup(other.remove)
        self.assertNotEqual(ident.certfp, other.certfp)
        for cert in (ident.cert_path, other.cert_path):
            out = subprocess.run(["openssl", "verify", "-CAfile", ident.root_cert, cert],
                                 capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        srv = TestServer(identity=ident, session="echo")
        srv.start()
        self.addCleanup(srv.stop)
        client = Client(srv.port)
        self.addCleanup(client.close)
        proxy_rounds(client, b"n")
        client.start_tls()
        self.assertEqual(client.peer_fingerprint(), ident.certfp)


class ClientCipherSettings(unittest.TestCase):
    def test_openssl_client_with_the_clients_cipher_lists(self):
        srv = TestServer(session="echo", proxy_rounds="never")
        srv.start()
        self.addCleanup(srv.stop)
        cases = [
            (["-tls1_2", "-cipher", "HIGH:ECDH-ECDSA-AES256-GCM-SHA384:ECDH-ECDSA-AES128-GCM-SHA256"],
             "TLSv1.2", "AES"),
            (["-tls1_2", "-cipher", "CHACHA20:AES128:AES256:!AESCCM:!SHA1:!aNULL"],
             "TLSv1.2", "CHACHA20"),
            (["-tls1_3", "-ciphersuites",
              "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384"],
             "TLSv1.3", "CHACHA20"),
        ]
        for args, version, cipher in cases:
            with self.subTest(version=version, cipher=cipher):
                out = subprocess.run(["openssl", "s_client", "-brief", "-alpn", "KVL,KVLar",
                                      "-connect", "127.0.0.1:%d" % srv.port] + args,
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                     timeout=20)
                self.assertIn("Protocol version: " + version, out.stderr)
                self.assertRegex(out.stderr, "Ciphersuite: .*" + cipher)


class CommandLine(unittest.TestCase):
    def test_prints_port_and_fingerprint_then_events(self):
        script = os.path.join(HERE, "..", "..", "tools", "testserver", "server.py")
        proc = subprocess.Popen([sys.executable, script, "--session", "echo", "--connections", "1",
                                 "--events", "-"],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.kill)
        import json
        first = json.loads(proc.stdout.readline())
        self.assertEqual(len(first["certfp"]), 64)
        client = Client(first["port"])
        proxy_rounds(client, b"cli")
        client.close()
        events = [json.loads(line)["event"] for line in proc.stdout]
        self.assertEqual(proc.wait(10), 0)
        self.assertIn("connect", events)
        self.assertEqual(events[-1], "closed")


if __name__ == "__main__":
    unittest.main()
