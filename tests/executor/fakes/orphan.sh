#!/bin/sh
# Answers and exits at once, but leaves a background process holding both output streams open.
# Writes "<own pid> <background pid>" to $FAKE_PIDS_FILE when set.
PATH=/usr/bin:/bin
echo "answer before exit"
echo "common_perf_print:        eval time =       2.00 ms /     5 runs" >&2
sleep 30 &
if [ -n "$FAKE_PIDS_FILE" ]; then
  echo "$$ $!" > "$FAKE_PIDS_FILE.tmp" && mv "$FAKE_PIDS_FILE.tmp" "$FAKE_PIDS_FILE"
fi
exit 0
