#!/usr/bin/env bash
# Sets up, builds and starts Velmarin with the reference engine. It builds
# the program and what it needs at run time only, not the tests and
# benchmarks. Without a display the window opens inside a virtual X server
# (Xvfb) with a session bus of its own, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
VELMARIN_BUILD_TARGET=velmarin_runtime bash scripts/build.sh
build_dir="${VELMARIN_BUILD_DIR:-build}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "velmarin: no display found; running the window inside Xvfb (xvfb-run)."
  # GTK keeps its settings through dconf, which needs a session bus; without
  # one it warns on every setting it saves. The bus and the services it
  # starts write to a log in the build folder (scripts/session_bus.sh), so
  # the terminal shows the program's own lines; xvfb-run and dbus-run-session
  # still report their own failures here.
  VELMARIN_BUS_LOG="$(cd "$build_dir" && pwd)/session-bus.log"
  export VELMARIN_BUS_LOG
  exec xvfb-run -a -s "-screen 0 1920x1200x24" \
    dbus-run-session --dbus-daemon="$(pwd)/scripts/session_bus.sh" -- "$build_dir/velmarin" "$@"
fi
exec "$build_dir/velmarin" "$@"
