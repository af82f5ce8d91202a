"""The routes to the proxy server through the real program under Wine: a chain of HTTP proxies
from KVL_PROXY, a SOCKS 4 route from the routing file socks.cfg beside the program, and a list of
candidate servers of which the first reachable one is taken (through the proxy when one is set,
never around it). The proxies are small relays on loopback that record what the client asked them.
Arguments: the client (kvlc.exe.so) and the Wine loader; the test command provides the X display
and the Wine prefix."""

import base64
import os
import socket
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)

from testserver import ProxyReply, TestServer, TlsIdentity  # noqa: E402
import client_runner  # noqa: E402
from client_runner import free_port_below_ephemeral, run_client  # noqa: E402

os.environ["KVLC_ANSWERS"] = "default"


def relay(a, b):
    """Copies bytes both ways until either side ends."""
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join(5)
    a.close()
    b.close()


class Relay:
    """A proxy on loopback: `handshake(sock)` reads the client's request and returns the
    (host, port) to connect to, or None to close; every request is kept in `requests`."""

    def __init__(self):
        self.requests = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        try:
            target = self.handshake(sock)
            if target is None:
                sock.close()
                return
            upstream = socket.create_connection(target, timeout=10)
            upstream.settimeout(None)
            self.granted(sock)
            relay(sock, upstream)
        except OSError:
            sock.close()

    def close(self):
        self.listener.close()


class HttpProxy(Relay):
    """Answers CONNECT; with `credentials` ("user:password") it wants Basic proxy
    authentication and answers 407 without it, keeping the connection for the next try; with
    `refuse` it answers that status to every CONNECT and closes."""

    def __init__(self, credentials=None, refuse=None):
        self.credentials = credentials
        self.refuse = refuse
        super().__init__()

    def handshake(self, sock):
        pending = b""
        while True:
            while b"\r\n\r\n" not in pending:
                data = sock.recv(4096)
                if not data:
                    return None
                pending += data
            head, pending = pending.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            self.requests.append((method, target, headers.get("proxy-authorization")))
            if self.refuse:
                sock.sendall(b"HTTP/1.1 %d Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % self.refuse)
                return None
            if self.credentials:
                wanted = "Basic " + base64.b64encode(self.credentials.encode()).decode()
                if headers.get("proxy-authorization") != wanted:
                    sock.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 b"Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n")
                    continue
            host, _, port = target.rpartition(":")
            return host, int(port)

    def granted(self, sock):
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")


class Socks4Proxy(Relay):
    """A SOCKS 4 server: keeps (version, command, destination, user id) of every CONNECT and
    answers with `reply` (the first two bytes: 0, 90 grants)."""

    def __init__(self, reply=(0, 90)):
        self.reply = bytes(reply)
        super().__init__()

    def handshake(self, sock):
        head = b""
        while len(head) < 8 or b"\0" not in head[8:]:
            data = sock.recv(1024)
            if not data:
                return None
            head += data
        version, command, port = head[0], head[1], int.from_bytes(head[2:4], "big")
        address = socket.inet_ntoa(head[4:8])
        user = head[8:head.index(b"\0", 8)].decode("latin-1")
        self.requests.append((version, command, "%s:%d" % (address, port), user))
        if self.reply != bytes([0, 90]):
            sock.sendall(self.reply + bytes(6))
            return None
        return address, port

    def granted(self, sock):
        sock.sendall(bytes([0, 90, 0, 0, 0, 0, 0, 0]))


