#!/usr/bin/env bash
# Runs the hot-path benchmarks against their references in one run on this machine and prints
# each ratio, ours / reference (higher is better; 1.0 is par):
#   - the X core against Xvfb, workload by workload (bench_xserver, x11perf's workloads);
#   - RENDER composites and glyph runs through message 120 against Xvfb through libXrender
#     (bench_render);
#   - JPEG decoding (YCoCg and YCbCr) against TurboJPEG's YCbCr decoding of the same picture;
#   - chunk expansion against zstd and LZ4 called directly, and the receive threads (socket to
#     batch handler) against reading and expanding the same bytes on one thread;
#   - the parallel composite on 2, 3 and 4 threads against one thread (wall time), with its
#     share of linear speed-up;
#   - a folder's zip stream against `zip -r -` and its extraction against `bsdtar -xf -` on one
#     tree on disk (bench_transfer);
#   - a 1 MiB message through DRDYNVC fragmentation and reassembly, and a 1 MiB completion through
#     the device output queue's chunking, against a plain copy of the same bytes (bench_devices);
#   - the display layer's drawing and image handlers against the core calls they make (the fills
#     in alternating runs on one thread, so both sides see the same load), and its
#     GetImage of a 1920 x 1080 root against its own parts called directly (the read, then the
#     reply's coding of the same picture) and against Xvfb's, which only copies the pixels into
#     the reply while ours codes them (bench_display_handlers).
# Pairs run side by side, so both sides of a ratio see the same load; the load average is printed
# before and after. Starts its own Xvfb. Builds the benchmarks in build/ first.
#
# Usage: bash bench/ratios.sh [filter]   (filter: a regular expression on the printed names)
# Environment: KVLC_BENCH_REPS (repetitions, median taken; 3), KVLC_BENCH_MIN_TIME (seconds; 0.2).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${KVLC_BUILD:-build}
reps=${KVLC_BENCH_REPS:-3}
min_time=${KVLC_BENCH_MIN_TIME:-0.2}
filter=${1:-.}

[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${KVLC_JOBS:-4}" --target bench_xserver bench_render bench_media bench_session bench_xserver_drawing bench_transfer bench_display_handlers bench_devices >/dev/null

out=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" >/dev/null 2>&1 && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$out"
}
trap cleanup EXIT INT TERM

. tools/xvfb.sh
start_xvfb 1280x1024x24 "$out/display" || { echo "ratios: Xvfb did not start"; exit 2; }
# The X core bench times Xvfb by its own processor time.
export KVLC_XVFB_PID=$xvfb_pid

