#!/usr/bin/env bash
# Runs a test program in a network namespace of its own, where this PC's host
# name resolves to loopback addresses the test chose: 127.0.0.3 first, then
# 127.0.0.2. Whatever the tool announces or binds there stays on loopback.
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
  shift
  TARNEL_IN_NAMESPACE=1 exec "$@"
' bash "$hosts" "$program" "$@"
