"""The session host's side of files, the clipboard and the X selection, for tests.

`FilePeer` answers the client's file requests from a host folder (a temporary one by default):
transfers (minor 90) both ways, listings (91), renames (93), deletes (75) and proxy-file reads
(74), and records those requests with the clipboard and selection requests (34, 38, 49). Uploads
of folders arrive as zip streams and are unpacked with bsdtar; downloads of folders are zipped by
Python's zipfile into a pipe (no seeking, data descriptors). Remote paths are host paths: "/" is
the peer's folder. Faults are switches on the peer (see FilePeer's attributes).

Builders for the server's messages: operations 70 (selection data), 89 (clipboard stop), 107
(a file offered to save), 108 (proxy-file data), 115 (`wire.file_transfer`), 116 (directory entries) and 119 (operation ends),
66 (the print spool changed) and 112 (print-spool list entries), and the client's clipboard file list
(FILEGROUPDESCRIPTORW blocks).

The host's print spool: `peer.spool` lists its files as [(name, bytes, type letter, seconds)];
the client's list request (minor 80, "/spool/") is answered with one operation-112 entry each and
the empty end, and its read of "/spool/<name>" (minor 74) with operation 108: the total size
record and the first block, then one block per acknowledgement (minor 74, "/spool/") and the empty
end record. A file read whole leaves the spool (the host's job is done).

Use: `peer = FilePeer(); peer.attach(srv)` before the session; from a script, the key
{"files": {"root": "/tmp/x", "abort_after": 2, ...}} (attribute names of FilePeer) and the actions
{"selection": {"type": 1, "destination": 0, "last": true, "data": "text"}}, {"clipboard_stop": 1},
{"listing_end": 1}, {"transfer_end": {"operation": 4, "result": 1, "first": "", "second": ""}},
{"spool_changed": 1}; the script's "files" object may hold "spool": [[name, text, letter, seconds]].
"""

import os
import shutil
import struct
import subprocess
import tempfile
import threading
import time

from . import wire

OP_SELECTION = 70
OP_CLIPBOARD_STOP = 89
OP_SAVE_FILE = 107
OP_FILE_DATA = 108
OP_FILE_TRANSFER = wire.OP_FILE_TRANSFER
OP_DIRECTORY_ENTRY = 116
OP_TRANSFER_END = 119
OP_SPOOL_CHANGED = 66
OP_SPOOL_ENTRY = 112
SPOOL = b"/spool/"

# The client's requests that the peer records.
MINOR_PASTE, MINOR_REQ, MINOR_COPY_XSEL = 34, 38, 49
MINOR_FILE_READ, MINOR_DELETE, MINOR_PRINT_LIST, MINOR_TRANSFER, MINOR_LISTING, MINOR_RENAME = 74, 75, 80, 90, 91, 93
RECORDED = (MINOR_PASTE, MINOR_REQ, MINOR_COPY_XSEL, MINOR_FILE_READ, MINOR_DELETE, MINOR_PRINT_LIST, MINOR_TRANSFER,
            MINOR_LISTING, MINOR_RENAME)

# Transfer statuses and kinds.
(EXISTS, OVERWRITE, START, DATA, READY, ABORTED, CANCELLED, FINISHED, ANNOUNCE, HOST_START, CLOSE_DIALOG,
 ANNOUNCED) = range(1, 13)
KIND_CLIPBOARD, KIND_FOLDER = 5, 6
UPLOAD_BLOCK = 131071
CLIP_OFFER, CLIP_LIST, CLIP_CONTENTS, CLIP_ASK_LIST, CLIP_ASK_CONTENTS = 3, 4, 5, 6, 7
FILE_DESCRIPTOR_BYTES = 592
CLIPBOARD_BLOCK = 65280


# --- server messages ------------------------------------------------------------------------
def selection_data(type_, destination, last, data=b""):
    """Operation 70: type, destination and last bytes, then the data."""
    return bytes([type_ & 255, destination & 255, 1 if last else 0]) + bytes(data)


def save_file(name):
    """Operation 107: the offered file's name, after its 32-bit length."""
    name = _bytes(name)
    return struct.pack("<I", len(name)) + name


