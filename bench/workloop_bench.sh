#!/usr/bin/env bash
# Work-loop benchmark: units per second and CPU time per unit of hv-agent working a queue of small
# prompts through the stub backend against devplane on loopback, beside a baseline client that
# makes only the two requests a unit needs (bench/workloop_baseline.cc); and the agent's memory
# (peak RSS, and Private_Dirty from smaps_rollup) at unit 500 and at the last unit.
#
# Usage: bench/workloop_bench.sh            (from anywhere; builds into build/bench)
# Environment: UNITS (default 2000), ROUNDS (default 3; each round runs the baseline, then the
# agent, each against a fresh devplane), BUILD_DIR (default build/bench), DEVPLANE_BIN (use this
# devplane instead of the one built here).
#
# Rates are taken from devplane's own record of accepted results (results.jsonl under
# --state-dir): (units - 1) / (time of the last result - time of the first), for both clients
# alike, so start-up and enrollment are left out.
set -euo pipefail

units=${UNITS:-2000}
rounds=${ROUNDS:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BUILD_DIR:-build/bench}

say() { printf 'bench: %s\n' "$*" >&2; }
die() { printf 'bench: %s\n' "$*" >&2; exit 1; }

scripts/setup
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHV_TESTS=OFF >/dev/null
ninja -C "$build" hv-agent devplane >&2
if ninja -C "$build" -t targets all | grep -q '^workloop_baseline:'; then
  ninja -C "$build" workloop_baseline >&2
else
  # No CMake target for it (yet): the baseline is one file and builds directly.
  g++ -std=c++20 -O2 -Wall -Wextra -Werror bench/workloop_baseline.cc \
    -o "$build/workloop_baseline" -lcurl -lcrypto
fi
agent_bin=$root/$build/hv-agent
devplane_bin=${DEVPLANE_BIN:-$root/$build/devplane}
baseline_bin=$root/$build/workloop_baseline

