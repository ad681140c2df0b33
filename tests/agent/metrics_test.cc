// The metrics file: the exposition text, the kinds polls fail by, and the writer's timing and its
// handling of a file it cannot write.
#include "agent/metrics.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/promtool.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent/metrics_file.h"
#include "base/files.h"
#include "base/process.h"
#include "base/quote.h"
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
  // The GPU utilisation and the node are left unset here, so the full text expected below has no
  // utilisation family and no node label. A test that wants either sets it on its own copy.
  Metrics m;
  m.version = "0.1.2";
  m.backend = "llama.cpp";
  m.channel = "stable";
  m.start_time = 1797400000;
  m.state = AgentState::kRunning;
  // The array is indexed by the enum's value. Two reasons are set at once because, unlike the
  // state, several can hold together: battery and temperature both show 1 below.
  m.standing_down[static_cast<size_t>(HoldReason::kBattery)] = true;
  m.standing_down[static_cast<size_t>(HoldReason::kTemperature)] = true;
  // Ending i gets 2^i, so a sum can be taken apart again: refused 30 is 2+4+8+16, failed 416 is
  // 32+128+256, abandoned 576 is 64+512. An ending added in the middle of the enum shifts the
  // values after it and so changes the expected text.
  for (size_t i = 0; i < m.units.size(); ++i) m.units[i] = int64_t{1} << i;
  m.tokens_in = 1200;
  m.tokens_out = 3400;
  // Kind i gets i+1, so no kind is 0 and no two are alike: transport shows 1 and bad_response 6.
  // Two kinds swapped in the output would therefore be noticed.
  for (size_t i = 0; i < m.poll_failures.size(); ++i) m.poll_failures[i] = static_cast<int64_t>(i) + 1;
  m.last_poll_success = 1797400100;
  m.last_unit_completed = 1797400050;
  m.model_cache_bytes = 4368491520;
  m.model_cache_models = 2;
  // The first factor is made 64-bit before the multiplication, since 24576 * 1024 * 1024 =
  // 25769803776 does not fit in a 32-bit int.
  m.gpu_memory_bytes = int64_t{24576} * 1024 * 1024;
  m.selfupdate = SelfUpdateState::kWaiting;
  m.selfupdate_checks_ok = 3;
  m.selfupdate_checks_failed = 1;
  m.selfupdate_last_check = 1797400010;
  return m;
}

TEST(MetricsText, EveryFamilyWithHelpTypeAndItsSamples) {
  // The whole text is compared, so the order of the families, the wording of the help and the
  // final line break all count. The raw string starts right after its opening bracket, hence no
  // empty first line, and ends with the line break of the last sample.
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
# HELP hv_agent_standing_down Why the agent stands down: 1 for each reason that holds it back now, 0 for the others.
# TYPE hv_agent_standing_down gauge
hv_agent_standing_down{reason="input"} 0
hv_agent_standing_down{reason="gpu_busy"} 0
hv_agent_standing_down{reason="inhibitor"} 0
hv_agent_standing_down{reason="other_program"} 0
hv_agent_standing_down{reason="battery"} 1
hv_agent_standing_down{reason="temperature"} 1
hv_agent_standing_down{reason="hours"} 0
hv_agent_standing_down{reason="sleep"} 0
hv_agent_standing_down{reason="paused"} 0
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
  // The search is for the bare prefix, which also stands in the HELP and TYPE lines, so those must
  // go along with the sample. It covers the utilisation family as well, which filled() leaves
  // unset.
  EXPECT_EQ(render_metrics(m).find("hv_agent_gpu"), std::string::npos);
}

// Utilisation goes out as a ratio, in as few digits as it takes.
TEST(MetricsText, GpuUtilizationAsARatio) {
  for (auto [percent, want] : std::initializer_list<std::pair<int64_t, std::string_view>>{
           {0, "0"}, {5, "0.05"}, {37, "0.37"}, {50, "0.5"}, {100, "1"}}) {
    Metrics m = filled();
    m.gpu_utilization_percent = percent;
    // The line break in front pins the match to a sample, as HELP and TYPE lines start with "#".
    // The one behind pins the number's end: 0 percent must give "0", which "0.0" would not match,
    // and 50 must give "0.5", not "0.50".
    EXPECT_NE(render_metrics(m).find("\nhv_agent_gpu_utilization_ratio " + std::string(want) + "\n"), std::string::npos)
        << percent;
  }
}

