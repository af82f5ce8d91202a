#!/usr/bin/python3
"""The session test server: a scripted peer for the client on loopback.

Python API (see also README.md):

    from testserver import TestServer, ProxyReply
    srv = TestServer(token=b"abc", settings={"LogLevel": 3})   # every argument optional
    srv.start()                  # listens on 127.0.0.1, a free port; makes a certificate
    srv.port, srv.certfp         # where to connect; the pin for the client's certfp option
    srv.send_packet(5, b"...")   # queued; sent once a connection has reached the session
    srv.send_batch([(5, b""), (6, b"x")], compress="zstd")
    srv.stall(1.0); srv.drop()   # cues, run in order with the sends
    conn = srv.wait_connection() # the first accepted connection (a Connection)
    req = conn.wait_request(minor=6)          # a recorded request (wire.Request)
    srv.stop()

One connection runs in this order, each step taken only when the client starts it:
  1. Proxy-manager rounds, when the client begins with "RQ": the plain round (mode 27) answered
     with `plain_reply`, then a TLS handshake and the TLS round (mode 18) with the connect string,
     answered with `tls_reply` inside TLS; TLS is then dropped without a closing exchange.
  2. Session TLS, when the TLS round's reply gave TLS flags other than 0 (by default it gives 1).
  3. The session, by `session`:
     "x11"  (default) the connection set-up with the token in the authorisation data,
            QueryExtension "DQR_Morvo", QueryDesktop (the settings document), RegisterDevice
            and AcceptDevice; then queued actions are run and every request is recorded;
     "raw"  no set-up: queued actions are run and received bytes are kept in `conn.received`;
     "echo" every received byte is sent back;
     "close" the connection is closed at once.

Faults on cue: ProxyReply fields (failure statuses, wrong nonce, lengths, raw bytes, close),
StepCue per handshake step (stall, raw bytes instead of the reply, drop), per_connection
overrides (e.g. a refused set-up on the first attempt only), and in the session send_raw, stall
and drop. expect_request() makes the queued script wait for the client's requests.

The command line (`python3 tools/testserver/server.py --help`) runs the same server from a JSON
script and prints one JSON line with the port and the fingerprint (events with --events).
"""

import argparse
import json
import os
import queue
import select
import socket
import sys
import threading
import time
from dataclasses import dataclass

if __name__ == "__main__" and not __package__:
    # Run as a script: load the package from tools/ and run its copy of main().
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from testserver.server import run_command_line
    run_command_line()

from . import files, glx, wire                                        # noqa: E402
from .tls import Channel, PeerClosed, ProtocolError, TlsIdentity     # noqa: E402

# Seconds the server waits for the client to close after a failing answer (at most idle_timeout).
# idle_timeout itself, the wait for the client's next set-up step, is long by default: a client
# starting on a loaded machine may take many seconds between two steps.
WAIT_END = 10.0


@dataclass
class ProxyReply:
    """How the server answers one proxy-manager round.

    status: 0 success, 43 node held by another user (payload: 4 bytes, then the user name),
    44 login refused, any other a failure. payload: for mode 18 with status 0, byte 0 carries the
    TLS flags (empty means flags 1). The other fields script faulty replies: nonce (int, sent
    little-endian, instead of the echo), magic, total (length field), raw (these bytes instead
    of a reply), close (close the connection right after the reply; with raw=b"" the server
    closes without answering), delay (seconds to wait before answering).
    """
    status: int = 0
    payload: bytes = b""
    nonce: int = None
    magic: bytes = wire.PROXY_REPLY_MAGIC
    total: int = None
    raw: bytes = None
    close: bool = False
    delay: float = 0.0

    def flags(self):
        """The session's TLS flags that this reply gives in the TLS round."""
        return (self.payload[0] & 3) if self.payload else 1

    def encode(self, request):
        if self.raw is not None:
            return bytes(self.raw)
        nonce = request.nonce if self.nonce is None else (self.nonce & 0xFFFFFFFF).to_bytes(4, "little")
        return wire.proxy_reply(self.status, nonce, self.payload, self.magic, total=self.total)


@dataclass
class StepCue:
    """What the server does at one handshake step ("setup", "query_extension", "query_desktop",
    "register_device") in place of its plain reply: stall (seconds first), raw (bytes sent
    instead of the reply), drop (True, or "reset", to close after that)."""
    stall: float = 0.0
    raw: bytes = None
    drop: object = False


