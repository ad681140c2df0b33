// The second half of an update cycle: download the signed release's executable beside ours, hold
// it to the size limit and the signed digest, wait until no unit runs, swap it in and restart.
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/duration.h"
#include "base/file_ops.h"
#include "base/files.h"
#include "base/format.h"
#include "base/http.h"
#include "base/process.h"
#include "base/publish.h"
#include "base/service_notify.h"
#include "base/text.h"
#include "base/unicode.h"
#include "updater/internal.h"

namespace hv::updater {

namespace {

using std::chrono::seconds;

// No overall time-out (a large artifact on a slow line takes what it takes) and no proxy: the
// artifact host is reached directly.
HttpOptions artifact_options() {
  HttpOptions o;
  o.tls_handshake_timeout = seconds(30);
  o.response_header_timeout = seconds(60);
  o.idle_conn_timeout = seconds(90);
  o.follow_redirects = true;
  o.max_redirects = 10;
  o.proxy = ProxyMode::kNone;
  o.receive_buffer = 512 * 1024;
  return o;
}

// The agent's own arguments after the program name, as the kernel holds them.
std::vector<std::string> own_args() {
  std::vector<std::string> args;
  auto raw = read_file("/proc/self/cmdline");
  if (!raw) return args;
  size_t pos = 0;
  bool first = true;
  while (pos < raw->size()) {
    size_t end = raw->find('\0', pos);
    if (end == std::string::npos) end = raw->size();
    if (!first) args.emplace_back(raw->substr(pos, end - pos));
    first = false;
    pos = end + 1;
  }
  return args;
}

// Waits until the node is idle and holds the work loop (hold_work) from then on; the caller
// releases it. A poll under way counts as work too, since it may bring a unit.
hv::Error wait_idle(const Context& ctx, const Settings& s) {
  if (ctx.done()) return ctx.err();
  auto busy = [&] { return s.busy && s.busy(); };
  bool unit_running = busy();
  if (!unit_running && hold_work()) return {};
  if (unit_running) say(s, "selfupdate: verified update staged; waiting for the current work unit to finish");
  // The flag is read on ticks only, so a node found busy waits at least one tick.
  const Clock::time_point deadline = Clock::now() + s.idle_wait;
  Clock::time_point tick = Clock::now() + s.idle_tick;
  for (;;) {
    bool is_tick = tick < deadline;
    Clock::time_point wake = is_tick ? tick : deadline;
    if (ctx.wait_for(wake - Clock::now())) return ctx.err();
    if (!is_tick) {
      return errorf("node still busy after %s — deferring update to the next cycle", format_duration(s.idle_wait));
    }
    if (!busy() && hold_work()) return {};
    tick += s.idle_tick;
  }
}

hv::Error link_path(const std::string& from, const std::string& to) {
  if (file_ops().link(from.c_str(), to.c_str()) != 0) return errorf("link %s %s: %w", from, to, errno_error(errno));
  return {};
}

}  // namespace

// The backup is a second name of the running executable, and the new file then takes the
// executable's name in one rename: the path never stands empty, so a crash or a concurrent start
// between the steps still finds a complete program there. Each step is synced before the next,
// so that a power cut keeps them in this order too: the backup before the rename, and the rename
// before the restart.
hv::Error swap_in(const std::string& exe, TempFile& temp) {
  const std::string backup = exe + ".old";
  (void)remove_path(backup);  // an old backup, replaced by the link below
  if (hv::Error err = link_path(exe, backup)) return errorf("swap step 1: %w", err);
  if (hv::Error err = sync_dir(path_dir(exe))) {
    (void)remove_path(backup);  // roll back; the step's own error is what is reported
    return errorf("swap step 1: %w", err);
  }
  if (hv::Error err = temp.publish(exe)) {
    // In place, but perhaps not for good: not started, the old program stays the one running.
    if (publish_step(err) == PublishStep::kSyncDir) return errorf("swap step 3: %w", err);
    // The executable never left its path; dropping the new backup leaves the files as before.
    (void)remove_path(backup);  // roll back; the step's own error is what is reported
    return errorf("swap step 2 (rolled back): %w", err);
  }
  return {};
}

namespace {

// Replaces this process's program with argv, keeping its id: the new program starts with no
// signal blocked and with none of this one's files but standard input, output and error. Returns
// only when the program cannot be started.
hv::Error exec_in_place(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);  // the mask would outlive the program that set it
  // Files opened without O_CLOEXEC (a library's) would stay open, unused, in the new program.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // best effort: without it the files stay open
  ::execv(argv[0].c_str(), args.data());
  return errorf("exec %s: %w", argv[0], errno_error(errno));
}

// Under a service manager the new program takes this process's place: a copy started beside it
// would be killed with it as its main process exits, and the manager would start the new file only
// after its restart delay. The manager is told first, so that it waits for the new program's
// READY=1 instead of taking the exec for a failure. Elsewhere a new process starts and this one
// exits.
[[noreturn]] void restart(const Settings& s, const std::string& exe, const std::string& new_version) {
  std::vector<std::string> argv{exe};
  for (std::string& a : own_args()) argv.push_back(std::move(a));
  if (under_service_manager()) {
    ServiceNotifier notifier;  // the environment as it is now, whatever the process used before
    notifier.reloading(sprintf("restarting into version %s", new_version));
    hv::Error err = exec_in_place(argv);
    say(s, sprintf("selfupdate: restart in place failed (%v); exiting so the service manager starts the new binary", err),
        Severity::kError);
    ::_exit(0);
  }
  auto pid = spawn_detached(argv);
  if (!pid) {
    say(s, sprintf("selfupdate: restart spawn failed (%v); exiting so the supervisor starts the new binary", pid.error()),
        Severity::kError);
  }
  // Nothing else runs on the way out: no clean-up, no unit finished.
  ::_exit(0);
}

}  // namespace

