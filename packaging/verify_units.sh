#!/bin/sh
# Checks both systemd units with systemd-analyze verify, as they will be installed, with ExecStart
# pointing at the built agent. When man(1) is present, Documentation=man:hv-agent(1) is resolved
# against the generated page. Exits 77 (skipped) without systemd-analyze.
# Usage: verify_units.sh PACKAGING_DIR AGENT_BINARY GENERATED_DIR
set -u
src=$1 agent=$2 gen=$3
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not installed; skipping"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/system" "$tmp/user" "$tmp/run"
chmod 700 "$tmp/run"
bindir=$(dirname "$agent")
sed "s|@HV_BINDIR@|$bindir|g" "$src/hv-agent.service.in" >"$tmp/system/hv-agent.service"
sed "s|@HV_BINDIR@|$bindir|g" "$src/hv-agent-user.service.in" >"$tmp/user/hv-agent.service"

man_opt=--man=no
if command -v man >/dev/null 2>&1 && [ -f "$gen/man1/hv-agent.1.gz" ]; then
  man_opt=--man=yes
fi

status=0
# systemd-analyze returns 0 for unknown keys and sections and only prints a warning, so any line
# that names the unit counts as a failure too.
check() {
  what=$1
  shift
  out=$(MANPATH="$gen" XDG_RUNTIME_DIR="$tmp/run" systemd-analyze "$@" 2>&1)
  rc=$?
  if [ $rc -ne 0 ] || printf '%s\n' "$out" | grep -q 'hv-agent'; then
    echo "FAIL: $what unit (systemd-analyze exit $rc):"
    printf '%s\n' "$out"
    status=1
  else
    echo "ok: $what unit"
  fi
}
check system "$man_opt" verify "$tmp/system/hv-agent.service"
check user --user "$man_opt" verify "$tmp/user/hv-agent.service"

# What verify cannot know: both units must restart after the clean exit of a self-update, and the
# user unit must share /tmp with the desktop, or xprintidle cannot reach /tmp/.X11-unix.
for unit in "$tmp/system/hv-agent.service" "$tmp/user/hv-agent.service"; do
  if ! grep -qx 'Restart=always' "$unit"; then
    echo "FAIL: $unit lacks Restart=always"
    status=1
  fi
done
if grep -q '^PrivateTmp=' "$tmp/user/hv-agent.service"; then
  echo "FAIL: the user unit sets PrivateTmp, which hides the X socket from the idle probe"
  status=1
fi
exit $status