class Connection:
    """One accepted client connection and everything recorded about it.

    Fields for tests: proxy_requests (wire.ProxyRequest, in order), connect_string (bytes),
    session_tls (dict of version, cipher and alpn, or None for a plain session), setup
    (wire.SetupRequest), desktop_description (parsed JSON or None) and desktop_description_raw
    (the RegisterDevice body), requests (wire.Request, in order, handshake requests included),
    received (bytes of a "raw" session), stage ("proxy", "tls", "setup", "session", "closed"),
    error (text of the protocol fault that ended it, or None).
    """

    def __init__(self, server, sock, address, index=0):
        self.server = server
        self.index = index
        self.address = address
        self.channel = Channel(sock)
        self.proxy_requests = []
        self.connect_string = None
        self.session_tls = None
        self.setup = None
        self.desktop_description = None
        self.desktop_description_raw = None
        self.requests = []
        self.received = bytearray()
        self.stage = "proxy"
        self.reached = {"proxy"}
        self.tls_flags = 0
        self.error = None
        self.closed = threading.Event()
        self._sequence = 0
        self._compressor = wire.ChunkCompressor()
        self._pending = bytearray()

    def opt(self, name):
        """A scripted option: this connection's override (server.per_connection[index]) or
        the server's attribute."""
        overrides = self.server.per_connection
        if self.index < len(overrides) and name in overrides[self.index]:
            return overrides[self.index][name]
        return getattr(self.server, name)

    # --- waiting -----------------------------------------------------------------------------
    def wait_stage(self, stage, timeout=10.0):
        """Waits until the connection has reached the stage; returns whether it did."""
        return self.server._wait(lambda: stage in self.reached, timeout)

    def _set_stage(self, stage):
        self.stage = stage
        self.reached.add(stage)
        self.server._notify()

    def matching(self, minor=None, major=None, sub_code=None):
        """The recorded requests that match (sub_code: of minor-38 requests)."""
        return [r for r in self.requests
                if (minor is None or r.minor == minor)
                and (major is None or r.major == major)
                and (sub_code is None or (r.minor == 38 and len(r.body) >= 2
                                          and r.sub_code == sub_code))]

    def wait_request(self, minor=None, major=None, sub_code=None, count=1, timeout=10.0):
        """Waits for `count` recorded requests that match; returns the last of them. Raises
        TimeoutError with the requests seen when they do not come."""
        def matching():
            return self.matching(minor, major, sub_code)
        if not self.server._wait(lambda: len(matching()) >= count, timeout):
            raise TimeoutError("no %d request(s) minor=%s major=%s sub_code=%s; got %s (error %s)"
                               % (count, minor, major, sub_code,
                                  [(r.major, r.minor) for r in self.requests], self.error))
        return matching()[count - 1]

    def wait_closed(self, timeout=10.0):
        return self.closed.wait(timeout)

    # --- the connection's thread -------------------------------------------------------------
    def run(self):
        try:
            self._proxy_rounds()
            if self.stage == "closed":
                return
            self._set_stage("tls")
            if self.tls_flags:
                self.channel.start_tls(self.server._session_context())
                self.session_tls = self.channel.tls_info()
                self.server._event("tls", **self.session_tls)
            session = self.opt("session")
            if session == "x11":
                self._set_stage("setup")
                self._x11_setup()
            self._set_stage("session")
            self.server._event("session", session=session)
            if session == "close":
                return
            self._session_loop(echo=(session == "echo"), x11=(session == "x11"))
        except PeerClosed:
            pass
        except (ProtocolError, ValueError) as e:
            self.error = str(e)
            self.server._event("error", text=self.error)
        except Exception as e:  # keep the server alive and tell the test what happened
            self.error = "%s: %s" % (type(e).__name__, e)
            self.server._event("error", text=self.error)
        finally:
            self.channel.close()
            self.closed.set()
            self.server._event("closed")
            self._set_stage("closed")

    def _proxy_rounds(self):
        ch = self.channel
        rounds = self.opt("proxy_rounds")
        if rounds == "never":
            self.tls_flags = self.opt("tls_reply").flags()
            return
        if ch.peek(2, self.server.idle_timeout) != wire.PROXY_REQUEST_MAGIC:
            if rounds == "always":
                raise ProtocolError("the client did not start the proxy-manager rounds")
            return
        req = self._proxy_request(wire.MODE_PLAIN)
        if not self._proxy_answer(req, self.opt("plain_reply")):
            return
        if ch.peek(1, self.server.idle_timeout) != b"\x16":
            raise ProtocolError("expected a TLS handshake for the proxy manager's TLS round")
        ch.start_tls(self.server._round_context())
        self.server._event("tls", round=18, **ch.tls_info())
        req = self._proxy_request(wire.MODE_TLS)
        if req.total < wire.PROXY_HEADER_SIZE + 1 or req.total > wire.PROXY_HEADER_SIZE + 65536:
            raise ProtocolError("mode 18 request length %d" % req.total)
        text = ch.read_exact(req.total - wire.PROXY_HEADER_SIZE)
        if text[-1:] != b"\0":
            raise ProtocolError("connect string without its zero byte")
        req.connect_string = text[:-1]
        req.raw += text
        self.connect_string = req.connect_string
        self.server._event("connect", text=req.connect_string.decode("utf-8", "replace"))
        if not self._proxy_answer(req, self.opt("tls_reply")):
            return
        left = ch.drop_tls()
        if left:
            raise ProtocolError("bytes after the TLS round's request")
        self.tls_flags = self.opt("tls_reply").flags()

    def _proxy_request(self, mode):
        req = wire.parse_proxy_header(self.channel.read_exact(wire.PROXY_HEADER_SIZE))
        self.proxy_requests.append(req)
        self.server._event("proxy", mode=req.mode, nonce=req.nonce.hex(), total=req.total)
        self.server._notify()
        if req.mode != mode:
            raise ProtocolError("proxy-manager mode %d where %d was due" % (req.mode, mode))
        if mode == wire.MODE_PLAIN and req.total != wire.PROXY_HEADER_SIZE:
            raise ProtocolError("mode 27 request length %d" % req.total)
        return req

    def _proxy_answer(self, req, reply):
        """Sends the scripted answer. False when the round ends the connection: the script
        closes it instead of answering, or the answer is a failure (the server then waits a
        while for the client to close)."""
        if reply.delay:
            time.sleep(reply.delay)
        self.channel.write(reply.encode(req))
        if reply.close:
            self._set_stage("closed")
            return False
        if reply.status or reply.raw is not None or reply.nonce is not None \
                or reply.magic != wire.PROXY_REPLY_MAGIC or reply.total is not None:
            self._wait_end()
            return False
        return True

    def _wait_end(self):
        """After a failing answer: wait (bounded) for the client to close, then close."""
        try:
            while self.channel.read(min(self.server.idle_timeout, WAIT_END)):
                pass
        except (PeerClosed, ProtocolError):
            pass
        self._set_stage("closed")

    # --- X11-style set-up --------------------------------------------------------------------
    def _x11_setup(self):
        srv, ch = self.server, self.channel
        first = ch.read_exact(12, srv.idle_timeout)
        name_len, data_len = wire.setup_request_sizes(first)
        rest = ch.read_exact(name_len + wire.pad4(name_len) + data_len + wire.pad4(data_len))
        self.setup = wire.parse_setup_request(first, rest)
        token = self.setup.token
        srv._event("setup", token=None if token is None else token.decode("utf-8", "replace"))
        srv._notify()
        refuse = self.opt("refuse_setup")
        expected = self.opt("token")
        if refuse is None and expected is not None and token != expected:
            refuse = b"Invalid session token"
        if refuse is not None:
            self._reply("setup", wire.setup_refused(refuse))
            self._wait_end()
            raise PeerClosed("set-up refused")
        self._reply("setup", wire.setup_accepted(**srv.screen))
        # QueryExtension, QueryDesktop, RegisterDevice, AcceptDevice, in the client's order
        while True:
            req = self._next_request()
            if req.major == wire.X_QUERY_EXTENSION:
                name = req.body[4:4 + req.u16(0)]
                present = name == wire.EXTENSION_NAME and self.opt("extension_present")
                self._reply("query_extension", wire.query_extension_reply(
                    self._sequence, present, srv.major_opcode))
            elif req.major == srv.major_opcode and req.minor == wire.MINOR_QUERY_DESKTOP:
                self._reply("query_desktop", wire.query_desktop_reply(
                    self._sequence, srv.settings_document(self.opt("settings")),
                    **self.opt("query_desktop")))
            elif req.major == srv.major_opcode and req.minor == wire.MINOR_REGISTER_DEVICE:
                self.desktop_description_raw = req.body
                self.desktop_description, _ = wire.decode_desktop_description(req.body)
                self._reply("register_device",
                            wire.register_device_reply(
                                self._sequence, **self.opt("register_device")))
            elif req.major == srv.major_opcode and req.minor == wire.MINOR_ACCEPT_DEVICE:
                return
            else:
                raise ProtocolError("request %d/%d during the set-up" % (req.major, req.minor))

    def _reply(self, step, data):
        """Sends a handshake reply, or what the step's cue puts in its place."""
        cue = self.opt("step_cues").get(step)
        if cue is None:
            self.channel.write(data)
            return
        if cue.stall:
            self.server._event("stall", step=step, seconds=cue.stall)
            time.sleep(cue.stall)
        self.channel.write(data if cue.raw is None else cue.raw)
        if cue.drop:
            self.channel.close(reset=cue.drop == "reset")
            self.server._event("drop", step=step)
            raise PeerClosed("dropped at %s on cue" % step)

    def _next_request(self):
        while True:
            req = self._take_request()
            if req is not None:
                return req
            data = self.channel.read(self.server.idle_timeout)
            if not data:
                raise ProtocolError("the client sent nothing for %.0f s" % self.server.idle_timeout)
            self._pending += data

    def _take_request(self):
        req = wire.take_request(self._pending)
        if req is not None:
            self._sequence += 1
            self.requests.append(req)
            self.server._record(req)
            if self.server.on_request:
                self.server.on_request(self, req)
            self.server._notify()
        return req

    # --- session -----------------------------------------------------------------------------
    def _session_loop(self, echo, x11):
        srv, ch = self.server, self.channel
        until = None
        while x11 and self._take_request() is not None:   # requests that came with AcceptDevice
            pass
        while not srv._stopping.is_set():
            if until is not None:
                (minor, major, sub_code, count), deadline = until
                if len(self.matching(minor, major, sub_code)) >= count:
                    until = None
                elif time.monotonic() > deadline:
                    raise ProtocolError("expected request minor=%s major=%s sub_code=%s (%d) "
                                        "did not come" % (minor, major, sub_code, count))
            action = srv._next_action(self) if until is None else None
            if action is not None:
                if action[0] == "expect":
                    until = action[1], time.monotonic() + action[2]
                    continue
                if action[0] == "drop":
                    ch.close(reset=action[1])
                    srv._event("drop", reset=action[1])
                    raise PeerClosed("dropped on cue")
                if action[0] == "stall":
                    srv._event("stall", seconds=action[1])
                    time.sleep(action[1])
                elif action[0] == "send":
                    ch.write(action[1])
                elif action[0] == "call":
                    action[1](self)
                continue
            data = ch.read(0.02)
            if not data:
                continue
            if echo:
                ch.write(data)
            elif x11:
                self._pending += data
                while self._take_request() is not None:
                    pass
            else:
                self.received += data
                srv._notify()


