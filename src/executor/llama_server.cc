#include "executor/llama_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/clock.h"
#include "base/duration.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http.h"
#include "base/json_decode.h"
#include "base/json_write.h"
#include "base/kept_process.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "executor/llamacpp.h"

namespace hv::executor {
namespace {

constexpr std::string_view kSocketName = "llama-server.sock";  // the server listens on a path ending ".sock"
constexpr size_t kMaxSocketPath = 107;                           // sockaddr_un's sun_path, less its NUL
constexpr size_t kErrorBodyLimit = 64 << 10;
// How long a server whose connection broke mid-unit is given to be seen exiting: a crash closes
// the connection a moment before the process is reaped.
constexpr auto kExitGrace = std::chrono::seconds(2);

constexpr std::string_view kSocketDirPrefix = "hv-llama-";

// A new directory of mode 0700 for the server's socket, in the first base whose socket path fits a
// Unix socket address. Its name holds the agent's pid ("hv-llama-PID-XXXXXX"), so that a later
// start can tell a directory left by a killed agent from a live agent's.
Result<std::string> make_socket_dir() {
  Error last = Error::make("no directory for the server's socket");
  for (const std::string& base : scratch_bases()) {
    std::string tmpl = base + "/" + std::string(kSocketDirPrefix) + std::to_string(::getpid()) + "-XXXXXX";
    if (tmpl.size() + 1 + kSocketName.size() > kMaxSocketPath) continue;
    if (::mkdtemp(tmpl.data()) != nullptr) return tmpl;
    last = os_error("mkdtemp", tmpl, errno);
  }
  return fail(last);
}

// The pid in a socket directory's name "hv-llama-PID-XXXXXX", or 0 for any other name.
pid_t socket_dir_owner(std::string_view name) {
  if (!name.starts_with(kSocketDirPrefix)) return 0;
  name.remove_prefix(kSocketDirPrefix.size());
  size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9 || name.size() - dash - 1 != 6) return 0;
  pid_t pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

}  // namespace

void remove_stale_socket_dirs() {
  for (const std::string& base : scratch_bases()) {
    UniqueFd dir_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) continue;
    DIR* dir = ::fdopendir(::dup(dir_fd.get()));
    if (dir == nullptr) continue;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(dir)) {
      pid_t pid = socket_dir_owner(e->d_name);
      if (pid <= 0) continue;
      struct stat st {};
      if (::fstatat(dir_fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;  // another user's, or not one of ours
      // Its agent still runs (or the pid went to another process: then it stays, to be safe).
      if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
      stale.emplace_back(e->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : stale) {
      // The socket, then the directory; anything else in it keeps it (the removal fails quietly).
      UniqueFd sub(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      ::unlinkat(sub.get(), std::string(kSocketName).c_str(), 0);
      ::unlinkat(dir_fd.get(), name.c_str(), AT_REMOVEDIR);
    }
  }
}

namespace {

// The completion request: what the completion program is given (the prompt, -n, --temp),
// and only the answer's fields that are read, so that the answer stays small.
std::string completion_body(const ServerJob& job) {
  json::Writer w;
  w.begin_object()
      .member("prompt", job.prompt)
      .member("n_predict", job.max_tokens)
      .member("temperature", job.temperature)
      .key("stream")
      .boolean(false)
      .key("response_fields")
      .strings({"content", "tokens_predicted", "tokens_evaluated", "timings/prompt_n", "timings/predicted_n"})
      .end_object();
  return w.finish().value_or("");
}

}  // namespace

Result<ServerAnswer> parse_server_answer(std::string_view body) {
  ServerAnswer a;
  json::ObjectReader timings("timings");
  timings.field("prompt_n", &a.prompt_n).field("predicted_n", &a.predicted_n);
  json::ObjectReader r("completion");
  r.field("content", &a.content)
      .field("tokens_predicted", &a.predicted)
      .field("tokens_evaluated", &a.evaluated)
      .field("timings", json::ReadFn([&timings](json::Value& v, json::Decoder& d) { return timings.read(v, d); }))
      // Answers that honour response_fields name the nested fields by their path.
      .field("timings/prompt_n", &a.prompt_n)
      .field("timings/predicted_n", &a.predicted_n);
  if (Error err = json::unmarshal(body, r)) return fail(err);
  return a;
}

std::string server_error_message(std::string_view body) {
  std::string message;
  json::ObjectReader inner("error");
  inner.field("message", &message);
  json::ObjectReader outer("answer");
  outer.field("error", json::ReadFn([&inner](json::Value& v, json::Decoder& d) { return inner.read(v, d); }));
  if (!json::unmarshal(body, outer) && !message.empty()) return tail(message);
  return tail(trim_space(body));
}

// One started server: its process, the directory of its socket, and the client that talks to it.
struct ResidentServer::Instance {
  std::string program;
  std::string model;
  std::string dir;
  std::unique_ptr<KeptProcess> proc;
  std::unique_ptr<HttpClient> http;

  ~Instance() {
    proc.reset();  // killed and reaped before its socket goes
    if (dir.empty()) return;
    (void)remove_path(dir + "/" + std::string(kSocketName));  // a server killed mid-way leaves it; nothing to report
    (void)remove_path(dir);
  }

  std::string url(std::string_view path) const { return "http://localhost" + std::string(path); }
  std::string stderr_tail() const { return tail(trim_space(proc->output_tail())); }

  // One GET /health within `limit`: 200 is ready; otherwise why not.
  Error health(const Context& ctx, std::chrono::milliseconds limit) const {
    auto [probe, cancel] = with_timeout(ctx, limit);
    HttpRequest req;
    req.url = url("/health");
    HttpResult r = http->fetch(probe, req, kErrorBodyLimit);
    if (r.err) return r.err;
    if (r.response.status != 200) return Error::make(r.response.status_text);
    return {};
  }
};

ResidentServer::ResidentServer(ResidentSettings settings) : settings_(settings) { remove_stale_socket_dirs(); }

ResidentServer::~ResidentServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    server_.reset();
  }
  hv::notify_all(cv_);
  if (idle_thread_.joinable()) idle_thread_.join();
}

pid_t ResidentServer::server_pid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return server_ ? server_->proc->pid() : -1;
}

