#!/usr/bin/env bash
# Sets up the machine, checks the formatting, builds with warnings as errors, and
# runs every test: once in a release build, once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests that use threads under
# ThreadSanitizer; with LUMARIS_WINDOWS=1, then the Windows build under Wine. The tests of the CUDA provider (label gpu)
# need its 180 MB package: they run, in the release build, with
# LUMARIS_ONNXRUNTIME=cuda bash scripts/test.sh.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# LUMARIS_JOBS caps the build and test parallelism (default: every CPU).
jobs=${LUMARIS_JOBS:-$(nproc)}

bash "$repo/scripts/setup.sh"

# Every test run adds to the counts of the one line that ends the whole run
# ("N passed, M failed", skipped tests in neither), also when a step fails early.
passed=0
failed=0
trap 'echo "$passed passed, $failed failed"' EXIT

# A command that runs ctest (ctest itself, by default) with these arguments, its
# output shown and counted; a failed test does not end the run, so that every
# build is tested and counted.
run_counted() {
  local log status=0 summary skipped total failures
  log=$(mktemp)
  "$@" 2>&1 | tee "$log" || status=$?
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .* \((Skipped|Disabled)\)$' "$log" || true)
  rm -f "$log"
  if [ -z "$summary" ]; then
    # No test ran, or ctest itself failed: a failure unless there was nothing to run.
    [ "$status" -eq 0 ] || failed=$((failed + 1))
    return 0
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  failures=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  passed=$((passed + total - failures - skipped))
  failed=$((failed + failures))
}
run_ctest() { run_counted ctest "$@"; }

echo "== format check"
bash "$repo/scripts/check_format.sh"

# The sanitizer builds optimise less and keep only line tables: that halves their
# compile time (Boost.Beast's templates above all) and still names every line in a report.
sanitized_flags="-O1 -g1 -DNDEBUG"

build_and_test() {
  local dir=$1
  shift
  cmake -S "$repo" -B "$dir" -DLUMARIS_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  run_ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 --label-exclude gpu
}

echo "== release build"
build_and_test "$repo/build" -DCMAKE_BUILD_TYPE=Release
if [ "${LUMARIS_ONNXRUNTIME:-cpu}" = cuda ]; then
  echo "== CUDA provider (label gpu)"
  LUMARIS_REQUIRE_GPU_PROVIDERS=1 run_ctest --test-dir "$repo/build" --output-on-failure -j "$jobs" --timeout 600 \
    --label-regex gpu
fi

echo "== sanitizer build (address, undefined)"
# Leak suppressions go to LeakSanitizer only: AddressSanitizer rejects "leak:" entries.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export LSAN_OPTIONS="suppressions=$repo/tests/sanitizer/lsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
build_and_test "$repo/build-sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$sanitized_flags" \
  -DLUMARIS_SANITIZE=address,undefined -DLUMARIS_BUILD_BENCH=OFF

echo "== thread sanitizer build (the tests that use threads)"
# The task threads, the HTTP intake, the engine's lazy preparation of its
# models, the jobs (whose face image is read beside the input), the frame
# pool, the video pipeline and the uploads, written beside the network thread.
# Only what those tests need is built. Reports go to files, so that a race
# in the service binary, whose stderr no one reads, fails the run as well.
tsan_dir="$repo/build-tsan"
rm -rf "$tsan_dir/tsan-reports"
mkdir -p "$tsan_dir/tsan-reports"
cmake -S "$repo" -B "$tsan_dir" -DLUMARIS_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$sanitized_flags" -DLUMARIS_SANITIZE=thread -DLUMARIS_BUILD_BENCH=OFF >/dev/null
cmake --build "$tsan_dir" -j "$jobs" --target lumaris-server test_async_tasks_thread test_async_tasks_runner \
  test_app_application test_app_intake test_app_uploads test_pelora_facade test_face_jobs test_frame_pool test_video
# The options are exported to each ctest and the service binaries it starts.
export TSAN_OPTIONS="halt_on_error=1:suppressions=$repo/tests/sanitizer/tsan.supp:log_path=$tsan_dir/tsan-reports/report"
run_ctest --test-dir "$tsan_dir" --output-on-failure -j "$jobs" --timeout 600 -L 'async_tasks|intake'
run_ctest --test-dir "$tsan_dir" --output-on-failure -j "$jobs" --timeout 600 -R '^(PeloraTest|FaceJobs|FramePool|VideoTranscode)\.'
# Not the swap of an upload: the service's own swaps run OpenCV's loops, which it can't see into.
run_ctest --test-dir "$tsan_dir" --output-on-failure -j "$jobs" --timeout 600 -R '^Uploads\.' -E 'Swapped'
unset TSAN_OPTIONS
if compgen -G "$tsan_dir/tsan-reports/report*" >/dev/null; then
  cat "$tsan_dir"/tsan-reports/report*
  echo "ThreadSanitizer reported the races above" >&2
  failed=$((failed + 1))
fi

# The Windows build, with LUMARIS_WINDOWS=1: cross-built with warnings as
# errors, its service under Wine through the HTTP tests of the release build.
# Its libraries take 10 to 50 minutes to build from Debian's sources the first
# time (cached after that, scripts/windows/build_deps.sh).
if [ "${LUMARIS_WINDOWS:-0}" = 1 ]; then windows=yes; else windows=no; fi
if [ "$windows" = yes ]; then
  echo "== Windows build, its service under Wine"
  LUMARIS_JOBS=$jobs run_counted bash "$repo/scripts/windows/test.sh" "$repo/build"
else
  echo "== Windows build left out (LUMARIS_WINDOWS=1 runs it)"
fi
[ "$failed" -eq 0 ]
