// llama-cli's standard output, captured through the bounded buffer and cleaned into the
// completion. Input: the prompt, a NUL, then the output bytes; the first byte of the prompt part
// also picks a small capture limit so that cut captures are met often.
#include <string>

#include "base/unicode.h"
#include "base/utf8.h"
#include "executor/llamacpp.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [prompt, output] = hv::fuzz::split_nul(hv::fuzz::bytes(data, size));
  int64_t limit = 8 << 20;  // the backend's default
  if (!prompt.empty() && static_cast<unsigned char>(prompt[0]) < 0x20) {
    limit = static_cast<unsigned char>(prompt[0]) * 97;
  }
  hv::executor::CappedBuffer out{.limit = limit};
  // Written in pieces, as a pipe delivers it.
  for (size_t at = 0; at < output.size(); at += 4096) out.write(output.substr(at, 4096));
  FUZZ_CHECK(static_cast<int64_t>(out.buf.size()) <= std::max<int64_t>(limit, 0));
  FUZZ_CHECK(out.truncated == (static_cast<int64_t>(output.size()) > limit));
  std::string captured = out.string();
  // A cut capture drops what the cut broke, so it is UTF-8 even where the cut split a character.
  if (out.truncated) FUZZ_CHECK(hv::valid_utf8(captured));

  std::string text = hv::executor::clean_completion(captured, prompt);
  // Cleaning only removes: never adds bytes, and what it keeps of UTF-8 stays UTF-8.
  FUZZ_CHECK(text.size() <= captured.size());
  if (hv::valid_utf8(captured) && hv::valid_utf8(prompt)) FUZZ_CHECK(hv::valid_utf8(text));
  FUZZ_CHECK(hv::trim_space(text) == text);
  return 0;
}
