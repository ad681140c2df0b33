// llama-server's answer to POST /completion, as the resident mode reads it: the fields it takes
// from a 200 answer, the completion through the same cap and cleaning as a run's output, and the
// message quoted from an error answer.
#include <string>

#include "executor/llama_server.h"
#include "executor/llamacpp.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = hv::fuzz::bytes(data, size);
  hv::Result<hv::executor::ServerAnswer> a = hv::executor::parse_server_answer(in);
  if (a) {
    hv::executor::CappedBuffer out{.limit = 4096};
    out.write(a->content);
    std::string text = hv::executor::clean_server_answer(out.string(), "The capital of France is");
    FUZZ_CHECK(text.size() <= 4096 + 16);
  } else {
    FUZZ_CHECK(!a.error().text().empty());
  }
  std::string message = hv::executor::server_error_message(in);
  FUZZ_CHECK(message.size() <= 400 + 3);
  return 0;
}
