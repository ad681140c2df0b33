#include "agent/run.h"

#include <cstdlib>
#include <optional>
#include <thread>

#include <unistd.h>

#include "agent/control_server.h"
#include "agent/metrics_file.h"
#include "agent/owner_holds.h"
#include "agent/pause.h"
#include "agent/startup.h"
#include "agent/status.h"
#include "agent/work_loop.h"
#include "base/control_path.h"
#include "base/duration.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/service_notify.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "client/client.h"
#include "executor/llamacpp.h"
#include "executor/stub.h"
#include "machine/nvml.h"
#include "modelcache/cache.h"
#include "updater/updater.h"

#include <hv/build_config.h>

namespace hv::agent {

// parse_options has refused every --executor but "stub" and "llamacpp". The llama.cpp backend's
// mode is HV_LLAMA_RESIDENT's: 1 keeps a llama-server loaded between units, 0 runs the completion
// program once per unit; unset or blank, the server is kept wherever one is installed, since the
// completion programs of current llama.cpp lose their output at exit now and then, which a server
// answering over HTTP never does. HV_LLAMA_RESIDENT_IDLE, when set and not blank, replaces the
// server's idle time.
hv::Result<std::unique_ptr<executor::Executor>> new_executor(const Options& opts, std::optional<ModeChoice>* choice) {
  if (opts.executor_kind != "llamacpp") return std::make_unique<executor::StubExecutor>();
  auto e = std::make_unique<executor::LlamaCppExecutor>();
  e->bin_path = opts.llama_bin;
  std::string mode(trim_space(get_env("HV_LLAMA_RESIDENT")));
  if (mode != "" && mode != "0" && mode != "1") {
    return fail(errorf("HV_LLAMA_RESIDENT: invalid value %q: want 1 (keep llama-server) or 0 (one run per unit)", mode));
  }
  bool resident = mode == "1";
  if (mode.empty()) {
    ModeChoice chose{e->installed_server(), e->program(), !trim_space(e->bin_path).empty()};
    resident = chose.server.has_value();
    if (choice) *choice = std::move(chose);
  }
  if (resident) {
    executor::ResidentSettings s;
    std::string idle = env_or("HV_LLAMA_RESIDENT_IDLE", "");
    if (!idle.empty()) {
      std::optional<std::chrono::nanoseconds> d = parse_duration(idle);
      if (!d || d->count() <= 0) return fail(errorf("HV_LLAMA_RESIDENT_IDLE: invalid duration %q", idle));
      s.idle_stop = std::chrono::ceil<std::chrono::milliseconds>(*d);
    }
    e->resident = std::make_shared<executor::ResidentServer>(s);
  }
  return e;
}

std::string mode_line(const ModeChoice& choice) {
  if (choice.server) {
    return sprintf("llamacpp: units go to %s, kept running between units (HV_LLAMA_RESIDENT=0: one run of %s per unit)",
                   *choice.server, choice.program);
  }
  return sprintf("llamacpp: one run of %s per unit (no llama-server installed %s)", choice.program,
                 choice.named ? "beside it" : "beside it or in $PATH");
}

hv::Result<state::State> load_identity(const std::string& path) {
  auto st = state::load(path);
  if (st) return st;
  if (is(st.error(), err_not_exist())) return state::State{};
  return fail(errorf("load identity: %w", st.error()));
}

namespace {

// The self-update task runs on a thread of its own beside the start-up and the work loop. It
// ends with them: run() stops and joins it before returning, so that no update is half-way
// through a download or a swap while the process exits.
class SelfUpdateTask {
 public:
  SelfUpdateTask() = default;
  // Starts the loop unless it is turned off; an error when its thread cannot start.
  Error start(const Context& parent, const Options& opts, const state::State& st, MetricsBoard* metrics) {
    if (opts.no_selfupdate) return {};
    if (get_env("HV_NO_SELFUPDATE") == "1") return {};
    updater::Settings s;
    s.base_url = opts.api;
    s.version = build::kVersion;
    s.channel = opts.channel;
    s.node_id = [id = st.node_id] { return id; };
    s.busy = [] { return busy_flag().load(); };
    s.public_key = build::kReleasePubKey;
    s.on_phase = [metrics](updater::Phase phase) { record_selfupdate(metrics, phase); };
    s.on_cycle = [metrics](const Error& err) { record_selfupdate_check(metrics, err); };
    auto [ctx, cancel] = with_cancel(parent);
    Result<std::thread> t = start_thread("self-update", [ctx = ctx, s = std::move(s)] { updater::run(ctx, s); });
    if (!t) {
      cancel();
      return t.error();
    }
    cancel_ = std::move(cancel);
    thread_ = std::move(*t);
    return {};
  }
  ~SelfUpdateTask() {
    if (!thread_.joinable()) return;
    cancel_();
    updater::close_restarts();
    thread_.join();
  }
  SelfUpdateTask(const SelfUpdateTask&) = delete;
  SelfUpdateTask& operator=(const SelfUpdateTask&) = delete;

