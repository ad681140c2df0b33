/*
 * Checks how one leased unit is carried from payload to submitted result, and the helpers that
 * name, cut and store its output. The first tests call sanitize_ref, truncate_output_text and
 * write_output directly on tables of awkward ids, texts and file modes. The rest drive handle_unit
 * against a control plane on loopback, with a backend and presence probes that the test scripts,
 * and compare the returned outcome with the log, the file on disk and the result the plane
 * received. Where time matters, a fake clock must be installed before the unit starts, and its
 * auto_advance number must match how many threads will be waiting, or the lease and the watcher's
 * ticks do not come when the test expects them.
 */
#include "agent/unit.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/options.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"
#include "executor/stub.h"
#include "unit_fixtures.h"
#include "support/temp_dir.h"

namespace hv::agent {
namespace {

using hv::testing::mode_of;

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeProbes;
using testing::FnExecutor;
using testing::LogCapture;
using testing::TempDir;
using testing::TestPlane;


// Sets the umask for one scope.
struct Umask {
  // umask() sets the new mask and returns the previous one, which is the only way to read it. The
  // mask belongs to the whole process, so every thread creates files under it until the destructor
  // puts the old one back, also when an ASSERT leaves the test early.
  explicit Umask(mode_t m) : old(umask(m)) {}
  ~Umask() { umask(old); }
  mode_t old;
};

// The longest name is 64 bytes: 47 of the cleaned id, the dot and 16 hex digits. A hundred 'a's
// are all allowed characters but too many, so they too are cut to 47 and given a hash. Replacement
// goes by character, not by byte, so the four-byte emoji before '!' gives one '-' and the '!'
// another.
TEST(SanitizeRef, Table) {
  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      // Ids of letters, digits, '-' and '_' up to 64 bytes are the name.
      {"job-42_a", "job-42_a"},
      {std::string(64, 'a'), std::string(64, 'a')},
      // Any other: each character replaced by '-', cut to 47 bytes, and the first 16 hex digits of
      // the raw id's SHA-256 after a '.'.
      {"../../etc", "------etc.74ccf3c5b4c19a81"},
      {"", "unit.e3b0c44298fc1c14"},
      {"a b/c", "a-b-c.539138d518391ec4"},
      {"caf\xc3\xa9", "caf-.850f7dc43910ff89"},          // one accented letter, one "-"
      {"x\xff\xfey", "x--y.1a9e668203849c52"},           // each invalid byte is one character
      {"\xef\xbf\xbd", "-.83d544ccc223c057"},            // a real U+FFFD is one character too
      {"\xf0\x9f\x98\x80!", "--.5fa5bf2cb48196eb"},      // a four-byte character
      {std::string(100, 'a'), std::string(47, 'a') + ".2816597888e4a0d3"},
      {std::string(70, '.'), std::string(47, '-') + ".76f97476f740cd9e"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_ref(c.id), c.want) << quote(c.id);
}

// Ids that sanitizing once made into one name: replaced characters, a common long beginning, and a
// raw id that is another's sanitized form.
TEST(SanitizeRef, DistinctIdsGetDistinctNames) {
  const std::string long_a(64, 'a');
  // "u.1", "u:1" and "u/1" all clean to "u-1", which is also an id of its own, so only the hash
  // keeps the four apart. The two ids of 65 bytes share their first 47 and likewise differ in the
  // hash alone. The empty id borrows the word "unit", which must not collide with the id "unit".
  const std::vector<std::string> ids = {
      "u.1", "u:1", "u-1", "u/1", long_a, long_a + "b", long_a + "c", "", "unit", "-", ".",
  };
  std::set<std::string> names;
  for (const std::string& id : ids) {
    std::string name = sanitize_ref(id);
    EXPECT_LE(name.size(), 64u) << quote(id);
    // insert() reports false in second when the name is already in the set, that is when an
    // earlier id produced it.
    EXPECT_TRUE(names.insert(name).second) << quote(id) << " shares the name " << name;
  }
}

// The limit counts bytes, and a cut must not leave part of a character. With 65535 'a's and a euro
// sign the text has 65538 bytes; cutting at 65536 keeps one byte of the sign, which is dropped,
// leaving 65535. A genuine U+FFFD has to be told from a decoding error, or the valid character at
// the edge would be lost.
TEST(TruncateOutputText, Table) {
  const size_t limit = 65536;
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string name;
    std::string text;
    size_t want_size;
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
    std::string got = truncate_output_text(c.text);
    EXPECT_EQ(got.size(), c.want_size) << c.name;
    // The result must be a plain prefix of the input: nothing is replaced or appended to mark the
    // cut.
    EXPECT_EQ(got, c.text.substr(0, c.want_size)) << c.name;
  }
}

client::Unit unit_for(std::string job_id, std::string unit_id, int64_t attempt) {
  client::Unit u;
  u.job_id = std::move(job_id);
  u.unit_id = std::move(unit_id);
  u.attempt = attempt;
  u.lease_seconds = 60;
  return u;
}

TEST(WriteOutput, ModesWhateverTheUmask) {
  // Each mask would spoil modes left to the creating calls alone. 0277 also takes the owner's
  // write bit, turning 0700 into 0500 and 0600 into 0400, while 000 takes nothing away, so the
  // narrow modes have to be asked for explicitly.
  for (mode_t mask : {mode_t{077}, mode_t{000}, mode_t{0277}}) {
    TempDir tmp;
    // 0750 differs from the 0700 given to new directories, so a stray chmod of an existing parent
    // would show.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0750), 0);
    // Declared after the temporary directory, so it is destroyed first and the directory is
    // removed under the usual mask.
    Umask um(mask);
    std::string outputs = tmp.path() + "/state/outputs";
    auto ref = write_output(outputs, unit_for("job/1", "u1", 2), "text");
    ASSERT_TRUE(ref) << ref.error().text();
    // The job's directory and the file are named by sanitized ids: "job/1" needs replacing and
    // gets a hash, "u1" stays as it is, and the attempt number follows after a '-'.
    std::string file = outputs + "/job-1.cf3e45372e2d2dbe/u1-2.txt";
    EXPECT_EQ(*ref, "file://" + file);
    EXPECT_EQ(mode_of(tmp.path() + "/state"), 0700u) << std::oct << mask;
    EXPECT_EQ(mode_of(outputs), 0700u) << std::oct << mask;
    EXPECT_EQ(mode_of(outputs + "/job-1.cf3e45372e2d2dbe"), 0700u) << std::oct << mask;
    EXPECT_EQ(mode_of(file), 0600u) << std::oct << mask;
    EXPECT_EQ(read_file(file).value_or("?"), "text");
    // A directory that was already there keeps its mode.
    EXPECT_EQ(mode_of(tmp.path()), 0750u);
  }
}

TEST(WriteOutput, SameAttemptOverwritesNextAttemptIsNewFile) {
  TempDir tmp;
  std::string outputs = tmp.path() + "/outputs";
  // The first text is longer than the second, so an overwrite that did not replace the whole
  // content would leave a tail behind.
  ASSERT_TRUE(write_output(outputs, unit_for("j", "u", 1), "first, longer text"));
  // Widens the mode in between: the second write must bring it back to 0600 and not inherit what
  // the old file had.
  ASSERT_EQ(chmod((outputs + "/j/u-1.txt").c_str(), 0644), 0);
  ASSERT_TRUE(write_output(outputs, unit_for("j", "u", 1), "second"));
  ASSERT_TRUE(write_output(outputs, unit_for("j", "u", 2), "third"));
  EXPECT_EQ(read_file(outputs + "/j/u-1.txt").value_or("?"), "second");
  EXPECT_EQ(mode_of(outputs + "/j/u-1.txt"), 0600u);
  EXPECT_EQ(read_file(outputs + "/j/u-2.txt").value_or("?"), "third");
}

TEST(WriteOutput, NamesFromHostileIdsStayInside) {
  TempDir tmp;
  std::string outputs = tmp.path() + "/outputs";
  auto ref = write_output(outputs, unit_for("../../etc", std::string(100, 'x'), 3), "t");
  ASSERT_TRUE(ref) << ref.error().text();
  // Dots and slashes both become '-', so the id yields a single directory name and cannot climb
  // out of the outputs directory. The attempt is added after the sanitizing, so it survives even
  // when a long id is cut.
  EXPECT_EQ(*ref, "file://" + outputs + "/------etc.74ccf3c5b4c19a81/" + std::string(47, 'x') + ".09ecb6ebc8bcefc7-3.txt");
  // As a bare path component ".." would mean the parent directory; here it becomes two dashes and
  // a hash.
  ref = write_output(outputs, unit_for("", "..", 1), "t");
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, "file://" + outputs + "/unit.e3b0c44298fc1c14/--.5ec1f7e700f37c3d-1.txt");
}

