#!/bin/sh
# Stands in for a wrapper script around a llama.cpp program that starts the program without
# `exec`: the program (here part of an answer, then a sleep) runs as this script's child while the
# script waits for it. Writes "<own pid> <program pid>" to $FAKE_PIDS_FILE when set.
PATH=/usr/bin:/bin
printf 'partial answer'
sleep 60 &
if [ -n "$FAKE_PIDS_FILE" ]; then
  echo "$$ $!" > "$FAKE_PIDS_FILE.tmp" && mv "$FAKE_PIDS_FILE.tmp" "$FAKE_PIDS_FILE"
fi
wait
