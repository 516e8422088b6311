#!/usr/bin/env bash
# The cost of a busy neighbour: the real program under Xvfb on a data folder that another process
# writes to RATE times a second (a settings row, committed each time through its own SQLite
# connection), for SECONDS seconds after the page is up. Prints the CPU the program and its WebKit
# processes used meanwhile, as a share of one core, beside the same processes left alone for as long.
# A benchmark driver, not a test: the figures depend on the machine and its load.
#
#   bash desktop/bench/external_writer_bench.sh [build folder]      (build unless given)
#
# RATE commits a second (100 unless set), SECONDS_OF_WRITING seconds of writing (60 unless set). Needs the target
# zeltocalendar of the build folder, Xvfb and python3.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
rate=${RATE:-100}
seconds=${SECONDS_OF_WRITING:-60}
program=$build/desktop/zeltocalendar
[[ -x $program ]] || { echo "no $program" >&2; exit 1; }
work=$(mktemp -d)
trap 'kill $(jobs -p) 2> /dev/null || true; wait 2> /dev/null || true; rm -rf "$work"' EXIT
display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1400x900x24 -nolisten tcp > /dev/null 2>&1 &
sleep 1
export DISPLAY=$display ZELTOCAL_DATA_DIR=$work/data ZELTOCAL_NO_SYNC=1 ZELTOCAL_SINGLE_INSTANCE=0 ZELTOCAL_KEYRING=off
export ZELTOCAL_LOG=debug
"$program" > "$work/out.txt" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  grep -q ui_ready "$work/data/zeltocalendar.log" 2> /dev/null && break
  sleep 0.1
done
sleep 5 # the page settles

# Ticks of the program and every process it started (WebKit's web and network processes).
ticks() {
  local total=0 p
  for p in $pid $(pgrep -P "$pid" || true); do
    [[ -r /proc/$p/stat ]] || continue
    read -r -a f < <(sed 's/^.*) //' "/proc/$p/stat")
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)
idle_start=$(ticks)
sleep "$seconds"
idle=$(( $(ticks) - idle_start ))
before=$(ticks)
python3 - "$work/data/calendar.db" "$rate" "$seconds" << 'PY'
import sqlite3, sys, time
db, rate, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
conn = sqlite3.connect(db, timeout=5, isolation_level=None)
end = time.monotonic() + seconds
i = 0
while time.monotonic() < end:
    conn.execute("INSERT INTO settings(key, value) VALUES('bench', ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value", (str(i),))
    i += 1
    time.sleep(1 / rate)
print(f"commits: {i}")
PY
after=$(ticks)
share=$(python3 -c "print(f'{($after - $before) / $hz / $seconds * 100:.1f}')")
idle_share=$(python3 -c "print(f'{$idle / $hz / $seconds * 100:.1f}')")
echo "| writer | seconds | CPU of the program and its WebKit processes |"
echo "|---|---|---|"
echo "| none | $seconds | $idle_share % of a core |"
echo "| $rate commits/s | $seconds | $share % of a core |"
kill "$pid" 2> /dev/null || true
