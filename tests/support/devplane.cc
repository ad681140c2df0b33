/*
 * Starts devplane with its standard output on a pipe, takes the server's URL from the first line
 * it prints, and then speaks HTTP to that URL. The pipe serves only for that line and is closed
 * before start() returns. Each request uses a client of its own, so the calls share nothing but
 * the URL and the CA file. stop() ends and reaps the child, and the destructor goes through it as
 * well.
 */
#include "support/devplane.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <httplib.h>

#include "base/format.h"
#include "support/child_proc.h"

namespace hv::testing {

namespace {

constexpr const char* kListening = "devplane: listening on ";

// Reads one line from fd within the deadline.
hv::Result<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return hv::fail(hv::Error::make("timed out waiting for the listening line"));
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A timeout goes round again, and the check at the top of the loop then reports it.
    if (n <= 0) continue;
    char c;
    // Reads a single byte per poll, so a line that arrives in pieces is still held to the
    // deadline. A result of 0 means that the child's end of the pipe is closed.
    ssize_t r = ::read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return hv::fail(hv::errorf("devplane ended before listening (read so far: %q)", line));
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

hv::Result<std::unique_ptr<Devplane>> Devplane::start(const std::vector<std::string>& args,
                                                      std::chrono::milliseconds wait, const std::string& binary) {
  std::string bin = binary;
#ifdef HV_DEVPLANE_BIN
  if (bin.empty()) bin = HV_DEVPLANE_BIN;
#endif
  if (bin.empty()) return hv::fail(hv::Error::make("no devplane binary"));
  if (::access(bin.c_str(), X_OK) != 0) return hv::fail(hv::errorf("devplane binary %s: %s", bin, std::strerror(errno)));

  std::unique_ptr<Devplane> dp(new Devplane());
  // Stops one short of the end because the value is the next argument: {"--gen-cert", "/tmp/c"}
  // gives "/tmp/c/ca.pem".
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--gen-cert") dp->ca_file_ = args[i + 1] + "/ca.pem";
  }

  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_s, which must stay unchanged until the child is
  // spawned.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the pipe out of other children; one holding the write end would hide
  // devplane's exit from read_line(). The parent closes its own copy after the spawn for the same
  // reason.
  if (::pipe2(fds, O_CLOEXEC) != 0) return hv::fail(hv::errorf("pipe: %s", std::strerror(errno)));
  Result<pid_t> pid = spawn_child(argv, nullptr, -1, fds[1], -1);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return hv::fail(pid.error());
  }
  // Set before anything below can fail, so that an early return destroys dp and thereby stops the
  // child.
  dp->pid_ = *pid;
  auto line = read_line(fds[0], std::chrono::steady_clock::now() + wait);
  // Nothing else comes on standard output; devplane ignores SIGPIPE should it write more.
  ::close(fds[0]);
  if (!line) return hv::fail(line.error());
  if (line->rfind(kListening, 0) != 0) return hv::fail(hv::errorf("unexpected first line %q", *line));
  dp->url_ = line->substr(std::strlen(kListening));
  return dp;
}

Devplane::~Devplane() { stop(); }

int Devplane::port() const {
  size_t colon = url_.rfind(':');
  // With no port in the URL the last colon is the scheme's, and atoi() of "//host" gives 0 as
  // well.
  return colon == std::string::npos ? 0 : std::atoi(url_.c_str() + colon + 1);
}

namespace {

httplib::Result call(const std::string& url, const std::string& ca, const std::function<httplib::Result(httplib::Client&)>& fn) {
  httplib::Client cli(url);
  if (!ca.empty()) cli.set_ca_cert_path(ca.c_str());
  cli.set_connection_timeout(5, 0);
  cli.set_read_timeout(30, 0);
  return fn(cli);
}

Devplane::Reply to_reply(const httplib::Result& r) {
  if (!r) return Devplane::Reply{0, httplib::to_string(r.error())};
  return Devplane::Reply{r->status, r->body};
}

}  // namespace

Devplane::Reply Devplane::get(const std::string& path) const {
  return to_reply(call(url_, ca_file_, [&](httplib::Client& c) { return c.Get(path); }));
}

Devplane::Reply Devplane::post(const std::string& path, const std::string& json_body) const {
  return to_reply(call(url_, ca_file_, [&](httplib::Client& c) { return c.Post(path, json_body, "application/json"); }));
}

nlohmann::json Devplane::state() const {
  Reply r = get("/admin/state");
  if (r.status != 200) return nullptr;
  // Parses without exceptions: a malformed body gives a discarded value, which is no object, so
  // requests() turns it into an empty array.
  return nlohmann::json::parse(r.body, nullptr, false);
}

nlohmann::json Devplane::requests() const {
  nlohmann::json s = state();
  if (!s.is_object() || !s.contains("requests")) return nlohmann::json::array();
  return s["requests"];
}

int Devplane::stop(std::chrono::milliseconds wait) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + wait;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // Any error but EINTR also ends the wait, since there is then no child left to reap.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Makes a second stop() return -1 and keeps it from signalling a process that has since been
  // given the same pid.
  pid_ = -1;
  return status;
}

}  // namespace hv::testing
