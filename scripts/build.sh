#!/usr/bin/env bash
# Configures and builds the project into build/ (Ninja). Extra arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
if [[ ! -f build/build.ninja ]]; then
  cmake -S . -B build -G Ninja -DZC_WERROR=$werror "$@"
else
  cmake -S . -B build -DZC_WERROR=$werror "$@" > /dev/null
fi
jobs=$(nproc)
cmake --build build -j "$jobs"
