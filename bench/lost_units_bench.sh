#!/usr/bin/env bash
# Lost-units benchmark: a queue of units through the agent's full loop (devplane on loopback,
# --executor llamacpp with the real llama.cpp programs), once in the default mode (llama-server
# beside llama-completion, so the agent keeps the server) and once with HV_LLAMA_RESIDENT=0 (one
# llama-completion run per unit, made again while runs lose their output); per mode the units done,
# the units that failed, the program runs per unit, the seconds per unit, and every output
# compared with the text a whole run of the program gives at temperature 0.
#
# Usage: bench/lost_units_bench.sh      (from anywhere; builds the agent into build/bench)
# Needs the real programs and the tiny model: scripts/llama-cpp-build (HV_LLAMA_BIG=1 for the 1 GB
# model too, which then runs BIG_UNITS units).
# Environment: HV_LLAMA_PREFIX (default ~/.cache/hv-agent/llama.cpp), UNITS (default 500),
# BIG_UNITS (default 40; 0 leaves the 1 GB model out), TOKENS (default 16), PROMPTS (distinct prompts, default 5), BUILD_DIR.
#
# Figures, per model and mode:
#   done         units whose result devplane accepted
#   failed       units that ended "execution failed" (a failed unit submits nothing; devplane would
#                lease it again once its lease ran out, which the run does not wait for)
#   runs/unit    program starts per unit: 1, plus the "ran it again" lines of units done, plus 2 for
#                each failed unit (three runs, all cut), over the units
#   s/unit       the mean "done in" of the units after the first (backend start to result accepted)
#   cut texts    outputs that differ from the whole run's text for their prompt
#   mode line    what the agent said after its start line
set -euo pipefail

units=${UNITS:-500}
big_units=${BIG_UNITS:-40}
tokens=${TOKENS:-16}
prompts=${PROMPTS:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BUILD_DIR:-build/bench}
prefix=${HV_LLAMA_PREFIX:-$HOME/.cache/hv-agent/llama.cpp}
completion=$prefix/bin/llama-completion
server=$prefix/bin/llama-server

say() { printf 'bench: %s\n' "$*" >&2; }
die() { printf 'bench: %s\n' "$*" >&2; exit 1; }
# shellcheck source=bench/llama_lib.sh
. "$root/bench/llama_lib.sh"

[ -x "$completion" ] && [ -x "$server" ] || die "no llama.cpp programs in $prefix/bin: run scripts/llama-cpp-build"
[ -s "$prefix/models/tiny.gguf" ] || die "no model at $prefix/models/tiny.gguf: run scripts/llama-cpp-build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHV_TESTS=OFF >/dev/null
nice -n 19 ninja -C "$build" hv-agent devplane >&2
agent_bin=$root/$build/hv-agent
devplane_bin=$root/$build/devplane

