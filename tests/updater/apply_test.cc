// The apply half up to the swap: the bounded, verified download and the wait for an idle node.
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "base/text.h"
#include "updater_fixture.h"

namespace hv::updater {
namespace {

using namespace std::chrono_literals;
using testing::Artifact;
using testing::list_dir;
using testing::read_file;

class Apply : public testing::UpdaterTest {};

// 200 * 1024 * 1024 bytes, the figure that the expected refusal below spells out.
constexpr uint64_t kLimit = 209715200;

TEST_F(Apply, AcceptsExactlyTheSizeLimitAndRefusesOneByteMore) {
  server_.generated("limit", kLimit);
  server_.generated("over", kLimit + 1);
  const std::string wrong(64, '0');
  Artifact limit{server_.url() + "/files/limit", wrong};
  Artifact over{server_.url() + "/files/over", wrong};

  // The full 200 MiB is taken and hashed; it then fails only on the digest the test gave it.
  server_.offer(200, offer_for("0.2.0", limit));
  // generated_sha256 hashes the same bytes without the server, so a download cut short or padded
  // would show another digest in this text.
  EXPECT_EQ(check_once(Context(), settings()).text(),
            "REFUSING update 0.2.0: sha256 mismatch (got " + testing::generated_sha256(kLimit) + " want " + wrong + ")");
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"hv-agent"});

  server_.offer(200, offer_for("0.2.0", over));
  // The digest is wrong here too, so this text shows that the size is judged before the digest.
  EXPECT_EQ(check_once(Context(), settings()).text(), "artifact exceeds 209715200 bytes — refusing");
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"hv-agent"});
}

TEST_F(Apply, DigestMismatchLeavesTheInstallAsItWas) {
  // A file left beside the executable by an earlier release must survive a refused update, in name
  // and in content.
  testing::write_file(dir_ / "hv-agent.old", "previous release", 0755);
  Artifact a = serve("new", "#!/bin/sh\necho new\n");
  const std::string want = testing::sha256_hex("something else");
  // Replaced before offer_for builds the offer, so the manifest carries the wrong digest from the
  // start and only the downloaded bytes disagree with it.
  a.sha256 = want;
  server_.offer(200, offer_for("0.2.0", a));
  EXPECT_EQ(check_once(Context(), settings()).text(), "REFUSING update 0.2.0: sha256 mismatch (got " +
                                                         testing::sha256_hex("#!/bin/sh\necho new\n") + " want " + want + ")");
  EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"hv-agent", "hv-agent.old"}));
  EXPECT_EQ(read_file(exe_), testing::kOldProgram);
  EXPECT_EQ(read_file(dir_ / "hv-agent.old"), "previous release");
}

// A digest in capitals matches; the node then stays busy past the (shortened) wait, and the
// verified download is thrown away.
TEST_F(Apply, CapitalDigestMatchesAndABusyNodeDefersTheUpdate) {
  Artifact a = serve("new", "#!/bin/sh\necho new\n");
  // toupper is defined only for unsigned char values and EOF, hence the inner cast; the digits 0-9
  // pass through unchanged.
  for (char& c : a.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  server_.offer(200, offer_for("0.2.0", a));
  EXPECT_EQ(check_once(Context(), settings()).text(), "node still busy after 50ms — deferring update to the next cycle");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{
                             "selfupdate: verified update staged; waiting for the current work unit to finish"});
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"hv-agent"});
  EXPECT_EQ(read_file(exe_), testing::kOldProgram);
}

TEST_F(Apply, StopWhileWaitingForIdleRemovesTheDownload) {
  Artifact a = serve("new", "#!/bin/sh\necho new\n");
  server_.offer(200, offer_for("0.2.0", a));
  Settings s = settings();
  // Longer than the 20 s the stopper thread polls, so the wait cannot run out before the cancel
  // arrives.
  s.idle_wait = 60s;
  auto [ctx, cancel] = with_cancel(Context());
  std::thread stopper([&] {
    // The first log line is the "staged" message, written once the download is verified, so the
    // cancel lands in the idle wait and not in the transfer. The result is ignored on purpose:
    // after 20 s the cancel comes anyway and the test cannot hang.
    testing::eventually([&] { return !log_.lines().empty(); }, 20s);
    cancel();
  });
  hv::Error err = check_once(ctx, s);
  stopper.join();
  EXPECT_TRUE(is(err, err_canceled())) << err.text();
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"hv-agent"});
}

TEST_F(Apply, RefusesAFailedDownload) {
  server_.file_status("gone", 404);
  Artifact gone{server_.url() + "/files/gone", std::string(64, '0')};
  server_.offer(200, offer_for("0.2.0", gone));
  EXPECT_EQ(check_once(Context(), settings()).text(), "artifact download: HTTP 404");

  // No answer at all: the transport's error as it stands.
  Artifact nowhere{"https://127.0.0.1:1/files/x", std::string(64, '0')};
  server_.offer(200, offer_for("0.2.0", nowhere));
  // Only the prefix is compared, because what follows is the wording of the connection failure.
  EXPECT_TRUE(hv::has_prefix(check_once(Context(), settings()).text(), "Get \"https://127.0.0.1:1/files/x\": "));
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"hv-agent"});
}

}  // namespace
}  // namespace hv::updater
