// Self-update through the real agent binary: a release signed with the key the build carries is
// fetched over HTTPS, swapped in for a copy of the agent (reached through a symbolic link) and
// started with the agent's own arguments; an install the agent cannot write switches updating off.
//
// The update loop's first check comes 120 s after start and nothing shortens it from outside, so
// the swap test waits that long; its suite name holds "Slow" so that a quick run can leave it out.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include <hv/build_config.h>

#include "modelcache/digest.h"
#include "support/agent_proc.h"
#include "support/devplane.h"

namespace hv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kToken = "owner-secret";

// The throwaway release key of the test build; its public half must be the build's release key.
class ReleaseKey {
 public:
  ReleaseKey() {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(HV_FIXTURES_DIR "/release-test-key.pem", "r"), BIO_free);
    if (bio) key_.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }
  bool ok() const { return key_ != nullptr; }

  std::string public_b64() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &len) != 1) return "";
    return b64(raw, len);
  }

  std::string sign_b64(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
      return "";
    }
    return b64(sig, len);
  }

 private:
  static std::string b64(const unsigned char* p, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

// Copies the built agent to `path` so that a swap never touches the build tree.
ino_t install_agent(const std::string& path) {
  fs::copy_file(HV_AGENT_BIN, path, fs::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One agent installed in its own directory, with its own identity, against its own control plane.
struct Node {
  std::string bin_dir;
  std::string exe;
  ino_t ino = 0;
  std::string state;
  std::vector<std::string> args;
};

Node make_node(const TempDir& t, const std::string& name, const Devplane& dp) {
  Node n;
  n.bin_dir = t / (name + "-bin");
  fs::create_directories(n.bin_dir);
  fs::create_directories(t / (name + "-state"));
  n.exe = n.bin_dir + "/hv-agent";
  n.ino = install_agent(n.exe);
  n.state = t / (name + "-state/node.json");
  // A blank inside one argument shows whether the restart hands the arguments over unchanged.
  n.args = {"--headless", "--executor", "stub", "--api", dp.url(), "--state", n.state,
            "--models-dir", t / (name + "-state/my models"), "--claim-owner", kToken};
  return n;
}

TEST(SelfUpdateSlow, SignedReleaseIsSwappedInBehindTheLinkAndRestartedWithTheSameArguments) {
  ReleaseKey key;
  ASSERT_TRUE(key.ok()) << "cannot read " HV_FIXTURES_DIR "/release-test-key.pem";
  if (key.public_b64() != hv::build::kReleasePubKey) {
    GTEST_SKIP() << "this build's release key (" << hv::build::kReleasePubKey
                 << ") is not the test key; configure with -DHV_RELEASE_PUBKEY=" << key.public_b64()
                 << " to run the end-to-end update";
  }

  TempDir t;
  fs::create_directories(t / "files");
  const std::string marker = t / "restarted.txt";
  // The "release" records how it was started: its path, then each argument on a line.
  const std::string release = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + marker + "'\n";
  write_text_file(t / "files/release.sh", release);

  auto good_dp = Devplane::start({"--tls", "--gen-cert", t / "certs-good", "--files", t / "files", "--owner-token", kToken});
  ASSERT_TRUE(good_dp) << good_dp.error().text();
  auto bad_dp = Devplane::start({"--tls", "--gen-cert", t / "certs-bad", "--files", t / "files", "--owner-token", kToken});
  ASSERT_TRUE(bad_dp) << bad_dp.error().text();
  Devplane& good = **good_dp;
  Devplane& bad = **bad_dp;

  auto offer = [&](const Devplane& dp, bool tamper) {
    json manifest = {{"version", "0.2.0"},
                     {"channel", "stable"},
                     {"platforms", {{"linux-amd64", {{"url", dp.url() + "/files/release.sh"},
                                                     {"sha256", modelcache::sha256_hex(release)}}}}}};
    std::string raw = manifest.dump();
    std::string sig = key.sign_b64(raw);
    if (tamper) raw += " ";
    return json{{"status", 200}, {"body", {{"version", "0.2.0"}, {"manifest_raw", raw}, {"manifest_sig", sig}}}};
  };
  ASSERT_EQ(good.post("/admin/update", offer(good, false)).status, 200);
  ASSERT_EQ(bad.post("/admin/update", offer(bad, true)).status, 200);

  // The updated agent is started through a link in another directory; the tampered one directly.
  Node updated = make_node(t, "updated", good);
  Node refused = make_node(t, "refused", bad);
  fs::create_directories(t / "link");
  const std::string link = t / "link/hv-agent";
  fs::create_symlink(updated.exe, link);
  const std::string resolved = fs::canonical(updated.exe).string();

  AgentProc a(updated.args, {{"HV_NO_SELFUPDATE", ""}, {"SSL_CERT_FILE", good.ca_file()}}, t.path(), link);
  AgentProc b(refused.args, {{"HV_NO_SELFUPDATE", ""}, {"SSL_CERT_FILE", bad.ca_file()}}, t.path(), refused.exe);

  // The first check comes two minutes after start; a swap ends the old process with status 0.
  auto r = a.wait(240s);
  ASSERT_TRUE(r) << "the agent did not restart within 240 s:\n" << a.err();
  EXPECT_EQ(r->status, 0) << r->err;
  auto msgs = log_messages(r->err);
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), std::string("selfupdate: ") + hv::build::kVersion + " -> 0.2.0 applied, restarting"), msgs.end())
      << r->err;

  std::vector<std::string> expected{resolved};
  expected.insert(expected.end(), updated.args.begin(), updated.args.end());
  std::vector<std::string> got;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    got = lines_of(read_file_or_empty(marker));
    if (got.size() >= expected.size()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got, expected);

  // The link is kept and its target replaced; the old program lives on as the backup, the very
  // file that was installed, and no download or write test is left behind.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link).string(), updated.exe);
  EXPECT_EQ(read_file_or_empty(updated.exe), release);
  struct stat st {};
  ASSERT_EQ(::stat(updated.exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((updated.exe + ".old").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, updated.ino);
  EXPECT_EQ(names_in(updated.bin_dir), (std::vector<std::string>{"hv-agent", "hv-agent.old"}));

  // One check, naming the running version, the channel and the node.
  json node_file = json::parse(read_file_or_empty(updated.state));
  json checks = good.state()["update_requests"];
  ASSERT_EQ(checks.size(), 1u) << checks.dump();
  EXPECT_EQ(checks[0]["params"], (json{{"channel", "stable"}, {"node", node_file["node_id"]}, {"version", hv::build::kVersion}}));

  // A manifest changed by one byte after signing is refused and changes nothing.
  EXPECT_TRUE(b.wait_for_err("selfupdate: REFUSING update 0.2.0: manifest signature invalid", 60s)) << b.err();
  b.signal(SIGTERM);
  auto rb = b.wait(20s);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->status, 0) << rb->err;
  EXPECT_EQ(log_messages(rb->err).back(), "stopped");
  ASSERT_EQ(::stat(refused.exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, refused.ino);
  EXPECT_EQ(names_in(refused.bin_dir), (std::vector<std::string>{"hv-agent"}));
  EXPECT_EQ(bad.state()["update_requests"].size(), 1u);
}

// Runs the agent from a directory it cannot write: as root through a private mount namespace with
// a read-only bind mount (nothing outside the agent sees it), otherwise by taking the write bit
// away.
TEST(SelfUpdate, AnInstallTheAgentCannotWriteSwitchesUpdatingOffAtStart) {
  TempDir t;
  const std::string dir = t / "ro";
  fs::create_directories(dir);
  fs::create_directories(t / "state");
  const std::string exe = dir + "/hv-agent";
  install_agent(exe);

  std::string program = exe;
  std::vector<std::string> args;
  if (::geteuid() == 0) {
    const std::string remount = "mount --bind '" + dir + "' '" + dir + "' && mount -o remount,ro,bind '" + dir + "'";
    const std::string probe = "unshare -m sh -c \"" + remount + " && ! touch '" + dir + "/probe'\" >/dev/null 2>&1";
    if (!fs::exists("/usr/bin/unshare") || std::system(probe.c_str()) != 0) {
      GTEST_SKIP() << "no read-only bind mount in a private mount namespace here (unshare -m, mount)";
    }
    program = "/usr/bin/unshare";
    args = {"-m", "/bin/sh", "-c", remount + " && exec \"$0\" \"$@\"", exe};
  } else {
    ::chmod(dir.c_str(), 0555);
  }

  auto dp = Devplane::start({"--owner-token", kToken});
  ASSERT_TRUE(dp) << dp.error().text();
  for (const std::string& a : std::vector<std::string>{"--headless", "--executor", "stub", "--api", (*dp)->url(),
                                                       "--state", t / "state/node.json", "--claim-owner", kToken}) {
    args.push_back(a);
  }
  AgentProc p(args, {{"HV_NO_SELFUPDATE", ""}}, t.path(), program);
  // The agent otherwise starts as usual and asks for work.
  bool polled = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !polled && std::chrono::steady_clock::now() < until;) {
    for (const auto& r : (*dp)->requests()) polled = polled || r.value("path", "") == "/node/poll";
    if (!polled) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(polled) << p.err();
  p.signal(SIGTERM);
  auto r = p.wait(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->err;

  const std::string head = "selfupdate: DISABLED — cannot write next to the binary (" + dir + "): ";
  const std::string tail =
      "; this install can never auto-update (update it via its package manager, or reinstall to an agent-writable "
      "path)";
  std::vector<std::string> lines;
  for (const auto& m : log_messages(r->err)) {
    if (m.rfind("selfupdate:", 0) == 0) lines.push_back(m);
  }
  ASSERT_EQ(lines.size(), 1u) << r->err;
  EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(tail)) << lines[0];
  EXPECT_EQ((*dp)->state()["update_requests"].size(), 0u);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"hv-agent"}));
}

}  // namespace
}  // namespace hv::testing
