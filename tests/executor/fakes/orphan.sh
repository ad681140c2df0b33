#!/bin/sh
# Answers and exits at once, but leaves a background process holding both output streams open.
PATH=/usr/bin:/bin
echo "answer before exit"
sleep 6 &
exit 0
