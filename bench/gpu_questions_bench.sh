#!/usr/bin/env bash
# GPU-question benchmark: the CPU time hv-agent spends per hour of standing down (the GPU busy,
# checked again every 5 s) and per hour of polling an empty queue (every 5 s, the default
# --poll-interval, with a GPU question before each poll), when the GPU is asked through NVML and
# when it is asked through nvidia-smi; beside them a --headless agent polling without GPU
# questions, whose figure is what the polls alone cost; and agents polling on a laptop whose GPU
# is runtime-suspended (a stand-in sysfs tree, HV_SYSFS_ROOT), which must ask it nothing (their
# questions column counts every NVML call). The agents run side by side against one
# devplane on loopback, each with its own card table, for WINDOW seconds after they have settled.
#
# Stand-ins for the driver: the tests' libnvidia-ml.so.1 (tests/fixtures/gpu/fake_nvml.cc, found
# through LD_LIBRARY_PATH as the real one is found by the loader) and the tests' fake nvidia-smi
# (tests/fixtures/gpu/nvidia-smi, a shell script and awk). The fake nvidia-smi is far cheaper than
# the real one, which loads NVML and, where nothing keeps the driver open, initialises the driver
# and wakes the GPU on every start: its figure understates what the nvidia-smi way costs.
#
# Usage: bench/gpu_questions_bench.sh       (from anywhere; builds into build/bench)
# Environment: WINDOW (seconds measured, default 120), QUESTIONS (default 5000),
# BUILD_DIR (default build/bench),
# DEVPLANE_BIN (use this devplane instead of the one built here).
#
# CPU time: the agent's own, every thread's, from /proc/PID/task/*/schedstat (nanoseconds), and
# its children's (the nvidia-smi starts) from the cutime + cstime of /proc/PID/stat (clock ticks,
# counted once the agent has reaped them).
#
# First, one question alone: bench/gpu_question_cost.cc asks the agent's busy test QUESTIONS
# times in a row (default 5000 through NVML, a tenth of that through nvidia-smi) and prints the
# CPU time of each, its own and its children's.
set -euo pipefail

window=${WINDOW:-120}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BUILD_DIR:-build/bench}

say() { printf 'bench: %s\n' "$*" >&2; }
die() { printf 'bench: %s\n' "$*" >&2; exit 1; }

scripts/setup --build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHV_TESTS=OFF >/dev/null
ninja -C "$build" hv-agent devplane >&2
# The stand-in library is a test target; without the tests it builds directly.
mkdir -p "$build/fake-nvml"
g++ -std=c++20 -O2 -Wall -Wextra -Werror -shared -fPIC -Isrc tests/fixtures/gpu/fake_nvml.cc \
  -Wl,-soname,libnvidia-ml.so.1 -o "$build/fake-nvml/libnvidia-ml.so.1"
g++ -std=c++23 -O2 -Wall -Wextra -Werror -Isrc -I"$build/generated" bench/gpu_question_cost.cc \
  "$build/libhv_machine.a" "$build/libhv_base.a" -lcurl -lssl -lcrypto -pthread -o "$build/gpu_question_cost"
agent_bin=$root/$build/hv-agent
devplane_bin=${DEVPLANE_BIN:-$root/$build/devplane}
nvml_dir=$root/$build/fake-nvml

