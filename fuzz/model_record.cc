// A model record beside a cached model file: read leniently; what is read, written back and read
// again, must be the same record.
#include <string>

#include "fuzz_check.h"
#include "modelcache/cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hv::Result<hv::modelcache::record> rec = hv::modelcache::decodeRecord(hv::fuzz::bytes(data, size));
  if (!rec) return 0;
  std::string file = hv::modelcache::encodeRecord(*rec);
  hv::Result<hv::modelcache::record> again = hv::modelcache::decodeRecord(file);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->ModelID == rec->ModelID && again->SHA256 == rec->SHA256 && again->SizeBytes == rec->SizeBytes &&
             again->ModTimeUnix == rec->ModTimeUnix && again->SourceURL == rec->SourceURL &&
             again->VerifiedAt == rec->VerifiedAt);
  return 0;
}
