/*
 * Answers every request that cpp-httplib hands over. install_routes registers one handler for all
 * methods, and handle sorts by path: "/admin/" requests go straight to handle_admin, while the
 * rest first take a pending fault from the Plane, which may answer them outright, and otherwise
 * reach the agent API or the file server. Plane methods return a Reply, and send_reply copies it
 * into the response. Handlers run on several threads at once, so lasting state stays in the Plane,
 * and a download keeps its own in shared pointers. The stop flag in Serving cuts waits short on
 * any of those threads.
 */
#include "server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace devplane {
namespace {

void send_reply(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  // A 204 carries no body and no Content-Type; everything else keeps its Content-Type, which also
  // tells the error handler below that the body is meant as it is, even when empty.
  if (r.status != 204 && r.status != 304) res.set_content(r.body, r.content_type);
}

// Waits in slices of at most 20 ms so that a stop is noticed soon: 50 ms becomes about 20, 20 and
// 10. Zero or a negative ms returns at once, and a null stopping means the full wait.
void sleep_ms(int64_t ms, const std::atomic<bool>* stopping) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (stopping != nullptr && stopping->load()) return;
    auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(20)));
  }
}

bool is_loopback(const std::string& addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

// Ports are stored in network byte order, hence ntohs. Other families, such as Unix sockets, give
// -1, which is no valid port number.
int port_of(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return -1;
}

// Calls fn(fd, local port, peer port) for every connected socket of this process.
template <class Fn>
void for_each_connection(Fn fn) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not wholly numeric.
    if (end == e->d_name || *end != '\0') continue;
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    // getpeername fails for plain files, for listening sockets and for the directory's own
    // descriptor, so only connected sockets reach fn.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
      continue;
    }
    // fn returns false to end the walk early; the directory is still closed below.
    if (!fn(static_cast<int>(fd), port_of(local), port_of(peer))) break;
  }
  ::closedir(dir);
}

// cpp-httplib gives handlers no handle on the connection, so the socket is found by its ports
// among this process's descriptors and shut down: the client sees the connection end without
// any answer, and cpp-httplib's own write of the response then fails and closes it.
bool drop_connection(const httplib::Request& req) {
  bool done = false;
  for_each_connection([&](int fd, int local, int peer) {
    // True here means "keep looking". Both ports must match, since all connections accepted on one
    // listening port share the local one.
    if (local != req.local_port || peer != req.remote_port) return true;
    ::shutdown(fd, SHUT_RDWR);
    done = true;
    return false;
  });
  return done;
}

// A valid JSON object of exactly n bytes (plain filler when n is too small): a client that does
// not cap what it reads would decode it successfully, one that caps it sees malformed JSON.
std::string oversize_body(size_t n) {
  const std::string head =
      R"({"unit_id":"oversize","node_id":"oversize","claim_code":"OVERSIZE","pad":")";
  const std::string tail = "\"}";
  // Also keeps the unsigned subtraction below from wrapping. Head and tail take 74 + 2 bytes, so n
  // = 100 gets 24 bytes of padding, n = 76 an empty pad string, and n = 75 plain filler.
  if (n < head.size() + tail.size()) return std::string(n, 'x');
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// Checks a relative name part by part: "a/b" passes, while "a//b", "/a" and "../a" are refused. A
// NUL is refused because open() would see the name end there.
bool safe_file_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  // The comparison is <= so that a trailing slash yields one last, empty part: for "a/" start
  // becomes 2, equal to the size, and the name is refused.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Owns one descriptor. Copying is deleted so that it is closed once; the content provider shares