void ResidentServer::stop_locked() { server_.reset(); }

void ResidentServer::release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!server_) return;
  logf("llamacpp: stopped llama-server for %s to free its memory", server_->model);
  stop_locked();
}

void ResidentServer::idle_watch() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!closing_) {
    if (!server_ || busy_) {
      cv_.wait(lock);
      continue;
    }
    Clock::time_point until = saturating_add(last_used_, settings_.idle_stop);
    if (Clock::now() < until) {
      // Until the idle time is up, or a unit, a release or the close changes the picture.
      (void)hv::wait_until(cv_, lock, until, [&] {
        return closing_ || !server_ || busy_ || saturating_add(last_used_, settings_.idle_stop) != until;
      });
      continue;
    }
    logf("llamacpp: stopped llama-server for %s after %s without units", server_->model,
         format_duration(settings_.idle_stop));
    stop_locked();
  }
}

Result<std::unique_ptr<ResidentServer::Instance>> ResidentServer::start_locked(const Context& ctx, const ServerJob& job) {
  auto inst = std::make_unique<Instance>();
  inst->program = job.program;
  inst->model = job.model_path;
  Result<std::string> dir = make_socket_dir();
  if (!dir) return fail(errorf("llamacpp: start llama-server: %w", dir.error()));
  inst->dir = *dir;
  std::string socket = inst->dir + "/" + std::string(kSocketName);
  // One slot: units come one at a time, and a single slot gets the whole context, as the
  // completion program does.
  std::vector<std::string> argv = {job.program, "-m", job.model_path, "--host", socket, "-np", "1"};
  argv.insert(argv.end(), job.extra_args.begin(), job.extra_args.end());

  HttpOptions o;
  o.unix_socket = socket;
  o.proxy = ProxyMode::kNone;
  o.http2 = false;
  o.keepalive = std::chrono::seconds(0);
  inst->http = std::make_unique<HttpClient>(o);

  Clock::time_point begun = Clock::now();
  Result<std::unique_ptr<KeptProcess>> proc = KeptProcess::start(argv, settings_.output_ring);
  if (!proc) return fail(errorf("llamacpp: start llama-server: %w", proc.error()));
  inst->proc = std::move(*proc);

  Clock::time_point deadline = saturating_add(begun, settings_.start_limit);
  for (;;) {
    if (ctx.done()) return fail(errorf("llamacpp: %s cancelled while loading the model: %w", job.program, ctx.err()));
    if (std::optional<ExitStatus> st = inst->proc->status()) {
      return fail(errorf("llamacpp: %s exited before it was ready: %s (stderr: %s)", job.program, st->text(),
                         inst->stderr_tail()));
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      return fail(errorf("llamacpp: %s not ready after %s (stderr: %s)", job.program,
                         format_duration(settings_.start_limit), inst->stderr_tail()));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (!inst->health(ctx, std::min(left, settings_.health_limit))) break;
    auto wait = std::min(settings_.ready_poll, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    (void)sleep_for(ctx, wait);  // a cancel is seen at the top of the loop
  }
  logf("llamacpp: llama-server for %s ready in %s", job.model_path,
       format_duration(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun)));
  return inst;
}

Result<Response> ResidentServer::complete(const Context& ctx, const ServerJob& job) {
  std::unique_lock<std::mutex> lock(mu_);
  busy_ = true;
  struct Done {
    ResidentServer& s;
    ~Done() {
      s.busy_ = false;
      s.last_used_ = Clock::now();
      hv::notify_all(s.cv_);
    }
  } done{*this};

  if (server_ && (server_->model != job.model_path || server_->program != job.program)) {
    logf("llamacpp: stopping llama-server for %s to load %s", server_->model, job.model_path);
    stop_locked();
  }
  if (server_) {
    // A kept server must still be there and answer before a unit is trusted to it.
    std::string why;
    if (std::optional<ExitStatus> st = server_->proc->status()) {
      why = sprintf("exited while idle (%s)", st->text());
    } else if (Error err = server_->health(ctx, settings_.health_limit)) {
      if (ctx.done()) {
        // The unit ended (its lease, often shorter than the check's limit) before the server
        // answered. A server that answers at all does so in milliseconds: one still silent is
        // taken for hung, or every following unit would wait on it in turn and be abandoned.
        log_warnf("llamacpp: stopped llama-server for %s: no answer to its health check before the unit ended; the next "
             "unit starts a new one",
             server_->model);
        stop_locked();
        return fail(errorf("llamacpp: %s cancelled mid-inference: %w", job.program, ctx.err()));
      }
      why = sprintf("did not answer its health check within %s: %v", format_duration(settings_.health_limit), err);
    }
    if (!why.empty()) {
      logf("llamacpp: llama-server for %s %s; starting a new one", server_->model, why);
      stop_locked();
    }
  }
  if (!server_) {
    // The idle watch starts with the first server: before it there is nothing to stop.
    if (!idle_thread_.joinable()) {
      Result<std::thread> t = start_thread("idle watch", [this] { idle_watch(); });
      if (!t) return fail(errorf("llamacpp: %w", t.error()));
      idle_thread_ = std::move(*t);
    }
    Result<std::unique_ptr<Instance>> started = start_locked(ctx, job);
    if (!started) return fail(started.error());
    server_ = std::move(*started);
  }

  Instance& s = *server_;
  HttpRequest req;
  req.method = "POST";
  req.url = s.url("/completion");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = completion_body(job);
  // The answer holds the completion, JSON-escaped (at most six bytes for one), and a few numbers.
  const size_t cap = static_cast<size_t>(job.output_limit) * 6 + kErrorBodyLimit;
  std::string body;
  bool over = false;
  HttpSink sink;
  sink.body = [&](std::string_view piece) -> Error {
    if (body.size() + piece.size() > cap) {
      over = true;
      return Error::make("answer too long");
    }
    body.append(piece);
    return {};
  };
  HttpResult r = s.http->send(ctx, req, sink);

  if (ctx.done()) {
    // The transfer's end closed the connection: the server stops generating and stays for the
    // next unit.
    return fail(errorf("llamacpp: %s cancelled mid-inference: %w", job.program, ctx.err()));
  }
  if (over) {
    return fail(errorf("llamacpp: %s answer longer than %d bytes", job.program, static_cast<int64_t>(cap)));
  }
  if (r.err || !r.got_response()) {
    // The connection broke: the server died, or is in a state not worth keeping.
    Error err;
    if (std::optional<ExitStatus> st = s.proc->wait_for(kExitGrace)) {
      err = errorf("llamacpp: %s failed: %s (stderr: %s)", job.program, st->text(), s.stderr_tail());
      log_warnf("llamacpp: llama-server for %s exited mid-unit (%s); the next unit starts a new one", s.model, st->text());
      stop_locked();
    } else {
      err = errorf("llamacpp: %s request failed: %w (stderr: %s)", job.program, r.err, s.stderr_tail());
      log_warnf("llamacpp: stopped llama-server for %s after a failed request; the next unit starts a new one", s.model);
      stop_locked();
    }
    return fail(err);
  }
  if (r.response.status != 200) {
    return fail(errorf("llamacpp: %s answered %s: %s", job.program, r.response.status_text, server_error_message(body)));
  }
  Result<ServerAnswer> a = parse_server_answer(body);
  if (!a) return fail(errorf("llamacpp: %s answer: %w", job.program, a.error()));

  // The completion goes through the same cap and cleaning as a run's standard output.
  CappedBuffer out{.limit = job.output_limit};
  out.write(a->content);
  std::string text = clean_server_answer(out.string(), job.prompt);
  if (text.empty()) return fail(errorf("llamacpp: %s produced no output (stderr: %s)", job.program, s.stderr_tail()));
  Response resp;
  int64_t in = a->evaluated > 0 ? a->evaluated : a->prompt_n;
  int64_t gen = a->predicted > 0 ? a->predicted : a->predicted_n;
  resp.tokens_in = in > 0 ? in : estimate_tokens(job.prompt);
  resp.tokens_out = gen > 0 ? gen : estimate_tokens(text);
  resp.text = std::move(text);
  return resp;
}

}  // namespace hv::executor
