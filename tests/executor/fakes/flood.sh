#!/bin/sh
# Prints $FAKE_BYTES bytes of "a" on standard output (on standard error when $FAKE_STDERR is
# set) and exits with $FAKE_STATUS (default 0).
PATH=/usr/bin:/bin
if [ -n "$FAKE_STDERR" ]; then
  head -c "$FAKE_BYTES" /dev/zero | tr '\0' a >&2
else
  head -c "$FAKE_BYTES" /dev/zero | tr '\0' a
fi
exit "${FAKE_STATUS:-0}"
