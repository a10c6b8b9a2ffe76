#!/bin/sh
# Soak test of the shared machine under a hostile world (not run by CTest).
#
#   scripts/soak.sh PROCESSES TRACKS SECONDS
#
# Runs PROCESSES pelmor-host renders in real time, each with TRACKS tracks alternating the CLAP
# and VST3 builds, for SECONDS, all on one private machine (a PELMOR_REGISTRY_NAME of its own,
# removed at the end) and a private XDG_CONFIG_HOME. Meanwhile:
#   - every track gets random automation of machine and track parameters;
#   - preset workers (Pelmor instances of their own, pelmor_preset_soak_worker) save, rename
#     and delete presets at random, each keeping a ledger;
#   - host processes and workers are killed (SIGKILL) and started again, stopped (SIGSTOP) for
#     1 to 15 s and continued;
#   - the shared segment is damaged: truncated (to 0, 4 KiB or half), overwritten with
#     garbage, zero-filled, its version word overwritten, its mode taken away (chmod 000), or
#     removed and its name taken for a few seconds by something else: as root an object or a
#     link of another user (nobody), which sends the hosts to their personal name
#     (NAME_u<uid>) until it goes, otherwise a stale link of the user's own.
# While it runs it checks, every second, that every running host's tracks are members of the
# segment in use (by the track names they publish), and fails when one stays off it for
# longer than SOAK_SPLIT_LIMIT seconds (default 5) once a place is free (while every place is
# taken a track waits for one, as it should), or when none of a host's tracks is on it for longer
# than a reap (11 s) and that limit; a stopped process holding the registry mutex (nobody joins
# meanwhile) starts the limits again. Then it checks that no process crashed
# (other than the ones it killed) or hung, that no output sample was non-finite, that the
# surviving hosts ended on one machine (every track the same machine parameters) and that no
# preset any worker saved was lost, and prints its figures. Exit status 0 when every check
# passed.
#
# Environment: BUILD_DIR (default build), SOAK_SEED (random seed), SOAK_WORKERS (preset
# workers, default 2), SOAK_KILLS, SOAK_STOPS, SOAK_DAMAGE (0 turns that disturbance off,
# default 1), SOAK_SESSION (seconds a host renders before its next incarnation starts, default
# 60), SOAK_KEEP=1 keeps the work folder.
set -eu
cd "$(dirname "$0")/.."
if [ $# -ne 3 ]; then
    echo "usage: $0 PROCESSES TRACKS SECONDS" >&2
    exit 2
fi
BUILD_DIR=${BUILD_DIR:-build}
for f in "$BUILD_DIR/pelmor-host" "$BUILD_DIR/Pelmor.clap" "$BUILD_DIR/Pelmor.vst3" \
    "$BUILD_DIR/tests/plugin/presets/pelmor_preset_soak_worker"; do
    if [ ! -e "$f" ]; then
        echo "soak: $f is missing; build the targets pelmor_host Pelmor_clap Pelmor_vst3" \
            "pelmor_preset_soak_worker" >&2
        exit 2
    fi
done
exec /usr/bin/python3 - "$BUILD_DIR" "$@" <<'PY'
import json, os, random, shutil, signal, subprocess, sys, tempfile, threading, time

build, processes, tracks, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
seed = int(os.environ.get("SOAK_SEED", str(int(time.time()))))
workers = int(os.environ.get("SOAK_WORKERS", "2"))
do_kills = os.environ.get("SOAK_KILLS", "1") != "0"
do_stops = os.environ.get("SOAK_STOPS", "1") != "0"
do_damage = os.environ.get("SOAK_DAMAGE", "1") != "0"
rng = random.Random(seed)

host = os.path.abspath(os.path.join(build, "pelmor-host"))
plugins = [os.path.abspath(os.path.join(build, "Pelmor.clap")), os.path.abspath(os.path.join(build, "Pelmor.vst3"))]
worker_bin = os.path.abspath(os.path.join(build, "tests/plugin/presets/pelmor_preset_soak_worker"))
work = tempfile.mkdtemp(prefix="pelmor-soak-")
registry = "pelmor_soak_%d" % os.getpid()
segment = "/dev/shm/" + registry
# Where the hosts meet while something of another user holds the name.
personal_segment = "%s_u%d" % (segment, os.geteuid())
NOBODY = 65534
SPLIT_LIMIT = float(os.environ.get("SOAK_SPLIT_LIMIT", "5"))
SHARING_GRACE = 3.0  # seconds a host gets after its start or a SIGCONT before it must be on the machine
REAP_SECONDS = 11  # a slot whose owner vanished is freed once its heartbeat is this old
# The registry's layout, as far as the sharing check reads it (shared/Registry.h).
REGISTRY_SIZE, VERSION_AT, SLOTS_AT, SLOT_SIZE, SLOTS = 136448, 0x4, 0x1D500, 256, 64
SLOT_STATE_AT, SLOT_TRACK_NAME_AT, NAME_BYTES = 0x0C, 0x18 + 8 + 0x18, 40
MUTEX_AT, FUTEX_TID_MASK = 0x1D4C0, 0x3FFFFFFF  # the registry mutex's lock word names its holder
env = dict(os.environ, PELMOR_REGISTRY_NAME=registry, XDG_CONFIG_HOME=os.path.join(work, "config"))
os.makedirs(env["XDG_CONFIG_HOME"])
preset_file = os.path.join(env["XDG_CONFIG_HOME"], "Orvotone/Pelmor/presets.txt")

MACHINE = [("Character", lambda r: r.randint(0, 5)), ("Sag", lambda r: round(r.uniform(0, 1), 3)),
           ("Drift", lambda r: round(r.uniform(0, 1), 3)), ("Tilt", lambda r: round(r.uniform(-6, 6), 2)),
           ("HPF", lambda r: round(r.uniform(16, 400), 1)), ("Machine Drive", lambda r: round(r.uniform(0, 2), 3)),
           ("Quality", lambda r: r.randint(0, 2))]
TRACK = [("Drive", lambda r: round(r.uniform(0, 2), 3)), ("Mix", lambda r: round(r.uniform(0, 1), 3)),
         ("Out", lambda r: round(r.uniform(-12, 12), 1))]
MACHINE_NAMES = {name for name, _ in MACHINE} | {"Bias", "Knee", "Bump", "Narrow"}
# pelmor-host renders a whole input in memory: 16 tracks for 10 minutes would take about 15 GB
# per host. Each host renders a session of at most this long and is then started again as its
# next incarnation, as a user reopens a project.
SESSION_SECONDS = float(os.environ.get("SOAK_SESSION", "60"))
QUIET_LIMIT = 15.0  # a host that prints nothing for this long while running is hung
START_LIMIT = 60.0  # ... or this long after its start (loading many tracks on a busy machine)
t0 = time.monotonic()
end_at = t0 + seconds
log_lines = []


def note(text):
    line = "%7.1f s  %s" % (time.monotonic() - t0, text)
    log_lines.append(line)
    print(line, flush=True)


class Proc:
    def __init__(self, kind, name, argv):
        self.kind, self.name, self.argv = kind, name, argv
        self.killed = False
        self.stopped_until = None
        self.lines = []
        self.last_output = time.monotonic()
        self.hung = False
        self.started = False
        self.watch_from = None  # when the sharing check starts looking at it
        self.missing_since = None  # since when some of its tracks are off the machine (one with room)
        self.absent_since = None  # since when all of them are
        self.split_reported = False
        self.popen = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=open(os.path.join(work, name + ".err"), "w"), text=True)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.popen.stdout:
            self.lines.append(line)
            self.last_output = time.monotonic()
            if not self.started:
                self.watch_from = self.last_output + SHARING_GRACE
            self.started = True

    def alive(self):
        return self.popen.poll() is None


