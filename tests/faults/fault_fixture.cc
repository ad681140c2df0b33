/*
 * Checks what a fault left behind by setting three sources against each other: the agent's log,
 * devplane's state and the files on disk. The log is turned back into typed endings by
 * unit_outcome, and expect_units_accounted compares those endings per unit with devplane's lease
 * count. The two disk checks fail on a leftover temporary, so they belong after the agent has
 * ended, when it can no longer be in the middle of a write.
 */
#include "faults/fault_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <thread>

#include "base/files.h"
#include "modelcache/cache.h"
#include "modelcache/digest.h"
#include "state/state.h"

namespace hv::testing {

using nlohmann::json;
namespace fs = std::filesystem;

std::optional<agent::UnitEnding> unit_outcome(const std::string& m, const std::string& id) {
  using agent::UnitEnding;
  // The closing ": " makes the id match whole: for id "a1" a line starting "unit a10: " is turned
  // away.
  const std::string head = "unit " + id + ": ";
  if (!m.starts_with(head)) return std::nullopt;
  const std::string rest = m.substr(head.size());
  struct Pattern {
    UnitEnding ending;
    const char* starts;
    const char* ends;
  };
  // These texts mirror the agent's log wording, so a message reworded there comes back as nullopt
  // here. An empty `ends` fits any line, because ends_with("") is true; such rows are decided by
  // their start alone.
  static const Pattern kPatterns[] = {
      {UnitEnding::kNoPayload, "payload lives at ", " and this agent has no fetch path; abandoning"},
      {UnitEnding::kPayloadRefused, "refusing payload: ", ""},
      {UnitEnding::kModelMissing, "model ", " is not in the local cache; abandoning"},
      {UnitEnding::kAbandoned, "abandoned after ", "; the control plane will re-lease it to another node"},
      {UnitEnding::kBackendLacksModel, "backend needs weights this node does not have; abandoning", ""},
      {UnitEnding::kFailed, "execution failed: ", ""},
      {UnitEnding::kOutputNotWritten, "create output dir ", ""},
      {UnitEnding::kOutputNotWritten, "write output ", ""},
      {UnitEnding::kResultRejected, "result rejected: ", ""},
      {UnitEnding::kDone, "done in ", " tokens out"},
  };
  for (const Pattern& p : kPatterns) {
    if (rest.starts_with(p.starts) && rest.ends_with(p.ends)) return p.ending;
  }
  return std::nullopt;
}

std::vector<std::string> agent_args(const std::string& api, const std::string& dir) {
  return {"--headless", "--executor", "stub", "--api", api, "--state", dir + "/node.json",
          "--claim-owner", kOwnerToken, "--poll-interval", "300ms"};
}

// The id goes into the prompt too, so units with different ids carry different payloads. A short
// lease lets a test see an unanswered unit leased again.
json stub_unit(const std::string& id, int lease_seconds) {
  return json{{"unit_id", id},
              {"job_id", "job-faults"},
              {"model_id", "org/any"},
              {"lease_seconds", lease_seconds},
              {"inline_payload",
               {{"type", "inference"}, {"model_id", "org/any"}, {"prompt", "count to three: " + id},
                {"params", {{"max_tokens", 32}}}}}};
}

void expect_identity_whole(const std::string& path) {
  auto st = state::load(path);
  // ASSERT returns from this function only, before `st` is dereferenced; the calling test runs on.
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->enrolled());
  struct stat s {};
  ASSERT_EQ(::stat(path.c_str(), &s), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 0100600 passes
  // and 0104600 does not.
  EXPECT_EQ(s.st_mode & 07777, 0600u);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path(), ec)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".node-")) << "temporary left: " << e.path();
  }
}

std::vector<std::string> expect_models_whole(const std::string& dir) {
  modelcache::Cache cache(dir);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".part-"), std::string::npos) << "temporary left: " << name;
    if (!name.ends_with(".json")) continue;
    auto rec = cache.read_record(e.path().string());
    EXPECT_TRUE(rec) << name << ": " << rec.error().text();
    // gtest's ASSERT macros need a void function, so here each failed EXPECT is followed by a
    // `continue` that keeps the empty value from being read.
    if (!rec) continue;
    // A record must describe the file beside it, byte for byte.
    const std::string model = cache.path(rec->model_id);
    // A record whose model file is absent is passed over, not failed.
    if (!fs::exists(model)) continue;
    auto data = read_file(model);
    EXPECT_TRUE(data) << model;
    if (!data) continue;
    EXPECT_EQ(modelcache::sha256_hex(*data), rec->sha256) << model;
    EXPECT_EQ(static_cast<int64_t>(data->size()), rec->size_bytes) << model;
  }
  return cache.list();
}

void expect_units_accounted(const json& state, const std::vector<std::string>& messages) {
  std::map<std::string, std::vector<agent::UnitEnding>> outcomes;
  for (const std::string& m : messages) {
    if (!m.starts_with("unit ")) continue;
    size_t colon = m.find(": ");
    ASSERT_NE(colon, std::string::npos) << m;
    // 5 is the length of "unit ": in "unit u1: done in" the colon is at 7, so substr(5, 2) gives
    // "u1".
    const std::string id = m.substr(5, colon - 5);
    std::optional<agent::UnitEnding> o = unit_outcome(m, id);
    EXPECT_TRUE(o) << "not an outcome of unit execution: " << m;
    if (o) outcomes[id].push_back(*o);
  }
  for (const json& u : state["units"]) {
    const std::string id = u["unit_id"];
    // A unit with no log lines gets an empty list here, which agrees with an attempt count of 0.
    const auto& seen = outcomes[id];
    EXPECT_EQ(static_cast<int64_t>(seen.size()), u["attempt"].get<int64_t>())
        << "unit " << id << " was leased " << u["attempt"] << " times; outcomes: " << ::testing::PrintToString(seen);
    if (u["status"] == "done") {
      // With attempt 2, a rejected result followed by kDone passes; the reverse order fails.
      // Testing empty() first keeps back() off an empty vector.
      EXPECT_FALSE(seen.empty() || seen.back() != agent::UnitEnding::kDone)
          << "unit " << id << " is done in devplane but not in the log";
    }
  }
}

std::vector<json> requests_to(const Devplane& dp, const std::string& path) {
  std::vector<json> out;
  for (const json& r : dp.requests()) {
    if (r.value("path", "") == path) out.push_back(r);
  }
  return out;
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  // The check comes before the clock, so it runs at least once even with a zero limit, and a slow
  // check can overrun the limit.
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace hv::testing
