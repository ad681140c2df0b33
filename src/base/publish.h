// Replacing a file in one step that survives a power cut. The content goes to a temporary file
// beside the destination and is synced; one rename then puts it in place, and the directory is
// synced so that the rename itself is on disk before anyone is told it happened. A reader, and the
// disk after a crash, see the old file or the new one, never a part of either; a temporary left by
// a crash is never read. On every failure the temporary is removed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace hv {

// The steps of a publish in their order. Its errors carry their step (publish_step), so that each
// caller can word a failure as it always has; the text is the step's own ("rename /a /b: ...").
enum class PublishStep { kNone, kCreate, kMode, kWrite, kSync, kClose, kRename, kSyncDir };

// The step a publish failed in; kNone for no error and for errors that come from elsewhere.
PublishStep publish_step(const Error& err);

// A file under a temporary name, published under its real name or removed: whatever way the
// owner leaves, no temporary stays behind (a crash aside).
class TempFile {
 public:
  // A new file in dir, as create_temp makes it (exclusive, mode 0600 less the umask).
  static Result<TempFile> create(const std::string& dir, std::string_view pattern);

  TempFile(TempFile&& o) noexcept : file_(std::move(o.file_)), path_(std::move(o.path_)) { o.path_.clear(); }
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // The open file, to write to (and to sync or chmod early).
  File& file() { return file_; }
  // The temporary name; empty once published.
  const std::string& path() const { return path_; }

  // Syncs the data (again, if the owner already did: cheap when nothing is pending), closes the
  // file, renames it onto dest and syncs dest's directory. The temporary name is gone afterwards,
  // whether it succeeded or not. After a kSyncDir failure the new file is in place, but the rename
  // may not survive a power cut.
  Error publish(const std::string& dest);

 private:
  TempFile(File f, std::string path) : file_(std::move(f)), path_(std::move(path)) {}
  void discard();

  File file_;
  std::string path_;
};

// Writes data whole into a new temporary beside path (named after pattern) and publishes it. With
// a mode, the temporary is given it explicitly before the data goes in, so that neither the umask
// nor an earlier file decides the result.
Error publish_file(const std::string& path, std::string_view data, std::optional<mode_t> mode, std::string_view pattern);

}  // namespace hv
