/*
 * Wraps the real file operations in two ways: one makes a chosen call fail, the other works out
 * what a power cut would leave on the disk. For the second, each successful change below a root
 * becomes a Step, which is applied to a live model and appended to a log. after_cut() replays the
 * beginning of that log on a copy of the initial model. The model keeps file contents and names
 * twice, as the running system sees them and as the disk holds them; only an fsync of the file or
 * of its directory carries one over to the other.
 */
#include "support/fault_fs.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"

namespace hv::testing {

std::string_view op_name(OpKind kind) {
  switch (kind) {
    case OpKind::kOpen: return "open";
    case OpKind::kRead: return "read";
    case OpKind::kWrite: return "write";
    case OpKind::kSync: return "sync";
    case OpKind::kChmod: return "chmod";
    case OpKind::kClose: return "close";
    case OpKind::kRename: return "rename";
    case OpKind::kLink: return "link";
    case OpKind::kUnlink: return "unlink";
    case OpKind::kRmdir: return "rmdir";
    case OpKind::kMkdir: return "mkdir";
    case OpKind::kStat: return "stat";
  }
  return "?";
}

// ---- FailingFileOps ----------------------------------------------------------------------------

FailingFileOps::FailingFileOps(int64_t n, int code, std::optional<OpKind> only)
    : real_(posix_file_ops()), n_(n), code_(code), only_(only) {}

int64_t FailingFileOps::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

std::optional<OpKind> FailingFileOps::failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

// Counts from 1 and fails a single call, as counting goes on past n_. With `only`, calls of other
// kinds neither count nor fail: n = 3 with kWrite fails the third write, whatever was opened or
// synced in between. An n of 0 is never reached, so such an object merely counts.
bool FailingFileOps::hit(OpKind kind) {
  std::lock_guard<std::mutex> lock(mu_);
  if (only_ && *only_ != kind) return false;
  if (++count_ != n_) return false;
  failed_ = kind;
  errno = code_;
  return true;
}

int FailingFileOps::open(const char* path, int flags, mode_t mode) {
  // On a hit the real call is not made, so the failure leaves the disk as it was, with errno set
  // by hit(). close() is the exception.
  return hit(OpKind::kOpen) ? -1 : real_.open(path, flags, mode);
}
ssize_t FailingFileOps::read(int fd, void* buf, size_t n) { return hit(OpKind::kRead) ? -1 : real_.read(fd, buf, n); }
ssize_t FailingFileOps::write(int fd, const void* buf, size_t n) {
  return hit(OpKind::kWrite) ? -1 : real_.write(fd, buf, n);
}
int FailingFileOps::fsync(int fd) { return hit(OpKind::kSync) ? -1 : real_.fsync(fd); }
int FailingFileOps::fchmod(int fd, mode_t mode) { return hit(OpKind::kChmod) ? -1 : real_.fchmod(fd, mode); }
int FailingFileOps::close(int fd) {
  if (!hit(OpKind::kClose)) return real_.close(fd);
  (void)real_.close(fd);  // the descriptor goes all the same
  // Set again because the real close may have changed the errno that hit() left.
  errno = code_;
  return -1;
}
int FailingFileOps::rename(const char* from, const char* to) {
  return hit(OpKind::kRename) ? -1 : real_.rename(from, to);
}
int FailingFileOps::link(const char* from, const char* to) { return hit(OpKind::kLink) ? -1 : real_.link(from, to); }
int FailingFileOps::unlink(const char* path) { return hit(OpKind::kUnlink) ? -1 : real_.unlink(path); }
int FailingFileOps::rmdir(const char* path) { return hit(OpKind::kRmdir) ? -1 : real_.rmdir(path); }
int FailingFileOps::mkdir(const char* path, mode_t mode) { return hit(OpKind::kMkdir) ? -1 : real_.mkdir(path, mode); }
int FailingFileOps::chmod(const char* path, mode_t mode) { return hit(OpKind::kChmod) ? -1 : real_.chmod(path, mode); }
int FailingFileOps::stat(const char* path, struct stat* st) { return hit(OpKind::kStat) ? -1 : real_.stat(path, st); }
int FailingFileOps::lstat(const char* path, struct stat* st) {
  return hit(OpKind::kStat) ? -1 : real_.lstat(path, st);
}

// ---- the disk ----------------------------------------------------------------------------------

DiskImage read_disk(const std::string& root) {
  namespace fs = std::filesystem;
  DiskImage out;
  // With an error code, a root that does not exist gives an empty image instead of an exception.
  std::error_code ec;
  // Read with the standard library, outside the file operations a test put in place.
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    std::string rel = fs::relative(e.path(), root).string();
    // is_directory() follows links, so a link to a directory has to be ruled out by itself. The
    // trailing slash is what tells a directory from an empty file in the image.
    if (e.is_directory() && !e.is_symlink()) {
      out[rel + "/"] = "";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    out[rel] = data.str();
  }
  return out;
}

namespace {

// "a/b" -> "a", "a" -> "" (root).
std::string parent_of(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

}  // namespace

// One change in the log. Steps on contents name their inode, because a descriptor goes on reaching
// its file after a rename or unlink. The numbers stay right in a replay, which begins from the
// same initial model and creates the same inodes in the same order.
struct PowerCutFileOps::Step {
  // step_text() indexes its table of names by these values, so both lists must keep the same
  // order.
  enum Kind { kCreate, kTruncate, kWrite, kSyncFile, kSyncDir, kRename, kLink, kUnlink, kRmdir, kMkdir };
  Kind kind;
  std::string path;  // relative to root
  // The second name of a rename or link; empty for the other kinds.
  std::string to;
  // Stays -1 for steps that work by name alone.
  int ino = -1;
  size_t offset = 0;
  std::string data;
};

// Inode 0 is root; names map paths relative to root (root itself is not among them) to inodes.
struct PowerCutFileOps::Model {
  struct Inode {
    bool dir = false;
    std::string data;    // as the running system sees it
    std::string synced;  // as the disk holds it
  };
  // An open descriptor. The offset is followed here because write() is not told where its bytes
  // land.
  struct Open {
    int ino;
    std::string path;
    size_t offset = 0;
    bool append = false;
  };

