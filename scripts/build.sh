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

# Line by line as it arrives (a shell loop, not awk, which may hold back
# piped input until its buffer fills).
show() {
  local line open=0
  while IFS= read -r line; do
    case $line in
      # The steps every run takes, even with nothing to build.
      "ninja: no work to do"* | "-- "* | \[*\]" Re-checking globbed directories"*) ;;
      # CMake's list of source files added or removed since the last build.
      "The following files were "* | "  +/"* | "  -/"*) ;;
      \[[0-9]*/[0-9]*\]" "*)
        if ((width > 0)); then
          printf '\r\033[K%s' "${line:0:width-1}"
          open=1
        else
          printf '%s\n' "$line"
        fi ;;
      *)
        ((open)) && printf '\n'
        open=0
        printf '%s\n' "$line" ;;
    esac
  done
  ((open)) && printf '\n'
  return 0
}

cmake --build "$build" -j "$jobs" --target "$@" 2>&1 | show
