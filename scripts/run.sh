#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
if [[ -x build/desktop/zeltocalendar ]]; then
  exec build/desktop/zeltocalendar "$@"
fi
echo "Zelto Calendar: the desktop program is not built yet; the calendar core and its tools are in build/."
