#!/usr/bin/env bash
# Formats the C and C++ sources with the root .clang-format: every tracked source, or the files
# given. With --check nothing changes: it lists the files that would change and exits 1 if any.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
command -v clang-format >/dev/null || { echo "format: clang-format is missing (bash tools/install-deps.sh)"; exit 2; }

check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
fi
[ ${#files[@]} -gt 0 ] || exit 0

if [ $check = 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" clang-format -i --style=file
  exit 0
fi
changed=0
for f in "${files[@]}"; do
  if ! clang-format --style=file "$f" | cmp -s - "$f"; then
    echo "$f"
    changed=1
  fi
done
exit $changed
