#!/usr/bin/env bash
# The Ansible role with trusted keys, run for real: ansible-playbook with the repository's own site.yml
# against one site host on this machine (ansible_connection: local) with its own simulated PCS. The key
# pairs and signatures are made by Debian's minisign in the run's folder.
#   1. an image signed by a key that is not trusted fails the site, and its PCS sees no connection;
#   2. an image without a signature beside it on the control node fails the site the same way;
#   3. a signed image: its signature is copied beside it, the unit is updated, and the site's result
#      names the signing key.
#   tests/deploy/ansible_signed_test.sh [BUILD_DIR]     (root: it makes a network namespace of its own)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)

if [ "${TARNEL_IN_NAMESPACE:-}" != 1 ]; then
  command -v ansible-playbook >/dev/null || { echo "ansible-playbook missing: run scripts/setup.sh check" >&2; exit 1; }
  command -v minisign >/dev/null || { echo "minisign missing: run scripts/setup.sh" >&2; exit 1; }
  exec unshare --net bash -c 'ip link set lo up && TARNEL_IN_NAMESPACE=1 exec bash "$0" "$1"' "$0" "$build"
fi

start=$(date +%s)
work=$(mktemp -d /tmp/tarnel-ansible-signed-XXXXXX)
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "${TARNEL_KEEP_WORK:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

cli=$build/cli/tarnel-cli
sim=$build/tools/pcs-sim/pcs-sim
[ -x "$cli" ] && [ -x "$sim" ] || fail "build $build first (scripts/build.sh)"

mkdir -p "$work/files" "$work/sim" "$work/home" "$work/keys"
minisign -G -W -f -p "$work/keys/vendor.pub" -s "$work/keys/vendor.key" >/dev/null
minisign -G -W -f -p "$work/keys/other.pub" -s "$work/keys/other.key" >/dev/null
vendor_key=$(sed -n 2p "$work/keys/vendor.pub")
vendor_id=$(head -1 "$work/keys/vendor.pub" | awk '{print $NF}')
head -c $((1 << 20)) /dev/urandom >"$work/files/pcs-test.bin"
digest=$(sha256sum "$work/files/pcs-test.bin" | cut -d' ' -f1)

address=127.0.74.1
"$sim" --listen "$address:502" --restart 2 --panel-from "$address" --summary "$work/sim/$address.json" \
  >/dev/null 2>"$work/sim/$address.log" &
sim_pid=$!
for _ in $(seq 50); do
  grep -q "listening on" "$work/sim/$address.log" && break
  sleep 0.1
done
grep -q "listening on" "$work/sim/$address.log" || fail "pcs-sim did not start: $(cat "$work/sim/$address.log")"

cat >"$work/inventory.yml" <<EOT
tarnel_sites:
  vars:
    ansible_connection: local
    ansible_python_interpreter: /usr/bin/python3
    tarnel_cli: $cli
    tarnel_timeout: 15
    tarnel_settle: 20
    tarnel_log_dir: $work/logs
    tarnel_result_dir: $work/results
    tarnel_trusted_keys: ["$vendor_key"]
  hosts:
    site1:
      tarnel_firmware_sha256: $digest
      tarnel_work_dir: $work/site1/work
      tarnel_environment: {XDG_STATE_HOME: $work/site1/state, XDG_CONFIG_HOME: $work/site1/config}
      tarnel_pcs: ["$address"]
EOT

export HOME=$work/home ANSIBLE_CONFIG=$top/deploy/ansible/ansible.cfg ANSIBLE_LOCAL_TEMP=$work/ansible-tmp \
  ANSIBLE_REMOTE_TEMP=$work/ansible-tmp ANSIBLE_NOCOLOR=1
playbook() {
  local name=$1
  shift
  local status=0
  ansible-playbook "$top/deploy/ansible/site.yml" -i "$work/inventory.yml" \
    -e "tarnel_firmware=$work/files/pcs-test.bin" "$@" >"$work/$name.out" 2>&1 || status=$?
  echo "$status"
}
connections() { grep -c "opened from" "$work/sim/$address.log" || true; }

# 1. Signed by a key the site does not trust.
minisign -S -s "$work/keys/other.key" -m "$work/files/pcs-test.bin" -t "version=2.4.1" >/dev/null
status=$(playbook other-key)
[ "$status" -ne 0 ] || fail "an image signed by another key passed: $(cat "$work/other-key.out")"
grep -q "not approved (untrusted key): it is signed by key [0-9A-F]*, which is not trusted (trusted: $vendor_id); no PCS was touched" \
  "$work/other-key.out" || fail "no refusal naming the trusted key: $(cat "$work/other-key.out")"
[ "$(connections)" -eq 0 ] || fail "the PCS saw a connection for an image signed by another key"
echo "another key: the site failed before any PCS was touched"

# 2. No signature beside the image.
rm "$work/files/pcs-test.bin.minisig"
status=$(playbook no-signature)
[ "$status" -ne 0 ] || fail "an image without a signature passed: $(cat "$work/no-signature.out")"
grep -q "pcs-test.bin.minisig: no such file; the image is not approved and no PCS was touched" \
  "$work/no-signature.out" || fail "no refusal for the missing signature: $(cat "$work/no-signature.out")"
[ "$(connections)" -eq 0 ] || fail "the PCS saw a connection for an image without a signature"
echo "no signature: the site failed before any PCS was touched"

# 3. Signed by the trusted key: the signature goes beside the image and the unit is updated.
minisign -S -s "$work/keys/vendor.key" -m "$work/files/pcs-test.bin" -t "identity=TRQ517 version=2.4.1" >/dev/null
status=$(playbook signed)
[ "$status" -eq 0 ] || fail "the signed image failed: $(cat "$work/signed.out")"
cmp -s "$work/files/pcs-test.bin.minisig" "$work/site1/work/pcs-test.bin.minisig" ||
  fail "the signature was not copied beside the image"
python3 - "$work" "$digest" "$vendor_id" <<'EOP'
import json, sys
work, digest, key = sys.argv[1:]
with open(f"{work}/results/site1.json") as f:
    result = json.load(f)
errors = []
if int(result["exit"]) != 0 or result["updated"] != ["127.0.74.1"]:
    errors.append(f"result {result}")
fw = result["firmware"]
if fw.get("sha256") != digest or fw.get("key_id") != key or fw.get("approved") is not True:
    errors.append(f"firmware {fw}")
if fw.get("trusted_comment") != "identity=TRQ517 version=2.4.1":
    errors.append(f"firmware {fw}")
for e in errors:
    print("FAILED:", e, file=sys.stderr)
sys.exit(1 if errors else 0)
EOP
[ "$(connections)" -ge 1 ] || fail "the signed image reached no PCS"
echo "signed: the signature went beside the image and the unit was updated"
echo "ansible_signed_test: passed in $(($(date +%s) - start)) s"
