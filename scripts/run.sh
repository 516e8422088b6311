#!/usr/bin/env bash
# Installs what is missing, builds the program in build-run/ and starts it. This build never has the
# test-only options (scripts/test.sh builds in build/ with them), and leaves out the tests and the
# benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --dir build-run -DZC_TEST_ENDPOINTS=OFF -DZC_UPDATE_TEST_KEY=OFF \
  -DZC_BUILD_TESTS=OFF -DZC_BUILD_BENCH=OFF
exec build-run/desktop/zeltocalendar "$@"
