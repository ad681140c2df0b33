#include "agent/unit.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <thread>

#include "agent/options.h"
#include "base/files.h"
#include "base/text.h"
#include "executor/stub.h"
#include "unit_fixtures.h"

namespace hv::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeProbes;
using testing::FnExecutor;
using testing::LogCapture;
using testing::TempDir;
using testing::TestPlane;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
struct Umask {
  explicit Umask(mode_t m) : old(umask(m)) {}
  ~Umask() { umask(old); }
  mode_t old;
};

TEST(SanitizeRef, Table) {
  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"job-42_a", "job-42_a"},
      {"../../etc", "------etc"},
      {"", "unit"},
      {"a b/c", "a-b-c"},
      {"caf\xc3\xa9", "caf-"},                   // one accented letter, one "-"
      {"x\xff\xfey", "x--y"},                    // each invalid byte is one character
      {"\xef\xbf\xbd", "-"},                     // a real U+FFFD is one character too
      {"\xf0\x9f\x98\x80!", "--"},               // a four-byte character
      {std::string(100, 'a'), std::string(64, 'a')},
      {std::string(70, '.') , std::string(64, '-')},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeRef(c.id), c.want) << quote(c.id);
}

TEST(TruncateOutputText, Table) {
  const size_t limit = 65536;
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string name;
    std::string text;
    size_t wantSize;
  };
  const Case cases[] = {
      {"short", "hello", 5},
      {"exactly the limit", std::string(limit, 'a'), limit},
      {"longer ASCII", std::string(limit + 10, 'a'), limit},
      // A character split by the cut goes entirely: one, two or three bytes fewer.
      {"split after 1 byte", std::string(limit - 1, 'a') + euro, limit - 1},
      {"split after 2 bytes", std::string(limit - 2, 'a') + euro, limit - 2},
      {"whole at the edge", std::string(limit - 3, 'a') + euro + "b", limit},
      {"four-byte split", std::string(limit - 3, 'a') + "\xf0\x9f\x98\x80", limit - 3},
      {"stray bytes at the end go too", std::string(limit - 2, 'a') + "\xff\xff\xff", limit - 2},
      {"valid U+FFFD stays", std::string(limit - 3, 'a') + "\xef\xbf\xbd" + "zz", limit},
      {"nothing valid", std::string(limit + 1, '\x80'), 0},
  };
  for (const Case& c : cases) {
    std::string got = truncateOutputText(c.text);
    EXPECT_EQ(got.size(), c.wantSize) << c.name;
    EXPECT_EQ(got, c.text.substr(0, c.wantSize)) << c.name;
  }
}

client::Unit unitFor(std::string jobID, std::string unitID, int64_t attempt) {
  client::Unit u;
  u.JobID = std::move(jobID);
  u.UnitID = std::move(unitID);
  u.Attempt = attempt;
  u.LeaseSeconds = 60;
  return u;
}

TEST(WriteOutput, ModesWhateverTheUmask) {
  for (mode_t mask : {mode_t{077}, mode_t{000}, mode_t{0277}}) {
    TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0750), 0);
    Umask um(mask);
    std::string outputs = tmp.path() + "/state/outputs";
    auto ref = writeOutput(outputs, unitFor("job/1", "u1", 2), "text");
    ASSERT_TRUE(ref) << ref.error().text();
    std::string file = outputs + "/job-1/u1-2.txt";
    EXPECT_EQ(*ref, "file://" + file);
    EXPECT_EQ(modeOf(tmp.path() + "/state"), 0700u) << std::oct << mask;
    EXPECT_EQ(modeOf(outputs), 0700u) << std::oct << mask;
    EXPECT_EQ(modeOf(outputs + "/job-1"), 0700u) << std::oct << mask;
    EXPECT_EQ(modeOf(file), 0600u) << std::oct << mask;
    EXPECT_EQ(read_file(file).value_or("?"), "text");
    // A directory that was already there keeps its mode.
    EXPECT_EQ(modeOf(tmp.path()), 0750u);
  }
}

