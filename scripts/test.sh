#!/usr/bin/env bash
# Installs what is missing, builds everything in build/ and runs every test. Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/node-path.sh
# The test build lets the window tests point the sign-in and the presets at local servers, and trust
# update feeds signed with a key of their own. scripts/run.sh builds the program people use apart.
bash scripts/build.sh -DZC_TEST_ENDPOINTS=ON -DZC_UPDATE_TEST_KEY=ON
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600
