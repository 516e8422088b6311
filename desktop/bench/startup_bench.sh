#!/usr/bin/env bash
# Start-up of the desktop program under Xvfb: the time from spawning zeltocalendar to its first
# `ui_ready` and to its window being mapped, and the memory of its three processes (the program,
# WebKitWebProcess and WebKitNetworkProcess) a few seconds after it, with an empty data folder and
# with a data folder holding EVENTS events, all of them in the week the page shows at start. Prints a
# table of medians and ranges, and the conditions (build type, load average, WebKitGTK version). A
# benchmark driver, not a test: the figures depend on the machine and its load.
#
#   bash desktop/bench/startup_bench.sh [build folder]      (build-rel unless given)
#
# RUNS runs per case (7 unless set), SETTLE seconds after ui_ready before memory is read (3 unless
# set), EVENTS events in the full case (10000 unless set). Needs the targets zeltocalendar, zc-import
# and ical_bench of the build folder, Xvfb and python3.
#
# The ui_ready moment is the debug record "ui_ready" of the target zeltocal_desktop_lib in the data
# folder's log (ZELTOCAL_LOG=debug). Log records carry whole seconds only, so the driver polls the
# log file every 2 ms and takes its own clock: the figure is spawn to the record being seen, at most
# one poll late. Two earlier records are timed the same way for the split: the first log record (the
# process is up and has its data folder) and "ventana creada: main" (the engine is open and the
# window exists, hidden; the page loads from here). "late" counts the runs whose ui_ready came 1.5 s
# or more after the window was created, when the window has shown itself without waiting for it.
# "mapped" is the moment the X server maps the program's first ordinary top-level window (the driver
# listens for it on the root window), the moment a person sees the window.
# The full data folder is filled once through the engine's import road (the preview of
# ical_bench's generated calendar, then every draft added as one batch, as confirming an import does)
# and copied afresh for every run; the empty case starts each run on a new empty folder, so it
# includes creating the database. The generated events all fall on the working week of MONDAY
# (2024-03-04 unless set) and the program runs with its clock set to the Wednesday of that week
# (ZELTOCAL_FAKE_NOW) in TZ=Europe/Madrid, the events' own zone, so the week shown at start is the
# one that holds them: EVENTS events and about a tenth more occurrences of the repeating ones.
#
# Memory: VmHWM (the peak resident set) and VmRSS of each process from /proc/<pid>/status, and Pss
# from /proc/<pid>/smaps_rollup (shared pages divided among the processes that map them, so the Pss
# figures add up and the RSS figures do not). WebKit's compositing stays on, as in the end-to-end
# tests; on a machine without a GPU render node (Xvfb here) the program has Skia paint the page on
# the CPU. "CPU at ui_ready" is the CPU time the three processes had used together when ui_ready was
# seen: on a shared machine it moves far less with the load than the wall-clock figures.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-rel}
runs=${RUNS:-7}
settle=${SETTLE:-3}
events=${EVENTS:-10000}
monday=${MONDAY:-2024-03-04}
program=$build/desktop/zeltocalendar
for exe in "$program" "$build/tools/zc-import" "$build/bench/ical_bench"; do
  [[ -x "$exe" ]] || { echo "missing $exe: build zeltocalendar, zc-import and ical_bench in $build" >&2; exit 1; }
done
command -v Xvfb > /dev/null || { echo "Xvfb is missing (scripts/setup.sh installs it)" >&2; exit 1; }
python=/usr/bin/python3
[[ -x $python ]] || python=python3

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then kill "$xvfb_pid" 2> /dev/null || true; wait "$xvfb_pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number on descriptor 3.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for ((i = 0; i < 100; i++)); do
  [[ -s "$work/display" ]] && break
  sleep 0.1
done
[[ -s "$work/display" ]] || { echo "Xvfb did not start: $(cat "$work/xvfb.log")" >&2; exit 1; }
display=:$(tr -d '[:space:]' < "$work/display")

echo "Filling a data folder with $events events ..." >&2
"$build/bench/ical_bench" --sample "$events" "$work/calendar.ics" "$monday" > /dev/null
fake_now=$(date -u -d "$monday + 2 days 08:00" +%Y-%m-%dT%H:%M:%SZ)
mkdir -m 0700 "$work/full"
added=$(ZELTOCAL_KEYRING=off "$build/tools/zc-import" "$work/full" < "$work/calendar.ics")
[[ "$added" == "$events" ]] || { echo "zc-import added $added events, not $events" >&2; exit 1; }

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
webkit=$(pkg-config --modversion webkit2gtk-4.1 2> /dev/null || echo unknown)

