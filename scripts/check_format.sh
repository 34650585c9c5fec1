#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as .clang-format says, with
# clang-format 14 (other versions lay code out differently). Lists the files
# that differ; `clang-format -i <file>` fixes one.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

version=$(clang-format --version)
if [[ "$version" != *"version 14."* ]]; then
  echo "check_format: needs clang-format 14, found: $version" >&2
  exit 2
fi

mapfile -t files < <(git -C "$repo" ls-files '*.cpp' '*.hpp')
if [ ${#files[@]} -eq 0 ]; then
  echo "check_format: no tracked C++ files under $repo (not a git checkout?)" >&2
  exit 2
fi

differing=()
for file in "${files[@]}"; do
  clang-format --dry-run --Werror "$repo/$file" >/dev/null 2>&1 || differing+=("$file")
done
if [ ${#differing[@]} -gt 0 ]; then
  echo "check_format: ${#differing[@]} of ${#files[@]} files differ from .clang-format:" >&2
  printf '  %s\n' "${differing[@]}" >&2
  exit 1
fi
echo "check_format: all ${#files[@]} C++ files are formatted"
