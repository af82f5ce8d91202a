"""TLS for the test server.

`TlsIdentity` makes a throw-away certificate with the `openssl` command (optionally signed by a
throw-away root of a given common name) and gives its SHA-256 fingerprint as the 64 hexadecimal
characters that the client's `certfp` option takes.

`Channel` is one accepted connection: plain reads and writes, and a TLS layer that runs through
memory buffers over the plain socket. The server reads the socket one TLS record at a time, so it
never takes a byte beyond the records of a TLS round, and it can drop TLS again without sending
anything (no close-notify), as the proxy manager's short TLS round requires.
"""

import hashlib
import os
import secrets
import select
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time

# Largest TLS record body: 2^14 bytes of data plus the most that protection may add.
MAX_RECORD = 16384 + 2048


class PeerClosed(Exception):
    """The client closed the connection (or it broke)."""


class ProtocolError(Exception):
    """The client sent bytes that do not fit the expected layout."""


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class TlsIdentity:
    """A certificate and key in a folder; `certfp` is the SHA-256 of the certificate (DER), hex."""

    def __init__(self, folder, cert_path, key_path, chain_path, root_cert=None, root_key=None,
                 owns_folder=False):
        self.folder = folder
        self.cert_path = cert_path
        self.key_path = key_path
        self.chain_path = chain_path
        self.root_cert = root_cert
        self.root_key = root_key
        self._owns_folder = owns_folder
        with open(cert_path, "r", encoding="ascii") as f:
            pem = f.read()
        self.der = ssl.PEM_cert_to_DER_cert(pem)
        self.certfp = hashlib.sha256(self.der).hexdigest()

    @classmethod
    def generate(cls, folder=None, common_name="localhost", root_name=None, root=None):
        """Makes an EC P-256 certificate for `common_name` valid for two days.

        Without `root_name` and `root` it is self-signed. With `root_name`, a self-signed root of
        that common name is made too and signs the certificate; with `root` (another identity's
        root: a (certificate path, key path) pair) that root signs it. The chain file then holds
        the certificate followed by the root, which is what the server sends.
        """
        owns = folder is None
        if owns:
            folder = tempfile.mkdtemp(prefix="kvl-testserver-")
        key = os.path.join(folder, "server.key")
        cert = os.path.join(folder, "server.pem")
        _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-out", key, cwd=folder)
        if root_name is not None and root is None:
            rkey = os.path.join(folder, "root.key")
            rcert = os.path.join(folder, "root.pem")
            _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-out", rkey, cwd=folder)
            _openssl("req", "-x509", "-new", "-key", rkey, "-subj", "/CN=" + root_name,
                     "-days", "2", "-out", rcert, cwd=folder)
            root = (rcert, rkey)
        if root is None:
            _openssl("req", "-x509", "-new", "-key", key, "-subj", "/CN=" + common_name,
                     "-days", "2", "-out", cert, cwd=folder)
            return cls(folder, cert, key, cert, owns_folder=owns)
        csr = os.path.join(folder, "server.csr")
        _openssl("req", "-new", "-key", key, "-subj", "/CN=" + common_name, "-out", csr, cwd=folder)
        _openssl("x509", "-req", "-in", csr, "-CA", root[0], "-CAkey", root[1],
                 "-set_serial", str(secrets.randbits(63)), "-days", "2", "-out", cert, cwd=folder)
        chain = os.path.join(folder, "chain.pem")
        with open(chain, "w", encoding="ascii") as out:
            for path in (cert, root[0]):
                with open(path, "r", encoding="ascii") as f:
                    out.write(f.read())
        return cls(folder, cert, key, chain, root_cert=root[0], root_key=root[1], owns_folder=owns)

    @property
    def root(self):
        """(certificate path, key path) of the signing root, or None for a self-signed one."""
        return (self.root_cert, self.root_key) if self.root_cert else None

    def context(self, min_version="1.2", max_version="1.3", alpn=None):
        """A server context on this identity. It sends no session tickets (a ticket written after
        the handshake would land on the plain stream once a short TLS round is dropped)."""
        versions = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = versions[min_version]
        ctx.maximum_version = versions[max_version]
        ctx.load_cert_chain(self.chain_path, self.key_path)
        ctx.num_tickets = 0
        ctx.options &= ~ssl.OP_CIPHER_SERVER_PREFERENCE  # the client's order of ciphers decides
        if alpn:
            ctx.set_alpn_protocols(list(alpn))
        return ctx

    def remove(self):
        """Deletes the folder when this identity made it."""
        if self._owns_folder:
            shutil.rmtree(self.folder, ignore_errors=True)


