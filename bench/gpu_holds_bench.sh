#!/usr/bin/env bash
# GPU-hold benchmark: the CPU time of the checks a running unit's watcher makes once a second for
# the GPU's holds (the temperature, the compute processes on the GPU and whether each is the
# agent's own, and a look over every process for HV_EXCLUSIVE_PROGRAMS), one round at a time,
# through the stand-in NVML and through the fake nvidia-smi; and the look over the processes
# again with EXTRA more processes running, as on a busy desktop. The goal: under 1 ms of CPU a
# second with NVML.
#
# Stand-ins for the driver as in bench/gpu_questions_bench.sh: the tests' libnvidia-ml.so.1 and
# fake nvidia-smi (a shell script and awk, far cheaper than the real one, which loads NVML).
#
# Usage: bench/gpu_holds_bench.sh       (from anywhere; builds into build/bench)
# Environment: ROUNDS (default 2000; a tenth through nvidia-smi), EXTRA (default 400),
# BUILD_DIR (default build/bench).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BUILD_DIR:-build/bench}
rounds=${ROUNDS:-2000}
extra=${EXTRA:-400}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHV_TESTS=OFF >/dev/null
ninja -C "$build" hv_machine hv_base >&2
mkdir -p "$build/fake-nvml"
g++ -std=c++20 -O2 -Wall -Wextra -Werror -shared -fPIC -Isrc tests/fixtures/gpu/fake_nvml.cc \
  -Wl,-soname,libnvidia-ml.so.1 -o "$build/fake-nvml/libnvidia-ml.so.1"
g++ -std=c++23 -O2 -Wall -Wextra -Werror -Isrc -I"$build/generated" bench/gpu_hold_cost.cc \
  "$build/libhv_machine.a" "$build/libhv_base.a" -lcurl -lssl -lcrypto -pthread -o "$build/gpu_hold_cost"

work=$(mktemp -d "${TMPDIR:-/tmp}/hv-hold-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/bin"
ln -s "$root/tests/fixtures/gpu/nvidia-smi" "$work/bin/nvidia-smi"
# One card at 71 degrees with two compute processes: this shell's (not the bench's own) and one
# that is gone.
uuid=GPU-8932f937-d72c-4106-c12f-20bd9faed9f6
printf 'gpu %s 25757220864 97 NVIDIA GeForce RTX 4090\ntemp %s 71\nproc %s %d\nproc %s 4194000\n' \
  "$uuid" "$uuid" "$uuid" $$ "$uuid" >"$work/cards"
run() {
  env -i PATH="$work/bin:/usr/bin:/bin" HV_FAKE_NVML_FILE="$work/cards" "$@"
}

printf '%d processes\n' "$(ls /proc | grep -c '^[0-9]')"
printf 'through NVML:       '
run LD_LIBRARY_PATH="$root/$build/fake-nvml" "$build/gpu_hold_cost" "$rounds"
printf 'through nvidia-smi: '
run "$build/gpu_hold_cost" $((rounds / 10))
for ((i = 0; i < extra; i++)); do
  sleep 600 &
  pids+=($!)
done
printf '%d processes\n' "$(ls /proc | grep -c '^[0-9]')"
printf 'through NVML:       '
run LD_LIBRARY_PATH="$root/$build/fake-nvml" "$build/gpu_hold_cost" "$rounds"