// Units whose ids sanitize alike each keep their own output.
TEST(WriteOutput, UnitsWithLookalikeIdsKeepTheirOwnFiles) {
  TempDir tmp;
  std::string outputs = tmp.path() + "/outputs";
  const std::string long_a(64, 'a');
  const std::vector<std::string> ids = {"u.1", "u:1", "u-1", long_a + "b", long_a + "c"};
  std::vector<std::string> refs;
  // All outputs are written before any is read back. If two ids shared a file, the later text
  // would have replaced the earlier one by the time of the second loop.
  for (const std::string& id : ids) {
    auto ref = write_output(outputs, unit_for("j", id, 1), "output of " + id);
    ASSERT_TRUE(ref) << ref.error().text();
    refs.push_back(*ref);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(read_file(refs[i].substr(strlen("file://"))).value_or("?"), "output of " + ids[i]) << refs[i];
  }
}

TEST(WriteOutput, RelativeOutputsDirGivesAbsoluteRef) {
  TempDir tmp;
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  auto ref = write_output("outputs", unit_for("j", "u", 1), "t");
  // Goes back before the result is checked, so a failing assertion cannot leave later tests in a
  // directory that is about to be removed.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_TRUE(ref) << ref.error().text();
  // The reference has to name the file without regard to the working directory, since it is sent
  // to the control plane and read from elsewhere.
  EXPECT_EQ(*ref, "file://" + tmp.path() + "/outputs/j/u-1.txt");
}