work=$(mktemp -d "${TMPDIR:-/tmp}/hv-lost-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

prompt() { printf 'Unit %d: the capital of France is' "$1"; }

# The queue: n units, unit i with prompt i mod PROMPTS.
write_units() {
  local n=$1 model_id=$2 i
  printf '['
  for ((i = 1; i <= n; i++)); do
    ((i > 1)) && printf ','
    printf '{"unit_id":"u%04d","job_id":"bench","model_id":"%s","lease_seconds":120,' "$i" "$model_id"
    printf '"inline_payload":{"type":"inference","model_id":"%s","prompt":"%s",' "$model_id" "$(prompt $((i % prompts)))"
    printf '"params":{"max_tokens":%d,"temperature":0}}}' "$tokens"
  done
  printf ']\n'
}

# The text of a whole run of the program (one that printed its timing report) for prompt k, as
# the agent's cleaning leaves it: trimmed, cut before an end-of-text marker.
reference() {
  local model=$1 k=$2 out=$3 i
  prompt "$k" >"$work/prompt.txt"
  for ((i = 0; i < 20; i++)); do
    "$completion" -m "$model" -f "$work/prompt.txt" -n "$tokens" --temp 0 -st -no-cnv --no-display-prompt \
      >"$work/ref.out" 2>"$work/ref.err" </dev/null || die "reference run failed: $(tail -n 3 "$work/ref.err")"
    if grep -q 'eval time' "$work/ref.err"; then
      python3 - "$work/ref.out" >"$out" <<'EOF'
import sys
t = open(sys.argv[1], 'rb').read().decode('utf-8', 'surrogateescape').strip()
for m in ('[end of text]', '</s>', '<|im_end|>', '<|eot_id|>'):
    t = t.split(m)[0]
sys.stdout.buffer.write(t.strip().encode('utf-8', 'surrogateescape'))
EOF
      return 0
    fi
  done
  die "no whole reference run for prompt $k in 20 tries"
}


# Outputs that differ from their prompt's reference, compared word by word with what is not valid
# UTF-8 (and U+FFFD, which the server's JSON puts in its place) left out.
cut_texts() {
  python3 - "$1" "$2" "$prompts" <<'EOF'
import os, re, sys
outputs, refs, prompts = sys.argv[1], sys.argv[2], int(sys.argv[3])
def words(b):
    t = b.decode('utf-8', 'ignore').replace('\ufffd', '')
    return t.split()
ref = {k: words(open(os.path.join(refs, '%d.txt' % k), 'rb').read()) for k in range(prompts)}
bad = 0
for name in sorted(os.listdir(outputs)):
    m = re.match(r'u(\d+)-\d+\.txt$', name)
    if not m:
        continue
    got = words(open(os.path.join(outputs, name), 'rb').read())
    if got != ref[int(m.group(1)) % prompts]:
        bad += 1
        print('bench: %s differs from the whole run: %r' % (name, ' '.join(got)[:200]), file=sys.stderr)
print(bad)
EOF
}

# Runs the queue through the agent in one mode; prints a row of the table.
run_mode() {
  local label=$1 model=$2 n=$3 resident=$4 dir=$work/$1-$4 deadline done_n failed
  local model_id=bench-model
  write_units "$n" "$model_id" >"$work/units.json"
  mkdir -p "$work/files" "$dir"
  ln -sf "$model" "$work/files/model.gguf"
  start_plane "$dir" "$work/units.json" "$model_id" "$work/files"
  local env_mode=()
  [ -n "$resident" ] && env_mode=(HV_LLAMA_RESIDENT="$resident")
  env "${env_mode[@]}" HV_NO_SELFUPDATE=1 "$agent_bin" --api "$plane_url" --headless \
    --state "$dir/node.json" --models-dir "$work/models-$label" --no-selfupdate --poll-interval 1s \
    --executor llamacpp --llama-bin "$completion" \
    --preload-model "$model_id@$plane_url/files/model.gguf" >"$dir/agent.out" 2>"$dir/agent.log" &
  local agent=$!
  pids+=("$agent")
  deadline=$((SECONDS + 7200))
  while :; do
    done_n=$(grep -c ': done in ' "$dir/agent.log" || true)
    failed=$(grep -c 'unit u[0-9]*: execution failed' "$dir/agent.log" || true)
    [ $((done_n + failed)) -ge "$n" ] && break
    kill -0 "$agent" 2>/dev/null || die "$label: agent exited: $(tail -n 3 "$dir/agent.log")"
    [ "$SECONDS" -lt "$deadline" ] || die "$label: $n units not done within 2 hours"
    sleep 0.5
  done
  kill -TERM "$agent" "$plane_pid"
  wait "$agent" "$plane_pid" 2>/dev/null || true
  local reruns abandoned per_s mode_line cut
  reruns=$(grep -c 'unit u[0-9]*: llamacpp: .*output incomplete' "$dir/agent.log" || true)
  abandoned=$(grep -c 'unit u[0-9]*: abandoned' "$dir/agent.log" || true)
  [ "$abandoned" -eq 0 ] || say "$label: $abandoned units abandoned (leases ran out): the machine is too busy for these figures"
  per_s=$(done_seconds "$dir/agent.log" | tail -n +2 | awk '{ s += $1; k++ } END { printf "%.3f", s / k }')
  mode_line=$(grep -o 'llamacpp: \(units go to\|one run of\) .*' "$dir/agent.log" | head -n 1 | cut -c1-70 || true)
  [ -n "$mode_line" ] || mode_line="(none: HV_LLAMA_RESIDENT=$resident)"
  cut=$(cut_texts "$(dirname "$dir/node.json")/outputs/bench" "$work/refs-$label")
  printf '| %s | %s | %d | %d | %d | %.3f | %s | %d | %s |\n' "$label" \
    "${resident:-unset (default)}" "$n" "$done_n" "$failed" "$(awk -v r="$reruns" -v f="$failed" -v n="$n" 'BEGIN { print (n + r + 2 * f) / n }')" \
    "$per_s" "$cut" "$mode_line"
}

bench_model() {
  local label=$1 model=$2 n=$3 k
  mkdir -p "$work/refs-$label"
  for ((k = 0; k < prompts; k++)); do reference "$model" "$k" "$work/refs-$label/$k.txt"; done
  say "$label: $n units of $tokens tokens, $(basename "$model"), $(nproc) cores"
  run_mode "$label" "$model" "$n" ""
  run_mode "$label" "$model" "$n" 0
}

printf '| model | HV_LLAMA_RESIDENT | units | done | failed | runs/unit | s/unit | cut texts | mode line |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
bench_model tiny "$prefix/models/tiny.gguf" "$units"
if [ "$big_units" -le 0 ]; then
  :
elif [ -s "$prefix/models/random-1g.gguf" ]; then
  bench_model 1g "$prefix/models/random-1g.gguf" "$big_units"
else
  say "no $prefix/models/random-1g.gguf (HV_LLAMA_BIG=1 scripts/llama-cpp-build): the 1 GB model is left out"
fi