def directory_entry(size, type_, text):
    """Operation 116: 64-bit size, 32-bit text length, type byte, text (type 2 names the listed
    path; others are "<seconds>_<name>", type 1 a folder)."""
    text = text.encode() if isinstance(text, str) else bytes(text)
    return struct.pack("<QIB", size, len(text), type_) + text


def transfer_end(operation, result, first=b"", second=b""):
    """Operation 119: operation (1 transfer, 2 rename, 3 delete, 4 listing), result (1 failed)."""
    first, second = _bytes(first), _bytes(second)
    return struct.pack("<BBII", operation, result, len(first), len(second)) + first + second


def file_data(block=b"", total=None):
    """Operation 108: the total size record (total given), a block, or the empty end record."""
    if total is not None:
        return struct.pack("<II", 8, 0) + struct.pack("<Q", total)
    return struct.pack("<II", len(block), 0) + bytes(block)


def spool_entry(size, name, letter, seconds=None):
    """Operation 112: 32-bit size, 32-bit name field length, type letter, then the name field (the
    name, a NUL and the time as decimal seconds; the name alone when `seconds` is None)."""
    field = _bytes(name) + (b"" if seconds is None else b"\0" + str(int(seconds)).encode())
    return struct.pack("<IIb", size, len(field), ord(letter) if isinstance(letter, str) else letter) + field


def file_descriptor(name, size, folder=False):
    """One FILEDESCRIPTORW: flags (attributes 0x4 and sizes 0x40), attributes, size, UTF-16 name
    in 260 units."""
    name16 = name.encode("utf-16-le")[:518]
    flags = 0x44
    attributes = 0x10 if folder else 0x80
    return (struct.pack("<I16s8s8sI24sII", flags, b"", b"", b"", attributes, b"", size >> 32, size & 0xFFFFFFFF)
            + name16 + b"\0" * (520 - len(name16)))


def file_list(files):
    """A FILEGROUPDESCRIPTORW of [(name, bytes or None for a folder)]."""
    out = struct.pack("<I", len(files))
    for name, content in files:
        out += file_descriptor(name, 0 if content is None else len(content), content is None)
    return out


