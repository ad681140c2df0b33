#!/bin/sh
# Stands in for a llama.cpp program. Records its argv (NUL-separated, $0 first) to
# $FAKE_ARGV_FILE when set; then replays a real capture: $FAKE_CAPTURE is the capture's path
# without extension (<dir>/<case>), whose .stdout and .stderr bytes are written and whose .status
# becomes the exit status. Without a capture it answers "fake answer".
PATH=/usr/bin:/bin
if [ -n "$FAKE_ARGV_FILE" ]; then
  printf '%s\0' "$0" "$@" > "$FAKE_ARGV_FILE"
fi
if [ -z "$FAKE_CAPTURE" ]; then
  echo "fake answer"
  exit 0
fi
cat "$FAKE_CAPTURE.stdout"
cat "$FAKE_CAPTURE.stderr" >&2
exit "$(cat "$FAKE_CAPTURE.status")"
