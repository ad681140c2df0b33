/*
 * Works out control socket paths from the environment. The agent gets one path, from the first
 * source that applies; a client gets either the fixed places to try for one instance or a scan of
 * what is on disk. Both of those take the system directory before the session's, and a session
 * directory that is unset or not absolute becomes an empty string, which drops it from the search.
 */
#include "base/control_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/environment.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace hv {
namespace {

std::string first_runtime_directory() {
  // systemd sets one path per RuntimeDirectory= entry, separated by colons; the units have one.
  std::string dirs = get_env("RUNTIME_DIRECTORY");
  // Without a colon, find() gives npos and substr() keeps the whole value; "/run/a:/run/b" gives
  // "/run/a".
  return dirs.substr(0, dirs.find(':'));
}

std::string session_runtime_dir() {
  std::string dir = get_env("XDG_RUNTIME_DIR");
  return path_is_abs(dir) ? dir : "";
}

bool is_socket(const std::string& path) {
  Result<struct stat> st = stat_path(path);
  return st && S_ISSOCK(st->st_mode);
}

// The sockets in the directories below `dir` (one level: the instances).
void add_instance_sockets(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> found;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // This also drops the "." and ".." entries that readdir() returns.
    if (!valid_instance_name(name)) continue;
    std::string sock = path_join(dir, name, kControlSocketName);
    if (is_socket(sock)) found.push_back(sock);
  }
  closedir(d);
  // readdir() promises no order. Only this directory's finds are sorted, so what out already holds
  // stays in front.
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
}

}  // namespace

bool valid_instance_name(std::string_view instance) {
  if (instance.empty() || instance.size() > 128 || instance == "." || instance == "..") return false;
  return std::all_of(instance.begin(), instance.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':' || c == '@';
  });
}

Result<std::string> agent_control_socket(bool root) {
  std::string named(trim_blanks(get_env("HV_CONTROL_SOCKET")));
  if (!named.empty()) {
    if (!path_is_abs(named)) return fail(errorf("HV_CONTROL_SOCKET: %q is not an absolute path", named));
    return path_clean(named);
  }
  std::string instance(trim_blanks(get_env("HV_INSTANCE")));
  // Checked before the runtime directory is read, so a bad name is an error even where the path
  // would not use it.
  if (!instance.empty() && !valid_instance_name(instance)) {
    return fail(errorf("HV_INSTANCE: %q cannot name a directory: want letters, digits and -_.:@", instance));
  }
  std::string runtime = first_runtime_directory();
  // The units' runtime directory is already the instance's own (RuntimeDirectory=hv-agent/%i).
  if (path_is_abs(runtime)) return path_join(runtime, kControlSocketName);
  if (root) return path_join(kSystemRuntimeDir, instance, kControlSocketName);
  std::string session = session_runtime_dir();
  // An empty path is a success, distinct from fail(): no source gave a place for the socket.
  if (session.empty()) return std::string();
  return path_join(session, "hv-agent", instance, kControlSocketName);
}

std::vector<std::string> control_socket_candidates(std::string_view instance) {
  std::vector<std::string> out = {path_join(kSystemRuntimeDir, instance, kControlSocketName)};
  std::string session = session_runtime_dir();
  if (!session.empty()) out.push_back(path_join(session, "hv-agent", instance, kControlSocketName));
  return out;
}

std::vector<std::string> existing_control_sockets() {
  std::vector<std::string> out;
  std::vector<std::string> roots = {std::string(kSystemRuntimeDir)};
  std::string session = session_runtime_dir();
  if (!session.empty()) roots.push_back(path_join(session, "hv-agent"));
  for (const std::string& root : roots) {
    // The socket without an instance goes first, then the instances' in path order.
    std::string sock = path_join(root, kControlSocketName);
    if (is_socket(sock)) out.push_back(sock);
    add_instance_sockets(root, out);
  }
  return out;
}

}  // namespace hv
