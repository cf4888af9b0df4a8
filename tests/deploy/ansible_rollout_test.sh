#!/usr/bin/env bash
# The Ansible role deploy/ansible/roles/tarnel_update, run for real: ansible-playbook with the
# repository's own site.yml against three site hosts on this machine (ansible_connection: local), each
# with its own simulated PCS (pcs-sim) on its own loopback addresses, its own session log and work folder.
#   1. a wrong expected SHA-256 fails the first site and no PCS of any site sees a connection;
#   2. check mode, two sites at once: site 1, whose expected SHA-256 is wrong, fails, which stops site 2
#      beside it and the play, so no PCS is touched; then check mode on site 2 alone only reads identities
#      (no login reaches a PCS) and names the silent PCS at which the rollout would stop;
#   3. the rollout: every unit of sites 1 and 2 gets the image exactly (the simulators' SHA-256 are the
#      file's), site 2's silent PCS fails that site and stops the play, site 3's simulators see no
#      connection at all; the logs of sites 1 and 2 are fetched, and tarnel-cli report over them gives the
#      rows the simulators saw;
#   4. site 2's silent PCS answers again: check mode names the unit it would flash and the two already
#      updated; the re-run flashes only that unit (no login reaches the other two) and the site is
#      `changed`; a re-run of site 1, whose units are all updated, is `ok` with no login; each site's head
#      is in its result, and the fetched log still holds it (report --verify --head);
#   5. a site PC without tarnel-cli fails with the system's reason, and no PCS is touched;
#   6. an image replaced on the site PC after the role's checks (a tarnel-cli wrapper that swaps the file
#      first) is refused by tarnel-cli before any login: no PCS sees one.
# A shell script rather than a GoogleTest case: the thing under test is a playbook run from a shell, and
# its checks are on files the run leaves (simulator summaries, fetched logs, results), read with python3,
# which Ansible needs anyway.
#
#   tests/deploy/ansible_rollout_test.sh [BUILD_DIR]     (root: it makes a network namespace of its own)
# TARNEL_KEEP_WORK=1 keeps its folder (playbook output, simulator logs and summaries, fetched logs).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)

if [ "${TARNEL_IN_NAMESPACE:-}" != 1 ]; then
  command -v ansible-playbook >/dev/null || { echo "ansible-playbook missing: run scripts/setup.sh" >&2; exit 1; }
  # Port 502 and 6000 are this run's alone, and nothing can leave the namespace.
  exec unshare --net bash -c 'ip link set lo up && TARNEL_IN_NAMESPACE=1 exec bash "$0" "$1"' "$0" "$build"
fi

start=$(date +%s)
work=$(mktemp -d /tmp/tarnel-ansible-XXXXXX)
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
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

mkdir -p "$work/files" "$work/sim" "$work/home"
head -c $((1 << 20)) /dev/urandom >"$work/files/pcs-test.bin"

# A PCS that restarts for 2 s after its panel took the image (the rollout waits for that), its panel
# connecting from the PCS's own address; it writes its summary when it is stopped.
start_sim() {
  local address=$1
  shift
  "$sim" --listen "$address:502" --restart 2 --panel-from "$address" --summary "$work/sim/$address.json" "$@" \
    >/dev/null 2>"$work/sim/$address.log" &
  sims+=($!)
  for _ in $(seq 50); do
    grep -q "listening on" "$work/sim/$address.log" && return
    sleep 0.1
  done
  fail "pcs-sim on $address did not start: $(cat "$work/sim/$address.log")"
}
site1=(127.0.71.1 127.0.71.2)
site2=(127.0.72.1 127.0.72.2 127.0.72.3)
site3=(127.0.73.1 127.0.73.2)
for address in "${site1[@]}" "${site2[@]:0:2}" "${site3[@]}"; do start_sim "$address"; done
start_sim 127.0.72.3 --silent # last of site 2: its first two units are updated before it

