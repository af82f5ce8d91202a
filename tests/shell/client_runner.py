"""Runs the client program under Wine for the launch tests: their arguments are the client
(kvlc.exe.so) and the Wine loader; the test command provides the X display and the Wine prefix."""

import contextlib
import os
import random
import socket
import subprocess
import sys
import tempfile
import time

CLIENT = None
WINE = None
WATCHDOG = 90  # seconds a client run may take


def configure(argv):
    """Takes the client and the Wine loader from the test's command line; returns the arguments
    left for unittest."""
    global CLIENT, WINE
    CLIENT, WINE = argv[1], argv[2]
    return argv[:1]


def start_folder():
    """A new empty start folder for one client run (where the client reads and saves its settings
    file), so no run sees what another saved: a TemporaryDirectory (`name`, `cleanup()`)."""
    return tempfile.TemporaryDirectory(prefix="kvlc-start-", ignore_cleanup_errors=True)


def run_client(args, env=None, watchdog=None, cwd=None, client=None):
    """Runs the client; returns (exit code, its output text). A run that outlives the watchdog
    is killed and fails the test. The output goes to a file, not a pipe: Wine processes that the
    client starts (the desktop process) inherit it and may outlive the client, and waiting for
    the end of a pipe would wait for them too. `cwd` is the client's start folder (where it keeps
    its settings files; a new empty one when not given); `client` runs another copy of the
    program."""
    watchdog = watchdog or WATCHDOG
    with tempfile.TemporaryFile() as out, start_folder() as fresh:
        proc = subprocess.Popen([WINE, client or CLIENT] + list(args), stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, env=dict(os.environ, **(env or {})), cwd=cwd or fresh)
        try:
            code = proc.wait(timeout=watchdog)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            code = None
        out.seek(0)
        text = out.read().decode("utf-8", "replace")
    if code is None:
        raise AssertionError("the client did not return within %d s: %s" % (watchdog, text))
    return code, text


def own_caption(name):
    """A main window caption (the "CustomTitle" setting) that tells this test's client from those
    of tests running beside it on the shared desktop: the probe's "wait <caption>" finds it."""
    return "%s-%d" % (name, os.getpid())


def run_probe(probe, folder, *steps, timeout=150):
    """Runs the window probe (file_manager_probe.exe.so) on `steps`, its script and output kept in
    `folder`: (exit code, 0 or the failed step's number; its output lines)."""
    script = os.path.join(folder, "probe.txt")
    with open(script, "w", encoding="utf-8") as f:
        f.write("".join(step + "\n" for step in steps))
    win32 = "Z:" + script.replace("/", "\\")
    code = subprocess.run([WINE, probe, win32, win32 + ".out"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.STDOUT, timeout=timeout).returncode
    out = script + ".out"
    if not os.path.exists(out):
        return code, []
    with open(out, encoding="utf-8") as f:
        return code, f.read().splitlines()


def end_session(srv, proc, timeout=60):
    """Ends the session from the test server (its end-of-session packet) and waits for the client
    running it; returns the client's exit code."""
    srv.send_packet(50, b"")
    return proc.wait(timeout=timeout)


def stop_client(proc):
    """For tearDown: kills a client still running and waits for it. The Wine loader runs the
    program in the process it was started as, so this ends the client itself."""
    if proc is None:
        return
    if proc.poll() is None:
        proc.kill()
    proc.wait()



class ScriptedSession:
    """For unittest.TestCase classes: `session(settings, script)` starts a test server with those
    settings, waits for the session's start, lets `script(server)` play, ends the session and runs
    the client joining it; returns (the server's connection, the client's output). The client must
    exit with 0. The test server's package (tools/) must be importable."""

    def setUp(self):
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()

    def session(self, settings, script):
        from testserver import TestServer
        srv = self.server = TestServer(tls_flags=1, session="x11", token=b"tok", settings=settings)
        srv.start()
        srv.expect_request(minor=81, timeout=30)
        script(srv)
        srv.send_packet(50, b"")  # end of session
        code, text = run_client(["-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp, "-cookie", "c",
                                 "-join", "tok"])
        self.assertEqual(code, 0, text)
        return srv.wait_connection(timeout=5), text


@contextlib.contextmanager
def client_on(srv, args=("-cookie", "c")):
    """Runs the client on the started test server's session for the block: the server is stopped
    after it, a client still running is killed; when the block fails the client's last output
    is printed. The block may wait for the client (`proc.wait`)."""
    proc = None
    out = tempfile.TemporaryFile()
    folder = start_folder()
    try:
        command = [WINE, CLIENT, "-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp] + list(args)
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                cwd=folder.name)
        yield proc
    except BaseException:
        out.seek(0)
        print(out.read().decode("utf-8", "replace")[-3000:])
        raise
    finally:
        stop_client(proc)
        srv.stop()
        out.close()
        folder.cleanup()


def record_null_sink(rate, run, min_bytes=9600):
    """Records the test command's PulseAudio null sink (its monitor "kvlc.monitor") as raw 16-bit
    stereo at `rate` while `run(recorded)` plays and half a second after; `recorded()` gives the
    bytes recorded so far (what the sink has played). `run` starts once the recording has begun:
    at least `min_bytes` written (parec makes its file before it is connected); a recording that
    has not begun within 60 s fails the test. Returns (run's result, the bytes)."""
    with tempfile.TemporaryDirectory() as folder:
        raw = os.path.join(folder, "monitor.raw")
        with open(os.path.join(folder, "parec.log"), "wb") as log:
            parec = subprocess.Popen(["parec", "--raw", "--format=s16le", "--rate=%d" % rate, "--channels=2",
                                      "--latency-msec=20", "--device=kvlc.monitor", "--file-format=raw", raw],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(raw) or os.path.getsize(raw) < min_bytes:
                if time.monotonic() > deadline:
                    raise AssertionError("parec recorded nothing of the null sink's monitor within 60 s")
                time.sleep(0.05)
            result = run(lambda: read_file(raw))
            time.sleep(0.5)
        finally:
            parec.terminate()
            parec.wait()
        return result, read_file(raw)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def free_port_below_ephemeral():
    """A free port below the system's ephemeral range, so that no outgoing connection of another
    test takes it while it waits unused."""
    while True:
        port = random.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