TEST(MetricsText, LabelValuesAreEscaped) {
  // In the case with the byte ff, the literal is split before the "b" because a hex escape takes
  // in all hex digits that follow: written as one, it would read \xffb, which is too large for a
  // char.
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
      // Bytes that are not UTF-8 are each one U+FFFD; the valid characters around them stay.
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc3\xa9\xc3", "\xc3\xa9\xef\xbf\xbd"},
      {"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\\\""},  // a surrogate's three bytes
  };
  // A backslash, a double quote and a line break are the three characters that get a backslash; a
  // tab and valid non-ASCII text pass unchanged. The backslash must not be escaped a second time
  // after the others, or a quote would come out as \\" and end the label early.
  for (const Case& c : cases) EXPECT_EQ(escape_label_value(c.in), c.want) << c.in;

  // The same escaping seen through render_metrics, to show that it is applied to the channel and
  // not merely available as a function.
  Metrics m = filled();
  m.channel = "be\"ta\\\n";
  // Inside the raw string \n is two characters, the escaped line break of the label. The ordinary
  // literal joined on after it is the real line break that ends the sample.
  EXPECT_NE(render_metrics(m).find(R"(hv_agent_build_info{version="0.1.2",backend="llama.cpp",channel="be\"ta\\\n"} 1)"
                                   "\n"),
            std::string::npos);
}

// promtool's verdict on an exposition: its exit status and what it printed.
std::pair<int, std::string> promtool_check(const std::string& text) {
  TempDir tmp;
  std::string path = tmp.path() + "/m.prom";
  // write_file gives an error that tests true on failure. The status -1 then fails the callers'
  // comparison with 0, and the message says that the file was at fault, not the exposition.
  if (write_file(path, text, 0600)) return {-1, "cannot write " + path};
  // The namespace is spelled out because this function has the same name and parameter: an
  // unqualified call would find this one again and recurse without end.
  return hv::testing::promtool_check(path);
}

// A channel from the command line or the environment can hold any bytes; Prometheus reads the file
// only when every label value is UTF-8.
TEST(MetricsText, InvalidBytesInALabelStillReadByPrometheus) {
  // A missing promtool fails the test rather than skipping it, so a machine without it cannot pass
  // unnoticed.
  ASSERT_TRUE(look_path("promtool")) << "promtool is missing: scripts/setup installs it (package prometheus)";
  Metrics m = filled();
  // The bytes are "be", a stray ff, "t", the two-byte character c3 a4, and a c3 whose second byte
  // never comes. The result checked below has U+FFFD for the stray ff and for the cut c3, while c3
  // a4 stays as it was.
  m.channel = "be\xfft\xc3\xa4\xc3";
  std::string text = render_metrics(m);
  auto [status, said] = promtool_check(text);
  EXPECT_EQ(status, 0) << said << "\n" << text;
  EXPECT_NE(text.find("channel=\"be\xef\xbf\xbdt\xc3\xa4\xef\xbf\xbd\"}"), std::string::npos) << text;
}

