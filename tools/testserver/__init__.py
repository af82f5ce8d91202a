"""Session test server: a scripted peer of the client on loopback (see server.py and README.md).

    import sys; sys.path.insert(0, "<repository>/tools")
    from testserver import TestServer, ProxyReply, wire
"""

from . import channels, files, glx, prompt, wire, xwindows
from .server import Connection, ProxyReply, StepCue, TestServer
from .tls import Channel, PeerClosed, ProtocolError, TlsIdentity

__all__ = ["Channel", "Connection", "PeerClosed", "ProtocolError", "ProxyReply", "StepCue", "TestServer",
           "TlsIdentity", "channels", "files", "glx", "wire", "xwindows"]
