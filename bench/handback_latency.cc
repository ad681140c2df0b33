// The measuring half of bench/handback_bench.sh: gives the owner's input while the agent runs a unit
// and times how long the unit's processes take to go.
//
// Usage: handback_latency AGENT_PID AGENT_LOG PROGRAM TRIALS INPUT MODEL
//   PROGRAM  the process name of the agent's child to watch: llama-completion (a unit's own
//            process) or llama-server (the resident server, which must be stopped to free the GPU)
//   INPUT    signal:PID  (SIGUSR1 to hv-idle-compositor: one key press on its seat)
//            mutter:ADDRESS  (org.gnome.Mutter.IdleMonitor.ResetIdletime on that bus, which Mutter
//            answers as input when started with MUTTER_DEBUG_RESET_IDLETIME=1)
//   MODEL    the model file: the program counts as running the unit once its resident memory is
//            at least nine tenths of the file (the model loaded), as on a GPU once the weights are
//            in its memory
//
// Each trial waits until the agent has the program running on a unit with the model loaded (for
// llama-server also the Nth "ready in" line of AGENT_LOG, N the trial's number), then a random time of 0 to 1000 ms, so that
// the input falls at a random phase of any one-second rhythm of the agent's, then gives the input
// and waits until the program's whole process group is gone (the leader exited and reaped, nothing
// left in its group). One line per trial, then the median and the worst, in milliseconds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "handback_latency: %s\n", what.c_str());
  std::exit(1);
}

// The child of `parent` named `name` (its comm), or 0.
pid_t child_named(pid_t parent, const std::string& name) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with the system calls: a process that ends meanwhile makes the read fail.
    int fd = ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    std::string stat(buf, static_cast<size_t>(n));
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != name.substr(0, 15)) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') return static_cast<pid_t>(std::stol(pid));
  }
  return 0;
}

// The resident memory of a process in bytes (VmRSS), or 0.
uint64_t rss_bytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  f.exceptions(std::ios::goodbit);
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Whether SIGKILL is pending for the process (ShdPnd or SigPnd of /proc/PID/status): the moment
// the agent's kill has been sent, before the kernel has taken the process down.
bool kill_pending(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // gone already
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  std::string text(buf, static_cast<size_t>(n));
  for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
    size_t at = text.find(field);
    if (at == std::string::npos) continue;
    uint64_t mask = std::strtoull(text.c_str() + at + std::strlen(field), nullptr, 16);
    if ((mask & (uint64_t{1} << (SIGKILL - 1))) != 0) return true;
  }
  return text.find("\nState:\tZ") != std::string::npos || text.find("\nState:\tX") != std::string::npos;
}

size_t count_in_file(const std::string& path, const std::string& text) {
  std::ifstream f(path);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

struct Input {
  pid_t compositor = 0;
  sd_bus* bus = nullptr;

  void give() const {
    if (compositor > 0) {
      ::kill(compositor, SIGUSR1);
      return;
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                               "org.gnome.Mutter.IdleMonitor", "ResetIdletime", &err, &reply, "");
    if (r < 0) die(std::string("ResetIdletime: ") + (err.message != nullptr ? err.message : std::strerror(-r)));
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
  }
};

Input parse_input(const std::string& arg) {
  Input in;
  if (arg.starts_with("signal:")) {
    in.compositor = static_cast<pid_t>(std::stol(arg.substr(7)));
  } else if (arg.starts_with("mutter:")) {
    if (sd_bus_new(&in.bus) < 0 || sd_bus_set_address(in.bus, arg.substr(7).c_str()) < 0 ||
        sd_bus_set_bus_client(in.bus, 1) < 0 || sd_bus_start(in.bus) < 0) {
      die("cannot connect to " + arg.substr(7));
    }
  } else {
    die("INPUT is signal:PID or mutter:ADDRESS");
  }
  return in;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) die("usage: handback_latency AGENT_PID AGENT_LOG PROGRAM TRIALS INPUT MODEL");
  const pid_t agent = static_cast<pid_t>(std::stol(argv[1]));
  const std::string log = argv[2];
  const std::string program = argv[3];
  const int trials = std::atoi(argv[4]);
  const Input input = parse_input(argv[5]);
  const bool resident = program == "llama-server";
  const uint64_t loaded = std::filesystem::file_size(argv[6]) / 10 * 9;

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> phase_ms(0, 999);
  std::vector<double> got;    // input to the group gone
  std::vector<double> kills;  // input to the kill sent
  for (int t = 1; t <= trials; ++t) {
    pid_t pid = 0;
    for (auto until = Clock::now() + 180s; pid == 0; std::this_thread::sleep_for(5ms)) {
      if (Clock::now() > until) die("trial " + std::to_string(t) + ": no " + program + " of the agent's in 180 s");
      if (::kill(agent, 0) != 0) die("the agent is gone");
      if (resident && count_in_file(log, " ready in ") < static_cast<size_t>(t)) continue;
      pid = child_named(agent, program);
      if (pid != 0 && rss_bytes(pid) < loaded) pid = 0;
    }
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) die(std::string("pidfd_open: ") + std::strerror(errno));
    int phase = phase_ms(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(phase));

    Clock::time_point given = Clock::now();
    input.give();
    // The kill is looked for every quarter of a millisecond, which costs this program a little of
    // one core while it waits.
    Clock::time_point killed{};
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
      if (killed == Clock::time_point{} && kill_pending(pid)) killed = Clock::now();
      int n = ::poll(&p, 1, killed == Clock::time_point{} ? 0 : 30000);
      if (n == 1) break;
      if (Clock::now() - given > 30s) die("trial " + std::to_string(t) + ": " + program + " still runs 30 s after the input");
      if (killed == Clock::time_point{}) std::this_thread::sleep_for(250us);
    }
    if (killed == Clock::time_point{}) killed = Clock::now();
    while (::kill(-pid, 0) == 0 || errno != ESRCH) std::this_thread::sleep_for(100us);
    Clock::time_point gone = Clock::now();
    ::close(pidfd);
    double ms = ms_between(given, gone);
    double kill_ms = ms_between(given, killed);
    got.push_back(ms);
    kills.push_back(kill_ms);
    std::printf("trial %d: input %d ms into the run, %s killed after %.1f ms, its group gone after %.1f ms\n", t,
                phase, program.c_str(), kill_ms, ms);
    std::fflush(stdout);
  }
  auto summary = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double median = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    char line[96];
    std::snprintf(line, sizeof line, "median %.1f ms, worst %.1f ms", median, v.back());
    return std::string(line);
  };
  std::printf("%zu trials: killed %s; group gone %s\n", got.size(), summary(kills).c_str(), summary(got).c_str());
  if (input.bus != nullptr) sd_bus_flush_close_unref(input.bus);
  return 0;
}
