#!/usr/bin/env bash
# The layer check: every file may include only from its own layer and the
# layers below it. The layers, lowest first:
#
#   platform < core < setup < engine < viewing < raycaster < gui/model < cluster < gui/qt, cli
#
# cluster is the MPI side of core/cluster.h, linked only into varnock-cli.
# gui/qt and cli stand side by side on top and never include each other.
# A source file's layer is its folder under src/; a test's is its folder under
# tests/ (tests/support sits at core, tests/fuzz at gui/model: the highest
# layer its harnesses read from); tools/ sit at gui/qt and benchmarks/ at
# raycaster. Sources never include tests. Includes are resolved against src/,
# the repository root (tests/...) and the including file's own folder; one
# that resolves nowhere is reported too.
# Also fails when a CMakeLists.txt sorts files between targets with a pattern
# (list(FILTER ...)). Prints each violation; exit status 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# layer_of PATH: sets RANK and NAME to the path's layer (RANK empty for a
# path outside the layers).
layer_of() {
  RANK=
  NAME=
  case "$1" in
    src/platform/* | tests/platform/*) RANK=0 NAME=platform ;;
    src/core/* | tests/core/* | tests/support/*) RANK=1 NAME=core ;;
    src/setup/* | tests/setup/*) RANK=2 NAME=setup ;;
    src/engine/* | tests/engine/*) RANK=3 NAME=engine ;;
    src/viewing/* | tests/viewing/*) RANK=4 NAME=viewing ;;
    src/raycaster/* | tests/raycaster/* | benchmarks/*) RANK=5 NAME=raycaster ;;
    src/gui/model/* | tests/gui/model/* | tests/fuzz/*) RANK=6 NAME=gui/model ;;
    src/cluster/* | tests/cluster/*) RANK=7 NAME=cluster ;;
    src/gui/qt/* | tests/gui/qt/* | tools/*) RANK=8 NAME=gui/qt ;;
    src/cli/* | tests/cli/*) RANK=8 NAME=cli ;;
  esac
}

violations=0
report() {
  echo "$1" >&2
  violations=$((violations + 1))
}

while IFS= read -r file; do
  layer_of "$file"
  rank=$RANK
  name=$NAME
  if [ -z "$rank" ]; then
    report "$file: in no layer (put it in a layer's folder or teach scripts/check_layers.sh)"
    continue
  fi
  dir=$(dirname "$file")
  while IFS=: read -r line include; do
    [ -n "$include" ] || continue
    case "$include" in *.moc) continue ;; esac
    if [[ "$include" == tests/* && -f "$include" ]]; then
      target=$include
    elif [ -f "src/$include" ]; then
      target=src/$include
    elif [ -f "$dir/$include" ]; then
      target=$dir/$include
    else
      report "$file:$line: includes \"$include\", which is not in src/, tests/ or beside the file"
      continue
    fi
    if [[ "$file" == src/* && "$target" == tests/* ]]; then
      report "$file:$line: includes the test file $target"
      continue
    fi
    layer_of "$target"
    if [ "$RANK" -gt "$rank" ] || { [ "$RANK" -eq "$rank" ] && [ "$NAME" != "$name" ]; }; then
      report "$file:$line: $name includes $target ($NAME), a layer above or beside its own"
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/' || true)
done < <(find src tests tools benchmarks -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

while IFS= read -r cmake; do
  if grep -n -E 'list[[:space:]]*\([[:space:]]*FILTER' "$cmake" >/dev/null; then
    report "$cmake: sorts files with list(FILTER ...); name each target's files instead"
  fi
done < <(find . -name CMakeLists.txt -not -path './build*' | sort)

if [ "$violations" -gt 0 ]; then
  echo "layer check: $violations violation(s)" >&2
  exit 1
fi
echo "layer check: every include stays in its layer or below"
