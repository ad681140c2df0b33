// The metrics file of the real agent against devplane: units that end every way, a failed poll, the
// GPU and the model cache it reports, the self-update; checked as Prometheus' own tool reads the
// file, and by value.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <hv/build_config.h>
#include "base/files.h"
#include "base/process.h"
#include "modelcache/cache.h"
#include "support/fake_llama.h"
#include "support/agent_proc.h"
#include "support/devplane.h"
#include "support/eventually.h"
#include "support/promtool.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Given to devplane as its owner token and to the agent as --claim-owner; the two have to match
// for a node to be claimed by its owner at start.
constexpr const char* kOwner = "owner-token-1";

// Builds a queued unit whose payload travels inline and names the same model as the unit itself.
// The result is plain JSON, so a test can bend one field afterwards, as the payload type or the
// lease below.
json unit(const std::string& id, const std::string& prompt, const std::string& model = "m1") {
  return json{{"unit_id", id},
              {"job_id", "j1"},
              {"model_id", model},
              {"inline_payload", {{"type", "inference"}, {"model_id", model}, {"prompt", prompt}}}};
}

// The samples of an exposition by series ("name{labels}" as written, without the node label that
// every sample carries once the node is enrolled), comments left out.
std::map<std::string, std::string> samples(const std::string& text) {
  // Text with no samples in it, such as that of a metrics file not written yet, gives an empty
  // map, so a caller that polls the file sees no value and tries again.
  std::map<std::string, std::string> out;
  for (std::string line : lines_of(text)) {
    if (line.empty() || line[0] == '#') continue;
    if (size_t at = line.find("{node=\""); at != std::string::npos) {
      // The text {node=" is seven characters long, so at + 7 is the first character of the node's
      // name and the search finds its closing quote. With a comma after that quote other labels
      // follow and the brace stays; with a brace after it the node was the only label, and
      // name{node="n"} 3 is read as name 3.
      size_t end = line.find('"', at + 7);
      if (end != std::string::npos && line[end + 1] == ',') line.erase(at + 1, end + 2 - (at + 1));
      if (end != std::string::npos && line[end + 1] == '}') line.erase(at, end + 2 - at);
    }
    // Split at the last space, not the first, because a label value may hold spaces of its own.
    // The value stays text, so the tests compare it exactly as it was written.
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// Seven units, each made to end in its own way, pass through one agent run. The counters are read
// only after the agent has exited, when the file holds its final state.
TEST(Metrics, EveryOutcomeAsPrometheusReadsIt) {
  ASSERT_TRUE(hv::look_path("promtool")) << "promtool is missing: scripts/setup installs it (package prometheus)";
  TempDir dir;
  auto started = Devplane::start({"--owner-token", kOwner});
  ASSERT_TRUE(started) << started.error().text();
  Devplane& dp = **started;

  // The cache holds m1 alone, four bytes with a record of the same size. That gives the expected
  // cache gauges of 4 bytes and 1 model, and leaves a unit that asks for m2 without its model.
  modelcache::Cache cache(dir / "models");
  std::filesystem::create_directories(cache.dir);
  write_text_file(cache.path("m1"), "GGUF");
  modelcache::Record rec;
  rec.model_id = "m1";
  rec.sha256 = std::string(64, 'a');
  rec.size_bytes = 4;
  ASSERT_FALSE(cache.write_record("m1", rec));
  std::filesystem::create_directories(dir / "bin");
  // The 8192 in this answer is in MiB; the gauge checked at the end is in bytes, 8192 * 1024 *
  // 1024 = 8589934592.
  write_text_file(dir / "bin/nvidia-smi", "#!/bin/sh\necho 'Fake GPU 9000, 8192, 3'\n", 0755);
  write_text_file(dir / "bin/llama", kFakeLlamaProgram, 0755);
  // Made before the agent starts, since a metrics file in a directory that does not exist cannot
  // be written.
  std::filesystem::create_directories(dir / "textfile");
  std::string prom = dir / "textfile/hv-agent.prom";

  // The first poll fails; the first result is refused.
  ASSERT_EQ(dp.fault(json::array({{{"path", "/node/poll"}, {"status", 503}},
                                  {{"path", "/node/result"}, {"status", 500}}}))
                .status,
            200);
  // Has a payload_ref and no inline payload, which is counted as the no_payload ending.
  json elsewhere = {{"unit_id", "u-elsewhere"}, {"job_id", "j1"}, {"model_id", "m1"}, {"payload_ref", "s3://b/u"}};
  json refused = unit("u-refused", "hi");
  refused["inline_payload"]["type"] = "training";
  json hang = unit("u-hang", "please-hang");
  hang["lease_seconds"] = 2;
  // The order matters. u-rejected comes first so that its result meets the single 500 set above,
  // and u-hang comes last so that its end means the others are over too.
  json units = json::array({unit("u-rejected", "hello"), unit("u-done", "hello again"), elsewhere, refused,
                            unit("u-missing", "hi", "m2"), unit("u-fail", "please-fail"), hang});
  ASSERT_EQ(dp.post("/admin/units", units).status, 200);

  // Read before the agent starts, as its counterpart is read after the exit, so the two enclose
  // every timestamp the run can write.
  int64_t before = static_cast<int64_t>(std::time(nullptr));
  AgentProc agent({"--executor", "llamacpp", "--llama-bin", dir / "bin/llama", "--api", dp.url(), "--state",
                   dir / "node.json", "--models-dir", cache.dir, "--claim-owner", kOwner, "--headless",
                   "--poll-interval", "1s"},
                  {{"PATH", (dir / "bin") + ":/usr/bin:/bin"}, {"HV_METRICS_FILE", prom}, {"HV_NO_SELFUPDATE", ""}},
                  dir.path());
  // Written at the change of state, while the last unit runs into the end of its lease.
  EXPECT_TRUE(eventually([&] { return samples(read_file_or_empty(prom))["hv_agent_state{state=\"running\"}"] == "1"; }))
      << agent.err();
  // The wait is far longer than the unit's two-second lease, to leave room for the units queued
  // before it.
  ASSERT_TRUE(agent.wait_for_err("unit u-hang: abandoned after", 60s)) << agent.err();
  // Its lease is over, so devplane would lease it again: from now on there is no work.
  ASSERT_EQ(dp.fault(json{{"path", "/node/poll"}, {"status", 204}, {"count", -1}}).status, 200);
  agent.signal(SIGTERM);
  auto r = agent.wait(30s);
  ASSERT_TRUE(r) << agent.err();
  ASSERT_EQ(r->status, 0) << r->err;
  int64_t after = static_cast<int64_t>(std::time(nullptr));

  std::string text = read_file_or_empty(prom);
  // Both the exit status and the output are checked: a remark from promtool fails the test even
  // when it accepts the file.
  auto [status, said] = promtool_check(prom);
  EXPECT_EQ(status, 0) << said << "\n" << text;
  EXPECT_EQ(said, "") << text;

  // Every sample names the node; the series below are read without that label.
  std::string node = json::parse(read_file_or_empty(dir / "node.json"))["node_id"];
  // An empty name would make the search below look for an empty label.
  ASSERT_FALSE(node.empty());
  for (const std::string& line : lines_of(text)) {
    // Only samples carry labels; HELP and TYPE lines start with a hash.
    if (line.empty() || line[0] == '#') continue;
    EXPECT_NE(line.find("{node=\"" + node + "\""), std::string::npos) << line;
  }
  auto m = samples(text);
  // The outcomes group the endings: refused is 3 from no_payload, payload_refused and
  // model_missing, and failed is 2 from failed and result_rejected. With one done and one
  // abandoned, that accounts for all seven units.
  std::map<std::string, std::string> want = {
      {std::string(R"(hv_agent_build_info{version=")") + hv::build::kVersion + R"(",backend="llama.cpp",channel="stable"})", "1"},
      {R"(hv_agent_state{state="stopped"})", "1"},
      {R"(hv_agent_state{state="polling"})", "0"},
      {R"(hv_agent_units_total{outcome="done"})", "1"},
      {R"(hv_agent_units_total{outcome="refused"})", "3"},
      {R"(hv_agent_units_total{outcome="failed"})", "2"},
      {R"(hv_agent_units_total{outcome="abandoned"})", "1"},
      {R"(hv_agent_unit_endings_total{ending="done"})", "1"},
      {R"(hv_agent_unit_endings_total{ending="no_payload"})", "1"},
      {R"(hv_agent_unit_endings_total{ending="payload_refused"})", "1"},
      {R"(hv_agent_unit_endings_total{ending="model_missing"})", "1"},
      {R"(hv_agent_unit_endings_total{ending="failed"})", "1"},
      {R"(hv_agent_unit_endings_total{ending="result_rejected"})", "1"},
      {R"(hv_agent_unit_endings_total{ending="abandoned"})", "1"},
      {R"(hv_agent_unit_endings_total{ending="stopped"})", "0"},
      {"hv_agent_tokens_in_total", "3"},
      {"hv_agent_tokens_out_total", "5"},
      {R"(hv_agent_poll_failures_total{kind="server_error"})", "1"},
      {R"(hv_agent_poll_failures_total{kind="transport"})", "0"},
      {"hv_agent_model_cache_bytes", "4"},
      {"hv_agent_model_cache_models", "1"},
      {"hv_agent_gpu_memory_total_bytes", std::to_string(int64_t{8192} * 1024 * 1024)},
      {R"(hv_agent_selfupdate_state{state="waiting"})", "1"},
  };
  // A series absent from the file reads as an empty string here, so it fails the comparison and is
  // named in the message.
  for (const auto& [series, value] : want) EXPECT_EQ(m[series], value) << series << "\n" << text;
  for (const char* stamp : {"hv_agent_start_time_seconds", "hv_agent_last_poll_success_timestamp_seconds",
                            "hv_agent_last_unit_completed_timestamp_seconds"}) {
    // Whole seconds are enough, as both bounds are whole seconds too. A missing stamp makes stoll
    // throw, which also fails the test.
    int64_t t = std::stoll(m[stamp]);
    EXPECT_GE(t, before) << stamp;
    EXPECT_LE(t, after) << stamp;
  }
}

// A file the agent cannot write costs one line, and the units go on.
TEST(Metrics, AnUnwritableFileIsOneLineAndTheAgentGoesOn) {
  TempDir dir;
  auto started = Devplane::start({"--owner-token", kOwner});
  ASSERT_TRUE(started) << started.error().text();
  Devplane& dp = **started;
  ASSERT_EQ(dp.post("/admin/units", json::array({unit("u1", "hello"), unit("u2", "hello")})).status, 200);
  // The directory is left uncreated on purpose, so no write of the metrics can succeed.
  std::string prom = dir / "missing/hv-agent.prom";
  AgentRun r = run_agent({"--api", dp.url(), "--state", dir / "node.json", "--claim-owner", kOwner, "--headless",
                          "--once"},
                         {{"HV_METRICS_FILE", prom}}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  int failures = 0;
  // A match at position 0 means the line starts with the prefix, and each such line adds one to
  // the count.
  for (const std::string& line : log_messages(r.err)) failures += line.rfind("metrics not written: ", 0) == 0;
  EXPECT_EQ(failures, 1) << r.err;
  EXPECT_EQ(dp.state()["units"][0]["status"], "done") << r.err;
}

// A metrics file among the agent's own files is refused at start: the identity stays as it was.
TEST(Metrics, AFileOverTheIdentityIsRefused) {
  TempDir dir;
  auto started = Devplane::start({"--owner-token", kOwner});
  ASSERT_TRUE(started) << started.error().text();
  Devplane& dp = **started;
  const std::string state = dir / "node.json";
  // A first run enrolls the node, so that there is an identity to lose when the next run names the
  // same path for its metrics.
  AgentRun enrolled = run_agent({"--api", dp.url(), "--state", state, "--enroll-only"}, {}, dir.path());
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  const std::string identity = read_file_or_empty(state);
  // Without this, two empty reads would compare equal below and prove nothing.
  ASSERT_NE(identity, "");

  AgentRun r = run_agent({"--api", dp.url(), "--state", state, "--headless", "--once"}, {{"HV_METRICS_FILE", state}},
                         dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> lines = log_messages(r.err);
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_EQ(lines.back(), "HV_METRICS_FILE \"" + state +
                              "\" is the identity file: metrics written there would replace the agent's own files");
  EXPECT_EQ(read_file_or_empty(state), identity);
  // Still one node: the refused run did not enroll a second one.
  EXPECT_EQ(dp.state()["nodes"].size(), 1u) << dp.state().dump();
}

// Per-GPU instances read one environment file: each writes its own metrics file, naming its node.
TEST(Metrics, EachInstanceWritesItsOwnFile) {
  TempDir dir;
  auto started = Devplane::start({"--owner-token", kOwner});
  ASSERT_TRUE(started) << started.error().text();
  Devplane& dp = **started;
  std::filesystem::create_directories(dir / "textfile");
  // Both instances are given this same path. The instance goes in before the extension, so
  // instance 0 writes hv-agent-0.prom and the plain name is never created.
  const std::string prom = dir / "textfile/hv-agent.prom";
  std::set<std::string> nodes;
  for (std::string instance : {"0", "1"}) {
    std::filesystem::create_directories(dir / instance);
    // Each instance has its own state file and home, so each enrolls as a node of its own.
    AgentRun r = run_agent({"--api", dp.url(), "--state", dir / (instance + "/node.json"), "--claim-owner", kOwner,
                            "--headless", "--enroll-only"},
                           {{"HV_METRICS_FILE", prom}, {"HV_INSTANCE", instance}, {"HV_NO_SELFUPDATE", "1"}},
                           dir / instance);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string node = json::parse(read_file_or_empty(dir / (instance + "/node.json")))["node_id"];
    std::string text = read_file_or_empty(dir / ("textfile/hv-agent-" + instance + ".prom"));
    // The newline at the end pins the whole value, so that 1 cannot match the start of a longer
    // number.
    EXPECT_NE(text.find("hv_agent_state{node=\"" + node + "\",state=\"stopped\"} 1\n"), std::string::npos) << text;
    nodes.insert(node);
  }
  // A set drops duplicates, so two entries prove that the instances did not share an identity.
  EXPECT_EQ(nodes.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(prom));
}

}  // namespace
}  // namespace hv::testing