 private:
  CancelFunc cancel_;
  std::thread thread_;
};

// The metrics file named by HV_METRICS_FILE, written while run() runs: the board the rest of run()
// feeds, and its writer when there is a file to write. Declared before everything that feeds it,
// so that it is written a last time after they have all ended.
struct MetricsTask {
  MetricsBoard board;
  std::unique_ptr<MetricsWriter> writer;

  MetricsTask(const Options& opts, const executor::Executor& backend) : board(initial_metrics(opts, backend)) {}
  // Starts the writer when path names a file ("" for none); an error when its thread cannot start.
  Error start(const std::string& path) {
    if (path.empty()) return {};
    Result<std::unique_ptr<MetricsWriter>> started = MetricsWriter::start(board, path);
    if (!started) return started.error();
    writer = std::move(*started);
    return {};
  }

  // The file HV_METRICS_FILE names, a per-GPU instance's own (HV_INSTANCE), or "" for none; an
  // error where it would overwrite the agent's own files.
  static Result<std::string> file_path(const Options& opts) {
    std::string path = env_or("HV_METRICS_FILE", "");
    if (path.empty()) return path;
    path = instance_metrics_path(path, env_or("HV_INSTANCE", ""));
    Result<std::string> config = state::config_dir();
    if (Error err = check_metrics_path(path, opts.state_path, opts.models_dir, config ? *config : "")) return fail(err);
    return path;
  }
  // The board to feed: hv-agentctl status reads it as well as the file's writer.
  MetricsBoard* feed() { return &board; }

