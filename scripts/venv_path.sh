#!/bin/sh
# Points a venv at a build folder: a path file in the venv's site-packages
# names the folder, so the venv's python imports the module built there
# without PYTHONPATH. Run after every build; the file names the folder last
# built for that venv.
#
# Python puts the folders of path files after site-packages itself, so a copy
# installed into the venv with `pip install .` is imported first; a note says
# so, because that copy does not change when the build folder does.
#   scripts/venv_path.sh VENV BUILD_FOLDER
set -eu
venv=$1 build=$2
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
folder=$(cd "$build" && pwd)
path_file=$site/_morvid_build.pth
[ "$(cat "$path_file" 2>/dev/null)" = "$folder" ] || printf '%s\n' "$folder" >"$path_file"
for installed in "$site"/_morvid.*; do
  [ -e "$installed" ] || continue
  echo "build: $venv imports the installed $installed, not the one in $build;" \
       "'$venv/bin/python -m pip uninstall morvid' makes it import the build's"
  break
done
