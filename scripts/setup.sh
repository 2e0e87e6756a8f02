#!/usr/bin/env bash
# Installs what the build and the tests need and is missing: Debian packages,
# a project venv on CPython 3.13 (or the newest python3 >= 3.11), and the
# Python packages. Quiet when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(build-essential cmake ninja-build pkg-config libzstd-dev zlib1g-dev libxxhash-dev
              libicu-dev libssl-dev libgtest-dev ca-certificates libprotobuf-dev protobuf-compiler)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python() {
  local c
  for c in "${HOME}"/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13; do
    [ -x "$c" ] && { echo "$c"; return; }
  done
  command -v python3.13 2>/dev/null && return
  for v in 3.12 3.11; do
    for c in "${HOME}"/.pyenv/versions/$v*/bin/python$v; do [ -x "$c" ] && { echo "$c"; return; }; done
    command -v python$v 2>/dev/null && return
  done
  echo "setup: no CPython >= 3.11 found" >&2
  exit 1
}

VENV=.venv
if [ ! -x "$VENV/bin/python" ]; then
  py=$(find_python)
  echo "setup: creating $VENV with $py"
  "$py" -m venv "$VENV"
fi
stamp="$VENV/.requirements-stamp"
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  echo "setup: installing Python packages"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  touch "$stamp"
fi