digest=$(sha256sum "$work/files/pcs-test.bin" | cut -d' ' -f1)
wrong=$(echo "$digest" | tr '0-9a-f' '1-9a-f0')
# Each site names the image's SHA-256 (site 1 a wrong one); -e tarnel_firmware_sha256 overrides them all.
site_vars() {
  printf '      tarnel_firmware_sha256: %s\n' "$([ "$1" = site1 ] && echo "$wrong" || echo "$digest")"
  printf '      tarnel_work_dir: %s/%s/work\n' "$work" "$1"
  printf '      tarnel_environment: {XDG_STATE_HOME: %s/%s/state, XDG_CONFIG_HOME: %s/%s/config}\n' \
    "$work" "$1" "$work" "$1"
}
cat >"$work/inventory.yml" <<EOF
tarnel_sites:
  vars:
    ansible_connection: local
    ansible_python_interpreter: /usr/bin/python3
    tarnel_cli: $cli
    tarnel_timeout: 15
    tarnel_settle: 20
    tarnel_log_dir: $work/logs
    tarnel_result_dir: $work/results
  hosts:
    site1:
$(site_vars site1)
      tarnel_pcs: ["127.0.71.1", "127.0.71.2 panel=127.0.71.2"]
    site2:
$(site_vars site2)
      tarnel_pcs: ["127.0.72.1", "127.0.72.2", "127.0.72.3"]
    site3:
$(site_vars site3)
      tarnel_pcs: ["127.0.73.1", "127.0.73.2"]
EOF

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
connections() { grep -c "opened from" "$work/sim/$1.log" || true; }

# 1. A wrong SHA-256: the first site fails at the check, and no PCS anywhere is touched.
status=$(playbook wrong -e "tarnel_firmware_sha256=$wrong")
[ "$status" -ne 0 ] || fail "a wrong SHA-256 passed: $(cat "$work/wrong.out")"
grep -q "SHA-256 $digest, not $wrong as named; no PCS was touched" "$work/wrong.out" ||
  fail "no mismatch message: $(cat "$work/wrong.out")"
if grep -q '\[site2\]\|\[site3\]' "$work/wrong.out"; then fail "the play went on after site 1: $(cat "$work/wrong.out")"; fi
for address in "${site1[@]}" "${site2[@]}" "${site3[@]}"; do
  [ "$(connections "$address")" -eq 0 ] || fail "$address saw a connection with a wrong SHA-256"
done
[ ! -e "$work/site1/work/pcs-test.bin" ] || fail "a wrong image was copied to site 1"
echo "wrong SHA-256: site 1 failed before any PCS was touched"

# 2. Check mode, sites 1 and 2 at once: site 1's wrong SHA-256 fails it, which stops site 2 with it and
# the play before site 3: no PCS of any site is touched.
status=$(playbook check-two --check -e tarnel_sites_at_once=2)
[ "$status" -eq 2 ] || fail "check mode exited $status, not 2 (site 1 failed): $(cat "$work/check-two.out")"
grep -q "SHA-256 $digest, not $wrong as named; no PCS was touched" "$work/check-two.out" ||
  fail "site 1's mismatch is not told: $(cat "$work/check-two.out")"
grep -q '\[site2\]' "$work/check-two.out" || fail "site 2 did not start beside site 1: $(cat "$work/check-two.out")"
if grep -q '\[site3\]' "$work/check-two.out"; then fail "the play went on to site 3: $(cat "$work/check-two.out")"; fi
for address in "${site1[@]}" "${site2[@]}" "${site3[@]}"; do
  [ "$(connections "$address")" -eq 0 ] || fail "$address saw a connection after site 1 failed"
done
echo "check mode, two sites at once: site 1 refused its image, site 2 stopped with it, site 3 not reached"

# Check mode on site 2 alone: identities only, and where the rollout would stop.
status=$(playbook check --check --limit site2)
[ "$status" -eq 0 ] || fail "check mode failed: $(cat "$work/check.out")"
grep -q "site2: would flash 127.0.72.1, 127.0.72.2; would stop at 127.0.72.3 (no answer)" "$work/check.out" ||
  fail "check mode did not say what it would do: $(cat "$work/check.out")"
