#!/usr/bin/env bash
# Resident-mode benchmark: twenty units of 16 tokens for one model through the agent's full loop
# (devplane on loopback, --executor llamacpp), once per unit with llama-completion and once with
# HV_LLAMA_RESIDENT=1 (one llama-server kept loaded), side by side; and the server's own timings
# for the same requests, so that what the agent adds to each unit shows.
#
# Usage: bench/resident_bench.sh            (from anywhere; builds the agent into build/bench)
# Needs the real programs and the 1 GB random model: HV_LLAMA_BIG=1 scripts/llama-cpp-build.
# Environment: HV_LLAMA_PREFIX (default ~/.cache/hv-agent/llama.cpp), MODEL (default
# PREFIX/models/random-1g.gguf), UNITS (default 20), TOKENS (default 16), BUILD_DIR.
#
# Figures, per mode:
#   first unit   the "done in" of the first unit (for the resident mode: the server's start and
#                model load, then the unit)
#   s/unit       the mean "done in" of the other units: from the backend's start to the result
#                accepted by devplane
# and for the resident mode the mean of the server's own prompt and generation times for the same
# units (from its log, which LLAMA_ARG_LOG_FILE sends to a file), and the difference: what the
# agent, the HTTP exchange and the result's publication add to a unit.
set -euo pipefail

units=${UNITS:-20}
tokens=${TOKENS:-16}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BUILD_DIR:-build/bench}
prefix=${HV_LLAMA_PREFIX:-$HOME/.cache/hv-agent/llama.cpp}
model=${MODEL:-$prefix/models/random-1g.gguf}
completion=$prefix/bin/llama-completion
server=$prefix/bin/llama-server

say() { printf 'bench: %s\n' "$*" >&2; }
die() { printf 'bench: %s\n' "$*" >&2; exit 1; }
# shellcheck source=bench/llama_lib.sh
. "$root/bench/llama_lib.sh"

[ -x "$completion" ] && [ -x "$server" ] || die "no llama.cpp programs in $prefix/bin: run HV_LLAMA_BIG=1 scripts/llama-cpp-build"
[ -s "$model" ] || die "no model at $model: run HV_LLAMA_BIG=1 scripts/llama-cpp-build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHV_TESTS=OFF >/dev/null
nice -n 19 ninja -C "$build" hv-agent devplane >&2
agent_bin=$root/$build/hv-agent
devplane_bin=$root/$build/devplane

work=$(mktemp -d "${TMPDIR:-/tmp}/hv-resident-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

model_id=bench-random
prompt() { printf 'Unit %d: the capital of France is' "$1"; }
{
  printf '['
  for ((i = 1; i <= units; i++)); do
    ((i > 1)) && printf ','
    printf '{"unit_id":"u%03d","job_id":"bench","model_id":"%s","lease_seconds":600,' "$i" "$model_id"
    printf '"inline_payload":{"type":"inference","model_id":"%s","prompt":"%s",' "$model_id" "$(prompt "$i")"
    printf '"params":{"max_tokens":%d,"temperature":0}}}' "$tokens"
  done
  printf ']\n'
} >"$work/units.json"
mkdir -p "$work/files"
ln -s "$model" "$work/files/model.gguf"


# Runs the queue through the agent; sets first_s and per_s.
run_mode() {
  local name=$1 dir=$work/$1 resident=$2 n deadline
  start_plane "$dir" "$work/units.json" "$model_id" "$work/files"
  # The model goes into the agent's cache once (devplane serves it); both modes share the cache.
  local log=()
  [ "$resident" = 1 ] && log=(LLAMA_ARG_LOG_FILE="$dir/server.log")  # the server's own timings
  env HV_LLAMA_RESIDENT="$resident" HV_NO_SELFUPDATE=1 "${log[@]}" "$agent_bin" --api "$plane_url" --headless \
    --state "$dir/node.json" --models-dir "$work/models" --no-selfupdate --poll-interval 1s \
    --executor llamacpp --llama-bin "$completion" \
    --preload-model "$model_id@$plane_url/files/model.gguf" >"$dir/agent.out" 2>"$dir/agent.log" &
  local agent=$!
  pids+=("$agent")
  deadline=$((SECONDS + 1800))
  while :; do
    n=$(grep -c ': done in ' "$dir/agent.log" || true)
    [ "$n" -ge "$units" ] && break
    kill -0 "$agent" 2>/dev/null || die "$name: agent exited: $(tail -n 3 "$dir/agent.log")"
    [ "$SECONDS" -lt "$deadline" ] || die "$name: $units units not done within 30 minutes"
    grep -q 'execution failed' "$dir/agent.log" && die "$name: $(grep -m1 'execution failed' "$dir/agent.log")"
    sleep 0.2
  done
  kill -TERM "$agent" "$plane_pid"
  wait "$agent" "$plane_pid" 2>/dev/null || true
  done_seconds "$dir/agent.log" >"$dir/done"
  first_s=$(head -n 1 "$dir/done")
  per_s=$(tail -n +2 "$dir/done" | awk '{ s += $1; n++ } END { printf "%.3f", s / n }')
}

# The resident server's own prompt and generation times (its "print_timing" log lines, which
# LLAMA_ARG_LOG_FILE sends to a file), in seconds per unit, the first unit left out as for s/unit.
server_own() {
  awk '/print_timing/ && /prompt eval time =/ { split($0, a, "prompt eval time = *"); split(a[2], b, " "); p[++np] = b[1] }
       /print_timing/ && / eval time =/ && !/prompt eval time/ { split($0, a, " eval time = *"); split(a[2], b, " "); e[++ne] = b[1] }
       END { for (i = 2; i <= np && i <= ne; i++) { s += p[i] + e[i]; n++ } if (n) printf "%.3f", s / n / 1000; else print "nan" }' "$1"
}

size=$(stat -L -c %s "$model")
say "$units units of $tokens tokens, model $(basename "$model") ($(awk -v b="$size" 'BEGIN { printf "%.2f GB", b / 1e9 }')), $(nproc) cores"
run_mode per-process 0
p_first=$first_s p_per=$per_s
run_mode resident 1
r_first=$first_s r_per=$per_s
own=$(server_own "$work/resident/server.log")

printf '%-12s %12s %12s\n' mode "first unit s" "s/unit"
printf '%-12s %12s %12s\n' per-process "$p_first" "$p_per"
printf '%-12s %12s %12s\n' resident "$r_first" "$r_per"
awk -v p="$p_per" -v r="$r_per" -v own="$own" -v size="$size" 'BEGIN {
  printf "server own timings (prompt + generation): %.3f s/unit; resident overhead beyond them: %.0f ms/unit\n", own, (r - own) * 1000
  printf "per-process / resident seconds per unit: %.2f; model %.2f GB\n", p / r, size / 1e9
}'