hv::Error apply(const Context& ctx, const Settings& s, const std::string& new_version, const std::string& url,
                const std::string& sha256) {
  auto exe = resolve_exe(s);
  if (!exe) return exe.error();
  const std::string dir = path_dir(*exe);
  // Removed on every way out but the swap.
  auto created = TempFile::create(dir, kUpdateTempPattern);
  if (!created) return errorf("cannot write next to the binary (%s): %w", dir, created.error());
  TempFile temp = std::move(*created);
  File& f = temp.file();

  // One pass: each piece goes to the file and into the hash. A body over the limit is cut off
  // there rather than read whole.
  const Error not_ok = Error::make("artifact status");
  const Error too_big = Error::make("artifact too big");
  Sha256 hash;
  int64_t received = 0;
  HttpSink sink;
  sink.head = [&](const HttpResponse& r) -> Error { return r.status == 200 ? Error{} : not_ok; };
  sink.body = [&](std::string_view piece) -> Error {
    received += static_cast<int64_t>(piece.size());
    if (received > kMaxArtifactBytes) return too_big;
    if (hv::Error err = f.write_all(piece)) return err;
    hash.update(piece);
    return {};
  };
  HttpRequest req;
  req.url = url;
  HttpClient client(artifact_options());
  HttpResult res = client.send(ctx, req, sink);
  if (!res.got_response()) return res.err;
  if (res.response.status != 200) return errorf("artifact download: HTTP %d", res.response.status);
  if (res.err.same(too_big)) return errorf("artifact exceeds %d bytes — refusing", kMaxArtifactBytes);
  if (res.err) return res.err;

  if (hv::Error err = f.sync()) return err;
  std::string got = hash.hex();
  if (!equal_fold(got, sha256)) {
    return errorf("REFUSING update %s: sha256 mismatch (got %s want %s)", new_version, got, sha256);
  }
  if (hv::Error err = chmod_path(temp.path(), 0755)) return err;
  if (hv::Error err = wait_idle(ctx, s)) return err;
  struct Release {
    ~Release() { release_work(); }  // the restart does not return: only a swap that failed or a stop get here
  } release;
  return swap_and_restart(
      ctx, [&] { return swap_in(*exe, temp); },
      [&] {
        say(s, sprintf("selfupdate: %s -> %s applied, restarting", s.version, new_version));
        restart(s, *exe, new_version);
      });
}

}  // namespace hv::updater
