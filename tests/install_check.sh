#!/usr/bin/env bash
# make install's layout: the programs and the two Python commands in
# PREFIX/bin, the package where python3 looks under PREFIX, and velmor.run
# finding velmor on PATH without executable=.
# usage: install_check.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
bin="$work/prefix/bin"
for f in velmor velmor-plot velmor-fits; do test -x "$bin/$f" || { echo "no $bin/$f"; exit 1; }; done
site=$(sed -n 's/^-- Python package: \(.*\)\/velmor$/\1/p' "$work/install.log")
case "$site" in "$work/prefix"/*) ;; *) echo "package outside the prefix: '$site'"; exit 1;; esac
mkdir "$work/run"
cd "$work/run"
env -u PYTHONPATH PATH="$bin:/usr/bin:/bin" PYTHONPATH="$site" MPLBACKEND=Agg /usr/bin/python3 - <<'PY'
import velmor
r = velmor.run({"SpectRes": 5, "ThetaViewAng": 2}, photons=2000, seed=3,
               workdir="w")
assert velmor.__file__.startswith(__import__("os").environ["PYTHONPATH"]), velmor.__file__
PY
"$bin/velmor-plot" --help > /dev/null
echo "installed and run from $work/prefix"
