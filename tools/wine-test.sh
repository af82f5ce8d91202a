#!/bin/sh
# Runs one Win32 test program under Wine: wine-test.sh <wine loader> <program> [arguments].
# The output goes through a file and is printed once the program has ended. Wine processes that
# the program starts (the desktop process on first use of a window) inherit its output and may
# outlive it by minutes while other tests keep the desktop busy; with the test runner's pipe as
# output the runner would count the test as running until they end.
# The program starts in a new empty folder: a settings file one test saves in its current folder
# is never read by another.
out=$(mktemp) || exit 2
work=$(mktemp -d) || exit 2
(cd "$work" && exec "$@") >"$out" 2>&1
code=$?
cat "$out"
rm -rf "$out" "$work"
exit $code