TEST(WriteOutput, SameAttemptOverwritesNextAttemptIsNewFile) {
  TempDir tmp;
  std::string outputs = tmp.path() + "/outputs";
  ASSERT_TRUE(writeOutput(outputs, unitFor("j", "u", 1), "first, longer text"));
  ASSERT_EQ(chmod((outputs + "/j/u-1.txt").c_str(), 0644), 0);
  ASSERT_TRUE(writeOutput(outputs, unitFor("j", "u", 1), "second"));
  ASSERT_TRUE(writeOutput(outputs, unitFor("j", "u", 2), "third"));
  EXPECT_EQ(read_file(outputs + "/j/u-1.txt").value_or("?"), "second");
  EXPECT_EQ(modeOf(outputs + "/j/u-1.txt"), 0600u);
  EXPECT_EQ(read_file(outputs + "/j/u-2.txt").value_or("?"), "third");
}

TEST(WriteOutput, NamesFromHostileIdsStayInside) {
  TempDir tmp;
  std::string outputs = tmp.path() + "/outputs";
  auto ref = writeOutput(outputs, unitFor("../../etc", std::string(100, 'x'), 3), "t");
  ASSERT_TRUE(ref) << ref.error().text();
  EXPECT_EQ(*ref, "file://" + outputs + "/------etc/" + std::string(64, 'x') + "-3.txt");
  ref = writeOutput(outputs, unitFor("", "..", 1), "t");
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, "file://" + outputs + "/unit/---1.txt");
}

TEST(WriteOutput, RelativeOutputsDirGivesAbsoluteRef) {
  TempDir tmp;
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  auto ref = writeOutput("outputs", unitFor("j", "u", 1), "t");
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_TRUE(ref) << ref.error().text();
  EXPECT_EQ(*ref, "file://" + tmp.path() + "/outputs/j/u-1.txt");
}

TEST(WriteOutput, Failures) {
  TempDir tmp;
  std::string blocker = tmp.path() + "/outputs";
  ASSERT_FALSE(write_file(blocker, "not a directory", 0600));
  auto ref = writeOutput(blocker, unitFor("j", "u", 1), "t");
  ASSERT_FALSE(ref);
  EXPECT_TRUE(has_prefix(ref.error().text(), "create output dir " + blocker + "/j: ")) << ref.error().text();

  std::string outputs = tmp.path() + "/out";
  ASSERT_FALSE(mkdir_all(outputs + "/j/u-1.txt", 0700));  // a directory where the file goes
  ref = writeOutput(outputs, unitFor("j", "u", 1), "t");
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().text(),
            "write output " + outputs + "/j/u-1.txt: open " + outputs + "/j/u-1.txt: is a directory");
}

// ---- handleUnit against a control plane on loopback ----

json inference(const std::string& model = "m1") {
  return json{{"type", "inference"}, {"model_id", model}, {"prompt", "say hi"}};
}

client::Unit unitWith(const json& payload, int64_t lease = 60) {
  client::Unit u = unitFor("job-1", "u1", 1);
  u.ModelID = "m1";
  u.InlinePayload = payload.dump();
  u.LeaseSeconds = lease;
  return u;
}

class HandleUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    opts.idleThreshold = 60;
    cache.Dir = tmp.path() + "/models";
  }
  UnitEnv env(const executor::Executor& backend) {
    return UnitEnv{client, backend, cache, tmp.path() + "/outputs", opts, probes};
  }
  void putModel(const std::string& id) {
    ASSERT_FALSE(mkdir_all(cache.Dir, 0755));
    ASSERT_FALSE(write_file(cache.Path(id), "GGUF", 0644));
  }

  TempDir tmp;
  TestPlane plane;
  client::Client client = plane.client();
  modelcache::Cache cache;
  Options opts;
  FakeProbes fake;
  Probes probes = fake.probes();
  LogCapture log;
};