all_procs = []
counts = {"host starts": 0, "worker starts": 0, "kills": 0, "stops": 0, "damage": 0, "automation points": 0,
          "sharing checks": 0, "sharing checks on a full machine": 0,
          "sharing checks with the mutex held by a stopped process": 0}
split_failures = []
planted_until = None  # while something else holds the name, when it is taken away


def start_host(i, incarnation):
    duration = max(1.0, min(SESSION_SECONDS, end_at - time.monotonic()))
    argv = [host, "render", "--realtime", "--json", "--rate", "48000", "--block", "256", "--duration",
            "%.2f" % duration, "--watch", "Sag", "--watch-interval-ms", "500"]
    r = random.Random(rng.random())
    edits_until = max(0.0, duration - 6.0)
    for t in range(tracks):
        if t > 0:
            argv.append("--track")
        argv += ["--plugin", plugins[(i + t) % 2], "--gen", "noise:-12:%.2f" % duration,
                 "--track-name", "p%d-%d-t%d" % (i, incarnation, t)]
        points = int(edits_until / 4.0) + 1 if edits_until > 0 else 0
        for _ in range(points):
            name, value = r.choice(MACHINE if r.random() < 0.4 else TRACK)
            argv += ["--at", "%.3f:%s=%s" % (r.uniform(0, edits_until), name, value(r))]
            counts["automation points"] += 1
    counts["host starts"] += 1
    p = Proc("host", "host%d-%d" % (i, incarnation), argv)
    p.slot = i
    p.incarnation = incarnation
    p.track_names = {("p%d-%d-t%d" % (i, incarnation, t)).encode() for t in range(tracks)}
    all_procs.append(p)
    return p


