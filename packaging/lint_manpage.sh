#!/bin/sh
# Renders the generated manual page with every groff warning switched on (any warning fails), and
# checks that each option of `hv-agent -h` survives as --name in the rendered text, which a roff
# escaping mistake would break. Exits 77 (skipped) without groff.
# Usage: lint_manpage.sh PAGE.1.gz AGENT_BINARY
set -u
page=$1 agent=$2
if ! command -v groff >/dev/null 2>&1; then
  echo "groff not installed; skipping"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
gzip -dc "$page" >"$tmp/page.1" || exit 1
if ! groff -man -Tutf8 -ww -z "$tmp/page.1" 2>"$tmp/warnings" || [ -s "$tmp/warnings" ]; then
  echo "FAIL: groff warnings:"
  cat "$tmp/warnings"
  exit 1
fi
groff -man -Tascii -P-cbou "$tmp/page.1" 2>/dev/null >"$tmp/page.txt"
"$agent" -h 2>&1 | sed -n 's/^  -\([a-z-]*\).*/\1/p' >"$tmp/options"
if [ ! -s "$tmp/options" ]; then
  echo "FAIL: no options in the usage text of $agent"
  exit 1
fi
status=0
while read -r name; do
  if ! grep -q -- "--$name" "$tmp/page.txt"; then
    echo "FAIL: --$name is not in the manual page"
    status=1
  fi
done <"$tmp/options"
[ $status -eq 0 ] && echo "ok: $(wc -l <"$tmp/options") options documented, no groff warnings"
exit $status
