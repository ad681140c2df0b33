// The owner's limits on the real agent against devplane: a laptop on battery (a stand-in sysfs
// tree) stands a headless agent down before its first poll, works once plugged in and abandons its
// unit when unplugged again; working hours that are closed stand it down with the time they open;
// a malformed setting ends it at start. The metrics file shows each reason.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "modelcache/cache.h"
#include "support/agent_proc.h"
#include "support/devplane.h"
#include "support/eventually.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kOwner = "owner-token-1";

// A llama.cpp program whose run never ends: the unit runs until it is abandoned.
constexpr const char* kHangingProgram = "#!/bin/sh\nexec sleep 60\n";

// A laptop's adapter and battery as the kernel's ACPI drivers lay them out.
void laptop(const std::string& sys, bool plugged) {
  for (const char* name : {"AC", "BAT0"}) std::filesystem::create_directories(sys + "/class/power_supply/" + name);
  write_text_file(sys + "/class/power_supply/AC/type", "Mains\n");
  write_text_file(sys + "/class/power_supply/AC/online", plugged ? "1\n" : "0\n");
  write_text_file(sys + "/class/power_supply/BAT0/type", "Battery\n");
  write_text_file(sys + "/class/power_supply/BAT0/status", plugged ? "Charging\n" : "Discharging\n");
}

// One sample of the metrics file, the node label left out: "hv_agent_standing_down", "battery".
std::string standing_down(const std::string& text, const std::string& reason) {
  for (const std::string& line : lines_of(text)) {
    if (line.rfind("hv_agent_standing_down{", 0) == 0 && line.find("reason=\"" + reason + "\"}") != std::string::npos) {
      return line.substr(line.rfind(' ') + 1);
    }
  }
  return "";
}

class OwnerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Devplane::start({"--owner-token", kOwner});
    ASSERT_TRUE(started) << started.error().text();
    dp_ = std::move(*started);
    cache_.dir = dir_ / "models";
    std::filesystem::create_directories(cache_.dir);
    write_text_file(cache_.path("m1"), "GGUF");
    modelcache::Record rec;
    rec.model_id = "m1";
    rec.sha256 = std::string(64, 'a');
    rec.size_bytes = 4;
    ASSERT_FALSE(cache_.write_record("m1", rec));
    write_text_file(dir_ / "llama", kHangingProgram, 0755);
    std::filesystem::create_directories(dir_ / "textfile");
  }
  std::vector<std::string> args() const {
    return {"--executor", "llamacpp", "--llama-bin", dir_ / "llama", "--api", dp_->url(), "--state",
            dir_ / "node.json", "--models-dir", cache_.dir, "--claim-owner", kOwner, "--headless",
            "--poll-interval", "1s"};
  }
  int polls() const {
    int n = 0;
    for (const json& r : dp_->requests()) n += r.value("path", "") == "/node/poll";
    return n;
  }

  TempDir dir_;
  std::unique_ptr<Devplane> dp_;
  modelcache::Cache cache_;
  std::string prom_ = dir_ / "textfile/hv-agent.prom";
};

TEST_F(OwnerLimits, OnBatteryItStandsDownAndAbandonsItsUnit) {
  std::string sys = dir_ / "sys";
  laptop(sys, false);
  json unit = {{"unit_id", "u1"}, {"job_id", "j1"}, {"model_id", "m1"}, {"lease_seconds", 60},
               {"inline_payload", {{"type", "inference"}, {"model_id", "m1"}, {"prompt", "hi"}}}};
  ASSERT_EQ(dp_->post("/admin/units", json::array({unit})).status, 200);
  AgentProc agent(args(), {{"HV_SYSFS_ROOT", sys}, {"HV_METRICS_FILE", prom_}}, dir_.path());
  ASSERT_TRUE(agent.wait_for_err("standing down: on battery power")) << agent.err();
  EXPECT_TRUE(eventually([&] { return standing_down(read_file_or_empty(prom_), "battery") == "1"; }))
      << read_file_or_empty(prom_);
  EXPECT_EQ(standing_down(read_file_or_empty(prom_), "hours"), "0");
  EXPECT_EQ(polls(), 0);

  laptop(sys, true);
  ASSERT_TRUE(agent.wait_for_err("no longer standing down: on mains power")) << agent.err();
  ASSERT_TRUE(eventually([&] { return dp_->state()["units"][0]["status"] == "leased"; })) << dp_->state().dump();
  laptop(sys, false);
  ASSERT_TRUE(agent.wait_for_err("unit u1: abandoned after")) << agent.err();
  EXPECT_NE(agent.err().find("(on battery power); the control plane will re-lease it"), std::string::npos)
      << agent.err();
  EXPECT_TRUE(eventually([&] { return standing_down(read_file_or_empty(prom_), "battery") == "1"; }))
      << read_file_or_empty(prom_);
  agent.signal(SIGTERM);
  std::optional<AgentRun> r = agent.wait(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->err;
}

TEST_F(OwnerLimits, OutsideWorkingHoursItSaysWhenWorkResumes) {
  // A window of UTC that opens two hours from now and lasts one.
  std::time_t opens = (std::time(nullptr) / 60 + 120) * 60;
  std::time_t closes = opens + 3600;
  auto utc = [](std::time_t t, const char* format) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::array<char, 64> text{};
    return std::string(text.data(), std::strftime(text.data(), text.size(), format, &tm));
  };
  std::string hours = utc(opens, "%H:%M") + "-" + utc(closes, "%H:%M");
  AgentProc agent(args(), {{"TZ", "UTC"}, {"HV_WORK_HOURS", hours}, {"HV_METRICS_FILE", prom_}}, dir_.path());
  ASSERT_TRUE(agent.wait_for_err("standing down: outside working hours; work resumes at " +
                                 utc(opens, "%a %Y-%m-%d %H:%M UTC")))
      << hours << "\n" << agent.err();
  EXPECT_TRUE(eventually([&] { return standing_down(read_file_or_empty(prom_), "hours") == "1"; }))
      << read_file_or_empty(prom_);
  EXPECT_EQ(polls(), 0);
}

TEST_F(OwnerLimits, MalformedSettingsEndTheAgentAtStart) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string line;
  } cases[] = {
      {{{"HV_ON_BATTERY", "ignore"}}, R"(HV_ON_BATTERY: invalid value "ignore": want stand-down (the default) or work)"},
      {{{"HV_WORK_HOURS", "Mon-Fri 18:00-08:00; Sat-Sun 00:00-24:00"}},
       R"(HV_WORK_HOURS: invalid value "Mon-Fri 18:00-08:00; Sat-Sun 00:00-24:00": at column 15 ("08:00;"): want a time as HH:MM)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    AgentRun r = run_agent(args(), c.env, dir_.path());
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> lines = log_messages(r.err);
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(lines.back(), c.line);
  }
  EXPECT_EQ(dp_->state()["nodes"].size(), 0u) << "enrolled despite a malformed setting";
}

}  // namespace
}  // namespace hv::testing