def start_worker(i, incarnation):
    duration = max(1.0, end_at - time.monotonic() - 3.0)
    name = "worker%d-%d" % (i, incarnation)
    ledger = os.path.join(work, name + ".ledger")
    p = Proc("worker", name, [worker_bin, "%.2f" % duration, "w%d.%d" % (i, incarnation), ledger,
                              str(rng.randrange(1 << 30))])
    p.slot, p.incarnation, p.ledger = i, incarnation, ledger
    counts["worker starts"] += 1
    all_procs.append(p)
    return p


def segment_in_use():
    return personal_segment if planted_until is not None else segment


def plant():
    """Removes the segment and puts something else at its name for a few seconds."""
    global planted_until
    try:
        os.unlink(segment)
    except OSError:
        pass
    if os.geteuid() == 0:
        if rng.random() < 0.5:
            mode = rng.choice([0o600, 0o644])
            with open(segment, "wb") as f:
                f.write(os.urandom(4096))
            os.chmod(segment, mode)
            os.chown(segment, NOBODY, -1)
            what = "another user's object (mode %o)" % mode
        else:
            os.symlink("/dev/null", segment)
            os.lchown(segment, NOBODY, -1)
            what = "another user's link"
        planted_until = time.monotonic() + rng.uniform(3.0, 12.0)
    else:
        os.symlink("/nonexistent/pelmor", segment)  # the user's own: the hosts remove it
        what = "a stale link of this user"
    note("segment removed and its name taken by " + what)


def unplant():
    global planted_until
    planted_until = None
    try:
        os.unlink(segment)
    except OSError:
        pass
    note("the name is free again")


