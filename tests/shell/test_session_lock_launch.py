"""The session-lock gate in the program's launch under Wine: a locked launch shows the lock dialog
before anything connects, and leaving it ends the client with a failure code without a
connection; a launch with only half of the lock data connects without the dialog. Arguments: the
client (kvlc.exe.so) and the Wine loader; the test command provides the X display and the Wine
prefix."""

import base64
import hashlib
import os
import socket
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from client_runner import configure, run_client  # noqa: E402


def lock_data(launch, password, salt=b"0123456789abcdef"):
    digest = hashlib.pbkdf2_hmac("sha256", (launch + password).encode(), salt, 1000, 32)
    return base64.b64encode(salt).decode() + ":" + base64.b64encode(digest).decode()



class SessionLockLaunch(unittest.TestCase):
    def setUp(self):
        # Where the client would connect: a listener that counts connections and closes each at
        # once, so that a client that connects fails fast.
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.accepted = 0
        self.thread = threading.Thread(target=self.accept_all, daemon=True)
        self.thread.start()

    def accept_all(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def tearDown(self):
        self.listener.close()

    def connections(self):
        return self.accepted

    def launch(self, env):
        port = self.listener.getsockname()[1]
        base = {"KVLC_ANSWERS": "24105=2,default", "KVLTITLE": "KVL - lockhost:12",
                "KVLSESSIONNAME": "work", "SESSIONLOCKTIMEOUT": "15",
                "SESSIONLOCKUSERGROUP": "staff", "KVLUSERLOGINNAME": "alice"}
        base.update(env)
        return run_client(["-server", "127.0.0.1:%d" % port, "-cookie", "x"], base)

    def test_leaving_the_lock_dialog_ends_the_launch_before_it_connects(self):
        code, text = self.launch({"SESSIONLAUNCH": "L-1", "SESSIONDATA": lock_data("L-1", "pw")})
        self.assertEqual(code, 1, text)
        self.assertIn("dialog 24105", text)
        self.assertIn("Your session work has been locked due to 15 minute(s)", text)
        self.assertIn("the session was not unlocked", text)
        self.assertEqual(self.connections(), 0, text)

    def test_half_of_the_lock_data_shows_no_dialog(self):
        for env in ({"SESSIONLAUNCH": "L-1", "SESSIONDATA": ""},
                    {"SESSIONLAUNCH": "", "SESSIONDATA": lock_data("L-1", "pw")}):
            with self.subTest(env=env):
                code, text = self.launch(env)
                self.assertNotIn("dialog 24105", text)
                self.assertGreaterEqual(self.connections(), 1, text)


if __name__ == "__main__":
    unittest.main(argv=configure(sys.argv), verbosity=2)
