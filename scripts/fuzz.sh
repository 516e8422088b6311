#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang, libFuzzer and the address and undefined sanitizers in
# build-fuzz/, and runs them.
#
#   bash scripts/fuzz.sh NAME... [--seconds N] [--parallel K]
#   bash scripts/fuzz.sh all [--seconds N] [--parallel K]
#
# Each target runs for N seconds (default 60), at most K of them at once (default 1, one process
# each). A target starts from its committed seeds/ plus the corpus kept in build-fuzz/corpus/NAME
# from earlier runs; the words of its dictionaries (fuzz/NAME/dicts names lists in fuzz/dicts/) and
# the options in fuzz/NAME/flags are passed on. A failing input is minimised and kept as
# fuzz/NAME/regressions/<kind>-<sha1>, which ctest then replays on every run (fuzz_replay). The
# log of each run is build-fuzz/logs/NAME.log; the summary gives executions, coverage (cov, ft) and
# the regression files written.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=60
parallel=1
names=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    all) for d in fuzz/*/; do [[ -f "$d$(basename "$d").cpp" ]] && names+=("$(basename "$d")"); done; shift ;;
    *) [[ -f "fuzz/$1/$1.cpp" ]] || { echo "no hay objetivo fuzz/$1" >&2; exit 2; }; names+=("$1"); shift ;;
  esac
done
[[ ${#names[@]} -gt 0 ]] || { sed -n '2,14p' "$0"; exit 2; }

# clang 14 with its fuzzer runtime; installed here because only this script needs them.
if ! command -v clang++-14 >/dev/null || ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  sudo_cmd=(); [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y clang-14 libclang-rt-14-dev llvm-14
fi

build=$root/build-fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZC_FUZZ=ON -DZC_BUILD_TESTS=OFF -DZC_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
targets=()
for n in "${names[@]}"; do targets+=(--target "fuzz_$n"); done
cmake --build "$build" -j "${ZC_FUZZ_BUILD_JOBS:-4}" "${targets[@]}"

mkdir -p "$build/logs"

run_one() {
  local name=$1
  local dir=$root/fuzz/$name
  local corpus=$build/corpus/$name artifacts=$build/artifacts/$name/
  local exe=$build/fuzz/fuzz_$name log=$build/logs/$name.log
  mkdir -p "$corpus" "$artifacts"
  rm -f "$artifacts"*
  local args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts" -rss_limit_mb=2048)
  if [[ -f $dir/dicts ]]; then
    local dict=$build/$name.dict
    : > "$dict"
    while read -r word_list; do
      [[ -n $word_list ]] && cat "$root/fuzz/dicts/$word_list.dict" >> "$dict"
    done < "$dir/dicts"
    args+=(-dict="$dict")
  fi
  if [[ -f $dir/flags ]]; then
    read -r -a extra < "$dir/flags"
    args+=("${extra[@]}")
  fi
  "$exe" "${args[@]}" "$corpus" "$dir/seeds" > "$log" 2>&1 || true

  # Keep each failing input, minimised, as a regression file named after its content.
  local kept=()
  for found in "$artifacts"*; do
    [[ -f $found ]] || continue
    local kind
    kind=$(basename "$found"); kind=${kind%%-*}
    local small=$found.min
    "$exe" "${args[@]/-max_total_time=*/-max_total_time=60}" -minimize_crash=1 -runs=100000 \
      -exact_artifact_path="$small" "$found" >> "$log.min" 2>&1 || true
    [[ -s $small ]] || small=$found
    local keep=$dir/regressions/$kind-$(sha1sum "$small" | cut -c1-16)
    mkdir -p "$dir/regressions"
    cp "$small" "$keep"
    kept+=("$(basename "$keep")")
  done

  local execs cov ft
  execs=$(grep -a 'stat::number_of_executed_units' "$log" | tail -1 | awk '{print $2}' || true)
  cov=$(grep -aoE ' cov: [0-9]+' "$log" | tail -1 | awk '{print $2}' || true)
  ft=$(grep -aoE ' ft: [0-9]+' "$log" | tail -1 | awk '{print $2}' || true)
  printf '%-16s %6ss  execs %-10s cov %-6s ft %-7s fallos %s\n' "$name" "$seconds" "${execs:-?}" "${cov:-?}" \
    "${ft:-?}" "${kept[*]:-ninguno}" | tee "$build/logs/$name.summary"
}

for n in "${names[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $parallel ]]; do wait -n || true; done
  run_one "$n" &
done
wait