class TestServer:
    """A session server on loopback that a test starts, scripts and stops (module docstring).

    Arguments (all optional): token (expected launch token, bytes; None accepts any), settings
    (dict or bytes: the settings document of the QueryDesktop reply), tls_flags (the flags of the
    TLS round's reply, 1 by default; 0 keeps the session plain), session ("x11", "raw", "echo",
    "close"), host, port (0 for a free one), identity (a TlsIdentity to use), root_name (make a
    certificate signed by a root of that common name), tls_max ("1.2" or "1.3"), alpn (protocols
    the session's TLS may select), major_opcode (of "DQR_Morvo"), screen (dict for
    wire.setup_accepted), idle_timeout (seconds a step waits for the client), record_path (a file
    that gets one JSON line per request), log (a callable taking one event dict), proxy_rounds
    ("auto": run them when the client starts with "RQ", waiting up to idle_timeout for its
    first bytes; "never": the session starts at once, under TLS unless tls_flags is 0, so the
    server may speak first; "always").

    Attributes a test may change before the client connects: plain_reply and tls_reply
    (ProxyReply), refuse_setup (bytes reason, or None), extension_present, query_desktop (dict
    for wire.query_desktop_reply: status, compress, windows_desktop, size, units, packed),
    register_device (dict for wire.register_device_reply: status, extra, flags), step_cues
    (dict from step name to StepCue), per_connection (a list of dicts, one per connection in
    accept order, each overriding any of these attributes and token, settings and session for
    that connection: e.g. a refused set-up first and a normal one on the retry).
    """

    def __init__(self, token=None, settings=None, tls_flags=1, session="x11", host="127.0.0.1",
                 port=0, identity=None, root_name=None, tls_max="1.3", alpn=("KVL", "KVLar"),
                 major_opcode=140, screen=None, idle_timeout=60.0, record_path=None, log=None,
                 proxy_rounds="auto"):
        if isinstance(token, str):
            token = token.encode()
        self.token = token
        self.proxy_rounds = proxy_rounds
        self.settings = {} if settings is None else settings
        self.session = session
        self.host = host
        self.requested_port = port
        self.identity = identity
        self.root_name = root_name
        self.tls_max = tls_max
        self.alpn = alpn
        self.major_opcode = major_opcode
        self.screen = dict(screen or {})
        self.idle_timeout = idle_timeout
        self.record_path = record_path
        self.log = log
        self.plain_reply = ProxyReply()
        self.tls_reply = ProxyReply(payload=bytes([tls_flags & 255]))
        self.refuse_setup = None
        self.extension_present = True
        self.query_desktop = {}
        self.register_device = {}
        self.step_cues = {}
        self.per_connection = []
        self.on_request = None  # fn(connection, request) after each request is recorded (files.py)
        self.connections = []
        self.port = None
        self._own_identity = False
        self._listener = None
        self._threads = []
        self._actions = queue.Queue()
        self._cond = threading.Condition()
        self._stopping = threading.Event()
        self._record_file = None
        self._file_lock = threading.Lock()
        self._contexts = {}

    # --- life --------------------------------------------------------------------------------
    def start(self):
        """Makes the certificate (unless given), listens, and returns the port."""
        if self.identity is None:
            self.identity = TlsIdentity.generate(root_name=self.root_name)
            self._own_identity = True
        if self.record_path:
            self._record_file = open(self.record_path, "a", encoding="utf-8")
        self._listener = socket.socket(socket.AF_INET6 if ":" in self.host else socket.AF_INET)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((self.host, self.requested_port))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        t = threading.Thread(target=self._accept_loop, name="testserver-accept", daemon=True)
        t.start()
        self._threads.append(t)
        return self.port

    def stop(self):
        """Closes the listener and every connection, waits for the threads, removes the
        certificate made by start()."""
        self._stopping.set()
        if self._listener is not None:
            try:
                self._listener.close()
            except OSError:
                pass
        for conn in list(self.connections):
            if not conn.closed.is_set():
                conn.channel.close()
        for t in self._threads:
            t.join(5)
        with self._file_lock:
            if self._record_file:
                self._record_file.close()
                self._record_file = None
        if self._own_identity:
            self.identity.remove()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def certfp(self):
        """The certificate's SHA-256 fingerprint, 64 hexadecimal characters (the certfp pin)."""
        return self.identity.certfp

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                r, _, _ = select.select([self._listener], [], [], 0.1)
                if not r:
                    continue
                sock, address = self._listener.accept()
            except OSError:
                return
            with self._cond:
                conn = Connection(self, sock, address, len(self.connections))
                self.connections.append(conn)
                self._cond.notify_all()
            self._event("accept", peer="%s:%d" % address[:2])
            t = threading.Thread(target=conn.run, name="testserver-conn", daemon=True)
            t.start()
            self._threads.append(t)

    # --- scripting ---------------------------------------------------------------------------
    def send_packet(self, opcode, payload=b""):
        """Queues one packet."""
        self.send_raw(wire.packet(opcode, payload))

    def send_batch(self, items, compress=None, reset=None, shift=None):
        """Queues packets ((opcode, payload) pairs) written together. With compress "lz4" or
        "zstd" they go as one compressed packet (opcode 90) instead; reset and shift set the
        chunk's header (by default a zstd stream is reset only by its first chunk)."""
        self.send_packed(wire.packets(items), compress, reset, shift)

    def send_packed(self, plain, compress=None, reset=None, shift=None):
        """As send_batch, with the packets already packed back to back (large floods)."""
        if compress is None:
            self.send_raw(plain)
            return
        kind = compress

        def send(conn):
            comp = conn._compressor
            if kind == "lz4":
                body = comp.lz4(plain, reset=bool(reset), shift=shift)
            elif kind == "zstd":
                body = comp.zstd(plain, reset=reset, shift=shift)
            else:
                raise ValueError("unknown compression %r" % kind)
            conn.channel.write(wire.packet(wire.OP_COMPRESSED, body))
        self._actions.put(("call", send))

    def send_ack_request(self, payload=b""):
        """Queues an acknowledgement-requesting packet (opcode 39); the client answers each with
        a plain request 6."""
        self.send_packet(wire.OP_ACK_REQUEST, payload)

    def send_raw(self, data):
        """Queues bytes sent as they are (malformed packets, image packets, anything)."""
        self._actions.put(("send", bytes(data)))

    def stall(self, seconds):
        """Queues a pause: the server neither sends nor reads for that long."""
        self._actions.put(("stall", float(seconds)))

    def drop(self, reset=False):
        """Queues the end of the connection: closed at once (with reset: a TCP reset)."""
        self._actions.put(("drop", bool(reset)))

    def expect_request(self, minor=None, major=None, sub_code=None, count=1, timeout=10.0):
        """Queues a pause of the script until the connection has recorded `count` requests that
        match (requests are read meanwhile); when they do not come within the time, the
        connection ends with an error."""
        self._actions.put(("expect", (minor, major, sub_code, count), float(timeout)))

    def call(self, fn):
        """Queues fn(connection), run on the connection's thread in turn with the others (it
        must not wait for requests: the connection reads none while fn runs)."""
        self._actions.put(("call", fn))

    def _next_action(self, conn):
        try:
            return self._actions.get_nowait()
        except queue.Empty:
            return None

    def pending_actions(self):
        return self._actions.qsize()

    # --- waiting -----------------------------------------------------------------------------
    def wait_connection(self, index=0, timeout=10.0):
        """The index-th accepted connection, waiting for it; raises TimeoutError."""
        if not self._wait(lambda: len(self.connections) > index, timeout):
            raise TimeoutError("no connection %d within %.1f s" % (index, timeout))
        return self.connections[index]

    def wait_idle(self, timeout=10.0):
        """Waits until every queued action has been taken."""
        return self._wait(lambda: self._actions.empty(), timeout)

    def _wait(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.05))
        return True

    def _notify(self):
        with self._cond:
            self._cond.notify_all()

    # --- helpers -----------------------------------------------------------------------------
    def settings_document(self, settings=None):
        settings = self.settings if settings is None else settings
        if isinstance(settings, (bytes, bytearray)):
            return bytes(settings)
        return json.dumps(settings).encode()

    def _round_context(self):
        if "round" not in self._contexts:
            self._contexts["round"] = self.identity.context(max_version=self.tls_max)
        return self._contexts["round"]

    def _session_context(self):
        if "session" not in self._contexts:
            self._contexts["session"] = self.identity.context(max_version=self.tls_max,
                                                              alpn=self.alpn)
        return self._contexts["session"]

    def _record(self, req):
        self._event("request", major=req.major, minor=req.minor, length=req.length)
        with self._file_lock:
            if self._record_file:
                self._record_file.write(json.dumps(req.to_json()) + "\n")
                self._record_file.flush()

    def _event(self, kind, **fields):
        if self.log:
            fields["event"] = kind
            try:
                self.log(fields)
            except Exception:
                pass


