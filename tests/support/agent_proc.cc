/*
 * Starts a program as a child process for a test, with an environment built for it and its output
 * going to files in a directory of its own. The constructor spawns; wait, wait_for_err and signal
 * then work from the process id and the two files, so output can be read while the child still
 * runs. reaped_, set once wait has collected the exit, keeps signal and the destructor away from a
 * process id the system may have given to another process. run_agent joins these into one bounded
 * call, and log_messages prepares the captured error text for comparison.
 */
#include "support/agent_proc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace hv::testing {

// A file that cannot be opened gives no characters, so a missing file and an empty one look the
// same to the caller.
std::string read_file_or_empty(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// An empty line in the middle is kept as an empty string, but a final newline adds nothing: pos
// then equals the size and the loop ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The mode is set by chmod after the write, so the umask does not cut it and a file that already
// existed gets it too.
void write_text_file(const std::string& path, const std::string& text, int mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

AgentProc::AgentProc(std::vector<std::string> args, std::map<std::string, std::string> env, std::string home,
                     std::string program) {
  if (program.empty()) program = HV_AGENT_BIN;

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The desktop session of whoever runs the tests must not judge the agent's presence.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE",
                           "XDG_CURRENT_DESKTOP"}) {
    vars.erase(name);
  }
  vars["HV_NO_SELFUPDATE"] = "1";
  // Nor the machine's system bus: with or without logind there, every test agent sees none unless
  // the test gives it one.
  vars.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_.path() + "/no-system-bus");
  // Each agent's control socket in its own directory: never the machine's /run/hv-agent, and never
  // another test's.
  vars["HV_CONTROL_SOCKET"] = control_socket();
  if (!home.empty()) {
    vars["HOME"] = home;
    vars["XDG_CONFIG_HOME"] = home + "/.config";
  }
  // Applied last, so that the test's values win over those set above, HOME and HV_CONTROL_SOCKET
  // included.
  for (auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> envs;
  for (auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These point into the strings of envs, which must not change before posix_spawn has run; argv
  // leans on argv_s the same way.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits blocked and ignored signals, so both are reset, or a signal the test sends
  // could have no effect. Without the two flags below the attributes would be disregarded.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + program);
}

AgentProc::~AgentProc() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

void AgentProc::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

std::string AgentProc::out() const { return read_file_or_empty(dir_ / "out"); }
std::string AgentProc::err() const { return read_file_or_empty(dir_ / "err"); }

// Asks before it looks at the clock, so a zero limit still checks once. The files are read after
// the exit, when the process itself can add nothing more.
std::optional<AgentRun> AgentProc::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  AgentRun run;
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  run.out = out();
  run.err = err();
  return run;
}

bool AgentProc::wait_for_err(const std::string& text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

AgentRun run_agent(std::vector<std::string> args, std::map<std::string, std::string> env, std::string home,
                   std::chrono::milliseconds limit) {
  AgentProc p(std::move(args), std::move(env), std::move(home));
  auto r = p.wait(limit);
  if (!r) {
    p.signal(SIGKILL);
    r = p.wait(std::chrono::seconds(5));
    // -2 marks a run that passed its limit, apart from the -1 of one ended by a signal.
    if (r) r->status = -2;
  }
  return r.value_or(AgentRun{});
}

std::vector<std::string> log_messages(const std::string& err) {
  // "hv-agent: 2026/12/15 10:43:06 " is 30 bytes; digits and separators at fixed places.
  auto has_prefix = [](const std::string& line) {
    // A 'd' stands for a digit and other characters for themselves, which works because the fixed
    // text holds no 'd' of its own.
    static const std::string kShape = "hv-agent: dddd/dd/dd dd:dd:dd ";
    if (line.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      if (kShape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != kShape[i]) return false;
    }
    return true;
  };
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // The prefix is tested first because compare throws when a line is shorter than 30 characters.
    if (has_prefix(line) && line.compare(30, kControlLine.size(), kControlLine) == 0) continue;
    lines.push_back(has_prefix(line) ? line.substr(30) : line);
  }
  return lines;
}

}  // namespace hv::testing