class NetworkRoutes(unittest.TestCase):
    def setUp(self):
        self.server = TestServer(tls_flags=1, session="x11", token=b"tok")
        self.server.start()
        self.server.expect_request(minor=81, timeout=30)
        self.server.send_packet(50, b"")  # the session ends once it is set up
        self.proxies = []

    def tearDown(self):
        self.server.stop()
        for p in self.proxies:
            p.close()

    def proxy(self, proxy):
        self.proxies.append(proxy)
        return proxy

    def launch(self, server, env=None, client=None):
        return run_client(["-server", server, "-certfp", self.server.certfp, "-cookie", "c", "-join", "tok"],
                          env=env, client=client)

    def test_a_session_runs_through_a_chain_of_http_proxies_with_the_credentials_of_each_hop(self):
        first = self.proxy(HttpProxy(credentials="alice:s3cret"))
        second = self.proxy(HttpProxy())
        destination = "127.0.0.1:%d" % self.server.port
        code, text = self.launch(destination, env={
            "KVL_PROXY": "http://alice:s3cret@127.0.0.1:%d,http://127.0.0.1:%d" % (first.port, second.port)})
        self.assertEqual(code, 0, text)
        # The first proxy opened the tunnel to the second (after its authentication), the second
        # to the server; the session then ran through both.
        second_hop = "127.0.0.1:%d" % second.port
        self.assertIn(("CONNECT", second_hop, "Basic " + base64.b64encode(b"alice:s3cret").decode()),
                      first.requests)
        self.assertEqual([r[:2] for r in second.requests], [("CONNECT", destination)])
        self.assertTrue(self.server.wait_connection(timeout=5).wait_request(minor=81, timeout=5))
        self.assertNotIn("s3cret", text)

    def test_a_proxy_that_refuses_the_tunnel_ends_the_launch_with_its_failure(self):
        proxy = self.proxy(HttpProxy(credentials="alice:s3cret"))
        code, text = self.launch("127.0.0.1:%d" % self.server.port,
                                 env={"KVL_PROXY": "http://127.0.0.1:%d" % proxy.port})
        self.assertEqual(code, 1, text)
        self.assertIn("Failed to negotiate with HTTP Server at 127.0.0.1:%d" % proxy.port, text)
        self.assertEqual(self.server.connections, [])

    def launch_beside(self, routing):
        """Runs a link to the program in a folder of its own (where the routing file is looked
        for) holding socks.cfg with the given text."""
        with tempfile.TemporaryDirectory(prefix="kvlc-socks-") as folder:
            program = os.path.join(folder, "kvlc.exe.so")
            os.symlink(os.path.abspath(client_runner.CLIENT), program)
            with open(os.path.join(folder, "socks.cfg"), "w") as f:
                f.write(routing)
            return self.launch("127.0.0.1:%d" % self.server.port, client=program)

    def test_the_routing_file_beside_the_program_sends_the_session_through_its_socks_servers(self):
        socks = self.proxy(Socks4Proxy())
        code, text = self.launch_beside("# routes\n\nother.example=127.0.0.1:1\n127.0.0.*=127.0.0.1:%d\n" % socks.port)
        self.assertEqual(code, 0, text)
        self.assertEqual(len(socks.requests), 1, text)
        version, command, destination, user = socks.requests[0]
        self.assertEqual((version, command, destination), (4, 1, "127.0.0.1:%d" % self.server.port))
        self.assertTrue(user.startswith("kvlc"), user)
        self.assertIn("SOCKS path is: [127.0.0.1:%d] -> 127.0.0.*" % socks.port, text)
        self.assertIn("Established SOCKS connection to 127.0.0.1:%d" % self.server.port, text)

    def test_a_broken_routing_file_or_a_refusing_socks_server_ends_the_launch_with_its_box(self):
        rejecting, failing = self.proxy(Socks4Proxy(reply=(0, 91))), self.proxy(Socks4Proxy(reply=(4, 90)))
        destination = "127.0.0.1:%d" % self.server.port
        cases = [  # (routing file, the box the user is shown)
            ("127.0.0.1\n", "Failed to open or read SOCKS configuration file."),
            ("*=127.0.0.1:%d\n" % rejecting.port,
             "Connection could not be established.\nSOCKS server at %s rejected connection." % destination),
            ("*=127.0.0.1:%d\n" % failing.port,
             "Connection will be terminated.\nFailed to connect to SOCKS server at %s." % destination),
        ]
        for routing, box in cases:
            with self.subTest(routing=routing):
                code, text = self.launch_beside(routing)
                self.assertEqual(code, 1, text)
                self.assertIn("Answered box \"%s\"" % box, text)
        self.assertEqual(self.server.connections, [])

    def test_of_a_list_of_servers_the_first_that_answers_is_taken(self):
        # A port nobody listens on, then the server.
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        dead = probe.getsockname()[1]
        probe.close()
        code, text = self.launch("127.0.0.1:%d,127.0.0.1:%d" % (dead, self.server.port))
        self.assertEqual(code, 0, text)
        # The probe's own connection comes first, the session after it.
        session = self.server.wait_connection(index=1, timeout=5)
        self.assertTrue(session.wait_request(minor=81, timeout=5))

    def test_when_the_proxy_reaches_no_candidate_none_is_reached_around_it(self):
        proxy = self.proxy(HttpProxy(refuse=502))  # the proxy reaches no candidate
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        dead = probe.getsockname()[1]
        probe.close()
        candidates = "127.0.0.1:%d,127.0.0.1:%d" % (dead, self.server.port)
        code, text = self.launch(candidates, env={"KVL_PROXY": "http://127.0.0.1:%d" % proxy.port})
        self.assertEqual(code, 1, text)
        # Each candidate was asked of the proxy once, in list order, and nothing went to the server
        # directly.
        self.assertEqual([r[:2] for r in proxy.requests[:2]],
                         [("CONNECT", "127.0.0.1:%d" % dead), ("CONNECT", "127.0.0.1:%d" % self.server.port)])
        self.assertEqual(self.server.connections, [])


