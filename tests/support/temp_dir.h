// A fresh temporary directory for a test, and the mode of a file in it.
#pragma once

#include <sys/types.h>

#include <string>

namespace hv::testing {

// Made below $TMPDIR (or /tmp) when constructed, removed with everything in it when destroyed,
// whatever modes the test left on its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The permission bits of a file (stat, following links); 0 when it does not exist.
mode_t mode_of(const std::string& path);

}  // namespace hv::testing