def zip_folder(folder):
    """A folder zipped forward-only (as into a pipe): {relative name: bytes}, folders as "name/"."""
    import zipfile

    pipe = wire.ForwardPipe()
    with zipfile.ZipFile(pipe, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for top, dirs, names in os.walk(folder):
            dirs.sort()
            rel = os.path.relpath(top, folder)
            if rel != "." and not names and not dirs:
                archive.writestr(rel.replace(os.sep, "/") + "/", b"")
            for name in sorted(names):
                path = os.path.join(top, name)
                arcname = os.path.relpath(path, folder).replace(os.sep, "/")
                with open(path, "rb") as f, archive.open(arcname, "w", force_zip64=False) as entry:
                    entry.write(f.read())
    return bytes(pipe.data)


# --- client requests ------------------------------------------------------------------------
def decode_transfer(req):
    """Minor 90 as a dict: direction, kind, sub_kind, status, value, first, second, data."""
    b = req.body
    direction, kind, sub_kind, status, value, l1, l2, d = struct.unpack_from("<BBBBQHHI", b, 0)
    at = 20
    return {"direction": direction, "kind": kind, "sub_kind": sub_kind, "status": status, "value": value,
            "first": b[at:at + l1], "second": b[at + l1:at + l1 + l2], "data": b[at + l1 + l2:at + l1 + l2 + d]}


def decode_paste(req):
    """Minor 34: (kind, flags, data), the data decompressed when flag bit 1 says so."""
    kind, flags, n = struct.unpack_from("<BBH", req.body, 0)
    data = req.body[4:4 + n]
    if flags & 2:
        import zstandard
        data = zstandard.ZstdDecompressor().decompressobj().decompress(data)
    return kind, flags, data


def pasted(requests):
    """The XMorvoPaste chunks of a list of requests joined into whole pastes: [(kind, bytes)]."""
    out, current = [], None
    for req in requests:
        if req.minor != MINOR_PASTE:
            continue
        kind, flags, data = decode_paste(req)
        current = (kind, (current[1] if current else b"") + data)
        if flags & 1:
            out.append(current)
            current = None
    return out


def decode_request(req):
    """The recorded requests' fields by minor."""
    b = req.body
    if req.minor == MINOR_TRANSFER:
        return decode_transfer(req)
    if req.minor == MINOR_PASTE:
        kind, flags, data = decode_paste(req)
        return {"kind": kind, "flags": flags, "data": data}
    if req.minor == MINOR_REQ:
        sub_code, value = struct.unpack_from("<HH", b, 0)
        return {"sub_code": sub_code, "value": value}
    if req.minor == MINOR_COPY_XSEL:
        return {"destination": b[0]}
    if req.minor == MINOR_LISTING:
        n, number = struct.unpack_from("<HH", b, 0)
        return {"path": b[4:4 + n], "number": number}
    if req.minor == MINOR_DELETE:
        number, n = struct.unpack_from("<HH", b, 0)
        return {"path": b[4:4 + n], "number": number}
    if req.minor == MINOR_RENAME:
        l1, l2 = struct.unpack_from("<HH", b, 0)
        return {"old": b[4:4 + l1], "new": b[4 + l1:4 + l1 + l2]}
    if req.minor == MINOR_FILE_READ:
        n, number = struct.unpack_from("<HB", b, 0)
        return {"path": b[4:4 + n], "number": number}
    if req.minor == MINOR_PRINT_LIST:
        n = struct.unpack_from("<H", b, 0)[0]
        return {"path": b[4:4 + n]}
    return {}


def _bytes(value):
    return value.encode() if isinstance(value, str) else bytes(value)


# --- the peer -------------------------------------------------------------------------------
class FilePeer:
    """The host's files for one session (module docstring). Attributes a test may set:
    - `abort_after`: send status 6 instead of the n-th block of a download (None: never);
    - `fail_listing`: answer listings with a failed operation 119 (operation 4, result 1);
    - `ask_overwrite`: ask (status 1) before an upload over an existing remote target (default);
    - `clipboard_files`: [(name, bytes or None for a folder)] of the X side's clipboard, whose list
      (client sub-kind 6) and contents (client sub-kind 7) the peer serves;
    - `clipboard_extra`: bytes sent beyond each contents request (a server sending more than asked);
    - `clipboard_late`: seconds waited before answering each contents request in turn, the first
      taken out each time (meanwhile the server neither sends nor reads);
    - `fetch_client_files`: on the client's offer (sub-kind 3) ask for its list and every file's
      contents in 65,280-byte requests, into `client_files`;
    - `block`, `list_block`: the download block and clipboard list block sizes;
    - `pace`: seconds waited before each download block (a transfer the test can watch);
    - `spool`: the host's print spool, [(name, bytes, type letter, seconds or None)] (module
      docstring).
    `records` holds (minor, fields) of every recorded request; `uploads` the host paths written."""

    def __init__(self, root=None, block=65536):
        self._own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="kvlc-host-")
        self.block = block
        self.abort_after = None
        self.pace = 0
        self.fail_listing = False
        self.ask_overwrite = True
        self.clipboard_files = []
        self.clipboard_extra = b""
        self.clipboard_late = []
        self.list_block = 4096
        self.fetch_client_files = True
        self.client_files = []  # the client's clipboard files fetched: [(name, bytes or None)]
        self._client_list = bytearray()
        self._fetching = None
        self.records = []
        self.uploads = []
        self.lock = threading.Condition()
        self._download = None  # (codes, remaining bytes, blocks sent)
        self._upload = None    # (codes, host path, bytearray)
        self._clip_offsets = {}
        self.spool = []
        self._spool_read = None  # (name, bytes, bytes sent)

    # paths
    def host_path(self, remote):
        remote = _bytes(remote).decode("utf-8", "surrogateescape").replace("\\", "/")
        parts = [p for p in remote.split("/") if p not in ("", ".")]
        if ".." in parts:
            raise ValueError("a path above the host folder")
        return os.path.join(self.root, *parts)

    def remote_path(self, host):
        rel = os.path.relpath(host, self.root)
        return "/" if rel == "." else "/" + rel.replace(os.sep, "/")

    def cleanup(self):
        if self._own_root:
            shutil.rmtree(self.root, ignore_errors=True)

    # wiring
    def attach(self, srv):
        """Answers the requests of srv's session connections from now on."""
        previous = srv.on_request

        def handle(conn, req):
            if previous:
                previous(conn, req)
            self.handle(conn, req)
        srv.on_request = handle
        return self

    def wait_records(self, minor, count=1, timeout=10.0):
        """The recorded fields of `minor` once `count` of them have come (an AssertionError after
        the timeout)."""
        with self.lock:
            ok = self.lock.wait_for(lambda: len(self.of(minor)) >= count, timeout)
            if not ok:
                raise AssertionError("%d requests of minor %d did not come (%d did)" % (count, minor,
                                                                                    len(self.of(minor))))
            return self.of(minor)

    def of(self, minor):
        return [fields for m, fields in self.records if m == minor]

    def handle(self, conn, req):
        if req.minor not in RECORDED or req.major < 128:
            return
        fields = decode_request(req)
        with self.lock:
            self.records.append((req.minor, fields))
            self.lock.notify_all()
        send = lambda op, payload: conn.channel.write(wire.packet(op, payload))  # noqa: E731
        if req.minor == MINOR_LISTING:
            self._listing(send, fields["path"])
        elif req.minor == MINOR_RENAME:
            self._rename(send, fields["old"], fields["new"])
        elif req.minor == MINOR_DELETE:
            self._delete(send, fields["path"], fields["number"])
        elif req.minor == MINOR_TRANSFER:
            self._transfer(send, fields)
        elif req.minor == MINOR_PRINT_LIST and fields["path"] == SPOOL:
            with self.lock:
                entries = list(self.spool)
            for name, data, letter, seconds in entries:
                send(OP_SPOOL_ENTRY, spool_entry(len(data), name, letter, seconds))
            send(OP_SPOOL_ENTRY, b"")
        elif req.minor == MINOR_FILE_READ and fields["path"].startswith(SPOOL):
            self._spool_step(send, fields["path"][len(SPOOL):])

    # the print spool
    def _spool_step(self, send, name):
        """A read of a spool file (a name) or the acknowledgement of its last block (no name)."""
        if name:
            data = next((d for n, d, _, _ in self.spool if _bytes(n) == name), None)
            if data is None:
                send(OP_FILE_DATA, file_data())
                return
            self._spool_read = [name, data, 0]
            send(OP_FILE_DATA, file_data(total=len(data)))
        if not self._spool_read:
            return
        name, data, at = self._spool_read
        if at >= len(data):
            self._spool_read = None
            with self.lock:
                self.spool = [e for e in self.spool if _bytes(e[0]) != name]
            send(OP_FILE_DATA, file_data())
            return
        block = data[at:at + self.block]
        self._spool_read[2] = at + len(block)
        send(OP_FILE_DATA, file_data(block))

    # listings, renames, deletes
    def _listing(self, send, path):
        try:
            folder = self.host_path(path) if path else self.root
        except ValueError:
            folder = None
        if self.fail_listing or folder is None or not os.path.isdir(folder):
            send(OP_TRANSFER_END, transfer_end(4, 1, path, b"No such file or directory"))
            return
        send(OP_DIRECTORY_ENTRY, directory_entry(0, 2, self.remote_path(folder)))
        if folder != self.root:
            send(OP_DIRECTORY_ENTRY, directory_entry(0, 1, "0_.."))
        for name in sorted(os.listdir(folder)):
            full = os.path.join(folder, name)
            st = os.lstat(full)
            kind = 1 if os.path.isdir(full) else 0
            send(OP_DIRECTORY_ENTRY, directory_entry(0 if kind else st.st_size, kind,
                                                     "%d_%s" % (int(st.st_mtime), name)))
        send(OP_DIRECTORY_ENTRY, b"")
        send(OP_TRANSFER_END, transfer_end(4, 0))

    def _rename(self, send, old, new):
        try:
            os.rename(self.host_path(old), self.host_path(new))
            send(OP_TRANSFER_END, transfer_end(2, 0, old, new))
        except (OSError, ValueError) as e:
            send(OP_TRANSFER_END, transfer_end(2, 1, old, str(e)))

    def _delete(self, send, path, number):
        try:
            target = self.host_path(path)
            if number == 6:
                shutil.rmtree(target)
            else:
                os.remove(target)
            send(OP_TRANSFER_END, transfer_end(3, 0, path))
        except (OSError, ValueError) as e:
            send(OP_TRANSFER_END, transfer_end(3, 1, path, str(e)))

    # transfers
    def _transfer(self, send, t):
        codes = (t["direction"], t["kind"], t["sub_kind"])

        def reply(status, value=0, data=b"", first=None, second=None):
            send(OP_FILE_TRANSFER, wire.file_transfer(codes[0], codes[1], codes[2], status, value,
                                                      t["first"] if first is None else first,
                                                      t["second"] if second is None else second, data))
        if t["kind"] == KIND_CLIPBOARD:
            self._clipboard(send, t)
            return
        status = t["status"]
        if status == CANCELLED:
            self._download = self._upload = None
            return
        if t["direction"] == 1:
            self._download_step(reply, t)
        else:
            self._upload_step(reply, t)

    def _download_step(self, reply, t):
        if t["status"] == 0:
            try:
                source = self.host_path(t["second"])
            except ValueError:
                source = None
            if t["kind"] == KIND_FOLDER and source and source.endswith(".zip") and not os.path.exists(source):
                source = source[:-4]
            if source is None or not os.path.exists(source):
                reply(ABORTED)
                return
            if os.path.isdir(source):
                data = zip_folder(source)
            else:
                with open(source, "rb") as f:
                    data = f.read()
            self._download = {"data": data, "at": 0, "blocks": 0}
            reply(START, len(data))
        elif t["status"] == READY and self._download:
            state = self._download
            total = len(state["data"])
            if self.abort_after is not None and state["blocks"] >= self.abort_after:
                self._download = None
                reply(ABORTED, total)
            elif state["at"] >= total:
                self._download = None
                reply(FINISHED, total)
            else:
                if self.pace:
                    time.sleep(self.pace)
                block = state["data"][state["at"]:state["at"] + self.block]
                state["at"] += len(block)
                state["blocks"] += 1
                reply(DATA, total, block)

    def _upload_step(self, reply, t):
        status = t["status"]
        try:
            target = self.host_path(t["second"])
        except ValueError:
            reply(ABORTED)
            return
        if status == 0:
            if self.ask_overwrite and (os.path.exists(target) or
                                       (t["kind"] == KIND_FOLDER and os.path.exists(target[:-4]))):
                self._upload = [t, target, bytearray()]
                reply(EXISTS)
                return
            self._upload = [t, target, bytearray()]
            reply(START)
        elif status == OVERWRITE and self._upload:
            reply(START)
        elif status == DATA and self._upload:
            self._upload[2] += t["data"]
            reply(READY)
        elif status == FINISHED and self._upload:
            _, target, data = self._upload
            self._upload = None
            if t["kind"] == KIND_FOLDER:
                folder = target[:-4] if target.endswith(".zip") else target
                if os.path.isdir(folder):
                    shutil.rmtree(folder)
                os.makedirs(folder)
                # Read as a stream, from a pipe: the client's archive has its entries' headers only.
                subprocess.run(["bsdtar", "-xf", "-", "-C", folder], input=bytes(data), check=True)
                target = folder
            else:
                with open(target, "wb") as f:
                    f.write(data)
            with self.lock:
                self.uploads.append(target)
                self.lock.notify_all()

    # clipboard files of both sides
    def offer_clipboard(self, srv, files):
        """Queues the X side's clipboard offer (sub-kind 3) of [(name, bytes or None)]."""
        self.clipboard_files = list(files)
        self._clip_offsets = {}
        srv.send_packet(OP_FILE_TRANSFER, wire.file_transfer(1, KIND_CLIPBOARD, CLIP_OFFER, 0))

    def _clipboard(self, send, t):
        def clip(sub, value=0, first=b"", data=b""):
            send(OP_FILE_TRANSFER, wire.file_transfer(1, KIND_CLIPBOARD, sub, 0, value, first, b"", data))
        sub = t["sub_kind"]
        if sub == CLIP_ASK_LIST:
            # The client asks for the X side's list: in blocks, value 1 on the last.
            data = file_list(self.clipboard_files)
            pieces = [data[i:i + self.list_block] for i in range(0, len(data), self.list_block)]
            for i, piece in enumerate(pieces):
                clip(CLIP_LIST, 1 if i == len(pieces) - 1 else 0, data=piece)
        elif sub == CLIP_ASK_CONTENTS:
            # The next n bytes of file k, and `clipboard_extra` beyond them when set.
            index, count = int(t["first"] or b"-1"), t["value"]
            if self.clipboard_late:
                time.sleep(self.clipboard_late.pop(0))
            if not 0 <= index < len(self.clipboard_files) or self.clipboard_files[index][1] is None:
                clip(CLIP_CONTENTS, max(index, 0))
                return
            content = self.clipboard_files[index][1]
            at = self._clip_offsets.get(index, 0)
            piece = content[at:at + count]
            self._clip_offsets[index] = 0 if at + count >= len(content) else at + count
            clip(CLIP_CONTENTS, index, data=piece + self.clipboard_extra)
        elif sub == CLIP_OFFER and self.fetch_client_files:
            self._client_list = bytearray()
            clip(CLIP_ASK_LIST)
        elif sub == CLIP_LIST:
            self._client_list += t["data"]
            if t["value"] == 1:
                self._fetch_next(clip, parse_file_list(bytes(self._client_list)), 0)
        elif sub == CLIP_CONTENTS and self._fetching is not None:
            names, index, got = self._fetching
            got += t["data"]
            name, size, folder = names[index]
            if not t["data"] or len(got) >= size:
                with self.lock:
                    self.client_files.append((name, bytes(got)))
                    self.lock.notify_all()
                self._fetch_next(clip, names, index + 1)
            else:
                self._fetching = (names, index, got)
                clip(CLIP_ASK_CONTENTS, min(CLIPBOARD_BLOCK, size - len(got)), str(index).encode())

    def _fetch_next(self, clip, names, index):
        """Asks for the client's next file (folders are recorded with None)."""
        while index < len(names) and names[index][2]:
            with self.lock:
                self.client_files.append((names[index][0], None))
                self.lock.notify_all()
            index += 1
        if index >= len(names):
            self._fetching = None
            return
        self._fetching = (names, index, bytearray())
        size = names[index][1]
        clip(CLIP_ASK_CONTENTS, min(CLIPBOARD_BLOCK, size) if size else CLIPBOARD_BLOCK, str(index).encode())


