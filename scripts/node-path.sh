# shellcheck shell=bash
# Sourced by the other scripts. The interface is built and tested with a Node.js that every package
# locked in ui/package-lock.json accepts (their "engines" fields, read from the lock file itself: the one
# place that says it); when the machine's node is missing or one of them refuses it, scripts/setup.sh
# brings a pinned one into .tools/node/ of this checkout, and this puts it first in PATH (for npm ci, the
# CMake build and ctest).
zc_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
zc_node_dir="$zc_root/.tools/node"
zc_node_lock="$zc_root/ui/package-lock.json"

# zc_version_cmp A B: sets zc_cmp to -1, 0 or 1 as version A (MAJOR[.MINOR[.PATCH]], missing parts 0) is
# below, equal to or above B.
zc_version_cmp() {
  local -a a b
  IFS=. read -r -a a <<< "$1"
  IFS=. read -r -a b <<< "$2"
  local i
  zc_cmp=0
  for i in 0 1 2; do
    if ((10#${a[i]:-0} != 10#${b[i]:-0})); then
      zc_cmp=$((10#${a[i]:-0} < 10#${b[i]:-0} ? -1 : 1))
      return
    fi
  done
}

# zc_version_below VERSION LIMIT: true when VERSION is below LIMIT.
zc_version_below() {
  zc_version_cmp "$1" "$2"
  ((zc_cmp < 0))
}

# zc_version_satisfies VERSION RANGE: true when VERSION (MAJOR.MINOR.PATCH) is in the npm range, of the
# forms the lock file uses: alternatives joined by "||", each of comparators (>=, >, <=, <, =) and
# caret, tilde or partial versions ("^20.19.0", "~1.2", "20", "20.x") separated by spaces.
zc_version_satisfies() {
  local version=$1 alternative comparator op v c major minor patch
  local -a alternatives parts
  IFS='|' read -r -a alternatives <<< "${2//||/|}"
  for alternative in "${alternatives[@]}"; do
    # ">= 1.2" is one comparator.
    while [[ $alternative =~ (>=|<=|>|<|=|\^|~)[[:space:]]+ ]]; do
      alternative=${alternative/"${BASH_REMATCH[0]}"/"${BASH_REMATCH[1]}"}
    done
    read -r -a parts <<< "$alternative"
    ((${#parts[@]})) || return 0 # an empty alternative takes any version
    local ok=true
    for comparator in "${parts[@]}"; do
      [[ $comparator =~ ^(>=|<=|>|<|=|\^|~)?v?([0-9]+)(\.([0-9]+|x|\*))?(\.([0-9]+|x|\*))?$ ]] || { ok=false && break; }
      op=${BASH_REMATCH[1]} major=${BASH_REMATCH[2]} minor=${BASH_REMATCH[4]} patch=${BASH_REMATCH[6]}
      v=${BASH_REMATCH[0]#"$op"}
      v=${v#v} v=${v//[x*]/0}
      zc_version_cmp "$version" "$v"
      c=$zc_cmp
      case $op in
        '>=') ((c >= 0)) || ok=false ;;
        '>') ((c > 0)) || ok=false ;;
        '<=') ((c <= 0)) || ok=false ;;
        '<') ((c < 0)) || ok=false ;;
        '^')
          # Below the next major (for 0.x, the next minor).
          if ((major > 0)); then
            ((c >= 0)) && zc_version_below "$version" "$((major + 1))" || ok=false
          else
            ((c >= 0)) && zc_version_below "$version" "0.$((10#${minor:-0} + 1))" || ok=false
          fi
          ;;
        '~')
          if [[ $minor =~ ^[0-9]+$ ]]; then
            ((c >= 0)) && zc_version_below "$version" "$major.$((10#$minor + 1))" || ok=false
          else
            ((c >= 0)) && zc_version_below "$version" "$((major + 1))" || ok=false
          fi
          ;;
        *)
          # A version alone, or with "=": exactly it, or within its missing parts ("20" is any 20.x.y).
          if [[ $minor =~ ^[0-9]+$ && $patch =~ ^[0-9]+$ ]]; then
            ((c == 0)) || ok=false
          elif [[ $minor =~ ^[0-9]+$ ]]; then
            ((c >= 0)) && zc_version_below "$version" "$major.$((10#$minor + 1))" || ok=false
          else
            ((c >= 0)) && zc_version_below "$version" "$((major + 1))" || ok=false
          fi
          ;;
      esac
      $ok || break
    done
    $ok && return 0
  done
  return 1
}

# zc_node_ranges: every distinct "engines" range for node in the lock file, one a line.
zc_node_ranges() {
  grep -o '"node": *"[^"]*"' "$zc_node_lock" | sed -E 's/^"node": *"(.*)"$/\1/' | sort -u
}

# zc_node_accepted VERSION: true when every package in the lock file accepts Node.js VERSION ("v" allowed).
zc_node_accepted() {
  local version=${1#v} range
  [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || return 1
  while IFS= read -r range; do
    zc_version_satisfies "$version" "$range" || return 1
  done < <(zc_node_ranges)
  return 0
}

# zc_node_new_enough NODE: true when NODE runs and says a version that every locked package accepts.
zc_node_new_enough() {
  local version
  version=$("$1" --version 2> /dev/null) || return 1
  zc_node_accepted "$version"
}

# zc_machine_node_ok: true when the node and npm already in PATH will do.
zc_machine_node_ok() {
  command -v node > /dev/null && command -v npm > /dev/null && zc_node_new_enough node
}

if ! zc_machine_node_ok && [[ -x $zc_node_dir/bin/node && :$PATH: != *:$zc_node_dir/bin:* ]]; then
  export PATH="$zc_node_dir/bin:$PATH"
fi