# --- command line ---------------------------------------------------------------------------
def _hex_or_text(value):
    """Script byte values: {"hex": "..."} or a text (UTF-8)."""
    if isinstance(value, dict):
        return bytes.fromhex(value["hex"])
    return value.encode() if isinstance(value, str) else bytes(value)


def _options_from_json(script):
    """Server attributes from a script object (the top level or one entry of "connections")."""
    out = {}
    for key in ("token", "refuse_setup"):
        if script.get(key) is not None:
            out[key] = _hex_or_text(script[key])
    for key in ("session", "extension_present", "query_desktop", "proxy_rounds"):
        if key in script:
            out[key] = script[key]
    if "settings" in script:
        settings = script["settings"]
        if isinstance(settings, dict) and list(settings) == ["hex"]:
            settings = bytes.fromhex(settings["hex"])
        out["settings"] = settings
    for name, reply_desc in script.get("proxy", {}).items():
        fields = dict(reply_desc)
        for key in ("payload", "raw", "magic"):
            if fields.get(key) is not None:
                fields[key] = _hex_or_text(fields[key])
        out[name + "_reply"] = ProxyReply(**fields)
    if "register_device" in script:
        rd = dict(script["register_device"])
        if "extra" in rd:
            rd["extra"] = _hex_or_text(rd["extra"])
        out["register_device"] = rd
    if "steps" in script:
        cues = {}
        for step, cue in script["steps"].items():
            cue = dict(cue)
            if cue.get("raw") is not None:
                cue["raw"] = _hex_or_text(cue["raw"])
            cues[step] = StepCue(**cue)
        out["step_cues"] = cues
    return out