work=$(mktemp -d "${TMPDIR:-/tmp}/hv-gpu-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin"
ln -s "$root/tests/fixtures/gpu/nvidia-smi" "$work/bin/nvidia-smi"

questions_n=${QUESTIONS:-5000}
printf 'gpu GPU-8932f937-d72c-4106-c12f-20bd9faed9f6 25757220864 3 NVIDIA GeForce RTX 4090\n' >"$work/cards"
printf 'one question through NVML:       '
env -i PATH="$work/bin:/usr/bin:/bin" HV_FAKE_NVML_FILE="$work/cards" LD_LIBRARY_PATH="$nvml_dir" \
  "$build/gpu_question_cost" "$questions_n"
printf 'one question through nvidia-smi: '
env -i PATH="$work/bin:/usr/bin:/bin" HV_FAKE_NVML_FILE="$work/cards" \
  "$build/gpu_question_cost" $((questions_n / 10))

mkfifo "$work/tick"
exec 6<>"$work/tick"
nap() { read -r -t "$1" -u 6 _ || true; }

"$devplane_bin" --listen 127.0.0.1:0 --auto-claim --state-dir "$work/plane" >"$work/devplane.out" \
  2>"$work/devplane.log" &
pids+=($!)
plane_url=
for ((i = 0; i < 200; i++)); do
  line=$(head -n 1 "$work/devplane.out" 2>/dev/null || true)
  if [[ "$line" == "devplane: listening on "* ]]; then
    plane_url=${line#devplane: listening on }
    break
  fi
  nap 0.05
done
[ -n "$plane_url" ] || die "devplane did not start (see $work/devplane.log)"

# One agent: NAME, the way (nvml or smi), the card's utilisation (90: busy, the agent stands
# down; 3: idle, it polls), further options. A minimal environment: no DISPLAY, so only the GPU
# decides.
declare -A agent_pid
start_agent() {
  local name=$1 way=$2 util=$3 dir=$work/$1
  shift 3
  mkdir -p "$dir"
  printf 'gpu GPU-8932f937-d72c-4106-c12f-20bd9faed9f6 25757220864 %s NVIDIA GeForce RTX 4090\n' "$util" >"$dir/cards"
  local env=(PATH="$work/bin:/usr/bin:/bin" HOME="$dir" HV_FAKE_NVML_FILE="$dir/cards"
    HV_FAKE_SMI_LOG="$dir/smi.log" HV_FAKE_NVML_LOG="$dir/nvml.log")
  [ "$way" = nvml ] && env+=(LD_LIBRARY_PATH="$nvml_dir")
  if [ "$name" = "${name#asleep}" ]; then
    :
  else
    # A laptop whose GPU sleeps: its device, bound to the nvidia driver, runtime-suspended.
    local dev=$dir/sys/bus/pci/devices/0000:01:00.0
    mkdir -p "$dev/power" "$dir/sys/bus/pci/drivers/nvidia"
    echo suspended >"$dev/power/runtime_status"
    echo auto >"$dev/power/control"
    ln -s ../../devices/0000:01:00.0 "$dir/sys/bus/pci/drivers/nvidia/0000:01:00.0"
    env+=(HV_SYSFS_ROOT="$dir/sys")
  fi
  env -i "${env[@]}" "$agent_bin" --api "$plane_url" --state "$dir/node.json" --no-selfupdate \
    --poll-interval 5s "$@" >"$dir/agent.out" 2>"$dir/agent.log" &
  agent_pid[$name]=$!
  pids+=($!)
}

# CPU nanoseconds of every thread of a process, and its reaped children's clock ticks.
own_ns() {
  local total=0 t ns
  for t in /proc/"$1"/task/*/schedstat; do
    read -r ns _ <"$t" && total=$((total + ns))
  done
  echo "$total"
}
child_ticks() {
  local f
  read -r -a f <"/proc/$1/stat"
  echo $((f[15] + f[16]))
}
# GPU questions so far: nvidia-smi starts, or NVML device counts (one per question); for the
# sleeping GPU every NVML call counts.
questions() {
  local dir=$work/$1
  if [ "$2" = smi ]; then
    wc -l <"$dir/smi.log" 2>/dev/null || echo 0
  elif [ "$1" != "${1#asleep}" ]; then
    wc -l <"$dir/nvml.log" 2>/dev/null || echo 0
  else
    if [ -f "$dir/nvml.log" ]; then grep -c '^nvmlDeviceGetCount_v2$' "$dir/nvml.log" || true; else echo 0; fi
  fi
}

runs=("standdown nvml 90" "standdown smi 90" "poll nvml 3" "poll smi 3" "headless nvml 3" "asleep nvml 90"
  "asleep smi 90")
for r in "${runs[@]}"; do
  read -r scenario way util <<<"$r"
  extra=()
  [ "$scenario" = headless ] && extra=(--headless)
  start_agent "$scenario-$way" "$way" "$util" "${extra[@]}"
done
for r in "${runs[@]}"; do
  read -r scenario way _ <<<"$r"
  name=$scenario-$way
  case $scenario in
    standdown) want="machine in use (gpu busy); standing down" ;;
    poll | asleep) want="machine idle; asking for work" ;;
    headless) want="reported NVIDIA GeForce RTX 4090" ;;
  esac
  for ((i = 0; i < 600; i++)); do
    grep -qF "$want" "$work/$name/agent.log" && break
    kill -0 "${agent_pid[$name]}" 2>/dev/null || die "$name exited: $(tail -n 3 "$work/$name/agent.log")"
    nap 0.1
  done
  grep -qF "$want" "$work/$name/agent.log" || die "$name did not settle: $(tail -n 3 "$work/$name/agent.log")"
done

hz=$(getconf CLK_TCK)
declare -A ns0 ticks0 q0
for r in "${runs[@]}"; do
  read -r scenario way _ <<<"$r"
  name=$scenario-$way
  pid=${agent_pid[$name]}
  ns0[$name]=$(own_ns "$pid")
  ticks0[$name]=$(child_ticks "$pid")
  q0[$name]=$(questions "$name" "$way")
done
say "measuring ${window}s of $(nproc)-core time; agents settled"
nap "$window"

printf '%-10s %-11s %10s %12s %14s %14s %16s %14s\n' scenario way questions "processes/h" \
  "agent ms/h" "children ms/h" "total ms/h" "ms/question"
for r in "${runs[@]}"; do
  read -r scenario way _ <<<"$r"
  name=$scenario-$way
  pid=${agent_pid[$name]}
  ns=$(($(own_ns "$pid") - ns0[$name]))
  ticks=$(($(child_ticks "$pid") - ticks0[$name]))
  q=$(($(questions "$name" "$way") - q0[$name]))
  [ "$scenario" = headless ] && way=none
  starts=0
  [ "$way" = smi ] && starts=$q
  awk -v s="$scenario" -v w="$way" -v q="$q" -v st="$starts" -v ns="$ns" -v t="$ticks" -v hz="$hz" -v win="$window" '
    BEGIN {
      own = ns / 1e6; kids = t * 1000 / hz; scale = 3600 / win
      printf "%-10s %-11s %10d %12.0f %14.1f %14.1f %16.1f %14.3f\n", s, (w == "smi" ? "nvidia-smi" : w == "none" ? "-" : "NVML"), q,
        st * scale, own * scale, kids * scale, (own + kids) * scale, (q > 0 ? (own + kids) / q : 0)
    }'
done
