/*
 * Wraps descriptors, whole-file reads and writes, directories and lexical paths, reporting
 * failures as Error values. File's methods and the helpers that open, create, rename or remove
 * paths go through file_ops(), while UniqueFd and the free write_all() call the kernel directly.
 * errno_error() turns an errno into an error with its marker, and os_error() puts the operation
 * and path in front. A later call may overwrite errno, so it is read or saved before anything else
 * runs.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/environment.h"
#include "base/file_ops.h"
#include "base/unicode.h"

namespace hv {

const Error& err_not_exist() {
  // One node for the whole process: markers are compared by identity, so an error made afresh on
  // each call would never match.
  static const Error kE = Error::make("file does not exist");
  return kE;
}

const Error& err_exist() {
  static const Error kE = Error::make("file already exists");
  return kE;
}

const Error& err_permission() {
  static const Error kE = Error::make("permission denied");
  return kE;
}

const Error& err_closed() {
  static const Error kE = Error::make("file already closed");
  return kE;
}

std::string errno_text(int code) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  std::string text = strerror_r(code, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error errno_error(int code) {
  std::vector<Error> markers;
  if (code == ENOENT) markers.push_back(err_not_exist());
  if (code == EEXIST || code == ENOTEMPTY) markers.push_back(err_exist());
  if (code == EACCES || code == EPERM) markers.push_back(err_permission());
  // A code outside these groups gets no marker, but as<Errno>() still finds its number.
  return Error::typed(Errno{code}, errno_text(code), std::move(markers));
}

Error path_error(std::string_view op, std::string_view path, const Error& cause) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(cause.text());
  // Keeping the cause lets is() and as() look through the path text: a failed open of a missing
  // file holds the errno error, which in turn holds err_not_exist().
  return Error::make(std::move(text), {cause});
}

Error os_error(std::string_view op, std::string_view path, int code) {
  return path_error(op, path, errno_error(code));
}

void UniqueFd::reset(int fd) {
  // Zero is a valid descriptor, so only negative values mean empty. The new descriptor must not be
  // the one held, which is closed first.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

Error write_all_with(FileOps& ops, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ops.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // After a short write only the rest is sent again: 4 of 10 bytes taken leaves 6 for the next
    // round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// Straight to the kernel: this one carries log lines and the terminal's text, which no stand-in
// file system is about.
Error write_all(int fd, std::string_view data) { return write_all_with(posix_file_ops(), fd, data); }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // Closes the old descriptor through file_ops() and leaves fd_ empty, so the move below has
    // nothing to close straight through the kernel.
    drop();
    fd_ = std::move(o.fd_);
    name_ = std::move(o.name_);
  }
  return *this;
}

void File::drop() {
  // release() empties fd_ first, or its destructor would close the same number again, which might
  // by then belong to another file.
  if (fd_) (void)file_ops().close(fd_.release());  // only a file never closed on purpose ends here
}

Error File::write_all(std::string_view data) {
  if (!fd_) return path_error("write", name_, err_closed());
  if (Error err = write_all_with(file_ops(), fd_.get(), data)) return path_error("write", name_, err);
  return {};
}

Result<std::string> File::read_all() {
  if (!fd_) return fail(path_error("read", name_, err_closed()));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = file_ops().read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // What was read so far is dropped: the caller gets everything up to the end or an error,
      // never a part.
      return fail(os_error("read", name_, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Error File::sync() {
  if (!fd_) return path_error("sync", name_, err_closed());
  if (file_ops().fsync(fd_.get()) != 0) return os_error("sync", name_, errno);
  return {};
}

Error File::chmod(mode_t mode) {
  if (!fd_) return path_error("chmod", name_, err_closed());
  if (file_ops().fchmod(fd_.get(), mode) != 0) return os_error("chmod", name_, errno);
  return {};
}

Error File::close() {
  if (!fd_) return path_error("close", name_, err_closed());
  // The descriptor is gone whatever close(2) says (Linux never reuses it after EINTR).
  if (file_ops().close(fd_.release()) != 0) return os_error("close", name_, errno);
  return {};
}

Result<File> open_file(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
    fd = file_ops().open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error("open", path, errno));
  return File(UniqueFd(fd), path);
}

namespace {

std::string next_random() {
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    // Only before the kernel's pool is up; a name collision is retried anyway.
    static std::atomic<uint32_t> counter{0};
    // The counter tells apart two calls within one clock tick, and the process ID helps separate
    // processes.
    r = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint32_t>(::getpid()) << 16) ^ counter.fetch_add(1);
  }
  return std::to_string(r);
}

std::string temp_dir() {
  std::string t = get_env("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

}  // namespace

std::vector<std::string> scratch_bases() {
  std::vector<std::string> out;
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR", ""}) {
    std::string v = *var ? get_env(var) : "/tmp";
    std::string base(trim_space(v));
    if (!base.empty()) out.push_back(std::move(base));
  }
  return out;
}

Result<File> create_temp(const std::string& dir_in, std::string_view pattern) {
  std::string dir = dir_in.empty() ? temp_dir() : dir_in;
  // A slash could lead the new file out of dir.
  if (pattern.find('/') != std::string_view::npos) {
    return fail(path_error("createtemp", pattern, Error::make("pattern contains path separator")));
  }
  std::string_view prefix = pattern, suffix;
  // Only the last star counts: "a*b*.txt" gives the prefix "a*b" and the suffix ".txt".
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  std::string base = dir;
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(prefix);
  for (int attempt = 0;; ++attempt) {
    std::string name = base + next_random() + std::string(suffix);
    int fd;
    do {
      // O_EXCL makes the kernel refuse a name that exists, even as a symbolic link, so the file
      // opened is one created here.
      fd = file_ops().open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return File(UniqueFd(fd), std::move(name));
    // Only a taken name is worth another number; other failures are returned at once.
    if (errno != EEXIST) return fail(os_error("open", name, errno));
    if (attempt + 1 >= 10000) {
      return fail(path_error("createtemp", base + "*" + std::string(suffix), err_exist()));
    }
  }
}

Result<std::string> read_file(const std::string& path) {
  auto f = open_file(path, O_RDONLY);
  if (!f) return fail(f.error());
  return f->read_all();
}

Error write_file(const std::string& path, std::string_view data, mode_t mode) {
  // The old content is gone once this succeeds, so a later failure leaves the file empty or partly
  // written.
  auto f = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!f) return f.error();
  Error err = f->write_all(data);
  // Closed even after a failed write. Its own error matters when the write went well, since some
  // file systems report a lost write only here.
  Error cerr = f->close();
  return err ? err : cerr;
}

Result<struct stat> stat_path(const std::string& path) {
  struct stat st{};
  if (file_ops().stat(path.c_str(), &st) != 0) return fail(os_error("stat", path, errno));
  return st;
}

Result<struct stat> lstat_path(const std::string& path) {
  struct stat st{};
  if (file_ops().lstat(path.c_str(), &st) != 0) return fail(os_error("lstat", path, errno));
  return st;
}

namespace {

Error make_dirs(const std::string& path, mode_t mode, bool synced) {
  // stat follows links, so a link to a directory counts as one. If stat fails for whatever reason,
  // the steps below go on and mkdir supplies the error.
  if (auto st = stat_path(path)) {
    if (S_ISDIR(st->st_mode)) return {};
    return os_error("mkdir", path, ENOTDIR);
  }
  // Make sure the parent exists, then create the last element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  // For "/a/b/", i stops after "b" and j after the slash before it, so the parent is "/a". There j
  // is 1, which ends the recursion before the root.
  if (j > 1) {
    if (Error err = make_dirs(path.substr(0, j - 1), mode, synced)) return err;
  }
  if (file_ops().mkdir(path.c_str(), mode) != 0) {
    // Saved because the lstat below may change errno.
    int code = errno;
    // "foo/." and races with another creator end here with the directory in place.
    if (auto st = lstat_path(path); st && S_ISDIR(st->st_mode)) return {};
    return os_error("mkdir", path, code);
  }
  return synced ? sync_dir(path_dir(path)) : Error();
}

}  // namespace

Error mkdir_all(const std::string& path, mode_t mode) { return make_dirs(path, mode, false); }

Error mkdir_all_synced(const std::string& path, mode_t mode) { return make_dirs(path, mode, true); }

Error sync_dir(const std::string& dir) {
  // O_DIRECTORY makes the open fail if dir is something else.
  auto d = open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!d) return d.error();
  if (file_ops().fsync(d->fd()) != 0 && errno != EINVAL) return os_error("sync", dir, errno);
  return {};
}

Error rename_path(const std::string& from, const std::string& to) {
  if (file_ops().rename(from.c_str(), to.c_str()) != 0) {
    // path_error() has room for one path only, so the text is put together here.
    Error cause = errno_error(errno);
    return Error::make("rename " + from + " " + to + ": " + cause.text(), {cause});
  }
  return {};
}

Error chmod_path(const std::string& path, mode_t mode) {
  if (file_ops().chmod(path.c_str(), mode) != 0) return os_error("chmod", path, errno);
  return {};
}

Error remove_path(const std::string& path) {
  if (file_ops().unlink(path.c_str()) == 0) return {};
  int e1 = errno;
  if (file_ops().rmdir(path.c_str()) == 0) return {};
  // For a directory with entries unlink fails too, but the ENOTEMPTY from rmdir is what gets
  // reported, and it carries err_exist().
  int e2 = errno;
  // rmdir of a non-directory says ENOTDIR, so then the unlink failure is the real one.
  return os_error("remove", path, e2 != ENOTDIR ? e2 : e1);
}

std::string path_clean(std::string_view path) {
  if (path.empty()) return ".";
  // Elements are copied one by one and a slash is written only in front of a further element, so
  // doubled and trailing ones vanish. "a/../../b" first drops "a", then keeps "..", and ends as
  // "../b".
  const bool rooted = path[0] == '/';
  std::string out;
  if (rooted) out.push_back('/');
  // Length of out that ".." may not back past.
  size_t dotdot = out.size();
  size_t r = 0;
  const size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The branch before took a "." that ends the path, so this test can read path[r + 1] within
      // range.
      r += 2;
      // Cuts the last element with its slash, "/a/b" to "/a". At the root there is nothing to cut
      // and the ".." is dropped, so "/../a" becomes "/a".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Guards the ".." just written, so that another one is added after it and does not erase
        // it.
        dotdot = out.size();
      }
    } else {
      // A rooted path starts out as "/", which already serves as the first element's separator.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string path_dir(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] != '/') --i;
  // "/a/b" is cut to "/a/" and cleaned to "/a". A trailing slash counts as an empty last element,
  // so "/a/b/" gives "/a/b".
  return path_clean(path.substr(0, i));
}

std::string path_base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Nothing is left only when the path was all slashes.
  if (path.empty()) return "/";
  if (size_t i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

std::string path_join_list(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    // Skipped before a slash is added, so an empty first part does not turn "a" into "/a".
    if (p.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(p);
    any = true;
  }
  if (!any) return "";
  return path_clean(joined);
}

bool path_is_abs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> make_absolute(std::string_view path) {
  if (path_is_abs(path)) return path_clean(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer is too small and is tried again at twice the size; other failures
    // come back as the bare errno error, without a path.
    if (errno != ERANGE) return fail(errno_error(errno));
    buf.resize(buf.size() * 2);
  }
  return path_join(std::string_view(buf.data()), path);
}

}  // namespace hv
