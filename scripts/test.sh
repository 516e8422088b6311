#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The test build lets the window tests point the sign-in and the presets at local servers.
bash scripts/build.sh -DZC_TEST_ENDPOINTS=ON -DZC_UPDATE_TEST_KEY=ON
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600