env -u WEBKIT_DISABLE_COMPOSITING_MODE -u WAYLAND_DISPLAY \
  DISPLAY="$display" ZELTOCAL_KEYRING=off ZELTOCAL_SINGLE_INSTANCE=0 ZELTOCAL_NO_SYNC=1 ZELTOCAL_LOG=debug \
  ZELTOCAL_FAKE_NOW="$fake_now" TZ=Europe/Madrid \
  "$python" - "$program" "$work" "$runs" "$settle" "$events" "${build_type:-none}" "$webkit" "$display" << 'EOF'
import ctypes, ctypes.util, os, re, shutil, signal, statistics, subprocess, sys, threading, time

program, work, runs, settle, events, build_type, webkit, display = sys.argv[1:]
runs, settle = int(runs), float(settle)
MARKS = {
    "first": re.compile(r"^\S+ \w+ ", re.M),
    "window": re.compile(r" debug zeltocal_desktop_lib::shell::window: ventana creada: main$", re.M),
    "ready": re.compile(r" debug zeltocal_desktop_lib: ui_ready$", re.M),
}
FALLBACK = 1.5  # the window shows by itself this long after it is created, ui_ready or not
KINDS = {"zeltocalendar": "program", "WebKitWebProcess": "web", "WebKitNetworkProcess": "network"}


class MapWatcher:
    """The moments at which ordinary top-level windows are mapped on the display (MapNotify on the root
    window, override-redirect windows such as menus and tooltips left out)."""

    MAP_NOTIFY = 19
    SUBSTRUCTURE_NOTIFY_MASK = 1 << 19

    class MapEvent(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                    ("override_redirect", ctypes.c_int)]

    def __init__(self, name):
        x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        self.x, self.dpy = x, x.XOpenDisplay(name.encode())
        if not self.dpy:
            raise SystemExit(f"cannot open the display {name}")
        x.XSelectInput(self.dpy, x.XDefaultRootWindow(self.dpy), self.SUBSTRUCTURE_NOTIFY_MASK)
        x.XFlush(self.dpy)
        self.lock, self.maps = threading.Lock(), []
        threading.Thread(target=self.listen, daemon=True).start()

    def listen(self):
        event = ctypes.create_string_buffer(256)  # an XEvent is 192 octets
        while True:
            self.x.XNextEvent(self.dpy, event)  # ctypes lets go of the interpreter lock while it waits
            now = time.monotonic()
            map_event = self.MapEvent.from_buffer_copy(event.raw[:ctypes.sizeof(self.MapEvent)])
            if map_event.type == self.MAP_NOTIFY and not map_event.override_redirect:
                with self.lock:
                    self.maps.append(now)

    def first_since(self, start):
        with self.lock:
            return next((t for t in self.maps if t >= start), None)


watcher = MapWatcher(display)


def children_of():
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        tree.setdefault(ppid, []).append(int(entry))
    return tree