work=$(mktemp -d "${TMPDIR:-/tmp}/hv-bench.XXXXXX")
plane_pid=
agent_pid=
cleanup() {
  for pid in $agent_pid $plane_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Small prompts, one job, the stub backend's default model-less run.
{
  printf '['
  for ((i = 1; i <= units; i++)); do
    ((i > 1)) && printf ','
    printf '{"unit_id":"u%05d","job_id":"bench","model_id":"bench/m","lease_seconds":600,' "$i"
    printf '"inline_payload":{"type":"inference","model_id":"bench/m",'
    printf '"prompt":"Unit %d: say hello in five words.","params":{"max_tokens":16}}}' "$i"
  done
  printf ']\n'
} >"$work/units.json"

# A sleep that forks nothing, so that watching the agent costs next to no CPU.
mkfifo "$work/tick"
exec 6<>"$work/tick"
nap() { read -r -t "$1" -u 6 _ || true; }

plane_url=
start_plane() {
  local dir=$1
  mkdir -p "$dir"
  "$devplane_bin" --listen 127.0.0.1:0 --auto-claim --units "$work/units.json" \
    --state-dir "$dir/plane" >"$dir/devplane.out" 2>"$dir/devplane.log" &
  plane_pid=$!
  plane_url=
  local i line
  for ((i = 0; i < 200; i++)); do
    line=$(head -n 1 "$dir/devplane.out" 2>/dev/null || true)
    if [[ "$line" == "devplane: listening on "* ]]; then
      plane_url=${line#devplane: listening on }
      return 0
    fi
    nap 0.05
  done
  die "devplane did not start (see $dir/devplane.log)"
}

stop_pid() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# ms since the epoch of a result line's entry time (the last "time" member on the line).
result_ms() {
  local t
  t=$(sed 's/.*"time":"\([^"]*\)".*/\1/' <<<"$1")
  date -u -d "$t" +%s%3N
}

# units/s from the first and last lines of a results.jsonl
rate_of() {
  local file=$1 first last n
  n=$(wc -l <"$file")
  first=$(result_ms "$(head -n 1 "$file")")
  last=$(result_ms "$(tail -n 1 "$file")")
  awk -v n="$n" -v ms=$((last - first)) 'BEGIN { if (ms > 0) printf "%.1f", (n - 1) * 1000 / ms; else print "inf" }'
}

# CPU ticks (user + system) of a process.
cpu_ticks() {
  local f
  read -r -a f <"/proc/$1/stat"
  echo $((f[13] + f[14]))
}

# "PRIVATE_DIRTY_KB RSS_KB HWM_KB" of a process.
mem_of() {
  local pd rss hwm
  pd=$(awk '/^Private_Dirty:/ { print $2 }' "/proc/$1/smaps_rollup")
  rss=$(awk '/^Rss:/ { print $2 }' "/proc/$1/smaps_rollup")
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$1/status")
  echo "${pd:-0} ${rss:-0} ${hwm:-0}"
}

hz=$(getconf CLK_TCK)

run_baseline() {
  local dir=$1 out
  start_plane "$dir"
  out=$("$baseline_bin" "$plane_url") || die "baseline failed: $out"
  stop_pid "$plane_pid"
  plane_pid=
  [ "$(wc -l <"$dir/plane/results.jsonl")" -eq "$units" ] || die "baseline: not every unit was accepted"
  # "baseline: N units in S s, R units/s, C ms CPU per unit"
  b_rate=$(rate_of "$dir/plane/results.jsonl")
  b_cpu=$(sed 's/.*units\/s, \([0-9.]*\) ms CPU.*/\1/' <<<"$out")
}

run_agent() {
  local dir=$1 results count=0 line k0=0 c0=0 c1 at500= atend= deadline
  start_plane "$dir"
  "$agent_bin" --api "$plane_url" --headless --state "$dir/agent/node.json" --no-selfupdate \
    --poll-interval 1s >"$dir/agent.out" 2>"$dir/agent.log" &
  agent_pid=$!
  local agent=$agent_pid
  results=$dir/plane/results.jsonl
  deadline=$((SECONDS + 600))
  until [ -e "$results" ]; do
    kill -0 "$agent" 2>/dev/null || die "agent exited: $(tail -n 3 "$dir/agent.log")"
    [ "$SECONDS" -lt "$deadline" ] || die "agent completed no unit within 600 s"
    nap 0.01
  done
  exec 5<"$results"
  while :; do
    # Only whole lines count: a line caught half-written is finished by the next read.
    while IFS= read -r -u 5 line; do count=$((count + 1)); done
    if [ "$k0" -eq 0 ] && [ "$count" -ge 1 ]; then
      k0=$count
      c0=$(cpu_ticks "$agent")
    fi
    if [ -z "$at500" ] && [ "$count" -ge 500 ]; then at500="$count $(mem_of "$agent")"; fi
    if [ "$count" -ge "$units" ]; then
      c1=$(cpu_ticks "$agent")
      atend="$count $(mem_of "$agent")"
      break
    fi
    kill -0 "$agent" 2>/dev/null || die "agent exited: $(tail -n 3 "$dir/agent.log")"
    [ "$SECONDS" -lt "$deadline" ] || die "agent did not finish $units units within 600 s"
    nap 0.02
  done
  exec 5<&-
  stop_pid "$agent"
  agent_pid=
  stop_pid "$plane_pid"
  plane_pid=
  grep -q ' stopped$' "$dir/agent.log" || die "agent did not log stopped"
  a_rate=$(rate_of "$results")
  a_cpu=$(awk -v t=$((c1 - c0)) -v hz="$hz" -v n=$((units - k0)) 'BEGIN { printf "%.3f", t * 1000 / hz / n }')
  a_mem500=$at500
  a_memend=$atend
}

kb_mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }

say "$units units, $rounds rounds, $(nproc) cores; devplane $devplane_bin"
printf '%-6s %14s %14s %8s %16s %16s %26s %26s\n' round "baseline u/s" "agent u/s" ratio \
  "base ms CPU/u" "agent ms CPU/u" "agent MiB PD/RSS/HWM @500" "agent MiB PD/RSS/HWM @end"
ratios=()
for ((r = 1; r <= rounds; r++)); do
  run_baseline "$work/b$r"
  run_agent "$work/a$r"
  ratio=$(awk -v a="$a_rate" -v b="$b_rate" 'BEGIN { printf "%.2f", a / b }')
  ratios+=("$ratio $a_rate $b_rate $a_cpu $b_cpu")
  [ -n "$a_mem500" ] || a_mem500="- 0 0 0"
  read -r n1 pd1 rss1 hwm1 <<<"$a_mem500"
  read -r n2 pd2 rss2 hwm2 <<<"$a_memend"
  printf '%-6s %14s %14s %8s %16s %16s %26s %26s\n' "$r" "$b_rate" "$a_rate" "$ratio" "$b_cpu" "$a_cpu" \
    "$n1: $(kb_mib "$pd1")/$(kb_mib "$rss1")/$(kb_mib "$hwm1")" \
    "$n2: $(kb_mib "$pd2")/$(kb_mib "$rss2")/$(kb_mib "$hwm2")"
  rm -rf "$work/b$r" "$work/a$r"
done
# The median round by ratio stands for the run.
read -r ratio a_rate b_rate a_cpu b_cpu < <(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p")
printf 'median: baseline %s units/s, agent %s units/s (%s x baseline; goal >= 0.7), agent %s ms CPU per unit (baseline %s)\n' \
  "$b_rate" "$a_rate" "$ratio" "$a_cpu" "$b_cpu"
if awk -v b="$b_rate" 'BEGIN { exit !(b < 100) }'; then
  say "warning: under 100 units/s even for the baseline; a devplane without TCP_NODELAY measures the delayed-ACK timer (see bench/README.md)"
fi
