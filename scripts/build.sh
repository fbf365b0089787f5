#!/usr/bin/env bash
# Configures and builds into build/ (Release with debug info): everything,
# or only the target that VELMARIN_BUILD_TARGET names.
#
#   scripts/build.sh [-DOPTION=VALUE...]
#
# A folder is configured the first time, and again whenever options are
# given; they stay in its cache for later builds. VELMARIN_BUILD_DIR names
# another folder, and VELMARIN_JOBS how many jobs build at once (one per
# core unless it is set).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VELMARIN_BUILD_DIR:-build}"
if [ ! -f "$build_dir/build.ninja" ] || (($#)); then
  mkdir -p "$build_dir"
  # cmake's progress lines stay in a file; on failure they are shown, since
  # they hold the reason (a missing package, say) beside the error itself.
  if ! cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$build_dir/configure.log"; then
    cat "$build_dir/configure.log" >&2
    echo "build: configuring $build_dir failed (its output is in $build_dir/configure.log)" >&2
    exit 1
  fi
fi
target=()
[ -n "${VELMARIN_BUILD_TARGET:-}" ] && target=(--target "$VELMARIN_BUILD_TARGET")
cmake --build "$build_dir" -j"${VELMARIN_JOBS:-$(nproc)}" "${target[@]}"
