#!/bin/sh
# Checks the systemd units with systemd-analyze verify, as they will be installed, with ExecStart
# pointing at the built agent: the system unit, the per-GPU template (as an instance by index and
# one by UUID) and the user unit; and rates the sandbox of both system units with
# systemd-analyze security.
# When man(1) is present, Documentation=man:hv-agent(1) is resolved against the generated page.
# Nothing needs a running systemd. Exits 77 (skipped) without systemd-analyze.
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
sed "s|@HV_BINDIR@|$bindir|g" "$src/hv-agent@.service.in" >"$tmp/system/hv-agent@.service"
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
check "per-GPU template" "$man_opt" verify "$tmp/system/hv-agent@0.service"
check "per-GPU template (by UUID)" "$man_opt" verify "$tmp/system/hv-agent@GPU-8932f937-d72c-4106-c12f-20bd9faed9f6.service"
check user --user "$man_opt" verify "$tmp/user/hv-agent.service"

# What verify cannot know: the units must restart after every exit and hear the agent's notifications, and the
# user unit must share /tmp with the desktop, or xprintidle cannot reach /tmp/.X11-unix.
for unit in "$tmp/system/hv-agent.service" "$tmp/system/hv-agent@.service" "$tmp/user/hv-agent.service"; do
  if ! grep -qx 'Restart=always' "$unit"; then
    echo "FAIL: $unit lacks Restart=always"
    status=1
  fi
  # The agent speaks the notification protocol: the manager must listen, and watch.
  for line in 'Type=notify' 'NotifyAccess=main' 'WatchdogSec=3min'; do
    if ! grep -qx "$line" "$unit"; then
      echo "FAIL: $unit lacks $line"
      status=1
    fi
  done
done
if grep -q '^PrivateTmp=' "$tmp/user/hv-agent.service"; then
  echo "FAIL: the user unit sets PrivateTmp, which hides the X socket from the idle probe"
  status=1
fi

# The user unit starts on a Wayland session without Xwayland as on an X11 one, and not at all
# when the user manager knows neither display (the machine would count as unattended). The
# conditions are evaluated on the unit file itself, with each environment in turn.
conditions=ok
for case in "WAYLAND_DISPLAY=wayland-0:0" "DISPLAY=:0:0" "XDG_SESSION_TYPE=wayland:1"; do
  var=${case%:*} want=${case##*:}
  env -i "$var" XDG_RUNTIME_DIR="$tmp/run" SYSTEMD_UNIT_PATH="$tmp/user:" \
    systemd-analyze --user condition --unit=hv-agent.service >/dev/null 2>&1
  rc=$?
  if { [ "$want" = 0 ] && [ $rc -ne 0 ]; } || { [ "$want" != 0 ] && [ $rc -eq 0 ]; }; then
    if [ "$want" = 0 ]; then verdict="does not start"; else verdict="starts"; fi
    echo "FAIL: the user unit $verdict with only $var in the user manager's environment"
    status=1
    conditions=failed
  fi
done
[ $conditions = ok ] && echo "ok: user unit start conditions"

# The system units' exposure, from 0.0 (locked down) to 10.0, read from the unit file alone
# (--offline, systemd 250 and later). At most 3.0: above that a setting the GPU does not need was
# dropped. --threshold counts tenths, and the command fails above it.
if systemd-analyze --help 2>/dev/null | grep -q -- '--offline'; then
  for unit in hv-agent.service hv-agent@0.service; do
    out=$(systemd-analyze security --offline=true --threshold=30 "$tmp/system/$unit" 2>&1)
    rc=$?
    level=$(printf '%s\n' "$out" | sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p")
    if [ $rc -ne 0 ] || [ -z "$level" ]; then
      echo "FAIL: $unit exposure ${level:-not rated}, at most 3.0 wanted (systemd-analyze exit $rc):"
      printf '%s\n' "$out" | grep -v '✓'
      status=1
    else
      echo "ok: $unit exposure $level"
    fi
  done
else
  echo "systemd-analyze cannot rate a unit file offline; exposure not checked"
fi
exit $status
