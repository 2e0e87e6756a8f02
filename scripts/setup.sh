#!/usr/bin/env bash
# Installs what the build and the tests need and is missing: Debian packages,
# a project venv, and the Python packages. Quiet when nothing is missing.
#
# PYTHON names the interpreter a new venv is created with (default: CPython
# 3.13, else the newest python3.12 or python3.11 found); VENV the venv's
# folder (default .venv). Debian packages are installed with apt-get, through
# sudo when not run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
PYTHON=${PYTHON:-}

APT_PACKAGES=(build-essential cmake ninja-build pkg-config libzstd-dev zlib1g-dev libxxhash-dev libdeflate-dev libabsl-dev
              libicu-dev libssl-dev libgtest-dev ca-certificates libprotobuf-dev protobuf-compiler
              libcpp-httplib-dev libtbb-dev libgrpc++-dev protobuf-compiler-grpc
              strace)  # strace: the test that backup folders are flushed watches the syscalls
# `make fuzz` (SETUP_FUZZ=1): clang-16 with libc++ and the libFuzzer runtime.
if [ -n "${SETUP_FUZZ:-}" ]; then
  APT_PACKAGES+=(clang-16 libc++-16-dev libc++abi-16-dev libfuzzer-16-dev)
fi

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

apt_install() {
  local sudo=()
  if ! command -v apt-get >/dev/null; then
    echo "setup: missing packages: $*" >&2
    echo "setup: this setup installs them with apt-get (Debian); install them (or their equivalents) and run make again" >&2
    exit 1
  fi
  if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null; then
      sudo=(sudo)
    else
      echo "setup: missing Debian packages: $*" >&2
      echo "setup: installing them needs root: run 'apt-get install $*' as root (or install sudo) and run make again" >&2
      exit 1
    fi
  fi
  echo "setup: installing $*"
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

# Prints "MAJOR.MINOR BASE_PREFIX" of an interpreter, or fails.
python_info() {
  "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2], sys.base_prefix)' 2>/dev/null
}

supported() {  # MAJOR.MINOR
  local major=${1%%.*} minor=${1#*.}
  [ "$major" = 3 ] && [ "$minor" -ge 11 ]
}

# The first candidate that runs (a pyenv shim may name a version it cannot start).
find_python() {
  local c v
  for v in 3.13 3.12 3.11; do
    for c in "${HOME}"/.pyenv/versions/$v*/bin/python$v /usr/local/bin/python$v /usr/bin/python$v \
             "$(command -v python$v 2>/dev/null)"; do
      [ -x "$c" ] && python_info "$c" >/dev/null && { echo "$c"; return; }
    done
  done
  return 1
}

missing=($(missing_packages "${APT_PACKAGES[@]}"))

# The interpreter: the venv's when it exists, else PYTHON, else the best found.
if [ -x "$VENV/bin/python" ]; then
  py="$VENV/bin/python"
  if [ -n "$PYTHON" ]; then
    want=$(python_info "$PYTHON" | cut -d' ' -f1) || { echo "setup: PYTHON=$PYTHON does not run" >&2; exit 1; }
    have=$(python_info "$py" | cut -d' ' -f1)
    if [ "$want" != "$have" ]; then
      echo "setup: $VENV runs Python $have, not the $want of PYTHON=$PYTHON;" \
           "remove $VENV or choose another folder with VENV=..." >&2
      exit 1
    fi
  fi
elif [ -n "$PYTHON" ]; then
  py=$(command -v "$PYTHON") || { echo "setup: PYTHON=$PYTHON not found" >&2; exit 1; }
elif ! py=$(find_python); then
  # A Debian machine without a CPython >= 3.11: Debian 12's own python3 is 3.11.
  py=/usr/bin/python3
  [ -x "$py" ] && supported "$(python_info "$py" | cut -d' ' -f1)" || missing+=(python3)
fi

# Debian's own interpreters need their headers and venv module as packages.
if [ -x "$py" ]; then
  read -r version prefix < <(python_info "$py") || { echo "setup: $py does not run" >&2; exit 1; }
  supported "$version" || { echo "setup: $py is Python $version; Morvid needs 3.11 or newer" >&2; exit 1; }
  if [ "$prefix" = /usr ]; then
    default=$(python_info /usr/bin/python3 | cut -d' ' -f1 || true)
    if [ "$version" = "$default" ]; then
      missing+=($(missing_packages python3-dev python3-venv))
    else
      missing+=($(missing_packages "python$version-dev" "python$version-venv"))
    fi
  fi
else
  missing+=(python3-dev python3-venv)
fi

if ((${#missing[@]})); then
  apt_install "${missing[@]}"
fi

if [ ! -x "$VENV/bin/python" ]; then
  echo "setup: creating $VENV with $py (Python $(python_info "$py" | cut -d' ' -f1))"
  "$py" -m venv "$VENV"
fi
stamp="$VENV/.requirements-stamp"
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  echo "setup: installing Python packages"
  # A venv made before Debian's venv package was installed has no pip yet.
  "$VENV/bin/python" -m pip --version >/dev/null 2>&1 || "$VENV/bin/python" -m ensurepip -q
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  touch "$stamp"
fi
