#!/bin/sh
# Runs a command in network and mount namespaces of its own: only a loopback
# interface, which also carries a public-style address (203.0.113.7, a
# documentation address no real server has) for the test's server, so the
# fixed ports of a server (443, 80) are free and nothing on the machine can
# collide with the test; the mount table is private too, so whatever the
# fixtures mount ends with the command. Needs root; without it the command
# runs as it is, told why in VELMARIN_NO_PRIVATE_NETWORK.
#
#   sh private_network.sh COMMAND [ARG...]
set -eu
if [ -z "${VELMARIN_PRIVATE_NETWORK:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare -m -n true 2>/dev/null; then
    VELMARIN_NO_PRIVATE_NETWORK="this test needs root for its own network and mount namespaces"
    export VELMARIN_NO_PRIVATE_NETWORK
    exec "$@"
  fi
  VELMARIN_PRIVATE_NETWORK=1
  export VELMARIN_PRIVATE_NETWORK
  exec unshare -m -n sh "$0" "$@"
fi
ip link set lo up
ip addr add 203.0.113.7/32 dev lo
mount --make-rprivate /
exec "$@"
