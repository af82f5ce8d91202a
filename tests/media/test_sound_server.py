"""The local sound server end to end: kvlc.exe under Wine, with "EnablePulseAudio" from the test
server, starts Debian's pulseaudio through a launcher at the daemon's executable path
(3rdParty/PulseAudio/pulseaudio.exe beside the program) and ends it with the session.
Arguments: the client (kvlc.exe.so), the Wine loader and the launcher (pulse_launcher.exe.so)."""

import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))

from testserver import TestServer  # noqa: E402
import client_runner as runner  # noqa: E402

# Every box of the client is answered with its default button.
os.environ["KVLC_ANSWERS"] = "default"

CLIENT = LAUNCHER = PLAYER = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listeners(port):
    """The local addresses (hex, as /proc/net gives them) listening on the TCP port."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                address, hex_port = fields[1].rsplit(":", 1)
                if int(hex_port, 16) == port and fields[3] == "0A":  # LISTEN
                    found.append(address)
    return found


def pactl_info(port, cookie):
    env = dict(os.environ, PULSE_SERVER="tcp:127.0.0.1:%d" % port, PULSE_COOKIE=cookie)
    env.pop("PULSE_CLIENTCONFIG", None)
    return subprocess.run(["pactl", "info"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=20).returncode


class SoundServer(unittest.TestCase):
    def setUp(self):
        self.server = None
        self.top = tempfile.mkdtemp(prefix="kvlc-sound-")
        # The program's folder with the daemon's executable path, and a start directory with "Log".
        shutil.copy(CLIENT, os.path.join(self.top, "kvlc.exe.so"))
        daemon_dir = os.path.join(self.top, "3rdParty", "PulseAudio")
        os.makedirs(daemon_dir)
        shutil.copy(LAUNCHER, os.path.join(daemon_dir, "pulseaudio.exe"))
        self.work = os.path.join(self.top, "work")
        os.makedirs(os.path.join(self.work, "Log"))

    def tearDown(self):
        if self.server:
            self.server.stop()
        shutil.rmtree(self.top, ignore_errors=True)

    def start_server(self, port, script):
        srv = TestServer(tls_flags=1, session="x11", token=b"tok",
                         settings={"EnablePulseAudio": 1, "PulseCustomPort": port, "LogPulseAudioInfo": 1})
        srv.start()
        srv.expect_request(minor=81, timeout=30)
        script(srv)
        srv.send_packet(50, b"")
        return srv

    def run_client(self, srv=None):
        srv = srv or self.server
        return runner.run_client(["-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp, "-cookie", "c",
                                  "-join", "tok"], client=os.path.join(self.top, "kvlc.exe.so"), cwd=self.work)

    def test_the_daemon_admits_only_cookie_holders_on_loopback_and_ends_with_the_session(self):
        port = free_port()
        checks = {}

        def while_running(conn):
            cookie = os.path.join(self.work, "PulseAudio.cookie")
            deadline = time.time() + 30
            while time.time() < deadline and not listeners(port):
                time.sleep(0.2)
            checks["listeners"] = listeners(port)
            checks["with cookie"] = pactl_info(port, cookie)
            wrong = os.path.join(self.top, "wrong.cookie")
            with open(wrong, "wb") as f:
                f.write(os.urandom(256))
            checks["wrong cookie"] = pactl_info(port, wrong)
            checks["no cookie"] = pactl_info(port, "/nonexistent/cookie")
            checks["cookie mode"] = stat.S_IMODE(os.stat(cookie).st_mode) if os.path.exists(cookie) else None

        srv = self.server = TestServer(tls_flags=1, session="x11", token=b"tok",
                                       settings={"EnablePulseAudio": 1, "PulseCustomPort": port, "LogPulseAudioInfo": 1})
        srv.start()
        srv.expect_request(minor=81, timeout=30)
        srv.call(while_running)
        srv.send_packet(50, b"")
        code, text = self.run_client()
        log = os.path.join(self.work, "Log", "SoundServer.%d.log" % port)
        daemon_log = "(no daemon log)"
        if os.path.exists(log):
            with open(log, errors="replace") as f:
                daemon_log = f.read()
        self.assertEqual(code, 0, text)
        details = text + "\n--- daemon log ---\n" + daemon_log
        # Only 127.0.0.1 (0100007F) listens, and only cookie holders get in.
        self.assertEqual(checks.get("listeners"), ["0100007F"], details)
        self.assertEqual(checks["with cookie"], 0, details)
        self.assertNotEqual(checks["wrong cookie"], 0, details)
        self.assertNotEqual(checks["no cookie"], 0, details)
        # The cookie's access list names the user alone; Wine shows that as no access for others
        # (it derives the group bits on its own).
        self.assertIsNotNone(checks["cookie mode"])
        self.assertEqual(checks["cookie mode"] & 0o007, 0, oct(checks["cookie mode"]))
        # The configuration was written, and the last user's stop ended the daemon.
        self.assertTrue(os.path.exists(os.path.join(self.work, "PulseAudio.ini")))
        self.assertIn("Sound Server: terminated PID", text)
        deadline = time.time() + 10
        while time.time() < deadline and listeners(port):
            time.sleep(0.2)
        self.assertEqual(listeners(port), [], details)

    def test_two_clients_share_one_daemon_which_the_last_one_ends(self):
        port = free_port()
        first_may_end = threading.Event()
        second = {}

        def hold(conn):
            deadline = time.time() + 30
            while time.time() < deadline and not listeners(port):
                time.sleep(0.2)
            # The second client runs its whole session meanwhile.
            srv_b = self.start_server(port, lambda srv: None)
            try:
                second["code"], second["text"] = self.run_client(srv_b)
            finally:
                srv_b.stop()
            second["listeners after"] = listeners(port)
            first_may_end.set()

        self.server = self.start_server(port, lambda srv: srv.call(hold))
        code, text = self.run_client()
        self.assertTrue(first_may_end.is_set(), text)
        self.assertEqual(second["code"], 0, second["text"])
        self.assertIn("Sound Server: using existing daemon PID", second["text"])
        self.assertNotIn("terminated PID", second["text"])
        self.assertEqual(second["listeners after"], ["0100007F"], second["text"])
        self.assertEqual(code, 0, text)
        self.assertIn("Sound Server: terminated PID", text)

    def hold_record(self, port, pid, users):
        """Starts a process that holds the port's shared record (pid "self" names itself)."""
        ready = os.path.join(self.top, "ready")
        out = tempfile.TemporaryFile()
        self.addCleanup(out.close)
        holder = subprocess.Popen([runner.WINE, PLAYER, "hold", str(port), str(pid), str(users),
                                   "Z:" + ready.replace("/", "\\")], stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (holder.kill(), holder.wait()))
        deadline = time.time() + 30
        while time.time() < deadline and not os.path.exists(ready):
            time.sleep(0.2)
        self.assertTrue(os.path.exists(ready), "the record holder did not start")
        return holder

    def test_a_recorded_process_that_is_not_the_daemon_is_never_ended(self):
        port = free_port()
        holder = self.hold_record(port, "self", 0)
        self.server = self.start_server(port, lambda srv: srv.stall(1))
        code, text = self.run_client()
        self.assertEqual(code, 0, text)
        # Taken for a running daemon, then not ended: it is another program.
        self.assertIn("Sound Server: using existing daemon PID", text)
        self.assertNotIn("terminated PID", text)
        self.assertIsNone(holder.poll(), "the recorded process was ended")

    def test_a_record_of_a_daemon_that_is_gone_is_repaired(self):
        port = free_port()
        self.hold_record(port, 0x7FFFFFF0, 5)
        # A configuration of the user's own stays as it is.
        config = os.path.join(self.work, "PulseAudio.ini")
        own = b"load-module module-null-sink sink_name=output\r\nset-default-sink output\r\n"
        with open(config, "wb") as f:
            f.write(own)
        seen = {}

        def while_running(conn):
            deadline = time.time() + 30
            while time.time() < deadline and not listeners(port):
                time.sleep(0.2)
            seen["listeners"] = listeners(port)

        self.server = self.start_server(port, lambda srv: srv.call(while_running))
        code, text = self.run_client()
        self.assertEqual(code, 0, text)
        self.assertNotIn("using existing daemon", text)
        self.assertEqual(seen["listeners"], ["0100007F"], text)
        self.assertIn("Sound Server: terminated PID", text)
        with open(config, "rb") as f:
            self.assertEqual(f.read(), own)

if __name__ == "__main__":
    CLIENT, runner.WINE, LAUNCHER, PLAYER = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    unittest.main(argv=[sys.argv[0], "-v"])