TEST(WriteOutput, Failures) {
  TempDir tmp;
  std::string blocker = tmp.path() + "/outputs";
  // An Error is true when it is set, so ASSERT_FALSE here demands that the call succeeded. The
  // regular file then stands where a directory is needed.
  ASSERT_FALSE(write_file(blocker, "not a directory", 0600));
  auto ref = write_output(blocker, unit_for("j", "u", 1), "t");
  ASSERT_FALSE(ref);
  // The message names the job's directory that was wanted, although the obstacle is its parent.
  // What follows the colon is the system's reason and is not pinned down here.
  EXPECT_TRUE(has_prefix(ref.error().text(), "create output dir " + blocker + "/j: ")) << ref.error().text();

  std::string outputs = tmp.path() + "/out";
  ASSERT_FALSE(mkdir_all(outputs + "/j/u-1.txt", 0700));  // a directory where the file goes
  ref = write_output(outputs, unit_for("j", "u", 1), "t");
  ASSERT_FALSE(ref);
  // Written beside it and renamed onto it, which the directory refuses; the temporary goes.
  const std::string text = ref.error().text();
  EXPECT_TRUE(has_prefix(text, "write output " + outputs + "/j/u-1.txt: rename " + outputs + "/j/.u-1.txt.part-"))
      << text;
  EXPECT_TRUE(text.ends_with(" " + outputs + "/j/u-1.txt: is a directory")) << text;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(outputs + "/j")) left.push_back(e.path().filename());
  // Only the obstructing directory is left, which shows that the temporary file was removed after
  // the failed rename.
  EXPECT_EQ(left, std::vector<std::string>{"u-1.txt"});
}

// ---- handle_unit against a control plane on loopback ----

json inference(const std::string& model = "m1") {
  return json{{"type", "inference"}, {"model_id", model}, {"prompt", "say hi"}};
}

// The unit always names model "m1", while the payload carries whatever model its JSON says. Tests
// use the difference to see which of the two is looked up.
client::Unit unit_with(const json& payload, int64_t lease = 60) {
  client::Unit u = unit_for("job-1", "u1", 1);
  u.model_id = "m1";
  u.inline_payload = payload.dump();
  u.lease_seconds = lease;
  return u;
}

// Holds what one handle_unit call needs. The model cache directory is named but not created, so a
// backend that needs a model finds none until put_model() is called; a backend labelled "stub"
// runs without one.
class HandleUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.idle_threshold = 60;
    cache_.dir = tmp_.path() + "/models";
  }
  UnitEnv env(const executor::Executor& backend) {
    return UnitEnv{client_, backend, cache_, tmp_.path() + "/outputs", opts_, probes_};
  }
  void put_model(const std::string& id) {
    // A failed ASSERT in a helper leaves only the helper, not the test that called it.
    ASSERT_FALSE(mkdir_all(cache_.dir, 0755));
    ASSERT_FALSE(write_file(cache_.path(id), "GGUF", 0644));
  }

  TempDir tmp_;
  TestPlane plane_;
  client::Client client_ = plane_.client();
  modelcache::Cache cache_;
  Options opts_;
  FakeProbes fake_;
  // These probes point into fake_, so it must be declared first, and a change to fake_ during a
  // test is what the next look sees.
  Probes probes_ = fake_.probes();
  LogCapture log_;
};

