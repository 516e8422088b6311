#!/usr/bin/env bash
# Times zc-ical and zc-expand as whole processes against libical doing the same work as a whole
# process (bench/libical_tool), on the benchmarks' own inputs:
#   - the 10,000-event calendar of ical_bench: zc-ical --whole against libical's parse and write;
#   - model_bench's month of 2,000 open-ended series (October 2026 in Europe/Berlin): zc-expand
#     against libical's positioned iterator.
# Each figure is the best of RUNS runs (10 unless set), output to /dev/null: wall time, and CPU time
# (user and system) beside it.
#
#   bash calendar-core/bench/tools_bench.sh [build folder]      (build-rel unless given)
#
# With IN_PROCESS=1 it then runs ical_bench and model_bench for the in-process figures. The tools
# ready their own heap on transparent huge pages (zeltocal_tools/tool_main.h), as a fresh process
# otherwise spends much of its time faulting in the pages it allocates; with HUGEPAGES=1 both sides
# run with glibc's heap on huge pages as well, which gives libical the same treatment.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-rel}
runs=${RUNS:-10}
for program in tools/zc-ical tools/zc-expand bench/libical_tool bench/ical_bench bench/model_bench; do
  [[ -x "$build/$program" ]] || { echo "missing $build/$program: build the project with benchmarks" >&2; exit 1; }
done
if [[ "${HUGEPAGES:-0}" == 1 ]]; then export GLIBC_TUNABLES=glibc.malloc.hugetlb=1; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/ical_bench" --sample 10000 "$work/calendar.ics"
"$build/bench/model_bench" --sample-month "$work/month.ics"
month_from=20260930T220000Z month_to=20261031T230000Z
month_from_unix=1790805600 month_to_unix=1793487600

# "wall cpu": the best wall time and the best CPU time (user and system) in milliseconds of `runs`
# runs of the command, standard input from $1. On a busy machine the CPU time says more.
best_ms() {
  local input=$1
  shift
  local TIMEFORMAT="%3R %3U %3S"
  for ((r = 0; r < runs; r++)); do
    { time "$@" < "$input" > /dev/null; } 2>&1
  done | awk 'NR == 1 || $1 < wall { wall = $1 } NR == 1 || $2 + $3 < cpu { cpu = $2 + $3 }
              END { printf "%.1f %.1f", wall * 1000, cpu * 1000 }'
}

row() {
  local what=$1
  read -r our_wall our_cpu <<< "$2"
  read -r lib_wall lib_cpu <<< "$3"
  awk -v w="$what" -v ow="$our_wall" -v oc="$our_cpu" -v lw="$lib_wall" -v lc="$lib_cpu" 'BEGIN {
    printf "| %-46s | %8.1f | %8.1f | %6.2f | %8.1f | %8.1f | %6.2f |\n", w, ow, lw, lw / ow, oc, lc, lc / oc }'
}

echo "load: $(uptime | sed 's/.*load average: //'); best of $runs runs; ${GLIBC_TUNABLES:-default heap}"
echo
printf "| %-46s | %8s | %8s | %6s | %8s | %8s | %6s |\n" "whole process" "wall ms" "libical" "ratio" "CPU ms" \
  "libical" "ratio"
printf "|%s|----------|----------|--------|----------|----------|--------|\n" "$(printf -- '-%.0s' {1..48})"
size=$(wc -c < "$work/calendar.ics")
row "zc-ical --whole, 10,000 events, $size bytes" \
  "$(best_ms "$work/calendar.ics" "$build/tools/zc-ical" --whole)" \
  "$(best_ms "$work/calendar.ics" "$build/bench/libical_tool" --whole)"
row "zc-expand, one month of 2,000 series" \
  "$(best_ms "$work/month.ics" "$build/tools/zc-expand" --from $month_from --to $month_to)" \
  "$(best_ms "$work/month.ics" "$build/bench/libical_tool" --expand $month_from_unix $month_to_unix)"

if [[ "${IN_PROCESS:-0}" == 1 ]]; then
  echo
  echo "In process:"
  "$build/bench/ical_bench" 5
  "$build/bench/model_bench" 5
fi
