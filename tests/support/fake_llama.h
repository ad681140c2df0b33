// A stand-in for llama.cpp's completion program, for tests that run the real agent: it reads the
// prompt from the file after -f and fails for one with "please-fail" (out of memory), never ends
// for one with "please-hang", takes a second and a half for one with "please-dawdle", and answers
// with a timing report (3 tokens in, 5 out) otherwise. Written as an executable script.
#pragma once

namespace hv::testing {

inline constexpr const char* kFakeLlamaProgram = R"(#!/bin/sh
PATH=/usr/bin:/bin
prompt= prev=
for a in "$@"; do [ "$prev" = "-f" ] && prompt=$(cat "$a"); prev=$a; done
case "$prompt" in
  *please-fail*) echo "out of memory" >&2; exit 1 ;;
  *please-hang*) exec sleep 60 ;;
  *please-dawdle*) sleep 1.5 ;;
esac
echo "fake answer"
echo "common_perf_print: prompt eval time =       1.00 ms /     3 tokens" >&2
echo "common_perf_print:        eval time =       2.00 ms /     5 runs" >&2
)";

}  // namespace hv::testing
