#!/usr/bin/python3
"""Time from the server's end of the session (operation 50) to the program's exit, through the
real client under Wine against the test server, on a session with a GL window whose context is
current (the heaviest teardown of the usual sessions). Prints the median and the slowest of the
runs.

The program's windows are unmanaged in the benchmark's own Wine prefix: without a window manager
(Xvfb has none) Wine waits up to 2 s at each hide of a managed window for a manager that never
answers, which is the test machine's cost, not the client's.

Usage: /usr/bin/python3 bench/session_end.py [runs]   (5 by default)
Environment: KVLC_BUILD (the build folder, build/ by default). Starts its own Xvfb; the Wine
prefix is made in <build>/bench-wineprefix on the first run (about 20 s).
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tools"))

from testserver import TestServer, glx, wire  # noqa: E402

WINE_DIR = "/usr/lib/wine"
ROOT, GL_WINDOW, CONTEXT, VISUAL = 0x00200001, 0x00200003, 0x00200100, 0x21


def start_xvfb():
    """An Xvfb on a free display; returns (process, display text)."""
    read, write = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                             "-noreset"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        raise SystemExit("Xvfb did not start")
    return proc, ":" + number


def prepare_prefix(env):
    """Makes the prefix once and marks the program's windows unmanaged."""
    if not os.path.exists(os.path.join(env["WINEPREFIX"], "system.reg")):
        subprocess.run([WINE_DIR + "/wine64", "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    with tempfile.NamedTemporaryFile("w", suffix=".reg", delete=False) as reg:
        reg.write('REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\kvlc.exe\\X11 Driver]\n'
                  '"Managed"="N"\n')
    try:
        subprocess.run([WINE_DIR + "/wine64", "reg", "import", "Z:" + reg.name.replace("/", "\\")], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    finally:
        os.unlink(reg.name)


def one_run(client, env):
    """One session; returns the seconds from operation 50 leaving the server to the exit."""
    srv = TestServer(tls_flags=1, session="x11", settings={"LogLevel": 1, "MultipleWindowMode": 0,
                                                           "ShowServerStatus": 0, "Width": 640, "Height": 480})
    srv.start()
    try:
        srv.expect_request(minor=81, timeout=60)
        srv.send_batch([(wire.OP_CREATE_DRAWABLE, wire.create_drawable(ROOT, 0, 640, 480, 24))])
        srv.send_packet(glx.OP_VISUALS, glx.visual(VISUAL))
        srv.send_batch([
            (wire.OP_CREATE_WINDOW, wire.create_window(GL_WINDOW, ROOT, 40, 30, 256, 256, 0, VISUAL)),
            (wire.OP_MAP_WINDOW, wire.map_window(GL_WINDOW)),
        ])
        srv.send_packet(glx.OP_GLX, glx.message(1, glx.create_context(CONTEXT, VISUAL), sequence=1))
        srv.send_packet(glx.OP_GLX, glx.message(1, glx.make_current(GL_WINDOW, CONTEXT, 0), sequence=2))
        srv.expect_request(minor=glx.REPLY_MINOR, timeout=60)
        sent = []
        srv.call(lambda conn: sent.append(time.monotonic()))
        srv.send_packet(50, b"")
        # In a folder of its own: the client keeps its window placement in its start folder.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryDirectory() as folder:
            proc = subprocess.Popen([WINE_DIR + "/wine64", client, "-server", "127.0.0.1:%d" % srv.port, "-certfp",
                                     srv.certfp, "-cookie", "c"], env=env, cwd=folder, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT)
            code = proc.wait(timeout=120)
            ended = time.monotonic()
        if code != 0 or not sent:
            raise SystemExit("the session did not end normally (exit code %s)" % code)
        return ended - sent[0]
    finally:
        srv.stop()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    build = os.path.join(TOP, os.environ.get("KVLC_BUILD", "build"))
    subprocess.run(["cmake", "--build", build, "-j", "4", "--target", "kvlc"], check=True, stdout=subprocess.DEVNULL)
    client = os.path.join(build, "src", "shell", "kvlc.exe.so")
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, WINEPREFIX=os.path.join(build, "bench-wineprefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree=;mshtml=", KVLC_ANSWERS="default")
    try:
        prepare_prefix(env)
        times = [one_run(client, env) for _ in range(runs)]
    finally:
        subprocess.run([WINE_DIR + "/wineserver", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        xvfb.kill()
        xvfb.wait()
    print("session end after operation 50: median %.3f s, slowest %.3f s (%d runs; load %s)"
          % (statistics.median(times), max(times), runs, " ".join(open("/proc/loadavg").read().split()[:3])))


if __name__ == "__main__":
    main()
