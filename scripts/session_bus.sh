#!/bin/sh
# The session bus that scripts/run.sh gives a window inside Xvfb
# (dbus-run-session --dbus-daemon=this): dbus-daemon itself, with its output,
# and so that of every service it starts, written to the file that
# VELMARIN_BUS_LOG names. The bus notes each activation there (the
# accessibility bus, its registry) and, run as root, that it may not raise
# its fd limit; none of it is the program's.
exec dbus-daemon "$@" >"${VELMARIN_BUS_LOG:-/dev/null}" 2>&1
