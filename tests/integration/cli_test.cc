// The agent binary's command line, exit statuses and identity handling, as a user meets them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "agent/options.h"
#include "support/agent_proc.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;

// Comparing the whole of stderr with usage_text() is what shows that no log line follows it.
TEST(Cli, HelpPrintsUsageAndExitsZeroWithoutALogLine) {
  for (const char* flag : {"-h", "-help", "--h", "--help"}) {
    AgentRun r = run_agent({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err, agent::usage_text()) << flag;
    EXPECT_EQ(r.out, "") << flag;
  }
}

// Stderr is checked in two parts: the bare message and the usage text as an exact prefix, then the
// remainder as log lines, which must be the same message once more.
TEST(Cli, ParserErrorsPrintMessageUsageAndOneFatalLine) {
  struct Case {
    std::vector<std::string> args;
    // The expected messages name a flag with one dash even where it was typed with two: "--bogus"
    // is reported as "-bogus".
    std::string message;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--api"}, "flag needs an argument: -api"},
      {{"--poll-interval", "5"}, "invalid value \"5\" for flag -poll-interval: parse error"},
      {{"--once=yes"}, "invalid boolean value \"yes\" for -once: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    AgentRun r = run_agent(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    std::string prefix = c.message + "\n" + agent::usage_text();
    // This has to be an ASSERT: if stderr were shorter than the prefix, the substr below would
    // throw std::out_of_range.
    ASSERT_EQ(r.err.substr(0, prefix.size()), prefix) << c.message;
    auto lines = log_messages(r.err.substr(prefix.size()));
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0], c.message);
  }
}

// These values get through the flag parser and are refused afterwards. A duration of "0" needs no
// unit and so reaches the range check, while "5" in the test above is already a parse error.
TEST(Cli, ValidationErrorsPrintOnlyTheFatalLine) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--preload-model", "nourl"}, "invalid --preload-model \"nourl\": want MODELID@URL"},
      {{"--max-runtime", "-1s"}, "--max-runtime must not be negative"},
      {{"--poll-interval", "0"}, "--poll-interval must be positive"},
      {{"--idle-threshold-seconds", "-1"}, "--idle-threshold-seconds must not be negative"},
      {{"--executor", "LlamaCpp"}, "unknown --executor \"LlamaCpp\": want stub or llamacpp"},
  };
  for (const auto& c : cases) {
    AgentRun r = run_agent(c.args, {}, home.path());
    EXPECT_EQ(r.status, 1);
    auto lines = log_messages(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0], c.line);
  }
}

TEST(Cli, NoDefaultIdentityPathIsFatal) {
  // With no --state given and both variables empty, the agent has nothing to build a default path
  // from.
  AgentRun r = run_agent({}, {{"HOME", ""}, {"XDG_CONFIG_HOME", ""}});
  EXPECT_EQ(r.status, 1);
  auto lines = log_messages(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  // rfind with position 0 can match only at the very start, so this is a prefix test; the reason
  // after the prefix is left open.
  EXPECT_EQ(lines[0].rfind("locate identity file: state: locate config dir: ", 0), 0u) << lines[0];
}

TEST(Cli, UnreadableOrCorruptIdentityFileIsOneLoadIdentityLine) {
  TempDir dir;
  write_text_file(dir / "corrupt.json", "{not json");
  write_text_file(dir / "empty.json", "");
  ::mkdir((dir / "adir.json").c_str(), 0700);
  // Three ways to fail: text that is not JSON, a file of zero bytes, and a directory where a file
  // should be.
  for (const char* name : {"corrupt.json", "empty.json", "adir.json"}) {
    AgentRun r = run_agent({"--state", dir / name, "--api", "http://127.0.0.1:9"});
    EXPECT_EQ(r.status, 1) << name;
    auto lines = log_messages(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("load identity: state: ", 0), 0u) << lines[0];
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, MaxRuntimeStopsAWaitingAgentWithStatusZero) {
  TempDir dir;
  // A claimed node against a control plane that refuses connections waits in its retries.
  write_text_file(dir / "node.json",
                  "{\n  \"node_id\": \"n1\",\n  \"secret\": \"s\",\n  \"fingerprint\": \"f\",\n  \"claimed\": true\n}\n", 0600);
  // The agent's own limit of 1500 ms falls far inside the 20 s given to run_agent, so a normal
  // exit comes from --max-runtime.
  AgentRun r = run_agent({"--state", dir / "node.json", "--api", "http://127.0.0.1:9", "--max-runtime", "1500ms"}, {}, "",
                         20s);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = log_messages(r.err);
  // back() on an empty vector is undefined, so the test must stop here if nothing was logged.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "stopped");
}

TEST(Cli, SigtermDuringAWaitStopsAtOnce) {
  TempDir dir;
  // The saved identity is already claimed, so the agent goes on to contact the control plane and
  // waits there. Both signal rounds start from this same file.
  write_text_file(dir / "node.json",
                  "{\n  \"node_id\": \"n1\",\n  \"secret\": \"s\",\n  \"fingerprint\": \"f\",\n  \"claimed\": true\n}\n", 0600);
  for (int sig : {SIGTERM, SIGINT}) {
    AgentProc p({"--state", dir / "node.json", "--api", "http://127.0.0.1:9"});
    // Waiting for this line means the signal arrives once a first attempt has failed and the agent
    // is in its retries, not while it is still starting up.
    ASSERT_TRUE(p.wait_for_err("control plane unavailable")) << p.err();
    p.signal(sig);
    auto r = p.wait(5s);
    // The result is empty if the agent has not ended within the 5 s, so it must be checked before
    // it is dereferenced.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(log_messages(r->err).back(), "stopped");
  }
}

}  // namespace
}  // namespace hv::testing
