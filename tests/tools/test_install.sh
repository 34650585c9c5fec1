#!/usr/bin/env bash
# cmake --install of a build folder into a new prefix: the programs run from
# there on the ONNX Runtime installed beside them, find the installed models
# folder, and the systemd --user unit names the installed service and restarts
# it on failure. Usage: test_install.sh <build folder> <test models folder>
set -euo pipefail
build=$1
test_models=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
for program in lumaris-server lumaris-fetch-models lumaris-swap; do
  [ -x "$prefix/bin/$program" ] || fail "$program is not in $prefix/bin"
done
# Read whole before it is searched: grep -q stops at the first match, and ldd,
# cut off by the closed pipe, would fail the pipeline.
libraries=$(ldd "$prefix/bin/lumaris-server")
grep -q "libonnxruntime.* => $prefix/bin/../lib/lumaris/" <<<"$libraries" ||
  fail "the service does not load the installed ONNX Runtime: $(grep onnxruntime <<<"$libraries")"
models="$prefix/share/lumaris/models"
[ -d "$models" ] || fail "no models folder at $models"

unit="$prefix/share/systemd/user/lumaris.service"
for line in "ExecStart=$prefix/bin/lumaris-server" "Restart=on-failure" "WantedBy=default.target"; do
  grep -qxF "$line" "$unit" || fail "'$line' is not a line of $unit: $(cat "$unit")"
done

# Without FACE_MODELS_DIR the installed programs agree on the installed folder.
help=$(env -u FACE_MODELS_DIR "$prefix/bin/lumaris-server" --help)
grep -qxF "Models folder: $models" <<<"$help" || fail "the service's models folder is not $models: $help"
overrides=()
for file in scrfd_2.5g.onnx arcface_w600k_r50.onnx inswapper_128_fp16.onnx gfpgan_1.4.onnx; do
  overrides+=(--sha256 "$file=$(sha256sum "$test_models/$file" | cut -c1-64)")
done
env -u FACE_MODELS_DIR -u FACE_MODELS_URL "$prefix/bin/lumaris-fetch-models" --from "$test_models" --no-progress \
  "${overrides[@]}" 2>/dev/null || fail "the installed fetch tool did not fill $models"
for file in scrfd_2.5g.onnx arcface_w600k_r50.onnx inswapper_128_fp16.onnx gfpgan_1.4.onnx; do
  cmp -s "$test_models/$file" "$models/$file" || fail "$file is not in $models as it was given"
done
# The installed service runs every model and a swap from there.
status=0
report=$(env -u FACE_MODELS_DIR "$prefix/bin/lumaris-server" --check 2>/dev/null) || status=$?
[ "$status" -eq 0 ] || fail "the installed service's --check ended with $status: $report"
# The installed command line swaps from there too, with the same folder.
report=$(env -u FACE_MODELS_DIR "$prefix/bin/lumaris-swap" --check 2>/dev/null) || status=$?
[ "$status" -eq 0 ] || fail "the installed lumaris-swap --check ended with $status: $report"
echo "installed into $prefix: programs, ONNX Runtime, models folder and lumaris.service in place"
