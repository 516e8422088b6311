# shellcheck shell=bash
# Sourced by the other scripts. The interface is built and tested with Node.js 20.19 or later; when the
# machine's node is missing or older, scripts/setup.sh brings a pinned one into .tools/node/ of this
# checkout, and this puts it first in PATH (for npm ci, the CMake build and ctest).
zc_node_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.tools/node"

# zc_node_new_enough NODE: true when NODE runs and says v20.19 or later.
zc_node_new_enough() {
  local version major minor
  version=$("$1" --version 2> /dev/null) || return 1
  IFS=. read -r major minor _ <<< "${version#v}"
  [[ $major =~ ^[0-9]+$ && $minor =~ ^[0-9]+$ ]] || return 1
  ((major > 20 || (major == 20 && minor >= 19)))
}

# zc_machine_node_ok: true when the node and npm already in PATH will do.
zc_machine_node_ok() {
  command -v node > /dev/null && command -v npm > /dev/null && zc_node_new_enough node
}

if ! zc_machine_node_ok && [[ -x $zc_node_dir/bin/node && :$PATH: != *:$zc_node_dir/bin:* ]]; then
  export PATH="$zc_node_dir/bin:$PATH"
fi
