"""A PC/SC daemon socket of the test server: each connection of a pcsc-lite client (the client
library finds the socket through PCSCLITE_CSOCK_NAME) becomes a kind-5 device of the session. Its
messages go to the client whole, one raw data block each (operation 131), after a reader count of
16 (the client library reads 16 reader-state records); the client's raw replies (minor 96) go
back on the connection. A closed connection destroys its device."""

import os
import socket
import struct
import threading

from . import channels

OP_DEVICE_REDIRECT = 131
MINOR_DEVICE = 96
CMD_SET_READER_COUNT = 0xE0
SCARD_TRANSMIT = 9
SCARD_CONTROL = 10
MAX_MESSAGE = 65548 + 64


def _read_exact(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            return None
        data += part
    return data


class PcscRelay:
    def __init__(self, server, path, first_device=0x500):
        self.server = server
        self.path = path
        self._next = first_device
        self._lock = threading.Lock()
        self._sockets = {}
        self.devices = []  # every device made, in order
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(path)
        self._listener.listen(8)
        server.on_request = self._on_request
        threading.Thread(target=self._accept, name="pcsc-relay", daemon=True).start()

    def close(self):
        self._listener.close()
        with self._lock:
            for s in self._sockets.values():
                s.close()
            self._sockets.clear()
        if os.path.exists(self.path):
            os.unlink(self.path)

    def _accept(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                device = self._next
                self._next += 1
                self._sockets[device] = sock
                self.devices.append(device)
            self.server.send_packet(OP_DEVICE_REDIRECT, channels.device_create(device, 5, "PCSC"))
            self.server.send_packet(OP_DEVICE_REDIRECT,
                                    channels.device_raw(device, struct.pack("<III", 4, CMD_SET_READER_COUNT, 16)))
            threading.Thread(target=self._pump, args=(device, sock), daemon=True).start()

    def _pump(self, device, sock):
        try:
            while True:
                head = _read_exact(sock, 8)
                if head is None:
                    break
                size, command = struct.unpack("<II", head)
                if size > MAX_MESSAGE:
                    break
                record = _read_exact(sock, size)
                if record is None:
                    break
                extra = b""
                at = {SCARD_TRANSMIT: 12, SCARD_CONTROL: 8}.get(command)
                if at is not None and size >= at + 4:
                    n = struct.unpack_from("<I", record, at)[0]
                    extra = _read_exact(sock, n) if n <= MAX_MESSAGE else None
                    if extra is None:
                        break
                self.server.send_packet(OP_DEVICE_REDIRECT, channels.device_raw(device, head + record + extra))
        except OSError:
            pass
        with self._lock:
            self._sockets.pop(device, None)
        sock.close()
        self.server.send_packet(OP_DEVICE_REDIRECT, channels.device_destroy(device))

    def _on_request(self, conn, req):
        if req.minor != MINOR_DEVICE:
            return
        kind, device, data = channels.decode_device_request(req)
        if kind not in (5, 6):
            return
        with self._lock:
            sock = self._sockets.get(device)
        if sock is not None:
            try:
                sock.sendall(data)
            except OSError:
                pass
