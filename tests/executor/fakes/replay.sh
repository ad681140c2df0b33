#!/bin/sh
# Stands in for a llama.cpp program. Records its argv (NUL-separated, $0 first) to
# $FAKE_ARGV_FILE when set; then replays a real capture: $FAKE_CAPTURE is the capture's path
# without extension (<dir>/<case>), whose .stdout and .stderr bytes are written and whose .status
# becomes the exit status. With $FAKE_RUNS_FILE set, each run adds a line to that file, and the
# runs after the first replay the captures $FAKE_CAPTURE_AGAIN lists instead when that is set:
# separated by colons, one a run, the last for every run after. Without a capture it
# answers "fake answer" and ends with a timing report, as the classic program does. With
# $FAKE_PROMPT_COPY set, the file given with -f is copied there, and the modes of that file and
# of its directory (octal, one a line) go to $FAKE_PROMPT_COPY.modes.
PATH=/usr/bin:/bin
if [ -n "$FAKE_ARGV_FILE" ]; then
  printf '%s\0' "$0" "$@" > "$FAKE_ARGV_FILE"
fi
if [ -n "$FAKE_PROMPT_COPY" ]; then
  prev=
  for a in "$@"; do
    if [ "$prev" = "-f" ]; then
      cat "$a" > "$FAKE_PROMPT_COPY"
      stat -c '%a' "$a" "$(dirname "$a")" > "$FAKE_PROMPT_COPY.modes"
    fi
    prev=$a
  done
fi
if [ -n "$FAKE_RUNS_FILE" ]; then
  done_runs=0
  [ -f "$FAKE_RUNS_FILE" ] && done_runs=$(wc -l < "$FAKE_RUNS_FILE")
  if [ "$done_runs" -gt 0 ] && [ -n "$FAKE_CAPTURE_AGAIN" ]; then
    FAKE_CAPTURE=$(printf '%s\n' "$FAKE_CAPTURE_AGAIN" | tr ':' '\n' | sed -n "${done_runs}p")
    [ -n "$FAKE_CAPTURE" ] || FAKE_CAPTURE=$(printf '%s\n' "$FAKE_CAPTURE_AGAIN" | tr ':' '\n' | tail -n 1)
  fi
  echo run >> "$FAKE_RUNS_FILE"
fi
if [ -z "$FAKE_CAPTURE" ]; then
  echo "fake answer"
  echo "common_perf_print: prompt eval time =       1.00 ms /     3 tokens" >&2
  echo "common_perf_print:        eval time =       2.00 ms /     5 runs" >&2
  exit 0
fi
cat "$FAKE_CAPTURE.stdout"
cat "$FAKE_CAPTURE.stderr" >&2
exit "$(cat "$FAKE_CAPTURE.status")"