  static Metrics initial_metrics(const Options& opts, const executor::Executor& backend) {
    Metrics m;
    m.version = build::kVersion;
    m.backend = backend.name();
    m.channel = opts.channel.empty() ? "stable" : opts.channel;  // as the self-update reads it
    m.start_time = unix_now();
    return m;
  }
};

}  // namespace

Error run(const Context& stop, const Options& opts, const LoopPacing& pacing) {
  machine::bound_nvml(stop);  // a hung NVML call must not hold the stop
  std::optional<ModeChoice> mode;
  hv::Result<std::unique_ptr<executor::Executor>> made = new_executor(opts, &mode);
  if (!made) return made.error();
  std::unique_ptr<executor::Executor> backend = std::move(*made);
  Result<std::vector<Hold>> holds = owner_holds(opts);
  if (!holds) return holds.error();
  // A pause asked for by hand (hv-agentctl pause), kept beside the identity; asked first, as the
  // most deliberate of the reasons.
  Pause pause(path_join(path_dir(opts.state_path), "pause.json"), [] { return busy_flag().load(); });
  pause.load();
  holds->insert(holds->begin(), pause.hold());
  auto shared_holds = std::make_shared<Holds>(std::move(*holds));
  Result<std::string> control_path = agent_control_socket(geteuid() == 0);
  if (!control_path) return control_path.error();
  modelcache::Cache cache(opts.models_dir);
  Result<std::string> metrics_file = MetricsTask::file_path(opts);
  if (!metrics_file) return metrics_file.error();
  MetricsTask metrics_task(opts, *backend);
  if (Error err = metrics_task.start(*metrics_file)) return err;
  MetricsBoard* metrics = metrics_task.feed();
  record_model_cache(metrics, cache);
  client::Client c = client::make_client(opts.api, "", "");

  auto loaded = load_identity(opts.state_path);
  if (!loaded) return loaded.error();
  state::State st = std::move(*loaded);

  std::string claim_code;
  // A node enrolled for an auto-claim that a crash interrupted keeps its saved claim code: it is
  // claimed now, with the same identity, and no second node is enrolled. (A claim that did reach
  // the control plane before the crash is answered "already claimed", which counts as done.)
  const bool claim_pending = !opts.claim_owner.empty() && !st.claimed && !st.claim_code.empty();
  bool skip_enroll =
      st.enrolled() && (st.claimed || claim_pending || (!opts.enroll_only && opts.claim_owner.empty()));
  if (!skip_enroll) {
    auto code = enroll(stop, c, st, opts.state_path, !opts.claim_owner.empty());
    if (!code) return code.error();
    claim_code = *code;
  } else if (claim_pending) {
    claim_code = st.claim_code;
  }
  c.node_id = st.node_id;
  c.secret = st.secret;
  record_node(metrics, st.node_id);

  SelfUpdateTask self_update;
  if (Error err = self_update.start(stop, opts, st, metrics)) return err;

  if (!opts.claim_owner.empty() && !st.claimed) {
    if (claim_code.empty()) return Error::make("auto-claim: no claim code available for an unclaimed node");
    if (Error err = c.claim(stop, opts.claim_owner, claim_code)) return errorf("auto-claim: %w", err);
    st.claimed = true;
    st.claim_code.clear();
    if (Error err = state::save(opts.state_path, st)) return errorf("save identity to %s: %w", opts.state_path, err);
    logf("node %s auto-claimed by its owner", st.node_id);
  } else if (!claim_code.empty()) {
    print_claim_code(st.node_id, claim_code, opts.state_path);
  }

  if (opts.enroll_only) {
    if (st.claimed) logf("node %s is already claimed; nothing to do", st.node_id);
    return {};
  }

  logf("node %s, backend %s, api %s", st.node_id, backend->name(), opts.api);
  std::unique_ptr<ControlServer> control;
  if (control_path->empty()) {
    logf("no control socket for hv-agentctl: neither RUNTIME_DIRECTORY nor XDG_RUNTIME_DIR is set (HV_CONTROL_SOCKET "
         "names one)");
  } else if (Result<std::unique_ptr<ControlServer>> started =
                 ControlServer::start(*control_path, ControlParts{*metrics, pause, *shared_holds}, own_peers())) {
    control = std::move(*started);
    logf("control socket for hv-agentctl at %s", *control_path);
  } else {
    logf("no control socket for hv-agentctl: %v", started.error());
  }
  if (mode) log_message(mode_line(*mode));
  // The identity is in hand: a service manager counts the start-up as done, and from here on its
  // watchdog (where it keeps one) expects to hear from the agent.
  service_notifier().ready(st.claimed ? status_words(Activity::kStarting)
                                      : status_words(Activity::kWaitingForClaim, claim_code));
  record_claim(metrics, !st.claimed, claim_code);
  if (Error err = activate(stop, c, cache, st, opts.state_path, claim_code)) return err;
  record_claim(metrics, false, "");
  {
    // Downloads and the benchmark take what they take; each is bounded by its own time limits.
    WatchdogKeeper keep_alive(service_notifier(), stop);
    if (!opts.preloads.empty()) tell_status(Activity::kPreloading);
    if (Error err = preload(stop, c, cache, opts.preloads)) return err;
    record_model_cache(metrics, cache);
    tell_status(Activity::kMeasuring);
    if (std::optional<machine::GpuInfo> gpu = report_capabilities(stop, c, *backend, cache)) {
      record_gpu_memory(metrics, gpu->vram_mb);
      record_gpu_name(metrics, gpu->name);
    }
  }

  Probes probes = session_probes(opts.idle_threshold);
  probes.holds = shared_holds;
  UnitEnv env{c, *backend, cache, path_join(path_dir(opts.state_path), "outputs"), opts, probes};
  if (backend->starts_program()) {
    env.find_program = [b = backend.get()] { return b->find_program(); };
  }
  return work_loop(stop, env, pacing, metrics);
}

int finish(const Error& err) {
  if (!err) return 0;
  if (is_context_error(err)) {
    (void)service_notifier().send("STOPPING=1");  // a manager that cannot be told sees the exit all the same
    log_message("stopped");
    return 0;
  }
  fatal_message(err.text());
}

}  // namespace hv::agent