  // The root comes first so that its index is 0, which open() relies on.
  std::vector<Inode> inodes{Inode{true, "", ""}};
  std::map<std::string, int> names;    // as the running system sees them
  std::map<std::string, int> durable;  // as the disk holds them
  std::map<int, Open> fds;             // only in the live model

  explicit Model(const DiskImage& disk) {
    for (const auto& [key, content] : disk) {
      const bool dir = key.ends_with('/');
      // What was there at the start counts as synced, and its name as durable.
      inodes.push_back(Inode{dir, content, content});
      const std::string rel = dir ? key.substr(0, key.size() - 1) : key;
      names[rel] = durable[rel] = static_cast<int>(inodes.size() - 1);
    }
  }

  void apply(const Step& s) {
    switch (s.kind) {
      case Step::kCreate:
      case Step::kMkdir:
        // A new file or directory is entered in `names` only; `durable` learns of it when the
        // parent directory is synced.
        inodes.resize(std::max(inodes.size(), static_cast<size_t>(s.ino) + 1));
        inodes[static_cast<size_t>(s.ino)] = Inode{s.kind == Step::kMkdir, "", ""};
        names[s.path] = s.ino;
        break;
      case Step::kTruncate:
        inodes[static_cast<size_t>(s.ino)].data.clear();
        break;
      case Step::kWrite: {
        std::string& d = inodes[static_cast<size_t>(s.ino)].data;
        // A write beyond the end fills the gap with zeros: "ab" with "xy" written at 4 becomes 6
        // bytes, the middle two zero. Within the file it overwrites in place, so "abcdef" with
        // "XY" at 2 becomes "abXYef".
        if (d.size() < s.offset + s.data.size()) d.resize(s.offset + s.data.size(), '\0');
        d.replace(s.offset, s.data.size(), s.data);
        break;
      }
      case Step::kSyncFile:
        // Covers the contents alone. A new file that is synced while its directory is not has no
        // durable name and is missing after the cut.
        inodes[static_cast<size_t>(s.ino)].synced = inodes[static_cast<size_t>(s.ino)].data;
        break;
      case Step::kSyncDir:
        // Replaces the durable entries directly in this directory by the current ones. Erasing
        // comes first so that names removed or renamed away go too: after a rename of a/tmp to
        // a/f, syncing "a" drops a/tmp and adds a/f. Entries deeper down need a sync of their own
        // directory.
        std::erase_if(durable, [&](const auto& e) { return parent_of(e.first) == s.path; });
        for (const auto& [name, ino] : names) {
          if (parent_of(name) == s.path) durable[name] = ino;
        }
        break;
      case Step::kRename: {
        // A directory takes what is below it along.
        std::map<std::string, int> moved;
        // Renaming "a" to "b" turns "a/x" into "b/x", while "ab" stays, thanks to the slash in the
        // prefix. The new names are gathered apart so that the loop cannot meet them again.
        for (auto it = names.begin(); it != names.end();) {
          if (it->first == s.path || it->first.starts_with(s.path + "/")) {
            moved[s.to + it->first.substr(s.path.size())] = it->second;
            it = names.erase(it);
          } else {
            ++it;
          }
        }
        // Assignment replaces a target that already exists, as rename does. `durable` still holds
        // the old state until the directory is synced.
        for (auto& [name, ino] : moved) names[name] = ino;
        break;
      }
      case Step::kLink:
        // Both names now lead to one inode, so writes and syncs through either show under both.
        names[s.to] = names.at(s.path);
        break;
      case Step::kUnlink:
      case Step::kRmdir:
        // Only the name goes. The inode stays in the vector, since open descriptors, other links
        // and the durable names may still refer to it.
        names.erase(s.path);
        break;
    }
  }

