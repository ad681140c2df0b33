// The file system calls behind base's file helpers (files.h, publish.h), behind one interface, so
// that a test can stand another file system in their place: one that fails the Nth call with a
// full disk, or one that records the calls and works out what a power cut would leave. Each
// method has its system call's contract: -1 with errno set on failure. The helpers above this
// layer word the errors; an implementation only says what happened.
//
// The instance in use is process-wide: the helpers take no context, and the files they write are
// the process's own. The real one is the default; ScopedFileOps puts another in place for a scope.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace hv {

class FileOps {
 public:
  virtual ~FileOps() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* buf, size_t n) = 0;
  virtual ssize_t write(int fd, const void* buf, size_t n) = 0;
  // fsync(2) of a file or of a directory.
  virtual int fsync(int fd) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  // The descriptor is gone afterwards whatever the result, as with close(2) on Linux.
  virtual int close(int fd) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int link(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int rmdir(const char* path) = 0;
  virtual int mkdir(const char* path, mode_t mode) = 0;
  virtual int chmod(const char* path, mode_t mode) = 0;
  virtual int stat(const char* path, struct stat* st) = 0;
  virtual int lstat(const char* path, struct stat* st) = 0;
};

// The calls straight to the kernel.
FileOps& posix_file_ops();

// The instance in use: posix_file_ops() unless a ScopedFileOps put another in place.
FileOps& file_ops();

// Puts ops in place for the life of this object and then restores the one before. Scopes nest;
// ops must outlive the scope, and nothing may still be writing through it when the scope ends.
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps* previous_;
};

}  // namespace hv