class LateServer(unittest.TestCase):
    def test_a_server_that_refuses_at_first_is_reached_once_it_listens(self):
        # Nothing listens on the port for the first 8 s (longer than the client takes to start):
        # the client retries the refused connect within its time-out and reaches the server when
        # it starts, without a box or a second attempt of its own.
        port = free_port_below_ephemeral()
        identity = TlsIdentity.generate()
        self.addCleanup(identity.remove)
        srv = TestServer(session="x11", token=b"tok", port=port, identity=identity)
        self.addCleanup(srv.stop)
        result = {}
        runner = threading.Thread(target=lambda: result.setdefault("run", run_client(
            ["-server", "127.0.0.1:%d" % port, "-certfp", identity.certfp, "-cookie", "c", "-join", "tok"])))
        runner.start()
        time.sleep(8)
        srv.start()
        srv.expect_request(minor=81, timeout=30)
        srv.send_packet(50, b"")
        runner.join(client_runner.WATCHDOG + 5)
        code, text = result["run"]
        self.assertEqual(code, 0, text)
        self.assertIn("Established socket connection to 127.0.0.1:%d" % port, text)
        self.assertEqual(text.count("Connecting to 127.0.0.1:%d" % port), 1, text)
        self.assertNotIn("Answered", text)
        self.assertTrue(srv.wait_connection(timeout=5).wait_request(minor=81, timeout=5))


class ProxyManagerAnswers(unittest.TestCase):
    """What the server's proxy manager answers, as the user sees it."""

    def launch(self, srv):
        self.addCleanup(srv.stop)
        return run_client(["-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp, "-cookie", "node=7",
                           "-join", "tok"])

    def test_a_refused_or_malformed_negotiation_shows_the_proxy_managers_reason(self):
        cases = [  # (round, its reply, the box the user is shown)
            ("tls_reply", ProxyReply(status=43, payload=b"\0\0\0\0alice"),
             "User alice is logged in to this node with exclusive access.  You may not connect "
             "to this node with exclusive access unless user alice terminates their session."),
            ("tls_reply", ProxyReply(status=44), "Cannot login to the system. Please use a valid username and password."),
            ("tls_reply", ProxyReply(status=7), "Failed to negotiate with Proxy Manager  127.0.0.1:%d (7)."),
            ("plain_reply", ProxyReply(nonce=0x7FFF0000), "Failed to negotiate with Proxy Manager  127.0.0.1:%d (173)."),
            ("plain_reply", ProxyReply(total=12 + 1013), "Failed to negotiate with Proxy Manager  127.0.0.1:%d (174)."),
        ]
        for round_, reply, box in cases:
            with self.subTest(round=round_, reply=reply):
                srv = TestServer(session="x11", token=b"tok")
                srv.start()
                setattr(srv, round_, reply)
                code, text = self.launch(srv)
                self.assertEqual(code, 1, text)
                self.assertIn("Answered box \"%s\"" % (box % srv.port if "%d" in box else box), text)

    def test_tls_flags_zero_keep_the_session_plain(self):
        srv = TestServer(session="x11", token=b"tok", tls_flags=0)
        srv.start()
        srv.expect_request(minor=81, timeout=30)
        srv.send_packet(50, b"")
        code, text = self.launch(srv)
        self.assertEqual(code, 0, text)
        conn = srv.wait_connection(timeout=5)
        self.assertEqual(conn.connect_string, b"node=7")
        self.assertIsNone(conn.session_tls)
        self.assertNotIn("Negotiated TLS connection with", text.split("Negotiation with Proxy Manager succeeded")[-1])

    def test_the_services_root_in_a_pinned_tls_1_3_chain_makes_the_session_offer_its_protocols(self):
        # The round's pinned connection shows the root; the session's own TLS connection after it
        # offers "KVL" and "KVLar", of which the server takes the first.
        srv = TestServer(session="x11", token=b"tok", root_name="KvlMgrRoot")
        srv.start()
        srv.expect_request(minor=81, timeout=30)
        srv.send_packet(50, b"")
        code, text = self.launch(srv)
        self.assertEqual(code, 0, text)
        conn = srv.wait_connection(timeout=5)
        self.assertEqual(conn.session_tls["version"], "TLSv1.3")
        self.assertEqual(conn.session_tls["alpn"], "KVL")
        # A root of another name is not the service's: nothing is offered.
        other = TestServer(session="x11", token=b"tok", root_name="SomeOtherCA")
        other.start()
        other.expect_request(minor=81, timeout=30)
        other.send_packet(50, b"")
        code, text = self.launch(other)
        self.assertEqual(code, 0, text)
        self.assertIsNone(other.wait_connection(timeout=5).session_tls["alpn"])


if __name__ == "__main__":
    unittest.main(argv=client_runner.configure(sys.argv) + ["-v"])
