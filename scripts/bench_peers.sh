#!/bin/sh
# Times the engine, and the built CLAP plug-in through its entry point as a host runs it,
# against two peer saturators from Debian's calf-plugins, Calf Saturator and Calf Tape Simulator
# (through lv2bench, which runs plug-ins at 48 kHz), with the same frame count and block size,
# and prints the cost ratios (ns per stereo frame over the peer's ns per frame) per quality: the
# engine on the best instruction set of the processor, on AVX2 and on the x86-64 baseline, and
# the plug-in (best set). The contenders run interleaved, REPS times each; the figures are
# medians.
#
# Builds nothing: it runs $BUILD_DIR/bench/engine/pelmor_engine_bench and
# $BUILD_DIR/bench/plugin/pelmor_clap_bench, which loads $BUILD_DIR/Pelmor.clap (see
# scripts/build.sh).
#   BUILD_DIR  build directory (default: build)
#   REPS       repetitions (default: 5)
#   FRAMES     frames per run (default: 960000, 20 s at 48 kHz)
#   CPU        processor every contender runs on (default: the last one; "none" lets the
#              scheduler choose). On a shared machine the processors need not be equally fast at
#              a given moment (a busy sibling thread on the same core slows one of them by a
#              third), so contenders that land on different ones are not compared fairly.
#   CHECK=1    exit with status 1 if a target is missed (of Calf Saturator: x1 <= 0.25,
#              x4 <= 0.6, x8 <= 1.2 for the engine and the plug-in on the best set; x4 <= 1.0 for
#              the engine on the baseline)
# Every contender is timed twice: wall-clock (what lv2bench reports) and processor time (the
# benchmarks' own CPU time; for a peer, the CPU time of its lv2bench process less that of a
# one-block run, which takes out loading and set-up). The targets are judged on processor time,
# which other work on a busy machine does not inflate; on a quiet machine the two agree.
set -eu
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
CPU=${CPU:-$(($(nproc) - 1))}
PIN=""
if [ "$CPU" != none ]; then
    if ! command -v taskset >/dev/null 2>&1; then
        echo "bench_peers: taskset not found (util-linux); set CPU=none to run unpinned" >&2
        exit 1
    fi
    PIN="taskset -c $CPU"
fi
REPS=${REPS:-5}
FRAMES=${FRAMES:-960000}
CHECK=${CHECK:-0}
BLOCK=512
BENCH="$BUILD_DIR/bench/engine/pelmor_engine_bench"
CLAP_BENCH="$BUILD_DIR/bench/plugin/pelmor_clap_bench"
SATURATOR=http://calf.sourceforge.net/plugins/Saturator
TAPE=http://calf.sourceforge.net/plugins/TapeSimulator

for program in "$BENCH" "$CLAP_BENCH"; do
    if [ ! -x "$program" ]; then
        echo "bench_peers: $program not found; build first (scripts/build.sh)" >&2
        exit 1
    fi
done
for tool in lv2bench lv2ls python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "bench_peers: $tool not found (scripts/setup.sh installs it)" >&2
        exit 1
    fi
done
for uri in "$SATURATOR" "$TAPE"; do
    if ! lv2ls | grep -qx "$uri"; then
        echo "bench_peers: LV2 plug-in $uri not installed (calf-plugins)" >&2
        exit 1
    fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

# "exit status N", or the signal that killed the program, and the last line it wrote to stderr.
failure() { # status errfile
    if [ "$1" -gt 128 ]; then
        why="killed by signal $(($1 - 128))"
    else
        why="exit status $1"
    fi
    last=$(grep -v '^[[:space:]]*$' "$2" 2>/dev/null | tail -n 1 || true)
    if [ -n "$last" ]; then
        echo "$why: $last"
    else
        echo "$why"
    fi
}

# Runs lv2bench on one peer and keeps its result line "<block> <frames> <seconds> <uri>" in $2.
# A failed run, or one that printed no such line, stops the script with a one-line error.
peer_run() { # uri file
    status=0
    cpu_run "$2.cpu" $PIN lv2bench -f -b "$BLOCK" -n "$FRAMES" "$1" >"$2.out" 2>"$2.err" || status=$?
    tail -n 1 "$2.out" >"$2"
    if [ "$status" -ne 0 ]; then
        echo "bench_peers: lv2bench failed on $1 ($(failure "$status" "$2.err"))" >&2
        exit 1
    fi
    if ! awk -v uri="$1" 'NF == 4 && $1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ && $2 > 0 &&
                          $3 ~ /^[0-9]*[.]?[0-9]+([eE][-+]?[0-9]+)?$/ && $3 > 0 && $4 == uri { ok = 1 }
                          END { exit !ok }' "$2"; then
        echo "bench_peers: lv2bench gave no timing for $1 (last line: '$(cat "$2")')" >&2
        exit 1
    fi
}

# Runs a command and writes the processor time (user + system seconds) of it and its children
# into $1.
cpu_run() { # file command...
    out=$1
    shift
    python3 -c 'import resource, subprocess, sys
status = subprocess.call(sys.argv[2:])
r = resource.getrusage(resource.RUSAGE_CHILDREN)
open(sys.argv[1], "w").write(f"{r.ru_utime + r.ru_stime:.6f}\n")
sys.exit(status)' "$out" "$@"
}

