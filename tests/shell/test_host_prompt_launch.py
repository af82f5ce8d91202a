"""The server's prompts in a running session under Wine, against the test server holding its own
P-256 key: the reply prompt of message 54 kind 7 and the startup prompt of the other kinds answer
with their secrets encrypted for the server (opened here with the openssl command line); a kind-2
prompt that asks no field sends environment values only with the user's consent; a server reset
closes an open startup prompt without an answer, and no other prompt opens while it is open; the
launch prompt of server notice 20 answers with request 38 sub-code 26 (OK) or 25 (Cancel).
Arguments: the client (kvlc.exe.so) and the Wine loader; the test command provides the X display
and the Wine prefix."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, HERE)

from testserver import TestServer, prompt  # noqa: E402
from client_runner import configure, run_client  # noqa: E402


class HostPromptLaunch(unittest.TestCase):
    def setUp(self):
        self.key = prompt.PromptKey()
        self.server = None
        self.folder = tempfile.TemporaryDirectory()  # the client's start folder (its settings file)

    def tearDown(self):
        if self.server:
            self.server.stop()
        self.key.close()
        self.folder.cleanup()

    def session(self, packets, answers, expect, settings=None, env=None):
        """Runs the client through a session in which the server sends `packets` once the session
        is open, waits for a request of `expect` (minor, sub_code) and ends the session. Returns
        the request, the exit code and the client's output."""
        srv = self.server = TestServer(tls_flags=1, session="x11", settings=settings or {})
        srv.start()
        srv.expect_request(minor=81, timeout=30)
        srv.send_batch(packets)
        srv.expect_request(minor=expect[0], sub_code=expect[1], timeout=30)
        srv.send_packet(50, b"")
        code, text = run_client(["-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp, "-cookie", "c"],
                                dict({"KVLC_ANSWERS": answers + ",default"}, **(env or {})), cwd=self.folder.name)
        conn = srv.wait_connection()
        found = conn.matching(minor=expect[0], sub_code=expect[1])
        self.assertTrue(found, text)
        return found[0], code, text

    def prompt_message(self, kind, flags, texts):
        texts = list(texts) + [self.key.public_der]
        return (54, prompt.host_prompt(kind, list(flags) + [1], texts))

    def test_the_reply_prompt_sends_each_button_s_reply_encrypted(self):
        for button, reply in ((1, b"retry\r\n"), (2, b"\r\n")):
            with self.subTest(button=button):
                message = self.prompt_message(7, [1, 0, 0, 1, 0, 0], ["node", "", "", "Password:\r", "", ""])
                req, code, text = self.session([message], "24100=%d" % button, (prompt.MINOR_STARTUP_PROMPT, None))
                self.assertEqual(code, 0, text)
                self.assertIn("Answered dialog 24100 \"Password:\r\n\": %d" % button, text)
                flags, texts = prompt.decode_startup_prompt(req)
                # Host and prompt text go back, text 2 says whether the reply may be logged, and
                # the client's own key replaces the server's.
                self.assertEqual(flags, [2, 0, 2, 2, 0, 0, 3])
                self.assertEqual(texts[0], b"node")
                self.assertEqual(texts[2], b"N/A")
                self.assertNotEqual(texts[6], self.key.public_der)
                self.assertEqual(self.key.open(texts[3], texts[6]), reply)
                self.server.stop()
                self.server = None

    def test_the_startup_prompt_answers_its_fields_with_the_password_encrypted(self):
        message = self.prompt_message(0, [2, 2, 2, 0, 1, 1],
                                      ["first.example; second.example", "alice", "s3cret pass", "",
                                       "%KVLC_PROMPT_VALUE%,%c%", "3"])
        req, code, text = self.session([message], "117=1", (prompt.MINOR_STARTUP_PROMPT, None),
                                       env={"KVLC_PROMPT_VALUE": "blue"})
        self.assertEqual(code, 0, text)
        self.assertIn("Answered dialog 117 \"first.example\": 1", text)
        flags, texts = prompt.decode_startup_prompt(req)
        self.assertEqual(flags, [2, 2, 2, 0, 1, 1, 1])
        self.assertEqual(texts[0], b"first.example")
        self.assertEqual(texts[1], b"alice")
        self.assertEqual(self.key.open(texts[2], texts[6]), b"s3cret pass")
        self.assertEqual(texts[4], b"%KVLC_PROMPT_VALUE%=blue,%c%=127.0.0.1")
        self.assertNotIn("s3cret", text)

    def test_a_cancelled_startup_prompt_starts_the_clients_with_text_5(self):
        message = self.prompt_message(0, [2, 0, 0, 0, 0, 1], ["host.example", "", "", "", "", "3"])
        req, code, text = self.session([message], "117=417", (prompt.MINOR_START_CLIENTS, None))
        self.assertEqual(code, 0, text)
        self.assertEqual(req.u16(0), 3)

    def test_a_server_reset_closes_an_open_startup_prompt_without_answering_it(self):
        # The startup prompt stays open (its answer is no button); while it is, a reply prompt is
        # ignored. The reset closes it without telling the server anything; the next reply prompt
        # opens and is answered.
        startup = self.prompt_message(0, [2, 0, 0, 0, 0, 1], ["host.example", "", "", "", "", "3"])
        ignored = self.prompt_message(7, [1, 0, 0, 1, 0, 0], ["node", "", "", "First:", "", ""])
        taken = self.prompt_message(7, [1, 0, 0, 1, 0, 0], ["node", "", "", "Second:", "", ""])
        srv = self.server = TestServer(tls_flags=1, session="x11", settings={})
        srv.start()
        srv.expect_request(minor=81, timeout=30)
        srv.send_batch([startup])
        srv.send_batch([ignored])
        srv.send_packet(18, b"")
        srv.send_batch([taken])
        srv.expect_request(minor=prompt.MINOR_STARTUP_PROMPT, timeout=30)
        srv.send_packet(50, b"")
        code, text = run_client(["-server", "127.0.0.1:%d" % srv.port, "-certfp", srv.certfp, "-cookie", "c"],
                                {"KVLC_ANSWERS": "117=999,24100=2,default"}, cwd=self.folder.name)
        self.assertEqual(code, 0, text)
        conn = srv.wait_connection()
        self.assertIn("Answered dialog 117 \"host.example\": 999", text)
        self.assertIn("another prompt is open; the message is ignored", text)
        self.assertNotIn("First:", text)
        self.assertIn("Answered dialog 24100 \"Second:\": 2", text)
        self.assertEqual(conn.matching(minor=prompt.MINOR_START_CLIENTS), [])
        answers = conn.matching(minor=prompt.MINOR_STARTUP_PROMPT)
        self.assertEqual(len(answers), 1)
        flags, texts = prompt.decode_startup_prompt(answers[0])
        self.assertEqual(texts[0], b"node")
        self.assertEqual(self.key.open(texts[3], texts[6]), b"\r\n")

    def test_a_prompt_that_asks_nothing_sends_environment_values_only_with_consent(self):
        for answer, expect in (("box=6", prompt.MINOR_STARTUP_PROMPT), ("box=7", prompt.MINOR_START_CLIENTS)):
            with self.subTest(answer=answer):
                message = self.prompt_message(2, [0, 0, 0, 0, 1, 1], ["", "", "", "", "%KVLC_PROMPT_VALUE%", "4"])
                req, code, text = self.session([message], answer, (expect, None), env={"KVLC_PROMPT_VALUE": "blue"})
                self.assertEqual(code, 0, text)
                self.assertIn("Answered box \"The server asks for these values of this computer:\n\n"
                              "%KVLC_PROMPT_VALUE%=blue\n\nDo you want to send them?\"", text)
                if expect == prompt.MINOR_STARTUP_PROMPT:
                    flags, texts = prompt.decode_startup_prompt(req)
                    self.assertEqual(texts[4], b"%KVLC_PROMPT_VALUE%=blue")
                else:
                    self.assertEqual(req.u16(0), 4)
                self.server.stop()
                self.server = None

    def test_the_launch_prompt_answers_ok_and_cancel(self):
        settings = {"LaunchPromptTitle": "Before you start", "LaunchPromptText": "First line\\nSecond line"}
        for button, sub_code in ((1, 26), (2, 25)):
            with self.subTest(button=button):
                req, code, text = self.session([(47, b"\x00\x14notice")], "428=%d" % button, (38, sub_code),
                                               settings=settings)
                self.assertIn("Answered dialog 428 \"First line\r\nSecond line\": %d" % button, text)
                self.server.stop()
                self.server = None


if __name__ == "__main__":
    unittest.main(argv=configure(sys.argv), verbosity=2)
