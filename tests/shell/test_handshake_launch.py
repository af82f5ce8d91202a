"""The connection handshake of kvlc.exe as the session server sees it: the settings document
merged over the user's and the global settings files, and the desktop description the program
sends back. Arguments: the client (kvlc.exe.so) and the Wine loader; the test command provides
the X display and the Wine prefix."""

import json
import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)

from testserver import TestServer  # noqa: E402
import client_runner  # noqa: E402
from client_runner import run_client  # noqa: E402

os.environ["KVLC_ANSWERS"] = "default"

# Every member of the description in the order the server reads them.
MEMBER_ORDER = ["root multiple", "root single", "root full screen", "depth", "overloaded pseudo",
                "overloaded true", "monitors", "version", "versions", "kbd param", "mouse param",
                "vid mode", "spaceball", "kbd file", "code page", "desktop info", "desktop hostname",
                "kbd code", "desktop OS", "work area", "video capabilities", "device capabilities",
                "login username", "networks", "host username"]
ALWAYS = ["root multiple", "root single", "root full screen", "depth", "overloaded pseudo",
          "overloaded true", "version", "desktop info", "desktop hostname", "kbd code", "desktop OS",
          "work area", "video capabilities", "device capabilities"]
# What the connection set-up reports before the decoder probe: passthrough, software and any
# H.264 decoding, software and any AV1 decoding.
DECODE_CAPABILITIES = ["VIDEO_CAP_PASSTHROUGH_DECODE", "VIDEO_CAP_SOFTWARE_H264_DECODE",
                       "VIDEO_CAP_ANY_H264_DECODE", "VIDEO_CAP_SOFTWARE_AV1_DECODE",
                       "VIDEO_CAP_ANY_AV1_DECODE"]


def expected_cpu_line():
    """A pattern of the description's CPU line for this machine's processor, from /proc/cpuinfo
    (the client reads the same CPUID under Wine): vendor, brand (which a virtual machine's kernel
    may name otherwise), then the extensions the system enables in the client's order; the
    half-rate AVX mark of AMD processors is not in cpuinfo."""
    info = {}
    with open("/proc/cpuinfo") as f:
        for line in f:
            if not line.strip():
                break
            key, _, value = line.partition(":")
            info[key.strip()] = value.strip()
    flags = set(info.get("flags", "").split())
    features = ""
    if "ssse3" in flags:
        features = " with sse2 ssse3"
        features += " sse4.1" if "sse4_1" in flags else ""
        features += " sse4.2" if "sse4_2" in flags else ""
        avx = ""
        if "avx" in flags:  # the kernel lists it only with its register state enabled
            avx = " avx"
            if "avx2" in flags:
                avx += " avx2(?: halfavx)?" if info.get("vendor_id") == "AuthenticAMD" else " avx2"
                if "avx512f" in flags:
                    avx += " avx512_f" + "".join(suffix for flag, suffix in (
                        ("avx512bw", "_bw"), ("avx512vl", "_vl"), ("avx512vbmi", "_vbmi")) if flag in flags)
            elif info.get("vendor_id") == "AuthenticAMD":
                avx += "(?: halfavx)?"
            avx += " gfni" if "gfni" in flags else ""
        features = re.escape(features) + avx + (" aes" if "aes" in flags else "")
    return "CPU: " + re.escape(info.get("vendor_id", "")) + " .+?" + features + "$"


