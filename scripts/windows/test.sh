#!/usr/bin/env bash
# The Windows stage: cross-builds the programs (scripts/windows/build.sh) and
# runs the project's HTTP tests, built for Linux in build/ (or $1), against the
# Windows service under Wine: the client on Linux, the service a Windows
# process. FaceService.TwoServicesWriteTheSameBytesForTheSameSwap then checks
# that a swap's output is the Linux build's byte for byte.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
linux_build=${1:-$repo/build}
jobs=${LUMARIS_JOBS:-$(nproc)}

bash "$repo/scripts/windows/build.sh" "$repo/build-windows"
onnxruntime=$(bash "$repo/scripts/windows/fetch_onnxruntime.sh")

export LUMARIS_TEST_SERVER_UNDER_WINE="$repo/build-windows/bin/lumaris-server.exe"
export LUMARIS_TEST_WINE="$repo/scripts/windows/wine.sh"
# Named here, so that tests which point XDG_CACHE_HOME elsewhere (or at a file)
# don't move the Wine prefix with it.
cache=${LUMARIS_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumaris/windows}
export WINEPREFIX=${WINEPREFIX:-$cache/wineprefix}
export LUMARIS_WINDOWS_DLLS="Z:${onnxruntime//\//\\}\\lib"

# What the Windows service does differently, by design, so that these tests of
# the Linux build don't hold for it:
excluded=(
  # POSIX descriptors 0-2 and /dev/null; Windows programs have handles.
  ServerEntry.StartsWithoutStdStreamsAndBindsThemToTheNullDevice
  # The log is in %LOCALAPPDATA%\lumaris\logs, not under XDG_STATE_HOME, the
  # uploads in %LOCALAPPDATA%\lumaris\uploads, and paths print as Windows
  # paths (Z:\...).
  ServerEntry.HelpListsEverySettingWithItsDefaultAndWhereModelsAndLogAre
  ServerEntry.HelpListsTheSettingsTableRowByRow
  ServerEntry.CheckRunsEveryTestModelAndOneSwap
  ServerEntry.CheckFailsNamingTheMissingFilesAndStillChecksTheOthers
  ServerEntry.CheckPrintsARequestedProviderThatFellBackWithItsCause
  Intake.EachRequestIsLoggedOnceWithItsOutcome
  FaceService.AModelNotInTheFolderIsFetchedFromTheModelsLocationAndVerified
  # Reasons name the path as Windows resolved it (Z:\...).
  TaskRoutes.PrepareSaysWhichModelIsMissing
  FaceService.ATaskBeforePrepareFailsWithItsReasonAndSucceedsAfterIt
  # A path longer than Windows' 32,767 characters fails before it is opened, with another reason.
  TaskRoutes.APathOf70000CharactersAnswersNullWithABoundedReason
)
filter=$(IFS='|'; echo "${excluded[*]}")
tests='^(Service|ServerEntry|TaskRoutes|Intake|TaskRecords|FaceService)\.'
echo "== Windows service under Wine: the HTTP tests"
(cd "$linux_build" && ctest --output-on-failure -j "$jobs" --timeout 600 -R "$tests" -E "^($filter)$")
