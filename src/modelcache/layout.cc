// Where a model's files live, whether a model is present, which models are recorded, and the
// per-model lock. Nothing here writes.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "modelcache/cache.h"
#include "modelcache/digest.h"

namespace hv::modelcache {

namespace {

constexpr size_t kReadableMax = 48;

bool allowed(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether a directory entry is a directory, without following a symbolic link (as a listing does).
bool entry_is_dir(const std::string& dir, const dirent& e) {
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  auto st = lstat_path(path_join(dir, e.d_name));
  return st && S_ISDIR(st->st_mode);
}

}  // namespace

// The readable part only ever holds [A-Za-z0-9_-], so no id can name a path outside the directory;
// the hash part keeps ids apart that read the same (blanks, cut tails, foreign letters).
std::string file_base(std::string_view model_id) {
  std::string readable;
  bool in_run = false;
  for (size_t i = 0; i < model_id.size();) {
    if (readable.size() >= kReadableMax) break;
    auto [c, len] = decode_utf8(model_id, i);
    i += len;
    if (allowed(c)) {
      readable.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      readable.push_back('-');
      in_run = true;
    }
  }
  size_t b = readable.find_first_not_of("-_");
  readable = b == std::string::npos ? "" : readable.substr(b, readable.find_last_not_of("-_") - b + 1);
  if (readable.empty()) readable = "model";
  return readable + "-" + sha256_hex(model_id).substr(0, 12);
}

std::string Cache::path(const std::string& model_id) const {
  if (trim_space(model_id).empty()) return "";
  return path_join(dir, file_base(model_id) + ".gguf");
}

bool Cache::has(const std::string& model_id) const {
  std::string p = path(model_id);
  if (p.empty()) return false;
  auto st = stat_path(p);
  return st && S_ISREG(st->st_mode) && st->st_size > 0;
}

std::vector<std::string> Cache::list() const {
  std::vector<std::string> ids;
  // An empty dir means the working directory, as joined paths do.
  std::string where = dir.empty() ? "." : dir;
  DIR* d = opendir(where.c_str());
  if (!d) return ids;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (has_suffix(name, ".json") && !entry_is_dir(where, *e)) names.push_back(std::move(name));
  }
  closedir(d);
  // The record's own name does not matter: the model is found from the id inside it.
  for (const std::string& name : names) {
    auto rec = read_record(path_join(dir, name));
    if (!rec || rec->model_id.empty() || !has(rec->model_id)) continue;
    ids.push_back(rec->model_id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::function<void()> Cache::lock_model(const std::string& model_id) {
  std::mutex* m;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = locks_[model_id];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();  // entries are never removed, so the pointer stays valid
  }
  m->lock();
  return [m] { m->unlock(); };
}

}  // namespace hv::modelcache
