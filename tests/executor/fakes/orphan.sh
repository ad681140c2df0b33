#!/bin/sh
# Answers and exits at once, but leaves a background process holding both output streams open.
PATH=/usr/bin:/bin
echo "answer before exit"
echo "common_perf_print:        eval time =       2.00 ms /     5 runs" >&2
sleep 6 &
exit 0
