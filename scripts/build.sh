#!/usr/bin/env bash
# Builds targets of a configured build folder, showing Ninja's progress line:
# on a terminal one line updated in place, elsewhere one line per step.
# Prints nothing when the targets are up to date.
#   scripts/build.sh BUILD_FOLDER JOBS TARGET...
set -o pipefail
build=$1 jobs=$2
shift 2
width=0
[ -t 1 ] && width=$(tput cols 2>/dev/null || echo 80)
cmake --build "$build" -j "$jobs" --target "$@" 2>&1 | awk -v width="$width" '
  # The steps every run takes, even with nothing to build.
  /^\[[0-9]+\/[0-9]+\] Re-checking globbed directories/ || /^ninja: no work to do/ || /^-- / { next }
  /^\[[0-9]+\/[0-9]+\] / {
    if (width > 0) { printf "\r\033[K%s", substr($0, 1, width - 1); open = 1 } else print
    fflush(); next
  }
  { if (open) { printf "\n"; open = 0 } print; fflush() }
  END { if (open) printf "\n" }'