for address in "${site2[@]}"; do
  [ "$(connections "$address")" -eq 1 ] || fail "$address: $(connections "$address") connections in check mode"
  if grep -q "login" "$work/sim/$address.log"; then fail "$address got a login in check mode"; fi
done
[ ! -e "$work/site2/work/pcs-test.bin" ] || fail "check mode copied the image"
# With a budget of one failed unit the rollout would go on past the silent PCS.
status=$(playbook check-budget --check --limit site2 -e tarnel_max_failures=1 -e tarnel_first=127.0.72.3)
[ "$status" -eq 0 ] || fail "check mode failed: $(cat "$work/check-budget.out")"
grep -q "site2: would flash no unit; would stop at 127.0.72.3 (no answer); would not reach 127.0.72.1, 127.0.72.2" \
  "$work/check-budget.out" || fail "a failed --first unit did not stop the check: $(cat "$work/check-budget.out")"
status=$(playbook check-budget2 --check --limit site2 -e tarnel_max_failures=34%)
grep -q "site2: would flash 127.0.72.1, 127.0.72.2; would fail 127.0.72.3 (no answer) within the budget of 1" \
  "$work/check-budget2.out" || fail "check mode did not count the budget: $(cat "$work/check-budget2.out")"
for address in "${site2[@]}"; do
  if grep -q "login" "$work/sim/$address.log"; then fail "$address got a login in check mode"; fi
done
echo "check mode: one identity read per unit of site 2, no login; a failure budget and a failed --first unit counted"

# 3. The rollout: site 1, then site 2, whose silent PCS stops the play before site 3.
status=$(playbook rollout -e "tarnel_firmware_sha256=$digest")
[ "$status" -eq 2 ] || fail "ansible-playbook exited $status, not 2 (a failed host): $(cat "$work/rollout.out")"
grep -q "site2: tarnel-cli update exited 3: a PCS refused the connection, did not answer or is another device.*127.0.72.3: pcs failed (.*no answer.*); updated: 127.0.72.1, 127.0.72.2" \
  "$work/rollout.out" || fail "site 2's failure is not told: $(cat "$work/rollout.out")"
if grep -q '\[site3\]' "$work/rollout.out"; then fail "the play went on to site 3: $(cat "$work/rollout.out")"; fi

for pid in "${sims[@]}"; do kill -TERM "$pid"; done
wait
sims=()

python3 - "$work" "$digest" "$cli" <<'EOF'
import json, os, subprocess, sys

work, digest, cli = sys.argv[1:]
size = 1 << 20
errors = []
def check(condition, text):
    if not condition:
        errors.append(text)

def sim(address):
    with open(f"{work}/sim/{address}.json") as f:
        return json.load(f)

delivered = ["127.0.71.1", "127.0.71.2", "127.0.72.1", "127.0.72.2"]
seen = {}
for address in delivered:
    s = sim(address)
    check(len(s["logins"]) == 1 and s["logins"][0]["accepted"], f"{address}: logins {s['logins']}")
    check(len(s["panels"]) == 1, f"{address}: panels {s['panels']}")
    panel = s["panels"][0] if s["panels"] else {}
    check(panel.get("bytes") == size and panel.get("sha256") == digest, f"{address}: panel got {panel}")
    seen[address] = panel
silent = sim("127.0.72.3")
check(silent["logins"] == [] and silent["panels"] == [], f"127.0.72.3 was logged in to: {silent}")
for address in ["127.0.73.1", "127.0.73.2"]:
    check(sim(address)["connections"] == 0, f"{address} (site 3) saw a connection")

# Each site's result as the role read it from tarnel-cli update --json.
for site, units, exit_code in [("site1", delivered[:2], 0), ("site2", delivered[2:], 3)]:
    with open(f"{work}/results/{site}.json") as f:
        result = json.load(f)
    check(int(result["exit"]) == exit_code, f"{site}: exit {result['exit']}")
    check(result["updated"] == units, f"{site}: updated {result['updated']}")
    for address in units:
        unit = result["units"][address]
        check(unit["outcome"] == "updated" and unit["sha256"] == digest and unit["bytes"] == size,
              f"{site}: {unit}")
    check(result["firmware"]["sha256"] == digest, f"{site}: firmware {result['firmware']}")
