#!/usr/bin/env bash
# No window that the suites start asks an outside address: the update feed
# that the build compiles into every window program (VELMARIN_UPDATE_ENDPOINT,
# in the context library they all link) is on loopback, so the check half a
# minute after the page loads reaches nothing beyond this machine, not even
# its resolver. scripts/test.sh builds with one on loopback; a release build
# (scripts/release.sh) names the public one.
# Usage: feed_on_loopback.sh FEED...
set -uo pipefail
failed=0
for feed in "$@"; do
  host=""
  [[ "$feed" =~ ^https://(\[[^]/]*\]|[^]/:[]+)(:[0-9]+)?/ ]] && host="${BASH_REMATCH[1]}"
  if ! [[ "$host" =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ || "$host" == localhost || "$host" == "[::1]" ]]; then
    echo "the window programs are built with the update feed $feed, outside loopback; the test command builds with one on 127.0.0.1 (-DVELMARIN_UPDATE_ENDPOINT in scripts/test.sh)"
    failed=1
  fi
done
exit $failed
