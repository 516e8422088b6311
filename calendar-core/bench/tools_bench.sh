#!/usr/bin/env bash
# Times zc-ical and zc-expand as whole processes against libical doing the same work as a whole
# process (bench/libical_tool), on the benchmarks' own inputs:
#   - the 10,000-event calendar of ical_bench: zc-ical --whole against libical's parse and write;
#   - model_bench's month of 2,000 open-ended series (October 2026 in Europe/Berlin): zc-expand
#     against libical's positioned iterator.
# Each figure is the best wall time of RUNS runs (10 unless set), output to /dev/null.
#
#   bash calendar-core/bench/tools_bench.sh [build folder]      (build-rel unless given)
#
# With IN_PROCESS=1 it then runs ical_bench and model_bench for the in-process figures.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-rel}
runs=${RUNS:-10}
for program in tools/zc-ical tools/zc-expand bench/libical_tool bench/ical_bench bench/model_bench; do
  [[ -x "$build/$program" ]] || { echo "missing $build/$program: build the project with benchmarks" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/ical_bench" --sample 10000 "$work/calendar.ics"
"$build/bench/model_bench" --sample-month "$work/month.ics"
month_from=20260930T220000Z month_to=20261031T230000Z
month_from_unix=1790805600 month_to_unix=1793487600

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
row "zc-expand, one month of 2,000 series" \
  "$(best_ms "$work/month.ics" "$build/tools/zc-expand" --from $month_from --to $month_to)" \
  "$(best_ms "$work/month.ics" "$build/bench/libical_tool" --expand $month_from_unix $month_to_unix)"

if [[ "${IN_PROCESS:-0}" == 1 ]]; then
  echo
  echo "In process:"
  "$build/bench/ical_bench" 5
  "$build/bench/model_bench" 5
fi
