#!/usr/bin/env bash
# Configures and builds into build/ (Release with debug info): everything,
# or only the target that VELMARIN_BUILD_TARGET names.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VELMARIN_BUILD_DIR:-build}"
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
target=()
[ -n "${VELMARIN_BUILD_TARGET:-}" ] && target=(--target "$VELMARIN_BUILD_TARGET")
cmake --build "$build_dir" -j"$(nproc)" "${target[@]}"
