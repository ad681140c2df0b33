#!/usr/bin/env bash
# Model fetch throughput: the real agent's --preload-model download of one large file from a fast
# loopback server, beside curl writing the same file and syncing it (the baseline), and beside
# curl + sync + sha256sum (what a careful operator would do by hand). The agent hashes while it
# writes, so it should come close to the first and beat the second; its memory must stay flat
# whatever the file's size, since the body is never held whole.
#
# Usage: bench/fetch_bench.sh            (1 GiB, 3 rounds)
#        SIZE_MIB=256 ROUNDS=1 bench/fetch_bench.sh
# Programs: HV_AGENT_BIN and HV_DEVPLANE_BIN, or an optimised build made in build/bench.
# The file is served by nginx when /usr/sbin/nginx exists (Debian: nginx-light), else by devplane.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-3}
model=bench/model

if [ -z "${HV_AGENT_BIN:-}" ] || [ -z "${HV_DEVPLANE_BIN:-}" ]; then
  build=${HV_BENCH_BUILD_DIR:-build/bench}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHV_SANITIZE=OFF -DHV_TESTS=OFF >/dev/null
  ninja -C "$build" hv-agent devplane >/dev/null
  HV_AGENT_BIN=${HV_AGENT_BIN:-$build/hv-agent}
  HV_DEVPLANE_BIN=${HV_DEVPLANE_BIN:-$build/devplane}
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/hv-fetch-bench-XXXXXX")
nginx_pid= dp_pid= agent_pid=
cleanup() {
  for pid in $agent_pid $dp_pid $nginx_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for_url() {
  for _ in $(seq 200); do
    curl -fsS -o /dev/null -r 0-0 "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "fetch_bench: $1 did not come up" >&2
  return 1
}

mkdir -p "$work/www" "$work/dst"
chmod 755 "$work" "$work/www"  # nginx workers run unprivileged
echo "fetch_bench: writing a ${size_mib} MiB source file" >&2
head -c "$((size_mib << 20))" /dev/urandom >"$work/www/model.bin"
want=$(sha256sum "$work/www/model.bin" | cut -d' ' -f1)

# The control plane the agent enrolls and claims itself with; with no nginx it serves the file too.
dp_out=$work/devplane.out
"$HV_DEVPLANE_BIN" --owner-token bench-owner --files "$work/www" >"$dp_out" 2>"$work/devplane.err" &
dp_pid=$!
for _ in $(seq 200); do grep -q 'listening on' "$dp_out" 2>/dev/null && break; sleep 0.05; done
api=$(sed -n 's/^devplane: listening on //p' "$dp_out" | head -n1)
[ -n "$api" ] || { echo "fetch_bench: devplane did not start" >&2; exit 1; }

if [ -x /usr/sbin/nginx ]; then
  server="nginx $(/usr/sbin/nginx -v 2>&1 | sed 's/.*nginx\///')"
  port=$(free_port)
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
EOF
  /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
  nginx_pid=$!
  url=http://127.0.0.1:$port/model.bin
else
  server="devplane --files (no nginx here)"
  url=$api/files/model.bin
fi
wait_for_url "$url"
# Warm the server's page cache so that every contender reads the source from memory.
curl -fsS -o /dev/null "$url"

now() { echo "$EPOCHREALTIME"; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
mibps() { awk -v s="$1" -v n="$size_mib" 'BEGIN { printf "%.0f", n / s }'; }

# Each contender leaves its time in seconds in `took`.
took=
run_curl() {
  local f=$work/dst/curl.bin
  rm -f "$f"; sync
  local t0; t0=$(now)
  curl -fsS -o "$f" "$url" && sync "$f"
  took=$(secs "$t0" "$(now)")
}

run_curl_sha() {
  local f=$work/dst/curl.bin
  rm -f "$f"; sync
  local t0; t0=$(now)
  curl -fsS -o "$f" "$url" && sync "$f"
  local got; got=$(sha256sum "$f" | cut -d' ' -f1)
  took=$(secs "$t0" "$(now)")
  [ "$got" = "$want" ] || { echo "fetch_bench: curl's copy has the wrong digest" >&2; exit 1; }
}

# The agent from a fresh identity and cache each round; every log line is stamped on arrival, so
# the time from "preloading model" to "preloaded" is the fetch alone (request, body, hash, sync,
# publish, record). VmRSS is sampled every 50 ms; VmHWM is the kernel's own peak.
rss_before= rss_peak= rss_hwm=
status_field() {  # PID KEY -> the value in KiB, 0 when unreadable
  local key val v=0
  while read -r key val _; do [ "$key" = "$2:" ] && v=$val; done <"/proc/$1/status" 2>/dev/null || true
  echo "$v"
}
run_agent() {
  local st=$work/agent
  rm -rf "$st"; mkdir -p "$st"; sync
  local log=$st/log
  : >"$log"
  "$HV_AGENT_BIN" --headless --executor stub --no-selfupdate --api "$api" --state "$st/node.json" \
    --claim-owner bench-owner --preload-model "$model@$url" \
    2> >(while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$log") &
  agent_pid=$!
  local peak=0 before=0 rss started=
  while ! grep -q 'post-preload:\|preload of' "$log"; do
    kill -0 "$agent_pid" 2>/dev/null || { cat "$log" >&2; echo "fetch_bench: the agent ended early" >&2; exit 1; }
    rss=$(status_field "$agent_pid" VmRSS)
    if [ -z "$started" ]; then
      if grep -q 'preloading model' "$log"; then started=1; else before=$rss; fi
    fi
    [ "$rss" -gt "$peak" ] && peak=$rss
    sleep 0.05
  done
  local hwm; hwm=$(status_field "$agent_pid" VmHWM)
  kill -TERM "$agent_pid"; wait "$agent_pid" || true; agent_pid=
  grep -q "preloaded $model (sha256 $want)" "$log" || { cat "$log" >&2; echo "fetch_bench: agent fetch failed" >&2; exit 1; }
  local t0 t1
  t0=$(awk '/preloading model/ { print $1; exit }' "$log")
  t1=$(awk '/ preloaded / { print $1; exit }' "$log")
  rss_before=$((before / 1024)) rss_peak=$((peak / 1024)) rss_hwm=$((hwm / 1024))
  took=$(secs "$t0" "$t1")
}

best() { printf '%s\n' "$@" | sort -n | head -n1; }

curl_t=() sha_t=() agent_t=() rss_lines=()
for r in $(seq "$rounds"); do
  run_curl; curl_t+=("$took")
  run_curl_sha; sha_t+=("$took")
  run_agent; agent_t+=("$took")
  rss_lines+=("round $r: ${rss_before} MiB before the fetch, ${rss_peak} MiB sampled peak, VmHWM ${rss_hwm} MiB")
  echo "fetch_bench: round $r: curl ${curl_t[-1]} s, curl+sha256sum ${sha_t[-1]} s, agent ${agent_t[-1]} s" >&2
done

c=$(best "${curl_t[@]}") s=$(best "${sha_t[@]}") a=$(best "${agent_t[@]}")
ratio=$(awk -v a="$a" -v c="$c" 'BEGIN { printf "%.2f", c / a }')
cat <<EOF
Model fetch: ${size_mib} MiB over loopback from ${server}, ${rounds} round(s), best of each
  curl -o FILE && sync FILE                 ${c} s  $(mibps "$c") MiB/s
  curl -o FILE && sync FILE && sha256sum    ${s} s  $(mibps "$s") MiB/s
  hv-agent --preload-model (hash + sync)    ${a} s  $(mibps "$a") MiB/s   (${ratio} x the curl baseline; goal >= 0.90)
  all rounds (s): curl ${curl_t[*]} | curl+sha256sum ${sha_t[*]} | agent ${agent_t[*]}
  agent memory: $(printf '%s; ' "${rss_lines[@]}")
EOF
