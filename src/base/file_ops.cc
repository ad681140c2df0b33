/*
 * Forwards file system calls to the kernel behind an interface whose process-wide instance a
 * scoped guard can swap. file_ops() picks the instance at each call, with null standing for the
 * kernel-backed one.
 */
#include "base/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace hv {

namespace {

class PosixFileOps final : public FileOps {
 public:
  // Without the leading :: these names would find the members and recurse. Results and errno pass
  // through untouched, so retrying after EINTR is left to the caller.
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  ssize_t read(int fd, void* buf, size_t n) override { return ::read(fd, buf, n); }
  ssize_t write(int fd, const void* buf, size_t n) override { return ::write(fd, buf, n); }
  int fsync(int fd) override { return ::fsync(fd); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int close(int fd) override { return ::close(fd); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int link(const char* from, const char* to) override { return ::link(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
  int rmdir(const char* path) override { return ::rmdir(path); }
  int mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
  int chmod(const char* path, mode_t mode) override { return ::chmod(path, mode); }
  int stat(const char* path, struct stat* st) override { return ::stat(path, st); }
  int lstat(const char* path, struct stat* st) override { return ::lstat(path, st); }
};

// Null is set at compile time, so file_ops() works even from other static initialisers.
std::atomic<FileOps*> current{nullptr};

}  // namespace

// Never destroyed: detached threads may still write files while statics are torn down.
FileOps& posix_file_ops() {
  static auto* ops = new PosixFileOps;
  return *ops;
}

FileOps& file_ops() {
  FileOps* ops = current.load(std::memory_order_acquire);
  return ops ? *ops : posix_file_ops();
}

// The release half pairs with the acquire load in file_ops(), so a thread that sees the new
// pointer also sees the object set up.
ScopedFileOps::ScopedFileOps(FileOps& ops) : previous_(current.exchange(&ops, std::memory_order_acq_rel)) {}

// If an outer guard ended first, the inner one would put the outer's instance back after its
// scope.
ScopedFileOps::~ScopedFileOps() { current.store(previous_, std::memory_order_release); }

}  // namespace hv
