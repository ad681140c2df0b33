// Files, directories and paths with the error texts of the platform layer this agent's messages
// are written against: "open /x: no such file or directory", "mkdir /a: permission denied",
// "rename /a /b: ...". A file error keeps its errno as a typed cause (Errno), and that cause carries
// the matching marker (err_not_exist, err_exist, err_permission), so callers test causes by identity.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hv {

// Markers of the common file failures, found by is() anywhere in a chain.
const Error& err_not_exist();    // "file does not exist": ENOENT
const Error& err_exist();       // "file already exists": EEXIST, ENOTEMPTY
const Error& err_permission();  // "permission denied": EACCES, EPERM
const Error& err_closed();      // "file already closed"

// The payload of a bare errno error; as<Errno>(err) finds it.
struct Errno {
  int code = 0;
};

// An errno value's text, lower-cased as the agent prints it ("no such file or directory").
std::string errno_text(int code);
// The bare errno error: its text, an Errno payload and the matching marker as its cause.
Error errno_error(int code);
// "<op> <path>: <errno text>", wrapping errno_error(code).
Error os_error(std::string_view op, std::string_view path, int code);
// "<op> <path>: <cause text>", wrapping cause.
Error path_error(std::string_view op, std::string_view path, const Error& cause);

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte of data to fd (short writes and EINTR are retried); the bare errno error of
// the write that failed, or none. Goes to the kernel directly, not through base/file_ops.h: it is
// for descriptors the agent did not open as files (the log, the terminal).
Error write_all(int fd, std::string_view data);

// An open file with its name, so that every failure names the file ("write /x: ...").
class File {
 public:
  File() = default;
  File(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  File(File&& o) noexcept = default;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // An open file is closed through the file operations in use (base/file_ops.h), like the rest.
  ~File() { drop(); }

  int fd() const { return fd_.get(); }
  bool is_open() const { return static_cast<bool>(fd_); }
  const std::string& name() const { return name_; }

  // Writes every byte (short writes and EINTR are retried).
  Error write_all(std::string_view data);
  // Reads everything from the current offset to the end.
  Result<std::string> read_all();
  Error sync();
  Error chmod(mode_t mode);
  // Closes the descriptor; a second close fails with err_closed().
  Error close();

 private:
  void drop();

  UniqueFd fd_;
  std::string name_;
};

// open(2) with O_CLOEXEC added; "open <path>: ..." on failure.
Result<File> open_file(const std::string& path, int flags, mode_t mode = 0);

// A new file in dir, created exclusively with mode 0600 (less the umask), named after pattern
// with its last "*" replaced by random digits (appended when there is no "*"). An empty dir means
// the system's temporary directory.
Result<File> create_temp(const std::string& dir, std::string_view pattern);

// Where a private scratch directory of the agent's may go, best first: XDG_RUNTIME_DIR (the
// user's own), TMPDIR, /tmp; unset or blank ones left out.
std::vector<std::string> scratch_bases();

// The whole content of a file.
Result<std::string> read_file(const std::string& path);
// Creates or truncates path (mode before the umask for a new file), writes data, closes.
Error write_file(const std::string& path, std::string_view data, mode_t mode);

// Creates path and any missing parents with mode (less the umask); existing directories are left
// as they are. Fails with "mkdir <path>: not a directory" when path exists as something else.
Error mkdir_all(const std::string& path, mode_t mode);
// mkdir_all, and each directory it creates is synced into its parent, so that a power cut cannot
// take away the directory, and what is published in it, after the caller was told it is there.
Error mkdir_all_synced(const std::string& path, mode_t mode);

// Syncs a directory, so that the names created, renamed or removed in it last: "open <dir>: ..."
// or "sync <dir>: ...". A file system that cannot sync a directory (EINVAL) is not a failure.
Error sync_dir(const std::string& dir);

// rename(2): "rename <old> <new>: ...".
Error rename_path(const std::string& from, const std::string& to);
// chmod(2): "chmod <path>: ...".
Error chmod_path(const std::string& path, mode_t mode);
// Removes a file or an empty directory: "remove <path>: ...".
Error remove_path(const std::string& path);
// stat(2) / lstat(2): "stat <path>: ..." / "lstat <path>: ...".
Result<struct stat> stat_path(const std::string& path);
Result<struct stat> lstat_path(const std::string& path);

// Lexical path handling with "/" as separator (no file system access).
// Shortest equivalent path: doubled and trailing separators dropped, "." removed, ".." resolved
// as text; "" becomes ".".
std::string path_clean(std::string_view path);
// All but the last element, cleaned ("." for a bare name, "/" for a top-level one).
std::string path_dir(std::string_view path);
// The last element, trailing separators removed ("." for "", "/" for "/").
std::string path_base(std::string_view path);
// Non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string path_join_list(std::initializer_list<std::string_view> parts);
template <class... P>
std::string path_join(const P&... parts) {
  return path_join_list({std::string_view(parts)...});
}
bool path_is_abs(std::string_view path);
// path made absolute against the working directory, cleaned.
Result<std::string> make_absolute(std::string_view path);

}  // namespace hv
