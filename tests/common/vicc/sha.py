# The old "sha" module the card emulator falls back to when no PyCrypto is installed.
from hashlib import sha1 as new

digest_size = 20
