// A salt file emptied by a power cut, as the real hv-agent meets it at its next start against the
// real devplane: the start goes on with a new salt, says so once, and later starts keep that salt.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/quote.h"
#include "base/unicode.h"
#include "base/text.h"
#include "state/fingerprint.h"
#include "support/agent_proc.h"
#include "support/devplane.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST(SaltRecovery, EmptySaltFileGetsANewSaltAndTheStartGoesOn) {
  auto dp = Devplane::start({"--prefix", "/api"});
  ASSERT_TRUE(dp) << dp.error().text();
  TempDir home, dir;
  const std::string salt_path = home / ".config/halvorn/salt";
  std::filesystem::create_directories(home / ".config/halvorn");
  write_text_file(salt_path, "", 0600);

  const std::string state_path = dir / "node.json";
  const std::vector<std::string> args{"--api", (*dp)->url() + "/api", "--state", state_path, "--executor", "stub",
                                      "--no-selfupdate", "--enroll-only"};
  AgentRun r = run_agent(args, {}, home.path(), 40s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log_messages(r.err), Lines{"replaced the empty salt file " + salt_path + " with a new salt"});

  // The enrollment used the new salt, and the salt is the file's now.
  const std::string salt = read_file_or_empty(salt_path);
  ASSERT_EQ(salt.size(), 33u) << quote(salt);
  struct stat st {};
  ASSERT_EQ(::stat(salt_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto identity = nlohmann::json::parse(read_file_or_empty(state_path), nullptr, false);
  ASSERT_TRUE(identity.is_object());
  const std::string fingerprint = identity.value("fingerprint", "");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(fingerprint, state::fingerprint_from(host, state::hardware_addrs(), trim_space(salt)));

  // With the identity gone, the next start derives the same fingerprint and has nothing to say.
  std::filesystem::remove(state_path);
  r = run_agent(args, {}, home.path(), 40s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file_or_empty(salt_path), salt);
  identity = nlohmann::json::parse(read_file_or_empty(state_path), nullptr, false);
  ASSERT_TRUE(identity.is_object());
  EXPECT_EQ(identity.value("fingerprint", ""), fingerprint);
}

}  // namespace
}  // namespace hv::testing