with open(f"{work}/results/site2.json") as f:
    check(json.load(f)["units"]["127.0.72.3"]["outcome"] == "pcs failed", "site2: the silent PCS's outcome")
check(not os.path.exists(f"{work}/results/site3.json"), "site 3 has a result")

# The logs came back, one per site that ran, and the report over them gives what the simulators saw.
logs = [f"{work}/logs/site1.log", f"{work}/logs/site2.log"]
for log in logs:
    check(os.path.getsize(log) > 0, f"{log} is empty")
check(not os.path.exists(f"{work}/logs/site3.log"), "site 3's log was fetched")
run = subprocess.run([cli, "report", "--json", *logs], capture_output=True, text=True)
check(run.returncode == 0, f"report exited {run.returncode}: {run.stderr}")
objects = [json.loads(line) for line in run.stdout.splitlines()]
rows = {o["pcs"]: o for o in objects if o["type"] == "row"}
summary = [o for o in objects if o["type"] == "summary"][0]
check(summary["malformed"] == 0, f"report: {summary}")
check(sorted(rows) == sorted(delivered + ["127.0.72.3"]), f"report rows: {sorted(rows)}")
for address in delivered:
    row = rows.get(address, {})
    check(row.get("outcome") == "updated", f"report {address}: {row}")
    check(row.get("firmware") == "pcs-test.bin" and row.get("firmware_sha256") == digest, f"report {address}: {row}")
    check(row.get("bytes") == seen[address]["bytes"] and row.get("sha256") == seen[address]["sha256"],
          f"report {address}: {row} but the simulator saw {seen[address]}")
    check(row.get("identity_outcome") == "confirmed", f"report {address}: {row}")
row = rows.get("127.0.72.3", {})
check(row.get("outcome") == "pcs failed" and "bytes" not in row and row.get("identity_outcome") == "no answer",
      f"report 127.0.72.3: {row}")

for e in errors:
    print("FAILED:", e, file=sys.stderr)
sys.exit(1 if errors else 0)
EOF
echo "rollout: sites 1 and 2 delivered exactly, site 2's silent PCS stopped the play, site 3 untouched; report agrees"

# 4. Site 2's silent PCS answers now. Fresh simulators: their logs count this step's logins only.
for address in "${site1[@]}" "${site2[@]}"; do start_sim "$address"; done
logins() { grep -c "login accepted" "$work/sim/$1.log" || true; }
recap() { grep -E "^$2 +:" "$work/$1.out" || true; }

status=$(playbook check-again --check --limit site2)
[ "$status" -eq 0 ] || fail "check mode failed: $(cat "$work/check-again.out")"
grep -q "site2: would flash 127.0.72.3; already updated, would be left alone: 127.0.72.1, 127.0.72.2" \
  "$work/check-again.out" || fail "check mode did not name both kinds: $(cat "$work/check-again.out")"
for address in "${site2[@]}"; do
  [ "$(logins "$address")" -eq 0 ] || fail "$address got a login in check mode"
done

status=$(playbook rerun -e "tarnel_firmware_sha256=$digest" --limit site2)
[ "$status" -eq 0 ] || fail "the re-run of site 2 failed: $(cat "$work/rerun.out")"
for address in 127.0.72.1 127.0.72.2; do
  [ "$(logins "$address")" -eq 0 ] || fail "$address, already updated, was logged in to again"
done
[ "$(logins 127.0.72.3)" -eq 1 ] || fail "127.0.72.3 got $(logins 127.0.72.3) logins in the re-run"
recap rerun site2 | grep -Eq "changed=[1-9]" || fail "site 2 is not changed: $(recap rerun site2)"

status=$(playbook rerun-done -e "tarnel_firmware_sha256=$digest" -e tarnel_max_failures=1 --limit site1)
[ "$status" -eq 0 ] || fail "the re-run of site 1 failed: $(cat "$work/rerun-done.out")"
for address in "${site1[@]}"; do
  [ "$(logins "$address")" -eq 0 ] || fail "$address, already updated, was logged in to again"
