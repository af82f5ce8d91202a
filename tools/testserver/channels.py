"""Remote-desktop channel traffic of the session: operation 117 (channel and device set-up) and
118 (pre-parsed device requests, sound and DRDYNVC PDUs), the client's minor-92 answers, the
device-redirect messages of kind-4 devices (operation 131) and the PDUs of the sound channel, all
written from the byte tables."""

import struct
from dataclasses import dataclass

OP_RDP_CHANNEL = 117
OP_DRDYNVC = 118
OP_DEVICE_REDIRECT = 131
MINOR_RDPDR_DATA = 92
MINOR_DEVICE_REDIRECT = 96

TYPE_PRINTER, TYPE_DRIVE, TYPE_SOUND, TYPE_DYNAMIC, TYPE_HOTPLUG = 4, 8, 12, 14, 56
END_MARKER = 0xFFFF


def channel_setup(client, slot, device_type, keyword, length=None):
    """An operation-117 payload; `length` overrides n (a negative one included)."""
    text = keyword.encode() if isinstance(keyword, str) else keyword
    n = len(text) if length is None else length
    return struct.pack("<HHHi", client, slot, device_type, n) + text


def device_request(client, function, device_type, data=b"", slot=0, seed=0, file_id=0, completion=0, length=None):
    """An operation-118 payload: function code MajorFunction * 100 + MinorFunction."""
    n = len(data) if length is None else length
    return struct.pack("<HHHHHBBi", client, function, seed, file_id, completion, slot, device_type, n) + data


def end_marker(client=0):
    return struct.pack("<HH", client, END_MARKER)


@dataclass
class RdpdrData:
    """A minor-92 answer: client index, used bytes, the three 2-digit numbers, the data block."""
    client: int
    used: int
    slot: int
    type: int
    code: int
    data: bytes


def _number(field):
    text = field.split(b"\0")[0]
    return int(text) if text else 0


def decode_rdpdr_data(req):
    body = req.body
    if req.minor != MINOR_RDPDR_DATA or len(body) < 18:
        raise ValueError("not a channel answer")
    used, size, client = struct.unpack_from("<III", body, 0)
    payload = body[12:12 + size]
    return RdpdrData(client=client, used=used, slot=_number(payload[0:2]), type=_number(payload[2:4]),
                     code=_number(payload[4:6]), data=bytes(payload[6:]))


# --- DRDYNVC PDUs (operation 118, type 14) and the XPS print path's channels -----------------
DVC_CREATE, DVC_DATA_FIRST, DVC_DATA, DVC_CLOSE, DVC_CAPABILITY = 1, 2, 3, 4, 5


def dvc_create(channel_id, name):
    """A Create Request PDU with a one-byte channel id."""
    return bytes([DVC_CREATE << 4, channel_id]) + name.encode() + b"\0"


def dvc_data(channel_id, data):
    """A Data PDU with a one-byte channel id (one PDU: the message is short)."""
    return bytes([DVC_DATA << 4, channel_id]) + data


def dvc_pdu(data):
    """A client's DRDYNVC PDU: (command, channel id, the rest)."""
    width = {0: 1, 1: 2, 2: 4, 3: 4}[data[0] & 3]
    channel = int.from_bytes(data[1:1 + width], "little")
    return data[0] >> 4, channel, bytes(data[1 + width:])


def print_message(function, body=b"", interface=0x11, message=1):
    """An "XPSRD" or "TSVCTKT" request: interface id, message id, function id, then the body."""
    return struct.pack("<III", interface, message, function) + body


# --- file requests of printers (operation 118, type 4) and drives (type 8): the bodies -------
FILE_OPEN, FILE_CREATE = 1, 2
FILE_STANDARD_INFORMATION = 5


def create_request(path, disposition, options=0, access=0x1F01FF, share=7, attributes=0x80):
    """A create request's body: access, allocation size, attributes, sharing, disposition, options,
    the path's length and the path (UTF-16 with its zero)."""
    name = path.encode("utf-16-le") + b"\0\0"
    return struct.pack("<IQIIIII", access, 0, attributes, share, disposition, options, len(name)) + name


def read_request(length, offset=0):
    return struct.pack("<IQ", length, offset) + bytes(20)


def write_request(data, offset=0):
    """A write request's body: Length, Offset, 20 bytes of padding, the data."""
    return struct.pack("<IQ", len(data), offset) + bytes(20) + data


def query_information(info_class, length=0):
    return struct.pack("<II", info_class, length) + bytes(24)


