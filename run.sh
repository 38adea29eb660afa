#!/usr/bin/env bash
# Builds Varnock and opens it on the bundled demo scan: a cone-beam scan of a
# 3D Shepp-Logan phantom, written by `varnock-cli phantom` into demo-run/,
# with a config.ini there naming its setup, so the program loads, filters and
# reconstructs it at start without a click.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
install_deps

GEN=()
command -v ninja >/dev/null && GEN=(-G Ninja)
cmake -S . -B build "${GEN[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target varnock-cli varnock

demo=demo-run
if [ ! -f "$demo/scan/setup.ini" ]; then
  mkdir -p "$demo"
  ./build/varnock-cli phantom "$demo/scan"
fi
[ -f "$demo/config.ini" ] || printf '[PATH]\nlast_path=scan/setup.ini\n' > "$demo/config.ini"

cd "$demo"
exec ../build/varnock "$@"
