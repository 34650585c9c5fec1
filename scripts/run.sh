#!/usr/bin/env bash
# Sets up the machine, builds the service in release mode and runs it in the
# foreground on port 8023 (FACE_SERVER_HOST and FACE_SERVER_PORT change that).
# When a model file is missing it first fetches the four models into the models
# folder; the service starts either way.
#   LUMARIS_MODELS_MIRROR=URL                 fetch the models from URL/<file name> instead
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

# What to do when the fetch failed (offline, a blocked host, files of another release).
explain_manual_setup() {
  echo "run: could not fetch the models into $models (see above). To set them up another way:"
  echo "run:  - download these four files by hand and put them into $models under these names"
  echo "run:    (or into a folder of your choice, named by FACE_MODELS_DIR):"
  while read -r file url digest; do
    echo "run:      $file  from $url"
    echo "run:      $(printf '%*s' ${#file} '')  sha256 $digest"
  done < <("$fetcher" --list)
  echo "run:  - or fetch them from a mirror that serves them by file name:"
  echo "run:      LUMARIS_MODELS_MIRROR=https://mirror.example/models bash scripts/run.sh"
  echo "run:  - files of another release are accepted with their digests:"
  echo "run:      LUMARIS_MODELS_SHA256=\"gfpgan_1.4.onnx=<sha256>,...\" bash scripts/run.sh"
  echo "run: the service starts without them: POST /prepare answers {\"success\": false} until the"
  echo "run: four files are there; '$server --check' tells which file is missing or wrong."
} >&2

# The fetch tool names the model files; its list is read whole before any fetch starts.
mapfile -t model_lines < <("$fetcher" --list)
for line in "${model_lines[@]}"; do
  file="${line%% *}"
  if [ ! -f "$models/$file" ]; then
    echo "run: $file is missing from $models; fetching the models"
    fetch=("$fetcher" --models-dir "$models")
    [ -z "${LUMARIS_MODELS_MIRROR:-}" ] || fetch+=(--mirror "$LUMARIS_MODELS_MIRROR")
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
