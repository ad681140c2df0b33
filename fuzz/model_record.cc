// A model record beside a cached model file: read leniently; what is read, written back and read
// again, must be the same record.
#include <string>

#include "fuzz_check.h"
#include "modelcache/cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hv::Result<hv::modelcache::Record> rec = hv::modelcache::decode_record(hv::fuzz::bytes(data, size));
  if (!rec) return 0;
  std::string file = hv::modelcache::encode_record(*rec);
  hv::Result<hv::modelcache::Record> again = hv::modelcache::decode_record(file);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->model_id == rec->model_id && again->sha256 == rec->sha256 && again->size_bytes == rec->size_bytes &&
             again->mod_time_unix == rec->mod_time_unix && again->source_url == rec->source_url &&
             again->verified_at == rec->verified_at);
  return 0;
}
