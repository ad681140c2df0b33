// The metrics file: the exposition text, the kinds polls fail by, and the writer's timing and its
// handling of a file it cannot write.
#include "agent/metrics.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent/metrics_file.h"
#include "client/client.h"
#include "unit_fixtures.h"

namespace hv::agent {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

// Every figure set, each unit ending to a different power of two so that each outcome's sum shows
// which endings went into it.
Metrics filled() {
  Metrics m;
  m.version = "0.1.2";
  m.backend = "llama.cpp";
  m.channel = "stable";
  m.start_time = 1797400000;
  m.state = AgentState::kRunning;
  for (size_t i = 0; i < m.units.size(); ++i) m.units[i] = int64_t{1} << i;
  m.tokens_in = 1200;
  m.tokens_out = 3400;
  for (size_t i = 0; i < m.poll_failures.size(); ++i) m.poll_failures[i] = static_cast<int64_t>(i) + 1;
  m.last_poll_success = 1797400100;
  m.last_unit_completed = 1797400050;
  m.model_cache_bytes = 4368491520;
  m.model_cache_models = 2;
  m.gpu_memory_bytes = int64_t{24576} * 1024 * 1024;
  m.selfupdate = SelfUpdateState::kWaiting;
  m.selfupdate_checks_ok = 3;
  m.selfupdate_checks_failed = 1;
  m.selfupdate_last_check = 1797400010;
  return m;
}

TEST(MetricsText, EveryFamilyWithHelpTypeAndItsSamples) {
  EXPECT_EQ(render_metrics(filled()), R"(# HELP hv_agent_build_info The agent's version, backend and release channel; always 1.
# TYPE hv_agent_build_info gauge
hv_agent_build_info{version="0.1.2",backend="llama.cpp",channel="stable"} 1
# HELP hv_agent_start_time_seconds When the agent started, in Unix seconds.
# TYPE hv_agent_start_time_seconds gauge
hv_agent_start_time_seconds 1797400000
# HELP hv_agent_state What the agent is doing: 1 for the current state, 0 for the others.
# TYPE hv_agent_state gauge
hv_agent_state{state="starting"} 0
hv_agent_state{state="waiting_for_program"} 0
hv_agent_state{state="standing_down"} 0
hv_agent_state{state="polling"} 0
hv_agent_state{state="running"} 1
hv_agent_state{state="backing_off"} 0
hv_agent_state{state="stopped"} 0
# HELP hv_agent_units_total Leased units by outcome: done, refused, failed or abandoned.
# TYPE hv_agent_units_total counter
hv_agent_units_total{outcome="done"} 1
hv_agent_units_total{outcome="refused"} 30
hv_agent_units_total{outcome="failed"} 416
hv_agent_units_total{outcome="abandoned"} 576
# HELP hv_agent_unit_endings_total Leased units by how exactly they ended.
# TYPE hv_agent_unit_endings_total counter
hv_agent_unit_endings_total{ending="done"} 1
hv_agent_unit_endings_total{ending="no_payload"} 2
hv_agent_unit_endings_total{ending="payload_refused"} 4
hv_agent_unit_endings_total{ending="model_missing"} 8
hv_agent_unit_endings_total{ending="backend_lacks_model"} 16
hv_agent_unit_endings_total{ending="failed"} 32
hv_agent_unit_endings_total{ending="abandoned"} 64
hv_agent_unit_endings_total{ending="output_not_written"} 128
hv_agent_unit_endings_total{ending="result_rejected"} 256
hv_agent_unit_endings_total{ending="stopped"} 512
# HELP hv_agent_tokens_in_total Prompt tokens of the units done.
# TYPE hv_agent_tokens_in_total counter
hv_agent_tokens_in_total 1200
# HELP hv_agent_tokens_out_total Generated tokens of the units done.
# TYPE hv_agent_tokens_out_total counter
hv_agent_tokens_out_total 3400
# HELP hv_agent_poll_failures_total Failed polls for work by kind.
# TYPE hv_agent_poll_failures_total counter
hv_agent_poll_failures_total{kind="transport"} 1
hv_agent_poll_failures_total{kind="unauthorized"} 2
hv_agent_poll_failures_total{kind="quarantined"} 3
hv_agent_poll_failures_total{kind="client_error"} 4
hv_agent_poll_failures_total{kind="server_error"} 5
hv_agent_poll_failures_total{kind="bad_response"} 6
# HELP hv_agent_last_poll_success_timestamp_seconds When a poll for work last succeeded, in Unix seconds; 0 before the first.
# TYPE hv_agent_last_poll_success_timestamp_seconds gauge
hv_agent_last_poll_success_timestamp_seconds 1797400100
# HELP hv_agent_last_unit_completed_timestamp_seconds When a unit was last completed (its result accepted), in Unix seconds; 0 before the first.
# TYPE hv_agent_last_unit_completed_timestamp_seconds gauge
hv_agent_last_unit_completed_timestamp_seconds 1797400050
# HELP hv_agent_model_cache_bytes Size of the model files in the model cache.
# TYPE hv_agent_model_cache_bytes gauge
hv_agent_model_cache_bytes 4368491520
# HELP hv_agent_model_cache_models Number of models in the model cache.
# TYPE hv_agent_model_cache_models gauge
hv_agent_model_cache_models 2
# HELP hv_agent_gpu_memory_total_bytes Total memory of the GPU, as its probe at start reported it.
# TYPE hv_agent_gpu_memory_total_bytes gauge
hv_agent_gpu_memory_total_bytes 25769803776
# HELP hv_agent_selfupdate_state Where the self-update stands: 1 for the current state, 0 for the others.
# TYPE hv_agent_selfupdate_state gauge
hv_agent_selfupdate_state{state="off"} 0
hv_agent_selfupdate_state{state="unavailable"} 0
hv_agent_selfupdate_state{state="waiting"} 1
hv_agent_selfupdate_state{state="checking"} 0
# HELP hv_agent_selfupdate_checks_total Self-update checks by result.
# TYPE hv_agent_selfupdate_checks_total counter
hv_agent_selfupdate_checks_total{result="ok"} 3
hv_agent_selfupdate_checks_total{result="failed"} 1
# HELP hv_agent_selfupdate_last_check_timestamp_seconds When the last self-update check ended, in Unix seconds; 0 before the first.
# TYPE hv_agent_selfupdate_last_check_timestamp_seconds gauge
hv_agent_selfupdate_last_check_timestamp_seconds 1797400010
)");
}

// A GPU memory nobody reported is left out rather than shown as 0.
TEST(MetricsText, NoGpuNoGpuFamily) {
  Metrics m = filled();
  m.gpu_memory_bytes.reset();
  EXPECT_EQ(render_metrics(m).find("gpu"), std::string::npos);
}

// Utilisation goes out as a ratio, in as few digits as it takes.
TEST(MetricsText, GpuUtilizationAsARatio) {
  for (auto [percent, want] : std::initializer_list<std::pair<int64_t, std::string_view>>{
           {0, "0"}, {5, "0.05"}, {37, "0.37"}, {50, "0.5"}, {100, "1"}}) {
    Metrics m = filled();
    m.gpu_utilization_percent = percent;
    EXPECT_NE(render_metrics(m).find("\nhv_agent_gpu_utilization_ratio " + std::string(want) + "\n"), std::string::npos)
        << percent;
  }
}

TEST(MetricsText, LabelValuesAreEscaped) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"stable", "stable"},
      {R"(a\b)", R"(a\\b)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)"},
      {"tab\tand ünïcode", "tab\tand ünïcode"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_label_value(c.in), c.want) << c.in;

  Metrics m = filled();
  m.channel = "be\"ta\\\n";
  EXPECT_NE(render_metrics(m).find(R"(hv_agent_build_info{version="0.1.2",backend="llama.cpp",channel="be\"ta\\\n"} 1)"
                                   "\n"),
            std::string::npos);
}

