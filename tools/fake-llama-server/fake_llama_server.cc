// A stand-in for llama.cpp's llama-server, for the tests of the backend's resident mode: it speaks
// the two endpoints the agent uses (GET /health, POST /completion) over a Unix socket (--host
// PATH.sock) or loopback TCP (--host ADDR --port N), and answers /completion with an answer captured
// from the real server (tests/fixtures/llama-server). One thread serves every connection in turn,
// so a request that hangs holds up the whole server, as a wedged process would.
//
// Driven by the environment, which the agent passes on to its children:
//   FAKE_SERVER_LOG      a file to which it appends what happened, one event a line:
//                        "start <pid> <argv...>", "health <status>", "completion <body>", "answered",
//                        "cancelled" (the client closed the connection mid-generation)
//   FAKE_SERVER_CAPTURE  <dir>/<case>: <case>.json is the /completion answer, with the status in
//                        <case>.status when there (else 200); <case>.stderr, when there, is
//                        written to standard error at start-up
//   FAKE_SERVER_LOAD_MS  for how long /health answers 503 "Loading model" after the start
//   FAKE_SERVER_MODE     normal (the default); exit: write the capture's .stderr and exit with
//                        FAKE_SERVER_EXIT (default 1) before listening; never-ready: /health is 503
//                        for ever; error: /completion answers with the capture FAKE_SERVER_ERROR
//                        (<case>.json, <case>.status); slow: /completion answers only after 60 s, unless the client
//                        closes first; crash: /completion aborts the process; hang: /completion
//                        stops everything for 10 minutes
//   FAKE_SERVER_ONCE     a file: the mode applies only while it does not exist, and is created when
//                        the mode takes effect; later starts and requests are normal
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

void log_event(const std::string& line) {
  std::string path = env("FAKE_SERVER_LOG");
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << line << "\n";
}

// The mode in effect now; taking a "once" mode marks it used.
std::string mode_now(bool take) {
  std::string mode = env("FAKE_SERVER_MODE");
  if (mode.empty()) return "normal";
  std::string once = env("FAKE_SERVER_ONCE");
  if (once.empty()) return mode;
  if (exists(once)) return "normal";
  if (take) std::ofstream(once) << "used\n";
  return mode;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void answer(int fd, int status, const std::string& body) {
  const char* phrase = status == 200   ? "OK"
                       : status == 400 ? "Bad Request"
                       : status == 404 ? "Not Found"
                       : status == 500 ? "Internal Server Error"
                                       : "Service Unavailable";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + phrase +
                     "\r\nContent-Type: application/json; charset=utf-8\r\nKeep-Alive: timeout=5, max=100"
                     "\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  write_all(fd, head + body);
}

// Waits up to `limit` for the client to close; true when it did.
bool client_closed_within(int fd, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 100) > 0) {
      char c;
      ssize_t n = ::recv(fd, &c, 1, MSG_PEEK);
      if (n <= 0 || (p.revents & (POLLRDHUP | POLLHUP)) != 0) return true;
    }
  }
  return false;
}

struct Server {
  Clock::time_point started = Clock::now();
  std::chrono::milliseconds load{0};
  std::string capture;
  bool never_ready = false;

  std::string completion_answer() const {
    if (capture.empty()) return R"({"content":" fake answer","tokens_predicted":5,"tokens_evaluated":3})";
    return slurp(capture + ".json");
  }
  int completion_status() const {
    std::string status = capture.empty() ? "" : slurp(capture + ".status");
    return status.empty() ? 200 : std::atoi(status.c_str());
  }

