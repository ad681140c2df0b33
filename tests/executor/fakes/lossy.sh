#!/bin/sh
# Stands in for a llama.cpp completion program that loses its output at exit, around the real one
# ($LOSSY_PROGRAM): it runs the real program (again, up to ten times, until a run prints its timing
# report, so that what it starts from is whole) and passes on its exit status and what it printed,
# or loses it the way current llama-completion builds do: standard output cut after a random number
# of bytes (none included), standard error cut before the timing report, exit status 0.
# $LOSSY_PLAN, when set, is a file of lines "whole" or "lost", one a run, taken from the top; with
# the plan used up or unset, a run is lost with probability $LOSSY_PERCENT in a hundred (default 50).
# $LOSSY_RUNS, when set, gets a line per run: "whole" or "lost".
PATH=/usr/bin:/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/hv-lossy.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
tries=0
while :; do
  "$LOSSY_PROGRAM" "$@" > "$work/out" 2> "$work/err" < /dev/null
  status=$?
  tries=$((tries + 1))
  if [ "$status" -ne 0 ] || grep -q 'eval time' "$work/err" || [ "$tries" -ge 10 ]; then break; fi
done

fate=
if [ -n "$LOSSY_PLAN" ] && [ -s "$LOSSY_PLAN" ]; then
  fate=$(head -n 1 "$LOSSY_PLAN")
  sed -i 1d "$LOSSY_PLAN"
fi
if [ -z "$fate" ]; then
  roll=$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')
  fate=whole
  [ $((roll % 100)) -lt "${LOSSY_PERCENT:-50}" ] && fate=lost
fi
[ -n "$LOSSY_RUNS" ] && echo "$fate" >> "$LOSSY_RUNS"

if [ "$fate" = whole ] || [ "$status" -ne 0 ]; then
  cat "$work/out"
  cat "$work/err" >&2
  exit "$status"
fi
size=$(wc -c < "$work/out")
roll=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
head -c $((roll % (size + 1))) "$work/out"
sed '/common_perf_print/,$d' "$work/err" >&2
exit 0
