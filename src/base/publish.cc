/*
 * Replaces a file by filling a temporary one in the same directory and renaming it over the
 * destination. A non-empty path_ means the TempFile still owns a file to remove, so every failure
 * up to the rename cleans up.
 */
#include "base/publish.h"

namespace hv {

namespace {

// Travels inside the Error, where publish_step finds it by type.
struct PublishFailure {
  PublishStep step;
};

// The step's error with its step attached; the text and the causes stay the step error's.
Error at_step(PublishStep step, const Error& err) { return Error::typed(PublishFailure{step}, err.text(), {err}); }

}  // namespace

PublishStep publish_step(const Error& err) {
  const PublishFailure* f = as<PublishFailure>(err);
  return f ? f->step : PublishStep::kNone;
}

Result<TempFile> TempFile::create(const std::string& dir, std::string_view pattern) {
  auto f = create_temp(dir, pattern);
  if (!f) return fail(f.error());
  std::string name = f->name();
  return TempFile(std::move(*f), std::move(name));
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  // Without this check a self-move would delete its own file.
  if (this != &o) {
    discard();
    file_ = std::move(o.file_);
    path_ = std::move(o.path_);
    // Keeps the source's destructor from removing the file that now belongs here.
    o.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  file_ = File();  // closed before it goes
  if (!path_.empty()) (void)remove_path(path_);  // clean-up after a failure already reported
  path_.clear();
}

Error TempFile::publish(const std::string& dest) {
  // Data is synced before the rename, so that a crash cannot leave the destination name on
  // unwritten content.
  if (Error err = file_.sync()) {
    discard();
    return at_step(PublishStep::kSync, err);
  }
  if (Error err = file_.close()) {
    discard();
    return at_step(PublishStep::kClose, err);
  }
  if (Error err = rename_path(path_, dest)) {
    discard();
    return at_step(PublishStep::kRename, err);
  }
  path_.clear();
  // A failure here comes after the destination has already been replaced.
  if (Error err = sync_dir(path_dir(dest))) return at_step(PublishStep::kSyncDir, err);
  return {};
}

Error publish_file(const std::string& path, std::string_view data, std::optional<mode_t> mode, std::string_view pattern) {
  auto tmp = TempFile::create(path_dir(path), pattern);
  if (!tmp) return at_step(PublishStep::kCreate, tmp.error());
  if (mode) {
    // Set before the rename, so the destination never appears with the temporary file's mode.
    if (Error err = tmp->file().chmod(*mode)) return at_step(PublishStep::kMode, err);
  }
  if (Error err = tmp->file().write_all(data)) return at_step(PublishStep::kWrite, err);
  return tmp->publish(path);
}

}  // namespace hv
