#!/bin/sh
# Exits 1 after 2,000 bytes on standard error: 1,600 of "x", then 40 times "0123456789".
PATH=/usr/bin:/bin
head -c 1600 /dev/zero | tr '\0' x >&2
i=0
while [ $i -lt 40 ]; do printf '0123456789' >&2; i=$((i + 1)); done
exit 1
