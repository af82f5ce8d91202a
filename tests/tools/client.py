"""A tiny client for the test server's tests, written from the wire layouts on its own (it shares
no code with the server): plain and TLS I/O over one socket, the proxy-manager request, the
X11-style set-up request, requests and the packet reader."""

import hashlib
import socket
import ssl
import struct


class Client:
    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.tls = None
        self.buf = bytearray()

    def close(self):
        self.sock.close()

    # --- raw and TLS I/O ---------------------------------------------------------------------
    def send(self, data):
        if self.tls is None:
            self.sock.sendall(data)
            return
        self.tls.write(data)
        self._flush()

    def _flush(self):
        out = self._out.read()
        if out:
            self.sock.sendall(out)

    def _more(self):
        """Adds received bytes to the buffer; False at the end of the stream."""
        if self.tls is None:
            data = self.sock.recv(65536)
            if not data:
                return False
            self.buf += data
            return True
        while True:
            try:
                data = self.tls.read(65536)
                self.buf += data
                return bool(data)
            except ssl.SSLWantReadError:
                raw = self.sock.recv(65536)
                if not raw:
                    return False
                self._in.write(raw)
            except ssl.SSLZeroReturnError:
                return False

    def recv_exact(self, n):
        while len(self.buf) < n:
            if not self._more():
                raise EOFError("stream ended with %d of %d bytes" % (len(self.buf), n))
        data = bytes(self.buf[:n])
        del self.buf[:n]
        return data

    def recv_until_end(self):
        """Everything up to the end of the stream."""
        try:
            while self._more():
                pass
        except (ConnectionError, ssl.SSLError):
            pass
        data = bytes(self.buf)
        self.buf.clear()
        return data

    def start_tls(self, max_version=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        if max_version:
            ctx.maximum_version = max_version
        ctx.set_alpn_protocols(["KVL", "KVLar"])
        self._in, self._out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self._in, self._out)
        while True:
            try:
                self.tls.do_handshake()
                self._flush()
                return
            except ssl.SSLWantReadError:
                self._flush()
                raw = self.sock.recv(65536)
                if not raw:
                    raise EOFError("closed during the TLS handshake")
                self._in.write(raw)

    def drop_tls(self):
        """Leaves TLS without sending anything."""
        self.tls = None

    def peer_fingerprint(self):
        return hashlib.sha256(self.tls.getpeercert(binary_form=True)).hexdigest()


# --- proxy manager: 12-byte header "RQ", mode, 0, nonce (LE), total length (BE) --------------
def proxy_header(mode, nonce, total):
    return b"RQ" + bytes([mode, 0]) + struct.pack("<I", nonce) + struct.pack(">I", total)


def proxy_rounds(client, connect, nonces=(1234, 4321)):
    """Both rounds as the client runs them; returns the two replies (header, payload)."""
    client.send(proxy_header(27, nonces[0], 12))
    first = read_proxy_reply(client)
    client.start_tls()
    client.send(proxy_header(18, nonces[1], 12 + len(connect) + 1))
    client.send(connect + b"\0")
    second = read_proxy_reply(client)
    client.drop_tls()
    return first, second


def read_proxy_reply(client):
    head = client.recv_exact(12)
    total = struct.unpack(">I", head[8:12])[0]
    payload = client.recv_exact(total - 12) if 12 < total <= 12 + 1012 else b""
    return head, payload


# --- X11-style set-up and requests ------------------------------------------------------------
def setup_request(auth):
    pad = (4 - len(auth) % 4) % 4
    return struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, len(auth)) + auth + b"\0" * pad


def read_setup_reply(client):
    head = client.recv_exact(8)
    return head, client.recv_exact(struct.unpack_from("<H", head, 6)[0] * 4)


def request(major, minor, body=b""):
    body += b"\0" * ((4 - len(body) % 4) % 4)
    units = 1 + len(body) // 4
    if units < 65536:
        return struct.pack("<BBH", major, minor, units) + body
    return struct.pack("<BBHI", major, minor, 0, units + 1) + body


def read_packet(client):
    """(opcode, payload) of the next server packet."""
    op, n = client.recv_exact(2)
    if n == 255:
        n = struct.unpack("<I", client.recv_exact(4))[0]
    return op, client.recv_exact(n)


def split_packets(data):
    out, i = [], 0
    while i < len(data):
        op, n = data[i], data[i + 1]
        i += 2
        if n == 255:
            n = struct.unpack_from("<I", data, i)[0]
            i += 4
        out.append((op, bytes(data[i:i + n])))
        i += n
    return out
