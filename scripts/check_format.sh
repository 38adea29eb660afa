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
# One run over every file: starting clang-format once per file costs more
# than the formatting itself.
if out=$("$CLANG_FORMAT" --dry-run -Werror "${files[@]}" 2>&1); then
  exit 0
fi
grep -oE '^[^:]+\.(cpp|h):[0-9]+:[0-9]+: error' <<<"$out" | cut -d: -f1 | sort -u |
  sed 's/^/not formatted: /'
exit 1
