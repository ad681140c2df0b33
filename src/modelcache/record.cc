// The JSON record beside each model file: its encoding, and reading and writing its file.
#include "base/files.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "base/json_write.h"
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

// Written to a temporary file and renamed, so that a reader sees the old record or the new one.
// Records are small and can be rebuilt by downloading again, so they are not synced.
hv::Error Cache::write_record(const std::string& model_id, const Record& rec) const {
  std::string data = encode_record(rec);
  std::string base = file_base(model_id);
  // An empty Dir is the working directory here too, never the system's temporary directory.
  auto file = create_temp(dir.empty() ? "." : dir, base + ".part-*");
  if (!file) return errorf("modelcache: create record: %w", file.error());
  std::string tmp = file->name();
  if (Error err = file->write_all(data)) {
    file->close();
    remove_path(tmp);
    return errorf("modelcache: write record: %w", err);
  }
  if (Error err = file->close()) {
    remove_path(tmp);
    return errorf("modelcache: close record: %w", err);
  }
  if (Error err = rename_path(tmp, path_join(dir, base + ".json"))) {
    remove_path(tmp);
    return errorf("modelcache: publish record: %w", err);
  }
  return {};
}

}  // namespace hv::modelcache