def _queue_script_action(srv, action):
    """One entry of the script's "actions" list (see README.md)."""
    if "packet" in action:
        op, payload = action["packet"]
        srv.send_packet(op, _hex_or_text(payload))
    elif "batch" in action:
        items = [(op, _hex_or_text(p)) for op, p in action["batch"]]
        srv.send_batch(items, compress=action.get("compress"), reset=action.get("reset"),
                       shift=action.get("shift"))
    elif "ack" in action:
        for _ in range(int(action["ack"])):
            srv.send_ack_request()
    elif "image" in action:
        im = action["image"]
        flags, coded = wire.image_coding(im["depth"], _hex_or_text(im["pixels"]), palette=im.get("palette", False),
                                         delta=im.get("delta", False), zlib_layer=im.get("zlib", False))
        if "coded" in im:  # hand-made coded data (broken images)
            coded = _hex_or_text(im["coded"])
            flags = im.get("flags", flags)
        srv.send_packet(wire.OP_IMAGE, wire.image_payload(im["width"], im["height"], im["depth"], coded, flags,
                                                         im.get("drawable", 0), im.get("gc", 0),
                                                         im.get("x", 0), im.get("y", 0)))
    elif "glx" in action:
        # One GLX request as message 100 (see glx.py): a Render request of "render" commands
        # [[opcode, bytes], ...] under "tag", or the request of "minor" with 32-bit "fields".
        g = action["glx"]
        swapped = g.get("swapped", False)
        if "render" in g:
            req = glx.render([(op, _hex_or_text(b)) for op, b in g["render"]], g.get("tag", 1), swapped)
        else:
            req = glx.request(g["minor"], g.get("fields", []), swapped, tail=_hex_or_text(g.get("tail", "")))
        srv.send_packet(glx.OP_GLX, glx.message(g.get("client", 1), req, swapped, g.get("compress", False),
                                                g.get("sequence", 0)))
    elif "visuals" in action:
        srv.send_packet(glx.OP_VISUALS, b"".join(glx.visual(v) for v in action["visuals"]))
    elif "transfer" in action:
        # One file-transfer message (operation 115); its data a given text or bytes, or a zip
        # archive written forward-only ({"zip": {"files": {name: text}, "zip64": true}}).
        t = action["transfer"]
        data = _hex_or_text(t.get("data", ""))
        if "zip" in t:
            data = wire.zip_forward({n: _hex_or_text(c) for n, c in t["zip"]["files"].items()},
                                    zip64=t["zip"].get("zip64", False))
        srv.send_packet(wire.OP_FILE_TRANSFER,
                        wire.file_transfer(t["direction"], t["kind"], t.get("sub_kind", 0), t["status"],
                                           t.get("value", len(data)), _hex_or_text(t.get("first", "")),
                                           _hex_or_text(t.get("second", "")), data))
    elif files.queue_action(srv, action):
        pass
    elif "raw" in action:
        srv.send_raw(_hex_or_text(action["raw"]))
    elif "stall" in action:
        srv.stall(action["stall"])
    elif "drop" in action:
        srv.drop(reset=action["drop"] == "reset")
    elif "wait" in action:
        w = action["wait"]
        srv.expect_request(minor=w.get("minor"), major=w.get("major"), sub_code=w.get("sub_code"),
                           count=w.get("count", 1), timeout=w.get("timeout", 10.0))
    else:
        raise ValueError("unknown script action %r" % action)


