#!/usr/bin/env python3
"""The performance panel's page (resources/panel-page.html) in a real headless browser.

The browser runtime's host object (window.chrome.webview) is stood in by a small script that
records what the page posts and plays the client's messages as the client sends them: the
script the client injects after navigation (read from the client's source), then envelopes built
as the client builds them. The page's state after each step (what it shows, what it drew, what it
posted) is written into the document, which the browser dumps. Nothing is fetched from the
network. Exits 77 (skipped) when the browser is not installed.

Usage: test_panel_page.py [source folder]
"""
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
BROWSERS = ("chromium-headless-shell", "chromium")


def injected_script(top):
    """The client's injected script: the string literals of kPanelInjectedScript, joined."""
    source = open(os.path.join(top, "src/shell/HtmlWindow.cpp"), encoding="utf-8").read()
    block = re.search(r"const char kPanelInjectedScript\[\] =(.*?);\n", source, re.S).group(1)
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', block)
    return "".join(parts).replace('\\"', '"').replace("\\\\", "\\")


def envelope(kind, payload):
    """The text the client posts with PostWebMessageAsJson (type unescaped, payload JSON)."""
    return '{ "type":"' + kind + '","payload":' + payload + "}"


def series(latest, before=None):
    """A counter series of 60 slots, the latest second at element 59."""
    values = [None] * 60
    values[59] = latest
    if before is not None:
        values[58] = before
    return values


# Statistics as the client prints them: counters by name, their series by member name.
STATUS = json.dumps({
    "frames": {"second": [float(i % 7) for i in range(59)] + [1234.0], "minute": series(20.0),
               "hour": series(20.0), "day": series(20.0), "name": "Frames per second"},
    "roundTrip": {"second": series(None, 2.5), "minute": series(None), "hour": series(None),
                  "day": series(None), "max": 80},
}, separators=(",", ":"))
SETTINGS = json.dumps({"Realtimeview": 0, "lang": "fra"}, separators=(",", ":"))

# The stand-in host object: exists before the page's own script runs, as the runtime's does.
HOST = r"""
<script>
window.kvlcPosted = [];
window.kvlcListeners = [];
window.chrome = window.chrome || {};
window.chrome.webview = {
  postMessage: function (m) { window.kvlcPosted.push(m); },
  addEventListener: function (type, f) { if (type === "message") window.kvlcListeners.push(f); }
};
</script>
"""

# The client's side after navigation: inject, then play messages and take snapshots in order.
PLAY = r"""
<pre id="kvlc-result"></pre>
<script>
(function () {
  var steps = %(steps)s, snapshots = {};
  function deliver(text) {
    var data = JSON.parse(text);
    window.kvlcListeners.forEach(function (f) { f({data: data}); });
  }
  function inked(canvas) {
    var d = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data, n = 0;
    for (var i = 3; i < d.length; i += 4) if (d[i]) ++n;
    return n;
  }
  function snapshot() {
    var rows = [];
    document.querySelectorAll("#client .counter").forEach(function (row) {
      var canvas = row.querySelector("canvas");
      rows.push({name: row.querySelector(".name").textContent, value: row.querySelector(".value").textContent,
                 ink: inked(canvas), canvasShown: getComputedStyle(canvas).display !== "none"});
    });
    return {posted: window.kvlcPosted.slice(), bodyClass: document.body.className,
            waiting: getComputedStyle(document.getElementById("waiting")).display !== "none",
            controlsShown: getComputedStyle(document.getElementById("controls")).display !== "none",
            rows: rows};
  }
  function run(i) {
    if (i === steps.length) {
      document.getElementById("kvlc-result").textContent = JSON.stringify(snapshots);
      return;
    }
    var step = steps[i];
    setTimeout(function () {
      if (step.inject) eval(step.inject);
      if (step.deliver) deliver(step.deliver);
      if (step.apply) {
        document.getElementById("experience").value = step.apply[0];
        document.getElementById("bandwidth").value = step.apply[1];
        document.getElementById("apply").click();
      }
      if (step.snapshot) snapshots[step.snapshot] = snapshot();
      run(i + 1);
    }, step.after || 0);
  }
  run(0);
})();
</script>
"""