TEST_F(HandleUnit, DoneSubmitsHashOfTheWholeOutput) {
  // Long enough that the submitted text is a cut of it, with a multi-byte character at the cut.
  std::string text = std::string(65535, 'a') + "\xe2\x82\xac" + "tail";
  FnExecutor backend("stub", [&](const Context&, const std::string& path, const executor::Request& req) {
    EXPECT_EQ(path, "");
    EXPECT_EQ(req.Prompt, "say hi");
    return Result<executor::Response>(executor::Response{text, 7, 9});
  });
  UnitOutcome out = handleUnit(Context(), env(backend), unitWith(inference()));
  EXPECT_TRUE(out.completed);
  EXPECT_FALSE(out.err);

  auto results = plane.results();
  ASSERT_EQ(results.size(), 1u);
  const json& r = results[0];
  std::string file = tmp.path() + "/outputs/job-1/u1-1.txt";
  EXPECT_EQ(r["unit_id"], "u1");
  EXPECT_EQ(r["attempt"], 1);
  EXPECT_EQ(r["output_ref"], "file://" + file);
  EXPECT_EQ(read_file(file).value_or(""), text);
  EXPECT_EQ(r["output_hash"], testing::sha256Hex(text));
  EXPECT_EQ(r["output_text"], std::string(65535, 'a'));
  EXPECT_EQ(r["tokens_in"], 7);
  EXPECT_EQ(r["tokens_out"], 9);

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(unit u1: done in (\d+ms|\d+(\.\d{1,3})?s|0s), 9 tokens out)")) << lines[0];
}

TEST_F(HandleUnit, StubRunsWithoutModelAndItsTextIsSubmitted) {
  executor::StubExecutor stub;
  UnitOutcome out = handleUnit(Context(), env(stub), unitWith(inference()));
  ASSERT_TRUE(out.completed) << testing::join(log.lines());
  auto results = plane.results();
  ASSERT_EQ(results.size(), 1u);
  std::string text = read_file(tmp.path() + "/outputs/job-1/u1-1.txt").value_or("");
  EXPECT_NE(text.find("model: none"), std::string::npos) << text;
  EXPECT_EQ(results[0]["output_text"], text);
  EXPECT_EQ(results[0]["output_hash"], testing::sha256Hex(text));
}