def parse_file_list(data):
    """A FILEGROUPDESCRIPTORW as [(name, size, is folder)]."""
    count = struct.unpack_from("<I", data, 0)[0]
    out = []
    for i in range(count):
        at = 4 + i * FILE_DESCRIPTOR_BYTES
        attributes = struct.unpack_from("<I", data, at + 36)[0]
        high, low = struct.unpack_from("<II", data, at + 64)
        name = data[at + 72:at + 72 + 520].decode("utf-16-le").split("\0")[0]
        out.append((name, high << 32 | low, bool(attributes & 0x10)))
    return out


def queue_action(srv, action):
    """The script actions of this module (module docstring); False when the action is not one."""
    if "selection" in action:
        s = action["selection"]
        data = s.get("data", "")
        data = bytes.fromhex(data["hex"]) if isinstance(data, dict) else _bytes(data)
        srv.send_packet(OP_SELECTION, selection_data(s.get("type", 1), s.get("destination", 0), s.get("last", True),
                                                     data))
    elif "clipboard_stop" in action:
        srv.send_packet(OP_CLIPBOARD_STOP, b"")
    elif "spool_changed" in action:
        srv.send_packet(OP_SPOOL_CHANGED, b"")
    elif "listing_end" in action:
        srv.send_packet(OP_DIRECTORY_ENTRY, b"")
    elif "transfer_end" in action:
        e = action["transfer_end"]
        srv.send_packet(OP_TRANSFER_END, transfer_end(e["operation"], e.get("result", 0), e.get("first", b""),
                                                      e.get("second", b"")))
    else:
        return False
    return True


def peer_from_script(options):
    """A FilePeer from the script's "files" object."""
    peer = FilePeer(options.get("root"), options.get("block", 65536))
    for name in ("abort_after", "fail_listing", "ask_overwrite", "fetch_client_files", "list_block", "clipboard_late"):
        if name in options:
            setattr(peer, name, options[name])
    peer.clipboard_files = [(name, None if content is None else _bytes(content))
                            for name, content in options.get("clipboard_files", [])]
    peer.clipboard_extra = _bytes(options.get("clipboard_extra", b""))
    peer.spool = [(name, _bytes(content), letter, seconds) for name, content, letter, seconds in options.get("spool", [])]
    return peer