def run_page(browser, page, steps, folder):
    head = page.index("<head>") + len("<head>")
    body_end = page.rindex("</body>")
    text = page[:head] + HOST + page[head:body_end] + PLAY % {"steps": json.dumps(steps)} + page[body_end:]
    path = os.path.join(folder, "panel.html")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    profile = os.path.join(folder, "profile")
    out = subprocess.run(
        [browser, "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--no-first-run", "--user-data-dir=" + profile, "--virtual-time-budget=30000",
         "--dump-dom", "file://" + path],
        capture_output=True, text=True, timeout=120)
    found = re.search(r'<pre id="kvlc-result">(.*?)</pre>', out.stdout, re.S)
    if not found or not found.group(1):
        sys.exit("the page gave no result; browser said:\n" + out.stderr[-2000:])
    return json.loads(html.unescape(found.group(1)))


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..")
    browser = next((shutil.which(b) for b in BROWSERS if shutil.which(b)), None)
    if not browser:
        print("skipped: no headless browser installed")
        return SKIP
    page = open(os.path.join(top, "resources/panel-page.html"), encoding="utf-8").read()
    script = injected_script(top)
    status, settings = envelope("updateStatus", STATUS), envelope("updateSettings", SETTINGS)
    steps = [
        {"inject": script, "snapshot": "loaded"},
        {"after": 1500, "snapshot": "asked"},             # one request within a second
        {"after": 2000, "snapshot": "unanswered"},        # none more while it is outstanding
        {"deliver": status, "snapshot": "statusOnly"},    # settings promised: nothing drawn yet
        {"deliver": settings, "snapshot": "drawn"},
        {"after": 1500, "snapshot": "askedAgain"},        # answered: the timer asks again
        {"deliver": envelope("updateMode", '{"mode": "compact"}'), "snapshot": "compact"},
        {"deliver": envelope("updateMode", '{"mode": "full"}'), "snapshot": "full"},
        {"apply": ["2", "2.55"], "snapshot": "applied"},
    ]
    with tempfile.TemporaryDirectory() as folder:
        seen = run_page(browser, page, steps, folder)

    check(seen["loaded"]["waiting"] and seen["loaded"]["posted"] == [] and seen["loaded"]["rows"] == [],
          "before any message: waiting, nothing posted: %r" % seen["loaded"])
    check(seen["asked"]["posted"] == ["RequestStatus"], "first request: %r" % seen["asked"]["posted"])
    check(seen["unanswered"]["posted"] == ["RequestStatus"],
          "no second request while one is outstanding: %r" % seen["unanswered"]["posted"])
    check(seen["statusOnly"]["waiting"] and seen["statusOnly"]["rows"] == [],
          "statistics without the promised settings draw nothing: %r" % seen["statusOnly"])

    drawn = seen["drawn"]
    check(not drawn["waiting"], "drawn once statistics and settings are in")
    rows = {r["name"]: r for r in drawn["rows"]}
    check(set(rows) == {"Frames per second", "roundTrip"}, "a row per counter, named: %r" % sorted(rows))
    if set(rows) == {"Frames per second", "roundTrip"}:
        check(rows["Frames per second"]["value"] == "1234", "latest second is element 59: %r" % rows)
        check(rows["roundTrip"]["value"] == "2.50", "latest filled second: %r" % rows)
        check(rows["Frames per second"]["ink"] > 0 and rows["Frames per second"]["canvasShown"],
              "the series is plotted in the full view: %r" % rows)
    check(seen["askedAgain"]["posted"] == ["RequestStatus", "RequestStatus"],
          "asks again once answered: %r" % seen["askedAgain"]["posted"])

    compact = seen["compact"]
    check(compact["bodyClass"] == "compact" and compact["posted"][-1] == "setWindowSize,382,236",
          "compact mode: %r" % compact)
    check(not compact["controlsShown"] and all(not r["canvasShown"] for r in compact["rows"]),
          "compact mode hides plots and controls: %r" % compact)
    full = seen["full"]
    check(full["bodyClass"] == "full" and full["posted"][-1] == "setWindowSize,950,918", "full mode: %r" % full)
    check(full["controlsShown"] and all(r["canvasShown"] for r in full["rows"]), "full mode shows all: %r" % full)
    check(seen["applied"]["posted"][-2:] == ["setExperience,2", "setBandwidth,2.55"],
          "the user's choices: %r" % seen["applied"]["posted"])
    # Every text the page posts is one the client acts on.
    known = re.compile(r"^(RequestStatus|setExperience,-?\d+|setBandwidth,[0-9.]+|setWindowSize,\d+,\d+)$")
    check(all(known.match(m) for m in seen["applied"]["posted"]), "unknown messages: %r" % seen["applied"]["posted"])

    for f in failures:
        print("FAILED:", f)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
