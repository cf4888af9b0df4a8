#!/usr/bin/env bash
# Runs a test program in a network namespace of its own. The PC's addresses
# there are 10.77.0.2 and 10.77.0.3 on a bridge with no ports, so nothing sent
# to them leaves the namespace. Before it comes a port without a link (a veth
# whose peer is down) holding 10.77.1.2, which must never count as the PC's; the hosts file maps the host name to loopback
# addresses instead, to show that the interfaces win.
# Exit code 77 (skipped) where namespaces cannot be made.
set -u
program=$1
shift
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
printf '127.0.0.1 localhost\n127.0.0.3 tarnel-ns-pc\n127.0.0.2 tarnel-ns-pc\n' > "$hosts"
if ! unshare --net --uts --mount true 2>/dev/null; then
  echo "network namespaces are not available here: skipped"
  exit 77
fi
exec unshare --net --uts --mount bash -c '
  set -e
  hostname tarnel-ns-pc
  mount --bind "$1" /etc/hosts
  ip link set lo up
  ip link add nc0 type veth peer name nc1
  ip link set nc0 up
  ip addr add 10.77.1.2/24 dev nc0
  ip link add b0 type bridge
  ip link set b0 up
  ip addr add 10.77.0.2/24 dev b0
  ip addr add 10.77.0.3/24 dev b0
  shift
  TARNEL_IN_NAMESPACE=1 exec "$@"
' bash "$hosts" "$program" "$@"