// With the node known, every sample names it, so that the files of several agents on one machine
// hold no series twice; the text stays as Prometheus reads it.
TEST(MetricsText, NodeLabelOnEverySample) {
  Metrics m = filled();
  // Both optional GPU families are given a value so that their samples pass through the loop below
  // too.
  m.gpu_memory_bytes = 1;
  m.gpu_utilization_percent = 37;
  // The quote in the name makes the node label go through the escaping: n-1"x must appear as
  // n-1\"x.
  m.node = "n-1\"x";
  std::string text = render_metrics(m);
  size_t samples = 0;
  for (size_t pos = 0, end; pos < text.size(); pos = end + 1) {
    // For a last line without a line break find gives npos; the minimum turns that into the text's
    // length, so the line is still looked at and pos = end + 1 then ends the loop.
    end = std::min(text.find('\n', pos), text.size());
    std::string line = text.substr(pos, end - pos);
    if (line.empty() || line[0] == '#') continue;
    ++samples;
    // The pattern begins with the opening brace, so node has to be the first label. It leaves the
    // end open, as either a closing brace or a comma and further labels may follow.
    EXPECT_NE(line.find(R"({node="n-1\"x")"), std::string::npos) << line;
  }
  // Guards against a loop that found nothing to check. The states, standing-down reasons and unit
  // endings alone make 7 + 9 + 10 = 26 samples.
  EXPECT_GT(samples, 20u);
  // A sample without labels of its own gains the braces for the node; the next check has one with
  // its own label, where the node goes in front, parted by a comma.
  EXPECT_NE(text.find("\nhv_agent_gpu_utilization_ratio{node=\"n-1\\\"x\"} 0.37\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(hv_agent_state{node="n-1\"x",state="running"} 1)"), std::string::npos) << text;
  auto [status, said] = promtool_check(text);
  EXPECT_EQ(status, 0) << said << "\n" << text;
}

TEST(MetricsPath, InstanceGoesBeforeTheExtension) {
  // The extension starts at the last dot of the file name: a.b.prom becomes a.b-1.prom. A dot in a
  // directory's name does not count, nor does one that begins the file name, so .prom gets the
  // instance at its end. An empty instance leaves the path alone, and a slash in the instance
  // becomes "-".
  struct Case {
    std::string path, instance, want;
  } cases[] = {
      {"/var/lib/node-exporter/hv-agent.prom", "", "/var/lib/node-exporter/hv-agent.prom"},
      {"/var/lib/node-exporter/hv-agent.prom", "0", "/var/lib/node-exporter/hv-agent-0.prom"},
      {"/x/hv-agent.prom", "GPU-8932f937-d72c", "/x/hv-agent-GPU-8932f937-d72c.prom"},
      {"/x/a.b.prom", "1", "/x/a.b-1.prom"},
      {"/x.d/metrics", "1", "/x.d/metrics-1"},
      {"/x/.prom", "1", "/x/.prom-1"},
      {"m.prom", "2", "m-2.prom"},
      {"/x/m.prom", "a/b", "/x/m-a-b.prom"},  // never another directory
  };
  for (const Case& c : cases) EXPECT_EQ(instance_metrics_path(c.path, c.instance), c.want) << c.path << " " << c.instance;
}

// A metrics file where the agent keeps its own files is refused, also through a symbolic link;
// anywhere else is fine.
TEST(MetricsPath, RefusedWhereTheAgentKeepsItsFiles) {
  TempDir tmp;
  const std::string state_dir = tmp.path() + "/state";
  const std::string state = state_dir + "/node.json";
  const std::string models = tmp.path() + "/models";
  const std::string config = tmp.path() + "/config";
  // Only directories are made. The identity file, the salt and the metrics files do not exist, so
  // the check has to judge paths to files that are yet to be written.
  for (const std::string& d : {state_dir, models + "/sub", config, tmp.path() + "/textfile"}) {
    ASSERT_FALSE(mkdir_all(d, 0700));
  }
  // The link leads to the state directory, so link/node.json is the identity file under another
  // name, which comparing the path's text alone would miss.
  ASSERT_EQ(symlink(state_dir.c_str(), (tmp.path() + "/link").c_str()), 0);
  // The identity file and the salt lie inside refused directories too, yet the more exact reason
  // is expected for them. The textfile directory under the state directory is the exception that
  // is allowed, whereas a subdirectory of the models is refused. models.prom beside models is
  // allowed, so a match of leading characters is not enough: whole path components must agree.
  struct Case {
    std::string path, want;  // want: "" for allowed, else the end of the error
  } cases[] = {
      {state, "is the identity file: metrics written there would replace the agent's own files"},
      {tmp.path() + "/link/node.json", "is the identity file: metrics written there would replace the agent's own files"},
      {tmp.path() + "/state/../state/node.json", "is the identity file: metrics written there would replace the agent's own files"},
      {config + "/salt", "is the machine salt: metrics written there would replace the agent's own files"},
      {state_dir + "/hv-agent.prom", "is inside the state directory " + state_dir + ": metrics written there would replace the agent's own files"},
      {state_dir + "/outputs/j/x.prom", "is inside the state directory " + state_dir + ": metrics written there would replace the agent's own files"},
      {models + "/m-0123.gguf", "is inside the models directory " + models + ": metrics written there would replace the agent's own files"},
      {models + "/sub/x.prom", "is inside the models directory " + models + ": metrics written there would replace the agent's own files"},
      {models, "is inside the models directory " + models + ": metrics written there would replace the agent's own files"},
      {config + "/x.prom", "is inside the configuration directory " + config + ": metrics written there would replace the agent's own files"},
      {tmp.path() + "/textfile/hv-agent.prom", ""},
      {state_dir + "/textfile/hv-agent.prom", ""},
      {tmp.path() + "/models.prom", ""},
      {tmp.path() + "/missing/dir/hv-agent.prom", ""},
  };
  for (const Case& c : cases) {
    Error err = check_metrics_path(c.path, state, models, config);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.path << ": " << err.text();
    } else {
      // The error quotes the path as it was given, not as resolved: through the link it shows
      // link/node.json, which the operator can find in the setting.
      EXPECT_EQ(err.text(), "HV_METRICS_FILE " + quote(c.path) + " " + c.want);
    }
  }
}

