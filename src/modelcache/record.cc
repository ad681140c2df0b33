// The JSON record beside each model file: its encoding, and reading and writing its file.
#include "base/files.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "base/json_write.h"
#include "base/publish.h"
#include "modelcache/cache.h"

namespace hv::modelcache {

std::string encode_record(const Record& rec) {
  json::Writer w;
  w.begin_object()
      .member("model_id", rec.model_id)
      .member("sha256", rec.sha256)
      .member("size_bytes", rec.size_bytes)
      .member("mod_time_unix", rec.mod_time_unix)
      .member_omitempty("source_url", rec.source_url)
      .member("verified_at", rec.verified_at)
      .end_object();
  // Strings and integers cannot fail to encode.
  return w.finish().value_or("");
}

hv::Result<Record> decode_record(std::string_view text) {
  Record rec;
  json::ObjectReader r("record");
  r.field("model_id", &rec.model_id)
      .field("sha256", &rec.sha256)
      .field("size_bytes", &rec.size_bytes)
      .field("mod_time_unix", &rec.mod_time_unix)
      .field("source_url", &rec.source_url)
      .field("verified_at", &rec.verified_at);
  if (Error err = json::unmarshal(text, r)) return fail(err);
  return rec;
}

hv::Result<Record> Cache::read_record(const std::string& path) const {
  auto text = read_file(path);
  if (!text) return fail(errorf("modelcache: read record: %w", text.error()));
  auto rec = decode_record(*text);
  if (!rec) return fail(errorf("modelcache: decode record %s: %w", path, rec.error()));
  return rec;
}

// Published whole, so that a reader sees the old record or the new one, and durably: a record
// describes the file beside it, and one that a power cut left empty or half written would be
// read as no record at all, sending a whole model to be downloaded again.
hv::Error Cache::write_record(const std::string& model_id, const Record& rec) const {
  // An empty Dir is the working directory here too, never the system's temporary directory.
  std::string base = file_base(model_id);
  hv::Error err = publish_file(path_join(dir, base + ".json"), encode_record(rec), std::nullopt, base + ".part-*");
  if (!err) return {};
  switch (publish_step(err)) {
    case PublishStep::kCreate:
      return errorf("modelcache: create record: %w", err);
    case PublishStep::kWrite:
      return errorf("modelcache: write record: %w", err);
    case PublishStep::kSync:
      return errorf("modelcache: sync record: %w", err);
    case PublishStep::kClose:
      return errorf("modelcache: close record: %w", err);
    default:
      return errorf("modelcache: publish record: %w", err);
  }
}

}  // namespace hv::modelcache
