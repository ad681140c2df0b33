// Where the executable lives, whether the agent may write beside it, and the clean-up of earlier
// downloads there.
#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "updater/internal.h"

namespace hv::updater {

namespace {

hv::Result<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return fail(os_error("realpath", path, errno));
  return std::string(buf);
}

}  // namespace

// /proc/self/exe is the kernel's link to the running binary, so resolving it gives the real file
// whatever path or link started the process.
hv::Result<std::string> exe_path() { return real_path("/proc/self/exe"); }

hv::Result<std::string> exe_dir() {
  auto p = exe_path();
  if (!p) return p;
  return path_dir(*p);
}

// A configured path has to exist, since realpath fails otherwise; a link gives its target, so
// callers work in the target's directory.
hv::Result<std::string> resolve_exe(const Settings& s) { return s.exe_path.empty() ? exe_path() : real_path(s.exe_path); }

hv::Error writable_check(const std::string& dir) {
  auto f = create_temp(dir, kWriteTestPattern);
  if (!f) return errorf("cannot write next to the binary (%s): %w", dir, f.error());
  std::string name = f->name();
  (void)f->close();  // a probe file, removed next
  // A probe that cannot be removed also counts as a failed check.
  return remove_path(name);
}

void remove_stale_downloads(const Settings& s) {
  auto exe = resolve_exe(s);
  if (!exe) return;
  std::string dir = path_dir(*exe);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are gathered first and removed after closedir, because POSIX leaves open what readdir
  // returns for entries removed during the scan.
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    if (has_prefix(e->d_name, kUpdateTempPrefix)) stale.push_back(path_join(dir, e->d_name));
  }
  ::closedir(d);
  for (const std::string& p : stale) (void)remove_path(p);  // best effort: left-overs of earlier cycles
}

void say(const Settings& s, const std::string& line, Severity severity) {
  // The settings' logger receives only the text; severity reaches the process-wide log alone.
  if (s.logger) {
    s.logger(line);
  } else {
    log_message(line, severity);
  }
}

}  // namespace hv::updater