done
recap rerun-done site1 | grep -q "changed=0" || fail "site 1 is not ok: $(recap rerun-done site1)"
# The per-site budget reached tarnel-cli: its summary names it.
python3 -c "import json,sys; r=json.load(open(sys.argv[1])); sys.exit(0 if r[\"summary\"].get(\"max_failures\") == 1 else 1)" \
  "$work/results/site1.json" || fail "tarnel_max_failures did not reach tarnel-cli: $(cat "$work/results/site1.json")"

python3 - "$work" "$cli" <<'PYEOF'
import json, subprocess, sys

work, cli = sys.argv[1:]
errors = []
def check(condition, text):
    if not condition:
        errors.append(text)

for site, outcomes in [("site1", {"127.0.71.1": "already updated", "127.0.71.2": "already updated"}),
                       ("site2", {"127.0.72.1": "already updated", "127.0.72.2": "already updated",
                                  "127.0.72.3": "updated"})]:
    with open(f"{work}/results/{site}.json") as f:
        result = json.load(f)
    check(result["outcomes"] == outcomes, f"{site}: outcomes {result['outcomes']}")
    check(int(result["exit"]) == 0 and result["ran"], f"{site}: exit {result['exit']}")
    for address, outcome in outcomes.items():
        unit = result["units"][address]
        if outcome == "already updated":
            check(unit.get("updated_run") and unit.get("updated_at"), f"{site}: {unit}")
    head = result.get("head", "")
    check(len(head) == 64, f"{site}: head {head!r}")
    # The fetched log still holds the head the result kept.
    run = subprocess.run([cli, "report", "--verify", f"{work}/logs/{site}.log", "--head", head],
                         capture_output=True, text=True)
    check(run.returncode == 0, f"{site}: report --verify exited {run.returncode}: {run.stdout} {run.stderr}")
for e in errors:
    print("FAILED:", e, file=sys.stderr)
sys.exit(1 if errors else 0)
PYEOF
echo "re-run: check mode named both kinds, only the unit left was flashed, an all-updated site is ok, heads verified"

# 5. A site PC without tarnel-cli: the system's reason, and no PCS touched.
status=$(playbook no-cli -e "tarnel_firmware_sha256=$digest" -e tarnel_cli=$work/no-such/tarnel-cli --limit site3)
[ "$status" -ne 0 ] || fail "a missing tarnel-cli passed: $(cat "$work/no-cli.out")"
grep -q "site3: tarnel-cli could not be run: .*No such file or directory" "$work/no-cli.out" ||
  fail "the reason is not told: $(cat "$work/no-cli.out")"
if grep -q "a bad option" "$work/no-cli.out"; then fail "a missing tarnel-cli told as a bad option"; fi
echo "a site PC without tarnel-cli fails with the system's reason"

# 6. The image swapped between the role's checks and tarnel-cli's open: --sha256 refuses it, no login.
for address in "${site3[@]}"; do start_sim "$address"; done
printf '#!/bin/sh\nhead -c 4096 /dev/urandom >"%s"\nexec "%s" "$@"\n' "$work/site3/work/pcs-test.bin" "$cli" \
  >"$work/swap-cli"
chmod +x "$work/swap-cli"
status=$(playbook swapped -e "tarnel_firmware_sha256=$digest" -e "tarnel_cli=$work/swap-cli" --limit site3)
[ "$status" -ne 0 ] || fail "a swapped image passed: $(cat "$work/swapped.out")"
grep -q "site3: tarnel-cli update exited 2" "$work/swapped.out" || fail "not refused as a bad file: $(cat "$work/swapped.out")"
for address in "${site3[@]}"; do
  [ "$(logins "$address")" -eq 0 ] || fail "$address got a login with a swapped image"
done
echo "an image swapped after the role's checks is refused by tarnel-cli before any login"
echo "ansible_rollout_test: passed in $(($(date +%s) - start)) s"
