// The example alerts of docs/operators.md: Prometheus' own tool loads them, and each fires on the
// case it is written for and not on the healthy one (promtool's rule tests, on made-up series).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "base/process.h"
#include "support/agent_proc.h"
#include "support/promtool.h"

namespace hv::docs {
namespace {

using hv::testing::TempDir;
using hv::testing::run_promtool;
using hv::testing::write_text_file;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first ```yaml block after the heading.
std::string yaml_after(const std::string& guide, const std::string& heading) {
  size_t at = guide.find("\n" + heading + "\n");
  if (at == std::string::npos) return "";
  size_t start = guide.find("```yaml\n", at);
  if (start == std::string::npos) return "";
  start += 8;
  size_t end = guide.find("```", start);
  return end == std::string::npos ? "" : guide.substr(start, end - start);
}

// Minutes on promtool's clock, which starts at 0: gpu1 falls silent after 10 minutes, fails every
// unit, and stands down all day; gpu2 renews its file, finishes one unit in ten, and stands down
// for half a day only.
constexpr const char* kRuleTests = R"(rule_files:
  - alerts.yml
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'node_textfile_mtime_seconds{instance="gpu1",file="/var/lib/prometheus/node-exporter/hv-agent.prom"}'
        values: '0+60x10 600x1500'
      - series: 'node_textfile_mtime_seconds{instance="gpu2",file="hv-agent-0.prom"}'
        values: '0+60x1510'
      - series: 'hv_agent_units_total{instance="gpu1",outcome="done"}'
        values: '0x120'
      - series: 'hv_agent_units_total{instance="gpu1",outcome="failed"}'
        values: '0+1x120'
      - series: 'hv_agent_units_total{instance="gpu1",outcome="refused"}'
        values: '0x120'
      - series: 'hv_agent_units_total{instance="gpu2",outcome="done"}'
        values: '0+0.1x120'
      - series: 'hv_agent_units_total{instance="gpu2",outcome="failed"}'
        values: '0+0.9x120'
      - series: 'hv_agent_units_total{instance="gpu2",outcome="refused"}'
        values: '0x120'
      - series: 'hv_agent_state{instance="gpu1",state="standing_down"}'
        values: '1x1510'
      - series: 'hv_agent_state{instance="gpu2",state="standing_down"}'
        values: '1x720 0x790'
    alert_rule_test:
      - eval_time: 5m
        alertname: HvAgentSilent
        exp_alerts: []
      - eval_time: 30m
        alertname: HvAgentSilent
        exp_alerts:
          - exp_labels:
              severity: warning
              instance: gpu1
              file: /var/lib/prometheus/node-exporter/hv-agent.prom
            exp_annotations:
              summary: "hv-agent on gpu1 has not written its metrics for 5 minutes"
      - eval_time: 90m
        alertname: HvAgentEveryUnitFailing
        exp_alerts:
          - exp_labels:
              severity: warning
              instance: gpu1
            exp_annotations:
              summary: "hv-agent on gpu1 has finished no unit in an hour, failing or refusing the rest"
      - eval_time: 23h
        alertname: HvAgentStandingDownForADay
        exp_alerts: []
      - eval_time: 25h
        alertname: HvAgentStandingDownForADay
        exp_alerts:
          - exp_labels:
              severity: info
              instance: gpu1
              state: standing_down
            exp_annotations:
              summary: "hv-agent on gpu1 has stood down for a day"
)";

TEST(ExampleAlerts, LoadAndFireOnTheirCasesOnly) {
  ASSERT_TRUE(hv::look_path("promtool")) << "promtool is missing: scripts/setup installs it (package prometheus)";
  std::string rules = yaml_after(read_text(std::string(HV_SOURCE_DIR) + "/docs/operators.md"), "### Example alerts");
  ASSERT_NE(rules, "") << "no yaml block after \"### Example alerts\" in docs/operators.md";
  TempDir dir;
  write_text_file(dir / "alerts.yml", rules);
  write_text_file(dir / "alerts_test.yml", kRuleTests);

  auto [status, said] = run_promtool("check rules '" + (dir / "alerts.yml") + "'");
  EXPECT_EQ(status, 0) << said;
  std::tie(status, said) = run_promtool("test rules '" + (dir / "alerts_test.yml") + "'");
  EXPECT_EQ(status, 0) << said;
}

}  // namespace
}  // namespace hv::docs