TEST_F(HandleUnit, RefusedBeforeRunning) {
  FnExecutor backend("llamacpp", [](const Context&, const std::string&, const executor::Request&) {
    return Result<executor::Response>(executor::Response{"x", 1, 1});
  });
  client::Unit noPayload = unitWith(inference());
  noPayload.InlinePayload.reset();
  client::Unit refPayload = noPayload;
  refPayload.PayloadRef = "s3://bucket/\"p\"";
  client::Unit badPayload = unitWith(json{{"type", "inference"}, {"model_id", "m1"}});
  client::Unit notCached = unitWith(inference("m2"));
  client::Unit blankUnitModel = unitWith(inference("  m2 "));
  blankUnitModel.ModelID = " ";

  struct Case {
    client::Unit unit;
    std::string line;
  };
  const Case cases[] = {
      {noPayload, R"(unit u1: payload lives at "" and this agent has no fetch path; abandoning)"},
      {refPayload, R"(unit u1: payload lives at "s3://bucket/\"p\"" and this agent has no fetch path; abandoning)"},
      {badPayload, "unit u1: refusing payload: exactly one of messages or prompt required"},
      {notCached, R"(unit u1: model "m1" is not in the local cache; abandoning)"},
      {blankUnitModel, R"(unit u1: model "m2" is not in the local cache; abandoning)"},
  };
  for (const Case& c : cases) {
    LogCapture one;
    UnitOutcome out = handleUnit(Context(), env(backend), c.unit);
    EXPECT_FALSE(out.completed);
    EXPECT_FALSE(out.err);
    EXPECT_EQ(one.lines(), std::vector<std::string>{c.line});
  }
  EXPECT_EQ(backend.runs, 0);
  EXPECT_TRUE(plane.results().empty());
}

TEST_F(HandleUnit, PayloadModelUsedWhenUnitModelIsNotCached) {
  putModel("payload-model");
  std::string seen;
  FnExecutor backend("llamacpp", [&](const Context&, const std::string& path, const executor::Request&) {
    seen = path;
    return Result<executor::Response>(executor::Response{"ok", 1, 1});
  });
  client::Unit u = unitWith(inference(" payload-model "));
  u.ModelID = "unit-model";
  EXPECT_TRUE(handleUnit(Context(), env(backend), u).completed) << testing::join(log.lines());
  EXPECT_EQ(seen, cache.Path("payload-model"));

  // The unit's own model comes first when both are present.
  putModel("unit-model");
  EXPECT_TRUE(handleUnit(Context(), env(backend), u).completed);
  EXPECT_EQ(seen, cache.Path("unit-model"));
  EXPECT_EQ(cachedModelPath(cache, " ", "payload-model"), cache.Path("payload-model"));
  EXPECT_EQ(cachedModelPath(cache, "nope", "also-nope"), "");
}

TEST_F(HandleUnit, BackendFailures) {
  struct Case {
    Error err;
    std::string line;
  };
  const Case cases[] = {
      {errorf("llamacpp: %w", executor::ErrNoModelPath()),
       "unit u1: backend needs weights this node does not have; abandoning"},
      {Error::make("llamacpp: exit status 1"), "unit u1: execution failed: llamacpp: exit status 1"},
  };
  for (const Case& c : cases) {
    LogCapture one;
    FnExecutor backend("stub", [&](const Context&, const std::string&, const executor::Request&) {
      return Result<executor::Response>(fail(c.err));
    });
    UnitOutcome out = handleUnit(Context(), env(backend), unitWith(inference()));
    EXPECT_FALSE(out.completed);
    EXPECT_FALSE(out.err);
    EXPECT_EQ(one.lines(), std::vector<std::string>{c.line});
  }
  EXPECT_TRUE(plane.results().empty());
}

TEST_F(HandleUnit, OutputNotWritten) {
  executor::StubExecutor stub;
  ASSERT_FALSE(write_file(tmp.path() + "/outputs", "in the way", 0600));
  UnitOutcome out = handleUnit(Context(), env(stub), unitWith(inference()));
  EXPECT_FALSE(out.completed);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string dir = tmp.path() + "/outputs/job-1";
  EXPECT_TRUE(has_prefix(lines[0], "unit u1: create output dir " + dir + ": mkdir ")) << lines[0];
  EXPECT_TRUE(plane.results().empty());
}

TEST_F(HandleUnit, ResultRejectedKeepsTheFile) {
  plane.answerResults(400, R"({"error":"hash mismatch"})");
  executor::StubExecutor stub;
  UnitOutcome out = handleUnit(Context(), env(stub), unitWith(inference()));
  EXPECT_FALSE(out.completed);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "unit u1: result rejected: client: result (POST /node/result): http 400: hash mismatch"});
  EXPECT_TRUE(read_file(tmp.path() + "/outputs/job-1/u1-1.txt"));
}

TEST_F(HandleUnit, LeaseExpiry) {
  FnExecutor backend("stub", [](const Context& ctx, const std::string&, const executor::Request&) {
    return testing::waitForEnd(ctx, 30s);
  });
  UnitOutcome out = handleUnit(Context(), env(backend), unitWith(inference(), 1));
  EXPECT_FALSE(out.completed);
  EXPECT_FALSE(out.err);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string elapsed;
  ASSERT_TRUE(RE2::FullMatch(lines[0],
                             R"(unit u1: abandoned after (\S+) \(lease expired\); the control plane will re-lease it to another node)",
                             &elapsed))
      << lines[0];
  auto d = parse_duration(elapsed);
  ASSERT_TRUE(d) << elapsed;
  EXPECT_GE(*d, 900ms);
  EXPECT_LE(*d, 5s);
  EXPECT_TRUE(plane.results().empty());
}