Error api_error(int status) {
  client::ApiError e;
  e.op = "poll";
  e.method = "POST";
  e.path = "/node/poll";
  e.status_code = status;
  // The ApiError is wrapped in another error, so poll_failure has to look through the chain to
  // find the status.
  return errorf("wrapped: %w", client::make_api_error(std::move(e)));
}

TEST(PollFailures, KindByTheAnswer) {
  // No ApiError, or one with status 0, counts as transport. 401 and 403 have kinds of their own;
  // 404, 429 and also the redirect 302 are client errors, and 500 and 503 server errors. A failed
  // poll with status 200 is a bad response.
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
    // The names are compared rather than the enum values, so that a mismatch prints the kind as it
    // appears in the metrics file.
    EXPECT_EQ(poll_failure_name(poll_failure(c.err)), poll_failure_name(c.want)) << c.err.text();
  }
}

// Waits up to 20 s for `ok`, looking every 10 ms.
bool eventually(const std::function<bool()>& ok) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the time is up, so that a condition met during the last sleep still
  // counts.
  return ok();
}

std::string read_or_empty(const std::string& path) {
  Result<std::string> text = read_file(path);
  // A file that cannot be read counts as empty, so that eventually() can look before the first
  // write has made it. A test that expects text still fails if the file never appears.
  return text ? *text : "";
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// With an hour between periodic writes, only the change of state can have written the new state.
TEST(MetricsWriter, WritesAtStartAndAtOnceOnAChangeOfStateAndLastAsStopped) {
  LogCapture log;
  TempDir dir;
  std::string path = dir.path() + "/hv-agent.prom";
  // The board stands outside the block, so it outlives the writer that uses it and can still be
  // compared with the file once the writer has gone.
  MetricsBoard board;
  {
    auto writer = MetricsWriter::start(board, path, {.interval = 1h, .min_gap = 0s});
    ASSERT_TRUE(writer) << writer.error().text();
    // The first write must be seen before the state changes. Otherwise that write could already
    // say "running", and the test would pass without a write caused by the change.
    EXPECT_TRUE(eventually([&] { return contains(read_or_empty(path), "hv_agent_state{state=\"starting\"} 1\n"); }));
    record_state(&board, AgentState::kRunning);
    EXPECT_TRUE(eventually([&] { return contains(read_or_empty(path), "hv_agent_state{state=\"running\"} 1\n"); }));
  }
  // The end of the block has destroyed the writer, which makes its last write on the way out; the
  // text read here is therefore final.
  std::string text = read_or_empty(path);
  EXPECT_TRUE(contains(text, "hv_agent_state{state=\"stopped\"} 1\n")) << text;
  // "Stopped" must be on the board as well as in the file: the snapshot taken now renders to the
  // very same text.
  EXPECT_EQ(text, render_metrics(board.snapshot()));

  // Readable by node exporter's user whatever the umask; no temporary left beside it.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the set-user, set-group and sticky bits in the comparison, so none of them may
  // be set either.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"hv-agent.prom"});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"writing metrics to " + path});
}

// In a directory every user can write to, another user's file may stand in place of the agent's:
// the operator hears of it once, at start.
TEST(MetricsWriter, ADirectoryEveryUserCanWriteToIsNamedAtStart) {
  LogCapture log;
  TempDir dir;
  // This is the mode usual for /tmp. The sticky bit is set too, so the warning is expected in
  // spite of it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  std::string path = dir.path() + "/hv-agent.prom";
  MetricsBoard board;
  { ASSERT_TRUE(MetricsWriter::start(board, path, {.interval = 1h, .min_gap = 0s})); }
  // The writer was a temporary within the assertion and ended with that statement, so the log
  // holds all it said from start to stop.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "writing metrics to " + path,
                             "metrics directory " + dir.path() +
                                 " is writable by every user: another user's file there may take the place of "
                                 "hv-agent.prom",
                         }));
}

