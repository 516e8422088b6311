#!/usr/bin/env bash
# Times zc-ical and zc-expand as whole processes against libical doing the same work as a whole
# process (bench/libical_tool), on the benchmarks' own inputs:
#   - the 10,000-event calendar of ical_bench: zc-ical --whole against libical's parse and write;
#   - the month of March 2026 over engine_bench's repeating series (about 2,000 series from 32,000
#     objects, and about 6,400 from 100,000): zc-expand against libical's positioned iterator.
# Each figure is the best wall time of RUNS runs (10 unless set), output to /dev/null.
#
#   bash calendar-core/bench/tools_bench.sh [build folder]      (build-rel unless given)
#
# With IN_PROCESS=1 it then runs ical_bench and engine_bench's month for the in-process figures.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-rel}
runs=${RUNS:-10}
for program in tools/zc-ical tools/zc-expand bench/libical_tool bench/ical_bench bench/engine_bench; do
  [[ -x "$build/$program" ]] || { echo "missing $build/$program: build the project with benchmarks" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/ical_bench" --sample 10000 "$work/calendar.ics"
month_from=20260301T000000Z month_to=20260401T000000Z
month_from_unix=1772323200 month_to_unix=1775001600
for objects in 32000 100000; do
  "$build/bench/engine_bench" --month-series "$work/month-$objects.ics" "$objects" 2> "$work/month-$objects.txt"
done

# Best wall time in milliseconds of `runs` runs of the command, standard input from $1.
best_ms() {
  local input=$1 best=""
  shift
  for ((r = 0; r < runs; r++)); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" < "$input" > /dev/null
    t1=$(date +%s%N)
    local ms=$(( (t1 - t0) / 1000 ))
    if [[ -z "$best" || $ms -lt $best ]]; then best=$ms; fi
  done
  awk -v us="$best" 'BEGIN { printf "%.1f", us / 1000 }'
}

row() {
  local what=$1 ours=$2 theirs=$3
  awk -v w="$what" -v o="$ours" -v t="$theirs" 'BEGIN { printf "| %-52s | %9.1f | %10.1f | %7.2f |\n", w, o, t, t / o }'
}

echo "load: $(uptime | sed 's/.*load average: //'); best of $runs runs"
echo
printf "| %-52s | %9s | %10s | %7s |\n" "whole process" "ours ms" "libical ms" "ratio"
printf "|%s|%s|%s|%s|\n" "$(printf -- '-%.0s' {1..54})" "-----------" "------------" "---------"
size=$(wc -c < "$work/calendar.ics")
row "zc-ical --whole, 10,000 events ($size bytes)" \
  "$(best_ms "$work/calendar.ics" "$build/tools/zc-ical" --whole)" \
  "$(best_ms "$work/calendar.ics" "$build/bench/libical_tool" --whole)"
for objects in 32000 100000; do
  series=$(sed 's/ series.*//' "$work/month-$objects.txt")
  row "zc-expand, one month, $series series" \
    "$(best_ms "$work/month-$objects.ics" env TZ=Europe/Madrid "$build/tools/zc-expand" --from $month_from --to $month_to)" \
    "$(best_ms "$work/month-$objects.ics" "$build/bench/libical_tool" --expand $month_from_unix $month_to_unix)"
done

if [[ "${IN_PROCESS:-0}" == 1 ]]; then
  echo
  echo "In process:"
  "$build/bench/ical_bench" 5
  "$build/bench/engine_bench" --benchmark_filter='Month'
fi
