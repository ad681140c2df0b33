#include "machine/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/unicode.h"

namespace hv::machine {
namespace {

// The kernel's limit on a process's name: 16 bytes with the NUL.
constexpr size_t kCommLength = 15;
// A process's name is read at each of its first looks (a program sets its name, or is exec'd by
// its launcher, within moments of its start), then once in this many looks.
constexpr unsigned kYoungReads = 5;
constexpr uint64_t kRefreshLooks = 30;
// Deeper than any process tree: a longer chain is a loop of pids reused while it was followed.
constexpr int kMaxDepth = 256;

// Reads a small file relative to `dir` into buf; the bytes read, or -1.
ssize_t read_small(int dir, const char* path, char* buf, size_t size) {
  int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n;
}

// The parent of `pid` from ROOT/PID/stat: the field after the state, which follows the name's
// closing parenthesis (a name may hold parentheses and blanks itself, so the last one counts).
std::optional<int64_t> parent_of(const std::string& proc_root, int64_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "%lld/stat", static_cast<long long>(pid));
  int dir = ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = read_small(dir, path, buf, sizeof buf);
  ::close(dir);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buf, static_cast<size_t>(n));
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view after = stat.substr(close + 1);  // " S PPID ..."
  std::string_view fields[2];
  size_t count = 0;
  for (size_t i = 0; i < after.size() && count < 2;) {
    while (i < after.size() && after[i] == ' ') ++i;
    size_t start = i;
    while (i < after.size() && after[i] != ' ') ++i;
    if (i > start) fields[count++] = after.substr(start, i - start);
  }
  if (count < 2) return std::nullopt;
  return parse_int64(fields[1]);
}

std::string_view base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool own_process(int64_t pid, const std::string& proc_root) {
  const int64_t self = ::getpid();
  for (int depth = 0; depth < kMaxDepth && pid > 0; ++depth) {
    if (pid == self) return true;
    if (pid == 1) return false;
    std::optional<int64_t> parent = parent_of(proc_root, pid);
    if (!parent) return false;
    pid = *parent;
  }
  return false;
}

std::string process_name(int64_t pid, const std::string& proc_root) {
  std::string path = sprintf("%s/%d/comm", proc_root, pid);
  char buf[64];
  ssize_t n = read_small(AT_FDCWD, path.c_str(), buf, sizeof buf);
  if (n <= 0) return "";
  std::string_view comm(buf, static_cast<size_t>(n));
  if (comm.ends_with('\n')) comm.remove_suffix(1);
  return std::string(comm);
}

Result<std::vector<std::string>> parse_program_names(std::string_view value) {
  std::vector<std::string> names;
  for (size_t start = 0; start <= value.size();) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view name = trim_space(value.substr(start, comma - start));
    start = comma + 1;
    if (name.empty()) continue;
    if (name.find('/') != std::string_view::npos) {
      return fail(errorf("%q is a path: name the program (its base name) instead", name));
    }
    names.emplace_back(name);
  }
  return names;
}

ProgramWatch::ProgramWatch(std::vector<std::string> names, std::string proc_root)
    : names_(std::move(names)), proc_root_(std::move(proc_root)) {}

const std::string* ProgramWatch::match(const Seen& s) const {
  for (const std::string& name : names_) {
    if (name == s.comm || (!s.exe.empty() && name == s.exe)) return &name;
    if (s.comm.size() == kCommLength && name.size() > kCommLength && name.starts_with(s.comm)) return &name;
  }
  return nullptr;
}

Result<std::optional<ProgramWatch::Found>> ProgramWatch::look() {
  DIR* dir = ::opendir(proc_root_.c_str());
  if (dir == nullptr) return fail(os_error("open", proc_root_, errno));
  const int dfd = ::dirfd(dir);
  const int64_t self = ::getpid();
  const uint64_t look = ++looks_;
  std::optional<Found> found;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::optional<int64_t> pid = parse_int64(e->d_name);
    if (!pid || *pid == self) continue;
    auto [it, fresh] = seen_.try_emplace(*pid);
    Seen& s = it->second;
    s.look = look;
    // Known processes take their turn, spread by pid over the looks.
    bool read = fresh || s.reads < kYoungReads || (look + static_cast<uint64_t>(*pid)) % kRefreshLooks == 0;
    if (read) {
      char path[64];
      std::snprintf(path, sizeof path, "%lld/comm", static_cast<long long>(*pid));
      char buf[64];
      ssize_t n = read_small(dfd, path, buf, sizeof buf);
      if (n <= 0) {  // gone since the listing, or hidden
        seen_.erase(it);
        continue;
      }
      std::string_view comm(buf, static_cast<size_t>(n));
      if (comm.ends_with('\n')) comm.remove_suffix(1);
      ++s.reads;
      if (fresh || s.comm != comm) {
        s.comm = std::string(comm);
        s.exe.clear();
        std::snprintf(path, sizeof path, "%lld/exe", static_cast<long long>(*pid));
        char target[4096];
        // Another user's executable is not readable without privileges: the name alone counts then.
        ssize_t len = ::readlinkat(dfd, path, target, sizeof target);
        if (len > 0) {
          std::string_view exe(target, static_cast<size_t>(len));
          // A replaced or deleted executable is shown with " (deleted)" after its path.
          if (exe.ends_with(" (deleted)")) exe.remove_suffix(10);
          s.exe = std::string(base_name(exe));
        }
      }
    }
    if (!found) {
      if (const std::string* name = match(s)) found = Found{*name, *pid};
    }
  }
  ::closedir(dir);
  std::erase_if(seen_, [look](const auto& entry) { return entry.second.look != look; });  // gone
  return found;
}

}  // namespace hv::machine
