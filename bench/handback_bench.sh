#!/usr/bin/env bash
# Hand-back benchmark: from the owner's input to the GPU given back, per idle source that tells of
# input as it happens and per way of running units. The real agent runs units of the real llama.cpp
# programs (against devplane on loopback) in a desktop session of its own:
#   wayland  hv-idle-compositor (tools/idle-compositor), offering ext-idle-notify-v1; one SIGUSR1 is
#            one key press on its seat
#   gnome    Debian's mutter, headless, on a private session bus, with MUTTER_DEBUG_RESET_IDLETIME=1;
#            its ResetIdletime method stands for a key press
# and, for each, two ways of running a unit:
#   per-unit   llama-completion as the unit's own process: the time until its process group is gone
#   resident   HV_LLAMA_RESIDENT=1: the time until the kept llama-server (and its group) is gone,
#              which is when its GPU memory is free
# The input comes 0 to 1000 ms (at random) after the program has the model loaded for the unit.
# See bench/handback_latency.cc.
#
# Usage: bench/handback_bench.sh            (from anywhere; builds into build/bench, Release)
# Environment: TRIALS (default 20 per source and mode), SOURCES (default "wayland gnome"), MODES
# (default "per-unit resident"), HV_LLAMA_PREFIX (default ~/.cache/hv-agent/llama.cpp), MODEL
# (default PREFIX/models/random-1g.gguf), BUILD_DIR (an existing build to take the programs from
# as they are, not configured or built here).
set -euo pipefail

trials=${TRIALS:-20}
sources=${SOURCES:-wayland gnome}
modes=${MODES:-per-unit resident}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
prefix=${HV_LLAMA_PREFIX:-$HOME/.cache/hv-agent/llama.cpp}
model=${MODEL:-$prefix/models/random-1g.gguf}
completion=$prefix/bin/llama-completion

say() { printf 'bench: %s\n' "$*" >&2; }
die() { printf 'bench: %s\n' "$*" >&2; exit 1; }
# shellcheck source=bench/llama_lib.sh
. "$root/bench/llama_lib.sh"

[ -x "$completion" ] && [ -x "$prefix/bin/llama-server" ] || die "no llama.cpp programs in $prefix/bin: run HV_LLAMA_BIG=1 scripts/llama-cpp-build"
[ -s "$model" ] || die "no model at $model: run HV_LLAMA_BIG=1 scripts/llama-cpp-build"
if [ -n "${BUILD_DIR:-}" ]; then
  build=$BUILD_DIR
else
  build=build/bench
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice -n 19 ninja -C "$build" hv-agent devplane hv-idle-compositor >&2
fi
case $build in /*) ;; *) build=$root/$build ;; esac
agent_bin=$build/hv-agent
devplane_bin=$build/devplane
compositor_bin=$build/hv-idle-compositor
for b in "$agent_bin" "$devplane_bin" "$compositor_bin"; do [ -x "$b" ] || die "no $b"; done

work=$(mktemp -d "${TMPDIR:-/tmp}/hv-handback-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

g++ -std=c++23 -O2 -Wall -Wextra -Werror bench/handback_latency.cc -lsystemd -o "$work/handback_latency"

model_id=bench-random
units=$((trials * 2 + 10))  # an abandoned unit may come back to this node or not: enough either way
{
  printf '['
  for ((i = 1; i <= units; i++)); do
    ((i > 1)) && printf ','
    printf '{"unit_id":"u%03d","job_id":"bench","model_id":"%s","lease_seconds":3600,' "$i" "$model_id"
    printf '"inline_payload":{"type":"inference","model_id":"%s","prompt":"Unit %d: tell a long story.",' "$model_id" "$i"
    printf '"params":{"max_tokens":100000,"temperature":0}}}'
  done
  printf ']\n'
} >"$work/units.json"
mkdir -p "$work/files"
ln -s "$model" "$work/files/model.gguf"

# Starts a child in the background, its output in FILE; sets started.
started=
spawn() {
  local out=$1
  shift
  "$@" >"$out" 2>&1 &
  started=$!
  pids+=("$started")
}

wait_for_text() {  # FILE TEXT WHAT
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  die "$3 did not start: $(tail -n 5 "$1")"
}

# One source and mode: prints the trials and the summary line.
run() {
  local source=$1 mode=$2 dir=$work/$1-$2 program=llama-completion resident=0 input session=()
  [ "$mode" = resident ] && program=llama-server resident=1
  mkdir -p "$dir/run"
  chmod 700 "$dir/run"
  start_plane "$dir" "$work/units.json" "$model_id" "$work/files"
  case $source in
    wayland)
      spawn "$dir/compositor.out" env XDG_RUNTIME_DIR="$dir/run" "$compositor_bin" wayland-hb
      wait_for_text "$dir/compositor.out" ready hv-idle-compositor
      input=signal:$started
      session=(WAYLAND_DISPLAY=wayland-hb XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE)
      ;;
    gnome)
      local address="unix:path=$dir/run/bus"
      spawn "$dir/dbus.out" dbus-daemon --session --nofork --nopidfile --address="$address" --print-address=1
      wait_for_text "$dir/dbus.out" "$address" dbus-daemon
      spawn "$dir/mutter.out" env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$dir/run" \
        DBUS_SESSION_BUS_ADDRESS="$address" MUTTER_DEBUG_RESET_IDLETIME=1 GSETTINGS_BACKEND=memory \
        mutter --headless --wayland --no-x11 --virtual-monitor 800x600 --wayland-display wayland-gnome
      local i
      for ((i = 0; i < 300; i++)); do
        dbus-send --bus="$address" --print-reply --dest=org.gnome.Mutter.IdleMonitor \
          /org/gnome/Mutter/IdleMonitor/Core org.gnome.Mutter.IdleMonitor.GetIdletime >/dev/null 2>&1 && break
        sleep 0.1
      done
      input=mutter:$address
      session=(WAYLAND_DISPLAY=wayland-gnome DBUS_SESSION_BUS_ADDRESS="$address" XDG_SESSION_TYPE=wayland
               XDG_CURRENT_DESKTOP=GNOME)
      ;;
    *) die "unknown source $source" ;;
  esac
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$dir/run" "${session[@]}" \
    HV_LLAMA_RESIDENT="$resident" HV_NO_SELFUPDATE=1 "$agent_bin" --api "$plane_url" \
    --state "$dir/node.json" --models-dir "$work/models" --no-selfupdate --poll-interval 1s \
    --idle-threshold-seconds 1 --executor llamacpp --llama-bin "$completion" \
    --preload-model "$model_id@$plane_url/files/model.gguf" >"$dir/agent.out" 2>"$dir/agent.log" &
  local agent=$!
  pids+=("$agent")
  say "$source, $mode: $trials trials"
  "$work/handback_latency" "$agent" "$dir/agent.log" "$program" "$trials" "$input" "$model" | tee "$dir/trials"
  grep -q "idle source: " "$dir/agent.log" && say "$(grep -m1 'idle source' "$dir/agent.log" | sed 's/^hv-agent: [0-9\/]* [0-9:]* //')"
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
  summary+=("$(printf '%-8s %-9s %s' "$source" "$mode" "$(tail -n 1 "$dir/trials")")")
}

say "model $(basename "$model"), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
summary=()
for s in $sources; do
  for m in $modes; do run "$s" "$m"; done
done
printf '%s\n' "${summary[@]}"