  DiskImage image(bool after_cut) const {
    const std::map<std::string, int>& by_name = after_cut ? durable : names;
    DiskImage out;
    for (const auto& [name, ino] : by_name) {
      // Climbs through the parents, for "a/b/c" first "a/b" and then "a", and drops the name if
      // one is missing or no directory. This matters after a cut: if "a" was synced but the root
      // was not, "a/f" is durable while "a" is not, and the file cannot be reached.
      bool reachable = true;
      for (std::string up = parent_of(name); !up.empty() && reachable; up = parent_of(up)) {
        auto it = by_name.find(up);
        reachable = it != by_name.end() && inodes[static_cast<size_t>(it->second)].dir;
      }
      if (!reachable) continue;
      const Inode& node = inodes[static_cast<size_t>(ino)];
      if (node.dir) {
        out[name + "/"] = "";
      } else {
        out[name] = after_cut ? node.synced : node.data;
      }
    }
    return out;
  }
};

// ---- PowerCutFileOps ---------------------------------------------------------------------------

PowerCutFileOps::PowerCutFileOps(std::string root)
    : real_(posix_file_ops()),
      root_(path_clean(root)),
      initial_(std::make_unique<Model>(read_disk(root_))),
      live_(std::make_unique<Model>(*initial_)) {}

PowerCutFileOps::~PowerCutFileOps() = default;

size_t PowerCutFileOps::steps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return steps_.size();
}

std::string PowerCutFileOps::step_text(size_t i) const {
  static const char* const kNames[] = {"create", "truncate", "write", "sync", "sync dir", "rename", "link", "unlink",
                                       "rmdir",  "mkdir"};
  std::lock_guard<std::mutex> lock(mu_);
  // Throws std::out_of_range for an index that has not been recorded. Typical texts are "write
  // inode 4 12 bytes at 0", "rename a/tmp a/f" and, for the root, "sync dir .".
  const Step& s = steps_.at(i);
  std::string out = std::string(kNames[s.kind]) + " ";
  if (s.kind == Step::kTruncate || s.kind == Step::kWrite || s.kind == Step::kSyncFile) {
    out += "inode " + std::to_string(s.ino);
    if (s.kind == Step::kWrite) out += " " + std::to_string(s.data.size()) + " bytes at " + std::to_string(s.offset);
    return out;
  }
  out += s.path.empty() ? "." : s.path;
  if (!s.to.empty()) out += " " + s.to;
  if (s.kind == Step::kCreate) out += " (inode " + std::to_string(s.ino) + ")";
  return out;
}

DiskImage PowerCutFileOps::after_cut(size_t steps) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Works on a copy, so a test can try every cut from 0 (the initial disk) to steps() (after the
  // last change) on one recording. A larger number counts as steps().
  Model m = *initial_;
  for (size_t i = 0; i < steps && i < steps_.size(); ++i) m.apply(steps_[i]);
  return m.image(true);
}

DiskImage PowerCutFileOps::live() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_->image(false);
}

std::optional<std::string> PowerCutFileOps::below(const char* path) const {
  // With the root "/r", "/r" gives "", "/r/a" gives "a", and "/rx" gives nothing because the slash
  // is part of the comparison.
  std::string p = path_clean(path);
  if (p == root_) return "";
  if (p.starts_with(root_ + "/")) return p.substr(root_.size() + 1);
  return std::nullopt;
}

void PowerCutFileOps::record(Step step) {
  // The caller must already hold mu_, which is not recursive. Applying comes before the push
  // because the push moves the step away.
  live_->apply(step);
  steps_.push_back(std::move(step));
}

