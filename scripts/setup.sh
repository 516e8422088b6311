#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine. Idempotent: when every
# package is already present it asks apt nothing and returns at once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev
  libsqlite3-dev sqlite3 libssl-dev libsecret-1-dev
  dbus gnome-keyring
  tzdata python3 python3-dateutil python3-icalendar
  libical-dev libcurl4-openssl-dev zlib1g-dev libpugixml-dev libicu-dev
  radicale xandikos python3-caldav
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libbrotli-dev brotli
  webkit2gtk-driver xvfb xauth xdg-utils
  # A Japanese face, so that the window tests draw CJK text instead of empty boxes.
  fonts-ipafont-gothic
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The interface is built with the machine's Node.js (Debian's own nodejs package is too old for Vite).
node_min_major=20
node_min_minor=19
if ! command -v node > /dev/null || ! command -v npm > /dev/null; then
  echo "setup: the interface needs Node.js ${node_min_major}.${node_min_minor} or later with npm; node or npm is missing" >&2
  exit 1
fi
node_version=$(node --version)
IFS=. read -r node_major node_minor _ <<< "${node_version#v}"
if ((node_major < node_min_major || (node_major == node_min_major && node_minor < node_min_minor))); then
  echo "setup: the interface needs Node.js ${node_min_major}.${node_min_minor} or later; this machine has ${node_version}" >&2
  exit 1
fi

# npm ci installs exactly what the lock file names; it runs again only when the lock file changed.
ui_dir="$(cd "$(dirname "$0")/.." && pwd)/ui"
if [[ ! -f "$ui_dir/node_modules/.package-lock.json" || "$ui_dir/package-lock.json" -nt "$ui_dir/node_modules/.package-lock.json" ]]; then
  echo "setup: installing the interface's packages (npm ci)"
  (cd "$ui_dir" && npm ci --no-audit --no-fund)
fi
