// The JSON record beside each model file: its encoding, and reading and writing its file.
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "modelcache/cache.h"

namespace hv::modelcache {

std::string encodeRecord(const record& rec) {
  json::Writer w;
  w.begin_object()
      .member("model_id", rec.ModelID)
      .member("sha256", rec.SHA256)
      .member("size_bytes", rec.SizeBytes)
      .member("mod_time_unix", rec.ModTimeUnix)
      .member_omitempty("source_url", rec.SourceURL)
      .member("verified_at", rec.VerifiedAt)
      .end_object();
  // Strings and integers cannot fail to encode.
  return w.finish().value_or("");
}

hv::Result<record> decodeRecord(std::string_view text) {
  record rec;
  json::ObjectReader r("record");
  r.field("model_id", &rec.ModelID)
      .field("sha256", &rec.SHA256)
      .field("size_bytes", &rec.SizeBytes)
      .field("mod_time_unix", &rec.ModTimeUnix)
      .field("source_url", &rec.SourceURL)
      .field("verified_at", &rec.VerifiedAt);
  if (Error err = json::unmarshal(text, r)) return fail(err);
  return rec;
}

hv::Result<record> Cache::readRecord(const std::string& path) const {
  auto text = read_file(path);
  if (!text) return fail(errorf("modelcache: read record: %w", text.error()));
  auto rec = decodeRecord(*text);
  if (!rec) return fail(errorf("modelcache: decode record %s: %w", path, rec.error()));
  return rec;
}

// Written to a temporary file and renamed, so that a reader sees the old record or the new one.
// Records are small and can be rebuilt by downloading again, so they are not synced.
hv::Error Cache::writeRecord(const std::string& modelID, const record& rec) const {
  std::string data = encodeRecord(rec);
  std::string base = fileBase(modelID);
  // An empty Dir is the working directory here too, never the system's temporary directory.
  auto file = create_temp(Dir.empty() ? "." : Dir, base + ".part-*");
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
  if (Error err = rename_path(tmp, path_join(Dir, base + ".json"))) {
    remove_path(tmp);
    return errorf("modelcache: publish record: %w", err);
  }
  return {};
}

}  // namespace hv::modelcache