# A peer's fixed cost (loading, instantiation) for its processor time: a one-block run.
peer_setup() { # uri file
    status=0
    cpu_run "$2.cpu" $PIN lv2bench -f -b "$BLOCK" -n "$BLOCK" "$1" >"$2.out" 2>"$2.err" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "bench_peers: lv2bench failed on $1 ($(failure "$status" "$2.err"))" >&2
        exit 1
    fi
}

rep=1
while [ "$rep" -le "$REPS" ]; do
    status=0
    PELMOR_BENCH_FRAMES=$FRAMES $PIN "$BENCH" --benchmark_filter='^BM_Process(Avx2|Baseline)?/' --benchmark_format=json \
        >"$tmp/engine.$rep.json" 2>"$tmp/engine.$rep.err" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "bench_peers: $BENCH failed ($(failure "$status" "$tmp/engine.$rep.err"))" >&2
        exit 1
    fi
    PELMOR_BENCH_FRAMES=$FRAMES $PIN "$CLAP_BENCH" --benchmark_format=json \
        >"$tmp/plugin.$rep.json" 2>"$tmp/plugin.$rep.err" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "bench_peers: $CLAP_BENCH failed ($(failure "$status" "$tmp/plugin.$rep.err"))" >&2
        exit 1
    fi
    peer_run "$SATURATOR" "$tmp/saturator.$rep"
    peer_setup "$SATURATOR" "$tmp/saturator-setup.$rep"
    peer_run "$TAPE" "$tmp/tape.$rep"
    peer_setup "$TAPE" "$tmp/tape-setup.$rep"
    rep=$((rep + 1))
done

if [ -n "$PIN" ]; then
    echo "Every contender ran on processor $CPU."
fi
python3 - "$tmp" "$REPS" "$FRAMES" "$BLOCK" "$CHECK" <<'PY'
import json, statistics, sys

tmp, reps, frames, block, check = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

def peer(name):
    wall, cpu = [], []
    for r in range(1, reps + 1):
        fields = open(f"{tmp}/{name}.{r}").read().split()
        # "<block> <frames> <seconds> <uri>"
        n = int(fields[1])
        wall.append(float(fields[2]) * 1e9 / n)
        total = float(open(f"{tmp}/{name}.{r}.cpu").read())
        setup = float(open(f"{tmp}/{name}-setup.{r}.cpu").read())
        cpu.append(max(total - setup, 0.0) * 1e9 / max(n - block, 1))
    return statistics.median(wall), statistics.median(cpu)

engine = {}  # (variant, quality) -> list of (wall ns/frame, cpu ns/frame)
errors = {}
for r in range(1, reps + 1):
    for what in ("engine", "plugin"):
        for b in json.load(open(f"{tmp}/{what}.{r}.json"))["benchmarks"]:
            if b.get("error_occurred"):
                errors[b["name"]] = b.get("error_message", "")
                continue
            parts = b["name"].split("/")
            quality = int(parts[1].split(":")[1])
            k = scale[b["time_unit"]] / block
            engine.setdefault((parts[0], quality), []).append((b["real_time"] * k, b["cpu_time"] * k))

(sat, satCpu), (tape, tapeCpu) = peer("saturator"), peer("tape")
labels = ["x1", "x4", "x8"]
targets = {"BM_Process": [0.25, 0.6, 1.2], "BM_ProcessBaseline": [None, 1.0, None],
           "BM_ClapProcess": [0.25, 0.6, 1.2]}
print(f"Pelmor engine and plug-in against Calf, 48 kHz stereo, {block}-frame blocks, {frames} frames per run, "
      f"median of {reps} interleaved runs (wall-clock)")
print(f"  Calf Saturator      {sat:8.1f} ns/frame wall, {satCpu:8.1f} cpu")
print(f"  Calf Tape Simulator {tape:8.1f} ns/frame wall, {tapeCpu:8.1f} cpu")
print()
print(f"  {'':<31}{'ns/frame':>18}{'/ Saturator':>18}{'/ Tape Sim.':>18}")
print(f"  {'what':<22}{'quality':<9}{'wall':>9}{'cpu':>9}{'wall':>9}{'cpu':>9}{'wall':>9}{'cpu':>9}  target (cpu)")
missed = False
for variant, title in (("BM_Process", "engine, best set"), ("BM_ProcessAvx2", "engine, AVX2"),
                       ("BM_ProcessBaseline", "engine, baseline"), ("BM_ClapProcess", "CLAP plug-in")):
    for q in range(3):
        runs = engine.get((variant, q))
        target = targets.get(variant, [None] * 3)[q]
        if not runs:
            if target is not None:
                missed = True
                print(f"  {title:<22}{labels[q]:<9} no figure: {errors.get(f'{variant}/quality:{q}', 'not run')}")
            continue
        wall = statistics.median(v[0] for v in runs)
        cpu = statistics.median(v[1] for v in runs)
        mark = ""
        if target is not None:
            ok = cpu / satCpu <= target
            missed |= not ok
            mark = f"<= {target:.2f} {'ok' if ok else 'MISSED'}"
        print(f"  {title:<22}{labels[q]:<9}{wall:9.1f}{cpu:9.1f}{wall / sat:9.3f}{cpu / satCpu:9.3f}"
              f"{wall / tape:9.3f}{cpu / tapeCpu:9.3f}  {mark}")
if check and missed:
    sys.exit(1)
PY
