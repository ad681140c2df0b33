// The resident mode of the llama.cpp backend: one llama-server kept running with the model of the
// last unit, so that a unit for the same model skips the load (reading the file, and on a GPU
// copying it into GPU memory) that every run of the completion program pays.
//
// The server is the agent's child (base/kept_process.h: its own process group, killed with the
// agent however the agent ends) and listens on a Unix socket in a directory of mode 0700, so that
// no other user of the machine can reach it. A unit goes to it as one POST /completion with the
// prompt, token budget and temperature the completion program's command line would carry; ending
// the unit's context closes the connection, and the server stops generating. The server is
// stopped when a unit needs another model, when the backend is released (the machine's owner is
// back: the GPU memory is theirs at once), after an idle time without units, and when this object
// goes. One that dies, or does not answer its health check, is killed and a new one started for the
// next unit, with a log line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "executor/executor.h"

namespace hv::executor {

struct ResidentSettings {
  // A server without units this long is stopped.
  std::chrono::milliseconds idle_stop = std::chrono::minutes(5);
  // From the start to a ready health endpoint: reading a large model from a slow disk takes minutes.
  std::chrono::milliseconds start_limit = std::chrono::minutes(10);
  // How long a kept server has to answer its health check before a unit is sent to it.
  std::chrono::milliseconds health_limit = std::chrono::seconds(10);
  // Between two health checks while the server loads its model.
  std::chrono::milliseconds ready_poll = std::chrono::milliseconds(50);
  // What is kept of the server's standard output and error for a failure message.
  size_t output_ring = 64 << 10;
};

// What a unit asks of the server and where the server comes from.
struct ServerJob {
  std::string program;                  // the llama-server to start, as found
  std::vector<std::string> extra_args;  // given to the server after the agent's own
  std::string model_path;
  std::string prompt;
  int64_t max_tokens = 0;
  double temperature = 0;
  int64_t output_limit = 0;  // the completion's cap, as for a run's standard output
};

// Removes the socket directories that agents of this user left behind when they were killed
// (named "hv-llama-PID-XXXXXX" with the pid of a process that is gone, and owned by this user),
// with the socket in each; a live agent's are left alone, as is anything else. ResidentServer
// calls it as it is made.
void remove_stale_socket_dirs();

class ResidentServer {
 public:
  explicit ResidentServer(ResidentSettings settings = {});
  // Stops the server, if one runs.
  ~ResidentServer();
  ResidentServer(const ResidentServer&) = delete;
  ResidentServer& operator=(const ResidentServer&) = delete;

  // Runs one completion on a server for job.model_path, starting one (or replacing one for
  // another model, or one that died or hangs) first when needed.
  Result<Response> complete(const Context& ctx, const ServerJob& job);
  // Stops the server now, if one runs, so that its memory is free (logged).
  void release();

  // The running server's process id, or -1 when none runs (for tests).
  pid_t server_pid() const;

 private:
  struct Instance;
  // Both with mu_ held.
  void stop_locked();
  Result<std::unique_ptr<Instance>> start_locked(const Context& ctx, const ServerJob& job);
  void idle_watch();

  ResidentSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<Instance> server_;
  Clock::time_point last_used_{};
  bool busy_ = false;
  bool closing_ = false;
  std::thread idle_thread_;
};

// Internals, exposed for tests and fuzzing.
// The fields of a /completion answer that are read; 0 where a count is missing.
struct ServerAnswer {
  std::string content;
  int64_t predicted = 0;    // tokens_predicted
  int64_t evaluated = 0;    // tokens_evaluated
  int64_t prompt_n = 0;     // timings.prompt_n
  int64_t predicted_n = 0;  // timings.predicted_n
};
Result<ServerAnswer> parse_server_answer(std::string_view body);
// The message of an error answer ({"error": {"message": ...}}), else the body's end; bounded as
// tail() bounds it.
std::string server_error_message(std::string_view body);

}  // namespace hv::executor
