// Fixtures shared by the unit-execution and work-loop tests: a scripted control plane on loopback,
// a log capture, backends whose behaviour a test writes, and fake presence probes.
#pragma once

#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent/presence.h"
#include "agent/unit.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "client/client.h"
#include "executor/executor.h"
#include "support/temp_dir.h"

namespace hv::agent {

// gtest shows an ending by its name.
inline void PrintTo(UnitEnding ending, std::ostream* os) { *os << ending_name(ending); }

}  // namespace hv::agent

namespace hv::agent::testing {

// A control plane that answers polls from a queue (204 once it is empty) and results with a fixed
// status, and remembers what it was sent. Signatures are not checked: the client's own tests do.
class TestPlane {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  TestPlane() {
    server_.Post("/node/poll", [this](const httplib::Request&, httplib::Response& res) {
      std::function<void()> hook;
      Answer a{204, ""};
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++polls_;
        hook = on_poll;
        if (!polls_queue_.empty()) {
          a = polls_queue_.front();
          polls_queue_.pop_front();
        }
      }
      if (hook) hook();
      res.status = a.status;
      if (!a.body.empty()) res.set_content(a.body, "application/json");
    });
    server_.Post("/node/result", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void()> hook;
      Answer a;
      {
        std::lock_guard<std::mutex> lock(mu_);
        results_.push_back(nlohmann::json::parse(req.body, nullptr, false));
        hook = on_result;
        a = result_answer_;
      }
      if (hook) hook();
      res.status = a.status;
      if (!a.body.empty()) res.set_content(a.body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestPlane() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  client::Client client() const { return client::make_client(url(), "node-1", std::string(64, 'a')); }

  void queue_poll(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    polls_queue_.push_back({status, std::move(body)});
  }
  void queue_unit(const nlohmann::json& unit) { queue_poll(200, unit.dump()); }
  void answer_results(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    result_answer_ = {status, std::move(body)};
  }
  int polls() {
    std::lock_guard<std::mutex> lock(mu_);
    return polls_;
  }
  std::vector<nlohmann::json> results() {
    std::lock_guard<std::mutex> lock(mu_);
    return results_;
  }

  // Run on the server's thread when a poll or a result arrives, before the answer.
  std::function<void()> on_poll;
  std::function<void()> on_result;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::deque<Answer> polls_queue_;
  Answer result_answer_{200, ""};
  int polls_ = 0;
  std::vector<nlohmann::json> results_;
};

// Sends the log to a temporary file for the test's lifetime.
class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/hv-unit-log-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    set_log_fd(fd_);
  }
  ~LogCapture() {
    set_log_fd(-1);
    close(fd_);
    unlink(path_.c_str());
  }
  // The messages, without the "hv-agent: date time " prefix.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    Result<std::string> text = read_file(path_);
    if (!text) return out;
    size_t pos = 0;
    while (pos < text->size()) {
      size_t nl = text->find('\n', pos);
      if (nl == std::string::npos) nl = text->size();
      std::string line = text->substr(pos, nl - pos);
      pos = nl + 1;
      // "hv-agent: YYYY/MM/DD HH:MM:SS " is 30 bytes.
      out.push_back(line.size() >= 30 ? line.substr(30) : line);
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// A backend whose run() a test supplies.
struct FnExecutor : executor::Executor {
  using RunFn = std::function<Result<executor::Response>(const Context&, const std::string&, const executor::Request&)>;
  std::string label = "llamacpp";
  RunFn fn;
  mutable std::atomic<int> runs{0};

  FnExecutor(std::string n, RunFn f) : label(std::move(n)), fn(std::move(f)) {}
  std::string name() const override { return label; }
  // Labelled "stub", it stands in for the stub backend, which runs without a model file.
  bool needs_model() const override { return label != "stub"; }
  Result<executor::Response> run(const Context& ctx, const std::string& model_path,
                                 const executor::Request& req) const override {
    ++runs;
    return fn(ctx, model_path, req);
  }
};

// Waits for the context up to `limit`; answers like a backend that was cut short.
inline Result<executor::Response> wait_for_end(const Context& ctx, std::chrono::milliseconds limit) {
  if (ctx.wait_for(limit)) return fail(errorf("test: cancelled: %w", ctx.err()));
  return executor::Response{"late answer", 1, 2};
}

// Probes with fixed answers that count how often they are asked.
struct FakeProbes {
  std::atomic<double> idle{1e9};
  std::atomic<bool> gpu_busy{false};
  std::atomic<int> calls{0};

  Probes probes() {
    return Probes{[this]() -> Result<double> {
                    ++calls;
                    return idle.load();
                  },
                  [this]() -> Result<bool> {
                    ++calls;
                    return gpu_busy.load();
                  }};
  }
};

inline std::string join(const std::vector<std::string>& lines) { return hv::join(lines, "\n"); }

inline std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(md, len);
}

using hv::testing::TempDir;

}  // namespace hv::agent::testing