  // Handles one request; false when the connection is to be closed.
  bool handle(int fd, const std::string& method, const std::string& path, const std::string& body) {
    if (method == "GET" && path == "/health") {
      bool loading = Clock::now() - started < load || never_ready;
      log_event(std::string("health ") + (loading ? "503" : "200"));
      if (loading) {
        // The real server's words while it loads (tests/fixtures/llama-server/v0.9.0/health-loading.json).
        answer(fd, 503, R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})");
      } else {
        answer(fd, 200, R"({"status":"ok"})");
      }
      return true;
    }
    if (method == "POST" && path == "/completion") {
      log_event("completion " + body);
      std::string mode = mode_now(true);
      if (mode == "crash") {
        std::fputs("fake llama-server: GGML_ASSERT(n_tokens > 0) failed\n", stderr);
        std::fflush(stderr);
        ::signal(SIGABRT, SIG_DFL);
        std::abort();
      }
      if (mode == "hang") {
        std::this_thread::sleep_for(std::chrono::minutes(10));
        return false;
      }
      if (mode == "error") {
        std::string error = env("FAKE_SERVER_ERROR");
        answer(fd, std::atoi(slurp(error + ".status").c_str()), slurp(error + ".json"));
        return true;
      }
      if (mode == "slow" && client_closed_within(fd, std::chrono::seconds(60))) {
        log_event("cancelled");
        return false;
      }
      answer(fd, completion_status(), completion_answer());
      log_event("answered");
      return true;
    }
    answer(fd, 404, R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})");
    return true;
  }
};

struct Conn {
  int fd;
  std::string in;
};

// Parses and handles whatever complete requests `c.in` holds; false when the connection ends.
bool serve(Server& s, Conn& c) {
  for (;;) {
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return true;
    std::istringstream head(c.in.substr(0, end));
    std::string method, path, line;
    head >> method >> path;
    std::getline(head, line);
    size_t length = 0;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "content-length") length = std::strtoul(line.c_str() + colon + 1, nullptr, 10);
    }
    if (c.in.size() < end + 4 + length) return true;
    std::string body = c.in.substr(end + 4, length);
    c.in.erase(0, end + 4 + length);
    if (!s.handle(c.fd, method, path, body)) return false;
  }
}

int listen_on(const std::string& host, int port) {
  if (host.size() > 5 && host.compare(host.size() - 5, 5, ".sock") == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, host.c_str(), sizeof addr.sun_path - 1);
    ::unlink(host.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return -1;
    return fd;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string host = "127.0.0.1", model;
  int port = 8080;
  std::string start = "start " + std::to_string(::getpid());
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    start += " " + a;
    if (i + 1 < argc && a == "--host") host = argv[i + 1];
    if (i + 1 < argc && a == "--port") port = std::atoi(argv[i + 1]);
    if (i + 1 < argc && (a == "-m" || a == "--model")) model = argv[i + 1];
  }
  log_event(start);

  Server s;
  s.capture = env("FAKE_SERVER_CAPTURE");
  s.load = std::chrono::milliseconds(std::atoi(env("FAKE_SERVER_LOAD_MS").c_str()));
  if (exists(s.capture + ".stderr")) {
    std::string text = slurp(s.capture + ".stderr");
    std::fwrite(text.data(), 1, text.size(), stderr);
  } else {
    std::fprintf(stderr, "fake llama-server: loading model '%s'\n", model.c_str());
  }
  std::fflush(stderr);
  std::string mode = env("FAKE_SERVER_MODE");
  if (mode == "exit" || mode == "never-ready") {
    bool applies = mode_now(true) == mode;
    if (applies && mode == "exit") return env("FAKE_SERVER_EXIT").empty() ? 1 : std::atoi(env("FAKE_SERVER_EXIT").c_str());
    s.never_ready = applies;
  }

  int lfd = listen_on(host, port);
  if (lfd < 0) {
    std::fprintf(stderr, "fake llama-server: couldn't bind HTTP server socket, hostname: %s, port: %d\n", host.c_str(), port);
    return 1;
  }
  std::vector<Conn> conns;
  for (;;) {
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd >= 0) conns.push_back({cfd, ""});
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Conn& c = conns[i - 1];
      char buf[65536];
      ssize_t n = ::read(c.fd, buf, sizeof buf);
      bool keep = n > 0;
      if (keep) {
        c.in.append(buf, static_cast<size_t>(n));
        keep = serve(s, c);
      }
      if (!keep) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
}
