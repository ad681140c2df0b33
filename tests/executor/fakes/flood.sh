#!/bin/sh
# Prints $FAKE_BYTES bytes of "a" on standard output, then a timing report without counts on
# standard error (the bytes go to standard error instead when $FAKE_STDERR is set), and exits
# with $FAKE_STATUS (default 0).
PATH=/usr/bin:/bin
if [ -n "$FAKE_STDERR" ]; then
  head -c "$FAKE_BYTES" /dev/zero | tr '\0' a >&2
else
  head -c "$FAKE_BYTES" /dev/zero | tr '\0' a
  echo "common_perf_print:        eval time =       2.00 ms" >&2
fi
exit "${FAKE_STATUS:-0}"
