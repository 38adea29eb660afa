#!/usr/bin/env bash
# The format check: every C++ file of the project is laid out as the
# project's .clang-format says. Uses clang-format 14 (Debian 12's), as other
# versions lay out some constructs differently; exits 77 (a skipped test)
# when it is not installed. Prints the files that differ; exit status 1 when
# there is one. `scripts/check_format.sh --fix` rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$CLANG_FORMAT" >/dev/null; then
  echo "$CLANG_FORMAT not found: format check skipped"
  exit 77
fi
mapfile -t files < <(find src tests benchmarks tools -name '*.cpp' -o -name '*.h' | sort)
if [ "${1:-}" = "--fix" ]; then
  "$CLANG_FORMAT" -i "${files[@]}"
  exit 0
fi
differ=0
for f in "${files[@]}"; do
  if ! "$CLANG_FORMAT" --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f"
    differ=1
  fi
done
exit $differ