def damage():
    if do_damage and rng.random() < 0.12 and planted_until is None:
        plant()
        counts["damage"] += 1
        return
    path = segment_in_use()
    if not os.path.isfile(path) or os.path.islink(path):
        return
    size = os.path.getsize(path)
    kind = rng.choice(["truncate", "garbage", "zero", "version", "chmod"])
    if kind == "chmod":
        os.chmod(path, 0)
        what = "mode taken away (chmod 000)"
    else:
        with open(path, "r+b") as f:
            if kind == "truncate":
                to = rng.choice([0, 4096, size // 2])
                f.truncate(to)
                what = "truncated to %d bytes" % to
            elif kind == "garbage":
                at = rng.randrange(max(1, size))
                n = min(rng.choice([8, 64, 4096]), max(0, size - at))
                f.seek(at)
                f.write(os.urandom(n))
                what = "%d garbage bytes at %d" % (n, at)
            elif kind == "version":
                f.seek(VERSION_AT)
                f.write(os.urandom(4))
                what = "version word overwritten"
            else:
                f.write(b"\0" * size)
                what = "zero-filled"
    counts["damage"] += 1
    note("segment " + what)


def thread_stopped(tid):
    try:
        with open("/proc/%d/stat" % tid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("T", "t")
    except (OSError, IndexError):
        return False


def names_on_the_machine():
    """The track names the live slots of the segment in use publish, how many slots are live, and
    whether a stopped process holds the registry mutex (nobody can join until it goes on): none
    while it is missing or cut short (the hosts must mend that within the limit); None when this
    user may not read it (its mode taken away, without root's privileges)."""
    try:
        with open(segment_in_use(), "rb") as f:
            data = f.read(REGISTRY_SIZE)
    except PermissionError:
        return None, 0, False
    except OSError:
        return set(), 0, False
    if len(data) < REGISTRY_SIZE:
        return set(), 0, False
    holder = int.from_bytes(data[MUTEX_AT:MUTEX_AT + 4], "little") & FUTEX_TID_MASK
    names = set()
    live = 0
    for i in range(SLOTS):
        at = SLOTS_AT + i * SLOT_SIZE
        if int.from_bytes(data[at + SLOT_STATE_AT:at + SLOT_STATE_AT + 4], "little") != 1:
            continue
        live += 1
        field = data[at + SLOT_TRACK_NAME_AT:at + SLOT_TRACK_NAME_AT + NAME_BYTES]
        names.add(field.split(b"\0", 1)[0])
    return names, live, holder != 0 and thread_stopped(holder)


def check_sharing(now):
    """Every running host's tracks publish their names in the live slots of the segment in use,
    or are back there within SPLIT_LIMIT seconds. While every place is taken (more tracks than
    places, or the places of killed hosts not yet reaped) a track may wait for one, and its
    SPLIT_LIMIT runs from the first check that finds a place free; but a host none of whose
    tracks is on the machine for longer than a reap and that limit is split whatever the count.
    While a stopped process holds the registry mutex nobody can join: the limits run again from
    when it goes on."""
    names, live, held = names_on_the_machine()
    if names is None:
        return
    counts["sharing checks"] += 1
    if held:
        counts["sharing checks with the mutex held by a stopped process"] += 1
        for p in hosts.values():
            p.missing_since = p.absent_since = None
        return
    full = live >= SLOTS
    if full:
        counts["sharing checks on a full machine"] += 1
    for p in hosts.values():
        if (not p.alive() or p.stopped_until is not None or p.watch_from is None or now < p.watch_from
                or p.hung):
            p.missing_since = p.absent_since = None
            continue
        if full or p.track_names <= names:
            p.missing_since = None
        elif p.missing_since is None:
            p.missing_since = now
        if p.track_names & names:
            p.absent_since = None
        elif p.absent_since is None:
            p.absent_since = now
        off = 0.0
        if p.missing_since is not None and now - p.missing_since > SPLIT_LIMIT:
            off = now - p.missing_since
        if p.absent_since is not None and now - p.absent_since > SPLIT_LIMIT + REAP_SECONDS + SHARING_GRACE:
            off = max(off, now - p.absent_since)
        if off > 0 and not p.split_reported:
            p.split_reported = True
            missing = sorted(n.decode() for n in p.track_names - names)
            split_failures.append("%s off the shared machine for %.0f s (%s)" % (p.name, off, ", ".join(missing)))
            note("SPLIT: " + split_failures[-1])


def kill_and_restart(table, i, start):
    """SIGKILLs table[i] unless it is stopped or gone, and starts its next incarnation."""
    p = table[i]
    if p.alive() and p.stopped_until is None:
        p.killed = True
        os.kill(p.popen.pid, signal.SIGKILL)
        counts["kills"] += 1
        note("killed " + p.name)
        table[i] = start(i, p.incarnation + 1)


hosts = {i: start_host(i, 0) for i in range(processes)}
preset_workers = {i: start_worker(i, 0) for i in range(workers)}
next_event = t0 + 5.0
next_sharing_check = t0 + 1.0
while time.monotonic() < end_at:
    now = time.monotonic()
    if planted_until is not None and now >= planted_until:
        unplant()
    if now >= next_sharing_check:
        next_sharing_check = now + 1.0
        check_sharing(now)
    for p in all_procs:
        if p.stopped_until is not None and now >= p.stopped_until:
            p.stopped_until = None
            if p.alive():
                os.kill(p.popen.pid, signal.SIGCONT)
                note("continued " + p.name)
            p.last_output = now
            if p.watch_from is not None:
                p.watch_from = now + SHARING_GRACE
        if (p.kind == "host" and p.alive() and p.stopped_until is None and not p.hung
                and now - p.last_output > (QUIET_LIMIT if p.started else START_LIMIT)):
            p.hung = True
            note("HANG: %s printed nothing for %.0f s" % (p.name, now - p.last_output))
    for i, p in list(hosts.items()):
        if not p.alive() and not p.killed and not p.hung and end_at - now > 2.0:
            note("%s ended its session" % p.name)
            hosts[i] = start_host(i, p.incarnation + 1)
    if now >= next_event and end_at - now > 10.0:
        next_event = now + rng.uniform(2.0, 6.0)
        choice = rng.random()
        if do_kills and choice < 0.2:
            kill_and_restart(hosts, rng.randrange(processes), start_host)
        elif do_kills and choice < 0.3 and workers > 0:
            kill_and_restart(preset_workers, rng.randrange(workers), start_worker)
        elif do_stops and choice < 0.55:
            p = rng.choice([q for q in list(hosts.values()) + list(preset_workers.values())])
            if p.alive() and p.stopped_until is None:
                length = rng.uniform(1.0, 15.0)
                p.stopped_until = now + length
                os.kill(p.popen.pid, signal.SIGSTOP)
                counts["stops"] += 1
                note("stopped %s for %.1f s" % (p.name, length))
        elif do_damage and choice < 0.8:
            damage()
    time.sleep(0.1)

# Continue whatever is still stopped, then wait for everyone.
for p in all_procs:
    if p.stopped_until is not None and p.alive():
        os.kill(p.popen.pid, signal.SIGCONT)
        p.stopped_until = None
deadline = time.monotonic() + 60.0
for p in all_procs:
    while p.alive() and time.monotonic() < deadline:
        time.sleep(0.1)
    if p.alive():
        p.hung = True
        note("HANG: %s did not end" % p.name)
        p.popen.kill()
    p.popen.wait()
    p.reader.join(5)

# ---- Checks ----------------------------------------------------------------------------------
failures = []
crashes, hangs, non_finite, process_errors = [], [], 0, 0
machines = {}
tracks_seen = 0
for p in all_procs:
    rc = p.popen.returncode
    if p.hung:
        hangs.append(p.name)
    if p.killed:
        continue
    if rc != 0 and not p.hung:
        crashes.append("%s (%s)" % (p.name, ("signal %d" % -rc) if rc < 0 else "exit %d" % rc))
        continue
    if p.kind != "host":
        continue
    text = "".join(l for l in p.lines if not l.startswith("WATCH"))
    start = text.find("{")
    try:
        summary = json.loads(text[start:]) if start >= 0 else None
    except ValueError:
        summary = None
    if summary is None:
        failures.append("%s printed no summary" % p.name)
        continue
    for t in summary["tracks"]:
        tracks_seen += 1
        non_finite += int(t["non_finite"])
        process_errors += int(t["process_errors"])
        machine = tuple((v["name"], round(float(v["value"]), 4)) for v in t["params"] if v["name"] in MACHINE_NAMES)
        # The machine is compared among the hosts still running at the end; an earlier session
        # ended on the machine of its own time.
        if hosts.get(p.slot) is p:
            machines.setdefault(machine, []).append("%s/t%d" % (p.name, t["track"]))

# Presets: every operation a worker finished (or finished writing at its end) must show in the
# file; an operation a kill cut short may have gone either way.
def ledger_expectations(path):
    alive, open_names = set(), set()
    pending_ops = []
    current = None
    lines = open(path).read().splitlines() if os.path.exists(path) else []
    final_ok = any(l == "F ok" for l in lines)

    def apply(op, names):
        if op == "SAVE":
            alive.add(names[0])
        elif op == "RENAME":
            if names[0] in alive:
                alive.discard(names[0])
                alive.add(names[1])
        elif op == "DELETE":
            alive.discard(names[0])

    for l in lines:
        parts = l.split(" ")
        if parts[0] == "B":
            current = (parts[1], parts[2:])
        elif parts[0] == "E" and current is not None:
            apply(*current)
            if parts[1] != "ok" and not final_ok:
                open_names.update(current[1])
            current = None
    if current is not None:  # cut short by a kill
        apply(*current)
        open_names.update(current[1])
    return alive, open_names


file_names = []
if os.path.exists(preset_file):
    for l in open(preset_file, encoding="utf-8", errors="replace").read().split("\n"):
        if "\t" in l:
            file_names.append(l.split("\t", 1)[1])
file_set = set(file_names)
expected, uncertain = set(), set()
saves = 0
for p in all_procs:
    if p.kind != "worker":
        continue
    alive, open_names = ledger_expectations(p.ledger)
    saves += sum(1 for l in open(p.ledger).read().splitlines() if l.startswith("B SAVE")) if os.path.exists(p.ledger) else 0
    expected |= alive
    uncertain |= open_names
lost = sorted(n for n in expected - uncertain if n not in file_set)
duplicates = len(file_names) - len(file_set)

if crashes:
    failures.append("crashed: " + ", ".join(crashes))
if hangs:
    failures.append("hung: " + ", ".join(hangs))
if non_finite:
    failures.append("%d non-finite output samples" % non_finite)
if len(machines) > 1:
    groups = sorted(machines.values(), key=len, reverse=True)
    failures.append("the survivors ended on %d machines: %s" % (
        len(machines), "; ".join("%d tracks (%s...)" % (len(g), g[0]) for g in groups)))
if tracks_seen == 0:
    failures.append("no host survived to report")
failures += ["split: " + f for f in split_failures]
if lost:
    failures.append("%d saved presets lost: %s" % (len(lost), ", ".join(lost[:10])))
if duplicates:
    failures.append("%d preset names twice in the file" % duplicates)

elapsed = time.monotonic() - t0
print()
print("soak: %d processes x %d tracks, %.0f s (ran %.1f s), seed %d" % (processes, tracks, seconds, elapsed, seed))
for k, v in counts.items():
    print("  %-20s %d" % (k, v))
print("  %-20s %d" % ("tracks reported", tracks_seen))
print("  %-20s %d" % ("machines at the end", len(machines)))
print("  %-20s %d" % ("splits", len(split_failures)))
print("  %-20s %d" % ("non-finite samples", non_finite))
print("  %-20s %d" % ("processing errors", process_errors))
print("  %-20s %d" % ("crashes", len(crashes)))
print("  %-20s %d" % ("hangs", len(hangs)))
print("  %-20s %d" % ("preset saves", saves))
print("  %-20s %d (%d expected, %d open after kills)" % ("presets in file", len(file_names), len(expected), len(uncertain)))
print("  %-20s %d" % ("presets lost", len(lost)))
print("  %-20s %s" % ("work folder", work if os.environ.get("SOAK_KEEP") == "1" or failures else "(removed)"))
for f in failures:
    print("FAIL: " + f)
if not failures:
    print("PASS")

for path in (segment, personal_segment):
    try:
        os.unlink(path)
    except OSError:
        pass
if os.environ.get("SOAK_KEEP") != "1" and not failures:
    shutil.rmtree(work, ignore_errors=True)
sys.exit(1 if failures else 0)
PY