// Every ending that is logged, once each: the outcome handle_unit returns and its one log line.
TEST_F(HandleUnit, EachEndingAndItsLine) {
  client::Unit no_payload = unit_with(inference());
  no_payload.inline_payload.reset();
  client::Unit ref_payload = no_payload;
  // The quotes inside the reference show that the log line prints it escaped.
  ref_payload.payload_ref = "s3://bucket/\"p\"";
  client::Unit blank_unit_model = unit_with(inference("  m2 "));
  // A blank unit model counts as none, so the payload's "  m2 " is used, trimmed to "m2".
  blank_unit_model.model_id = " ";
  auto answer = [](Result<executor::Response> r) -> FnExecutor::RunFn {
    return [r](const Context&, const std::string&, const executor::Request&) { return r; };
  };
  auto until_the_end = [](const Context& ctx, const std::string&, const executor::Request&) {
    return testing::wait_for_end(ctx, 30s);
  };
  const executor::Response ok{"text", 7, 9};
  const std::string q = "unit u1: ";  // every line starts so
  const std::string rerelease = "; the control plane will re-lease it to another node";
  const std::string dir = tmp_.path() + "/blocked/job-1";
  // Reasons and lines are matched as regular expressions, and the fixed parts hold dots, brackets
  // and paths that must be taken literally. Only elapsed times and system messages are left as
  // patterns.
  auto exact = [](const std::string& text) { return RE2::QuoteMeta(text); };

  struct Case {
    const char* name;
    client::Unit unit;
    FnExecutor::RunFn run;
    UnitEnding want;
    // Since the whole reason must match, an empty pattern demands an empty reason.
    std::string reason;  // regular expressions, whole
    std::string line;
    std::string backend = "llamacpp";  // "stub" runs without a cached model
    double idle = 1e9;
    std::string outputs = "outputs";  // below the temporary directory
    int result_status = 200;
  };
  // Cases that wait until the end have a backend willing to wait 30s, so something else must end
  // them first: a lease of 1s in one, and in the other an idle time of 0.2s, which is below the
  // threshold of 60 and is reported rounded as "input 0s ago". Cases with the default "llamacpp"
  // label need a model, but those refused for their payload end before the cache matters.
  const Case cases[] = {
      {"done", unit_with(inference()), answer(ok), UnitEnding::kDone, "",
       exact(q + "done in ") + R"((\d+ms|\d+(\.\d{1,3})?s|0s))" + exact(", 9 tokens out"), "stub"},
      {"no payload", no_payload, answer(ok), UnitEnding::kNoPayload, "",
       exact(q + R"(payload lives at "" and this agent has no fetch path; abandoning)")},
      {"payload by reference", ref_payload, answer(ok), UnitEnding::kNoPayload, "",
       exact(q + R"(payload lives at "s3://bucket/\"p\"" and this agent has no fetch path; abandoning)")},
      {"payload refused", unit_with(json{{"type", "inference"}, {"model_id", "m1"}}), answer(ok),
       UnitEnding::kPayloadRefused, exact("exactly one of messages or prompt required"),
       exact(q + "refusing payload: exactly one of messages or prompt required")},
      {"model missing", unit_with(inference("m2")), answer(ok), UnitEnding::kModelMissing, "",
       exact(q + R"(model "m1" is not in the local cache; abandoning)")},
      {"model missing, the payload's", blank_unit_model, answer(ok), UnitEnding::kModelMissing, "",
       exact(q + R"(model "m2" is not in the local cache; abandoning)")},
      {"backend lacks the model", unit_with(inference()),
       answer(fail(errorf("llamacpp: %w", executor::err_no_model_path()))), UnitEnding::kBackendLacksModel,
       exact("llamacpp: executor: model path required"),
       exact(q + "backend needs weights this node does not have; abandoning"), "stub"},
      {"backend failed", unit_with(inference()), answer(fail(Error::make("llamacpp: exit status 1"))),
       UnitEnding::kFailed, exact("llamacpp: exit status 1"), exact(q + "execution failed: llamacpp: exit status 1"),
       "stub"},
      {"lease expired", unit_with(inference(), 1), until_the_end, UnitEnding::kAbandoned, exact("lease expired"),
       exact(q + "abandoned after ") + R"(\S+)" + exact(" (lease expired)" + rerelease), "stub"},
      {"owner came back", unit_with(inference()), until_the_end, UnitEnding::kAbandoned, exact("input 0s ago"),
       exact(q + "abandoned after ") + R"(\S+)" + exact(" (input 0s ago)" + rerelease), "stub", 0.2},
      {"output not written", unit_with(inference()), answer(ok), UnitEnding::kOutputNotWritten,
       exact("create output dir " + dir + ": mkdir ") + ".+",
       exact(q + "create output dir " + dir + ": mkdir ") + ".+", "stub", 1e9, "blocked"},
      {"result rejected", unit_with(inference()), answer(ok), UnitEnding::kResultRejected,
       exact("client: result (POST /node/result): http 400: hash mismatch"),
       exact(q + "result rejected: client: result (POST /node/result): http 400: hash mismatch"), "stub", 1e9,
       "outputs", 400},
  };
  // A regular file in place of the outputs directory makes the mkdir of the job's directory below
  // it fail.
  ASSERT_FALSE(write_file(tmp_.path() + "/blocked", "a file where the outputs go", 0600));
  // Time moves on while the run and the presence watcher both wait: the lease and the watcher's
  // tick come at once.
  FakeClock clock;
  ScopedTimeSource use(clock);
  clock.auto_advance(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case makes the count of one line exact. Its destructor sets the log
    // descriptor to -1 and does not return it to the fixture's log_, so log_ is of no use after
    // the first case.
    LogCapture one;
    fake_.idle = c.idle;
    // Set for every case, because the plane keeps its last answer; the 400 of one case would
    // otherwise carry over to a case added after it.
    plane_.answer_results(c.result_status, R"({"error":"hash mismatch"})");
    FnExecutor backend(c.backend, c.run);
    UnitEnv e{client_, backend, cache_, tmp_.path() + "/" + c.outputs, opts_, probes_};
    UnitOutcome out = handle_unit(Context(), e, c.unit);
    EXPECT_EQ(out.ending, c.want);
    EXPECT_TRUE(RE2::FullMatch(out.reason, c.reason)) << out.reason;
    EXPECT_EQ(out.completed(), c.want == UnitEnding::kDone);
    auto lines = one.lines();
    ASSERT_EQ(lines.size(), 1u) << testing::join(lines);
    EXPECT_TRUE(RE2::FullMatch(lines[0], c.line)) << lines[0];
  }
}

TEST_F(HandleUnit, DoneSubmitsHashOfTheWholeOutput) {
  // Long enough that the submitted text is a cut of it, with a multi-byte character at the cut.
  std::string text = std::string(65535, 'a') + "\xe2\x82\xac" + "tail";
  FnExecutor backend("stub", [&](const Context&, const std::string& path, const executor::Request& req) {
    // The stub label needs no model, so the backend is handed an empty path.
    EXPECT_EQ(path, "");
    EXPECT_EQ(req.prompt, "say hi");
    return Result<executor::Response>(executor::Response{text, 7, 9});
  });
  UnitOutcome out = handle_unit(Context(), env(backend), unit_with(inference()));
  std::string file = tmp_.path() + "/outputs/job-1/u1-1.txt";
  EXPECT_EQ(out.ending, UnitEnding::kDone);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.tokens_in, 7);
  EXPECT_EQ(out.tokens_out, 9);
  EXPECT_EQ(out.output_ref, "file://" + file);
  EXPECT_LT(out.elapsed, 5s);
  // The elapsed time is kept in whole milliseconds, so nothing remains below one.
  EXPECT_EQ(out.elapsed % 1ms, Duration::zero());

  auto results = plane_.results();
  ASSERT_EQ(results.size(), 1u);
  const json& r = results[0];
  EXPECT_EQ(r["unit_id"], "u1");
  EXPECT_EQ(r["attempt"], 1);
  EXPECT_EQ(r["output_ref"], "file://" + file);
  EXPECT_EQ(read_file(file).value_or(""), text);
  EXPECT_EQ(r["output_hash"], testing::sha256_hex(text));
  EXPECT_EQ(r["output_text"], std::string(65535, 'a'));
  EXPECT_EQ(r["tokens_in"], 7);
  EXPECT_EQ(r["tokens_out"], 9);
}

TEST_F(HandleUnit, StubRunsWithoutModelAndItsTextIsSubmitted) {
  executor::StubExecutor stub;
  UnitOutcome out = handle_unit(Context(), env(stub), unit_with(inference()));
  ASSERT_TRUE(out.completed()) << out.reason;
  auto results = plane_.results();
  ASSERT_EQ(results.size(), 1u);
  std::string text = read_file(tmp_.path() + "/outputs/job-1/u1-1.txt").value_or("");
  EXPECT_NE(text.find("model: none"), std::string::npos) << text;
  // The stub's text is short enough to be submitted uncut, so the file, the submitted text and the
  // hashed bytes must all agree.
  EXPECT_EQ(results[0]["output_text"], text);
  EXPECT_EQ(results[0]["output_hash"], testing::sha256_hex(text));
}

TEST_F(HandleUnit, NothingRunsOrIsSubmittedWhenThePayloadOrModelIsMissing) {
  // The label matters: with "llamacpp" a model is required, and the empty cache then stops the
  // last two cases before the backend is asked.
  FnExecutor backend("llamacpp", [](const Context&, const std::string&, const executor::Request&) {
    return Result<executor::Response>(executor::Response{"x", 1, 1});
  });
  client::Unit no_payload = unit_with(inference());
  no_payload.inline_payload.reset();
  no_payload.payload_ref = "s3://bucket/p";
  client::Unit blank_unit_model = unit_with(inference("  m2 "));
  blank_unit_model.model_id = " ";
  struct Case {
    client::Unit unit;
    UnitEnding want;
    std::string payload_ref;
    std::string model_id;
  };
  const Case cases[] = {
      {no_payload, UnitEnding::kNoPayload, "s3://bucket/p", ""},
      {unit_with(json{{"type", "inference"}, {"model_id", "m1"}}), UnitEnding::kPayloadRefused, "", ""},
      {unit_with(inference("m2")), UnitEnding::kModelMissing, "", "m1"},
      {blank_unit_model, UnitEnding::kModelMissing, "", "m2"},  // the payload's model, trimmed
  };
  for (const Case& c : cases) {
    UnitOutcome out = handle_unit(Context(), env(backend), c.unit);
    EXPECT_EQ(out.ending, c.want);
    EXPECT_EQ(out.payload_ref, c.payload_ref);
    EXPECT_EQ(out.model_id, c.model_id);
  }
  // Counted over all four cases, since they share the one backend.
  EXPECT_EQ(backend.runs, 0);
  EXPECT_TRUE(plane_.results().empty());
}

TEST_F(HandleUnit, PayloadModelUsedWhenUnitModelIsNotCached) {
  put_model("payload-model");
  std::string seen;
  FnExecutor backend("llamacpp", [&](const Context&, const std::string& path, const executor::Request&) {
    seen = path;
    return Result<executor::Response>(executor::Response{"ok", 1, 1});
  });
  client::Unit u = unit_with(inference(" payload-model "));
  // This model is named but not cached, so the lookup falls through to the payload's, whose
  // surrounding spaces are trimmed.
  u.model_id = "unit-model";
  EXPECT_TRUE(handle_unit(Context(), env(backend), u).completed()) << testing::join(log_.lines());
  EXPECT_EQ(seen, cache_.path("payload-model"));

  // The unit's own model comes first when both are present.
  put_model("unit-model");
  EXPECT_TRUE(handle_unit(Context(), env(backend), u).completed());
  EXPECT_EQ(seen, cache_.path("unit-model"));
  EXPECT_EQ(cached_model_path(cache_, " ", "payload-model"), cache_.path("payload-model"));
  // An empty path is the answer when neither model is cached.
  EXPECT_EQ(cached_model_path(cache_, "nope", "also-nope"), "");
}

TEST_F(HandleUnit, BackendFailureKeepsItsCauses) {
  FnExecutor backend("stub", [](const Context&, const std::string&, const executor::Request&) {
    return Result<executor::Response>(fail(errorf("llamacpp: %w", executor::err_no_model_path())));
  });
  UnitOutcome out = handle_unit(Context(), env(backend), unit_with(inference()));
  EXPECT_EQ(out.ending, UnitEnding::kBackendLacksModel);
  // The sentinel is found through the "llamacpp: " wrapping, so a caller can test for the cause
  // instead of reading text. It also decides the ending: a plain error from the backend ends as
  // kFailed.
  EXPECT_TRUE(is(out.err, executor::err_no_model_path())) << out.err.text();
  EXPECT_TRUE(plane_.results().empty());
}

TEST_F(HandleUnit, ResultRejectedKeepsTheFile) {
  plane_.answer_results(400, R"({"error":"hash mismatch"})");
  executor::StubExecutor stub;
  UnitOutcome out = handle_unit(Context(), env(stub), unit_with(inference()));
  EXPECT_EQ(out.ending, UnitEnding::kResultRejected);
  // The HTTP status stays readable from the returned error, so a caller can tell a refusal by the
  // plane from other failures.
  EXPECT_EQ(client::status_of(out.err), 400);
  std::string file = tmp_.path() + "/outputs/job-1/u1-1.txt";
  EXPECT_EQ(out.output_ref, "file://" + file);
  // The output outlives the rejection, and output_ref above still points to it, so the work is not
  // lost with the result.
  EXPECT_TRUE(read_file(file));
}

// Once the run and the watcher both wait, the clock moves to the nearest deadline. The lease of 1s
// comes long before the run's 30s, so the elapsed time is exactly 1s. The watcher's tick falls at
// the same moment, but the idle time of 1e9 gives it no reason, which leaves the lease as the only
// one.
TEST_F(HandleUnit, LeaseExpiry) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  clock.auto_advance(2);  // the run and the presence watcher
  FnExecutor backend("stub", [](const Context& ctx, const std::string&, const executor::Request&) {
    return testing::wait_for_end(ctx, 30s);
  });
  UnitOutcome out = handle_unit(Context(), env(backend), unit_with(inference(), 1));
  EXPECT_EQ(out.ending, UnitEnding::kAbandoned);
  EXPECT_EQ(out.reason, "lease expired");
  // Being abandoned is not an error: the reason carries the explanation and err stays empty.
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.elapsed, 1s);
  EXPECT_TRUE(plane_.results().empty());
}

