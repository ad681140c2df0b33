#!/usr/bin/env bash
# Builds the agent's libraries in Release and bench/json_bench.cc against them, then runs it: the
# peak heap, resident growth and CPU time of every JSON decoder of the agent on hostile answers up
# to the read limit, beside Python's json.loads on the same bytes. See bench/README.md.
#
# Usage: bench/json_bench.sh [json_bench options: --reps N, --only TEXT, --python PATH]
# Environment: BUILD_DIR (default build/bench), SOURCE_DIR (the tree whose libraries are built,
# default this one; another checkout measures other code with the same program).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=${SOURCE_DIR:-$(dirname "$here")}
build=${BUILD_DIR:-$src/build/bench}
case $build in /*) ;; *) build=$src/$build ;; esac

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHV_TESTS=OFF >/dev/null
ninja -C "$build" hv_agent >&2
libs=()
for l in agent client state executor machine modelcache updater base; do libs+=("$build/libhv_$l.a"); done
g++ -std=c++23 -O2 -Wall -Wextra -Werror -I"$src/src" -I"$build/generated" "$here/json_bench.cc" "${libs[@]}" \
  -lcurl -lssl -lcrypto -lre2 -lpthread -o "$build/json_bench"
exec "$build/json_bench" "$@"