Error api_error(int status) {
  client::ApiError e;
  e.op = "poll";
  e.method = "POST";
  e.path = "/node/poll";
  e.status_code = status;
  return errorf("wrapped: %w", client::make_api_error(std::move(e)));
}

TEST(PollFailures, KindByTheAnswer) {
  struct Case {
    Error err;
    PollFailure want;
  } cases[] = {
      {Error::make("no ApiError at all"), PollFailure::kTransport},
      {api_error(0), PollFailure::kTransport},
      {api_error(401), PollFailure::kUnauthorized},
      {api_error(403), PollFailure::kQuarantined},
      {api_error(404), PollFailure::kClientError},
      {api_error(429), PollFailure::kClientError},
      {api_error(302), PollFailure::kClientError},
      {api_error(500), PollFailure::kServerError},
      {api_error(503), PollFailure::kServerError},
      {api_error(200), PollFailure::kBadResponse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(poll_failure_name(poll_failure(c.err)), poll_failure_name(c.want)) << c.err.text();
  }
}

// Waits up to 20 s for `ok`, looking every 10 ms.
bool eventually(const std::function<bool()>& ok) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

std::string read_or_empty(const std::string& path) {
  Result<std::string> text = read_file(path);
  return text ? *text : "";
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// With an hour between periodic writes, only the change of state can have written the new state.
TEST(MetricsWriter, WritesAtStartAndAtOnceOnAChangeOfStateAndLastAsStopped) {
  LogCapture log;
  TempDir dir;
  std::string path = dir.path() + "/hv-agent.prom";
  MetricsBoard board;
  {
    auto writer = MetricsWriter::start(board, path, {.interval = 1h, .min_gap = 0s});
    ASSERT_TRUE(writer) << writer.error().text();
    EXPECT_TRUE(eventually([&] { return contains(read_or_empty(path), "hv_agent_state{state=\"starting\"} 1\n"); }));
    record_state(&board, AgentState::kRunning);
    EXPECT_TRUE(eventually([&] { return contains(read_or_empty(path), "hv_agent_state{state=\"running\"} 1\n"); }));
  }
  std::string text = read_or_empty(path);
  EXPECT_TRUE(contains(text, "hv_agent_state{state=\"stopped\"} 1\n")) << text;
  EXPECT_EQ(text, render_metrics(board.snapshot()));

  // Readable by node exporter's user whatever the umask; no temporary left beside it.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"hv-agent.prom"});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"writing metrics to " + path});
}

// The GPU is asked before each write, and its answer is in the file and on the board alike.
TEST(MetricsWriter, AsksTheGpuBeforeEachWrite) {
  TempDir dir;
  std::string path = dir.path() + "/hv-agent.prom";
  MetricsBoard board;
  int asked = 0;
  {
    auto writer = MetricsWriter::start(board, path, {.interval = 1h, .min_gap = 0s, .gpu_utilization = [&asked] {
                                         ++asked;
                                         return std::optional<int64_t>(42);
                                       }});
    ASSERT_TRUE(writer) << writer.error().text();
    EXPECT_TRUE(eventually([&] { return contains(read_or_empty(path), "hv_agent_gpu_utilization_ratio 0.42\n"); }));
  }
  EXPECT_GE(asked, 2);  // the first write and the last
  EXPECT_EQ(read_or_empty(path), render_metrics(board.snapshot()));
}

// Changes within the gap after a write wait for its end; the stop does not, and its write has them.
TEST(MetricsWriter, ChangesWithinTheGapWaitButTheStopDoesNot) {
  LogCapture log;
  TempDir dir;
  std::string path = dir.path() + "/hv-agent.prom";
  MetricsBoard board;
  {
    auto writer = MetricsWriter::start(board, path, {.interval = 1h, .min_gap = 1h});
    ASSERT_TRUE(writer) << writer.error().text();
    EXPECT_TRUE(eventually([&] { return contains(read_or_empty(path), "hv_agent_state{state=\"starting\"} 1\n"); }));
    record_state(&board, AgentState::kRunning);
    record_unit(&board, UnitOutcome{});
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(contains(read_or_empty(path), "hv_agent_state{state=\"starting\"} 1\n"));
  }
  std::string text = read_or_empty(path);
  EXPECT_TRUE(contains(text, "hv_agent_state{state=\"stopped\"} 1\n")) << text;
  EXPECT_TRUE(contains(text, "hv_agent_units_total{outcome=\"done\"} 1\n")) << text;
}

// A counter alone waits for the periodic write.
TEST(MetricsWriter, OtherChangesGoOutWithThePeriodicWrite) {
  LogCapture log;
  TempDir dir;
  std::string path = dir.path() + "/hv-agent.prom";
  MetricsBoard board;
  auto writer = MetricsWriter::start(board, path, {.interval = 20ms, .min_gap = 0s});
  ASSERT_TRUE(writer) << writer.error().text();
  record_poll(&board, api_error(503));
  EXPECT_TRUE(eventually(
      [&] { return contains(read_or_empty(path), "hv_agent_poll_failures_total{kind=\"server_error\"} 1\n"); }));
}

// The writer keeps trying; the operator hears of the failure once, and once of the recovery.
TEST(MetricsWriter, AFailureIsLoggedOnceAndTheRecoveryOnce) {
  LogCapture log;
  TempDir dir;
  std::string path = dir.path() + "/missing/hv-agent.prom";
  MetricsBoard board;
  auto writer = MetricsWriter::start(board, path, {.interval = 5ms, .min_gap = 0s});
  ASSERT_TRUE(writer) << writer.error().text();
  EXPECT_TRUE(eventually([&] { return log.lines().size() >= 2; }));
  for (int i = 0; i < 5; ++i) {
    record_state(&board, i % 2 ? AgentState::kPolling : AgentState::kRunning);
    std::this_thread::sleep_for(20ms);  // room for more attempts, all of which fail
  }
  std::filesystem::create_directory(dir.path() + "/missing");
  EXPECT_TRUE(eventually([&] { return log.lines().size() >= 3; }));
  EXPECT_TRUE(eventually([&] { return contains(read_or_empty(path), "hv_agent_build_info"); }));

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << testing::join(lines);
  EXPECT_EQ(lines[0], "writing metrics to " + path);
  EXPECT_TRUE(has_prefix(lines[1], "metrics not written: open " + dir.path() + "/missing/.hv-agent.prom.tmp-"))
      << lines[1];
  EXPECT_TRUE(has_suffix(lines[1], ": no such file or directory; trying again every 5ms, without a word until it works"))
      << lines[1];
  EXPECT_EQ(lines[2], "metrics written to " + path + " again");
}

}  // namespace
}  // namespace hv::agent