TEST_F(HandleUnit, ARunThatReturnsAfterTheLeaseCountsAsAbandoned) {
  // The backend ignores its context and answers successfully, but too late.
  FnExecutor backend("stub", [](const Context&, const std::string&, const executor::Request&) {
    std::this_thread::sleep_for(1200ms);
    return Result<executor::Response>(executor::Response{"late", 1, 1});
  });
  UnitOutcome out = handleUnit(Context(), env(backend), unitWith(inference(), 1));
  EXPECT_FALSE(out.completed);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(lease expired)"), std::string::npos) << lines[0];
  EXPECT_TRUE(plane.results().empty());
}

TEST_F(HandleUnit, UserInputStandsTheUnitDown) {
  fake.idle = 0.2;  // the owner is at the keyboard
  FnExecutor backend("stub", [](const Context& ctx, const std::string&, const executor::Request&) {
    return testing::waitForEnd(ctx, 30s);
  });
  auto started = Clock::now();
  UnitOutcome out = handleUnit(Context(), env(backend), unitWith(inference()));
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_FALSE(out.completed);
  EXPECT_FALSE(out.err);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(lines[0],
                             R"(unit u1: abandoned after \S+ \(input 0s ago\); the control plane will re-lease it to another node)"))
      << lines[0];
}

TEST_F(HandleUnit, WatcherJudgesOnlyUserInput) {
  // The GPU is busy with our own run; that is no reason to stand down.
  fake.gpuBusy = true;
  executor::StubExecutor stub;
  stub.Latency = 1500ms;
  EXPECT_TRUE(handleUnit(Context(), env(stub), unitWith(inference())).completed) << testing::join(log.lines());
}

TEST_F(HandleUnit, HeadlessNeverStandsDown) {
  fake.idle = 0;
  opts.headless = true;
  executor::StubExecutor stub;
  stub.Latency = 1500ms;
  UnitOutcome out = handleUnit(Context(), env(stub), unitWith(inference()));
  EXPECT_TRUE(out.completed) << testing::join(log.lines());
  EXPECT_EQ(fake.calls, 0);
}

TEST_F(HandleUnit, StopDuringTheRunReturnsTheStopError) {
  auto [stop, cancel] = with_cancel(Context());
  FnExecutor backend("stub", [](const Context& ctx, const std::string&, const executor::Request&) {
    return testing::waitForEnd(ctx, 30s);
  });
  std::thread stopper([&cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  UnitOutcome out = handleUnit(stop, env(backend), unitWith(inference()));
  stopper.join();
  EXPECT_FALSE(out.completed);
  EXPECT_TRUE(out.err.same(ErrCanceled())) << out.err.text();
  EXPECT_TRUE(log.lines().empty()) << testing::join(log.lines());
}

TEST_F(HandleUnit, StopDuringSubmissionReturnsTheStopError) {
  auto [stop, cancel] = with_cancel(Context());
  plane.onResult = [&cancel] { cancel(); };
  plane.answerResults(500, "");
  executor::StubExecutor stub;
  UnitOutcome out = handleUnit(stop, env(stub), unitWith(inference()));
  EXPECT_FALSE(out.completed);
  EXPECT_TRUE(out.err.same(ErrCanceled())) << out.err.text();
  EXPECT_TRUE(log.lines().empty()) << testing::join(log.lines());
}

TEST_F(HandleUnit, HugeLeaseDoesNotOverflow) {
  executor::StubExecutor stub;
  client::Unit u = unitWith(inference(), std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(handleUnit(Context(), env(stub), u).completed) << testing::join(log.lines());
}

}  // namespace
}  // namespace hv::agent
