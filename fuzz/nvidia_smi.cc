// nvidia-smi's CSV answer (name, memory.total, utilization.gpu; no header, no units): the cards,
// and the first one's name as the capability report cuts it. The same text is also read as the
// answer to the query led by index and UUID (asked where CUDA_VISIBLE_DEVICES is set).
#include <string>

#include "base/unicode.h"
#include "base/utf8.h"
#include "fuzz_check.h"
#include "machine/probes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<hv::machine::GpuCard> cards = hv::machine::parse_cards(hv::fuzz::bytes(data, size));
  for (const hv::machine::GpuCard& c : cards) {
    FUZZ_CHECK(!c.name.empty() && hv::trim_space(c.name) == c.name);
    FUZZ_CHECK(c.vram_mb >= 0);
    FUZZ_CHECK(!c.util_known || c.util_percent >= 0);
  }
  if (!cards.empty()) {
    std::string_view name = hv::cut_utf8(cards.front().name, 200);
    FUZZ_CHECK(name.size() <= 200);
    if (hv::valid_utf8(cards.front().name)) FUZZ_CHECK(hv::valid_utf8(name));
  }
  for (const hv::machine::GpuCard& c : hv::machine::parse_indexed_cards(hv::fuzz::bytes(data, size))) {
    FUZZ_CHECK(!c.name.empty() && c.vram_mb >= 0);
    FUZZ_CHECK(c.index >= 0 && c.index < (1 << 16) && !c.uuid.empty());
  }
  return 0;
}
