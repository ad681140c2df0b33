#include "agent/run.h"

#include <cstdlib>
#include <thread>

#include "agent/startup.h"
#include "agent/version.h"
#include "agent/work_loop.h"
#include "base/files.h"
#include "base/log.h"
#include "client/client.h"
#include "executor/llamacpp.h"
#include "executor/stub.h"
#include "modelcache/cache.h"
#include "updater/updater.h"

#include <hv/build_config.h>

namespace hv::agent {

hv::Result<std::unique_ptr<executor::Executor>> newExecutor(const Options& opts) {
  if (opts.executorKind == "stub") return std::make_unique<executor::StubExecutor>();
  if (opts.executorKind == "llamacpp") {
    auto e = std::make_unique<executor::LlamaCppExecutor>();
    e->BinPath = opts.llamaBin;
    return e;
  }
  return fail(errorf("unknown executor %q", opts.executorKind));
}

hv::Result<state::State> loadIdentity(const std::string& path) {
  auto st = state::Load(path);
  if (st) return st;
  if (is(st.error(), ErrNotExist())) return state::State{};
  return fail(errorf("load identity: %w", st.error()));
}

namespace {

// The self-update task runs on a thread of its own beside the start-up and the work loop. It
// ends with them: run() stops and joins it before returning, so that no update is half-way
// through a download or a swap while the process exits.
class SelfUpdateTask {
 public:
  SelfUpdateTask(const Context& parent, const Options& opts, const state::State& st) {
    if (opts.noSelfupdate) return;
    const char* env = std::getenv("HV_NO_SELFUPDATE");
    if (env && std::string_view(env) == "1") return;
    updater::Settings s;
    s.baseURL = opts.api;
    s.version = kAgentVersion;
    s.channel = opts.channel;
    s.nodeID = [id = st.NodeID] { return id; };
    s.busy = [] { return busyFlag().load(); };
    s.publicKey = build::kReleasePubKey;
    auto [ctx, cancel] = with_cancel(parent);
    cancel_ = std::move(cancel);
    thread_ = std::thread([ctx = ctx, s = std::move(s)] { updater::Run(ctx, s); });
  }
  ~SelfUpdateTask() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }
  SelfUpdateTask(const SelfUpdateTask&) = delete;
  SelfUpdateTask& operator=(const SelfUpdateTask&) = delete;

 private:
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace

Error run(const Context& stop, const Options& opts) {
  auto backend = newExecutor(opts);
  if (!backend) return backend.error();
  modelcache::Cache cache(opts.modelsDir);
  client::Client c = client::New(opts.api, "", "");

  auto loaded = loadIdentity(opts.statePath);
  if (!loaded) return loaded.error();
  state::State st = std::move(*loaded);

  std::string claimCode;
  bool skipEnroll = st.Enrolled() && (st.Claimed || (!opts.enrollOnly && opts.claimOwner.empty()));
  if (!skipEnroll) {
    auto code = enroll(stop, c, st, opts.statePath);
    if (!code) return code.error();
    claimCode = *code;
  }
  c.NodeID = st.NodeID;
  c.Secret = st.Secret;

  SelfUpdateTask selfUpdate(stop, opts, st);

  if (!opts.claimOwner.empty() && !st.Claimed) {
    if (claimCode.empty()) return Error::make("auto-claim: no claim code available for an unclaimed node");
    if (Error err = c.Claim(stop, opts.claimOwner, claimCode)) return errorf("auto-claim: %w", err);
    st.Claimed = true;
    if (Error err = state::Save(opts.statePath, &st)) return errorf("save identity to %s: %w", opts.statePath, err);
    logf("node %s auto-claimed by its owner", st.NodeID);
  } else if (!claimCode.empty()) {
    printClaimCode(st.NodeID, claimCode, opts.statePath);
  }

  if (opts.enrollOnly) {
    if (st.Claimed) logf("node %s is already claimed; nothing to do", st.NodeID);
    return {};
  }

  logf("node %s, backend %s, api %s", st.NodeID, (*backend)->Name(), opts.api);
  if (Error err = activate(stop, c, cache, st, opts.statePath)) return err;
  if (Error err = preload(stop, c, cache, opts.preloads)) return err;
  reportCapabilities(stop, c, **backend, cache);

  UnitEnv env{c, **backend, cache, path_join(path_dir(opts.statePath), "outputs"), opts};
  return workLoop(stop, env);
}

int finish(const Error& err) {
  if (!err) return 0;
  if (is_context_error(err)) {
    log_message("stopped");
    return 0;
  }
  fatal_message(err.text());
}

}  // namespace hv::agent
