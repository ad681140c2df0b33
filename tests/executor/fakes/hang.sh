#!/bin/sh
# Starts an answer, then never finishes it.
PATH=/usr/bin:/bin
printf 'partial answer'
exec sleep 60