# The demo session: a TLS session that waits for the client's opening requests, sends a few
# batches (plain, LZ4 and zstd compressed) half a second apart, then the demo X session (a root
# window with windows, drawing, text and an image) and an acknowledgement request whose answer it
# waits for. After a pause it ends the session (operation 50), so that the client leaves its
# session loop and exits; with --stay the session goes on until the client closes it.
def demo_script(stay=False):
    from . import scene
    hexed = [[op, {"hex": payload.hex()}] for op, payload in scene.demo_packets()]
    actions = [
        {"wait": {"minor": 81, "count": 1}},
        {"batch": [[68, {"hex": "00"}]]},
        {"stall": 0.5},
        {"batch": [[68, {"hex": "00"}], [68, {"hex": "00"}]], "compress": "lz4"},
        {"stall": 0.5},
        {"batch": [[68, {"hex": "00"}]], "compress": "zstd"},
        {"batch": hexed, "compress": "zstd"},
        {"packet": [wire.OP_IMAGE, {"hex": scene.demo_image().hex()}]},
        {"ack": 1},
        {"wait": {"minor": 6, "count": 1}},
    ]
    if not stay:
        actions += [{"stall": 8.0}, {"packet": [50, ""]}]
    return {"tls_flags": 1, "session": "x11", "settings": {"LogLevel": 2, "XAppName": "demo", "MultipleWindowMode": 0,
                                                     "MinimumSize": 0},
            "actions": actions}


