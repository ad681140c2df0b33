# Shell functions the llama.cpp benchmarks share (resident_bench.sh, lost_units_bench.sh); sourced,
# not run. They use the caller's devplane_bin and pids array, and its die.

plane_url=
plane_pid=
# Starts devplane in DIR with the queue UNITS_FILE, MODEL_ID in its catalog and FILES served at
# /files; sets plane_url and plane_pid.
start_plane() {
  local dir=$1 units_file=$2 model_id=$3 files=$4 i line
  mkdir -p "$dir"
  "$devplane_bin" --listen 127.0.0.1:0 --auto-claim --units "$units_file" --catalog "$model_id" \
    --files "$files" --state-dir "$dir/plane" >"$dir/devplane.out" 2>"$dir/devplane.log" &
  plane_pid=$!
  pids+=("$plane_pid")
  for ((i = 0; i < 200; i++)); do
    line=$(head -n 1 "$dir/devplane.out" 2>/dev/null || true)
    if [[ "$line" == "devplane: listening on "* ]]; then
      plane_url=${line#devplane: listening on }
      return 0
    fi
    sleep 0.05
  done
  die "devplane did not start (see $dir/devplane.log)"
}

# The "done in" durations of an agent's log, in seconds, one a line.
done_seconds() {
  sed -n 's/.*unit u[0-9]*: done in \([^,]*\), .*/\1/p' "$1" | while read -r d; do
    case $d in
      *ms) awk -v v="${d%ms}" 'BEGIN { printf "%.4f\n", v / 1000 }' ;;
      *m*s) awk -v m="${d%%m*}" -v s="${d#*m}" 'BEGIN { sub(/s$/, "", s); printf "%.4f\n", m * 60 + s }' ;;
      *s) printf '%s\n' "${d%s}" ;;
    esac
  done
}
