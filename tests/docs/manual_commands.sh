#!/usr/bin/env bash
# The manual's commands cannot rot: every command in a ```sh or ```bat block of README.md and
# docs/*.md must be listed in tests/docs/manual-commands with what runs it; the harmless ones
# ("here") run in a temporary folder and must succeed, the others' runner must exist and name
# the command's program.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The commands: fenced lines, continuation lines joined, trailing comments dropped.
/usr/bin/python3 - README.md docs/*.md >"$work/manual" <<'PY'
import re, sys
for path in sys.argv[1:]:
    fence, pending = None, ""
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if line.startswith("```"):
            fence = None if fence else line[3:].strip()
            continue
        if fence not in ("sh", "bat") or not line.strip():
            continue
        if line.endswith("\\"):
            pending += line[:-1].strip() + " "
            continue
        command = re.sub(r"\s+#\s.*$", "", pending + line.strip()).strip()
        pending = ""
        print(command)
PY
grep -v '^#' tests/docs/manual-commands | cut -f1 >"$work/listed"
missing=$(grep -vxF -f "$work/listed" "$work/manual" || true)
[ -z "$missing" ] || fail "commands of the manual that no test runs (add them to tests/docs/manual-commands):
$missing"
stale=$(grep -vxF -f "$work/manual" "$work/listed" || true)
[ -z "$stale" ] || fail "listed commands the manual no longer has:
$stale"

mkdir "$work/here"
while IFS=$'\t' read -r command runner; do
  [[ -z "$command" || "$command" == \#* ]] && continue
  if [ "$runner" = here ]; then
    (cd "$work/here" && bash -euo pipefail -c "$command") >"$work/out" 2>&1 ||
      { cat "$work/out"; fail "the manual's command failed: $command"; }
    continue
  fi
  [ -f "$runner" ] || fail "$runner (runs \"$command\") does not exist"
  program=$(basename "${command%% *}")
  program=${program%.exe}
  grep -q -- "$program" "$runner" || fail "$runner does not run $program (\"$command\")"
done <tests/docs/manual-commands
# What the harmless ones made: a certificate and key that belong together, and the settings.
openssl x509 -in "$work/here/hub.pem" -noout >/dev/null || fail "no certificate"
[ "$(stat -c %a "$work/here/hub.key")" = 600 ] || fail "hub.key is not 0600"
grep -qx 'https_port = 8443' "$work/here/veltrane.conf" || fail "no https_port line"

# That the conffile and the manual's settings table list the settings table's keys and defaults
# is the unit test SettingTable.TheManualAndThePackagedFileAgreeWithIt.
echo "manual commands: $(wc -l <"$work/manual") checked"
