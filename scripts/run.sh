#!/usr/bin/env bash
# Sets up the machine, builds the service in release mode and runs it in the
# foreground on port 8023 (FACE_SERVER_HOST and FACE_SERVER_PORT change that).
# When a model file is missing and FACE_MODELS_URL names a location that serves
# them, it first fetches the four models into the models folder; without one it
# says how to put them there. The service starts either way.
#   FACE_MODELS_URL=URL                       fetch the models from URL/<file name> (https, http or file)
#   LUMARIS_MODELS_SHA256="file=digest,..."   expect these digests (files of another release)
#   LUMARIS_ONNXRUNTIME=cuda                  also install ONNX Runtime's CUDA and TensorRT providers
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$repo/scripts/setup.sh"

cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$repo/build" -j "$(nproc)" --target lumaris-server lumaris-fetch-models

# The service loads its models from the models folder beside the executable,
# or from FACE_MODELS_DIR when that is set.
server="$repo/build/bin/lumaris-server"
fetcher="$repo/build/bin/lumaris-fetch-models"
models="${FACE_MODELS_DIR:-$(dirname "$server")/models}"
mkdir -p "$models"

# What to do when the models are not in place (no location, offline, files of another release).
explain_manual_setup() {
  echo "run: the models are not in place in $models (see above). The four files:"
  while read -r file digest size; do
    echo "run:      $file  ($size)  sha256 $digest"
  done < <("$fetcher" --list)
  echo "run: they are published by their authors under their own terms (see THIRD_PARTY.md); obtaining"
  echo "run: them is your part. Put them in place in one of three ways:"
  echo "run:  - copy them into $models (or into a folder named by FACE_MODELS_DIR)"
  echo "run:  - copy them from a folder, verified: $fetcher --from /media/usb/models"
  echo "run:  - name a location that serves them by file name (https, http or file):"
  echo "run:      FACE_MODELS_URL=https://models.example/lumaris bash scripts/run.sh"
  echo "run: files of another release are accepted with their digests:"
  echo "run:      LUMARIS_MODELS_SHA256=\"gfpgan_1.4.onnx=<sha256>,...\" bash scripts/run.sh"
  echo "run: the service starts without them: POST /prepare answers {\"success\": false} until the"
  echo "run: four files are there; '$server --check' tells which file is missing or wrong."
} >&2

# The fetch tool names the model files; its list is read whole before any fetch starts.
mapfile -t model_lines < <("$fetcher" --list)
for line in "${model_lines[@]}"; do
  file="${line%% *}"
  if [ ! -f "$models/$file" ]; then
    echo "run: $file is missing from $models; putting the models in place"
    fetch=("$fetcher" --models-dir "$models")
    if [ -n "${LUMARIS_MODELS_SHA256:-}" ]; then
      IFS=',' read -r -a overrides <<<"$LUMARIS_MODELS_SHA256"
      for override in "${overrides[@]}"; do
        [ -z "$override" ] || fetch+=(--sha256 "$override")
      done
    fi
    "${fetch[@]}" || explain_manual_setup
    break
  fi
done

echo "run: serving on ${FACE_SERVER_HOST:-0.0.0.0}:${FACE_SERVER_PORT:-8023} (models in $models)"
exec "$server"