class Channel:
    """One client connection: reads with time limits, writes, and an optional TLS layer.

    Reads return decoded bytes; TLS records are taken from the socket exactly, one at a time.
    """

    def __init__(self, sock, write_timeout=10.0):
        self.sock = sock
        self.sock.settimeout(write_timeout)
        self.buffer = bytearray()     # received (decrypted) bytes not yet taken
        self.tls = None               # ssl.SSLObject while TLS runs
        self._in = None
        self._out = None
        self._record = bytearray()    # a TLS record being received

    # --- raw socket ------------------------------------------------------------------------
    def _wait_readable(self, timeout):
        if timeout is not None and timeout <= 0:
            timeout = 0
        r, _, _ = select.select([self.sock], [], [], timeout)
        return bool(r)

    def _recv(self, n):
        try:
            data = self.sock.recv(n)
        except (ConnectionError, OSError) as e:
            raise PeerClosed(str(e)) from e
        if not data:
            raise PeerClosed("connection closed by the client")
        return data

    def peek(self, n, timeout):
        """Returns the next n bytes without taking them (plain stream, no TLS), or fewer when the
        client sent no more within the time."""
        deadline = time.monotonic() + timeout
        while True:
            if self.buffer:
                return bytes(self.buffer[:n])
            if not self._wait_readable(deadline - time.monotonic()):
                return b""
            try:
                data = self.sock.recv(n, socket.MSG_PEEK)
            except (ConnectionError, OSError) as e:
                raise PeerClosed(str(e)) from e
            if not data:
                raise PeerClosed("connection closed by the client")
            if len(data) >= n or time.monotonic() >= deadline:
                return data
            time.sleep(0.005)

    # --- reading -----------------------------------------------------------------------------
    def _fill(self, timeout):
        """Adds received bytes to the buffer; False when nothing came within the time."""
        deadline = time.monotonic() + timeout
        if self.tls is None:
            if not self._wait_readable(timeout):
                return False
            self.buffer += self._recv(65536)
            return True
        while True:
            try:
                data = self.tls.read(65536)
                if not data:
                    raise PeerClosed("TLS closed by the client")
                self.buffer += data
                return True
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLZeroReturnError as e:
                raise PeerClosed("TLS closed by the client") from e
            except ssl.SSLError as e:
                raise ProtocolError("TLS error: %s" % e) from e
            if not self._pump_record(deadline):
                return False

    def _pump_record(self, deadline):
        """Receives one whole TLS record into the TLS layer; False when the time ran out first.
        A record that has begun is completed within a further 10 s."""
        while True:
            need = 5 - len(self._record)
            if need <= 0:
                length = int.from_bytes(self._record[3:5], "big")
                if length > MAX_RECORD:
                    raise ProtocolError("TLS record of %d bytes" % length)
                need = 5 + length - len(self._record)
                if need == 0:
                    self._in.write(bytes(self._record))
                    self._record.clear()
                    return True
            wait = deadline - time.monotonic() if not self._record else 10.0
            if not self._wait_readable(wait):
                if self._record:
                    raise ProtocolError("TLS record cut off")
                return False
            self._record += self._recv(need)

    def read(self, timeout):
        """Whatever bytes are waiting or arrive within the time (b"" when none)."""
        if not self.buffer:
            self._fill(timeout)
        data = bytes(self.buffer)
        self.buffer.clear()
        return data

    def read_exact(self, n, timeout=10.0):
        deadline = time.monotonic() + timeout
        while len(self.buffer) < n:
            if not self._fill(deadline - time.monotonic()):
                raise ProtocolError("timed out waiting for %d bytes (have %d)" % (n, len(self.buffer)))
        data = bytes(self.buffer[:n])
        del self.buffer[:n]
        return data

    # --- writing -----------------------------------------------------------------------------
    def write(self, data):
        if self.tls is None:
            self._send(data)
            return
        view = memoryview(data)
        while view:
            done = self.tls.write(view[:16384])
            view = view[done:]
            self._flush()

    def _send(self, data):
        try:
            self.sock.sendall(data)
        except (ConnectionError, OSError) as e:
            raise PeerClosed(str(e)) from e

    def _flush(self):
        out = self._out.read()
        if out:
            self._send(out)

    # --- TLS ---------------------------------------------------------------------------------
    def start_tls(self, context, timeout=10.0):
        if self.buffer:
            raise ProtocolError("bytes before the TLS handshake")
        self._in, self._out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self._in, self._out, server_side=True)
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.tls.do_handshake()
                self._flush()
                return
            except ssl.SSLWantReadError:
                self._flush()
            except ssl.SSLError as e:
                self._flush()
                raise ProtocolError("TLS handshake failed: %s" % e) from e
            if not self._pump_record(deadline):
                raise ProtocolError("TLS handshake timed out")

    def drop_tls(self):
        """Forgets the TLS layer without any closing exchange; the plain stream goes on."""
        left = bytes(self.buffer)
        self.buffer.clear()
        self.tls = self._in = self._out = None
        self._record.clear()
        return left

    def tls_info(self):
        if self.tls is None:
            return None
        return {"version": self.tls.version(), "cipher": self.tls.cipher()[0],
                "alpn": self.tls.selected_alpn_protocol()}

    def close(self, reset=False):
        """Closes the socket; with reset the client sees a connection reset instead of an end."""
        try:
            if reset:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