// The lease decides, not the backend's answer. The run takes 1200ms of a 1000ms lease, so its
// successful response is dropped and nothing is submitted, as the unit may already belong to
// another node.
TEST_F(HandleUnit, ARunThatReturnsAfterTheLeaseCountsAsAbandoned) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  // The run alone: the presence watcher ends with the lease, and the run sleeps on past it.
  clock.auto_advance(1);
  // The backend ignores its context and answers successfully, but too late.
  FnExecutor backend("stub", [](const Context&, const std::string&, const executor::Request&) {
    (void)sleep_for(Context(), 1200ms);
    return Result<executor::Response>(executor::Response{"late", 1, 1});
  });
  UnitOutcome out = handle_unit(Context(), env(backend), unit_with(inference(), 1));
  EXPECT_EQ(out.ending, UnitEnding::kAbandoned);
  EXPECT_EQ(out.reason, "lease expired");
  EXPECT_TRUE(plane_.results().empty());
}

// The lease is 60s and the run would wait 30s, so the watcher's look after one second is the first
// thing that can end the unit. An idle time of 0.2s rounds to the "0s" in the reason.
TEST_F(HandleUnit, UserInputStandsTheUnitDown) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  clock.auto_advance(2);  // the run and the presence watcher
  fake_.idle = 0.2;  // the owner is at the keyboard
  FnExecutor backend("stub", [](const Context& ctx, const std::string&, const executor::Request&) {
    return testing::wait_for_end(ctx, 30s);
  });
  auto started = Clock::now();
  UnitOutcome out = handle_unit(Context(), env(backend), unit_with(inference()));
  EXPECT_EQ(Clock::now() - started, 1s);  // at the watcher's first tick
  EXPECT_EQ(out.ending, UnitEnding::kAbandoned);
  EXPECT_EQ(out.reason, "input 0s ago");
}