def set_information(info_class, data):
    """A set-information request's body: the class, the data's length, 24 bytes of padding, the data."""
    return struct.pack("<II", info_class, len(data)) + bytes(24) + data


def rename_information(path, replace=0):
    """FileRenameInformation: ReplaceIfExists, RootDirectory, the name's length and the name (UTF-16
    with its zero)."""
    name = path.encode("utf-16-le") + b"\0\0"
    return struct.pack("<BBI", replace, 0, len(name)) + name


@dataclass
class IoCompletion:
    """A device I/O completion: the device (the slot), completion id, status and the body."""
    device: int
    completion: int
    status: int
    body: bytes


def decode_io_completion(answer):
    """The completion in a minor-92 answer's used bytes ("rDCI", device, completion, status)."""
    data = answer.data[:answer.used]
    if len(data) < 16 or data[:4] != b"rDCI":
        raise ValueError("not a device I/O completion")
    device, completion, status = struct.unpack_from("<III", data, 4)
    return IoCompletion(device, completion, status, bytes(data[16:]))


# --- kind-4 devices (operation 131) ----------------------------------------------------------
def device_create(device_id, kind, name):
    text = name.encode()
    return struct.pack("<BIBI", 1, device_id, kind, len(text)) + text


def device_destroy(device_id):
    return struct.pack("<BI", 2, device_id)


def device_raw(device_id, data):
    return struct.pack("<BII", 5, device_id, len(data)) + data


def device_data(device_id, completion, control, data=b"", out_length=0):
    """Sub-operation 3: an I/O control call with its input and the output length it asks for."""
    return struct.pack("<BIIIII", 3, device_id, completion, control, len(data), out_length) + data


def device_event(event_type, ok=0, vendor=0, product=0):
    """Sub-operation 4: type 1 is the answer to a USB release request."""
    tail = struct.pack("<III", ok, vendor, product) if event_type == 1 else b""
    return struct.pack("<BII", 4, 0, event_type) + tail


def device_next_chunk():
    return b"\x07"


@dataclass
class DeviceRecord:
    """A minor-96 request: `form` 1 creation answer, 3 I/O answer, 4 event, 5 raw data, 6 raw chunk."""
    form: int
    device: int
    status: int = 0
    completion: int = 0
    control: int = 0
    kind: int = 0
    event: int = 0
    data: bytes = b""


def decode_device_record(req):
    body = req.body
    form, device = struct.unpack_from("<II", body, 0)
    if form == 1:
        return DeviceRecord(form, device, status=struct.unpack_from("<I", body, 8)[0])
    if form == 3:
        completion, control, status, n = struct.unpack_from("<IIII", body, 8)
        return DeviceRecord(form, device, status=status, completion=completion, control=control,
                            data=bytes(body[24:24 + n]))
    if form == 4:
        kind, event, n = struct.unpack_from("<HHI", body, 8)
        return DeviceRecord(form, device, kind=kind, event=event, data=bytes(body[16:16 + n]))
    n = struct.unpack_from("<I", body, 8)[0]
    return DeviceRecord(form, device, data=bytes(body[12:12 + n]))


def decode_device_request(req):
    """A minor-96 request: (kind, device id, data) for raw chunks (kinds 5 and 6), (1, id, status)
    for creation answers."""
    record = decode_device_record(req)
    if record.form == 1:
        return record.form, record.device, record.status
    return record.form, record.device, record.data


# --- the sound channel's PDUs ---------------------------------------------------------------
def audio_format(tag, channels, rate, bits, block_align=None, extra=b""):
    align = block_align if block_align is not None else channels * bits // 8
    return struct.pack("<HHIIHHH", tag, channels, rate, rate * align, align, bits, len(extra)) + extra


def sound_formats(formats, version=6, last_block=0):
    body = struct.pack("<IIIHHBHB", 0, 0, 0, 0, len(formats), last_block, version, 0) + b"".join(formats)
    return struct.pack("<BBH", 7, 0, len(body)) + body


def sound_wave2(stamp, format_no, block, data):
    body = struct.pack("<HHB3xI", stamp, format_no, block, 0) + data
    return struct.pack("<BBH", 13, 0, len(body)) + body


def sound_pdus(data):
    """The client's sound PDUs in one answer's data: (msgType, body) pairs."""
    out, at = [], 0
    while at + 4 <= len(data):
        kind, _, size = struct.unpack_from("<BBH", data, at)
        out.append((kind, data[at + 4:at + 4 + size]))
        at += 4 + size
    return out
