// Stand-in file systems for torture trials, put in place with hv::ScopedFileOps (base/file_ops.h).
// FailingFileOps fails one chosen call with a chosen errno, as a full disk, a failing drive, a
// spent quota or a read-only remount would; PowerCutFileOps records what each call changed and
// works out what a power cut after any step would have left on disk. Both pass the calls on to
// the real file system, so the files are real and the code under trial cannot tell.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_ops.h"

namespace hv::testing {

enum class OpKind { kOpen, kRead, kWrite, kSync, kChmod, kClose, kRename, kLink, kUnlink, kRmdir, kMkdir, kStat };

std::string_view op_name(OpKind kind);

// Counts the calls and fails the Nth one (of one kind, when a kind is given) with an errno. A failed
// call changes nothing, except close, which still lets the descriptor go, as the kernel does.
class FailingFileOps final : public FileOps {
 public:
  // n counts from 1; 0 fails nothing (a clean run, to count the calls).
  explicit FailingFileOps(int64_t n = 0, int code = 0, std::optional<OpKind> only = std::nullopt);

  // The calls seen so far that count towards n.
  int64_t count() const;
  // The call that was failed; nullopt while none was.
  std::optional<OpKind> failed() const;

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buf, size_t n) override;
  ssize_t write(int fd, const void* buf, size_t n) override;
  int fsync(int fd) override;
  int fchmod(int fd, mode_t mode) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;
  int link(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int rmdir(const char* path) override;
  int mkdir(const char* path, mode_t mode) override;
  int chmod(const char* path, mode_t mode) override;
  int stat(const char* path, struct stat* st) override;
  int lstat(const char* path, struct stat* st) override;

 private:
  // Whether this call is the one to fail (errno is then set).
  bool hit(OpKind kind);

  FileOps& real_;
  const int64_t n_;
  const int code_;
  const std::optional<OpKind> only_;
  mutable std::mutex mu_;
  int64_t count_ = 0;
  std::optional<OpKind> failed_;
};

// The files and directories below a root, by path relative to it: a directory as "name/" with an
// empty value, a file with its content.
using DiskImage = std::map<std::string, std::string>;

// What is on disk below root now.
DiskImage read_disk(const std::string& root);

// Records what each call changes below root (the paths outside it are passed on unrecorded) and
// keeps a model of the disk beside the real one. A step is a call that changed something: a create
// or truncate, a write, a sync, a rename, a link, an unlink, a mkdir or an rmdir. A power cut keeps
// only what was synced: a file's data once the file was synced, a name created, renamed or removed
// in a directory once that directory was synced; everything below root before recording counts
// as synced. Paths must be absolute and clean; root's own name is taken as durable.
class PowerCutFileOps final : public FileOps {
 public:
  explicit PowerCutFileOps(std::string root);
  ~PowerCutFileOps() override;

  size_t steps() const;
  // The step's one-line description ("rename a/.t-1 a/f"), for failure messages.
  std::string step_text(size_t i) const;
  // The disk after a power cut that came after the first `steps` steps.
  DiskImage after_cut(size_t steps) const;
  // The model's idea of the disk as the running system sees it (no cut): a test compares it with
  // read_disk(root) to know the model followed every call.
  DiskImage live() const;

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buf, size_t n) override;
  ssize_t write(int fd, const void* buf, size_t n) override;
  int fsync(int fd) override;
  int fchmod(int fd, mode_t mode) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;
  int link(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int rmdir(const char* path) override;
  int mkdir(const char* path, mode_t mode) override;
  int chmod(const char* path, mode_t mode) override;
  int stat(const char* path, struct stat* st) override;
  int lstat(const char* path, struct stat* st) override;

  struct Model;
  struct Step;

 private:
  // The path relative to root; nullopt outside it.
  std::optional<std::string> below(const char* path) const;
  void record(Step step);

  FileOps& real_;
  const std::string root_;
  mutable std::mutex mu_;
  std::unique_ptr<Model> initial_;
  std::unique_ptr<Model> live_;
  std::vector<Step> steps_;
};

}  // namespace hv::testing