def main(argv=None):
    p = argparse.ArgumentParser(description="Session test server on loopback.")
    p.add_argument("--script", help="JSON script file (see README.md)")
    p.add_argument("--demo", action="store_true",
                   help="run the demo session (ignored when --script is given)")
    p.add_argument("--stay", action="store_true",
                   help="with --demo: keep the session until the client ends it")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--token", help="expected launch token")
    p.add_argument("--session", choices=["x11", "raw", "echo", "close"])
    p.add_argument("--tls-flags", type=int, help="flags of the TLS round's reply (0: plain)")
    p.add_argument("--record", help="file that gets one JSON line per client request")
    p.add_argument("--events", help="'-' for standard output, or a file: one JSON line per event")
    p.add_argument("--connections", type=int, default=0,
                   help="exit after this many connections have closed (0: run until killed)")
    args = p.parse_args(argv)

    script = {}
    if args.script:
        with open(args.script, "r", encoding="utf-8") as f:
            script = json.load(f)
    elif args.demo:
        script = demo_script(stay=args.stay)
    events = None
    if args.events == "-":
        events = sys.stdout
    elif args.events:
        events = open(args.events, "a", encoding="utf-8")
    lock = threading.Lock()

    def log(event):
        if events:
            with lock:
                events.write(json.dumps(event) + "\n")
                events.flush()

    srv = TestServer(tls_flags=args.tls_flags if args.tls_flags is not None
                     else script.get("tls_flags", 1),
                     host=args.host, port=args.port, root_name=script.get("root_name"),
                     tls_max=script.get("tls_max", "1.3"),
                     major_opcode=script.get("major_opcode", 140), screen=script.get("screen"),
                     idle_timeout=script.get("idle_timeout", 60.0), record_path=args.record,
                     log=log)
    options = _options_from_json(script)
    if args.token is not None:
        options["token"] = args.token.encode()
    if args.session:
        options["session"] = args.session
    for name, value in options.items():
        setattr(srv, name, value)
    srv.per_connection = [_options_from_json(c) for c in script.get("connections", [])]
    peer = files.peer_from_script(script["files"]).attach(srv) if "files" in script else None
    for action in script.get("actions", []):
        _queue_script_action(srv, action)

    srv.start()
    print(json.dumps({"port": srv.port, "certfp": srv.certfp, "cert": srv.identity.cert_path}),
          flush=True)
    try:
        while True:
            time.sleep(0.1)
            if args.connections and sum(c.closed.is_set() for c in srv.connections) >= args.connections:
                break
    except KeyboardInterrupt:
        pass
    finally:
        srv.stop()
        if peer:
            peer.cleanup()
        if events and events is not sys.stdout:
            events.close()
    return 0


def run_command_line():
    """main() with SIGTERM ending it like Ctrl-C, then exit."""
    import signal

    def terminate(*_):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, terminate)
    sys.exit(main())


if __name__ == "__main__":
    run_command_line()