int PowerCutFileOps::open(const char* path, int flags, mode_t mode) {
  // Held across the real call as well, so that the log has the changes in the order in which they
  // reached the file system.
  std::lock_guard<std::mutex> lock(mu_);
  int fd = real_.open(path, flags, mode);
  std::optional<std::string> rel = below(path);
  if (fd < 0 || !rel) return fd;
  int ino = 0;
  if (!rel->empty()) {
    auto it = live_->names.find(*rel);
    if (it != live_->names.end()) {
      ino = it->second;
      // Emptying an existing file is a change of its own: until the next fsync of the file, a cut
      // brings the old synced contents back.
      if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) record(Step{Step::kTruncate, *rel, "", ino});
    } else {
      // The open succeeded on a name the model lacks, so it has just created the file, which gets
      // the next free inode number.
      ino = static_cast<int>(live_->inodes.size());
      record(Step{Step::kCreate, *rel, "", ino});
    }
  }
  live_->fds[fd] = Model::Open{ino, *rel, 0, (flags & O_APPEND) != 0};
  return fd;
}

ssize_t PowerCutFileOps::read(int fd, void* buf, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  ssize_t got = real_.read(fd, buf, n);
  // Reading moves the position that a later write through the same descriptor starts from.
  if (auto it = live_->fds.find(fd); got > 0 && it != live_->fds.end()) it->second.offset += static_cast<size_t>(got);
  return got;
}

ssize_t PowerCutFileOps::write(int fd, const void* buf, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  ssize_t put = real_.write(fd, buf, n);
  auto it = live_->fds.find(fd);
  if (put <= 0 || it == live_->fds.end()) return put;
  Model::Open& o = it->second;
  // With O_APPEND each write goes to the current end, which another descriptor may have moved
  // since the last one.
  if (o.append) o.offset = live_->inodes[static_cast<size_t>(o.ino)].data.size();
  Step s{Step::kWrite, o.path, "", o.ino, o.offset};
  // Takes the bytes actually written, which after a short write are fewer than n.
  s.data.assign(static_cast<const char*>(buf), static_cast<size_t>(put));
  o.offset += static_cast<size_t>(put);
  record(std::move(s));
  return put;
}

int PowerCutFileOps::fsync(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  int r = real_.fsync(fd);
  auto it = live_->fds.find(fd);
  if (r != 0 || it == live_->fds.end()) return r;
  const Model::Open& o = it->second;
  // The same call means two things: on a directory it makes the names in it durable, on a file its
  // contents.
  if (live_->inodes[static_cast<size_t>(o.ino)].dir) {
    record(Step{Step::kSyncDir, o.path});
  } else {
    record(Step{Step::kSyncFile, o.path, "", o.ino});
  }
  return r;
}

// Modes are not part of a DiskImage, so changing them records no step.
int PowerCutFileOps::fchmod(int fd, mode_t mode) { return real_.fchmod(fd, mode); }

int PowerCutFileOps::close(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  // Forgotten under the same lock as the real close, before another open() can be given this
  // number.
  live_->fds.erase(fd);
  return real_.close(fd);
}

int PowerCutFileOps::rename(const char* from, const char* to) {
  std::lock_guard<std::mutex> lock(mu_);
  int r = real_.rename(from, to);
  auto a = below(from), b = below(to);
  // Recorded only when both names lie below the root, since the model knows no others.
  if (r == 0 && a && b) record(Step{Step::kRename, *a, *b});
  return r;
}

int PowerCutFileOps::link(const char* from, const char* to) {
  std::lock_guard<std::mutex> lock(mu_);
  int r = real_.link(from, to);
  auto a = below(from), b = below(to);
  if (r == 0 && a && b) record(Step{Step::kLink, *a, *b});
  return r;
}

int PowerCutFileOps::unlink(const char* path) {
  std::lock_guard<std::mutex> lock(mu_);
  int r = real_.unlink(path);
  if (auto a = below(path); r == 0 && a) record(Step{Step::kUnlink, *a});
  return r;
}

int PowerCutFileOps::rmdir(const char* path) {
  std::lock_guard<std::mutex> lock(mu_);
  int r = real_.rmdir(path);
  if (auto a = below(path); r == 0 && a) record(Step{Step::kRmdir, *a});
  return r;
}

int PowerCutFileOps::mkdir(const char* path, mode_t mode) {
  std::lock_guard<std::mutex> lock(mu_);
  int r = real_.mkdir(path, mode);
  // Takes the next free inode number, as a creating open() does; apply() extends the vector to fit
  // it.
  if (auto a = below(path); r == 0 && a) record(Step{Step::kMkdir, *a, "", static_cast<int>(live_->inodes.size())});
  return r;
}

int PowerCutFileOps::chmod(const char* path, mode_t mode) { return real_.chmod(path, mode); }
int PowerCutFileOps::stat(const char* path, struct stat* st) { return real_.stat(path, st); }
int PowerCutFileOps::lstat(const char* path, struct stat* st) { return real_.lstat(path, st); }

}  // namespace hv::testing