// The GPU is asked before each write, and its answer is in the file and on the board alike.
TEST(MetricsWriter, AsksTheGpuBeforeEachWrite) {
  TempDir dir;
  std::string path = dir.path() + "/hv-agent.prom";
  MetricsBoard board;
  // The callback holds a reference to this count, so it is declared outside the block and outlives
  // the writer. It is read after the block, when no more calls can come.
  int asked = 0;
  {
    auto writer = MetricsWriter::start(board, path, {.interval = 1h, .min_gap = 0s, .gpu_utilization = [&asked] {
                                         ++asked;
                                         return std::optional<int64_t>(42);
                                       }});
    ASSERT_TRUE(writer) << writer.error().text();
    EXPECT_TRUE(eventually([&] { return contains(read_or_empty(path), "hv_agent_gpu_utilization_ratio 0.42\n"); }));
  }
  // With an hour between periodic writes no others are expected, but the check is a lower bound,
  // so an additional write would not fail it.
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
    // Waiting for the first write makes sure that the gap of an hour has begun before anything
    // changes.
    EXPECT_TRUE(eventually([&] { return contains(read_or_empty(path), "hv_agent_state{state=\"starting\"} 1\n"); }));
    record_state(&board, AgentState::kRunning);
    // An outcome left at its defaults counts as done, as the last check of this test relies on.
    record_unit(&board, UnitOutcome{});
    // That nothing is written cannot be waited for, so the writer gets a fixed time in which a
    // write that ignored the gap would show. A slow machine can hide such a write here but cannot
    // make the test fail.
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
  // This writer runs to the end of the test. It is declared after the log, the directory and the
  // board, so it is destroyed before them; moved above one of them, it would outlive what it still
  // uses for its last write.
  auto writer = MetricsWriter::start(board, path, {.interval = 20ms, .min_gap = 0s});
  ASSERT_TRUE(writer) << writer.error().text();
  // Status 503 is counted as server_error. The interval of 20 ms lets the periodic write bring it
  // out well within the time eventually() allows.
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
  // A directory that is missing does not make the start fail: the writer runs, and the trouble
  // shows up in the log instead.
  ASSERT_TRUE(writer) << writer.error().text();
  // The two lines are the announcement at start and the first failure. Waiting for both makes sure
  // that the attempts below come after the failure was logged.
  EXPECT_TRUE(eventually([&] { return log.lines().size() >= 2; }));
  for (int i = 0; i < 5; ++i) {
    // The state alternates between running and polling, so that each round is a real change and
    // asks for a write at once, on top of the attempts every 5 ms.
    record_state(&board, i % 2 ? AgentState::kPolling : AgentState::kRunning);
    std::this_thread::sleep_for(20ms);  // room for more attempts, all of which fail
  }
  // Nothing tells the writer of the new directory; its next attempt simply succeeds.
  std::filesystem::create_directory(dir.path() + "/missing");
  EXPECT_TRUE(eventually([&] { return log.lines().size() >= 3; }));
  EXPECT_TRUE(eventually([&] { return contains(read_or_empty(path), "hv_agent_build_info"); }));

  auto lines = log.lines();
  // Exactly three lines: the many failures in between and the successful writes after the recovery
  // have added none.
  ASSERT_EQ(lines.size(), 3u) << testing::join(lines);
  EXPECT_EQ(lines[0], "writing metrics to " + path);
  // The failed open names a hidden temporary file beside the target. Its name has a varying end,
  // so the line is checked by its beginning here and by its end below.
  EXPECT_TRUE(has_prefix(lines[1], "metrics not written: open " + dir.path() + "/missing/.hv-agent.prom.tmp-"))
      << lines[1];
  EXPECT_TRUE(has_suffix(lines[1], ": no such file or directory; trying again every 5ms, without a word until it works"))
      << lines[1];
  EXPECT_EQ(lines[2], "metrics written to " + path + " again");
}

}  // namespace
}  // namespace hv::agent