// it through a shared_ptr, which keeps the file open after serve_file returns and until the last
// copy of the provider is gone.
struct FileHandle {
  int fd;
  explicit FileHandle(int f) : fd(f) {}
  ~FileHandle() { ::close(fd); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
};

// Streams DIR/NAME with its Content-Length; fault options can cut it short, drop the length
// (chunked transfer) or pause it part-way.
void serve_file(const httplib::Request& req, httplib::Response& res, const Serving& s,
                const std::optional<Fault>& fault) {
  std::string name = req.path.substr(std::string("/files/").size());
  if (!safe_file_name(name)) {
    send_reply(res, error_reply(404, "no such file"));
    return;
  }
  int fd = ::open((s.files_dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // A directory can be opened read-only too, so the type must be checked. No FileHandle exists
  // yet, so a descriptor that fails here is closed by hand.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    send_reply(res, error_reply(404, "no such file"));
    return;
  }
  auto file = std::make_shared<FileHandle>(fd);
  size_t size = static_cast<size_t>(st.st_size);
  // size stays the promised length and limit is where sending stops. With 1000 bytes and
  // truncate_bytes 300, the client is told 1000 and gets 300; a truncate_bytes beyond the size
  // changes nothing.
  size_t limit = size;
  int64_t stall_after = -1, stall_ms = 0;
  bool chunked = false;
  if (fault) {
    if (fault->truncate_bytes >= 0) limit = std::min(size, static_cast<size_t>(fault->truncate_bytes));
    stall_after = fault->stall_after_bytes;
    stall_ms = fault->stall_ms;
    chunked = fault->chunked;
  }
  // Shared, because the provider is copied along with its captures and must remember between calls
  // that the pause has already happened. A download stalls once at most.
  auto stalled = std::make_shared<bool>(false);
  const std::atomic<bool>* stopping = s.stopping;
  auto produce = [file, size, limit, stall_after, stall_ms, stalled, stopping](
                     size_t offset, httplib::DataSink& sink, bool chunked_mode) -> bool {
    // A chunked body has no length, so done() must mark its end; with a fixed length the library
    // stops by counting bytes.
    if (offset >= size) {
      if (chunked_mode) sink.done();
      return true;
    }
    // Returning false makes cpp-httplib close the connection short of the promised length.
    if (offset >= limit) return false;
    size_t n = std::min<size_t>(64 * 1024, limit - offset);
    if (stall_after >= 0 && !*stalled) {
      size_t mark = static_cast<size_t>(stall_after);
      if (offset >= mark) {
        sleep_ms(stall_ms, stopping);
        *stalled = true;
      } else {
        // Shortens the block so that the next call starts exactly at the mark. With stall_after
        // 100000 the blocks are 65536 and 34464 bytes, and the pause comes before the third.
        n = std::min(n, mark - offset);
      }
    }
    std::string buf(n, '\0');
    ssize_t got = ::pread(file->fd, buf.data(), n, static_cast<off_t>(offset));
    // Zero means that the file shrank after fstat, so the promised length can no longer be met and
    // the transfer is aborted like a read error.
    if (got <= 0) return false;
    return sink.write(buf.data(), static_cast<size_t>(got));
  };
  res.status = 200;
  if (chunked) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [produce](size_t offset, httplib::DataSink& sink) { return produce(offset, sink, true); });
  } else {
    res.set_content_provider(size, "application/octet-stream",
                             [produce](size_t offset, size_t, httplib::DataSink& sink) {
                               return produce(offset, sink, false);
                             });
  }
}

void method_not_allowed(httplib::Response& res, const char* allow) {
  send_reply(res, error_reply(405, "method not allowed"));
  res.set_header("Allow", allow);
}

// Admits loopback clients only, and checks that before looking at the path. A known path with the
// wrong method gets 405, an unknown one 404.
void handle_admin(const httplib::Request& req, httplib::Response& res, Plane& plane) {
  if (!is_loopback(req.remote_addr)) {
    send_reply(res, error_reply(403, "admin API is for loopback clients only"));
    return;
  }
  const std::string& p = req.path;
  if (p == "/admin/state") {
    if (req.method != "GET") return method_not_allowed(res, "GET");
    return send_reply(res, plane.admin_state());
  }
  // Covers the endpoints that take a body; state and reset-faults take none and are matched
  // separately.
  struct Route {
    const char* path;
    Reply (Plane::*fn)(const std::string&);
  };
  static const Route kRoutes[] = {
      {"/admin/units", &Plane::admin_units},   {"/admin/claim", &Plane::admin_claim},
      {"/admin/forget", &Plane::admin_forget}, {"/admin/fault", &Plane::admin_fault},
      {"/admin/update", &Plane::admin_update},
  };
  for (const auto& r : kRoutes) {
    if (p != r.path) continue;
    if (req.method != "POST") return method_not_allowed(res, "POST");
    return send_reply(res, (plane.*r.fn)(req.body));
  }
  if (p == "/admin/reset-faults") {
    if (req.method != "POST") return method_not_allowed(res, "POST");
    return send_reply(res, plane.admin_reset_faults());
  }
  send_reply(res, error_reply(404, "no such admin endpoint"));
}

// Applies the canned part of a fault. True when the request is answered (or dropped) by it.
bool apply_fault(const httplib::Request& req, httplib::Response& res, const Fault& f,
                 const Serving& s, std::string* note) {
  // A delay combines with whatever follows, but of drop, redirect, oversize and status the first
  // one set wins. With delay_ms 500 and status 503 the client waits half a second and gets the
  // 503, and the note names only the status.
  if (f.delay_ms > 0) {
    sleep_ms(f.delay_ms, s.stopping);
    *note = "fault: delay " + std::to_string(f.delay_ms) + "ms";
    if (s.stopping != nullptr && s.stopping->load()) {
      send_reply(res, error_reply(503, "stopping"));
      return true;
    }
  }
  if (f.drop) {
    *note = drop_connection(req) ? "fault: drop" : "fault: drop (socket not found)";
    // Only fills in the response object; handle records a dropped request with status 0.
    res.status = 500;
    return true;
  }
  if (!f.redirect.empty()) {
    send_reply(res, Reply{f.status != 0 ? f.status : 302, f.body.value_or(""), f.content_type});
    res.set_header("Location", f.redirect);
    *note = "fault: redirect";
    return true;
  }
  if (f.oversize_bytes >= 0) {
    send_reply(res, Reply{f.status != 0 ? f.status : 200,
                          oversize_body(static_cast<size_t>(f.oversize_bytes)), f.content_type});
    *note = "fault: oversize";
    return true;
  }
  if (f.status != 0) {
    send_reply(res, Reply{f.status, f.body.value_or(""), f.content_type});
    *note = "fault: status " + std::to_string(f.status);
    return true;
  }
  // Nothing canned was set, so the request is handled normally. A delay note is kept, and
  // serve_file still receives the fault for its truncate, chunked and stall options.
  if (note->empty()) *note = "fault: stream";
  return false;
}

