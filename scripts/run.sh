#!/usr/bin/env bash
# Sets up, builds and starts Velmarin with the reference engine. Without a
# display the window opens inside a virtual X server (Xvfb) and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build_dir="${VELMARIN_BUILD_DIR:-build}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "velmarin: no display found; running the window inside Xvfb (xvfb-run)."
  exec xvfb-run -a -s "-screen 0 1920x1200x24" "$build_dir/velmarin" "$@"
fi
exec "$build_dir/velmarin" "$@"