TEST_F(HandleUnit, WatcherJudgesOnlyUserInput) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  clock.auto_advance(2);  // the run and the presence watcher
  // The GPU is busy with our own run; that is no reason to stand down.
  fake_.gpu_busy = true;
  executor::StubExecutor stub;
  // Longer than the watcher's interval of one second, so at least one look falls within the run
  // while the GPU reads busy.
  stub.latency = 1500ms;
  EXPECT_TRUE(handle_unit(Context(), env(stub), unit_with(inference())).completed()) << testing::join(log_.lines());
}

TEST_F(HandleUnit, HeadlessNeverStandsDown) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  clock.auto_advance(1);  // the run alone
  // With an owner this idle time would end the unit at the first look, and the run of 1500ms is
  // long enough for that look to happen.
  fake_.idle = 0;
  opts_.headless = true;
  executor::StubExecutor stub;
  stub.latency = 1500ms;
  UnitOutcome out = handle_unit(Context(), env(stub), unit_with(inference()));
  EXPECT_TRUE(out.completed()) << testing::join(log_.lines());
  // The fake counts idle and GPU questions together, so zero means neither probe was asked.
  EXPECT_EQ(fake_.calls, 0);
}

TEST_F(HandleUnit, StopDuringTheRunReturnsTheStopError) {
  FakeClock clock;
  ScopedTimeSource use(clock);
  auto [stop, cancel] = with_cancel(Context());
  FnExecutor backend("stub", [](const Context& ctx, const std::string&, const executor::Request&) {
    return testing::wait_for_end(ctx, 30s);
  });
  std::thread stopper([&] {
    // Waiting for both sleepers makes the cancel fall in the middle of the run and not before it.
    // The clock is never advanced, so neither the lease nor a tick can end the unit instead.
    ASSERT_TRUE(clock.await_sleepers(2));  // the run and the presence watcher
    cancel();
  });
  UnitOutcome out = handle_unit(stop, env(backend), unit_with(inference()));
  stopper.join();
  EXPECT_EQ(out.ending, UnitEnding::kStopped);
  // The stop's own error comes back, not the backend's "test: cancelled" around it, and a stop is
  // not logged as an ending of the unit.
  EXPECT_TRUE(out.err.same(err_canceled())) << out.err.text();
  EXPECT_TRUE(log_.lines().empty()) << testing::join(log_.lines());
}

