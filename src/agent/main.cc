// hv-agent: lends this machine's idle GPU to the control plane.
#include <signal.h>

#include <string>
#include <vector>

#include "agent/options.h"
#include "agent/run.h"
#include "base/context.h"
#include "base/log.h"

int main(int argc, char** argv) {
  using namespace hv;
  // A control plane or a child that closes its end of a pipe must not kill the agent.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto opts = agent::parse_options(args);
  if (!opts) {
    if (opts.error().same(agent::err_help())) return 0;
    fatal_message(opts.error().text());
  }

  // Signals are blocked here, before any other thread exists, so that every thread inherits the
  // mask and only the watcher receives them.
  auto watched = signal_context(Context::background());
  if (!watched) fatal_message(watched.error().text());
  auto [sigctx, stop_signals] = std::move(*watched);
  Context stop = sigctx;
  CancelFunc stop_deadline;
  if (opts->max_runtime.count() > 0) {
    auto [ctx, cancel] = with_timeout(sigctx, opts->max_runtime);
    stop = ctx;
    stop_deadline = std::move(cancel);
  }
  return agent::finish(agent::run(stop, *opts));
}