def descendants(pid):
    tree, found, todo = children_of(), [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(tree.get(p, []))
    return found


def kind_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv0 = f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return None
    return KINDS.get(os.path.basename(argv0))


TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def memory(pid):
    """VmHWM, VmRSS and Pss in KiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                fields[key] = int(value.split()[0])
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    fields["Pss"] = int(line.split()[1])
    except OSError:
        fields["Pss"] = 0
    return fields


def cpu_used(root):
    """CPU seconds used so far by the program and its WebKit processes together."""
    total = 0.0
    for pid in descendants(root):
        if kind_of(pid) is not None:
            try:
                total += cpu_seconds(pid)
            except OSError:
                pass
    return total


def stop(proc):
    pids = descendants(proc.pid)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    deadline = time.monotonic() + 5
    for pid in pids[1:]:
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            time.sleep(0.05)
        if os.path.exists(f"/proc/{pid}"):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def one_run(folder):
    log = os.path.join(folder, "zeltocalendar.log")
    env = dict(os.environ, ZELTOCAL_DATA_DIR=folder)
    start = time.monotonic()
    proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    seen = {}
    try:
        while time.monotonic() - start < 60:
            try:
                with open(log, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                now = time.monotonic() - start
                for mark, pattern in MARKS.items():
                    if mark not in seen and pattern.search(text):
                        seen[mark] = now
                        if mark == "ready":
                            seen["cpu"] = cpu_used(proc.pid)
            except FileNotFoundError:
                pass
            if "mapped" not in seen and (mapped := watcher.first_since(start)) is not None:
                seen["mapped"] = mapped - start
            if "ready" in seen and "mapped" in seen:
                break
            if proc.poll() is not None:
                break
            time.sleep(0.002)
        if "ready" not in seen or "mapped" not in seen:
            raise SystemExit(f"no ui_ready or no window within 60 s (exit status {proc.poll()}); log in {log}")
        time.sleep(settle)
        mem, count = {}, {}
        for pid in descendants(proc.pid):
            kind = kind_of(pid)
            if kind is None:
                continue
            try:
                m = memory(pid)
            except OSError:
                continue
            count[kind] = count.get(kind, 0) + 1
            total = mem.setdefault(kind, {"VmHWM": 0, "VmRSS": 0, "Pss": 0})
            for key in total:
                total[key] += m.get(key, 0)
        return seen, mem, count
    finally:
        stop(proc)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


results = {}
cases = [("empty", None), (f"{int(events):,} events", os.path.join(work, "full"))]
for name, template in cases:
    print(f"{name}: {runs} runs, load average {loadavg()}", file=sys.stderr)
    loads, samples = [loadavg()], []
    for i in range(runs):
        folder = os.path.join(work, f"run-{name.split()[0]}-{i}")
        if template:
            shutil.copytree(template, folder)
        else:
            os.mkdir(folder, 0o700)
        samples.append(one_run(folder))
        shutil.rmtree(folder, ignore_errors=True)
    loads.append(loadavg())
    results[name] = (samples, loads)


def mib(kib):
    return kib / 1024


def spread(values, scale=1.0, digits=0):
    values = [v * scale for v in values]
    return (f"{statistics.median(values):.{digits}f}", f"{min(values):.{digits}f}-{max(values):.{digits}f}")


print()
print(f"zeltocalendar start-up under Xvfb ({build_type} build, WebKitGTK {webkit}, compositing on, "
      f"{runs} runs per case, memory {settle:g} s after ui_ready; {os.cpu_count()} CPUs shared with other work;"
      f" clock at {os.environ['ZELTOCAL_FAKE_NOW']}, TZ {os.environ['TZ']})")
print()
print("Milliseconds from spawning the program, median (range):")
print(f"{'case':<16} {'first log record':>20} {'window created':>20} {'ui_ready':>20} {'mapped':>20} "
      f"{'CPU at ui_ready':>20} {'late':>5}   load average (before / after)")
for name, (samples, loads) in results.items():
    cells = []
    for mark in ("first", "window", "ready", "mapped", "cpu"):
        values = [s[0][mark] for s in samples if mark in s[0]]
        med, rng = spread(values, 1000) if values else ("-", "-")
        cells.append(f"{med} ({rng})")
    late = sum(1 for s in samples if "window" in s[0] and s[0]["ready"] - s[0]["window"] >= FALLBACK)
    print(f"{name:<16} {cells[0]:>20} {cells[1]:>20} {cells[2]:>20} {cells[3]:>20} {cells[4]:>20} {late:>5}   "
          f"{loads[0]} / {loads[1]}")
print()
print(f"{'case':<16} {'process':<9} {'n':>2} {'VmHWM MiB':>10} {'(range)':>13} {'VmRSS MiB':>10} {'(range)':>13} "
      f"{'Pss MiB':>8} {'(range)':>13}")
for name, (samples, _) in results.items():
    for kind in ("program", "web", "network"):
        rows = [s[1].get(kind, {"VmHWM": 0, "VmRSS": 0, "Pss": 0}) for s in samples]
        counts = sorted({s[2].get(kind, 0) for s in samples})
        n = "/".join(str(c) for c in counts)
        cells = []
        for key in ("VmHWM", "VmRSS", "Pss"):
            med, rng = spread([r[key] for r in rows], 1 / 1024, 1)
            cells.append((med, rng))
        print(f"{name:<16} {kind:<9} {n:>2} {cells[0][0]:>10} {'(' + cells[0][1] + ')':>13} {cells[1][0]:>10} "
              f"{'(' + cells[1][1] + ')':>13} {cells[2][0]:>8} {'(' + cells[2][1] + ')':>13}")
    def summed(key):
        totals = [sum(s[1].get(k, {}).get(key, 0) for k in ("program", "web", "network")) for s in samples]
        return spread(totals, 1 / 1024, 1)
    hwm, pss = summed("VmHWM"), summed("Pss")
    print(f"{name:<16} {'all':<9} {'':>2} {hwm[0]:>10} {'(' + hwm[1] + ')':>13} {'':>10} {'':>13} "
          f"{pss[0]:>8} {'(' + pss[1] + ')':>13}")
print()
print("CPU at ui_ready: CPU time (user and system) the three processes had used together when ui_ready was seen,")
print("in milliseconds; it moves less than the wall-clock figures when the machine is busy.")
print(f"late: runs whose ui_ready came {FALLBACK:g} s or more after the window was created, when the window shows")
print("by itself. n: processes of that kind found (several are summed). VmHWM is each process's peak resident set,")
print("VmRSS and Pss are read at the same moment; RSS counts shared pages in every process that maps them.")
print("all: the three processes' figures summed (peaks summed whenever each was reached).")
EOF