run() {  # name binary filter
  "$build/$2" --benchmark_filter="$3" --benchmark_repetitions="$reps" --benchmark_min_time="$min_time" \
    --benchmark_format=json --benchmark_out="$out/$1.json" --benchmark_out_format=json >/dev/null 2>&1 || true
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
run xserver bench/xserver/bench_xserver '.'
run render bench/xserver/bench_render '.'
run media bench/media/bench_media 'BM_(Jpeg|TurboJpeg)Decode|BM_(Chunk|Direct)(Zstd|Lz4)'
run session bench/protocol/session/bench_session 'BM_(ReadExpand|ReceiveThreads)'
run composite bench/xserver/bench_xserver_drawing 'Composite'
run transfer bench/transfer/bench_transfer '.'
run display bench/display/bench_display_handlers '.'
run devices bench/devices/bench_devices '.'
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

/usr/bin/python3 - "$out" "$filter" "$load_before" "$load_after" "$(nproc)" <<'EOF'
import json, os, re, statistics, sys

out, pattern, before, after, cpus = sys.argv[1:6]
keep = re.compile(pattern)

def bare(b):  # a benchmark's name without its timing and repetition suffixes
    return re.sub(r"/(real_time|manual_time|repeats:\d+)", "", b["run_name"] if "run_name" in b else b["name"])

def load(name):
    path = os.path.join(out, name + ".json")
    if not os.path.exists(path):
        return {}
    runs = {}
    for b in json.load(open(path)).get("benchmarks", []):
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = bare(b)
        rate = b.get("items_per_second") or b.get("bytes_per_second") or b.get("Mpixels")
        runs.setdefault(name, []).append(("rate", rate) if rate else ("time", b["real_time"]))
    result = {}
    for name, values in runs.items():
        kind = values[0][0]
        result[name] = (kind, statistics.median(v for _, v in values))
    return result

def speed(entry):  # higher is faster
    kind, value = entry
    return value if kind == "rate" else 1.0 / value

rows = []
def ratio(label, ours, reference, note=""):
    if ours and reference and keep.search(label):
        rows.append((label, speed(ours) / speed(reference), note))

x = load("xserver")
for name in x:
    if name.startswith("core/"):
        w = name[5:]
        ratio("xcore " + w, x[name], x.get("xvfb/" + w), "vs Xvfb")

r = load("render")
for name in r:
    if name.startswith("ours/"):
        w = name[5:]
        ratio("render " + w, r[name], r.get("xvfb/" + w), "vs Xvfb")

m = load("media")
ratio("jpeg YCoCg", m.get("BM_JpegDecode/1"), m.get("BM_TurboJpegDecode"), "vs TurboJPEG YCbCr")
ratio("jpeg YCbCr", m.get("BM_JpegDecode/0"), m.get("BM_TurboJpegDecode"), "vs TurboJPEG YCbCr")
ratio("chunk zstd", m.get("BM_ChunkZstd"), m.get("BM_DirectZstd"), "vs zstd")
ratio("chunk lz4", m.get("BM_ChunkLz4"), m.get("BM_DirectLz4"), "vs LZ4")

s = load("session")
ratio("receive threads zstd", s.get("BM_ReceiveThreadsZstd"), s.get("BM_ReadExpandZstd"), "vs reading and expanding on one thread")
ratio("receive threads lz4", s.get("BM_ReceiveThreadsLz4"), s.get("BM_ReadExpandLz4"), "vs reading and expanding on one thread")

t = load("transfer")
ratio("zip folder", t.get("BM_ZipProduce"), t.get("BM_ZipReference"), "vs zip -r -")
ratio("unzip folder", t.get("BM_ZipExtract"), t.get("BM_BsdtarExtract"), "vs bsdtar -xf -")

v = load("devices")
ratio("dvc 1 MiB", v.get("BM_DvcFragmentReassemble"), v.get("BM_PlainCopy"), "vs a plain copy (goal 0.5)")
ratio("output queue 1 MiB", v.get("BM_OutputQueueChunks"), v.get("BM_PlainCopy"), "vs a plain copy (goal 0.5)")

d = load("display")

def paired(name, bench):  # median over repetitions of a pair benchmark's "handlers" / "core" counters
    path = os.path.join(out, name + ".json")
    if not os.path.exists(path):
        return None
    values = [b["handlers"] / b["core"] for b in json.load(open(path)).get("benchmarks", [])
              if b.get("run_type") == "iteration" and bare(b) == bench and b.get("core")]
    return ("rate", statistics.median(values)) if values else None

fills = paired("display", "pair/fills")
ratio("handlers fills", fills, ("rate", 1.0) if fills else None,
      "vs the core's calls, alternating on one thread (goal 0.95)")
ratio("handlers image64", d.get("handlers/image64"), d.get("core/image64"), "vs the core's calls (goal 0.9)")
ratio("getimage 1920x1080", d.get("ours/getimage1080"), d.get("parts/getimage1080"),
      "vs its read and coding called directly (goal 0.9)")
ratio("getimage 1920x1080 xvfb", d.get("ours/getimage1080"), d.get("xvfb/getimage1080"),
      "vs Xvfb, which copies the pixels into the reply; ours codes them (palette, zlib)")

c = load("composite")
one = c.get("Composite/1")
for n in (2, 3, 4):
    mine = c.get("Composite/%d" % n)
    if one and mine and keep.search("composite %d threads" % n):
        r = speed(mine) / speed(one)
        rows.append(("composite %d threads" % n, r, "vs 1 thread, %.0f%% of linear" % (100 * r / n)))

print("load average before %s, after %s (%s processors)" % (before, after, cpus))
width = max([len(r[0]) for r in rows] + [10])
for label, r, note in rows:
    print("%-*s  %6.2f  %s" % (width, label, r, note))
EOF