class Handshake(unittest.TestCase):
    def run_session(self, settings, user_file=None, global_file=None, extra=(), **server_options):
        """One session of the program: the server's settings document, the start folder's
        "settings.jcfg" and its parent's "globalSettings.jcfg" (when given); the server ends the
        session once it has started. Returns the server's connection."""
        work = tempfile.TemporaryDirectory(prefix="kvlc-handshake-", ignore_cleanup_errors=True)
        self.addCleanup(work.cleanup)
        start = os.path.join(work.name, "start")
        os.makedirs(start)
        for folder, name, doc in ((start, "settings.jcfg", user_file),
                                  (work.name, "globalSettings.jcfg", global_file)):
            if doc is not None:
                with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                    json.dump(doc, f)
        srv = TestServer(tls_flags=1, session="x11", token=b"tok", settings=settings)
        for name, value in server_options.items():
            setattr(srv, name, value)
        srv.start()
        self.addCleanup(srv.stop)
        srv.expect_request(minor=81, timeout=30)
        srv.send_packet(50, b"")  # end of session
        code, text = run_client(["-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp, "-cookie", "c",
                                 "-join", "tok", *extra], cwd=start)
        self.assertEqual(code, 0, text)
        conn = srv.wait_connection(timeout=5)
        self.assertIsNotNone(conn.desktop_description, conn.desktop_description_raw)
        return conn

    def check_order(self, description):
        keys = list(description)
        self.assertEqual(keys, [k for k in MEMBER_ORDER if k in description], keys)
        for key in ALWAYS:
            self.assertIn(key, description)

    def test_the_description_follows_the_server_document_over_the_local_files(self):
        # The server's value beats both local files.
        conn = self.run_session({"LogLevel": 2, "XF86Misc": 1}, user_file={"XF86Misc": 0},
                                global_file={"XF86Misc": 0}, extra=("-username", "alice"))
        d = conn.desktop_description
        self.check_order(d)
        # A document this long goes out zlib-compressed (no flag tells the two apart).
        self.assertEqual(conn.desktop_description_raw[:1], b"\x78")

        kbd, mouse = d["kbd param"], d["mouse param"]
        self.assertEqual((kbd["type"], kbd["num lock"]), (0, 0))
        self.assertGreaterEqual(kbd["rate"], 1)
        self.assertEqual(kbd["delay"], 250 * kbd["rate"])
        self.assertEqual((mouse["type"], mouse["baud"], mouse["flags"], mouse["chordmiddle"]), (126, 0, 0, 0))
        self.assertEqual(mouse["emu3enabled"], mouse["emu3timeout"] != 0)
        self.assertEqual(d["login username"], "alice")

        self.assertEqual(d["version"], {"major": 12, "minor": 5, "beta": 4, "update": 9877})
        self.assertEqual((d["depth"], d["desktop OS"]), (24, 13))
        self.assertGreaterEqual(d["overloaded true"], 1)
        self.assertEqual(d["device capabilities"], {"drive": True, "printer": True, "devices": [1, 2, 3, 4, 5]})
        caps = d["video capabilities"]
        for name in DECODE_CAPABILITIES:
            self.assertIs(caps[name], True, name)
        self.assertFalse([name for name, on in caps.items() if on and name.endswith("_ENCODE")])
        self.assertEqual(d["versions"]["system"]["name"], "Windows")
        self.assertEqual(d["versions"]["system"]["arch"], "x86-64")

        info = d["desktop info"].split("\n")
        self.assertEqual(info[:3], ["KVL desktop extended info", "kvlc version: 12.5.4.9877 (64-bit)",
                                    "Host name: " + d["desktop hostname"]])
        self.assertTrue(info[3].startswith("Operating System: "), info)
        self.assertRegex(info[4], expected_cpu_line())  # an x64 machine: no emulation host named
        for i, line in enumerate(info[5:]):
            self.assertTrue(line.startswith("Video Controller %d: " % i), info)
        self.assertEqual(len(info[5:]), len(d["versions"]["video"]))

        # Adapters that are up with unicast addresses; never the loopback interface.
        for adapter, addresses in d.get("networks", {}).items():
            self.assertTrue(addresses, adapter)
            self.assertFalse({"127.0.0.1", "::1"} & set(addresses), adapter)
        if "host username" in d:
            self.assertIn("\\", d["host username"])
        self.assertIsInstance(d["kbd code"], str)

        self.assertTrue(d["monitors"], d)
        self.assertEqual(sum(1 for m in d["monitors"] if m["primary"]), 1)
        self.assertGreater(d["work area"]["width"], 0)
        self.assertGreater(d["work area"]["height"], 0)
        for key in ("root multiple", "root single", "root full screen"):
            self.assertEqual(sorted(d[key]), ["height", "heightMM", "width", "widthMM"])

    def test_the_local_files_fill_what_the_server_leaves_out(self):
        # The settings document comes compressed and the RegisterDevice reply carries extra bytes,
        # read before the accept. Without a user name the member is left out.
        cases = [("the global file fills a key nobody else names", None, {"XF86Misc": 1}, True),
                 ("the user's file beats the global one", {"XF86Misc": 0}, {"XF86Misc": 1}, False)]
        for name, user_file, global_file, keyboard in cases:
            with self.subTest(name):
                conn = self.run_session({"LogLevel": 2}, user_file=user_file, global_file=global_file,
                                        query_desktop={"compress": True, "windows_desktop": True},
                                        register_device={"extra": b"12345678"})
                d = conn.desktop_description
                self.check_order(d)
                self.assertEqual("kbd param" in d, keyboard)
                self.assertEqual("mouse param" in d, keyboard)
                self.assertNotIn("login username", d)
                minors = [r.minor for r in conn.requests if r.major == 140]
                self.assertEqual(minors[:4], [1, 2, 3, 12], minors)


if __name__ == "__main__":
    unittest.main(argv=client_runner.configure(sys.argv) + ["-v"])
