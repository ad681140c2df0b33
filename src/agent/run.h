// The entry point's start-up sequence: from whatever identity file there is to the work loop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/options.h"
#include "agent/work_loop.h"
#include "base/context.h"
#include "executor/executor.h"
#include "state/state.h"

namespace hv::agent {

// Absent after an enroll-only run or a --once run that completed its unit; the stop context's
// error (possibly wrapped) when stopped; any other error when start-up or the work loop failed.
// The work loop paces itself by `pacing` (tests shorten it).
Error run(const Context& stop, const Options& opts, const LoopPacing& pacing = {});

// How the llama.cpp backend's mode was chosen from what is installed, when HV_LLAMA_RESIDENT left
// it open: the server it keeps, or none (one run of `program` per unit); `named`: the program was
// given with --llama-bin, and only a server beside it counted.
struct ModeChoice {
  std::optional<std::string> server;
  std::string program;
  bool named = false;
};

// The backend the options ask for; `choice`, when given, is set where the mode was chosen from
// what is installed.
hv::Result<std::unique_ptr<executor::Executor>> new_executor(const Options& opts,
                                                             std::optional<ModeChoice>* choice = nullptr);
// The line after the start line that says how units run, for a mode chosen from what is installed.
std::string mode_line(const ModeChoice& choice);
hv::Result<state::State> load_identity(const std::string& path);

// The exit status main gives for run's outcome, after writing "stopped" or the fatal line.
int finish(const Error& err);

}  // namespace hv::agent