TEST_F(HandleUnit, StopDuringSubmissionReturnsTheStopError) {
  auto [stop, cancel] = with_cancel(Context());
  // The hook runs on the server's thread before the answer goes out, so the stop arrives while the
  // client is still waiting for its reply.
  plane_.on_result = [&cancel] { cancel(); };
  // With a 200 the submission could still succeed and the unit end as done. After a 500 the stop
  // is what has to be reported.
  plane_.answer_results(500, "");
  executor::StubExecutor stub;
  UnitOutcome out = handle_unit(stop, env(stub), unit_with(inference()));
  EXPECT_EQ(out.ending, UnitEnding::kStopped);
  EXPECT_TRUE(out.err.same(err_canceled())) << out.err.text();
  EXPECT_TRUE(log_.lines().empty()) << testing::join(log_.lines());
}

// The longest leases (any count of seconds is taken, and counted as at most a century) neither
// end the run early nor keep a stop from ending it at once.
TEST_F(HandleUnit, LongestLeasesLastUntilTheStop) {
  // The 64-bit start keeps the product, 3153600000, from overflowing a 32-bit int. Counted in
  // nanoseconds a century is about 3.15e18 and fits in a signed 64-bit number, but the largest
  // int64_t count of seconds does not, hence the cap.
  constexpr int64_t kCentury = int64_t{100} * 365 * 24 * 3600;
  FakeClock clock;
  ScopedTimeSource use(clock);
  clock.auto_advance(2);  // the run and the presence watcher
  // The largest count, the cap itself and one second beyond it: an overflow would turn a long
  // lease into one that has already ended.
  for (int64_t seconds : {std::numeric_limits<int64_t>::max(), kCentury, kCentury + 1}) {
    SCOPED_TRACE(seconds);
    auto [stop, cancel] = with_cancel(Context());
    bool lease_held = false;
    FnExecutor backend("stub", [&](const Context& lease, const std::string&, const executor::Request&) {
      // wait_for() returns true when the context ended, so the negation records that the lease was
      // still running after 200ms.
      lease_held = !lease.wait_for(200ms);
      cancel();
      // The lease's context ends with the stop, so this wait returns at once instead of after 30s.
      return testing::wait_for_end(lease, 30s);
    });
    UnitOutcome out = handle_unit(stop, env(backend), unit_with(inference(), seconds));
    EXPECT_TRUE(lease_held) << "the lease ended on its own";
    EXPECT_EQ(out.ending, UnitEnding::kStopped);
    EXPECT_TRUE(out.err.same(err_canceled())) << out.err.text();
  }
  executor::StubExecutor stub;
  // A lease beyond the cap must also let an ordinary run finish, not just last until a stop.
  EXPECT_TRUE(handle_unit(Context(), env(stub), unit_with(inference(), kCentury * 2)).completed());
}

}  // namespace
}  // namespace hv::agent
