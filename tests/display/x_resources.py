"""The resources each client holds on the X server of $DISPLAY, read through the X-Resource
extension over the local socket (no X library needed): client_resources() gives {resource base:
{resource type atom: count}}, or None when the server or the extension is not there."""

import os
import socket
import struct


def _read(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise ConnectionError("the X server closed the connection")
        data += chunk
    return data


def _reply(sock):
    """The next reply (header and data); None for an error."""
    head = _read(sock, 32)
    if head[0] == 0:
        return None
    if head[0] != 1:
        return _reply(sock)  # an event: not asked for, passed over
    return head + _read(sock, 4 * struct.unpack_from("<I", head, 4)[0])


def _connect():
    display = os.environ.get("DISPLAY", "")
    if not display.startswith(":"):
        return None
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect("/tmp/.X11-unix/X" + display[1:].split(".")[0])
        sock.sendall(struct.pack("<BxHHHH2x", ord("l"), 11, 0, 0, 0))
        head = _read(sock, 8)
        _read(sock, 4 * struct.unpack_from("<H", head, 6)[0])
        if head[0] != 1:
            sock.close()
            return None
    except OSError:
        sock.close()
        return None
    return sock


def client_resources():
    sock = _connect()
    if not sock:
        return None
    with sock:
        name = b"X-Resource"
        sock.sendall(struct.pack("<BxHH2x", 98, 2 + (len(name) + 3) // 4, len(name)) + name + b"\0" * (-len(name) % 4))
        reply = _reply(sock)
        if not reply or not reply[8]:
            return None
        major = reply[9]
        sock.sendall(struct.pack("<BBH", major, 1, 1))  # QueryClients
        reply = _reply(sock)
        count = struct.unpack_from("<I", reply, 8)[0]
        bases = [struct.unpack_from("<I", reply, 32 + 8 * i)[0] for i in range(count)]
        clients = {}
        for base in bases:
            sock.sendall(struct.pack("<BBHI", major, 2, 2, base))  # QueryClientResources
            reply = _reply(sock)
            if not reply:
                continue  # gone meanwhile
            types = struct.unpack_from("<I", reply, 8)[0]
            clients[base] = dict(struct.unpack_from("<II", reply, 32 + 8 * i) for i in range(types))
        return clients
