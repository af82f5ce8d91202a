"""Loaded by every Python program the test command starts (tools/test.sh puts this folder first on
PYTHONPATH). A test given its time-out in KVLC_TEST_TIMEOUT (seconds) prints, shortly before the
test runner would end it without a word, where each of its threads is waiting, and ends itself.
Programs that the test starts do not inherit the time-out."""

import faulthandler
import os
import sys

_timeout = os.environ.pop("KVLC_TEST_TIMEOUT", "")
if _timeout.isdigit() and int(_timeout) > 30:
    # What the test printed so far reaches the runner before the traceback.
    try:
        sys.stdout.reconfigure(line_buffering=True)
    except (AttributeError, ValueError):
        pass
    _left = int(_timeout) - max(10, int(_timeout) // 20)
    faulthandler.dump_traceback_later(_left, exit=True)
