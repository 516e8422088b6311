#!/usr/bin/env bash
# Configures and builds the project with Ninja.
#
#   bash scripts/build.sh [--dir FOLDER] [CMAKE_ARGUMENTS...]
#
# FOLDER is build/ unless given; the other arguments go to the CMake configure step. ZC_BUILD_JOBS sets
# the number of parallel jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-path.sh
dir=build
if [[ ${1:-} == --dir ]]; then
  dir=$2
  shift 2
fi
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
# The interface is built with the Node.js chosen by node-path.sh, whatever an earlier configure found.
node_args=()
command -v node > /dev/null && node_args+=(-DZC_NODE="$(command -v node)")
command -v npm > /dev/null && node_args+=(-DZC_NPM="$(command -v npm)")
# A compiler cache, where the machine has one, lets several checkouts of the tree share their objects.
command -v ccache > /dev/null && node_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [[ ! -f $dir/build.ninja ]]; then
  cmake -S . -B "$dir" -G Ninja -DZC_WERROR=$werror "${node_args[@]}" "$@"
else
  cmake -S . -B "$dir" -DZC_WERROR=$werror "${node_args[@]}" "$@" > /dev/null
fi
cmake --build "$dir" -j "${ZC_BUILD_JOBS:-$(nproc)}"
