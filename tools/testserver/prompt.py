"""The server's side of the host prompts (message 54): its own P-256 key, the message's payload,
the client's answer (request minor 37) taken apart, and answers opened with the openssl command
line (ECDH with the client's DER key; the raw secret is the AES-256-CBC key of base64(IV +
ciphertext))."""

import base64
import os
import struct
import subprocess
import tempfile

MINOR_STARTUP_PROMPT = 37
MINOR_START_CLIENTS = 36


def host_prompt(kind, flags, texts):
    """Payload of message 54: kind, seven presence flags, then each flagged text with its 16-bit
    little-endian length."""
    out = bytes([kind]) + bytes(flags)
    for flag, text in zip(flags, texts):
        if flag:
            data = text if isinstance(text, bytes) else text.encode()
            out += struct.pack("<H", len(data)) + data
    return out


def decode_startup_prompt(req):
    """The seven flags and texts (bytes) of a minor-37 request; texts of flag 0 are empty."""
    body = req.body
    flags = list(body[:7])
    offset = 8
    texts = []
    for flag in flags:
        if not flag:
            texts.append(b"")
            continue
        n = struct.unpack_from("<H", body, offset)[0]
        texts.append(bytes(body[offset + 2:offset + 2 + n]))
        offset += 2 + n
    return flags, texts


class PromptKey:
    """A P-256 key pair of the server made by the openssl command line, in a folder of its own."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory()
        self.pem = os.path.join(self._dir.name, "server.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", self.pem], check=True, capture_output=True)
        self.public_der = subprocess.run(["openssl", "pkey", "-in", self.pem, "-pubout", "-outform", "DER"],
                                         check=True, capture_output=True).stdout

    def close(self):
        self._dir.cleanup()

    def secret(self, client_der):
        """The raw ECDH secret with the client's DER public key (openssl pkeyutl -derive)."""
        peer = os.path.join(self._dir.name, "client.der")
        with open(peer, "wb") as f:
            f.write(client_der)
        return subprocess.run(["openssl", "pkeyutl", "-derive", "-inkey", self.pem, "-peerkey", peer,
                               "-peerform", "DER"], check=True, capture_output=True).stdout

    def open(self, sealed, client_der):
        """The plaintext of base64(IV + AES-256-CBC ciphertext) (openssl enc -d)."""
        raw = base64.b64decode(sealed, validate=True)
        key = self.secret(client_der)
        return subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", key.hex(), "-iv", raw[:16].hex()],
                              input=raw[16:], check=True, capture_output=True).stdout