void handle(const httplib::Request& req, httplib::Response& res, Plane& plane,
            const Serving& s) {
  // Admin requests return before take_fault and record_request, so they use up no fault and leave
  // no entry in the request log.
  if (req.path.rfind("/admin/", 0) == 0) return handle_admin(req, res, plane);

  std::string note;
  bool dropped = false;
  auto fault = plane.take_fault(req.method, req.path);
  bool answered = fault && apply_fault(req, res, *fault, s, &note);
  if (fault && fault->drop) dropped = true;

  if (!answered) {
    const std::string& p = req.path;
    // Matches the whole path: with prefix "/api" only "/api/node/poll" reaches poll. The "/files/"
    // and "/admin/" paths take no prefix.
    auto api = [&](const char* op) { return p == s.prefix + op; };
    struct Op {
      const char* path;
      Reply (Plane::*fn)(const httplib::Request&);
    };
    static const Op kPosts[] = {
        {"/node/enroll", &Plane::enroll}, {"/gamer/claim", &Plane::claim},
        {"/node/models", &Plane::models}, {"/node/benchmark", &Plane::benchmark},
        {"/node/poll", &Plane::poll},     {"/node/result", &Plane::result},
    };
    bool routed = false;
    for (const auto& op : kPosts) {
      if (!api(op.path)) continue;
      routed = true;
      if (req.method != "POST") {
        method_not_allowed(res, "POST");
      } else {
        send_reply(res, (plane.*op.fn)(req));
      }
      break;
    }
    if (!routed && api("/agent/update")) {
      routed = true;
      if (req.method != "GET" && req.method != "HEAD") {
        method_not_allowed(res, "GET");
      } else {
        send_reply(res, plane.update(req));
      }
    }
    if (!routed && !s.files_dir.empty() && p.rfind("/files/", 0) == 0) {
      routed = true;
      if (req.method != "GET" && req.method != "HEAD") {
        method_not_allowed(res, "GET");
      } else {
        serve_file(req, res, s, fault);
      }
    }
    if (!routed) send_reply(res, error_reply(404, "not found"));
  }
  int status = dropped ? 0 : res.status;
  // Runs before the library streams a file body, so a download cut short later is still recorded
  // with status 200.
  plane.record_request(req, status, note);
  if (s.verbose) {
    log_line(req.method + " " + req.path + " -> " + (dropped ? "dropped" : std::to_string(status)) +
             (note.empty() ? "" : " (" + note + ")"));
  }
}

}  // namespace

// Shuts sockets down without closing them: the thread serving a connection still owns its
// descriptor, and its blocked read ends.
void shutdown_connections() {
  for_each_connection([](int fd, int, int) {
    ::shutdown(fd, SHUT_RDWR);
    return true;
  });
}

void install_routes(httplib::Server& server, Plane& plane, Serving serving) {
  // Captures plane by reference and copies serving, so the Plane and the flag behind
  // serving.stopping must outlive the server.
  auto handler = [&plane, serving](const httplib::Request& req, httplib::Response& res) {
    try {
      handle(req, res, plane, serving);
    } catch (const std::exception& e) {
      log_line(std::string("500 ") + req.method + " " + req.path + ": " + e.what());
      send_reply(res, error_reply(500, std::string("internal error: ") + e.what()));
    } catch (...) {
      send_reply(res, error_reply(500, "internal error"));
    }
  };
  // [\s\S]* rather than .* so that decoded paths holding a line feed still reach the handler.
  const char* all = R"([\s\S]*)";
  // cpp-httplib sends HEAD requests through the Get handlers, so HEAD needs no registration of its
  // own.
  server.Get(all, handler);
  server.Post(all, handler);
  server.Put(all, handler);
  server.Patch(all, handler);
  server.Delete(all, handler);
  server.Options(all, handler);
  // cpp-httplib's own refusals (bad request line, body too large, unknown method) get a JSON
  // body too; answers from the handlers above always carry a Content-Type and pass unchanged.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
    if (res.has_header("Content-Type")) return httplib::Server::HandlerResponse::Unhandled;
    const char* text = res.status == 400   ? "bad request"
                       : res.status == 404 ? "not found"
                       : res.status == 413 ? "payload too large"
                       : res.status == 414 ? "uri too long"
                                           : "request refused";
    res.set_content(dump(Json{{"error", text}}), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
}

}  // namespace devplane
